/*
 * Checks how a session's document history is rebuilt from the rows of a bus file. Small builders
 * make evidence, start, derived and compact rows; the tests join them into a file and read it back
 * with document_history_at. That reader works from the newest rows back to the session's start
 * row, or until its budget runs out, and returns entries in order of time stamp. The conversion of
 * a single evidence row and the JSON form of compact rows are tested on their own first, because
 * the file tests rely on both.
 */
#include <palavo/presentation/document_history.h>

#include <gtest/gtest.h>

#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks.h>
#include <palavo/presentation/transcript_types.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "../../tests/refusal_table.h"

namespace palavo::presentation {
namespace {

// Time stamps here are plain strings such as "t1", enough for a history that sorts them as text. A
// document_index other than 0 marks a further occurrence of the same revision, which gives no
// entry of its own.
TranscriptBusEvidenceEvent evidence(std::string session, std::uint64_t revision, std::string action, std::string text,
    std::string emitted_at, std::uint64_t document_index = 0)
{
    TranscriptBusEvidenceEvent row;
    row.session_id = std::move(session);
    row.reducer_revision = revision;
    row.reducer_action = std::move(action);
    row.rendered_text = std::move(text);
    row.emitted_at = std::move(emitted_at);
    row.document_index = document_index;
    // Sequence simply follows the revision; a test that needs two rows of one revision has to set
    // it apart by hand.
    row.sequence = revision;
    return row;
}

// The id is the part that matters: the name at its front decides the provenance of the row that
// carries the receipt.
ledger::ManualDocumentRevisionReceipt receipt(std::string id)
{
    ledger::ManualDocumentRevisionReceipt r;
    r.receipt_id = std::move(id);
    r.session_id = "take-a";
    return r;
}

// Builds the row at which the backward scan for this session stops. Rows of the same id before it
// belong to an earlier recording.
std::string started(std::string session)
{
    CleanTranscriptEvent row;
    row.session_id = std::move(session);
    row.status = "session_started";
    row.emitted_at = "2026-01-01T00:00:00Z";
    return encode(row);
}

std::string derived(std::string session, std::uint64_t revision, std::string state, std::string text, std::string emitted_at)
{
    DerivedTranscriptProjection row;
    row.session_id = std::move(session);
    row.revision = revision;
    row.source_state = std::move(state);
    // This mode shows up in the history as the provenance "formatter-smart".
    row.requested_mode = "smart";
    row.delivered_mode = "smart";
    row.rendered_text = std::move(text);
    row.status = "applied";
    row.emitted_at = std::move(emitted_at);
    // Taken after the other fields are filled, since it is computed from the row itself.
    row.digest = row.compute_digest();
    return encode(row);
}

std::string compact(std::string session, std::uint64_t revision, std::string text, std::string provenance, std::string emitted_at)
{
    CompactHistoryRow row;
    row.session_id = std::move(session);
    row.revision = revision;
    row.rendered_text = std::move(text);
    row.provenance = std::move(provenance);
    row.emitted_at = std::move(emitted_at);
    // to_json gives the bare object, so the line end is added here; the encode calls above already
    // return finished lines.
    return row.to_json() + "\n";
}

// Provenance is looked for in a fixed order: the document receipt's name, then a manual edit
// receipt, then the action. An action with no name of its own is passed through unchanged.
TEST(DocumentHistory, EvidenceRowProvenance)
{
    auto manual = evidence("take-a", 4, "apply_manual_edit", "edited", "t4");
    manual.acoustic_receipts.emplace_back().manual_edit_receipt = "user-edit-take-a-1-3-0";
    auto manual_without_receipt = evidence("take-a", 4, "apply_manual_edit", "edited", "t4");
    // There is an acoustic receipt, but its manual edit field is not set, so the result falls back
    // to the action name.
    manual_without_receipt.acoustic_receipts.emplace_back();
    auto retranscribed = evidence("take-a", 5, "apply_user_revision", "again", "t5");
    // Only the leading name counts: "retranscribe-take-a-4-5-0" gives "retranscribe", although the
    // action is the same apply_user_revision as in the rows after it.
    retranscribed.document_revision_receipt = receipt("retranscribe-take-a-4-5-0");
    auto navigation = evidence("take-a", 6, "apply_user_revision", "back", "t6");
    navigation.document_revision_receipt = receipt("navigation-take-a-5-6-0");
    auto formatted = evidence("take-a", 7, "apply_user_revision", "Formatted.", "t7");
    formatted.document_revision_receipt = receipt("formatter-take-a-6-7-0");
    // The name must be followed by "-": a longer word is no match.
    auto formatter_like = evidence("take-a", 7, "apply_user_revision", "x", "t7");
    formatter_like.document_revision_receipt = receipt("formatters-take-a");
    // The document receipt wins over an acoustic receipt's manual edit.
    auto both = evidence("take-a", 8, "apply_manual_edit", "y", "t8");
    both.document_revision_receipt = receipt("light-plus-take-a-7-8-0");
    both.acoustic_receipts.emplace_back().manual_edit_receipt = "user-edit-take-a-7-8-0";

    struct Case {
        char const* name;
        TranscriptBusEvidenceEvent row;
        // No value means that the row must give no entry at all.
        std::optional<std::string> provenance;
    } const cases[] {
        { "ledger", evidence("take-a", 1, "apply_ledger_decision", "hello", "t1"), "acoustic-ledger" },
        { "shaping", evidence("take-a", 2, "apply_incremental_shaping", "Hello.", "t2"), "light-plus" },
        { "consultation", evidence("take-a", 3, "apply_consultation_presentation", "Hi", "t3"), "consultation" },
        { "other action", evidence("take-a", 3, "record_ledger_seal", "Hi", "t3"), "record_ledger_seal" },
        { "manual edit receipt", manual, "user-edit" },
        { "manual edit without receipt", manual_without_receipt, "apply_manual_edit" },
        { "retranscribe", retranscribed, "retranscribe" },
        { "navigation", navigation, "navigation" },
        { "formatter", formatted, "formatter" },
        { "no prefix match", formatter_like, "apply_user_revision" },
        { "document receipt first", both, "light-plus" },
        { "second occurrence", evidence("take-a", 1, "apply_ledger_decision", "hello", "t1", 1), std::nullopt },
        { "revision 0", evidence("take-a", 0, "apply_ledger_decision", "hello", "t1"), std::nullopt },
        { "session end", evidence("take-a", 9, "session_ended", "hello", "t9"), std::nullopt },
        { "blank text", evidence("take-a", 9, "apply_ledger_decision", " \t\n", "t9"), std::nullopt },
    };
    for (auto const& c : cases) {
        auto entry = history_entry_from_event(c.row);
        // Stops the test when only one side has a value, so both optionals can be dereferenced
        // further down.
        ASSERT_EQ(entry.has_value(), c.provenance.has_value()) << c.name;
        if (!entry)
            continue;
        EXPECT_EQ(entry->provenance, *c.provenance) << c.name;
        EXPECT_EQ(entry->revision, c.row.reducer_revision) << c.name;
        EXPECT_EQ(entry->rendered_text, c.row.rendered_text) << c.name;
        EXPECT_EQ(entry->emitted_at, c.row.emitted_at) << c.name;
    }
}

// The text is compared as a whole because the order of keys is part of the stored form. Without a
// receipt its key is left out, not written as null.
TEST(DocumentHistory, CompactRowRoundTripsInKeyOrder)
{
    CompactHistoryRow row;
    row.session_id = "take-a";
    row.revision = 7;
    row.rendered_text = "Hello \"there\"";
    row.provenance = "light-plus";
    row.emitted_at = "2026-01-01T00:00:07Z";
    EXPECT_EQ(row.to_json(),
        R"({"schema":"palavo.transcript-history.v1","session_id":"take-a","revision":7,"rendered_text":"Hello \"there\"",)"
        R"("provenance":"light-plus","emitted_at":"2026-01-01T00:00:07Z"})");
    EXPECT_EQ(CompactHistoryRow::from_json(row.to_json()), row);
    row.document_revision_receipt = receipt("user-edit-take-a-6-7-0");
    EXPECT_EQ(CompactHistoryRow::from_json(row.to_json()), row);
    // The provenance is missing here; the reader refuses such a row instead of filling in a
    // default.
    EXPECT_FALSE(CompactHistoryRow::from_json(R"({"schema":"palavo.transcript-history.v1","session_id":"a","revision":1,)"
                                              R"("rendered_text":"x","emitted_at":"t"})"));
}

// The row with its receipt byte for byte, and every refusal of its reader word for word.
TEST(DocumentHistory, CompactRowFormAndRefusalTexts)
{
    CompactHistoryRow row;
    row.session_id = "take-a";
    // The largest 64-bit unsigned value, to show that the revision passes through JSON without
    // being rounded or turned negative.
    row.revision = 18446744073709551615u;
    // The last byte opens a two-byte UTF-8 character that never comes. Writing replaces it with
    // U+FFFD, the bytes EF BF BD, so the output is still valid JSON.
    row.rendered_text = "caf\xC3";
    row.provenance = "user-edit";
    row.emitted_at = "t";
    row.document_revision_receipt = receipt("user-edit-take-a-6-7-0");
    auto const good = row.to_json();
    EXPECT_EQ(good, "{\"schema\":\"palavo.transcript-history.v1\",\"session_id\":\"take-a\",\"revision\":18446744073709551615,\"rendered_text\":\"caf\xEF\xBF\xBD\",\"provenance\":\"user-edit\",\"emitted_at\":\"t\",\"document_revision_receipt\":{\"receipt_id\":\"user-edit-take-a-6-7-0\",\"provenance\":\"\",\"session_id\":\"take-a\",\"source_revision\":0,\"revision\":0,\"source_occurrences\":[],\"source_seal_receipts\":[],\"rendered_text\":\"\"}}");
    // Makes variants of the good row by replacing one piece of its text, so a refused row differs
    // from an accepted one only in that piece.
    auto const edited = testing::edits_of(good);
    // Where a value changes its type, the old value is moved under a spare key "x", which keeps
    // the JSON well formed. The last case has both a bad schema and a bad revision, and the schema
    // must be the one reported.
    testing::Refusal const cases[] = {
        { "[]", "invalid type: sequence, expected a history row object" },
        { "\"row\"", "invalid type: string, expected a history row object" },
        { edited(R"("schema":"palavo.transcript-history.v1",)", ""), "missing field `schema`" },
        { edited(R"("schema":"palavo.transcript-history.v1")", R"("schema":1)"), "invalid type: integer, expected a string for `schema`" },
        { edited(R"("session_id":"take-a")", R"("session_id":null)"), "invalid type: null, expected a string for `session_id`" },
        { edited(R"("revision":18446744073709551615,)", ""), "missing field `revision`" },
        { edited(R"("revision":18446744073709551615)", R"("revision":"7")"), "invalid type: string, expected u64 for `revision`" },
        { edited(R"("revision":18446744073709551615)", R"("revision":-7)"), "invalid value: integer `-7` out of range for `revision`" },
        { edited(R"("rendered_text":")", R"("rendered_text":[],"x":")"), "invalid type: sequence, expected a string for `rendered_text`" },
        { edited(R"("provenance":"user-edit",)", ""), "missing field `provenance`" },
        { edited(R"("emitted_at":"t")", R"("emitted_at":false)"), "invalid type: boolean, expected a string for `emitted_at`" },
        { edited(R"("document_revision_receipt":{)", R"("document_revision_receipt":1,"x":{)"), "document_revision_receipt: invalid type: integer, expected struct ManualDocumentRevisionReceipt" },
        { edited(R"("receipt_id":"user-edit-take-a-6-7-0",)", ""), "document_revision_receipt: missing field `receipt_id`" },
        { ::palavo::testing::replaced(edited(R"("schema":"palavo.transcript-history.v1")", R"("schema":1)"), R"("revision":18446744073709551615)",
              R"("revision":"7")"),
            "invalid type: integer, expected a string for `schema`" },
    };
    testing::expect_refusals(cases, &CompactHistoryRow::from_json);
    // A null receipt is none; an unknown key is skipped.
    auto const bare = CompactHistoryRow::from_json(
        edited(R"("document_revision_receipt":{)", R"("extra":[1],"document_revision_receipt":null,"x":{)"));
    ASSERT_TRUE(bare) << bare.error().to_string();
    EXPECT_EQ(bare->document_revision_receipt, std::nullopt);
}

// Mixes rows that count with rows that must be passed over, then compares the complete history, so
// an entry too many fails as surely as one missing.
TEST(DocumentHistory, OneSessionsEntriesFromEveryKindOfRow)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";

