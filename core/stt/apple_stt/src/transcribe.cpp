/*
 * Sends float audio to the Apple STT bridge process and turns its answer into a transcript. Audio
 * travels one of two ways: as a temporary WAV whose path goes in the request, or as raw frames on
 * the stdin of a spawned child. transcribe_long_with_segments chooses between them by environment
 * variable; transcribe_dictation_witness uses the WAV way with a fixed backend and then moves the
 * segments onto the sample positions of the requested range. Bridge failures can hold a partial
 * transcript beside the error, so wrappers add context to them rather than build new ones.
 */
#include <palavo/apple_stt/transcribe.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <palavo/apple_stt/protocol.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/audio/wav.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/saturating.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/util/sigpipe.h>

namespace palavo::apple_stt {

namespace {

// Stream output lines longer than this are malformed.
constexpr std::size_t stream_line_limit = 1u << 20;

// NaN and either infinity give the ceiling. std::clamp would hand NaN straight through, and the
// cast below could not turn it into a meaningful duration.
Duration clamp_seconds(double seconds, double floor, double ceiling)
{
    double value = std::isfinite(seconds) ? std::clamp(seconds, floor, ceiling) : ceiling;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

// Nearest sample to a time: 0.5 s at 16000 gives 8000. Out-of-range results saturate instead of
// wrapping, and NaN ends as 0.
std::uint64_t samples_at(double seconds, double rate)
{
    double product = std::round(seconds * rate);
    if (!(product > 0))
        return 0;
    // This literal has no exact double and becomes 2^64, the first value that does not fit;
    // casting it would be undefined.
    if (product >= 18446744073709551615.0)
        return UINT64_MAX;
    return std::uint64_t(product);
}

// Edits the error in place and returns the same failure, so a partial transcript attached to it
// survives.
BridgeFailure with_outer(BridgeFailure failure, std::string context)
{
    failure.error.context(std::move(context));
    return failure;
}

BridgeResult<RawTranscript> transcribe_wav_path(std::span<float const> samples, std::uint32_t rate,
    std::optional<std::string_view> locale, double duration)
{
    // Must stay alive until the bridge has answered: its destructor deletes the file the request
    // names.
    auto wav = TempWavFile::write(samples, rate);
    if (!wav)
        return std::unexpected(BridgeFailure(std::move(wav.error())));
    BridgeRequest request { .command = "transcribe_live", .locale = resolved_locale(locale), .audio_path = wav->path().string(),
        .allow_download = env_bool("PALAVO_APPLE_STT_ALLOW_DOWNLOAD", true) };
    auto response = run_bridge_with_timeout(request, transcribe_live_timeout(duration));
    if (!response)
        return std::unexpected(with_outer(std::move(response.error()), "Apple STT bridge transcribe_live (virtual mic / AudioBuffer) failed"));
    return raw_transcript_from_bridge_response(*response);
}

BridgeResult<BridgeResponse> stream_exchange(std::span<float const> samples, std::uint32_t rate,
    std::optional<std::string_view> locale, double duration)
{
    auto fail = [](Error error) { return std::unexpected(BridgeFailure(std::move(error))); };
    // Held to the end of the function, so other holders wait for the whole exchange. That wait
    // does not use up stream_timeout, which is handed over when feeding begins.
    std::lock_guard guard(bridge_global_lock());
    BridgeRequest request { .command = "stream", .locale = resolved_locale(locale),
        .allow_download = env_bool("PALAVO_APPLE_STT_ALLOW_DOWNLOAD", true) };
    auto path = bridge_binary();
    auto child = spawn_bridge(path, false);
    if (!child)
        return fail(std::move(child.error()).context(fmt::format("failed to spawn Apple STT bridge '{}'", path)));
    if (!child->stdin_fd().valid())
        return fail(Error("Apple STT bridge stdin unavailable"));
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the process.
    // With it off, the write fails and takes the error returns below.
    util::disable_sigpipe(child->stdin_fd().get());
    // Leaving early destroys the child, which kills and reaps it.
    auto line = request_line(request);
    if (!line)
        return fail(std::move(line.error()).context("serialize stream request"));
    int const in = child->stdin_fd().get();
    // Leaves out the last byte and sends the line end on its own next, so the two failures carry
    // different context. Relies on request_line ending in a newline; otherwise the request would
    // lose its final character.
    if (auto written = write_all(in, std::string_view(*line).substr(0, line->size() - 1)); !written)
        return fail(std::move(written.error()).context("write stream request"));
    if (auto written = write_all(in, "\n"); !written)
        return fail(std::move(written.error()).context("write stream request EOL"));
    // The order on the pipe is request line, header, frames. The rate travels here; the request
    // above does not set one.
    if (auto written = write_all(in, stream_header_line(rate)); !written)
        return fail(std::move(written.error()).context("write stream PCM header"));
    // The bridge reports events while it reads the audio: they are drained
    // as the audio goes in, and one deadline covers both.
    auto output = feed_and_wait_with_timeout(std::move(*child), stream_pcm_bytes(samples), "write stream PCM frames", stream_timeout(duration));
    if (!output)
        return fail(std::move(output.error()));
    // The exit status is judged first: a response on stdout does not count if the child exited
    // with failure.
    if (!exit_success(output->status)) {
        auto text = utf8_lossy(output->err);
        auto tail = trim(text);
        if (tail.empty())
            return fail(Error(fmt::format("Apple STT bridge (stream) exited with status {}", exit_status_text(output->status))));
        return fail(Error(fmt::format("Apple STT bridge (stream) exited with status {}: {}", exit_status_text(output->status), tail)));
    }
    return last_stream_response(output->out);
}

} // namespace

// Full scale is symmetric: 1.0 gives 32767, -1.0 gives -32767, and 0.5 gives 16383.5, which rounds
// to 16384. NaN is caught first because clamp would pass it on to an undefined integer cast.
std::int16_t pcm16_sample(float x)
{
    if (std::isnan(x))
        return 0;
    double scaled = std::round(double(std::clamp(x, -1.0f, 1.0f)) * 32767.0);
    return std::int16_t(std::clamp(scaled, -32768.0, 32767.0));
}

Result<TempWavFile> TempWavFile::write(std::span<float const> samples, std::uint32_t sample_rate)
{
    if (sample_rate == 0)
        return err(ErrorKind::invalid_argument, "sample_rate must be > 0");
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec)
        dir = "/tmp";
    auto path = dir / fmt::format("palavo-apple-stt-{}.wav", uuid_v4());
    if (std::uint64_t(samples.size()) * 2 > audio::wav_max_data_bytes)
        return err(ErrorKind::too_large, "create {}: audio too long for a WAV file", path.string());
    std::vector<std::int16_t> pcm(samples.size());
    std::ranges::transform(samples, pcm.begin(), pcm16_sample);
    auto const bytes = TRY(audio::pcm16_wav(pcm, sample_rate));

