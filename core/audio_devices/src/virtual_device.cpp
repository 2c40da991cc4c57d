/*
 * Provides audio devices that need no sound hardware, plus the host that chooses between them and
 * PortAudio. Paced streams run a loop on their own thread: fill or request a buffer, call the
 * client, then sleep until a deadline measured from the start. A manual input has no thread and
 * calls the client from whoever pushes samples. Building a stream does not start it; callbacks
 * begin after play() and end once the stream is destroyed. Devices hold the state that outlives
 * one buffer, such as counters, captured samples and a pending error, which streams and callers
 * share through a mutex or atomic operations.
 */
#include <palavo/audio_devices/virtual_device.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace palavo::audio_devices {

namespace {

constexpr std::string_view log_target = "palavo::audio::device";

// Builds a little-endian value from the highest byte down, whatever the host's byte order. The
// bytes 44 AC 00 00 give 0x0000AC44, or 44100. The caller must make sure four bytes exist at `at`.
std::uint32_t read_u32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The casts to unsigned char keep bytes above 0x7F from sign-extending into the other half: 00 80
// reads as 0x8000. Needs two bytes at `at`.
std::uint16_t read_u16(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Ten milliseconds of audio: 48000 Hz gives 480 frames. Rates below 100 would divide to 0, and a
// buffer of no frames would never advance a stream, hence the floor of 1.
std::uint32_t default_buffer_frames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

} // namespace

std::string_view sample_format_name(SampleFormat format)
{
    switch (format) {
    case SampleFormat::i16:
        return "I16";
    case SampleFormat::u16:
        return "U16";
    case SampleFormat::f32:
        return "F32";
    case SampleFormat::other:
        break;
    }
    return "Other";
}

// A buffer_frames of 0 means the stream picks its own size, so it prints as Default; 480 prints as
// Fixed(480).
std::string StreamConfig::debug_string() const
{
    std::string buffer = buffer_frames == 0 ? std::string("Default") : fmt::format("Fixed({})", buffer_frames);
    return fmt::format("StreamConfig {{ channels: {}, sample_rate: SampleRate({}), buffer_size: {} }}", channels, sample_rate, buffer);
}

VirtualSource VirtualSource::from_samples(std::vector<float> interleaved, std::uint32_t sample_rate, std::uint16_t channels)
{
    // The channel count is a divisor below, so 0 is raised to 1.
    channels = std::max<std::uint16_t>(channels, 1);
    auto shared = std::make_shared<std::vector<float> const>(std::move(interleaved));
    VirtualSource source;
    source.sample_rate = sample_rate;
    source.channels = channels;
    // Integer division leaves a trailing partial frame out of the count: 7 stereo samples make 3
    // frames.
    source.frames = shared->size() / channels;
    // The closure shares ownership of the immutable samples, so copies of the source reuse one
    // buffer and it lives as long as any of them.
    source.fill = [shared, channels](std::uint64_t first, std::span<float> out) {
        std::size_t const begin = static_cast<std::size_t>(first) * channels;
        // Copies what is left and zeroes the rest. With 20 stereo samples, first = 8 and room for
        // 8 samples, begin is 16, so 4 are copied and 4 become silence.
        std::size_t const n = std::min(out.size(), shared->size() > begin ? shared->size() - begin : 0);
        std::copy_n(shared->begin() + static_cast<std::ptrdiff_t>(begin), n, out.begin());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
    };
    return source;
}

// Walks the RIFF chunks to find the format and the sample data, converts each sample to float and
// hands the result to from_samples. Malformed files give `corrupt`; well-formed files in an
// encoding not handled here give `unsupported`.
Result<VirtualSource> VirtualSource::from_wav(std::filesystem::path const& path, std::uint64_t max_samples)
{
    // Allows 4 bytes for each sample, the widest accepted, plus 64 KiB for headers and other
    // chunks, capped at 4 GiB. A limit of 1000000 samples gives 4065536 bytes.
    std::size_t const max_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(max_samples * 4 + (1 << 16), std::uint64_t { 1 } << 32));
    auto bytes = TRY_CONTEXT(read_file_bounded(path, max_bytes), "read virtual microphone WAV {}", path.string());
    std::string_view view(bytes);
    // The size field at offset 4 is not consulted; the chunk walk relies on the real length of the
    // file.
    if (view.size() < 12 || view.substr(0, 4) != "RIFF" || view.substr(8, 4) != "WAVE")
        return err(ErrorKind::corrupt, "virtual microphone WAV {} is not a RIFF/WAVE file", path.string());
    std::optional<std::size_t> fmt_at;
    std::size_t fmt_size = 0;
    std::optional<std::pair<std::size_t, std::size_t>> data;
    std::size_t at = 12;
    // Stops at the first data chunk, so the fmt chunk has to come before it. Chunks with other ids
    // are stepped over.
    while (at + 8 <= view.size() && !data) {
        std::string_view const id = view.substr(at, 4);
        std::size_t const size = read_u32(view, at + 4);
        std::size_t const body = at + 8;
        if (id == "fmt ") {
            // The fields read below end at offset 16 of this chunk, so both the declared size and
            // the bytes present must reach that far.
            if (size < 16 || body + 16 > view.size())
                return err(ErrorKind::corrupt, "virtual microphone WAV {} has a short fmt chunk", path.string());
            fmt_at = body;
            fmt_size = size;
        } else if (id == "data") {
            // The declared size is cut to the bytes present, so a truncated recording still yields
            // the samples it has. The loop condition ensures body is not past the end.
            data = std::pair { body, std::min(size, view.size() - body) };
        }
        // RIFF pads chunks to an even length: a 5-byte chunk is followed by one pad byte, so the
        // next header starts 6 bytes after body.
        at = body + size + (size & 1);
    }
    if (!fmt_at || !data)
        return err(ErrorKind::corrupt, "virtual microphone WAV {} has no fmt or data chunk", path.string());
    std::uint16_t tag = read_u16(view, *fmt_at);
    std::uint16_t const channels = read_u16(view, *fmt_at + 2);
    std::uint32_t const rate = read_u32(view, *fmt_at + 4);
    std::uint16_t const bits = read_u16(view, *fmt_at + 14);
    // Only 16 bytes of the chunk have been checked so far, and the sub-format's tag ends at offset
    // 26, so both lengths are tested again before reading it.
    if (tag == 0xFFFE && fmt_size >= 26 && *fmt_at + 26 <= view.size())
        tag = read_u16(view, *fmt_at + 24); // WAVE_FORMAT_EXTENSIBLE: the sub-format's tag
    if (channels == 0 || rate == 0)
        return err(ErrorKind::corrupt, "virtual microphone WAV {} declares no channels or rate", path.string());
    bool const is_float = tag == 3 && bits == 32;
    bool const is_int = tag == 1 && (bits == 16 || bits == 24 || bits == 32);
    if (!is_float && !is_int)
        return err(ErrorKind::unsupported, "virtual microphone WAV {}: unsupported format tag {} with {} bits", path.string(), tag, bits);
    // The format check above leaves only widths of 2, 3 or 4, so this never divides by zero. A
    // trailing partial sample is dropped by the division.
    std::size_t const width = bits / 8;
    std::size_t const count = data->second / width;
    std::vector<float> samples(count);
    char const* p = view.data() + data->first;
    for (std::size_t i = 0; i < count; ++i, p += width) {
        if (is_float) {
            // memcpy because p may not be aligned for a float.
            std::memcpy(&samples[i], p, 4);
        } else if (bits == 16) {
            // Full scale is 32768, so -32768 becomes exactly -1.0 and 32767 lands just below 1.0.
            samples[i] = static_cast<float>(static_cast<std::int16_t>(read_u16(std::string_view(p, 2), 0))) / 32768.0f;
        } else if (bits == 24) {
            std::int32_t v = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8) | (static_cast<unsigned char>(p[2]) << 16);
            // Bit 23 is the sign of a 24-bit sample. FF FF FF assembles to 16777215, and
            // subtracting 16777216 gives -1.
            if (v & 0x800000)
                v -= 0x1000000;
            samples[i] = static_cast<float>(v) / 8388608.0f;
        } else {
            samples[i] = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(read_u32(std::string_view(p, 4), 0))) / 2147483648.0);
        }
    }
    // Keeps whole frames only: 7 samples in stereo shrink to 6.
    samples.resize(samples.size() - samples.size() % channels);
    return from_samples(std::move(samples), rate, channels);
}

