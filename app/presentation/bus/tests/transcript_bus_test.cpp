/*
 * Exercises the bus directly: the rows it writes at start and end, its envelopes and destinations,
 * and what it does after a failed write, a torn tail or two writers at once. Instead of running a
 * reducer, the tests plant values in the state reached through `lock()` and then read the file
 * back through `rows_of`, which fails on any unreadable row or torn byte. Appends through
 * `append_projection_locked` are made while holding that lock and are given its state. The publish
 * calls are made with the lock released, hence the inner scopes. A write failure drops the writer,
 * and that bus stores nothing afterwards.
 */
#include <palavo/presentation/transcript_bus.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/testing/testing.h>

#include "logical_rows.h"

namespace palavo::presentation {
namespace {

using TranscriptBusJson = nlohmann::ordered_json;

// A constant instant lets a test compare `emitted_at` with one exact formatted string.
TranscriptBus::Clock transcript_bus_fixed_clock()
{
    return [] { return from_unix_ms(1797500000000); };
}

TranscriptSession take_session()
{
    return { "take-1", std::nullopt, true, false, false, TranscriptMode::Dictation };
}

// The logical rows of the bus, across its generations; every line whole.
std::vector<TranscriptBusJson> rows_of(fs::path const& path) { return testing::every_row(path); }

// Ordered JSON iterates in the order the keys had in the text. A key-sorting JSON type would make
// every check of key order pass.
std::vector<std::string> keys_of(TranscriptBusJson const& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

TEST(TranscriptBus, SessionWithoutEvidenceEndsWithTheStateItHeld)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    auto bus = TranscriptBus::open_with_path(take_session(), path, transcript_bus_fixed_clock());
    ASSERT_TRUE(bus->persistence_enabled());
    EXPECT_FALSE(bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, false, TranscriptDelivery::Unattempted,
        std::nullopt)); // never started
    bus->publish_started();
    bus->publish_started(); // once
    bus->record_capture_epoch(4);
    bus->record_capture_epoch(5); // the first value stays
    {
        // The scope ends the lock before the session end is published. The values set here stand
        // in for what a reducer would have left and must reappear in the end row.
        auto locked = bus->lock();
        locked.state.last_revision = 9;
        locked.state.seal_coverage = ProjectedSealCoverageReceipt { .status = "complete", .coverage_ratio = 1.0 };
        locked.state.comparison = ProjectedTranscriptComparisonReceipt { "a", 0, "", "b", 0, "" };
    }
    auto terminal = bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, true,
        TranscriptDelivery::Retained, std::string("x"));
    ASSERT_TRUE(terminal);
    EXPECT_FALSE(bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, true, TranscriptDelivery::Retained,
        std::nullopt)); // a second end writes nothing

    auto rows = rows_of(path);
    // Two starts and three ends were requested, yet only one of each is stored.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("status"), "session_started");
    EXPECT_EQ(rows[0].at("sequence"), 1);
    EXPECT_EQ(rows[0].at("emitted_at"), format_rfc3339_us(from_unix_ms(1797500000000)));
    // `emitted_at` sorts before `schema`, so finding `schema` first shows that the start row is
    // not sorted.
    EXPECT_EQ(keys_of(rows[0]).front(), "schema"); // declared order
    auto const& ended = rows[1];
    auto keys = keys_of(ended);
    EXPECT_TRUE(std::ranges::is_sorted(keys)); // assembled as a generic object
    EXPECT_EQ(ended.at("status"), "session_ended");
    EXPECT_EQ(ended.at("sequence"), 2);
    EXPECT_EQ(ended.at("reducer_revision"), 9);
    EXPECT_EQ(ended.at("capture_epoch"), 4);
    EXPECT_EQ(ended.at("seal_coverage").at("status"), "complete");
    EXPECT_EQ(ended.at("comparison").at("apple_sha256"), "a");
    EXPECT_EQ(ended.at("phase"), "no_speech");
    EXPECT_EQ(ended.at("end_reason"), "completed");
    EXPECT_EQ(ended.at("can_retranscribe"), true);
    EXPECT_EQ(ended.at("can_copy"), false);

    EXPECT_EQ(terminal->sequence, 2u);
    EXPECT_EQ(terminal->reducer_action, "session_ended");
    EXPECT_EQ(terminal->capture_epoch, 4u);
    EXPECT_EQ(terminal->reducer_revision, 9u);
    EXPECT_EQ(terminal->label, "");
    EXPECT_TRUE(terminal->acoustic_receipts.empty());
    EXPECT_TRUE(terminal->terminal && terminal->lifecycle_terminal);
    EXPECT_EQ(terminal->delivery, TranscriptDelivery::Retained);
    EXPECT_EQ(terminal->delivery_text, "x");
    EXPECT_EQ(terminal->seal_coverage, bus->lock().state.seal_coverage);
}

