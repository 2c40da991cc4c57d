/*
 * Tests the JSON form of TakeTruth cards in both directions: which keys and number forms are
 * written, what is read back, and how bad input is refused. full_card supplies a densely filled
 * card and write turns it into text; the refusal tests parse that text into a tree, break one
 * thing and expect the whole parse to fail. Other tests cover sparse cards, timestamps and a
 * golden file of written text. The two tests that count warnings share a log capture, so each
 * empties it before parsing.
 */
#include <palavo/take_truth/take_truth.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/message_json.h>
#include <palavo/testing/build_paths.h>
#include <palavo/testing/json_keys.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::take_truth {
namespace {

using Json = nlohmann::ordered_json;
using palavo::testing::keys_of;

// Sets mostly non-default values, so that a field lost in writing or reading shows up as a
// difference. The values need not make sense together: the evidence is "unavailable" beside a full
// ledger. The refusal tests index the first decision, serial, seal, island, shaping, revision and
// edit, so those lists must not become empty. The golden file also contains this card, so a
// changed value here changes the expected text there.
TakeTruth full_card()
{
    TakeTruth card;
    card.source = "live";
    card.engine = "whisper";
    card.mode = "dictation";
    card.fallback_class = "cloud";
    card.fallback_used = true;
    // 0.1 has no exact binary form. Widened to double it would print as 0.10000000149011612, which
    // makes it a good probe for the shortest float output.
    card.vad_speech_pct = 0.1f;
    card.no_speech_reason = "vad";
    card.avg_logprob = -0.25f;
    card.confidence_flags = { TranscriptionConfidenceFlag::VeryLowSpeech };
    card.sparkline = "▁▂";
    card.commit_trigger = "stop";
    card.display_status = "final";
    card.engine_mode = "gpu";
    card.fine_sparkline = "▃";
    card.fine_hop_ms = 20;
    card.energy_sparkline = "▄";
    card.energy_hop_ms = 40;
    card.segments = { TranscriptSegment { "hello", 0.5f, 1.25f, std::nullopt } };
    card.words = { WordPin { "hello", 8000, 16000, "apple" } };
    LedgerSummary summary;
    summary.occurrences = 1;
    summary.sealed = true;
    summary.refusals = { "empty_label" };
    LedgerDecisionFact decision;
    decision.ordinal = 0;
    decision.receipt_id = "apple-1-0-0";
    decision.layer = "streaming";
    decision.producer = "apple";
    decision.decision = "refuse";
    decision.occurrence = { "take-1", 1, 8000, 16000 };
    decision.request = 1;
    decision.generation = 0;
    decision.serials = { LedgerSerialFact { 1, "ab", LedgerOccurrenceSpan { "take-1", 1, 8000, 16000 } } };
    decision.refusal = "no_speech_near_span";
    decision.refusal_silence = "below_floor";
    decision.refusal_distance_ms = 120;
    decision.predecessor_ordinal = 3;
    decision.clock_lie = true;
    summary.decisions = { decision };
    // Filled by position, so the order of the struct's fields matters: scope, receipt id, span,
    // sealed spans, no serials, close sample 16000 and the trail ordinals.
    summary.seals = { LedgerSealFact { "occurrence", "seal-occurrence-take-1-1-8000-16000", { "take-1", 1, 8000, 16000 },
        { { "take-1", 1, 8000, 16000 } }, {}, 16000, { 0 } } };
    LedgerCoverageFact coverage;
    coverage.diagnostics = CoverageDiagnostics { "take-1", 1, { OccurrenceIdentity { "take-1", 1, 0, 100 } }, {} };
    coverage.session_id = "take-1";
    coverage.capture_epoch = 1;
    coverage.sample_rate_hz = 16000;
    coverage.speech_samples = 8000;
    coverage.covered_samples = 7000;
    coverage.observed_samples = 32000;
    coverage.status = "unavailable";
    coverage.unavailable_reason = "not_observed";
    coverage.speech_producer = "capture_energy";
    coverage.availability = "observed";
    coverage.max_uncovered_samples = 100;
    coverage.incomplete_threshold_samples = 200;
    coverage.uncovered_speech = { { "take-1", 1, 0, 100 } };
    summary.coverage = coverage;
    // The numbers after the onset and floor levels are zero words outside, then the island list.
    // The one island holds 1 word that starts at sample 10 and ends at 90.
    summary.islands = LedgerIslandsFact { "take-1", 1, 16000, 32000, 400, -30.5f, -60.0f, 0,
        { LedgerIslandFact { energy::SpeechIsland { energy::IslandSilence { 5, ledger::SilenceUnderSpan::BelowFloor },
                                 std::nullopt, 0, 100, 2, 0 },
            1, 10, 90 } } };
    summary.terminal = LedgerTerminalFact { "sealed", std::nullopt, "seal-terminal-take-1-1-0-16000", "terminal" };
    summary.shapings = { LedgerShapingFact { "light-plus-x", "light-plus", { "take-1", 1, 0, 100 }, 1, 2, std::nullopt, true, "00" } };
    summary.manual_revisions = { LedgerManualRevisionFact { "user-edit-x", "take-1", 1, "user-edit", 2, 3, { "s" },
        { { "take-1", 1, 0, 100 } }, "manual-capture-x" } };
    summary.manual_edits = { LedgerManualEditFact { "manual-slot-1-2", { "take-1", 1, 0, 100 }, "seal-x", "manual_human" } };
    card.ledger = summary;
    card.generated_at = "2026-01-02T03:04:05.5+00:00";
    card.session_id = "take-1";
    card.capture_epoch = 1;
    card.ledger_evidence = "unavailable";
    return card;
}

// A failed write is recorded as a test failure and gives empty text, so the caller goes on to fail
// at its own checks and no absent value is read.
std::string write(TakeTruth const& card)
{
    auto text = to_pretty_json(card);
    EXPECT_TRUE(text) << text.error().to_string();
    return text.value_or("");
}

// Equality of the whole card covers all compared fields at once; the text checks below cover what
// equality cannot see, such as number forms and layout.
TEST(TakeTruthJson, FullCardReadsBackEqualAndFloatsStayShortest)
{
    auto const card = full_card();
    auto const text = write(card);
    auto back = parse_take_truth(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, card);
    // The comma belongs to the search: without it a longer number that begins with 0.1 would match
    // too.
    EXPECT_NE(text.find("\"vad_speech_pct\": 0.1,"), std::string::npos);
    EXPECT_NE(text.find("\"onset_threshold_dbfs\": -30.5,"), std::string::npos);
    EXPECT_EQ(text.find('\n', text.size() - 1), std::string::npos); // no final line feed
    // Fixes an indent of two spaces.
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
}

// A missing key has to read as version 1 and not as the current version, or a version 1 card would
// change its version by being read and written again.
TEST(TakeTruthJson, VersionOneIsWrittenWithoutTheKeyAndAbsentKeyReadsAsOne)
{
    TakeTruth card;
    card.schema_version = 1;
    auto const text = write(card);
    EXPECT_EQ(text.find("schema_version"), std::string::npos);
    auto back = parse_take_truth(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->schema_version, 1);
    EXPECT_EQ(*back, card);
}

// The ordered JSON type keeps keys as written, so these comparisons fix the order of the keys as
// well as the set. An unset vad_speech_pct is written as null, while an unset generated_at or
// session_id is left out.
TEST(TakeTruthJson, EmptyCardWritesOnlyTheAlwaysKeys)
{
    TakeTruth card;
    card.ledger = LedgerSummary {};
    // An empty islands fact is set to show that its own list is written as an empty array, while
    // the empty decision and seal lists of the summary are left out.
    card.ledger->islands = LedgerIslandsFact {};
    auto const value = Json::parse(write(card));
    EXPECT_EQ(keys_of(value), (std::vector<std::string> { "schema_version", "source", "engine", "mode", "fallback_class",
                                  "fallback_used", "vad_speech_pct", "no_speech_reason", "avg_logprob", "confidence_flags",
                                  "sparkline", "commit_trigger", "display_status", "ledger" }));
    EXPECT_EQ(value["confidence_flags"], Json::array());
    EXPECT_EQ(value["sparkline"], "");
    EXPECT_TRUE(value["vad_speech_pct"].is_null());
    EXPECT_EQ(keys_of(value["ledger"]), (std::vector<std::string> { "occurrences", "sealed", "refusals", "islands" }));
    EXPECT_EQ(value["ledger"]["islands"]["islands"], Json::array());
    EXPECT_FALSE(value["ledger"]["islands"].contains("onset_threshold_dbfs"));
}

// False is expressed by leaving the key out, so the key appears only when the flag is true. An
// explicit null is no substitute; RefusalTexts expects it to be refused.
TEST(TakeTruthJson, DecisionWithoutClockLieOmitsTheKeyAndReadsFalse)
{
    auto card = full_card();
    card.ledger->decisions[0].clock_lie = false;
    auto const text = write(card);
    EXPECT_FALSE(Json::parse(text)["ledger"]["decisions"][0].contains("clock_lie"));
    auto back = parse_take_truth(text);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->ledger->decisions[0].clock_lie);
}

