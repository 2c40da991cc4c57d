// Utterance seals along closed Silero utterances, late Apple words, the
// admission horizon, word owners and the acoustic predicates of the seal state.
#include <palavo/streaming/apple_seal_state.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include <palavo/base/log.h>
#include <palavo/base/space_joined.h>
#include <palavo/base/text.h>
#include <palavo/energy/speech_islands.h>
#include <palavo/quality/lexicon_apply.h>
#include <palavo/streaming/live_lexicon.h>
#include <palavo/streaming/speech_progress.h>

namespace palavo::streaming {

namespace {

// The stream worker's own thread logs apart from the session task.
constexpr std::string_view log_target = "palavo::streaming::apple_stream_worker";

namespace ev = pipeline::events;
using ledger::MutationReceipt;
using ledger::NoAuthorityReason;

// Adds half the width to the start, so large sample numbers cannot overflow as their sum could.
// Odd widths round down: 10 and 15 give 12. An end before the start yields the start.
std::uint64_t midpoint(std::uint64_t start, std::uint64_t end)
{
    return end < start ? start : start + (end - start) / 2;
}

// Compares the bounds and not the text: two readings of the same samples count as one word, and
// the caller keeps the one it already has.
bool same_words(std::vector<FusionWord> const& a, FusionWord const& b)
{
    return std::ranges::any_of(a, [&](FusionWord const& w) { return w.start == b.start && w.end == b.end; });
}

// The capture's own elementary intervals given to the shortest closed
// utterance that contains them (then the earlier start, then the lower id).
std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> exclusive_closed_spans(std::vector<SileroUtterance> const& utterances)
{
    // The time line is cut at each start and end of a closed utterance, and each piece gets one
    // winner. Utterances 0..100 and 80..160 give the pieces 0..80, 80..100 and 100..160; the
    // middle one goes to the second, which is shorter, so the spans are 0..80 and 80..160.
    std::vector<std::uint64_t> bounds;
    std::vector<SileroUtterance const*> closed;
    for (auto const& u : utterances) {
        if (!u.closed)
            continue;
        closed.push_back(&u);
        bounds.push_back(u.range.sample_start);
        bounds.push_back(u.range.sample_end);
    }
    std::ranges::sort(bounds);
    // A boundary shared by two utterances must appear once, or the sweep would see an empty piece.
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    // A sweep over the boundaries: the utterances holding an elementary
    // interval are those started at or before it and not yet ended.
    std::ranges::sort(closed, [](SileroUtterance const* a, SileroUtterance const* b) { return a->range.sample_start < b->range.sample_start; });
    using Rank = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, SileroUtterance const*>; // length, start, id
    // The order of the tuple is the rule of choice, so the first element owns the current piece.
    // The pointer comes last and decides only between equal length, start and id.
    std::set<Rank> active;
    // Holds the same ranks by their end, so an utterance that is over can be erased from active by
    // value.
    std::multimap<std::uint64_t, Rank> by_end;
    std::size_t next = 0;
    std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> intervals;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        std::uint64_t const a = bounds[i];
        std::uint64_t const b = bounds[i + 1];
        // Starts are taken in before ends are dropped, both at or before a, so an utterance covers
        // its start but not its end. One of zero length enters and leaves at the same boundary and
        // wins nothing.
        while (next < closed.size() && closed[next]->range.sample_start <= a) {
            auto const* u = closed[next++];
            Rank rank { u->range.sample_end - u->range.sample_start, u->range.sample_start, u->id, u };
            active.insert(rank);
            by_end.emplace(u->range.sample_end, rank);
        }
        while (!by_end.empty() && by_end.begin()->first <= a) {
            active.erase(by_end.begin()->second);
            by_end.erase(by_end.begin());
        }
        // In a gap between utterances active is empty and the piece belongs to nobody.
        if (!active.empty())
            intervals[std::get<2>(*active.begin())].emplace_back(a, b);
    }
    // An utterance that won no piece gets no entry; seal_sliced_by_silero looks for this when it
    // decides whether an utterance has audio of its own.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> spans;
    for (auto const& [id, list] : intervals) {
        // Pieces were added from left to right, so the share is unbroken when each piece begins
        // where the one before it ends.
        bool contiguous = true;
        for (std::size_t i = 1; i < list.size(); ++i)
            contiguous = contiguous && list[i].first == list[i - 1].second;
        if (contiguous) {
            spans[id] = { list.front().first, list.back().second };
        } else {
            // A shorter utterance inside a longer one splits the longer one's share. With 0..100
            // and 40..60 the longer holds 0..40 and 60..100, so it gets its full range back and
            // the two spans overlap. The search cannot miss, because the ids in intervals come
            // from closed.
            auto it = std::ranges::find_if(closed, [&](SileroUtterance const* u) { return u->id == id; });
            spans[id] = { (*it)->range.sample_start, (*it)->range.sample_end };
        }
    }
    return spans;
}

} // namespace

// Places the segments on the capture's sample clock and makes one word of each that is not blank.
// Text is trimmed here, which the exact text comparison in admit_late_apple_words relies on.
std::vector<FusionWord> AppleSealState::fusion_words(std::span<TranscriptSegment const> segments) const
{
    std::vector<FusionWord> words;
    for (auto const& placed : apple_segments_on_pcm_clock(segments)) {
        if (is_blank(placed.text))
            continue;
        FusionWord w;
        w.text = std::string(trim(placed.text));
        w.start = placed.range.sample_start;
        w.end = placed.range.sample_end;
        // Thousandths become a fraction: 850 gives 0.85. Without a confidence the word keeps its
        // default.
        if (placed.confidence)
            w.confidence = static_cast<float>(placed.confidence->milli_value) / 1000.0f;
        words.push_back(std::move(w));
    }
    return words;
}

// Searches the pending seals for an equal occurrence. 0 stands for none, which is why callers
// compare the id with 0 before they emit a seal.
std::uint64_t AppleSealState::seal_id_of(OccurrenceIdentity const& occurrence) const
{
    for (auto const& [id, pending] : m_pending_seals)
        if (pending.occurrence == occurrence)
            return id;
    return 0;
}

// ---- Word owners ----

std::vector<WordOwner> AppleSealState::word_owners_overlapping(std::uint64_t start, std::uint64_t end)
{
    // The lock covers only the ledger query; the seal ids are looked up afterwards in
    // m_pending_seals.
    auto occurrences = locked([&](AcousticLedger& l) {
        return l.qualified_occurrences_overlapping(OccurrenceIdentity(m_session_id, m_capture_epoch, start, end));
    });
    std::vector<WordOwner> owners;
    // Braced initialisers are evaluated from left to right, so seal_id_of reads the occurrence
    // before it is moved. Swapping the members of WordOwner would break this.
    for (auto& occurrence : occurrences)
        if (of_this_capture(occurrence.session, occurrence.capture_epoch))
            owners.push_back(WordOwner { seal_id_of(occurrence), std::move(occurrence) });
    return owners;
}

