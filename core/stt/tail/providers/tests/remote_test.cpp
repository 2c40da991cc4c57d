/*
 * Sends tail windows to a local HTTP server and checks both ends: the upload as the server
 * recorded it, and the payload or error made from a scripted reply. Remote ties the server to a
 * ScriptedVendor, which answers for model and credential; a reply is queued before the request
 * that will consume it, and recorded requests pile up in order. The remaining tests call the WAV
 * writer, the word-clock functions and the cloud-backed vendor services directly.
 */
#include <palavo/audio/wav.h>
#include <palavo/stt_endpoints/stt_request.h>
#include <palavo/stt_tail_providers/remote.h>

#include <cmath>

#include <sys/mman.h>

#include <palavo/account_auth/account_tokens.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/testing/memory_keychain.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

namespace palavo::stt {
namespace {

namespace pt = palavo::testing;
using pt::FormPart;
using pt::LoopbackHttpServer;
using pt::Reply;

// Answers the model and the vendor credential as a test chooses, and counts the asks.
class ScriptedVendor final : public SpeechVendorServices {
public:
    std::optional<std::string> model { "test-model" };
    Result<std::string> credential { std::string("vendor-token") };
    // Mutable because the overridden methods are const, yet a test must still be able to count
    // their calls.
    mutable int auth_calls = 0;

    std::optional<std::string> stt_model(std::string_view, std::optional<std::string> explicit_model) const override
    {
        // An explicit model wins whenever it is present, even if it is an empty string. Otherwise
        // the test's own choice is named.
        return explicit_model ? explicit_model : model;
    }
    boost::asio::awaitable<Result<std::string>> resolve_vendor_auth(SpeechVendor, std::string) const override
    {
        ++auth_calls;
        // Returns a copy, so one scripted credential serves many calls and a test can change it
        // between two requests of the same provider.
        co_return credential;
    }
};

// The window starts at capture sample 1000, so 16000 samples, one second, cover 1000 to 17000. The
// expected ranges below all include that offset.
TailProviderRequest remote_request_of(std::size_t samples, std::uint64_t start = 1000, std::uint32_t rate = 16000)
{
    return { { 3, { "take-9", 4, start, start + samples } }, rate, std::nullopt };
}

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

struct Remote {
    LoopbackHttpServer server;
    std::shared_ptr<ScriptedVendor> vendor = std::make_shared<ScriptedVendor>();

    // The server's address is loopback, which is why an empty key is accepted here; other hosts
    // need a key or a built-in vendor's credential.
    Result<RemoteTailProvider> provider(std::string key = "")
    {
        return RemoteTailProvider::create(server.url("/v1/audio/transcriptions"), std::move(key), { vendor, {} });
    }
    // The reply is queued first because the request blocks until the server answers. Each call
    // builds a new provider, but the server and its list of requests stay the same.
    Result<TailProviderPayload> transcribe(Reply reply, TailProviderRequest const& request, std::vector<float> const& pcm)
    {
        server.enqueue(std::move(reply));
        auto remote = provider();
        if (!remote)
            return std::unexpected(remote.error());
        return remote->transcribe(request, pcm);
    }
};

TEST(RemoteTailProvider, UploadsTheWindowAsAnOrderedForm)
{
    // Unset for the test, so that a model configured on the machine cannot take the place of
    // "test-model" in the form.
    pt::ScopedEnv model("WHISPER_MODEL", std::nullopt);
    Remote remote;
    // Besides ordinary values, the window holds samples beyond full scale (1.5 and -2.0) and one
    // too small to matter (0.00001), so the fixture also pins clamping and rounding.
    std::vector<float> const pcm { 0.0f, 0.5f, -0.5f, 1.5f, -1.0f, 0.25f, 0.00001f, -2.0f };
    auto request = remote_request_of(pcm.size());
    auto payload = remote.transcribe(Reply::json(200, R"({"text":"hi","segments":[]})"), request, pcm);
    ASSERT_TRUE(payload) << payload.error().to_string();
    EXPECT_EQ(payload->text, "hi");
    EXPECT_EQ(payload->provider_id, TailProviderId::Remote);
    // The revision in the evidence is the model name that was sent, not something taken from the
    // reply.
    EXPECT_EQ(payload->evidence.revision, "test-model");

    ASSERT_EQ(remote.server.request_count(), 1u);
    auto recorded = remote.server.requests().at(0);
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.target, "/v1/audio/transcriptions");
    // Loopback: no credential of any kind.
    EXPECT_FALSE(recorded.header("Authorization"));
    EXPECT_FALSE(recorded.header("x-api-key"));
    auto wav = pt::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests/fixtures/tail-window-8.wav");
    // Compared as a list, so the order of the parts counts, as does the repeated field name that
    // asks for both word and segment times.
    std::vector<FormPart> const expected {
        { "file", "tail-window.wav", "audio/wav", wav },
        { "model", std::nullopt, std::nullopt, "test-model" },
        { "response_format", std::nullopt, std::nullopt, "verbose_json" },
        { "timestamp_granularities[]", std::nullopt, std::nullopt, "word" },
        { "timestamp_granularities[]", std::nullopt, std::nullopt, "segment" },
        { "vocabulary", std::nullopt, std::nullopt, "programming" },
    };
    EXPECT_EQ(recorded.form_parts, expected);

