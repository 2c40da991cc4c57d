// Where strict JSON reading stopped in a text, for readers whose refusals
// end " at line L column C". Heavy (nlohmann/json): source files only.
//
//   auto at = json::failure_position(text, &root, refused_value);
//   err("{} at line {} column {}", message, at.line, at.column);
#pragma once

#include <cstddef>
#include <string_view>

#include <palavo/base/json.h>

namespace palavo::json {

// Where reading a text stopped, for messages that end " at line L column C"
// (the line counted from 1, the column the bytes before the stop on that
// line): the byte at which the text stopped parsing (a syntax error, a key
// repeated in one object, nesting past `max_depth`); else the end of `node`,
// a value of `root` parsed from this text that a reader refused; else the
// end of the text. Worked out again from the text, so a reader pays for it
// only when it fails.
struct TextPosition {
    std::size_t line { 1 };
    std::size_t column { 0 };
};
TextPosition failure_position(std::string_view text, Json const* root = nullptr, Json const* node = nullptr, std::size_t max_depth = 64);

} // namespace palavo::json
