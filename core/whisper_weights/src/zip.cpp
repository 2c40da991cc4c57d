/*
 * Indexes a zip archive held in memory and unpacks single members on request. from_bytes finds the
 * end record, walks the central directory it points to, and stores the members together with the
 * bytes. read then looks a name up in that list, follows its offset to the local header,
 * decompresses and verifies. Sizes and checksums come from the central directory, and read relies
 * on the limits from_bytes has put on them. Nothing is cached, so each read decompresses again.
 */
#include <palavo/whisper_weights/zip.h>

#include <cstring>

#include <zlib.h>
#include <zstd.h>

namespace palavo::weights {

namespace {

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t method_zstd = 93;

// Does no bounds check of its own: the caller must know that two bytes exist at this position, or
// four for le32.
std::uint16_t le16(std::string_view b, std::size_t at)
{
    return std::uint16_t(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8));
}

std::uint32_t le32(std::string_view b, std::size_t at)
{
    return std::uint32_t(le16(b, at)) | (std::uint32_t(le16(b, at + 2)) << 16);
}

} // namespace

Result<ZipArchive> ZipArchive::from_bytes(std::string bytes)
{
    std::string_view b = bytes;
    // 22 bytes is the end record without a comment, and thus the smallest archive. The scan below
    // subtracts the same number.
    if (b.size() < 22)
        return err(ErrorKind::corrupt, "zip archive is too short");
    // The end-of-central-directory record sits within the last 22 + 65535 bytes.
    std::size_t eocd = std::string_view::npos;
    std::size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
    // Searches backwards, as the record is followed only by its comment. The decrement happens
    // after the test, so the first position tried is size - 22 and the last is lowest itself: 100
    // bytes start at 78.
    for (std::size_t at = b.size() - 22 + 1; at-- > lowest;) {
        if (le32(b, at) == 0x06054b50) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string_view::npos)
        return err(ErrorKind::corrupt, "zip end of central directory not found");
    auto entries = le16(b, eocd + 10);
    auto dir_size = le32(b, eocd + 12);
    auto dir_offset = le32(b, eocd + 16);
    // These all-ones values mark fields whose real content is in a zip64 record.
    if (entries == 0xffff || dir_offset == 0xffffffff)
        return err(ErrorKind::unsupported, "zip64 archives are not supported");
    // Widened to 64 bits because the sum of two 32-bit fields could wrap and pass.
    if (std::uint64_t(dir_offset) + dir_size > eocd)
        return err(ErrorKind::corrupt, "zip central directory lies outside the archive");

    ZipArchive archive;
    std::size_t at = dir_offset;
    for (unsigned i = 0; i < entries; ++i) {
        // The fixed part of an entry is 46 bytes and must end before the end record, which keeps
        // the field reads below within the bytes.
        if (at + 46 > eocd || le32(b, at) != 0x02014b50)
            return err(ErrorKind::corrupt, "zip central directory entry {} is malformed", i);
        Member member;
        auto flags = le16(b, at + 8);
        member.method = le16(b, at + 10);
        member.crc32 = le32(b, at + 16);
        member.compressed_size = le32(b, at + 20);
        member.size = le32(b, at + 24);
        auto name_length = le16(b, at + 28);
        auto extra_length = le16(b, at + 30);
        auto comment_length = le16(b, at + 32);
        member.local_header_offset = le32(b, at + 42);
        // The three variable parts are checked before the name is copied, and their sum is also
        // the step to the next entry.
        if (at + 46 + name_length + extra_length + comment_length > eocd)
            return err(ErrorKind::corrupt, "zip central directory entry {} is malformed", i);
        member.name = std::string(b.substr(at + 46, name_length));
        if (flags & 0x1)
            return err(ErrorKind::unsupported, "zip member {} is encrypted", member.name);
        // Besides refusing zip64, this keeps the sizes below 2^32 - 1, so the uInt casts in read
        // lose nothing.
        if (member.compressed_size == 0xffffffff || member.size == 0xffffffff
            || member.local_header_offset == 0xffffffff)
            return err(ErrorKind::unsupported, "zip64 archives are not supported");
        archive.m_members.push_back(std::move(member));
        at += 46 + name_length + extra_length + comment_length;
    }
    // Moved last, since the view b refers to these bytes throughout the walk. Members hold offsets
    // and copied names, not views, so they stay valid after the move.
    archive.m_bytes = std::move(bytes);
    return archive;
}

bool ZipArchive::contains(std::string_view name) const
{
    for (auto const& member : m_members)
        if (member.name == name)
            return true;
    return false;
}

Result<std::string> ZipArchive::read(std::string_view name, std::size_t max_bytes) const
{
    Member const* found = nullptr;
    // The first match wins if a name occurs twice; members() still lists both.
    for (auto const& member : m_members)
        if (member.name == name) {
            found = &member;
            break;
        }
    if (!found)
        return err(ErrorKind::not_found, "zip member {} not found", name);
    auto const& m = *found;
    // Tested before any output is allocated. Each method below must yield exactly m.size bytes, so
    // the limit bounds the result too.
    if (m.size > max_bytes)
        return err(ErrorKind::too_large, "zip member {} size {} exceeds the {}-byte limit", name, m.size, max_bytes);
    std::string_view b = m_bytes;
    auto at = m.local_header_offset;
    if (at + 30 > b.size() || le32(b, at) != 0x04034b50)
        return err(ErrorKind::corrupt, "zip member {} has a malformed local header", name);
    // The name and extra lengths are taken from the local header, as its extra field may differ in
    // length from the one in the central directory.
    auto data_at = at + 30 + le16(b, at + 26) + le16(b, at + 28);
    if (data_at + m.compressed_size > b.size())
        return err(ErrorKind::corrupt, "zip member {} lies outside the archive", name);
    auto compressed = b.substr(data_at, m.compressed_size);

    std::string out;
    if (m.method == method_stored) {
        if (m.compressed_size != m.size)
            return err(ErrorKind::corrupt, "zip member {} has inconsistent sizes", name);
        out = std::string(compressed);
    } else if (m.method == method_deflate) {
        out.resize(m.size);
        z_stream stream {};
        // Negative window bits select raw deflate, since zip members carry no zlib header or
        // trailer.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return err(ErrorKind::other, "zip member {}: inflate initialisation failed", name);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        stream.avail_in = uInt(compressed.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = uInt(out.size());
        // One call must finish the stream, because the input is complete and the output has its
        // declared size. A stream that would produce more does not reach Z_STREAM_END; one that
        // produces less fails the size comparison.
        int rc = inflate(&stream, Z_FINISH);
        auto produced = stream.total_out;
        inflateEnd(&stream);
        if (rc != Z_STREAM_END || produced != m.size)
            return err(ErrorKind::corrupt, "zip member {} does not inflate to its declared size", name);
    } else if (m.method == method_zstd) {
        out.resize(m.size);
        // Output beyond the declared size comes back as an error code, so only a shorter result
        // needs the separate comparison.
        auto produced = ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size());
        if (ZSTD_isError(produced) || produced != m.size)
            return err(ErrorKind::corrupt, "zip member {} does not decompress to its declared size", name);
    } else {
        return err(ErrorKind::unsupported, "zip member {} uses unsupported compression method {}", name, m.method);
    }
    // The checksum covers the unpacked bytes, so it also catches damage in stored members, which
    // pass through no decoder.
    auto crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, reinterpret_cast<Bytef const*>(out.data()), uInt(out.size()));
    if (std::uint32_t(crc) != m.crc32)
        return err(ErrorKind::corrupt, "zip member {} fails its CRC check", name);
    return out;
}

} // namespace palavo::weights