    // O_EXCL and O_NOFOLLOW refuse a path that already exists or is a symlink, 0600 keeps the
    // audio to its owner, and O_CLOEXEC keeps the descriptor out of spawned programs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return err(Error::from_errno(fmt::format("create {}", path.string()), errno));
    UniqueFd owned(fd);
    TempWavFile file(path); // from here on the file is deleted on every failure
    if (auto written = write_all(fd, bytes); !written)
        return err(std::move(written.error()).context("write PCM16 sample to temp wav"));
    // Closed by hand because a close can report a write error that a destructor could not return.
    // release comes first so that owned does not close the number again.
    if (::close(owned.release()) != 0)
        return err(Error::from_errno(fmt::format("finalize {}", path.string()), errno));
    return file;
}

TempWavFile::~TempWavFile()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
}

// Audio length plus 20 s, held between 30 and 180: 5 s of audio gets 30, 60 s gets 80, and 160 s
// or more gets 180.
Duration transcribe_live_timeout(double seconds)
{
    return clamp_seconds(seconds + 20, 30, 180);
}

// Audio length plus 30 s, held between 45 and 240: 10 s gets 45 and 60 s gets 90.
Duration stream_timeout(double seconds)
{
    return clamp_seconds(seconds + 30, 45, 240);
}

