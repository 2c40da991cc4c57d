/*
 * Sends one recorded file to a remote speech-to-text endpoint and returns its text or an error.
 * `transcribe_cloud` queues the work on a small thread pool, where `transcribe_cloud_on_worker`
 * takes the read lease and blocks on the coroutine `transcribe_external`. That coroutine checks
 * the endpoint, settles the credential and picks one of three routes: NDJSON streaming, one
 * multipart upload, or multipart uploads of segments when the file is too large. The two routes
 * that segment share the decoding to 16 kHz samples and the search for quiet cuts. A `Call`
 * carries the settings of one transcription through all of them, along with the lease, which is
 * dropped once the audio is in memory.
 */
#include <palavo/speech/cloud_transcription.h>

#include <palavo/audio/audio_file.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/audio/resample.h>
#include <palavo/audio/wav.h>
#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/llm_client/run_blocking.h>
#include <palavo/stt_endpoints/stt_endpoint.h>
#include <palavo/stt_endpoints/stt_request.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <future>
#include <thread>

namespace palavo::llm::speech {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view log_target = "palavo::cloud_stt";
// Counts the first try too, so at most two pauses occur: 500 ms and 1000 ms.
constexpr int max_attempts = 3;

// Built on first use. C++ makes the initialisation of a function-local static thread-safe, so both
// lane threads may arrive here at once.
std::shared_ptr<client::HttpClient> shared_client()
{
    static auto client = [] {
        client::HttpClientOptions options;
        options.total_timeout = std::chrono::seconds(120);
        options.connect_timeout = std::chrono::seconds(5);
        return client::HttpClient::create(std::move(options));
    }();
    return client;
}

// What one transcription needs at each step. `deps`, `client` and `lease` are borrowed, so a
// `Call` must not outlive the `transcribe_external` frame that builds it, and the coroutines
// taking it by reference must be awaited within that frame.
struct Call {
    CloudTranscriptionDeps const& deps;
    client::HttpClient& client;
    std::string endpoint;
    std::string shown; // for logs: no user information, no query
    std::string credential;
    std::optional<ProviderKind> vendor;
    std::optional<std::string> language;
    // Held until the audio bytes or samples are in memory, then released.
    std::optional<audio::AudioReadLease>* lease { nullptr };

