// Errors are values. A fallible function returns Result<T>; the error carries a
// chain of context messages, outermost first ("create partial x: open x: No such
// file or directory"), an optional kind and the operating-system error number.
//
//   Result<std::string> read_config(std::filesystem::path const& path)
//   {
//       auto text = TRY(read_file_bounded(path, 1 << 20));
//       return text;
//   }
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace palavo {

enum class ErrorKind : unsigned char {
    other,
    not_found,
    already_exists,
    permission_denied,
    invalid_argument,
    corrupt,
    too_large,
    io,
    unavailable,
    unsupported,
    timeout,
    cancelled,
};

class [[nodiscard]] Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::other, int os_error = 0)
        : m_chain { std::move(message) }
        , m_kind(kind)
        , m_os_error(os_error)
    {
    }

    // An error made at a system call: "{context}: {strerror}", kind from errno.
    static Error from_errno(std::string_view context, int error_number);

    // Adds an outer context message; the existing chain becomes its cause.
    Error& context(std::string message) &
    {
        m_chain.insert(m_chain.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) &&
    {
        m_chain.insert(m_chain.begin(), std::move(message));
        return std::move(*this);
    }

    std::string const& message() const { return m_chain.front(); }
    std::string const& root_cause() const { return m_chain.back(); }
    std::vector<std::string> const& chain() const { return m_chain; }
    // The whole chain on one line, joined by ": ".
    std::string to_string() const;

    ErrorKind kind() const { return m_kind; }
    int os_error() const { return m_os_error; }
    bool is_not_found() const { return m_kind == ErrorKind::not_found; }
    bool is(ErrorKind kind) const { return m_kind == kind; }

private:
    std::vector<std::string> m_chain;
    ErrorKind m_kind { ErrorKind::other };
    int m_os_error { 0 };
};

template<typename T>
using Result = std::expected<T, Error>;

// return err("unknown key {}", key);
template<typename... Args>
std::unexpected<Error> err(fmt::format_string<Args...> format, Args&&... args)
{
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template<typename... Args>
std::unexpected<Error> err(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args)
{
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...), kind));
}

inline std::unexpected<Error> err(Error error) { return std::unexpected<Error>(std::move(error)); }

std::unexpected<Error> errno_error(std::string_view context, int error_number);

// Adds context to a failed result; a success passes through.
template<typename T>
Result<T> with_context(Result<T>&& result, std::string message)
{
    if (!result)
        result.error().context(std::move(message));
    return std::move(result);
}

} // namespace palavo

template<>
struct fmt::formatter<palavo::Error> : fmt::formatter<std::string_view> {
    auto format(palavo::Error const& error, format_context& ctx) const
    {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};

// Evaluates a Result; on error returns it from the enclosing function, else
// yields the value (GCC statement expression, as SerenityOS does it).
#define TRY(expression)                                                   \
    ({                                                                    \
        auto&& _palavo_try_result = (expression);                         \
        if (!_palavo_try_result) [[unlikely]]                             \
            return std::unexpected(std::move(_palavo_try_result).error()); \
        std::move(_palavo_try_result).value();                            \
    })

// Like TRY, but adds an outer context message (fmt arguments) on the way up.
#define TRY_CONTEXT(expression, ...)                                                  \
    ({                                                                                \
        auto&& _palavo_try_result = (expression);                                     \
        if (!_palavo_try_result) [[unlikely]]                                         \
            return std::unexpected(                                                   \
                std::move(_palavo_try_result).error().context(fmt::format(__VA_ARGS__))); \
        std::move(_palavo_try_result).value();                                        \
    })

// Asserts success; a failure is a bug and panics with the error.
#define MUST(expression)                                                                    \
    ({                                                                                      \
        auto&& _palavo_must_result = (expression);                                          \
        if (!_palavo_must_result) [[unlikely]]                                              \
            ::palavo::panic(fmt::format("MUST failed: {}", _palavo_must_result.error()));   \
        std::move(_palavo_must_result).value();                                             \
    })

#include <palavo/base/panic.h>
