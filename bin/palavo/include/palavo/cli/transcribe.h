// `palavo transcribe FILES`: each file through the chosen engine, the custom
// lexicon and Light+, its transcript on standard output and everything else
// on standard error.
#pragma once

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

#include <filesystem>
#include <string_view>

namespace palavo::cli {

// Appends one lane row to the bus file at `bus` (a long row as chunk lines).
Result<void> append_lane_row(std::filesystem::path const& bus, std::string_view row);

// Every file is tried; the run fails when any of them failed.
Result<void> transcribe_files(Transcribe const& args);

} // namespace palavo::cli
