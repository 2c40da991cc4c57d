// Whole dictations on a private desktop (see dictation_desk.h): XTest holds
// the Hold key until the take has started, then for the recording's length
// and half a second, then lets go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation_desk.h"

namespace palavo::bridge::dictation {
namespace {

// The recogniser's own reading of the whole file, the figure to compare
// against.
std::string bridge_transcribe(std::string const& wav)
{
    nlohmann::json request { { "protocol_version", 1 }, { "command", "transcribe" }, { "locale", "en-US" }, { "allow_download", false },
        { "audio_path", wav }, { "deadline_policy", "whole_file" } };
    auto result = palavo::testing::run_process({ PALAVO_STT_BRIDGE }, request.dump() + "\n");
    auto answer = nlohmann::json::parse(result.out, nullptr, false);
    return answer.is_object() ? answer.value("text", "") : "";
}

double error_rate(ReadSpeech const& speech, std::string const& text)
{
    return palavo::testing::word_error_rate({ speech }, [&](ReadSpeech const&) { return text; });
}

class Dictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto recordings = recordings_by_length();
        if (recordings.empty())
            GTEST_SKIP() << "the read-speech recordings are not installed";
        // The shortest recording keeps a case short on a two-core runner.
        speech = recordings.front();
        if (!desk.up()) {
            if (desk.skipped())
                GTEST_SKIP() << desk.problem();
            FAIL() << desk.problem();
        }
    }

    // The shell host on the recording, its hotkeys started.
    DictationShell& start_shell(std::optional<fs::path> data = std::nullopt, DictationShell::Env const& extra = {})
    {
        shell = std::make_unique<DictationShell>(speech.path, data, log_path, extra);
        return *shell;
    }

    std::string log() const { return shell ? shell->log() : std::string(); }

    // The recording dictated by the Hold key (see hold_through_recording);
    // `meanwhile` runs once the take has started, before the key is let go.
    template <typename F> void hold_for_recording(F meanwhile)
    {
        ASSERT_TRUE(hold_through_recording(key, *shell, speech.path, meanwhile)) << log();
    }
    void hold_for_recording()
    {
        hold_for_recording([] {});
    }

    // The take's session id, once the listener hears it finalised.
    std::string finalised()
    {
        auto line = shell->line("event finalised ");
        EXPECT_TRUE(line) << ::testing::PrintToString(shell->heard) << log();
        return line ? line->substr(std::string("event finalised ").size()) : std::string();
    }

    // The entry's text once it has some.
    std::string entry_text()
    {
        std::string text;
        eventually([&] {
            text = desk.target->ask("get").value("text", "");
            return !text.empty();
        });
        return text;
    }

    void TearDown() override
    {
        if (shell) {
            EXPECT_EQ(shell->quit(), 0) << log();
        }
    }

    DictationDesk desk;
    HeldKey key;
    std::unique_ptr<DictationShell> shell;
    palavo::testing::TempDir scratch;
    fs::path log_path = scratch.path() / "shell.log";
    ReadSpeech speech;
};

struct Variant {
    char const* name;
    bool seal_ledger;
    // A bus row only this mode writes.
    char const* mode_action;
    // How the take ends. With the ledger on it depends on whether the
    // recogniser's words kept pace with the speech: a recogniser still
    // loading its model as the speech begins leaves that speech overdue, the
    // terminal seal then waits for the local refiner to recover the text, the
    // private data folder has no Whisper model, so the seal is refused and
    // the take ends "coverage_refused", its words still delivered. Words in
    // time are sealed and the take is "completed".
    std::vector<std::string> end_reasons;
};
// Names the case in test listings (the bytes would differ from build to build).
void PrintTo(Variant const& variant, std::ostream* out) { *out << variant.name; }

class DeliveredTake : public Dictation, public ::testing::WithParamInterface<Variant> { };