    // Empties the caller's optional through the pointer, which is why it can be const. A second
    // call does nothing.
    void release_lease() const
    {
        if (lease)
            lease->reset();
    }
};

// The endpoint decides the header, not the vendor. With mode `None` the credential is not sent,
// even if one was given.
void add_auth(client::Headers& headers, Call const& call)
{
    switch (stt::stt_auth_mode(call.endpoint)) {
    case stt::SttAuthMode::None: break;
    case stt::SttAuthMode::Bearer: headers.emplace_back("Authorization", "Bearer " + call.credential); break;
    case stt::SttAuthMode::ApiKeyHeader: headers.emplace_back("x-api-key", call.credential); break;
    }
}

// The body of a failed reply, for the error text (64 KiB at most).
asio::awaitable<Result<std::string>> failed_response_body(client::HttpResponse& response, std::string_view label, Call const& call)
{
    // Only an oversized body turns into an error of its own. Any other read failure gives an empty
    // string, so that the caller can still report the status, which says more than the broken
    // read.
    auto body = co_await response.read_body(error_body_budget, std::chrono::seconds(120), client::OverBudget::fail);
    if (!body) {
        if (body.error().is(ErrorKind::too_large))
            co_return std::unexpected(Error(fmt::format("ASR response body exceeds its {} byte budget", error_body_budget), ErrorKind::too_large)
                    .context(fmt::format("{} with status {}", label, response.status())));
        co_return std::string();
    }
    // A server may echo the request's key in its error text, and this text goes into logs and
    // errors, so the credential is masked first.
    co_return redact_secret(utf8_lossy(*body), call.credential);
}

// Here the body is the result itself, so unlike in `failed_response_body` each read failure is an
// error.
asio::awaitable<Result<std::string>> read_response_bounded(client::HttpResponse& response, std::size_t limit)
{
    auto body = co_await response.read_body(limit, std::chrono::seconds(120), client::OverBudget::fail);
    if (!body) {
        if (body.error().is(ErrorKind::too_large))
            co_return err(ErrorKind::too_large, "ASR response body exceeds its {} byte budget", limit);
        co_return std::unexpected(std::move(body.error()).context("Failed to read ASR response body"));
    }
    co_return std::move(*body);
}

// Whether a retry makes sense is decided where the failure happens, because the retry loop sees
// only this pair.
struct AttemptError {
    Error error;
    bool retryable { false };
};

// Makes a single POST and never retries by itself. `audio` holds the bytes of a whole WAV file,
// and `transcribe_multipart` passes the same bytes again on each attempt.
asio::awaitable<std::expected<CloudTranscriptionVerdict, AttemptError>> upload_once(Call const& call, std::string const& audio,
    std::string const& file_name, std::optional<std::string> const& model)
{
    client::HttpRequest request;
    request.method = "POST";
    request.url = call.endpoint;
    request.multipart.push_back({ "file", audio, file_name, std::string("audio/wav") });
    if (call.language)
        request.multipart.push_back({ "language", *call.language, std::nullopt, std::nullopt });
    if (model)
        request.multipart.push_back({ "model", *model, std::nullopt, std::nullopt });
    if (call.vendor == ProviderKind::OpenAiResponses)
        request.multipart.push_back({ "response_format", "json", std::nullopt, std::nullopt });
    if (auto part = stt::stt_vocabulary_form_part(call.endpoint))
        request.multipart.push_back({ part->name, part->value, std::nullopt, std::nullopt });
    add_auth(request.headers, call);
    auto sent = co_await call.client.send(request, std::nullopt);
    // No reply arrived, so a retry may help. The error is rebuilt from its text to mask the
    // credential in it.
    if (!sent)
        co_return std::unexpected(AttemptError {
            Error(redact_secret(sent.error().to_string(), call.credential)).context("Failed to send transcription request to external STT"), true });
    auto& response = **sent;
    auto status = response.status();
    if (status < 200 || status > 299) {
        bool retryable = is_retryable_status(status);
        // For a built-in vendor the reply body is neither read nor quoted; the status line alone
        // is reported.
        if (call.vendor)
            co_return std::unexpected(AttemptError { Error(fmt::format("Vendor STT transcription failed with status {}", client::status_line(response))), retryable });
        auto body = co_await failed_response_body(response, "External STT transcription failed", call);
        if (!body)
            co_return std::unexpected(AttemptError { std::move(body.error()), retryable });
        co_return std::unexpected(AttemptError {
            Error(fmt::format("External STT transcription failed with status {}: {}", client::status_line(response), *body)), retryable });
    }
    auto body = co_await read_response_bounded(response, multipart_reply_budget);
    if (!body) {
        // A connection that broke during the body is worth another attempt; a failure that did not
        // come from the HTTP client is not.
        bool transport = client::is_http_client_error(body.error());
        co_return std::unexpected(AttemptError { std::move(body.error()).context("Failed to receive external STT transcription response"), transport });
    }
    // With exceptions off, malformed JSON gives a discarded value, which `is_object()` rejects.
    // Such a reply is not retried. An empty `text` still counts as success.
    auto json = nlohmann::json::parse(*body, nullptr, false);
    auto text = json.is_object() ? json.find("text") : json.end();
    if (!json.is_object() || text == json.end() || !text->is_string())
        co_return std::unexpected(AttemptError { Error("Failed to parse external STT transcription response"), false });
    CloudTranscriptionVerdict verdict;
    verdict.text = text->get<std::string>();
    verdict.model = model;
    log::info(log_target, "External STT transcription successful, length: {} chars", verdict.text.size());
    co_return verdict;
}

// Sleeps the thread rather than suspending the coroutine, so it must run on a worker thread, not
// on one that serves other coroutines.
void pause(CloudTranscriptionDeps const& deps, milliseconds duration)
{
    if (deps.sleep)
        deps.sleep(duration);
    else
        std::this_thread::sleep_for(duration);
}

// Repeats `upload_once` until it succeeds, fails for good or runs out of attempts. The model is
// settled once, so each attempt asks for the same one.
asio::awaitable<Result<CloudTranscriptionVerdict>> transcribe_multipart(Call const& call, std::string const& audio, std::string const& file_name)
{
    auto start = std::chrono::steady_clock::now();
    auto configured = call.deps.env ? call.deps.env("WHISPER_MODEL") : env_utf8("WHISPER_MODEL");
    auto model = stt_model(call.endpoint, configured);
    auto vocabulary = stt::stt_vocabulary(call.endpoint);
    log::info(log_target, "[Multipart STT] POST {} ({} bytes, lang={}, vocabulary={})", call.shown, audio.size(),
        call.language.value_or("auto"), vocabulary ? std::string(*vocabulary) : std::string("off"));
    std::optional<Error> last;
    // With replies of 503, 503 and 200 this pauses 500 ms, then 1000 ms, and returns the third
    // result. A 401 leaves the loop after the first attempt.
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        log::info(log_target, "[Multipart STT] attempt {}/{} for {}", attempt, max_attempts, call.shown);
        auto outcome = co_await upload_once(call, audio, file_name, model);
        if (outcome) {
            if (attempt > 1)
                log::info(log_target, "[Multipart STT] succeeded on attempt {}/{}", attempt, max_attempts);
            // Measured from before the first attempt, so failed tries and pauses are included.
            outcome->elapsed_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
            co_return std::move(*outcome);
        }
        bool retryable = outcome.error().retryable;
        log::warn(log_target, "[Multipart STT] attempt {}/{} failed: {} (retryable: {})", attempt, max_attempts, outcome.error().error, retryable);
        last = std::move(outcome.error().error);
        if (attempt < max_attempts && retryable) {
            log::info(log_target, "[Multipart STT] retrying in {}ms (attempt {}/{})", 500 * attempt, attempt + 1, max_attempts);
            pause(call.deps, milliseconds(500 * attempt));
            continue;
        }
        break;
    }
    // Reports the last failure, not the first.
    co_return std::unexpected(last ? std::move(*last) : Error("Multipart STT transcription failed after all retries"));
}

