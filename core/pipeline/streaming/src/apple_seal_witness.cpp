// The dictation witness lane of the seal state: which occurrences and gaps
// are doubtful, the live request on its own thread, the terminal pass, and
// the admission of what the witness heard.
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/lane_queue.h>

#include <algorithm>
#include <limits>

#include <palavo/acoustic_ledger/normalize_word.h>
#include <palavo/apple_stt/transcribe.h>
#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/stt_endpoints/tail_provider_id.h>

namespace palavo::streaming {

namespace {

namespace ev = pipeline::events;
using ObservationProducer = ledger::ObservationProducer;

// Finds occurrences and sample gaps whose text the ledger leaves doubtful, cuts PCM windows around
// them, has a transcriber listen again, and admits the words it returns. During capture at most
// one request is in flight; its thread works on its own PCM and identity and posts to the return
// queue, which the state's own methods drain. A live request also holds ledger frontiers, and
// these are released however the request ends. At the end of the take the terminal pass closes the
// live path, settles the pending request, then calls the transcriber window by window within a
// budget. Both paths meet in admit_dictation_witness_payload.
constexpr std::string_view log_target = "palavo::streaming::apple_seal_state";

// Context around the asked ranges, the longest window, and how far apart
// two ranges may lie and still share a terminal window.
constexpr std::uint64_t context_seconds = 3;
constexpr std::uint64_t window_seconds = 30;
constexpr std::uint64_t join_seconds = 6;
// A bridge error becomes a warning message of at most this many bytes.
constexpr std::size_t error_message_bytes = 1024;

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b)
{
    // Unsigned subtraction would wrap. A range starting 1 s into the capture, less 3 s of context,
    // has to give sample 0 and not a huge index.
    return a > b ? a - b : 0;
}

bool wholly_inside(std::uint64_t start, std::uint64_t end, OccurrenceIdentity const& range)
{
    // Shared edges count as inside; a range that only overlaps the window does not.
    return start <= range.sample_start && range.sample_end <= end;
}

std::string bounded_error(std::string_view text)
{
    if (text.size() <= error_message_bytes)
        return std::string(text);
    // The byte cut can land in the middle of a multi-byte character, so the tail is trimmed back
    // to the last complete one.
    auto cut = text.substr(0, error_message_bytes);
    return std::string(cut.substr(0, valid_utf8_prefix(cut))) + "…";
}

bool slot_witness_open(ledger::SlotWitness const& witness)
{
    // Either of these two alternatives leaves the slot open; a slot holding another alternative
    // counts as settled by a witness.
    return std::holds_alternative<ledger::SlotWitness::Absent>(witness.value) || std::holds_alternative<ledger::SlotWitness::Unwitnessed>(witness.value);
}

} // namespace

// ---- The return queue and the bridge transcriber ----

void WitnessReturnQueue::send(WitnessReturn item)
{
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(item));
    }
    // Notified after the lock's scope has ended, so a woken receiver does not run straight into a
    // mutex that is still held.
    m_ready.notify_all();
}

std::optional<WitnessReturn> WitnessReturnQueue::try_recv()
{
    // Does not wait for an item to arrive. The drain loop relies on the empty result to stop.
    std::lock_guard lock(m_mutex);
    return take_front(m_items);
}

std::optional<WitnessReturn> WitnessReturnQueue::recv_for(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // A negative timeout becomes zero, and the predicate is tested before sleeping, so an item
    // already queued is still taken when the deadline has passed. The predicate also absorbs
    // spurious wake-ups.
    if (!m_ready.wait_for(lock, std::max(timeout, std::chrono::milliseconds(0)), [&] { return !m_items.empty(); }))
        return std::nullopt;
    return take_front(m_items);
}

WitnessTranscriber bridge_witness_transcriber()
{
    // The lambda captures nothing, so a copy can run on the witness thread without reaching back
    // into the seal state.
    return [](ledger::TailRequestIdentity const& identity, std::span<float const> samples, std::uint32_t rate, std::optional<std::string_view> locale,
               std::chrono::milliseconds timeout) -> Result<stt::TailProviderPayload> {
        auto payload = apple_stt::transcribe_dictation_witness(identity, samples, rate, locale, timeout);
        if (!payload)
            return err("{}", payload.error().error.to_string());
        return std::move(*payload);
    };
}

