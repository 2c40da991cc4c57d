/*
 * Runs each consultation input through assessment, preparation and answering, split between a
 * capture side and a job side joined by two queues. LiveConsultationCapture::tick sends commands
 * and reads returns; ConsultationJobs::start turns a command into a coroutine or a thread, poll
 * collects finished results, and deliver_consultation_result sends them back. Only one assessment
 * or preparation is awaited at a time, while answers are counted separately. The first refusal is
 * sticky: it warns once and stops new offers.
 */
#include <palavo/streaming/live_consultation.h>

#include <boost/asio/co_spawn.hpp>

#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/base/log.h>
#include <palavo/base/thread.h>
#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::streaming {

namespace {

namespace ev = pipeline::events;

constexpr std::string_view log_target = "palavo::streaming::live_consultation";

// Adapts the agent's queue, held by value, to the ConsultationInputs interface that the capture
// side works against.
class QueueInputs final : public ConsultationInputs {
public:
    explicit QueueInputs(agent::ConsultationInputQueue queue)
        : m_queue(std::move(queue))
    {
    }
    Result<bool> append_boundary(std::uint64_t sample) override { return m_queue.append_boundary(sample); }
    bool skip_measured_silence(ledger::AcousticLedger const& ledger, energy::AcousticSpeechEvidence const& evidence) override
    {
        return m_queue.skip_measured_silence(ledger, evidence);
    }
    Result<std::optional<agent::SealedConsultationInput>> ready(ledger::AcousticLedger const& ledger,
        energy::AcousticSpeechEvidence const& evidence) const override
    {
        return m_queue.ready(ledger, evidence);
    }
    Result<agent::PendingConsultationGroup> authorize(agent::PreparedConsultationGroup prepared, ledger::AcousticLedger const& ledger,
        energy::AcousticSpeechEvidence const& evidence) const override
    {
        return m_queue.authorize_prepared(std::move(prepared), ledger, evidence);
    }
    Result<void> acknowledge(agent::SealedConsultationInput const& input) override { return m_queue.acknowledge(input); }

private:
    agent::ConsultationInputQueue m_queue;
};

// A future of `work` on `executor`. It is set exactly once: by the work's
// end, or with `fallback` when the work throws or is dropped with its
// executor (never a broken promise); `wake` follows.
template<typename T>
std::future<T> spawn_future(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work, T fallback, std::function<void()> wake)
{
    // After this function returns, the completion handler alone keeps the Settle alive, so a
    // handler destroyed without running triggers the destructor and with it the fallback. The set
    // flag makes that destructor do nothing after a normal finish, where a second set_value would
    // throw.
    struct Settle {
        std::promise<T> promise;
        std::optional<T> fallback;
        std::function<void()> wake;
        bool set { false };
        void operator()(std::optional<T> value)
        {
            if (std::exchange(set, true))
                return;
            // The value is stored before the wake, so whoever is woken finds the future ready.
            promise.set_value(value ? std::move(*value) : std::move(*fallback));
            if (wake)
                wake();
        }
        ~Settle() { (*this)(std::nullopt); }
    };
    auto settle = std::make_shared<Settle>();
    settle->fallback.emplace(std::move(fallback));
    settle->wake = std::move(wake);
    auto future = settle->promise.get_future();
    boost::asio::co_spawn(executor, std::move(work), [settle](std::exception_ptr failure, T value) {
        if (failure) {
            log::warn(log_target, "consultation job ended by an exception");
            (*settle)(std::nullopt);
            return;
        }
        (*settle)(std::move(value));
    });
    return future;
}

boost::asio::awaitable<ConsultationResult> assess(std::shared_ptr<llm::FormattingAgent> agent, std::shared_ptr<config::RuntimeSettingsSnapshot const> settings,
    agent::SealedConsultationInput input)
{
    // The agent gets a copy because input itself is moved into the returned Readiness once the
    // assessment is over.
    auto shared = std::make_shared<agent::SealedConsultationInput const>(input);
    auto ready = co_await agent->assess_group(shared, *settings);
    co_return consultation_return::Readiness { std::move(input), std::move(ready) };
}

boost::asio::awaitable<ConsultationResult> answer(agent::PendingConsultationGroup group)
{
    auto answered = co_await std::move(group).finish();
    // The alternative is chosen by index, and deliver_consultation_result reads it back with
    // std::get<2>, so the order of the variant matters.
    co_return ConsultationResult { std::in_place_index<2>, std::move(answered) };
}

pipeline::SealedConsultationInput presented_input(agent::SealedConsultationInput const& input)
{
    return pipeline::SealedConsultationInput { input.session_id, input.members, input.text, input.capture_epoch, input.sample_start, input.sample_end };
}

} // namespace

