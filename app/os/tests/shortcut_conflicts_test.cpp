/*
 * Checks how shortcut settings become conflict messages: a gesture bound to a mode it cannot
 * start, Double Ctrl against the Option toggles, and macOS shortcuts that already use the same
 * key. The fixture points HOME at a temporary directory, and the tests write a symbolic hotkeys
 * plist there, which the functions under test then read. Each write replaces the last one, so a
 * check depends on the plist written just before it. The final test feeds that reader files it
 * cannot use and expects no signatures and no crash or hang.
 */
#include <palavo/os/shortcut_conflicts.h>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <palavo/config/settings/settings_edits.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::os {
namespace {

namespace fs = std::filesystem;

using config::ShortcutBinding;
using config::WorkMode;

// One entry of the plist. The id becomes the dictionary key, while key_code and modifiers become
// the second and third parameters.
struct Shortcut {
    std::uint32_t id;
    std::int64_t key_code;
    std::int64_t modifiers;
    bool enabled { true };
};

// Entries are written in the order given and ids are not made unique, so two shortcuts with one id
// give a dictionary with a repeated key. The Control check below depends on that. An empty vector
// still gives a well-formed plist with an empty dictionary.
std::string plist_of(std::vector<Shortcut> const& shortcuts)
{
    std::string body;
    for (auto const& s : shortcuts) {
        // The enabled flag becomes an element name, not text. For example { 171, 63, 0, false }
        // gives the key 171, <false/> and the parameters 65535, 63, 0.
        body += fmt::format("<key>{}</key><dict><key>enabled</key><{}/><key>value</key><dict><key>parameters</key>"
                            "<array><integer>65535</integer><integer>{}</integer><integer>{}</integer></array>"
                            "<key>type</key><string>standard</string></dict></dict>\n",
            s.id, s.enabled ? "true" : "false", s.key_code, s.modifiers);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AppleSymbolicHotKeys</key><dict>\n" + body
        + "</dict></dict></plist>\n";
}

// The three bindings have the same type, so the compiler accepts them in any order; callers must
// pass Dictation, Formatting, Assistive. Settings other than the mode bindings keep their
// defaults.
config::UserSettings settings_with(ShortcutBinding dictation, ShortcutBinding formatting, ShortcutBinding assistive)
{
    config::UserSettings settings;
    settings.mode_bindings = std::vector<config::ModeBinding> {
        { WorkMode::Dictation, dictation }, { WorkMode::Formatting, formatting }, { WorkMode::Assistive, assistive } };
    return settings;
}

class ShortcutConflicts : public ::testing::Test {
protected:
    fs::path preferences() const { return home.path() / "Library/Preferences/com.apple.symbolichotkeys.plist"; }
    // Creating the directories again does no harm, so a test can call this repeatedly to swap one
    // plist for another.
    void write_preferences(std::string const& text)
    {
        fs::create_directories(preferences().parent_path());
        testing::write_file(preferences(), text);
    }

    testing::TempDir home;
    // Must stay below home: its initialiser reads home.path(), and members are built in
    // declaration order. Destruction runs the other way, so this override ends while the directory
    // still exists.
    testing::ScopedEnv home_env { "HOME", home.path().string() };
};

// The steps share one HOME, so their order matters: the checks that need a missing preferences
// file have to run before the first write.
TEST_F(ShortcutConflicts, BindingRulesAndSystemShortcuts)
{
    using B = ShortcutBinding;
    // Formatting bound to Hold Fn: the detector never routes it there.
    EXPECT_EQ(detect_hotkey_conflicts(settings_with(B::HoldCtrl, B::HoldFn, B::DoubleRightOption)),
        std::vector<HotkeyConflict>({ { "This gesture only starts Dictation, so Formatting would never start from it.", HotkeyGesture::HoldFn } }));
    // Two conflicts come from one setting. The vectors are compared in order, so Left Option has
    // to be reported before Right Option.
    EXPECT_EQ(detect_hotkey_conflicts(settings_with(B::DoubleCtrl, B::DoubleLeftOption, B::DoubleRightOption)),
        std::vector<HotkeyConflict>({ { "Dictation is set to Double Ctrl, so Left Option toggle is disabled.", HotkeyGesture::DoubleLeftOption },
            { "Dictation is set to Double Ctrl, so Right Option toggle is disabled.", HotkeyGesture::DoubleRightOption } }));

    // These bindings break no binding rule, so a conflict reported for them further down can come
    // only from the plist.
    auto fn_dictation = settings_with(B::HoldFn, B::DoubleLeftOption, B::DoubleRightOption);
    // No preferences file: binding rules only, no Paste Here conflict.
    EXPECT_TRUE(detect_hotkey_conflicts(fn_dictation).empty());
    EXPECT_EQ(deferred_insert_shortcut_conflict(config::DeferredInsertShortcut::CommandShiftV), std::nullopt);
    EXPECT_EQ(fn_tap_intercept_note(fn_dictation), std::nullopt);

    // Fn alone under id 160: not a conflict, but the note is given; the same key under 170 conflicts.
    write_preferences(plist_of({ { 160, 63, 0 }, { 171, 63, 0, false } }));
    // Id 171 names the same key, but it is disabled and so adds no conflict.
    EXPECT_TRUE(detect_hotkey_conflicts(fn_dictation).empty());
    EXPECT_EQ(fn_tap_intercept_note(fn_dictation),
        "Fn/Globe tap is configured by macOS. Palavo Hold Fn may intercept that tap while dictation is active; this is "
        "informational, not a shortcut conflict.");
    // The new plist drops id 160, which leaves 170 as the single entry for key 63.
    write_preferences(plist_of({ { 170, 63, 0 } }));
    EXPECT_EQ(detect_hotkey_conflicts(fn_dictation),
        std::vector<HotkeyConflict>({ { "Conflicts with macOS system shortcut (macOS #170).", HotkeyGesture::HoldFn } }));

    // Left Control alone listed twice under one id: one conflict.
    write_preferences(plist_of({ { 77, 59, 0 }, { 77, 62, 0 }, { 78, 59, 0x40000 } }));
    // Id 78 also has key 59, but with modifiers 0x40000, and no message for it is expected.
    // Formatting and Assistive are disabled, so the Option toggle messages for Double Ctrl stay
    // away too.
    auto ctrl = detect_hotkey_conflicts(settings_with(B::DoubleCtrl, B::Disabled, B::Disabled));
    EXPECT_EQ(ctrl, std::vector<HotkeyConflict>({ { "Conflicts with macOS system shortcut (macOS #77).", HotkeyGesture::DoubleCtrl } }));

    // Paste Here.
    write_preferences(plist_of({ { 200, 9, 0x120000 } }));
    // The modifiers have to match as well as the key: the same plist entry conflicts with
    // Command+Shift+V but not with Command+Option+V, checked next.
    EXPECT_EQ(deferred_insert_shortcut_conflict(config::DeferredInsertShortcut::CommandShiftV),
        "⌘⇧V conflicts with macOS system shortcut (macOS #200).");
    EXPECT_EQ(deferred_insert_shortcut_conflict(config::DeferredInsertShortcut::CommandOptionV), std::nullopt);
    // A disabled shortcut gives a message, not nullopt, so a returned value does not by itself
    // mean that macOS uses the keys.
    EXPECT_EQ(deferred_insert_shortcut_conflict(config::DeferredInsertShortcut::Disabled), "Deferred insert shortcut is disabled");
}

// Uses plain TEST because mapping a binding to its gesture and label needs no preferences file or
// HOME.
TEST(HotkeyGestures, LabelsAndTheBindingsTheyComeFrom)
{
    using G = HotkeyGesture;
    using B = ShortcutBinding;
    struct Case {
        B binding;
        G gesture;
        char const* label;
    } cases[] = {
        { B::HoldFn, G::HoldFn, "Hold Fn/Globe" }, { B::HoldCtrl, G::HoldCtrl, "Hold Ctrl" },
        { B::HoldCtrlAlt, G::HoldCtrlAlt, "Hold Ctrl+Option" }, { B::HoldCtrlShift, G::HoldCtrlShift, "Hold Ctrl+Shift" },
        { B::HoldCtrlCmd, G::HoldCtrlCmd, "Hold Ctrl+Command" }, { B::DoubleCtrl, G::DoubleCtrl, "Double-tap Ctrl" },
        { B::DoubleLeftOption, G::DoubleLeftOption, "Double-tap Left Option" },
        { B::DoubleRightOption, G::DoubleRightOption, "Double-tap Right Option" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(gesture_of(c.binding), c.gesture) << c.label;
        EXPECT_EQ(label(c.gesture), c.label);
    }
    // Disabled is the one binding here without a gesture, which is why gesture_of returns an
    // optional.
    EXPECT_EQ(gesture_of(B::Disabled), std::nullopt);
}

// Calls the reachability rule directly, one mode and binding at a time, so no other conflict can
// mix with its answer.
TEST_F(ShortcutConflicts, UnreachableSentences)
{
    using B = ShortcutBinding;
    struct Case {
        WorkMode mode;
        B binding;
        std::optional<std::string> message;
    };
    // A row without a message is a pairing that is not reported, such as Dictation on Hold
    // Ctrl+Command or a disabled binding. The last row passes a mode outside those used elsewhere:
    // it does not count as Dictation when the gesture is judged, yet it is named Dictation in the
    // sentence, so that word appears twice.
    Case const cases[] = {
        { WorkMode::Formatting, B::HoldCtrl, "This gesture only starts Dictation, so Formatting would never start from it." },
        { WorkMode::Assistive, B::DoubleCtrl, "This gesture only starts Dictation, so Assistive would never start from it." },
        { WorkMode::Dictation, B::DoubleLeftOption, "This gesture only starts Formatting, so Dictation would never start from it." },
        { WorkMode::Assistive, B::DoubleLeftOption, "This gesture only starts Formatting, so Assistive would never start from it." },
        { WorkMode::Dictation, B::DoubleRightOption, "This gesture only starts Assistive, so Dictation would never start from it." },
        { WorkMode::Formatting, B::DoubleRightOption, "This gesture only starts Assistive, so Formatting would never start from it." },
        { WorkMode::Dictation, B::HoldCtrlCmd, std::nullopt },
        { WorkMode::Assistive, B::Disabled, std::nullopt },
        { WorkMode(3), B::DoubleCtrl, "This gesture only starts Dictation, so Dictation would never start from it." },
    };
    for (auto const& c : cases)
        EXPECT_EQ(unreachable_binding_message(c.mode, c.binding), c.message) << config::as_str(c.binding);
    EXPECT_EQ(label(HotkeyGesture::DoubleRightOption), "Double-tap Right Option");
    EXPECT_EQ(gesture_of(ShortcutBinding::HoldCtrlAlt), HotkeyGesture::HoldCtrlAlt);
}

TEST_F(ShortcutConflicts, HostilePreferencesReadAsNone)
{
    // Capture starts before the first read so that the counts further down cover each of the bad
    // files.
    auto log = testing::log_capture("trace");
    auto fn_dictation = settings_with(ShortcutBinding::HoldFn, ShortcutBinding::DoubleLeftOption, ShortcutBinding::DoubleRightOption);
    fs::create_directories(preferences().parent_path());
    // Over the read bound, a FIFO (must not block), a directory, junk, deep nesting.
    auto big = plist_of({ { 170, 63, 0 } });
    // 2 << 20 is 2,097,152 spaces, put before the closing tag. The XML stays well formed and still
    // holds a usable entry for 170, so size alone is the reason to get nothing.
    big.insert(big.find("</plist>"), std::string(2 << 20, ' '));
    testing::write_file(preferences(), big);
    EXPECT_TRUE(load_symbolic_signatures().empty());
    // The path has to be free first, since mkfifo fails when something already exists there. The
    // same goes for the directory made later.
    fs::remove(preferences());
    // Nothing ever opens the other end, so an ordinary blocking open for reading would wait
    // forever and hang the test.
    ASSERT_EQ(::mkfifo(preferences().c_str(), 0600), 0);
    EXPECT_TRUE(load_symbolic_signatures().empty());
    fs::remove(preferences());
    fs::create_directory(preferences());
    // Goes through the full conflict check instead of the loader, to show that an unreadable file
    // leaves just the binding rules, which these settings pass.
    EXPECT_TRUE(detect_hotkey_conflicts(fn_dictation).empty());
    fs::remove(preferences());
    testing::write_file(preferences(), "not a plist \x01\xff");
    EXPECT_TRUE(load_symbolic_signatures().empty());
    // 100,000 arrays are opened and never closed. A parser that recursed once per level without a
    // limit could run out of stack here.
    std::string deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 100000; ++i)
        deep += "<array>";
    testing::write_file(preferences(), deep);
    EXPECT_TRUE(load_symbolic_signatures().empty());
    // Five unusable files have been tried by now. This count is a lower bound, while the next one
    // is exact.
    EXPECT_GE(log->count("Shortcut registry check skipped"), 4u) << log->text();
    EXPECT_EQ(log->count("invalid symbolic hotkeys JSON from"), 2u) << log->text();

    // Entries that are disabled, short, of the wrong type or with a bad id are skipped.
    testing::write_file(preferences(),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AppleSymbolicHotKeys</key><dict>"
        "<key>12x</key><dict><key>enabled</key><true/><key>value</key><dict><key>parameters</key><array><integer>1</integer>"
        "<integer>63</integer><integer>0</integer></array></dict></dict>"
        "<key>13</key><dict><key>enabled</key><true/><key>value</key><dict><key>parameters</key><array><integer>1</integer>"
        "<integer>63</integer></array></dict></dict>"
        "<key>14</key><dict><key>value</key><dict><key>parameters</key><array><integer>1</integer>"
        "<integer>63</integer><integer>0</integer></array></dict></dict>"
        "<key>15</key><dict><key>enabled</key><true/><key>value</key><dict><key>parameters</key><array><integer>1</integer>"
        "<string>63</string><integer>0</integer></array></dict></dict>"
        "<key>16</key><dict><key>enabled</key><true/><key>value</key><dict><key>parameters</key><array><integer>1</integer>"
        "<integer>61</integer><integer>0</integer></array></dict></dict>"
        "</dict></dict></plist>");
    // Id 12x is not a whole number, 13 has two parameters instead of three, 14 lacks the enabled
    // key, and 15 holds its key code as a string. That leaves 16, whose key code 61 also differs
    // from the 63 in the others.
    auto signatures = load_symbolic_signatures();
    // Stops the test on a wrong size, because the lines below index the first element.
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(signatures[0].id, 16u);
    EXPECT_EQ(signatures[0].key_code, 61);
}

} // namespace
} // namespace palavo::os
