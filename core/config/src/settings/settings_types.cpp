#include <palavo/config/settings/settings_types.h>

#include "text_util.h"

#include <palavo/base/enum_names.h>

#include <algorithm>
#include <span>

namespace palavo::config {

namespace {

template<typename T>
struct Row {
    T value;
    std::string_view text;
    std::string_view debug;
};

constexpr Row<WorkMode> work_modes[] = {
    { WorkMode::Dictation, "dictation", "Dictation" },
    { WorkMode::Formatting, "formatting", "Formatting" },
    { WorkMode::Assistive, "assistive", "Assistive" },
};

constexpr Row<ShortcutBinding> bindings[] = {
    { ShortcutBinding::Disabled, "disabled", "Disabled" },
    { ShortcutBinding::HoldFn, "hold_fn", "HoldFn" },
    { ShortcutBinding::HoldCtrl, "hold_ctrl", "HoldCtrl" },
    { ShortcutBinding::HoldCtrlAlt, "hold_ctrl_alt", "HoldCtrlAlt" },
    { ShortcutBinding::HoldCtrlShift, "hold_ctrl_shift", "HoldCtrlShift" },
    { ShortcutBinding::HoldCtrlCmd, "hold_ctrl_cmd", "HoldCtrlCmd" },
    { ShortcutBinding::DoubleCtrl, "double_ctrl", "DoubleCtrl" },
    { ShortcutBinding::DoubleLeftOption, "double_left_option", "DoubleLeftOption" },
    { ShortcutBinding::DoubleRightOption, "double_right_option", "DoubleRightOption" },
};

constexpr std::string_view binding_labels[] = {
    "Disabled",
    "Hold Fn/Globe",
    "Hold Ctrl",
    "Hold Ctrl+Option",
    "Hold Ctrl+Shift",
    "Hold Ctrl+Command",
    "Double-tap Ctrl",
    "Double-tap Left Option",
    "Double-tap Right Option",
};

constexpr Row<PasteMode> paste_modes[] = {
    { PasteMode::Safe, "safe", "Safe" },
    { PasteMode::Comfort, "comfort", "Comfort" },
    { PasteMode::Off, "off", "Off" },
};

constexpr Row<AudioRetention> retentions[] = {
    { AudioRetention::Days30, "30_days", "Days30" },
    { AudioRetention::Days7, "7_days", "Days7" },
    { AudioRetention::Hours24, "24h", "Hours24" },
    { AudioRetention::Off, "off", "Off" },
    { AudioRetention::Forever, "forever", "Forever" },
};

constexpr std::string_view channel_modifier_names[] = { "ctrl", "fn", "off" };
static_assert(std::size(channel_modifier_names) == std::size_t(ChannelModifier::Off) + 1);

constexpr std::string_view deferred_insert_names[] = { "disabled", "command_option_v", "command_shift_v", "command_control_v" };
constexpr std::string_view deferred_insert_labels[] = { "Disabled", "⌘⌥V", "⌘⇧V", "⌘⌃V" };
static_assert(std::size(deferred_insert_names) == std::size_t(DeferredInsertShortcut::CommandControlV) + 1);
static_assert(std::size(deferred_insert_labels) == std::size(deferred_insert_names));

// The short code ("pl") and the JSON name ("polish").
constexpr std::string_view language_codes[] = { "auto", "pl", "en" };
constexpr std::string_view language_json_names[] = { "auto", "polish", "english" };
static_assert(std::size(language_codes) == std::size_t(Language::English) + 1);
static_assert(std::size(language_json_names) == std::size(language_codes));

template<typename T>
std::string_view text_of(std::span<Row<T> const> rows, T value)
{
    return rows[static_cast<std::size_t>(value)].text;
}

template<typename T>
std::string_view debug_of(std::span<Row<T> const> rows, T value)
{
    return rows[static_cast<std::size_t>(value)].debug;
}

template<typename T>
std::optional<T> exact(std::span<Row<T> const> rows, std::string_view text)
{
    for (auto const& row : rows) {
        if (row.text == text)
            return row.value;
    }
    return std::nullopt;
}

template<typename T>
std::string unknown_variant(std::span<Row<T> const> rows, std::string_view text)
{
    std::string expected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            expected += i + 1 == rows.size() ? (rows.size() == 2 ? " or " : ", ") : ", ";
        expected += fmt::format("`{}`", rows[i].text);
    }
    return fmt::format("unknown variant `{}`, expected {}{}", text, rows.size() > 2 ? "one of " : "", expected);
}

bool in(std::string_view word, std::initializer_list<std::string_view> options)
{
    return std::ranges::find(options, word) != options.end();
}

} // namespace