    // Two occurrences of revision 2, stored as one shared-revision line.
    std::vector<TranscriptBusEvidenceEvent> occurrences { evidence("take-a", 2, "apply_ledger_decision", "hello world", "t2", 0),
        evidence("take-a", 2, "apply_ledger_decision", "hello world", "t2", 1) };
    // The helper gave both occurrences sequence 2; as separate rows of one revision they need
    // different numbers.
    occurrences[1].sequence = 3;
    occurrences[1].label = "w2";

    std::string bytes;
    // An earlier recording under the same id: before the session's start, never read.
    bytes += encode(evidence("take-a", 1, "apply_ledger_decision", "old recording", "t0"));
    // Reading back from the end stops here, which keeps "old recording" out even though its id and
    // revision look right.
    bytes += started("take-a");
    bytes += encode(evidence("take-a", 1, "apply_ledger_decision", "hello", "t1"));
    bytes += started("take-b"); // another session starting later does not end the scan
    // The text contains the other session's id. A reader that merely searched lines for the id
    // would wrongly add this row to take-a.
    bytes += encode(evidence("take-b", 1, "apply_ledger_decision", "mentions take-a", "t1"));
    // The stored line holds both occurrences, yet the history shows revision 2 once, because only
    // the one with index 0 gives an entry.
    bytes += encode(*DurableRevision::of(occurrences));
    // A revision as a compact row first and as an evidence row after it: the first wins.
    bytes += compact("take-a", 3, "Hello world.", "light-plus", "t3");
    bytes += encode(evidence("take-a", 3, "apply_ledger_decision", "evidence of 3", "t3"));
    // Has the same revision and time stamp as the take-a row that follows; the session id alone
    // keeps them apart.
    bytes += encode(evidence("take-b", 4, "apply_ledger_decision", "take-b text", "t4"));
    bytes += derived("take-a", 4, "raw_document", "Hello, world.", "t4");
    // Differs from the row before in its source state, and that is enough to leave it out: it
    // covers a single occurrence, not the document.
    bytes += derived("take-a", 5, "admitted_occurrence", "one occurrence", "t5");
    bytes += compact("take-a", 6, "   ", "user-edit", "t6"); // blank: no entry
    // A line that is not JSON is skipped without failing the read, even though it mentions the
    // session.
    bytes += "{not json take-a\n";
    // Written out of time order: the history is sorted by time stamp.
    bytes += encode(evidence("take-a", 8, "apply_user_revision", "latest", "t0-early"));
    bytes += encode(evidence("take-a", 9, "session_ended", "latest", "t9"));
    // No line end follows, so this is the unfinished tail of the file. It too is skipped and the
    // rows before it remain readable.
    bytes += R"({"schema":"palavo.transcript-evidence.v1","session_id":"take-a","torn)"; // a row cut off by a crash
    ASSERT_TRUE(write_new_file(bus, bytes));

    auto history = document_history_at(bus, "take-a");
    ASSERT_TRUE(history) << history.error().message();
    // Revision 8 leads because "t0-early" sorts before "t1" as text. Revision 3 has the text of
    // the compact row, not "evidence of 3".
    std::vector<DocumentHistoryEntry> const expected {
        { 8, "latest", "apply_user_revision", "t0-early" },
        { 1, "hello", "acoustic-ledger", "t1" },
        { 2, "hello world", "acoustic-ledger", "t2" },
        { 3, "Hello world.", "light-plus", "t3" },
        { 4, "Hello, world.", "formatter-smart", "t4" },
    };
    EXPECT_EQ(*history, expected);

    auto other = document_history_at(bus, "take-b");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, (std::vector<DocumentHistoryEntry> { { 1, "mentions take-a", "acoustic-ledger", "t1" },
                          { 4, "take-b text", "acoustic-ledger", "t4" } }));

    // Without a start row the scan reaches the stream's first line, which counts too.
    auto const headless = dir.path() / "headless.jsonl";
    ASSERT_TRUE(write_new_file(headless,
        encode(evidence("take-c", 1, "apply_ledger_decision", "first", "t1"))
            + encode(evidence("take-c", 2, "apply_ledger_decision", "second", "t2"))));
    auto from_start = document_history_at(headless, "take-c");
    ASSERT_TRUE(from_start);
    EXPECT_EQ(*from_start, (std::vector<DocumentHistoryEntry> { { 1, "first", "acoustic-ledger", "t1" },
                               { 2, "second", "acoustic-ledger", "t2" } }));

    // A file that does not exist means an empty history, not an error.
    auto missing = document_history_at(dir.path() / "none.jsonl", "take-a");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
}

