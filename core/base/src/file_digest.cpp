/*
 * Hashes a descriptor from its current offset to the end, holding one buffer of piece bytes, which
 * must not be zero.
 */
#include <palavo/base/file_digest.h>

#include <palavo/base/crypto.h>
#include <palavo/base/read_up_to.h>

namespace palavo {

Result<std::string> sha256_hex_of_fd(int fd, std::string_view name, std::size_t piece)
{
    Sha256 hash;
    std::string buffer(piece, '\0');
    while (auto const n = TRY(read_once(fd, buffer.data(), buffer.size(), name)))
        hash.update(std::string_view(buffer.data(), n));
    return to_hex(hash.finish());
}

} // namespace palavo
