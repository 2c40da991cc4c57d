// The logging facade. Every diagnostic is an event with a level, a target naming
// the emitting module ("palavo::config") and a message with key=value fields:
//
//   log::info("palavo::config", "Saved settings to {}", path.string());
//
// Events below the active filter cost one check. Until the logging set-up
// installs writers (app/logging), events go nowhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace palavo::log {

enum class Level : unsigned char { trace, debug, info, warn, error, off };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// A filter in the directive syntax: a level ("info"), or comma-separated
// directives "target=level" and at most one bare level; a bare word
// that is not a level does not parse ("warn,palavo::audio=debug").
// The most specific matching target prefix wins; without a match the bare
// level applies, and without one the event is dropped.
class Filter {
public:
    static std::optional<Filter> parse(std::string_view expression);
    bool enabled(Level level, std::string_view target) const;
    std::string const& expression() const { return m_expression; }

private:
    struct Directive {
        std::string target;
        Level level;
    };
    std::string m_expression;
    std::optional<Level> m_default;
    std::vector<Directive> m_directives;
};

// Where formatted lines go; implemented by the logging set-up.
class Writer {
public:
    virtual ~Writer() = default;
    // `line` is the whole line without the final newline; `level_begin`/`level_end`
    // delimit the level word for colouring.
    virtual void write(Level level, std::string_view line, std::size_t level_begin, std::size_t level_end) = 0;
};

// Installs the process-wide filter and writers. Returns false (and changes
// nothing) when another installation happened first.
bool install(Filter filter, std::vector<std::shared_ptr<Writer>> writers);
bool installed();

bool enabled(Level level, std::string_view target);
// Writes one line: the message is escaped first (see `escaped`), so text from
// a peer or a file can never start a line of its own.
void emit(Level level, std::string_view target, std::string_view message);
// Writes the message as it is, line breaks included: only for the panic
// report, our own multi-line text whose outside parts the caller escaped.
void emit_report(Level level, std::string_view target, std::string_view message);

// The text with line breaks and other control characters written as escapes
// ("\n", "\r", "\x1b", "\u2028"), tabs and everything else kept.
std::string escaped(std::string_view text);

// A cap on repeated warnings about one input (one stream, one file): the
// first `limit` are admitted, later ones only counted, and the caller says
// once at the end how many it held back.
class RepeatCap {
public:
    explicit RepeatCap(std::size_t limit = 8)
        : m_limit(limit)
    {
    }
    // True while fewer than `limit` have been admitted.
    bool admit()
    {
        if (m_admitted < m_limit) {
            ++m_admitted;
            return true;
        }
        ++m_suppressed;
        return false;
    }
    std::size_t suppressed() const { return m_suppressed; }

private:
    std::size_t m_limit;
    std::size_t m_admitted { 0 };
    std::size_t m_suppressed { 0 };
};

template<typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (enabled(level, target))
        emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template<typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(Level::trace, target, format, std::forward<Args>(args)...); }
template<typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(Level::debug, target, format, std::forward<Args>(args)...); }
template<typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(Level::info, target, format, std::forward<Args>(args)...); }
template<typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(Level::warn, target, format, std::forward<Args>(args)...); }
template<typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) { log(Level::error, target, format, std::forward<Args>(args)...); }

// Formats one line: "{rfc3339 us}Z {level} {thread} {thread id} {target}: {message}".
std::string format_line(Level level, std::string_view target, std::string_view message, std::size_t* level_begin, std::size_t* level_end);

} // namespace palavo::log
