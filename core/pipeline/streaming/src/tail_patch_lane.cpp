/*
 * Decodes pieces of captured audio on worker threads and reports how that work ended. A request
 * becomes a job with a shared result slot; an execution owner runs it on its own thread, and the
 * lane's queue hands results back in the order of submission, not of completion. A finished result
 * is paired with its in-flight record and sent on to the worker. Cancellation reaches the jobs
 * through one shared control, which the owner's destructor cancels before it joins the threads. At
 * the stop, the job counts are balanced into a receipt that can be logged or sent as an event.
 */
#include <palavo/streaming/tail_patch_lane.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <system_error>

#include <palavo/base/env.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/base/thread.h>
#include <palavo/energy/capture_energy.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/stt_tail_providers/selection.h>

namespace palavo::streaming {

namespace {

constexpr std::string_view log_target = "palavo::streaming::tail_patch";

} // namespace

namespace {

// In the order of the values.
constexpr std::string_view disposition_names[] = {
    "not_applicable", "armed_default", "armed_phase", "degraded_explicit_off", "degraded_invalid_override",
};
// Ties the table to the last enumerator: five names need DegradedInvalidOverride to be 4. The
// check covers the length, not the order, so a reordered enum needs the names reordered by hand.
static_assert(std::size(disposition_names) == std::size_t(TailPatchDisposition::DegradedInvalidOverride) + 1);

} // namespace

std::string_view as_str(TailPatchDisposition disposition)
{
    return enum_name(disposition_names, disposition, "not_applicable");
}

std::optional<TailPatchDisposition> parse_tail_patch_disposition(std::string_view token)
{
    return enum_named<TailPatchDisposition>(disposition_names, token);
}

bool is_armed(TailPatchDisposition disposition)
{
    return disposition == TailPatchDisposition::ArmedDefault || disposition == TailPatchDisposition::ArmedPhase;
}

// Takes the identity, the sequence and the owner ranges; the samples and the prompt stay with the
// request. The request number appears twice, inside the identity and on its own.
TailPatchInFlight TailPatchInFlight::of(TailPatchRequest const& request)
{
    return TailPatchInFlight { stt::TailRequestIdentity { request.request_number, request.window }, request.submission_sequence,
        request.request_number, request.owner_ranges };
}

// An alternative other than the three tested here reads as "skipped", so a new one needs its own
// test to be told apart in the logs.
std::string_view tail_patch_outcome_token(stt::TailPatchOutcome const& outcome)
{
    using O = stt::TailPatchOutcome;
    if (std::holds_alternative<O::Patch>(outcome.value))
        return "patches";
    if (std::holds_alternative<O::Unchanged>(outcome.value))
        return "no_change";
    if (std::holds_alternative<O::UnderCommit>(outcome.value))
        return "under_commit";
    return "skipped";
}

// The digital-zero flag is tested first because such a result has no outcome either and would
// otherwise read as "direct".
std::string_view TailPatchJobResult::outcome_token() const
{
    if (digital_zero)
        return "digital_zero";
    return outcome ? tail_patch_outcome_token(*outcome) : std::string_view("direct");
}

namespace {

// True for an empty span, which is why the caller tests for emptiness itself. A NaN compares
// false, so a buffer that holds one counts as sound.
bool all_digital_zero(std::span<float const> samples)
{
    return std::ranges::all_of(samples, [](float x) { return std::fabs(x) <= energy::digital_zero_level; });
}

} // namespace

// ---- LocalJobSlot ----

void LocalJobSlot::set(std::expected<TailPatchJobResult, std::string> value)
{
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex);
        // The first ending wins: a second result, or a result after close(), is dropped without a
        // wake.
        if (result || closed)
            return;
        result = std::move(value);
        // The callback is copied under the lock and called after it is released. poll_ready()
        // locks the same mutex, so a wake that polled at once would deadlock if called from
        // inside.
        notify = wake;
    }
    if (notify)
        notify();
}

void LocalJobSlot::close()
{
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex);
        // Does nothing once a result is stored, which lets a job close its slot on every way out,
        // the successful one included.
        if (result || closed)
            return;
        closed = true;
        notify = wake;
    }
    if (notify)
        notify();
}

// ---- LocalExecutionOwner ----

