/*
 * Measures the loudness of a capture chunk by chunk and turns it into a receipt that says whether
 * the speech was too quiet. push_samples updates the totals, sorts each chunk into voiced, quiet
 * or dead and, when an energy owner is bound, passes the samples to hop_step, which cuts them into
 * 20 ms hops for that owner. finalize reads the totals without changing them and combines them
 * with a description of the capture path. That description can come from a process-wide slot
 * filled by publish_open_capture_path. emit_capture_level_receipt logs the result and raises a
 * warning event for low captures.
 */
#include <palavo/energy/capture_level.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::energy {

namespace {

constexpr float clipping_level = 0.99f;
constexpr float default_low_db = -52.0f;
constexpr float negative_infinity = -std::numeric_limits<float>::infinity();

// Zero, negative and non-finite input gives minus infinity, which later code reads as "no level"
// through isfinite. A linear 0.1 gives -20 dB.
float level_db(float linear)
{
    if (!(std::isfinite(linear) && linear > 0.0f))
        return negative_infinity;
    return 20.0f * std::log10(linear);
}

Guarded<std::optional<CapturePathMeta>>& open_path_slot()
{
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe, so there is no start-up order to respect.
    static Guarded<std::optional<CapturePathMeta>> slot;
    return slot;
}

} // namespace

// Picks the first non-blank name: the opened device, then the configured input, then the fixed
// text. A channel count of 0 becomes 1.
CapturePathMeta CapturePathMeta::from_open_path(std::uint32_t sample_rate, std::uint16_t channels,
    std::optional<std::string_view> device_name, std::optional<std::string_view> configured_input)
{
    CapturePathMeta meta;
    if (auto name = trimmed_non_empty(device_name))
        meta.device = std::move(*name);
    else if (auto preferred = trimmed_non_empty(configured_input))
        meta.device = std::move(*preferred);
    else
        meta.device = "system_default";
    meta.sample_rate = sample_rate;
    meta.channels = std::max<std::uint16_t>(channels, 1);
    return meta;
}

// Lets the last published path fill what the caller does not know. `configured_input` matters only
// when nothing has been published, because otherwise the published device takes its place.
CapturePathMeta CapturePathMeta::resolve(std::uint32_t sample_rate, std::uint16_t channels,
    std::optional<std::string_view> device_name, std::optional<std::string_view> configured_input)
{
    auto published = last_open_capture_path();
    if (!published)
        return from_open_path(sample_rate, channels, device_name, configured_input);
    CapturePathMeta meta;
    if (auto name = trimmed_non_empty(device_name))
        meta.device = std::move(*name);
    else
        meta.device = published->device;
    meta.sample_rate = sample_rate != 0 ? sample_rate : published->sample_rate;
    // The larger count wins, so 1 from the caller and 2 from the published path give 2, while a
    // rate from the caller wins whenever it is not 0.
    meta.channels = std::max({ channels, published->channels, std::uint16_t(1) });
    return meta;
}

void publish_open_capture_path(CapturePathMeta meta)
{
    open_path_slot().set(std::move(meta));
}

std::optional<CapturePathMeta> last_open_capture_path()
{
    return open_path_slot().get();
}

// Takes the median of linear levels and converts it afterwards; averaging decibels would give
// another result for an even count. For 0.1 and 0.3 the median is 0.2, about -14.0 dB. An empty
// list gives minus infinity.
float median_db(std::span<float const> levels)
{
    if (levels.empty())
        return negative_infinity;
    std::vector<float> sorted(levels.begin(), levels.end());
    // strong_order is a total order even with NaN in the list, where a plain less-than would break
    // the rules of sort.
    std::ranges::sort(sorted, [](float a, float b) { return std::strong_order(a, b) < 0; });
    std::size_t mid = sorted.size() / 2;
    float median = sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0f;
    return level_db(median);
}

// Reads the threshold from the environment at each call and falls back to the default unless the
// whole text is a finite negative number. "-48" is taken, while "-48dB", "0" and an empty text
// give -52.
float capture_level_low_db()
{
    char const* raw = std::getenv("PALAVO_CAPTURE_LEVEL_LOW_DB");
    if (!raw)
        return default_low_db;
    std::string_view text = trim(raw);
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    float value = 0.0f;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return default_low_db;
    if (!std::isfinite(value) || !(value < 0.0f))
        return default_low_db;
    return value;
}

