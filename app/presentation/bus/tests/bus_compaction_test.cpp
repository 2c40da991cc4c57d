/*
 * Tests how aged evidence rows leave a bus file while everything else stays readable. The
 * BusCompaction tests run compact_bus_owned() on plain files, which stages a new file, picks up
 * rows appended meanwhile and swaps it in. The BusRetention tests run retain_closed_segments() on
 * buses split into day segments, where dropped rows become blank gaps and kept rows keep their
 * stream offsets. Time comes from a fixed now, and a fault hook called with step names lets a test
 * change the bus or kill a child process at a chosen step.
 */
#include <palavo/presentation/bus_compaction.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ranges>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/crypto.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_reader.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/testing/testing.h>

namespace palavo::presentation::compaction {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t now_ms = 1797500000000; // 2026-12-18
// The tests pass this fixed time to the code as its clock, so row ages and cutoffs do not depend
// on the day the tests run.
SystemTime const now = from_unix_ms(now_ms);

// One day is 86400000 ms, so 0.5 gives 43200000 ms before now. The text has the same format as a
// cutoff, so the two can be compared as strings.
std::string at_days_ago(double days) { return format_rfc3339_us(now - std::chrono::milliseconds(std::int64_t(days * 86400000))); }

// Builds one line of evidence whose text is both the rendered text and the label. The default
// action is one that compaction may drop; tests pass apply_manual_edit for a row it has to keep.
std::string evidence(std::string const& session, std::uint64_t revision, double days_ago, std::string const& text,
    std::string const& action = "apply_transcript_delta", bool terminal = false)
{
    TranscriptBusEvidenceEvent row;
    row.session_id = session;
    row.occurrence_session_id = session;
    row.reducer_revision = revision;
    row.reducer_action = action;
    row.rendered_text = text;
    row.label = text;
    row.terminal = terminal;
    row.emitted_at = at_days_ago(days_ago);
    return row.to_json() + "\n";
}

// Has no rendered_text on purpose: compaction adds it when the session has evidence, and the tests
// look for that.
std::string ended(std::string const& session, double days_ago)
{
    return Json { { "schema", "palavo.transcript.v1" }, { "session_id", session }, { "status", "session_ended" },
               { "emitted_at", at_days_ago(days_ago) } }
               .dump()
        + "\n";
}

// Writes straight to the file, past the shared writer and generation::append(), so a plain bus
// stays plain. It returns void because the ASSERT macros need that.
void append_raw(fs::path const& path, std::string const& text)
{
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(write_all(fd.get(), text));
}

// A line that is not JSON comes back as a JSON string holding its text, so callers can tell it by
// is_string(). The file must end in a line feed.
std::vector<Json> lines_of(fs::path const& path)
{
    std::vector<Json> rows;
    auto text = read_file_bounded(path, 1 << 26).value();
    std::size_t at = 0;
    while (at < text.size()) {
        auto lf = text.find('\n', at);
        auto line = text.substr(at, lf - at);
        auto row = Json::parse(line, nullptr, false);
        rows.push_back(row.is_discarded() ? Json(line) : row);
        at = lf + 1;
    }
    return rows;
}

// Every regular file below `dir`.
std::vector<fs::path> files_in(fs::path const& dir)
{
    // With the error_code overloads a missing directory gives an empty list instead of an
    // exception, and an error during the walk ends it with what was found.
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec))
            found.push_back(it->path());
    return found;
}

// A floor of 0 bytes lets the small files of these tests be compacted. The hook gets the name of
// each step the run reaches.
CompactionOptions options_at(SystemTime const& when, std::function<void(std::string_view)> fault = {})
{
    return { .clock = [when] { return when; }, .min_bytes = 0, .fault = std::move(fault) };
}

