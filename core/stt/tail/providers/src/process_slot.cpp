/*
 * Lends the whisper engine of a slot to in-process tail transcription. Acquiring takes the slot
 * under the caller's control, has the model loaded and returns a lease that owns the slot's guard,
 * so the slot stays held while the lease lives. One adapter and one provider on top of it serve
 * the whole process, both built on first use.
 */
#include <palavo/stt_tail_providers/in_process.h>

#include <chrono>

#include <palavo/whisper/slot.h>

namespace palavo::stt {

namespace {

using Clock = std::chrono::steady_clock;

// Holds the slot for one call; marks it used when the call hands it back.
class SlotLease final : public TailEngineLease {
public:
    SlotLease(whisper::WhisperSlot::Guard guard, whisper::LocalWhisperEngine& engine)
        : m_guard(std::move(guard))
        , m_engine(engine)
    {
    }
    // The body runs before m_guard is destroyed, so the slot is marked while it is still held.
    ~SlotLease() override { m_guard.mark_used(); }
    whisper::LocalWhisperEngine& engine() override { return m_engine; }

private:
    whisper::WhisperSlot::Guard m_guard;
    whisper::LocalWhisperEngine& m_engine;
};

class WhisperTailEngineSlot final : public TailEngineSlot {
public:
    explicit WhisperTailEngineSlot(whisper::WhisperSlot& slot)
        : m_slot(slot)
    {
    }

    Result<std::unique_ptr<TailEngineLease>> acquire(LocalExecutionControl const& control) override
    {
        auto const started = Clock::now();
        auto guard = TRY(m_slot.acquire_controlled(control));
        auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        // Passes on the time spent waiting for the slot; a negative count becomes 0, as the
        // unsigned cast would make it huge.
        auto* engine = TRY(guard.ensure_loaded(control, waited < 0 ? 0 : std::uint64_t(waited)));
        return std::unique_ptr<TailEngineLease>(std::make_unique<SlotLease>(std::move(guard), *engine));
    }

private:
    whisper::WhisperSlot& m_slot;
};

} // namespace

std::unique_ptr<TailEngineSlot> tail_engine_slot(whisper::WhisperSlot& slot)
{
    return std::make_unique<WhisperTailEngineSlot>(slot);
}

TailEngineSlot& process_tail_engine_slot()
{
    static auto const slot = tail_engine_slot(whisper::WhisperSlot::process());
    return *slot;
}

InProcessTailProvider& InProcessTailProvider::process()
{
    // The slot's static is completed first, so at exit it outlives this provider.
    static InProcessTailProvider provider(process_tail_engine_slot());
    return provider;
}

} // namespace palavo::stt
