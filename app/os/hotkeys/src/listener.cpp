#include <palavo/hotkeys/listener.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include <palavo/base/fd.h>
#include <palavo/base/log.h>
#include <palavo/base/thread.h>
#include <palavo/hotkeys/runtime_config.h>

#include "tap_context.h"

namespace palavo::hotkeys {

namespace {

constexpr std::string_view log_target = "palavo::hotkeys";
constexpr auto start_wait = std::chrono::seconds(2);
constexpr auto join_wait = std::chrono::seconds(3);
constexpr auto poll_interval = std::chrono::milliseconds(50);

// True while a listener thread exists (at most one per process, also across a slow shutdown).
std::atomic<bool> RUNNING { false };

std::mutex& preempt_mutex()
{
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& preempt_hook()
{
    static auto* hook = new std::function<void()>();
    return *hook;
}

bool is_start_gesture(HotkeyEvent const& event)
{
    if (auto const* hold = event.get<HotkeyEvent::Hold>())
        return hold->action == HoldAction::Down;
    return event.is<HotkeyEvent::ToggleNormal>() || event.is<HotkeyEvent::ToggleRaw>() || event.is<HotkeyEvent::ToggleAssistive>();
}

std::string_view decision_text(std::optional<HotkeyEvent> const& decision, std::string& scratch)
{
    if (!decision)
        return "none";
    auto const& e = *decision;
    if (auto const* hold = e.get<HotkeyEvent::Hold>())
        return hold->action == HoldAction::Down ? "hold_down" : "hold_up";
    if (e.is<HotkeyEvent::HoldUpdate>())
        return "hold_update";
    if (e.is<HotkeyEvent::AttachSelection>())
        return "attach_selection";
    if (e.is<HotkeyEvent::ToggleNormal>())
        return "toggle_normal";
    if (e.is<HotkeyEvent::ToggleRaw>())
        return "toggle_raw";
    if (e.is<HotkeyEvent::ToggleAssistive>())
        return "toggle_assistive";
    if (auto const* channel = e.get<HotkeyEvent::AgentChannel>()) {
        scratch = fmt::format("agent_channel channel={}", channel->digit);
        return scratch;
    }
    if (e.is<HotkeyEvent::DoubleTapBlocked>())
        return "double_tap_blocked";
    return "ui_command";
}

std::string key_text(HotkeyPhysicalKey key)
{
    using K = HotkeyPhysicalKey::Kind;
    switch (key.kind) {
    case K::LeftOption:
        return "left_option";
    case K::RightOption:
        return "right_option";
    case K::LeftCtrl:
        return "left_ctrl";
    case K::RightCtrl:
        return "right_ctrl";
    case K::Fn:
        return "fn";
    case K::Digit:
        return fmt::format("digit_{}", key.value);
    default:
        return "modifier";
    }
}

void journal_main(TapJournal* journal, std::function<void()> gate)
{
    set_current_thread_name("hotkey-journal");
    TapJournalRecord record;
    while (journal->pop(record)) {
        if (gate)
            gate();
        if (auto dropped = journal->take_dropped(); dropped != 0)
            log::info(log_target, "hotkey_input kind=journal_overflow dropped={}", dropped);
        if (auto line = journal_line(record))
            log::info(log_target, "{}", *line);
    }
}

struct RuntimeControl {
    std::atomic<bool> stop_requested { false };
    UniqueFd stop_fd;

    void wake() const
    {
        std::uint64_t one = 1;
        if (stop_fd.get() >= 0)
            [[maybe_unused]] auto written = ::write(stop_fd.get(), &one, sizeof one);
    }
};

using Reply = std::promise<std::optional<std::string>>;

void run_listener(HotkeyEventSender sender, Reply& reply, RuntimeControl& control, HotkeyListenerOptions const& options)
{
    TapJournal journal;
    std::thread journal_thread;
    try {
        journal_thread = std::thread(journal_main, &journal, options.journal_gate);
    } catch (std::system_error const& error) {
        log::warn(log_target, "hotkey input journal unavailable: {}", error.what());
        journal.close();
    }
    struct JournalCloser {
        TapJournal& journal;
        std::thread& thread;
        ~JournalCloser()
        {
            journal.close();
            if (thread.joinable())
                thread.join();
        }
    } closer { journal, journal_thread };

    auto const clock = options.clock;
    TapContext context(std::move(sender), journal, clock, control.stop_requested);
    auto fail = [&](std::string const& text) {
        log::error(log_target, "CGEventTap error: {}", text);
        reply.set_value(text);
    };
    if (!options.make_source)
        return fail("Failed to create CGEventTap - check Accessibility permission");
    auto source = options.make_source();
    if (!source)
        return fail("Failed to create CGEventTap - check Accessibility permission");
    if (auto opened = source->open(clock); !opened)
        return fail(opened.error());
    log::debug(log_target, "CGEventTap verified as enabled");

    // A timer that cannot be created is left out: the listener works without polls.
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer.get() >= 0) {
        itimerspec spec {};
        spec.it_value.tv_nsec = 1;
        spec.it_interval.tv_nsec = std::chrono::nanoseconds(poll_interval).count();
        if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0)
            timer.reset();
    }
    source->sync_swallowing(context.swallow_wants());
    auto bindings = get_mode_hotkey_bindings();
    log::info(log_target, "CGEventTap started with mode bindings: dictation={}, formatting={}, assistive={}",
        config::debug_name(bindings.dictation), config::debug_name(bindings.formatting), config::debug_name(bindings.assistive));
    reply.set_value(std::nullopt);
    log::debug(log_target, "Entering CFRunLoopRun (blocks until stop)");