LocalExecutionOwner::~LocalExecutionOwner()
{
    // Cancelling comes before joining: a job that watches the control then ends early, while
    // without it the destructor would wait for the full decode.
    m_control.cancel();
    join_retained();
}

// Blocks until the thread has ended. The state is 0 while the job runs, 1 after a normal end and 2
// after a throw; only 2 is logged.
void LocalExecutionOwner::join_one(Retained& retained, std::string_view warning)
{
    if (retained.thread.joinable())
        retained.thread.join();
    if (retained.state->load() == 2)
        log::warn(log_target, "{}", warning);
}

// Starts one thread per job, after collecting those that have ended. It refuses once the control
// is cancelled, so no thread starts after the stop.
Result<void> LocalExecutionOwner::spawn(std::function<void(LocalExecutionControl const&)> job)
{
    std::lock_guard lock(m_mutex);
    TRY(m_control.check());
    for (std::size_t i = 0; i < m_retained.size();) {
        // A non-zero state is the thread's last store, so the join under the lock waits only for
        // the thread to exit, not for a job.
        if (m_retained[i].state->load() != 0) {
            join_one(m_retained[i], "local execution worker panicked");
            // The join has to come first, as destroying a joinable std::thread ends the process.
            // The index stays put because the entry swapped in from the back has not been looked
            // at: [ended, running] becomes [running] with i still 0.
            std::swap(m_retained[i], m_retained.back());
            m_retained.pop_back();
        } else {
            ++i;
        }
    }
    auto state = std::make_shared<std::atomic<int>>(0);
    try {
        std::thread thread([job = std::move(job), control = m_control, state]() mutable {
            set_current_thread_name("local-stt");
            int ended = 1;
            try {
                job(control);
            } catch (...) {
                // An exception that left the thread function would end the whole process, so it is
                // turned into state 2 and reported at the join.
                ended = 2;
            }
            // Frees the job's captures, among them the request with its samples, before the state
            // says the job has ended. running() therefore counts the thread until that memory is
            // released.
            job = nullptr;
            state->store(ended);
        });
        m_retained.push_back(Retained { std::move(thread), std::move(state) });
    } catch (std::system_error const& e) {
        return err("local execution thread could not start: {}", e.what());
    }
    return {};
}

// Takes the list out under the lock and joins without it, so running() and retained() do not block
// meanwhile; they no longer count the threads being joined. It does not cancel: a job that ignores
// its control is waited for to its end.
void LocalExecutionOwner::join_retained()
{
    std::vector<Retained> retained;
    {
        std::lock_guard lock(m_mutex);
        retained.swap(m_retained);
    }
    for (auto& r : retained)
        join_one(r, "local execution worker panicked while joining");
}

std::size_t LocalExecutionOwner::running() const
{
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (auto const& r : m_retained)
        count += r.state->load() == 0 ? 1 : 0;
    return count;
}

// Includes threads that have ended but that no later spawn() or join_retained() has collected, so
// it can exceed running().
std::size_t LocalExecutionOwner::retained() const
{
    std::lock_guard lock(m_mutex);
    return m_retained.size();
}

// ---- provider factory ----

namespace {

// Hands the owner's control to the decode along with the audio, so that a cancellation can reach
// it while it runs.
class ConfiguredTailProvider final : public stt::TailProvider {
public:
    ConfiguredTailProvider(stt::TailProviderId id, LocalExecutionControl control)
        : m_id(id)
        , m_control(std::move(control))
    {
    }
    stt::TailProviderId provider_id() const override { return m_id; }
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const> pcm) override
    {
        return stt::transcribe_selected_controlled(m_id, request, pcm, m_control);
    }

private:
    stt::TailProviderId m_id;
    LocalExecutionControl m_control;
};

// Carries a configuration error into the job, where it fails the transcription like a provider's
// own error. The provider id is a formality, since nothing is decoded.
class RefusingTailProvider final : public stt::TailProvider {
public:
    explicit RefusingTailProvider(Error error)
        : m_error(std::move(error))
    {
    }
    stt::TailProviderId provider_id() const override { return stt::TailProviderId::InProcess; }
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const&, std::span<float const>) override { return err(m_error); }

private:
    Error m_error;
};

} // namespace

