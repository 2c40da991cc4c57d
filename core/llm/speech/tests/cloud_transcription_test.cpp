/*
 * Drives the cloud transcription lane end to end against loopback HTTP servers, and checks its
 * size, split, request body and model rules directly as plain function calls. A fixture swaps the
 * process environment, the sleeping and the audio root for test-owned ones, so a test sets its
 * replies first, runs the call to completion, then inspects the recorded requests, pauses and log.
 * Replies have to be in place before a call, because the fixture's call blocks until the verdict
 * is ready. One fixture serves a whole test, so its request count, pauses and environment carry
 * over from step to step.
 */
#include <palavo/audio/wav.h>
#include <palavo/speech/cloud_transcription.h>

#include <palavo/base/crypto.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

#include "log_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>
#include <map>

namespace palavo::llm::speech {
namespace {

using palavo::testing::RecordedRequest;
using palavo::testing::Reply;
using std::chrono::milliseconds;

// A sine with a period of about 21 samples, so every 320-sample window of it carries energy. The
// peak of 8000 fits in 16 bits without clipping.
std::vector<std::int16_t> tone(std::size_t samples, double amplitude = 8000.0)
{
    std::vector<std::int16_t> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<std::int16_t>(amplitude * std::sin(static_cast<double>(i) * 0.3));
    return out;
}

// The lambdas stored in deps capture this, so an instance has to stay where it was built; copying
// or moving it would leave them pointing at the old object.
struct CloudWorld {
    CloudWorld()
    {
        captured_log();
        // Reads the map at call time, so a test can change a variable between two calls. An absent
        // name gives nullopt, which differs from a variable set to an empty string.
        deps.env = [this](std::string_view name) -> std::optional<std::string> {
            auto found = env.find(std::string(name));
            return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        deps.speech.env = deps.env;
        // Records the pause and returns at once, so retry tests take no real time and can compare
        // the exact delays.
        deps.sleep = [this](milliseconds pause) { pauses.push_back(pause); };
        deps.audio_root = temp.path();
        client::HttpClientOptions options;
        options.total_timeout = std::chrono::seconds(120);
        deps.client = client::HttpClient::create(options);
    }
    // Writes the samples as a 16 kHz WAV under the audio root. The file takes 44 header bytes plus
    // two bytes per sample, which tests rely on to hit exact sizes.
    std::filesystem::path wav(std::string const& name, std::vector<std::int16_t> const& samples)
    {
        auto path = temp / name;
        palavo::testing::write_file(path, audio::pcm16_wav(std::span<std::int16_t const>(samples), 16000).value());
        return path;
    }
    Result<CloudTranscriptionVerdict> transcribe(std::filesystem::path const& path, std::string const& endpoint,
        std::optional<std::string> language = std::nullopt)
    {
        // Through the cloud transcription lane, as the bridge calls it.
        return transcribe_cloud(deps, path, endpoint, "sk-CLOUD-SECRET", language).get();
    }

    // Runs at the end of each test that owns a world, also when an ASSERT leaves the body early.
    // It looks for the key passed by transcribe(), so both literals must stay the same.
    ~CloudWorld() { EXPECT_EQ(captured_log().text().find("sk-CLOUD-SECRET"), std::string::npos); }

    // Members are destroyed in reverse order: deps goes first, while the map, the pauses, the
    // server and the directory it refers to still exist.
    palavo::testing::TempDir temp;
    palavo::testing::LoopbackHttpServer server;
    std::map<std::string, std::string> env;
    std::vector<milliseconds> pauses;
    CloudTranscriptionDeps deps;
};

// Uploads waiting on a slow server must not use up the threads of the shared blocking pool, or
// unrelated short work would queue behind them.
TEST(CloudTranscriptionTest, SlowUploadsLeaveTheBlockingPoolFree)
{
    CloudWorld world;
    auto endpoint = world.server.url("/v1/audio/transcriptions");
    // 1024 bytes is the smallest size that validation accepts. Filler is enough here, as a
    // multipart take within the limit goes through without being real audio.
    palavo::testing::write_file(world.temp / "ok.wav", std::string(1024, 'x'));
    // Every upload is held by the server until released.
    Reply held;
    held.header("Content-Type", "application/json").hold_until_released().chunk(R"({"text":"late"})");
    // A fallback answers all six uploads alike, so the test does not depend on how many are in
    // flight or in which order they arrive.
    world.server.set_fallback(held);
    std::vector<std::future<Result<CloudTranscriptionVerdict>>> uploads;
    for (int i = 0; i < 6; ++i)
        uploads.push_back(transcribe_cloud(world.deps, world.temp / "ok.wav", endpoint, "sk-CLOUD-SECRET", std::nullopt));
    ASSERT_TRUE(world.server.wait_for_requests(1));

    // Short blocking work still runs at once, while the uploads wait.
    std::promise<void> ran;
    boost::asio::post(client::blocking_pool(), [&] { ran.set_value(); });
    // The minute is an upper bound for a loaded machine, not an expected delay. EXPECT rather than
    // ASSERT lets the test go on and release the held uploads if this fails.
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    // Has to come before the get() calls below, which would otherwise wait on replies the server
    // is still holding.
    world.server.release();
    for (auto& upload : uploads) {
        auto verdict = upload.get();
        ASSERT_TRUE(verdict) << verdict.error().to_string();
        EXPECT_EQ(verdict->text, "late");
    }
}

TEST(CloudTranscriptionTest, ValidationAndSplitRules)
{
    // The second argument is the limit in MB, and an empty result means the size is accepted. Zero
    // bytes has a message of its own instead of counting as too short.
    EXPECT_EQ(validate_audio(1023, 20)->message(), "Audio too short (1023 bytes, minimum 1024 bytes)");
    EXPECT_EQ(validate_audio(0, 20)->message(), "Audio file is empty");
    EXPECT_FALSE(validate_audio(1024, 20));
    // A megabyte is 1,048,576 bytes here: 1,572,864 / 1,048,576 = 1.5.
    EXPECT_EQ(validate_audio(1'572'864, 1)->message(), "Audio too large (1.5 MB, maximum 1 MB)");
    std::map<std::string, std::string> env { { "BACKEND_MAX_UPLOAD_MB", "abc" } };
    EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    // A value that is not a number falls back to the default of 20 instead of failing.
    EXPECT_EQ(upload_limit_mb(lookup), 20u);
    env["BACKEND_MAX_UPLOAD_MB"] = "1";
    EXPECT_EQ(upload_limit_mb(lookup), 1u);

    // Twenty silent minutes: every cut lands 5 s before its mark.
    std::vector<std::int16_t> silent(16000 * 1200, 0);
    auto segments = split_pcm_at_quiet_points(silent);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0], (std::pair<std::size_t, std::size_t> { 0, 9'520'000 }));
    EXPECT_EQ(segments[1], (std::pair<std::size_t, std::size_t> { 9'520'000, 19'040'000 }));
    EXPECT_EQ(segments[2].second, silent.size());