TEST(BusCompaction, RetentionDaysFromTheEnvironmentThenTheEnvFile)
{
    ::palavo::testing::TempDir dir;
    auto const env = dir.path() / ".env";
    ASSERT_TRUE(write_new_file(env, "BUS_EVIDENCE_RETENTION_DAYS=7\n", 0600));
    struct Case {
        std::optional<std::string> environment;
        bool env_file;
        std::optional<std::uint32_t> days;
    };
    // An environment value that is set decides alone, even when it is empty, zero or unreadable;
    // the file's 7 counts only when the variable is unset. 4294967296 is one past 32 bits and is
    // refused, while 5000 fits and is capped at 3650.
    Case const cases[] = {
        { "0", true, std::nullopt },
        { "abc", true, std::nullopt }, // a bad environment value beats a valid .env
        { "", true, std::nullopt },
        { "-3", false, std::nullopt },
        { "4294967296", false, std::nullopt },
        { "5000", false, 3650 },
        { " 14 ", false, 14 },
        { std::nullopt, true, 7 },
        { std::nullopt, false, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(evidence_retention_days(c.environment, c.env_file ? env : dir.path() / "missing"), c.days)
            << c.environment.value_or("(unset)");
    EXPECT_EQ(cutoff_for(14, now), format_rfc3339_us(now - std::chrono::hours(14 * 24)));
}

TEST(BusCompaction, StatusCountsRowsAndAgedEvidencePerWindow)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    auto const old_row = evidence("s1", 1, 20, "old");
    auto const week_row = evidence("s1", 2, 8, "week");
    auto const manual = evidence("s1", 3, 40, "edited", "apply_manual_edit", true);
    auto const fresh = evidence("s1", 4, 1, "fresh");
    auto const end = ended("s1", 1);
    std::string const chunk = R"({"schema":"palavo.bus-chunk.v1","part":0})"
                              "\n";
    // The empty line and the line of two spaces are counted nowhere. The text that is not JSON and
    // the chunk line are the two other rows.
    ASSERT_TRUE(write_new_file(bus, old_row + week_row + "\n  \n" + manual + fresh + end + "not json\n" + chunk, 0600));
    auto status = bus_status_with_retention_limit(bus, 10, std::nullopt, now).value();
    EXPECT_EQ(status.evidence_rows, 4u);
    EXPECT_EQ(status.evidence_bytes, old_row.size() + week_row.size() + manual.size() + fresh.size());
    EXPECT_EQ(status.transcript_rows, 1u);
    EXPECT_EQ(status.transcript_bytes, end.size());
    EXPECT_EQ(status.other_rows, 2u);
    // The time of the first row in the file, not the oldest one: the manual row further down is 40
    // days old.
    EXPECT_EQ(status.first_time, at_days_ago(20));
    EXPECT_EQ(status.last_time, at_days_ago(1));
    EXPECT_EQ(status.bytes, fs::file_size(bus));
    // Four fixed windows, then the configured one of 10 days. The rows are 20 and 8 days old, so
    // both count for 3 and 7 days, only the older for 14 and 10, and none for 30.
    EXPECT_EQ(status.reclaimable, (std::vector<ReclaimableWindow> { { 3, old_row.size() + week_row.size() },
                                      { 7, old_row.size() + week_row.size() }, { 14, old_row.size() }, { 30, 0 },
                                      { 10, old_row.size() } })); // the protected manual edit never counts
    // The byte limit ends right after the first row, so only that one is counted.
    EXPECT_EQ(bus_status_with_retention_limit(bus, 7, old_row.size(), now).value().evidence_rows, 1u);
    // A bus that does not exist reads as zero rows, not as an error.
    auto missing = bus_status_with_retention_limit(dir.path() / "none.jsonl", std::nullopt, std::nullopt, now).value();
    EXPECT_EQ(missing.evidence_rows + missing.other_rows, 0u);
}

TEST(BusCompaction, CompactionDropsAgedEvidenceAndKeepsWhatAppendsMeanwhile)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "transcript-events.jsonl";
    std::string const history = R"({"schema":"palavo.transcript-history.v1","session_id":"s1","revision":2,"rendered_text":"b",)"
                                R"("provenance":"x","emitted_at":"2026-01-01T00:00:00.000000Z"})"
                                "\n";
    // Ten lines, four of them aged evidence that may go: the two of s1's revision 1, its revision
    // 2, and s2's revision 1.
    std::string const text = evidence("s1", 1, 30, "a one") + evidence("s1", 1, 30, "a one") // one revision, two rows
        + history + evidence("s1", 2, 30, "a two")                                           // its history exists
        + evidence("s1", 3, 30, "edited", "apply_manual_edit", true)                         // protected
        + "not json\n" + ended("s1", 29) + evidence("s2", 1, 30, "other") + evidence("s2", 2, 1, "fresh") + ended("s2", 1);
    ASSERT_TRUE(write_new_file(bus, text, 0644));
    auto file = shared_bus_file(bus).value(); // the process's writer, as a recording holds it
    std::string const raw = "{\"raw\":1}\n{\"raw\":2}\n";
    auto report = compact_bus_owned(bus, 14, "startup", options_at(now, [&](std::string_view step) {
        if (step != "staged")
            return;
        // Takes the mutex of the shared writer inside the hook. This works only because the run
        // does not hold it at this step; otherwise the test would hang here.
        std::scoped_lock lock(file->mutex); // an append of the shared writer while staging ran
        ASSERT_TRUE(write_all(file->fd.get(), raw));
    }));
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_TRUE(report->has_value());
    EXPECT_EQ((*report)->evidence_dropped, 4u);
    // The rows appended during the run count as part of the size before it.
    EXPECT_EQ((*report)->bytes_before, text.size() + raw.size());
    EXPECT_EQ((*report)->bytes_after, fs::file_size(bus));
    EXPECT_EQ((*report)->rows_read, 10u + 2u); // the staged lines, then the rows appended meanwhile

    auto rows = lines_of(bus);
    std::vector<std::string> kinds;
    for (auto const& row : rows)
        kinds.push_back(row.is_string() ? "text" : row.value("schema", row.contains("raw") ? "raw" : "?"));
    // Twelve rows read, less four dropped, plus two new history rows make ten. Revision 2 of s1
    // gets no new history row because one exists. The raw rows come last, in the order they were
    // appended.
    EXPECT_EQ(kinds, (std::vector<std::string> { "palavo.transcript-history.v1", "palavo.transcript-history.v1",
                         "palavo.transcript-evidence.v1", "text", "palavo.transcript.v1", "palavo.transcript-history.v1",
                         "palavo.transcript-evidence.v1", "palavo.transcript.v1", "raw", "raw" }));
    // The two dropped rows of revision 1 leave one history row, in the place of the first.
    EXPECT_EQ(rows[0].at("revision"), 1);
    EXPECT_EQ(rows[0].at("rendered_text"), "a one");
    EXPECT_EQ(rows[1], Json::parse(history)); // the existing history row, unchanged
    EXPECT_EQ(rows[2].at("reducer_action"), "apply_manual_edit");
    EXPECT_EQ(rows[4].at("rendered_text"), "edited"); // "session_ended" gains its session's text
    EXPECT_EQ(rows[5].at("session_id"), "s2");
    EXPECT_EQ(rows[7].at("rendered_text"), "fresh");
    struct stat st {};
    ASSERT_EQ(::stat(bus.c_str(), &st), 0);
    // The file was created with mode 0644, so the swap also narrows its permissions to the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(staging_path_for(bus, true)));

    // The shared writer now appends to the compacted file.
    {
        // Uses the writer opened before the run. If its descriptor still pointed at the replaced
        // file, this row would not show up under the bus path.
        std::scoped_lock lock(file->mutex);
        ASSERT_TRUE(write_all(file->fd.get(), "{\"raw\":3}\n"));
    }
    EXPECT_EQ(lines_of(bus).back(), Json::parse("{\"raw\":3}"));

    // An idle run within a day of the last attempt does nothing; a start-up run always runs.
    append_raw(bus, evidence("s3", 1, 30, "late"));
    // Aged evidence was appended just before, so an empty result can only come from the daily
    // limit and not from a lack of work.
    EXPECT_FALSE(compact_bus_owned(bus, 14, "idle", options_at(now + std::chrono::hours(1))).value());
    EXPECT_TRUE(compact_bus_owned(bus, 14, "startup", options_at(now + std::chrono::hours(1))).value());
    append_raw(bus, evidence("s3", 2, 30, "later"));
    // The last attempt was the start-up run at hour 1, so 25 hours have passed and an idle run is
    // due. The next one, at hour 27, comes one hour after this and is refused.
    EXPECT_TRUE(compact_bus_owned(bus, 14, "idle", options_at(now + std::chrono::hours(26))).value());
    append_raw(bus, evidence("s3", 3, 30, "latest"));
    EXPECT_FALSE(compact_bus_owned(bus, 14, "idle", options_at(now + std::chrono::hours(27))).value());
}