    while (!control.stop_requested.load(std::memory_order_acquire)) {
        pollfd fds[3] = { { source->poll_fd(), POLLIN, 0 }, { timer.get(), POLLIN, 0 }, { control.stop_fd.get(), POLLIN, 0 } };
        int ready = ::poll(fds, 3, source->buffered() ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log::error(log_target, "CGEventTap error: poll failed: {}", std::error_code(errno, std::generic_category()).message());
            break;
        }
        if (fds[2].revents != 0 || control.stop_requested.load(std::memory_order_acquire))
            break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] auto got = ::read(timer.get(), &expirations, sizeof expirations);
            context.on_tick(clock());
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || source->buffered()) {
            if (auto dispatched = source->dispatch(context); !dispatched) {
                log::error(log_target, "CGEventTap error: {}", dispatched.error());
                break;
            }
        }
        source->sync_swallowing(context.swallow_wants());
    }
    log::info(log_target, "CGEventTap run loop exited");
    source.reset();
}

} // namespace

void HotkeyEventQueue::push(HotkeyEvent event)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_events.push_back(event);
    }
    m_ready.notify_one();
}

std::optional<HotkeyEvent> HotkeyEventQueue::try_pop()
{
    std::lock_guard lock(m_mutex);
    if (m_events.empty())
        return std::nullopt;
    auto event = m_events.front();
    m_events.pop_front();
    return event;
}

std::optional<HotkeyEvent> HotkeyEventQueue::pop_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_ready.wait_for(lock, timeout, [&] { return !m_events.empty() || m_closed; }) || m_events.empty())
        return std::nullopt;
    auto event = m_events.front();
    m_events.pop_front();
    return event;
}

std::optional<HotkeyEvent> HotkeyEventQueue::pop()
{
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return !m_events.empty() || m_closed; });
    if (m_events.empty())
        return std::nullopt;
    auto event = m_events.front();
    m_events.pop_front();
    return event;
}

void HotkeyEventQueue::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_ready.notify_all();
}

