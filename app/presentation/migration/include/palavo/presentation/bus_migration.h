// Preparing a historical single-file bus for dated partitions. A plan only
// names the source and the stage directory; staging reads the source once,
// writes each row to the partition of its local day ("events/2026_0315/
// <uuid>.jsonl", rows that name no day to "unknown") and writes the receipt
// "preparation.json" last, by rename; `resume` verifies a receipt against the
// source and the partitions and returns it. The source and the live bus are
// never changed; admission of the partitions is not available.
//
//   auto prepared = TRY(migration::prepare({ .source = bus, .out = dir, .stage = true }));
//   print(migration::to_json(prepared, true));
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/presentation/bus_generations.h>

namespace palavo::presentation::migration {

namespace fs = std::filesystem;

inline constexpr std::string_view preparation_schema = "palavo.bus-preparation.v1";
inline constexpr std::string_view admission_text = "unadmitted; original source retains global ordering";
inline constexpr std::string_view receipt_name = "preparation.json";
inline constexpr std::string_view unknown_bucket = "unknown";
// Distinct buckets one preparation may write.
inline constexpr std::size_t bucket_budget = 4096;
// Partition files open at once.
inline constexpr std::size_t open_partition_limit = 8;
// A line longer than this is written to "unknown" in pieces as it is read.
inline constexpr std::size_t migration_line_limit = std::size_t { 1 } << 20;
inline constexpr std::uint64_t receipt_read_limit = 0x400000;

inline constexpr std::string_view apply_refusal
    = "migration admission is unavailable: writer ownership and original cross-day ordering require deliberate admission";
inline constexpr std::string_view staging_required = "compression and resume require explicit staging";
inline constexpr std::string_view budget_exceeded = "migration calendar inventory exceeds preparation budget";
inline constexpr std::string_view source_changed = "migration source changed; staging remains unadmitted";

struct PreparedPartition {
    std::string bucket;
    fs::path path;
    std::uint64_t records { 0 };
    std::uint64_t bytes { 0 };
    std::string sha256;
    bool compressed { false };
    bool operator==(PreparedPartition const&) const = default;
};

struct Preparation {
    std::string schema { preparation_schema };
    fs::path source;
    generation::SourceIdentity identity;
    std::optional<std::string> sha256;
    fs::path output;
    bool staged { false };
    bool compression_requested { false };
    std::string admission { admission_text };
    std::vector<PreparedPartition> partitions;
    bool operator==(Preparation const&) const = default;
};

// Compact, or indented by two spaces; keys in their fixed order.
std::string to_json(Preparation const& preparation, bool pretty = false);
// Unknown, missing or mistyped keys are errors.
Result<Preparation> preparation_from_json(std::string_view text);

struct Request {
    fs::path source;
    fs::path out;
    bool stage { false };
    bool compress { false };
    bool resume { false };
    bool apply { false };
};

struct Hooks {
    // Test seam: called at "split" (every row written, before the source is
    // checked again).
    std::function<void(std::string_view step)> fault {};
};

Result<Preparation> prepare(Request const& request, Hooks const& hooks = {});

} // namespace palavo::presentation::migration
