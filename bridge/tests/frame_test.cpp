/*
 * Pins the byte format that values take when they cross the bridge, and the tables and handles
 * that go with it. lower_bytes writes a value to bytes and lift_bytes reads it back or returns an
 * error, so the tests compare one direction with fixed bytes, both directions with each other, and
 * the reader alone with broken or random input. Later tests cover argument errors, the mapping
 * from inner errors to PlError, reuse of handles, and the slot order of the callback tables.
 * Buffers that the calls hand out are released by the test once their contents have been compared.
 */
#include <cstddef>
#include <map>

#include <gtest/gtest.h>

#include <palavo/base/error.h>
#include <palavo/base/text.h>
#include <palavo/calibration/refusal.h>
#include <palavo/testing/log_capture.h>

#include "frame/frame.h"

namespace palavo::bridge {
namespace {

// Takes ints so that the tables below can list plain literals. Each value keeps just its low eight
// bits, so 0x1FF would silently become 0xFF.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(Frame, Goldens)
{
    // Numbers are big-endian and a variant starts with a four-byte index counted from 1.
    // InsufficientSpeech is index 3, then 1.5f is 3F C0 00 00 and 3.0f is 40 40 00 00, with no
    // padding or field names between them.
    EXPECT_EQ(lower_bytes(PlCalibrationRefusal { PlCalibrationRefusal::InsufficientSpeech { 1.5f, 3.0f } }),
        bytes({ 0, 0, 0, 3, 0x3F, 0xC0, 0, 0, 0x40, 0x40, 0, 0 }));
    // An optional is one flag byte, 1 for present, then the value. The string inside has a
    // four-byte length of 3 before its text, and an empty optional is the single byte 0.
    EXPECT_EQ(lower_bytes(std::optional<std::string>("abc")), bytes({ 1, 0, 0, 0, 3, 0x61, 0x62, 0x63 }));
    EXPECT_EQ(lower_bytes(std::optional<std::string>()), bytes({ 0 }));
    EXPECT_EQ(lower_bytes(PlError::runtime("x")), bytes({ 0, 0, 0, 6, 0, 0, 0, 1, 0x78 }));
    // A double takes eight bytes: -2.25 is -1.125 times 2, so the sign and exponent give C00 and
    // the fraction 0.125 gives the next digit 2, which makes C0 02 and six zero bytes.
    EXPECT_EQ(lower_bytes(std::optional<double>(-2.25)), bytes({ 1, 0xC0, 0x02, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ(lower_bytes(-0.5f), bytes({ 0xBF, 0, 0, 0 }));
    EXPECT_EQ(lift_bytes<double>(bytes({ 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18 })).value(), 3.141592653589793);
    EXPECT_EQ(lift_bytes<float>(bytes({ 0x3F, 0xC0, 0, 0 })).value(), 1.5f);

    // A direct string is just its bytes.
    auto direct = lower(std::string("abc"));
    // Unlike the optional string above, there is no length prefix in the data: the buffer's own
    // len carries it. With a prefix, len would be 7 here. It is an ASSERT because the next line
    // reads three bytes from data.
    ASSERT_EQ(direct.len, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(direct.data), 3), "abc");
    buffer_release(direct);
}

TEST(Frame, RecordsAndEnumerationsRoundTrip)
{
    // Field order matters in both directions, since the encoding carries no names. The empty list
    // between the filled one and the last number checks that a zero count leaves the reader at the
    // right place.
    PlApplicationRuntimeSnapshot snapshot { "running", 4, { "palavo-app-worker-1" }, {}, 2 };
    EXPECT_EQ(lift_bytes<PlApplicationRuntimeSnapshot>(lower_bytes(snapshot)).value(), snapshot);
    // The list covers variants with a plain string, a variant nested in another variant, and a
    // nested variant with no fields at all, which is just its index. Comparing whole values
    // catches a payload that is read back under the wrong index.
    for (auto const& error : {
             PlError::agent("a"),
             PlError::config("c"),
             PlError::recording("r"),
             PlError { PlError::Quality { "q" } },
             PlError { PlError::CalibrationRefused { { PlCalibrationRefusal::DigitalSilence { "Test Mic", 48000 } } } },
             PlError { PlError::CalibrationRefused { { PlCalibrationRefusal::Unusable {} } } },
         })
        EXPECT_EQ(lift_bytes<PlError>(lower_bytes(error)).value(), error);
    PlOnDeviceFormatOutcome outcome { PlOnDeviceFormatOutcome::ContextExceeded { "m" } };
    EXPECT_EQ(lift_bytes<PlOnDeviceFormatOutcome>(lower_bytes(outcome)).value(), outcome);
}

TEST(Frame, ReadersRefuseMalformedInput)
{
    // The exact message is part of the contract, and "what" only labels a failing row. In "buffer
    // ends early" the index takes four bytes and the length says 5, but one byte is left, hence
    // "(1 < 5)". In "one junk byte" index 6 and the one-byte string "x" read correctly, and the
    // byte after them is what gets the input refused.
    struct Case {
        char const* what;
        std::vector<std::uint8_t> input;
        std::string message;
    };
    // PlError read from each input.
    for (auto const& c : std::vector<Case> {
             { "index past the last variant", bytes({ 0, 0, 0, 8, 0, 0, 0, 0 }), "Invalid PlError enum value: 8" },
             { "index zero", bytes({ 0, 0, 0, 0 }), "Invalid PlError enum value: 0" },
             { "negative string length", bytes({ 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF }), "unexpected negative string length: -1" },
             { "buffer ends early", bytes({ 0, 0, 0, 1, 0, 0, 0, 5, 0x61 }), "not enough bytes remaining in buffer (1 < 5)" },
             { "short index", bytes({ 0, 0 }), "not enough bytes remaining in buffer (2 < 4)" },
             { "invalid UTF-8", bytes({ 0, 0, 0, 1, 0, 0, 0, 1, 0xFF }), "invalid UTF-8 in string" },
             { "one junk byte", bytes({ 0, 0, 0, 6, 0, 0, 0, 1, 0x78, 0 }), "junk data left in buffer after lifting (count: 1)" },
         }) {
        auto read = lift_bytes<PlError>(c.input);
        // This has to be an ASSERT: asking a result that holds a value for its error is undefined.
        ASSERT_FALSE(read.has_value()) << c.what;
        EXPECT_EQ(read.error().message, c.message) << c.what;
    }
    // A flag byte of 2 is refused rather than taken as true. Accepting it would give one value two
    // encodings, and the rewrite check in read_everything depends on there being one.
    EXPECT_EQ(lift_bytes<bool>(bytes({ 2 })).error().message, "unexpected byte for Boolean");
    EXPECT_EQ(lift_bytes<double>(bytes({ 0x40, 0x09, 0x21, 0xFB })).error().message, "not enough bytes remaining in buffer (4 < 8)");
    EXPECT_EQ(lift_bytes<float>(bytes({ 0x3F, 0xC0 })).error().message, "not enough bytes remaining in buffer (2 < 4)");
    // Counts are signed 32-bit, so FF FF FF FE reads as -2. It must be refused before it can be
    // turned into a huge unsigned size.
    EXPECT_EQ(lift_bytes<std::vector<std::uint8_t>>(bytes({ 0xFF, 0xFF, 0xFF, 0xFE })).error().message,
        "unexpected negative sequence length: -2");
    EXPECT_EQ(lift_bytes<std::vector<std::uint8_t>>(bytes({ 0, 0, 0, 2, 7 })).error().message,
        "not enough bytes remaining in buffer (1 < 2)");
    // A byte sequence has a count like a string but no text check: 0xFF passes here, while the
    // same byte in a string is refused as invalid UTF-8 above.
    EXPECT_EQ(lift_bytes<std::vector<std::uint8_t>>(bytes({ 0, 0, 0, 2, 7, 0xFF })).value(), bytes({ 7, 0xFF }));
    EXPECT_EQ(lower_bytes(bytes({ 7, 0xFF })), bytes({ 0, 0, 0, 2, 7, 0xFF }));
    // Index 4 is Reserved, with an ordinary string payload. It keeps its place in the numbering,
    // because dropping it would shift the indexes after it, such as runtime at 6.
    EXPECT_EQ(lift_bytes<PlError>(bytes({ 0, 0, 0, 4, 0, 0, 0, 1, 0x7A })).value(), (PlError { PlError::Reserved { "z" } }));
}

TEST(Frame, ArgumentFailuresNameTheArgument)
{
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the pair is
    // invalid.
    std::string bad("\xC3\x28", 2);
    auto failed = lift_string_arg("data_directory", buffer_from(std::string_view(bad)));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "Failed to convert arg 'data_directory':\ninvalid UTF-8 in string");

    // The failure is first held as a plain value and then written into the caller's status by
    // report: the code says what kind of failure it is and error_buf carries the text. The text is
    // raw, without a length prefix, so it is compared through error_buf.len.
    PalavoCallStatus status {};
    failed.error().report(&status);
    EXPECT_EQ(status.code, PALAVO_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(status.error_buf.data), status.error_buf.len), failed.error().text);
    // The status owner has to release the text, and only after the comparison above has copied it
    // out.
    buffer_release(status.error_buf);

    // A buffer whose length exceeds its capacity is refused, not read.
    PalavoBuffer lying { 1, 5, new std::uint8_t[1] { 0 } };
    EXPECT_FALSE(lift_arg<PlError>("error", lying).has_value());
}

TEST(Frame, ErrorDisplayAndCalibrationMapping)
{
    // The capture must exist before the mappings run, since the count at the end relies on the
    // warnings they write.
    auto log = palavo::testing::log_capture("warn");
    EXPECT_EQ(PlError::recording("Mic busy").display(), "Mic busy");
    EXPECT_EQ((PlError { PlError::CalibrationRefused { { PlCalibrationRefusal::DigitalSilence { "Test Mic", 48000 } } } }).display(),
        "calibration_refused: DigitalSilence { device_name: \"Test Mic\", samples: 48000 }");
    EXPECT_EQ((PlError { PlError::CalibrationRefused { { PlCalibrationRefusal::InsufficientSpeech { 1.5f, 3.0f } } } }).display(),
        "calibration_refused: InsufficientSpeech { measured_seconds: 1.5, required_seconds: 3.0 }");

    namespace r = calibration::refusals;
    EXPECT_EQ(from_calibration_refusal(r::InsufficientSeparation { -40.0f, -45.5f }),
        (PlError { PlError::CalibrationRefused { { PlCalibrationRefusal::InsufficientSeparation { -40.0f, -45.5f } } } }));
    // Stale has no counterpart of its own on the bridge, so its three numbers are dropped and the
    // caller sees the field-less Unusable.
    EXPECT_EQ(from_calibration_refusal(r::Stale { 1, 2, 3 }),
        (PlError { PlError::CalibrationRefused { { PlCalibrationRefusal::Unusable {} } } }));
    // One warning for each of the two mappings above; the display() calls add none.
    EXPECT_EQ(log->count("guided calibration kept no profile"), 2u);

    // The outermost context is what the caller is shown: "top" was added last, so "outer" does not
    // appear in the message.
    EXPECT_EQ(from_general_error(Error("outer").context("top")), PlError::agent("top"));
}

} // namespace
} // namespace palavo::bridge