Result<CaptureLevelAccumulator> CaptureLevelAccumulator::bound_to_at_rate(CaptureEnergyOwner const& owner, std::uint32_t sample_rate)
{
    if (sample_rate == 0)
        return err(ErrorKind::invalid_argument, "capture rate must be positive");
    CaptureLevelAccumulator accumulator;
    // 320 samples at 16000 Hz. The lower bound of 1 covers rates below 50, where the division
    // gives 0 and hop_step could not advance.
    accumulator.m_hop_samples = std::max<std::size_t>(sample_rate / 50, 1);
    accumulator.m_energy = owner;
    return accumulator;
}

// Takes one chunk of any size. The chunk is the unit for medians and dropouts, so the way the
// caller splits the audio affects those figures; the hops do not depend on it once they are full.
void CaptureLevelAccumulator::push_samples(std::span<float const> samples)
{
    // An empty chunk would divide by zero in the rms below.
    if (samples.empty())
        return;
    std::uint64_t zeros = 0;
    std::uint64_t clipped = 0;
    double sum_squares = 0.0;
    for (float x : samples) {
        // A non-finite sample counts as digital zero in these totals. hop_step reads the original
        // samples and treats them differently, reporting them apart and ending a zero run.
        float a = std::isfinite(x) ? std::fabs(x) : 0.0f;
        if (a <= digital_zero_level)
            ++zeros;
        if (a >= clipping_level)
            ++clipped;
        sum_squares += double(a) * double(a);
        m_peak = std::max(m_peak, a);
    }
    m_sample_count += samples.size();
    float rms = float(std::sqrt(sum_squares / double(samples.size())));

    // m_hop_samples is set together with m_energy in bound_to_at_rate, so this test also guards
    // the use of m_energy in hop_step.
    if (m_hop_samples)
        hop_step(samples);

    m_digital_zero_samples += zeros;
    m_clipping_samples += clipped;
    m_chunk_levels.push_back(rms);

    bool all_dead = zeros == samples.size();
    // Dead chunks become dropouts only when voiced chunks lie on both sides with no quiet chunk
    // between. Voiced, dead, dead, voiced counts 2; voiced, dead, quiet, voiced counts 0, since
    // the quiet chunk clears the pending count. Dead chunks at the start or the end of a capture
    // are not counted.
    if (rms >= voiced_floor_rms && !all_dead) {
        if (m_voiced_seen)
            m_dropout_blocks += m_pending_dead_blocks;
        m_voiced_levels.push_back(rms);
        m_voiced_seen = true;
        m_pending_dead_blocks = 0;
    } else if (rms < voiced_floor_rms && rms > digital_zero_level && !all_dead) {
        m_quiet_levels.push_back(rms);
        m_pending_dead_blocks = 0;
    } else if (m_voiced_seen) {
        ++m_pending_dead_blocks;
    }
}

// Cuts chunks into hops of fixed size and keeps the unfinished hop in members between calls. With
// 320-sample hops and chunks of 300, the first call records 0-300, the second widens it to 0-320
// and then records 320-600.
void CaptureLevelAccumulator::hop_step(std::span<float const> samples)
{
    std::size_t const hop = *m_hop_samples;
    // One millisecond of samples at this hop size (a hop is 20 ms).
    std::uint64_t const zero_run_threshold = (std::uint64_t(hop) * 50 + 999) / 1000;
    std::size_t offset = 0;
    while (offset < samples.size()) {
        // m_hop_filled is below `hop` here because a full hop is reset at the end of the loop, so
        // n is at least 1 and the loop makes progress.
        std::size_t n = std::min(hop - m_hop_filled, samples.size() - offset);
        for (float x : samples.subspan(offset, n)) {
            bool finite = std::isfinite(x);
            if (finite && std::fabs(x) <= digital_zero_level)
                ++m_zero_run;
            else
                m_zero_run = 0;
            if (m_zero_run >= zero_run_threshold)
                m_hop_zero_run_flag = true;
            if (finite)
                m_hop_sum_squares += double(x) * double(x);
            else
                ++m_hop_non_finite;
        }
        m_hop_filled += n;
        offset += n;
        // Non-finite samples add nothing to the sum but still count in the divisor. Their number
        // goes to record_hop, which marks the capture.
        float rms = float(std::sqrt(m_hop_sum_squares / double(m_hop_filled)));
        // A filling hop is recorded as a partial hop and widened in place later.
        m_energy->record_hop(m_hop_start, m_hop_start + m_hop_filled, m_hop_non_finite, m_hop_zero_run_flag, rms);
        // m_zero_run is left out of this reset so that a run can cross a hop border. Ten zeros at
        // the end of one hop and six at the start of the next reach 16 and flag the second hop.
        if (m_hop_filled == hop) {
            m_hop_start += hop;
            m_hop_filled = 0;
            m_hop_sum_squares = 0.0;
            m_hop_non_finite = 0;
            m_hop_zero_run_flag = false;
        }
    }
}

