/*
 * Delivers captured PCM as speech frames, either raw or enhanced by gain, noise suppression and
 * soft limiting. A SpeechInputPlan decides which, and open() then keeps the capture for recv() or
 * gives it to a worker thread. The worker conditions the audio frame by frame, writes each result
 * to a temporary WAV and sends it through a bounded channel to recv(). A complete WAV ends up in
 * the archive slot; after a failure the worker reports an error, closes the channel and goes on
 * draining the capture.
 */
#include <palavo/audio/speech_input.h>

#include <palavo/base/log.h>
#include <palavo/base/owned_threads.h>

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <unistd.h>

namespace palavo::audio {

namespace {

constexpr std::string_view log_target = "palavo::audio::speech_input";
constexpr std::size_t frame_channel_capacity = 16;
constexpr std::uint32_t enhanced_rate = 48000;
// How often a worker waiting for capture looks whether it must stop.
constexpr auto stop_poll_period = std::chrono::milliseconds(100);

// --- suppressor ---

class SpeexSuppressor final : public NoiseSuppressor {
public:
    SpeexSuppressor()
        : m_state(speex_preprocess_state_init(static_cast<int>(frame_samples), static_cast<int>(enhanced_rate)))
    {
        int on = 1;
        int off = 0;
        // The limit, in dB, on how far noise is attenuated.
        int suppress_db = -30;
        speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db);
        // Level is the calibrated gain's job; the recognisers want it steady.
        speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(m_state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    }
    ~SpeexSuppressor() override { speex_preprocess_state_destroy(m_state); }

    // Works on samples at 16-bit scale, not -1 to 1. The clamp matters because casting an
    // out-of-range float to an integer is undefined.
    void process(std::span<float, frame_samples> frame) override
    {
        std::array<spx_int16_t, frame_samples> pcm {};
        for (std::size_t i = 0; i < frame_samples; ++i)
            pcm[i] = static_cast<spx_int16_t>(std::clamp(frame[i], -32768.0f, 32767.0f));
        speex_preprocess_run(m_state, pcm.data());
        for (std::size_t i = 0; i < frame_samples; ++i)
            frame[i] = static_cast<float>(pcm[i]);
    }

private:
    SpeexPreprocessState* m_state;
};

// --- spool ---

void put_u32(unsigned char* at, std::uint32_t v)
{
    // Least significant byte first, as WAV requires on any host: 48000 is 0xBB80 and becomes 80 BB
    // 00 00.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// A mono 32-bit float WAV; sizes are written at finalisation.
class FloatWavSpool {
public:
    static Result<FloatWavSpool> create()
    {
        auto pattern = (std::filesystem::temp_directory_path() / "palavo-speech-input-XXXXXX.wav").string();
        // Replaces the X's in place, so pattern holds the real name afterwards; 4 is the length of
        // ".wav".
        int fd = ::mkstemps(pattern.data(), 4);
        if (fd < 0)
            return errno_error("create speech input spool", errno);
        FILE* file = ::fdopen(fd, "wb");
        if (!file) {
            // Saved first, since close and unlink can overwrite errno.
            int const e = errno;
            ::close(fd);
            ::unlink(pattern.c_str());
            return errno_error("open speech input spool", e);
        }
        FloatWavSpool spool(file, pattern);
        // Reserves the header's 44 bytes with zero sizes. If this fails, the spool's destructor
        // deletes the file.
        TRY(spool.write_header(0));
        return spool;
    }
    // The null file left in the source stops its destructor from deleting the spool that has moved
    // on.
    FloatWavSpool(FloatWavSpool&& other) noexcept
        : m_file(std::exchange(other.m_file, nullptr))
        , m_path(std::move(other.m_path))
        , m_samples(other.m_samples)
    {
    }
    ~FloatWavSpool()
    {
        // A file still open here was not finalised, so the partial spool is deleted.
        if (m_file) {
            std::fclose(m_file);
            std::error_code ec;
            std::filesystem::remove(m_path, ec);
        }
    }

    Result<void> write(std::span<float const> samples)
    {
        if (samples.empty())
            return {};
        if (std::fwrite(samples.data(), sizeof(float), samples.size(), m_file) != samples.size())
            return errno_error("write speech input spool", errno);
        m_samples += samples.size();
        return {};
    }

    // Closes the file and hands its path over.
    Result<ProjectionFile> finalize()
    {
        // The sample count is final only now. A failure here leaves m_file set for the destructor
        // to clean up; after the exchange below, a failed close has to remove the file itself.
        TRY(write_header(m_samples));
        FILE* file = std::exchange(m_file, nullptr);
        if (std::fclose(file) != 0) {
            std::error_code ec;
            std::filesystem::remove(m_path, ec);
            return errno_error("close speech input spool", errno);
        }
        return ProjectionFile(m_path, m_samples);
    }

private:
    FloatWavSpool(FILE* file, std::filesystem::path path)
        : m_file(file)
        , m_path(std::move(path))
    {
    }

    Result<void> write_header(std::uint64_t samples)
    {
        // Capped so that 36 + data still fits the 32-bit RIFF size. 480 samples give 1920 data
        // bytes and a RIFF size of 1956.
        std::uint64_t const data = std::min<std::uint64_t>(samples * 4, 0xFFFFFFFFull - 36);
        // The 3 is the WAV format tag for IEEE float, and the 1 after it is the channel count.
        unsigned char header[44] = { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 3, 0, 1, 0 };
        put_u32(header + 4, static_cast<std::uint32_t>(36 + data));
        put_u32(header + 24, enhanced_rate);
        put_u32(header + 28, enhanced_rate * 4);
        header[32] = 4;
        header[33] = 0;
        header[34] = 32;
        header[35] = 0;
        std::memcpy(header + 36, "data", 4);
        put_u32(header + 40, static_cast<std::uint32_t>(data));
        // At finalisation the position returns to the end of the samples. On the first call it is
        // 0, and the file stays just past the header, where the samples begin.
        long const end = std::ftell(m_file);
        if (std::fseek(m_file, 0, SEEK_SET) != 0 || std::fwrite(header, 1, sizeof header, m_file) != sizeof header || std::fflush(m_file) != 0)
            return errno_error("write speech input spool header", errno);
        if (end > 0 && std::fseek(m_file, end, SEEK_SET) != 0)
            return errno_error("seek speech input spool", errno);
        return {};
    }

    FILE* m_file;
    std::filesystem::path m_path;
    std::uint64_t m_samples { 0 };
};

// Lets the capture be claimed once: by the worker, or by open() if the thread does not start.
struct ReceiverSlot {
    std::mutex mutex;
    std::shared_ptr<PcmReceiver> receiver;
};

} // namespace

// --- frame channel ---

struct SpeechInputStream::FrameChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SpeechInputItem> items;
    // Says that no more items will come; recv() still hands out the queued ones.
    bool sender_done { false };
    bool receiver_alive { true };
    bool stopping { false }; // the process is ending: the worker must return

