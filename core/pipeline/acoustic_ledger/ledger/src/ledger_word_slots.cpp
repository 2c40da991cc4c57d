// The word-slot admission pipeline: a label with word pins is screened,
// turned into candidate word slots (on measured anchors, committed geometry
// or the pins themselves), regrouped against the committed words, settled
// word by word and committed through the slot batch. Every stage that ends
// the call answers with one receipt; whatever a stage removes is answered or
// held, never dropped silently.
#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/acoustic_ledger/group_content.h>
#include <palavo/acoustic_ledger/label_text.h>
#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/acoustic_ledger/word_comparison.h>
#include <palavo/acoustic_ledger/word_screens.h>
#include <palavo/base/log.h>
#include <palavo/base/space_joined.h>

#include "ordered_ranges.h"
#include "word_neighbourhood.h"

#include <algorithm>
#include <map>
#include <limits>

namespace palavo::ledger {

namespace {

constexpr std::string_view ledger_target = "palavo::acoustic_ledger";
constexpr std::string_view identity_target = "palavo::acoustic_identity";

using P = ObservationProducer;

// Saturating subtraction for counts and sample positions. The values are unsigned, so 3 minus 5
// would wrap to a huge number; here it gives 0.
std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

bool slots_overlap(WordSlot const& a, WordSlot const& b)
{
    // The ranges first: they rule out nearly every pair without comparing sessions.
    return ranges_overlap(a.sample_start, a.sample_end, b.sample_start, b.sample_end)
        && a.observation.occurrence.same_capture(b.observation.occurrence);
}

// Orders by start, then by end: 100-200 comes before 100-300, and both before 150-160. Slots with
// equal ranges compare as equal, so only a stable sort keeps their relative order.
bool by_range(WordSlot const& a, WordSlot const& b)
{
    return std::pair(a.sample_start, a.sample_end) < std::pair(b.sample_start, b.sample_end);
}

std::size_t word_count(std::string_view text) { return count_label_words(text); }

std::string joined_words(std::vector<WordPin> const& pins) { return space_joined(pins, &WordPin::text); }

// Counts words, not pins, because one pin may carry several words. `input_accounting` compares two
// of these sums to tell how many words the live edge took away.
std::size_t words_of(std::vector<WordPin> const& pins)
{
    std::size_t n = 0;
    for (auto const& pin : pins)
        n += word_count(pin.text);
    return n;
}

// These are the same three reasons that `gates` gives for words arriving after the seal. The two
// lists have to stay in step: a reason issued there but unknown here would make the next late
// label forget the text already kept visible.
bool is_late_word_reason(NoAuthorityReason reason)
{
    return reason == NoAuthorityReason::LateWhisperWordSealedOwner || reason == NoAuthorityReason::LateCloudLiveWordSealedOwner
        || reason == NoAuthorityReason::LateAppleWordSealedOwner;
}

// Keeps first-seen order and drops exact duplicates. The scan is linear, which suits the short
// source-range lists of a single operation.
void add_once(std::vector<OccurrenceIdentity>& ranges, OccurrenceIdentity range)
{
    if (std::find(ranges.begin(), ranges.end(), range) == ranges.end())
        ranges.push_back(std::move(range));
}

// Stable by range; most lists arrive in order already, and sorting those would only move every slot.
void sort_by_range(std::vector<WordSlot>& slots)
{
    if (!std::is_sorted(slots.begin(), slots.end(), by_range))
        std::stable_sort(slots.begin(), slots.end(), by_range);
}

// Compares whole slots through their own equality, so a slot with the same range and text can
// still count as different.
bool contains(std::vector<WordSlot> const& slots, WordSlot const& slot)
{
    return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

} // namespace

// One call of `admit_word_slots`: the working state of the stages, discarded when it returns.
class WordSlotPipeline {
public:
    // `id` and `occ` are copies, but `input_pins` stays a reference to the caller's list, so the
    // pins must outlive the pipeline. `admit_word_slots` meets this by building the pipeline and
    // running it within one expression.
    WordSlotPipeline(AcousticLedger& ledger, ObservationIdentity const& observation, std::vector<WordPin> const& pins)
        : L(ledger)
        , S(ledger.m_state)
        , id(observation)
        , occ(observation.occurrence)
        , input_pins(pins)
        , label(joined_words(pins))
    {
    }

    MutationReceipt run();

private:
    MutationReceipt stages();
    // A proposed word together with the pin it came from. The slot may be clipped or moved onto
    // other geometry, while the pin keeps its raw range and decode window. Later stages need both:
    // the slot to compare with committed words, the pin to look up correction context and decode
    // bounds.
    struct Candidate {
        WordSlot slot;
        WordPin pin;
    };
    // A rule name to put on a committed operation afterwards. `finish` applies it to the new
    // operations of this label that have an output with exactly this start and end. The view is
    // assigned from a string literal, so it needs no owner.
    struct SpanPolicy {
        std::uint64_t start;
        std::uint64_t end;
        std::string_view policy;
    };

    // ---- Stages ----
    std::optional<MutationReceipt> dictation_absence_witness();
    std::optional<MutationReceipt> gates();
    void live_edge_screen();
    std::optional<MutationReceipt> input_accounting();
    std::optional<MutationReceipt> decode_bound_screen();
    std::optional<MutationReceipt> build_candidates();
    std::optional<MutationReceipt> candidate_screens();
    void resegment();
    void per_word_targets();
    MutationReceipt finish();

    // ---- Helpers ----
    WordSlot candidate_slot(WordPin const& pin) const;
    // A fresh identity over the range for answering one word; never the label's own.
    std::optional<ObservationIdentity> fresh_observation(std::uint64_t start, std::uint64_t end) const;
    void refuse_on_fresh(std::uint64_t start, std::uint64_t end, std::string_view text, RefuseReason reason);
    // What a candidate brings to the same-voiced-burst test, taken once: its replay window and anchors.
    struct BurstSide {
        // Left unset when neither a recorded replay source nor a complete decode window exists;
        // the burst test then cannot succeed.
        std::optional<SampleWindow> window;
        // Points at data held by the ledger and is null when the slot has no anchor identity. It
        // is meant for use within the screening loop, not for keeping.
        WordAnchorIdentity const* identity { nullptr };
    };
    BurstSide burst_side(Candidate const& candidate) const;
    bool silero_speech() const;
    bool same_voiced_burst(Candidate const& candidate, BurstSide const& side, WordSlot const& committed) const;
    void hold(std::vector<WordSlot> const& fresh, std::vector<WordSlot> const& old, std::string_view reason, bool retain);
    std::vector<OccurrenceIdentity> assigned_ranges_for(WordSlot const& slot) const;
    bool in_decode_ranges(std::uint64_t start, std::uint64_t end) const;
    // The occurrence's committed slots in place (empty when nothing is committed); read before the next change.
    std::vector<WordSlot> const& committed_slots() const;
    bool identity_events() const;
    template<typename... Fields>
    void event(std::string_view name, fmt::format_string<Fields...> format, Fields&&... fields) const;

    AcousticLedger& L;
    LedgerState& S;
    // The identity the label as a whole is answered on. Single words are answered on identities
    // from `fresh_observation` instead, so that this one stays free for the receipt that ends the
    // call.
    ObservationIdentity const id;
    OccurrenceIdentity const occ;
    std::vector<WordPin> const& input_pins;
    std::string const label;

