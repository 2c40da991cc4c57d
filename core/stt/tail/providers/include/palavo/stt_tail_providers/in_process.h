// The in-process tail provider: screens the window with the voice-activity
// detector, skips decoding when it holds no speech, otherwise decodes the
// whole window with the process's Whisper engine (reached only through the
// engine slot), measures word timings and maps everything onto the capture
// clock. Every execution logs a started and a finished receipt.
//
//   InProcessTailProvider provider(slot);
//   auto payload = TRY(provider.transcribe_controlled(request, pcm, control));
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/stt_tail/contracts.h>
#include <palavo/whisper/engine.h>

namespace palavo::whisper {
class WhisperSlot;
}

namespace palavo::stt {

// Use of the loaded engine for one call; dropping it hands the engine back
// (and marks it used now).
class TailEngineLease {
public:
    virtual ~TailEngineLease() = default;
    virtual whisper::LocalWhisperEngine& engine() = 0;
};

// The one engine of the process, behind its slot.
class TailEngineSlot {
public:
    virtual ~TailEngineSlot() = default;
    // Waits while another user holds the engine, checking `control` between
    // polls (a failed check ends the wait with its error); loads the
    // configured model when none is loaded.
    virtual Result<std::unique_ptr<TailEngineLease>> acquire(LocalExecutionControl const& control) = 0;
};

// A Whisper slot as a TailEngineSlot: acquisition waits with the control and
// loads the configured model when the slot is empty.
std::unique_ptr<TailEngineSlot> tail_engine_slot(whisper::WhisperSlot& slot);
// The process-wide Whisper slot as a TailEngineSlot.
TailEngineSlot& process_tail_engine_slot();

class InProcessTailProvider {
public:
    explicit InProcessTailProvider(TailEngineSlot& slot)
        : m_slot(&slot)
    {
    }

    // The provider over the process slot.
    static InProcessTailProvider& process();

    // Fails with "local execution cancelled or drain deadline expired" when
    // the control is cancelled or past its deadline at any of its checks,
    // including while waiting for the slot.
    Result<TailProviderPayload> transcribe_controlled(TailProviderRequest const& request, std::span<float const> pcm,
        LocalExecutionControl const& control);

private:
    TailEngineSlot* m_slot;
};

// One transcript segment (seconds from the window start) on the capture
// clock: an offset is 0 for a time that is not finite or not above 0, and at
// most the PCM length; the end is never before the start; both stay inside
// the request range.
TimedTailSegment map_in_process_segment(TailProviderRequest const& request, std::size_t pcm_len,
    pipeline::TranscriptSegment const& segment, TailSegmentGrain grain);

// Segments that are not ordered, non-empty and inside the request range are
// all dropped (with a warning) when the text is not blank, so the payload
// carries the text without timings; otherwise returned as they are.
std::vector<TimedTailSegment> coarsen_invalid_in_process_segments(TailProviderRequest const& request,
    std::string_view text, std::vector<TimedTailSegment> segments);

} // namespace palavo::stt
