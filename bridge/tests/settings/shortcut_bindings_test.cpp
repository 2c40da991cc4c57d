/*
 * Checks that shortcut bindings hold together from the settings file to the gesture detector.
 * Bindings are changed through the bridge, and a simulated double tap then shows whether the live
 * configuration followed. Other tests compare the catalogues with the reachability rules, and
 * confirm that validation and refused changes leave the stored settings alone. The live bindings
 * are shared by the whole process, so the fixture resets them before each test.
 */
#include "settings/shortcut_bindings.h"

#include <palavo/config/runtime/paths.h>
#include <palavo/hotkeys/detector.h>
#include <palavo/hotkeys/runtime_config.h>
#include <palavo/os/shortcut_conflicts.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include "../file_text.h"

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
namespace pt = palavo::testing;
using hotkeys::HotkeyEvent;
using pt::ScopedEnv;
using testing::text_or_missing;

// A double tap of Right Option fed to a fresh detector with the live settings.
std::vector<HotkeyEvent> double_tap_right_option()
{
    using Input = hotkeys::DetectorInput;
    // The four key changes are down, up, down, up at 0, 40, 80 and 120 ms.
    auto const key = hotkeys::HotkeyPhysicalKey::of(hotkeys::HotkeyPhysicalKey::Kind::RightOption);
    // Read afresh on each call, so a binding changed between two calls takes effect in the second.
    auto const config = hotkeys::get_hotkey_runtime_config();
    hotkeys::HotkeyDetector detector;
    std::vector<HotkeyEvent> events;
    // Starting an hour in keeps the first tap well away from a zero timestamp.
    auto const start = hotkeys::Instant {} + std::chrono::hours(1);
    int step = 0;
    for (bool down : { true, false, true, false }) {
        auto at = start + std::chrono::milliseconds(40 * step++);
        hotkeys::ModifierState modifiers;
        modifiers.option = down;
        if (auto event = detector.feed(Input { Input::FlagsChanged { key, modifiers, at } }, config))
            events.push_back(*event);
        // Both feeding and polling can yield an event, so both are collected at each step.
        if (auto event = detector.poll(at, config))
            events.push_back(*event);
    }
    return events;
}

bool has_toggle_assistive(std::vector<HotkeyEvent> const& events)
{
    // The lambda's parameter type is deduced, so the template keyword is needed for the compiler
    // to read the call correctly.
    return std::any_of(events.begin(), events.end(), [](auto const& e) { return e.template is<HotkeyEvent::ToggleAssistive>(); });
}

// Home and data are separate folders under one root, so settings and the system preference file do
// not mix and the real home is untouched.
struct BindingsWorld : ::testing::Test {
    pt::TempDir root;
    ScopedEnv home { "HOME", (root / "home").string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (root / "data").string() };

    BindingsWorld()
    {
        fs::create_directories(root / "home");
        fs::create_directories(root / "data");
        // Taking the value throws if the reset failed, so no test starts from bindings left by
        // another.
        reset_bindings_to_defaults().value();
    }
    // macOS assigns its own action to the Fn/Globe key (symbolic hotkey 160).
    void claim_fn_key()
    {
        // Written under the temporary home. Tests call this only when they want the conflict, as
        // the default world has no such file.
        fs::create_directories(root / "home/Library/Preferences");
        pt::write_file(root / "home/Library/Preferences/com.apple.symbolichotkeys.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>AppleSymbolicHotKeys</key><dict>\n"
            "<key>160</key><dict><key>enabled</key><true/><key>value</key><dict><key>parameters</key>"
            "<array><integer>65535</integer><integer>63</integer><integer>0</integer></array>"
            "<key>type</key><string>standard</string></dict></dict>\n</dict></dict></plist>\n");
    }
};

TEST_F(BindingsWorld, DefaultsAndCatalogues)
{
    // The order matters beyond this test: others reach formatting as index 1 and assistive as
    // index 2.
    EXPECT_EQ(get_mode_bindings(),
        (std::vector<PlModeBinding> {
            { PlWorkMode::Dictation, "Dictation", "Transcribes your voice and pastes the text.", PlShortcutBinding::HoldFn, "Hold Fn/Globe" },
            { PlWorkMode::Formatting, "Formatting", "Records dictation, then formats it before pasting.",
                PlShortcutBinding::DoubleLeftOption, "Double-tap Left Option" },
            { PlWorkMode::Assistive, "Assistive", "Sends your voice to the agent instead of pasting.",
                PlShortcutBinding::DoubleRightOption, "Double-tap Right Option" },
        }));

    std::vector<std::string> labels;
    for (auto const& option : available_bindings())
        labels.push_back(option.label);
    EXPECT_EQ(labels, (std::vector<std::string> { "Disabled", "Hold Fn/Globe", "Hold Ctrl", "Hold Ctrl+Option", "Hold Ctrl+Shift",
                          "Hold Ctrl+Command", "Double-tap Ctrl", "Double-tap Left Option", "Double-tap Right Option" }));

    // Each mode's list must agree with the reachability rule in both directions. With three modes
    // and the nine options listed above, that is 27 pairs.
    for (auto mode : { PlWorkMode::Dictation, PlWorkMode::Formatting, PlWorkMode::Assistive }) {
        auto offered = available_bindings_for_mode(mode);
        for (auto const& option : available_bindings()) {
            bool listed = std::find(offered.begin(), offered.end(), option) != offered.end();
            EXPECT_EQ(listed, config::mode_binding_reachable(mode, option.binding)) << option.label;
        }
    }
}

