// `palavo report`: the quality report over an input folder of WAV+TXT pairs,
// the corrections replay, or the comparison of two runs' truth cards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::runtime {
class Runtime;
}
namespace palavo::take_truth {
struct TakeTruth;
}

namespace palavo::cli {

// Chooses the mode and runs it; the batch prints "Quality report generated: {}".
Result<void> run_report(ReportArgs const& args, runtime::Runtime& runtime);
// The batch alone (WAV+TXT pairs of the input folder): returns the report
// folder. `metrics_reference` overrides the argument's ("ai" is only
// reachable this way, from the quality loop).
Result<std::filesystem::path> run_report_batch(ReportArgs const& args, runtime::Runtime& runtime,
    std::optional<std::string_view> metrics_reference = std::nullopt);

// The local time now in a strftime `format` of at most 63 characters written.
std::string local_time_text(char const* format);
// Local time with microseconds and the UTC offset ("2026-01-17T10:00:00.000000+01:00").
std::string local_rfc3339_now();

// The truth card beside an audio file, read through its checked folder
// without following a link.
Result<take_truth::TakeTruth> read_truth_sidecar(std::filesystem::path const& audio_path);

// The adjacent-duplicate rate of "{stem}.txt" beside a truth card.
std::optional<float> paired_txt_adjacent_duplicate(std::filesystem::path const& card, std::string const& stem);

} // namespace palavo::cli
