/*
 * Feeds HotkeyDetector key, modifier, mouse and scroll inputs by hand and checks the one optional
 * event that each call returns. The Detector fixture turns millisecond offsets into instants and
 * passes them with the current config to feed() or poll(), so no test sleeps and a test may change
 * the config between two inputs. The detector keeps its state between calls, so the lines of a
 * test form one timeline and cannot be reordered or dropped singly. One test swaps the script for
 * seeded random inputs checked against a small model. The rest cover event text, key codes and
 * static helpers.
 */
#include <palavo/hotkeys/detector.h>

#include <random>

#include <gtest/gtest.h>

#include <palavo/testing/log_capture.h>

namespace palavo::hotkeys {

// GoogleTest finds this overload through the namespace of HotkeyEvent, so it has to sit outside
// the anonymous namespace. External linkage also lets the listener tests declare it and link to
// this definition.
void PrintTo(HotkeyEvent const& event, std::ostream* out) { *out << debug_string(event); }

namespace {

using config::ShortcutBinding;
using K = HotkeyPhysicalKey::Kind;
using Event = std::optional<HotkeyEvent>;

// Looks for each name anywhere in the text, so the separator is free: "ctrl+shift" and "optioncmd"
// both work, and tap() relies on that when it joins two strings. A misspelt name sets nothing and
// raises no error.
ModifierState mods(std::string_view text)
{
    ModifierState m;
    m.ctrl = text.find("ctrl") != std::string_view::npos;
    m.option = text.find("option") != std::string_view::npos;
    m.shift = text.find("shift") != std::string_view::npos;
    m.cmd = text.find("cmd") != std::string_view::npos;
    m.fn = text.find("fn") != std::string_view::npos;
    return m;
}

// The mode is fixed to Raw, so each comparison with hold() checks the mode of the event as well as
// its action.
HotkeyEvent hold(HoldAction action) { return HotkeyEvent { HotkeyEvent::Hold { action, HoldMode::Raw } }; }
HotkeyEvent toggle_raw() { return HotkeyEvent { HotkeyEvent::ToggleRaw {} }; }
HotkeyEvent scroll(std::int32_t steps) { return HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::scroll(steps) } }; }

std::string show(Event const& event) { return event ? debug_string(*event) : "none"; }

