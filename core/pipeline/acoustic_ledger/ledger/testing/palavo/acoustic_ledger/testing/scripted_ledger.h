// Test doubles for building and watching an acoustic ledger: a word admission
// whose word-trial answers a test scripts (and which can commit a plain label
// the way an admission would), a trail that counts what it was told, a ledger
// over the product's own word admission, and the acoustic evidence of an
// occurrence that was plainly spoken.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <palavo/acoustic_ledger/acoustic_ledger.h>

namespace palavo::ledger::testing {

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

// Speech of capture epoch 1 of `take` measured (by the capture energy) over `ranges`, observed up to `reach`.
inline energy::AcousticSpeechEvidence speech_evidence(std::string const& take,
    std::vector<std::pair<std::uint64_t, std::uint64_t>> const& ranges, std::uint64_t reach)
{
    energy::AcousticSpeechEvidence evidence;
    evidence.availability = energy::AcousticAvailability::observed(reach);
    evidence.identity = { take, 1 };
    for (auto [start, end] : ranges)
        evidence.ranges.push_back({ take, 1, start, end });
    return evidence;
}

class ScriptedWordAdmission final : public PlainWordAdmission {
public:
    // Occurrences held unsettled on top of the ledger's own open trials and deferred words.
    std::set<OccurrenceIdentity> unsettled;
    std::map<OccurrenceIdentity, SealRefusal> finality_refusals;
    std::map<OccurrenceIdentity, std::vector<WordFinality>> finality;
    std::set<OccurrenceIdentity> deletions;
    std::vector<OccurrenceIdentity> closed;
    // The committed slots at every `remember_word_outputs`, in order (the ledger then remembers them).
    std::vector<std::vector<WordSlot>> remembered;

    bool words_unsettled(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const override
    {
        return unsettled.contains(occurrence) || PlainWordAdmission::words_unsettled(ledger, occurrence);
    }
    std::expected<std::vector<WordFinality>, SealRefusal> word_finality(AcousticLedger const&,
        OccurrenceIdentity const& occurrence) const override
    {
        if (auto it = finality_refusals.find(occurrence); it != finality_refusals.end())
            return std::unexpected(it->second);
        auto it = finality.find(occurrence);
        return it == finality.end() ? std::vector<WordFinality> {} : it->second;
    }
    void close_word_components(AcousticLedger&, OccurrenceIdentity const& occurrence) override { closed.push_back(occurrence); }
    bool has_word_deletion(AcousticLedger const&, OccurrenceIdentity const& occurrence) const override
    {
        return deletions.contains(occurrence);
    }
    void remember_word_outputs(AcousticLedger& ledger, ObservationIdentity const& observation) override
    {
        remembered.push_back(ledger.slots_of(observation.occurrence));
        PlainWordAdmission::remember_word_outputs(ledger, observation);
    }
    std::vector<WordDeletion> deleted_words;
    std::map<OccurrenceIdentity, std::vector<ConfirmedWordTrial>> confirmed_trials;
    std::vector<WordDeletion> word_deletions(AcousticLedger const&) const override { return deleted_words; }
    // The scripted trials of the occurrence, then the ledger's own.
    std::vector<ConfirmedWordTrial> confirmed_word_trials(AcousticLedger const& ledger, OccurrenceIdentity const& occurrence) const override
    {
        auto trials = PlainWordAdmission::confirmed_word_trials(ledger, occurrence);
        if (auto it = confirmed_trials.find(occurrence); it != confirmed_trials.end())
            trials.insert(trials.begin(), it->second.begin(), it->second.end());
        return trials;
    }

    // The answers of the decode-bound questions; the pipeline's calls.
    bool scope_complete { true };
    bool provisional { false };
    std::vector<std::pair<ObservationIdentity, std::vector<WordPin>>> pipeline_calls;
    bool asr_source_scope_complete(AcousticLedger const&, ObservationIdentity const&, std::vector<WordSlot> const&) const override
    {
        return scope_complete;
    }
    bool provisional_apple_revision(AcousticLedger const&, ObservationIdentity const&, std::vector<WordSlot> const&) const override
    {
        return provisional;
    }
    MutationReceipt admit_word_slots(AcousticLedger& ledger, ObservationIdentity const& observation, std::string_view label,
        std::vector<WordPin> const& pins) override
    {
        pipeline_calls.emplace_back(observation, pins);
        return PlainWordAdmission::admit_word_slots(ledger, observation, label, pins);
    }

    // What the admission writes directly (word decode ranges, slotted observations).
    static LedgerState& mutable_state(AcousticLedger& ledger) { return state_of(ledger); }

    // Commits `committed` for the observation's occurrence as an admission
    // would: one label handled, the answer noted, one layer decision
    // (`Insert`, or `Correct` over another producer's text).
    static MutationReceipt commit(AcousticLedger& ledger, ObservationIdentity const& observation, CommittedObservation committed)
    {
        auto& state = state_of(ledger);
        auto const& occurrence = observation.occurrence;
        MutationReceipt verdict { MutationReceipt::Insert { occurrence } };
        if (auto it = state.committed.find(occurrence); it != state.committed.end())
            verdict = MutationReceipt { MutationReceipt::Correct { occurrence, it->second.producer, observation.producer } };
        ++state.revision;
        ledger.note_answered(observation);
        auto label = committed.label;
        state.committed.insert_or_assign(occurrence, std::move(committed));
        ledger.record_layer_decision(observation, label, verdict);
        return verdict;
    }
    static MutationReceipt commit_label(AcousticLedger& ledger, ObservationIdentity const& observation, std::string label)
    {
        return commit(ledger, observation, CommittedObservation::from_label(observation, std::move(label)));
    }
};

class CountingTrail final : public LedgerTrail {
public:
    bool enabled { true };
    std::map<std::string, int> counts;
    std::vector<std::optional<TrailAdmission>> decision_inputs;
    std::vector<std::string> frontier_operations;

