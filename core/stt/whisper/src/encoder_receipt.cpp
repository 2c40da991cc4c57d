/*
 * Logs a started event when the receipt is constructed and one finished event when finish is
 * called or, failing that, when the receipt is destroyed. Both events carry the same execution,
 * session and sample identifiers, so they can be paired in the log.
 */
#include "encoder_receipt.h"

#include <palavo/base/log.h>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper";
constexpr std::uint64_t encoder_rate_hz = 16000;

std::uint64_t duration_ms(std::uint64_t samples, std::uint64_t rate)
{
    // Multiplying before dividing keeps the milliseconds: 24,000 samples at 16,000 Hz give 1500.
    // The result is rounded down, and an unknown rate of 0 gives 0.
    return rate == 0 ? 0 : samples * 1000 / rate;
}

} // namespace

// The observation must not be null, as it is dereferenced unchecked. The stage is kept as a view
// and read again in finish, so its text must outlive the receipt.
WhisperEncoderExecutionReceipt::WhisperEncoderExecutionReceipt(
    std::shared_ptr<stt::TailExecutionObservation const> observation, std::string_view stage,
    std::uint64_t input_samples)
    : m_started(std::chrono::steady_clock::now())
    , m_stage(stage)
    , m_input_samples(input_samples)
    , m_observation(std::move(observation))
{
    auto const& o = *m_observation;
    auto const& range = o.identity.range;
    log::info(log_target,
        "Whisper encoder invocation started: event=whisper_encoder_invocation_started execution_id={} "
        "encoder_stage={} session_id={} capture_epoch={} request_id={} sample_start={} sample_end={} "
        "source_input_samples={} source_sample_rate_hz={} source_input_duration_ms={} vad_selected_samples={} "
        "vad_sample_rate_hz={} vad_selected_duration_ms={} encoder_input_samples={} encoder_input_sample_rate_hz={} "
        "encoder_input_duration_ms={}",
        o.execution_id, m_stage, range.session, range.capture_epoch, o.identity.request_id, range.sample_start,
        range.sample_end, o.source_input_samples, o.source_sample_rate_hz,
        duration_ms(o.source_input_samples, o.source_sample_rate_hz), o.vad_selected_samples, o.source_sample_rate_hz,
        duration_ms(o.vad_selected_samples, o.source_sample_rate_hz), m_input_samples, encoder_rate_hz,
        duration_ms(m_input_samples, encoder_rate_hz));
}

void WhisperEncoderExecutionReceipt::finish(std::string_view outcome)
{
    if (m_finished)
        return;
    // Set before logging, so that the first outcome wins and the destructor does not log a second
    // event even if this log call throws.
    m_finished = true;
    auto const& o = *m_observation;
    auto const& range = o.identity.range;
    auto const elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started).count();
    log::info(log_target,
        "Whisper encoder invocation finished: event=whisper_encoder_invocation_finished execution_id={} "
        "encoder_stage={} session_id={} capture_epoch={} request_id={} sample_start={} sample_end={} "
        "encoder_input_samples={} encoder_input_sample_rate_hz={} encoder_input_duration_ms={} elapsed_ms={} "
        "outcome={}",
        o.execution_id, m_stage, range.session, range.capture_epoch, o.identity.request_id, range.sample_start,
        range.sample_end, m_input_samples, encoder_rate_hz, duration_ms(m_input_samples, encoder_rate_hz), elapsed,
        outcome);
}

WhisperEncoderExecutionReceipt::~WhisperEncoderExecutionReceipt()
{
    // Reached without a finish only when a failure unwinds through the run.
    try {
        // Does nothing after an explicit finish.
        finish("aborted");
    } catch (...) {
        // A destructor must not throw while another failure unwinds.
    }
}

} // namespace palavo::whisper
