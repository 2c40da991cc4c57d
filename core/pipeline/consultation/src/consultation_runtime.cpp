/*
 * Runs a consultation through a single owner coroutine that takes commands from a channel one at a
 * time. A turn is checked, journaled and sent under the admission mutex, and its caller gets a
 * one-shot receiver for the answer. The owner waits for any attached authorization, prepares a
 * provider if one is given, takes the turn lease, marks the turn begun, runs it, delivers the
 * history and completes the journal entry. Failures ahead of the begin step discard the turn;
 * later ones abandon it for recovery. Closing, or dropping the last handle, ends the owner and
 * releases its journal.
 */
#include <palavo/agent/consultation_runtime.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/consultation_groups.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/base/json_or_null.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/install_lease.h>

namespace palavo::agent {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::agent::consultation";
// Commands admitted but not yet taken by the owner.
constexpr std::size_t command_places = 16;

using CommandChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::unique_ptr<OwnerCommand>)>;

} // namespace

// Admission is serialised here; the journal mutex nests inside it, never the reverse.
struct ConsultationAdmission {
    std::mutex mutex;
    // Set by `close_if_idle` and not cleared again, so a runtime that has started closing admits
    // nothing more.
    bool closing { false };
    // Set by the owner under the mutex before it closes the channel, so a command is either
    // buffered before that point or refused.
    bool owner_ended { false };
    // Reserved or buffered command places.
    std::size_t places { 0 };
    // Passed to the `PendingTurn` of each turn and preparation. It covers work the owner has
    // already taken, which `places` no longer counts, and it is atomic so that `pending()` can
    // read it without the mutex.
    std::shared_ptr<std::atomic<std::uint64_t>> pending { std::make_shared<std::atomic<std::uint64_t>>(0) };

    // Refused while closing, once the owner has ended, or with no command
    // place left; `step` names what was refused ("admission").
    Result<void> admits(std::string_view step) const
    {
        // The caller must hold `mutex` and keep it until its command is sent; otherwise the place
        // found free here could go to another caller.
        if (closing)
            return err(ErrorKind::unavailable, "consultation is closing or closed");
        if (owner_ended)
            return err(ErrorKind::unavailable, "consultation {} failed: consultation owner has ended", step);
        if (places >= command_places)
            return err(ErrorKind::unavailable, "consultation {} failed: command channel is full", step);
        return {};
    }
};

struct ConsultationRuntime::Shared {
    // Must stay declared before `commands`: the parameter has been moved from by then, and the
    // channel is built from this member.
    asio::any_io_executor executor;
    // One place beyond the commands for the end marker, so it always fits.
    std::shared_ptr<CommandChannel> commands;
    std::shared_ptr<ConsultationAdmission> admission;
    // Weak, so a remaining runtime handle does not keep the journal and its owner lock alive after
    // the owner has ended.
    std::weak_ptr<ConsultationJournalCell> journal;

    Shared(asio::any_io_executor executor_, std::shared_ptr<ConsultationJournalCell> const& journal_)
        : executor(std::move(executor_))
        , commands(std::make_shared<CommandChannel>(executor, command_places + 1))
        , admission(std::make_shared<ConsultationAdmission>())
        , journal(journal_)
    {
    }
    // The last handle is gone: the owner ends after the commands already sent.
    ~Shared() { commands->try_send(boost::system::error_code {}, nullptr); }
};