    // Unset and empty mean different things. An empty list can still send the label down the
    // anchor path in `build_candidates`, while an unset one leads to declared geometry. Only a
    // non-empty list lets the live-edge screen run.
    std::optional<std::vector<energy::SpeechAnchor>> anchors;
    // The pins left after the live-edge and decode-bound screens. Later screens remove candidates
    // but leave this list alone, so routing and sequence binding still see the pins whose
    // candidates were refused.
    std::vector<WordPin> kept;
    // Shrinks from stage to stage. A stage that takes a candidate out has already answered it,
    // held it or noted it in another list for `finish`.
    std::vector<Candidate> candidates;
    std::vector<WordSlot> copy; // the working copy of the occurrence's committed slots
    // One entry for each change made to `copy`. The two go into the slot batch together, so a
    // change to one without the other would leave the commit and its explanation disagreeing.
    std::vector<SlotOperationReceipt> operations;
    // Speech proofs of regrouped words, each paired with its operation. They wait here because
    // they are recorded only once the commit has changed something.
    std::vector<std::pair<std::vector<GroupSpeechCoverageReceipt>, SlotOperationReceipt>> coverage;
    // Committed words that were replaced. A non-empty list rules out the no-change answer, and for
    // Cloud Live and Whisper labels these words are told after the commit what replaced them.
    std::vector<WordSlot> displaced;
    std::vector<SpanPolicy> span_policies;
    // Pins whose candidates fell inside a confirmed no-speech range. When other candidates remain,
    // these are answered one by one at the end of `finish`.
    std::vector<WordPin> no_speech_pins;
    // Candidates that repeat the committed word they target. They change no slot, yet each still
    // needs an answer, either through the label's receipt or on an identity of its own.
    std::vector<WordSlot> agreed;
    // Set only when `declared_sequence_geometry` supplied the slots. It stays unset on the other
    // paths and is handed to the sequence binding in that state.
    std::optional<std::vector<WordSlot>> declared_geometry;
    // Length of the ledger's decision list just before the decode-bound screen. `finish` looks
    // from here on to learn whether this call refused a word.
    std::size_t decisions_mark { 0 };
    // Number of candidates that reach the per-word stage, after regrouping has taken its share.
    // Comparing it with the size of `agreed` tells whether all of them were mere repeats.
    std::size_t settled_candidates { 0 };
    // Snapshot taken at routing. Later steps can alter the recovery state, so `finish` accepts
    // either this value or the current one.
    bool recovery_pending_at_routing { false };
};

bool WordSlotPipeline::identity_events() const { return log::enabled(log::Level::info, identity_target); }

template<typename... Fields>
void WordSlotPipeline::event(std::string_view name, fmt::format_string<Fields...> format, Fields&&... fields) const
{
    // Built only when the target is on; the events change nothing.
    if (!identity_events())
        return;
    // The caller's fields are formatted first and inserted as one finished argument, so braces
    // inside a value are not read as placeholders. The gate above saves only the formatting:
    // arguments are evaluated at the call site even when the target is off.
    log::emit(log::Level::info, identity_target,
        fmt::format("{} producer={} session={} capture_epoch={} request={} {}", name, as_str(id.producer), occ.session,
            occ.capture_epoch, id.request, fmt::format(format, std::forward<Fields>(fields)...)));
}

// Clips the pin to the occurrence without ever producing an end before its start. With an
// occurrence of 1000-5000, a pin at 800-1500 becomes 1000-1500, and one at 200-600 becomes the
// empty slot 1000-1000. Other places repeat this exact arithmetic to recognise a pin's slot, so a
// change here has to be made there too.
WordSlot WordSlotPipeline::candidate_slot(WordPin const& pin) const
{
    auto const start = std::max(pin.sample_start, occ.sample_start);
    return WordSlot::of_pin(id, pin, start, std::max(start, std::min(pin.sample_end, occ.sample_end)));
}

std::optional<ObservationIdentity> WordSlotPipeline::fresh_observation(std::uint64_t start, std::uint64_t end) const
{
    auto fresh = L.next_word_observation(id.producer, id.request, OccurrenceIdentity(occ.session, occ.capture_epoch, start, end));
    // The next identity can coincide with the label's own, for instance when the word spans the
    // whole occurrence. Its generation is then raised by one. At the largest value the increment
    // would wrap to 0, so the identity is given up instead.
    if (fresh && *fresh == id) {
        if (fresh->generation == std::numeric_limits<std::uint64_t>::max())
            fresh.reset();
        else
            ++fresh->generation;
    }
    // An empty result means the word's answer is left out, with this log line as the trace.
    // Callers test for it and carry on with the rest of the label.
    if (!fresh)
        log::error(ledger_target, "word answer not recorded: generation exhausted");
    return fresh;
}

// Answers one word while leaving the label's own identity alone. If no fresh identity can be had,
// nothing is recorded beyond the error logged by `fresh_observation`.
void WordSlotPipeline::refuse_on_fresh(std::uint64_t start, std::uint64_t end, std::string_view text, RefuseReason reason)
{
    if (auto fresh = fresh_observation(start, end))
        L.refuse_replacement(*fresh, text, reason);
}

// The new words are kept once as a joint alternative to the old ones, and each is then refused by
// itself. `retain` goes through to those refusals unchanged. The working copy is not touched, so
// the committed words stand.
void WordSlotPipeline::hold(std::vector<WordSlot> const& fresh, std::vector<WordSlot> const& old, std::string_view reason, bool retain)
{
    L.retain_slot_alternative(id, compose_label(fresh), old, reason);
    for (auto const& slot : fresh)
        L.record_word_slot_refusal(id, slot, retain);
}

// Finds the pins behind a slot by clipping each assigned pin to the occurrence and comparing the
// result with the slot's range. What it returns is the unclipped range: with an occurrence of
// 1000-5000, a pin at 800-1500 matches the slot 1000-1500 and comes back as 800-1500. Operations
// can then name the full source.
std::vector<OccurrenceIdentity> WordSlotPipeline::assigned_ranges_for(WordSlot const& slot) const
{
    std::vector<OccurrenceIdentity> ranges;
    auto const& batch = S.assigned_word_pins;
    // The ledger holds one batch of assigned pins, which may belong to another label. Without this
    // check a foreign pin with the same range would be listed as a source.
    if (!batch || batch->observation != id)
        return ranges;
    for (auto const& [owner, member] : batch->pins) {
        // The range first: it rules out nearly every pin without comparing sessions.
        auto const start = std::max(member.sample_start, occ.sample_start);
        auto const end = std::max(start, std::min(member.sample_end, occ.sample_end));
        if (start != slot.sample_start || end != slot.sample_end || owner != occ || !member.same_capture(occ))
            continue;
        ranges.push_back(member);
    }
    return ranges;
}

std::vector<WordSlot> const& WordSlotPipeline::committed_slots() const
{
    // Lets the function return a reference without creating an entry for an occurrence that has
    // none, which indexing the map would do.
    static std::vector<WordSlot> const none;
    auto it = S.committed.find(occ);
    return it == S.committed.end() ? none : it->second.slots;
}

// Asks for the exact pair, not for overlap. This is why `candidate_screens` adds the range of a
// moved slot to the list: otherwise a word placed on an anchor would not count as decoded.
bool WordSlotPipeline::in_decode_ranges(std::uint64_t start, std::uint64_t end) const
{
    auto it = S.word_decode_ranges.find(id);
    return it != S.word_decode_ranges.end()
        && std::find(it->second.begin(), it->second.end(), std::pair(start, end)) != it->second.end();
}

MutationReceipt WordSlotPipeline::run()
{
    // Reaches are remembered, and components of a long label found through the index, while the label is
    // adjudicated word by word; a short label's few scans cost less than indexing every component.
    constexpr std::size_t indexed_label_words = 16;
    // Ties the component index to this call, so each way out of `run` closes it. The threshold
    // counts pins: with 16 the components are indexed, with 15 they are not.
    struct IndexScope {
        AcousticLedger& ledger;
        // True when this call opened the index. A nested call that finds it already open gets
        // false and must leave it alone, or the outer call would lose its index halfway through.
        bool const outer;
        IndexScope(AcousticLedger& l, bool index_components)
            : ledger(l)
            , outer(l.begin_word_component_index(index_components))
        {
        }
        ~IndexScope()
        {
            if (outer)
                ledger.end_word_component_index();
        }
    } const index_scope(L, input_pins.size() >= indexed_label_words);
    // 1. Preparation; the slot trace opens once the evidence is staged and closes on whatever is answered.
    L.prepare_word_evidence(id, input_pins);
    // Read after the evidence has been staged, and then fixed for the whole call, so all stages
    // judge the words against the same anchors.
    anchors = L.measured_word_anchors(occ);
    // Asked once and remembered, so a trace that was started is also ended even if the trail's
    // setting changes while the stages run.
    bool const traced = L.trail_enabled(occ);
    if (traced) {
        SlotTraceInput input;
        input.operation = "words";
        input.words = input_pins;
        input.word_policy = std::string(word_choice_policy);
        L.m_deps.trail->slot_start(L, id, input);
    }
    // The stages sit in a function of their own so that their many early returns come back to this
    // one place, where the trace is closed.
    auto receipt = stages();
    if (traced)
        L.m_deps.trail->slot_end(L, id);
    return receipt;
}

// Runs the stages in order. Pins become `kept`, then `candidates`, and these are settled against
// `copy`, a private list of the committed words that reaches the ledger only in `finish`. A stage
// that returns a receipt ends the call; an empty optional means go on.
MutationReceipt WordSlotPipeline::stages()
{
    if (auto answer = dictation_absence_witness())
        return *answer;
    if (auto answer = gates())
        return *answer;
    kept = input_pins;
    // `live_edge_screen` dereferences `anchors`, so this test is also its precondition.
    if (id.producer == P::Whisper && anchors && !anchors->empty())
        live_edge_screen();
    if (auto answer = input_accounting())
        return *answer;
    // Marked before the decode-bound screen so that words refused there count as refusals of this
    // label when `finish` chooses its answer.
    decisions_mark = S.layer_decisions.size();
    if (auto answer = decode_bound_screen())
        return *answer;
    if (auto answer = build_candidates())
        return *answer;
    if (auto answer = candidate_screens())
        return *answer;
    // Taken after the candidate screens, so it starts from the committed words as those screens
    // left them. It is sorted because regrouping tests whether old words stand next to each other
    // by their position in this list.
    copy = L.slots_of(occ);
    sort_by_range(copy);
    // Labels of other producers skip regrouping. Their candidates go straight to the per-word
    // stage, which refuses a word that would need several committed words to be cut differently.
    if (id.producer == P::CloudLive || id.producer == P::Whisper)
        resegment();
    per_word_targets();
    return finish();
}

// 2. An Apple dictation label without pins witnesses that its range holds no words of its own.
std::optional<MutationReceipt> WordSlotPipeline::dictation_absence_witness()
{
    // Having no pins is the whole message here, so this runs before any stage that counts or
    // places words. An empty optional means the label is not such a witness and takes the normal
    // path.
    if (id.producer != P::AppleDictation || !input_pins.empty())
        return std::nullopt;
    auto const* input = L.word_evidence_input(id);
    if (!input || !input->producer_request || L.is_sealed(occ))
        return std::nullopt;
    // The witness speaks for the range of the request, which may differ from the occurrence. A
    // request from another capture says nothing about these samples.
    auto const& range = input->producer_request->range;
    if (range.session != occ.session || range.capture_epoch != occ.capture_epoch)
        return std::nullopt;
    auto slots = L.slots_of(occ);
    if (slots.empty())
        return std::nullopt;
    OccurrenceIdentity const witnessed(range);
    std::vector<SlotOperationReceipt> witnessed_operations;
    for (auto& slot : slots) {
        // Only slots lying wholly inside the requested range and still without a witness are
        // marked. With a request of 0-16000, a slot at 15000-17000 keeps its state, as does one
        // that already has some other witness.
        if (slot.sample_start < range.sample_start || slot.sample_end > range.sample_end
            || !std::holds_alternative<SlotWitness::Unwitnessed>(slot.witness.value))
            continue;
        // The copy is needed for the operation, which lists the slot before and after. Only the
        // witness differs between them; text and range stay as they were.
        auto const before = slot;
        slot.witness = SlotWitness { SlotWitness::Absent { witnessed } };
        witnessed_operations.push_back({ id, { before }, { slot }, L.slot_source_ranges(before),
            "witness_absence_preserves_speech/v1", SlotOperationKind::Correct });
    }
    auto const composed = compose_label(slots);
    // The complete slot list goes into the batch, including the slots left unmarked, because the
    // batch stands for the whole occurrence. The text is composed beforehand, since the list is
    // moved away in this call.
    return L.admit_slot_batch(id, composed, std::move(slots), true, std::move(witnessed_operations));
}

// 3. A sealed occurrence keeps late words visible; an identity is answered once.
std::optional<MutationReceipt> WordSlotPipeline::gates()
{
    // A sealed occurrence takes no more machine words, but a human label passes. This comes before
    // the duplicate check, so a late label that is sent twice still gets the late-word answer.
    if (L.is_sealed(occ) && id.producer != P::ManualHuman) {
        auto const reason = id.producer == P::Whisper ? NoAuthorityReason::LateWhisperWordSealedOwner
            : id.producer == P::CloudLive             ? NoAuthorityReason::LateCloudLiveWordSealedOwner
                                                      : NoAuthorityReason::LateAppleWordSealedOwner;
        // A late label extends what earlier late labels left visible. If "good" was kept before
        // and "morning" arrives now, the answer shows "good morning". The cases for an empty side
        // avoid a stray space.
        std::string visible = label;
        auto const trail = L.layer_trail_for(occ);
        for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
            auto const* kept_visible = std::get_if<MutationReceipt::KeepVisibleUnanchored>(&it->verdict.value);
            if (kept_visible && is_late_word_reason(kept_visible->reason)) {
                visible = kept_visible->label.empty() ? label : label.empty() ? kept_visible->label : kept_visible->label + " " + label;
                // The newest late verdict already contains the text gathered by those before it,
                // so reading further back would repeat words.
                break;
            }
        }
        return L.keep_visible_unanchored(id, visible, reason);
    }
    // An identity that already has an answer must not admit words again, so a resent label is
    // refused here before any stage changes state.
    if (S.answered.contains(id))
        return L.refuse_replacement(id, label, RefuseReasonCode::BatchDuplicate);
    return std::nullopt;
}

// 4. Whisper words whose decode reaches into a voiced window still open at the live edge are held.
void WordSlotPipeline::live_edge_screen()
{
    L.prepare_word_evidence(id, input_pins);
    auto const windows = live_edge_windows(L, occ, *anchors);
    auto const cuts = live_edge_cuts(L, id, input_pins, windows);
    if (cuts.empty())
        return;
    // Indexes into `input_pins`. The cuts refer to pins by position in that list, so nothing may
    // be removed from it until they have all been handled.
    std::vector<bool> cut(input_pins.size(), false);
    bool held_any = false;
    for (auto const& c : cuts) {
        // Each cut pin leaves the label. A covered one needs nothing more, so only the others are
        // held and make the occurrence ask for text recovery.
        cut[c.pin] = true;
        if (c.covered)
            continue;
        held_any = true;
        auto const& pin = input_pins[c.pin];
        // Only a Whisper decode is screened at the live edge.
        auto const held = WordSlot::of_pin(id, pin, pin.sample_start, pin.sample_end);
        L.retain_rejected_word_pin(id, held);
        L.require_text_recovery(occ);
        auto const target = SlotTarget::from(held);
        auto& deferred = S.word_adjudication.deferred_anchor_words;
        // The same cut word can come back with each new decode. Matching on occurrence and slot
        // target keeps one deferred entry and one recorded choice for it, while the retained pin
        // and the recovery request above are renewed each time.
        bool const known = std::any_of(deferred.begin(), deferred.end(), [&](DeferredAnchorWord const& word) {
            return word.occurrence == occ && word.slot_target == target;
        });
        if (!known) {
            deferred.push_back({ L.hypothesis(id, {}, { held }), occ, c.target_range, target });
            L.record_word_choice(id, {}, { held }, "live_edge_cut_pending", false);
        }
    }
    // Rebuilt in pin order, because the sequence alignment later relies on words standing in the
    // order they were given.
    std::vector<WordPin> remaining;
    for (std::size_t k = 0; k < input_pins.size(); ++k) {
        if (!cut[k])
            remaining.push_back(input_pins[k]);
    }
    kept = std::move(remaining);
    // The full label, cut words included, is kept as an alternative only if a word was really
    // held. When the cuts were all covered, there is nothing pending.
    if (held_any)
        L.retain_slot_alternative(id, label, {}, "live_edge_cut_pending");
}

// 5. Nothing left to admit, or a trial's decode that may not speak for its targets.
std::optional<MutationReceipt> WordSlotPipeline::input_accounting()
{
    auto const offered = words_of(input_pins);
    auto const remaining = words_of(kept);
    event("acoustic_identity_input", "offered_tokens={} edge_deferred_tokens={} measured_anchors={}", offered,
        sub(offered, remaining), anchors ? anchors->size() : 0);
    // Applies only when words were offered and the live edge took them all. A label that had no
    // words to begin with is not refused here.
    if (offered > 0 && remaining == 0)
        return L.refuse_replacement(id, label, RefuseReasonCode::SlotAdmissionRejected);
    // The trial check sees the reduced list, since the words held at the edge are no longer
    // offered. Its refusal carries empty text rather than the label.
    if (L.word_trial_input_refusal(id, kept))
        return L.refuse_replacement(id, "", RefuseReasonCode::SlotAdmissionRejected);
    return std::nullopt;
}

// 6. A pin whose range contradicts its own decode window is answered alone.
std::optional<MutationReceipt> WordSlotPipeline::decode_bound_screen()
{
    // A human's range is not the product of a decode, so it is not measured against a decode
    // window.
    if (id.producer == P::ManualHuman)
        return std::nullopt;
    std::vector<WordPin> remaining;
    bool removed = false;
    auto const committed = L.slots_of(occ);
    for (auto const& pin : kept) {
        if (!contradictory_decode_bounds(pin)) {
            remaining.push_back(pin);
            continue;
        }
        removed = true;
        std::vector<WordSlot> alternatives;
        // Compares the pin with the source ranges of each committed word instead of the slot's own
        // range, because a slot may have been moved away from the speech it was taken from. The
        // matching words are stored beside the rejected text.
        for (auto const& slot : committed) {
            auto const ranges = L.slot_source_ranges(slot);
            if (std::any_of(ranges.begin(), ranges.end(), [&](OccurrenceIdentity const& range) {
                    return range.same_capture(occ) && ranges_overlap(range.sample_start, range.sample_end, pin.sample_start, pin.sample_end);
                }))
                alternatives.push_back(slot);
        }
        L.retain_slot_alternative(id, pin.text, std::move(alternatives), "contradictory_decode_bounds");
        // Answered on an identity of its own, because the remaining pins of the label may still be
        // admitted under the label's identity.
        refuse_on_fresh(pin.sample_start, pin.sample_end, pin.text, RefuseReasonCode::SlotAdmissionRejected);
    }
    kept = std::move(remaining);
    // The flag matters: `kept` may also be empty because the label came without pins, and that
    // case has to go on to the later stages.
    if (removed && kept.empty())
        return L.refuse_replacement(id, label, RefuseReasonCode::SlotAdmissionRejected);
    return std::nullopt;
}

// 7. Candidates: on measured anchors, on committed geometry, or one per pin.
std::optional<MutationReceipt> WordSlotPipeline::build_candidates()
{
    // Read in place: nothing this stage calls changes the committed words.
    auto const& committed = committed_slots();
    auto const kept_words = words_of(kept);
    // One Cloud Live word among the committed ones is enough, even for a label from another
    // producer. Such labels skip both anchor placement and declared geometry and take their slots
    // directly from the pins.
    bool const cloud = id.producer == P::CloudLive
        || std::any_of(committed.begin(), committed.end(), [](WordSlot const& slot) { return slot.producer == P::CloudLive; });
    // True for an empty list and for blank pins as well. One pin with two words makes it false,
    // and the label then goes to declared geometry, since anchor placement works on single words.
    bool const one_word_pins = std::all_of(kept.begin(), kept.end(), [](WordPin const& pin) { return word_count(pin.text) <= 1; });

    // Human labels are left out here, so with anchors and single words they reach the plain loop
    // at the end and keep the range the person gave.
    if (!cloud && id.producer != P::ManualHuman && anchors && one_word_pins) {
        auto normalized = L.normalize_anchor_words(id, kept, committed);
        // No result means that no word could be placed on measured speech. The text is then kept
        // visible without a range and the call ends, with the committed words untouched.
        if (!normalized) {
            event("acoustic_identity_normalization", "normalized_tokens=0 unanchored_tokens={}", kept_words);
            L.retain_slot_alternative(id, label, committed, no_measured_speech_under_declaration);
            return L.keep_visible_unanchored(id, label, NoAuthorityReason::NoRange);
        }
        // These words correspond to a word already committed under a neighbouring occurrence.
        // Admitting them here too would show the same speech twice, so each is refused against
        // that word.
        for (auto const& word : normalized->cross_owner)
            L.refuse_word_slot(id, word.slot, { word.committed }, cross_owner_sequence_correspondence);
        candidates.reserve(candidates.size() + normalized->slots.size());
        for (auto& [slot, pin] : normalized->slots)
            candidates.push_back({ std::move(slot), std::move(pin) });
        event("acoustic_identity_normalization", "normalized_tokens={} unanchored_tokens={}", candidates.size(),
            sub(kept_words, candidates.size()));
        return std::nullopt;
    }
    if (!cloud && (!anchors || !one_word_pins)) {
        event("acoustic_identity_declared_geometry", "declared_tokens={}", kept_words);
        if (auto geometry = L.declared_sequence_geometry(id, kept, committed)) {
            // Geometry and pins run in parallel: entry k of one belongs to pin k of the other.
            for (std::size_t k = 0; k < geometry->size(); ++k)
                candidates.push_back({ (*geometry)[k], kept[k] });
            // Moved only after the loop has copied the slots out of it. The binding in `finish`
            // needs it later.
            declared_geometry = std::move(geometry);
            return std::nullopt;
        }
        if (id.producer != P::Whisper) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
            // Only pins that state both ends of their decode contribute a window for finding the
            // neighbouring words.
            for (auto const& pin : kept) {
                if (pin.decode_start && pin.decode_end)
                    windows.emplace_back(*pin.decode_start, *pin.decode_end);
            }
            auto const neighbours = L.adjacent_boundary_words(occ, windows);
            if (auto alignment = L.declared_sequence_alignment(id, kept, committed, neighbours)) {
                // Candidates and cross-owner words come in pin order, one per pin.
                std::size_t next = 0;
                std::size_t cross = 0;
                // Two cursors walk the alignment in pin order. For pins A, B and C where B belongs
                // to another occurrence, A takes candidate 0, B matches the first cross-owner
                // entry and is refused, and C takes candidate 1. Reordering `kept` before this
                // loop would pair words with the wrong pins.
                for (auto const& pin : kept) {
                    auto const own = candidate_slot(pin);
                    if (cross < alignment->cross_owner.size() && alignment->cross_owner[cross].first == own) {
                        auto const& [slot, committed_slot] = alignment->cross_owner[cross++];
                        L.refuse_word_slot(id, slot, { committed_slot }, cross_owner_sequence_correspondence);
                        continue;
                    }
                    // The bound covers alignments that yield fewer slots than there are pins left;
                    // such a pin gets no candidate.
                    if (next < alignment->candidates.size())
                        candidates.push_back({ alignment->candidates[next++], pin });
                }
                return std::nullopt;
            }
        }
    }
    // The fallback for Cloud Live, for human labels and for labels no alignment could be found
    // for: one slot per pin, clipped to the occurrence. Blank pins are skipped because they hold
    // no word.
    for (auto const& pin : kept) {
        if (!is_blank_label(pin.text))
            candidates.push_back({ candidate_slot(pin), pin });
    }
    return std::nullopt;
}

