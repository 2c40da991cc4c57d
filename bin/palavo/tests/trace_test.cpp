// `palavo trace`: the completeness banner, the lines that end a read, and the
// report of one decision's pins.
#include <palavo/cli/trace.h>

#include <palavo/testing/testing.h>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::cli {
namespace {

using palavo::testing::TempDir;
using ::testing::HasSubstr;

// Writes small decision trails as JSON lines and checks the text that `trace` makes of them. The
// helpers below each build one record through line(), and a test joins them in order into a trail,
// which TrailFile puts on disk for trace_report. Most trails are start, some records, a checkpoint
// that counts them, and end; a test spoils one of these to see the banner or the error change. The
// tests of session ids and replays go through run_trace or the built program instead, since those
// have to find the file themselves.
constexpr std::string_view v1 = "palavo.decision-trail.v1";
constexpr std::string_view v3 = "palavo.decision-trail.v3";
constexpr std::string_view complete_banner = "Persistence complete; N2/revision evidence incomplete.\n";
constexpr std::string_view incomplete_banner = "INCOMPLETE TRAIL: missing end, overflow or write failure.\n";

// The body is a run of ready key and value pairs, spliced in before the closing brace. It goes in
// as an argument, so braces inside it need no doubling, unlike those of the format string. The
// newline is part of the record: a v3 trail whose last line lacks it is refused.
std::string line(std::string_view schema, std::uint64_t ns, std::string_view body, std::string_view session = "take-0100")
{
    return fmt::format(R"({{"schema":"{}","session":"{}","capture_epoch":1,"observed_ns":{},{}}})", schema, session, ns, body) + "\n";
}
// Time 0 keeps the start record ahead of whatever a test adds after it.
std::string start(std::string_view schema) { return line(schema, 0, R"("kind":"start","sample_clock":"capture_samples")"); }
// The count is the caller's claim, not worked out here. In a good trail it is the number of
// records between start and checkpoint, so five projections need 5.
std::string checkpoint(std::string_view schema, std::uint64_t count, std::uint64_t ns = 900)
{
    return line(schema, ns, fmt::format(R"("kind":"checkpoint","record_count":{})", count));
}
// End has the same default time as the checkpoint, 900. Equal times are allowed, only a step back
// spoils a trail.
std::string end(std::string_view schema, std::uint64_t dropped = 0, std::uint64_t ns = 900)
{
    return line(schema, ns,
        fmt::format(R"("kind":"end","dropped_records":{},"persistence_complete":true,"evidence_complete":false)", dropped));
}
// The session can be changed so that a test can plant a record of another take in the trail.
std::string projection(std::string_view schema, std::uint64_t ns, std::string_view session = "take-0100")
{
    return line(schema, ns, R"("kind":"projection","revision_before":1,"revision_after":2,"action":"apply","decision_receipts":["apple-1-0-0"])",
        session);
}
// The times rise by one from 100, so n = 5 gives 100 to 104. They must stay at or below the 900 of
// checkpoint and end, or the trail would run backwards.
std::string projections(std::string_view schema, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += projection(schema, 100 + std::uint64_t(i));
    return out;
}

// dir has to stay above path, because members are initialised in the order they are declared and
// path is built from dir.
struct TrailFile {
    TempDir dir;
    std::filesystem::path path { dir / "take-0100.trail.jsonl" };
    explicit TrailFile(std::string const& bytes) { palavo::testing::write_file(path, bytes); }
};

TEST(Trace, CompletenessBanner)
{
    struct Case {
        std::string name;
        std::string trail;
        std::string_view banner;
    };
    // The last three trails carry a checkpoint count that is right, so their banner turns on the
    // foreign session, the time or the schema alone. Likewise the trail with dropped records has a
    // true count of 0. A v1 trail is complete without a checkpoint, a v3 trail is not.
    std::vector<Case> const cases {
        { "v3 with its checkpoint", start(v3) + projections(v3, 5) + checkpoint(v3, 5) + end(v3), complete_banner },
        { "checkpoint count one short", start(v3) + projections(v3, 5) + checkpoint(v3, 4) + end(v3), incomplete_banner },
        { "v1 start and end", start(v1) + end(v1), complete_banner },
        { "v3 start and end without checkpoint", start(v3) + end(v3), incomplete_banner },
        { "dropped records", start(v3) + checkpoint(v3, 0) + end(v3, 2), incomplete_banner },
        { "no end", start(v3) + projections(v3, 2), incomplete_banner },
        { "another session inside", start(v3) + projection(v3, 5, "take-0200") + checkpoint(v3, 1) + end(v3), incomplete_banner },
        { "time going back", start(v3) + projection(v3, 50) + projection(v3, 40) + checkpoint(v3, 2) + end(v3), incomplete_banner },
        { "mixed schemas", start(v3) + projection(v1, 5) + checkpoint(v3, 1) + end(v3), incomplete_banner },
    };
    for (auto const& c : cases) {
        TrailFile file(c.trail);
        auto report = trace_report(file.path, std::nullopt);
        // An incomplete trail is still a successful read: the gap shows in the banner, not as an
        // error.
        ASSERT_TRUE(report) << c.name << ": " << report.error().to_string();
        EXPECT_TRUE(report->starts_with(c.banner)) << c.name << "\n" << *report;
    }
}

TEST(Trace, UnreadableLinesEndTheCommandWithoutAReport)
{
    struct Case {
        std::string name;
        std::string trail;
        std::optional<std::string> error; // none: read
    };
    // Cuts off just the newline that line() adds, so the JSON of the last record stays whole.
    auto unterminated = [](std::string text) { return text.substr(0, text.size() - 1); };
    // The same cut ends differently by schema: v3 takes a missing final newline as a truncated
    // line, v1 reads the record and still counts the trail as complete.
    std::vector<Case> const cases {
        { "v3 last line cut", start(v3) + unterminated(end(v3)), "truncated decision trail line" },
        { "v1 last line unterminated", start(v1) + unterminated(end(v1)), std::nullopt },
        { "foreign schema", start("palavo.decision-trail.v9"), "unsupported decision trail schema" },
        { "blank line", start(v3) + "\n" + end(v3), "" },
    };
    for (auto const& c : cases) {
        TrailFile file(c.trail);
        auto report = trace_report(file.path, std::nullopt);
        if (!c.error) {
            ASSERT_TRUE(report) << c.name << ": " << report.error().to_string();
            EXPECT_TRUE(report->starts_with(complete_banner)) << c.name;
            continue;
        }
        ASSERT_FALSE(report) << c.name;
        EXPECT_THAT(report.error().to_string(), HasSubstr(*c.error)) << c.name;
    }
}

TEST(Trace, SessionIdsAreCheckedBeforeAnyFileIsOpened)
{
    TempDir data;
    // run_trace works inside the test process here, so the data folder is set in this process's
    // own environment for the length of the test.
    palavo::testing::ScopedEnv env("PALAVO_DATA_DIR", data.path().string());
    auto refused = run_trace({ .session = "ab", .word = std::nullopt });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::invalid_argument)) << refused.error().to_string();
    // A well-formed id passes the check and then finds no trail. The two kinds of error tell a
    // refused id from an absent file.
    EXPECT_TRUE(run_trace({ .session = "take-0100", .word = std::nullopt }).error().is_not_found());
}