    // Waits while full; false when the reader is gone or the worker must stop.
    bool send(SpeechInputItem item)
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !receiver_alive || stopping || items.size() < frame_channel_capacity; });
        // Looks again after the wait, because free room also ends it; an item is not queued once
        // the reader is gone or a stop is asked for.
        if (!receiver_alive || stopping)
            return false;
        items.push_back(std::move(item));
        changed.notify_all();
        return true;
    }
    void stop()
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // Wakes a worker blocked in send() on a full queue, which would otherwise not see the
        // flag.
        changed.notify_all();
    }
    bool must_stop()
    {
        std::lock_guard lock(mutex);
        return stopping;
    }
    void close_sender()
    {
        std::lock_guard lock(mutex);
        sender_done = true;
        changed.notify_all();
    }
    SpeechInputItem recv()
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !items.empty() || sender_done; });
        // Empty after the wait means the sender is done, and a default item marks the end.
        if (items.empty())
            return {};
        auto item = std::move(items.front());
        items.pop_front();
        changed.notify_all();
        return item;
    }
};

namespace {

// Marks the reader gone when the last copy of a stream is dropped, so the
// worker stops publishing and only drains the capture.
struct ReaderGuard {
    std::shared_ptr<SpeechInputStream::FrameChannel> channel;
    ~ReaderGuard()
    {
        std::lock_guard lock(channel->mutex);
        channel->receiver_alive = false;
        channel->items.clear();
        channel->changed.notify_all();
    }
};

} // namespace

// --- plan ---

