#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/base/log.h>

#include <algorithm>
#include <span>
#include <fmt/format.h>

namespace palavo::ledger {

namespace {

constexpr std::string_view log_target = "palavo::acoustic_ledger";

bool contains(std::vector<WordSlot> const& slots, WordSlot const& slot)
{
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// The slot's producer (and generation) is not lower than the operating one.
bool slot_holds_authority(WordSlot const& slot, ObservationIdentity const& operating)
{
    if (operating.producer < slot.producer)
        return true;
    return operating.producer == slot.producer && slot.observation.generation >= operating.generation;
}

} // namespace

std::expected<std::vector<WordSlot>, SlotOperationRefusal> AcousticLedger::resolve_slot_targets(
    ObservationIdentity const& observation, std::vector<SlotTarget> const& targets, bool authority_required) const
{
    using enum SlotOperationRefusal;
    auto const manual = ObservationProducer::ManualHuman;
    if (observation.producer == ObservationProducer::Formatter)
        return std::unexpected(NotPermitted);
    if (targets.empty() || m_state.answered.contains(observation))
        return std::unexpected(NothingToOperate);
    auto const& occurrence = observation.occurrence;
    if (is_sealed(occurrence) && observation.producer != manual)
        return std::unexpected(OccurrenceSealed);
    auto committed = m_state.committed.find(occurrence);
    if (committed == m_state.committed.end())
        return std::unexpected(TargetMissing);
    auto const& slots = committed->second.slots;

    std::vector<std::size_t> taken;
    std::vector<WordSlot> resolved;
    for (auto const& target : targets) {
        auto it = std::find_if(slots.begin(), slots.end(), [&](WordSlot const& slot) { return SlotTarget::from(slot) == target; });
        if (it == slots.end())
            return std::unexpected(TargetMissing);
        auto const index = std::size_t(it - slots.begin());
        if (std::find(taken.begin(), taken.end(), index) != taken.end())
            return std::unexpected(TargetsRejected);
        if (it->producer == manual) {
            if (observation.producer != manual)
                return std::unexpected(ManualSlotProtected);
            if (authority_required && it->observation.generation >= observation.generation)
                return std::unexpected(NotPermitted);
        } else if (authority_required && slot_holds_authority(*it, observation)) {
            return std::unexpected(NotPermitted);
        }
        taken.push_back(index);
        resolved.push_back(*it);
    }
    for (std::size_t k = 1; k < taken.size(); ++k) {
        if (taken[k] != taken[0] + k)
            return std::unexpected(TargetsRejected);
    }
    return resolved;
}

bool AcousticLedger::commit_slot_operation(SlotOperationReceipt receipt)
{
    auto const& observation = receipt.observation;
    auto const& occurrence = observation.occurrence;
    auto committed_it = m_state.committed.find(occurrence);
    if (committed_it == m_state.committed.end()) {
        log::error(log_target, "slot operation abandoned: resolved source owner vanished occurrence={}:{}:{}-{}",
            occurrence.session, occurrence.capture_epoch, occurrence.sample_start, occurrence.sample_end);
        return false;
    }
    auto& committed = committed_it->second;
    auto& slots = committed.slots;
    auto run = slots.end();
    if (!receipt.sources.empty()) {
        run = std::find(slots.begin(), slots.end(), receipt.sources.front());
        // The whole run must still be the resolved sources, or the edit would cut unrelated slots.
        bool const intact = run != slots.end() && std::size_t(slots.end() - run) >= receipt.sources.size()
            && std::equal(receipt.sources.begin(), receipt.sources.end(), run);
        if (!intact) {
            log::error(log_target, "slot operation abandoned: resolved source slot vanished occurrence={}:{}:{}-{}",
                occurrence.session, occurrence.capture_epoch, occurrence.sample_start, occurrence.sample_end);
            return false;
        }
    }

    auto const label_before = committed.label;
    auto const producer_before = committed.producer;
    auto const at = slots.erase(run, run + std::ptrdiff_t(receipt.sources.size()));
    slots.insert(at, receipt.outputs.begin(), receipt.outputs.end());
    committed.producer = observation.producer;
    committed.generation = observation.generation;
    committed.recompose();

    MutationReceipt verdict = committed.label == label_before
        ? MutationReceipt { MutationReceipt::Preserve { occurrence, observation.producer } }
        : MutationReceipt { MutationReceipt::Correct { occurrence, producer_before, observation.producer } };
    if (observation.producer == ObservationProducer::ManualHuman) {
        if (auto seal = m_state.seals.find(occurrence); seal != m_state.seals.end()) {
            m_state.manual_edits.push_back(ManualEditReceipt {
                fmt::format("manual-slot-{}-{}", observation.request, observation.generation),
                occurrence, seal->second.seal_id, label_before, committed.label, observation });
        }
    }
    ++m_state.revision;
    note_answered(observation);
    m_state.slotted_observations.insert(observation);

    auto const label = committed.label;
    auto const operated = observation; // the receipt moves into the record below
    record_layer_decision(observation, label, std::move(verdict));
    record_slot_operation(std::move(receipt));
    m_deps.words->remember_word_outputs(*this, operated);
    return true;
}

void AcousticLedger::record_slot_operation(SlotOperationReceipt receipt)
{
    auto const number = m_state.slot_operations.size();
    std::vector<OccurrenceIdentity const*> seen;
    for (auto const& output : receipt.outputs) {
        auto const& occurrence = output.observation.occurrence;
        if (std::none_of(seen.begin(), seen.end(), [&](auto const* known) { return *known == occurrence; }))
            seen.push_back(&occurrence);
    }
    for (auto const* occurrence : seen)
        m_state.slot_operation_index[*occurrence].push_back(number);
    m_state.slot_operations.push_back(std::move(receipt));
}

OccurrenceIdentity AcousticLedger::slot_own_range(WordSlot const& slot)
{
    auto const& occurrence = slot.observation.occurrence;
    return OccurrenceIdentity(occurrence.session, occurrence.capture_epoch, slot.sample_start, slot.sample_end);
}

std::vector<OccurrenceIdentity> AcousticLedger::slot_source_ranges(WordSlot const& slot) const
{
    auto const& occurrence = slot.observation.occurrence;
    auto index = m_state.slot_operation_index.find(occurrence);
    if (index != m_state.slot_operation_index.end()) {
        // Only operations with an output at the slot's range can hold it.
        auto& cache = m_operation_output_index;
        if (m_state.slot_operations.size() < cache.operations)
            cache = {};
        cache.operations = m_state.slot_operations.size();
        auto& outputs = cache.occurrences[occurrence];
        if (index->second.size() < outputs.indexed)
            outputs = {};
        for (; outputs.indexed < index->second.size(); ++outputs.indexed) {
            auto const number = index->second[outputs.indexed];
            for (auto const& output : m_state.slot_operations[number].outputs) {
                if (output.observation.occurrence != occurrence)
                    continue;
                auto& numbers = outputs.by_range[std::pair(output.sample_start, output.sample_end)];
                if (numbers.empty() || numbers.back() != number)
                    numbers.push_back(number);
            }
        }
        auto const at = outputs.by_range.find(std::pair(slot.sample_start, slot.sample_end));
        auto const numbers = at == outputs.by_range.end() ? std::span<std::size_t const> {} : std::span<std::size_t const>(at->second);
        for (auto number = numbers.rbegin(); number != numbers.rend(); ++number) {
            auto const& operation = m_state.slot_operations[*number];
            if (!contains(operation.outputs, slot))
                continue;
            // A piece of a split (or of a multi-output operation) stands on its own range only.
            if (operation.kind == SlotOperationKind::Split || operation.outputs.size() > 1 || operation.source_ranges.empty())
                break;
            return operation.source_ranges;
        }
    }
    return { slot_own_range(slot) };
}

bool AcousticLedger::slot_descends_from(WordSlot const& slot, WordSlot const& ancestor) const
{
    std::vector<WordSlot> lineage { ancestor };
    for (auto const& operation : m_state.slot_operations) {
        bool const consumes = std::any_of(operation.sources.begin(), operation.sources.end(),
            [&](WordSlot const& source) { return contains(lineage, source); });
        if (!consumes)
            continue;
        for (auto const& output : operation.outputs) {
            if (!contains(lineage, output))
                lineage.push_back(output);
        }
    }
    return contains(lineage, slot);
}

std::optional<WordSlot> AcousticLedger::geometry_preserving_word_source(WordSlot const& slot) const
{
    WordSlot current = slot;
    auto limit = m_state.slot_operations.size();
    while (current.producer == ObservationProducer::Lexicon) {
        bool found = false;
        while (limit > 0) {
            auto const& operation = m_state.slot_operations[--limit];
            if (operation.kind != SlotOperationKind::Correct || operation.observation != current.observation
                || operation.sources.size() != 1 || operation.outputs.size() != 1 || operation.outputs.front() != current)
                continue;
            auto const& source = operation.sources.front();
            if (source.sample_start != current.sample_start || source.sample_end != current.sample_end
                || source.observation.occurrence != current.observation.occurrence)
                continue;
            current = source;
            found = true;
            break;
        }
        if (!found)
            return std::nullopt;
    }
    return current;
}

std::optional<WordSlot> AcousticLedger::complete_word_source(WordSlot const& slot) const
{
    auto complete = [&](WordSlot const& source) {
        if (!m_state.slotted_observations.contains(source.observation))
            return false;
        auto ranges = m_state.word_decode_ranges.find(source.observation);
        return ranges != m_state.word_decode_ranges.end()
            && std::find(ranges->second.begin(), ranges->second.end(), std::pair(source.sample_start, source.sample_end))
            != ranges->second.end();
    };
    // Only a dictionary rewrite stands on a source other than itself: no copy unless it is complete.
    if (slot.producer != ObservationProducer::Lexicon)
        return complete(slot) ? std::optional(slot) : std::nullopt;
    auto source = geometry_preserving_word_source(slot);
    if (!source || !complete(*source))
        return std::nullopt;
    return source;
}

bool AcousticLedger::coarse_word_source(WordSlot const& slot) const
{
    if (!m_state.slotted_observations.contains(slot.observation))
        return true;
    if (count_label_words(slot.text) <= 1)
        return false;
    return slot_source_ranges(slot).size() == 1;
}

bool AcousticLedger::sparse_label_owner(OccurrenceIdentity const& occurrence) const
{
    if (!m_state.sample_rate)
        return false;
    auto committed = m_state.committed.find(occurrence);
    if (committed == m_state.committed.end())
        return false;
    using wide = unsigned __int128;
    wide const rate = *m_state.sample_rate;
    wide const duration = occurrence.sample_len();
    wide const characters = count_alphanumerics(committed->second.label);
    return duration * 1000 >= rate * 1500 && characters * rate < 4 * duration;
}

} // namespace palavo::ledger
