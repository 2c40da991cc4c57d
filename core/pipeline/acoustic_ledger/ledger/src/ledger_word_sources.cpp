/*
 * Decides whether a candidate reading of some words may replace the current one, and files the
 * evidence behind the decision. Early checks refuse or pass over observations that do not belong
 * here. The rest take the matching component out of m_state, measure the support it already holds,
 * file the new hypothesis in it, and derive agreement, verdict and reason from both. The order
 * matters, because observe changes the very support that the earlier questions are about. On the
 * full path the component goes back at the end of the list and a receipt is stored with the
 * outcome.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/word_comparison.h>
#include <palavo/energy/capture_energy.h>

#include "ordered_ranges.h"

#include <algorithm>
#include <set>

namespace palavo::ledger {

namespace {

constexpr std::uint8_t keep = 0;
constexpr std::uint8_t accept = 1;
// Differs from keep in that nothing has been recorded: the function returns it before any receipt
// is written or component touched, whereas keep comes with a recorded word choice.
constexpr std::uint8_t not_adjudicated = 2;
// Inclusive bound on q: 500'000 counts as strong, 499'999 does not and needs strong support from
// another hypothesis when it changes the text.
constexpr std::uint32_t strong_context = 500'000;

bool witness_open(WordSlot const& slot)
{
    return std::holds_alternative<SlotWitness::Unwitnessed>(slot.witness.value)
        || std::holds_alternative<SlotWitness::Absent>(slot.witness.value);
}

bool adjudicated_elsewhere(ObservationProducer producer)
{
    return producer == ObservationProducer::CloudLive || producer == ObservationProducer::Lexicon
        || producer == ObservationProducer::Formatter || producer == ObservationProducer::ManualHuman;
}

// Two missing texts are not the same text, so hypotheses without original text cannot support each
// other.
bool same_text(std::optional<std::string> const& a, std::optional<std::string> const& b)
{
    return a && b && label_equal(*a, *b);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

} // namespace

// Returns keep, accept or not_adjudicated. The cur slots define the targets that identify the
// component, so the same words in another grouping lead to a different component.
std::uint8_t AcousticLedger::adjudicate_word_sources(ObservationIdentity const& observation, std::vector<WordSlot> const& cur,
    std::vector<WordSlot> const& cand)
{
    auto const evidence = word_evidence_input(observation);
    auto const n = cur.size();
    auto const m = cand.size();
    std::vector<SlotTarget> targets;
    for (auto const& slot : cur)
        targets.push_back(SlotTarget::from(slot));
    // Refusals made through this helper leave a choice with their reason but no support or
    // hypothesis. Once the component has been taken out, put_back must run first, or its evidence
    // would be lost.
    auto early = [&](std::string_view reason) {
        record_word_choice(observation, cur, cand, reason, false);
        return keep;
    };
    auto const producer = observation.producer;

    // The measured speech of the observation's capture, when Silero measured it.
    auto const* speech = m_state.speech_evidence ? &*m_state.speech_evidence : nullptr;
    bool const silero = speech && speech->availability.kind() == energy::AcousticAvailability::Kind::Observed
        && speech->producer == "silero_boundaries";

    // A trial's answer counts only for exactly the targets the trial was opened on, in the same
    // order.
    if (evidence && evidence->trial && evidence->trial->targets != targets)
        return early("trial_target_mismatch");

    // One slot that is not coarse makes the whole comparison fine. An empty cur gives false and is
    // turned away further down.
    bool const fine = std::any_of(cur.begin(), cur.end(), [&](WordSlot const& slot) { return !coarse_word_source(slot); });

    bool dictation_match = false;
    if (!fine && n == 1 && m == 1 && producer == ObservationProducer::AppleDictation) {
        auto const& slot = cur[0];
        bool ok = slot.producer == ObservationProducer::Whisper && witness_open(slot) && slot.sample_start == cand[0].sample_start
            && slot.sample_end == cand[0].sample_end && evidence && evidence->words.size() == 1 && evidence->words[0].decode;
        if (ok) {
            auto const& word = evidence->words[0];
            auto const [ds, de] = *word.decode;
            // The decode window must enclose the staged word strictly on both sides but may touch
            // the slot's edges. With a window of 1000 to 9000, a word at 2000 to 8000 passes,
            // while one starting at 1000 fails.
            ok = ds < word.sample_start && slot.sample_end <= de && word.sample_end < de && ds <= slot.sample_start;
        }
        dictation_match = ok && silero
            && speech->identity.matches(observation.occurrence.session, observation.occurrence.capture_epoch)
            && std::any_of(speech->ranges.begin(), speech->ranges.end(),
                [&](auto const& range) { return ranges_overlap(range.sample_start, range.sample_end, slot.sample_start, slot.sample_end); });
    }

    auto const cur_label = compose_label(cur);
    auto const cand_label = compose_label(cand);
    // Polarity means that the two labels differ in negation. It blocks several routes to agreement
    // below, and for coarse words it is also one of the two ways to be adjudicated here at all.
    bool const polarity = fine ? negation_contexts(cur_label) != negation_contexts(cand_label)
                               : coarse_polarity_disagrees(cur_label, cand_label);
    if (n == 0)
        return not_adjudicated;
    if (!fine && !dictation_match && !polarity)
        return not_adjudicated;
    if (adjudicated_elsewhere(producer)
        || std::any_of(cur.begin(), cur.end(), [](WordSlot const& slot) { return adjudicated_elsewhere(slot.producer); }))
        return not_adjudicated;

    auto const is_target = [&](SlotTarget const& t) { return std::find(targets.begin(), targets.end(), t) != targets.end(); };
    for (auto const& group : m_deps.words->unresolved_word_target_groups(*this, observation.occurrence)) {
        // A contested group must be judged whole. For a group of A and B, targets of A alone give
        // 1 of 2 and are refused, while A, B and C cover it and pass.
        auto const inside = std::count_if(group.begin(), group.end(), is_target);
        if (inside > 0 && std::size_t(inside) < group.size())
            return early("partial_adjudication_scope");
    }
    if (auto refusal = split_settled_word_components(observation, targets))
        return early(*refusal);

    // Asked before the component is moved out and before the hypothesis is filed, since the answer
    // depends on components in the list having no decodes for these slots.
    bool const provisional = m_deps.words->provisional_apple_revision(*this, observation, cur);
    auto h = hypothesis(observation, cur, cand);
    // A dictation match stands in for h.complete here, but not for the source scope itself.
    bool const scope_complete = m_deps.words->asr_source_scope_complete(*this, observation, cur) && (dictation_match || h.complete);
    bool speech_range_agreement = dictation_match;
    if (!speech_range_agreement && producer == ObservationProducer::AppleDictation && scope_complete && n == m
        && h.acoustic_boundaries_complete && silero) {
        speech_range_agreement = true;
        for (std::size_t j = 0; j < n && speech_range_agreement; ++j) {
            // Slots are compared pairwise, so one word that fails ends the agreement for the whole
            // phrase. A single speech range has to overlap both the current and the candidate word
            // of a pair; two ranges that touch one each are not enough.
            speech_range_agreement = cur[j].producer == ObservationProducer::Whisper && witness_open(cur[j])
                && word_anchor_identity(cur[j]) && word_anchor_identity(cand[j]) && same_anchored_word(cur[j], cand[j])
                && std::any_of(speech->ranges.begin(), speech->ranges.end(), [&](auto const& range) {
                       return ranges_overlap(range.sample_start, range.sample_end, cur[j].sample_start, cur[j].sample_end)
                           && ranges_overlap(range.sample_start, range.sample_end, cand[j].sample_start, cand[j].sample_end);
                   });
        }
    }

    // The component is taken out of the list and put back at its end.
    auto& components = m_state.word_adjudication.components;
    bool const indexed = word_component_index_active();
    WordAdjudication component;
    // The list size means that the component is new and has no old place. With the index active, a
    // component that was found leaves a moved-from entry at this position until put_back runs.
    std::size_t taken_from = components.size();
    auto put_back = [&] {
        if (indexed)
            place_word_component_last(taken_from, std::move(component));
        else
            components.push_back(std::move(component));
    };
    if (indexed) {
        if (auto const found = first_word_component(targets)) {
            taken_from = *found;
            component = std::move(components[taken_from]);
        } else {
            // Tested before a component is built and before narrower ones are dropped, so a full
            // list refuses new targets even when the merge would have freed room.
            if (components.size() >= WordAdjudicationState::max_components)
                return early("evidence_capacity");
            component = component_for_sources(observation.occurrence, cur);
            if (!word_components_inside(observation.occurrence, targets).empty()) {
                order_word_components();
                // Components of this occurrence whose targets lie wholly within the new ones are
                // replaced by the wider component. Erasing shifts positions, so the index is
                // forgotten and taken_from is set to the new size.
                std::erase_if(components, [&](WordAdjudication const& c) {
                    return std::all_of(c.targets.begin(), c.targets.end(), is_target) && c.occurrence == observation.occurrence;
                });
                forget_word_component_index();
                taken_from = components.size();
            }
        }
    } else if (auto it = std::find_if(components.begin(), components.end(), [&](WordAdjudication const& c) { return c.targets == targets; });
               it != components.end()) {
        component = std::move(*it);
        components.erase(it);
    } else {
        if (components.size() >= WordAdjudicationState::max_components)
            return early("evidence_capacity");
        component = component_for_sources(observation.occurrence, cur);
        std::erase_if(components, [&](WordAdjudication const& c) {
            return std::all_of(c.targets.begin(), c.targets.end(), is_target) && c.occurrence == observation.occurrence;
        });
    }

    auto const family = h.family();
    // Live results from one producer must advance in generation. If the newest filed one is
    // generation 5, then 5 and 4 are both refused and 6 goes on.
    if (family == ObservationProducer::Apple && !component.live.empty()
        && component.live.back().observation.producer == producer && component.live.back().observation.generation >= observation.generation) {
        put_back();
        return early("stale_apple_generation");
    }

    bool const trial_evidence = evidence && evidence->trial;
    bool const trial_bound = trial_evidence && component.open_trial == evidence->trial && evidence->trial->targets == targets;

    auto const& cand_text = h.original_text;
    // Filing the hypothesis changes the component's live and decoded ones, never its own.
    auto const& old = component.hypothesis;
    bool const text_change = cand_text && old.original_text && !label_equal(*cand_text, *old.original_text);

    // What the support held before the hypothesis was filed, read in place: the decode windows agreeing with
    // it, a strong context for a changed text, and an earlier decode of the old text (against a respelling).
    // Only a bound trial needs the whole list, to compare with the newest live hypothesis after filing.
    std::set<SampleWindow> agreeing;
    // The two questions exclude each other: a weak changed text needs strong backing, while a
    // strong one is checked for an earlier decode that still favours the old text.
    bool const ask_context = family == ObservationProducer::Whisper && text_change && h.q < strong_context;
    bool const ask_rival = family == ObservationProducer::Whisper && text_change && h.q >= strong_context && old.decode;
    bool strong_support = false;
    bool rival_decode = false;
    component.any_support([&](WordHypothesis const& s) {
        bool const whisper = s.family() == ObservationProducer::Whisper;
        // Windows are kept as a set, so two hypotheses from the same decode window count as one
        // piece of support.
        if (whisper && s.complete && s.acoustic_boundaries_complete && s.decode && same_text(s.original_text, cand_text))
            agreeing.insert(*s.decode);
        if (ask_context && !strong_support)
            strong_support = s.q >= strong_context && same_text(s.original_text, cand_text);
        if (ask_rival && !rival_decode)
            rival_decode = whisper && s.complete && s.decode != old.decode && same_text(s.original_text, old.original_text);
        // The callback only gathers facts, and returning false keeps the walk going to the end of
        // the support.
        return false;
    });
    // Copied before filing so that the new hypothesis cannot be found in the list as its own
    // confirmation.
    std::vector<WordHypothesis> const support = trial_bound ? component.support() : std::vector<WordHypothesis> {};

    // Must be asked before observe, which would make the decode look already seen. For other
    // families freshness rests on the result of observe alone.
    bool const not_seen = family == ObservationProducer::Whisper ? !component.has_decode(h.observation.occurrence, h.decode) : true;
    bool const filed = component.observe(h);
    bool const fresh = not_seen && filed;

    WordHypothesis const* last = component.live.empty() ? nullptr : &component.live.back();
    bool const same_label = label_equal(h.surface, cur_label);
    // A differing live text contradicts the candidate if it is fully bounded, or if the labels
    // disagree in negation even when the live word is incomplete.
    bool const apple_contradiction = last && last->original_text && cand_text && !label_equal(*last->original_text, *cand_text)
        && ((last->complete && last->acoustic_boundaries_complete) || polarity);
    // One agreeing window is enough when the newest live text says the same. Without that, two
    // distinct windows are needed and the live text must not contradict them.
    bool const repeated_support = cand_text
        && ((last && same_text(last->original_text, cand_text) && !agreeing.empty()) || (agreeing.size() >= 2 && !apple_contradiction));
    // Confirms a trial through support that was there before it: a fully bounded Whisper
    // hypothesis from a different decode window, or the live hypothesis that is still the newest
    // after filing.
    bool const corroborated = trial_bound && fresh && scope_complete && h.acoustic_boundaries_complete && cand_text
        && std::any_of(support.begin(), support.end(), [&](WordHypothesis const& s) {
               if (!same_text(s.original_text, cand_text))
                   return false;
               if (s.family() == ObservationProducer::Whisper)
                   return s.complete && s.acoustic_boundaries_complete && s.decode != h.decode;
               return s.family() == ObservationProducer::Apple && last && s == *last;
           });
    // A candidate with incomplete boundaries may not displace words of which at least one is
    // already complete.
    bool const complete_current_word = !h.acoustic_boundaries_complete
        && std::any_of(cur.begin(), cur.end(), [&](WordSlot const& slot) { return complete_word_slot(slot); });
    bool context_backed = true;
    if (ask_context)
        context_backed = strong_support;

    bool open_fences = false;
    if (scope_complete && fresh && h.acoustic_boundaries_complete && cand_text && !polarity && old.decode) {
        auto const [ws, we] = *old.decode;
        // If the old decode window cut into one of its own pinned words, its text is open to
        // replacement by a fresh, fully bounded candidate of the same polarity.
        open_fences = std::any_of(old.pins.begin(), old.pins.end(), [&](SourceWord const& pin) {
            return !decode_word_onset_complete(observation.occurrence, ws, we, pin.sample_start)
                || decode_word_fence_incomplete(observation.occurrence, ws, we, pin.sample_start, pin.sample_end);
        });
    }

    // Covers a single word that a weak decode may have misspelt near the edge of its window. This
    // gathers the cheap conditions; the blocks below can only turn the result back to false.
    bool respelling = scope_complete && !trial_evidence && fresh && family == ObservationProducer::Whisper
        && h.acoustic_boundaries_complete && h.q >= strong_context && text_change && n == 1 && m == 1 && !polarity
        && !apple_contradiction && cand_text && old.original_text && old.decode && !old.pins.empty()
        && count_label_words(*cand_text) == 1 && count_label_words(*old.original_text) == 1;
    if (respelling) {
        auto const [ws, we] = *old.decode;
        std::uint64_t wmin = old.pins.front().sample_start;
        std::uint64_t wmax = old.pins.front().sample_end;
        for (auto const& pin : old.pins) {
            wmin = std::min(wmin, pin.sample_start);
            wmax = std::max(wmax, pin.sample_end);
        }
        // Picks the window edge nearer to the pinned words. For a window of 0 to 16000 and pins of
        // 12000 to 15000 the gaps are 1000 and 12000, so the end is chosen; equal gaps choose the
        // start.
        bool const toward_end = saturating_sub(we, wmax) < saturating_sub(wmin, ws);
        auto const a = respelled_toward_fence(toward_end, *cand_text);
        auto const b = respelled_toward_fence(toward_end, *old.original_text);
        auto const longer = std::max(a.size(), b.size());
        std::size_t common = 0;
        while (common < a.size() && common < b.size() && a[common] == b[common])
            ++common;
        // At most a third of the longer form, rounded down, may follow the common prefix on either
        // side. Two forms of length 6 sharing 4 characters pass with 2 left over, but sharing 3
        // they fail. Forms shorter than 3 are not compared this way.
        respelling = longer >= 3 && a.size() - common <= longer / 3 && b.size() - common <= longer / 3
            && old.family() == ObservationProducer::Whisper && old.q < strong_context && old.decode != h.decode;
    }
    if (respelling)
        respelling = !rival_decode;
    if (respelling) {
        // Collects what Apple sources and live hypotheses heard for these targets, as a witness
        // apart from the two decodes.
        std::vector<std::string> independent;
        for (auto const& alternative : m_state.slot_alternatives) {
            auto const p = alternative.observation.producer;
            if (p != ObservationProducer::Apple && p != ObservationProducer::AppleDictation)
                continue;
            if (std::any_of(alternative.sources.begin(), alternative.sources.end(),
                    [&](WordSlot const& slot) { return is_target(SlotTarget::from(slot)); }))
                independent.push_back(alternative.candidate);
        }
        for (auto const& live : component.live) {
            if (live.original_text)
                independent.push_back(*live.original_text);
        }
        std::erase_if(independent, [](std::string const& label) { return count_label_words(label) != 1; });
        // At least one single-word witness must back the new spelling and none may back the old
        // one, so an empty list rejects the respelling.
        respelling = std::any_of(independent.begin(), independent.end(), [&](auto const& l) { return label_equal(l, *cand_text); })
            && std::none_of(independent.begin(), independent.end(), [&](auto const& l) { return label_equal(l, *old.original_text); });
    }

    bool const provisional_revision = provisional && fresh;
    bool const agreement = speech_range_agreement || open_fences || respelling || provisional_revision || corroborated
        || (scope_complete && !trial_evidence && repeated_support && h.acoustic_boundaries_complete && fresh && context_backed);

    std::uint8_t verdict = keep;
    std::string_view reason;
    // An incomplete scope also counts as decided, which ends the choice with keep unless a
    // provisional revision overrides it.
    bool const decided = open_fences || respelling || speech_range_agreement || provisional_revision || !scope_complete;
    if (decided) {
        reason = provisional_revision ? "apple_provisional_revision"
            : !scope_complete         ? "incomplete_source_scope"
            : speech_range_agreement  ? "independent_same_speech_range"
            : open_fences             ? "live_complete_fences"
                                      : "window_position";
        verdict = provisional_revision || scope_complete ? accept : keep;
    } else if (complete_current_word) {
        reason = "incomplete_acoustic_boundary";
    } else if (trial_evidence) {
        reason = corroborated ? "trial_confirmed" : "trial_unresolved";
        verdict = corroborated ? accept : keep;
    } else if (!context_backed) {
        reason = "outside_publication_band";
    } else if (polarity && !agreement) {
        reason = "negation_requires_lexical_evidence";
    } else if (same_label) {
        reason = "same_label_evidence";
        bool same_ranges = n == m;
        for (std::size_t i = 0; i < n && same_ranges; ++i)
            same_ranges = cur[i].sample_start == cand[i].sample_start && cur[i].sample_end == cand[i].sample_end;
        // The same label can be accepted without new agreement if the ranges are identical, the
        // text has not changed and no dispute is open. It reads unresolved as it stood before the
        // update below.
        verdict = agreement || (same_ranges && !component.unresolved && cand_text && !text_change) ? accept : keep;
    } else if (agreement) {
        reason = "source_agreement";
        verdict = accept;
    } else {
        bool const one_range = n == 1 && m == 1 && cur[0].sample_start == cand[0].sample_start && cur[0].sample_end == cand[0].sample_end;
        reason = one_range ? "lexical_disagreement" : "partition_requires_lexical_evidence";
    }

    // A live text that departs from the component's own while a complete Whisper hypothesis is on
    // file reopens the question.
    bool const whisper_pending = family == ObservationProducer::Apple && cand_text
        && !(old.original_text && label_equal(*cand_text, *old.original_text))
        && component.any_support([](WordHypothesis const& s) { return s.family() == ObservationProducer::Whisper && s.complete; });
    bool const whisper_unsettled = same_label && last && last->original_text && !same_text(cand_text, last->original_text)
        && family == ObservationProducer::Whisper && scope_complete;
    if (whisper_pending || whisper_unsettled || (scope_complete && (!same_label || text_change) && !agreement))
        component.unresolved = true;
    // Runs after the marking above, so agreement settles the component even when one of those
    // conditions held.
    if (agreement) {
        component.unresolved = false;
        component.trial_attempted = false;
        // A trial's own answer leaves open_trial in place, because close_word_trial finds the
        // component by it and attaches the receipt there.
        if (!trial_evidence)
            component.open_trial.reset();
    }

    WordChoiceReceipt receipt;
    receipt.observation = observation;
    receipt.targets = targets;
    receipt.source_ranges = word_source_ranges(cur);
    // From here cand_text refers to a moved-from hypothesis, so everything that reads it has to
    // come earlier.
    receipt.candidate = std::move(h);
    receipt.support = component.support();
    receipt.selected_label = verdict == accept ? cand_label : cur_label;
    receipt.reason = std::string(reason);
    receipt.accepted = verdict == accept;
    // May be false on an accepted choice, as when an identical label and range is confirmed
    // without agreement.
    receipt.lexical_resolved = agreement;
    put_back();
    m_state.word_adjudication.word_choices.push_back(std::move(receipt));
    return verdict;
}

} // namespace palavo::ledger
