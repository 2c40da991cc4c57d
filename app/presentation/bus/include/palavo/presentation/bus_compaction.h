// Measuring the transcript bus and keeping its evidence for a limited time.
// Delivery rows ("palavo.transcript.v1") are small and kept; evidence rows
// ("palavo.transcript-evidence.v1") are most of the bytes and are needed for
// days. With `BUS_EVIDENCE_RETENTION_DAYS` set, a plain (not
// generation-managed) bus of at least 128 MiB is rewritten without its aged
// evidence rows, each dropped revision leaving one compact history row; on a
// bus with generations the closed day segments are rewritten instead, with
// every row's offset kept (`retain_closed_segments`).
//
// The plain rewrite is staged beside the bus without any lock while the process's
// shared writer keeps appending; only the copy of the rows appended meanwhile
// and the swap run under the writer's mutex and the generation lease.
//
//   auto status = TRY(compaction::bus_status(bus_path, 14));
//   auto report = TRY(compaction::compact_bus_if_enabled(bus_path, "idle"));
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::presentation::compaction {

namespace fs = std::filesystem;

inline constexpr std::string_view retention_variable = "BUS_EVIDENCE_RETENTION_DAYS";
inline constexpr std::uint32_t max_retention_days = 3650;
// A bus smaller than this is never compacted.
inline constexpr std::uint64_t compaction_floor = 0x8000000;
// The windows a status always reports, in days.
inline constexpr std::array<std::uint32_t, 4> retention_windows { 3, 7, 14, 30 };
inline constexpr std::string_view shrank_error = "transcript bus shrank or was replaced during owned compaction";
inline constexpr std::string_view grew_error = "transcript bus grew outside the shared writer during tail copy";

// The trimmed text as days: none for 0 or anything but an unsigned 32-bit
// number; above 3650 is 3650.
std::optional<std::uint32_t> retention_days_from(std::string_view text);
// From the environment when the variable is set there (whatever its value),
// else from the `.env` file.
std::optional<std::uint32_t> evidence_retention_days(std::optional<std::string> const& environment, fs::path const& env_file);
// The process environment and the configured `.env` file.
std::optional<std::uint32_t> evidence_retention_days();

// `now` minus the days, RFC 3339 UTC with microseconds: rows whose time
// sorts before it are older.
std::string cutoff_for(std::uint32_t days, SystemTime now);

struct ReclaimableWindow {
    std::uint32_t days { 0 };
    std::uint64_t bytes { 0 };
    bool operator==(ReclaimableWindow const&) const = default;
};

// One scan of the bus's rows (raw lines: a chunk row is another row, a
// shared-revision evidence row one evidence row).
struct BusStatus {
    fs::path path;
    // 3, 7, 14 and 30 days, then the requested window when it is none of them.
    std::vector<ReclaimableWindow> reclaimable;
    std::optional<std::string> first_time;
    std::optional<std::string> last_time;
    std::uint64_t bytes { 0 }; // the stream bytes the scan covered
    std::uint64_t transcript_rows { 0 };
    std::uint64_t transcript_bytes { 0 };
    std::uint64_t evidence_rows { 0 };
    std::uint64_t evidence_bytes { 0 };
    std::uint64_t other_rows { 0 };

    // Reclaimable bytes of the window of `days`; 0 when not reported.
    std::uint64_t reclaimable_for(std::uint32_t days) const;
    bool operator==(BusStatus const&) const = default;
};

// The status of the bus's logical stream (across its generations), up to
// `byte_limit` bytes (none: its length when opened), with the window `days`
// added. A missing bus has zero counts.
Result<BusStatus> bus_status_with_retention_limit(fs::path const& bus, std::optional<std::uint32_t> days,
    std::optional<std::uint64_t> byte_limit, SystemTime now);
// The whole bus, now.
Result<BusStatus> bus_status(fs::path const& bus, std::optional<std::uint32_t> days = std::nullopt);

// What a rewrite read, kept and dropped, and the bytes before and after it.
struct CompactionCounts {
    std::uint64_t rows_read { 0 };
    std::uint64_t rows_kept { 0 };
    std::uint64_t evidence_dropped { 0 };
    std::uint64_t bytes_before { 0 };
    std::uint64_t bytes_after { 0 };
};

struct StagedBus : CompactionCounts {
    fs::path staging_path;
};

// "<bus without extension>.jsonl.compacting.owned-<pid>" (owned) or
// "….jsonl.compacting".
fs::path staging_path_for(fs::path const& bus, bool owned);

// Writes the first `byte_limit` bytes of the plain bus file, without its
// aged evidence rows, to the staging file (a stale one is removed; the new
// one is created 0600, never through a link, and flushed to disk). On any
// error the staging file is removed.
Result<StagedBus> stage_bus(fs::path const& bus, std::uint32_t days, std::uint64_t byte_limit, bool owned, SystemTime now);

// `bytes_before`: the bus's size at the swap.
struct CompactionReport : CompactionCounts {
    std::uint64_t locked_ms { 0 }; // holding the writer's mutex and the lease
};

struct CompactionOptions {
    // UTC now (cutoffs, the once-a-day idle limit); the system clock when empty.
    std::function<SystemTime()> clock {};
    std::uint64_t min_bytes { compaction_floor };
    // Test seam: called at "staging" (after the first staged line) and
    // "staged" (staging done, no lock held).
    std::function<void(std::string_view step)> fault {};
};

// Evidence retention on a bus with generations. Its closed segments are
// rewritten without their aged evidence rows (each dropped revision leaving
// its compact history row where it fits in the row's place), every other row
// kept byte for byte. What was dropped stays in the stream as gaps that read
// as blank lines, so the offset of every kept row, and the stream's identity
// and length, are what they were: a cursor or receipt naming a kept row still
// finds it, one naming a dropped row finds only blanks. The active segment is
// left to its turn after it rotates, and the stream's first row is never
// dropped (readers know a stream by it).
struct RetentionReport {
    std::uint64_t rows_read { 0 };     // of the segments examined
    std::uint64_t rows_kept { 0 };
    std::uint64_t evidence_dropped { 0 };
    std::uint64_t segments_rewritten { 0 };
    std::uint64_t bytes_before { 0 };  // the files of the stream held
    std::uint64_t bytes_after { 0 };
    std::uint64_t locked_ms { 0 };     // holding the lease
};

struct RetentionOptions {
    bool dry_run { false }; // count what would go, change nothing
    // Test seam: called at "staging" (first rewritten row written), "staged"
    // (a rewrite written and flushed, no lock held) and "recorded" (the
    // manifest names it, the replaced file not yet removed).
    std::function<void(std::string_view step)> fault {};
};

// None when the bus has no manifest. A killed earlier run is finished first:
// its unrecorded rewrite is removed, a replaced file it recorded is deleted.
Result<std::optional<RetentionReport>> retain_closed_segments(fs::path const& bus, std::uint32_t days, SystemTime now,
    RetentionOptions const& options = {});

// Whether the bus has a generation manifest that verifies (an error when it
// does not).
Result<bool> journal_is_managed(fs::path const& bus);
// False without a manifest; true when (device, inode) is the manifest's
// active or a closed segment; otherwise the error `shrank_error`.
Result<bool> owned_generation_supersedes(fs::path const& bus, std::uint64_t device, std::uint64_t inode);

// One compaction of the bus with the process's shared writer: none when
// nothing was done (one under `min_bytes`, nothing to
// reclaim, another compaction of it running, an "idle" trigger within a day
// of the last attempt with the same days, a manifest appearing meanwhile).
// A bus with generations gets `retain_closed_segments` instead, whatever its size.
Result<std::optional<CompactionReport>> compact_bus_owned(fs::path const& bus, std::uint32_t days, std::string_view trigger,
    CompactionOptions const& options = {});
// None when retention is off; otherwise `compact_bus_owned` with the configured days.
Result<std::optional<CompactionReport>> compact_bus_if_enabled(fs::path const& bus, std::string_view trigger,
    CompactionOptions const& options = {});

} // namespace palavo::presentation::compaction
