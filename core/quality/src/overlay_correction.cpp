/*
 * Saves user corrections as quality records and teaches the custom lexicon the word pairs that
 * people have confirmed often enough. Each path stores its record first, then extracts candidate
 * pairs and counts the distinct human teaches behind them across the whole log, the new record
 * included. Pairs that reach the minimum go to the lexicon store under its write lock. Once the
 * record is saved, a lexicon failure is reported inside the result and not as a failed call.
 */
#include <palavo/quality/overlay_correction.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include <palavo/base/log.h>
#include <palavo/base/time.h>
#include <palavo/base/whole_number.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/quality/lexicon_store.h>

#include "unicode_text.h"

namespace palavo::quality {

namespace {

constexpr std::string_view log_target = "palavo::quality";

// The match is exact, so the "teach-span-gap" action set by teach_span is not a teach and leads to
// no lexicon change.
bool is_teach_action(std::optional<std::string> const& action)
{
    return action && (*action == "teach-span" || *action == "teach-dictionary");
}

bool is_manual_provenance(std::optional<std::string> const& provenance)
{
    if (!provenance)
        return false;
    auto trimmed = text::trim_unicode(*provenance);
    return trimmed == "manual_human" || trimmed.starts_with("user-edit-");
}

// Decides whether a stored record counts as a confirmation. Manual provenance or a teach action is
// enough; a plain "edit" counts only with the source that finalize_tovasco_correction writes.
// Changing those strings there without changing them here would stop such edits from counting.
bool is_human_teach(QualityRecord const& record)
{
    if (!record.meta)
        return false;
    // One parse of `meta` per record: the whole log is walked on every teach.
    auto meta = nlohmann::json::parse(*record.meta, nullptr, false);
    // Parsing with exceptions off gives a discarded value for bad JSON. That is not an object
    // either, so a record with broken `meta` is simply not a human teach.
    if (!meta.is_object())
        return false;
    auto string_at = [&](char const* key) -> std::optional<std::string> {
        auto found = meta.find(key);
        if (found == meta.end() || !found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    if (is_manual_provenance(string_at("edit_provenance")))
        return true;
    auto action = string_at("action");
    if (is_teach_action(action))
        return true;
    return action == "edit" && string_at("source") == "tovasco";
}

// Whether a record can yield one of the wanted pairs at all: every token of
// some wanted canonical is in its edited text, and every token of that pair's
// variant in its lower-cased source text. Checked before the costly alignment.
struct WantedTokens {
    std::vector<std::string> variant_keys;
    std::vector<std::string> canonical_tokens;
};

// This is a plain substring test, so it may let too much through: a token "art" is found inside
// "start". Such records are settled by the real extraction afterwards.
bool may_hold(std::vector<WantedTokens> const& wanted, std::string_view source, std::string_view edited)
{
    // Lower-casing waits until some canonical matches and is then reused for the remaining pairs,
    // so most of the cost falls on records that have a chance.
    std::optional<std::string> lowered;
    for (auto const& pair : wanted) {
        if (!std::all_of(pair.canonical_tokens.begin(), pair.canonical_tokens.end(), [&](std::string const& token) { return edited.find(token) != std::string_view::npos; }))
            continue;
        if (!lowered)
            lowered = text::lower(source);
        if (std::all_of(pair.variant_keys.begin(), pair.variant_keys.end(), [&](std::string const& key) { return lowered->find(key) != std::string::npos; }))
            return true;
    }
    return false;
}

using PairKey = std::pair<std::string, std::string>;

// The variant ignores case but the canonical does not: (" Foo ", " Bar ") becomes ("foo", "Bar"),
// and foo -> bar is a different pair from foo -> Bar. Counting, known-pair checks and promotion
// must all use this key to agree.
PairKey key_of(std::string_view variant, std::string_view canonical)
{
    return { normalized_variant(variant), std::string(text::trim_unicode(canonical)) };
}

// Falls back to the delivered text when the raw text is blank. The view points into `record`,
// which must outlive it.
std::string_view teach_source_text(QualityRecord const& record)
{
    return text::trim_unicode(record.raw_text).empty() ? std::string_view(record.delivered_text) : std::string_view(record.raw_text);
}

// Learns one promoted pair under the teach-and-promote lock and the lexicon
// write lock, so a concurrent batch upsert cannot replace it.
Result<bool> promote_pair(fs::path const& config_dir, LexiconPair const& pair)
{
    std::lock_guard promote(teach_and_promote_lock());
    auto lock = TRY(LexiconWriteLock::acquire(config_dir));
    auto entries = TRY(custom_lexicon_entries(config_dir));
    auto key = key_of(pair.variant, pair.canonical);
    // The pair may have been added since it was classified, as that ran without these locks.
    // Looking again under them returns false for such a pair, and the caller does not count it as
    // learned.
    for (auto const& entry : entries)
        if (key_of(entry.variant, entry.canonical) == key)
            return false;
    TRY(upsert_correction_in_custom_lexicon_unlocked(lock, pair.variant, pair.canonical));
    return true;
}

} // namespace

// Unset, unparseable and zero values all give 3, so the minimum is never below 1 and no pair is
// promoted without a teach. Surrounding white space is ignored, so " 5 " gives 5.
std::uint64_t minimum_lexicon_confirmations()
{
    auto const* value = std::getenv("PALAVO_LEXICON_MIN_CORRECTIONS");
    if (!value)
        return 3;
    auto parsed = whole_number<std::uint64_t>(text::trim_unicode(value));
    if (!parsed || *parsed == 0)
        return 3;
    return *parsed;
}

// Gives a single ratio only when there is exactly one pair to report; with several, no one pair of
// numbers would describe them.
std::optional<std::pair<std::uint64_t, std::uint64_t>> OverlayCorrectionCommit::confirmation_progress() const
{
    if (pending.size() != 1)
        return std::nullopt;
    return std::pair { pending[0].seen, pending[0].required };
}

// Joins what was learned with the progress of the pairs. Nothing learned and one pair at 2 of 3
// gives "Saved as evidence — 2/3 manual confirmations"; one learned and two entries give "Saved —
// 1 pair learned — 2 pairs pending (3/3, 1/3)".
std::string OverlayCorrectionCommit::acknowledgement_message() const
{
    std::string base;
    if (pairs_learned == 0)
        base = lexicon_error ? "Saved as evidence — lexicon update failed" : "Saved as evidence";
    else if (pairs_learned == 1)
        base = "Saved — 1 pair learned";
    else
        base = fmt::format("Saved — {} pairs learned", pairs_learned);
    if (pending.empty())
        return evidence_only ? std::string("Saved as evidence") : base;
    if (pending.size() == 1)
        return fmt::format("{} — {}/{} manual confirmations", base, pending[0].seen, pending[0].required);
    std::string list;
    for (auto const& teach : pending) {
        if (!list.empty())
            list += ", ";
        list += fmt::format("{}/{}", teach.seen, teach.required);
    }
    return fmt::format("{} — {} pairs pending ({})", base, pending.size(), list);
}

// Sorts the candidates into those ready for the lexicon and a progress figure for each distinct
// one. It writes no lexicon rows and holds no lock between reading and returning, so the answer
// can be out of date when it is used. The record being taught must already be saved, or its own
// teach is not counted.
Result<LexiconTeachPromotion> classify_human_lexicon_teaches(fs::path const& config_dir, std::vector<LexiconPair> const& candidates)
{
    auto records = TRY(all_quality_records(config_dir));
    auto entries = TRY(custom_lexicon_entries(config_dir));
    auto minimum = minimum_lexicon_confirmations();

    std::set<PairKey> wanted;
    std::vector<WantedTokens> wanted_tokens;
    for (auto const& candidate : candidates) {
        if (!is_sensible_lexicon_candidate(candidate.variant, candidate.canonical))
            continue;
        // Candidates that differ only in the variant's case or in outer white space share a key
        // and are prepared once.
        if (!wanted.insert(key_of(candidate.variant, candidate.canonical)).second)
            continue;
        WantedTokens tokens;
        for (auto const& token : tokenize_for_alignment(candidate.variant))
            tokens.variant_keys.push_back(token_key(token));
        tokens.canonical_tokens = tokenize_for_alignment(candidate.canonical);
        wanted_tokens.push_back(std::move(tokens));
    }

    // Distinct human teaches per wanted pair, extracting each record once.
    std::map<PairKey, std::set<std::string>> teaches;
    // Without a wanted pair the log is not walked. Otherwise the checks run from cheap to costly,
    // with the alignment last.
    if (!wanted.empty()) {
        for (auto const& record : records) {
            if (!is_human_teach(record) || !may_hold(wanted_tokens, teach_source_text(record), record.edited_text))
                continue;
            std::optional<std::string> id;
            for (auto const& pair : extract_lexicon_candidates(teach_source_text(record), record.edited_text)) {
                auto key = key_of(pair.variant, pair.canonical);
                if (!wanted.contains(key))
                    continue;
                if (!id)
                    id = record.logical_id();
                // A set of IDs is kept instead of a counter, so several revisions of one
                // correction, or a pair occurring twice in one text, confirm it once.
                teaches[key].insert(*id);
            }
        }
    }

    std::set<PairKey> known;
    for (auto const& entry : entries)
        known.insert(key_of(entry.variant, entry.canonical));

    LexiconTeachPromotion promotion;
    std::set<PairKey> examined;
    for (auto const& candidate : candidates) {
        if (!is_sensible_lexicon_candidate(candidate.variant, candidate.canonical))
            continue;
        auto key = key_of(candidate.variant, candidate.canonical);
        // Keeps the first of several candidates with the same key, so a pair is neither promoted
        // nor reported twice, and the results follow candidate order.
        if (!examined.insert(key).second)
            continue;
        auto found = teaches.find(key);
        std::uint64_t count = found == teaches.end() ? 0 : found->second.size();
        // With a minimum of 3, two earlier teaches and the one just saved make 3, and the pair is
        // promoted. A pair already in the lexicon is not promoted again, however high its count.
        if (!known.contains(key) && count >= minimum)
            promotion.promote.push_back({ std::string(text::trim_unicode(candidate.variant)), std::string(text::trim_unicode(candidate.canonical)) });
        // Every distinct candidate gets an entry, promoted or not. The count is capped, so five
        // teaches against a minimum of 3 show as 3/3.
        promotion.pending.push_back({ std::min(count, minimum), minimum });
    }
    return promotion;
}

// Fails only if the formatting level cannot be parsed or the record cannot be saved. The level is
// parsed first, so a bad one leaves nothing on disk.
Result<OverlayCorrectionCommit> commit_overlay_correction(fs::path const& config_dir, OverlayCorrectionInput const& input)
{
    std::optional<std::string> level;
    if (input.formatting_level)
        level = std::string(config::as_str(TRY(config::formatting_policy::parse(*input.formatting_level))));
    // Manual provenance alone is not enough here: the level must also be "correction". Other input
    // is stored as evidence, and the lexicon is left alone.
    bool teach = is_teach_action(input.action) || (is_manual_provenance(input.edit_provenance) && level == "correction");

    auto record = QualityRecord::from_correction(input, level);
    // Provenance is stored trimmed in `meta`, where is_human_teach looks for it when this record
    // is counted later.
    if (input.edit_provenance && !text::trim_unicode(*input.edit_provenance).empty())
        record.set_meta_string("edit_provenance", std::string(text::trim_unicode(*input.edit_provenance)));
    OverlayCorrectionCommit commit;
    commit.path = TRY(save_quality_record(config_dir, record));
    if (!teach)
        return commit;

    auto candidates = extract_lexicon_candidates(teach_source_text(record), input.edited_text);
    auto promotion = classify_human_lexicon_teaches(config_dir, candidates);
    if (!promotion) {
        log::warn(log_target, "quality: could not count prior human teaches after saving evidence: {}", promotion.error());
        commit.lexicon_error = promotion.error().to_string();
        commit.evidence_only = false;
        return commit;
    }
    commit.pending = std::move(promotion->pending);
    for (auto const& pair : promotion->promote) {
        // Each pair takes and releases the locks on its own, so one failure does not hold back the
        // rest. If several fail, `lexicon_error` keeps the last.
        auto promoted = promote_pair(config_dir, pair);
        if (!promoted) {
            log::warn(log_target, "quality: failed to append lexicon candidate {} -> {}: {}", pair.variant, pair.canonical, promoted.error());
            commit.lexicon_error = promoted.error().to_string();
            continue;
        }
        if (*promoted) {
            if (commit.pairs_learned < UINT32_MAX)
                ++commit.pairs_learned;
            log::info(log_target, "quality: added lexicon candidate {} -> {}", pair.variant, pair.canonical);
        }
    }
    // An error clears this flag even when nothing was learned, so that the failure is not passed
    // off as plain evidence.
    commit.evidence_only = commit.pairs_learned == 0 && !commit.lexicon_error;
    return commit;
}

// Records a single span as if it were a whole correction, with the variant as both raw and
// delivered text. For "speech_gap" the action and the level are chosen so that
// commit_overlay_correction stops after saving the evidence; any other kind goes on to the
// lexicon.
Result<OverlayCorrectionCommit> teach_span(fs::path const& config_dir, std::string_view variant, std::string_view canonical, std::string_view kind)
{
    OverlayCorrectionInput input;
    input.raw_text = std::string(variant);
    input.delivered_text = std::string(variant);
    input.mode = "overlay-span";
    if (kind == "speech_gap") {
        // A blank canonical is stored as the empty-set sign, so the record shows that nothing
        // belongs there and its edited text is not blank.
        input.edited_text = text::trim_unicode(canonical).empty() ? std::string("\u2205") : std::string(canonical);
        input.action = "teach-span-gap";
        input.formatting_level = "off";
        input.confidence_flags = { "speech_gap" };
    } else {
        input.edited_text = std::string(canonical);
        input.action = "teach-span";
        input.formatting_level = "correction";
        input.confidence_flags = { "lexicon_corrected" };
    }
    return commit_overlay_correction(config_dir, input);
}

// Adds a new revision of an existing correction and leaves the earlier one as it was. An error
// means that no new revision was reported as saved; lexicon trouble after that point is returned
// in the outcome.
Result<TovascoSaveOutcome> finalize_tovasco_correction(fs::path const& config_dir, std::string_view correction_id, std::string_view canonical_text)
{
    auto id = text::trim_unicode(correction_id);
    auto canonical = text::trim_unicode(canonical_text);
    // The ID must have 1 to 128 ASCII letters, digits, hyphens or underscores once trimmed. Both
    // checks run before the log is read.
    bool valid_id = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!valid_id)
        return err(ErrorKind::invalid_argument, "invalid correction ID");
    if (canonical.empty())
        return err(ErrorKind::invalid_argument, "canonical correction cannot be empty");

    auto records = TRY(all_quality_records(config_dir));
    QualityRecord const* previous = nullptr;
    for (auto const& record : records)
        if (record.logical_id() == id && (!previous || record.revision >= previous->revision))
            previous = &record;
    if (!previous)
        return err(ErrorKind::not_found, "correction ID was not found");
    // Saving the same text again, apart from outer white space, adds no revision and returns the
    // existing record, so repeating a call is harmless to the log.
    if (text::trim_unicode(previous->edited_text) == canonical)
        return TovascoSaveOutcome { *previous, 0, std::nullopt };

    auto revision = *previous;
    revision.correction_id = std::string(id);
    // Goes from 4 to 5, but stays at the maximum, since wrapping to 0 would make the newest
    // revision look like the oldest.
    revision.revision = previous->revision == UINT64_MAX ? UINT64_MAX : previous->revision + 1;
    auto now = now_unix_ms();
    // A negative clock value would turn into a huge unsigned number, so the previous timestamp is
    // kept in that case.
    if (now >= 0)
        revision.timestamp_ms = std::uint64_t(now);
    revision.edited_text = std::string(canonical);
    // Replaces the copied `meta` entirely. The action and source written here are what make the
    // revision count as a human teach in the classification below.
    nlohmann::ordered_json meta { { "action", "edit" }, { "source", "tovasco" }, { "supersedes_revision", previous->revision } };
    revision.meta = meta.dump();
    auto saved = save_quality_record(config_dir, revision);
    if (!saved)
        return err(std::move(saved.error()).context("append finalized correction revision"));

    TovascoSaveOutcome outcome { revision, 0, std::nullopt };
    // The source side comes from the earlier record and the target side from the new text, so the
    // pairs reflect the whole change from what was heard and not just the step since the last
    // edit.
    auto candidates = extract_lexicon_candidates(teach_source_text(*previous), canonical);
    auto promotion = classify_human_lexicon_teaches(config_dir, candidates);
    if (!promotion) {
        log::warn(log_target, "quality: tovasco could not count prior human teaches after revision save: {}", promotion.error());
        outcome.lexicon_error = promotion.error().to_string();
        return outcome;
    }
    if (!promotion->promote.empty()) {
        // All pairs go in under one lock and one file replacement, so they are written together or
        // not at all, unlike the pair-by-pair route in commit_overlay_correction.
        auto learned = upsert_corrections_in_custom_lexicon(config_dir, promotion->promote);
        if (!learned) {
            log::warn(log_target, "quality: tovasco lexicon learn failed after revision save: {}", learned.error());
            outcome.lexicon_error = learned.error().to_string();
        } else {
            outcome.pairs_learned = std::uint32_t(std::min<std::size_t>(promotion->promote.size(), UINT32_MAX));
        }
    }
    return outcome;
}

} // namespace palavo::quality
