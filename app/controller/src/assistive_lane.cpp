/*
 * Runs voice turns against one long-lived agent runtime and keeps the conversation's thread
 * identity when that runtime is replaced or dropped. A turn takes the lane's lock, applies the
 * thread selected in the UI, gets a runtime for the current settings, then races the send against
 * session events and the user's stop. The outcome decides whether history is saved, rolled back or
 * saved with the failed message. Runtime, durable thread id and degraded flag are shared state
 * under the async lock; the selected thread has a mutex of its own. Helpers translate session
 * events for the bus and sort errors into soft and hard failures.
 */
#include <palavo/controller/assistive_lane.h>

#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/controller/assistive_indicators.h>
#include <palavo/controller/delivery_input.h>
#include <palavo/pipeline_contracts/transcript_delta.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace palavo::controller {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "palavo::controller::assistive_lane";

// The substitute text is for logs and events only; it is not stored as a thread id.
std::string thread_or(std::optional<std::string> const& id, std::string_view missing) { return id ? *id : std::string(missing); }

void runtime_event(std::string_view kind, std::string_view message, std::string_view detail)
{
    log::info(log_target, "{} kind={}{}{}", message, kind, detail.empty() ? "" : " ", detail);
}

} // namespace

// ---- Vocabulary ----

AgentDeliveryEvent agent_ui_event_to_delivery(agent::AgentUiEvent const& event)
{
    namespace ui = agent::agent_ui_event;
    // An approval request becomes an error because a voice turn has nobody connected to answer it,
    // and the user needs to be told where to allow the tool.
    return std::visit(
        [](auto const& e) -> AgentDeliveryEvent {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ui::ToolApprovalRequested>)
                return lane_event::Error { fmt::format(
                    "Tool approval is unavailable for voice turn {} ({}) — allow it in Settings → Permissions to use it hands-free",
                    e.request.tool, e.request.call_id) };
            else // the bus carries every other event as the session reported it
                return e;
        },
        event);
}

// Looks for known fragments anywhere in the lowercased text, so "HTTP 503" matches through "503".
// A match makes send_turn keep the live session and its history; without one the runtime is
// dropped and rebuilt later.
bool agent_send_error_is_transient(std::string_view error)
{
    static constexpr std::array<std::string_view, 13> transient { "timeout", "timed out", "connection reset", "connection refused",
        "temporarily unavailable", "temporary failure", "broken pipe", "eof", "transport", "rate limit", "429", "502", "503" };
    auto const lower = ascii_lower(error);
    for (auto needle : transient)
        if (lower.find(needle) != std::string::npos)
            return true;
    return false;
}

// Splits on separators and capitalises the first letter of each word: "list_open-files" becomes
// "List Open Files". Runs of separators add no extra spaces, and an identifier made up only of
// separators comes back unchanged.
std::string prettify_identifier(std::string_view identifier)
{
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty())
            return;
        // The cast matters because toupper is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        if (!out.empty())
            out.push_back(' ');
        out += word;
        word.clear();
    };
    for (char c : identifier) {
        if (c == '_' || c == '-' || c == ' ' || c == '\t')
            flush();
        else
            word.push_back(c);
    }
    flush();
    return out.empty() ? std::string(identifier) : out;
}