// A replay moves the session's trail into its evidence folder; the program
// finds it there by the session id, the newest of several replays first.
TEST(Trace, AReplayedSessionIsFoundByItsId)
{
    TempDir data;
    namespace fs = std::filesystem;
    // Both replays hold a file of the same name in different folders, so the session id alone
    // cannot choose between them.
    auto const older = data / "replays" / "0b8e3c52-1111-4a4a-8a8a-000000000001" / "take-0100.trail.jsonl";
    auto const newer = data / "replays" / "0b8e3c52-2222-4a4a-8a8a-000000000002" / "take-0100.trail.jsonl";
    for (auto const& file : { older, newer })
        fs::create_directories(file.parent_path());
    fs::create_directories(data / "sessions");
    // The older trail has a dropped record and the newer has none, so the banner depends on which
    // file was read.
    palavo::testing::write_file(older, start(v1) + line(v1, 5, R"("kind":"end","dropped_records":1,"persistence_complete":true,"evidence_complete":false)"));
    palavo::testing::write_file(newer, start(v1) + end(v1));
    // The two files are written moments apart, so their times are set by hand, an hour from each
    // other, to leave no doubt about which is newer.
    auto const now = fs::file_time_type::clock::now();
    fs::last_write_time(older, now - std::chrono::hours(2));
    fs::last_write_time(newer, now - std::chrono::hours(1));
    auto const program = (palavo::testing::binary_dir() / "bin" / "palavo").string();
    auto traced = palavo::testing::run_process({ program, "trace", "take-0100" }, {}, { "PALAVO_DATA_DIR=" + data.path().string() });
    EXPECT_EQ(traced.status, 0) << traced.err;
    EXPECT_TRUE(traced.out.starts_with(complete_banner)) << traced.out;
    // The choice among replays is told on standard error, which keeps the report on standard
    // output clear of it.
    EXPECT_EQ(traced.err, "trail: " + newer.string() + " (newest of 2 replays)\n");
    // A session trail of its own still wins, and says nothing more.
    palavo::testing::write_file(data / "sessions" / "take-0100.trail.jsonl", start(v1));
    // The session's own trail is a lone start record. Its incomplete banner shows that it was read
    // in place of the complete replay, although that replay is still there.
    auto own = palavo::testing::run_process({ program, "trace", "take-0100" }, {}, { "PALAVO_DATA_DIR=" + data.path().string() });
    EXPECT_TRUE(own.out.starts_with(incomplete_banner)) << own.out;
    EXPECT_EQ(own.err, "");
}

// Only the range and the text vary. The occurrence inside stays 0..16000, the span that the slots
// of decision_trail() lie within.
std::string slot(std::uint64_t start, std::uint64_t end, std::string_view text)
{
    return fmt::format(R"({{"sample_start":{},"sample_end":{},"text":"{}","producer":"Apple","observation":{{"producer":"Apple","request":1,"generation":2,"occurrence":{{"session":"take-0100","capture_epoch":1,"sample_start":0,"sample_end":16000}}}},"witness":"Unwitnessed","confidence":null,"surface_rewritten":false}})",
        start, end, text);
}

