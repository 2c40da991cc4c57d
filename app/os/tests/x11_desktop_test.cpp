#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include <palavo/base/child.h>
#include <palavo/os/clipboard.h>
#include <palavo/os/selection.h>
#include <palavo/testing/eventually.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/programs.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/x_event_pump.h>
#include <palavo/testing/xvfb.h>

#include "peer.h"
#include "x11_selection.h"
#include <palavo/os/png_codec.h>

namespace palavo::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto bound = 20s;

// The test's own view of the server.
class Probe {
public:
    Probe()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~Probe()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    Display* display() const { return m_display; }
    Window owner(char const* selection) { return XGetSelectionOwner(m_display, XInternAtom(m_display, selection, False)); }
    // Waits until another owner than `before` holds the selection.
    bool wait_owner_change(char const* selection, Window before, bool none_ok = false)
    {
        return palavo::testing::eventually(
            [&] {
                Window now = owner(selection);
                return now != before && (none_ok || now != None);
            },
            bound);
    }

private:
    Display* m_display;
};

std::unique_ptr<Peer> xclip_set(Probe& probe, std::string const& data, std::string const& target = "UTF8_STRING",
    char const* selection = "clipboard")
{
    Window before = probe.owner(selection[0] == 'c' ? "CLIPBOARD" : "PRIMARY");
    auto peer = std::make_unique<Peer>(std::vector<std::string> { "xclip", "-quiet", "-selection", selection, "-t", target, "-i" }, data);
    EXPECT_TRUE(probe.wait_owner_change(selection[0] == 'c' ? "CLIPBOARD" : "PRIMARY", before));
    return peer;
}

std::pair<std::string, int> xclip_get(std::string const& target = "UTF8_STRING")
{
    Peer peer({ "xclip", "-o", "-selection", "clipboard", "-t", target });
    return peer.finish();
}

// A read that only timed out because the machine is loaded (the owner is
// another process that may not run within the second) is tried again.
template<typename Read>
auto settled(Read const& read)
{
    auto deadline = Clock::now() + bound;
    for (;;) {
        auto result = read();
        if (result || !result.error().is(ErrorKind::timeout) || Clock::now() > deadline)
            return result;
    }
}

#define PALAVO_REQUIRE_PROGRAM(name)                 \
    if (palavo::testing::find_program(name).empty()) \
    GTEST_SKIP() << name << " unavailable"

class X11Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!xvfb.available())
            GTEST_SKIP() << "Xvfb unavailable: " << xvfb.reason();
        PALAVO_REQUIRE_PROGRAM("xclip");
        desktop = make_x11_desktop();
        probe = std::make_unique<Probe>();
    }
    // Polls `read` until it gives `want`.
    template<typename Read>
    static bool eventually(Read const& read, std::string const& want)
    {
        return palavo::testing::eventually([&] { return read() == want; }, bound);
    }
    std::unique_ptr<Peer> start_target() { return start_gtk_target(std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/gtk_target.py", false); }

    palavo::testing::XvfbDisplay xvfb;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<Probe> probe;
};

TEST_F(X11Desktop, ClipboardTravelsBothWays)
{
    auto before = desktop->clipboard_change_count();
    ASSERT_TRUE(before);
    ASSERT_TRUE(desktop->write_clipboard(ClipboardContent { "h\xC3\xA9llo", std::nullopt }));
    EXPECT_EQ(xclip_get(), std::make_pair(std::string("h\xC3\xA9llo"), 0));
    EXPECT_EQ(xclip_get("STRING"), std::make_pair(std::string("h\xE9llo"), 0));
    auto other = xclip_set(*probe, "abc");
    auto text = settled([&] { return desktop->clipboard_text(); });
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "abc");
    // Our take and xclip's: two changes at least, seen once the server told us.
    EXPECT_TRUE(eventually([&] { return std::to_string(desktop->clipboard_change_count().value_or(0) - *before >= 2); }, "1"));
    // Clearing leaves no owner.
    ASSERT_TRUE(desktop->write_clipboard({}));
    EXPECT_EQ(probe->owner("CLIPBOARD"), None);
    EXPECT_EQ(desktop->clipboard_text().value_or("error"), std::nullopt);
}

