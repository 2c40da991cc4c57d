// One recording gesture as the controller sees it, its one-line decision log
// and the small pure policies that admission and the take starts share.
//
//   HotkeyInput input { .hotkey_type = HotkeyType::Hold, .action = HotkeyAction::Down };
//   input.decision_line(State::IDLE, false);
//   // "hotkey_decision gesture=hold edge=down mode=dictation state=idle action=schedule_hold"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/controller/controller_state.h>

namespace palavo::controller {

enum class HotkeyType : std::uint8_t { Hold = 0, Toggle = 1, Conversation = 2 };
enum class HotkeyAction : std::uint8_t { Down = 0, Up = 1, Press = 2 };

// "hold", "toggle", "conversation".
std::string_view as_str(HotkeyType type);
// "down", "up", "press".
std::string_view as_str(HotkeyAction action);
// "Raw", "Chat", "Selection".
std::string_view debug_name(HoldMode mode);

struct HotkeyInput {
    bool assistive { false };
    bool force_raw { false };
    bool force_ai { false };
    HotkeyType hotkey_type { HotkeyType::Hold };
    HotkeyAction action { HotkeyAction::Down };
    HoldMode hold_mode { HoldMode::Raw };

    // "assistive", else "formatting" (force_ai), else "raw" (force_raw), else "dictation".
    std::string_view mode_name() const;
    // "hotkey_decision gesture=… edge=… mode=… state=… action=…"; a state that
    // could not be read is "unknown".
    std::string decision_line(std::optional<State> state, bool stop) const;
    bool is_hold_down() const { return hotkey_type == HotkeyType::Hold && action == HotkeyAction::Down; }
    bool is_toggle_press() const { return hotkey_type == HotkeyType::Toggle && action == HotkeyAction::Press; }
    bool operator==(HotkeyInput const&) const = default;
};

// The configured delay; an assistive hold waits at least 400 ms.
std::uint64_t effective_hold_start_delay_ms(std::uint64_t configured, bool assistive);
// Whether the gesture's mode flags replace the take's: a hold only on Down;
// never on Up; not for the toggle press that stops a toggle take.
bool should_apply_incoming_mode_flags(State state, HotkeyInput const& input);
// A start edge of a non-assistive gesture while IDLE and an assistive agent
// response still streams.
bool should_block_hotkey_during_agent_send(State state, HotkeyInput const& input, bool agent_send_in_flight);
// PALAVO_TOGGLE_FINAL_PASS: unset (or not text) on; trimmed and lower-cased,
// "", "0", "false", "no", "off" off; anything else on.
bool toggle_final_pass_enabled();
bool toggle_final_pass_enabled(std::optional<std::string_view> value);

// Whether the gesture stops the running take in this state.
bool gesture_stops_take(State state, HotkeyInput const& input);

struct HotkeyStopDecision {
    State state { State::IDLE };
    bool stop { false };
};

} // namespace palavo::controller
