// The hotkey detector: pure logic that turns time-stamped key, modifier,
// middle-button and scroll inputs into at most one `HotkeyEvent` each. It reads
// no clock: every input carries its instant and `poll` is given "now".
//
//   HotkeyDetector detector;
//   auto event = detector.feed(DetectorInput { DetectorInput::FlagsChanged { key, mods, at } }, config);
//   auto late = detector.poll(now, config);   // every 50 ms on the listener thread
//
// Single-threaded: the listener thread owns the one detector of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/config/settings/settings_types.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::hotkeys {

using Instant = std::chrono::steady_clock::time_point;

enum class HoldAction : std::uint8_t { Down, Up };
enum class HoldMode : std::uint8_t { Raw, Chat, Selection };
enum class DoubleTapGesture : std::uint8_t { LeftOption, RightOption };
enum class DoubleTapBlockReason : std::uint8_t { BindingDisabled, ModifierComboActive };

// "left_option", "right_option".
std::string_view as_str(DoubleTapGesture value);
// "binding_disabled", "modifier_combo_active".
std::string_view as_str(DoubleTapBlockReason value);
std::string_view debug_name(HoldAction value);
std::string_view debug_name(HoldMode value);

// An input to the overlay's agent chooser. Positive scroll steps move down the list.
struct AgentGestureInput {
    enum class Kind : std::uint8_t { MiddleClick, Scroll, LeftClick, Cancel };
    Kind kind { Kind::MiddleClick };
    std::int32_t steps { 0 };

    static AgentGestureInput middle_click() { return { Kind::MiddleClick, 0 }; }
    static AgentGestureInput scroll(std::int32_t steps) { return { Kind::Scroll, steps }; }
    static AgentGestureInput left_click() { return { Kind::LeftClick, 0 }; }
    static AgentGestureInput cancel() { return { Kind::Cancel, 0 }; }
    bool operator==(AgentGestureInput const&) const = default;
};

struct HotkeyEvent {
    struct AgentGesture {
        AgentGestureInput input;
        bool operator==(AgentGesture const&) const = default;
    };
    struct ShowAgent {
        bool operator==(ShowAgent const&) const = default;
    };
    struct ToggleWidget {
        bool operator==(ToggleWidget const&) const = default;
    };
    struct InsertHere {
        bool operator==(InsertHere const&) const = default;
    };
    struct Hold {
        HoldAction action { HoldAction::Down };
        HoldMode mode { HoldMode::Raw };
        bool operator==(Hold const&) const = default;
    };
    // A change of mode during a hold; the detector never produces it.
    struct HoldUpdate {
        HoldMode mode { HoldMode::Raw };
        bool operator==(HoldUpdate const&) const = default;
    };
    struct AttachSelection {
        bool operator==(AttachSelection const&) const = default;
    };
    struct ToggleNormal {
        bool operator==(ToggleNormal const&) const = default;
    };
    struct ToggleRaw {
        bool operator==(ToggleRaw const&) const = default;
    };
    struct ToggleAssistive {
        bool operator==(ToggleAssistive const&) const = default;
    };
    struct AgentChannel {
        std::uint8_t digit { 0 };
        bool operator==(AgentChannel const&) const = default;
    };
    struct DoubleTapBlocked {
        DoubleTapGesture gesture { DoubleTapGesture::LeftOption };
        DoubleTapBlockReason reason { DoubleTapBlockReason::BindingDisabled };
        bool operator==(DoubleTapBlocked const&) const = default;
    };

    std::variant<AgentGesture, ShowAgent, ToggleWidget, InsertHere, Hold, HoldUpdate, AttachSelection, ToggleNormal, ToggleRaw,
        ToggleAssistive, AgentChannel, DoubleTapBlocked>
        value;

    template<typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template<typename T>
    T const* get() const { return std::get_if<T>(&value); }
    bool operator==(HotkeyEvent const&) const = default;
};

