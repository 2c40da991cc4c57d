/*
 * Runs the agent's turns for the shell: `run_stream` gathers the settings, provider, tools and
 * history of one turn, spawns the session on a strand of its own and relays its events to the
 * listener, then has the finished exchange saved. A reply on a thread stored as a Vez consultation
 * goes to `run_max_consultation_turn` instead. The session task and the driver share a bounded
 * event channel, a `TurnOutcome` and a `RunningTurn`, whose flags tell the driver when to stop.
 * Thread store access, attachment checks and the editor's `is_active` run on blocking threads.
 */
#include "agent/palavo_agent.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <palavo/agent/message_json.h>
#include <palavo/agent/registry/configured_registry.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/ai_formatting/thread_titles.h>
#include <palavo/base/log.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/controller/delivery_input.h>
#include <palavo/logging/logging.h>
#include <palavo/runtime/async_runtime.h>

#include "agent/listener_calls.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::agent";
constexpr std::size_t session_event_capacity = 64;

PlError agent_error(Error const& error) { return PlError::agent(error.message()); }

// The value of a blocking job, or none when the job could not run or was
// cancelled.
template<typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_thread(F job)
{
    // A missing runtime, a refused spawn and a failed join all give the same empty value, so each
    // caller picks its own fallback: false for the thread mode and the editor's state, an empty
    // history, an error for attachments.
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::nullopt;
    // The job runs on another thread and may outlast the coroutine that awaits it, so it must own
    // what it uses; the callers here capture strings and shared pointers by value.
    auto task = runtime->spawn_blocking(std::move(job));
    if (!task)
        co_return std::nullopt;
    auto joined = co_await task->join();
    if (!joined)
        co_return std::nullopt;
    co_return std::move(*joined);
}

// What the turn task leaves for the driver: set once, before the task ends.
struct TurnOutcome {
    std::mutex mutex;
    // Stays empty when the task ended by an exception, such as a cancellation, before `send`
    // returned.
    std::optional<Result<std::vector<agent::Message>>> result;
};

// The turn task. It owns the session (and with it the sending side of the
// event channel) for as long as it runs.
boost::asio::awaitable<void> drive_turn(std::shared_ptr<agent::AgentSession> session, std::string text,
    std::vector<agent::ImageAttachment> images, agent::StreamOptions options, std::shared_ptr<TurnOutcome> outcome)
{
    auto sent = co_await session->send(std::move(text), std::move(images), std::move(options));
    // Taken only after the await, so the mutex is never held across a suspension.
    std::lock_guard lock(outcome->mutex);
    if (!sent)
        outcome->result = std::unexpected(std::move(sent.error()));
    else
        outcome->result = session->messages();
}

// The running turn task behind its registry entry. It runs on a strand of
// its own, so a listener slow to return holds the session back only once the
// event channel is full; any thread may abort it, which cancels it at its
// next suspension point.
struct RunningTurn : std::enable_shared_from_this<RunningTurn> {
    explicit RunningTurn(boost::asio::any_io_executor strand)
        : strand(std::move(strand))
    {
    }
    void abort()
    {
        {
            std::lock_guard lock(mutex);
            // An abort after the task finished changes nothing, so a completed turn is not turned
            // into a cancelled one; a second abort emits no second signal.
            if (aborted || finished)
                return;
            // Recorded at once, before the signal is emitted, so the driver reports a cancelled
            // turn even if the session still manages to finish.
            aborted = true;
        }
        // The signal belongs to the strand the task runs on.
        boost::asio::post(strand, [self = shared_from_this()] {
            // The task may have ended between the check above and this handler. The flag is read
            // without the mutex because it is written on this same strand.
            if (!self->finished)
                self->signal.emit(boost::asio::cancellation_type::terminal);
        });
    }
    bool was_aborted()
    {
        std::lock_guard lock(mutex);
        return aborted;
    }