// Of the three entries the known flag is kept, the unknown string is dropped with a warning, and
// the number is dropped without one, hence a single log line. The card also lacks a sparkline,
// which reads as an empty string.
TEST(TakeTruthJson, ConfidenceFlagsAreReadLeniently)
{
    auto& logs = *palavo::testing::log_capture("warn");
    // Discards what earlier tests logged, so that the count below concerns this parse alone.
    logs.take();
    auto card = R"({"source":"","engine":"","mode":"","fallback_used":false,
        "confidence_flags":["very_low_speech","nonsense",7]})";
    auto back = parse_take_truth(card);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->confidence_flags, (std::vector { TranscriptionConfidenceFlag::VeryLowSpeech }));
    EXPECT_EQ(back->sparkline, "");
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Dropping unknown confidence flag while reading truth.json"), std::string::npos);
    EXPECT_NE(lines[0].find("unknown_flag=nonsense"), std::string::npos);
}

// A hostile card: a flag that carries a forged log line, then thousands of
// unknown flags. One line per warning, and a few warnings in all.
TEST(TakeTruthJson, UnknownFlagsCannotForgeOrFloodTheLog)
{
    auto& logs = *palavo::testing::log_capture("warn");
    logs.take();
    Json card = Json::parse(R"({"source":"","engine":"","mode":"","fallback_used":false})");
    // The flag contains a real line feed. Logged as it is, it would start a second line that looks
    // like a genuine entry, so the log has to show it as a backslash and an n.
    card["confidence_flags"] = Json::array({ "x\n2026-01-01T00:00:00.000000Z ERROR palavo::ledger: forged" });
    for (int i = 0; i < 2000; ++i)
        card["confidence_flags"].push_back(fmt::format("unknown_{}", i));
    ASSERT_TRUE(parse_take_truth(card.dump()));
    auto lines = logs.take();
    // There are 2001 unknown flags: this first one and the 2000 from the loop. Eight are named,
    // and the ninth line sums up the other 2001 - 8 = 1993.
    ASSERT_EQ(lines.size(), 9u);
    for (auto const& line : lines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(lines[0].find("unknown_flag=x\\n2026-01-01"), std::string::npos) << lines[0];
    EXPECT_NE(lines[8].find("Dropped 1993 more unknown confidence flags"), std::string::npos) << lines[8];
}

// One bad field must fail the entire card, with no partial result. The expected text is only
// searched for within the error here; RefusalTexts compares complete messages.
TEST(TakeTruthJson, MalformedCardsFailWholeWithTheProblemNamed)
{
    auto const good = Json::parse(write(full_card()));
    // The edit changes a copy of the good JSON tree, and the label identifies the case when an
    // expectation fails.
    struct Case {
        char const* what;
        std::function<void(Json&)> edit;
        char const* error;
    };
    // The values sit just outside what a field can hold: 70000 does not fit in 16 bits, and 1e39
    // is a valid double but lies above the largest float, about 3.4e38, so it fails when narrowed
    // and not as JSON.
    std::vector<Case> const cases {
        { "no source", [](Json& j) { j.erase("source"); }, "missing field `source`" },
        { "no engine", [](Json& j) { j.erase("engine"); }, "missing field `engine`" },
        { "no mode", [](Json& j) { j.erase("mode"); }, "missing field `mode`" },
        { "no fallback_used", [](Json& j) { j.erase("fallback_used"); }, "missing field `fallback_used`" },
        { "flags not a list", [](Json& j) { j["confidence_flags"] = "very_low_speech"; }, "invalid type" },
        { "null source", [](Json& j) { j["source"] = nullptr; }, "invalid type: null" },
        { "hop too wide", [](Json& j) { j["fine_hop_ms"] = 70000; }, "out of range" },
        { "shaping without break flag", [](Json& j) { j["ledger"]["shapings"][0].erase("sentence_break_before"); },
            "missing field `sentence_break_before`" },
        { "seal without close sample", [](Json& j) { j["ledger"]["seals"][0].erase("vad_close_sample"); },
            "missing field `vad_close_sample`" },
        { "diagnostics without pending list", [](Json& j) { j["ledger"]["coverage"]["diagnostics"].erase("text_recovery"); },
            "missing field `text_recovery`" },
        // A number past the float range is an error, not infinity written back as null.
        { "f32 past its range", [](Json& j) { j["vad_speech_pct"] = 1e39; }, "vad_speech_pct: invalid value: floating point `1e+39` out of range for f32" },
        { "text after a NUL byte", [](Json&) {}, "invalid JSON: NUL byte at offset" },
    };
    for (auto const& c : cases) {
        // A fresh copy for each case keeps the edits from adding up.
        auto edited = good;
        c.edit(edited);
        auto text = edited.dump();
        // No edit of the tree can express this case, so the bytes are appended to the finished
        // text. A parser that stopped at the NUL would see a complete card and accept it.
        if (std::string_view(c.what) == "text after a NUL byte")
            text += std::string(1, '\0') + "{}";
        auto back = parse_take_truth(text);
        ASSERT_FALSE(back) << c.what;
        EXPECT_NE(back.error().to_string().find(c.error), std::string::npos) << c.what << ": " << back.error().to_string();
    }
}

// Three rules of the reader: unknown keys are ignored with whatever they contain, a key given
// twice is an error that names it, and a struct may be given as an array.
TEST(TakeTruthJson, UnknownKeysAreSkippedRepeatedKeysRefusedArraysAccepted)
{
    auto unknown = parse_take_truth(R"({"source":"","engine":"","mode":"","fallback_used":false,"extra":{"x":[1]}})");
    EXPECT_TRUE(unknown);
    // Written as raw text because a JSON tree holds each key once and would lose the repetition.
    auto repeated = parse_take_truth(R"({"source":"","engine":"","mode":"x","mode":"y","fallback_used":false})");
    ASSERT_FALSE(repeated);
    EXPECT_NE(repeated.error().to_string().find("`mode`"), std::string::npos);
    EXPECT_FALSE(parse_take_truth("{\"source\":"));
    auto word = Json::parse(write(full_card()));
    // The elements stand for the fields in order: text, start sample, end sample and pin. All four
    // are needed; RefusalTexts has an array of two being refused.
    word["words"][0] = Json::array({ "hi", 1, 2, "whisper" });
    auto back = parse_take_truth(word.dump());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->words[0], (WordPin { "hi", 1, 2, "whisper" }));
}

