/*
 * Carries one recording's audio to a Layer 1 provider and sorts the events that come back. `open`
 * takes the provider out of the decision, `offer_pcm` and `commit_through` feed it, `poll` drains
 * it through `SessionIngest`, and `stop` flushes, closes and drains the rest. Provider failures
 * are recorded in the outcome, and one that cannot be ridden out drops the provider and leaves the
 * lane degraded, after which audio is no longer forwarded. Only the first degrade is kept and
 * announced.
 */
#include <palavo/asr_session/recorder.h>

#include <algorithm>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/saturating.h>

namespace palavo::asr_session {

namespace {

constexpr std::string_view log_target = "palavo::asr_session::recorder";
// Backpressure refusals in a row that a lane rides out; the next one degrades it.
constexpr std::uint32_t tolerated_overflows = 7;
// Drain rounds after a clean close.
constexpr int stop_drain_rounds = 32;

TranscriptEvent const* transcript_of(AsrSessionEvent const& event)
{
    if (auto const* partial = std::get_if<AsrPartial>(&event))
        return &partial->transcript;
    if (auto const* final = std::get_if<AsrFinal>(&event))
        return &final->transcript;
    return nullptr;
}

} // namespace

// The checks run in a fixed order, and only an accepted event changes `m_last` and `m_finals`.
// With 5 as the last sequence, a repeat of that very event is a duplicate, a different event
// numbered 5 or 4 is out of order, and 6 or 9 goes on; gaps are allowed.
IngestOutcome SessionIngest::ingest(AsrSessionEvent const& event)
{
    if (session_id(event) != m_session_id) {
        ++m_foreign;
        return IngestOutcome::foreign_session;
    }
    auto const* transcript = transcript_of(event);
    bool const is_final = std::holds_alternative<AsrFinal>(event);
    if (is_final) {
        // Looked up before the sequence check, so an identical final sent again is a quiet
        // duplicate even when its sequence is behind. One with other content falls through to the
        // checks below and is rejected there.
        if (auto known = m_finals.find(transcript->utterance_id); known != m_finals.end() && known->second == *transcript) {
            ++m_duplicates;
            return IngestOutcome::duplicate;
        }
    }
    if (m_last) {
        auto const last_sequence = sequence_id(*m_last);
        if (sequence_id(event) == last_sequence && m_last->index() == event.index() && *m_last == event) {
            ++m_duplicates;
            return IngestOutcome::duplicate;
        }
        if (sequence_id(event) <= last_sequence) {
            ++m_out_of_order;
            return IngestOutcome::out_of_order;
        }
    }
    if (transcript && m_finals.contains(transcript->utterance_id)) {
        ++m_after_final;
        return IngestOutcome::after_final;
    }
    if (is_final)
        m_finals.emplace(transcript->utterance_id, *transcript);
    // Only the last event is kept: a take's partials are counted, not stored.
    m_last = event;
    return IngestOutcome::accepted;
}

// The window is one second of samples, or 1 for a rate of zero; `offer_pcm` keeps half of it.
RecorderLayer1Lane::RecorderLayer1Lane(std::string session_id, std::uint32_t sample_rate)
    : m_ingest(std::move(session_id))
    , m_holdback_window(std::max<std::size_t>(sample_rate, 1))
{
}

RecorderLayer1Lane RecorderLayer1Lane::open(Layer1Decision decision, SessionInput const& input)
{
    RecorderLayer1Lane lane(input.session_id, input.sample_rate);
    auto provider = decision.take_provider();
    if (!provider)
        return lane;
    if (auto opened = provider->open(input); !opened) {
        lane.m_state = State::active; // degrading needs a lane that had a provider
        lane.degrade_dropping_provider(Layer1DegradeReason::open_failed, opened.error());
        return lane;
    }
    log::info(log_target, "Layer 1 lane opened at recording start refiner={} sample_rate={}", as_token(provider->mode()),
        input.sample_rate);
    // Only a cloud session gets the holdback; samples for other modes are pushed as they come.
    lane.m_holdback_enabled = provider->mode() == Layer1RefinerMode::cloud_session;
    lane.m_provider = std::move(provider);
    lane.m_state = State::active;
    return lane;
}

PushCode RecorderLayer1Lane::offer_pcm(std::span<float const> samples)
{
    m_outcome.offered_chunks += 1;
    if (samples.empty() || m_state != State::active)
        return PushCode::not_forwarded;
    if (!m_holdback_enabled)
        return push_samples(samples);
    m_holdback.insert(m_holdback.end(), samples.begin(), samples.end());
    // Holding back half a second lets a later commit land a little behind the newest audio,
    // because `commit_through` can only cut inside samples not yet pushed. At 16000 Hz keep is
    // 8000: with 8000 held and 1600 offered, the oldest 1600 go out.
    auto const keep = m_holdback_window / 2;
    if (m_holdback.size() <= keep)
        return PushCode::held_or_pushed;
    auto const ready = m_holdback.size() - keep;
    // Copied out before the push, since a push can degrade the lane and clear `m_holdback`.
    std::vector<float> out(m_holdback.begin(), m_holdback.begin() + static_cast<std::ptrdiff_t>(ready));
    m_holdback.erase(m_holdback.begin(), m_holdback.begin() + static_cast<std::ptrdiff_t>(ready));
    return push_slices(out);
}

// Pushes in slices the provider accepts: a holdback flush at a high rate would
// otherwise exceed one push and be refused whole.
PushCode RecorderLayer1Lane::push_slices(std::span<float const> samples)
{
    static std::size_t const bound = decision_cloud_limits().max_push_samples;
    PushCode result = PushCode::held_or_pushed;
    for (std::size_t at = 0; at < samples.size(); at += bound) {
        auto code = push_samples(samples.subspan(at, std::min(bound, samples.size() - at)));
        if (code != PushCode::held_or_pushed)
            result = code;
        if (m_state != State::active)
            break;
    }
    return result;
}

PushCode RecorderLayer1Lane::push_samples(std::span<float const> samples)
{
    if (samples.empty() || m_state != State::active || !m_provider)
        return PushCode::not_forwarded;
    auto pushed = m_provider->push_audio(samples);
    if (pushed) {
        m_consecutive_overflows = 0;
        m_forwarded_samples = saturating_add(m_forwarded_samples, samples.size());
        m_outcome.pushed_frames += 1;
        return PushCode::held_or_pushed;
    }
    if (pushed.error() == AsrSessionError::backpressure) {
        m_outcome.overflow_refusals += 1;
        m_consecutive_overflows += 1;
        // One accepted push resets the count, so only an unbroken run of eight refusals ends the
        // lane.
        if (m_consecutive_overflows > tolerated_overflows)
            degrade_dropping_provider(Layer1DegradeReason::overflow, AsrSessionError::backpressure);
        return PushCode::dropped;
    }
    // Any other error ends the lane at its first occurrence.
    m_outcome.provider_errors += 1;
    degrade_dropping_provider(Layer1DegradeReason::disconnect, pushed.error());
    return PushCode::not_forwarded;
}

PushCode RecorderLayer1Lane::flush_holdback()
{
    if (m_state != State::active || m_holdback.empty())
        return PushCode::held_or_pushed;
    auto held = std::exchange(m_holdback, {});
    return push_slices(held);
}

// Returns whether the commit came late and by how many samples. With 8000 forwarded and 8000 held,
// position 12000 pushes 4000 and commits at 12000; position 20000 is cut to the held audio and
// commits at 16000; position 5000 commits at 8000 and returns true with a lag of 3000, since sent
// audio cannot be taken back.
std::pair<bool, std::uint64_t> RecorderLayer1Lane::commit_through(std::uint64_t position)
{
    if (m_state != State::active)
        return { false, 0 };
    if (position >= m_forwarded_samples) {
        auto const wanted = std::min<std::uint64_t>(m_holdback.size(), position - m_forwarded_samples);
        if (wanted > 0) {
            std::vector<float> out(m_holdback.begin(), m_holdback.begin() + static_cast<std::ptrdiff_t>(wanted));
            m_holdback.erase(m_holdback.begin(), m_holdback.begin() + static_cast<std::ptrdiff_t>(wanted));
            push_slices(out);
        }
        // Read again after the push, which has moved it forward; if that push degraded the lane,
        // `provider_commit` does nothing.
        provider_commit(m_forwarded_samples);
        return { false, 0 };
    }
    auto const lag = m_forwarded_samples - position;
    provider_commit(m_forwarded_samples);
    log::info(log_target, "cloud_live_commit commit_late=true lag_samples={} pushed={} requested={}", lag, m_forwarded_samples,
        position);
    return { true, lag };
}

void RecorderLayer1Lane::provider_commit(std::uint64_t position)
{
    if (m_state != State::active || !m_provider)
        return;
    if (auto committed = m_provider->commit(position); !committed) {
        m_outcome.provider_errors += 1;
        degrade_dropping_provider(Layer1DegradeReason::disconnect, committed.error());
    }
}

void RecorderLayer1Lane::poll()
{
    if (m_state != State::active || !m_provider)
        return;
    for (auto const& event : m_provider->drain()) {
        // `route_event` can degrade the lane in mid-batch; the remaining events are then left
        // unread.
        if (m_state != State::active)
            break;
        route_event(event);
    }
}

void RecorderLayer1Lane::route_event(AsrSessionEvent const& event)
{
    auto outcome = m_ingest.ingest(event);
    if (outcome == IngestOutcome::duplicate)
        return;
    if (outcome != IngestOutcome::accepted) {
        m_outcome.rejected_events += 1;
        return;
    }
    if (std::holds_alternative<AsrPartial>(event)) {
        m_outcome.accepted_partials += 1;
    } else if (auto const* final = std::get_if<AsrFinal>(&event)) {
        m_outcome.accepted_finals += 1;
        // Finals go into two lists: this one is emptied by `take_unforwarded_finals`, the other
        // stays whole for the outcome that `stop` returns.
        m_unforwarded.push_back(final->transcript);
        m_outcome.all_finals.push_back(final->transcript);
    } else if (auto const* error = std::get_if<AsrError>(&event)) {
        m_outcome.provider_errors += 1;
        // Rate limiting and backpressure are counted but the lane goes on; other codes end it. A
        // usage event is accepted without any count.
        if (error->code != AsrSessionError::rate_limited && error->code != AsrSessionError::backpressure && m_state == State::active)
            degrade_dropping_provider(Layer1DegradeReason::disconnect, error->code);
    }
}

void RecorderLayer1Lane::note_sleep_wake()
{
    if (m_state == State::active)
        degrade_dropping_provider(Layer1DegradeReason::sleep_wake, AsrSessionError::transport);
}

void RecorderLayer1Lane::note_final_after_worker_exit() { m_finals_after_worker_exit = saturating_add(m_finals_after_worker_exit, 1); }

void RecorderLayer1Lane::degrade_dropping_provider(Layer1DegradeReason reason, AsrSessionError code)
{
    m_provider.reset();
    m_holdback.clear();
    m_holdback.shrink_to_fit();
    m_state = State::degraded;
    m_degrade_reason = reason;
    note_degrade(reason, code);
}

void RecorderLayer1Lane::note_degrade(Layer1DegradeReason reason, AsrSessionError code)
{
    if (m_outcome.first_degrade)
        return;
    m_outcome.first_degrade = Layer1Degrade { reason, code };
    // The notice is taken once, while the outcome keeps its copy for `stop`.
    m_notice = m_outcome.first_degrade;
    log::warn(log_target, "Layer 1 lane degraded — canvas + lexicon carry the session reason={} code={}", as_token(reason),
        as_token(code));
}

Layer1SessionOutcome RecorderLayer1Lane::stop()
{
    if (m_state == State::active)
        flush_holdback();
    // Held in a local so that an error event routed below can degrade the lane without destroying
    // the provider whose events are still being drained.
    auto provider = std::move(m_provider);
    if (provider) {
        for (auto const& event : provider->drain())
            route_event(event);
        if (auto closed = provider->close(); !closed) {
            m_outcome.provider_errors += 1;
            note_degrade(Layer1DegradeReason::disconnect, closed.error());
        } else {
            bool still_busy = false;
            // An empty round ends the loop. If even round 32 brought events, they are still
            // routed, but the take is marked as not fully drained.
            for (int round = 0; round < stop_drain_rounds; ++round) {
                auto events = provider->drain();
                still_busy = !events.empty();
                if (!still_busy)
                    break;
                for (auto const& event : events)
                    route_event(event);
            }
            if (still_busy)
                note_degrade(Layer1DegradeReason::stop_drain_incomplete, AsrSessionError::transport);
        }
    }
    // Replaces the degraded state as well; the degrade itself stays readable in the outcome.
    m_state = State::stopped;
    m_holdback.clear();
    return m_outcome;
}

Layer1RefinerMode RecorderLayer1Lane::refiner_mode() const
{
    return m_state == State::active && m_provider ? m_provider->mode() : Layer1RefinerMode::off;
}

std::uint64_t RecorderLayer1Lane::unforwarded_finals() const
{
    // Taking the finals clears only the first part; the count noted after the worker's exit
    // remains.
    return saturating_add(m_unforwarded.size(), m_finals_after_worker_exit);
}

std::vector<TranscriptEvent> RecorderLayer1Lane::take_unforwarded_finals() { return std::exchange(m_unforwarded, {}); }

std::optional<Layer1Degrade> RecorderLayer1Lane::take_degrade_notice() { return std::exchange(m_notice, std::nullopt); }

void apply_recorder_lifecycle_event(RecorderLayer1Lane& lane) { lane.note_sleep_wake(); }

} // namespace palavo::asr_session
