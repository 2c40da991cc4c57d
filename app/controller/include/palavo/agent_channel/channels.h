// The digit-addressed agent channels of the recording controller. A digit
// gesture opens a capture of its own on the shared microphone whose words
// stream onto a transcript bus read by the outside agent the audience binding
// names; the same digit again seals it. A dictation take seals every open
// channel before it claims the microphone, conversation and calibration are
// refused while one is open, and a guard task seals each channel once its
// speaker has been quiet for the auto-seal delay and reopens it at once.
//
//   co_await toggle_agent_channel(controller, 4);        // opens channel 4
//   co_await toggle_agent_channel(controller, 4);        // seals it ("hangup")
//   spawn_channel_guards(controller, runtime);           // auto-seal, ack scans, orphan seals
//
// Locks: `start_lock`, then the channel table (`ChannelTable::lock`, an
// asynchronous mutex held across awaits), then the recorder. The open digits
// are mirrored in an atomic word so the exclusive-owner check never waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent_channel/binding.h>
#include <palavo/agent_channel/speech_clock.h>
#include <palavo/controller/recording_controller.h>
#include <palavo/presentation/agent_ack.h>
#include <palavo/presentation/channel_audience.h>
#include <palavo/runtime/async_mutex.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/streaming_recorder.h>
#include <palavo/take_truth/take_truth.h>

namespace palavo::agent_channel {

using controller::RecordingController;
using controller::SnapshotHandle;

using presentation::agent_ack::channel_session_schema;
// The orphan scan reads at most this much of the end of each bus.
inline constexpr std::uint64_t orphan_tail_limit = std::uint64_t { 64 } << 20;
inline constexpr std::chrono::milliseconds refusal_badge_duration { 1200 };

// The neighbours of the channels; each has the process's real one by default.
struct AgentChannelDeps {
    std::function<fs::path()> bridge_home;
    std::function<fs::path()> transcript_bus_path;
    std::function<void(bool listening)> set_agent_channels_listening;
    // The tray reads Listening (an IDLE controller with a channel open).
    std::function<void()> set_tray_listening;
    // The hold badge in the Refused mode with the text, for a while.
    std::function<void(std::string text)> flash_refused_badge;
    std::function<Result<streaming::ChannelSession>(streaming::StreamingRecorder&, streaming::ChannelSessionStart)> begin_session;
    std::function<void(fs::path const& marker)> watch_external_playback;
    std::function<Result<presentation::agent_ack::ScanCounts>(fs::path const& home, fs::path const& bus)> ack_scan;
    std::chrono::milliseconds guard_interval { 500 };

    static AgentChannelDeps defaults();
};

using SharedSpeechClock = std::shared_ptr<std::pair<std::mutex, ChannelSpeechClock>>;
using SharedText = std::shared_ptr<std::pair<std::mutex, std::string>>;
// The presentation's refinement warning tokens, in order.
using SharedWarnings = std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>>;

// One open channel.
struct OpenAgentChannel {
    std::uint8_t digit { 0 };
    std::string audience;
    std::optional<std::string> provider;
    std::optional<std::string> provider_session_id;
    std::optional<std::string> session_id;
    std::optional<fs::path> bus_path;
    SystemTime opened_at;
    SharedSpeechClock speech_clock { std::make_shared<SharedSpeechClock::element_type>() };
    SharedText painted_text { std::make_shared<SharedText::element_type>() };
    SharedWarnings refinement_warnings { std::make_shared<SharedWarnings::element_type>() };
    std::shared_ptr<presentation::TranscriptBus> bus;
    ledger::LedgerHandle ledger;
    std::shared_ptr<presentation::PresentationEmitter> emitter;
    SnapshotHandle runtime_settings;
    float utterance_silence_sec { 0 };
    // The channel's share of the capture, its archive and its live session.
    std::shared_ptr<streaming::ChannelSession> session;
};

// The controller's channel table and cohort.
struct ChannelTable {
    AgentChannelDeps deps { AgentChannelDeps::defaults() };
    runtime::AsyncMutex lock;
    std::map<std::uint8_t, OpenAgentChannel> open; // under `lock`
    // Bit d set while digit d is in `open`.
    std::atomic<std::uint16_t> open_digits { 0 };
    std::shared_ptr<presentation::ChannelRoster> cohort { std::make_shared<presentation::ChannelRoster>() };
    std::atomic<bool> guards_started { false };
    std::mutex guard_mutex;
    std::optional<runtime::Task<void>> guard;

