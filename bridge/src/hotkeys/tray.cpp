/*
 * Turns snapshots from the process's tray status store into numbered payloads for the shell's
 * listener. The store calls publish_tray_status through the sink; a snapshot equal to the last one
 * is dropped, and a changed one gets the next number and goes to the listener, if there is one. A
 * new listener is also sent the current status at once, and the same payload can be polled. The
 * constructor and both methods register the sink again, so no separate setup call is needed.
 */
#include "hotkeys/tray.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <palavo/base/log.h>
#include <palavo/logging/logging.h>

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::tray";

struct Publication {
    std::mutex mutex;
    // Empty until the first snapshot, and an empty optional equals no snapshot, so the first one
    // is always forwarded.
    std::optional<os::TrayStatusSnapshot> last;
    // Counts forwarded changes: 0 before any, 1 with the first.
    std::atomic<std::uint64_t> generation { 0 };
};

Publication& publication()
{
    static auto* value = new Publication();
    return *value;
}

PlTrayStatusKind kind_from(os::TrayStatus status)
{
    using S = os::TrayStatus;
    // Has no default case, so a compiler can warn when a status is added. The return after the
    // switch covers a value outside the enumerators.
    switch (status) {
    case S::Starting: return PlTrayStatusKind::Starting;
    case S::Idle: return PlTrayStatusKind::Idle;
    case S::Listening: return PlTrayStatusKind::Listening;
    case S::Thinking: return PlTrayStatusKind::Processing;
    case S::Success: return PlTrayStatusKind::Success;
    case S::Error: return PlTrayStatusKind::Error;
    case S::Thermal: return PlTrayStatusKind::Thermal;
    case S::HotkeyConflict: return PlTrayStatusKind::HotkeyConflict;
    }
    return PlTrayStatusKind::Idle;
}

PlTrayStatusTone tone_of(PlTrayStatusKind kind)
{
    using K = PlTrayStatusKind;
    switch (kind) {
    case K::Starting:
    case K::Idle: return PlTrayStatusTone::Neutral;
    case K::Listening:
    case K::Processing: return PlTrayStatusTone::Active;
    case K::Success: return PlTrayStatusTone::Success;
    case K::Error: return PlTrayStatusTone::Critical;
    case K::Thermal:
    case K::HotkeyConflict: return PlTrayStatusTone::Warning;
    }
    return PlTrayStatusTone::Neutral;
}

PlIndicatorMode mode_from(os::BadgeMode mode)
{
    switch (mode) {
    case os::BadgeMode::Hold: return PlIndicatorMode::Hold;
    case os::BadgeMode::Toggle: return PlIndicatorMode::Toggle;
    case os::BadgeMode::Processing: return PlIndicatorMode::Processing;
    case os::BadgeMode::Assistive: return PlIndicatorMode::Assistive;
    // A badge mode with no counterpart here is shown as Hold.
    default: return PlIndicatorMode::Hold;
    }
}

} // namespace

TrayStatusListenerSlot& shared_tray_status_listener()
{
    static auto* slot = new TrayStatusListenerSlot();
    return *slot;
}

PlTrayStatusPayload payload_from_status(os::TrayStatusSnapshot const& snapshot, std::uint64_t generation)
{
    auto kind = kind_from(snapshot.status);
    return { kind, tone_of(kind), mode_from(snapshot.indicator_mode), snapshot.is_assistive_visible(), snapshot.voice,
        generation };
}

void publish_tray_status(os::TrayStatusSnapshot snapshot)
{
    auto& p = publication();
    {
        // The mutex covers only the comparison and the update. The listener is called after its
        // release, so it may cause another publish without deadlock.
        std::lock_guard lock(p.mutex);
        if (p.last == snapshot) {
            log::trace(log_target, "coalesced duplicate tray status status={} indicator_mode={}", os::as_str(snapshot.status),
                os::as_str(snapshot.indicator_mode));
            return;
        }
        p.last = snapshot;
    }
    // fetch_add returns the old value, hence the + 1. The number advances even when no listener is
    // registered, so a later listener sees that changes took place.
    auto generation = p.generation.fetch_add(1) + 1;
    auto payload = payload_from_status(snapshot, generation);
    if (auto listener = shared_tray_status_listener().get()) {
        listener->on_tray_status(payload);
        return;
    }
    log::trace(log_target, "tray status changed with no listener registered status={} indicator_mode={}", os::as_str(snapshot.status),
        os::as_str(snapshot.indicator_mode));
}

void install_sink()
{
    // One sink object is made on first use and registered again on each call, so repeated calls do
    // not stack up sinks.
    static auto const sink = std::make_shared<std::function<void(os::TrayStatusSnapshot)> const>(publish_tray_status);
    os::set_tray_status_sink(sink);
}

PlTrayStatusPayload current_payload()
{
    // Reads the counter without advancing it, so asking for the status does not look like a
    // change.
    return payload_from_status(os::current_tray_status_snapshot(), publication().generation.load());
}

PalavoTrayStatus::PalavoTrayStatus()
{
    logging::init_logging();
    install_sink();
}

void PalavoTrayStatus::set_listener(std::shared_ptr<TrayStatusListener> listener)
{
    install_sink();
    // The listener is stored before the current status is sent, so a change arriving in between
    // reaches it too. A null listener clears the slot and nothing is called.
    shared_tray_status_listener().set(listener);
    if (listener)
        listener->on_tray_status(current_payload());
}

PlTrayStatusPayload PalavoTrayStatus::current_status()
{
    install_sink();
    return current_payload();
}

} // namespace palavo::bridge
