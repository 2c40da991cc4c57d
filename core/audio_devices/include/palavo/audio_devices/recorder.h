// The recorder owns the microphone. One input stream at the device's native
// rate and channel count; every hardware buffer becomes mono, goes to the PCM
// callback (the streaming recorder's fan-out), into the RAM ring as 16-bit
// samples and, in streaming mode, to a full-capture WAV written on its own
// thread (the spill), so that a take longer than the ring survives whole.
// Optionally a voice-activity detector ends collection after a stretch of
// silence and tells the owner through a callback.
//
//   auto recorder = TRY(Recorder::create());
//   recorder->set_callback([&](std::span<float const> mono) { ... });
//   TRY(recorder->start());
//   ...
//   auto wav = recorder->stop();          // the take WAV, or a recoverable archive error
//
// The audio callback never blocks on another thread, never allocates (the
// ring's segments and every queue are sized beforehand; a relay thread hands
// spill chunks to the writer) and takes only the ring mutex, which other
// threads hold only briefly. The owner serialises calls on one recorder.
// A process that ends during a capture stops and joins the capture's threads
// (relay, detector, stop monitor) and its spill writer, even when the owner
// never stops the recorder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <palavo/audio/sample_ring.h>
#include <palavo/audio/take_archive.h>
#include <palavo/audio_devices/device.h>
#include <palavo/base/error.h>

namespace palavo::audio_devices {

namespace fs = std::filesystem;
using audio::CaptureArchiveError;
using audio::ClosedCaptureArchive;

struct RecorderConfig {
    std::size_t block_size { 1024 }; // carried and logged; the stream uses the device's buffer size
    std::uint32_t sample_rate { 16000 };
    float speech_threshold { 0.5f };
    float hang_sec { 0.3f };
    std::uint16_t channels { 1 };
    bool auto_silence { false };

    // Thresholds from the default voice-activity configuration (clamped),
    // auto_silence from AUTO_SILENCE.
    static RecorderConfig defaults();
    std::string debug_string() const;
};

// AUTO_SILENCE: unset is false; otherwise lower-cased (not trimmed), "0",
// "false", "no" and "off" are false and anything else true.
bool parse_auto_silence(std::optional<std::string_view> value);

// AUDIO_INPUT_DEVICE trimmed; blank or unset gives none. Stands in until the
// runtime configuration supplies the preference.
std::optional<std::string> env_input_preference();

struct RecorderDeps {
    std::shared_ptr<AudioHost> host;
    // The preferred input device name, read at each start.
    std::function<std::optional<std::string>()> input_preference;
    // Where take WAVs go.
    std::function<Result<fs::path>()> takes_dir;
    // Samples the spill relay holds for the writer (the audio thread never
    // waits for it); none gives 60 seconds at the native rate. When the relay
    // overflows, the spill is marked failed and the RAM ring keeps every later
    // sample, so the take stays recoverable.
    std::optional<std::size_t> spill_relay_samples;
    // Builds the speech detector of a capture at the native rate (on the
    // "recorder-vad" thread): each call scores a chunk and returns the latest
    // speech probability. None gives the embedded Silero detector.
    using SpeechDetector = std::function<float(std::span<float const> chunk)>;
    std::function<Result<SpeechDetector>(std::uint32_t rate)> speech_detector;

    // default_audio_host(), env_input_preference, the data directory's "takes".
    static RecorderDeps defaults();
};

struct SelectedInput {
    std::shared_ptr<InputDevice> device;
    std::string name;
};

// The preferred device (exact description, else the first whose lower-cased
// description contains the lower-cased preference; no fallback to the
// default), or the default device without a preference.
Result<SelectedInput> select_input_device(AudioHost& host, std::optional<std::string> const& preference);

struct CapturePathProbe {
    std::string device_name;
    std::uint32_t native_rate { 0 };
    std::uint16_t channels { 1 };
};
// What a start would open, without opening it.
Result<CapturePathProbe> probe_input_capture_path(AudioHost& host, std::optional<std::string> const& preference);

// Five minutes of native-rate audio.
constexpr std::uint64_t streaming_buffer_cap_samples(std::uint32_t rate) { return std::uint64_t { rate } * 300; }

// Appends to the ring; with a cap, the excess leaves the front and is added
// to ring_offset (the capture index of the ring's first sample).
void append_mono_i16_samples(audio::SampleRing& ring, std::atomic<std::uint64_t>& ring_offset, std::span<std::int16_t const> samples, std::optional<std::uint64_t> cap);

struct CaptureStats {
    std::uint64_t samples { 0 };
    std::uint64_t bytes { 0 };
    float duration_sec { 0.0f };
};

using PcmCallback = std::function<void(std::span<float const> mono)>;
using VadStopCallback = std::function<void()>;
// Why finalisation failed: a plain error, or an archive error that keeps every
// sample needed to rebuild the take.
using ArchiveFailure = audio::TakeArchiveFailure;

class Recorder {
public:
    static Result<std::unique_ptr<Recorder>> create();
    static Result<std::unique_ptr<Recorder>> with_config(RecorderConfig config, RecorderDeps deps = RecorderDeps::defaults());
    ~Recorder();
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;

    // Serves one capture: a start moves it into the stream.
    void set_callback(PcmCallback callback);
    void set_on_vad_stop(VadStopCallback callback);

    Result<void> start();
    // Stops the stream; true when there is captured audio to finalise.
    bool close_capture();
    std::expected<std::optional<fs::path>, ArchiveFailure> finalize_closed_capture(bool had_capture);
    std::expected<std::optional<fs::path>, ArchiveFailure> stop();
    std::optional<ClosedCaptureArchive> detach_closed_spill();
    // Completes the error with the ring, keeps a copy (refusing every later
    // start and finalisation) and returns it.
    CaptureArchiveError retain_archive_error(CaptureArchiveError error);

    bool is_active() const;
    bool is_recording() const;
    std::optional<std::string> last_input_device() const;
    std::uint16_t last_native_channels() const { return std::max<std::uint16_t>(m_native_channels, 1); }
    std::uint32_t native_rate() const { return m_native_rate; }
    RecorderConfig const& config() const { return m_config; }
    CaptureStats last_capture_stats() const { return m_stats; }
    std::optional<CaptureArchiveError> const& retained_archive_error() const { return m_retained_archive_error; }
    void warn_inert_vad_stop_callback(std::string_view context) const;

    // Ring bookkeeping of the current capture.
    std::uint64_t ring_offset() const;
    std::uint64_t ring_len() const;
    // Appends that had to allocate on the audio thread (0 when the pool kept ahead).
    std::uint64_t ring_allocating_appends() const;
    // The latest speech probability of the running detector (0 without one).
    float speech_probability() const;

    struct Shared;
    struct Capture;

private:
    Recorder(RecorderConfig config, RecorderDeps deps);
    void record_stats(std::uint64_t captured);

    RecorderConfig m_config;
    RecorderDeps m_deps;
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<Capture> m_capture;   // the running capture's callback state
    std::optional<audio::SpillSink> m_spill;
    std::optional<CaptureArchiveError> m_retained_archive_error;
    std::shared_ptr<InputDevice> m_open_device;
    std::unique_ptr<AudioStream> m_stream;
    std::string m_last_input_device_name;
    CaptureStats m_stats;
    PcmCallback m_pcm_callback;
    std::shared_ptr<VadStopCallback> m_on_vad_stop;
    std::uint32_t m_native_rate;
    std::uint16_t m_native_channels { 1 };
};

} // namespace palavo::audio_devices
