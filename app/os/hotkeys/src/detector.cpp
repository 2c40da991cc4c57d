#include <palavo/hotkeys/detector.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>

#include "mac_keycodes.h"

namespace palavo::hotkeys {

using config::ShortcutBinding;

namespace {

constexpr std::string_view log_target = "palavo::hotkeys";
// A tap is a press of at most this long (inclusive).
constexpr auto max_tap = std::chrono::milliseconds(220);
constexpr std::int64_t scroll_points_per_step = 30;
constexpr std::int32_t max_scroll_steps = 5;

// The stricter test of the hold step: option added to a Control chord breaks it.
bool hold_chord_down(ModifierState const& m, ShortcutBinding binding)
{
    if (m.option && binding != ShortcutBinding::HoldFn && binding != ShortcutBinding::HoldCtrlAlt)
        return false;
    return hold_base_pressed(m, binding);
}

bool arm_down(ModifierState const& m, config::HoldArmModifier arm)
{
    return arm == config::HoldArmModifier::Shift ? m.shift : m.cmd;
}

bool all_up(ModifierState const& m) { return !m.ctrl && !m.option && !m.cmd && !m.fn; }

bool paste_here_down(ModifierState const& m, config::DeferredInsertShortcut shortcut)
{
    using S = config::DeferredInsertShortcut;
    if (m.fn || !m.cmd)
        return false;
    switch (shortcut) {
    case S::Disabled:
        return false;
    case S::CommandOptionV:
        return m.option && !m.shift && !m.ctrl;
    case S::CommandShiftV:
        return m.shift && !m.option && !m.ctrl;
    case S::CommandControlV:
        return m.ctrl && !m.option && !m.shift;
    }
    return false;
}

bool is_widget_key(HotkeyPhysicalKey key, config::WidgetShortcut const& shortcut)
{
    if (shortcut.key.kind == config::WidgetShortcutKey::Kind::Space)
        return key.kind == HotkeyPhysicalKey::Kind::Space;
    if (shortcut.key.letter == 'V')
        return key.kind == HotkeyPhysicalKey::Kind::KeyV;
    return key.kind == HotkeyPhysicalKey::Kind::Letter && key.value == static_cast<std::uint8_t>(shortcut.key.letter);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

} // namespace

std::string_view as_str(DoubleTapGesture value) { return value == DoubleTapGesture::LeftOption ? "left_option" : "right_option"; }

std::string_view as_str(DoubleTapBlockReason value)
{
    return value == DoubleTapBlockReason::BindingDisabled ? "binding_disabled" : "modifier_combo_active";
}

std::string_view debug_name(HoldAction value) { return value == HoldAction::Down ? "Down" : "Up"; }

std::string_view debug_name(HoldMode value)
{
    static constexpr std::string_view names[] = { "Raw", "Chat", "Selection" };
    return enum_name(names, value, "Raw");
}

std::string debug_string(HotkeyEvent const& event)
{
    struct Render {
        std::string operator()(HotkeyEvent::AgentGesture const& v) const
        {
            switch (v.input.kind) {
            case AgentGestureInput::Kind::MiddleClick:
                return "AgentGesture(MiddleClick)";
            case AgentGestureInput::Kind::Scroll:
                return fmt::format("AgentGesture(Scroll {{ steps: {} }})", v.input.steps);
            case AgentGestureInput::Kind::LeftClick:
                return "AgentGesture(LeftClick)";
            case AgentGestureInput::Kind::Cancel:
                return "AgentGesture(Cancel)";
            }
            return "AgentGesture";
        }
        std::string operator()(HotkeyEvent::ShowAgent const&) const { return "ShowAgent"; }
        std::string operator()(HotkeyEvent::ToggleWidget const&) const { return "ToggleWidget"; }
        std::string operator()(HotkeyEvent::InsertHere const&) const { return "InsertHere"; }
        std::string operator()(HotkeyEvent::Hold const& v) const
        {
            return fmt::format("Hold {{ action: {}, mode: {} }}", debug_name(v.action), debug_name(v.mode));
        }
        std::string operator()(HotkeyEvent::HoldUpdate const& v) const { return fmt::format("HoldUpdate {{ mode: {} }}", debug_name(v.mode)); }
        std::string operator()(HotkeyEvent::AttachSelection const&) const { return "AttachSelection"; }
        std::string operator()(HotkeyEvent::ToggleNormal const&) const { return "ToggleNormal"; }
        std::string operator()(HotkeyEvent::ToggleRaw const&) const { return "ToggleRaw"; }
        std::string operator()(HotkeyEvent::ToggleAssistive const&) const { return "ToggleAssistive"; }
        std::string operator()(HotkeyEvent::AgentChannel const& v) const { return fmt::format("AgentChannel {{ digit: {} }}", v.digit); }
        std::string operator()(HotkeyEvent::DoubleTapBlocked const& v) const
        {
            return fmt::format("DoubleTapBlocked {{ gesture: {}, reason: {} }}",
                v.gesture == DoubleTapGesture::LeftOption ? "LeftOption" : "RightOption",
                v.reason == DoubleTapBlockReason::BindingDisabled ? "BindingDisabled" : "ModifierComboActive");
        }
    };
    return std::visit(Render {}, event.value);
}

HotkeyPhysicalKey map_keycode(std::int64_t keycode)
{
    using K = HotkeyPhysicalKey::Kind;
    struct Named {
        std::int64_t keycode;
        K kind;
    };
    static constexpr Named named[] = {
        { 58, K::LeftOption }, { 61, K::RightOption }, { 59, K::LeftCtrl }, { 62, K::RightCtrl }, { 63, K::Fn },
        { 49, K::Space }, { 9, K::KeyV },
    };
    for (auto const& n : named) {
        if (n.keycode == keycode)
            return HotkeyPhysicalKey::of(n.kind);
    }
    for (std::uint8_t d = 0; d < 10; ++d) {
        if (digit_row_keycodes[d] == keycode || digit_keypad_keycodes[d] == keycode)
            return HotkeyPhysicalKey::digit(d);
    }
    if (keycode >= 0 && keycode <= 0xFFFF) {
        if (auto key = config::WidgetShortcutKey::from_keycode(static_cast<std::uint16_t>(keycode));
            key && key->kind == config::WidgetShortcutKey::Kind::Letter)
            return HotkeyPhysicalKey::letter(key->letter);
    }
    return HotkeyPhysicalKey::of(K::Other);
}

ModeHotkeyBindings ModeHotkeyBindings::from_bindings(std::vector<config::ModeBinding> const& bindings)
{
    auto first = [&](config::WorkMode mode) {
        for (auto const& entry : bindings) {
            if (entry.mode == mode)
                return entry.binding;
        }
        return ShortcutBinding::Disabled;
    };
    return { first(config::WorkMode::Dictation), first(config::WorkMode::Formatting), first(config::WorkMode::Assistive) };
}

ModeHotkeyBindings ModeHotkeyBindings::from_settings(config::UserSettings const& settings)
{
    return { config::mode_binding_for(settings, config::WorkMode::Dictation),
        config::mode_binding_for(settings, config::WorkMode::Formatting),
        config::mode_binding_for(settings, config::WorkMode::Assistive) };
}

std::string debug_string(ModeHotkeyBindings const& bindings)
{
    return fmt::format("ModeHotkeyBindings {{ dictation: {}, formatting: {}, assistive: {} }}", config::debug_name(bindings.dictation),
        config::debug_name(bindings.formatting), config::debug_name(bindings.assistive));
}

bool hold_base_pressed(ModifierState const& m, ShortcutBinding binding)
{
    switch (binding) {
    case ShortcutBinding::HoldFn:
        return m.fn;
    case ShortcutBinding::HoldCtrl:
        return m.ctrl;
    case ShortcutBinding::HoldCtrlAlt:
        return m.ctrl && m.option;
    case ShortcutBinding::HoldCtrlShift:
        return m.ctrl && m.shift;
    case ShortcutBinding::HoldCtrlCmd:
        return m.ctrl && m.cmd;
    default:
        return false;
    }
}

bool channel_chord_matches(config::ChannelModifier modifier, ModifierState const& m)
{
    if (m.cmd)
        return false;
    switch (modifier) {
    case config::ChannelModifier::Ctrl:
        return m.ctrl && !m.fn;
    case config::ChannelModifier::Fn:
        return m.fn && !m.ctrl;
    case config::ChannelModifier::Off:
        return false;
    }
    return false;
}

std::chrono::nanoseconds elapsed_between(Instant later, std::optional<Instant> earlier)
{
    if (!earlier || *earlier > later)
        return std::chrono::nanoseconds(0);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(later - *earlier);
}

std::string arm_ignored_diagnostic_line(std::string_view reason) { return fmt::format("arm_ignored reason={}", reason); }

std::string blocked_double_tap_diagnostic_line(DoubleTapGesture gesture, DoubleTapBlockReason reason)
{
    return fmt::format("blocked_double_tap gesture={} reason={}", as_str(gesture), as_str(reason));
}

bool HotkeyDetector::consume_double_tap(DoubleTapRecord& record, Instant at, std::uint64_t interval_ms)
{
    if (!record.last_tap) {
        record.last_tap = at;
        return false;
    }
    auto since = elapsed_between(at, record.last_tap);
    if (since <= std::chrono::milliseconds(std::min<std::uint64_t>(interval_ms, std::uint64_t(1) << 40))) {
        record.last_tap.reset();
        return true;
    }
    record.last_tap = at;
    return false;
}

std::optional<HotkeyEvent> HotkeyDetector::register_blocked_option_double_tap(OptionSide side, Instant at,
    std::uint64_t interval_ms, DoubleTapBlockReason reason)
{
    auto& own = side == OptionSide::Right ? right_option_double_tap : left_option_double_tap;
    auto& other = side == OptionSide::Right ? left_option_double_tap : right_option_double_tap;
    other.last_tap.reset();
    if (!consume_double_tap(own, at, interval_ms))
        return std::nullopt;
    auto gesture = side == OptionSide::Right ? DoubleTapGesture::RightOption : DoubleTapGesture::LeftOption;
    log::info(log_target, "{}", blocked_double_tap_diagnostic_line(gesture, reason));
    return HotkeyEvent { HotkeyEvent::DoubleTapBlocked { gesture, reason } };
}

HotkeyEvent HotkeyDetector::start_hold(Instant at, bool up_pending)
{
    hold_active = true;
    hold_started_at = at;
    hold_mode = HoldMode::Raw;
    hold_up_pending = up_pending;
    return HotkeyEvent { HotkeyEvent::Hold { HoldAction::Down, HoldMode::Raw } };
}

// Every way out of a hold goes through here, so a pending late `Up` can never follow it.
HotkeyEvent HotkeyDetector::end_hold()
{
    hold_active = false;
    hold_started_at.reset();
    arm_latched = false;
    hold_up_pending = false;
    return HotkeyEvent { HotkeyEvent::Hold { HoldAction::Up, hold_mode } };
}

std::optional<HotkeyEvent> HotkeyDetector::feed(DetectorInput const& input, HotkeyRuntimeConfig const& config)
{
    if (auto const* v = std::get_if<DetectorInput::KeyDown>(&input.value))
        return key_down(*v, config);
    if (auto const* v = std::get_if<DetectorInput::KeyUp>(&input.value)) {
        key_up(*v, config);
        return std::nullopt;
    }
    if (auto const* v = std::get_if<DetectorInput::FlagsChanged>(&input.value))
        return handle_flags_changed(v->at, v->key, v->modifiers, config);
    if (auto const* v = std::get_if<DetectorInput::MiddleButton>(&input.value))
        return middle_button(*v, config);
    return scroll(std::get<DetectorInput::Scroll>(input.value));
}

std::optional<HotkeyEvent> HotkeyDetector::key_down(DetectorInput::KeyDown const& in, HotkeyRuntimeConfig const& config)
{
    using K = HotkeyPhysicalKey::Kind;
    auto const& m = in.modifiers;
    if (in.key.kind == K::Digit && channel_chord_matches(config.channel_modifier, m)) {
        if (channel_chord_latched && channel_chord_digit == in.key.value)
            return std::nullopt;
        channel_chord_latched = true;
        channel_chord_digit = in.key.value;
        interrupted = true;
        return HotkeyEvent { HotkeyEvent::AgentChannel { in.key.value } };
    }
    if (fn_tap_pending) {
        fn_tap_pending = false;
        fn_tap_at.reset();
        interrupted = true;
    }
    if (in.key.kind == K::KeyV && paste_here_down(m, config.deferred_insert_shortcut)) {
        bool fire = !insert_here_latched;
        insert_here_latched = true;
        return fire ? std::optional(HotkeyEvent { HotkeyEvent::InsertHere {} }) : std::nullopt;
    }
    if (in.key.kind == K::Space && m.shift && m.cmd && !m.ctrl && !m.option && !m.fn) {
        bool fire = !show_agent_latched;
        show_agent_latched = true;
        return fire ? std::optional(HotkeyEvent { HotkeyEvent::ShowAgent {} }) : std::nullopt;
    }
    auto const& widget = config.widget_shortcut;
    if (is_widget_key(in.key, widget) && m.ctrl == widget.ctrl && m.option == widget.option && m.cmd == widget.cmd
        && m.shift == widget.shift && !m.fn) {
        bool fire = !widget_latched;
        widget_latched = true;
        return fire ? std::optional(HotkeyEvent { HotkeyEvent::ToggleWidget {} }) : std::nullopt;
    }
    std::optional<HotkeyEvent> event;
    if (hold_base_pressed(m, config.bindings.dictation) && hold_active && hold_started_at
        && elapsed_between(in.at, hold_started_at) < std::chrono::milliseconds(config.hold_start_delay_ms)) {
        // Typing right after the chord went down means the user wanted the keys, not a hold.
        event = end_hold();
        interrupted = true;
    }
    if (m.ctrl && (ctrl_tap_active || hold_active)) {
        ctrl_double_tap.last_tap.reset();
        interrupted = true;
    }
    if (m.option && option_tap_active) {
        left_option_double_tap.last_tap.reset();
        right_option_double_tap.last_tap.reset();
        interrupted = true;
    }
    return event;
}

void HotkeyDetector::key_up(DetectorInput::KeyUp const& in, HotkeyRuntimeConfig const& config)
{
    using K = HotkeyPhysicalKey::Kind;
    if (channel_chord_latched && in.key.kind == K::Digit && in.key.value == channel_chord_digit)
        channel_chord_latched = false;
    if (in.key.kind == K::Space)
        show_agent_latched = false;
    if (is_widget_key(in.key, config.widget_shortcut))
        widget_latched = false;
    if (in.key.kind == K::KeyV)
        insert_here_latched = false;
    if (all_up(in.modifiers))
        interrupted = false;
}

std::optional<HotkeyEvent> HotkeyDetector::middle_button(DetectorInput::MiddleButton const& in, HotkeyRuntimeConfig const& config)
{
    if (config.middle_mouse_agent_gesture) {
        if (in.pressed) {
            if (!middle_pressed_at && !middle_hold_started)
                middle_pressed_at = in.at;
            return std::nullopt;
        }
        if (middle_hold_started) {
            middle_hold_started = false;
            middle_pressed_at.reset();
            if (hold_active)
                return end_hold();
            return std::nullopt;
        }
        auto pressed_at = middle_pressed_at;
        middle_pressed_at.reset();
        if (!pressed_at)
            return std::nullopt;
        if (config.middle_mouse_acts_as_fn && config.bindings.dictation == ShortcutBinding::HoldFn && !hold_active
            && elapsed_between(in.at, pressed_at) >= std::chrono::milliseconds(config.hold_start_delay_ms)) {
            auto event = start_hold(*pressed_at, true);
            return event;
        }
        return HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::middle_click() } };
    }
    if (config.middle_mouse_acts_as_fn) {
        auto modifiers = in.modifiers;
        modifiers.fn = in.pressed;
        return handle_flags_changed(in.at, HotkeyPhysicalKey::of(HotkeyPhysicalKey::Kind::Fn), modifiers, config);
    }
    return std::nullopt;
}