TailProviderFactory configured_tail_provider_factory()
{
    return [](LocalExecutionControl const& control) -> std::unique_ptr<stt::TailProvider> {
        // Read at each call of the factory, on the job's thread, so a changed variable takes
        // effect with the next decode. An unset variable is parsed like an empty one.
        auto id = stt::tail_provider_id::parse(env_utf8("STT_TAIL_PROVIDER").value_or(""));
        if (!id)
            return std::make_unique<RefusingTailProvider>(id.error());
        return std::make_unique<ConfiguredTailProvider>(*id, control);
    };
}

// ---- AppleTailPatchLane ----

AppleTailPatchLane::AppleTailPatchLane(std::shared_ptr<LocalExecutionOwner> owner, std::uint32_t rate, std::optional<std::string> language,
    std::uint8_t setting, TailProviderFactory factory, stt::TailPatchConfig limits)
    : m_language(std::move(language))
    , m_owner(std::move(owner))
    , m_rate(rate)
    , m_setting(setting)
    , m_factory(factory ? std::move(factory) : configured_tail_provider_factory())
    , m_limits(limits)
{
}

void AppleTailPatchLane::push_request(TailPatchRequest request) { push(std::move(request), true); }

void AppleTailPatchLane::push_direct_decode(TailPatchRequest request) { push(std::move(request), false); }

// Common path of both kinds of request. The lane's language replaces the request's own, while its
// sample rate fills in only for 0.
void AppleTailPatchLane::push(TailPatchRequest request, bool patch)
{
    request.language = m_language;
    if (request.sample_rate == 0)
        request.sample_rate = m_rate;
    auto slot = std::make_shared<LocalJobSlot>();
    slot->wake = m_wake;
    // std::function may copy its target; sharing the request keeps the samples from being copied
    // with it.
    auto shared = std::make_shared<TailPatchRequest>(std::move(request));
    auto factory = m_factory;
    auto limits = m_limits;
    // Captures values and no lane pointer: the thread belongs to the owner and may still run when
    // the lane is gone.
    auto job = [slot, shared, factory, limits, patch](LocalExecutionControl const& control) {
        // A job that ends without a result (a throw) closes its slot.
        struct Closer {
            std::shared_ptr<LocalJobSlot> slot;
            ~Closer() { slot->close(); }
        } closer { slot };
        auto fail = [&](Error const& e) { slot->set(std::unexpected(e.to_string())); };
        if (auto ok = control.check(); !ok)
            return fail(ok.error());
        stt::TailProviderRequest provider_request { stt::TailRequestIdentity { shared->request_number, shared->window }, shared->sample_rate,
            shared->language };
        // Silent audio ends here, before a provider is made. The result still carries the
        // request's identity so that it can be matched; an empty buffer goes on to the provider.
        if (!shared->samples.empty() && all_digital_zero(shared->samples)) {
            TailPatchJobResult result;
            result.payload.identity = provider_request.identity;
            result.digital_zero = true;
            return slot->set(std::move(result));
        }
        auto provider = factory(control);
        auto payload = provider->transcribe(provider_request, shared->samples);
        if (!payload)
            return fail(payload.error());
        // A provider is another process or a model's output: bound it before use.
        if (auto valid = stt::validate(*payload); !valid)
            return fail(valid.error());
        // The control is tested again after each long step, so a decode that finishes after the
        // stop fails instead of delivering a late result.
        if (auto ok = control.check(); !ok)
            return fail(ok.error());
        TailPatchJobResult result { std::move(*payload), std::nullopt };
        // A direct decode leaves the outcome empty, which outcome_token() reports as "direct".
        if (patch) {
            result.outcome = stt::compute_tail_patch_with_context(shared->context_prompt, result.payload.text, shared->context_prompt,
                shared->request_number, limits);
            if (auto ok = control.check(); !ok)
                return fail(ok.error());
        }
        slot->set(std::move(result));
    };
    (void)m_setting;
    Job queued { slot, std::nullopt };
    // A job that never started cannot fill or close its slot, so the error is kept in the queue
    // entry and comes out in its turn.
    if (auto spawned = m_owner->spawn(std::move(job)); !spawned)
        queued.spawn_error = spawned.error().to_string();
    m_jobs.push_back(std::move(queued));
    // Woken only after the entry is queued; a poll before that would find nothing.
    if (m_jobs.back().spawn_error && m_wake)
        m_wake();
}

