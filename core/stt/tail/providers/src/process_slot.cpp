#include <palavo/stt_tail_providers/in_process.h>

namespace palavo::stt {

namespace {

// Until the process-wide Whisper slot exists, local tail transcription has no
// engine to reach and says so.
class MissingSlot final : public TailEngineSlot {
public:
    Result<std::unique_ptr<TailEngineLease>> acquire(LocalExecutionControl const& control) override
    {
        TRY(control.check());
        return err(ErrorKind::unavailable, "Engine not initialized");
    }
};

} // namespace

TailEngineSlot& process_tail_engine_slot()
{
    static MissingSlot slot;
    return slot;
}

InProcessTailProvider& InProcessTailProvider::process()
{
    static InProcessTailProvider provider(process_tail_engine_slot());
    return provider;
}

} // namespace palavo::stt
