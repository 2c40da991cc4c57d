/*
 * Turns one capture's recognised phrases into ledger occurrences and sends out the events that
 * follow from them. A phrase enters through close_apple_phrase, which runs seal_utterance_final
 * against a private event collector; that method filters the segments, admits the label through
 * admit_label and parks a pending seal until the ledger holds the occurrence as sealed. Ledger
 * reads and writes go through locked(), while the time cursor, open partial, pending seals and
 * unadmitted words are plain members that successive calls build on. With seal_ledger_enabled off,
 * publish_direct_transcript sends text straight out under cursors of its own.
 */
#include <palavo/streaming/apple_seal_state.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/base/space_joined.h>
#include <palavo/base/text.h>
#include <palavo/quality/lexicon_apply.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/live_lexicon.h>
#include <palavo/streaming/speech_progress.h>

#include "step_events.h"

namespace palavo::streaming {

namespace {

// The stream worker's own thread logs apart from the session task.
constexpr std::string_view log_target = "palavo::streaming::apple_stream_worker";
// Slack around the time cursor. With the cursor at 2.000, a segment starting at 1.999 is kept and
// moved up to 2.000, one starting at 1.990 is dropped, and one ending at 2.001 is dropped as
// already covered.
constexpr float overlap_tolerance_seconds = 0.002f;
// Once this many phrases are held, retain_untimed ignores new ones and the older ones stay.
constexpr std::size_t retained_open_phrase_limit = 64;
// This code is both sent and matched: close_apple_phrase and phrase_final_disposition recognise an
// untimed phrase by comparing a warning's code with it, so sender and readers must share the
// constant.
constexpr std::string_view untimed_code = "apple_final_without_pcm_timing";

namespace ev = pipeline::events;
using ledger::MutationReceipt;
using ledger::RefuseReasonCode;


// Amplitude to decibels: 1.0 gives 0 dB and 0.1 gives -20 dB.
double dbfs(double linear)
{
    // The negated comparison also catches NaN, so it ends up at minus infinity together with zero
    // and negative input.
    if (!(linear > 0.0))
        return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(linear);
}

} // namespace

// ---- Construction ----

AppleSealState::AppleSealState(std::uint32_t sample_rate, std::string session_id, std::uint64_t capture_epoch, ledger::LedgerHandle ledger,
    std::optional<ledger::EnergyCalibration> energy_calibration)
    : m_session_id(std::move(session_id))
    , m_capture_epoch(capture_epoch)
    , m_sample_rate(sample_rate)
    , m_ledger(std::move(ledger))
    , m_capture_energy(energy::CaptureEnergyOwner::bind(m_session_id, m_capture_epoch))
    , m_energy_calibration(std::move(energy_calibration))
{
    // Copied from the members, because the session_id parameter has been moved from by this point.
    m_context.session_id = m_session_id;
    m_context.capture_epoch = m_capture_epoch;
    m_context.native_rate = m_sample_rate;
}

// Builds a state that is ready for use: it has a ledger, the ledger knows the sample rate, and the
// lexicon path is filled in.
AppleSealState AppleSealState::new_for_session_with_ledger(std::uint32_t sample_rate, std::string session_id, std::uint64_t capture_epoch,
    ledger::LedgerHandle ledger, std::optional<ledger::EnergyCalibration> energy_calibration)
{
    // A null handle gets a ledger of its own, so the lock taken below has an object to work on.
    if (!ledger)
        ledger = std::make_shared<SharedLedger>();
    // A rate of zero leaves whatever rate the ledger already holds.
    if (sample_rate != 0)
        ledger->with_lock([&](AcousticLedger& l) { l.set_sample_rate(sample_rate); });
    AppleSealState state(sample_rate, std::move(session_id), capture_epoch, std::move(ledger), std::move(energy_calibration));
    state.custom_lexicon_path = live_custom_lexicon_path();
    return state;
}

// owned_window finds audio only through owned_pcm and live_pcm as set here, so this has to run
// before work that measures or checks PCM. With neither set, window lookups find nothing.
void AppleSealState::observe(SealLaneContext const& context)
{
    // The identity stays the state's own; only where the worker stands changes.
    m_context.samples_written = context.samples_written;
    m_context.ingress = context.ingress;
    m_context.progress = context.progress;
    m_context.owned_pcm = context.owned_pcm;
    m_context.live_pcm = context.live_pcm;
}

// Rounds to the nearest sample and clamps to the range from zero to the capture head. At 16000 Hz,
// 1.25 s is sample 20000, or 18000 if the head stands there; NaN, infinite and negative times give
// 0.
std::uint64_t AppleSealState::seconds_to_sample(double seconds) const
{
    if (!std::isfinite(seconds) || seconds <= 0.0)
        return 0;
    double const samples = std::round(seconds * static_cast<double>(rate_or_one()));
    double const head = static_cast<double>(capture_head());
    // Compared as doubles before the cast, since converting a double too large for the integer
    // type is undefined.
    if (samples >= head)
        return capture_head();
    return static_cast<std::uint64_t>(samples);
}

// Asks the owned PCM first, and only if it carries this session and epoch. If it is absent,
// belongs to another capture or cannot supply the range, the live buffer is asked. An empty result
// means that no PCM was found for the range.
std::optional<ResolvedAudioWindow> AppleSealState::owned_window(std::uint64_t start, std::uint64_t end) const
{
    if (m_context.owned_pcm && m_context.owned_pcm->session_id() == m_session_id && m_context.owned_pcm->capture_epoch() == m_capture_epoch) {
        if (auto window = m_context.owned_pcm->window(start, end))
            return window;
    }
    if (m_context.live_pcm)
        return m_context.live_pcm->window_by_samples(start, end);
    return std::nullopt;
}

// Runs the live lexicon and keeps two figures: the rule count is that of the latest call, while
// the rewrite count grows only when the text really changed.
std::string AppleSealState::lexicon_rewrite(std::string_view text)
{
    auto [rewritten, rules] = live_lexicon::rewrite(text, custom_lexicon_path);
    m_lexicon_rule_count = rules;
    if (rewritten != text)
        m_lexicon_rewrite_count = saturating_add(m_lexicon_rewrite_count, 1);
    return rewritten;
}

// The lexicon function takes a directory, so the file's parent is passed, and a bare file name
// resolves to the current directory. Unlike lexicon_rewrite, this leaves the counters alone.
std::string AppleSealState::custom_lexicon_label(std::string_view label) const
{
    auto const dir = custom_lexicon_path.has_parent_path() ? custom_lexicon_path.parent_path() : std::filesystem::path(".");
    return quality::apply_custom_lexicon(dir, label);
}

// Yields one placed segment for each input, in the same order and without dropping any, so indexes
// match the input. Times are clamped to the capture head, so a segment wholly beyond it becomes an
// empty range at the head.
std::vector<TimedTailSegment> AppleSealState::apple_segments_on_pcm_clock(std::span<TranscriptSegment const> segments) const
{
    std::vector<TimedTailSegment> placed;
    placed.reserve(segments.size());
    for (auto const& s : segments) {
        std::uint64_t const start = seconds_to_sample(s.start_ts);
        // A reversed end, or a NaN end that converts to 0, is raised to the start so the range
        // never runs backwards.
        std::uint64_t const end = std::max(start, seconds_to_sample(s.end_ts));
        TimedTailSegment t;
        t.text = s.text;
        t.range = TailSampleRange { m_session_id, m_capture_epoch, start, end };
        // Exactly one word makes a Word; blank text and several words both count as Phrase.
        t.grain = split_ascii_whitespace(s.text).size() == 1 ? stt::TailSegmentGrain::Word : stt::TailSegmentGrain::Phrase;
        t.confidence = s.confidence;
        placed.push_back(std::move(t));
    }
    return placed;
}

// Gives the id for the next final. If seal_open_partial has already closed the phrase early, its
// id is handed out once, so the final lands on the same utterance; otherwise the next id is
// returned without being advanced.
std::uint64_t AppleSealState::take_final_utterance_id()
{
    if (m_closed_open_partial)
        return *std::exchange(m_closed_open_partial, std::nullopt);
    return m_next_utterance_id;
}

void AppleSealState::advance_direct_utterance()
{
    m_next_utterance_id = saturating_add(m_next_utterance_id, 1);
}

// Returns the revision after the step. Saturation keeps it from wrapping round to a lower number.
std::uint64_t AppleSealState::advance_partial_revision()
{
    m_partial_revision = saturating_add(m_partial_revision, 1);
    return m_partial_revision;
}

// Replaces the open partial as a whole, since each call brings the phrase's full text so far.
// Empty text clears it without a new revision.
void AppleSealState::note_open_partial(std::string_view text, std::span<TranscriptSegment const> segments)
{
    if (text.empty()) {
        m_open_partial_text.clear();
        m_open_partial_segments.clear();
        return;
    }
    // The start is set only when a phrase opens, that is, while the previous text is empty or
    // blank. Later partials of the same phrase keep it, even if their segments are timed
    // differently.
    if (m_open_partial_text.empty() || is_blank(m_open_partial_text)) {
        double start = 0.0;
        for (auto const& s : segments) {
            if (std::isfinite(s.start_ts) && s.start_ts >= 0.0f) {
                start = s.start_ts;
                break;
            }
        }
        // Without a start time above zero the phrase is taken to open at the capture head.
        m_open_partial_start = start > 0.0 ? seconds_to_sample(start) : capture_head();
    }
    m_open_partial_text = std::string(text);
    m_open_partial_segments.assign(segments.begin(), segments.end());
    m_partial_revision = saturating_add(m_partial_revision, 1);
}

// ---- Qualification ----

bool AppleSealState::qualify_owned_occurrence(TailSampleRange const& range)
{
    // Qualification needs the ledger path, a range of this very capture and an energy calibration
    // to judge against.
    if (!seal_ledger_enabled || !of_this_capture(range.session, range.capture_epoch) || !m_energy_calibration)
        return false;
    auto const occurrence = occurrence_of(range);
    // An occurrence that has already qualified is not measured again, so repeated admissions of
    // the same range cost one lookup.
    if (locked([&](AcousticLedger& l) { return l.is_qualified(occurrence); }))
        return true;
    auto window = owned_window(range.sample_start, range.sample_end);
    // An empty window is turned away here, which also protects the division by the sample count
    // below.
    if (!window || window->samples.empty())
        return false;

    // Both are gathered in double, so that long windows lose little precision when many small
    // squares are added up.
    double sum_squares = 0.0;
    double peak = 0.0;
    for (float s : window->samples) {
        double const v = s;
        sum_squares += v * v;
        peak = std::max(peak, std::abs(v));
    }
    double const mean = sum_squares / static_cast<double>(window->samples.size());
    ledger::AcousticEvidence evidence;
    evidence.occurrence = occurrence;
    evidence.evidence_calibration_version = m_energy_calibration->version;
    // For example, 8000 samples at 16000 Hz make 500 ms.
    evidence.duration_ms = static_cast<double>(occurrence.sample_len()) * 1000.0 / static_cast<double>(rate_or_one());
    // The energy that clears the floor is preferred; where none can be computed, the plain sum of
    // squares stands in.
    evidence.energy_integral = floor_clearing_energy(occurrence, window->samples).value_or(sum_squares);
    evidence.mean_rms_dbfs = mean > 0.0 ? dbfs(std::sqrt(mean)) : -std::numeric_limits<double>::infinity();
    evidence.peak_dbfs = dbfs(peak);
    // Voice activity bounds the occurrence when measured Silero speech lies in it.
    if (auto silero = observed_silero(); silero && ranges_overlap_span(*silero, occurrence.sample_start, occurrence.sample_end)) {
        // The bounds given are those of the whole occurrence, not of the stretch of speech that
        // overlaps it.
        evidence.vad_open_sample = occurrence.sample_start;
        evidence.vad_close_sample = occurrence.sample_end;
    }
    // The samples were measured outside the lock, which is held only while the ledger decides.
    auto receipt = locked([&](AcousticLedger& l) { return l.qualify(evidence, *m_energy_calibration); });
    return receipt.is_qualified();
}

// ---- The admission gate ----

std::optional<MutationReceipt> AppleSealState::admit_ledger_label(EngineEventSender const& sink, LabelAdmission admission)
{
    return admit_label(sink, std::move(admission), std::nullopt);
}

// An empty result means the label never reached the ledger's decision; a receipt may still be a
// refusal, so callers must look inside it. Ledger work is split into several locked sections, and
// the lane hooks are called between them, outside those sections.
std::optional<MutationReceipt> AppleSealState::admit_label(EngineEventSender const& sink, LabelAdmission admission,
    std::optional<std::vector<ledger::WordPin>> pins)
{
    using P = ObservationProducer;
    auto const producer = admission.producer;
    // Both recognisers are governed by apple_live_enabled. AppleDictation is nevertheless
    // respelled below like a refiner, while Apple is not.
    bool const apple_family = producer == P::Apple || producer == P::AppleDictation;
    // 1. The ledger path, the recogniser and the capture.
    if (!seal_ledger_enabled || (!apple_live_enabled && apple_family))
        return std::nullopt;
    if (!of_this_capture(admission.range.session, admission.range.capture_epoch))
        return std::nullopt;
    // 2. Refiners' labels go through the live lexicon; Apple's enter as recognised.
    std::string label = admission.label;
    if (producer == P::CloudLive || producer == P::AppleDictation || producer == P::Whisper || producer == P::Lexicon)
        label = lexicon_rewrite(label);
    // 3. Qualification from owned PCM.
    if (admission.mode != QualificationMode::Unqualified && !qualify_owned_occurrence(admission.range))
        return std::nullopt;

    auto const occurrence = occurrence_of(admission.range);
    ObservationIdentity const identity { producer, admission.request, admission.generation, occurrence };
    bool const sole = admission.mode == QualificationMode::SoleProducer;
    // Both lanes are sampled once, before the lock, so the whole decision below uses one answer
    // for each.
    bool const cloud = cloud_active();
    bool const whisper = whisper_engaged();

    // 4. to 8. One decision under the lock.
    std::optional<MutationReceipt> receipt;
    bool reserve = false;
    bool add_observer = false;
    bool sealed_before = false;
    std::vector<std::pair<ledger::SlotTarget, ledger::DictionarySlotRule>> rewrites;
    std::vector<std::string> slot_words;
    std::vector<ledger::WordSlot> slots;
    // The first locked section only schedules and takes a snapshot; a false result ends the
    // admission with no receipt.
    bool known = locked([&](AcousticLedger& l) {
        if (!l.is_qualified(occurrence))
            return false;
        auto const& frontiers = l.state().frontiers;
        // The first label for an occurrence fixes which producers it waits for. A sole producer
        // waits for itself alone; otherwise Apple and Lexicon are expected, joined by CloudLive
        // and Whisper when those lanes are active.
        if (!frontiers.contains(occurrence)) {
            std::set<P> producers;
            if (sole) {
                producers.insert(producer);
            } else {
                producers = { P::Apple, P::Lexicon };
                if (cloud)
                    producers.insert(P::CloudLive);
                if (whisper) {
                    producers.insert(P::Whisper);
                    reserve = true;
                }
            }
            l.schedule_frontier(occurrence, std::move(producers));
        } else if (cloud && !sole && (producer == P::Apple || producer == P::Lexicon)) {
            // The frontier already exists, so an active cloud lane is added to it as an observer
            // and the producer set is not rebuilt.
            l.schedule_observer(occurrence, P::CloudLive);
        }
        // An observer is wanted only while the cloud's return is scheduled and still outstanding.
        // The hook itself is called after the lock is released.
        if (cloud && producer != P::CloudLive) {
            auto it = l.state().frontiers.find(occurrence);
            if (it != l.state().frontiers.end() && it->second.scheduled.contains(P::CloudLive) && !it->second.returned.contains(P::CloudLive))
                add_observer = true;
        }
        sealed_before = l.is_sealed(occurrence);
        // The slots are copied out so the lexicon can work on them without holding the lock. A
        // sealed occurrence supplies none and is not respelled.
        if (producer == P::Lexicon && !sealed_before)
            slots = l.slots_of(occurrence);
        return true;
    });
    if (!known)
        return std::nullopt;
    // Only the call that created the frontier sets reserve, so later labels for the same
    // occurrence do not ask for it again here.
    if (reserve && lanes.reserve_whisper)
        lanes.reserve_whisper(occurrence, "reserved");
    // No observer is added where the lane reports that a cloud commit already covers the
    // occurrence.
    if (add_observer && lanes.add_cloud_observer && !(lanes.cloud_commit_covers && lanes.cloud_commit_covers(occurrence)))
        lanes.add_cloud_observer(occurrence);

    // 7. The lexicon respells committed slots the registered merges leave alone.
    if (producer == P::Lexicon && !sealed_before && !slots.empty()) {
        for (auto const& slot : slots)
            slot_words.push_back(slot.text);
        // The result runs parallel to slot_words, so merged[i] speaks for slots[i]. This is why
        // every slot is pushed above, including those skipped below.
        auto const merged = merged_by_lexicon(slot_words);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Words entered by hand keep their spelling, and slots that belong to a merge are left
            // for apply_lexicon_merges.
            if (merged[i] || slots[i].producer == P::ManualHuman)
                continue;
            auto [rewritten, count] = live_lexicon::rewrite(slots[i].text, custom_lexicon_path);
            m_lexicon_rule_count = count;
            if (rewritten == slots[i].text)
                continue;
            ledger::DictionarySlotRule rule;
            // The id spells out both sides of the change: a slot "teh" respelled as "the" gives
            // "registered-lexicon/v1/teh=>the".
            rule.id = fmt::format("registered-lexicon/v1/{}=>{}", slots[i].text, rewritten);
            rule.input = { slots[i].text };
            rule.canonical = rewritten;
            rewrites.emplace_back(ledger::SlotTarget::from(slots[i]), std::move(rule));
        }
    }

