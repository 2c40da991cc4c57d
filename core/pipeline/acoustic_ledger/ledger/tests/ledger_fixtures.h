// Small builders shared by the ledger tests.
#pragma once

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/energy/capture_energy.h>
#include <palavo/energy/capture_level.h>

#include <gtest/gtest.h>

namespace palavo::ledger {

using testing::PlainLedger;
using testing::ScriptedLedger;
using testing::ScriptedWordAdmission;
using testing::evidence_for;

inline constexpr char take[] = "take-1";

// A test on a fresh scripted ledger.
struct OnScriptedLedger : ::testing::Test {
    ScriptedLedger scripted;
    AcousticLedger& ledger = scripted.ledger;
};

// A row of a refusal table: the refusal `expected` once `change` has spoilt a good call.
template<typename Call>
struct RefusalCase {
    std::string_view expected;
    std::function<void(Call&)> change;
};

// `call` (a document call on `ledger`) is refused with `expected` and leaves the
// ledger as it was.
template<typename Call>
void expect_refused_unchanged(AcousticLedger& ledger, std::string_view expected, Call&& call)
{
    auto const before = ledger.state();
    auto const answer = call();
    ASSERT_FALSE(answer) << expected;
    EXPECT_EQ(answer.error(), expected);
    EXPECT_EQ(ledger.state(), before) << expected;
}

inline OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1)
{
    return { take, epoch, start, end };
}

// The slots' texts in their order.
inline std::vector<std::string> texts(std::vector<WordSlot> const& slots)
{
    std::vector<std::string> out;
    for (auto const& slot : slots)
        out.push_back(slot.text);
    return out;
}

inline EnergyCalibration calibration() { return { "v3@16000hz", 0.5, 160 }; }

// Speech measured on capture epoch 1 of the take over the ranges, observed up to `reach`.
inline energy::AcousticSpeechEvidence measured_speech(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges,
    std::uint64_t reach, std::string producer = "capture_energy")
{
    auto evidence = testing::speech_evidence(take, ranges, reach);
    evidence.producer = std::move(producer);
    return evidence;
}

inline ObservationIdentity apple(OccurrenceIdentity const& occurrence, std::uint64_t generation = 0)
{
    return { ObservationProducer::Apple, 1, generation, occurrence };
}

// Qualified and `producer` scheduled and returned: sealable once text is committed.
inline void qualify_and_close(AcousticLedger& ledger, OccurrenceIdentity const& occurrence,
    ObservationProducer producer = ObservationProducer::Apple)
{
    ASSERT_TRUE(ledger.qualify(evidence_for(occurrence), calibration()).is_qualified());
    ledger.schedule_frontier(occurrence, { producer });
    ledger.note_frontier_return(occurrence, producer);
}

// Qualified, Apple scheduled and returned, and `label` committed by Apple (on a
// `ScriptedLedger` or a `PlainLedger`).
template<typename Built>
void make_sealable(Built& built, OccurrenceIdentity const& occurrence, std::string label = "dzień dobry")
{
    auto& ledger = built.ledger;
    qualify_and_close(ledger, occurrence);
    ScriptedWordAdmission::commit_label(ledger, apple(occurrence), std::move(label));
}

// Synthetic 16 kHz capture audio (quiet noise floor by default) fed through the real level accumulator, so the
// energy owner's hops are the ones the live session would see.
struct SyntheticCapture {
    energy::CaptureEnergyOwner owner = energy::CaptureEnergyOwner::bind(take, 1);
    std::vector<float> pcm;

    explicit SyntheticCapture(std::size_t samples, float level = 5e-5f)
        : pcm(samples, level)
    {
    }
    void tone(std::size_t start, std::size_t end, float amplitude = 0.1f)
    {
        for (auto i = start; i < end; ++i)
            pcm[i] = amplitude * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 16000.0));
    }
    void fill(std::size_t start, std::size_t end, float value)
    {
        std::fill(pcm.begin() + std::ptrdiff_t(start), pcm.begin() + std::ptrdiff_t(end), value);
    }
    // Feeds every sample; answers how far the energy record reaches.
    std::uint64_t feed()
    {
        auto accumulator = energy::CaptureLevelAccumulator::bound_to_at_rate(owner, 16000u).value();
        accumulator.push_samples(pcm);
        return pcm.size();
    }
    CaptureSampleReader reader() const
    {
        return [this](std::uint64_t start, std::uint64_t count) {
            auto const from = std::min<std::uint64_t>(start, pcm.size());
            auto const to = std::min<std::uint64_t>(start + count, pcm.size());
            return std::vector<float>(pcm.begin() + std::ptrdiff_t(from), pcm.begin() + std::ptrdiff_t(to));
        };
    }
};

} // namespace palavo::ledger