std::string_view as_str(WorkMode value) { return text_of<WorkMode>(work_modes, value); }
std::string_view as_str(ShortcutBinding value) { return text_of<ShortcutBinding>(bindings, value); }
std::string_view as_str(PasteMode value) { return text_of<PasteMode>(paste_modes, value); }
std::string_view as_str(AudioRetention value) { return text_of<AudioRetention>(retentions, value); }

std::string_view as_str(TranscriptSendMode value)
{
    return value == TranscriptSendMode::EndOfUtterance ? "end_of_utterance" : "streaming";
}

std::string_view as_str(OverlayPositionMode value)
{
    return value == OverlayPositionMode::SnappedTopRight ? "snapped_top_right" : "custom";
}

std::string_view as_str(HoldArmModifier value) { return value == HoldArmModifier::Shift ? "shift" : "cmd"; }

std::string_view as_str(ChannelModifier value) { return enum_name(channel_modifier_names, value, "off"); }

std::string_view as_str(DeferredInsertShortcut value) { return enum_name(deferred_insert_names, value, "disabled"); }

std::string_view as_str(Language value) { return enum_name(language_codes, value, "auto"); }

std::string_view json_text(Language value) { return enum_name(language_json_names, value, "auto"); }

std::optional<std::string_view> whisper_hint(Language value)
{
    if (value == Language::Auto)
        return std::nullopt;
    return as_str(value);
}

std::string_view debug_name(WorkMode value) { return debug_of<WorkMode>(work_modes, value); }
std::string_view debug_name(ShortcutBinding value) { return debug_of<ShortcutBinding>(bindings, value); }
std::string_view debug_name(PasteMode value) { return debug_of<PasteMode>(paste_modes, value); }
std::string_view debug_name(AudioRetention value) { return debug_of<AudioRetention>(retentions, value); }

std::string_view label(ShortcutBinding value) { return binding_labels[static_cast<std::size_t>(value)]; }

std::string_view label(DeferredInsertShortcut value) { return enum_name(deferred_insert_labels, value, "Disabled"); }

Result<Language> parse_language(std::string_view text)
{
    auto word = text::ascii_lower(text);
    if (in(word, { "auto", "", "detect", "multilingual", "any" }))
        return Language::Auto;
    if (in(word, { "pl", "polish" }))
        return Language::Polish;
    if (in(word, { "en", "english" }))
        return Language::English;
    return err(ErrorKind::invalid_argument, "Unknown Language: {}", text);
}

Result<PasteMode> parse_paste_mode(std::string_view text)
{
    auto word = text::ascii_lower(text::trim(text));
    if (auto mode = exact<PasteMode>(paste_modes, word))
        return *mode;
    return err(ErrorKind::invalid_argument, "unknown PASTE_MODE {}; expected safe, comfort, or off", text::debug_quoted(text));
}

Result<AudioRetention> parse_audio_retention(std::string_view text)
{
    if (auto retention = exact<AudioRetention>(retentions, text))
        return *retention;
    return err(ErrorKind::invalid_argument, "expected forever, 30_days, 7_days, 24h, or off");
}

Result<TranscriptSendMode> parse_transcript_send_mode(std::string_view text)
{
    auto word = text::ascii_lower(text);
    if (in(word, { "end_of_utterance", "end", "delayed" }))
        return TranscriptSendMode::EndOfUtterance;
    if (in(word, { "streaming", "stream", "incremental" }))
        return TranscriptSendMode::Streaming;
    return err(ErrorKind::invalid_argument, "Unknown TranscriptSendMode: {}", text);
}

Result<OverlayPositionMode> parse_overlay_position_mode(std::string_view text)
{
    auto word = text::ascii_lower(text);
    if (in(word, { "snapped_top_right", "snap", "top_right" }))
        return OverlayPositionMode::SnappedTopRight;
    if (in(word, { "custom", "manual" }))
        return OverlayPositionMode::Custom;
    return err(ErrorKind::invalid_argument, "Unknown OverlayPositionMode: {}", text);
}