TEST(TranscriptBus, EndPhasesFollowTheReasonAndTheText)
{
    struct Case {
        TranscriptSessionEndReason reason;
        std::string text;
        TranscriptProjectionPhase phase;
    };
    using R = TranscriptSessionEndReason;
    using P = TranscriptProjectionPhase;
    // Blank text counts as no text: a completed session with two spaces ends as NoSpeech. A
    // coverage refusal needs text to keep its own phase and becomes Error without it. StartFailed
    // and ChordPrefix give Error and NoSpeech even though text is present.
    Case const cases[] = { { R::Completed, "tekst", P::Formatted }, { R::Completed, "  ", P::NoSpeech },
        { R::CoverageRefused, "tekst", P::CoverageRefused }, { R::CoverageRefused, "", P::Error },
        { R::StartFailed, "tekst", P::Error }, { R::ChordPrefix, "tekst", P::NoSpeech } };
    for (auto const& c : cases) {
        ::palavo::testing::TempDir dir;
        auto session = take_session();
        session.paste_blocked = true;
        auto bus = TranscriptBus::open_with_path(session, dir.path() / "bus.jsonl", transcript_bus_fixed_clock());
        bus->publish_started();
        {
            auto locked = bus->lock();
            TranscriptBusEvidenceEvent last;
            last.sequence = 7;
            last.rendered_text = c.text;
            last.label = "tekst";
            // A last event makes the session one that had evidence, so the end is built as a copy
            // of that row rather than from the bare state. The counter is set to 7 with it, which
            // makes the end row number 8.
            locked.state.last_event = last;
            locked.state.sequence = 7;
        }
        auto terminal = bus->publish_ended_with_delivery_text(c.reason, false, TranscriptDelivery::SinkAccepted, std::nullopt);
        ASSERT_TRUE(terminal);
        EXPECT_EQ(terminal->phase, c.phase);
        EXPECT_EQ(terminal->label, "tekst"); // a copy of the last row
        EXPECT_EQ(terminal->sequence, 8u);
        EXPECT_FALSE(terminal->flags.can_paste); // paste withheld for this session
        auto rows = rows_of(dir.path() / "bus.jsonl");
        EXPECT_EQ(rows.back().at("phase"), as_str(c.phase));
        EXPECT_EQ(rows.back().at("sequence"), 8);
        EXPECT_FALSE(rows.back().contains("seal_coverage")); // the session had evidence rows
    }
}

