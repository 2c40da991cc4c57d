/*
 * Keeps word adjudications, deferred words and witnesses in step with the committed slots. After
 * an observation changes slots, remember_word_outputs moves its adjudications along with the
 * words, drops those whose words are gone and opens new ones for untracked words.
 * settle_closed_edge_words later releases deferred words that a deletion or other complete words
 * account for, together with their debt. The remaining methods read this state to judge how well a
 * word is supported and which audio window it came from.
 */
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

    // Whether the targets name the slots, in order.
    bool names(std::vector<SlotTarget> const& targets, std::vector<WordSlot> const& slots)
    {
        // The sizes are compared first because this form of std::equal reads as many slots as
        // there are targets.
        return targets.size() == slots.size()
            && std::equal(targets.begin(), targets.end(), slots.begin(), [](SlotTarget const& t, WordSlot const& s) { return t.names(s); });
    }

    // Lists of targets (or of the slots they name) keyed by their count and first range: numbers only, cheap to build.
    template<typename Ranged>
    std::size_t targets_key(std::vector<Ranged> const& list)
    {
        // Different lists can share a key, so a match is a candidate that names has to confirm.
        // The arithmetic is unsigned and may wrap, which does no harm to a key.
        std::size_t h = list.size();
        if (!list.empty())
            h = (h * 0x9e3779b97f4a7c15ULL + list.front().sample_start) * 0x9e3779b97f4a7c15ULL + list.front().sample_end;
        return h;
    }

} // namespace

