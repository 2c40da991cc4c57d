/*
 * Runs LiveCloudAsrSession against a scripted WebSocket gateway and checks how it numbers commits,
 * matches finals to them, filters revisions and repeats, and ends or fails. A typical session test
 * writes a script, opens a session through `SessionWorld`, pushes audio, commits at the pushed
 * position and drains until the expected number of events has come. Positions are capture samples
 * at 16000 Hz, so one millisecond is 16 samples. The gateway answers in its own time, so
 * `drain_until` polls and tests assert the batch size before they read it.
 */
#include <palavo/asr_session/cloud/session.h>

#include <gtest/gtest.h>

#include "gateway_world.h"

namespace palavo::asr_session {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A scripted gateway answering each flush (and the end's commit) with `on_commit`'s
// messages, then the end with the session's end.
std::shared_ptr<WebSocketScript> gateway(std::function<std::vector<std::string>(std::string const& commit_id, std::size_t nth)> on_commit,
    bool answer_end = true)
{
    // Shared through a pointer because `std::function` copies its target; copies of the script
    // then still number commits in one series. The first commit is 0.
    auto count = std::make_shared<std::size_t>(0);
    return std::make_shared<WebSocketScript>([on_commit, count, answer_end](Message const& message, std::size_t) {
        std::vector<Action> out;
        auto type = type_of(message);
        // An end that carries a commit id also commits the remaining audio, so it is answered like
        // a flush; an end without one gets no transcript.
        if (type == "flush" || (type == "end" && !field_of(message, "commit_id").empty()))
            for (auto& text : on_commit(field_of(message, "commit_id"), (*count)++))
                out.push_back(Action::text(std::move(text)));
        // Comes after the transcripts, so the session sees its last final before the end.
        if (type == "end" && answer_end)
            out.push_back(Action::text(R"({"type":"end"})"));
        return out;
    });
}

struct SessionWorld : GatewayWorld {
    std::unique_ptr<LiveCloudAsrSession> open(std::shared_ptr<WebSocketScript> script, CloudSessionLimits limits = {},
        std::uint32_t rate = 16000)
    {
        server.enqueue(Reply::websocket_scripted(std::move(script)));
        auto made = LiveCloudAsrSession::create(transport(ws_url(), "", limits), limits);
        EXPECT_TRUE(made);
        EXPECT_TRUE((*made)->open({ "take-1", "pl", rate }));
        return std::move(*made);
    }
};

// Drains until `count` events arrived (or the time-out).
std::vector<AsrSessionEvent> drain_until(LiveCloudAsrSession& session, std::size_t count, std::chrono::milliseconds timeout = 20s)
{
    std::vector<AsrSessionEvent> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        // A drain can bring several events at once, so the result may be longer than `count`; on a
        // time-out it is shorter, which the size assertion in the caller catches.
        for (auto& event : session.drain())
            out.push_back(std::move(event));
        if (out.size() < count)
            std::this_thread::sleep_for(1ms);
    }
    return out;
}

std::vector<float> tone(std::size_t samples) { return std::vector<float>(samples, 0.25f); }

TEST(CloudSessionValues, PcmConversionAndRanges)
{
    // Samples scale by 32768 and are clamped to 16 bits: 0.5 gives 16384, 1.0 would give 32768 and
    // stops at 32767, and -2.0 stops at -32768.
    std::vector<float> samples { -1.0f, 0.5f, 1.0f, -2.0f, 0.0f, -0.5f };
    auto pcm = samples_to_pcm_s16le(samples);
    auto at = [&](std::size_t i) {
        return static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) | static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8);
    };
    EXPECT_EQ(at(0), -32768);
    EXPECT_EQ(at(1), 16384);
    EXPECT_EQ(at(2), 32767);
    EXPECT_EQ(at(3), -32768);
    EXPECT_EQ(at(4), 0);
    EXPECT_EQ(at(5), -16384);

    // The end must lie after the start, a negative start or an infinite end is refused, and 120
    // seconds still passes while 120.5 does not.
    EXPECT_TRUE(AudioRange::make(0.0f, 120.0f));
    EXPECT_FALSE(AudioRange::make(0.0f, 120.5f));
    EXPECT_FALSE(AudioRange::make(1.0f, 1.0f));
    EXPECT_FALSE(AudioRange::make(-0.1f, 1.0f));
    EXPECT_FALSE(AudioRange::make(0.0f, std::numeric_limits<float>::infinity()));
    EXPECT_EQ(AudioRange::from_capture_samples(16000, 32000, 16000)->end(), 2.0f);
    EXPECT_FALSE(AudioRange::from_capture_samples(0, 1, 0));

    SeenEventIds seen(2);
    EXPECT_TRUE(seen.insert("a"));
    EXPECT_FALSE(seen.insert("a"));
    EXPECT_TRUE(seen.insert("b"));
    EXPECT_TRUE(seen.insert("c")); // forgets "a"
    EXPECT_TRUE(seen.insert("a"));
    EXPECT_FALSE(SessionId::make("  "));
}

