// Calls into a shell listener whose methods return nothing and declare no
// error: a missing table or any status but success is the shell's fault,
// logged at warn and otherwise ignored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <palavo/base/log.h>

#include "frame/frame.h"

namespace palavo::bridge {

// `call(table, out_return, status)` makes the one call of `method`.
template<typename VTable, typename Call>
void call_listener(HostCallback<VTable> const& handle, std::string_view log_target, std::string_view listener,
    std::string_view method, Call&& call)
{
    auto const* table = handle.table();
    if (!table) {
        log::warn(log_target, "{} callback is not registered", listener);
        return;
    }
    std::uint8_t ignored = 0;
    PalavoCallStatus status { PALAVO_CALL_SUCCESS, {} };
    call(*table, &ignored, &status);
    if (status.code == PALAVO_CALL_SUCCESS)
        return;
    buffer_release(status.error_buf);
    log::warn(log_target, "{} {} reported an undeclared status code={}", listener, method, int(status.code));
}

// Inside a host listener (its callback handle is `m_handle`, the file's
// `log_target` in scope): the call of `method`, when the shell filled that
// slot, with the handle and the arguments, which are made only then (a buffer
// argument belongs to the call).
#define PALAVO_LISTENER_CALL(listener, method, ...)                                                                          \
    PALAVO_LISTENER_CALL_AT(log_target, listener, method __VA_OPT__(, ) __VA_ARGS__)
// The same, its warnings logged under `target`.
#define PALAVO_LISTENER_CALL_AT(target, listener, method, ...)                                                               \
    call_listener(*m_handle, target, listener, #method, [&](auto const& t, void* out, PalavoCallStatus* status) {             \
        if (t.method)                                                                                                        \
            t.method(m_handle->handle() __VA_OPT__(, ) __VA_ARGS__, out, status);                                            \
    })

// A string argument of a listener call (the call takes the buffer).
inline PalavoBuffer text_arg(std::string const& value) { return buffer_from(std::string_view(value)); }

// One line on standard error, flushed at once.
inline void write_stderr(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace palavo::bridge
