// The seam between consecutive long-form windows: the overlap is described
// twice, so each stretch of audio must be kept from exactly one side. With
// measured words on both sides the overlap is cut at a silence (or the least
// speech) and each word near the cut is kept unless the other side describes
// the same moment; otherwise whole phrase segments are owned by their ends.
#include <palavo/whisper/longform.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>

#include <algorithm>
#include <cmath>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper::seam";
// In seconds. Two ranges up to this far apart still count as the same moment.
constexpr float near_gap = 0.2f;

using Range = std::pair<float, float>;

// Words are assigned to a side of the cut by their middle, so a word that straddles the cut still
// belongs to exactly one side.
float middle(float start, float end)
{
    return (start + end) / 2.0f;
}

// The smallest range holding every counted item.
struct Cover {
    std::size_t count { 0 };
    std::optional<Range> range;

    void add(float start, float end)
    {
        ++count;
        range = range ? Range { std::min(range->first, start), std::max(range->second, end) } : Range { start, end };
    }
    std::string describe() const
    {
        return range ? fmt::format("{}-{}", range->first, range->second) : std::string("none");
    }
};

// Exact float comparison works here because an admitted range is copied from the same word that is
// later appended as a segment. Rounding or shifting either copy would break the match.
bool is_admitted(std::vector<Range> const& admitted, TranscriptSegment const& segment)
{
    return std::any_of(admitted.begin(), admitted.end(),
        [&](Range const& r) { return r.first == segment.start_ts && r.second == segment.end_ts; });
}

// Keeps a window segment whole if it ends after the bound, even when it starts before it. With a
// bound of 30.0, a segment 29.0-30.0 is dropped and 29.5-31.0 is kept. No admitted ranges are
// recorded, so a later merge whose overlap touches these segments also falls back to this rule.
std::vector<TranscriptSegment> segment_end_rule(RawTranscript const& window, float ownership_bound)
{
    log::warn(log_target, "file_seam_word_times_unavailable: using segment-end ownership overlap_end_secs={} segments={}",
        ownership_bound, window.segments.size());
    std::vector<TranscriptSegment> added;
    for (auto const& segment : window.segments)
        if (segment.end_ts > ownership_bound)
            added.push_back(segment);
    return added;
}

} // namespace

bool ranges_near(float a_start, float a_end, float b_start, float b_end)
{
    // For ordered ranges at most one difference is positive, and overlapping ranges give 0. For
    // 1.0-1.5 and 1.6-2.0 the gap is 0.1, which is near; if the second began at 1.8 the gap would
    // be 0.3, which is not.
    float const gap = std::max({ a_start - b_end, b_start - a_end, 0.0f });
    return gap <= near_gap;
}

