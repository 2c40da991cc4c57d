/*
 * Transcribes an audio file through a platform analyzer. The decoded audio is resampled to the
 * analyzer's format and fed in blocks, the session is finished, and only then is the collector
 * asked for its outcome. The collector takes no lock and relies on the session making its last
 * sink call before finish returns. A flag chooses between a strict outcome, built from final
 * results and failing on a result error, and a lenient one that may fall back on the last
 * hypothesis.
 */
#include <palavo/stt_bridge/analyzers.h>
#include <palavo/base/space_joined.h>
#include <palavo/stt_bridge/audio_file.h>
#include <palavo/stt_bridge/probe.h>
#include <palavo/stt_bridge/segments.h>

#include <cmath>

namespace palavo::stt_bridge {

// A hypothesis replaces the one before it, whereas a final is appended and clears the hypothesis
// it settles. Text and segments move together, so the volatile pair comes from one result.
void ResultCollector::on_result(AnalyzerResult const& result)
{
    auto text = plain_text(result.runs);
    auto segments = segments_from_attributed_text(result.runs);
    if (result.is_final) {
        m_finals.push_back(std::move(text));
        m_final_segments.insert(m_final_segments.end(), segments.begin(), segments.end());
        m_volatile_text.clear();
        m_volatile_segments.clear();
    } else {
        m_volatile_text = std::move(text);
        m_volatile_segments = std::move(segments);
    }
}

void ResultCollector::on_results_failed(std::string const& error)
{
    // The first failure is kept, as later ones may only follow from it.
    if (!m_failure)
        m_failure = error;
}

// Strict mode reports a stored failure and ignores volatile results. Lenient mode ignores the
// failure and fills in what the finals lack, separately for text and segments: finals with text
// but no segments keep their text and take the volatile segments.
BridgeResult<TextAndSegments> ResultCollector::outcome(bool require_final_results) const
{
    if (require_final_results && m_failure)
        return fail(BridgeError::platform(*m_failure));
    TextAndSegments out;
    out.text = trim(space_joined(m_finals, std::identity {}));
    out.segments = m_final_segments;
    if (!require_final_results) {
        if (out.text.empty())
            out.text = trim(m_volatile_text);
        if (m_final_segments.empty())
            out.segments = m_volatile_segments;
    }
    out.segments = normalize_segments(std::move(out.segments));
    return out;
}

BridgeResult<std::size_t> converter_output_capacity(double source_rate, double destination_rate)
{
    // Room for one 4096-frame input block after conversion, plus 1024 spare. 8000 to 16000 gives 2
    // x 4096 + 1024 = 9216; 48000 to 16000 has its ratio raised to 1 and gives 5120. A source rate
    // of 0 makes the value non-finite, so it is refused below.
    double capacity = std::ceil(std::max(destination_rate / source_rate, 1.0) * 4096) + 1024;
    if (!std::isfinite(capacity) || capacity >= 4294967296.0)
        return fail(BridgeError::runtime(fmt::format("audio conversion capacity out of range (source rate {}, destination rate {})",
            format_double(source_rate), format_double(destination_rate))));
    return std::size_t(capacity);
}

BridgeResult<void> stream_audio(RequestAudio& audio, AudioFormat destination, AnalyzerSession& session)
{
    auto decoded = audio.decoded();
    if (!decoded)
        return fail(BridgeError::platform(decoded.error().to_string()));
    // A reference into the shared audio; `decoded` holds the pointer that keeps it alive until the
    // function returns.
    auto const& source = **decoded;
    auto capacity = converter_output_capacity(source.sample_rate, destination.rate);
    if (!capacity)
        return fail(capacity.error());
    auto converter = StreamResampler::create(source.sample_rate, 1, destination.rate);
    if (!converter)
        return fail(BridgeError::runtime("unable to create AVAudioConverter"));
    auto& resampler = **converter;
    std::size_t position = 0;
    std::vector<float> pending;
    // Blocks of exactly `*capacity` frames go out and the remainder waits in `pending`. With a
    // capacity of 5120 and 4096 frames per call, the first call feeds nothing and the second feeds
    // 5120 and keeps 3072. Only the `last` call may feed a shorter block.
    auto hand_on = [&](std::vector<float> mono, bool last) -> BridgeResult<void> {
        pending.insert(pending.end(), mono.begin(), mono.end());
        while (pending.size() >= *capacity || (last && !pending.empty())) {
            std::size_t count = std::min(pending.size(), *capacity);
            std::vector<float> frames;
            frames.reserve(count * std::size_t(destination.channels));
            for (std::size_t i = 0; i < count; ++i) {
                // The audio is mono by now, so each sample is repeated for every channel to form
                // an interleaved frame.
                for (int c = 0; c < destination.channels; ++c)
                    frames.push_back(pending[i]);
            }
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(count));
            if (auto fed = session.feed(frames); !fed)
                return fail(BridgeError::runtime("audio conversion failed: " + fed.error().to_string()));
        }
        return {};
    };
    while (position < source.samples.size()) {
        std::size_t count = std::min<std::size_t>(4096, source.samples.size() - position);
        auto converted = resampler.convert(source.samples.data() + position, count);
        position += count;
        if (auto handed = hand_on(std::move(converted), false); !handed)
            return handed;
    }
    // The resampler holds back some samples between calls; flushing it after the last block, with
    // `last` set, keeps the end of the audio from being lost.
    return hand_on(resampler.flush(), true);
}

