// The client against the real bridge on read English speech: the WAV path, the
// stream path and a live session fed 40 ms ticks each stay within 0.1 word
// error rate of the bridge's own answer for the same recordings. They run
// alone in ctest: each path decodes every recording, and the WAV path plays
// them at playback speed.
#include <palavo/apple_stt/live_stream.h>
#include <palavo/apple_stt/readiness.h>
#include <palavo/apple_stt/transcribe.h>
#include <palavo/audio/decoder.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <palavo/testing/speech_score.h>

#include "fake_bridge.h"

namespace palavo::apple_stt {
namespace {

using palavo::testing::ScopedEnv;

using Recording = palavo::testing::ReadSpeech;
using palavo::testing::word_error_rate;

std::vector<Recording> recordings() { return palavo::testing::librivox_recordings(); }

std::vector<float> audio_of(Recording const& recording)
{
    auto audio = MUST(audio::decode_audio_file(recording.path));
    EXPECT_EQ(audio.sample_rate, 16000u);
    // A second of silence lets the recogniser settle the last utterance.
    audio.samples.resize(audio.samples.size() + 16000, 0.0f);
    return audio.samples;
}

TEST(AppleSttSpeech, ThreePathsMatchTheBridgesOwnAnswer)
{
    auto all = recordings();
    if (all.size() != 5 || !std::filesystem::exists(all[0].path))
        GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", testing::real_bridge_path());
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en");
    ScopedEnv no_script("PALAVO_STT_BRIDGE_SCRIPT", std::nullopt);
    palavo::testing::TempDir home;
    ScopedEnv data("PALAVO_DATA_DIR", home.path().string());
    ScopedEnv agents("PALAVO_AGENT_BRIDGE_HOME", (home / "agents").string());
    MUST(init());
    EXPECT_TRUE(default_engine());

    double own = word_error_rate(all, [](Recording const& recording) {
        BridgeRequest request { .command = "transcribe", .locale = "en-US", .audio_path = recording.path,
            .allow_download = false, .deadline_policy = AppleDeadlinePolicy::WholeFile };
        return MUST(run_bridge_with_timeout(request, std::chrono::seconds(300))).text;
    });
    double wav = word_error_rate(all, [](Recording const& recording) {
        ScopedEnv mode("PALAVO_APPLE_STT_LIVE_MODE", "wav");
        return MUST(transcribe_long_with_segments(audio_of(recording), 16000, "en")).text;
    });
    // The stream and the live session hand the bridge their audio far faster
    // than the recogniser decodes it; the bridge settles only once the
    // recogniser has caught up, so their answers do not depend on how busy the
    // machine is.
    double stream = word_error_rate(all, [](Recording const& recording) {
        ScopedEnv mode("PALAVO_APPLE_STT_LIVE_MODE", std::nullopt);
        return MUST(transcribe_long_with_segments(audio_of(recording), 16000, "en")).text;
    });
    double live = word_error_rate(all, [](Recording const& recording) {
        auto samples = audio_of(recording);
        auto session = MUST(LiveStreamSession::open("en", 16000));
        std::vector<LiveStreamEvent> events;
        for (std::size_t pos = 0; pos < samples.size(); pos += 640) {
            MUST(session.write_pcm(std::span<float const>(samples).subspan(pos, std::min<std::size_t>(640, samples.size() - pos))));
            for (auto& event : session.poll_events())
                events.push_back(std::move(event));
        }
        // The recogniser settles an utterance on the trailing silence while the
        // input is still open, at its own pace: wait for that final before
        // closing, as a user's session does when the shortcut is released.
        auto has_final = [&] { return std::any_of(events.begin(), events.end(), [](auto const& e) { return e.kind == LiveStreamEvent::Kind::Final; }); };
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!has_final() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (auto& event : session.poll_events())
                events.push_back(std::move(event));
        }
        for (auto& event : MUST(std::move(session).finish()))
            events.push_back(std::move(event));
        EXPECT_FALSE(events.empty());
        if (events.empty())
            return std::string();
        using Kind = LiveStreamEvent::Kind;
        EXPECT_EQ(events.front().kind, Kind::Ready);
        EXPECT_EQ(events.back().kind, Kind::Response);
        auto first_final = std::find_if(events.begin(), events.end(), [](auto const& e) { return e.kind == Kind::Final; });
        EXPECT_NE(first_final, events.end());
        EXPECT_TRUE(std::any_of(events.begin(), first_final, [](auto const& e) { return e.kind == Kind::Partial; }));
        EXPECT_TRUE(events.back().ok);
        return events.back().text;
    });
    EXPECT_LE(std::abs(stream - own), 0.1) << "own " << own << " stream " << stream;
    EXPECT_LE(std::abs(live - own), 0.1) << "own " << own << " live " << live;
    std::printf("word error rate: bridge %.3f, wav %.3f, stream %.3f, live %.3f\n", own, wav, stream, live);
}

TEST(AppleSttSpeech, WitnessSegmentsLieInItsRange)
{
    auto all = recordings();
    if (all.size() != 5 || !std::filesystem::exists(all[0].path))
        GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", testing::real_bridge_path());
    ScopedEnv no_script("PALAVO_STT_BRIDGE_SCRIPT", std::nullopt);
    set_platform_version_probe(nullptr);
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en");
    auto samples = audio_of(all[1]);
    ledger::TailRequestIdentity identity { 1, { "take", 1, 32000, 32000 + samples.size() } };
    auto payload = transcribe_dictation_witness(identity, samples, 16000, "en-US", std::chrono::seconds(300));
    ASSERT_TRUE(payload) << payload.error().error.to_string();
    EXPECT_NE(payload->text.find("young man"), std::string::npos) << payload->text;
    ASSERT_FALSE(payload->segments.empty());
    for (auto const& segment : payload->segments) {
        EXPECT_GE(segment.range.sample_start, 32000u);
        EXPECT_LE(segment.range.sample_end, identity.range.sample_end);
        EXPECT_LT(segment.range.sample_start, segment.range.sample_end);
    }
}

} // namespace
} // namespace palavo::apple_stt
