// The wire side of cloud live speech recognition: the connection settings,
// the gateway's event set and the reading of inbound messages, the outbound
// messages, and `GatewayWebSocketTransport`, which runs one WebSocket per take
// on its own thread "palavo-live-cloud-asr" with a single-threaded runtime.
//
// Two dialects, chosen by the endpoint: the xAI live speech endpoint (vendor
// dialect: binary PCM, "transcript.created" first, "audio.done" at the end)
// and every other endpoint (gateway dialect: JSON chunks, the gateway's own
// events or the tovasco message set).
//
//   auto connection = GatewayConnection::make("wss://gw.example/v1/live", key);
//   auto transport = GatewayWebSocketTransport::create(*connection, CloudSessionLimits {});
//   (*transport)->start(GatewaySessionConfig::from_input(input));
//   (*transport)->try_send_pcm({ pcm_bytes, 1 });
//   while (auto signal = (*transport)->poll()) ...
//
// The caller's thread never waits on the worker: a full command queue is
// backpressure and an empty signal queue is nothing. The credential never
// reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <palavo/asr_session/events.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

namespace palavo::llm::client {
class HostResolver;
}
namespace palavo::llm::speech {
struct SpeechDeps;
}

namespace palavo::asr_session {

// The bounds of one cloud session; every field must be non-zero.
struct CloudSessionLimits {
    std::uint64_t max_push_samples { 38400 };
    std::uint32_t drain_poll_budget { 64 };
    std::uint32_t close_poll_budget { 128 };
    std::size_t command_queue_capacity { 8 };
    std::size_t signal_queue_capacity { 128 };
    std::size_t seen_event_window { 4096 };
    std::chrono::milliseconds connect_timeout { 10000 };
    std::chrono::milliseconds send_timeout { 5000 };
    std::chrono::milliseconds close_deadline { 2000 };

    // Protocol when a field is zero.
    AsrResult validate() const;
    // Samples buffered before the connection exists: connect_timeout × 192000
    // (at least 1, the u64 maximum when the product overflows).
    std::uint64_t preconnect_capacity_samples() const;
};

// Inbound messages larger than this are refused as protocol.
inline constexpr std::size_t max_inbound_message_bytes = std::size_t { 1 } << 20;
// A final with more words than this is refused as protocol.
inline constexpr std::size_t max_final_words = 4096;

class GatewayConnection {
public:
    // Protocol when the URL does not parse or has no host; the scheme is not
    // "wss" (or "ws" toward localhost, 127.0.0.1 or ::1); it carries user
    // information; or the endpoint needs a credential and that is blank (for
    // an endpoint that is no built-in vendor's) or no valid header value.
    static std::expected<GatewayConnection, AsrSessionError> make(std::string_view endpoint, std::string_view credential);

    std::string const& endpoint() const { return m_endpoint; }
    // The trimmed credential (secret).
    std::string const& credential() const { return m_credential; }
    stt::SttAuthMode auth_mode() const { return m_auth_mode; }

private:
    GatewayConnection() = default;
    std::string m_endpoint;
    std::string m_credential;
    stt::SttAuthMode m_auth_mode { stt::SttAuthMode::None };
};

struct GatewaySessionConfig {
    std::string session_id;
    std::optional<std::string> language;
    std::uint32_t sample_rate { 0 };
    std::string vocabulary { "programming" };

    static GatewaySessionConfig from_input(SessionInput const& input);
};

// ---- Events ----

enum class GatewayErrorCode : std::uint8_t { auth, rate_limited, quota, unsupported, protocol, backpressure, timeout, cancelled };
std::string_view as_wire(GatewayErrorCode code);

struct GatewayWord {
    std::string word;
    std::uint64_t start_ms { 0 };
    std::uint64_t end_ms { 0 };
    std::optional<float> probability;
    bool operator==(GatewayWord const&) const = default;
};

// What a partial and a final both carry: the utterance, its revision, the text and the server's times.
struct GatewayTranscript {
    std::string event_id;
    std::string session_id;
    std::uint64_t utterance_id { 0 };
    std::uint64_t revision { 0 };
    std::string text;
    std::optional<std::uint64_t> start_ms;
    std::optional<std::uint64_t> end_ms;
    bool operator==(GatewayTranscript const&) const = default;
};

struct GatewayPartial : GatewayTranscript {
    bool operator==(GatewayPartial const&) const = default;
};

struct GatewayFinal : GatewayTranscript {
    std::optional<std::string> commit_id;
    std::optional<std::string> item_id;
    std::optional<std::string> id;
    std::vector<GatewayWord> words;
    bool words_readable { true };
    bool operator==(GatewayFinal const&) const = default;
};

struct GatewayErrorEvent {
    std::string event_id;
    std::string session_id;
    std::uint64_t utterance_id { 0 };
    GatewayErrorCode code { GatewayErrorCode::protocol };
    bool operator==(GatewayErrorEvent const&) const = default;
};

struct GatewayUsage {
    std::string event_id;
    std::string session_id;
    std::uint64_t audio_ms { 0 };
    std::optional<std::uint64_t> billable_units;
    bool operator==(GatewayUsage const&) const = default;
};

struct GatewaySessionEnded {
    std::string session_id;
    bool operator==(GatewaySessionEnded const&) const = default;
};

using GatewayEvent = std::variant<GatewayPartial, GatewayFinal, GatewayErrorEvent, GatewayUsage, GatewaySessionEnded>;

// A text as one of the gateway's own events: the "type" tag and exactly the
// fields of its variant (an unknown key makes it no native event).
std::optional<GatewayEvent> parse_native_gateway_event(std::string_view text);

// Reads one connection's inbound texts into events.
class TovascoReceiveState {
public:
    TovascoReceiveState(std::string session_id, bool vendor_dialect)
        : m_session_id(std::move(session_id))
        , m_vendor(vendor_dialect)
    {
    }
    // None for a message that carries nothing for the session.
    std::expected<std::optional<GatewayEvent>, AsrSessionError> adapt(std::string_view text);
    bool ended() const { return m_ended; }

private:
    std::expected<std::string, AsrSessionError> next_event_id();
    std::expected<std::optional<GatewayEvent>, AsrSessionError> adapt_gateway(std::string_view text);
    std::expected<std::optional<GatewayEvent>, AsrSessionError> adapt_vendor(std::string_view text);

