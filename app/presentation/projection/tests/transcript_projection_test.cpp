/*
 * Checks which projections a reader yields for given bus lines, how a projection is written, and
 * how text is cleaned for printing. Helpers build rows as JSON, and one feeds them to a reader and
 * turns the outcome into short strings, so that tables can compare whole runs. Table cases start
 * with a fresh reader because the followed session, sequences and ended sessions carry over from
 * line to line. Most expected strings are exact, so a change in error wording or key order shows
 * up here.
 */
#include <palavo/presentation/transcript_projection.h>

#include <palavo/base/json.h>
#include <palavo/presentation/bus_chunks_json.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace palavo::presentation {
namespace {

using Json = ::palavo::json::Json;

// Builds a lifecycle row with the four keys that most cases need and returns it as a bus line.
std::string lifecycle(std::uint64_t sequence, std::string const& session, std::string const& status, Json extra = Json::object())
{
    Json row = Json::object();
    row["schema"] = "palavo.transcript.v1";
    row["sequence"] = sequence;
    row["session_id"] = session;
    row["status"] = status;
    // The extra keys are set last, so they can also replace one of the four above.
    for (auto const& [key, value] : extra.items())
        row[key] = value;
    return row.dump();
}

// Returned as a value, not a line, so that tests can change or remove keys before dumping it. It
// has no phase, flags or receipt, which leaves them to the reader's defaults. Capture epoch 7 is
// what the manual edit test matches against, and the nonzero sample range must be reset there.
Json evidence_value(std::uint64_t sequence, std::string const& session, std::uint64_t revision, std::string const& text)
{
    Json row = Json::object();
    row["schema"] = "palavo.transcript-evidence.v1";
    row["sequence"] = sequence;
    row["session_id"] = session;
    row["reducer_revision"] = revision;
    row["reducer_action"] = "apply_direct_transcript";
    row["occurrence_session_id"] = session;
    row["capture_epoch"] = 7;
    row["sample_start"] = 100;
    row["sample_end"] = 900;
    row["document_index"] = 0;
    row["rendered_text"] = text;
    return row;
}

std::string evidence(std::uint64_t sequence, std::string const& session, std::uint64_t revision, std::string const& text)
{
    return evidence_value(sequence, session, revision, text).dump();
}

// One projection on one line: what the golden tables compare.
std::string summary(TranscriptProjection const& p)
{
    // Of the flags just copy, format and terminal are shown, each when set; the written-form test
    // covers the others. A seal of `Hello.` reads: terminal_seal s1 #3 r3 session_ended "Hello."
    // formatted copy format terminal.
    return fmt::format("{} {} #{} r{} {} \"{}\" {}{}{}{}", p.kind, p.session_id, p.sequence, p.reducer_revision, p.reducer_action,
        p.rendered_text, as_str(p.phase), p.flags.can_copy ? " copy" : "", p.flags.can_format ? " format" : "", p.terminal ? " terminal" : "");
}

// Every line's projections, "-" for a line that yields none, "error: …" for a refused line.
std::vector<std::string> run(TranscriptProjectionReader& reader, std::vector<std::string> const& lines)
{
    // The reader comes from the caller and keeps its state, so a second call goes on where the
    // first one stopped.
    std::vector<std::string> out;
    for (auto const& line : lines) {
        auto result = reader.push_line_all(line);
        if (!result) {
            // An error does not end the run: the lines after it still go to the same reader, which
            // is how a table can show that reading goes on.
            out.push_back("error: " + result.error().message());
            continue;
        }
        // A line without projections still gets one entry, which keeps results and lines in step
        // by position.
        if (result->empty())
            out.push_back("-");
        for (auto const& p : *result)
            out.push_back(summary(p));
    }
    return out;
}

// Replays short buses and compares the outcome of each line. The cases cover the sequence gate,
// switching sessions, revision order, ends with and without text, command-line verdicts, and lines
// that are refused or skipped.
TEST(TranscriptProjectionReader, GoldenTable)
{
    struct Case {
        std::string name;
        // Fed in order to one reader, so a line's outcome depends on the lines before it.
        std::vector<std::string> lines;
        // One entry for each line, by position.
        std::vector<std::string> expected;
    };
    // Sequences count per session, so s1 and s2 can both start at 1. In the second case the
    // evidence of s2 ends s1, and then both a later evidence row and a start of s1 give `-`. In
    // the command-line case the draft at 2 has no rendered text and yields nothing, the one at 3
    // does, and the bare end at 5 repeats the `Hello.` sealed at 4 with copy and format allowed.
    std::vector<Case> const cases {
        { "a repeated session and sequence yields nothing",
            { evidence(1, "s1", 1, "hi"), evidence(1, "s1", 2, "hi there") },
            { "live_revision s1 #1 r1 apply_direct_transcript \"hi\" listening", "-" } },
        { "a second session's evidence switches the follow",
            { evidence(1, "s1", 1, "one"), evidence(1, "s2", 1, "two"), evidence(2, "s1", 2, "one more"),
                lifecycle(1, "s1", "session_started") },
            { "live_revision s1 #1 r1 apply_direct_transcript \"one\" listening",
                "live_revision s2 #1 r1 apply_direct_transcript \"two\" listening", "-", "-" } },
        { "a lower revision is skipped, an equal one kept",
            { evidence(1, "s1", 2, "b"), evidence(2, "s1", 1, "a"), evidence(3, "s1", 2, "b again") },
            { "live_revision s1 #1 r2 apply_direct_transcript \"b\" listening", "-",
                "live_revision s1 #3 r2 apply_direct_transcript \"b again\" listening" } },
        { "a bare end is a seal without speech; a second end is nothing",
            { lifecycle(1, "s1", "session_started"), lifecycle(2, "s1", "session_ended"), lifecycle(3, "s1", "session_ended") },
            { "-", "terminal_seal s1 #2 r0 session_ended \"\" no_speech terminal", "-" } },
        { "an end after evidence seals its text",
            { lifecycle(1, "s1", "session_started"), evidence(2, "s1", 3, "Hello."), lifecycle(3, "s1", "session_ended") },
            { "-", "live_revision s1 #2 r3 apply_direct_transcript \"Hello.\" listening",
                "terminal_seal s1 #3 r3 session_ended \"Hello.\" formatted copy format terminal" } },
        { "an end's own phase and flags win",
            { lifecycle(1, "s1", "session_started"),
                lifecycle(2, "s1", "session_ended",
                    { { "rendered_text", "x" }, { "phase", "error" }, { "can_copy", false }, { "reducer_revision", 9 } }) },
            { "-", "terminal_seal s1 #2 r9 session_ended \"x\" error terminal" } },
        { "an ended session is not followed again",
            { lifecycle(1, "s1", "session_started"), lifecycle(2, "s1", "session_ended"), lifecycle(3, "s1", "session_started"),
                evidence(4, "s1", 1, "late") },
            { "-", "terminal_seal s1 #2 r0 session_ended \"\" no_speech terminal", "-", "-" } },
        { "command-line verdicts: a draft needs its rendered text, a seal falls back to its text",
            { lifecycle(1, "c1", "session_started", { { "source", "cli_file_verdict" } }),
                lifecycle(2, "c1", "utterance_draft", { { "source", "cli_file_verdict" }, { "text", "hello" } }),
                lifecycle(3, "c1", "utterance_draft",
                    { { "source", "cli_file_verdict" }, { "text", "hello" }, { "rendered_text", "hello" } }),
                lifecycle(4, "c1", "transcript_sealed",
                    { { "source", "cli_file_verdict" }, { "text", "Hello." }, { "phase", "formatted" }, { "can_copy", true } }),
                lifecycle(5, "c1", "session_ended", { { "source", "cli_file_verdict" } }) },
            { "-", "-", "live_revision c1 #3 r0 utterance_draft \"hello\" listening",
                "live_revision c1 #4 r0 transcript_sealed \"Hello.\" formatted copy",
                "terminal_seal c1 #5 r0 session_ended \"Hello.\" formatted copy format terminal" } },
        { "a lifecycle row without status is a JSON error; other schemas are skipped",
            { lifecycle(1, "s1", "session_started"), R"({"schema":"palavo.transcript.v1","sequence":2,"session_id":"s1"})",
                R"({"schema":"palavo.agent-reply.v1","sequence":3})", "not json", R"({"a":1,"a":2})" },
            { "-", "error: Bus row is not valid JSON: missing field `status`", "-",
                "error: Bus row is not valid JSON: invalid JSON: syntax error while parsing value - invalid literal; last read: 'n'",
                "error: Bus row is not valid JSON: duplicate field `a`" } },
    };
    for (auto const& c : cases) {
        // A fresh reader for each case; otherwise s1, ended in one case, would be refused in the
        // next.
        TranscriptProjectionReader reader;
        auto const got = run(reader, c.lines);
        // ASSERT, because the loop below indexes both lists by the same position. The message
        // prints the whole run, since a missing entry shifts the ones after it.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name << "\n" << fmt::format("{}", fmt::join(got, "\n"));
        for (std::size_t i = 0; i < got.size(); ++i) {
            // The tail of a syntax error is the JSON parser's own wording, so just the prefix is
            // compared. The other errors are compared in full.
            if (c.expected[i].starts_with("error: ") && c.expected[i].find("syntax error") != std::string::npos)
                EXPECT_TRUE(got[i].starts_with("error: Bus row is not valid JSON: invalid JSON")) << c.name << ": " << got[i];
            else
                EXPECT_EQ(got[i], c.expected[i]) << c.name << " line " << i;
        }
    }
}

// Every refusal of the two row readers, word for word, and the values they
// read in place of a null.
TEST(TranscriptProjectionReader, RowRefusalTexts)
{
    // Takes the row by value, so an edit changes a copy and the two base rows stay valid for the
    // next case.
    auto edited = [](Json row, std::function<void(Json&)> const& edit) {
        edit(row);
        return row.dump();
    };
    // Both base rows are accepted as they are, so an expected error is due to the edit alone. This
    // one is parsed back because lifecycle returns text.
    Json const started = Json::parse(lifecycle(1, "s1", "session_started"));
    Json const row = evidence_value(1, "s1", 1, "x");
    struct Case {
        std::string line;
        // The key is named in two ways: integer fields and missing keys have it at the end of the
        // text, while other wrong types put it in front, as in `text: invalid type`.
        char const* error;
    } const cases[] = {
        { edited(started, [](Json& j) { j.erase("sequence"); }), "error: Bus row is not valid JSON: missing field `sequence`" },
        { edited(started, [](Json& j) { j["sequence"] = "1"; }), "error: Bus row is not valid JSON: invalid type: string, expected u64 for `sequence`" },
        { edited(started, [](Json& j) { j["sequence"] = -1; }), "error: Bus row is not valid JSON: invalid value: integer `-1` out of range for `sequence`" },
        { edited(started, [](Json& j) { j.erase("session_id"); }), "error: Bus row is not valid JSON: missing field `session_id`" },
        { edited(started, [](Json& j) { j["session_id"] = 1; }), "error: Bus row is not valid JSON: session_id: invalid type: integer, expected a string" },
        { edited(started, [](Json& j) { j["status"] = 1; }), "error: Bus row is not valid JSON: status: invalid type: integer, expected a string" },
        { edited(started, [](Json& j) { j["reducer_revision"] = "x"; }), "error: Bus row is not valid JSON: invalid type: string, expected u64 for `reducer_revision`" },
        { edited(started, [](Json& j) { j["capture_epoch"] = 1.5; }), "error: Bus row is not valid JSON: invalid type: floating point, expected u64 for `capture_epoch`" },
        { edited(started, [](Json& j) { j["source"] = 1; }), "error: Bus row is not valid JSON: source: invalid type: integer, expected a string" },
        { edited(started, [](Json& j) { j["text"] = 1; }), "error: Bus row is not valid JSON: text: invalid type: integer, expected a string" },
        { edited(started, [](Json& j) { j["rendered_text"] = Json::array(); }), "error: Bus row is not valid JSON: rendered_text: invalid type: sequence, expected a string" },
        { edited(started, [](Json& j) { j["phase"] = 1; }), "error: Bus row is not valid JSON: phase: invalid type: integer, expected a string" },
        { edited(started, [](Json& j) { j["phase"] = "loud"; }), "error: Bus row is not valid JSON: phase: unknown variant `loud`, expected one of `listening`, `finalizing`, `formatted`, `coverage_refused`, `no_speech`, `error`" },
        { edited(started, [](Json& j) { j["can_paste"] = "yes"; }), "error: Bus row is not valid JSON: can_paste: invalid type: string, expected a boolean" },
        { edited(started, [](Json& j) { j["terminal"] = nullptr; }), "error: Bus row is not valid JSON: terminal: invalid type: null, expected a boolean" },
        { edited(started,
              [](Json& j) {
                  // Two keys are wrong at once. The reader's table lists `sequence` before
                  // `status`, so `sequence` is reported even though `status` is changed first
                  // here.
                  j["status"] = 1;
                  j["sequence"] = "1";
              }),
            "error: Bus row is not valid JSON: invalid type: string, expected u64 for `sequence`" },
        { edited(row, [](Json& j) { j.erase("reducer_revision"); }), "error: Bus row is not valid JSON: missing field `reducer_revision`" },
        { edited(row, [](Json& j) { j["reducer_action"] = 1; }), "error: Bus row is not valid JSON: reducer_action: invalid type: integer, expected a string" },
        { edited(row, [](Json& j) { j.erase("occurrence_session_id"); }), "error: Bus row is not valid JSON: missing field `occurrence_session_id`" },
        { edited(row, [](Json& j) { j["capture_epoch"] = "1"; }), "error: Bus row is not valid JSON: invalid type: string, expected u64 for `capture_epoch`" },
        { edited(row, [](Json& j) { j.erase("sample_start"); }), "error: Bus row is not valid JSON: missing field `sample_start`" },
        { edited(row, [](Json& j) { j["sample_end"] = -1; }), "error: Bus row is not valid JSON: invalid value: integer `-1` out of range for `sample_end`" },
        { edited(row, [](Json& j) { j["document_index"] = nullptr; }), "error: Bus row is not valid JSON: invalid type: null, expected u64 for `document_index`" },
        { edited(row, [](Json& j) { j.erase("rendered_text"); }), "error: Bus row is not valid JSON: missing field `rendered_text`" },
        { edited(row, [](Json& j) { j["document_revision_receipt"] = 1; }), "error: Bus row is not valid JSON: document_revision_receipt: invalid type: integer, expected struct ManualDocumentRevisionReceipt" },
        { edited(row, [](Json& j) { j["document_revision_receipt"] = Json::object(); }), "error: Bus row is not valid JSON: document_revision_receipt: missing field `receipt_id`" },
        { edited(row, [](Json& j) { j["phase"] = "x"; }), "error: Bus row is not valid JSON: phase: unknown variant `x`, expected one of `listening`, `finalizing`, `formatted`, `coverage_refused`, `no_speech`, `error`" },
        { edited(row, [](Json& j) { j["phase"] = 2; }), "error: Bus row is not valid JSON: phase: invalid type: integer, expected a string" },
        { edited(row, [](Json& j) { j["can_copy"] = 1; }), "error: Bus row is not valid JSON: can_copy: invalid type: integer, expected a boolean" },
        { edited(row, [](Json& j) { j["terminal"] = "t"; }), "error: Bus row is not valid JSON: terminal: invalid type: string, expected a boolean" },
        { edited(row,
              [](Json& j) {
                  // The same rule for evidence rows: `sample_start` stands before the flags in the
                  // table, so its absence is reported and not the wrong type of `can_copy`.
                  j["can_copy"] = 1;
                  j.erase("sample_start");
              }),
            "error: Bus row is not valid JSON: missing field `sample_start`" },
    };
    for (auto const& c : cases) {
        // A new reader for each line, so that no earlier row can drop this one before its error
        // shows.
        TranscriptProjectionReader reader;
        auto const got = run(reader, { c.line });
        ASSERT_EQ(got.size(), 1u) << c.line;
        EXPECT_EQ(got[0], c.error) << c.line;
    }
    // A null phase is listening, a null text empty, a null flag of an evidence row unset.
    TranscriptProjectionReader reader;
    // The start yields nothing even with a null text, and the evidence row then shows as
    // listening.
    EXPECT_EQ(run(reader,
                  { lifecycle(1, "s1", "session_started", { { "text", nullptr } }),
                      edited(row,
                          [](Json& j) {
                              // The start row has used sequence 1 of s1, so the evidence row needs
                              // 2 or it would be dropped as a repeat.
                              j["sequence"] = 2;
                              j["phase"] = nullptr;
                          }) }),
        (std::vector<std::string> { "-", "live_revision s1 #2 r1 apply_direct_transcript \"x\" listening" }));
}

// A projection with a source and no receipt, every flag set and text to escape, byte for byte.
TEST(TranscriptProjectionReader, TheProjectionsWrittenFormIsFixed)
{
    // The values sit at the edges: a tab and quotes that need escaping, the largest 64-bit
    // sequence, and a text with a lone C3 byte, which is not valid UTF-8 and is written as U+FFFD.
    // `schema` is not set here, so the expected text fixes its default too.
    TranscriptProjection p { .source = "cli_file_verdict",
        .kind = "terminal_seal",
        .session_id = "c\t1",
        .sequence = 18446744073709551615u,
        .reducer_revision = 4,
        .reducer_action = "session_ended",
        .occurrence_session_id = "c1",
        .capture_epoch = 2,
        .sample_start = 3,
        .sample_end = 5,
        .document_index = 1,
        .rendered_text = "caf\xC3 \"x\"",
        .phase = TranscriptProjectionPhase::CoverageRefused };
    // Six values for the six action flags; `terminal` is a separate member and follows them in the
    // output.
    p.flags = { true, true, true, true, true, true };
    p.terminal = true;
    // The receipt is unset, and its key is missing from the line instead of being null.
    EXPECT_EQ(projection_json(p), "{\"schema\":\"palavo.transcript-projection.v1\",\"source\":\"cli_file_verdict\",\"kind\":\"terminal_seal\",\"session_id\":\"c\\t1\",\"sequence\":18446744073709551615,\"reducer_revision\":4,\"reducer_action\":\"session_ended\",\"occurrence_session_id\":\"c1\",\"capture_epoch\":2,\"sample_start\":3,\"sample_end\":5,\"document_index\":1,\"rendered_text\":\"caf\xEF\xBF\xBD \\\"x\\\"\",\"phase\":\"coverage_refused\",\"can_paste\":true,\"can_insert\":true,\"can_copy\":true,\"can_retranscribe\":true,\"can_format\":true,\"can_send_to_agent\":true,\"terminal\":true}");
    // An absent source removes its key, while a cleared flag is still written, as false.
    p.source.reset();
    p.flags.can_copy = false;
    EXPECT_EQ(projection_json(p), "{\"schema\":\"palavo.transcript-projection.v1\",\"kind\":\"terminal_seal\",\"session_id\":\"c\\t1\",\"sequence\":18446744073709551615,\"reducer_revision\":4,\"reducer_action\":\"session_ended\",\"occurrence_session_id\":\"c1\",\"capture_epoch\":2,\"sample_start\":3,\"sample_end\":5,\"document_index\":1,\"rendered_text\":\"caf\xEF\xBF\xBD \\\"x\\\"\",\"phase\":\"coverage_refused\",\"can_paste\":true,\"can_insert\":true,\"can_copy\":false,\"can_retranscribe\":true,\"can_format\":true,\"can_send_to_agent\":true,\"terminal\":true}");
}

TEST(TranscriptProjectionReader, SecondSessionEndsTheFirst)
{
    // Both rows have sequence 1. The second is accepted because sequences are counted for each
    // session apart.
    TranscriptProjectionReader reader;
    (void)run(reader, { evidence(1, "s1", 1, "one"), evidence(1, "s2", 1, "two") });
    EXPECT_EQ(reader.selected_session(), "s2");
    // s1 counts as ended although no session_ended row came for it: following s2 ends the session
    // that is left.
    EXPECT_TRUE(reader.is_ended("s1"));
}

TEST(TranscriptProjectionReader, ChunkedRowIsProjectedOnceWhenItsLastPartArrives)
{
    // Long enough that encode splits the row over several lines, which the assertion on the line
    // count confirms.
    std::string const text(600'000, 'w');
    auto const encoded = encode(evidence_value(1, "s1", 1, text));
    std::vector<std::string> lines;
    // Cuts the encoded text into lines without their newline. It relies on a newline after the
    // last line too: start then equals size() and the loop ends.
    for (std::size_t start = 0; start < encoded.size();) {
        auto const end = encoded.find('\n', start);
        lines.push_back(encoded.substr(start, end - start));
        start = end + 1;
    }
    // More than two, so that the run has a first, a middle and a last part.
    ASSERT_GT(lines.size(), 2u);
    TranscriptProjectionReader reader;
    // Every part but the last must be accepted and yield nothing: an unfinished group is not an
    // error.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        auto result = reader.push_line_all(lines[i]);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_TRUE(result->empty());
    }
    auto last = reader.push_line_all(lines.back());
    ASSERT_TRUE(last);
    // One projection for the whole group, with the full text put together again.
    ASSERT_EQ(last->size(), 1u);
    EXPECT_EQ((*last)[0].rendered_text, text);

    // A plain row inside a group is refused as storage damage.
    TranscriptProjectionReader damaged;
    // The first part alone leaves the group open, which sets up the refusal below.
    ASSERT_TRUE(damaged.push_line_all(lines[0]));
    // This row is valid by itself and would be projected by a fresh reader; the open group is what
    // makes it an error.
    auto refused = damaged.push_line_all(evidence(2, "s1", 1, "x"));
    ASSERT_FALSE(refused);
    // Storage and not Json, because the line parsed well and the decoder refused it.
    EXPECT_EQ(refused.error().kind, ProjectionReadError::Kind::Storage);
    // Just the prefix is compared, since the cause after it is the decoder's wording.
    EXPECT_TRUE(refused.error().message().starts_with("Bus storage is not verified: ")) << refused.error().message();
}

// Builds a manual edit that fits the take in the test below in every checked value, so that a case
// can break one condition at a time.
Json manual_edit_value()
{
    Json receipt = Json::object();
    receipt["receipt_id"] = "user-edit-s1-1-2-0";
    receipt["provenance"] = "user-edit";
    receipt["session_id"] = "s1";
    // The source is the revision that the take's evidence row reached, and the edit's own revision
    // is exactly one above it.
    receipt["source_revision"] = 1;
    receipt["revision"] = 2;
    receipt["source_occurrences"] = Json::array();
    receipt["source_seal_receipts"] = Json::array();
    receipt["rendered_text"] = "Hello, world!";
    // Must equal the row's capture epoch, which evidence_value sets to 7.
    receipt["capture_epoch"] = 7;
    receipt["capture_receipt_id"] = "manual-capture-1";
    // Revision and text repeat those of the receipt. Sequence 4 follows the three rows of the
    // take.
    auto row = evidence_value(4, "s1", 2, "Hello, world!");
    row["reducer_action"] = "apply_manual_edit";
    // An empty occurrence session sends a manual edit to the receipt checks, which then also
    // require both samples to be 0.
    row["occurrence_session_id"] = "";
    row["sample_start"] = 0;
    row["sample_end"] = 0;
    // Without this the receipt checks refuse the edit.
    row["terminal"] = true;
    row["document_revision_receipt"] = receipt;
    return row;
}

// The take is replayed before each edit, because an edit is judged against the state the take
// left. Refused edits yield nothing, the untouched one yields a projection, and the same edit
// comes too late once another session has started.
TEST(TranscriptProjectionReader, ManualEditOfAFinishedTakeNeedsAReceiptThatMatches)
{
    // Leaves s1 ended at revision 1 with capture epoch 7, nothing followed, and s1 as the last
    // session that ended. The edit is checked against these values.
    std::vector<std::string> const take { lifecycle(1, "s1", "session_started"), evidence(2, "s1", 1, "hello world"),
        lifecycle(3, "s1", "session_ended") };
    using Edit = std::function<void(Json&)>;
    struct Case {
        std::string name;
        Edit edit;
    };
    // The explicit Json& return type matters: without it the lambda would return a copy and the
    // edits would be lost.
    auto receipt = [](Json& row) -> Json& { return row["document_revision_receipt"]; };
    // Each case breaks one rule. Where two values must agree, both are changed together, so that
    // the rule meant is the one that refuses.
    std::vector<Case> const refused {
        { "no receipt", [](Json& row) { row.erase("document_revision_receipt"); } },
        { "not terminal", [](Json& row) { row["terminal"] = false; } },
        { "receipt of another session", [&](Json& row) { receipt(row)["session_id"] = "s2"; } },
        { "receipt revision differs", [&](Json& row) { receipt(row)["revision"] = 3; } },
        { "source revision not one below",
            [&](Json& row) {
                // 0 plus 1 is 1, not the edit's revision 2.
                receipt(row)["source_revision"] = 0;
            } },
        { "source revision at the top",
            [&](Json& row) {
                // The reader rules this value out before it adds one, because the sum would wrap
                // to 0.
                receipt(row)["source_revision"] = std::numeric_limits<std::uint64_t>::max();
            } },
        { "receipt text differs", [&](Json& row) { receipt(row)["rendered_text"] = "Hello world"; } },
        { "receipt without capture epoch", [&](Json& row) { receipt(row).erase("capture_epoch"); } },
        { "capture epoch 0",
            [&](Json& row) {
                // Row and receipt still agree, so the refusal comes from the rule that the epoch
                // must not be 0.
                row["capture_epoch"] = 0;
                receipt(row)["capture_epoch"] = 0;
            } },
        { "capture epoch differs", [&](Json& row) { receipt(row)["capture_epoch"] = 8; } },
        { "no capture receipt id", [&](Json& row) { receipt(row).erase("capture_receipt_id"); } },
        { "empty capture receipt id", [&](Json& row) { receipt(row)["capture_receipt_id"] = ""; } },
        { "source occurrences",
            [&](Json& row) {
                // A well-formed occurrence, so the row can be read and is dropped for the list not
                // being empty, not refused as bad JSON.
                receipt(row)["source_occurrences"] = Json::parse(
                    R"([{"session":"s1","capture_epoch":7,"sample_start":0,"sample_end":5}])");
            } },
        { "source seal receipts", [&](Json& row) { receipt(row)["source_seal_receipts"] = Json::array({ "seal-1" }); } },
        { "formatter provenance", [&](Json& row) { receipt(row)["provenance"] = "formatter"; } },
        { "samples not zero", [](Json& row) { row["sample_end"] = 5; } },
        { "not the revision the take reached",
            [&](Json& row) {
                // All three numbers move together: 4 plus 1 is 5, so row and receipt agree, and
                // just the comparison with the take's revision 1 fails.
                row["reducer_revision"] = 5;
                receipt(row)["source_revision"] = 4;
                receipt(row)["revision"] = 5;
            } },
        { "another capture than the take's",
            [&](Json& row) {
                // Both say 8 and so agree with each other, but the take's last projection has
                // epoch 7.
                row["capture_epoch"] = 8;
                receipt(row)["capture_epoch"] = 8;
            } },
    };
    for (auto const& c : refused) {
        // Replaying the take on a new reader keeps the cases apart.
        TranscriptProjectionReader reader;
        (void)run(reader, take);
        auto row = manual_edit_value();
        c.edit(row);
        // The dash means that the row was dropped quietly. An unreadable row would give an `error:
        // ` entry instead.
        EXPECT_EQ(run(reader, { row.dump() }), std::vector<std::string> { "-" }) << c.name;
    }

    TranscriptProjectionReader reader;
    (void)run(reader, take);
    // The same row without an edit is accepted, which shows that the refusals above come from the
    // edits.
    auto accepted = reader.push_line_all(manual_edit_value().dump());
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->size(), 1u);
    // The phase is listening because the row names none. Copy and format are missing although the
    // seal before had them: an edit brings its own flags and inherits nothing from the seal.
    EXPECT_EQ(summary((*accepted)[0]), "live_revision s1 #4 r2 apply_manual_edit \"Hello, world!\" listening terminal");
    // The whole record, keys in their order, receipt included.
    EXPECT_EQ(projection_json((*accepted)[0]),
        R"({"schema":"palavo.transcript-projection.v1","kind":"live_revision","session_id":"s1","sequence":4,)"
        R"("reducer_revision":2,"reducer_action":"apply_manual_edit","occurrence_session_id":"","capture_epoch":7,)"
        R"("sample_start":0,"sample_end":0,"document_index":0,"rendered_text":"Hello, world!","document_revision_receipt":)"
        R"({"receipt_id":"user-edit-s1-1-2-0","provenance":"user-edit","session_id":"s1","source_revision":1,"revision":2,)"
        R"("source_occurrences":[],"source_seal_receipts":[],"rendered_text":"Hello, world!","capture_epoch":7,)"
        R"("capture_receipt_id":"manual-capture-1"},"phase":"listening","can_paste":false,"can_insert":false,)"
        R"("can_copy":false,"can_retranscribe":false,"can_format":false,"can_send_to_agent":false,"terminal":true})");

