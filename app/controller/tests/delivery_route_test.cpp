#include <palavo/controller/delivery_route.h>

#include <palavo/os/desktop.h>
#include <palavo/os/testing/fake_accessibility.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/log_capture.h>

#include <gtest/gtest.h>

using namespace palavo::controller;
using palavo::config::PasteMode;
using F = palavo::os::FocusedInputField;
using I = DeliveryIntent;
using R = DeliveryRoute;

namespace {

DeliveryRouteInput text_into(F field, PasteMode mode = PasteMode::Safe)
{
    DeliveryRouteInput in;
    in.has_text = true;
    in.field = field;
    in.paste_mode = mode;
    return in;
}

template<typename Change>
DeliveryRouteInput with(DeliveryRouteInput in, Change change)
{
    change(in);
    return in;
}

TEST(DeliveryRoute, ObservedTargetReadsTheFieldThroughTheProcessWideAccessibility)
{
    auto a11y = std::make_shared<palavo::os::testing::FakeAccessibility>();
    a11y->set_frontmost(42);
    a11y->set_focus(42, palavo::os::testing::element("/entry"), F::Secure);
    palavo::os::install_shared_accessibility(a11y);
    auto desktop = std::make_shared<palavo::os::testing::FakeDesktop>();
    desktop->set_frontmost("xterm");
    auto const process_wide = [] { return palavo::os::focused_input_field(); };
    EXPECT_EQ(observe_paste_target(*desktop, std::nullopt, process_wide), (PasteTarget { true, F::Secure }));
    a11y->set_focus(42, std::nullopt);
    EXPECT_EQ(observe_paste_target(*desktop, std::nullopt, process_wide), (PasteTarget { true, F::Unobserved }));
    palavo::os::install_shared_accessibility(nullptr);
}

} // namespace

TEST(DeliveryRoute, DecisionTable)
{
    auto const text = text_into(F::Text);
    auto const empty = with(text, [](auto& in) { in.has_text = false; });
    auto const no_speech = with(text, [](auto& in) { in.no_speech = true; });
    auto const off = with(text, [](auto& in) { in.paste_mode = PasteMode::Off; });
    auto const comfort_not_text = text_into(F::NotText, PasteMode::Comfort);
    auto const self = with(text, [](auto& in) { in.paste_into_self = true; });
    auto const secure = text_into(F::Secure, PasteMode::Comfort);
    auto const command_in_terminal = with(text_into(F::Text, PasteMode::Comfort), [](auto& in) {
        in.looks_executable = true;
        in.terminal = true;
    });
    auto const command_elsewhere = with(text, [](auto& in) { in.looks_executable = true; });
    auto const terminal_prose = with(text, [](auto& in) { in.terminal = true; });
    auto const live = with(text, [](auto& in) { in.live_stream_session = true; });
    auto const quality = with(text, [](auto& in) { in.quality_commit_pending = true; });
    auto const live_self_secure = with(secure, [](auto& in) {
        in.live_stream_session = true;
        in.paste_into_self = true;
    });
    struct Case {
        I intent;
        DeliveryRouteInput in;
        R route;
        std::string_view reason;
    };
    Case const cases[] = {
        { I::AgentVoice, empty, R::ArchiveOnly, "empty_or_no_speech" },
        { I::OverlayToAgent, empty, R::ArchiveOnly, "empty_or_no_speech" },
        { I::OverlayInsert, no_speech, R::ArchiveOnly, "empty_or_no_speech" },
        { I::OrientDictation, empty, R::ArchiveOnly, "empty_or_no_speech" },
        { I::AgentVoice, command_in_terminal, R::AgentComposer, "assistive_first_class" },
        { I::NotesOnly, text, R::ArchiveOnly, "notes_save_only" },
        { I::OverlayToAgent, secure, R::AgentComposer, "explicit_to_agent" },
        { I::OverlayInsert, with(off, [](auto& in) { in.field = F::Unobserved; }), R::ClipboardPaste, "explicit_insert" },
        { I::OverlayInsert, with(secure, [](auto& in) { in.paste_into_self = true; }), R::DeferredInsert, "refuse_paste_into_self" },
        { I::OverlayInsert, with(secure, [](auto& in) { in.looks_executable = in.terminal = true; }), R::ClipboardHold, "hold_secure_field" },
        { I::OverlayInsert, command_in_terminal, R::ClipboardHold, "hold_executable" },
        { I::OverlayInsert, command_elsewhere, R::ClipboardPaste, "explicit_insert" },
        { I::OrientDictation, with(live_self_secure, [](auto& in) { in.paste_mode = PasteMode::Off; }), R::ArchiveOnly, "paste_mode_off" },
        { I::OrientFormat, live, R::ArchiveOnly, "live_stream_session" },
        { I::OrientDictation, with(quality, [](auto& in) { in.paste_into_self = true; }), R::ArchiveOnly, "quality_commit_pending" },
        { I::OrientFormat, with(self, [](auto& in) { in.field = F::Secure; }), R::DeferredInsert, "refuse_paste_into_self" },
        { I::OrientDictation, with(secure, [](auto& in) { in.looks_executable = in.terminal = true; }), R::ClipboardHold, "hold_secure_field" },
        { I::OrientDictation, command_in_terminal, R::ClipboardHold, "hold_executable" },
        { I::OrientFormat, command_elsewhere, R::ClipboardPaste, "paste_safe" },
        { I::OrientDictation, terminal_prose, R::ClipboardPaste, "paste_safe" },
        { I::OrientDictation, comfort_not_text, R::ClipboardPaste, "paste_comfort" },
        { I::OrientDictation, text_into(F::Unobserved, PasteMode::Comfort), R::ClipboardPaste, "paste_comfort" },
        { I::OrientFormat, text, R::ClipboardPaste, "paste_safe" },
        { I::OrientDictation, text_into(F::NotText), R::ClipboardHold, "hold_no_text_field" },
        { I::OrientFormat, text_into(F::Unobserved), R::ClipboardHold, "hold_field_unobserved" },
    };
    for (auto const& c : cases) {
        auto const d = resolve_delivery_route(c.intent, c.in);
        EXPECT_EQ(as_str(d.route), as_str(c.route)) << as_str(c.intent) << " " << c.reason;
        EXPECT_EQ(d.reason, c.reason) << as_str(c.intent);
    }
}