// The last case casts 3 to HoldMode and expects "Raw", which pins the fallback text for a mode
// value that has no name of its own.
TEST(HotkeyEventText, HoldsNameTheirActionAndMode)
{
    using E = HotkeyEvent;
    struct Case {
        HotkeyEvent event;
        char const* text;
    } cases[] = {
        { E { E::Hold { HoldAction::Down, HoldMode::Raw } }, "Hold { action: Down, mode: Raw }" },
        { E { E::Hold { HoldAction::Up, HoldMode::Chat } }, "Hold { action: Up, mode: Chat }" },
        { E { E::Hold { HoldAction::Down, HoldMode::Selection } }, "Hold { action: Down, mode: Selection }" },
        { E { E::HoldUpdate { HoldMode::Chat } }, "HoldUpdate { mode: Chat }" },
        { E { E::HoldUpdate { HoldMode(3) } }, "HoldUpdate { mode: Raw }" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(debug_string(c.event), c.text);
}

// Drives one detector on a millisecond timeline from t0.
class Detector : public ::testing::Test {
protected:
    Instant at(std::int64_t ms) const { return t0 + std::chrono::milliseconds(ms); }
    Event flags(std::int64_t ms, HotkeyPhysicalKey key, std::string_view m)
    {
        return detector.feed(DetectorInput { DetectorInput::FlagsChanged { key, mods(m), at(ms) } }, config);
    }
    Event flags(std::int64_t ms, K key, std::string_view m) { return flags(ms, HotkeyPhysicalKey::of(key), m); }
    Event down(std::int64_t ms, HotkeyPhysicalKey key, std::string_view m)
    {
        return detector.feed(DetectorInput { DetectorInput::KeyDown { key, mods(m), at(ms) } }, config);
    }
    Event up(std::int64_t ms, HotkeyPhysicalKey key, std::string_view m)
    {
        return detector.feed(DetectorInput { DetectorInput::KeyUp { key, mods(m), at(ms) } }, config);
    }
    // The button is fed with no modifiers held. In the tests that combine it with a real Fn key,
    // the Fn state comes from flags() alone.
    Event middle(std::int64_t ms, bool pressed)
    {
        return detector.feed(DetectorInput { DetectorInput::MiddleButton { pressed, {}, at(ms) } }, config);
    }
    // Feeds a scroll that is not momentum; the momentum case is built by hand in the scroll test.
    // Scroll inputs carry no time, so this helper takes none.
    Event wheel(bool continuous, std::int64_t lines, std::int64_t points)
    {
        return detector.feed(DetectorInput { DetectorInput::Scroll { continuous, false, lines, points } }, config);
    }
    // Stands for the timer. A long press becomes a hold between two key inputs only if something
    // polls, so tests choose here when the detector notices that time has passed.
    Event poll(std::int64_t ms) { return detector.poll(at(ms), config); }
    // A tap of the key from `ms` lasting `length` ms, with `m` held besides.
    Event tap(std::int64_t ms, std::int64_t length, K key, std::string_view m, std::string_view held = "")
    {
        // The press must yield nothing, since a tap can be judged only at its release. The
        // expectation sits here so that callers need to check only the release.
        auto first = flags(ms, key, std::string(m) + std::string(held));
        EXPECT_FALSE(first) << show(first);
        // The release leaves just the other held modifiers in the state. With "cmd" held, an
        // Option tap goes from option and cmd to cmd alone.
        return flags(ms + length, key, held);
    }

    // A fixed point one hour past the clock's epoch, so results do not depend on when the tests
    // run.
    Instant const t0 { std::chrono::steady_clock::time_point {} + std::chrono::hours(1) };
    // Passed afresh with each input, so a field changed in the middle of a test applies from the
    // next call on, while presses already begun stay recorded in the detector.
    HotkeyRuntimeConfig config;
    HotkeyDetector detector;
};

// With fn_tap on, a press of Fn is undecided until it ends or reaches the hold delay, so the press
// itself returns nothing. Released after 300 ms it is a tap and toggles.
TEST_F(Detector, FnTapTogglesAndLongPressHolds)
{
    config.fn_tap = true;
    EXPECT_EQ(flags(0, K::Fn, "fn"), Event());
    EXPECT_EQ(poll(250), Event());
    EXPECT_EQ(flags(300, K::Fn, ""), toggle_raw());
    EXPECT_FALSE(detector.hold_active);

    // Held 1 s: the first poll after 800 ms starts the hold, the release ends it.
    EXPECT_EQ(flags(1000, K::Fn, "fn"), Event());
    // 750 ms after the press at 1000 nothing happens, and at exactly 800 ms the hold starts, so
    // the limit is inclusive. The poll at 1850 shows that Down is not repeated.
    EXPECT_EQ(poll(1750), Event());
    EXPECT_EQ(poll(1800), hold(HoldAction::Down));
    EXPECT_EQ(poll(1850), Event());
    EXPECT_EQ(flags(2000, K::Fn, ""), hold(HoldAction::Up));

    // Released at 820 ms before any poll: Down at the release, Up at the next poll.
    EXPECT_EQ(flags(3000, K::Fn, "fn"), Event());
    // One call can return one event only, but this release has both a start and an end to report.
    // It returns Down, and the Up is kept for the next poll. Whoever feeds the detector must
    // therefore go on polling after a release, or the hold would stay down.
    EXPECT_EQ(flags(3820, K::Fn, ""), hold(HoldAction::Down));
    EXPECT_EQ(poll(3850), hold(HoldAction::Up));
    EXPECT_EQ(poll(3900), Event());
}

TEST_F(Detector, FnWithoutTapHoldsAtOnceAndTapWorksForOtherBindings)
{
    // With fn_tap off there is no tap to wait for, so the hold starts on the press itself, without
    // the delay.
    EXPECT_EQ(flags(0, K::Fn, "fn"), hold(HoldAction::Down));
    EXPECT_EQ(flags(100, K::Fn, ""), hold(HoldAction::Up));

    config.fn_tap = true;
    config.bindings.dictation = ShortcutBinding::HoldCtrl;
    EXPECT_EQ(tap(200, 100, K::Fn, "fn"), toggle_raw());
    // Dictation is bound to Control here, so a long Fn press has no hold to start. It is also too
    // long for a tap, so neither the poll at 900 ms nor the release at 1000 ms returns anything.
    EXPECT_EQ(flags(1000, K::Fn, "fn"), Event());
    EXPECT_EQ(poll(1900), Event());
    EXPECT_EQ(flags(2000, K::Fn, ""), Event());
}

// A letter typed 200 ms into the hold shows that Control was meant for a shortcut, so the hold
// ends at once and the later release must not send a second Up. At 900 ms the same letter changes
// nothing, and the release sends the Up.
TEST_F(Detector, TypingEarlyInAHoldCancelsItButNotLater)
{
    config.bindings.dictation = ShortcutBinding::HoldCtrl;
    EXPECT_EQ(flags(0, K::LeftCtrl, "ctrl"), hold(HoldAction::Down));
    EXPECT_EQ(down(200, HotkeyPhysicalKey::letter('A'), "ctrl"), hold(HoldAction::Up));
    EXPECT_EQ(flags(300, K::LeftCtrl, ""), Event());

    EXPECT_EQ(flags(1000, K::LeftCtrl, "ctrl"), hold(HoldAction::Down));
    EXPECT_EQ(down(1900, HotkeyPhysicalKey::letter('A'), "ctrl"), Event());
    EXPECT_TRUE(detector.hold_active);
    EXPECT_EQ(flags(2000, K::LeftCtrl, ""), hold(HoldAction::Up));
}

TEST_F(Detector, ArmModifierAttachesOncePerPressAndWrongOneIsLoggedOnce)
{
    auto log = testing::log_capture("info");
    config.bindings.dictation = ShortcutBinding::HoldCtrl;
    EXPECT_EQ(flags(0, K::LeftCtrl, "ctrl"), hold(HoldAction::Down));
    // The attach fires when the arm modifier goes down during a hold. Letting Shift go rearms it,
    // so the press at 300 attaches again within the same hold.
    EXPECT_EQ(flags(100, K::Other, "ctrl+shift"), HotkeyEvent { HotkeyEvent::AttachSelection {} });
    EXPECT_EQ(flags(200, K::Other, "ctrl"), Event());
    EXPECT_EQ(flags(300, K::Other, "ctrl+shift"), HotkeyEvent { HotkeyEvent::AttachSelection {} });
    EXPECT_EQ(flags(400, K::Other, "ctrl"), Event());
    // Drops the lines logged so far, so that the count below covers only the two Command inputs.
    // The second one repeats the same modifier state, is no new press, and must add no line.
    log->clear();
    EXPECT_EQ(flags(500, K::Other, "ctrl+cmd"), Event());
    EXPECT_EQ(flags(600, K::Other, "ctrl+cmd"), Event());
    EXPECT_EQ(log->count("arm_ignored reason=wrong_arm_modifier"), 1u);
    // An arm modifier held when the hold starts does not attach.
    EXPECT_EQ(flags(700, K::LeftCtrl, ""), hold(HoldAction::Up));
    // Shift is already down when Control starts the hold at 900. The input at 950 still shows
    // Shift held but brings no new press of it, so nothing attaches.
    EXPECT_EQ(flags(800, K::Other, "shift"), Event());
    EXPECT_EQ(flags(900, K::LeftCtrl, "ctrl+shift"), hold(HoldAction::Down));
    EXPECT_EQ(flags(950, K::Other, "ctrl+shift"), Event());
}

TEST_F(Detector, DoubleControl)
{
    config.bindings.dictation = ShortcutBinding::DoubleCtrl;
    config.double_tap_interval_ms = 300;
    // The taps end at 100 and 350, which is 250 ms apart and within the 300 ms interval, so the
    // second one toggles.
    EXPECT_EQ(tap(0, 100, K::LeftCtrl, "ctrl"), Event());
    EXPECT_EQ(tap(250, 100, K::LeftCtrl, "ctrl"), toggle_raw());
    // A 250 ms press breaks the pair.
    EXPECT_EQ(tap(1000, 100, K::LeftCtrl, "ctrl"), Event());
    // Had the long press counted, it would have paired with the tap before it or the one at 1500.
    // It does neither: the tap at 1500 opens a new pair, and Right Control closes it, since both
    // Control keys feed the same pair.
    EXPECT_EQ(tap(1200, 250, K::LeftCtrl, "ctrl"), Event());
    EXPECT_EQ(tap(1500, 100, K::LeftCtrl, "ctrl"), Event());
    EXPECT_EQ(tap(1700, 100, K::RightCtrl, "ctrl"), toggle_raw());
    // A third quick tap starts a new pair.
    EXPECT_EQ(tap(2000, 50, K::LeftCtrl, "ctrl"), Event());
    EXPECT_EQ(tap(2100, 50, K::LeftCtrl, "ctrl"), toggle_raw());
    EXPECT_EQ(tap(2200, 50, K::LeftCtrl, "ctrl"), Event());
    EXPECT_EQ(tap(2300, 50, K::LeftCtrl, "ctrl"), toggle_raw());
    // A key typed during the press rejects the tap.
    EXPECT_EQ(tap(3000, 50, K::LeftCtrl, "ctrl"), Event());
    EXPECT_EQ(flags(3100, K::LeftCtrl, "ctrl"), Event());
    EXPECT_EQ(down(3120, HotkeyPhysicalKey::letter('C'), "ctrl"), Event());
    EXPECT_EQ(flags(3150, K::LeftCtrl, ""), Event());
    // No Option gesture is evaluated while dictation is on double Control.
    EXPECT_EQ(tap(4000, 50, K::LeftOption, "option"), Event());
    EXPECT_EQ(tap(4100, 50, K::LeftOption, "option"), Event());
    EXPECT_EQ(tap(4200, 50, K::RightOption, "option"), Event());
    EXPECT_EQ(tap(4300, 50, K::RightOption, "option"), Event());
}

TEST_F(Detector, OptionDoubleTaps)
{
    auto log = testing::log_capture("info");
    config.bindings.assistive = ShortcutBinding::Disabled;
    EXPECT_EQ(tap(0, 50, K::RightOption, "option"), Event());
    // The gesture is recognised although its binding is off. It is reported as blocked, with the
    // reason, instead of being dropped, and the same reason goes to the log.
    EXPECT_EQ(tap(100, 50, K::RightOption, "option"),
        (HotkeyEvent { HotkeyEvent::DoubleTapBlocked { DoubleTapGesture::RightOption, DoubleTapBlockReason::BindingDisabled } }));
    EXPECT_EQ(log->count("blocked_double_tap gesture=right_option reason=binding_disabled"), 1u);
    EXPECT_EQ(tap(1000, 50, K::LeftOption, "option"), Event());
    EXPECT_EQ(tap(1100, 50, K::LeftOption, "option"), HotkeyEvent { HotkeyEvent::ToggleNormal {} });

    // Command held: blocked as a combination.
    EXPECT_EQ(tap(2000, 50, K::LeftOption, "option", "cmd"), Event());
    // The two taps still pair up with Command held. The combination is judged when the pair
    // completes, so the first tap returns nothing and only the second reports the block.
    EXPECT_EQ(tap(2100, 50, K::LeftOption, "option", "cmd"),
        (HotkeyEvent { HotkeyEvent::DoubleTapBlocked { DoubleTapGesture::LeftOption, DoubleTapBlockReason::ModifierComboActive } }));

    // Option+A ("å") is typing, never a tap.
    for (std::int64_t t : { 3000, 3100 }) {
        EXPECT_EQ(flags(t, K::LeftOption, "option"), Event());
        EXPECT_EQ(down(t + 10, HotkeyPhysicalKey::letter('A'), "option"), Event());
        // Sets the time of the last key down directly, so that it lies between this press and its
        // release whatever down() has stored.
        detector.last_key_down_at = at(t + 10);
        EXPECT_EQ(flags(t + 40, K::LeftOption, ""), Event());
    }
    // Without the interruption flag, a key typed between press and release still rejects it.
    for (std::int64_t t : { 4000, 4100 }) {
        EXPECT_EQ(flags(t, K::LeftOption, "option"), Event());
        // No key down is fed in this loop, so only the stored time can reject the tap. It falls 10
        // ms after the press and 30 ms before the release.
        detector.last_key_down_at = at(t + 10);
        EXPECT_EQ(flags(t + 40, K::LeftOption, ""), Event());
    }
    // Assistive bound: a right double tap toggles it.
    config.bindings.assistive = ShortcutBinding::DoubleRightOption;
    EXPECT_EQ(tap(5000, 50, K::RightOption, "option"), Event());
    EXPECT_EQ(tap(5100, 50, K::RightOption, "option"), HotkeyEvent { HotkeyEvent::ToggleAssistive {} });
}

// A chord latches when it fires and stays latched until its key is released, so key repeat does
// not fire it again. The modifiers at the release do not matter: the one at 250 comes without
// Control and still clears the latch.
TEST_F(Detector, ChordsFireOncePerPress)
{
    auto digit3 = HotkeyPhysicalKey::digit(3);
    EXPECT_EQ(down(0, digit3, "ctrl"), (HotkeyEvent { HotkeyEvent::AgentChannel { 3 } }));
    EXPECT_EQ(down(50, digit3, "ctrl"), Event());
    EXPECT_EQ(down(100, digit3, "ctrl"), Event());
    EXPECT_EQ(up(150, digit3, "ctrl"), Event());
    EXPECT_EQ(down(200, digit3, "ctrl"), (HotkeyEvent { HotkeyEvent::AgentChannel { 3 } }));
    EXPECT_EQ(up(250, digit3, ""), Event());
    // A press that does not match leaves no latch behind. Digit 3 goes down at 300 and 320 without
    // firing, and the matching press at 340 fires with no release in between. Extra Shift is
    // accepted there, while extra Command at 300 was not.
    EXPECT_EQ(down(300, digit3, "ctrl+cmd"), Event());
    EXPECT_EQ(down(320, digit3, "fn"), Event());
    config.channel_modifier = config::ChannelModifier::Fn;
    EXPECT_EQ(down(340, digit3, "fn+shift"), (HotkeyEvent { HotkeyEvent::AgentChannel { 3 } }));
    config.channel_modifier = config::ChannelModifier::Off;
    // Uses another digit because digit 3 is still latched from the press at 340. With digit 3 the
    // check would pass even if Off had no effect.
    EXPECT_EQ(down(400, HotkeyPhysicalKey::digit(4), "ctrl"), Event());

    auto v = HotkeyPhysicalKey::of(K::KeyV);
    config.deferred_insert_shortcut = config::DeferredInsertShortcut::CommandOptionV;
    EXPECT_EQ(down(500, v, "cmd+option"), HotkeyEvent { HotkeyEvent::InsertHere {} });
    EXPECT_EQ(down(550, v, "cmd+option"), Event());
    EXPECT_EQ(up(600, v, "cmd+option"), Event());
    // The shortcut wants exactly its own modifiers: an added Fn, or Shift in place of Option,
    // stops it. The key was released at 600, so a leftover latch is not what blocks these presses.
    EXPECT_EQ(down(650, v, "cmd+option+fn"), Event());
    EXPECT_EQ(down(700, v, "cmd+shift"), Event());
    config.deferred_insert_shortcut = config::DeferredInsertShortcut::Disabled;
    // The release comes first so that the next press can be refused only because the shortcut is
    // disabled.
    EXPECT_EQ(up(710, v, ""), Event());
    EXPECT_EQ(down(720, v, "cmd+option"), Event());

    auto space = HotkeyPhysicalKey::of(K::Space);
    EXPECT_EQ(down(800, space, "cmd+shift"), HotkeyEvent { HotkeyEvent::ShowAgent {} });
    EXPECT_EQ(down(810, space, "cmd+shift"), Event());
    EXPECT_EQ(up(820, space, ""), Event());
    EXPECT_EQ(down(830, space, "cmd+shift+ctrl"), Event());

    // The default widget shortcut is Control+Shift+B.
    auto b = HotkeyPhysicalKey::letter('B');
    EXPECT_EQ(down(900, b, "ctrl+shift"), HotkeyEvent { HotkeyEvent::ToggleWidget {} });
    EXPECT_EQ(down(910, b, "ctrl+shift"), Event());
    EXPECT_EQ(up(920, b, "ctrl+shift"), Event());
    EXPECT_EQ(down(930, b, "ctrl+shift"), HotkeyEvent { HotkeyEvent::ToggleWidget {} });
    EXPECT_EQ(down(940, b, "ctrl"), Event());
}

TEST_F(Detector, ScrollSteps)
{
    // Continuous scrolling adds up points and gives one step for each 30, with the sign turned
    // round. 20 gives nothing, 20 more makes 40, which is one step of -1 with 10 left over.
    EXPECT_EQ(wheel(true, 0, 20), Event());
    EXPECT_EQ(wheel(true, 0, 20), scroll(-1));
    EXPECT_EQ(detector.scroll_remainder, 10);
    // A wheel that reports lines gives a step at once, here one for three lines, and clears the
    // leftover points so that they do not leak into the next continuous scroll.
    EXPECT_EQ(wheel(false, -3, 0), scroll(1));
    EXPECT_EQ(detector.scroll_remainder, 0);
    // 400 points are 13 steps and 10 left over. The result is capped at 5 and the other steps are
    // discarded, but the 10 stays: -40 then makes -30, exactly one step, and the next -5 leaves
    // -5.
    EXPECT_EQ(wheel(true, 0, 400), scroll(-5));
    EXPECT_EQ(wheel(true, 0, -40), scroll(1));
    EXPECT_EQ(wheel(true, 0, -5), Event());
    EXPECT_EQ(detector.scroll_remainder, -5);
    // Momentum input and huge deltas cannot overflow or act.
    EXPECT_EQ(detector.feed(DetectorInput { DetectorInput::Scroll { true, true, 0, 900 } }, config), Event());
    // The smallest 64-bit value is added to whatever remainder is stored, twice in a row. A plain
    // addition or negation would overflow, so the sum must saturate before the cap reduces it to 5
    // steps.
    EXPECT_EQ(wheel(true, 0, std::numeric_limits<std::int64_t>::min()), scroll(5));
    EXPECT_EQ(wheel(true, 0, std::numeric_limits<std::int64_t>::min()), scroll(5));
    EXPECT_EQ(wheel(false, 0, 0), Event());
}

TEST_F(Detector, MiddleButton)
{
    config.middle_mouse_acts_as_fn = true;
    config.middle_mouse_agent_gesture = true;
    // With both options on, the press has to wait like an Fn tap. A release after 100 ms is a
    // click for the chooser; at 800 ms the press turns into a hold, and its release is an Up and
    // no click.
    EXPECT_EQ(middle(0, true), Event());
    EXPECT_EQ(middle(100, false), (HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::middle_click() } }));
    EXPECT_EQ(middle(1000, true), Event());
    EXPECT_EQ(poll(1500), Event());
    EXPECT_EQ(poll(1800), hold(HoldAction::Down));
    EXPECT_EQ(poll(1850), Event());
    EXPECT_EQ(middle(2000, false), hold(HoldAction::Up));
    // Only acting as Fn: the button is the Fn key.
    config.middle_mouse_agent_gesture = false;
    EXPECT_EQ(middle(3000, true), hold(HoldAction::Down));
    EXPECT_EQ(middle(3100, false), hold(HoldAction::Up));
    config.middle_mouse_acts_as_fn = false;
    EXPECT_EQ(middle(4000, true), Event());
    EXPECT_EQ(middle(4100, false), Event());
}