ConsultationJobs::ConsultationJobs(std::shared_ptr<llm::FormattingAgent> agent, std::shared_ptr<config::RuntimeSettingsSnapshot const> settings,
    boost::asio::any_io_executor executor, std::function<void()> wake)
    : m_agent(std::move(agent))
    , m_settings(std::move(settings))
    , m_executor(std::move(executor))
    , m_wake(std::move(wake))
{
}

// Destroying a joinable std::thread ends the process, so this waits for each preparation still
// running, however long that takes.
ConsultationJobs::~ConsultationJobs()
{
    for (auto& preparation : m_prepared)
        if (preparation.thread.joinable())
            preparation.thread.join();
}

bool ConsultationJobs::start(LiveConsultationCommand command)
{
    // An answer needs neither agent nor settings, so it is taken before the check that turns the
    // other two commands away.
    if (auto* answer_group = std::get_if<consultation_command::AnswerGroup>(&command)) {
        // Wrapped unchanged: the answer itself is the consultation owner's.
        m_answers.push_back(spawn_future<ConsultationResult>(m_executor, answer(std::move(answer_group->group)),
            ConsultationResult { std::in_place_index<2>, err("Vez group answer ended before it settled") }, m_wake));
        return true;
    }
    if (!m_agent || !m_settings)
        return false;
    if (auto* readiness = std::get_if<consultation_command::AssessReadiness>(&command)) {
        // The input is needed twice, by the job and by the fallback that must carry it if the job
        // never settles, so a copy is made before the move.
        auto input = readiness->input;
        m_readiness.push_back(spawn_future<ConsultationResult>(m_executor, assess(m_agent, m_settings, std::move(readiness->input)),
            consultation_return::Readiness { std::move(input), err("Vez readiness assessment ended before it settled") }, m_wake));
        return true;
    }
    auto input = std::get<consultation_command::PrepareGroup>(std::move(command)).input;
    std::promise<ConsultationResult> promise;
    Preparation preparation;
    preparation.result = promise.get_future();
    // The preparation blocks (the owner journals the held turn): a thread of its own.
    preparation.thread = std::thread([agent = m_agent, settings = m_settings, input = std::move(input), promise = std::move(promise), wake = m_wake]() mutable {
        set_current_thread_name("vez-prepare");
        // This error stands if prepare_group succeeds but returns an empty group.
        consultation_return::Prepared prepared { err("Vez preparation gave no group") };
        // An exception leaving a thread function would terminate the process, so each one becomes
        // an error in the result.
        try {
            auto group = agent->prepare_group(std::make_shared<agent::SealedConsultationInput const>(std::move(input)), *settings);
            if (!group)
                prepared.group = std::unexpected(group.error());
            else if (*group)
                prepared.group = std::move(**group);
        } catch (std::exception const& e) {
            prepared.group = err("Vez preparation worker failed: {}", e.what());
        } catch (...) {
            prepared.group = err("Vez preparation worker failed: unknown exception");
        }
        promise.set_value(ConsultationResult { std::move(prepared) });
        if (wake)
            wake();
    });
    m_prepared.push_back(std::move(preparation));
    return true;
}