    // A configured language is sent, right after the file.
    request.language = "en";
    // This reply has no segments at all, which is accepted: only the text is required.
    auto with_language = remote.transcribe(Reply::json(200, R"({"text":"hi"})"), request, pcm);
    ASSERT_TRUE(with_language) << with_language.error().to_string();
    auto parts = remote.server.requests().at(1).form_parts;
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[1], (FormPart { "language", std::nullopt, std::nullopt, "en" }));
    // One part more than before, so naming a language adds that part and changes nothing else in
    // the number of parts.
    EXPECT_EQ(parts.size(), expected.size() + 1);
    // Checked after both uploads: a loopback endpoint never leads to a question about vendor
    // credentials.
    EXPECT_EQ(remote.vendor->auth_calls, 0);
}

TEST(RemoteTailProvider, WordsBecomeWordPinsOnTheCaptureClock)
{
    Remote remote;
    auto request = remote_request_of(16000);
    // The reply carries both a phrase and its words, and the usable words win. "hello" starts at
    // 0.1 s, which is 1600 samples plus the window start of 1000, so 2600; it ends at 0.4 s, so
    // 7400.
    auto payload = remote.transcribe(Reply::json(200, R"({"text":"hello world","segments":[{"text":"hello world","start":0.1,"end":0.9}],
        "words":[{"word":"hello","start":0.1,"end":0.4,"probability":0.7344},{"word":"world","start":0.5,"end":0.9,"probability":null}],
        "duration":1.0,"avg_logprob":-0.25,"compression_ratio":1.5})"),
        request, silence(16000));
    ASSERT_TRUE(payload) << payload.error().to_string();
    // A probability of 0.7344 is kept in thousandths as 734. A null probability gives a word
    // without confidence, not one with confidence zero.
    std::vector<TimedTailSegment> const expected {
        { "hello", { "take-9", 4, 2600, 7400 }, TailSegmentGrain::Word,
            WordConfidence { WordConfidenceSource::VendorWordProbability, 734, 1 } },
        { "world", { "take-9", 4, 9000, 15400 }, TailSegmentGrain::Word, std::nullopt },
    };
    EXPECT_EQ(payload->segments, expected);
    EXPECT_EQ(payload->evidence.segment_grain, TailSegmentGrain::Word);
    // The same value is stored twice, on the payload and in its evidence, and the two must agree.
    EXPECT_EQ(payload->avg_logprob, -0.25f);
    EXPECT_EQ(payload->evidence.avg_logprob, -0.25f);
    EXPECT_EQ(payload->compression_ratio, 1.5f);
    // Absent rather than zero: no detector selection is reported for a remote result.
    EXPECT_FALSE(payload->evidence.vad_selected_samples);
}