Result<HoldArmModifier> parse_hold_arm_modifier(std::string_view text)
{
    auto word = text::ascii_lower(text);
    if (in(word, { "shift", "hold_shift", "fn_shift" }))
        return HoldArmModifier::Shift;
    if (in(word, { "cmd", "command", "meta", "hold_cmd", "fn_cmd" }))
        return HoldArmModifier::Cmd;
    return err(ErrorKind::invalid_argument, "Unknown HoldArmModifier: {}", word);
}

Result<ChannelModifier> parse_channel_modifier(std::string_view text)
{
    auto word = text::ascii_lower(text::trim(text));
    if (in(word, { "ctrl", "control" }))
        return ChannelModifier::Ctrl;
    if (in(word, { "fn", "globe", "function" }))
        return ChannelModifier::Fn;
    if (in(word, { "cmd", "command", "meta" }))
        return err(ErrorKind::invalid_argument, "Command cannot be the agent-channel modifier (tab-switching collision)");
    return err(ErrorKind::invalid_argument, "Unknown channel modifier: {}", word);
}

Result<DeferredInsertShortcut> parse_deferred_insert_shortcut(std::string_view text)
{
    auto word = text::ascii_lower(text::trim(text));
    if (word == "disabled")
        return DeferredInsertShortcut::Disabled;
    if (in(word, { "command_option_v", "cmd_option_v", "cmd_alt_v" }))
        return DeferredInsertShortcut::CommandOptionV;
    if (in(word, { "command_shift_v", "cmd_shift_v" }))
        return DeferredInsertShortcut::CommandShiftV;
    if (in(word, { "command_control_v", "cmd_control_v", "cmd_ctrl_v" }))
        return DeferredInsertShortcut::CommandControlV;
    return err(ErrorKind::invalid_argument, "Unknown DeferredInsertShortcut: {}", text);
}

std::optional<WorkMode> work_mode_from_json(std::string_view text) { return exact<WorkMode>(work_modes, text); }
std::optional<ShortcutBinding> shortcut_binding_from_json(std::string_view text) { return exact<ShortcutBinding>(bindings, text); }
std::optional<PasteMode> paste_mode_from_json(std::string_view text) { return exact<PasteMode>(paste_modes, text); }
std::optional<AudioRetention> audio_retention_from_json(std::string_view text) { return exact<AudioRetention>(retentions, text); }

std::string unknown_work_mode_message(std::string_view text) { return unknown_variant<WorkMode>(work_modes, text); }
std::string unknown_shortcut_binding_message(std::string_view text) { return unknown_variant<ShortcutBinding>(bindings, text); }
std::string unknown_paste_mode_message(std::string_view text) { return unknown_variant<PasteMode>(paste_modes, text); }
std::string unknown_audio_retention_message(std::string_view text) { return unknown_variant<AudioRetention>(retentions, text); }

std::array<ModeBinding, 3> default_mode_bindings()
{
    return { {
        { WorkMode::Dictation, ShortcutBinding::HoldFn },
        { WorkMode::Formatting, ShortcutBinding::DoubleLeftOption },
        { WorkMode::Assistive, ShortcutBinding::DoubleRightOption },
    } };
}

bool mode_binding_reachable(WorkMode mode, ShortcutBinding binding)
{
    switch (binding) {
    case ShortcutBinding::Disabled:
        return true;
    case ShortcutBinding::HoldFn:
    case ShortcutBinding::HoldCtrl:
    case ShortcutBinding::HoldCtrlAlt:
    case ShortcutBinding::HoldCtrlShift:
    case ShortcutBinding::HoldCtrlCmd:
    case ShortcutBinding::DoubleCtrl:
        return mode == WorkMode::Dictation;
    case ShortcutBinding::DoubleLeftOption:
        return mode == WorkMode::Formatting;
    case ShortcutBinding::DoubleRightOption:
        return mode == WorkMode::Assistive;
    }
    return false;
}

