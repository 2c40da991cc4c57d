// `palavo replay TAKE`: one recorded take run again through the production
// live session, once or more, with a replay receipt that says which inputs
// diverged and whether the runs agree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::runtime {
class Runtime;
}

namespace palavo::cli {

// The replayer's own build: its commit (fixed when the program was
// configured, "unknown" outside a git checkout) and its build profile.
std::string_view replayer_commit();
std::string_view replayer_profile();

// Whether a recorded commit names the replayer's build: none without one;
// every trailing "-dirty" stripped, fewer than seven characters is false, else
// the first min(length, 9) characters compared.
std::optional<bool> same_build(std::optional<std::string> const& recorded_commit, std::string_view replayer);

Result<void> run_replay(ReplayArgs const& args, runtime::Runtime& runtime);

} // namespace palavo::cli
