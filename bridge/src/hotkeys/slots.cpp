/*
 * Builds the shared recording controller on demand, hands out the process-wide slots around it,
 * and settles it at shutdown. ensure_controller is the centre: under the slot's mutex it makes the
 * controller from the stored factory, installs the assistive lane and consultation host, and
 * starts the guards and event forwarder. The other functions read the slot or act on a controller
 * that already exists. ensure_controller takes the slot mutex first and the process-state and
 * pending-target mutexes inside it, so new code that needs two of them must keep that order.
 * Replaceable functions are copied out under the state mutex and called after it is released.
 */
#include "hotkeys/slots.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/agent/providers/provider_factory.h>
#include <palavo/agent_channel/channels.h>
#include <palavo/agent_delivery/delivery_bus.h>
#include <palavo/base/log.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/install_lease.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/controller/agent_lane_services.h>
#include <palavo/controller/assistive_lane.h>
#include <palavo/hotkeys/listener.h>
#include <palavo/whisper/slot.h>

#include "agent/controller_consultation_host.h"
#include "agent/max_consultation_turn.h"
#include "hotkeys/event_forwarder.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::hotkeys";

// The mutex guards every member. It is not recursive, so a stored function that calls one of the
// setters here would deadlock if it ran with the mutex held.
struct ProcessState {
    std::mutex mutex;
    std::optional<runtime::RuntimeHandle> runtime;
    std::function<controller::RecordingControllerDeps()> deps_factory;
    ControllerExtensions extensions;
    std::function<std::optional<Result<void>>()> whisper_switch;
    std::chrono::milliseconds shutdown_limit { std::chrono::seconds(10) };
};

ProcessState& state()
{
    // Allocated once and not deleted, so threads that still run while static objects are destroyed
    // at exit can keep locking the mutex.
    static auto* value = new ProcessState();
    return *value;
}

// The voice-assistive target the shell picked before the lane existed; the
// lane takes it over when the controller is built.
struct PendingTarget {
    std::mutex mutex;
    // Two levels of optional: an empty outer value means that nothing was published, while an
    // outer value holding an empty inner one means that the selection was cleared. The lane has to
    // be told about the second case but not the first.
    std::optional<std::optional<std::string>> target;
};

PendingTarget& pending_target()
{
    static auto* value = new PendingTarget();
    return *value;
}

void publish_assistive_target(std::optional<std::string> thread)
{
    std::lock_guard lock(pending_target().mutex);
    // The lane is looked up with the mutex held, the same one that covers its installation. A
    // target is therefore either stored before the lane collects it or given to the installed
    // lane, and cannot fall between the two.
    if (auto lane = controller::shared_assistive_lane()) {
        // The explicit outer optional keeps a cleared thread as a real update; an empty `thread`
        // arrives as "set to none", not as "no value".
        lane->set_assistive_target_thread(std::optional<std::optional<std::string>>(std::move(thread)));
        return;
    }
    pending_target().target = std::move(thread);
}

// The process's assistive lane, unless one is installed already.
void install_process_assistive_lane(controller::RecordingController const& built, runtime::RuntimeHandle const& runtime)
{
    // Held from the check to the installation, so two controllers built in different slots cannot
    // both install a lane, and a target published meanwhile waits until the lane is visible.
    std::lock_guard lock(pending_target().mutex);
    if (controller::shared_assistive_lane())
        return;
    auto lane = std::make_shared<controller::AssistiveLane>(controller::make_process_agent_lane_services(runtime), built.deps().clock);
    // The exchange empties the store, so the target is handed over once. It is applied before
    // installation, so whoever finds the shared lane finds it with its target already set.
    if (auto target = std::exchange(pending_target().target, std::nullopt))
        lane->set_assistive_target_thread(std::move(target));
    controller::install_assistive_lane(std::move(lane));
}

