// Reading a known stretch of a file at an offset, whatever the kernel's
// short and interrupted reads.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/types.h>
#include <unistd.h>

namespace palavo {

// `count`: the bytes that came, fewer than asked when the file ended or a read
// failed; `error`: the errno of the read that failed, 0 when none did.
struct PositionalRead {
    std::size_t count { 0 };
    int error { 0 };
};

// Reads `size` bytes at `offset` with pread, again after an interrupted or a
// short read, until all came, the file ended or a read failed.
inline PositionalRead pread_all(int fd, void* data, std::size_t size, std::uint64_t offset)
{
    auto* out = static_cast<char*>(data);
    PositionalRead read;
    while (read.count < size) {
        auto const n = ::pread(fd, out + read.count, size - read.count, off_t(offset + read.count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            read.error = errno;
        if (n <= 0)
            break;
        read.count += std::size_t(n);
    }
    return read;
}

} // namespace palavo
