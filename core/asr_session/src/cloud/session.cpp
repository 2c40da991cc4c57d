/*
 * Feeds captured audio to a gateway transport as 16-bit PCM frames and turns the signals polled
 * back into transcript, error and usage events. Audio is tracked by sample position: pushes
 * advance the sent total, commits cut it into contiguous pending ranges, and a final transcript
 * takes one of those ranges off the list. A session is opened once, then takes pushes and commits,
 * then is closed; drain polls the transport and hands over queued events, including those that
 * arrived during close. Local errors and gateway events draw sequence ids from one counter, so
 * they share a single order.
 */
#include <palavo/asr_session/cloud/session.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <palavo/base/saturating.h>
#include <palavo/base/text.h>

namespace palavo::asr_session {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Subtracts the smaller from the larger, since a plain unsigned a - b would wrap when b is bigger.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

} // namespace

// ---- Values ----

std::optional<AudioRange> AudioRange::make(float start, float end)
{
    // The finite checks are needed because NaN compares false with everything and would pass the
    // other tests. A range of exactly max_seconds is accepted, an empty one is not.
    if (!std::isfinite(start) || !std::isfinite(end) || start < 0.0f || end <= start || end - start > max_seconds)
        return std::nullopt;
    return AudioRange(start, end);
}

std::optional<AudioRange> AudioRange::from_capture_samples(std::uint64_t start, std::uint64_t end, std::uint32_t rate)
{
    if (rate == 0 || start >= end)
        return std::nullopt;
    // Divides in double and narrows last, to keep precision for large positions. A very short
    // range far into a capture can still collapse: at 16000 Hz, samples 160000000 and 160000001
    // both become 10000.0f, and make() then returns nullopt.
    return make(static_cast<float>(static_cast<double>(start) / rate), static_cast<float>(static_cast<double>(end) / rate));
}

std::optional<SessionId> SessionId::make(std::string id)
{
    if (is_blank(id))
        return std::nullopt;
    return SessionId(std::move(id));
}

std::uint64_t sequence_id(AsrSessionEvent const& event)
{
    // Transcript events keep their ids in the nested transcript, the others hold them directly.
    // The choice is made at compile time, so a new event type must offer one of the two shapes.
    return std::visit(
        [](auto const& e) -> std::uint64_t {
            if constexpr (requires { e.transcript; })
                return e.transcript.sequence_id;
            else
                return e.sequence_id;
        },
        event);
}

std::string const& session_id(AsrSessionEvent const& event)
{
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the caller would get a dangling reference. The result is valid as long as the event is.
    return std::visit(
        [](auto const& e) -> std::string const& {
            if constexpr (requires { e.transcript; })
                return e.transcript.session_id;
            else
                return e.session_id;
        },
        event);
}

// Samples must be finite, because clamp passes NaN through and the integer cast would then be
// undefined; push_audio checks this before calling.
std::string samples_to_pcm_s16le(std::span<float const> samples)
{
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float s = std::clamp(samples[i], -1.0f, 1.0f);
        // The two scales differ because int16 reaches one step further below zero: 1.0 gives 32767
        // and -1.0 gives -32768. 0.5 gives 16383.5, which rounds to 16384 and is written as bytes
        // 00 40.
        double scaled = s > 0.0f ? double(s) * 32767.0 : double(s) * 32768.0;
        auto value = static_cast<std::int32_t>(std::clamp(std::round(scaled), -32768.0, 32767.0));
        auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
        out[2 * i] = static_cast<char>(bits & 0xff);
        out[2 * i + 1] = static_cast<char>(bits >> 8);
    }
    return out;
}

// Remembers a sliding window of ids, oldest out first. A repeat does not renew an id's place, so
// with capacity 3, after a, b, c and d, the id a counts as new again.
bool SeenEventIds::insert(std::string const& id)
{
    if (m_ids.contains(id))
        return false;
    if (m_order.size() >= m_capacity) {
        // The set entry must go first, as front() no longer names this id after the pop.
        m_ids.erase(m_order.front());
        m_order.pop_front();
    }
    m_order.push_back(id);
    m_ids.insert(id);
    return true;
}

// ---- Session ----

LiveCloudAsrSession::LiveCloudAsrSession(std::unique_ptr<GatewayWebSocketTransport> transport, CloudSessionLimits limits)
    : m_transport(std::move(transport))
    , m_limits(limits)
    , m_seen(limits.seen_event_window)
{
}