ControllerExtensions default_extensions()
{
    ControllerExtensions e;
    e.toggle_agent_channel = [](ControllerPtr controller, std::uint8_t digit) {
        return agent_channel::toggle_agent_channel_keeping_refusal(std::move(controller), digit);
    };
    e.is_unbound_channel_refusal = [](DispatchError const& error) {
        using agent_channel::ChannelOpenRefusal;
        // An error without a refusal, or with a refusal of another kind, gives false and so counts
        // as an ordinary failure.
        return error.refusal
            && (std::holds_alternative<ChannelOpenRefusal::BindingMissing>(error.refusal->value)
                || std::holds_alternative<ChannelOpenRefusal::DigitUnbound>(error.refusal->value));
    };
    e.spawn_channel_guards = [](ControllerPtr controller, runtime::RuntimeHandle const& runtime) {
        agent_channel::spawn_channel_guards(controller, runtime);
    };
    // The controller argument is ignored because the target belongs to the process's lane, which
    // may not exist yet.
    e.set_assistive_target_thread = [](ControllerPtr, std::optional<std::string> thread) { publish_assistive_target(std::move(thread)); };
    e.cancel_agent_delivery_turn = [](std::string const& thread_id) { return agent_delivery::cancel_agent_delivery_turn(thread_id); };
    e.formatting_unavailable_reason = [](config::RuntimeSettingsSnapshot const& snapshot) {
        return agent::providers::formatting_unavailable_reason(snapshot);
    };
    return e;
}

// Fills a member only when it is empty, so a caller can replace one function and leave the rest
// unset.
template<typename F>
void fill(F& target, F const& fallback)
{
    if (!target)
        target = fallback;
}

} // namespace

void release_capture_gate()
{
    // The exchange writes only when the gate is true, so releasing a gate that is already free
    // changes nothing.
    bool expected = true;
    CAPTURE_OWNER.compare_exchange_strong(expected, false);
}

std::shared_ptr<ControllerSlot> shared_controller()
{
    static auto* slot = new std::shared_ptr<ControllerSlot>(std::make_shared<ControllerSlot>());
    return *slot;
}

// Returns a shared copy, so the controller outlives the lock. The call waits while
// ensure_controller is building in the same slot, because the build holds this mutex from start to
// end.
ControllerPtr current_controller(ControllerSlot& slot)
{
    std::lock_guard lock(slot.mutex);
    return slot.controller;
}

ControllerPtr current_controller() { return current_controller(*shared_controller()); }

std::shared_ptr<TranscriptionListenerSlot> shared_listener()
{
    static auto* slot = new std::shared_ptr<TranscriptionListenerSlot>(std::make_shared<TranscriptionListenerSlot>());
    return *slot;
}

std::shared_ptr<TranscriptionListener> current_transcription_listener(TranscriptionListenerSlot const& slot) { return slot.get(); }
std::shared_ptr<TranscriptionListener> current_listener() { return shared_listener()->get(); }

AppActionListenerSlot& shared_app_action_listener()
{
    static auto* slot = new AppActionListenerSlot();
    return *slot;
}

std::shared_ptr<AppActionListener> current_app_action_listener() { return shared_app_action_listener().get(); }

std::optional<runtime::RuntimeHandle> shared_runtime_handle()
{
    std::lock_guard lock(state().mutex);
    return state().runtime;
}

void store_runtime_handle_once(runtime::RuntimeHandle const& handle)
{
    std::lock_guard lock(state().mutex);
    if (!state().runtime)
        state().runtime = handle;
}

void set_controller_deps_factory(std::function<controller::RecordingControllerDeps()> factory)
{
    std::lock_guard lock(state().mutex);
    state().deps_factory = std::move(factory);
}

