/*
 * Cuts a growing capture into windows of m_length samples whose starts lie m_stride apart, handing
 * out one at a time. next_due offers a window and repeats that same offer until account receives
 * an equal one, which moves the cursor on or finishes the plan. Once the capture ends its head is
 * frozen, and what is left becomes a shorter last window. offer_trial puts an extra window into
 * the same single slot without moving the cursor.
 */
#include <palavo/streaming/layer1_window.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace palavo::streaming {

CaptureWindowPlan::CaptureWindowPlan(std::string session_id, std::uint64_t capture_epoch, std::uint64_t window_samples, std::uint64_t stride_samples)
    : m_session_id(std::move(session_id))
    , m_capture_epoch(capture_epoch)
    , m_length(window_samples)
    , m_stride(stride_samples)
{
}

void CaptureWindowPlan::observe_head(std::uint64_t head, bool capture_ended)
{
    m_max_head = std::max(m_max_head, head);
    if (capture_ended && !m_final_head)
        m_final_head = m_max_head;
}

std::optional<TailSampleRange> CaptureWindowPlan::next_due(std::uint64_t head, bool capture_ended)
{
    if (m_reoffer)
        return m_offered;
    if (m_finished)
        return std::nullopt;
    observe_head(head, capture_ended);
    if (m_offered)
        return m_offered;
    auto const max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t start = m_cursor;
    std::uint64_t end = m_cursor > max - m_length ? max : m_cursor + m_length;
    std::uint64_t const limit = m_final_head ? *m_final_head : m_max_head;
    if (end > limit) {
        if (!m_final_head)
            return std::nullopt;
        // With length 10 and stride 5, an end at 15 leaves nothing new after window 5 to 15, so
        // the plan finishes; an end at 18 still yields 10 to 18.
        if (m_cursor >= *m_final_head || (m_last_end > 0 && m_last_end >= *m_final_head)) {
            m_finished = true;
            return std::nullopt;
        }
        end = *m_final_head;
    }
    if (end > start) {
        m_offered = TailSampleRange { m_session_id, m_capture_epoch, start, end };
        return m_offered;
    }
    if (m_final_head)
        m_finished = true;
    return std::nullopt;
}

void CaptureWindowPlan::account(TailSampleRange const& window)
{
    if (!m_offered || !(*m_offered == window))
        return;
    m_offered.reset();
    // A trial only frees the slot: the cursor and m_last_end stay put, so the regular sequence
    // resumes where it was.
    if (std::exchange(m_trial_mark, false))
        return;
    if (m_reoffer) {
        m_reoffer = false;
        return;
    }
    bool const full = window.sample_end - window.sample_start == m_length;
    if (!full) {
        m_finished = true;
        return;
    }
    auto const max = std::numeric_limits<std::uint64_t>::max();
    m_cursor = m_cursor > max - m_stride ? max : m_cursor + m_stride;
    m_last_end = window.sample_end;
    if (m_final_head && window.sample_end == *m_final_head)
        m_finished = true;
}

bool CaptureWindowPlan::offer_trial(TailSampleRange const& window, std::uint64_t capture_head)
{
    if (m_length == 0 || m_offered)
        return false;
    if (!m_final_head)
        m_max_head = std::max(m_max_head, capture_head);
    std::uint64_t const head = m_final_head ? *m_final_head : m_max_head;
    if (window.sample_end <= window.sample_start || window.sample_end > head || window.sample_end - window.sample_start > m_length)
        return false;
    // One trial is allowed per m_length of head: with length 10, heads 30 to 39 share bucket 3.
    // The zero check above keeps this division defined.
    std::uint64_t const bucket = head / m_length;
    if (m_trial_buckets.contains(bucket))
        return false;
    if (m_final_head && *m_final_head - window.sample_start > m_length)
        return false;
    m_trial_buckets.insert(bucket);
    m_trial_mark = true;
    m_offered = window;
    return true;
}

} // namespace palavo::streaming
