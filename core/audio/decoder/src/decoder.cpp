/*
 * Turns an open descriptor into mono samples by one of two routes. direct_read_layout first walks
 * the file's WAV chunks; for plain 16-bit PCM that needs no resampling it returns where the
 * samples lie, and they are read with pread. Other files go to decode_with_ffmpeg, which feeds
 * FFmpeg from the same descriptor through read_fd and seek_fd. There, packets go to the codec,
 * drain passes its frames to Decoder, which mixes them down and resamples if asked, and finish
 * collects the resampler's tail. Both routes hold the output to max_samples, and both public
 * decode functions call set_up_ffmpeg before anything else.
 */
#include <palavo/audio/decoder.h>
#include <palavo/base/log.h>
#include <palavo/base/pcm16.h>
#include <palavo/base/pread_all.h>
#include <palavo/base/utf8.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::audio {

namespace {

// Size of FFmpeg's I/O buffer and upper bound of one read on the direct route.
constexpr int io_buffer_bytes = 64 * 1024;

// FFmpeg writes its own diagnostics to standard error by default, which would
// mix into a command-line program's output; they go to our log instead.
void forward_ffmpeg_log(void* context, int level, char const* format, va_list arguments)
{
    // FFmpeg's levels grow less severe as they rise, so this lets through warnings and worse. The
    // second test avoids formatting text that nobody would see.
    if (level > AV_LOG_WARNING || !log::enabled(log::Level::debug, "palavo::audio::ffmpeg"))
        return;
    // All state is local, because FFmpeg may call this from several threads at once. A longer
    // message is cut to fit the buffer.
    char line[1024];
    int prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    log::debug("palavo::audio::ffmpeg", "{}", text);
}

void set_up_ffmpeg()
{
    // Both settings are global to FFmpeg. With call_once, threads that start decoding together set
    // them a single time, and none goes on before both are in place.
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(forward_ffmpeg_log);
        av_max_alloc(ffmpeg_allocation_cap);
    });
}

std::string av_error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] {};
    // Codes FFmpeg has no description for are still reported, by number.
    if (av_strerror(code, text, sizeof text) < 0)
        return fmt::format("FFmpeg error {}", code);
    return text;
}

// FFmpeg's read callback: it returns the bytes read or a negative AVERROR. The end of the file has
// to be reported as AVERROR_EOF, not as read's 0. A short read is passed on as it is, since FFmpeg
// asks again. `opaque` points to the descriptor, which must outlive the I/O context.
int read_fd(void* opaque, std::uint8_t* buffer, int size)
{
    int fd = *static_cast<int*>(opaque);
    for (;;) {
        auto n = ::read(fd, buffer, std::size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR_EOF;
        return int(n);
    }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence)
{
    int fd = *static_cast<int*>(opaque);
    // AVSEEK_FORCE is a hint FFmpeg may mix into `whence`; lseek would reject the combined value.
    whence &= ~AVSEEK_FORCE;
    // A question about the file's size, not a move: the position must stay where it is.
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return AVERROR(errno);
        return st.st_size;
    }
    auto position = ::lseek(fd, off_t(offset), whence);
    return position < 0 ? AVERROR(errno) : std::int64_t(position);
}