// Loads the file, resamples it to 16 kHz and converts it to 16-bit samples. Both segmenting routes
// start here, so the cut positions are always counted in 16 kHz samples.
Result<std::vector<std::int16_t>> decode_pcm16(Call const& call, std::filesystem::path const& path)
{
    // Must resolve to the same root under which `transcribe_cloud_on_worker` took the lease.
    auto root = call.deps.audio_root.value_or(config::config_dir());
    auto decoded = audio::load_audio_file(path, root);
    // Comes before the check of `decoded`, so the lease is given up on failure as well.
    call.release_lease();
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    auto resampled = audio::resample_to_16k(decoded->samples, decoded->sample_rate);
    // The source-rate signal is the largest copy; free it before the 16-bit one is made.
    std::vector<float>().swap(decoded->samples);
    if (!resampled)
        return std::unexpected(resampled.error().to_error());
    if (resampled->empty())
        return err(ErrorKind::invalid_argument, "Audio validation failed: Audio file is empty");
    std::vector<std::int16_t> out(resampled->size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // NaN and infinities become silence. `std::clamp` would let a NaN through, and converting
        // that to an integer is undefined.
        float x = std::isfinite((*resampled)[i]) ? std::clamp((*resampled)[i], -1.0f, 1.0f) : 0.0f;
        // Scaling by 32767 keeps both ends in range: 1.0 gives 32767, -1.0 gives -32767, and 0.5
        // gives 16383 after truncation.
        out[i] = static_cast<std::int16_t>(std::trunc(x * 32767.0f));
    }
    return out;
}

