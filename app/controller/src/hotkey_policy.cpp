/*
 * Turns a hotkey event and the controller's state into yes-or-no answers: whether its mode flags
 * apply, whether it is blocked while an agent send runs, and whether it stops the current take.
 * The functions keep no state, so the caller passes State and HotkeyInput in on each call. The
 * rest names enum values, builds a log line, and settles a hold delay and one environment setting.
 */
#include <palavo/controller/hotkey_admission.h>

#include <palavo/base/env.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>

#include <fmt/format.h>

#include <algorithm>

namespace palavo::controller {

std::string_view as_str(HotkeyType type)
{
    switch (type) {
    case HotkeyType::Hold: return "hold";
    case HotkeyType::Toggle: return "toggle";
    case HotkeyType::Conversation: return "conversation";
    }
    return "unknown";
}

std::string_view as_str(HotkeyAction action)
{
    switch (action) {
    case HotkeyAction::Down: return "down";
    case HotkeyAction::Up: return "up";
    case HotkeyAction::Press: return "press";
    }
    return "unknown";
}

// A value outside the enum falls back to "Raw" here, not to "unknown" as in as_str.
std::string_view debug_name(HoldMode mode)
{
    switch (mode) {
    case HoldMode::Raw: return "Raw";
    case HoldMode::Chat: return "Chat";
    case HoldMode::Selection: return "Selection";
    }
    return "Raw";
}

std::string_view HotkeyInput::mode_name() const
{
    // The order is the precedence when several flags are set: assistive with force_raw reports
    // "assistive".
    if (assistive)
        return "assistive";
    if (force_ai)
        return "formatting";
    if (force_raw)
        return "raw";
    return "dictation";
}

// Only describes a decision for the log. The caller passes stop in, and it wins over every other
// branch. An empty state equals no State value, so a hold Down without a state logs "none", while
// a hold Up logs "cancel_pending_hold" in any state.
std::string HotkeyInput::decision_line(std::optional<State> state, bool stop) const
{
    std::string_view action_name = "none";
    if (stop)
        action_name = "stop_take";
    else if (hotkey_type == HotkeyType::Hold && action == HotkeyAction::Down && state == State::IDLE)
        action_name = "schedule_hold";
    else if (hotkey_type == HotkeyType::Hold && action == HotkeyAction::Up)
        action_name = "cancel_pending_hold";
    else if (hotkey_type == HotkeyType::Toggle && action == HotkeyAction::Press && state == State::IDLE)
        action_name = "start_toggle";
    else if (hotkey_type == HotkeyType::Conversation && action == HotkeyAction::Down && state == State::IDLE)
        action_name = "start_conversation";
    else if (hotkey_type == HotkeyType::Conversation && action == HotkeyAction::Up && state == State::CONVERSATION)
        action_name = "stop_conversation";
    return fmt::format("hotkey_decision gesture={} edge={} mode={} state={} action={}", as_str(hotkey_type), as_str(this->action),
        mode_name(), to_ipc_str(state), action_name);
}

std::uint64_t effective_hold_start_delay_ms(std::uint64_t configured, bool assistive)
{
    constexpr std::uint64_t assistive_floor = 400;
    // The floor only raises: an assistive 250 becomes 400 and 600 stays 600, while a non-assistive
    // 250 stays 250.
    return assistive ? std::max(configured, assistive_floor) : configured;
}

bool should_apply_incoming_mode_flags(State state, HotkeyInput const& input)
{
    if (input.hotkey_type == HotkeyType::Hold)
        return input.action == HotkeyAction::Down;
    if (input.action == HotkeyAction::Up)
        return false;
    // The press that stops a toggle take keeps that take's flags.
    if (input.hotkey_type == HotkeyType::Toggle && input.action == HotkeyAction::Press && state == State::REC_TOGGLE)
        return false;
    return true;
}

bool should_block_hotkey_during_agent_send(State state, HotkeyInput const& input, bool agent_send_in_flight)
{
    if (state != State::IDLE || !agent_send_in_flight || input.assistive)
        return false;
    bool const start_edge = input.hotkey_type == HotkeyType::Hold ? input.action == HotkeyAction::Down : input.action == HotkeyAction::Press;
    return start_edge;
}

bool toggle_final_pass_enabled(std::optional<std::string_view> value)
{
    if (!value)
        return true;
    // Trimming and folding come first, so " Off " disables the pass. A blank value disables it
    // too, whereas an absent one, or any other word, leaves it enabled.
    auto const folded = to_lower(trim_unicode(*value));
    return !(folded.empty() || folded == "0" || folded == "false" || folded == "no" || folded == "off");
}

bool toggle_final_pass_enabled()
{
    auto value = env_utf8("PALAVO_TOGGLE_FINAL_PASS");
    if (!value)
        return true;
    return toggle_final_pass_enabled(std::string_view(*value));
}

bool gesture_stops_take(State state, HotkeyInput const& input)
{
    if (input.hotkey_type == HotkeyType::Hold && input.action == HotkeyAction::Up)
        return state == State::REC_HOLD || state == State::BUSY;
    if (input.hotkey_type == HotkeyType::Toggle && input.action == HotkeyAction::Press) {
        if (state == State::REC_TOGGLE || state == State::BUSY)
            return true;
        // A raw toggle press also ends a running hold take; without force_raw the same press
        // leaves it recording.
        return input.force_raw && state == State::REC_HOLD;
    }
    return false;
}

} // namespace palavo::controller
