/*
 * Keeps the process-wide tray status, indicator mode and voice, and passes updates to one
 * registered sink. Writers change the snapshot under status_lock, copy it, and call notify with
 * the copy once the lock is released. The sink has its own lock and is also called outside it, so
 * a listener may call back into these functions.
 */
#include <palavo/os/tray_status.h>

#include <palavo/base/log.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace palavo::os {

namespace {

constexpr std::string_view log_target = "palavo::tray";

// Never destroyed: writers on other threads may run during exit.
struct Stores {
    // The two locks are never held together, so no order between them needs to be kept.
    std::shared_mutex status_lock;
    TrayStatusSnapshot snapshot;
    std::shared_mutex sink_lock;
    TrayStatusSink sink;
};

Stores& stores()
{
    static Stores* s = new Stores();
    return *s;
}

std::atomic<bool> g_agent_channels_listening { false };

void notify(TrayStatusSnapshot snapshot)
{
    Stores& s = stores();
    TrayStatusSink sink;
    {
        std::shared_lock lock(s.sink_lock);
        // Calling a copy means a sink that has just been replaced may still receive one last
        // update.
        sink = s.sink;
    }
    if (sink && *sink) {
        (*sink)(snapshot);
        return;
    }
    log::trace(log_target, "Tray status updated before the shell's listener was registered status={} indicator_mode={}",
        as_str(snapshot.status), as_str(snapshot.indicator_mode));
}

} // namespace

std::string_view as_str(TrayStatus status)
{
    switch (status) {
    case TrayStatus::Starting: return "starting";
    case TrayStatus::Idle: return "idle";
    case TrayStatus::Listening: return "listening";
    case TrayStatus::Thinking: return "thinking";
    case TrayStatus::Success: return "success";
    case TrayStatus::Error: return "error";
    case TrayStatus::Thermal: return "thermal";
    case TrayStatus::HotkeyConflict: return "hotkey_conflict";
    }
    return "idle";
}

bool TrayStatusSnapshot::is_assistive_visible() const
{
    // Thinking cannot qualify, as it moves the mode to Processing as well.
    return indicator_mode == BadgeMode::Assistive && (status == TrayStatus::Starting || status == TrayStatus::Listening);
}

namespace {

// The update rules; with `only_from_thermal` the write happens only while the
// stored status is Thermal, checked under the same lock so a status a take set
// in between is never overwritten.
void write_status(TrayStatus status, bool only_from_thermal)
{
    // While agent channels listen, Idle is stored as Listening with the Assistive mode. The
    // acquire load pairs with the release store in set_agent_channels_listening.
    bool const rewritten = status == TrayStatus::Idle && g_agent_channels_listening.load(std::memory_order_acquire);
    if (rewritten)
        status = TrayStatus::Listening;
    Stores& s = stores();
    TrayStatusSnapshot written;
    {
        std::unique_lock lock(s.status_lock);
        if (only_from_thermal && s.snapshot.status != TrayStatus::Thermal)
            return;
        written = s.snapshot;
        if (status == TrayStatus::Thinking)
            written.indicator_mode = BadgeMode::Processing;
        else if (rewritten)
            written.indicator_mode = BadgeMode::Assistive;
        // A voice reading belongs to Listening, so any other status discards it and the next take
        // does not start with an old value.
        if (status != TrayStatus::Listening)
            written.voice = CursorVoice::Unobserved;
        written.status = status;
        s.snapshot = written;
    }
    // Sent even if the snapshot is the same as before, unlike the two setters below, which stay
    // silent when nothing changes.
    notify(written);
}

} // namespace

void update_tray_status(TrayStatus status) { write_status(status, false); }

void set_tray_indicator_mode(BadgeMode mode)
{
    // Refused is never stored, so it leaves the previous mode showing.
    if (mode == BadgeMode::Refused)
        return;
    Stores& s = stores();
    TrayStatusSnapshot written;
    {
        std::unique_lock lock(s.status_lock);
        // Thinking pins the mode to Processing. A request for Hold during Thinking thus becomes
        // Processing, equals the stored mode and returns without a notification.
        if (s.snapshot.status == TrayStatus::Thinking)
            mode = BadgeMode::Processing;
        if (s.snapshot.indicator_mode == mode)
            return;
        s.snapshot.indicator_mode = mode;
        written = s.snapshot;
    }
    notify(written);
}

void set_tray_assistive_session(bool active) { set_tray_indicator_mode(active ? BadgeMode::Assistive : BadgeMode::Hold); }

void set_tray_voice_for_take(std::uint64_t token, CursorVoice voice)
{
    // Drops a late report from an earlier take. The status is tested again under the lock because
    // the take may have stopped listening since.
    if (token != take_token())
        return;
    Stores& s = stores();
    TrayStatusSnapshot written;
    {
        std::unique_lock lock(s.status_lock);
        if (s.snapshot.status != TrayStatus::Listening || s.snapshot.voice == voice)
            return;
        s.snapshot.voice = voice;
        written = s.snapshot;
    }
    notify(written);
}

// Only the flag changes here. The tray follows at the next Idle write, not at once.
void set_agent_channels_listening(bool listening) { g_agent_channels_listening.store(listening, std::memory_order_release); }

TrayStatus current_tray_status() { return current_tray_status_snapshot().status; }

TrayStatusSnapshot current_tray_status_snapshot()
{
    Stores& s = stores();
    std::shared_lock lock(s.status_lock);
    return s.snapshot;
}

// The new sink is not told the current state, so a listener that needs it reads
// current_tray_status_snapshot. An empty sink unregisters the listener.
void set_tray_status_sink(TrayStatusSink sink)
{
    Stores& s = stores();
    TrayStatusSink previous;
    {
        std::unique_lock lock(s.sink_lock);
        previous = std::exchange(s.sink, std::move(sink));
    }
    // `previous` is released here, outside the lock.
}

// Asks for Idle, so with agent channels listening a Thermal tray goes to Listening instead.
void clear_thermal_tray_status_if_current() { write_status(TrayStatus::Idle, true); }

} // namespace palavo::os