// Uploads the segments one after another, each with its own retries, and joins their texts in
// order. One segment that fails for good fails the whole take, and the texts gathered so far are
// dropped.
asio::awaitable<Result<CloudTranscriptionVerdict>> transcribe_multipart_segmented(Call const& call, std::filesystem::path const& path)
{
    auto start = std::chrono::steady_clock::now();
    auto pcm = CO_TRY(decode_pcm16(call, path));
    auto segments = split_pcm_at_quiet_points(pcm);
    log::info(log_target, "[Multipart STT] oversize take split into {} segment(s) ({:.1f}s total)", segments.size(), pcm.size() / 16000.0);
    auto limit = upload_limit_mb(call.deps.env);
    // "x.wav" goes up as "x.part001.wav", "x.part002.wav", ...
    auto stem = path.stem().string();
    if (stem.empty())
        stem = "recording";
    std::vector<std::string> texts;
    std::optional<std::string> model;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto [from, to] = segments[i];
        // `segments` holds half-open ranges while `subspan` wants a length, hence `to - from`.
        auto wav = audio::pcm16_wav(std::span<std::int16_t const>(pcm).subspan(from, to - from), 16000);
        if (!wav)
            co_return err(std::move(wav.error()).context(fmt::format("segment {}/{}", i + 1, segments.size())));
        // A longest segment has 9,600,000 samples, or 19,200,000 bytes plus the header, which fits
        // the default 20 MB limit of 20,971,520 bytes. With a configured limit of 18 MB
        // (18,874,368 bytes) it does not, and the take fails here before that segment is sent.
        if (auto invalid = validate_audio(wav->size(), limit))
            co_return err("segment {}/{} still oversize: {}", i + 1, segments.size(), invalid->message());
        auto name = fmt::format("{}.part{:03}.wav", stem, i + 1);
        auto verdict = co_await transcribe_multipart(call, *wav, name);
        if (!verdict)
            co_return std::unexpected(std::move(verdict.error()).context(fmt::format("segment {}/{}", i + 1, segments.size())));
        // Silent segments are left out, so the join puts no double spaces between the others.
        // `texts` keeps its own copy because `verdict` ends with this iteration.
        if (auto text = trim(verdict->text); !text.empty())
            texts.emplace_back(text);
        if (!model)
            model = verdict->model;
    }
    if (texts.empty())
        co_return err("No transcription received from segmented multipart STT");
    CloudTranscriptionVerdict verdict;
    verdict.text = fmt::format("{}", fmt::join(texts, " "));
    verdict.model = model;
    // Covers decoding and all uploads, in place of the times of the single segments.
    verdict.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
    co_return verdict;
}

// One reply line as an object whose known members have their types (null
// counts as absent); anything else is not a chunk and is skipped.
std::optional<nlohmann::json> parse_ndjson_chunk(std::string_view line)
{
    auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    // One known member of the wrong type drops the whole line:
    // `{"type":"transcript.final","text":5}` is ignored, not read as a final without text.
    for (auto const* key : { "type", "text", "error", "message", "response_id" }) {
        auto found = json.find(key);
        if (found != json.end() && !found->is_string() && !found->is_null())
            return std::nullopt;
    }
    auto is_final = json.find("is_final");
    if (is_final != json.end() && !is_final->is_boolean() && !is_final->is_null())
        return std::nullopt;
    return json;
}