// Gathered once per candidate, because the loop in `candidate_screens` compares it with the
// Whisper words of the whole capture. The recorded replay source is preferred, and the pin's
// decode window stands in only if both its ends are known.
WordSlotPipeline::BurstSide WordSlotPipeline::burst_side(Candidate const& candidate) const
{
    BurstSide side;
    side.window = L.acoustic_replay_source(candidate.slot);
    if (!side.window && candidate.pin.decode_start && candidate.pin.decode_end)
        side.window = SampleWindow { *candidate.pin.decode_start, *candidate.pin.decode_end };
    side.identity = L.word_anchor_identity(candidate.slot);
    return side;
}

// Accepts speech ranges only if they were actually observed, belong to this capture and come from
// the Silero boundaries. Evidence from another producer leaves the burst test off, and candidates
// then pass it unchanged.
bool WordSlotPipeline::silero_speech() const
{
    auto const& evidence = S.speech_evidence;
    return evidence && evidence->availability.kind() == energy::AcousticAvailability::Kind::Observed
        && evidence->identity.matches(occ.session, occ.capture_epoch) && evidence->producer == "silero_boundaries";
}

// The cheap tests come first: this runs against every committed Whisper word of the capture.
bool WordSlotPipeline::same_voiced_burst(Candidate const& candidate, BurstSide const& side, WordSlot const& committed) const
{
    auto const& slot = candidate.slot;
    auto const* a = side.identity;
    auto const* b = L.word_anchor_identity(committed);
    // Anchor lists of different length cannot describe the same word, and checking this first also
    // keeps the indexed loop below within both lists.
    if (!side.window || !a || !b || a->anchors.size() != b->anchors.size())
        return false;
    // Only the starts have to agree. The end of an anchor may differ between two decodes of the
    // same burst.
    for (std::size_t k = 0; k < a->anchors.size(); ++k) {
        if (!a->anchors[k].same_capture(b->anchors[k]) || a->anchors[k].sample_start != b->anchors[k].sample_start)
            return false;
    }
    auto const& mine = *side.window;
    auto const theirs = L.acoustic_replay_source(committed);
    // The windows must overlap without being equal. Windows of 0-48000 and 16000-64000 are two
    // decodes that heard the same stretch; identical windows are not this case and are left to the
    // later stages.
    if (!theirs || mine == *theirs || !ranges_overlap(mine.first, mine.second, theirs->first, theirs->second))
        return false;
    if (!a->shares_word(*b) || !silero_speech())
        return false;
    auto const& evidence = S.speech_evidence;
    // One single speech range has to touch both words. Two words each lying in a range of their
    // own are two utterances, even when the text is the same.
    bool const one_range = std::any_of(evidence->ranges.begin(), evidence->ranges.end(), [&](TailSampleRange const& range) {
        return range.session == occ.session && range.capture_epoch == occ.capture_epoch
            && ranges_overlap(range.sample_start, range.sample_end, slot.sample_start, slot.sample_end)
            && ranges_overlap(range.sample_start, range.sample_end, committed.sample_start, committed.sample_end);
    });
    return one_range && label_equal(slot.text, committed.text);
}

