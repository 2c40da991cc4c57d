// The cloud live ASR session: streams capture PCM to the gateway, commits the
// stream through capture positions ("pl-commit-1", "pl-commit-2", ...) and
// turns the gateway's events into normalised `AsrSessionEvent`s on the
// capture's sample clock: deduplicated, revision-checked, each final matched
// to the commit it closes with its words placed on capture samples.
//
//   auto session = TRY(LiveCloudAsrSession::create(std::move(transport), limits));
//   session->open({ "take-1", "pl", 16000 });
//   session->push_audio(samples);
//   session->commit(16000);
//   for (auto& event : session->drain()) ...
//   session->close(); // waits at most close_deadline
//
// Never blocks its caller except inside `close`. Used from one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <palavo/asr_session/cloud/gateway.h>
#include <palavo/asr_session/provider.h>

namespace palavo::asr_session {

// Each sample clamped to [-1, 1], times 32767 above zero and 32768 below,
// rounded half away from zero, two bytes little-endian.
std::string samples_to_pcm_s16le(std::span<float const> samples);

// The last `capacity` event ids, for deduplication; the oldest is forgotten first.
class SeenEventIds {
public:
    explicit SeenEventIds(std::size_t capacity)
        : m_capacity(capacity == 0 ? 1 : capacity)
    {
    }
    // False when the id was already seen.
    bool insert(std::string const& id);
    std::size_t size() const { return m_order.size(); }

private:
    std::size_t m_capacity;
    std::deque<std::string> m_order;
    std::unordered_set<std::string> m_ids;
};

class LiveCloudAsrSession final : public AsrSessionProvider {
public:
    enum class State : std::uint8_t { fresh, open, closing, ended, failed };

    // Protocol when a limit is zero or there is no transport.
    static std::expected<std::unique_ptr<LiveCloudAsrSession>, AsrSessionError> create(
        std::unique_ptr<GatewayWebSocketTransport> transport, CloudSessionLimits limits);
    ~LiveCloudAsrSession() override;

    Layer1RefinerMode mode() const override { return Layer1RefinerMode::cloud_session; }
    AsrResult open(SessionInput const& input) override;
    AsrResult push_audio(std::span<float const> samples) override;
    std::vector<AsrSessionEvent> drain() override;
    AsrResult close() override;
    AsrResult commit(std::uint64_t position) override;

    State state() const { return m_state; }
    bool frame_dropped() const { return m_frame_dropped; }
    std::uint64_t sent_samples() const { return m_sent_samples; }
    std::uint64_t committed_through() const { return m_committed_through; }
    std::deque<PendingCommit> const& pending_commits() const { return m_pending; }
    std::vector<Layer1ProtocolNotice> const& protocol_notices() const { return m_notices; }
    std::uint64_t stale_events() const { return m_stale; }
    std::uint64_t duplicate_events() const { return m_duplicates; }

private:
    LiveCloudAsrSession(std::unique_ptr<GatewayWebSocketTransport> transport, CloudSessionLimits limits);
    void record_dropped_frame(std::size_t samples);
    AsrResult enqueue_commit(std::uint64_t position, bool final);
    bool poll_transport_once();
    void queue_local_error(AsrSessionError code);
    void normalize(GatewayEvent event);
    std::expected<std::optional<AsrSessionEvent>, AsrSessionError> normalize_transcript(GatewayTranscript heard,
        GatewayFinal const* final);
    std::uint64_t next_sequence();
    struct SampleRange {
        std::uint64_t start;
        std::uint64_t end;
    };
    std::optional<SampleRange> server_range(std::optional<std::uint64_t> start_ms, std::optional<std::uint64_t> end_ms) const;
    std::uint64_t ms_to_samples(std::uint64_t ms) const;

    std::unique_ptr<GatewayWebSocketTransport> m_transport;
    CloudSessionLimits m_limits;
    State m_state { State::fresh };
    bool m_failed { false };
    bool m_frame_dropped { false };
    bool m_transport_closed { false };
    std::optional<std::string> m_session_id;
    std::uint32_t m_sample_rate { 0 };
    std::deque<AsrSessionEvent> m_events;
    std::deque<PendingCommit> m_pending;
    std::uint64_t m_committed_through { 0 };
    std::uint64_t m_sent_samples { 0 };
    std::uint64_t m_last_slice { 0 };
    std::uint64_t m_next_frame { 1 };
    std::uint64_t m_next_commit { 1 };
    std::uint64_t m_next_event { 1 };
    SeenEventIds m_seen;
    std::map<std::uint64_t, std::uint64_t> m_revisions;
    std::set<std::uint64_t> m_finalised;
    std::vector<Layer1ProtocolNotice> m_notices;
    std::uint64_t m_stale { 0 };
    std::uint64_t m_duplicates { 0 };
};

} // namespace palavo::asr_session
