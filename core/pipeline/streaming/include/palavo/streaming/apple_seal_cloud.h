// The cloud side of a capture's seal state: while the take's Layer-1 lane is a
// cloud session, the cloud recogniser is a second producer (cloud_live) of the
// occurrences the Apple lane opens. This side remembers which occurrences wait
// for the cloud, asks the session task to commit the cloud stream through the
// end of each closed utterance, admits every cloud final into the ledger and
// returns the waiting occurrences (which may seal them). Lost lanes, commits
// that time out and the end of the session give the waiting occurrences up,
// so no cloud failure keeps an occurrence open.
//
//   AppleSealCloud cloud(state);                 // binds the state's cloud hooks
//   cloud.arm(std::move(commit_sender));         // only with an armed cloud lane
//   cloud.tick(sink, head);                      // every worker pass
//   cloud.handle_cloud_notice(sink, notice);     // every notice of the task
//
// Threading: the stream worker's thread only, like the state it serves. The
// ledger lock is taken per step and never held while sending on the channel.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include <palavo/asr_session/events.h>
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/live_channels.h>

namespace palavo::streaming {

// Capacity of the commit channel from the worker to the session task.
inline constexpr std::size_t cloud_commit_channel_capacity = 32;

// A commit asked for and not yet answered by a final: the occurrences it
// carries and the position through which the cloud stream is committed.
struct PendingCloudCommit {
    std::vector<OccurrenceIdentity> observers;
    std::uint64_t position { 0 };
};

// The take's cloud summary (saturating counters).
struct CloudLiveCounters {
    std::uint64_t admitted { 0 };
    std::uint64_t replaced_apple { 0 };
    std::uint64_t refused_sealed { 0 };
    std::uint64_t unowned_routed { 0 };
    std::uint64_t lane_lost { 0 };
    std::uint64_t timed_out { 0 };
    std::uint64_t unmatched_final { 0 };
};

class AppleSealCloud {
public:
    // Binds the state's cloud hooks to this object; both must stay where they are.
    explicit AppleSealCloud(AppleSealState& state);
    AppleSealCloud(AppleSealCloud const&) = delete;
    AppleSealCloud& operator=(AppleSealCloud const&) = delete;

    // The cloud lane is armed: commits go through this sender.
    void arm(BoundedSender<std::uint64_t> commits);
    bool armed() const { return m_commits.valid(); }

    // A commit at a closed utterance's end.
    void commit_cloud_close(EngineEventSender const& sink, std::uint64_t position, bool skip);
    // Hands queued positions to the channel without waiting.
    void flush_cloud_commits(EngineEventSender const& sink);
    void observe_cloud_capture_head(std::uint64_t position);
    // Gives up the pending commits whose answer is 3 seconds overdue at `head`.
    void time_out_pending(EngineEventSender const& sink, std::uint64_t head);
    // One worker pass: flush, the head, the time-outs.
    void tick(EngineEventSender const& sink, std::uint64_t head);

    void handle_cloud_notice(EngineEventSender const& sink, CloudWorkerNotice const& notice);
    void admit_cloud_final(EngineEventSender const& sink, asr_session::TranscriptEvent const& final);
    void admit_cloud_segments(EngineEventSender const& sink, asr_session::FinalCommit const& commit, std::span<TimedTailSegment const> segments,
        bool words_mode);

    void add_cloud_observer(OccurrenceIdentity const& occurrence);
    bool cloud_commit_covers(OccurrenceIdentity const& occurrence) const;
    void return_cloud_observer(EngineEventSender const& sink, OccurrenceIdentity const& occurrence);
    void return_cloud_live_lost(EngineEventSender const& sink);
    // The observer set and the observers of every pending commit (emptied).
    std::vector<OccurrenceIdentity> take_outstanding_cloud();
    void return_outstanding_cloud(EngineEventSender const& sink);
    void cloud_receipt(OccurrenceIdentity const& occurrence, std::string_view disposition) const;

    // The "cloud_live_take" line, when there is anything to tell.
    void log_take_summary() const;

    CloudLiveCounters const& counters() const { return m_counters; }
    std::set<OccurrenceIdentity> const& observers() const { return m_observers; }
    std::deque<PendingCloudCommit> const& pending() const { return m_pending; }
    std::deque<std::uint64_t> const& queued() const { return m_queued; }
    std::uint64_t last_commit() const { return m_last_commit; }
    std::uint64_t uncommitted_span_ms() const { return m_uncommitted_span_ms; }

private:
    void drop_sender();

    AppleSealState& m_state;
    BoundedSender<std::uint64_t> m_commits;
    std::deque<std::uint64_t> m_queued;
    std::deque<PendingCloudCommit> m_pending;
    std::set<OccurrenceIdentity> m_observers;
    std::uint64_t m_last_commit { 0 };
    std::uint64_t m_uncommitted_span_ms { 0 };
    bool m_stream_clock_warned { false };
    CloudLiveCounters m_counters;
};

// Whether the finals' commit ranges cover the capture from 0 to `end`.
bool cloud_stop_finals_cover_capture(std::span<asr_session::TranscriptEvent const> finals, std::uint64_t end);

} // namespace palavo::streaming