    // Respelling of single slots is tried first. Only if it yields no receipt is the label
    // admitted as a whole, with its word pins if the caller gave any.
    locked([&](AcousticLedger& l) {
        if (!rewrites.empty()) {
            if (auto rewritten = l.rewrite_dictionary_slots(identity, rewrites))
                receipt = *rewritten;
        }
        if (!receipt)
            receipt = pins ? l.admit_pinned_label(identity, label, *pins) : l.admit(identity, label);
        // The event carries the text that now stands: the kept label if it stayed unanchored,
        // otherwise the ledger's text for the occurrence, or the submitted label if the ledger has
        // none.
        std::string text;
        if (auto const* kept = std::get_if<MutationReceipt::KeepVisibleUnanchored>(&receipt->value))
            text = kept->label;
        else
            text = l.text_of(occurrence).value_or(label);
        // Sent while the lock is held, so that mutation events leave in the order in which the
        // ledger took the labels.
        sink.send(ev::LedgerMutation { *receipt, identity, std::move(text) });
    });

    // 9. Word verdicts, merges and the witness.
    adjudicate_current_word_slots(sink, occurrence, admission.request);
    // Merges and the witness come before the producer's return below, because that return may seal
    // the occurrence.
    if (producer == P::Lexicon)
        apply_lexicon_merges(sink, occurrence, admission.request);
    if (producer == P::Apple || producer == P::Lexicon)
        offer_witness(sink, capture_head());