// 8. Candidate screens: same voiced burst, confirmed no-speech, routing, protected neighbours, publication band.
std::optional<MutationReceipt> WordSlotPipeline::candidate_screens()
{
    // 8.1 Same voiced burst (never without Silero's speech of this capture, a replay window and anchors).
    std::vector<std::pair<Candidate, WordSlot>> repeats;
    if (id.producer == P::Whisper) {
        std::vector<Candidate> remaining;
        bool const silero = silero_speech();
        // Caches the unresolved groups per occurrence, so they are computed once however many
        // words of that occurrence come up as repeats.
        std::map<OccurrenceIdentity, std::vector<std::vector<SlotTarget>>> unresolved_of;
        for (auto& candidate : candidates) {
            std::optional<WordSlot> repeated;
            auto const side = silero ? burst_side(candidate) : BurstSide {};
            for (auto const& [owner, observation] : S.committed) {
                // The side belongs to the candidate and does not change in this loop. Without a
                // window or anchors no committed word can match, so the search stops at once and
                // the candidate stays.
                if (!side.window || !side.identity)
                    break;
                if (!owner.same_capture(occ))
                    continue;
                for (auto const& slot : observation.slots) {
                    if (slot.producer != P::Whisper || !same_voiced_burst(candidate, side, slot) || !L.complete_word_slot(slot))
                        continue;
                    auto known = unresolved_of.find(owner);
                    if (known == unresolved_of.end())
                        known = unresolved_of.emplace(owner, L.unresolved_word_target_groups(owner)).first;
                    auto const target = SlotTarget::from(slot);
                    // A committed word that is still in question cannot prove the new one a mere
                    // repeat. The candidate stays, so that the later stages can weigh it against
                    // that word.
                    bool const contested = std::any_of(known->second.begin(), known->second.end(), [&](std::vector<SlotTarget> const& group) {
                        return std::find(group.begin(), group.end(), target) != group.end();
                    });
                    if (!contested) {
                        repeated = slot;
                        break;
                    }
                }
                if (repeated)
                    break;
            }
            if (repeated)
                repeats.emplace_back(std::move(candidate), std::move(*repeated));
            else
                remaining.push_back(std::move(candidate));
        }
        candidates = std::move(remaining);
        for (auto const& [repeat, slot] : repeats) {
            // Looked up again because the slot in `repeats` is a copy. The operation has the same
            // word as source and output: it notes the confirmation without changing any text.
            auto const now = L.slots_of(slot.observation.occurrence);
            if (contains(now, slot))
                L.record_slot_operation({ id, { slot }, { slot }, L.slot_source_ranges(slot), "overlapping_decode_same_voiced_burst/v1",
                    SlotOperationKind::Correct });
        }
        // With nothing else left, the label itself is answered as a replay. The decode bounds are
        // recorded first because this return skips the routing step that would otherwise do it.
        if (!repeats.empty() && candidates.empty()) {
            L.record_word_decode_bounds(id, kept);
            return L.refuse_replayed_range(id, label);
        }
        // Other candidates are still alive and need the label's identity, so each repeat is
        // answered on a fresh one.
        for (auto const& [repeat, slot] : repeats) {
            if (auto fresh = fresh_observation(repeat.slot.sample_start, repeat.slot.sample_end))
                L.refuse_replayed_range(*fresh, repeat.slot.text);
        }
    }

    // 8.2 Confirmed no-speech.
    if (id.producer != P::ManualHuman) {
        std::vector<Candidate> remaining;
        for (auto& candidate : candidates) {
            auto const& slot = candidate.slot;
            // The word must lie entirely inside a deleted range. With a deletion of 1000-3000, a
            // word at 1200-2000 is taken out, while one at 2500-3200 reaches past the confirmed
            // silence and stays.
            bool const silent = std::any_of(S.word_adjudication.word_deletions.begin(), S.word_adjudication.word_deletions.end(),
                [&](WordDeletionReceipt const& deletion) {
                    auto const& range = deletion.verdict.occurrence;
                    return range.same_capture(occ) && range.sample_start <= slot.sample_start && slot.sample_end <= range.sample_end;
                });
            if (silent)
                no_speech_pins.push_back(candidate.pin);
            else
                remaining.push_back(std::move(candidate));
        }
        candidates = std::move(remaining);
        // If silence claimed the last candidates, the label is refused with just those words.
        // Otherwise their answers wait until `finish`, after the remaining words have been
        // settled.
        if (candidates.empty() && !no_speech_pins.empty())
            return L.refuse_replacement(id, joined_words(no_speech_pins), RefuseReasonCode::ConfirmedNoSpeech);
    }

    // 8.3 Routing of pins and decode bounds.
    recovery_pending_at_routing = L.text_recovery_pending(occ);
    std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> routed;
    // Routes the raw ranges of the kept pins, including pins whose candidate has just been
    // screened out. Empty ranges and blank texts are skipped, since there is nothing to assign.
    // `assigned_ranges_for` reads this batch later.
    for (auto const& pin : kept) {
        if (pin.sample_start < pin.sample_end && !is_blank_label(pin.text))
            routed.emplace_back(occ, OccurrenceIdentity(occ.session, occ.capture_epoch, pin.sample_start, pin.sample_end));
    }
    L.record_assigned_word_pins(id, std::move(routed));
    L.record_word_decode_bounds(id, kept);
    if (auto ranges = S.word_decode_ranges.find(id); ranges != S.word_decode_ranges.end()) {
        // Membership is asked of a sorted copy kept up with what is added; the list keeps its order.
        auto& list = ranges->second;
        auto known = list;
        std::sort(known.begin(), known.end());
        auto const listed = [&](std::pair<std::uint64_t, std::uint64_t> const& range) {
            return std::binary_search(known.begin(), known.end(), range);
        };
        for (auto const& candidate : candidates) {
            // The pin's range clipped to the occurrence, as `candidate_slot` gives it.
            auto const start = std::max(candidate.pin.sample_start, occ.sample_start);
            std::pair const clipped(start, std::max(start, std::min(candidate.pin.sample_end, occ.sample_end)));
            std::pair const own(candidate.slot.sample_start, candidate.slot.sample_end);
            // Lets a word that was moved off its pin still count as decoded. If the pin's clipped
            // range 1000-2000 is listed and its slot stands at 1100-1900, then 1100-1900 is added.
            // If the pin's range was never listed, the slot's is not added either.
            if (listed(clipped) && !listed(own)) {
                list.push_back(own);
                // Inserting at the lower bound keeps the copy sorted, which the binary search
                // needs, and stops the next candidate with this range from being listed twice.
                known.insert(std::lower_bound(known.begin(), known.end(), own), own);
            }
        }
    }

    auto committed = L.slots_of(occ);
    sort_by_range(committed);

    // 8.4 Protected neighbours.
    if (id.producer != P::ManualHuman) {
        std::vector<Candidate> remaining;
        OrderedRanges const spans(committed, [](WordSlot const& w) { return w.sample_start; }, [](WordSlot const& w) { return w.sample_end; });
        std::vector<WordSlot> overlapping;
        std::vector<WordSlot> manual;
        for (auto& candidate : candidates) {
            auto const& slot = candidate.slot;
            overlapping.clear();
            manual.clear();
            // Gives a half-open span of positions in `committed`, so the list must stay sorted and
            // unchanged while `spans` is in use. Each word in the span is still tested, because
            // the capture has to match as well as the range.
            auto const [from, to] = spans.overlapping(slot.sample_start, slot.sample_end);
            for (auto k = from; k < to; ++k) {
                if (slots_overlap(committed[k], slot))
                    overlapping.push_back(committed[k]);
            }
            std::copy_if(overlapping.begin(), overlapping.end(), std::back_inserter(manual),
                [](WordSlot const& held) { return held.producer == P::ManualHuman; });
            // A human word wins over any machine candidate that overlaps it, and this is decided
            // before the neighbour check. The refusal names only the human words, not the others
            // that overlap.
            if (!manual.empty()) {
                L.refuse_word_slot(id, slot, std::move(manual), "protected_source");
                continue;
            }
            if (auto neighbour = L.replace_neighbour(occ, overlapping)) {
                L.retain_slot_alternative(id, slot.text, overlapping, "clock_lie");
                L.retain_rejected_word_pin(id, slot);
                // The refusal is recorded on a copy of the label's identity narrowed to the word's
                // range. It then points at the samples concerned, and the rest of the label can go
                // on under the full identity.
                auto repointed = id;
                repointed.occurrence.sample_start = slot.sample_start;
                repointed.occurrence.sample_end = slot.sample_end;
                L.note_answered(repointed);
                L.record_layer_decision(repointed, slot.text,
                    MutationReceipt { MutationReceipt::Refuse { repointed.occurrence, RefuseReasonCode::ClockLie } }, *neighbour);
                continue;
            }
            remaining.push_back(std::move(candidate));
        }
        candidates = std::move(remaining);
    }

    // 8.5 Publication band: a Whisper correction of one Cloud Live word needs correction context.
    if (id.producer == P::Whisper) {
        std::vector<Candidate> remaining;
        std::vector<WordSlot const*> cloud_words;
        for (auto const& held : committed) {
            if (held.producer == P::CloudLive)
                cloud_words.push_back(&held);
        }
        for (auto& candidate : candidates) {
            auto const& slot = candidate.slot;
            std::vector<WordSlot> cloud;
            for (auto const* word : cloud_words) {
                auto const& held = *word;
                // The rule concerns exactly one Cloud Live word, so a second match already settles
                // that it does not apply and further words need no look.
                if (cloud.size() == 2)
                    break;
                if (L.coarse_word_source(held))
                    continue;
                bool const same_range = held.sample_start == slot.sample_start && held.sample_end == slot.sample_end;
                if (same_range || L.pin_targets_source(slot, held))
                    cloud.push_back(held);
            }
            // A correction with different text needs context; the same text passes, since it
            // corrects nothing. The word is kept as an alternative rather than lost. With two
            // matching Cloud Live words this is a question of regrouping, which has its own check
            // in `resegment`.
            if (cloud.size() == 1 && !label_equal(cloud.front().text, slot.text)
                && !L.whisper_has_correction_context(id, candidate.pin.sample_start, candidate.pin.sample_end)) {
                L.retain_slot_alternative(id, slot.text, cloud, "outside_publication_band");
                L.retain_rejected_word_pin(id, slot);
                continue;
            }
            remaining.push_back(std::move(candidate));
        }
        candidates = std::move(remaining);
    }
    return std::nullopt;
}

