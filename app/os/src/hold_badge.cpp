#include <palavo/os/hold_badge.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/os/clipboard.h>

namespace palavo::os {

using pipeline::CursorVoice;

namespace {

constexpr std::string_view log_target = "palavo::hold_badge";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// A caret that moved this little leaves the badge where it is.
constexpr double move_threshold = 2.0;
constexpr double label_gap = 6.0;
constexpr double label_max_width = 360.0;
constexpr double pulse_step = 0.15;

std::atomic<std::uint64_t> g_take_token { 0 };

// The tail of `text` that is at most `max_chars` code points long.
std::string_view last_chars(std::string_view text, std::size_t max_chars)
{
    std::size_t begin = text.size();
    std::size_t chars = 0;
    while (begin > 0 && chars < max_chars) {
        --begin;
        // Continuation bytes belong to the character that starts before them.
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        ++chars;
    }
    return text.substr(begin);
}

class SteadyBadgeClock final : public BadgeClock {
public:
    DesktopClock::time_point now() override { return DesktopClock::now(); }
    bool sleep_for(DesktopClock::duration duration, std::stop_token const& stop) override
    {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }
};

} // namespace

std::string_view as_str(BadgeMode mode)
{
    switch (mode) {
    case BadgeMode::Hold: return "hold";
    case BadgeMode::Toggle: return "toggle";
    case BadgeMode::Processing: return "processing";
    case BadgeMode::Assistive: return "assistive";
    case BadgeMode::Refused: return "refused";
    }
    return "hold";
}

std::uint64_t take_token() { return g_take_token.load(std::memory_order_seq_cst); }

std::uint64_t advance_take_token() { return g_take_token.fetch_add(1, std::memory_order_seq_cst) + 1; }

Rgba badge_color(BadgeMode mode)
{
    switch (mode) {
    case BadgeMode::Hold:
    case BadgeMode::Toggle: return { 1.0, 0.0, 0.0, 0.8 };
    case BadgeMode::Processing: return { 1.0, 0.5, 0.0, 0.85 };
    case BadgeMode::Assistive: return { 0.6, 0.2, 0.9, 0.85 };
    case BadgeMode::Refused: return { 0.45, 0.45, 0.5, 0.92 };
    }
    return { 1.0, 0.0, 0.0, 0.8 };
}

std::optional<Rgba> voice_ring(BadgeMode mode, CursorVoice voice)
{
    if (mode == BadgeMode::Assistive && voice == CursorVoice::Quiet)
        return badge_color(mode);
    return std::nullopt;
}

bool badge_pulses(BadgeMode mode, CursorVoice voice)
{
    return mode == BadgeMode::Toggle || mode == BadgeMode::Processing || (mode == BadgeMode::Assistive && voice == CursorVoice::Lagging);
}

Rgba voice_fill(BadgeMode mode, CursorVoice voice, Rgba configured)
{
    if (mode == BadgeMode::Assistive && voice == CursorVoice::Quiet)
        return { 0.97, 0.97, 0.97, 0.95 };
    if (mode != BadgeMode::Assistive && voice == CursorVoice::Lagging)
        return { 1.0, 0.62, 0.0, 1.0 };
    return configured;
}

HoldBadgeConfig HoldBadgeConfig::from_mode_with_base_diameter(BadgeMode mode, double base_diameter)
{
    HoldBadgeConfig config;
    config.diameter = mode == BadgeMode::Assistive ? base_diameter * 1.2 : base_diameter;
    config.color = badge_color(mode);
    config.mode = mode;
    return config;
}

std::string preview_text(std::string_view text)
{
    auto const words = split_ascii_whitespace(text);
    std::string joined;
    for (std::size_t i = words.size() > 3 ? words.size() - 3 : 0; i < words.size(); ++i) {
        if (!joined.empty())
            joined += ' ';
        joined += words[i];
    }
    return std::string(last_chars(joined, preview_max_chars));
}

bool preview_expired(std::optional<DesktopClock::time_point> updated_at, DesktopClock::time_point now)
{
    if (!updated_at)
        return false;
    // A clock behind the instant reads as not expired; a difference too large
    // to represent cannot occur between two time points of one clock.
    return now - *updated_at >= preview_lifetime;
}

Point fit_panel_origin(Point origin, Size panel, std::span<BadgeScreen const> screens)
{
    if (screens.empty())
        return origin;
    // The first screen that holds the point; a point off every screen (the
    // pointer at a right edge plus the offset) goes to the nearest one, so
    // that the badge never lands where nobody sees it.
    auto distance = [&](Rect const& r) {
        double const dx = std::max({ r.x - origin.x, 0.0, origin.x - (r.x + r.width) });
        double const dy = std::max({ r.y - origin.y, 0.0, origin.y - (r.y + r.height) });
        return dx * dx + dy * dy;
    };
    BadgeScreen const* chosen = nullptr;
    for (auto const& screen : screens)
        if (screen.frame.contains(origin)) {
            chosen = &screen;
            break;
        }
    if (!chosen) {
        chosen = &screens.front();
        for (auto const& screen : screens)
            if (distance(screen.frame) < distance(chosen->frame))
                chosen = &screen;
    }
    auto const& v = chosen->visible;
    // When the panel is larger than the visible frame the lower bound wins.
    Point fitted = origin;
    fitted.x = std::max(v.x, std::min(origin.x, v.x + v.width - panel.width));
    fitted.y = std::max(v.y, std::min(origin.y, v.y + v.height - panel.height));
    return fitted;
}

// ---- UiQueue

UiQueue::UiQueue(std::string name)
{
    m_thread = std::jthread([this, name = std::move(name)](std::stop_token stop) {
        set_current_thread_name(name);
        run(stop);
    });
}

UiQueue::~UiQueue()
{
    m_thread.request_stop();
    m_ready.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void UiQueue::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
}

bool UiQueue::drain()
{
    if (std::this_thread::get_id() == m_thread.get_id())
        return false;
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    post([&] {
        std::lock_guard lock(mutex);
        ran = true;
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    // Bounded: a queue stopped with the task unrun must not hang the caller.
    return done.wait_for(lock, std::chrono::seconds(30), [&] { return ran; });
}

void UiQueue::run(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, stop, [&] { return !m_tasks.empty(); });
        if (m_tasks.empty())
            return; // stopped
        auto task = std::move(m_tasks.front());
        m_tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

std::shared_ptr<BadgeClock> steady_badge_clock() { return std::make_shared<SteadyBadgeClock>(); }

// ---- HoldBadge

struct HoldBadge::State {
    std::mutex mutex;
    BadgeView::PanelId panel { 0 };
    Rect frame;
    std::string label;
    std::optional<DesktopClock::time_point> preview_updated_at;
    HoldBadgeConfig config;
    double last_x { nan };
    double last_y { nan };
    bool timer_active { false };
    CursorVoice voice { CursorVoice::Unobserved };
    std::size_t follow_started { 0 };
};

HoldBadge::HoldBadge(HoldBadgeParts parts)
    : m_parts(std::move(parts))
    , m_state(std::make_unique<State>())
{
    if (!m_parts.queue)
        m_parts.queue = std::make_shared<UiQueue>();
    if (!m_parts.clock)
        m_parts.clock = steady_badge_clock();
}

HoldBadge::~HoldBadge()
{
    std::vector<Worker> threads;
    std::vector<std::shared_ptr<Retired>> retired;
    {
        std::lock_guard lock(m_threads_mutex);
        threads = std::move(m_threads);
        retired = std::move(m_retired);
    }
    for (auto& worker : threads)
        worker.thread.request_stop();
    threads.clear(); // joins
    // Workers a hide stopped end before the badge (and what they use) goes,
    // wherever their join was queued.
    for (auto& batch : retired)
        batch->join();
    // Tasks already queued refer to this badge: run them while it still lives.
    m_parts.queue->drain();
    std::lock_guard lock(m_state->mutex);
    if (m_state->panel && m_parts.view) {
        auto panel = std::exchange(m_state->panel, 0);
        m_parts.queue->post([view = m_parts.view, panel] { view->close_panel(panel); });
    }
}

std::size_t HoldBadge::follow_threads_started() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->follow_started;
}

std::size_t HoldBadge::worker_threads() const
{
    std::lock_guard lock(m_threads_mutex);
    return m_threads.size();
}

void HoldBadge::start_thread(std::function<void(std::stop_token)> body)
{
    std::lock_guard lock(m_threads_mutex);
    // Threads that ended are joined here so that a long session of takes does
    // not collect them.
    std::erase_if(m_threads, [](Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_threads.push_back(Worker { std::jthread([body = std::move(body), done](std::stop_token stop) {
        body(stop);
        done->store(true);
    }),
        done });
}

void HoldBadge::show(HoldBadgeConfig config)
{
    auto const token = take_token();
    m_parts.queue->post([this, config, token] { show_on_queue(config, token); });
}

void HoldBadge::show_on_queue(HoldBadgeConfig config, std::uint64_t token)
{
    State& s = *m_state;
    if (take_token() != token) {
        log::debug(log_target, "Skipping stale hold-badge show (superseded by hide)");
        return;
    }
    log::debug(log_target, "Showing hold badge (diameter={})", config.diameter);
    if (!m_parts.view)
        return;
    BadgeView& view = *m_parts.view;
    {
        std::unique_lock lock(s.mutex);
        if (take_token() != token)
            return;
        if (s.panel) {
            s.config = config;
            s.last_x = s.last_y = nan;
            view.set_dot(s.panel, config.diameter, config.color, std::nullopt);
            view.set_dot_opacity(s.panel, 1.0);
            paint_preview(s.panel, s.config, s.label, s.voice);
            view.flush();
            return;
        }
    }
    auto const pointer = view.pointer_position().value_or(Point {});
    Point const origin { pointer.x + config.offset_x, pointer.y + config.offset_y };
    auto const screens = view.screens();
    Point const fitted = fit_panel_origin(origin, { config.diameter, config.diameter }, screens);
    log::debug(log_target, "Creating hold badge panel pointer=({}, {}) origin=({}, {}) diameter={}", pointer.x, pointer.y, fitted.x,
        fitted.y, config.diameter);
    Rect const frame { fitted.x, fitted.y, config.diameter, config.diameter };
    auto const panel = view.create_panel(frame, config.color);
    if (!panel) {
        log::warn(log_target, "Badge layer is null - badge will not be visible");
        return;
    }
    view.set_label(panel, "");
    view.flush();
    if (m_parts.after_panel_built)
        m_parts.after_panel_built();
    bool start_timer = false;
    {
        std::lock_guard lock(s.mutex);
        if (take_token() != token) {
            view.close_panel(panel);
            view.flush();
            log::debug(log_target, "Aborting hold-badge show; hide raced in during panel creation");
            return;
        }
        s.panel = panel;
        s.frame = frame;
        s.label.clear();
        s.config = config;
        start_timer = !s.timer_active;
        s.timer_active = true;
        s.last_x = s.last_y = nan;
        s.voice = CursorVoice::Unobserved;
        s.preview_updated_at.reset();
        if (start_timer)
            ++s.follow_started;
    }
    if (start_timer)
        start_thread([this, token, interval = std::chrono::milliseconds(std::max<std::uint64_t>(config.follow_interval_ms, 1))](
                         std::stop_token stop) { follow(stop, token, interval); });
}

void HoldBadge::paint_preview(BadgeView::PanelId panel, HoldBadgeConfig const& config, std::string_view text, CursorVoice voice)
{
    BadgeView& view = *m_parts.view;
    State& s = *m_state;
    // `text` may be the label itself (a re-show repaints it): read it only
    // through the copy, never after the assignment freed the old one.
    s.label = std::string(text);
    text = s.label;
    Size const fitted = view.set_label(panel, text);
    double const width = std::min(fitted.width, label_max_width);
    double const height = std::max(fitted.height, config.diameter);
    Size const content = text.empty() ? Size { config.diameter, height } : Size { config.diameter + label_gap + width, height };
    auto const screens = view.screens();
    Point const origin = fit_panel_origin({ s.frame.x, s.frame.y }, content, screens);
    s.frame = { origin.x, origin.y, content.width, content.height };
    view.set_panel_frame(panel, s.frame);
    paint_voice(panel, config, voice);
}

void HoldBadge::paint_voice(BadgeView::PanelId panel, HoldBadgeConfig const& config, CursorVoice voice)
{
    BadgeView& view = *m_parts.view;
    view.set_dot(panel, config.diameter, voice_fill(config.mode, voice, config.color), voice_ring(config.mode, voice));
    if (!badge_pulses(config.mode, voice))
        view.set_dot_opacity(panel, 1.0);
}

void HoldBadge::follow(std::stop_token stop, std::uint64_t token, std::chrono::milliseconds interval)
{
    State& s = *m_state;
    double phase = 0.0;
    for (;;) {
        HoldBadgeConfig config;
        BadgeView::PanelId panel = 0;
        double last_x = nan;
        double last_y = nan;
        std::optional<DesktopClock::time_point> preview_at;
        bool pulses = false;
        {
            std::unique_lock lock(s.mutex, std::defer_lock);
            if (!m_parts.clock->sleep_for(interval, stop))
                return;
            if (!lock.try_lock())
                continue;
            if (!s.timer_active || take_token() != token)
                return;
            panel = s.panel;
            config = s.config;
            last_x = s.last_x;
            last_y = s.last_y;
            preview_at = s.preview_updated_at;
            pulses = badge_pulses(config.mode, s.voice);
        }
        if (!panel || !m_parts.view)
            continue;
        if (preview_expired(preview_at, m_parts.clock->now())) {
            m_parts.queue->post([this, token, panel] {
                State& s = *m_state;
                std::lock_guard lock(s.mutex);
                if (take_token() != token || s.panel != panel || !preview_expired(s.preview_updated_at, m_parts.clock->now()))
                    return;
                s.preview_updated_at.reset();
                paint_preview(panel, s.config, "", s.voice);
                m_parts.view->flush();
            });
        }
        double opacity = 1.0;
        if (pulses) {
            opacity = 0.7 + 0.3 * std::sin(phase);
            phase += pulse_step;
        }
        std::optional<Point> position;
        if (m_parts.caret) {
            if (auto caret = m_parts.caret())
                position = Point { caret->x, m_parts.view->main_display_height() - caret->y };
        }
        if (!position)
            position = m_parts.view->pointer_position();
        if (!position)
            continue;
        bool const moved = std::isnan(last_x) || std::isnan(last_y) || std::abs(position->x - last_x) > move_threshold
            || std::abs(position->y - last_y) > move_threshold;
        if (!moved && !pulses)
            continue;
        m_parts.queue->post([this, token, panel, mode = config.mode, at = *position, moved, pulses, opacity] {
            State& s = *m_state;
            std::unique_lock lock(s.mutex, std::try_to_lock);
            if (!lock.owns_lock())
                return;
            if (!s.timer_active || s.panel != panel || s.config.mode != mode || take_token() != token)
                return;
            s.last_x = at.x;
            s.last_y = at.y;
            if (moved) {
                auto const screens = m_parts.view->screens();
                Point const origin = fit_panel_origin({ at.x + s.config.offset_x, at.y + s.config.offset_y },
                    { s.frame.width, s.frame.height }, screens);
                s.frame.x = origin.x;
                s.frame.y = origin.y;
                m_parts.view->set_panel_frame(panel, s.frame);
            }
            if (pulses)
                m_parts.view->set_dot_opacity(panel, opacity);
            m_parts.view->flush();
        });
    }
}

void HoldBadge::hide()
{
    log::debug(log_target, "Hiding hold badge");
    advance_take_token();
    BadgeView::PanelId panel = 0;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->timer_active = false;
        m_state->voice = CursorVoice::Unobserved;
        m_state->preview_updated_at.reset();
        m_state->label.clear();
        panel = std::exchange(m_state->panel, 0);
    }
    // The workers end with the badge's take: stopped now and joined on the UI
    // queue, which is none of them (the flash worker itself calls hide). They
    // leave the badge before its panel closes, so a closed panel never has
    // workers left.
    auto stopping = std::make_shared<Retired>();
    {
        std::lock_guard lock(m_threads_mutex);
        stopping->workers.swap(m_threads);
        std::erase_if(m_retired, [](std::shared_ptr<Retired> const& r) { return r.use_count() == 1; });
        if (!stopping->workers.empty())
            m_retired.push_back(stopping);
    }
    for (auto& worker : stopping->workers)
        worker.thread.request_stop();
    if (panel && m_parts.view)
        m_parts.queue->post([view = m_parts.view, panel] {
            view->close_panel(panel);
            view->flush();
        });
    if (!stopping->workers.empty())
        m_parts.queue->post([stopping] { stopping->join(); });
}

void HoldBadge::update_transcript(std::uint64_t token, std::string_view text)
{
    auto preview = preview_text(text);
    auto const at = m_parts.clock->now();
    m_parts.queue->post([this, token, preview = std::move(preview), at] {
        State& s = *m_state;
        std::lock_guard lock(s.mutex);
        if (take_token() != token || !s.panel || !m_parts.view)
            return;
        s.preview_updated_at = preview.empty() ? std::nullopt : std::optional(at);
        bool const expired = preview_expired(s.preview_updated_at, m_parts.clock->now());
        paint_preview(s.panel, s.config, expired ? std::string_view() : std::string_view(preview), s.voice);
        m_parts.view->flush();
    });
}

void HoldBadge::update_voice_state(std::uint64_t token, CursorVoice voice)
{
    m_parts.queue->post([this, token, voice] {
        State& s = *m_state;
        std::lock_guard lock(s.mutex);
        if (take_token() != token || !s.panel || s.voice == voice || !m_parts.view)
            return;
        s.voice = voice;
        paint_voice(s.panel, s.config, voice);
        m_parts.view->flush();
    });
}

void HoldBadge::flash(HoldBadgeConfig config, std::string text, std::chrono::milliseconds duration)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->panel || m_state->timer_active) {
            log::debug(log_target, "Skipping refusal flash: a live badge owns the pointer");
            return;
        }
    }
    auto const mode = config.mode;
    show(config);
    update_transcript(take_token(), text);
    try {
        start_thread([this, mode, duration](std::stop_token stop) {
            set_current_thread_name("hold-badge-flash");
            if (!m_parts.clock->sleep_for(duration, stop))
                return;
            bool still_flashed = false;
            {
                std::lock_guard lock(m_state->mutex);
                still_flashed = m_state->panel && m_state->config.mode == mode;
            }
            if (still_flashed)
                hide();
        });
    } catch (std::system_error const& e) {
        log::debug(log_target, "hold-badge flash thread unavailable: {}", e.what());
        hide();
    }
}

// ---- process-wide

HoldBadge& shared_hold_badge()
{
    // Never destroyed: runtime workers may still show or hide it while the
    // process's static objects go away at exit.
    static HoldBadge* badge = new HoldBadge(HoldBadgeParts {
        make_x11_badge_view(),
        std::make_shared<UiQueue>(),
        steady_badge_clock(),
        [] { return shared_accessibility()->caret_position(focus_call_timeout); },
        {},
    });
    return *badge;
}

void show_hold_badge_with_config(HoldBadgeConfig config) { shared_hold_badge().show(config); }
void hide_hold_badge() { shared_hold_badge().hide(); }
void update_transcript(std::uint64_t token, std::string_view text) { shared_hold_badge().update_transcript(token, text); }
void update_voice_state(std::uint64_t token, CursorVoice voice) { shared_hold_badge().update_voice_state(token, voice); }
void flash_hold_badge(HoldBadgeConfig config, std::string text, std::chrono::milliseconds duration)
{
    shared_hold_badge().flash(config, std::move(text), duration);
}

} // namespace palavo::os
