/*
 * Turns the shell's quality calls into operations on the store under `config::config_dir()` and
 * copies the answers into `Pl` records. The calls that can fail follow one path: ask the store,
 * return a prefixed `quality_error` if it fails, otherwise convert or pass on the value. The two
 * commit paths meet in `commit_result`, and listings and the finalised correction go through
 * `record_of`, so a correction looks the same from either. The directory is asked for again on
 * each call and nothing is cached here.
 */
#include "quality/quality.h"

#include <limits>

#include <fmt/format.h>

#include <palavo/config/runtime/paths.h>
#include <palavo/quality/diff_spans.h>
#include <palavo/quality/dictionary_teach.h>
#include <palavo/quality/lexicon_store.h>
#include <palavo/quality/overlay_correction.h>
#include <palavo/quality/quality_record.h>

namespace palavo::bridge {

namespace {

// Puts the operation in front of the store's own wording, as in "span teach failed: " followed by
// `error.to_string()`.
PlError quality_error(std::string_view prefix, Error const& error)
{
    return PlError { PlError::Quality { fmt::format("{}: {}", prefix, error.to_string()) } };
}

// Each enumerator becomes the unit alternative of the same name, since the shell's tier is a
// variant and not a number.
PlDiffTier tier_of(quality::DiffTier tier)
{
    switch (tier) {
    case quality::DiffTier::Vocabulary:
        return { PlDiffTier::Vocabulary {} };
    case quality::DiffTier::Casing:
        return { PlDiffTier::Casing {} };
    case quality::DiffTier::Punctuation:
        return { PlDiffTier::Punctuation {} };
    case quality::DiffTier::Insert:
        return { PlDiffTier::Insert {} };
    case quality::DiffTier::Delete:
        return { PlDiffTier::Delete {} };
    }
    // Reached just for a value outside the five enumerators. Leaving `default` out of the switch
    // lets the compiler warn when a new tier has no case.
    return { PlDiffTier::Vocabulary {} };
}

// Shared by the overlay commit and the span teach, so both report learning in the same terms.
PlQualityCommitResult commit_result(quality::OverlayCorrectionCommit const& commit)
{
    PlQualityCommitResult result;
    result.pairs_learned = commit.pairs_learned;
    // Derived, not read from the store: 0 pairs learned gives true, 1 or more gives false.
    result.evidence_only = commit.pairs_learned == 0;
    result.acknowledgement = commit.acknowledgement_message();
    // The pair is split into two optionals that are set together. Without progress both stay
    // empty, which differs from a count of 0.
    if (auto progress = commit.confirmation_progress()) {
        result.teach_seen = progress->first;
        result.teach_required = progress->second;
    }
    return result;
}

// Besides the plain fields, `action` and `edit_provenance` come out of the record's metadata by
// key. A missing action becomes "unknown", while a missing provenance stays absent.
PlQualityRecord record_of(quality::QualityRecord const& record)
{
    return PlQualityRecord {
        .id = record.logical_id(),
        .revision = record.revision,
        .raw_text = record.raw_text,
        .variant = record.delivered_text,
        .edited_text = record.edited_text,
        .action = record.meta_string("action").value_or("unknown"),
        .edit_provenance = record.meta_string("edit_provenance"),
        .timestamp_ms = record.timestamp_ms,
        .avg_logprob = record.avg_logprob,
        .speech_pct = record.speech_pct,
        .confidence_flags = record.confidence_flags,
    };
}

// The shell sends an empty text for "no action"; the store keeps none then.
std::optional<std::string> non_blank(std::string const& text)
{
    // Only space, tab, CR and LF count as blank. A text with anything else comes back untrimmed,
    // so " copy " keeps its spaces.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return std::nullopt;
    return text;
}

// Where `size_t` is 32 bits, a plain cast would turn 4294967296 into 0; this clamps it to the
// largest size instead. With 64 bits the value passes unchanged.
std::size_t as_size(std::uint64_t value)
{
    return value > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max() : std::size_t(value);
}

} // namespace

// Has no error path, unlike the other calls here: it compares the two given texts and does not ask
// for the config directory.
std::vector<PlDiffSpan> quality_diff_spans(std::string const& raw, std::string const& edited)
{
    std::vector<PlDiffSpan> spans;
    for (auto& span : quality::diff_spans(raw, edited))
        spans.push_back({ std::move(span.raw), std::move(span.edited), tier_of(span.tier), std::move(span.context_before),
            std::move(span.context_after), std::move(span.occurrence_ref) });
    return spans;
}

PlResult<PlQualityCommitResult> commit_overlay_quality_record(PlOverlayCorrectionInput const& input)
{
    // The shell supplies neither mode nor model: the mode is fixed to "overlay" and the model is
    // left empty. A blank action is turned into none here, while the other fields go through as
    // given.
    quality::OverlayCorrectionInput correction {
        .raw_text = input.raw_text,
        .delivered_text = input.delivered_text,
        .edited_text = input.edited_text,
        .mode = "overlay",
        .model = std::nullopt,
        .confidence_flags = input.confidence_flags,
        .action = non_blank(input.action),
        .formatting_level = input.formatting_level,
        .edit_provenance = input.edit_provenance,
        .avg_logprob = input.avg_logprob,
        .speech_pct = input.speech_pct,
    };
    auto commit = quality::commit_overlay_correction(config::config_dir(), correction);
    if (!commit)
        return std::unexpected(quality_error("quality commit failed", commit.error()));
    return commit_result(*commit);
}

// `kind` is handed on as plain text without a check here, so a refusal of it has to come from the
// store and arrives as a "span teach failed" error.
PlResult<PlQualityCommitResult> quality_teach_span(std::string const& variant, std::string const& canonical, std::string const& kind)
{
    auto commit = quality::teach_span(config::config_dir(), variant, canonical, kind);
    if (!commit)
        return std::unexpected(quality_error("span teach failed", commit.error()));
    return commit_result(*commit);
}

PlResult<std::vector<PlLexiconEntry>> lexicon_custom_entries()
{
    auto entries = quality::custom_lexicon_entries(config::config_dir());
    if (!entries)
        return std::unexpected(quality_error("custom lexicon read failed", entries.error()));
    // The entry type is an alias of the store's, so the vector is moved into the result without a
    // conversion per entry.
    return std::move(*entries);
}

PlResult<PlQualityListing> quality_recent_listing(std::uint64_t limit)
{
    auto listing = quality::recent_quality_listing(config::config_dir(), as_size(limit));
    if (!listing)
        return std::unexpected(quality_error("quality records read failed", listing.error()));
    PlQualityListing result;
    result.records.reserve(listing->records.size());
    for (auto const& record : listing->records)
        result.records.push_back(record_of(record));
    // Both totals are taken from the store's listing and not counted from `records`, which `limit`
    // may have cut short.
    result.unchanged_takes = listing->unchanged_takes;
    result.total_corrections = listing->total_corrections;
    return result;
}

PlResult<std::vector<PlRuleCandidate>> quality_rule_candidates(std::uint64_t min_occurrences)
{
    auto const dir = config::config_dir();
    // Asks for the largest possible number of records, so that occurrences are not counted over a
    // recent slice only.
    auto listing = quality::recent_quality_listing(dir, std::numeric_limits<std::size_t>::max());
    if (!listing)
        return std::unexpected(quality_error("quality rule candidates read failed", listing.error()));
    // The lexicon is the second input of the candidates, so failing to read it fails the whole
    // call even though the records were read.
    auto entries = quality::custom_lexicon_entries(dir);
    if (!entries)
        return std::unexpected(quality_error("custom lexicon read failed", entries.error()));
    return quality::rule_candidates(listing->records, *entries, as_size(min_occurrences));
}

PlResult<PlTovascoSaveResult> quality_finalize_correction(std::string const& correction_id, std::string const& canonical)
{
    auto saved = quality::finalize_tovasco_correction(config::config_dir(), correction_id, canonical);
    if (!saved)
        return std::unexpected(quality_error("Tovasco correction update failed", saved.error()));
    // A lexicon failure travels inside the successful result: the caller gets the record and has
    // to look at `lexicon_error` as well.
    return PlTovascoSaveResult { record_of(saved->record), saved->pairs_learned, saved->lexicon_error };
}

PlResult<PlDictionaryTeachResult> quality_teach_dictionary_from_store()
{
    auto taught = quality::teach_dictionary_from_store(config::config_dir());
    if (!taught)
        return std::unexpected(quality_error("dictionary teach failed", taught.error()));
    return *taught;
}

} // namespace palavo::bridge