TEST(DeliveryRoute, LogLineAndHoldNotices)
{
    DeliveryDecision const held { "hold_executable", R::ClipboardHold };
    EXPECT_EQ(format_delivery_route_line(I::OrientDictation, held, "xterm"),
        "delivery_route: intent=orient_dictation route=clipboard_hold reason=hold_executable target=xterm");
    EXPECT_EQ(format_delivery_route_line(I::OverlayInsert, { "explicit_insert", R::ClipboardPaste }, std::nullopt),
        "delivery_route: intent=overlay_insert route=clipboard_paste reason=explicit_insert target=-");

    struct Case {
        DeliveryDecision decision;
        std::optional<std::string_view> notice;
    };
    Case const cases[] = {
        { held, "Held: this looks like a shell command. It is waiting in Deferred Paste." },
        { { "hold_secure_field", R::ClipboardHold }, "Held: a password field has focus. It is waiting in Deferred Paste." },
        { { "hold_no_text_field", R::ClipboardHold }, "Held: no text field had focus. It is waiting in Deferred Paste." },
        { { "hold_field_unobserved", R::ClipboardHold }, "Held: Palavo could not confirm a text field. It is waiting in Deferred Paste." },
        { { "hold_executable", R::DeferredInsert }, std::nullopt },
        { { "paste_safe", R::ClipboardPaste }, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(paste_hold_notice(c.decision), c.notice) << c.decision.reason;

    auto log = palavo::testing::log_capture("info");
    palavo::os::testing::FakeDesktop desktop;
    announce_paste_hold(desktop, "Held: this looks like a shell command.");
    EXPECT_EQ(log->count("paste held in deferred buffer"), 1u);
    EXPECT_EQ(desktop.notifications(),
        (std::vector<std::pair<std::string, std::string>> { { "Palavo deferred the paste", "Held: this looks like a shell command." } }));
}

TEST(DeliveryRoute, ExecutableContentGuard)
{
    struct Case {
        std::string_view text;
        bool executable;
    };
    Case const cases[] = {
        { "git status", true },
        { "echo $HOME", true },
        { "FOO=1 make x.o", true },
        { "$ git push", true },
        { "$ hello there", true },
        { "cat notes.txt", true },
        { "ls | grep x", true },
        { "x > ./f", true },
        { "a `rm b`", true },
        { "kill 4242", true },
        { "open ~/notes", true },
        { "Git Status", true },
        { "first line is prose\n  sudo reboot  ", true },
        { "run it && done", true },
        { "why not; cd there", true },
        { "echo hello", false },
        { "$ ", false },
        { "$", false },
        { "say hello.", false },
        { "open the door", false },
        { "FOO=1", false },
        { "1X=2 git", false },
        { "the `quoted words` here", false },
        { "a > b", false },
        { "make", false },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(looks_executable(c.text), c.executable) << "'" << c.text << "'";

    EXPECT_TRUE(is_env_assignment("_A1=x"));
    EXPECT_FALSE(is_env_assignment("=x"));
    EXPECT_FALSE(is_env_assignment("A-B=x"));
    EXPECT_TRUE(command_follows("this | Cat", '|'));
    EXPECT_FALSE(command_follows("this | that", '|'));
}

TEST(DeliveryRoute, TerminalNames)
{
    EXPECT_TRUE(palavo::os::is_terminal_app(" kitty "));
    EXPECT_TRUE(palavo::os::is_terminal_app("KONSOLE"));
    EXPECT_TRUE(palavo::os::is_terminal_app("QM Terminal"));
    EXPECT_FALSE(palavo::os::is_terminal_app("TextEdit"));
}

TEST(DeliveryRoute, PasteTargetFromTheFrontmostApplication)
{
    struct Case {
        std::optional<std::string> front;
        std::optional<std::string_view> fallback;
        PasteTarget expected;
        bool field_read;
    };
    Case const cases[] = {
        { "xterm", std::nullopt, { true, F::Secure }, true },
        { "TextEdit", "kitty", { false, F::Secure }, true },
        { "Palavo", "kitty", { true, F::Unobserved }, false },
        { "Palavo", "TextEdit", { false, F::Unobserved }, false },
        { "  ", " Alacritty ", { true, F::Unobserved }, false },
        { std::nullopt, std::nullopt, { false, F::Unobserved }, false },
    };
    for (auto const& c : cases) {
        auto desktop = std::make_shared<palavo::os::testing::FakeDesktop>();
        desktop->set_frontmost(c.front);
        bool read = false;
        auto const target = observe_paste_target(*desktop, c.fallback, [&] {
            read = true;
            return F::Secure;
        });
        EXPECT_EQ(target, c.expected) << c.front.value_or("(none)");
        EXPECT_EQ(read, c.field_read) << c.front.value_or("(none)");
    }
}
