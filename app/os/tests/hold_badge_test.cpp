#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <thread>

#include <palavo/os/hold_badge.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/xvfb.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>

namespace palavo::os {
namespace {

using namespace std::chrono_literals;
using pipeline::CursorVoice;

// Draws nothing; keeps what a window would show.
class RecordingView final : public BadgeView {
public:
    struct Panel {
        Rect frame;
        double diameter { 0 };
        Rgba fill;
        std::optional<Rgba> ring;
        std::vector<double> opacities;
        std::string label;
        bool open { true };
    };

    std::optional<Point> pointer_position() override
    {
        std::lock_guard lock(mutex);
        return pointer;
    }
    std::vector<BadgeScreen> screens() override
    {
        std::lock_guard lock(mutex);
        return screen_list;
    }
    double main_display_height() override { return 800; }
    PanelId create_panel(Rect frame, Rgba color) override
    {
        std::lock_guard lock(mutex);
        panels[++next] = Panel { frame, frame.height, color, std::nullopt, {}, {}, true };
        return next;
    }
    void close_panel(PanelId id) override
    {
        std::lock_guard lock(mutex);
        panels[id].open = false;
    }
    void set_panel_frame(PanelId id, Rect frame) override
    {
        std::lock_guard lock(mutex);
        panels[id].frame = frame;
        ++moves;
    }
    void set_dot(PanelId id, double diameter, Rgba fill, std::optional<Rgba> ring) override
    {
        std::lock_guard lock(mutex);
        panels[id].diameter = diameter;
        panels[id].fill = fill;
        panels[id].ring = ring;
    }
    void set_dot_opacity(PanelId id, double opacity) override
    {
        std::lock_guard lock(mutex);
        panels[id].opacities.push_back(opacity);
    }
    Size set_label(PanelId id, std::string_view text) override
    {
        std::lock_guard lock(mutex);
        panels[id].label = std::string(text);
        return text.empty() ? Size {} : Size { 7.0 * double(text.size()), 14.0 };
    }

    std::vector<Panel> open_panels()
    {
        std::lock_guard lock(mutex);
        std::vector<Panel> out;
        for (auto& [id, p] : panels)
            if (p.open)
                out.push_back(p);
        return out;
    }
    std::size_t created()
    {
        std::lock_guard lock(mutex);
        return panels.size();
    }