// Can be called while samples are still arriving, as it changes no member. Rate and channels are
// copied from `meta` and are not checked against the hop size.
CaptureLevelReceipt CaptureLevelAccumulator::finalize(CapturePathMeta const& meta) const
{
    CaptureLevelReceipt receipt;
    receipt.device = meta.device;
    receipt.sample_rate = meta.sample_rate;
    receipt.channels = meta.channels;
    receipt.sample_count = m_sample_count;
    receipt.digital_zero_samples = m_digital_zero_samples;
    // Counts each sample that is not digital zero, so quiet background is included, while the
    // median below uses voiced chunks only.
    receipt.active_speech_samples = m_sample_count > m_digital_zero_samples ? m_sample_count - m_digital_zero_samples : 0;
    receipt.clipping_samples = m_clipping_samples;
    receipt.dropout_blocks = m_dropout_blocks;
    receipt.all_audio_median_db = median_db(m_chunk_levels);
    receipt.active_speech_median_db = median_db(m_voiced_levels);
    receipt.noise_floor_db = median_db(m_quiet_levels);
    receipt.peak_db = level_db(m_peak);
    // Both medians must be real numbers; two values of minus infinity would subtract to NaN.
    // Otherwise snr_db stays empty and log_fields leaves it out.
    if (std::isfinite(receipt.active_speech_median_db) && std::isfinite(receipt.noise_floor_db))
        receipt.snr_db = receipt.active_speech_median_db - receipt.noise_floor_db;
    receipt.threshold_db = capture_level_low_db();
    // A capture without a voiced chunk has a median of minus infinity and is low whatever the
    // threshold. A median equal to the threshold is not low.
    receipt.low = !std::isfinite(receipt.active_speech_median_db) || receipt.active_speech_median_db < receipt.threshold_db;
    return receipt;
}

std::string_view CaptureLevelReceipt::quality() const
{
    // Low outranks degraded, so a quiet capture that also clips is reported as low.
    if (low)
        return "low";
    if (clipping_samples != 0 || dropout_blocks != 0)
        return "degraded";
    return "ok";
}

// The device is written with the debug format, which quotes and escapes it, so spaces in a name do
// not break the key=value layout.
std::string CaptureLevelReceipt::log_fields() const
{
    std::string fields = fmt::format(
        "code={} device={:?} sample_rate={} channels={} sample_count={} digital_zero_samples={} "
        "active_speech_samples={} clipping_samples={} dropout_blocks={} all_audio_median_db={:.1f} "
        "active_speech_median_db={:.1f} peak_db={:.1f} noise_floor_db={:.1f}",
        code, device, sample_rate, channels, sample_count, digital_zero_samples, active_speech_samples,
        clipping_samples, dropout_blocks, all_audio_median_db, active_speech_median_db, peak_db, noise_floor_db);
    if (snr_db)
        fields += fmt::format(" snr_db={:.1f}", *snr_db);
    fields += fmt::format(" threshold_db={:.1f} quality={}", threshold_db, quality());
    return fields;
}

void CaptureLevelReceipt::log() const
{
    log::info("palavo::audio", "capture_level_receipt {}", log_fields());
}

std::string CaptureLevelReceipt::warning_message() const
{
    return fmt::format("active_speech_median_db={:.1f} threshold_db={:.1f} all_audio_median_db={:.1f} peak_db={:.1f} "
                       "samples={} digital_zero={} clip={} dropout={} device={} rate={} ch={}",
        active_speech_median_db, threshold_db, all_audio_median_db, peak_db, sample_count, digital_zero_samples,
        clipping_samples, dropout_blocks, device, sample_rate, channels);
}

// The receipt is logged for every capture, but only a low one reaches the sink. Clipping or
// dropouts alone show up in the quality field of the log and raise no event.
void emit_capture_level_receipt(pipeline::EventSink& sink, CaptureLevelReceipt const& receipt)
{
    receipt.log();
    if (!receipt.low)
        return;
    log::warn("palavo::audio", "capture_level_low code=capture_level_low active_speech_median_db={:.1f} threshold_db={:.1f}",
        receipt.active_speech_median_db, receipt.threshold_db);
    sink.on_event(pipeline::events::Warning { "capture_level_low", receipt.warning_message() });
}

} // namespace palavo::energy