    // 10. The producer's return; the frontier it closes seals the occurrence.
    if (!sole && (producer == P::CloudLive || producer == P::Whisper))
        return receipt;
    // CloudLive and Whisper get this far only as sole producers; otherwise their return is not
    // noted here.
    bool sealed = locked([&](AcousticLedger& l) { return seal_on_return(l, sink, occurrence, producer); });
    if (sealed && lanes.schedule_formatter)
        lanes.schedule_formatter(sink, occurrence);
    return receipt;
}

// ---- Phrase closing ----

bool AppleSealState::seal_utterance_final(EngineEventSender const& sink, std::string_view text, std::span<TranscriptSegment const> segments,
    float final_seconds)
{
    // Slicing depends on segment times, so an untimed final gets a warning and false here, and no
    // window is made up for it as happens further down. With segments the result is true.
    if (silero_slicing) {
        if (segments.empty()) {
            sink.send(ev::Warning { std::string(untimed_code), "untimed Apple text cannot create an occurrence" });
            publish_unadmitted_words(sink);
            return false;
        }
        seal_sliced_by_silero(sink, segments);
        return true;
    }

    // 1. Walk the segments against the cursor.
    std::string const trimmed(trim(text));
    // The walk moves a local copy. The member cursor is updated only once a usable label exists,
    // so a final that yields nothing leaves the cursor where it was.
    float cursor = m_apple_time_cursor;
    bool overlapped = false;
    bool dropped = false;
    bool timed_without_pcm = false;
    std::vector<TranscriptSegment> kept;
    for (auto const& original : segments) {
        TranscriptSegment s = original;
        // The negated comparison rejects segments of zero length as well as reversed ones.
        if (is_blank(s.text) || !std::isfinite(s.start_ts) || !std::isfinite(s.end_ts) || !(s.end_ts > s.start_ts)) {
            dropped = true;
            continue;
        }
        // An overlapping segment is dropped whole, not trimmed. With the cursor at 2.0, a segment
        // from 1.5 to 2.5 goes entirely, and its words leave the label too.
        if (s.start_ts < cursor - overlap_tolerance_seconds || s.end_ts <= cursor + overlap_tolerance_seconds) {
            overlapped = true;
            dropped = true;
            continue;
        }
        if (s.start_ts < cursor)
            s.start_ts = cursor;
        // Converted without the head clamp of seconds_to_sample. A segment reaching past the
        // captured audio therefore fails the window lookup instead of being quietly shortened.
        auto const start = static_cast<std::uint64_t>(std::max(0.0, std::round(double(s.start_ts) * rate_or_one())));
        auto const end = static_cast<std::uint64_t>(std::max(0.0, std::round(double(s.end_ts) * rate_or_one())));
        // The cursor moves only for kept segments, so one without audio does not push out those
        // that follow it.
        if (end > start && owned_window(start, end)) {
            cursor = s.end_ts;
            kept.push_back(std::move(s));
            continue;
        }
        dropped = true;
        // Logged at most once per final, however many segments lack audio.
        if (!timed_without_pcm)
            log::info(log_target, "apple_lifecycle: timed callback kept diagnostic; exact owned pcm is absent");
        timed_without_pcm = true;
    }
    // 2.
    if (overlapped)
        sink.send(ev::Warning { "apple_final_window_overlap_normalized", "Apple final overlap removed at segment boundary" });
    // 3. A final without usable timing binds to a window after the cursor.
    if (kept.empty()) {
        // Text whose stated times have no audio behind them gets no substitute window; only a
        // final without such a segment may go on.
        if (trimmed.empty() || timed_without_pcm)
            return false;
        // With the cursor at 3.0 and a final time of 4.5, the window is 3.002 to 4.5. A final time
        // that is not finite, or lies before the start, makes the end equal to the start.
        float const start = m_apple_time_cursor + overlap_tolerance_seconds;
        float const end = std::isfinite(final_seconds) ? std::max(final_seconds, start) : start;
        log::info(log_target, "apple_lifecycle: segment-less final bound to synthesized window final_sec={:.3} cursor_sec={:.3} end_sec={:.3} chars={}",
            final_seconds, m_apple_time_cursor, end, trimmed.size());
        kept.push_back(TranscriptSegment { trimmed, start, end, std::nullopt });
        // The flags are cleared so that the label below is the full trimmed text, which the
        // synthesized segment carries anyway.
        dropped = false;
        overlapped = false;
    }
    // 4. The label.
    std::string label = trimmed;
    // Once segments have been removed, the full text would still contain their words, so the label
    // is joined from the kept ones.
    if (overlapped || dropped) {
        label = space_joined(kept, [](auto const& s) { return trim(s.text); });
    }
    if (is_blank(label))
        return false;
    // 5. The occurrence.
    m_apple_time_cursor = kept.back().end_ts;
    // Kept beside the recognised label: the seal later reports this one as text and the other as
    // raw text.
    std::string const lexicon_label = custom_lexicon_label(label);
    auto const placed = apple_segments_on_pcm_clock(kept);
    // The occurrence runs from the first kept start to the last kept end, so pauses between
    // segments are part of it.
    std::uint64_t start = placed.empty() ? seconds_to_sample(kept.front().start_ts) : placed.front().range.sample_start;
    std::uint64_t end = placed.empty() ? seconds_to_sample(kept.back().end_ts) : placed.back().range.sample_end;
    end = std::max(end, start);
    TailSampleRange const range { m_session_id, m_capture_epoch, start, end };
    // 6. Admit as recognised.
    std::uint64_t const seal_id = saturating_add(m_last_seal_id, 1);
    auto receipt = admit_ledger_label(sink, LabelAdmission { range, seal_id, 0, ObservationProducer::Apple, label, QualificationMode::Unqualified });
    m_last_seal_id = seal_id;
    PendingAppleSeal pending;
    pending.occurrence = occurrence_of(range);
    pending.apple_label = label;
    pending.label = lexicon_label;
    pending.segments = kept;
    pending.first_start = kept.front().start_ts;
    pending.last_end = kept.back().end_ts;
    // Parked whether or not the ledger gave a receipt. An entry whose occurrence is not yet sealed
    // stays here until a later emit_pending_seal finds it sealed.
    m_pending_seals.insert_or_assign(seal_id, std::move(pending));
    // 7. The lexicon's frontier entry returns with the lexicon label.
    if (receipt) {
        // The Whisper owner is registered before the lexicon's label goes in, since that admission
        // can bring the occurrence closer to its seal.
        if (lanes.register_whisper_owner)
            lanes.register_whisper_owner(occurrence_of(range));
        // Uses the same range and request number as the Apple label, so both producers speak about
        // one occurrence.
        admit_ledger_label(sink, LabelAdmission { range, seal_id, 0, ObservationProducer::Lexicon, lexicon_label, QualificationMode::Unqualified });
    }
    // Does nothing while other producers are still awaited.
    emit_pending_seal(sink, seal_id);
    publish_unadmitted_words(sink);
    return true;
}