// Returns a speed factor, where 0 means as fast as possible; "max" and "0" therefore mean the
// same. Empty text, negative numbers and trailing characters, as in "2x", give nullopt.
std::optional<double> parse_virtual_speed(std::string_view text)
{
    auto const trimmed = trim(text);
    if (iequals_ascii(trimmed, "max"))
        return 0.0;
    double value = 0.0;
    auto const [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    // from_chars accepts "inf" and "nan", so finiteness needs its own test.
    if (ec != std::errc() || end != trimmed.data() + trimmed.size() || !std::isfinite(value) || value < 0.0)
        return std::nullopt;
    return value;
}

// --- input ---

// A stream whose callbacks run on a thread of its own, paced by the clock.
// Stopping wakes the thread at once; a subclass stops in its own destructor,
// before the members its `run` reads are gone.
class PacedStream : public AudioStream {
public:
    Result<void> play() override
    {
        // The thread stays joinable even after run() has returned, so a second play() does nothing
        // and a stream that ended is not restarted.
        if (m_thread.joinable())
            return {};
        try {
            m_thread = std::thread([this] { run(); });
        } catch (std::system_error const& error) {
            // std::thread reports failure to start by throwing; it is turned into a Result here so
            // that callers need not catch.
            return err(ErrorKind::unavailable, "{} thread: {}", m_what, error.what());
        }
        return {};
    }

protected:
    explicit PacedStream(std::string_view what)
        : m_what(what)
    {
    }

    // Does nothing harmful if play() was never called or the thread was already joined. After it
    // returns, no callback is running and none will follow.
    void stop()
    {
        {
            // Setting the flag under the mutex closes the gap between run() testing it and going
            // to sleep. The lock must be released before join(), because run() needs it to wake
            // and leave.
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    virtual void run() = 0;

    // A view, not a copy: subclasses must pass text that outlives the stream, as the string
    // literals here do.
    std::string_view m_what;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop { false };
    std::thread m_thread;
};

class VirtualInputStream final : public PacedStream {
public:
    VirtualInputStream(std::shared_ptr<VirtualInputDevice> device, StreamConfig config, InputDataCallback on_data, StreamErrorCallback on_error)
        : PacedStream("virtual input")
        , m_device(std::move(device))
        , m_config(config)
        , m_on_data(std::move(on_data))
        , m_on_error(std::move(on_error))
    {
    }

    ~VirtualInputStream() override { stop(); }

private:
    // Each round reports a pending error or delivers one full buffer, then waits until that buffer
    // is due. After the source ends it keeps delivering silence until stopped.
    void run() override
    {
        set_current_thread_name("virtual-mic");
        auto const& source = m_device->m_source;
        std::uint16_t const channels = std::max<std::uint16_t>(m_config.channels, 1);
        // The client's request wins, then the device's pace setting, then ten milliseconds.
        std::uint32_t const frames_per_buffer = m_config.buffer_frames != 0 ? m_config.buffer_frames
            : m_device->m_pace.buffer_frames != 0                         ? m_device->m_pace.buffer_frames
                                                                          : default_buffer_frames(m_config.sample_rate);
        std::vector<float> from_source(static_cast<std::size_t>(frames_per_buffer) * source.channels);
        std::vector<float> buffer(static_cast<std::size_t>(frames_per_buffer) * channels);
        double const speed = m_device->m_pace.speed;
        // Deadlines are computed from this one instant, so time spent in callbacks does not add up
        // to drift.
        auto const start = std::chrono::steady_clock::now();
        std::uint64_t frame = 0;
        // Time already accounted for by the (possibly faster) source part.
        double source_seconds_wall = 0.0;
        // Counted apart from source frames because silence runs at normal speed, whatever the
        // source's speed.
        std::uint64_t silence_frames = 0;
        for (;;) {
            {
                std::lock_guard device_lock(m_device->m_mutex);
                if (m_device->m_injected_error) {
                    // The exchange clears the error so it is reported once. The callback runs with
                    // the device's mutex held, and the stream then ends for good.
                    auto error = std::exchange(m_device->m_injected_error, std::nullopt);
                    m_on_error(*error);
                    return;
                }
            }
            // Compares first so the unsigned subtraction cannot wrap after the end.
            std::uint64_t const remaining = frame < source.frames ? source.frames - frame : 0;
            std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, frames_per_buffer));
            // Clearing first turns a short last block into sound followed by silence: 1000 frames
            // in buffers of 480 arrive as 480, 480, then 40 plus 440 of zeros.
            std::fill(from_source.begin(), from_source.end(), 0.0f);
            if (n > 0)
                source.fill(frame, std::span<float>(from_source).first(n * source.channels));
            // Map the source's channels onto the stream's: equal counts copy,
            // otherwise every stream channel gets the source frame's mean.
            for (std::size_t f = 0; f < frames_per_buffer; ++f) {
                float const* in = from_source.data() + f * source.channels;
                float* out = buffer.data() + f * channels;
                if (source.channels == channels) {
                    std::copy_n(in, channels, out);
                } else {
                    float sum = 0.0f;
                    for (std::size_t c = 0; c < source.channels; ++c)
                        sum += in[c];
                    // A stereo frame of 0.2 and 0.6 becomes 0.4 on a mono stream.
                    std::fill_n(out, channels, sum / static_cast<float>(source.channels));
                }
            }
            m_on_data(buffer);
            if (n > 0) {
                frame += n;
                // Added after the callback returns, so when wait_source_done sees the full count
                // the client has already received every source frame.
                m_device->m_source_frames_delivered.fetch_add(n);
                // At 48000 Hz and speed 2, the first 480 frames are due after 0.005 s. Unpaced,
                // the time really elapsed is used instead, so the silence that follows is timed
                // from when the source ended.
                if (speed > 0.0)
                    source_seconds_wall = static_cast<double>(frame) / m_config.sample_rate / speed;
                else
                    source_seconds_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            } else {
                silence_frames += frames_per_buffer;
            }
            double const due = source_seconds_wall + static_cast<double>(silence_frames) / m_config.sample_rate;
            auto const deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(due));
            std::unique_lock lock(m_mutex);
            // Unpaced source audio skips the wait, so the stop flag has to be tested here. Once n
            // is 0, silence goes through the timed wait below.
            if (n > 0 && speed == 0.0) {
                if (m_stop)
                    return;
                continue;
            }
            // True means stop was requested; false means the deadline came. A deadline already
            // past returns at once, which lets a late stream catch up.
            if (m_wake.wait_until(lock, deadline, [&] { return m_stop; }))
                return;
        }
    }

    std::shared_ptr<VirtualInputDevice> m_device;
    StreamConfig m_config;
    InputDataCallback m_on_data;
    StreamErrorCallback m_on_error;
};

