// The shell's listeners of the hotkey and capture surface, as the library
// calls them, and their adapters onto the registered callback tables.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agent/shared_slot.h"
#include "frame/frame.h"
#include "hotkeys/hotkey_records.h"

namespace palavo::bridge {

class TranscriptionListener {
public:
    virtual ~TranscriptionListener() = default;
    virtual void on_recording_preparing() = 0;
    virtual void on_recording_started() = 0;
    virtual void on_recording_stopped() = 0;
    virtual void on_recording_finalising() = 0;
    virtual void on_transcript_projection(PlTranscriptProjectionEvent const& event) = 0;
    virtual void on_presentation_status(PlPresentationStatusEvent const& event) = 0;
    virtual void on_compact_projection(PlCompactProjection const& projection) = 0;
    virtual void on_session_finalised(std::string const& session_id, PlLayerSummary const& summary) = 0;
    virtual void on_vad_active(bool active) = 0;
    virtual void on_audio_level(float level) = 0;
    virtual void on_no_speech(std::string const& reason) = 0;
    virtual void on_error(std::string const& message) = 0;
};

class AppActionListener {
public:
    virtual ~AppActionListener() = default;
    virtual void on_show_agent() = 0;
    virtual void on_toggle_widget() = 0;
    virtual void on_agent_gesture(PlAgentGestureInput const& input) = 0;
    virtual void on_max_approvals_changed() = 0;
};

class TrayStatusListener {
public:
    virtual ~TrayStatusListener() = default;
    virtual void on_tray_status(PlTrayStatusPayload const& payload) = 0;
};

using TranscriptionListenerSlot = SharedSlot<TranscriptionListener>;
using AppActionListenerSlot = SharedSlot<AppActionListener>;
using TrayStatusListenerSlot = SharedSlot<TrayStatusListener>;

// The registered tables (the last registration wins).
std::atomic<PalavoVTablePlTranscriptionListener const*>& transcription_listener_table();
std::atomic<PalavoVTablePlAppActionListener const*>& app_action_listener_table();
std::atomic<PalavoVTablePlTrayStatusListener const*>& tray_status_listener_table();

// The shell's implementations. No method declares an error: a status other
// than success is logged at warn and otherwise ignored.
std::shared_ptr<TranscriptionListener> host_transcription_listener(
    std::shared_ptr<HostCallback<PalavoVTablePlTranscriptionListener>> handle);
std::shared_ptr<AppActionListener> host_app_action_listener(std::shared_ptr<HostCallback<PalavoVTablePlAppActionListener>> handle);
std::shared_ptr<TrayStatusListener> host_tray_status_listener(std::shared_ptr<HostCallback<PalavoVTablePlTrayStatusListener>> handle);

} // namespace palavo::bridge
