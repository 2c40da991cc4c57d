// Turns a recogniser's stream of partial hypotheses and finals into one
// transcript. When a new partial starts a new phrase, the previous partial is
// frozen into the finals so its words are not lost; a revision of the current
// phrase replaces it. Thread-safe: every operation holds the lock throughout.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <palavo/stt_bridge/protocol.h>

namespace palavo::stt_bridge {

struct FrozenPhrase {
    std::string text;
    std::vector<BridgeSegment> segments;
};

// Why a previous phrase is kept when the next hypothesis does not extend it:
// "empty_collapse_retained", "restart_retained", "revision_retained", or none.
std::optional<std::string> phrase_retention_reason(std::string_view previous, std::string_view next);
// The first segments of both lists overlap in time (as 32-bit floats).
bool partials_share_onset(std::vector<BridgeSegment> const& previous, std::vector<BridgeSegment> const& next);
// Every previous segment ends at or before the next list's first start.
bool partials_are_disjoint(std::vector<BridgeSegment> const& previous, std::vector<BridgeSegment> const& next);

class PhraseAccumulator {
public:
    explicit PhraseAccumulator(double time_offset = 0);

    // A hypothesis of the file and buffer recognisers; freezes the previous
    // partial when the new one starts a new phrase.
    std::optional<FrozenPhrase> store_partial(std::string_view text, std::vector<BridgeSegment> segments);
    // A live hypothesis: always replaces the pending partial.
    void store_streaming_partial(std::string_view text, std::vector<BridgeSegment> segments);
    void commit_final(std::string_view text, std::vector<BridgeSegment> segments);
    // Promotes a pending partial to the finals; the promoted phrase, if any.
    std::optional<FrozenPhrase> promote_pending_partial();
    TranscriptionPayload snapshot_payload() const;

    double time_offset() const { return m_time_offset; }

private:
    mutable std::mutex m_lock;
    double m_time_offset;
    std::vector<std::string> m_finals;
    std::vector<BridgeSegment> m_final_segments;
    std::string m_partial_text;
    std::vector<BridgeSegment> m_partial_segments;
};

// Built-in self-tests (exit codes 0 pass, 1 failed expectation, 2 fixture problem).
int run_partial_revision_self_test();
// Reads the vectors from "tests/fixtures/phrase_restart_vectors.tsv" under the
// working directory, after the file-result and partial-revision tests.
int run_phrase_restart_vector_self_test();
int run_phrase_restart_vectors(std::string_view content);

} // namespace palavo::stt_bridge
