/*
 * Routes labels and word pins into the ledger. Calls without pins funnel through admit_with_slots
 * into admit_slot_batch, while pinned labels reach the word-slot pipeline only after a chain of
 * geometry and spelling checks, and otherwise drop back to the plain path. The remaining methods
 * derive the next observation identity from owner history, widen the covered sample span, and look
 * for a clock-lie occurrence that conflicts with a set of slots.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/base/log.h>

#include <algorithm>
#include <limits>

namespace palavo::ledger {

namespace {

constexpr std::string_view log_target = "palavo::acoustic_ledger";

} // namespace

MutationReceipt AcousticLedger::admit(ObservationIdentity const& observation, std::string_view label)
{
    return admit_with_slots(observation, label, std::nullopt, false);
}

MutationReceipt AcousticLedger::admit_with_slots(ObservationIdentity const& observation, std::string_view label,
    std::optional<std::vector<WordSlot>> offered, bool slot_revision)
{
    return admit_slot_batch(observation, label, std::move(offered), slot_revision, {});
}

// Every failed check falls back to admit, so the label is still submitted and only the pin timing
// is dropped.
MutationReceipt AcousticLedger::admit_pinned_label(ObservationIdentity const& observation, std::string_view label,
    std::vector<WordPin> const& pins)
{
    auto const& occurrence = observation.occurrence;
    if (observation.producer != ObservationProducer::Apple || seal_of(occurrence) || pins.empty())
        return admit(observation, label);
    // The pins go to the word-slot pipeline only when they are clean word geometry that spells the label.
    std::vector<WordSlot> candidates;
    candidates.reserve(pins.size());
    for (auto const& pin : pins) {
        if (pin.sample_start >= pin.sample_end)
            return admit(observation, label);
        // Adding half the length to the start avoids the overflow that start + end could cause;
        // 100 to 201 gives 150.
        auto const midpoint = pin.sample_start + (pin.sample_end - pin.sample_start) / 2;
        // Only the midpoint must lie inside the occurrence, so a pin may stick out at an edge and
        // is clipped below. With occurrence 100-200, pin 90-130 has midpoint 110 and becomes
        // 100-130. The midpoint lies in both ranges, so a clipped slot is never empty.
        if (midpoint < occurrence.sample_start || midpoint >= occurrence.sample_end)
            return admit(observation, label);
        candidates.push_back(WordSlot::of_pin(observation, pin, std::max(pin.sample_start, occurrence.sample_start),
            std::min(pin.sample_end, occurrence.sample_end)));
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](WordSlot const& a, WordSlot const& b) {
        return std::pair(a.sample_start, a.sample_end) < std::pair(b.sample_start, b.sample_end);
    });
    // After the sort, comparing neighbours is enough to find any overlap. Slots that merely touch,
    // such as 100-130 and 130-160, pass.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (candidates[i].sample_start < candidates[i - 1].sample_end)
            return admit(observation, label);
    }
    if (compose_label(candidates) != label)
        return admit(observation, label);
    // The candidates served only as a test: the pipeline gets the caller's pins, unclipped and in
    // their original order.
    return m_deps.words->admit_word_slots(*this, observation, label, pins);
}

// Known history overrides the caller's request with the latest one and continues its generation
// count. Without history for this occurrence and producer, the caller's request is kept and the
// generation is 0.
std::optional<ObservationIdentity> AcousticLedger::next_word_observation(ObservationProducer producer, std::uint64_t request,
    OccurrenceIdentity const& occurrence) const
{
    std::uint64_t generation = 0;
    if (auto history = m_state.owner_histories.find(occurrence); history != m_state.owner_histories.end()) {
        if (auto it = history->second.producers.find(producer); it != history->second.producers.end()) {
            request = it->second.latest_request;
            if (it->second.highest_generation == std::numeric_limits<std::uint64_t>::max()) {
                // An exhausted counter cannot name a new answer; the caller refuses instead of aborting.
                log::error(log_target, "generation counter exhausted producer={} occurrence={}:{}:{}-{}", as_str(producer),
                    occurrence.session, occurrence.capture_epoch, occurrence.sample_start, occurrence.sample_end);
                return std::nullopt;
            }
            generation = it->second.highest_generation + 1;
        }
    }
    return ObservationIdentity { producer, request, generation, occurrence };
}

void AcousticLedger::note_covered_span(OccurrenceIdentity const& occurrence)
{
    // An empty range covers nothing, yet its bounds would still move the span.
    if (occurrence.is_empty())
        return;
    auto& first = m_state.first_covered_sample;
    auto& last = m_state.last_covered_sample;
    // The span is one hull and ignores gaps: 100-200 followed by 300-400 gives 100-400.
    first = first ? std::min(*first, occurrence.sample_start) : occurrence.sample_start;
    last = last ? std::max(*last, occurrence.sample_end) : occurrence.sample_end;
}

std::optional<OccurrenceIdentity> AcousticLedger::replace_neighbour(OccurrenceIdentity const& occurrence,
    std::vector<WordSlot> const& slots) const
{
    for (auto const& member : m_state.clock_lie_occurrences) {
        auto const relation = member.relate(occurrence).kind;
        if (relation != OccurrenceRelation::Kind::identical && relation != OccurrenceRelation::Kind::overlap)
            continue;
        // A slot is foreign when it comes from another occurrence of the same capture as the
        // member. The first member that has such a slot is returned.
        bool const foreign = std::any_of(slots.begin(), slots.end(), [&](WordSlot const& slot) {
            auto const& source = slot.observation.occurrence;
            return source != member && source.same_capture(member);
        });
        if (foreign)
            return member;
    }
    return std::nullopt;
}

} // namespace palavo::ledger