namespace palavo::bridge {
namespace {

// Readers over hostile bytes: mutations of valid encodings and random bytes
// never crash, and whatever reads back writes the same bytes again (a map
// may hold a key twice in its bytes, so only maps are exempt).
template<typename T>
void read_everything(std::vector<std::uint8_t> const& input)
{
    // The check compares bytes and not values, so a float field that happens to hold a NaN, which
    // never equals itself, can still pass. It also means that a reader may accept only the one
    // encoding that the writer would produce. A refused input is a fine outcome and needs no
    // check.
    auto value = lift_bytes<T>(input);
    if (value && !std::is_same_v<T, std::map<std::string, std::string>>) {
        EXPECT_EQ(lower_bytes(*value), input);
    }
}

TEST(Frame, ReadersSurviveHostileBytes)
{
    // The seeds are valid encodings with different shapes: nested variants, lists, optionals and
    // text with multi-byte letters. Small edits to them get past the first length checks far more
    // often than random bytes do, and so reach the deeper readers.
    std::vector<std::vector<std::uint8_t>> seeds {
        lower_bytes(PlError::runtime("application runtime task failed: task cancelled")),
        lower_bytes(PlError { PlError::CalibrationRefused { { PlCalibrationRefusal::DigitalSilence { "Test Mic", 48000 } } } }),
        lower_bytes(PlApplicationRuntimeSnapshot { "running", 4, { "palavo-app-worker-1", "palavo-app-worker-2" }, { "x" }, 3 }),
        lower_bytes(PlOnDeviceFormatOutcome { PlOnDeviceFormatOutcome::Formatted { "zażółć" } }),
        lower_bytes(std::vector<std::optional<std::string>> { "a", std::nullopt }),
    };
    // A fixed start makes each run produce the same inputs, so a failure can be repeated. It must
    // not be zero, because shifts and xors would then yield zero forever. Adding or removing a
    // call to next changes every input after it.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> input;
        // One round in four, 5000 of the 20000, uses 0 to 47 random bytes, so the empty input is
        // covered too. The others start from a seed and make one to three edits.
        if (round % 4 == 0) {
            input.resize(next() % 48);
            for (auto& byte : input)
                byte = static_cast<std::uint8_t>(next());
        } else {
            input = seeds[next() % seeds.size()];
            // An erase can leave nothing behind, and the modulo by size below would then divide by
            // zero, hence the second condition.
            for (int edits = 1 + int(next() % 3); edits > 0 && !input.empty(); --edits) {
                // The index names an existing byte, so an insert lands before a byte and never
                // after the last one.
                auto at = next() % input.size();
                switch (next() % 3) {
                case 0: input[at] = static_cast<std::uint8_t>(next()); break;
                case 1: input.erase(input.begin() + std::ptrdiff_t(at)); break;
                default: input.insert(input.begin() + std::ptrdiff_t(at), static_cast<std::uint8_t>(next())); break;
                }
            }
        }
        // Each input goes to all five readers, so valid bytes of one type also serve as malformed
        // input for the others.
        read_everything<PlError>(input);
        read_everything<PlApplicationRuntimeSnapshot>(input);
        read_everything<PlOnDeviceFormatOutcome>(input);
        read_everything<std::vector<std::optional<std::string>>>(input);
        read_everything<std::map<std::string, std::string>>(input);
    }
}

// A stale copy of a freed handle must not reach the object or future that
// was issued after it (the allocator hands a freed address out again at once).
TEST(Frame, AFreedHandleStaysUnknownAfterLaterIssues)
{
    struct Probe final : FfiObject { };
    // The test keeps no pointer of its own to the probe, so nothing here holds the object alive
    // once its handle is freed. Keeping one would stop the address from being reused and weaken
    // the test.
    auto first = issue_handle(std::make_shared<Probe>());
    ASSERT_TRUE(free_handle(first));
    auto second = issue_handle(std::make_shared<Probe>());
    EXPECT_NE(second, first);
    // Free, clone and borrow each have to refuse the stale value by themselves. The live handle is
    // checked after them, so a stale call that hit the second object would show.
    EXPECT_FALSE(free_handle(first));
    EXPECT_FALSE(clone_handle(first));
    EXPECT_EQ(borrow_handle(first), nullptr);
    EXPECT_NE(borrow_handle(second), nullptr);
    EXPECT_EQ(second % 2, 0u) << "even: odd handles name shell implementations";
    EXPECT_TRUE(free_handle(second));

    // The starter answers with an outcome straight away and not with a task holder, so these
    // futures hand over no task and the test is about their handles alone.
    auto starter = [] { return std::variant<FutureOutcome, std::unique_ptr<RootTaskHolder>>(FutureOutcome {}); };
    auto stale = issue_future(std::make_shared<FfiFuture>(ReturnKind::void_, starter));
    free_future(stale);
    auto live = issue_future(std::make_shared<FfiFuture>(ReturnKind::void_, starter));
    EXPECT_NE(live, stale);
    // Freeing the stale handle a second time must do nothing: the live future issued since then
    // still has to be found below.
    free_future(stale);
    EXPECT_EQ(find_future(stale), nullptr);
    EXPECT_NE(find_future(live), nullptr);
    free_future(live);
}

// Each callback table holds free, clone, then the methods in their declared
// order; each method's checksum text names that slot, so a moved slot shows
// in the checksum a shell compares.
TEST(Frame, CallbackTablesKeepTheDeclaredSlotOrderAndTheirChecksumsNameIt)
{
    // The included list is a series of PALAVO_SIGNATURE lines, and the macro turns each one into a
    // map entry from symbol to checksum text. It is undefined straight after, so that the same
    // list can be expanded differently elsewhere.
    std::map<std::string_view, std::string_view> const texts {
#define PALAVO_SIGNATURE(symbol, text) { #symbol, text },
#include "signatures.inc"
#undef PALAVO_SIGNATURE
    };
    // slot is measured from the real struct, while expected is written by hand in the table; the
    // checksum text is held against the handwritten number.
    struct Case {
        std::string_view interface;
        std::string_view method;
        std::size_t slot;
        std::size_t expected;
    };
// The byte offset divided by the size of a function pointer gives the slot. With eight-byte
// pointers the first method sits at offset 16, after free and clone, and 16 / 8 is 2. This holds
// as long as the table contains nothing but function pointers.
#define PALAVO_SLOT(interface, method, expected) \
    Case { #interface, #method, offsetof(PalavoVTable##interface, method) / sizeof(void (*)()), expected }
    // The rows are kept by hand: a new callback method is checked here only once it has a row.
    // Method names repeat between interfaces with different slots, such as on_text_delta at 2 and
    // at 3, so a row needs both names.
    Case const cases[] = {
        PALAVO_SLOT(PlTranscriptionListener, on_transcript_projection, 2),
        PALAVO_SLOT(PlTranscriptionListener, on_presentation_status, 3),
        PALAVO_SLOT(PlTranscriptionListener, on_compact_projection, 4),
        PALAVO_SLOT(PlTranscriptionListener, on_recording_preparing, 5),
        PALAVO_SLOT(PlTranscriptionListener, on_recording_started, 6),
        PALAVO_SLOT(PlTranscriptionListener, on_recording_stopped, 7),
        PALAVO_SLOT(PlTranscriptionListener, on_recording_finalising, 8),
        PALAVO_SLOT(PlTranscriptionListener, on_session_finalised, 9),
        PALAVO_SLOT(PlTranscriptionListener, on_vad_active, 10),
        PALAVO_SLOT(PlTranscriptionListener, on_audio_level, 11),
        PALAVO_SLOT(PlTranscriptionListener, on_no_speech, 12),
        PALAVO_SLOT(PlTranscriptionListener, on_error, 13),
        PALAVO_SLOT(PlAppActionListener, on_show_agent, 2),
        PALAVO_SLOT(PlAppActionListener, on_toggle_widget, 3),
        PALAVO_SLOT(PlAppActionListener, on_max_approvals_changed, 4),
        PALAVO_SLOT(PlAppActionListener, on_agent_gesture, 5),
        PALAVO_SLOT(PlTrayStatusListener, on_tray_status, 2),
        PALAVO_SLOT(PlWhisperDownloadListener, on_progress, 2),
        PALAVO_SLOT(PlWhisperDownloadListener, on_complete, 3),
        PALAVO_SLOT(PlWhisperDownloadListener, is_cancelled, 4),
        PALAVO_SLOT(PlOnDeviceFormatter, format, 2),
        PALAVO_SLOT(PlAgentListener, on_text_delta, 2),
        PALAVO_SLOT(PlAgentListener, on_text_done, 3),
        PALAVO_SLOT(PlAgentListener, on_reasoning_delta, 4),
        PALAVO_SLOT(PlAgentListener, on_tool_executing, 5),
        PALAVO_SLOT(PlAgentListener, on_tool_approval_requested, 6),
        PALAVO_SLOT(PlAgentListener, on_tool_result, 7),
        PALAVO_SLOT(PlAgentListener, on_done, 8),
        PALAVO_SLOT(PlAgentListener, on_error, 9),
        PALAVO_SLOT(PlAgentDeliveryListener, on_turn_started, 2),
        PALAVO_SLOT(PlAgentDeliveryListener, on_text_delta, 3),
        PALAVO_SLOT(PlAgentDeliveryListener, on_text_done, 4),
        PALAVO_SLOT(PlAgentDeliveryListener, on_reasoning_delta, 5),
        PALAVO_SLOT(PlAgentDeliveryListener, on_tool_executing, 6),
        PALAVO_SLOT(PlAgentDeliveryListener, on_tool_result, 7),
        PALAVO_SLOT(PlAgentDeliveryListener, on_done, 8),
        PALAVO_SLOT(PlAgentDeliveryListener, on_error, 9),
        PALAVO_SLOT(PlAgentDeliveryListener, on_cancelled, 10),
        PALAVO_SLOT(PlDocumentToolHost, is_active, 2),
        PALAVO_SLOT(PlDocumentToolHost, execute, 3),
    };
#undef PALAVO_SLOT
    for (auto const& c : cases) {
        EXPECT_EQ(c.slot, c.expected) << c.interface << "." << c.method;
        // For on_error of the transcription listener the key is "pltranscriptionlistener_on_error"
        // and the text has to begin with "PlTranscriptionListener[13].on_error(". The closing
        // parenthesis sign in the prefix stops a longer method name from matching.
        auto symbol = fmt::format("{}_{}", palavo::ascii_lower(c.interface), c.method);
        auto text = texts.find(symbol);
        ASSERT_NE(text, texts.end()) << symbol;
        EXPECT_TRUE(text->second.starts_with(fmt::format("{}[{}].{}(", c.interface, c.expected, c.method))) << text->second;
    }
}

} // namespace
} // namespace palavo::bridge
