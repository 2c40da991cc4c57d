// Small builders shared by the ledger tests.
#pragma once

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>

#include <gtest/gtest.h>

namespace palavo::ledger {

using testing::ScriptedLedger;
using testing::ScriptedWordAdmission;

inline constexpr char take[] = "take-1";

inline OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1)
{
    return { take, epoch, start, end };
}

inline EnergyCalibration calibration() { return { "v3@16000hz", 0.5, 160 }; }

// Speech that opened at the start and closed at the end, well above the floor.
inline AcousticEvidence evidence_for(OccurrenceIdentity const& occurrence)
{
    AcousticEvidence evidence;
    evidence.occurrence = occurrence;
    evidence.evidence_calibration_version = "v3@16000hz";
    evidence.duration_ms = double(occurrence.sample_len()) / 16.0;
    evidence.energy_integral = 2.0;
    evidence.mean_rms_dbfs = -30.0;
    evidence.peak_dbfs = -6.0;
    evidence.vad_open_sample = occurrence.sample_start;
    evidence.vad_close_sample = occurrence.sample_end;
    return evidence;
}

inline ObservationIdentity apple(OccurrenceIdentity const& occurrence, std::uint64_t generation = 0)
{
    return { ObservationProducer::Apple, 1, generation, occurrence };
}

// Qualified, Apple scheduled and returned, and `label` committed by Apple.
inline void make_sealable(ScriptedLedger& scripted, OccurrenceIdentity const& occurrence, std::string label = "dzień dobry")
{
    auto& ledger = scripted.ledger;
    ASSERT_TRUE(ledger.qualify(evidence_for(occurrence), calibration()).is_qualified());
    ledger.schedule_frontier(occurrence, { ObservationProducer::Apple });
    ledger.note_frontier_return(occurrence, ObservationProducer::Apple);
    ScriptedWordAdmission::commit_label(ledger, apple(occurrence), std::move(label));
}

} // namespace palavo::ledger
