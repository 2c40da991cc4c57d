// `palavo bus status`, `bus compact` and `bus prepare-migration`: reading the
// transcript bus's size and composition, rewriting a single-file bus without
// its aged evidence, and staging a historical bus into dated partitions.
// Each body returns the text to print on standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/time.h>
#include <palavo/cli/command.h>

namespace palavo::cli {

// "0 B" … "1023 B", then one decimal in KiB, MiB, GiB or TiB (TiB at most).
std::string human_bytes(std::uint64_t bytes);

Result<std::string> bus_status_report(std::filesystem::path const& bus, SystemTime now);

inline constexpr std::string_view compaction_hint = "past the compaction threshold — pick a window and run `palavo bus "
                                                    "compact --evidence-older-than <days>` with Palavo stopped";
inline constexpr std::string_view running_refusal = "Palavo is running; stop it before compacting";
inline constexpr std::string_view managed_refusal
    = "daily journal generations are preserved; age rewriting requires separate admission";

struct CompactHooks {
    std::function<SystemTime()> clock {};
    // Where the running application holds its shared lease.
    std::filesystem::path install_lock {};
    // Test seam: called at "staged", "leased" and "renamed".
    std::function<void(std::string_view step)> fault {};
};

Result<std::string> bus_compact(std::filesystem::path const& bus, Compact const& args, CompactHooks const& hooks = {});

// Runs the bus subcommand on the bus at `bus` and prints its report.
Result<void> run_bus(Bus const& command, std::filesystem::path const& bus);

} // namespace palavo::cli
