/*
 * Feeds the custom lexicon from two sources, the log of user corrections and a file of proposed
 * rules. The replay extracts pairs from every usable log record, has them judged together and, if
 * asked to apply, backs up the lexicon and writes the accepted ones. The teaching run does the
 * replay first, then adds the proposed pairs, and reads the lexicon last so that its totals cover
 * both. A source whose file is not found is skipped.
 */
#include <palavo/quality/dictionary_teach.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include <palavo/base/json.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/quality/candidates.h>
#include <palavo/quality/lexicon_gate.h>
#include <palavo/quality/lexicon_store.h>
#include <palavo/quality/quality_record.h>

#include "files.h"
#include "unicode_text.h"

namespace palavo::quality {

namespace {

constexpr std::string_view log_target = "palavo::quality";

// A record without a level is replayed, as is one marked "off" or "correction" in any ASCII
// casing. Any other level excludes the record.
bool replayable_level(std::optional<std::string> const& level)
{
    if (!level)
        return true;
    auto lowered = ascii_lower(*level);
    return lowered == "off" || lowered == "correction";
}

// A clock set before the epoch gives 0, so the number in the backup name is never negative.
std::int64_t now_seconds_or_zero()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : seconds;
}

// Saturates at the largest 32-bit value instead of wrapping to a small count.
std::uint32_t clamp_u32(std::size_t value)
{
    return std::uint32_t(std::min<std::size_t>(value, UINT32_MAX));
}

// Pairs of the proposed rules file that pass the sanity test.
Result<std::vector<LexiconPair>> read_proposed(fs::path const& path)
{
    auto content = files::read_regular(path, files::lexicon_read_limit);
    if (!content)
        return err(std::move(content.error()).context(fmt::format("open proposed lexicon {}", path.string())));
    std::vector<LexiconPair> pairs;
    // Only an unreadable file fails the call. A line that does not parse is logged and passed
    // over, and one with the wrong shape is passed over silently, so the other lines still count.
    files::visit_filled_lines(*content, "teach: skip malformed proposed line", [&](files::Line const& line) {
        auto parsed = palavo::json::parse_strict_sorted(line.text, { .max_bytes = files::line_limit });
        if (!parsed) {
            log::warn(log_target, "teach: skip malformed proposed line {}: {}", line.number, parsed.error());
            return;
        }
        auto& value = *parsed;
        if (!value.is_object())
            return;
        auto term = value.find("term");
        if (term == value.end() || !term->is_string())
            return;
        auto canonical = text::trim_unicode(term->get_ref<std::string const&>());
        if (canonical.empty())
            return;
        auto variants = value.find("mispronunciations");
        if (variants == value.end() || !variants->is_array())
            return;
        // Each usable variant makes its own pair with the term. For "Kubernetes" with the list
        // "kuber netes", 7 and "", only the first survives: 7 is not a string and the last is
        // empty.
        for (auto const& element : *variants) {
            if (!element.is_string())
                continue;
            auto variant = text::trim_unicode(element.get_ref<std::string const&>());
            if (!variant.empty() && is_sensible_lexicon_candidate(variant, canonical))
                pairs.push_back({ std::string(variant), std::string(canonical) });
        }
    });
    return pairs;
}

} // namespace

