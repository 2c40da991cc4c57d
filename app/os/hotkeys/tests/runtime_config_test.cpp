/*
 * Configurations are pushed through the apply functions and read back through the getters, with
 * the captured log showing whether a write took place. The record behind those functions is
 * process-wide, so a test starts from whatever ran before it. The later tests therefore read the
 * current record, change a field or two and apply it again. The agent gesture capture is separate
 * state, driven here with explicit time points.
 */
#include <palavo/hotkeys/runtime_config.h>

#include <gtest/gtest.h>

#include <palavo/testing/log_capture.h>

namespace palavo::hotkeys {
namespace {

using config::ShortcutBinding;

config::Config sample_config()
{
    config::Config c;
    // Dictation is listed twice and formatting not at all. The first entry wins, so dictation
    // becomes HoldCtrlShift rather than HoldFn, and the missing mode becomes Disabled.
    c.mode_bindings = { { config::WorkMode::Dictation, ShortcutBinding::HoldCtrlShift },
        { config::WorkMode::Assistive, ShortcutBinding::DoubleRightOption },
        { config::WorkMode::Dictation, ShortcutBinding::HoldFn } };
    c.hold_start_delay_ms = 650;
    c.double_tap_interval_ms = 300;
    c.deferred_insert_shortcut = config::DeferredInsertShortcut::CommandShiftV;
    c.channel_modifier = config::ChannelModifier::Fn;
    c.widget_shortcut = config::WidgetShortcut { false, true, true, false, config::WidgetShortcutKey::space() };
    c.hold_exclusive = true;
    c.hold_arm_modifier = config::HoldArmModifier::Cmd;
    c.fn_tap_toggles_dictation = true;
    c.middle_mouse_acts_as_fn = true;
    c.middle_mouse_agent_gesture = true;
    return c;
}

TEST(HotkeyCells, ApplyStoresEveryFieldAndLogsOnlyChanges)
{
    auto log = testing::log_capture("info");
    auto c = sample_config();
    apply_hotkey_config(c);
    auto r = get_hotkey_runtime_config();
    EXPECT_EQ(r.bindings, (ModeHotkeyBindings { ShortcutBinding::HoldCtrlShift, ShortcutBinding::Disabled, ShortcutBinding::DoubleRightOption }));
    EXPECT_EQ(r.hold_start_delay_ms, 650u);
    EXPECT_EQ(r.double_tap_interval_ms, 300u);
    EXPECT_EQ(r.deferred_insert_shortcut, config::DeferredInsertShortcut::CommandShiftV);
    EXPECT_EQ(r.channel_modifier, config::ChannelModifier::Fn);
    EXPECT_EQ(r.widget_shortcut, c.widget_shortcut);
    EXPECT_TRUE(r.exclusive_mode);
    // The single-value getters must agree with the full record after an apply.
    EXPECT_TRUE(get_exclusive_mode());
    EXPECT_EQ(r.hold_arm_modifier, config::HoldArmModifier::Cmd);
    EXPECT_TRUE(r.fn_tap && r.middle_mouse_acts_as_fn && r.middle_mouse_agent_gesture);
    EXPECT_EQ(get_mode_hotkey_bindings(), r.bindings);

    // Another record, then the same one again: one set of lines, then nothing.
    c.channel_modifier = config::ChannelModifier::Ctrl;
    c.widget_shortcut = config::WidgetShortcut {};
    // Drops the lines of the first apply, so the counts below cover only the next two calls.
    log->clear();
    apply_hotkey_config(c);
    apply_hotkey_config(c);
    EXPECT_EQ(log->count("Hotkey gestures set"), 1u);
    EXPECT_EQ(log->count("Hotkey gestures set bindings=ModeHotkeyBindings { dictation: HoldCtrlShift, formatting: Disabled, "
                         "assistive: DoubleRightOption } channel_modifier=ctrl fn_tap=true"),
        1u)
        << log->text();
    EXPECT_EQ(log->count("Widget shortcut set label=⌃⇧B"), 1u);
    // This field did not change between the two records, yet its line is expected: a change in one
    // field logs the whole set again.
    EXPECT_EQ(log->count("Deferred insert shortcut set label=⌘⇧V"), 1u);
    EXPECT_EQ(log->count("Hold arm modifier set to: cmd"), 1u);
    EXPECT_EQ(log->count("Hold start delay set to: 650ms"), 1u);
    EXPECT_EQ(log->count("Middle mouse agent gesture: true"), 1u);
}

TEST(HotkeyCells, IntervalIsClampedBeforeTheComparison)
{
    auto log = testing::log_capture("info");
    auto r = get_hotkey_runtime_config();
    struct Case {
        std::uint64_t applied;
        std::uint64_t stored;
        bool writes;
    };
    // Row order matters, as each row is compared with what the previous one stored. 50 is raised
    // to 100 and written, then 100 changes nothing; 900 is lowered to 450 and written. 901 also
    // becomes 450 and must stay silent, which would fail if the raw value were compared. The first
    // row needs a stored interval other than 100 at the start.
    Case const cases[] = { { 50, 100, true }, { 100, 100, false }, { 900, 450, true }, { 450, 450, false }, { 901, 450, false } };
    for (auto const& c : cases) {
        r.double_tap_interval_ms = c.applied;
        log->clear();
        apply_hotkey_runtime_config(r);
        EXPECT_EQ(get_hotkey_runtime_config().double_tap_interval_ms, c.stored) << c.applied;
        EXPECT_EQ(log->count("Double-tap interval set to: " + std::to_string(c.stored) + "ms"), c.writes ? 1u : 0u) << c.applied;
        EXPECT_EQ(log->lines().empty(), !c.writes) << c.applied;
    }
}

TEST(HotkeyCells, DecodingSanitisesEveryWord)
{
    EXPECT_EQ(decode_mode_hotkey_bindings(0x0871),
        (ModeHotkeyBindings { ShortcutBinding::HoldFn, ShortcutBinding::DoubleLeftOption, ShortcutBinding::DoubleRightOption }));
    // Here all three slots fall back to Disabled.
    EXPECT_EQ(decode_mode_hotkey_bindings(0x09FC),
        (ModeHotkeyBindings { ShortcutBinding::Disabled, ShortcutBinding::Disabled, ShortcutBinding::Disabled }));

    // A stored widget key byte that is not a capital letter reads back as Control+Shift+B.
    auto r = get_hotkey_runtime_config();
    // All four modifier flags are set, yet the label shows only Control and Shift: a bad key
    // replaces the whole shortcut, not just its letter.
    r.widget_shortcut = config::WidgetShortcut { true, true, true, true, config::WidgetShortcutKey::from_letter('7') };
    apply_hotkey_runtime_config(r);
    EXPECT_EQ(get_hotkey_runtime_config().widget_shortcut.label(), "⌃⇧B");

    // Channel-modifier bits 3 read back as Ctrl.
    r = get_hotkey_runtime_config();
    r.channel_modifier = static_cast<config::ChannelModifier>(3);
    // Flipping fn_tap makes the record differ from the stored one even if Ctrl is already there,
    // and shows below that the neighbouring field survives.
    r.fn_tap = !r.fn_tap;
    apply_hotkey_runtime_config(r);
    EXPECT_EQ(get_hotkey_runtime_config().channel_modifier, config::ChannelModifier::Ctrl);
    EXPECT_EQ(get_hotkey_runtime_config().fn_tap, r.fn_tap);
}

TEST(HotkeyCells, TheChannelModifierIsLoggedByItsName)
{
    auto log = testing::log_capture("info");
    struct Case {
        config::ChannelModifier value;
        std::string_view name;
    };
    Case const cases[] = { { config::ChannelModifier::Fn, "fn" }, { config::ChannelModifier::Off, "off" },
        { config::ChannelModifier::Ctrl, "ctrl" }, { static_cast<config::ChannelModifier>(3), "ctrl" } };
    for (auto const& c : cases) {
        auto r = get_hotkey_runtime_config();
        r.channel_modifier = c.value;
        // An unchanged record logs nothing, so the flip forces a gesture line for every row,
        // including the last two, which both read as ctrl.
        r.fn_tap = !r.fn_tap;
        log->clear();
        apply_hotkey_runtime_config(r);
        EXPECT_EQ(log->count("channel_modifier=" + std::string(c.name) + (r.fn_tap ? " fn_tap=true" : " fn_tap=false")), 1u) << c.name;
    }
}

TEST(HotkeyCells, CaptureLeaseEndsOnItsOwn)
{
    // One fixed instant serves the whole test, so expiry is checked without sleeping.
    auto now = std::chrono::steady_clock::now();
    set_agent_gesture_capture(true, now);
    EXPECT_TRUE(agent_gesture_capture_active(now));
    EXPECT_TRUE(agent_gesture_capture_active(now + std::chrono::seconds(29)));
    EXPECT_FALSE(agent_gesture_capture_active(now + std::chrono::seconds(31)));
    // Setting it again restarts the lease: at 31 seconds the renewed one is only 11 seconds old.
    // Switching it off below ends it at once, whatever time was left.
    set_agent_gesture_capture(true, now + std::chrono::seconds(20));
    EXPECT_TRUE(agent_gesture_capture_active(now + std::chrono::seconds(31)));
    set_agent_gesture_capture(false, now);
    EXPECT_FALSE(agent_gesture_capture_active(now));
    EXPECT_EQ(capture_millis(Instant {}), 0u);
}

} // namespace
} // namespace palavo::hotkeys
