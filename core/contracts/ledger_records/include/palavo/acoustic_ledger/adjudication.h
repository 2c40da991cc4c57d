// Records that word adjudication leaves behind: the words and hypotheses it
// compares, its trials and the final state of each component at sealing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>

namespace palavo::ledger {

using SampleWindow = std::pair<std::uint64_t, std::uint64_t>; // [start, end)

// One word of a producer's observation as adjudication sees it.
struct SourceWord {
    std::optional<std::size_t> lexical_position;
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::optional<std::string> original_text;
    std::string surface;
    std::optional<WordConfidence> confidence;
    bool surface_rewritten { false };
    std::optional<SampleWindow> decode;

    // A pin as staged word evidence: no lexical position, its decode window
    // only when both bounds are known, no original text for a rewritten pin.
    static SourceWord from_pin(WordPin const& pin);
    // A committed slot's word, in the decode window its observation came from (if known).
    static SourceWord from_slot(WordSlot const& slot, std::optional<SampleWindow> decode);

    bool operator==(SourceWord const&) const = default;
};

// One producer's hypothesis for a set of word targets.
struct WordHypothesis {
    std::optional<TailRequestIdentity> producer_request;
    ObservationIdentity observation;
    std::vector<SourceWord> pins;
    std::vector<SlotTarget> targets;
    std::optional<SampleWindow> decode;
    std::optional<std::string> original_text;
    std::string surface;
    std::optional<std::string> backend;
    std::string finality { "unknown" };
    std::string timing { "capture_word_pins" };
    bool complete { false };
    bool acoustic_boundaries_complete { false };
    std::uint32_t q { 0 }; // context quality in millionths

    // The producer family: Apple dictation and any backend ending in
    // ":apple_speech" count as Apple; everything else is its own producer.
    ObservationProducer family() const;

    bool operator==(WordHypothesis const&) const = default;
};

struct WordTrial {
    std::uint64_t id { 0 };
    OccurrenceIdentity owner;
    std::vector<SlotTarget> targets;
    std::vector<OccurrenceIdentity> source_ranges;
    std::uint32_t q { 0 };
    bool fresh_decode { false };

    bool operator==(WordTrial const&) const = default;
};

struct WordTrialReceipt {
    WordTrial trial;
    std::string reason;

    bool operator==(WordTrialReceipt const&) const = default;
};

// The adjudication state of one set of word targets of one occurrence (a
// "component"). Kept in the ledger, never serialised.
struct WordAdjudication {
    WordHypothesis hypothesis; // the committed words as a hypothesis
    OccurrenceIdentity occurrence;
    std::vector<SlotTarget> targets; // in slot order
    std::vector<WordHypothesis> live;    // the two latest Apple-family observations, oldest first
    std::vector<WordHypothesis> decodes; // at most three Whisper decodes, by window end, then start
    std::optional<WordTrial> open_trial;
    std::optional<WordTrialReceipt> trial_receipt;
    std::set<SampleWindow> decode_windows; // every decode window observed
    bool unresolved { false };
    bool trial_attempted { false };
    bool fresh_decode_attempted { false };

    // Files the hypothesis; false when it was dropped, replaced an equal
    // window's decode or kept an older one.
    bool observe(WordHypothesis hypothesis);
    // `live`, then `decodes`, then the own hypothesis when it is complete and not listed yet.
    std::vector<WordHypothesis> support() const;
    // Visits what `support` holds, in its order, in place; stops at the first visit answering true.
    template<typename Visit>
    bool any_support(Visit&& visit) const
    {
        for (auto const& h : live) {
            if (visit(h))
                return true;
        }
        for (auto const& h : decodes) {
            if (visit(h))
                return true;
        }
        return hypothesis.complete && std::find(live.begin(), live.end(), hypothesis) == live.end()
            && std::find(decodes.begin(), decodes.end(), hypothesis) == decodes.end() && visit(hypothesis);
    }
    // The component already holds this decode window for the capture.
    bool has_decode(OccurrenceIdentity const& occurrence, std::optional<SampleWindow> const& decode) const;

    bool operator==(WordAdjudication const&) const = default;
};

// The policy every word choice receipt carries.
inline constexpr std::string_view word_choice_policy = "word-adjudication/v35-window-position";

// The record of one adjudicated label.
struct WordChoiceReceipt {
    std::string policy { word_choice_policy };
    ObservationIdentity observation; // the candidate's
    std::vector<SlotTarget> targets; // of the current words
    std::vector<OccurrenceIdentity> source_ranges;
    WordHypothesis candidate;
    std::vector<WordHypothesis> support; // after the decision; empty without a component
    std::string selected_label;
    std::string reason;
    bool accepted { false };
    bool lexical_resolved { false };

    bool operator==(WordChoiceReceipt const&) const = default;
};

// The final state of one adjudication component when its occurrence is sealed.
struct WordFinality {
    std::vector<SlotTarget> targets;
    WordHypothesis selected;
    bool unresolved { false };
    std::optional<WordTrialReceipt> trial;

    bool operator==(WordFinality const&) const = default;
};

} // namespace palavo::ledger
