// What the streaming recorder and the stop path use of their neighbours: the
// settings snapshot of a take, the acoustic ledger (creation, the "may this
// take end" question, the replay card) and the live transcription session
// (its inputs, its lifecycle channel, the finalised-archive channel and the
// live-finals signal). Each is kept as narrow as these callers need; the
// owning subsystems implement them, and tests use fakes.
//
// Threading: every channel here may be used from any thread; the ledger is
// only touched under its SharedLedger mutex.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/asr_session/decision.h>
#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/pipeline_contracts/transcript_buffer.h>

namespace palavo::pipeline {
class EventSink;
}
namespace palavo::audio {
class PcmReceiver;
}
namespace palavo::llm {
class FormattingAgent;
}
namespace palavo::config {
struct RuntimeSettingsSnapshot;
}

namespace palavo::streaming {

namespace fs = std::filesystem;

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The live session's utterance callback; the recorder only stores it.
class UtteranceCallback;

// The layer-1 refiner decision of a take: which refiner lane is armed and
// why, with the provider it armed. Made once per take and carried to the live
// session, which opens the Layer-1 lane from it.
using Layer1Decision = asr_session::Layer1Decision;

// The parts of a take's immutable settings snapshot read here. The snapshot
// itself is handed to the live session as it is.
class TakeSettings {
public:
    virtual ~TakeSettings() = default;
    virtual bool apple_live_enabled() const = 0;
    virtual bool seal_ledger_enabled() const = 0;
    virtual double light_plus_sentence_pause_sec() const = 0;
    virtual config::FormattingPolicy formatting_policy() const = 0;
    // A fresh decision (its provider, if any, is the caller's to open).
    virtual Layer1Decision layer1_decision() const = 0;
    // The full runtime snapshot behind these settings, for the records that
    // keep a take's configuration (its digest and captured inputs); none when
    // the settings do not come from one.
    virtual std::shared_ptr<config::RuntimeSettingsSnapshot const> runtime_snapshot() const { return nullptr; }
};
using SnapshotHandle = std::shared_ptr<TakeSettings const>;

// The intent of a capture turn, named by `capture_turn_intent_names` in its order.
enum class CaptureTurnIntent : std::uint8_t { HandsFree, SingleTurn, AgentChannel };
inline constexpr std::array<std::string_view, 3> capture_turn_intent_names { "hands_free", "single_turn", "agent_channel" };
// An intent out of range reads as "agent_channel".
std::string_view as_str(CaptureTurnIntent intent);

// ---- Acoustic ledger ----

// The take's ledger: one per capture, shared under its mutex.
using ledger::AcousticLedger;
using ledger::LedgerHandle;
using ledger::SharedLedger;
using ledger::TerminalFinality;
using ledger::TerminalFinalityRefusal;
using TerminalFinalityReason = ledger::TerminalFinalityRefusalReason;

// ---- Small channels ----

namespace detail {

template<typename T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t senders { 0 };
    bool receiver_alive { true };
};

} // namespace detail

// Unbounded; a send fails once the receiver is gone. Copies share the channel.
template<typename T>
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    ChannelSender(ChannelSender const& other)
        : ChannelSender(other.m_state)
    {
    }
    ChannelSender& operator=(ChannelSender const&) = delete;
    ~ChannelSender()
    {
        std::lock_guard lock(m_state->mutex);
        --m_state->senders;
        m_state->changed.notify_all();
    }

    // False when the receiver has gone.
    bool send(T item) const
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive)
            return false;
        m_state->items.push_back(std::move(item));
        m_state->changed.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template<typename T>
class ChannelReceiver {
public:
    explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }
    ChannelReceiver(ChannelReceiver const&) = delete;
    ChannelReceiver& operator=(ChannelReceiver const&) = delete;
    ~ChannelReceiver()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        m_state->items.clear();
    }

    std::optional<T> try_recv()
    {
        std::lock_guard lock(m_state->mutex);
        return pop();
    }
    // True once every sender is gone and nothing is left.
    bool closed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0 && m_state->items.empty();
    }
    // Nothing on timeout or once every sender is gone and nothing is left.
    template<typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, timeout, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        return pop();
    }

private:
    std::optional<T> pop()
    {
        if (m_state->items.empty())
            return std::nullopt;
        T item = std::move(m_state->items.front());
        m_state->items.pop_front();
        return item;
    }
    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template<typename T>
std::pair<std::unique_ptr<ChannelSender<T>>, std::unique_ptr<ChannelReceiver<T>>> make_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return { std::make_unique<ChannelSender<T>>(state), std::make_unique<ChannelReceiver<T>>(state) };
}

// ---- Live transcription session ----

enum class RecorderLifecycleEvent : unsigned char { SleepWake };