TEST(RemoteTailProvider, UntrustedWordsFallBackToPhraseSegments)
{
    // These two phrases are valid in every case, so only the words can cause the fallback. Doubled
    // braces in the bodies below are fmt's escape for a single one.
    auto const phrase = R"("segments":[{"text":"a","start":0.0,"end":0.5},{"text":"b","start":0.5,"end":1.0}])";
    // Each body spoils the words in one way. Without a duration the limit is the one-second
    // window, so 1.1 s is too late; with a duration of 0.8 s, 0.9 s is. From 0.1 to 0.10001 s both
    // ends round to sample 1600, which leaves an empty range.
    std::pair<char const*, std::string> const cases[] = {
        { "no words", fmt::format(R"({{"text":"a b",{}}})", phrase) },
        { "a word 0.1 s past the window, no duration",
            fmt::format(R"({{"text":"a b",{},"words":[{{"word":"a","start":0.0,"end":0.5}},{{"word":"b","start":0.5,"end":1.1}}]}})", phrase) },
        { "a word past the reply's shorter duration",
            fmt::format(R"({{"text":"a b",{},"duration":0.8,"words":[{{"word":"a","start":0.1,"end":0.5}},{{"word":"b","start":0.5,"end":0.9}}]}})", phrase) },
        { "two words on one sample",
            fmt::format(R"({{"text":"a b",{},"words":[{{"word":"a","start":0.1,"end":0.10001}},{{"word":"b","start":0.5,"end":0.9}}]}})", phrase) },
        { "overlapping words",
            fmt::format(R"({{"text":"a b",{},"words":[{{"word":"a","start":0.1,"end":0.6}},{{"word":"b","start":0.5,"end":0.9}}]}})", phrase) },
    };
    for (auto const& [name, body] : cases) {
        Remote remote;
        auto payload = remote.transcribe(Reply::json(200, body), remote_request_of(16000), silence(16000));
        ASSERT_TRUE(payload) << name << ": " << payload.error().to_string();
        // One unusable word rejects all of them: the word "a" is fine in several cases and is
        // still not kept.
        EXPECT_EQ(payload->evidence.segment_grain, TailSegmentGrain::Phrase) << name;
        ASSERT_EQ(payload->segments.size(), 2u) << name;
        // 0.5 to 1.0 s becomes 9000 to 17000. This also holds for the reply that declares 0.8 s,
        // so the declared duration limits words but not phrases.
        EXPECT_EQ(payload->segments[1].range, (TailSampleRange { "take-9", 4, 9000, 17000 })) << name;
        EXPECT_EQ(payload->segments[1].grain, TailSegmentGrain::Phrase) << name;
    }
}

