/*
 * Drives live sessions against a fake bridge process and checks the events that come out, the
 * errors and the release of the bridge lock. A session is opened, fed PCM, polled if wanted and
 * then consumed by finish or finish_into, which ends the input and gathers the remaining events.
 * The fake is steered through the environment, so the helper structs set their variables before a
 * session opens. Several tests depend on timing: a write timeout, a quiet limit after the input
 * ends, or a bridge that is slow to exit.
 */
#include <palavo/apple_stt/live_stream.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_bridge.h"

namespace palavo::apple_stt {
namespace {

using Kind = LiveStreamEvent::Kind;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using testing::FakeBridge;

// No lexicon, no agents: the vocabulary holds only the built-in protected terms.
struct QuietHome {
    TempDir dir;
    ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    ScopedEnv agents { "PALAVO_AGENT_BRIDGE_HOME", (dir / "agents").string() };
};

// A bridge that sends `partials` revised hypotheses 50 ms apart after the input
// ends (their words reaching `step` ms further each, when given), then answers
// `reply`; its session stops waiting after 0.5 s without progress.
struct RevisingBridge {
    // The reply goes in as the fake's "after" text and its immediate reply is left empty, so the
    // bridge prints nothing until the PCM has ended.
    RevisingBridge(char const* partials, std::optional<std::string> step, std::string const& reply)
        : partials_env("PALAVO_FAKE_BRIDGE_PARTIALS", partials)
        , step_env("PALAVO_FAKE_BRIDGE_PARTIAL_STEP_MS", std::move(step))
        , fake("live", "", reply)
    {
    }
    LiveStreamSession open()
    {
        // The last argument is the quiet limit. At one partial per 50 ms about ten arrive within
        // it, so mere silence between partials cannot be what stops the session.
        return MUST(LiveStreamSession::open(std::nullopt, 16000, live_stream_write_timeout, std::chrono::milliseconds(500)));
    }

    QuietHome home;
    ScopedEnv partials_env;
    ScopedEnv gap { "PALAVO_FAKE_BRIDGE_PARTIAL_GAP_MS", "50" };
    ScopedEnv step_env;
    FakeBridge fake;
};

// A bridge that answers "gone" and exits at once, and a write of more than a
// pipe holds, which meets the exited bridge.
struct GoneBridge {
    // Members are initialised in the order they are declared, not the order written here: the
    // environment and the fake come first, then the session that spawns it, then the write. The
    // write sends 262,144 floats, 1 MiB, while the fake in reply mode reads just the request line.
    GoneBridge()
        : session(MUST(LiveStreamSession::open(std::nullopt, 16000)))
        , written(session.write_pcm(std::vector<float>(1 << 18, 0.0f)))
    {
    }