void set_controller_extensions(ControllerExtensions extensions)
{
    // The gaps are filled before the state mutex is taken, so the stored set becomes visible
    // complete, in one assignment.
    auto defaults = default_extensions();
    fill(extensions.toggle_agent_channel, defaults.toggle_agent_channel);
    fill(extensions.is_unbound_channel_refusal, defaults.is_unbound_channel_refusal);
    fill(extensions.spawn_channel_guards, defaults.spawn_channel_guards);
    fill(extensions.set_assistive_target_thread, defaults.set_assistive_target_thread);
    fill(extensions.cancel_agent_delivery_turn, defaults.cancel_agent_delivery_turn);
    fill(extensions.formatting_unavailable_reason, defaults.formatting_unavailable_reason);
    std::lock_guard lock(state().mutex);
    state().extensions = std::move(extensions);
}

ControllerExtensions controller_extensions()
{
    {
        std::lock_guard lock(state().mutex);
        // One member is enough as the test: set_controller_extensions fills all six, so an empty
        // toggle function means that no set was stored yet.
        if (state().extensions.toggle_agent_channel)
            return state().extensions;
    }
    // The first lock has ended by now, since this call takes the same mutex. The result is read
    // again under a new lock because the stored set is the filled one, not the empty argument.
    set_controller_extensions({});
    std::lock_guard lock(state().mutex);
    return state().extensions;
}

// The slot mutex is held for the whole build, so concurrent first calls yield one controller.
// Nothing called during the build may ask for the controller of the same slot, or it would wait
// for itself.
ControllerPtr ensure_controller(ControllerSlot& slot, runtime::RuntimeHandle const& runtime)
{
    std::lock_guard lock(slot.mutex);
    if (!slot.controller) {
        std::function<controller::RecordingControllerDeps()> factory;
        {
            // Only the copy is made under the state mutex. It must be free again before
            // controller_extensions is called further down, which locks it too.
            std::lock_guard inner(state().mutex);
            factory = state().deps_factory;
        }
        auto deps = factory ? factory() : controller::RecordingControllerDeps {};
        // A runtime chosen by the factory wins; the caller's handle only fills the gap.
        if (!deps.runtime)
            deps.runtime = runtime;
        auto built = controller::RecordingController::new_without_keychain(std::move(deps));
        install_process_assistive_lane(*built, runtime);
        max_consultation_host().set(std::make_shared<ControllerConsultationHost>(built));
        // Every surface registers its approvals with the process's one
        // broker: one forwarder, whichever controller was built first.
        static std::once_flag forwarding;
        // The flag is static, so a controller built later in another slot does not start a second
        // forwarder.
        std::call_once(forwarding, [] { spawn_max_approval_forwarder(agent::ApprovalBroker::shared().subscribe_changes()); });
        controller_extensions().spawn_channel_guards(built, runtime);
        // The forwarder's state query holds a weak reference, so it does not keep the controller
        // alive. Once the controller is gone the query answers with no state.
        std::weak_ptr<controller::RecordingController> weak = built;
        spawn_event_forwarder(runtime, built->subscribe_events(), [weak]() -> std::optional<State> {
            if (auto held = weak.lock())
                return held->current_state();
            return std::nullopt;
        },
            shared_listener());
        // Stored last, so current_controller cannot return a controller whose lane, host, guards
        // and forwarder are not yet in place.
        slot.controller = std::move(built);
    }
    // Checked on every call, not just after a build: a controller requested once shutdown has
    // begun is told to refuse capture too. The acquire load pairs with the release store in
    // shutdown_application_runtime.
    if (CAPTURE_SHUTDOWN.load(std::memory_order_acquire))
        slot.controller->request_capture_shutdown();
    return slot.controller;
}

