/*
 * Turns a NumPy byte string into a float vector with its shape, and writes such a string back.
 * Reading goes in two stages: parse_npy_header checks the magic and version and pulls three values
 * out of the Python dictionary text, then read_npy_f32 accepts one dtype and order and matches the
 * byte count to the shape before copying. The dictionary is searched as text and not parsed as
 * Python. The functions share no state, and failures come back as Result errors.
 */
#include <palavo/whisper_weights/npy.h>

#include <bit>
#include <cctype>
#include <cstring>

namespace palavo::weights {

namespace {

// Finds the value text after 'key': in the header dictionary.
std::optional<std::string_view> dict_value(std::string_view dict, std::string_view key)
{
    // The quotes belong to the search, so a bare word elsewhere in the dictionary does not match.
    auto quoted = fmt::format("'{}'", key);
    auto at = dict.find(quoted);
    if (at == std::string_view::npos)
        return std::nullopt;
    at = dict.find(':', at + quoted.size());
    if (at == std::string_view::npos)
        return std::nullopt;
    ++at;
    while (at < dict.size() && dict[at] == ' ')
        ++at;
    // The view runs on to the end of the dictionary, so callers cut the value out themselves. For
    // "{'descr': '<f4', ...}" the key descr yields "'<f4', ...". It points into the caller's bytes
    // and must not outlive them.
    return dict.substr(at);
}

} // namespace

Result<NpyHeader> parse_npy_header(std::string_view bytes)
{
    // Ten bytes cover the magic, two version bytes and the two-byte length of version 1, so the
    // reads below need no further check for that version.
    if (bytes.size() < 10 || bytes.substr(0, 6) != "\x93NUMPY")
        return err(ErrorKind::corrupt, "not a NumPy array (bad magic)");
    auto major = std::uint8_t(bytes[6]);
    std::size_t header_length;
    std::size_t header_at;
    if (major == 1) {
        header_length = std::uint8_t(bytes[8]) | (std::size_t(std::uint8_t(bytes[9])) << 8);
        header_at = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12)
            return err(ErrorKind::corrupt, "NumPy header is truncated");
        header_length = 0;
        // The four length bytes are little-endian, so the loop starts at the highest one. Versions
        // 2 and 3 differ from version 1 here by this wider field, which moves the dictionary from
        // byte 10 to byte 12.
        for (int i = 3; i >= 0; --i)
            header_length = (header_length << 8) | std::uint8_t(bytes[8 + std::size_t(i)]);
        header_at = 12;
    } else {
        return err(ErrorKind::unsupported, "unsupported NumPy format version {}", major);
    }
    if (header_at + header_length > bytes.size())
        return err(ErrorKind::corrupt, "NumPy header is truncated");
    auto dict = bytes.substr(header_at, header_length);

