// Why a work-mode gesture may be useless: the detector never routes it to that
// mode, or one of the user's system keyboard shortcuts owns the same gesture.
// Reads "Library/Preferences/com.apple.symbolichotkeys.plist" under HOME (XML
// or binary); any failure reads as no system shortcuts, so the check degrades
// to the binding rules and never fails.
//
//   for (auto const& conflict : detect_hotkey_conflicts(settings))
//       show(label(conflict.gesture), conflict.message);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/config/settings/settings_types.h>
#include <palavo/config/settings/user_settings.h>

namespace palavo::os {

// A gesture is a binding other than Disabled, labelled as the binding is:
// "Hold Fn/Globe", "Hold Ctrl", ... "Double-tap Right Option".
using HotkeyGesture = config::ShortcutBinding;
using config::label;
// The gesture of a binding that is not Disabled.
std::optional<HotkeyGesture> gesture_of(config::ShortcutBinding binding);

struct HotkeyConflict {
    std::string message;
    HotkeyGesture gesture { HotkeyGesture::HoldFn };
    bool operator==(HotkeyConflict const&) const = default;
};

// One enabled system shortcut; key code 65535 means no key.
struct SymbolicSignature {
    std::int64_t key_code { 0 };
    std::int64_t modifiers { 0 };
    std::uint32_t id { 0 };
};

// The largest preferences file that is read.
inline constexpr std::size_t symbolic_hotkeys_read_limit = 1 << 20;

std::vector<SymbolicSignature> load_symbolic_signatures();
// The same from the bytes of a preferences document (XML or binary plist); `path` names it in log lines.
std::vector<SymbolicSignature> parse_symbolic_signatures(std::string_view bytes, std::string_view path);

std::vector<HotkeyConflict> detect_hotkey_conflicts(config::UserSettings const& settings);
std::optional<std::string> unreachable_binding_message(config::WorkMode mode, config::ShortcutBinding binding);
std::optional<std::string> fn_tap_intercept_note(config::UserSettings const& settings);
std::optional<std::string> deferred_insert_shortcut_conflict(config::DeferredInsertShortcut shortcut);

} // namespace palavo::os