// ---- Terminal windows ----

std::vector<TerminalWitnessWindow> terminal_witness_windows(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, std::uint64_t archive_end,
    std::uint32_t sample_rate)
{
    // A rate of 0 is raised to 1, so the second-based limits below stay above zero. At 16000 Hz
    // the context is 48000 samples and the longest window 480000.
    std::uint64_t const rate = sample_rate < 2 ? 1 : sample_rate;
    std::uint64_t const context = context_seconds * rate;
    std::uint64_t const longest = window_seconds * rate;
    // Clipping comes before the emptiness test: a range that starts past the archive ends up empty
    // or inverted and is dropped. What remains has end > start, so the length subtractions below
    // cannot wrap.
    for (auto& r : ranges)
        r.second = std::min(r.second, archive_end);
    std::erase_if(ranges, [](auto const& r) { return r.second <= r.first; });
    // unique removes only neighbouring duplicates, and the sweep below looks only at the last
    // cluster; both need ascending order. A range listed twice, say as occurrence and as gap,
    // would otherwise count its speech twice.
    std::ranges::sort(ranges);
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());

    // Start and end are kept without context. Speech adds up the lengths of the member ranges, so
    // overlapping members both count: 0..4 s and 2..5 s give 7 s.
    struct Cluster {
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t speech;
    };
    std::vector<Cluster> clusters;
    for (auto const& [start, end] : ranges) {
        if (!clusters.empty()) {
            auto& last = clusters.back();
            // The join distance is twice the context, so two ranges count as near when their
            // padded windows would touch or overlap.
            bool const near = start <= saturating_add(last.end, join_seconds * rate);
            // The padded span has to fit one window. Ranges 10..20 s and 24..34 s span 7..37 s,
            // exactly 30 s, and join; if the second ended at 35 s the span would be 31 s and it
            // would open its own cluster.
            bool const fits = saturating_add(end, context) - sat_sub(last.start, context) <= longest;
            if (near && fits) {
                last.end = std::max(last.end, end);
                last.speech = saturating_add(last.speech, end - start);
                continue;
            }
        }
        // A single range longer than a window still gets a cluster; its window is cut to length
        // below.
        clusters.push_back(Cluster { start, end, end - start });
    }
    std::vector<TerminalWitnessWindow> windows;
    for (auto const& c : clusters) {
        std::uint64_t const start = sat_sub(c.start, context);
        // The cut keeps the beginning. A range 10..50 s gives a start of 7 s and an end of at most
        // 37 s, whatever the archive holds beyond that.
        std::uint64_t const end = std::min({ saturating_add(c.end, context), archive_end, saturating_add(start, longest) });
        if (end > start)
            windows.push_back(TerminalWitnessWindow { start, end, c.speech });
    }
    // The terminal pass may stop before the last window, so those with the most speech come first.
    // Equal amounts go in time order.
    std::ranges::stable_sort(windows, [](auto const& a, auto const& b) {
        return a.speech_samples != b.speech_samples ? a.speech_samples > b.speech_samples : a.sample_start < b.sample_start;
    });
    return windows;
}

// ---- Targets ----

std::pair<std::vector<OccurrenceIdentity>, std::vector<TailSampleRange>> AppleSealState::witness_recovery_targets(std::uint64_t min_gap)
{
    auto const evidence = coverage_speech_evidence();
    return locked([&](AcousticLedger& l) {
        std::vector<OccurrenceIdentity> targets;
        for (auto const& occurrence : l.qualified_occurrences()) {
            // Sealed occurrences and those of another session or capture epoch are not asked about
            // again.
            if (!of_this_capture(occurrence.session, occurrence.capture_epoch) || l.is_sealed(occurrence))
                continue;
            // One reason is enough: recovery is pending, the occurrence owns a sparse label, or
            // one of its slots has an open witness. Slots are read only if the first two do not
            // apply, and an occurrence without slots is not doubtful on their account.
            bool doubtful = l.text_recovery_pending(occurrence) || l.sparse_label_owner(occurrence);
            if (!doubtful)
                for (auto const& slot : l.slots_of(occurrence))
                    doubtful = doubtful || slot_witness_open(slot.witness);
            if (doubtful)
                targets.push_back(occurrence);
        }
        auto gaps = uncovered_gap_ranges(l, m_session_id, m_capture_epoch, evidence, min_gap);
        // Callers pass a quarter of a second, so at 16000 Hz a gap under 4000 samples is not worth
        // a request.
        std::erase_if(gaps, [&](TailSampleRange const& g) { return g.sample_end - g.sample_start < min_gap; });
        return std::pair { std::move(targets), std::move(gaps) };
    });
}