VirtualInputDevice::VirtualInputDevice(std::string name, VirtualSource source, VirtualPace pace)
    : m_name(std::move(name))
    , m_source(std::move(source))
    , m_pace(pace)
{
}

Result<StreamConfig> VirtualInputDevice::default_input_config() const
{
    std::lock_guard lock(m_mutex);
    if (m_config_error)
        return err(ErrorKind::unavailable, "{}", *m_config_error);
    // A buffer_frames of 0 leaves the buffer size to the stream.
    return StreamConfig { .sample_rate = m_source.sample_rate, .channels = m_source.channels, .buffer_frames = 0, .format = SampleFormat::f32 };
}

Result<std::unique_ptr<AudioStream>> VirtualInputDevice::build_input_stream(StreamConfig const& config, InputDataCallback on_data, StreamErrorCallback on_error)
{
    // The stream remaps channels but does not resample, so the rate must match exactly while any
    // channel count is accepted.
    if (config.sample_rate != m_source.sample_rate)
        return err(ErrorKind::unsupported, "virtual input {} plays at {} Hz, not {} Hz", m_name, m_source.sample_rate, config.sample_rate);
    if (config.format != SampleFormat::f32)
        return err(ErrorKind::unsupported, "virtual input {} delivers 32-bit float samples only", m_name);
    // shared_from_this() requires the device to be owned by a shared_ptr. The stream holds that
    // reference, so the source and counters outlive its thread.
    return std::make_unique<VirtualInputStream>(shared_from_this(), config, std::move(on_data), std::move(on_error));
}

