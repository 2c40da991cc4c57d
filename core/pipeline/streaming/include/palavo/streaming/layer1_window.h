// The window planner of the Layer-1 refinements: fixed-length windows at a
// fixed stride over the capture, offered one at a time until accounted, the
// last one shortened to the end of the capture.
//
//   CaptureWindowPlan plan(session, epoch, 9 * rate, 3 * rate);
//   if (auto window = plan.next_due(head, capture_ended)) { ...; plan.account(*window); }
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <palavo/acoustic_ledger/identity.h>

namespace palavo::streaming {

using ledger::TailSampleRange;

class CaptureWindowPlan {
public:
    CaptureWindowPlan(std::string session_id, std::uint64_t capture_epoch, std::uint64_t window_samples, std::uint64_t stride_samples);

    void observe_head(std::uint64_t head, bool capture_ended);
    std::optional<TailSampleRange> next_due(std::uint64_t head, bool capture_ended);
    void account(TailSampleRange const& window);
    // The next next_due offers the current window again instead of moving on.
    void request_reoffer() { m_reoffer = true; }

    // Offers a bounded word trial's window as the window offered (accounting
    // it then leaves the cursor where it was). Refused (false) while a window
    // is offered; when the window is empty, longer than one window, or ends
    // beyond the head (the final head once closed, else the largest head
    // seen, raised to `capture_head`); when a trial was taken already in the
    // same window-length bucket of that head; or, once closed, when the window
    // starts more than one window length before the final head.
    bool offer_trial(TailSampleRange const& window, std::uint64_t capture_head);

    bool finished() const { return m_finished; }
    bool closed() const { return m_final_head.has_value(); }
    std::uint64_t cursor() const { return m_cursor; }
    std::uint64_t window_length() const { return m_length; }
    bool offers_window() const { return m_offered.has_value(); }

private:
    std::string m_session_id;
    std::uint64_t m_capture_epoch;
    std::uint64_t m_length;
    std::uint64_t m_stride;
    std::uint64_t m_cursor { 0 };
    std::uint64_t m_last_end { 0 };
    std::uint64_t m_max_head { 0 };
    std::optional<std::uint64_t> m_final_head;
    bool m_finished { false };
    bool m_reoffer { false };
    std::optional<TailSampleRange> m_offered;
    // The offered window is a trial's; the window-length buckets of the heads that had one.
    bool m_trial_mark { false };
    std::set<std::uint64_t> m_trial_buckets;
};

} // namespace palavo::streaming
