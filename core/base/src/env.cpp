/*
 * Reads environment variables and splits lines of the KEY=value form. read_env tells an absent
 * variable from one that isn't valid UTF-8, while env_utf8 folds both into no value.
 */
#include <palavo/base/env.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

#include <cstdlib>

namespace palavo {

EnvText read_env(std::string_view name)
{
    // getenv needs a terminated string, which a string_view doesn't promise.
    std::string key(name);
    char const* value = std::getenv(key.c_str());
    if (!value)
        return {};
    if (!is_valid_utf8(value))
        return { EnvText::State::not_unicode, {} };
    return { EnvText::State::set, value };
}

std::optional<std::string> env_utf8(std::string_view name)
{
    auto read = read_env(name);
    if (read.state != EnvText::State::set)
        return std::nullopt;
    return std::move(read.value);
}

std::optional<EnvLine> split_env_line(std::string_view line, ExportPrefix prefix)
{
    auto text = trim(line);
    if (text.empty() || text.starts_with('#'))
        return std::nullopt;
    // Extra spaces after the prefix go with the key's trim below.
    if (prefix == ExportPrefix::strip && text.starts_with("export "))
        text.remove_prefix(7);
    // Only the first '=' splits: "A = b=c" gives key "A" and value "b=c".
    auto eq = text.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return EnvLine { trim(text.substr(0, eq)), trim(text.substr(eq + 1)) };
}

} // namespace palavo
