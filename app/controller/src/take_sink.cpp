/*
 * Passes a take's engine events to the presentation emitter and then to an optional external sink,
 * and on the way measures how much text arrived after a stop gave up waiting. That measurement is
 * a LateFinalReceipt: begin opens it, settle supplies the text delivered at the timeout,
 * note_final supplies the late text, and whichever comes second triggers the log line. The receipt
 * is shared, so the event path takes its mutex before using it. Two helpers derive the
 * transcription profile from the settings and describe it.
 */
#include <palavo/controller/take_sink.h>

#include <palavo/base/log.h>
#include <palavo/controller/context_bucket.h>
#include <palavo/presentation/presentation_emitter.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::controller";

// Splits on ASCII white space. The words are views into the argument, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (at < text.size()) {
        while (at < text.size() && space(text[at]))
            ++at;
        auto const start = at;
        while (at < text.size() && !space(text[at]))
            ++at;
        if (at > start)
            words.push_back(text.substr(start, at - start));
    }
    return words;
}

} // namespace

void LateFinalReceipt::begin(std::string take_id, std::uint64_t capture_epoch, SteadyTime stopped_at)
{
    *this = LateFinalReceipt {};
    // The receipt was reset just before, so nothing from an earlier take can complete this one.
    m_take_id = std::move(take_id);
    m_capture_epoch = capture_epoch;
    m_stopped_at = stopped_at;
}

void LateFinalReceipt::settle(std::string_view take_id, bool timed_out, std::string delivered)
{
    // A settlement for another take, or one arriving before begin, is ignored.
    if (m_done || m_take_id != take_id)
        return;
    // A stop that settled in time has no late text to measure, so the receipt closes without a log
    // line.
    if (!timed_out) {
        m_done = true;
        return;
    }
    m_bound_text = std::move(delivered);
    (void)emit_if_ready();
}

bool LateFinalReceipt::note_final(std::string_view text, SteadyTime now)
{
    // Only the first late final after a stop is kept.
    if (m_done || m_late_text || !m_stopped_at)
        return false;
    auto const elapsed = now - *m_stopped_at;
    // The cast drops fractions: 1999 ms counts as 1 second and is refused, 2000 ms is accepted.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < std::chrono::seconds(2))
        return false;
    m_late_text = std::string(text);
    m_late_after_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return true;
}

std::optional<std::size_t> LateFinalReceipt::emit_if_ready()
{
    // Needs both texts, in whichever order they came, and reports once per begin.
    if (m_done || !m_bound_text || !m_late_text || !m_take_id)
        return std::nullopt;
    auto const after = late_final_words_after_bound(*m_bound_text, *m_late_text);
    log::info(log_target, "stop canvas late final receipt take_id={} late_final_words_after_bound={} late_final_after_bound_ms={}",
        *m_take_id, after, m_late_after_ms.value_or(0));
    m_done = true;
    return after;
}

// Counts the late words outside the longest common subsequence. The bound "a b c" and the late "a
// b x c d" share three words, so the result is 5 - 3 = 2.
std::size_t late_final_words_after_bound(std::string_view bound, std::string_view late)
{
    auto const bound_text = strip_markers_for_delivery(bound);
    auto const late_text = strip_markers_for_delivery(late);
    auto const a = words_of(bound_text);
    auto const b = words_of(late_text);
    // One row of the longest-common-subsequence table at a time.
    std::vector<std::size_t> previous(b.size() + 1, 0);
    std::vector<std::size_t> current(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : std::max(previous[j], current[j - 1]);
        // After the swap, previous holds the finished row. Index 0 stays zero in both rows, and
        // the rest of current is overwritten in the next pass.
        std::swap(previous, current);
    }
    return b.size() - previous[b.size()];
}

TakeExternalEventSink::TakeExternalEventSink(LateFinalReceiptHandle receipt, std::shared_ptr<presentation::PresentationEmitter> emitter,
    std::shared_ptr<pipeline::EventSink> external, std::function<SteadyTime()> clock)
    : m_receipt(std::move(receipt))
    , m_emitter(std::move(emitter))
    , m_external(std::move(external))
    , m_clock(std::move(clock))
{
}

Result<void> TakeExternalEventSink::on_consultation_completed(pipeline::CompletedConsultationPresentation const& completion)
{
    // Without an emitter this reports an error, whereas events are simply not presented.
    if (!m_emitter)
        return err("{}", pipeline::presentation_owner_unavailable);
    return m_emitter->on_consultation_completed(completion);
}

pipeline::PresentationWait TakeExternalEventSink::wait_presentation_published(std::string_view session_id, std::uint64_t capture_epoch)
{
    // The error comes wrapped in a wait that is already complete, so a caller does not hang.
    if (!m_emitter)
        return pipeline::ready_presentation_wait(err("{}", pipeline::presentation_owner_unavailable));
    return m_emitter->wait_presentation_published(session_id, capture_epoch);
}

void TakeExternalEventSink::on_capture_opened(std::string_view session_id, std::uint64_t capture_epoch)
{
    if (m_emitter)
        m_emitter->on_capture_opened(session_id, capture_epoch);
    if (m_external)
        m_external->on_capture_opened(session_id, capture_epoch);
}

void TakeExternalEventSink::on_event(pipeline::EngineEvent const& event)
{
    // The emitter goes first, so the external sink hears of an event after the presentation has
    // handled it.
    if (m_emitter)
        m_emitter->on_event(event);
    if (auto const* final = event.get_if<pipeline::events::UtteranceFinal>(); final && m_receipt) {
        // The lock ends with this block and is not held while the external sink runs.
        std::lock_guard lock(m_receipt->mutex);
        if (m_receipt->receipt.note_final(final->text, m_clock()))
            (void)m_receipt->receipt.emit_if_ready();
    }
    if (!m_external)
        return;
    if (m_emitter)
        m_emitter->with_active_presentation([&] { m_external->on_event(event); });
    else
        m_external->on_event(event);
}

streaming::TranscriptionProfile transcription_profile(config::RuntimeSettingsSnapshot const& snapshot, bool assistive)
{
    auto const& settings = snapshot.settings;
    streaming::TranscriptionProfile profile;
    profile.overlay_enabled = snapshot.config.transcription_overlay_enabled;
    profile.buffer_delay_ms = settings.buffer_delay_ms.value_or(280);
    profile.typing_cps = settings.typing_cps.value_or(90.0f);
    profile.emit_words_max = settings.emit_words_max.value_or(2);
    profile.buffered_interim_sec = settings.buffered_interim_sec.value_or(1.2f);
    // Replaces even a configured interval: with no overlay and no assistive take, a setting of 0.5
    // still becomes 8 seconds.
    if (!assistive && !profile.overlay_enabled)
        profile.buffered_interim_sec = 8.0f;
    return profile;
}

std::string describe(streaming::TranscriptionProfile const& profile)
{
    return fmt::format("overlay={} buffer_delay_ms={} typing_cps={} emit_words_max={} buffered_interim_sec={}", profile.overlay_enabled ? 1 : 0,
        profile.buffer_delay_ms, profile.typing_cps, profile.emit_words_max, profile.buffered_interim_sec);
}

} // namespace palavo::controller
