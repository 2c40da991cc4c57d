/*
 * Transcribes a tail window through an HTTP speech-to-text endpoint. A call checks the PCM, packs
 * it as WAV into a multipart form, settles the credential, posts the form and blocks its thread
 * until the reply is read. The JSON reply is then mapped from seconds in the window to absolute
 * capture samples. Word timings are used if the whole list passes the checks; otherwise the phrase
 * segments are. Authentication mode and vendor are derived from the endpoint, both at creation and
 * again on each call.
 */
#include <palavo/stt_tail_providers/remote.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <palavo/audio/wav.h>
#include <palavo/base/crypto.h>
#include <palavo/base/env.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/stt_endpoints/stt_request.h>
#include <palavo/net/url.h>

namespace palavo::stt {

namespace {

namespace asio = boost::asio;
namespace http = llm::client;
using Clock = std::chrono::steady_clock;
using Json = palavo::json::Json;

constexpr std::string_view log_target = "palavo::stt::tail_remote";
// Serves as the client's total timeout and as the limit given to the send and to each chunk read.
constexpr std::chrono::seconds request_timeout { 30 };

std::uint64_t elapsed_ms(Clock::time_point since)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

// ---- the reply ----

struct RemoteTailSegment {
    std::string text;
    double start { 0 };
    double end { 0 };
};

struct RemoteTailWord {
    std::string word;
    double start { 0 };
    double end { 0 };
    std::optional<float> probability;
};

struct RemoteTailResponse {
    std::string text;
    std::vector<RemoteTailSegment> segments;
    // Empty when the reply has no list or a null one, and an empty vector when it sent an empty
    // list; word_segments treats both as no words.
    std::optional<std::vector<RemoteTailWord>> words;
    std::optional<double> duration;
    std::optional<float> avg_logprob;
    std::optional<float> compression_ratio;
};

// The pointer leads into `object` and is good only while that lives. An explicit null counts as
// found here, and is then refused by the type check that follows in the callers.
Result<Json const*> field(Json const& object, std::string_view key)
{
    auto it = object.find(std::string(key));
    if (it == object.end())
        return err(ErrorKind::invalid_argument, "missing field `{}`", key);
    return &*it;
}

// Treats an explicit null like a missing key, which is what makes the optional fields tolerant
// where `field` is not.
Json const* present(Json const& object, std::string_view key)
{
    auto it = object.find(std::string(key));
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

Result<std::string> text_of(Json const& value, std::string_view key)
{
    if (!value.is_string())
        return err(ErrorKind::invalid_argument, "`{}` is not a string", key);
    return value.get<std::string>();
}

Result<double> number_of(Json const& value, std::string_view key)
{
    if (!value.is_number())
        return err(ErrorKind::invalid_argument, "`{}` is not a number", key);
    return palavo::json::f64_of(value, key);
}

Result<std::optional<double>> optional_number(Json const& object, std::string_view key)
{
    auto const* value = present(object, key);
    if (!value)
        return std::optional<double> {};
    return std::optional<double>(TRY(number_of(*value, key)));
}

// A float field: a number past the float range is refused, not read as infinity.
Result<std::optional<float>> optional_float(Json const& object, std::string_view key)
{
    auto const* value = present(object, key);
    if (!value)
        return std::optional<float> {};
    if (!value->is_number())
        return err(ErrorKind::invalid_argument, "`{}` is not a number", key);
    return std::optional<float>(TRY(palavo::json::f32_of(*value, key)));
}

// Gives nullptr for a missing or null list, so callers can skip it; a value of another type fails
// the whole reply.
Result<Json const*> list_of(Json const& object, std::string_view key)
{
    auto const* value = present(object, key);
    if (value && !value->is_array())
        return err(ErrorKind::invalid_argument, "`{}` is not a list", key);
    return value;
}

// A segment or a word: an object with its text under `text_key`, a start and an end.
Result<RemoteTailSegment> timed_text(Json const& item, std::string_view noun, std::string_view text_key)
{
    if (!item.is_object())
        return err(ErrorKind::invalid_argument, "{} is not an object", noun);
    // A missing or mistyped member ends the parse with an error. A word with `word` and `start`
    // but no `end`, for example, makes the entire reply unusable, not just that word.
    auto text = TRY(text_of(*TRY(field(item, text_key)), text_key));
    auto start = TRY(number_of(*TRY(field(item, "start")), "start"));
    auto end = TRY(number_of(*TRY(field(item, "end")), "end"));
    return RemoteTailSegment { std::move(text), start, end };
}

Result<RemoteTailResponse> parse_response(std::string const& body)
{
    // Strict: a repeated key or text after the reply (a NUL included) is refused.
    auto json = TRY(palavo::json::parse_strict(body, { .max_bytes = remote_tail_body_budget, .max_depth = 16 }));
    if (!json.is_object())
        return err(ErrorKind::invalid_argument, "the reply is not an object");
    RemoteTailResponse response;
    // The text is the one required field; the lists and numbers below may be absent.
    response.text = TRY(text_of(*TRY(field(json, "text")), "text"));
    if (auto const* segments = TRY(list_of(json, "segments"))) {
        for (auto const& item : *segments)
            response.segments.push_back(TRY(timed_text(item, "a segment", "text")));
    }
    if (auto const* words = TRY(list_of(json, "words"))) {
        // Created before the loop so that an empty list still reads as present.
        response.words.emplace();
        for (auto const& item : *words) {
            auto timed = TRY(timed_text(item, "a word", "word"));
            auto probability = TRY(optional_float(item, "probability"));
            response.words->push_back({ std::move(timed.text), timed.start, timed.end, probability });
        }
    }
    response.duration = TRY(optional_number(json, "duration"));
    response.avg_logprob = TRY(optional_float(json, "avg_logprob"));
    response.compression_ratio = TRY(optional_float(json, "compression_ratio"));
    return response;
}

// ---- segments ----

std::int32_t milli_of(float probability)
{
    // Thousandths, rounded: 0.8734 becomes 873. The clamp comes before the cast because converting
    // a double outside the integer's range is undefined. A NaN would pass through the clamp, so
    // callers must hand in finite values, which word_segments checks first.
    double value = std::round(double(probability) * 1000.0);
    return static_cast<std::int32_t>(std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
        double(std::numeric_limits<std::int32_t>::max())));
}

// Turns seconds from the start of the window into absolute samples. With sample_start 32000 at
// 16000 Hz, 0.5 to 1.25 s becomes 40000 to 52000 if the window reaches that far. An end before the
// start gives an empty range at `first` rather than a reversed one.
TailSampleRange capture_range(TailProviderRequest const& request, double start, double end)
{
    auto const& window = request.identity.range;
    auto first = remote_sample_at(request, start);
    auto last = std::max(first, remote_sample_at(request, end));
    return { window.session, window.capture_epoch, first, last };
}

// The word segments, or none when any word cannot be trusted.
std::optional<std::vector<TimedTailSegment>> word_segments(RemoteTailResponse const& response,
    TailProviderRequest const& request, double bound)
{
    // The bound can be negative, since a negative duration in the reply is carried through by
    // remote_word_time_bound; no word can fit it.
    if (!response.words || response.words->empty() || !std::isfinite(bound) || bound < 0)
        return std::nullopt;
    // A first pass over the raw seconds, before anything is built. One bad word drops the list as
    // a whole, because leaving out single words would give segments with silent gaps in the text.
    for (auto const& word : *response.words) {
        bool trusted = std::isfinite(word.start) && word.start >= 0 && std::isfinite(word.end) && word.start < word.end
            && word.end <= bound && (!word.probability || std::isfinite(*word.probability));
        if (!trusted)
            return std::nullopt;
    }
    if (response.words->size() > tail_max_segments)
        return std::nullopt;
    std::vector<TimedTailSegment> segments;
    std::size_t text_bytes = 0;
    // Starts at the window's first sample and then follows each word's end, so words must be in
    // order and may touch but not overlap.
    auto previous_end = request.identity.range.sample_start;
    for (auto const& word : *response.words) {
        TimedTailSegment segment { word.word, capture_range(request, word.start, word.end), TailSegmentGrain::Word,
            std::nullopt };
        if (word.probability)
            segment.confidence = WordConfidence { WordConfidenceSource::VendorWordProbability, milli_of(*word.probability), 1 };
        text_bytes += segment.text.size();
        auto const& r = segment.range;
        // Checked again in samples, as rounding can undo what held in seconds. At 16000 Hz a word
        // from 0.5 to 0.50002 s has both ends at offset 8000, so its range is empty and the list
        // is given up.
        if (text_bytes > tail_max_text_bytes || r.sample_start >= r.sample_end
            || !contains(request.identity.range, r) || r.sample_start < previous_end)
            return std::nullopt;
        previous_end = r.sample_end;
        segments.push_back(std::move(segment));
    }
    return segments;
}

// Drops and checks nothing: capture_range keeps the ranges inside the window, and the validation
// at the end of transcribe decides on the result.
std::vector<TimedTailSegment> phrase_segments(RemoteTailResponse const& response, TailProviderRequest const& request)
{
    std::vector<TimedTailSegment> segments;
    segments.reserve(response.segments.size());
    for (auto const& phrase : response.segments)
        segments.push_back({ phrase.text, capture_range(request, phrase.start, phrase.end), TailSegmentGrain::Phrase,
            std::nullopt });
    return segments;
}

// ---- the upload ----

struct FormPart {
    // The name, file name and content type are written into the part's header unescaped, so they
    // must hold no quotes or line breaks. The value may be any bytes, as the boundary is chosen
    // around it.
    std::string name;
    std::string value;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// A multipart/form-data body whose boundary appears in none of the parts.
std::pair<std::string, std::string> multipart_body(std::vector<FormPart> const& parts)
{
    std::string boundary;
    // Looks through the values only, since they carry the free-form bytes, such as the audio.
    auto const collides = [&] {
        for (auto const& part : parts)
            if (part.value.find(boundary) != std::string::npos)
                return true;
        return false;
    };
    // The boundary is the prefix plus 32 hex digits, drawn anew until no value contains it. A
    // match inside a value would end that part early for the receiver.
    do
        boundary = "palavo-" + to_hex(random_bytes(16));
    while (collides());

    std::string body;
    std::size_t size = 0;
    // The 160 bytes leave room for the delimiter and headers of each part. It is an estimate for
    // the reservation; a longer header just makes the string grow.
    for (auto const& part : parts)
        size += part.value.size() + 160;
    body.reserve(size);
    for (auto const& part : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.file_name)
            body += "; filename=\"" + *part.file_name + "\"";
        body += "\r\n";
        if (part.content_type)
            body += "Content-Type: " + *part.content_type + "\r\n";
        // The empty line ends the headers; without it the value would be read as more of them.
        body += "\r\n";
        body += part.value;
        body += "\r\n";
    }
    // The two trailing dashes mark the end of the form.
    body += "--" + boundary + "--\r\n";
    return { "multipart/form-data; boundary=" + boundary, std::move(body) };
}

Result<std::string> run_vendor_auth(SpeechVendorServices const& services, SpeechVendor vendor, std::string key)
{
    // Its own single-threaded runtime, run to completion on this thread.
    asio::io_context io;
    auto future = asio::co_spawn(io, services.resolve_vendor_auth(vendor, std::move(key)), asio::use_future);
    // Returns once the coroutine has finished, so the future is ready and `get` does not wait. An
    // exception thrown in the coroutine comes out of `get` and becomes an error below; an error
    // result passes through as it is.
    io.run();
    try {
        return future.get();
    } catch (std::exception const& error) {
        return err(ErrorKind::unavailable, "speech vendor credential could not be resolved: {}", error.what());
    }
}

// Posts the form and reads the reply within its budget.
asio::awaitable<Result<std::string>> exchange(http::HttpClient& client, http::HttpRequest request)
{
    // The request lives in the coroutine's frame, while the client is a reference that the caller
    // must keep alive until the run ends.
    auto sent = co_await client.send(request, std::chrono::milliseconds(request_timeout));
    if (!sent)
        co_return std::unexpected(std::move(sent).error().context("remote tail request failed"));
    auto response = std::move(*sent);
    if (response->status() < 200 || response->status() > 299)
        co_return err(ErrorKind::unavailable, "remote tail endpoint returned status {}", http::status_line(*response));

    auto const over_budget = [] {
        return Error(fmt::format("ASR response body exceeds its {} byte budget", remote_tail_body_budget),
            ErrorKind::too_large)
            .context("remote tail response could not be received");
    };
    // Refuses by the declared length before a byte of the body is read. A missing or understated
    // length is caught by the count in the loop.
    if (auto declared = response->content_length(); declared && *declared > remote_tail_body_budget)
        co_return std::unexpected(over_budget());
    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk(std::chrono::milliseconds(request_timeout));
        if (!chunk)
            co_return std::unexpected(std::move(chunk).error()
                    .context("Failed to read ASR response body")
                    .context("remote tail response could not be received"));
        // A chunk result without a value is the end of the body.
        if (!*chunk)
            break;
        // Counted as it arrives: reading stops once the budget is passed.
        auto room = remote_tail_body_budget + 1 - body.size();
        body.append(**chunk, 0, std::min(room, (*chunk)->size()));
        if (body.size() > remote_tail_body_budget)
            co_return std::unexpected(over_budget());
    }
    co_return body;
}

Result<std::string> post(http::HttpClientOptions options, http::HttpRequest request)
{
    auto client = http::HttpClient::create(std::move(options));
    if (!client)
        return err(ErrorKind::unavailable, "remote tail HTTP client could not be built");
    // Declared after the client, and so destroyed before it, because the coroutine refers to the
    // client.
    asio::io_context io;
    auto future = asio::co_spawn(io, exchange(*client, std::move(request)), asio::use_future);
    io.run();
    try {
        return future.get();
    } catch (std::exception const& error) {
        return err(ErrorKind::io, "remote tail request failed: {}", error.what());
    }
}

} // namespace

