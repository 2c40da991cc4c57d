#include <gtest/gtest.h>

#include <palavo/os/clipboard.h>
#include <palavo/os/selection.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <palavo/os/png_codec.h>

namespace palavo::os {
namespace {

using palavo::os::testing::FakeDesktop;
using palavo::os::testing::PostedKey;
using palavo::testing::ScopedEnv;
using namespace std::chrono_literals;

class Selection : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_last_foreign_frontmost();
        desktop->set_frontmost("Editor");
        desktop->set_clipboard_text("before");
    }
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<palavo::testing::LogCapture> log = palavo::testing::log_capture("trace");
};

TEST_F(Selection, LongSelectionIsCutToTheLimit)
{
    desktop->set_selected_text("  " + std::string(30000, 'x') + "\n");
    auto context = capture_assistive_context(*desktop);
    EXPECT_EQ(context.app_name, "Editor");
    EXPECT_EQ(context.selected_text, std::string(20000, 'x') + "\xE2\x80\xA6");
    EXPECT_TRUE(desktop->posted_keys().empty());
    ScopedEnv unlimited("ASSISTIVE_CONTEXT_MAX_CHARS", "0");
    EXPECT_EQ(capture_assistive_context(*desktop).selected_text, std::string(30000, 'x'));
}

TEST_F(Selection, CopyFallbackReadsTheCopyAndRestoresTheClipboard)
{
    desktop->set_selected_text("   ");
    desktop->on_copy(ClipboardContent { " copied words ", std::nullopt });
    auto context = capture_assistive_context(*desktop);
    EXPECT_EQ(context.selected_text, "copied words");
    EXPECT_EQ(desktop->posted_keys(), (std::vector<PostedKey> { { key_code_c, true, false }, { key_code_c, false, false } }));
    EXPECT_EQ(desktop->clipboard().text, "before");
    EXPECT_TRUE(log->mentions("trying Cmd+C fallback"));
}

TEST_F(Selection, CopyFallbackWithoutAMaximumKeepsEverything)
{
    ScopedEnv unlimited("ASSISTIVE_CONTEXT_MAX_CHARS", "0");
    desktop->on_copy(ClipboardContent { std::string(25000, 'y'), std::nullopt });
    EXPECT_EQ(capture_assistive_context(*desktop).selected_text, std::string(25000, 'y'));
}

TEST_F(Selection, UnchangedChangeCountMeansNoSelectionAndAnUntouchedClipboard)
{
    // Nothing copies: the count stays.
    auto writes = desktop->clipboard_writes();
    auto context = capture_assistive_context(*desktop);
    EXPECT_FALSE(context.selected_text);
    EXPECT_EQ(desktop->clipboard_writes(), writes);
    EXPECT_TRUE(log->mentions("pasteboard changeCount unchanged"));
}

TEST_F(Selection, WithoutAChangeCountTheSameTextIsNoSelectionButIsRestored)
{
    desktop->set_change_count_available(false);
    desktop->on_copy(ClipboardContent { " before\n", std::nullopt });
    auto writes = desktop->clipboard_writes();
    auto context = capture_assistive_context(*desktop);
    EXPECT_FALSE(context.selected_text);
    EXPECT_EQ(desktop->clipboard().text, "before");
    EXPECT_EQ(desktop->clipboard_writes(), writes + 1);
    EXPECT_TRUE(log->mentions("clipboard unchanged (changeCount unavailable); treating as no selection"));
}

TEST_F(Selection, CopiedImageIsKeptWithoutText)
{
    RgbaImage image { 2, 1, { 1, 2, 3, 4, 5, 6, 7, 8 } };
    desktop->on_copy(ClipboardContent { std::nullopt, image });
    auto captured = capture_assistive_context_with_image_with_prior_frontmost(*desktop, std::nullopt);
    EXPECT_FALSE(captured.context.selected_text);
    ASSERT_TRUE(captured.image_png);
    EXPECT_EQ(*decode_png(*captured.image_png), image);
    EXPECT_EQ(desktop->clipboard().text, "before");
}

TEST_F(Selection, FallbackSwitchAndTerminals)
{
    desktop->on_copy(ClipboardContent { "copied", std::nullopt });
    struct Case {
        std::optional<std::string> fallback;
        std::string frontmost;
        bool copies;
    };
    for (auto const& c : std::vector<Case> {
             { "Off", "Editor", false },
             { "FALSE", "Editor", false },
             { "0", "Editor", false },
             { " off", "Editor", true },
             { "yes", "Editor", true },
             { std::nullopt, "xterm", false },
             { std::nullopt, "gnome-terminal-server", false },
             { std::nullopt, "iTerm2", false },
         }) {
        ScopedEnv env("ASSISTIVE_CONTEXT_COPY_FALLBACK", c.fallback);
        desktop->set_frontmost(c.frontmost);
        auto keys = desktop->posted_keys().size();
        auto context = capture_assistive_context(*desktop);
        EXPECT_EQ(desktop->posted_keys().size() > keys, c.copies) << c.fallback.value_or("(unset)") << " " << c.frontmost;
        EXPECT_EQ(context.selected_text.has_value(), c.copies) << c.fallback.value_or("(unset)") << " " << c.frontmost;
    }
}