// 9. Groups of committed and new words that cut the same speech differently.
void WordSlotPipeline::resegment()
{
    // Regrouping needs words on both sides. Without committed words, the per-word stage handles
    // the candidates as new ones.
    if (candidates.empty() || copy.empty())
        return;
    // Parallel to `candidates`: position k in one is position k in the other. The positions in
    // `ordinary` rely on this, so `candidates` must not be reordered before the end of this stage.
    std::vector<WordSlot> fresh;
    fresh.reserve(candidates.size());
    for (auto const& candidate : candidates)
        fresh.push_back(candidate.slot);

    // Groups that are already known to be in dispute. The targets of a running trial are added
    // unless listed, so a trial's answer is recognised as meant for that group.
    auto declared = L.unresolved_word_target_groups(occ);
    if (auto const* input = L.word_evidence_input(id); input && input->producer_request && input->trial) {
        auto const& targets = input->trial->targets;
        if (std::find(declared.begin(), declared.end(), targets) == declared.end())
            declared.push_back(targets);
    }
    // The grouping and the stage below test relations on the same words: one pair of neighbourhoods serves both.
    WordNeighbourhood copy_near(L, copy);
    WordNeighbourhood fresh_near(L, fresh);
    std::vector<std::optional<std::size_t>> ordinary;
    auto const partitions = L.resegment_word_slots(copy, fresh, declared, copy_near, fresh_near, ordinary);
    // Until a group is acted on (held, adjudicated or regrouped), nothing the grouping read has changed, so its
    // ordinary targets still answer for the new words.
    bool untouched = true;

    auto const window = S.decode_windows.find(id);
    // The decode's word ranges, sorted once for lookups: only the candidate screens record decode bounds.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> decoded;
    if (auto ranges = S.word_decode_ranges.find(id); ranges != S.word_decode_ranges.end())
        decoded = ranges->second;
    std::sort(decoded.begin(), decoded.end());
    // Candidate positions by range, ascending within a range: a group's words are found without a scan of all.
    std::vector<std::size_t> by_position(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k)
        by_position[k] = k;
    auto const range_of = [&](std::size_t k) { return std::pair(candidates[k].slot.sample_start, candidates[k].slot.sample_end); };
    std::stable_sort(by_position.begin(), by_position.end(), [&](std::size_t a, std::size_t b) { return range_of(a) < range_of(b); });
    // Marks candidates that a group has settled, by position. Removing them at once would shift
    // the positions the lookups depend on, so they leave together at the end.
    std::vector<bool> handled(candidates.size(), false);
    // Taken by value on purpose: the steps below narrow `old` and `now` in place, and the returned
    // partitions stay as they were.
    for (auto partition : partitions) {
        auto& old = partition.committed;
        auto& now = partition.fresh;
        // A group with words on one side only has nothing to regroup. Its candidates are not
        // marked, so the per-word stage sees them.
        if (old.empty() || now.empty())
            continue;
        // The candidates of this group, in the group's order: for each word the first equal candidate not taken yet.
        std::vector<std::size_t> members;
        for (auto const& slot : now) {
            auto const key = std::pair(slot.sample_start, slot.sample_end);
            auto k = std::lower_bound(by_position.begin(), by_position.end(), key,
                [&](std::size_t position, auto const& value) { return range_of(position) < value; });
            for (; k != by_position.end() && range_of(*k) == key; ++k) {
                // A label may contain two equal slots. Skipping positions already taken gives each
                // of them its own candidate, so both are marked when the group is settled.
                if (!handled[*k] && candidates[*k].slot == slot && std::find(members.begin(), members.end(), *k) == members.end()) {
                    members.push_back(*k);
                    break;
                }
            }
        }
        auto ordinary_of = [&](WordSlot const& slot) { return L.ordinary_word_target(copy, fresh, slot, &copy_near, &fresh_near); };

        // Protection follows the order of the producer values: a greater producer outranks the
        // label. Within one producer a generation at or above the label's protects too, so against
        // generation 5 a word of generation 5 is protected and one of generation 4 is not.
        bool const protected_group = std::any_of(old.begin(), old.end(), [&](WordSlot const& slot) {
            return slot.producer == P::ManualHuman || slot.producer > id.producer
                || (slot.producer == id.producer && slot.observation.generation >= id.generation);
        });
        bool const cloud_word = std::any_of(old.begin(), old.end(),
            [&](WordSlot const& slot) { return slot.producer == P::CloudLive && !L.coarse_word_source(slot); });
        // The decode accounts for the group if its window contains each old word completely and
        // each new word's exact range is among the decoded ones. With a window of 0-32000, an old
        // word at 31000-33000 makes this false, because the decode never heard its end.
        auto decode_covered_now = [&]() {
            return window != S.decode_windows.end()
                && std::all_of(old.begin(), old.end(),
                    [&](WordSlot const& o) { return window->second.first <= o.sample_start && o.sample_end <= window->second.second; })
                && std::all_of(now.begin(), now.end(), [&](WordSlot const& n) {
                       return std::binary_search(decoded.begin(), decoded.end(), std::pair(n.sample_start, n.sample_end));
                   });
        };
        bool const decode_covered = decode_covered_now();
        // Records the hold and marks the candidates as settled, so the per-word stage cannot admit
        // a word that was just held. It clears `untouched` because the ledger has changed, and
        // target answers computed earlier may no longer be right.
        auto hold_group = [&](std::string_view reason, bool retain) {
            untouched = false;
            hold(now, old, reason, retain);
            for (auto k : members)
                handled[k] = true;
        };

        // 6. Publication hold.
        if (id.producer == P::Whisper && cloud_word && !protected_group) {
            // A different number of words already counts as a difference. The texts are compared
            // pair by pair only when the counts match, which keeps the index valid on both sides.
            bool differs = old.size() != now.size();
            for (std::size_t k = 0; !differs && k < old.size(); ++k)
                differs = !label_equal(old[k].text, now[k].text);
            bool const without_context = std::any_of(members.begin(), members.end(), [&](std::size_t k) {
                return !L.whisper_has_correction_context(id, candidates[k].pin.sample_start, candidates[k].pin.sample_end);
            });
            // A regrouping that leaves all words equal publishes nothing new and may go on without
            // context. One member without context is enough to hold the whole group, since its
            // words are accepted or held together.
            if (differs && without_context) {
                hold_group("outside_publication_band", false);
                continue;
            }
        }
        // 7. One word against one word is the per-word stage's.
        if (old.size() == 1 && now.size() == 1) {
            // The group's one candidate is the new word the grouping asked about (the same slot).
            bool const found = untouched && !members.empty() ? ordinary[members.front()].has_value() : ordinary_of(now.front()).first;
            bool const same_range = old.front().sample_start == now.front().sample_start && old.front().sample_end == now.front().sample_end;
            // Skips the pair without marking it, which is how it reaches the per-word stage. A
            // pair without an ordinary target stays here if the ranges differ or the decode
            // accounts for it.
            if (found || (!decode_covered && same_range))
                continue;
        }
        untouched = false;

        // The facts below only read the ledger, so a group the steps above passed on never needs them.
        bool const word_level_old = std::any_of(old.begin(), old.end(), [&](WordSlot const& slot) { return !L.coarse_word_source(slot); });
        // Only word-level sources can be half heard by a decode in this sense, so a purely coarse
        // group passes without the check.
        bool const scope_complete = !word_level_old || L.asr_source_scope_complete(id, old);
        auto const word_level_count = std::size_t(std::count_if(old.begin(), old.end(), [&](WordSlot const& slot) { return L.word_level_slot(slot); }));
        // True when speech that was held as separate words would end up in fewer. Replacing "can"
        // and "not" by "cannot" gives 1 new word against 2. The second test finds the same thing
        // where the counts match but one new word stands on two old ones.
        bool const merging = now.size() < word_level_count || std::any_of(now.begin(), now.end(), [&](WordSlot const& slot) {
            return std::count_if(old.begin(), old.end(),
                       [&](WordSlot const& o) { return L.word_level_slot(o) && L.same_anchored_word(slot, o); })
                >= 2;
        });
        bool const retokenized = L.retokenizing_regrouping(id, partition);

        std::vector<SlotTarget> old_targets;
        for (auto const& slot : old)
            old_targets.push_back(SlotTarget::from(slot));
        // Compares as sets: the sizes are equal and each target is found, in whatever order the
        // groups list them.
        auto same_set = [&](std::vector<SlotTarget> const& group) {
            return group.size() == old_targets.size()
                && std::all_of(group.begin(), group.end(),
                    [&](SlotTarget const& t) { return std::find(old_targets.begin(), old_targets.end(), t) != old_targets.end(); });
        };
        bool const declared_group = std::any_of(declared.begin(), declared.end(), same_set);
        bool correspondence = false;
        if (declared_group || (decode_covered && std::all_of(now.begin(), now.end(), [&](WordSlot const& n) { return L.complete_word_slot(n); }))) {
            // Demands a one-to-one match in both directions. Checking only the old words would
            // accept two of them sharing one new word; checking only the new ones would accept the
            // reverse.
            correspondence = old.size() == now.size()
                && std::none_of(old.begin(), old.end(), [&](WordSlot const& o) { return L.coarse_word_source(o); })
                && std::all_of(now.begin(), now.end(), [](WordSlot const& n) { return word_count(n.text) == 1; })
                && std::all_of(old.begin(), old.end(), [&](WordSlot const& o) {
                       return std::count_if(now.begin(), now.end(), [&](WordSlot const& n) { return L.same_anchored_word(o, n); }) == 1;
                   })
                && std::all_of(now.begin(), now.end(), [&](WordSlot const& n) {
                       return std::count_if(old.begin(), old.end(), [&](WordSlot const& o) { return L.same_anchored_word(o, n); }) == 1;
                   });
        }
        auto ordered_now = [&]() {
            // Words may be merged only if they match one to one or were retokenized. Otherwise a
            // word would vanish without a reason, so the group counts as not ordered and is held
            // further down.
            if (!correspondence && merging && !retokenized)
                return false;
            std::vector<std::size_t> positions;
            for (auto const& o : old) {
                auto it = std::find(copy.begin(), copy.end(), o);
                if (it == copy.end())
                    return false;
                positions.push_back(std::size_t(it - copy.begin()));
            }
            // The old words must stand side by side in the working copy. Positions 3, 4, 5 pass; 3
            // and 5 fail, because the word at 4 would be caught inside the replacement. A word
            // that an earlier group already replaced is no longer found and fails above.
            std::sort(positions.begin(), positions.end());
            for (std::size_t k = 1; k < positions.size(); ++k) {
                if (positions[k] != positions[k - 1] + 1)
                    return false;
            }
            // The new words must follow one another without overlap: after a word at 1000-1500,
            // the next may start at 1500 but not at 1400.
            for (std::size_t k = 1; k < now.size(); ++k) {
                if (now[k].sample_start < now[k - 1].sample_end)
                    return false;
            }
            return true;
        };
        bool const ordered = ordered_now();
        auto proof = L.group_coverage_proof(id, partition);

        // 8. New words of a coarse group must hold speech of their own.
        bool const speech_held = S.speech_evidence.has_value();
        if (!protected_group && ordered && !word_level_old && !decode_covered && !proof && speech_held) {
            std::vector<WordSlot> proven;
            std::vector<std::size_t> proven_members;
            for (std::size_t k = 0; k < now.size(); ++k) {
                // Each new word is tested on its own. Those without speech are refused and marked,
                // and the group continues with the rest, so one unproven word does not cost the
                // others their place.
                if (L.group_speech_coverage(id, now[k], { now[k] })) {
                    proven.push_back(now[k]);
                    // `members` can be shorter than `now` when a new word found no candidate, so
                    // the position is checked before use.
                    if (k < members.size())
                        proven_members.push_back(members[k]);
                    continue;
                }
                L.refuse_word_slot(id, now[k], old, "word_speech_unproven");
                if (k < members.size())
                    handled[members[k]] = true;
            }
            if (proven.empty())
                continue;
            // After words were dropped, an old word that none of the remaining ones touches must
            // not be replaced, or its text would disappear without a successor. The proof is then
            // taken again, because the earlier attempt was for the larger group.
            std::vector<WordSlot> touched;
            for (auto const& o : old) {
                if (std::any_of(proven.begin(), proven.end(), [&](WordSlot const& n) { return L.pin_targets_source(n, o) || slots_overlap(n, o); }))
                    touched.push_back(o);
            }
            old = std::move(touched);
            now = std::move(proven);
            members = std::move(proven_members);
            proof = L.group_coverage_proof(id, partition);
        }
        // 9. Further facts of a coarse group.
        bool partial = false;
        bool forced_hold = false;
        bool pins_cover = false;
        bool content_kept = false;
        if (!word_level_old) {
            // Each new word has speech of its own, but nothing shows that together they account
            // for the whole group. Such a regrouping can pass, but it obliges the ledger to look
            // for the remaining speech afterwards.
            partial = !decode_covered && !proof
                && std::all_of(now.begin(), now.end(), [&](WordSlot const& n) { return L.group_speech_coverage(id, n, { n }).has_value(); });
            // Cloud Live may not replace a coarse group on partial speech. The group is held and
            // text recovery is requested, so that a fuller decode can settle it.
            if (partial && id.producer == P::CloudLive && !protected_group && ordered) {
                L.require_text_recovery(occ);
                forced_hold = true;
            }
            // With no speech evidence at all, two weaker grounds remain: the new pins cover each
            // old range, or the old text survives in the new. Both demand one word per slot, as a
            // slot with several words does not say where each one lies.
            if (!speech_held) {
                bool const one_word_each = std::all_of(now.begin(), now.end(), [](WordSlot const& n) { return word_count(n.text) == 1; });
                pins_cover = one_word_each
                    && std::all_of(old.begin(), old.end(), [&](WordSlot const& o) { return AcousticLedger::new_pins_cover(o, now); });
                if (one_word_each) {
                    auto const preserved = preserve_group_content(compose_label(old), compose_label(now));
                    content_kept = preserved && !preserved->kept_group;
                }
            }
        }
        // 10. Verdict.
        bool const accounted = (correspondence || retokenized || !merging) && decode_covered;
        // Ambiguous repetition, such as the same word said twice, blocks a group unless one of the
        // listed grounds explains which speech the new words stand for.
        bool const settled = !L.repetition_target_ambiguous(old, now) || partial || accounted || content_kept || pins_cover || proof;
        // Empty means nobody was asked. 0 holds the group as a disagreement in wording, and 1 lets
        // the new words through even against protected ones. Any other value leaves the decision
        // to the remaining checks, like an empty one.
        std::optional<std::uint8_t> verdict;
        auto retokenized_choice = [&] {
            L.record_word_choice(id, old, now, "retokenized_by_wider_decode", true);
            verdict = 1;
        };
        bool incomplete = !scope_complete;
        // Word-level groups are judged by wording, and so are coarse ones whose polarity differs,
        // since losing a "not" would turn the meaning round. Other coarse groups are adjudicated
        // only for dictation, or chosen directly when retokenized.
        if (word_level_old || coarse_polarity_disagrees(compose_label(old), compose_label(now))) {
            if (!scope_complete) {
            } else if (retokenized && ordered && settled) {
                retokenized_choice();
            } else if (ordered && settled) {
                verdict = L.adjudicate_word_sources(id, old, now);
            }
        } else if (ordered && scope_complete && retokenized && settled) {
            retokenized_choice();
        } else if (id.producer == P::AppleDictation && scope_complete && ordered && settled) {
            verdict = L.adjudicate_word_sources(id, old, now);
        }
        // 11. Outcome.
        if (incomplete || forced_hold) {
            // Checked before the verdict, because a decode that heard only part of the sources
            // cannot decide about all of them. The choice is recorded as not taken, and the group
            // is held.
            L.record_word_choice(id, old, now, "incomplete_source_scope", false);
            hold_group("incomplete_source_scope", false);
            continue;
        }
        if (verdict == 0) {
            hold_group("lexical_disagreement", false);
            continue;
        }
        // Protected words give way only to an explicit verdict of 1. This hold retains the new
        // words, unlike those for incomplete scope or wording.
        if (protected_group && verdict != 1) {
            hold_group("protected_source", true);
            continue;
        }
        // The last gate: order and an unambiguous target are not enough by themselves. At least
        // one ground must also account for the old speech, or replacing it could lose words.
        if (!(ordered && settled && (accounted || partial || content_kept || proof || pins_cover))) {
            hold_group("resegmentation_unaccounted_speech", true);
            continue;
        }
        // 12. Resegment.
        if (verdict == 1)
            L.stamp_word_witness(id, old, now);
        if (partial)
            L.retain_slot_alternative(id, compose_label(now), old, "partial_group_speech_pending");
        // Built after the witness has been stamped on `now`, so the operation lists the same slots
        // that go into the working copy below.
        SlotPartition const accepted { old, now };
        RegroupingProof const proven { proof.has_value(), decode_covered, partial };
        auto operation = L.regrouping_operation(id, accepted, L.resegmentation_policy_for(accepted, proven));
        // Adds the unclipped pin ranges behind the new words, so the operation names the speech
        // they came from as well as the sources of the old ones.
        for (auto const& n : now) {
            for (auto& range : assigned_ranges_for(n))
                add_once(operation.source_ranges, std::move(range));
        }
        if (proof)
            coverage.emplace_back(std::move(*proof), operation);
        operations.push_back(operation);
        // Stored under the observation of the first old word, not this label's, so the former
        // wording stays attached to its source.
        L.retain_slot_alternative(old.front().observation, compose_label(old), old, "resegmentation_source_label");
        for (auto const& o : old) {
            if (auto it = std::find(copy.begin(), copy.end(), o); it != copy.end()) {
                // The neighbourhood mirrors the list by position. Its entry has to go while the
                // iterator is still valid, and both must change together or later lookups would
                // point at the wrong word.
                copy_near.erase(std::size_t(it - copy.begin()));
                copy.erase(it);
            }
            displaced.push_back(o);
        }
        // Appended instead of sorted in, because sorting now would disturb the positions used for
        // the next group. Order is restored at the end of the stage. The neighbourhood gets its
        // index from the size before the word is added.
        for (auto const& n : now) {
            copy_near.insert(copy.size(), n);
            copy.push_back(n);
        }
        for (auto k : members)
            handled[k] = true;
    }
    // 13. Handled candidates leave.
    std::vector<Candidate> remaining;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!handled[k])
            remaining.push_back(std::move(candidates[k]));
    }
    candidates = std::move(remaining);
    // Still in order unless a group was regrouped (its new words went to the end); a sorted list is left as it is.
    sort_by_range(copy);
}

