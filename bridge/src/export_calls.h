// The entry and exit every exported function shares: a handle's new, clone
// and free, the borrowed `self`, and an outcome lowered into the call status.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "frame/frame.h"

namespace palavo::bridge {

// A new object of the exported type, behind a handle of its own.
template<typename T>
uint64_t new_of(PalavoCallStatus* status)
{
    set_success(status);
    return issue_handle(std::make_shared<T>());
}

template<typename T>
uint64_t clone_of(uint64_t handle, PalavoCallStatus* status)
{
    if (!borrow<T>("self", handle) || !clone_handle(handle)) {
        set_unexpected(status, "Failed to convert arg 'self':\nunknown object handle");
        return 0;
    }
    set_success(status);
    return handle;
}

template<typename T>
void free_of(uint64_t handle, PalavoCallStatus* status)
{
    if (!borrow<T>("self", handle) || !free_handle(handle))
        return set_unexpected(status, "Failed to convert arg 'self':\nunknown object handle");
    set_success(status);
}

// The object behind `handle`, or null with the refusal in `status`.
template<typename T>
std::shared_ptr<T> self_of(uint64_t handle, PalavoCallStatus* status)
{
    auto self = borrow<T>("self", handle);
    if (!self) {
        self.error().report(status);
        return nullptr;
    }
    return *self;
}

// Lifts are checked in argument order; the first failure is reported.
template<typename... Args>
bool all_lifted(PalavoCallStatus* status, Args const&... args)
{
    bool ok = true;
    ((ok && !args ? (args.error().report(status), ok = false) : false), ...);
    return ok;
}

// The first failure among lifted values, in argument order.
template<typename... Args>
std::optional<ArgFailure> first_failure_of(Args const&... args)
{
    std::optional<ArgFailure> failure;
    ((failure = failure ? failure : (args ? std::nullopt : std::optional<ArgFailure>(args.error()))), ...);
    return failure;
}

// A finished task's value as the shell reads it: nothing, a buffer, a Boolean.
inline LoweredValue no_value(auto const&...) { return {}; }
inline LoweredValue as_buffer(auto const& value) { return LoweredValue { .buffer = lower(value) }; }
inline LoweredValue as_bool(bool value) { return LoweredValue { .bits = value ? 1u : 0u }; }

struct LowerAny {
    template<typename T>
    PalavoBuffer operator()(T const& value) const
    {
        return lower(value);
    }
};

// Runs `body` (returning PlResult<T>) and lowers its value.
template<typename Body>
PalavoBuffer buffer_call(PalavoCallStatus* status, Body body)
{
    return call_sync<PalavoBuffer>(status, body, LowerAny {});
}

inline void report_failure(PalavoCallStatus* status, PlError const& error) { set_error(status, error); }
// A failure the interface does not declare travels as text.
inline void report_failure(PalavoCallStatus* status, std::string const& text) { set_unexpected(status, text); }

template<typename T>
PalavoBuffer buffer_result(PalavoCallStatus* status, T const& value)
{
    set_success(status);
    return lower(value);
}
template<typename T, typename E>
PalavoBuffer buffer_result(PalavoCallStatus* status, std::expected<T, E> const& result)
{
    if (!result) {
        report_failure(status, result.error());
        return {};
    }
    return buffer_result(status, *result);
}

inline void void_result(PalavoCallStatus* status, PlResult<void> const& result)
{
    if (!result)
        return set_error(status, result.error());
    set_success(status);
}

template<typename T>
T scalar_result(PalavoCallStatus* status, T value)
{
    set_success(status);
    return value;
}

// Runs `body(self, values...)` (a member of `T` or a function of it) once
// `self` and every lifted argument hold;
// the first failure in argument order is the one reported.
template<typename T, typename Body, typename... Lifted>
PalavoBuffer buffer_method(uint64_t handle, PalavoCallStatus* status, Body body, Lifted const&... lifted)
{
    auto self = borrow<T>("self", handle);
    if (!all_lifted(status, self, lifted...))
        return {};
    return buffer_result(status, std::invoke(body, **self, *lifted...));
}

// The same for a function of the module, with no `self`.
template<typename Body, typename... Lifted>
PalavoBuffer buffer_function(PalavoCallStatus* status, Body body, Lifted const&... lifted)
{
    if (!all_lifted(status, lifted...))
        return {};
    return buffer_result(status, body(*lifted...));
}

template<typename T, typename Body, typename... Lifted>
void void_method(uint64_t handle, PalavoCallStatus* status, Body body, Lifted const&... lifted)
{
    auto self = borrow<T>("self", handle);
    if (!all_lifted(status, self, lifted...))
        return;
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, T&, decltype(*lifted)...>>) {
        std::invoke(body, **self, *lifted...);
        set_success(status);
    } else {
        void_result(status, std::invoke(body, **self, *lifted...));
    }
}

template<typename T>
constexpr bool is_expected = false;
template<typename T, typename E>
constexpr bool is_expected<std::expected<T, E>> = true;

// A scalar result crosses as `R`: a Boolean as the byte 0 or 1.
template<typename R, typename T, typename Body, typename... Lifted>
R scalar_method(uint64_t handle, PalavoCallStatus* status, Body body, Lifted const&... lifted)
{
    auto self = borrow<T>("self", handle);
    if (!all_lifted(status, self, lifted...))
        return 0;
    auto value = std::invoke(body, **self, *lifted...);
    if constexpr (is_expected<decltype(value)>) {
        if (!value) {
            report_failure(status, value.error());
            return 0;
        }
        return scalar_result(status, R(*value));
    } else {
        return scalar_result(status, R(value));
    }
}

} // namespace palavo::bridge
