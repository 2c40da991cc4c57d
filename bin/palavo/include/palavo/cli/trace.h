// `palavo trace SESSION [--word W]`: the decision history of one recorded
// session read back from its decision trail, pin by pin, with a banner that
// says whether the trail itself is whole. The trail is the authority; the
// engine hypotheses it shows are diagnostic.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::cli {

// The report of the trail file at `trail`, built whole before anything is
// printed: an unreadable file, an unparsable or cut-off line or a foreign
// schema is an error and no report.
Result<std::string> trace_report(std::filesystem::path const& trail, std::optional<std::string> const& word);

// SESSION is a path when it ends in ".trail.jsonl", else a session id under
// the configuration directory.
Result<void> run_trace(Trace const& args);

} // namespace palavo::cli