// Sends one segment as a complete body, then reads the reply line by line as it arrives. There is
// no retry on this route. Three limits apply: the reply as a whole, a finished line, and a line
// still waiting for its newline.
asio::awaitable<Result<std::string>> transcribe_ndjson_segment(Call const& call, std::span<std::int16_t const> samples)
{
    auto body = ndjson_request_body(samples, call.language);
    log::info(log_target, "[NDJSON STT] Sending {} bytes NDJSON ({} bytes PCM)", body.size(), samples.size() * 2);
    client::HttpRequest request;
    request.method = "POST";
    request.url = call.endpoint;
    request.headers.emplace_back("Content-Type", "application/x-ndjson");
    add_auth(request.headers, call);
    request.body = std::move(body);
    auto sent = co_await call.client.send(request, std::nullopt);
    if (!sent)
        co_return std::unexpected(Error(redact_secret(sent.error().to_string(), call.credential)).context("Failed to send NDJSON STT request"));
    auto& response = **sent;
    if (response.status() < 200 || response.status() > 299) {
        auto failed = co_await failed_response_body(response, "NDJSON STT request failed", call);
        auto text = CO_TRY(std::move(failed));
        log::warn(log_target, "[NDJSON STT] Error {}: {}", response.status(), text);
        co_return err("NDJSON STT request failed: {} - {}", client::status_line(response), text);
    }
    // Holds the bytes received but not yet parsed. A line is parsed only once its newline has
    // arrived.
    std::string pending;
    std::size_t total = 0;
    std::size_t partials = 0;
    std::optional<std::string> final_text;
    for (;;) {
        auto chunk = co_await response.next_chunk(std::chrono::seconds(120));
        if (!chunk)
            co_return std::unexpected(std::move(chunk.error()).context("Failed to read NDJSON chunk"));
        if (!*chunk)
            break;
        // Counts raw bytes over the whole reply, including lines that are skipped later.
        total += (*chunk)->size();
        if (total > ndjson_reply_budget)
            co_return err(ErrorKind::too_large, "ASR response body exceeds its {} byte budget", ndjson_reply_budget);
        pending += **chunk;
        bool stop = false;
        std::size_t consumed = 0;
        // `consumed` moves past each parsed line and the buffer is trimmed once after the loop, so
        // many short lines in one chunk do not shift the rest each time.
        for (auto newline = pending.find('\n'); newline != std::string::npos && !stop; newline = pending.find('\n', consumed)) {
            if (newline - consumed > ndjson_line_budget)
                co_return err(ErrorKind::too_large, "ASR response body exceeds its {} byte budget", ndjson_line_budget);
            // Decoding waits for the whole line, so a character split between two chunks is joined
            // before invalid bytes are replaced.
            auto line_text = utf8_lossy(std::string_view(pending).substr(consumed, newline - consumed));
            consumed = newline + 1;
            std::string_view line = trim(line_text);
            // Event-stream framing is tolerated: blank and `event:` lines are passed over, and a
            // `data:` prefix is stripped below, so both bare JSON lines and `data: {...}` lines
            // work.
            if (line.empty() || line.starts_with("event:"))
                continue;
            if (line.starts_with("data:")) {
                line = trim(line.substr(5));
                if (line == "[DONE]") {
                    log::info(log_target, "[NDJSON STT] Received [DONE] marker");
                    stop = true;
                    break;
                }
            }
            auto chunk_fields = parse_ndjson_chunk(line);
            if (!chunk_fields)
                continue;
            auto& json = *chunk_fields;
            auto text_of = [&](char const* key) -> std::optional<std::string> {
                auto found = json.find(key);
                if (found == json.end() || !found->is_string())
                    return std::nullopt;
                return found->get<std::string>();
            };
            auto type = text_of("type").value_or("");
            auto response_id = text_of("response_id").value_or("");
            // An error ends the segment even if a final text has already arrived. The `error`
            // string is preferred, then `message`.
            if (type == "error" || text_of("error")) {
                auto message = redact_secret(text_of("error").value_or(text_of("message").value_or("unspecified")), call.credential);
                log::warn(log_target, "[NDJSON STT] Error in stream: {}", message);
                co_return err("NDJSON STT error: {}", message);
            }
            if (type == "stream.closed") {
                log::info(log_target, "[NDJSON STT] stream.closed response_id={}", response_id);
                stop = true;
                break;
            }
            if (auto text = text_of("text")) {
                auto is_final = json.find("is_final");
                // Either the type or a true `is_final` marks the text as final. If several finals
                // arrive, the last one replaces the others.
                if (type == "transcript.final" || (is_final != json.end() && is_final->is_boolean() && is_final->get<bool>())) {
                    log::info(log_target, "[NDJSON STT] Final: {} chars after {} partials response_id={}", text->size(), partials, response_id);
                    final_text = std::move(*text);
                } else {
                    ++partials;
                    log::debug(log_target, "[NDJSON STT] partial #{}: {} chars", partials, text->size());
                }
            }
        }
        // After `[DONE]` or `stream.closed` the rest of the reply is not read.
        if (stop)
            break;
        pending.erase(0, consumed);
        // The check inside the loop sees only lines with a newline; this one stops a line that
        // never ends from growing up to the far larger reply limit.
        if (pending.size() > ndjson_line_budget)
            co_return err(ErrorKind::too_large, "ASR response body exceeds its {} byte budget", ndjson_line_budget);
    }
    // Partials are only counted and logged, so they never stand in for a missing final. An empty
    // final does count as received here.
    if (!final_text)
        co_return err("No transcript.final received from NDJSON STT");
    co_return std::move(*final_text);
}

// Sends each segment as a request of its own, in order, and joins the texts that are not blank.
// The verdict's `model` stays unset, since the request names none.
asio::awaitable<Result<CloudTranscriptionVerdict>> transcribe_ndjson(Call const& call, std::filesystem::path const& path)
{
    auto start = std::chrono::steady_clock::now();
    auto pcm = CO_TRY(decode_pcm16(call, path));
    auto segments = split_pcm_at_quiet_points(pcm);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto [from, to] = segments[i];
        auto text = co_await transcribe_ndjson_segment(call, std::span<std::int16_t const>(pcm).subspan(from, to - from));
        if (!text)
            co_return std::unexpected(std::move(text.error()).context(fmt::format("segment {}/{}", i + 1, segments.size())));
        if (auto trimmed = trim(*text); !trimmed.empty())
            texts.emplace_back(trimmed);
    }
    if (texts.empty())
        co_return err("No transcription received from NDJSON STT");
    CloudTranscriptionVerdict verdict;
    verdict.text = fmt::format("{}", fmt::join(texts, " "));
    verdict.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
    log::info(log_target, "[NDJSON STT] Complete in {}ms: {} chars over {} segment(s)", verdict.elapsed_ms, verdict.text.size(), segments.size());
    co_return verdict;
}

