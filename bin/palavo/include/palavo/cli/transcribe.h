// `palavo transcribe FILES`: each file through the chosen engine, the custom
// lexicon and Light+, its transcript on standard output and everything else
// on standard error.
#pragma once

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::cli {

// Every file is tried; the run fails when any of them failed.
Result<void> transcribe_files(Transcribe const& args);

} // namespace palavo::cli
