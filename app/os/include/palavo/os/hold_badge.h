// The hold badge: a small coloured dot next to the text caret while a take
// records, with its mode, the voice under the cursor and a short tail of the
// live transcript.
//
// The state, the take token, the follow thread, the preview, the pulse, the
// flash and the fitting on screen live here; drawing goes through a
// `BadgeView` on the UI thread ("desktop-ui"). Coordinates of the logic have
// their origin at the bottom left of the main display, y upwards; a view
// converts them once.
//
//   show_hold_badge_with_config(HoldBadgeConfig::from_mode_with_base_diameter(BadgeMode::Hold, 12.0));
//   update_transcript(take_token(), "one two three four");   // shows "two three four"
//   hide_hold_badge();
//
// The take token is one process-wide counter: every hide of the badge moves it
// on, so work requested for an older take (a queued show, a preview, a voice
// update of the tray) sees that it was superseded and is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <palavo/os/accessibility.h>
#include <palavo/pipeline_contracts/cursor_voice.h>

namespace palavo::os {

enum class BadgeMode : std::uint8_t { Hold, Toggle, Processing, Assistive, Refused };

std::string_view as_str(BadgeMode mode); // "hold", "toggle", "processing", "assistive", "refused"

// The current take token (sequentially consistent).
std::uint64_t take_token();
// Moves the take token on and returns the new value; the badge's hide calls it.
std::uint64_t advance_take_token();

struct Rgba {
    double r { 0 };
    double g { 0 };
    double b { 0 };
    double a { 0 };
    bool operator==(Rgba const&) const = default;
};

Rgba badge_color(BadgeMode mode);
// The ring drawn around the dot: the mode's colour in Assistive mode while the
// voice is Quiet, otherwise none.
std::optional<Rgba> voice_ring(BadgeMode mode, pipeline::CursorVoice voice);
// Whether the dot breathes: Toggle, Processing, and Assistive while Lagging.
bool badge_pulses(BadgeMode mode, pipeline::CursorVoice voice);
// The dot's fill for a voice: near white in Assistive while Quiet, amber in
// any other mode while Lagging, else the configured colour.
Rgba voice_fill(BadgeMode mode, pipeline::CursorVoice voice, Rgba configured);

struct HoldBadgeConfig {
    double diameter { 12.0 };
    double offset_x { 10.0 };
    double offset_y { -10.0 };
    std::uint64_t follow_interval_ms { 150 };
    Rgba color { badge_color(BadgeMode::Hold) };
    BadgeMode mode { BadgeMode::Hold };

    // Assistive badges are 1.2 times the base, every other mode the base.
    static HoldBadgeConfig from_mode_with_base_diameter(BadgeMode mode, double base_diameter);
    bool operator==(HoldBadgeConfig const&) const = default;
};

struct Point {
    double x { 0 };
    double y { 0 };
    bool operator==(Point const&) const = default;
};
struct Size {
    double width { 0 };
    double height { 0 };
    bool operator==(Size const&) const = default;
};
struct Rect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
    bool contains(Point p) const { return p.x >= x && p.x <= x + width && p.y >= y && p.y <= y + height; }
    bool operator==(Rect const&) const = default;
};
// A monitor: its whole frame and the part windows may use.
struct BadgeScreen {
    Rect frame;
    Rect visible;
};

inline constexpr std::chrono::milliseconds preview_lifetime { 1200 };
inline constexpr std::size_t preview_max_chars = 120;

// The last three whitespace-separated words joined by single spaces, of that
// the last 120 characters.
std::string preview_text(std::string_view text);
// True when an instant is set and at least 1200 ms have passed since.
bool preview_expired(std::optional<DesktopClock::time_point> updated_at, DesktopClock::time_point now);
// Clamps a panel's origin into the visible frame of the first screen whose
// frame holds the point; a point outside every screen into the nearest one.
Point fit_panel_origin(Point origin, Size panel, std::span<BadgeScreen const> screens);

// Draws badges. Called on the UI thread only.
class BadgeView {
public:
    using PanelId = std::uint64_t;
    virtual ~BadgeView() = default;

