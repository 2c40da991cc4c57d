/*
 * Records one microphone take at a time and turns it into a WAV file or a retained error. The
 * device callback mixes audio down to mono, then feeds a RAM ring, a spill queue when a PCM
 * callback is set, and a speech detector when auto-silence is on. A relay thread moves spill
 * chunks to the disk writer and refills the ring's pool, while a monitor thread watches for the
 * recording flag to drop. Stopping must destroy the stream first, then join the relay and
 * detector, and then finalize or detach the archive. Throughout, the evicted-sample offset plus
 * the ring length equals the number of samples captured.
 */
#include <palavo/audio_devices/recorder.h>

#include <palavo/audio/pcm.h>
#include <palavo/audio/pcm_queue.h>
#include <palavo/audio/wav.h>
#include <palavo/base/log.h>
#include <palavo/base/owned_threads.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/vad/silero_vad.h>
#include <palavo/vad/vad_config.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <semaphore>

namespace palavo::audio_devices {

namespace {

constexpr std::string_view log_target = "palavo::audio::recorder";
// Mono frames the callback converts at a time; a larger hardware buffer is
// handled in slices of this size.
constexpr std::size_t max_slice_frames = std::size_t { 1 } << 15;
constexpr std::size_t vad_queue_chunks = 128;
// The spill relay holds this many seconds before the writer must have taken them.
constexpr std::uint64_t relay_seconds = 60;
constexpr std::size_t relay_chunks = 16384;
// The ring's pool is kept this many seconds ahead of the audio thread.
constexpr std::uint64_t ring_headroom_seconds = 2;
// An upper bound on the relay's wait, so queued audio is drained and the ring refilled even when
// nobody wakes it.
constexpr auto relay_period = std::chrono::milliseconds(10);
// Also the longest the monitor takes, roughly, to notice that recording has ended.
constexpr auto monitor_period = std::chrono::milliseconds(100);

// The detector sits behind a shared_ptr because std::function needs a copyable target; copies of
// the returned function share one accumulating state. A failed load is passed on to run_vad, which
// logs it.
Result<RecorderDeps::SpeechDetector> silero_detector(std::uint32_t rate)
{
    auto detector = std::make_shared<vad::AccumulatingVad>(TRY(vad::AccumulatingVad::create(rate)));
    return RecorderDeps::SpeechDetector([detector](std::span<float const> chunk) { return detector->feed(chunk); });
}

// The threads of captures (spill relay, detector, stop monitor): owned, so
// that a process ending during a capture stops and joins them.
OwnedThreads& capture_threads()
{
    static auto& threads = OwnedThreads::make();
    return threads;
}

} // namespace

// --- configuration ---

bool parse_auto_silence(std::optional<std::string_view> value)
{
    // An unset variable means off, while a set one means on unless it spells one of the four
    // negatives in any letter case: "OFF" disables, "1" and "yes" enable.
    if (!value)
        return false;
    auto const v = ascii_lower(*value);
    return !(v == "0" || v == "false" || v == "no" || v == "off");
}

// Both detector settings are clamped, so a threshold of 0.95 becomes 0.9 and a silence time of
// 0.05 s becomes 0.1 s. A threshold above zero also matters to on_mono, which uses probability 0
// when no detector runs.
RecorderConfig RecorderConfig::defaults()
{
    auto const vad = vad::VadConfig::defaults();
    RecorderConfig config;
    config.speech_threshold = std::clamp(vad.threshold, 0.1f, 0.9f);
    config.hang_sec = std::clamp(vad.min_silence_sec, 0.1f, 10.0f);
    char const* env = std::getenv("AUTO_SILENCE");
    config.auto_silence = parse_auto_silence(env ? std::optional<std::string_view>(env) : std::nullopt);
    return config;
}

std::string RecorderConfig::debug_string() const
{
    return fmt::format("RecorderConfig {{ block_size: {}, sample_rate: {}, speech_threshold: {}, hang_sec: {}, channels: {}, auto_silence: {} }}",
        block_size, sample_rate, speech_threshold, hang_sec, channels, auto_silence);
}

// A value made of blanks counts as unset, so select_input_device falls back to the default device
// instead of searching for spaces.
std::optional<std::string> env_input_preference()
{
    char const* value = std::getenv("AUDIO_INPUT_DEVICE");
    if (!value)
        return std::nullopt;
    auto trimmed = std::string(trim(value));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

// The preference is stored as a function and not as a value, so the environment is read again at
// each start. An unset relay size lets start derive it from the device rate.
RecorderDeps RecorderDeps::defaults()
{
    return RecorderDeps {
        .host = default_audio_host(),
        .input_preference = env_input_preference,
        .takes_dir = [] { return audio::takes_dir(); },
        .spill_relay_samples = std::nullopt,
        .speech_detector = silero_detector,
    };
}

// --- device choice ---

Result<SelectedInput> select_input_device(AudioHost& host, std::optional<std::string> const& preference)
{
    std::shared_ptr<InputDevice> device;
    if (!preference || preference->empty()) {
        device = host.default_input_device();
        if (!device)
            return err(ErrorKind::not_found, "No input device available");
    } else {
        // A named device is matched exactly or by a case-insensitive part of its name: "usb" finds
        // "USB Microphone". There is no fallback to the default device when nothing matches.
        auto const wanted = ascii_lower(*preference);
        auto devices = host.input_devices();
        if (!devices)
            return err(std::move(devices.error()).context("Failed to enumerate input devices"));
        // The first match in enumeration order wins. A device whose description cannot be read is
        // passed over.
        for (auto const& candidate : *devices) {
            auto description = candidate->description();
            if (description && (*description == *preference || ascii_lower(*description).find(wanted) != std::string::npos)) {
                device = candidate;
                break;
            }
        }
        if (!device)
            return err(ErrorKind::not_found, "Requested audio input device is unavailable: {}", *preference);
    }
    // A missing name does not fail the selection, as the device may still record.
    auto description = device->description();
    return SelectedInput { device, description ? *description : std::string("Unknown") };
}

// Follows the same selection as start but opens no stream, so it reports the rate and channels a
// take would use without starting one.
Result<CapturePathProbe> probe_input_capture_path(AudioHost& host, std::optional<std::string> const& preference)
{
    auto selected = TRY(select_input_device(host, preference));
    auto config = TRY_CONTEXT(selected.device->default_input_config(), "Failed to get default input config");
    return CapturePathProbe { selected.name, config.sample_rate, std::max<std::uint16_t>(config.channels, 1) };
}

// The caller must hold the ring's mutex. Evicted samples are added to the offset, so the position
// of the ring's first sample within the take stays known: evicting 480 samples moves the offset
// from 0 to 480.
void append_mono_i16_samples(audio::SampleRing& ring, std::atomic<std::uint64_t>& ring_offset, std::span<std::int16_t const> samples, std::optional<std::uint64_t> cap)
{
    auto const evicted = ring.append(samples, cap);
    if (evicted > 0)
        ring_offset.fetch_add(evicted, std::memory_order_acq_rel);
}

// --- shared state ---

struct Recorder::Shared {
    // Guards the ring, which the audio thread appends to while the relay refills it and the
    // recorder reads it.
    std::mutex ring_mutex;
    audio::SampleRing ring;
    // Number of samples dropped from the head of the take; anything other than 0 means the ring
    // alone no longer holds the whole take.
    std::atomic<std::uint64_t> ring_offset { 0 };
    // Cleared by silence detection or a stream error without closing the stream. The monitor polls
    // it, and the recorder still has to close the capture afterwards.
    std::atomic<bool> is_recording { false };

    // Keeps `seconds` of free segments ahead of the audio thread; allocates
    // outside the lock so the audio thread never waits on an allocation.
    void top_up_ring(std::uint64_t samples)
    {
        std::size_t short_by = 0;
        {
            // The shortage is measured under a first short lock. The audio thread may use more
            // segments before the donation below, which the relay's next pass makes up for.
            std::lock_guard lock(ring_mutex);
            short_by = ring.segments_short_of(samples);
        }
        if (short_by == 0)
            return;
        std::vector<audio::SampleRing::Segment> segments(short_by);
        for (auto& segment : segments)
            segment = std::make_unique<std::int16_t[]>(audio::SampleRing::segment_samples); // zeroed: no page faults on the audio thread
        std::lock_guard lock(ring_mutex);
        ring.donate(std::move(segments));
    }

    // The take's audio is out of the ring (saved, or a new take begins).
    void clear_ring()
    {
        // Ring and offset are reset under one lock, so no append can land between them and leave
        // an offset that belongs to the old take.
        std::lock_guard lock(ring_mutex);
        ring.clear();
        ring_offset.store(0);
    }
};

// Shared between the capture and the monitor thread, because that thread is not joined and may
// outlive the capture.
struct MonitorState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop { false };
};

// Everything the audio callback of one capture touches, plus the threads
// that serve it (the spill relay and the detector).
struct Recorder::Capture {
    // Held by shared_ptr so that the ring and its counters outlive the capture; the recorder reads
    // them after the capture is gone.
    std::shared_ptr<Recorder::Shared> shared;
    std::uint16_t channels { 1 };
    std::uint32_t rate { 0 };
    bool auto_silence { false };
    float speech_threshold { 0.5f };
    float hang_sec { 0.3f };
    // Set when a spill is armed. Without a spill the ring is the sole copy of the take, so it
    // stays unlimited.
    std::optional<std::uint64_t> cap;
    PcmCallback pcm_callback;

