// The one place an answer changes an occurrence's committed text: a whole
// label, a label with offered word slots, or the word-slot pipeline's slots
// with the operations that made them. Every call ends in exactly one receipt,
// written as the occurrence's layer decision; what is not applied survives as
// a slot alternative with its reason.
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/group_content.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/base/log.h>
#include <palavo/energy/capture_energy.h>

#include "ordered_ranges.h"
#include "word_neighbourhood.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace palavo::ledger {

namespace {

constexpr std::string_view log_target = "palavo::acoustic_ledger";

using enum ObservationProducer;

bool contains(std::vector<WordSlot> const& slots, WordSlot const& slot)
{
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

// Slots looked up by their range first, then compared whole; each entry names the list it came
// from (say, the operation), so a lookup also gives the first list holding the slot. One sorted
// array rather than a hash map of lists: built once per question, it costs one allocation. The
// slots must stay where they are while the set is used.
class SlotSet {
public:
    // An empty set finds nothing. Stage 2 goes back to this state when it drops the operations.
    SlotSet() = default;
    explicit SlotSet(std::vector<WordSlot> const& slots)
    {
        add(slots, 0);
        seal();
    }
    // Each slot under its own position.
    static SlotSet of_each(std::vector<WordSlot> const& slots)
    {
        // With positions as list numbers, find(slot) == k asks whether slot k is the first of its
        // equals.
        SlotSet set;
        for (std::size_t k = 0; k < slots.size(); ++k)
            set.m_entries.push_back({ slots[k].sample_start, slots[k].sample_end, &slots[k], k });
        set.seal();
        return set;
    }
    // The slots, then the operations' sources: the words an applied batch retires.
    static SlotSet of(std::vector<WordSlot> const& slots, std::vector<SlotOperationReceipt> const& operations)
    {
        // Everything goes under list 0 because the callers ask only whether a slot is in the set,
        // not where it came from.
        SlotSet set;
        set.add(slots, 0);
        for (auto const& operation : operations)
            set.add(operation.sources, 0);
        set.seal();
        return set;
    }
    // The operations' outputs, or sources, each under the operation's position.
    static SlotSet of(std::vector<SlotOperationReceipt> const& operations, std::vector<WordSlot> SlotOperationReceipt::*member)
    {
        // `member` selects sources or outputs. The list number is the operation's position, so the
        // result of find can index the same operations vector.
        SlotSet set;
        for (std::size_t k = 0; k < operations.size(); ++k)
            set.add(operations[k].*member, k);
        set.seal();
        return set;
    }

    // The first list (in the order added) holding the slot.
    std::optional<std::size_t> find(WordSlot const& slot) const
    {
        // The probe carries a null slot; by_range looks at start and end only and does not touch
        // the pointer.
        auto it = std::lower_bound(m_entries.begin(), m_entries.end(), Entry { slot.sample_start, slot.sample_end, nullptr, 0 }, by_range);
        // Different slots can share a range, so each entry of that range is compared until one
        // matches or the range ends.
        for (; it != m_entries.end() && it->start == slot.sample_start && it->end == slot.sample_end; ++it) {
            if (*it->slot == slot)
                return it->list;
        }
        return std::nullopt;
    }
    bool contains(WordSlot const& slot) const { return find(slot).has_value(); }

private:
    struct Entry {
        std::uint64_t start;
        std::uint64_t end;
        // Points into the caller's vector. Changing or reallocating that vector leaves the entry
        // dangling, so a set has to be rebuilt or dropped with its source.
        WordSlot const* slot;
        std::size_t list;
    };
    static bool by_range(Entry const& a, Entry const& b) { return std::pair(a.start, a.end) < std::pair(b.start, b.end); }

    void add(std::vector<WordSlot> const& slots, std::size_t list)
    {
        for (auto const& slot : slots)
            m_entries.push_back({ slot.sample_start, slot.sample_end, &slot, list });
    }
    // Stable, so the slots of one range keep the order they were added in.
    void seal() { std::stable_sort(m_entries.begin(), m_entries.end(), by_range); }

    std::vector<Entry> m_entries;
};

SlotSet outputs_of(std::vector<SlotOperationReceipt> const& operations) { return SlotSet::of(operations, &SlotOperationReceipt::outputs); }

SlotSet sources_of(std::vector<SlotOperationReceipt> const& operations) { return SlotSet::of(operations, &SlotOperationReceipt::sources); }

void sort_by_range(std::vector<WordSlot>& slots)
{
    std::stable_sort(slots.begin(), slots.end(), [](WordSlot const& a, WordSlot const& b) {
        return std::pair(a.sample_start, a.sample_end) < std::pair(b.sample_start, b.sample_end);
    });
}

// Preserve counts here, as the occurrence still holds text after the answer. Stage 7 uses this to
// decide whether a pending recovery can be closed.
bool holds_text(MutationReceipt const& receipt)
{
    return std::holds_alternative<MutationReceipt::Preserve>(receipt.value)
        || std::holds_alternative<MutationReceipt::Correct>(receipt.value)
        || std::holds_alternative<MutationReceipt::Insert>(receipt.value);
}

// Leaves Preserve out. Offered slots are merged after a Preserve only if the call is a slot
// revision.
bool changes_text(MutationReceipt const& receipt)
{
    return std::holds_alternative<MutationReceipt::Correct>(receipt.value)
        || std::holds_alternative<MutationReceipt::Insert>(receipt.value);
}

} // namespace

// `offered` without a value means a whole label; an empty list means a slot answer with no words
// left. The stages must run in order: 1 and 2 cut `offered`, `remaining` and `label` down to what
// may be applied, 5 decides on that remainder, and 6 applies the slots and operations. `before`
// keeps the committed slots as they were at the start, and the later stages compare against it.
MutationReceipt AcousticLedger::admit_slot_batch(ObservationIdentity const& observation, std::string_view label_arg,
    std::optional<std::vector<WordSlot>> offered, bool slot_revision, std::vector<SlotOperationReceipt> operations)
{
    auto const& occurrence = observation.occurrence;
    auto const producer = observation.producer;
    bool const manual = producer == ManualHuman;
    std::string label(label_arg);

    // Stage 0: the trail admission, and the committed slots before anything changes.
    auto const before = slots_of(occurrence);
    // Copies `offered` as it came in, before stages 1 and 2 trim it. An occurrence without a trail
    // clears the field so that no earlier admission lingers.
    if (trail_enabled(occurrence))
        m_state.pending_admission = TrailAdmission { before, offered, slot_revision, m_state.sample_rate, std::nullopt };
    else
        m_state.pending_admission.reset();

    // With nothing committed the answer's own producer stands in, so a Preserve receipt can name
    // one in either case.
    auto committed_producer = [&] {
        auto it = m_state.committed.find(occurrence);
        return it == m_state.committed.end() ? producer : it->second.producer;
    };
    // Answers without changing anything: the counters, the answer and one Preserve decision.
    auto preserve_unchanged = [&](std::string_view decision_label) {
        // Does the counting that stage 3 does for other answers, so it may be used only before
        // stage 3; later it would count the answer twice.
        ++m_state.revision;
        ++m_state.word_adjudication.observations_admitted;
        note_answered(observation);
        MutationReceipt receipt { MutationReceipt::Preserve { occurrence, committed_producer() } };
        record_layer_decision(observation, decision_label, receipt);
        return receipt;
    };

    // The pins routed for this observation, read in place (`assigned_word_pin_ranges` copies them).
    auto assigned_pins = [&]() -> std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> const& {
        // The function returns a reference, so the case without pins needs an empty list that
        // outlives the call.
        static std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> const none;
        auto const& batch = m_state.assigned_word_pins;
        return batch && batch->observation == observation ? batch->pins : none;
    };

    // Stage 1: a lower producer may not retire a higher producer's word over measured speech.
    auto const* evidence = m_state.speech_evidence ? &*m_state.speech_evidence : nullptr;
    // Absence needs evidence of this capture that was observed at least to the end of the slot,
    // with no speech range overlapping it. For a slot at 1000-2000, evidence up to 1800 proves
    // nothing, while evidence up to 2000 with speech only at 2100-2500 proves absence.
    auto absence_proven = [&](WordSlot const& slot) {
        if (!evidence || !evidence->identity.matches(occurrence.session, occurrence.capture_epoch)
            || evidence->availability.kind() != energy::AcousticAvailability::Kind::Observed
            || evidence->availability.sample() < slot.sample_end)
            return false;
        return std::none_of(evidence->ranges.begin(), evidence->ranges.end(), [&](TailSampleRange const& speech) {
            return ranges_overlap(speech.sample_start, speech.sample_end, slot.sample_start, slot.sample_end);
        });
    };
    // Why `slot` may not be retired by this observation, if it may not. A manual word is never displaced
    // by another producer, whatever the acoustics say: it is the user's own edit.
    constexpr std::string_view over_speech = "lower_authority_over_speech";
    constexpr std::string_view manual_word = "protected_source";
    auto protection = [&](WordSlot const& slot) -> std::optional<std::string_view> {
        // The order of the producer enum is the order of authority. An equal or higher producer
        // meets no protection here, though stage 2 may still ask for acoustic coverage.
        if (manual || producer >= slot.producer)
            return std::nullopt;
        if (slot.producer == ManualHuman)
            return manual_word;
        if (!absence_proven(slot))
            return over_speech;
        return std::nullopt;
    };
    // Anchored words are looked for only among the committed words whose reaches meet the slot's.
    WordNeighbourhood before_near(*this, before);
    // The first committed slot other than `slot` that stands on the same anchored word.
    auto anchored_before = [&](WordSlot const& slot) -> WordSlot const* {
        for (auto i : before_near.near(before, slot)) {
            // A committed slot equal to the offered one is skipped: offering a word unchanged
            // retires nothing.
            if (before[i] != slot && same_anchored_word(before[i], slot))
                return &before[i];
        }
        return nullptr;
    };

    // What stage 1 holds back, by reason: the words it would have retired and the words offered for them.
    struct Withheld {
        std::string_view reason;
        std::vector<WordSlot> sources;
        std::vector<WordSlot> outputs;
    };
    std::array<Withheld, 2> withheld { Withheld { over_speech, {}, {} }, Withheld { manual_word, {}, {} } };
    auto bucket = [&](std::string_view reason) -> Withheld& { return reason == manual_word ? withheld[1] : withheld[0]; };
    auto withheld_output = [&](WordSlot const& slot) {
        return contains(withheld[0].outputs, slot) || contains(withheld[1].outputs, slot);
    };
    std::vector<SlotOperationReceipt> remaining;
    bool withheld_any = false;
    // An operation is held back as a whole. If it merges two words and one is protected, applying
    // the other half would lose text.
    for (auto& operation : operations) {
        std::optional<std::string_view> reason;
        for (auto const& source : operation.sources) {
            // With several protected sources the manual reason wins, wherever it appears in the
            // list; otherwise the first reason found is kept.
            if (auto why = protection(source); why && (!reason || *why == manual_word))
                reason = why;
        }
        if (reason) {
            withheld_any = true;
            auto& into = bucket(*reason);
            into.sources.insert(into.sources.end(), operation.sources.begin(), operation.sources.end());
            into.outputs.insert(into.outputs.end(), operation.outputs.begin(), operation.outputs.end());
        } else {
            remaining.push_back(std::move(operation));
        }
    }
    // `remaining` stays as it is from here on, unless stage 2 empties it.
    auto remaining_outputs = outputs_of(remaining);
    if (offered) {
        std::vector<WordSlot> kept;
        for (auto& slot : *offered) {
            // Outputs of a withheld operation are also in the offered list and must go with it, or
            // they would enter as plain words.
            if (withheld_output(slot))
                continue;
            // Outputs of the remaining operations skip this check, since the sources they replace
            // were tested above. Any other offered word may displace a committed word without an
            // operation, so the word it stands on is looked up and tested.
            if (!remaining_outputs.contains(slot)) {
                if (auto const* held = anchored_before(slot)) {
                    if (auto why = protection(*held)) {
                        withheld_any = true;
                        auto& into = bucket(*why);
                        into.sources.push_back(*held);
                        into.outputs.push_back(std::move(slot));
                        continue;
                    }
                }
            }
            kept.push_back(std::move(slot));
        }
        *offered = std::move(kept);
    }
    for (auto& held_back : withheld) {
        // Without withheld outputs there is no text to keep as an alternative.
        if (held_back.outputs.empty())
            continue;
        sort_by_range(held_back.sources);
        // Two offered words can be held back by the same committed word, which is then listed
        // twice. std::unique removes neighbours only, so the sort has to come first.
        held_back.sources.erase(std::unique(held_back.sources.begin(), held_back.sources.end()), held_back.sources.end());
        sort_by_range(held_back.outputs);
        retain_slot_alternative(observation, compose_label(held_back.outputs), held_back.sources, held_back.reason);
        // The label must describe the words still offered, because stage 5 compares it with the
        // committed label.
        label = compose_label(offered ? *offered : std::vector<WordSlot> {});
    }
    // Nothing is left to apply. The decision is recorded with the label as it arrived, since
    // `label` has been cut down by now.
    if (withheld_any && remaining.empty() && (!offered || offered->empty()))
        return preserve_unchanged(label_arg);

    // Stage 2: below manual_human, no committed word is retired without acoustic proof.
    std::vector<WordSlot> displaced;
    // Collects the committed words that an offered word would replace by standing on the same
    // anchored word with a different slot. Unchanged words are not counted.
    if (offered) {
        WordNeighbourhood offered_near(*this, *offered);
        for (auto const& held : before) {
            auto const near = offered_near.near(*offered, held);
            if (std::any_of(near.begin(), near.end(),
                    [&](std::size_t k) { return (*offered)[k] != held && same_anchored_word((*offered)[k], held); }))
                displaced.push_back(held);
        }
    }
    std::vector<WordSlot> unproven;
    if (!manual) {
        auto const remaining_sources = sources_of(remaining);
        SlotSet const displaced_set(displaced);
        for (auto const& held : before) {
            // The position found leads back to the operation that retires the word, so its
            // coverage is judged against that operation's own outputs and sources.
            auto const by = remaining_sources.find(held);
            // A committed word that no operation or offered word retires stays in place and needs
            // no proof.
            bool proven = true;
            if (by)
                proven = slot_retirement_has_acoustic_coverage(observation, held, remaining[*by].outputs, remaining[*by].sources);
            else if (displaced_set.contains(held))
                proven = slot_retirement_has_acoustic_coverage(observation, held, *offered, displaced);
            if (!proven)
                unproven.push_back(held);
        }
    }
    if (!unproven.empty()) {
        constexpr std::string_view reason = "absence_requires_acoustic_evidence";
        // Without offered slots there are no separate words to rescue, so the whole answer becomes
        // an alternative.
        if (!offered) {
            retain_slot_alternative(observation, label, unproven, reason);
            return preserve_unchanged(label);
        }
        std::vector<WordSlot> free;
        std::vector<WordSlot> retiring;
        SlotSet const before_set(before);
        for (auto const& slot : *offered) {
            bool const overlaps_before = std::any_of(before.begin(), before.end(), [&](WordSlot const& held) {
                return ranges_overlap(slot.sample_start, slot.sample_end, held.sample_start, held.sample_end);
            });
            // Splits the offered words into those that can be applied without retiring anything
            // and the rest. With a committed word at 100-200, the same slot offered again is free,
            // a new word at 300-400 is free unless an operation made it, and another text at
            // 100-200 is retiring.
            if (before_set.contains(slot) || (!remaining_outputs.contains(slot) && !overlaps_before))
                free.push_back(slot);
            else
                retiring.push_back(slot);
        }
        // If the free words are all committed already, applying them would change nothing, so the
        // answer ends as a Preserve.
        bool const fresh = std::any_of(free.begin(), free.end(), [&](WordSlot const& slot) { return !before_set.contains(slot); });
        if (!fresh) {
            retain_slot_alternative(observation, label, unproven, reason);
            return preserve_unchanged(label);
        }
        // The alternative holds just the retiring words; the free ones go on as this answer's new
        // label and slots. Both labels are composed before `free` is moved.
        retain_slot_alternative(observation, compose_label(retiring), unproven, reason);
        label = compose_label(free);
        *offered = std::move(free);
        // The operations go together with the retiring words. The lookup points into the vector
        // being cleared, so it has to be reset as well.
        remaining.clear();
        remaining_outputs = SlotSet();
    }

    // Stage 3: counting and whether this answer supersedes what a producer returned.
    ++m_state.revision;
    ++m_state.word_adjudication.observations_admitted;
    auto committed = m_state.committed.find(occurrence);
    bool const has_committed = committed != m_state.committed.end();
    // With offered slots only whether there are word-level slots matters: no copies then.
    std::vector<WordSlot> word_level;
    bool has_word_level = false;
    // For a whole label the full list is gathered, because stage 4 stores it with the alternative;
    // otherwise the first hit settles the question.
    for (auto const& held : before) {
        if (!m_state.slotted_observations.contains(held.observation))
            continue;
        has_word_level = true;
        if (offered)
            break;
        word_level.push_back(held);
    }
    bool const blank = is_blank_label(label);
    bool supersedes = false;
    // Tells stage 7 whether this answer may settle recovery work. The committed entry is read only
    // after !has_committed has failed. From the same producer a later generation is needed:
    // against generation 3, another 3 does not supersede but 4 does.
    if (!blank && (producer == CloudLive || producer == Whisper || manual)) {
        supersedes = !has_committed || offered || committed->second.producer < producer
            || (committed->second.producer == producer && committed->second.generation < observation.generation);
        // A whole label can't replace word-level slots, so it can't stand in for what was returned
        // either.
        if (!offered && has_word_level)
            supersedes = false;
    }

    // Stage 4: a whole label has no word targets among word-level slots.
    std::vector<WordSlot> deleted;
    for (auto const& deletion : m_state.word_adjudication.word_deletions) {
        if (deletion.operation.observation.occurrence == occurrence)
            deleted.insert(deleted.end(), deletion.operation.sources.begin(), deletion.operation.sources.end());
    }
    // Asks the deletion receipts themselves; `deleted` would stay empty for a receipt that lists
    // no sources.
    bool const has_deletions = std::any_of(m_state.word_adjudication.word_deletions.begin(),
        m_state.word_adjudication.word_deletions.end(),
        [&](WordDeletionReceipt const& d) { return d.operation.observation.occurrence == occurrence; });
    // Every word was removed by deletion, so another producer's answer must not quietly refill the
    // occurrence. Stage 5 turns it into a Preserve, after which offered slots can still join, but
    // only in a slot revision.
    bool const emptied_by_deletion = !manual && has_committed && committed->second.slots.empty() && has_deletions;
    if (!offered) {
        if (has_word_level && text_of(occurrence) != label)
            retain_slot_alternative(observation, label, word_level, "whole_label_has_no_word_targets");
        if (emptied_by_deletion)
            retain_slot_alternative(observation, label, deleted, "word_targets_required_after_no_speech");
    }

    // Stage 5: the decision.
    bool const duplicate = m_state.answered.contains(observation);
    // Comes after the duplicate test, so an answer is not taken for a repeat of itself.
    note_answered(observation);
    auto const* seal = seal_of(occurrence);
    auto refuse = [&](RefuseReason reason) { return MutationReceipt { MutationReceipt::Refuse { occurrence, reason } }; };
    auto keep_visible = [&](NoAuthorityReason reason) {
        ++m_state.kept_visible_unanchored;
        return MutationReceipt { MutationReceipt::KeepVisibleUnanchored { occurrence, label, reason } };
    };
    auto insert = [&](CommittedObservation inserted) {
        // Used both for whole labels and for the empty entry that stage 6 fills with slots.
        // insert_or_assign replaces any entry already there.
        note_covered_span(occurrence);
        m_state.committed.insert_or_assign(occurrence, std::move(inserted));
        return MutationReceipt { MutationReceipt::Insert { occurrence } };
    };
    // The offered slots are merged in stage 6, so the entry starts with just its generation and
    // producer and no text.
    auto empty_observation = [&] {
        CommittedObservation inserted;
        inserted.generation = observation.generation;
        inserted.producer = producer;
        return inserted;
    };

    MutationReceipt receipt;
    // The order of the branches matters. Zero width, duplicates and the formatter are settled
    // before the seal is looked at, and the guards for word-level and deleted text come before any
    // branch that could write a label.
    if (occurrence.is_empty()) {
        receipt = keep_visible(NoAuthorityReason::ZeroWidth);
    } else if (duplicate) {
        receipt = refuse(RefuseReasonCode::BatchDuplicate);
    } else if (producer == Formatter) {
        // The formatter's label is refused in any case; this only keeps its wording when it
        // differs from a single committed slot.
        if (!offered && has_committed && committed->second.slots.size() == 1 && committed->second.label != label)
            retain_slot_alternative(observation, label, committed->second.slots, "whole_label_has_no_word_targets");
        receipt = refuse(RefuseReasonCode::AuthorityConflict);
    } else if (seal && !manual) {
        // Applies even when the label matches the sealed text.
        receipt = refuse(RefuseReasonCode::SealedReplay);
    } else if ((!offered && has_word_level) || emptied_by_deletion) {
        receipt = MutationReceipt { MutationReceipt::Preserve { occurrence, committed->second.producer } };
    } else if (seal) {
        // A human edit of a sealed occurrence supersedes its seal.
        note_covered_span(occurrence);
        // The old label and the seal id are copied before the committed entry is overwritten; the
        // edit receipt needs both.
        std::string label_before = has_committed ? committed->second.label : std::string();
        auto const seal_id = seal->seal_id;
        if (has_committed) {
            auto const from = committed->second.producer;
            // Offered slots only change the producer and generation here, and stage 6 merges the
            // words. A whole label rebuilds the entry at once.
            if (offered) {
                committed->second.producer = producer;
                committed->second.generation = observation.generation;
            } else {
                committed->second = CommittedObservation::from_label(observation, label);
            }
            receipt = MutationReceipt { MutationReceipt::Correct { occurrence, from, producer } };
        } else {
            receipt = insert(offered ? empty_observation() : CommittedObservation::from_label(observation, label));
        }
        // The count of earlier edits separates edits that share a request and a generation:
        // request 7, generation 2, as the first edit, gives manual-7-2-0.
        m_state.manual_edits.push_back(ManualEditReceipt {
            fmt::format("manual-{}-{}-{}", observation.request, observation.generation, m_state.manual_edits.size()), occurrence,
            seal_id, std::move(label_before), label, observation });
    } else if (blank && !manual) {
        // A blank answer from another producer neither erases committed text nor creates an entry.
        // A blank manual answer passes on to the branches below.
        receipt = has_committed ? MutationReceipt { MutationReceipt::Preserve { occurrence, committed->second.producer } }
                                : refuse(RefuseReasonCode::EmptyLabel);
    } else if (has_committed) {
        auto& held = committed->second;
        // A higher producer may replace, and so may a slot revision. The same producer needs a
        // later generation: against a held generation 4, another 4 is refused and 5 replaces it.
        bool const may_replace = producer > held.producer || slot_revision
            || (producer == held.producer && held.generation < observation.generation);
        // Tested before authority, so a lower producer that repeats the committed text gets a
        // Preserve and not a conflict.
        if (held.label == label) {
            receipt = MutationReceipt { MutationReceipt::Preserve { occurrence, held.producer } };
        } else if (!may_replace) {
            if (!offered && held.slots.size() == 1)
                retain_slot_alternative(observation, label, held.slots, "protected_source");
            receipt = refuse(RefuseReasonCode::AuthorityConflict);
        } else if (offered) {
            note_covered_span(occurrence);
            // The receipt names the producer being replaced, so it has to be built before
            // held.producer changes.
            receipt = MutationReceipt { MutationReceipt::Correct { occurrence, held.producer, producer } };
            held.producer = producer;
            held.generation = observation.generation;
        } else if (replace_neighbour(occurrence, held.slots)) {
            // The label is kept as an alternative before the refusal, so its wording stays
            // available while the committed text remains as it was.
            retain_slot_alternative(observation, label, held.slots, "clock_lie");
            receipt = refuse(RefuseReasonCode::ClockLie);
        } else {
            note_covered_span(occurrence);
            // Copied because both paths below may overwrite `held`, and the receipt still needs
            // the old producer.
            auto const from = held.producer;
            bool const group = held.slots.size() == 1 && held.slots.front().sample_start == occurrence.sample_start
                && held.slots.front().sample_end == occurrence.sample_end && !manual;
            if (!group) {
                held = CommittedObservation::from_label(observation, label);
                receipt = MutationReceipt { MutationReceipt::Correct { occurrence, from, producer } };
            } else {
                // One slot over the whole occurrence: keep the group's words the new label lacks.
                auto const old_slots = held.slots;
                // Refers to the copy and not to held.slots, which is reassigned below while `slot`
                // is still in use.
                auto const& slot = old_slots.front();
                auto aligned = preserve_group_content(slot.text, label);
                if (aligned && !aligned->kept_group) {
                    // The slot keeps its range and other fields; only its text, producer and
                    // observation become those of the new answer.
                    WordSlot next = slot;
                    next.text = aligned->text;
                    next.producer = producer;
                    next.observation = observation;
                    held.slots = { next };
                    held.producer = producer;
                    held.generation = observation.generation;
                    // Runs after the slots are replaced, so the entry is composed from the new
                    // slot and not the old one.
                    held.recompose();
                    record_slot_operation(SlotOperationReceipt { observation, old_slots, { std::move(next) },
                        slot_source_ranges(slot), "group_alignment/v1", SlotOperationKind::Correct });
                    receipt = MutationReceipt { MutationReceipt::Correct { occurrence, from, producer } };
                } else {
                    // Either the alignment failed with a reason of its own or it kept the group.
                    // In both cases the committed text stays and the new label becomes an
                    // alternative.
                    std::string const reason(aligned ? std::string_view("held_token_retained") : aligned.error());
                    retain_slot_alternative(observation, label, old_slots, reason);
                    // Sources and outputs are the same slots: the operation records that the group
                    // was weighed against a new label and kept.
                    record_slot_operation(SlotOperationReceipt { observation, old_slots, old_slots, slot_source_ranges(slot),
                        reason + "/held_token_retained/v1", SlotOperationKind::Correct });
                    receipt = MutationReceipt { MutationReceipt::Preserve { occurrence, from } };
                }
            }
        }
    } else {
        bool overlapped = false;
        // Nothing is committed under this exact occurrence, but another one in the capture may
        // cover part of the same audio.
        each_of_capture(m_state.committed, occurrence.session, occurrence.capture_epoch, [&](auto const& entry) {
            overlapped = overlapped || entry.first.relate(occurrence).kind == OccurrenceRelation::Kind::overlap;
        });
        if (overlapped) {
            // A whole label can't be divided between overlapping occurrences, so it stays visible
            // without being committed, even from a manual producer. Offered slots carry their own
            // ranges and can go in.
            receipt = offered ? insert(empty_observation()) : keep_visible(NoAuthorityReason::OverlapWithoutWordPins);
        } else if (offered || manual) {
            receipt = insert(offered ? empty_observation() : CommittedObservation::from_label(observation, label));
        } else {
            // A bare label needs measured speech under it once the capture's speech is observed.
            bool const observed = evidence && evidence->identity.matches(occurrence.session, occurrence.capture_epoch)
                && evidence->availability.kind() == energy::AcousticAvailability::Kind::Observed;
            // Until the capture's speech is observed, a bare label gets the benefit of the doubt.
            // Afterwards at least one speech range has to overlap the occurrence.
            bool const speech = !observed || std::any_of(evidence->ranges.begin(), evidence->ranges.end(), [&](TailSampleRange const& r) {
                return ranges_overlap(r.sample_start, r.sample_end, occurrence.sample_start, occurrence.sample_end);
            });
            receipt = speech ? insert(CommittedObservation::from_label(observation, label))
                             : keep_visible(NoAuthorityReason::NoMeasuredSpeech);
        }
    }

    // Stage 6: applying the offered slots.
    bool const preserve = std::holds_alternative<MutationReceipt::Preserve>(receipt.value);
    // A slot revision may leave the text as it is and still change the slots beneath it, so its
    // Preserve is applied too.
    if (changes_text(receipt) || (preserve && slot_revision)) {
        if (offered) {
            // Each offered word is witnessed by the committed word it stands on.
            std::vector<std::pair<WordSlot, std::vector<std::size_t>>> groups;
            // Groups hold positions in `offered`. If words 0 and 2 stand on the same committed
            // word, they are stamped together as one group of two.
            for (std::size_t k = 0; k < offered->size(); ++k) {
                // Operation outputs are left untouched: they are recognised by comparing whole
                // slots, and a changed copy would no longer match its operation.
                if (remaining_outputs.contains((*offered)[k]))
                    continue;
                auto const* held = anchored_before((*offered)[k]);
                if (!held)
                    continue;
                auto group = std::find_if(groups.begin(), groups.end(), [&](auto const& g) { return g.first == *held; });
                if (group == groups.end())
                    groups.push_back({ *held, { k } });
                else
                    group->second.push_back(k);
            }
            for (auto const& [held, members] : groups) {
                std::vector<WordSlot> stamped;
                for (auto k : members)
                    stamped.push_back((*offered)[k]);
                stamp_word_witness(observation, { held }, stamped);
                // The stamped copies go back to the positions they were taken from, so the order
                // of `offered` stays the same.
                for (std::size_t i = 0; i < members.size(); ++i)
                    (*offered)[members[i]] = std::move(stamped[i]);
            }

            // One receipt per offered word that no operation made.
            auto const& pins = assigned_pins();
            std::vector<WordSlot> replaced;
            for (auto const& slot : *offered) {
                if (remaining_outputs.contains(slot))
                    continue;
                // A word at the slot's own range is always among those whose reaches meet.
                auto const near = before_near.near(before, slot);
                auto held = before.end();
                for (auto i : near) {
                    auto const& h = before[i];
                    // A word replaces the committed word it is anchored to. A manual word also
                    // replaces whatever sits at exactly its own range, however different the text.
                    if (same_anchored_word(h, slot)
                        || (slot.producer == ManualHuman && h.sample_start == slot.sample_start && h.sample_end == slot.sample_end)) {
                        held = before.begin() + std::ptrdiff_t(i);
                        break;
                    }
                }
                if (held != before.end()) {
                    // An unchanged word is listed too: the merge below takes it out and puts it
                    // back, while the `continue` spares it a receipt.
                    replaced.push_back(*held);
                    if (*held == slot)
                        continue;
                }
                std::vector<OccurrenceIdentity> ranges;
                // The source is chosen in steps: the ranges of the replaced word, then a single
                // matching pin, then the slot's own range.
                if (held != before.end())
                    ranges = slot_source_ranges(*held);
                if (ranges.empty()) {
                    std::vector<OccurrenceIdentity const*> matching;
                    for (auto const& [owner, pin] : pins) {
                        // Pins are cut to the occurrence before comparing. In an occurrence at
                        // 1000-5000, a pin at 900-1400 becomes 1000-1400 and matches a slot there,
                        // and the uncut pin is what gets recorded.
                        if (owner == occurrence && pin.same_capture(occurrence)
                            && std::max(pin.sample_start, occurrence.sample_start) == slot.sample_start
                            && std::min(pin.sample_end, occurrence.sample_end) == slot.sample_end)
                            matching.push_back(&pin);
                    }
                    // Two matching pins are as good as none, because nothing says which one the
                    // word came from.
                    ranges = matching.size() == 1
                        ? std::vector<OccurrenceIdentity> { *matching.front() }
                        : std::vector<OccurrenceIdentity> { { occurrence.session, occurrence.capture_epoch, slot.sample_start, slot.sample_end } };
                }
                bool const found = held != before.end();
                record_slot_operation(SlotOperationReceipt { observation, found ? std::vector<WordSlot> { *held } : std::vector<WordSlot> {},
                    { slot }, std::move(ranges), "unique_pcm_slot/v1", found ? SlotOperationKind::Correct : SlotOperationKind::Insert });
            }

            // The merge into the committed observation.
            auto target = m_state.committed.find(occurrence);
            // Looked up again because the entry may have been inserted in stage 5, in which case
            // the earlier iterator still points at the end.
            if (target == m_state.committed.end()) {
                log::error(log_target, "slot batch abandoned: committed occurrence vanished occurrence={}:{}:{}-{}", occurrence.session,
                    occurrence.capture_epoch, occurrence.sample_start, occurrence.sample_end);
                receipt = refuse(RefuseReasonCode::SlotAdmissionRejected);
                record_layer_decision(observation, label, receipt);
                return receipt;
            }
            // From now on slots of this observation count as word-level, which is what stops later
            // whole labels in stages 3 to 5.
            m_state.slotted_observations.insert(observation);
            auto& slots = target->second.slots;
            {
                // The set points into `replaced` and `remaining`, not into the slots being erased,
                // so it stays valid during the erase.
                auto const retired = SlotSet::of(replaced, remaining);
                std::erase_if(slots, [&](WordSlot const& s) { return retired.contains(s); });
            }
            // An offered word joins unless it is committed already or equals an earlier offered word.
            std::vector<std::size_t> joining;
            {
                // This set does point into `slots`, so positions are collected first and the words
                // appended after the set is gone; a push_back could move the slots under it.
                SlotSet const held(slots);
                SlotSet const offered_set = SlotSet::of_each(*offered);
                for (std::size_t k = 0; k < offered->size(); ++k) {
                    auto const& slot = (*offered)[k];
                    // For offered words A, B, A the lookups give 0, 1 and 0, so the third is
                    // dropped as a repeat.
                    if (offered_set.find(slot) == k && !held.contains(slot))
                        joining.push_back(k);
                }
            }
            slots.reserve(slots.size() + joining.size());
            for (auto k : joining)
                slots.push_back((*offered)[k]);
            // Has to follow both the erase and the appends, so that the entry is composed from the
            // final set of slots.
            target->second.recompose();
        }
        // Outputs of splits whose one assigned pin reached past them keep the pin as their measured source;
        // these follow the operations, which are recorded (moved) first.
        std::vector<SlotOperationReceipt> measured_sources;
        for (auto const& operation : remaining) {
            // A regrouping with one output is left out unless it is marked as a Split.
            if (operation.kind != SlotOperationKind::Split && operation.outputs.size() < 2)
                continue;
            for (auto const& out : operation.outputs) {
                std::vector<OccurrenceIdentity const*> matching;
                for (auto const& [owner, pin] : assigned_pins()) {
                    if (owner == occurrence && pin.same_capture(occurrence)
                        && std::max(pin.sample_start, occurrence.sample_start) == out.sample_start
                        && std::min(pin.sample_end, occurrence.sample_end) == out.sample_end)
                        matching.push_back(&pin);
                }
                // Recorded only if the single matching pin was wider than the word. In an
                // occurrence at 1000-5000 an output at 1000-1400 with a pin at 900-1400 gets one;
                // with a pin at 1000-1400 it does not.
                if (matching.size() == 1
                    && (matching.front()->sample_start != out.sample_start || matching.front()->sample_end != out.sample_end))
                    measured_sources.push_back(SlotOperationReceipt { observation, { out }, { out }, { *matching.front() },
                        "measured_word_source/v1", SlotOperationKind::Correct });
            }
        }
        // The operations are moved away here, so the lookups built on them must not be used after
        // this point.
        for (auto& operation : remaining)
            record_slot_operation(std::move(operation));
        for (auto& operation : measured_sources)
            record_slot_operation(std::move(operation));
        remember_word_outputs(observation);
    }

    // Stage 7: the layer decision and the recovery bookkeeping.
    record_layer_decision(observation, label, receipt);
    // A manual whole label settles what was owed for the occurrence outright. Other changes only
    // reconcile the debt, which may leave part of it open.
    if (manual && !slot_revision && holds_text(receipt) && supersedes)
        m_state.returned_word_debt.erase(occurrence);
    else if (changes_text(receipt) || (preserve && slot_revision))
        reconcile_returned_word_debt(occurrence);
    // Looked up after the step above, which may have erased or changed the entry.
    auto debt = m_state.returned_word_debt.find(occurrence);
    bool const owes = debt != m_state.returned_word_debt.end() && !debt->second.empty();
    // A pending recovery ends only when the occurrence holds text, nothing is owed, and the answer
    // supersedes what was returned. An answer that is not manual also needs there to be no
    // retained recovery source. If recovery is still pending, either a manual whole label or a
    // fully accounted word scope is required to close it.
    if (holds_text(receipt) && !owes && supersedes && (manual || !retained_recovery_source(occurrence))
        && (!text_recovery_pending(occurrence) || (manual && !offered && !slot_revision) || returned_word_scope_accounted(observation)))
        m_state.pending_text_recoveries.erase(occurrence);
    return receipt;
}

} // namespace palavo::ledger
