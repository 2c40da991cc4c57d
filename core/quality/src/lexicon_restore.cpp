/*
 * Maintains the custom lexicon file: replays recorded corrections into report files, removes terms
 * or variants, restores rows from a backup and adds new variants. The functions here that change
 * the live file take the write lock, read the file under it, build the complete new text in memory
 * and swap it in through replace_live_lexicon, so readers see either the old file or the new one.
 * Pairs to be added, and restored rows that came from corrections, first pass the gate in
 * adjudicate_lexicon_candidates. Terms are matched by normalized_term throughout, while duplicate
 * variants are found by comparing ASCII case only.
 */
#include <palavo/quality/lexicon_restore.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/json.h>

#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/quality/lexicon_gate.h>

#include "files.h"
#include "unicode_text.h"

namespace palavo::quality {

namespace {

using Json = nlohmann::ordered_json;

// The key under which rows of one term meet: " GitHub " and "github" give the same one. Keys of a
// LexiconRowMap and lookups in it must both be made here.
std::string normalized_term(std::string_view term)
{
    return text::lower(text::trim_unicode(term));
}

std::string dump(Json const& value)
{
    // Without indentation the value stays on one line, as JSON Lines needs. Invalid UTF-8 is
    // written as replacement characters instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The live lexicon's text; empty when there is no file yet.
Result<std::string> read_live(fs::path const& live)
{
    auto read = files::read_regular(live, files::lexicon_read_limit);
    if (read)
        return std::move(*read);
    // Only a missing file counts as empty. Any other failure must stop the caller, which would
    // otherwise write a new file without the rows it could not read.
    if (read.error().is_not_found())
        return std::string();
    return err(std::move(read.error()).context(fmt::format("read lexicon {}", live.string())));
}

std::string tier_line(ReplayCandidate const& candidate)
{
    Json line = Json::object();
    line["correction_id"] = candidate.logical_id;
    line["mispronunciations"] = Json::array({ candidate.variant });
    line["source"] = "correction";
    line["source_line"] = candidate.line;
    line["term"] = candidate.canonical;
    line["verdict"] = candidate.verdict;
    return dump(line);
}

Result<void> write_replay_file(fs::path const& path, std::string_view bytes)
{
    return replace_file_atomic(path, bytes, { .mode = 0600 });
}

// Writes `bytes` to the staged file `prefix{pid}` beside the live lexicon and
// renames it over the live file; the caller holds the write lock.
Result<void> replace_live_lexicon(fs::path const& live, std::string_view prefix, std::string_view bytes)
{
    auto directory = live.parent_path();
    // Staged in the directory of the live file, because a rename is atomic only within one file
    // system.
    auto staged = directory / fmt::format("{}{}", prefix, ::getpid());
    // A leftover of an earlier process with the same id.
    (void)::unlink(staged.c_str());
    if (auto written = write_new_file(staged, bytes, 0600); !written) {
        (void)::unlink(staged.c_str());
        return err(std::move(written.error()).context(fmt::format("write staged lexicon {}", staged.string())));
    }
    if (::rename(staged.c_str(), live.c_str()) != 0) {
        // Saved at once, since the unlink below may overwrite errno.
        int const error = errno;
        (void)::unlink(staged.c_str());
        return err(Error::from_errno("rename", error).context(fmt::format("replace lexicon {}", live.string())));
    }
    // Makes the rename itself durable. A bare file name has an empty parent path, so the current
    // directory is synced then. An error from here means the new content is already in place.
    TRY_CONTEXT(fsync_directory(directory.empty() ? fs::path(".") : directory), "replace lexicon {}", live.string());
    return {};
}

Result<std::string> rows_text(std::vector<LexiconRow const*> const& rows, fs::path const& live)
{
    std::string out;
    for (auto const* row : rows) {
        out += serialize_row(*row);
        out += '\n';
    }
    // The live file is read back under the same limit, so a larger result would be a lexicon that
    // can no longer be loaded.
    if (out.size() > files::lexicon_read_limit)
        return err(ErrorKind::too_large, "replace lexicon {}: the result would exceed {} bytes", live.string(), files::lexicon_read_limit);
    return out;
}

std::vector<LexiconPair> flatten(std::vector<LexiconRow> const& rows)
{
    // One pair per variant: a row with two variants gives two pairs with the same term, and a row
    // without variants gives none.
    std::vector<LexiconPair> pairs;
    for (auto const& row : rows)
        for (auto const& variant : row.mispronunciations)
            pairs.push_back({ variant, row.term });
    return pairs;
}

// The pairs the gate admits, merged as one-variant rows with `source`.
LexiconRowMap admitted_rows(std::vector<LexiconPair> const& pairs, ProtectedTerms const& terms, std::optional<std::string> const& source, std::size_t& admitted)
{
    // admitted is increased, not reset, so the caller must start it at zero. Verdicts are matched
    // to pairs by index.
    LexiconRowMap map;
    if (pairs.empty())
        return map;
    auto verdicts = adjudicate_lexicon_candidates(pairs, terms);
    for (std::size_t i = 0; i < pairs.size() && i < verdicts.size(); ++i) {
        if (!verdicts[i].is_accept())
            continue;
        ++admitted;
        LexiconRow row { pairs[i].canonical, { pairs[i].variant }, source };
        merge_into(map, std::span<LexiconRow const>(&row, 1));
    }
    return map;
}

std::vector<LexiconRow> values_of(LexiconRowMap const& map)
{
    std::vector<LexiconRow> rows;
    rows.reserve(map.size());
    // Copies the rows in key order, which makes the order independent of the input.
    for (auto const& [key, row] : map)
        rows.push_back(row);
    return rows;
}

} // namespace

std::size_t ReplayOutcome::accepted() const
{
    return std::size_t(std::count_if(candidates.begin(), candidates.end(), [](ReplayCandidate const& c) { return c.accepted; }));
}

Result<ReplayOutcome> run_lexicon_replay(fs::path const& config_dir, fs::path const& corrections, fs::path const& out_dir, bool apply)
{
    ReplayOutcome outcome;
    outcome.candidates = TRY(replay_corrections_through_extractor(config_dir, corrections, apply ? ReplayApply::yes : ReplayApply::no));
    TRY_CONTEXT(files::create_directories(out_dir), "create replay output dir {}", out_dir.string());

    for (auto const& candidate : outcome.candidates) {
        // The tally is a list of pairs searched from the start, with one entry per distinct
        // verdict.
        auto found = std::find_if(outcome.tally.begin(), outcome.tally.end(), [&](auto const& e) { return e.first == candidate.verdict; });
        if (found == outcome.tally.end())
            outcome.tally.emplace_back(candidate.verdict, 1);
        else
            ++found->second;
    }
    // Largest count first, equal counts by name: 3 "accept", 5 "reject:inflection" and 3
    // "review:common-word" are listed as inflection, accept, common-word.
    std::stable_sort(outcome.tally.begin(), outcome.tally.end(), [](auto const& a, auto const& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });

    outcome.accepted_path = out_dir / std::string(replay_accepted_file_name);
    outcome.review_path = out_dir / std::string(replay_review_file_name);
    outcome.rejected_path = out_dir / std::string(replay_rejected_file_name);
    outcome.report_path = out_dir / std::string(replay_report_file_name);

    std::string accepted, review, rejected;
    for (auto const& candidate : outcome.candidates) {
        // The accepted flag is tested first, then the prefix with its colon; a verdict that fits
        // neither lands in the rejected file.
        auto& tier = candidate.accepted ? accepted : candidate.verdict.starts_with("review:") ? review : rejected;
        tier += tier_line(candidate);
        tier += '\n';
    }
    // Empty tiers are written too, so results of an earlier run in the same directory do not
    // linger. The report is written last, after the three files it names.
    TRY(write_replay_file(outcome.accepted_path, accepted));
    TRY(write_replay_file(outcome.review_path, review));
    TRY(write_replay_file(outcome.rejected_path, rejected));

    std::string report;
    report += "# Lexicon corrections replay\n\n";
    report += fmt::format("- source: `{}`\n", corrections.string());
    report += fmt::format("- candidate pairs: {}\n", outcome.candidates.size());
    report += fmt::format("- mode: {}\n", apply ? "apply (accepted tier written to the live lexicon after backup)" : "dry-run (live lexicon untouched)");
    report += fmt::format("- accepted file: `{}`\n", outcome.accepted_path.string());
    report += fmt::format("- review file: `{}`\n", outcome.review_path.string());
    report += fmt::format("- rejected file: `{}`\n", outcome.rejected_path.string());
    report += "\n## Gate tiers\n\n| tier | pairs |\n| --- | --- |\n";
    for (auto const& [verdict, count] : outcome.tally)
        report += fmt::format("| `{}` | {} |\n", verdict, count);
    report += "\n## Pairs\n\n| line | correction_id | variant | canonical | verdict |\n| --- | --- | --- | --- | --- |\n";
    for (auto const& c : outcome.candidates)
        report += fmt::format("| {} | `{}` | {} | {} | `{}` |\n", c.line, c.logical_id, c.variant, c.canonical, c.verdict);
    TRY(write_replay_file(outcome.report_path, report));
    return outcome;
}

std::optional<fs::path> newest_recoverable_backup(fs::path const& config_dir)
{
    // Without a readable live lexicon there is nothing to compare backups with, so none is
    // proposed.
    auto live = read_rows(custom_lexicon_path(config_dir));
    if (!live)
        return std::nullopt;
    auto const live_terms = curated_terms(*live);
    struct Best {
        fs::path path;
        std::size_t missing;
        std::uint64_t time;
    };
    std::optional<Best> best;
    for (auto const& entry : files::folder_entries(config_dir)) {
        // The backup time comes from the file name; entries whose name yields none are passed
        // over.
        auto time = lexicon_backup_seconds(entry.path().filename().string());
        if (!time)
            continue;
        auto rows = read_rows(entry.path());
        if (!rows)
            continue;
        // Counts the curated terms of the backup that the live lexicon lacks. Rows that differ
        // only in their variants do not count.
        std::size_t missing = 0;
        for (auto const& term : curated_terms(*rows))
            if (!live_terms.contains(term))
                ++missing;
        if (missing == 0)
            continue;
        // The number of missing terms ranks first and time only breaks ties. Of backups missing 5
        // terms at time 100, 7 at 90 and 7 at 95, the last is chosen although the first is newer.
        if (!best || missing > best->missing || (missing == best->missing && *time > best->time))
            best = Best { entry.path(), missing, *time };
    }
    if (!best)
        return std::nullopt;
    return best->path;
}

// Merges rows by normalized term. The first row of a term sets its spelling, so the order in which
// callers merge their lists matters; later rows add variants after the existing ones.
void merge_into(LexiconRowMap& map, std::span<LexiconRow const> rows)
{
    for (auto const& row : rows) {
        auto key = normalized_term(row.term);
        auto found = map.find(key);
        if (found == map.end())
            found = map.emplace(key, LexiconRow { std::string(text::trim_unicode(row.term)), {}, row.source }).first;
        auto& stored = found->second;
        // A row without a source clears the stored one, and later rows cannot set it again. A term
        // that was curated once therefore stays curated, whatever the merge order.
        if (!row.source)
            stored.source.reset();
        for (auto const& variant : row.mispronunciations) {
            auto trimmed = text::trim_unicode(variant);
            if (trimmed.empty())
                continue;
            bool const present = std::any_of(stored.mispronunciations.begin(), stored.mispronunciations.end(),
                [&](std::string const& v) { return iequals_ascii(v, trimmed); });
            if (!present)
                stored.mispronunciations.emplace_back(trimmed);
        }
    }
}

std::string serialize_row(LexiconRow const& row)
{
    Json value = Json::object();
    value["term"] = row.term;
    value["mispronunciations"] = row.mispronunciations;
    // The field is left out instead of written as null; a row without it is treated as curated.
    if (row.source)
        value["source"] = *row.source;
    return dump(value);
}

Result<RemoveOutcome> remove_from_custom_lexicon(fs::path const& config_dir, std::string_view term, std::optional<std::string_view> variant)
{
    auto const live = custom_lexicon_path(config_dir);
    // Taken before the read and held until return, so no other holder of the lock can change the
    // file between reading and replacing it.
    auto lock = TRY(LexiconWriteLock::acquire(config_dir));

    auto content = TRY(read_live(live));

    auto const wanted_term = normalized_term(term);
    auto const wanted_variant = variant ? std::optional<std::string>(normalized_term(*variant)) : std::nullopt;
    RemoveOutcome outcome;
    std::size_t rows = 0;
    bool matched = false;
    std::string next;
    // Lines that are not rows of this term are kept byte for byte, so a removal
    // never loses what it did not ask to remove.
    files::visit_lines(content, [&](files::Line const& line) {
        // visit_lines cuts off the line feed, so it is put back here; a last line that had none
        // gains one.
        auto keep = [&] {
            next.append(line.text);
            next += '\n';
        };
        if (text::trim_unicode(line.text).empty())
            return;
        std::optional<LexiconRow> row;
        if (!line.oversized)
            if (auto parsed = parse_lexicon_row(line.text))
                row = std::move(*parsed);
        // Oversized and unparsable lines are kept but not counted, so a file with nothing else is
        // reported as empty or missing below.
        if (!row) {
            keep();
            return;
        }
        ++rows;
        if (normalized_term(row->term) != wanted_term) {
            keep();
            ++outcome.rows_remaining;
            return;
        }
        matched = true;
        // Without a variant the whole row goes: nothing is appended to next.
        if (!wanted_variant) {
            ++outcome.rows_removed;
            return;
        }
        // Parsed again as plain JSON, so that fields LexiconRow does not carry survive when the
        // line is written back.
        auto parsed = palavo::json::parse_strict(line.text, { .max_bytes = files::line_limit });
        if (!parsed) {
            keep();
            ++outcome.rows_remaining;
            return;
        }
        auto& value = *parsed;
        auto& list = value["mispronunciations"];
        std::size_t removed = 0;
        if (list.is_array()) {
            for (auto it = list.begin(); it != list.end();) {
                if (it->is_string() && normalized_term(it->get_ref<std::string const&>()) == *wanted_variant) {
                    // erase returns the next element, so the iterator must not be advanced as
                    // well.
                    it = list.erase(it);
                    ++removed;
                } else {
                    ++it;
                }
            }
        }
        if (removed == 0) {
            keep();
            ++outcome.rows_remaining;
            return;
        }
        outcome.variants_removed += removed;
        // A row that loses its last variant is dropped and counts both as a removed row and in
        // variants_removed. Removing "Git Hub" from a row with "git hub" and "gihub" leaves the
        // row with "gihub".
        if (list.empty()) {
            ++outcome.rows_removed;
            return;
        }
        next += dump(value);
        next += '\n';
        ++outcome.rows_remaining;
    });

    if (rows == 0)
        return err(ErrorKind::not_found, "custom lexicon {} is empty or missing", live.string());
    if (!matched)
        return err(ErrorKind::not_found, "no lexicon row for term {:?}", term);
    // Reached only when a variant was asked for, since a matching term without one has already
    // removed its row.
    if (outcome.rows_removed == 0 && outcome.variants_removed == 0)
        return err(ErrorKind::not_found, "term {:?} carries no variant {:?}", term, variant.value_or(""));

    // Must come before the replacement, while the live file still holds the old rows. The error
    // returns above leave both the backups and the file alone.
    outcome.backup = rotate_lexicon_backup_if_stale(config_dir);
    TRY(replace_live_lexicon(live, staged_remove_prefix, next));
    return outcome;
}

Result<RestoreOutcome> restore_custom_lexicon_from_backup(fs::path const& config_dir, std::optional<fs::path> const& from, bool dry_run, bool gate_curated)
{
    RestoreOutcome outcome;
    outcome.dry_run = dry_run;
    // A backup named by the caller is taken as it is, without comparing it to the live lexicon.
    if (from) {
        outcome.backup = *from;
    } else if (auto best = newest_recoverable_backup(config_dir)) {
        outcome.backup = *best;
    } else {
        return err(ErrorKind::not_found, "no backup in {} holds more rows than the live lexicon", config_dir.string());
    }
    // A dry run ends before the backup is read or the lock taken, so the row counts in its outcome
    // are not filled in.
    if (dry_run)
        return outcome;

    auto backup_rows = TRY(read_rows(outcome.backup));
    if (backup_rows.empty())
        return err(ErrorKind::not_found, "backup {} holds no usable lexicon rows", outcome.backup.string());
    outcome.backup_rows = backup_rows.size();

    std::vector<LexiconRow> extractor, curated;
    for (auto& row : backup_rows)
        (row.source == "correction" ? extractor : curated).push_back(std::move(row));
    outcome.curated_rows = curated.size();
    outcome.extractor_rows = extractor.size();

    auto const terms = ProtectedTerms::load_from(ProtectedTerms::default_path(config_dir));
    // Rows from corrections are always judged again, as a batch of their own, with the protected
    // terms as they are now.
    auto admitted = admitted_rows(flatten(extractor), terms, std::string("correction"), outcome.admitted_pairs);
    if (gate_curated) {
        std::size_t curated_admitted = 0;
        // Curated rows are gated only on request. They are then rebuilt from their admitted pairs,
        // so a row without variants, or with none admitted, is not restored.
        curated = values_of(admitted_rows(flatten(curated), terms, std::nullopt, curated_admitted));
    }

    auto const live = custom_lexicon_path(config_dir);
    auto lock = TRY(LexiconWriteLock::acquire(config_dir));
    // Read under the lock and after the gating, so rows written meanwhile by another holder of the
    // lock are part of the merge.
    auto live_rows = TRY(read_rows(live));
    outcome.live_rows_before = live_rows.size();

    LexiconRowMap merged;
    // The live rows go in first, so their spelling of a term and their variant order win over
    // those of the backup.
    merge_into(merged, live_rows);
    merge_into(merged, curated);
    auto admitted_list = values_of(admitted);
    merge_into(merged, admitted_list);

    std::vector<LexiconRow const*> ordered;
    for (auto const& [key, row] : merged) {
        // The pointers refer to rows inside merged, which must not change or go away until
        // rows_text has run.
        ordered.push_back(&row);
        outcome.variants_after += row.mispronunciations.size();
    }
    outcome.live_rows_after = merged.size();
    TRY(replace_live_lexicon(live, staged_restore_prefix, TRY(rows_text(ordered, live))));
    return outcome;
}

Result<VariantAddOutcome> add_variants_to_custom_lexicon(fs::path const& config_dir, std::vector<LexiconPair> const& pairs)
{
    VariantAddOutcome outcome;
    auto const terms = ProtectedTerms::load_from(ProtectedTerms::default_path(config_dir));
    auto const verdicts = adjudicate_lexicon_candidates(pairs, terms);
    std::vector<LexiconPair> admitted;
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (verdicts[k].is_accept())
            admitted.push_back(pairs[k]);
    outcome.admitted = admitted.size();
    // Returns before taking the lock when the gate admits nothing; the live file is not touched.
    if (admitted.empty())
        return outcome;

    auto const live = custom_lexicon_path(config_dir);
    auto lock = TRY(LexiconWriteLock::acquire(config_dir));
    auto content = TRY(read_live(live));

    std::vector<LexiconRow> rows;
    files::visit_lines(content, [&](files::Line const& line) {
        if (line.oversized || text::trim_unicode(line.text).empty())
            return;
        if (auto parsed = parse_lexicon_row(line.text))
            rows.push_back(std::move(*parsed));
    });
    // Several rows may share a term; merging them first means a variant found in one of them is
    // not added to another.
    LexiconRowMap known;
    merge_into(known, rows);

    // Per term key: the spelling to create it with and its new variants in order.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> additions;
    for (auto const& pair : admitted) {
        auto const key = normalized_term(pair.canonical);
        auto variant = std::string(text::trim_unicode(pair.variant));
        auto holds = [&](std::vector<std::string> const& list) {
            return std::any_of(list.begin(), list.end(), [&](std::string const& v) { return iequals_ascii(text::trim_unicode(v), variant); });
        };
        if (auto found = known.find(key); found != known.end() && holds(found->second.mispronunciations))
            continue;
        // try_emplace leaves an existing entry alone, so the first pair of a term sets the
        // spelling for a new row, and later pairs add their variants to it.
        auto& slot = additions.try_emplace(key, std::string(text::trim_unicode(pair.canonical)), std::vector<std::string> {}).first->second;
        // Catches repeats within the batch: "git hub" and "Git Hub" for the same term are added
        // once.
        if (holds(slot.second))
            continue;
        slot.second.push_back(std::move(variant));
        ++outcome.added;
    }
    // Everything admitted was already known, so neither a backup nor a rewrite takes place.
    if (additions.empty())
        return outcome;

    std::string next;
    files::visit_lines(content, [&](files::Line const& line) {
        auto keep = [&] {
            next.append(line.text);
            next += '\n';
        };
        if (line.oversized) {
            keep();
            return;
        }
        auto row = parse_lexicon_row(line.text);
        if (!row) {
            keep();
            return;
        }
        auto found = additions.find(normalized_term(row->term));
        if (found == additions.end()) {
            keep();
            return;
        }
        // Edited as JSON instead of through LexiconRow, so other fields of the row are preserved.
        // If this parse fails, the line is kept and the addition stays pending, to become a row of
        // its own at the end.
        auto parsed = palavo::json::parse_strict(line.text, { .max_bytes = files::line_limit });
        if (!parsed) {
            keep();
            return;
        }
        auto& value = *parsed;
        if (!value.contains("mispronunciations") || !value["mispronunciations"].is_array())
            value["mispronunciations"] = Json::array();
        for (auto const& variant : found->second.second)
            value["mispronunciations"].push_back(variant);
        next += dump(value);
        next += '\n';
        // The first row of the term takes all its new variants. Erasing the entry leaves later
        // rows of the same term unchanged and keeps the loop below from adding them again.
        additions.erase(found);
    });
    // What is left had no row to go to. These terms are appended in key order and marked as
    // corrections, so a later restore puts them through the gate again.
    for (auto const& [key, addition] : additions) {
        next += serialize_row({ addition.first, addition.second, std::string("correction") });
        next += '\n';
    }

    outcome.backup = rotate_lexicon_backup_if_stale(config_dir);
    TRY(replace_live_lexicon(live, staged_add_prefix, next));
    outcome.written = true;
    return outcome;
}

} // namespace palavo::quality