// Collects the owners under one lock. The list is a snapshot, and an owner in it may be sealed by
// the time the caller gets to it.
std::vector<WordOwner> AppleSealState::unsealed_word_owners()
{
    auto occurrences = locked([&](AcousticLedger& l) {
        std::vector<OccurrenceIdentity> out;
        for (auto& occurrence : l.qualified_occurrences())
            if (of_this_capture(occurrence.session, occurrence.capture_epoch) && !l.is_sealed(occurrence))
                out.push_back(std::move(occurrence));
        return out;
    });
    std::vector<WordOwner> owners;
    for (auto& occurrence : occurrences)
        owners.push_back(WordOwner { seal_id_of(occurrence), std::move(occurrence) });
    return owners;
}

// Offers each open owner to the ledger for sealing and publishes those that get a seal. An owner
// for which seal returns nothing stays open and is tried again by the next call.
void AppleSealState::publish_resolved_word_seals(EngineEventSender const& sink)
{
    if (!seal_ledger_enabled)
        return;
    for (auto const& owner : unsealed_word_owners()) {
        bool const sealed = locked([&](AcousticLedger& l) {
            // The list was made under an earlier lock, so the state is checked again before
            // sealing; otherwise one owner could be published twice.
            if (l.is_sealed(owner.occurrence))
                return false;
            auto seal = l.seal(owner.occurrence);
            if (!seal)
                return false;
            // The seal event leaves under the lock; the formatter and the pending seal follow
            // after it is released.
            sink.send(ev::LedgerSeal { std::move(*seal) });
            return true;
        });
        if (!sealed)
            continue;
        if (lanes.schedule_formatter)
            lanes.schedule_formatter(sink, owner.occurrence);
        if (owner.seal_id != 0)
            emit_pending_seal(sink, owner.seal_id);
    }
}

void AppleSealState::seal_remaining_at_session_end(EngineEventSender const& sink)
{
    // The ids are copied first, so the loop does not depend on m_pending_seals staying unchanged
    // while emit_pending_seal runs.
    std::vector<std::uint64_t> ids;
    for (auto const& [id, pending] : m_pending_seals)
        ids.push_back(id);
    for (auto id : ids)
        emit_pending_seal(sink, id);
}

// ---- Word verdicts ----

void AppleSealState::adjudicate_current_word_slots(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, std::uint64_t request)
{
    // Holds each current word of the occurrence against its own audio and removes those judged to
    // be without speech. Without an ingress there is no evidence to judge by, and the words stay.
    if (!m_context.ingress)
        return;
    auto const evidence = m_context.ingress->acoustic_speech_evidence();
    // Slots and source ranges are copied out, so the audio is read and judged without holding the
    // ledger's lock.
    auto const slots = locked([&](AcousticLedger& l) {
        std::vector<std::pair<ledger::WordSlot, std::vector<OccurrenceIdentity>>> out;
        for (auto& slot : l.slots_of(occurrence)) {
            auto sources = l.slot_source_ranges(slot);
            out.emplace_back(std::move(slot), std::move(sources));
        }
        return out;
    });
    for (auto const& [slot, sources] : slots) {
        // A word entered by a person is not judged by sound. A word with several source ranges, or
        // none, has no single stretch of audio to judge.
        if (slot.producer == ObservationProducer::ManualHuman || sources.size() != 1)
            continue;
        auto const& range = sources.front();
        auto window = owned_window(range.sample_start, range.sample_end);
        if (!window)
            continue;
        // The bounds that owned_window reports go along with the range the slot names, so the
        // samples can be placed where they belong.
        OccurrenceIdentity const read(m_session_id, m_capture_epoch, window->start, window->end);
        auto verdict = ledger::adjudicate_word_pcm(range, read, window->samples, evidence);
        // Only a definite NoSpeech removes a word; with any other verdict it stays.
        if (verdict.verdict != ledger::WordSpeechVerdict::NoSpeech)
            continue;
        locked([&](AcousticLedger& l) {
            // The removal is booked as a Whisper observation, whoever produced the slot, and
            // request ties it to the answer that set off the check.
            auto observation = l.next_word_observation(ObservationProducer::Whisper, request, occurrence);
            if (!observation)
                return;
            auto removed = l.remove_word_with_verdict(*observation, ledger::SlotTarget::from(slot), verdict);
            // Nothing is sent unless a word was removed. The last trail entry can be read as this
            // removal's receipt because the lock has been held since.
            if (!removed || l.layer_trail().empty())
                return;
            sink.send(ev::LedgerMutation { l.layer_trail().back().verdict, *observation, l.text_of(occurrence).value_or("") });
        });
    }
}

// ---- Lexicon merges ----

namespace {

// Searches for strings and not single characters, because the ellipsis takes three bytes in UTF-8.
// Apostrophes and hyphens are not listed, so "don't" counts as unpunctuated.
bool punctuated(std::string_view phrase)
{
    for (std::string_view mark : { "!", ",", ".", ":", ";", "?", "\u2026" })
        if (phrase.find(mark) != std::string_view::npos)
            return true;
    return false;
}

// Whitespace around the word is allowed, whitespace inside it is not; blank text is not a word.
bool single_word(std::string_view text)
{
    auto const t = trim(text);
    return !t.empty() && t.find_first_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The ASCII punctuation around a phrase, kept round its replacement.
std::pair<std::string_view, std::string_view> outer_marks(std::string_view phrase)
{
    // Bytes from 0x80 up count as letters, so a UTF-8 letter such as é at the edge of a phrase is
    // not cut off as a mark. For "(foo)" the marks are "(" and ")".
    auto const alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; };
    std::size_t lead = 0;
    while (lead < phrase.size() && !alnum(phrase[lead]))
        ++lead;
    // Stopping at lead matters for a phrase made only of marks: they all land in the first part
    // and the second stays empty, so none is counted twice.
    std::size_t tail = phrase.size();
    while (tail > lead && !alnum(phrase[tail - 1]))
        --tail;
    // Both views point into phrase, which has to outlive them.
    return { phrase.substr(0, lead), phrase.substr(tail) };
}

} // namespace