// Polls every 2 ms. The count is tested before the clock, so an empty or finished source succeeds
// even with a zero timeout.
bool VirtualInputDevice::wait_source_done(std::chrono::milliseconds timeout) const
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (m_source_frames_delivered.load() < m_source.frames) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Only stores the error; the stream's thread picks it up before its next buffer. A second call
// before then replaces the first error.
void VirtualInputDevice::inject_error(std::string error)
{
    std::lock_guard lock(m_mutex);
    m_injected_error = std::move(error);
}

class ManualInputStream final : public AudioStream {
public:
    explicit ManualInputStream(ManualInputDevice& device)
        : m_device(device)
    {
    }
    // Taking the mutex waits for a push() or fail() running on another thread, so the client's
    // callbacks are not used after this returns.
    ~ManualInputStream() override
    {
        std::lock_guard lock(m_device.m_mutex);
        m_device.m_playing = false;
        m_device.m_on_data = nullptr;
        m_device.m_on_error = nullptr;
    }
    Result<void> play() override
    {
        std::lock_guard lock(m_device.m_mutex);
        m_device.m_playing = true;
        return {};
    }

private:
    // A plain reference: the device must outlive the stream.
    ManualInputDevice& m_device;
};

// The config is ignored, and samples reach the client exactly as pushed. The callbacks live in the
// device, so building another stream replaces them.
Result<std::unique_ptr<AudioStream>> ManualInputDevice::build_input_stream(StreamConfig const&, InputDataCallback on_data, StreamErrorCallback on_error)
{
    std::lock_guard lock(m_mutex);
    m_on_data = std::move(on_data);
    m_on_error = std::move(on_error);
    m_playing = false;
    return std::make_unique<ManualInputStream>(*this);
}

