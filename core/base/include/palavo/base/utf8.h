#pragma once

#include <string_view>

namespace palavo {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

} // namespace palavo
