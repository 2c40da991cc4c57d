#include "os_error.h"

#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/util/rooted.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <palavo/base/log.h>

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace palavo::audio {

namespace {

constexpr int io_buffer_bytes = 64 * 1024;

// FFmpeg writes its own diagnostics to standard error by default, which would
// mix into the command-line program's output; they go to our log instead.
void forward_ffmpeg_log(void* context, int level, char const* format, va_list arguments)
{
    if (level > AV_LOG_WARNING || !log::enabled(log::Level::debug, "palavo::audio::ffmpeg"))
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    log::debug("palavo::audio::ffmpeg", "{}", text);
}

void route_ffmpeg_log()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward_ffmpeg_log); });
}

std::string av_error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] {};
    if (av_strerror(code, text, sizeof text) < 0)
        return fmt::format("FFmpeg error {}", code);
    return text;
}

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
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return AVERROR(errno);
        return st.st_size;
    }
    auto position = ::lseek(fd, off_t(offset), whence);
    return position < 0 ? AVERROR(errno) : std::int64_t(position);
}

struct IoContextFree {
    void operator()(AVIOContext* io) const
    {
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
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

float sample_at(AVFrame const* frame, AVSampleFormat format, bool planar, int channels, int channel, int index)
{
    auto const* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    std::size_t at = planar ? std::size_t(index) : std::size_t(index) * std::size_t(channels) + std::size_t(channel);
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return (float(base[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16:
        return float(reinterpret_cast<std::int16_t const*>(base)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32:
        return float(double(reinterpret_cast<std::int32_t const*>(base)[at]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64:
        return float(double(reinterpret_cast<std::int64_t const*>(base)[at]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<float const*>(base)[at];
    case AV_SAMPLE_FMT_DBL:
        return float(reinterpret_cast<double const*>(base)[at]);
    default:
        return 0.0f;
    }
}

class Decoder {
public:
    Decoder(fs::path const& path, DecodedAudio& out, std::uint64_t max_samples)
        : m_path(path)
        , m_out(out)
        , m_max_samples(max_samples)
    {
    }

    // Appends the frame's mono samples: the mean of each frame's channels.
    Result<void> take(AVFrame const* frame)
    {
        int channels = frame->ch_layout.nb_channels;
        if (channels < 1)
            return err(ErrorKind::corrupt, "Decoded audio has no channels");
        auto format = AVSampleFormat(frame->format);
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
        if (m_out.sample_rate == 0)
            m_out.sample_rate = std::uint32_t(std::max(frame->sample_rate, 0));
        auto count = std::uint64_t(std::max(frame->nb_samples, 0));
        if (m_out.samples.size() + count > m_max_samples)
            return err(ErrorKind::too_large, "decoding {} exceeds the {} sample output budget", m_path.string(), m_max_samples);
        bool planar = av_sample_fmt_is_planar(format);
        auto old = m_out.samples.size();
        m_out.samples.resize(old + count);
        float* out = m_out.samples.data() + old;
        for (int i = 0; i < frame->nb_samples; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += sample_at(frame, format, planar, channels, c, i);
            out[i] = sum / float(channels);
        }
        return {};
    }

private:
    fs::path const& m_path;
    DecodedAudio& m_out;
    std::uint64_t m_max_samples;
};

Result<void> drain(AVCodecContext* codec, AVFrame* frame, Decoder& decoder)
{
    for (;;) {
        int code = avcodec_receive_frame(codec, frame);
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
            return {};
        if (code < 0)
            return err(ErrorKind::corrupt, "Failed to decode audio frame: {}", av_error_text(code));
        auto taken = decoder.take(frame);
        av_frame_unref(frame);
        if (!taken)
            return taken;
    }
}

Result<UniqueFd> open_regular(fs::path const& canonical)
{
    // A FIFO or device would block or never end; only regular files are audio files here.
    struct stat st {};
    if (::stat(canonical.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a regular file", canonical.string());
    auto file = TRY(util::safe_open(canonical));
    if (::fstat(file.get(), &st) != 0)
        return err(os_failure(errno, fmt::format("stat {}", canonical.string())));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a regular file", canonical.string());
    return file;
}

} // namespace

Result<DecodedAudio> load_audio_file(fs::path const& path) { return load_audio_file(path, config::config_dir()); }

Result<DecodedAudio> load_audio_file(fs::path const& path, fs::path const& audio_root, std::uint64_t max_samples)
{
    max_samples = std::min(max_samples, sample_output_budget);
    route_ffmpeg_log();
    auto leased = TRY(AudioReadLease::acquire_for_path(audio_root, path));
    auto file = TRY(open_regular(leased.path));
    int fd = file.get();

    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_bytes));
    if (!buffer)
        return err(ErrorKind::too_large, "Failed to probe audio format: out of memory");
    std::unique_ptr<AVIOContext, IoContextFree> io(avio_alloc_context(buffer, io_buffer_bytes, 0, &fd, read_fd, nullptr, seek_fd));
    if (!io) {
        av_free(buffer);
        return err(ErrorKind::too_large, "Failed to probe audio format: out of memory");
    }

    AVFormatContext* raw_format = avformat_alloc_context();
    if (!raw_format)
        return err(ErrorKind::too_large, "Failed to probe audio format: out of memory");
    raw_format->pb = io.get();
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name only serves as the probe's extension hint; the data comes from our descriptor.
    auto hint = leased.path.string();
    if (!is_valid_utf8(hint))
        hint.clear();
    if (int code = avformat_open_input(&raw_format, hint.c_str(), nullptr, nullptr); code < 0)
        return err(ErrorKind::unsupported, "Failed to probe audio format: {}", av_error_text(code));
    std::unique_ptr<AVFormatContext, FormatClose> format(raw_format);
    // Fills codec parameters that only the first packets reveal (raw MP3, some
    // Ogg streams); a failure here leaves what the header gave.
    avformat_find_stream_info(format.get(), nullptr);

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

    AVCodec const* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return err(ErrorKind::unsupported, "Failed to create decoder: unsupported codec {}", avcodec_get_name(stream->codecpar->codec_id));
    std::unique_ptr<AVCodecContext, CodecFree> context(avcodec_alloc_context3(codec));
    if (!context)
        return err(ErrorKind::too_large, "Failed to create decoder: out of memory");
    if (int code = avcodec_parameters_to_context(context.get(), stream->codecpar); code < 0)
        return err(ErrorKind::unsupported, "Failed to create decoder: {}", av_error_text(code));
    context->pkt_timebase = stream->time_base;
    context->thread_count = 1;
    if (int code = avcodec_open2(context.get(), codec, nullptr); code < 0)
        return err(ErrorKind::unsupported, "Failed to create decoder: {}", av_error_text(code));

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame)
        return err(ErrorKind::too_large, "Failed to decode audio frame: out of memory");

    DecodedAudio out;
    Decoder decoder(leased.path, out, max_samples);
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
        code = avcodec_send_packet(context.get(), packet.get());
        av_packet_unref(packet.get());
        if (code < 0 && code != AVERROR(EAGAIN))
            return err(ErrorKind::corrupt, "Failed to decode audio frame: {}", av_error_text(code));
        TRY(drain(context.get(), frame.get(), decoder));
    }
    // Frames the decoder still holds (codec delay).
    if (int code = avcodec_send_packet(context.get(), nullptr); code < 0 && code != AVERROR_EOF)
        return err(ErrorKind::corrupt, "Failed to decode audio frame: {}", av_error_text(code));
    TRY(drain(context.get(), frame.get(), decoder));

    if (out.samples.empty() || out.sample_rate == 0)
        return err(ErrorKind::corrupt, "no decodable audio in {}", leased.path.string());
    return out;
}

} // namespace palavo::audio