    bool is_enabled(OccurrenceIdentity const&) const override { return enabled; }
    void qualification(AcousticEvidence const&, EnergyCalibration const&) override { ++counts["qualification"]; }
    void frontier(OccurrenceIdentity const&, std::string_view operation, std::vector<ObservationProducer> const&) override
    {
        ++counts["frontier"];
        frontier_operations.emplace_back(operation);
    }
    void decision(AcousticLedger const&, LayerDecisionReceipt const&, std::optional<TrailAdmission> input) override
    {
        ++counts["decision"];
        decision_inputs.push_back(std::move(input));
    }
    void occurrence_sealed(OccurrenceIdentity const&, std::string_view, std::vector<WordFinality> const&) override
    {
        ++counts["occurrence_sealed"];
    }
    void coverage_recorded(AcousticLedger const&, SealCoverageReceipt const&) override { ++counts["coverage_recorded"]; }
    void recovery_required(AcousticLedger const&, OccurrenceIdentity const&) override { ++counts["recovery_required"]; }
    std::vector<std::string> slot_trace_inputs;
    void slot_start(AcousticLedger const&, ObservationIdentity const&, SlotTraceInput const& input) override
    {
        ++counts["slot_start"];
        slot_trace_inputs.emplace_back(input.operation);
    }
    void slot_end(AcousticLedger const&, ObservationIdentity const&) override { ++counts["slot_end"]; }
    std::vector<bool> decode_work_answers;
    void decode_work(AcousticLedger const&, ObservationIdentity const&, OccurrenceIdentity const&,
        energy::AcousticSpeechEvidence const&, bool accounted) override
    {
        ++counts["decode_work"];
        decode_work_answers.push_back(accounted);
    }
    void slot_receipt(AcousticLedger const&, LedgerSealReceipt const&) override { ++counts["slot_receipt"]; }
    std::vector<WordTrial> opened_trials;
    std::vector<WordTrialReceipt> closed_trials;
    void word_trial_opened(AcousticLedger const&, WordTrial const& trial) override
    {
        ++counts["word_trial_opened"];
        opened_trials.push_back(trial);
    }
    void word_trial_closed(AcousticLedger const&, WordTrialReceipt const& receipt) override
    {
        ++counts["word_trial_closed"];
        closed_trials.push_back(receipt);
    }

    int count(std::string const& hook) const
    {
        auto it = counts.find(hook);
        return it == counts.end() ? 0 : it->second;
    }
};

// A ledger built with the word admission `Words` and a counting trail; the
// test keeps handles on both.
template<typename Words>
struct LedgerWith {
    std::shared_ptr<Words> words = std::make_shared<Words>();
    std::shared_ptr<CountingTrail> trail = std::make_shared<CountingTrail>();
    AcousticLedger ledger;

    explicit LedgerWith(LiveSpanShaper shaper = {}, std::function<std::int64_t()> clock = {})
        : ledger(LedgerDeps { words, trail, std::move(shaper), std::move(clock) })
    {
    }
};

// A ledger with both doubles.
using ScriptedLedger = LedgerWith<ScriptedWordAdmission>;
// A ledger with the product's own word admission: every word answer
// (settling, remembering, finality, confirmed trials) is the ledger's own.
// Tests that need a scripted answer use `ScriptedLedger`.
using PlainLedger = LedgerWith<PlainWordAdmission>;

} // namespace palavo::ledger::testing