// Runs in three passes whose order matters: components first follow their words to the new slots,
// then those with a missing target are erased, then words without a component get one. Erasing
// first would lose the history of each word that had just moved.
void AcousticLedger::remember_word_outputs(ObservationIdentity const& observation)
{
    order_word_components();
    // The index refers to components by position, and the code below retargets, erases and appends
    // them, so it is dropped before any of that starts.
    forget_word_component_index();
    auto const& occurrence = observation.occurrence;
    static std::vector<WordSlot> const none;
    auto const held = m_state.committed.find(occurrence);
    auto const& slots = held == m_state.committed.end() ? none : held->second.slots;
    auto& components = m_state.word_adjudication.components;

    // Adjudications follow their words through this observation's slot operations.
    if (auto index = m_state.slot_operation_index.find(occurrence); index != m_state.slot_operation_index.end()) {
        std::vector<std::size_t> ours;
        std::vector<std::size_t> wanted; // the keys of the target lists the operations look for
        for (auto const number : index->second) {
            auto const& receipt = m_state.slot_operations[number];
            // An operation without outputs leaves nothing to follow. A component left with a
            // target that is no longer committed is erased further down.
            if (receipt.observation != observation || receipt.outputs.empty())
                continue;
            ours.push_back(number);
            wanted.push_back(targets_key(receipt.sources));
        }
        std::sort(wanted.begin(), wanted.end());
        // (key, position) of the components under a wanted key, ordered, so each operation finds the first
        // component with its sources at once. A component an operation moves takes its new key along; the
        // others keep keys nobody asks for.
        std::vector<std::pair<std::size_t, std::size_t>> by_key;
        if (!ours.empty()) {
            for (std::size_t k = 0; k < components.size(); ++k) {
                auto const key = targets_key(components[k].targets);
                if (std::binary_search(wanted.begin(), wanted.end(), key))
                    by_key.emplace_back(key, k);
            }
            std::sort(by_key.begin(), by_key.end());
        }
        auto const first_with = [&](std::vector<WordSlot> const& sources) -> WordAdjudication* {
            auto const key = targets_key(sources);
            // Starting at position 0 under the key reaches the earliest component first. The loop
            // goes on past components that share the key but name other slots.
            for (auto it = std::lower_bound(by_key.begin(), by_key.end(), std::pair(key, std::size_t(0)));
                 it != by_key.end() && it->first == key; ++it) {
                if (names(components[it->second].targets, sources))
                    return &components[it->second];
            }
            return nullptr;
        };
        // Each operation sees the moves made before it. If one turns A into B and the next turns B
        // into C, the first files the component under the key of B, where the second finds it.
        for (auto const number : ours) {
            auto const& receipt = m_state.slot_operations[number];
            auto* component = first_with(receipt.sources);
            if (!component)
                continue;
            auto outputs = SlotTarget::from_slots(receipt.outputs);
            auto next = hypothesis(observation, receipt.outputs, receipt.outputs);
            // With equal counts, source and output pair up by position, so the stored hypotheses
            // can be pointed at the new slots. When words are merged or split, say two into one,
            // there is no such pairing and their targets stay as they were.
            if (receipt.sources.size() == outputs.size()) {
                auto const retarget = [&](WordHypothesis& h) {
                    for (auto& target : h.targets) {
                        auto k = std::find_if(receipt.sources.begin(), receipt.sources.end(),
                            [&](WordSlot const& source) { return target.names(source); });
                        if (k != receipt.sources.end())
                            target = outputs[std::size_t(k - receipt.sources.begin())];
                    }
                };
                std::for_each(component->live.begin(), component->live.end(), retarget);
                std::for_each(component->decodes.begin(), component->decodes.end(), retarget);
            }
            auto const at = std::size_t(component - components.data());
            // The old entry has to go while component->targets still holds the old list, since its
            // key is computed from it. The pair of key and position is unique, so the search lands
            // on exactly this entry.
            by_key.erase(std::lower_bound(by_key.begin(), by_key.end(), std::pair(targets_key(component->targets), at)));
            std::pair const moved(targets_key(outputs), at);
            // Inserting in sorted place keeps the binary searches of later operations valid.
            by_key.insert(std::lower_bound(by_key.begin(), by_key.end(), moved), moved);
            component->targets = std::move(outputs);
            component->hypothesis = std::move(next);
        }
    }

    // The committed slots by range, to ask whether a target still names one.
    std::vector<WordSlot const*> by_range;
    by_range.reserve(slots.size());
    for (auto const& slot : slots)
        by_range.push_back(&slot);
    auto const range_less = [](WordSlot const* a, WordSlot const* b) {
        return std::pair(a->sample_start, a->sample_end) < std::pair(b->sample_start, b->sample_end);
    };
    std::sort(by_range.begin(), by_range.end(), range_less);
    // The probe carries just a range, which is all the ordering compares. Several slots can share
    // that range, so names makes the final decision.
    auto const committed_target = [&](SlotTarget const& target) {
        WordSlot probe;
        probe.sample_start = target.sample_start;
        probe.sample_end = target.sample_end;
        auto const [from, to] = std::equal_range(by_range.begin(), by_range.end(), &probe, range_less);
        return std::any_of(from, to, [&](WordSlot const* slot) { return target.names(*slot); });
    };
    // One lost target is enough to drop a component, as its hypothesis speaks for all its words
    // together. Components of other occurrences are left alone, because slots holds the words of
    // this one.
    std::erase_if(components, [&](WordAdjudication const& c) {
        return c.occurrence == occurrence
            && std::any_of(c.targets.begin(), c.targets.end(), [&](SlotTarget const& t) { return !committed_target(t); });
    });

    // Only targets of this observation's own words can be asked about below, so their ranges name them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targeted;
    for (auto const& component : components) {
        for (auto const& target : component.targets) {
            if (target.observation == observation)
                targeted.emplace_back(target.sample_start, target.sample_end);
        }
    }
    std::sort(targeted.begin(), targeted.end());
    for (auto const& slot : slots) {
        if (slot.observation != observation
            || (slot.producer != ObservationProducer::Apple && slot.producer != ObservationProducer::Whisper))
            continue;
        std::pair const range(slot.sample_start, slot.sample_end);
        auto const at = std::lower_bound(targeted.begin(), targeted.end(), range);
        // At the component limit no new word is added, while existing components stay. A word
        // whose range is already targeted is skipped so that it does not get a second component.
        if (components.size() >= WordAdjudicationState::max_components || (at != targeted.end() && *at == range))
            continue;
        WordAdjudication component;
        component.hypothesis = hypothesis(observation, { slot }, { slot });
        component.occurrence = occurrence;
        component.targets = { SlotTarget::from(slot) };
        // The word's own hypothesis is its component's first observation, so the component does
        // not start without evidence.
        component.observe(component.hypothesis);
        components.push_back(std::move(component));
        // The position from the search above still holds, and filing the range here stops a later
        // slot with the same range from adding another component.
        targeted.insert(at, range);
    }
}