// Two passes over one occurrence. The first runs during the capture and rewrites slots under open
// trials, if at least two sources lead to the same lexicon term. The second applies registered
// rules once the labels have settled. Both leave sealed occurrences and words entered by a person
// alone.
void AppleSealState::apply_lexicon_merges(EngineEventSender const& sink, OccurrenceIdentity const& occurrence, std::uint64_t request)
{
    // Stops at the largest value instead of wrapping to 0.
    auto const bump = [this] {
        if (m_lexicon_rewrite_count != std::numeric_limits<std::uint64_t>::max())
            ++m_lexicon_rewrite_count;
    };
    // Corroborated merges, while the capture runs: the fuzzy matcher proposes,
    // the other producers' word hypotheses confirm.
    if (!capture_ended) {
        // Loaded before the lock is taken, so the ledger is not held up meanwhile.
        auto const fuzzy = live_lexicon::FuzzyLexicon::load(custom_lexicon_path);
        locked([&](AcousticLedger& l) {
            if (l.is_sealed(occurrence))
                return;
            // A snapshot: changes made in the loop do not show in it, so the loop has to step over
            // the slots it has already replaced.
            auto const slots = l.slots_of(occurrence);
            auto const& components = l.word_components();
            // The hypotheses of the open, undecided trial on exactly this slot, by source.
            auto const support_of = [&](ledger::WordSlot const& slot) -> std::optional<std::map<std::string, std::string>> {
                auto const target = ledger::SlotTarget::from(slot);
                // A component speaks for the slot only if this slot is its sole target and its
                // trial is open without a receipt yet.
                for (auto const& c : components) {
                    if (c.occurrence != occurrence || c.targets.size() != 1 || !(c.targets.front() == target) || !c.open_trial || c.trial_receipt)
                        continue;
                    // Each source gets one word. emplace keeps the first text, so a later and
                    // different one shows up as a conflict; a source whose text is not a single
                    // word is struck as well. If source A says "foo" and then "bar", it has no
                    // vote.
                    std::map<std::string, std::string> by_source;
                    std::set<std::string> conflicting;
                    for (auto const& h : c.support()) {
                        auto const source = h.backend.value_or(std::string(ledger::as_str(h.observation.producer)));
                        auto const text = std::string(trim(h.surface));
                        auto [it, fresh] = by_source.emplace(source, text);
                        if (!single_word(text) || (!fresh && it->second != text))
                            conflicting.insert(source);
                    }
                    // Struck out only after the loop; if erased at once, a later hypothesis of the
                    // same source would enter as if it were the first.
                    for (auto const& s : conflicting)
                        by_source.erase(s);
                    return by_source;
                }
                // No open trial on this slot, which makes the caller give up the window.
                return std::nullopt;
            };
            std::size_t i = 0;
            // Each turn either replaces a window and moves past all its slots or moves on by one,
            // so the loop ends.
            while (i < slots.size()) {
                bool applied = false;
                // The longest window is tried first, up to three slots, so a three-word term wins
                // over a shorter one at the same place. Near the end the size is cut to the slots
                // that are left.
                for (std::size_t size = std::min<std::size_t>(3, slots.size() - i); size >= 1 && !applied; --size) {
                    std::span<ledger::WordSlot const> window(slots.data() + i, size);
                    bool ok = true;
                    std::string phrase;
                    for (std::size_t k = 0; k < window.size() && ok; ++k) {
                        auto const& slot = window[k];
                        // A slot already rewritten by the lexicon is not rewritten again, and a
                        // person's word stays as entered.
                        ok = !slot.surface_rewritten && slot.producer != ObservationProducer::ManualHuman && single_word(slot.text);
                        // Neighbours must not overlap in time and must differ in more than case,
                        // so a repeated word such as "the The" is not drawn into a merge.
                        if (ok && k > 0)
                            ok = slot.sample_start >= window[k - 1].sample_end && ascii_lower(slot.text) != ascii_lower(window[k - 1].text);
                        if (!phrase.empty())
                            phrase += ' ';
                        phrase += slot.text;
                    }
                    // One of the listed marks within the words ends the attempt, since the
                    // replacement would swallow it.
                    if (!ok || punctuated(phrase))
                        continue;
                    // Sources present on every slot of the window, with their words.
                    std::map<std::string, std::vector<std::string>> sources;
                    // Stays true only if each slot of the window has an open trial of its own.
                    bool supported = true;
                    for (std::size_t k = 0; k < window.size() && supported; ++k) {
                        auto support = support_of(window[k]);
                        if (!support) {
                            supported = false;
                            break;
                        }
                        // The first slot opens the list of sources, and each further slot strikes
                        // those that are silent about it. With A, B and C on the first slot and A
                        // and C on the second, A and C remain, each with one word per slot in
                        // order.
                        if (k == 0) {
                            for (auto& [source, text] : *support)
                                sources[source].push_back(text);
                            continue;
                        }
                        for (auto it = sources.begin(); it != sources.end();) {
                            auto found = support->find(it->first);
                            if (found == support->end()) {
                                // erase returns the next entry, so only the other branch steps
                                // forward.
                                it = sources.erase(it);
                            } else {
                                it->second.push_back(found->second);
                                ++it;
                            }
                        }
                    }
                    // One source cannot corroborate itself, so at least two must cover the whole
                    // window.
                    if (!supported || sources.size() < 2)
                        continue;
                    auto const candidate = fuzzy.candidate(phrase);
                    // Without a candidate, or with one equal to the phrase as it stands, there is
                    // nothing to change.
                    if (!candidate || *candidate == trim(phrase))
                        continue;
                    // Sources may spell the phrase differently, but each spelling must lead to the
                    // same candidate. At least one must also reach it through
                    // registered_candidate, so fuzzy likeness alone is not enough.
                    bool agree = true;
                    bool registered = false;
                    std::string listed;
                    for (auto const& [source, words] : sources) {
                        std::string text;
                        for (auto const& w : words)
                            text += (text.empty() ? "" : " ") + w;
                        agree = agree && fuzzy.candidate(text) == candidate;
                        registered = registered || fuzzy.registered_candidate(text) == candidate;
                        // The map hands out its sources in sorted order, so the same evidence
                        // gives the same rule id, for example with the part "a=foo bar,b=fu bar".
                        listed += (listed.empty() ? "" : ",") + source + "=" + text;
                    }
                    if (!agree || !registered)
                        continue;
                    // Sentence marks were ruled out above, so what is kept here are others, such
                    // as brackets: the phrase "(foo" with the candidate "Foo" becomes "(Foo".
                    auto const [lead, tail] = outer_marks(phrase);
                    ledger::DictionarySlotRule rule;
                    rule.id = fmt::format("corroborated-lexicon/v1/{}/{}=>{}", listed, phrase, *candidate);
                    rule.canonical = std::string(lead) + *candidate + std::string(tail);
                    std::vector<ledger::SlotTarget> targets;
                    // Input words and targets are filled in step, so the rule names exactly the
                    // text that stands in the slots it replaces.
                    for (auto const& slot : window) {
                        rule.input.push_back(slot.text);
                        targets.push_back(ledger::SlotTarget::from(slot));
                    }
                    auto observation = l.next_word_observation(ObservationProducer::Lexicon, request, occurrence);
                    if (!observation)
                        continue;
                    std::optional<MutationReceipt> receipt;
                    // A lone slot is rewritten in place, several are joined. The first call hands
                    // back its receipt; for the second it is the last entry of the trail, which is
                    // valid while the lock is held.
                    if (size == 1) {
                        if (auto r = l.rewrite_dictionary_slots(*observation, { { targets.front(), rule } }))
                            receipt = *r;
                    } else if (l.merge_word_slots(*observation, targets, rule) && !l.layer_trail().empty()) {
                        receipt = l.layer_trail().back().verdict;
                    }
                    // If the ledger does not accept the change, the next smaller window at the
                    // same place is tried.
                    if (!receipt)
                        continue;
                    bump();
                    sink.send(ev::LedgerMutation { *receipt, *observation, l.text_of(occurrence).value_or("") });
                    i += size;
                    applied = true;
                }
                if (!applied)
                    ++i;
            }
        });
    }

    // Registered merges, once the occurrence's word labels have settled.
    auto const slots = locked([&](AcousticLedger& l) {
        // Read again under a new lock, because the first pass may have changed the slots. The
        // empty list for a sealed or unsettled occurrence ends the method at the size check below.
        if (l.is_sealed(occurrence) || !l.word_labels_settled(occurrence))
            return std::vector<ledger::WordSlot> {};
        return l.slots_of(occurrence);
    });
    if (slots.size() < 2)
        return;
    // One token per slot, so the token positions in a merge are also slot positions.
    std::vector<std::string> tokens;
    for (auto const& slot : slots)
        tokens.push_back(slot.text);
    auto [merges, rules] = live_lexicon::registered_merges(tokens, custom_lexicon_path);
    m_lexicon_rule_count = rules;
    for (auto const& merge : merges) {
        bool manual = false;
        std::vector<ledger::SlotTarget> targets;
        // The second bound guards against a merge that reaches past the slots.
        for (std::size_t i = merge.first_token; i < merge.end_token && i < slots.size(); ++i) {
            manual = manual || slots[i].producer == ObservationProducer::ManualHuman;
            targets.push_back(ledger::SlotTarget::from(slots[i]));
        }
        // A person's word anywhere in the merge rules it out. With fewer than two targets there is
        // nothing to join.
        if (manual || targets.size() < 2)
            continue;
        ledger::DictionarySlotRule rule;
        rule.id = merge.rule_id;
        rule.input = merge.tokens;
        rule.canonical = merge.replacement;
        // Each merge takes the lock anew, so the occurrence may have been sealed in between and is
        // checked again.
        locked([&](AcousticLedger& l) {
            if (l.is_sealed(occurrence))
                return;
            auto observation = l.next_word_observation(ObservationProducer::Lexicon, request, occurrence);
            if (!observation)
                return;
            if (!l.merge_word_slots(*observation, targets, rule) || l.layer_trail().empty())
                return;
            bump();
            sink.send(ev::LedgerMutation { l.layer_trail().back().verdict, *observation, l.text_of(occurrence).value_or("") });
        });
    }
}

