/*
 * Applies dictionary rules to single slots of an occurrence's committed text and admits the result
 * as a new observation. Edits go into a local copy of the slots, which is dropped if a pair is
 * refused. Once every pair has passed, the label is rebuilt from the copy, admitted, and the slot
 * operations that admission added are tagged with the rule behind them.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>

#include <algorithm>

namespace palavo::ledger {

std::expected<MutationReceipt, SlotOperationRefusal> AcousticLedger::rewrite_dictionary_slots(ObservationIdentity const& observation,
    std::vector<std::pair<SlotTarget, DictionarySlotRule>> const& rewrites)
{
    using enum SlotOperationRefusal;
    if (observation.producer != ObservationProducer::Lexicon)
        return std::unexpected(NotPermitted);
    auto const& occurrence = observation.occurrence;
    auto slots = slots_of(occurrence);
    // Taken before admission, because admitting with slots can itself mark an observation as
    // slotted.
    bool const word_level_before = std::any_of(slots.begin(), slots.end(),
        [&](WordSlot const& slot) { return m_state.slotted_observations.contains(slot.observation); });

    // Every pair is checked before anything is admitted: one refusal refuses the whole rewrite.
    for (auto const& [target, rule] : rewrites) {
        auto resolved = resolve_slot_targets(observation, { target }, true);
        if (!resolved)
            return std::unexpected(resolved.error());
        auto const& surface = resolved->front().text;
        // A rule must have exactly one input, equal to the slot's current text, and must keep its
        // word count. A one-word surface cannot become two words, so slots and label words stay in
        // step.
        if (is_blank_label(rule.id) || rule.input.size() != 1 || rule.input.front() != surface
            || count_label_words(rule.canonical) != count_label_words(surface))
            return std::unexpected(TargetsRejected);
        auto slot = std::find_if(slots.begin(), slots.end(), [&](WordSlot const& candidate) { return SlotTarget::from(candidate) == target; });
        if (slot == slots.end())
            return std::unexpected(TargetMissing);
        // A rule whose canonical text is already in place leaves the slot's producer and
        // observation untouched.
        if (slot->text != rule.canonical) {
            slot->text = rule.canonical;
            slot->producer = ObservationProducer::Lexicon;
            slot->observation = observation;
            slot->surface_rewritten = true;
        }
    }

    bool const traced = trail_enabled(occurrence);
    if (traced)
        m_deps.trail->slot_start(*this, observation, SlotTraceInput { "rewrite", {}, std::nullopt, rewrites });
    // Marks where this admission's operations begin, so rule ids are not written onto older ones.
    auto const first_operation = m_state.slot_operations.size();
    std::string label;
    for (auto const& slot : slots)
        label += (label.empty() ? "" : " ") + slot.text;
    auto verdict = admit_with_slots(observation, label, slots, true);
    // A rewrite of coarse text does not make the occurrence word-level.
    if (!word_level_before)
        m_state.slotted_observations.erase(observation);
    for (auto k = first_operation; k < m_state.slot_operations.size(); ++k) {
        auto& operation = m_state.slot_operations[k];
        // The first pair whose target is among the operation's sources names the rule.
        for (auto const& [target, rule] : rewrites) {
            bool const matches = std::any_of(operation.sources.begin(), operation.sources.end(),
                [&](WordSlot const& source) { return SlotTarget::from(source) == target; });
            if (matches) {
                operation.rule_id = rule.id;
                break;
            }
        }
    }
    if (traced)
        m_deps.trail->slot_end(*this, observation);
    return verdict;
}

} // namespace palavo::ledger