// Keeps an untimed phrase with the one span known for it, from the start of the open partial to
// the final time. Nothing is kept if that span is empty, the list is full or the utterance already
// has an entry, so the first one stands.
void AppleSealState::retain_untimed(std::uint64_t utterance_id, std::string_view text, float final_seconds, std::size_t)
{
    if (!(std::isfinite(final_seconds) && final_seconds > 0.0f))
        return;
    std::uint64_t const end = seconds_to_sample(final_seconds);
    if (!(m_open_partial_start < end))
        return;
    if (m_retained_open_phrases.size() >= retained_open_phrase_limit)
        return;
    if (std::ranges::any_of(m_retained_open_phrases, [&](auto const& r) { return r.utterance_id == utterance_id; }))
        return;
    m_retained_open_phrases.push_back(RetainedOpenPhrase { std::string(text), utterance_id, m_open_partial_start, end });
}

// Closes one phrase, counts what became of its words and forwards the events. Set force when no
// final has arrived: the phrase is then recorded even if sealing said nothing, and it is marked as
// not closed by a final.
ApplePhraseClosing AppleSealState::close_apple_phrase(EngineEventSender const& sink, std::uint64_t utterance_id, std::string_view text,
    std::span<TranscriptSegment const> segments_in, bool force, float final_seconds)
{
    std::vector<TranscriptSegment> segments(segments_in.begin(), segments_in.end());
    // 1. Timing from the dictation witness for a final without segments.
    if (segments.empty()) {
        // An unusable final time gives the witness an end of 0.
        std::uint64_t const end = std::isfinite(final_seconds) && final_seconds > 0.0f ? std::min(seconds_to_sample(final_seconds), capture_head()) : 0;
        if (auto timed = timed_by_witness(text, m_open_partial_start, end); timed && !timed->empty())
            segments = std::move(*timed);
    }
    // 2. and 3.
    auto const placed = apple_segments_on_pcm_clock(segments);
    // Sealing writes to a collector and not to sink, because the word outcomes below are read from
    // its events before they are passed on.
    detail::StepEvents captured;
    bool const created = seal_utterance_final(captured.sender(), text, segments, final_seconds);
    auto events = captured.drain();
    // 4.
    ApplePhraseClosing closing;
    closing.occurrence_created = created;
    // A final that produced no events leaves no closed phrase and does not use up the utterance
    // id.
    if (events.empty() && !force)
        return closing;

    // 5. The word outcomes of the phrase.
    auto const phrase_words = split_ascii_whitespace(text);
    std::uint64_t const total = phrase_words.size();
    std::map<ApplePhraseOutcome, std::uint64_t> tally;
    bool const untimed = std::ranges::any_of(events, [](EngineEvent const& e) {
        auto const* w = e.get_if<ev::Warning>();
        return w && w->code == untimed_code;
    });
    if (untimed) {
        retain_untimed(utterance_id, text, final_seconds, phrase_words.size());
        if (total > 0)
            tally[ApplePhraseOutcome::untimed] = total;
        // The list is replaced, not extended, so closing the same utterance again does not
        // duplicate its words.
        auto& untimed_list = m_untimed_words[utterance_id];
        untimed_list.clear();
        std::uint64_t order = 0;
        for (auto word : phrase_words)
            untimed_list.push_back(UnadmittedAppleWord { { pipeline::UnadmittedAppleWordSource::RefusedUntimed { utterance_id } }, std::string(word),
                utterance_id, order++ });
    } else {
        // Once the utterance has timed segments, the words kept from an earlier untimed closing
        // are superseded.
        if (!placed.empty())
            m_untimed_words.erase(utterance_id);
        // remaining[i] is the number of words of placed[i] that have no outcome yet. Both lists
        // must stay the same length, because distribute indexes them together.
        std::vector<std::uint64_t> remaining;
        remaining.reserve(placed.size());
        std::uint64_t assigned = 0;
        auto const has_range = [](std::vector<FusionWord> const& words, TailSampleRange const& r) {
            return std::ranges::any_of(words, [&](FusionWord const& w) { return w.start == r.sample_start && w.end == r.sample_end; });
        };
        // Segments whose exact range is already held as pending or unmatched are settled first and
        // get 0 remaining, so a mutation event cannot count their words a second time.
        for (auto const& segment : placed) {
            std::uint64_t const count = split_ascii_whitespace(segment.text).size();
            bool pending = false;
            for (auto const& [id, words] : m_words_by_utterance)
                pending = pending || has_range(words, segment.range);
            if (pending) {
                tally[ApplePhraseOutcome::pending] += count;
                assigned += count;
                remaining.push_back(0);
            } else if (has_range(m_unmatched_apple_words, segment.range)) {
                tally[ApplePhraseOutcome::unmatched] += count;
                assigned += count;
                remaining.push_back(0);
            } else {
                remaining.push_back(count);
            }
        }
        // Hands a mutation's words to the segments whose midpoint lies inside its occurrence, in
        // order and up to what each has left. Three words over two segments of two take 2 from the
        // first and 1 from the second, leaving 1 for a later event.
        auto const distribute = [&](ev::LedgerMutation const& m, ApplePhraseOutcome outcome) {
            std::uint64_t words = split_ascii_whitespace(m.text).size();
            auto const& occ = m.receipt.occurrence();
            for (std::size_t i = 0; i < placed.size() && words > 0; ++i) {
                auto const& r = placed[i].range;
                // Half the length is added to the start, which avoids the overflow that adding two
                // large sample numbers could cause.
                std::uint64_t const mid = r.sample_start + (r.sample_end - r.sample_start) / 2;
                if (mid < occ.sample_start || mid >= occ.sample_end || remaining[i] == 0)
                    continue;
                std::uint64_t const take = std::min(words, remaining[i]);
                remaining[i] -= take;
                words -= take;
                tally[outcome] += take;
                assigned += take;
            }
        };
        // The first pass lets accepted labels claim their words; the second gives kept and refused
        // labels only what is left. An early refusal thus cannot take words that a later event
        // admitted.
        for (int pass = 0; pass < 2; ++pass) {
            for (auto const& event : events) {
                auto const* m = event.get_if<ev::LedgerMutation>();
                // The lexicon's mutations cover the same words as Apple's, so counting them too
                // would count the words twice.
                if (!m || m->identity.producer != ObservationProducer::Apple)
                    continue;
                auto const& v = m->receipt.value;
                if (pass == 0) {
                    if (std::holds_alternative<MutationReceipt::Preserve>(v) || std::holds_alternative<MutationReceipt::Correct>(v)
                        || std::holds_alternative<MutationReceipt::Insert>(v))
                        distribute(*m, ApplePhraseOutcome::admitted);
                    continue;
                }
                if (std::holds_alternative<MutationReceipt::KeepVisibleUnanchored>(v)) {
                    distribute(*m, ApplePhraseOutcome::unmatched);
                } else if (auto const* refuse = std::get_if<MutationReceipt::Refuse>(&v)) {
                    auto outcome = ApplePhraseOutcome::no_change;
                    // Codes not named here leave the outcome at no_change.
                    switch (refuse->reason.code) {
                    case RefuseReasonCode::SealedReplay:
                    case RefuseReasonCode::BatchDuplicate:
                    case RefuseReasonCode::ReplayedRangeIdentity:
                        outcome = ApplePhraseOutcome::replay;
                        break;
                    case RefuseReasonCode::SlotAdmissionRejected:
                        outcome = ApplePhraseOutcome::unmatched;
                        break;
                    case RefuseReasonCode::AuthorityConflict:
                        outcome = ApplePhraseOutcome::untimed;
                        break;
                    default:
                        break;
                    }
                    distribute(*m, outcome);
                }
            }
        }
        // Words that no event claimed still have to show up: with 5 in the phrase and 3 assigned,
        // 2 are counted as no_change.
        if (assigned < total)
            tally[ApplePhraseOutcome::no_change] += total - assigned;
        if (tally.empty() && total > 0)
            tally[ApplePhraseOutcome::no_change] = total;
    }

    // 6. The utterance's closed phrase.
    ClosedApplePhrase phrase;
    auto const earlier = m_closed_phrases.find(utterance_id);
    // Closing an utterance again keeps its phrase number; a new one takes the current size of the
    // map, so the first three get 0, 1 and 2.
    phrase.phrase_id = earlier != m_closed_phrases.end() ? earlier->second.phrase_id : m_closed_phrases.size();
    // Once an utterance has been untimed the mark stays, even if a later closing has times.
    phrase.untimed = untimed || (earlier != m_closed_phrases.end() && earlier->second.untimed);
    phrase.closed_by_final = !force;
    phrase.outcomes = std::move(tally);
    m_closed_phrases.insert_or_assign(utterance_id, std::move(phrase));
    m_last_closed_utterance = utterance_id;
    // A final that reuses the id of an early closed partial does not match here, so one utterance
    // does not advance the counter twice.
    if (utterance_id == m_next_utterance_id)
        m_next_utterance_id = saturating_add(m_next_utterance_id, 1);

    // 7. Forward what sealing said; the unadmitted words are published afresh.
    for (auto const& event : events)
        if (!event.get_if<ev::UnadmittedWords>())
            sink.send(event);
    publish_unadmitted_words(sink);
    // 8.
    if (created) {
        // The witness is offered audio up to the furthest segment end of this phrase, not up to
        // the capture head.
        std::uint64_t head = 0;
        for (auto const& segment : placed)
            head = std::max(head, segment.range.sample_end);
        offer_witness(sink, head);
    }
    // Handed back after forwarding, because retain_open_apple_phrase derives the phrase's
    // disposition from them.
    closing.events = std::move(events);
    return closing;
}