// ---- Acoustic predicates ----

std::optional<energy::AcousticSpeechEvidence> AppleSealState::observed_silero() const
{
    // Only evidence of this session and epoch that is really observed gets through. nullopt
    // therefore means unknown, while a value without ranges means that no speech was found up to
    // availability.sample(). The callers depend on that difference.
    if (!m_context.ingress)
        return std::nullopt;
    auto evidence = m_context.ingress->acoustic_speech_evidence();
    if (!evidence.identity.matches(m_session_id, m_capture_epoch) || evidence.availability.kind() != energy::AcousticAvailability::Kind::Observed)
        return std::nullopt;
    return evidence;
}

// Answers Unknown until Silero has measured up to the end of the span, so No stands for measured
// silence. With evidence up to 5000, a span of 4000..5200 is Unknown.
Tristate AppleSealState::silero_speech_on_span(std::uint64_t start, std::uint64_t end) const
{
    auto evidence = observed_silero();
    if (!evidence || evidence->availability.sample() < end)
        return Tristate::Unknown;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (auto const& r : evidence->ranges)
        ranges.emplace_back(r.sample_start, r.sample_end);
    // The ranges are joined into islands first, so a span in a pause between two ranges can still
    // count as speech. Bounds are half open: an island ending at 500 does not touch a span that
    // starts at 500.
    for (auto const& island : energy::join_speech_islands(ranges, m_sample_rate, evidence->availability.sample()))
        if (island.start < end && start < island.end)
            return Tristate::Yes;
    return Tristate::No;
}

// Observed evidence that stops short of the head is turned into discontinuous evidence without
// ranges: with the head at 48000 and evidence up to 40000, only the break at 40000 remains. Nobody
// can then take the unmeasured tail for silence. Evidence of another kind passes unchanged.
energy::AcousticSpeechEvidence AppleSealState::within_capture(energy::AcousticSpeechEvidence evidence, std::uint64_t capture_head)
{
    if (evidence.availability.kind() == energy::AcousticAvailability::Kind::Observed && evidence.availability.sample() < capture_head) {
        evidence.availability = energy::AcousticAvailability::discontinuous(evidence.availability.sample());
        evidence.ranges.clear();
    }
    return evidence;
}

Tristate AppleSealState::energy_above_existence_floor(std::uint64_t start, std::uint64_t end) const
{
    // A floor that is missing, not finite, zero or negative can decide nothing, so the answer is
    // Unknown.
    if (!existence_floor || !std::isfinite(*existence_floor) || !(*existence_floor > 0.0f))
        return Tristate::Unknown;
    auto hops = m_capture_energy.hops_at_or_above(m_session_id, m_capture_epoch, start, end, *existence_floor);
    if (!hops)
        return Tristate::Unknown;
    // An empty list is a measured No; a missing list was answered with Unknown above.
    return hops->empty() ? Tristate::No : Tristate::Yes;
}

// Sums the squared samples of those hops that reach the floor. window must begin at the
// occurrence's first sample, because hop positions are turned into offsets from there. 0.0 means
// measured and nothing reached the floor; nullopt means that it could not be measured.
std::optional<double> AppleSealState::floor_clearing_energy(OccurrenceIdentity const& occurrence, std::span<float const> window) const
{
    if (!existence_floor || !std::isfinite(*existence_floor) || !(*existence_floor > 0.0f))
        return std::nullopt;
    auto hops = m_capture_energy.hops_at_or_above(m_session_id, m_capture_epoch, occurrence.sample_start, occurrence.sample_end, *existence_floor);
    if (!hops)
        return std::nullopt;
    double energy = 0.0;
    for (auto const& hop : *hops) {
        // Taking away the smaller of the two gives 0, not a wrapped number, for a hop that begins
        // before the occurrence. With an occurrence at 1000 and 320 samples, the hop 900..1100
        // reads 0..100 and the hop 1200..1400 reads 200..320.
        std::uint64_t const from = std::min<std::uint64_t>(hop.start - std::min(hop.start, occurrence.sample_start), window.size());
        std::uint64_t const to = std::min<std::uint64_t>(hop.end - std::min(hop.end, occurrence.sample_start), window.size());
        for (std::uint64_t i = from; i < to; ++i)
            energy += double(window[i]) * double(window[i]);
    }
    return energy;
}

// Compares sample numbers only, so the evidence must already be known to belong to this capture,
// as it is when it comes from observed_silero. Ranges that merely touch do not overlap.
bool AppleSealState::ranges_overlap_span(energy::AcousticSpeechEvidence const& evidence, std::uint64_t start, std::uint64_t end)
{
    return std::ranges::any_of(evidence.ranges, [&](TailSampleRange const& r) { return r.sample_start < end && start < r.sample_end; });
}

// Also demands the same session and epoch, since sample numbers from two captures say nothing
// about each other.
bool AppleSealState::range_overlaps_occurrence(TailSampleRange const& range, OccurrenceIdentity const& occurrence)
{
    return range.session == occurrence.session && range.capture_epoch == occurrence.capture_epoch && range.sample_start < occurrence.sample_end
        && occurrence.sample_start < range.sample_end;
}

// Leaves out open utterances, whose end is not yet settled.
std::vector<TailSampleRange> AppleSealState::fusion_utterance_ranges(UtteranceLedger const& utterances)
{
    std::vector<TailSampleRange> ranges;
    for (auto const& u : utterances.utterances())
        if (u.closed)
            ranges.push_back(u.range);
    return ranges;
}

// ---- Current and late Apple words ----

