// A small reader of zip archives held in memory (NumPy .npz files): stored,
// deflate and zstd members, CRC-checked, with a bound on every member's size.
// No zip64, no encryption, no multi-disk archives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::weights {

class ZipArchive {
public:
    struct Member {
        std::string name;
        std::uint16_t method { 0 };
        std::uint32_t crc32 { 0 };
        std::uint64_t compressed_size { 0 };
        std::uint64_t size { 0 };
        std::uint64_t local_header_offset { 0 };
    };

    // Parses the central directory; the bytes are kept by the archive.
    static Result<ZipArchive> from_bytes(std::string bytes);

    std::vector<Member> const& members() const { return m_members; }
    bool contains(std::string_view name) const;
    // Extracts one member; a member larger than `max_bytes` is refused.
    Result<std::string> read(std::string_view name, std::size_t max_bytes) const;

private:
    std::string m_bytes;
    std::vector<Member> m_members;
};

} // namespace palavo::weights