// Rows larger than the reader's block and rows stored in several parts must both come back with
// their text complete.
TEST(DocumentHistory, LinesAcrossBlocksAndChunkGroupsAreReadWhole)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    // Longer than three blocks, so the row cannot fit in one read and has to be joined from
    // several.
    std::string const long_text(3 * document_history_block_bytes + 17, 'x');
    // Over the threshold, so encode splits the row into parts.
    std::string const chunked_text(bus_chunk_threshold + 1000, 'y');
    std::string bytes = started("take-a");
    bytes += encode(evidence("take-a", 1, "apply_ledger_decision", long_text, "t1"));
    bytes += encode(evidence("take-a", 2, "apply_ledger_decision", chunked_text, "t2"));
    // Makes sure that parts really were written; otherwise the test could pass without reading a
    // single group.
    ASSERT_NE(bytes.find(bus_chunk_schema), std::string::npos);
    // Being last in the file, this foreign row is met first and fills at least a whole block
    // before any take-a row is reached.
    bytes += encode(evidence("take-b", 1, "apply_ledger_decision", std::string(document_history_block_bytes, 'z'), "t1"));
    ASSERT_TRUE(write_new_file(bus, bytes));

    auto history = document_history_at(bus, "take-a");
    ASSERT_TRUE(history) << history.error().message();
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ((*history)[0].rendered_text, long_text);
    EXPECT_EQ((*history)[1].rendered_text, chunked_text);
}