TEST_F(Selection, RefusedCopyKeepsNoSelectionAndTheClipboard)
{
    desktop->fail_key_posting("not allowed");
    auto writes = desktop->clipboard_writes();
    EXPECT_FALSE(capture_assistive_context(*desktop).selected_text);
    EXPECT_EQ(desktop->clipboard_writes(), writes);
    EXPECT_TRUE(log->mentions("Assistive context: failed to simulate Cmd+C: not allowed"));
}

TEST_F(Selection, PalavoInFrontActivatesThePriorApplication)
{
    desktop->set_frontmost("Palavo");
    desktop->set_running_apps({ "Editor" });
    desktop->set_selected_text("chosen");
    auto context = capture_assistive_context_with_prior_frontmost(*desktop, "  editor ");
    EXPECT_EQ(context.app_name, "editor");
    EXPECT_EQ(desktop->activations(), std::vector<std::string> { "editor" });
    EXPECT_EQ(desktop->frontmost_app_name(), "Editor");
    EXPECT_EQ(context.selected_text, "chosen");

    // Palavo in front and no prior: nothing is read.
    desktop->set_frontmost("Palavo");
    auto own = capture_assistive_context(*desktop);
    EXPECT_EQ(own.app_name, "Palavo");
    EXPECT_FALSE(own.selected_text);
}

TEST_F(Selection, DisabledCaptureIsEmpty)
{
    ScopedEnv off("ASSISTIVE_CONTEXT_ENABLED", "no");
    desktop->set_selected_text("chosen");
    EXPECT_EQ(capture_assistive_context(*desktop), AssistiveContext {});
    EXPECT_EQ(capture_frontmost_app_only(*desktop), AssistiveContext {});
}

TEST_F(Selection, ForeignFrontmostCountsForThreeSeconds)
{
    desktop->set_frontmost("Mail");
    EXPECT_EQ(capture_frontmost_app_only(*desktop).app_name, "Mail");
    desktop->set_frontmost("Palavo");
    desktop->advance(2s);
    EXPECT_EQ(capture_frontmost_app_only(*desktop).app_name, "Mail");
    desktop->advance(1s);
    EXPECT_EQ(capture_frontmost_app_only(*desktop).app_name, "Mail");
    desktop->advance(1ms);
    EXPECT_EQ(capture_frontmost_app_only(*desktop).app_name, std::nullopt);
    // A given prior wins over the store; Palavo as prior does not count.
    EXPECT_EQ(capture_frontmost_app_only_with_prior_frontmost(*desktop, "Notes").app_name, "Notes");
    EXPECT_EQ(capture_frontmost_app_only_with_prior_frontmost(*desktop, "palavo").app_name, std::nullopt);
}

TEST_F(Selection, ForeignFrontmostWithoutTheCurrentApplication)
{
    desktop->set_frontmost("Mail");
    capture_frontmost_app_only(*desktop);
    ScopedEnv no_app("ASSISTIVE_CONTEXT_INCLUDE_APP", "off");
    desktop->advance(4s);
    EXPECT_EQ(capture_frontmost_app_only(*desktop).app_name, std::nullopt);
}

TEST(SelectionNames, ResolveEffectiveFrontmost)
{
    struct Case {
        std::optional<std::string_view> current;
        std::optional<std::string_view> prior;
        std::optional<std::string> name;
        bool used_prior;
    };
    for (auto const& c : std::vector<Case> {
             { "Mail", "Notes", "Mail", false },
             { std::nullopt, " Notes ", "Notes", true },
             { "  ", "Notes", "Notes", true },
             { "PALAVO", "Notes", "Notes", true },
             { "Palavo", "palavo", "Palavo", false },
             { std::nullopt, "Palavo", std::nullopt, false },
             { std::nullopt, std::nullopt, std::nullopt, false },
         }) {
        auto got = resolve_effective_frontmost_app(c.current, c.prior);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.used_prior, c.used_prior);
    }
    EXPECT_EQ(normalized_app_name(" a "), "a");
    EXPECT_EQ(normalized_app_name(" "), std::nullopt);
    EXPECT_TRUE(is_palavo_app(" PaLaVo\t"));
    EXPECT_FALSE(is_palavo_app("Palavo2"));
}

TEST(SelectionNames, EnvFlag)
{
    for (auto const& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>> {
             { std::nullopt, true }, { "0", false }, { "False", false }, { "NO", false }, { "off", false },
             { " off", true }, { "off ", true }, { "1", true }, { "", true }, { std::string("\xFF"), true } }) {
        ScopedEnv env("PALAVO_TEST_FLAG", value);
        EXPECT_EQ(env_flag("PALAVO_TEST_FLAG"), on) << value.value_or("(unset)");
    }
}

TEST(SelectionWait, WaitsForTheFrontmostOnVirtualTime)
{
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->set_frontmost("Mail");
    auto start = desktop->now();
    EXPECT_FALSE(wait_for_frontmost_app(*desktop, "Notes", 0ms));
    EXPECT_EQ(desktop->now(), start);
    EXPECT_TRUE(wait_for_frontmost_app(*desktop, " mail ", 0ms));
    EXPECT_FALSE(wait_for_frontmost_app(*desktop, "Notes", 200ms));
    EXPECT_EQ(desktop->now() - start, 200ms);
    EXPECT_FALSE(wait_for_frontmost_app(*desktop, "  ", 200ms));
    EXPECT_FALSE(activate_app_by_name(*desktop, "Palavo"));
    EXPECT_TRUE(desktop->activations().empty());
}

} // namespace
} // namespace palavo::os
