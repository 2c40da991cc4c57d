/*
 * Checks that trail lines can be read back into typed records, and that malformed lines are
 * refused with an exact message and position. The valid input is the golden trail, which
 * trail_records_test.cpp compares with the writer's output. One test turns each record back into
 * an event and writes it again, expecting identical text. The others take the first line of a
 * kind, change it as JSON, dump it and read the result. Since those edits start from the golden
 * lines, a change to the fixture can alter both the available fields and the expected columns.
 */
#include <palavo/decision_trail/trail_reader.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <palavo/testing/testing.h>

namespace {

using namespace palavo::decision_trail;
using nlohmann::ordered_json;

// Reads the fixture from disk on each call and returns its lines without their line feeds. A final
// line feed doesn't produce an extra empty line, because the loop stops once the position reaches
// the end of the text.
std::vector<std::string> fixture_lines()
{
    auto const text = palavo::testing::read_file(std::string(PALAVO_TEST_SOURCE_DIR) + "/tests/fixtures/every_event.trail.jsonl");
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // When no line feed is left, end is npos and the length passed to substr is far too large,
        // which substr clamps to the rest of the text. The position must then be set to the text
        // size by hand, since npos + 1 would wrap to 0 and start over.
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The first line of a kind; a decision with committed slots.
std::string first_of_kind(std::string_view kind)
{
    for (auto const& line : fixture_lines()) {
        auto const value = ordered_json::parse(line);
        // Several edits index result_slots[0], so a decision that committed nothing would be no
        // use to them. The extra condition is tested only for decisions, since lines of other
        // kinds need not hold a decision object.
        if (value["kind"] == kind && (kind != "decision" || !value["decision"]["result_slots"].empty()))
            return line;
    }
    // The failure is recorded without stopping the test, and the empty string returned makes the
    // caller's JSON parse throw. This message is therefore the one that explains the cause.
    ADD_FAILURE() << "no " << kind << " line in the fixture";
    return {};
}

// The record written again by the trail's own writer.
std::string written_again(ReadTrailRecord const& record)
{
    namespace re = read_event;
    // Maps each read type to the writer's factory for the same kind. The explicit return type
    // gives all the branches one result type. The last branch has no type test of its own and
    // serves the end record, so a new alternative without a branch lands there and fails to
    // compile unless it happens to have the three members used.
    auto event = std::visit(
        [](auto const& e) -> TrailEvent {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, re::RecoveryRequired>)
                return TrailEvent::recovery_required(e.recovery);
            else if constexpr (std::is_same_v<E, re::CoverageDiagnosticsRead>)
                return TrailEvent::coverage_diagnostics(e.diagnostics);
            else if constexpr (std::is_same_v<E, re::DecodeSkippedNoSpeech>)
                return TrailEvent::decode_skipped_no_speech(e.decode, e.speech);
            else if constexpr (std::is_same_v<E, re::DecodeWork>)
                return TrailEvent::decode_work(e.observation, e.decode, e.speech, e.accounted);
            else if constexpr (std::is_same_v<E, re::OccurrenceSealed>)
                return TrailEvent::occurrence_sealed(e.occurrence, e.receipt_id, e.word_finality);
            else if constexpr (std::is_same_v<E, re::WordTrialOpened>)
                return TrailEvent::word_trial_opened(e.trial);
            else if constexpr (std::is_same_v<E, re::WordTrialClosed>)
                return TrailEvent::word_trial_closed(e.receipt);
            else if constexpr (std::is_same_v<E, re::Start>)
                return TrailEvent::start();
            else if constexpr (std::is_same_v<E, re::Qualification>)
                return TrailEvent::qualification(e.evidence, e.calibration);
            else if constexpr (std::is_same_v<E, re::Decision>)
                return TrailEvent::decision(e.decision);
            else if constexpr (std::is_same_v<E, re::DecisionEffects>)
                return TrailEvent::decision_effects(e.effects);
            else if constexpr (std::is_same_v<E, re::Checkpoint>)
                return TrailEvent::checkpoint(e.record_count);
            else if constexpr (std::is_same_v<E, re::SlotStart>)
                return TrailEvent::slot_start(e.operation);
            else if constexpr (std::is_same_v<E, re::SlotEnd>)
                return TrailEvent::slot_end(e.operation);
            else if constexpr (std::is_same_v<E, re::Frontier>)
                return TrailEvent::frontier(e.occurrence, e.operation, e.producers);
            else if constexpr (std::is_same_v<E, re::Projection>)
                return TrailEvent::projection(e.revision_before, e.revision_after, e.action, e.decision_receipts);
            else
                return TrailEvent::end(e.dropped_records, e.persistence_complete, e.evidence_complete);
        },
        record.event);
    // The schema is not passed along, because the writer supplies its own. Session, epoch and time
    // come from the record, so a value lost in reading shows up as a difference in the line.
    return to_json_line({ record.session, record.capture_epoch, record.observed_ns, event });
}

// Every line the writer's golden trail holds reads back to values that the
// writer turns into the very same line.
TEST(TrailReader, EveryLineOfTheWritersTrailReadsBackToTheSameLine)
{
    auto const lines = fixture_lines();
    // A fixed count catches a fixture that was cut short or extended, which the loop below would
    // otherwise accept as long as its lines read back.
    ASSERT_EQ(lines.size(), 29u);
    std::set<std::string> kinds;
    std::vector<ReadTrailRecord> records;
    for (auto const& line : lines) {
        auto record = read_trail_line(line);
        ASSERT_TRUE(record) << record.error().to_string() << "\n" << line;
        EXPECT_EQ(record->schema, "palavo.decision-trail.v3");
        // The comparison is of text, not of JSON values, so a changed key order, a null in place
        // of a missing key or another number format fails as well.
        EXPECT_EQ(written_again(*record), line);
        // The kind has to be copied into the set before the record is moved into the vector on the
        // next line.
        kinds.insert(std::string(record->kind()));
        records.push_back(std::move(*record));
    }
    EXPECT_EQ(kinds.size(), 17u);
    // The fixture's slot starts: a dictionary rewrite, then words.
    auto coverage = word_evidence_coverage(records);
    ASSERT_EQ(coverage.size(), 1u);
    EXPECT_EQ(std::get<read_event::SlotStart>(coverage[0]->event).operation.input.operation, TrailSlotInput::Operation::Words);
}

// A line edited by `edit`, read back.
template<typename Edit>
palavo::Result<ReadTrailRecord> edited(std::string_view kind, Edit edit)
{
    auto line = ordered_json::parse(first_of_kind(kind));
    edit(line);
    return read_trail_line(line.dump());
}

TEST(TrailReader, WhatALineMayLeaveOutOrAdd)
{
    // A key the record doesn't know is skipped along with its nested value, so a line carrying
    // additional members can still be read. The nested braces build an object, because each inner
    // element is a pair that starts with a string.
    auto extra = edited("decision", [](ordered_json& l) { l["decision"]["surplus"] = { { "nested", 1 } }; });
    ASSERT_TRUE(extra) << extra.error().to_string();

    // These decision members may be missing altogether, not merely null. The expectations below
    // check that several of them come back as empty optionals.
    auto sparse = edited("decision", [](ordered_json& l) {
        for (auto const* key : { "predecessor_ordinal", "input", "revision_before", "revision_after", "scheduled_ns", "returned_ns",
                 "transferred_ns", "clock_lie", "clock_lie_blocker" })
            l["decision"].erase(key);
        // Since the key was erased above, this adds it again at the end of the decision. Reading 7
        // back shows that members are matched by name and not by position, and that a plain number
        // fills the optional.
        l["decision"]["revision_after"] = 7;
    });
    ASSERT_TRUE(sparse) << sparse.error().to_string();
    auto const& decision = std::get<read_event::Decision>(sparse->event).decision;
    EXPECT_FALSE(decision.predecessor_ordinal);
    EXPECT_FALSE(decision.input);
    EXPECT_FALSE(decision.revision_before);
    EXPECT_EQ(decision.revision_after, 7u);

    // Rebuilds the operation from the six members it keeps, dropping the rest. Copying into a
    // fresh object states what a slot start needs, where a list of erased keys would have to grow
    // with each new optional member.
    auto start = edited("slot_start", [](ordered_json& l) {
        ordered_json only = ordered_json::object();
        for (auto const* key : { "observation", "input", "source_slots", "first_ordinal", "operations_before", "alternatives_before" })
            only[key] = l["operation"][key];
        l["operation"] = only;
    });
    ASSERT_TRUE(start) << start.error().to_string();
    auto const& slot = std::get<read_event::SlotStart>(start->event).operation;
    // Missing members take two forms: single values become empty optionals, while a missing list
    // becomes an empty vector.
    EXPECT_FALSE(slot.word_policy);
    EXPECT_FALSE(slot.speech);
    EXPECT_TRUE(slot.assignments.empty());

    // The numeric forms of the tags.
    auto by_index = edited("slot_start", [](ordered_json& l) {
        // Tags can be given as zero-based positions as well as names. Counting from
        // recovery_required as 0, slot_start is 12, and operation 3 is Split. The refusal test
        // below covers the first values past each end, 17 for kinds and 4 for slot operations.
        l["kind"] = 12;
        // This reference stays valid because the lookups that follow find existing keys.
        // ordered_json keeps its members in a vector, so inserting a new key into the operation
        // could move them and leave the reference dangling.
        auto& input = l["operation"]["input"];
        auto const target = ordered_json { { "observation", l["operation"]["observation"] }, { "sample_start", 0 }, { "sample_end", 10 } };
        // The whole input is replaced, as a Split has a target and children where other operations
        // have their own members. The target was built beforehand from the operation's
        // observation, which lies outside the input and is not affected.
        input = { { "operation", 3 }, { "target", target }, { "children", ordered_json::array() } };
    });
    ASSERT_TRUE(by_index) << by_index.error().to_string();
    EXPECT_EQ(by_index->kind(), "slot_start");
    EXPECT_EQ(std::get<read_event::SlotStart>(by_index->event).operation.input.operation, TrailSlotInput::Operation::Split);

    // A witness with keys in its object form.
    auto absent = edited("decision", [](ordered_json& l) {
        auto& slot = l["decision"]["result_slots"][0];
        // Absent carries a range, so it is written as an object with one key whose value holds the
        // members. The bare string form of the same witness is refused in the next test.
        slot["witness"] = { { "Absent", { { "range", slot["observation"]["occurrence"] } } } };
    });
    ASSERT_TRUE(absent) << absent.error().to_string();
}

TEST(TrailReader, RefusalsNameTheRuleAndThePosition)
{
    // The message is only a part of the error text, so these rows don't depend on exact columns.
    // std::function is needed because each lambda has its own type and they share one vector.
    struct Case {
        std::string name;
        std::string kind;
        std::function<void(ordered_json&)> edit;
        std::string message;
    };
    // The rows pair with forms that are accepted elsewhere. A number is valid for kind but not for
    // verdict, which wants a string or a map with one key. A decision may be given as an array, so
    // three elements are refused for their count against 18, whereas the envelope refuses an array
    // outright. The row with two verdict keys relies on the fixture's verdict already being an
    // object, to which it adds a second member.
    std::vector<Case> const cases {
        { "end without evidence_complete", "end", [](ordered_json& l) { l.erase("evidence_complete"); },
            "missing field `evidence_complete` at line 1 column " },
        { "bare Absent witness", "decision", [](ordered_json& l) { l["decision"]["result_slots"][0]["witness"] = "Absent"; },
            "invalid type: string, expected struct variant" },
        { "verdict as a number", "decision", [](ordered_json& l) { l["decision"]["verdict"] = 3; },
            "invalid type: integer, expected string or map at line 1 column " },
        { "verdict with two keys", "decision",
            [](ordered_json& l) { l["decision"]["verdict"]["Unheard"] = nullptr; },
            "invalid value: map, expected map with a single key" },
        { "capitalised kind", "start", [](ordered_json& l) { l["kind"] = "Start"; }, "unknown variant `Start`, expected one of `recovery_required`" },
        { "kind past the end", "start", [](ordered_json& l) { l["kind"] = 17; }, "variant index 0 <= i < 17" },
        { "slot operation 4", "slot_start", [](ordered_json& l) { l["operation"]["input"]["operation"] = 4; }, "variant index 0 <= i < 4" },
        { "no kind", "checkpoint", [](ordered_json& l) { l.erase("kind"); }, "missing field `kind`" },
        { "short decision array", "decision",
            [](ordered_json& l) { l["decision"] = ordered_json::array({ 1, "r", "apple" }); },
            "invalid length 3, expected struct TrailDecision with 18 elements at line 1 column " },
        { "envelope as an array", "checkpoint", [](ordered_json& l) { l = ordered_json::array({ l["schema"] }); },
            "invalid type: sequence, expected struct TrailRecord" },
        { "text for a count", "checkpoint", [](ordered_json& l) { l["record_count"] = "9"; }, "invalid type: string, expected u64" },
    };
    for (auto const& c : cases) {
        auto read = edited(c.kind, c.edit);
        // This must stop the test, because asking a successful result for its error would have no
        // meaning. The case name tells which row failed.
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().to_string().find(c.message), std::string::npos) << c.name << ": " << read.error().to_string();
        // Rows whose message leaves the position out are still required to carry one.
        EXPECT_NE(read.error().to_string().find(" at line 1 column "), std::string::npos) << c.name << ": " << read.error().to_string();
    }

