// The process environment and the lines of a .env file, read the same way
// everywhere:
//
//   if (auto value = env_utf8("LOG_LEVEL")) ...          // unset or not UTF-8: none
//   if (auto line = split_env_line(" export KEY = v ", ExportPrefix::strip)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palavo {

// A variable as the environment holds it: unset, set to bytes that are not
// UTF-8, or set to text.
struct EnvText {
    enum class State : std::uint8_t { absent, not_unicode, set };
    State state { State::absent };
    std::string value; // set only
};
EnvText read_env(std::string_view name);
// The value when the variable is set and valid UTF-8; none otherwise.
std::optional<std::string> env_utf8(std::string_view name);

// One "KEY=value" line of a .env file, split at its first "=", key and value
// each without surrounding white space. Blank lines, comments (a "#" first after
// white space) and lines without "=" give none; the key may be empty.
struct EnvLine {
    std::string_view key;
    std::string_view value;
};
enum class ExportPrefix : bool { keep, strip };
// With ExportPrefix::strip a leading "export " (after white space) is dropped first.
std::optional<EnvLine> split_env_line(std::string_view line, ExportPrefix prefix = ExportPrefix::keep);

} // namespace palavo