    QuietHome home;
    FakeBridge fake { "reply", "{\"ok\":false,\"error\":\"gone\"}\n" };
    LiveStreamSession session;
    Result<void> written;
};

// What a session fed nothing hands over at its finish, its bridge run in
// `mode` writing `output`.
std::vector<LiveStreamEvent> events_at_finish(char const* mode, std::string const& output)
{
    QuietHome home;
    FakeBridge fake(mode, output);
    auto session = MUST(LiveStreamSession::open(std::nullopt, 16000));
    // The finish consumes the session, hence the move. With no PCM written, the bridge sees its
    // input end after the header.
    return MUST(std::move(session).finish());
}

// Polls for up to 6000 * 10 ms, about a minute. It can return fewer events than asked when that
// runs out, or more when one poll brings several, so callers check the size first.
std::vector<LiveStreamEvent> wait_for_events(LiveStreamSession& session, std::size_t count)
{
    std::vector<LiveStreamEvent> events;
    for (int i = 0; i < 6000 && events.size() < count; ++i) {
        for (auto& event : session.poll_events())
            events.push_back(std::move(event));
        if (events.size() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return events;
}

TEST(LiveStream, OutputLineTable)
{
    auto partial = parse_stream_stdout_line(R"({"event":"partial","text":" he ","segments":[{"text":"he","start_ts":1,"end_ts":0.5},{"text":"was","start_ts":0.5,"end_ts":0.9,"confidence":0.5}]})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->kind, Kind::Partial);
    EXPECT_EQ(partial->text, "he");
    // The first segment ends before it starts and is dropped. The one that is left has no
    // confidence although the input gave 0.5: partials go without it, while the final below keeps
    // it as 500 thousandths.
    ASSERT_EQ(partial->segments.size(), 1u);
    EXPECT_FALSE(partial->segments[0].confidence);

    auto final_event = parse_stream_stdout_line(R"({"event":"Final","text":"was","segments":[{"text":"was","start_ts":0.5,"end_ts":0.9,"confidence":0.5}]})");
    ASSERT_TRUE(final_event);
    EXPECT_EQ(final_event->kind, Kind::Final);
    EXPECT_EQ(final_event->segments.at(0).confidence->milli_value, 500);

    // The error text is taken from "message" first, then from "error", and falls back to a fixed
    // text when both are absent.
    EXPECT_EQ(parse_stream_stdout_line(R"({"event":"error"})")->error, "stream error");
    EXPECT_EQ(parse_stream_stdout_line(R"({"event":"error","error":"e","message":"m"})")->error, "m");
    EXPECT_EQ(parse_stream_stdout_line(R"({"event":"error","error":"e"})")->error, "e");
    EXPECT_EQ(parse_stream_stdout_line(R"({"event":"ready"})")->kind, Kind::Ready);
    EXPECT_EQ(parse_stream_stdout_line(R"({"event":"end"})")->kind, Kind::End);
    // A line without an "event" is read as the closing response, and its status of "ok" sets the
    // flag.
    auto response = parse_stream_stdout_line(R"({"status":"ok","text":" all "})");
    EXPECT_EQ(response->kind, Kind::Response);
    EXPECT_TRUE(response->ok);
    EXPECT_EQ(response->text, "all");
    EXPECT_FALSE(parse_stream_stdout_line(R"({"event":"other"})"));
    EXPECT_FALSE(parse_stream_stdout_line(R"({"event":"ready")"));
    EXPECT_FALSE(parse_stream_stdout_line("   "));
    // This is well-formed JSON, so its length of just over 1 MiB is the sole reason for refusing
    // it.
    EXPECT_FALSE(parse_stream_stdout_line("{\"ok\":true,\"text\":\"" + std::string(1 << 20, 'a') + "\"}"));
}

TEST(LiveStream, ZeroRateFailsBeforeSpawning)
{
    FakeBridge fake("live");
    auto session = LiveStreamSession::open(std::nullopt, 0);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "live stream: sample_rate must be > 0");
    // An empty log fits a bridge that was not started: the rate is checked before the spawn.
    EXPECT_EQ(fake.logged(), "");
}

TEST(LiveStream, EventsInOrderThroughFinish)
{
    QuietHome home;
    // Puts a line of 2 MiB ahead of the first event. The reader has to drop it and carry on with
    // the next line, otherwise the three early events would not arrive.
    ScopedEnv junk("PALAVO_FAKE_BRIDGE_JUNK", std::to_string(2 << 20));
    FakeBridge fake("live", "{\"event\":\"ready\"}\n{\"event\":\"partial\",\"text\":\"he\"}\n{\"event\":\"final\",\"text\":\"he was\"}\n",
        "{\"event\":\"end\"}\n{\"ok\":true,\"text\":\"he was\"}\n{\"event\":\"partial\",\"text\":\"never read\"}\n");
    auto session = MUST(LiveStreamSession::open("en", 16000));
    // In live mode the fake prints these lines before it reads PCM, so they can be collected while
    // the input is still open.
    auto early = wait_for_events(session, 3);
    ASSERT_EQ(early.size(), 3u);
    EXPECT_EQ(early[0].kind, Kind::Ready);
    EXPECT_EQ(early[1].kind, Kind::Partial);
    EXPECT_EQ(early[2].kind, Kind::Final);
    // An empty write succeeds and adds nothing to the sample count.
    MUST(session.write_pcm({}));
    std::vector<float> tick(640, 0.25f);
    MUST(session.write_pcm(tick));
    MUST(session.write_pcm(tick));
    EXPECT_EQ(session.samples_written(), 1280u);
    auto rest = MUST(std::move(session).finish());
    // The reader stops at the response, so the partial printed after it does not show up.
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].kind, Kind::End);
    EXPECT_EQ(rest[1].kind, Kind::Response);
    EXPECT_TRUE(rest[1].ok);
    auto log = fake.logged();
    // The locale "en" given to open reaches the bridge as "en-US".
    EXPECT_NE(log.find("request={\"protocol_version\":1,\"command\":\"stream\",\"locale\":\"en-US\",\"contextual_strings\":["), std::string::npos) << log;
    EXPECT_NE(log.find("\"allow_download\":true}\n"), std::string::npos) << log;
    EXPECT_NE(log.find("header={\"rate\":16000,\"channels\":1}\n"), std::string::npos);
    // Two writes of 640 samples make 1280, and at four bytes per float the bridge receives 5120
    // bytes.
    EXPECT_NE(log.find("pcm_bytes=5120\n"), std::string::npos) << log;
}

TEST(LiveStream, ErrorEventEndsTheReader)
{
    auto events = events_at_finish("live", "{\"event\":\"error\"}\n{\"ok\":true}\n");
    // The error event is the last one read, so the "ok" line behind it is not reported. The finish
    // itself still succeeds, because the bridge exits with status 0.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Error);
    EXPECT_EQ(events[0].error, "stream error");
}

TEST(LiveStream, BridgeGoneWriteFailsSessionStillFinishes)
{
    GoneBridge gone;
    ASSERT_FALSE(gone.written);
    EXPECT_EQ(gone.written.error().message(), "write live stream PCM frames");
    // Samples are counted once a write has succeeded, so the failed one leaves the count at zero.
    EXPECT_EQ(gone.session.samples_written(), 0u);
    auto events = MUST(std::move(gone.session).finish());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Response);
    EXPECT_FALSE(events[0].ok);
    EXPECT_EQ(events[0].error, "gone");
}

TEST(LiveStream, AWriteThatMeetsTheExitedBridgeLeavesItsLastAnswerForThePoll)
{
    GoneBridge gone;
    ASSERT_FALSE(gone.written);
    // No wait here: the failed write itself lets the bridge's answer arrive.
    auto events = gone.session.poll_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Response);
    EXPECT_EQ(events[0].error, "gone");
    // The poll has already handed over the answer, and the finish does not repeat it.
    EXPECT_TRUE(MUST(std::move(gone.session).finish()).empty());
}

