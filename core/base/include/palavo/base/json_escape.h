#pragma once

#include <string>
#include <string_view>

namespace palavo::json {

// Appends `text` as a JSON string literal, as nlohmann's serializer writes
// one: the quote, the backslash and the control characters escaped
// ("\u00xx" in lower case but for the five short forms), every other byte as
// it is. Whether ill-formed UTF-8 may pass is the caller's to decide.
void append_json_string(std::string& out, std::string_view text);

} // namespace palavo::json
