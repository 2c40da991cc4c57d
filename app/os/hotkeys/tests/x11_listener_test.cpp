// The listener against a private X server: XTest types from the test's own
// connection while a plain window of the test holds the focus.
#include <palavo/hotkeys/listener.h>

#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

#include <palavo/base/synthetic_keys.h>
#include <palavo/hotkeys/runtime_config.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/xvfb.h>

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace palavo::hotkeys {

// Defined with the detector tests.
void PrintTo(HotkeyEvent const& event, std::ostream* out);

namespace {

using namespace std::chrono_literals;
using config::ShortcutBinding;

HotkeyEvent x11_listener_channel(std::uint8_t digit) { return HotkeyEvent { HotkeyEvent::AgentChannel { digit } }; }
HotkeyEvent gesture(AgentGestureInput input) { return HotkeyEvent { HotkeyEvent::AgentGesture { input } }; }

// The test's own connection: a focused window that records what reaches it, and XTest.
class Desk {
public:
    Desk()
    {
        m_display = XOpenDisplay(nullptr);
        if (!m_display)
            return;
        int event = 0, error = 0, major = 0, minor = 0;
        m_xtest = XTestQueryExtension(m_display, &event, &error, &major, &minor);
        auto root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 1024, 768, 0, 0, 0);
        XSelectInput(m_display, m_window, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapWindow(m_display, m_window);
        XEvent e;
        do
            XNextEvent(m_display, &e);
        while (e.type != MapNotify);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XTestFakeMotionEvent(m_display, 0, 500, 400, CurrentTime);
        XSync(m_display, False);
    }
    ~Desk()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool ready() const { return m_display && m_xtest; }

    KeyCode code(KeySym sym) const { return XKeysymToKeycode(m_display, sym); }
    void key(KeySym sym, bool press, unsigned long delay_ms = 0)
    {
        XTestFakeKeyEvent(m_display, code(sym), press, delay_ms);
        XSync(m_display, False);
    }
    void tap(KeySym sym)
    {
        key(sym, true);
        key(sym, false);
    }
    void click(unsigned button)
    {
        XTestFakeButtonEvent(m_display, button, True, 0);
        XTestFakeButtonEvent(m_display, button, False, 0);
        XSync(m_display, False);
    }

    // The window's events until the release of `sentinel` (typed now), which is left out.
    std::vector<XEvent> events_until_sentinel(KeySym sentinel = XK_x)
    {
        tap(sentinel);
        std::vector<XEvent> seen;
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (XPending(m_display) == 0) {
                pollfd pfd { ConnectionNumber(m_display), POLLIN, 0 };
                ::poll(&pfd, 1, 100);
                continue;
            }
            XEvent e;
            XNextEvent(m_display, &e);
            if (e.type == KeyRelease && e.xkey.keycode == code(sentinel))
                return seen;
            if ((e.type == KeyPress && e.xkey.keycode == code(sentinel)) || e.type == ConfigureNotify)
                continue;
            seen.push_back(e);
        }
        ADD_FAILURE() << "the sentinel key never reached the window";
        return seen;
    }

    // Waits until the pointer is grabbed by someone else (true) or free (false).
    bool wait_pointer(bool grabbed_elsewhere)
    {
        for (int i = 0; i < 2000; ++i) {
            int status = XGrabPointer(m_display, m_window, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
            if (status == GrabSuccess)
                XUngrabPointer(m_display, CurrentTime);
            XSync(m_display, False);
            if ((status == AlreadyGrabbed) == grabbed_elsewhere)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Display* display() const { return m_display; }

private:
    Display* m_display { nullptr };
    Window m_window { 0 };
    bool m_xtest { false };
};

std::size_t count_key(std::vector<XEvent> const& events, KeyCode code)
{
    std::size_t n = 0;
    for (auto const& e : events)
        n += (e.type == KeyPress || e.type == KeyRelease) && e.xkey.keycode == code;
    return n;
}

std::size_t count_buttons(std::vector<XEvent> const& events)
{
    std::size_t n = 0;
    for (auto const& e : events)
        n += e.type == ButtonPress || e.type == ButtonRelease;
    return n;
}

class X11Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        xvfb = std::make_unique<testing::XvfbDisplay>();
        if (!xvfb->available())
            GTEST_SKIP() << "Xvfb unavailable: " << xvfb->reason();
        HotkeyRuntimeConfig config;
        config.bindings = { ShortcutBinding::HoldFn, ShortcutBinding::DoubleLeftOption, ShortcutBinding::DoubleRightOption };
        config.fn_tap = true;
        apply_hotkey_runtime_config(config);
        set_agent_gesture_capture(false);
        configure_hotkey_listener({});
    }
    void TearDown() override
    {
        // The listener goes before its server.
        shutdown_global_hotkey_manager();
        xvfb.reset();
    }
    HotkeyEvent next()
    {
        auto event = events->pop_for(20s);
        EXPECT_TRUE(event) << "no event within 20 seconds";
        return event.value_or(HotkeyEvent { HotkeyEvent::ShowAgent {} });
    }

    std::unique_ptr<testing::XvfbDisplay> xvfb;
    HotkeyEventSender events { std::make_shared<HotkeyEventQueue>() };
};

TEST_F(X11Listener, ChannelChordIsSwallowedAndPlainDigitsPass)
{
    auto log = testing::log_capture("info");
    log->clear();
    Desk desk;
    ASSERT_TRUE(desk.ready());
    auto installed = install_global_hotkey_manager(events);
    ASSERT_TRUE(installed) << installed.error();

    desk.key(XK_Control_L, true);
    desk.tap(XK_5);
    desk.key(XK_Control_L, false);
    EXPECT_EQ(next(), x11_listener_channel(5));
    EXPECT_EQ(count_key(desk.events_until_sentinel(), desk.code(XK_5)), 0u);

    // A plain 5, Control+Super+5 and typed "1234" reach the window and make no event.
    desk.tap(XK_5);
    desk.key(XK_Control_L, true);
    desk.key(XK_Super_L, true);
    desk.tap(XK_5);
    desk.key(XK_Super_L, false);
    desk.key(XK_Control_L, false);
    for (KeySym sym : { XK_1, XK_2, XK_3, XK_4 })
        desk.tap(sym);
    auto seen = desk.events_until_sentinel();
    EXPECT_EQ(count_key(seen, desk.code(XK_5)), 4u);
    EXPECT_EQ(count_key(seen, desk.code(XK_3)), 2u);
    desk.key(XK_Control_L, true);
    desk.tap(XK_9);
    desk.key(XK_Control_L, false);
    EXPECT_EQ(next(), x11_listener_channel(9));
    EXPECT_EQ(events->size(), 0u);

    // The chord's event comes with the press; the release is logged when the
    // listener reads it, which may be after the event reached us.
    for (int i = 0; i < 2000 && log->count("key=digit_9") < 2; ++i)
        std::this_thread::sleep_for(10ms);
    shutdown_global_hotkey_manager();
    EXPECT_EQ(log->count("key=digit_9"), 2u) << log->text();
    for (auto digit : { "digit_1", "digit_2", "digit_3", "digit_4" })
        EXPECT_EQ(log->count(digit), 0u) << digit;
}

TEST_F(X11Listener, FnHeldIsAHoldAndNeverReachesTheWindow)
{
    Desk desk;
    ASSERT_TRUE(desk.ready());
    ASSERT_NE(desk.code(XK_Menu), 0);
    ASSERT_TRUE(install_global_hotkey_manager(events));
    // The server holds the release back for a second, so the hold's length does not depend on this machine's load.
    desk.key(XK_Menu, true);
    desk.key(XK_Menu, false, 1000);
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::Hold { HoldAction::Down, HoldMode::Raw } }));
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::Hold { HoldAction::Up, HoldMode::Raw } }));
    EXPECT_EQ(count_key(desk.events_until_sentinel(), desk.code(XK_Menu)), 0u);
}

