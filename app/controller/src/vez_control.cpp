/*
 * Keeps at most one Vez consultation in a controller's slot: it is built on demand, prepared for a
 * take, fed with approval answers, and closed when a new one is wanted. Building and preparing
 * start from a settings snapshot, and a policy other than Vez yields success with no consultation.
 * The slot's mutex guards the consultation pointer, while the broker and the event broadcast live
 * beside it in the slot and are handed to each consultation through callbacks. A reset takes the
 * controller's start lock first and the slot mutex second, and never holds the mutex across a
 * suspension.
 */
#include <palavo/controller/vez_control.h>

#include <palavo/agent/providers/provider_factory.h>
#include <palavo/agent/registry/configured_registry.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/install_lease.h>
#include <palavo/controller/recording_controller.h>

#include <fmt/format.h>

namespace palavo::controller {

namespace asio = boost::asio;
using agent::vez::MaxConsultation;

namespace {

constexpr std::string_view log_target = "palavo::vez";

// Dereferences without a check, so the controller must already have its slot when any function
// below is called.
MaxConsultationSlot& slot_of(RecordingController& controller) { return *controller.max_consultation; }

} // namespace

// Fills only the members left empty, so a caller can replace one dependency and keep the defaults
// for the rest. The functions below call these members unchecked, and calling an empty
// std::function throws.
VezControlDeps VezControlDeps::completed() &&
{
    if (!max_unavailable_reason)
        max_unavailable_reason = [](config::RuntimeSettingsSnapshot const& snapshot) { return agent::providers::max_unavailable_reason(snapshot); };
    if (!gateway)
        gateway = [] { return agent::ThreadDeliveryGateway::create(); };
    if (!registry)
        registry = [] { return std::make_shared<agent::ToolRegistry const>(agent::tools::configured_registry()); };
    if (!lease_path)
        lease_path = [] { return config::agent_turn_lease_path(); };
    // Inside the method *this is an lvalue even though the method is &&-qualified, so without the
    // move the return would copy.
    return std::move(*this);
}

// Three results are possible: an error, a consultation, or success holding a null pointer when the
// policy is not Vez. Callers must test the pointer as well as the Result.
Result<std::shared_ptr<MaxConsultation>> selected_max_consultation(RecordingController& controller,
    std::shared_ptr<config::RuntimeSettingsSnapshot const> const& snapshot)
{
    if (!snapshot || snapshot->formatting_policy != config::FormattingPolicy::Vez)
        return std::shared_ptr<MaxConsultation> {};
    auto const& deps = controller.deps().vez;
    // Asked before the slot is looked at, so a consultation that already exists is not handed out
    // either while a reason stands.
    if (auto reason = deps.max_unavailable_reason(*snapshot))
        return err("{}", *reason);
    auto& slot = slot_of(controller);
    // Held until the new consultation is stored, so two concurrent callers cannot each build one.
    std::lock_guard lock(slot.mutex);
    // An existing consultation is returned as it is, even if it was started from a different
    // snapshot; prepare_max_consultation passes the current one to prepare.
    if (slot.consultation)
        return slot.consultation;
    auto gateway = deps.gateway();
    if (!gateway)
        return std::unexpected(std::move(gateway.error()));
    auto id = gateway->selected_max_consultation_id();
    if (!id)
        return std::unexpected(std::move(id.error()));
    // The callback captures its own shared pointer, so the broker stays alive as long as the
    // callback does.
    auto broker = slot.approvals;
    agent::ToolApprovalCallback approval = [broker](agent::ToolApprovalRequest request) { return broker->begin(std::move(request)); };
    // The slot outlives no controller; the sink holds the broadcast itself.
    auto events = std::make_shared<ipc::Broadcast<MaxConsultationEvent>>(slot.events);
    agent::ConsultationUiSink sink = [events](std::string const& thread_id, std::string const& turn_id, agent::AgentUiEvent event) {
        // The failure is logged before the send because the pointer refers into the event, which
        // is moved from below. Subscribers receive the error event too.
        if (auto const* failed = std::get_if<agent::agent_ui_event::Error>(&event))
            log::warn(log_target, "Vez consultation failed: {}", failed->message);
        events->send(MaxConsultationEvent { thread_id, turn_id, std::move(event) });
    };
    slot.consultation = MaxConsultation::start_deferred(*id, *snapshot, deps.registry, std::move(approval), std::move(sink), deps.lease_path(),
        deps.consultation);
    return slot.consultation;
}

// Takes the controller by value so the coroutine frame keeps it alive while suspended. An empty
// optional means Vez is not selected, which is not an error.
asio::awaitable<Result<std::optional<agent::ConsultationPreparation>>> prepare_max_consultation(
    std::shared_ptr<RecordingController> controller)
{
    // One snapshot serves both the selection and the preparation, so a settings change in between
    // cannot mix two configurations.
    auto const snapshot = controller->runtime_settings_arc();
    auto selected = selected_max_consultation(*controller, snapshot);
    if (!selected)
        co_return std::unexpected(std::move(selected.error()).context("Vez preparation failed"));
    if (!*selected)
        co_return std::optional<agent::ConsultationPreparation> {};
    auto prepared = co_await (*selected)->prepare(*snapshot);
    if (!prepared)
        co_return std::unexpected(std::move(prepared.error()).context("Vez preparation failed"));
    co_return std::optional<agent::ConsultationPreparation> { *prepared };
}

// Everything that can refuse comes before the slot is cleared: controller state, scheduled hold,
// gateway, current selection, then the consultation itself.
asio::awaitable<Result<std::string>> begin_new_max_consultation(std::shared_ptr<RecordingController> controller)
{
    // Kept until the coroutine returns, so whatever else takes this lock waits for the whole
    // reset.
    auto start = co_await controller->start_lock.lock();
    if (controller->state.get() != State::IDLE)
        co_return err("cannot reset Vez while recording or processing");
    // A finished task still stored in the optional does not block the reset; only one that is
    // still running or waiting does.
    if (controller->pending_hold_start.with([](std::optional<runtime::Task<void>>& task) { return task && !task->is_finished(); }))
        co_return err("cannot reset Vez while a hold capture is scheduled");
    auto gateway = controller->deps().vez.gateway();
    if (!gateway)
        co_return std::unexpected(std::move(gateway.error()));
    // Read before anything is closed, so a failure here leaves the consultation untouched. The id
    // is handed to the gateway at the end.
    auto previous = gateway->selected_max_consultation_id();
    if (!previous)
        co_return std::unexpected(std::move(previous.error()));
    auto& slot = slot_of(*controller);
    std::shared_ptr<MaxConsultation> closing;
    {
        // The inner scope releases the mutex before the co_await below; a std::mutex must be
        // unlocked by the thread that locked it, and a coroutine may resume on another.
        std::lock_guard lock(slot.mutex);
        closing = slot.consultation;
    }
    // The consultation stays in the slot while its owner answers, so nothing
    // rebuilds one for the old selection meanwhile; a refusal leaves it as it was.
    if (closing) {
        auto closed = co_await closing->close_if_idle();
        if (!closed)
            co_return std::unexpected(std::move(closed.error()));
        // Its pending approvals answer false; the thread's history stays on disk.
        slot.approvals->cancel_thread(closing->id());
        log::info(log_target, "Vez consultation closed; the next selection starts a fresh one thread_id={}", closing->id());
    }
    // Stays locked through the gateway call, so selected_max_consultation cannot read the old
    // selection between the clearing and the switch.
    std::lock_guard lock(slot.mutex);
    // Clears only the consultation closed above; a different one found here is left in place.
    if (slot.consultation == closing)
        slot.consultation = nullptr;
    co_return gateway->begin_new_max_consultation(*previous);
}

std::vector<agent::ToolApprovalRequest> pending_max_tool_approvals(RecordingController& controller)
{
    auto& slot = slot_of(controller);
    std::lock_guard lock(slot.mutex);
    if (!slot.consultation)
        return {};
    return slot.approvals->pending_for_thread(slot.consultation->id());
}

// For callers that do not know the session: it is taken from the pending request whose call id
// matches. A thread other than the current consultation's, or an unknown request, gives false.
bool resolve_max_tool_approval(RecordingController& controller, std::string_view thread_id, std::string_view request_id, bool approved,
    bool remember)
{
    auto& slot = slot_of(controller);
    std::lock_guard lock(slot.mutex);
    if (!slot.consultation || slot.consultation->id() != thread_id)
        return false;
    for (auto const& pending : slot.approvals->pending_for_thread(thread_id))
        if (pending.call_id == request_id)
            return slot.approvals->resolve(pending.session_id, thread_id, request_id, approved, remember);
    return false;
}

// The caller supplies the session here, so the broker is asked directly without searching the
// pending requests.
bool resolve_max_tool_approval(RecordingController& controller, std::string_view session_id, std::string_view thread_id,
    std::string_view request_id, bool approved, bool remember)
{
    auto& slot = slot_of(controller);
    std::lock_guard lock(slot.mutex);
    if (!slot.consultation || slot.consultation->id() != thread_id)
        return false;
    return slot.approvals->resolve(session_id, thread_id, request_id, approved, remember);
}

ipc::BroadcastReceiver<MaxConsultationEvent> subscribe_max_consultation_events(RecordingController& controller)
{
    return slot_of(controller).events.subscribe();
}

// Available even when no consultation exists, and const, so answers still have to go through the
// resolve functions.
std::shared_ptr<agent::ApprovalBroker const> max_approval_broker(RecordingController& controller) { return slot_of(controller).approvals; }

} // namespace palavo::controller
