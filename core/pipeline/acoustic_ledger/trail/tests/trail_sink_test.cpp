/*
 * Runs the trail writer against real files in a temporary directory and checks what it leaves
 * there. A sink test opens a trail for one session and epoch, may feed it through the free
 * function record(), which finds the sink by that identity, and resets the sink so that the file
 * is finished before it is read. A shared WriterStall holds back or breaks the writer at a chosen
 * moment, so a full queue or a failure does not depend on timing. The path is copied before the
 * reset, because the sink is gone afterwards.
 */
#include <palavo/decision_trail/trail_sink.h>

#include <cerrno>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "file_limit.h"

namespace palavo::decision_trail {
namespace {

using palavo::testing::TempDir;
using Json = nlohmann::json;

// Json::parse throws on anything but one whole JSON value, so a half-written or empty line fails
// the calling test. The line feed that ends the file adds no extra entry.
std::vector<Json> lines_of(fs::path const& path)
{
    std::vector<Json> lines;
    std::istringstream in(palavo::testing::read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

OccurrenceIdentity capture(std::string session, std::uint64_t epoch = 1) { return { std::move(session), epoch, 0, 0 }; }

TEST(TrailSink, EveryErrorKindHasItsWarningToken)
{
    // In the order of the kinds.
    std::string_view const tokens[] = { "other", "not_found", "already_exists", "permission_denied", "invalid_input",
        "invalid_data", "file_too_large", "io", "unavailable", "unsupported", "timed_out", "interrupted" };
    // Twelve tokens put cancelled at value 11. A kind inserted before it stops the compile until
    // the table has its token, which also keeps the cast below within the enum.
    static_assert(std::size(tokens) == std::size_t(ErrorKind::cancelled) + 1);
    for (std::size_t i = 0; i < std::size(tokens); ++i) {
        auto const kind = static_cast<ErrorKind>(i);
        SCOPED_TRACE(tokens[i]);
        EXPECT_EQ(error_kind_token(Error("failed", kind)), tokens[i]);
        // The kind's own name is the token but for a file's size, which names no file.
        EXPECT_EQ(error_kind_name(kind), kind == ErrorKind::too_large ? "too_large" : tokens[i]);
    }
    // A system error that says more than the kind names it instead.
    struct Row {
        ErrorKind kind;
        int os_error;
        std::string_view token;
    };
    // A system error refines only a vague kind: io with ENOSPC becomes "storage_full", but
    // not_found with EACCES stays "not_found", because that kind already says enough.
    for (auto const& row : { Row { ErrorKind::io, EFBIG, "file_too_large" }, Row { ErrorKind::io, ENOSPC, "storage_full" },
             Row { ErrorKind::io, EISDIR, "is_a_directory" }, Row { ErrorKind::other, ELOOP, "filesystem_loop" },
             Row { ErrorKind::not_found, EACCES, "not_found" } }) {
        SCOPED_TRACE(row.token);
        EXPECT_EQ(error_kind_token(Error("failed", row.kind, row.os_error)), row.token);
    }
}

TEST(TrailSink, OpenAndCloseWritesThreeLines)
{
    TempDir temp;
    auto sink = TrailSink::open_in(temp.path(), "take-0001", 1);
    ASSERT_TRUE(sink) << sink.error().to_string();
    auto const path = (*sink)->path();
    EXPECT_EQ(path, temp / "sessions" / "take-0001.trail.jsonl");
    EXPECT_TRUE(is_enabled(capture("take-0001")));
    // This resets the pointer inside the Result, not the Result itself. Destroying the sink both
    // disables the capture and completes the file, so the whole text can be compared straight
    // after.
    sink->reset();
    EXPECT_FALSE(is_enabled(capture("take-0001")));
    EXPECT_EQ(palavo::testing::read_file(path),
        "{\"schema\":\"palavo.decision-trail.v3\",\"session\":\"take-0001\",\"capture_epoch\":1,\"observed_ns\":0,\"kind\":\"start\","
        "\"sample_clock\":\"capture_samples\"}\n"
        "{\"schema\":\"palavo.decision-trail.v3\",\"session\":\"take-0001\",\"capture_epoch\":1,\"observed_ns\":0,\"kind\":\"checkpoint\","
        "\"record_count\":0}\n"
        "{\"schema\":\"palavo.decision-trail.v3\",\"session\":\"take-0001\",\"capture_epoch\":1,\"observed_ns\":0,\"kind\":\"end\","
        "\"dropped_records\":0,\"persistence_complete\":true,\"evidence_complete\":false}\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(TrailSink, SessionNamesFollowTheFileNameRule)
{
    // The rule is 8 to 80 characters from letters, digits, "-" and "_". The names refused for a
    // character have a valid length (nine characters, or 13 bytes for the last), so length cannot
    // be what fails them.
    std::pair<std::string, bool> const cases[] = {
        { std::string(7, 'a'), false },
        { std::string(8, 'a'), true },
        { std::string(80, 'Z'), true },
        { std::string(81, 'a'), false },
        { "take-0_01", true },
        { "take.0001", false },
        { "take/0001", false },
        { "take 0001", false },
        { "take-ąęść", false },
    };
    for (auto const& [name, accepted] : cases) {
        auto path = trail_path("/base", name);
        EXPECT_EQ(path.has_value(), accepted) << name;
        if (!accepted) {
            EXPECT_EQ(path.error().kind(), ErrorKind::invalid_argument) << name;
        }
    }
    EXPECT_EQ(trail_path("/base", "take-0001").value(), fs::path("/base/sessions/take-0001.trail.jsonl"));
}

TEST(TrailSink, ASecondOpenFailsAndLeavesTheFirstFile)
{
    TempDir temp;
    auto first = TrailSink::open_in(temp.path(), "take-0002", 1);
    ASSERT_TRUE(first);
    auto live = TrailSink::open_in(temp.path(), "take-0002", 1);
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().kind(), ErrorKind::already_exists);
    auto const path = (*first)->path();
    first->reset();
    auto const before = palavo::testing::read_file(path);
    // The file name carries no epoch, so a new epoch meets the same file and is refused even
    // though the first sink is closed. The failed open must also leave epoch 2 disabled.
    auto reopened = TrailSink::open_in(temp.path(), "take-0002", 2);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().kind(), ErrorKind::already_exists);
    EXPECT_EQ(palavo::testing::read_file(path), before);
    EXPECT_FALSE(is_enabled(capture("take-0002", 2)));
}

TEST(TrailSink, AStalledWriterDropsTheRecordAfterAFullQueue)
{
    TempDir temp;
    auto stall = std::make_shared<WriterStall>();
    stall->hold();
    std::uint64_t clock = 1000;
    auto sink = TrailSink::open_in(temp.path(), "take-0003", 1, { [&] { return clock; }, stall });
    ASSERT_TRUE(sink);
    // With the writer held, the queue takes the records 0 to trail_queue_capacity - 1 and the last
    // one finds no room. The clock moves before each call, so record i is stamped 10 * (i + 1)
    // after the open.
    for (std::size_t i = 0; i < trail_queue_capacity + 1; ++i) {
        clock += 10;
        record(capture("take-0003"), TrailEvent::checkpoint(i));
    }
    record(capture("take-0003", 2), TrailEvent::checkpoint(99)); // another epoch: not counted
    stall->release();
    auto const path = (*sink)->path();
    sink->reset();
    auto const lines = lines_of(path);
    ASSERT_EQ(lines.size(), trail_queue_capacity + 3);
    for (std::size_t i = 1; i <= trail_queue_capacity; ++i) {
        EXPECT_EQ(lines[i]["observed_ns"], 10 * i);
        EXPECT_EQ(lines[i]["record_count"], i - 1);
    }
    // The closing checkpoint counts the records kept and carries the time of the last of them, not
    // the later time of the dropped one. With the start and end lines it makes up the three lines
    // beyond the queue's capacity.
    auto const& checkpoint = lines[trail_queue_capacity + 1];
    EXPECT_EQ(checkpoint["kind"], "checkpoint");
    EXPECT_EQ(checkpoint["record_count"], trail_queue_capacity);
    EXPECT_EQ(checkpoint["observed_ns"], 10 * trail_queue_capacity);
    auto const& end = lines.back();
    EXPECT_EQ(end["kind"], "end");
    EXPECT_EQ(end["dropped_records"], 1);
    EXPECT_EQ(end["persistence_complete"], false);
    EXPECT_EQ(end["evidence_complete"], false);
}

TEST(TrailSink, AFailedWriterLeavesNoEndLineAndWarns)
{
    TempDir temp;
    auto const base = temp.path();
    int status = testing::in_child_at_file_limit([&](palavo::testing::LogCapture& logs) {
        // The start line takes 142 bytes and a checkpoint at least 131, so 400 bytes hold the
        // start line and one checkpoint before the writer fails. The limit binds the whole
        // process, hence the child; its exit status tells which check failed.
        rlimit limit { 400, 400 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto stall = std::make_shared<WriterStall>();
        stall->hold();
        auto sink = TrailSink::open_in(base, "take-0004", 1, { {}, stall });
        if (!sink)
            return 3;
        for (int i = 0; i < 20; ++i)
            record(capture("take-0004"), TrailEvent::checkpoint(std::uint64_t(i)));
        stall->release();
        sink->reset();
        auto text = palavo::testing::read_file(base / "sessions" / "take-0004.trail.jsonl");
        if (text.find("\"kind\":\"end\"") != std::string::npos || text.find("\"kind\":\"start\"") == std::string::npos)
            return 4;
        if (logs.take_count("decision trail incomplete: IO failed kind=file_too_large") != 1)
            return 5;
        // The file ends with a whole line.
        return text.empty() || text.back() != '\n' ? 6 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(TrailSink, AWriterThatPanicsLeavesATruncatedFileAndWarns)
{
    TempDir temp;
    auto& logs = testing::warnings_from_here();
    auto stall = std::make_shared<WriterStall>();
    // Set before the open so that the writer's first pass throws. The start line is in the file by
    // then, but the checkpoint and end lines of a normal close never follow.
    stall->throw_on_next_pass();
    auto sink = TrailSink::open_in(temp.path(), "take-0005", 1, { {}, stall });
    ASSERT_TRUE(sink);
    auto const path = (*sink)->path();
    sink->reset();
    auto const lines = lines_of(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "start");
    EXPECT_EQ(logs.take_count("decision trail incomplete: IO worker panicked"), 1u);
}

} // namespace
} // namespace palavo::decision_trail