// Tries the fixed table, then splits an MCP id into server and tool. "mcp__my-server__list_files"
// leaves "my-server__list_files", which splits at index 9 and gives "List Files · My Server". Ids
// without the prefix are just prettified.
std::string friendly_tool_name(std::string_view tool_id)
{
    struct Named {
        std::string_view id;
        std::string_view name;
    };
    // Entries here override the generated form and need an exact match: "read_clipboard" shows as
    // "Clipboard read", where the fallback would give "Read Clipboard".
    static constexpr std::array<Named, 20> names { {
        { "mcp__brave-search__brave_web_search", "Web search" },
        { "brave_web_search", "Web search" },
        { "mcp__brave-search__brave_local_search", "Local search" },
        { "brave_local_search", "Local search" },
        { "mcp__brave-search__brave_news_search", "News search" },
        { "brave_news_search", "News search" },
        { "mcp__brave-search__brave_image_search", "Image search" },
        { "brave_image_search", "Image search" },
        { "mcp__brave-search__brave_video_search", "Video search" },
        { "brave_video_search", "Video search" },
        { "mcp__brave-search__brave_summarizer", "Summarize" },
        { "brave_summarizer", "Summarize" },
        { "mcp__ferncap-mcp__context", "Ferncap context" },
        { "mcp__ferncap-mcp__find", "Ferncap occurrences/find" },
        { "mcp__ondrix-mcp__ondrix_intents", "ONDRIX intents" },
        { "mcp__quillmoor-mcp__qm_run_observe", "Quillmoor observe" },
        { "read_clipboard", "Clipboard read" },
        { "write_clipboard", "Clipboard write" },
        { "take_screenshot", "Screenshot" },
        { "transcribe_audio", "Audio transcription" },
    } };
    for (auto const& named : names)
        if (named.id == tool_id)
            return std::string(named.name);
    constexpr std::string_view prefix = "mcp__";
    if (!tool_id.starts_with(prefix))
        return prettify_identifier(tool_id);
    auto const rest = tool_id.substr(prefix.size());
    auto const split = rest.find("__");
    auto const server = split == std::string_view::npos ? rest : rest.substr(0, split);
    auto const tool = split == std::string_view::npos ? rest : rest.substr(split + 2);
    auto const tool_name = prettify_identifier(tool);
    auto const server_name = prettify_identifier(server);
    // Without a second "__" both halves are the same text, so "mcp__foo" yields "Foo" instead of
    // "Foo · Foo".
    if (tool_name == server_name)
        return tool_name;
    return fmt::format("{} · {}", tool_name, server_name);
}

// ---- The process's lane ----

namespace {

// A function-local static is built on first use, so callers do not depend on the initialisation
// order of other globals.
Guarded<std::shared_ptr<AssistiveLane>>& lane_slot()
{
    static Guarded<std::shared_ptr<AssistiveLane>> slot;
    return slot;
}

} // namespace

std::shared_ptr<AssistiveLane> shared_assistive_lane() { return lane_slot().get(); }

// Replacing the lane does not end the old one at once; anyone still holding a shared pointer keeps
// it alive.
void install_assistive_lane(std::shared_ptr<AssistiveLane> lane) { lane_slot().set(std::move(lane)); }

// ---- State ----

void AgentRuntimeState::retarget_thread(std::optional<std::string> const& target, AgentLaneServices& services)
{
    // A named thread is checked before anything changes, and a refusal leaves the current runtime
    // and thread in place. An id that is missing from the index is accepted. An empty target asks
    // for a fresh thread and has nothing to check.
    if (target) {
        auto index = services.thread_index();
        if (!index) {
            log::warn(log_target, "assistive_retarget_refused reason=thread_summary_unavailable target={} error={}", *target, index.error());
            return;
        }
        for (auto const& row : *index) {
            if (row.id != *target)
                continue;
            bool const consultation = row.mode == "max" || std::ranges::find(row.tags, "max-consultation") != row.tags.end();
            if (consultation) {
                // A Vez consultation thread never becomes the assistive target.
                log::warn(log_target, "assistive_retarget_refused reason=max_consultation target={}", *target);
                return;
            }
        }
    }
    // Staying on the same thread keeps the live runtime, so repeated turns with one selection do
    // not rebuild it.
    if (target == durable_thread_id)
        return;
    auto const old = thread_or(durable_thread_id, "<unassigned>");
    // Dropping the runtime is what keeps the old thread's messages out of the new one. With no
    // runtime left, ensure_runtime_generation_with skips its rollover branch and loads the
    // target's history, or starts a fresh thread when the target is empty.
    runtime.reset();
    durable_thread_id = target;
    log::info(log_target, "Assistive lane retargeted to UI-selected thread old={} new={}", old, thread_or(target, "<fresh>"));
}

