/*
 * Reduces the ledger's pending recoveries and the speech progress figures to one small status
 * code, and reports it only when it differs noticeably from the last report. emit gathers the
 * inputs, speech_integrity_state ranks them, and the last report sent is kept so that the next
 * call can compare with it and continue its sequence.
 */
#include <palavo/streaming/speech_integrity.h>

#include <algorithm>

#include <palavo/streaming/speech_progress.h>

namespace palavo::streaming {

std::uint8_t speech_integrity_state(SpeechIntegrityInputs const& in)
{
    // The order of these tests is the precedence: a pending recovery outranks everything, even
    // unarmed progress, and unarmed progress hides any debt.
    if (in.pending_recoveries > 0)
        return in.recovery_waits_for_whisper ? 4 : 5;
    if (!in.progress_armed)
        return 0;
    if (in.debt_ms >= speech_integrity_overdue_ms)
        return 3;
    return in.spoken && in.apple_words_observed ? 2 : 1;
}

void SpeechIntegrityEmitter::emit(EngineEventSender const& sink, ledger::AcousticLedger const& ledger, SpeechProgress const* progress,
    std::string_view session_id, std::uint64_t capture_epoch, std::uint32_t rate)
{
    SpeechIntegrityInputs in;
    auto const pending = ledger.pending_text_recoveries(session_id, capture_epoch);
    in.pending_recoveries = pending.size();
    auto const& frontiers = ledger.state().frontiers;
    // One pending occurrence with Whisper among its open producers is enough. An occurrence that
    // has no frontier counts as not waiting.
    in.recovery_waits_for_whisper = std::ranges::any_of(pending, [&](ledger::OccurrenceIdentity const& occurrence) {
        auto it = frontiers.find(occurrence);
        if (it == frontiers.end())
            return false;
        auto const open = it->second.open_producers();
        return std::ranges::find(open, ledger::ObservationProducer::Whisper) != open.end();
    });
    if (progress) {
        in.progress_armed = progress->measured() && rate != 0 && progress->rate() == rate;
        in.spoken = progress->worker_flag();
        in.apple_words_observed = !progress->apple_words().empty();
        in.debt_ms = progress->debt_ms(rate);
    }

    pipeline::SpeechIntegrity report;
    report.session_id = std::string(session_id);
    report.capture_epoch = capture_epoch;
    report.speech_debt_ms = in.debt_ms;
    report.pending_text_recoveries = in.pending_recoveries;
    report.integrity_status = speech_integrity_state(in);
    report.debt_flag = in.progress_armed && in.spoken;
    // Debt is compared in steps of 100 ms: going from 1210 to 1290 sends nothing, going from 1290
    // to 1300 does.
    if (m_last && m_last->integrity_status == report.integrity_status && m_last->pending_text_recoveries == report.pending_text_recoveries
        && m_last->speech_debt_ms / 100 == report.speech_debt_ms / 100 && m_last->debt_flag == report.debt_flag)
        return;
    // The number advances only for reports that are sent, so suppressed ones leave no gap.
    report.sequence = m_last ? m_last->sequence + 1 : 1;
    m_last = report;
    sink.send(pipeline::events::IntegrityReport { std::move(report) });
}

} // namespace palavo::streaming
