/*
 * Turns the ledger's reasons and receipts into fixed text tokens, and reads confidence sources
 * back from theirs. Each enum has a table indexed by its numeric value, and the as_str overloads
 * go through token_at, which yields an empty view for a value beyond the table. MutationReceipt
 * instead holds a variant, whose alternative picks the token.
 */
#include <palavo/acoustic_ledger/receipts.h>
#include <palavo/acoustic_ledger/words.h>

#include <array>

namespace palavo::ledger {

namespace {

// Order is the contract here and in the tables below: position i belongs to enum value i.
// Inserting or moving an entry without the same change in the enum silently relabels the values
// after it.
constexpr std::array<std::string_view, 3> confidence_source_tokens {
    "whisper_token_logprob",
    "apple_segment_confidence",
    "vendor_word_probability",
};

constexpr std::array<std::string_view, 17> refuse_reason_tokens {
    "sealed_replay",
    "slot_admission_rejected",
    "authority_conflict",
    "batch_duplicate",
    "empty_label",
    "replayed_range_identity",
    "intersecting_pin_not_exclusive",
    "replaced_by_whisper",
    "replaced_by_cloud_live",
    "clock_lie",
    "unrecovered_speech",
    "no_voiced_hop_in_pin",
    "span_without_own_speech",
    "span_exceeds_syllable_ceiling",
    "identical_repeat_without_own_voiced_segment",
    "confirmed_no_speech",
    "no_speech_near_span",
};

constexpr std::array<std::string_view, 9> no_authority_tokens {
    "zero_width",
    "no_range",
    "overlap_without_word_pins",
    "exclusive_tail_awaiting_whole_span",
    "late_whisper_word_sealed_owner",
    "late_cloud_live_word_sealed_owner",
    "late_apple_word_sealed_owner",
    "late_apple_word_not_current",
    "no_measured_speech",
};

constexpr std::array<std::string_view, 4> silence_tokens {
    "digital_zero",
    "below_floor",
    "sound_without_speech",
    "energy_unmeasured",
};

constexpr std::array<std::string_view, 4> gap_tokens {
    "not_observed",
    "identity_mismatch",
    "invalid_measurement",
    "partial_observation",
};

// With three tokens, index 2 gives the last one and index 3 an empty view.
template<std::size_t N>
std::string_view token_at(std::array<std::string_view, N> const& tokens, std::size_t index)
{
    return index < N ? tokens[index] : std::string_view {};
}

} // namespace

std::string_view as_str(WordConfidenceSource source) { return token_at(confidence_source_tokens, std::size_t(source)); }

std::optional<WordConfidenceSource> parse_word_confidence_source(std::string_view text)
{
    // Searches the table that as_str uses, so the two directions cannot drift apart. The match is
    // exact, and unknown or empty text gives nullopt.
    for (std::size_t i = 0; i < confidence_source_tokens.size(); ++i) {
        if (confidence_source_tokens[i] == text)
            return WordConfidenceSource(i);
    }
    return std::nullopt;
}

std::string_view as_str(AcousticEvidenceGap gap) { return token_at(gap_tokens, std::size_t(gap)); }
std::string_view as_str(SilenceUnderSpan silence) { return token_at(silence_tokens, std::size_t(silence)); }
// Only the code reaches the token.
std::string_view as_str(RefuseReason const& reason) { return token_at(refuse_reason_tokens, std::size_t(reason.code)); }
std::string_view as_str(NoAuthorityReason reason) { return token_at(no_authority_tokens, std::size_t(reason)); }

OccurrenceIdentity const& MutationReceipt::occurrence() const
{
    // The explicit return type keeps this a reference into the receipt; plain auto would copy the
    // occurrence and return a dangling reference. Every alternative needs an occurrence member.
    return std::visit([](auto const& variant) -> OccurrenceIdentity const& { return variant.occurrence; }, value);
}

std::string_view MutationReceipt::as_str() const
{
    // Follows the order of the variant's alternatives. The lookup is not bounds-checked, so a new
    // alternative needs its token here.
    static constexpr std::array<std::string_view, 5> tokens {
        "preserve", "correct", "insert", "keep_visible_unanchored", "refuse",
    };
    return tokens[value.index()];
}

} // namespace palavo::ledger