std::pair<std::vector<FusionWord>, std::vector<FusionWord>> AppleSealState::select_current_apple_words(std::vector<FusionWord> words)
{
    // The last word for a range wins and takes the place of the earlier one, so the order of first
    // sight is kept. "foo" 0..10, "bar" 10..20, "fob" 0..10 gives the current words "fob" and
    // "bar" and the superseded "foo". Words that overlap without equal bounds both stay.
    std::vector<FusionWord> current;
    std::vector<FusionWord> superseded;
    for (auto& w : words) {
        auto it = std::ranges::find_if(current, [&](FusionWord const& c) { return c.start == w.start && c.end == w.end; });
        if (it == current.end()) {
            current.push_back(std::move(w));
            continue;
        }
        // An exact repeat in text and confidence is dropped without a trace. A change in
        // confidence alone already makes the earlier word superseded.
        if (!(it->text == w.text && it->confidence == w.confidence))
            superseded.push_back(std::move(*it));
        *it = std::move(w);
    }
    return { std::move(current), std::move(superseded) };
}

// The observation is taken for the word's own range and not for an owner's, so the old reading
// stays on record without touching any owner's slots.
void AppleSealState::retain_superseded_apple_word(EngineEventSender const& sink, std::uint64_t utterance_id, FusionWord const& word)
{
    OccurrenceIdentity const range(m_session_id, m_capture_epoch, word.start, word.end);
    locked([&](AcousticLedger& l) {
        auto observation = l.next_word_observation(ObservationProducer::Apple, utterance_id, range);
        if (!observation)
            return;
        auto receipt = l.keep_visible_unanchored(*observation, word.text, NoAuthorityReason::LateAppleWordNotCurrent);
        sink.send(ev::LedgerMutation { std::move(receipt), *observation, word.text });
    });
}

// Brings words into owners that the ledger already holds; utterance_id serves as the request
// number of the observations. Words without an owner go back to m_unmatched_apple_words, so a
// later pass can try them again. The summary tells where the words ended up.
LateAppleAdmission AppleSealState::admit_late_apple_words(EngineEventSender const& sink, std::uint64_t utterance_id, std::vector<FusionWord> words,
    std::span<TranscriptSegment const> segments)
{
    LateAppleAdmission summary;
    if (words.empty())
        return summary;
    // One query from the earliest start to the latest end finds the owners for all the words at
    // once.
    std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t high = 0;
    for (auto const& w : words) {
        low = std::min(low, w.start);
        high = std::max(high, w.end);
    }
    // 1. Each word goes to the owner it overlaps most.
    auto const owners = word_owners_overlapping(low, high);
    std::vector<OccurrenceIdentity> candidates;
    for (auto const& o : owners)
        candidates.push_back(o.occurrence);
    // Keyed by position in owners, so the words of one owner are handled together and its label is
    // refreshed once.
    std::map<std::size_t, std::vector<FusionWord>> by_owner;
    for (auto& w : words) {
        auto index = locked([&](AcousticLedger& l) {
            return l.word_owner_index(OccurrenceIdentity(m_session_id, m_capture_epoch, w.start, w.end), candidates);
        });
        if (!index || *index >= owners.size()) {
            m_unmatched_apple_words.push_back(std::move(w));
            ++summary.unmatched;
            continue;
        }
        by_owner[*index].push_back(std::move(w));
    }
    auto const placed = apple_segments_on_pcm_clock(segments);
    // 2. Per owner.
    for (auto& [index, owned] : by_owner) {
        auto const& owner = owners[index];
        auto [current, superseded] = select_current_apple_words(std::move(owned));
        // Superseded readings are recorded before the current words enter, and the summary counts
        // them as dropped.
        for (auto const& w : superseded) {
            retain_superseded_apple_word(sink, utterance_id, w);
            ++summary.dropped_by_slot_rules;
        }
        for (auto const& w : current) {
            // To enter, a word must lie wholly inside its owner and match a placed segment in text
            // and both bounds. A word at 1900..2050 for the owner 1000..2000 is kept unanchored,
            // even though it overlaps that owner most.
            bool const inside = w.start >= owner.occurrence.sample_start && w.end <= owner.occurrence.sample_end;
            bool const matches_segment = std::ranges::any_of(placed, [&](TimedTailSegment const& s) {
                return std::string_view(trim(s.text)) == w.text && s.range.sample_start == w.start && s.range.sample_end == w.end;
            });
            locked([&](AcousticLedger& l) {
                auto observation = l.next_word_observation(ObservationProducer::Apple, utterance_id, owner.occurrence);
                if (!observation)
                    return;
                if (!(inside && matches_segment)) {
                    auto receipt = l.keep_visible_unanchored(*observation, w.text, NoAuthorityReason::LateAppleWordNotCurrent);
                    ++summary.kept_unanchored;
                    sink.send(ev::LedgerMutation { std::move(receipt), *observation, w.text });
                    return;
                }
                ledger::WordPin pin(w.start, w.end, w.text);
                // Each word is admitted by itself, so a refusal does not hold back the others.
                auto receipt = l.admit_word_slots(*observation, { pin });
                if (auto const* kept = std::get_if<MutationReceipt::KeepVisibleUnanchored>(&receipt.value)) {
                    ++summary.kept_unanchored;
                    sink.send(ev::Warning { std::string(ledger::as_str(kept->reason)),
                        fmt::format("owner={}..{} request={}", owner.occurrence.sample_start, owner.occurrence.sample_end, utterance_id) });
                } else {
                    // An admission can end without a slot, so the slots that carry this
                    // observation are counted. None standing means that the slot rules dropped the
                    // word.
                    std::uint64_t standing = 0;
                    for (auto const& slot : l.slots_of(owner.occurrence))
                        if (slot.observation == *observation)
                            ++standing;
                    if (standing > 0)
                        summary.admitted_into[owner.occurrence] += standing;
                    else
                        ++summary.dropped_by_slot_rules;
                }
                // The word itself stands in when the owner has no text yet.
                sink.send(ev::LedgerMutation { std::move(receipt), *observation, l.text_of(owner.occurrence).value_or(w.text) });
            });
        }
        // 3.
        refresh_pending_label(owner.seal_id, owner.occurrence);
    }
    return summary;
}

// For ways out on which an utterance gets no pending seal of its own: its words are still offered
// to the owners they overlap, and the tally goes out as one warning in JSON.
void AppleSealState::retain_apple_words_at_exit(EngineEventSender const& sink, std::string_view reason, std::uint64_t utterance_id,
    std::vector<FusionWord> words, std::span<TranscriptSegment const> segments)
{
    // Counted first, because the next line moves the vector away.
    std::size_t const offered = words.size();
    auto summary = admit_late_apple_words(sink, utterance_id, std::move(words), segments);
    nlohmann::ordered_json message;
    message["exit"] = reason;
    message["utterance_id"] = utterance_id;
    message["words"] = offered;
    auto admitted = nlohmann::ordered_json::array();
    for (auto const& [occurrence, count] : summary.admitted_into)
        admitted.push_back({ { "sample_start", occurrence.sample_start }, { "sample_end", occurrence.sample_end }, { "count", count } });
    message["admitted_into"] = std::move(admitted);
    message["dropped_by_slot_rules"] = summary.dropped_by_slot_rules;
    message["unmatched"] = summary.unmatched;
    message["kept_unanchored"] = summary.kept_unanchored;
    sink.send(ev::Warning { "apple_words_retained", message.dump() });
}

// ---- Slicing along closed Silero utterances ----