// ---- The live request ----

void AppleSealState::offer_witness(EngineEventSender const& sink, std::uint64_t head)
{
    // An installed hook replaces the built-in request entirely; the two do not both run.
    if (lanes.offer_witness)
        lanes.offer_witness(sink, head);
    else
        maybe_spawn_utterance_witness(sink, head);
}

// Starts one live request or returns. Attempts, the in-flight flag and the scheduled observers
// change only once the PCM is in hand, so a window that could not be read leaves its ranges
// askable at the next offer.
void AppleSealState::maybe_spawn_utterance_witness(EngineEventSender const& sink, std::uint64_t head)
{
    // 1.
    if (head == 0 || !dictation_witness_enabled || witness_closed || m_witness_in_flight || !witness_returns || !witness_transcriber)
        return;
    std::uint64_t const rate = rate_or_one();
    std::uint64_t const min_gap = rate / 4;
    std::uint64_t const longest = window_seconds * rate;
    // 2. The askable owners.
    auto targets = witness_recovery_targets(min_gap).first;
    // Attempts are matched by exact bounds. An occurrence whose start or end has since moved
    // counts as a new question.
    auto const offered = [&](OccurrenceIdentity const& t) {
        return std::ranges::any_of(m_witness_attempts, [&](WitnessAttempt const& a) {
            return a.attempts > 0 && a.sample_start == t.sample_start && a.sample_end == t.sample_end;
        });
    };
    // Left out are targets that end after head, those too long for one window, and those already
    // offered.
    std::erase_if(targets, [&](OccurrenceIdentity const& t) { return t.sample_end > head || t.sample_len() > longest || offered(t); });
    // (target, its open frontier waits for Whisper)
    std::vector<std::pair<OccurrenceIdentity, bool>> frontier_state;
    // A target without a frontier, or with a closed one, is not asked live. If it is still
    // doubtful at the end, the terminal pass can pick it up, since that pass does not look at
    // frontiers.
    locked([&](AcousticLedger& l) {
        for (auto const& t : targets) {
            auto it = l.state().frontiers.find(t);
            if (it == l.state().frontiers.end() || it->second.is_closed())
                continue;
            bool const waits_whisper = it->second.scheduled.contains(ObservationProducer::Whisper)
                && !it->second.returned.contains(ObservationProducer::Whisper);
            frontier_state.emplace_back(t, waits_whisper);
        }
    });
    // The hook runs after the ledger visit has ended. A target waiting for Whisper is held back
    // only if the hook says Whisper may cover it; with no hook installed it is asked.
    std::vector<OccurrenceIdentity> askable;
    for (auto const& [t, waits_whisper] : frontier_state)
        if (!waits_whisper || !(lanes.whisper_may_cover && lanes.whisper_may_cover(t)))
            askable.push_back(t);
    // 3. The question: ranges still held.
    std::uint64_t const earliest = m_context.owned_pcm ? 0 : (m_context.live_pcm ? m_context.live_pcm->first_sample() : 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (auto const& t : askable)
        ranges.emplace_back(t.sample_start, t.sample_end);
    std::ranges::sort(ranges);
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    // A range whose beginning is no longer retained cannot be heard whole, so it is not asked.
    std::erase_if(ranges, [&](auto const& r) { return r.first < earliest; });
    if (ranges.empty())
        return;
    // 4. The window.
    std::uint64_t const start = std::max(sat_sub(ranges.front().first, context_seconds * rate), earliest);
    // The window grows from the earliest range and may not reach the later ones. With ranges
    // 10..12 s and 50..52 s it is at most 7..37 s; the second range is not marked as offered and
    // waits for a later request.
    std::uint64_t const end = std::min({ head, saturating_add(ranges.back().second, context_seconds * rate), saturating_add(start, longest) });
    if (end <= start)
        return;
    // 5.
    auto pcm = owned_window(start, end);
    // The identity states a sample range, and the returned timings are read against the capture. A
    // buffer of another length would break that correspondence.
    if (!pcm || pcm->samples.size() != end - start) {
        sink.send(ev::Warning { "dictation_witness_pcm_unavailable", fmt::format("live window {}..{} is not in the retained capture", start, end) });
        return;
    }
    // 6. Every range in the window counts as offered.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        auto const [s, e] = ranges[i];
        if (!((s >= start && e <= end) || (i == 0 && e - s > longest)))
            continue;
        // The count stops at 255 and does not wrap, because a count of 0 would read as never
        // offered.
        auto it = std::ranges::find_if(m_witness_attempts, [&](WitnessAttempt const& a) { return a.sample_start == s && a.sample_end == e; });
        if (it == m_witness_attempts.end())
            m_witness_attempts.push_back(WitnessAttempt { s, e, 1 });
        else if (it->attempts < 255)
            ++it->attempts;
    }
    // 7.
    ledger::TailRequestIdentity const identity { m_witness_request_counter | live_witness_request_bit, { m_session_id, m_capture_epoch, start, end } };
    m_witness_request_counter = saturating_add(m_witness_request_counter, 1);
    // Blocks further live requests until the return is handled or the terminal pass gives up
    // waiting for it.
    m_witness_in_flight = true;
    m_witness_request = identity;
    // Makes the frontiers of the covered targets wait for this witness too. Only those the ledger
    // agreed to schedule are remembered, so exactly these are released by
    // finish_dictation_witness_frontier.
    locked([&](AcousticLedger& l) {
        for (auto const& t : askable)
            if (wholly_inside(start, end, t) && l.schedule_observer(t, ObservationProducer::AppleDictation))
                m_witness_waiting.push_back(t);
    });
    // 8. The thread owns its PCM and identity and only sends its return.
    m_witness_thread.reset();
    // Copies are taken here so that the thread's closure holds no pointer to this object.
    auto returns = witness_returns;
    auto transcriber = witness_transcriber;
    auto timeout = witness_budgets.call_timeout;
    auto locale = witness_locale;
    auto const sample_rate = static_cast<std::uint32_t>(rate);
    m_witness_thread = std::make_unique<WitnessThread>(std::thread(
        [returns = std::move(returns), transcriber = std::move(transcriber), identity, samples = std::move(pcm->samples), sample_rate, locale, timeout] {
            // The string_view points into the closure's own copy of the locale, which outlives the
            // call.
            auto result = transcriber(identity, samples, sample_rate, locale ? std::optional<std::string_view>(*locale) : std::nullopt, timeout);
            // Failure is sent as well as success: without a return the in-flight flag would stay
            // set and block further live requests.
            if (result)
                returns->send(WitnessReturn { identity, std::move(*result) });
            else
                returns->send(WitnessReturn { identity, result.error().to_string() });
        }));
    log::info(log_target, "dictation_witness_request session={} request={} window={}..{}", m_session_id, identity.request_id, start, end);
}