namespace {

// Streams the file through a `kind` analyzer into `collector`, to the analyzer's end.
BridgeResult<void> feed_analyzer(BridgeContext& context, AnalyzerKind kind, RequestAudio& audio, std::string const& locale,
    ResultCollector& collector)
{
    auto format = context.platform.analyzer_format(kind, locale);
    if (!format)
        return fail(BridgeError::runtime("no compatible analyzer audio format available"));
    auto session = context.platform.start_analyzer(kind, locale, *format, collector);
    if (!session)
        return fail(BridgeError::platform(session.error().to_string()));
    if (auto fed = stream_audio(audio, *format, **session); !fed)
        return fail(fed.error());
    if (auto finished = (*session)->finish(); !finished)
        return fail(BridgeError::platform(finished.error().to_string()));
    return {};
}

BridgeResult<TextAndSegments> run_analyzer(BridgeContext& context, AnalyzerKind kind, RequestAudio& audio, std::string const& locale,
    bool require_final_results)
{
    // The collector is declared here because the session holds a reference to it as its sink; the
    // session is gone before the outcome is read.
    ResultCollector collector;
    if (auto fed = feed_analyzer(context, kind, audio, locale, collector); !fed)
        return fail(fed.error());
    return collector.outcome(require_final_results);
}

} // namespace

BridgeResult<TextAndSegments> transcribe_with_speech_transcriber(BridgeContext& context, RequestAudio& audio,
    std::string const& locale, bool require_final_results)
{
    return run_analyzer(context, AnalyzerKind::speech_transcriber, audio, locale, require_final_results);
}

// An empty optional means the transcriber was not run (not enabled, no matching locale or assets
// not installed), which a caller can tell apart from a run that failed.
BridgeResult<std::optional<TranscriptionPayload>> transcribe_with_dictation_transcriber_if_armed(BridgeContext& context,
    RequestAudio& audio, std::string const& locale, bool require_final_results)
{
    if (!dictation_transcriber_enabled())
        return std::nullopt;
    auto match = best_available_locale(locale, context.platform.supported_locales(AnalyzerKind::dictation_transcriber));
    if (!match)
        return std::nullopt;
    (void)context.platform.reserve_locale(*match);
    // The outcome of the reservation is ignored; only the installed status decides whether to go
    // on.
    if (context.platform.asset_status(AnalyzerKind::dictation_transcriber, *match) != AssetStatus::installed)
        return std::nullopt;
    // The dictation transcriber passes result-sequence errors on whatever the policy.
    ResultCollector collector;
    if (auto fed = feed_analyzer(context, AnalyzerKind::dictation_transcriber, audio, *match, collector); !fed)
        return fail(fed.error());
    // Asked only for its error. The result returned below is built again under the caller's own
    // policy, which might have hidden the failure.
    auto strict = collector.outcome(true);
    if (!strict)
        return fail(strict.error());
    return analyzer_payload(collector.outcome(require_final_results), SttBackend::dictation_transcriber);
}

// An error passes through unchanged, so callers can wrap a run's result without checking it first.
BridgeResult<TranscriptionPayload> analyzer_payload(BridgeResult<TextAndSegments> result, SttBackend backend)
{
    if (!result)
        return fail(result.error());
    TranscriptionPayload payload;
    payload.text = std::move(result->text);
    payload.segments = std::move(result->segments);
    payload.backend = backend;
    return payload;
}

} // namespace palavo::stt_bridge