// "Hold { action: Down, mode: Raw }", "AgentChannel { digit: 3 }", ...
std::string debug_string(HotkeyEvent const& event);

struct HotkeyPhysicalKey {
    enum class Kind : std::uint8_t { LeftOption, RightOption, LeftCtrl, RightCtrl, Fn, Space, KeyV, Letter, Digit, Other };
    Kind kind { Kind::Other };
    // The upper-case letter of a `Letter`, the digit of a `Digit`; 0 otherwise.
    std::uint8_t value { 0 };

    static HotkeyPhysicalKey of(Kind kind) { return { kind, 0 }; }
    static HotkeyPhysicalKey letter(char upper) { return { Kind::Letter, static_cast<std::uint8_t>(upper) }; }
    static HotkeyPhysicalKey digit(std::uint8_t digit) { return { Kind::Digit, digit }; }
    bool is_option() const { return kind == Kind::LeftOption || kind == Kind::RightOption; }
    bool is_ctrl() const { return kind == Kind::LeftCtrl || kind == Kind::RightCtrl; }
    bool operator==(HotkeyPhysicalKey const&) const = default;
};

// The key of a macOS virtual key code (the listener translates its platform's keys to these codes).
HotkeyPhysicalKey map_keycode(std::int64_t keycode);

struct ModifierState {
    bool ctrl { false };
    bool option { false };
    bool shift { false };
    bool cmd { false };
    bool fn { false };
    bool operator==(ModifierState const&) const = default;
};

struct DetectorInput {
    struct KeyDown {
        HotkeyPhysicalKey key;
        ModifierState modifiers;
        Instant at;
    };
    struct KeyUp {
        HotkeyPhysicalKey key;
        ModifierState modifiers;
        Instant at;
    };
    // `key` is the key whose change produced the input; `modifiers` the state after it.
    struct FlagsChanged {
        HotkeyPhysicalKey key;
        ModifierState modifiers;
        Instant at;
    };
    struct MiddleButton {
        bool pressed { false };
        ModifierState modifiers;
        Instant at;
    };
    struct Scroll {
        bool continuous { false };
        bool momentum { false };
        std::int64_t line_delta { 0 };
        std::int64_t point_delta { 0 };
    };
    std::variant<KeyDown, KeyUp, FlagsChanged, MiddleButton, Scroll> value;
};

struct ModeHotkeyBindings {
    config::ShortcutBinding dictation { config::ShortcutBinding::HoldFn };
    config::ShortcutBinding formatting { config::ShortcutBinding::DoubleLeftOption };
    config::ShortcutBinding assistive { config::ShortcutBinding::DoubleRightOption };

    // Per mode, the first entry's binding; Disabled when the list has none.
    static ModeHotkeyBindings from_bindings(std::vector<config::ModeBinding> const& bindings);
    static ModeHotkeyBindings from_settings(config::UserSettings const& settings);
    bool operator==(ModeHotkeyBindings const&) const = default;
};
// "ModeHotkeyBindings { dictation: HoldFn, formatting: DoubleLeftOption, assistive: DoubleRightOption }".
std::string debug_string(ModeHotkeyBindings const& bindings);

// The settings the detector reads on every input (the process-wide copy lives in runtime_config.h).
struct HotkeyRuntimeConfig {
    std::uint64_t hold_start_delay_ms { 800 };
    std::uint64_t double_tap_interval_ms { 200 };
    ModeHotkeyBindings bindings;
    config::DeferredInsertShortcut deferred_insert_shortcut { config::DeferredInsertShortcut::Disabled };
    config::ChannelModifier channel_modifier { config::ChannelModifier::Ctrl };
    config::WidgetShortcut widget_shortcut;
    bool exclusive_mode { false };
    config::HoldArmModifier hold_arm_modifier { config::HoldArmModifier::Shift };
    bool fn_tap { false };
    bool middle_mouse_acts_as_fn { false };
    bool middle_mouse_agent_gesture { false };
};

