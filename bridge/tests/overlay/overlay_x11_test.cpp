// An overlay Insert on a private X desktop: Xvfb, one bus serving as session
// and accessibility bus, and the GTK target with its text entry focused and
// latched as the take's target. The controller runs on the X11 desktop and
// the AT-SPI accessibility, as the product does.
#include <gtest/gtest.h>

#include <palavo/os/accessibility.h>
#include <palavo/os/desktop.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/xvfb.h>

#include "controller_deps.h"
#include "hotkeys/hotkey_harness.h"
#include "overlay/overlay_ops.h"
#include "gtk_desk.h"
#include "peer.h"

namespace palavo::bridge::overlay {
namespace {

using namespace std::chrono_literals;

class OverlayX11 : public os::GtkDeskTest {
protected:
    void SetUp() override
    {
        open_desk(PALAVO_GTK_TARGET);
        if (!desk_open())
            return;
        ASSERT_EQ(target->ask("focus")["ok"], true);

        h = std::make_unique<bridge::testing::HotkeyHarness>();
        os::install_shared_desktop(desktop);
        os::clear_deferred_insert();
        set_controller_deps_factory(
            [this] { return bridge::testing::controller_deps(desktop, os::make_atspi_accessibility(desktop), h->dir.path() / "data"); });
    }

    void TearDown() override
    {
        os::clear_deferred_insert();
        set_controller_deps_factory({});
        h.reset();
        if (target)
            target->write_line("quit");
    }

    std::unique_ptr<bridge::testing::HotkeyHarness> h;
};

TEST_F(OverlayX11, TheLatchedWindowReceivesTheInsertedText)
{
    auto controller = h->controller();
    controller->trigger_app.set("PalavoTarget");
    auto result = h->run(paste_text("  hello from the overlay "));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, PlPasteOutcome::PasteRequested) << "armed: " << (os::deferred_insert_entry() ? "yes" : "no");
    EXPECT_EQ(result->target_app_name, "PalavoTarget");
    std::string text;
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        text = target->ask("get")["text"].get<std::string>();
        if (!text.empty())
            break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(text, "hello from the overlay");
    EXPECT_FALSE(os::deferred_insert_entry()) << "a delivered paste arms nothing";
}

} // namespace
} // namespace palavo::bridge::overlay