    std::mutex mutex;
    std::optional<Point> pointer { Point { 100, 500 } };
    std::vector<BadgeScreen> screen_list { { { 0, 0, 1280, 800 }, { 0, 0, 1280, 800 } } };
    std::map<PanelId, Panel> panels;
    PanelId next { 0 };
    std::size_t moves { 0 };
};

// Virtual time: sleeps end when the test moves the clock past them.
class ManualClock final : public BadgeClock {
public:
    DesktopClock::time_point now() override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    bool sleep_for(DesktopClock::duration duration, std::stop_token const& stop) override
    {
        std::unique_lock lock(m_mutex);
        auto const until = m_now + duration;
        ++m_sleeping;
        m_changed.notify_all();
        m_changed.wait(lock, stop, [&] { return m_now >= until; });
        --m_sleeping;
        ++m_woken;
        m_changed.notify_all();
        return !stop.stop_requested();
    }
    // Moves time on and waits (bounded, real time) until the sleepers it woke
    // are asleep again or gone.
    void advance(DesktopClock::duration step, std::size_t sleepers_after)
    {
        std::unique_lock lock(m_mutex);
        auto const woken = m_woken;
        auto const sleeping = m_sleeping;
        m_now += step;
        m_changed.notify_all();
        m_changed.wait_for(lock, 30s, [&] { return m_woken >= woken + sleeping && m_sleeping == sleepers_after; });
    }
    void advance_only(DesktopClock::duration step)
    {
        std::lock_guard lock(m_mutex);
        m_now += step;
        m_changed.notify_all();
    }
    // Waits until `count` threads sleep.
    bool wait_sleepers(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [&] { return m_sleeping == count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    DesktopClock::time_point m_now { DesktopClock::time_point() + 1h };
    std::size_t m_sleeping { 0 };
    std::size_t m_woken { 0 };
};

struct Badge {
    std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>("badge-test-ui");
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::optional<ScreenPoint> caret;
    std::mutex caret_mutex;
    std::function<void()> after_built;
    std::unique_ptr<HoldBadge> badge;

    Badge()
    {
        badge = std::make_unique<HoldBadge>(HoldBadgeParts {
            view,
            queue,
            clock,
            [this] {
                std::lock_guard lock(caret_mutex);
                return caret;
            },
            [this] {
                if (after_built)
                    after_built();
            },
        });
    }
    void set_caret(std::optional<ScreenPoint> at)
    {
        std::lock_guard lock(caret_mutex);
        caret = at;
    }
    // One follow tick and the UI work it posted.
    void tick()
    {
        clock->advance(150ms, badge_sleepers());
        queue->drain();
    }
    std::size_t badge_sleepers() { return 1; }
    RecordingView::Panel only_panel()
    {
        auto open = view->open_panels();
        EXPECT_EQ(open.size(), 1u);
        return open.empty() ? RecordingView::Panel {} : open.front();
    }
};

HoldBadgeConfig config(BadgeMode mode) { return HoldBadgeConfig::from_mode_with_base_diameter(mode, 12.0); }

TEST(HoldBadge, ConfigAndColours)
{
    EXPECT_EQ(config(BadgeMode::Assistive).diameter, 12.0 * 1.2);
    EXPECT_EQ(config(BadgeMode::Refused).diameter, 12.0);
    EXPECT_EQ(config(BadgeMode::Processing).color, (Rgba { 1.0, 0.5, 0.0, 0.85 }));
    EXPECT_EQ(HoldBadgeConfig {}, config(BadgeMode::Hold));
    EXPECT_EQ(voice_ring(BadgeMode::Assistive, CursorVoice::Quiet), (Rgba { 0.6, 0.2, 0.9, 0.85 }));
    EXPECT_FALSE(voice_ring(BadgeMode::Hold, CursorVoice::Quiet));
    EXPECT_FALSE(voice_ring(BadgeMode::Assistive, CursorVoice::Speaking));
}

TEST(HoldBadge, PreviewTextAndExpiry)
{
    EXPECT_EQ(preview_text("one two three four"), "two three four");
    EXPECT_EQ(preview_text("  one\t two\n"), "one two");
    EXPECT_EQ(preview_text(""), "");
    std::string word(130, 'a');
    for (std::size_t i = 0; i < word.size(); ++i)
        word[i] = char('a' + i % 26);
    EXPECT_EQ(preview_text(word), word.substr(10));
    // Characters, not bytes: 130 two-byte letters keep 120 of them whole.
    std::string wide;
    for (int i = 0; i < 130; ++i)
        wide += "é";
    EXPECT_EQ(preview_text(wide), wide.substr(20));
    auto const t = DesktopClock::time_point() + 1h;
    EXPECT_FALSE(preview_expired(std::nullopt, t));
    EXPECT_FALSE(preview_expired(t, t + 1199ms));
    EXPECT_TRUE(preview_expired(t, t + 1200ms));
    EXPECT_FALSE(preview_expired(t, t - 5s));
}

TEST(HoldBadge, FitPanelOriginTable)
{
    std::vector<BadgeScreen> const screens {
        { { 0, 0, 1280, 800 }, { 0, 0, 1280, 775 } },
        { { 1280, 0, 1024, 768 }, { 1280, 0, 1024, 768 } },
    };
    struct Case {
        char const* name;
        Point origin;
        Size panel;
        Point fitted;
    };
    Case const cases[] = {
        { "inside", { 100, 100 }, { 12, 12 }, { 100, 100 } },
        { "under the top bar", { 100, 780 }, { 12, 12 }, { 100, 763 } },
        { "edge belongs to the first screen", { 1280, 100 }, { 12, 12 }, { 1268, 100 } },
        { "second screen's right edge", { 2300, 100 }, { 12, 12 }, { 2292, 100 } },
        { "below every screen goes to the nearest", { 2000, -30 }, { 12, 12 }, { 2000, 0 } },
        { "right of every screen", { 2400, 790 }, { 12, 12 }, { 2292, 756 } },
        { "panel larger than the screen", { 1300, 10 }, { 2000, 12 }, { 1280, 10 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fit_panel_origin(c.origin, c.panel, screens), c.fitted);
    }
    EXPECT_EQ(fit_panel_origin({ 5, 5 }, { 12, 12 }, {}), (Point { 5, 5 }));
}

TEST(HoldBadge, AHideBeforeTheQueueRunsTheShowLeavesNoPanel)
{
    auto log = palavo::testing::log_capture("trace");
    Badge b;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    b.queue->post([opened] { opened.wait(); });
    b.badge->show(config(BadgeMode::Hold));
    b.badge->hide();
    gate.set_value();
    b.queue->drain();
    EXPECT_EQ(b.view->created(), 0u);
    EXPECT_EQ(log->count("Skipping stale hold-badge show (superseded by hide)"), 1u);
    EXPECT_EQ(b.badge->follow_threads_started(), 0u);
}

TEST(HoldBadge, AHideDuringThePanelsCreationClosesIt)
{
    auto log = palavo::testing::log_capture("trace");
    Badge b;
    b.after_built = [&] { b.badge->hide(); };
    b.badge->show(config(BadgeMode::Hold));
    b.queue->drain();
    EXPECT_EQ(b.view->created(), 1u);
    EXPECT_TRUE(b.view->open_panels().empty());
    EXPECT_EQ(log->count("Aborting hold-badge show; hide raced in during panel creation"), 1u);
    EXPECT_EQ(b.badge->follow_threads_started(), 0u);
}

TEST(HoldBadge, ShowsAtThePointerAndASecondShowRestylesTheSamePanel)
{
    Badge b;
    b.badge->show(config(BadgeMode::Hold));
    b.queue->drain();
    auto panel = b.only_panel();
    EXPECT_EQ(panel.frame, (Rect { 110, 490, 12, 12 }));
    EXPECT_EQ(panel.fill, badge_color(BadgeMode::Hold));
    b.badge->show(config(BadgeMode::Assistive));
    b.queue->drain();
    panel = b.only_panel();
    EXPECT_EQ(b.view->created(), 1u);
    EXPECT_DOUBLE_EQ(panel.diameter, 14.4);
    EXPECT_EQ(panel.fill, badge_color(BadgeMode::Assistive));
    EXPECT_EQ(b.badge->follow_threads_started(), 1u);
    EXPECT_EQ(b.badge->worker_threads(), 1u);
    b.badge->hide();
    b.queue->drain();
    EXPECT_TRUE(b.view->open_panels().empty());
    // The hide joined the follow thread: none is left for the exit to find.
    EXPECT_EQ(b.badge->worker_threads(), 0u);
}

TEST(HoldBadge, VoiceStatesPaintTheDot)
{
    Badge b;
    b.badge->show(config(BadgeMode::Assistive));
    b.queue->drain();
    auto const token = take_token();
    b.badge->update_voice_state(token, CursorVoice::Quiet);
    b.queue->drain();
    auto panel = b.only_panel();
    EXPECT_EQ(panel.fill, (Rgba { 0.97, 0.97, 0.97, 0.95 }));
    EXPECT_EQ(panel.ring, badge_color(BadgeMode::Assistive));
    b.badge->hide();
    b.badge->show(config(BadgeMode::Hold));
    b.queue->drain();
    // A voice for the old take changes nothing.
    b.badge->update_voice_state(token, CursorVoice::Lagging);
    b.queue->drain();
    EXPECT_EQ(b.only_panel().fill, badge_color(BadgeMode::Hold));
    b.badge->update_voice_state(take_token(), CursorVoice::Lagging);
    b.queue->drain();
    panel = b.only_panel();
    EXPECT_EQ(panel.fill, (Rgba { 1.0, 0.62, 0.0, 1.0 }));
    EXPECT_FALSE(panel.ring);
}

TEST(HoldBadge, PreviewShowsTheTailAndGoesAfterItsLifetime)
{
    Badge b;
    b.badge->show(config(BadgeMode::Hold));
    b.queue->drain();
    ASSERT_TRUE(b.clock->wait_sleepers(1));
    b.badge->update_transcript(take_token(), "one two three four");
    b.queue->drain();
    auto panel = b.only_panel();
    EXPECT_EQ(panel.label, "two three four");
    EXPECT_EQ(panel.frame.width, 12 + 6 + 7.0 * 14);
    EXPECT_EQ(panel.frame.height, 14);
    for (int i = 0; i < 7; ++i) // 1050 ms
        b.tick();
    EXPECT_EQ(b.only_panel().label, "two three four");
    b.tick(); // 1200 ms
    b.queue->drain();
    panel = b.only_panel();
    EXPECT_EQ(panel.label, "");
    EXPECT_EQ(panel.frame.width, 12);
    // An empty update hides the text at once.
    b.badge->update_transcript(take_token(), "five");
    b.queue->drain();
    EXPECT_EQ(b.only_panel().label, "five");
    b.badge->update_transcript(take_token(), " ");
    b.queue->drain();
    EXPECT_EQ(b.only_panel().label, "");
}

TEST(HoldBadge, AShowOverALabelledBadgeKeepsItsLabel)
{
    Badge b;
    b.badge->show(config(BadgeMode::Hold));
    b.queue->drain();
    // Longer than a short string's inline buffer: the label lives on the heap.
    b.badge->update_transcript(take_token(), "seventeen eighteen nineteen");
    b.queue->drain();
    auto const label = b.only_panel().label;
    ASSERT_GT(label.size(), 15u);
    b.badge->show(config(BadgeMode::Toggle));
    b.queue->drain();
    EXPECT_EQ(b.only_panel().label, label);
}

TEST(HoldBadge, FollowsTheCaretButNotBySmallMoves)
{
    Badge b;
    b.set_caret(ScreenPoint { 300, 200 });
    b.badge->show(config(BadgeMode::Hold));
    b.queue->drain();
    ASSERT_TRUE(b.clock->wait_sleepers(1));
    b.tick();
    // Top-left caret (300, 200) is (300, 600) from the bottom; plus the offsets.
    EXPECT_EQ(b.only_panel().frame, (Rect { 310, 590, 12, 12 }));
    b.set_caret(ScreenPoint { 302, 198 });
    b.tick();
    EXPECT_EQ(b.only_panel().frame, (Rect { 310, 590, 12, 12 }));
    b.set_caret(ScreenPoint { 303, 200 });
    b.tick();
    EXPECT_EQ(b.only_panel().frame, (Rect { 313, 590, 12, 12 }));
    // No caret: the pointer.
    b.set_caret(std::nullopt);
    b.tick();
    EXPECT_EQ(b.only_panel().frame, (Rect { 110, 490, 12, 12 }));
    EXPECT_TRUE(b.only_panel().opacities.size() <= 2u); // only the paints, no pulse
}

TEST(HoldBadge, APulsingBadgeBreathesWithinItsBounds)
{
    Badge b;
    b.badge->show(config(BadgeMode::Toggle));
    b.queue->drain();
    ASSERT_TRUE(b.clock->wait_sleepers(1));
    for (int i = 0; i < 60; ++i)
        b.tick();
    auto const opacities = b.only_panel().opacities;
    ASSERT_GE(opacities.size(), 60u);
    double lo = 1.0;
    double hi = 0.0;
    for (double o : opacities) {
        EXPECT_GE(o, 0.4 - 1e-9);
        EXPECT_LE(o, 1.0 + 1e-9);
        lo = std::min(lo, o);
        hi = std::max(hi, o);
    }
    // Sixty steps of 0.15 rad pass a whole period.
    EXPECT_LT(lo, 0.45);
    EXPECT_GT(hi, 0.95);
}

TEST(HoldBadge, AFlashEndsByItselfUnlessTheModeChangedAndNeverOverALiveBadge)
{
    auto log = palavo::testing::log_capture("trace");
    {
        Badge b;
        b.badge->flash(config(BadgeMode::Refused), "not now", 2s);
        b.queue->drain();
        EXPECT_EQ(b.only_panel().label, "not now");
        ASSERT_TRUE(b.clock->wait_sleepers(2)); // the follow thread and the flash
        // The follow thread may sleep once more before the flash's hide: only
        // the panel's closing is waited for.
        b.clock->advance_only(2s);
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (!b.view->open_panels().empty() && std::chrono::steady_clock::now() < deadline)
            b.queue->drain();
        EXPECT_TRUE(b.view->open_panels().empty());
        // The flash's own hide had its worker and the follow thread joined.
        b.queue->drain();
        EXPECT_EQ(b.badge->worker_threads(), 0u);
    }
    {
        Badge b;
        b.badge->flash(config(BadgeMode::Refused), "not now", 2s);
        b.queue->drain();
        b.badge->show(config(BadgeMode::Hold));
        b.queue->drain();
        ASSERT_TRUE(b.clock->wait_sleepers(2));
        b.clock->advance(2s, 1);
        b.queue->drain();
        EXPECT_EQ(b.only_panel().fill, badge_color(BadgeMode::Hold));
        // Over the live badge a flash does nothing.
        b.badge->flash(config(BadgeMode::Refused), "no", 2s);
        b.queue->drain();
        EXPECT_EQ(b.view->created(), 1u);
        EXPECT_EQ(log->count("Skipping refusal flash: a live badge owns the pointer"), 1u);
    }
}

// The badge windows on the server: override-redirect windows we did not make ourselves.
struct ServerView {
    Display* display = XOpenDisplay(nullptr);
    ~ServerView()
    {
        if (display)
            XCloseDisplay(display);
    }
    struct Found {
        Window window;
        int x, y;
        int width, height;
    };
    std::vector<Found> badges()
    {
        std::vector<Found> out;
        Window root_return = None;
        Window parent = None;
        Window* kids = nullptr;
        unsigned count = 0;
        XSync(display, False);
        if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &kids, &count))
            return out;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes a {};
            if (XGetWindowAttributes(display, kids[i], &a) && a.override_redirect && a.map_state == IsViewable)
                out.push_back({ kids[i], a.x, a.y, a.width, a.height });
        }
        if (kids)
            XFree(kids);
        return out;
    }
    // The badge's own connection only flushes its requests; the server may not
    // have read them yet when this connection asks, so wait (bounded) for the
    // count the test expects and answer what is there then.
    std::vector<Found> badges(std::size_t expected)
    {
        auto found = badges();
        for (int tries = 0; tries < 500 && found.size() != expected; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            found = badges();
        }
        return found;
    }
    void warp(int x, int y)
    {
        XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
        XSync(display, False);
    }
    int width() { return DisplayWidth(display, DefaultScreen(display)); }
    int height() { return DisplayHeight(display, DefaultScreen(display)); }
};

// Xvfb, and a connection of the test's own that looks at what the badge drew.
class X11HoldBadge : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!xvfb.available())
            GTEST_SKIP() << "Xvfb unavailable: " << xvfb.reason();
        server.emplace();
        ASSERT_TRUE(server->display);
    }

    palavo::testing::XvfbDisplay xvfb;
    std::optional<ServerView> server;
};

