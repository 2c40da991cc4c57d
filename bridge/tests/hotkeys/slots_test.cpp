/*
 * Covers the slots that hold the app action listener and the shared controller, and the shutdown
 * that has to settle a recording first. Tests that need a controller build a HotkeyHarness, whose
 * destructor shuts the global runtime down; the others work with PalavoHotkeys or free functions
 * alone. Shutdown is tested in layers: the table of stop results, the time limit around an
 * arbitrary settlement, then the real settlement with a take planted by NeverEndingStop. The slots
 * and the runtime are shared by the whole process, so a test that sets a recording state puts it
 * back to idle before it ends.
 */
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/config/runtime/install_lease.h>
#include <palavo/testing/log_capture.h>

#include "capture/capture_ops.h"
#include "frame/frame.h"
#include "hotkey_harness.h"
#include "hotkeys.h"

namespace palavo::bridge {
namespace {

using namespace std::chrono_literals;
using controller::CaptureStopOutcome;
using testing::HotkeyHarness;

TEST(ControllerSlots, AppActionListenerIsToldOnceAtRegistration)
{
    PalavoHotkeys hotkeys;
    auto first = std::make_shared<testing::RecordingAppActionListener>();
    auto second = std::make_shared<testing::RecordingAppActionListener>();
    hotkeys.set_app_action_listener(first);
    hotkeys.set_app_action_listener(second);
    // Checked after the second registration, so a single entry also shows that replacing a
    // listener does not notify the old one again.
    EXPECT_EQ(first->calls(), (std::vector<std::string> { "approvals" }));
    EXPECT_EQ(second->calls(), (std::vector<std::string> { "approvals" }));
    EXPECT_EQ(current_app_action_listener(), second);
}

// Expects a process in which nothing has built the controller yet.
TEST(ControllerSlots, ReadersNeverBuildOrWaitForTheController)
{
    auto log = palavo::testing::log_capture("info");
    EXPECT_FALSE(reserve_idle_restart()) << "no controller";
    refresh_live_controller_config();
    EXPECT_FALSE(current_controller()) << "a refresh before start builds nothing";
    EXPECT_FALSE(shared_runtime_handle());

    auto slot = shared_controller();
    // Holds the slot's mutex as a thread building the controller would. The question is then asked
    // from another thread, because the holder cannot show how others fare against its own lock.
    std::unique_lock building(slot->mutex);
    // Starts as true, so the false expected below must have come from the call. A call that waited
    // for the mutex would show as a join that never returns.
    bool answered = true;
    std::thread caller([&] { answered = reserve_idle_restart(); });
    caller.join(); // returns while the slot is held: it never waits
    EXPECT_FALSE(answered);
    EXPECT_FALSE(log->mentions("settings refresh"));
}

TEST(ControllerSlots, IdleRestartDirectoryIsBesideTheInstallLock)
{
    PalavoHotkeys hotkeys;
    auto directory = std::filesystem::path(hotkeys.idle_restart_directory());
    EXPECT_EQ(directory.filename(), "restart-if-idle");
    // Only the parent directories are compared, so the test does not depend on where the install
    // lock is kept.
    EXPECT_EQ(directory.parent_path(), config::install_interlock_path().parent_path());
}

TEST(ControllerSlots, SettingsRefreshDuringATakeIsDeferred)
{
    auto log = palavo::testing::log_capture("info");
    HotkeyHarness h;
    auto controller = h.controller();
    // The state is set by hand, which is enough for the refresh to see an active take without
    // recording anything.
    controller->set_state(State::REC_TOGGLE);
    h.run(refresh_controller_settings(controller));
    EXPECT_EQ(log->count("settings refresh deferred: active take keeps its immutable snapshot generation"), 1u);
    EXPECT_TRUE(controller->settings_refresh_pending.load()) << "the mark stays for the controller to apply later";
    // Back to idle before the harness goes away, so its shutdown does not find a take that was
    // never real.
    controller->set_state(State::IDLE);
}

// Shutdown goes ahead only for Stopped or NoLiveCapture, and only if the recording also settled.
// The third row has a good outcome but is not settled, so it is refused with "Stop remains
// Stopped". A stop that failed outright keeps its own message behind a different prefix.
TEST(ControllerSlots, ShutdownSettlement)
{
    struct Case {
        StopResult stopped;
        bool settled;
        std::optional<std::string> error;
    } const cases[] = {
        { CaptureStopOutcome::Stopped, true, std::nullopt },
        { CaptureStopOutcome::NoLiveCapture, true, std::nullopt },
        { CaptureStopOutcome::Stopped, false, "application shutdown refused: Stop remains Stopped" },
        { CaptureStopOutcome::Pending, true, "application shutdown refused: Stop remains Pending" },
        { CaptureStopOutcome::ForeignCapture, true, "application shutdown refused: Stop remains ForeignCapture" },
        { std::unexpected(std::string("stop path failed: recorder gone")), true,
            "application shutdown could not settle recording: stop path failed: recorder gone" },
    };
    for (auto const& c : cases) {
        auto result = require_shutdown_settlement(c.stopped, c.settled);
        if (!c.error) {
            EXPECT_TRUE(result.has_value());
            continue;
        }
        // Ends the test before error() is read from a result that holds none.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), PlError::recording(*c.error));
    }
}

TEST(ControllerSlots, ASettlementThatNeverEndsTimesOut)
{
    HotkeyHarness h;
    auto never = []() -> boost::asio::awaitable<PlResult<void>> {
        // A timer set to the largest time point does not fire in practice, so cancellation is the
        // only way out of this wait.
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return PlResult<void> {};
    };
    // The controller's settlement races its stop against its own deadline:
    // abandoning it cancels both branches of the race.
    auto never_in_a_race = []() -> boost::asio::awaitable<PlResult<void>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer stop(executor, boost::asio::steady_timer::time_point::max());
        boost::asio::steady_timer deadline(executor, boost::asio::steady_timer::time_point::max());
        (void)co_await (stop.async_wait(boost::asio::use_awaitable) || deadline.async_wait(boost::asio::use_awaitable));
        co_return PlResult<void> {};
    };
    using Settlement = std::function<boost::asio::awaitable<PlResult<void>>()>;
    // The same limit is tried on a plain wait and on a race. Each closure outlives the coroutine
    // it starts, because run() blocks until the result is in.
    for (Settlement const& settlement : { Settlement(never), Settlement(never_in_a_race) }) {
        auto result = h.run(await_recording_shutdown(200ms, settlement()));
        ASSERT_FALSE(result.has_value());
        // The limit is reported in seconds, so 200ms reads as 0.2s.
        EXPECT_EQ(result.error(), PlError::recording("application shutdown timed out after 0.2s while stopping recording"));
    }