// The recorder's end of the lifecycle channel; the live session holds the receiver.
class RecorderLifecycleHandle {
public:
    explicit RecorderLifecycleHandle(std::unique_ptr<ChannelSender<RecorderLifecycleEvent>> sender)
        : m_sender(std::move(sender))
    {
    }
    // True when delivered, false when the live session has gone.
    bool note_sleep_wake() const { return m_sender->send(RecorderLifecycleEvent::SleepWake); }

private:
    std::unique_ptr<ChannelSender<RecorderLifecycleEvent>> m_sender;
};
using RecorderLifecycleReceiver = std::unique_ptr<ChannelReceiver<RecorderLifecycleEvent>>;

std::pair<RecorderLifecycleHandle, RecorderLifecycleReceiver> recorder_lifecycle_channel();

// The finalised take WAV, as the live session receives it.
struct FinalizedPcmArchive {
    std::string session_id; // empty when none
    fs::path wav_path;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_count { 0 };
    std::uint32_t sample_rate { 0 };

    bool operator==(FinalizedPcmArchive const&) const = default;
};
// A finalised archive, or the text of why there is none.
using FinalizedArchiveResult = std::expected<FinalizedPcmArchive, std::string>;
using FinalizedArchiveSender = std::unique_ptr<ChannelSender<FinalizedArchiveResult>>;
using FinalizedArchiveReceiver = std::unique_ptr<ChannelReceiver<FinalizedArchiveResult>>;

// The live session signals once its live finals were admitted; dropping the
// promise unsignalled answers "not admitted".
using LiveFinalsSender = std::promise<void>;
using LiveFinalsReceiver = std::future<void>;

// The live transcript of the current take, written by the take's presentation.
using pipeline::TranscriptBuffer;
using TranscriptBufferHandle = std::shared_ptr<TranscriptBuffer>;

// Set by the controller before each start; their meaning belongs to it and to
// the live session, which receive them unchanged.
struct SessionParams {
    bool flag { false };
    std::uint32_t value { 0 };
    std::uint8_t mode { 0 };

    bool operator==(SessionParams const&) const = default;
};

// How the live session paces and paints one take, fixed by the take's owner
// at its start. (A value handed down, not process environment: the
// environment is shared by every thread and must not change under them.)
struct TranscriptionProfile {
    bool overlay_enabled { true };
    std::uint64_t buffer_delay_ms { 280 };
    float typing_cps { 90.0f };
    std::uint64_t emit_words_max { 2 };
    float buffered_interim_sec { 1.2f };

    bool operator==(TranscriptionProfile const&) const = default;
};

// What the take's owner sets before each start; cleared with its callbacks.
struct TakeOptions {
    std::optional<float> utterance_silence_sec;
    bool composer_turn { false };
    std::optional<std::string> language;
    std::optional<TranscriptionProfile> profile;

    bool operator==(TakeOptions const&) const = default;
};

// Everything a live session task starts with.
struct LiveSessionInputs {
    std::shared_ptr<audio::PcmReceiver> feed;
    std::shared_ptr<pipeline::EventSink> event_sink;
    std::string session_id;
    SnapshotHandle snapshot;
    LedgerHandle ledger;
    std::uint64_t capture_epoch { 0 };
    std::string device_name; // empty when unknown
    std::uint16_t channels { 1 };
    std::uint32_t native_rate { 0 };
    // Set by the owner of the take when it knows them; the recorder does not.
    std::optional<std::string> language;
    std::optional<float> utterance_silence_sec;
    // A composer turn of the agent panel (no silence limit).
    bool composer_turn { false };
    // None: the session's own defaults.
    std::optional<TranscriptionProfile> profile;
    CaptureTurnIntent capture_turn { CaptureTurnIntent::HandsFree };
    std::optional<fs::path> stream_log_path;
    SharedCounter dropped_chunks;
    SessionParams params;
    std::shared_ptr<llm::FormattingAgent> live_vez;
    Layer1Decision layer1;
    TranscriptBufferHandle transcript_buffer;
    RecorderLifecycleReceiver lifecycle;
    FinalizedArchiveReceiver finalized_archive;
    LiveFinalsSender live_finals;
};

// Where the production live session runs, handed in by the recorder's owner
// (the application runtime in the product). `block_on` runs the session task
// to its end and waits for it (the recorder's session thread calls it);
// `spawn_blocking` starts a background job and does not wait for it.
struct LiveSessionExecutor {
    std::function<Result<void>(boost::asio::awaitable<void>)> block_on;
    std::function<Result<void>(std::function<void()>)> spawn_blocking;

    explicit operator bool() const { return block_on && spawn_blocking; }
};

// The live transcription session and the replay card, as the recorder starts them.
struct LiveSessionServices {
    // Writes the session's replay card in the background; called first by every session task.
    std::function<void(LiveSessionInputs const&)> record_replay_card;
    // Runs the live transcription until the PCM feed closes.
    std::function<Result<void>(LiveSessionInputs)> run_session;
    // The live stream log of a session, when one is asked for.
    std::function<std::optional<fs::path>()> stream_log_path;
    // The engine `run_session` serves a take with ("live_apple" for the Apple
    // live session); a closed take carries it to the serving verdict.
    std::string engine;
};

} // namespace palavo::streaming
