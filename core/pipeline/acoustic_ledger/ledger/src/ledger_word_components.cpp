/*
 * Builds and maintains the adjudication components, each holding the slot targets under judgement,
 * a hypothesis for them and the recogniser answers that support it. Slots and staged evidence
 * become hypotheses with pins, a decode window and completeness flags; smaller components are
 * merged into a wider one for a trial, and settled ones are split into single words when new
 * targets cut through them. Choices are kept as receipts, from which confirmed trials are later
 * read. The list is shared with the component index, so functions here that erase or insert
 * components first apply the pending order and let the index go.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/word_comparison.h>
#include <palavo/base/log.h>

#include <algorithm>

namespace palavo::ledger {

namespace {

constexpr std::string_view log_target = "palavo::acoustic_ledger";

template<typename T>
bool contains(std::vector<T> const& list, T const& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The pins' original texts joined by single spaces, when every pin has one.
std::optional<std::string> joined_original(std::vector<SourceWord> const& pins)
{
    // With no pins the result is an empty string, not nullopt, so a caller that needs pins must
    // check for them separately.
    std::string text;
    for (std::size_t i = 0; i < pins.size(); ++i) {
        if (!pins[i].original_text)
            return std::nullopt;
        if (i)
            text += ' ';
        text += *pins[i].original_text;
    }
    return text;
}

std::string joined_surface(std::vector<SourceWord> const& pins)
{
    std::string text;
    for (std::size_t i = 0; i < pins.size(); ++i) {
        if (i)
            text += ' ';
        text += pins[i].surface;
    }
    return text;
}

// The smallest range covering all that was added: 100 to 200 widened by 150 to 300 gives 100 to
// 300. A span nothing was added to reads as 0 to 0, so inside then holds only for a window
// starting at 0.
struct Span {
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> end;

    void widen(std::uint64_t s, std::uint64_t e)
    {
        start = start ? std::min(*start, s) : s;
        end = end ? std::max(*end, e) : e;
    }
    std::uint64_t lo() const { return start.value_or(0); }
    std::uint64_t hi() const { return end.value_or(0); }
    bool inside(SampleWindow const& window) const { return window.first <= lo() && hi() <= window.second; }
};

// The component's own-capture source: the same recogniser answer seen by two absorbed components.
bool same_source(WordHypothesis const& a, WordHypothesis const& b)
{
    if (a.family() != b.family() || a.backend != b.backend || !a.observation.occurrence.same_capture(b.observation.occurrence))
        return false;
    bool const same_answer = a.observation.request == b.observation.request && a.observation.generation == b.observation.generation;
    // For other families the request and generation are enough to identify the answer; Whisper
    // answers must also come from the same decode window.
    if (a.family() != ObservationProducer::Whisper)
        return same_answer;
    if (!a.decode || a.decode != b.decode)
        return false;
    // Producer requests decide when both sides have one. If only one side has it the two are kept
    // apart; if neither has, the request and generation decide.
    if (a.producer_request && b.producer_request)
        return *a.producer_request == *b.producer_request;
    return !a.producer_request && !b.producer_request && same_answer;
}

} // namespace

// Describes what the sources say about the targets. Each source slot becomes one pin, taken from
// its anchor record if there is one, else from a staged evidence word with the same range, else
// from the slot itself. The flags and the quality are then worked out over the range of targets
// and pins together.
WordHypothesis AcousticLedger::hypothesis(ObservationIdentity const& observation, std::vector<WordSlot> const& targets,
    std::vector<WordSlot> const& sources) const
{
    auto const evidence = word_evidence_input(observation);
    WordHypothesis h;
    h.observation = observation;
    h.targets = SlotTarget::from_slots(targets);

    for (auto const& slot : sources) {
        if (auto const* record = word_anchor_source(slot)) {
            auto const& anchor = record->pin;
            SourceWord word;
            word.lexical_position = record->word_index;
            if (anchor.decode_start && anchor.decode_end)
                word.decode = SampleWindow { *anchor.decode_start, *anchor.decode_end };
            word.sample_start = anchor.sample_start;
            word.sample_end = anchor.sample_end;
            word.surface = slot.text;
            word.confidence = slot.confidence;
            word.surface_rewritten = anchor.surface_rewritten;
            auto const anchor_words = label_words(anchor.text);
            // Staged evidence belongs to this observation, so it can supply original text only for
            // slots that came from the same one.
            if (evidence && slot.observation == observation) {
                std::vector<SourceWord const*> matches;
                for (auto const& staged : evidence->words) {
                    if (staged.sample_start == anchor.sample_start && staged.sample_end == anchor.sample_end
                        && staged.decode == word.decode && staged.surface == anchor.text)
                        matches.push_back(&staged);
                }
                // Two staged words that match equally well leave the original in doubt, so exactly
                // one match is needed.
                if (matches.size() == 1 && matches[0]->original_text) {
                    auto const original = label_words(*matches[0]->original_text);
                    // The word index counts words in the anchor text and fits the original only if
                    // both have the same number. With two words in each, index 1 picks the second;
                    // had the original three, the text would stay unset.
                    if (original.size() == anchor_words.size() && record->word_index < original.size())
                        word.original_text = std::string(original[record->word_index]);
                }
            }
            // An anchor whose surface was not rewritten is its own original, so its text can serve
            // when evidence gave none.
            if (!word.original_text && !anchor.surface_rewritten && record->word_index < anchor_words.size())
                word.original_text = std::string(anchor_words[record->word_index]);
            h.pins.push_back(std::move(word));
            continue;
        }
        if (evidence) {
            auto const& occurrence = observation.occurrence;
            auto const found = std::find_if(evidence->words.begin(), evidence->words.end(), [&](SourceWord const& staged) {
                // Staged ranges may reach past the occurrence, so they are clipped before the
                // comparison. With an occurrence of 1000 to 5000, a staged word of 900 to 1200
                // matches a slot of 1000 to 1200. The pin keeps the unclipped range.
                auto const start = std::max(staged.sample_start, occurrence.sample_start);
                auto const end = std::min(staged.sample_end, occurrence.sample_end);
                return start == slot.sample_start && end == slot.sample_end;
            });
            if (found != evidence->words.end()) {
                h.pins.push_back(*found);
                continue;
            }
        }
        std::optional<SampleWindow> decode;
        // A slot can come from another observation than the one passed in, so the window is looked
        // up by the slot's own.
        if (auto it = m_state.decode_windows.find(slot.observation); it != m_state.decode_windows.end())
            decode = it->second;
        h.pins.push_back(SourceWord::from_slot(slot, decode));
    }

    // The hypothesis gets a decode window only if all its pins share one. Pins from two windows
    // leave it unset, which also rules out complete and gives a quality of 0.
    if (!h.pins.empty() && h.pins.front().decode
        && std::all_of(h.pins.begin(), h.pins.end(), [&](SourceWord const& pin) { return pin.decode == h.pins.front().decode; }))
        h.decode = h.pins.front().decode;

    Span span;
    // The targets' ranges count as well as the pins', so a window that covers the new words but
    // not all of the audio being replaced does not pass as complete.
    for (auto const& slot : targets) {
        for (auto const& range : slot_source_ranges(slot))
            span.widen(range.sample_start, range.sample_end);
    }
    for (auto const& pin : h.pins)
        span.widen(pin.sample_start, pin.sample_end);

    if (evidence) {
        h.producer_request = evidence->producer_request;
        h.backend = evidence->backend;
        h.finality = evidence->finality;
        h.timing = evidence->timing;
    }
    // A pin of zero or negative length spoils the whole hypothesis, as does having no pins.
    bool const pins_ok = !h.pins.empty()
        && std::none_of(h.pins.begin(), h.pins.end(), [](SourceWord const& pin) { return pin.sample_start >= pin.sample_end; });
    bool const timed = h.timing == "capture_word_pins" || h.timing == "exact_sample_range";
    if (pins_ok && timed && h.decode && h.decode->first < h.decode->second && span.inside(*h.decode)) {
        auto const [ws, we] = *h.decode;
        h.complete = true;
        // Without staged evidence, boundaries count as complete only if each slot's exact range is
        // on record for its observation; being off by one sample is enough to fail.
        if (observation.producer == ObservationProducer::Whisper && !evidence) {
            h.acoustic_boundaries_complete = std::all_of(sources.begin(), sources.end(), [&](WordSlot const& slot) {
                auto it = m_state.word_decode_ranges.find(slot.observation);
                return it != m_state.word_decode_ranges.end()
                    && contains(it->second, std::pair(slot.sample_start, slot.sample_end));
            });
        } else {
            auto const& capture = observation.occurrence;
            h.acoustic_boundaries_complete = std::all_of(h.pins.begin(), h.pins.end(), [&](SourceWord const& pin) {
                // Other producers need audio before the word inside the window: with a window
                // starting at 1000, a word starting at 1000 fails and one at 1001 passes. Both
                // kinds must also pass the fence test.
                bool const onset = observation.producer == ObservationProducer::Whisper
                    ? decode_word_onset_complete(capture, ws, we, pin.sample_start)
                    : ws < pin.sample_start;
                return onset && !decode_word_fence_incomplete(capture, ws, we, pin.sample_start, pin.sample_end);
            });
        }
    }
    // The surface comes from the slots, while the original text comes from the pins and is unset
    // if one of them lacks it.
    h.surface = compose_label(sources);
    h.original_text = joined_original(h.pins);
    h.q = h.decode ? context_quality(span.lo(), span.hi(), h.decode->first, h.decode->second) : 0;
    return h;
}

// Narrows a hypothesis over several words to slot k. The result keeps the observation, backend and
// decode window, but its pins, text, flags and quality are for that word alone.
WordHypothesis AcousticLedger::project_word_hypothesis(WordHypothesis const& hypothesis, std::vector<WordSlot> const& slots,
    std::size_t k) const
{
    WordHypothesis out = hypothesis;
    // Used where no single pin can be tied to the word: the result then makes no claim about text
    // or completeness.
    auto const empty = [&out] {
        out.pins.clear();
        out.original_text.reset();
        out.surface.clear();
        out.complete = false;
        out.acoustic_boundaries_complete = false;
        out.q = 0;
    };
    if (k >= slots.size()) {
        // Callers project only onto words they hold; answer an empty hypothesis rather than abort.
        log::error(log_target, "word hypothesis projected onto word {} of {}", k, slots.size());
        out.targets.clear();
        empty();
        return out;
    }
    auto const target = SlotTarget::from(slots[k]);
    out.targets = { target };
    auto const found = std::find(hypothesis.targets.begin(), hypothesis.targets.end(), target);
    // Pins and targets are matched by position, which works only if there are equally many. Three
    // targets with three pins give the second target the second pin; two targets answered with
    // three words give an empty projection.
    if (hypothesis.pins.size() != hypothesis.targets.size() || found == hypothesis.targets.end()) {
        empty();
        return out;
    }
    auto const& pin = hypothesis.pins[std::size_t(found - hypothesis.targets.begin())];
    out.pins = { pin };
    out.original_text = pin.original_text;
    out.surface = pin.surface;
    Span span;
    span.widen(pin.sample_start, pin.sample_end);
    for (auto const& range : slot_source_ranges(slots[k]))
        span.widen(range.sample_start, range.sample_end);
    if (hypothesis.decode) {
        auto const [ws, we] = *hypothesis.decode;
        // Narrowing can lower completeness but never raise it, because the whole hypothesis must
        // have been complete as well.
        out.complete = span.inside(*hypothesis.decode) && ws < we && hypothesis.complete;
        out.acoustic_boundaries_complete = out.complete && hypothesis.acoustic_boundaries_complete;
        // Quality is measured again because a single word usually lies further from the window's
        // edges than the whole span did.
        out.q = context_quality(span.lo(), span.hi(), ws, we);
    } else {
        out.complete = false;
        out.acoustic_boundaries_complete = false;
        out.q = 0;
    }
    return out;
}

WordAdjudication AcousticLedger::component_for_sources(OccurrenceIdentity const& occurrence, std::vector<WordSlot> const& slots) const
{
    std::vector<WordAdjudication const*> absorbed;
    if (slots.empty())
        return compose_word_component(occurrence, slots, absorbed);
    auto const targets = SlotTarget::from_slots(slots);
    auto const& components = m_state.word_adjudication.components;
    // Both paths pick the components whose targets all lie inside the requested ones. The index
    // returns them by rank, which keeps the order the list is meant to have; the order matters
    // because the first trial receipt found is the one kept.
    if (word_component_index_active()) {
        for (auto k : word_components_inside(occurrence, targets))
            absorbed.push_back(&components[k]);
    } else {
        for (auto const& other : components) {
            if (other.occurrence == occurrence
                && std::all_of(other.targets.begin(), other.targets.end(), [&](SlotTarget const& t) { return contains(targets, t); }))
                absorbed.push_back(&other);
        }
    }
    return compose_word_component(occurrence, slots, absorbed);
}

// Builds a component for the slots from their own hypothesis and from the support of the absorbed
// components. An absorbed answer survives only if, joined across those components, it speaks for
// every target.
WordAdjudication AcousticLedger::compose_word_component(OccurrenceIdentity const& occurrence, std::vector<WordSlot> const& slots,
    std::vector<WordAdjudication const*> const& absorbed) const
{
    WordAdjudication component;
    component.occurrence = occurrence;
    component.targets = SlotTarget::from_slots(slots);
    if (slots.empty()) {
        log::error(log_target, "word component requested without slots");
        return component;
    }
    auto const& targets = component.targets;

    component.hypothesis = hypothesis(slots.front().observation, slots, slots);
    bool const one_observation = std::all_of(slots.begin(), slots.end(),
        [&](WordSlot const& slot) { return slot.observation == slots.front().observation; });
    // Slots from several observations have no single answer behind them, so the hypothesis built
    // on the first slot's observation cannot count as complete or give an original text.
    if (!one_observation) {
        component.hypothesis.original_text.reset();
        component.hypothesis.complete = false;
        component.hypothesis.acoustic_boundaries_complete = false;
    }
    for (auto const* other : absorbed) {
        // The first absorbed receipt stays, while the flags below are set if any absorbed
        // component had them, so an earlier attempt is not forgotten when components merge.
        if (!component.trial_receipt && other->trial_receipt)
            component.trial_receipt = other->trial_receipt;
        component.decode_windows.insert(other->decode_windows.begin(), other->decode_windows.end());
        component.unresolved = component.unresolved || other->unresolved;
        component.trial_attempted = component.trial_attempted || other->trial_attempted;
        component.fresh_decode_attempted = component.fresh_decode_attempted || other->fresh_decode_attempted;
    }

    struct Entry {
        WordHypothesis hypothesis;
        std::vector<SlotTarget> targets;
    };
    // Gathers the parts of one recogniser answer that were stored in different components. If
    // components for words 1 and 2 both hold the same answer, it becomes one entry with both pins
    // and both targets.
    std::vector<Entry> merged;
    for (auto const* other : absorbed) {
        for (auto& h : other->support()) {
            auto entry = std::find_if(merged.begin(), merged.end(), [&](Entry const& e) { return same_source(e.hypothesis, h); });
            if (entry == merged.end()) {
                merged.push_back({ std::move(h), other->targets });
                continue;
            }
            // A joined answer is only as complete as its weakest part.
            entry->hypothesis.complete = entry->hypothesis.complete && h.complete;
            entry->hypothesis.acoustic_boundaries_complete = entry->hypothesis.acoustic_boundaries_complete && h.acoustic_boundaries_complete;
            for (auto const& pin : h.pins) {
                // The same pin can be seen from more than one component; a second copy would
                // repeat the word in the joined text.
                if (!contains(entry->hypothesis.pins, pin))
                    entry->hypothesis.pins.push_back(pin);
            }
            for (auto const& target : other->targets) {
                if (!contains(entry->targets, target))
                    entry->targets.push_back(target);
            }
        }
    }

    Span slot_span;
    for (auto const& slot : slots) {
        for (auto const& range : slot_source_ranges(slot))
            slot_span.widen(range.sample_start, range.sample_end);
    }
    for (auto& entry : merged) {
        // An answer known for only some of the words says nothing about the rest and cannot
        // support the whole component.
        if (!std::all_of(targets.begin(), targets.end(), [&](SlotTarget const& t) { return contains(entry.targets, t); }))
            continue;
        auto& h = entry.hypothesis;
        // Pins were collected in the order of the components, so they are put in time order before
        // the texts are joined. Words sharing one range follow their lexical position.
        std::stable_sort(h.pins.begin(), h.pins.end(), [](SourceWord const& a, SourceWord const& b) {
            return std::tie(a.sample_start, a.sample_end, a.lexical_position) < std::tie(b.sample_start, b.sample_end, b.lexical_position);
        });
        bool overlapping = false;
        for (std::size_t i = 1; i < h.pins.size() && !overlapping; ++i) {
            auto const& a = h.pins[i - 1];
            auto const& b = h.pins[i];
            // Several words may share one anchor range, which is allowed if their lexical
            // positions rise. Two pins at 100 to 200 with positions 0 and 1 pass; 100 to 200
            // followed by 150 to 250 overlaps and drops the answer. Ranges that merely touch are
            // fine.
            bool const stacked = a.sample_start == b.sample_start && a.sample_end == b.sample_end && a.lexical_position
                && b.lexical_position && *a.lexical_position < *b.lexical_position;
            overlapping = a.sample_end > b.sample_start && !stacked;
        }
        if (overlapping)
            continue;
        h.original_text = joined_original(h.pins);
        h.surface = joined_surface(h.pins);
        h.targets = targets;
        // Starts from the slots' own source ranges, so the answer's window must cover the audio of
        // all slots, not just that of its pins.
        Span span = slot_span;
        for (auto const& pin : h.pins)
            span.widen(pin.sample_start, pin.sample_end);
        // The parts were judged over smaller spans, so a complete answer must prove itself again
        // on the wider one. This has to come before the boundary flag, which depends on it.
        if (h.complete)
            h.complete = h.decode && span.inside(*h.decode);
        h.acoustic_boundaries_complete = h.acoustic_boundaries_complete && h.complete;
        h.q = h.decode ? context_quality(span.lo(), span.hi(), h.decode->first, h.decode->second) : 0;
        component.observe(std::move(h));
    }
    // With no support left over, the component's own hypothesis becomes its first evidence,
    // provided its original text is known.
    if (component.live.empty() && component.decodes.empty() && component.hypothesis.original_text)
        component.observe(component.hypothesis);
    return component;
}

// Makes sure one component covers exactly the slots and returns its position. A component already
// matching is returned as it is; otherwise a merged one replaces those it overlaps and goes to the
// end. The index passed in is read against the list after pending moves are applied.
std::size_t AcousticLedger::group_word_trial_component(std::size_t index, std::vector<WordSlot> const& slots)
{
    order_word_components();
    forget_word_component_index();
    auto& components = m_state.word_adjudication.components;
    auto const targets = SlotTarget::from_slots(slots);
    if (index < components.size() && components[index].targets == targets)
        return index;
    if (slots.empty() || index >= components.size()) {
        log::error(log_target, "word trial component {} of {} requested for {} slots", index, components.size(), slots.size());
        // The index is handed back unchanged, so in this case it need not refer to a component for
        // these slots or even to an existing one.
        return index;
    }
    // Must run before the erase, since it reads the occurrence and the support from components
    // about to be removed.
    auto component = component_for_sources(components[index].occurrence, slots);
    // Removal reaches further than absorption: sharing a single target is enough. No other
    // component of the occurrence is left holding one of the new targets.
    std::erase_if(components, [&](WordAdjudication const& other) {
        return other.occurrence == component.occurrence
            && std::any_of(other.targets.begin(), other.targets.end(), [&](SlotTarget const& t) { return contains(targets, t); });
    });
    components.push_back(std::move(component));
    return components.size() - 1;
}

// Stores a receipt of a choice between the current words and a candidate, whether or not it was
// accepted. Confirmed trials are later read from these receipts by their reason, so the reason
// text matters beyond logging.
void AcousticLedger::record_word_choice(ObservationIdentity const& observation, std::vector<WordSlot> const& current,
    std::vector<WordSlot> const& candidate, std::string_view reason, bool accepted)
{
    WordChoiceReceipt receipt;
    receipt.observation = observation;
    receipt.targets = SlotTarget::from_slots(current);
    if (word_component_index_active()) {
        // Support is copied from the first component with exactly the same targets in the same
        // order; without one the receipt's support is left unfilled.
        if (auto const found = first_word_component(receipt.targets))
            receipt.support = m_state.word_adjudication.components[*found].support();
    } else {
        for (auto const& component : m_state.word_adjudication.components) {
            if (component.targets == receipt.targets) {
                receipt.support = component.support();
                break;
            }
        }
    }
    receipt.source_ranges = word_source_ranges(current);
    receipt.candidate = hypothesis(observation, current, candidate);
    // This is the text that stands after the choice: the candidate if accepted, otherwise the
    // words already there.
    receipt.selected_label = compose_label(accepted ? candidate : current);
    receipt.reason = std::string(reason);
    receipt.accepted = accepted;
    m_state.word_adjudication.word_choices.push_back(std::move(receipt));
}

// Breaks settled components that the targets only partly cover into one component per word, so the
// covered words can be handled without the others. Returns nullopt when done or when nothing
// needed splitting, otherwise the reason for refusing. All checks run before the first split, so a
// refusal leaves every component whole.
std::optional<std::string_view> AcousticLedger::split_settled_word_components(ObservationIdentity const& observation,
    std::vector<SlotTarget> const& targets)
{
    auto& components = m_state.word_adjudication.components;
    auto const& occurrence = observation.occurrence;
    if (word_component_index_active()) {
        // Only a settled component of the occurrence that the targets cut in part can be split or refuse.
        bool cut = false;
        for (auto const& target : targets) {
            for (auto k : word_components_with(target)) {
                auto const& component = components[k];
                cut = cut
                    || (!component.unresolved && !component.open_trial && component.occurrence == occurrence
                        && !std::all_of(component.targets.begin(), component.targets.end(),
                            [&](SlotTarget const& t) { return contains(targets, t); }));
            }
        }
        // Leaving here keeps the index in use, which spares a rebuild in the case where no
        // component is cut.
        if (!cut)
            return std::nullopt;
        order_word_components();
        forget_word_component_index();
    }
    struct Split {
        std::size_t index;
        std::vector<WordSlot> settled;
    };
    std::vector<Split> splits;
    std::size_t projected = components.size();
    std::vector<WordSlot> committed;
    bool committed_read = false;
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto const& component = components[i];
        if (component.unresolved || component.open_trial || component.occurrence != occurrence)
            continue;
        auto const inside = std::count_if(component.targets.begin(), component.targets.end(),
            [&](SlotTarget const& t) { return contains(targets, t); });
        // A component fully outside the targets is not affected, and one fully inside can be taken
        // as a whole, so neither is split.
        if (inside == 0 || std::size_t(inside) == component.targets.size())
            continue;
        for (std::size_t j = 0; j < components.size(); ++j) {
            if (j == i || components[j].occurrence != occurrence)
                continue;
            // If another component of the occurrence shares a target, single-word pieces would
            // give that target two owners, so the split is refused.
            if (std::any_of(component.targets.begin(), component.targets.end(),
                    [&](SlotTarget const& t) { return contains(components[j].targets, t); }))
                return "overlapping_adjudication_scope";
        }
        // Committed slots are read at most once, and only if some component really is cut.
        if (!committed_read) {
            committed = slots_of(occurrence);
            committed_read = true;
        }
        Split split { i, {} };
        for (auto const& slot : committed) {
            if (contains(component.targets, SlotTarget::from(slot)))
                split.settled.push_back(slot);
        }
        // Each target must still match a committed slot, as the pieces are built from those. If
        // one of three targets has no slot left, the whole request is refused, as it is for a slot
        // with a coarse source.
        if (split.settled.size() != component.targets.size()
            || std::any_of(split.settled.begin(), split.settled.end(), [&](WordSlot const& slot) { return coarse_word_source(slot); }))
            return "partial_adjudication_scope";
        // One component goes and one per word arrives: splitting a three-word component in a list
        // of 10 gives 12. The sum runs over all planned splits, so the limit holds for the final
        // list.
        projected = projected - 1 + split.settled.size();
        if (projected > WordAdjudicationState::max_components)
            return "evidence_capacity";
        splits.push_back(std::move(split));
    }
    // Runs from the highest index down, because an erase shifts only what lies behind it. With
    // splits at 1 and 4, removing 4 first leaves index 1 correct, and the pieces added at the end
    // disturb neither.
    for (auto it = splits.rbegin(); it != splits.rend(); ++it) {
        auto const component = std::move(components[it->index]);
        components.erase(components.begin() + std::ptrdiff_t(it->index));
        for (std::size_t k = 0; k < it->settled.size(); ++k) {
            WordAdjudication piece;
            piece.occurrence = component.occurrence;
            piece.targets = { SlotTarget::from(it->settled[k]) };
            piece.hypothesis = project_word_hypothesis(component.hypothesis, it->settled, k);
            // The committed text replaces the projected surface, which is empty when the pins
            // could not be matched to the words.
            piece.hypothesis.surface = it->settled[k].text;
            // The pieces keep one projection per supporting hypothesis, even an empty one, so each
            // still shows how many answers stood behind the whole.
            for (auto const& h : component.live)
                piece.live.push_back(project_word_hypothesis(h, it->settled, k));
            for (auto const& h : component.decodes)
                piece.decodes.push_back(project_word_hypothesis(h, it->settled, k));
            piece.decode_windows = component.decode_windows;
            piece.unresolved = component.unresolved;
            piece.trial_attempted = component.trial_attempted;
            piece.fresh_decode_attempted = component.fresh_decode_attempted;
            piece.open_trial = component.open_trial;
            piece.trial_receipt = component.trial_receipt;
            components.push_back(std::move(piece));
        }
    }
    return std::nullopt;
}

std::vector<WordFinality> AcousticLedger::word_finality(OccurrenceIdentity const& occurrence) const
{
    // Callers receive the list in order, so pending moves are applied first.
    order_word_components();
    std::vector<WordFinality> finalities;
    for (auto const& component : m_state.word_adjudication.components) {
        if (component.occurrence == occurrence)
            finalities.push_back({ component.targets, component.hypothesis, component.unresolved, component.trial_receipt });
    }
    for (auto const& deferred : m_state.word_adjudication.deferred_anchor_words) {
        // Deferred anchor words belong to no component yet; they are reported as unresolved and
        // without a trial receipt.
        if (deferred.occurrence == occurrence)
            finalities.push_back({ { deferred.slot_target }, deferred.hypothesis, true, std::nullopt });
    }
    return finalities;
}

bool AcousticLedger::words_unsettled(OccurrenceIdentity const& occurrence) const
{
    auto const& words = m_state.word_adjudication;
    // Only open trials and deferred words count here; a component that is merely marked unresolved
    // does not. The order of the list makes no difference, so it is not applied first.
    return std::any_of(words.components.begin(), words.components.end(),
               [&](WordAdjudication const& c) { return c.occurrence == occurrence && c.open_trial; })
        || std::any_of(words.deferred_anchor_words.begin(), words.deferred_anchor_words.end(),
            [&](DeferredAnchorWord const& d) { return d.occurrence == occurrence; });
}

std::vector<ConfirmedWordTrial> AcousticLedger::confirmed_word_trials(OccurrenceIdentity const& occurrence) const
{
    std::vector<ConfirmedWordTrial> trials;
    for (auto const& choice : m_state.word_adjudication.word_choices) {
        // The reason must match the text given to record_word_choice exactly. Receipts come out in
        // the order they were recorded.
        if (choice.reason != "trial_confirmed" || choice.observation.occurrence != occurrence)
            continue;
        ConfirmedWordTrial trial { choice.observation, choice.targets, choice.source_ranges, {} };
        // The words come from the selected label, so the trial reports the text that won, which
        // may have another number of words than it has targets.
        for (auto word : label_words(choice.selected_label))
            trial.output_words.emplace_back(word);
        trials.push_back(std::move(trial));
    }
    return trials;
}

void AcousticLedger::close_word_components(OccurrenceIdentity const& occurrence)
{
    // The erase shifts positions, so the pending order is applied and the index let go beforehand.
    order_word_components();
    forget_word_component_index();
    std::erase_if(m_state.word_adjudication.components, [&](WordAdjudication const& c) { return c.occurrence == occurrence; });
    // Once the receipts are gone, confirmed_word_trials returns nothing for this occurrence, so
    // read the trials before closing. Deferred anchor words are not removed here.
    std::erase_if(m_state.word_adjudication.word_choices,
        [&](WordChoiceReceipt const& r) { return r.observation.occurrence == occurrence; });
}

} // namespace palavo::ledger
