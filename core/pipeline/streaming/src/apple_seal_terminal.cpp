// What the seal state does when the capture ends and what it measures about
// coverage: which ranges carry speech, the speech no occurrence covers, and
// the refiner words admitted into those gaps.
#include <palavo/streaming/apple_seal_state.h>

#include <algorithm>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/stt_endpoints/tail_provider_id.h>

namespace palavo::streaming {

namespace {

namespace ev = pipeline::events;
using ledger::MutationReceipt;
using ledger::RefuseReason;
using ledger::RefuseReasonCode;

// Turns retained decoder payloads into new occurrences where measured speech has no owner. At the
// end of a capture, admit_terminal_refinements replays the completed windows, admits single
// unowned words, replays again, and then works through the remaining gaps payload by payload. The
// gap helpers subtract qualified occurrences from the uncovered speech, and both admission passes
// check a segment against the measured voice before offering it. Direct ledger access goes through
// locked, except in uncovered_gap_ranges, which takes a ledger that its caller here already holds
// locked.
constexpr std::string_view log_target = "palavo::streaming::apple_seal_state";

// Unowned Whisper words are looked at only in windows up to this long.
constexpr std::uint64_t unowned_word_window_seconds = 9;
// Observations of refused unowned words are numbered from here.
constexpr std::uint64_t unowned_word_generation_base = 50000;

// Ranges are half open, so equal bounds count as inside: 100..200 lies inside 100..200.
bool inside(TailSampleRange const& outer, TailSampleRange const& inner)
{
    return outer.sample_start <= inner.sample_start && inner.sample_end <= outer.sample_end;
}

// Ranges that merely touch do not meet. For 0..100 and 100..200 the second test, 100 < 100, fails.
bool meet(TailSampleRange const& a, TailSampleRange const& b)
{
    return a.sample_start < b.sample_end && b.sample_start < a.sample_end;
}

} // namespace

bool AppleSealState::nothing_said_through_apple() const
{
    // The negated comparison also treats a NaN cursor as no progress, which a plain test for <= 0
    // would not.
    return !(m_apple_time_cursor > 0.0f) && is_blank(m_open_partial_text) && m_closed_phrases.empty() && m_untimed_words.empty();
}

// True when silent windows together cover each non-empty range without a hole. One speech window
// touching a range is enough to fail it, however many silent ones overlap there. An empty list of
// ranges yields true, so a caller that needs evidence has to check for that itself.
bool AppleSealState::vad_silent_windows_cover(std::span<TailSampleRange const> ranges) const
{
    for (auto const& range : ranges) {
        if (range.sample_end <= range.sample_start)
            continue;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> silent;
        for (auto const& w : window_vad_decisions) {
            bool const meets = w.sample_start < range.sample_end && range.sample_start < w.sample_end;
            if (!meets)
                continue;
            if (w.speech)
                return false;
            silent.emplace_back(w.sample_start, w.sample_end);
        }
        // The sweep below relies on ascending starts. For range 100..300 with silent windows
        // 50..180 and 170..300, covered_to moves from 100 to 180 to 300 and the range is covered.
        // If the second window began at 190, the sweep would stop at 180 and the answer would be
        // false.
        std::ranges::sort(silent);
        std::uint64_t covered_to = range.sample_start;
        for (auto const& [start, end] : silent) {
            if (start > covered_to)
                break;
            covered_to = std::max(covered_to, end);
        }
        if (covered_to < range.sample_end)
            return false;
    }
    return true;
}

// Starts from the ledger's uncovered speech and cuts away what qualified occurrences hold,
// returning the rest in ascending order. Cutting can leave pieces shorter than min_gap, and they
// are returned too, so a user of the result has to apply the length limit again, as
// admit_full_pass_gap_segments does.
std::vector<TailSampleRange> AppleSealState::uncovered_gap_ranges(AcousticLedger const& ledger, std::string_view session, std::uint64_t capture_epoch,
    energy::AcousticSpeechEvidence const& evidence, std::uint64_t min_gap)
{
    auto const receipt = ledger.assess_seal_coverage(session, capture_epoch, evidence, min_gap);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    for (auto const& r : receipt.uncovered_speech_ranges)
        if (r.session == session && r.capture_epoch == capture_epoch && r.sample_end > r.sample_start)
            pieces.emplace_back(r.sample_start, r.sample_end);
    // Cut every qualified occurrence of the capture out of the uncovered speech.
    for (auto const& occurrence : ledger.qualified_occurrences()) {
        if (occurrence.session != session || occurrence.capture_epoch != capture_epoch || occurrence.is_empty())
            continue;
        // Pieces are rebuilt for each occurrence because one cut can split a piece in two. Piece
        // 0..1000 with occurrence 300..500 becomes 0..300 and 500..1000, and the next occurrence
        // is then cut out of both.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
        for (auto const& [start, end] : pieces) {
            if (occurrence.sample_end <= start || end <= occurrence.sample_start) {
                kept.emplace_back(start, end);
                continue;
            }
            if (start < occurrence.sample_start)
                kept.emplace_back(start, occurrence.sample_start);
            if (occurrence.sample_end < end)
                kept.emplace_back(occurrence.sample_end, end);
        }
        pieces = std::move(kept);
    }
    std::ranges::sort(pieces);
    std::vector<TailSampleRange> gaps;
    for (auto const& [start, end] : pieces)
        gaps.push_back(TailSampleRange { std::string(session), capture_epoch, start, end });
    return gaps;
}

// Inverted and empty ranges add nothing, and the sum stops at the 64-bit maximum instead of
// wrapping. Overlapping ranges are counted once each, so pass disjoint ranges when distinct
// coverage is wanted.
std::uint64_t AppleSealState::sum_range_samples(std::span<TailSampleRange const> ranges)
{
    std::uint64_t sum = 0;
    for (auto const& r : ranges) {
        std::uint64_t const len = r.sample_end > r.sample_start ? r.sample_end - r.sample_start : 0;
        sum = len > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + len;
    }
    return sum;
}

// Offers the segments of one payload to the gaps passed in. The gaps are a snapshot taken before
// the call, so the caller recomputes them for each payload to take earlier admissions into
// account.
void AppleSealState::admit_full_pass_gap_segments(EngineEventSender const& sink, stt::TailProviderPayload const& payload,
    std::span<TailSampleRange const> gaps, std::uint64_t min_gap)
{
    using S = stt::TailEvidenceSource;
    // 1. Only a decoder's or the witness's final, valid segments may fill a gap.
    bool const decoder = payload.evidence.source == S::Whisper;
    if (!decoder && payload.evidence.source != S::AppleDictation) {
        sink.send(ev::Warning { "seal_coverage_untrusted_producer", "gap evidence from a non-decoder source cannot qualify speech" });
        return;
    }
    if (payload.evidence.stability != stt::TailEvidenceStability::Final || !stt::validate(payload)) {
        sink.send(ev::Warning { "seal_coverage_untrusted_segment_clock", "gap evidence requires valid source-PCM segment coordinates" });
        return;
    }
    auto const producer = decoder ? ObservationProducer::Whisper : ObservationProducer::AppleDictation;
    // 2. The material gaps, and the decoder's speech measurement.
    std::vector<TailSampleRange> material;
    // With a min_gap of 4000 samples, a gap of 3999 is left out and one of exactly 4000 stays. The
    // order test comes before the subtraction, which would wrap on an inverted range.
    for (auto const& g : gaps)
        if (of_this_capture(g.session, g.capture_epoch) && g.sample_end > g.sample_start && g.sample_end - g.sample_start >= min_gap)
            material.push_back(g);
    std::vector<std::optional<RefuseReason>> measured;
    if (decoder && lanes.measure_whisper_window_speech && !material.empty())
        measured = lanes.measure_whisper_window_speech(payload);

    // 3. Each segment wholly inside a material gap is offered as its own occurrence.
    bool contained = false;
    bool admitted = false;
    for (std::size_t i = 0; i < payload.segments.size(); ++i) {
        auto const& segment = payload.segments[i];
        if (is_blank(segment.text))
            continue;
        // Containment must hold within a single gap. A segment that reaches into owned audio could
        // repeat words an occurrence already carries, so it is only reported, and one that meets
        // no gap is passed over silently.
        bool const within = std::ranges::any_of(material, [&](TailSampleRange const& g) { return inside(g, segment.range); });
        if (!within) {
            if (std::ranges::any_of(material, [&](TailSampleRange const& g) { return meet(g, segment.range); }))
                sink.send(ev::Warning { "seal_coverage_full_pass_segment_straddles_gap",
                    fmt::format("segment {}..{} crosses a committed/uncovered PCM boundary", segment.range.sample_start, segment.range.sample_end) });
            continue;
        }
        // Set before the checks below, so a segment refused for lack of voice still counts as an
        // answer for the gap and holds back the unresolved warning at the end.
        contained = true;
        std::string const text(trim(segment.text));
        OccurrenceIdentity const occurrence(segment.range);
        ObservationIdentity const identity { producer, payload.identity.request_id, i, occurrence };
        if (i < measured.size() && measured[i]) {
            emit_whisper_word_nonadmission(sink, identity, text, measured[i], true);
            continue;
        }
        auto voiced = m_capture_energy.voiced_hops_in(m_session_id, m_capture_epoch, segment.range.sample_start, segment.range.sample_end);
        // Missing energy measurement does not refuse the segment here; only a measured range
        // without a voiced hop does. The pass for unowned words is stricter and skips the word in
        // both cases.
        if (voiced && voiced->empty()) {
            emit_whisper_word_nonadmission(sink, identity, text, RefuseReason(RefuseReasonCode::NoVoicedHopInPin), true);
            continue;
        }
        auto receipt = admit_ledger_label(sink,
            LabelAdmission { segment.range, payload.identity.request_id, i, producer, text, QualificationMode::SoleProducer });
        admitted = admitted || receipt.has_value();
    }
    // 4.
    if (!material.empty() && !contained && !admitted)
        sink.send(ev::Warning { "seal_coverage_full_pass_gap_unresolved", "material gap had no source-mapped segment wholly contained in it" });
}

// Gives single decoded words that no occurrence owns an occurrence of their own. Returns true if
// at least one was admitted. With strict set, used while windows are still completing, a word must
// also pass the decode proof and lie outside every utterance; the terminal pass leaves strict off
// and its limit of 0 goes unread.
bool AppleSealState::admit_retained_unowned_words(EngineEventSender const& sink, stt::TailProviderPayload const& payload, bool strict,
    std::uint64_t limit)
{
    // 1. A final Whisper decode of this capture over a short window the capture holds.
    auto const& window = payload.identity.range;
    if (payload.evidence.source != stt::TailEvidenceSource::Whisper || payload.evidence.stability != stt::TailEvidenceStability::Final)
        return false;
    if (!stt::validate(payload) || !of_this_capture(window.session, window.capture_epoch))
        return false;
    // The order test runs before the subtraction, so an inverted window cannot wrap into a huge
    // length. At 16000 samples per second the longest window taken is 9 * 16000 = 144000 samples.
    if (window.sample_end > capture_head() || window.sample_end < window.sample_start
        || window.sample_end - window.sample_start > unowned_word_window_seconds * rate_or_one())
        return false;
    std::uint64_t const request = payload.identity.request_id;
    // 2. Words the speech measurement refused are decisions of their own.
    std::vector<std::optional<RefuseReason>> measured;
    if (lanes.measure_whisper_window_speech)
        measured = lanes.measure_whisper_window_speech(payload);
    DecodeWindow const decode { request, window.sample_start, window.sample_end };
    bool admitted = false;
    for (std::size_t i = 0; i < payload.segments.size(); ++i) {
        auto const& segment = payload.segments[i];
        OccurrenceIdentity const occurrence(segment.range);
        std::string const text(trim(segment.text));
        if (i < measured.size() && measured[i]) {
            // The offset keeps these refusals apart from observations that use the plain segment
            // index: the refused segment 3 is numbered 50003.
            ObservationIdentity const identity { ObservationProducer::Whisper, request, unowned_word_generation_base + i, occurrence };
            emit_whisper_word_nonadmission(sink, identity, text, measured[i], true);
            continue;
        }
        // 3. A single voiced word inside the window that no qualified occurrence owns.
        if (segment.grain != stt::TailSegmentGrain::Word || split_ascii_whitespace(text).size() != 1 || !inside(window, segment.range))
            continue;
        auto voiced = m_capture_energy.voiced_hops_in(m_session_id, m_capture_epoch, segment.range.sample_start, segment.range.sample_end);
        if (!voiced || voiced->empty())
            continue;
        // Any overlap with a qualified occurrence, even partial, leaves the word to that owner.
        // Qualifying it as well would put the same audio under two occurrences.
        if (!locked([&](AcousticLedger& l) { return l.qualified_occurrences_overlapping(occurrence).empty(); }))
            continue;
        if (strict) {
            // While capturing, only a word whose decode is proven complete and that no Silero utterance claims.
            if (limit < window.sample_end || !m_context.ingress)
                continue;
            auto const& utterances = m_context.ingress->utterances().utterances();
            if (std::ranges::any_of(utterances, [&](SileroUtterance const& u) { return meet(u.range, segment.range); }))
                continue;
            // The fence measurement and the speech evidence have to be recorded before the two
            // decode questions below, since those are answered from the ledger.
            if (lanes.record_decode_fence)
                lanes.record_decode_fence(window.sample_start, window.sample_end);
            auto const evidence = coverage_speech_evidence();
            bool const proven = locked([&](AcousticLedger& l) {
                l.record_speech_evidence(evidence);
                OccurrenceIdentity const capture(m_session_id, m_capture_epoch, 0, 0);
                return l.decode_word_onset_complete(capture, window.sample_start, window.sample_end, segment.range.sample_start)
                    && !l.decode_word_fence_incomplete(capture, window.sample_start, window.sample_end, segment.range.sample_start,
                        segment.range.sample_end);
            });
            if (!proven)
                continue;
        }
        // 4. The word becomes its own occurrence, owned by Whisper alone.
        if (!qualify_owned_occurrence(segment.range))
            continue;
        // The order matters: the occurrence is qualified first, then the provider is bound and a
        // frontier opened with Whisper as its one scheduled observer, and only then is the word
        // routed to it. An existing frontier is left as it is.
        locked([&](AcousticLedger& l) {
            l.bind_word_provider(ledger::WordProviderBinding::describe(payload.identity, stt::tail_provider_id::as_str(payload.provider_id), "whisper",
                "final", stt::as_str(payload.evidence.timing_quality)));
            if (!l.state().frontiers.contains(occurrence))
                l.schedule_frontier(occurrence, { ObservationProducer::Whisper });
        });
        RoutedPin const pin { segment.range, text, segment.confidence, i };
        bool const took = admit_routed_words_with_decode_window(sink, 0, occurrence, decode, std::span(&pin, 1), ObservationProducer::Whisper);
        if (took)
            log::info(log_target, "unowned_whisper_word_admitted start={} end={} request={}", segment.range.sample_start, segment.range.sample_end, request);
        admitted = admitted || took;
    }
    return admitted;
}

// Runs the final admission passes over retained payloads and does nothing when the seal ledger is
// off. Lanes that were not installed are skipped, and without retained payloads both loops are
// empty.
void AppleSealState::admit_terminal_refinements(EngineEventSender const& sink)
{
    if (!seal_ledger_enabled)
        return;
    if (lanes.replay_completed_windows)
        lanes.replay_completed_windows(sink);
    auto const payloads = lanes.retained_refinement_payloads ? lanes.retained_refinement_payloads() : std::vector<stt::TailProviderPayload> {};
    for (auto const& payload : payloads)
        admit_retained_unowned_words(sink, payload, false, 0);
    // The pass above may have created occurrences that the first replay could not know, so the
    // retained windows are offered once more before the gaps are measured.
    if (lanes.replay_completed_windows)
        lanes.replay_completed_windows(sink);
    // The same quarter second the witness treats as a material gap.
    std::uint64_t const min_gap = rate_or_one() / 4;
    for (auto const& payload : payloads) {
        // Evidence and gaps are taken anew for each payload. Text admitted from one payload then
        // shrinks the gaps offered to the next, so two overlapping decodes do not both fill the
        // same stretch.
        auto const evidence = coverage_speech_evidence();
        auto const gaps = locked([&](AcousticLedger& l) { return uncovered_gap_ranges(l, m_session_id, m_capture_epoch, evidence, min_gap); });
        admit_full_pass_gap_segments(sink, payload, gaps, min_gap);
    }
}

} // namespace palavo::streaming