// Looks at the front job alone: if the second job ends first, nothing is returned until the first
// has ended. One call gives at most one result, so a caller drains the queue by polling until it
// gets nullopt.
std::optional<std::expected<TailPatchJobResult, std::string>> AppleTailPatchLane::poll_ready()
{
    if (m_jobs.empty())
        return std::nullopt;
    auto& front = m_jobs.front();
    std::optional<std::expected<TailPatchJobResult, std::string>> out;
    if (front.spawn_error) {
        out = std::unexpected(*front.spawn_error);
    } else {
        // The lock's scope closes before pop_front(), which may destroy the slot together with its
        // mutex.
        std::lock_guard lock(front.slot->mutex);
        if (front.slot->result)
            out = std::move(*front.slot->result);
        else if (front.slot->closed)
            out = std::unexpected(fmt::format("tail patch worker task failed: {}", "job ended without a result"));
    }
    if (!out)
        return std::nullopt;
    m_jobs.pop_front();
    if (*out) {
        // A success that is collected after the stop is turned into the cancellation error; a
        // failure keeps its own text.
        if (auto ok = m_owner->control().check(); !ok)
            out = std::unexpected(ok.error().to_string());
    }
    return out;
}

// Without an in-flight record the completion gets a default one, so its identity holds default
// values.
TailPatchCompletion AppleTailPatchLane::finish_for_worker(std::optional<TailPatchInFlight> in_flight,
    std::expected<TailPatchJobResult, std::string> result) const
{
    TailPatchCompletion completion { in_flight.value_or(TailPatchInFlight {}), std::move(result) };
    auto const& id = completion.in_flight.identity;
    if (completion.result) {
        log::debug(log_target,
            "Layer 1 char-diff verdict is diagnostic only; the payload continues to occurrence admission request_id={} start={} end={} outcome={}",
            id.request_id, id.range.sample_start, id.range.sample_end,
            completion.result->outcome_token());
    } else {
        log::warn(log_target, "Layer 1 provider job failed; Apple text is preserved: {}", log::escaped(completion.result.error()));
    }
    return completion;
}

bool forward_completion_to_worker(std::function<bool(TailPatchCompletion)> const& send, TailPatchCompletion completion)
{
    return send && send(std::move(completion));
}

// ---- receipts ----

std::string_view as_str(TailPatchDrainDisposition disposition)
{
    switch (disposition) {
    case TailPatchDrainDisposition::NotArmed:
        return "not_armed";
    case TailPatchDrainDisposition::Completed:
        return "completed";
    case TailPatchDrainDisposition::TimedOut:
        return "timed_out";
    case TailPatchDrainDisposition::Abandoned:
        return "abandoned";
    }
    return "not_armed";
}

// Balances the four buckets against the submitted count. With submitted=5, applied=3 and skipped=1
// the missing job becomes abandoned=1 and the drain Abandoned. With buckets adding up to 6 the
// figures stay as given and overcount is 1.
TailPatchSessionReceipt TailPatchSessionReceipt::make(bool armed, std::uint64_t submitted, std::uint64_t applied, std::uint64_t skipped,
    std::uint64_t timed_out, std::uint64_t abandoned, TailPatchDrainDisposition drain)
{
    TailPatchSessionReceipt r { armed, submitted, applied, skipped, timed_out, abandoned, 0, drain, std::nullopt };
    // Saturating, because a sum that wrapped to a small number would look like missing jobs.
    std::uint64_t const sum = saturating_add(saturating_add(saturating_add(applied, skipped), timed_out), abandoned);
    if (sum < submitted) {
        r.abandoned = saturating_add(r.abandoned, submitted - sum);
        r.drain = TailPatchDrainDisposition::Abandoned;
    } else if (sum > submitted) {
        r.overcount = sum - submitted;
        log::warn(log_target, "tail-patch terminal buckets over-count submitted jobs submitted={} applied={} skipped={} timed_out={} abandoned={} overcount={}",
            submitted, applied, skipped, timed_out, abandoned, r.overcount);
    }
    return r;
}

std::string TailPatchSessionReceipt::figures() const
{
    return fmt::format("armed={} submitted={} applied={} skipped={} timed_out={} abandoned={} overcount={} drain={}", armed, submitted, applied,
        skipped, timed_out, abandoned, overcount, as_str(drain));
}

