#include <palavo/agent/message_json.h>
#include <palavo/agent/run_monitor.h>
#include <palavo/base/fs.h>
#include <palavo/testing/testing.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_test_names.h"
#include "field_cases.h"

namespace palavo::agent {
namespace {

SystemTime at(std::string_view text) { return MUST(parse_message_time(text)); }
void write_text(fs::path const& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
std::string read_text(fs::path const& path) { return MUST(read_file_bounded(path, 1 << 24)); }

ino_t inode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Sets a file's modification time (observations measure the age from it).
void set_mtime(fs::path const& path, SystemTime time)
{
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    timeval times[2] { { us / 1'000'000, us % 1'000'000 }, { us / 1'000'000, us % 1'000'000 } };
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

RunMonitorStore store_in(fs::path const& dir) { return MUST(RunMonitorStore::create_in(dir)); }

TEST(RunMonitorStore, RegisterIsIdempotentAndUpdateReplaces)
{
    TempDir dir;
    auto store = store_in(dir / "agent_monitors");
    auto now = at("2026-12-18T10:00:00Z");
    EXPECT_TRUE(MUST(store.load()).empty());
    auto first = MUST(store.register_monitor("build-1", "t_x", dir / "meta.json", std::nullopt, std::nullopt, 0, 0, now));
    EXPECT_THAT(first.monitor_id, ::testing::MatchesRegex("mon-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(first.poll_interval_secs, 1u);
    EXPECT_EQ(first.stale_after_secs, 1u);
    EXPECT_EQ(first.state, RunMonitorState::started);
    EXPECT_EQ(first.next_poll_at, now);
    auto inode = inode_of(store.path());
    struct stat st {};
    ::stat(store.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = MUST(store.register_monitor("build-1", "t_x", dir / "other.json", std::nullopt, std::nullopt, 5, 5, now));
    EXPECT_EQ(again, first);
    EXPECT_EQ(inode_of(store.path()), inode) << "a repeated registration wrote the file";
    auto other = MUST(store.register_monitor("build-1", "t_y", dir / "meta.json", std::nullopt, std::nullopt, 5, 5, now));
    EXPECT_NE(other.monitor_id, first.monitor_id);

    first.state = RunMonitorState::running;
    first.last_notified_state = RunMonitorState::stale;
    first.done = true;
    ASSERT_TRUE(store.update(first));
    auto loaded = MUST(store.load());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], first);
    EXPECT_EQ(MUST(store.active()).size(), 1u);
    auto text = read_text(store.path());
    EXPECT_THAT(text, ::testing::HasSubstr("\"state\": \"running\""));
    EXPECT_THAT(text, ::testing::HasSubstr("\"transcript_path\": null"));

    auto unknown = first;
    unknown.monitor_id = "mon-x";
    EXPECT_EQ(store.update(unknown).error().message(), "Monitor mon-x is not registered");
}

TEST(RunMonitorStore, UnparsableFileIsNeverOverwritten)
{
    TempDir dir;
    auto store = store_in(dir.path());
    for (std::string_view broken : { "{\"monitors\": [", "{\"monitors\": [{\"monitor_id\": 1}]}", "[]" }) {
        write_text(store.path(), broken);
        auto loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_THAT(loaded.error().message(), ::testing::StartsWith("Failed to parse "));
        EXPECT_FALSE(store.register_monitor("r", "t", dir / "m", std::nullopt, std::nullopt, 1, 1, at("2026-12-18T10:00:00Z")));
        RunMonitorRecord record;
        record.monitor_id = "mon-1";
        EXPECT_FALSE(store.update(record));
        EXPECT_FALSE(store.update_all(std::vector { record }));
        EXPECT_EQ(read_text(store.path()), broken);
    }
}

TEST(RunMonitorStore, EveryStateIsWrittenAndReadByItsName)
{
    std::pair<RunMonitorState, std::string_view> const states[] = { { RunMonitorState::started, "started" },
        { RunMonitorState::running, "running" }, { RunMonitorState::stale, "stale" }, { RunMonitorState::blocked, "blocked" },
        { RunMonitorState::completed, "completed" }, { RunMonitorState::failed, "failed" },
        { RunMonitorState::needs_rerun, "needs-rerun" } };
    for (auto const& [state, name] : states) {
        EXPECT_EQ(as_str(state), name);
        EXPECT_EQ(parse_run_monitor_state(name), state);
    }
    EXPECT_EQ(parse_run_monitor_state("needs_rerun"), std::nullopt);

    TempDir dir;
    auto store = store_in(dir.path());
    RunMonitorRecord record;
    record.monitor_id = "mon-1";
    MUST(store.save({ record }));
    auto text = read_text(store.path());
    auto at_state = text.find("\"state\": \"started\"");
    ASSERT_NE(at_state, std::string::npos);
    write_text(store.path(), text.replace(at_state, 18, "\"state\": \"paused\""));
    auto loaded = store.load();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().to_string(),
        ::testing::HasSubstr(
            "unknown variant `paused`, expected one of `started`, `running`, `stale`, `blocked`, `completed`, `failed`, `needs-rerun`"));
}

// Every field of a stored monitor is refused by name, word for word; an
// optional one reads as none when absent or null.
TEST(RunMonitorStore, EveryFieldIsRefusedByName)
{
    using J = nlohmann::ordered_json;
    using testing::FieldCase;
    TempDir dir;
    auto store = store_in(dir.path());
    RunMonitorRecord record;
    record.monitor_id = "mon-1";
    record.transcript_path = "/w/t.log";
    record.last_notified_state = RunMonitorState::running;
    MUST(store.save({ record }));
    auto const written = J::parse(read_text(store.path()));
    std::vector<FieldCase> const cases {
        { "monitor_id", std::nullopt, "missing field `monitor_id`" },
        { "run_id", J(1), "invalid type: integer, expected a string for `run_id`" },
        { "thread_store_id", std::nullopt, "missing field `thread_store_id`" },
        { "meta_path", J(true), "invalid type: boolean, expected a string for `meta_path`" },
        { "transcript_path", J(2), "invalid type: integer, expected a string for `transcript_path`" },
        { "transcript_path", J(nullptr), "" },
        { "report_path", J::array(), "invalid type: sequence, expected a string for `report_path`" },
        { "report_path", std::nullopt, "" },
        { "state", std::nullopt, "missing field `state`" },
        { "state", J(3), "invalid type: integer, expected a string for `state`" },
        { "state", J("paused"), "unknown variant `paused`, expected one of `started`, `running`, `stale`, `blocked`, `completed`, `failed`, `needs-rerun`" },
        { "created_at", J("now"), "invalid date-time for `created_at`: " },
        { "updated_at", std::nullopt, "missing field `updated_at`" },
        { "last_notified_state", J("idle"), "unknown variant `idle`, expected one of `started`, `running`, `stale`, `blocked`, `completed`, `failed`, `needs-rerun`" },
        { "last_notified_state", J(false), "invalid type: boolean, expected a string for `last_notified_state`" },
        { "last_notified_state", std::nullopt, "" },
        { "done", std::nullopt, "missing field `done`" },
        { "cancelled", J(1), "invalid type: integer, expected a boolean for `cancelled`" },
        { "poll_interval_secs", J(-1), "invalid type: integer, expected u64 for `poll_interval_secs`" },
        { "stale_after_secs", std::nullopt, "missing field `stale_after_secs`" },
        { "consecutive_read_failures", J(std::uint64_t { 1 } << 32),
            "invalid value: integer `4294967296` out of range for `consecutive_read_failures`" },
        { "consecutive_read_failures", J("1"), "invalid type: string, expected u32 for `consecutive_read_failures`" },
        { "next_poll_at", J(0), "invalid type: integer, expected a string for `next_poll_at`" },
        { "meta_len", J(1.5), "invalid type: floating point, expected u64 for `meta_len`" },
        { "transcript_len", std::nullopt, "missing field `transcript_len`" },
    };
    for (auto const& c : cases) {
        auto changed = written;
        changed["monitors"][0] = testing::changed_field(changed["monitors"][0], c);
        write_text(store.path(), changed.dump(2));
        auto loaded = store.load();
        if (c.error.empty()) {
            EXPECT_TRUE(loaded) << c.key << ": " << loaded.error().to_string();
            continue;
        }
        ASSERT_FALSE(loaded) << c.key;
        EXPECT_THAT(loaded.error().to_string(), ::testing::HasSubstr(c.error)) << c.key;
    }
}

// The file as a JSON tree dumps it with two-space indentation, keys in the
// record's order.
std::string reference_text(std::vector<RunMonitorRecord> const& records)
{
    using OJson = nlohmann::ordered_json;
    auto path_or_null = [](std::optional<fs::path> const& path) { return path ? OJson(path->string()) : OJson(nullptr); };
    OJson list = OJson::array();
    for (auto const& r : records)
        list.push_back(OJson { { "monitor_id", r.monitor_id }, { "run_id", r.run_id }, { "thread_store_id", r.thread_store_id },
            { "meta_path", r.meta_path.string() }, { "transcript_path", path_or_null(r.transcript_path) },
            { "report_path", path_or_null(r.report_path) }, { "state", as_str(r.state) },
            { "created_at", format_message_time(r.created_at) }, { "updated_at", format_message_time(r.updated_at) },
            { "last_notified_state", r.last_notified_state ? OJson(as_str(*r.last_notified_state)) : OJson(nullptr) },
            { "done", r.done }, { "cancelled", r.cancelled }, { "poll_interval_secs", r.poll_interval_secs },
            { "stale_after_secs", r.stale_after_secs }, { "consecutive_read_failures", r.consecutive_read_failures },
            { "next_poll_at", format_message_time(r.next_poll_at) }, { "meta_len", r.meta_len },
            { "transcript_len", r.transcript_len } });
    return OJson { { "monitors", list } }.dump(2);
}

TEST(RunMonitorStore, FileFormatIsTheIndentedJsonOfTheRecords)
{
    TempDir dir;
    auto store = store_in(dir.path());
    MUST(store.save({}));
    EXPECT_EQ(read_text(store.path()), reference_text({}));

    RunMonitorRecord plain;
    plain.monitor_id = "mon-1";
    plain.run_id = "work-1";
    plain.thread_store_id = "t_1";
    plain.meta_path = "/cp/runtime_runs/work-1/meta.json";
    plain.created_at = at("2026-12-18T10:00:00Z");
    plain.updated_at = at("2026-12-18T10:00:00.125Z");
    plain.next_poll_at = at("2026-12-18T10:00:15.000001Z");
    auto odd = plain;
    odd.monitor_id = "mon-\"q\"\\";
    odd.thread_store_id = "t_\u00e9\u6f22\x7f\x01\n\t";
    odd.transcript_path = "/w/it's \"here\"/t.log";
    odd.report_path = "/w/r.md";
    odd.state = RunMonitorState::needs_rerun;
    odd.last_notified_state = RunMonitorState::blocked;
    odd.done = odd.cancelled = true;
    odd.poll_interval_secs = std::numeric_limits<std::uint64_t>::max();
    odd.consecutive_read_failures = std::numeric_limits<std::uint32_t>::max();
    odd.meta_len = 7;
    odd.transcript_len = 9;
    std::vector records { plain, odd };
    MUST(store.save(records));
    EXPECT_EQ(read_text(store.path()), reference_text(records));
    EXPECT_EQ(MUST(store.load()), records);

    // Invalid UTF-8 is refused, the file stays as it was.
    auto broken = plain;
    broken.run_id = "\xff";
    auto saved = store.save({ broken });
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), ::testing::StartsWith("Failed to serialize monitors"));
    EXPECT_EQ(read_text(store.path()), reference_text(records));
}

TEST(RunMonitorStore, BatchUpdateWritesOnceAndKeepsWhatOthersWrote)
{
    TempDir dir;
    auto store = store_in(dir.path());
    auto now = at("2026-12-18T10:00:00Z");
    auto a = MUST(store.register_monitor("a", "t", dir / "a.json", std::nullopt, std::nullopt, 1, 1, now));
    auto b = MUST(store.register_monitor("b", "t", dir / "b.json", std::nullopt, std::nullopt, 1, 1, now));
    auto snapshot = MUST(store.load_snapshot());
    ASSERT_EQ(snapshot.records.size(), 2u);

    // Untouched since the snapshot: both replaced in one rewrite.
    a.state = b.state = RunMonitorState::running;
    auto inode = inode_of(store.path());
    EXPECT_TRUE(MUST(store.update_all(std::vector { a, b }, &snapshot)).empty());
    EXPECT_EQ(MUST(store.load()), (std::vector { a, b }));
    EXPECT_NE(inode_of(store.path()), inode);

    // Written since (a registration, a cancellation, a record gone): the
    // file is read again, the newcomer and the cancellation kept, the
    // missing id reported, the rest written.
    snapshot = MUST(store.load_snapshot());
    auto c = MUST(store.register_monitor("c", "t", dir / "c.json", std::nullopt, std::nullopt, 1, 1, now));
    auto cancelled = a;
    cancelled.cancelled = true;
    MUST(store.update(cancelled));
    auto gone = a;
    gone.monitor_id = "mon-gone";
    a.consecutive_read_failures = 2;
    b.done = true;
    EXPECT_EQ(MUST(store.update_all(std::vector { gone, a, b }, &snapshot)), std::vector<std::string> { "mon-gone" });
    a.cancelled = true;
    EXPECT_EQ(MUST(store.load()), (std::vector { a, b, c }));

    // Nothing to replace: nothing written.
    inode = inode_of(store.path());
    EXPECT_EQ(MUST(store.update_all(std::vector { gone })).size(), 1u);
    EXPECT_EQ(inode_of(store.path()), inode);
}

TEST(RunMonitor, PollDelayAndRunIds)
{
    EXPECT_EQ(next_poll_delay_secs(10, 3), 80u);
    EXPECT_EQ(next_poll_delay_secs(10, 6), 300u);
    EXPECT_EQ(next_poll_delay_secs(0, 0), 1u);
    EXPECT_EQ(next_poll_delay_secs(1, 100), 256u);
    EXPECT_EQ(next_poll_delay_secs(UINT64_MAX, 2), 300u);
    for (auto [id, valid] : std::initializer_list<std::pair<std::string, bool>> {
             { "", false },
             { ".hidden", false },
             { "a b", false },
             { "a/b", false },
             { std::string(129, 'a'), false },
             { std::string(128, 'a'), true },
             { "Build_2026-12.18", true },
             { "zażółć", false },
         })
        EXPECT_EQ(is_valid_run_id(id), valid) << id;
}

TEST(RunMonitor, ClassificationAndHeartbeats)
{
    using S = RunMonitorState;
    struct Case {
        std::optional<std::string_view> status;
        std::optional<std::int64_t> exit_code;
        bool completed_at;
        bool report;
        std::uint64_t age;
        bool progressed;
        S state;
    };
    for (auto const& c : std::vector<Case> {
             { "completed", std::nullopt, false, false, 0, true, S::needs_rerun },
             { "completed", std::nullopt, false, true, 0, true, S::completed },
             { "completed", 2, false, true, 0, true, S::failed },
             { std::nullopt, 0, false, true, 0, false, S::completed },
             { "failed", 0, false, true, 0, false, S::failed },
             { std::nullopt, std::nullopt, true, false, 0, false, S::needs_rerun },
             { "blocked", std::nullopt, false, false, 0, true, S::blocked },
             { "running", std::nullopt, false, false, 0, true, S::running },
             { "running", std::nullopt, false, false, 59, false, S::started },
             { "running", std::nullopt, false, false, 60, false, S::stale },
             { "running", std::nullopt, false, true, 60, false, S::completed },
         })
        EXPECT_EQ(classify_run_state(c.status, c.exit_code, c.completed_at, c.report, c.age, 60, c.progressed), c.state)
            << c.status.value_or("-") << " " << c.age;

    RunMonitorRecord record;
    record.run_id = "build-7";
    record.stale_after_secs = 90;
    struct Beat {
        std::optional<S> last;
        S next;
        std::optional<HeartbeatKind> kind;
    };
    for (auto const& b : std::vector<Beat> {
             { std::nullopt, S::started, std::nullopt },
             { std::nullopt, S::running, std::nullopt },
             { S::started, S::running, std::nullopt },
             { S::stale, S::running, HeartbeatKind::recovered },
             { S::blocked, S::running, HeartbeatKind::recovered },
             { S::running, S::stale, HeartbeatKind::stalled },
             { S::stale, S::stale, std::nullopt },
             { S::running, S::blocked, HeartbeatKind::blocked },
             { S::running, S::completed, HeartbeatKind::completed },
             { S::running, S::failed, HeartbeatKind::failed },
             { S::running, S::needs_rerun, HeartbeatKind::needs_rerun },
         }) {
        record.last_notified_state = b.last;
        EXPECT_EQ(decide_heartbeat(record, b.next), b.kind) << as_str(b.next);
    }
    record.last_notified_state = S::running;
    record.cancelled = true;
    EXPECT_EQ(decide_heartbeat(record, S::failed), std::nullopt);

    RunMetaSnapshot meta;
    EXPECT_EQ(heartbeat_text(HeartbeatKind::stalled, record, meta), "Run `build-7` looks stalled: no control-plane progress for over 90s.");
    EXPECT_EQ(heartbeat_text(HeartbeatKind::failed, record, meta), "Run `build-7` failed.");
    EXPECT_EQ(heartbeat_text(HeartbeatKind::completed, record, meta), "Run `build-7` completed.");
    EXPECT_EQ(heartbeat_text(HeartbeatKind::recovered, record, meta), "Run `build-7` recovered and is progressing again.");
    EXPECT_EQ(heartbeat_text(HeartbeatKind::blocked, record, meta),
        "Run `build-7` is blocked: its control-plane meta is unreadable or reports a block.");
    EXPECT_EQ(heartbeat_text(HeartbeatKind::needs_rerun, record, meta),
        "Run `build-7` claims success but its promised report artifact is missing \u2014 needs rerun.");
    meta.exit_code = 2;
    meta.report = "out/report.md";
    EXPECT_EQ(heartbeat_text(HeartbeatKind::failed, record, meta), "Run `build-7` failed (exit code 2).");
    EXPECT_EQ(heartbeat_text(HeartbeatKind::completed, record, meta, "line 1\nline 2"),
        "Run `build-7` completed. Report: out/report.md\n\nLast output:\n```\nline 1\nline 2\n```");
}

TEST(RunMonitor, ARunRewritingItsMetaDrivesTheStates)
{
    TempDir dir;
    auto store = store_in(dir / "agent_monitors");
    auto run = dir / "run";
    fs::create_directories(run);
    auto meta = run / "meta.json";
    auto script = dir / "step.sh";
    // The outside run: each step rewrites its meta file and appends output.
    write_text(script, "#!/bin/sh\nset -e\ncd \"$1\"\nprintf '%s\\n' \"$2\" >> out.log\n"
                       "printf '{\"status\":\"running\",\"step\":\"%s\",\"transcript\":\"out.log\"}' \"$2\" > meta.json.tmp\n"
                       "mv meta.json.tmp meta.json\n");
    auto step = [&](std::string name) {
        auto result = palavo::testing::run_process({ "/bin/sh", script.string(), run.string(), name });
        ASSERT_EQ(result.status, 0) << result.err;
    };
    auto t0 = at("2026-12-18T10:00:00Z");
    step("one");
    set_mtime(meta, t0);
    auto record = MUST(store.register_monitor("run-1", "t_x", meta, std::nullopt, std::nullopt, 5, 60, t0));

    // What the poller does with one observation.
    std::vector<std::string> beats;
    auto poll = [&](SystemTime now) {
        auto observation = MUST(observe_record(record, now));
        if (auto kind = decide_heartbeat(record, observation.state)) {
            auto tail = observation.transcript_path ? bounded_tail(*observation.transcript_path, 4) : std::nullopt;
            beats.push_back(heartbeat_text(*kind, record, observation.meta, tail));
            record.last_notified_state = observation.state;
        }
        record.state = observation.state;
        record.meta_len = observation.meta_len;
        record.transcript_len = observation.transcript_len;
        MUST(store.update(record));
        return observation.state;
    };
    EXPECT_EQ(poll(t0 + std::chrono::seconds(1)), RunMonitorState::running) << "a first observation is progress";
    EXPECT_EQ(poll(t0 + std::chrono::seconds(30)), RunMonitorState::started);
    EXPECT_EQ(poll(t0 + std::chrono::seconds(61)), RunMonitorState::stale);
    step("three"); // one byte longer: the meta's size changes
    set_mtime(meta, t0 + std::chrono::seconds(70));
    EXPECT_EQ(poll(t0 + std::chrono::seconds(71)), RunMonitorState::running);
    EXPECT_EQ(beats, (std::vector<std::string> { "Run `run-1` looks stalled: no control-plane progress for over 60s.\n\nLast output:\n```\none\n```",
                         "Run `run-1` recovered and is progressing again.\n\nLast output:\n```\nree\n```" }));
    EXPECT_EQ(MUST(store.load()).at(0).last_notified_state, RunMonitorState::running);
}

TEST(RunMonitor, RunPathsStayInTheMetaFolder)
{
    TempDir dir;
    auto run = dir / "runs" / "a";
    fs::create_directories(run);
    write_text(dir / "x", "outside");
    write_text(run / "out.log", "inside");
    RunMonitorRecord record;
    record.run_id = "r";
    record.meta_path = run / "meta.json";
    record.stale_after_secs = 60;
    auto now = at("2026-12-18T10:00:00Z");
    for (auto [named, kept] : std::initializer_list<std::pair<std::string_view, bool>> {
             { "~/.ssh/id_ed25519", false },
             { "../../x", false },
             { "out.log", true },
             { "/etc/passwd", false },
         }) {
        write_text(record.meta_path, fmt::format(R"({{"status":"completed","transcript":"{}","report":"{}","extra":[1]}})", named, named));
        auto observation = MUST(observe_record(record, now));
        EXPECT_EQ(observation.transcript_path.has_value(), kept) << named;
        EXPECT_EQ(observation.report_exists, kept) << named;
        EXPECT_EQ(observation.transcript_len, kept ? 6u : 0u) << named;
    }
    // A path the record holds is used before the one the meta file names.
    write_text(record.meta_path, R"({"transcript":"out.log","report":"missing.md"})");
    record.report_path = run / "out.log";
    record.transcript_path = run / "missing.log";
    auto own = MUST(observe_record(record, now));
    EXPECT_TRUE(own.report_exists);
    EXPECT_EQ(own.transcript_len, 0u);
    record.report_path.reset();
    record.transcript_path.reset();

    // A secret-bearing name inside the folder is refused too.
    fs::create_directories(run / ".ssh");
    write_text(run / ".ssh" / "id_ed25519", "key");
    write_text(record.meta_path, R"({"transcript":".ssh/id_ed25519"})");
    EXPECT_FALSE(MUST(observe_record(record, now)).transcript_path);

    write_text(record.meta_path, std::string(5 << 20, ' ') + "{}");
    auto refused = observe_record(record, now);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::StartsWith("Failed to read "));
    fs::remove(record.meta_path);
    EXPECT_THAT(observe_record(record, now).error().message(), ::testing::StartsWith("Failed to canonicalize "));
}

TEST(RunMonitor, BoundedTail)
{
    TempDir dir;
    write_text(dir / "log", "  first\nsecond \xff\n\n");
    EXPECT_EQ(bounded_tail(dir / "log", 1000), "first\nsecond \xef\xbf\xbd");
    EXPECT_EQ(bounded_tail(dir / "log", 5), "d \xef\xbf\xbd");
    EXPECT_EQ(bounded_tail(dir / "missing", 10), std::nullopt);
    write_text(dir / "empty", " \n");
    EXPECT_EQ(bounded_tail(dir / "empty", 10), std::nullopt);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(bounded_tail(dir / "fifo", 10), std::nullopt);
    // A transcript swapped for a link after the observation's check is not
    // read, wherever the link points.
    TempDir outside;
    write_text(outside / "id_ed25519", "PRIVATE KEY");
    fs::create_directory(dir / "run");
    fs::create_symlink(outside / "id_ed25519", dir / "run" / "t.log");
    EXPECT_EQ(bounded_tail(dir / "run" / "t.log", 100), std::nullopt);
    fs::create_symlink(dir / "log", dir / "run" / "near.log");
    EXPECT_EQ(bounded_tail(dir / "run" / "near.log", 100), std::nullopt);
    // Beneath the run folder: a subfolder swapped for a link to another
    // folder holding a "t.log" reads nothing; a file outside the root neither.
    write_text(outside / "t.log", "outside words");
    fs::create_directory(dir / "run" / "logs");
    write_text(dir / "run" / "logs" / "t.log", "run words");
    EXPECT_EQ(bounded_tail(dir / "run", dir / "run" / "logs" / "t.log", 100), "run words");
    fs::remove_all(dir / "run" / "logs");
    fs::create_directory_symlink(outside.path(), dir / "run" / "logs");
    EXPECT_EQ(bounded_tail(dir / "run", dir / "run" / "logs" / "t.log", 100), std::nullopt);
    EXPECT_EQ(bounded_tail(dir / "run", outside / "t.log", 100), std::nullopt);
}

} // namespace
} // namespace palavo::agent
