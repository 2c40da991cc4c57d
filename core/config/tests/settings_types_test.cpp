/*
 * Pins the text forms of the small settings types: what each parser accepts, the exact message for
 * what it refuses, and the strings written back for storage or display. The parsers differ in
 * whether they trim spaces or fold case, and the tests hold each to its own rule. Further tests
 * check which shortcut can serve which mode, and how bindings and key codes turn into recording
 * keys and widget keys.
 */
#include <palavo/config/settings/settings_types.h>

#include <palavo/testing/enum_names.h>

#include <gtest/gtest.h>

using namespace palavo::config;

TEST(WidgetShortcut, ParsesToleratingSpacesAndCase)
{
    auto shortcut = WidgetShortcut::parse(" Control + Shift + B ");
    ASSERT_TRUE(shortcut) << shortcut.error().message();
    // The tokens are trimmed, case-folded and mapped from "control" to ctrl; the chord equals a
    // default-constructed shortcut, so Control+Shift+B is the default.
    EXPECT_EQ(*shortcut, WidgetShortcut {});
    EXPECT_EQ(shortcut->wire_id(), "ctrl+shift+b");
    EXPECT_EQ(shortcut->label(), "⌃⇧B");

    auto all = WidgetShortcut::parse("shift+cmd+opt+ctrl+space");
    ASSERT_TRUE(all);
    // Input order does not matter, but the two outputs use different fixed orders: the wire form
    // puts cmd before shift, the label puts ⇧ before ⌘.
    EXPECT_EQ(all->wire_id(), "ctrl+option+cmd+shift+space");
    EXPECT_EQ(all->label(), "⌃⌥⇧⌘Space");
    // When a chord names two keys the last one wins, so a is dropped and B remains.
    EXPECT_EQ(WidgetShortcut::parse("ctrl+a+b")->key, WidgetShortcutKey::from_letter('B'));
    // Only the exact chord Command+Shift+Space is reserved; with Control added it is accepted.
    EXPECT_TRUE(WidgetShortcut::parse("ctrl+cmd+shift+space"));
    EXPECT_TRUE(WidgetShortcut::parse("alt+k"));
}

TEST(WidgetShortcut, RefusesUnsafeOrMalformedChords)
{
    struct Case {
        char const* text;
        char const* message;
    };
    // Shift does not count as a sufficient modifier. A trailing plus, as in "ctrl+b+", yields an
    // empty token that is refused, not skipped, and a chord made only of modifiers is refused for
    // lacking a key.
    Case const cases[] = {
        { "shift+b", "Widget shortcut needs Control, Option or Command: a plain or Shift-only key types" },
        { "b", "Widget shortcut needs Control, Option or Command: a plain or Shift-only key types" },
        { "cmd+shift+space", "Command+Shift+Space already summons the Agent window" },
        { "ctrl+ab", "Unknown widget shortcut token: \"ab\"" },
        { "ctrl+b+", "Unknown widget shortcut token: \"\"" },
        { "ctrl+shift", "Widget shortcut \"ctrl+shift\" names no key (a letter or space)" },
    };
    for (auto const& c : cases) {
        auto result = WidgetShortcut::parse(c.text);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error().message(), c.message) << c.text;
    }
}

TEST(SettingsTypes, ParsersAcceptTheirSpellingsOnly)
{
    // Empty text and "any" both mean Auto. Case is folded but spaces are not trimmed, so " en"
    // fails and its leading space shows up in the message.
    EXPECT_EQ(parse_language(""), Language::Auto);
    EXPECT_EQ(parse_language("ANY"), Language::Auto);
    EXPECT_EQ(parse_language("Polish"), Language::Polish);
    EXPECT_EQ(parse_language(" en").error().message(), "Unknown Language:  en");
    EXPECT_EQ(json_text(Language::Polish), "polish");
    EXPECT_EQ(as_str(Language::Polish), "pl");
    // Auto has no hint, leaving the caller nothing to pass on as a language.
    EXPECT_EQ(whisper_hint(Language::Auto), std::nullopt);
    EXPECT_EQ(whisper_hint(Language::English), "en");

    EXPECT_EQ(parse_paste_mode("  COMFORT "), PasteMode::Comfort);
    EXPECT_EQ(parse_paste_mode("fast").error().message(), "unknown PASTE_MODE \"fast\"; expected safe, comfort, or off");
    EXPECT_EQ(parse_audio_retention("forever"), AudioRetention::Forever);
    // This parser is case-sensitive, unlike the paste mode one above, so "Forever" is refused
    // while "forever" works.
    EXPECT_EQ(parse_audio_retention("Forever").error().message(), "expected forever, 30_days, 7_days, 24h, or off");
    EXPECT_EQ(parse_transcript_send_mode("Incremental"), TranscriptSendMode::Streaming);
    EXPECT_EQ(parse_transcript_send_mode("delayed"), TranscriptSendMode::EndOfUtterance);
    EXPECT_EQ(parse_transcript_send_mode("later").error().message(), "Unknown TranscriptSendMode: later");
    EXPECT_EQ(parse_overlay_position_mode("SNAP"), OverlayPositionMode::SnappedTopRight);
    EXPECT_EQ(parse_overlay_position_mode("manual"), OverlayPositionMode::Custom);
    EXPECT_EQ(parse_hold_arm_modifier("Meta"), HoldArmModifier::Cmd);
    // The message quotes the folded text, so ALT comes back as "alt".
    EXPECT_EQ(parse_hold_arm_modifier("ALT").error().message(), "Unknown HoldArmModifier: alt");
    EXPECT_EQ(parse_channel_modifier(" Globe "), ChannelModifier::Fn);
    // ChannelModifier has an Off value whose text is "off", yet this parser refuses that word;
    // as_str and the parser are not inverses here.
    EXPECT_EQ(parse_channel_modifier("off").error().message(), "Unknown channel modifier: off");
    EXPECT_EQ(parse_channel_modifier("COMMAND").error().message(),
        "Command cannot be the agent-channel modifier (tab-switching collision)");
    EXPECT_EQ(parse_deferred_insert_shortcut(" CMD_CTRL_V "), DeferredInsertShortcut::CommandControlV);
    EXPECT_EQ(parse_deferred_insert_shortcut("x").error().message(), "Unknown DeferredInsertShortcut: x");
    EXPECT_EQ(label(DeferredInsertShortcut::CommandShiftV), "⌘⇧V");
    EXPECT_EQ(label(ShortcutBinding::HoldFn), "Hold Fn/Globe");

    EXPECT_EQ(work_mode_from_json("assistive"), WorkMode::Assistive);
    // The JSON lookups need the exact spelling and return nullopt, not an error, so wording the
    // refusal is left to the caller.
    EXPECT_EQ(work_mode_from_json("Assistive"), std::nullopt);
    EXPECT_EQ(shortcut_binding_from_json("double_ctrl"), ShortcutBinding::DoubleCtrl);
    EXPECT_EQ(unknown_paste_mode_message("x"), "unknown variant `x`, expected one of `safe`, `comfort`, `off`");
}