Result<RemoteTailProvider> RemoteTailProvider::create(std::string endpoint, std::string key, RemoteTailOptions options)
{
    TRY(validate_remote_endpoint(endpoint));
    // Vendor endpoints get their credential resolved at each call and endpoints without
    // authentication need none, so a blank key is an error only for the remaining ones.
    bool const key_needed = stt_auth_mode(endpoint) != SttAuthMode::None && !vendor_for_endpoint(endpoint);
    if (key_needed && is_blank(key))
        return err(ErrorKind::invalid_argument, "STT_FILE_API_KEY is required for remote tail provider");
    // transcribe uses the vendor services without a null check, so unset ones are filled in here.
    if (!options.vendor)
        options.vendor = default_speech_vendor_services();
    return RemoteTailProvider(std::move(endpoint), std::move(key), std::move(options));
}

Result<TailProviderPayload> RemoteTailProvider::transcribe(TailProviderRequest const& request,
    std::span<float const> pcm)
{
    TRY(validate_pcm(request, pcm.size()));
    // Started before encoding and credential lookup, so the reported time covers them as well as
    // the network.
    auto const started = Clock::now();
    auto url = TRY(remote_endpoint_url(m_endpoint));
    auto const auth = stt_auth_mode(m_endpoint);

    http::HttpClientOptions client;
    client.total_timeout = request_timeout;
    // A credential goes out only over TLS; loopback needs no proxy.
    client.https_only = auth != SttAuthMode::None;
    client.no_proxy = auth == SttAuthMode::None;
    client.test = m_options.http_test;

    auto wav = TRY(audio::pcm16_wav(pcm, request.sample_rate));
    auto model = m_options.vendor->stt_model(m_endpoint, env_utf8("WHISPER_MODEL"));
    auto const vendor = vendor_for_endpoint(m_endpoint);
    // For a vendor endpoint the stored key is only the input to the lookup, and a failed lookup
    // stops the call before any audio is sent. The key is copied, so the provider can be used
    // again.
    auto credential = vendor ? TRY(run_vendor_auth(*m_options.vendor, *vendor, m_key)) : m_key;

    std::vector<FormPart> parts;
    parts.push_back({ "file", std::move(wav), "tail-window.wav", "audio/wav" });
    // Without a configured language the endpoint detects it.
    if (request.language)
        parts.push_back({ "language", *request.language, {}, {} });
    if (model)
        parts.push_back({ "model", *model, {}, {} });
    // Only endpoints of no known vendor are asked for word and segment timings. OpenAI gets plain
    // `json`, and other vendors get no format field. Replies without timings are accepted: they
    // give no words and possibly no segments.
    if (vendor == SpeechVendor::OpenAi) {
        parts.push_back({ "response_format", "json", {}, {} });
    } else if (!vendor) {
        parts.push_back({ "response_format", "verbose_json", {}, {} });
        parts.push_back({ "timestamp_granularities[]", "word", {}, {} });
        parts.push_back({ "timestamp_granularities[]", "segment", {}, {} });
    }
    if (auto vocabulary = stt_vocabulary_form_part(m_endpoint))
        parts.push_back({ vocabulary->name, vocabulary->value, {}, {} });

    auto [content_type, body] = multipart_body(parts);
    // Frees the WAV bytes, already copied into the body, before the wait on the network.
    parts.clear();
    http::HttpRequest post_request;
    post_request.method = "POST";
    post_request.url = url.serialize();
    post_request.body = std::move(body);
    post_request.headers.emplace_back("Content-Type", std::move(content_type));
    // Without authentication neither branch matches, so a key that is set all the same is not
    // sent.
    if (!credential.empty()) {
        if (auth == SttAuthMode::Bearer)
            post_request.headers.emplace_back("Authorization", "Bearer " + credential);
        else if (auth == SttAuthMode::ApiKeyHeader)
            post_request.headers.emplace_back("x-api-key", credential);
    }
    auto reply = TRY(post(std::move(client), std::move(post_request)));

    auto response = parse_response(reply);
    if (!response)
        return std::unexpected(std::move(response).error().context("remote tail response was not compatible JSON"));
    // Checked before segments are built. The number of words is left out here, because too many of
    // them lead to phrase segments, not to a failure.
    if (response->text.size() > tail_max_text_bytes || response->segments.size() > tail_max_segments)
        return err(ErrorKind::invalid_argument, "remote tail response exceeds the provider payload bounds");

    auto [bound, bound_source] = remote_word_time_bound(response->duration, request);
    auto words = word_segments(*response, request, bound);
    // Settled before the words are moved into the payload, and used for both the evidence and the
    // log.
    auto const grain = words ? TailSegmentGrain::Word : TailSegmentGrain::Phrase;

    TailProviderPayload payload;
    payload.identity = request.identity;
    payload.text = std::move(response->text);
    // The reply's text is already moved out at this point; phrase_segments reads only the segment
    // list, which is intact.
    payload.segments = words ? std::move(*words) : phrase_segments(*response, request);
    payload.avg_logprob = response->avg_logprob;
    payload.compression_ratio = response->compression_ratio;
    payload.provider_id = TailProviderId::Remote;
    payload.elapsed_ms = elapsed_ms(started);
    payload.evidence.source = TailEvidenceSource::Whisper;
    payload.evidence.revision = model;
    payload.evidence.stability = TailEvidenceStability::Final;
    payload.evidence.timing_quality = TailTimingQuality::ExactSampleRange;
    payload.evidence.avg_logprob = response->avg_logprob;
    payload.evidence.segment_grain = grain;
    log::info(log_target, "tail_provider_segment_grain: provider=remote segment_count={} grain={} word_bound={} elapsed_ms={}",
        payload.segments.size(), as_str(grain), bound_source, payload.elapsed_ms);
    // The phrase path has no checks of its own, which makes this the last gate before the payload
    // is returned.
    TRY(validate(payload));
    return payload;
}