void AcousticLedger::settle_closed_edge_words(OccurrenceIdentity const& occurrence)
{
    auto& deferred = m_state.word_adjudication.deferred_anchor_words;
    // Leaves before the deletions are requested and the slots gathered when no word of this
    // occurrence is waiting.
    if (std::none_of(deferred.begin(), deferred.end(), [&](DeferredAnchorWord const& d) { return d.occurrence == occurrence; }))
        return;
    auto const deletions = m_deps.words->word_deletions(*this);
    auto const slots = slots_of(occurrence);

    auto const settled_by_deletion = [&](DeferredAnchorWord const& word) {
        auto const& capture = word.slot_target.observation.occurrence;
        // One deletion has to hold the whole word. Two deletions that each cover half of it do not
        // settle it.
        return std::any_of(deletions.begin(), deletions.end(), [&](WordDeletion const& deletion) {
            return deletion.range.same_capture(capture) && deletion.range.sample_start <= word.slot_target.sample_start
                && word.slot_target.sample_end <= deletion.range.sample_end;
        });
    };
    // Collects the ranges of other complete words that heard the same audio, then checks that
    // together they span the deferred word without a gap.
    auto const settled_by_cover = [&](DeferredAnchorWord const& word) {
        auto const& target_range = word.target_range;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> covers;
        for (auto const& slot : slots) {
            // A word cannot be settled by the observation that it came from.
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
            // The covering word's decode must have taken in the whole target range. A decode that
            // saw part of it could have missed the word.
            auto window = m_state.decode_windows.find(source->observation);
            if (window == m_state.decode_windows.end() || window->second.first > target_range.sample_start
                || target_range.sample_end > window->second.second)
                continue;
            if (auto range = original_anchor_word_range(slot))
                covers.emplace_back(range->sample_start, range->sample_end);
        }
        std::sort(covers.begin(), covers.end());
        // For a word 100 to 300, covers 80 to 180 and 170 to 320 carry reach to 320 and settle it.
        // With 80 to 180 and 200 to 320 the loop stops at the gap, reach stays 180 and the word
        // remains deferred.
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
        // Copied out while the entry is erased, because the debt cleanup below needs the targets.
        settled.push_back(word.slot_target);
        return true;
    });
    if (settled.empty())
        return;

    auto debt = m_state.returned_word_debt.find(occurrence);
    if (debt == m_state.returned_word_debt.end())
        return;
    // Debt is cleared for the same range and producer up to the settled generation. If generation
    // 4 settles, owed words of generations 3 and 4 go and one of generation 5 stays owed.
    std::erase_if(debt->second, [&](WordSlot const& slot) {
        return std::any_of(settled.begin(), settled.end(), [&](SlotTarget const& target) {
            return slot.sample_start == target.sample_start && slot.sample_end == target.sample_end
                && slot.producer == target.observation.producer && slot.observation.generation <= target.observation.generation;
        });
    });
    // Removes the emptied list so that an occurrence owing nothing keeps no entry.
    if (debt->second.empty())
        m_state.returned_word_debt.erase(debt);
}

// Marks the stamped slots as confirmed or contested by the other family, Apple producers being one
// side and all remaining producers the other. The slots are changed in place and the ledger is
// not.
void AcousticLedger::stamp_word_witness(ObservationIdentity const& observation, std::vector<WordSlot> const& witnesses,
    std::vector<WordSlot>& stamped) const
{
    bool const apple = apple_family(observation.producer);
    // Witnesses from the same family alone are no independent check, so the slots keep the witness
    // they had.
    if (std::none_of(witnesses.begin(), witnesses.end(), [&](WordSlot const& w) { return apple_family(w.producer) != apple; }))
        return;
    // The labels are compared as a whole, so one differing word makes every stamped slot
    // contested.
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

// Maps each decode window to the text that Whisper heard there for all targets in turn. Every
// target needs a settled component of its own; if one is missing, unresolved or has an open trial,
// the whole result is empty.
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
                // Among the index hits the lowest rank wins. Without an active index the plain
                // search takes the first match in the list.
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
            // A hypothesis counts when it is a complete single word from Whisper with one pin, a
            // known decode window and its original text. A q of exactly 500'000 still passes.
            if (h.family() != ObservationProducer::Whisper || !h.complete || !h.acoustic_boundaries_complete || h.q < 500'000
                || !h.observation.occurrence.same_capture(occurrence) || h.pins.size() != 1 || !h.decode || !h.original_text
                || count_label_words(*h.original_text) != 1)
                continue;
            auto [it, added] = witnesses.emplace(*h.decode, *h.original_text);
            // Two different texts for one decode window contradict each other, so no witness is
            // given for any target.
            if (!added && it->second != *h.original_text)
                return {};
        }
        if (k == 0) {
            joined = std::move(witnesses);
            continue;
        }
        // A window survives only if it also heard the current target. This has to run before the
        // join, since witnesses.at would throw for a window that it lacks.
        std::erase_if(joined, [&](auto const& entry) { return !witnesses.contains(entry.first); });
        for (auto& [window, text] : joined)
            text += " " + witnesses.at(window);
    }
    return joined;
}

// Tells whether the observation's decode window gives enough context around start to end. An empty
// or reversed range, another producer or an unknown window all answer false.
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
    // The pin's own decode bounds come first because they belong to this very word. With either
    // bound missing, the window stored for the slot's observation is used, and without that the
    // result is empty.
    if (auto const* source = word_anchor_source(slot); source && source->pin.decode_start && source->pin.decode_end)
        return SampleWindow { *source->pin.decode_start, *source->pin.decode_end };
    if (auto window = m_state.decode_windows.find(slot.observation); window != m_state.decode_windows.end())
        return window->second;
    return std::nullopt;
}

} // namespace palavo::ledger
