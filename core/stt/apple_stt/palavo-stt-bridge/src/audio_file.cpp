#include <palavo/stt_bridge/audio_file.h>

#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace palavo::stt_bridge {

namespace {

std::string av_text(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrCloser {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

} // namespace

Result<DecodedAudio> read_audio_file(std::string const& path, std::optional<double> target_rate)
{
    av_log_set_level(AV_LOG_QUIET);
    auto fail_with = [&](std::string why) { return err(ErrorKind::io, "open audio {}: {}", path, why); };
    if (path.empty())
        return fail_with("empty path");

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw_format = nullptr;
    // The "file:" prefix keeps a path that looks like a URL or another protocol a file name.
    std::string url = "file:" + path;
    int rc = avformat_open_input(&raw_format, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0)
        return fail_with(av_text(rc));
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw_format);
    if ((rc = avformat_find_stream_info(format.get(), nullptr)) < 0)
        return fail_with(av_text(rc));
    int stream_index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream_index < 0)
        return fail_with("no audio stream");
    auto* stream = format->streams[stream_index];
    auto const* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return fail_with("unsupported codec");
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder)
        return fail_with("out of memory");
    if ((rc = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0 || (rc = avcodec_open2(decoder.get(), codec, nullptr)) < 0)
        return fail_with(av_text(rc));
    if (decoder->sample_rate <= 0 || decoder->ch_layout.nb_channels <= 0)
        return fail_with("invalid audio format");

    DecodedAudio audio;
    audio.sample_rate = target_rate ? *target_rate : double(decoder->sample_rate);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw_swr = nullptr;
    if ((rc = swr_alloc_set_opts2(&raw_swr, &mono, AV_SAMPLE_FMT_FLT, int(std::lround(audio.sample_rate)), &decoder->ch_layout,
             decoder->sample_fmt, decoder->sample_rate, 0, nullptr))
        < 0)
        return fail_with(av_text(rc));
    std::unique_ptr<SwrContext, SwrCloser> swr(raw_swr);
    if ((rc = swr_init(swr.get())) < 0)
        return fail_with(av_text(rc));

    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    bool too_long = false;

    auto append_converted = [&](AVFrame* input) -> bool {
        int capacity = swr_get_out_samples(swr.get(), input ? input->nb_samples : 0);
        if (capacity <= 0)
            return true;
        if (audio.samples.size() + std::size_t(capacity) > audio_sample_limit) {
            too_long = true;
            return false;
        }
        auto offset = audio.samples.size();
        audio.samples.resize(offset + std::size_t(capacity));
        auto* out = reinterpret_cast<uint8_t*>(audio.samples.data() + offset);
        int got = swr_convert(swr.get(), &out, capacity, input ? const_cast<uint8_t const**>(input->extended_data) : nullptr,
            input ? input->nb_samples : 0);
        audio.samples.resize(offset + std::size_t(std::max(got, 0)));
        return got >= 0;
    };
    auto drain = [&]() -> bool {
        for (;;) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return true;
            if (r < 0)
                return false;
            bool ok = append_converted(frame.get());
            av_frame_unref(frame.get());
            if (!ok)
                return false;
        }
    };

    while ((rc = av_read_frame(format.get(), packet.get())) >= 0) {
        if (packet->stream_index == stream_index) {
            int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            // A damaged packet is skipped; the decoder resynchronises on the next one.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                return fail_with(av_text(sent));
            if (!drain()) {
                if (too_long)
                    return fail_with(fmt::format("audio is longer than {} samples", audio_sample_limit));
                return fail_with("decoding failed");
            }
        } else {
            av_packet_unref(packet.get());
        }
    }
    if (rc != AVERROR_EOF)
        return fail_with(av_text(rc));
    avcodec_send_packet(decoder.get(), nullptr);
    if (!drain() || !append_converted(nullptr)) {
        if (too_long)
            return fail_with(fmt::format("audio is longer than {} samples", audio_sample_limit));
        return fail_with("decoding failed");
    }
    return audio;
}

struct StreamResampler::State {
    std::unique_ptr<SwrContext, SwrCloser> swr;
};

Result<std::unique_ptr<StreamResampler>> StreamResampler::create(double input_rate, int channels, double output_rate)
{
    AVChannelLayout in_layout;
    av_channel_layout_default(&in_layout, channels);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, int(std::lround(output_rate)), &in_layout, AV_SAMPLE_FMT_FLT,
        int(std::lround(input_rate)), 0, nullptr);
    if (rc < 0)
        return err("create resampler: {}", av_text(rc));
    std::unique_ptr<SwrContext, SwrCloser> swr(raw);
    if ((rc = swr_init(swr.get())) < 0)
        return err("create resampler: {}", av_text(rc));
    std::unique_ptr<StreamResampler> resampler(new StreamResampler);
    resampler->m_state = new State { std::move(swr) };
    resampler->m_channels = channels;
    return resampler;
}

StreamResampler::~StreamResampler()
{
    delete m_state;
}

std::vector<float> StreamResampler::convert(float const* interleaved, std::size_t frames)
{
    int capacity = swr_get_out_samples(m_state->swr.get(), int(frames));
    std::vector<float> out(std::size_t(std::max(capacity, 0)));
    auto* out_ptr = reinterpret_cast<uint8_t*>(out.data());
    auto const* in_ptr = reinterpret_cast<uint8_t const*>(interleaved);
    int got = swr_convert(m_state->swr.get(), &out_ptr, capacity, &in_ptr, int(frames));
    out.resize(std::size_t(std::max(got, 0)));
    return out;
}

std::vector<float> StreamResampler::flush()
{
    int capacity = swr_get_out_samples(m_state->swr.get(), 0);
    std::vector<float> out(std::size_t(std::max(capacity, 0)));
    auto* out_ptr = reinterpret_cast<uint8_t*>(out.data());
    int got = swr_convert(m_state->swr.get(), &out_ptr, capacity, nullptr, 0);
    out.resize(std::size_t(std::max(got, 0)));
    return out;
}

} // namespace palavo::stt_bridge