// Erases superseded prior words from the accumulated transcript and returns the window's share
// without appending it. The caller must pass that result to append_merged_segments before the next
// merge: until then the text is stale and newly admitted ranges have no segment. Every error
// return comes before the first change, so a failed merge leaves the accumulated transcript as it
// was.
Result<std::vector<TranscriptSegment>> merge_chunk_transcripts(AccumulatedTranscript& accumulated,
    RawTranscript const& window, std::optional<std::vector<TranscriptSegment>> const& window_words,
    float overlap_start, float ownership_bound, float window_end, LongFormVadEvidence const& vad)
{
    if (!accumulated.text.empty() && accumulated.segments.empty())
        return err("overlap assembly requires segment provenance for accumulated text");
    bool const window_text_empty = trim(window.text).empty();
    if (window_text_empty && window.segments.empty())
        return std::vector<TranscriptSegment> {};
    if (!window_text_empty && window.segments.empty())
        return err("overlap assembly refused non-empty decode without timestamped segments");
    // Each admitted range must match a segment exactly, otherwise the word bookkeeping and the
    // transcript have drifted apart.
    for (auto const& range : accumulated.admitted)
        if (std::none_of(accumulated.segments.begin(), accumulated.segments.end(), [&](TranscriptSegment const& s) {
                return s.start_ts == range.first && s.end_ts == range.second;
            }))
            return err("file seam word coverage requires an admitted segment for every range");

    // Limits the contested stretch to audio the window reaches, and never lets it end before it
    // starts. With an overlap start of 28.0 and a bound of 30.0, a window ending at 29.2 gives
    // 29.2, and one ending at 27.0 gives 28.0, an empty stretch.
    float const ownership_end = std::max(std::min(ownership_bound, window_end), overlap_start);
    if (!window_words)
        return segment_end_rule(window, ownership_bound);
    // One prior segment without measured word times inside the contested stretch is enough to rule
    // out a word-level cut. The strict comparisons let segments that only touch its edges pass.
    bool const unmeasured_prior = std::any_of(accumulated.segments.begin(), accumulated.segments.end(),
        [&](TranscriptSegment const& s) {
            return s.start_ts < ownership_end && s.end_ts > overlap_start && !is_admitted(accumulated.admitted, s);
        });
    if (unmeasured_prior) {
        log::warn(log_target,
            "file_seam_prior_word_times_unavailable: retaining segment-end ownership overlap_end_secs={}",
            ownership_bound);
        return segment_end_rule(window, ownership_bound);
    }

    auto const& words = *window_words;
    // The negated comparison also rejects a NaN end time, since comparing with NaN is always
    // false.
    for (auto const& word : words)
        if (!std::isfinite(word.start_ts) || !(word.end_ts > word.start_ts) || trim(word.text).empty())
            return err("file seam requires positive measured word ranges");
    if (!std::isfinite(overlap_start) || !(overlap_start <= window_end) || !std::isfinite(window_end)
        || !std::isfinite(ownership_bound))
        return err("file seam requires a bounded overlap interval");

    // The cut: the silence nearest the middle of the contested stretch, else its least speech.
    float const preferred = middle(overlap_start, ownership_end);
    std::optional<float> proposal;
    for (auto const& span : vad.silences) {
        // Silences are clipped to the contested stretch before their middle is taken. For a
        // stretch 28.0-30.0 the preferred point is 29.0: a silence 27.5-28.4 proposes 28.2, 0.8
        // away, and one at 29.2-29.6 proposes 29.4, 0.4 away, which wins. On a tie the earlier
        // entry stays.
        float const s = std::max(span.start, overlap_start);
        float const e = std::min(span.end, ownership_end);
        if (s > e)
            continue;
        float const p = middle(s, e);
        if (!proposal || std::abs(p - preferred) < std::abs(*proposal - preferred))
            proposal = p;
    }
    // The 0.0 is only a filler, replaced below when no silence was found. A cut at a silence
    // carries no speech probability.
    CutPoint cut { proposal.value_or(0.0f), std::nullopt };
    bool cut_forced = false;
    if (!proposal) {
        cut = least_speech_point(vad.probabilities, overlap_start, ownership_end, preferred);
        cut_forced = ownership_end > overlap_start;
    }

    // Prior side: the admitted words before the cut own their audio; an
    // admitted word after it gives way only to a window word describing the
    // same moment.
    std::vector<Range> prior_before;
    // Taken before anything is erased. Prior words use a strict comparison and window words the
    // opposite one, so a word centred exactly on the cut falls on the window's side.
    for (auto const& range : accumulated.admitted)
        if (middle(range.first, range.second) < cut.seconds)
            prior_before.push_back(range);
    std::vector<Range> next_after;
    for (auto const& word : words)
        if (middle(word.start_ts, word.end_ts) >= cut.seconds)
            next_after.emplace_back(word.start_ts, word.end_ts);
    Cover kept, discarded_prior, discarded_next, admitted_words;
    // Only admitted words centred from the cut up to the ownership end can be erased. With a cut
    // at 29.0, a prior word 29.1-29.3 is removed if the window has a word 29.4-29.7, as the gap is
    // about 0.1. With no window word near, it stays, so speech heard by one side only is not lost.
    std::erase_if(accumulated.segments, [&](TranscriptSegment const& s) {
        float const m = middle(s.start_ts, s.end_ts);
        if (!(m >= cut.seconds && m < ownership_end) || !is_admitted(accumulated.admitted, s))
            return false;
        bool const described = std::any_of(next_after.begin(), next_after.end(),
            [&](Range const& r) { return ranges_near(s.start_ts, s.end_ts, r.first, r.second); });
        (described ? discarded_prior : kept).add(s.start_ts, s.end_ts);
        return described;
    });
    // Drops the ranges whose segments were just erased, restoring the match checked on entry. This
    // must run before the window's words are admitted below, because those have no segments yet
    // and would be removed too.
    std::erase_if(accumulated.admitted, [&](Range const& r) {
        return std::none_of(accumulated.segments.begin(), accumulated.segments.end(),
            [&](TranscriptSegment const& s) { return s.start_ts == r.first && s.end_ts == r.second; });
    });

    // Next side: a window word before the cut is dropped when a prior word is
    // near it; every other word is admitted.
    std::vector<TranscriptSegment> added;
    // Mirrors the prior side. With a cut at 29.0, a window word 28.7-28.9 is dropped if a prior
    // word 28.5-28.8 exists, since they overlap.
    for (auto const& word : words) {
        if (middle(word.start_ts, word.end_ts) < cut.seconds) {
            bool const described = std::any_of(prior_before.begin(), prior_before.end(),
                [&](Range const& r) { return ranges_near(word.start_ts, word.end_ts, r.first, r.second); });
            if (described) {
                discarded_next.add(word.start_ts, word.end_ts);
                continue;
            }
            // Counts only window words rescued from before the cut; those after it appear in the
            // admitted count alone.
            kept.add(word.start_ts, word.end_ts);
        }
        accumulated.admitted.emplace_back(word.start_ts, word.end_ts);
        admitted_words.add(word.start_ts, word.end_ts);
        added.push_back(word);
    }

    log::debug(log_target,
        "file_seam_window_ownership: alternate descriptions of overlap PCM withheld overlap_start_secs={} "
        "overlap_end_secs={} ownership_end_secs={} cut_secs={} cut_forced={} speech_probability={} "
        "admitted_words={} kept_words={} kept_range={} kept_reason=\"kept: no alternate description\" "
        "discarded_prior_words={} discarded_prior_range={} discarded_next_words={} discarded_next_range={}",
        overlap_start, ownership_bound, ownership_end, cut.seconds, cut_forced,
        cut.speech_probability ? fmt::format("{}", *cut.speech_probability) : std::string("none"),
        admitted_words.count, kept.count, kept.describe(), discarded_prior.count, discarded_prior.describe(),
        discarded_next.count, discarded_next.describe());
    return added;
}

// Completes a merge by adding the returned segments and bringing order and text back in line with
// them.
void append_merged_segments(AccumulatedTranscript& accumulated, std::vector<TranscriptSegment> added)
{
    for (auto& segment : added)
        accumulated.segments.push_back(std::move(segment));
    // Sorting is needed because a rescued word from either side can fall between words of the
    // other. Being stable, it keeps earlier segments ahead of new ones with identical times.
    std::stable_sort(accumulated.segments.begin(), accumulated.segments.end(),
        [](TranscriptSegment const& a, TranscriptSegment const& b) {
            if (a.start_ts != b.start_ts)
                return a.start_ts < b.start_ts;
            return a.end_ts < b.end_ts;
        });
    // The text is rebuilt from all segments rather than extended, because the merge may have
    // erased words that the old text still contains. Blank segments stay in the list but add
    // neither text nor an extra space.
    std::string text;
    for (auto const& segment : accumulated.segments) {
        auto const piece = trim(segment.text);
        if (piece.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += piece;
    }
    accumulated.text = std::move(text);
}

} // namespace palavo::whisper
