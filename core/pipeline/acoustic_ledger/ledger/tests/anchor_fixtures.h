// Builders for the tests of speech anchors: anchors measured from synthetic
// capture audio, word slots and anchor word records.
#pragma once

#include "ledger_fixtures.h"

#include <palavo/energy/capture_level.h>

#include <cmath>
#include <limits>

namespace palavo::ledger {

inline constexpr std::uint32_t rate = 16000;

// One stretch of synthetic capture audio: a 440 Hz tone of the amplitude
// (0 is digital zero; NaN puts one non-finite sample first).
struct Pcm {
    std::uint64_t samples;
    float amplitude;
};

// Feeds the runs through a real level accumulator bound to the capture's energy owner.
inline energy::CaptureEnergyOwner energy_of(std::vector<Pcm> const& runs, std::uint64_t epoch = 1)
{
    auto owner = energy::CaptureEnergyOwner::bind(take, epoch);
    auto accumulator = energy::CaptureLevelAccumulator::bound_to_at_rate(owner, rate).value();
    std::uint64_t at = 0;
    for (auto const& run : runs) {
        std::vector<float> block(run.samples);
        for (std::size_t i = 0; i < block.size(); ++i, ++at) {
            if (std::isnan(run.amplitude))
                block[i] = i == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.1f;
            else
                block[i] = run.amplitude * float(std::sin(2.0 * 3.14159265358979 * 440.0 * double(at) / rate));
        }
        accumulator.push_samples(block);
    }
    return owner;
}

inline energy::SpeechAnchorEvidence anchors_of(std::vector<Pcm> const& runs, float floor = 0.01f)
{
    return energy_of(runs).session_speech_anchors(take, 1, rate, floor);
}

// A word pin, with the decode window it came from when there is one.
inline WordPin pin(std::uint64_t start, std::uint64_t end, std::string text,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> window = std::nullopt)
{
    WordPin out(start, end, std::move(text));
    if (window) {
        out.decode_start = window->first;
        out.decode_end = window->second;
    }
    return out;
}

inline energy::SpeechAnchor anchor(std::uint64_t start, std::uint64_t end, bool live = false)
{
    energy::SpeechAnchor a;
    a.identity = { take, 1 };
    a.sample_start = start;
    a.sample_end = end;
    a.at_live_edge = live;
    return a;
}

// The record a normalisation would leave for `slot`, declared on [start, end) of the anchors.
inline AnchorWordRecord anchor_record(WordSlot const& slot, std::vector<OccurrenceIdentity> anchors, std::uint64_t start,
    std::uint64_t end, std::optional<WordSlot> paired = std::nullopt)
{
    AnchorWordRecord record;
    record.pin = WordPin(start, end, slot.text);
    record.slot = slot;
    record.identity = WordAnchorIdentity::from_anchors(std::move(anchors), start, end);
    record.prior_range = OccurrenceIdentity(slot.observation.occurrence.session, slot.observation.occurrence.capture_epoch, start, end);
    record.paired_slot = std::move(paired);
    return record;
}

inline void add_record(AcousticLedger& ledger, AnchorWordRecord record)
{
    ScriptedWordAdmission::mutable_state(ledger).anchor_words.push_back(std::move(record));
}

// Commits the slots for the observation's occurrence as an admission would (and marks it slotted).
inline void commit_slots(AcousticLedger& ledger, ObservationIdentity const& observation, std::vector<WordSlot> slots)
{
    ScriptedWordAdmission::commit(ledger, observation, CommittedObservation::from_slots(observation, std::move(slots)));
    ScriptedWordAdmission::mutable_state(ledger).slotted_observations.insert(observation);
}

// A scripted ledger and one anchor [1000, 20000) in a capture [0, 48000).
struct OnOneAnchor : OnScriptedLedger {
    OccurrenceIdentity const owner = occ(0, 48000);
    OccurrenceIdentity const anchor = occ(1000, 20000);
};

} // namespace palavo::ledger
