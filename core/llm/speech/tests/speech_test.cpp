/*
 * Runs speech synthesis against a loopback TLS server that answers under the vendors' host names,
 * with credentials in memory and the clip cache in a temporary directory. A test sets the server's
 * handler, calls `synthesize` with a lane that carries the key, then looks at the recorded
 * requests, the decoded samples, the cache files or the error text. `SpeechWorld` ties these parts
 * together and, when it is destroyed, searches the captured log for the test credentials. The pure
 * helpers are tested first, without a server.
 */
#include <palavo/speech/speech.h>

#include <palavo/base/crypto.h>
#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/testing/memory_keychain.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

#include "log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <map>
#include <thread>

namespace palavo::llm::speech {
namespace {

using palavo::testing::Reply;

template<typename T>
T run(boost::asio::awaitable<T> task)
{
    return palavo::testing::run_awaitable(std::move(task));
}

// Writes each sample as two bytes, low byte first, as the PCM16 decoder expects: 1000 is 0x03e8
// and becomes e8 03. The result is twice `samples` bytes long, which the size limits in the tests
// below count on.
std::string pcm_bytes(std::size_t samples, std::int16_t value = 1000)
{
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) {
        out += static_cast<char>(value & 0xff);
        out += static_cast<char>((value >> 8) & 0xff);
    }
    return out;
}

// `deps` holds a raw pointer to `keychain` and a lambda that captures `this`, so a world must not
// be copied or moved, and `deps` must not be used after it is gone.
struct SpeechWorld {
    SpeechWorld()
        : server(palavo::testing::LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.openai.com", "api.x.ai" } })
    {
        // Called for its effect: the capture is installed on first use, so this must come before
        // anything that could log a credential.
        captured_log();
        keychain = config::test_support::memory_keychain(store);
        deps.accounts.keychain = keychain.get();
        deps.accounts.env = [this](std::string_view name) -> std::optional<std::string> {
            auto found = env.find(std::string(name));
            return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        deps.accounts.settings_client_id = [](auto const&) { return std::optional<std::string>(); };
        // Both lookups read the same `env` map at call time, so a test can change a variable after
        // the world is built and never depends on the real environment.
        deps.env = deps.accounts.env;
        deps.cache_dir = temp / "cache" / "tts";
        // The request URLs keep the real vendor hosts. This port sends the connection to the local
        // server, and the extra CA file lets its certificate pass for the names listed in
        // `extra_names`.
        deps.http.test.connect_to_loopback_port = server.port();
        deps.http.test.extra_ca_file = server.ca_file();
    }
    // The key is filled in by default; pass `std::nullopt` for a lane without one, so that only a
    // signed-in account could supply a credential.
    config::RuntimeLlmLane lane(ProviderKind kind, std::optional<std::string> key = "sk-SPEECH-SECRET")
    {
        config::RuntimeLlmLane out { .provider = ProviderRegistry::resolve_vendor(kind) };
        out.credential.key_account = std::string(provider_kind::api_key_account(kind));
        out.credential.api_key = std::move(key);
        out.lane = config::RuntimeLlmLaneKind::Assistive;
        return out;
    }
    std::vector<std::string> cache_files() const
    {
        std::vector<std::string> out;
        // The cache directory is not created by the constructor. With the error code a missing one
        // gives an empty list, where the other overload would throw.
        std::error_code ec;
        for (auto const& item : std::filesystem::directory_iterator(*deps.cache_dir, ec))
            out.push_back(item.path().filename().string());
        // Directory order is unspecified; sorting lets two listings be compared with ==.
        std::sort(out.begin(), out.end());
        return out;
    }

    ~SpeechWorld()
    {
        // The log is shared by the whole program, so a credential logged by an earlier test is
        // reported here too. The check uses EXPECT_ because the ASSERT_ macros return from the
        // function, which a destructor does not allow.
        auto const log = captured_log().text();
        for (auto const* secret : { "sk-SPEECH-SECRET", "sk-OTHER", "xai-ACCESS", "oa-ACCESS" })
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    palavo::testing::TempDir temp;
    palavo::testing::LoopbackHttpServer server;
    std::shared_ptr<config::MemoryCredentialStore> store = std::make_shared<config::MemoryCredentialStore>();
    std::unique_ptr<config::KeychainBundleService> keychain;
    std::map<std::string, std::string> env;
    SpeechDeps deps;
};

TEST(SpeechTest, PureHelpers)
{
    // The host is compared without regard to case and wss counts as well as https. Plain http, a
    // port of its own or user info in the URL each mean no vendor, even with the right host.
    struct EndpointCase {
        std::string endpoint;
        std::optional<ProviderKind> vendor;
    } const endpoints[] = {
        { "https://api.openai.com/v1/audio/transcriptions", ProviderKind::OpenAiResponses },
        { "wss://API.X.AI/path", ProviderKind::XaiResponses },
        { "http://api.openai.com/v1", std::nullopt },
        { "https://api.openai.com:8443/v1", std::nullopt },
        { "https://user:pw@api.openai.com/v1", std::nullopt },
    };
    for (auto const& c : endpoints)
        EXPECT_EQ(vendor_for_endpoint(c.endpoint), c.vendor) << c.endpoint;

    // A piece ends after the last space that fits, and that space stays with it, so joining the
    // pieces gives the text back. "abc def ghi" with limit 5 is cut after "abc " because "abc d"
    // would split a word.
    EXPECT_EQ(chunks("abc def ghi", 5), (std::vector<std::string> { "abc ", "def ", "ghi" }));
    // With no space to cut at, a word is split at the limit itself.
    EXPECT_EQ(chunks("abcdefgh", 3), (std::vector<std::string> { "abc", "def", "gh" }));
    // The limit counts characters, not bytes: "żółw " has 5 characters but 8 bytes in UTF-8, and
    // still fits in one piece.
    EXPECT_EQ(chunks("żółw żółw", 5), (std::vector<std::string> { "żółw ", "żółw" }));
    EXPECT_TRUE(chunks("x", 0).empty());

    // An odd number of bytes cannot be whole 16-bit samples, and an empty reply is refused with
    // the same message instead of giving an empty clip.
    EXPECT_EQ(decode_pcm("abc").error().message(), "Invalid PCM16 speech response");
    EXPECT_EQ(decode_pcm("").error().message(), "Invalid PCM16 speech response");
    // The bytes 00 80 are 0x8000, or -32768, which gives exactly -1.0; ff 7f is 32767. The length
    // 4 is passed because the literal starts with a zero byte, where a plain C string would end.
    EXPECT_EQ(*decode_pcm(std::string("\x00\x80\xff\x7f", 4)), (std::vector<float> { -1.0f, 32767.0f / 32768.0f }));

    // A speed of 2 lies within OpenAI's range but above xAI's 1.5, so one value shows that the
    // range depends on the vendor. `lookup` refers to the map, so each later edit is seen by the
    // next call.
    std::map<std::string, std::string> env { { "SPEECH_TTS_SPEED", "2" } };
    EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_TRUE(SpeechOptions::for_vendor(ProviderKind::OpenAiResponses, lookup));
    EXPECT_EQ(SpeechOptions::for_vendor(ProviderKind::XaiResponses, lookup).error().message(),
        "SPEECH_TTS_SPEED outside vendor range (OpenAI 0.25–4; xAI 0.7–1.5)");
    env["SPEECH_TTS_SPEED"] = "fast";
    EXPECT_EQ(SpeechOptions::for_vendor(ProviderKind::OpenAiResponses, lookup).error().message(), "SPEECH_TTS_SPEED must be a number");
    // Text such as this can parse as a floating-point value, yet lies in no range, so it needs a
    // refusal of its own.
    env["SPEECH_TTS_SPEED"] = "nan";
    EXPECT_FALSE(SpeechOptions::for_vendor(ProviderKind::OpenAiResponses, lookup));
    env.erase("SPEECH_TTS_SPEED");
    // With the variable gone the default speed of 1.25 applies. The body is compared as text, so
    // the order of its keys is fixed too.
    auto xai = *SpeechOptions::for_vendor(ProviderKind::XaiResponses, lookup);
    EXPECT_EQ(xai.request_body("hi"),
        R"({"language":"auto","output_format":{"codec":"pcm","sample_rate":24000},"speed":1.25,"text":"hi","voice_id":"eve"})");
    EXPECT_EQ(SpeechOptions::for_vendor(ProviderKind::AnthropicMessages, lookup).error().message(),
        "unavailable: AnthropicMessages has no speech endpoint");
}

TEST(SpeechTest, OpenAiChunksTheCacheAndTheCredentialInTheKey)
{
    SpeechWorld world;
    // Each request gets 240 samples whatever its text. Three pieces therefore join to 720 samples,
    // and 720 at 24000 per second are 30 ms.
    world.server.set_handler([](palavo::testing::RecordedRequest const&) { return Reply::text(200, pcm_bytes(240), "application/octet-stream"); });
    std::string text;
    while (text.size() < 9000)
        text += "word" + std::to_string(text.size() % 97) + " ";
    // 9000 characters against a limit of 4096 need three requests. The text is plain ASCII, so the
    // byte sizes checked below equal its character counts.
    text.resize(9000);
    auto audio = run(synthesize(world.deps, world.lane(ProviderKind::OpenAiResponses), text));
    ASSERT_TRUE(audio) << audio.error().message();
    EXPECT_FALSE(audio->from_cache);
    EXPECT_EQ(audio->http_status, 200);
    EXPECT_EQ(audio->samples.size(), 720u);
    EXPECT_EQ(audio->duration_ms(), 30u);
    auto requests = world.server.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::string joined;
    for (auto const& request : requests) {
        EXPECT_EQ(request.target, "/v1/audio/speech");
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-SPEECH-SECRET");
        auto body = nlohmann::json::parse(request.body);
        auto input = body.at("input").get<std::string>();
        EXPECT_LE(input.size(), 4096u);
        joined += input;
        EXPECT_TRUE(request.body.ends_with(R"(,"model":"gpt-4o-mini-tts-2025-12-15","response_format":"pcm","speed":1.25,"voice":"cedar"})"));
        EXPECT_TRUE(request.body.starts_with(R"({"input":)"));
    }
    // The pieces must arrive in order and lose nothing, not even the spaces they were cut at.
    EXPECT_EQ(joined, text);
    EXPECT_TRUE(nlohmann::json::parse(requests[0].body).at("input").get<std::string>().ends_with(" "));

    auto files = world.cache_files();
    ASSERT_EQ(files.size(), 1u);
    // The file name is a 64-character key followed by ".pcm". The three replies share this one
    // file: the cache holds the joined clip, not its pieces.
    EXPECT_EQ(files[0].size(), 64u + 4u);
    EXPECT_TRUE(files[0].ends_with(".pcm"));
    struct stat info {};
    ASSERT_EQ(::stat((*world.deps.cache_dir / files[0]).c_str(), &info), 0);
    // Only the owner may read or write a clip.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A hit has no HTTP status, and the request count stays at the 3 of the first call.
    auto again = run(synthesize(world.deps, world.lane(ProviderKind::OpenAiResponses), text));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->from_cache);
    EXPECT_FALSE(again->http_status);
    EXPECT_EQ(world.server.request_count(), 3u);

    // The credential is part of the key: the same text under another one is fetched again and gets
    // a second file, so clips are not shared between credentials.
    auto other = run(synthesize(world.deps, world.lane(ProviderKind::OpenAiResponses, "sk-OTHER"), text));
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->from_cache);
    EXPECT_EQ(world.cache_files().size(), 2u);
}

TEST(SpeechTest, XaiAccountAndJsonReplyAndBadReplies)
{
    SpeechWorld world;
    world.server.set_handler([](palavo::testing::RecordedRequest const&) {
        // This reply wraps the PCM in base64 inside JSON, the other form that is accepted beside
        // raw bytes. 10 samples are 20 bytes before encoding.
        return Reply::json(200, R"({"audio":")" + base64_encode(pcm_bytes(10)) + R"("})");
    });
    auto keyed = run(synthesize(world.deps, world.lane(ProviderKind::XaiResponses), "Hello"));
    ASSERT_TRUE(keyed) << keyed.error().message();
    EXPECT_TRUE(keyed->api_key);
    EXPECT_EQ(keyed->samples.size(), 10u);
    EXPECT_EQ(world.server.requests().back().target, "/v1/tts");

    // Signed in to xAI: the account token is the credential, and the cache misses.
    auto tokens = account::AccountTokens::make(ProviderKind::XaiResponses, 0, "xai-ACCESS", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(account::store_account_tokens(world.deps.accounts, ProviderKind::XaiResponses, tokens));
    // The lane still carries its API key here, so this also shows that the account token is
    // preferred over it.
    auto account = run(synthesize(world.deps, world.lane(ProviderKind::XaiResponses), "Hello"));
    ASSERT_TRUE(account) << account.error().message();
    EXPECT_FALSE(account->api_key);
    EXPECT_FALSE(account->from_cache);
    EXPECT_EQ(world.server.requests().back().header("Authorization"), "Bearer xai-ACCESS");
    // Without the account the calls below fall back to the lane's key.
    ASSERT_TRUE(account::clear_account_tokens(world.deps.accounts, ProviderKind::XaiResponses));

    // The content type picks the decoder: "abc" as raw bytes fails on its odd length, while the
    // JSON bodies fail one step later each, at parsing, at the missing field and at the base64.
    // The last reply is 1200 bytes, over the limit of 1000 set before the loop.
    struct Case {
        Reply reply;
        std::string message;
    } const cases[] = {
        { Reply::text(200, "abc", "application/octet-stream"), "Invalid PCM16 speech response" },
        { Reply::json(200, "{nope}"), "Invalid xAI speech response" },
        { Reply::json(200, R"({"other":1})"), "Missing xAI audio" },
        { Reply::json(200, R"({"audio":"!!!"})"), "Invalid xAI base64 audio" },
        { Reply::json(429, "{}"), "Speech endpoint returned HTTP 429" },
        { Reply::text(200, pcm_bytes(600), "application/octet-stream"), "Speech response exceeds its 1000 byte budget" },
    };
    // A 129 MiB reply is over the 128 MiB cap: an error, nothing cached.
    {
        auto before = world.cache_files();
        world.server.set_handler([](palavo::testing::RecordedRequest const&) {
            Reply reply;
            reply.header("Content-Type", "application/octet-stream");
            reply.repeat(std::string(1u << 20, '\x01'), 129);
            return reply;
        });
        auto huge = run(synthesize(world.deps, world.lane(ProviderKind::XaiResponses), "huge"));
        ASSERT_FALSE(huge);
        EXPECT_EQ(huge.error().message(), "Speech response exceeds its 134217728 byte budget");
        EXPECT_EQ(world.cache_files(), before);
    }

    // Lowered only now, because the huge reply above has to meet the default limit.
    world.deps.reply_limit_bytes = 1000;
    int n = 0;
    for (auto const& c : cases) {
        world.server.set_handler([&](palavo::testing::RecordedRequest const&) { return c.reply; });
        // The number makes each text, and so each cache key, different, so no case can be answered
        // by a clip from another.
        auto failed = run(synthesize(world.deps, world.lane(ProviderKind::XaiResponses), "case " + std::to_string(n++)));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.message);
    }
    // The two files are the clips made with the key and with the account; no failed reply left
    // one.
    EXPECT_EQ(world.cache_files().size(), 2u);
}

TEST(SpeechTest, CacheFaultsAndTrim)
{
    SpeechWorld world;
    // 500 samples make every clip in this test 1000 bytes long, the figure behind the limits
    // below.
    world.server.set_handler([](palavo::testing::RecordedRequest const&) { return Reply::text(200, pcm_bytes(500), "application/octet-stream"); });
    auto lane = world.lane(ProviderKind::OpenAiResponses);
    ASSERT_TRUE(run(synthesize(world.deps, lane, "one")));
    auto files = world.cache_files();
    ASSERT_EQ(files.size(), 1u);

    // An odd-length cache file is fetched again and replaced.
    palavo::testing::write_file(*world.deps.cache_dir / files[0], "odd");
    auto refetched = run(synthesize(world.deps, lane, "one"));
    ASSERT_TRUE(refetched);
    EXPECT_FALSE(refetched->from_cache);
    EXPECT_EQ(palavo::testing::read_file(*world.deps.cache_dir / files[0]).size(), 1000u);

    // A cache file that cannot be replaced fails the call and leaves no temporary.
    auto options = *SpeechOptions::for_vendor(ProviderKind::OpenAiResponses, world.deps.env);
    // The key is derived from the options, the text, the credential and the URL. All four must
    // match what `synthesize` uses, or the obstacle below would stand at a path it never writes.
    auto key = authenticated_cache_key(options, "two", SpeechAuth { "sk-SPEECH-SECRET", true }, "https://api.openai.com/v1/audio/speech");
    // A file cannot be renamed over a directory, and the entry inside keeps the directory from
    // being removed as an empty one.
    std::filesystem::create_directories(*world.deps.cache_dir / (key + ".pcm") / "blocker");
    auto blocked = run(synthesize(world.deps, lane, "two"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "Cannot write speech cache");
    for (auto const& name : world.cache_files())
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
    std::filesystem::remove_all(*world.deps.cache_dir / (key + ".pcm"));

    // A full disk (a 500-byte file size limit; the clip is 1000 bytes): the same error, no temporary left.
    {
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
        // an error that the code can report.
        auto* previous = ::signal(SIGXFSZ, SIG_IGN);
        rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        // Only the soft limit is lowered; with the hard limit as it was, the process may raise it
        // again afterwards.
        small.rlim_cur = 500;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto full = run(synthesize(world.deps, lane, "two"));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, previous);
        // The limit and the signal handler apply to the whole process, so they are put back before
        // the first assertion that could leave the test.
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error().message(), "Cannot write speech cache");
        EXPECT_EQ(world.cache_files(), (std::vector<std::string> { files[0] }));
    }