// Does not wait for an unfinished job, and looks only at the oldest of the kind, so results come
// out in start order: if the second answer finishes first, it is held until the first has been
// collected.
std::optional<ConsultationResult> ConsultationJobs::poll(Kind kind)
{
    auto ready = [](std::future<ConsultationResult> const& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    switch (kind) {
    case Kind::Readiness:
    case Kind::Answer: {
        auto& queue = kind == Kind::Readiness ? m_readiness : m_answers;
        if (queue.empty() || !ready(queue.front()))
            return std::nullopt;
        auto result = queue.front().get();
        queue.pop_front();
        return result;
    }
    case Kind::Prepared: {
        if (m_prepared.empty() || !ready(m_prepared.front().result))
            return std::nullopt;
        auto preparation = std::move(m_prepared.front());
        m_prepared.pop_front();
        // The result is set before the thread calls wake, so the thread may still be in that call.
        // The join waits for it, which is why wake must not poll for prepared results itself.
        if (preparation.thread.joinable())
            preparation.thread.join();
        return preparation.result.get();
    }
    }
    return std::nullopt;
}

// Readiness and prepared results pass through unchanged, whereas an answer goes to the sink first
// and only its outcome travels back. A false return means the capture side did not get the result.
bool deliver_consultation_result(ConsultationResult result, LaneQueue<LiveConsultationReturn>& returns, pipeline::EventSink& sink)
{
    std::optional<LiveConsultationReturn> back;
    if (auto* readiness = std::get_if<consultation_return::Readiness>(&result)) {
        back.emplace(std::move(*readiness));
    } else if (auto* prepared = std::get_if<consultation_return::Prepared>(&result)) {
        back.emplace(std::move(*prepared));
    } else {
        auto& answered = std::get<2>(result);
        consultation_return::Acknowledged acknowledged { Result<void> {} };
        if (!answered) {
            acknowledged.outcome = std::unexpected(answered.error());
        } else {
            pipeline::CompletedConsultationPresentation presentation { answered->answer.receipt.thread_id, answered->answer.turn_id,
                presented_input(answered->input), answered->answer.text };
            // The sink's own failure becomes the outcome too, so an answer that was produced but
            // not accepted also leads to a refusal in tick.
            acknowledged.outcome = sink.on_consultation_completed(presentation);
        }
        back.emplace(std::move(acknowledged));
    }
    if (returns.try_send(*back) != LaneQueue<LiveConsultationReturn>::Offer::Sent) {
        log::warn(log_target, "Vez capture owner closed before result acknowledgement; no execution replay");
        return false;
    }
    return true;
}

std::unique_ptr<ConsultationInputs> consultation_inputs_of(agent::ConsultationInputQueue queue)
{
    return std::make_unique<QueueInputs>(std::move(queue));
}

LiveConsultationCapture::LiveConsultationCapture(std::unique_ptr<ConsultationInputs> inputs, std::shared_ptr<LaneQueue<LiveConsultationReturn>> returns,
    std::shared_ptr<LaneQueue<LiveConsultationCommand>> commands)
    : m_inputs(std::move(inputs))
    , m_returns(std::move(returns))
    , m_commands(std::move(commands))
{
}

// There is no sink here, so a failed append is only noted and the next tick reports it. A boundary
// that arrives while suspended is not appended.
void LiveConsultationCapture::observe(bool suspended, std::optional<std::uint64_t> boundary)
{
    m_suspended = suspended;
    if (boundary && !suspended && m_inputs && !m_inputs->append_boundary(*boundary))
        m_append_failed = true;
}

void LiveConsultationCapture::report_refusal(EngineEventSender const& sink)
{
    if (m_refused)
        return;
    m_refused = true;
    sink.send(ev::Warning { "max_consultation_refused",
        "Vez consultation could not settle; source audio and transcript remain authoritative. Accepted tools must not be replayed." });
}

// Last gate before an answer: the input that was prepared must still be the one that is ready,
// since the ledger may have changed while the preparation ran.
void LiveConsultationCapture::handle_prepared(consultation_return::Prepared prepared, ledger::LedgerHandle const& handle, SileroEvidence const& silero,
    EngineEventSender const& sink)
{
    // Cleared before any early return, or tick would never offer another input.
    m_awaiting = false;
    if (!prepared.group) {
        log::warn(log_target, "consultation group preparation failed: {}", prepared.group.error());
        report_refusal(sink);
        return;
    }
    auto evidence = silero ? silero() : std::nullopt;
    // Dropping the prepared group unauthorized withdraws its held turn.
    if (m_refused || m_suspended || !evidence)
        return;
    // Room is checked before the input is acknowledged, so a full queue is refused while the input
    // is still unacknowledged.
    if (!m_commands || !m_commands->has_room()) {
        report_refusal(sink);
        return;
    }
    // One lock spans the readiness check, authorization and acknowledgement, so all three see the
    // same ledger state. TRY leaves at the first error, before the later steps.
    auto authorized = handle->with_lock([&](ledger::AcousticLedger& l) -> Result<agent::PendingConsultationGroup> {
        auto ready = TRY(m_inputs->ready(l, *evidence));
        if (!ready || *ready != prepared.group->input())
            return err("prepared consultation group is no longer the ready input");
        auto pending = TRY(m_inputs->authorize(std::move(*prepared.group), l, *evidence));
        TRY(m_inputs->acknowledge(pending.input()));
        return pending;
    });
    if (!authorized) {
        log::warn(log_target, "consultation group not authorized: {}", authorized.error());
        report_refusal(sink);
        return;
    }
    LiveConsultationCommand command { consultation_command::AnswerGroup { std::move(*authorized) } };
    if (m_commands->try_send(command) != LaneQueue<LiveConsultationCommand>::Offer::Sent) {
        report_refusal(sink);
        return;
    }
    // Counted only once the command is sent; the matching Acknowledged return in tick takes it off
    // again.
    ++m_answers_in_flight;
}

// Meant to be called again and again. Returns are drained before a new offer is considered, so
// m_awaiting and the answer count are current when that is decided.
void LiveConsultationCapture::tick(ledger::LedgerHandle const& handle, SileroEvidence const& silero, EngineEventSender const& sink)
{
    if (!m_inputs || !m_returns || !m_commands || !handle)
        return;
    if (std::exchange(m_append_failed, false))
        report_refusal(sink);
    // 1. Every queued return.
    while (auto item = m_returns->try_recv()) {
        if (auto* readiness = std::get_if<consultation_return::Readiness>(&*item)) {
            m_awaiting = false;
            // A failed assessment is no refusal. m_last_offered still holds this input, so the
            // same candidate is not offered again until ready gives a different one.
            if (!readiness->ready) {
                sink.send(ev::Warning { "max_assessment_unavailable",
                    "Vez could not assess this candidate. It remains pending; new speech can form a new candidate." });
                continue;
            }
            if (!*readiness->ready || m_refused || m_suspended)
                continue;
            // Once this is sent, m_awaiting stays set until the Prepared return arrives, which
            // keeps step 4 from offering meanwhile.
            LiveConsultationCommand command { consultation_command::PrepareGroup { std::move(readiness->input) } };
            if (m_commands->try_send(command) != LaneQueue<LiveConsultationCommand>::Offer::Sent)
                report_refusal(sink);
            else
                m_awaiting = true;
        } else if (auto* ack = std::get_if<consultation_return::Acknowledged>(&*item)) {
            m_answers_in_flight = m_answers_in_flight > 0 ? m_answers_in_flight - 1 : 0;
            if (!ack->outcome)
                report_refusal(sink);
        } else {
            handle_prepared(std::move(std::get<consultation_return::Prepared>(*item)), handle, silero, sink);
        }
    }
    // 2. The session task has gone.
    if (m_returns->closed_and_empty()) {
        // No return can arrive any more, so what was awaited or in flight would otherwise stay
        // pending forever.
        report_refusal(sink);
        m_awaiting = false;
        m_answers_in_flight = 0;
    }
    // 3.
    if (m_suspended || m_refused || m_awaiting || m_answers_in_flight > answers_in_flight_limit)
        return;
    auto evidence = silero ? silero() : std::nullopt;
    if (!evidence)
        return;
    // 4. The next ready input, offered once for assessment.
    auto ready = handle->with_lock([&](ledger::AcousticLedger& l) {
        // The call is repeated until it reports nothing skipped, so that ready is asked only after
        // measured silence has been passed over.
        while (m_inputs->skip_measured_silence(l, *evidence)) { }
        return m_inputs->ready(l, *evidence);
    });
    if (!ready) {
        log::warn(log_target, "consultation input not ready: {}", ready.error());
        report_refusal(sink);
        return;
    }
    if (!*ready || (m_last_offered && **ready == *m_last_offered))
        return;
    // A copy is kept because the command consumes the input. It is recorded only on Sent, so after
    // Full the same input passes the duplicate check next time.
    auto offered = **ready;
    LiveConsultationCommand command { consultation_command::AssessReadiness { std::move(**ready) } };
    switch (m_commands->try_send(command)) {
    case LaneQueue<LiveConsultationCommand>::Offer::Sent:
        m_last_offered = std::move(offered);
        m_awaiting = true;
        break;
    case LaneQueue<LiveConsultationCommand>::Offer::Full:
        break; // offered again on a later pass
    case LaneQueue<LiveConsultationCommand>::Offer::Closed:
        report_refusal(sink);
        break;
    }
}

} // namespace palavo::streaming