// Takes the last parseable response on stdout. An unparseable line, before or after it, matters
// only when no response was found at all; then the latest failure goes into the error.
BridgeResult<BridgeResponse> last_stream_response(std::string_view text)
{
    auto fail = [](Error error) {
        return std::unexpected(BridgeFailure(std::move(error).context("parse Apple STT bridge stream response")));
    };
    // Checked over the whole output, so one bad byte rejects it even if a good response came
    // earlier.
    if (!is_valid_utf8(text))
        return std::unexpected(BridgeFailure(Error("bridge stdout is not UTF-8", ErrorKind::corrupt)));
    std::optional<BridgeResponse> last;
    std::optional<std::string> failure;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto raw = text.substr(0, end);
        // The final line may lack a newline. npos + 1 would wrap to 0, remove nothing and loop for
        // ever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        auto line = trim(raw);
        if (line.empty() || is_stream_event_line(line))
            continue;
        if (line.size() > stream_line_limit) {
            failure = fmt::format("line of {} bytes exceeds the 1 MiB limit", line.size());
            continue;
        }
        auto parsed = parse_bridge_response(line);
        if (parsed)
            last = std::move(*parsed);
        else
            failure = fmt::format("{}: {}", parsed.error().to_string(), line);
    }
    if (!last && failure)
        return fail(Error(fmt::format("no BridgeResponse in stream stdout; last parse error: {}", *failure), ErrorKind::corrupt));
    if (!last)
        return fail(Error("Apple STT bridge stream returned no response lines"));
    if (!last->is_ok()) {
        Error error(last->error ? *last->error : std::string("bridge stream returned error without message"));
        // Text recognised before the bridge gave up goes along with the error; with neither text
        // nor segments the failure carries no partial.
        auto partial = raw_transcript_from_bridge_response(*last);
        if (partial.text.empty() && partial.segments.empty())
            return std::unexpected(BridgeFailure(std::move(error)));
        return std::unexpected(BridgeFailure(std::move(error), std::move(partial)));
    }
    return std::move(*last);
}

BridgeResult<RawTranscript> transcribe_long_with_segments(std::span<float const> samples, std::uint32_t sample_rate,
    std::optional<std::string_view> locale)
{
    // Returns before init, so empty audio succeeds even where the bridge is unavailable.
    if (samples.empty())
        return RawTranscript {};
    if (auto ready = init(locale); !ready)
        return std::unexpected(BridgeFailure(std::move(ready.error())));
    // A rate of 0 counts as 1 here to keep the division finite; the routes below still receive the
    // original rate.
    double const duration = double(samples.size()) / double(std::max<std::uint32_t>(sample_rate, 1));
    char const* mode = std::getenv("PALAVO_APPLE_STT_LIVE_MODE");
    // Unset, non-UTF-8 or unknown values lead to the stream route; the two WAV names match
    // whatever their ASCII case.
    std::string_view live_mode = mode && is_valid_utf8(mode) ? mode : "stream";
    if (iequals_ascii(live_mode, "wav") || iequals_ascii(live_mode, "transcribe_live"))
        return transcribe_wav_path(samples, sample_rate, locale, duration);
    auto response = stream_exchange(samples, sample_rate, locale, duration);
    if (!response)
        return std::unexpected(with_outer(std::move(response.error()), "Apple STT bridge stream (long-lived AudioBuffer) failed"));
    return raw_transcript_from_bridge_response(*response);
}