// Empty unless a complete conservation record is attached; as_event() then leaves the suffix out.
std::string TailPatchSessionReceipt::conservation_figures() const
{
    if (!conservation || !conservation->complete)
        return {};
    auto const& c = *conservation;
    return fmt::format("windows_admitted={} windows_coalesced={} windows_unresolved={} first_covered_sample={} last_covered_sample={} "
                       "transcript_seal_timestamp_ms={} delivery_timestamp_ms={} observations_admitted={} observations_delivered={} "
                       "observations_unanchored={} observations_refused_by_reason={} windows_refused_before_inference={} "
                       "energy_lookups_without_voiced_hop={}",
        c.session_counters[0], c.session_counters[1], c.session_counters[2], pipeline::encode_optional_u64(c.first_covered_sample),
        pipeline::encode_optional_u64(c.last_covered_sample), pipeline::encode_optional_u64(c.transcript_seal_timestamp_ms),
        pipeline::encode_optional_u64(c.delivery_timestamp_ms), c.revision, c.committed_occurrences, c.kept_visible,
        pipeline::encode_reason_map(c.refusals), pipeline::encode_reason_map(c.session_reasons), c.energy_lookups_without_voiced_hop);
}

// Sent as a Warning event for good sessions too, so the code, not the kind, identifies the
// receipt.
pipeline::EngineEvent TailPatchSessionReceipt::as_event() const
{
    auto message = figures();
    if (auto suffix = conservation_figures(); !suffix.empty())
        message += " " + suffix;
    return pipeline::events::Warning { "tail_patch_session_receipt", std::move(message) };
}

TailPatchSessionReceipt tail_patch_receipt_after_stop(bool armed, std::uint64_t accepted, std::optional<TailPatchOutcomeCounts> counts,
    std::optional<pipeline::SessionConservationReceipt> conservation)
{
    TailPatchSessionReceipt receipt;
    if (counts) {
        auto const drain = !armed ? TailPatchDrainDisposition::NotArmed
            : counts->timed_out > 0 ? TailPatchDrainDisposition::TimedOut
                                    : TailPatchDrainDisposition::Completed;
        // Abandoned is passed as 0 on purpose: make() adds any shortfall and then replaces the
        // drain chosen above with Abandoned.
        receipt = TailPatchSessionReceipt::make(armed, accepted, counts->applied, counts->skipped, counts->timed_out, 0, drain);
    } else {
        auto const drain = !armed ? TailPatchDrainDisposition::NotArmed
            : accepted > 0 ? TailPatchDrainDisposition::Abandoned
                           : TailPatchDrainDisposition::Completed;
        // Without counts nothing is known of the accepted jobs, so they all count as abandoned:
        // armed with 3 accepted gives abandoned=3.
        receipt = TailPatchSessionReceipt::make(armed, accepted, 0, 0, 0, accepted, drain);
    }
    receipt.conservation = std::move(conservation);
    return receipt;
}

// The first matching branch wins, so an overcount hides a degraded drain. Starvation needs at
// least 3 skipped windows and none applied; 2 are logged as an ordinary receipt.
void log_tail_patch_session_receipt(TailPatchSessionReceipt const& r)
{
    auto const figures = r.figures();
    if (r.overcount > 0)
        log::warn(log_target, "tail_patch_session_overcount: terminal buckets exceed submitted jobs {}", figures);
    else if (r.timed_out > 0 || r.abandoned > 0)
        log::warn(log_target, "tail_patch_session_degraded: accepted work missed the bounded stop drain {}", figures);
    else if (r.armed && r.submitted == 0)
        log::warn(log_target, "tail_patch_lane_unexercised: armed session submitted zero Whisper windows {}", figures);
    else if (r.applied == 0 && r.skipped > 2)
        log::warn(log_target, "tail_patch_lane_starved: every computed Whisper correction this session was rejected {}", figures);
    else
        log::info(log_target, "tail_patch_session_receipt {}", figures);
}

void emit_session_finalised(pipeline::EventSink& sink, std::string_view session_id, pipeline::LayerSummary summary)
{
    sink.on_event(pipeline::events::SessionFinalised { std::string(session_id), std::move(summary) });
}

} // namespace palavo::streaming
