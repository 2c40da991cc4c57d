#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/normalize_word.h>

namespace palavo::ledger {

std::expected<SlotOperationReceipt, SlotOperationRefusal> AcousticLedger::merge_word_slots(ObservationIdentity const& observation,
    std::vector<SlotTarget> const& targets, DictionarySlotRule const& rule)
{
    using enum SlotOperationRefusal;
    if (observation.producer != ObservationProducer::Lexicon)
        return std::unexpected(NotPermitted);
    auto resolved = resolve_slot_targets(observation, targets, true);
    if (!resolved)
        return std::unexpected(resolved.error());
    auto const& slots = *resolved;
    if (slots.size() < 2 || is_blank_label(rule.id) || count_label_words(rule.canonical) != 1 || rule.input.size() != slots.size())
        return std::unexpected(TargetsRejected);
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k].text != rule.input[k])
            return std::unexpected(TargetsRejected);
    }
    // A repeated word is merged only when both slots stand on one spoken word.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        for (std::size_t j = i + 1; j < slots.size(); ++j) {
            if (acoustic_ledger::normalize_word(slots[i].text) == acoustic_ledger::normalize_word(slots[j].text)
                && !one_spoken_word(slots[i], slots[j]))
                return std::unexpected(TargetsRejected);
        }
    }

    WordSlot merged;
    merged.sample_start = slots.front().sample_start;
    merged.sample_end = slots.back().sample_end;
    merged.text = rule.canonical;
    merged.producer = ObservationProducer::Lexicon;
    merged.observation = observation;
    merged.surface_rewritten = true;
    SlotOperationReceipt receipt { observation, slots, { merged }, {}, rule.id, SlotOperationKind::Merge };
    for (auto const& slot : slots) {
        auto ranges = slot_source_ranges(slot);
        receipt.source_ranges.insert(receipt.source_ranges.end(), ranges.begin(), ranges.end());
    }

    bool const traced = trail_enabled(observation.occurrence);
    if (traced)
        m_deps.trail->slot_start(*this, observation, SlotTraceInput { "merge", targets, rule, {} });
    bool const committed = commit_slot_operation(receipt);
    if (traced)
        m_deps.trail->slot_end(*this, observation);
    if (!committed)
        return std::unexpected(TargetMissing);
    return receipt;
}

bool AcousticLedger::one_spoken_word(WordSlot const& a, WordSlot const& b) const
{
    auto const* x = word_anchor_identity(a);
    auto const* y = word_anchor_identity(b);
    return x && y && x->shares_word(*y);
}

} // namespace palavo::ledger
