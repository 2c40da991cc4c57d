// A whole dictation on a private desktop: Xvfb, one bus serving as session and
// accessibility bus, the GTK target with its text entry focused, and
// palavo-shell-host loading the library as the shell does. XTest holds the
// Hold key for the recording's length and half a second, then lets go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include <palavo/audio/wav.h>
#include <palavo/base/fs.h>
#include <palavo/os/desktop.h>
#include <palavo/os/selection.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

#include "peer.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using palavo::testing::ReadSpeech;

// Milliseconds of audio in a WAV file, from its header.
long wav_milliseconds(std::string const& path)
{
    auto file = open_regular_file(path, O_RDONLY);
    auto reader = file ? audio::WavReader::open(std::move(*file)) : std::unexpected(file.error());
    if (!reader || reader->spec().sample_rate == 0 || reader->spec().channels == 0)
        return 0;
    return long(reader->len() / reader->spec().channels * 1000 / reader->spec().sample_rate);
}

// The recogniser's own reading of the whole file, the figure to compare against.
std::string bridge_transcribe(std::string const& wav)
{
    nlohmann::json request { { "protocol_version", 1 }, { "command", "transcribe" }, { "locale", "en-US" }, { "allow_download", false },
        { "audio_path", wav }, { "deadline_policy", "whole_file" } };
    auto result = palavo::testing::run_process({ PALAVO_STT_BRIDGE }, request.dump() + "\n");
    auto answer = nlohmann::json::parse(result.out, nullptr, false);
    return answer.is_object() ? answer.value("text", "") : "";
}

// Polls `condition` (another process makes it true) up to a generous bound.
template<typename F>
bool eventually(F condition)
{
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

double error_rate(ReadSpeech const& speech, std::string const& text)
{
    return palavo::testing::word_error_rate({ speech }, [&](ReadSpeech const&) { return text; });
}

class Dictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!xvfb.available())
            GTEST_SKIP() << "Xvfb unavailable: " << xvfb.reason();
        if (!bus.available())
            GTEST_SKIP() << "dbus-daemon unavailable: " << bus.reason();
        auto recordings = palavo::testing::librivox_recordings();
        if (recordings.empty())
            GTEST_SKIP() << "the read-speech recordings are not installed";
        // The shortest recording keeps the case short on a two-core runner.
        speech = *std::min_element(recordings.begin(), recordings.end(),
            [](auto const& a, auto const& b) { return wav_milliseconds(a.path) < wav_milliseconds(b.path); });
        a11y_env.emplace("AT_SPI_BUS_ADDRESS", bus.address());
        target = std::make_unique<os::Peer>(std::vector<std::string> { "/usr/bin/python3", PALAVO_GTK_TARGET }, std::nullopt, true);
        for (;;) {
            auto line = target->read_line();
            ASSERT_TRUE(line) << "the GTK fixture did not start";
            if (line->find("ready") != std::string::npos)
                break;
        }
        desktop = os::make_x11_desktop();
        ASSERT_TRUE(desktop->activate_app("PalavoTarget"));
        ASSERT_TRUE(os::wait_for_frontmost_app(*desktop, "PalavoTarget", 20000ms));
        ASSERT_EQ(target->ask("focus")["ok"], true);
    }

    // The shell host, up with its hotkeys started: gives its data directory.
    fs::path start_shell()
    {
        shell = std::make_unique<os::Peer>(std::vector<std::string> { PALAVO_SHELL_HOST, PALAVO_FFI_LIBRARY, "dictation" }, std::nullopt, true,
            std::vector<std::pair<std::string, std::string>> {
                { "PALAVO_AUDIO_HOST", "virtual" },
                { "PALAVO_TEST_MIC_WAV", speech.path },
                { "PALAVO_APPLE_LIVE_ENABLED", "true" },
                { "PALAVO_APPLE_STT_LOCALE", "en-US" },
                { "PALAVO_APPLE_STT_BRIDGE", PALAVO_STT_BRIDGE },
                { "PALAVO_DISABLE_KEYCHAIN", "1" },
                { "LOG_LEVEL", "info" },
            },
            log_path.string());
        auto line = shell->read_line();
        if (!line || !line->starts_with("ready "))
            return {};
        return fs::path(line->substr(6));
    }

    // Lines of the shell host until one starts with `prefix`.
    std::optional<std::string> shell_line(std::string const& prefix)
    {
        while (auto line = shell->read_line()) {
            heard.push_back(*line);
            if (line->starts_with(prefix))
                return line;
        }
        return std::nullopt;
    }

    // Holds the Hold key (Menu stands in for Fn on a PC) for the recording's
    // length and half a second; the server times the release itself.
    void hold_for_recording()
    {
        auto* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        auto fn = XKeysymToKeycode(display, XK_Menu);
        ASSERT_NE(fn, 0);
        XTestFakeKeyEvent(display, fn, True, CurrentTime);
        XTestFakeKeyEvent(display, fn, False, static_cast<unsigned long>(wav_milliseconds(speech.path) + 500));
        XSync(display, False);
        XCloseDisplay(display);
    }

    void quit_shell()
    {
        if (!shell)
            return;
        shell->write_line("quit");
        EXPECT_TRUE(shell_line("done"));
        auto [rest, status] = shell->finish();
        EXPECT_EQ(status, 0) << rest;
        shell.reset();
    }

    void TearDown() override { quit_shell(); }

    palavo::testing::XvfbDisplay xvfb;
    palavo::testing::PrivateSessionBus bus;
    std::optional<palavo::testing::ScopedEnv> a11y_env;
    std::unique_ptr<os::Peer> target;
    std::unique_ptr<os::Peer> shell;
    std::shared_ptr<os::Desktop> desktop;
    palavo::testing::TempDir scratch;
    fs::path log_path = scratch.path() / "shell.log";
    ReadSpeech speech;
    std::vector<std::string> heard;
};

