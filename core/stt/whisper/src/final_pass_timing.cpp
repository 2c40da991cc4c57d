/*
 * Keeps one timing record per thread; recording an acquire replaces it and zeroes the inference
 * time, so inference must be recorded afterwards.
 */
#include <palavo/whisper/final_pass_timing.h>

namespace palavo::whisper {

namespace {
thread_local FinalPassTiming thread_timing;
} // namespace

void record_engine_acquire(std::uint64_t acquire_ms, std::uint64_t load_ms, bool loaded)
{
    thread_timing = { acquire_ms, load_ms, 0, loaded };
}

void record_inference_ms(std::uint64_t ms)
{
    thread_timing.inference_ms = ms;
}

FinalPassTiming final_pass_timing()
{
    return thread_timing;
}

} // namespace palavo::whisper