LiveCloudAsrSession::~LiveCloudAsrSession() = default;

std::expected<std::unique_ptr<LiveCloudAsrSession>, AsrSessionError> LiveCloudAsrSession::create(
    std::unique_ptr<GatewayWebSocketTransport> transport, CloudSessionLimits limits)
{
    TRY(limits.validate());
    if (!transport)
        return fail(AsrSessionError::protocol);
    return std::unique_ptr<LiveCloudAsrSession>(new LiveCloudAsrSession(std::move(transport), limits));
}

AsrResult LiveCloudAsrSession::open(SessionInput const& input)
{
    // A session opens at most once, even if the start fails. A zero rate is refused because sample
    // positions could not be converted to time.
    if (m_state != State::fresh || input.sample_rate == 0)
        return fail(AsrSessionError::protocol);
    m_session_id = input.session_id;
    m_sample_rate = input.sample_rate;
    if (auto started = m_transport->start(GatewaySessionConfig::from_input(input)); !started) {
        m_state = State::failed;
        m_failed = true;
        return started;
    }
    m_state = State::open;
    return {};
}

// Dropped samples still advance the position, so later commit positions keep matching the capture.
// Only the first drop adds a notice, but the flag also makes server_range and word placement give
// up from then on.
void LiveCloudAsrSession::record_dropped_frame(std::size_t samples)
{
    m_sent_samples = saturating_add(m_sent_samples, samples);
    m_last_slice = samples;
    if (!m_frame_dropped) {
        m_frame_dropped = true;
        m_notices.emplace_back(DroppedFrameNotice {});
    }
}

AsrResult LiveCloudAsrSession::push_audio(std::span<float const> samples)
{
    if (m_state != State::open || samples.empty())
        return fail(AsrSessionError::protocol);
    if (samples.size() > m_limits.max_push_samples) {
        record_dropped_frame(samples.size());
        return fail(AsrSessionError::backpressure);
    }
    if (std::any_of(samples.begin(), samples.end(), [](float s) { return !std::isfinite(s); }))
        return fail(AsrSessionError::protocol);
    // Refusing the last frame number keeps the increment below from wrapping to zero.
    if (m_next_frame == u64_max)
        return fail(AsrSessionError::protocol);
    auto sent = m_transport->try_send_pcm({ samples_to_pcm_s16le(samples), m_next_frame });
    if (!sent) {
        record_dropped_frame(samples.size());
        return sent;
    }
    // The number advances only after a successful send, so a dropped frame leaves no gap in the
    // numbering.
    m_next_frame += 1;
    m_sent_samples = saturating_add(m_sent_samples, samples.size());
    m_last_slice = samples.size();
    return {};
}

AsrResult LiveCloudAsrSession::commit(std::uint64_t position)
{
    if (m_state != State::open)
        return fail(AsrSessionError::protocol);
    return enqueue_commit(position, false);
}

// Commits the audio between the last committed position and the given one. With 16000 samples sent
// and 8000 committed, position 12000 queues the range 8000 to 12000; 7999 or 16001 is refused.
// Pending ranges therefore never overlap and stay in order, oldest first.
AsrResult LiveCloudAsrSession::enqueue_commit(std::uint64_t position, bool final)
{
    if (position < m_committed_through || position > m_sent_samples)
        return fail(AsrSessionError::protocol);
    // Nothing new to commit: an ordinary commit succeeds without sending, while a final one must
    // still tell the transport to end, with no commit id.
    if (position == m_committed_through) {
        if (final)
            return m_transport->begin_end(std::nullopt);
        return {};
    }
    auto id = fmt::format("pl-commit-{}", m_next_commit);
    auto const previous = m_committed_through;
    m_pending.push_back({ id, previous, position });
    m_committed_through = position;
    m_next_commit = saturating_add(m_next_commit, 1);
    auto sent = final ? m_transport->begin_end(id) : m_transport->commit_flush(id);
    if (!sent) {
        // The transport refused, so the pending entry, the position and the id counter are rolled
        // back together. The same audio can then be committed again under the same id.
        m_pending.pop_back();
        m_committed_through = previous;
        m_next_commit = m_next_commit > 1 ? m_next_commit - 1 : 1;
    }
    return sent;
}

std::uint64_t LiveCloudAsrSession::next_sequence()
{
    auto id = m_next_event;
    m_next_event = saturating_add(m_next_event, 1);
    return id;
}

