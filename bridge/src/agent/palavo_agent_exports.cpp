// The exported PalavoAgent object and its PlAgentListener registration.
#include <functional>

#include <palavo/ffi.h>

#include "agent/palavo_agent.h"
#include "export_calls.h"

using namespace palavo;
using namespace palavo::bridge;

namespace {

using Listener = std::shared_ptr<AgentTurnListener>;
using Host = std::shared_ptr<DocumentToolHost>;

// Keeps the object alive for the whole root task, whatever the shell frees.
template<typename T>
boost::asio::awaitable<T> holding(std::shared_ptr<PalavoAgent>, boost::asio::awaitable<T> body)
{
    co_return co_await std::move(body);
}

Arg<Listener> lift_listener(std::uint64_t handle)
{
    auto callback = lift_callback("listener", agent_listener_table(), handle);
    if (!callback)
        return std::unexpected(callback.error());
    return std::make_shared<HostAgentListener>(std::move(*callback));
}

Arg<Host> lift_host(std::string_view name, std::uint64_t handle)
{
    auto callback = lift_callback(name, document_tool_host_table(), handle);
    if (!callback)
        return std::unexpected(callback.error());
    return std::make_shared<HostDocumentToolHost>(std::move(*callback));
}


// A streaming call: `start` (a member of the agent) gives the awaitable once
// every argument converted; the first failure otherwise completes the future.
template<typename Start, typename... Args>
std::uint64_t stream_call(std::uint64_t handle, Start start, Arg<Args>... args)
{
    auto self = borrow<PalavoAgent>("self", handle);
    auto failure = first_failure_of(self, args...);
    return make_async<std::string>(ReturnKind::buffer, std::move(failure),
        [self = self.value_or(nullptr), start = std::move(start), ... args = std::move(args)]() mutable {
            return holding(self, std::invoke(start, *self, std::move(*args)...));
        },
        as_buffer<std::string>);
}

// The document and workspace streams differ only in the host they hand the
// agent, lifted under `host_name`.
template<typename Start>
std::uint64_t hosted_stream(std::uint64_t handle, Start start, PalavoBuffer text, PalavoBuffer thread_id,
    std::string_view host_name, std::uint64_t host, PalavoBuffer provider, std::uint64_t listener)
{
    return stream_call(handle, start, lift_string_arg("text", text), lift_string_arg("thread_id", thread_id),
        lift_host(host_name, host), lift_arg<std::optional<PlDocumentProvider>>("provider", provider),
        lift_listener(listener));
}

template<typename Start>
std::uint64_t hosted_stream_with_attachments(std::uint64_t handle, Start start, PalavoBuffer text, PalavoBuffer thread_id,
    PalavoBuffer attachments, std::string_view host_name, std::uint64_t host, PalavoBuffer provider, std::uint64_t listener)
{
    return stream_call(handle, start, lift_string_arg("text", text), lift_string_arg("thread_id", thread_id),
        lift_arg<std::vector<PlAttachment>>("attachments", attachments), lift_host(host_name, host),
        lift_arg<std::optional<PlDocumentProvider>>("provider", provider), lift_listener(listener));
}

} // namespace

extern "C" {

void palavo_callback_init_plagentlistener(PalavoVTablePlAgentListener const* vtable)
{
    agent_listener_table().store(vtable, std::memory_order_release);
}

uint64_t palavo_palavoagent_new(PalavoCallStatus* status)
{
    auto agent = PalavoAgent::create();
    if (!agent) {
        set_unexpected(status, agent.error());
        return 0;
    }
    set_success(status);
    return issue_handle(std::move(*agent));
}

uint64_t palavo_palavoagent_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoAgent>(handle, status); }

void palavo_palavoagent_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoAgent>(handle, status); }

uint64_t palavo_palavoagent_stream_reply(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id, uint64_t listener)
{
    return stream_call(handle, &PalavoAgent::stream_reply, lift_string_arg("text", text), lift_string_arg("thread_id", thread_id),
        lift_listener(listener));
}

uint64_t palavo_palavoagent_stream_reply_with_attachments(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id,
    PalavoBuffer attachments, uint64_t listener)
{
    return stream_call(handle, &PalavoAgent::stream_reply_with_attachments, lift_string_arg("text", text),
        lift_string_arg("thread_id", thread_id), lift_arg<std::vector<PlAttachment>>("attachments", attachments),
        lift_listener(listener));
}

uint64_t palavo_palavoagent_stream_document(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id, uint64_t document,
    PalavoBuffer provider, uint64_t listener)
{
    return hosted_stream(handle, &PalavoAgent::stream_document, text, thread_id, "document", document, provider, listener);
}