TEST(TranscriptBus, ChannelEnvelopeSortsKeysAndNamesTheAudience)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    auto bus = TranscriptBus::open_with_path(take_session(), path, transcript_bus_fixed_clock());
    {
        auto locked = bus->lock();
        // The receipt is kept as JSON text, and its recipients and channel come out as top-level
        // keys of the row.
        locked.state.channel_receipt = R"({"schema":"palavo.channel-recipients.v1","recipients":["codex"],"channel":"agent:codex"})";
        // Of this entry's six values only the first three, the channel, audience and session id,
        // appear in the written row.
        locked.state.co_audience = CoAudienceSource::frozen(2, { { "1", "claude", "s-1", std::nullopt, std::nullopt, 1 } });
        TranscriptBusEvidenceEvent row;
        row.session_id = "take-1";
        row.label = "x";
        ASSERT_EQ(bus->append_projection_locked(locked.state, row).value(), AppendOutcome::Written);
    }
    auto rows = rows_of(path);
    // No start was published, so the appended projection is the only row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(std::ranges::is_sorted(keys_of(rows[0])));
    EXPECT_EQ(rows[0].at("recipients"), TranscriptBusJson::parse(R"(["codex"])"));
    EXPECT_EQ(rows[0].at("channel"), "agent:codex");
    // Ordered JSON objects compare equal only when their keys come in the same order, so this also
    // checks the key order inside the entry.
    EXPECT_EQ(rows[0].at("co_audience"), TranscriptBusJson::parse(R"([{"audience":"claude","channel":"1","session_id":"s-1"}])"));
    EXPECT_EQ(rows[0].at("co_audience_basis"), "capture_close");
    EXPECT_EQ(rows[0].at("label"), "x");
}

TEST(TranscriptBus, DestinationsFailAloneAndAFailedWriteDisablesTheBus)
{
    ::palavo::testing::TempDir dir;
    // A regular file where a directory is needed makes that destination fail to open, whatever
    // permissions the test runs with.
    ASSERT_TRUE(write_new_file(dir.path() / "not-a-directory", "", 0600));
    auto const primary = dir.path() / "a" / "bus.jsonl";
    auto const extra = dir.path() / "b" / "bus.jsonl";
    // The directories `a` and `b` do not exist yet; opening the bus has to create them.
    auto bus = TranscriptBus::open_with_paths(take_session(), primary,
        { primary, dir.path() / "not-a-directory" / "bus.jsonl", extra }, transcript_bus_fixed_clock());
    bus->publish_started();
    EXPECT_EQ(rows_of(primary).size(), 1u);
    EXPECT_EQ(rows_of(extra).size(), 1u);
    {
        auto locked = bus->lock();
        auto const* fanout = dynamic_cast<BusFanout const*>(locked.state.writer.get());
        ASSERT_NE(fanout, nullptr);
        ASSERT_EQ(fanout->destinations().size(), 3u); // the repeated primary is listed once
        // A destination that failed to open keeps its place in the list with a null writer, so the
        // positions of the others do not shift.
        EXPECT_EQ(fanout->destinations()[1].writer, nullptr);
    }

    // A derived projection of another session is not written.
    DerivedTranscriptProjection projection;
    projection.session_id = "take-2";
    // The digest is recomputed after each change of session id, so a stale digest cannot be the
    // reason a projection is dropped.
    projection.digest = projection.compute_digest();
    bus->record_derived_projection(projection);
    EXPECT_EQ(rows_of(primary).size(), 1u);
    projection.session_id = "take-1";
    projection.digest = projection.compute_digest();
    bus->record_derived_projection(projection);
    EXPECT_EQ(rows_of(extra).back().at("schema"), "palavo.derived-transcript.v1");

    // Every destination gone: the write fails, persistence goes off and stays off.
    auto locked = bus->lock();
    // The lock is held from here to the end of the test, so only the `_locked` call is used below.
    locked.state.writer = std::make_unique<BusFanout>("take-1", std::vector<BusDestination> {});
    TranscriptBusEvidenceEvent row;
    EXPECT_FALSE(bus->append_projection_locked(locked.state, row).has_value());
    EXPECT_EQ(locked.state.writer, nullptr);
    // The failure is reported as an error once. Later appends return a value that says persistence
    // is off, so a caller must look at the outcome and not just at whether there is one.
    EXPECT_EQ(bus->append_projection_locked(locked.state, row).value(), AppendOutcome::PersistenceDisabled);
}

