// How long the calling thread's last Whisper slot acquisition waited, loaded
// and inferred; written per thread, read for diagnostics.
#pragma once

#include <cstdint>

namespace palavo::whisper {

struct FinalPassTiming {
    std::uint64_t engine_acquire_ms { 0 }; // waiting for the slot
    std::uint64_t model_load_ms { 0 };     // 0 unless this acquisition loaded the model
    std::uint64_t inference_ms { 0 };      // set by the file path; reset by each acquisition
    bool loaded { false };

    bool operator==(FinalPassTiming const&) const = default;
};

// Starts the thread's record for a new acquisition (inference back to 0).
void record_engine_acquire(std::uint64_t acquire_ms, std::uint64_t load_ms, bool loaded);
void record_inference_ms(std::uint64_t ms);
FinalPassTiming final_pass_timing();

} // namespace palavo::whisper
