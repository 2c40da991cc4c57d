// The small value types of the live session: windows, buffers, speech
// progress, the stream log and event shifting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <palavo/audio/wav.h>
#include <palavo/base/fs.h>
#include <palavo/base/time.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/testing/testing.h>
#include <palavo/streaming/layer1_window.h>
#include <palavo/streaming/live_channels.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/live_events.h>
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/streaming/speech_progress.h>
#include <palavo/streaming/stream_log.h>

namespace palavo::streaming {
namespace {

namespace fs = std::filesystem;
using palavo::testing::TempDir;

// The plan is built with a 9 s window and a 3 s step. At a final head of 20 s the fifth window
// would span 12 to 21, so it is cut to 12..20. Having reached the end, the plan offers no sixth
// window from 15.
TEST(CaptureWindowPlan, TwentySecondsGiveFiveWindowsThenFinish)
{
    // A rate of 100 samples a second keeps the sample numbers small while the cases are still
    // written in seconds.
    constexpr std::uint64_t rate = 100;
    CaptureWindowPlan plan("s", 1, 9 * rate, 3 * rate);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    // While the capture runs, a window that would reach past the head waits.
    EXPECT_FALSE(plan.next_due(5 * rate, false));
    // The bound stops a plan that never finishes from hanging the test. Ten passes leave room for
    // the five expected windows, and surplus ones would show up as a list mismatch.
    for (int guard = 0; guard < 10; ++guard) {
        auto window = plan.next_due(20 * rate, true);
        if (!window)
            break;
        // Offered again until accounted.
        EXPECT_EQ(plan.next_due(20 * rate, true), window);
        // The division is exact because the bounds asserted below are whole seconds. A bound that
        // was off by part of a second would be truncated here.
        seen.emplace_back(window->sample_start / rate, window->sample_end / rate);
        plan.account(*window);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> const expected { { 0, 9 }, { 3, 12 }, { 6, 15 }, { 9, 18 }, { 12, 20 } };
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(plan.finished());
    EXPECT_FALSE(plan.next_due(20 * rate, true));
}

// A trial window is an extra range proposed by the caller, outside the regular 3 s sequence. These
// cases fix when the plan takes one: it must be non-empty, inside the head and no longer than 9 s,
// and no regular window may be outstanding.
TEST(CaptureWindowPlan, ATrialWindowIsOfferedWithinItsBudgetAndLeavesTheCursor)
{
    constexpr std::uint64_t rate = 100;
    auto window = [](std::uint64_t start, std::uint64_t end) { return TailSampleRange { "s", 1, start * rate, end * rate }; };
    // The step in before brings a fresh plan into the state under test. The trial is already in
    // samples, while head is in seconds and is scaled when the case runs.
    struct Case {
        std::string_view name;
        std::function<void(CaptureWindowPlan&)> before;
        TailSampleRange trial;
        std::uint64_t head;
        bool offered;
    };
    std::vector<Case> const cases {
        { "inside the head", [](CaptureWindowPlan&) {}, window(1, 5), 11, true },
        { "empty", [](CaptureWindowPlan&) {}, window(4, 4), 11, false },
        { "past the head", [](CaptureWindowPlan&) {}, window(8, 12), 11, false },
        { "longer than a window", [](CaptureWindowPlan&) {}, window(0, 10), 11, false },
        { "while a window is offered", [](CaptureWindowPlan& p) { ASSERT_TRUE(p.next_due(11 * rate, false)); }, window(1, 5), 11, false },
        { "a second in the same bucket",
            [&](CaptureWindowPlan& p) {
                // The first trial is offered at head 10 and the second at 11. No multiple of the 3
                // s step lies between them, so they share a bucket and the second is refused, even
                // though the first has been accounted. A fatal assertion inside this lambda leaves
                // the lambda, not the whole test.
                ASSERT_TRUE(p.offer_trial(window(1, 5), 10 * rate));
                p.account(window(1, 5));
            },
            window(2, 6), 11, false },
        { "in the next bucket",
            [&](CaptureWindowPlan& p) {
                // Here the first trial comes at head 8, and the boundary at 9 s lies between it
                // and the second at 11. That opens a new bucket, so the overlapping range 2..6 is
                // accepted.
                ASSERT_TRUE(p.offer_trial(window(1, 5), 8 * rate));
                p.account(window(1, 5));
            },
            window(2, 6), 11, true },
        { "closed, far before the final head", [](CaptureWindowPlan& p) { p.observe_head(20 * rate, true); }, window(1, 5), 20, false },
        { "closed, within a window of the final head", [](CaptureWindowPlan& p) { p.observe_head(20 * rate, true); }, window(12, 18), 20, true },
    };
    // In the two closed cases the final head is 20 s and a window is 9 s long, so the last
    // window's length begins at 11 s. The trial at 1..5 lies before that and is refused, while
    // 12..18 lies within it and is taken.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureWindowPlan plan("s", 1, 9 * rate, 3 * rate);
        c.before(plan);
        // The cursor is read after the setup step, so a move made by the setup is not blamed on
        // the trial.
        auto const cursor = plan.cursor();
        bool const offered = plan.offer_trial(c.trial, c.head * rate);
        EXPECT_EQ(offered, c.offered);
        if (!offered)
            continue;
        // Offered until accounted, like a window; accounting it leaves the cursor.
        EXPECT_EQ(plan.next_due(c.head * rate, plan.closed()), c.trial);
        // Accounting clears the offer. Without it the plan would go on returning the trial and
        // hold back the regular windows.
        plan.account(c.trial);
        EXPECT_FALSE(plan.offers_window());
        EXPECT_EQ(plan.cursor(), cursor);
    }
}

// The reader checks in stages: the requested range against the capture, then the format and sample
// count of the file, then whether the samples can really be read. Each failing case pins the
// message of one stage, so a changed message or a check that fires too early shows here.
TEST(SpeechInputArchive, AWindowIsReadOnlyFromACompleteProjectionOfTheCapture)
{
    TempDir dir;
    constexpr std::uint64_t count = 4800;
    // Writes a mono file in which sample i holds i / 4800 as a float, or i itself as a 16-bit
    // integer. A float read back therefore tells its own position. The largest index, 4799, fits
    // in 16 bits.
    auto write = [&](std::string const& name, bool as_float, std::uint32_t wav_rate, std::uint64_t samples) {
        auto const path = dir.path() / name;
        auto file = MUST(open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC));
        auto writer = as_float ? audio::WavWriter::start_float(std::move(file), wav_rate, 1) : audio::WavWriter::start(std::move(file), wav_rate, 1);
        std::vector<float> floats(samples);
        std::vector<std::int16_t> ints(samples);
        for (std::uint64_t i = 0; i < samples; ++i) {
            floats[i] = static_cast<float>(i) / static_cast<float>(count);
            ints[i] = static_cast<std::int16_t>(i);
        }
        MUST(as_float ? writer.write_float_samples(floats) : writer.write_samples(ints));
        MUST(writer.finalize());
        return path;
    };
    // The file is made when the case runs, not when the table is built. A maker that returns
    // nothing leaves the slot empty, as before a projection is complete.
    struct Case {
        std::string_view name;
        std::function<std::optional<fs::path>()> make;
        std::uint64_t start;
        std::uint64_t end;
        std::string_view error; // empty: read
    };
    std::vector<Case> const cases {
        { "the projection is not complete yet", [] { return std::nullopt; }, 0, 480, "speech input archive range outside capture" },
        { "the window reaches past the archive", [&] { return write("past.wav", true, 48000, count); }, 4000, count + 1,
            "speech input archive range outside capture" },
        { "16-bit samples", [&] { return write("i16.wav", false, 48000, count); }, 0, 480, "speech input archive format/count mismatch" },
        { "another rate", [&] { return write("rate.wav", true, 16000, count); }, 0, 480, "speech input archive format/count mismatch" },
        { "the file was cut short",
            [&] {
                auto path = write("cut.wav", true, 48000, count);
                // This leaves 44 header bytes and 1000 samples of four bytes, 4044 bytes in all.
                // The range 900..1100 starts in data that is still there and runs past it, so the
                // failure comes from reading, not from the range check against the 4800 expected
                // samples.
                fs::resize_file(path, 44 + 1000 * sizeof(float));
                return path;
            },
            900, 1100, "speech input archive truncated" },
        { "a window of the projection", [&] { return write("good.wav", true, 48000, count); }, 960, 1440, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own slot, so a file from an earlier case cannot satisfy a later one.
        audio::ArchiveSlot slot;
        if (auto path = c.make())
            slot.file.emplace(*path, count);
        auto window = speech_input_archive_window(slot, count, c.start, c.end);
        if (!c.error.empty()) {
            ASSERT_FALSE(window);
            EXPECT_EQ(window.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(window) << window.error().to_string();
        EXPECT_EQ(window->start, c.start);
        EXPECT_EQ(window->end, c.end);
        ASSERT_EQ(window->samples.size(), c.end - c.start);
        // The first and last values pin both ends of the half-open range. For 960..1440 they are
        // 960 / 4800 = 0.2 and 1439 / 4800, so a shift by one sample at either end would fail.
        EXPECT_FLOAT_EQ(window->samples.front(), static_cast<float>(c.start) / count);
        EXPECT_FLOAT_EQ(window->samples.back(), static_cast<float>(c.end - 1) / count);
        // A capture longer than the projection is not its capture.
        EXPECT_EQ(speech_input_archive_window(slot, count + 1, c.start, c.end).error().to_string(), "speech input archive format/count mismatch");
    }
}

// Each block covers a different way for an end to go: a sender replaced or reset, a receiver
// closed by hand, and a receiver destroyed after being moved. What the other end sees depends on
// whether items are still queued.
TEST(BoundedChannel, EachEndThatGoesTellsTheOther)
{
    using TrySend = BoundedSender<int>::TrySend;
    {
        // The receiver is woken once for the item and once more when its sender goes. Without the
        // second wake, a consumer waiting for the callback would not learn that the channel has
        // ended.
        auto [tx, rx] = make_bounded_channel<int>(2);
        int woken = 0;
        rx.set_wake([&] { ++woken; });
        EXPECT_TRUE(tx.send(1));
        EXPECT_EQ(woken, 1);
        auto [other_tx, other_rx] = make_bounded_channel<int>(1);
        // The first sender, overwritten, has gone: its receiver is woken and drains.
        tx = std::move(other_tx);
        EXPECT_EQ(woken, 2);
        // The sender has gone but the value 1 is still queued, so the channel does not yet count
        // as drained. Stopping at this point would lose that value.
        EXPECT_FALSE(rx.drained_and_closed());
        EXPECT_EQ(rx.try_recv(), 1);
        EXPECT_TRUE(rx.drained_and_closed());
        EXPECT_TRUE(tx.valid());
        EXPECT_FALSE(other_rx.drained_and_closed());
        tx.reset();
        EXPECT_FALSE(tx.valid());
        // Sending through a sender that has been reset reports closed, so callers handle it like a
        // receiver that has gone.
        EXPECT_EQ(tx.try_send(3), TrySend::closed);
        EXPECT_TRUE(other_rx.drained_and_closed());
    }
    {
        auto [tx, rx] = make_bounded_channel<int>(1);
        // With room for one item, the second attempt reports full. That is distinct from closed,
        // since the receiver is still there and may make room.
        EXPECT_EQ(tx.try_send(1), TrySend::sent);
        EXPECT_EQ(tx.try_send(2), TrySend::full);
        // A closed receiver drops what it held and keeps its share.
        rx.close();
        EXPECT_TRUE(rx.valid());
        EXPECT_TRUE(rx.empty());
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(tx.send(3));
    }
    {
        auto [tx, rx] = make_bounded_channel<int>(1);
        {
            // The receiver's share moves into this local and is released at the closing brace. The
            // moved-from receiver is then invalid, unlike one closed by hand, which stays valid.
            auto gone = std::move(rx);
        }
        EXPECT_FALSE(rx.valid());
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.try_send(1), TrySend::closed);
    }
}

// The buffer holds 120 s. After 130 s have been pushed, the first 10 s are gone, but positions
// still count from the start of the capture, so sample 1000 is the oldest one available.
TEST(LiveAudioBuffer, KeepsTheLastCapacityAndRefusesWhatItDoesNotHold)
{
    constexpr std::uint32_t rate = 100;
    auto buffer = LiveAudioBuffer::for_rate(rate);
    std::vector<float> second(rate);
    for (std::uint32_t s = 0; s < 130; ++s) {
        // Filling each second with its own number lets the first sample of a window prove where it
        // was cut: a window starting at 129 s must begin with 129.
        std::fill(second.begin(), second.end(), static_cast<float>(s));
        buffer.push(second);
    }
    // An empty push must leave the totals checked below unchanged.
    buffer.push({});
    EXPECT_EQ(buffer.held(), 120u * rate);
    EXPECT_EQ(buffer.first_sample(), 10u * rate);
    EXPECT_EQ(buffer.total_pushed(), 130u * rate);
    struct Case {
        std::uint64_t start, end;
        bool available;
    };
    for (auto const& c : std::vector<Case> {
             { 5 * rate, 11 * rate, false }, // starts in the dropped first 10 s
             { 10 * rate, 11 * rate, true },
             { 129 * rate, 130 * rate + 1, false }, // one sample past the total
             { 129 * rate, 130 * rate, true },
             { 20 * rate, 19 * rate, false },
         }) {
        // A range is given in full or not at all. One that is partly dropped, runs one sample past
        // the total or is reversed yields no window, not a shortened one.
        auto window = buffer.window_by_samples(c.start, c.end);
        EXPECT_EQ(window.has_value(), c.available) << c.start << ".." << c.end;
        if (window) {
            EXPECT_EQ(window->samples.size(), c.end - c.start);
            EXPECT_EQ(window->samples.front(), static_cast<float>(c.start / rate));
        }
    }
}

fs::path write_archive(fs::path const& path, std::vector<std::int16_t> const& samples, std::uint32_t rate)
{
    MUST(audio::write_wav_i16(path, samples, rate));
    return path;
}

TEST(OwnedTerminalPcm, LoadsI16Over32767AndRefusesMismatches)
{
    TempDir dir;
    // The samples cover both extremes and zero. Dividing by 32767 maps 32767 to exactly 1.0 but
    // -32768 to about -1.00003, so consumers must accept values slightly below -1.
    auto const wav = write_archive(dir.path() / "take.wav", { -32768, 0, 32767, 16384 }, 16000);
    FinalizedPcmArchive archive { "take", wav, 1, 4, 16000 };
    // The two records list their last numbers in opposite order: the archive takes count then
    // rate, the expectation takes rate then count. Swapping them compiles without complaint.
    TerminalArchiveExpectation expected { "take", 1, 16000, 4 };
    auto owned = MUST(OwnedTerminalPcm::load(archive, expected));
    ASSERT_EQ(owned.sample_count(), 4u);
    EXPECT_LT(owned.samples()[0], -1.0f);
    EXPECT_FLOAT_EQ(owned.samples()[0], -32768.0f / 32767.0f);
    EXPECT_FLOAT_EQ(owned.samples()[2], 1.0f);
    // The end is exclusive, so 4 is the largest end for four samples and 5 is refused.
    EXPECT_TRUE(owned.window(1, 4));
    EXPECT_FALSE(owned.window(1, 5));

    // Returns the error text, or a marker word if the load succeeds, so an unexpected success
    // shows up as a readable mismatch.
    auto refused = [&](FinalizedPcmArchive a, TerminalArchiveExpectation e) {
        auto result = OwnedTerminalPcm::load(a, e);
        return result ? std::string("loaded") : result.error().to_string();
    };
    // One sample short of the captured count.
    EXPECT_EQ(refused({ "take", wav, 1, 5, 16000 }, { "take", 1, 16000, 5 }), "terminal archive WAV length mismatch");
    // Here the two records disagree with each other. In the length and rate cases they agree and
    // the file itself contradicts them, which gives a different message.
    EXPECT_EQ(refused({ "take", wav, 1, 4, 16000 }, { "take", 1, 16000, 5 }), "terminal archive identity/rate/sample-count mismatch");
    EXPECT_EQ(refused({ "other", wav, 1, 4, 16000 }, expected), "terminal archive identity/rate/sample-count mismatch");
    EXPECT_EQ(refused({ "take", wav, 1, 4, 48000 }, { "take", 1, 48000, 4 }), "terminal archive must be recorder-native mono i16 at capture rate");
}

using Ranges = std::vector<ProgressRange>;

// Ranges are half-open, so 0..3 and 3..4 touch and merge into 0..4, while the gap from 4 to 5
// keeps 5..8 apart. Normalising also puts unsorted input in order.
TEST(SpeechProgressRanges, NormaliseAndSubtract)
{
    Ranges ranges { { 5, 8 }, { 0, 3 }, { 3, 4 } };
    normalize_progress_ranges(ranges);
    EXPECT_EQ(ranges, (Ranges { { 0, 4 }, { 5, 8 } }));
    Ranges const whole { { 0, 10 } };
    Ranges const minus { { 2, 3 }, { 5, 12 } };
    // The part of 5..12 beyond the end of the whole range cuts nothing more. In the next check a
    // single range, 3..7, trims the tail of one piece and the head of the next.
    EXPECT_EQ(subtract_progress_ranges(whole, minus), (Ranges { { 0, 2 }, { 3, 5 } }));
    EXPECT_EQ(subtract_progress_ranges(Ranges { { 0, 4 }, { 6, 9 } }, Ranges { { 3, 7 } }), (Ranges { { 0, 3 }, { 7, 9 } }));
}

// Builds speech evidence for the capture named take, with count as the measured length in samples.
// A range that ends beyond count makes the evidence invalid.
energy::AcousticSpeechEvidence measured(std::uint64_t count, Ranges const& ranges) { return ledger::testing::speech_evidence("take", ranges, count); }

// Debt is measured speech that the recognizer has not yet answered with progress. The limit is
// inclusive: 1000 ms is not overdue, 1200 ms is. Later progress clears the debt but leaves the
// overdue range on record.
TEST(SpeechProgress, DebtBecomesOverdueAt1200MsAndNewAppleWordsClearOnlyTheDebt)
{
    // At 1000 samples a second, sample positions and milliseconds are the same number.
    constexpr std::uint32_t rate = 1000;
    SpeechProgress progress;
    // The capture and its epoch are bound first, because later evidence is matched against them.
    progress.bind("take", 1, rate);
    progress.observe_silero(measured(1000, { { 0, 1000 } }), rate, true);
    EXPECT_EQ(progress.debt_ms(rate), 1000u);
    EXPECT_TRUE(progress.overdue().empty());
    progress.observe_silero(measured(1200, { { 0, 1200 } }), rate, true);
    EXPECT_EQ(progress.debt_ms(rate), 1200u);
    EXPECT_EQ(progress.overdue(), (Ranges { { 0, 1200 } }));

    progress.observe_apple_progress("Hello, World!", {});
    // Words are compared in lower case and without punctuation, which is why the plain repeat
    // further down does not count as new.
    EXPECT_EQ(progress.apple_words(), (std::vector<std::string> { "hello", "world" }));
    EXPECT_EQ(progress.debt_ms(rate), 0u);
    EXPECT_EQ(progress.overdue(), (Ranges { { 0, 1200 } }));

    // Speech after the cursor is debt again; a repeat of the same words is no progress.
    progress.observe_silero(measured(1500, { { 0, 1500 } }), rate, true);
    EXPECT_EQ(progress.debt(), (Ranges { { 1200, 1500 } }));
    progress.observe_apple_progress("hello world", {});
    EXPECT_EQ(progress.debt(), (Ranges { { 1200, 1500 } }));
    // A later segment end is progress even with the same words.
    pipeline::TranscriptSegment segment { "world", 0.5f, 1.4f, std::nullopt };
    // The segment ends at 1.4 s, yet no debt is left. Progress thus moves the cursor to the end of
    // the measured speech at 1500; stopping at the segment's end would leave 1400..1500 owing.
    progress.observe_apple_progress("hello world", std::span(&segment, 1));
    EXPECT_TRUE(progress.debt().empty());
    EXPECT_EQ(progress.debt_ms(rate + 1), 0u);

    // Evidence of another capture changes nothing; invalid evidence clears the flags.
    auto other = measured(2000, { { 0, 2000 } });
    // The name still matches and the epoch alone differs, which is enough for the evidence to be
    // ignored.
    other.identity.capture_epoch = 2;
    progress.observe_silero(other, rate, true);
    EXPECT_TRUE(progress.measured());
    // The range ends at 2500 although 2000 samples were measured, so the evidence contradicts
    // itself and the measured state is withdrawn.
    progress.observe_silero(measured(2000, { { 0, 2500 } }), rate, true);
    EXPECT_FALSE(progress.measured());
}

// An explicit path is trimmed and needs no toggle, while a blank one counts as unset and falls
// through to the toggle. The toggle ignores case but is not trimmed, so a leading space turns it
// off.
TEST(StreamLog, PathFollowsTheTwoVariables)
{
    auto const config = [] { return fs::path("/cfg"); };
    struct Case {
        std::optional<std::string> path, toggle;
        std::optional<fs::path> expected;
    };
    for (auto const& c : std::vector<Case> {
             { std::nullopt, "TRUE", fs::path("/cfg/stream.log") },
             { std::nullopt, "1", fs::path("/cfg/stream.log") },
             { std::nullopt, " 1", std::nullopt },
             { std::nullopt, "yes", std::nullopt },
             { " /tmp/s.log ", std::nullopt, fs::path("/tmp/s.log") },
             { "   ", "true", fs::path("/cfg/stream.log") },
         })
        EXPECT_EQ(stream_log_path_from(c.path, c.toggle, config), c.expected) << c.path.value_or("-") << "/" << c.toggle.value_or("-");
}

TEST(StreamLog, RawFinalIsOneEscapedLineInA0600FileNeverThroughASymlink)
{
    TempDir dir;
    // The logs directory does not exist yet, so the first write has to create it.
    auto const path = dir.path() / "logs" / "stream.log";
    struct NullSink final : pipeline::EventSink {
        int events = 0;
        void on_event(pipeline::EngineEvent const&) override { ++events; }
    } sink;
    pipeline::events::UtteranceFinal final;
    // The outer spaces are trimmed and the control characters inside are written as escapes. A
    // transcript can therefore not break its entry into several lines.
    final.text = "  a\nb\r\b ";
    deliver_event(final, sink, path);
    // The sink receives this event as well, but it adds no line to the log; the exact size checked
    // below would reveal one.
    deliver_event(pipeline::events::NoSpeech { "x" }, sink, path);
    EXPECT_EQ(sink.events, 2);
    auto const text = MUST(read_file_bounded(path, 4096));
    // The bracket takes 1 character, the UTC time with milliseconds 24, and the rest, from the
    // closing bracket to the newline, 11: 36 in all. The Z is therefore at index 24.
    ASSERT_EQ(text.size(), 36u) << text;
    EXPECT_EQ(text.substr(0, 1), "[");
    EXPECT_EQ(text.substr(25), "] a\\nb\\r\\b\n");
    EXPECT_EQ(text[24], 'Z');
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(stream_log_line("x", from_unix_ms(1500)), "[1970-01-01T00:00:01.500Z] x\n");

    auto const target = dir.path() / "target";
    MUST(write_new_file(target, "keep"));
    // The link leads to a file with known content, so a write that followed it would be visible in
    // the target.
    auto const link = dir.path() / "link.log";
    fs::create_symlink(target, link);
    EXPECT_FALSE(append_stream_log_line(link, "secret"));
    deliver_event(final, sink, link); // delivery goes on
    EXPECT_EQ(MUST(read_file_bounded(target, 64)), "keep");
    EXPECT_EQ(sink.events, 3);
}

TEST(ShiftEvents, OnlyAPositiveFiniteOffsetShiftsFiniteTimes)
{
    float const inf = std::numeric_limits<float>::infinity();
    // The infinite end time still compares equal to itself, so whole batches can be compared
    // below. A NaN would make even an unchanged batch unequal.
    LiveStreamEvent partial { LiveStreamEvent::Kind::Partial, "a", { { "a", 0.5f, inf, std::nullopt } }, std::nullopt, false };
    LiveStreamEvent error { LiveStreamEvent::Kind::Error, "", {}, "boom", false };
    std::vector<LiveStreamEvent> const batch { partial, error };
    // Each of these offsets must return the batch as it was, with no error.
    for (double offset : { 0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity() })
        EXPECT_EQ(shift_events(batch, offset), batch) << offset;
    auto shifted = shift_events(batch, 2.5);
    EXPECT_FLOAT_EQ(shifted[0].segments[0].start_ts, 3.0f);
    EXPECT_TRUE(std::isinf(shifted[0].segments[0].end_ts));
    EXPECT_EQ(shifted[1], error);
}

} // namespace
} // namespace palavo::streaming

namespace palavo::streaming {
namespace {

// Empties the inbox and renders each event as a short string, adding details for three kinds.
// Since it consumes the events, a second call shows just what arrived in between.
std::vector<std::string> drained(SessionInbox& inbox)
{
    std::vector<std::string> out;
    while (auto event = inbox.try_recv_event()) {
        std::string line(event->kind_name());
        if (auto const* n = event->get_if<pipeline::events::NoSpeech>())
            line += ":" + n->reason;
        if (auto const* w = event->get_if<pipeline::events::Warning>())
            line += ":" + w->code + ":" + w->message;
        if (auto const* p = event->get_if<pipeline::events::Preview>())
            line += ":" + std::to_string(p->rev) + ":" + std::to_string(p->pin.range.sample_start) + "-" + std::to_string(p->pin.range.sample_end);
        out.push_back(line);
    }
    return out;
}

using K = LiveStreamEvent::Kind;

// Seven stream events give five engine events: Ready and End produce none. Unlike in direct mode,
// an error does not end the batch, so the summary after it is still reported.
TEST(EmitStreamEvents, LedgerModeTable)
{
    auto inbox = std::make_shared<SessionInbox>();
    EngineEventSender sender(inbox);
    InertSealLane lane;
    lane.emission().seal_ledger_enabled = true;
    SealLaneContext context { "take", 1, 1000, 5000, nullptr, nullptr, nullptr };
    std::vector<LiveStreamEvent> const batch {
        { K::Ready, "", {}, std::nullopt, false },
        { K::Partial, "hello", { { "hello", 1.0f, 1.5f, std::nullopt } }, std::nullopt, false },
        { K::Partial, "hello there", {}, std::nullopt, false },
        { K::Final, "hello there", {}, std::nullopt, false },
        { K::Error, "", {}, "bridge lost", false },
        { K::Response, "", {}, std::nullopt, false },
        { K::End, "", {}, std::nullopt, false },
    };
    // The last argument is the end of the batch in seconds. At 1000 samples a second, 4.0 becomes
    // the end 4000 of the untimed preview, and the segment from 1.0 to 1.5 s becomes 1000-1500.
    emit_stream_events(batch, sender, lane, context, 4.0);
    // Timed segments pin the preview; an untimed one runs from the phrase start to the batch end.
    EXPECT_EQ(drained(*inbox), (std::vector<std::string> { "Preview:1:1000-1500", "Preview:2:1000-4000", "PhraseDisposition",
                                   "NoSpeech:apple_live_stream: bridge lost", "NoSpeech:apple_live_stream_summary: stream summary not ok" }));
    // The final closes the phrase, so its partial text must not carry over into the next one.
    EXPECT_TRUE(lane.emission().last_partial.empty());

    // Apple live off: the batch is dropped.
    lane.emission().apple_live_enabled = false;
    emit_stream_events(batch, sender, lane, context, 4.0);
    EXPECT_TRUE(drained(*inbox).empty());
}

TEST(EmitStreamEvents, DirectTranscriptEndsOnceAndDropsTheRestOfTheBatch)
{
    auto inbox = std::make_shared<SessionInbox>();
    {
        // The sender is declared before the lane and so outlives the guard built from it. Both
        // must be gone before the inbox can report its events closed, hence the inner block.
        EngineEventSender sender(inbox);
        InertSealLane lane;
        lane.emission().guard.emplace(1, "take", sender);
        SealLaneContext context { "take", 1, 1000, 5000, nullptr, nullptr, nullptr };
        std::vector<LiveStreamEvent> const batch {
            { K::Error, "", {}, "recognizer failed", false },
            { K::Partial, "late", {}, std::nullopt, false },
            { K::Error, "", {}, "again", false },
        };
        emit_stream_events(batch, sender, lane, context, 4.0);
        // The same batch again adds nothing: the transcript has already ended, and the end is sent
        // once.
        emit_stream_events(batch, sender, lane, context, 4.0);
    }
    EXPECT_EQ(drained(*inbox), (std::vector<std::string> { "NoSpeech:recognizer failed", "DirectTranscriptEnd" }));
    EXPECT_TRUE(inbox->events_closed());
}

// A failed direct stream or summary: with the cloud chosen only a warning and
// the transcript stays open; otherwise the take heard nothing and it ends.
TEST(EmitStreamEvents, DirectFailuresWarnUnderTheCloudElseEndTheTranscript)
{
    struct Case {
        LiveStreamEvent event;
        bool cloud;
        std::vector<std::string> events;
    };
    // The message is the event's error if it has one, otherwise its text. A response with neither
    // falls back to a fixed sentence, so the reason is never blank.
    Case const cases[] = {
        { { K::Error, "said", {}, "bridge lost", false }, false, { "NoSpeech:bridge lost", "DirectTranscriptEnd" } },
        { { K::Error, "said", {}, std::nullopt, false }, false, { "NoSpeech:said", "DirectTranscriptEnd" } },
        { { K::Response, "", {}, "summary lost", false }, false, { "NoSpeech:summary lost", "DirectTranscriptEnd" } },
        { { K::Response, "", {}, std::nullopt, false }, false, { "NoSpeech:Apple returned no final summary.", "DirectTranscriptEnd" } },
        { { K::Error, "said", {}, "bridge lost", false }, true, { "Warning:direct_apple_stream_failed:bridge lost" } },
        { { K::Error, "said", {}, std::nullopt, false }, true, { "Warning:direct_apple_stream_failed:said" } },
        { { K::Response, "", {}, "summary lost", false }, true, { "Warning:direct_apple_summary_failed:summary lost" } },
        { { K::Response, "", {}, std::nullopt, false }, true,
            { "Warning:direct_apple_summary_failed:Apple returned no final summary." } },
    };
    for (auto const& c : cases) {
        auto inbox = std::make_shared<SessionInbox>();
        EngineEventSender sender(inbox);
        InertSealLane lane;
        lane.emission().cloud_selected = c.cloud;
        lane.emission().guard.emplace(1, "take", sender);
        SealLaneContext context { "take", 1, 1000, 5000, nullptr, nullptr, nullptr };
        emit_stream_events({ c.event }, sender, lane, context, 4.0);
        EXPECT_EQ(drained(*inbox), c.events) << c.event.error.value_or(c.event.text) << " cloud=" << c.cloud;
        // The guard stands for the open transcript. It survives a failure when the cloud is chosen
        // and is released once the end has been sent.
        EXPECT_EQ(lane.emission().guard.has_value(), c.cloud);
    }
}

} // namespace
} // namespace palavo::streaming