TEST(LiveStream, ABridgeThatClosesItsOutputBeforeItExitsIsWaitedFor)
{
    // This mode closes stdout and exits 300 ms later with status 0. Taking the end of output as
    // the end of the process and killing it there would turn this success into a failure.
    auto events = events_at_finish("slow-exit", "{\"event\":\"ready\"}\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Ready);
}

TEST(LiveStream, ABridgeThatStopsReadingFailsTheWriteOnTimeAndIsStopped)
{
    QuietHome home;
    {
        FakeBridge fake("hang"); // reads the request line, then nothing
        // The 200 ms is the write timeout. The fake stays alive without reading, so the pipe fills
        // up and the write cannot end by itself.
        auto session = MUST(LiveStreamSession::open(std::nullopt, 16000, std::chrono::milliseconds(200)));
        std::vector<float> big(1 << 18, 0.0f); // more than a pipe holds
        auto written = session.write_pcm(big);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().is(ErrorKind::timeout)) << written.error().to_string();
        EXPECT_EQ(written.error().to_string(), "write live stream PCM frames: the bridge read nothing for 200 ms");
        EXPECT_EQ(session.samples_written(), 0u);
        // The timeout has closed the input, so a further write fails at once without waiting
        // another 200 ms.
        EXPECT_EQ(session.write_pcm(big).error().message(), "live stream: stdin already closed");
        auto finished = std::move(session).finish();
        ASSERT_FALSE(finished);
        // The status shows that the bridge was killed, since the fake in this mode would not have
        // ended by itself.
        EXPECT_EQ(finished.error().to_string(), "Apple STT bridge (live stream) exited with status signal: 9 (SIGKILL)");
    }
    // The bridge lock is free again.
    FakeBridge fake("live", "{\"event\":\"ready\"}\n", "{\"ok\":true,\"text\":\"x\"}\n");
    auto again = MUST(LiveStreamSession::open(std::nullopt, 16000));
    EXPECT_EQ(MUST(std::move(again).finish()).back().kind, Kind::Response);
}

TEST(LiveStream, ABridgeThatDiesWithoutItsAnswerFailsTheFinish)
{
    QuietHome home;
    FakeBridge fake("die");
    auto session = MUST(LiveStreamSession::open(std::nullopt, 16000));
    auto finished = std::move(session).finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().to_string(), "Apple STT bridge (live stream) exited with status exit status: 3");
}

// A finish that fails still hands over what the bridge said before it died.
TEST(LiveStream, ABridgeThatDiesAfterAFinalKeepsTheFinal)
{
    QuietHome home;
    FakeBridge fake("die", "{\"event\":\"final\",\"text\":\"he was\"}\n");
    auto session = MUST(LiveStreamSession::open(std::nullopt, 16000));
    std::vector<LiveStreamEvent> events;
    // finish_into fills a vector owned by the caller, so the events survive even when the result
    // is an error. The plain finish returns them inside its result and has nowhere to put them on
    // failure.
    auto finished = std::move(session).finish_into(events);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().to_string(), "Apple STT bridge (live stream) exited with status exit status: 3");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Final);
    EXPECT_EQ(events[0].text, "he was");
}