// Runs the checks in an order that matters: the endpoint is validated before the credential is
// resolved, and both come before any audio is read. `lease` belongs to the caller and is emptied
// through the `Call`.
asio::awaitable<Result<CloudTranscriptionVerdict>> transcribe_external(CloudTranscriptionDeps const& deps, std::filesystem::path const& path,
    std::string const& endpoint, std::string const& api_key, std::optional<std::string> const& language, std::optional<audio::AudioReadLease>& lease)
{
    auto shown = client::redact_url(endpoint);
    log::info(log_target, "Using external STT endpoint: {}", shown);
    std::error_code ec;
    // Resolves symbolic links and fails when the path does not exist, so the later steps work on
    // the real file.
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec)
        co_return err("Failed to resolve path: {}", path.string());
    if (std::string_view(trim(endpoint)).starts_with("ws"))
        co_return err("a WebSocket socket is not a file transcription endpoint: {}", shown);
    // The endpoint receives the key and the recording: check it before the file is read.
    auto checked = stt::validate_stt_endpoint(stt::SttLane::File, endpoint);
    if (!checked)
        co_return err(ErrorKind::invalid_argument, "invalid file transcription endpoint {}: {}", shown, checked.error().message());

    // This local shared pointer keeps the client alive for the whole coroutine, as `Call` holds
    // only a reference.
    auto client = deps.client ? deps.client : shared_client();
    Call call { deps, *client, *checked, shown, api_key, vendor_for_endpoint(*checked), language, &lease };
    if (call.vendor) {
        // For a built-in vendor the credential that comes back is used, which can differ from
        // `api_key`. For other endpoints `api_key` is used as given.
        auto auth = co_await resolve_vendor_auth(deps.speech, *call.vendor, api_key);
        if (!auth)
            co_return err("{}", auth.error().message());
        call.credential = auth->credential;
    }
    // A FIFO or device where the take belongs would block the reader or never end.
    if (!std::filesystem::is_regular_file(canonical, ec))
        co_return err("Failed to open audio file");
    // Branches off before the size check, so the upload limit does not apply to streaming
    // endpoints.
    if (call.endpoint.ends_with(":stream"))
        co_return co_await transcribe_ndjson(call, canonical);

    auto limit = upload_limit_mb(deps.env);
    auto size = std::filesystem::file_size(canonical, ec);
    if (ec)
        co_return err("Failed to open audio file");
    auto invalid = validate_audio(size, limit);
    // Too large is not an error here. A 20-minute take at 48 kHz with 16-bit mono samples has
    // 115,200,000 bytes, so under the default limit it is decoded, resampled and sent in pieces.
    if (invalid && invalid->kind == AudioValidationError::Kind::TooLarge) {
        log::info(log_target, "{}; splitting the take into quiet-point segments for the multipart lane", invalid->message());
        co_return co_await transcribe_multipart_segmented(call, canonical);
    }
    if (invalid)
        co_return err(ErrorKind::invalid_argument, "Audio validation failed: {}", invalid->message());
    // The bound lies one byte past the limit, leaving room for an excess to show in the check
    // below.
    auto bytes = read_file_bounded(canonical, limit * 1'048'576 + 1);
    call.release_lease();
    if (!bytes)
        co_return std::unexpected(std::move(bytes.error()).context("Failed to read audio file"));
    // The file may have changed since its size was taken, so the bytes actually read are checked
    // again.
    if (auto recheck = validate_audio(bytes->size(), limit))
        co_return err(ErrorKind::invalid_argument, "Audio validation failed: {}", recheck->message());
    auto file_name = canonical.filename().empty() ? std::string("recording.wav") : canonical.filename().string();
    co_return co_await transcribe_multipart(call, *bytes, file_name);
}

} // namespace

std::string AudioValidationError::message() const
{
    switch (kind) {
    case Kind::TooShort: return fmt::format("Audio too short ({} bytes, minimum {} bytes)", bytes, min_upload_bytes);
    // Megabytes here are units of 1,048,576 bytes, as in the limit: 26,214,400 bytes print as
    // "25.0 MB".
    case Kind::TooLarge: return fmt::format("Audio too large ({:.1f} MB, maximum {} MB)", static_cast<double>(bytes) / 1'048'576.0, limit_mb);
    case Kind::Empty: return "Audio file is empty";
    }
    return "Audio file is empty";
}