TEST(RemoteTailProvider, FailuresAreErrors)
{
    // One byte over the budget. Sent as chunks of 600000 and 448577 bytes, each piece is within
    // the budget and only the running total goes past it.
    std::string big(remote_tail_body_budget + 1, ' ');
    Reply undeclared;
    undeclared.chunk(big.substr(0, 600000)).chunk(big.substr(600000));
    Reply declared = Reply::json(200, R"({"text":"x"})");
    // The real body is 12 bytes long, so the refusal here comes from the declared length alone.
    declared.content_length = remote_tail_body_budget + 1;
    Reply redirect = Reply::text(302, "");
    redirect.header("Location", "/elsewhere");
    struct Case {
        char const* name;
        Reply reply;
        char const* message;
    };
    // Malformed words fail the whole request, unlike well-formed words with bad times, which fall
    // back to phrases. Some limits in numbers: 1e39 is beyond the largest float, about 3.4e38; the
    // JSON before the NUL fills offsets 0 to 11, so the NUL is at 12; the text of 65537 bytes is
    // one more than 64 KiB.
    Case const cases[] = {
        { "404", Reply::text(404, "nope"), "remote tail endpoint returned status 404 Not Found" },
        { "302 is not followed", redirect, "remote tail endpoint returned status 302 Found" },
        { "1,048,577 bytes without a declared length", undeclared,
            "remote tail response could not be received: ASR response body exceeds its 1048576 byte budget" },
        { "a declared length over the budget", declared,
            "remote tail response could not be received: ASR response body exceeds its 1048576 byte budget" },
        { "bad JSON", Reply::json(200, "{\"text\":"), "remote tail response was not compatible JSON: invalid JSON" },
        { "a float past its range", Reply::json(200, R"({"text":"a","avg_logprob":1e39})"),
            "remote tail response was not compatible JSON: invalid value: floating point `1e+39` out of range for f32 `avg_logprob`" },
        { "a repeated key", Reply::json(200, R"({"text":"a","text":"b"})"),
            "remote tail response was not compatible JSON: duplicate field `text`" },
        { "text after a NUL byte", Reply::json(200, std::string(R"({"text":"a"})") + std::string(1, '\0') + "{}"),
            "remote tail response was not compatible JSON: invalid JSON: NUL byte at offset 12" },
        { "no text", Reply::json(200, R"({"segments":[]})"),
            "remote tail response was not compatible JSON: missing field `text`" },
        { "text over the payload bound", Reply::json(200, fmt::format(R"({{"text":"{}"}})", std::string(65537, 'a'))),
            "remote tail response exceeds the provider payload bounds" },
        { "an empty phrase segment", Reply::json(200, R"({"text":"a","segments":[{"text":"a","start":0.5,"end":0.2}]})"),
            "tail provider segment range must contain samples" },
        { "a segment that is not an object", Reply::json(200, R"({"text":"a","segments":[3]})"),
            "remote tail response was not compatible JSON: a segment is not an object" },
        { "a segment without an end", Reply::json(200, R"({"text":"a","segments":[{"text":"a","start":0.5}]})"),
            "remote tail response was not compatible JSON: missing field `end`" },
        { "a segment's start as text", Reply::json(200, R"({"text":"a","segments":[{"text":"a","start":"0","end":1}]})"),
            "remote tail response was not compatible JSON: `start` is not a number" },
        { "a word that is not an object", Reply::json(200, R"({"text":"a","words":[[]]})"),
            "remote tail response was not compatible JSON: a word is not an object" },
        { "a word under `text`", Reply::json(200, R"({"text":"a","words":[{"text":"a","start":0,"end":1}]})"),
            "remote tail response was not compatible JSON: missing field `word`" },
        { "a word's end as text", Reply::json(200, R"({"text":"a","words":[{"word":"a","start":0,"end":"1"}]})"),
            "remote tail response was not compatible JSON: `end` is not a number" },
    };
    for (auto const& c : cases) {
        // A new server for each case, so that its request count starts at zero.
        Remote remote;
        auto payload = remote.transcribe(c.reply, remote_request_of(16000), silence(16000));
        ASSERT_FALSE(payload) << c.name;
        EXPECT_EQ(payload.error().to_string(), c.message) << c.name;
        // Exactly one request shows that the redirect was not followed and that no failure led to
        // a retry.
        EXPECT_EQ(remote.server.request_count(), 1u) << c.name;
    }

    // The server is destroyed when the lambda returns, which leaves a port number that nothing
    // listens on, so the connection fails.
    std::uint16_t const closed_port = [] {
        LoopbackHttpServer gone;
        return gone.port();
    }();
    // Default options carry no vendor services, and construction still succeeds: it checks only
    // the endpoint and the key.
    auto provider = RemoteTailProvider::create(fmt::format("http://127.0.0.1:{}/v1", closed_port), "", {});
    ASSERT_TRUE(provider);
    auto payload = provider->transcribe(remote_request_of(100), silence(100));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().message(), "remote tail request failed");
}