RecordingKeys RecordingKeys::from_bindings(ShortcutBinding dictation, ShortcutBinding formatting, ShortcutBinding assistive,
    bool fn_tap_toggles_dictation)
{
    auto any = [&](auto predicate) { return predicate(dictation) || predicate(formatting) || predicate(assistive); };
    bool fn_hold = any([](ShortcutBinding b) { return b == ShortcutBinding::HoldFn; });
    bool ctrl = any([](ShortcutBinding b) {
        return b == ShortcutBinding::HoldCtrl || b == ShortcutBinding::HoldCtrlAlt || b == ShortcutBinding::HoldCtrlShift
            || b == ShortcutBinding::HoldCtrlCmd || b == ShortcutBinding::DoubleCtrl;
    });
    return RecordingKeys { fn_hold || fn_tap_toggles_dictation, fn_hold, ctrl };
}

std::optional<WidgetShortcutKey> WidgetShortcutKey::from_keycode(std::uint16_t keycode)
{
    if (keycode == 49)
        return space();
    struct Code {
        std::uint16_t code;
        char letter;
    };
    static constexpr Code codes[] = {
        { 0, 'A' }, { 1, 'S' }, { 2, 'D' }, { 3, 'F' }, { 4, 'H' }, { 5, 'G' }, { 6, 'Z' }, { 7, 'X' }, { 8, 'C' },
        { 9, 'V' }, { 11, 'B' }, { 12, 'Q' }, { 13, 'W' }, { 14, 'E' }, { 15, 'R' }, { 16, 'Y' }, { 17, 'T' },
        { 31, 'O' }, { 32, 'U' }, { 34, 'I' }, { 35, 'P' }, { 37, 'L' }, { 38, 'J' }, { 40, 'K' }, { 45, 'N' }, { 46, 'M' },
    };
    for (auto const& c : codes) {
        if (c.code == keycode)
            return from_letter(c.letter);
    }
    return std::nullopt;
}

std::string WidgetShortcut::wire_id() const
{
    std::string out;
    auto add = [&](std::string_view piece) {
        if (!out.empty())
            out += '+';
        out += piece;
    };
    if (ctrl)
        add("ctrl");
    if (option)
        add("option");
    if (cmd)
        add("cmd");
    if (shift)
        add("shift");
    if (key.kind == WidgetShortcutKey::Kind::Space)
        add("space");
    else
        add(std::string(1, char(key.letter - 'A' + 'a')));
    return out;
}

std::string WidgetShortcut::label() const
{
    std::string out;
    if (ctrl)
        out += "⌃";
    if (option)
        out += "⌥";
    if (shift)
        out += "⇧";
    if (cmd)
        out += "⌘";
    if (key.kind == WidgetShortcutKey::Kind::Space)
        out += "Space";
    else
        out += key.letter;
    return out;
}

Result<WidgetShortcut> WidgetShortcut::parse(std::string_view text)
{
    WidgetShortcut out { false, false, false, false, WidgetShortcutKey::space() };
    std::optional<WidgetShortcutKey> key;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        auto raw = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        auto piece = text::ascii_lower(text::trim(raw));
        if (piece == "ctrl" || piece == "control")
            out.ctrl = true;
        else if (piece == "option" || piece == "alt" || piece == "opt")
            out.option = true;
        else if (piece == "cmd" || piece == "command")
            out.cmd = true;
        else if (piece == "shift")
            out.shift = true;
        else if (piece == "space")
            key = WidgetShortcutKey::space();
        else if (piece.size() == 1 && piece[0] >= 'a' && piece[0] <= 'z')
            key = WidgetShortcutKey::from_letter(char(piece[0] - 'a' + 'A'));
        else
            return err(ErrorKind::invalid_argument, "Unknown widget shortcut token: {}", text::debug_quoted(piece));
        if (plus == std::string_view::npos)
            break;
        start = plus + 1;
    }
    if (!key)
        return err(ErrorKind::invalid_argument, "Widget shortcut {} names no key (a letter or space)", text::debug_quoted(text));
    out.key = *key;
    if (!out.ctrl) {
        if (!out.cmd && !out.option)
            return err(ErrorKind::invalid_argument, "Widget shortcut needs Control, Option or Command: a plain or Shift-only key types");
        if (out.cmd && out.shift && !out.option && key->kind == WidgetShortcutKey::Kind::Space)
            return err(ErrorKind::invalid_argument, "Command+Shift+Space already summons the Agent window");
    }
    return out;
}

} // namespace palavo::config