// Started by the held key through the X11 listener, recognised by the bridge,
// pasted into the focused entry by way of the clipboard (the user's clipboard
// put back after), settled, archived, its bus closed. With the seal ledger on
// the take is admitted on a profile a guided calibration stored first.
TEST_P(DeliveredTake, IsRecognisedPastedSettledAndArchived)
{
    std::optional<fs::path> data;
    if (GetParam().seal_ledger) {
        // The setting and the calibration (which plays the Test Mic) in a
        // process of their own, so the take's microphone starts afresh.
        data = scratch.path() / "data";
        auto calibrated = palavo::testing::run_process({ PALAVO_SHELL_HOST, PALAVO_FFI_LIBRARY, "seal-ledger-calibration", data->string() },
            "", { "PALAVO_TEST_MIC_WAV=" + speech.path, "PALAVO_DISABLE_KEYCHAIN=1" });
        ASSERT_EQ(calibrated.status, 0) << calibrated.err;
        ASSERT_EQ(calibrated.out, "calibrated\n") << calibrated.err;
    }
    std::string const users { "the user's own clipboard" };
    ASSERT_TRUE(desk.desktop->write_clipboard({ .text = users }));

    ASSERT_TRUE(start_shell(data).started()) << log();
    hold_for_recording();
    auto const session = finalised();
    ASSERT_FALSE(session.empty());

    // The take settles after the listener hears it finalised: its files and
    // the bus's closing row come a moment later.
    TakeOnBus take;
    ASSERT_TRUE(eventually([&] {
        take = read_take_on_bus(shell->bus_path(), session);
        return !take.end_reason.empty();
    })) << palavo::testing::read_file(shell->bus_path())
        << log();
    EXPECT_TRUE(take.actions.contains(GetParam().mode_action)) << ::testing::PrintToString(take.actions);
    EXPECT_THAT(GetParam().end_reasons, ::testing::Contains(take.end_reason));
    auto const own = bridge_transcribe(speech.path);
    if (take.end_reason == "completed") {
        EXPECT_LE(error_rate(speech, take.terminal_text), error_rate(speech, own) + 0.1)
            << "take: " << take.terminal_text << "\nbridge: " << own;
    }
    auto const& dir = shell->data();
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "sessions" / (session + ".wav")); })) << "no sessions/" << session << ".wav";
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        for (auto const& entry : fs::recursive_directory_iterator(dir / "transcriptions", ec))
            if (entry.is_regular_file())
                return true;
        return false;
    })) << "no day archive under "
        << dir;

    // The words land in the entry that had the focus, by the safe paste route.
    auto const entry = entry_text();
    EXPECT_LE(error_rate(speech, entry), error_rate(speech, own) + 0.1) << "entry: " << entry << "\nbridge: " << own << log();
    EXPECT_NE(log().find("delivery_route: intent=orient_dictation "
                         "route=clipboard_paste reason=paste_safe target=PalavoTarget"),
        std::string::npos)
        << log();
    EXPECT_EQ(desk.target->ask("pasted").value("count", -1), 1) << "the take was pasted more than once";
    // The paste borrowed the clipboard and gave it back.
    std::optional<std::string> clipboard;
    EXPECT_TRUE(eventually([&] {
        auto read = desk.desktop->clipboard_text();
        clipboard = read ? *read : std::nullopt;
        return clipboard == users;
    })) << "clipboard: "
        << clipboard.value_or("(none)");

    // IDLE → REC_HOLD → BUSY → IDLE, as broadcast and as the listener heard it.
    while (shell->states().size() < 3 && shell->line("event ")) { }
    EXPECT_EQ(shell->states(), (std::vector<std::string> { "rec_hold", "busy", "idle" })) << ::testing::PrintToString(shell->heard);
    EXPECT_EQ(shell->broadcast_states(), (std::vector<std::string> { "IDLE -> REC_HOLD", "REC_HOLD -> BUSY", "BUSY -> IDLE" }));
}

INSTANTIATE_TEST_SUITE_P(Dictation, DeliveredTake,
    ::testing::Values(Variant { "Direct", false, "apply_direct_transcript", { "completed" } },
        Variant { "SealLedgerAfterCalibration", true, "apply_ledger_decision", { "completed", "coverage_refused" } }),
    [](auto const& info) { return std::string(info.param.name); });

// The focus moves to the password entry while the key is held: nothing is
// pasted, the user is told why, and Paste Here in the text entry inserts the
// held words.
TEST_F(Dictation, APasswordFieldHoldsTheTakeUntilPasteHere)
{
    ASSERT_TRUE(start_shell(std::nullopt, { { "PALAVO_DEFERRED_INSERT_SHORTCUT", "command_option_v" } }).started()) << log();
    hold_for_recording([&] { ASSERT_EQ(desk.target->ask("focus-password")["ok"], true); });
    ASSERT_FALSE(finalised().empty());

    auto held = desk.notification("Held: a password field has focus.");
    ASSERT_TRUE(held) << log();
    EXPECT_EQ(held->body,
        "Held: a password field has focus. It is waiting in Deferred "
        "Paste. Press ⌘⌥V in the target input to insert it.");
    auto const nothing = desk.target->ask("get");
    EXPECT_EQ(nothing.value("text", "?"), "");
    EXPECT_EQ(nothing.value("password", "?"), "");
    EXPECT_EQ(desk.target->ask("pasted").value("count", -1), 0);

    // The user goes back to the entry once the take is over (the controller
    // idle again): the target's window in front, its entry focused.
    while (shell->states().size() < 3 && shell->line("event ")) { }
    ASSERT_EQ(shell->states().size(), 3u) << ::testing::PrintToString(shell->heard);
    ASSERT_TRUE(desk.desktop->activate_app("PalavoTarget"));
    ASSERT_TRUE(os::wait_for_frontmost_app(*desk.desktop, "PalavoTarget", 20000ms));
    ASSERT_EQ(desk.target->ask("focus")["ok"], true);
    ASSERT_TRUE(key.chord({ XK_Super_L, XK_Alt_L, XK_v }));
    auto const entry = entry_text();
    auto const own = bridge_transcribe(speech.path);
    EXPECT_LE(error_rate(speech, entry), error_rate(speech, own) + 0.1) << "entry: " << entry << "\nbridge: " << own << log();
    EXPECT_EQ(desk.target->ask("get").value("password", "?"), "");
}

