/*
 * Runs spoken replies end to end without a sound card or the real speech services. A reply's text
 * goes to a loopback TLS server, the PCM it returns is played on the virtual audio host, and the
 * result comes back as an outcome word, a duration in milliseconds and a cache flag. SpeechWorld
 * installs the test dependencies and withdraws them again; speak opens a playback generation and
 * spawns the task, and outcome joins it. A later generation, a stop or a runtime shutdown has to
 * end a reply that is still under way.
 */
#include "settings/spoken_replies.h"

#include <palavo/config/environment/credential_store.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/speech/playback.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "lifecycle.h"

#include <thread>

#include <gtest/gtest.h>

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
namespace pt = palavo::testing;
namespace playback = llm::speech::playback;
using pt::Reply;
using pt::ScopedEnv;

// PCM16 for `ms` milliseconds at the 24 kHz speech rate.
std::string pcm_ms(std::size_t ms)
{
    // 24 samples a millisecond, two bytes each: pcm_ms(100) is 4800 bytes, which the tests expect
    // back as a duration of 100.
    return std::string(ms * 24 * 2, '\x01');
}

// A reply whose request body mentions `text`.
bool asks_for(pt::RecordedRequest const& request, std::string_view text) { return request.body.find(text) != std::string::npos; }

// Members are built in declaration order: root comes before the paths made from it, and the
// environment is set before the runtime is constructed.
struct SpeechWorld : ::testing::Test {
    std::shared_ptr<pt::LogCapture> log = pt::log_capture("debug");
    pt::TempDir root;
    ScopedEnv home { "HOME", (root / "home").string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (root / "data").string() };
    ScopedEnv audio { "PALAVO_AUDIO_HOST", "virtual" };
    pt::LoopbackHttpServer server { pt::LoopbackHttpServer::Options { .tls = true, .extra_names = { "api.openai.com", "api.x.ai" } } };
    std::shared_ptr<config::MemoryCredentialStore> store = std::make_shared<config::MemoryCredentialStore>();
    std::unique_ptr<config::KeychainBundleService> keychain;
    runtime::ApplicationRuntime runtime { runtime::ApplicationRuntime::Options {
        .worker_count = 2, .install_lock_path = [this] { return root / "install.lock"; } } };

    SpeechWorld()
    {
        log->clear();
        fs::create_directories(root / "home");
        fs::create_directories(root / "data");
        config::KeychainBundleService::Options options;
        options.store = store;
        options.service = [] { return std::string("com.tamberlin.palavo.test"); };
        options.disabled = [] { return false; };
        keychain = std::make_unique<config::KeychainBundleService>(std::move(options));
        EXPECT_TRUE(keychain->save_key("LLM_OPENAI_API_KEY", "sk-SPEECH-SECRET"));
        llm::speech::SpeechDeps deps;
        // The dependencies keep a bare pointer, so the destructor withdraws them before the
        // keychain member is destroyed.
        deps.accounts.keychain = keychain.get();
        // Answers nothing for every name, so a key in the developer's own environment cannot stand
        // in for the one saved above.
        deps.accounts.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        deps.accounts.settings_client_id = [](auto const&) { return std::optional<std::string>(); };
        deps.env = deps.accounts.env;
        deps.cache_dir = root / "tts";
        // Requests keep their public host names; the connection is turned to the loopback port,
        // whose certificate is checked against the extra CA file.
        deps.http.test.connect_to_loopback_port = server.port();
        deps.http.test.extra_ca_file = server.ca_file();
        set_speech_test_deps(std::move(deps));
    }
    ~SpeechWorld() override
    {
        // Playback ends and the silent replies are let go first, so that the shutdown finds no
        // task waiting on either. The dependencies are withdrawn after the runtime that uses them
        // has stopped.
        playback::stop();
        server.release();
        runtime.shutdown();
        set_speech_test_deps(std::nullopt);
        // Checked last, so that lines logged while stopping are searched for the key too.
        EXPECT_FALSE(log->mentions("sk-SPEECH-SECRET"));
    }