// The latest second a word may end at: the shorter of the window sent and the duration reported,
// with a label for the log. For 32000 samples at 16000 Hz the window is 2.0 s, so a duration of
// 1.8 gives 1.8 as "response_duration", 2.4 gives 2.0 as "min", and none gives 2.0 as
// "sent_window".
std::pair<double, std::string_view> remote_word_time_bound(std::optional<double> duration,
    TailProviderRequest const& request)
{
    auto const& range = request.identity.range;
    double const window = double(range.sample_end - range.sample_start) / double(request.sample_rate);
    if (!duration || !std::isfinite(*duration))
        return { window, "sent_window" };
    if (window >= *duration)
        return { *duration, "response_duration" };
    return { window, "min" };
}

std::uint64_t remote_sample_at(TailProviderRequest const& request, double seconds)
{
    auto const& range = request.identity.range;
    // Zero, negative and non-finite times go to the start of the window, even positive infinity.
    // The negated comparison also holds for NaN.
    if (!std::isfinite(seconds) || !(seconds > 0))
        return range.sample_start;
    double const product = std::round(seconds * double(request.sample_rate));
    // Saturating, as a float-to-integer conversion should be.
    std::uint64_t const offset = product >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : std::uint64_t(product);
    // Tests for overflow by subtracting, because the sum itself would wrap round to a small sample
    // number.
    std::uint64_t sample = range.sample_start > std::numeric_limits<std::uint64_t>::max() - offset
        ? std::numeric_limits<std::uint64_t>::max()
        : range.sample_start + offset;
    // Times past the window end at its last boundary, so the result stays inside the range.
    return std::min(sample, range.sample_end);
}

} // namespace palavo::stt
