// The cloud side of the seal state: commits at utterance ends, cloud finals
// into the ledger, and the occurrences that wait for them.
#include <palavo/streaming/apple_seal_cloud.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <palavo/base/log.h>
#include <palavo/base/saturating.h>
#include <palavo/base/text.h>

namespace palavo::streaming {

namespace {

constexpr std::string_view log_target = "palavo::streaming::apple_seal_cloud";

namespace ev = pipeline::events;
using P = ObservationProducer;

// Multiplies with a ceiling: a product that would not fit becomes the maximum value instead of
// wrapping. The test divides rather than multiplies, so it cannot overflow itself, and the check
// on `a` keeps the division away from zero.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b)
{
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

void bump(std::uint64_t& counter, std::uint64_t by = 1) { counter = saturating_add(counter, by); }

char match_letter(asr_session::CommitMatchKind kind)
{
    switch (kind) {
    case asr_session::CommitMatchKind::by_id: return 'a';
    case asr_session::CommitMatchKind::by_server_range: return 'b';
    case asr_session::CommitMatchKind::oldest_pending: return 'c';
    }
    // Reached when the enum holds a value outside the three cases; it is logged like the
    // oldest-pending match.
    return 'c';
}

} // namespace

// Registers this object's side of the seal state as callbacks in `lanes`. An occurrence first
// waits in `m_observers`, moves into a `PendingCloudCommit` when an utterance end is committed,
// and leaves when a final, a timeout, a lost lane or the session's end returns it. The callbacks
// capture `this`, so the object must keep its address for as long as the state may call them.
AppleSealCloud::AppleSealCloud(AppleSealState& state)
    : m_state(state)
{
    auto& lanes = m_state.lanes;
    lanes.cloud_session_active = [this] { return armed(); };
    lanes.cloud_commit_covers = [this](OccurrenceIdentity const& o) { return cloud_commit_covers(o); };
    lanes.add_cloud_observer = [this](OccurrenceIdentity const& o) { add_cloud_observer(o); };
    lanes.commit_cloud_close = [this](EngineEventSender const& sink, SileroUtterance const& u) { commit_cloud_close(sink, u.range.sample_end, false); };
    lanes.count_cloud_kept_visible = [this] { bump(m_counters.unowned_routed); };
}

void AppleSealCloud::arm(BoundedSender<std::uint64_t> commits) { m_commits = std::move(commits); }

// Queued positions go with the sender because nothing can carry them any more. Waiting occurrences
// stay in `m_observers` and `m_pending`, so callers follow up with `take_outstanding_cloud`.
void AppleSealCloud::drop_sender()
{
    m_commits.reset();
    m_queued.clear();
}

void AppleSealCloud::add_cloud_observer(OccurrenceIdentity const& occurrence)
{
    // An occurrence already riding on a pending commit is not added again. This keeps it in one of
    // the two places, so it is returned once and not twice.
    if (!armed() || cloud_commit_covers(occurrence))
        return;
    m_observers.insert(occurrence);
}

bool AppleSealCloud::cloud_commit_covers(OccurrenceIdentity const& occurrence) const
{
    return std::ranges::any_of(m_pending, [&](PendingCloudCommit const& p) { return std::ranges::find(p.observers, occurrence) != p.observers.end(); });
}

// Turns an utterance end into a commit position and ties to it the occurrences that its final
// should answer. Positions must strictly rise: one at or below the last sent commit is ignored,
// and so is one at or below the newest queued position.
void AppleSealCloud::commit_cloud_close(EngineEventSender const& sink, std::uint64_t position, bool skip)
{
    if (!armed() || skip || position <= m_last_commit)
        return;
    // `m_last_commit` moves only when a send succeeds, so positions held back by a full channel
    // need their own check. With 32000 still queued, a second 32000 is dropped and 48000 is
    // accepted.
    if (!m_queued.empty() && m_queued.back() >= position)
        return;
    PendingCloudCommit commit;
    commit.position = position;
    m_state.ledger()->with_lock([&](AcousticLedger& l) {
        for (auto it = m_observers.begin(); it != m_observers.end();) {
            auto const frontier = l.state().frontiers.find(*it);
            bool const open = frontier != l.state().frontiers.end() && !frontier->second.is_closed();
            // An occurrence moves to the commit if it ends at or before the position and its
            // frontier is still open. One that runs past the position stays behind for a later
            // commit.
            if (it->sample_end <= position && open) {
                commit.observers.push_back(*it);
                it = m_observers.erase(it);
            } else {
                ++it;
            }
        }
    });
    // The pending entry is stored before the flush. If the flush finds the channel closed,
    // `return_cloud_live_lost` then finds these occurrences too and returns them.
    m_pending.push_back(std::move(commit));
    m_queued.push_back(position);
    flush_cloud_commits(sink);
}

// Sends queued positions oldest first. A full channel ends the loop with the position still at the
// front, so the next tick retries it in the same order. A missing or closed sender returns all
// waiting occurrences and stops, since that path also empties the queue.
void AppleSealCloud::flush_cloud_commits(EngineEventSender const& sink)
{
    while (!m_queued.empty()) {
        if (!armed()) {
            return_cloud_live_lost(sink);
            return;
        }
        auto const position = m_queued.front();
        switch (m_commits.try_send(position)) {
        case BoundedSender<std::uint64_t>::TrySend::sent:
            m_queued.pop_front();
            // Must run before `m_last_commit` moves, because it measures the distance from the
            // previous commit; afterwards the distance would be zero.
            observe_cloud_capture_head(position);
            m_last_commit = std::max(m_last_commit, position);
            break;
        case BoundedSender<std::uint64_t>::TrySend::full:
            return;
        case BoundedSender<std::uint64_t>::TrySend::closed:
            return_cloud_live_lost(sink);
            return;
        }
    }
}

// Keeps the largest stretch of audio, in milliseconds, that lay beyond the last sent commit. At
// 16000 samples per second, a position 24000 samples past the last commit gives 24000 * 1000 /
// 16000 = 1500. A position behind the commit counts as zero, and a zero rate is treated as 1 to
// avoid dividing by it.
void AppleSealCloud::observe_cloud_capture_head(std::uint64_t position)
{
    if (!armed())
        return;
    std::uint64_t const behind = position > m_last_commit ? position - m_last_commit : 0;
    std::uint64_t const span = sat_mul(behind, 1000) / std::max<std::uint64_t>(m_state.sample_rate(), 1);
    m_uncommitted_span_ms = std::max(m_uncommitted_span_ms, span);
}

// Gives up on commits that have had no final for three seconds of captured audio, measured in
// samples and not by the wall clock. At 16000 samples per second the patience is 48000, so a
// commit at 32000 is dropped once the head reaches 80000.
void AppleSealCloud::time_out_pending(EngineEventSender const& sink, std::uint64_t head)
{
    std::uint64_t const patience = sat_mul(3, m_state.sample_rate());
    std::vector<OccurrenceIdentity> given_up;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (saturating_add(it->position, patience) <= head) {
            given_up.insert(given_up.end(), it->observers.begin(), it->observers.end());
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    // Returning an occurrence can seal it and call the formatter, so it waits until the sweep is
    // over and no iterator into `m_pending` is in use.
    for (auto const& occurrence : given_up) {
        bump(m_counters.timed_out);
        cloud_receipt(occurrence, "cloud_live_timed_out");
        return_cloud_observer(sink, occurrence);
    }
}

// Flushing comes first so that the span is measured from the newest commit that went out. If the
// flush finds the lane lost, the pending list is already empty when timeouts are checked.
void AppleSealCloud::tick(EngineEventSender const& sink, std::uint64_t head)
{
    flush_cloud_commits(sink);
    observe_cloud_capture_head(head);
    time_out_pending(sink, head);
}

void AppleSealCloud::handle_cloud_notice(EngineEventSender const& sink, CloudWorkerNotice const& notice)
{
    if (auto const* final = std::get_if<asr_session::TranscriptEvent>(&notice)) {
        admit_cloud_final(sink, *final);
        m_state.publish_unadmitted_words(sink);
    } else if (std::holds_alternative<CloudLaneLost>(notice)) {
        return_cloud_live_lost(sink);
    }
}

// Matches a final to its pending commit, admits its text, then returns the occurrences that waited
// for it. A final without commit data is ignored, as nothing places it on the capture clock.
void AppleSealCloud::admit_cloud_final(EngineEventSender const& sink, asr_session::TranscriptEvent const& final)
{
    if (!final.commit)
        return;
    auto const& commit = *final.commit;
    // 1. and 2.
    std::string mismatch;
    if (commit.range_mismatch)
        mismatch = fmt::format("commit={}..{} server={}..{}", commit.range_mismatch->expected_start, commit.range_mismatch->expected_end,
            commit.range_mismatch->server_start, commit.range_mismatch->server_end);
    // Without usable placed words, the whole text is admitted as one phrase over the commit's
    // range.
    bool const phrase = commit.no_words_placed || commit.words_unusable || commit.words.empty();
    log::info(log_target, "cloud_live_admission match_path={} word_time_clamped={} phrase_fallback={} commit_range_mismatch={}",
        match_letter(commit.match), commit.clamped_words, phrase, mismatch);
    // The flag limits this warning to once per object, although later finals may carry the same
    // mark.
    if (commit.frame_dropped_earlier && !m_stream_clock_warned) {
        m_stream_clock_warned = true;
        log::info(log_target, "cloud_live_admission stream_clock_unreliable=true");
    }

    if (!m_state.seal_ledger_enabled) {
        // 6. The direct path publishes the final's text over its commit.
        auto it = std::ranges::find_if(m_pending, [&](PendingCloudCommit const& p) { return p.position <= commit.commit_end; });
        if (it != m_pending.end())
            m_pending.erase(it);
        ObservationIdentity identity { P::CloudLive, m_state.next_utterance_id(), m_state.partial_revision(),
            OccurrenceIdentity(m_state.session_id(), m_state.capture_epoch(), commit.commit_start, commit.commit_end) };
        // The utterance advances only when the text was published, so a refused final leaves its
        // number for the next one.
        if (m_state.publish_direct_transcript(sink, identity, trim(final.text), true)) {
            m_state.advance_direct_utterance();
            bump(m_counters.admitted);
        }
        return;
    }

    // 3. The pending commit this final answers.
    auto matched = std::ranges::find_if(m_pending, [&](PendingCloudCommit const& p) { return p.position == commit.commit_end; });
    if (matched == m_pending.end())
        matched = std::ranges::find_if(m_pending, [&](PendingCloudCommit const& p) { return p.position <= commit.commit_end; });
    std::vector<OccurrenceIdentity> returned;
    if (matched == m_pending.end()) {
        // An unmatched final is counted but still admitted below; it merely has no waiting
        // occurrences to return.
        bump(m_counters.unmatched_final);
        log::info(log_target, "cloud_live_admission sample_end={} cloud_live_unmatched_final=true", commit.commit_end);
    } else {
        // The occurrences are taken out before the entry is erased, because they are returned only
        // after the words have been admitted.
        returned = std::move(matched->observers);
        m_pending.erase(matched);
    }

    // 4. Words on the capture clock, or one phrase over the commit.
    std::vector<TimedTailSegment> segments;
    if (phrase) {
        auto const text = trim(final.text);
        // Blank text or an empty range yields no segment, so the final admits nothing but still
        // returns its occurrences.
        if (!is_blank(text) && commit.commit_end > commit.commit_start)
            segments.push_back(TimedTailSegment { std::string(text),
                TailSampleRange { m_state.session_id(), m_state.capture_epoch(), commit.commit_start, commit.commit_end },
                stt::TailSegmentGrain::Phrase, std::nullopt });
    } else {
        for (auto const& w : commit.words) {
            if (is_blank(w.text) || w.sample_end <= w.sample_start)
                continue;
            std::optional<ledger::WordConfidence> confidence;
            // Confidence is stored in thousandths, so 0.873 becomes 873. A value that is not
            // finite is left out, since rounding it to an integer has no defined result.
            if (w.confidence && std::isfinite(*w.confidence))
                confidence = ledger::WordConfidence { ledger::WordConfidenceSource::VendorWordProbability,
                    static_cast<std::int32_t>(std::lround(double(*w.confidence) * 1000.0)), 1 };
            segments.push_back(TimedTailSegment { w.text, TailSampleRange { m_state.session_id(), m_state.capture_epoch(), w.sample_start, w.sample_end },
                stt::TailSegmentGrain::Word, confidence });
        }
    }
    if (!segments.empty())
        admit_cloud_segments(sink, commit, segments, !phrase);

    // 5.
    for (auto const& occurrence : returned)
        return_cloud_observer(sink, occurrence);
}

// Routes the segments to the owners that overlap the commit and admits them per owner. `routes`
// runs parallel to `owners` by index, so the loops stop at the shorter list. Phrase mode admits
// one label per owner; word mode admits the pinned words themselves.
void AppleSealCloud::admit_cloud_segments(EngineEventSender const& sink, asr_session::FinalCommit const& commit,
    std::span<TimedTailSegment const> segments, bool words_mode)
{
    auto owners = m_state.word_owners_in_window(commit.commit_start, commit.commit_end, segments);
    // The window's request number is at least 1, even when the next utterance id is 0.
    DecodeWindow const window { std::max<std::uint64_t>(1, m_state.next_utterance_id()), commit.commit_start, commit.commit_end };
    auto routes = m_state.route_overlap_pins(sink, window, owners, segments, P::CloudLive);
    auto const& ledger = m_state.ledger();
    if (!words_mode) {
        for (std::size_t i = 0; i < owners.size() && i < routes.size(); ++i) {
            auto const label = AppleSealState::exclusive_label(routes[i].pins);
            if (is_blank(label))
                continue;
            auto const& owner = owners[i].occurrence;
            auto observation = ledger->with_lock([&](AcousticLedger& l) { return l.next_word_observation(P::CloudLive, window.request, owner); });
            if (!observation)
                continue;
            // The label is admitted over the owner's own range, not the commit's, which may span
            // several owners.
            TailSampleRange const range { owner.session, owner.capture_epoch, owner.sample_start, owner.sample_end };
            if (m_state.admit_ledger_label(sink,
                    LabelAdmission { range, observation->request, observation->generation, P::CloudLive, label, QualificationMode::Unqualified }))
                bump(m_counters.admitted);
            m_state.refresh_pending_label(owners[i].seal_id, owner);
        }
        return;
    }
    for (std::size_t i = 0; i < owners.size() && i < routes.size(); ++i) {
        if (routes[i].pins.empty())
            continue;
        // Both lengths are noted so that the counting below looks at what this one admission
        // added. With 12 operations before and 14 after, entries 12 and 13 are examined. This
        // relies on both lists growing at the end.
        auto const [operations_before, decisions_before] = ledger->with_lock(
            [](AcousticLedger& l) { return std::pair { l.slot_operations().size(), l.layer_trail().size() }; });
        if (m_state.admit_routed_words_with_decode_window(sink, owners[i].seal_id, owners[i].occurrence, window, routes[i].pins, P::CloudLive))
            bump(m_counters.admitted);
        ledger->with_lock([&](AcousticLedger& l) {
            auto const& operations = l.slot_operations();
            for (std::size_t k = operations_before; k < operations.size(); ++k) {
                auto const& op = operations[k];
                if (op.observation.producer != P::CloudLive || op.kind != ledger::SlotOperationKind::Correct)
                    continue;
                // One correction may replace several slots, so the count is of its Apple sources
                // and not of operations.
                bump(m_counters.replaced_apple,
                    static_cast<std::uint64_t>(std::ranges::count_if(op.sources, [](ledger::WordSlot const& s) { return s.producer == P::Apple; })));
            }
            auto const& trail = l.layer_trail();
            for (std::size_t k = decisions_before; k < trail.size(); ++k) {
                auto const& d = trail[k];
                if (d.observation.producer != P::CloudLive)
                    continue;
                if (auto const* kept = std::get_if<ledger::MutationReceipt::KeepVisibleUnanchored>(&d.verdict.value);
                    kept && kept->reason == ledger::NoAuthorityReason::LateCloudLiveWordSealedOwner)
                    bump(m_counters.refused_sealed);
            }
        });
    }
}

// Ends the wait of one occurrence for the cloud. If its frontier is gone or has no open producer,
// there is nothing to close and it is not sealed from here.
void AppleSealCloud::return_cloud_observer(EngineEventSender const& sink, OccurrenceIdentity const& occurrence)
{
    m_observers.erase(occurrence);
    bool const sealed = m_state.ledger()->with_lock([&](AcousticLedger& l) {
        auto const frontier = l.state().frontiers.find(occurrence);
        if (frontier == l.state().frontiers.end() || frontier->second.open_producers().empty())
            return false;
        return AppleSealState::seal_on_return(l, sink, occurrence, P::CloudLive);
    });
    // The formatter is scheduled after the ledger's lock is released, and only if this return
    // sealed the occurrence and the hook is set.
    if (sealed && m_state.lanes.schedule_formatter)
        m_state.lanes.schedule_formatter(sink, occurrence);
}

// Handles a sender or worker that has gone. On the direct path with the cloud as source, the user
// is told while the end guard is still set; the guard is reset after that event.
void AppleSealCloud::return_cloud_live_lost(EngineEventSender const& sink)
{
    if (!m_state.seal_ledger_enabled && m_state.direct_source_cloud && m_state.direct_end_guard()) {
        sink.send(ev::NoSpeech { "The selected Cloud recognizer closed before capture completed." });
        m_state.direct_end_guard().reset();
    }
    drop_sender();
    for (auto const& occurrence : take_outstanding_cloud()) {
        bump(m_counters.lane_lost);
        cloud_receipt(occurrence, "cloud_live_lane_lost");
        return_cloud_observer(sink, occurrence);
    }
}

// Empties both waiting places and hands their occurrences to the caller: uncommitted ones first,
// then those of the pending commits in order. A second call returns nothing, so a loss followed by
// the session's end does not return an occurrence twice.
std::vector<OccurrenceIdentity> AppleSealCloud::take_outstanding_cloud()
{
    std::vector<OccurrenceIdentity> out(m_observers.begin(), m_observers.end());
    m_observers.clear();
    for (auto& p : m_pending)
        out.insert(out.end(), p.observers.begin(), p.observers.end());
    m_pending.clear();
    return out;
}

// The orderly counterpart of a lost lane: the same release, but with no loss counted and no event
// about a closed recognizer.
void AppleSealCloud::return_outstanding_cloud(EngineEventSender const& sink)
{
    drop_sender();
    for (auto const& occurrence : take_outstanding_cloud()) {
        cloud_receipt(occurrence, "cloud_live_session_end");
        return_cloud_observer(sink, occurrence);
    }
}

void AppleSealCloud::cloud_receipt(OccurrenceIdentity const& occurrence, std::string_view disposition) const
{
    log::info(log_target, "cloud_live session={} capture_epoch={} sample_start={} sample_end={} disposition={}", m_state.session_id(),
        m_state.capture_epoch(), occurrence.sample_start, occurrence.sample_end, disposition);
}

void AppleSealCloud::log_take_summary() const
{
    auto const& c = m_counters;
    // Stays silent for a take in which the cloud had no part. An armed lane is logged even when
    // its counts are all zero.
    if (!armed() && m_uncommitted_span_ms == 0 && c.admitted == 0 && c.lane_lost == 0 && c.timed_out == 0 && c.unmatched_final == 0)
        return;
    log::info(log_target,
        "cloud_live_take cloud_live_admitted={} cloud_live_replaced_apple={} cloud_live_refused_sealed={} cloud_live_unowned_routed={} "
        "cloud_live_lane_lost={} cloud_live_timed_out={} cloud_live_unmatched_final={} cloud_uncommitted_span_ms={}",
        c.admitted, c.replaced_apple, c.refused_sealed, c.unowned_routed, c.lane_lost, c.timed_out, c.unmatched_final, m_uncommitted_span_ms);
}

// Tells whether the finals' commit ranges cover the capture from sample 0 to `end` without a gap.
// Ranges 0..16000 and 16000..40000 cover 40000; if the second began at 17000, the answer would be
// false. An empty capture counts as covered, and finals without commit data are skipped.
bool cloud_stop_finals_cover_capture(std::span<asr_session::TranscriptEvent const> finals, std::uint64_t end)
{
    if (end == 0)
        return true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (auto const& f : finals)
        if (f.commit)
            ranges.emplace_back(f.commit->commit_start, f.commit->commit_end);
    // Sorting by start lets one pass find gaps: once a range begins beyond `covered`, no later one
    // can fill the hole.
    std::ranges::sort(ranges);
    std::uint64_t covered = 0;
    for (auto const& [start, stop] : ranges) {
        if (start > covered)
            return false;
        // The maximum keeps a short range nested inside an earlier one from pulling the coverage
        // back.
        covered = std::max(covered, stop);
        if (covered >= end)
            return true;
    }
    return false;
}

} // namespace palavo::streaming