    // A quiet window inside the search span is where the cut goes.
    // Windows of the span start at 700, 1020 and 1340; the one at 1660 would pass the mark.
    auto loud = tone(2000);
    // Silences exactly one 320-sample window, 1020 to 1339, while its neighbours keep the tone.
    for (std::size_t i = 1020; i < 1340; ++i)
        loud[i] = 0;
    // At most 1700 samples per segment, searched over the last 1000 of them, so the span is 700 to
    // 1700. The cut falls at the start of the quiet window, which puts the silence at the head of
    // the next segment. The remaining 980 samples fit in one segment and need no further cut.
    auto cut = split_pcm_at_quiet_points(loud, 1700, 1000);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], (std::pair<std::size_t, std::size_t> { 0, 1020 }));
    EXPECT_EQ(cut[1], (std::pair<std::size_t, std::size_t> { 1020, 2000 }));

    auto with_language = ndjson_request_body(tone(2), std::string("pl"));
    // The whole first line is compared as text, so the key order matters as well as the values.
    EXPECT_EQ(with_language.substr(0, with_language.find('\n')),
        R"({"encoding":"pcm16","language":"pl","sample_rate":16000,"type":"set","vad":false})");

    // The first host gets no model even though one is configured. A blank setting counts as unset
    // and yields the host's default, and a loopback address has a different default.
    EXPECT_EQ(stt_model("https://api.x.ai/v1/stt", "whisper-1"), std::nullopt);
    EXPECT_EQ(stt_model("https://api.openai.com/v1/audio/transcriptions", " "), "gpt-4o-mini-transcribe");
    EXPECT_EQ(stt_model("http://127.0.0.1:9/v1", std::nullopt), "mlx-community/whisper-large-v3-mlx");
}

