/*
 * Turns the speech chunker's output into utterances with stable ids, sideband records and fused
 * speech ranges. Each frame goes through the chunker; its segment events drive the utterance
 * ledger, while its boundaries drive the speech set and a bounded ring of records. Finishing
 * flushes the pending segment, then closes whatever is still open at the last measured sample.
 * Evidence is computed on request from the speech set and withheld when measurement was absent,
 * invalid or interrupted.
 */
#include <palavo/streaming/silero_fusion.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

namespace {

constexpr std::string_view log_target = "palavo::streaming::silero_fusion";

// Rounds to the nearest sample: 0.064 s is 1024 samples at 16000 Hz and 2822 at 44100 Hz.
std::uint64_t samples_of_seconds(double seconds, std::uint32_t rate)
{
    return static_cast<std::uint64_t>(std::llround(seconds * static_cast<double>(rate)));
}

} // namespace

// ---- AcousticSpeechSet ----

void AcousticSpeechSet::open(std::uint64_t at)
{
    // A repeated open keeps the earlier start, so the range already under way is not shortened.
    if (!m_open)
        m_open = at;
}

void AcousticSpeechSet::close(std::uint64_t at)
{
    if (!m_open)
        return;
    // An end before the start is raised to it, so a stored range may be empty but never reversed.
    m_closed.emplace_back(*m_open, std::max(at, *m_open));
    m_open.reset();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> AcousticSpeechSet::raw_ranges(std::uint64_t now) const
{
    auto ranges = m_closed;
    // Speech still in progress is reported as ending at now; the set itself stays open.
    if (m_open)
        ranges.emplace_back(*m_open, std::max(now, *m_open));
    return ranges;
}

// ---- UtteranceLedger ----

SileroUtterance& UtteranceLedger::open_new(TailSampleRange range, std::uint64_t segment_start)
{
    std::uint64_t const id = m_next_id;
    m_next_id = saturating_add(m_next_id, 1);
    m_utterances.push_back(SileroUtterance { std::move(range), id, false, segment_start });
    return m_utterances.back();
}

// Searches from the newest entry backwards and returns a pointer into the ledger, so callers can
// extend the range in place. Null means every utterance is closed.
SileroUtterance* UtteranceLedger::open_utterance()
{
    for (auto it = m_utterances.rbegin(); it != m_utterances.rend(); ++it)
        if (!it->closed)
            return &*it;
    return nullptr;
}

std::optional<std::uint64_t> UtteranceLedger::close_open(std::uint64_t at)
{
    auto* open = open_utterance();
    if (!open)
        return std::nullopt;
    // Closing can lengthen the range but not cut it: an utterance already reaching 9000 keeps that
    // end when closed at 8000.
    open->range.sample_end = std::max(open->range.sample_end, at);
    open->closed = true;
    return open->id;
}

void UtteranceLedger::record_close_receipt(std::uint64_t id, vad::UtteranceCloseReceipt receipt)
{
    m_receipts[id] = receipt;
}

std::optional<std::pair<vad::UtteranceCloseReceipt, UtteranceCloseKind>> UtteranceLedger::close_receipt(std::uint64_t id) const
{
    auto it = m_receipts.find(id);
    if (it == m_receipts.end())
        return std::nullopt;
    // Silence is the fallback for any end reason other than forced or end of input.
    UtteranceCloseKind kind = UtteranceCloseKind::Silence;
    if (it->second.end_reason == vad::UtteranceCloseReceipt::forced)
        kind = UtteranceCloseKind::Forced;
    else if (it->second.end_reason == vad::UtteranceCloseReceipt::end_of_input)
        kind = UtteranceCloseKind::EndOfInput;
    return std::pair { it->second, kind };
}

std::optional<SileroUtterance> UtteranceLedger::utterance_covering(std::uint64_t position) const
{
    SileroUtterance const* best = nullptr;
    for (auto const& u : m_utterances) {
        // Ranges are half-open: 0 to 100 covers 99 but not 100.
        if (u.range.sample_start > position || u.range.sample_end <= position)
            continue;
        // The shortest covering range wins: with 0 to 100 and 40 to 60, position 50 picks the
        // second. On a tie the earlier entry stays.
        if (!best || u.range.sample_end - u.range.sample_start < best->range.sample_end - best->range.sample_start)
            best = &u;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

// ---- SileroIngress ----

SileroIngress::SileroIngress(std::string session_id, std::uint64_t capture_epoch, std::uint32_t native_rate, vad::SpeechSession chunker)
    : m_session_id(std::move(session_id))
    , m_capture_epoch(capture_epoch)
    , m_native_rate(native_rate)
    , m_chunker(std::move(chunker))
    // The chunker's own speech pad is both what it adds before a start and
    // what a measured end may still grow by.
    , m_pre_roll(m_chunker.pre_roll_samples())
    , m_end_padding(m_chunker.post_roll_samples())
    , m_invalid(!m_chunker.has_detector())
{
}

Result<SileroIngress> SileroIngress::create(std::string session_id, std::uint64_t capture_epoch, std::uint32_t native_rate,
    std::optional<float> interim_sec)
{
    // A chunker that cannot be built ends the call here with its error, before any ingress exists.
    auto chunker = TRY(vad::SpeechSession::new_utterance(native_rate, interim_sec));
    return SileroIngress(std::move(session_id), capture_epoch, native_rate, std::move(chunker));
}

SileroIngress SileroIngress::with_chunker(std::string session_id, std::uint64_t capture_epoch, std::uint32_t native_rate,
    vad::SpeechSession chunker)
{
    return SileroIngress(std::move(session_id), capture_epoch, native_rate, std::move(chunker));
}

SileroFrameStep SileroIngress::feed(std::span<float const> frame)
{
    SileroFrameStep step;
    // Read before feeding, because only a change in the count shows that this frame caused an
    // error. The resulting flag is sticky: later good frames do not clear it.
    auto const errors_before = m_chunker.stats().unmeasured_errors;
    auto events = m_chunker.feed(frame);
    if (m_chunker.stats().unmeasured_errors != errors_before)
        m_discontinuous = true;
    // The measured position advances only with a detector present, so audio merely received is not
    // passed off as observed.
    if (m_chunker.has_detector())
        m_measured = m_chunker.received();
    step.boundaries = m_chunker.take_vad_boundaries();
    for (auto const& event : events) {
        if (event.code == vad::SpeechEvent::segment_end) {
            step.utterance = observe_with_closed_end(event.start, event.end, true, event.close);
        } else {
            // The start serves as the utterance's identity in observe_with_closed_end; a value
            // differing from the recorded one would close the open utterance and begin another.
            auto const start = m_chunker.pending_start().value_or(event.start);
            auto outcome = observe_with_closed_end(start, event.end, false, std::nullopt);
            // Only a new id is copied, so a close reported by an earlier event of this frame is
            // not overwritten.
            if (outcome.opened)
                step.utterance.opened = outcome.opened;
        }
    }
    step.sideband = observe_boundaries(step.boundaries);
    step.in_speech = m_chunker.iter().triggered;
    return step;
}

SileroFrameStep SileroIngress::finish()
{
    SileroFrameStep step;
    std::vector<vad::SpeechEventRecord> events;
    // Flushing comes first, so that a segment ended by the chunker keeps the chunker's own
    // receipt.
    m_chunker.finish_pending_segment(events);
    for (auto const& event : events)
        if (event.code == vad::SpeechEvent::segment_end)
            step.utterance = observe_with_closed_end(event.start, event.end, true, event.close);
    step.boundaries = m_chunker.take_vad_boundaries();
    step.sideband = observe_boundaries(step.boundaries);
    m_speech.close(m_measured);
    // Reached only by an utterance that the flush left open; it gets an end-of-input receipt at
    // the last measured sample.
    if (auto id = m_ledger.close_open(m_measured)) {
        m_ledger.record_close_receipt(*id, vad::UtteranceCloseReceipt { m_measured, vad::UtteranceCloseReceipt::end_of_input });
        step.utterance.closed = id;
    }
    return step;
}

std::vector<SidebandEvidence> SileroIngress::observe_boundaries(std::span<vad::VadBoundaryEvidence const> boundaries)
{
    std::vector<SidebandEvidence> added;
    for (auto const& boundary : boundaries) {
        std::uint64_t const b = boundary.sample;
        if (boundary.kind == vad::VadBoundaryEvidence::speech_end) {
            m_speech.close(b);
            added.push_back(push_sideband(b, b, SidebandEvidenceKind { SidebandEvidenceKind::SpeechEnd { boundary.speech_probability } }));
            m_silence_since = b;
        } else {
            m_speech.open(b);
            // A pause needs an earlier speech end, so the first start yields none. An end at 16000
            // followed by a start at 24000 gives a pause of 8000 samples, sequenced ahead of the
            // start record.
            if (m_silence_since && *m_silence_since < b) {
                std::uint64_t const duration = b - *m_silence_since;
                // The duration is capped to fit 32 bits; the record's range still carries the full
                // span.
                auto const samples = static_cast<std::uint32_t>(std::min<std::uint64_t>(duration, std::numeric_limits<std::uint32_t>::max()));
                added.push_back(push_sideband(*m_silence_since, b, SidebandEvidenceKind { SidebandEvidenceKind::Pause { samples, {} } }));
            }
            m_silence_since.reset();
            added.push_back(push_sideband(b, b, SidebandEvidenceKind { SidebandEvidenceKind::SpeechStart { boundary.speech_probability } }));
        }
    }
    for (auto const& record : added)
        m_ring.push_back(record);
    trim_ring();
    return added;
}

void SileroIngress::trim_ring()
{
    // Evicts from the front, so the newest records remain.
    while (m_ring.size() > sideband_ring_capacity)
        m_ring.pop_front();
}

// Numbers and builds a record without storing it; observe_boundaries appends it to the ring. Each
// call consumes a sequence number.
SidebandEvidence SileroIngress::push_sideband(std::uint64_t start, std::uint64_t end, SidebandEvidenceKind kind)
{
    m_sequence = saturating_add(m_sequence, 1);
    SidebandEvidence record;
    record.range = TailSampleRange { m_session_id, m_capture_epoch, start, std::max(start, end) };
    record.sequence = m_sequence;
    record.provenance = pipeline::SidebandProvenance::SileroVad;
    record.kind = std::move(kind);
    return record;
}

UtteranceOutcome SileroIngress::observe_with_closed_end(std::uint64_t segment_start, std::uint64_t segment_end, bool closed,
    std::optional<vad::UtteranceCloseReceipt> receipt)
{
    UtteranceOutcome outcome;
    auto* open = m_ledger.open_utterance();
    // A different segment start means a different utterance, even though no segment end was seen
    // for the open one.
    if (open && open->segment_start != segment_start) {
        // The chunker moved on without closing: the old identity ends where its segment did.
        m_ledger.close_open(open->range.sample_end);
        open = nullptr;
    }
    if (!open) {
        std::uint64_t const lead_total = samples_of_seconds(0.4, m_native_rate);
        // The utterance should begin 0.4 s before speech, and the chunker's pre-roll already
        // supplies part of that. At 16000 Hz the total is 6400; with a pre-roll of 1600, only 4800
        // more are taken, moving a start at 10000 to 5200.
        std::uint64_t const lead = lead_total > m_pre_roll ? lead_total - m_pre_roll : 0;
        std::uint64_t start = segment_start > lead ? segment_start - lead : 0;
        std::uint64_t previous_end = 0;
        for (auto const& u : m_ledger.utterances())
            previous_end = std::max(previous_end, u.range.sample_end);
        // The lead must not reach into earlier utterances: if one ended at 6000, that start of
        // 5200 becomes 6000.
        start = std::max(start, previous_end);
        auto& created = m_ledger.open_new(TailSampleRange { m_session_id, m_capture_epoch, start, std::max(start, segment_end) }, segment_start);
        outcome.opened = created.id;
        open = &created;
    } else {
        // Interim ends may arrive lower than before; the range only grows.
        open->range.sample_end = std::max(open->range.sample_end, segment_end);
    }
    if (closed) {
        outcome.closed = m_ledger.close_open(segment_end);
        if (outcome.closed && receipt)
            m_ledger.record_close_receipt(*outcome.closed, *receipt);
    }
    return outcome;
}

// Pads raw ranges by 64 ms per side, clips them to the measured audio and joins those at most 200
// ms apart. The result is sorted and does not overlap.
std::vector<TailSampleRange> fused_speech_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>> raw, std::uint64_t measured,
    std::uint32_t rate, std::string const& session_id, std::uint64_t capture_epoch)
{
    std::uint64_t const pad = samples_of_seconds(0.064, rate);
    std::uint64_t const merge_gap = samples_of_seconds(0.2, rate);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> widened;
    for (auto [start, end] : raw) {
        end = std::min(end, measured);
        // After clipping, a range that began beyond the measured position has its end before its
        // start and is dropped.
        if (end < start)
            continue;
        std::uint64_t const s = start > pad ? start - pad : 0;
        std::uint64_t const e = std::min(saturating_add(end, pad), measured);
        if (s < e)
            widened.emplace_back(s, e);
    }
    // Merging compares each range only with the last merged one, which works only in start order.
    std::ranges::sort(widened);
    // The merge rule speaks of the gap between the measured ranges, which the
    // widening on both sides has already shrunk by twice the pad.
    std::uint64_t const widened_gap = merge_gap > 2 * pad ? merge_gap - 2 * pad : 0;
    std::vector<TailSampleRange> merged;
    for (auto const& [s, e] : widened) {
        // At 16000 Hz the pad is 1024 and the remaining gap 1152. Raw ranges 10000 to 20000 and
        // 23000 to 30000 widen to 8976 to 21024 and 21976 to 31024; 952 lies between them, so they
        // join. A raw gap of 3300 would leave 1252 and keep them apart.
        if (!merged.empty() && s <= saturating_add(merged.back().sample_end, widened_gap)) {
            merged.back().sample_end = std::max(merged.back().sample_end, e);
            continue;
        }
        merged.push_back(TailSampleRange { session_id, capture_epoch, s, e });
    }
    return merged;
}

// Ranges are filled in only for the observed state; the other states return early with none, so an
// empty list must be read together with the availability.
energy::AcousticSpeechEvidence SileroIngress::acoustic_speech_evidence() const
{
    energy::AcousticSpeechEvidence evidence;
    evidence.identity = energy::CaptureEvidenceIdentity { m_session_id, m_capture_epoch };
    evidence.producer = std::string(silero_speech_producer);
    if (m_measured == 0) {
        evidence.availability = energy::AcousticAvailability::not_observed();
        return evidence;
    }
    if (m_invalid) {
        evidence.availability = energy::AcousticAvailability::invalid_measurement(0);
        return evidence;
    }
    if (m_discontinuous) {
        evidence.availability = energy::AcousticAvailability::discontinuous(m_measured);
        return evidence;
    }
    evidence.availability = energy::AcousticAvailability::observed(m_measured);
    evidence.ranges = fused_speech_ranges(m_speech.raw_ranges(m_measured), m_measured, m_native_rate, m_session_id, m_capture_epoch);
    return evidence;
}

SealLaneProbe seal_lane_probe(TakeSettings const& settings)
{
    SealLaneProbe probe;
    probe.seal_lane_enabled = settings.seal_ledger_enabled();
    auto ingress = SileroIngress::create("admission-probe", 0, 16000);
    // Creation succeeding is not enough: the throwaway ingress must also report its model as
    // available.
    probe.silero_available = ingress && ingress->model_available();
    if (!probe.silero_available)
        log::debug(log_target, "seal lane probe: Silero model unavailable");
    return probe;
}

} // namespace palavo::streaming
