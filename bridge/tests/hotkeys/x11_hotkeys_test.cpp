// The whole path on a private X server: XTest holds a bound Ctrl gesture,
// the listener's X11 source sees it, and the shell hears the take start.
#include <gtest/gtest.h>

#include <palavo/hotkeys/runtime_config.h>
#include <palavo/testing/xvfb.h>

#include "hotkey_harness.h"
#include "hotkeys.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace palavo::bridge {
namespace {

TEST(X11Hotkeys, AHeldCtrlBindingReachesTheShell)
{
    palavo::testing::XvfbDisplay xvfb;
    if (!xvfb.available())
        GTEST_SKIP() << "Xvfb unavailable: " << xvfb.reason();
    testing::HotkeyHarness h;
    hotkeys::configure_hotkey_listener({});
    PalavoHotkeys hotkeys;
    hotkeys.set_listener(h.listener);
    auto started = h.run(hotkeys.start());
    ASSERT_TRUE(started.has_value()) << started.error().display();
    auto config = hotkeys::get_hotkey_runtime_config();
    config.bindings = { config::ShortcutBinding::HoldCtrl, config::ShortcutBinding::DoubleLeftOption,
        config::ShortcutBinding::DoubleRightOption };
    hotkeys::apply_hotkey_runtime_config(config);

    auto* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto ctrl = XKeysymToKeycode(display, XK_Control_L);
    XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(h.listener->wait_for("preparing"));
    // The hold's start waits out its delay with the preparing overlay up:
    // the take is announced when it starts and stopped on the release. The
    // key stays down until the start, however long this machine takes (a
    // release before it cancels the hold).
    EXPECT_TRUE(h.listener->wait_for("started"));
    XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(h.listener->wait_for("stopped"));
    auto const calls = h.listener->calls();
    EXPECT_EQ(std::count(calls.begin(), std::find(calls.begin(), calls.end(), "started"), "stopped"), 0)
        << ::testing::PrintToString(calls);
    XCloseDisplay(display);
    hotkeys.stop(); // the listener goes before its server
}

} // namespace
} // namespace palavo::bridge
