// Corrections that teach the lexicon. An overlay correction or a span teach is
// always saved as a quality record first; its replaced word runs are promoted
// into the custom lexicon only once enough distinct human teaches of the same
// pair exist (PALAVO_LEXICON_MIN_CORRECTIONS, default 3). A tovasco
// finalisation saves a reviewer's canonical text as a new revision and learns
// its pairs the same way.
//
//   auto commit = TRY(teach_span(config_dir, "kowalsky", "Kowalski", "word"));
//   commit.acknowledgement_message();   // "Saved as evidence — 1/3 manual confirmations"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/quality/candidates.h>
#include <palavo/quality/quality_record.h>

namespace palavo::quality {

// Confirmation progress of one candidate pair; `seen` is capped at `required`.
struct PendingLexiconTeach {
    std::uint64_t seen { 0 };
    std::uint64_t required { 0 };
    bool operator==(PendingLexiconTeach const&) const = default;
};

struct LexiconTeachPromotion {
    std::vector<LexiconPair> promote;
    std::vector<PendingLexiconTeach> pending;
};

struct OverlayCorrectionCommit {
    fs::path path;
    std::vector<PendingLexiconTeach> pending;
    std::uint32_t pairs_learned { 0 };
    // Nothing was to be learned: no pair learned and no learning failed.
    bool evidence_only { true };
    // Set when the evidence was saved but learning from it failed.
    std::optional<std::string> lexicon_error;

    // Present only when exactly one pair is pending.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> confirmation_progress() const;
    // "Saved as evidence", "Saved — 1 pair learned — 3/3 manual confirmations",
    // "Saved as evidence — lexicon update failed", ...
    std::string acknowledgement_message() const;
};

struct TovascoSaveOutcome {
    QualityRecord record;
    std::uint32_t pairs_learned { 0 };
    std::optional<std::string> lexicon_error;
};

// PALAVO_LEXICON_MIN_CORRECTIONS; missing, unreadable or zero means 3.
std::uint64_t minimum_lexicon_confirmations();

// Fails only when the formatting level is unknown or the record was not saved.
Result<OverlayCorrectionCommit> commit_overlay_correction(fs::path const& config_dir, OverlayCorrectionInput const& input);
// A one-click teach of `variant` as `canonical`; kind "speech_gap" is evidence only.
Result<OverlayCorrectionCommit> teach_span(fs::path const& config_dir, std::string_view variant, std::string_view canonical, std::string_view kind);
// Counts the distinct human teaches of each sane candidate and picks those to promote.
Result<LexiconTeachPromotion> classify_human_lexicon_teaches(fs::path const& config_dir, std::vector<LexiconPair> const& candidates);
// An error always means that no revision was saved.
Result<TovascoSaveOutcome> finalize_tovasco_correction(fs::path const& config_dir, std::string_view correction_id, std::string_view canonical);

} // namespace palavo::quality