SpeechInputPlan SpeechInputPlan::for_capture(SpeechCalibrationView const& calibration, std::optional<std::string_view> device, std::uint32_t sample_rate)
{
    // Each failed test selects raw capture with gain 1 and its own reason, so the order of the
    // tests decides which reason is reported when several apply.
    if (sample_rate != enhanced_rate)
        return { false, 1.0f, "raw_unsupported_rate" };
    if (!device)
        return { false, 1.0f, "raw_unbound_capture" };
    // A calibration without an admits callback counts as unqualified.
    if (!calibration.admits || !calibration.admits(*device, enhanced_rate))
        return { false, 1.0f, "raw_unqualified_profile" };
    auto const profile = calibration.profile ? calibration.profile(*device) : std::nullopt;
    if (!profile)
        return { false, 1.0f, "raw_missing_profile" };
    double const m = profile->active_speech_median_dbfs;
    double const k = profile->peak_dbfs;
    // A NaN median makes the level comparison below false and would pass as a quiet capture
    // without this test.
    if (!std::isfinite(m) || !std::isfinite(k))
        return { false, 1.0f, "raw_nonfinite_profile" };
    if (m > -42.0)
        return { false, 1.0f, "raw_healthy_level" };
    // Lifts the median to -30 dBFS, but by at most 18 dB and without taking the peak over -6 dBFS.
    // A median of -50 and a peak of -20 give min(20, 18, 14) = 14 dB, a factor of about 5.01. A
    // peak already over -6 makes its bound negative, and the gain stays at 0 dB.
    double const g = std::max(0.0, std::min({ -30.0 - m, 18.0, -6.0 - k }));
    return { true, static_cast<float>(std::pow(10.0, g / 20.0)), "quiet_capture_rnnoise_v1" };
}

// --- projection file ---