    // Past the limit the oldest clips go first (ages set by hand: "one" oldest, then "three", "four").
    auto clip = [&](char const* text) {
        return *world.deps.cache_dir / (authenticated_cache_key(options, text, SpeechAuth { "sk-SPEECH-SECRET", true }, "https://api.openai.com/v1/audio/speech") + ".pcm");
    };
    // Needs the clip to be on disk already, since setting the time of a missing file throws. A
    // larger number of hours makes an older clip.
    auto age = [&](char const* text, int hours) {
        std::filesystem::last_write_time(clip(text), std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours));
    };
    // 2500 bytes hold two clips of 1000 but not three. "one" and "three" fit at 2000; "four" makes
    // 3000, so "one" goes; "five" makes 3000 again, so "three", at 3 hours, goes before "four" at
    // 2.
    world.deps.cache_limit_bytes = 2500;
    age("one", 10);
    ASSERT_TRUE(run(synthesize(world.deps, lane, "three")));
    age("three", 3);
    ASSERT_TRUE(run(synthesize(world.deps, lane, "four")));
    EXPECT_FALSE(std::filesystem::exists(clip("one")));
    age("four", 2);
    ASSERT_TRUE(run(synthesize(world.deps, lane, "five")));
    EXPECT_EQ(world.cache_files().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(clip("three")));
    EXPECT_TRUE(std::filesystem::exists(clip("four")));
    EXPECT_TRUE(std::filesystem::exists(clip("five")));
}

