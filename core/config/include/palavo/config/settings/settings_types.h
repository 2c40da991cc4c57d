// The small closed value types shared by the settings, the runtime
// configuration and the exported interface. Each has one canonical text form
// (`as_str`, written to JSON and shown to the shell), a lenient parser for text
// from settings strings and environment variables, and where the shell shows
// it a `label`. Callers compare values, never their texts.
//
//   auto mode = TRY(parse_paste_mode(" Comfort "));   // PasteMode::Comfort
//   as_str(mode);                                      // "comfort"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::config {

enum class WorkMode : std::uint8_t { Dictation, Formatting, Assistive };

enum class ShortcutBinding : std::uint8_t {
    Disabled,
    HoldFn,
    HoldCtrl,
    HoldCtrlAlt,
    HoldCtrlShift,
    HoldCtrlCmd,
    DoubleCtrl,
    DoubleLeftOption,
    DoubleRightOption,
};

struct ModeBinding {
    WorkMode mode { WorkMode::Dictation };
    ShortcutBinding binding { ShortcutBinding::Disabled };
    bool operator==(ModeBinding const&) const = default;
};

enum class Language : std::uint8_t { Auto, Polish, English };
enum class PasteMode : std::uint8_t { Safe, Comfort, Off };
enum class AudioRetention : std::uint8_t { Days30, Days7, Hours24, Off, Forever };
enum class TranscriptSendMode : std::uint8_t { EndOfUtterance, Streaming };
enum class OverlayPositionMode : std::uint8_t { SnappedTopRight, Custom };
enum class HoldArmModifier : std::uint8_t { Shift, Cmd };
// `Off` never comes from text: it is what the runtime configuration leaves when
// the chosen modifier already records dictation.
enum class ChannelModifier : std::uint8_t { Ctrl, Fn, Off };
enum class DeferredInsertShortcut : std::uint8_t { Disabled, CommandOptionV, CommandShiftV, CommandControlV };

// Canonical text forms.
std::string_view as_str(WorkMode value);
std::string_view as_str(ShortcutBinding value);
std::string_view as_str(PasteMode value);
std::string_view as_str(AudioRetention value);
std::string_view as_str(TranscriptSendMode value);
std::string_view as_str(OverlayPositionMode value);
std::string_view as_str(HoldArmModifier value);
std::string_view as_str(ChannelModifier value);
std::string_view as_str(DeferredInsertShortcut value);
// "auto", "pl", "en": the short form used for locale and display decisions.
std::string_view as_str(Language value);
// "auto", "polish", "english": the JSON form.
std::string_view json_text(Language value);
// The language code handed to Whisper; none means "detect".
std::optional<std::string_view> whisper_hint(Language value);

// Variant names, for debug output.
std::string_view debug_name(WorkMode value);
std::string_view debug_name(ShortcutBinding value);
std::string_view debug_name(PasteMode value);
std::string_view debug_name(AudioRetention value);

std::string_view label(ShortcutBinding value);
std::string_view label(DeferredInsertShortcut value);

// Lenient parsers; the error messages are the user-visible texts.
Result<Language> parse_language(std::string_view text);
Result<PasteMode> parse_paste_mode(std::string_view text);
Result<AudioRetention> parse_audio_retention(std::string_view text);
Result<TranscriptSendMode> parse_transcript_send_mode(std::string_view text);
Result<OverlayPositionMode> parse_overlay_position_mode(std::string_view text);
Result<HoldArmModifier> parse_hold_arm_modifier(std::string_view text);
Result<ChannelModifier> parse_channel_modifier(std::string_view text);
Result<DeferredInsertShortcut> parse_deferred_insert_shortcut(std::string_view text);

// The exact JSON texts (no aliases, case-sensitive); none for anything else.
std::optional<WorkMode> work_mode_from_json(std::string_view text);
std::optional<ShortcutBinding> shortcut_binding_from_json(std::string_view text);
std::optional<PasteMode> paste_mode_from_json(std::string_view text);
std::optional<AudioRetention> audio_retention_from_json(std::string_view text);
// "unknown variant `{}`, expected one of `a`, `b`, ..." for the type's texts.
std::string unknown_work_mode_message(std::string_view text);
std::string unknown_shortcut_binding_message(std::string_view text);
std::string unknown_paste_mode_message(std::string_view text);
std::string unknown_audio_retention_message(std::string_view text);

// Dictation hold_fn, formatting double_left_option, assistive double_right_option.
std::array<ModeBinding, 3> default_mode_bindings();
// Whether the gesture can trigger the mode.
bool mode_binding_reachable(WorkMode mode, ShortcutBinding binding);

// Which physical keys start a recording.
struct RecordingKeys {
    bool fn_key { false };
    bool fn_hold { false };
    bool ctrl_key { false };

    static RecordingKeys from_bindings(ShortcutBinding dictation, ShortcutBinding formatting, ShortcutBinding assistive,
        bool fn_tap_toggles_dictation);
    bool operator==(RecordingKeys const&) const = default;
};

// `Letter` holds an upper-case ASCII letter.
struct WidgetShortcutKey {
    enum class Kind : std::uint8_t { Letter, Space };
    Kind kind { Kind::Space };
    char letter { 0 };

    static WidgetShortcutKey space() { return { Kind::Space, 0 }; }
    static WidgetShortcutKey from_letter(char upper) { return { Kind::Letter, upper }; }
    // A macOS virtual key code: 49 is Space, else the ANSI letter keys.
    static std::optional<WidgetShortcutKey> from_keycode(std::uint16_t keycode);
    bool operator==(WidgetShortcutKey const&) const = default;
};

// The chord that summons the widget. The default is Control+Shift+B.
struct WidgetShortcut {
    bool ctrl { true };
    bool option { false };
    bool cmd { false };
    bool shift { true };
    WidgetShortcutKey key { WidgetShortcutKey::from_letter('B') };

    // "ctrl+shift+b": modifiers in the order ctrl, option, cmd, shift, then the key. Also the JSON form.
    std::string wire_id() const;
    // "⌃⇧B": glyphs in the order control, option, shift, command, then the key.
    std::string label() const;
    static Result<WidgetShortcut> parse(std::string_view text);
    bool operator==(WidgetShortcut const&) const = default;
};

} // namespace palavo::config