// Fn and the middle button are both down and both past the delay at 850, yet they share one hold.
// The first release ends it, and the release of the button finds nothing left to end.
TEST_F(Detector, MiddleHoldAndFnTapNeverHoldTwice)
{
    config.middle_mouse_acts_as_fn = true;
    config.middle_mouse_agent_gesture = true;
    config.fn_tap = true;
    EXPECT_EQ(flags(0, K::Fn, "fn"), Event());
    EXPECT_EQ(middle(10, true), Event());
    EXPECT_EQ(poll(850), hold(HoldAction::Down));
    EXPECT_EQ(poll(900), Event());
    EXPECT_EQ(flags(1000, K::Fn, ""), hold(HoldAction::Up));
    EXPECT_EQ(middle(1100, false), Event());
}

// Seeded random inputs: the hold never goes down twice without an Up (nor up
// without a Down), and each chord fires once per press.
TEST_F(Detector, RandomInputsKeepTheHoldAndLatchInvariants)
{
    // The fixed seed makes a failure repeatable, and the input number in the message tells where
    // it happened. Adding or removing a call to pick() shifts all later inputs.
    std::mt19937_64 random(20261218);
    auto pick = [&](std::uint64_t n) { return random() % n; };
    static constexpr K keys[] = { K::LeftOption, K::RightOption, K::LeftCtrl, K::RightCtrl, K::Fn, K::Space, K::KeyV, K::Letter, K::Digit, K::Other };
    static constexpr ShortcutBinding bindings[] = { ShortcutBinding::Disabled, ShortcutBinding::HoldFn, ShortcutBinding::HoldCtrl,
        ShortcutBinding::HoldCtrlAlt, ShortcutBinding::HoldCtrlShift, ShortcutBinding::HoldCtrlCmd, ShortcutBinding::DoubleCtrl,
        ShortcutBinding::DoubleLeftOption, ShortcutBinding::DoubleRightOption };
    // The model: whether a Down is still without its Up, and the last channel digit fired and not
    // yet released. It is built from inputs and returned events only, so it does not rely on the
    // detector's own flags.
    bool holding = false;
    std::int64_t ms = 0;
    int channel_fires = 0;
    std::optional<std::uint8_t> held_digit;
    for (int i = 0; i < 100000; ++i) {
        // A new config is drawn 20 times over the run. The detector is not reset, so bindings and
        // delays also change while keys, the button or a hold are still down.
        if (i % 5000 == 0) {
            config.bindings = { bindings[pick(9)], bindings[pick(9)], bindings[pick(9)] };
            config.fn_tap = pick(2);
            config.middle_mouse_acts_as_fn = pick(2);
            config.middle_mouse_agent_gesture = pick(2);
            config.hold_start_delay_ms = 100 + pick(900);
            config.double_tap_interval_ms = 100 + pick(350);
            config.deferred_insert_shortcut = static_cast<config::DeferredInsertShortcut>(pick(4));
            config.hold_arm_modifier = pick(2) ? config::HoldArmModifier::Cmd : config::HoldArmModifier::Shift;
        }
        // Steps run from 0 to 399 ms, so several inputs can share one instant and time does not
        // run backwards.
        ms += static_cast<std::int64_t>(pick(400));
        ModifierState m { bool(pick(2)), bool(pick(2)), bool(pick(2)), bool(pick(4) == 0), bool(pick(2)) };
        // Letters come from the whole alphabet but digits only from 0 to 2, so the same digit
        // often goes down again before its release and puts the latch to the test.
        auto kind = keys[pick(10)];
        HotkeyPhysicalKey key = kind == K::Letter ? HotkeyPhysicalKey::letter(char('A' + pick(26)))
            : kind == K::Digit                    ? HotkeyPhysicalKey::digit(static_cast<std::uint8_t>(pick(3)))
                                                  : HotkeyPhysicalKey::of(kind);
        Event event;
        switch (pick(7)) {
        case 0:
            event = detector.feed(DetectorInput { DetectorInput::KeyDown { key, m, at(ms) } }, config);
            break;
        case 1:
            event = detector.feed(DetectorInput { DetectorInput::KeyUp { key, m, at(ms) } }, config);
            // A release clears the digit whatever modifiers come with it, which matches how the
            // detector drops its latch.
            if (key.kind == K::Digit && held_digit == key.value)
                held_digit.reset();
            break;
        case 2:
        case 3:
            event = detector.feed(DetectorInput { DetectorInput::FlagsChanged { key, m, at(ms) } }, config);
            break;
        case 4:
            event = detector.feed(DetectorInput { DetectorInput::MiddleButton { bool(pick(2)), m, at(ms) } }, config);
            break;
        case 5:
            event = detector.feed(DetectorInput { DetectorInput::Scroll { bool(pick(2)), bool(pick(2)), std::int64_t(pick(7)) - 3,
                                                      std::int64_t(pick(200)) - 100 } },
                config);
            break;
        default:
            event = detector.poll(at(ms), config);
            break;
        }
        if (!event)
            continue;
        if (auto const* h = event->get<HotkeyEvent::Hold>()) {
            if (h->action == HoldAction::Down) {
                ASSERT_FALSE(holding) << "second Down at input " << i;
                holding = true;
            } else {
                ASSERT_TRUE(holding) << "Up without Down at input " << i;
                holding = false;
            }
        }
        if (auto const* c = event->get<HotkeyEvent::AgentChannel>()) {
            // Held digit fired again without a release in between: the latch failed.
            ASSERT_NE(held_digit, std::optional<std::uint8_t>(c->digit)) << "input " << i;
            held_digit = c->digit;
            ++channel_fires;
        }
        // Whenever an event came out, the detector's own flag must agree with the model. This also
        // catches a hold that was started or ended with some other event returned in its place.
        ASSERT_EQ(holding, detector.hold_active) << "input " << i;
    }
    // Without a single chord the latch check above would pass with nothing tested.
    EXPECT_GT(channel_fires, 0);
}

