// The event the recording controller broadcasts inside the library to whoever
// listens (above all the bridge's forwarder to the GUI shell): broadcastable
// engine events, controller state changes and audio levels, and three JSON
// projections. Every event is stamped with the UTC time it was made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <palavo/base/time.h>
#include <palavo/ipc/broadcast.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::ipc {

namespace events = pipeline::events;

namespace wire {

// The dropped utterance with its kind as snake_case text ("semantic_gate").
struct Dropped {
    std::string kind;
    std::string text;
    std::string reason;
    bool operator==(Dropped const&) const = default;
};

} // namespace wire

// The thirteen engine events that may leave the pipeline, cloned.
using EngineEventWireVariant = std::variant<
    events::SpeechStarted,
    events::SpeechEnded,
    events::Sideband,
    events::NoSpeech,
    events::Preview,
    events::Correction,
    events::UtteranceFinal,
    events::ReplaceRange,
    events::Annotation,
    events::SessionFinalised,
    wire::Dropped,
    events::SessionStats,
    events::Warning>;

struct EngineEventWire {
    EngineEventWireVariant value;

    // The wire form of an engine event, or none for the ten kinds that describe
    // ledger and reducer internals.
    static std::optional<EngineEventWire> try_from(pipeline::EngineEvent const& event);

    // "Warning", "Dropped", …
    std::string_view kind_name() const;
    template<typename U>
    U const* get_if() const { return std::get_if<U>(&value); }
    bool operator==(EngineEventWire const&) const = default;
};

// "{code}: {message}" for a warning that ends the take for the user (the text
// the bridge hands to the shell's error callback); none for every other event.
std::optional<std::string> user_terminal_error(EngineEventWire const& event);

namespace kinds {

struct Engine {
    EngineEventWire event;
    bool operator==(Engine const&) const = default;
};
// Controller state names: "idle", "rec_hold", "rec_toggle", "busy", "conversation".
struct StateChanged {
    std::string previous;
    std::string current;
    bool operator==(StateChanged const&) const = default;
};
// Has no producer; exists so that the forwarder can recognise and drop it.
struct LegacyContextMarker {
    std::string marker;
    std::uint64_t position { 0 };
    bool operator==(LegacyContextMarker const&) const = default;
};
struct AudioLevel {
    float rms { 0.0f };
    bool operator==(AudioLevel const&) const = default;
};
struct TranscriptProjectionJson {
    std::string json;
    bool operator==(TranscriptProjectionJson const&) const = default;
};
struct PresentationStatusJson {
    std::string json;
    bool operator==(PresentationStatusJson const&) const = default;
};
struct CompactProjectionJson {
    std::string json;
    bool operator==(CompactProjectionJson const&) const = default;
};

} // namespace kinds

using IpcEventKind = std::variant<
    kinds::Engine,
    kinds::StateChanged,
    kinds::LegacyContextMarker,
    kinds::AudioLevel,
    kinds::TranscriptProjectionJson,
    kinds::PresentationStatusJson,
    kinds::CompactProjectionJson>;

struct IpcEvent {
    IpcEventKind kind;
    std::string timestamp; // RFC 3339 UTC with milliseconds and "Z"

    static IpcEvent stamped(IpcEventKind kind, SystemTime at);
    static IpcEvent now(IpcEventKind kind);
    static IpcEvent warning(std::string code, std::string message, SystemTime at);

    std::string_view kind_name() const;
    template<typename U>
    U const* get_if() const { return std::get_if<U>(&kind); }
    bool operator==(IpcEvent const&) const = default;
};

// "2024-01-02T03:04:05.678Z".
std::string ipc_timestamp(SystemTime at);

// The JSON form: {"kind": {"<Kind>": payload}, "timestamp": "…"}, with
// externally tagged variants throughout.
std::string to_json(IpcEvent const& event);

inline constexpr std::size_t ipc_event_capacity = 256;

using IpcBroadcast = Broadcast<IpcEvent>;
using IpcReceiver = BroadcastReceiver<IpcEvent>;

inline IpcBroadcast make_ipc_broadcast() { return IpcBroadcast(ipc_event_capacity); }
// The process's one IPC broadcast, built on first use.
IpcBroadcast& process_ipc_broadcast();

using Clock = std::function<SystemTime()>;

// Forwards broadcastable engine events onto an IPC broadcast, stamped with the
// clock's time. Accepts no consultation; its other operations do nothing.
class IpcBroadcastSink final : public pipeline::EventSink {
public:
    explicit IpcBroadcastSink(IpcBroadcast broadcast, Clock clock = [] { return std::chrono::system_clock::now(); });

    std::size_t consultation_destinations() const override { return 0; }
    void on_event(pipeline::EngineEvent const& event) override;

private:
    IpcBroadcast m_broadcast;
    Clock m_clock;
};

} // namespace palavo::ipc