    // Spill: the audio thread queues 16-bit chunks; the relay thread hands
    // them to the writer's (allocating) queue.
    audio::SharedFlag spill_failure;
    // Bounded, so the audio thread pushes or fails and does not wait for the disk.
    std::unique_ptr<audio::PcmQueue<std::int16_t>> spill_relay;
    std::optional<audio::SpillSender> spill_sender;
    // Merges wakes: once a wake is pending, further chunks release no more tokens until the relay
    // clears the flag.
    std::atomic<bool> relay_wake_pending { false };
    // Counting, not binary: a wake may land while a token from an earlier
    // wake is still unconsumed (the relay timed out just before it).
    std::counting_semaphore<(1 << 30)> relay_wake { 0 };
    std::atomic<bool> relay_stop { false };
    std::optional<OwnedThreads::Handle> relay;

    // Detector.
    std::function<Result<RecorderDeps::SpeechDetector>(std::uint32_t)> make_detector;
    std::unique_ptr<audio::PcmQueue<float>> vad_queue;
    // Latest detector result, written by the detector thread and read by the audio thread and
    // speech_probability. It stays 0 until the first chunk has been scored.
    std::atomic<float> probability { 0.0f };
    std::atomic<bool> vad_closed { false };
    std::optional<OwnedThreads::Handle> vad_thread;