// Past the length of a row the compaction parses (1 MiB): such a row is never judged, only kept.
std::string const too_long_to_judge = "{\"raw\":\"" + std::string((std::size_t { 1 } << 20) + 10, 'x') + "\"}";

TEST(BusCompaction, ARowTooLongToJudgeIsKeptWholeAndCountedOnce)
{
    struct Case {
        std::string tail; // after the long row
        std::string kept_tail;
    };
    Case const cases[] = {
        { "\n" + ended("s2", 29), "\n" + ended("s2", 29) },
        { "", "" }, // the bus ends inside the long row: no line feed is added
    };
    for (auto const& c : cases) {
        ::palavo::testing::TempDir dir;
        auto const bus = dir.path() / "transcript-events.jsonl";
        // One droppable row before the long one makes the run rewrite the file, so the long row
        // really is copied and not just left in place.
        std::string const text = evidence("s1", 1, 30, "a one") + too_long_to_judge + c.tail;
        ASSERT_TRUE(write_new_file(bus, text, 0644));
        auto report = compact_bus_owned(bus, 14, "startup", options_at(now));
        ASSERT_TRUE(report) << report.error().to_string();
        ASSERT_TRUE(report->has_value());
        EXPECT_EQ((*report)->evidence_dropped, 1u);
        EXPECT_EQ((*report)->rows_read, c.tail.empty() ? 2u : 3u);
        // The new history row counts as kept: history and long row make two, and the tail's
        // session_ended makes three.
        EXPECT_EQ((*report)->rows_kept, c.tail.empty() ? 2u : 3u);
        auto const after = read_file_bounded(bus, 1 << 26).value();
        auto const history_end = after.find('\n') + 1;
        EXPECT_EQ(Json::parse(after.substr(0, history_end)).value("schema", ""), "palavo.transcript-history.v1");
        // Compared byte for byte. The tail's session has no evidence, so its end row gains no text
        // and comes through unchanged.
        EXPECT_EQ(after.substr(history_end), too_long_to_judge + c.kept_tail);
    }
}

TEST(BusCompaction, BusesItMustNotTouchAreLeftAlone)
{
    ::palavo::testing::TempDir dir;
    // Just under the size floor (sparse), with old evidence at its start.
    auto const big = dir.path() / "big.jsonl";
    auto const head = evidence("s1", 1, 30, "old");
    ASSERT_TRUE(write_new_file(big, head, 0600));
    // Makes the file 127 MiB long without writing the space, so the test stays quick.
    ASSERT_EQ(::truncate(big.c_str(), off_t(127) << 20), 0);
    // Leaves min_bytes at its default, unlike options_at(), because the default floor is what this
    // case tests.
    EXPECT_FALSE(compact_bus_owned(big, 14, "startup", { .clock = [] { return now; } }).value());
    EXPECT_EQ(fs::file_size(big), std::uint64_t(127) << 20);

    // A generation-managed bus of any size.
    auto const managed = dir.path() / "managed.jsonl";
    {
        // Publishing through TranscriptBus appends by way of generation::append(), which makes the
        // file generation-managed. The inner block closes this bus before the raw append.
        auto bus = TranscriptBus::open_with_path({ "s1", std::nullopt, false, false, false, TranscriptMode::Dictation }, managed);
        bus->publish_started();
    }
    append_raw(managed, head);
    auto const before = read_file_bounded(managed, 1 << 20).value();
    // The aged row is in the file still being written, so the run gives no report and leaves each
    // byte as it was, even with no size floor.
    EXPECT_FALSE(compact_bus_owned(managed, 14, "startup", options_at(now)).value());
    EXPECT_EQ(read_file_bounded(managed, 1 << 20).value(), before);

    // Nothing old enough: nothing staged.
    auto const young = dir.path() / "young.jsonl";
    // Two days old against a window of 14, so there is nothing to drop and no staging file may be
    // left.
    ASSERT_TRUE(write_new_file(young, evidence("s1", 1, 2, "new"), 0600));
    EXPECT_FALSE(compact_bus_owned(young, 14, "startup", options_at(now)).value());
    EXPECT_FALSE(fs::exists(staging_path_for(young, true)));
}