// Calls the client on the caller's own thread. Returns false, dropping the samples, when no stream
// is playing.
bool ManualInputDevice::push(std::span<float const> interleaved)
{
    // Held across the callback, as a device holds its stream while it runs one.
    std::lock_guard lock(m_mutex);
    if (!m_playing || !m_on_data)
        return false;
    m_on_data(interleaved);
    return true;
}

// Reports the error without stopping the stream, so later pushes are still delivered.
bool ManualInputDevice::fail(std::string const& error)
{
    std::lock_guard lock(m_mutex);
    if (!m_playing || !m_on_error)
        return false;
    m_on_error(error);
    return true;
}

// --- output ---

class NullOutputStream final : public PacedStream {
public:
    NullOutputStream(NullOutputDevice& device, StreamConfig config, OutputDataCallback on_data)
        : PacedStream("null output")
        , m_device(device)
        , m_config(config)
        , m_on_data(std::move(on_data))
    {
    }

    ~NullOutputStream() override { stop(); }

private:
    // Has the client render each buffer, counts it, records part of the first channel, then waits
    // as a real device would.
    void run() override
    {
        set_current_thread_name("null-output");
        std::uint32_t const frames = m_config.buffer_frames != 0 ? m_config.buffer_frames : default_buffer_frames(m_config.sample_rate);
        std::uint16_t const channels = std::max<std::uint16_t>(m_config.channels, 1);
        std::size_t const samples = static_cast<std::size_t>(frames) * channels;
        // One buffer for each format, allocated before the loop so that rendering does not
        // allocate; only the one matching the config is used.
        std::vector<float> f32(samples);
        std::vector<std::int16_t> i16(samples);
        std::vector<std::uint16_t> u16(samples);
        auto const start = std::chrono::steady_clock::now();
        std::uint64_t rendered = 0;
        for (;;) {
            OutputBuffer buffer { .data = nullptr, .frames = frames, .channels = channels, .format = m_config.format };
            switch (m_config.format) {
            case SampleFormat::i16:
                buffer.data = i16.data();
                break;
            case SampleFormat::u16:
                buffer.data = u16.data();
                break;
            // Means f32 here, since build_output_stream refuses `other`.
            default:
                buffer.data = f32.data();
                break;
            }
            m_on_data(buffer);
            rendered += frames;
            // This count lives in the device and adds up across streams, while `rendered` belongs
            // to this run and drives its pacing.
            m_device.m_frames.fetch_add(frames);
            {
                std::lock_guard lock(m_device.m_mutex);
                // Captures the earliest m_keep samples of channel 0 and then stops adding; an
                // m_keep of 0 turns capture off.
                for (std::size_t f = 0; f < frames && m_device.m_keep > 0; ++f) {
                    double value = 0.0;
                    // Brings the formats to one scale. Unsigned samples centre on 32768, so a u16
                    // of 49152 and an i16 of 16384 both become 0.5.
                    if (m_config.format == SampleFormat::i16)
                        value = i16[f * channels] / 32768.0;
                    else if (m_config.format == SampleFormat::u16)
                        value = (static_cast<double>(u16[f * channels]) - 32768.0) / 32768.0;
                    else
                        value = f32[f * channels];
                    if (m_device.m_first_channel.size() < m_device.m_keep)
                        m_device.m_first_channel.push_back(value);
                }
            }
            std::unique_lock lock(m_mutex);
            // A speed of 0 or less renders without pausing, so the stop flag is checked here
            // instead of in the wait.
            if (m_device.m_speed <= 0.0) {
                if (m_stop)
                    return;
                continue;
            }
            // Total audio time divided by speed: 960 frames at 48000 Hz and speed 2 are due 0.01 s
            // after the start.
            auto const due = std::chrono::duration<double>(static_cast<double>(rendered) / m_config.sample_rate / m_device.m_speed);
            if (m_wake.wait_until(lock, start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due), [&] { return m_stop; }))
                return;
        }
    }

    NullOutputDevice& m_device;
    StreamConfig m_config;
    OutputDataCallback m_on_data;
};

