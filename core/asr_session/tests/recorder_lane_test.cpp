/*
 * Exercises the decision that arms a take's live transcription and the recorder lane that carries
 * its audio and events. Most lane tests move a scripted provider into a lane through armed(),
 * offer samples or route events, then compare the lane's state and counters with the log the
 * provider shares with the test. The decision tests change a working cloud snapshot and compare
 * the label, reason and receipt token that result. The last test joins both halves: a real
 * decision opens a lane against a scripted WebSocket gateway, and the samples are counted on the
 * gateway's side.
 */
#include <palavo/asr_session/decision.h>
#include <palavo/asr_session/recorder.h>

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include <malloc.h>

#include <palavo/base/crypto.h>
#include <palavo/testing/enum_names.h>

#include "gateway_world.h"

namespace palavo::asr_session {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A provider whose answers the test scripts: push results in order (then
// success), events handed out by `drain`.
struct ScriptedProvider final : AsrSessionProvider {
    // Lives behind a shared pointer because armed() takes the provider away. A test copies `log`
    // before the move and can still read what was pushed, committed and closed once the lane owns
    // the provider.
    struct Log {
        std::vector<std::size_t> pushes;
        std::vector<std::uint64_t> commits;
        int closes { 0 };
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::deque<AsrResult> push_results;
    std::deque<std::vector<AsrSessionEvent>> drains;
    AsrResult open_result {};
    AsrResult close_result {};
    // Decides whether the lane holds audio back. With cloud_session the newest half second stays
    // in the lane; with local_helper each offer becomes a push at once.
    Layer1RefinerMode refiner { Layer1RefinerMode::cloud_session };

    Layer1RefinerMode mode() const override { return refiner; }
    AsrResult open(SessionInput const&) override { return open_result; }
    AsrResult push_audio(std::span<float const> samples) override
    {
        // Recorded before the result is picked, so a push that is about to be refused still shows
        // up in the log.
        log->pushes.push_back(samples.size());
        if (push_results.empty())
            return {};
        auto r = push_results.front();
        push_results.pop_front();
        return r;
    }
    std::vector<AsrSessionEvent> drain() override
    {
        if (drains.empty())
            return {};
        // One batch per call, so the way a test splits `drains` fixes which poll sees which event.
        // The batch is moved out first because pop_front destroys the element.
        auto out = std::move(drains.front());
        drains.pop_front();
        return out;
    }
    AsrResult close() override
    {
        log->closes += 1;
        return close_result;
    }
    AsrResult commit(std::uint64_t position) override
    {
        // This is the position the lane passes on, which can differ from the one the test asked
        // for: a late request for 10000 arrives here as 12000.
        log->commits.push_back(position);
        return {};
    }
};

// Puts the provider straight into a decision without going through layer1_decision, so lane tests
// need no settings, endpoint or key. The decision owns the provider from here on, and opening the
// lane takes the decision over.
Layer1Decision armed(std::unique_ptr<AsrSessionProvider> provider)
{
    Layer1Decision decision;
    decision.refiner = Layer1Decision::ArmedProvider { std::move(provider) };
    return decision;
}

// The utterance comes before the sequence, and both are plain 64-bit numbers, so swapping them
// compiles silently and changes what the ingest sees. The present FinalCommit is what sets this
// transcript apart from a partial one.
AsrSessionEvent final_event(std::string session, std::uint64_t utterance, std::uint64_t sequence, std::string text)
{
    return AsrFinal { TranscriptEvent { std::move(session), std::move(text), FinalCommit {}, utterance, sequence, std::nullopt } };
}
AsrSessionEvent partial_event(std::string session, std::uint64_t utterance, std::uint64_t sequence, std::string text)
{
    // The third field, the commit, stays empty: a partial transcript does not settle any range of
    // samples.
    return AsrPartial { TranscriptEvent { std::move(session), std::move(text), std::nullopt, utterance, sequence, std::nullopt } };
}

// The baseline that arms a cloud session: cloud mode, consent granted, an endpoint and a key. A
// test breaks or alters parts of it, so the outcome can be put down to that change.
Layer1Inputs cloud_snapshot(std::string endpoint, std::optional<std::string> key)
{
    Layer1Inputs snapshot;
    snapshot.settings.asr_mode = "cloud";
    snapshot.settings.cloud_consent = "granted";
    snapshot.config.stt_live_endpoint = std::move(endpoint);
    snapshot.config.stt_live_api_key = std::move(key);
    return snapshot;
}

TEST(Layer1Decision, DecisionTable)
{
    struct Case {
        std::string_view name;
        std::function<void(Layer1Inputs&)> change;
        std::string_view label;
        std::string_view reason;
        std::string_view token;
        bool armed;
    };
    using Kind = LocalTailPatchDisposition::Kind;
    Case const cases[] = {
        { "blank key", [](auto& s) { s.config.stt_live_api_key = "  "; }, "off", "live_key_missing", "disarmed", false },
        { "no endpoint", [](auto& s) { s.config.stt_live_endpoint.reset(); }, "off", "live_endpoint_missing", "disarmed", false },
        { "plaintext remote", [](auto& s) { s.config.stt_live_endpoint = "ws://gw.example.com/live"; }, "off", "live_connection_invalid",
            "disarmed", false },
        { "consent missing", [](auto& s) { s.settings.cloud_consent.reset(); }, "off", "consent_missing", "disarmed", false },
        { "consent denied", [](auto& s) { s.settings.cloud_consent = "denied"; }, "off", "consent_denied", "disarmed", false },
        { "mode invalid", [](auto& s) { s.settings.asr_mode = "turbo"; }, "off", "asr_mode_invalid", "disarmed", false },
        { "apple only", [](auto& s) { s.settings.asr_mode = "apple_only"; }, "off", "apple_only", "disarmed", false },
        { "local power", [](auto& s) { s.settings.asr_mode = "local_power"; }, "local_tail_patch", "local_tail_patch_armed",
            "local_tail_patch:armed_default", true },
        { "local power, invalid override",
            [](auto& s) {
                s.settings.asr_mode = "local_power";
                // The override wins over the mode: local_power alone arms the local tail patch,
                // but a degraded disposition turns the refiner off and gives its own reason.
                s.local_tail_patch = { Kind::DegradedInvalidOverride, 0 };
            },
            "off", "layered_invalid", "disarmed", false },
        { "local power, explicit off",
            [](auto& s) {
                s.settings.asr_mode = "local_power";
                s.local_tail_patch = { Kind::DegradedExplicitOff, 0 };
            },
            "off", "layered_off", "disarmed", false },
        { "cloud", [](auto&) {}, "cloud_session", "cloud_ready", "cloud:not_applicable:inprocess", true },
        { "cloud + sidecar", [](auto& s) { s.tail_provider = stt::TailProviderId::Sidecar; }, "cloud_session+sidecar_tail_patch",
            "cloud_ready", "cloud:armed_default:sidecar", true },
        { "cloud + remote", [](auto& s) { s.tail_provider = stt::TailProviderId::Remote; }, "cloud_session+remote_tail_patch",
            "cloud_ready", "cloud:armed_default:remote", true },
    };
    // Capture has to begin before the first decision, since the number of captured lines is
    // compared with the number of cases below.
    auto& log = *palavo::testing::log_capture("debug");
    for (auto const& c : cases) {
        // Built anew for each case, so an edit made by one case cannot leak into the next.
        auto snapshot = cloud_snapshot("wss://gateway.test/live", "gw-SECRET-KEY-123");
        c.change(snapshot);
        auto decision = layer1_decision(snapshot);
        EXPECT_EQ(decision.refiner_label, c.label) << c.name;
        EXPECT_EQ(decision.reason, c.reason) << c.name;
        EXPECT_EQ(decision.receipt_token(), c.token) << c.name;
        EXPECT_EQ(decision.is_armed(), c.armed) << c.name;
    }
    // Collected before the extra decisions further down, which would add lines of their own. The
    // ASSERT also guards lines[0], the line of the blank-key case, from being read out of an empty
    // list.
    auto lines = log.lines_containing("layer1_decision");
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_NE(lines[0].find("asr_mode=cloud refiner=off reason=live_key_missing consent=granted"), std::string::npos) << lines[0];
    // Checked after armed and refused cases alike: neither the key nor the gateway's host name may
    // reach the log, even at debug level.
    EXPECT_FALSE(log.mentions("gw-SECRET-KEY-123"));
    EXPECT_FALSE(log.mentions("gateway.test"));

    auto sidecar = cloud_snapshot("wss://gateway.test/live", "gw-SECRET-KEY-123");
    sidecar.tail_provider = stt::TailProviderId::Sidecar;
    auto decision = layer1_decision(sidecar);
    // A cloud decision reports a tail patch disposition only when the patch runs outside the
    // process. The sidecar gives ArmedDefault, while the snapshot without a tail provider gives
    // none, matching "not_applicable" in its receipt token.
    EXPECT_EQ(decision.local_tail_patch_disposition(), (LocalTailPatchDisposition { Kind::ArmedDefault, 0 }));
    EXPECT_EQ(std::get<Layer1Decision::Cloud>(decision.refiner).endpoint, sidecar.config.cloud_refine_endpoint());
    EXPECT_FALSE(layer1_decision(cloud_snapshot("wss://gateway.test/live", "k-1234")).local_tail_patch_disposition());
}

// A cloud refiner's tail-patch transport is named as its provider.
TEST(Layer1Decision, TailPatchTransportNames)
{
    // The values cast from 4 and 9 pin the fallback: a number without a transport of its own must
    // read as InProcess instead of failing.
    palavo::testing::expect_names<TailPatchTransport>({ { TailPatchTransport::InProcess, "InProcess" },
                                                          { TailPatchTransport::Sidecar, "Sidecar" },
                                                          { TailPatchTransport::Remote, "Remote" },
                                                          { TailPatchTransport::Fake, "Fake" },
                                                          { static_cast<TailPatchTransport>(4), "InProcess" },
                                                          { static_cast<TailPatchTransport>(9), "InProcess" } },
        [](auto transport) { return as_name(transport); });
}

// A take's cloud session runs with these bounds, whatever its decision.
TEST(Layer1Decision, CloudSessionBounds)
{
    using std::chrono::seconds;
    // Compared as whole tuples, so one failure prints the full set of bounds. The push bound of
    // 38400 samples lasts 2.4 seconds at 16 kHz but only 0.4 seconds at 96 kHz.
    auto const l = decision_cloud_limits();
    EXPECT_EQ(std::tuple(l.max_push_samples, l.drain_poll_budget, l.close_poll_budget, l.command_queue_capacity,
                  l.signal_queue_capacity, l.seen_event_window),
        std::tuple(std::uint64_t(38400), 64u, 128u, std::size_t(8), std::size_t(128), std::size_t(4096)));
    EXPECT_EQ(std::tuple(l.connect_timeout, l.send_timeout, l.close_deadline), std::tuple(seconds(10), seconds(5), seconds(2)));
    EXPECT_TRUE(l.validate());
}

// At 16 kHz half a second is 8000 samples. Offering 10000 forwards 2000 and holds 8000; offering
// 4000 more forwards 4000, which makes 6000 in total. Committing through 9000 therefore has to
// push another 3000 before the provider sees the commit, and the result says it was not late.
TEST(RecorderLayer1Lane, HoldbackKeepsHalfASecond)
{
    auto provider = std::make_unique<ScriptedProvider>();
    auto log = provider->log;
    auto lane = RecorderLayer1Lane::open(armed(std::move(provider)), { "take", "pl", 16000 });
    ASSERT_EQ(lane.state(), RecorderLayer1Lane::State::active);
    EXPECT_EQ(lane.offer_pcm(std::vector<float>(10000, 0.1f)), PushCode::held_or_pushed);
    EXPECT_EQ(log->pushes, (std::vector<std::size_t> { 2000 }));
    EXPECT_EQ(lane.held_back(), 8000u);
    EXPECT_EQ(lane.forwarded_samples(), 2000u);
    EXPECT_EQ(lane.offer_pcm(std::vector<float>(4000, 0.1f)), PushCode::held_or_pushed);
    EXPECT_EQ(log->pushes.back(), 4000u);
    // A commit beyond what was forwarded pushes the held samples it needs first.
    EXPECT_EQ(lane.commit_through(9000), (std::pair<bool, std::uint64_t> { false, 0 }));
    EXPECT_EQ(log->pushes.back(), 3000u);
    EXPECT_EQ(log->commits, (std::vector<std::uint64_t> { 9000 }));
    // An empty offer is turned away even though the lane is still active.
    EXPECT_EQ(lane.offer_pcm({}), PushCode::not_forwarded);
}

// Audio that was already forwarded cannot be taken back. Of 20000 samples 12000 have gone out, so
// a commit through 10000 is moved up to 12000 and reported as late by 2000 samples.
TEST(RecorderLayer1Lane, LateCommitReportsItsLag)
{
    auto& log = *palavo::testing::log_capture("debug");
    auto provider = std::make_unique<ScriptedProvider>();
    auto commits = provider->log;
    auto lane = RecorderLayer1Lane::open(armed(std::move(provider)), { "take", "pl", 16000 });
    lane.offer_pcm(std::vector<float>(20000, 0.1f)); // forwards 12000
    EXPECT_EQ(lane.commit_through(10000), (std::pair<bool, std::uint64_t> { true, 2000 }));
    EXPECT_EQ(commits->commits, (std::vector<std::uint64_t> { 12000 }));
    auto lines = log.lines_containing("cloud_live_commit");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("commit_late=true lag_samples=2000 pushed=12000 requested=10000"), std::string::npos);
}

// A refused push costs its chunk but not the lane, until the eighth refusal degrades it for good.
// That eighth offer still answers `dropped`; only the next one is `not_forwarded`.
TEST(RecorderLayer1Lane, SevenOverflowsAreRiddenOutTheEighthDegrades)
{
    auto provider = std::make_unique<ScriptedProvider>();
    provider->refiner = Layer1RefinerMode::local_helper; // no holdback: each offer is one push
    for (int i = 0; i < 8; ++i)
        provider->push_results.push_back(fail(AsrSessionError::backpressure));
    // The results must be queued before this line, because the provider is moved into the decision
    // here.
    auto lane = RecorderLayer1Lane::open(armed(std::move(provider)), { "take", "pl", 16000 });
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(lane.offer_pcm(std::vector<float>(160, 0.0f)), PushCode::dropped);
    EXPECT_EQ(lane.state(), RecorderLayer1Lane::State::active);
    EXPECT_EQ(lane.offer_pcm(std::vector<float>(160, 0.0f)), PushCode::dropped);
    EXPECT_EQ(lane.state(), RecorderLayer1Lane::State::degraded);
    EXPECT_EQ(lane.degrade_reason(), Layer1DegradeReason::overflow);
    EXPECT_EQ(lane.take_degrade_notice(), (Layer1Degrade { Layer1DegradeReason::overflow, AsrSessionError::backpressure }));
    // The notice is handed out once, so a caller that polls for it reports a degrade a single
    // time. The reason itself stays readable on the lane.
    EXPECT_FALSE(lane.take_degrade_notice());
    EXPECT_EQ(lane.offer_pcm(std::vector<float>(160, 0.0f)), PushCode::not_forwarded);
    EXPECT_EQ(lane.refiner_mode(), Layer1RefinerMode::off);
    auto outcome = lane.stop();
    EXPECT_EQ(outcome.overflow_refusals, 8u);
    // Nine offers were made: eight that the provider refused and one that came after the degrade.
    // Offers are counted even when nothing is forwarded.
    EXPECT_EQ(outcome.offered_chunks, 9u);
}

// Feeds events straight into route_event, without a drain. Rate limiting and backpressure leave
// the lane active while an auth error degrades it. An exact repeat of a final counts as a
// duplicate, not as rejected; a different final or a partial for a finished utterance is rejected.
// Sequence numbers run across utterances: 4 after 5 is refused although it belongs to a new
// utterance.
TEST(RecorderLayer1Lane, RoutingTable)
{
    struct Case {
        std::string_view name;
        std::vector<AsrSessionEvent> events;
        RecorderLayer1Lane::State state;
        std::uint64_t finals;
        std::uint64_t rejected;
        std::uint64_t duplicates;
    };
    using State = RecorderLayer1Lane::State;
    Case const cases[] = {
        { "rate limited stays active", { AsrError { "take", 0, 1, AsrSessionError::rate_limited } }, State::active, 0, 0, 0 },
        { "backpressure stays active", { AsrError { "take", 0, 1, AsrSessionError::backpressure } }, State::active, 0, 0, 0 },
        { "auth degrades", { AsrError { "take", 0, 1, AsrSessionError::auth } }, State::degraded, 0, 0, 0 },
        { "identical final is a duplicate", { final_event("take", 1, 1, "a"), final_event("take", 1, 1, "a") }, State::active, 1, 0, 1 },
        { "second final is after_final", { final_event("take", 1, 1, "a"), final_event("take", 1, 2, "b") }, State::active, 1, 1, 0 },
        { "partial after its final", { final_event("take", 1, 1, "a"), partial_event("take", 1, 2, "c") }, State::active, 1, 1, 0 },
        { "out of order", { partial_event("take", 1, 5, "a"), partial_event("take", 2, 4, "b") }, State::active, 0, 1, 0 },
        { "foreign session", { partial_event("other", 1, 1, "a") }, State::active, 0, 1, 0 },
    };
    for (auto const& c : cases) {
        // A new lane for each case, since the ingest remembers finished utterances and the last
        // sequence number.
        auto lane = RecorderLayer1Lane::open(armed(std::make_unique<ScriptedProvider>()), { "take", "pl", 16000 });
        for (auto const& event : c.events)
            lane.route_event(event);
        EXPECT_EQ(lane.state(), c.state) << c.name;
        // Nothing takes finals out in this test, so the unforwarded count equals the number of
        // accepted ones.
        EXPECT_EQ(lane.unforwarded_finals(), c.finals) << c.name;
        EXPECT_EQ(lane.counters().rejected_events, c.rejected) << c.name;
        EXPECT_EQ(lane.ingest().duplicates(), c.duplicates) << c.name;
    }
}

// A long take's accepted partials leave nothing behind in the ingest beyond
// the last one (its finals are the lane's to keep).
TEST(RecorderLayer1Lane, AcceptedPartialsAreNotKeptByTheIngest)
{
    SessionIngest ingest("take");
    // Long enough to need heap memory in every copy, so partials that were kept would show in the
    // allocator's count of bytes in use.
    std::string const text(200, 'w');
    auto const before = ::mallinfo2().uordblks;
    for (std::uint64_t sequence = 1; sequence <= 100'000; ++sequence)
        ASSERT_EQ(ingest.ingest(partial_event("take", 1, sequence, text)), IngestOutcome::accepted);
    auto const after = ::mallinfo2().uordblks;
    // 100,000 kept partials would be over 20 MB.
    EXPECT_LT(after, before + (1u << 20)) << (after - before);
}

// The two polls consume the first two batches, a partial and the final "a b". The third batch,
// with the final "c", is left for stop() to drain.
TEST(RecorderLayer1Lane, StopDrainsClosesAndKeepsEveryFinal)
{
    auto provider = std::make_unique<ScriptedProvider>();
    auto log = provider->log;
    // Sequence numbers rise across the batches, 1 to 3, because the ingest would reject one that
    // goes backwards.
    provider->drains = { { partial_event("take", 1, 1, "a") }, { final_event("take", 1, 2, "a b") }, { final_event("take", 2, 3, "c") } };
    auto lane = RecorderLayer1Lane::open(armed(std::move(provider)), { "take", "pl", 16000 });
    lane.offer_pcm(std::vector<float>(6000, 0.1f)); // all held back
    lane.poll();
    lane.poll();
    auto taken = lane.take_unforwarded_finals();
    ASSERT_EQ(taken.size(), 1u);
    // For a final that was taken but whose receiver has already gone: it counts as unforwarded
    // again.
    lane.note_final_after_worker_exit();
    EXPECT_EQ(lane.unforwarded_finals(), 1u);
    auto outcome = lane.stop();
    EXPECT_EQ(log->pushes, (std::vector<std::size_t> { 6000 })); // the holdback flushed at stop
    EXPECT_EQ(log->closes, 1);
    // Taking finals for forwarding does not remove them from the outcome. "a b" was taken above
    // and still comes first here, followed by "c" from the drain at stop.
    ASSERT_EQ(outcome.finals().size(), 2u);
    EXPECT_EQ(outcome.finals()[1].text, "c");
    EXPECT_EQ(outcome.accepted_partials, 1u);
    EXPECT_EQ(outcome.accepted_finals, 2u);
    EXPECT_FALSE(outcome.first_degrade);
    EXPECT_EQ(lane.state(), RecorderLayer1Lane::State::stopped);

    // A lane that never had a provider stops empty.
    auto off = RecorderLayer1Lane::open(Layer1Decision {}, { "take", "pl", 16000 });
    EXPECT_EQ(off.state(), RecorderLayer1Lane::State::off);
    auto empty = off.stop();
    EXPECT_TRUE(empty.finals().empty());
    EXPECT_EQ(empty.provider_errors + empty.pushed_frames + empty.offered_chunks, 0u);
}

// A provider that fails to open does not prevent a lane from being returned. The lane comes back
// degraded, carries the provider's own error in its notice, and refuses audio from the first
// offer.
TEST(RecorderLayer1Lane, OpenFailureAndSleepWakeDegrade)
{
    auto failing = std::make_unique<ScriptedProvider>();
    failing->open_result = fail(AsrSessionError::auth);
    auto lane = RecorderLayer1Lane::open(armed(std::move(failing)), { "take", "pl", 16000 });
    EXPECT_EQ(lane.degrade_reason(), Layer1DegradeReason::open_failed);
    EXPECT_EQ(lane.take_degrade_notice(), (Layer1Degrade { Layer1DegradeReason::open_failed, AsrSessionError::auth }));
    EXPECT_EQ(lane.offer_pcm(std::vector<float>(10, 0.0f)), PushCode::not_forwarded);

    auto sleeper = RecorderLayer1Lane::open(armed(std::make_unique<ScriptedProvider>()), { "take", "pl", 16000 });
    apply_recorder_lifecycle_event(sleeper);
    EXPECT_EQ(sleeper.degrade_reason(), Layer1DegradeReason::sleep_wake);
    EXPECT_EQ(sleeper.held_back(), 0u);
}

// The decision's cloud session against the scripted gateway: every sample of a
// 96 kHz take reaches the gateway, the end-of-take flush included.
TEST(RecorderLayer1Lane, CloudLaneAtNinetySixKilohertzDeliversEverySample)
{
    // Declared before the lane so that it is destroyed after it, and the gateway outlives the
    // session connected to it.
    GatewayWorld world;
    // Answers both "flush" and "end" with a final that echoes the commit id, and "end" with a
    // closing message as well. Two finals are thus expected: one from commit_through and one from
    // stop. Other messages, audio chunks among them, get no reply.
    auto script = std::make_shared<WebSocketScript>([](Message const& message, std::size_t) {
        auto type = type_of(message);
        if (type == "flush" || type == "end") {
            std::vector<Action> out { Action::text(fmt::format(R"({{"type":"transcript.final","text":"ok","commit_id":"{}"}})",
                field_of(message, "commit_id"))) };
            if (type == "end")
                out.push_back(Action::text(R"({"type":"end"})"));
            return out;
        }
        // Spelled out in full because the lambda has no declared return type, so its return
        // statements must all have the same type.
        return std::vector<Action> {};
    });
    world.server.enqueue(Reply::websocket_scripted(script));
    auto decision = layer1_decision(cloud_snapshot(world.ws_url(), "gw-SECRET-KEY-123"), world.options());
    ASSERT_EQ(decision.reason, "cloud_ready");
    auto lane = RecorderLayer1Lane::open(std::move(decision), { "take-96k", "pl", 96000 });
    ASSERT_EQ(lane.state(), RecorderLayer1Lane::State::active);
    std::size_t offered = 0;
    for (int i = 0; i < 50; ++i) { // 2 s in 40 ms frames
        std::vector<float> frame(3840, 0.01f * float(i % 7));
        offered += frame.size();
        lane.offer_pcm(frame);
        lane.poll();
        // Paced like a capture: the next frame once the gateway has this one
        // (the set message comes first).
        ASSERT_TRUE(script->wait_for_messages(1 + lane.counters().pushed_frames));
    }
    // Half a second stays held back: 144000 samples were forwarded.
    EXPECT_EQ(lane.forwarded_samples(), 144000u);
    // 6000 of the 48000 held samples go out for this commit, so it is not late. The remaining
    // 42000 are left for stop() to flush.
    EXPECT_EQ(lane.commit_through(150000), (std::pair<bool, std::uint64_t> { false, 0 }));
    auto outcome = lane.stop();
    // The text after << is evaluated only when the expectation fails, which is when first_degrade
    // holds a value to dereference.
    EXPECT_FALSE(outcome.first_degrade) << as_token(outcome.first_degrade->reason) << " " << as_token(outcome.first_degrade->code);
    EXPECT_EQ(outcome.accepted_finals, 2u);
    ASSERT_EQ(outcome.finals().size(), 2u);
    EXPECT_EQ(outcome.finals()[0].commit->commit_end, 150000u);
    // The closing commit ends at 192000, which is 50 frames of 3840 samples, so no part of the
    // take lies beyond the last final.
    EXPECT_EQ(outcome.finals()[1].commit->commit_end, offered);

    std::size_t received = 0;
    for (auto const& m : script->messages())
        if (type_of(m) == "chunk") {
            auto parsed = nlohmann::json::parse(m.payload);
            // Each sample travels as two bytes, so half the decoded size is the number of samples
            // in the chunk.
            received += base64_decode(parsed["audio_base64"].get<std::string>())->size() / 2;
        }
    EXPECT_EQ(received, offered);
}

} // namespace
} // namespace palavo::asr_session