boost::asio::awaitable<void> refresh_controller_settings(ControllerPtr controller)
{
    // Taken before the checks below and kept until the coroutine ends, so a start that needs this
    // lock cannot slip in between the idle check and the refresh.
    auto guard = co_await controller->start_lock.lock();
    // Set before any early return, so a deferred refresh stays recorded on the controller.
    controller->settings_refresh_pending.store(true);
    auto deferred = [] { log::info(log_target, "settings refresh deferred: active take keeps its immutable snapshot generation"); };
    // The delayed hold start the controller keeps: still running defers, finished is cleared.
    auto start_pending = controller->pending_hold_start.with([](std::optional<runtime::Task<void>>& task) {
        if (task && task->is_finished())
            task.reset();
        return task.has_value();
    });
    if (start_pending) {
        deferred();
        co_return;
    }
    // The pending start is checked separately from the state because a delayed hold may be about
    // to begin while the state still reads IDLE.
    if (controller->current_state() != State::IDLE) {
        deferred();
        co_return;
    }
    // A refused snapshot is only logged; the caller has already gone on and receives no result.
    if (auto refreshed = controller->refresh_pending_runtime_settings_locked(); !refreshed)
        log::warn(log_target, "settings refresh pending: runtime snapshot refused: {}", refreshed.error().to_string());
}

void refresh_live_controller_config()
{
    auto runtime = shared_runtime_handle();
    if (!runtime)
        return;
    auto controller = current_controller();
    if (!controller)
        return;
    auto task = runtime->spawn(refresh_controller_settings(std::move(controller)));
    if (!task) {
        log::warn(log_target, "settings refresh could not start: {}", task.error().message);
        return;
    }
    // A task handle aborts its task when it is destroyed, so without the detach the refresh would
    // be cancelled on return.
    task->detach();
}

void set_pending_whisper_switch(std::function<std::optional<Result<void>>()> apply)
{
    std::lock_guard lock(state().mutex);
    state().whisper_switch = std::move(apply);
}

void apply_pending_whisper_model_switch()
{
    std::function<std::optional<Result<void>>()> apply;
    {
        std::lock_guard lock(state().mutex);
        apply = state().whisper_switch;
    }
    // Empty means that nothing was reported, a value means success and an error means a failed
    // switch. Only the last is logged, which is why the branch for the process's own slot copies
    // nothing but an error.
    std::optional<Result<void>> applied;
    if (apply) {
        applied = apply();
    } else if (auto outcome = whisper::WhisperSlot::process().apply_pending_model_switch(); outcome && !*outcome) {
        applied = std::unexpected(outcome->error());
    }
    if (applied && !*applied)
        log::warn(log_target, "pending Whisper model switch failed at recording idle error={}", applied->error().to_string());
}

bool shared_take_in_progress()
{
    auto controller = current_controller();
    return controller && controller->current_state() != State::IDLE;
}

bool reserve_idle_restart()
{
    auto slot = shared_controller();
    // Does not wait: a held mutex can mean that a controller is being built, which is reason
    // enough to refuse the restart. An empty slot refuses as well.
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock() || !slot->controller)
        return false;
    auto controller = slot->controller;
    // Released before the controller is called, so its own locking is not nested in the slot's;
    // the shared copy keeps it alive.
    lock.unlock();
    return controller->reserve_idle_restart();
}

std::string idle_restart_directory()
{
    // The directory is a sibling of the install interlock: an interlock at /a/b gives
    // /a/restart-if-idle.
    return utf8_lossy(config::install_interlock_path().parent_path().append("restart-if-idle").string());
}

bool is_formatting_available()
{
    // Settings that cannot be loaded count as formatting being unavailable.
    auto snapshot = config::load_runtime_snapshot();
    if (!snapshot)
        return false;
    return !controller_extensions().formatting_unavailable_reason(*snapshot).has_value();
}

PlResult<void> require_shutdown_settlement(StopResult const& stopped, bool settled)
{
    if (auto allowed = controller::shutdown_settlement(stopped, settled); !allowed)
        return std::unexpected(PlError::recording(allowed.error().to_string()));
    return {};
}