std::uint64_t upload_limit_mb(EnvLookup const& env)
{
    auto value = env ? env("BACKEND_MAX_UPLOAD_MB") : env_utf8("BACKEND_MAX_UPLOAD_MB");
    if (!value)
        return 20;
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    // The whole value must be digits: "25" gives 25, while "25MB", " 25", "-1" and a number too
    // big for 64 bits all fall back to 20. "0" is accepted as it stands.
    if (ec != std::errc() || end != value->data() + value->size())
        return 20;
    return parsed;
}

// Checks from the smallest size up, so an empty file is not called too short. 1023 bytes are too
// short and 1024 pass. A size exactly at the limit passes, and one byte more is too large.
std::optional<AudioValidationError> validate_audio(std::uint64_t bytes, std::uint64_t limit_mb)
{
    if (bytes == 0)
        return AudioValidationError { AudioValidationError::Kind::Empty, 0, limit_mb };
    if (bytes < min_upload_bytes)
        return AudioValidationError { AudioValidationError::Kind::TooShort, bytes, limit_mb };
    // The first test keeps the product from overflowing. A limit too big to express in bytes
    // therefore acts as no limit.
    if (limit_mb <= std::numeric_limits<std::uint64_t>::max() / 1'048'576 && bytes > limit_mb * 1'048'576)
        return AudioValidationError { AudioValidationError::Kind::TooLarge, bytes, limit_mb };
    return std::nullopt;
}

// Returns ranges that cover the samples without gap or overlap. With the defaults a cut falls
// 9,520,000 to 9,599,680 samples after the segment's start, just under ten minutes. A 20-minute
// take of 19,200,000 samples thus gives three segments, because the first cut leaves more than
// 9,600,000 behind.
std::vector<std::pair<std::size_t, std::size_t>> split_pcm_at_quiet_points(std::span<std::int16_t const> samples, std::size_t longest,
    std::size_t search)
{
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // A length of zero could never advance, so the input stays in one piece.
    if (longest == 0)
        return { { 0, samples.size() } };
    std::size_t start = 0;
    while (samples.size() - start > longest) {
        std::size_t hard = start + longest;
        // `start + 1` keeps the search inside this segment when `search` is longer than it, and
        // guarantees that each cut moves forward, without which the loop would not end.
        std::size_t first = std::max(hard > search ? hard - search : 0, start + 1);
        // Stands when no full window fits before the hard limit, for instance with a `search`
        // below 320.
        std::size_t cut = hard;
        std::optional<std::uint64_t> best;
        // With `longest` 1000 and `search` 640 the first segment tries windows at 360 and 680; the
        // next would run past 1000.
        for (std::size_t window = first; window + quiet_window_samples <= hard; window += quiet_window_samples) {
            std::uint64_t energy = 0;
            // Sums absolute values as a measure of loudness. They are taken as int because 32768,
            // the magnitude of the lowest sample, does not fit 16 bits.
            for (std::size_t i = window; i < window + quiet_window_samples; ++i)
                energy += static_cast<std::uint64_t>(std::abs(static_cast<int>(samples[i])));
            // The strict comparison keeps the earliest of equally quiet windows. The cut is the
            // window's start, so the quiet stretch opens the next segment.
            if (!best || energy < *best) {
                best = energy;
                cut = window;
            }
        }
        out.emplace_back(start, cut);
        start = cut;
    }
    // The remainder is added even for empty input, which gives the single range (0, 0).
    out.emplace_back(start, samples.size());
    return out;
}

std::optional<std::string> stt_model(std::string_view endpoint, std::optional<std::string> configured)
{
    auto vendor = vendor_for_endpoint(endpoint);
    // Tested before the configured name, so WHISPER_MODEL cannot put a model into an xAI request.
    // A blank setting counts as unset further down.
    if (vendor == ProviderKind::XaiResponses)
        return std::nullopt;
    if (configured && !is_blank(*configured))
        return configured;
    if (vendor == ProviderKind::OpenAiResponses)
        return std::string("gpt-4o-mini-transcribe");
    return std::string("mlx-community/whisper-large-v3-mlx");
}