TEST(SettingsTypes, BindingsReachabilityAndKeys)
{
    auto defaults = default_mode_bindings();
    EXPECT_EQ(defaults[0], (ModeBinding { WorkMode::Dictation, ShortcutBinding::HoldFn }));
    EXPECT_EQ(defaults[1], (ModeBinding { WorkMode::Formatting, ShortcutBinding::DoubleLeftOption }));
    EXPECT_EQ(defaults[2], (ModeBinding { WorkMode::Assistive, ShortcutBinding::DoubleRightOption }));

    // Reachability depends on the pair, not the binding alone: HoldFn is the default for Dictation
    // but cannot serve Assistive, and DoubleLeftOption serves Formatting by default but not
    // Dictation.
    EXPECT_FALSE(mode_binding_reachable(WorkMode::Assistive, ShortcutBinding::HoldFn));
    EXPECT_TRUE(mode_binding_reachable(WorkMode::Formatting, ShortcutBinding::Disabled));
    EXPECT_TRUE(mode_binding_reachable(WorkMode::Dictation, ShortcutBinding::DoubleCtrl));
    EXPECT_FALSE(mode_binding_reachable(WorkMode::Dictation, ShortcutBinding::DoubleLeftOption));

    EXPECT_EQ(RecordingKeys::from_bindings(ShortcutBinding::HoldFn, ShortcutBinding::DoubleLeftOption,
                  ShortcutBinding::DoubleRightOption, false),
        (RecordingKeys { true, true, false }));
    // Disabling the last two bindings turns the second flag off. In both cases the third flag
    // equals the boolean passed in.
    EXPECT_EQ(RecordingKeys::from_bindings(ShortcutBinding::HoldCtrlShift, ShortcutBinding::Disabled, ShortcutBinding::Disabled, true),
        (RecordingKeys { true, false, true }));

    EXPECT_EQ(WidgetShortcutKey::from_keycode(11), WidgetShortcutKey::from_letter('B'));
    EXPECT_EQ(WidgetShortcutKey::from_keycode(49), WidgetShortcutKey::space());
    // Code 10 stands for neither a letter nor space, so there is no key to return.
    EXPECT_EQ(WidgetShortcutKey::from_keycode(10), std::nullopt);
}

// Every value's text forms.
TEST(SettingsTypes, EveryValueHasItsTexts)
{
    using palavo::testing::expect_names;
    using L = Language;
    expect_names<L>({ { L::Auto, "auto" }, { L::Polish, "pl" }, { L::English, "en" } }, [](L value) { return as_str(value); });
    // The JSON word and the short code agree only for Auto; mixing them up would store "pl" where
    // "polish" is expected.
    expect_names<L>({ { L::Auto, "auto" }, { L::Polish, "polish" }, { L::English, "english" } }, [](L value) { return json_text(value); });
    using D = DeferredInsertShortcut;
    expect_names<D>({ { D::Disabled, "disabled" }, { D::CommandOptionV, "command_option_v" }, { D::CommandShiftV, "command_shift_v" },
                        { D::CommandControlV, "command_control_v" } },
        [](D value) { return as_str(value); });
    expect_names<D>({ { D::Disabled, "Disabled" }, { D::CommandOptionV, "⌘⌥V" }, { D::CommandShiftV, "⌘⇧V" }, { D::CommandControlV, "⌘⌃V" } },
        [](D value) { return label(value); });
    using C = ChannelModifier;
    expect_names<C>({ { C::Ctrl, "ctrl" }, { C::Fn, "fn" }, { C::Off, "off" } }, [](C value) { return as_str(value); });
}