// The codes follow no simple order: digit 0 has both 29 and 82, and 90 lies just below 91, which
// is digit 8, but is no digit. Negative and very large codes must come back as Other and not be
// used as an index.
TEST(MapKeycode, MacKeyCodes)
{
    struct Case {
        std::int64_t code;
        HotkeyPhysicalKey key;
    };
    Case const cases[] = {
        { 58, HotkeyPhysicalKey::of(K::LeftOption) }, { 61, HotkeyPhysicalKey::of(K::RightOption) },
        { 59, HotkeyPhysicalKey::of(K::LeftCtrl) }, { 62, HotkeyPhysicalKey::of(K::RightCtrl) }, { 63, HotkeyPhysicalKey::of(K::Fn) },
        { 49, HotkeyPhysicalKey::of(K::Space) }, { 9, HotkeyPhysicalKey::of(K::KeyV) }, { 29, HotkeyPhysicalKey::digit(0) },
        { 82, HotkeyPhysicalKey::digit(0) }, { 25, HotkeyPhysicalKey::digit(9) }, { 92, HotkeyPhysicalKey::digit(9) },
        { 28, HotkeyPhysicalKey::digit(8) }, { 91, HotkeyPhysicalKey::digit(8) }, { 0, HotkeyPhysicalKey::letter('A') },
        { 11, HotkeyPhysicalKey::letter('B') }, { 53, HotkeyPhysicalKey::of(K::Other) }, { 90, HotkeyPhysicalKey::of(K::Other) },
        { -1, HotkeyPhysicalKey::of(K::Other) }, { 1 << 20, HotkeyPhysicalKey::of(K::Other) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(map_keycode(c.code), c.key) << c.code;
}

TEST(DetectorHelpers, DiagnosticLinesAndSaturatingElapsed)
{
    EXPECT_EQ(arm_ignored_diagnostic_line("wrong_arm_modifier"), "arm_ignored reason=wrong_arm_modifier");
    EXPECT_EQ(blocked_double_tap_diagnostic_line(DoubleTapGesture::LeftOption, DoubleTapBlockReason::ModifierComboActive),
        "blocked_double_tap gesture=left_option reason=modifier_combo_active");
    Instant t {};
    // The start lies one second after the current instant here, and the result is zero rather than
    // negative. A missing start gives zero too.
    EXPECT_EQ(elapsed_between(t, t + std::chrono::seconds(1)), std::chrono::nanoseconds(0));
    EXPECT_EQ(elapsed_between(t, std::nullopt), std::chrono::nanoseconds(0));
    DoubleTapRecord record;
    // The first call finds no earlier tap and stores this one. At exactly 200 ms the pair counts
    // and is used up, so the tap at 300 starts again, and the one at 501 comes 201 ms later, just
    // too late.
    EXPECT_FALSE(HotkeyDetector::consume_double_tap(record, t, 200));
    EXPECT_TRUE(HotkeyDetector::consume_double_tap(record, t + std::chrono::milliseconds(200), 200));
    EXPECT_FALSE(HotkeyDetector::consume_double_tap(record, t + std::chrono::milliseconds(300), 200));
    EXPECT_FALSE(HotkeyDetector::consume_double_tap(record, t + std::chrono::milliseconds(501), 200));
}

} // namespace
} // namespace palavo::hotkeys