// A torn single line is skipped, but a group with a part missing fails the whole read: returning
// the rest would silently hide a revision.
TEST(DocumentHistory, AChunkGroupCutShortIsAnError)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    std::string group = encode(evidence("take-a", 2, "apply_ledger_decision", std::string(bus_chunk_threshold + 1000, 'y'), "t2"));
    // The search starts before the final line end and so finds the one that closes the part
    // before. With "p1\np2\n" it starts at index 4, finds index 2 and erases from 3, leaving
    // "p1\n".
    group.erase(group.rfind('\n', group.size() - 2) + 1); // drop the last part
    // Revision 1 is complete and readable, yet it is not returned as a partial result.
    ASSERT_TRUE(write_new_file(bus, started("take-a") + encode(evidence("take-a", 1, "apply_ledger_decision", "a", "t1")) + group));

    auto history = document_history_at(bus, "take-a");
    ASSERT_FALSE(history);
    EXPECT_NE(history.error().message().find("incomplete document storage"), std::string::npos) << history.error().message();
}

// Running out of budget is not an error: the call succeeds with what it has read and logs a
// warning.
TEST(DocumentHistory, AnExhaustedBudgetReturnsTheNewestPart)
{
    // Set up before the first read, so the warning it gives is counted.
    auto log = ::palavo::testing::log_capture("warn");
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    std::string const filler(1000, 'f');
    std::string bytes = started("take-a");
    std::uint64_t revision = 0;
    // About 8 blocks of rows; the budget below covers the newest 2.
    while (bytes.size() < 8 * document_history_block_bytes) {
        ++revision;
        // Zero padding makes text order equal to number order: "t000010" comes after "t000009",
        // whereas "t10" would come before "t9".
        bytes += encode(evidence("take-a", revision, "apply_ledger_decision", filler, fmt::format("t{:06}", revision)));
    }
    ASSERT_TRUE(write_new_file(bus, bytes));

    // Two blocks out of about eight, so the scan ends long before it meets the start row.
    auto history = document_history_at(bus, "take-a", { .scan_budget = 2 * document_history_block_bytes });
    ASSERT_TRUE(history) << history.error().message();
    ASSERT_FALSE(history->empty());
    // About a quarter of the rows is expected. Half is a loose limit that still proves the scan
    // stopped early, whatever the exact row size.
    EXPECT_LT(history->size(), revision / 2);
    EXPECT_EQ(history->back().revision, revision);
    // The newest revisions, without a gap.
    for (std::size_t i = 1; i < history->size(); ++i)
        EXPECT_EQ((*history)[i].revision, (*history)[i - 1].revision + 1);
    EXPECT_EQ(log->count("document_history_at exhausted its scan budget before finding session_started"), 1u);

    // The default budget is enough for this file, so the scan gets to the start row and returns
    // all revisions.
    auto whole = document_history_at(bus, "take-a");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), revision);
    // The count is still one, so the complete read added no warning of its own.
    EXPECT_EQ(log->count("exhausted its scan budget"), 1u);
}

} // namespace
} // namespace palavo::presentation