// ---- Returns ----

void AppleSealState::drain_dictation_witness_returns(EngineEventSender const& sink)
{
    if (!seal_ledger_enabled || !apple_live_enabled || !witness_returns)
        return;
    while (auto item = witness_returns->try_recv())
        handle_dictation_witness_return(sink, std::move(*item));
}

void AppleSealState::handle_dictation_witness_return(EngineEventSender const& sink, WitnessReturn item)
{
    auto const& window = item.identity.range;
    if (auto const* payload = std::get_if<stt::TailProviderPayload>(&item.result)) {
        log::info(log_target, "dictation_witness_return session={} request={} window={}..{} segments={}", m_session_id, item.identity.request_id,
            window.sample_start, window.sample_end, payload->segments.size());
        std::uint64_t const min_gap = rate_or_one() / 4;
        // Targets are gathered afresh, because occurrences may have been sealed or added while the
        // request was running. Those not wholly inside the heard window are then dropped.
        auto targets = witness_recovery_targets(min_gap).first;
        std::erase_if(targets, [&](OccurrenceIdentity const& t) {
            return !of_this_capture(t.session, t.capture_epoch) || !wholly_inside(window.sample_start, window.sample_end, t);
        });
        // The gap list is empty on purpose here: a live return only pins words to occurrences, and
        // gaps are left to the terminal pass.
        admit_dictation_witness_payload(sink, item.identity, *payload, targets, {}, min_gap);
        // Marked as witnessed whether or not words landed in them, so the terminal pass does not
        // ask again. A failed request marks nothing, and its targets remain open to that pass.
        for (auto const& t : targets)
            if (std::ranges::find(m_witnessed_occurrences, t) == m_witnessed_occurrences.end())
                m_witnessed_occurrences.push_back(t);
    } else {
        sink.send(ev::Warning { "dictation_witness_unavailable",
            fmt::format("window {}..{}: {}", window.sample_start, window.sample_end, bounded_error(std::get<std::string>(item.result))) });
    }
    // Whatever came back, the frontiers the request held are released.
    finish_dictation_witness_frontier();
    // Cleared before the parked closures resume, so that work set off by them may start the next
    // request.
    m_witness_in_flight = false;
    m_witness_request.reset();
    resume_witness_waiting_closures(sink);
}