TEST(RemoteTailProvider, ConstructionChecksEndpointAndKey)
{
    // A key of blanks counts as no key. The built-in vendor's host passes without one because its
    // credential is looked up for each request, not at construction. Plain http is refused for
    // other hosts even with a key, and the loopback name is matched without regard to case.
    std::tuple<char const*, char const*, char const*> const cases[] = {
        { "http://127.0.0.1:8000/v1/audio/transcriptions", "", "ok" },
        { "http://LOCALHOST:8000/v1", "", "ok" },
        { "https://asr.example.net/v1", "", "STT_FILE_API_KEY is required for remote tail provider" },
        { "https://asr.example.net/v1", "  ", "STT_FILE_API_KEY is required for remote tail provider" },
        { "https://asr.example.net/v1", "k", "ok" },
        { "https://api.openai.com/v1/audio/transcriptions", "", "ok" },
        { "http://asr.example.net/v1", "k", "plaintext endpoints are allowed only on loopback" },
        { "ftp://127.0.0.1/v1", "", "endpoint requires http(s)" },
        { "https://user:pw@asr.example.net/v1", "k", "endpoint must not contain credentials" },
        { "   ", "", "endpoint is empty" },
    };
    for (auto const& [endpoint, key, expected] : cases) {
        auto provider = RemoteTailProvider::create(endpoint, key, {});
        // Success is turned into the word "ok", so one comparison covers both outcomes and prints
        // the actual error when they differ.
        EXPECT_EQ(provider ? std::string("ok") : provider.error().to_string(), expected) << endpoint;
    }
}

TEST(RemoteTailProvider, CredentialsTravelOnlyOverTls)
{
    // A TLS server that answers under both public host names. Its port and CA file go into the
    // options below, so requests to those names end up here and the certificate can be verified.
    LoopbackHttpServer server(LoopbackHttpServer::Options { true, { "api.openai.com", "asr.example.net" } });
    auto vendor = std::make_shared<ScriptedVendor>();
    RemoteTailOptions options { vendor, { server.port(), server.ca_file() } };
    auto const pcm = silence(160);

    // A built-in vendor: its resolved credential as a bearer token, its own
    // response format, no word timestamps and no vocabulary hint.
    server.enqueue(Reply::json(200, R"({"text":"ok"})"));
    auto openai = RemoteTailProvider::create("https://api.openai.com/v1/audio/transcriptions", "", options);
    ASSERT_TRUE(openai);
    auto payload = openai->transcribe(remote_request_of(160), pcm);
    ASSERT_TRUE(payload) << payload.error().to_string();
    auto recorded = server.requests().at(0);
    EXPECT_EQ(recorded.header("Authorization"), "Bearer vendor-token");
    // The empty key passed at construction is enough here, since the vendor services are asked
    // once for this request.
    EXPECT_EQ(vendor->auth_calls, 1);
    std::vector<std::string> names;
    for (auto const& part : recorded.form_parts)
        names.push_back(part.name);
    EXPECT_EQ(names, (std::vector<std::string> { "file", "model", "response_format" }));
    // Plain "json" instead of the "verbose_json" sent to other hosts, in line with the missing
    // timestamp parts.
    EXPECT_EQ(recorded.form_parts.at(2).value, "json");

    // A failed vendor credential is the request's error; nothing is sent.
    vendor->credential = err(ErrorKind::unavailable, "signed out");
    // The same provider now fails, so the credential is resolved again for each request and not
    // kept from the first. The vendor's message reaches the caller unchanged.
    EXPECT_EQ(openai->transcribe(remote_request_of(160), pcm).error().message(), "signed out");
    EXPECT_EQ(server.request_count(), 1u);

    // Any other host: the key in "x-api-key".
    server.enqueue(Reply::json(200, R"({"text":"ok"})"));
    auto other = RemoteTailProvider::create("https://asr.example.net/v1", "secret-key", options);
    ASSERT_TRUE(other);
    // The scripted vendor still answers "signed out", so success here proves that this host uses
    // the given key without asking the vendor services.
    ASSERT_TRUE(other->transcribe(remote_request_of(160), pcm));
    // Index 1, not 2: the failed call in between never reached the server.
    recorded = server.requests().at(1);
    EXPECT_EQ(recorded.header("x-api-key"), "secret-key");
    EXPECT_FALSE(recorded.header("Authorization"));
}

