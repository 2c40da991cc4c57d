// `palavo lexicon show|replay|remove|restore`: inspect the custom lexicon,
// replay corrections into tier files, remove wrong rows and merge a rotation
// backup back in.
#pragma once

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::cli {

Result<void> run_lexicon(Lexicon const& args);

} // namespace palavo::cli