uint64_t palavo_palavoagent_stream_document_with_attachments(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id,
    PalavoBuffer attachments, uint64_t document, PalavoBuffer provider, uint64_t listener)
{
    return hosted_stream_with_attachments(handle, &PalavoAgent::stream_document_with_attachments, text, thread_id,
        attachments, "document", document, provider, listener);
}

uint64_t palavo_palavoagent_stream_workspace(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id, uint64_t workspace,
    PalavoBuffer provider, uint64_t listener)
{
    return hosted_stream(handle, &PalavoAgent::stream_workspace, text, thread_id, "workspace", workspace, provider, listener);
}

uint64_t palavo_palavoagent_stream_workspace_with_attachments(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id,
    PalavoBuffer attachments, uint64_t workspace, PalavoBuffer provider, uint64_t listener)
{
    return hosted_stream_with_attachments(handle, &PalavoAgent::stream_workspace_with_attachments, text, thread_id,
        attachments, "workspace", workspace, provider, listener);
}

uint64_t palavo_palavoagent_stream_max_consultation(uint64_t handle, PalavoBuffer text, PalavoBuffer thread_id,
    PalavoBuffer turn_id, PalavoBuffer attachments, uint64_t listener)
{
    return stream_call(handle, &PalavoAgent::stream_max_consultation, lift_string_arg("text", text),
        lift_string_arg("thread_id", thread_id), lift_string_arg("turn_id", turn_id),
        lift_arg<std::vector<PlAttachment>>("attachments", attachments), lift_listener(listener));
}

uint64_t palavo_palavoagent_generate_thread_title(uint64_t handle, PalavoBuffer text)
{
    auto self = borrow<PalavoAgent>("self", handle);
    auto conversation = lift_string_arg("text", text);
    auto failure = first_failure_of(self, conversation);
    return make_async<std::optional<std::string>>(ReturnKind::buffer, std::move(failure),
        [self = self.value_or(nullptr), conversation = std::move(conversation)]() mutable {
            return holding(self, self->generate_thread_title(std::move(*conversation)));
        },
        as_buffer<std::optional<std::string>>);
}

int8_t palavo_palavoagent_cancel_turn(uint64_t handle, PalavoBuffer thread_id, PalavoCallStatus* status)
{
    auto thread = lift_string_arg("thread_id", thread_id);
    if (!thread) {
        thread.error().report(status);
        return 0;
    }
    return scalar_method<int8_t, PalavoAgent>(handle, status, &PalavoAgent::cancel_turn, thread);
}

PalavoBuffer palavo_palavoagent_availability(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PalavoAgent>(handle, status, &PalavoAgent::availability);
}

int8_t palavo_palavoagent_is_available(uint64_t handle, PalavoCallStatus* status)
{
    return scalar_method<int8_t, PalavoAgent>(handle, status, &PalavoAgent::is_available);
}

void palavo_palavoagent_record_composer_send(uint64_t handle, PalavoBuffer origin, uint64_t chars, PalavoBuffer thread_id,
    int8_t recording_active, PalavoCallStatus* status)
{
    auto self = borrow<PalavoAgent>("self", handle);
    auto from = lift_string_arg("origin", origin);
    auto thread = lift_string_arg("thread_id", thread_id);
    auto active = lift_bool_arg("recording_active", recording_active);
    if (auto failure = first_failure_of(self, from, thread, active))
        return failure->report(status);
    (*self)->record_composer_send(*from, chars, *thread, *active);
    set_success(status);
}

int8_t palavo_palavoagent_resolve_tool_approval(uint64_t handle, PalavoBuffer session_id, PalavoBuffer thread_id,
    PalavoBuffer call_id, int8_t approved, int8_t remember, PalavoCallStatus* status)
{
    auto session = lift_string_arg("session_id", session_id);
    auto thread = lift_string_arg("thread_id", thread_id);
    auto call = lift_string_arg("call_id", call_id);
    auto yes = lift_bool_arg("approved", approved);
    auto keep = lift_bool_arg("remember", remember);
    if (auto failure = first_failure_of(session, thread, call, yes, keep)) {
        failure->report(status);
        return 0;
    }
    return scalar_method<int8_t, PalavoAgent>(handle, status, &PalavoAgent::resolve_tool_approval, session, thread, call, yes, keep);
}

PalavoBuffer palavo_palavoagent_pending_tool_approvals(uint64_t handle, PalavoBuffer thread_id, PalavoCallStatus* status)
{
    auto self = borrow<PalavoAgent>("self", handle);
    auto thread = lift_string_arg("thread_id", thread_id);
    if (auto failure = first_failure_of(self, thread)) {
        failure->report(status);
        return {};
    }
    set_success(status);
    return lower((*self)->pending_tool_approvals(*thread));
}

} // extern "C"
