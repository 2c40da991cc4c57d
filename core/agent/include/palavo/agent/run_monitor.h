// Watches of long-running outside runs (a build, a batch job, another agent)
// that report progress through control-plane files: a JSON meta file the run
// rewrites, optionally a transcript it appends to and a report it promises.
// The store keeps one record per watch in "agent_monitors/monitors.json";
// the functions below observe a run, classify its state, decide and word the
// heartbeats, and pace the polling. The poller itself lives with the agent's
// tools.
//
// The paths a run names for its report and transcript are used only when they
// resolve inside the meta file's folder and are no secret-bearing path, so a
// run cannot make the poller tail someone's keys into a conversation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::agent {

enum class RunMonitorState { started, running, stale, blocked, completed, failed, needs_rerun };

std::string_view as_str(RunMonitorState state);
std::optional<RunMonitorState> parse_run_monitor_state(std::string_view text);

struct RunMonitorRecord {
    std::string monitor_id;
    std::string run_id;
    std::string thread_store_id;
    std::filesystem::path meta_path;
    std::optional<std::filesystem::path> transcript_path;
    std::optional<std::filesystem::path> report_path;
    RunMonitorState state { RunMonitorState::started };
    SystemTime created_at {};
    SystemTime updated_at {};
    std::optional<RunMonitorState> last_notified_state;
    bool done { false };
    bool cancelled { false };
    std::uint64_t poll_interval_secs { 1 };
    std::uint64_t stale_after_secs { 1 };
    std::uint32_t consecutive_read_failures { 0 };
    SystemTime next_poll_at {};
    std::uint64_t meta_len { 0 };
    std::uint64_t transcript_len { 0 };

    bool operator==(RunMonitorRecord const&) const = default;
};

// The most bytes of a run's meta file and of "monitors.json" read.
inline constexpr std::size_t run_meta_read_limit = std::size_t { 1 } << 20;
inline constexpr std::size_t monitor_store_read_limit = std::size_t { 16 } << 20;

// The store's records with the bytes they were read from, so a batch write
// can tell whether the file changed since.
struct RunMonitorSnapshot {
    std::vector<RunMonitorRecord> records;
    std::optional<std::string> text; // none: there was no file
};

class RunMonitorStore {
public:
    // At app_data_dir()/agent_monitors, or in `directory`; created with its
    // parents ("Failed to create monitor dir: {}").
    static Result<RunMonitorStore> create();
    static Result<RunMonitorStore> create_in(std::filesystem::path directory);

    std::filesystem::path const& path() const { return m_path; }

    // A missing file is an empty list; "Failed to read {}", "Failed to parse {}".
    Result<std::vector<RunMonitorRecord>> load() const;
    // Replaces the file atomically (unique 0600 temporary, fsync, rename,
    // directory fsync) under the store's lock.
    Result<void> save(std::vector<RunMonitorRecord> const& records) const;
    // Records neither done nor cancelled, in file order.
    Result<std::vector<RunMonitorRecord>> active() const;
    // The live record of the same run and thread, unchanged and unwritten, or
    // a new one (intervals raised to at least 1) appended and saved.
    Result<RunMonitorRecord> register_monitor(std::string_view run_id, std::string_view thread_store_id,
        std::filesystem::path const& meta_path, std::optional<std::filesystem::path> transcript_path,
        std::optional<std::filesystem::path> report_path, std::uint64_t poll_interval_secs, std::uint64_t stale_after_secs,
        SystemTime now) const;
    // Replaces the record with the same monitor id: "Monitor {} is not registered".
    Result<void> update(RunMonitorRecord const& record) const;
    // `load`, keeping the bytes for `update_all`.
    Result<RunMonitorSnapshot> load_snapshot() const;
    // Replaces every stored record whose monitor id matches one of `records`
    // in one atomic rewrite, and returns the ids the file does not hold
    // (not written). The file is parsed again unless it still holds `base`'s
    // bytes; a file that cannot be parsed fails and stays as it is. A stored
    // record already done or cancelled stays so.
    Result<std::vector<std::string>> update_all(std::span<RunMonitorRecord const> records,
        RunMonitorSnapshot const* base = nullptr) const;

private:
    explicit RunMonitorStore(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    std::filesystem::path m_path;
};

// 1 to 128 bytes of ASCII letters, digits, ".", "-" and "_", not starting with ".".
bool is_valid_run_id(std::string_view text);

struct RunMetaSnapshot {
    std::optional<std::string> status;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> completed_at;
    std::optional<std::string> report;
    std::optional<std::string> transcript;
};

// Reads a meta file's text; unknown keys are ignored.
Result<RunMetaSnapshot> parse_run_meta(std::string_view text);

struct RunObservation {
    RunMetaSnapshot meta;
    // The report and transcript, when they resolve inside the meta file's
    // folder and are no secret-bearing path; the transcript is the only file
    // a poller may tail.
    std::optional<std::filesystem::path> report_path;
    std::optional<std::filesystem::path> transcript_path;
    // The meta file's canonical folder: the transcript is read beneath it.
    std::filesystem::path run_dir;
    std::uint64_t meta_len { 0 };
    std::uint64_t transcript_len { 0 };
    bool report_exists { false };
    RunMonitorState state { RunMonitorState::started };
};

Result<RunObservation> observe_record(RunMonitorRecord const& record, SystemTime now);

RunMonitorState classify_run_state(std::optional<std::string_view> status, std::optional<std::int64_t> exit_code,
    bool completed_at_present, bool report_exists, std::uint64_t age_secs, std::uint64_t stale_after_secs, bool progressed);

enum class HeartbeatKind { recovered, stalled, blocked, completed, failed, needs_rerun };

std::optional<HeartbeatKind> decide_heartbeat(RunMonitorRecord const& record, RunMonitorState new_state);
std::string heartbeat_text(HeartbeatKind kind, RunMonitorRecord const& record, RunMetaSnapshot const& meta,
    std::optional<std::string_view> tail = std::nullopt);

// The last `limit` bytes of the file as trimmed text (invalid UTF-8
// replaced); none when missing, unreadable, a link, not a regular file or empty.
std::optional<std::string> bounded_tail(std::filesystem::path const& path, std::size_t limit);
// The same for a file inside `root` (none when it is not), opened beneath the
// root's handle: no link, and no folder swapped for a link, leads outside it.
std::optional<std::string> bounded_tail(std::filesystem::path const& root, std::filesystem::path const& path, std::size_t limit);

// interval × 2^min(failures, 8), within 1 and 300 seconds.
std::uint64_t next_poll_delay_secs(std::uint64_t poll_interval_secs, std::uint32_t consecutive_failures);

} // namespace palavo::agent
