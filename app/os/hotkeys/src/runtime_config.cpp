#include <palavo/hotkeys/runtime_config.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <palavo/base/log.h>

namespace palavo::hotkeys {

using config::ShortcutBinding;

namespace {

constexpr std::string_view log_target = "palavo::hotkeys";
constexpr std::uint64_t min_interval_ms = 100;
constexpr std::uint64_t max_interval_ms = 450;
constexpr auto capture_lease = std::chrono::seconds(30);

// Bits 0-3 dictation, 4-7 formatting, 8-11 assistive, 12-13 channel modifier, 14 fn tap.
std::atomic<std::uint16_t> bindings_word { 0x0871 };
// Bits 0-7 the key (an ASCII capital, 0 for Space), 8 control, 9 option, 10 command, 11 shift.
std::atomic<std::uint32_t> widget_word { 0x0942 };
std::atomic<std::uint64_t> hold_start_delay { 800 };
std::atomic<std::uint64_t> double_tap_interval { 200 };
std::atomic<bool> exclusive_mode { false };
std::atomic<std::uint8_t> hold_arm { 0 };
std::atomic<std::uint8_t> deferred_insert { 0 };
std::atomic<bool> middle_acts_as_fn { false };
std::atomic<bool> middle_agent_gesture { false };
std::atomic<std::uint64_t> capture_deadline { 0 };

Instant capture_epoch()
{
    static Instant const epoch = std::chrono::steady_clock::now();
    return epoch;
}

std::uint64_t clamp_interval(std::uint64_t value) { return std::clamp(value, min_interval_ms, max_interval_ms); }

// Config's names; a value past them (from a shell's word) is logged as the default it reads as.
std::string_view channel_text(config::ChannelModifier value)
{
    return value <= config::ChannelModifier::Off ? config::as_str(value) : "ctrl";
}

std::uint16_t encode_bindings(HotkeyRuntimeConfig const& r)
{
    auto ordinal = [](ShortcutBinding b) { return static_cast<std::uint16_t>(b) & 0xF; };
    return static_cast<std::uint16_t>(ordinal(r.bindings.dictation) | (ordinal(r.bindings.formatting) << 4)
        | (ordinal(r.bindings.assistive) << 8) | ((static_cast<std::uint16_t>(r.channel_modifier) & 0x3) << 12)
        | (r.fn_tap ? 1u << 14 : 0u));
}

std::uint32_t encode_widget(config::WidgetShortcut const& w)
{
    std::uint32_t key = w.key.kind == config::WidgetShortcutKey::Kind::Space ? 0 : static_cast<std::uint8_t>(w.key.letter);
    return key | (w.ctrl ? 1u << 8 : 0u) | (w.option ? 1u << 9 : 0u) | (w.cmd ? 1u << 10 : 0u) | (w.shift ? 1u << 11 : 0u);
}

config::WidgetShortcut decode_widget(std::uint32_t word)
{
    auto byte = static_cast<unsigned char>(word & 0xFF);
    config::WidgetShortcut out;
    if (byte != 0 && (byte < 'A' || byte > 'Z'))
        return out; // the default Control+Shift+B
    out.ctrl = word & (1u << 8);
    out.option = word & (1u << 9);
    out.cmd = word & (1u << 10);
    out.shift = word & (1u << 11);
    out.key = byte == 0 ? config::WidgetShortcutKey::space() : config::WidgetShortcutKey::from_letter(static_cast<char>(byte));
    return out;
}

bool same_widget(config::WidgetShortcut const& a, config::WidgetShortcut const& b)
{
    if (a.ctrl != b.ctrl || a.option != b.option || a.cmd != b.cmd || a.shift != b.shift || a.key.kind != b.key.kind)
        return false;
    return a.key.kind == config::WidgetShortcutKey::Kind::Space || a.key.letter == b.key.letter;
}

bool same_record(HotkeyRuntimeConfig const& a, HotkeyRuntimeConfig const& b)
{
    return a.fn_tap == b.fn_tap && a.middle_mouse_acts_as_fn == b.middle_mouse_acts_as_fn
        && a.middle_mouse_agent_gesture == b.middle_mouse_agent_gesture && a.double_tap_interval_ms == b.double_tap_interval_ms
        && a.hold_start_delay_ms == b.hold_start_delay_ms && a.exclusive_mode == b.exclusive_mode && a.bindings == b.bindings
        && a.deferred_insert_shortcut == b.deferred_insert_shortcut && a.channel_modifier == b.channel_modifier
        && a.hold_arm_modifier == b.hold_arm_modifier && same_widget(a.widget_shortcut, b.widget_shortcut);
}

} // namespace

HotkeyRuntimeConfig runtime_config_from(config::Config const& c)
{
    HotkeyRuntimeConfig r;
    r.bindings = ModeHotkeyBindings::from_bindings(c.mode_bindings);
    r.hold_start_delay_ms = c.hold_start_delay_ms;
    r.double_tap_interval_ms = c.double_tap_interval_ms;
    r.deferred_insert_shortcut = c.deferred_insert_shortcut;
    r.channel_modifier = c.channel_modifier;
    r.widget_shortcut = c.widget_shortcut;
    r.exclusive_mode = c.hold_exclusive;
    r.hold_arm_modifier = c.hold_arm_modifier;
    r.fn_tap = c.fn_tap_toggles_dictation;
    r.middle_mouse_acts_as_fn = c.middle_mouse_acts_as_fn;
    r.middle_mouse_agent_gesture = c.middle_mouse_agent_gesture;
    return r;
}

void apply_hotkey_config(config::Config const& config) { apply_hotkey_runtime_config(runtime_config_from(config)); }

void apply_hotkey_runtime_config(HotkeyRuntimeConfig record)
{
    record.double_tap_interval_ms = clamp_interval(record.double_tap_interval_ms);
    if (same_record(record, get_hotkey_runtime_config()))
        return;
    bindings_word.store(encode_bindings(record), std::memory_order_release);
    log::info(log_target, "Hotkey gestures set bindings={} channel_modifier={} fn_tap={}", debug_string(record.bindings),
        channel_text(record.channel_modifier), record.fn_tap);
    set_exclusive_mode(record.exclusive_mode);
    set_hold_arm_modifier(record.hold_arm_modifier);
    set_hold_start_delay_ms(record.hold_start_delay_ms);
    set_double_tap_interval_ms(record.double_tap_interval_ms);
    set_deferred_insert_shortcut(record.deferred_insert_shortcut);
    widget_word.store(encode_widget(record.widget_shortcut), std::memory_order_release);
    log::info(log_target, "Widget shortcut set label={}", record.widget_shortcut.label());
    middle_acts_as_fn.store(record.middle_mouse_acts_as_fn, std::memory_order_release);
    log::info(log_target, "Middle mouse acts as Fn: {}", record.middle_mouse_acts_as_fn);
    middle_agent_gesture.store(record.middle_mouse_agent_gesture, std::memory_order_release);
    log::info(log_target, "Middle mouse agent gesture: {}", record.middle_mouse_agent_gesture);
}

ModeHotkeyBindings decode_mode_hotkey_bindings(std::uint16_t word)
{
    auto field = [](unsigned value) {
        return value >= 1 && value <= 8 ? static_cast<ShortcutBinding>(value) : ShortcutBinding::Disabled;
    };
    return { field(word & 0xF), field((word >> 4) & 0xF), field((word >> 8) & 0xF) };
}

ModeHotkeyBindings get_mode_hotkey_bindings() { return decode_mode_hotkey_bindings(bindings_word.load(std::memory_order_acquire)); }

HotkeyRuntimeConfig get_hotkey_runtime_config()
{
    HotkeyRuntimeConfig r;
    auto word = bindings_word.load(std::memory_order_acquire);
    r.bindings = decode_mode_hotkey_bindings(word);
    switch ((word >> 12) & 0x3) {
    case 1:
        r.channel_modifier = config::ChannelModifier::Fn;
        break;
    case 2:
        r.channel_modifier = config::ChannelModifier::Off;
        break;
    default:
        r.channel_modifier = config::ChannelModifier::Ctrl;
        break;
    }
    r.fn_tap = word & (1u << 14);
    r.hold_arm_modifier = hold_arm.load(std::memory_order_acquire) == 1 ? config::HoldArmModifier::Cmd : config::HoldArmModifier::Shift;
    auto deferred = deferred_insert.load(std::memory_order_acquire);
    r.deferred_insert_shortcut = deferred <= 3 ? static_cast<config::DeferredInsertShortcut>(deferred) : config::DeferredInsertShortcut::Disabled;
    r.widget_shortcut = decode_widget(widget_word.load(std::memory_order_acquire));
    r.hold_start_delay_ms = hold_start_delay.load(std::memory_order_acquire);
    r.double_tap_interval_ms = double_tap_interval.load(std::memory_order_acquire);
    r.exclusive_mode = exclusive_mode.load(std::memory_order_acquire);
    r.middle_mouse_acts_as_fn = middle_acts_as_fn.load(std::memory_order_acquire);
    r.middle_mouse_agent_gesture = middle_agent_gesture.load(std::memory_order_acquire);
    return r;
}

bool get_exclusive_mode() { return exclusive_mode.load(std::memory_order_acquire); }

void set_exclusive_mode(bool value)
{
    exclusive_mode.store(value, std::memory_order_release);
    log::info(log_target, "Hotkey exclusive mode set to: {}", value);
}

void set_hold_arm_modifier(config::HoldArmModifier value)
{
    hold_arm.store(value == config::HoldArmModifier::Cmd ? 1 : 0, std::memory_order_release);
    log::info(log_target, "Hold arm modifier set to: {}", value == config::HoldArmModifier::Cmd ? "cmd" : "shift");
}

void set_hold_start_delay_ms(std::uint64_t value)
{
    hold_start_delay.store(value, std::memory_order_release);
    log::info(log_target, "Hold start delay set to: {}ms", value);
}

void set_double_tap_interval_ms(std::uint64_t value)
{
    value = clamp_interval(value);
    double_tap_interval.store(value, std::memory_order_release);
    log::info(log_target, "Double-tap interval set to: {}ms", value);
}

void set_deferred_insert_shortcut(config::DeferredInsertShortcut value)
{
    deferred_insert.store(static_cast<std::uint8_t>(value), std::memory_order_release);
    log::info(log_target, "Deferred insert shortcut set label={}", config::label(value));
}

std::uint64_t capture_millis(Instant instant)
{
    auto epoch = capture_epoch();
    if (instant <= epoch)
        return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant - epoch).count();
    return ms < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
}

void set_agent_gesture_capture(bool active, Instant now)
{
    if (!active) {
        capture_deadline.store(0, std::memory_order_release);
        return;
    }
    auto deadline = capture_millis(now + capture_lease);
    capture_deadline.store(std::max<std::uint64_t>(deadline, 1), std::memory_order_release);
}

bool agent_gesture_capture_active(Instant now)
{
    auto deadline = capture_deadline.load(std::memory_order_acquire);
    return deadline != 0 && capture_millis(now) < deadline;
}

} // namespace palavo::hotkeys