void AppleSealState::finish_dictation_witness_frontier()
{
    // The list is emptied before the ledger visit, so a second call finds nothing and no frontier
    // is released twice by it.
    auto waiting = std::exchange(m_witness_waiting, {});
    if (waiting.empty())
        return;
    locked([&](AcousticLedger& l) {
        for (auto const& occurrence : waiting)
            l.note_frontier_return(occurrence, ObservationProducer::AppleDictation);
    });
}

void AppleSealState::park_whisper_frontier(OccurrenceIdentity const& occurrence)
{
    // Parking twice has no effect; the frontier is finished once at the next resume.
    if (std::ranges::find(m_witness_parked_frontiers, occurrence) == m_witness_parked_frontiers.end())
        m_witness_parked_frontiers.push_back(occurrence);
}

bool AppleSealState::witness_parked(OccurrenceIdentity const& occurrence) const
{
    if (lanes.witness_parked)
        return lanes.witness_parked(occurrence);
    return std::ranges::find(m_witness_parked_frontiers, occurrence) != m_witness_parked_frontiers.end();
}

bool AppleSealState::witness_released(OccurrenceIdentity const& occurrence) const
{
    // True only during the release loop of resume_witness_waiting_closures, which fills this list
    // just before and clears it right after.
    return std::ranges::find(m_witness_releasing, occurrence) != m_witness_releasing.end();
}

void AppleSealState::resume_witness_waiting_closures(EngineEventSender const& sink)
{
    // Even with nothing parked the witness's own return may have been the
    // last a frontier waited for: the seals below must not wait for the end of the take.
    auto parked = std::exchange(m_witness_parked_frontiers, {});
    bool const stopping = lanes.capture_stopping ? lanes.capture_stopping() : capture_ended;
    // A released frontier finishes even when a new witness request started meanwhile.
    m_witness_releasing = parked;
    // Works on the list taken above. An occurrence parked during this loop lands in the fresh list
    // and waits for the next resume. While capture runs, the hook finishes the frontier; when
    // stopping, or without a hook, only Whisper's return is noted in the ledger.
    for (auto const& occurrence : parked) {
        if (!stopping && lanes.finish_whisper_frontier)
            lanes.finish_whisper_frontier(sink, occurrence);
        else
            locked([&](AcousticLedger& l) { l.note_frontier_return(occurrence, ObservationProducer::Whisper); });
    }
    m_witness_releasing.clear();
    publish_resolved_word_seals(sink);
}

// ---- Admission ----

