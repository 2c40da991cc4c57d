// Word pins of refining producers routed to committed occurrences, and the
// word trials that adjudicate disputed words.
#include <palavo/streaming/apple_seal_state.h>

#include <algorithm>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/base/space_joined.h>
#include <palavo/base/text.h>
#include <palavo/streaming/live_lexicon.h>
#include <palavo/stt_endpoints/tail_provider_id.h>

namespace palavo::streaming {

namespace {

namespace ev = pipeline::events;
using ledger::MutationReceipt;
using ledger::NoAuthorityReason;
using ledger::RefuseReason;
using ledger::RefuseReasonCode;

// One-byte dispositions of refused pins: the no-authority reasons, then ours.
constexpr std::uint8_t replayed_range = 9;
// A disposition byte is cast back to NoAuthorityReason unless it equals one of these constants, so
// an enumerator with the value 9, 11 or 12 would be reported and booked as one of the local
// refusals.
constexpr std::uint8_t no_voiced_hop = 11;
// Shares its reported name and its refusal code with no_voiced_hop, but does not raise
// m_no_voiced_hop_count when the refused pins are worked off.
constexpr std::uint8_t below_existence_floor = 12;

NoAuthorityReason unrouted_reason(ledger::OverlapPinClass::Unrouted reason)
{
    switch (reason) {
    case ledger::OverlapPinClass::Unrouted::EmptyPin:
        return NoAuthorityReason::ZeroWidth;
    case ledger::OverlapPinClass::Unrouted::NoCandidate:
        return NoAuthorityReason::NoRange;
    case ledger::OverlapPinClass::Unrouted::Ambiguous:
        return NoAuthorityReason::OverlapWithoutWordPins;
    }
    // Reached only by a value outside the listed enumerators; without it such a value would run
    // off the end of the function. It gives the same answer as NoCandidate.
    return NoAuthorityReason::NoRange;
}

} // namespace

// ---- Owners ----

std::vector<WordOwner> AppleSealState::word_owners_in_window(std::uint64_t start, std::uint64_t end, std::span<TimedTailSegment const> segments)
{
    // The window can only grow here: a segment that sticks out on either side widens the query, so
    // the owner under it is found too. A window of 1000..2000 with segments 900..1100 and
    // 1800..2300 asks for 900..2300; without segments the window is used as given.
    for (auto const& s : segments) {
        start = std::min(start, s.range.sample_start);
        end = std::max(end, s.range.sample_end);
    }
    return word_owners_overlapping(start, end);
}

// ---- Pure helpers ----

std::string AppleSealState::exclusive_label(std::span<RoutedPin const> pins)
{
    // Sorting pointers leaves the caller's pins in their order and copies no text.
    std::vector<RoutedPin const*> sorted;
    for (auto const& p : pins)
        sorted.push_back(&p);
    // Stable, so pins with the same start keep the order in which they were passed.
    std::stable_sort(sorted.begin(), sorted.end(), [](RoutedPin const* a, RoutedPin const* b) { return a->range.sample_start < b->range.sample_start; });
    return space_joined(sorted, [](RoutedPin const* p) -> std::string const& { return p->text; });
}

// Pairs by position: routes[i] must hold the pins of owners[i], as route_overlap_pins returns
// them. The result is as long as owners even when routes is shorter; owners without a route get an
// empty list.
std::vector<std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>>> AppleSealState::neighbour_pin_assignments(std::span<WordOwner const> owners,
    std::span<MemberPinRoute const> routes)
{
    std::vector<std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>>> out(owners.size());
    for (std::size_t i = 0; i < owners.size() && i < routes.size(); ++i)
        for (auto const& pin : routes[i].pins)
            out[i].emplace_back(owners[i].occurrence, OccurrenceIdentity(pin.range));
    return out;
}

// Walks label and pins side by side. A token equal to the next pin's trimmed text takes that pin's
// index; a token that differs gets nullopt and the pin waits for the next token. The label "a b c"
// with pins "a" and "c" gives 0, nullopt, 1. Pins must therefore be single words in label order.
std::vector<std::optional<std::size_t>> AppleSealState::pin_text_tokens(std::string_view label, std::span<RoutedPin const> pins)
{
    std::vector<std::optional<std::size_t>> out;
    std::size_t next = 0;
    for (auto token : split_ascii_whitespace(label)) {
        if (next < pins.size() && trim(pins[next].text) == token) {
            out.push_back(next++);
        } else {
            out.push_back(std::nullopt);
        }
    }
    return out;
}

// ---- Coverage evidence and lexicon pins ----

energy::AcousticSpeechEvidence AppleSealState::coverage_speech_evidence() const
{
    // One source is chosen for the whole capture. Energy must be observed at all, otherwise its
    // evidence is handed back as it is; then Silero wins if it heard something, and energy stands
    // in if it did not.
    auto energy_evidence = m_capture_energy.session_active_speech_ranges(m_session_id, m_capture_epoch, m_sample_rate);
    if (energy_evidence.availability.kind() != energy::AcousticAvailability::Kind::Observed)
        return energy_evidence;
    if (!m_context.ingress)
        return within_capture(std::move(energy_evidence), capture_head());
    auto silero = observed_silero();
    // within_capture drops the ranges of evidence that ends before the capture head, so a stretch
    // not yet measured does not read as silence.
    if (silero && !silero->ranges.empty())
        return within_capture(std::move(*silero), capture_head());
    // Energy alone heard speech where Silero and Apple heard none: the energy
    // is noise when the Whisper windows' VAD found every such stretch silent.
    if (silero && !energy_evidence.ranges.empty() && nothing_said_through_apple() && vad_silent_windows_cover(energy_evidence.ranges))
        return std::move(*silero);
    // Also reached when Silero heard nothing but the silence is not confirmed; the energy ranges
    // then stand, so doubtful speech stays in.
    return within_capture(std::move(energy_evidence), capture_head());
}

// Flags the tokens that a registered merge covers, with end_token exclusive: a merge from 1 to 3
// over four tokens gives false, true, true, false. As a side effect m_lexicon_rule_count takes the
// rule count returned with the merges.
std::vector<bool> AppleSealState::merged_by_lexicon(std::vector<std::string> const& tokens)
{
    auto [merges, rules] = live_lexicon::registered_merges(tokens, custom_lexicon_path);
    m_lexicon_rule_count = rules;
    std::vector<bool> merged(tokens.size(), false);
    for (auto const& merge : merges)
        for (std::size_t i = merge.first_token; i < merge.end_token && i < merged.size(); ++i)
            merged[i] = true;
    return merged;
}

// Turns routed pins into ledger pins, one for one and in order, and applies the lexicon word by
// word. A word that a merge covers keeps its raw text, because apply_lexicon_merges looks for the
// merge's own tokens in the slots after admission.
std::vector<ledger::WordPin> AppleSealState::lexicon_pins(std::span<RoutedPin const> pins, std::optional<DecodeWindow> window)
{
    std::vector<std::string> tokens;
    for (auto const& p : pins)
        tokens.push_back(p.text);
    auto const merged = merged_by_lexicon(tokens);
    std::vector<ledger::WordPin> out;
    for (std::size_t i = 0; i < pins.size(); ++i) {
        ledger::WordPin pin(pins[i].range.sample_start, pins[i].range.sample_end, pins[i].text);
        if (!merged[i]) {
            auto rewritten = lexicon_rewrite(pins[i].text);
            // Must be worked out before the next line moves rewritten away.
            pin.surface_rewritten = rewritten != pins[i].text;
            pin.text = std::move(rewritten);
        }
        pin.confidence = pins[i].confidence;
        if (window) {
            pin.decode_start = window->sample_start;
            pin.decode_end = window->sample_end;
        }
        out.push_back(std::move(pin));
    }
    return out;
}

// ---- Routing ----

std::vector<MemberPinRoute> AppleSealState::route_overlap_pins(EngineEventSender const& sink, DecodeWindow const& window,
    std::span<WordOwner const> owners, std::span<TimedTailSegment const> pins, ObservationProducer producer)
{
    // One route per owner, in the same order and present even when no pin reaches the owner. The
    // decisions are made under one lock and collected; the refusals are reported afterwards.
    std::vector<MemberPinRoute> routes(owners.size());
    // 1. Word-grained pins are routed exactly.
    bool const exact = !pins.empty() && std::ranges::all_of(pins, [](TimedTailSegment const& p) { return p.grain == stt::TailSegmentGrain::Word; });
    // The ledger answers with an index into this list, so it has to keep the order of owners.
    std::vector<OccurrenceIdentity> candidates;
    for (auto const& o : owners)
        candidates.push_back(o.occurrence);
    // Read once, so each pin of this call is judged by the same Silero evidence.
    auto const silero = observed_silero();

    // A pin to be reported once the deciding lock is released. The disposition is a
    // NoAuthorityReason or one of the local codes; index is the pin's place in the input and keeps
    // its observation identity distinct.
    struct Refused {
        TailSampleRange range;
        std::string text;
        std::size_t index { 0 };
        std::uint8_t disposition { 0 };
    };
    std::vector<Refused> refused;
    // 2. One decision per pin under the lock.
    locked([&](AcousticLedger& l) {
        // Blank pins are skipped but still counted, so index stays the position in the input.
        for (std::size_t index = 0; index < pins.size(); ++index) {
            auto const& pin = pins[index];
            if (is_blank(pin.text))
                continue;
            OccurrenceIdentity const occurrence(pin.range);
            RoutedPin routed { pin.range, std::string(trim(pin.text)), pin.confidence, index };
            auto cls = l.classify_overlap_pin(occurrence, window.sample_start, window.sample_end, candidates, exact);
            std::optional<std::size_t> exact_owner;
            if (exact) {
                // For word-grained pins the ledger is also asked which candidate owns the word. An
                // unsealed owner overrides any class but Committed, so a word that the
                // classification left unrouted still reaches its owner.
                auto named = l.word_owner_index(occurrence, candidates);
                if (named && *named < owners.size() && !l.is_sealed(owners[*named].occurrence))
                    exact_owner = named;
            }
            if (exact_owner && cls.kind != ledger::OverlapPinClass::Kind::Committed)
                cls = ledger::OverlapPinClass::member(*exact_owner);
            // A pin without a voiced hop where Silero measured no speech.
            bool const replay = cls.kind == ledger::OverlapPinClass::Kind::Committed;
            // Two measurements must agree before a pin is dropped as silence: Silero has measured
            // up to the pin's end and has no range touching it, and the capture energy has no
            // voiced hop there. If Silero stops at 5000 and the pin ends at 5200, the check is
            // skipped.
            if (!replay && silero && silero->availability.sample() >= occurrence.sample_end
                && !ranges_overlap_span(*silero, occurrence.sample_start, occurrence.sample_end)) {
                auto voiced = m_capture_energy.voiced_hops_in(m_session_id, m_capture_epoch, occurrence.sample_start, occurrence.sample_end);
                // A missing answer is not silence; only a known and empty list refuses the pin.
                if (voiced && voiced->empty()) {
                    refused.push_back({ pin.range, routed.text, index, no_voiced_hop });
                    continue;
                }
            }
            // routed may be moved here because this branch ends the pass for the pin; the branches
            // below still read its text.
            if (cls.kind == ledger::OverlapPinClass::Kind::Member && cls.index < routes.size()) {
                routes[cls.index].pins.push_back(std::move(routed));
                continue;
            }
            if (replay) {
                // When the unsealed owner already has a matching slot, the pin is routed and also
                // reported as a replay. Hence the copy: the text is needed again two lines on.
                if (exact_owner && l.matching_word_slot(owners[*exact_owner].occurrence, occurrence, routed.text, false))
                    routes[*exact_owner].pins.push_back(routed);
                refused.push_back({ pin.range, routed.text, index, replayed_range });
                continue;
            }
            // No authority.
            auto const reason = unrouted_reason(cls.reason);
            // Only a pin that touches no qualified occurrence is held against the existence floor,
            // and only with calibration, floor and PCM at hand. If one of them is missing, the pin
            // keeps its no-authority reason.
            if (l.qualified_occurrences_overlapping(occurrence).empty() && m_energy_calibration && existence_floor) {
                if (auto pcm = owned_window(occurrence.sample_start, occurrence.sample_end)) {
                    auto energy = floor_clearing_energy(occurrence, pcm->samples);
                    // The energy is a sum of squared samples, so the floor is squared too. With a
                    // floor of 0.01 the bound is 0.0001; if no hop reaches the floor the sum is 0
                    // and the pin is refused, while nullopt leaves it alone.
                    double const floor = double(*existence_floor) * double(*existence_floor);
                    if (energy && *energy < floor) {
                        refused.push_back({ pin.range, routed.text, index, below_existence_floor });
                        continue;
                    }
                }
            }
            // Marks each owner that a coarse pin touches, so its route shows that text over its
            // span was turned away, not merely absent.
            if (!exact)
                for (std::size_t i = 0; i < owners.size(); ++i)
                    if (range_overlaps_occurrence(pin.range, owners[i].occurrence))
                        routes[i].refused_overlap = true;
            refused.push_back({ pin.range, routed.text, index, static_cast<std::uint8_t>(reason) });
        }
    });

    // 3. Every refused pin becomes a decision and an event.
    std::string owner_list;
    // Builds the owners' ranges for the warnings, such as 1000..2000,2500..3000; the string stays
    // empty without owners.
    for (auto const& o : owners) {
        if (!owner_list.empty())
            owner_list += ',';
        owner_list += fmt::format("{}..{}", o.occurrence.sample_start, o.occurrence.sample_end);
    }
    for (auto const& r : refused) {
        std::string_view reason_name;
        if (r.disposition == replayed_range)
            reason_name = "replayed_range_identity";
        else if (r.disposition == no_voiced_hop || r.disposition == below_existence_floor)
            reason_name = "no_voiced_hop_in_pin";
        else
            reason_name = ledger::as_str(static_cast<NoAuthorityReason>(r.disposition));
        sink.send(ev::Warning { "overlap_pin_refused",
            fmt::format("segment {}..{} occurrence [{}] ledger={}", window.sample_start, window.sample_end, owner_list, reason_name) });
        // The third field tells the refused pins of one request apart: window start plus 1000 plus
        // index, so pin 2 of a window at 48000 gets 49002. The sums saturate, so a huge start
        // cannot wrap round to a small number.
        ObservationIdentity const identity { producer, window.request, saturating_add(saturating_add(window.sample_start, 1000), r.index),
            OccurrenceIdentity(r.range) };
        if (r.disposition == no_voiced_hop)
            m_no_voiced_hop_count = saturating_add(m_no_voiced_hop_count, 1);
        // Mirrors the branch below that ends in keep_visible_unanchored: replays and silent pins
        // are refused outright there and do not count as kept visible.
        if (r.disposition != replayed_range && r.disposition != no_voiced_hop && r.disposition != below_existence_floor
            && producer == ObservationProducer::CloudLive && lanes.count_cloud_kept_visible)
            lanes.count_cloud_kept_visible();
        locked([&](AcousticLedger& l) {
            MutationReceipt receipt;
            if (r.disposition == replayed_range) {
                receipt = l.refuse_replayed_range(identity, r.text);
            } else if (r.disposition == no_voiced_hop || r.disposition == below_existence_floor) {
                receipt = l.refuse_replacement(identity, r.text, RefuseReason(RefuseReasonCode::NoVoicedHopInPin));
            } else {
                auto const reason = static_cast<NoAuthorityReason>(r.disposition);
                // A Whisper word whose onset or end the decode did not prove is kept aside for its owner.
                bool const one_word = split_ascii_whitespace(r.text).size() == 1;
                // At most nine seconds, which is 144000 samples when rate_or_one() is 16000. The
                // inner min turns a window that ends before it starts into length 0 instead of a
                // wrapped number.
                bool const short_window = window.sample_end - std::min(window.sample_end, window.sample_start) <= 9ull * rate_or_one();
                bool const inside = r.range.sample_start >= window.sample_start && r.range.sample_end <= window.sample_end;
                // A word is kept aside only where the owner is beyond doubt: an all-word Whisper
                // answer, a single word inside a short window, and one owner.
                if (producer == ObservationProducer::Whisper && exact && one_word && short_window && inside && owners.size() == 1) {
                    auto const& owner = owners.front().occurrence;
                    // Names the capture with an empty range; the decode window and the word's
                    // bounds go along as separate arguments.
                    OccurrenceIdentity const capture(m_session_id, m_capture_epoch, 0, 0);
                    bool const unproven = !l.decode_word_onset_complete(capture, window.sample_start, window.sample_end, r.range.sample_start)
                        || l.decode_word_fence_incomplete(capture, window.sample_start, window.sample_end, r.range.sample_start, r.range.sample_end);
                    // Only the part that word and owner share has to be voiced. Owner 1000..2000
                    // and word 1800..2300 meet in 1800..2000; if they do not meet, voiced stays
                    // nullopt and the word is not retained.
                    auto const meet_start = std::max(owner.sample_start, r.range.sample_start);
                    auto const meet_end = std::min(owner.sample_end, r.range.sample_end);
                    auto voiced = meet_end > meet_start ? m_capture_energy.voiced_hops_in(m_session_id, m_capture_epoch, meet_start, meet_end)
                                                        : std::nullopt;
                    if (l.is_qualified(owner) && !l.is_sealed(owner) && unproven && voiced && !voiced->empty()) {
                        if (auto observation = l.next_word_observation(ObservationProducer::Whisper, window.request, owner)) {
                            ledger::WordPin pin(r.range.sample_start, r.range.sample_end, r.text);
                            pin.decode_start = window.sample_start;
                            pin.decode_end = window.sample_end;
                            l.retain_rejected_decode_word(*observation, pin);
                        }
                    }
                }
                // Retaining the word above does not replace this step: the pin is still recorded
                // as visible without an anchor.
                receipt = l.keep_visible_unanchored(identity, r.text, reason);
            }
            // Sent while the lock is held, so no other ledger change comes between this change and
            // its event.
            sink.send(ev::LedgerMutation { std::move(receipt), identity, r.text });
        });
    }
    return routes;
}

// Admits the words routed to one owner as a single observation, then runs the follow-ups. True
// means that the receipt is a correction or an insertion. If the ledger gives no observation the
// method returns false and the follow-ups are skipped.
bool AppleSealState::admit_routed_words_with_decode_window(EngineEventSender const& sink, std::uint64_t seal_id, OccurrenceIdentity const& owner,
    DecodeWindow const& window, std::span<RoutedPin const> pins, ObservationProducer producer)
{
    // 1. and 2.
    auto const word_pins = lexicon_pins(pins, window);
    auto const evidence = coverage_speech_evidence();
    // 3. One admission under the lock.
    std::optional<MutationReceipt> receipt;
    std::optional<ObservationIdentity> observation;
    std::vector<ledger::LayerDecisionReceipt> decisions;
    std::string text;
    locked([&](AcousticLedger& l) {
        observation = l.next_word_observation(producer, window.request, owner);
        if (!observation)
            return;
        // Words, speech evidence and assignments are put into the ledger before admit_word_slots,
        // so they are in place when it decides.
        l.stage_word_evidence(*observation, word_pins);
        l.record_speech_evidence(evidence);
        // Each pair is the pin's own range first and its owner second. neighbour_pin_assignments
        // builds its pairs the other way round, and since both halves have the same type the
        // compiler would not notice a swap.
        std::vector<std::pair<OccurrenceIdentity, OccurrenceIdentity>> assigned;
        for (auto const& p : word_pins)
            assigned.emplace_back(OccurrenceIdentity(m_session_id, m_capture_epoch, p.sample_start, p.sample_end), owner);
        l.record_assigned_word_pins(*observation, std::move(assigned));
        // The admission may append several decisions to the trail. Its length beforehand marks
        // where they begin: with 12 entries before and 14 after, entries 12 and 13 are sent on.
        std::size_t const before = l.layer_trail().size();
        receipt = l.admit_word_slots(*observation, word_pins);
        auto const& trail = l.layer_trail();
        for (std::size_t i = before; i < trail.size(); ++i)
            decisions.push_back(trail[i]);
        // 4. and 5.
        if (auto const* kept = std::get_if<MutationReceipt::KeepVisibleUnanchored>(&receipt->value)) {
            sink.send(ev::Warning { std::string(ledger::as_str(kept->reason)),
                fmt::format("owner={}..{} request={}", owner.sample_start, owner.sample_end, window.request) });
            text = kept->label;
        } else {
            // Read after the admission, so the events carry the owner's new text; an unanchored
            // result carries the kept label instead.
            text = l.text_of(owner).value_or("");
        }
        for (auto const& d : decisions)
            sink.send(ev::LedgerMutation { d.verdict, d.observation, text });
        // The overall receipt follows the single decisions it came with.
        sink.send(ev::LedgerMutation { *receipt, *observation, text });
    });
    if (!receipt)
        return false;
    // 6.
    adjudicate_current_word_slots(sink, owner, window.request);
    // Comes after the silence check, so words removed there take no part in a merge, and before
    // the label refresh, which should follow the last change of text. These calls stand outside
    // the lambda because they take the lock themselves.
    apply_lexicon_merges(sink, owner, window.request);
    refresh_pending_label(seal_id, owner);
    if (lanes.record_refinement_receipt)
        lanes.record_refinement_receipt(owner, "completed");
    return std::holds_alternative<MutationReceipt::Correct>(receipt->value) || std::holds_alternative<MutationReceipt::Insert>(receipt->value);
}

// Records the pins as visible text without an anchor instead of admitting them as words, with one
// event per pin. The observation number is 1000 plus the pin's index, so the pins of one request
// stay distinct.
void AppleSealState::keep_routed_visible(EngineEventSender const& sink, std::uint64_t request, std::span<RoutedPin const> pins)
{
    for (auto const& pin : pins) {
        ObservationIdentity const identity { ObservationProducer::Whisper, request, saturating_add(1000, pin.index), OccurrenceIdentity(pin.range) };
        locked([&](AcousticLedger& l) {
            auto receipt = l.keep_visible_unanchored(identity, pin.text, NoAuthorityReason::ExclusiveTailAwaitingWholeSpan);
            sink.send(ev::LedgerMutation { std::move(receipt), identity, pin.text });
        });
    }
}

// With a reason the word is refused; without one it is kept visible and unanchored. The count flag
// governs only the counter of silent words, so a word can be reported without being counted.
void AppleSealState::emit_whisper_word_nonadmission(EngineEventSender const& sink, ObservationIdentity const& observation, std::string_view word,
    std::optional<ledger::RefuseReason> reason, bool count)
{
    if (reason && count && reason->code == RefuseReasonCode::NoVoicedHopInPin)
        m_no_voiced_hop_count = saturating_add(m_no_voiced_hop_count, 1);
    locked([&](AcousticLedger& l) {
        auto receipt = reason ? l.refuse_replacement(observation, word, *reason)
                              : l.keep_visible_unanchored(observation, word, NoAuthorityReason::ExclusiveTailAwaitingWholeSpan);
        sink.send(ev::LedgerMutation { std::move(receipt), observation, std::string(word) });
    });
}

// ---- Word trials ----

bool AppleSealState::schedule_bounded_word_trial(EngineEventSender const& sink, std::chrono::steady_clock::time_point now)
{
    // The gates down to the time check leave no trace: a call turned away by them does not use up
    // the interval between attempts.
    if (lanes.capture_stopping && lanes.capture_stopping())
        return false;
    // This callback has to exist and agree. The other gates let the trial pass when their callback
    // is not set.
    if (!(lanes.whisper_owner_active && lanes.whisper_owner_active()))
        return false;
    // The lane is engaged while its plan offers a window: a trial takes the
    // lane only between windows.
    if (lanes.refinement_window_offered && lanes.refinement_window_offered())
        return false;
    if (lanes.refinement_busy && lanes.refinement_busy())
        return false;
    // The interval runs from the last attempt that got past this point, even if it found no trial
    // or the lane refused it.
    if (m_last_word_trial_at && now - *m_last_word_trial_at < std::chrono::milliseconds(250))
        return false;
    // 1.
    m_last_word_trial_at = now;
    // The limit is the admission horizon, pulled back to the earliest window still being decoded,
    // since that answer may yet settle the words. Horizon 90000 with a window in flight from 64000
    // gives 64000.
    std::uint64_t limit = m_admission_horizon;
    if (lanes.earliest_inflight_window_start)
        if (auto start = lanes.earliest_inflight_window_start())
            limit = std::min(limit, *start);
    // 2. Within the capture still available.
    std::uint64_t const available = m_context.owned_pcm ? 0 : (m_context.live_pcm ? m_context.live_pcm->first_sample() : 0);
    // The same three seconds go into the ledger's choice of a trial and into the window computed
    // below, so the two agree.
    std::uint64_t const context_samples = 3ull * rate_or_one();
    auto trial = locked([&](AcousticLedger& l) {
        return l.select_word_trial(std::nullopt, ledger::TrialDecodeWindow { context_samples, available, capture_head() }, limit, true);
    });
    if (!trial)
        return false;
    // 3. The trial's window with three seconds of context each side.
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    // low and high begin at opposite extremes, so the first source range sets both. Without source
    // ranges the extremes would remain, and the owner's own range replaces them.
    std::uint64_t high = 0;
    for (auto const& r : trial->source_ranges) {
        low = std::min(low, r.sample_start);
        high = std::max(high, r.sample_end);
    }
    if (trial->source_ranges.empty()) {
        low = trial->owner.sample_start;
        high = trial->owner.sample_end;
    }
    // Keeps the start inside readable audio without wrapping: low 30000 with 48000 samples of
    // context gives 0, which is then raised to available if that is later.
    std::uint64_t const start = std::max(available, low > context_samples ? low - context_samples : 0);
    std::uint64_t const end = std::min(capture_head(), saturating_add(high, context_samples));
    // 4. and 5. The refinement lane plans and queues the decode.
    std::optional<std::string> refusal = std::string("trial_budget_or_scope_refused");
    // The refusal stands from the outset, so a lane without this callback counts as a refusal;
    // nullopt from the callback means that the trial was taken.
    if (lanes.offer_word_trial)
        refusal = lanes.offer_word_trial(sink, *trial, start, end);
    // No answer will arrive for a trial the lane did not take, so complete_word_trial cannot close
    // it and it is closed here.
    if (refusal) {
        close_word_trial(*trial, *refusal);
        return false;
    }
    return true;
}

void AppleSealState::close_word_trial(ledger::WordTrial const& trial, std::string_view reason)
{
    locked([&](AcousticLedger& l) { l.close_word_trial(trial, reason); });
}

bool AppleSealState::complete_word_trial(EngineEventSender const& sink, ledger::WordTrial const& trial, stt::TailProviderPayload const& payload)
{
    // 1. Only a complete word-grained answer of this capture counts.
    auto const& range = payload.identity.range;
    // One segment of another grain rejects the whole answer, because its words have no bounds of
    // their own. The separate test for emptiness is needed since all_of is true for an empty list.
    // Answer and trial owner must both belong to the capture.
    bool const valid = stt::validate(payload).has_value() && !payload.segments.empty()
        && std::ranges::all_of(payload.segments, [](TimedTailSegment const& s) { return s.grain == stt::TailSegmentGrain::Word; })
        && of_this_capture(range.session, range.capture_epoch) && trial.owner.same_capture(OccurrenceIdentity(range));
    if (!valid) {
        close_word_trial(trial, "invalid_trial_evidence");
        return false;
    }
    // 2.
    std::vector<RoutedPin> routed;
    for (std::size_t i = 0; i < payload.segments.size(); ++i)
        routed.push_back(RoutedPin { payload.segments[i].range, payload.segments[i].text, payload.segments[i].confidence, i });
    DecodeWindow const window { payload.identity.request_id, range.sample_start, range.sample_end };
    auto const pins = lexicon_pins(routed, window);
    auto const evidence = coverage_speech_evidence();
    // 3. and 4.
    bool corrected = false;
    std::optional<ObservationIdentity> observation;
    locked([&](AcousticLedger& l) {
        l.bind_word_provider(ledger::WordProviderBinding::describe(payload.identity, stt::tail_provider_id::as_str(payload.provider_id), "whisper", "final",
            "exact_sample_range"));
        l.record_speech_evidence(evidence);
        observation = l.next_word_observation(ObservationProducer::Whisper, window.request, trial.owner);
        if (!observation) {
            // The trial ends even without an observation; the empty optional then makes the method
            // return false after the lock.
            l.close_word_trial(trial, "invalid_trial_evidence");
            return;
        }
        l.stage_word_evidence(*observation, pins);
        (void)l.stage_word_trial(*observation, trial);
        // Asked before the admission, which may change the slots. A refusal does not stop the
        // admission; it only becomes the reason with which the trial is closed.
        auto refusal = l.word_trial_input_refusal(*observation, pins);
        auto receipt = l.admit_word_slots(*observation, pins);
        // Holds unless proven otherwise: resolved needs a word choice of this very observation
        // with the reason trial_confirmed.
        std::string_view reason = "unresolved";
        if (refusal) {
            reason = *refusal;
        } else {
            // The word choice this answer made confirmed the trial.
            for (auto const& choice : l.word_choices())
                if (choice.observation == *observation && choice.reason == "trial_confirmed")
                    reason = "resolved";
        }
        l.close_word_trial(trial, reason);
        // Must be read before receipt is moved into the event.
        corrected = std::holds_alternative<MutationReceipt::Correct>(receipt.value) || std::holds_alternative<MutationReceipt::Insert>(receipt.value);
        // 5.
        sink.send(ev::LedgerMutation { std::move(receipt), *observation, l.text_of(trial.owner).value_or("") });
    });
    if (!observation)
        return false;
    apply_lexicon_merges(sink, trial.owner, window.request);
    // seal_id_of gives 0 when no pending seal has this owner.
    refresh_pending_label(seal_id_of(trial.owner), trial.owner);
    return corrected;
}

} // namespace palavo::streaming