// Hard degrade: the runtime goes, the thread id stays. The next call to
// ensure_runtime_generation_with then builds a new runtime and reloads history from the store.
void AgentRuntimeState::mark_runtime_degraded(std::string_view reason)
{
    std::size_t messages = 0;
    // The message count and thread id are read before the reset below, which releases the
    // runtime's hold on the session. An id that is already durable wins over the session's own.
    if (runtime) {
        messages = runtime->parts.session->messages().size();
        if (!durable_thread_id)
            durable_thread_id = runtime->parts.session->thread_id().value_or(runtime->parts.thread_id);
    }
    runtime.reset();
    degraded = true;
    runtime_event("hard_degrade", "Agent runtime hard-degraded; durable thread identity retained for rehydration",
        fmt::format("thread_id={} reason={} messages={}", thread_or(durable_thread_id, "<unassigned>"), reason, messages));
}

// Soft degrade: the runtime stays installed, so a next turn with unchanged settings reuses the
// same session. Without a runtime there is no context to preserve, and it falls back to the hard
// form.
void AgentRuntimeState::mark_runtime_degraded_preserving_context(std::string_view reason)
{
    if (!runtime) {
        mark_runtime_degraded(reason);
        return;
    }
    auto& session = *runtime->parts.session;
    // Restoring the session's own messages changes no history; it is done for its side effect of
    // restarting the provider's chain.
    session.restore_messages(session.messages());
    degraded = true;
    runtime_event("soft_degrade", "Agent runtime soft-degraded; history preserved, provider chain reset",
        fmt::format("thread_id={} reason={}", thread_or(durable_thread_id, "<unassigned>"), reason));
}

// ---- Lane ----

AssistiveLane::AssistiveLane(std::shared_ptr<AgentLaneServices> services, std::function<SystemTime()> clock)
    : m_services(std::move(services))
    , m_clock(std::move(clock))
{
}

// The two optionals encode three states: outer empty means no selection, inner empty means a fresh
// thread, and a value names an existing one. Its separate mutex lets the selection be read or
// changed while a turn holds the lane's lock.
std::optional<std::optional<std::string>> AssistiveLane::assistive_target_thread() const
{
    std::lock_guard lock(m_target_mutex);
    return m_target;
}

void AssistiveLane::set_assistive_target_thread(std::optional<std::optional<std::string>> target)
{
    std::lock_guard lock(m_target_mutex);
    m_target = std::move(target);
}

// The caller supplies the guard and must keep it alive across the await, since the coroutine
// writes into it by reference. The returned pointer may be read only while that guard holds the
// lock.
asio::awaitable<AgentRuntimeState const*> AssistiveLane::lock_state(runtime::AsyncLockGuard& guard)
{
    guard = co_await m_mutex.lock();
    co_return &m_state;
}