TEST(BusCompaction, ABusChangedBehindTheWriterIsNotSwapped)
{
    auto const aged = evidence("s1", 1, 30, "old") + evidence("s1", 2, 1, "new");
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> change;
        bool error;
    };
    // Each change is made at the "staged" step, after the new file is complete and before it would
    // take the bus's place. An adoption ends the run quietly with an empty result; a truncated or
    // replaced file ends it with an error.
    Case const cases[] = {
        // An append through a bus adopts the file into generations: the run gives way.
        { "adopted into generations",
            [](fs::path const& bus) {
                auto opened = TranscriptBus::open_with_path({ "s9", std::nullopt, false, false, false, TranscriptMode::Dictation }, bus);
                opened->publish_started();
            },
            false },
        { "truncated", [](fs::path const& bus) { ASSERT_EQ(::truncate(bus.c_str(), 10), 0); }, true },
        { "replaced",
            [&](fs::path const& bus) {
                // The new file has the same bytes and length as the old one, so only the identity
                // of the file can show that it was replaced.
                auto other = bus.string() + ".other";
                ASSERT_TRUE(write_new_file(other, aged, 0600));
                fs::rename(other, bus);
            },
            true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::palavo::testing::TempDir dir;
        auto const bus = dir.path() / "bus.jsonl";
        ASSERT_TRUE(write_new_file(bus, aged, 0600));
        std::string after_change;
        auto result = compact_bus_owned(bus, 14, "startup", options_at(now, [&](std::string_view step) {
            if (step != "staged")
                return;
            c.change(bus);
            after_change = read_file_bounded(bus, 1 << 20).value();
        }));
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().to_string().find("transcript bus"), std::string::npos);
        } else {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_FALSE(*result);
        }
        // The bus must still hold what the change left there; a swap would have put the staged
        // rows in its place.
        EXPECT_EQ(read_file_bounded(bus, 1 << 20).value(), after_change);
        EXPECT_FALSE(fs::exists(staging_path_for(bus, true)));
    }
}

TEST(BusCompaction, AKilledStagingLeavesTheBusIntact)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    auto const text = evidence("s1", 1, 30, "old") + evidence("s1", 2, 30, "older") + evidence("s1", 3, 1, "new");
    ASSERT_TRUE(write_new_file(bus, text, 0600));
    // Runs in a child so that SIGKILL ends the child alone. A death by signal is reported as 128
    // plus its number, here 137.
    int const status = ::palavo::testing::run_in_child([&] {
        (void)compact_bus_owned(bus, 14, "startup", options_at(now, [](std::string_view step) {
            if (step == "staging")
                ::kill(::getpid(), SIGKILL);
        }));
        return 0;
    });
    EXPECT_EQ(status, 128 + SIGKILL);
    // The kill comes during staging, when the bus itself has not been touched, so its text is
    // still complete.
    EXPECT_EQ(read_file_bounded(bus, 1 << 20).value(), text);
    // A stale staging file of this process's name is replaced, never appended to.
    auto const stale = staging_path_for(bus, true);
    ASSERT_TRUE(write_new_file(stale, "stale\n", 0644));
    auto report = compact_bus_owned(bus, 14, "startup", options_at(now));
    ASSERT_TRUE(report && *report);
    // Two aged revisions become two history rows and the young row stays, which makes three. A
    // line kept from the stale staging file would make four.
    EXPECT_EQ(lines_of(bus).size(), 3u);
    EXPECT_EQ(lines_of(bus).front().value("schema", ""), "palavo.transcript-history.v1");
}


// ---- Retention on a bus with generations ----

struct StreamRow {
    std::uint64_t offset { 0 };
    std::string line;
};

// Every line of the stream with its offset.
std::vector<StreamRow> stream_rows(fs::path const& bus)
{
    std::vector<StreamRow> rows;
    // offset() gives the start of the next line once a line has been read, so the value saved
    // before each next() is the offset of that line.
    BusLines lines(Reader::open(bus).value());
    std::uint64_t at = 0;
    while (auto line = lines.next().value()) {
        rows.push_back({ at, *line });
        at = lines.offset();
    }
    return rows;
}