// Other statuses, 429 among them, are final on the first attempt.
bool is_retryable_status(std::uint16_t status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// Builds one settings line, then the audio lines, then an end line. Without samples only the first
// and last are written.
std::string ndjson_request_body(std::span<std::int16_t const> samples, std::optional<std::string> const& language)
{
    std::string body;
    // Base64 turns three bytes into four; the extra 1024 is an allowance for the JSON around it.
    // This is only an estimate, and the string can still grow.
    body.reserve(samples.size() * 2 * 4 / 3 + 1024);
    // The language goes through the JSON library for its quotes and escapes, with invalid UTF-8
    // replaced instead of throwing. The doubled braces are how `fmt` writes single ones.
    if (language)
        body += fmt::format(R"({{"encoding":"pcm16","language":{},"sample_rate":16000,"type":"set","vad":false}})",
            nlohmann::json(*language).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    else
        body += R"({"encoding":"pcm16","sample_rate":16000,"type":"set","vad":false})";
    body += '\n';
    // Two bytes per sample make 65,536 samples a line, about 4.1 seconds at 16 kHz.
    std::size_t const per_line = ndjson_chunk_bytes / 2;
    std::string bytes;
    for (std::size_t at = 0; at < samples.size(); at += per_line) {
        auto count = std::min(per_line, samples.size() - at);
        bytes.resize(count * 2);
        for (std::size_t i = 0; i < count; ++i) {
            // Going through an unsigned type and writing the low byte first gives little-endian
            // output on any host: -2 is 0xFFFE and goes out as FE FF.
            auto v = static_cast<std::uint16_t>(samples[at + i]);
            bytes[2 * i] = static_cast<char>(v & 0xff);
            bytes[2 * i + 1] = static_cast<char>(v >> 8);
        }
        body += R"({"audio_base64":")";
        body += base64_encode(bytes);
        body += R"(","type":"chunk"})";
        body += '\n';
    }
    body += R"({"type":"end"})";
    body += '\n';
    return body;
}

// `leased` stays alive until the blocking call returns, so the references handed to the coroutine
// remain valid, and an early error still gives the lease back when this function ends.
Result<CloudTranscriptionVerdict> transcribe_cloud_on_worker(CloudTranscriptionDeps const& deps, std::filesystem::path const& path,
    std::string const& endpoint, std::string const& api_key, std::optional<std::string> const& language)
{
    auto root = deps.audio_root.value_or(config::config_dir());
    auto leased = audio::AudioReadLease::acquire_for_path(root, path);
    if (!leased)
        return std::unexpected(std::move(leased.error()).context("acquire cloud audio input lease"));
    auto transcribed = client::run_blocking(transcribe_external(deps, path, endpoint, api_key, language, leased->lease));
    // The outer result tells whether the coroutine ran to its end; the inner one, returned below,
    // is the transcription's own success or error.
    if (!transcribed)
        return std::unexpected(Error("cloud transcription task failed"));
    return std::move(*transcribed);
}

namespace {

// Cloud transcriptions upload whole takes and may wait minutes for the text:
// they run on a lane of their own, at most this many at a time, so that they
// never take the shared blocking pool's threads from the short lookups and
// file reads that live streams wait on.
constexpr std::size_t cloud_lane_threads = 2;

asio::thread_pool& cloud_transcription_lane()
{
    // Created at the first call. At process exit the pool's destructor stops it and joins its
    // threads, so a running call is waited for while queued ones are dropped.
    static asio::thread_pool lane(cloud_lane_threads);
    return lane;
}

} // namespace

std::future<Result<CloudTranscriptionVerdict>> transcribe_cloud(CloudTranscriptionDeps deps, std::filesystem::path path,
    std::string endpoint, std::string api_key, std::optional<std::string> language)
{
    // The task owns copies of all arguments, so the caller's may go away at once. It sits in a
    // shared pointer because `std::packaged_task` can only be moved, while the posted handler
    // should stay copyable. An exception thrown inside ends up in the future.
    auto task = std::make_shared<std::packaged_task<Result<CloudTranscriptionVerdict>()>>(
        [deps = std::move(deps), path = std::move(path), endpoint = std::move(endpoint), api_key = std::move(api_key),
            language = std::move(language)] { return transcribe_cloud_on_worker(deps, path, endpoint, api_key, language); });
    auto future = task->get_future();
    // Unlike a future from `std::async`, this one does not block when destroyed; a caller that
    // drops it leaves the transcription running.
    asio::post(cloud_transcription_lane(), [task] { (*task)(); });
    return future;
}

} // namespace palavo::llm::speech