boost::asio::awaitable<PlResult<void>> shutdown_application_controller(ControllerPtr controller)
{
    // New captures are refused before the current one is stopped, so none can start while the stop
    // is awaited.
    controller->request_capture_shutdown();
    auto stopped = co_await controller->stop_current_capture();
    bool settled = false;
    // The settled question is asked only after a stop that ended with no live capture. After an
    // error or another outcome `settled` stays false, and require_shutdown_settlement decides from
    // both values.
    if (stopped && (*stopped == controller::CaptureStopOutcome::Stopped || *stopped == controller::CaptureStopOutcome::NoLiveCapture))
        settled = co_await controller->capture_shutdown_settled_after_work(); // bounded by the caller's limit
    co_return require_shutdown_settlement(stopped, settled);
}

boost::asio::awaitable<PlResult<void>> await_recording_shutdown(std::chrono::milliseconds limit,
    boost::asio::awaitable<PlResult<void>> settlement)
{
    namespace asio = boost::asio;
    auto timed_out = [&] {
        // The limit is shown in seconds with one decimal, so 1500 ms reads as 1.5s.
        return std::unexpected(PlError::recording(fmt::format("application shutdown timed out after {:.1f}s while stopping recording",
            std::chrono::duration<double>(limit).count())));
    };
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::runtime("application shutdown needs an asynchronous runtime"));
    // The settlement runs as a task of its own, so that one which never
    // settles (and never answers a cancellation) is simply abandoned.
    struct Outcome {
        std::mutex mutex;
        std::optional<PlResult<void>> result;
    };
    auto executor = co_await asio::this_coro::executor;
    // The limit starts running here, before the task is spawned. The timer serves as both the
    // deadline and the wake-up signal, since the task cancels it when it is done.
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    auto outcome = std::make_shared<Outcome>();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's own frame. The shared pointers keep outcome and timer valid even if the waiter
    // has already returned.
    auto body = [](asio::awaitable<PlResult<void>> settlement, std::shared_ptr<Outcome> outcome,
                    std::shared_ptr<asio::steady_timer> timer, asio::any_io_executor executor) -> asio::awaitable<void> {
        auto result = co_await std::move(settlement);
        {
            // The result is stored before the cancellation is posted, so a waiter woken by it
            // finds the result in place.
            std::lock_guard lock(outcome->mutex);
            outcome->result = std::move(result);
        }
        // Posted to the waiter's executor rather than called here, because a timer object must not
        // be used from two threads at once.
        asio::post(executor, [timer] { timer->cancel(); });
    };
    auto task = runtime->spawn(body(std::move(settlement), outcome, timer, executor));
    if (!task)
        co_return std::unexpected(from_runtime_failure(task.error()));
    // Cancellation completes the wait with an error code; as_tuple returns it as a value, where
    // plain use_awaitable would throw.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(outcome->mutex);
    // The stored result decides, not the reason the wait ended, so a settlement that finishes just
    // as the limit expires still counts.
    if (!outcome->result)
        co_return timed_out(); // the task is aborted as it goes out of scope
    co_return std::move(*outcome->result);
}

void set_recording_shutdown_limit(std::chrono::milliseconds limit)
{
    std::lock_guard lock(state().mutex);
    state().shutdown_limit = limit;
}

boost::asio::awaitable<PlResult<void>> settle_and_release_host(std::chrono::milliseconds limit, ControllerPtr controller)
{
    auto settled = co_await await_recording_shutdown(limit, shutdown_application_controller(std::move(controller)));
    // A refused settlement keeps the runtime, and with it the Vez host, running.
    if (settled)
        max_consultation_host().set(nullptr);
    co_return settled;
}

void install_hotkey_runtime_hooks()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The controller and the limit are read when the hook runs, so a limit set after
        // installation still applies. With no controller the hook returns nothing and shutdown
        // skips the settlement.
        set_settle_controller_hook([]() -> std::optional<boost::asio::awaitable<PlResult<void>>> {
            auto controller = current_controller();
            if (!controller)
                return std::nullopt;
            std::chrono::milliseconds limit;
            {
                std::lock_guard lock(state().mutex);
                limit = state().shutdown_limit;
            }
            return settle_and_release_host(limit, std::move(controller));
        });
    });
}

} // namespace palavo::bridge