std::size_t HotkeyEventQueue::size() const
{
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

void run_start_gesture_preempt(HotkeyEvent const& event)
{
    if (!is_start_gesture(event))
        return;
    std::function<void()> hook;
    {
        std::lock_guard lock(preempt_mutex());
        hook = preempt_hook();
    }
    if (hook)
        hook();
}

void set_start_gesture_preempt(std::function<void()> hook)
{
    std::lock_guard lock(preempt_mutex());
    preempt_hook() = std::move(hook);
}

std::optional<std::string> journal_line(TapJournalRecord const& record)
{
    using Kind = TapJournalRecord::Kind;
    std::string scratch;
    auto decision = decision_text(record.decision, scratch);
    if (record.kind == Kind::HoldTimer)
        return fmt::format("hotkey_input kind=hold_timer decision={}", decision);
    std::string_view kind;
    switch (record.kind) {
    case Kind::KeyDown:
        kind = "key_down";
        break;
    case Kind::KeyUp:
        kind = "key_up";
        break;
    case Kind::FlagsChanged:
        kind = "flags_changed";
        break;
    default:
        return std::nullopt;
    }
    if (!record.relevant && !(record.kind == Kind::FlagsChanged && record.decision))
        return std::nullopt;
    auto const& m = record.modifiers;
    return fmt::format("hotkey_input kind={} key={} keycode={} t_ns={} fn={} ctrl={} option={} shift={} cmd={} decision={}", kind,
        key_text(record.key), record.keycode, record.t_ns, int(m.fn), int(m.ctrl), int(m.option), int(m.shift), int(m.cmd), decision);
}

class HotkeyRuntime {
public:
    std::shared_ptr<RuntimeControl> control;
    std::optional<std::thread> thread;
    std::shared_ptr<std::atomic<bool>> panicked;
    bool running_guard { false };

    void shutdown()
    {
        if (!thread && !running_guard)
            return;
        if (!control->stop_requested.exchange(true, std::memory_order_acq_rel))
            control->wake();
        if (!thread) {
            RUNNING.store(false, std::memory_order_release);
            running_guard = false;
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        std::thread watcher([listener = std::move(*thread), guard = running_guard, panicked = panicked, done]() mutable {
            listener.join();
            if (panicked->load())
                log::warn(log_target, "Hotkey worker thread panicked during shutdown");
            if (guard)
                RUNNING.store(false, std::memory_order_release);
            done->set_value();
        });
        thread.reset();
        running_guard = false;
        if (finished.wait_for(join_wait) == std::future_status::ready) {
            watcher.join();
            return;
        }
        // RUNNING stays set until the listener really exits.
        log::warn(log_target, "Hotkey worker did not exit within three seconds");
        watcher.detach();
    }
};

HotkeyManager::HotkeyManager(HotkeyEventSender sender, std::unique_ptr<HotkeyRuntime> runtime)
    : m_sender(std::move(sender))
    , m_runtime(std::move(runtime))
{
}

HotkeyManager::~HotkeyManager() { shutdown(); }

void HotkeyManager::shutdown()
{
    if (m_runtime) {
        m_runtime->shutdown();
        m_runtime.reset();
    }
}

std::expected<std::unique_ptr<HotkeyManager>, std::string> HotkeyManager::create(HotkeyEventSender sender,
    HotkeyListenerOptions const& options)
{
    if (RUNNING.exchange(true, std::memory_order_acq_rel))
        return std::unexpected(std::string("Hotkey listener already running"));
    auto runtime = std::make_unique<HotkeyRuntime>();
    runtime->running_guard = true;
    runtime->control = std::make_shared<RuntimeControl>();
    runtime->control->stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    runtime->panicked = std::make_shared<std::atomic<bool>>(false);
    auto reply = std::make_shared<Reply>();
    auto answer = reply->get_future();
    try {
        runtime->thread = std::thread([sender, reply = std::move(reply), control = runtime->control, panicked = runtime->panicked, options]() mutable {
            try {
                run_listener(std::move(sender), *reply, *control, options);
            } catch (std::exception const& error) {
                panicked->store(true);
                log::error(log_target, "CGEventTap error: {}", error.what());
            }
            // Dropping the promise here without a value tells the starter the listener is gone.
            reply.reset();
        });
    } catch (std::system_error const& error) {
        runtime->shutdown();
        return std::unexpected(fmt::format("Failed to start hotkeys: {}", error.what()));
    }
    if (answer.wait_for(start_wait) != std::future_status::ready) {
        runtime->shutdown();
        return std::unexpected(std::string("Timed out while starting CGEventTap (hotkeys). Check Accessibility permission."));
    }
    try {
        if (auto failure = answer.get()) {
            runtime->shutdown();
            return std::unexpected(*failure);
        }
    } catch (std::future_error const& error) {
        runtime->shutdown();
        return std::unexpected(fmt::format("Failed to start hotkeys: {}", error.what()));
    }
    return std::unique_ptr<HotkeyManager>(new HotkeyManager(std::move(sender), std::move(runtime)));
}

namespace {

struct GlobalHotkeyService {
    std::mutex mutex;
    HotkeyEventSender sender;
    std::unique_ptr<HotkeyManager> manager;
    HotkeyListenerOptions options;
};

GlobalHotkeyService& service()
{
    static auto* value = new GlobalHotkeyService();
    return *value;
}

HotkeyListenerOptions effective(HotkeyListenerOptions options)
{
    if (!options.make_source)
        options.make_source = make_x11_input_source;
    if (!options.clock)
        options.clock = [] { return std::chrono::steady_clock::now(); };
    return options;
}

std::expected<void, std::string> replace_global_hotkey_manager(GlobalHotkeyService& s)
{
    if (!s.sender)
        return std::unexpected(std::string("Hotkey runtime not initialized"));
    auto sender = s.sender;
    if (s.manager) {
        s.manager->shutdown();
        s.manager.reset();
    }
    auto manager = HotkeyManager::create(std::move(sender), effective(s.options));
    if (!manager)
        return std::unexpected(manager.error());
    s.manager = std::move(*manager);
    return {};
}

} // namespace

void configure_hotkey_listener(HotkeyListenerOptions options)
{
    auto& s = service();
    std::lock_guard lock(s.mutex);
    s.options = std::move(options);
}

std::expected<void, std::string> install_global_hotkey_manager(HotkeyEventSender sender)
{
    auto& s = service();
    std::lock_guard lock(s.mutex);
    s.sender = std::move(sender);
    return replace_global_hotkey_manager(s);
}

std::expected<void, std::string> refresh_global_hotkey_manager()
{
    auto& s = service();
    std::lock_guard lock(s.mutex);
    return replace_global_hotkey_manager(s);
}

void shutdown_global_hotkey_manager()
{
    auto& s = service();
    std::lock_guard lock(s.mutex);
    if (s.manager) {
        s.manager->shutdown();
        s.manager.reset();
    }
}

bool is_global_hotkey_manager_active()
{
    auto& s = service();
    std::lock_guard lock(s.mutex);
    return s.manager != nullptr;
}

} // namespace palavo::hotkeys