void AppleSealState::seal_sliced_by_silero(EngineEventSender const& sink, std::span<TranscriptSegment const> segments)
{
    // Each call is one pass: it takes in new words and newly closed utterances and leaves what
    // cannot be placed in m_unmatched_apple_words and m_words_by_utterance for the next.
    // m_sliced_utterances keeps an utterance that is done from being opened a second time.
    if (!seal_ledger_enabled || !m_context.ingress) {
        // Without the ledger path only the cloud hears of the latest closed utterance.
        if (!seal_ledger_enabled && m_context.ingress && cloud_active() && lanes.commit_cloud_close) {
            auto const& all = m_context.ingress->utterances().utterances();
            // Searched from the back, so only the latest closed utterance that has a close receipt
            // is passed on.
            for (auto it = all.rbegin(); it != all.rend(); ++it) {
                if (it->closed && m_context.ingress->utterances().close_receipt(it->id)) {
                    lanes.commit_cloud_close(sink, *it);
                    break;
                }
            }
        }
        return;
    }
    // A copy, so the whole pass works on one state of the utterances; the reference below points
    // into it.
    UtteranceLedger const ledger_copy = m_context.ingress->utterances();
    auto const& utterances = ledger_copy.utterances();

    // 1. The same segments again while no new utterance closed do nothing.
    std::optional<std::pair<std::size_t, SileroUtterance>> last;
    // The count goes with the last utterance, so both a new entry and a change to the last one are
    // noticed.
    if (!utterances.empty())
        last = std::pair { utterances.size(), utterances.back() };
    auto const same_last = [&] {
        if (last.has_value() != m_last_silero_utterance.has_value())
            return false;
        if (!last)
            return true;
        auto const& a = last->second;
        auto const& b = m_last_silero_utterance->second;
        return last->first == m_last_silero_utterance->first && a.range == b.range && a.id == b.id && a.closed == b.closed;
    };
    bool const same_segments = std::ranges::equal(segments, m_last_sliced_segments);
    // A closed utterance that is not yet sliced keeps the pass going even if segments and
    // utterances are unchanged.
    bool const all_sliced = std::ranges::all_of(utterances, [&](SileroUtterance const& u) { return !u.closed || m_sliced_utterances.contains(u.id); });
    if (same_last() && (segments.empty() || same_segments) && all_sliced)
        return;
    m_last_silero_utterance = last;
    // A pass that a closing utterance started brings no words: the waiting
    // ones came with the last final's segments, which still time them.
    std::vector<TranscriptSegment> const last_segments = segments.empty() ? m_last_sliced_segments : std::vector<TranscriptSegment> {};
    // May point into last_segments, which must therefore live until the end of the pass. Late
    // words are checked against these segments; with an empty list none of them could match and be
    // admitted.
    std::span<TranscriptSegment const> const known = segments.empty() ? std::span<TranscriptSegment const>(last_segments) : segments;
    // A pass without segments leaves the remembered ones in place for the next.
    if (!segments.empty())
        m_last_sliced_segments.assign(segments.begin(), segments.end());

    // 2. Evidence of another capture changes nothing.
    if (std::ranges::any_of(utterances, [&](SileroUtterance const& u) { return !of_this_capture(u.range.session, u.range.capture_epoch); })) {
        // Leaves before the waiting words are taken out of their lists, so none is lost.
        sink.send(ev::Warning { "live_refinement_invalid_identity", "Silero evidence belongs to another capture; current occurrence unchanged" });
        publish_unadmitted_words(sink);
        return;
    }

    // 3. The words: earlier unmatched words first, one per range.
    std::vector<FusionWord> words = std::exchange(m_unmatched_apple_words, {});
    // same_words looks only at the bounds, so a word that waited from an earlier pass keeps its
    // text if the same range arrives again.
    for (auto& w : fusion_words(segments))
        if (!same_words(words, w))
            words.push_back(std::move(w));

    // 4. Each word into the shortest utterance holding its midpoint.
    std::map<std::uint64_t, std::vector<FusionWord>> sorted;
    std::vector<FusionWord> unmatched;
    // The midpoint gives a word that hangs over an edge to one side only: 900..1100 counts as
    // 1000. The utterance may still be open; its words then wait until it closes.
    for (auto& w : words) {
        if (auto u = ledger_copy.utterance_covering(midpoint(w.start, w.end)))
            sorted[u->id].push_back(std::move(w));
        else
            unmatched.push_back(std::move(w));
    }
    // 5. Unmatched ranges are reported once.
    std::uint64_t fresh = 0;
    // insert tells whether the range is new, so a leftover that stays through several passes is
    // counted as fresh only once. The message gives all the leftovers as well as the new ones.
    for (auto const& w : unmatched)
        if (m_reported_unmatched.insert({ w.start, w.end }).second)
            ++fresh;
    if (fresh > 0) {
        ++m_unmatched_report_count;
        sink.send(ev::Warning { "no_time_overlap",
            fmt::format("apple leftover_words={} new_unmatched_words={} sliced_utterances={}", unmatched.size(), fresh, sorted.size()) });
    }
    m_unmatched_apple_words = std::move(unmatched);
    // 6.
    for (auto& [id, list] : sorted) {
        // Appended after the words of earlier passes, so the latest reading of a range comes last,
        // which is the one select_current_apple_words keeps.
        auto& waiting = m_words_by_utterance[id];
        for (auto& w : list)
            waiting.push_back(std::move(w));
    }
    // 7. Words of closed utterances go to the exclusive spans.
    auto const spans = exclusive_closed_spans(utterances);
    if (!spans.empty()) {
        // All the words are collected before any is handed out again; doing both in one loop would
        // pick up words just placed under an utterance still to come. Words of open utterances
        // stay where they are.
        std::vector<FusionWord> resort;
        for (auto const& u : utterances) {
            if (!u.closed)
                continue;
            auto it = m_words_by_utterance.find(u.id);
            if (it == m_words_by_utterance.end())
                continue;
            for (auto& w : it->second)
                resort.push_back(std::move(w));
            m_words_by_utterance.erase(it);
        }
        for (auto& w : resort) {
            std::uint64_t const mid = midpoint(w.start, w.end);
            // Spans are half open, and the first match in the order of ids wins where a longer
            // utterance encloses a shorter one. A midpoint in no span sends the word back to the
            // unmatched ones.
            auto it = std::ranges::find_if(spans, [&](auto const& entry) { return entry.second.first <= mid && mid < entry.second.second; });
            if (it == spans.end())
                m_unmatched_apple_words.push_back(std::move(w));
            else
                m_words_by_utterance[it->first].push_back(std::move(w));
        }
    }

    // 8. Each closed utterance becomes an occurrence.
    for (auto const& u : utterances) {
        if (!u.closed)
            continue;
        // The words leave the waiting list whatever happens next, so each way out below has to
        // place them itself.
        auto waiting_it = m_words_by_utterance.find(u.id);
        std::vector<FusionWord> waiting;
        if (waiting_it != m_words_by_utterance.end()) {
            waiting = std::move(waiting_it->second);
            m_words_by_utterance.erase(waiting_it);
        }
        // Sealed or given up in an earlier pass: whatever arrives now is late.
        if (m_sliced_utterances.contains(u.id)) {
            if (!waiting.empty())
                admit_late_apple_words(sink, u.id, std::move(waiting), known);
            continue;
        }
        // a. Current words; superseded ones stay visible.
        auto [current, superseded] = select_current_apple_words(std::move(waiting));
        for (auto const& w : superseded)
            retain_superseded_apple_word(sink, u.id, w);
        // b. Word ranges out of order need fresh exact-PCM evidence.
        bool ambiguous = false;
        // The words stand in the order of arrival, so an overlap and a step back in time are both
        // caught: 0..100 followed by 90..150 is ambiguous, followed by 100..150 it is not.
        for (std::size_t i = 1; i < current.size(); ++i)
            ambiguous = ambiguous || current[i - 1].end > current[i].start;
        if (ambiguous)
            sink.send(ev::Warning { "apple_closed_occurrence_ambiguous_word_ranges", fmt::format("utterance={} requires fresh exact-PCM evidence", u.id) });
        // c. The label.
        std::string const label = space_joined(current, &FusionWord::text);
        // Kept apart from the raw label: that one enters as Apple's observation, this one later as
        // the Lexicon's.
        std::string const lexicon_label = custom_lexicon_label(label);
        bool const blank = is_blank(label);
        // Without words, and with neither Whisper nor the cloud to supply any, the utterance is
        // finished. If one of them is at work, a blank utterance goes on and gets an occurrence
        // they can fill.
        if (blank && !whisper_engaged() && !cloud_active()) {
            m_sliced_utterances.insert(u.id);
            continue;
        }
        // d. The exclusive span, or the utterance's range.
        auto span_it = spans.find(u.id);
        // The occurrence may be smaller than the utterance: 0..100 that lost 80..100 to a shorter
        // neighbour becomes 0..80, so the same audio is not owned twice.
        bool const has_span = span_it != spans.end() && span_it->second.second > span_it->second.first;
        TailSampleRange range = u.range;
        if (has_span) {
            range.sample_start = span_it->second.first;
            range.sample_end = span_it->second.second;
        } else {
            // Having no span is not enough for a refusal. Only when the span of one other
            // utterance holds the whole range is it given up; otherwise the full range is used.
            bool const covered = std::ranges::any_of(spans, [&](auto const& entry) {
                return entry.first != u.id && entry.second.first <= u.range.sample_start && entry.second.second >= u.range.sample_end;
            });
            if (covered) {
                sink.send(ev::Warning { "silero_occurrence_overlap_refused",
                    fmt::format("utterance={} range=[{}..{}] has no exclusive PCM after overlap", u.id, u.range.sample_start, u.range.sample_end) });
                retain_apple_words_at_exit(sink, "overlap_refused", u.id, current, known);
                m_sliced_utterances.insert(u.id);
                continue;
            }
        }
        auto const occurrence = occurrence_of(range);
        // e. An owner committed already takes the words as late ones.
        bool const inside_other = locked([&](AcousticLedger& l) {
            // An equal range is the same occurrence seen again, not another owner, so it is passed
            // over.
            for (auto const& q : l.qualified_occurrences_overlapping(occurrence))
                if (q != occurrence && q.sample_start <= occurrence.sample_start && q.sample_end >= occurrence.sample_end)
                    return true;
            return false;
        });
        if (inside_other) {
            admit_late_apple_words(sink, u.id, std::move(current), known);
            m_sliced_utterances.insert(u.id);
            continue;
        }
        // f.
        bool const frontier_before = locked([&](AcousticLedger& l) { return l.state().frontiers.contains(occurrence); });
        // The question was put before qualification, so "closed" is recorded only for an
        // occurrence that had no frontier when this pass reached it.
        if (!frontier_before && lanes.record_refinement_receipt)
            lanes.record_refinement_receipt(occurrence, "closed");
        // g. Qualification from owned PCM.
        if (!qualify_owned_occurrence(range)) {
            // Asked after the failure to tell its two causes apart: with audio at hand the
            // qualification was refused, without it the PCM was missing.
            bool const pcm = owned_window(range.sample_start, range.sample_end).has_value();
            if (lanes.fail_refinement)
                lanes.fail_refinement(sink, occurrence, pcm ? RefinementFailure::QualificationRefused : RefinementFailure::PcmUnavailable);
            retain_apple_words_at_exit(sink, pcm ? "qualification_failed_refused" : "qualification_failed_pcm_unavailable", u.id, current, known);
            m_sliced_utterances.insert(u.id);
            continue;
        }
        // h. What the ledger holds already decides the way in.
        auto const [frontier, committed, sealed] = locked([&](AcousticLedger& l) {
            // Read after qualification and under one lock, so the three answers fit together.
            return std::tuple { l.state().frontiers.contains(occurrence), l.text_of(occurrence).has_value(), l.is_sealed(occurrence) };
        });
        // Text already stands here, or there is a frontier and nothing to add, so no new label is
        // opened. For a blank label current is empty and admit_late_apple_words returns at once.
        if ((frontier && committed) || (blank && frontier)) {
            admit_late_apple_words(sink, u.id, std::move(current), known);
            m_sliced_utterances.insert(u.id);
            continue;
        }
        bool overdue = false;
        // Sample numbers of the progress tracker can be compared with the range only at the same
        // rate, so a differing or zero rate leaves overdue false.
        if (!blank && m_context.progress && m_context.progress->rate() != 0 && m_context.progress->rate() == m_sample_rate) {
            overdue = std::ranges::any_of(m_context.progress->overdue(),
                [&](ProgressRange const& r) { return r.first < range.sample_end && range.sample_start < r.second; });
        }
        if (blank || overdue)
            locked([&](AcousticLedger& l) { l.require_text_recovery(occurrence); });
        // Stays empty for a blank label, which later skips the Lexicon admission.
        std::optional<MutationReceipt> receipt;
        if (!blank) {
            // A sealed occurrence gets the label as a plain observation, so a receipt exists, but
            // no pending seal is made for it.
            if (sealed) {
                locked([&](AcousticLedger& l) {
                    ObservationIdentity const identity { ObservationProducer::Apple, u.id, 0, occurrence };
                    auto r = l.admit(identity, label);
                    sink.send(ev::LedgerMutation { r, identity, l.text_of(occurrence).value_or(label) });
                });
                m_sliced_utterances.insert(u.id);
                continue;
            }
            locked([&](AcousticLedger& l) {
                ObservationIdentity const identity { ObservationProducer::Apple, u.id, 0, occurrence };
                // When the ledger does not take the label as a late one, Apple and Lexicon are
                // scheduled as observers instead, provided there is a frontier to add them to.
                if (!l.schedule_late_apple_label(identity, label) && l.state().frontiers.contains(occurrence)) {
                    l.schedule_observer(occurrence, ObservationProducer::Apple);
                    l.schedule_observer(occurrence, ObservationProducer::Lexicon);
                }
            });
            // Only an utterance with words is marked here. A blank one is met again in the next
            // pass, where words that came meanwhile can still open it; if it is still blank, it is
            // marked once the ledger has a frontier for it.
            m_sliced_utterances.insert(u.id);
            // i. The label enters with its words as sample pins.
            std::optional<std::vector<ledger::WordPin>> pins;
            if (!ambiguous) {
                pins.emplace();
                for (auto const& w : current)
                    pins->emplace_back(w.start, w.end, w.text);
            } else {
                // A list that is present but empty: the label still enters, but none of the
                // disordered ranges is offered as a pin.
                pins.emplace();
            }
            receipt = admit_label(sink, LabelAdmission { range, u.id, 0, ObservationProducer::Apple, label, QualificationMode::Unqualified }, pins);
        }
        // j. The pending seal of the utterance.
        PendingAppleSeal pending;
        pending.occurrence = occurrence;
        pending.apple_label = label;
        pending.label = lexicon_label;
        // Segments are timed in seconds and the range in samples: 1.5 s at a rate of 16000 is
        // sample 24000. A negative time becomes 0, and times that are not finite are skipped,
        // since converting them to an integer is undefined. The midpoint gives a segment across a
        // boundary to one range only.
        for (auto const& s : known)
            if (std::isfinite(s.start_ts) && std::isfinite(s.end_ts)) {
                auto const start = static_cast<std::uint64_t>(std::max(0.0, std::round(double(s.start_ts) * rate_or_one())));
                auto const end = static_cast<std::uint64_t>(std::max(0.0, std::round(double(s.end_ts) * rate_or_one())));
                if (midpoint(start, end) >= range.sample_start && midpoint(start, end) < range.sample_end)
                    pending.segments.push_back(s);
            }
        if (!pending.segments.empty()) {
            pending.first_start = pending.segments.front().start_ts;
            pending.last_end = pending.segments.back().end_ts;
        }
        // Replaces an earlier entry, because a blank utterance can come through here in more than
        // one pass.
        m_pending_seals.insert_or_assign(u.id, std::move(pending));
        if (cloud_active()) {
            locked([&](AcousticLedger& l) {
                // The cloud is added to an existing frontier if possible; only where there is none
                // is a new one opened with the cloud as its observer.
                if (!l.schedule_observer(occurrence, ObservationProducer::CloudLive) && !l.state().frontiers.contains(occurrence))
                    l.schedule_frontier(occurrence, { ObservationProducer::CloudLive });
            });
            if (lanes.add_cloud_observer)
                lanes.add_cloud_observer(occurrence);
        }
        if (lanes.register_whisper_owner)
            lanes.register_whisper_owner(occurrence);
        // The Lexicon's reading follows Apple's for the same range and id, without pins, and only
        // if Apple's label was put to the ledger.
        if (receipt)
            admit_label(sink, LabelAdmission { range, u.id, 0, ObservationProducer::Lexicon, lexicon_label, QualificationMode::Unqualified }, std::nullopt);
        // Comes after the pending seal is stored and the observers are registered, since it works
        // on that entry by its id.
        emit_pending_seal(sink, u.id);
        // The maximum keeps the number from going back when utterances do not come in the order of
        // their ids.
        m_last_seal_id = std::max(m_last_seal_id, u.id);
    }
    // 9. The cloud hears of every closed utterance.
    if (lanes.commit_cloud_close)
        for (auto const& u : utterances)
            if (ledger_copy.close_receipt(u.id))
                lanes.commit_cloud_close(sink, u);
    // 10.
    publish_unadmitted_words(sink);
}