TEST(CloudSession, CommitsAreNumberedAndMatchedToFinals)
{
    SessionWorld world;
    auto script = gateway([](std::string const& id, std::size_t) {
        return std::vector<std::string> { fmt::format(
            R"({{"type":"transcript.final","text":"ala ma","commit_id":"{}","words":[{{"word":"ala","start_ms":100,"end_ms":400}},{{"word":"ma","start_ms":900,"end_ms":1200}}]}})", id) };
    });
    auto session = world.open(script);
    ASSERT_TRUE(session->push_audio(tone(16000)));
    ASSERT_TRUE(session->commit(16000));
    ASSERT_TRUE(session->commit(16000)); // nothing new: nothing sent
    // 15999 lies behind the last commit and 16001 goes past the audio pushed; neither attempt
    // changes the pending list checked below.
    EXPECT_EQ(session->commit(15999).error(), AsrSessionError::protocol);
    EXPECT_EQ(session->commit(16001).error(), AsrSessionError::protocol);
    ASSERT_EQ(session->pending_commits().size(), 1u);
    EXPECT_EQ(session->pending_commits()[0], (PendingCommit { "pl-commit-1", 0, 16000 }));

    auto events = drain_until(*session, 1);
    ASSERT_EQ(events.size(), 1u);
    auto const& final = std::get<AsrFinal>(events[0]).transcript;
    ASSERT_TRUE(final.commit);
    EXPECT_EQ(final.commit->commit_id, "pl-commit-1");
    EXPECT_EQ(final.commit->match, CommitMatchKind::by_id);
    EXPECT_EQ(final.commit->commit_start, 0u);
    EXPECT_EQ(final.commit->commit_end, 16000u);
    ASSERT_EQ(final.commit->words.size(), 2u);
    // Times become capture samples at 16 per millisecond: 100 to 400 ms is 1600 to 6400. The
    // second word's 1200 ms would be 19200 and is cut to 16000, which adds one to `clamped_words`.
    EXPECT_EQ(final.commit->words[0], (CaptureWord { "ala", std::nullopt, 1600, 6400 }));
    EXPECT_EQ(final.commit->words[1], (CaptureWord { "ma", std::nullopt, 14400, 16000 })); // clamped at the commit's end
    EXPECT_EQ(final.commit->clamped_words, 1u);
    EXPECT_EQ(final.range, AudioRange::from_capture_samples(0, 16000, 16000));
    EXPECT_EQ(final.session_id, "take-1");

    // The final commit at the committed position sends the end without an id.
    ASSERT_TRUE(session->close());
    // The server receives on its own side, so the test waits for all four messages before
    // comparing them. The repeated commit left no second flush.
    EXPECT_TRUE(script->wait_for_messages(4));
    auto messages = script->messages();
    std::vector<std::string> types;
    for (auto const& m : messages)
        types.push_back(type_of(m));
    EXPECT_EQ(types, (std::vector<std::string> { "set", "chunk", "flush", "end" }));
    EXPECT_EQ(messages.back().payload, R"({"type":"end"})");
}