TEST(TranscriptBus, TornTailIsQuarantinedAndRowsFollowOnTheirOwnLine)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    // One whole row, then a fragment with no newline. Appending straight after it would join the
    // start row to the fragment and make both unreadable.
    ASSERT_TRUE(write_new_file(path, "{\"a\":1}\n{\"torn", 0600));
    auto bus = TranscriptBus::open_with_path(take_session(), path, transcript_bus_fixed_clock());
    EXPECT_TRUE(bus->persistence_enabled());
    bus->publish_started();
    auto rows = rows_of(path);
    // The intact row that was there before opening survives, followed by the start row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].at("status"), "session_started");
}

TEST(TranscriptBus, FullDiskFailsTheAppendAndANewBusWritesAgain)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    // The file size limit and the signal setting apply to a whole process, so they are confined to
    // a child. SIGXFSZ would by default end the child; ignored, it lets the oversized write return
    // an error. The exit codes 2, 3 and 4 tell which step failed.
    int const status = ::palavo::testing::run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        auto bus = TranscriptBus::open_with_path(take_session(), path, transcript_bus_fixed_clock());
        bus->publish_started();
        // The limit is set after the start row is written. The 1000-character text below exceeds
        // 600 bytes by itself, so its append cannot complete.
        struct rlimit limit { 600, 600 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto locked = bus->lock();
        TranscriptBusEvidenceEvent row;
        row.rendered_text = std::string(1000, 'x');
        if (bus->append_projection_locked(locked.state, row).has_value())
            return 3; // the failing append must report failure
        row.rendered_text = "y";
        // The short row is turned away because the bus has already dropped its writer, not because
        // of its size.
        auto later = bus->append_projection_locked(locked.state, row);
        if (!later || *later != AppendOutcome::PersistenceDisabled)
            return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
    auto const before = read_file_bounded(path, 1 << 20).value();
    EXPECT_FALSE(before.find("\"y\"") != std::string::npos);
    // The parent never had the limit, so a bus opened here on the same file can write again.
    auto bus = TranscriptBus::open_with_path(take_session(), path, transcript_bus_fixed_clock());
    bus->publish_started();
    auto rows = rows_of(path); // whole lines only: a partial write was quarantined on open
    EXPECT_EQ(rows.back().at("status"), "session_started");
}

TEST(TranscriptBus, TwoProcessesLeaveWholeLines)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        auto const child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves only through `_exit`, which skips destructors; otherwise it would
        // remove the temporary directory the other processes still use and carry on running the
        // test program.
        if (child == 0) {
            auto bus = TranscriptBus::open_with_path(take_session(), path, transcript_bus_fixed_clock());
            // Each child has its own bus and its own lock, so this lock does not order the two
            // processes. Keeping lines whole is up to the way the bus writes.
            auto locked = bus->lock();
            TranscriptBusEvidenceEvent row;
            row.label = fmt::format("process-{}", process);
            row.rendered_text = std::string(3000, char('a' + process)); // longer than one pipe-sized write
            for (int i = 0; i < 1000; ++i) {
                // Both children use the numbers 0 to 999, so sequences repeat in the file and only
                // the label tells the writers apart.
                row.sequence = std::uint64_t(i);
                if (!bus->append_projection_locked(locked.state, row))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    // Both children must have finished before the file is read, or the count could fall short.
    for (auto child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto rows = rows_of(path); // every line parses
    // Two children times 1000 rows; neither publishes a start, so nothing else is in the file.
    ASSERT_EQ(rows.size(), 2000u);
    std::map<std::string, int> per_process;
    for (auto const& row : rows)
        ++per_process[row.at("label").get<std::string>()];
    // Counting per label shows that neither process lost rows, which the total alone would not
    // show if the other had extra ones.
    EXPECT_EQ(per_process["process-0"], 1000);
    EXPECT_EQ(per_process["process-1"], 1000);
}

} // namespace
} // namespace palavo::presentation