// Started by the held key through the X11 listener, recognised by the bridge,
// pasted into the focused entry, settled, archived, its bus closed.
TEST_F(Dictation, AHeldTakeIsRecognisedPastedSettledAndArchived)
{
    auto data = start_shell();
    ASSERT_FALSE(data.empty()) << "the shell host did not start";
    hold_for_recording();
    auto finalised = shell_line("event finalised ");
    ASSERT_TRUE(finalised) << ::testing::PrintToString(heard) << palavo::testing::read_file(log_path);
    auto const session = finalised->substr(std::string("event finalised ").size());
    EXPECT_NE(std::find(heard.begin(), heard.end(), "event started"), heard.end());

    // The take settles after the listener hears it finalised: its files and
    // the bus's closing row come a moment later. The bus lives beside the
    // data directory, in the shell host's home.
    auto const bus_path = data.parent_path() / "palavo" / "transcript-events.jsonl";
    std::string bus, terminal_text, end_reason;
    auto const ended = eventually([&] {
        bus = palavo::testing::read_file(bus_path);
        std::istringstream rows(bus);
        for (std::string row; std::getline(rows, row);) {
            auto json = nlohmann::json::parse(row, nullptr, false);
            if (!json.is_object() || json.value("session_id", "") != session)
                continue;
            if (json.value("reducer_action", "") == "apply_direct_transcript_terminal")
                terminal_text = json.value("rendered_text", "");
            if (json.contains("end_reason") && json["end_reason"].is_string())
                end_reason = json["end_reason"].get<std::string>();
        }
        return !end_reason.empty();
    });
    ASSERT_TRUE(ended) << bus << palavo::testing::read_file(log_path);
    EXPECT_EQ(end_reason, "completed");
    auto const own = bridge_transcribe(speech.path);
    EXPECT_LE(error_rate(speech, terminal_text), error_rate(speech, own) + 0.1) << "take: " << terminal_text << "\nbridge: " << own;
    EXPECT_TRUE(eventually([&] { return fs::exists(data / "sessions" / (session + ".wav")); })) << "no sessions/" << session << ".wav";
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        for (auto const& entry : fs::recursive_directory_iterator(data / "transcriptions", ec))
            if (entry.is_regular_file())
                return true;
        return false;
    })) << "no day archive under " << data;

    // The words land in the entry that had the focus, by the safe paste route.
    std::string entry;
    EXPECT_TRUE(eventually([&] {
        entry = target->ask("get").value("text", "");
        return !entry.empty();
    })) << palavo::testing::read_file(log_path);
    EXPECT_LE(error_rate(speech, entry), error_rate(speech, own) + 0.1) << "entry: " << entry << "\nbridge: " << own;
    EXPECT_NE(palavo::testing::read_file(log_path).find(
                  "delivery_route: intent=orient_dictation route=clipboard_paste reason=paste_safe target=PalavoTarget"),
        std::string::npos);
}

} // namespace
} // namespace palavo::bridge