TEST_F(X11HoldBadge, ARoundOverrideRedirectDotThatTakesNoInputNextToThePointer)
{
    auto view = make_x11_badge_view();
    ASSERT_TRUE(view);
    auto queue = std::make_shared<UiQueue>("badge-test-ui");
    HoldBadge badge(HoldBadgeParts { view, queue, std::make_shared<ManualClock>(), {}, {} });

    server->warp(200, 300);
    badge.show(config(BadgeMode::Hold));
    queue->drain();
    auto found = server->badges(1);
    ASSERT_EQ(found.size(), 1u);
    // Pointer + (10, -10) with y upwards: 10 right of the pointer, its bottom 10 below it.
    EXPECT_EQ(found[0].x, 210);
    EXPECT_EQ(found[0].y, 298);
    EXPECT_EQ(found[0].width, 12);
    EXPECT_EQ(found[0].height, 12);
    int rectangles = -1;
    int ordering = 0;
    if (XRectangle* input = XShapeGetRectangles(server->display, found[0].window, ShapeInput, &rectangles, &ordering))
        XFree(input);
    EXPECT_EQ(rectangles, 0);
    // Red in the middle, the screen's black behind the round corner.
    XImage* image = XGetImage(server->display, DefaultRootWindow(server->display), 210, 298, 12, 12, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    auto const centre = XGetPixel(image, 6, 6);
    auto const corner = XGetPixel(image, 0, 0);
    EXPECT_EQ(centre & image->red_mask, image->red_mask);
    EXPECT_EQ(centre & (image->green_mask | image->blue_mask), 0u);
    EXPECT_EQ(corner & image->red_mask, 0u);
    XDestroyImage(image);

    badge.hide();
    queue->drain();
    EXPECT_TRUE(server->badges(0).empty());

    // At the screen's right edge the badge stays on it.
    server->warp(server->width() - 1, 5);
    badge.show(config(BadgeMode::Hold));
    queue->drain();
    found = server->badges(1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].x, server->width() - 12);
    EXPECT_GE(found[0].y, 0);
    badge.hide();
    queue->drain();
}

