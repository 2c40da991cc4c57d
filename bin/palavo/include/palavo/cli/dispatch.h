// The entry of the program: the process environment it prepares, the parse,
// logging, and `dispatch`, which runs exactly one command body and turns its
// outcome into the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::cli {

// Before parsing: PALAVO_DISABLE_KEYCHAIN=1 when the first argument after the
// program path is exactly "corpus" or "replay"; PALAVO_BRIDGE_DISCLAIM=1 when
// it is absent (a present value, even empty, is kept).
void prepare_environment(std::vector<std::string> const& args);

// Runs one command body; success carries the exit code.
Result<std::uint8_t> dispatch(Command command);

// The whole program: returns the process exit status.
int run_main(std::vector<std::string> const& args);

} // namespace palavo::cli
