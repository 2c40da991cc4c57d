// The calling frame behind every exported function: buffers, call statuses,
// object handles, argument lifting, callback tables and futures. Each export
// is a shim: lift the arguments, call one C++ function returning PlResult<T>,
// lower the value or the error into the status. Nothing throws across it.
#pragma once

#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/ffi.h>
#include <palavo/runtime/application_runtime.h>

#include "frame/codec.h"
#include "frame/types.h"

namespace palavo::bridge {

// --- buffers ---

PalavoBuffer buffer_from(std::vector<std::uint8_t> const& bytes);
PalavoBuffer buffer_from(std::string_view bytes);
void buffer_release(PalavoBuffer buffer);
// The bytes of a buffer the shell passed in; none when its fields are inconsistent.
std::optional<std::span<std::uint8_t const>> buffer_view(PalavoBuffer const& buffer);

// --- statuses ---

void set_success(PalavoCallStatus* status);
void set_error(PalavoCallStatus* status, PlError const& error);
void set_unexpected(PalavoCallStatus* status, std::string_view text);

// A failed argument conversion: a PlError when the conversion produced one,
// otherwise the text "Failed to convert arg '{name}':\n{reason}".
struct ArgFailure {
    std::optional<PlError> error;
    std::string text;

    void report(PalavoCallStatus* status) const;
};

template<typename T>
using Arg = std::expected<T, ArgFailure>;

inline ArgFailure arg_failure(std::string_view name, std::string_view reason)
{
    return ArgFailure { std::nullopt, fmt::format("Failed to convert arg '{}':\n{}", name, reason) };
}

// A top-level Boolean argument: the byte 0 or 1.
inline Arg<bool> lift_bool_arg(std::string_view name, std::int8_t value)
{
    if (value != 0 && value != 1)
        return std::unexpected(arg_failure(name, "unexpected byte for Boolean"));
    return value == 1;
}

// A top-level string argument: its bytes, valid UTF-8. Takes the buffer.
Arg<std::string> lift_string_arg(std::string_view name, PalavoBuffer buffer);

// A top-level compound argument. Takes the buffer.
template<typename T>
Arg<T> lift_arg(std::string_view name, PalavoBuffer buffer)
{
    auto bytes = buffer_view(buffer);
    if (!bytes) {
        buffer_release(buffer);
        return std::unexpected(arg_failure(name, "buffer length exceeds its capacity"));
    }
    auto value = lift_bytes<T>(*bytes);
    buffer_release(buffer);
    if (!value)
        return std::unexpected(arg_failure(name, value.error().message));
    return std::move(*value);
}

template<typename T>
PalavoBuffer lower(T const& value)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return buffer_from(std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        // Bytes go straight into the returned buffer: one copy, as memcpy does it.
        ByteWriter count;
        count.put_count(value.size());
        PalavoBuffer buffer {};
        buffer.capacity = buffer.len = 4 + value.size();
        buffer.data = new std::uint8_t[buffer.len];
        std::memcpy(buffer.data, count.bytes().data(), 4);
        if (!value.empty())
            std::memcpy(buffer.data + 4, value.data(), value.size());
        return buffer;
    } else {
        return buffer_from(lower_bytes(value));
    }
}

// --- objects ---

// An exported object: the handle is a number the registry never issues twice
// (not the object's address, which the allocator reuses at once); the
// registry holds the handle's references, so a handle the library never
// issued, or one already freed, is refused instead of followed.
class FfiObject {
public:
    virtual ~FfiObject() = default;
};

std::uint64_t issue_handle(std::shared_ptr<FfiObject> object);
// Adds a reference; false for an unknown handle.
bool clone_handle(std::uint64_t handle);
// Drops a reference; the last one destroys the object. False for an unknown handle.
bool free_handle(std::uint64_t handle);
std::shared_ptr<FfiObject> borrow_handle(std::uint64_t handle);

template<typename T>
Arg<std::shared_ptr<T>> borrow(std::string_view name, std::uint64_t handle)
{
    auto object = std::dynamic_pointer_cast<T>(borrow_handle(handle));
    if (!object)
        return std::unexpected(arg_failure(name, fmt::format("unknown object handle {}", handle)));
    return object;
}

// --- synchronous calls ---

// Runs `body` (which returns PlResult<T>) and lowers its outcome into
// `status`; returns the lowered value or the zero value.
template<typename Lowered, typename Body, typename Lower>
Lowered call_sync(PalavoCallStatus* status, Body&& body, Lower&& lower_value)
{
    auto result = body();
    if (!result) {
        set_error(status, result.error());
        return Lowered {};
    }
    set_success(status);
    if constexpr (std::is_void_v<typename decltype(result)::value_type>)
        return Lowered {};
    else
        return lower_value(*result);
}

// The process's application runtime, with logging and the panic report set up
// first: a shell may call a runtime export before it builds any object, and
// the runtime logs from its first use (the worker-count setting, the start).
runtime::ApplicationRuntime& application_runtime();

// --- futures ---

enum class ReturnKind : std::uint8_t { u8, i8, u16, i16, u32, i32, u64, i64, f32, f64, buffer, void_ };

struct LoweredValue {
    std::uint64_t bits { 0 };
    double real { 0 };
    PalavoBuffer buffer {};
    // `bits` is an object handle issued for the shell: a value never
    // completed gives that reference back.
    bool object { false };
};

struct FutureOutcome {
    std::int8_t code { PALAVO_CALL_SUCCESS };
    PalavoBuffer error {};
    LoweredValue value;
};

// Holds the root task of a polled future; destroying it aborts the task.
class RootTaskHolder {
public:
    virtual ~RootTaskHolder() = default;
    virtual FutureOutcome take_outcome() = 0;
    virtual void on_finish(std::move_only_function<void()> callback) = 0;
};