// Call with the lane's lock held, as send_turn does. A matching generation returns the current
// session; otherwise a new runtime takes one of three routes: carry over the old history, start a
// new thread, or reload the durable one.
Result<std::shared_ptr<LaneSession>> AssistiveLane::ensure_runtime_generation_with(std::string const& generation,
    config::RuntimeSettingsSnapshot const& snapshot)
{
    if (m_state.runtime && m_state.runtime->generation == generation)
        return m_state.runtime->parts.session;

    // A runtime of another generation hands its thread and history on.
    std::optional<std::string> carried_thread;
    std::vector<agent::Message> carried_messages;
    bool const rollover = m_state.runtime.has_value();
    // Copies the history out before the old runtime is replaced. The thread id falls back from the
    // durable id to the session's, then to the one generated with the parts, so a rollover has an
    // id to continue under.
    if (rollover) {
        auto const& old = *m_state.runtime->parts.session;
        carried_thread = m_state.durable_thread_id ? m_state.durable_thread_id : old.thread_id();
        if (!carried_thread)
            carried_thread = m_state.runtime->parts.thread_id;
        carried_messages = old.messages();
    }

    auto parts = m_services->initialize_agent_runtime(snapshot);
    // Nothing in the lane's state has changed yet, so a failure here leaves the old runtime for
    // the caller to deal with.
    if (!parts)
        return err(std::move(parts.error()).context("Failed to create default agent provider"));
    AgentRuntime fresh { std::move(*parts), generation };
    // This refers to the session object itself, not to the local runtime, so it stays valid when
    // the runtime is moved into place at the end.
    auto& session = *fresh.parts.session;

    if (rollover) {
        session.restore_messages(std::move(carried_messages));
        m_state.durable_thread_id = carried_thread;
        runtime_event("settings_generation_rollover", "Agent runtime rolled onto the selected settings generation",
            fmt::format("thread_id={} generation={}", *carried_thread, generation));
    } else if (!m_state.durable_thread_id) {
        m_state.durable_thread_id = session.thread_id().value_or(fresh.parts.thread_id);
        runtime_event("fresh_thread", "Agent runtime installed with new durable thread identity", fmt::format("thread_id={}", *m_state.durable_thread_id));
    } else {
        auto restored = rehydrate_thread_messages(*m_state.durable_thread_id);
        // A failed reload does not stop the turn: the session goes on with empty history under the
        // same thread id, and the log tells this apart from a thread that had nothing stored.
        if (!restored) {
            runtime_event("rehydrate_failed",
                "Agent runtime rebuilt onto durable thread but history rehydration failed; continuing with empty history on the same thread",
                fmt::format("thread_id={} error={}", *m_state.durable_thread_id, restored.error()));
        } else if (*restored && !(*restored)->empty()) {
            auto const count = (*restored)->size();
            session.restore_messages(std::move(**restored));
            runtime_event("rehydrated", "Agent runtime rebuilt onto durable thread with persisted history",
                fmt::format("thread_id={} messages={}", *m_state.durable_thread_id, count));
        } else {
            runtime_event("rehydrate_empty", "Agent runtime rebuilt onto durable thread; no persisted history to restore",
                fmt::format("thread_id={}", *m_state.durable_thread_id));
        }
    }
    // Each route has set the durable id by now, so the session is tied to the thread under which
    // its turns will be delivered.
    session.bind_execution_thread(*m_state.durable_thread_id);
    // Only a rebuild from no runtime clears the flag; a settings rollover leaves it as it was.
    if (!rollover && m_state.degraded) {
        m_state.degraded = false;
        log::info(log_target, "Agent runtime rebuilt after degradation thread_id={}", *m_state.durable_thread_id);
    }
    m_state.runtime = std::move(fresh);
    return m_state.runtime->parts.session;
}

// Opening the store first gives its failure a context of its own. An empty optional in a
// successful result means that no thread is stored under this id.
Result<std::optional<std::vector<agent::Message>>> AssistiveLane::rehydrate_thread_messages(std::string const& thread_id)
{
    if (auto opened = m_services->open_thread_store(); !opened)
        return err(std::move(opened.error()).context("Failed to open ThreadStore for rehydration"));
    return m_services->load_thread_messages(thread_id);
}