// The steps share one world and build on each other: request indexes, counts and recorded pauses
// below assume that the earlier steps ran in this order.
TEST(CloudTranscriptionTest, MultipartUploadRetriesAndRefusals)
{
    CloudWorld world;
    auto endpoint = world.server.url("/v1/audio/transcriptions");
    std::string short_file(1023, 'x');
    palavo::testing::write_file(world.temp / "short.wav", short_file);
    auto too_short = world.transcribe(world.temp / "short.wav", endpoint);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().to_string(), "Audio validation failed: Audio too short (1023 bytes, minimum 1024 bytes)");
    // Validation fails before any network traffic, which also makes the next upload request number
    // 0.
    EXPECT_EQ(world.server.request_count(), 0u);

    palavo::testing::write_file(world.temp / "ok.wav", std::string(1024, 'x'));
    world.server.enqueue(Reply::json(200, R"({"text":"dzień dobry"})"));
    auto ok = world.transcribe(world.temp / "ok.wav", endpoint, "pl");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->text, "dzień dobry");
    EXPECT_EQ(ok->model, "mlx-community/whisper-large-v3-mlx");
    auto upload = world.server.requests().at(0);
    // A loopback backend gets a vocabulary field and no response_format; the vendor host test
    // expects the reverse.
    EXPECT_NE(upload.body.find("name=\"file\"; filename=\"ok.wav\"\r\nContent-Type: audio/wav"), std::string::npos);
    EXPECT_NE(upload.body.find("name=\"vocabulary\"\r\n\r\nprogramming"), std::string::npos);
    EXPECT_NE(upload.body.find("name=\"language\"\r\n\r\npl"), std::string::npos);
    EXPECT_EQ(upload.body.find("response_format"), std::string::npos);
    // The key was handed to the call, yet it is not sent to this endpoint.
    EXPECT_FALSE(upload.header("Authorization"));

    // Two busy replies and a success use up exactly the three attempts.
    world.server.enqueue(Reply::text(503, "busy"));
    world.server.enqueue(Reply::text(503, "busy"));
    world.server.enqueue(Reply::json(200, R"({"text":"third"})"));
    auto third = world.transcribe(world.temp / "ok.wav", endpoint);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->text, "third");
    // Comparing the whole vector works because the earlier calls in this test did not pause. The
    // delay doubles from 500 to 1000 ms.
    EXPECT_EQ(world.pauses, (std::vector<milliseconds> { milliseconds(500), milliseconds(1000) }));
    EXPECT_NE(captured_log().text().find("[Multipart STT] retrying in 1000ms (attempt 3/3)"), std::string::npos);

    auto before = world.server.request_count();
    // The body talks of a timeout, but the 400 status decides: one request and no retry. The body
    // also echoes the key, which must come out redacted in the error.
    world.server.enqueue(Reply::text(400, "connection timeout while reading sk-CLOUD-SECRET"));
    auto refused = world.transcribe(world.temp / "ok.wav", endpoint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(world.server.request_count(), before + 1);
    EXPECT_EQ(refused.error().to_string(),
        "External STT transcription failed with status 400 Bad Request: connection timeout while reading [redacted]");

    // Refused before the file is opened: opening this FIFO would block for ever.
    auto fifo = world.temp / "take.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Only the start of each message is compared. The expected texts lack the query string and the
    // user and password of the given URLs, so those must be stripped before an endpoint is quoted.
    struct Refusal {
        std::string endpoint;
        std::string error_start;
    } const refusals[] = {
        { "wss://stt.example.com/live?token=abc", "a WebSocket socket is not a file transcription endpoint: wss://stt.example.com/live" },
        { "http://203.0.113.7/v1/audio/transcriptions", "invalid file transcription endpoint http://203.0.113.7/v1/audio/transcriptions" },
        { "https://user:pw@stt.example.com/v1", "invalid file transcription endpoint https://stt.example.com/v1" },
        // A FIFO where the take belongs is refused, not read.
        { endpoint, "Failed to open audio file" },
        { world.server.url("/v1/transcribe:stream"), "Failed to open audio file" },
    };
    for (auto const& c : refusals) {
        auto result = world.transcribe(fifo, c.endpoint);
        ASSERT_FALSE(result) << c.endpoint;
        EXPECT_TRUE(result.error().to_string().starts_with(c.error_start)) << result.error().to_string();
        EXPECT_EQ(result.error().to_string().find("pw"), std::string::npos);
    }
    // The last two cases name a working endpoint on this server, so an unchanged count shows that
    // they failed before sending anything.
    EXPECT_EQ(world.server.request_count(), before + 1);
}