    // The position is where reading stopped: the end of the object that
    // lacks its key, or the byte a repeat or a syntax error was found at.
    auto line = ordered_json::parse(first_of_kind("end"));
    // The missing key belongs to the outermost object, so it is noticed only at the closing brace,
    // which is the last byte. Columns count from 1, which makes the expected column equal to the
    // text length.
    line.erase("evidence_complete");
    auto const text = line.dump();
    EXPECT_EQ(read_trail_line(text).error().to_string(),
        fmt::format("missing field `evidence_complete` at line 1 column {}", text.size()));
    // The repeat is noticed once the second key has been read. The first member and its comma take
    // 14 bytes, and the 8 bytes of the quoted key end at column 22, before its value is seen.
    auto const repeated = R"({"schema":"s","schema":"t"})";
    EXPECT_EQ(read_trail_line(repeated).error().to_string(), "duplicate field `schema` at line 1 column 22");
    // With no byte read, the column stays 0, the one value that doesn't point at a character.
    EXPECT_EQ(read_trail_line("").error().to_string(), "invalid JSON at line 1 column 0");
    // The object ends after a comma. Only the start of the message is compared, which leaves the
    // exact column open.
    EXPECT_TRUE(read_trail_line(R"({"schema":"s",)").error().to_string().starts_with("invalid JSON at line 1 column "));
}