namespace {

bool is_tool_result(ContentBlock const& block) { return block.as<content_block::ToolResult>() != nullptr; }

// Walks the history once, matching each tool result to an earlier call. Calls A and B may be
// answered by one user message or by two in a row, but a message without results while either is
// open makes the history corrupt.
Result<void> check_tool_pairing(std::vector<Message> const& messages)
{
    // `seen` keeps each call id for the whole history so that none is reused; `open` keeps those
    // still waiting for a result.
    std::set<std::string> seen;
    std::set<std::string> open;
    for (auto const& message : messages) {
        bool const has_results = std::ranges::any_of(message.content, is_tool_result);
        if (has_results) {
            if (message.role != Role::User)
                return err(ErrorKind::corrupt, "Consultation tool result has the wrong role");
            // Past this check each block is a tool result, which the unchecked dereference in the
            // loop below depends on.
            if (!std::ranges::all_of(message.content, is_tool_result))
                return err(ErrorKind::corrupt, "Consultation tool results are mixed with unrelated content");
            for (auto const& block : message.content) {
                auto const& result = *block.as<content_block::ToolResult>();
                // `erase` returns 0 for an id that was not called and also for one already
                // answered, so a duplicate result is refused as well.
                if (!open.erase(result.tool_use_id))
                    return err(ErrorKind::corrupt, "Consultation tool result has no unmatched prior invocation");
                for (auto const& inner : result.content) {
                    if (!inner.as<content_block::Text>() && !inner.as<content_block::Image>() && !inner.as<ImageAsset>())
                        return err(ErrorKind::corrupt, "Consultation tool payload contains nested control blocks");
                }
            }
        } else if (!open.empty()) {
            return err(ErrorKind::corrupt, "Consultation continues before prior tool results are complete");
        }
        for (auto const& block : message.content) {
            auto const* use = block.as<content_block::ToolUse>();
            if (!use)
                continue;
            if (message.role != Role::Assistant)
                return err(ErrorKind::corrupt, "Consultation tool invocation has the wrong role");
            if (!seen.insert(use->id).second)
                return err(ErrorKind::corrupt, "Consultation reuses a tool invocation identity");
            open.insert(use->id);
        }
    }
    // A history that ends on an unanswered call is refused too, as no later message is there to
    // trip the check inside the loop.
    if (!open.empty())
        return err(ErrorKind::corrupt, "Completed consultation has unresolved tool calls");
    return {};
}

// The history of step 5 of a start: the thread's messages, checked.
Result<std::vector<Message>> load_history(ThreadDeliveryGateway const& gateway, std::string const& thread_id,
    AdmissionState const& state)
{
    auto path = TRY(gateway.store().thread_path(thread_id));
    std::error_code ec;
    // The link itself is inspected, not its target, so a dangling link counts as present and goes
    // on to the load instead of passing for an empty history.
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return err(Error::from_errno(fmt::format("inspect consultation history {}", path.string()), ec.value()));
    if (!std::filesystem::exists(status)) {
        // A missing file is normal for a new consultation. Once the journal lists completed turns
        // it is corruption, because a turn is completed only after its history was delivered.
        if (!state.completed.empty())
            return err(ErrorKind::corrupt, "Completed consultation history is missing");
        return std::vector<Message> {};
    }
    auto thread = TRY(gateway.store().load_thread_raw(thread_id));
    // The mode has to match what `execute_turn` writes on delivery, or a consultation could not
    // load its own history after a restart.
    if (thread.id != thread_id || thread.mode != "max")
        return err(ErrorKind::corrupt, "Consultation history identity or mode mismatch");
    std::vector<Message> messages;
    messages.reserve(thread.messages.size());
    for (auto const& stored : thread.messages)
        messages.push_back(TRY(stored.try_to_message()));
    TRY(check_tool_pairing(messages));
    return messages;
}

// Gives the journal entry a compact text of the turn's options, in fixed key order. Invalid UTF-8
// is replaced, so a bad prompt does not throw in the middle of an admission.
std::string options_text(ConsultationTurn const& turn)
{
    nlohmann::ordered_json options;
    options["max_tokens"] = json::or_null<nlohmann::ordered_json>(turn.max_tokens);
    options["model"] = turn.model;
    options["reset_chain"] = turn.reset_chain;
    options["system_prompt"] = json::or_null<nlohmann::ordered_json>(turn.system_prompt);
    options["temperature"] = json::or_null<nlohmann::ordered_json>(turn.temperature);
    return options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Message input_message(ConsultationTurn const& turn)
{
    std::vector<ContentBlock> content;
    content.reserve(turn.images.size() + 1);
    // The text block goes in even when the text is blank, which admission allows for a turn that
    // has images.
    content.push_back(ContentBlock::text(turn.text));
    for (auto const& image : turn.images)
        content.push_back(ContentBlock::image(image.data, image.media_type));
    return Message::create(Role::User, std::move(content));
}

// Joins the text blocks of the last message and passes over other blocks. If the history does not
// end with the assistant, the answer is empty, not an error.
std::string answer_text(std::vector<Message> const& messages)
{
    if (messages.empty() || messages.back().role != Role::Assistant)
        return {};
    std::string text;
    // A flag rather than a test for empty `text`, so an empty first block still counts: blocks ""
    // and "b" give a newline followed by "b".
    bool any = false;
    for (auto const& block : messages.back().content) {
        if (auto const* piece = block.as<content_block::Text>()) {
            if (any)
                text += '\n';
            text += piece->text;
            any = true;
        }
    }
    return text;
}

bool contains(std::vector<std::string> const& ids, std::string_view id) { return std::ranges::find(ids, id) != ids.end(); }

// The owner task's state: it alone touches the session.
struct Owner {
    std::string id;
    AgentSession session;
    AgentUiSink events;
    ThreadDeliveryGateway gateway;
    ConsultationUiSink ui;
    ConsultationOptions options;
    // The one lasting strong reference to the journal; `enqueue_recorded` takes another just while
    // it holds the admission mutex.
    std::shared_ptr<ConsultationJournalCell> journal;
    std::shared_ptr<ConsultationAdmission> admission;
    std::shared_ptr<CommandChannel> commands;
    // The provider the session holds, and the last successful preparation.
    std::optional<std::string> provider_name;
    // Keyed by provider name, so a repeated preparation under the same name returns the earlier
    // result without contacting the provider.
    std::optional<std::pair<std::string, ConsultationPreparation>> prepared;

    void fault(ConsultationFaultPoint point) const
    {
        if (options.fault_point)
            options.fault_point(point);
    }
    void show(std::string const& turn_id, AgentUiEvent event) const
    {
        if (ui)
            ui(id, turn_id, std::move(event));
    }
    // For turns that have not begun. It takes the journal mutex itself, so the caller must not
    // hold it.
    Result<void> discard(std::string const& turn_id)
    {
        std::lock_guard lock(journal->mutex);
        return journal->journal.discard_unstarted(turn_id);
    }
};

asio::awaitable<Result<ConsultationPreparation>> prepare_owner_provider(Owner& owner, AdmittedConsultationProvider const& admitted)
{
    {
        // The inner scope releases the lock before the first `co_await`; a mutex held across a
        // suspension would block admissions and might be unlocked on another thread.
        std::lock_guard lock(owner.journal->mutex);
        if (owner.journal->journal.recovery())
            co_return err(ErrorKind::unavailable, "consultation requires recovery before provider preparation");
    }
    if (owner.prepared && owner.prepared->first == admitted.name)
        co_return owner.prepared->second;
    // Held until this coroutine returns, so it is gone when `handle_turn` acquires its own lease
    // from the same path.
    auto lease = config::acquire_agent_turn_lease_at(owner.options.turn_lease_path);
    if (!lease)
        co_return std::unexpected(std::move(lease.error()));
    // An empty `provider_name`, as left by a failed preparation, compares unequal to any name and
    // forces the provider to be installed again.
    if (owner.provider_name != admitted.name) {
        co_await owner.session.replace_provider(admitted.provider);
        owner.provider_name = admitted.name;
    }

    // Works on a copy, so the startup prompt does not replace the instructions in the admitted
    // options.
    auto options = admitted.options;
    options.instructions = std::string(consultation_startup_prompt);
    nlohmann::ordered_json startup;
    auto const& related = owner.session.related_thread_context();
    nlohmann::ordered_json related_value = nullptr;
    if (related) {
        // Parsed without exceptions: context that is not valid JSON becomes null and does not fail
        // the preparation.
        related_value = nlohmann::ordered_json::parse(*related, nullptr, false);
        if (related_value.is_discarded())
            related_value = nullptr;
    }
    startup["related_threads"] = std::move(related_value);
    startup["startup"] = "Context preparation only. Await the next real user instruction.";
    // The startup message is added to a copy of the history, so it is neither delivered with the
    // thread nor seen by `answer_text`.
    auto history = owner.session.messages();
    history.push_back(Message::create(Role::User, { ContentBlock::text(startup.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) }));

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, owner.options.preparation_limit);
    // Whichever side finishes first cancels the other. Index 0 is the preparation with its own
    // result, index 1 the timer, which becomes a timeout error.
    auto raced = co_await (owner.session.prepare_provider_context(std::move(history), std::move(options))
        || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    Result<bool> outcome = raced.index() == 0 ? std::move(std::get<0>(raced))
                                              : Result<bool>(err(ErrorKind::timeout, "Vez startup provider preparation timed out"));
    if (!outcome) {
        // Clears what the failed attempt may have left: no response chain, no cached result and no
        // provider name, so the next preparation starts from the beginning.
        co_await owner.session.provider().restore_response_chain(std::nullopt);
        owner.prepared.reset();
        owner.provider_name.reset();
        co_return std::unexpected(std::move(outcome.error()));
    }
    // False is a success as well: the provider is ready but works from replayed history instead of
    // a stored chain. Both outcomes are cached.
    auto preparation = *outcome ? ConsultationPreparation::StoredChain : ConsultationPreparation::ReplayOnly;
    owner.prepared = std::pair { admitted.name, preparation };
    co_return preparation;
}

// The session's progress is shown; its own Done and Error are the owner's to send.
void show_unless_final(Owner& owner, std::string const& turn_id, AgentUiEvent event)
{
    // `handle_turn` sends Done after the answer is stored and journaled; the session's own Done
    // would reach the user interface before that.
    if (!std::holds_alternative<agent_ui_event::Done>(event) && !std::holds_alternative<agent_ui_event::Error>(event))
        owner.show(turn_id, std::move(event));
}

// Forwards the session's progress until the channel closes.
asio::awaitable<void> forward_events(Owner& owner, std::string const& turn_id)
{
    // Has no end of its own while the channel is open: `run_turn` stops it by cancellation once
    // the session's send has finished.
    for (;;) {
        auto [ec, event] = co_await owner.events->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        show_unless_final(owner, turn_id, std::move(event));
    }
}

asio::awaitable<Result<void>> run_turn(Owner& owner, ConsultationTurn const& turn)
{
    StreamOptions options;
    options.model = turn.model;
    options.instructions = turn.system_prompt;
    options.max_output_tokens = turn.max_tokens;
    options.temperature = turn.temperature;
    options.fresh_chain = turn.reset_chain;

    using namespace asio::experimental::awaitable_operators;
    // The send normally wins and cancels the forwarder. If the forwarder returns first, the event
    // channel has closed, and the send is cancelled and the turn fails.
    auto raced = co_await (owner.session.send(turn.text, turn.images, std::move(options)) || forward_events(owner, turn.turn_id));
    if (raced.index() == 1)
        co_return err(ErrorKind::unavailable, "consultation event channel closed");
    // What the session queued before it returned.
    while (owner.events->try_receive([&](boost::system::error_code, AgentUiEvent event) { show_unless_final(owner, turn.turn_id, std::move(event)); })) { }
    co_return std::move(std::get<0>(raced));
}

// Steps 6 to 9 of a turn: everything after `begin` that may fail.
asio::awaitable<Result<ConsultationAnswer>> execute_turn(Owner& owner, ConsultationTurn const& turn)
{
    // An error from here on leads `handle_turn` to abandon the turn, not discard it, since the
    // session may already have worked on it.
    auto sent = co_await run_turn(owner, turn);
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    owner.fault(ConsultationFaultPoint::AfterSend);

    ConsultationAnswer answer;
    answer.turn_id = turn.turn_id;
    answer.text = answer_text(owner.session.messages());

    ThreadDeliveryRequest request;
    request.thread_id = owner.id;
    AgentAssetStore default_assets;
    // The fallback store is declared outside the loop, so the pointer stays valid for each message
    // converted below.
    auto const* assets = owner.options.assets ? &*owner.options.assets : &default_assets;
    // Sends the session's whole history, not just this turn, so the delivered thread can be loaded
    // as it stands on the next start.
    for (auto const& message : owner.session.messages())
        request.messages.push_back(ThreadMessage::from_message(message, assets));
    request.provider = turn.provider_name;
    request.model = turn.model;
    request.mode = "max";
    request.tags = { "agent", "max-consultation" };
    request.delivered_at = std::chrono::system_clock::now();
    request.source = ThreadDeliverySource::MaxConsultation;
    // Delivery comes before the journal's `complete`. A stop between the two leaves an unfinished
    // turn that the next start abandons; the reverse order could leave a completed turn without
    // its history.
    auto delivered = owner.gateway.deliver(request);
    if (!delivered)
        co_return err(std::move(delivered.error()).context("consultation answer not durably stored"));
    answer.receipt = std::move(*delivered);
    owner.fault(ConsultationFaultPoint::AfterDelivery);

    owner.fault(ConsultationFaultPoint::BeforeComplete);
    {
        std::lock_guard lock(owner.journal->mutex);
        auto completed = owner.journal->journal.complete(turn.turn_id);
        if (!completed)
            co_return std::unexpected(std::move(completed.error()));
    }
    co_return answer;
}

// Takes one turn from the queue to its reply, and each way out sends one. What happens to the
// journal entry depends on how far the turn got: discarded before `begin`, abandoned after it.
asio::awaitable<void> handle_turn(Owner& owner, PendingConsultationTurn& pending)
{
    auto const& turn = pending.turn;
    // The result of `send` is ignored on purpose of the flow: a caller that dropped its receiver
    // does not stop the turn from being finished and journaled.
    auto reply = [&](Result<ConsultationAnswer> result) { pending.reply.send(std::move(result)); };
    // Locks the journal mutex inside, so it must not be called where that mutex is already held.
    auto abandon = [&](std::string reason) { abandon_after_failure(owner.id, owner.gateway, *owner.journal, std::move(reason)); };
    {
        std::lock_guard lock(owner.journal->mutex);
        // Admission checked this too, but an earlier turn may have put the journal into recovery
        // while this one was waiting.
        if (auto const& reason = owner.journal->journal.recovery()) {
            reply(err(ErrorKind::unavailable, "consultation requires recovery: {}", *reason));
            co_return;
        }
    }
    if (pending.authorization) {
        // The owner is suspended here, so later commands wait until the group is authorized or
        // dropped.
        auto authorized = co_await pending.authorization->receive();
        if (!authorized) {
            auto discarded = owner.discard(turn.turn_id);
            if (!discarded) {
                abandon(discarded.error().to_string());
                reply(std::unexpected(std::move(discarded.error())));
            } else {
                reply(err(ErrorKind::cancelled, "consultation candidate rejected before execution"));
            }
            co_return;
        }
    }
    if (turn.admitted_provider) {
        auto prepared = co_await prepare_owner_provider(owner, *turn.admitted_provider);
        if (!prepared) {
            auto discarded = owner.discard(turn.turn_id);
            if (!discarded) {
                std::lock_guard lock(owner.journal->mutex);
                owner.journal->journal.require_recovery(discarded.error().to_string());
            }
            // If the discard failed as well, its error is the one reported, because it leaves the
            // journal in need of recovery.
            reply(std::unexpected(discarded ? std::move(prepared.error()) : std::move(discarded.error())));
            co_return;
        }
    }
    // Kept to the end of the function, so it spans the run, the delivery and the journal's
    // completion.
    auto lease = config::acquire_agent_turn_lease_at(owner.options.turn_lease_path);
    if (!lease) {
        auto discarded = owner.discard(turn.turn_id);
        if (!discarded)
            abandon(discarded.error().to_string());
        reply(std::unexpected(discarded ? std::move(lease.error()) : std::move(discarded.error())));
        co_return;
    }
    Result<void> begun;
    {
        // The begin mark is written before the session sees the turn, so a restart can tell a turn
        // that may have run from one that did not start.
        std::lock_guard lock(owner.journal->mutex);
        begun = owner.journal->journal.begin(turn.turn_id);
    }
    if (!begun) {
        abandon(begun.error().to_string());
        reply(std::unexpected(std::move(begun.error())));
        co_return;
    }
    owner.fault(ConsultationFaultPoint::AfterBegin);

    auto answer = co_await execute_turn(owner, turn);
    if (!answer) {
        // The journal is settled before the reply goes out, so a caller that reacts to the error
        // finds the turn already abandoned or the journal marked for recovery.
        abandon(fmt::format("turn {}: {}", turn.turn_id, answer.error().to_string()));
        owner.show(turn.turn_id, agent_ui_event::Error { answer.error().to_string() });
        reply(std::unexpected(std::move(answer.error())));
        co_return;
    }
    owner.show(turn.turn_id, agent_ui_event::Done {});
    reply(std::move(*answer));
}

asio::awaitable<void> run_owner(std::unique_ptr<Owner> owner)
{
    // Lives outside the loop because the acknowledgement is sent only after the owner's state has
    // been destroyed.
    std::optional<OneShotSender<bool>> close_ack;
    for (;;) {
        auto [ec, command] = co_await owner->commands->async_receive(asio::as_tuple(asio::use_awaitable));
        // A null command is the end marker sent by the last handle. As it is queued behind earlier
        // commands, those are still carried out.
        if (ec || !command)
            break;
        {
            std::lock_guard lock(owner->admission->mutex);
            // The place is freed when the command is taken, not when it is finished: with 16
            // waiting, taking one leaves 15 and admits another during the run.
            --owner->admission->places;
        }
        if (auto* prepare = std::get_if<owner_command::Prepare>(command.get())) {
            auto result = co_await prepare_owner_provider(*owner, prepare->provider);
            prepare->reply.send(std::move(result));
        } else if (auto* turn = std::get_if<owner_command::Turn>(command.get())) {
            co_await handle_turn(*owner, *turn->turn);
        } else if (auto* close = std::get_if<owner_command::Close>(command.get())) {
            close_ack = std::move(close->acknowledge);
            break;
        }
    }
    {
        std::lock_guard lock(owner->admission->mutex);
        owner->admission->owner_ended = true;
    }
    // Commands still buffered are dropped; their callers see the owner gone.
    owner->commands->close();
    // Copied out for the log line, since the owner is destroyed next.
    auto id = owner->id;
    // Dropping the journal releases the owner lock.
    owner.reset();
    // Sent after the journal is released, so a caller told that the close succeeded can start the
    // same consultation again without meeting the old lock.
    if (close_ack)
        close_ack->send(true);
    log::debug(log_target, "Vez consultation owner ended consultation_id={}", id);
}

} // namespace

void abandon_after_failure(std::string_view consultation_id, ThreadDeliveryGateway const& gateway,
    ConsultationJournalCell& journal, std::string reason)
{
    std::optional<ConsultationRecovery> recovery;
    {
        std::lock_guard lock(journal.mutex);
        auto abandoned = journal.journal.abandon_unfinished(std::move(reason));
        // If even abandoning fails, the journal is put into recovery, and further turns are
        // refused until that is resolved.
        if (!abandoned) {
            journal.journal.require_recovery(abandoned.error().to_string());
            return;
        }
        // Moved out of the locked scope so that the gateway's work below does not hold up
        // admissions waiting for the journal.
        recovery = std::move(*abandoned);
    }
    if (!recovery)
        return;
    // The journal has already abandoned the turn, so a failed note in the thread store is logged
    // and does not undo that.
    if (auto noted = gateway.record_consultation_recovery(consultation_id, *recovery); !noted)
        log::warn(log_target, "Failed to record an abandoned Vez consultation turn consultation_id={} error={}", consultation_id,
            noted.error().to_string());
}

Result<ConsultationRuntime> ConsultationRuntime::start(asio::any_io_executor executor, std::string thread_id,
    AgentSession session, AgentUiSink events, ThreadDeliveryGateway const& gateway, ConsultationUiSink ui_sink,
    ConsultationOptions options)
{
    if (is_blank(thread_id))
        return err(ErrorKind::invalid_argument, "consultation identity is required");
    // A preloaded history could be out of date; it is read below, after the owner lock has been
    // won.
    if (!session.messages().empty())
        return err(ErrorKind::invalid_argument, "consultation history must be loaded under its lease");
    // Must come before the id is used to build the lock and journal file names.
    TRY(validate_thread_id(thread_id));

    auto directory = TRY(consultation_directory(gateway.store()));
    // The lock is taken before the journal is opened and then moved into it, so ownership lasts as
    // long as the journal object.
    auto lock = TRY(exclusive_owner(directory / fmt::format("{}.lock", thread_id)));
    auto journal = TRY(ConsultationJournal::open(directory / fmt::format("{}.json", thread_id), std::move(lock)));
    auto cell = std::make_shared<ConsultationJournalCell>(std::move(journal));

    // Turns that an earlier owner had begun are closed first. No mutex is needed, as nothing else
    // can reach the cell yet.
    auto abandoned = TRY(cell->journal.abandon_unfinished("owner restarted before the turn finished"));
    if (abandoned) {
        if (auto noted = gateway.record_consultation_recovery(thread_id, *abandoned); !noted)
            log::warn(log_target, "Failed to record an abandoned Vez consultation turn consultation_id={} error={}", thread_id,
                noted.error().to_string());
    }

    auto history = TRY(load_history(gateway, thread_id, cell->journal.state()));
    // Needs the loaded history, so it has to run before `restore_messages` moves that away. A
    // failure costs only the related context, not the start.
    auto related = gateway.consultation_recovery_context(thread_id, history);
    if (!related)
        log::warn(log_target, "Vez startup thread retrieval unavailable error={}", related.error().to_string());
    session.set_related_thread_context(related ? std::move(*related) : std::nullopt);
    session.restore_messages(std::move(history));
    session.bind_execution_thread(thread_id);

    // `Shared` keeps a weak reference; the strong one in `cell` is moved into the owner below.
    auto shared = std::make_shared<Shared>(executor, cell);
    // Read before the session is moved into the owner.
    auto provider_name = session.provider().name();
    auto owner = std::unique_ptr<Owner>(new Owner { thread_id, std::move(session), std::move(events), gateway, std::move(ui_sink),
        std::move(options), std::move(cell), shared->admission, shared->commands, std::move(provider_name), std::nullopt });
    asio::co_spawn(executor, run_owner(std::move(owner)), asio::detached);
    return ConsultationRuntime(std::move(thread_id), std::move(shared));
}

Result<OneShotReceiver<Result<ConsultationAnswer>>> ConsultationRuntime::enqueue(ConsultationTurn turn) const
{
    return enqueue_recorded(std::move(turn), std::nullopt, std::nullopt);
}

Result<OneShotReceiver<Result<ConsultationAnswer>>> ConsultationRuntime::enqueue_recorded(ConsultationTurn turn,
    std::optional<std::string> group, std::optional<OneShotReceiver<ConsultationAuthorization>> authorization) const
{
    if (turn.policy != config::FormattingPolicy::Vez)
        return err(ErrorKind::permission_denied, "consultation tools require Vez");
    if (is_blank(turn.turn_id))
        return err(ErrorKind::invalid_argument, "turn identity is required");
    if (is_blank(turn.text) && turn.images.empty())
        return err(ErrorKind::invalid_argument, "empty consultation turn");

    auto& admission = *m_shared->admission;
    // Held through the journal append and the send, so turns reach the channel in the order in
    // which they were journaled.
    std::lock_guard admitted(admission.mutex);
    TRY(admission.admits("admission"));
    // Declared after the lock guard, so this reference is dropped before the mutex is released.
    // Once the owner has set `owner_ended`, no admission can still be holding the journal.
    auto journal = m_shared->journal.lock();
    if (!journal)
        return err(ErrorKind::unavailable, "consultation owner unavailable");

    // Built while `turn` is intact; the turn itself is moved into the command further down.
    QueuedInstruction instruction;
    instruction.turn_id = turn.turn_id;
    instruction.input = input_message(turn);
    instruction.provider_name = turn.provider_name;
    instruction.options = options_text(turn);
    instruction.group = std::move(group);
    {
        std::lock_guard lock(journal->mutex);
        auto const& state = journal->journal.state();
        if (journal->journal.recovery())
            return err(ErrorKind::unavailable, "consultation requires recovery");
        bool const queued = std::ranges::any_of(state.queued, [&](auto const& item) { return item.turn_id == turn.turn_id; });
        // An id is refused in whatever state it is known, finished, abandoned or waiting, so a
        // retry by the caller cannot run the same instruction twice.
        if (contains(state.completed, turn.turn_id) || contains(state.abandoned, turn.turn_id) || queued)
            return err(ErrorKind::already_exists, "turn already admitted; refusing replay");
        // Journaled before it is sent, so the owner does not receive a turn that the journal has
        // no record of.
        TRY(journal->journal.append(std::move(instruction)));
    }

    auto [reply, answer] = make_oneshot<Result<ConsultationAnswer>>(m_shared->executor);
    auto command = std::make_unique<OwnerCommand>(owner_command::Turn { std::make_unique<PendingConsultationTurn>(
        PendingConsultationTurn { std::move(authorization), std::move(turn), PendingTurn(admission.pending), std::move(reply) }) });
    ++admission.places;
    // The send has room: `admits` allows at most 16 places and the channel buffers 17, the last
    // being for the end marker.
    m_shared->commands->try_send(boost::system::error_code {}, std::move(command));
    // `answer` is a structured binding, which a return does not move by itself, so the move is
    // spelled out.
    return std::move(answer);
}

Result<PreparedConsultationGroup> ConsultationRuntime::prepare_group(SealedConsultationInput const& input, ConsultationTurn turn) const
{
    if (turn.turn_id != input.turn_id_for_group())
        return err(ErrorKind::invalid_argument, "consultation group turn mismatch");
    // Id and text must both match, so the recorded provenance describes exactly what the provider
    // will be asked.
    if (turn.text != input.text)
        return err(ErrorKind::invalid_argument, "consultation group source mismatch");
    auto [authorize, authorization] = make_oneshot<ConsultationAuthorization>(m_shared->executor);
    // The turn is queued at once, but the owner stops at the authorization. If the enqueue fails,
    // both ends of that channel are dropped on return.
    auto answer = TRY(enqueue_recorded(std::move(turn), group_provenance_text(input), std::move(authorization)));
    return PreparedConsultationGroup(PendingConsultationGroup(m_thread_id, input, std::move(answer)), std::move(authorize));
}

asio::awaitable<Result<ConsultationPreparation>> ConsultationRuntime::prepare_provider(AdmittedConsultationProvider provider) const
{
    // Declared outside the scope so that the mutex is released before the wait; the owner needs
    // that mutex to take the command.
    OneShotReceiver<Result<ConsultationPreparation>> answer;
    {
        auto& admission = *m_shared->admission;
        std::lock_guard admitted(admission.mutex);
        if (auto admitted_step = admission.admits("preparation admission"); !admitted_step)
            co_return std::unexpected(admitted_step.error());
        auto [reply, receiver] = make_oneshot<Result<ConsultationPreparation>>(m_shared->executor);
        answer = std::move(receiver);
        ++admission.places;
        m_shared->commands->try_send(boost::system::error_code {},
            std::make_unique<OwnerCommand>(owner_command::Prepare { std::move(provider), PendingTurn(admission.pending), std::move(reply) }));
    }
    auto result = co_await answer.receive();
    // Nothing arrives when the command was dropped unanswered, as happens to those still buffered
    // when the owner ends.
    if (!result)
        co_return err(ErrorKind::unavailable, "consultation owner stopped during preparation");
    co_return std::move(*result);
}

asio::awaitable<Result<void>> ConsultationRuntime::close_if_idle() const
{
    OneShotReceiver<bool> acknowledged;
    {
        auto& admission = *m_shared->admission;
        std::lock_guard admitted(admission.mutex);
        if (admission.closing)
            co_return err(ErrorKind::unavailable, "consultation already closing or closed");
        // Counts running work as well as queued work. Admissions need the mutex held here, so no
        // new turn can slip in between this check and `closing`.
        if (admission.pending->load() != 0)
            co_return err(ErrorKind::unavailable, "consultation has pending work");
        admission.closing = true;
        if (admission.owner_ended || admission.places >= command_places)
            co_return err(ErrorKind::unavailable, "consultation owner unavailable during close");
        auto [ack, receiver] = make_oneshot<bool>(m_shared->executor);
        acknowledged = std::move(receiver);
        ++admission.places;
        m_shared->commands->try_send(boost::system::error_code {}, std::make_unique<OwnerCommand>(owner_command::Close { std::move(ack) }));
    }
    // True arrives after the owner has released the journal; nothing arrives if the owner ended
    // without taking this command.
    if (!co_await acknowledged.receive())
        co_return err(ErrorKind::unavailable, "consultation owner stopped without close acknowledgement");
    co_return Result<void> {};
}

// A snapshot read without the mutex, so it may be outdated when the caller acts on it;
// `close_if_idle` makes its own check under the lock.
std::uint64_t ConsultationRuntime::pending() const { return m_shared->admission->pending->load(); }

} // namespace palavo::agent
