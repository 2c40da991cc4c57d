// Level statistics of one take. Every block of raw capture samples passes
// through a `CaptureLevelAccumulator`; a bound accumulator also cuts the samples
// into 20 ms hops for the capture's energy owner. At the end of the take the
// statistics become a `CaptureLevelReceipt`, which is logged and raises a
// "capture_level_low" warning when speech was too quiet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/energy/capture_energy.h>

namespace palavo::pipeline {
class EventSink;
}

namespace palavo::energy {

// The capture path of a take (device, native rate, channels).
struct CapturePathMeta {
    std::string device;
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 1 };

    // The trimmed device name when it is not blank, else the configured input
    // preference when one is set, else "system_default". Channels are at least 1.
    static CapturePathMeta from_open_path(std::uint32_t sample_rate, std::uint16_t channels,
        std::optional<std::string_view> device_name, std::optional<std::string_view> configured_input = std::nullopt);
    // Fills what the caller does not know from the last published open path.
    static CapturePathMeta resolve(std::uint32_t sample_rate, std::uint16_t channels,
        std::optional<std::string_view> device_name, std::optional<std::string_view> configured_input = std::nullopt);

    bool operator==(CapturePathMeta const&) const = default;
};

// The process-wide slot of the last opened capture path; each publish replaces it.
void publish_open_capture_path(CapturePathMeta meta);
std::optional<CapturePathMeta> last_open_capture_path();

struct CaptureLevelReceipt {
    std::string code { "capture_level_receipt" };
    std::string device;
    std::uint32_t sample_rate { 0 };
    std::uint16_t channels { 1 };
    std::uint64_t sample_count { 0 };
    std::uint64_t digital_zero_samples { 0 };
    std::uint64_t active_speech_samples { 0 };
    std::uint64_t clipping_samples { 0 };
    std::uint64_t dropout_blocks { 0 };
    float all_audio_median_db { 0.0f };
    float active_speech_median_db { 0.0f };
    float peak_db { 0.0f };
    float noise_floor_db { 0.0f };
    std::optional<float> snr_db;
    float threshold_db { 0.0f };
    bool low { false };

    // "low", "degraded" (clipping or dropouts) or "ok".
    std::string_view quality() const;
    // The receipt's log fields as "key=value" pairs in their fixed order.
    std::string log_fields() const;
    // One INFO event "capture_level_receipt" with the fields.
    void log() const;
    std::string warning_message() const;
};

// Logs the receipt; a low receipt also logs a WARN and sends the sink a
// `Warning` "capture_level_low" with `warning_message`.
void emit_capture_level_receipt(pipeline::EventSink& sink, CaptureLevelReceipt const& receipt);

// 20*log10 of the median of the levels; -inf for no levels or a median that is
// not a positive finite number.
float median_db(std::span<float const> levels);
// PALAVO_CAPTURE_LEVEL_LOW_DB when it is a finite negative number, else -52.0.
float capture_level_low_db();

class CaptureLevelAccumulator {
public:
    // Unbound: statistics only, no hops (the guided calibration uses this form).
    CaptureLevelAccumulator() = default;
    // Bound to a clone of the owner; hops are rate/50 samples. A rate of 0
    // (a device that reported none) is refused: "capture rate must be positive".
    static Result<CaptureLevelAccumulator> bound_to_at_rate(CaptureEnergyOwner const& owner, std::uint32_t sample_rate);

    // Not thread-safe: owned by the task that feeds the capture.
    void push_samples(std::span<float const> samples);
    // Reads the statistics without changing them.
    CaptureLevelReceipt finalize(CapturePathMeta const& meta) const;

    std::optional<std::size_t> hop_samples() const { return m_hop_samples; }
    std::uint64_t sample_count() const { return m_sample_count; }
    std::uint64_t dropout_blocks() const { return m_dropout_blocks; }

private:
    void hop_step(std::span<float const> samples);

    std::optional<std::size_t> m_hop_samples;
    std::optional<CaptureEnergyOwner> m_energy;
    // The hop being filled: its length, the sum of squares of its finite
    // samples (in sample order) and its count of non-finite samples.
    std::size_t m_hop_filled { 0 };
    double m_hop_sum_squares { 0.0 };
    std::uint64_t m_hop_non_finite { 0 };
    std::uint64_t m_hop_start { 0 };
    std::uint64_t m_sample_count { 0 };
    std::uint64_t m_digital_zero_samples { 0 };
    std::uint64_t m_clipping_samples { 0 };
    float m_peak { 0.0f };
    std::vector<float> m_chunk_levels;
    std::vector<float> m_voiced_levels;
    std::vector<float> m_quiet_levels;
    bool m_voiced_seen { false };
    std::uint64_t m_pending_dead_blocks { 0 };
    std::uint64_t m_dropout_blocks { 0 };
    std::uint64_t m_zero_run { 0 };
    bool m_hop_zero_run_flag { false };
};

} // namespace palavo::energy