// Moves bridge times, counted from the start of the sent audio, to capture positions. With
// sample_start 32000 and a rate of 16000, 0.5 to 1.25 s becomes 40000 to 52000. Unusable segments
// are dropped without an error.
std::vector<stt::TimedTailSegment> witness_segments(std::vector<BridgeSegment> const& segments,
    ledger::TailSampleRange const& range, std::uint32_t sample_rate)
{
    double const rate = double(std::max<std::uint32_t>(sample_rate, 1));
    std::vector<stt::TimedTailSegment> out;
    for (auto const& segment : segments) {
        auto text = trim(segment.text);
        if (text.empty() || !std::isfinite(segment.start_ts) || !std::isfinite(segment.end_ts) || !(segment.start_ts < segment.end_ts))
            continue;
        auto start = saturating_add(range.sample_start, samples_at(segment.start_ts, rate));
        auto end = saturating_add(range.sample_start, samples_at(segment.end_ts, rate));
        // A segment past the range end is dropped, not clipped. The second test catches short ones
        // whose ends round to the same sample.
        if (end > range.sample_end || !(start < end))
            continue;
        out.push_back({ std::string(text), { range.session, range.capture_epoch, start, end } });
    }
    return out;
}

BridgeResult<stt::TailProviderPayload> transcribe_dictation_witness(ledger::TailRequestIdentity const& identity,
    std::span<float const> samples, std::uint32_t sample_rate, std::optional<std::string_view> locale, Duration timeout)
{
    auto fail = [](Error error) { return std::unexpected(BridgeFailure(std::move(error))); };
    auto const& range = identity.range;
    stt::TailProviderRequest tail_request { identity, sample_rate, locale ? std::optional<std::string>(*locale) : std::nullopt };
    if (auto pcm = stt::validate_pcm(tail_request, samples.size()); !pcm)
        return fail(std::move(pcm.error()));
    std::uint64_t const length = range.sample_end > range.sample_start ? range.sample_end - range.sample_start : 0;
    if (length == 0)
        return fail(Error("dictation witness request range must contain samples", ErrorKind::invalid_argument));
    if (auto supported = ensure_supported_platform(); !supported)
        return fail(std::move(supported.error()));

    auto const started = std::chrono::steady_clock::now();
    // Declared outside the block so that the temporary WAV is deleted as soon as the answer is in,
    // before the payload is built.
    BridgeResponse response;
    {
        auto wav = TempWavFile::write(samples, sample_rate);
        if (!wav)
            return fail(std::move(wav.error()));
        BridgeRequest request { .command = "transcribe", .locale = resolved_locale(locale), .audio_path = wav->path().string(),
            .allow_download = false, .deadline_policy = AppleDeadlinePolicy::WholeFile,
            .backend = std::string(as_str(AppleSttBackend::DictationTranscriber)) };
        auto answer = run_bridge_with_timeout(request, timeout);
        if (!answer)
            return std::unexpected(with_outer(std::move(answer.error()), "DictationTranscriber witness bridge call failed"));
        response = std::move(*answer);
    }
    auto backend = response.backend ? apple_stt_backend::from_bridge(*response.backend) : std::nullopt;
    // An absent backend name gives nullopt, which never equals the expected value, so it counts as
    // a mismatch too.
    if (backend != AppleSttBackend::DictationTranscriber) {
        return fail(Error(fmt::format("dictation witness backend mismatch: expected {}, got {}", as_str(AppleSttBackend::DictationTranscriber),
            response.backend.value_or("none"))));
    }
    stt::TailProviderPayload payload;
    payload.identity = identity;
    payload.text = std::string(trim(response.text));
    payload.segments = witness_segments(response.segments, range, sample_rate);
    payload.provider_id = stt::TailProviderId::AppleDictation;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    payload.elapsed_ms = elapsed < 0 ? 0 : std::uint64_t(elapsed);
    payload.evidence = stt::TailProviderEvidence { .source = stt::TailEvidenceSource::AppleDictation,
        .revision = std::nullopt,
        .stability = stt::TailEvidenceStability::Final,
        .timing_quality = stt::TailTimingQuality::ExactSampleRange,
        .avg_logprob = std::nullopt,
        .segment_grain = stt::TailSegmentGrain::Phrase,
        .vad_selected_samples = std::nullopt };
    // The payload checks every tail transport passes: a witness is no exception.
    if (auto valid = stt::validate(payload); !valid)
        return fail(std::move(valid.error()));
    return payload;
}

} // namespace palavo::apple_stt