    std::string m_session_id;
    std::uint64_t m_next_event { 1 };
    std::uint64_t m_next_utterance { 1 };
    std::uint64_t m_revision { 0 };
    bool m_vendor { false };
    bool m_ended { false };
};

// ---- Outbound messages (keys in sorted order) ----

std::string gateway_set_message(GatewaySessionConfig const& config);
std::string gateway_chunk_message(std::string_view pcm_bytes, std::uint32_t sample_rate);
std::string gateway_flush_message(std::string_view commit_id);
std::string gateway_end_message(std::optional<std::string_view> commit_id);
std::string vendor_done_message();

// The vendor's live URL: the path must be "/v1/stt" (else unsupported; an
// unparsable URL is protocol); the query becomes encoding=pcm,
// sample_rate={rate}, interim_results=true[, language={code}].
std::expected<std::string, AsrSessionError> xai_live_endpoint(std::string_view endpoint, GatewaySessionConfig const& config);

// A refused upgrade: 401 and 403 auth, 402 quota, 429 rate_limited, other 4xx
// protocol, anything else transport.
AsrSessionError classify_upgrade_status(unsigned status);

// ---- Transport ----

// A capture PCM frame: 16-bit little-endian bytes and its sequence (which never
// reaches the wire).
struct PcmFrame {
    std::string bytes;
    std::uint64_t sequence { 0 };
};

struct GatewayFlush {
    std::string commit_id;
};
struct GatewayEnd {
    std::optional<std::string> commit_id;
};
struct GatewayClose { };
using BufferedOutbound = std::variant<PcmFrame, GatewayFlush, GatewayEnd>;
using GatewayCommand = std::variant<PcmFrame, GatewayFlush, GatewayEnd, GatewayClose>;

// What `poll` found: an event, a failure code, or the worker's end.
struct WorkerClosed {
    bool operator==(WorkerClosed const&) const = default;
};
using WorkerSignal = std::variant<GatewayEvent, AsrSessionError, WorkerClosed>;

// Where the transport connects and how it checks the peer. Production leaves
// everything empty: the system resolver, the host's own port, the system CAs
// and the default account and credential stores.
struct GatewayTransportOptions {
    std::shared_ptr<llm::client::HostResolver> resolver;
    // Connect to this port on the resolved addresses instead of the URL's.
    std::optional<std::uint16_t> connect_port;
    // A further CA trusted beside the system's.
    std::optional<std::filesystem::path> extra_ca_file;
    // Account and credential stores of a vendor endpoint's credential.
    std::shared_ptr<llm::speech::SpeechDeps const> speech;
};

class GatewayWebSocketTransport {
public:
    static std::expected<std::unique_ptr<GatewayWebSocketTransport>, AsrSessionError> create(GatewayConnection connection,
        CloudSessionLimits limits, GatewayTransportOptions options = {});
    ~GatewayWebSocketTransport();
    GatewayWebSocketTransport(GatewayWebSocketTransport const&) = delete;
    GatewayWebSocketTransport& operator=(GatewayWebSocketTransport const&) = delete;

    // Once; protocol the second time, transport when the thread cannot start.
    AsrResult start(GatewaySessionConfig config);
    AsrResult try_send_pcm(PcmFrame frame);
    AsrResult commit_flush(std::string commit_id);
    // Ends the transport; later sends are protocol.
    AsrResult begin_end(std::optional<std::string> commit_id);
    // Never waits; none when nothing is there.
    std::optional<WorkerSignal> poll();
    void abort();

    CloudSessionLimits const& limits() const { return m_limits; }

    // What the caller's thread and the worker share (defined with the worker).
    struct Shared;

private:
    GatewayWebSocketTransport(GatewayConnection connection, CloudSessionLimits limits, GatewayTransportOptions options);
    AsrResult preconditions() const;
    AsrResult send_or_buffer(BufferedOutbound message, std::uint64_t samples);
    AsrResult live_send(GatewayCommand command);

    GatewayConnection m_connection;
    CloudSessionLimits m_limits;
    GatewayTransportOptions m_options;
    std::shared_ptr<Shared> m_shared;
    bool m_started { false };
    bool m_ended { false };
    bool m_sender_open { false };
    std::thread m_worker;
};

} // namespace palavo::asr_session