    // The reply as the export starts it: the generation first, then the task.
    runtime::AbortOnDropTask<PlResult<PlSpeechResult>> speak(std::string text)
    {
        // Begun on the calling thread: two speak calls get their generations in call order,
        // whichever task a worker picks up first.
        auto generation = playback::begin();
        return runtime.spawn(speak_text(std::move(text), generation)).value();
    }
    static PlSpeechResult outcome(runtime::AbortOnDropTask<PlResult<PlSpeechResult>>& task)
    {
        // The outer result says whether the task could be joined, the inner one whether the reply
        // succeeded. Either failure yields a value that equals no expected result, so the caller's
        // comparison fails as well.
        auto joined = task.join_blocking();
        EXPECT_TRUE(joined);
        if (!joined)
            return {};
        EXPECT_TRUE(*joined) << joined->error().display();
        return joined->value_or(PlSpeechResult { "<failed>", 0, false });
    }
    // Waits until playback of a reply has been handed to the device.
    bool wait_until_playing(std::size_t count = 1)
    {
        // At most 20000 rounds of at least 1 ms. The count covers the whole test, so a second
        // reply has to wait for 2.
        for (int i = 0; i < 20000; ++i) {
            if (log->count("speech reply playing") >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(SpeechWorld, ANewReplyStopsTheOneStillSynthesizing)
{
    server.set_handler([](pt::RecordedRequest const& request) {
        return asks_for(request, "first") ? Reply::silent() : Reply::text(200, pcm_ms(100), "application/octet-stream");
    });
    auto first = speak("first reply");
    // The first request must have arrived, or the second reply could overtake the first before it
    // started to synthesize.
    ASSERT_TRUE(server.wait_for_requests(1));
    auto second = speak("second reply");
    // Stopped before any audio came back, hence a duration of 0.
    EXPECT_EQ(outcome(first), (PlSpeechResult { "stopped", 0, false }));
    EXPECT_EQ(outcome(second), (PlSpeechResult { "played", 100, false }));
}

TEST_F(SpeechWorld, StopDuringSynthesisAndDuringPlayback)
{
    server.set_handler([](pt::RecordedRequest const& request) {
        return asks_for(request, "stall") ? Reply::silent() : Reply::text(200, pcm_ms(30000), "application/octet-stream");
    });
    auto stalled = speak("stall here");
    ASSERT_TRUE(server.wait_for_requests(1));
    stop_speaking();
    EXPECT_EQ(outcome(stalled), (PlSpeechResult { "stopped", 0, false }));

    // Thirty seconds of audio: the stop cuts it, and the duration and the
    // cache flag are the synthesis' own.
    auto playing = speak("a long answer");
    ASSERT_TRUE(wait_until_playing());
    stop_speaking();
    EXPECT_EQ(outcome(playing), (PlSpeechResult { "stopped", 30000, false }));

    auto again = speak("a long answer");
    ASSERT_TRUE(wait_until_playing(2));
    stop_speaking();
    EXPECT_EQ(outcome(again), (PlSpeechResult { "stopped", 30000, true }));
    // One request for the stalled text and one for the long answer: its repeat came from the cache
    // although the first playback was cut short.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(SpeechWorld, CacheHitStillPlaysAndBlankTextFails)
{
    server.set_handler([](pt::RecordedRequest const&) { return Reply::text(200, pcm_ms(40), "application/octet-stream"); });
    auto fresh = speak("short");
    EXPECT_EQ(outcome(fresh), (PlSpeechResult { "played", 40, false }));
    auto cached = speak("short");
    EXPECT_EQ(outcome(cached), (PlSpeechResult { "played", 40, true }));
    EXPECT_EQ(server.request_count(), 1u);

    // Whitespace alone counts as no text. The failure is the reply's own, so the join succeeds and
    // the request count stays at 1.
    auto blank = speak("  \n ");
    auto joined = blank.join_blocking();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error(), PlError::agent("No text to speak"));
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(SpeechWorld, RuntimeShutdownStopsAReply)
{
    server.set_handler([](pt::RecordedRequest const&) { return Reply::text(200, pcm_ms(30000), "application/octet-stream"); });
    auto generation = playback::begin();
    // Spawned on the process-wide runtime, since that is the one the exported shutdown below
    // stops; the fixture's own runtime is a separate object.
    auto task = runtime::ApplicationRuntime::global().spawn(speak_text("long", generation));
    ASSERT_TRUE(task);
    ASSERT_TRUE(wait_until_playing());
    ASSERT_TRUE(shutdown_application_runtime());
    EXPECT_FALSE(playback::current(generation));
    // Either the reply saw the stop, or its playback job never started because
    // the runtime was already stopping; or the task itself was cancelled.
    auto joined = task->join_blocking();
    if (joined && *joined) {
        EXPECT_EQ(**joined, (PlSpeechResult { "stopped", 30000, false }));
    } else if (joined) {
        ASSERT_TRUE(std::holds_alternative<PlError::Agent>(joined->error().value)) << joined->error().display();
        EXPECT_TRUE(joined->error().display().starts_with("speech playback join error: ")) << joined->error().display();
    }
}

} // namespace
} // namespace palavo::bridge
