#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>

#include <palavo/os/accessibility.h>
#include <palavo/os/selection.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

#include "gtk_desk.h"
#include "peer.h"

namespace palavo::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The GTK fixture on a private X server, its toolkit on a private bus that
// serves as session and accessibility bus at once.
class AtspiFocus : public GtkDeskTest {
protected:
    void SetUp() override
    {
        open_desk(std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/gtk_target.py");
        if (!desk_open())
            return;
        a11y = make_atspi_accessibility(desktop);
    }

    // Polls until the focused field reads `want` (the toolkit sets the
    // focused state when its window gets the X focus, a moment later).
    FocusedInputField settle(FocusedInputField want)
    {
        auto const deadline = Clock::now() + 20s;
        FocusedInputField seen = focused_input_field(*a11y);
        while (seen != want && Clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            seen = focused_input_field(*a11y);
        }
        return seen;
    }

    std::shared_ptr<Accessibility> a11y;
};

TEST_F(AtspiFocus, EntryPasswordAndDisabledFields)
{
    EXPECT_EQ(target->ask("focus")["ok"], true);
    EXPECT_EQ(settle(FocusedInputField::Text), FocusedInputField::Text);
    auto const entry = StopPasteTarget::capture(*a11y);
    ASSERT_TRUE(entry.element);
    EXPECT_FALSE(entry.element->bus_name.empty());
    EXPECT_EQ(entry.field, FocusedInputField::Text);
    EXPECT_TRUE(entry.matches_app_name(*a11y, "palavotarget"));

    // The caret of the entry lies on the screen.
    auto caret = a11y->caret_position(focus_call_timeout);
    ASSERT_TRUE(caret);
    EXPECT_GE(caret->x, 0);
    EXPECT_GT(caret->y, 0);

    EXPECT_EQ(target->ask("focus-password")["ok"], true);
    EXPECT_EQ(settle(FocusedInputField::Secure), FocusedInputField::Secure);
    EXPECT_TRUE(stop_paste_target_changed(*a11y, entry, StopPasteTarget::capture(*a11y), true));

    // The entry, disabled, is no text field any more.
    EXPECT_EQ(target->ask("sensitive 0")["ok"], true);
    EXPECT_EQ(a11y->input_field_for_element(*entry.element, focus_call_timeout), FocusedInputField::NotText);
}

TEST_F(AtspiFocus, WithoutAnAccessibilityBusTheFieldIsUnobservedButTheWindowStillCounts)
{
    EXPECT_EQ(settle(FocusedInputField::Text), FocusedInputField::Text);
    a11y_env.reset();
    palavo::testing::ScopedEnv no_a11y("AT_SPI_BUS_ADDRESS", std::nullopt);
    auto fresh = make_atspi_accessibility(desktop);
    EXPECT_EQ(focused_input_field(*fresh), FocusedInputField::Unobserved);
    auto const target_now = StopPasteTarget::capture(*fresh);
    ASSERT_TRUE(target_now.element);
    EXPECT_TRUE(target_now.element->bus_name.empty());
    EXPECT_NE(target_now.element->window, 0u);
    EXPECT_EQ(target_now.field, FocusedInputField::Unobserved);
}

// This process in front, holding a bus connection that never reads: every
// call into it goes unanswered; then the GTK fixture again.
TEST_F(AtspiFocus, AnApplicationThatNeverAnswersIsUnobservedAndLeavesTheReaderUsable)
{
    EXPECT_EQ(settle(FocusedInputField::Text), FocusedInputField::Text);
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* silent = dbus_connection_open_private(bus.address().c_str(), &error);
    ASSERT_TRUE(silent && dbus_bus_register(silent, &error));
    auto front = std::make_shared<std::atomic<bool>>(true);
    struct Switching final : DesktopWrapper {
        std::shared_ptr<std::atomic<bool>> self;
        Switching(std::shared_ptr<Desktop> inner, std::shared_ptr<std::atomic<bool>> s)
            : DesktopWrapper(std::move(inner))
            , self(std::move(s))
        {
        }
        std::optional<FrontWindow> frontmost_window() override
        {
            if (*self)
                return FrontWindow { 0x500001, std::int32_t(::getpid()) };
            return DesktopWrapper::frontmost_window();
        }
    };
    auto reader = make_atspi_accessibility(std::make_shared<Switching>(desktop, front));
    for (int i = 0; i < 3; ++i) {
        auto const hung = StopPasteTarget::capture(*reader);
        ASSERT_TRUE(hung.element);
        EXPECT_EQ(hung.element->window, 0x500001u);
        EXPECT_EQ(hung.field, FocusedInputField::Unobserved);
    }
    *front = false;
    EXPECT_EQ(focused_input_field(*reader), FocusedInputField::Text);
    dbus_connection_close(silent);
    dbus_connection_unref(silent);
    dbus_error_free(&error);
}

} // namespace
} // namespace palavo::os
