// The exported functions: each converts its arguments, calls one C++
// operation and lowers the outcome into the call status.
#include <palavo/ffi.h>

#include <bit>
#include <cstring>

#include <palavo/base/crypto.h>

#include "export_calls.h"
#include "hotkeys.h"
#include "lifecycle.h"

using namespace palavo::bridge;

namespace {

// Gives `call_sync` one plain function to take as its lowering step; `lower` serves many types, so
// its bare name could not be deduced as a template argument.
PalavoBuffer lower_snapshot(PlApplicationRuntimeSnapshot const& snapshot) { return lower(snapshot); }

// The body returns a `PlResult` of the runtime snapshot; `call_sync` turns its value into a buffer
// or its error into the call status.
template<typename Body>
PalavoBuffer snapshot_call(PalavoCallStatus* status, Body body)
{
    return call_sync<PalavoBuffer>(status, body, lower_snapshot);
}

// 2147483647 bytes. Allocation, copying from bytes and reserving all apply this one limit, so a
// buffer's length fits a signed 32-bit integer on the other side.
constexpr std::uint64_t max_buffer_size = std::uint64_t(INT32_MAX);

// The new buffer counts as full: `len` equals `capacity`, so the caller overwrites the bytes in
// place. Size 0 succeeds with a null `data` pointer, which callers must not take for a failure;
// only the status tells the two apart.
PalavoBuffer allocate(std::uint64_t size, PalavoCallStatus* status)
{
    if (size > max_buffer_size) {
        set_unexpected(status, "buffer size exceeds the largest signed 32-bit length");
        return {};
    }
    set_success(status);
    PalavoBuffer buffer {};
    if (size == 0)
        return buffer;
    // The trailing parentheses zero the bytes, so a caller that reads before filling the buffer
    // sees zeros rather than leftover memory.
    buffer.data = new std::uint8_t[size]();
    buffer.capacity = size;
    buffer.len = size;
    return buffer;
}

// Shared end of the `complete` functions. `T` and `kind` must describe the same return type,
// because `kind` goes to the future while `T` decides which slot of the outcome is read here.
template<typename T>
T future_complete(std::uint64_t handle, ReturnKind kind, PalavoCallStatus* status)
{
    auto future = find_future(handle);
    if (!future) {
        set_unexpected(status, "unknown future handle");
        return T {};
    }
    // `complete` fills the status itself. With any code but success, or with no status at all, the
    // caller gets a zero value or an empty buffer.
    auto outcome = future->complete(kind, status);
    if (!status || status->code != PALAVO_CALL_SUCCESS)
        return T {};
    // Integers, Booleans and object handles share `bits`, and the cast narrows them to the C type:
    // 1 read as `int8_t` stays 1, while 255 would become -1.
    if constexpr (std::is_same_v<T, PalavoBuffer>)
        return outcome.value.buffer;
    else if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(outcome.value.real);
    else
        return static_cast<T>(outcome.value.bits);
}

// Condenses a signature text to 16 bits, so an edit to the text in `signatures.inc` nearly always
// changes the number its checksum function returns.
std::uint16_t checksum_of(std::string_view signature)
{
    auto digest = palavo::sha256(signature);
    // The first digest byte is the high one: a digest starting 0x12, 0x34 gives 0x1234, or 4660.
    return static_cast<std::uint16_t>((std::uint16_t(digest[0]) << 8) | std::uint16_t(digest[1]));
}

} // namespace