// Ends the open partial when no final has come for it. On the ledger path it is closed by force
// like any phrase; on the direct path it goes out as a final transcript.
void AppleSealState::seal_open_partial(EngineEventSender const& sink, float final_seconds)
{
    if (seal_ledger_enabled) {
        if (is_blank(m_open_partial_text))
            return;
        // The text is taken out before closing, so that the word list published during closing no
        // longer shows it as an open partial. The start position stays, as close_apple_phrase
        // still reads it.
        std::string text = std::exchange(m_open_partial_text, {});
        auto segments = std::exchange(m_open_partial_segments, {});
        std::uint64_t const id = m_next_utterance_id;
        close_apple_phrase(sink, id, text, segments, true, final_seconds);
        // Remembered for take_final_utterance_id, which gives this id to the final that may still
        // arrive.
        m_closed_open_partial = id;
        return;
    }
    // The direct path publishes the open partial as the final transcript.
    if (direct_source_cloud || m_open_partial_text.empty())
        return;
    std::string text = std::exchange(m_open_partial_text, {});
    auto segments = std::exchange(m_open_partial_segments, {});
    if (!direct_end_guard())
        return;
    stream_final_received = true;
    std::uint64_t end = capture_head();
    // The last segment with usable times decides the end, searched from the back; without one the
    // range runs to the capture head.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (std::isfinite(it->start_ts) && std::isfinite(it->end_ts) && it->start_ts >= 0.0f && it->end_ts >= 0.0f) {
            end = seconds_to_sample(it->end_ts);
            break;
        }
    }
    // The range begins at the direct cursor, which is where the previous final ended.
    ObservationIdentity identity { ObservationProducer::Apple, m_next_utterance_id, advance_partial_revision(),
        OccurrenceIdentity(m_session_id, m_capture_epoch, m_direct_cursor, end) };
    // The id is used up only if the transcript was actually sent.
    if (publish_direct_transcript(sink, identity, text, true))
        m_next_utterance_id = saturating_add(m_next_utterance_id, 1);
}

