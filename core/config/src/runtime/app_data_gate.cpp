/*
 * Counts the app-data operations running on all threads and lets a reset wait for them to finish
 * while new ones are held back. One process-wide state under a mutex goes from Open to Resetting,
 * then back to Open if the reset guard is dropped before anything was destroyed, or to Latched,
 * where new outermost I/O and resets are refused. The guards do the accounting in their
 * destructors, so an I/O guard must live as long as its operation and be dropped on the thread
 * that took it.
 */
#include <palavo/config/runtime/app_data_gate.h>

#include <palavo/base/enum_names.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace palavo::config {

namespace {

struct ResetState {
    std::size_t active_io { 0 };
    std::size_t waiting_io { 0 };
    ResetPhase phase { ResetPhase::Open };
};

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    ResetState state;
};

Gate& gate()
{
    // Never deleted, so a guard dropped during static destruction still finds the mutex.
    static Gate* instance = new Gate; // lives for the process
    return *instance;
}

// Live guards on this thread. Only the first is counted in active_io; nested ones skip the gate,
// because waiting there for a reset that itself waits for this thread's outer guard would
// deadlock.
thread_local std::size_t t_app_data_io_depth = 0;

// The caller holds g.mutex. Without the wake, I/O parked in begin_app_data_io would sleep on
// instead of being refused.
void latch(ResetState& state, Gate& g)
{
    state.phase = ResetPhase::Latched;
    g.changed.notify_all();
}

} // namespace

char const* debug_name(ResetPhase phase)
{
    static constexpr char const* names[] = { "Open", "Resetting", "Latched" };
    static_assert(std::size(names) == std::size_t(ResetPhase::Latched) + 1);
    auto index = static_cast<std::size_t>(phase);
    return index < std::size(names) ? names[index] : "?";
}

std::string AppDataUnavailable::display() const
{
    if (reason == Reason::ReentrantReset)
        return "cannot start app-data reset inside an active data operation";
    static constexpr std::string_view refusals[] = {
        "app-data I/O unavailable",
        "app-data reset is in progress",
        "app-data reset completed; process relaunch required",
    };
    static_assert(std::size(refusals) == std::size_t(ResetPhase::Latched) + 1);
    return std::string(enum_name(refusals, phase, refusals[0]));
}

std::string AppDataUnavailable::debug() const
{
    if (reason == Reason::ReentrantReset)
        return "AppDataUnavailable { reason: ReentrantReset }";
    return fmt::format("AppDataUnavailable {{ reason: Phase({}) }}", debug_name(phase));
}

Error AppDataUnavailable::to_error() const { return Error(display(), ErrorKind::unavailable); }

std::expected<AppDataIoGuard, AppDataUnavailable> begin_app_data_io()
{
    if (t_app_data_io_depth > 0) {
        ++t_app_data_io_depth;
        return AppDataIoGuard(false);
    }
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    for (;;) {
        auto& state = g.state;
        switch (state.phase) {
        case ResetPhase::Resetting:
            ++state.waiting_io;
            g.changed.notify_all();
            // The loop reads the phase anew after each wake: a spurious one waits again, Open
            // admits the caller and Latched refuses it.
            g.changed.wait(lock);
            if (state.waiting_io > 0)
                --state.waiting_io;
            else
                state.phase = ResetPhase::Latched;
            continue;
        case ResetPhase::Latched:
            return std::unexpected(AppDataUnavailable { AppDataUnavailable::Reason::Phase, ResetPhase::Latched });
        case ResetPhase::Open:
            ++state.active_io;
            t_app_data_io_depth = 1;
            return AppDataIoGuard(true);
        }
    }
}

Result<AppDataIoGuard> enter_app_data_io()
{
    auto guard = begin_app_data_io();
    if (!guard)
        return err(guard.error().to_error());
    return std::move(*guard);
}

AppDataIoGuard::AppDataIoGuard(AppDataIoGuard&& other) noexcept
    : m_counted(other.m_counted)
    , m_live(std::exchange(other.m_live, false))
{
}

AppDataIoGuard::~AppDataIoGuard()
{
    if (!m_live)
        return;
    auto& g = gate();
    auto depth = t_app_data_io_depth;
    t_app_data_io_depth = depth > 0 ? depth - 1 : 0;
    // A live guard dropped on a thread that holds none: the count no longer matches the running
    // operations, so the gate latches.
    if (depth == 0) {
        std::lock_guard lock(g.mutex);
        latch(g.state, g);
        return;
    }
    if (!m_counted)
        return;
    std::lock_guard lock(g.mutex);
    // The counted guard must go last. With one nested guard still alive the depth falls from 2 to
    // 1, not to 0, and the gate latches.
    if (t_app_data_io_depth != 0 || g.state.active_io == 0) {
        latch(g.state, g);
        return;
    }
    if (--g.state.active_io == 0)
        g.changed.notify_all();
}

std::expected<AppDataResetGuard, AppDataUnavailable> begin_app_data_reset()
{
    if (t_app_data_io_depth > 0)
        return std::unexpected(AppDataUnavailable { AppDataUnavailable::Reason::ReentrantReset, ResetPhase::Open });
    auto& g = gate();
    std::unique_lock lock(g.mutex);
    if (g.state.phase != ResetPhase::Open)
        return std::unexpected(AppDataUnavailable { AppDataUnavailable::Reason::Phase, g.state.phase });
    g.state.phase = ResetPhase::Resetting;
    g.changed.notify_all();
    // The phase is already Resetting, so the count can only fall while the wait gives up the
    // mutex.
    g.changed.wait(lock, [&] { return g.state.active_io == 0; });
    return AppDataResetGuard();
}

AppDataResetGuard::AppDataResetGuard(AppDataResetGuard&& other) noexcept
    : m_destructive(other.m_destructive)
    , m_live(std::exchange(other.m_live, false))
{
}

void AppDataResetGuard::mark_destructive_started()
{
    if (m_destructive)
        return;
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    m_destructive = true;
    latch(g.state, g);
}

Result<void> AppDataResetGuard::rename_destructively(std::filesystem::path const& from, std::filesystem::path const& to)
{
    auto do_rename = [&]() -> Result<void> {
        if (::rename(from.c_str(), to.c_str()) != 0)
            return errno_error(fmt::format("rename {} to {}", from.string(), to.string()), errno);
        return {};
    };
    if (m_destructive)
        return do_rename();
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    // The lock is held across the rename, so other threads see Latched only if it succeeded; a
    // failure puts Resetting back before the lock is released.
    g.state.phase = ResetPhase::Latched;
    auto result = do_rename();
    if (result) {
        m_destructive = true;
        g.changed.notify_all();
    } else {
        // Nothing was destroyed; the reset may still be abandoned.
        g.state.phase = ResetPhase::Resetting;
    }
    return result;
}

AppDataResetGuard::~AppDataResetGuard()
{
    if (!m_live || m_destructive)
        return;
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    // A gate that was latched in the meantime by a guard mismatch stays latched.
    if (g.state.phase == ResetPhase::Resetting) {
        g.state.phase = ResetPhase::Open;
        g.changed.notify_all();
    }
}

ResetPhase app_data_phase()
{
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    return g.state.phase;
}

} // namespace palavo::config
