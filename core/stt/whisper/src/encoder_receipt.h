// The receipt logged around one run of the audio encoder for an execution
// that carries a tail observation: a started event, and exactly one finished
// event ("success", "failure", or "aborted" when a failure unwinds through it).
#pragma once

#include <palavo/stt_execution/execution_control.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace palavo::whisper {

class WhisperEncoderExecutionReceipt {
public:
    WhisperEncoderExecutionReceipt(std::shared_ptr<stt::TailExecutionObservation const> observation,
        std::string_view stage, std::uint64_t input_samples);
    ~WhisperEncoderExecutionReceipt();
    WhisperEncoderExecutionReceipt(WhisperEncoderExecutionReceipt const&) = delete;
    WhisperEncoderExecutionReceipt& operator=(WhisperEncoderExecutionReceipt const&) = delete;

    void finish(std::string_view outcome);

private:
    std::chrono::steady_clock::time_point m_started;
    std::string_view m_stage;
    std::uint64_t m_input_samples;
    std::shared_ptr<stt::TailExecutionObservation const> m_observation;
    bool m_finished { false };
};

} // namespace palavo::whisper