// The line of the stream at `offset`, read through `reader`.
std::string line_at(Reader& reader, std::uint64_t offset)
{
    // Moves the shared position of the reader, so each call seeks first and does not depend on the
    // one before. Reading stops at the line feed or at the end of the stream.
    EXPECT_TRUE(reader.seek(Reader::Whence::start, std::int64_t(offset)));
    std::string line;
    char c = 0;
    while (reader.read(std::span<char>(&c, 1)).value() == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// States the retention rule for 14 days apart from the code under test, as the expected result.
// The line must be JSON, so callers rule out blank lines first or pass original rows. Comparing
// times as strings works because both have the same fixed format.
bool aged_evidence(std::string const& line)
{
    auto row = Json::parse(line);
    return row.value("schema", "") == "palavo.transcript-evidence.v1" && row.value("emitted_at", "") < cutoff_for(14, now)
        && row.value("reducer_action", "") != "apply_manual_edit";
}

// Days 40, 30 and 20 ago and yesterday closed, today's segment active; each
// day has a delivery row, two aged evidence rows of one revision and one of
// another, and the manual terminal row that is never aged. The stream's first
// row is aged evidence too.
fs::path managed_bus_with_old_days(fs::path const& dir)
{
    auto const bus = dir / "managed.jsonl";
    auto file = shared_bus_file(bus).value();
    // Oldest first, each append under the clock of its day. An append on a later day closes the
    // segment before it, so five days leave four closed segments and an active one.
    for (int days_ago : { 40, 30, 20, 1, 0 }) {
        generation::Hooks const hooks { .clock = [=] { return now - std::chrono::hours(24 * days_ago); } };
        auto const session = fmt::format("d{}", days_ago);
        std::string rows;
        if (days_ago == 40)
            rows += evidence("first", 1, days_ago, "head");
        rows += evidence(session, 1, days_ago, "one") + ended(session, days_ago) + evidence(session, 1, days_ago, "one again")
            + evidence(session, 2, days_ago, "two") + evidence(session, 3, days_ago, "kept", "apply_manual_edit", true);
        EXPECT_TRUE(generation::append(*file, rows, hooks));
    }
    // Waits until work on the closed segments is done, so the tests see settled files and a
    // settled manifest.
    generation::wait_for_archives(bus);
    return bus;
}

TEST(BusRetention, ClosedDaySegmentsLoseTheirAgedEvidenceAndEveryKeptRowKeepsItsOffset)
{
    ::palavo::testing::TempDir dir;
    auto const bus = managed_bus_with_old_days(dir.path());
    auto const before = stream_rows(bus);
    auto const manifest_before = generation::view(bus).value().value();
    ASSERT_EQ(manifest_before.segments.size(), 4u);
    auto held = Reader::open(bus).value(); // a reader that opened before, as a follower or cursor holds one

    auto report = retain_closed_segments(bus, 14, now);
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_TRUE(*report);
    EXPECT_EQ((*report)->segments_rewritten, 3u);
    // Each of the three old days loses "one", "one again" and "two". Yesterday's segment is closed
    // too, but its rows are younger than 14 days.
    EXPECT_EQ((*report)->evidence_dropped, 9u); // three a day; the stream's first row stays
    EXPECT_LT((*report)->bytes_after, (*report)->bytes_before);

    auto fresh = Reader::open(bus).value();
    // The rewrite saves room in the files but not in the stream: its end and identity must be the
    // same for a new reader as for one opened before.
    EXPECT_EQ(fresh.end(), held.end());
    EXPECT_EQ(fresh.identity(), held.identity());
    std::size_t dropped = 0;
    for (auto const& row : before) {
        bool const gone = row.offset != 0 && aged_evidence(row.line);
        dropped += gone;
        // Each old offset is read through both readers. The held one was opened on files that have
        // since been replaced, so it shows that a follower can carry on across a rewrite.
        for (auto* reader : { &held, &fresh }) {
            auto const line = line_at(*reader, row.offset);
            if (gone)
                EXPECT_TRUE(is_blank(line)) << "offset " << row.offset << ": " << line;
            else
                EXPECT_EQ(line, row.line) << "offset " << row.offset;
        }
    }
    EXPECT_EQ(dropped, 9u);

    // One history row per dropped revision, and nothing else new.
    auto const after = stream_rows(bus);
    std::vector<std::string> kept, history;
    for (auto const& row : after) {
        if (is_blank(row.line))
            continue;
        if (Json::parse(row.line).value("schema", "") == "palavo.transcript-history.v1")
            history.push_back(Json::parse(row.line).value("session_id", "") + "/" + std::to_string(Json::parse(row.line).value("revision", 0)));
        else
            kept.push_back(row.line);
    }
    // Each old day drops revisions 1 and 2, and the two rows of revision 1 share one entry. The
    // session "first" is not listed, since its row stays.
    EXPECT_EQ(history, (std::vector<std::string> { "d40/1", "d40/2", "d30/1", "d30/2", "d20/1", "d20/2" }));
    std::vector<std::string> expected;
    for (auto const& row : before)
        if (row.offset == 0 || !aged_evidence(row.line))
            expected.push_back(row.line);
    EXPECT_EQ(kept, expected);

    // The files took the room back; the manifest verifies and names no leftovers.
    auto const m = generation::view(bus).value().value();
    // length is the size in the stream and must not change; stored() is the size on disk and must
    // shrink. The difference is described by the gaps, and the file from before the rewrite must
    // be gone.
    for (std::size_t i = 0; i < 3; ++i) {
        auto const& segment = m.segments[i];
        EXPECT_FALSE(segment.gaps.empty());
        EXPECT_FALSE(segment.superseded);
        EXPECT_EQ(segment.length, manifest_before.segments[i].length);
        EXPECT_EQ(fs::file_size(segment.path), segment.stored());
        EXPECT_LT(segment.stored(), segment.length);
        EXPECT_EQ(segment.sha256, generation::digest_file(segment.path).value().second);
        EXPECT_FALSE(fs::exists(manifest_before.segments[i].path));
    }
    EXPECT_EQ(m.segments[3], manifest_before.segments[3]); // yesterday's rows are all young
    // The manifest reads back as written, gaps and all.
    EXPECT_EQ(generation::manifest_from_json(generation::to_json(m)).value().segments, generation::read_manifest(bus).value()->segments);

    // Appends go on; a second run finds nothing more; status counts what is left.
    auto file = shared_bus_file(bus).value();
    ASSERT_TRUE(generation::append(*file, ended("later", 0), { .clock = [] { return now; } }));
    auto again = retain_closed_segments(bus, 14, now).value();
    ASSERT_TRUE(again);
    // A run that finds nothing still gives a report on a bus with generations, with zero counts.
    EXPECT_EQ(again->evidence_dropped, 0u);
    EXPECT_EQ(again->segments_rewritten, 0u);
    auto const status = bus_status(bus).value();
    EXPECT_EQ(status.evidence_rows, 1u + 3u + 4u + 4u); // the first row, the manual ones, yesterday's, today's
    // Five days with one session_ended row each, and the one appended just now.
    EXPECT_EQ(status.transcript_rows, 6u);
}

TEST(BusRetention, ARowTooLongToJudgeKeepsItsBytesAndItsOffset)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "managed.jsonl";
    auto file = shared_bus_file(bus).value();
    std::vector<std::uint64_t> long_row_offsets;
    std::uint64_t stream_end = 0;
    for (int days_ago : { 40, 0 }) {
        generation::Hooks const hooks { .clock = [=] { return now - std::chrono::hours(24 * days_ago); } };
        auto const session = fmt::format("d{}", days_ago);
        // A delivery row comes first because the first row of the stream is kept in any case; the
        // evidence after it can then be dropped.
        auto const head = ended("first", days_ago) + evidence(session, 1, days_ago, "one");
        auto const rows = head + too_long_to_judge + "\n" + ended(session, days_ago);
        // The bytes of the days before plus the head of this one give the offset of the long row
        // in the stream.
        long_row_offsets.push_back(stream_end + head.size());
        stream_end += rows.size();
        ASSERT_TRUE(generation::append(*file, rows, hooks));
    }
    generation::wait_for_archives(bus);

    auto report = retain_closed_segments(bus, 14, now);
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_TRUE(*report);
    // Only the older day is closed; today's segment is active and is left as it is.
    EXPECT_EQ((*report)->segments_rewritten, 1u);
    EXPECT_EQ((*report)->evidence_dropped, 1u);
    auto reader = Reader::open(bus).value();
    EXPECT_EQ(reader.end(), stream_end);
    for (auto const offset : long_row_offsets) {
        ASSERT_TRUE(reader.seek(Reader::Whence::start, std::int64_t(offset)));
        std::string bytes(too_long_to_judge.size() + 1, '\0');
        std::size_t got = 0;
        // One read may return fewer bytes than asked for, so it repeats until the buffer is full.
        // A read of 0 means the end came too early, and the assertion then stops the loop.
        while (got < bytes.size()) {
            auto const n = reader.read(std::span<char>(bytes.data() + got, bytes.size() - got)).value();
            ASSERT_NE(n, 0u) << "offset " << offset;
            got += n;
        }
        EXPECT_EQ(bytes, too_long_to_judge + "\n") << "offset " << offset;
    }
}

TEST(BusRetention, ALongRunOfDroppedRowsReadsAsShortBlankLines)
{
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "run.jsonl";
    auto file = shared_bus_file(bus).value();
    std::string rows = ended("s0", 40);
    // All 200 rows belong to one revision, so dropping them leaves a single history row and one
    // long stretch without any kept row.
    for (int i = 0; i < 200; ++i)
        rows += evidence("s1", 1, 40, fmt::format("words {}", i));
    rows += ended("s1", 40);
    ASSERT_TRUE(generation::append(*file, rows, { .clock = [] { return now - std::chrono::hours(24 * 40); } }));
    // The first append of a later day closes the old segment, which is what makes it open to
    // retention.
    ASSERT_TRUE(generation::append(*file, ended("s2", 0), { .clock = [] { return now; } }));
    generation::wait_for_archives(bus);
    auto const before = stream_rows(bus);

    auto report = retain_closed_segments(bus, 14, now).value();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->evidence_dropped, 200u);
    auto const segment = generation::view(bus).value()->segments.at(0);
    // Blanks, the revision's history row at the end of its first row's place, then one gap for the other 199.
    ASSERT_EQ(segment.gaps.size(), 2u);
    EXPECT_GT(segment.gaps[1].length, 3 * gap_line);

    // Takes gap_line as the longest line allowed, so the large gap has to come back cut into blank
    // lines of at most that length.
    BusLines lines(Reader::open(bus).value(), { .byte_limit = std::nullopt, .max_line = std::size_t(gap_line), .skip_overlong = false });
    std::size_t blank = 0;
    while (auto line = lines.next().value())
        blank += is_blank(*line);
    // Follows from the gap being longer than 3 * gap_line: with no line above gap_line it takes at
    // least four.
    EXPECT_GT(blank, 3u);
    auto reader = Reader::open(bus).value();
    EXPECT_EQ(line_at(reader, before.front().offset), before.front().line);
    // Index 0 is the end row of s0 and 1 to 200 are the evidence rows, which puts the end row of
    // s1 at 201.
    EXPECT_EQ(line_at(reader, before[201].offset), before[201].line); // s1's end, where it was
    EXPECT_EQ(line_at(reader, before.back().offset), before.back().line);
}