TEST_F(X11Desktop, TwoMebibytesArriveWholeBothWays)
{
    std::string big(2u << 20, 'a');
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = char('b' + i % 20);
    auto peer = xclip_set(*probe, big);
    auto text = settled([&] { return desktop->clipboard_text(); });
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_TRUE(*text == big);
    peer.reset();
    ASSERT_TRUE(desktop->write_clipboard(ClipboardContent { big + "z", std::nullopt }));
    auto [out, status] = xclip_get();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out == big + "z") << out.size();
}

TEST_F(X11Desktop, OversizedClipboardIsRefused)
{
    auto peer = xclip_set(*probe, std::string(20u << 20, 'q'));
    auto text = settled([&] { return desktop->clipboard_text(); });
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().root_cause(), "clipboard content exceeds 16 MiB");
}

// The product reads the clipboard once per snapshot (text, then image/png,
// which xclip answers with its text too): every read must leave the owner
// able to answer the next one, and a paste must give the user's content back.
TEST_F(X11Desktop, LargeClipboardSurvivesSnapshotsAndAPaste)
{
    std::string big(2u << 20, 'a');
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = char('b' + i % 20);
    auto peer = xclip_set(*probe, big);
    Window const owner = probe->owner("CLIPBOARD");
    for (int round = 0; round < 3; ++round) {
        auto snapshot = ClipboardSnapshot::capture(*desktop);
        ASSERT_TRUE(snapshot) << round << ": " << snapshot.error().to_string();
        EXPECT_TRUE(snapshot->text == big) << round;
        EXPECT_FALSE(snapshot->image) << round;
    }
    palavo::testing::ScopedEnv delay("RESTORE_CLIPBOARD_DELAY_MS", "0");
    ASSERT_TRUE(paste_and_restore(*desktop, "words"));
    finish_clipboard_restores();
    auto text = desktop->clipboard_text();
    ASSERT_TRUE(text && *text) << (text ? "no text" : text.error().to_string());
    EXPECT_TRUE(**text == big) << (*text)->size();
    EXPECT_NE(probe->owner("CLIPBOARD"), owner); // ours now, holding the user's content

    // Over the cap: refused each time, and the owner lives on with its content.
    auto huge = xclip_set(*probe, std::string(20u << 20, 'q'));
    Window const huge_owner = probe->owner("CLIPBOARD");
    for (int round = 0; round < 2; ++round) {
        auto snapshot = ClipboardSnapshot::capture(*desktop);
        ASSERT_FALSE(snapshot) << round;
        EXPECT_EQ(snapshot.error().root_cause(), "clipboard content exceeds 16 MiB") << round;
    }
    EXPECT_EQ(probe->owner("CLIPBOARD"), huge_owner);
}

