/*
 * Turns calls on the library's three listener interfaces into calls through the C function tables
 * that the shell registers. Each adapter is built on one host callback handle, and each of its
 * methods lowers its arguments and calls the table entry of the same name. The factories at the
 * end return the adapters as interface pointers, so the classes stay private to this file. The
 * accessors between them own one process-wide atomic pointer for each interface. A table has to
 * stay alive as long as its adapters can be called, since only its address is kept.
 */
#include "hotkeys/listeners.h"

#include <palavo/base/log.h>

#include "agent/listener_calls.h"

namespace palavo::bridge {

namespace {

constexpr std::string_view log_target = "palavo::bridge::listeners";

// HostBound is inherited privately, as the default for a class, so the handle stays an
// implementation detail and callers see only the listener interface. The inherited constructor
// takes the handle.
class HostTranscriptionListener final : public TranscriptionListener, HostBound<PalavoVTablePlTranscriptionListener> {
public:
    using HostBound::HostBound;
    void on_recording_preparing() override { PALAVO_LISTENER_CALL("PlTranscriptionListener", on_recording_preparing); }
    void on_recording_started() override { PALAVO_LISTENER_CALL("PlTranscriptionListener", on_recording_started); }
    void on_recording_stopped() override { PALAVO_LISTENER_CALL("PlTranscriptionListener", on_recording_stopped); }
    void on_recording_finalising() override { PALAVO_LISTENER_CALL("PlTranscriptionListener", on_recording_finalising); }
    void on_transcript_projection(PlTranscriptProjectionEvent const& event) override
    {
        // The event is lowered anew for each call, so the shell receives a wire form and not a
        // reference to the caller's object.
        PALAVO_LISTENER_CALL("PlTranscriptionListener", on_transcript_projection, lower(event));
    }
    void on_presentation_status(PlPresentationStatusEvent const& event) override
    {
        PALAVO_LISTENER_CALL("PlTranscriptionListener", on_presentation_status, lower(event));
    }
    void on_compact_projection(PlCompactProjection const& projection) override
    {
        PALAVO_LISTENER_CALL("PlTranscriptionListener", on_compact_projection, lower(projection));
    }
    void on_session_finalised(std::string const& session_id, PlLayerSummary const& summary) override
    {
        // Plain strings go through text_arg and records through lower; a new method has to pick
        // the one that fits its parameter.
        PALAVO_LISTENER_CALL("PlTranscriptionListener", on_session_finalised, text_arg(session_id), lower(summary));
    }
    void on_vad_active(bool active) override
    {
        // Spelled out as 1 or 0 because the table entry takes an int8_t and not a bool.
        PALAVO_LISTENER_CALL("PlTranscriptionListener", on_vad_active, std::int8_t(active ? 1 : 0));
    }
    void on_audio_level(float level) override { PALAVO_LISTENER_CALL("PlTranscriptionListener", on_audio_level, level); }
    void on_no_speech(std::string const& reason) override
    {
        PALAVO_LISTENER_CALL("PlTranscriptionListener", on_no_speech, text_arg(reason));
    }
    void on_error(std::string const& message) override
    {
        PALAVO_LISTENER_CALL("PlTranscriptionListener", on_error, text_arg(message));
    }
};

class HostAppActionListener final : public AppActionListener, HostBound<PalavoVTablePlAppActionListener> {
public:
    using HostBound::HostBound;
    void on_show_agent() override { PALAVO_LISTENER_CALL("PlAppActionListener", on_show_agent); }
    void on_toggle_widget() override { PALAVO_LISTENER_CALL("PlAppActionListener", on_toggle_widget); }
    void on_agent_gesture(PlAgentGestureInput const& input) override
    {
        PALAVO_LISTENER_CALL("PlAppActionListener", on_agent_gesture, lower(input));
    }
    // Carries no data, so the shell has to fetch the approvals itself after the call. It can also
    // arrive without a change, since setting the listener triggers one call.
    void on_max_approvals_changed() override { PALAVO_LISTENER_CALL("PlAppActionListener", on_max_approvals_changed); }
};

class HostTrayStatusListener final : public TrayStatusListener, HostBound<PalavoVTablePlTrayStatusListener> {
public:
    using HostBound::HostBound;
    void on_tray_status(PlTrayStatusPayload const& payload) override
    {
        PALAVO_LISTENER_CALL("PlTrayStatusListener", on_tray_status, lower(payload));
    }
};

} // namespace

std::atomic<PalavoVTablePlTranscriptionListener const*>& transcription_listener_table()
{
    // A static local starts as null and is ready on first use, even from another file's static
    // initialiser. It is returned by reference so that registration and lookup work on the same
    // atomic.
    static std::atomic<PalavoVTablePlTranscriptionListener const*> table { nullptr };
    return table;
}

std::atomic<PalavoVTablePlAppActionListener const*>& app_action_listener_table()
{
    static std::atomic<PalavoVTablePlAppActionListener const*> table { nullptr };
    return table;
}

std::atomic<PalavoVTablePlTrayStatusListener const*>& tray_status_listener_table()
{
    static std::atomic<PalavoVTablePlTrayStatusListener const*> table { nullptr };
    return table;
}

std::shared_ptr<TranscriptionListener> host_transcription_listener(
    std::shared_ptr<HostCallback<PalavoVTablePlTranscriptionListener>> handle)
{
    // Takes over the caller's share of the handle, so the callback lives at least as long as the
    // adapter.
    return std::make_shared<HostTranscriptionListener>(std::move(handle));
}

std::shared_ptr<AppActionListener> host_app_action_listener(std::shared_ptr<HostCallback<PalavoVTablePlAppActionListener>> handle)
{
    return std::make_shared<HostAppActionListener>(std::move(handle));
}

std::shared_ptr<TrayStatusListener> host_tray_status_listener(std::shared_ptr<HostCallback<PalavoVTablePlTrayStatusListener>> handle)
{
    return std::make_shared<HostTrayStatusListener>(std::move(handle));
}

} // namespace palavo::bridge