std::optional<HotkeyEvent> HotkeyDetector::scroll(DetectorInput::Scroll const& in)
{
    std::int64_t raw = 0;
    if (in.continuous) {
        if (in.momentum)
            return std::nullopt;
        auto sum = saturating_add(scroll_remainder, in.point_delta);
        raw = sum / scroll_points_per_step;
        scroll_remainder = sum % scroll_points_per_step;
    } else {
        scroll_remainder = 0;
        raw = (in.line_delta > 0) - (in.line_delta < 0);
    }
    if (raw == 0)
        return std::nullopt;
    auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(raw, -max_scroll_steps, max_scroll_steps));
    return HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::scroll(-clamped) } };
}

std::optional<HotkeyEvent> HotkeyDetector::handle_flags_changed(Instant at, HotkeyPhysicalKey key, ModifierState m,
    HotkeyRuntimeConfig const& config)
{
    using K = HotkeyPhysicalKey::Kind;
    std::optional<HotkeyEvent> proposal;
    auto propose = [&](HotkeyEvent event) {
        if (!proposal)
            proposal = event;
    };
    auto const dictation = config.bindings.dictation;
    auto const delay = std::chrono::milliseconds(config.hold_start_delay_ms);
    bool const armed = arm_down(m, config.hold_arm_modifier);

    // 1. Arm diagnostic.
    bool const wrong = config.hold_arm_modifier == config::HoldArmModifier::Shift ? m.cmd : m.shift;
    if (!wrong || armed)
        wrong_arm_logged = false;
    else if (hold_base_pressed(m, dictation) && !wrong_arm_logged) {
        wrong_arm_logged = true;
        log::info(log_target, "{}", arm_ignored_diagnostic_line("wrong_arm_modifier"));
    }

    // 2. Fn tap start.
    bool const others = m.ctrl || m.option || m.shift || m.cmd;
    if (config.fn_tap && key.kind == K::Fn && m.fn && !others && !hold_active && !fn_tap_pending && !hold_up_pending) {
        fn_tap_pending = true;
        fn_tap_at = at;
    } else if (fn_tap_pending && m.fn && others) {
        fn_tap_pending = false;
        fn_tap_at.reset();
    }

    // 3. Hold.
    bool const down = hold_chord_down(m, dictation);
    if (down && !hold_active && !(m.fn && !others && fn_tap_pending)) {
        arm_latched = armed;
        propose(start_hold(at, false));
    } else if (down && hold_active) {
        if (armed && !arm_latched) {
            arm_latched = true;
            propose(HotkeyEvent { HotkeyEvent::AttachSelection {} });
        } else if (!armed)
            arm_latched = false;
    } else if (!down && hold_active) {
        propose(end_hold());
    }

    // 4. Fn tap end.
    if (!m.fn && fn_tap_pending) {
        auto since = elapsed_between(at, fn_tap_at);
        fn_tap_pending = false;
        fn_tap_at.reset();
        if (config.fn_tap && since < delay)
            propose(HotkeyEvent { HotkeyEvent::ToggleRaw {} });
        else if (dictation == ShortcutBinding::HoldFn && since >= delay && !hold_active)
            // The poll missed the hold: report it now and let the next poll end it.
            propose(start_hold(at, true));
    }

    // 5. Double Control.
    if (dictation == ShortcutBinding::DoubleCtrl) {
        if (key.is_ctrl() && m.ctrl && !ctrl_tap_active) {
            ctrl_tap_active = true;
            ctrl_pressed_at = at;
        } else if (key.is_ctrl() && !m.ctrl && ctrl_tap_active) {
            ctrl_tap_active = false;
            auto lasted = elapsed_between(at, ctrl_pressed_at);
            ctrl_pressed_at.reset();
            if (lasted > max_tap || m.option || m.shift || m.cmd || interrupted) {
                ctrl_double_tap.last_tap.reset();
                interrupted = false;
            } else if (consume_double_tap(ctrl_double_tap, at, config.double_tap_interval_ms))
                propose(HotkeyEvent { HotkeyEvent::ToggleRaw {} });
        }
        if (!m.ctrl && !m.option && !m.cmd)
            interrupted = false;
        return proposal;
    }

    // 6. Double Option.
    if (config.bindings.formatting == ShortcutBinding::DoubleLeftOption || config.bindings.assistive == ShortcutBinding::DoubleRightOption) {
        if (auto event = option_step(at, key, m, config))
            propose(*event);
        return proposal;
    }

    // 7. No Option gesture configured: only track a tap under way so typing interrupts it.
    if (key.is_option() && m.option && !option_tap_active) {
        option_tap_active = true;
        option_pressed_at = at;
    } else if (!m.option && option_tap_active) {
        option_tap_active = false;
        option_pressed_at.reset();
    }
    return proposal;
}