    // Silence detection.
    std::atomic<bool> speech_seen { false };
    std::atomic<std::uint64_t> silence_samples { 0 };
    std::atomic<bool> silence_fired { false };

    std::shared_ptr<MonitorState> monitor = std::make_shared<MonitorState>();

    // Audio-thread scratch, sized before the stream starts.
    std::vector<float> mono;
    std::vector<std::int16_t> pcm16;

    // The relay and detector threads hold raw pointers to this object, so they must be joined
    // before its members go away. After an earlier shutdown the handles are empty and nothing is
    // joined twice.
    ~Capture() { shut_down_threads(); }

    void on_data(std::span<float const> interleaved)
    {
        std::size_t const per_frame = std::max<std::uint16_t>(channels, 1);
        while (!interleaved.empty()) {
            // Slices are cut in whole frames so that channels stay aligned. A stereo buffer of
            // 100000 floats gives 65536 floats, or 32768 frames, then 34464 floats, or 17232
            // frames.
            std::size_t const take = std::min(interleaved.size(), max_slice_frames * per_frame);
            std::size_t const frames = audio::downmix_to_mono(interleaved.first(take), channels, mono);
            interleaved = interleaved.subspan(take);
            on_mono(std::span<float const>(mono.data(), frames));
        }
    }

    // Runs on the audio thread, with chunks no longer than max_slice_frames, the size of the
    // scratch buffers. Spill comes before the ring because a failed push decides, for this same
    // chunk, whether the ring may still evict.
    void on_mono(std::span<float const> chunk)
    {
        if (pcm_callback)
            pcm_callback(chunk);
        std::span<std::int16_t> pcm(pcm16.data(), chunk.size());
        audio::convert_mono_f32_to_i16(chunk, pcm);

        if (spill_relay && !spill_failure->load(std::memory_order_acquire)) {
            // A full relay would leave a gap in the archive, so the first failed push gives up the
            // spill for the rest of the take.
            if (!spill_relay->try_push(pcm))
                spill_failure->store(true, std::memory_order_release);
            else if (spill_relay->queued_samples() > spill_relay->sample_capacity() / 8 && !relay_wake_pending.exchange(true))
                relay_wake.release();
        }
        {
            // The cap holds just while the spill is intact. After a failure the ring stops
            // evicting and keeps everything from then on; samples evicted earlier remain counted
            // in ring_offset.
            bool const capped = cap && !(spill_failure && spill_failure->load(std::memory_order_acquire));
            std::lock_guard lock(shared->ring_mutex);
            append_mono_i16_samples(shared->ring, shared->ring_offset, pcm, capped ? cap : std::nullopt);
        }
        // Losing a chunk here makes the speech probability lag but costs no recorded audio.
        if (vad_queue)
            (void)vad_queue->try_push(chunk); // a full queue drops the chunk

        if (auto_silence && shared->is_recording.load(std::memory_order_acquire)) {
            // Without a detector the probability is 0. With a threshold above 0, speech is then
            // not seen, silence stays at 0 and the take runs until it is stopped by hand.
            float const p = vad_queue ? probability.load(std::memory_order_acquire) : 0.0f;
            if (p < speech_threshold) {
                if (speech_seen.load(std::memory_order_relaxed))
                    silence_samples.fetch_add(chunk.size(), std::memory_order_relaxed);
                else
                    silence_samples.store(0, std::memory_order_relaxed);
            } else {
                // Speech resets the count, so the limit applies to one unbroken pause and not to
                // the sum of pauses.
                speech_seen.store(true, std::memory_order_relaxed);
                silence_samples.store(0, std::memory_order_relaxed);
            }
            // Samples are turned into seconds at the device rate. At 48000 Hz with a limit of 0.5
            // s and 480-frame chunks, 50 quiet chunks give exactly 0.5 and do not fire; the 51st
            // gives 0.51 and does.
            if (static_cast<float>(silence_samples.load(std::memory_order_relaxed)) / static_cast<float>(rate) > hang_sec) {
                // Logged by the stop monitor: formatting here would allocate.
                silence_fired.store(true, std::memory_order_release);
                // Stored after silence_fired, so a monitor that sees recording ended also sees
                // why. The stream keeps running and appending until close_capture destroys it.
                shared->is_recording.store(false, std::memory_order_release);
            }
        }
    }