void AppleSealState::admit_dictation_witness_payload(EngineEventSender const& sink, ledger::TailRequestIdentity const& request,
    stt::TailProviderPayload const& payload, std::span<OccurrenceIdentity const> targets, std::span<TailSampleRange const> gaps, std::uint64_t min_gap)
{
    if (!seal_ledger_enabled || !apple_live_enabled)
        return;
    // 1. Another request's payload, or one that fails its checks, is ignored.
    if (!stt::validate(payload) || payload.identity != request)
        return;
    // 2.
    m_last_witness_payload = payload;
    // The provider is bound before the first word of this payload is pinned.
    locked([&](AcousticLedger& l) {
        l.bind_word_provider(ledger::WordProviderBinding::describe(payload.identity, stt::tail_provider_id::as_str(payload.provider_id), "apple_dictation",
            "final", stt::as_str(payload.evidence.timing_quality)));
    });
    auto const& window = request.range;
    DecodeWindow const decode { request.request_id, window.sample_start, window.sample_end };
    // 3. The witness's words pin the targets they fall in.
    for (auto const& target : targets) {
        // Sealing is checked per target right before its words are routed, as the target list was
        // built earlier.
        if (!range_overlaps_occurrence(window, target) || locked([&](AcousticLedger& l) { return l.is_sealed(target); }))
            continue;
        std::vector<RoutedPin> pins;
        for (std::size_t i = 0; i < payload.segments.size(); ++i) {
            auto const& segment = payload.segments[i];
            // A segment goes where its middle falls, and the end of a target is exclusive. Segment
            // 1000..1400 has middle 1200, so of the adjoining targets 800..1200 and 1200..1600
            // only the second gets it. Halving the length first avoids overflow in a sum of two
            // positions.
            std::uint64_t const middle = segment.range.sample_start + (segment.range.sample_end - segment.range.sample_start) / 2;
            if (is_blank(segment.text) || middle < target.sample_start || middle >= target.sample_end)
                continue;
            pins.push_back(RoutedPin { segment.range, std::string(trim(segment.text)), segment.confidence, i });
        }
        if (!pins.empty())
            admit_routed_words_with_decode_window(sink, 0, target, decode, pins, ObservationProducer::AppleDictation);
    }
    // 4.
    admit_full_pass_gap_segments(sink, payload, gaps, min_gap);
    // 5. Untimed Apple phrases take the witness's timing when their words match it.
    for (auto& phrase : std::exchange(m_retained_open_phrases, {})) {
        // No result means the last payload does not cover the phrase or heard other words. The
        // phrase is kept for a later payload.
        auto timed = witness_timed_segments(phrase.text, phrase.sample_start, phrase.sample_end);
        if (!timed) {
            m_retained_open_phrases.push_back(std::move(phrase));
            continue;
        }
        float const end_seconds = static_cast<float>(static_cast<double>(phrase.sample_end) / static_cast<double>(rate_or_one()));
        seal_utterance_final(sink, phrase.text, *timed, end_seconds);
        // Checks that the seal really took: every timed segment must be found in the ledger. It is
        // found if one slot has the same bounds and words, or if each of its words occurs in some
        // overlapping slot. "good morning" thus stands as one slot or as two slots, "good" and
        // "morning".
        bool const standing = locked([&](AcousticLedger& l) {
            for (auto const& segment : *timed) {
                std::uint64_t const start = seconds_to_sample(segment.start_ts);
                std::uint64_t const end = std::max(start, seconds_to_sample(segment.end_ts));
                OccurrenceIdentity const range(m_session_id, m_capture_epoch, start, end);
                auto const words = split_ascii_whitespace(segment.text);
                bool exact = false;
                // Starts false for a segment without words, since a test over no words would
                // otherwise pass.
                bool each = !words.empty();
                std::vector<std::string> slot_words;
                for (auto const& owner : l.qualified_occurrences_overlapping(range)) {
                    for (auto const& slot : l.slots_of(owner)) {
                        if (slot.sample_start == start && slot.sample_end == end) {
                            auto const own = split_ascii_whitespace(slot.text);
                            exact = exact || std::ranges::equal(own, words);
                        }
                        // Slots that merely touch the segment at an edge do not lend it their
                        // words.
                        if (slot.sample_start < end && start < slot.sample_end)
                            slot_words.push_back(acoustic_ledger::normalize_word(slot.text));
                    }
                }
                for (auto const& w : words)
                    each = each && std::ranges::find(slot_words, acoustic_ledger::normalize_word(w)) != slot_words.end();
                if (!exact && !each)
                    return false;
            }
            return true;
        });
        // Only a phrase confirmed in the ledger gives up its untimed words; otherwise it is
        // retained and tried again with the next payload.
        if (standing)
            m_untimed_words.erase(phrase.utterance_id);
        else
            m_retained_open_phrases.push_back(std::move(phrase));
    }
    // 6.
    publish_unadmitted_words(sink);
}