TEST_F(BindingsWorld, ValidationReportsConflictsAndTheFnNoteWithoutWriting)
{
    // Taken as text or a marker for a missing file, so the comparison at the end also notices a
    // settings file that validation created.
    auto const before = text_or_missing(config::settings_path());
    auto candidate = get_mode_bindings();
    candidate[1].binding = PlShortcutBinding::DoubleRightOption; // formatting onto assistive's gesture
    auto conflicts = validate_bindings(candidate);
    ASSERT_FALSE(conflicts.empty());
    for (auto const& conflict : conflicts) {
        EXPECT_TRUE(conflict.blocking);
        EXPECT_EQ(conflict.gesture_label, "Double-tap Right Option");
        EXPECT_FALSE(conflict.message.empty());
    }
    // The bindings in force do not conflict, so the conflicts above come from the changed
    // candidate alone.
    EXPECT_TRUE(validate_bindings(get_mode_bindings()).empty());

    claim_fn_key();
    auto noted = validate_bindings(candidate);
    // The claimed key adds exactly one entry, placed last and not blocking, after the same
    // conflicts as before. The candidate still has dictation on Hold Fn/Globe.
    ASSERT_EQ(noted.size(), conflicts.size() + 1);
    EXPECT_EQ(noted.back().gesture_label, "Hold Fn/Globe");
    // The fallback text keeps the test from passing when the system layer has no note to give.
    EXPECT_EQ(noted.back().message, os::fn_tap_intercept_note(config::UserSettings::load()).value_or("<no note>"));
    EXPECT_FALSE(noted.back().blocking);
    EXPECT_EQ(text_or_missing(config::settings_path()), before);
}

TEST_F(BindingsWorld, SavedBindingReachesTheLiveDetector)
{
    // Shows first that the gesture works, since its absence after disabling would otherwise prove
    // nothing.
    ASSERT_TRUE(has_toggle_assistive(double_tap_right_option()));
    ASSERT_TRUE(set_mode_binding(PlWorkMode::Assistive, PlShortcutBinding::Disabled));
    EXPECT_EQ(get_mode_bindings()[2].binding, PlShortcutBinding::Disabled);
    EXPECT_FALSE(has_toggle_assistive(double_tap_right_option()));

    ASSERT_TRUE(reset_bindings_to_defaults());
    EXPECT_EQ(get_mode_bindings()[2].binding, PlShortcutBinding::DoubleRightOption);
    EXPECT_TRUE(has_toggle_assistive(double_tap_right_option()));
}

TEST_F(BindingsWorld, RefusalsWriteNothingAndKeepTheDetector)
{
    // An unreachable gesture is refused with the desktop's own message.
    std::optional<std::pair<PlWorkMode, PlShortcutBinding>> unreachable;
    // Which gestures are unreachable depends on the desktop, so the test searches for the first
    // such pair instead of naming one. The guard stops later matches from replacing it.
    for (auto mode : { PlWorkMode::Dictation, PlWorkMode::Formatting, PlWorkMode::Assistive })
        for (auto const& option : available_bindings())
            if (!unreachable && os::unreachable_binding_message(mode, option.binding))
                unreachable = { mode, option.binding };
    // Has to stop the test here, because the pair is dereferenced below.
    ASSERT_TRUE(unreachable);
    auto const before = text_or_missing(config::settings_path());
    auto refused = set_mode_binding(unreachable->first, unreachable->second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        PlError::config(*os::unreachable_binding_message(unreachable->first, unreachable->second)));
    EXPECT_EQ(text_or_missing(config::settings_path()), before);

    // The settings folder replaced by a file: the save fails and the detector keeps its bindings.
    auto const live = hotkeys::get_mode_hotkey_bindings();
    // The folder has to go first, since a file cannot be written over a directory's name. With a
    // file there, nothing can be saved beneath it.
    fs::remove_all(config::settings_dir());
    pt::write_file(config::settings_dir(), "not a folder");
    auto failed = set_mode_binding(PlWorkMode::Assistive, PlShortcutBinding::DoubleCtrl);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<PlError::Config>(failed.error().value)) << failed.error().display();
    EXPECT_FALSE(reset_bindings_to_defaults());
    // Neither the failed change nor the failed reset may reach the detector; otherwise the running
    // shortcuts would differ from the stored ones.
    EXPECT_EQ(hotkeys::get_mode_hotkey_bindings(), live);
    EXPECT_EQ(pt::read_file(config::settings_dir()), "not a folder");
}

} // namespace
} // namespace palavo::bridge
