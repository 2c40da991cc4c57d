// The private desktop a whole dictation runs on, shared by the end-to-end
// tests and the release-to-paste benchmark: Xvfb, one bus serving as session
// and accessibility bus (with a notification service on it), the GTK target
// with its text entry focused, and palavo-shell-host loading the library as
// the shell does. The held key is driven through XTest.
//
//   DictationDesk desk;
//   if (!desk.up()) ...desk.problem();
//   DictationShell shell(speech.path, data, log);
//   HeldKey key;  key.press(XK_Menu);  ...  key.release(XK_Menu);
#pragma once

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <palavo/audio/wav.h>
#include <palavo/base/fs.h>
#include <palavo/os/desktop.h>
#include <palavo/os/selection.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

#include "notification_service.h"
#include "peer.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace palavo::bridge::dictation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using palavo::testing::ReadSpeech;

// Milliseconds of audio in a WAV file, from its header.
inline long wav_milliseconds(std::string const& path)
{
    auto file = open_regular_file(path, O_RDONLY);
    auto reader = file ? audio::WavReader::open(std::move(*file)) : std::unexpected(file.error());
    if (!reader || reader->spec().sample_rate == 0 || reader->spec().channels == 0)
        return 0;
    return long(reader->len() / reader->spec().channels * 1000 / reader->spec().sample_rate);
}

// The read-speech recordings, shortest first.
inline std::vector<ReadSpeech> recordings_by_length()
{
    auto recordings = palavo::testing::librivox_recordings();
    std::ranges::sort(recordings, [](auto const& a, auto const& b) { return wav_milliseconds(a.path) < wav_milliseconds(b.path); });
    return recordings;
}

// Polls `condition` (another process makes it true) up to a generous bound.
template <typename F> bool eventually(F condition, std::chrono::milliseconds bound = 30s)
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Xvfb, the bus, the notification service and the focused GTK target.
class DictationDesk {
public:
    // False with `problem()` when the desk cannot be had; `skipped()` tells a
    // missing tool (Xvfb, dbus-daemon) from a failure.
    bool up()
    {
        if (!xvfb.available())
            return fail("Xvfb unavailable: " + xvfb.reason(), true);
        if (!bus.available())
            return fail("dbus-daemon unavailable: " + bus.reason(), true);
        a11y_env.emplace("AT_SPI_BUS_ADDRESS", bus.address());
        notifications = std::make_unique<os::RecordingService>(bus.address());
        if (!notifications->owned())
            return fail("the notification service did not get its name", false);
        target = os::start_gtk_target(PALAVO_GTK_TARGET);
        if (!target)
            return fail("the GTK fixture did not start", false);
        desktop = os::make_x11_desktop();
        if (!desktop->activate_app("PalavoTarget") || !os::wait_for_frontmost_app(*desktop, "PalavoTarget", 20000ms))
            return fail("the GTK fixture did not come to the front", false);
        if (target->ask("focus")["ok"] != true)
            return fail("the text entry did not take the focus", false);
        return true;
    }
    std::string const& problem() const { return m_problem; }
    bool skipped() const { return m_skipped; }

    // The next notification whose body starts with `prefix`.
    std::optional<os::RecordingService::Call> notification(std::string_view prefix)
    {
        while (auto call = notifications->next())
            if (call->body.starts_with(prefix))
                return call;
        return std::nullopt;
    }

    palavo::testing::XvfbDisplay xvfb;
    palavo::testing::PrivateSessionBus bus;
    std::optional<palavo::testing::ScopedEnv> a11y_env;
    std::unique_ptr<os::RecordingService> notifications;
    std::unique_ptr<os::Peer> target;
    std::shared_ptr<os::Desktop> desktop;

private:
    bool fail(std::string problem, bool skipped)
    {
        m_problem = std::move(problem);
        m_skipped = skipped;
        return false;
    }
    std::string m_problem;
    bool m_skipped { false };
};

// palavo-shell-host's dictation scenario on the Test Mic playing `wav`.
class DictationShell {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    // `data`: a prepared data directory, else the shell's own; `extra`: more
    // settings by environment.
    DictationShell(std::string const& wav, std::optional<fs::path> const& data, fs::path log, Env const& extra = {})
        : m_log(std::move(log))
    {
        Env env {
            { "PALAVO_AUDIO_HOST", "virtual" },
            { "PALAVO_TEST_MIC_WAV", wav },
            { "PALAVO_APPLE_LIVE_ENABLED", "true" },
            { "PALAVO_APPLE_STT_LOCALE", "en-US" },
            { "PALAVO_APPLE_STT_BRIDGE", PALAVO_STT_BRIDGE },
            { "PALAVO_DISABLE_KEYCHAIN", "1" },
            { "LOG_LEVEL", "info" },
        };
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<std::string> args { PALAVO_SHELL_HOST, PALAVO_FFI_LIBRARY, "dictation" };
        if (data)
            args.push_back(data->string());
        m_peer = std::make_unique<os::Peer>(std::move(args), std::nullopt, true, env, m_log.string());
        // "ready <data> <home>"
        auto line = m_peer->read_line();
        if (!line || !line->starts_with("ready "))
            return;
        std::istringstream words(line->substr(6));
        std::string dir, home;
        words >> dir >> home;
        m_data = dir;
        m_home = home;
    }
    ~DictationShell() { quit(); }

