// Reading a stream whose size is not known in advance (standard input, a
// socket), with a bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo {

// Reads a pipe, socket or file until its end or until `limit` bytes have
// come, whichever is first, retrying interrupted reads: a caller that refuses
// more than N bytes asks for N + 1. A read error (a socket's time-out among
// them) names `name`.
Result<std::string> read_up_to(int fd, std::size_t limit, std::string_view name);

// One read of at most `size` bytes, retried when interrupted: how many came,
// 0 at the end. An error is "read {name}", or "read" with no name.
Result<std::size_t> read_once(int fd, char* data, std::size_t size, std::string_view name);

} // namespace palavo
