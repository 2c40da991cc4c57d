/*
 * Pins the exact results of the production replay helpers by calling them with small hand-made
 * inputs. Audio and sidecar cases write their files into a temporary directory of their own, while
 * the event cases build a vector of engine events in memory and pass it to one function that
 * counts, parses or projects it. Error texts are compared word for word, so rewording one of them
 * in the library fails a test here. The tests share no state: a case that needs a ledger or a sink
 * creates it locally, and they can run in whatever order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <palavo/audio/wav.h>
#include <palavo/production_replay/production_replay.h>
#include <palavo/production_replay/tail_patch_receipt_text.h>
#include <palavo/testing/testing.h>

namespace {

using namespace palavo;
using namespace palavo::production_replay;
namespace ev = pipeline::events;

TEST(ReplaySessionId, TagsAndTheNameRule)
{
    EXPECT_EQ(replay_session_id(std::string("take-12345678"), std::nullopt, std::nullopt, 1), "replay-take-12345678-r1");
    // The mask keeps the low 24 bits of the hash, which fit six hex digits, and the zero padding
    // keeps small values at six as well. The device name itself, with its space, stays out of the
    // id.
    auto const device = fmt::format("d{:06x}", fnv1a32("MacBook Mic") & 0xFFFFFFu);
    EXPECT_EQ(replay_session_id(std::string("sid-abcdefgh"), true, std::string("MacBook Mic"), 1), "replay-sid-abcdefgh-lon-" + device + "-r1");
    // The tags are optional parts between the session id and the run number: true gives "-lon",
    // false gives "-loff", and nullopt leaves the tag out altogether, as in the first case above.
    EXPECT_EQ(replay_session_id(std::string("sid-abcdefgh"), false, std::nullopt, 3), "replay-sid-abcdefgh-loff-r3");
    // FNV-1a's published check values.
    EXPECT_EQ(fnv1a32(""), 2166136261u);
    EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
    // 78 characters: the candidate passes 80, so the id takes the UUID form.
    for (auto const& id : { std::optional<std::string>(std::string(78, 'a')), std::optional<std::string>() }) {
        // The long id would give 7 ("replay-") + 78 + 3 ("-r1") = 88 characters. A missing session
        // id has nothing to build on and ends in the same form.
        auto const replay = replay_session_id(id, std::nullopt, std::nullopt, 1);
        EXPECT_TRUE(replay.starts_with("replay-")) << replay;
        // Seven characters of prefix and the 36 of a UUID in text form, 32 hex digits and 4
        // hyphens. The form carries no run suffix, so run 1 cannot be read back from it.
        EXPECT_EQ(replay.size(), 7u + 36u) << replay;
    }
}

TEST(ReplayAudio, MonoSixteenBitIsAnArchiveReadAtItsOwnScale)
{
    palavo::testing::TempDir dir;
    std::vector<std::int16_t> mono { 32767, -32768, 0, 16384 };
    ASSERT_TRUE(audio::write_wav_i16(dir / "mono.wav", mono, 16000));
    auto loaded = load_replay_audio(dir / "mono.wav", dir.path());
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_TRUE(loaded->recorder_archive);
    EXPECT_EQ(loaded->sample_rate, 16000u);
    ASSERT_EQ(loaded->samples.size(), 4u);
    EXPECT_EQ(loaded->samples[0], 1.0f);
    EXPECT_EQ(loaded->samples[1], -1.0f); // -32768 / 32767 clamps into range
    // Exact equality holds only if the loader divides by 32767 as well. A divisor of 32768 would
    // give exactly 0.5 here and fail.
    EXPECT_EQ(loaded->samples[3], 16384.0f / 32767.0f);

    // Four values over two channels are two frames. The file has the same rate and sample width as
    // the mono one, so the channel count alone takes it off the archive path.
    std::vector<std::int16_t> stereo { 1000, -1000, 2000, -2000 };
    ASSERT_TRUE(audio::write_wav_file(dir / "stereo.wav", stereo, 16000, 2));
    auto general = load_replay_audio(dir / "stereo.wav", dir.path());
    ASSERT_TRUE(general) << general.error().to_string();
    EXPECT_FALSE(general->recorder_archive);

    // A valid WAV without samples has to come back as an error, so callers of a successful load
    // can count on at least one sample.
    ASSERT_TRUE(audio::write_wav_i16(dir / "empty.wav", std::vector<std::int16_t> {}, 16000));
    auto empty = load_replay_audio(dir / "empty.wav", dir.path());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "replay audio contains no samples");
}

// The chunk is a tenth of the rate, 44100 / 10 = 4410. At a rate of 4 the integer division gives
// 0, which is raised to 1, because a chunk of zero samples would never move forward through the
// audio.
TEST(ReplayChunks, AHundredMillisecondsAtLeastOneSample)
{
    EXPECT_EQ(replay_chunk_samples(16000), 1600u);
    EXPECT_EQ(replay_chunk_samples(44100), 4410u);
    EXPECT_EQ(replay_chunk_samples(4), 1u);
}

TEST(SessionSidecars, OnlyRegularFilesOfThatSession)
{
    palavo::testing::TempDir dir;
    // The sessions directory does not exist yet. That counts as a session without sidecars, not as
    // an error.
    auto none = session_sidecars(dir.path(), "take-12345678");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    fs::create_directories(dir / "sessions");
    palavo::testing::write_file(dir / "sessions" / "take-12345678.replay-card.json", "{}");
    palavo::testing::write_file(dir / "sessions" / "take-12345678.decision-trail.jsonl", "");
    // This id is one digit longer and starts with the wanted one, so comparing the bare id as a
    // prefix would wrongly pick the file up.
    palavo::testing::write_file(dir / "sessions" / "take-123456789.replay-card.json", "{}");
    // The link's name fits the session and its target is a regular file. It is left out only if
    // the check looks at the link itself and does not follow it.
    fs::create_symlink(dir / "sessions" / "take-12345678.replay-card.json", dir / "sessions" / "take-12345678.link");
    auto found = session_sidecars(dir.path(), "take-12345678");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    // The result is sorted by name, "decision" before "replay", although the files were created
    // the other way round. Directory iteration promises no order of its own.
    EXPECT_EQ((*found)[0].filename(), "take-12345678.decision-trail.jsonl");
    EXPECT_EQ((*found)[1].filename(), "take-12345678.replay-card.json");
}

// Builds a final with a single segment, so that segment's start and end are the whole window of
// the utterance.
pipeline::EngineEvent final_event(std::uint64_t id, float start, float end)
{
    ev::UtteranceFinal final;
    final.utterance_id = id;
    final.segments.push_back({ "w", start, end, std::nullopt });
    return final;
}

TEST(FinalWindows, CountsOverlapsAndRepeatedIds)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::vector<pipeline::EngineEvent> events;
        // Read in order as finals, distinct ids, repeated ids and overlaps. Two finals with id 7
        // give { 2, 1, 1, 0 }. Windows that only touch at 2.0 do not overlap. An empty window (1.5
        // to 1.5) or a NaN bound still counts as a final but takes no part in overlaps, and the
        // normalized notice adds an overlap without any final.
        FinalWindowCounts expected;
    } const cases[] = {
        { "overlap", { final_event(1, 1.0f, 2.0f), final_event(2, 1.5f, 3.0f) }, { 2, 2, 0, 1 } },
        { "touching", { final_event(1, 1.0f, 2.0f), final_event(2, 2.0f, 3.0f) }, { 2, 2, 0, 0 } },
        { "repeated id", { final_event(7, 1.0f, 2.0f), final_event(7, 5.0f, 6.0f) }, { 2, 1, 1, 0 } },
        { "no window", { final_event(1, 1.0f, 2.0f), final_event(2, 1.5f, 1.5f), final_event(3, nan, 2.0f) }, { 3, 3, 0, 0 } },
        { "normalized notice", { ev::Warning { "apple_final_window_overlap_normalized", "" } }, { 0, 0, 0, 1 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(count_final_windows(c.events), c.expected) << c.name;
}

TEST(ReplaySettle, ASinkStillHeldPastTheDeadlineFailsTheRun)
{
    auto sink = std::make_shared<int>(1);
    // The copy keeps a second owner alive, so the wait has to run its full 30 ms, looking again
    // every 5 ms, before it fails.
    auto lane = sink; // a lane that never lets go
    auto held = wait_sole_holder(sink, std::chrono::milliseconds(30), std::chrono::milliseconds(5));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().to_string(), "replay sink still shared after the retained formatter deadline");
    // A lane that lets go before the deadline settles the run.
    std::thread release([&] { lane.reset(); });
    auto settled = wait_sole_holder(sink, std::chrono::minutes(5), std::chrono::milliseconds(1));
    release.join();
    EXPECT_TRUE(settled);
    // The longest limit does not overflow the clock.
    EXPECT_TRUE(wait_sole_holder(sink, std::chrono::steady_clock::duration::max(), std::chrono::milliseconds(1)));
}

// The floor is inclusive: 0.5 is kept and 0.4 gives no threshold at all instead of being raised to
// 0.5. A float holds 0.5 exactly, so the comparison at the edge is reliable.
TEST(OverlaySilence, HalfASecondIsTheFloor)
{
    EXPECT_EQ(overlay_silence_threshold(0.4f), std::nullopt);
    EXPECT_EQ(overlay_silence_threshold(0.5f), std::optional<float>(0.5f));
    EXPECT_EQ(overlay_silence_threshold(std::nullopt), std::nullopt);
}

} // namespace

namespace {

// Wraps each text in a warning with the receipt's code, keeping the order given, since the order
// decides which receipt counts as the latest.
std::optional<streaming::TailPatchSessionReceipt> decode(std::vector<std::string> const& texts)
{
    std::vector<pipeline::EngineEvent> events;
    for (auto const& text : texts)
        events.push_back(ev::Warning { "tail_patch_session_receipt", text });
    return tail_patch_receipt_from_events(events);
}

TEST(TailPatchReceiptText, LaneFieldsBalanceAndTheLatestNoticeWins)
{
    // Balanced, as each submitted patch has one outcome: 2 applied + 1 skipped + 0 timed out + 0
    // abandoned = 3 submitted.
    std::string const lane = "armed=true submitted=3 applied=2 skipped=1 timed_out=0 abandoned=0";
    auto plain = decode({ lane + " drain=completed" });
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->armed);
    EXPECT_EQ(plain->submitted, 3u);
    // A receipt without the overcount field still reads, and the count is then zero.
    EXPECT_EQ(plain->overcount, 0u);
    EXPECT_EQ(plain->drain, streaming::TailPatchDrainDisposition::Completed);
    EXPECT_EQ(plain->conservation, std::nullopt);
    struct Case {
        std::string name;
        std::string text;
        // Whether the text yields a receipt. Applied 3 + skipped 1 is 4 against 3 submitted, so
        // that text is refused until overcount=1 accounts for the extra one. A missing or unknown
        // drain and a field of the wrong type refuse the whole receipt, not just that field.
        bool reads;
    } const cases[] = {
        { "no drain", lane, false },
        { "unknown drain", lane + " drain=finished", false },
        { "unbalanced", "armed=true submitted=3 applied=3 skipped=1 timed_out=0 abandoned=0 drain=completed", false },
        { "balanced by the overcount", "armed=true submitted=3 applied=3 skipped=1 timed_out=0 abandoned=0 overcount=1 drain=completed", true },
        { "armed not a boolean", "armed=1 submitted=0 applied=0 skipped=0 timed_out=0 abandoned=0 drain=not_armed", false },
        { "a counter not a number", "armed=false submitted=x applied=0 skipped=0 timed_out=0 abandoned=0 drain=not_armed", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode({ c.text }).has_value(), c.reads) << c.name;

    // Both notices are valid on their own. The second replaces the first as a whole, so armed
    // turns false and nothing of the earlier counters is merged in.
    auto latest = decode({ lane + " drain=completed",
        "armed=false submitted=0 applied=0 skipped=0 timed_out=0 abandoned=0 drain=not_armed observations_admitted=4 "
        "observations_refused_by_reason=a:1,b:2 first_covered_sample=- last_covered_sample=90" });
    ASSERT_TRUE(latest);
    EXPECT_FALSE(latest->armed);
    ASSERT_TRUE(latest->conservation);
    EXPECT_EQ(latest->conservation->revision, 4u);
    EXPECT_EQ(latest->conservation->refusals, (pipeline::ReasonMap { { "a", 1 }, { "b", 2 } }));
    // A lone "-" stands for no value. It differs from a missing field, as the conservation part is
    // still present around it.
    EXPECT_EQ(latest->conservation->first_covered_sample, std::nullopt);
    EXPECT_EQ(latest->conservation->last_covered_sample, std::optional<std::uint64_t>(90));
}

} // namespace

namespace {

TEST(OverlayProjection, NoLedgerStepIsNoDeliverableText)
{
    ledger::SharedLedger ledger;
    // Neither event puts text into the ledger: the warning is unrelated and the final carries no
    // segments. The projection must then report an error and not return an empty string.
    std::vector<pipeline::EngineEvent> events { ev::Warning { "a", "b" }, ev::UtteranceFinal {} };
    auto text = project_ledger_text(ledger, events);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().to_string(), "production ledger projection produced no deliverable text");
}

// Direct transcripts build the document only with the seal ledger off, and
// Apple's only while Apple live is on, as the emitter's reducer takes them.
TEST(OverlayProjection, DirectTranscriptsCountOnlyWhereTheSettingsLetThemIn)
{
    using P = ledger::ObservationProducer;
    // Gives each transcript a span of 100 from its start, so the two below cover 0 to 100 and 200
    // to 300 and neither competes with the other for the same stretch.
    auto const direct = [](P producer, std::uint64_t start, std::string text) {
        return ev::DirectTranscript { { producer, start, 0, ledger::OccurrenceIdentity("s", 1, start, start + 100) }, std::move(text), 1 };
    };
    std::vector<pipeline::EngineEvent> const events { direct(P::Apple, 0, "hello"), direct(P::CloudLive, 200, "there"),
        ev::DirectTranscriptEnd { 1, "s" } };
    struct Case {
        DocumentModes modes;
        // nullopt means the projection must fail. With Apple live off only the cloud transcript is
        // left, and with the seal ledger on neither gets in, so no text remains.
        std::optional<std::string> text;
    } const cases[] = {
        { { .seal_ledger_enabled = false, .apple_live_enabled = true }, "hello there" },
        { { .seal_ledger_enabled = false, .apple_live_enabled = false }, "there" },
        { { .seal_ledger_enabled = true, .apple_live_enabled = true }, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.modes.seal_ledger_enabled << c.modes.apple_live_enabled);
        // A fresh ledger for each row, so text projected for one combination of settings cannot
        // show up in the next.
        ledger::SharedLedger ledger;
        auto text = project_document_text(ledger, events, c.modes);
        if (c.text) {
            ASSERT_TRUE(text) << text.error().to_string();
            EXPECT_EQ(*text, *c.text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().to_string(), "production ledger projection produced no deliverable text");
        }
    }
}

} // namespace