    void run_relay()
    {
        std::vector<std::int16_t> chunk;
        // At 48000 Hz this asks for 96000 free samples.
        std::uint64_t const headroom = std::uint64_t { rate } * ring_headroom_seconds;
        for (;;) {
            (void)relay_wake.try_acquire_for(relay_period);
            // Cleared before the drain, so a chunk queued while draining can raise a new wake
            // instead of being taken for one already announced.
            relay_wake_pending.store(false);
            // Read before the drain: when it is set, one full pass still follows, and chunks
            // queued before the stop reach the writer.
            bool const stopping = relay_stop.load(std::memory_order_acquire);
            while (spill_relay && spill_relay->try_pop(chunk)) {
                // With the sender gone, chunks are popped and discarded so the queue still
                // empties.
                if (!spill_sender)
                    continue;
                if (spill_sender->send(std::move(chunk))) {
                    // The writer has ended; later chunks would leave a gap.
                    spill_failure->store(true, std::memory_order_release);
                    spill_sender.reset();
                }
                // The buffer was moved into the writer's queue, so it is put back into a known
                // empty state before the next pop.
                chunk = {};
            }
            if (stopping)
                break;
            // Refilled on each pass except the last, because no more audio arrives once the relay
            // is being stopped.
            shared->top_up_ring(headroom);
        }
        spill_sender.reset();
    }