extern "C" {

uint32_t palavo_ffi_contract_version(void) { return PALAVO_FFI_CONTRACT_VERSION; }

PalavoBuffer palavo_buffer_alloc(uint64_t size, PalavoCallStatus* status) { return allocate(size, status); }

PalavoBuffer palavo_buffer_from_bytes(uint8_t const* data, uint64_t len, PalavoCallStatus* status)
{
    // A null pointer is accepted only with length 0, which yields an empty view. The size check
    // comes before the length is cast to `size_t`.
    if (len > max_buffer_size || (data == nullptr && len != 0)) {
        set_unexpected(status, "invalid byte range");
        return {};
    }
    set_success(status);
    return buffer_from(std::string_view(reinterpret_cast<char const*>(data), std::size_t(len)));
}

void palavo_buffer_free(PalavoBuffer buffer, PalavoCallStatus* status)
{
    buffer_release(buffer);
    set_success(status);
}

// The caller gives up `buffer` and goes on with the returned one. On refusal the same buffer comes
// back untouched and still has to be freed; after growth the old storage is gone and pointers into
// it dangle.
PalavoBuffer palavo_buffer_reserve(PalavoBuffer buffer, uint64_t additional, PalavoCallStatus* status)
{
    // Refusing `len` above `capacity` keeps the unsigned subtraction below from wrapping to a huge
    // amount of free room.
    if (buffer.len > buffer.capacity || additional > max_buffer_size || buffer.len + additional > max_buffer_size) {
        set_unexpected(status, "buffer size exceeds the largest signed 32-bit length");
        return buffer;
    }
    set_success(status);
    // With capacity 16 and length 10, asking for 6 more returns the same buffer; asking for 7
    // allocates a capacity of exactly 17. There is no headroom, so repeated small requests
    // reallocate each time.
    if (buffer.capacity - buffer.len >= additional)
        return buffer;
    PalavoBuffer grown {};
    grown.capacity = buffer.len + additional;
    grown.len = buffer.len;
    grown.data = new std::uint8_t[grown.capacity]();
    // An empty buffer may have null `data`, which must not be handed to `memcpy` even for zero
    // bytes.
    if (buffer.len != 0)
        std::memcpy(grown.data, buffer.data, buffer.len);
    buffer_release(buffer);
    return grown;
}

// Defines poll, complete, cancel and free for one return type. Polling an unknown handle reports
// ready at once, so the waiting side moves on to `complete` and gets the error there instead of
// waiting forever. Cancelling an unknown handle does nothing.
#define PALAVO_DEFINE_FUTURE(suffix, type, kind)                                                              \
    void palavo_future_poll_##suffix(uint64_t handle, PalavoFutureContinuation continuation, uint64_t data) \
    {                                                                                                         \
        if (auto future = find_future(handle))                                                                \
            future->poll(continuation, data);                                                                 \
        else if (continuation)                                                                                \
            continuation(data, PALAVO_FUTURE_READY);                                                          \
    }                                                                                                         \
    type palavo_future_complete_##suffix(uint64_t handle, PalavoCallStatus* status)                          \
    {                                                                                                         \
        return future_complete<type>(handle, kind, status);                                                   \
    }                                                                                                         \
    void palavo_future_cancel_##suffix(uint64_t handle)                                                       \
    {                                                                                                         \
        if (auto future = find_future(handle))                                                                \
            future->cancel();                                                                                 \
    }                                                                                                         \
    void palavo_future_free_##suffix(uint64_t handle) { free_future(handle); }

PALAVO_DEFINE_FUTURE(u8, uint8_t, ReturnKind::u8)
PALAVO_DEFINE_FUTURE(i8, int8_t, ReturnKind::i8)
PALAVO_DEFINE_FUTURE(u16, uint16_t, ReturnKind::u16)
PALAVO_DEFINE_FUTURE(i16, int16_t, ReturnKind::i16)
PALAVO_DEFINE_FUTURE(u32, uint32_t, ReturnKind::u32)
PALAVO_DEFINE_FUTURE(i32, int32_t, ReturnKind::i32)
PALAVO_DEFINE_FUTURE(u64, uint64_t, ReturnKind::u64)
PALAVO_DEFINE_FUTURE(i64, int64_t, ReturnKind::i64)
PALAVO_DEFINE_FUTURE(f32, float, ReturnKind::f32)
PALAVO_DEFINE_FUTURE(f64, double, ReturnKind::f64)
PALAVO_DEFINE_FUTURE(buffer, PalavoBuffer, ReturnKind::buffer)

void palavo_future_poll_void(uint64_t handle, PalavoFutureContinuation continuation, uint64_t data)
{
    if (auto future = find_future(handle))
        future->poll(continuation, data);
    else if (continuation)
        continuation(data, PALAVO_FUTURE_READY);
}
void palavo_future_complete_void(uint64_t handle, PalavoCallStatus* status)
{
    (void)future_complete<std::uint8_t>(handle, ReturnKind::void_, status);
}
void palavo_future_cancel_void(uint64_t handle)
{
    if (auto future = find_future(handle))
        future->cancel();
}
void palavo_future_free_void(uint64_t handle) { free_future(handle); }

#undef PALAVO_DEFINE_FUTURE

// Only the pointer is stored, so the table must outlive every use of it. The release order lets a
// thread that loads the pointer with acquire see the table's entries fully written.
void palavo_callback_init_plondeviceformatter(PalavoVTablePlOnDeviceFormatter const* vtable)
{
    on_device_formatter_table().store(vtable, std::memory_order_release);
}

// --- runtime lifecycle ---

PalavoBuffer palavo_start_application_runtime(PalavoCallStatus* status)
{
    return snapshot_call(status, [] { return start_application_runtime(); });
}

PalavoBuffer palavo_shutdown_application_runtime(PalavoCallStatus* status)
{
    return snapshot_call(status, [] { return shutdown_application_runtime(); });
}

PalavoBuffer palavo_application_runtime_snapshot(PalavoCallStatus* status)
{
    return snapshot_call(status, [] { return PlResult<PlApplicationRuntimeSnapshot>(application_runtime_snapshot()); });
}

void palavo_configure_embedded_runtime(PalavoBuffer data_directory, PalavoBuffer keychain_service, PalavoCallStatus* status)
{
    auto directory = lift_string_arg("data_directory", data_directory);
    auto service = lift_string_arg("keychain_service", keychain_service);
    if (!directory)
        return directory.error().report(status);
    if (!service)
        return service.error().report(status);
    // The operation has no value to hand back, so the lowering returns a dummy 0 that is dropped;
    // only the status matters.
    call_sync<int>(status, [&] { return configure_embedded_runtime(*directory, *service); }, [](auto const&) { return 0; });
}

uint64_t palavo_prepare_transcript_storage(void)
{
    // The Boolean travels as `i8`, so the shell must finish this future with the `i8` functions.
    // There are no arguments to lift, hence no failure to pass.
    return make_async<bool>(ReturnKind::i8, std::nullopt, [] { return prepare_transcript_storage(); },
        [](bool value) { return LoweredValue { .bits = value ? 1u : 0u }; });
}

PalavoBuffer palavo_agent_conversation_bus_path(PalavoCallStatus* status)
{
    set_success(status);
    return lower(agent_conversation_bus_path());
}

// --- PalavoHotkeys ---

uint64_t palavo_palavohotkeys_new(PalavoCallStatus* status) { return new_of<PalavoHotkeys>(status); }

uint64_t palavo_palavohotkeys_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PalavoHotkeys>(handle, status); }

