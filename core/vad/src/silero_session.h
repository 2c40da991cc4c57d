// The process-wide ONNX Runtime session of the Silero model. Private to the
// area: ONNX Runtime headers stay out of public headers.
#pragma once

#include <array>
#include <span>

#include <palavo/base/error.h>

namespace palavo::vad {

struct SileroStep {
    float probability;
    std::array<float, 256> state;
};

class SileroSession {
public:
    static constexpr std::size_t input_values = 576;
    static constexpr std::size_t state_values = 256;

    // The published session, built on first use from the embedded model.
    // Later calls return the same one; a failed build is returned and retried
    // by the next call.
    static Result<SileroSession*> shared();

    // Runs one window (context followed by new samples) with the given state;
    // validates the outputs. Serialised by the session mutex.
    virtual Result<SileroStep> run(std::span<float const, input_values> input,
        std::span<float const, state_values> state) = 0;

protected:
    virtual ~SileroSession() = default;
};

} // namespace palavo::vad
