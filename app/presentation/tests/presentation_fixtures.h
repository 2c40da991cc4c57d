// A small capture for reducer tests: occurrences qualified, committed and
// sealed in a scripted ledger that replays Light+.
#pragma once

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/light_plus/light_plus.h>
#include <palavo/presentation/transcript_reducer.h>

#include <gtest/gtest.h>

namespace palavo::presentation::testing {

using ledger::testing::ScriptedLedger;
using ledger::testing::ScriptedWordAdmission;

// Shared by the occurrences and the publisher's deadline row, where it shows up as session_id.
inline constexpr char take[] = "take-1";

// The epoch is the last parameter, so that it can be left out, but the second field of the
// identity.
inline OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1) { return { take, epoch, start, end }; }
// The defaults are the values Capture uses for a first commit. A higher generation gives a
// different observation of the same occurrence.
inline ObservationIdentity observed(OccurrenceIdentity const& occurrence, ObservationProducer producer = ObservationProducer::Apple,
    std::uint64_t request = 1, std::uint64_t generation = 0)
{
    return { producer, request, generation, occurrence };
}

// start and end become the slot's sample_start and sample_end; a word without confidence leaves
// the slot's confidence empty.
struct Word {
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::string text;
    std::optional<ledger::WordConfidence> confidence {};
};

// The observation's words as one answer of its producer, recomposed.
inline ledger::CommittedObservation committed_words(ObservationIdentity const& observation, std::vector<Word> const& words)
{
    ledger::CommittedObservation committed;
    committed.producer = observation.producer;
    committed.generation = observation.generation;
    for (auto const& word : words) {
        ledger::WordSlot slot;
        slot.sample_start = word.start;
        slot.sample_end = word.end;
        slot.text = word.text;
        slot.producer = observation.producer;
        slot.observation = observation;
        slot.confidence = word.confidence;
        committed.slots.push_back(std::move(slot));
    }
    // Has to follow the loop, since it can only take in slots that are already there.
    committed.recompose();
    return committed;
}

// A fixed stamp, so that steps and projections are reproducible.
inline std::string fixed_time() { return "2026-12-17T10:00:00.000000Z"; }

struct Capture {
    ScriptedLedger scripted { light_plus::apply_live_span };
    // Declared after scripted because members are initialised in declaration order and this
    // reference binds into it.
    ledger::AcousticLedger& ledger = scripted.ledger;
    TranscriptReducer reducer { fixed_time };

    // Qualifies the occurrence, closes its Apple frontier and commits `label`.
    ledger::MutationReceipt commit(OccurrenceIdentity const& occurrence, std::string label, std::uint64_t generation = 0)
    {
        // A further commit for the same occurrence, such as a later generation, skips this block,
        // so qualification and the frontier happen once.
        if (!ledger.is_qualified(occurrence)) {
            // EXPECT rather than ASSERT: the fatal form returns without a value and does not
            // compile in a function that returns a receipt.
            EXPECT_TRUE(ledger.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 }).is_qualified());
            // Apple is the sole producer scheduled, and its return is noted straight away, so the
            // frontier waits for no one else.
            ledger.schedule_frontier(occurrence, { ObservationProducer::Apple });
            ledger.note_frontier_return(occurrence, ObservationProducer::Apple);
        }
        return ScriptedWordAdmission::commit_label(ledger, observed(occurrence, ObservationProducer::Apple, 1, generation), std::move(label));
    }
    // Commits and feeds the reducer; the revision it minted.
    std::optional<TranscriptRevision> add(OccurrenceIdentity const& occurrence, std::string label, std::uint64_t generation = 0)
    {
        auto receipt = commit(occurrence, std::move(label), generation);
        // The observation is rebuilt from the same arguments commit used, so the reducer is told
        // of the very observation the receipt came from.
        return reducer.apply_ledger_mutation(ledger, observed(occurrence, ObservationProducer::Apple, 1, generation), receipt);
    }
    std::optional<TranscriptRevision> seal(OccurrenceIdentity const& occurrence)
    {
        auto sealed = ledger.seal(occurrence);
        EXPECT_TRUE(sealed.has_value());
        // A failed seal is recorded as a test failure above and then gives no revision, instead of
        // reading an empty result.
        return sealed ? reducer.apply_ledger_seal(*sealed) : std::nullopt;
    }
};

} // namespace palavo::presentation::testing