    virtual std::optional<Point> pointer_position() = 0;
    virtual std::vector<BadgeScreen> screens() = 0;
    // The height of the main display (converts top-left caret positions).
    virtual double main_display_height() = 0;
    // A window that takes no input and never the focus, above the others,
    // with the dot (hidden label) at `frame`; 0 when it could not be made.
    virtual PanelId create_panel(Rect frame, Rgba color) = 0;
    virtual void close_panel(PanelId panel) = 0;
    virtual void set_panel_frame(PanelId panel, Rect frame) = 0;
    virtual void set_dot(PanelId panel, double diameter, Rgba fill, std::optional<Rgba> ring) = 0;
    virtual void set_dot_opacity(PanelId panel, double opacity) = 0;
    // The label's text (hidden when empty); answers the size that fits it.
    virtual Size set_label(PanelId panel, std::string_view text) = 0;
    // Makes what was set visible.
    virtual void flush() { }
};

// The X11 badge view over DISPLAY: an override-redirect window with an empty
// input shape, round by XShape; none without a display.
std::shared_ptr<BadgeView> make_x11_badge_view();

// A serial task queue on a thread of its own, the "main queue" drawing runs on.
class UiQueue {
public:
    explicit UiQueue(std::string name = "desktop-ui");
    ~UiQueue();
    UiQueue(UiQueue const&) = delete;
    UiQueue& operator=(UiQueue const&) = delete;

    void post(std::function<void()> task);
    // Runs every task posted before the call; false when the queue stopped.
    bool drain();

private:
    void run(std::stop_token stop);

    std::mutex m_mutex;
    std::condition_variable_any m_ready;
    std::deque<std::function<void()>> m_tasks;
    std::jthread m_thread;
};

// The clock of the badge's timers; a test runs it on virtual time.
class BadgeClock {
public:
    virtual ~BadgeClock() = default;
    virtual DesktopClock::time_point now() = 0;
    // Sleeps; returns early (false) when `stop` is requested.
    virtual bool sleep_for(DesktopClock::duration duration, std::stop_token const& stop) = 0;
};
std::shared_ptr<BadgeClock> steady_badge_clock();

struct HoldBadgeParts {
    std::shared_ptr<BadgeView> view;
    std::shared_ptr<UiQueue> queue;
    std::shared_ptr<BadgeClock> clock;
    // The text caret (top-left origin); none follows the pointer.
    std::function<std::optional<ScreenPoint>()> caret;
    // Runs on the UI thread after a new panel was built, before it is kept.
    std::function<void()> after_panel_built;
};

class HoldBadge {
public:
    explicit HoldBadge(HoldBadgeParts parts);
    ~HoldBadge();
    HoldBadge(HoldBadge const&) = delete;
    HoldBadge& operator=(HoldBadge const&) = delete;

    void show(HoldBadgeConfig config);
    void hide();
    void update_transcript(std::uint64_t token, std::string_view text);
    void update_voice_state(std::uint64_t token, pipeline::CursorVoice voice);
    void flash(HoldBadgeConfig config, std::string text, std::chrono::milliseconds duration);

    // How many follow threads were started so far.
    std::size_t follow_threads_started() const;
    // Follow and flash threads started and not joined yet.
    std::size_t worker_threads() const;

private:
    struct State;
    void show_on_queue(HoldBadgeConfig config, std::uint64_t token);
    void follow(std::stop_token stop, std::uint64_t token, std::chrono::milliseconds interval);
    void paint_preview(BadgeView::PanelId panel, HoldBadgeConfig const& config, std::string_view text, pipeline::CursorVoice voice);
    void paint_voice(BadgeView::PanelId panel, HoldBadgeConfig const& config, pipeline::CursorVoice voice);
    void start_thread(std::function<void(std::stop_token)> body);

    HoldBadgeParts m_parts;
    std::unique_ptr<State> m_state;
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Workers a hide stopped, joined on the UI queue, or by the destructor when
    // the queue has not got to them (or is running the join elsewhere).
    struct Retired {
        std::mutex mutex;
        std::vector<Worker> workers;
        void join()
        {
            std::lock_guard lock(mutex);
            workers.clear();
        }
    };
    mutable std::mutex m_threads_mutex;
    std::vector<Worker> m_threads;
    std::vector<std::shared_ptr<Retired>> m_retired;
};

// The process-wide badge (X11 view, the UI queue, the AT-SPI caret).
HoldBadge& shared_hold_badge();
void show_hold_badge_with_config(HoldBadgeConfig config);
void hide_hold_badge();
void update_transcript(std::uint64_t token, std::string_view text);
void update_voice_state(std::uint64_t token, pipeline::CursorVoice voice);
void flash_hold_badge(HoldBadgeConfig config, std::string text, std::chrono::milliseconds duration);

} // namespace palavo::os