TEST(CloudSession, OversizedSliceDropsTheFrameAndLaterFinalsPlaceNoWords)
{
    SessionWorld world;
    // The final carries no commit id, and its range of 0 to 1600 samples fits the commit. After a
    // dropped frame it is still matched as the oldest pending one, not by range.
    auto script = gateway([](std::string const&, std::size_t) {
        return std::vector<std::string> { R"({"type":"transcript.final","text":"x","start_ms":0,"end_ms":100,"words":[{"word":"x","start_ms":0,"end_ms":100}]})" };
    });
    auto session = world.open(script);
    EXPECT_EQ(session->push_audio(tone(38401)).error(), AsrSessionError::backpressure);
    EXPECT_TRUE(session->frame_dropped());
    EXPECT_EQ(session->sent_samples(), 38401u); // the capture clock keeps counting
    ASSERT_TRUE(session->push_audio(tone(1600)));
    // 38401 refused plus 1600 accepted samples make 40001: positions count captured audio, whether
    // or not it was sent.
    ASSERT_TRUE(session->commit(40001));
    auto events = drain_until(*session, 1);
    ASSERT_EQ(events.size(), 1u);
    auto const& commit = *std::get<AsrFinal>(events[0]).transcript.commit;
    EXPECT_TRUE(commit.words.empty());
    EXPECT_TRUE(commit.no_words_placed);
    EXPECT_TRUE(commit.frame_dropped_earlier);
    EXPECT_FALSE(commit.range_mismatch); // the server's clock is not trusted any more
    EXPECT_EQ(commit.match, CommitMatchKind::oldest_pending);
    ASSERT_EQ(session->protocol_notices().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<DroppedFrameNotice>(session->protocol_notices()[0]));
    EXPECT_EQ(session->push_audio(std::vector<float> { 0.0f, std::nanf("") }).error(), AsrSessionError::protocol);
    EXPECT_EQ(session->push_audio({}).error(), AsrSessionError::protocol);
}