TEST_F(X11HoldBadge, OnASecondMonitorTheBadgeStaysInsideIt)
{
    int event = 0;
    int error = 0;
    if (!XRRQueryExtension(server->display, &event, &error))
        GTEST_SKIP() << "no RandR";
    int const w = server->width();
    int const h = server->height();
    Window const root = DefaultRootWindow(server->display);
    // A second monitor (the primary, listed first) in the lower right quarter.
    auto add = [&](char const* name, int x, int y, int mw, int mh) {
        XRRMonitorInfo* m = XRRAllocateMonitor(server->display, 0);
        m->name = XInternAtom(server->display, name, False);
        m->primary = True;
        m->x = x;
        m->y = y;
        m->width = mw;
        m->height = mh;
        m->mwidth = mw / 4;
        m->mheight = mh / 4;
        XRRSetMonitor(server->display, root, m);
        XRRFreeMonitors(m);
    };
    add("SECOND", w / 2, h / 2, w / 4, h / 2);
    XSync(server->display, False);

    auto view = make_x11_badge_view();
    ASSERT_TRUE(view);
    auto const screens = view->screens();
    ASSERT_GE(screens.size(), 1u);
    ASSERT_EQ(screens[0].frame, (Rect { double(w / 2), 0, double(w / 4), double(h / 2) }));
    auto queue = std::make_shared<UiQueue>("badge-test-ui");
    HoldBadge badge(HoldBadgeParts { view, queue, std::make_shared<ManualClock>(), {}, {} });
    // Just above the monitor's top edge: on the whole screen the badge would
    // straddle that edge.
    server->warp(w / 2 + 100, h / 2 - 1);
    badge.show(config(BadgeMode::Hold));
    queue->drain();
    auto found = server->badges(1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].x, w / 2 + 110);
    EXPECT_EQ(found[0].y, h / 2);
    badge.hide();
    queue->drain();
}

} // namespace
} // namespace palavo::os
