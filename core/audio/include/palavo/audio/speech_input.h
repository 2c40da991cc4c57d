// Speech input: what the recognisers of a live session hear. Most captures
// pass through raw. A quiet 48 kHz capture whose device has a qualified energy
// calibration is instead "enhanced" on the thread "speech-input": a calibrated
// gain, a noise suppressor on 480-sample frames, a little of the unprocessed
// signal blended back and a soft limit; the result is spooled to a temporary
// 32-bit float WAV. Every enhanced frame carries the raw samples it was made
// from, so acoustic evidence keeps using the raw capture. A process that ends
// during a take stops the thread (the cut-short spool is removed) and joins it.
//
//   auto plan = SpeechInputPlan::for_capture(calibration, device, 48000);
//   auto stream = SpeechInputStream::open(receiver, plan, session_id);
//   while (true) {
//       auto item = stream.recv();
//       if (item.kind == SpeechInputItem::Kind::end) break;
//       if (item.kind == SpeechInputItem::Kind::error) { fall back to raw }
//       ...
//   }
//   auto projection = stream.archive();     // read after the end
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/audio/pcm_channel.h>
#include <palavo/base/error.h>

namespace palavo::audio {

// The levels of a device's calibration profile, in dBFS.
struct SpeechProfileLevels {
    double active_speech_median_dbfs { 0.0 };
    double peak_dbfs { 0.0 };
};

// What the plan reads of the take's settings snapshot (the sealed energy
// calibration) and of the calibration file.
struct SpeechCalibrationView {
    // Whether the sealed calibration admits the device at the rate; unset admits nothing.
    std::function<bool(std::string_view device, std::uint32_t rate)> admits;
    // The device's profile in the calibration file; unset or nothing when missing.
    std::function<std::optional<SpeechProfileLevels>(std::string_view device)> profile;
};

struct SpeechInputPlan {
    bool enhanced { false };
    float gain { 1.0f };
    std::string_view reason;

    static SpeechInputPlan for_capture(SpeechCalibrationView const& calibration, std::optional<std::string_view> device, std::uint32_t sample_rate);
    bool is_enhanced() const { return enhanced; }
};

struct SpeechInputFrame {
    std::vector<float> samples;
    std::optional<std::vector<float>> raw;

    std::span<float const> raw_samples() const { return raw ? std::span<float const>(*raw) : std::span<float const>(samples); }
};

struct SpeechInputItem {
    enum class Kind { frame, error, end };
    Kind kind { Kind::end };
    SpeechInputFrame frame;
    std::string error;
};

// The finished spool: a temporary 32-bit float WAV (removed with this object).
class ProjectionFile {
public:
    ProjectionFile(std::filesystem::path path, std::uint64_t samples)
        : m_path(std::move(path))
        , m_samples(samples)
    {
    }
    ProjectionFile(ProjectionFile&& other) noexcept;
    ProjectionFile& operator=(ProjectionFile&& other) noexcept;
    ProjectionFile(ProjectionFile const&) = delete;
    ProjectionFile& operator=(ProjectionFile const&) = delete;
    ~ProjectionFile();

    std::filesystem::path const& path() const { return m_path; }
    std::uint64_t samples() const { return m_samples; }

private:
    std::filesystem::path m_path;
    std::uint64_t m_samples { 0 };
};

struct ArchiveSlot {
    std::mutex mutex;
    std::optional<ProjectionFile> file;
};

// The noise suppressor: 480 16-bit-scaled samples in, 480 out, in place.
class NoiseSuppressor {
public:
    static constexpr std::size_t frame_samples = 480;
    virtual ~NoiseSuppressor() = default;
    virtual void process(std::span<float, frame_samples> frame) = 0;
};

// speexdsp's preprocessor (denoise on) at 48 kHz.
std::unique_ptr<NoiseSuppressor> make_speex_suppressor();

// The soft limit of the blend: |y| > 0.8 approaches 1.0 through tanh.
float speech_soft_limit(float y);

// Gain, suppression and blend; the published frame lags the input by one
// frame, so the last frame comes out of a final empty call.
class SpeechInputConditioner {
public:
    SpeechInputConditioner(float gain, std::unique_ptr<NoiseSuppressor> suppressor);
    // A raw frame of up to 480 samples (empty to release the last one).
    std::optional<SpeechInputFrame> frame(std::span<float const> raw);
    std::uint64_t published() const { return m_published; }

private:
    float m_gain;
    std::unique_ptr<NoiseSuppressor> m_suppressor;
    std::optional<std::vector<float>> m_previous_raw;
    std::uint64_t m_published { 0 };
};

// Raw input samples the projection refuses to spool beyond (2 GiB of floats).
inline constexpr std::uint64_t speech_input_spool_budget = 536870912;

class SpeechInputStream {
public:
    // `make_suppressor` defaults to speexdsp (tests substitute their own).
    static SpeechInputStream open(std::shared_ptr<PcmReceiver> capture, SpeechInputPlan const& plan, std::string session_id,
        std::function<std::unique_ptr<NoiseSuppressor>()> make_suppressor = nullptr);

    SpeechInputItem recv();
    std::shared_ptr<ArchiveSlot> archive() const { return m_archive; }

    enum class Mode { raw, enhanced, degraded };
    Mode mode() const { return m_mode; }

    struct FrameChannel;

private:
    SpeechInputStream() = default;
    Mode m_mode { Mode::raw };
    std::shared_ptr<PcmReceiver> m_capture;
    std::shared_ptr<FrameChannel> m_frames;
    std::optional<std::string> m_notice;
    std::shared_ptr<void> m_guard;
    std::shared_ptr<ArchiveSlot> m_archive = std::make_shared<ArchiveSlot>();
};

} // namespace palavo::audio
