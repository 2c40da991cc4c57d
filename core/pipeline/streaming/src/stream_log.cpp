/*
 * Appends text to an optional log file, one timestamped line per entry. The path comes from two
 * environment settings, and without either there is no log. Each append opens the file anew and
 * reports failure only through its return value.
 */
#include <palavo/streaming/stream_log.h>

#include <fcntl.h>

#include <system_error>

#include <palavo/base/env.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/config/runtime/paths.h>

namespace palavo::streaming {

std::optional<std::filesystem::path> stream_log_path_from(std::optional<std::string> log_path, std::optional<std::string> log_switch,
    std::function<std::filesystem::path()> const& config_dir)
{
    // An explicit path beats the switch. A blank one counts as not set, so the switch is still
    // looked at.
    if (log_path) {
        auto const trimmed = trim(*log_path);
        if (!trimmed.empty())
            return std::filesystem::path(std::string(trimmed));
    }
    if (log_switch && (*log_switch == "1" || iequals_ascii(*log_switch, "true")))
        return config_dir() / "stream.log";
    return std::nullopt;
}

std::optional<std::filesystem::path> stream_log_path()
{
    return stream_log_path_from(env_utf8("PALAVO_STREAM_LOG_PATH"), env_utf8("PALAVO_STREAM_LOG"), [] { return config::config_dir(); });
}

std::string escape_stream_log_text(std::string_view text)
{
    std::string out;
    // Line breaks become visible escapes so that an entry stays on one line. Those at either end
    // are trimmed away before that.
    for (char c : trim(text)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\b')
            out += "\\b";
        else
            out += c;
    }
    return out;
}

std::string stream_log_line(std::string_view text, std::chrono::system_clock::time_point now)
{
    return "[" + format_rfc3339_ms(now) + "] " + escape_stream_log_text(text) + "\n";
}

bool append_stream_log_line(std::filesystem::path const& path, std::string_view text, std::chrono::system_clock::time_point now)
{
    std::error_code ec;
    // The error code is not checked: if the directory could not be made, opening the file fails
    // and the result is false.
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    // O_APPEND puts every write at the current end of the file, and O_NOFOLLOW refuses a path
    // whose last part is a symbolic link. The mode applies only when the file is created.
    auto file = open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!file)
        return false;
    return write_all(file->get(), stream_log_line(text, now)).has_value();
}

} // namespace palavo::streaming