TEST(BusRetention, TheStartupAndIdleTriggersActOnABusWithGenerations)
{
    ::palavo::testing::TempDir dir;
    auto const bus = managed_bus_with_old_days(dir.path());
    // A dry run counts without changing a byte.
    auto const text = read_file_bounded(generation::manifest_path(bus), 1 << 20).value();
    // Counts the nine rows a real run would drop but rewrites no segment, and the manifest text
    // must stay the same.
    auto dry = retain_closed_segments(bus, 14, now, { .dry_run = true }).value();
    ASSERT_TRUE(dry);
    EXPECT_EQ(dry->evidence_dropped, 9u);
    EXPECT_EQ(dry->segments_rewritten, 0u);
    EXPECT_EQ(read_file_bounded(generation::manifest_path(bus), 1 << 20).value(), text);

    auto const before = fs::file_size(generation::view(bus).value()->segments[0].path);
    auto report = compact_bus_owned(bus, 14, "startup", options_at(now));
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_TRUE(*report);
    EXPECT_EQ((*report)->evidence_dropped, 9u);
    EXPECT_LT(fs::file_size(generation::view(bus).value()->segments[0].path), before);
    // The size forecast by the dry run has to match what the real run reached.
    EXPECT_EQ(dry->bytes_after, (*report)->bytes_after);
    // The idle trigger within a day of that does nothing.
    EXPECT_FALSE(compact_bus_owned(bus, 14, "idle", options_at(now)).value());
}

