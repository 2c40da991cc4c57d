/*
 * Compresses the bytes in memory only to learn their gzip size, and gives nullopt on failure.
 */
#include <palavo/whisper/decode_rules.h>

#include <limits>

#include <zlib.h>

namespace palavo::whisper {

std::optional<std::size_t> gzip_size(std::string_view bytes)
{
    // zlib counts input in uInt, so a longer text would be cut short by the cast below.
    if (bytes.size() > std::numeric_limits<uInt>::max())
        return std::nullopt;
    z_stream stream {};
    // 15 + 16: a gzip wrapper around a 32 KiB window.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    // deflateBound covers the worst case, so one Z_FINISH call can complete the stream.
    std::string out(deflateBound(&stream, uLong(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    auto const status = deflate(&stream, Z_FINISH);
    auto const size = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return std::size_t(size);
}

} // namespace palavo::whisper