TEST_F(X11Desktop, PngSurvivesSnapshotAndRestore)
{
    RgbaImage image { 5, 3, {} };
    for (int i = 0; i < 15; ++i)
        image.rgba.insert(image.rgba.end(), { std::uint8_t(i * 16), std::uint8_t(255 - i), std::uint8_t(i * 7), std::uint8_t(i % 3 ? 255 : 40) });
    auto png = encode_png(image);
    ASSERT_TRUE(png);
    auto peer = xclip_set(*probe, std::string(png->begin(), png->end()), "image/png");
    auto snapshot = settled([&] { return ClipboardSnapshot::capture(*desktop); });
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_FALSE(snapshot->text);
    ASSERT_TRUE(snapshot->image);
    EXPECT_EQ(*snapshot->image, image);
    ASSERT_TRUE(set_clipboard(*desktop, "in between"));
    ASSERT_TRUE(snapshot->restore(*desktop));
    auto [out, status] = xclip_get("image/png");
    ASSERT_EQ(status, 0);
    auto back = decode_png(std::span(reinterpret_cast<std::uint8_t const*>(out.data()), out.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, image);
}

// An owner that takes the clipboard and then never answers, or announces an
// incremental transfer and never sends a piece.
class RudeOwner : palavo::testing::XClient {
public:
    explicit RudeOwner(bool answer_incr)
        : XClient(1, 1)
    {
        XSetSelectionOwner(m_display, XInternAtom(m_display, "CLIPBOARD", False), m_window, CurrentTime);
        XSync(m_display, False);
        if (answer_incr)
            start([this] { serve(); });
    }

private:
    void serve()
    {
        Atom incr = XInternAtom(m_display, "INCR", False);
        palavo::testing::pump_x_events(m_display, m_stop, [&](XEvent& event) {
            if (event.type != SelectionRequest)
                return;
            auto& request = event.xselectionrequest;
            long size = 1000;
            XChangeProperty(m_display, request.requestor, request.property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
            x11::answer_request(m_display, request, request.property);
        });
    }
};

// A session's clipboard manager: on SAVE_TARGETS it copies the clipboard's
// text (through MULTIPLE, as the desktop managers ask) and then owns
// CLIPBOARD with that copy.
class ClipboardManager : palavo::testing::XClient {
public:
    ClipboardManager()
        : XClient(1, 1)
    {
        XSelectInput(m_display, m_window, PropertyChangeMask);
        XSetSelectionOwner(m_display, atom("CLIPBOARD_MANAGER"), m_window, CurrentTime);
        XSync(m_display, False);
        start([this] { serve(); });
    }
    ~ClipboardManager() { stop(); }
    std::string saved()
    {
        std::lock_guard lock(m_mutex);
        return m_saved;
    }

private:
    Atom atom(char const* name) { return XInternAtom(m_display, name, False); }

    template<typename Wanted>
    bool next(XEvent& event, Wanted const& wanted)
    {
        auto const deadline = Clock::now() + bound;
        while (Clock::now() < deadline && !m_stop) {
            if (XCheckIfEvent(
                    m_display, &event, [](Display*, XEvent* e, XPointer arg) -> Bool { return (*reinterpret_cast<Wanted const*>(arg))(*e); },
                    reinterpret_cast<XPointer>(const_cast<Wanted*>(&wanted))))
                return true;
            pollfd ready { ConnectionNumber(m_display), POLLIN, 0 };
            ::poll(&ready, 1, 20);
        }
        return false;
    }

    std::optional<std::string> copy()
    {
        Atom const pairs_property = atom("MANAGER_PAIRS");
        Atom const text_property = atom("MANAGER_TEXT");
        long pairs[] = { long(atom("UTF8_STRING")), long(text_property), long(atom("image/png")), long(atom("MANAGER_PNG")) };
        XChangeProperty(m_display, m_window, pairs_property, atom("ATOM_PAIR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs), 4);
        XConvertSelection(m_display, atom("CLIPBOARD"), atom("MULTIPLE"), pairs_property, m_window, CurrentTime);
        XFlush(m_display);
        XEvent event;
        if (!next(event, [&](XEvent const& e) { return e.type == SelectionNotify && e.xselection.requestor == m_window; })
            || event.xselection.property != pairs_property)
            return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(m_display, m_window, text_property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data);
        std::optional<std::string> text;
        if (data && type == atom("UTF8_STRING"))
            text = std::string(reinterpret_cast<char*>(data), items);
        if (data)
            XFree(data);
        return text;
    }

    void serve()
    {
        while (!m_stop) {
            XEvent event;
            if (!next(event, [](XEvent const& e) { return e.type == SelectionRequest; }))
                continue;
            auto const& request = event.xselectionrequest;
            Atom answered = None;
            if (request.selection == atom("CLIPBOARD_MANAGER") && request.target == atom("SAVE_TARGETS")) {
                if (auto text = copy()) {
                    std::lock_guard lock(m_mutex);
                    m_saved = *text;
                    XSetSelectionOwner(m_display, atom("CLIPBOARD"), m_window, CurrentTime);
                    answered = request.property;
                }
            } else if (request.selection == atom("CLIPBOARD") && request.target == atom("UTF8_STRING")) {
                auto const text = saved();
                XChangeProperty(m_display, request.requestor, request.property, atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(text.data()), int(text.size()));
                answered = request.property;
            }
            x11::answer_request(m_display, request, answered);
        }
    }

    std::mutex m_mutex;
    std::string m_saved;
};

TEST_F(X11Desktop, TheClipboardManagerKeepsTheClipboardAfterTheDesktopGoes)
{
    ClipboardManager manager;
    // Handed over at the library's shutdown, or when the desktop goes without one.
    for (bool shutdown : { true, false }) {
        auto const text = std::string(shutdown ? "kept at shutdown" : "kept at exit");
        ASSERT_TRUE(desktop->write_clipboard(ClipboardContent { text, std::nullopt }));
        if (shutdown) {
            install_shared_desktop(desktop);
            settle_desktop_for_shutdown();
            install_shared_desktop(nullptr);
        }
        desktop.reset();
        EXPECT_EQ(manager.saved(), text);
        EXPECT_EQ(xclip_get(), std::make_pair(text, 0));
        desktop = make_x11_desktop();
    }
}

TEST_F(X11Desktop, SilentOrStallingOwnersTimeOut)
{
    for (bool incr : { false, true }) {
        RudeOwner owner(incr);
        auto text = desktop->clipboard_text();
        ASSERT_FALSE(text) << incr;
        EXPECT_TRUE(text.error().is(ErrorKind::timeout)) << text.error().to_string();
        // A paste still goes through; it only skips the restore.
        EXPECT_TRUE(paste_text_smart(*desktop, "through", true));
        EXPECT_EQ(desktop->clipboard_text().value_or("error"), "through");
    }
}

TEST_F(X11Desktop, PasteIntoAnotherApplicationAndRestore)
{
    PALAVO_REQUIRE_PROGRAM("python3");
    auto log = palavo::testing::log_capture("trace");
    auto target = start_target();
    ASSERT_TRUE(target) << "the GTK target did not start";
    ASSERT_TRUE(activate_app_by_name(*desktop, "palavotarget"));
    ASSERT_TRUE(wait_for_frontmost_app(*desktop, "PalavoTarget", std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
    EXPECT_EQ(capture_frontmost_app_only(*desktop).app_name, "PalavoTarget");

    auto other = xclip_set(*probe, "abc");
    ASSERT_TRUE(paste_and_restore(*desktop, "hello"));
    EXPECT_TRUE(eventually([&] { return target->ask("get")["text"].get<std::string>(); }, "hello"));
    EXPECT_TRUE(eventually([&] { return desktop->clipboard_text().value_or("error").value_or("none"); }, "abc"));
    EXPECT_EQ(xclip_get().first, "abc");
    EXPECT_TRUE(log->mentions("Smart pasting text (5 chars), restore=true"));
    EXPECT_FALSE(log->mentions("hello"));

    // An empty clipboard is empty again.
    ASSERT_TRUE(desktop->write_clipboard({}));
    ASSERT_TRUE(paste_and_restore(*desktop, "!"));
    EXPECT_TRUE(eventually([&] { return target->ask("get")["text"].get<std::string>(); }, "hello!"));
    EXPECT_TRUE(eventually([&] { return std::to_string(probe->owner("CLIPBOARD")); }, "0"));
    target->write_line("quit");
}

TEST_F(X11Desktop, SecondPasteMakesTheFirstRestoreStale)
{
    auto log = palavo::testing::log_capture("trace");
    log->clear();
    // Long enough that the second paste always comes before the first restore.
    palavo::testing::ScopedEnv delay("RESTORE_CLIPBOARD_DELAY_MS", "1500");
    auto other = xclip_set(*probe, "abc");
    ASSERT_TRUE(paste_and_restore(*desktop, "one"));
    ASSERT_TRUE(paste_and_restore(*desktop, "two"));
    EXPECT_TRUE(eventually([&] { return std::to_string(log->count("Skipped stale clipboard restore")); }, "1"));
    EXPECT_TRUE(eventually([&] { return std::to_string(log->count("Clipboard snapshot restored")); }, "1"));
    EXPECT_EQ(desktop->clipboard_text().value_or("error"), "one");
}

TEST_F(X11Desktop, SelectionOfTheFrontmostApplicationOnly)
{
    PALAVO_REQUIRE_PROGRAM("python3");
    reset_last_foreign_frontmost();
    auto target = start_target();
    ASSERT_TRUE(target);
    ASSERT_TRUE(desktop->activate_app("PalavoTarget"));
    ASSERT_TRUE(wait_for_frontmost_app(*desktop, "PalavoTarget", std::chrono::duration_cast<std::chrono::milliseconds>(bound)));
    Window before = probe->owner("PRIMARY");
    EXPECT_EQ(target->ask("select 30000")["ok"], true);
    ASSERT_TRUE(probe->wait_owner_change("PRIMARY", before));
    auto context = capture_assistive_context(*desktop);
    EXPECT_EQ(context.app_name, "PalavoTarget");
    EXPECT_EQ(context.selected_text, std::string(20000, 'x') + "\xE2\x80\xA6");

    // PRIMARY held by another program: no selection.
    auto other = xclip_set(*probe, "foreign", "UTF8_STRING", "primary");
    EXPECT_EQ(get_selected_text(*desktop, 0), std::nullopt);
    target->write_line("quit");
}

TEST_F(X11Desktop, ShortcutKeysAndPermissions)
{
    EXPECT_TRUE(desktop->post_shortcut_key(key_code_v, true, true));
    EXPECT_TRUE(desktop->post_shortcut_key(key_code_v, false, true));
    EXPECT_FALSE(desktop->post_shortcut_key(0, true, false));
    EXPECT_TRUE(desktop->synthetic_paste_preflight().post_events);
    EXPECT_EQ(desktop->check_permission(Permission::input_monitoring), PermissionStatus::Granted);
    EXPECT_EQ(desktop->check_permission(Permission::screen_recording), PermissionStatus::Granted);
    EXPECT_FALSE(desktop->activate_app("NoSuchApplication"));
    // Nothing focused: no frontmost application.
    EXPECT_EQ(desktop->frontmost_app_name(), std::nullopt);
}

TEST(X11DesktopWithoutDisplay, EverythingAnswersWithoutBlocking)
{
    palavo::testing::ScopedEnv no_display("DISPLAY", ":987654");
    auto desktop = make_x11_desktop();
    EXPECT_FALSE(desktop->clipboard_text());
    EXPECT_FALSE(desktop->write_clipboard(ClipboardContent { "x", std::nullopt }));
    EXPECT_FALSE(desktop->post_shortcut_key(key_code_v, true, false));
    EXPECT_EQ(desktop->frontmost_app_name(), std::nullopt);
    EXPECT_EQ(desktop->clipboard_change_count(), std::nullopt);
    EXPECT_EQ(desktop->check_permission(Permission::input_monitoring), PermissionStatus::Denied);
    // No permission guards the screen on X11: without a display the capture itself fails.
    EXPECT_EQ(desktop->check_permission(Permission::screen_recording), PermissionStatus::Granted);
    EXPECT_FALSE(desktop->capture_screen(CaptureRegion::full));
}

// The STRING target is Latin-1: every byte maps to one code point, and what
// Latin-1 cannot hold (or an ill-formed byte) goes as one '?'.
TEST(X11Selection, Latin1AndUtf8ConvertByteForCodePoint)
{
    struct Case {
        std::string_view latin1;
        std::string_view utf8;
    } const to_utf8[] = {
        { "", "" }, { "abc", "abc" }, { "\x7F\x80", "\x7F\xC2\x80" }, { "caf\xE9", "caf\xC3\xA9" }, { "\xFF", "\xC3\xBF" },
    };
    for (auto const& c : to_utf8) {
        EXPECT_EQ(x11::latin1_to_utf8(c.latin1), c.utf8);
        EXPECT_EQ(x11::utf8_to_latin1(c.utf8), c.latin1);
    }
    EXPECT_EQ(x11::utf8_to_latin1("a\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82" "b"), "a????b");
}

} // namespace
} // namespace palavo::os
