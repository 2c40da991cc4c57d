// The process-wide hotkey settings: a few atomic cells that the bridge writes
// and the listener thread reads on every input, never locking. Also the lease by
// which the overlay's agent chooser captures the wheel, the left click and Escape.
//
//   apply_hotkey_config(config);                 // logs what changed, writes nothing when equal
//   auto current = get_hotkey_runtime_config();  // sanitised record
//   set_agent_gesture_capture(true);             // renew at least every 30 seconds
#pragma once

#include <cstdint>

#include <palavo/config/runtime/config.h>
#include <palavo/hotkeys/detector.h>

namespace palavo::hotkeys {

// Copies the hotkey fields of a Config (no clamping here).
HotkeyRuntimeConfig runtime_config_from(config::Config const& config);

void apply_hotkey_config(config::Config const& config);
// Stores a changed record (the interval clamped to 100-450 first) and logs each cell written.
void apply_hotkey_runtime_config(HotkeyRuntimeConfig record);
HotkeyRuntimeConfig get_hotkey_runtime_config();
ModeHotkeyBindings get_mode_hotkey_bindings();
// Each four-bit field: 1 to 8 give their bindings, any other value Disabled.
ModeHotkeyBindings decode_mode_hotkey_bindings(std::uint16_t word);

bool get_exclusive_mode();
void set_exclusive_mode(bool value);
void set_hold_arm_modifier(config::HoldArmModifier value);
void set_hold_start_delay_ms(std::uint64_t value);
void set_double_tap_interval_ms(std::uint64_t value);
void set_deferred_insert_shortcut(config::DeferredInsertShortcut value);

// Opens or renews the chooser's capture for 30 seconds, or ends it.
void set_agent_gesture_capture(bool active, Instant now = std::chrono::steady_clock::now());
bool agent_gesture_capture_active(Instant now = std::chrono::steady_clock::now());
// Milliseconds from the capture epoch (the first use) to the instant; 0 before it, the largest value on overflow.
std::uint64_t capture_millis(Instant instant);

} // namespace palavo::hotkeys
