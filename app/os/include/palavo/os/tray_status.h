// The one process-wide status of the tray icon, the rules by which writers
// change it, the single sink every change leaves through, and the thermal
// probe that keeps the process's thermal level current.
#pragma once

#include <palavo/os/hold_badge.h>
#include <palavo/pipeline_contracts/cursor_voice.h>
#include <palavo/thermal/thermal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace palavo::os {

using pipeline::CursorVoice;

enum class TrayStatus : std::uint8_t { Starting, Idle, Listening, Thinking, Success, Error, Thermal, HotkeyConflict };

std::string_view as_str(TrayStatus status); // "starting", "idle", …, "hotkey_conflict"

struct TrayStatusSnapshot {
    CursorVoice voice { CursorVoice::Unobserved };
    BadgeMode indicator_mode { BadgeMode::Hold };
    TrayStatus status { TrayStatus::Idle };

    // Assistive indicator while starting or listening.
    bool is_assistive_visible() const;
    friend bool operator==(TrayStatusSnapshot const&, TrayStatusSnapshot const&) = default;
};

// Called on the updating thread with no lock held; it may read the store.
using TrayStatusSink = std::shared_ptr<std::function<void(TrayStatusSnapshot)> const>;

// Writes `status` and notifies the sink, also when nothing changed. Idle while
// the agent channels listen is written as Listening with the Assistive mode.
void update_tray_status(TrayStatus status);
// Refused is ignored; while Thinking the mode stays Processing. Notifies on a change only.
void set_tray_indicator_mode(BadgeMode mode);
void set_tray_assistive_session(bool active);
// Only for the badge's current take and while Listening; notifies on a change only.
void set_tray_voice_for_take(std::uint64_t take_token, CursorVoice voice);
void set_agent_channels_listening(bool listening);
TrayStatus current_tray_status();
TrayStatusSnapshot current_tray_status_snapshot();
// Replaces the sink; an empty pointer removes it.
void set_tray_status_sink(TrayStatusSink sink);
// Thermal back to Idle; any other status is left alone.
void clear_thermal_tray_status_if_current();

// Where the thermal probe reads the system's pressure.
class ThermalSource {
public:
    virtual ~ThermalSource() = default;
    // 0 Nominal, 1 Fair, 2 Serious, 3 Critical; any other value reads as Nominal.
    virtual int thermal_state() = 0;
};

// Linux: the thermal zones under `root` (normally /sys/class/thermal). A zone
// at or over its critical trip point is Critical, over a hot one Serious, over
// a passive one Fair; no zones (or none readable) is Nominal. At most 64 zones
// and 32 trip points a zone are read, each file at most 4 KiB, never blocking.
std::shared_ptr<ThermalSource> make_sysfs_thermal_source(std::filesystem::path root = "/sys/class/thermal");

// Reads the source, stores the process thermal level and moves the tray:
// Critical shows Thermal, anything lower clears it. Same level: nothing.
// `source` names the reason in the log ("initial", "notification").
void apply_thermal_state(ThermalSource& source, std::string_view reason);

// Applies the current state ("initial") and, once per process, starts the
// "thermal-probe" thread that re-applies it every `poll_interval`
// ("notification"). Later calls only re-apply the state.
void install_thermal_probe();
void install_thermal_probe(std::shared_ptr<ThermalSource> source, std::chrono::milliseconds poll_interval);
// Re-applies the current state of the installed source (or the system's when none is installed).
void thermal_state_did_change();

} // namespace palavo::os