// The copy shortcut the take's start sends while Fn is still held: its Ctrl
// is this process's own and must neither end the hold nor start it again.
TEST_F(X11Listener, OwnShortcutKeysDuringAHoldAreNoGesture)
{
    Desk desk;
    ASSERT_TRUE(desk.ready());
    ASSERT_TRUE(install_global_hotkey_manager(events));
    auto const ctrl = desk.code(XK_Control_L);
    desk.key(XK_Menu, true);
    expect_synthetic_key(ctrl, true);
    desk.key(XK_Control_L, true);
    expect_synthetic_key(ctrl, false);
    desk.key(XK_Control_L, false);
    desk.key(XK_Menu, false, 1000);
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::Hold { HoldAction::Down, HoldMode::Raw } }));
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::Hold { HoldAction::Up, HoldMode::Raw } }));
    // A Ctrl of the user's afterwards still counts.
    EXPECT_FALSE(take_synthetic_key(ctrl, true));
}

TEST_F(X11Listener, ChooserCaptureTakesOneClickEscapeAndTheWheel)
{
    Desk desk;
    ASSERT_TRUE(desk.ready());
    ASSERT_TRUE(install_global_hotkey_manager(events));

    set_agent_gesture_capture(true);
    ASSERT_TRUE(desk.wait_pointer(true));
    desk.click(Button1);
    EXPECT_EQ(next(), gesture(AgentGestureInput::left_click()));
    EXPECT_FALSE(agent_gesture_capture_active());
    ASSERT_TRUE(desk.wait_pointer(false));
    EXPECT_EQ(count_buttons(desk.events_until_sentinel()), 0u);
    desk.click(Button1);
    EXPECT_EQ(count_buttons(desk.events_until_sentinel()), 2u);
    // The listener reads that click on its own connection: let it finish
    // before the next capture, or it would take the click for the chooser's.
    desk.key(XK_Control_L, true);
    desk.tap(XK_1);
    desk.key(XK_Control_L, false);
    EXPECT_EQ(next(), x11_listener_channel(1));

    set_agent_gesture_capture(true);
    ASSERT_TRUE(desk.wait_pointer(true));
    desk.click(Button5);
    EXPECT_EQ(next(), gesture(AgentGestureInput::scroll(1)));
    desk.tap(XK_Escape);
    EXPECT_EQ(next(), gesture(AgentGestureInput::cancel()));
    ASSERT_TRUE(desk.wait_pointer(false));
    auto seen = desk.events_until_sentinel();
    EXPECT_EQ(count_buttons(seen), 0u);
    EXPECT_EQ(count_key(seen, desk.code(XK_Escape)), 0u);
    EXPECT_EQ(events->size(), 0u);
}

TEST_F(X11Listener, LostServerEndsTheListener)
{
    auto log = testing::log_capture("info");
    log->clear();
    ASSERT_TRUE(install_global_hotkey_manager(events));
    xvfb->stop();
    for (int i = 0; i < 2000 && log->count("CGEventTap run loop exited") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log->count("CGEventTap error: X server connection lost"), 1u) << log->text();
    // The manager stays until it is shut down or refreshed.
    EXPECT_TRUE(is_global_hotkey_manager_active());
    shutdown_global_hotkey_manager();
    EXPECT_FALSE(is_global_hotkey_manager_active());
}

} // namespace
} // namespace palavo::hotkeys