// The fraction is left out for a whole second and otherwise has 3, 6 or 9 digits, the fewest that
// lose nothing. 1'000'001'000 ns is one second and one microsecond, so it needs six: ".000001".
TEST(TakeTruthJson, GeneratedAtUsesAZeroOffsetAndTheShortestFraction)
{
    EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(rfc3339_utc(1'500'000'000), "1970-01-01T00:00:01.500+00:00");
    EXPECT_EQ(rfc3339_utc(1'000'001'000), "1970-01-01T00:00:01.000001+00:00");
    EXPECT_EQ(rfc3339_utc(1'767'323'045'000'000'007), "2026-01-02T03:04:05.000000007+00:00");
    // The current time cannot be compared with a fixed text, so only the offset is checked.
    EXPECT_TRUE(generated_now().ends_with("+00:00"));
}

// The card's and the agent's date-times are one form with two zone suffixes:
// every case is written the same by both.
TEST(TakeTruthJson, GeneratedAtIsWrittenAsTheAgentWritesItsTimes)
{
    // The written form has no zone; the loop adds "+00:00" for the card and "Z" for the agent.
    struct Case {
        std::int64_t unix_ns;
        std::string_view written;
    };
    // Negative times must round down to the earlier second: -1 ns is the last nanosecond of 1969,
    // where rounding toward zero would land in 1970 with a negative fraction. The dates cover leap
    // days in 2024 and 2000 and the first of March in 2100, which has no leap day. The last two
    // rows are the largest 64-bit value and the lowest whole second that still fits.
    static constexpr Case cases[] = {
        { 0, "1970-01-01T00:00:00" },
        { 1, "1970-01-01T00:00:00.000000001" },
        { -1, "1969-12-31T23:59:59.999999999" },
        { -500'000'000, "1969-12-31T23:59:59.500" },
        { 999'999'999, "1970-01-01T00:00:00.999999999" },
        { 1'000'000'000, "1970-01-01T00:00:01" },
        { 1'500'000'000, "1970-01-01T00:00:01.500" },
        { 1'000'001'000, "1970-01-01T00:00:01.000001" },
        { 1'767'323'045'000'000'007, "2026-01-02T03:04:05.000000007" },
        { 1'709'251'199'999'000'000, "2024-02-29T23:59:59.999" },
        { 951'825'600'120'000'000, "2000-02-29T12:00:00.120" },
        { 4'107'542'400'000'000'000, "2100-03-01T00:00:00" },
        { 1'483'228'799'999'999'999, "2016-12-31T23:59:59.999999999" },
        { std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854775807" },
        { -9'223'372'036'000'000'000, "1677-09-21T00:12:44" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(rfc3339_utc(c.unix_ns), std::string(c.written) + "+00:00") << c.unix_ns;
        auto const time = SystemTime(std::chrono::nanoseconds(c.unix_ns));
        EXPECT_EQ(agent::format_message_time(time), std::string(c.written) + "Z") << c.unix_ns;
    }
}

// The written forms of a full card, a sparse one and a version-one card, one after another.
TEST(TakeTruthJson, TheWrittenFormsAreTheGoldenFile)
{
    // Holds one default-made entry of several ledger facts, so the golden text shows which keys
    // are written even when nothing is set.
    TakeTruth sparse;
    sparse.ledger = LedgerSummary {};
    sparse.ledger->islands = LedgerIslandsFact {};
    sparse.ledger->decisions = { LedgerDecisionFact {} };
    sparse.ledger->seals = { LedgerSealFact {} };
    sparse.ledger->coverage = LedgerCoverageFact {};
    sparse.ledger->terminal = LedgerTerminalFact {};
    sparse.ledger->manual_revisions = { LedgerManualRevisionFact {} };
    // JSON has no number for infinity, so the golden text settles what is written in its place.
    sparse.vad_speech_pct = std::numeric_limits<float>::infinity();
    // Small enough that the choice between exponent and plain decimals shows in the text.
    sparse.avg_logprob = 1e-7f;
    TakeTruth old;
    old.schema_version = 1;
    // The quotes and the line feed have to be escaped in the output.
    old.source = "replay \"a\"\n";
    std::string written;
    // The writer ends without a line feed, so one is added to separate the cards.
    for (auto const& card : { full_card(), sparse, old })
        written += write(card) + "\n";
    auto const golden = palavo::testing::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / "take_truth.txt");
    // An empty golden file ends the test here, before the comparison.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(written, golden);
}

// What each kind of field refuses, word for word.
TEST(TakeTruthJson, RefusalTexts)
{
    // Error texts name the path from the outermost field inward and leave out list positions, as
    // in "ledger: decisions: serials: occurrence: capture_epoch". A missing field is named in the
    // message itself, after the path of the struct that lacks it.
    auto const good = Json::parse(write(full_card()));
    struct Case {
        std::function<void(Json&)> edit;
        std::string_view error;
    };
    // Several numbers are the first ones out of range: 256 for 8 bits, 4294967296 for 32 bits and
    // -1 for an unsigned field. 1.5 must be refused as a type error, not cut down to 1. For a
    // seal's scope and a coverage status, an unknown word is reported without the field's name,
    // while a wrong type is reported with it.
    Case const cases[] = {
        { [](Json& j) { j["source"] = 1; }, "source: invalid type: integer, expected a string" },
        { [](Json& j) { j["schema_version"] = 256; }, "schema_version: invalid value: integer `256` out of range for `schema_version`" },
        { [](Json& j) { j["fallback_used"] = "yes"; }, "fallback_used: invalid type: string, expected a boolean" },
        { [](Json& j) { j["avg_logprob"] = "low"; }, "avg_logprob: invalid type: string, expected f32" },
        { [](Json& j) { j["confidence_flags"] = nullptr; }, "confidence_flags: invalid type: null, expected a sequence" },
        { [](Json& j) { j["sparkline"] = nullptr; }, "sparkline: invalid type: null, expected a string" },
        { [](Json& j) { j["fine_hop_ms"] = "20"; }, "fine_hop_ms: invalid type: string, expected integer for `fine_hop_ms`" },
        { [](Json& j) { j["segments"] = Json::object(); }, "segments: invalid type: map, expected a sequence" },
        { [](Json& j) { j["words"][0] = Json::array({ "hi", 1 }); }, "words: invalid length 2, expected struct WordPin with 4 elements" },
        { [](Json& j) { j["words"][0]["pin"] = false; }, "words: pin: invalid type: boolean, expected a string" },
        { [](Json& j) { j["ledger"] = 1; }, "ledger: invalid type: integer, expected struct LedgerSummary" },
        { [](Json& j) { j["ledger"]["sealed"] = 1; }, "ledger: sealed: invalid type: integer, expected a boolean" },
        { [](Json& j) { j["ledger"]["refusals"][0] = 1; }, "ledger: refusals: invalid type: integer, expected a string" },
        { [](Json& j) { j["ledger"]["decisions"][0]["clock_lie"] = nullptr; },
            "ledger: decisions: clock_lie: invalid type: null, expected a boolean" },
        { [](Json& j) { j["ledger"]["decisions"][0]["request"] = -1; },
            "ledger: decisions: request: invalid value: integer `-1` out of range for `request`" },
        { [](Json& j) { j["ledger"]["decisions"][0]["serials"][0]["occurrence"]["capture_epoch"] = 1.5; },
            "ledger: decisions: serials: occurrence: capture_epoch: invalid type: floating point, expected integer for `capture_epoch`" },
        { [](Json& j) { j["ledger"]["decisions"][0]["refusal"] = 3; }, "ledger: decisions: refusal: invalid type: integer, expected a string" },
        { [](Json& j) { j["ledger"]["seals"][0]["scope"] = "partial"; },
            "ledger: seals: unknown variant `partial`, expected one of `terminal`, `occurrence`" },
        { [](Json& j) { j["ledger"]["seals"][0]["scope"] = 0; }, "ledger: seals: scope: invalid type: integer, expected a string" },
        { [](Json& j) { j["ledger"]["seals"][0]["layer_trail_ordinals"][0] = "0"; },
            "ledger: seals: layer_trail_ordinals: invalid type: string, expected integer for `layer_trail_ordinals`" },
        { [](Json& j) { j["ledger"]["coverage"]["status"] = "partial"; },
            "ledger: coverage: unknown variant `partial`, expected one of `complete`, `incomplete`, `unavailable`" },
        { [](Json& j) { j["ledger"]["coverage"]["diagnostics"] = "x"; }, "ledger: coverage: diagnostics: invalid type: string, expected struct CoverageDiagnostics" },
        { [](Json& j) { j["ledger"]["islands"]["onset_threshold_dbfs"] = 1e39; },
            "ledger: islands: onset_threshold_dbfs: invalid value: floating point `1e+39` out of range for f32" },
        { [](Json& j) { j["ledger"]["islands"]["islands"][0]["silence_before"]["silence"] = "loud"; },
            "ledger: islands: islands: silence_before: silence: unknown variant `loud`, expected one of `digital_zero`, `below_floor`, `sound_without_speech`, `energy_unmeasured`" },
        { [](Json& j) { j["ledger"]["islands"]["islands"][0]["onsets"] = 4294967296; },
            "ledger: islands: islands: onsets: invalid value: integer `4294967296` out of range for `onsets`" },
        { [](Json& j) { j["ledger"]["terminal"]["reason"] = 1; }, "ledger: terminal: reason: invalid type: integer, expected a string" },
        { [](Json& j) { j["ledger"]["shapings"][0]["sentence_break_before"] = nullptr; },
            "ledger: shapings: sentence_break_before: invalid type: null, expected a boolean" },
        { [](Json& j) { j["ledger"]["manual_revisions"][0]["source_seal_receipts"] = "s"; },
            "ledger: manual_revisions: source_seal_receipts: invalid type: string, expected a sequence" },
        { [](Json& j) { j["ledger"]["manual_edits"][0].erase("producer"); }, "ledger: manual_edits: missing field `producer`" },
    };
    for (auto const& c : cases) {
        auto edited = good;
        c.edit(edited);
        auto back = parse_take_truth(edited.dump());
        // Stops at the first edit that is accepted, since the next line may read the error only
        // after a failed parse.
        ASSERT_FALSE(back) << c.error;
        EXPECT_EQ(back.error().to_string(), c.error);
    }
}

} // namespace
} // namespace palavo::take_truth