// 10. Each remaining candidate against its target words: agreement, replacement, refusal or hold, or a new word.
void WordSlotPipeline::per_word_targets()
{
    settled_candidates = candidates.size();
    // A fixed snapshot of the label's words. Candidates can be stamped or settled during the loop,
    // while the question whether the label itself repeats a word needs all of them as they came
    // in.
    std::vector<WordSlot> label_slots;
    for (auto const& candidate : candidates)
        label_slots.push_back(candidate.slot);
    // Half a second in samples: a rate of 48000 gives 24000. Without a known rate, 8000 is used,
    // which is half a second at 16000.
    auto const half_second = S.sample_rate ? std::uint64_t(*S.sample_rate) / 2 : 8000;
    // Targets, overlaps and anchored words are looked for only among the words whose reaches meet.
    WordNeighbourhood copy_near(L, copy, true);
    WordNeighbourhood label_near(L, label_slots);

    // The working copy changes as the loop runs, so each candidate is judged against the results
    // of those before it. Positions gathered in one pass hold only until that pass alters the
    // list.
    for (auto& candidate : candidates) {
        auto& c = candidate.slot;
        auto const token = acoustic_ledger::normalize_word(c.text);
        auto const near = copy_near.near(copy, c);
        std::vector<std::size_t> targets;
        std::vector<WordSlot> overlapped;
        std::vector<WordSlot> same_word;
        // Target and overlap are separate relations, collected side by side. A word can be the
        // target without overlapping, or overlap without being the target, and the rules below use
        // the difference.
        for (auto i : near) {
            if (L.pin_targets_source(c, copy[i]))
                targets.push_back(i);
            if (slots_overlap(copy[i], c))
                overlapped.push_back(copy[i]);
        }
        // Repetition is ambiguous only for a word standing on the same anchored word as an overlapped one,
        // so only the words whose reaches meet those are gathered; without an overlapped word or a token
        // the answer is no whatever is gathered.
        if (!overlapped.empty() && !token.empty()) {
            std::vector<std::size_t> around;
            for (auto const& o : overlapped) {
                auto const near_o = copy_near.near(copy, o);
                around.insert(around.end(), near_o.begin(), near_o.end());
            }
            std::sort(around.begin(), around.end());
            around.erase(std::unique(around.begin(), around.end()), around.end());
            for (auto i : around) {
                // Compares normalized text, so differences that normalization removes do not hide
                // a repetition.
                if (copy_near.token(i) == token)
                    same_word.push_back(copy[i]);
            }
        }
        auto const [has_ordinary, ordinary] = L.ordinary_word_target(copy, label_slots, c, &copy_near, &label_near);
        bool const ambiguous = L.repetition_target_ambiguous(overlapped, same_word);
        std::vector<WordSlot> target_slots;
        for (auto i : targets)
            target_slots.push_back(copy[i]);

        // 1. Agreement with the one word already there.
        if (targets.size() == 1) {
            auto const& t = copy[targets.front()];
            auto const* mine = L.word_anchor_identity(c);
            auto const* theirs = L.word_anchor_identity(t);
            // Agreement needs the same anchors. Apple words without measurement have none to
            // compare, so for them an identical range takes that place.
            bool const same_anchors = (mine && theirs && *mine == *theirs)
                || (c.producer == P::Apple && L.unmeasured_pair(c, t) && c.sample_start == t.sample_start && c.sample_end == t.sample_end);
            // A complete candidate does not merely agree with an incomplete committed word. It
            // goes on, so that it can replace it.
            if (same_anchors && t.producer == c.producer && acoustic_ledger::normalize_word(t.text) == token
                && !(L.complete_word_slot(c) && !L.complete_word_slot(t))) {
                L.adjudicate_word_sources(id, { t }, { c });
                // The committed word is both source and output, so nothing changes except that the
                // operation may list one more range which confirmed it.
                auto ranges = L.slot_source_ranges(t);
                if (auto prior = L.original_anchor_word_range(c))
                    add_once(ranges, *prior);
                L.record_slot_operation({ id, { t }, { t }, std::move(ranges), "speech_anchor_agreement/v2", SlotOperationKind::Correct });
                agreed.push_back(c);
                continue;
            }
        }
        // 2. Does the candidate need a partition of the committed words?
        bool need = false;
        if (c.producer != P::ManualHuman && !has_ordinary) {
            // Overlapping two or more words without a single clear target means the candidate cuts
            // the speech differently. Putting it in place of one word would leave the other
            // overlapping it.
            need = overlapped.size() >= 2 && targets.size() != 1;
            for (auto i : targets) {
                auto const& t = copy[i];
                auto const near_t = label_near.near(label_slots, t);
                auto const same = std::count_if(near_t.begin(), near_t.end(), [&](std::size_t k) { return L.same_anchored_word(t, label_slots[k]); });
                // Even a clear target needs a partition if two words of this label stand on it, or
                // if its range differs from the candidate's: one slot cannot take both, and an
                // uneven swap would gain or lose speech.
                need = need || same >= 2 || t.sample_start != c.sample_start || t.sample_end != c.sample_end;
            }
            for (auto i : near) {
                if (need)
                    break;
                if (std::find(targets.begin(), targets.end(), i) != targets.end())
                    continue;
                auto const& w = copy[i];
                auto const mid = w.sample_start + sub(w.sample_end, w.sample_start) / 2;
                // Words without measurement are compared by midpoint. A word at 1000-2000 has its
                // middle at 1500, so a candidate at 1200-1800 claims it, while one ending at
                // exactly 1500 does not.
                need = L.same_anchored_word(w, c) || (L.unmeasured_pair(w, c) && c.sample_start <= mid && mid < c.sample_end);
            }
        }
        // 3. The candidate's decode does not hold every source of its targets.
        bool const asr = c.producer == P::Apple || c.producer == P::CloudLive || c.producer == P::AppleDictation || c.producer == P::Whisper;
        // Applies to recognisers only, since other producers do not rest on a decode that could be
        // too short. The word is held rather than judged, because its decode did not hear all that
        // it would replace.
        if (!targets.empty() && asr && !L.asr_source_scope_complete(id, target_slots)) {
            if (L.adjudicate_word_sources(id, target_slots, { c }) == 2)
                L.record_word_choice(id, target_slots, { c }, "incomplete_source_scope", false);
            L.retain_slot_alternative(id, c.text, target_slots, "incomplete_source_scope");
            L.record_word_slot_refusal(id, c, false);
            continue;
        }
        // 4. Adjudication.
        bool verdict_reached = false;
        // Wording is adjudicated only where the target is clear. Cases that are ambiguous or need
        // a partition are refused below, whatever a verdict would say.
        if (!need && !ambiguous && !targets.empty()) {
            auto const verdict = L.adjudicate_word_sources(id, target_slots, { c });
            if (verdict == 0) {
                L.retain_slot_alternative(id, c.text, target_slots, "word_adjudication_held");
                L.record_word_slot_refusal(id, c, false);
                continue;
            }
            if (verdict == 1) {
                // Stamping works on a list, so the candidate is wrapped and then read back.
                // Without the read-back, the committed word would lack its witness.
                std::vector<WordSlot> stamped { c };
                L.stamp_word_witness(id, target_slots, stamped);
                c = stamped.front();
                // From here on rank and generation no longer count against this candidate. The
                // rule that protects human words still applies.
                verdict_reached = true;
            }
        }
        // 5. Authority.
        bool blocked = false;
        if (c.producer != P::ManualHuman
            && std::any_of(overlapped.begin(), overlapped.end(), [](WordSlot const& w) { return w.producer == P::ManualHuman; }))
            blocked = true;
        else if (c.producer == P::Formatter || (targets.empty() && c.producer == P::Lexicon))
            blocked = true;
        else {
            // A target blocks the candidate if a human set it, or, without a verdict, if its
            // producer ranks higher or the same producer heard it in an equal or later generation.
            // Words of this very label are exempt, so candidates do not block one another.
            for (auto const& t : target_slots) {
                if (t.producer == P::ManualHuman && c.producer != P::ManualHuman)
                    blocked = true;
                if (!verdict_reached
                    && (t.producer > c.producer
                        || (t.producer == c.producer && t.observation.generation >= c.observation.generation && t.observation != c.observation)))
                    blocked = true;
            }
        }
        // 6, 7. Ambiguity, partition, authority.
        if (ambiguous) {
            // Tested ahead of rank and partition, so the recorded reason is the ambiguity itself.
            // The next refusal likewise reports protection before the need for a partition when
            // both hold.
            L.refuse_word_slot(id, c, overlapped, "ambiguous_pcm_target");
            continue;
        }
        if (need || blocked) {
            L.refuse_word_slot(id, c, overlapped, blocked ? "protected_source" : "word_partition_requires_coverage");
            continue;
        }
        // 8, 9. Replacement of the first target.
        if (!targets.empty()) {
            auto const index = targets.front();
            auto const target = copy[index];
            // A human choice and an ordinary one-to-one target replace the word directly. Anything
            // else has to show first that the text of the old slot is not lost.
            if (!(c.producer == P::ManualHuman || (has_ordinary && ordinary == index))) {
                auto const preserved = preserve_group_content(target.text, c.text);
                // The text could not be aligned. The alignment's own error becomes the reason for
                // the refusal, and the operation records that the old word stays.
                if (!preserved) {
                    L.refuse_word_slot(id, c, { target }, preserved.error());
                    L.record_slot_operation({ id, { target }, { target }, L.slot_source_ranges(target),
                        "group_alignment_ambiguous/held_token_retained/v1", SlotOperationKind::Correct });
                    continue;
                }
                // The alignment succeeded but came out in favour of the old group, which holds a
                // word the new text lacks. The candidate is refused and the old text remains.
                if (preserved->kept_group) {
                    L.refuse_word_slot(id, c, { target }, "held_token_retained");
                    L.record_slot_operation({ id, { target }, { target }, L.slot_source_ranges(target),
                        "group_alignment/held_token_retained/v1", SlotOperationKind::Correct });
                    continue;
                }
                // Remembered by range, because the operation that will carry this rule exists in
                // the ledger only after the commit.
                span_policies.push_back({ target.sample_start, target.sample_end, "group_alignment/v1" });
            }
            auto ranges = L.slot_source_ranges(target);
            add_once(ranges, AcousticLedger::slot_own_range(c));
            for (auto& range : assigned_ranges_for(c))
                add_once(ranges, std::move(range));
            operations.push_back({ id, { target }, { c }, std::move(ranges), "measured_word_target/v1", SlotOperationKind::Correct });
            displaced.push_back(target);
            // The slot is overwritten in place, then the neighbourhood is told and both are sorted
            // together, since the new word may start elsewhere. `targets`, `near` and `index` are
            // stale after this, which is why the pass ends here.
            copy[index] = c;
            copy_near.set(index, c);
            copy_near.sort_by_range(copy);
            continue;
        }
        // 10. A new word.
        auto const near_c = label_near.near(label_slots, c);
        // The candidate's own entry is among the label's words, so a count of 1 is normal. A count
        // of 2 means the label offers the same word on the same anchor twice, and all such copies
        // are refused.
        auto const repeats = std::count_if(near_c.begin(), near_c.end(), [&](std::size_t k) {
            auto const& s = label_slots[k];
            return L.same_anchored_word(s, c) && acoustic_ledger::normalize_word(s.text) == token;
        });
        if (repeats >= 2) {
            L.refuse_word_slot(id, c, overlapped, "overlapping_new_pins");
            continue;
        }
        if (c.producer == P::Apple) {
            std::vector<WordSlot> whisper;
            // Only complete single words from Whisper count. A late Apple word overlapping one of
            // them is refused against it, and the overlap is recorded as a choice not taken.
            for (auto const& w : overlapped) {
                if (w.producer == P::Whisper && word_count(w.text) == 1 && L.complete_word_slot(w))
                    whisper.push_back(w);
            }
            if (!whisper.empty()) {
                L.record_word_choice(id, whisper, { c }, "late_apple_overlap_requires_partition", false);
                L.refuse_word_slot(id, c, whisper, "late_apple_overlap_requires_partition");
                continue;
            }
        }
        if (c.producer == P::Whisper) {
            std::optional<std::pair<std::uint64_t, std::uint64_t>> window;
            if (auto it = S.decode_windows.find(id); it != S.decode_windows.end())
                window = it->second;
            bool matched = false;
            bool incomplete = false;
            if (auto const* input = L.word_evidence_input(id)) {
                for (auto const& word : input->words) {
                    // The same clipping as in `candidate_slot`, so an input word is recognised by
                    // the range its candidate received.
                    auto const start = std::max(word.sample_start, occ.sample_start);
                    auto const end = std::max(start, std::min(word.sample_end, occ.sample_end));
                    if (start != c.sample_start || end != c.sample_end)
                        continue;
                    matched = true;
                    // A word's own decode window is narrower evidence than the label's, so it is
                    // preferred. The check gets the unclipped word range, because the fence has to
                    // cover the word as it was decoded.
                    auto const fence = word.decode ? std::optional(std::pair(word.decode->first, word.decode->second)) : window;
                    if (L.new_word_decode_fence_incomplete(occ, word.sample_start, word.sample_end, fence)) {
                        incomplete = true;
                        break;
                    }
                }
            }
            // A candidate that was moved onto an anchor matches no input word by range. It is then
            // checked by its own range against the label's window.
            if (!matched)
                incomplete = L.new_word_decode_fence_incomplete(occ, c.sample_start, c.sample_end, window);
            if (incomplete) {
                L.refuse_word_slot(id, c, overlapped, "incomplete_decode_fence_new_word");
                continue;
            }
        }
        if (c.producer != P::ManualHuman) {
            std::vector<WordSlot> duplicates;
            // Allows a gap of up to half a second on either side. At a rate of 16000, a word
            // ending at 10000 is near a candidate starting at 17000 but not one starting at 19000.
            // The margin reaches past mere overlap, so the whole list is searched instead of the
            // neighbourhood.
            auto near = [&](WordSlot const& w) {
                return w.sample_start <= c.sample_end + half_second && c.sample_start <= w.sample_end + half_second;
            };
            for (auto const& w : copy) {
                if (near(w) && L.edge_token_duplicate(c, w, token))
                    duplicates.push_back(w);
            }
            // The same word can be heard at the end of one occurrence and the start of the next,
            // so other occurrences of this capture are searched too. Its own is skipped, because
            // `copy` already stands for it with the changes made so far.
            for (auto const& [owner, observation] : S.committed) {
                if (owner == occ || !owner.same_capture(occ))
                    continue;
                for (auto const& w : observation.slots) {
                    if (near(w) && L.edge_token_duplicate(c, w, token) && !contains(duplicates, w))
                        duplicates.push_back(w);
                }
            }
            if (!duplicates.empty()) {
                L.retain_slot_alternative(id, c.text, duplicates, "duplicate_pcm_edge_token");
                L.record_word_slot_refusal(id, c, false);
                continue;
            }
        }
        // Inserting before the first word with a later start keeps the list sorted by start. The
        // neighbourhood goes first, since inserting into the list invalidates the iterator that
        // gives the position.
        auto at = std::find_if(copy.begin(), copy.end(), [&](WordSlot const& w) { return w.sample_start > c.sample_start; });
        copy_near.insert(std::size_t(at - copy.begin()), c);
        copy.insert(at, c);
    }
}

