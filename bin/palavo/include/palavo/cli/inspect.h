// The inspection charts of `palavo transcribe --inspect` (standard error only):
// the segments under one time axis, the 32 ms Silero row, the energy envelope
// and the PCM power chart, all W cells wide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/pipeline_contracts/transcript.h>

namespace palavo::cli {

// `COLUMNS` as an unsigned decimal (an optional leading "+"), 100 when unset,
// empty or not a number, then clamped to 20..240.
std::size_t chart_width(std::optional<std::string_view> columns);

// 10·log10 of the mean square (summed in double); negative infinity when empty.
double rms_dbfs(std::span<float const> samples);
// 0..7 for the block characters U+2581..U+2588, 0 for anything else.
unsigned sparkline_level(std::string_view glyph);
// The row resampled to n cells, each the highest level among the characters it covers.
std::string resample_sparkline_max(std::string_view row, std::size_t n);
// The values drawn in n cells between their 5th and 95th percentiles.
std::string energy_sparkline(std::span<float const> values, std::size_t n);
// "01:05.3" for 65.3 s.
std::string format_inspect_ts(double seconds);

// The time axis, the segment lines and the fine and energy rows.
std::string inspection_block(pipeline::TranscriptionVerdict const& verdict, std::size_t width);
// The PCM power chart of decoded samples.
std::string pcm_power_text(std::span<float const> samples, std::uint32_t sample_rate, std::size_t width);

// Everything `--inspect` prints for a transcribed file: the block above, the
// PCM power chart of the file decoded again and, when the verdict carries no
// voice activity rows, the Silero observer's row.
std::string inspection_text(std::filesystem::path const& path, pipeline::TranscriptionVerdict const& verdict,
    std::size_t width);

} // namespace palavo::cli