Result<std::vector<ReplayCandidate>> replay_corrections_through_extractor(fs::path const& config_dir, fs::path const& log_path, ReplayApply apply)
{
    std::vector<ReplayCandidate> candidates;
    auto visited = visit_quality_log(log_path, "replay: skip malformed line", [&](QualityRecord&& record, std::size_t line) {
        if (!replayable_level(record.formatting_level))
            return;
        if (text::trim_unicode(record.delivered_text).empty() || text::trim_unicode(record.edited_text).empty())
            return;
        // A change of casing alone teaches no word, so such a record is left out before any
        // alignment.
        if (unicode_casefold_eq(record.delivered_text, record.edited_text))
            return;
        auto id = record.logical_id();
        // The verdict starts empty and both flags start false; they are filled in after the whole
        // log has been read and judged.
        for (auto& pair : extract_lexicon_candidates(record.delivered_text, record.edited_text))
            candidates.push_back({ id, std::move(pair.variant), std::move(pair.canonical), {}, line, false, false });
    });
    if (!visited)
        return err(std::move(visited.error()).context(fmt::format("replay corrections {}", log_path.string())));

    // Built in the order of the candidates, so that pairs[i], verdicts[i] and candidates[i] always
    // speak of the same pair. The strings are copied because the candidates are still to be
    // returned.
    std::vector<LexiconPair> pairs;
    pairs.reserve(candidates.size());
    for (auto const& candidate : candidates)
        pairs.push_back({ candidate.variant, candidate.canonical });
    auto verdicts = adjudicate_lexicon_candidates(pairs, ProtectedTerms::load_from(ProtectedTerms::default_path(config_dir)));
    std::vector<LexiconPair> accepted;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        candidates[i].verdict = std::string(verdicts[i].label());
        candidates[i].accepted = verdicts[i].is_accept();
        if (candidates[i].accepted)
            accepted.push_back(pairs[i]);
    }
    // A dry run, or one with nothing accepted, ends here with its verdicts filled in but without
    // taking the lock or making a backup.
    if (apply == ReplayApply::no || accepted.empty())
        return candidates;

    // The backup and the rewrite happen under one hold of the write lock, so
    // the backup is the file the rewrite replaces.
    auto lock = TRY(LexiconWriteLock::acquire(config_dir));
    auto live = custom_lexicon_path(config_dir);
    auto now = now_seconds_or_zero();
    auto backup_path = config_dir / fmt::format("{}{}", lexicon_backup_prefix, now);
    auto backup = backup_custom_lexicon(config_dir, now);
    // No rule is written unless the backup step succeeded.
    if (!backup)
        return err(std::move(backup.error()).context(fmt::format("backup custom lexicon {} -> {}", live.string(), backup_path.string())));
    // Success can still come without a path, so the inner value is tested before it is logged.
    if (*backup)
        log::info(log_target, "replay: backed up custom lexicon to {}", (*backup)->string());
    // A failed write returns from here, so `applied` is set only on candidates whose rules were
    // written.
    TRY(upsert_corrections_unlocked(lock, accepted));
    for (auto& candidate : candidates)
        if (candidate.accepted)
            candidate.applied = true;
    return candidates;
}

Result<DictionaryTeachResult> teach_dictionary_from_store(fs::path const& config_dir)
{
    DictionaryTeachResult result;
    auto log_path = quality_log_path(config_dir);
    if (std::error_code ec; fs::exists(log_path, ec)) {
        // An error in the replay ends the whole teaching run, unlike a failed write of the
        // proposed rules below, which is only logged.
        auto replayed = TRY(replay_corrections_through_extractor(config_dir, log_path, ReplayApply::yes));
        // Counts applied candidates, not distinct rules: a pair accepted from two log records
        // counts twice.
        result.from_corrections = clamp_u32(std::count_if(replayed.begin(), replayed.end(), [](ReplayCandidate const& c) { return c.applied; }));
    }

    auto proposed_path = config_dir / std::string(proposed_lexicon_file_name);
    if (std::error_code ec; fs::exists(proposed_path, ec)) {
        auto pairs = TRY(read_proposed(proposed_path));
        auto before = TRY(custom_lexicon_entries(config_dir)).size();
        if (auto applied = upsert_corrections_in_custom_lexicon(config_dir, pairs); !applied) {
            log::warn(log_target, "teach: failed to apply proposed rules: {}", applied.error());
        } else {
            auto after = TRY(custom_lexicon_entries(config_dir)).size();
            // Measured by growth: 10 entries before and 12 after give 2, and pairs that add no
            // entry are not counted. The comparison keeps the unsigned subtraction from wrapping
            // if the list became shorter.
            result.from_proposed = clamp_u32(after > before ? after - before : 0);
        }
    }

    // Read again after both sources, because either may have changed the lexicon.
    auto entries = TRY(custom_lexicon_entries(config_dir));
    result.total_rules = clamp_u32(entries.size());
    result.rules_from_correction_source = clamp_u32(std::count_if(entries.begin(), entries.end(), [](CustomLexiconEntry const& e) { return e.source == "correction"; }));
    return result;
}

} // namespace palavo::quality
