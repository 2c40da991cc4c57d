/*
 * Checks the configured mode bindings against each other and against the macOS symbolic hotkeys in
 * the user's preferences, and words the clashes as messages. load_symbolic_signatures reads the
 * property list, parse_symbolic_signatures reduces it to key code, modifiers and id, and the query
 * functions compare those triples with a binding. Nothing is cached, so a query that reaches the
 * registry reads the file again. A missing, unreadable or malformed file gives an empty list, so
 * it silences the system checks instead of failing the caller.
 */
#include <palavo/os/shortcut_conflicts.h>

#include <cstdlib>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <plist/plist.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/whole_number.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/hotkeys/detector.h>

namespace palavo::os {

using config::ShortcutBinding;
using config::WorkMode;

namespace {

constexpr std::string_view log_target = "palavo::os";
constexpr std::string_view preferences_file = "Library/Preferences/com.apple.symbolichotkeys.plist";
// An entry with this key code has no key to clash with, so detect_hotkey_conflicts skips it
// whatever the gesture.
constexpr std::int64_t no_key = 65535;
// The masks are single bits meant to be combined: Command with Option is 0x100000 | 0x80000 =
// 0x180000.
constexpr std::int64_t mask_shift = 0x20000;
constexpr std::int64_t mask_control = 0x40000;
constexpr std::int64_t mask_option = 0x80000;
constexpr std::int64_t mask_command = 0x100000;
// XML nesting deeper than this is refused before the parser sees it.
constexpr int max_xml_depth = 32;


std::string symbolic_name(std::uint32_t id)
{
    if (id == 160)
        return "Show Emoji & Symbols (Globe/Fn)";
    if (id == 164)
        return "Start Dictation (double Globe/Fn)";
    return "macOS system shortcut";
}

// plist_free releases the whole tree, so the nodes looked up below a root are borrowed and must
// not be used or freed after it.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// The deepest nesting of <dict>/<array> elements in an XML document.
int xml_depth(std::string_view text)
{
    int depth = 0;
    int deepest = 0;
    // Each round starts just past the previous '<'. For <dict><array></array></dict> the depth
    // runs 1, 2, 1, 0 and the result is 2.
    for (std::size_t i = 0; (i = text.find('<', i)) != std::string_view::npos; ++i) {
        auto rest = text.substr(i + 1);
        bool closing = rest.starts_with('/');
        if (closing)
            rest.remove_prefix(1);
        if (!rest.starts_with("dict") && !rest.starts_with("array"))
            continue;
        auto end = rest.find('>');
        // A tag that is never closed ends the scan, and the depth found so far stands.
        if (end == std::string_view::npos)
            break;
        // The floor at zero keeps stray closing tags from offsetting later nesting. A self-closing
        // <dict/> adds no level, and as the name precedes '>' here, end - 1 is in range.
        if (closing)
            depth = std::max(0, depth - 1);
        else if (rest[end - 1] != '/')
            deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

// A mode from outside (the shell) may be past the list; it reads as the first.
std::string_view mode_name(WorkMode mode)
{
    static constexpr std::string_view names[] = { "Dictation", "Formatting", "Assistive" };
    return enum_name(names, mode, "Dictation");
}

std::optional<std::int64_t> integer_of(plist_t node)
{
    // A missing parameter and one of another type look the same to the caller, which then drops
    // the whole entry.
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<std::int64_t>(value);
}


} // namespace

std::optional<HotkeyGesture> gesture_of(ShortcutBinding binding)
{
    // Disabled is the one binding without a gesture, so code that has ruled it out may dereference
    // the result directly.
    if (binding == ShortcutBinding::Disabled)
        return std::nullopt;
    return binding;
}

// Keeps an entry only if its name is a whole number, it is enabled, and its value has at least
// three parameters with integers at indexes 1 and 2. Entry "64" with parameters [32, 49, 1048576]
// becomes key code 49, modifiers 1048576 (mask_command) and id 64. One bad entry is skipped
// without losing the others.
std::vector<SymbolicSignature> parse_symbolic_signatures(std::string_view bytes, std::string_view path)
{
    auto invalid = [&](std::string_view why) {
        log::debug(log_target, "Shortcut registry check skipped; invalid symbolic hotkeys JSON from {}: {}", path, why);
        return std::vector<SymbolicSignature>();
    };
    // The size comes first so that the nesting scan and the parser work on bounded input.
    if (bytes.size() > symbolic_hotkeys_read_limit)
        return invalid("document too large");
    // Binary property lists start with "bplist" and hold no tags, so the depth scan applies to the
    // other forms only.
    if (!bytes.starts_with("bplist") && xml_depth(bytes) > max_xml_depth)
        return invalid("nesting too deep");
    // raw stays null when parsing fails, so the check on root covers that case without the return
    // code.
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    PlistPtr root(raw);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return invalid("not a property list dictionary");
    auto* hotkeys = plist_dict_get_item(root.get(), "AppleSymbolicHotKeys");
    // A list without this key is well formed and just has nothing to report, so no log line is
    // written.
    if (!hotkeys)
        return {};
    if (plist_get_node_type(hotkeys) != PLIST_DICT)
        return invalid("AppleSymbolicHotKeys is not a dictionary");
    std::vector<SymbolicSignature> out;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(hotkeys, &iter);
    while (iter) {
        char* key = nullptr;
        plist_t entry = nullptr;
        plist_dict_next_item(hotkeys, iter, &key, &entry);
        // libplist signals the end of the dictionary with a null entry, not by clearing iter, so
        // this break is what ends the loop.
        if (!entry) {
            std::free(key);
            break;
        }
        // name only views key, which libplist allocated for the caller. The id must therefore be
        // parsed before the free, and name must not be used after it.
        std::string_view name = key ? key : "";
        auto const id = whole_number<std::uint32_t>(name);
        std::free(key);
        if (!id || plist_get_node_type(entry) != PLIST_DICT)
            continue;
        auto* enabled = plist_dict_get_item(entry, "enabled");
        // Starts as off, so an entry whose "enabled" is absent or not a boolean is treated as
        // disabled.
        std::uint8_t on = 0;
        if (enabled && plist_get_node_type(enabled) == PLIST_BOOLEAN)
            plist_get_bool_val(enabled, &on);
        auto* value = plist_dict_get_item(entry, "value");
        if (!on || !value || plist_get_node_type(value) != PLIST_DICT)
            continue;
        auto* parameters = plist_dict_get_item(value, "parameters");
        if (!parameters || plist_get_node_type(parameters) != PLIST_ARRAY || plist_array_get_size(parameters) < 3)
            continue;
        auto key_code = integer_of(plist_array_get_item(parameters, 1));
        auto modifiers = integer_of(plist_array_get_item(parameters, 2));
        if (!key_code || !modifiers)
            continue;
        out.push_back({ *key_code, *modifiers, *id });
    }
    // The iterator is a separate allocation that freeing root does not cover. The loop leaves only
    // by break or by its condition, so this line is always reached.
    std::free(iter);
    return out;
}

std::vector<SymbolicSignature> load_symbolic_signatures()
{
    auto home = config::home_dir();
    if (!home)
        return {};
    auto path = *home / preferences_file;
    auto present = path_present(path);
    // Only a definite absence returns quietly. If the presence check itself fails, the read is
    // still tried and its error is logged.
    if (present && !*present)
        return {};
    auto bytes = read_file_bounded(path, symbolic_hotkeys_read_limit);
    if (!bytes) {
        log::debug(log_target, "Shortcut registry check skipped; failed to read {}: {}", path.string(), bytes.error().to_string());
        return {};
    }
    return parse_symbolic_signatures(*bytes, path.string());
}

// Names the first mode, in the order listed, that the binding can start. If a gesture given to
// Formatting is reachable only for Dictation, the text reads "This gesture only starts Dictation,
// so Formatting would never start from it." A binding that no mode can reach gives no message.
std::optional<std::string> unreachable_binding_message(WorkMode mode, ShortcutBinding binding)
{
    if (config::mode_binding_reachable(mode, binding))
        return std::nullopt;
    for (auto serving : { WorkMode::Dictation, WorkMode::Formatting, WorkMode::Assistive }) {
        if (config::mode_binding_reachable(serving, binding))
            return fmt::format("This gesture only starts {}, so {} would never start from it.", mode_name(serving), mode_name(mode));
    }
    return std::nullopt;
}

// Runs the checks that need only the settings first, then the registry checks, so an unreadable
// registry still leaves the internal conflicts in the result.
std::vector<HotkeyConflict> detect_hotkey_conflicts(config::UserSettings const& settings)
{
    auto bindings = hotkeys::ModeHotkeyBindings::from_settings(settings);
    std::vector<HotkeyConflict> out;
    struct Entry {
        WorkMode mode;
        ShortcutBinding binding;
    };
    for (auto [mode, binding] : { Entry { WorkMode::Dictation, bindings.dictation }, Entry { WorkMode::Formatting, bindings.formatting },
             Entry { WorkMode::Assistive, bindings.assistive } }) {
        // Skipping Disabled here is what makes the dereference of gesture_of below valid.
        if (binding == ShortcutBinding::Disabled)
            continue;
        if (auto message = unreachable_binding_message(mode, binding))
            out.push_back({ *message, *gesture_of(binding) });
    }
    if (bindings.dictation == ShortcutBinding::DoubleCtrl) {
        if (bindings.formatting == ShortcutBinding::DoubleLeftOption)
            out.push_back({ "Dictation is set to Double Ctrl, so Left Option toggle is disabled.", HotkeyGesture::DoubleLeftOption });
        if (bindings.assistive == ShortcutBinding::DoubleRightOption)
            out.push_back({ "Dictation is set to Double Ctrl, so Right Option toggle is disabled.", HotkeyGesture::DoubleRightOption });
    }
    auto signatures = load_symbolic_signatures();
    if (signatures.empty())
        return out;
    // The range test relies on the hold bindings being declared contiguously from HoldFn to
    // HoldCtrlCmd, with Disabled outside them. Otherwise gesture_of would be dereferenced while
    // empty.
    auto hold_or = [](ShortcutBinding b, ShortcutBinding also) {
        return (b >= ShortcutBinding::HoldFn && b <= ShortcutBinding::HoldCtrlCmd) || b == also;
    };
    std::vector<HotkeyGesture> gestures;
    if (hold_or(bindings.dictation, ShortcutBinding::DoubleCtrl))
        gestures.push_back(*gesture_of(bindings.dictation));
    if (bindings.formatting == ShortcutBinding::DoubleLeftOption)
        gestures.push_back(HotkeyGesture::DoubleLeftOption);
    if (hold_or(bindings.assistive, ShortcutBinding::DoubleRightOption))
        gestures.push_back(*gesture_of(bindings.assistive));
    // Dictation and Assistive may share a gesture and so put it in the list twice. The set lets
    // each pair of gesture and id be reported once.
    std::set<std::pair<HotkeyGesture, std::uint32_t>> reported;
    for (auto gesture : gestures) {
        for (auto const& s : signatures) {
            // The gestures here are made with modifier keys alone, so only entries without extra
            // modifiers are compared.
            if (s.key_code == no_key || s.modifiers != 0)
                continue;
            bool conflicts = false;
            switch (gesture) {
            case HotkeyGesture::HoldFn:
                // Ids 160 and 164 are left out because fn_tap_intercept_note covers them as
                // information. With Hold Fn, key code 63 and id 12 give "Conflicts with macOS
                // system shortcut (macOS #12).", while id 160 gives nothing.
                conflicts = s.key_code == 63 && s.id != 160 && s.id != 164;
                break;
            case HotkeyGesture::DoubleCtrl:
                conflicts = s.key_code == 59 || s.key_code == 62;
                break;
            case HotkeyGesture::DoubleLeftOption:
                conflicts = s.key_code == 58;
                break;
            case HotkeyGesture::DoubleRightOption:
                conflicts = s.key_code == 61;
                break;
            // The other hold gestures do enter the list but have no key code to compare, so they
            // never conflict here.
            default:
                break;
            }
            if (conflicts && reported.insert({ gesture, s.id }).second)
                out.push_back({ fmt::format("Conflicts with {} (macOS #{}).", symbolic_name(s.id), s.id), gesture });
        }
    }
    return out;
}

std::optional<std::string> fn_tap_intercept_note(config::UserSettings const& settings)
{
    if (config::mode_binding_for(settings, WorkMode::Dictation) != ShortcutBinding::HoldFn)
        return std::nullopt;
    // The id alone decides, whatever the key code. The parser has already dropped disabled
    // entries, so a match means the tap is switched on.
    for (auto const& s : load_symbolic_signatures()) {
        if (s.id == 160 || s.id == 164)
            return std::string("Fn/Globe tap is configured by macOS. Palavo Hold Fn may intercept that tap while dictation is active; "
                               "this is informational, not a shortcut conflict.");
    }
    return std::nullopt;
}

// Disabled yields a message too, so a null result means the shortcut is enabled and no registry
// entry that could be read matches it.
std::optional<std::string> deferred_insert_shortcut_conflict(config::DeferredInsertShortcut shortcut)
{
    using S = config::DeferredInsertShortcut;
    std::int64_t wanted = 0;
    switch (shortcut) {
    case S::Disabled:
        return std::string("Deferred insert shortcut is disabled");
    case S::CommandOptionV:
        wanted = mask_command | mask_option;
        break;
    case S::CommandShiftV:
        wanted = mask_command | mask_shift;
        break;
    case S::CommandControlV:
        wanted = mask_command | mask_control;
        break;
    }
    for (auto const& s : load_symbolic_signatures()) {
        // The modifiers must be equal, not merely included. Command+Shift+V wants 0x120000, so an
        // entry with Option as well, 0x1A0000, does not match.
        if (s.key_code == 9 && s.modifiers == wanted)
            return fmt::format("{} conflicts with {} (macOS #{}).", config::label(shortcut), symbolic_name(s.id), s.id);
    }
    return std::nullopt;
}

} // namespace palavo::os
