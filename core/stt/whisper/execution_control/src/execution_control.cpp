/*
 * Stops running work through state that copies of a control reach by shared pointer. cancel() sets
 * an atomic flag and set_drain_deadline() stores a time under a mutex; check() turns either one
 * into the same cancelled error. Nothing here resets the flag, so a cancel is permanent, while a
 * deadline can be moved or removed.
 */
#include <palavo/stt_execution/execution_control.h>

#include <palavo/base/crypto.h>

namespace palavo::stt {

TailExecutionObservation TailExecutionObservation::make(TailRequestIdentity identity,
    std::uint64_t source_input_samples, std::uint32_t source_sample_rate_hz, std::uint64_t vad_selected_samples)
{
    return { uuid_v4(), std::move(identity), source_input_samples, source_sample_rate_hz, vad_selected_samples };
}

LocalExecutionControl::LocalExecutionControl()
    : m_cancelled(std::make_shared<std::atomic<bool>>(false))
    , m_deadline(std::make_shared<Deadline>())
{
}

Result<void> LocalExecutionControl::check() const
{
    if (m_cancelled->load(std::memory_order_seq_cst))
        return err(ErrorKind::cancelled, "{}", local_execution_stopped_message);
    // Takes a copy under the lock, so the clock is read and compared after the mutex is released.
    auto deadline = drain_deadline();
    if (deadline && Clock::now() >= *deadline)
        return err(ErrorKind::cancelled, "{}", local_execution_stopped_message);
    return {};
}

void LocalExecutionControl::cancel()
{
    m_cancelled->store(true, std::memory_order_seq_cst);
}

bool LocalExecutionControl::is_cancelled() const
{
    return m_cancelled->load(std::memory_order_seq_cst);
}

void LocalExecutionControl::set_drain_deadline(std::optional<Clock::time_point> deadline)
{
    std::lock_guard lock(m_deadline->mutex);
    m_deadline->at = deadline;
}

std::optional<LocalExecutionControl::Clock::time_point> LocalExecutionControl::drain_deadline() const
{
    std::lock_guard lock(m_deadline->mutex);
    return m_deadline->at;
}

void LocalExecutionControl::set_observation(std::shared_ptr<TailExecutionObservation const> observation)
{
    // Replaces only this object's pointer and takes no lock, so attach it before other threads use
    // this same object.
    m_observation = std::move(observation);
}

} // namespace palavo::stt
