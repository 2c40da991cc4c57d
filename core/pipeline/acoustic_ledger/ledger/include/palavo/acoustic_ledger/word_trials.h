// The records of word trials and of the word evidence staged for each
// observation: what the live session binds and stages before admitting a
// decode's words, what a trial selection may be given, and the state the
// ledger keeps for trials.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/adjudication.h>
#include <palavo/acoustic_ledger/identity.h>
#include <palavo/acoustic_ledger/words.h>
#include <palavo/acoustic_ledger/word_screens.h>

namespace palavo::ledger {

// The staged evidence of one observation's words: which request, backend,
// finality and timing they came from, and the trial they answer.
struct WordEvidenceInput {
    std::optional<TailRequestIdentity> producer_request;
    ObservationIdentity observation;
    std::vector<SourceWord> words; // one per pin, in pin order
    std::optional<std::string> backend;
    std::string finality { "unknown" };
    std::string timing { "capture_word_pins" };
    std::optional<WordTrial> trial;

    bool operator==(WordEvidenceInput const&) const = default;
};

// The tail provider whose payload is being admitted.
struct WordProviderBinding {
    TailRequestIdentity request;
    std::string backend;  // "<provider id>:<evidence source>", e.g. "sidecar:whisper"
    std::string finality; // the payload's stability in lower case ("final")
    std::string timing;   // "exact_sample_range", "compacted_speech_relative" or "synthetic"

    // provider id: "inprocess", "sidecar", "remote", "apple_dictation" or "fake";
    // source: "apple_speech", "whisper" or "apple_dictation".
    static WordProviderBinding describe(TailRequestIdentity request, std::string_view provider_id, std::string_view source,
        std::string_view stability, std::string_view timing);

    bool operator==(WordProviderBinding const&) const = default;
};

// The window a trial selection at the admission horizon may decode again.
struct TrialDecodeWindow {
    std::uint64_t margin { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };

    bool operator==(TrialDecodeWindow const&) const = default;
};

using TrialDigest = std::array<std::uint8_t, 32>;

// What the ledger keeps for word trials and staged evidence. The decode bounds themselves live with the other decode
// evidence of the ledger (`word_decode_ranges`, `decode_windows`,
// `complete_decode_spans`).
struct WordTrialState {
    std::vector<WordTrial> open_word_trials; // in opening order
    std::uint64_t word_trial_counter { 0 };  // the last id issued
    std::map<std::uint64_t, TrialDigest> closed_word_trials;
    std::optional<WordEvidenceInput> staged_word_evidence;
    std::optional<WordProviderBinding> word_provider;

    bool operator==(WordTrialState const&) const = default;
};

} // namespace palavo::ledger