    auto quick = []() -> boost::asio::awaitable<PlResult<void>> { co_return std::unexpected(PlError::recording("refused")); };
    // A settlement that ends in time passes its own error through unchanged, and the 10s limit is
    // not waited out.
    EXPECT_EQ(h.run(await_recording_shutdown(10s, quick())), std::unexpected(PlError::recording("refused")));
}

// A take in progress whose stop never publishes an outcome: the senders stay
// here, so the stop waits (in its race against its deadline) for ever.
struct NeverEndingStop {
    runtime::WatchSender<controller::PublishedStop> outcome;
    runtime::WatchSender<bool> admitted;

    // Each watch comes as a sender and receiver pair that must be split between two owners, so
    // this constructor makes the pairs and the private one takes them apart. The empty first value
    // means that no outcome has been published.
    explicit NeverEndingStop(ControllerPtr const& controller)
        : NeverEndingStop(controller, runtime::make_watch<controller::PublishedStop>(std::nullopt), runtime::make_watch<bool>(false))
    {
    }

private:
    NeverEndingStop(ControllerPtr const& controller,
        std::pair<runtime::WatchSender<controller::PublishedStop>, runtime::WatchReceiver<controller::PublishedStop>> stop,
        std::pair<runtime::WatchSender<bool>, runtime::WatchReceiver<bool>> closed)
        : outcome(std::move(stop.first))
        , admitted(std::move(closed.first))
    {
        // The receivers go to the controller and the senders stay in this object. The settlement
        // is registered before the state changes, so a recording state is not seen without it.
        controller->capture_settlement.set(controller::CaptureSettlement {
            "take-that-never-stops", std::move(stop.second), std::move(closed.second), std::nullopt });
        controller->set_state(State::REC_TOGGLE);
    }
};

// The real settlement of a take whose stop never answers: it waits in races
// of its own, and the abandoned settlement cancels them without ending the
// process; the runtime keeps running.
TEST(ControllerSlots, AShutdownDuringATakeThatCannotSettleTimesOutAndTheRuntimeRunsOn)
{
    HotkeyHarness h;
    auto controller = h.controller();
    // Needs a name: a temporary would destroy the senders at the end of the statement, and the
    // stop would no longer be waiting on a live channel.
    auto stop = NeverEndingStop(controller);
    auto result = h.run(await_recording_shutdown(200ms, shutdown_application_controller(controller)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PlError::recording("application shutdown timed out after 0.2s while stopping recording"));
    // The timeout gives up only the settlement; the runtime it ran on must still accept work.
    EXPECT_EQ(runtime::ApplicationRuntime::global().snapshot().state, "running");
    controller->set_state(State::IDLE);
}

// A shell frees the future of a stop that waits (in a race) for its outcome:
// the stop is aborted, the process and the runtime run on, and what the stop
// did so far (the registered settlement) stays.
TEST(ControllerSlots, FreeingAPendingStopFutureAbortsItAndItsEffectsStay)
{
    HotkeyHarness h;
    auto controller = h.controller();
    auto stop = NeverEndingStop(controller);

    auto future = make_async<void>(ReturnKind::void_, std::nullopt, [] { return capture::stop_recording(); },
        [](auto const&...) { return LoweredValue {}; });
    // The callback does nothing, so the test follows progress through the sender's count of
    // waiters instead of a wake-up.
    find_future(future)->poll([](std::uint64_t, std::int8_t) {}, 0);
    auto& app = runtime::ApplicationRuntime::global();
    // Bounded waits for what other threads make true, not for the product to succeed.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Freeing the future before the stop has reached its wait would test a different moment, so
    // this holds back until a waiter shows.
    while (stop.outcome.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(stop.outcome.waiting(), 1u) << "the stop waits for its outcome";
    free_future(future);
    // Shares the deadline set above, so both loops together take at most about 30 seconds.
    while (app.snapshot().active_tasks != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(app.snapshot().active_tasks, 0u);
    // No waiter is left, so the abort reached the inner race and not just the outer task.
    EXPECT_EQ(stop.outcome.waiting(), 0u);
    EXPECT_EQ(app.snapshot().state, "running");
    // The settlement must still be registered and active, because freeing the future gives up the
    // waiting and does not undo the stop.
    EXPECT_TRUE(controller->capture_settlement.with([](auto& slot) { return slot && slot->active(); }));
    controller->set_state(State::IDLE);
}

TEST(ControllerSlots, ShutdownWithoutAControllerSkipsTheSettlement)
{
    PalavoHotkeys hotkeys; // installs the settlement hook
    // No harness is made here, so nothing builds a controller; the hook finds no recording to
    // settle and the shutdown must succeed.
    auto shut = shutdown_application_runtime();
    ASSERT_TRUE(shut.has_value()) << shut.error().display();
}

} // namespace
} // namespace palavo::bridge
