// Long-form transcription: window planning on the detector's evidence, the
// window loop with its splits and refusals, and streaming of settled segments.
#include <palavo/whisper/longform.h>

#include <palavo/audio/resample.h>
#include <palavo/base/code_points.h>
#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/whisper/mel.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper::longform";
constexpr float sample_rate_16k = 16000.0f;
constexpr std::size_t energy_chunk_samples = 480'000; // 30 s
constexpr std::size_t language_samples = 480'000;
// These lengths are in seconds. For a window starting at 0 the end is sought between 20 (25 − 5)
// and 28, the maximum, since 25 + 5 lies beyond it.
constexpr float window_target = 25.0f;
constexpr float window_max = 28.0f;
constexpr float window_min_advance = 6.0f;
constexpr float cut_search = 5.0f;
// A window can be halved twice, so it ends up as at most four pieces.
constexpr std::uint8_t max_split_depth = 2;
constexpr float min_split_seconds = 2.0f;

std::string fmt_probability(std::optional<float> p)
{
    return p ? fmt::format("{}", *p) : std::string("none");
}

// [max(a, low), min(b, high)] when the span and the range meet.
std::optional<std::pair<float, float>> intersect(SilenceSpan const& span, float low, float high)
{
    float const s = std::max(span.start, low);
    float const e = std::min(span.end, high);
    // A span that only touches the range passes as a hit of zero length, which still names a
    // usable cut.
    if (s > e)
        return std::nullopt;
    return std::pair { s, e };
}

std::string without_whitespace(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            out.push_back(c);
    return out;
}

std::size_t to_sample(float seconds, std::size_t count)
{
    // 1.5 s becomes sample 24,000. Negative and NaN times give 0, and times past the end give
    // `count`, so the result is always a valid slice bound.
    double const s = std::round(double(seconds) * 16000.0);
    if (!(s > 0))
        return 0;
    return s >= double(count) ? count : static_cast<std::size_t>(s);
}

// The split point of a window with text but no timestamps: the latest middle
// of a silence in its middle third, else the least speech there.
std::pair<CutPoint, bool> split_point(DecodeWindow const& window, LongFormVadEvidence const& vad)
{
    // For a window from 0 to 27 the middle third is 9 to 18; a silence from 8 to 12 is clipped to
    // 9 to 12 and offers 10.5.
    float const third = (window.end - window.start) / 3.0f;
    float const low = window.start + third;
    float const high = window.end - third;
    std::optional<float> latest;
    for (auto const& span : vad.silences)
        if (auto hit = intersect(span, low, high)) {
            float const middle = (hit->first + hit->second) / 2.0f;
            if (!latest || middle > *latest)
                latest = middle;
        }
    if (latest)
        return { CutPoint { *latest, std::nullopt }, false };
    // The flag tells the caller that the split was forced, with no silence to place it in.
    return { least_speech_point(vad.probabilities, low, high, (window.start + window.end) / 2.0f), true };
}

pipeline::EnergyTimeline energy_of(LongFormDecoder& decoder, std::span<float const> samples)
{
    std::size_t const n_mels = decoder.mel_bins();
    // Each chunk's features come bin by bin, all frames of one bin and then the next. Chunks
    // cannot simply be appended to each other, so each bin collects its own frames first.
    std::vector<std::vector<float>> bins(n_mels);
    if (n_mels > 0)
        for (std::size_t offset = 0; offset < samples.size(); offset += energy_chunk_samples) {
            auto const chunk = samples.subspan(offset, std::min(energy_chunk_samples, samples.size() - offset));
            auto const features = decoder.features(chunk);
            std::size_t const frames = features.size() / n_mels;
            // Frames beyond the chunk's own audio are dropped; otherwise each chunk would push the
            // following ones later on the time line.
            std::size_t const keep = std::min(frames, chunk.size() / mel_hop);
            for (std::size_t r = 0; r < n_mels; ++r)
                bins[r].insert(bins[r].end(), features.begin() + std::ptrdiff_t(r * frames),
                    features.begin() + std::ptrdiff_t(r * frames + keep));
        }
    std::vector<float> values;
    // Joins the bins again in the layout of a single chunk, now with the frames of the whole
    // recording.
    for (auto& bin : bins)
        values.insert(values.end(), bin.begin(), bin.end());
    auto timeline = energy_timeline(values, n_mels, 10.0f);
    return { std::move(timeline.total), std::move(timeline.voice), 10 };
}

} // namespace