// An application that shows no focused field over AT-SPI (here the same
// window, off the accessibility bus): the take is held for Paste Here, which
// is disabled by default, so the words go to the clipboard and the user is
// told where they are.
TEST_F(Dictation, AWindowWithoutAccessibilityGetsTheTakeOnTheClipboard)
{
    desk.target = os::start_gtk_target(PALAVO_GTK_TARGET, false);
    ASSERT_TRUE(desk.target);
    ASSERT_TRUE(desk.desktop->activate_app("PalavoTarget") && os::wait_for_frontmost_app(*desk.desktop, "PalavoTarget", 20000ms));
    ASSERT_EQ(desk.target->ask("focus")["ok"], true);
    ASSERT_TRUE(start_shell().started()) << log();
    hold_for_recording();
    ASSERT_FALSE(finalised().empty());

    auto copied = desk.notification("It is on the clipboard");
    ASSERT_TRUE(copied) << log();
    EXPECT_EQ(copied->body, "It is on the clipboard: Paste Here shortcut is disabled.");
    EXPECT_NE(log().find("route=clipboard_hold reason=hold_field_unobserved"), std::string::npos) << log();
    EXPECT_EQ(desk.target->ask("pasted").value("count", -1), 0);
    auto const clipboard = desk.desktop->clipboard_text();
    ASSERT_TRUE(clipboard && *clipboard) << (clipboard ? "no text" : clipboard.error().to_string());
    auto const own = bridge_transcribe(speech.path);
    EXPECT_LE(error_rate(speech, **clipboard), error_rate(speech, own) + 0.1) << "clipboard: " << **clipboard << "\nbridge: " << own;
}

// Two mebibytes on the clipboard, held by another application (xclip serves
// them incrementally): the take borrows the clipboard and gives them back whole.
TEST_F(Dictation, ALargeClipboardSurvivesATake)
{
    std::string users(2u << 20, 'u');
    for (std::size_t i = 0; i < users.size(); i += 991)
        users[i] = char('a' + i % 23);
    os::Peer owner({ "xclip", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", "-i" }, users);
    ASSERT_TRUE(eventually([&] {
        auto read = desk.desktop->clipboard_text();
        return read && *read && (*read)->size() == users.size();
    })) << "xclip did not take the clipboard";
    ASSERT_TRUE(start_shell().started()) << log();
    hold_for_recording();
    ASSERT_FALSE(finalised().empty());
    ASSERT_FALSE(entry_text().empty()) << log();
    EXPECT_EQ(log().find("without restore"), std::string::npos) << log();
    std::size_t seen = 0;
    EXPECT_TRUE(eventually([&] {
        auto read = desk.desktop->clipboard_text();
        seen = read && *read ? (*read)->size() : 0;
        return read && *read && **read == users;
    })) << "clipboard of " << seen << " bytes";
}

// The other read-speech recordings, a case each so that they run side by
// side: the words pasted into the entry are as good as the bridge's own
// reading of the whole file. (The shortest is the delivered-take case's.)
class EveryRecording : public Dictation, public ::testing::WithParamInterface<std::size_t> { };

TEST_P(EveryRecording, IsPastedAsWellAsTheBridgeReadsIt)
{
    auto const recordings = recordings_by_length();
    if (GetParam() >= recordings.size())
        GTEST_SKIP() << "only " << recordings.size() << " read-speech recordings";
    speech = recordings[GetParam()];
    ASSERT_TRUE(start_shell().started()) << log();
    hold_for_recording();
    ASSERT_FALSE(finalised().empty());
    auto const entry = entry_text();
    auto const own = bridge_transcribe(speech.path);
    EXPECT_LE(error_rate(speech, entry), error_rate(speech, own) + 0.1)
        << speech.path << "\nentry: " << entry << "\nbridge: " << own << log();
}

INSTANTIATE_TEST_SUITE_P(Dictation, EveryRecording, ::testing::Range<std::size_t>(1, 5));

} // namespace
} // namespace palavo::bridge::dictation