// One decision over four pins: one kept, one respelled, one new, one gone.
std::string decision_trail()
{
    auto const occurrence = R"({"session":"take-0100","capture_epoch":1,"sample_start":0,"sample_end":16000})";
    // The lists are compared by range. 0..4000 has the same text in both, 4000..8000 goes from kot
    // to kota, 12000..16000 is only in the first and 8000..12000 only in the second.
    auto const before = fmt::format("[{},{},{}]", slot(0, 4000, "ala"), slot(4000, 8000, "kot"), slot(12000, 16000, "pies"));
    auto const after = fmt::format("[{},{},{}]", slot(0, 4000, "ala"), slot(4000, 8000, "kota"), slot(8000, 12000, "ma"));
    // The backslashes in candidate_label are JSON escapes, so the decoded label holds plain
    // quotes. The report escapes them again when it prints the literal.
    auto const decision = fmt::format(
        R"("kind":"decision","decision":{{"ordinal":3,"receipt_id":"apple-1-2-3","producer":"apple","layer":"apple","observation":{{"producer":"Apple","request":1,"generation":2,"occurrence":{}}},"candidate_label":"ala \"kota\" ma","candidate_tokens":["ala","kota","ma"],"verdict":{{"Correct":{{"occurrence":{},"from":"Apple","to":"Apple"}}}},"predecessor_ordinal":2,"clock_lie":false,"clock_lie_blocker":null,"input":{{"source_slots":{},"offered_slots":null,"slot_revision":false,"capture_rate_hz":null,"non_mutating":null}},"result_slots":{},"revision_before":null,"revision_after":null,"scheduled_ns":null,"returned_ns":null,"transferred_ns":null}})",
        occurrence, occurrence, before, after);
    auto const frontier = R"("kind":"frontier","occurrence":{"session":"take-0100","capture_epoch":1,"sample_start":0,"sample_end":16000},"operation":"schedule","producers":["Apple","Whisper"])";
    // The checkpoint says 3 for the frontier, the decision and the projection. Their times 10, 20
    // and 30 rise towards 900, so the trail counts as complete.
    return start(v3) + line(v3, 10, frontier) + line(v3, 20, decision) + projection(v3, 30) + checkpoint(v3, 3) + end(v3);
}

TEST(Trace, DecisionPinsGolden)
{
    std::string const verdict = "correct";
    TrailFile file(decision_trail());
    auto report = trace_report(file.path, std::nullopt);
    ASSERT_TRUE(report) << report.error().to_string();
    // The whole text is compared, so order matters too. The pins of both lists come out by start
    // sample, which puts the introduced 8000..12000 before the lost 12000..16000.
    EXPECT_EQ(*report,
        std::string(complete_banner)
            + "ARCHIVE WITHOUT SOURCE HYPOTHESES: Apple cannot be reconstructed from rendered text.\n"
              "frontier 0..16000 schedule [Apple, Whisper] at 10 ns\n"
              "apple-1-2-3 epoch=1 occurrence=0..16000 producer=apple request=1 generation=2 verdict="
            + verdict
            + " predecessor=Some(2)\n"
              "  engine literal: \"ala \\\"kota\\\" ma\"\n"
              "  pin 0..4000 retained: Some(\"ala\") -> Some(\"ala\")\n"
              "  pin 4000..8000 changed: Some(\"kot\") -> Some(\"kota\")\n"
              "  pin 8000..12000 introduced: None -> Some(\"ma\")\n"
              "  pin 12000..16000 lost_or_resegmented: Some(\"pies\") -> None\n"
              "reducer 1 -> 2 apply receipts=[\"apple-1-0-0\"] at 30 ns\n");
}

TEST(Trace, WordFilterIgnoresAsciiCaseAndKeepsOnlyItsPins)
{
    TrailFile file(decision_trail());
    // The trail has the word in lower case only. The decision's heading stays, with the pin that
    // holds the word, while the pin for ala goes.
    auto kot = trace_report(file.path, std::string("KOT"));
    ASSERT_TRUE(kot) << kot.error().to_string();
    EXPECT_THAT(*kot, HasSubstr("apple-1-2-3 epoch=1"));
    EXPECT_THAT(*kot, HasSubstr("  pin 4000..8000 changed: Some(\"kot\") -> Some(\"kota\")\n"));
    EXPECT_THAT(*kot, ::testing::Not(HasSubstr("pin 0..4000")));
    // A word that occurs nowhere is no error. The decision drops out of the report, and the
    // frontier line remains because the filter does not touch it.
    auto other = trace_report(file.path, std::string("lis"));
    ASSERT_TRUE(other);
    EXPECT_THAT(*other, ::testing::Not(HasSubstr("apple-1-2-3")));
    EXPECT_THAT(*other, HasSubstr("frontier 0..16000"));
}

} // namespace
} // namespace palavo::cli