    void run_vad()
    {
        // The model is loaded on this thread, so a slow load does not delay the start of
        // recording. If it fails the thread ends, the probability stays 0 and recording goes on
        // without silence detection.
        auto detector = make_detector(rate);
        if (!detector) {
            log::error(log_target, "RecorderVad: Silero embedded load failed: {}", detector.error());
            return;
        }
        log::info(log_target, "RecorderVad ready (sample_rate={}Hz, embedded)", rate);
        std::vector<float> chunk;
        for (;;) {
            // The queue is checked before the closed flag, so chunks already waiting are scored
            // before the thread exits.
            if (vad_queue->try_pop(chunk)) {
                probability.store((*detector)(chunk), std::memory_order_release);
                continue;
            }
            if (vad_closed.load(std::memory_order_acquire)) {
                log::info(log_target, "RecorderVad thread exiting (channel closed)");
                return;
            }
            // The detector polls, which spares the audio thread from having to signal it.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }

    // Also serves as the stop hook given to capture_threads. The flag is set before the wake so
    // that a woken relay sees it; if a wake is already pending, that one or the 10 ms timeout
    // brings the relay round.
    void stop_relay()
    {
        relay_stop.store(true, std::memory_order_release);
        if (!relay_wake_pending.exchange(true))
            relay_wake.release();
    }

    // Ends the relay (after a last drain) and the detector; the stream must be gone.
    void shut_down_threads()
    {
        // A live stream could still push chunks after the relay's last drain, and they would miss
        // the archive. Emptied handles make repeated calls harmless, which the destructors rely
        // on.
        if (relay) {
            stop_relay();
            relay->join();
            relay.reset();
        }
        spill_sender.reset();
        if (vad_thread) {
            vad_closed.store(true, std::memory_order_release);
            vad_thread->join();
            vad_thread.reset();
        }
        {
            // The monitor is told to stop but not joined, as this may be running inside its own
            // callback.
            std::lock_guard lock(monitor->mutex);
            monitor->stop = true;
        }
        monitor->wake.notify_all();
    }
};

// --- recorder ---

Recorder::Recorder(RecorderConfig config, RecorderDeps deps)
    : m_config(config)
    , m_deps(std::move(deps))
    , m_shared(std::make_shared<Shared>())
    , m_native_rate(config.sample_rate)
{
}

Result<std::unique_ptr<Recorder>> Recorder::create() { return with_config(RecorderConfig::defaults()); }

// Empty dependencies are filled in one by one, so a caller can replace just some of them. No
// stream is opened here.
Result<std::unique_ptr<Recorder>> Recorder::with_config(RecorderConfig config, RecorderDeps deps)
{
    log::info(log_target, "Recorder initialized with config: {}", config.debug_string());
    if (!deps.host)
        deps.host = default_audio_host();
    if (!deps.input_preference)
        deps.input_preference = env_input_preference;
    if (!deps.takes_dir)
        deps.takes_dir = [] { return audio::takes_dir(); };
    if (!deps.speech_detector)
        deps.speech_detector = silero_detector;
    // The lookup serves logging alone; a missing device is no error until start needs one.
    if (auto device = deps.host->default_input_device()) {
        auto description = device->description();
        log::info(log_target, "Default input device: {}", description ? *description : std::string("Unknown"));
    } else {
        log::info(log_target, "No default input device found");
    }
    return std::unique_ptr<Recorder>(new Recorder(config, std::move(deps)));
}

// Uses the same order as close_capture: stream first, then the threads that serve it. It does not
// finalize the take, so a caller who wants the file must call stop first.
Recorder::~Recorder()
{
    if (m_stream || m_capture) {
        m_shared->is_recording.store(false);
        m_stream.reset();
        if (m_capture)
            m_capture->shut_down_threads();
        m_capture.reset();
        log::info(log_target, "Recorder::drop - cleaned up audio stream");
    }
}

// Applies to one take: start moves the callback into the capture. Its presence is also what arms
// the disk spill and the ring cap, so it must be set again before the next streaming take.
void Recorder::set_callback(PcmCallback callback) { m_pcm_callback = std::move(callback); }

// The monitor copies this pointer at start, so replacing the callback during a take affects the
// next one.
void Recorder::set_on_vad_stop(VadStopCallback callback) { m_on_vad_stop = std::make_shared<VadStopCallback>(std::move(callback)); }

void Recorder::warn_inert_vad_stop_callback(std::string_view context) const
{
    if (m_on_vad_stop && *m_on_vad_stop && !m_config.auto_silence)
        log::warn(log_target, "{}: VAD stop callback is registered but auto_silence is disabled; callback will remain inert until auto_silence is enabled", context);
}

// After silence detection the recorder is no longer recording but still active, because the stream
// exists until it is closed.
bool Recorder::is_active() const { return m_shared->is_recording.load() || m_stream != nullptr; }
bool Recorder::is_recording() const { return m_shared->is_recording.load(); }

std::optional<std::string> Recorder::last_input_device() const
{
    auto trimmed = std::string(trim(m_last_input_device_name));
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

std::uint64_t Recorder::ring_offset() const { return m_shared->ring_offset.load(); }

// Takes the ring mutex because the audio thread may be appending.
std::uint64_t Recorder::ring_len() const
{
    std::lock_guard lock(m_shared->ring_mutex);
    return m_shared->ring.size();
}

std::uint64_t Recorder::ring_allocating_appends() const
{
    std::lock_guard lock(m_shared->ring_mutex);
    return m_shared->ring.allocating_appends();
}

// Reads 0 when there is no capture, and also while the detector has scored nothing yet.
float Recorder::speech_probability() const { return m_capture ? m_capture->probability.load() : 0.0f; }

Result<void> Recorder::start()
{
    // A take that could not be archived blocks new ones, since starting would clear the ring that
    // still holds its samples.
    if (m_retained_archive_error)
        return std::unexpected(m_retained_archive_error->to_error());
    // A stream error or a failed close can leave the flag out of step with the stream; without a
    // stream there is nothing to protect, so it is dropped.
    if (m_shared->is_recording.load() && !m_stream) {
        log::warn(log_target, "Recorder start: stale is_recording flag detected without active stream; clearing");
        m_shared->is_recording.store(false);
    }
    if (m_shared->is_recording.load() || m_stream)
        return err(ErrorKind::already_exists, "Recording is already in progress");
    // Closed but unfinalized audio must be saved by stop or taken by detach_closed_spill before
    // the ring is cleared below.
    if (m_spill || ring_len() > 0)
        return err(ErrorKind::already_exists, "Previous capture still owns recoverable audio; finalize it before starting another take");

    log::info(log_target, "Starting recording...");
    m_shared->clear_ring();
    m_stats = {};
    warn_inert_vad_stop_callback("Recorder start");

    auto selected = TRY(select_input_device(*m_deps.host, m_deps.input_preference()));
    log::info(log_target, "Using input device: {}", selected.name);
    m_last_input_device_name = selected.name;

    auto config = TRY_CONTEXT(selected.device->default_input_config(), "Failed to get default input config");
    config.channels = std::max<std::uint16_t>(config.channels, 1);
    // The capture path reads float samples, so the device's preferred format is overridden.
    config.format = SampleFormat::f32;
    m_native_channels = config.channels;
    log::info(log_target, "Audio stream config: {} (native rate: {}Hz, native channels: {})", config.debug_string(), config.sample_rate, config.channels);
    m_native_rate = config.sample_rate;
    // The rate divides the silence count and sizes the relay queue and ring headroom, so zero
    // cannot be allowed past this point.
    if (m_native_rate == 0)
        return err(ErrorKind::unsupported, "Failed to get default input config: the device reports a rate of 0 Hz");

    auto capture = std::make_shared<Capture>();
    capture->shared = m_shared;
    capture->channels = config.channels;
    capture->rate = m_native_rate;
    capture->auto_silence = m_config.auto_silence;
    capture->speech_threshold = m_config.speech_threshold;
    capture->hang_sec = m_config.hang_sec;
    // Sized here so that on_data and on_mono can work in these buffers without allocating on the
    // audio thread.
    capture->mono.resize(max_slice_frames);
    capture->pcm16.resize(max_slice_frames);

    // A streaming take must have its full archive: if the directory or the writer is not
    // available, start fails instead of recording into a ring that evicts.
    if (m_pcm_callback) {
        auto directory = TRY_CONTEXT(m_deps.takes_dir(), "Cannot start streaming capture without a full audio archive");
        auto spill = TRY_CONTEXT(audio::SpillSink::spawn(m_native_rate, directory), "Cannot start streaming capture without a full audio archive");
        auto sender = spill.sender();
        if (!sender)
            return err(ErrorKind::unavailable, "Full audio archive has no sample sender");
        // The flag is shared with the spill sink, so a failure on either side lifts the ring cap
        // in on_mono.
        capture->spill_failure = spill.failure_flag();
        capture->spill_sender = std::move(sender);
        // Without an override, a 48000 Hz device gets room for 2880000 samples.
        capture->spill_relay = std::make_unique<audio::PcmQueue<std::int16_t>>(relay_chunks,
            m_deps.spill_relay_samples.value_or(static_cast<std::size_t>(std::uint64_t { m_native_rate } * relay_seconds)));
        m_spill = std::move(spill);
        log::info(log_target, "Audio spill armed: full take survives the {}s ring cap", 300);
        capture->cap = streaming_buffer_cap_samples(m_native_rate);
        capture->pcm_callback = std::move(m_pcm_callback);
        m_pcm_callback = nullptr;
    }

    if (m_config.auto_silence) {
        capture->make_detector = m_deps.speech_detector;
        // The sample limit works out at 128 * 32768 / 8 = 524288, so long chunks fill the queue by
        // samples and short ones by count.
        capture->vad_queue = std::make_unique<audio::PcmQueue<float>>(vad_queue_chunks, vad_queue_chunks * max_slice_frames / 8);
        auto* c = capture.get();
        // The thread gets a raw pointer because the capture joins it before dying; a shared_ptr
        // would keep the capture alive from its own thread. The second function is the stop hook
        // for process exit.
        if (auto started = capture_threads().start("recorder-vad", [c] { c->run_vad(); }, [c] { c->vad_closed.store(true, std::memory_order_release); }); started) {
            capture->vad_thread = std::move(*started);
        } else {
            log::warn(log_target, "RecorderVad: thread spawn failed: {}", started.error());
            // Removing the queue makes on_mono skip the detector and treat the probability as 0.
            capture->vad_queue.reset();
        }
    }

    // Done before the stream exists, so the first callbacks find free segments without waiting for
    // the relay's first pass.
    m_shared->top_up_ring(std::uint64_t { m_native_rate } * ring_headroom_seconds);
    auto* c = capture.get();
    if (auto started = capture_threads().start("recorder-relay", [c] { c->run_relay(); }, [c] { c->stop_relay(); }); started) {
        capture->relay = std::move(*started);
    } else {
        // The detector may already be running and must be joined before the error returns.
        capture->shut_down_threads();
        return err(ErrorKind::unavailable, "recorder relay thread: {}", started.error());
    }

    auto shared = m_shared;
    // The data callback holds a reference to the capture, which therefore lives at least as long
    // as the stream's copy of it. The error callback needs only the shared state and clears the
    // flag that the monitor polls.
    auto stream = selected.device->build_input_stream(
        config,
        [c = capture](std::span<float const> interleaved) { c->on_data(interleaved); },
        [shared](std::string const& error) {
            log::error(log_target, "Audio stream error: {}", error);
            shared->is_recording.store(false);
        });
    if (!stream) {
        capture->shut_down_threads();
        return err(std::move(stream.error()).context("Failed to build input stream"));
    }
    if (auto played = (*stream)->play(); !played) {
        // The stream goes first, so no callback can push into queues whose threads are being
        // joined.
        stream->reset();
        capture->shut_down_threads();
        return err(std::move(played.error()).context("Failed to start audio stream"));
    }

    // Set after play has succeeded. Audio that arrives before this is stored as usual, but on_mono
    // does not yet count it towards silence.
    m_shared->is_recording.store(true);
    log::info(log_target, "Audio stream started");
    m_stream = std::move(*stream);
    m_open_device = selected.device;
    m_capture = capture;

    // The stop monitor: not joined by the capture, so an on_vad_stop callback
    // that stops this recorder does not wait for itself.
    auto monitor = capture->monitor;
    // The callback and settings are copied so the thread does not touch the recorder, which may be
    // gone. A weak pointer keeps it from prolonging the capture's life.
    auto watch = [monitor, shared = m_shared, callback = m_on_vad_stop, auto_silence = m_config.auto_silence, hang = m_config.hang_sec,
                     capture = std::weak_ptr<Capture>(capture)] {
        std::unique_lock lock(monitor->mutex);
        for (;;) {
            // True means the capture was closed on purpose and the callback must not run; false is
            // a 100 ms timeout, after which the flag is polled.
            if (monitor->wake.wait_for(lock, monitor_period, [&] { return monitor->stop; })) {
                log::info(log_target, "Stop signal received");
                return;
            }
            if (shared->is_recording.load())
                continue;
            if (auto c = capture.lock(); c && c->silence_fired.load())
                log::info(log_target, "Silence detected for > {}s. Stopping collection.", hang);
            log::info(log_target, "Recording stopped by silence detection");
            // The callback may stop the recorder, and close_capture takes this same mutex, so
            // holding it here would deadlock.
            lock.unlock();
            if (callback && *callback && auto_silence) {
                log::info(log_target, "VAD triggered - invoking callback");
                (*callback)();
            } else if (callback && *callback) {
                log::info(log_target, "Recording stopped while auto_silence is disabled; VAD callback remains inert");
            }
            return;
        }
    };
    auto stop = [monitor] {
        std::lock_guard lock(monitor->mutex);
        monitor->stop = true;
        monitor->wake.notify_all();
    };
    // Not fatal: audio is still captured, but the end of speech is not announced and the caller
    // has to stop the take.
    if (auto started = capture_threads().start("recorder-stop", std::move(watch), std::move(stop)); !started)
        log::warn(log_target, "recorder stop monitor could not start: {}", started.error());
    return {};
}

// Returns whether there is anything to finalize. After a silence stop the flag is already false,
// but the remaining stream still leads into the closing branch.
bool Recorder::close_capture()
{
    if (m_shared->is_recording.load() || m_stream) {
        log::info(log_target, "Stopping recording...");
        if (m_capture) {
            // The monitor is stopped first, so that clearing is_recording further down is not
            // taken for a silence stop.
            std::lock_guard lock(m_capture->monitor->mutex);
            m_capture->monitor->stop = true;
        }
        if (m_capture)
            m_capture->monitor->wake.notify_all();
        // Ends the callbacks before the relay's last drain, so the drain sees the final chunk.
        m_stream.reset();
        log::info(log_target, "Audio stream stopped");
        if (m_capture)
            m_capture->shut_down_threads();
        m_capture.reset();
        m_open_device.reset();
        m_shared->is_recording.store(false);
        return true;
    }
    log::info(log_target, "Stop called but no active stream");
    // No stream, but an earlier close may have left a spill or ring samples that still need
    // finalizing.
    return m_spill.has_value() || ring_len() > 0;
}

// Samples are mono 16-bit, two bytes apiece: 48000 samples at 48000 Hz give 96000 bytes and 1.0 s.
void Recorder::record_stats(std::uint64_t captured)
{
    m_stats.samples = captured;
    m_stats.bytes = captured * 2;
    m_stats.duration_sec = m_native_rate == 0 ? 0.0f : static_cast<float>(captured) / static_cast<float>(m_native_rate);
}

// Copies the ring instead of emptying it, so the samples stay in place and the error carries its
// own set. With an offset of 1000 and 500 samples left, captured is 1500 and retained holds the
// last 500.
CaptureArchiveError Recorder::retain_archive_error(CaptureArchiveError error)
{
    std::vector<std::int16_t> retained;
    {
        std::lock_guard lock(m_shared->ring_mutex);
        retained = m_shared->ring.copy();
    }
    error.offset = m_shared->ring_offset.load();
    error.captured = error.offset + retained.size();
    // Shared and const, so the stored error and the returned one use the same samples without a
    // second copy.
    error.retained = std::make_shared<std::vector<std::int16_t> const>(std::move(retained));
    if (error.rate == 0)
        error.rate = m_native_rate;
    log::error(log_target, "{}", error.to_string());
    // From here on start refuses new takes and finalize_closed_capture returns this same error.
    m_retained_archive_error = error;
    return error;
}

// Prefers the spill, which covers the full take, and writes the ring to a WAV file otherwise.
// Success with no path means there was nothing to save. The ring is cleared only after a file is
// known to hold the audio.
std::expected<std::optional<fs::path>, ArchiveFailure> Recorder::finalize_closed_capture(bool had_capture)
{
    using Out = std::expected<std::optional<fs::path>, ArchiveFailure>;
    if (is_active())
        return Out(std::unexpect, Error("Close capture before finalizing its archive", ErrorKind::invalid_argument));
    if (m_retained_archive_error)
        return Out(std::unexpect, *m_retained_archive_error);
    if (!had_capture)
        return std::optional<fs::path> {};

    // Counted from the ring side, independently of the writer, so that it can check the writer's
    // own total.
    std::uint64_t const captured = ring_offset() + ring_len();
    if (m_spill) {
        auto spill = std::move(*m_spill);
        m_spill.reset();
        auto path = spill.path();
        auto written = spill.finalize();
        if (!written)
            return Out(std::unexpect, retain_archive_error(std::move(written.error())));
        // The totals must match exactly: 480000 captured against 479520 written means a chunk is
        // missing, and the ring's samples are retained with the error.
        if (written->samples != captured) {
            CaptureArchiveError error;
            error.message = "spill sample accounting does not cover the captured take";
            error.source = written->path;
            error.written = written->samples;
            error.rate = m_native_rate;
            return Out(std::unexpect, retain_archive_error(std::move(error)));
        }
        // An empty take falls through to the ring path, which reports that no audio was captured.
        if (captured != 0) {
            record_stats(captured);
            log::info(log_target, "Captured audio (spill, full take): {} frames ({:.2f}s) at {}Hz", captured, m_stats.duration_sec, m_native_rate);
            log::info(log_target, "Audio successfully saved to WAV file");
            m_shared->clear_ring();
            return std::optional<fs::path>(written->path);
        }
    }

    // The head of the take is gone from RAM, so writing the ring would pass off a partial take as
    // a whole one.
    if (ring_offset() != 0) {
        CaptureArchiveError error;
        error.message = "RAM ring has evicted the take head and no full spill exists";
        error.rate = m_native_rate;
        return Out(std::unexpect, retain_archive_error(std::move(error)));
    }
    std::vector<std::int16_t> samples;
    {
        std::lock_guard lock(m_shared->ring_mutex);
        samples = m_shared->ring.copy();
    }
    if (samples.empty()) {
        log::info(log_target, "No audio data captured");
        m_stats.duration_sec = 0.0f;
        m_shared->ring_offset.store(0);
        return std::optional<fs::path> {};
    }
    record_stats(samples.size());
    log::info(log_target, "Captured audio: {} frames ({:.2f}s) at {}Hz", samples.size(), m_stats.duration_sec, m_native_rate);
    // Both write failures retain the samples; the source path is empty when the directory itself
    // could not be obtained.
    auto fail = [&](std::optional<fs::path> source, Error const& cause) {
        CaptureArchiveError error;
        error.message = fmt::format("RAM archive write failed: {}", cause.to_string());
        error.source = std::move(source);
        error.rate = m_native_rate;
        return Out(std::unexpect, retain_archive_error(std::move(error)));
    };
    auto directory = m_deps.takes_dir();
    if (!directory)
        return fail(std::nullopt, directory.error());
    // The millisecond timestamp keeps names of successive takes apart.
    auto const path = *directory / fmt::format("palavo_recording_{}.wav", now_unix_ms());
    if (auto written = audio::write_wav_file(path, samples, m_native_rate, 1); !written)
        return fail(path, written.error());
    log::info(log_target, "Audio successfully saved to WAV file");
    m_shared->clear_ring();
    return std::optional<fs::path>(path);
}

// The result of closing tells the second step whether an empty recorder is a plain no-op or a take
// to save.
std::expected<std::optional<fs::path>, ArchiveFailure> Recorder::stop()
{
    bool const had = close_capture();
    return finalize_closed_capture(had);
}

// An alternative to finalizing here: the caller receives the unfinalized spill together with the
// ring samples. It yields nothing while the capture is open, after a retained error or for a take
// without a spill.
std::optional<ClosedCaptureArchive> Recorder::detach_closed_spill()
{
    if (m_retained_archive_error || is_active() || !m_spill)
        return std::nullopt;
    auto spill = std::move(*m_spill);
    m_spill.reset();
    std::vector<std::int16_t> ring;
    std::uint64_t offset = 0;
    {
        // Ring and offset are taken in one step and both are left empty, so they describe the same
        // take and start can accept a new one.
        std::lock_guard lock(m_shared->ring_mutex);
        ring = m_shared->ring.take();
        offset = m_shared->ring_offset.exchange(0);
    }
    // The full length of the take: an offset of 96000 with 48000 samples in the ring gives 144000.
    std::uint64_t const captured = offset + ring.size();
    record_stats(captured);
    return ClosedCaptureArchive { std::move(spill), std::move(ring), captured, offset };
}

} // namespace palavo::audio_devices
