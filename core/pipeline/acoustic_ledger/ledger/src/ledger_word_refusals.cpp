/*
 * Refuses words that lose to what the ledger already holds, while keeping enough of them to
 * recover later. A refused word slot is first held as an alternative, then measured against the
 * source ranges of the committed words that outrank it. The part those ranges leave uncovered
 * decides whether the word is owed back as debt and which range the recorded refusal carries.
 * Alternatives, debt, decode windows and counters all live in m_state, and the bookkeeping around
 * a refusal is done before refuse_replacement is called.
 */
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/base/log.h>

#include <algorithm>
#include <limits>

namespace palavo::ledger {

namespace {

constexpr std::string_view log_target = "palavo::acoustic_ledger";

} // namespace

MutationReceipt AcousticLedger::refuse_replayed_range(ObservationIdentity const& observation, std::string_view label)
{
    return refuse_replacement(observation, label, RefuseReasonCode::ReplayedRangeIdentity);
}

// Answers with a refusal when exactly one committed word stands in for the stub. An empty result
// means this check does not settle the observation, and nothing has been recorded for it.
std::optional<MutationReceipt> AcousticLedger::refuse_superseded_stub(ObservationIdentity const& observation, std::string_view label,
    OccurrenceIdentity const& stub)
{
    if (!stub.same_capture(observation.occurrence))
        return std::nullopt;
    std::vector<WordSlot> found;
    each_of_capture(m_state.committed, stub.session, stub.capture_epoch, [&](auto const& entry) {
        for (auto const& slot : entry.second.slots) {
            // An incomplete Whisper word does not count here, because it is no proof that the stub
            // has been replaced.
            if (slot.producer == ObservationProducer::Whisper && word_slot_targets_pin(slot, stub) && complete_word_slot(slot))
                found.push_back(slot);
        }
    });
    // No match means nothing replaced the stub, and two or more leave open which word did. Both
    // cases leave before any state is touched.
    if (found.size() != 1)
        return std::nullopt;
    record_non_mutating_input(observation, TrailNonMutatingInput { TrailNonMutatingInput::SupersededStub { stub } });
    retain_slot_alternative(observation, label, std::move(found), "window_stub_superseded");
    return refuse_replacement(observation, label, RefuseReasonCode::ReplacedByWhisper);
}

// The words stay as they are, yet the observation counts as admitted: the revision and both
// counters move and it is noted as answered. The recorded layer decision and the returned receipt
// are the same verdict, so the trail and the caller agree.
MutationReceipt AcousticLedger::keep_visible_unanchored(ObservationIdentity const& observation, std::string_view label,
    NoAuthorityReason reason)
{
    record_non_mutating_input(observation, TrailNonMutatingInput { TrailNonMutatingInput::KeepVisible { reason } });
    ++m_state.revision;
    ++m_state.word_adjudication.observations_admitted;
    ++m_state.kept_visible_unanchored;
    note_answered(observation);
    MutationReceipt verdict { MutationReceipt::KeepVisibleUnanchored { observation.occurrence, std::string(label), reason } };
    record_layer_decision(observation, label, verdict);
    return verdict;
}

void AcousticLedger::retain_slot_alternative(ObservationIdentity const& observation, std::string_view label,
    std::vector<WordSlot> slots, std::string_view reason)
{
    SlotAlternative alternative { observation, std::string(label), std::move(slots), std::string(reason) };
    auto& held = m_state.slot_alternatives;
    // An alternative equal to one already held is dropped, so repeating the same refusal does not
    // grow the list.
    if (std::find(held.begin(), held.end(), alternative) == held.end())
        held.push_back(std::move(alternative));
}

void AcousticLedger::refuse_word_slot(ObservationIdentity const& observation, WordSlot const& slot, std::vector<WordSlot> alternatives,
    std::string_view reason)
{
    // The alternative has to be held before the refusal is recorded: record_word_slot_refusal
    // looks for one under this observation and adds its own "collected_hypothesis" entry when it
    // finds none.
    retain_slot_alternative(observation, slot.text, std::move(alternatives), reason);
    record_word_slot_refusal(observation, slot, true);
}

// Works in four steps: pick the committed words that outrank the observation, sweep their source
// ranges over the slot, keep the word as debt if part of it stays uncovered, then record the
// refusal for the uncovered rest under a fresh observation. With retain false the debt step is
// skipped and the others still run.
void AcousticLedger::record_word_slot_refusal(ObservationIdentity const& observation, WordSlot const& slot, bool retain)
{
    auto const& occurrence = observation.occurrence;
    // Read in place: nothing below changes the committed words.
    static std::vector<WordSlot> const none;
    auto const found = m_state.committed.find(occurrence);
    auto const& committed = found == m_state.committed.end() ? none : found->second.slots;
    // Committed words share a few observations: whether one is slotted, and its decoded ranges, are looked up once.
    struct Standing {
        ObservationIdentity const* observation;
        bool slotted;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> const* decoded;
    };
    std::vector<Standing> standings;
    // `complete_word_source` of a word that is not a dictionary rewrite (its own source): its observation when complete.
    auto complete_own_observation = [&](WordSlot const& held) -> ObservationIdentity const* {
        auto known = std::find_if(standings.begin(), standings.end(), [&](Standing const& s) { return *s.observation == held.observation; });
        if (known == standings.end()) {
            auto const ranges = m_state.word_decode_ranges.find(held.observation);
            // The entry points into committed words and m_state, which stay unchanged while
            // standings is in use. The push can move the vector's storage, so known is taken again
            // afterwards.
            standings.push_back({ &held.observation, m_state.slotted_observations.contains(held.observation),
                ranges == m_state.word_decode_ranges.end() ? nullptr : &ranges->second });
            known = standings.end() - 1;
        }
        // Complete means the observation is slotted and its decoded ranges list exactly this start
        // and end. A decoded range that merely overlaps the word does not count.
        bool const complete = known->slotted && known->decoded
            && std::find(known->decoded->begin(), known->decoded->end(), std::pair(held.sample_start, held.sample_end)) != known->decoded->end();
        return complete ? &held.observation : nullptr;
    };
    // Whether `by` outranks the refused observation.
    auto outranks = [&](ObservationIdentity const& by) {
        // A tie goes to the committed word: with the same producer, a held generation 3 outranks a
        // refused generation 3, but a held generation 2 does not. Between different producers the
        // enum order decides and generations are ignored.
        return by.producer > observation.producer || (by.producer == observation.producer && by.generation >= observation.generation);
    };
    std::vector<WordSlot const*> authoritative;
    for (auto const& held : committed) {
        // A human's word has authority whatever the producer or generation of the refused
        // observation.
        bool authority = held.producer == ObservationProducer::ManualHuman;
        // A word standing on its own observation has authority only when that observation outranks this one:
        // most committed words are told apart here, without looking up whether they are complete.
        if (!authority && held.producer != ObservationProducer::Lexicon && !outranks(held.observation))
            continue;
        if (!authority) {
            // Holds a copy of the source's observation, because source ends with its if block
            // while by is still read after it.
            std::optional<ObservationIdentity> lexicon_source;
            ObservationIdentity const* by = nullptr;
            if (held.producer == ObservationProducer::Lexicon) {
                if (auto source = complete_word_source(held)) {
                    lexicon_source = source->observation;
                    by = &*lexicon_source;
                }
            } else {
                by = complete_own_observation(held);
            }
            if (by)
                authority = outranks(*by);
        }
        if (authority)
            authoritative.push_back(&held);
    }
    std::vector<OccurrenceIdentity> ranges;
    for (auto const* held : authoritative) {
        for (auto& range : slot_source_ranges(*held)) {
            if (range.same_capture(occurrence))
                ranges.push_back(std::move(range));
        }
    }
    // Sorting by start lets the sweep below cover the slot in a single pass.
    std::sort(ranges.begin(), ranges.end(), [](OccurrenceIdentity const& a, OccurrenceIdentity const& b) {
        return std::pair(a.sample_start, a.sample_end) < std::pair(b.sample_start, b.sample_end);
    });
    auto uncovered = slot.sample_start;
    for (auto const& range : ranges) {
        // A range extends the cover when it starts at or before the point reached. For a slot 100
        // to 200, ranges 90 to 140 and 130 to 170 move uncovered to 170. With 90 to 140 and 150 to
        // 200 it stays at 140, since the gap from 140 to 150 is not bridged.
        if (range.sample_start <= uncovered && uncovered < range.sample_end)
            uncovered = range.sample_end;
    }
    bool const one_word = count_label_words(slot.text) == 1;
    // A single refused word counts as already answered when an authoritative, slotted single word
    // targets the same source, even if the ranges leave part of the slot uncovered.
    bool const targeted = one_word && std::any_of(authoritative.begin(), authoritative.end(), [&](WordSlot const* held) {
        return m_state.slotted_observations.contains(held->observation) && count_label_words(held->text) == 1
            && pin_targets_source(*held, slot);
    });
    auto const p = observation.producer;
    bool const returns_words = p == ObservationProducer::Apple || p == ObservationProducer::CloudLive || p == ObservationProducer::Whisper
        || p == ObservationProducer::ManualHuman;
    // The debt is recorded before the fresh observation is minted, so it stays even when the
    // refusal itself cannot be recorded below.
    if (retain && !targeted && uncovered < slot.sample_end && returns_words) {
        retain_rejected_word_pin(observation, slot);
        require_text_recovery(occurrence);
    }

    // A source running past the slot's end leaves nothing uncovered: an empty range at the end.
    OccurrenceIdentity const rest { occurrence.session, occurrence.capture_epoch, std::min(uncovered, slot.sample_end), slot.sample_end };
    auto minted = next_word_observation(slot.producer, observation.request, rest);
    // The refusal needs an identity different from the refused observation, so an equal one moves
    // up a generation. At the largest value the increment would wrap to zero, so the result is
    // dropped instead.
    if (minted && *minted == observation) {
        if (minted->generation == std::numeric_limits<std::uint64_t>::max())
            minted.reset();
        else
            ++minted->generation;
    }
    if (!minted) {
        log::error(log_target, "word slot refusal not recorded: generation exhausted");
        return;
    }
    bool const has_alternative = std::any_of(m_state.slot_alternatives.begin(), m_state.slot_alternatives.end(),
        [&](SlotAlternative const& a) { return a.observation == observation; });
    // Blank text is not worth keeping as an alternative, but its refusal is still recorded below.
    if (!has_alternative && !is_blank_label(slot.text)) {
        std::vector<WordSlot> overlapping;
        for (auto const& held : committed) {
            // Ranges are half-open: a held word 200 to 300 does not overlap a slot 100 to 200.
            if (held.sample_start < slot.sample_end && slot.sample_start < held.sample_end)
                overlapping.push_back(held);
        }
        retain_slot_alternative(*minted, slot.text, std::move(overlapping), "collected_hypothesis");
    }
    refuse_replacement(*minted, slot.text, RefuseReasonCode::SlotAdmissionRejected);
}

void AcousticLedger::retain_rejected_word_pin(ObservationIdentity const& observation, WordSlot const& slot)
{
    // The lookup creates the occurrence's debt list when there is none yet.
    auto& debt = m_state.returned_word_debt[observation.occurrence];
    // Two entries are the same owed word when range, producer and occurrence agree. Text is not
    // compared, so a later reading of the same stretch updates the entry instead of adding one.
    auto it = std::find_if(debt.begin(), debt.end(), [&](WordSlot const& owed) {
        return owed.sample_start == slot.sample_start && owed.sample_end == slot.sample_end && owed.producer == slot.producer
            && owed.observation.occurrence == slot.observation.occurrence;
    });
    if (it == debt.end())
        debt.push_back(slot);
    else if (it->observation.generation < slot.observation.generation)
        *it = slot;
}

// Keeps a Whisper word that was turned away at the edge of its decode window. It needs both decode
// bounds and an occurrence that is qualified and not yet sealed; otherwise nothing is stored.
void AcousticLedger::retain_rejected_decode_word(ObservationIdentity const& observation, WordPin const& pin)
{
    auto const& occurrence = observation.occurrence;
    if (observation.producer != ObservationProducer::Whisper || !pin.decode_start || !pin.decode_end || !is_qualified(occurrence)
        || is_sealed(occurrence))
        return;
    auto const ws = *pin.decode_start;
    auto const we = *pin.decode_end;
    // The pin must be non-empty and lie inside the decode window. In a window 0 to 1000, a pin 200
    // to 400 passes and a pin 900 to 1100 does not.
    if (ws >= we || !(ws <= pin.sample_start && pin.sample_start < pin.sample_end && pin.sample_end <= we))
        return;
    m_state.decode_windows[observation] = { ws, we };
    // Leaves an empty list for the observation, so no word of it is taken as decoded in full when
    // refusals look up its ranges.
    m_state.word_decode_ranges[observation].clear();
    auto const slot = WordSlot::of_pin(observation, pin, pin.sample_start, pin.sample_end);
    // The refused slot is its own single alternative, which keeps its text and range.
    refuse_word_slot(observation, slot, { slot }, "decode_window_clipped");
}

} // namespace palavo::ledger