TEST(SpeechTest, AvailabilityAndCapability)
{
    SpeechWorld world;
    // The vendor's display name appears here, while the error of `SpeechOptions::for_vendor` for
    // the same vendor says "AnthropicMessages".
    EXPECT_EQ(speech_availability(world.deps, world.lane(ProviderKind::AnthropicMessages)),
        "unavailable: Anthropic (Messages) has no speech endpoint");
    // An empty result means that speech is available; otherwise the text is the reason.
    EXPECT_EQ(speech_availability(world.deps, world.lane(ProviderKind::OpenAiResponses)), std::nullopt);
    EXPECT_EQ(speech_availability(world.deps, world.lane(ProviderKind::XaiResponses, std::nullopt)),
        "unavailable: xai: no signed-in account and no API key");

    auto tokens = account::AccountTokens::make(ProviderKind::OpenAiResponses, 0, "oa-ACCESS", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(account::store_account_tokens(world.deps.accounts, ProviderKind::OpenAiResponses, tokens));
    // The stored account token does not count as a credential for OpenAI speech, and the lane has
    // no key. The refusal comes before any request, as the count of 0 below shows.
    auto refused = run(synthesize(world.deps, world.lane(ProviderKind::OpenAiResponses, std::nullopt), "hi"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
        "OpenAI account speech is not supported by this integration; Codex chat login does not establish public audio "
        "permissions, and no OpenAI API key is stored to fall back on.");
    EXPECT_EQ(world.server.request_count(), 0u);
    ASSERT_TRUE(account::clear_account_tokens(world.deps.accounts, ProviderKind::OpenAiResponses));
}

} // namespace
} // namespace palavo::llm::speech
