/*
 * Checks what the trail writes while a ledger is being used, how its values are converted and
 * formatted, and how a trail file is read back as whole lines. A sink is opened for a session and
 * epoch in a temporary folder, ledger calls and direct records add lines to it, and it is closed
 * before the file is read. The order of calls in the golden test is part of its expected output.
 * The resulting fixture also serves the torn-file test here and the tests in
 * trail_reader_test.cpp.
 */
#include <palavo/decision_trail/ledger_decision_trail.h>
#include <palavo/decision_trail/session_file_lines.h>
#include <palavo/decision_trail/trail_sink.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/energy/capture_energy.h>
#include <palavo/testing/testing.h>

namespace palavo::decision_trail {
namespace {

using palavo::testing::TempDir;
using ledger::testing::ScriptedWordAdmission;
using ledger::testing::evidence_for;
using Json = nlohmann::json;

// The session name decides the trail's file name, and the same name has to be in the sink and the
// occurrences for their lines to meet in one file.
constexpr char take[] = "take-0100";

OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1) { return { take, epoch, start, end }; }

energy::AcousticSpeechEvidence speech(std::vector<std::pair<std::uint64_t, std::uint64_t>> const& ranges, std::uint64_t reach)
{
    return ledger::testing::speech_evidence(take, ranges, reach);
}

std::string fixture_path() { return std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/every_event.trail.jsonl"; }

TEST(TrailRecords, AFileWithEveryEventKindMatchesTheGoldenFile)
{
    TempDir temp;
    std::uint64_t clock = 0;
    // The clock advances by 1000 on each call and so gives repeatable times. An additional clock
    // reading anywhere would shift the later ones and change the golden text.
    auto sink = TrailSink::open_in(temp.path(), take, 1, { [&] { return clock += 1000; }, {} });
    ASSERT_TRUE(sink) << sink.error().to_string();
    auto trail = std::make_shared<LedgerDecisionTrail>();
    // Handing in the trail lets ledger calls write their own lines. The fixed wall time keeps real
    // time out of the run.
    AcousticLedger ledger(LedgerDeps { {}, trail, {}, [] { return std::int64_t(1'767'000'000'000); }, {} });
    auto const a = occ(0, 16000);
    auto const apple = ObservationIdentity { ObservationProducer::Apple, 1, 0, a };

    ASSERT_TRUE(ledger.qualify(evidence_for(a), { "v3@16000hz", 0.5, 160 }).is_qualified());
    // Two producers are scheduled and only Apple returns, so the frontier lines show a partly
    // answered state.
    ledger.schedule_frontier(a, { ObservationProducer::Apple, ObservationProducer::Whisper });
    ledger.note_frontier_return(a, ObservationProducer::Apple);
    ledger.record_non_mutating_input(apple, { TrailNonMutatingInput::Refuse { RefuseReasonCode::EmptyLabel } });
    ledger.refuse_replacement(apple, "", RefuseReasonCode::EmptyLabel);
    ScriptedWordAdmission::commit_label(ledger, { ObservationProducer::Apple, 1, 1, a }, "dzień");
    ASSERT_TRUE(ledger.require_text_recovery(a));
    // The occurrence ends at 16000 while speech runs to 20000. The 4000 samples left over give the
    // coverage diagnostics something to report.
    ASSERT_TRUE(ledger.record_seal_coverage(ledger.assess_seal_coverage(take, 1, speech({ { 0, 20000 } }, 32000), 1600)));

    auto const b = occ(20000, 24000);
    ASSERT_TRUE(ledger.qualify(evidence_for(b), { "v3@16000hz", 0.5, 160 }).is_qualified());
    ledger.schedule_frontier(b, { ObservationProducer::Apple });
    ScriptedWordAdmission::commit_label(ledger, { ObservationProducer::Apple, 3, 1, b }, "jak");
    ledger.note_frontier_return(b, ObservationProducer::Apple);
    ledger.record_speech_evidence(speech({ { 0, 24000 } }, 32000));
    auto const lexicon = ObservationIdentity { ObservationProducer::Lexicon, 4, 0, b };
    // Taking slot 0 relies on the label committed to this occurrence just above. The rule's input
    // matches that label, so the rewrite has a real target, and it happens before the occurrence
    // is sealed.
    auto rewritten = ledger.rewrite_dictionary_slots(lexicon, { { SlotTarget::from(ledger.slots_of(b).at(0)), { "r-jak", { "jak" }, "Jak" } } });
    ASSERT_TRUE(rewritten.has_value());
    ASSERT_TRUE(ledger.seal(b));

    auto const whisper = ObservationIdentity { ObservationProducer::Whisper, 2, 0, a };
    TrailSlotInput words;
    words.operation = TrailSlotInput::Operation::Words;
    // The two pins divide the occurrence at 8000. Only the first has a decode range, so the golden
    // line holds a pin with those keys and one without.
    WordPin pin(0, 8000, "dzień");
    pin.decode_start = 0;
    pin.decode_end = 16000;
    words.words = saved_pins({ pin, WordPin(8000, 16000, "dobry") });
    auto trace = SlotTrace::open(ledger, whisper, words, "word-policy/v1");
    ASSERT_TRUE(trace.is_open());
    // Finishing consumes the trace, writes the slot end and hands back the value it was given, so
    // a caller can wrap its return value in it.
    EXPECT_EQ(SlotTrace::finish(std::move(trace), 7, ledger), 7);

    // These events have no ledger call behind them here and are recorded directly. The first
    // argument supplies the session and epoch, while the event carries its own range, here 16000
    // to 32000.
    record(a, TrailEvent::decode_skipped_no_speech(occ(16000, 32000), TrailSpeechEvidence::from_evidence(speech({}, 32000))));
    record(a, TrailEvent::decode_work(whisper, occ(16000, 32000), TrailSpeechEvidence::from_evidence(speech({ { 20000, 24000 } }, 32000)), true));
    WordTrial trial { 3, a, { SlotTarget { apple, 0, 16000 } }, { a }, 500000, true };
    record(a, TrailEvent::word_trial_opened(trial));
    record(a, TrailEvent::word_trial_closed({ trial, "trial_confirmed" }));
    record_projection(a, 4, 5, "replace", { "apple-1-1-1" });
    ledger.state(); // nothing else
    // Destroying the sink completes the file, so it must happen before the read below. Otherwise
    // the closing lines would be absent from the text.
    sink->reset();

    auto const text = palavo::testing::read_file(temp / "sessions" / "take-0100.trail.jsonl");
    // The variable counts as set even when it is empty. In such a run the comparison below reads
    // back what was just written, so the output is checked against the older fixture only when the
    // variable is unset.
    if (std::getenv("PALAVO_UPDATE_FIXTURES"))
        palavo::testing::write_file(fixture_path(), text);
    EXPECT_EQ(text, palavo::testing::read_file(fixture_path()));

    std::set<std::string> kinds;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto value = Json::parse(line);
        EXPECT_EQ(value["schema"], "palavo.decision-trail.v3");
        EXPECT_EQ(value["session"], take);
        EXPECT_EQ(value["capture_epoch"], 1);
        kinds.insert(value["kind"].get<std::string>());
    }
    // One more event kind needs a call above and a new count here, as well as in the reader's
    // test.
    EXPECT_EQ(kinds.size(), 17u);
}

TEST(TrailRecords, WithoutATrailNothingIsTracedAndFinishReturnsTheResult)
{
    AcousticLedger ledger;
    // Epoch 9 has no open sink. The trace stays closed, yet finishing it still returns the result,
    // so callers need no branch for a missing trail.
    auto const whisper = ObservationIdentity { ObservationProducer::Whisper, 2, 0, occ(0, 100, 9) };
    auto trace = SlotTrace::open(ledger, whisper, {});
    EXPECT_FALSE(trace.is_open());
    EXPECT_EQ(SlotTrace::finish(std::move(trace), std::string("kept"), ledger), "kept");
}

TEST(TrailRecords, PinsConvertBothWays)
{
    WordPin with(1, 2, "a");
    with.decode_start = 0;
    with.decode_end = 10;
    with.surface_rewritten = true;
    std::vector<WordPin> const pins { with, WordPin(3, 4, "b") };
    auto const saved = saved_pins(pins);
    // The first pin has its decode range and rewrite flag set, the second has neither. Equality
    // after the round trip shows that unset values don't come back as zeros.
    EXPECT_EQ(word_pins(saved), pins);
    TrailSlotInput input;
    input.words = saved;
    auto line = to_json_line({ take, 1, 0, TrailEvent::slot_start(TrailSlotStart { .input = input }) });
    auto value = Json::parse(line)["operation"]["input"]["words"];
    EXPECT_EQ(value[0]["decode_sample_start"], 0);
    // A start of 0 is written for the first pin, while an unset one leaves the key out, so the two
    // remain distinguishable in the file.
    EXPECT_FALSE(value[1].contains("decode_sample_start"));
    EXPECT_FALSE(value[1].contains("decode_sample_end"));
}

TEST(TrailRecords, OptionalMembersAreNullOrLeftOutAsTheFormatSays)
{
    // An admission input without a non-mutating answer leaves the key out.
    TrailDecision decision;
    decision.input = TrailAdmission {};
    auto value = Json::parse(to_json_line({ take, 1, 0, TrailEvent::decision(decision) }))["decision"];
    EXPECT_FALSE(value["input"].contains("non_mutating"));
    EXPECT_TRUE(value["input"]["capture_rate_hz"].is_null());
    for (auto const* reserved : { "revision_before", "revision_after", "scheduled_ns", "returned_ns", "transferred_ns" })
        EXPECT_TRUE(value[reserved].is_null()) << reserved;

    // Speech evidence that was not observed has no observed sample count.
    energy::AcousticSpeechEvidence unobserved;
    unobserved.identity = { take, 1 };
    unobserved.availability = energy::AcousticAvailability::discontinuous(900);
    auto speech = Json::parse(to_json_line({ take, 1, 0,
        TrailEvent::decode_skipped_no_speech(occ(0, 10), TrailSpeechEvidence::from_evidence(unobserved)) }))["speech"];
    EXPECT_TRUE(speech["observed_samples"].is_null());

    // The anchor form keeps its anchors in order, each with its flag, and leaves the rest to the caller.
    energy::SpeechAnchorEvidence anchors;
    anchors.identity = { take, 1 };
    anchors.availability = energy::AcousticAvailability::observed(32000);
    // The two anchors differ in range and flag, so a swapped order or a flag attached to the wrong
    // range would be noticed. The second becomes the pair of the occurrence 300 to 400 and true.
    anchors.anchors = { { { take, 1 }, 100, 200, false }, { { take, 1 }, 300, 400, true } };
    auto const anchor = TrailAnchorEvidence::from_evidence(anchors);
    EXPECT_EQ(anchor.observed_samples, 32000u);
    EXPECT_EQ(anchor.availability, "observed");
    ASSERT_EQ(anchor.anchors.size(), 2u);
    EXPECT_EQ(anchor.anchors[1], std::pair(occ(300, 400), true));
    EXPECT_FALSE(anchor.capture_end.has_value());
    EXPECT_TRUE(anchor.quiet_fences.empty());

    // A slot end without recovery leaves the key out.
    auto const end = to_json_line({ take, 1, 0, TrailEvent::slot_end({}) });
    // The search text has word_choices directly after the opening brace, so a recovery key written
    // before it would break the match.
    EXPECT_NE(end.find(R"("kind":"slot_end","operation":{"word_choices":[],)"), std::string::npos) << end;
}

TEST(TrailRecords, ASlotEndCountsOnlyWhatTheOperationAdded)
{
    TempDir temp;
    auto sink = TrailSink::open_in(temp.path(), "take-0101", 1);
    ASSERT_TRUE(sink);
    AcousticLedger ledger;
    OccurrenceIdentity const a { "take-0101", 1, 0, 16000 };
    auto const apple = ObservationIdentity { ObservationProducer::Apple, 1, 1, a };
    ScriptedWordAdmission::commit_label(ledger, apple, "stare");
    auto const lexicon = ObservationIdentity { ObservationProducer::Lexicon, 2, 0, a };
    // The first label is committed before the trace opens and the second while it is open. The
    // start therefore shows the old text with first ordinal 1, and the end reports one decision,
    // not two.
    auto trace = SlotTrace::open(ledger, lexicon, {});
    ASSERT_TRUE(trace.is_open());
    ScriptedWordAdmission::commit_label(ledger, lexicon, "nowe");
    EXPECT_EQ(SlotTrace::finish(std::move(trace), 3, ledger), 3);
    // The path is copied while the sink still exists, since the next line destroys it.
    auto const path = (*sink)->path();
    sink->reset();
    std::istringstream in(palavo::testing::read_file(path));
    std::vector<Json> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 5u);
    auto const& start = lines[1]["operation"];
    auto const& end = lines[2]["operation"];
    EXPECT_EQ(start["first_ordinal"], 1);
    EXPECT_EQ(start["source_slots"][0]["text"], "stare");
    EXPECT_EQ(end["first_ordinal"], 1);
    EXPECT_EQ(end["decisions"], 1);
    EXPECT_EQ(end["result_slots"][0]["text"], "nowe");
}

} // namespace
} // namespace palavo::decision_trail

