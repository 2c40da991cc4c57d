#include <palavo/base/file_digest.h>

#include <cerrno>

#include <unistd.h>

#include <fmt/format.h>

#include <palavo/base/crypto.h>

namespace palavo {

Result<std::string> sha256_hex_of_fd(int fd, std::string_view name, std::size_t piece)
{
    Sha256 hash;
    std::string buffer(piece, '\0');
    for (;;) {
        auto const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(fmt::format("read {}", name), errno);
        }
        if (n == 0)
            break;
        hash.update(std::string_view(buffer.data(), std::size_t(n)));
    }
    return to_hex(hash.finish());
}

} // namespace palavo
