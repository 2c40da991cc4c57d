// The interface of a Layer-1 live recogniser that the recorder lane drives.
//
// Caller order: `open` once; then any mix of `push_audio`, `commit` and
// `drain`; then `close` once; then `drain` until it returns nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <palavo/asr_session/events.h>

namespace palavo::asr_session {

class AsrSessionProvider {
public:
    virtual ~AsrSessionProvider() = default;
    virtual Layer1RefinerMode mode() const = 0;
    virtual AsrResult open(SessionInput const& input) = 0;
    // Never waits: a busy peer is backpressure.
    virtual AsrResult push_audio(std::span<float const> samples) = 0;
    // The events queued since the last call, in order.
    virtual std::vector<AsrSessionEvent> drain() = 0;
    // Ends the stream; the one call that may block (bounded by the provider's deadline).
    virtual AsrResult close() = 0;
    // Commits the stream through a capture position.
    virtual AsrResult commit(std::uint64_t position) = 0;
};

} // namespace palavo::asr_session