    NpyHeader header;
    header.data_offset = header_at + header_length;
    auto descr = dict_value(dict, "descr");
    if (!descr || descr->empty() || (*descr)[0] != '\'')
        return err(ErrorKind::corrupt, "NumPy header has no descr");
    auto close = descr->find('\'', 1);
    if (close == std::string_view::npos)
        return err(ErrorKind::corrupt, "NumPy header has no descr");
    header.descr = std::string(descr->substr(1, close - 1));
    auto order = dict_value(dict, "fortran_order");
    if (!order)
        return err(ErrorKind::corrupt, "NumPy header has no fortran_order");
    header.fortran_order = order->starts_with("True");
    auto shape = dict_value(dict, "shape");
    if (!shape || shape->empty() || (*shape)[0] != '(')
        return err(ErrorKind::corrupt, "NumPy header has no shape");
    auto end = shape->find(')');
    if (end == std::string_view::npos)
        return err(ErrorKind::corrupt, "NumPy header has no shape");
    // The text between the parentheses. "(3,)" gives "3," and a shape of one dimension; "()" gives
    // nothing and leaves the shape empty, which read_npy_f32 counts as one element.
    auto dims = shape->substr(1, end - 1);
    std::size_t i = 0;
    while (i < dims.size()) {
        while (i < dims.size() && (dims[i] == ' ' || dims[i] == ','))
            ++i;
        if (i >= dims.size())
            break;
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (i < dims.size() && std::isdigit(static_cast<unsigned char>(dims[i]))) {
            // Checked before the multiplication, so that value * 10 + 9 still fits in 64 bits
            // whatever the next digit is.
            if (value > (UINT64_MAX - 9) / 10)
                return err(ErrorKind::corrupt, "NumPy shape overflows");
            value = value * 10 + std::uint64_t(dims[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 && i < dims.size() && dims[i] == 'L')
            ++i;
        else if (digits == 0)
            return err(ErrorKind::corrupt, "NumPy shape is malformed");
        else
            header.shape.push_back(value);
        // Python 2 wrote long integers with this suffix, as in "(3L, 4L)".
        if (i < dims.size() && dims[i] == 'L')
            ++i;
    }
    return header;
}

Result<NpyF32> read_npy_f32(std::string_view bytes)
{
    auto header = TRY(parse_npy_header(bytes));
    if (header.descr != "<f4")
        return err(ErrorKind::unsupported, "NumPy array dtype {} is not little-endian float32", header.descr);
    if (header.fortran_order)
        return err(ErrorKind::unsupported, "NumPy array is in Fortran order");
    std::uint64_t count = 1;
    for (auto dim : header.shape) {
        // Dividing by 4 as well as by dim keeps the later count * 4 from wrapping. A zero
        // dimension skips the division and makes the count zero, so such an array must carry no
        // data.
        if (dim != 0 && count > UINT64_MAX / 4 / dim)
            return err(ErrorKind::corrupt, "NumPy shape overflows");
        count *= dim;
    }
    // Exact equality refuses both missing and trailing bytes. The subtraction cannot wrap, because
    // parse_npy_header has checked that data_offset is within bytes.
    if (bytes.size() - header.data_offset != count * 4)
        return err(ErrorKind::corrupt, "NumPy data holds {} bytes, shape needs {}", bytes.size() - header.data_offset,
            count * 4);
    NpyF32 array;
    array.shape = header.shape;
    array.data.resize(count);
    // The bytes are copied unconverted, which relies on a little-endian host. The copy also avoids
    // reading floats through a pointer that may be unaligned.
    std::memcpy(array.data.data(), bytes.data() + header.data_offset, count * 4);
    return array;
}

std::string write_npy_f32(std::vector<std::uint64_t> const& shape, std::vector<float> const& data)
{
    std::string dims;
    for (auto dim : shape)
        dims += fmt::format("{}, ", dim);
    // Each dimension was followed by a comma and a space. Several dimensions lose both, giving "2,
    // 3"; a single one keeps its comma, giving "3,", since Python reads "(3)" as a number and not
    // a tuple.
    if (shape.size() > 1)
        dims.resize(dims.size() - 2);
    else if (shape.size() == 1)
        dims.resize(dims.size() - 1);
    auto dict = fmt::format("{{'descr': '<f4', 'fortran_order': False, 'shape': ({}), }}", dims);
    // Pads so that the data starts at a multiple of 64. The 10 is the fixed prefix and the 1 the
    // newline added below. For shape {3} the dictionary has 57 characters, so 60 spaces follow and
    // the data starts at byte 128.
    while ((10 + dict.size() + 1) % 64 != 0)
        dict.push_back(' ');
    dict.push_back('\n');
    // The explicit length is needed because the last version byte is zero and would otherwise end
    // the literal early.
    std::string out("\x93NUMPY\x01\x00", 8);
    out.push_back(char(dict.size() & 0xff));
    out.push_back(char(dict.size() >> 8));
    out += dict;
    // The values are appended as given. Their number must equal the product of the shape, or
    // read_npy_f32 will refuse the result.
    out.append(reinterpret_cast<char const*>(data.data()), data.size() * 4);
    return out;
}

} // namespace palavo::weights
