// The frozen canvas at stop: the words the overlay showed when the user
// released the shortcut are pasted as soon as that is safe (the live finals
// admitted and painted within 2 s, the canvas unchanged since the stop began,
// every missing word accounted for, no newer take asking the paste to give
// way); otherwise the stop goes on to terminal settlement and delivers the
// settled text.
//
//   auto request = begin_stop_paste(controller);      // as the stop begins
//   ... capture closed ...
//   auto frozen = co_await deliver_frozen_canvas_at_stop(controller, request, closed, flags);
//
// A start gesture on the event-tap thread calls
// `preempt_stop_paste_for_next_take`, which wakes the waiting stop at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/controller/stop_path.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/presentation/presentation_emitter.h>

namespace palavo::controller {

class RecordingController;

// The wait of one stop, registered in the process-wide slot (the newest
// registration replaces the previous one).
class StopPasteWaitRegistration {
public:
    // A registration installed in the slot.
    static std::shared_ptr<StopPasteWaitRegistration> create();
    // Whether a preemption was requested; empties the slot when it still holds this one.
    bool close();
    void request();
    bool requested() const { return m_requested.load(); }
    // Waits (blocking) until requested or `timeout` passed; answers requested.
    bool wait_for(std::chrono::milliseconds timeout);

private:
    std::atomic<bool> m_requested { false };
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

// Lets the registered stop paste give way to the next take; true when a wait was registered.
bool preempt_stop_paste_for_next_take();

struct StopCanvasRequest {
    // The canvas as the stop began, kept only when it is the take's.
    std::optional<presentation::StopCanvasSnapshot> begin;
    os::StopPasteTarget target;
    std::string take_id;
    std::uint64_t capture_epoch { 0 };
    std::shared_ptr<StopPasteWaitRegistration> registration;
    std::chrono::steady_clock::time_point stopped_at;
};

struct StopCanvasWait {
    std::optional<presentation::StopCanvasSnapshot> begin;
    std::optional<presentation::StopCanvasSnapshot> final_snapshot;
    std::uint64_t wait_ms { 0 };
    bool stop_final_timeout { false };
    bool live_finals_admitted { false };
    bool preempted { false };

    // The finals are in, the begin canvas is committed text of this session
    // without preview-only words, and the final canvas did not move on nor
    // lose a word that needs terminal accounting.
    bool permits_first_delivery(std::string_view session_id) const;
    // The same without the word accounting.
    bool permits_ignoring_accounting(std::string_view session_id) const;
};

// The canvas shows committed text and no preview-only words.
bool committed_canvas(presentation::StopCanvasSnapshot const& snapshot);

// How the missing words of a canvas fared, one counter a fate.
struct WordFates {
    std::size_t superseded_by_partial { 0 };
    std::size_t admitted_into { 0 };
    std::size_t closed_by_final { 0 };
    std::size_t retained_as_evidence { 0 };
    std::size_t moved_to_pending { 0 };
    std::size_t moved_to_unmatched { 0 };
    std::size_t covered_by_committed { 0 };
    std::size_t relabeled_in_place { 0 };
    std::size_t reshaped_in_place { 0 };
    std::size_t unaccounted { 0 };

    static WordFates of(std::vector<presentation::MissingVisibleWord> const& missing);
    bool operator==(WordFates const&) const = default;
};

// The 2 s bound of the wait for the live finals.
inline constexpr std::chrono::milliseconds stop_final_wait_limit { 2000 };
inline constexpr std::string_view stop_canvas_unsettled_code = "stop_canvas_accounting_unsettled";
inline constexpr std::string_view stop_canvas_unsettled_text
    = "Recording stopped. Text and audio are retained for review; this stop projection could not authorize delivery.";

std::shared_ptr<StopCanvasRequest> begin_stop_paste(std::shared_ptr<RecordingController> controller);

boost::asio::awaitable<FrozenCanvasResult> deliver_frozen_canvas_at_stop(std::shared_ptr<RecordingController> controller,
    std::shared_ptr<StopCanvasRequest> request, streaming::ClosedTake& closed, StopTakeFlags flags,
    std::chrono::milliseconds limit = stop_final_wait_limit);

} // namespace palavo::controller