namespace palavo::decision_trail {
namespace {

TEST(SessionFileLines, ATornLastLineIsSkipped)
{
    // The fixture trail as a writer killed at various points would leave it.
    auto const text = palavo::testing::read_file(fixture_path());
    ASSERT_FALSE(text.empty());
    auto const all = decision_trail::whole_lines(text);
    ASSERT_GT(all.lines.size(), 2u);
    EXPECT_EQ(all.torn_bytes, 0u);
    // Starting the search at size - 2 steps over the final line feed. In "ab\ncd\n", with 6 bytes,
    // it starts at 4, finds the feed at 2 and gives 3, where the last line begins.
    auto const last_start = text.rfind('\n', text.size() - 2) + 1;
    struct Case {
        char const* name;
        std::size_t cut;
        std::size_t lines;
        std::size_t torn;
    } const cases[] = {
        { "mid last line", last_start + 7, all.lines.size() - 1, 7 },
        { "right after a line feed", last_start, all.lines.size() - 1, 0 },
        { "mid first line", 10, 0, 10 },
        { "nothing written", 0, 0, 0 },
    };
    palavo::testing::TempDir temp;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = temp / "take-0100.trail.jsonl";
        palavo::testing::write_file(path, text.substr(0, c.cut));
        auto read = decision_trail::read_session_file_lines(path);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->lines.size(), c.lines);
        EXPECT_EQ(read->torn_bytes, c.torn);
        // With exceptions turned off, a failed parse yields a discarded value, so a partial line
        // that slipped through is reported with its text.
        for (auto const& line : read->lines)
            EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << line;
    }
    // A FIFO in the file's place is refused at once, and so is a link.
    auto fifo = temp / "fifo.trail.jsonl";
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
    // that did this would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(decision_trail::read_session_file_lines(fifo));
    // The link leads to a valid trail, so the refusal can't come from the contents.
    std::filesystem::create_symlink(fixture_path(), temp / "link.trail.jsonl");
    EXPECT_FALSE(decision_trail::read_session_file_lines(temp / "link.trail.jsonl"));
}

} // namespace
} // namespace palavo::decision_trail
