// The correction-learning store as the shell sees it: diff spans, overlay
// commits, span teaches, the custom lexicon, recent corrections, rule
// candidates, the correction editor's finalise and the Dictionary panel's
// bulk teach. Each function wraps one store operation and words its failure
// as a Quality error with a fixed prefix; none keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <palavo/quality/diff_spans.h>
#include <palavo/quality/dictionary_teach.h>
#include <palavo/quality/lexicon_store.h>

#include "frame/types.h"

namespace palavo::bridge {

// The tag types keep the five alternatives distinct, though none carries data; with one shared
// type, building the variant from a value would be ambiguous. A default tier holds `Vocabulary`,
// the first alternative, which is also what `tier_of` falls back to.
struct PlDiffTier {
    using Vocabulary = Unit<struct PlDiffTierVocabularyTag>;
    using Casing = Unit<struct PlDiffTierCasingTag>;
    using Punctuation = Unit<struct PlDiffTierPunctuationTag>;
    using Insert = Unit<struct PlDiffTierInsertTag>;
    using Delete = Unit<struct PlDiffTierDeleteTag>;
    std::variant<Vocabulary, Casing, Punctuation, Insert, Delete> value;
    bool operator==(PlDiffTier const&) const = default;
};

// `quality_diff_spans` fills this by position, so the field order matters: swapping two of the
// strings would still compile and silently exchange their contents.
struct PlDiffSpan {
    std::string raw;
    std::string edited;
    PlDiffTier tier;
    std::string context_before;
    std::string context_after;
    std::optional<std::string> occurrence_ref;
    bool operator==(PlDiffSpan const&) const = default;
};

// What the shell knows about one edited take. The mode and model of the stored correction are not
// part of it, as the commit sets them itself.
struct PlOverlayCorrectionInput {
    std::string raw_text;
    std::string delivered_text;
    std::string edited_text;
    // Empty or whitespace-only text means that no action was given.
    std::string action;
    std::string formatting_level;
    std::optional<std::string> edit_provenance;
    std::optional<float> avg_logprob;
    std::optional<float> speech_pct;
    std::vector<std::string> confidence_flags;
};

// The answer to both an overlay commit and a span teach.
struct PlQualityCommitResult {
    std::uint32_t pairs_learned { 0 };
    // True exactly when `pairs_learned` is 0; the defaults of the two fields agree with that.
    bool evidence_only { true };
    std::string acknowledgement;
    // Present together with `teach_required` or not at all. With 1 and 3, for example, one of
    // three confirmations has been seen.
    std::optional<std::uint64_t> teach_seen;
    std::optional<std::uint64_t> teach_required;
};

using PlLexiconEntry = quality::CustomLexiconEntry;

// One stored correction, flattened: part of it comes from the store's named metadata, but the
// shell sees plain fields.
struct PlQualityRecord {
    std::string id;
    std::uint64_t revision { 0 };
    std::string raw_text;
    // The text as delivered, before the user's edit; the store calls it `delivered_text`.
    std::string variant;
    std::string edited_text;
    // Holds "unknown" when the stored record names no action.
    std::string action;
    std::optional<std::string> edit_provenance;
    std::uint64_t timestamp_ms { 0 };
    std::optional<float> avg_logprob;
    std::optional<float> speech_pct;
    std::vector<std::string> confidence_flags;
};

struct PlQualityListing {
    std::vector<PlQualityRecord> records;
    // Reported by the store beside the records, so it cannot be worked out from the length of
    // `records`.
    std::uint64_t unchanged_takes { 0 };
    std::uint64_t total_corrections { 0 };
};

using PlRuleCandidate = quality::RuleCandidate;

// Built by position in `quality_finalize_correction`, so a new field belongs at the end or needs a
// change there too.
struct PlTovascoSaveResult {
    PlQualityRecord record;
    std::uint32_t pairs_learned { 0 };
    // Set when the call succeeded but the lexicon reported a problem; a successful result alone
    // does not rule that out.
    std::optional<std::string> lexicon_error;
};

using PlDictionaryTeachResult = quality::DictionaryTeachResult;

// Returns a plain vector, so callers have no failure to handle; the functions below return a
// `PlResult`.
std::vector<PlDiffSpan> quality_diff_spans(std::string const& raw, std::string const& edited);
PlResult<PlQualityCommitResult> commit_overlay_quality_record(PlOverlayCorrectionInput const& input);
PlResult<PlQualityCommitResult> quality_teach_span(std::string const& variant, std::string const& canonical, std::string const& kind);
PlResult<std::vector<PlLexiconEntry>> lexicon_custom_entries();
// A `limit` beyond `size_t` is clamped, not refused.
PlResult<PlQualityListing> quality_recent_listing(std::uint64_t limit);
// Weighs the whole store and not a recent part, so its cost grows with the number of stored
// corrections.
PlResult<std::vector<PlRuleCandidate>> quality_rule_candidates(std::uint64_t min_occurrences);
PlResult<PlTovascoSaveResult> quality_finalize_correction(std::string const& correction_id, std::string const& canonical);
PlResult<PlDictionaryTeachResult> quality_teach_dictionary_from_store();

// --- wire declarations ---

template<>
struct Enum<PlDiffTier> {
    static constexpr std::string_view name = "PlDiffTier";
};
// These lists name the members by hand. A field added to a struct above must also be added to its
// list, or it is left out of the wire record.
PALAVO_WIRE_RECORD(PlDiffSpan, &S::raw, &S::edited, &S::tier, &S::context_before, &S::context_after, &S::occurrence_ref)
PALAVO_WIRE_RECORD(PlOverlayCorrectionInput, &S::raw_text, &S::delivered_text, &S::edited_text, &S::action, &S::formatting_level,
    &S::edit_provenance, &S::avg_logprob, &S::speech_pct, &S::confidence_flags)
PALAVO_WIRE_RECORD(PlQualityCommitResult, &S::pairs_learned, &S::evidence_only, &S::acknowledgement, &S::teach_seen,
    &S::teach_required)
PALAVO_WIRE_RECORD(PlLexiconEntry, &S::variant, &S::canonical, &S::source)
PALAVO_WIRE_RECORD(PlQualityRecord, &S::id, &S::revision, &S::raw_text, &S::variant, &S::edited_text, &S::action,
    &S::edit_provenance, &S::timestamp_ms, &S::avg_logprob, &S::speech_pct, &S::confidence_flags)
PALAVO_WIRE_RECORD(PlQualityListing, &S::records, &S::unchanged_takes, &S::total_corrections)
PALAVO_WIRE_RECORD(PlRuleCandidate, &S::target, &S::variants, &S::occurrences)
PALAVO_WIRE_RECORD(PlTovascoSaveResult, &S::record, &S::pairs_learned, &S::lexicon_error)
PALAVO_WIRE_RECORD(PlDictionaryTeachResult, &S::from_corrections, &S::from_proposed, &S::total_rules,
    &S::rules_from_correction_source)

} // namespace palavo::bridge