// Starts a pass without new segments, for words left behind by earlier ones; seal_sliced_by_silero
// then times them by the segments it remembers. If nothing waits, no pass is made.
void AppleSealState::seal_waiting_words(EngineEventSender const& sink)
{
    bool const waiting = !m_unmatched_apple_words.empty()
        || std::ranges::any_of(m_words_by_utterance, [](auto const& entry) { return !entry.second.empty(); });
    if (silero_slicing && waiting)
        seal_sliced_by_silero(sink, {});
}

// ---- The admission horizon ----

void AppleSealState::close_admission_horizon(EngineEventSender const& sink, std::uint64_t horizon)
{
    if (!seal_ledger_enabled)
        return;
    // The horizon never moves back: a smaller value leaves it where it is. The largest 64-bit
    // value stands for the end of the capture and lets each occurrence through the test below.
    m_admission_horizon = std::max(m_admission_horizon, horizon);
    bool const end_of_capture = horizon == std::numeric_limits<std::uint64_t>::max();
    // 2. Disputed words behind the horizon may get a decode of their own.
    if (lanes.refinement_now)
        schedule_bounded_word_trial(sink, lanes.refinement_now());
    bool closed_any = false;
    for (auto const& owner : unsealed_word_owners()) {
        auto const& occurrence = owner.occurrence;
        // An occurrence that reaches past the horizon stays open: with the horizon at 50000, the
        // one at 48000..52000 is passed over.
        if (occurrence.sample_end > m_admission_horizon)
            continue;
        if (lanes.whisper_may_cover && lanes.whisper_may_cover(occurrence))
            continue;
        auto [whisper_decided, whisper_open, closed] = locked([&](AcousticLedger& l) {
            bool decided = false;
            // One Whisper decision in the occurrence's trail is enough to count as decided.
            for (auto const& d : l.layer_trail_for(occurrence))
                decided = decided || d.observation.producer == ObservationProducer::Whisper;
            std::uint64_t closed_trials = 0;
            if (decided) {
                auto const& components = l.word_components();
                // The positions are collected first, so the walk over the components is finished
                // before trials are opened and closed.
                std::vector<std::size_t> open;
                for (std::size_t i = 0; i < components.size(); ++i)
                    if (components[i].occurrence == occurrence && components[i].unresolved && !components[i].open_trial)
                        open.push_back(i);
                for (auto index : open) {
                    // Opened only to be closed at once, so the dispute ends with the horizon as
                    // its stated reason.
                    if (auto trial = l.open_word_trial(index, false)) {
                        l.close_word_trial(*trial, "admission_horizon_closed");
                        ++closed_trials;
                    }
                }
                if (closed_trials > 0)
                    log::info(log_target, "word_adjudication_horizon_closed start={} end={} count={}", occurrence.sample_start, occurrence.sample_end,
                        closed_trials);
            }
            bool whisper = false;
            // Whisper is outstanding when it was scheduled for this occurrence and has not
            // returned. Without a frontier it counts as not outstanding.
            if (auto it = l.state().frontiers.find(occurrence); it != l.state().frontiers.end())
                whisper = it->second.scheduled.contains(ObservationProducer::Whisper) && !it->second.returned.contains(ObservationProducer::Whisper);
            return std::tuple { decided, whisper, closed_trials };
        });
        closed_any = closed_any || closed > 0;
        if (whisper_decided) {
            // Whisper has decided something here but its return is still due, so it is returned
            // without a label and the pending seal is tried again. A parked witness holds this
            // back.
            if (whisper_open && !witness_parked(occurrence)) {
                if (lanes.record_refinement_receipt)
                    lanes.record_refinement_receipt(occurrence, "admission_horizon_closed");
                if (lanes.return_whisper_without_label)
                    lanes.return_whisper_without_label(sink, occurrence);
                if (owner.seal_id != 0)
                    emit_pending_seal(sink, owner.seal_id);
            }
        } else if (end_of_capture && whisper_open && lanes.fail_refinement) {
            // At the end of the capture a scheduled Whisper pass without any decision is failed;
            // before that it is left to wait.
            lanes.fail_refinement(sink, occurrence, RefinementFailure::NotScheduled);
        }
    }
    // A closed trial may have been the last thing an owner waited for, so sealing is tried once,
    // after the loop over the owners.
    if (closed_any)
        publish_resolved_word_seals(sink);
}

} // namespace palavo::streaming