class FfiFuture : public std::enable_shared_from_this<FfiFuture> {
public:
    // Called on the first poll: either an outcome at once, or the holder of
    // the spawned root task.
    using Starter = std::move_only_function<std::variant<FutureOutcome, std::unique_ptr<RootTaskHolder>>()>;

    FfiFuture(ReturnKind kind, Starter starter)
        : m_kind(kind)
        , m_starter(std::move(starter))
    {
    }
    ~FfiFuture();

    void poll(PalavoFutureContinuation continuation, std::uint64_t data);
    FutureOutcome complete(ReturnKind kind, PalavoCallStatus* status);
    void cancel();

private:
    void finish(FutureOutcome outcome);

    enum class State : std::uint8_t { created, running, ready, completed };
    ReturnKind const m_kind;
    std::mutex m_mutex;
    State m_state { State::created };
    bool m_cancelled { false };
    Starter m_starter;
    std::unique_ptr<RootTaskHolder> m_task;
    std::optional<FutureOutcome> m_outcome;
    PalavoFutureContinuation m_continuation { nullptr };
    std::uint64_t m_continuation_data { 0 };
};

std::uint64_t issue_future(std::shared_ptr<FfiFuture> future);
std::shared_ptr<FfiFuture> find_future(std::uint64_t handle);
void free_future(std::uint64_t handle);

template<typename T, typename Lower>
class TypedRootTask final : public RootTaskHolder {
public:
    TypedRootTask(runtime::AbortOnDropTask<PlResult<T>> task, Lower lower)
        : m_task(std::move(task))
        , m_lower(std::move(lower))
    {
    }
    FutureOutcome take_outcome() override
    {
        FutureOutcome outcome;
        auto joined = m_task.take();
        if (!joined) {
            outcome.code = PALAVO_CALL_ERROR;
            outcome.error = lower(from_runtime_failure(runtime::join_error(joined.error())));
        } else if (!*joined) {
            outcome.code = PALAVO_CALL_ERROR;
            outcome.error = lower(joined->error());
        } else if constexpr (!std::is_void_v<T>) {
            outcome.value = m_lower(**joined);
        }
        return outcome;
    }
    void on_finish(std::move_only_function<void()> callback) override { m_task.on_finish(std::move(callback)); }

private:
    runtime::AbortOnDropTask<PlResult<T>> m_task;
    Lower m_lower;
};

// An asynchronous export: records a conversion failure, or on the first poll
// spawns `make_operation()` (an awaitable of PlResult<T>) as a root task of
// the application runtime; `lower_value` turns its value into the lowered form.
template<typename T, typename MakeOperation, typename Lower>
std::uint64_t make_async(ReturnKind kind, std::optional<ArgFailure> failure, MakeOperation make_operation, Lower lower_value)
{
    auto starter = [failure = std::move(failure), make_operation = std::move(make_operation),
                       lower_value = std::move(lower_value)]() mutable -> std::variant<FutureOutcome, std::unique_ptr<RootTaskHolder>> {
        if (failure) {
            FutureOutcome outcome;
            if (failure->error) {
                outcome.code = PALAVO_CALL_ERROR;
                outcome.error = lower(*failure->error);
            } else {
                outcome.code = PALAVO_CALL_UNEXPECTED_ERROR;
                outcome.error = buffer_from(std::string_view(failure->text));
            }
            return outcome;
        }
        auto task = application_runtime().spawn(make_operation());
        if (!task) {
            FutureOutcome outcome;
            outcome.code = PALAVO_CALL_ERROR;
            outcome.error = lower(from_runtime_failure(task.error()));
            return outcome;
        }
        return std::make_unique<TypedRootTask<T, Lower>>(std::move(*task), std::move(lower_value));
    };
    return issue_future(std::make_shared<FfiFuture>(kind, std::move(starter)));
}

// --- callback interfaces ---

// A shell implementation behind an odd handle; dropping it calls slot 0.
template<typename VTable>
class HostCallback {
public:
    HostCallback(std::atomic<VTable const*> const& table, std::uint64_t handle)
        : m_table(table)
        , m_handle(handle)
    {
    }
    HostCallback(HostCallback const&) = delete;
    HostCallback& operator=(HostCallback const&) = delete;
    ~HostCallback()
    {
        if (auto const* table = m_table.load(std::memory_order_acquire); table && table->free)
            table->free(m_handle);
    }
    VTable const* table() const { return m_table.load(std::memory_order_acquire); }
    std::uint64_t handle() const { return m_handle; }

private:
    std::atomic<VTable const*> const& m_table;
    std::uint64_t m_handle;
};

// The base of a library object that forwards to a shell implementation: it
// holds that implementation's handle.
template<typename VTable>
class HostBound {
public:
    explicit HostBound(std::shared_ptr<HostCallback<VTable>> handle)
        : m_handle(std::move(handle))
    {
    }

protected:
    std::shared_ptr<HostCallback<VTable>> m_handle;
};

template<typename VTable>
Arg<std::shared_ptr<HostCallback<VTable>>> lift_callback(std::string_view name, std::atomic<VTable const*> const& table,
    std::uint64_t handle)
{
    // Even handles name library-side implementations; none of this interface exist.
    if (handle % 2 == 0)
        return std::unexpected(arg_failure(name, fmt::format("unknown callback handle {}", handle)));
    if (!table.load(std::memory_order_acquire))
        return std::unexpected(arg_failure(name, "callback interface not registered"));
    return std::make_shared<HostCallback<VTable>>(table, handle);
}

} // namespace palavo::bridge
