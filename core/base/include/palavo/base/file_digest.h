// SHA-256 of a file's content, read from an open descriptor in pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo {

// Lower-case hexadecimal SHA-256 of everything left to read from `fd`, read
// `piece` bytes at a time; `name` is used in messages.
Result<std::string> sha256_hex_of_fd(int fd, std::string_view name, std::size_t piece = 64 * 1024);

} // namespace palavo