    // Once another session started, the finished take is closed to edits.
    TranscriptProjectionReader moved_on;
    (void)run(moved_on, take);
    (void)run(moved_on, { lifecycle(1, "s2", "session_started") });
    // The start of s2 selects that session and clears the last finished take, so s1 is neither
    // followed nor open to an edit.
    EXPECT_EQ(run(moved_on, { manual_edit_value().dump() }), std::vector<std::string> { "-" });
}

// Both the session states and the ended ids must stay within their limit without losing what is
// still needed: the followed session's sequence and the memory of sessions that ended recently.
TEST(TranscriptProjectionReader, StateStaysBoundedOverManySessions)
{
    TranscriptProjectionReader reader;
    // Through the gates directly for the bulk (each new session abandons the
    // one before), then through bus lines past the bound.
    constexpr int sessions = 100'000;
    for (int i = 0; i < sessions; ++i) {
        auto const id = fmt::format("session-{}", i);
        // The id is new each time, so selecting it succeeds and ends the session before it.
        ASSERT_TRUE(reader.select_session(id));
        // The sequence gate is what creates the session's state, so this call fills the list that
        // has to stay bounded.
        ASSERT_TRUE(reader.accept_sequence(id, 1));
    }
    // Twice the limit, so sessions that came in as bus lines also push out others that did.
    for (int i = sessions; i < sessions + 2 * int(projection_session_limit); ++i) {
        auto const id = fmt::format("session-{}", i);
        ASSERT_TRUE(reader.push_line_all(lifecycle(1, id, "session_started")));
        // Even sessions end with a row of their own and odd ones are ended by the next start, so
        // both ways of ending fill the history.
        if (i % 2 == 0) {
            ASSERT_TRUE(reader.push_line_all(lifecycle(2, id, "session_ended")));
        }
    }
    EXPECT_LE(reader.session_count(), projection_session_limit);
    EXPECT_LE(reader.ended_count(), projection_session_limit);
    // Its number is odd, so it got no end row and is still followed. The one before it is even and
    // ended with its own row.
    auto const current = fmt::format("session-{}", sessions + 2 * projection_session_limit - 1);
    EXPECT_EQ(reader.selected_session(), current);
    // Sequence 2 continues after the start row's 1, so the row passes the gate.
    auto followed = reader.push_line_all(evidence(2, current, 1, "still here"));
    ASSERT_TRUE(followed);
    ASSERT_EQ(followed->size(), 1u);
    EXPECT_EQ((*followed)[0].rendered_text, "still here");
    // Its duplicate sequence is still refused: its state was kept.
    EXPECT_TRUE(reader.push_line_all(evidence(2, current, 1, "again"))->empty());
    // A recently ended session is still never followed again.
    EXPECT_TRUE(reader.push_line_all(evidence(3, fmt::format("session-{}", sessions + 2 * projection_session_limit - 2), 1, "late"))->empty());
}