    boost::asio::any_io_executor strand;
    // Must outlive the spawned task, whose cancellation slot refers to it; the task's completion
    // handler holds the `RunningTurn` for that reason.
    boost::asio::cancellation_signal signal;
    // Guards `aborted` and the write of `finished`. `ended` needs no lock, since it is written and
    // read on the driver's executor.
    std::mutex mutex;
    bool aborted { false };
    // Set on the task's strand when it ended.
    bool finished { false };
    // Set on the driver's strand once the driver may see it ended.
    bool ended { false };
};

// Hands one session event to the listener and keeps the text the call will return. Done and Error
// are handled here because `forward_max_consultation_event` calls nothing for them.
void forward(agent::AgentUiEvent const& event, AgentTurnListener& listener, std::string& final_text)
{
    namespace e = agent::agent_ui_event;
    // Each finished text replaces the one before: after "Let me look", a tool call and "Found 3
    // hits", the turn returns "Found 3 hits". The event still reaches the listener below.
    if (auto const* done = std::get_if<e::TextDone>(&event))
        final_text = done->text;
    if (std::holds_alternative<e::Done>(event))
        return listener.on_done();
    if (auto const* failed = std::get_if<e::Error>(&event))
        return listener.on_error(failed->message);
    forward_max_consultation_event(event, listener);
}

} // namespace

// --- records and the listener ---

PlToolApprovalRequest PlToolApprovalRequest::from(agent::ToolApprovalRequest const& request)
{
    PlToolApprovalRequest out;
    out.call_id = request.call_id;
    out.session_id = request.session_id;
    out.thread_id = request.thread_id;
    out.tool = request.tool;
    // Null when the tool does not come from an MCP server; the shell then sees "native" in place
    // of a server name.
    auto const* mcp = request.origin.as_mcp();
    out.server = mcp ? mcp->server : "native";
    out.risk = std::string(agent::as_str(request.risk));
    out.summary = request.summary;
    out.command = request.command;
    out.cwd = request.cwd;
    out.paths = request.paths;
    out.arguments = request.arguments;
    return out;
}

std::atomic<PalavoVTablePlAgentListener const*>& agent_listener_table()
{
    static std::atomic<PalavoVTablePlAgentListener const*> table { nullptr };
    return table;
}

HostAgentListener::HostAgentListener(std::shared_ptr<HostAgentListenerHandle> handle)
    : HostTurnEvents(std::move(handle), log_target, "agent listener")
{
}

void HostAgentListener::on_tool_approval_requested(agent::ToolApprovalRequest const& request)
{
    PALAVO_LISTENER_CALL(m_listener, on_tool_approval_requested, lower(PlToolApprovalRequest::from(request)));
}

// --- the agent object ---

std::expected<std::shared_ptr<PalavoAgent>, std::string> PalavoAgent::create(PalavoAgentServices services)
{
    logging::init_logging();
    // Filled in before the first load, so `current_settings` can call it without a check.
    if (!services.load_settings)
        services.load_settings = []() -> Result<AgentSnapshot> { return config::load_runtime_snapshot_without_keychain(); };
    auto initial = services.load_settings();
    // Both an error and a null snapshot are refused, because this value becomes `m_initial`, the
    // fallback that lets `current_settings` return non-null settings in every case.
    if (!initial || !*initial)
        return std::unexpected(std::string("canonical runtime settings must load for PalavoAgent"));
    return std::shared_ptr<PalavoAgent>(new PalavoAgent(std::move(services), std::move(*initial)));
}

PalavoAgent::PalavoAgent(PalavoAgentServices services, AgentSnapshot initial)
    : m_services(std::move(services))
    , m_initial(std::move(initial))
    , m_turns(std::make_shared<TurnRegistry>())
    // The process's one broker: typed chat, the assistive lane and Vez
    // answer and list their approvals in one place.
    , m_broker(std::make_shared<agent::ApprovalBroker>(agent::ApprovalBroker::shared()))
{
    if (!m_services.report)
        m_services.report = write_stderr;
}

// Loads the settings afresh on each call, so a change applies from the next turn on. When the load
// fails it serves the snapshot taken at construction, not the last one that loaded: later
// successful loads are not kept.
AgentSnapshot PalavoAgent::current_settings() const
{
    auto fresh = m_services.load_settings();
    if (fresh && *fresh)
        return *fresh;
    auto why = fresh ? std::string("no settings") : fresh.error().to_string();
    log::warn(log_target, "runtime settings reload failed; serving construction-time seal: {}", why);
    return m_initial;
}

