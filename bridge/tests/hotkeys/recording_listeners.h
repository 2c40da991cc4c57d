// Listeners that record what the library told the shell, in order, and let a
// test wait (bounded, on a condition) until a call arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hotkeys/listeners.h"

namespace palavo::bridge::testing {

// Calls are kept as strings in the order they came in, guarded by one mutex, so they may be
// recorded on a runtime thread and read by the test.
class CallLog {
public:
    void add(std::string call)
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        // Waiters may be looking for different calls, so all are woken and each checks its own
        // condition. The lock is released first, so they need not wait for it.
        m_changed.notify_all();
    }
    // Returns a copy, so calls added later do not change a list the test is already comparing.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Compares whole strings: "finalised" does not count "finalised:take-9".
    std::size_t count(std::string const& call) const
    {
        std::lock_guard lock(m_mutex);
        return std::size_t(std::count(m_calls.begin(), m_calls.end(), call));
    }
    // Waits (up to a generous bound) until `call` was made `times` times.
    bool wait_for(std::string const& call, std::size_t times = 1) const
    {
        std::unique_lock lock(m_mutex);
        // The condition is checked before sleeping, so calls made earlier count too, and extra
        // calls do no harm. The result is false only when the time runs out first.
        return m_changed.wait_for(lock, std::chrono::seconds(60),
            [&] { return std::size_t(std::count(m_calls.begin(), m_calls.end(), call)) >= times; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

class RecordingTranscriptionListener final : public TranscriptionListener, public CallLog {
public:
    void on_recording_preparing() override { add("preparing"); }
    void on_recording_started() override { add("started"); }
    void on_recording_stopped() override { add("stopped"); }
    void on_recording_finalising() override { add("finalising"); }
    void on_transcript_projection(PlTranscriptProjectionEvent const& event) override
    {
        {
            std::lock_guard lock(m_mutex);
            projections.push_back(event);
        }
        // Added after the event is stored, so a test woken by "projection" finds it in
        // projections_seen(). The lock above is already released, so the two mutexes are not held
        // together.
        add("projection");
    }
    void on_presentation_status(PlPresentationStatusEvent const&) override { add("presentation_status"); }
    void on_compact_projection(PlCompactProjection const&) override { add("compact"); }
    void on_session_finalised(std::string const& session_id, PlLayerSummary const&) override { add("finalised:" + session_id); }
    void on_vad_active(bool active) override { add(active ? "vad:on" : "vad:off"); }
    void on_audio_level(float) override { add("level"); }
    void on_no_speech(std::string const& reason) override { add("no_speech:" + reason); }
    void on_error(std::string const& message) override { add("error:" + message); }

    std::vector<PlTranscriptProjectionEvent> projections_seen() const
    {
        std::lock_guard lock(m_mutex);
        return projections;
    }

private:
    // Separate from the mutex in CallLog, which is private there; this one guards only the
    // projections.
    mutable std::mutex m_mutex;
    std::vector<PlTranscriptProjectionEvent> projections;
};

class RecordingAppActionListener final : public AppActionListener, public CallLog {
public:
    void on_show_agent() override { add("show_agent"); }
    void on_toggle_widget() override { add("toggle_widget"); }
    void on_agent_gesture(PlAgentGestureInput const& input) override
    {
        // Scrolls record their step count; other gestures record their position in the variant, so
        // reordering its alternatives changes the strings that tests expect.
        if (auto const* scroll = std::get_if<PlAgentGestureInput::Scroll>(&input.value))
            add("gesture:scroll:" + std::to_string(scroll->steps));
        else
            add("gesture:" + std::to_string(input.value.index()));
    }
    void on_max_approvals_changed() override { add("approvals"); }
};

} // namespace palavo::bridge::testing
