/*
 * Describes the tensors of a weight file without loading their data, writes such files, and
 * converts between half and single floats. Reading opens the path, checks that it is a regular
 * file, then reads the length, the JSON and the file size through one descriptor. Each JSON entry
 * is checked alone by parse_entry; afterwards the entries are checked together, so that their
 * ranges tile the data section exactly. The writer assigns offsets in list order, which gives the
 * contiguous layout the reader demands. The float conversions work on bit patterns and depend on
 * nothing else here.
 */
#include <palavo/whisper_weights/safetensors.h>

#include <palavo/base/enum_names.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/pread_all.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace palavo::weights {

using nlohmann::json;

namespace {

// In the order of `DType`.
constexpr std::string_view dtype_names[] = { "F16", "F32", "I64" };

} // namespace

std::string_view dtype_name(DType dtype) { return enum_name(dtype_names, dtype, "?"); }

// parse_entry divides by this result, so an enumerator added to DType needs a case here; the 0 at
// the end would make that division invalid.
std::size_t dtype_size(DType dtype)
{
    switch (dtype) {
    case DType::f16:
        return 2;
    case DType::f32:
        return 4;
    case DType::i64:
        return 8;
    }
    return 0;
}

namespace {

// Reads exactly `size` bytes at `offset`; a short file yields `short_error`.
Result<void> pread_exact(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::string const& context,
    std::string const& short_error)
{
    // A system error keeps its errno, while a read that merely ends early is reported as a corrupt
    // file. The error is tested first because the count may be short in that case too.
    auto const read = pread_all(fd, buffer, size, offset);
    if (read.error != 0)
        return errno_error(context, read.error);
    if (read.count < size)
        return std::unexpected(Error(short_error, ErrorKind::corrupt).context(context));
    return {};
}

// Checks what one entry can show by itself: dtype, name, shape and the length of its byte range.
// Whether the range fits the file and its neighbours is left to read_header_from_fd.
Result<TensorEntry> parse_entry(std::string const& name, json const& value)
{
    if (!value.is_object())
        return err(ErrorKind::corrupt, "invalid tensor entry {}", name);
    auto dtype_it = value.find("dtype");
    if (dtype_it == value.end() || !dtype_it->is_string())
        return err(ErrorKind::corrupt, "tensor {} has no dtype", name);
    auto const& dtype_text = dtype_it->get_ref<std::string const&>();
    TensorEntry entry;
    entry.name = name;
    // The alignment heads are the one integer tensor; every weight is a float.
    auto const dtype = enum_named<DType>(dtype_names, dtype_text);
    // The two comparisons must agree, so this refuses an I64 weight as well as an F32
    // "alignment_heads". An unknown dtype text stops at the first test, before the optional is
    // dereferenced.
    if (!dtype || (*dtype == DType::i64) != (name == "alignment_heads"))
        return err(ErrorKind::unsupported, "unsupported Whisper tensor dtype {} for {}", dtype_text, name);
    entry.dtype = *dtype;
    if (name.ends_with(".scales") || name.ends_with(".biases"))
        return err(ErrorKind::unsupported, "quantized Whisper companion tensor refused: {}", name);

    auto shape_it = value.find("shape");
    if (shape_it == value.end() || !shape_it->is_array())
        return err(ErrorKind::corrupt, "tensor {} has no shape", name);
    std::uint64_t count = 1;
    for (auto const& dim : *shape_it) {
        // The JSON library stores non-negative integers as unsigned, so this refuses negative
        // numbers, fractions such as 80.0, strings, and integers too large for 64 bits, which it
        // parses as floating point.
        if (!dim.is_number_unsigned())
            return err(ErrorKind::corrupt, "tensor {} has an invalid shape", name);
        auto size = dim.get<std::uint64_t>();
        entry.shape.push_back(size);
        // Tests by division before multiplying, since a wrapped product could match a small byte
        // range.
        if (size != 0 && count > UINT64_MAX / size)
            return err(ErrorKind::corrupt, "tensor {} shape overflows", name);
        count *= size;
    }
    // Any zero dimension ends here. An empty shape array does not: its count stays 1, which
    // describes a scalar.
    if (count == 0)
        return err(ErrorKind::corrupt, "tensor {} has an empty shape", name);
    entry.element_count = count;
    auto element_size = dtype_size(entry.dtype);
    if (count > UINT64_MAX / element_size)
        return err(ErrorKind::corrupt, "tensor {} byte size overflows", name);
    auto byte_size = count * element_size;

    auto offsets_it = value.find("data_offsets");
    if (offsets_it == value.end() || !offsets_it->is_array() || offsets_it->size() != 2)
        return err(ErrorKind::corrupt, "tensor {} has invalid data_offsets", name);
    auto const& begin = (*offsets_it)[0];
    auto const& end = (*offsets_it)[1];
    if (!begin.is_number_unsigned())
        return err(ErrorKind::corrupt, "tensor {} has invalid start offset", name);
    if (!end.is_number_unsigned())
        return err(ErrorKind::corrupt, "tensor {} has invalid end offset", name);
    entry.begin = begin.get<std::uint64_t>();
    entry.end = end.get<std::uint64_t>();
    // The order test comes first so that the subtraction cannot wrap. An F16 tensor of shape [80,
    // 3] has 240 elements, so its range must be 480 bytes long, for example [0, 480].
    if (entry.end < entry.begin || entry.end - entry.begin != byte_size)
        return err(ErrorKind::corrupt, "tensor {} byte range does not match its shape/dtype", name);
    return entry;
}

Result<SafetensorsHeader> read_header_from_fd(int fd, std::string const& path_text)
{
    unsigned char length_bytes[8];
    TRY(pread_exact(fd, length_bytes, 8, 0, fmt::format("read safetensors header length from {}", path_text),
        fmt::format("truncated safetensors file: {}", path_text)));
    // Assembles the little-endian length from its highest byte down, independent of the host's
    // byte order.
    std::uint64_t header_length = 0;
    for (int i = 7; i >= 0; --i)
        header_length = (header_length << 8) | length_bytes[i];
    // Must come before the allocation below, which is sized by this number from the file.
    if (header_length == 0 || header_length > safetensors_header_limit)
        return err(ErrorKind::corrupt, "invalid safetensors header length in {}", path_text);

    std::string text(header_length, '\0');
    TRY(pread_exact(fd, text.data(), header_length, 8, fmt::format("read safetensors header from {}", path_text),
        fmt::format("truncated safetensors file: {}", path_text)));

    json header;
    try {
        // The parser throws on malformed text; the exception is turned into a corrupt error here
        // so that callers see only Result failures.
        header = json::parse(text);
    } catch (json::exception const& e) {
        return std::unexpected(
            Error(e.what(), ErrorKind::corrupt).context(fmt::format("parse safetensors header from {}", path_text)));
    }
    if (!header.is_object())
        return err(ErrorKind::corrupt, "safetensors header is not an object: {}", path_text);

    SafetensorsHeader result;
    result.header_length = header_length;
    result.data_offset = 8 + header_length;

    if (auto meta = header.find("__metadata__"); meta != header.end() && !meta->is_null()) {
        if (!meta->is_object())
            return err(ErrorKind::corrupt, "invalid safetensors __metadata__ in {}", path_text);
        for (auto const& [key, value] : meta->items()) {
            if (!value.is_string())
                return err(ErrorKind::corrupt, "invalid safetensors __metadata__ in {}", path_text);
            result.metadata.emplace(key, value.get<std::string>());
        }
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("inspect {}", path_text), errno);
    // The size comes from the open descriptor, and the test below keeps the subtraction for
    // data_length from wrapping should the file have become shorter since the header was read.
    auto file_size = std::uint64_t(st.st_size);
    if (file_size < 8 + header_length)
        return err(ErrorKind::corrupt, "truncated safetensors file: {}", path_text);
    result.data_length = file_size - 8 - header_length;

    // The JSON object iterates in key order, which is what puts the tensors in name order.
    for (auto const& [name, value] : header.items()) {
        if (name == "__metadata__")
            continue;
        result.tensors.push_back(TRY(parse_entry(name, value)));
    }
    if (result.tensors.empty())
        return err(ErrorKind::corrupt, "safetensors file contains no tensors: {}", path_text);

    // Sorting pointers leaves result.tensors in name order. They stay valid because nothing is
    // added to that vector from here on.
    std::vector<TensorEntry const*> by_offset;
    for (auto const& entry : result.tensors)
        by_offset.push_back(&entry);
    std::stable_sort(by_offset.begin(), by_offset.end(),
        [](auto const* a, auto const* b) { return a->begin < b->begin; });
    std::uint64_t expected = 0;
    for (auto const* entry : by_offset) {
        // One comparison catches gaps and overlaps. After a tensor covering [0, 480] the next must
        // begin at 480: 488 would leave a gap and 400 would overlap. The first must begin at 0.
        if (entry->begin != expected)
            return err(ErrorKind::corrupt, "tensor {} has a non-contiguous data offset", entry->name);
        expected = entry->end;
    }
    // With the ranges contiguous, the last end is the total size, so this refuses a file with
    // missing data or with extra bytes after the last tensor.
    if (expected != result.data_length)
        return err(ErrorKind::corrupt, "safetensors data length mismatch in {}: header covers {}, file has {}",
            path_text, expected, result.data_length);
    return result;
}

} // namespace