// The bus gets the translated event, while the log branches look at the original, so an approval
// request is published as an error and still logged as an approval request.
void AssistiveLane::apply_agent_ui_event(std::string const& thread_id, agent::AgentUiEvent const& event)
{
    m_services->publish(thread_id, agent_ui_event_to_delivery(event));
    namespace ui = agent::agent_ui_event;
    if (std::holds_alternative<ui::Done>(event)) {
        log::info(log_target, "w10a_turn_done thread_id={}", thread_id);
    } else if (auto const* executing = std::get_if<ui::ToolExecuting>(&event)) {
        log::debug(log_target, "Tool executing: {} -> {}", executing->tool_name, friendly_tool_name(executing->tool_name));
    } else if (auto const* result = std::get_if<ui::ToolResult>(&event)) {
        log::debug(log_target, "Tool result: {} -> {} | is_error={} | raw summary: {}", result->tool_name, friendly_tool_name(result->tool_name),
            result->is_error, result->summary);
    } else if (std::holds_alternative<ui::ToolApprovalRequested>(event)) {
        log::warn(log_target, "Voice tool call requires approval; no voice approval broker is connected");
    } else if (auto const* error = std::get_if<ui::Error>(&event)) {
        log::warn(log_target, "Agent runtime UI error event: {}", error->message);
    }
}

// Needs an installed runtime, because provider and model are read from its parts. One clock
// reading serves both the messages and the delivery time, so the two agree.
Result<void> AssistiveLane::deliver_runtime_thread(LaneSession const& session, std::vector<agent::Message> messages)
{
    auto const now = m_clock();
    auto const& parts = m_state.runtime->parts;
    agent::ThreadDeliveryRequest request;
    request.thread_id = m_state.durable_thread_id.value_or(session.thread_id().value_or(parts.thread_id));
    request.messages = runtime_delivery_input(messages, now);
    request.provider = parts.provider;
    request.model = parts.model;
    request.mode = "assistive";
    request.tags = { "agent", "overlay" };
    request.delivered_at = now;
    request.source = agent::ThreadDeliverySource::VoiceAssistive;
    return m_services->deliver(request);
}

