/*
 * Names the tail contracts' tokens and checks requests and payloads against their limits. Ranges
 * are half-open spans of samples, and both validators lean on sample_len, which refuses a reversed
 * range: validate_pcm compares its result with the audio length, and validate applies it to the
 * request range and to the segments. The checks keep no state between calls, stop at the first
 * broken rule and report it as invalid_argument.
 */
#include <palavo/stt_tail/contracts.h>

#include <cmath>
#include <limits>

#include <palavo/base/enum_names.h>
#include <palavo/base/text.h>

#include "contract_names.h"

namespace palavo::stt {

// Each list needs one name per value up to the one mentioned here: Word is 1, so two names. A
// value added after it needs a name in the list and must replace the mention here. Only the count
// is checked, not the order.
static_assert(std::size(contract_names::segment_grains) == std::size_t(TailSegmentGrain::Word) + 1);
static_assert(std::size(contract_names::evidence_sources) == std::size_t(TailEvidenceSource::AppleDictation) + 1);
static_assert(std::size(contract_names::stabilities) == std::size_t(TailEvidenceStability::Final) + 1);
static_assert(std::size(contract_names::timing_qualities) == std::size_t(TailTimingQuality::Synthetic) + 1);

// A value past its list (only a cast makes one) is named as the list's usual value.
std::string_view as_str(TailSegmentGrain grain) { return enum_name(contract_names::segment_grains, grain, "phrase"); }

std::string_view as_str(TailEvidenceSource source)
{
    return enum_name(contract_names::evidence_sources, source, "whisper");
}

std::string_view as_str(TailEvidenceStability stability)
{
    return enum_name(contract_names::stabilities, stability, "final");
}

std::string_view as_str(TailTimingQuality quality)
{
    return enum_name(contract_names::timing_qualities, quality, "exact_sample_range");
}

Result<std::uint64_t> sample_len(TailSampleRange const& range)
{
    // Must come before the subtraction, which is unsigned and would wrap to a huge length.
    // 160..480 gives 320; equal ends give 0 without an error, so validate tests for zero itself.
    if (range.sample_end < range.sample_start)
        return err(ErrorKind::invalid_argument, "tail range ends before it starts: {}..{}", range.sample_start,
            range.sample_end);
    return range.sample_end - range.sample_start;
}

bool contains(TailSampleRange const& outer, TailSampleRange const& inner)
{
    // Positions compare only within one session and capture epoch. Shared edges count as inside,
    // so a range contains itself. Reversed ends are not looked for here; validate calls sample_len
    // on both ranges first.
    return outer.session == inner.session && outer.capture_epoch == inner.capture_epoch
        && outer.sample_start <= inner.sample_start && inner.sample_end <= outer.sample_end;
}

bool overlaps(TailSampleRange const& a, TailSampleRange const& b)
{
    // Strict comparisons keep touching ranges apart: 0..160 and 160..320 do not overlap, while
    // 0..161 and 160..320 do.
    return a.session == b.session && a.capture_epoch == b.capture_epoch && a.sample_start < b.sample_end
        && b.sample_start < a.sample_end;
}

Result<void> validate_pcm(TailProviderRequest const& request, std::size_t pcm_len)
{
    if (request.sample_rate == 0)
        return err(ErrorKind::invalid_argument, "tail provider sample_rate must be non-zero");
    if (request.language && request.language->size() > tail_max_token_bytes)
        return err(ErrorKind::invalid_argument, "tail provider language token is too long");
    auto len = TRY(sample_len(request.identity.range));
    // The range counts samples, not time: 160..480 needs a pcm_len of 320 at any sample rate. An
    // empty range with no audio passes.
    if (len != pcm_len)
        return err(ErrorKind::invalid_argument, "tail request range length {} does not match PCM length {}", len,
            pcm_len);
    return {};
}

Result<void> validate(TailProviderPayload const& payload)
{
    auto const& range = payload.identity.range;
    if (is_blank(range.session))
        return err(ErrorKind::invalid_argument, "tail provider session identity must be non-empty");
    if (range.session.size() > tail_max_token_bytes)
        return err(ErrorKind::invalid_argument, "tail provider session identity is too long");
    if (payload.text.size() > tail_max_text_bytes)
        return err(ErrorKind::invalid_argument, "tail provider text exceeds {} bytes", tail_max_text_bytes);
    if (payload.segments.size() > tail_max_segments)
        return err(ErrorKind::invalid_argument, "tail provider returned too many segments");
    if (TRY(sample_len(range)) == 0)
        return err(ErrorKind::invalid_argument, "tail provider request range must contain samples");

    auto previous_end = range.sample_start;
    std::size_t text_bytes = 0;
    auto const text_over = [&] {
        return err(ErrorKind::invalid_argument, "tail provider segment text exceeds bounded payload size");
    };
    bool words = false;
    bool phrases = false;
    for (auto const& segment : payload.segments) {
        // Tests the total of the segments before this one, so the sum never runs more than one
        // segment past the limit. The last segment's text is caught by the same test after the
        // loop.
        if (text_bytes > tail_max_text_bytes)
            return text_over();
        if (TRY(sample_len(segment.range)) == 0)
            return err(ErrorKind::invalid_argument, "tail provider segment range must contain samples");
        if (!contains(range, segment.range))
            return err(ErrorKind::invalid_argument, "tail provider segment range escapes request range");
        // The previous end is exclusive, so after 0..160 a segment 160..320 passes and 159..320
        // fails. Gaps are allowed.
        if (segment.range.sample_start < previous_end)
            return err(ErrorKind::invalid_argument, "tail provider segments must be ordered and non-overlapping");
        previous_end = segment.range.sample_end;
        text_bytes += segment.text.size();
        (segment.grain == TailSegmentGrain::Word ? words : phrases) = true;
    }
    if (text_bytes > tail_max_text_bytes)
        return text_over();

    auto const& evidence = payload.evidence;
    if (evidence.revision && evidence.revision->size() > tail_max_token_bytes)
        return err(ErrorKind::invalid_argument, "tail provider evidence revision is too long");
    // Runs before the comparison below, because NaN differs from itself and would be reported as a
    // disagreement.
    if ((payload.avg_logprob && !std::isfinite(*payload.avg_logprob))
        || (evidence.avg_logprob && !std::isfinite(*evidence.avg_logprob)))
        return err(ErrorKind::invalid_argument, "tail provider avg_logprob must be finite");
    // Both copies must be absent, or both present and exactly equal; there is no tolerance for
    // rounding.
    if (payload.avg_logprob.has_value() != evidence.avg_logprob.has_value()
        || (payload.avg_logprob && *payload.avg_logprob != *evidence.avg_logprob))
        return err(ErrorKind::invalid_argument, "tail provider confidence disagrees with typed evidence");
    if (words && phrases)
        return err(ErrorKind::invalid_argument, "tail provider mixes word pins with phrase spans");
    if (words && evidence.segment_grain == TailSegmentGrain::Phrase)
        return err(ErrorKind::invalid_argument, "tail provider word pins require word-grain evidence");
    // An empty segment list leaves both flags false, so word-grain evidence is refused for it too.
    if (!words && evidence.segment_grain == TailSegmentGrain::Word)
        return err(ErrorKind::invalid_argument, "tail provider word-grain evidence has no word pins");
    return {};
}

} // namespace palavo::stt