TEST(BusRetention, AKilledRewriteLosesNoRowAndTheNextRunFinishesIt)
{
    // The three steps of a rewrite at which the child is killed. The last comes once the new
    // segment is recorded, so some rows may already read as blank.
    for (std::string_view step : { "staging", "staged", "recorded" }) {
        SCOPED_TRACE(step);
        ::palavo::testing::TempDir dir;
        auto const bus = managed_bus_with_old_days(dir.path());
        auto const before = stream_rows(bus);
        int const status = ::palavo::testing::run_in_child([&] {
            (void)retain_closed_segments(bus, 14, now, { .dry_run = false, .fault = [&](std::string_view at) {
                if (at == step)
                    ::kill(::getpid(), SIGKILL);
            } });
            return 0;
        });
        EXPECT_EQ(status, 128 + SIGKILL);
        // Every row is where it was, dropped or not yet.
        auto reader = Reader::open(bus);
        ASSERT_TRUE(reader) << reader.error().to_string();
        for (auto const& row : before) {
            auto const line = line_at(*reader, row.offset);
            if (line != row.line) {
                // A changed line is allowed only where an aged evidence row stood, and only as a
                // blank one.
                EXPECT_TRUE(is_blank(line) && aged_evidence(row.line)) << "offset " << row.offset << ": " << line;
            }
        }
        auto report = retain_closed_segments(bus, 14, now);
        ASSERT_TRUE(report) << report.error().to_string();
        auto const m = generation::view(bus).value().value();
        for (auto const& segment : m.segments)
            EXPECT_FALSE(segment.superseded);
        std::size_t recorded = 0;
        for (auto const& path : files_in(generation::events_directory(bus))) {
            bool const named = std::ranges::any_of(m.segments, [&](generation::Segment const& s) { return s.path == path; });
            // The next run must clear away what the killed one left: each file under the events
            // directory has to be a segment of the manifest.
            EXPECT_TRUE(named) << path;
            recorded += path.string().ends_with(generation::retained_suffix);
        }
        EXPECT_EQ(recorded, 3u);
        for (auto const& row : before) {
            // Still the reader opened before the second run. A row now reads as blank exactly when
            // it is aged evidence and not the first of the stream.
            auto const line = line_at(*reader, row.offset);
            EXPECT_EQ(is_blank(line), row.offset != 0 && aged_evidence(row.line)) << "offset " << row.offset;
        }
    }
}