TEST(PrintableText, DropsControlCharactersButTabAndLineFeed)
{
    struct Case {
        // std::string and not a C string, because one input holds a NUL byte.
        std::string in;
        std::string out;
    };
    // The NUL case gives its length of 8, as the text would otherwise stop at the NUL. The literal
    // after `\x9b` is split because a hex escape takes all hex digits that follow, so the 2 would
    // become part of it. C2 9B is a C1 control and disappears whole, while C2 A0, just above that
    // range, stays. The invalid byte FF becomes U+FFFD.
    std::vector<Case> const cases {
        { "plain text", "plain text" },
        { "a\tb\nc", "a\tb\nc" },
        { "\x1b[31mred\x1b[0m", "[31mred[0m" },
        { std::string("nul\0byte", 8), "nulbyte" },
        { "bell\a\r\x7f", "bell" },
        { "c1 \xc2\x9b" "2J end", "c1 2J end" },
        { "z\xc5\xbc\xc3\xb3\xc5\x82w \xe2\x8f\xba \xf0\x9f\x98\x80", "z\xc5\xbc\xc3\xb3\xc5\x82w \xe2\x8f\xba \xf0\x9f\x98\x80" },
        { "\xc2\xa0nbsp", "\xc2\xa0nbsp" },
        { "bad \xff byte", "bad \xef\xbf\xbd byte" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

} // namespace
} // namespace palavo::presentation
