// `palavo bus status` and `bus compact`: the report texts, the refusals that
// protect rows a running recorder appends, and a swap that leaves either the
// old bus or the new one whole whenever the process dies.
#include <palavo/cli/bus.h>

#include <palavo/base/crypto.h>
#include <palavo/base/time.h>
#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/document_history.h>
#include <palavo/testing/testing.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_tests.h"

namespace palavo::cli {
namespace {

using namespace palavo::cli::tests;
using namespace std::chrono_literals;

// A fixed "now" for the clock-dependent checks: 2026-03-15T12:00:00Z.
SystemTime const now = SystemTime(std::chrono::seconds(1773576000));

// Compaction measures a bus's age from its modification time, so tests place that time relative to
// the fixed clock.
void set_mtime(fs::path const& path, SystemTime when)
{
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Seconds and nanoseconds are split from one count: `now` less 30500 ms becomes 1773575969 s
    // and 500000000 ns. Access and modification time both get this value.
    timespec const times[2] = { { ns / 1'000'000'000, ns % 1'000'000'000 }, { ns / 1'000'000'000, ns % 1'000'000'000 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Adds bytes as given, so the caller supplies the newline that ends a row. Writing also moves the
// modification time to the real clock.
void append(fs::path const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << bytes;
}

// A minimal delivery row without its newline. The doubled braces are how fmt prints a single one.
std::string delivery(std::uint64_t sequence, std::string const& session, std::string const& status, std::string const& at)
{
    return fmt::format(R"({{"schema":"palavo.transcript.v1","sequence":{},"session_id":"{}","status":"{}","emitted_at":"{}"}})",
        sequence, session, status, at);
}

// Builds an evidence row. With `manual` set it becomes a terminal edit with no occurrence session
// and no samples, the kind that compaction keeps whatever its age.
std::string evidence(std::uint64_t sequence, std::string const& session, std::uint64_t revision, std::uint64_t index,
    std::string const& text, std::string const& at, bool manual = false)
{
    presentation::TranscriptBusEvidenceEvent row;
    row.sequence = sequence;
    row.emitted_at = at;
    row.session_id = session;
    row.reducer_revision = revision;
    row.reducer_action = manual ? "apply_manual_edit" : "apply_direct_transcript";
    row.occurrence_session_id = manual ? "" : session;
    row.capture_epoch = 1;
    row.sample_end = manual ? 0 : 1600;
    row.document_index = index;
    row.rendered_text = text;
    row.terminal = manual;
    return row.to_json();
}

// The bus's whole logical stream, through its reader.
std::string read_stream(fs::path const& bus)
{
    // A failed open is recorded as a test failure and gives an empty string. The loop ends at the
    // end of the stream or at the first read error, so a short result shows up in the comparisons
    // that follow.
    auto reader = presentation::Reader::open(bus);
    EXPECT_TRUE(reader);
    std::string out;
    char block[4096];
    while (reader) {
        auto n = reader->read(block);
        if (!n || *n == 0)
            break;
        out.append(block, *n);
    }
    return out;
}

// Holds the paths for one test; apart from the temporary folder nothing exists until a test writes
// it. `dir` comes first because the other members are built from it. `staged` is where compaction
// puts its copy, so tests can check that none is left behind.
struct Bus {
    TempDir dir;
    fs::path path = dir / "transcript-events.jsonl";
    fs::path lock = dir / "home" / "install-runtime.lock";
    fs::path staged = dir / "transcript-events.jsonl.compacting";

    // Fixes the clock at `now`, moves the install lock into the temporary folder and passes on a
    // callback that receives the name of each step compaction reaches.
    CompactHooks hooks(std::function<void(std::string_view)> fault = {}) const
    {
        return { .clock = [] { return now; }, .install_lock = lock, .fault = std::move(fault) };
    }
};

TEST(HumanBytes, Table)
{
    struct Case {
        std::uint64_t bytes;
        std::string text;
    };
    // The unit changes at exactly 1024, so 1023 is still in bytes, and 1536 / 1024 gives 1.5. The
    // last row is 2 to the power 51, which would be 2 PiB, and shows that TiB is the largest unit
    // used.
    std::vector<Case> const cases {
        { 0, "0 B" },
        { 1023, "1023 B" },
        { 1024, "1.0 KiB" },
        { 1536, "1.5 KiB" },
        { 1048576, "1.0 MiB" },
        { std::uint64_t(2048) << 40, "2048.0 TiB" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
}

TEST(BusStatusCommand, MissingBusPrintsFourLines)
{
    Bus bus;
    // HOME points into the temporary folder too, so the child process does not use the real one.
    auto result = run_process({ palavo_program(), "bus", "status" }, {},
        { "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.path.string(), "HOME=" + bus.dir.path().string() });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
        fmt::format("bus: {}\nsize: 0 B\ndelivery rows: 0 (0 B)\nevidence rows: 0 (0 B)\n", bus.path.string()));
    // Asking for the status must not create the bus.
    EXPECT_FALSE(fs::exists(bus.path));
}

TEST(BusStatusCommand, ReportsCompositionSpanAndWindows)
{
    Bus bus;
    // Seen from `now`, this row is 14.5 days old: outside the 3, 7 and 14 day windows but inside
    // 30. The next one is 1.5 days old and inside them all. The manual edit is older than both,
    // yet no window counts it as reclaimable.
    auto const old_row = evidence(2, "s1", 1, 0, "old words", "2026-03-01T00:00:00.000000Z");
    auto const recent_row = evidence(3, "s1", 2, 0, "recent words", "2026-03-14T00:00:00.000000Z");
    auto const manual_row = evidence(4, "s1", 3, 0, "edited", "2026-01-01T00:00:00.000000Z", true);
    auto const start = delivery(1, "s1", "session_started", "2026-01-01T00:00:00.000000Z");
    // The empty line is counted in no row total, while the line that is not JSON counts as the one
    // other row.
    write_file(bus.path, start + "\n" + old_row + "\n\n" + recent_row + "\n" + manual_row + "\nnot json\n");
    auto report = bus_status_report(bus.path, now);
    ASSERT_TRUE(report) << report.error().to_string();
    auto const size = fs::file_size(bus.path);
    // Each of the three rows is counted with its newline, hence the 3.
    auto const evidence_bytes = old_row.size() + recent_row.size() + manual_row.size() + 3;
    // Both ends of the span are the January date, so the March evidence rows do not move it.
    EXPECT_EQ(*report,
        fmt::format("bus: {}\nsize: {}\ndelivery rows: 1 ({})\nevidence rows: 3 ({})\nother rows: 1 (never compacted away)\n"
                    "span: 2026-01-01T00:00:00.000000Z .. 2026-01-01T00:00:00.000000Z\n"
                    "reclaimable by evidence retention window:\n    3d  {}\n    7d  {}\n   14d  {}\n   30d  0 B\n",
            bus.path.string(), human_bytes(size), human_bytes(start.size() + 1), human_bytes(evidence_bytes),
            human_bytes(old_row.size() + 1), human_bytes(old_row.size() + 1), human_bytes(old_row.size() + 1)));
}

TEST(BusStatusCommand, CompactionHintFromTheThresholdAndNeverForAManagedJournal)
{
    struct Case {
        std::uint64_t size;
        bool managed;
        bool hint;
    };
    // 134217728 bytes is 128 MiB. The hint appears from exactly that size, not one byte below, and
    // not at all for a managed journal of the same size.
    std::vector<Case> const cases {
        { 134217728, false, true },
        { 134217727, false, false },
        { 134217728, true, false },
    };
    for (auto const& c : cases) {
        Bus bus;
        auto const row = delivery(1, "s1", "session_started", "2026-03-01T00:00:00.000000Z") + "\n";
        if (c.managed) {
            // Appending through the generation code is what makes the journal a managed one; the
            // other branch writes a plain file.
            auto file = presentation::shared_bus_file(bus.path);
            ASSERT_TRUE(file);
            ASSERT_TRUE(presentation::generation::append(**file, row));
        } else {
            write_file(bus.path, row);
        }
        // The rest is a hole: no disk is spent on it.
        ASSERT_EQ(::truncate(bus.path.c_str(), off_t(c.size)), 0);
        auto report = bus_status_report(bus.path, now);
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_EQ(report->find(compaction_hint) != std::string::npos, c.hint) << c.size << " " << c.managed;
        // The hole reads as zero bytes and must not add to the delivery rows.
        EXPECT_THAT(*report, HasSubstr("delivery rows: 1 ("));
    }
}

TEST(BusCompactCommand, RecentlyWrittenBusIsRefusedAndADryRunLeavesItUntouched)
{
    Bus bus;
    write_file(bus.path, evidence(1, "s1", 1, 0, "old", "2026-01-01T00:00:00.000000Z") + "\n");
    // The half second shows how the message rounds. An age of 30.5 s prints as 30, and the 29.5 s
    // left of a one minute quiet period print as 29.
    set_mtime(bus.path, now - 30500ms);
    auto const before = read_file(bus.path);

    auto refused = bus_compact(bus.path, Compact { 14, false }, bus.hooks());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
        "transcript bus was written 30s ago; a session may be open. Stop Palavo (or wait 29s) before compacting, or the "
        "rewrite would discard rows appended meanwhile.");

    // A dry run is answered although the same bus was just refused, since it writes nothing.
    auto dry = bus_compact(bus.path, Compact { 14, true }, bus.hooks());
    ASSERT_TRUE(dry) << dry.error().to_string();
    // The kept row is the history row that takes the place of the dropped evidence, so one row
    // read can give one kept and one dropped.
    EXPECT_THAT(*dry, HasSubstr("rows: 1 read, 1 kept, 1 aged-out evidence dropped\n"));
    EXPECT_THAT(*dry, HasSubstr(" — dry run, bus untouched\n"));
    EXPECT_EQ(read_file(bus.path), before);
    EXPECT_FALSE(fs::exists(bus.staged));
    // A missing bus: the stat's own error.
    fs::remove(bus.path);
    auto missing = bus_compact(bus.path, Compact { 14, true }, bus.hooks());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().to_string(), HasSubstr("stat transcript bus " + bus.path.string() + ": "));
    // The error must keep its not-found kind as well as its text, so that callers can test for it.
    EXPECT_TRUE(missing.error().is_not_found());
}

TEST(BusCompactCommand, AgedEvidenceLeavesHistoryAndDeliveryRowsStay)
{
    Bus bus;
    std::string const old_at = "2026-01-01T00:00:00.000000Z";
    std::string const new_at = "2026-03-15T11:00:00.000000Z";
    // Rows 2 and 3 share revision 1 of session s1 and row 4 is revision 2, so the three dropped
    // rows leave two history rows. That makes 8 - 3 + 2 = 7 rows kept.
    std::vector<std::string> const rows {
        delivery(1, "s1", "session_started", old_at),
        evidence(2, "s1", 1, 0, "hello", old_at),
        evidence(3, "s1", 1, 1, "hello", old_at),
        evidence(4, "s1", 2, 0, "hello world", old_at),
        evidence(5, "s1", 3, 0, "Hello, world!", old_at, true),
        delivery(6, "s1", "session_ended", old_at),
        delivery(1, "s2", "session_started", new_at),
        evidence(2, "s2", 1, 0, "fresh", new_at),
    };
    std::string content;
    for (auto const& row : rows)
        content += row + "\n";
    write_file(bus.path, content);
    ::chmod(bus.path.c_str(), 0644);
    // Set after the write, which would reset it. Two hours is well past the quiet period that
    // leads to a refusal.
    set_mtime(bus.path, now - 2h);

    auto report = bus_compact(bus.path, Compact { 14, false }, bus.hooks());
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_THAT(*report, HasSubstr("rows: 8 read, 7 kept, 3 aged-out evidence dropped\n"));
    EXPECT_FALSE(fs::exists(bus.staged));
    struct stat st {};
    ASSERT_EQ(::stat(bus.path.c_str(), &st), 0);
    // The file was made readable by others above; the rewritten bus is for its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto const text = read_file(bus.path);
    std::vector<std::string> lines;
    // Relies on each row ending in a newline, which also means there is no empty last entry.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 7u) << text;
    EXPECT_EQ(lines[0], rows[0]);
    // One history row per (session, revision) of the dropped evidence.
    EXPECT_THAT(lines[1], HasSubstr(R"("schema":"palavo.transcript-history.v1")"));
    EXPECT_THAT(lines[1], HasSubstr(R"("revision":1)"));
    EXPECT_THAT(lines[2], HasSubstr(R"("revision":2)"));
    EXPECT_EQ(lines[3], rows[4]); // the terminal manual edit, however old
    // The end row is not compared whole because compaction adds to it: the row written above has
    // no text, and the new one carries the session's last text, taken here from the manual edit.
    EXPECT_THAT(lines[4], HasSubstr(R"("status":"session_ended")"));
    EXPECT_THAT(lines[4], HasSubstr(R"("rendered_text":"Hello, world!")"));
    // Session s2 is one hour old by the fixed clock, so both of its rows must come through
    // unchanged.
    EXPECT_EQ(lines[5], rows[6]);
    EXPECT_EQ(lines[6], rows[7]);
}

// Plays a recorder that writes while compaction is under way. The swap must be given up, because
// the staged copy does not have the new row.
TEST(BusCompactCommand, RowAppendedBeforeTheSwapKeepsTheBus)
{
    Bus bus;
    write_file(bus.path, evidence(1, "s1", 1, 0, "old", "2026-01-01T00:00:00.000000Z") + "\n");
    set_mtime(bus.path, now - 2h);
    std::string const late = delivery(2, "s1", "session_ended", "2026-03-15T12:00:00.000000Z") + "\n";
    // At this step the copy has been written but has not yet replaced the bus, so the append lands
    // in the gap that the check must cover.
    auto result = bus_compact(bus.path, Compact { 14, false }, bus.hooks([&](std::string_view step) {
        if (step == "staged")
            append(bus.path, late);
    }));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), HasSubstr("transcript bus changed during compaction ("));
    EXPECT_THAT(result.error().to_string(), HasSubstr("staged copy discarded and the original left untouched"));
    // The late row has to survive as the last bytes of the original file.
    EXPECT_THAT(read_file(bus.path), ::testing::EndsWith(late));
    EXPECT_FALSE(fs::exists(bus.staged));
}

TEST(BusCompactCommand, RefusedWhileTheLibraryRuns)
{
    Bus bus;
    write_file(bus.path, evidence(1, "s1", 1, 0, "old", "2026-01-01T00:00:00.000000Z") + "\n");
    // Old enough to pass the quiet period check, so the refusal below can only come from the
    // lease.
    set_mtime(bus.path, now - 2h);
    auto const before = read_file(bus.path);
    {
        // The running library's shared lease (another open file: flock conflicts as between processes).
        fs::create_directories(bus.lock.parent_path());
        int const lease = ::open(bus.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lease, 0);
        ASSERT_EQ(::flock(lease, LOCK_SH), 0);
        auto refused = bus_compact(bus.path, Compact { 14, false }, bus.hooks());
        ::close(lease);
        // The lease is closed before the assertions, because a failed ASSERT leaves the test at
        // once and would keep the descriptor open.
        ASSERT_FALSE(refused);
        // The whole text is compared, so no other refusal can pass for this one.
        EXPECT_EQ(refused.error().to_string(), running_refusal);
        EXPECT_EQ(read_file(bus.path), before);
        EXPECT_FALSE(fs::exists(bus.staged));
    }

}

TEST(BusCompactCommand, AManagedJournalLosesTheAgedEvidenceOfItsClosedDaysWhileTheLibraryRuns)
{
    Bus managed;
    auto file = presentation::shared_bus_file(managed.path);
    ASSERT_TRUE(file);
    // An old day (closed by the next day's append) and today's, which is left alone.
    std::string const old_day = delivery(1, "s1", "session_started", "2026-01-01T00:00:00.000000Z") + "\n"
        + evidence(2, "s1", 1, 0, "old", "2026-01-01T00:00:01.000000Z") + "\n";
    // The row's own date is old, but it lies in the segment still being written. It must stay,
    // which shows that only closed days are rewritten, whatever the dates on the rows.
    std::string const today = evidence(3, "s2", 1, 0, "old too", "2026-01-01T00:00:02.000000Z") + "\n";
    ASSERT_TRUE(presentation::generation::append(**file, old_day, { .clock = [] { return now - 24h * 30; } }));
    ASSERT_TRUE(presentation::generation::append(**file, today, { .clock = [] { return now; } }));
    // Archiving runs in the background. Waiting here keeps the stream from changing between the
    // reads that are compared below.
    presentation::generation::wait_for_archives(managed.path);
    // The running library's shared lease: a managed journal is rewritten under the generation lease instead.
    fs::create_directories(managed.lock.parent_path());
    int const lease = ::open(managed.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lease, 0);
    ASSERT_EQ(::flock(lease, LOCK_SH), 0);
    // Taken before both runs: the dry run must leave it identical, and the real run must keep its
    // length.
    auto const stream_before = read_stream(managed.path);
    auto dry = bus_compact(managed.path, Compact { 14, true }, managed.hooks());
    ASSERT_TRUE(dry) << dry.error().to_string();
    // Only the closed day is counted. Its two rows lose one evidence row and gain one history row,
    // so 2 - 1 + 1 = 2 are kept.
    EXPECT_THAT(*dry, HasSubstr("rows: 2 read, 2 kept, 1 aged-out evidence dropped\n"));
    EXPECT_THAT(*dry, HasSubstr(" — dry run, bus untouched\n"));
    EXPECT_EQ(read_stream(managed.path), stream_before);
    auto done = bus_compact(managed.path, Compact { 14, false }, managed.hooks());
    ::close(lease);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_THAT(*done, HasSubstr("rows: 2 read, 2 kept, 1 aged-out evidence dropped\n"));
    // Same length, each kept row where it was; the dropped row's place reads blank but for its history row.
    auto const after = read_stream(managed.path);
    // An unchanged length means that a position in the stream noted earlier by a reader still
    // points to the same place.
    ASSERT_EQ(after.size(), stream_before.size());
    EXPECT_TRUE(after.starts_with(old_day.substr(0, old_day.find('\n') + 1)));
    EXPECT_TRUE(after.ends_with(today));
    EXPECT_THAT(after, HasSubstr("palavo.transcript-history.v1"));
    // Counts each place where the text occurs, moving on by one character after a match.
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = after.find(text); at != std::string::npos; at = after.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("palavo.transcript-evidence.v1"), 1u); // today's
    EXPECT_FALSE(fs::exists(managed.staged));
}

// Runs the same retention through the built program, which has no test hooks. The segments are
// therefore dated from the real clock and not from the fixed `now`.
TEST(BusCompactCommand, TheProgramRetainsAManagedJournalsClosedDays)
{
    TempDir dir;
    auto const bus = dir / "transcript-events.jsonl";
    auto const wall = std::chrono::system_clock::now();
    {
        // The inner block releases the journal before the program opens it.
        auto file = presentation::shared_bus_file(bus);
        ASSERT_TRUE(file);
        std::string const old_day = delivery(1, "s1", "session_started", "2026-01-01T00:00:00.000000Z") + "\n"
            + evidence(2, "s1", 1, 0, "old", "2026-01-01T00:00:01.000000Z") + "\n";
        ASSERT_TRUE(presentation::generation::append(**file, old_day, { .clock = [&] { return wall - 24h * 30; } }));
        // This append closes the old day. It is a delivery row on purpose: no evidence is left in
        // the open segment, so the whole stream must be free of evidence afterwards.
        ASSERT_TRUE(presentation::generation::append(**file, delivery(3, "s2", "session_started", "2026-01-02T00:00:00.000000Z") + "\n",
            { .clock = [&] { return wall; } }));
        presentation::generation::wait_for_archives(bus);
    }
    auto const before = read_stream(bus);
    auto run = run_process({ palavo_program(), "bus", "compact", "--evidence-older-than", "14" }, {},
        { "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.string() });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("rows: 2 read, 2 kept, 1 aged-out evidence dropped\n"));
    auto const after = read_stream(bus);
    // Checked through the reader again: the stream keeps its length although its evidence row was
    // replaced.
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after.find("palavo.transcript-evidence.v1"), std::string::npos);
    EXPECT_NE(after.find("palavo.transcript-history.v1"), std::string::npos);
    // A second process reads the result, so the new state must be on disk and not only in the
    // memory of the first one.
    auto status = run_process({ palavo_program(), "bus", "status" }, {}, { "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.string() });
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("evidence rows: 0 ("));
}

TEST(BusCompactCommand, KilledAnywhereLeavesAWholeBusAndTheNextRunCleansUp)
{
    // The names are the steps reported to the fault hook. Each round kills the process at one of
    // them, on a new bus.
    for (std::string step : { "staged", "leased", "renamed" }) {
        Bus bus;
        std::string content = delivery(1, "s1", "session_started", "2026-01-01T00:00:00.000000Z") + "\n";
        // Fifty evidence rows, each with its own revision from 1 to 50 and a sequence from 2 to
        // 51, give the rewrite real work to do.
        for (int i = 0; i < 50; ++i)
            content += evidence(2 + i, "s1", 1 + i, 0, fmt::format("words {}", i), "2026-01-01T00:00:00.000000Z") + "\n";
        write_file(bus.path, content);
        set_mtime(bus.path, now - 2h);

        // Done in a child process because SIGKILL cannot be caught and would end the test program
        // itself.
        int const status = palavo::testing::run_in_child([&] {
            (void)bus_compact(bus.path, Compact { 14, false }, bus.hooks([&](std::string_view at) {
                if (at == step)
                    ::raise(SIGKILL);
            }));
            return 0;
        });
        // Death by a signal is reported as 128 plus its number, so 137 here. The check also proves
        // that the step was reached, since a child that never met it would return 0.
        EXPECT_EQ(status, 128 + SIGKILL) << step;

        auto status_report = bus_status_report(bus.path, now);
        ASSERT_TRUE(status_report) << step << ": " << status_report.error().to_string();
        EXPECT_THAT(*status_report, HasSubstr("delivery rows: 1 (")) << step;
        // The bus is the old one or the new one, never a mix.
        auto const text = read_file(bus.path);
        // An untouched bus equals the original text, and a swapped one holds no evidence rows at
        // all. A mixture fails both halves.
        EXPECT_TRUE(text == content || text.find("palavo.transcript-evidence.v1") == std::string::npos) << step;

        // A swapped-in file carries the time it was written, so the age is set again to keep the
        // second run from being refused as too recent.
        set_mtime(bus.path, now - 2h);
        // This run meets whatever the killed one left, including a staged copy, and must finish
        // and leave none.
        auto again = bus_compact(bus.path, Compact { 14, false }, bus.hooks());
        ASSERT_TRUE(again) << step << ": " << again.error().to_string();
        EXPECT_FALSE(fs::exists(bus.staged)) << step;
    }
}

TEST(BusAppendEventCommand, AnAppendThatStartsADaySegmentExitsCleanly)
{
    // Each run finds the active segment dated days ago, so its append
    // rotates and starts an archive thread just before the program ends.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        TempDir bridge;
        fs::create_directories(bridge / "leases");
        fs::create_directories(bridge / "buses");
        auto const bus = bridge / "buses" / "channel-1.jsonl";
        // Dates the first append three days back, so that the program's own append falls on a
        // later day.
        auto const days_ago = presentation::generation::Hooks { .clock = [] { return std::chrono::system_clock::now() - 72h; } };
        {
            auto file = presentation::shared_bus_file(bus);
            ASSERT_TRUE(file);
            ASSERT_TRUE(presentation::generation::append(**file, "{\"a\":1}\n", days_ago));
            // Lets this process finish its archive work first, so the only thread still in play is
            // the one the program starts.
            presentation::generation::wait_for_archives(bus);
        }
        // The id is the first 32 hex digits of the hash of the provider and the session, joined by
        // a space. The lease file and the reply row both carry it and must agree.
        auto const lease_id = sha256_hex("codex s1").substr(0, 32);
        write_file(bridge / "leases" / "l.json",
            fmt::format(R"({{"schema":"palavo.agent-bridge.lease.v1","active":true,"heartbeat_unix":{},"provider":"codex","provider_session_id":"s1","lease_id":"{}"}})",
                double(now_unix_ms()) / 1000.0, lease_id));
        auto const row = fmt::format(
            R"({{"schema":"palavo.agent-reply.v1","kind":"agent_reply","reply_id":"0123456789abcdef01234567","provider":"codex","provider_session_id":"s1","lease_id":"{}","emitted_at":"2027-01-01T00:00:00Z","text":"ok","spoken":false,"association":"unsolicited"}})",
            lease_id);
        // The row goes in on standard input without a newline at its end.
        auto appended = run_process({ palavo_program(), "bus", "append-event", "--bus", bus.string() }, row,
            { "PALAVO_AGENT_BRIDGE_HOME=" + bridge.path().string() });
        // A crash while the program shuts down would show here as a non-zero status, even though
        // the row had been written.
        ASSERT_EQ(appended.status, 0) << appended.err;
        auto const manifest = presentation::generation::view(bus);
        ASSERT_TRUE(manifest && *manifest);
        // The same single segment is expected in each round, however close the program's end came
        // to the work of its archive thread.
        EXPECT_EQ((*manifest)->segments.size(), 1u);
    }
}

TEST(PrepareMigrationCommand, PlanAndRefusalsThroughTheProgram)
{
    Bus bus;
    write_file(bus.path, delivery(1, "s1", "session_started", "2026-03-15T12:00:00.000000Z") + "\n");
    auto const out = bus.dir / "stage";
    // Runs the subcommand with the given flags, with the bus path and HOME both pointing into the
    // temporary folder.
    auto run = [&](std::vector<std::string> flags) {
        std::vector<std::string> args { palavo_program(), "bus", "prepare-migration" };
        args.insert(args.end(), flags.begin(), flags.end());
        return run_process(args, {}, { "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.path.string(), "HOME=" + bus.dir.path().string() });
    };
    // Without `--stage` this is only a plan: the hash is null, there are no partitions, `staged`
    // is false and the output folder is not created.
    auto plan = run({ "--source", bus.path.string(), "--out", out.string() });
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_THAT(plan.out, ::testing::StartsWith("{\n  \"schema\": \"palavo.bus-preparation.v1\",\n  \"source\": \""));
    EXPECT_THAT(plan.out, HasSubstr("\n  \"sha256\": null,\n"));
    EXPECT_THAT(plan.out, HasSubstr("\n  \"staged\": false,\n"));
    EXPECT_THAT(plan.out, ::testing::EndsWith("\n  \"partitions\": []\n}\n"));
    EXPECT_FALSE(fs::exists(out));

    struct Case {
        std::vector<std::string> flags;
        std::string err;
    };
    // A FIFO with no writer would block a plain open for reading, so this case also shows that the
    // source's type is checked first.
    auto const fifo = bus.dir / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each refusal must exit with 1, print nothing on stdout and give exactly this text on stderr.
    std::vector<Case> const cases {
        { { "--source", bus.path.string(), "--out", out.string(), "--stage", "--apply" },
            "palavo: migration admission is unavailable: writer ownership and original cross-day ordering require "
            "deliberate admission\n" },
        { { "--source", bus.path.string(), "--out", out.string(), "--compress" },
            "palavo: compression and resume require explicit staging\n" },
        { { "--source", fifo.string(), "--out", out.string(), "--stage" },
            "palavo: unverified bus storage linkage: " + fifo.string() + " is not a regular file\n" },
    };
    for (auto const& c : cases) {
        auto refused = run(c.flags);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(refused.out.empty());
        EXPECT_EQ(refused.err, c.err);
    }
    // None of the refused runs may have made the folder, also not the two that asked for staging.
    EXPECT_FALSE(fs::exists(out));

    auto staged = run({ "--source", bus.path.string(), "--out", out.string(), "--stage" });
    EXPECT_EQ(staged.status, 0) << staged.err;
    EXPECT_TRUE(fs::is_regular_file(out / "preparation.json"));
    EXPECT_THAT(staged.out, HasSubstr("\n  \"staged\": true,\n"));
    // Resuming over a finished stage must accept what is there and print the same report, byte for
    // byte.
    auto resumed = run({ "--source", bus.path.string(), "--out", out.string(), "--stage", "--resume" });
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, staged.out);
}

} // namespace
} // namespace palavo::cli