TEST(CloudTranscriptionTest, VendorHostErrorsCarryOnlyTheStatus)
{
    CloudWorld world;
    // The certificate also covers the vendor's host name, so the client can verify it while really
    // talking to a local server.
    palavo::testing::LoopbackHttpServer tls(palavo::testing::LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.openai.com" } });
    client::HttpClientOptions options;
    // The connection is redirected but the URL keeps the vendor host, so the choice of fields, key
    // and error text is made as for the real service.
    options.test.connect_to_loopback_port = tls.port();
    options.test.extra_ca_file = tls.ca_file();
    world.deps.client = client::HttpClient::create(options);
    tls.enqueue(Reply::json(401, R"({"error":{"message":"bad key sk-CLOUD-SECRET"}})"));
    palavo::testing::write_file(world.temp / "ok.wav", std::string(2048, 'x'));
    auto result = world.transcribe(world.temp / "ok.wav", "https://api.openai.com/v1/audio/transcriptions");
    ASSERT_FALSE(result);
    // The reply body is left out altogether, while a backend error keeps its body with the key
    // redacted.
    EXPECT_EQ(result.error().to_string(), "Vendor STT transcription failed with status 401 Unauthorized");
    auto request = tls.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-CLOUD-SECRET");
    EXPECT_NE(request.body.find("name=\"response_format\"\r\n\r\njson"), std::string::npos);
    EXPECT_EQ(request.body.find("vocabulary"), std::string::npos);
}

// Samples of a 16-bit mono WAV made by audio::pcm16_wav or sox (data right after the 44-byte header).
std::vector<std::int16_t> wav_samples(std::string const& wav)
{
    // Two bytes make a sample; input with nothing after the header gives an empty vector. The raw
    // copy assumes a little-endian host, as WAV data is little-endian.
    std::vector<std::int16_t> out(wav.size() > 44 ? (wav.size() - 44) / 2 : 0);
    std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
    return out;
}

// Needs espeak-ng and sox on the machine; a failing tool stops the test with its error output.
TEST(CloudTranscriptionTest, OversizeTakesAreSplit)
{
    CloudWorld world;
    // Twenty minutes of Polish speech, each sentence followed by 1.3 s of silence.
    auto raw = (world.temp / "raw.wav").string();
    auto unit = (world.temp / "unit.wav").string();
    auto path = world.temp / "x.wav";
    auto spoken = palavo::testing::run_process({ "espeak-ng", "-v", "pl", "-w", raw, "Dzień dobry, to jest nagranie próbne do przepisania w chmurze." });
    ASSERT_EQ(spoken.status, 0) << spoken.err;
    // -D turns dithering off, so the added silence stays at exact zeros. The check for all-zero
    // windows below depends on that.
    auto padded = palavo::testing::run_process({ "sox", raw, "-D", "-r", "16000", "-c", "1", "-b", "16", unit, "pad", "0", "1.3" });
    ASSERT_EQ(padded.status, 0) << padded.err;
    auto joined = palavo::testing::run_process({ "sox", unit, "-t", "wavpcm", path.string(), "repeat", "400", "trim", "0", "1200" });
    ASSERT_EQ(joined.status, 0) << joined.err;
    // 38,400,044 bytes is above the default 20 MB limit, which forces the split. A full segment of
    // 9,600,000 samples is about 18.3 MB and fits.
    ASSERT_EQ(std::filesystem::file_size(path), 44u + 2u * 16000u * 1200u);

    int part = 0;
    // Replies are numbered by arrival, so the joined text below comes out right only if segments
    // arrive in the order they are joined. The spaces around each text check that it is trimmed
    // before joining.
    world.server.set_handler([&](RecordedRequest const&) { return Reply::json(200, R"({"text":" part )" + std::to_string(++part) + " \"}"); });
    auto verdict = world.transcribe(path, world.server.url("/v1/audio/transcriptions"));
    ASSERT_TRUE(verdict) << verdict.error().to_string();
    EXPECT_EQ(verdict->text, "part 1 part 2 part 3");
    auto requests = world.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        auto const& parts = requests[i].form_parts;
        ASSERT_FALSE(parts.empty());
        EXPECT_EQ(parts[0].name, "file");
        EXPECT_EQ(parts[0].file_name, fmt::format("x.part{:03}.wav", i + 1));
        EXPECT_EQ(parts[0].content_type, "audio/wav");
        auto samples = wav_samples(parts[0].value);
        EXPECT_LE(samples.size(), 9'600'000u);
        total += samples.size();
        // Each cut lies on a silent window, which the speech leaves in every 5 s span.
        if (i > 0) {
            ASSERT_GE(samples.size(), 320u);
            // A cut is made at the start of its quiet window, so that window opens the following
            // part. The first part has no cut before it and is skipped.
            EXPECT_TRUE(std::all_of(samples.begin(), samples.begin() + 320, [](std::int16_t v) { return v == 0; })) << "part " << i + 1;
        }
    }
    // The parts add up to the whole take, so no samples are dropped or sent twice at the cuts.
    EXPECT_EQ(total, 16000u * 1200u);

    world.env["BACKEND_MAX_UPLOAD_MB"] = "1";
    // (786,432 - 22) * 2 + 44 = 1,572,864 bytes. That is about 49 seconds, too short to be cut by
    // time, so a single segment remains that is still over the 1 MB limit.
    auto medium = world.wav("m.wav", tone(786'432 - 22)); // 1.5 MiB as a WAV file
    auto oversize = world.transcribe(medium, world.server.url("/v1/audio/transcriptions"));
    ASSERT_FALSE(oversize);
    EXPECT_TRUE(oversize.error().to_string().starts_with("segment 1/1 still oversize: Audio too large (1.5 MB, maximum 1 MB)"))
        << oversize.error().to_string();
}

TEST(CloudTranscriptionTest, NdjsonStream)
{
    CloudWorld world;
    auto path = world.wav("n.wav", tone(70'000));
    auto endpoint = world.server.url("/v1/transcribe:stream");
    // The event line is skipped, the final text is trimmed, and the error record after [DONE] must
    // not turn the finished transcript into a failure.
    world.server.enqueue(Reply::sse({ "{\"type\":\"transcript.partial\",\"text\":\"dz\"}\n", "event: x\n",
        "{\"type\":\"transcript.final\",\"text\":\" dzień \"}\n", "data: [DONE]\n", "{\"type\":\"error\",\"error\":\"late\"}\n" }));
    auto verdict = world.transcribe(path, endpoint);
    ASSERT_TRUE(verdict) << verdict.error().to_string();
    EXPECT_EQ(verdict->text, "dzień");
    EXPECT_FALSE(verdict->model);
    auto request = world.server.requests().at(0);
    EXPECT_EQ(request.header("Content-Type"), "application/x-ndjson");
    std::vector<std::string> lines;
    // Each record, the last included, is expected to end in a newline, which the step past end
    // relies on.
    for (std::size_t at = 0; at < request.body.size();) {
        auto end = request.body.find('\n', at);
        lines.push_back(request.body.substr(at, end - at));
        at = end + 1;
    }
    // The settings, two audio chunks and the end record. 70,000 samples are 140,000 bytes, sent as
    // 131,072 and then 8,928; the sum leaves no room for the WAV header, so raw samples are
    // streamed.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.front(), R"({"encoding":"pcm16","sample_rate":16000,"type":"set","vad":false})");
    EXPECT_EQ(lines.back(), R"({"type":"end"})");
    auto first_chunk = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(base64_decode(first_chunk.at("audio_base64").get<std::string>())->size(), 131'072u);
    EXPECT_EQ(base64_decode(nlohmann::json::parse(lines[2]).at("audio_base64").get<std::string>())->size(), 140'000u - 131'072u);

    // Partial text is not promoted to a result when the stream closes without a final record. An
    // error record and an HTTP failure both surface with their own text after the segment prefix.
    struct Case {
        Reply reply;
        std::string error;
    } const cases[] = {
        { Reply::sse({ "{\"text\":\"a\"}\n", "{\"type\":\"stream.closed\"}\n" }), "segment 1/1: No transcript.final received from NDJSON STT" },
        { Reply::sse({ "{\"type\":\"error\",\"message\":\"quota\"}\n" }), "segment 1/1: NDJSON STT error: quota" },
        { Reply::text(502, "down"), "segment 1/1: NDJSON STT request failed: 502 Bad Gateway - down" },
    };
    for (auto const& c : cases) {
        world.server.enqueue(c.reply);
        auto failed = world.transcribe(path, endpoint);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().to_string(), c.error);
    }

    Reply huge;
    huge.headers.emplace_back("Content-Type", "application/x-ndjson");
    std::string partial = "{\"text\":\"" + std::string(1000, 'a') + "\"}\n";
    // Each record is 1012 bytes, so a block holds 1037 of them, or 1,049,444 bytes. Thirty-four
    // blocks make 35,681,096 bytes, past the budget of 33,554,432, so the total trips the limit
    // although each line is short and well formed.
    std::string block;
    while (block.size() < (1u << 20))
        block += partial;
    for (int i = 0; i < 34; ++i)
        huge.chunk(block);
    world.server.enqueue(huge);
    auto too_big = world.transcribe(path, endpoint);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().to_string(), "segment 1/1: ASR response body exceeds its 33554432 byte budget");
}

} // namespace
} // namespace palavo::llm::speech