// Closes the open partial by force and reports how the phrase ended. Unlike seal_open_partial, it
// does not keep the id for a final that arrives later.
void AppleSealState::retain_open_apple_phrase(EngineEventSender const& sink, float final_seconds)
{
    if (m_open_partial_text.empty())
        return;
    // Read first, so the disposition names the revision of the text being closed.
    std::uint64_t const revision = m_partial_revision;
    std::string text = std::exchange(m_open_partial_text, {});
    auto segments = std::exchange(m_open_partial_segments, {});
    auto closing = close_apple_phrase(sink, m_next_utterance_id, text, segments, true, final_seconds);
    auto [disposition, evidence] = phrase_final_disposition(closing.events, text);
    sink.send(ev::PhraseDisposition { revision, std::move(disposition), std::move(evidence) });
}

// One refusal outweighs a kept label, and a kept label outweighs admission; with neither among the
// events the phrase counts as admitted. Only Apple's mutations and the untimed warning are looked
// at.
std::pair<PreviewFinalDisposition, std::vector<RefusedPreviewEvidence>> AppleSealState::phrase_final_disposition(
    std::span<EngineEvent const> events, std::string_view text)
{
    std::optional<std::string> reason;
    bool kept = false;
    std::vector<RefusedPreviewEvidence> evidence;
    for (auto const& event : events) {
        if (auto const* m = event.get_if<ev::LedgerMutation>()) {
            if (m->identity.producer != ObservationProducer::Apple)
                continue;
            if (std::holds_alternative<MutationReceipt::KeepVisibleUnanchored>(m->receipt.value)) {
                kept = true;
            } else if (auto const* refuse = std::get_if<MutationReceipt::Refuse>(&m->receipt.value)) {
                // With several refusals the last reason is the one reported, while each leaves its
                // own piece of evidence.
                reason = std::string(ledger::as_str(refuse->reason));
                evidence.push_back(RefusedPreviewEvidence { m->text, *reason, refuse->occurrence });
            }
        } else if (auto const* w = event.get_if<ev::Warning>(); w && w->code == untimed_code) {
            reason = std::string(untimed_code);
        }
    }
    // The untimed warning brings a reason but no mutation, so the phrase's own text serves as
    // evidence, without an occurrence.
    if (reason && evidence.empty())
        evidence.push_back(RefusedPreviewEvidence { std::string(text), *reason, std::nullopt });
    if (reason)
        return { PreviewFinalDisposition { PreviewFinalDisposition::Refused { *reason } }, std::move(evidence) };
    if (kept)
        return { PreviewFinalDisposition { PreviewFinalDisposition::KeptUnanchored {} }, std::move(evidence) };
    return { PreviewFinalDisposition { PreviewFinalDisposition::Admitted {} }, std::move(evidence) };
}

