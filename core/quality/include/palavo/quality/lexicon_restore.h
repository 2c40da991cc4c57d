// Maintenance of the custom lexicon: the corrections replay sorted into
// tier files with a Markdown report, the choice of the rotation backup to
// recover from, the union merge of rows, and the removal and restore that
// rewrite the live file. Every rewrite holds the lexicon write lock from the
// read of the live file to the rename of its staged replacement, so a pair
// learned meanwhile by another writer is never lost.
//
//   auto outcome = TRY(run_lexicon_replay(config_dir, corrections, out_dir, false));
//   auto removed = TRY(remove_from_custom_lexicon(config_dir, "Kraków", "krakowa"));
//   auto restored = TRY(restore_custom_lexicon_from_backup(config_dir, std::nullopt, false, false));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/quality/dictionary_teach.h>
#include <palavo/quality/lexicon_store.h>

namespace palavo::quality {

inline constexpr std::string_view replay_accepted_file_name = "lexicon.custom.proposed.jsonl";
inline constexpr std::string_view replay_review_file_name = "lexicon.custom.review.jsonl";
inline constexpr std::string_view replay_rejected_file_name = "lexicon.custom.rejected.jsonl";
inline constexpr std::string_view replay_report_file_name = "lexicon_replay_report.md";
inline constexpr std::string_view staged_remove_prefix = ".lexicon.custom.jsonl.tmp.remove.";
inline constexpr std::string_view staged_restore_prefix = ".lexicon.custom.jsonl.tmp.restore.";
inline constexpr std::string_view staged_add_prefix = ".lexicon.custom.jsonl.tmp.add.";

struct ReplayOutcome {
    std::vector<ReplayCandidate> candidates;
    // (verdict, count), most frequent first, then by verdict.
    std::vector<std::pair<std::string, std::size_t>> tally;
    fs::path accepted_path;
    fs::path review_path;
    fs::path rejected_path;
    fs::path report_path;
    std::size_t accepted() const;
};

// Runs `corrections` through the extractor and gate (with `apply` the
// accepted pairs are also written into the live lexicon of `config_dir`,
// after a backup) and writes the three tier files and the report into
// `out_dir`, which is created when missing.
Result<ReplayOutcome> run_lexicon_replay(fs::path const& config_dir, fs::path const& corrections, fs::path const& out_dir, bool apply);

// The rotation backup whose curated terms are most missing from the live
// lexicon (the newer on ties); none when every backup's curated terms are live.
std::optional<fs::path> newest_recoverable_backup(fs::path const& config_dir);

// Rows keyed by their trimmed, lower-cased term.
using LexiconRowMap = std::map<std::string, LexiconRow>;
// Union merge: the stored spelling of a term and of each variant wins,
// variants are deduplicated ignoring ASCII case, a curated row makes the
// stored row curated.
void merge_into(LexiconRowMap& map, std::span<LexiconRow const> rows);

// One row as a lexicon line (compact JSON, no line feed).
std::string serialize_row(LexiconRow const& row);

struct RemoveOutcome {
    std::size_t rows_removed { 0 };
    std::size_t variants_removed { 0 };
    std::size_t rows_remaining { 0 };
    std::optional<fs::path> backup;
};

// Removes the rows of `term` or, with `variant`, that variant of them (a row
// left with no variant goes too). Lines that do not concern the term are kept
// as they were.
Result<RemoveOutcome> remove_from_custom_lexicon(fs::path const& config_dir, std::string_view term, std::optional<std::string_view> variant);

struct RestoreOutcome {
    fs::path backup;
    bool dry_run { false };
    std::size_t backup_rows { 0 };
    std::size_t curated_rows { 0 };
    std::size_t extractor_rows { 0 };
    std::size_t admitted_pairs { 0 };
    std::size_t live_rows_before { 0 };
    std::size_t live_rows_after { 0 };
    std::size_t variants_after { 0 };
};

// Merges a backup (the given one, or the best recoverable one) into the live
// lexicon: the live rows first, then the backup's curated rows (gated with
// `gate_curated`), then its extractor pairs the gate admits. `dry_run` only
// names the backup.
Result<RestoreOutcome> restore_custom_lexicon_from_backup(fs::path const& config_dir, std::optional<fs::path> const& from, bool dry_run, bool gate_curated);

struct VariantAddOutcome {
    // Pairs the lexicon gate admitted, and of them the variants that were new.
    std::size_t admitted { 0 };
    std::size_t added { 0 };
    bool written { false };
    std::optional<fs::path> backup;
};

// Adds learned (variant, canonical) pairs to the live lexicon: the batch
// passes the lexicon gate with the protected terms of `config_dir` first; a
// variant the term already holds (ignoring ASCII case) is not new. A new
// variant joins the first row of its term (trimmed, lower-cased match), which
// keeps its other keys; a new term is appended as a "correction" row. Every
// other line stays byte for byte. Nothing is written when nothing is new;
// otherwise the live file is rotated to a backup when the last one is stale
// and replaced under the write lock.
Result<VariantAddOutcome> add_variants_to_custom_lexicon(fs::path const& config_dir, std::vector<LexiconPair> const& pairs);

} // namespace palavo::quality