TEST(BusRetention, AHundredKilledWritersWithRetentionBesideThemLoseNoAcknowledgedRow)
{
    // Each round a writer on a new local day writes from two time zones
    // (today and yesterday) and may be killed at a rotation step or in the
    // middle of a row, while a retention run beside it may be killed at one
    // of its own steps. A delivery row counts once its append has returned;
    // the aged evidence rows among them may go.
    ::palavo::testing::TempDir dir;
    auto const bus = dir.path() / "bus.jsonl";
    // Starts 200 days back, so the hundred rounds, one day each, stay in the past of now.
    auto const base = now - std::chrono::hours(24 * 200);
    auto day = [&](int n) { return base + std::chrono::hours(24) * n; };
    int acks[2];
    // Acknowledgements go through a pipe because bytes written to it outlive a killed child. The
    // parent reads only at the end, which works because at most 200 rows of about 53 bytes are
    // sent.
    ASSERT_EQ(::pipe(acks), 0);
    // An empty name stands for no kill at a step. Kind 3 runs to its end and kind 4 dies in the
    // middle of a row.
    constexpr std::string_view writer_kill[] = { "linked", "pending", "renamed", "", "" };
    constexpr std::string_view retention_kill[] = { "staging", "staged", "recorded", "" };
    std::size_t evidence_written = 0;
    int retentions_killed = 0;
    for (int round = 0; round < 100; ++round) {
        auto const kind = std::size_t(round % 5);
        int retention_status = -1;
        // The second function runs in this process while the child writes, so it can set
        // retention_status. It starts a child of its own, which may be killed without harm to the
        // test.
        int const status = ::palavo::testing::run_in_child(
            [&] {
                ::close(acks[0]);
                generation::Hooks east { .clock = [&] { return day(round); } };
                east.fault = [&](std::string_view step) {
                    if (step == writer_kill[kind])
                        ::raise(SIGKILL);
                };
                generation::Hooks const west { .clock = [&] { return day(round - 1); } };
                auto file = shared_bus_file(bus).value();
                for (int i = 0; i < 4; ++i) {
                    // Odd rows are deliveries written under yesterday's clock and acknowledged;
                    // even rows are evidence under today's. Their date in 2000 makes them aged in
                    // any round.
                    auto const row = i % 2 ? fmt::format("{{\"schema\":\"palavo.transcript.v1\",\"round\":{},\"row\":{}}}\n", round, i)
                                           : fmt::format("{{\"schema\":\"palavo.transcript-evidence.v1\",\"emitted_at\":\"2000-01-01T00:00:00."
                                                         "000000Z\",\"round\":{},\"row\":{}}}\n",
                                               round, i);
                    // Leaves nine bytes without a line feed at the end of the file, which the
                    // append of a later round then has to cope with.
                    if (kind == 4 && i == 3) {
                        (void)write_all(file->fd.get(), row.substr(0, 9));
                        ::raise(SIGKILL);
                    }
                    auto appended = generation::append(*file, row, i % 2 ? west : east);
                    if (!appended) {
                        ADD_FAILURE() << round << "/" << i << ": " << appended.error().to_string();
                        return 4;
                    }
                    // Sent only after the append has returned. A row whose writer died earlier may
                    // or may not be in the bus, and the test makes no claim about it.
                    if (i % 2 && !write_all(acks[1], row))
                        return 5;
                }
                return 0;
            },
            [&] {
                retention_status = ::palavo::testing::run_in_child([&] {
                    // Changes every five rounds, while the writer's kind changes each round, so
                    // twenty rounds cover all pairs. Round 23 has kind 3 and 23 / 5 % 4 = 0, so
                    // retention is killed at "staging".
                    auto const kill_at = retention_kill[std::size_t(round / 5) % 4];
                    auto run = retain_closed_segments(bus, 1, day(round), { .dry_run = false, .fault = [&](std::string_view step) {
                        if (step == kill_at)
                            ::raise(SIGKILL);
                    } });
                    // The run may start before the writer has created the bus, so not_found is no
                    // failure here.
                    if (!run && run.error().kind() != ErrorKind::not_found) {
                        ADD_FAILURE() << "round " << round << ": " << run.error().to_string();
                        return 6;
                    }
                    return 0;
                });
            });
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "round " << round << " ended " << status;
        ASSERT_TRUE(retention_status == 0 || retention_status == 128 + SIGKILL) << "round " << round << " retention ended " << retention_status;
        evidence_written += 2;
        retentions_killed += retention_status == 128 + SIGKILL;
    }
    ::close(acks[1]);
    // The write end is closed in this process and the children are gone, so the read finishes at
    // end of file instead of waiting.
    auto const acknowledged = read_fd_bounded(acks[0], std::size_t { 1 } << 24, "acknowledgements").value();
    ::close(acks[0]);
    auto file = shared_bus_file(bus).value();
    // Day 100 is past the last round, so this append closes the last written day. The retention
    // run that follows can then finish what killed runs left behind.
    ASSERT_TRUE(generation::append(*file, "{\"last\":1}\n", { .clock = [&] { return day(100); } }));
    auto last = retain_closed_segments(bus, 1, day(100));
    ASSERT_TRUE(last && *last) << (last ? "no manifest" : last.error().to_string());
    generation::wait_for_archives(bus);

    std::map<std::string, int> present;
    std::size_t evidence_left = 0;
    for (auto const& row : stream_rows(bus)) {
        if (is_blank(row.line))
            continue;
        // Adds up how often each line occurs, so a row written twice shows as a count of 2.
        ++present[row.line + "\n"];
        evidence_left += row.line.find("palavo.transcript-evidence.v1") != std::string::npos;
    }
    int rows = 0;
    // The text ends in a line feed, so the split gives an empty last piece, which is skipped.
    for (auto const part : std::views::split(acknowledged, '\n')) {
        std::string const row(part.begin(), part.end());
        if (row.empty())
            continue;
        ++rows;
        EXPECT_EQ(present[row + "\n"], 1) << row;
    }
    EXPECT_GE(rows, 80); // two a round, fewer in a killed one
    // Three of the four settings name a step, but a run dies only if it gets that far, and one
    // with nothing to rewrite may not.
    EXPECT_GE(retentions_killed, 10);
    for (auto const& [row, count] : present)
        EXPECT_EQ(count, 1) << row;
    // Only the active day's evidence (none) and the stream's first row survive.
    EXPECT_LE(evidence_left, 1u);
    EXPECT_GT(evidence_written, 100u);
    auto const m = generation::view(bus).value().value();
    // No rotation is left half done, and below no working file remains, nor a rewritten segment
    // that the manifest does not name.
    EXPECT_FALSE(m.pending);
    for (auto const& segment : m.segments)
        EXPECT_FALSE(segment.superseded) << segment.id;
    for (auto const& path : files_in(dir.path())) {
        auto const name = path.filename().string();
        EXPECT_FALSE(name.ends_with(".hot") || name.ends_with(".tmp")) << path;
        if (name.ends_with(generation::retained_suffix)) {
            EXPECT_TRUE(std::ranges::any_of(m.segments, [&](generation::Segment const& s) { return s.path == path; })) << path;
        }
    }
}

} // namespace
} // namespace palavo::presentation::compaction