void palavo_palavohotkeys_free(uint64_t handle, PalavoCallStatus* status) { free_of<PalavoHotkeys>(handle, status); }

void palavo_palavohotkeys_set_on_device_formatter(uint64_t handle, uint64_t formatter, PalavoCallStatus* status)
{
    auto self = borrow<PalavoHotkeys>("self", handle);
    if (!self)
        return self.error().report(status);
    auto callback = lift_callback("formatter", on_device_formatter_table(), formatter);
    if (!callback)
        return callback.error().report(status);
    call_sync<int>(status, [&] { return (*self)->set_on_device_formatter(std::move(*callback)); }, [](auto const&) { return 0; });
}

// There is no status parameter, so a bad `self` is passed into the future as its failure instead
// of being reported here.
uint64_t palavo_palavohotkeys_acquire_audio_read_lease(uint64_t handle)
{
    auto self = borrow<PalavoHotkeys>("self", handle);
    std::optional<ArgFailure> failure;
    if (!self)
        failure = self.error();
    // The lambda holds its own shared pointer, so the object outlives a handle freed while the
    // task is pending. That pointer is null when `failure` is set, so the body must not run then.
    // The lease comes back as a new handle in `bits`, read through the `u64` functions and later
    // given to `palavo_plaudioreadlease_free`.
    return make_async<std::shared_ptr<PlAudioReadLease>>(
        ReturnKind::u64, std::move(failure), [self = self.value_or(nullptr)] { return self->acquire_audio_read_lease(); },
        [](std::shared_ptr<PlAudioReadLease> const& lease) { return LoweredValue { .bits = issue_handle(lease), .object = true }; });
}

// --- PlAudioReadLease ---

uint64_t palavo_plaudioreadlease_clone(uint64_t handle, PalavoCallStatus* status) { return clone_of<PlAudioReadLease>(handle, status); }

void palavo_plaudioreadlease_free(uint64_t handle, PalavoCallStatus* status) { free_of<PlAudioReadLease>(handle, status); }

PalavoBuffer palavo_plaudioreadlease_root_directory(uint64_t handle, PalavoCallStatus* status)
{
    return buffer_method<PlAudioReadLease>(handle, status, &PlAudioReadLease::root_directory);
}

// Ends the lease but leaves the handle issued, so the shell still has to free it.
void palavo_plaudioreadlease_release(uint64_t handle, PalavoCallStatus* status)
{
    void_method<PlAudioReadLease>(handle, status, &PlAudioReadLease::release);
}

// --- checksums ---

#define PALAVO_SIGNATURE(symbol, text) \
    uint16_t palavo_checksum_##symbol(void) { return checksum_of(text); }
#include "signatures.inc"
#undef PALAVO_SIGNATURE

} // extern "C"