std::optional<HotkeyEvent> HotkeyDetector::option_step(Instant at, HotkeyPhysicalKey key, ModifierState m,
    HotkeyRuntimeConfig const& config)
{
    auto const& b = config.bindings;
    auto clear_records = [&] {
        left_option_double_tap.last_tap.reset();
        right_option_double_tap.last_tap.reset();
    };
    auto clear_interrupted_when_all_up = [&] {
        if (all_up(m))
            interrupted = false;
    };
    if (key.is_option() && m.option && !option_tap_active) {
        option_tap_active = true;
        option_tap_side = key.kind == HotkeyPhysicalKey::Kind::LeftOption ? OptionSide::Left : OptionSide::Right;
        option_pressed_at = at;
        return std::nullopt;
    }
    if (m.option || !option_tap_active) {
        clear_interrupted_when_all_up();
        return std::nullopt;
    }
    // The Option tap ends.
    auto const pressed_side = option_tap_side;
    auto const pressed_at = option_pressed_at;
    option_tap_active = false;
    option_tap_side = OptionSide::None;
    option_pressed_at.reset();
    bool const typed = last_key_down_at && pressed_at && *last_key_down_at >= *pressed_at && *last_key_down_at <= at;
    bool const combo = b.dictation == ShortcutBinding::HoldCtrlAlt ? m.ctrl : (m.ctrl || m.cmd);
    if (!key.is_option()) {
        clear_records();
        interrupted = false;
        return std::nullopt;
    }
    auto const released_side = key.kind == HotkeyPhysicalKey::Kind::LeftOption ? OptionSide::Left : OptionSide::Right;
    if (released_side != pressed_side) {
        clear_records();
        return std::nullopt;
    }
    if (interrupted) {
        interrupted = false;
        return std::nullopt;
    }
    if (typed || elapsed_between(at, pressed_at) > max_tap) {
        clear_records();
        return std::nullopt;
    }
    std::optional<HotkeyEvent> event;
    if (combo || hold_active) {
        event = register_blocked_option_double_tap(released_side, at, config.double_tap_interval_ms,
            DoubleTapBlockReason::ModifierComboActive);
    } else if (released_side == OptionSide::Right) {
        left_option_double_tap.last_tap.reset();
        if (b.assistive == ShortcutBinding::DoubleRightOption) {
            if (consume_double_tap(right_option_double_tap, at, config.double_tap_interval_ms))
                event = HotkeyEvent { HotkeyEvent::ToggleAssistive {} };
        } else
            event = register_blocked_option_double_tap(released_side, at, config.double_tap_interval_ms,
                DoubleTapBlockReason::BindingDisabled);
    } else {
        if (b.formatting == ShortcutBinding::DoubleLeftOption) {
            right_option_double_tap.last_tap.reset();
            if (consume_double_tap(left_option_double_tap, at, config.double_tap_interval_ms))
                event = HotkeyEvent { HotkeyEvent::ToggleNormal {} };
        } else
            event = register_blocked_option_double_tap(released_side, at, config.double_tap_interval_ms,
                DoubleTapBlockReason::BindingDisabled);
    }
    clear_interrupted_when_all_up();
    return event;
}

std::optional<HotkeyEvent> HotkeyDetector::poll(Instant now, HotkeyRuntimeConfig const& config)
{
    auto const delay = std::chrono::milliseconds(config.hold_start_delay_ms);
    if (hold_up_pending) {
        hold_up_pending = false;
        if (hold_active)
            return end_hold();
    }
    if (middle_pressed_at && config.middle_mouse_acts_as_fn && config.middle_mouse_agent_gesture
        && config.bindings.dictation == ShortcutBinding::HoldFn && !middle_hold_started && !hold_active
        && elapsed_between(now, middle_pressed_at) >= delay) {
        middle_hold_started = true;
        return start_hold(*middle_pressed_at, false);
    }
    if (config.fn_tap && fn_tap_pending && elapsed_between(now, fn_tap_at) >= delay) {
        auto started = fn_tap_at;
        fn_tap_pending = false;
        fn_tap_at.reset();
        // Another gesture (the middle button) may already hold: a hold never goes down twice.
        if (config.bindings.dictation == ShortcutBinding::HoldFn && !hold_active) {
            arm_latched = false;
            return start_hold(*started, false);
        }
    }
    return std::nullopt;
}

} // namespace palavo::hotkeys
