// One short take admitted through the word-slot pipeline, for the fixed
// outcome both with and without the acoustic identity events: Apple words
// with their pins, a Whisper decode with its windows, then a Cloud Live label.
#pragma once

#include "anchor_fixtures.h"

#include <palavo/acoustic_ledger/json.h>

namespace palavo::ledger::golden {

struct Outcome {
    std::vector<std::string> receipts; // each label's receipt, compact JSON
    std::string label;                 // the committed text at the end
    std::vector<std::string> held;     // the reasons of the retained alternatives, in order
    std::vector<std::string> operations; // the policies of the slot operations, in order
    std::vector<std::string> decisions;  // every layer decision: "{producer} {verdict} {label}"

    bool operator==(Outcome const&) const = default;
};

inline WordPin decoded(std::uint64_t start, std::uint64_t end, std::string text, std::uint64_t ds, std::uint64_t de)
{
    WordPin pin(start, end, std::move(text));
    pin.decode_start = ds;
    pin.decode_end = de;
    return pin;
}

inline Outcome run_take()
{
    using P = ObservationProducer;
    ScriptedLedger scripted;
    auto& ledger = scripted.ledger;
    ledger.set_sample_rate(rate);
    auto const owner = occ(0, 48000);
    ledger.qualify(evidence_for(owner), calibration());
    energy::SpeechAnchorEvidence anchors;
    anchors.availability = energy::AcousticAvailability::observed(48000);
    anchors.identity = { take, 1 };
    for (auto [start, end] : { std::pair<std::uint64_t, std::uint64_t> { 16000, 25600 }, { 28800, 41600 } }) {
        energy::SpeechAnchor anchor;
        anchor.identity = { take, 1 };
        anchor.sample_start = start;
        anchor.sample_end = end;
        anchors.anchors.push_back(anchor);
    }
    ledger.record_speech_anchor_evidence(anchors);

    Outcome outcome;
    auto admit = [&](ObservationIdentity const& observation, std::vector<WordPin> const& pins) {
        outcome.receipts.push_back(to_json(ledger.admit_word_slots(observation, pins)));
    };
    admit({ P::Apple, 1, 0, owner }, { WordPin(16000, 25600, "ala"), WordPin(28800, 41600, "ma") });
    admit({ P::Whisper, 2, 0, owner }, { decoded(16000, 25600, "Ala", 0, 48000), decoded(28800, 41600, "mam", 0, 48000) });
    admit({ P::CloudLive, 3, 0, owner }, { WordPin(16000, 25600, "Ala"), WordPin(28800, 41600, "ma") });

    outcome.label = ledger.text_of(owner).value_or("");
    for (auto const& alternative : ledger.slot_alternatives())
        outcome.held.push_back(alternative.reason);
    for (auto const& operation : ledger.slot_operations())
        outcome.operations.push_back(operation.rule_id);
    for (auto const& decision : ledger.layer_trail())
        outcome.decisions.push_back(std::string(as_str(decision.observation.producer)) + " " + std::string(decision.verdict.as_str()) + " "
            + decision.candidate_label);
    return outcome;
}

} // namespace palavo::ledger::golden

namespace palavo::ledger::golden {

inline std::string occurrence_json() { return R"({"session":"take-1","capture_epoch":1,"sample_start":0,"sample_end":48000})"; }

// Apple's words inserted; Whisper's "Ala" replaces "ala" on its measured target while its "mam" is held
// against "ma" by the adjudication; Cloud Live, below Whisper and without a decode of its own, cannot
// speak for the committed words: each is held and the label refused.
inline Outcome expected()
{
    Outcome outcome;
    outcome.receipts = {
        R"({"Insert":{"occurrence":)" + occurrence_json() + "}}",
        R"({"Correct":{"occurrence":)" + occurrence_json() + R"(,"from":"Apple","to":"Whisper"}})",
        R"({"Refuse":{"occurrence":)" + occurrence_json() + R"(,"reason":"SlotAdmissionRejected"}})",
    };
    outcome.label = "Ala ma";
    outcome.held = { "word_adjudication_held", "incomplete_source_scope", "incomplete_source_scope" };
    outcome.operations = { "unique_pcm_slot/v1", "unique_pcm_slot/v1", "measured_word_target/v1" };
    // The held and displaced words are answered on observations of their own.
    outcome.decisions = { "apple insert ala ma", "whisper refuse mam", "whisper correct Ala ma", "apple refuse ala",
        "cloud_live refuse Ala", "cloud_live refuse ma", "cloud_live refuse Ala ma" };
    return outcome;
}

} // namespace palavo::ledger::golden
