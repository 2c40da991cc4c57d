// What the corpus sources share among themselves: the JSON form of the
// embedded records and the subcommand bodies.
#pragma once

#include <palavo/base/json.h>
#include <palavo/cli/corpus.h>

namespace palavo::cli {

json::Json fingerprint_to_json(FileFingerprint const& fingerprint);
json::Json census_to_json(CorpusCensus const& census);

Result<void> run_census(Census const& args);
Result<void> run_corpus_run(Run const& args, std::vector<std::string> const& prefix);
Result<void> run_worker(WorkerArgs const& args);
Result<void> run_compare(CorpusCompare const& args);

} // namespace palavo::cli
