/*
 * Carries memory, objects and asynchronous results across the exported C interface. Buffers are
 * heap arrays passed by value with one owner at a time, while objects and futures are numbers
 * looked up in two locked, process-wide tables. The first poll of a future runs its starter,
 * finish() stores the outcome and wakes the shell, and complete() hands that outcome out once;
 * cancel() can cut in before then. An outcome nobody collects goes through discard(), which gives
 * back its buffers and object reference. Continuations run with the future's mutex released,
 * because they may call straight back into it.
 */
#include "frame/frame.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

#include <palavo/base/guarded.h>
#include <palavo/base/utf8.h>
#include <palavo/logging/logging.h>

namespace palavo::bridge {

// Copies the bytes into an array the receiver then owns. Empty input allocates nothing and gives a
// null pointer with zero lengths, which buffer_release and buffer_view both accept.
PalavoBuffer buffer_from(std::string_view bytes)
{
    PalavoBuffer buffer {};
    if (bytes.empty())
        return buffer;
    buffer.data = new std::uint8_t[bytes.size()];
    std::memcpy(buffer.data, bytes.data(), bytes.size());
    buffer.capacity = bytes.size();
    buffer.len = bytes.size();
    return buffer;
}

PalavoBuffer buffer_from(std::vector<std::uint8_t> const& bytes)
{
    return buffer_from(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

// Matches the new[] in buffer_from and lower(); a null pointer is a no-op. The struct is a plain
// copy, so other copies of it dangle afterwards.
void buffer_release(PalavoBuffer buffer) { delete[] buffer.data; }

std::optional<std::span<std::uint8_t const>> buffer_view(PalavoBuffer const& buffer)
{
    // A length of 5 with a capacity of 4 is refused, as is a null pointer with a non-zero length.
    // Null with length zero is a valid empty buffer.
    if (buffer.len > buffer.capacity || (buffer.data == nullptr && buffer.len != 0))
        return std::nullopt;
    return std::span<std::uint8_t const>(buffer.data, std::size_t(buffer.len));
}

void set_success(PalavoCallStatus* status)
{
    if (status) {
        status->code = PALAVO_CALL_SUCCESS;
        // Overwrites the field without releasing it, so the status must not still own an error
        // buffer.
        status->error_buf = {};
    }
}

void set_error(PalavoCallStatus* status, PlError const& error)
{
    if (!status)
        return;
    status->code = PALAVO_CALL_ERROR;
    // Here the buffer holds an encoded PlError, whereas set_unexpected stores bare text without a
    // count. The reader has to look at the code before decoding it.
    status->error_buf = lower(error);
}

void set_unexpected(PalavoCallStatus* status, std::string_view text)
{
    if (!status)
        return;
    status->code = PALAVO_CALL_UNEXPECTED_ERROR;
    status->error_buf = buffer_from(text);
}

void ArgFailure::report(PalavoCallStatus* status) const
{
    if (error)
        set_error(status, *error);
    else
        set_unexpected(status, text);
}

// At top level the whole buffer is the text, with no count in front, unlike a string inside a
// record. The buffer is released on both the failing and the successful path.
Arg<std::string> lift_string_arg(std::string_view name, PalavoBuffer buffer)
{
    auto bytes = buffer_view(buffer);
    if (!bytes) {
        buffer_release(buffer);
        return std::unexpected(arg_failure(name, "buffer length exceeds its capacity"));
    }
    auto text = checked_utf8(std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
    // Possible this early because checked_utf8 has already copied the text; `bytes` must not be
    // used from here on.
    buffer_release(buffer);
    if (!text)
        return std::unexpected(arg_failure(name, text.error().message));
    return std::move(*text);
}

namespace {

// `references` counts the shell's claims on the handle, apart from the shared_ptr's own count. A
// borrowed object therefore survives the freeing of its handle until the borrower lets go.
struct HandleEntry {
    std::shared_ptr<FfiObject> object;
    std::uint64_t references { 1 };
};

// Live handles, each table under its own lock. Never destroyed: handles may
// be freed while the process exits.
template<typename Entry>
using HandleTable = Guarded<std::unordered_map<std::uint64_t, Entry>>;

HandleTable<HandleEntry>& objects()
{
    static auto* table = new HandleTable<HandleEntry>();
    return *table;
}

HandleTable<std::shared_ptr<FfiFuture>>& futures()
{
    static auto* table = new HandleTable<std::shared_ptr<FfiFuture>>();
    return *table;
}

// Object and future handles from one count, so neither kind reuses a number
// a stale copy may still hold. Even, as odd handles name shell
// implementations; 64 bits do not run out.
std::uint64_t next_handle()
{
    static std::atomic<std::uint64_t> next { 0 };
    // fetch_add returns the old value, so the handles run 2, 4, 6 and zero is not issued. Relaxed
    // order is enough: the numbers need only be distinct, and the table lock publishes the entry.
    return next.fetch_add(2, std::memory_order_relaxed) + 2;
}

} // namespace

runtime::ApplicationRuntime& application_runtime()
{
    logging::init_logging();
    return runtime::ApplicationRuntime::global();
}

// The handle starts with one reference, owned by the receiver. Issuing the same object twice gives
// two handles that are counted separately.
std::uint64_t issue_handle(std::shared_ptr<FfiObject> object)
{
    auto handle = next_handle();
    objects().with([&](auto& table) { table.insert_or_assign(handle, HandleEntry { std::move(object), 1 }); });
    return handle;
}

bool clone_handle(std::uint64_t handle)
{
    return objects().with([&](auto& table) {
        auto found = table.find(handle);
        if (found == table.end())
            return false;
        // The shell keeps using the same number; each successful clone needs one more free_handle.
        ++found->second.references;
        return true;
    });
}

bool free_handle(std::uint64_t handle)
{
    std::shared_ptr<FfiObject> last;
    bool const known = objects().with([&](auto& table) {
        auto found = table.find(handle);
        if (found == table.end())
            return false;
        if (--found->second.references == 0) {
            // Moved out before the erase so that the object's destructor does not run under the
            // table lock, where freeing another handle would lock it again.
            last = std::move(found->second.object);
            table.erase(found);
        }
        return true;
    });
    return known; // `last` is destroyed here, outside the lock
}

std::shared_ptr<FfiObject> borrow_handle(std::uint64_t handle)
{
    return objects().with([&](auto& table) {
        auto found = table.find(handle);
        // The shared_ptr is copied under the lock, so a free_handle on another thread cannot
        // destroy the object while the caller uses it.
        return found == table.end() ? nullptr : found->second.object;
    });
}

std::uint64_t issue_future(std::shared_ptr<FfiFuture> future)
{
    auto handle = next_handle();
    futures().with([&](auto& table) { table.insert_or_assign(handle, std::move(future)); });
    return handle;
}

std::shared_ptr<FfiFuture> find_future(std::uint64_t handle)
{
    return futures().with([&](auto& table) {
        auto found = table.find(handle);
        return found == table.end() ? nullptr : found->second;
    });
}

// Futures have no reference count: one call removes the handle. A thread still inside poll or
// complete holds its own shared_ptr, which delays the destruction.
void free_future(std::uint64_t handle)
{
    std::shared_ptr<FfiFuture> future;
    futures().with([&](auto& table) {
        auto found = table.find(handle);
        if (found == table.end())
            return;
        future = std::move(found->second);
        table.erase(found);
    });
    // `future` is destroyed here, outside the lock.
}

namespace {
void discard(FutureOutcome& outcome)
{
    buffer_release(outcome.error);
    buffer_release(outcome.value.buffer);
    // `bits` may also be an ordinary number that happens to equal a live handle, so the flag
    // decides whether to free it.
    if (outcome.value.object)
        free_handle(outcome.value.bits);
    outcome = {};
}
} // namespace

FfiFuture::~FfiFuture()
{
    m_task.reset(); // aborts a root task that has not finished
    // Still set only when the result was never collected, since complete() and cancel() both clear
    // it.
    if (m_outcome)
        discard(*m_outcome);
}

void FfiFuture::poll(PalavoFutureContinuation continuation, std::uint64_t data)
{
    std::unique_lock lock(m_mutex);
    // Cancelling also sets ready, so polling a cancelled future answers at once and does not run
    // the starter.
    if (m_state == State::ready || m_state == State::completed) {
        lock.unlock();
        if (continuation)
            continuation(data, PALAVO_FUTURE_READY);
        return;
    }
    // Stored under the same lock as the state check, so finish() cannot slip in between and miss
    // it. A later poll replaces an earlier continuation that has not yet been called.
    m_continuation = continuation;
    m_continuation_data = data;
    if (m_state == State::running)
        return;
    // Set before unlocking, so a second poll arriving while the starter runs does not start it
    // again.
    m_state = State::running;
    auto starter = std::move(m_starter);
    lock.unlock();

    auto started = starter();
    // An outcome without a task comes from a failed argument conversion or a failed spawn in
    // make_async.
    if (auto* outcome = std::get_if<FutureOutcome>(&started)) {
        finish(std::move(*outcome));
        return;
    }
    auto holder = std::move(std::get<std::unique_ptr<RootTaskHolder>>(started));
    auto* task = holder.get();
    {
        std::lock_guard relock(m_mutex);
        // cancel() may have run while the starter was working, when m_task was still empty and
        // there was nothing for it to abort.
        if (m_cancelled)
            return; // `holder` aborts the task as it goes
        m_task = std::move(holder);
    }
    // The future owns the task, and the task keeps this callback; a strong pointer here would form
    // a cycle and keep a freed future alive.
    task->on_finish([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        std::unique_ptr<RootTaskHolder> finished;
        FutureOutcome outcome;
        {
            std::lock_guard lock(self->m_mutex);
            // Empty once cancel() has taken the task away; there is no result left to fetch.
            if (!self->m_task)
                return;
            outcome = self->m_task->take_outcome();
        }
        self->finish(std::move(outcome));
    });
}

void FfiFuture::finish(FutureOutcome outcome)
{
    PalavoFutureContinuation continuation = nullptr;
    std::uint64_t data = 0;
    {
        std::lock_guard lock(m_mutex);
        // Nobody will collect an outcome that arrives after cancellation or a second time, so its
        // buffers and handle are given back here.
        if (m_state == State::ready || m_state == State::completed || m_cancelled) {
            discard(outcome);
            return;
        }
        m_outcome = std::move(outcome);
        m_state = State::ready;
        // Clearing the pointer as it is taken means that one poll leads to at most one call.
        continuation = std::exchange(m_continuation, nullptr);
        data = m_continuation_data;
    }
    if (continuation)
        continuation(data, PALAVO_FUTURE_READY);
}

FutureOutcome FfiFuture::complete(ReturnKind kind, PalavoCallStatus* status)
{
    std::lock_guard lock(m_mutex);
    FutureOutcome none;
    // Checked first and without changing the state, so a call with the right kind can still
    // collect the result.
    if (kind != m_kind) {
        set_unexpected(status, "future completed with the wrong return kind");
        return none;
    }
    // Must come before the state checks: a cancelled future is marked ready but has no outcome.
    if (m_cancelled) {
        if (status) {
            status->code = PALAVO_CALL_CANCELLED;
            status->error_buf = {};
        }
        return none;
    }
    if (m_state == State::completed) {
        set_unexpected(status, "future already completed");
        return none;
    }
    if (m_state != State::ready || !m_outcome) {
        set_unexpected(status, "future is not ready");
        return none;
    }
    m_state = State::completed;
    auto outcome = std::move(*m_outcome);
    m_outcome.reset();
    if (status) {
        status->code = outcome.code;
        // The status now owns the error buffer. The returned outcome carries the same pointer, so
        // the caller must not release it a second time.
        status->error_buf = outcome.error;
    }
    return outcome;
}

void FfiFuture::cancel()
{
    std::unique_ptr<RootTaskHolder> task;
    PalavoFutureContinuation continuation = nullptr;
    std::uint64_t data = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::completed || m_cancelled)
            return;
        m_cancelled = true;
        // A result that was ready but not collected is lost to cancellation, and complete() then
        // reports the cancelled code.
        if (m_outcome) {
            discard(*m_outcome);
            m_outcome.reset();
        }
        m_state = State::ready;
        task = std::move(m_task);
        continuation = std::exchange(m_continuation, nullptr);
        data = m_continuation_data;
    }
    // Aborts the task outside the lock, because its finish callback takes the same non-recursive
    // mutex.
    task.reset();
    if (continuation)
        continuation(data, PALAVO_FUTURE_READY);
}

} // namespace palavo::bridge