std::optional<std::vector<TranscriptSegment>> AppleSealState::witness_timed_segments(std::string_view text, std::uint64_t start, std::uint64_t end) const
{
    if (!m_last_witness_payload || start >= end)
        return std::nullopt;
    auto const& payload = *m_last_witness_payload;
    auto const& range = payload.identity.range;
    // The phrase has to lie entirely within what the witness heard, in this same capture;
    // otherwise missing words would prove nothing.
    if (!of_this_capture(range.session, range.capture_epoch) || start < range.sample_start || end > range.sample_end)
        return std::nullopt;
    std::vector<std::string_view> heard;
    std::vector<TranscriptSegment> segments;
    double const rate = rate_or_one();
    for (auto const& segment : payload.segments) {
        // A segment crossing the phrase's edge is left out with all its words, which normally
        // makes the comparison below fail.
        if (segment.range.sample_start < start || segment.range.sample_end > end)
            continue;
        for (auto word : split_ascii_whitespace(segment.text))
            heard.push_back(word);
        segments.push_back(TranscriptSegment { segment.text, static_cast<float>(static_cast<double>(segment.range.sample_start) / rate),
            static_cast<float>(static_cast<double>(segment.range.sample_end) / rate), segment.confidence });
    }
    // Words must agree in number, order and spelling, without normalization: "Hello," does not
    // match "hello". Only then can the witness's timing stand for the phrase.
    if (!std::ranges::equal(heard, split_ascii_whitespace(text)))
        return std::nullopt;
    return segments;
}

std::optional<std::vector<TranscriptSegment>> AppleSealState::timed_by_witness(std::string_view text, std::uint64_t start, std::uint64_t end) const
{
    if (lanes.witness_timed_segments)
        return lanes.witness_timed_segments(text, start, end);
    return witness_timed_segments(text, start, end);
}

// ---- The terminal pass ----

void AppleSealState::await_live_witness(EngineEventSender const& sink, std::chrono::steady_clock::time_point deadline)
{
    // A deadline already passed gives a wait of zero, which still collects a return that is
    // sitting in the queue.
    auto const now = witness_budgets.now();
    auto const remaining = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) : std::chrono::milliseconds(0);
    auto item = witness_returns ? witness_returns->recv_for(std::min(remaining, witness_budgets.call_timeout)) : std::nullopt;
    if (item) {
        handle_dictation_witness_return(sink, std::move(*item));
        return;
    }
    sink.send(ev::Warning { "dictation_witness_terminal_boundary", "bounded live witness did not return; terminal targets remain open" });
    // Same release as after a real return. Without it these frontiers would go on waiting for a
    // witness nobody listens for any longer.
    finish_dictation_witness_frontier();
    m_witness_in_flight = false;
    m_witness_request.reset();
    resume_witness_waiting_closures(sink);
}

