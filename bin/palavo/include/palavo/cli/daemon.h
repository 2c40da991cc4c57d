// `palavo daemon`: the self-improving quality loop. One iteration runs the
// batch quality report, compares it with a baseline, derives the quality
// signals and proposes (with --apply performs) the stream-gate, prompt and
// lexicon tuning; it leaves "analysis.json"/"analysis.md" in the report
// folder and appends one line to the quality history. With --daemon it
// repeats over the current day every interval until SIGINT or SIGTERM.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::runtime {
class Runtime;
}

namespace palavo::cli {

Result<void> run_daemon(DaemonArgs const& args, runtime::Runtime& runtime);
// One iteration; prints "Quality loop completed: {report folder}".
Result<void> run_single_with_transcription(DaemonArgs const& args, runtime::Runtime& runtime);
// The arguments of a daemon check of `date`: every pair of that day, no
// formatting; the cloud choice stays as given.
DaemonArgs build_daemon_check_args(DaemonArgs const& args, std::string date);

// `key` from the process environment when it holds a float, else from the
// `.env` file under `root`, else `fallback`.
float read_env_f32(std::filesystem::path const& env_file, std::filesystem::path const& root, std::string_view key, float fallback);

enum class EnvUpdate : unsigned char { unchanged, changed };
// Sets "key=value" in the `.env` file under `root`, replacing it whole
// (temporary, fsync, rename, directory fsync; a file there keeps its mode).
// `before_rename` runs between the flushed temporary and the rename.
Result<EnvUpdate> update_env_var(std::filesystem::path const& env_file, std::filesystem::path const& root, std::string_view key,
    std::string_view value, std::function<void()> const& before_rename = {});

// Writes the tuning `text` as "prompts/formatting_tuning.txt" under `root`
// unless the file already holds the same rules (its time line aside); true
// when written.
Result<bool> apply_prompt_tuning(std::filesystem::path const& root, std::string_view text);

} // namespace palavo::cli
