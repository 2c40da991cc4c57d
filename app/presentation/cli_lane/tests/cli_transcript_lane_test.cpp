// The lane's rows: which are written when, in which key order, with which
// sequence, and what a failed append leaves behind.
#include <palavo/presentation/cli_transcript_lane.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::presentation {
namespace {

using pipeline::TranscriptSegment;
using ::testing::HasSubstr;

// Stands in for the bus by keeping each row in memory. The append captures this, so the bus has to
// stay in place and outlive the lane; the tests therefore declare it first.
struct RecordingBus {
    std::vector<std::string> lines;
    bool fail { false };

    BusAppend append()
    {
        return [this](std::string_view payload) -> Result<void> {
            // Read on each call, so a test can switch failure on and off between two rows of the
            // same lane.
            if (fail)
                return err(ErrorKind::io, "File too large");
            lines.emplace_back(payload);
            return {};
        };
    }

    // Parses into the key-sorting json type, which is enough for looking up values but says
    // nothing about key order. A row that was not written makes at() throw.
    nlohmann::json row(std::size_t i) const { return nlohmann::json::parse(lines.at(i)); }
};

// Constant time makes emitted_at predictable: these milliseconds format as
// 2026-12-11T14:40:00.123000Z, with the fraction padded to microseconds.
SystemTime fixed_clock() { return from_unix_ms(1'797'000'000'123); }

CliTranscriptLane lane_on(RecordingBus& bus)
{
    return CliTranscriptLane("0b6c0a52-1b1e-4bb5-9d36-5f0c2f7b9e11", "/bus.jsonl", bus.append(), fixed_clock);
}

TEST(CliTranscriptLane, StartedSealedEndedInSequenceWithTheFixedKeyOrder)
{
    RecordingBus bus;
    auto lane = lane_on(bus);
    ASSERT_TRUE(lane.publish_sealed("Hello there.", { { "hello there", 0.5f, 1.25f, std::nullopt } }));
    ASSERT_TRUE(lane.publish_ended(TranscriptSessionEndReason::Completed));
    // Two calls give three rows, because publish_sealed writes the missing started row itself.
    ASSERT_EQ(bus.lines.size(), 3u);
    // Compared as raw text, since parsing would lose the key order that this test fixes.
    EXPECT_EQ(bus.lines[1],
        R"({"schema":"palavo.transcript.v1","sequence":2,"session_id":"0b6c0a52-1b1e-4bb5-9d36-5f0c2f7b9e11","mode":"dictation",)"
        R"("utterance_id":null,"emitted_at":"2026-12-11T14:40:00.123000Z","status":"transcript_sealed","sample_rate_hz":null,)"
        R"("capture_epoch":null,"sample_start":null,"sample_end":null,"audio_start_seconds":0.5,"audio_end_seconds":1.25,)"
        R"("text":"Hello there.","phase":"formatted","can_paste":false,"can_insert":false,"can_copy":true,)"
        R"("can_retranscribe":false,"can_format":false,"can_send_to_agent":false,"terminal":false,)"
        R"("segments":[{"text":"hello there","start_ts":0.5,"end_ts":1.25,"confidence":null}],)"
        R"("source":"cli_file_verdict","rendered_text":"Hello there."})");
    EXPECT_EQ(bus.row(0)["status"], "session_started");
    EXPECT_EQ(bus.row(0)["sequence"], 1);
    EXPECT_FALSE(bus.row(0).contains("rendered_text"));
    auto ended = bus.row(2);
    EXPECT_EQ(ended["sequence"], 3);
    EXPECT_EQ(ended["status"], "session_ended");
    EXPECT_EQ(ended["end_reason"], "completed");
    EXPECT_EQ(ended["phase"], "formatted");
    EXPECT_EQ(ended["terminal"], true);
    EXPECT_FALSE(ended.contains("rendered_text"));
    // Ended once only.
    ASSERT_TRUE(lane.publish_ended(TranscriptSessionEndReason::Completed));
    EXPECT_EQ(bus.lines.size(), 3u);
}

TEST(CliTranscriptLane, DraftsAccumulateTheRenderedText)
{
    RecordingBus bus;
    auto lane = lane_on(bus);
    // The middle segment is only spaces, so this window yields two drafts, and the padding around
    // "a" must be gone from its row.
    std::vector<TranscriptSegment> const window { { " a ", 0, 1, std::nullopt }, { "  ", 1, 2, std::nullopt },
        { "b", 2, 3, std::nullopt } };
    ASSERT_TRUE(lane.publish_drafts(window));
    // A second window continues the utterance numbers and the rendered text of the first.
    ASSERT_TRUE(lane.publish_drafts(std::vector<TranscriptSegment> { { "c", 3, 4, std::nullopt } }));
    ASSERT_EQ(bus.lines.size(), 4u);
    std::vector<std::string> rendered, texts;
    for (std::size_t i = 1; i < 4; ++i) {
        // Row 0 is the started row, so drafts 1 to 3 sit at the index equal to their utterance
        // number.
        EXPECT_EQ(bus.row(i)["utterance_id"], i);
        rendered.push_back(bus.row(i)["rendered_text"]);
        texts.push_back(bus.row(i)["text"]);
    }
    EXPECT_EQ(rendered, (std::vector<std::string> { "a", "a b", "a b c" }));
    EXPECT_EQ(texts, (std::vector<std::string> { "a", "b", "c" }));
    // Row 2 is "b", which keeps its own start of 2; the blank segment's span from 1 to 2 appears
    // in no row.
    EXPECT_EQ(bus.row(2)["audio_start_seconds"], 2);
    EXPECT_EQ(segment_texts(window), (std::vector<std::string> { "a", "b" }));
}

TEST(CliTranscriptLane, FailureBeforeAnyDraftWritesNothingAfterDraftsEndsAsFailed)
{
    RecordingBus quiet;
    auto untouched = lane_on(quiet);
    // Nothing was started, so ending reports success and leaves the bus empty.
    ASSERT_TRUE(untouched.publish_ended(TranscriptSessionEndReason::TranscriptionFailed));
    EXPECT_TRUE(quiet.lines.empty());

    RecordingBus bus;
    auto lane = lane_on(bus);
    ASSERT_TRUE(lane.publish_drafts(std::vector<TranscriptSegment> { { "a", 0, 1, std::nullopt } }));
    ASSERT_TRUE(lane.publish_ended(TranscriptSessionEndReason::TranscriptionFailed));
    auto ended = bus.row(bus.lines.size() - 1);
    EXPECT_EQ(ended["end_reason"], "transcription_failed");
    EXPECT_EQ(ended["phase"], "error");
    EXPECT_EQ(ended["terminal"], true);
    // The draft "a" is still in the rendered text, so it can be copied although the transcription
    // failed.
    EXPECT_EQ(ended["can_copy"], true);
}

TEST(CliTranscriptLane, SealWithoutSegmentsHasNullSpanAndNoSegmentsKey)
{
    RecordingBus bus;
    auto lane = lane_on(bus);
    // An empty verdict is still sealed and still starts the session, which puts the sealed row at
    // index 1.
    ASSERT_TRUE(lane.publish_sealed("", {}));
    auto sealed = bus.row(1);
    EXPECT_TRUE(sealed["audio_start_seconds"].is_null());
    EXPECT_TRUE(sealed["audio_end_seconds"].is_null());
    EXPECT_FALSE(sealed.contains("segments"));
    EXPECT_EQ(sealed["can_copy"], false);
}

TEST(CliTranscriptLane, FailedWriteKeepsTheSequenceAndRetriesTheStart)
{
    RecordingBus bus;
    auto lane = lane_on(bus);
    bus.fail = true;
    auto failed = lane.publish_started();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().to_string(), HasSubstr("File too large"));
    // The refused row took no number and did not mark the session as started.
    EXPECT_EQ(lane.last_sequence(), 0u);
    EXPECT_FALSE(lane.started());
    bus.fail = false;
    // Sealing tries the start again: the started row gets sequence 1, the number the failed
    // attempt had, and the sealed row gets 2.
    ASSERT_TRUE(lane.publish_sealed("x", {}));
    EXPECT_EQ(bus.row(0)["sequence"], 1);
    EXPECT_EQ(bus.row(0)["status"], "session_started");
    EXPECT_EQ(lane.last_sequence(), 2u);
}

TEST(CliTranscriptLane, LongRowsAreHandedOverWholeForTheBusToChunk)
{
    RecordingBus bus;
    auto lane = lane_on(bus);
    // The text goes into the row twice, as text and as rendered_text, so this single row is longer
    // than 1,200,000 bytes. Two lines on the bus, started and sealed, show that the lane does not
    // split it.
    ASSERT_TRUE(lane.publish_sealed(std::string(600000, 'x'), {}));
    ASSERT_EQ(bus.lines.size(), 2u);
    EXPECT_EQ(bus.row(1)["text"].get<std::string>().size(), 600000u);
    EXPECT_EQ(lane.last_sequence(), 2u);
}

} // namespace
} // namespace palavo::presentation
