/*
 * Scores audio in half-second chunks and keeps those whose speech probability reaches the
 * threshold, either as packed samples with ranges or as statistics alone. The public entry points
 * differ only in what they pass to one shared scoring pass and which part of its result they hand
 * back. That pass borrows a detector from a per-thread slot, resets it, feeds it chunk after chunk
 * in order, and puts it back for the next call on the thread. Input that cannot be scored yields
 * an empty result with a reason string instead of an error.
 */
#include <palavo/vad/extract.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <palavo/base/log.h>
#include <palavo/base/pcm16.h>

namespace palavo::vad {

namespace {

struct ExtractSlot {
    std::uint32_t sample_rate;
    AccumulatingVad vad;
};

// Holds at most one idle detector per thread. Being thread-local it needs no lock, and a detector
// is never shared between threads through it.
thread_local std::optional<ExtractSlot> t_extract_slot;

// Tests run from high to low, so the first match wins. With a threshold of 0.5, 0.95 gives the
// full block, 0.6 the dark shade, 0.2 the light shade and 0.05 a space.
char const* sparkline_char(float probability, float threshold)
{
    if (probability >= 0.9f)
        return "█";
    if (probability >= threshold)
        return "▓";
    if (probability >= 0.1f)
        return "░";
    return " ";
}

IndexedSpeech no_speech(char const* reason)
{
    IndexedSpeech result;
    result.stats.no_speech_reason = reason;
    return result;
}

} // namespace

Result<AccumulatingVad> take_extract_vad(std::uint32_t sample_rate)
{
    // Emptying the slot first means a nested call on this thread, say from a scoring callback,
    // finds nothing here and builds its own detector instead of disturbing the one in use.
    auto slot = std::exchange(t_extract_slot, std::nullopt);
    if (slot && slot->sample_rate == sample_rate)
        return std::move(slot->vad);
    // A detector for another rate cannot be reused, so it is destroyed before its replacement is
    // built.
    slot.reset();
    return AccumulatingVad::create(sample_rate);
}

// Replaces whatever the slot holds. The detector keeps its stream state here, so whoever takes it
// next must reset it.
void return_extract_vad(std::uint32_t sample_rate, AccumulatingVad vad)
{
    t_extract_slot.reset();
    t_extract_slot.emplace(ExtractSlot { sample_rate, std::move(vad) });
}

std::string fine_sparkline_char(float probability)
{
    // NaN has to be replaced before the cast below, since clamp would let it through and
    // converting it to int is undefined.
    float const p = std::isnan(probability) ? 0.0f : std::clamp(probability, 0.0f, 1.0f);
    // Eight equal steps: 0.5 gives level 4, and 1.0 would give 8, so it is capped at 7.
    int const level = std::min(static_cast<int>(std::floor(p * 8.0f)), 7);
    // U+2581 + level, in UTF-8: E2 96 81..88.
    return std::string { '\xE2', '\x96', static_cast<char>(0x81 + level) };
}

namespace {

using ScoredCallback = std::function<void(std::span<float const>)>;

// A chunk's samples as floats: the chunk itself, or 16-bit samples converted
// into `buffer`.
std::span<float const> as_floats(std::span<float const> chunk, std::vector<float>&) { return chunk; }

// The returned view points into the buffer and lasts only until the next chunk is converted.
std::span<float const> as_floats(std::span<std::int16_t const> chunk, std::vector<float>& buffer)
{
    buffer.resize(chunk.size());
    pcm16_to_float(chunk, buffer);
    return buffer;
}

// The chunk followed by zeros up to `length`, in `buffer` (which may hold the
// chunk already).
std::span<float const> zero_padded(std::span<float const> chunk, std::size_t length, std::vector<float>& buffer)
{
    // Converted 16-bit samples already sit in the buffer, and assigning a vector from its own
    // elements is not allowed. The resize may move the storage, so callers must go on with the
    // returned view, not the old chunk.
    if (chunk.data() != buffer.data())
        buffer.assign(chunk.begin(), chunk.end());
    buffer.resize(length, 0.0f);
    return buffer;
}

// The scoring pass; `keep_speech` false keeps the ranges but copies no samples.
template<typename Sample>
IndexedSpeech extract(std::span<Sample const> samples, std::uint32_t sample_rate, bool keep_speech,
    ScoredCallback const* scored = nullptr, LastChunk last = LastChunk::as_is)
{
    if (samples.empty())
        return no_speech("vad_input_empty");
    if (sample_rate == 0)
        return no_speech("vad_invalid_sample_rate");
    std::uint64_t const chunk_length = static_cast<std::uint64_t>(sample_rate) * 500 / 1000;
    // A rate of 1 gives 500 / 1000 = 0 samples per chunk, and the loop below would never advance.
    // A rate of 2 gives 1 and passes.
    if (static_cast<std::uint64_t>(sample_rate) * 500 < 1000)
        return no_speech("vad_invalid_window_size");

    auto taken = take_extract_vad(sample_rate);
    if (!taken) {
        log::warn("palavo::vad", "extract_speech: AccumulatingVad init failed at {} Hz, returning no speech: {}",
            sample_rate, taken.error());
        return no_speech("vad_unavailable");
    }
    AccumulatingVad vad = std::move(*taken);
    // A reused detector still carries the recurrent state and leftover samples of the previous
    // recording.
    vad.reset();
    float const threshold = VadConfig::defaults().threshold;

    IndexedSpeech result;
    auto& stats = result.stats;
    if (keep_speech)
        result.speech.reserve(samples.size() / 2);
    std::uint64_t kept = 0;
    bool previous_was_speech = false;
    std::uint64_t const total = samples.size();
    std::vector<float> converted;
    for (std::uint64_t index = 0, offset = 0; offset < total; ++index, offset += chunk_length) {
        std::uint64_t length = std::min(chunk_length, total - offset);
        auto chunk = as_floats(samples.subspan(offset, length), converted);
        if (length < chunk_length && last == LastChunk::zero_padded) {
            chunk = zero_padded(chunk, chunk_length, converted);
            // The padded chunk now counts as full length, so it is scored even when its real part
            // is shorter than half a chunk.
            length = chunk_length;
        }
        bool keep = false;
        if (length * 2 < chunk_length) {
            // A short tail is not worth a score: it follows its predecessor.
            keep = previous_was_speech;
        } else {
            // This is the highest window probability in the chunk, so one speech window keeps the
            // whole half second. Windows do not line up with chunks: at 16 kHz the first 8000
            // samples complete 15 windows, and the remaining 320 start a window that counts for
            // the next chunk.
            float const probability = vad.feed_trace(chunk, stats.fine_probabilities);
            stats.window_probabilities.push_back(probability);
            stats.sparkline += sparkline_char(probability, threshold);
            ++stats.total_windows;
            keep = probability >= threshold;
            previous_was_speech = keep;
            if (keep)
                ++stats.speech_windows;
            if (scored && *scored)
                (*scored)(stats.window_probabilities);
        }
        if (keep) {
            SpeechIndexRange range;
            // Speech indices count kept samples, source indices count input samples. At 16 kHz
            // with chunks 0 and 2 kept, the second range is speech 8000 to 16000 and source 16000
            // to 24000. Neighbouring chunks stay separate ranges.
            range.speech_start = kept;
            if (keep_speech)
                result.speech.insert(result.speech.end(), chunk.begin(), chunk.end());
            kept += length;
            range.speech_end = kept;
            unsigned __int128 const start = static_cast<unsigned __int128>(index) * chunk_length;
            range.source_start = start > std::numeric_limits<std::uint64_t>::max()
                ? std::numeric_limits<std::uint64_t>::max()
                : static_cast<std::uint64_t>(start);
            range.source_end = range.source_start + length;
            result.ranges.push_back(range);
        }
        if (length < chunk_length)
            break;
    }
    return_extract_vad(sample_rate, std::move(vad));

    // Fine probabilities are per 512 samples at 16 kHz, 32 ms each, whatever the input rate.
    stats.fine_window_samples = SileroVad::window_samples;
    if (stats.total_windows > 0)
        stats.speech_pct = static_cast<float>(stats.speech_windows) / static_cast<float>(stats.total_windows) * 100.0f;
    // Without a scored chunk the input was shorter than half a chunk, which is reported apart from
    // audio that was scored and held no speech.
    if (kept == 0)
        stats.no_speech_reason = stats.total_windows > 0 ? "vad_no_speech_detected" : "vad_audio_too_short";
    for (float probability : stats.fine_probabilities)
        stats.fine_sparkline += fine_sparkline_char(probability);
    return result;
}

} // namespace

IndexedSpeech extract_speech_indexed(std::span<float const> samples, std::uint32_t sample_rate)
{
    return extract(samples, sample_rate, true);
}

VadExtractStats score_speech(std::span<float const> samples, std::uint32_t sample_rate)
{
    return std::move(extract(samples, sample_rate, false).stats);
}

VadExtractStats score_speech(std::span<float const> samples, std::uint32_t sample_rate, ScoredCallback const& scored,
    LastChunk last)
{
    return std::move(extract(samples, sample_rate, false, &scored, last).stats);
}

VadExtractStats score_speech(std::span<std::int16_t const> samples, std::uint32_t sample_rate, ScoredCallback const& scored,
    LastChunk last)
{
    // Samples are converted chunk by chunk, so a long recording is never held as floats in full.
    return std::move(extract(samples, sample_rate, false, &scored, last).stats);
}

ExtractedSpeech extract_speech(std::span<float const> samples, std::uint32_t sample_rate)
{
    auto indexed = extract_speech_indexed(samples, sample_rate);
    return { std::move(indexed.speech), std::move(indexed.stats) };
}

} // namespace palavo::vad