// ---- Seal announcements ----

bool AppleSealState::seal_on_return(AcousticLedger& l, EngineEventSender const& sink, OccurrenceIdentity const& occurrence,
    ObservationProducer producer)
{
    // Call with the ledger lock held, as admit_label does. A false result means the occurrence was
    // not sealed by this return, either because the frontier is still open or because the ledger
    // gave no seal.
    if (!l.note_frontier_return(occurrence, producer))
        return false;
    auto seal = l.seal(occurrence);
    if (!seal)
        return false;
    sink.send(ev::LedgerSeal { std::move(*seal) });
    return true;
}

// Expects the caller to hold the ledger lock; emit_pending_seal is the entry that takes it. An
// entry that is missing or not yet sealed is left untouched, so repeated calls do no harm.
void AppleSealState::announce_pending_seal_locked(AcousticLedger& l, EngineEventSender const& sink, std::uint64_t seal_id)
{
    auto it = m_pending_seals.find(seal_id);
    if (it == m_pending_seals.end() || !l.is_sealed(it->second.occurrence))
        return;
    // Taken out of the map before anything is sent, so each parked seal is announced at most once.
    PendingAppleSeal pending = std::move(it->second);
    m_pending_seals.erase(it);
    m_sealed_phrase_count = saturating_add(m_sealed_phrase_count, 1);
    // Copied here because the label is moved into the event further down.
    m_last_sealed_label = pending.label;
    ev::UtteranceFinal final;
    final.utterance_id = seal_id;
    // The phrase's first start and last end, in milliseconds.
    auto const ms = [](float seconds) {
        // 1.25 s becomes 1250. Negative and non-finite times become 0, and values beyond 32 bits
        // are capped before the cast.
        double const v = std::isfinite(seconds) && seconds > 0.0f ? std::round(double(seconds) * 1000.0) : 0.0;
        return v >= double(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v);
    };
    final.timings_ms[0] = ms(pending.first_start);
    final.timings_ms[1] = ms(pending.last_end);
    final.text = std::move(pending.label);
    final.raw_text = std::move(pending.apple_label);
    final.segments = std::move(pending.segments);
    sink.send(std::move(final));
}

void AppleSealState::emit_pending_seal(EngineEventSender const& sink, std::uint64_t seal_id)
{
    // Spares the lock when nothing is parked under this id.
    if (!m_pending_seals.contains(seal_id))
        return;
    locked([&](AcousticLedger& l) { announce_pending_seal_locked(l, sink, seal_id); });
}

void AppleSealState::refresh_pending_label(std::uint64_t seal_id, OccurrenceIdentity const& occurrence)
{
    // Text and recovery state are read under one lock, so they describe the same moment of the
    // ledger.
    auto [text, recovering] = locked([&](AcousticLedger& l) {
        return std::pair { l.text_of(occurrence), l.text_recovery_pending(occurrence) };
    });
    if (!text)
        return;
    auto it = m_pending_seals.find(seal_id);
    // The occurrence is compared too, so that a label is never written to a seal that covers
    // another range.
    if (it != m_pending_seals.end() && it->second.occurrence == occurrence)
        it->second.label = *text;
    // The parked label is updated either way, but progress hears of it only when no text recovery
    // is pending.
    if (recovering || !m_context.ingress || !m_context.progress)
        return;
    m_context.progress->note_label_refreshed(m_context.ingress->acoustic_speech_evidence(), m_session_id, m_capture_epoch,
        occurrence.sample_start, occurrence.sample_end);
}

// ---- Unadmitted words ----