struct DoubleTapRecord {
    std::optional<Instant> last_tap;
};

enum class OptionSide : std::uint8_t { None, Left, Right };

// The state record. Fields are public: the listener writes `last_key_down_at`
// before each modifier change, and the rest is this detector's own.
class HotkeyDetector {
public:
    std::optional<HotkeyEvent> feed(DetectorInput const& input, HotkeyRuntimeConfig const& config);
    // The modifier-change step of `feed` (also the middle button acting as Fn).
    std::optional<HotkeyEvent> handle_flags_changed(Instant at, HotkeyPhysicalKey key, ModifierState modifiers,
        HotkeyRuntimeConfig const& config);
    // The timer step: acts on the passage of time alone.
    std::optional<HotkeyEvent> poll(Instant now, HotkeyRuntimeConfig const& config);

    // True when this tap completes a double tap (inclusive interval); a third quick tap starts a new pair.
    static bool consume_double_tap(DoubleTapRecord& record, Instant at, std::uint64_t interval_ms);
    // Counts a tap that may not act; a completed pair logs the diagnostic and yields `DoubleTapBlocked`.
    std::optional<HotkeyEvent> register_blocked_option_double_tap(OptionSide side, Instant at, std::uint64_t interval_ms,
        DoubleTapBlockReason reason);

    bool hold_active { false };
    std::optional<Instant> hold_started_at;
    HoldMode hold_mode { HoldMode::Raw };
    bool arm_latched { false };
    bool wrong_arm_logged { false };
    bool hold_up_pending { false };
    bool fn_tap_pending { false };
    std::optional<Instant> fn_tap_at;
    std::optional<Instant> middle_pressed_at;
    bool middle_hold_started { false };
    bool ctrl_tap_active { false };
    std::optional<Instant> ctrl_pressed_at;
    DoubleTapRecord ctrl_double_tap;
    bool option_tap_active { false };
    OptionSide option_tap_side { OptionSide::None };
    std::optional<Instant> option_pressed_at;
    DoubleTapRecord left_option_double_tap;
    DoubleTapRecord right_option_double_tap;
    std::optional<Instant> last_key_down_at;
    bool interrupted { false };
    bool channel_chord_latched { false };
    std::uint8_t channel_chord_digit { 0 };
    bool show_agent_latched { false };
    bool widget_latched { false };
    bool insert_here_latched { false };
    std::int64_t scroll_remainder { 0 };

private:
    std::optional<HotkeyEvent> key_down(DetectorInput::KeyDown const& input, HotkeyRuntimeConfig const& config);
    void key_up(DetectorInput::KeyUp const& input, HotkeyRuntimeConfig const& config);
    std::optional<HotkeyEvent> middle_button(DetectorInput::MiddleButton const& input, HotkeyRuntimeConfig const& config);
    std::optional<HotkeyEvent> scroll(DetectorInput::Scroll const& input);
    std::optional<HotkeyEvent> option_step(Instant at, HotkeyPhysicalKey key, ModifierState modifiers,
        HotkeyRuntimeConfig const& config);
    HotkeyEvent start_hold(Instant at, bool up_pending);
    HotkeyEvent end_hold();
};

// Whether the binding's hold chord is down.
bool hold_base_pressed(ModifierState const& modifiers, config::ShortcutBinding binding);
// Whether the channel chord's modifier is down (never with cmd; shift ignored).
bool channel_chord_matches(config::ChannelModifier modifier, ModifierState const& modifiers);
// Saturating: zero when `earlier` is absent or later than `later`.
std::chrono::nanoseconds elapsed_between(Instant later, std::optional<Instant> earlier);
// "arm_ignored reason={reason}".
std::string arm_ignored_diagnostic_line(std::string_view reason);
// "blocked_double_tap gesture={gesture} reason={reason}".
std::string blocked_double_tap_diagnostic_line(DoubleTapGesture gesture, DoubleTapBlockReason reason);

} // namespace palavo::hotkeys
