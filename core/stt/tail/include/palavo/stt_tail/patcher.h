// The tail patcher: given the committed text of an utterance and a fresh
// retranscription of its window, decides how the committed text changes.
// It aligns the two token by token, groups the differences and returns
// bounded replacement events, "unchanged", an under-commit classification with
// only safe gap insertions, or a skip with a reason. It never fails.
//
//   auto config = TailPatchConfig::from_env();   // once per tail-patch lane
//   auto outcome = compute_tail_patch_with_context(committed, payload.text, canvas, utterance_id, config);
//   if (auto* patch = std::get_if<TailPatchOutcome::Patch>(&outcome.value)) ... apply patch->events in order
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <palavo/pipeline_contracts/engine_event.h>

namespace palavo::stt {

struct TailPatchConfig {
    double max_change_ratio { 0.5 }; // in [0, 1]
    std::size_t small_edit_floor { 3 };

    // PALAVO_TAIL_PATCH_MAX_CHANGE_RATIO (a finite float in [0, 1], else 0.5)
    // and PALAVO_TAIL_PATCH_SMALL_EDIT_FLOOR (an unsigned integer, else 3), trimmed.
    static TailPatchConfig from_env();
    bool operator==(TailPatchConfig const&) const = default;
};

// One whitespace-separated token; `start` and `end` count Unicode scalar
// values from the start of the text (end exclusive).
struct Token {
    std::string text;
    std::size_t start { 0 };
    std::size_t end { 0 };

    bool operator==(Token const&) const = default;
};

// A replacement event of the committed text: [start, end) in characters,
// start == end for an insertion.
using TailPatchEvent = pipeline::events::ReplaceRange;

enum class TailPatchSkipKind : std::uint8_t { EmptyCommitted, EmptyRetranscription, NoCommittedTokens, ChangeRatio, AlignmentTooLarge };
// "empty_committed", "empty_retranscription", "no_committed_tokens", "change_ratio", "alignment_too_large".
std::string_view as_str(TailPatchSkipKind kind);

// The most cells, (committed tokens + 1) × (retranscribed tokens + 1), the
// alignment table may have (2 bits each): 65,536 committed tokens against a
// 2,000-token window fit; two texts of 32,768 one-letter tokens do not and
// are skipped with "alignment of {K} x {M} tokens exceeds {limit} cells".
inline constexpr std::size_t tail_patch_alignment_cell_limit = std::size_t(1) << 27;

struct TailPatchOutcome {
    // Events sorted by start, descending; equal starts keep creation order.
    struct Patch {
        std::vector<TailPatchEvent> events;
        bool operator==(Patch const&) const = default;
    };
    struct Unchanged {
        bool operator==(Unchanged const&) const = default;
    };
    struct UnderCommit {
        std::vector<TailPatchEvent> gap_appends; // sorted as Patch's events
        std::size_t committed_tokens { 0 };
        std::size_t retranscribed_tokens { 0 };
        std::size_t committed_chars { 0 };     // of the trimmed text
        std::size_t retranscribed_chars { 0 }; // of the trimmed text
        double commit_ratio { 0.0 };
        bool residual_required { false };
        bool operator==(UnderCommit const&) const = default;
    };
    struct Skipped {
        TailPatchSkipKind kind { TailPatchSkipKind::EmptyCommitted };
        std::string reason;
        bool operator==(Skipped const&) const = default;
    };

    std::variant<Patch, Unchanged, UnderCommit, Skipped> value;
    bool operator==(TailPatchOutcome const&) const = default;
};

std::vector<Token> tokenize(std::string_view text);

// True when the needle has at least 4 tokens and some 4 consecutive alignment
// keys of it equal 4 consecutive alignment keys of the haystack.
bool canvas_already_carries(std::span<Token const> haystack, std::span<Token const> needle);

// The token without its leading and trailing non-alphanumeric characters (the
// whole token when nothing would remain), in full Unicode lower case.
std::string alignment_key(std::string_view token);

// The aligned (committed, retranscribed) index pairs of two key sequences:
// a longest common subsequence, walked from the start, ties dropping the
// committed token.
std::vector<std::pair<std::size_t, std::size_t>> aligned_pairs(std::span<std::uint32_t const> committed,
    std::span<std::uint32_t const> retranscribed);

// Sorts by start, descending; events with equal starts keep their order.
void sort_patch_events(std::vector<TailPatchEvent>& events);

TailPatchOutcome compute_tail_patch_with_context(std::string_view committed, std::string_view retranscription,
    std::string_view canvas, std::uint64_t utterance_id, TailPatchConfig const& config);

} // namespace palavo::stt