void AppleSealState::publish_unadmitted_words(EngineEventSender const& sink)
{
    // Unadmitted words exist only where Apple text goes through the ledger.
    if (!seal_ledger_enabled || !apple_live_enabled)
        return;
    // 1. The committed word ranges of this capture (only ranged words need them).
    bool const ranged_words = !m_unmatched_apple_words.empty()
        || std::ranges::any_of(m_words_by_utterance, [](auto const& entry) { return !entry.second.empty(); });
    std::vector<std::pair<std::uint64_t, std::uint64_t>> committed;
    // The walk over all occurrences under the lock is skipped when there are no ranged words to
    // compare.
    if (ranged_words) {
        committed = locked([&](AcousticLedger& l) {
            std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
            for (auto const& occurrence : l.occurrences()) {
                if (!of_this_capture(occurrence.session, occurrence.capture_epoch))
                    continue;
                auto pins = l.committed_word_pin_ranges(occurrence);
                ranges.insert(ranges.end(), pins.begin(), pins.end());
            }
            return ranges;
        });
    }
    // 2. The words.
    struct Entry {
        UnadmittedAppleWord word;
        // Set for words with a position of their own. Open and untimed words have none and are
        // therefore never matched against committed ranges.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
        std::optional<std::uint64_t> utterance;
    };
    std::vector<Entry> entries;
    for (auto word : split_ascii_whitespace(m_open_partial_text))
        entries.push_back(Entry { UnadmittedAppleWord { { pipeline::UnadmittedAppleWordSource::OpenPartial { m_partial_revision, m_next_utterance_id } },
                                      std::string(word), m_open_partial_start, 0 },
            std::nullopt, m_next_utterance_id });
    // The map sorts by position and keeps one word per exact range.
    std::map<std::pair<std::uint64_t, std::uint64_t>, Entry> ranged;
    for (auto const& w : m_unmatched_apple_words)
        ranged.insert_or_assign(std::pair { w.start, w.end },
            Entry { UnadmittedAppleWord { { pipeline::UnadmittedAppleWordSource::Unmatched {} }, w.text, w.start, w.end }, std::pair { w.start, w.end }, {} });
    // Inserted after the unmatched words, so a pending word replaces an unmatched one with the
    // same range.
    for (auto const& [id, words] : m_words_by_utterance)
        for (auto const& w : words)
            ranged.insert_or_assign(std::pair { w.start, w.end },
                Entry { UnadmittedAppleWord { { pipeline::UnadmittedAppleWordSource::Pending { id } }, w.text, w.start, w.end }, std::pair { w.start, w.end }, {} });
    for (auto& [range, entry] : ranged)
        entries.push_back(std::move(entry));
    for (auto const& [id, words] : m_untimed_words)
        for (auto const& w : words)
            entries.push_back(Entry { w, std::nullopt, id });

    // 3. Words the transcript already holds.
    std::erase_if(entries, [&](Entry const& e) {
        if (!e.range)
            return false;
        // The midpoint decides, so small differences at the edges do not matter: a word from 1000
        // to 1400 has its middle at 1200 and is removed if a committed range of 1150 to 1300 holds
        // it.
        std::uint64_t const mid = e.range->first + (e.range->second > e.range->first ? (e.range->second - e.range->first) / 2 : 0);
        return std::ranges::any_of(committed, [&](auto const& c) { return c.first <= mid && mid < c.second; });
    });
    // 4. Ranged words by position, then words of an utterance by its number, then the rest.
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        // The sort is stable, so words of equal rank and utterance keep the order in which they
        // were collected, which is their order in the phrase.
        auto const rank = [](Entry const& e) { return e.range ? 0 : e.utterance ? 1 : 2; };
        if (rank(a) != rank(b))
            return rank(a) < rank(b);
        if (a.range)
            return *a.range < *b.range;
        if (a.utterance)
            return *a.utterance < *b.utterance;
        return false;
    });
    std::vector<UnadmittedAppleWord> words;
    std::map<std::uint64_t, std::vector<UnadmittedAppleWord>> by_utterance;
    for (auto& e : entries) {
        // Copied into the group before the next statement moves the word away.
        if (e.utterance)
            by_utterance[*e.utterance].push_back(e.word);
        words.push_back(std::move(e.word));
    }
    // 5. Only a change is published.
    if (words == m_published_unadmitted && m_closed_phrases == m_published_closed_phrases)
        return;
    // Grows only with a published change. A change in the closed phrases alone is enough, even if
    // the words are the same.
    m_unadmitted_revision = saturating_add(m_unadmitted_revision, 1);
    m_published_unadmitted = words;
    m_published_closed_phrases = m_closed_phrases;
    ev::UnadmittedWords event;
    event.rev = m_unadmitted_revision;
    event.by_utterance = std::move(by_utterance);
    event.words = std::move(words);
    event.closed_phrases = m_closed_phrases;
    sink.send(std::move(event));
}

// ---- The direct path ----

bool AppleSealState::publish_direct_transcript(EngineEventSender const& sink, ObservationIdentity const& identity, std::string_view text, bool final)
{
    // Refused while the ledger path is on, so the two paths do not publish the same speech side by
    // side.
    if (seal_ledger_enabled || !direct_end_guard())
        return false;
    // The selected source's text, or the local Whisper lane's direct decode,
    // which keeps a cursor of its own: its windows overlap each other and
    // the source's finals, and the transcript ranks its text above theirs.
    bool const cloud_identity = identity.producer == ObservationProducer::CloudLive;
    bool const apple_identity = identity.producer == ObservationProducer::Apple;
    bool const whisper_identity = identity.producer == ObservationProducer::Whisper;
    auto const& occ = identity.occurrence;
    auto refused = [&](std::string_view why) {
        log::debug(log_target, "direct transcript refused: {} producer={} start={} end={}", why, ledger::as_str(identity.producer), occ.sample_start,
            occ.sample_end);
        return false;
    };
    // Whisper is exempt from the choice of source; of the other two, only the selected one may
    // publish.
    if (!whisper_identity && ((direct_source_cloud && !cloud_identity) || (!direct_source_cloud && !apple_identity)))
        return refused("producer is not the selected source");
    // Held by reference, so the update further down moves the cursor that was checked here.
    std::uint64_t& cursor = whisper_identity ? m_direct_whisper_cursor : m_direct_cursor;
    // With the cursor at 16000, a range starting at 15999 is refused, as are empty ranges and
    // ranges ending beyond the captured audio.
    if (!of_this_capture(occ.session, occ.capture_epoch) || occ.sample_start < cursor || !(occ.sample_start < occ.sample_end)
        || occ.sample_end > capture_head())
        return refused("range outside the capture or before the direct cursor");
    // A range measured as quiet is counted and held back, and the cursor stays put, so a later
    // range may start at the same place.
    if (lanes.direct_range_measured_quiet && lanes.direct_range_measured_quiet(occ)) {
        m_direct_suppressed_count = saturating_add(m_direct_suppressed_count, 1);
        log::info(log_target, "direct transcript suppressed: owned Silero measured no speech in the valid capture range start={} end={} count={}",
            occ.sample_start, occ.sample_end, m_direct_suppressed_count);
        return false;
    }
    // Only a final moves the cursor. Partials leave it, so the same stretch can be published again
    // as its text grows.
    if (final)
        cursor = occ.sample_end;
    // Mode 1 marks a final transcript.
    return sink.send(ev::DirectTranscript { identity, std::string(text), static_cast<std::uint8_t>(final ? 1 : 0) });
}

} // namespace palavo::streaming