TEST(Pcm16Wav, SamplesAndRefusals)
{
    auto wav = audio::pcm16_wav(std::vector<float> { 0.0f, 0.5f, -0.5f, 1.5f, -1.0f, 0.25f, 0.00001f, -2.0f }, 16000);
    ASSERT_TRUE(wav);
    // The same eight samples and the same fixture as the upload test, so writer and upload are
    // held to identical bytes.
    EXPECT_EQ(*wav, pt::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests/fixtures/tail-window-8.wav"));

    // The one WAV writer of cloud uploads, beside the other half of an upload
    // (the vocabulary hint) in one program: a second definition fails the link.
    EXPECT_EQ(stt_vocabulary("https://stt.example.com/x"), "programming");
    EXPECT_EQ(audio::pcm16_wav(std::vector<float> { 0.1f }, 0).error().message(), "WAV sample rate must be positive");
    // The NaN comes second, after a valid sample, so looking at the first value alone would not
    // catch it.
    EXPECT_EQ(audio::pcm16_wav(std::vector<float> { 0.1f, std::nanf("") }, 16000).error().message(),
        "WAV input holds a non-finite sample");
    EXPECT_EQ(audio::pcm16_wav(std::vector<float> { INFINITY }, 16000).error().message(),
        "WAV input holds a non-finite sample");

    // (2^32 − 36) / 2 samples do not fit a RIFF length; refused before any is read.
    std::size_t const too_many = (std::size_t(1) << 31) - 17;
    // 2147483631 samples make 4294967262 bytes of 16-bit data; 36 more for the header give
    // 4294967298, past the 32-bit limit of 4294967295. The mapping only reserves address space,
    // nearly 8 GiB of floats, and uses almost no memory as long as nobody reads the samples.
    void* mapping = mmap(nullptr, too_many * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        GTEST_SKIP() << "no address space for the oversized window";
    auto refused = audio::pcm16_wav(std::span<float const>(static_cast<float const*>(mapping), too_many), 16000);
    // Unmapped before the assertions, because a failed ASSERT returns at once and would leave the
    // mapping behind.
    munmap(mapping, too_many * sizeof(float));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("WAV input of {} samples is too large", too_many));
}

TEST(RemoteTailClock, BoundAndSampleTable)
{
    auto request = remote_request_of(16000, 1000);
    // Without a usable duration the limit is the window itself: 16000 samples at 16 kHz, so 1.0 s.
    // NaN is treated like a missing duration.
    EXPECT_EQ(remote_word_time_bound(std::nullopt, request), (std::pair<double, std::string_view> { 1.0, "sent_window" }));
    EXPECT_EQ(remote_word_time_bound(NAN, request).second, "sent_window");
    EXPECT_EQ(remote_word_time_bound(0.75, request), (std::pair<double, std::string_view> { 0.75, "response_duration" }));
    // A duration equal to the window still counts as the reply's own; only a longer one, such as
    // 2.0 s, is cut to the window and labelled "min".
    EXPECT_EQ(remote_word_time_bound(1.0, request).second, "response_duration");
    EXPECT_EQ(remote_word_time_bound(2.0, request), (std::pair<double, std::string_view> { 1.0, "min" }));

    // Times round to the nearest sample: 0.00003 s is 0.48 of a sample and stays at 1000, while
    // 0.00004 s is 0.64 and becomes 1001. Infinity goes to the window start like NaN, whereas a
    // huge finite time such as 1e300 is capped at the window end.
    std::pair<double, std::uint64_t> const samples[] = {
        { -1.0, 1000 }, { 0.0, 1000 }, { NAN, 1000 }, { INFINITY, 1000 }, { 0.5, 9000 }, { 0.00003, 1000 },
        { 0.00004, 1001 }, { 1.0, 17000 }, { 5.0, 17000 }, { 1e300, 17000 },
    };
    for (auto [seconds, sample] : samples)
        EXPECT_EQ(remote_sample_at(request, seconds), sample) << seconds;
}

} // namespace
} // namespace palavo::stt