    // Mirrors `open` into `open_digits`; the caller holds `lock`.
    void note_digits();
};
std::shared_ptr<ChannelTable> make_channel_table();
// The digits set in an `open_digits` mask, ascending.
std::vector<std::uint8_t> digits_of(std::uint16_t bits);
// The controller's table (made with it).
ChannelTable& table_of(RecordingController& controller);

// ---- Open, toggle, refusals ----

// "CHANNEL {digit} OPEN — mic is live".
std::string channel_open_label(std::uint8_t digit);
struct ChannelFeedback {
    std::optional<std::string> badge_text;
    std::optional<std::string> sound;
    bool operator==(ChannelFeedback const&) const = default;
};
// Only an empty digit (no binding file, digit not bound) is answered: "Basso"
// and, with the badge on, "channel {digit} empty".
ChannelFeedback channel_refusal_feedback(std::uint32_t digit, ChannelError const& error, bool badge_enabled);

std::vector<presentation::ChannelCohortMember> cohort_members(std::map<std::uint8_t, OpenAgentChannel> const& open);
// The caller holds the table lock.
void publish_cohort(ChannelTable& table);
void follow_cohort(ChannelTable& table, OpenAgentChannel& channel);
void freeze_closing_cohort(ChannelTable& table, std::vector<OpenAgentChannel const*> const& closing);

// Closes the digit's channel when open, opens it otherwise; a refusal is
// answered (sound, badge) before it is returned. One "hotkey_decision" line.
boost::asio::awaitable<Result<void>> toggle_agent_channel(std::shared_ptr<RecordingController> controller, std::uint32_t digit);
// The same with the refusal kept, for callers that answer an empty digit by its kind.
boost::asio::awaitable<std::expected<void, ChannelError>> toggle_agent_channel_keeping_refusal(
    std::shared_ptr<RecordingController> controller, std::uint32_t digit);
// The same without `start_lock`, hold-start cancellation, feedback or log
// line: true when it opened a channel, false when it closed one.
boost::asio::awaitable<Result<bool>> dispatch_agent_channel(std::shared_ptr<RecordingController> controller, std::uint32_t digit,
    fs::path binding, fs::path bus_path);
// Seals every open channel ("hangup") in digit order; one that cannot be
// closed is put back. The first error, if any.
boost::asio::awaitable<Result<void>> close_agent_channels_for_dictation(std::shared_ptr<RecordingController> controller);
// Refused while a channel is open or holds the capture.
Result<void> refuse_exclusive_while_agent_channel_open(RecordingController& controller, std::string_view surface);

// ---- Close and settlement ----

enum class SealReason : std::uint8_t { Silence, Hangup, HangupDictation, Orphan };
std::string_view reason_text(SealReason reason);
// "not_applicable", "settled", "whisper_disabled" or "refinement_incomplete".
std::string_view raw_processing_status(SealReason reason, std::vector<std::string> const& warnings);
// The sealed "palavo.channel-session.v1" row (`record` carries the channel's fields).
std::string seal_receipt_line(SealReason reason, presentation::agent_ack::ChannelSession record, std::vector<std::string> const& warnings,
    SystemTime now);
Result<void> append_seal_receipt(fs::path const& bus, SealReason reason, presentation::agent_ack::ChannelSession record,
    std::vector<std::string> const& warnings, SystemTime now);
take_truth::TakeTruth channel_take_observer(OpenAgentChannel const& channel);
// Blocking: the complete archive recovered from an archive error, acknowledged; its path.
Result<fs::path> settle_closed_channel(audio::CaptureArchiveError const& error, std::optional<fs::path> const& takes_dir);

// Releases the removed channel's capture (after the stop grace) and returns;
// the rest of the seal runs in a task kept in `capture_work`.
boost::asio::awaitable<Result<void>> close_open_channel(OpenAgentChannel channel, std::shared_ptr<RecordingController> controller,
    fs::path bus_path, std::uint64_t autoseal_secs, SealReason reason, std::uint8_t digit);

// ---- Guard and orphans ----

struct OrphanSeal {
    fs::path bus;
    std::string channel;
    std::string session_id;
    bool operator==(OrphanSeal const&) const = default;
};
// Seals ("orphan") the channel sessions the buses still show open that are
// not open in this process, reading at most `tail_limit` bytes of each bus.
std::vector<OrphanSeal> seal_orphaned_sessions(std::vector<fs::path> const& buses, std::set<std::string> const& open_capture_ids,
    std::uint64_t tail_limit, SystemTime now);
// The buses the orphan scan reads: the main bus, then every bound entry's bus once.
std::vector<fs::path> orphan_scan_buses(fs::path const& binding, fs::path const& main_bus);

// One auto-seal pass at `now` (the guard's; tests call it with their clock).
boost::asio::awaitable<void> auto_seal_pass(std::shared_ptr<RecordingController> controller, SystemTime now);
// Starts the guard task once per controller.
void spawn_channel_guards(std::shared_ptr<RecordingController> const& controller, runtime::RuntimeHandle runtime);

} // namespace palavo::agent_channel
