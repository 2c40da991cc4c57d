/*
 * Builds a committed observation from a label or from word slots and keeps its label in step with
 * them. Both factories end in recompose, which sorts the slots and joins their texts with single
 * spaces.
 */
#include <palavo/acoustic_ledger/words.h>

#include <algorithm>

namespace palavo::ledger {

// The whole label becomes one slot that spans the occurrence, even when it holds several words.
CommittedObservation CommittedObservation::from_label(ObservationIdentity const& observation, std::string label)
{
    std::vector<WordSlot> slots;
    slots.push_back(WordSlot::of(observation, observation.occurrence.sample_start, observation.occurrence.sample_end, std::move(label)));
    return from_slots(observation, std::move(slots));
}

CommittedObservation CommittedObservation::from_slots(ObservationIdentity const& observation, std::vector<WordSlot> slots)
{
    CommittedObservation committed;
    committed.slots = std::move(slots);
    committed.generation = observation.generation;
    committed.producer = observation.producer;
    committed.recompose();
    return committed;
}

// Joins in the order given, without sorting; recompose is the one that sorts first.
std::string compose_label(std::vector<WordSlot> const& slots)
{
    std::string label;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i > 0)
            label += ' ';
        label += slots[i].text;
    }
    return label;
}

// The label is derived from the slots, so call this after changing them or the two drift apart.
void CommittedObservation::recompose()
{
    // Slots with the same start and end keep their relative order, which makes the label
    // repeatable.
    std::stable_sort(slots.begin(), slots.end(), [](WordSlot const& a, WordSlot const& b) {
        return std::pair(a.sample_start, a.sample_end) < std::pair(b.sample_start, b.sample_end);
    });
    label.clear();
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (i > 0)
            label += ' ';
        label += slots[i].text;
    }
}

std::string_view as_str(SlotOperationKind kind)
{
    switch (kind) {
    case SlotOperationKind::Correct:
        return "correct";
    case SlotOperationKind::Insert:
        return "insert";
    case SlotOperationKind::Merge:
        return "merge";
    case SlotOperationKind::Split:
        return "split";
    case SlotOperationKind::Delete:
        return "delete";
    }
    return "correct";
}

} // namespace palavo::ledger