// 11 to 15. Answers for agreements, the no-change answer, the commit and what follows it.
MutationReceipt WordSlotPipeline::finish()
{
    // When only some candidates agreed, the label's receipt speaks for the others, so each
    // agreement gets its own. When they all did, the label is answered as a replay below and
    // separate answers would repeat it.
    if (agreed.size() < settled_candidates) {
        for (auto const& c : agreed)
            refuse_on_fresh(c.sample_start, c.sample_end, c.text, RefuseReasonCode::ReplayedRangeIdentity);
    }
    sort_by_range(copy);

    // Nothing was replaced and the list equals the committed one, so no batch is needed. The
    // answer then depends on why nothing changed: agreement, refusal, or no effect at all.
    if (displaced.empty() && copy == committed_slots()) {
        if (!agreed.empty() && agreed.size() == settled_candidates) {
            // The agreement settles a debt only if each word was really within the decoded ranges.
            // Otherwise the label is still answered as a replay, but the debt stays open.
            bool const decoded = std::all_of(agreed.begin(), agreed.end(),
                [&](WordSlot const& c) { return in_decode_ranges(c.sample_start, c.sample_end); });
            if (decoded) {
                S.slotted_observations.insert(id);
                L.reconcile_returned_word_debt(occ);
            }
            event("acoustic_identity_replay", "replayed_range_identity={}", agreed.size());
            return L.refuse_replayed_range(id, label);
        }
        // Looks only at decisions added since the mark, so refusals of earlier labels do not
        // count. The minimum keeps the start within the list should it have become shorter.
        bool const refused = std::any_of(S.layer_decisions.begin() + std::ptrdiff_t(std::min(decisions_mark, S.layer_decisions.size())),
            S.layer_decisions.end(),
            [](LayerDecisionReceipt const& d) { return std::holds_alternative<MutationReceipt::Refuse>(d.verdict.value); });
        if (refused)
            return L.refuse_replacement(id, joined_words(kept), RefuseReasonCode::SlotAdmissionRejected);
        // Neither agreement nor refusal: the occurrence's present text is admitted again under
        // this identity, so the label has its receipt and no word changes.
        auto const text = L.text_of(occ).value_or("");
        auto receipt = L.admit(id, text);
        if (L.text_recovery_pending(occ))
            S.pending_text_recoveries.insert(occ);
        for (auto const& pin : no_speech_pins)
            refuse_on_fresh(pin.sample_start, pin.sample_end, pin.text, RefuseReasonCode::ConfirmedNoSpeech);
        L.record_sequence_binding(id, declared_geometry, kept);
        return receipt;
    }

    // 13. Commit.
    auto const operations_mark = S.slot_operations.size();
    // Of the operations only those keeping partial speech are read after the commit; the batch takes the rest.
    std::vector<SlotOperationReceipt> partial_speech;
    // Copied before the batch takes the operations, as they are empty afterwards. The same holds
    // for the text, which is composed in its own statement before `copy` is moved.
    std::copy_if(operations.begin(), operations.end(), std::back_inserter(partial_speech),
        [](SlotOperationReceipt const& operation) { return operation.rule_id == resegmentation_policy::partial_speech; });
    auto const composed = compose_label(copy);
    auto receipt = L.admit_slot_batch(id, composed, std::move(copy), true, std::move(operations));
    // Walks only the operations added by this commit and skips those of other observations, then
    // gives each one whose output has a remembered range its more exact rule name.
    for (auto k = operations_mark; k < S.slot_operations.size(); ++k) {
        auto& operation = S.slot_operations[k];
        if (operation.observation != id)
            continue;
        for (auto const& span : span_policies) {
            if (std::any_of(operation.outputs.begin(), operation.outputs.end(),
                    [&](WordSlot const& w) { return w.sample_start == span.start && w.sample_end == span.end; })) {
                operation.rule_id = std::string(span.policy);
                break;
            }
        }
    }

    // 14. After the commit.
    bool const changed = std::holds_alternative<MutationReceipt::Preserve>(receipt.value)
        || std::holds_alternative<MutationReceipt::Correct>(receipt.value) || std::holds_alternative<MutationReceipt::Insert>(receipt.value);
    // The batch may still refuse or only keep the text visible. The follow-up work describes
    // committed words, so it runs only if the receipt says that words were preserved, corrected or
    // inserted.
    if (changed) {
        L.record_sequence_binding(id, declared_geometry, kept);
        L.record_anchor_normalizations(id);
        L.settle_closed_edge_words(occ);
        // Counted for the event alone.
        if (identity_events()) {
            auto const& slots = committed_slots();
            std::size_t duplicates = 0;
            for (std::size_t k = 1; k < slots.size(); ++k) {
                if (acoustic_ledger::normalize_word(slots[k - 1].text) == acoustic_ledger::normalize_word(slots[k].text)
                    && L.same_anchored_word(slots[k - 1], slots[k]))
                    ++duplicates;
            }
            event("acoustic_identity_admission", "duplicate_anchor_words={} replayed_range_identity={}", duplicates, agreed.size());
        }
        for (auto& [receipts, operation] : coverage)
            L.record_group_speech_coverage(std::move(receipts), operation);
        // These regroupings were accepted without showing that all the old speech was covered. The
        // old words are kept as rejected pins and recovery is requested, so that lost speech can
        // be found again.
        for (auto const& operation : partial_speech) {
            L.require_text_recovery(occ);
            for (auto const& before : operation.sources)
                L.retain_rejected_word_pin(id, before);
        }
        L.reconcile_returned_word_debt(occ);
        if (id.producer == P::CloudLive || id.producer == P::Whisper) {
            auto const reason = id.producer == P::CloudLive ? RefuseReasonCode::ReplacedByCloudLive : RefuseReasonCode::ReplacedByWhisper;
            for (auto const& word : displaced) {
                // A displaced word can carry this label's own identity, which the receipt has just
                // answered. It therefore gets a fresh one; words of other observations are refused
                // on their own.
                if (word.observation == id) {
                    refuse_on_fresh(word.sample_start, word.sample_end, word.text, reason);
                    continue;
                }
                L.refuse_replacement(word.observation, word.text, reason);
            }
        }
    }
    for (auto const& pin : no_speech_pins)
        refuse_on_fresh(pin.sample_start, pin.sample_end, pin.text, RefuseReasonCode::ConfirmedNoSpeech);
    // Looked up after the commit and the debt settlement, so it shows what is still owed now. The
    // slots are read anew for the same reason, as `copy` was moved into the batch.
    auto debt = S.returned_word_debt.find(occ);
    auto const& slots = committed_slots();
    bool const lower = std::any_of(slots.begin(), slots.end(),
        [&](WordSlot const& w) { return w.producer < id.producer && w.producer != P::ManualHuman; });
    // Recovery stays queued if a debt is open or words from a lower-ranked recogniser remain,
    // provided recovery was pending at routing or is now. A complete decode over the occurrence
    // ends the need for it.
    if (((debt != S.returned_word_debt.end() && !debt->second.empty()) || lower)
        && (recovery_pending_at_routing || L.text_recovery_pending(occ)) && !L.complete_decode_covers(occ))
        S.pending_text_recoveries.insert(occ);
    return receipt;
}

MutationReceipt AcousticLedger::admit_word_slots(ObservationIdentity const& observation, std::vector<WordPin> const& pins)
{
    // Each call works on a new pipeline, so no working state passes from one label to the next.
    // What has to last is written to the ledger.
    return WordSlotPipeline(*this, observation, pins).run();
}

} // namespace palavo::ledger