void LiveCloudAsrSession::queue_local_error(AsrSessionError code)
{
    // An event needs a session id, so errors before open() are not queued. The 0 below fills the
    // utterance field, as no utterance is involved.
    if (!m_session_id)
        return;
    m_events.push_back(AsrError { *m_session_id, 0, next_sequence(), code });
}

// Takes one signal from the transport and returns whether there was one, even if it produced no
// event. After WorkerClosed the transport is not polled again.
bool LiveCloudAsrSession::poll_transport_once()
{
    if (m_transport_closed)
        return false;
    auto signal = m_transport->poll();
    if (!signal)
        return false;
    if (auto const* code = std::get_if<AsrSessionError>(&*signal)) {
        m_failed = true;
        queue_local_error(*code);
        m_state = State::failed;
        return true;
    }
    if (std::holds_alternative<WorkerClosed>(*signal)) {
        m_transport_closed = true;
        // A close is expected while closing or after a session-ended event, and adds nothing after
        // a failure that was already reported.
        if (m_state != State::closing && m_state != State::ended && !m_failed)
            queue_local_error(AsrSessionError::transport); // the gateway closed early
        // A failure stays a failure.
        if (!m_failed)
            m_state = State::ended;
        return true;
    }
    normalize(std::move(std::get<GatewayEvent>(*signal)));
    return true;
}

std::vector<AsrSessionEvent> LiveCloudAsrSession::drain()
{
    // The budget bounds the work of one call; signals beyond it wait in the transport for the next
    // drain.
    for (std::uint32_t i = 0; i < m_limits.drain_poll_budget; ++i)
        if (!poll_transport_once())
            break;
    std::vector<AsrSessionEvent> out(std::make_move_iterator(m_events.begin()), std::make_move_iterator(m_events.end()));
    m_events.clear();
    return out;
}

