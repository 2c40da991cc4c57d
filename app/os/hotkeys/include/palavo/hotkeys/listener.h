// The hotkey listener: one thread per process that reads the desktop's input
// from a `HotkeyInputSource`, feeds the detector, decides what the focused
// application may not see, polls the detector every 50 ms and sends each
// `HotkeyEvent` to an unbounded queue that the bridge's router reads. A second
// thread, "hotkey-journal", writes one line per relevant input from a bounded
// queue that the listener never waits on.
//
//   auto events = std::make_shared<HotkeyEventQueue>();
//   apply_hotkey_config(config);
//   if (auto started = install_global_hotkey_manager(events); !started) show(started.error());
//   while (auto event = events->pop_for(std::chrono::seconds(1))) route(*event);
//   shutdown_global_hotkey_manager();
//
// On Linux the source is the X session (XInput2 raw events, passive grabs to
// swallow); `ScriptedHotkeyInput` replays JSON lines instead.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <palavo/hotkeys/detector.h>

namespace palavo::hotkeys {

// The unbounded multi-producer queue of hotkey events. A push after `close` is dropped.
class HotkeyEventQueue {
public:
    void push(HotkeyEvent event);
    std::optional<HotkeyEvent> try_pop();
    // Waits up to `timeout` for an event.
    std::optional<HotkeyEvent> pop_for(std::chrono::milliseconds timeout);
    // Waits for the next event; none once the queue is closed and drained.
    std::optional<HotkeyEvent> pop();
    void close();
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<HotkeyEvent> m_events;
    bool m_closed { false };
};
using HotkeyEventSender = std::shared_ptr<HotkeyEventQueue>;

// One desktop input as a source reports it. Key codes are macOS virtual key
// codes (the source translates its own), -1 when the key has none.
struct TapInput {
    enum class Kind : std::uint8_t { KeyDown, KeyUp, FlagsChanged, LeftMouseDown, LeftMouseUp, OtherMouseDown, OtherMouseUp, ScrollWheel };
    Kind kind { Kind::KeyDown };
    std::int64_t keycode { -1 };
    ModifierState modifiers;
    Instant at {};
    // The event's own timestamp in nanoseconds (0 when it has none).
    std::uint64_t t_ns { 0 };
    // Mouse: 0 left, 1 right, 2 middle, as on macOS.
    std::int64_t button { 0 };
    bool continuous { false };
    bool momentum { false };
    std::int64_t line_delta { 0 };
    std::int64_t point_delta { 0 };
    // The last key-down instant of the session (set on modifier changes).
    std::optional<Instant> last_key_down_at;
};

enum class Disposition : std::uint8_t { Pass, Swallow };

// What the listener wants kept from the focused application right now; a
// source that cannot decide per event (X11 grabs) arranges it in advance.
struct SwallowWants {
    // Digit keys with Control (the channel chord on Control).
    bool ctrl_digits { false };
    // Every digit key while Fn is down (the channel chord on Fn).
    bool fn_digits { false };
    // The chooser's capture: every click, the wheel and Escape (also until a swallowed click is released).
    bool capture { false };
    // The middle button.
    bool middle_button { false };
    bool operator==(SwallowWants const&) const = default;
};

// Where a source delivers its inputs; implemented by the listener.
class TapSink {
public:
    virtual ~TapSink() = default;
    virtual Disposition on_input(TapInput const& input) = 0;
    // A timer poll at `now` (sources that script time send these themselves).
    virtual void on_tick(Instant now) = 0;
    virtual SwallowWants swallow_wants() const = 0;
};

using HotkeyClock = std::function<Instant()>;

class HotkeyInputSource {
public:
    virtual ~HotkeyInputSource() = default;
    // Connects; the error text is the listener's start failure.
    virtual std::expected<void, std::string> open(HotkeyClock const& clock) = 0;
    // The descriptor the listener polls for input.
    virtual int poll_fd() const = 0;
    // True when input is already buffered in the process (the descriptor will not wake).
    virtual bool buffered() const { return false; }
    // Handles the pending inputs; an error text when the source is lost.
    virtual std::expected<void, std::string> dispatch(TapSink& sink) = 0;
    // Brings the swallowing in line with `wants` (after every dispatch and tick).
    virtual void sync_swallowing(SwallowWants const& wants) = 0;
};

// The X session's input: XInput2 (2.2 or later) raw key and button events on
// the root window, passive grabs to swallow, the key named by PALAVO_FN_KEYSYM
// (default "Menu") acting as Fn. No display or no XInput2 fails the open.
std::unique_ptr<HotkeyInputSource> make_x11_input_source();

// A scripted source: JSON lines {"kind","key","modifiers","t_ms"} pushed by the
// caller (tests, replays). Kinds: "key_down", "key_up", "flags_changed",
// "left_down", "left_up", "middle_down", "middle_up", "scroll" (with "line",
// "point", "continuous", "momentum") and "tick" (a timer poll). Keys: "fn",
// "left_ctrl", "right_ctrl", "left_option", "right_option", "shift", "cmd",
// "space", "escape", "digit_N", "keypad_N", a letter "a"-"z", or a number (a
// macOS key code). Instants are `origin` + t_ms. Lines that do not parse are
// skipped with a warning.
class ScriptedHotkeyInput {
public:
    explicit ScriptedHotkeyInput(Instant origin);
    ~ScriptedHotkeyInput();
    // Queues lines (separated by line feeds) and wakes the listener.
    void push(std::string_view lines);
    // A source over this script; one listener at a time.
    std::unique_ptr<HotkeyInputSource> source();
    // What the listener decided for each input so far, in order.
    std::vector<Disposition> dispositions() const;
    SwallowWants last_wants() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Runs before a start gesture (the toggles and a hold going down) is sent, so
// a new take pre-empts the previous take's pending stop paste.
void set_start_gesture_preempt(std::function<void()> hook);

// How the process-wide listener is built. The defaults: the X11 source, the steady clock.
struct HotkeyListenerOptions {
    std::function<std::unique_ptr<HotkeyInputSource>()> make_source;
    HotkeyClock clock;
    // Called by the journal thread before it writes each record (a diagnostic hold point).
    std::function<void()> journal_gate;
};
void configure_hotkey_listener(HotkeyListenerOptions options);

// The journal's record of one input and its line.
struct TapJournalRecord {
    enum class Kind : std::uint8_t { KeyDown, KeyUp, FlagsChanged, MiddleButton, Scroll, HoldTimer };
    std::optional<HotkeyEvent> decision;
    Kind kind { Kind::KeyDown };
    HotkeyPhysicalKey key;
    ModifierState modifiers;
    Instant at {};
    std::int64_t keycode { -1 };
    std::uint64_t t_ns { 0 };
    bool relevant { false };
};
// "hotkey_input kind=..."; nothing for records that give no line.
std::optional<std::string> journal_line(TapJournalRecord const& record);
inline constexpr std::size_t tap_journal_capacity = 256;

// A running listener thread and its stop signal.
class HotkeyRuntime;

class HotkeyManager {
public:
    // Starts the listener and waits up to 2 seconds for it.
    static std::expected<std::unique_ptr<HotkeyManager>, std::string> create(HotkeyEventSender sender,
        HotkeyListenerOptions const& options);
    ~HotkeyManager();
    HotkeyManager(HotkeyManager const&) = delete;
    HotkeyManager& operator=(HotkeyManager const&) = delete;
    // Stops the listener and joins it within 3 seconds.
    void shutdown();

private:
    HotkeyManager(HotkeyEventSender sender, std::unique_ptr<HotkeyRuntime> runtime);
    HotkeyEventSender m_sender;
    std::unique_ptr<HotkeyRuntime> m_runtime;
};

// The process-wide service.
std::expected<void, std::string> install_global_hotkey_manager(HotkeyEventSender sender);
std::expected<void, std::string> refresh_global_hotkey_manager();
void shutdown_global_hotkey_manager();
bool is_global_hotkey_manager_active();

} // namespace palavo::hotkeys