// Turns runs of quiet windows into time spans, each probability standing for half a second. With
// threshold 0.5, the values 0.9, 0.1, 0.2, 0.8 over 2 s give one span from 0.5 to 1.5.
std::vector<SilenceSpan> silence_spans_from_vad_probabilities(std::span<float const> probabilities, float threshold,
    float total_seconds)
{
    std::vector<SilenceSpan> spans;
    if (probabilities.empty() || !std::isfinite(threshold) || !(total_seconds > 0.0f))
        return spans;
    // A NaN or infinite reading is not quiet, so it ends a run instead of being taken for silence.
    auto const quiet = [&](float p) { return std::isfinite(p) && p < threshold; };
    for (std::size_t i = 0; i < probabilities.size();) {
        if (!quiet(probabilities[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < probabilities.size() && quiet(probabilities[j]))
            ++j;
        float const start = 0.5f * float(i);
        // The last window may reach past the audio, so the span is cut at the end; one lying
        // wholly beyond it is dropped below.
        float const end = std::min(0.5f * float(j), total_seconds);
        if (end > start)
            spans.push_back({ start, end });
        i = j;
    }
    return spans;
}

// Finds the quietest half-second window that overlaps [low, high] and returns the middle of the
// overlapping part. Equal probabilities are settled by the distance to `preferred`, then by the
// earlier time, so the result is deterministic.
CutPoint least_speech_point(std::span<float const> probabilities, float low, float high, float preferred)
{
    std::optional<CutPoint> best;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        float const p = probabilities[i];
        if (!std::isfinite(p))
            continue;
        // The window is clipped to the range: with low = 20.2, the one from 20.0 to 20.5 offers
        // 20.35, so a candidate does not fall outside the range.
        float const s = std::max(0.5f * float(i), low);
        float const e = std::min(0.5f * float(i + 1), high);
        if (!(s < e))
            continue;
        CutPoint candidate { (s + e) / 2.0f, p };
        if (!best) {
            best = candidate;
            continue;
        }
        // `best` only ever holds candidates made above, so its probability is set.
        float const bp = *best->speech_probability;
        if (p != bp) {
            if (p < bp)
                best = candidate;
            continue;
        }
        float const d = std::abs(candidate.seconds - preferred);
        float const bd = std::abs(best->seconds - preferred);
        if (d < bd || (d == bd && candidate.seconds < best->seconds))
            best = candidate;
    }
    if (best)
        return *best;
    // No usable reading in the range: the preferred time is taken, pulled into the range, and the
    // missing probability shows that it was not measured.
    return { std::max(low, std::min(preferred, high)), std::nullopt };
}

// Covers the audio with windows of at most 28 s that overlap their neighbours. With 60 s of audio
// and a silence from 24 to 26, the first window ends at 25; the next start is sought between 17
// and just under 25, and lands at about 24.5, the middle of the silence's part in that range.
std::vector<DecodeWindow> plan_decode_windows(float duration, LongFormVadEvidence const& vad)
{
    std::vector<DecodeWindow> windows;
    if (!std::isfinite(duration) || !(duration > 0.0f))
        return windows;
    float const d = duration;
    std::vector<SilenceSpan> spans;
    for (auto const& span : vad.silences) {
        // Spans are limited to the audio, so no cut taken from them can lie outside it.
        SilenceSpan clamped { std::clamp(span.start, 0.0f, d), std::clamp(span.end, 0.0f, d) };
        // A NaN bound compares false everywhere: such a span is dropped too.
        if (clamped.end > clamped.start)
            spans.push_back(clamped);
    }

    float start = 0.0f;
    for (;;) {
        if (start >= d)
            break;
        // What remains fits one window, which therefore runs to the very end.
        if (d - start <= window_max) {
            windows.push_back({ start, d, 0 });
            break;
        }
        // The end cut: nearest silence to start + 25, else the least speech.
        float const target = start + window_target;
        float low = std::max(start + window_min_advance, target - cut_search);
        float high = std::min({ start + window_max, target + cut_search, d });
        std::optional<float> proposal;
        for (auto const& span : spans)
            if (auto hit = intersect(span, low, high)) {
                // The point of the silence closest to the target: the target itself if it lies
                // inside, else the nearer edge.
                float const p = std::clamp(target, hit->first, hit->second);
                if (!proposal || std::abs(p - target) < std::abs(*proposal - target))
                    proposal = p;
            }
        CutPoint end_cut { proposal.value_or(0.0f), std::nullopt };
        bool const end_forced = !proposal;
        if (end_forced)
            end_cut = least_speech_point(vad.probabilities, low, high, target);
        float const end = std::min({ end_cut.seconds, start + window_max, d });
        windows.push_back({ start, end, 0 });

        // The next start: the latest silence in the overlap, else the least speech.
        float const preferred = std::max(end - cut_search, 0.0f);
        // From the earliest start allowed, a window of the full 28 s still reaches 25 s past the
        // preferred start, or the end of the audio. The second term keeps each start at least 6 s
        // after the last.
        low = std::max({ std::min(preferred + window_target, d) - window_max, start + window_min_advance, 0.0f });
        // One sample before the end, so that the next window starts inside this one and no audio
        // falls between them.
        high = end - 1.0f / sample_rate_16k;
        if (low > high)
            break;
        std::optional<float> latest;
        for (auto const& span : spans)
            if (auto hit = intersect(span, low, high)) {
                float const middle = (hit->first + hit->second) / 2.0f;
                if (!latest || middle > *latest)
                    latest = middle;
            }
        CutPoint next { latest.value_or(0.0f), std::nullopt };
        bool const start_forced = !latest;
        if (start_forced)
            next = least_speech_point(vad.probabilities, low, high, preferred);
        log::debug(log_target,
            "planned VAD-aligned long-file window seam window_start={} window_end={} next_start={} end_forced={} "
            "start_forced={} end_speech_probability={} start_speech_probability={}",
            start, end, next.seconds, end_forced, start_forced, fmt_probability(end_cut.speech_probability),
            fmt_probability(next.speech_probability));
        // Every start must lie after the one before, or the loop would not end; a NaN stops it
        // too.
        if (!(next.seconds > start))
            break;
        start = next.seconds;
    }
    log::debug(log_target, "planned VAD-aligned long-file decode windows window_count={} silence_span_count={}",
        windows.size(), spans.size());
    return windows;
}

bool debug_tokens_enabled()
{
    auto value = env_utf8("PALAVO_DEBUG_TOKENS");
    if (!value)
        return false;
    // Unset, 0 and false in any letter case mean off.
    return *value != "0" && ascii_lower(*value) != "false";
}

// Decodes planned windows in time order and merges each into one transcript. Windows whose text
// has no timestamps are split and retried, or recorded as refused. An error from the decoder, the
// merge, the observer or the control ends the pass; failed word alignment does not.
Result<RawTranscript> transcribe_long_pass(LongFormDecoder& decoder, std::span<float const> samples,
    std::uint32_t sample_rate, std::optional<std::string_view> language, LongFormVadEvidence const& vad,
    SegmentObserver const& observer, LocalExecutionControl const& control)
{
    TRY(control.check());
    auto resampled = audio::resample_to_16k(samples, sample_rate);
    if (!resampled)
        return err(resampled.error().to_error());
    auto const& audio = *resampled;
    if (audio.empty()) {
        log::debug(log_target, "Skipping long transcription: empty audio after resampling");
        return RawTranscript {};
    }
    bool const debug_tokens = debug_tokens_enabled();

    std::optional<std::string> detected;
    if (!language) {
        // Detection hears at most the first 30 s, and its answer then holds for every window.
        detected = TRY(decoder.detect_language(
            std::span(audio).first(std::min(audio.size(), language_samples)), control));
        log::info(log_target, "Detected language: {}", *detected);
        // `language` is a view into `detected`, which is why that string is declared at function
        // scope.
        language = *detected;
    }

    float const total_secs = float(audio.size()) / sample_rate_16k;
    auto const planned = plan_decode_windows(total_secs, vad);
    auto energy = energy_of(decoder, audio);

    // Last window at the bottom: the top is always the earliest undecoded one.
    std::vector<DecodeWindow> stack(planned.rbegin(), planned.rend());
    AccumulatedTranscript accumulated;
    RawTranscript result;
    float coverage_end = 0.0f;
    // Starts as true so that the first window, which has no predecessor, is not treated as
    // following one without word times.
    bool previous_had_words = true;
    double logprob_sum = 0.0;
    std::size_t logprob_count = 0;
    float max_ratio = 0.0f;
    std::size_t delivered = 0;

    // Segments ending before every pending window starts can no longer change.
    auto const deliver_until = [&](std::optional<float> bound) -> Result<void> {
        // Delivery is in order and each segment goes out once. It stops at the first segment
        // ending after the bound, even if a later one ends before it, and `delivered` moves on
        // only once the observer has accepted the batch.
        std::size_t end = std::min(delivered, accumulated.segments.size());
        while (end < accumulated.segments.size() && (!bound || accumulated.segments[end].end_ts <= *bound))
            ++end;
        if (end > delivered) {
            TRY(observer(std::span(accumulated.segments).subspan(delivered, end - delivered)));
            delivered = end;
        }
        return {};
    };

    while (!stack.empty()) {
        auto const window = stack.back();
        stack.pop_back();
        TRY(control.check());
        std::size_t const s = to_sample(window.start, audio.size());
        std::size_t const e = to_sample(window.end, audio.size());
        // A window that rounds to no samples is skipped without reaching the decoder.
        if (s >= e)
            continue;

        auto decoded = TRY(decoder.decode_window(std::span(audio).subspan(s, e - s), language, debug_tokens, control));
        TRY(control.check());

        std::optional<std::vector<TranscriptSegment>> words;
        // Has to follow decode_window directly, since it aligns the window just decoded. An error
        // here costs only the word times.
        auto aligned = decoder.align_window(language);
        if (!aligned) {
            log::warn(log_target,
                "file_word_times_unavailable: retaining timestamped phrase segments window_start={} window_end={} "
                "error={}",
                window.start, window.end, aligned.error().to_string());
        } else if (aligned->has_value()) {
            std::string joined;
            for (auto const& word : **aligned)
                joined += word.text;
            // Word times are used only if the words add up to the decoded text. Whitespace is
            // ignored, as the two may space their pieces differently.
            if (without_whitespace(joined) != without_whitespace(decoded.text))
                log::warn(log_target,
                    "file_word_times_incomplete: retaining timestamped phrase segments window_start={} "
                    "window_end={}",
                    window.start, window.end);
            else
                words = std::move(**aligned);
        }
        TRY(control.check());

        auto const trimmed_text = trim(decoded.text);
        // Text without segments cannot be placed in time, so it is never merged as it stands.
        if (decoded.segments.empty() && !trimmed_text.empty()) {
            if (window.split_depth < max_split_depth && window.end - window.start >= min_split_seconds) {
                auto const [split, forced] = split_point(window, vad);
                std::uint8_t const depth = window.split_depth + 1;
                log::warn(log_target,
                    "long-file window decoded words without a closed timestamp span; retrying as two halves "
                    "window_start={} window_end={} chars={} split={} split_at={} start_forced={} "
                    "speech_probability={}",
                    window.start, window.end, code_point_count(trimmed_text), depth, split.seconds, forced,
                    fmt_probability(split.speech_probability));
                // The later half goes in first, so that the earlier one is on top and is decoded
                // next. A window from 0 to 27 split at 13 leaves 0 to 13 above 13 to 27.
                stack.push_back({ split.seconds, window.end, depth });
                stack.push_back({ window.start, split.seconds, depth });
            } else {
                // The text is given up and its span is reported in the result, so that a caller
                // can tell a gap from silence.
                result.refused_windows.push_back({ window.start, window.end });
                log::warn(log_target,
                    "long-file window refused: words without timestamp provenance after retries; this span is "
                    "missing from the transcript window_start={} window_end={} chars={} refused_windows={}",
                    window.start, window.end, code_point_count(trimmed_text), result.refused_windows.size());
            }
            // Neither coverage nor the quality figures are touched by a split or refused window.
            continue;
        }

        if (decoded.avg_logprob) {
            // Each window counts equally in the final mean, whatever its length.
            logprob_sum += *decoded.avg_logprob;
            ++logprob_count;
        }
        if (decoded.compression_ratio)
            max_ratio = std::max(max_ratio, *decoded.compression_ratio);
        // Taken from the rounded sample index, since the decoder's times count from the first
        // sample it was given.
        float const offset = float(s) / sample_rate_16k;
        for (auto& segment : decoded.segments) {
            segment.start_ts += offset;
            segment.end_ts += offset;
        }
        if (words)
            for (auto& word : *words) {
                word.start_ts += offset;
                word.end_ts += offset;
            }

        // Audio before this point is already covered by earlier windows. If they reached 25 and
        // this one starts at 24.5, the bound is 25; without an overlap it is the window's own
        // start.
        float const ownership_bound = std::max(coverage_end, window.start);
        // Windows come in order of their start, so a range that ended by now cannot meet this
        // window or a later one.
        std::erase_if(accumulated.admitted, [&](auto const& range) { return range.second <= window.start; });
        std::optional<std::vector<TranscriptSegment>> seam_words;
        // Word times are used at the seam only when both sides have them; otherwise the merge gets
        // none.
        if (!previous_had_words)
            log::warn(log_target,
                "file_seam_prior_word_times_unavailable: retaining segment-end ownership overlap_end_secs={}",
                ownership_bound);
        else
            seam_words = words;

        auto added = merge_chunk_transcripts(accumulated, decoded, seam_words, window.start, ownership_bound,
            window.end, vad);
        if (!added)
            return err(std::move(added.error())
                    .context(fmt::format("long-file window {:.2f}-{:.2f}s (overlap_end {:.2f}s, {} segments, {} chars)",
                        window.start, window.end, ownership_bound, decoded.segments.size(),
                        code_point_count(decoded.text))));
        append_merged_segments(accumulated, std::move(*added));
        coverage_end = std::max(coverage_end, window.end);
        previous_had_words = words.has_value();

        // The earliest pending start limits delivery: if the next window begins at 24.5, a segment
        // ending at 23 goes out and one ending at 24.8 waits. With nothing pending the bound is
        // infinite.
        float bound = std::numeric_limits<float>::infinity();
        for (auto const& pending : stack)
            bound = std::min(bound, pending.start);
        TRY(deliver_until(bound));
    }
    // Needed because the loop's last window may have been skipped or refused, which bypasses the
    // delivery above.
    TRY(deliver_until(std::nullopt));
    if (!result.refused_windows.empty())
        log::warn(log_target,
            "long-file transcript assembled with refused windows; the missing spans are logged above "
            "refused_windows={} total_secs={}",
            result.refused_windows.size(), total_secs);

    result.text = std::string(trim(accumulated.text));
    result.segments = std::move(accumulated.segments);
    result.energy = std::move(energy);
    // Without any window that reported a value the mean stays unset, which also avoids a division
    // by zero.
    if (logprob_count > 0)
        result.avg_logprob = float(logprob_sum / double(logprob_count));
    if (max_ratio > 0.0f)
        result.compression_ratio = max_ratio;
    return result;
}

} // namespace palavo::whisper