// A flood of hypotheses reaches the take as the newest one: a partial that a
// later partial supersedes is never queued beside it.
TEST(LiveStream, AFloodOfPartialsArrivesAsTheNewestOne)
{
    QuietHome home;
    ScopedEnv partials("PALAVO_FAKE_BRIDGE_PARTIALS", "20000");
    FakeBridge fake("live", "{\"event\":\"partial\",\"text\":\"early\"}\n{\"event\":\"final\",\"text\":\"early\"}\n",
        "{\"event\":\"final\",\"text\":\"all\"}\n{\"ok\":true,\"text\":\"early all\"}\n");
    auto session = MUST(LiveStreamSession::open(std::nullopt, 16000));
    // Taking the first two events out of the queue before the flood leaves the finish with just
    // what comes after the input ends.
    auto early = wait_for_events(session, 2);
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0].kind, Kind::Partial);
    EXPECT_EQ(early[1].kind, Kind::Final);
    auto rest = MUST(std::move(session).finish());
    // The 20,000 partials p0 to p19999 shrink to the last one. A final does not replace the
    // partial before it, so that partial is still delivered ahead of "all".
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].kind, Kind::Partial);
    EXPECT_EQ(rest[0].text, "p19999");
    EXPECT_EQ(rest[1].kind, Kind::Final);
    EXPECT_EQ(rest[1].text, "all");
    EXPECT_EQ(rest[2].kind, Kind::Response);
}

// Partials after the end of input that only revise the words are no
// progress: a bridge that keeps revising its hypothesis and never gives a
// final is stopped at the quiet limit, long before its answer would come.
TEST(LiveStream, PartialsAfterTheInputDoNotHoldTheFinishOpen)
{
    // 200 partials at 50 ms apart last 10 s, twenty times the quiet limit. Without a step they
    // carry no segments, so nothing in them shows movement through the audio.
    RevisingBridge bridge("200", std::nullopt, "{\"event\":\"final\",\"text\":\"late\"}\n{\"ok\":true,\"text\":\"late\"}\n");
    auto session = bridge.open();
    std::vector<LiveStreamEvent> events;
    auto finished = std::move(session).finish_into(events);
    ASSERT_FALSE(finished) << "the bridge's answer after 10 s of partials was awaited";
    // Only the start of the message is compared, which leaves open how the stopped process ended.
    EXPECT_THAT(finished.error().to_string(), ::testing::StartsWith("Apple STT bridge (live stream) exited with status "));
    // A final or a response here would mean that the late answer had been waited for.
    for (auto const& event : events)
        EXPECT_EQ(event.kind, Kind::Partial) << event.text;
}

// A recogniser still decoding its backlog after the input ended moves on
// through the audio with each partial: it is waited for past the quiet limit.
TEST(LiveStream, PartialsThatReachFurtherIntoTheAudioKeepTheFinishWaiting)
{
    // 40 partials at 50 ms apart take 2 s, four times the quiet limit, so the finish succeeds only
    // if each step forward in the audio restarts the wait.
    RevisingBridge bridge("40", "50", "{\"event\":\"final\",\"text\":\"caught up\"}\n{\"ok\":true,\"text\":\"caught up\"}\n");
    auto session = bridge.open();
    // Two seconds of audio: the partials' words end at 0.05 s, 0.1 s, … 2 s.
    MUST(session.write_pcm(std::vector<float>(32000, 0.0f)));
    auto events = MUST(std::move(session).finish());
    // The partials are merged here as well, leaving p39, the final and the response.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "p39");
    EXPECT_EQ(events[1].kind, Kind::Final);
    EXPECT_EQ(events[1].text, "caught up");
    EXPECT_EQ(events[2].kind, Kind::Response);
}

TEST(LiveStream, DroppedSessionStopsTheBridgeAndFreesTheLock)
{
    QuietHome home;
    FakeBridge fake("hang");
    {
        auto session = MUST(LiveStreamSession::open(std::nullopt, 16000));
    }
    // The first session was dropped without a finish while its bridge hung. Opening a second one
    // works only if the drop has released the lock.
    auto again = MUST(LiveStreamSession::open(std::nullopt, 16000));
    SUCCEED();
}

TEST(LiveStream, SpawnFailureReleasesTheLock)
{
    QuietHome home;
    ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", "/nonexistent/bridge");
    auto failed = LiveStreamSession::open(std::nullopt, 16000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to spawn Apple STT bridge for live stream '/nonexistent/bridge'");
    // Points the same variable at a program that exists. The open that follows needs the lock, so
    // it would not succeed if the failed spawn had kept it.
    FakeBridge fake("hang");
    MUST(LiveStreamSession::open(std::nullopt, 16000));
}

} // namespace
} // namespace palavo::apple_stt