// Returns true only when the send succeeded and the user did not stop it. Failing to save the
// thread is logged and does not change the result.
asio::awaitable<bool> AssistiveLane::send_turn(std::string text, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot,
    agent::StreamOptions options)
{
    // Created before waiting for the lock, so a turn queued behind another already counts as in
    // flight. The count drops on each way out.
    AgentSendInFlightGuard in_flight;
    auto guard = co_await m_mutex.lock();

    // Read after the lock is taken, so a queued turn uses the selection as it stands when the turn
    // starts. If the store cannot be opened, the turn continues on the current thread.
    auto const target = assistive_target_thread();
    if (target) {
        if (auto opened = m_services->open_thread_store(); !opened)
            log::warn(log_target, "assistive_retarget_refused reason=thread_store_unavailable target={}", thread_or(*target, "<fresh>"));
        else
            m_state.retarget_thread(*target, *m_services);
    }

    auto session = ensure_runtime_generation_with(snapshot->digest, *snapshot);
    if (!session) {
        auto const error = std::move(session.error()).context("Agent runtime unavailable");
        // No turn has been registered yet, so this exit has nothing to finish. The thread id may
        // be empty here, when the first runtime could not be built.
        m_services->publish(thread_or(m_state.durable_thread_id, ""), lane_event::Error { error.to_string() });
        m_state.mark_runtime_degraded("runtime_init_failed");
        log::warn(log_target, "Agent runtime turn failed without alternate route: {}", error);
        co_return false;
    }
    auto& live = **session;
    auto const events = m_state.runtime->parts.events;
    auto const thread_id = m_state.durable_thread_id.value_or(live.thread_id().value_or(m_state.runtime->parts.thread_id));
    // Snapshot taken before the send can add to the history; both the stop and the failure path
    // roll back to it.
    auto const before = live.messages();
    auto const response = live.response_snapshot();
    // Registration comes before TurnStarted is published, so whoever reacts to that event can
    // already cancel the turn.
    auto turn = m_services->register_turn(thread_id);
    log::info(log_target, "w10a_turn_started thread_id={} user_chars={}", thread_id, pipeline::utf8_length(text));
    m_services->publish(thread_id, lane_event::TurnStarted { thread_id, text });

    // Held in a local until the coroutine returns, which covers the send and the saving. A missing
    // lease is logged and the turn goes ahead.
    auto lease = m_services->acquire_turn_lease();
    if (!lease)
        log::warn(log_target, "Agent turn lease unavailable (install guard blind for this turn): {}", lease.error());

    // The send, the session's events and the user's stop race; the first to
    // end decides.
    auto drain = [this, events, thread_id]() -> asio::awaitable<Result<void>> {
        for (;;) {
            auto [error, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return err("Agent UI event channel closed");
            apply_agent_ui_event(thread_id, event);
        }
    };
    auto stopped = [cancelled = turn.cancelled]() mutable -> asio::awaitable<void> {
        while (!cancelled.borrow())
            if (!co_await cancelled.changed())
                co_return;
    };
    bool cancelled_by_user = false;
    // Starts out as success and stays so when the user's stop wins the race, which is why the
    // return value also tests cancelled_by_user.
    Result<void> sent;
    {
        // The operator cancels the losers and waits for them to end, so no receiver is left on the
        // channel afterwards. Index 0 is the send, 1 the event drain, 2 the stop. The text is
        // copied in because the failure path needs it again.
        auto raced = co_await (live.send(text, options) || drain() || stopped());
        switch (raced.index()) {
        case 0: sent = std::move(std::get<0>(raced)); break;
        case 1: sent = std::move(std::get<1>(raced)); break;
        default: cancelled_by_user = true; break;
        }
    }
    // A stop can arrive just as the send completes. It takes precedence, so a reply that finished
    // in that moment is rolled back too.
    if (!cancelled_by_user && turn.cancelled.borrow())
        cancelled_by_user = true;
    // What the session sent before it ended is still the turn's.
    for (;;) {
        agent::AgentUiEvent queued;
        bool got = false;
        // Polls without waiting: an empty channel leaves got false and ends the loop. Doing this
        // before the outcome is handled puts the leftover events ahead of Cancelled or Error on
        // the bus.
        events->try_receive([&](boost::system::error_code code, agent::AgentUiEvent event) {
            if (!code) {
                queued = std::move(event);
                got = true;
            }
        });
        if (!got)
            break;
        apply_agent_ui_event(thread_id, queued);
    }

    if (cancelled_by_user) {
        live.restore_after_user_stop(before, response);
        log::info(log_target, "Voice-assistive Agent turn cancelled; skipping persistence");
        m_services->publish(thread_id, lane_event::Cancelled { thread_id });
    } else if (sent) {
        if (auto persisted = deliver_runtime_thread(live, live.messages()); !persisted)
            log::warn(log_target, "Failed to persist agent thread: {}", persisted.error());
    } else {
        auto const error = Error(sent.error().to_string()).context("AgentSession send failed");
        // The session forgets the failed turn, but the delivered thread keeps what the user said:
        // with 4 earlier messages the session returns to 4 and 5 are handed over for delivery.
        live.restore_messages(before);
        auto failed = before;
        failed.push_back(agent::Message::create(agent::Role::User, { agent::ContentBlock::text(text) }));
        // This has to come before the degrade calls below, since a hard degrade removes the
        // runtime that deliver_runtime_thread reads.
        if (auto persisted = deliver_runtime_thread(live, std::move(failed)); !persisted)
            log::warn(log_target, "Failed to persist failed agent turn: {}", persisted.error());
        m_services->publish(thread_id, lane_event::Error { error.to_string() });
        if (agent_send_error_is_transient(sent.error().to_string()))
            m_state.mark_runtime_degraded_preserving_context("send_transient_failure");
        else
            m_state.mark_runtime_degraded("send_hard_failure");
    }

    // A fresh-thread request is used up by one turn. Left in place, the next turn would see an
    // empty target differ from the durable id, drop the runtime and open yet another thread.
    if (target && !*target)
        set_assistive_target_thread(std::optional<std::string>(thread_id));
    // Runs after the outcome is published and saved, so the turn stays registered until that work
    // is done.
    if (turn.finish)
        turn.finish();
    co_return !cancelled_by_user && sent.has_value();
}

} // namespace palavo::controller
