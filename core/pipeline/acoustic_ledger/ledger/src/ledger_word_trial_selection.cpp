/*
 * Chooses disputed words that deserve another decode, opens and closes the trial for them, and
 * answers the scope questions that adjudication asks. Selection walks the ordered components,
 * widens each eligible one to the slots its ranges overlap, filters by support and decode windows,
 * then groups the winner and opens a trial on it. An open trial is held both in its component and
 * in the list of open trials, and closing it matches by equality in both places. The attempted
 * flags on a component keep the same dispute from being tried again in the same mode.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>

#include <algorithm>
#include <limits>
#include <set>

#include <palavo/acoustic_ledger/word_comparison.h>
#include "ordered_ranges.h"

namespace palavo::ledger {

namespace {

    bool contains(std::vector<SlotTarget> const& targets, SlotTarget const& target)
    {
        return std::find(targets.begin(), targets.end(), target) != targets.end();
    }


    // Gives 0 for a component without decodes, which ranks it lowest but does not exclude it from
    // selection.
    std::uint32_t highest_decode_q(WordAdjudication const& component)
    {
        std::uint32_t q = 0;
        for (auto const& decode : component.decodes)
            q = std::max(q, decode.q);
        return q;
    }

    bool overlaps(OccurrenceIdentity const& range, WordSlot const& slot)
    {
        return range.same_capture(slot.observation.occurrence)
            && ranges_overlap(range.sample_start, range.sample_end, slot.sample_start, slot.sample_end);
    }

    // Uses the same inclusive bound of 500'000 that adjudication uses for a strong context.
    bool strong_whisper_decode(WordHypothesis const& h)
    {
        return h.family() == ObservationProducer::Whisper && h.complete && h.acoustic_boundaries_complete && h.decode
            && h.q >= 500'000 && h.original_text;
    }

    // Enough decode support that another decode is worth hearing: two complete decode windows,
    // or an incomplete live word against one strong, fully bounded decode.
    bool trial_support_passes(WordAdjudication const& component)
    {
        auto const support = component.support();
        // Distinct windows are counted, not hypotheses: two results for 0 to 16000 are one window,
        // and adding one for 8000 to 24000 makes two. Complete boundaries are not asked for here.
        std::set<SampleWindow> windows;
        for (auto const& h : support) {
            if (h.family() == ObservationProducer::Whisper && h.complete && h.decode)
                windows.insert(*h.decode);
        }
        if (windows.size() >= 2)
            return true;
        if (component.live.empty())
            return false;
        auto const& last = component.live.back();
        // A live word that is complete and fully bounded, or one without text, does not justify a
        // trial on the strength of a single decode.
        if ((last.complete && last.acoustic_boundaries_complete) || !last.original_text)
            return false;
        return std::any_of(support.begin(), support.end(), strong_whisper_decode);
    }

    std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
    {
        // Compares against the maximum minus b before adding, so the sum cannot wrap to a small
        // value.
        return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
    }

} // namespace

// Returns the slots a trial of this component would have to cover, in committed order, or nothing
// if it cannot be tried now. The index refers to the ordered list, hence the ordering call first.
std::optional<std::vector<WordSlot>> AcousticLedger::word_trial_sources(std::size_t index, bool fresh_decode) const
{
    order_word_components();
    auto const& components = m_state.word_adjudication.components;
    if (index >= components.size())
        return std::nullopt;
    auto const& component = components[index];
    auto committed = m_state.committed.find(component.occurrence);
    if (committed == m_state.committed.end())
        return std::nullopt;
    auto const& slots = committed->second.slots;

    std::vector<WordSlot> targets;
    for (auto const& slot : slots) {
        if (contains(component.targets, SlotTarget::from(slot)))
            targets.push_back(slot);
    }
    // If a target no longer matches a committed slot, the component describes words that have
    // since changed and cannot be tried.
    if (targets.empty() || targets.size() != component.targets.size())
        return std::nullopt;
    auto const ranges = word_source_ranges(targets);
    if (ranges.empty())
        return std::nullopt;

    std::vector<WordSlot> window;
    for (auto const& slot : slots) {
        bool const target = contains(component.targets, SlotTarget::from(slot));
        // A slot that is not a target joins the window when it overlaps one of the target ranges,
        // because a new decode would hear it too.
        if (!target && std::none_of(ranges.begin(), ranges.end(), [&](OccurrenceIdentity const& r) { return overlaps(r, slot); }))
            continue;
        // Neighbours the window takes along must be fine-grained words of a word-level recogniser.
        if (!target
            && (coarse_word_source(slot) || (slot.producer != ObservationProducer::Apple && slot.producer != ObservationProducer::Whisper)))
            return std::nullopt;
        window.push_back(slot);
    }

    auto const window_targets = SlotTarget::from_slots(window);
    // The loop also meets the component itself, so its own open trial or earlier attempt rules it
    // out here. Other components matter if they share a slot with the window.
    for (auto const& other : components) {
        if (other.occurrence != component.occurrence)
            continue;
        bool const touched = std::any_of(other.targets.begin(), other.targets.end(),
            [&](SlotTarget const& t) { return contains(window_targets, t); });
        if (!touched)
            continue;
        // A component reaching past the window would be judged in part. For targets B and C with
        // only B in the window, the trial is refused.
        bool const cut = std::any_of(other.targets.begin(), other.targets.end(),
            [&](SlotTarget const& t) { return !contains(window_targets, t); });
        // Each mode looks at its own flag, so an ordinary attempt does not prevent a later one
        // with a fresh decode.
        bool const tried = fresh_decode ? other.fresh_decode_attempted : other.trial_attempted;
        if (cut || other.open_trial || tried)
            return std::nullopt;
    }
    return window;
}

// Both request and window are optional filters: request is a range to be decoded, window limits
// the audio available and sets the margin around the words. Returns nothing when no component
// passes.
std::optional<WordTrial> AcousticLedger::select_word_trial(std::optional<OccurrenceIdentity> const& request,
    std::optional<TrialDecodeWindow> const& window, std::uint64_t horizon, bool fresh_decode)
{
    order_word_components();
    auto const& components = m_state.word_adjudication.components;
    std::optional<std::pair<std::size_t, std::vector<WordSlot>>> winner;
    std::uint32_t winner_key = 0;
    for (std::size_t index = 0; index < components.size(); ++index) {
        auto const& component = components[index];
        // The horizon must have reached the end of the occurrence; a horizon equal to that end is
        // enough.
        if (!component.unresolved || horizon < component.occurrence.sample_end || is_sealed(component.occurrence))
            continue;
        auto sources = word_trial_sources(index, fresh_decode);
        if (!sources)
            continue;
        std::optional<WordAdjudication> built;
        // When neighbours were taken along, the evidence is judged on a temporary component for
        // the wider slots, since that is what the trial would be about. The stored list is not
        // changed during the search.
        if (SlotTarget::from_slots(*sources) != component.targets)
            built = component_for_sources(component.occurrence, *sources);
        auto const& judged = built ? *built : component;
        if (!trial_support_passes(judged))
            continue;

        auto const ranges = word_source_ranges(*sources);
        if (request) {
            // Decoding the same range again would add no new window, so the component is passed
            // over for this request.
            if (judged.has_decode(*request, SampleWindow { request->sample_start, request->sample_end }))
                continue;
            // The request has to contain each range with a complete onset and no incomplete fence,
            // or the new decode could cut a word just as an earlier one did.
            bool const fits = std::all_of(ranges.begin(), ranges.end(), [&](OccurrenceIdentity const& r) {
                return r.same_capture(*request)
                    && decode_word_onset_complete(r, request->sample_start, request->sample_end, r.sample_start)
                    && r.sample_end <= request->sample_end
                    && !decode_word_fence_incomplete(r, request->sample_start, request->sample_end, r.sample_start, r.sample_end);
            });
            if (!fits)
                continue;
        }
        if (window) {
            // Starting from the extremes lets the first range set both bounds; ranges is not empty
            // here because word_trial_sources rejects that case.
            std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
            std::uint64_t hi = 0;
            for (auto const& r : ranges) {
                lo = std::min(lo, r.sample_start);
                hi = std::max(hi, r.sample_end);
            }
            if (lo < window->sample_start || hi > window->sample_end)
                continue;
            // Adds the margin on both sides without leaving the window. With words at 5000 to
            // 9000, a margin of 8000 and a window of 2000 to 16000, the start drops to 0 and is
            // raised to 2000, and the end goes to 17000 and is cut to 16000.
            std::uint64_t const span_start = std::max(lo > window->margin ? lo - window->margin : 0, window->sample_start);
            std::uint64_t const span_end = std::min(saturating_add(hi, window->margin), window->sample_end);
            if (request) {
                // A request must cover the margins as well as the words.
                if (request->sample_start > span_start || span_end > request->sample_end)
                    continue;
            } else if (judged.has_decode(judged.occurrence, SampleWindow { span_start, span_end })) {
                continue;
            }
        }
        // Ranked by the stored component's own decodes, not by the temporary one used for judging.
        auto const key = highest_decode_q(component);
        // On equal keys the later adjudication wins.
        if (!winner || key >= winner_key) {
            winner.emplace(index, std::move(*sources));
            winner_key = key;
        }
    }
    if (!winner)
        return std::nullopt;
    // Grouping comes before opening, so that the trial's targets are those of the widened
    // component. The index it returns replaces the one found in the search.
    auto const index = group_word_trial_component(winner->first, winner->second);
    return open_word_trial(index, fresh_decode);
}

std::optional<WordTrial> AcousticLedger::open_word_trial(std::size_t index, bool fresh_decode)
{
    order_word_components();
    auto& components = m_state.word_adjudication.components;
    if (index >= components.size())
        return std::nullopt;
    auto& component = components[index];
    std::vector<WordSlot> targets;
    for (auto const& slot : slots_of(component.occurrence)) {
        if (contains(component.targets, SlotTarget::from(slot)))
            targets.push_back(slot);
    }
    // Checked before the counter moves, so a failed opening uses up no id and leaves the component
    // unmarked.
    if (targets.size() != component.targets.size())
        return std::nullopt;

    auto& state = m_state.word_trials;
    // The counter stops at its maximum instead of wrapping to 0 and reusing low ids. The first id
    // from a zero counter is 1.
    if (state.word_trial_counter < std::numeric_limits<std::uint64_t>::max())
        ++state.word_trial_counter;
    WordTrial trial;
    trial.id = state.word_trial_counter;
    trial.owner = component.occurrence;
    trial.targets = component.targets;
    trial.source_ranges = word_source_ranges(targets);
    trial.q = highest_decode_q(component);
    trial.fresh_decode = fresh_decode;

    // A fresh decode sets both flags and so also uses up the ordinary attempt, while an ordinary
    // trial leaves the fresh one available.
    component.trial_attempted = true;
    if (fresh_decode)
        component.fresh_decode_attempted = true;
    // Stored after the trial is fully filled in, because later lookups compare the whole value.
    component.open_trial = trial;
    state.open_word_trials.push_back(trial);
    if (trail_enabled(trial.owner))
        m_deps.trail->word_trial_opened(*this, trial);
    return trial;
}

void AcousticLedger::close_word_trial(WordTrial const& trial, std::string_view reason)
{
    auto& state = m_state.word_trials;
    // Closing twice has no effect: the first receipt and digest stay as they are.
    if (state.closed_word_trials.contains(trial.id))
        return;
    std::erase(state.open_word_trials, trial);
    WordTrialReceipt receipt { trial, std::string(reason) };
    for (auto& component : m_state.word_adjudication.components) {
        if (component.open_trial != trial)
            continue;
        // Cleared before trial_attempted is recomputed from unresolved. A component that was
        // settled may therefore have another ordinary trial if it is disputed again, while
        // fresh_decode_attempted is left unchanged.
        component.open_trial.reset();
        // Still contested after its trial: stays tried in this mode.
        component.trial_attempted = component.unresolved;
        component.trial_receipt = receipt;
    }
    state.closed_word_trials.emplace(trial.id, trial_digest(trial));
    if (trail_enabled(trial.owner))
        m_deps.trail->word_trial_closed(*this, receipt);
}

bool AcousticLedger::word_labels_settled(OccurrenceIdentity const& occurrence) const
{
    auto const& components = m_state.word_adjudication.components;
    // An occurrence without components counts as settled.
    return std::none_of(components.begin(), components.end(),
        [&](WordAdjudication const& c) { return c.occurrence == occurrence && c.unresolved; });
}

std::set<OccurrenceIdentity> AcousticLedger::owners_with_unattempted_conflicts() const
{
    std::set<OccurrenceIdentity> owners;
    for (auto const& component : m_state.word_adjudication.components) {
        // The set reports an occurrence once, however many of its components are waiting.
        if (component.unresolved && !component.trial_attempted)
            owners.insert(component.occurrence);
    }
    return owners;
}

// ---- Trial input refusal, source scope and unresolved groups ----

std::optional<std::string_view> AcousticLedger::word_trial_input_refusal(ObservationIdentity const& observation,
    std::vector<WordPin> const& pins) const
{
    // Returns a reason to refuse, or nothing when the input may go on. Input that carries no trial
    // is let through, as these checks do not concern it.
    auto const* evidence = word_evidence_input(observation);
    if (!evidence || !evidence->trial)
        return std::nullopt;
    auto const& trial = *evidence->trial;
    if (observation.occurrence != trial.owner || is_sealed(trial.owner))
        return "stale_target";
    auto const slots = slots_of(trial.owner);
    auto const slot_targets = SlotTarget::from_slots(slots);
    // One target missing from the present slots is enough to make the whole trial stale.
    for (auto const& target : trial.targets) {
        if (!contains(slot_targets, target))
            return "stale_target";
    }
    auto const& components = m_state.word_adjudication.components;
    // The trial must still be held by a component, so an answer that arrives after closing is
    // refused even if its words are unchanged.
    if (std::none_of(components.begin(), components.end(), [&](WordAdjudication const& c) { return c.open_trial == trial; }))
        return "stale_target";
    if (pins.empty())
        return "trial_target_mismatch";
    // The pins may touch the trial's own targets but must not claim words outside them. Coarse
    // slots are held to plain overlap, with touching edges allowed: a pin of 100 to 200 does not
    // overlap a slot of 200 to 300.
    for (auto const& pin : pins) {
        OccurrenceIdentity const range(trial.owner.session, trial.owner.capture_epoch, pin.sample_start, pin.sample_end);
        for (auto const& slot : slots) {
            if (contains(trial.targets, SlotTarget::from(slot)))
                continue;
            if (word_slot_targets_pin(slot, range))
                return "trial_target_mismatch";
            if (coarse_word_source(slot) && !range.is_empty() && range.same_capture(slot.observation.occurrence)
                && slot.sample_start < pin.sample_end && pin.sample_start < slot.sample_end)
                return "trial_target_mismatch";
        }
    }
    return std::nullopt;
}

bool AcousticLedger::provisional_apple_revision(ObservationIdentity const& observation, std::vector<WordSlot> const& slots) const
{
    // A provisional revision is Apple replacing Apple, before a decode has been filed for these
    // words. One slot from another producer ends it.
    if (slots.empty() || observation.producer != ObservationProducer::Apple
        || std::any_of(slots.begin(), slots.end(), [](WordSlot const& s) { return s.producer != ObservationProducer::Apple; }))
        return false;
    auto const* evidence = word_evidence_input(observation);
    if (!evidence)
        return false;
    for (auto const& slot : slots) {
        // The staged words must repeat each slot's exact range, so a revision that moves a
        // boundary does not qualify.
        bool const staged = std::any_of(evidence->words.begin(), evidence->words.end(), [&](SourceWord const& w) {
            return w.sample_start == slot.sample_start && w.sample_end == slot.sample_end;
        });
        if (!staged)
            return false;
    }
    auto const& components = m_state.word_adjudication.components;
    // The index gives the same answer as the full scan below, but visits only the components that
    // hold one of the slots.
    if (word_component_index_active()) {
        for (auto const& slot : slots) {
            for (auto k : word_components_with(SlotTarget::from(slot))) {
                if (!components[k].decodes.empty())
                    return false;
            }
        }
        return true;
    }
    for (auto const& component : components) {
        bool const targets_slot = std::any_of(slots.begin(), slots.end(),
            [&](WordSlot const& slot) { return contains(component.targets, SlotTarget::from(slot)); });
        if (targets_slot && !component.decodes.empty())
            return false;
    }
    return true;
}

// Tells whether the observation listened to enough audio to judge these slots. Manual input,
// wholly coarse slots and provisional revisions pass without a window; an empty slot list passes
// too, as it has no slot that is not coarse.
bool AcousticLedger::asr_source_scope_complete(ObservationIdentity const& observation, std::vector<WordSlot> const& slots) const
{
    if (observation.producer == ObservationProducer::ManualHuman)
        return true;
    if (std::all_of(slots.begin(), slots.end(), [&](WordSlot const& slot) { return coarse_word_source(slot); }))
        return true;
    if (provisional_apple_revision(observation, slots))
        return true;

    std::optional<SampleWindow> window;
    // A recorded window takes precedence. Otherwise the words must agree on one decode window, and
    // a single differing word leaves no window and makes the scope incomplete.
    if (auto recorded = m_state.decode_windows.find(observation); recorded != m_state.decode_windows.end()) {
        window = recorded->second;
    } else if (auto const* evidence = word_evidence_input(observation); evidence && !evidence->words.empty()
               && evidence->words.front().decode) {
        auto const first = evidence->words.front().decode;
        if (std::all_of(evidence->words.begin(), evidence->words.end(), [&](SourceWord const& w) { return w.decode == first; }))
            window = first;
    }
    if (!window || window->first >= window->second)
        return false;
    auto const ranges = word_source_ranges(slots);
    // Edges may coincide: a window of 1000 to 5000 covers a range of 1000 to 5000, but not one
    // ending at 5001.
    return std::all_of(ranges.begin(), ranges.end(), [&](OccurrenceIdentity const& r) {
        return r.same_capture(observation.occurrence) && window->first <= r.sample_start && r.sample_end <= window->second;
    });
}

std::vector<std::vector<SlotTarget>> AcousticLedger::unresolved_word_target_groups(OccurrenceIdentity const& occurrence) const
{
    std::vector<std::vector<SlotTarget>> groups;
    auto const& components = m_state.word_adjudication.components;
    auto const group = [&](WordAdjudication const& c) {
        // Single targets are left out because a group of one cannot be covered in part, which is
        // what adjudication checks these groups for.
        return (c.unresolved || c.open_trial) && c.targets.size() > 1 && c.occurrence == occurrence;
    };
    if (!word_component_index_active()) {
        for (auto const& component : components) {
            if (group(component))
                groups.push_back(component.targets);
        }
        return groups;
    }
    // Only the occurrence's components of several targets, in the order the list will have once ordered.
    std::vector<std::size_t> found;
    for (auto k : word_component_groups_of(occurrence)) {
        if (group(components[k]))
            found.push_back(k);
    }
    // Sorting by rank makes the indexed path return groups in the same order as the plain scan,
    // without reordering the list itself. The order decides nothing about membership.
    std::sort(found.begin(), found.end(), [&](std::size_t a, std::size_t b) { return word_component_rank(a) < word_component_rank(b); });
    for (auto k : found)
        groups.push_back(components[k].targets);
    return groups;
}

} // namespace palavo::ledger