TEST(CloudSession, NormalisationTable)
{
    // Each commit is answered by the messages of its row; the session's events are checked in order.
    SessionWorld world;
    std::vector<std::vector<std::string>> const answers = {
        // 1: equal revision is stale; a lower one too.
        { R"({"type":"transcript.partial","event_id":"p1","session_id":"take-1","utterance_id":7,"revision":3,"text":"a"})",
            R"({"type":"transcript.partial","event_id":"p2","session_id":"take-1","utterance_id":7,"revision":3,"text":"b"})",
            R"({"type":"transcript.partial","event_id":"p1","session_id":"take-1","utterance_id":7,"revision":4,"text":"dup id"})",
            R"({"type":"transcript.final","event_id":"f1","session_id":"take-1","utterance_id":7,"revision":4,"text":"a b"})" },
        // 2: a final for a finalised utterance is stale; a foreign session is protocol; the range mismatch.
        { R"({"type":"transcript.final","event_id":"f2","session_id":"take-1","utterance_id":7,"revision":9,"text":"late"})",
            R"({"type":"transcript.partial","event_id":"x1","session_id":"other","utterance_id":8,"revision":1,"text":"x"})",
            R"({"type":"transcript.final","event_id":"f3","session_id":"take-1","utterance_id":8,"revision":1,"text":"b","start_ms":1000,"end_ms":3500})" },
        // 3: a partial with only one time is protocol; usage and an error event pass.
        { R"({"type":"transcript.partial","event_id":"p3","session_id":"take-1","utterance_id":9,"revision":1,"text":"c","start_ms":5})",
            R"({"type":"session.usage","event_id":"u1","session_id":"take-1","audio_ms":2500,"billable_units":3})",
            R"({"type":"session.error","event_id":"e1","session_id":"take-1","utterance_id":9,"code":"timeout"})",
            R"({"type":"transcript.final","event_id":"f4","session_id":"take-1","utterance_id":9,"revision":2,"text":"c"})" },
    };
    // Row n answers commit n, counted from 0; later commits get no reply.
    auto script = gateway([&answers](std::string const&, std::size_t nth) { return nth < answers.size() ? answers[nth] : std::vector<std::string> {}; });
    auto session = world.open(script);
    ASSERT_TRUE(session->push_audio(tone(16000)));
    ASSERT_TRUE(session->commit(16000));
    // Four messages yield two events. p2 repeats revision 3 and is stale; the second p1 is dropped
    // for its event id although its revision 4 is newer. It does not use up that revision, so the
    // final with revision 4 still passes.
    auto first = drain_until(*session, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(std::get<AsrPartial>(first[0]).transcript.text, "a");
    EXPECT_EQ(std::get<AsrFinal>(first[1]).transcript.text, "a b");
    EXPECT_EQ(session->stale_events(), 1u);
    EXPECT_EQ(session->duplicate_events(), 1u);

    ASSERT_TRUE(session->push_audio(tone(16000)));
    ASSERT_TRUE(session->commit(32000));
    // f2 is stale despite revision 9, because utterance 7 already has its final. The message for
    // another session becomes an error event with utterance 0, not 8, and f3 is the second event.
    auto second = drain_until(*session, 2);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(std::get<AsrError>(second[0]).code, AsrSessionError::protocol);
    EXPECT_EQ(std::get<AsrError>(second[0]).utterance_id, 0u);
    auto const& ranged = *std::get<AsrFinal>(second[1]).transcript.commit;
    // No id: the server range 16000..56000 is not inside a commit, so the oldest pending one.
    EXPECT_EQ(ranged.match, CommitMatchKind::oldest_pending);
    ASSERT_TRUE(ranged.range_mismatch);
    // The server's 1000 to 3500 ms are samples 16000 to 56000, while commit 2 ends at 32000; the
    // final is kept and the difference reported.
    EXPECT_EQ(*ranged.range_mismatch, (CommitRangeMismatch { "pl-commit-2", 16000, 32000, 16000, 56000, 16000 }));
    // Counts p2 from the first batch and f2 from this one.
    EXPECT_EQ(session->stale_events(), 2u);

    ASSERT_TRUE(session->push_audio(tone(16000)));
    ASSERT_TRUE(session->commit(48000));
    // All four messages of the third row surface, and the errors do not end the session: the final
    // for utterance 9 still arrives after the malformed partial and the timeout.
    auto third = drain_until(*session, 4);
    ASSERT_EQ(third.size(), 4u);
    EXPECT_EQ(std::get<AsrError>(third[0]).code, AsrSessionError::protocol);
    EXPECT_EQ(std::get<AsrUsage>(third[1]).audio_seconds, 2.5);
    EXPECT_EQ(std::get<AsrUsage>(third[1]).billable_units, 3u);
    EXPECT_EQ(std::get<AsrError>(third[2]).code, AsrSessionError::transport); // the gateway's timeout
    EXPECT_EQ(std::get<AsrError>(third[2]).utterance_id, 9u);
    EXPECT_EQ(std::get<AsrFinal>(third[3]).transcript.commit->commit_id, "pl-commit-3");
    // Sequence ids rise across every event.
    std::uint64_t last = 0;
    for (auto const* batch : { &first, &second, &third })
        for (auto const& event : *batch) {
            // Starting from 0 means that the first id must be at least 1. Strict growth is what
            // `SessionIngest` needs, since it accepts only sequences above the last.
            EXPECT_GT(sequence_id(event), last);
            last = sequence_id(event);
        }
}

TEST(CloudSession, FinalInsideACommitsServerRangeMatchesThatCommit)
{
    SessionWorld world;
    // Answers only the second flush, with a final for the first commit's time range.
    auto script = gateway([](std::string const&, std::size_t nth) {
        // The silence after the first flush leaves two commits pending, so the match has a real
        // choice.
        if (nth == 0)
            return std::vector<std::string> {};
        // 0 to 1000 ms is samples 0 to 16000, which lie inside commit 1. The second message has
        // neither id nor times and takes the oldest commit left, which is commit 2.
        return std::vector<std::string> { R"({"type":"transcript.final","text":"one","start_ms":0,"end_ms":1000})",
            R"({"type":"transcript.final","text":"two"})" };
    });
    auto session = world.open(script);
    ASSERT_TRUE(session->push_audio(tone(16000)));
    ASSERT_TRUE(session->commit(16000));
    ASSERT_TRUE(session->push_audio(tone(16000)));
    ASSERT_TRUE(session->commit(32000));
    auto events = drain_until(*session, 2);
    ASSERT_EQ(events.size(), 2u);
    auto const& one = *std::get<AsrFinal>(events[0]).transcript.commit;
    EXPECT_EQ(one.commit_id, "pl-commit-1");
    EXPECT_EQ(one.match, CommitMatchKind::by_server_range);
    EXPECT_FALSE(one.range_mismatch);
    auto const& two = *std::get<AsrFinal>(events[1]).transcript.commit;
    EXPECT_EQ(two.commit_id, "pl-commit-2");
    EXPECT_EQ(two.match, CommitMatchKind::oldest_pending);
}

TEST(CloudSession, CloseEndsWithTheGatewaysEnd)
{
    SessionWorld world;
    auto script = gateway([](std::string const& id, std::size_t) {
        return std::vector<std::string> { fmt::format(R"({{"type":"transcript.final","text":"end","commit_id":"{}"}})", id) };
    });
    auto session = world.open(script);
    ASSERT_TRUE(session->push_audio(tone(8000)));
    // The 8000 samples were never committed, so `close` commits them itself: the end carries
    // `pl-commit-1`, and the final that answers it can still be drained after the session has
    // ended.
    ASSERT_TRUE(session->close());
    EXPECT_EQ(session->state(), LiveCloudAsrSession::State::ended);
    auto events = drain_until(*session, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AsrFinal>(events[0]).transcript.commit->commit_id, "pl-commit-1");
    EXPECT_EQ(field_of(script->messages().back(), "commit_id"), "pl-commit-1");
    EXPECT_EQ(session->close().error(), AsrSessionError::protocol);
    EXPECT_EQ(session->push_audio(tone(10)).error(), AsrSessionError::protocol);
}

TEST(CloudSession, CloseAgainstAHostileGateway)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> on_end; // answered to the end, before anything else
        bool forever;
        AsrSessionError expected;
    };
    Case const cases[] = {
        { "never ends", {}, false, AsrSessionError::transport },
        { "endless events", {}, true, AsrSessionError::backpressure },
    };
    for (auto const& c : cases) {
        SessionWorld world;
        auto script = std::make_shared<WebSocketScript>([forever = c.forever](Message const& message, std::size_t) {
            if (type_of(message) == "end" && forever)
                return std::vector { Action::forever(R"({"type":"transcript","text":"again"})") };
            return std::vector<Action> {};
        });
        CloudSessionLimits limits;
        // Each case has to fail by its own limit. 300 ms lets the silent gateway run into the
        // deadline quickly; 20 s keeps the deadline out of the way, so the endless stream fails by
        // backpressure instead.
        limits.close_deadline = c.forever ? 20s : 300ms;
        auto session = world.open(script, limits);
        ASSERT_TRUE(session->push_audio(tone(1600)));
        EXPECT_EQ(session->close().error(), c.expected) << c.name;
        EXPECT_EQ(session->state(), LiveCloudAsrSession::State::failed);
        // The failure is also an event for the lane (partials still queued may follow it).
        auto events = session->drain();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](AsrSessionEvent const& e) {
            auto const* error = std::get_if<AsrError>(&e);
            // Utterance 0 marks an error of the session as a whole.
            return error && error->code == c.expected && error->utterance_id == 0;
        })) << c.name;
    }
}

TEST(CloudSession, GatewayDroppedMidTakeSurfacesAsAnError)
{
    SessionWorld world;
    auto script = std::make_shared<WebSocketScript>([](Message const& message, std::size_t) {
        // Drops the connection on the first audio message, after the open has succeeded.
        return type_of(message) == "chunk" ? std::vector { Action::drop() } : std::vector<Action> {};
    });
    auto session = world.open(script);
    // The push itself succeeds; the loss shows up only later, as a transport error from the drain.
    // From then on the failed session answers a push with protocol, not transport.
    ASSERT_TRUE(session->push_audio(tone(1600)));
    auto events = drain_until(*session, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<AsrError>(events[0]).code, AsrSessionError::transport);
    EXPECT_EQ(session->state(), LiveCloudAsrSession::State::failed);
    EXPECT_EQ(session->push_audio(tone(10)).error(), AsrSessionError::protocol);
}

} // namespace
} // namespace palavo::asr_session
