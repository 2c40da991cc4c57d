#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/word_comparison.h>

namespace palavo::ledger {

namespace {


    bool apple_family(ObservationProducer producer)
    {
        return producer == ObservationProducer::Apple || producer == ObservationProducer::AppleDictation;
    }

} // namespace

void AcousticLedger::remember_word_outputs(ObservationIdentity const& observation)
{
    order_word_components();
    forget_word_component_index();
    auto const& occurrence = observation.occurrence;
    auto const slots = slots_of(occurrence);
    auto& components = m_state.word_adjudication.components;
    using Hash = AnchorWordIndex::Hash;
    // Components are keyed by the count and the first range of their targets: numbers only, cheap to build.
    auto const hash_targets = [](std::vector<SlotTarget> const& targets) {
        std::size_t h = targets.size();
        if (!targets.empty())
            h = (h * 0x9e3779b97f4a7c15ULL + targets.front().sample_start) * 0x9e3779b97f4a7c15ULL + targets.front().sample_end;
        return h;
    };

    // Adjudications follow their words through this observation's slot operations.
    if (auto index = m_state.slot_operation_index.find(occurrence); index != m_state.slot_operation_index.end()) {
        // The components by their targets, in order, so each operation finds the first with its sources at once.
        std::unordered_map<std::size_t, std::vector<std::size_t>> by_targets;
        bool indexed = false;
        auto first_with = [&](std::vector<SlotTarget> const& targets) -> WordAdjudication* {
            if (!indexed) {
                by_targets.reserve(components.size());
                for (std::size_t k = 0; k < components.size(); ++k)
                    by_targets[hash_targets(components[k].targets)].push_back(k);
                indexed = true;
            }
            auto it = by_targets.find(hash_targets(targets));
            if (it == by_targets.end())
                return nullptr;
            auto const& numbers = it->second;
            auto k = std::find_if(numbers.begin(), numbers.end(), [&](std::size_t n) { return components[n].targets == targets; });
            return k == numbers.end() ? nullptr : &components[*k];
        };
        for (auto const number : index->second) {
            auto const& receipt = m_state.slot_operations[number];
            if (receipt.observation != observation || receipt.outputs.empty())
                continue;
            auto const sources = SlotTarget::from_slots(receipt.sources);
            auto* component = first_with(sources);
            if (!component)
                continue;
            auto const outputs = SlotTarget::from_slots(receipt.outputs);
            auto next = hypothesis(observation, receipt.outputs, receipt.outputs);
            if (sources.size() == outputs.size()) {
                auto const retarget = [&](WordHypothesis& h) {
                    for (auto& target : h.targets) {
                        auto k = std::find(sources.begin(), sources.end(), target);
                        if (k != sources.end())
                            target = outputs[std::size_t(k - sources.begin())];
                    }
                };
                std::for_each(component->live.begin(), component->live.end(), retarget);
                std::for_each(component->decodes.begin(), component->decodes.end(), retarget);
            }
            auto const at = std::size_t(component - components.data());
            auto& from = by_targets[hash_targets(component->targets)];
            from.erase(std::find(from.begin(), from.end(), at));
            auto& to = by_targets[hash_targets(outputs)];
            to.insert(std::lower_bound(to.begin(), to.end(), at), at);
            component->targets = outputs;
            component->hypothesis = std::move(next);
        }
    }

    std::unordered_set<SlotTarget, Hash> committed_targets;
    for (auto const& slot : slots)
        committed_targets.insert(SlotTarget::from(slot));
    std::erase_if(components, [&](WordAdjudication const& c) {
        return c.occurrence == occurrence
            && std::any_of(c.targets.begin(), c.targets.end(), [&](SlotTarget const& t) { return !committed_targets.contains(t); });
    });

    // Only targets of this observation's own words can be asked about below.
    std::unordered_set<SlotTarget, Hash> targeted;
    for (auto const& component : components) {
        for (auto const& target : component.targets) {
            if (target.observation == observation)
                targeted.insert(target);
        }
    }
    for (auto const& slot : slots) {
        if (slot.observation != observation
            || (slot.producer != ObservationProducer::Apple && slot.producer != ObservationProducer::Whisper))
            continue;
        auto const target = SlotTarget::from(slot);
        if (components.size() >= WordAdjudicationState::max_components || targeted.contains(target))
            continue;
        WordAdjudication component;
        component.hypothesis = hypothesis(observation, { slot }, { slot });
        component.occurrence = occurrence;
        component.targets = { target };
        component.observe(component.hypothesis);
        components.push_back(std::move(component));
        targeted.insert(target);
    }
}

void AcousticLedger::settle_closed_edge_words(OccurrenceIdentity const& occurrence)
{
    auto& deferred = m_state.word_adjudication.deferred_anchor_words;
    if (std::none_of(deferred.begin(), deferred.end(), [&](DeferredAnchorWord const& d) { return d.occurrence == occurrence; }))
        return;
    auto const deletions = m_deps.words->word_deletions(*this);
    auto const slots = slots_of(occurrence);

    auto const settled_by_deletion = [&](DeferredAnchorWord const& word) {
        auto const& capture = word.slot_target.observation.occurrence;
        return std::any_of(deletions.begin(), deletions.end(), [&](WordDeletion const& deletion) {
            return deletion.range.same_capture(capture) && deletion.range.sample_start <= word.slot_target.sample_start
                && word.slot_target.sample_end <= deletion.range.sample_end;
        });
    };
    auto const settled_by_cover = [&](DeferredAnchorWord const& word) {
        auto const& target_range = word.target_range;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> covers;
        for (auto const& slot : slots) {
            if (slot.observation == word.hypothesis.observation || !complete_word_slot(slot))
                continue;
            auto const* identity = word_anchor_identity(slot);
            if (!identity)
                continue;
            auto first = std::find_if(identity->anchors.begin(), identity->anchors.end(), [&](OccurrenceIdentity const& anchor) {
                return anchor.same_capture(occurrence) && anchor.sample_start < target_range.sample_end
                    && target_range.sample_start < anchor.sample_end;
            });
            if (first == identity->anchors.end())
                continue;
            auto const source = complete_word_source(slot);
            if (!source)
                continue;
            auto window = m_state.decode_windows.find(source->observation);
            if (window == m_state.decode_windows.end() || window->second.first > target_range.sample_start
                || target_range.sample_end > window->second.second)
                continue;
            if (auto range = original_anchor_word_range(slot))
                covers.emplace_back(range->sample_start, range->sample_end);
        }
        std::sort(covers.begin(), covers.end());
        auto reach = word.slot_target.sample_start;
        for (auto const& [start, end] : covers) {
            if (start > reach)
                break;
            reach = std::max(reach, end);
        }
        return reach >= word.slot_target.sample_end;
    };

    std::vector<SlotTarget> settled;
    std::erase_if(deferred, [&](DeferredAnchorWord const& word) {
        if (word.occurrence != occurrence || !(settled_by_deletion(word) || settled_by_cover(word)))
            return false;
        settled.push_back(word.slot_target);
        return true;
    });
    if (settled.empty())
        return;

    auto debt = m_state.returned_word_debt.find(occurrence);
    if (debt == m_state.returned_word_debt.end())
        return;
    std::erase_if(debt->second, [&](WordSlot const& slot) {
        return std::any_of(settled.begin(), settled.end(), [&](SlotTarget const& target) {
            return slot.sample_start == target.sample_start && slot.sample_end == target.sample_end
                && slot.producer == target.observation.producer && slot.observation.generation <= target.observation.generation;
        });
    });
    if (debt->second.empty())
        m_state.returned_word_debt.erase(debt);
}

void AcousticLedger::stamp_word_witness(ObservationIdentity const& observation, std::vector<WordSlot> const& witnesses,
    std::vector<WordSlot>& stamped) const
{
    bool const apple = apple_family(observation.producer);
    if (std::none_of(witnesses.begin(), witnesses.end(), [&](WordSlot const& w) { return apple_family(w.producer) != apple; }))
        return;
    if (label_equal(compose_label(witnesses), compose_label(stamped))) {
        for (auto& slot : stamped)
            slot.witness = SlotWitness { SlotWitness::Confirmed {} };
        return;
    }
    auto const& capture = observation.occurrence;
    for (auto& slot : stamped) {
        slot.witness = SlotWitness { SlotWitness::Contested {
            slot.text, OccurrenceIdentity(capture.session, capture.capture_epoch, slot.sample_start, slot.sample_end) } };
    }
}

std::map<SampleWindow, std::string> AcousticLedger::dictionary_witnesses(OccurrenceIdentity const& occurrence,
    std::vector<SlotTarget> const& targets) const
{
    if (is_sealed(occurrence) || targets.empty())
        return {};
    auto const& components = m_state.word_adjudication.components;
    auto const one_word = [&](WordAdjudication const& c, SlotTarget const& target) {
        return c.occurrence == occurrence && c.targets.size() == 1 && c.targets.front() == target;
    };
    std::map<SampleWindow, std::string> joined;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        auto component = components.end();
        if (word_component_index_active()) {
            std::optional<std::size_t> first;
            for (auto n : word_components_with(targets[k])) {
                if (one_word(components[n], targets[k]) && (!first || word_component_rank(n) < word_component_rank(*first)))
                    first = n;
            }
            if (first)
                component = components.begin() + std::ptrdiff_t(*first);
        } else {
            component = std::find_if(components.begin(), components.end(), [&](WordAdjudication const& c) { return one_word(c, targets[k]); });
        }
        if (component == components.end() || component->unresolved || component->open_trial)
            return {};
        std::map<SampleWindow, std::string> witnesses;
        for (auto const& h : component->support()) {
            if (h.family() != ObservationProducer::Whisper || !h.complete || !h.acoustic_boundaries_complete || h.q < 500'000
                || !h.observation.occurrence.same_capture(occurrence) || h.pins.size() != 1 || !h.decode || !h.original_text
                || count_label_words(*h.original_text) != 1)
                continue;
            auto [it, added] = witnesses.emplace(*h.decode, *h.original_text);
            if (!added && it->second != *h.original_text)
                return {};
        }
        if (k == 0) {
            joined = std::move(witnesses);
            continue;
        }
        std::erase_if(joined, [&](auto const& entry) { return !witnesses.contains(entry.first); });
        for (auto& [window, text] : joined)
            text += " " + witnesses.at(window);
    }
    return joined;
}

bool AcousticLedger::whisper_has_correction_context(ObservationIdentity const& observation, std::uint64_t start,
    std::uint64_t end) const
{
    if (observation.producer != ObservationProducer::Whisper || start >= end)
        return false;
    auto window = m_state.decode_windows.find(observation);
    return window != m_state.decode_windows.end()
        && context_quality(start, end, window->second.first, window->second.second) >= 500'000;
}

std::optional<SampleWindow> AcousticLedger::acoustic_replay_source(WordSlot const& slot) const
{
    if (auto const* source = word_anchor_source(slot); source && source->pin.decode_start && source->pin.decode_end)
        return SampleWindow { *source->pin.decode_start, *source->pin.decode_end };
    if (auto window = m_state.decode_windows.find(slot.observation); window != m_state.decode_windows.end())
        return window->second;
    return std::nullopt;
}

} // namespace palavo::ledger