ProjectionFile::ProjectionFile(ProjectionFile&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
    , m_samples(other.m_samples)
{
}

ProjectionFile& ProjectionFile::operator=(ProjectionFile&& other) noexcept
{
    if (this != &other) {
        // Takes over the old path, so that the file held until now is deleted when this block
        // ends.
        ProjectionFile old(std::move(*this));
        m_path = std::exchange(other.m_path, {});
        m_samples = other.m_samples;
    }
    return *this;
}

ProjectionFile::~ProjectionFile()
{
    // An empty path marks a moved-from object, which owns no file. The error code overload keeps
    // the destructor from throwing.
    if (!m_path.empty()) {
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
}

// --- conditioner ---

std::unique_ptr<NoiseSuppressor> make_speex_suppressor() { return std::make_unique<SpeexSuppressor>(); }

// Leaves values up to 0.8 unchanged and bends larger ones towards 1.0 without passing it. The
// slope is 1 on both sides of 0.8, so the join is smooth. An input of 1.0 gives 0.8 + 0.2 *
// tanh(1), about 0.952.
float speech_soft_limit(float y)
{
    float const a = std::fabs(y);
    if (a <= 0.8f)
        return y;
    return std::copysign(0.8f + 0.2f * std::tanh((a - 0.8f) / 0.2f), y);
}

SpeechInputConditioner::SpeechInputConditioner(float gain, std::unique_ptr<NoiseSuppressor> suppressor)
    : m_gain(gain)
    , m_suppressor(std::move(suppressor))
{
}

// Runs one frame behind: the suppressor's output from this call is paired with the raw samples of
// the call before. Calls with A, B and an empty span return nothing, then A, then B, so the caller
// must finish with an empty span to get the last frame. Short input is padded with zeros.
std::optional<SpeechInputFrame> SpeechInputConditioner::frame(std::span<float const> raw)
{
    std::array<float, NoiseSuppressor::frame_samples> scaled {};
    std::size_t const n = std::min(raw.size(), scaled.size());
    for (std::size_t i = 0; i < n; ++i)
        scaled[i] = std::clamp(raw[i] * m_gain * 32768.0f, -32768.0f, 32767.0f);
    m_suppressor->process(scaled);
    // Keeps just the n real samples, so a short frame is later published at its own length,
    // without padding.
    auto previous = std::exchange(m_previous_raw, std::vector<float>(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n)));
    if (!previous)
        return std::nullopt;
    SpeechInputFrame out;
    out.samples.resize(previous->size());
    // Mixes seven eighths of suppressed signal with one eighth of the amplified raw signal.
    // Dividing by 32768 brings the suppressed part back to the scale of the raw one.
    for (std::size_t i = 0; i < previous->size(); ++i)
        out.samples[i] = speech_soft_limit(0.875f * scaled[i] / 32768.0f + 0.125f * (*previous)[i] * m_gain);
    m_published += previous->size();
    out.raw = std::move(*previous);
    return out;
}

// --- stream ---

namespace {

// The workers: owned, so that a process ending during a take stops and joins
// them (a stopped worker removes its spool).
OwnedThreads& worker_threads()
{
    static auto& threads = OwnedThreads::make();
    return threads;
}

// What one worker thread needs for a single run(). The shared pointers keep the slot, channel and
// archive alive even if the stream is dropped first.
struct Worker {
    std::shared_ptr<ReceiverSlot> slot;
    std::shared_ptr<SpeechInputStream::FrameChannel> frames;
    float gain;
    std::shared_ptr<ArchiveSlot> archive;
    std::string session_id;
    std::function<std::unique_ptr<NoiseSuppressor>()> make_suppressor;

    // Writes to the spool before sending, so a frame the reader receives is already in the spool.
    // Returns an error text, or nothing on success; a stop request gives the same text as a reader
    // that has gone.
    std::optional<std::string> publish(SpeechInputFrame frame, FloatWavSpool& spool)
    {
        if (auto written = spool.write(frame.samples); !written)
            return written.error().to_string();
        if (!frames->send(SpeechInputItem { SpeechInputItem::Kind::frame, std::move(frame), {} }))
            return std::string("speech input consumer closed");
        return std::nullopt;
    }

    // The next capture block; nothing once the capture has closed or the
    // worker must stop.
    std::optional<PcmBlock> next_block(PcmReceiver& capture)
    {
        // An empty result can mean a timeout or the end of the capture, hence the closed() test.
        // The short wait bounds how long a stop request goes unnoticed.
        while (!frames->must_stop()) {
            if (auto block = capture.recv_for(stop_poll_period))
                return block;
            if (capture.closed())
                return std::nullopt;
        }
        return std::nullopt;
    }

    // Runs the projection; an error text ends it early.
    std::optional<std::string> project(PcmReceiver& capture)
    {
        auto spool = FloatWavSpool::create();
        if (!spool)
            return spool.error().to_string();
        SpeechInputConditioner conditioner(gain, make_suppressor());
        std::vector<float> buffer;
        buffer.reserve(NoiseSuppressor::frame_samples);
        std::uint64_t input = 0;
        while (auto block = next_block(capture)) {
            // A NaN would pass through the clamps unchanged and reach the integer cast in the
            // suppressor.
            if (!std::all_of(block->begin(), block->end(), [](float s) { return std::isfinite(s); }))
                return std::string("nonfinite capture PCM; projection refused");
            // Compares by subtraction because the sum itself could wrap.
            if (input > std::numeric_limits<std::uint64_t>::max() - block->size())
                return std::string("speech input sample count overflow");
            input += block->size();
            if (input > speech_input_spool_budget)
                return std::string("speech input projection exceeds 2 GiB spool budget; raw capture retained");
            std::span<float const> rest(*block);
            while (!rest.empty()) {
                // Capture blocks may have any length, so the buffer gathers them into full frames.
                // A block 10 samples longer than a frame, met by an empty buffer, yields one frame
                // and leaves 10 samples for the next block.
                std::size_t const take = std::min(rest.size(), NoiseSuppressor::frame_samples - buffer.size());
                buffer.insert(buffer.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
                rest = rest.subspan(take);
                if (buffer.size() == NoiseSuppressor::frame_samples) {
                    if (auto frame = conditioner.frame(buffer))
                        if (auto error = publish(std::move(*frame), *spool))
                            return error;
                    buffer.clear();
                }
            }
        }
        // Cut short: the projection would not cover the capture.
        if (frames->must_stop())
            return std::string("speech input projection stopped: the process is ending");
        // The leftover is shorter than a frame and gets padded. This call releases the full frame
        // before it, not the leftover itself.
        if (!buffer.empty())
            if (auto frame = conditioner.frame(buffer))
                if (auto error = publish(std::move(*frame), *spool))
                    return error;
        // Flushes the frame the conditioner still holds; without it the count check below would
        // fail. If nothing was captured, it returns nothing and both counts are 0.
        if (auto frame = conditioner.frame({}))
            if (auto error = publish(std::move(*frame), *spool))
                return error;
        // Each captured sample has to come out once, or the projection would not line up with the
        // raw capture.
        if (input != conditioner.published())
            return fmt::format("speech input count mismatch: {} in / {} out", input, conditioner.published());
        // Only a complete projection gets this far. On the earlier error returns the spool's
        // destructor deletes the file.
        auto file = spool->finalize();
        if (!file)
            return file.error().to_string();
        std::uint64_t const written = file->samples();
        {
            std::lock_guard lock(archive->mutex);
            archive->file = std::move(*file);
        }
        log::info(log_target, "speech input projection complete session_id={} input_samples={} output_samples={} padding_samples={}",
            session_id, input, written, written - std::min(written, input));
        return std::nullopt;
    }

    // Body of the worker thread. Its return paths close the channel first, because recv() would
    // otherwise wait forever on an empty queue.
    void run()
    {
        std::shared_ptr<PcmReceiver> capture;
        {
            std::lock_guard lock(slot->mutex);
            // Taking the receiver out under the lock ensures that one party at most gets it.
            capture = std::exchange(slot->receiver, nullptr);
        }
        if (!capture) {
            frames->send(SpeechInputItem { SpeechInputItem::Kind::error, {}, "speech input receiver handed off once" });
            frames->close_sender();
            return;
        }
        std::optional<std::string> error;
        // Turns a throw into an error text as well, so that the reader is told and the channel
        // still gets closed.
        try {
            error = project(*capture);
        } catch (...) {
            error = "speech input worker panicked";
        }
        if (error) {
            log::warn(log_target, "speech input projection failed session_id={} error={}", session_id, *error);
            // Queued behind the frames already sent, so the reader gets those first, then the
            // error, then the end. This send may itself wait for room.
            frames->send(SpeechInputItem { SpeechInputItem::Kind::error, {}, *error });
            frames->close_sender();
            // Keep the capture flowing: the raw capture stays the evidence.
            while (next_block(*capture)) {
            }
            return;
        }
        // On success the archive slot is filled before this, so the file is in place by the time
        // the reader sees the end.
        frames->close_sender();
    }
};

} // namespace

// Starts a worker only for an enhanced plan; otherwise recv() reads the capture directly. If the
// thread cannot start, the stream falls back to raw capture and reports that as its first item.
SpeechInputStream SpeechInputStream::open(std::shared_ptr<PcmReceiver> capture, SpeechInputPlan const& plan, std::string session_id,
    std::function<std::unique_ptr<NoiseSuppressor>()> make_suppressor)
{
    log::info(log_target, "speech input projection selected; capture evidence remains raw session_id={} reason={} gain={}",
        session_id, plan.reason, plan.enhanced ? plan.gain : 1.0f);
    SpeechInputStream stream;
    if (!plan.enhanced) {
        stream.m_mode = Mode::raw;
        stream.m_capture = std::move(capture);
        return stream;
    }
    auto frames = std::make_shared<FrameChannel>();
    auto slot = std::make_shared<ReceiverSlot>();
    // The capture travels in the slot, not in the worker itself, so that it can be taken back if
    // the start fails.
    slot->receiver = capture;
    Worker worker { slot, frames, plan.gain, stream.m_archive, session_id, make_suppressor ? std::move(make_suppressor) : make_speex_suppressor };
    // The last callback handles a stop: it ends a blocked send() at once and a wait for capture
    // within about one poll period.
    auto started = worker_threads().start("speech-input", [worker = std::move(worker)]() mutable { worker.run(); }, [frames] { frames->stop(); });
    if (!started) {
        std::lock_guard lock(slot->mutex);
        stream.m_mode = Mode::degraded;
        stream.m_capture = std::exchange(slot->receiver, nullptr);
        stream.m_notice = fmt::format("speech input thread unavailable: {}", started.error());
        return stream;
    }
    stream.m_mode = Mode::enhanced;
    stream.m_frames = frames;
    // The guard lives as long as any copy of this stream's reader state.
    auto guard = std::make_shared<ReaderGuard>(frames);
    stream.m_guard = std::move(guard);
    return stream;
}

// Blocks until an item is ready. A default item means the end of the stream.
SpeechInputItem SpeechInputStream::recv()
{
    if (m_mode == Mode::enhanced)
        return m_frames->recv();
    // The exchange clears the notice, so it is delivered once, ahead of the raw blocks.
    if (m_notice)
        return SpeechInputItem { SpeechInputItem::Kind::error, {}, *std::exchange(m_notice, std::nullopt) };
    if (!m_capture)
        return {};
    auto block = m_capture->recv();
    if (!block)
        return {};
    // The samples are the raw capture already, so the frame carries no second copy.
    return SpeechInputItem { SpeechInputItem::Kind::frame, SpeechInputFrame { std::move(*block), std::nullopt }, {} };
}

} // namespace palavo::audio