// avio_context_free does not free the buffer, so that goes first. It is taken from the context,
// not from the pointer first allocated, because FFmpeg may have replaced the buffer in the
// meantime.
struct IoContextFree {
    void operator()(AVIOContext* io) const
    {
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
// FFmpeg's close and free functions take the address of a pointer in order to null it; in these
// deleters that is only the local copy. With AVFMT_FLAG_CUSTOM_IO set, closing the format leaves
// the I/O context to IoContextFree.
struct FormatClose {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecFree {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct SwrFree {
    void operator()(SwrContext* swr) const { swr_free(&swr); }
};

// Built byte by byte, so neither alignment nor the host's byte order matters: 80 BB 00 00 gives
// 0x0000BB80, or 48000. Each byte is widened first, as shifting a plain int by 24 could reach its
// sign bit.
std::uint32_t read_le32(unsigned char const* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Reads at an absolute offset without moving the descriptor's position; a short read counts as
// failure.
bool pread_exact(int fd, unsigned char* buffer, std::size_t size, off_t offset)
{
    return pread_all(fd, buffer, size, std::uint64_t(offset)).count == size;
}

std::uint16_t read_le16(unsigned char const* p) { return std::uint16_t(p[0] | p[1] << 8); }

// Where a plain 16-bit integer PCM WAV keeps its samples.
struct PcmWavLayout {
    std::uint16_t channels { 0 };
    std::uint32_t rate { 0 };
    std::uint64_t data_offset { 0 };
    // Whole frames by the chunk's own size field. It may exceed present_frames when a recording
    // was cut off, and it is the count held against the budget.
    std::uint64_t declared_frames { 0 };
    // Whole frames that lie inside the file, and so the number the direct route reads.
    std::uint64_t present_frames { 0 };
};

// The fmt chunk of 16-bit integer PCM (plain or extensible), or none.
std::optional<PcmWavLayout> pcm16_format(unsigned char const* fmt, std::uint64_t size)
{
    // The basic chunk is 16 bytes long, and the fields read below end at byte 15.
    if (size < 16)
        return std::nullopt;
    auto tag = read_le16(fmt);
    // Bytes 16 and 17 give the length of the extension: 22 bytes after the first 18 make the 40
    // required here.
    if (tag == 0xFFFE) {
        // The extensible form names its own format in the first two bytes of its sub-format.
        if (size < 40 || read_le16(fmt + 16) < 22)
            return std::nullopt;
        tag = read_le16(fmt + 24);
    }
    PcmWavLayout layout;
    layout.channels = read_le16(fmt + 2);
    layout.rate = read_le32(fmt + 4);
    // Tag 1 is integer PCM, bytes 14 and 15 are the bits per sample, and bytes 12 and 13 the size
    // of a frame. Stereo must therefore state 4 bytes per frame, which rules out padded layouts. A
    // format that fails here is not refused, only left to FFmpeg.
    if (tag != 1 || read_le16(fmt + 14) != 16 || layout.channels < 1 || layout.channels > 8 || layout.rate == 0
        || read_le16(fmt + 12) != 2 * layout.channels)
        return std::nullopt;
    return layout;
}

// FFmpeg allocates what a WAV chunk header declares before reading it; a
// chunk before the samples that claims more than the file holds is refused
// here. The sample data itself may run short (a recording cut off), which
// decoding handles by keeping what is there. A plain 16-bit PCM file (its
// format before its samples, its data size declared) is described for the
// direct read.
Result<std::optional<PcmWavLayout>> check_wav_chunks(int fd, std::uint64_t file_size, fs::path const& name)
{
    unsigned char header[12];
    // An empty result here and below means that FFmpeg should read the file. The one error this
    // function raises is for a chunk that runs past the end.
    if (file_size < 12 || !pread_exact(fd, header, sizeof header, 0))
        return std::nullopt;
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::optional<PcmWavLayout> format;
    // Once false it stays false, so a later usable format chunk cannot bring the direct route
    // back.
    bool plain = true;
    std::uint64_t offset = 12;
    // A bounded walk: a file of empty chunks cannot keep it busy.
    for (int walked = 0; walked < 4096 && offset + 8 <= file_size; ++walked) {
        unsigned char chunk[8];
        if (!pread_exact(fd, chunk, sizeof chunk, off_t(offset)))
            return std::nullopt;
        // Held in 64 bits so that adding a size near 4 GiB to the offset cannot wrap.
        std::uint64_t size = read_le32(chunk + 4);
        // Handled ahead of the overrun test below, which would otherwise refuse a recording that
        // was cut off.
        if (std::memcmp(chunk, "data", 4) == 0) {
            // A size of 0 or all ones marks a stream of unknown length: FFmpeg reads those.
            if (!plain || !format || size == 0 || size == 0xFFFFFFFF)
                return std::nullopt;
            // Example for stereo, 4 bytes a frame: a declared size of 1000 with 402 bytes left in
            // the file gives 250 declared and 100 present frames, and the odd 2 bytes are dropped.
            // The subtraction cannot go below zero, since the loop condition keeps the chunk
            // header inside the file, and pcm16_format guarantees at least one channel, so the
            // divisor is not zero.
            std::uint64_t const frame = 2u * format->channels;
            format->data_offset = offset + 8;
            format->declared_frames = size / frame;
            format->present_frames = std::min(size, file_size - format->data_offset) / frame;
            return format;
        }
        // The padding byte is left out of this sum, so a last chunk of odd size passes without
        // one.
        if (offset + 8 + size > file_size)
            return err(ErrorKind::corrupt, "WAV chunk '{}' in {} claims {} bytes, beyond the end of the file",
                std::string(reinterpret_cast<char const*>(chunk), 4), name.string(), size);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // A second format chunk is a file FFmpeg's reading decides.
            plain = plain && !format;
            // 40 bytes are all that pcm16_format looks at; a longer chunk is read only that far.
            unsigned char fmt[40] {};
            auto const length = std::min<std::uint64_t>(size, sizeof fmt);
            format = pread_exact(fd, fmt, std::size_t(length), off_t(offset + 8)) ? pcm16_format(fmt, length) : std::nullopt;
            // Any other format is FFmpeg's to decode; the walk still checks every chunk before the samples.
            plain = plain && format;
        }
        // Chunks start at even offsets: one of 7 bytes takes 8 + 7 + 1 = 16.
        offset += 8 + size + (size & 1);
    }
    // No sample data was found within the walk, so FFmpeg decides.
    return std::nullopt;
}

// Returns one channel's sample of one frame as a float, integers scaled so that full range is -1
// to 1. `index` counts frames, not values.
float sample_at(AVFrame const* frame, AVSampleFormat format, bool planar, int channels, int channel, int index)
{
    // Planar audio has one plane per channel; interleaved audio has everything in the first. In
    // stereo, index 3 of channel 1 is value 3 * 2 + 1 = 7. extended_data also reaches planes
    // beyond the fixed number that `data` can hold.
    auto const* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    std::size_t at = planar ? std::size_t(index) : std::size_t(index) * std::size_t(channels) + std::size_t(channel);
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        // Unsigned 8-bit audio is silent at 128: 0 becomes -1 and 255 about 0.992.
        return (float(base[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
        return pcm16_to_float(reinterpret_cast<std::int16_t const*>(base)[at]);
    case AV_SAMPLE_FMT_S32:
        // Divided as double because a float cannot hold every 32-bit integer; the value is rounded
        // once, at the end.
        return float(double(reinterpret_cast<std::int32_t const*>(base)[at]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
        return float(double(reinterpret_cast<std::int64_t const*>(base)[at]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
        // Passed on unclipped, so values beyond -1 and 1 survive.
        return reinterpret_cast<float const*>(base)[at];
    case AV_SAMPLE_FMT_DBL:
        return float(reinterpret_cast<double const*>(base)[at]);
    default:
        // Decoder::take refuses other formats before it reads a sample, so its loop does not get
        // here.
        return 0.0f;
    }
}

// ceil(frames x to / from) without overflow (saturating).
std::uint64_t scaled_length(std::uint64_t frames, std::uint32_t from, std::uint32_t to)
{
    // A zero target means the file's own rate is kept, and a zero source rate means it is unknown;
    // in both cases the count stands as it is.
    if (from == 0 || to == 0 || from == to)
        return frames;
    // 44101 frames from 44100 Hz to 16000 Hz come to just over 16000 and round up to 16001. The
    // product of a 64-bit and a 32-bit number needs up to 96 bits, hence the wider type.
    auto product = static_cast<unsigned __int128>(frames) * to;
    auto length = (product + from - 1) / from;
    return length > UINT64_MAX ? UINT64_MAX : std::uint64_t(length);
}

// Collects decoded frames as mono samples in the caller's DecodedAudio. Call take for each frame
// in order, then finish once; until then the resampler may hold back the last samples. The name,
// output and options are kept by reference and must outlive the object.
class Decoder {
public:
    Decoder(fs::path const& name, DecodedAudio& out, DecodeOptions const& options)
        : m_name(name)
        , m_out(out)
        , m_options(options)
    {
    }

    // A rate of zero or less means unknown and passes. The FFmpeg route asks twice: for the
    // declared rate before decoding, and for that of the first decoded frame, which may differ or
    // be the first one known.
    Result<void> check_rate(int rate) const
    {
        if (rate <= 0)
            return {};
        if (std::uint32_t(rate) < m_options.min_source_rate || std::uint32_t(rate) > m_options.max_source_rate)
            return err(ErrorKind::unsupported, "{}: unsupported sample rate {} Hz (accepted: {} to {} Hz)", m_name.string(), rate,
                m_options.min_source_rate, m_options.max_source_rate);
        return {};
    }

    Result<void> too_long() const
    {
        return err(ErrorKind::too_large, "decoding {} exceeds the {} sample output budget", m_name.string(), m_options.max_samples);
    }

    // Appends the frame's mono samples: the mean of each frame's channels.
    Result<void> take(AVFrame const* frame)
    {
        int channels = frame->ch_layout.nb_channels;
        if (channels < 1)
            return err(ErrorKind::corrupt, "Decoded audio has no channels");
        auto format = AVSampleFormat(frame->format);
        // Refused here because sample_at would turn an unknown format into silence.
        switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_DBL:
            break;
        default:
            return err(ErrorKind::unsupported, "Failed to decode audio frame: unsupported sample format {}", int(format));
        }
        if (m_source_rate == 0) {
            TRY(check_rate(frame->sample_rate));
            m_source_rate = std::uint32_t(std::max(frame->sample_rate, 0));
            // Set only once a frame arrives. A file that yields none leaves 0, which
            // decode_with_ffmpeg reports as an error.
            m_out.sample_rate = m_options.target_rate ? m_options.target_rate : m_source_rate;
            if (m_options.target_rate && m_source_rate && m_source_rate != m_options.target_rate)
                TRY(open_resampler());
        }
        auto count = std::size_t(std::max(frame->nb_samples, 0));
        bool planar = av_sample_fmt_is_planar(format);
        float* mono;
        // With a resampler the mono signal goes to a scratch buffer, and resample checks the
        // budget. Without one it is written straight to the end of the output, and the budget is
        // checked before that grows.
        if (m_swr) {
            m_mono.resize(count);
            mono = m_mono.data();
        } else {
            if (m_out.samples.size() + count > m_options.max_samples)
                return too_long();
            auto old = m_out.samples.size();
            m_out.samples.resize(old + count);
            mono = m_out.samples.data() + old;
        }
        // The mean keeps full-scale input within range where a sum would not: 0.5 and -0.25 give
        // 0.125.
        for (std::size_t i = 0; i < count; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += sample_at(frame, format, planar, channels, c, int(i));
            mono[i] = sum / float(channels);
        }
        if (m_swr)
            return resample(m_mono.data(), int(count));
        return {};
    }

    // What the resampler still holds.
    Result<void> finish()
    {
        // A null input tells the resampler that no more will come, so it gives up its delayed
        // samples.
        if (m_swr)
            return resample(nullptr, 0);
        return {};
    }

private:
    Result<void> open_resampler()
    {
        // Mono on both sides, because take has already mixed the channels down.
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        int code = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, int(m_options.target_rate), &mono, AV_SAMPLE_FMT_FLT,
            int(m_source_rate), 0, nullptr);
        // Owned before the checks, so the context is also freed when swr_init fails.
        m_swr.reset(raw);
        if (code < 0 || (code = swr_init(m_swr.get())) < 0)
            return err(ErrorKind::unsupported, "Failed to create resampler: {}", av_error_text(code));
        return {};
    }

    Result<void> resample(float const* input, int count)
    {
        // An upper bound on what this call can return, counting samples the resampler already
        // holds. The budget is checked against it before the output grows.
        int capacity = swr_get_out_samples(m_swr.get(), count);
        if (capacity < 0)
            return err(ErrorKind::corrupt, "Failed to resample audio: {}", av_error_text(capacity));
        if (m_out.samples.size() + std::size_t(capacity) > m_options.max_samples)
            return too_long();
        auto old = m_out.samples.size();
        m_out.samples.resize(old + std::size_t(capacity));
        auto* out = reinterpret_cast<std::uint8_t*>(m_out.samples.data() + old);
        auto const* in = reinterpret_cast<std::uint8_t const*>(input);
        int got = swr_convert(m_swr.get(), &out, capacity, input ? &in : nullptr, count);
        // Cuts the output back to what was really written: with room for 400 and 372 returned, 28
        // zeros go. Doing it before the error check leaves no unwritten samples behind on failure
        // either.
        m_out.samples.resize(old + std::size_t(std::max(got, 0)));
        if (got < 0)
            return err(ErrorKind::corrupt, "Failed to resample audio: {}", av_error_text(got));
        return {};
    }

    fs::path const& m_name;
    DecodedAudio& m_out;
    DecodeOptions const& m_options;
    // Stays 0 until a frame brings a rate, which is how take knows that its one-time set-up is
    // still due.
    std::uint32_t m_source_rate { 0 };
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    // Scratch for one frame's mono samples, kept between frames to reuse its memory.
    std::vector<float> m_mono;
};

// Takes frames until the codec wants more input (EAGAIN) or has ended (EOF); both are normal. One
// packet may yield no frame or several, so this runs after each one sent, or the codec would stop
// accepting packets.
Result<void> drain(AVCodecContext* codec, AVFrame* frame, Decoder& decoder)
{
    for (;;) {
        int code = avcodec_receive_frame(codec, frame);
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
            return {};
        if (code < 0)
            return err(ErrorKind::corrupt, "Failed to decode audio frame: {}", av_error_text(code));
        auto taken = decoder.take(frame);
        // Released before the result is looked at, so an error path does not keep the frame's
        // buffers.
        av_frame_unref(frame);
        if (!taken)
            return taken;
    }
}

// The number of frames the container declares for the stream, or 0 when it
// declares none.
std::uint64_t declared_frames(AVFormatContext const* format, AVStream const* stream, int rate)
{
    if (rate <= 0)
        return 0;
    // The stream's own duration comes first, in its own time base. The container's is the
    // fallback, in microseconds: 1500000 at 48000 Hz is 72000 frames. With a result of 0 the early
    // budget check passes, and Decoder enforces the limit while decoding.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.num > 0 && stream->time_base.den > 0)
        return std::uint64_t(av_rescale_q(stream->duration, stream->time_base, AVRational { 1, rate }));
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return std::uint64_t(av_rescale_q(format->duration, AVRational { 1, AV_TIME_BASE }, AVRational { 1, rate }));
    return 0;
}

// Hands `take` each whole frame of a plain 16-bit PCM WAV, read straight from
// the file: no decoder is set up, and the caller's output is the only buffer
// of the file's length.
template<typename Take>
Result<void> read_pcm16_frames(int fd, fs::path const& name, PcmWavLayout const& layout, Take&& take)
{
    // Rounded down to whole frames, so a full read ends on a frame boundary: three channels take 6
    // bytes a frame, which gives 65532 of the 65536.
    std::vector<unsigned char> buffer(std::size_t(io_buffer_bytes) / (2u * layout.channels) * (2u * layout.channels));
    std::uint64_t const frame_bytes = 2u * layout.channels;
    std::uint64_t offset = layout.data_offset;
    std::uint64_t left = layout.present_frames * frame_bytes;
    while (left > 0) {
        auto const want = std::size_t(std::min<std::uint64_t>(left, buffer.size()));
        auto const n = ::pread(fd, buffer.data(), want, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_error(fmt::format("read {}", name.string()), errno);
        // A file cut shorter since it was measured keeps its whole frames.
        auto const frames = std::size_t(n) / frame_bytes;
        for (std::size_t i = 0; i < frames; ++i)
            take(buffer.data() + i * frame_bytes);
        // Either the end of the file or less than one frame was left; going on would ask for the
        // same bytes forever.
        if (frames == 0)
            break;
        // Advances by whole frames only. If a stereo read returns 10 bytes, 2 frames are used and
        // the last 2 bytes are read again with the next batch.
        offset += frames * frame_bytes;
        left -= frames * frame_bytes;
    }
    return {};
}

// The mean of each frame's channels exactly as a decoded frame gives it.
Result<DecodedAudio> read_pcm16_wav(int fd, fs::path const& name, PcmWavLayout const& layout)
{
    DecodedAudio out;
    out.sample_rate = layout.rate;
    // Bounded by the time this runs: present frames do not exceed declared ones, and
    // direct_read_layout has held those to max_samples.
    out.samples.reserve(std::size_t(layout.present_frames));
    TRY(read_pcm16_frames(fd, name, layout, [&](unsigned char const* frame) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < layout.channels; ++c)
            sum += pcm16_to_float(std::int16_t(read_le16(frame + 2 * c)));
        out.samples.push_back(sum / float(layout.channels));
    }));
    return out;
}

// A mono file's samples as it holds them.
Result<DecodedPcm16> read_mono_pcm16_wav(int fd, fs::path const& name, PcmWavLayout const& layout)
{
    DecodedPcm16 out;
    out.sample_rate = layout.rate;
    out.samples.reserve(std::size_t(layout.present_frames));
    // Takes the first two bytes of each frame, which is the whole frame only with one channel; the
    // caller checks that.
    TRY(read_pcm16_frames(fd, name, layout, [&](unsigned char const* frame) { out.samples.push_back(std::int16_t(read_le16(frame))); }));
    return out;
}

// A regular file, and the layout of one whose samples are read straight from
// it: a plain 16-bit PCM WAV at the rate asked for, within the budget.
Result<std::optional<PcmWavLayout>> direct_read_layout(int fd, fs::path const& name, DecodeOptions const& options)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat {}", name.string()), errno);
    // A FIFO or device would block or never end; only regular files are audio files here.
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a regular file", name.string());
    // Runs for every regular file, not just candidates for the direct read, because its refusal of
    // overrunning chunks also guards the FFmpeg route.
    auto const plain = TRY(check_wav_chunks(fd, std::uint64_t(st.st_size), name));
    // No whole frame, or a rate that needs the resampler: both go to FFmpeg.
    if (!plain || plain->present_frames == 0 || (options.target_rate != 0 && options.target_rate != plain->rate))
        return std::nullopt;
    // Only satisfies the constructor; the temporary Decoder is there for its rate check.
    DecodedAudio unused;
    // The header's rate is unsigned. Above INT32_MAX it would turn negative as an int, and
    // check_rate would let it pass as unknown, so it is clamped first.
    TRY(Decoder(name, unused, options).check_rate(int(std::min<std::uint32_t>(plain->rate, INT32_MAX))));
    // What the header claims counts, not what is present: 250 declared frames are refused under a
    // budget of 200 even if only 100 are there.
    if (plain->declared_frames > options.max_samples)
        return err(ErrorKind::too_large, "decoding {} exceeds the {} sample output budget ({} samples declared)", name.string(),
            options.max_samples, plain->declared_frames);
    return plain;
}

Result<DecodedAudio> decode_with_ffmpeg(int fd, fs::path const& name, DecodeOptions const& options);

} // namespace

Result<UniqueFd> open_audio_file(fs::path const& path)
{
    auto const& native = path.native();
    if (native.find('\0') != std::string::npos)
        return err(ErrorKind::invalid_argument, "audio path contains a NUL byte: {}", std::string_view(native.c_str()));
    if (native.empty())
        return err(ErrorKind::invalid_argument, "empty audio path");
    int fd;
    do {
        fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno_error(fmt::format("open {}", path.string()), errno);
    // Owned at once, so the error returns below close it.
    UniqueFd file(fd);
    struct stat st {};
    // Asks about the opened descriptor, not the path, so the answer holds even if the path has
    // since come to name something else.
    if (::fstat(file.get(), &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a regular file", path.string());
    return file;
}

Result<DecodedAudio> decode_audio_file(fs::path const& path, DecodeOptions const& options)
{
    // decode_audio only borrows the descriptor, so `file` has to live until it returns.
    auto file = TRY(open_audio_file(path));
    return decode_audio(file.get(), path, options);
}

Result<DecodedAudio> decode_audio(int fd, fs::path const& name, DecodeOptions const& options)
{
    set_up_ffmpeg();
    // An error ends the call here; only an empty result moves on to FFmpeg.
    if (auto const plain = TRY(direct_read_layout(fd, name, options)))
        return read_pcm16_wav(fd, name, *plain);
    return decode_with_ffmpeg(fd, name, options);
}

Result<CompactAudio> decode_audio_compact(int fd, fs::path const& name, DecodeOptions const& options)
{
    set_up_ffmpeg();
    if (auto const plain = TRY(direct_read_layout(fd, name, options))) {
        // Only mono keeps its integers: the mean of several channels need not be whole, as 1 and 2
        // give 1.5.
        if (plain->channels == 1)
            return TRY(read_mono_pcm16_wav(fd, name, *plain));
        return TRY(read_pcm16_wav(fd, name, *plain));
    }
    return TRY(decode_with_ffmpeg(fd, name, options));
}

namespace {

Result<DecodedAudio> decode_with_ffmpeg(int fd, fs::path const& name, DecodeOptions const& options)
{
    // read_fd reads from the descriptor's current position, which the caller may have moved, and
    // the probe needs the file's first bytes. The position is not restored afterwards.
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return errno_error(fmt::format("seek {}", name.string()), errno);

    // Must come from FFmpeg's allocator, since FFmpeg may free or replace it.
    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_bytes));
    if (!buffer)
        return err(ErrorKind::too_large, "Failed to probe audio format: out of memory");
    // The callbacks get this variable's address. It is declared before `io`, so it outlives the
    // context.
    int io_fd = fd;
    std::unique_ptr<AVIOContext, IoContextFree> io(avio_alloc_context(buffer, io_buffer_bytes, 0, &io_fd, read_fd, nullptr, seek_fd));
    if (!io) {
        // Until a context exists the buffer has no other owner; afterwards IoContextFree takes
        // care of it.
        av_free(buffer);
        return err(ErrorKind::too_large, "Failed to probe audio format: out of memory");
    }

    AVFormatContext* raw_format = avformat_alloc_context();
    if (!raw_format)
        return err(ErrorKind::too_large, "Failed to probe audio format: out of memory");
    // `io` is declared before `format`, so the format is closed first, while this pointer still
    // works.
    raw_format->pb = io.get();
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only serves as the probe's extension hint; the data comes from our descriptor.
    auto hint = name.string();
    // FFmpeg expects UTF-8 names. Without a hint the probe goes by content alone.
    if (!is_valid_utf8(hint))
        hint.clear();
    // On failure FFmpeg frees the context itself, which is why a unique_ptr takes it over only
    // after this succeeds.
    if (int code = avformat_open_input(&raw_format, hint.c_str(), nullptr, nullptr); code < 0)
        return err(ErrorKind::unsupported, "Failed to probe audio format: {}", av_error_text(code));
    std::unique_ptr<AVFormatContext, FormatClose> format(raw_format);
    // Fills codec parameters that only the first packets reveal (raw MP3, some
    // Ogg streams); a failure here leaves what the header gave.
    avformat_find_stream_info(format.get(), nullptr);

    // Keeps the first audio stream and marks the others, such as cover art or video, so that the
    // demuxer can skip them. Packets of theirs that still arrive are dropped in the read loop.
    AVStream* stream = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        auto* candidate = format->streams[i];
        if (!stream && candidate->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            stream = candidate;
        else
            candidate->discard = AVDISCARD_ALL;
    }
    if (!stream)
        return err(ErrorKind::unsupported, "No supported audio track found");

    DecodedAudio out;
    Decoder decoder(name, out, options);
    int declared_rate = stream->codecpar->sample_rate;
    TRY(decoder.check_rate(declared_rate));
    // The declared length decides before anything is decoded, and the output
    // is reserved once.
    auto expected = scaled_length(declared_frames(format.get(), stream, declared_rate), std::uint32_t(std::max(declared_rate, 0)),
        options.target_rate);
    if (expected > options.max_samples)
        return err(ErrorKind::too_large, "decoding {} exceeds the {} sample output budget ({} samples declared)", name.string(),
            options.max_samples, expected);

    AVCodec const* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return err(ErrorKind::unsupported, "Failed to create decoder: unsupported codec {}", avcodec_get_name(stream->codecpar->codec_id));
    std::unique_ptr<AVCodecContext, CodecFree> context(avcodec_alloc_context3(codec));
    if (!context)
        return err(ErrorKind::too_large, "Failed to create decoder: out of memory");
    if (int code = avcodec_parameters_to_context(context.get(), stream->codecpar); code < 0)
        return err(ErrorKind::unsupported, "Failed to create decoder: {}", av_error_text(code));
    // The unit of the packets' timestamps; the stream's codec parameters do not carry it.
    context->pkt_timebase = stream->time_base;
    context->thread_count = 1;
    if (int code = avcodec_open2(context.get(), codec, nullptr); code < 0)
        return err(ErrorKind::unsupported, "Failed to create decoder: {}", av_error_text(code));

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame)
        return err(ErrorKind::too_large, "Failed to decode audio frame: out of memory");

    // Room for the declared length plus what a codec adds around it.
    if (expected > 0)
        out.samples.reserve(std::size_t(std::min<std::uint64_t>(expected + 4096, options.max_samples)));
    // PCM packets are whole samples, except where a file was cut off
    // mid-write: its last packet ends in part of a sample, which is dropped
    // so that every whole sample before it is kept.
    auto codec_id = stream->codecpar->codec_id;
    // Relies on the order of FFmpeg's codec ids, where the PCM formats stand in one run ahead of
    // the ADPCM ones.
    bool pcm = codec_id >= AV_CODEC_ID_PCM_S16LE && codec_id < AV_CODEC_ID_ADPCM_IMA_QT;
    int block_align = stream->codecpar->block_align;
    for (;;) {
        int code = av_read_frame(format.get(), packet.get());
        if (code == AVERROR_EOF)
            break;
        if (code < 0)
            return err(ErrorKind::corrupt, "Failed to decode packet: {}", av_error_text(code));
        if (packet->stream_index != stream->index) {
            av_packet_unref(packet.get());
            continue;
        }
        if (pcm && block_align > 0 && packet->size % block_align != 0) {
            // With 4 bytes a frame, a packet of 4098 bytes is cut to 4096. Only the size changes;
            // the packet still owns its data.
            packet->size -= packet->size % block_align;
            // The codec does not accept a packet that has data but no length, so an emptied one is
            // skipped before it can end the decode with an error.
            if (packet->size == 0) {
                av_packet_unref(packet.get());
                continue;
            }
        }
        code = avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        if (code < 0 && code != AVERROR(EAGAIN))
            return err(ErrorKind::corrupt, "Failed to decode audio frame: {}", av_error_text(code));
        TRY(drain(context.get(), frame.get(), decoder));
    }
    // Frames the decoder still holds (codec delay).
    if (int code = avcodec_send_packet(context.get(), nullptr); code < 0 && code != AVERROR_EOF)
        return err(ErrorKind::corrupt, "Failed to decode audio frame: {}", av_error_text(code));
    // The order matters: the codec's last frames must pass through the resampler before finish
    // tells it that the input is over.
    TRY(drain(context.get(), frame.get(), decoder));
    TRY(decoder.finish());

    // Every packet can go through without yielding a sample, and samples without a rate have no
    // duration; neither counts as a decoded file.
    if (out.samples.empty() || out.sample_rate == 0)
        return err(ErrorKind::corrupt, "no decodable audio in {}", name.string());
    return out;
}

} // namespace

} // namespace palavo::audio