Result<SafetensorsHeader> read_safetensors_header(fs::path const& path)
{
    // Non-blocking so that a FIFO where the weights belong is refused, not waited on.
    auto fd = TRY(open_file(path, O_RDONLY | O_NONBLOCK));
    // The check is made on the descriptor that is then read, so a path replaced in between cannot
    // swap in a different file.
    TRY(require_regular_file(fd.get(), path.string()));
    return read_header_from_fd(fd.get(), path.string());
}

// Builds the complete header first, since its length precedes it in the file, and then writes the
// data in the same order in which offsets were assigned. Shape and data length are not compared
// here; read_safetensors_header refuses a file in which they disagree.
Result<void> write_safetensors(fs::path const& path, std::vector<TensorToWrite> const& tensors,
    std::map<std::string, std::string> const& metadata)
{
    json header = json::object();
    if (!metadata.empty())
        header["__metadata__"] = metadata;
    std::uint64_t offset = 0;
    for (auto const& tensor : tensors) {
        // The dumped keys come out sorted by name, not in list order, so data_offsets is what ties
        // a tensor to its place. The inner pair becomes a JSON array because its first element is
        // not a string.
        header[tensor.name] = {
            { "dtype", dtype_name(tensor.dtype) },
            { "shape", tensor.shape },
            { "data_offsets", { offset, offset + tensor.data.size() } },
        };
        offset += tensor.data.size();
    }
    auto text = header.dump();
    // Pad the header with spaces so the data section starts 8-byte aligned.
    while ((8 + text.size()) % 8 != 0)
        text.push_back(' ');
    auto fd = TRY(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    std::string prefix(8, '\0');
    // The padding spaces count towards the length, and the JSON parser skips them as whitespace.
    std::uint64_t length = text.size();
    for (int i = 0; i < 8; ++i)
        prefix[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
    TRY_CONTEXT(write_all(fd.get(), prefix + text), "write {}", path.string());
    for (auto const& tensor : tensors)
        TRY_CONTEXT(write_all(fd.get(), tensor.data), "write {}", path.string());
    // Flushes the file before success is reported, so that a delayed write error can still reach
    // the caller.
    if (::fsync(fd.get()) != 0)
        return errno_error(fmt::format("fsync {}", path.string()), errno);
    return {};
}

// Exact for finite values, since single precision holds each finite half. Normal numbers only
// change exponent bias, from 15 to 127: 0x3c00 has exponent 15, which becomes 127, giving 1.0.
float half_to_float(std::uint16_t h)
{
    std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ff;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // Subnormal: normalise.
            exponent = 127 - 15 + 1;
            // Shifts until the leading one reaches bit 10, lowering the exponent each time. For
            // 0x0001 that takes ten shifts, from 113 to 103, giving 2^-24. The loop ends because a
            // zero mantissa was handled above.
            while ((mantissa & 0x400) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ff;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        // A zero mantissa gives infinity; otherwise the NaN payload moves along with it.
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    return std::bit_cast<float>(bits);
}

// Rounds to nearest, with ties going to the even result. The exponent is rebiased first, and its
// range then selects infinity, a normal half, a subnormal half or zero.
std::uint16_t float_to_half(float f)
{
    auto bits = std::bit_cast<std::uint32_t>(f);
    std::uint32_t sign = (bits >> 16) & 0x8000;
    std::int32_t exponent = std::int32_t((bits >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = bits & 0x7fffff;
    // Must precede the overflow test, which would turn a NaN into infinity. NaN payloads are not
    // kept: each becomes 0x7e00 plus the sign.
    if (((bits >> 23) & 0xff) == 0xff)
        return std::uint16_t(sign | 0x7c00 | (mantissa ? 0x200 : 0));
    // Reached from 65536 upwards, where the exponent no longer fits in five bits.
    if (exponent >= 0x1f)
        return std::uint16_t(sign | 0x7c00);
    if (exponent <= 0) {
        // Magnitudes below 2^-25 are less than half the smallest subnormal, so they round to zero
        // with the sign kept.
        if (exponent < -10)
            return std::uint16_t(sign);
        mantissa |= 0x800000;
        // The implicit leading one was made explicit above, and the shift runs from 14 to 24. For
        // 2^-24 the exponent is -9, so the shift is 23 and the result 0x0001.
        auto shift = std::uint32_t(14 - exponent);
        std::uint32_t half = mantissa >> shift;
        std::uint32_t rest = mantissa & ((1u << shift) - 1);
        std::uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1)))
            ++half;
        return std::uint16_t(sign | half);
    }
    std::uint32_t half = sign | (std::uint32_t(exponent) << 10) | (mantissa >> 13);
    // The 13 dropped bits decide the rounding, with 0x1000 as the midpoint. 1 + 2^-11 is a tie on
    // the even 0x3c00 and stays; 65520 is a tie on the odd 0x7bff and becomes 0x7c00, infinity.
    std::uint32_t rest = mantissa & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1)))
        ++half; // may carry into the exponent, which rounds up correctly
    return std::uint16_t(half);
}

// Both arrays must hold count elements and must not overlap, as each output is twice as wide as
// its input.
void half_to_float(std::uint16_t const* in, float* out, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = half_to_float(in[i]);
}

} // namespace palavo::weights