namespace palavo::stt {
namespace {

using palavo::testing::run_awaitable;

TEST(SpeechVendorServices, TheModelRuleAndCredentialsOfCloudSpeech)
{
    // A blank WHISPER_MODEL is no model: the endpoint's default is named, never "".
    auto const services = default_speech_vendor_services();
    // An empty or blank explicit model falls through to a default that depends on the endpoint,
    // and a real name is kept as given. The xAI endpoint takes no model, so even an explicit one
    // yields nothing.
    EXPECT_EQ(services->stt_model("https://api.openai.com/v1/audio/transcriptions", std::string("")), "gpt-4o-mini-transcribe");
    EXPECT_EQ(services->stt_model("http://127.0.0.1:8000/v1", std::string("  ")), "mlx-community/whisper-large-v3-mlx");
    EXPECT_EQ(services->stt_model("http://127.0.0.1:8000/v1", std::string("large-v3")), "large-v3");
    EXPECT_EQ(services->stt_model("https://api.x.ai/v1/stt", std::string("large-v3")), std::nullopt);

    // Signed in to xAI without a key: the account's token is the credential.
    auto store = std::make_shared<config::MemoryCredentialStore>();
    // Held in a local because the dependencies store only a raw pointer to it. It must outlive the
    // services built from them.
    auto keychain = config::test_support::memory_keychain(store);
    llm::speech::SpeechDeps deps;
    deps.accounts.keychain = keychain.get();
    // Every lookup finds nothing, so a key or client id set on the machine running the test cannot
    // change the result.
    deps.accounts.env = [](std::string_view) { return std::optional<std::string>(); };
    deps.accounts.settings_client_id = [](auto const&) { return std::optional<std::string>(); };
    deps.env = deps.accounts.env;
    // Built before any account is stored. The dependencies are copied, but the copy points to the
    // same keychain, so tokens stored later are visible to these services.
    auto const signed_in = speech_vendor_services(deps);
    // No account, no environment and no configured key leave nothing to resolve, which is an error
    // rather than an empty credential.
    auto none = run_awaitable(signed_in->resolve_vendor_auth(SpeechVendor::Xai, ""));
    EXPECT_FALSE(none);
    auto tokens = llm::account::AccountTokens::make(llm::ProviderKind::XaiResponses, 0, "xai-ACCESS", std::nullopt, std::nullopt,
        std::nullopt, std::nullopt);
    ASSERT_TRUE(llm::account::store_account_tokens(deps.accounts, llm::ProviderKind::XaiResponses, tokens));
    // The same object that failed above now succeeds, so accounts are read at each call and not
    // remembered from construction.
    auto token = run_awaitable(signed_in->resolve_vendor_auth(SpeechVendor::Xai, ""));
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, "xai-ACCESS");
    // Without an account, the configured key.
    EXPECT_EQ(run_awaitable(signed_in->resolve_vendor_auth(SpeechVendor::OpenAi, " sk-KEY ")).value(), "sk-KEY");
}

} // namespace
} // namespace palavo::stt