// What each kind of field of the trail's records refuses, word for word, and where.
TEST(TrailReader, RefusalTexts)
{
    // Here the message is the full error text with its column, unlike the table in the test
    // before. There is no separate name, so a failing row is recognised by its expected message.
    struct Case {
        std::string kind;
        std::function<void(ordered_json&)> edit;
        std::string message;
    };
    // Wrong JSON types give an invalid type, while integers of the right type that don't fit give
    // an invalid value. So -1 is out of range for an unsigned count, and 4294967296, which is
    // 2^32, is one more than the 32-bit capture rate can hold. A number such as 1.5 counts as
    // floating point and is refused as a type, and so is 2^64 written as a floating literal. An
    // array in place of a struct is read element by element and fails on its length.
    std::vector<Case> const cases {
        { "decision", [](ordered_json& l) { l["decision"]["ordinal"] = "0"; },
            "invalid type: string, expected u64 for `ordinal` at line 1 column 1023" },
        { "decision", [](ordered_json& l) { l["decision"]["receipt_id"] = 0; },
            "invalid type: integer, expected a string at line 1 column 1009" },
        { "decision", [](ordered_json& l) { l["decision"]["candidate_tokens"] = "x"; },
            "invalid type: string, expected a sequence at line 1 column 1014" },
        { "decision", [](ordered_json& l) { l["decision"]["candidate_tokens"] = ordered_json::array({ 1 }); },
            "invalid type: integer, expected a string at line 1 column 1014" },
        { "decision", [](ordered_json& l) { l["decision"]["predecessor_ordinal"] = -1; },
            "invalid value: integer `-1` out of range for `predecessor_ordinal` at line 1 column 1022" },
        { "decision", [](ordered_json& l) { l["decision"]["clock_lie"] = 1; },
            "invalid type: integer, expected a boolean at line 1 column 1017" },
        { "decision", [](ordered_json& l) { l["decision"]["clock_lie_blocker"] = 1; },
            "invalid type: integer, expected struct OccurrenceIdentity at line 1 column 1018" },
        { "decision", [](ordered_json& l) { l["decision"]["observation"]["request"] = "1"; },
            "invalid type: string, expected u64 for `request` at line 1 column 1023" },
        { "decision", [](ordered_json& l) { l["decision"]["result_slots"] = ordered_json::object(); },
            "invalid type: map, expected a sequence at line 1 column 728" },
        { "decision", [](ordered_json& l) { l["decision"]["result_slots"][0]["text"] = 1; },
            "invalid type: integer, expected a string at line 1 column 1014" },
        { "decision", [](ordered_json& l) { l["decision"]["input"] = 1; },
            "invalid type: integer, expected struct TrailAdmission at line 1 column 601" },
        { "decision", [](ordered_json& l) { l["decision"]["input"] = { { "source_slots", ordered_json::array() }, { "slot_revision", 1 } }; },
            "invalid type: integer, expected a boolean at line 1 column 636" },
        { "decision", [](ordered_json& l) { l["decision"]["input"] = { { "source_slots", ordered_json::array() }, { "slot_revision", true }, { "capture_rate_hz", 4294967296 } }; },
            "invalid value: integer `4294967296` out of range for `capture_rate_hz` at line 1 column 668" },
        { "decision_effects", [](ordered_json& l) { l["effects"]["operations"] = 1; },
            "invalid type: integer, expected a sequence at line 1 column 160" },
        { "decision_effects", [](ordered_json& l) { l["effects"]["alternatives"] = ordered_json::array({ 1 }); },
            "invalid type: integer, expected struct TrailSlotAlternative at line 1 column 179" },
        { "slot_start", [](ordered_json& l) { l["operation"]["recovery_pending"] = 1; },
            "invalid type: integer, expected a boolean at line 1 column 1312" },
        { "slot_start", [](ordered_json& l) { l["operation"]["word_policy"] = 1; },
            "invalid type: integer, expected a string at line 1 column 1313" },
        { "slot_start", [](ordered_json& l) { l["operation"]["word_choices_before"] = "1"; },
            "invalid type: string, expected u64 for `word_choices_before` at line 1 column 1318" },
        { "slot_start", [](ordered_json& l) { l["operation"]["capture_rate_hz"] = -1; },
            "invalid value: integer `-1` out of range for `capture_rate_hz` at line 1 column 1314" },
        { "slot_start", [](ordered_json& l) { l["operation"]["speech"] = { { "session", 1 } }; },
            "invalid type: integer, expected a string at line 1 column 1114" },
        { "slot_start", [](ordered_json& l) { l["operation"]["anchor"] = ordered_json::array({ 1 }); },
            "invalid length 1, expected struct TrailAnchorEvidence with 7 elements at line 1 column 1297" },
        { "slot_start", [](ordered_json& l) { l["operation"]["assignments"] = ordered_json::array({ 1 }); },
            "invalid type: integer, expected a tuple of size 2 at line 1 column 1316" },
        { "slot_start", [](ordered_json& l) { l["operation"]["input"]["rewrites"][0]["rule"]["input"] = "x"; },
            "invalid type: string, expected a sequence at line 1 column 681" },
        { "slot_start", [](ordered_json& l) { l["operation"]["input"]["rewrites"][0]["target"]["sample_end"] = 1.5; },
            "invalid type: floating point, expected u64 for `sample_end` at line 1 column 627" },
        { "slot_start", [](ordered_json& l) { l["operation"]["word_evidence"] = { { "observation", 1 } }; },
            "invalid type: integer, expected struct ObservationIdentity at line 1 column 207" },
        { "slot_end", [](ordered_json& l) { l["operation"]["first_ordinal"] = nullptr; },
            "invalid type: null, expected u64 for `first_ordinal` at line 1 column 1609" },
        { "slot_end", [](ordered_json& l) { l["operation"]["word_choices"] = 1; },
            "invalid type: integer, expected a sequence at line 1 column 1605" },
        { "slot_end", [](ordered_json& l) { l["operation"]["operations"] = ordered_json::array({ ordered_json::array({ 1 }) }); },
            "invalid length 1, expected struct TrailSlotOperation with 6 elements at line 1 column 671" },
        { "word_trial_opened", [](ordered_json& l) { l["trial"]["q"] = "1"; },
            "invalid type: string, expected integer for `q` at line 1 column 553" },
        { "word_trial_opened", [](ordered_json& l) { l["trial"]["fresh_decode"] = 1; },
            "invalid type: integer, expected a boolean at line 1 column 553" },
        { "qualification", [](ordered_json& l) { l["evidence"]["duration_ms"] = "1"; },
            "invalid type: string, expected f64 at line 1 column 390" },
        { "qualification", [](ordered_json& l) { l["calibration"]["min_valley_samples"] = -1; },
            "invalid value: integer `-1` out of range for `min_valley_samples` at line 1 column 482" },
        { "decode_work", [](ordered_json& l) { l["speech"]["ranges"] = 1; },
            "invalid type: integer, expected a sequence at line 1 column 478" },
        { "decode_work", [](ordered_json& l) { l["speech"]["observed_samples"] = "1"; },
            "invalid type: string, expected u64 for `observed_samples` at line 1 column 558" },
        { "decode_skipped_no_speech", [](ordered_json& l) { l["decode"] = 1; },
            "invalid type: integer, expected struct OccurrenceIdentity at line 1 column 258" },
        { "decode_skipped_no_speech", [](ordered_json& l) { l.erase("speech"); },
            "missing field `speech` at line 1 column 222" },
        { "decode_work", [](ordered_json& l) { l["accounted"] = 1; },
            "invalid type: integer, expected a boolean at line 1 column 575" },
        { "decode_work", [](ordered_json& l) { l["observation"] = ordered_json::array({ 1 }); },
            "invalid length 1, expected struct ObservationIdentity with 4 elements at line 1 column 441" },
        { "occurrence_sealed", [](ordered_json& l) { l["receipt_id"] = 1; },
            "invalid type: integer, expected a string at line 1 column 253" },
        { "occurrence_sealed", [](ordered_json& l) { l["word_finality"] = ordered_json::array({ 1 }); },
            "invalid type: integer, expected struct WordFinality at line 1 column 294" },
        { "start", [](ordered_json& l) { l["sample_clock"] = nullptr; },
            "invalid type: null, expected a string at line 1 column 128" },
        { "qualification", [](ordered_json& l) { l.erase("calibration"); },
            "missing field `calibration` at line 1 column 394" },
        { "checkpoint", [](ordered_json& l) { l["record_count"] = -1; },
            "invalid value: integer `-1` out of range for `record_count` at line 1 column 135" },
        { "frontier", [](ordered_json& l) { l["operation"] = false; },
            "invalid type: boolean, expected a string at line 1 column 255" },
        { "frontier", [](ordered_json& l) { l["producers"] = ordered_json::array({ "Nobody" }); },
            "unknown variant `Nobody`, expected one of `Apple`, `CloudLive`, `AppleDictation`, `Whisper`, `Lexicon`, `Formatter`, `ManualHuman` at line 1 column 251" },
        { "projection", [](ordered_json& l) { l["revision_before"] = 1.5; },
            "invalid type: floating point, expected u64 for `revision_before` at line 1 column 213" },
        { "projection", [](ordered_json& l) { l["revision_after"] = 18446744073709551616.0; },
            "invalid type: floating point, expected u64 for `revision_after` at line 1 column 232" },
        { "projection", [](ordered_json& l) { l["action"] = ordered_json::array(); },
            "invalid type: sequence, expected a string at line 1 column 204" },
        { "projection", [](ordered_json& l) { l["decision_receipts"] = ordered_json::array({ 1 }); },
            "invalid type: integer, expected a string at line 1 column 199" },
        { "end", [](ordered_json& l) { l["dropped_records"] = "1"; },
            "invalid type: string, expected u64 for `dropped_records` at line 1 column 186" },
        { "end", [](ordered_json& l) { l["persistence_complete"] = nullptr; },
            "invalid type: null, expected a boolean at line 1 column 184" },
    };
    for (auto const& c : cases) {
        // Each row starts again from an unchanged fixture line, so edits don't add up and the rows
        // can be reordered freely.
        auto read = edited(c.kind, c.edit);
        ASSERT_FALSE(read) << c.kind;
        // The column is where reading stopped, which need not be the wrong value itself: the text
        // given for ordinal and the text given for the observation's request both report 1023,
        // though they are different members. It also moves with the length of the edited value.
        // Changing the fixture's text, even in a member that a row doesn't touch, can therefore
        // require new numbers here.
        EXPECT_EQ(read.error().to_string(), c.message);
    }
}

} // namespace