std::shared_ptr<MaxConsultationHost> PalavoAgent::max_host() const
{
    // Looked up on every call, since the process slot may be filled after this object was made.
    // The result may be null, and callers must allow for that.
    return m_services.max_host ? m_services.max_host() : max_consultation_host().get();
}

Result<agent::ThreadStore> PalavoAgent::thread_store() const
{
    return m_services.thread_store ? m_services.thread_store() : agent::ThreadStore::create();
}

boost::asio::awaitable<PlResult<std::vector<agent::ImageAttachment>>> PalavoAgent::checked_attachments(
    std::vector<PlAttachment> attachments, std::optional<PlDocumentProvider> provider) const
{
    // Without files the settings are not loaded and no blocking job is started.
    if (attachments.empty())
        co_return std::vector<agent::ImageAttachment> {};
    // Image support is judged for the provider that will answer: the editor's own if it brought
    // one, otherwise the assistive lane's.
    bool const vision = provider ? provider->supports_vision() : current_settings()->assistive_lane.supports_vision();
    std::vector<std::string> paths;
    paths.reserve(attachments.size());
    for (auto const& attachment : attachments)
        paths.push_back(attachment.path);
    // Up to 16 files of 8 MiB each: read on a blocking thread, not on a worker.
    auto job = [paths = std::move(paths), vision] { return validate_composer_attachments(paths, vision); };
    auto checked = co_await on_blocking_thread(std::move(job));
    // Empty means the job never gave a verdict; a rejected file comes back as the error inside
    // `*checked`.
    if (!checked)
        co_return std::unexpected(PlError::agent("attachment check did not run"));
    co_return std::move(*checked);
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_reply(std::string text, std::string thread_id, Listener listener)
{
    // Not a coroutine itself. The awaitable is lazy and `run_stream` takes its own reference to
    // this object only when first resumed, so the caller must keep the object alive until then.
    return run_stream(TurnScope::Reply, std::nullopt, std::move(text), std::move(thread_id), {}, std::move(listener));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_with_attachments(TurnScope scope, std::string text,
    std::string thread_id, std::vector<PlAttachment> attachments, std::optional<DocumentAgentContext> context, Listener listener)
{
    // Keeps the object alive across the awaits below, whatever the caller releases meanwhile.
    auto self = shared_from_this();
    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    std::optional<PlDocumentProvider> provider = context ? context->provider : std::nullopt;
    auto images = co_await checked_attachments(std::move(attachments), std::move(provider));
    // A rejected attachment ends the call here, before a provider is built or any event reaches
    // the listener.
    if (!images)
        co_return std::unexpected(std::move(images.error()));
    co_return co_await run_stream(scope, std::move(context), std::move(text), std::move(thread_id), std::move(*images),
        std::move(listener));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_reply_with_attachments(std::string text, std::string thread_id,
    std::vector<PlAttachment> attachments, Listener listener)
{
    return stream_with_attachments(TurnScope::Reply, std::move(text), std::move(thread_id), std::move(attachments),
        std::nullopt, std::move(listener));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_document(std::string text, std::string thread_id,
    std::shared_ptr<DocumentToolHost> document, std::optional<PlDocumentProvider> provider, Listener listener)
{
    return run_stream(TurnScope::Document, DocumentAgentContext { std::move(provider), std::move(document) }, std::move(text),
        std::move(thread_id), {}, std::move(listener));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_document_with_attachments(std::string text,
    std::string thread_id, std::vector<PlAttachment> attachments, std::shared_ptr<DocumentToolHost> document,
    std::optional<PlDocumentProvider> provider, Listener listener)
{
    return stream_with_attachments(TurnScope::Document, std::move(text), std::move(thread_id), std::move(attachments),
        DocumentAgentContext { std::move(provider), std::move(document) }, std::move(listener));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_workspace(std::string text, std::string thread_id,
    std::shared_ptr<DocumentToolHost> workspace, std::optional<PlDocumentProvider> provider, Listener listener)
{
    // Differs from `stream_document` only in the scope, which selects the tool registry and the
    // prompt.
    return run_stream(TurnScope::Workspace, DocumentAgentContext { std::move(provider), std::move(workspace) }, std::move(text),
        std::move(thread_id), {}, std::move(listener));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_workspace_with_attachments(std::string text,
    std::string thread_id, std::vector<PlAttachment> attachments, std::shared_ptr<DocumentToolHost> workspace,
    std::optional<PlDocumentProvider> provider, Listener listener)
{
    return stream_with_attachments(TurnScope::Workspace, std::move(text), std::move(thread_id), std::move(attachments),
        DocumentAgentContext { std::move(provider), std::move(workspace) }, std::move(listener));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::stream_max_consultation(std::string text, std::string thread_id,
    std::string turn_id, std::vector<PlAttachment> attachments, Listener listener)
{
    auto self = shared_from_this();
    // Left empty, so the images are checked against the assistive lane; the enqueue step checks
    // them again at the Vez level.
    std::optional<PlDocumentProvider> lane;
    auto images = co_await checked_attachments(std::move(attachments), std::move(lane));
    if (!images)
        co_return std::unexpected(std::move(images.error()));
    auto host = max_host();
    // The listener goes in by reference. That holds because this coroutine's frame keeps its
    // `listener` pointer until the awaited turn has returned.
    co_return co_await run_max_consultation_turn(std::move(host), std::move(text), std::move(thread_id), std::move(turn_id),
        std::move(*images), *listener);
}

boost::asio::awaitable<PlResult<std::optional<std::string>>> PalavoAgent::generate_thread_title(std::string text)
{
    auto self = shared_from_this();
    auto settings = current_settings();
    auto const& services = llm::default_formatting_services();
    auto title = co_await llm::generate_thread_title(*settings, text, services);
    // Only an error fails the call; an empty title is passed on as a success without a value.
    if (!title)
        co_return std::unexpected(agent_error(title.error()));
    co_return std::move(*title);
}

bool PalavoAgent::cancel_turn(std::string const& thread_id)
{
    // Approvals are cancelled along with the task, so no request of the stopped turn stays open
    // for an answer. They do not influence the result, which is the registry's alone.
    m_broker->cancel_thread(thread_id);
    return m_turns->abort_thread(thread_id);
}

PlAgentAvailability PalavoAgent::availability() const
{
    auto settings = current_settings();
    // Covers the assistive lane only; a provider brought by an editor is not considered here.
    auto reason = agent::providers::assistive_unavailable_reason(settings->assistive_lane);
    if (!reason)
        return { true, {} };
    return { false, std::move(*reason) };
}

void PalavoAgent::record_composer_send(std::string_view origin, std::uint64_t chars, std::string_view thread_id,
    bool recording_active) const
{
    bridge::record_composer_send(origin, chars, thread_id, recording_active);
}

bool PalavoAgent::resolve_tool_approval(std::string const& session_id, std::string const& thread_id, std::string const& call_id,
    bool approved, bool remember) const
{
    // The process's broker is asked first; the Vez host's broker is tried only when this one did
    // not resolve the call.
    if (m_broker->resolve(session_id, thread_id, call_id, approved, remember))
        return true;
    auto host = max_host();
    auto vez = host ? host->max_approval_broker() : nullptr;
    // The comparison avoids asking the same broker twice when the Vez host shares the process's
    // one. Without a host or a broker the answer is false.
    return vez && *vez != *m_broker && vez->resolve(session_id, thread_id, call_id, approved, remember);
}

std::vector<PlToolApprovalRequest> PalavoAgent::pending_tool_approvals(std::string const& thread_id) const
{
    std::vector<PlToolApprovalRequest> out;
    for (auto const& request : m_broker->pending_for_thread(thread_id))
        out.push_back(PlToolApprovalRequest::from(request));
    auto host = max_host();
    // Without the comparison a shared broker would be listed twice: two pending requests would
    // show up as four.
    if (auto vez = host ? host->max_approval_broker() : nullptr; vez && *vez != *m_broker) {
        for (auto const& request : vez->pending_for_thread(thread_id))
            out.push_back(PlToolApprovalRequest::from(request));
    }
    return out;
}

boost::asio::awaitable<bool> PalavoAgent::thread_is_max_consultation(std::string thread_id) const
{
    // Named, not a temporary of the co_await expression: GCC 12 destroys such
    // temporaries twice.
    auto job = [self = shared_from_this(), thread_id] {
        auto store = self->thread_store();
        if (!store)
            return false;
        auto thread = store->load_thread_raw(thread_id);
        // The routing rests on the stored mode alone, so a thread that is not in the store yet
        // counts as an ordinary one.
        return thread && thread->mode == "max";
    };
    auto max = co_await on_blocking_thread(std::move(job));
    // A job that could not run also reads as false, and the turn then goes on as a normal reply.
    co_return max.value_or(false);
}

boost::asio::awaitable<std::vector<agent::Message>> PalavoAgent::load_history(std::string thread_id) const
{
    auto job = [self = shared_from_this(), thread_id] {
        std::vector<agent::Message> messages;
        auto store = self->thread_store();
        // A store or thread that cannot be read gives an empty history, so the turn starts without
        // context instead of failing.
        if (!store)
            return messages;
        auto thread = store->load_thread_raw(thread_id);
        if (!thread)
            return messages;
        messages.reserve(thread->messages.size());
        for (auto const& message : thread->messages)
            messages.push_back(message.to_message());
        return messages;
    };
    auto history = co_await on_blocking_thread(std::move(job));
    co_return history.value_or(std::vector<agent::Message> {});
}

boost::asio::awaitable<void> PalavoAgent::deliver_completed_thread(std::string thread_id, std::vector<agent::Message> messages,
    std::string provider, std::string model) const
{
    auto report = [self = shared_from_this()](std::string line) {
        // Also in the log, where support finds it; the call still succeeds.
        log::error(log_target, "{}", line);
        self->m_services.report(line + "\n");
    };
    auto job = [self = shared_from_this(), thread_id = std::move(thread_id),
                                                     messages = std::move(messages), provider = std::move(provider),
                                                     model = std::move(model)]() -> Result<void> {
        std::optional<SystemTime> newest;
        // Walks back from the end to the last message that has a timestamp: with 10:00, 10:05 and
        // none, the result is 10:05. It is the newest by position, not by comparing times.
        for (auto it = messages.rbegin(); it != messages.rend() && !newest; ++it)
            newest = it->timestamp;
        // With no timestamp at all nothing is delivered, and this counts as success, so nothing is
        // reported.
        if (!newest)
            return {};
        agent::ThreadDeliveryRequest request;
        request.thread_id = thread_id;
        request.messages = controller::runtime_delivery_input(messages, *newest);
        request.provider = provider;
        request.model = model;
        request.mode = "assistive";
        request.tags = { "agent", "overlay" };
        // The time of the exchange, not of the save.
        request.delivered_at = *newest;
        request.source = agent::ThreadDeliverySource::Composer;
        // `TRY` leaves the job with the store's error, which ends up in the second report below.
        auto gateway = agent::ThreadDeliveryGateway(TRY(self->thread_store()));
        TRY(gateway.deliver(request));
        return {};
    };
    auto delivered = co_await on_blocking_thread(std::move(job));
    // The outer level is empty when the job did not run; the inner one carries the store's or the
    // gateway's error. Both are reported and neither reaches the caller.
    if (!delivered)
        report("Agent thread delivery task failed (best-effort): task cancelled");
    else if (!*delivered)
        report(fmt::format("Failed to deliver agent thread (best-effort): {}", delivered->error().to_string()));
}

boost::asio::awaitable<PlResult<std::string>> PalavoAgent::run_stream(TurnScope scope, std::optional<DocumentAgentContext> context,
    std::string text, std::string thread_id, std::vector<agent::ImageAttachment> images, Listener listener)
{
    auto self = shared_from_this();
    // 1. A thread of the Vez consultation is its turn, not ours.
    if (scope == TurnScope::Reply && co_await thread_is_max_consultation(thread_id)) {
        auto host = max_host();
        // The composer supplies no turn id on this path, so a new one is made; the driver needs it
        // to pick this turn's events out of the broadcast.
        auto turn_id = next_max_composer_turn_id();
        co_return co_await run_max_consultation_turn(std::move(host), std::move(text), std::move(thread_id), std::move(turn_id),
            std::move(images), *listener);
    }

    // 2-4. Settings, provider, tools and prompt.
    auto settings = current_settings();
    auto const& provider_services = m_services.provider_services ? *m_services.provider_services
                                                                 : agent::providers::default_provider_services();
    bool const embedded = scope != TurnScope::Reply;
    std::optional<PlDocumentProvider> explicit_provider = embedded && context ? context->provider : std::nullopt;
    std::shared_ptr<DocumentToolHost> host = embedded && context ? context->host : nullptr;
    // An embedded turn cannot work without its host, so a missing one is answered like a closed
    // document.
    if (embedded && !host)
        co_return std::unexpected(PlError::agent("Document turn cancelled"));

    // An editor's explicit provider replaces the configured one, but still takes its timeouts from
    // the settings.
    Result<std::unique_ptr<agent::AgentProvider>> built = explicit_provider
        ? explicit_provider->build(agent::providers::provider_timeouts(*settings), provider_services)
        : agent::providers::create_agent_provider(*settings, provider_services);
    if (!built)
        co_return std::unexpected(agent_error(built.error()));
    // Name and model are copied now because the provider moves into the session, while the save at
    // the end still needs both.
    std::string provider_name = explicit_provider ? explicit_provider->wire : settings->assistive_lane.provider.provider.as_string();
    std::string model = explicit_provider ? explicit_provider->model : settings->assistive_lane.model;

    Result<agent::ToolRegistry> registry = scope == TurnScope::Document ? document_tool_registry(host)
        : scope == TurnScope::Workspace                                 ? workspace_tool_registry(host)
        : m_services.reply_registry                                     ? m_services.reply_registry()
                                                                        : Result<agent::ToolRegistry>(agent::tools::configured_registry());
    if (!registry)
        co_return std::unexpected(agent_error(registry.error()));
    // Read by embedded turns only; for a reply the value goes unused, since its options come from
    // `agent_stream_options`.
    std::string_view prompt = scope == TurnScope::Document ? document_agent_prompt : workspace_agent_prompt;

    // 5. The session, its event channel and the approvals of this handle.
    auto executor = co_await boost::asio::this_coro::executor;
    // Shared by the session, which sends, and this driver, which receives.
    auto events = std::make_shared<agent::AgentUiChannel>(executor, session_event_capacity);
    auto session_built = agent::AgentSession(std::shared_ptr<agent::AgentProvider>(std::move(*built)),
        std::make_shared<agent::ToolRegistry const>(std::move(*registry)), events)
                             .with_tool_approval(thread_id, agent::broker_approval(*m_broker));
    if (m_services.session_limits)
        std::move(session_built).with_limits(*m_services.session_limits);
    auto session = std::make_shared<agent::AgentSession>(std::move(session_built));

    // 6. History.
    auto history = co_await load_history(thread_id);
    // Must come before the spawn, which hands the session over to its task.
    if (!history.empty())
        session->restore_messages(std::move(history));

    // 7. Stream options.
    auto const max_tokens = settings->config.ai_assistive_max_tokens;
    agent::StreamOptions options;
    if (!embedded) {
        options = agent::providers::agent_stream_options(*settings, max_tokens, true);
    } else {
        options.model = model;
        options.instructions = std::string(prompt);
        // Below 1 the limit is left unset: 4096 is passed on as 4096, while 0 does not touch the
        // field.
        if (max_tokens >= 1)
            options.max_output_tokens = static_cast<std::uint32_t>(max_tokens);
    }

    // 8. An editor that closed the document ends the turn before any request.
    auto host_active = [&]() -> boost::asio::awaitable<bool> {
        // The job holds its own reference to the host and runs off the worker, because the editor
        // may block. A question that could not be put counts as inactive.
        auto ask = [host] { return host->is_active(); };
        auto active = co_await on_blocking_thread(std::move(ask));
        co_return active.value_or(false);
    };
    if (embedded && !co_await host_active())
        co_return std::unexpected(PlError::agent("Document turn cancelled"));

    // 9. The turn task, registered for cancellation.
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::runtime("no asynchronous runtime"));
    auto outcome = std::make_shared<TurnOutcome>();
    auto running = std::make_shared<RunningTurn>(boost::asio::make_strand(runtime->executor()));
    // The completion handler holds `running` and `events`, so the signal and the channel outlive
    // the task even if the driver has already returned.
    boost::asio::co_spawn(running->strand,
        drive_turn(std::move(session), std::move(text), std::move(images), std::move(options), outcome),
        boost::asio::bind_cancellation_slot(running->signal.slot(), [running, events, executor](std::exception_ptr failure) {
            {
                std::lock_guard lock(running->mutex);
                // From here on `abort` returns without effect.
                running->finished = true;
            }
            // The driver checks and waits on its own strand, so it never
            // misses the end.
            boost::asio::post(executor, [running, events] {
                running->ended = true;
                // Ends a receive that is still pending, which would otherwise wait on an empty
                // channel for good. Events already queued stay there for the loop to drain.
                events->cancel();
            });
            // An abort surfaces as a cancellation; anything else is a fault.
            if (failure && !runtime::is_cancellation(failure))
                std::rethrow_exception(failure);
        }));
    std::optional<TurnRegistry::Guard> guard;
    // Registered after the spawn, so the task may already be over; calling `abort` is harmless
    // then, as it returns on `finished`.
    guard.emplace(m_turns->register_turn(thread_id, [running] { running->abort(); }));

    // 10. The editor may have closed the document meanwhile.
    if (embedded && !co_await host_active()) {
        // Forwarding starts only below, so events the session has queued by now never reach the
        // listener on this path.
        guard.reset();
        co_return std::unexpected(PlError::agent("Document turn cancelled"));
    }

    // 11. Every event to the listener, in order, until the task ended and
    // its events are drained.
    std::string final_text;
    for (;;) {
        std::optional<agent::AgentUiEvent> got;
        // Takes a queued event without waiting; the handler runs before `try_receive` returns, so
        // `got` can be tested right after it.
        events->try_receive([&](boost::system::error_code error, agent::AgentUiEvent event) {
            if (!error)
                got = std::move(event);
        });
        if (got) {
            forward(*got, *listener, final_text);
            continue;
        }
        // Tested only once the channel was found empty. Testing it first would drop events that
        // were sent just before the task ended.
        if (running->ended)
            break;
        // The cancel at the end of the task arrives here as an error value instead of an
        // exception; the next round drains what is left and then sees `ended`.
        auto [error, event] = co_await events->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!error)
            forward(event, *listener, final_text);
    }

    // 12. The outcome.
    bool const aborted = running->was_aborted();
    guard.reset();
    std::optional<Result<std::vector<agent::Message>>> result;
    {
        std::lock_guard lock(outcome->mutex);
        result = std::move(outcome->result);
    }
    // Tested before the result: an aborted turn is reported as cancelled and is not saved, even
    // when the session produced its messages in time.
    if (aborted)
        co_return std::unexpected(PlError::agent("Turn cancelled"));
    // Reached when the task ended without an abort and without leaving a result, as after an
    // exception.
    if (!result)
        co_return std::unexpected(PlError::agent("agent task join error: task cancelled"));
    if (!*result)
        co_return std::unexpected(agent_error(result->error()));

    // 13. The finished exchange is saved; its failure never fails the call.
    co_await deliver_completed_thread(thread_id, std::move(**result), std::move(provider_name), std::move(model));
    // The last finished text of the turn, or an empty string when the session sent none.
    co_return final_text;
}

} // namespace palavo::bridge