// Commits the remaining audio, then blocks until the session ends, fails, or runs out of time or
// budget. Events that arrive meanwhile stay queued, so drain() should be called afterwards to
// collect the last finals.
AsrResult LiveCloudAsrSession::close()
{
    if (m_state != State::open)
        return fail(AsrSessionError::protocol);
    if (auto ended = enqueue_commit(m_sent_samples, true); !ended) {
        m_transport->abort();
        m_state = State::failed;
        m_failed = true;
        return ended;
    }
    m_state = State::closing;
    // With no final outstanding there is nothing to wait for. The state stays closing until a
    // later drain() sees the end.
    if (m_pending.empty())
        return {};
    auto const deadline = std::chrono::steady_clock::now() + m_limits.close_deadline;
    std::uint32_t productive = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        bool progressed = poll_transport_once();
        if (m_state == State::ended)
            return {};
        if (m_state == State::failed) {
            m_transport->abort();
            return fail(AsrSessionError::transport);
        }
        if (progressed) {
            // Busy polls skip the sleep, so this count stops a steady stream of signals from
            // spinning here until the deadline. Duplicates and stale transcripts count too.
            if (++productive >= m_limits.close_poll_budget) {
                m_transport->abort();
                queue_local_error(AsrSessionError::backpressure);
                m_state = State::failed;
                m_failed = true;
                return fail(AsrSessionError::backpressure);
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_transport->abort();
    queue_local_error(AsrSessionError::transport);
    m_state = State::failed;
    m_failed = true;
    return fail(AsrSessionError::transport);
}

void LiveCloudAsrSession::normalize(GatewayEvent event)
{
    if (!m_session_id)
        return;
    auto const& event_session = std::visit([](auto const& e) -> std::string const& { return e.session_id; }, event);
    if (event_session != *m_session_id) {
        // An event for another session is reported and discarded, but this session carries on.
        queue_local_error(AsrSessionError::protocol);
        return;
    }
    if (std::holds_alternative<GatewaySessionEnded>(event)) {
        if (!m_failed)
            m_state = State::ended;
        return;
    }
    auto const& event_id = std::visit(
        [](auto const& e) -> std::string const& {
            if constexpr (requires { e.event_id; })
                return e.event_id;
            else
                return e.session_id;
        },
        event);
    if (is_blank(event_id)) {
        queue_local_error(AsrSessionError::protocol);
        return;
    }
    // The id is recorded before the content is checked, so resending a rejected event under the
    // same id counts as a duplicate.
    if (!m_seen.insert(event_id)) {
        ++m_duplicates;
        return;
    }
    // Starts as a success holding no event, so a kind not handled below queues nothing.
    std::expected<std::optional<AsrSessionEvent>, AsrSessionError> result;
    if (auto* partial = std::get_if<GatewayPartial>(&event)) {
        result = normalize_transcript(std::move(*partial), nullptr);
    } else if (auto* final = std::get_if<GatewayFinal>(&event)) {
        // The final is passed as a copy, not moved, because its ids and words are still read
        // through the pointer.
        result = normalize_transcript(*final, final);
    } else if (auto* error = std::get_if<GatewayErrorEvent>(&event)) {
        // A gateway error becomes an event and leaves the session state alone, unlike an error
        // signal from the transport itself.
        AsrSessionError code = AsrSessionError::protocol;
        switch (error->code) {
        case GatewayErrorCode::auth: code = AsrSessionError::auth; break;
        case GatewayErrorCode::rate_limited: code = AsrSessionError::rate_limited; break;
        case GatewayErrorCode::quota: code = AsrSessionError::quota; break;
        case GatewayErrorCode::unsupported: code = AsrSessionError::unsupported; break;
        case GatewayErrorCode::protocol: code = AsrSessionError::protocol; break;
        case GatewayErrorCode::backpressure: code = AsrSessionError::backpressure; break;
        case GatewayErrorCode::timeout: code = AsrSessionError::transport; break;
        case GatewayErrorCode::cancelled: code = AsrSessionError::cancelled; break;
        }
        result = std::optional<AsrSessionEvent>(AsrError { *m_session_id, error->utterance_id, next_sequence(), code });
    } else if (auto* usage = std::get_if<GatewayUsage>(&event)) {
        result = std::optional<AsrSessionEvent>(
            AsrUsage { *m_session_id, usage->billable_units, next_sequence(), static_cast<double>(usage->audio_ms) / 1000.0 });
    }
    if (!result) {
        queue_local_error(result.error());
        return;
    }
    if (*result)
        m_events.push_back(std::move(**result));
}

std::uint64_t LiveCloudAsrSession::ms_to_samples(std::uint64_t ms) const
{
    // The 128-bit product cannot overflow, and multiplying first keeps the fraction until the end:
    // 3 ms at 22050 Hz is 66.15, cut to 66. Results too large for 64 bits are capped.
    unsigned __int128 product = static_cast<unsigned __int128>(ms) * m_sample_rate / 1000;
    return product > u64_max ? u64_max : static_cast<std::uint64_t>(product);
}

std::optional<LiveCloudAsrSession::SampleRange> LiveCloudAsrSession::server_range(std::optional<std::uint64_t> start_ms,
    std::optional<std::uint64_t> end_ms) const
{
    // After a dropped frame the server's clock no longer matches the capture's.
    if (m_frame_dropped || m_sample_rate == 0 || !start_ms || !end_ms || *start_ms >= *end_ms)
        return std::nullopt;
    SampleRange range { ms_to_samples(*start_ms), ms_to_samples(*end_ms) };
    // Different millisecond values can still meet after rounding at rates under 1000 Hz, or when
    // both are capped.
    if (range.start >= range.end)
        return std::nullopt;
    return range;
}

// Handles partials and finals alike; a null final pointer marks a partial. Returns an event,
// nullopt for a stale transcript, or an error that the caller queues.
std::expected<std::optional<AsrSessionEvent>, AsrSessionError> LiveCloudAsrSession::normalize_transcript(GatewayTranscript heard,
    GatewayFinal const* final)
{
    std::uint64_t const utterance = heard.utterance_id;
    std::uint64_t const revision = heard.revision;
    std::string text = std::move(heard.text);
    std::optional<std::uint64_t> const start_ms = heard.start_ms;
    std::optional<std::uint64_t> const end_ms = heard.end_ms;
    if (m_finalised.contains(utterance)) {
        ++m_stale;
        return std::nullopt;
    }
    // A revision must be higher than the last one accepted: after revision 2, another 2 or a late
    // 1 is dropped.
    if (auto known = m_revisions.find(utterance); known != m_revisions.end() && known->second >= revision) {
        ++m_stale;
        return std::nullopt;
    }
    TranscriptEvent transcript;
    if (final) {
        if (m_pending.empty())
            return fail(AsrSessionError::protocol);
        auto server = server_range(start_ms, end_ms);
        auto matched = m_pending.end();
        FinalCommit commit;
        // Tries the three ids in this order and the first hit wins. The by_id mark is provisional:
        // if no id matches, a later step overwrites it.
        for (auto const* id : { &final->commit_id, &final->id, &final->item_id }) {
            if (matched != m_pending.end() || !*id || id->value().empty())
                continue;
            matched = std::find_if(m_pending.begin(), m_pending.end(), [&](PendingCommit const& p) { return p.commit_id == **id; });
            commit.match = CommitMatchKind::by_id;
        }
        if (matched == m_pending.end() && server) {
            // Looks for a commit that fully contains the server's range. With commits 0 to 8000
            // and 8000 to 16000 at 16000 Hz, 550 to 900 ms is 8800 to 14400 and picks the second.
            matched = std::find_if(m_pending.begin(), m_pending.end(),
                [&](PendingCommit const& p) { return p.start <= server->start && p.end >= server->end; });
            commit.match = CommitMatchKind::by_server_range;
        }
        if (matched == m_pending.end()) {
            matched = m_pending.begin();
            commit.match = CommitMatchKind::oldest_pending;
        }
        // Copied before the erase, which invalidates the iterator.
        PendingCommit pending = *matched;
        m_pending.erase(matched);

        commit.commit_id = pending.commit_id;
        commit.commit_start = pending.start;
        commit.commit_end = pending.end;
        commit.sample_rate = m_sample_rate;
        commit.frame_dropped_earlier = m_frame_dropped;
        // Allows for the size of the last push, with one millisecond and one sample as lower
        // bounds. At 16000 Hz with pushes of 1600, a commit ending at 16000 accepts a server end
        // of 14400 but flags 14384.
        auto tolerance = std::max<std::uint64_t>({ m_last_slice, m_sample_rate / 1000, 1 });
        if (server && (distance(server->start, pending.start) > tolerance || distance(server->end, pending.end) > tolerance)) {
            CommitRangeMismatch mismatch { pending.commit_id, pending.start, pending.end, server->start, server->end, m_sample_rate };
            m_notices.emplace_back(mismatch);
            commit.range_mismatch = std::move(mismatch);
        }
        // Words on capture samples, clamped into the commit.
        if (is_blank(text) || m_frame_dropped || final->words.empty()) {
            commit.no_words_placed = true;
        } else if (!final->words_readable) {
            commit.no_words_placed = true;
            commit.words_unusable = true;
        } else {
            for (auto const& word : final->words) {
                auto start = ms_to_samples(word.start_ms);
                auto end = ms_to_samples(word.end_ms);
                auto clamped_start = std::clamp(start, pending.start, pending.end);
                auto clamped_end = std::clamp(end, pending.start, pending.end);
                // One word wholly outside the commit discards the whole list. For a commit from
                // 8000 to 16000 at 16000 Hz, a word at 400 to 600 ms is trimmed to 8000 to 9600,
                // but one at 100 to 300 ms collapses to nothing.
                if (clamped_start >= clamped_end) {
                    commit.words.clear();
                    commit.clamped_words = 0;
                    commit.no_words_placed = true;
                    commit.words_unusable = true;
                    break;
                }
                if (clamped_start != start || clamped_end != end)
                    ++commit.clamped_words;
                commit.words.push_back({ word.word, word.probability, clamped_start, clamped_end });
            }
        }
        // A final reports the committed capture range, not the server's times, and is still
        // delivered without a range if make() refuses it.
        transcript.range = AudioRange::from_capture_samples(pending.start, pending.end, m_sample_rate);
        transcript.commit = std::move(commit);
    } else {
        // Unlike a final, a partial must have text, and its times must be both present and valid
        // or both absent.
        if (is_blank(text))
            return fail(AsrSessionError::protocol);
        if (start_ms && end_ms) {
            transcript.range = AudioRange::make(static_cast<float>(*start_ms / 1000.0), static_cast<float>(*end_ms / 1000.0));
            if (!transcript.range)
                return fail(AsrSessionError::protocol);
        } else if (start_ms || end_ms) {
            return fail(AsrSessionError::protocol);
        }
    }
    // Recorded only after the checks that can fail, so a rejected transcript does not make a later
    // one with the same revision stale.
    m_revisions[utterance] = revision;
    if (final)
        m_finalised.insert(utterance);
    transcript.session_id = *m_session_id;
    transcript.text = std::move(text);
    transcript.utterance_id = utterance;
    transcript.sequence_id = next_sequence();
    if (final)
        return std::optional<AsrSessionEvent>(AsrFinal { std::move(transcript) });
    return std::optional<AsrSessionEvent>(AsrPartial { std::move(transcript) });
}

} // namespace palavo::asr_session