    bool started() const { return !m_data.empty(); }
    fs::path const& data() const { return m_data; }
    fs::path bus_path() const { return m_home / "palavo" / "transcript-events.jsonl"; }
    std::string log() const { return palavo::testing::read_file(m_log); }

    // Lines of the shell host until one starts with `prefix`; all are kept in
    // `heard`.
    std::optional<std::string> line(std::string_view prefix)
    {
        while (auto line = m_peer->read_line()) {
            heard.push_back(*line);
            if (line->starts_with(prefix))
                return line;
        }
        return std::nullopt;
    }

    // The controller's state changes as the listener heard them from the
    // take's start on, by their controller names, in order.
    std::vector<std::string> states() const
    {
        std::vector<std::string> out;
        for (auto const& line : heard) {
            if (line == "event started")
                out.push_back("rec_hold");
            else if (line == "event finalising" && !out.empty())
                out.push_back("busy");
            else if (line == "event stopped" && !out.empty())
                out.push_back("idle");
        }
        return out;
    }

    // The state changes the controller broadcast, as it logged them
    // ("IDLE -> REC_HOLD"), in order.
    std::vector<std::string> broadcast_states() const
    {
        static std::regex const changed { R"(palavo::controller: state (\S+ -> \S+))" };
        std::vector<std::string> out;
        auto const text = log();
        for (std::sregex_iterator at(text.begin(), text.end(), changed), end; at != end; ++at)
            out.push_back((*at)[1]);
        return out;
    }

    // Ends the shell; its exit status (-1 when it never started).
    int quit()
    {
        if (!m_peer)
            return -1;
        m_peer->write_line("quit");
        line("done");
        auto [rest, status] = m_peer->finish();
        m_peer.reset();
        return status;
    }

    std::vector<std::string> heard;

private:
    fs::path m_log;
    fs::path m_data;
    fs::path m_home;
    std::unique_ptr<os::Peer> m_peer;
};

// Keys pressed and released through XTest, at once.
class HeldKey {
public:
    HeldKey()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~HeldKey()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    HeldKey(HeldKey const&) = delete;
    HeldKey& operator=(HeldKey const&) = delete;

    bool press(KeySym key) { return send(key, True); }
    bool release(KeySym key) { return send(key, False); }
    // A chord: the keys down in order, then up in reverse.
    bool chord(std::vector<KeySym> const& keys)
    {
        bool ok = true;
        for (auto key : keys)
            ok = press(key) && ok;
        for (auto key = keys.rbegin(); key != keys.rend(); ++key)
            ok = release(*key) && ok;
        return ok;
    }

private:
    bool send(KeySym key, Bool down)
    {
        if (!m_display)
            return false;
        auto code = XKeysymToKeycode(m_display, key);
        if (code == 0)
            return false;
        XTestFakeKeyEvent(m_display, code, down, CurrentTime);
        XSync(m_display, False);
        return true;
    }
    Display* m_display;
};

// A dictation by the Hold key (Menu stands in for Fn on a PC): down until the
// take is announced, then the recording's length and half a second, up;
// `meanwhile` runs once the take has started, before the key is let go. The
// Test Mic plays from the moment the take opens it, just before the take is
// announced, and on a loaded machine the start can take seconds: a hold timed
// from the press would cut the words off. False when a key could not be sent
// or the take did not start (the key is let go then too).
template <typename F> bool hold_through_recording(HeldKey& key, DictationShell& shell, std::string const& wav, F&& meanwhile)
{
    if (!key.press(XK_Menu))
        return false;
    if (!shell.line("event started")) {
        key.release(XK_Menu);
        return false;
    }
    auto const started = std::chrono::steady_clock::now();
    meanwhile();
    std::this_thread::sleep_until(started + std::chrono::milliseconds(wav_milliseconds(wav) + 500));
    return key.release(XK_Menu);
}

// The bus rows of one take: the terminal text and how the take ended.
struct TakeOnBus {
    std::string terminal_text;
    std::string end_reason;
    std::set<std::string> actions;
};
inline TakeOnBus read_take_on_bus(fs::path const& bus, std::string const& session)
{
    TakeOnBus out;
    std::istringstream rows(palavo::testing::read_file(bus));
    for (std::string row; std::getline(rows, row);) {
        auto json = nlohmann::json::parse(row, nullptr, false);
        if (!json.is_object() || json.value("session_id", "") != session)
            continue;
        auto const action
            = json.contains("reducer_action") && json["reducer_action"].is_string() ? json["reducer_action"].get<std::string>() : "";
        if (!action.empty())
            out.actions.insert(action);
        bool const terminal = action.ends_with("_terminal") || action == "record_ledger_terminal_seal";
        if (terminal && json.contains("rendered_text") && json["rendered_text"].is_string())
            out.terminal_text = json["rendered_text"].get<std::string>();
        if (json.contains("end_reason") && json["end_reason"].is_string())
            out.end_reason = json["end_reason"].get<std::string>();
    }
    return out;
}

} // namespace palavo::bridge::dictation