void AppleSealState::run_terminal_dictation_witness(EngineEventSender const& sink)
{
    // Set ahead of the checks, so live requests stop even when the terminal pass itself has
    // nothing to do.
    witness_closed = true;
    if (!dictation_witness_enabled || !seal_ledger_enabled || !apple_live_enabled || !witness_transcriber)
        return;
    // Fixed before the wait for the live request, so time spent there comes out of the same
    // budget.
    auto const deadline = witness_budgets.now() + witness_budgets.terminal_budget;
    // 1. What the live request said, or its boundary.
    drain_dictation_witness_returns(sink);
    // The drain just above may already have settled the request.
    if (m_witness_in_flight)
        await_live_witness(sink, deadline);
    // 2.
    std::uint64_t const min_gap = rate_or_one() / 4;
    auto [targets, gaps] = witness_recovery_targets(min_gap);
    // Occurrences covered by an earlier live return are not asked twice. Gaps are not filtered, as
    // live returns do not admit them.
    std::erase_if(targets, [&](OccurrenceIdentity const& t) { return std::ranges::find(m_witnessed_occurrences, t) != m_witnessed_occurrences.end(); });
    if (targets.empty() && gaps.empty())
        return;
    // 3.
    auto const* archive = m_context.owned_pcm;
    // Sample positions mean something only within their own session and capture epoch, so another
    // capture's archive cannot stand in.
    if (!archive || archive->session_id() != m_session_id || archive->capture_epoch() != m_capture_epoch) {
        sink.send(ev::Warning { "dictation_witness_pcm_unavailable", "terminal archive PCM is unavailable; witness targets stay unresolved" });
        return;
    }
    // 4. and 5.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (auto const& t : targets)
        ranges.emplace_back(t.sample_start, t.sample_end);
    for (auto const& g : gaps)
        ranges.emplace_back(g.sample_start, g.sample_end);
    auto const windows = terminal_witness_windows(std::move(ranges), archive->sample_count(), m_sample_rate);
    // 6. The windows with the most speech first, while the budget lasts.
    std::size_t asked = 0;
    // Declared outside the loop because the warning at the end counts the windows from here on.
    std::size_t next = 0;
    for (; next < windows.size(); ++next) {
        auto const now = witness_budgets.now();
        // The limit counts calls to the transcriber, failed ones included. A window without PCM
        // uses up none of it.
        if (asked >= witness_budgets.terminal_windows || now >= deadline)
            break;
        auto const& w = windows[next];
        auto pcm = archive->window(w.sample_start, w.sample_end);
        if (!pcm) {
            sink.send(ev::Warning { "dictation_witness_pcm_unavailable", fmt::format("window {}..{} is not in the owned archive", w.sample_start, w.sample_end) });
            continue;
        }
        ++asked;
        // The id is the window's place in the sorted order, combined with the terminal bit where
        // live requests carry the live bit.
        ledger::TailRequestIdentity const identity { static_cast<std::uint64_t>(next) | terminal_witness_request_bit,
            { m_session_id, m_capture_epoch, w.sample_start, w.sample_end } };
        // With 8 s left and a call timeout of 5 s the call gets 5 s; with 2 s left it gets 2 s.
        auto const timeout = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), witness_budgets.call_timeout);
        auto result = witness_transcriber(identity, pcm->samples, static_cast<std::uint32_t>(rate_or_one()),
            witness_locale ? std::optional<std::string_view>(*witness_locale) : std::nullopt, timeout);
        if (!result) {
            sink.send(ev::Warning { "dictation_witness_unavailable",
                fmt::format("window {}..{}: {}", w.sample_start, w.sample_end, bounded_error(result.error().to_string())) });
            continue;
        }
        log::info(log_target, "dictation_witness_return session={} request={} window={}..{} segments={}", m_session_id, identity.request_id,
            w.sample_start, w.sample_end, result->segments.size());
        // A target cut by the window's edge gets no pins from this window. Targets sealed by an
        // earlier window are skipped during admission.
        std::vector<OccurrenceIdentity> inside;
        for (auto const& t : targets)
            if (wholly_inside(w.sample_start, w.sample_end, t))
                inside.push_back(t);
        admit_dictation_witness_payload(sink, identity, *result, inside, gaps, min_gap);
    }
    // Reports only windows the loop never reached: stopping at index 4 of 7 gives 3. Windows that
    // failed or lacked PCM have already sent their own warning.
    if (next < windows.size())
        sink.send(ev::Warning { "dictation_witness_budget_exhausted",
            fmt::format("{} witness window(s) stay unresolved beyond the terminal budget", windows.size() - next) });
}

} // namespace palavo::streaming
