/*
 * Decodes a request's audio file once and shares the result, and converts sample rates piece by
 * piece with libswresample. A resampler is made by its factory, fed through convert as often as
 * needed and flushed once at the end. It keeps filter state between calls, so the blocks of one
 * stream must go through the same object in order.
 */
#include <palavo/stt_bridge/audio_file.h>

#include <cmath>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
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

struct SwrCloser {
    // swr_free takes the address of a pointer and nulls it; here that is the local copy.
    void operator()(SwrContext* s) const { swr_free(&s); }
};

} // namespace

double audio_seconds(DecodedAudio const& audio)
{
    // Rates of 1 or below count as 1, which avoids dividing by zero. 32000 samples at 16000 give
    // 2.0 seconds.
    return double(audio.samples.size()) / (audio.sample_rate > 1 ? double(audio.sample_rate) : 1.0);
}

std::shared_ptr<RequestAudio> RequestAudio::at(std::string path)
{
    return std::shared_ptr<RequestAudio>(new RequestAudio(std::move(path)));
}

// The lock is held while decoding, so a second caller waits and then gets the same audio. A
// failure is stored as well: later calls return the same error without opening the file again.
Result<std::shared_ptr<DecodedAudio const>> RequestAudio::decoded()
{
    std::lock_guard guard(m_lock);
    if (!m_decoded) {
        audio::DecodeOptions options {
            .max_samples = audio_sample_limit,
            .target_rate = file_decode_rate,
            .min_source_rate = std::uint32_t(min_audio_rate),
            .max_source_rate = std::uint32_t(max_audio_rate),
        };
        auto decoded = audio::decode_audio_file(m_path, options);
        if (decoded)
            m_decoded.emplace(std::make_shared<DecodedAudio const>(std::move(*decoded)));
        else
            m_decoded.emplace(std::unexpected(std::move(decoded).error().context(fmt::format("open audio {}", m_path))));
    }
    return *m_decoded;
}

struct StreamResampler::State {
    std::unique_ptr<SwrContext, SwrCloser> swr;
    std::vector<float> mono;
};

Result<std::unique_ptr<StreamResampler>> StreamResampler::create(double input_rate, int channels, double output_rate)
{
    if (channels < 1)
        return err("create resampler: {} channels", channels);
    // The channels are mixed to mono before resampling (their mean), so the
    // resampler itself never mixes.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, int(std::lround(output_rate)), &mono, AV_SAMPLE_FMT_FLT,
        int(std::lround(input_rate)), 0, nullptr);
    // Ownership is taken before `rc` is checked, so each early return below frees the context.
    std::unique_ptr<SwrContext, SwrCloser> swr(raw);
    if (rc < 0)
        return err("create resampler: {}", av_text(rc));
    if ((rc = swr_init(swr.get())) < 0)
        return err("create resampler: {}", av_text(rc));
    std::unique_ptr<StreamResampler> resampler(new StreamResampler);
    resampler->m_state = new State { std::move(swr), {} };
    resampler->m_channels = channels;
    return resampler;
}

StreamResampler::~StreamResampler()
{
    // The delete has to stand where State is a complete type, which it is only in this source
    // file.
    delete m_state;
}

std::vector<float> StreamResampler::convert(float const* interleaved, std::size_t frames)
{
    auto& mono = m_state->mono;
    mono.resize(frames);
    auto channels = std::size_t(m_channels);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c)
            sum += interleaved[i * channels + c];
        // The mean keeps the mix within the range of its inputs: 0.5 and -0.25 give 0.125, where a
        // plain sum of loud channels could exceed full scale.
        mono[i] = sum / float(channels);
    }
    // An upper bound that includes samples still buffered from earlier calls. The vector is cut to
    // the count really written, which may be zero for a short block.
    int capacity = swr_get_out_samples(m_state->swr.get(), int(frames));
    std::vector<float> out(std::size_t(std::max(capacity, 0)));
    auto* out_ptr = reinterpret_cast<uint8_t*>(out.data());
    auto const* in_ptr = reinterpret_cast<uint8_t const*>(mono.data());
    int got = swr_convert(m_state->swr.get(), &out_ptr, capacity, &in_ptr, int(frames));
    out.resize(std::size_t(std::max(got, 0)));
    return out;
}

// A null input tells swr_convert that the stream has ended, so it releases the samples its filter
// was holding back.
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