NullOutputDevice::NullOutputDevice(StreamConfig config, double speed, std::string name)
    : m_name(std::move(name))
    , m_config(config)
    , m_speed(speed)
{
}

// The error callback is dropped, as this stream has no errors to report.
Result<std::unique_ptr<AudioStream>> NullOutputDevice::build_output_stream(StreamConfig const& config, OutputDataCallback on_data, StreamErrorCallback)
{
    if (config.format == SampleFormat::other)
        return err(ErrorKind::unsupported, "null output: unsupported sample format");
    return std::make_unique<NullOutputStream>(*this, config, std::move(on_data));
}

std::vector<double> NullOutputDevice::first_channel() const
{
    // Returns a copy made under the lock, since a running stream may still be appending.
    std::lock_guard lock(m_mutex);
    return m_first_channel;
}

// --- host ---

std::shared_ptr<InputDevice> VirtualHost::default_input_device()
{
    // An explicit default wins, then the fallback host's default, then the first listed virtual
    // input; null if there is none.
    if (m_devices.default_input)
        return m_devices.default_input;
    if (m_devices.fallback)
        if (auto device = m_devices.fallback->default_input_device())
            return device;
    return m_devices.inputs.empty() ? nullptr : m_devices.inputs.front();
}

Result<std::vector<std::shared_ptr<InputDevice>>> VirtualHost::input_devices()
{
    auto devices = m_devices.inputs;
    if (m_devices.fallback) {
        // If the fallback cannot list its devices, the whole call fails, even when virtual inputs
        // exist.
        auto more = TRY(m_devices.fallback->input_devices());
        devices.insert(devices.end(), more.begin(), more.end());
    }
    return devices;
}

std::shared_ptr<OutputDevice> VirtualHost::default_output_device()
{
    if (m_devices.default_output)
        return m_devices.default_output;
    return m_devices.fallback ? m_devices.fallback->default_output_device() : nullptr;
}

// Builds the host on the first call and returns the same one afterwards, so later changes to the
// environment variables have no effect. The mutex keeps concurrent first calls from building two.
std::shared_ptr<AudioHost> default_audio_host()
{
    static std::mutex mutex;
    static std::shared_ptr<AudioHost> host;
    std::lock_guard lock(mutex);
    if (host)
        return host;
    VirtualHost::Devices devices;
    char const* host_choice = std::getenv("PALAVO_AUDIO_HOST");
    bool const virtual_only = host_choice && iequals_ascii(trim(host_choice), "virtual");
    // Choosing "virtual" leaves PortAudio out entirely, so a null output is supplied to keep a
    // default output available.
    if (!virtual_only)
        devices.fallback = portaudio_host();
    else
        devices.default_output = std::make_shared<NullOutputDevice>();
    // A variable set to an empty string counts as unset.
    if (char const* wav = std::getenv("PALAVO_TEST_MIC_WAV"); wav && *wav) {
        VirtualPace pace;
        if (char const* speed = std::getenv("PALAVO_TEST_MIC_SPEED"); speed && *speed) {
            // Text that does not parse leaves the default pace in place, and only a warning is
            // logged.
            if (auto parsed = parse_virtual_speed(speed))
                pace.speed = *parsed;
            else
                log::warn(log_target, "PALAVO_TEST_MIC_SPEED={} is not a speed; playing in real time", speed);
        }
        // An unreadable WAV costs only the test microphone; the host is still built.
        if (auto source = VirtualSource::from_wav(wav)) {
            auto mic = std::make_shared<VirtualInputDevice>("Test Mic", std::move(*source), pace);
            // Goes in both places because input_devices() lists only `inputs` and does not add the
            // default.
            devices.inputs.push_back(mic);
            devices.default_input = mic;
        } else {
            log::warn(log_target, "Test Mic unavailable: {}", source.error());
        }
    }
    host = std::make_shared<VirtualHost>(std::move(devices));
    return host;
}

} // namespace palavo::audio_devices
