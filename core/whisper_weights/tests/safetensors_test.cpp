/*
 * Checks how safetensors files are read and written, and how floats convert to and from half
 * precision. The header tests assemble their files by hand from length_prefix, a JSON text and
 * zero bytes, so that lengths, offsets and types can be wrong in chosen ways, and then compare the
 * reader's error text or the parsed header. The round-trip test goes through write_safetensors
 * instead and decodes the bytes at the offsets the reader reports. Files live in a temporary
 * directory made by the test that uses them, so the tests share no state.
 */
#include <palavo/testing/enum_names.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper_weights/safetensors.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::weights {
namespace {

using ::testing::HasSubstr;
namespace pt = palavo::testing;

// Encodes a header length as the format has it, in eight bytes with the lowest first. 300 is
// 0x012c, so the string is 2c 01 followed by six zero bytes.
std::string length_prefix(std::uint64_t length)
{
    std::string prefix(8, '\0');
    for (int i = 0; i < 8; ++i)
        prefix[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
    return prefix;
}

// A file with the given header text followed by `data` zero bytes.
void write_raw(fs::path const& path, std::string const& header, std::size_t data)
{
    // The prefix is taken from the header's real size, so a refusal of such a file comes from the
    // header's content or the amount of data. Tests of bad lengths call length_prefix themselves.
    pt::write_file(path, length_prefix(header.size()) + header + std::string(data, '\0'));
}

// One malformed file and the exact error it must give. `data` counts the zero bytes after the
// header, and the label names the case when a check fails.
struct RefusalCase {
    char const* label;
    std::string header;
    std::size_t data;
    std::string message;
};

TEST(SafetensorsHeader, DTypeNames)
{
    pt::expect_names<DType>({ { DType::f16, "F16" }, { DType::f32, "F32" }, { DType::i64, "I64" } }, dtype_name);
    // A value outside the three above must yield a placeholder name.
    EXPECT_EQ(dtype_name(static_cast<DType>(3)), "?");
}

TEST(SafetensorsHeader, RefusesMalformedLayouts)
{
    pt::TempDir dir;
    auto path = dir / "w.safetensors";
    auto p = path.string();
    // In the layout cases the data size still agrees with the last offset, so the length check
    // cannot be what refuses them. In "gap", a ends at 8 and b begins at 16, with 24 bytes
    // present; in "overlap", b begins at 4, inside a. "range vs shape" claims two F32 values, 8
    // bytes, in a range of 4. In "shape overflow" the product is 2^64, one more than 64 bits can
    // hold.
    std::vector<RefusalCase> cases = {
        { "not an object", "[1]", 0, "safetensors header is not an object: " + p },
        { "bfloat16", R"({"a":{"dtype":"BF16","shape":[2],"data_offsets":[0,4]}})", 4,
            "unsupported Whisper tensor dtype BF16 for a" },
        { "quantised companion", R"({"x.scales":{"dtype":"F16","shape":[2],"data_offsets":[0,4]}})", 4,
            "quantized Whisper companion tensor refused: x.scales" },
        { "alignment heads as i32", R"({"alignment_heads":{"dtype":"I32","shape":[1,2],"data_offsets":[0,8]}})", 8,
            "unsupported Whisper tensor dtype I32 for alignment_heads" },
        { "alignment heads as f32", R"({"alignment_heads":{"dtype":"F32","shape":[1,2],"data_offsets":[0,8]}})", 8,
            "unsupported Whisper tensor dtype F32 for alignment_heads" },
        { "int64 weights", R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8,
            "unsupported Whisper tensor dtype I64 for a" },
        { "lower-case dtype", R"({"a":{"dtype":"f32","shape":[1],"data_offsets":[0,4]}})", 4,
            "unsupported Whisper tensor dtype f32 for a" },
        { "gap", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[16,24]}})",
            24, "tensor b has a non-contiguous data offset" },
        { "overlap", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
            12, "tensor b has a non-contiguous data offset" },
        { "data longer", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 12,
            "safetensors data length mismatch in " + p + ": header covers 8, file has 12" },
        { "data truncated", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4,
            "safetensors data length mismatch in " + p + ": header covers 8, file has 4" },
        { "range vs shape", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 4,
            "tensor a byte range does not match its shape/dtype" },
        { "empty shape", R"({"a":{"dtype":"F32","shape":[0,3],"data_offsets":[0,0]}})", 0, "tensor a has an empty shape" },
        { "negative dim", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, "tensor a has an invalid shape" },
        { "shape overflow", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4,
            "tensor a shape overflows" },
        { "no dtype", R"({"a":{"shape":[1],"data_offsets":[0,4]}})", 4, "tensor a has no dtype" },
        { "bad offsets", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", 4, "tensor a has invalid data_offsets" },
        { "bad metadata", R"({"__metadata__":{"k":1},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4,
            "invalid safetensors __metadata__ in " + p },
        { "no tensors", R"({"__metadata__":{"k":"v"}})", 0, "safetensors file contains no tensors: " + p },
        { "not an entry", R"({"a":3})", 0, "invalid tensor entry a" },
    };
    for (auto const& c : cases) {
        fs::remove(path);
        write_raw(path, c.header, c.data);
        auto result = read_safetensors_header(path);
        // Guards the error() call below and ends the test at the first file wrongly accepted; a
        // wrong message is noted and the loop goes on.
        ASSERT_FALSE(result) << c.label;
        EXPECT_EQ(result.error().to_string(), c.message) << c.label;
    }
}

TEST(SafetensorsHeader, RefusesBadHeaderLengthsAndTruncation)
{
    pt::TempDir dir;
    auto path = dir / "w.safetensors";
    pt::write_file(path, length_prefix(0));
    EXPECT_EQ(read_safetensors_header(path).error().to_string(), "invalid safetensors header length in " + path.string());
    // One byte over 16 MiB. Two bytes follow, yet the expected error is about the length, so the
    // limit must be applied before the header text is read.
    pt::write_file(path, length_prefix((16u << 20) + 1) + "{}");
    EXPECT_EQ(read_safetensors_header(path).error().to_string(), "invalid safetensors header length in " + path.string());
    // The header itself is cut short.
    pt::write_file(path, length_prefix(100) + R"({"a":)");
    // The prefix promises 100 bytes and 5 are there.
    auto truncated = read_safetensors_header(path);
    ASSERT_FALSE(truncated);
    EXPECT_THAT(truncated.error().to_string(), HasSubstr("truncated safetensors file: " + path.string()));
    // Three bytes cannot even fill the eight-byte prefix.
    pt::write_file(path, "abc");
    EXPECT_THAT(read_safetensors_header(path).error().to_string(), HasSubstr("truncated safetensors file"));
}

TEST(SafetensorsHeader, AcceptsScalarsAndNullMetadata)
{
    pt::TempDir dir;
    auto path = dir / "w.safetensors";
    // The JSON lists b first, but a holds the first bytes and must come back first. An empty shape
    // is a scalar of one element, so a takes bytes 0 to 4; b has three halves, 6 bytes, from 4 to
    // 10.
    write_raw(path,
        R"({"__metadata__":null,"b":{"dtype":"F16","shape":[3],"data_offsets":[4,10]},"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})",
        10);
    auto header = read_safetensors_header(path);
    ASSERT_TRUE(header) << header.error().to_string();
    ASSERT_EQ(header->tensors.size(), 2u);
    EXPECT_EQ(header->tensors[0].name, "a");
    EXPECT_EQ(header->tensors[0].element_count, 1u);
    EXPECT_EQ(header->tensors[1].shape, std::vector<std::uint64_t> { 3 });
    EXPECT_EQ(header->data_length, 10u);
}

TEST(Safetensors, WritesTensorsThatReadBack)
{
    pt::TempDir dir;
    auto path = dir / "w.safetensors";
    // These values are exact in half precision too, so both tensors can be compared for equality
    // after decoding.
    std::vector<float> values = { 1.5f, -2.0f, 3.25f };
    TensorToWrite f32 { "z.weight", DType::f32, { 3 }, std::string(reinterpret_cast<char const*>(values.data()), 12) };
    std::string halves;
    for (float v : values) {
        auto h = float_to_half(v);
        halves.append(reinterpret_cast<char const*>(&h), 2);
    }
    TensorToWrite f16 { "a.weight", DType::f16, { 1, 3 }, halves };
    ASSERT_TRUE(write_safetensors(path, { f32, f16 }, { { "format", "pt" } }));
    auto header = read_safetensors_header(path);
    ASSERT_TRUE(header) << header.error().to_string();
    EXPECT_EQ(header->metadata.at("format"), "pt");
    EXPECT_EQ(header->data_offset % 8, 0u);
    auto const file = pt::read_file(path);
    for (auto const& entry : header->tensors) {
        // begin and end count from the start of the data section, hence the added data_offset. The
        // view points into `file`, which must outlive it.
        std::string_view bytes(file.data() + header->data_offset + entry.begin, entry.end - entry.begin);
        std::vector<float> decoded(3);
        if (entry.dtype == DType::f32)
            std::memcpy(decoded.data(), bytes.data(), 12);
        else
            half_to_float(reinterpret_cast<std::uint16_t const*>(bytes.data()), decoded.data(), 3);
        EXPECT_EQ(decoded, values) << entry.name;
    }
}

TEST(Half, ConvertsSpecialValuesAndRounds)
{
    // A half has a sign bit, 5 exponent bits with a bias of 15, and 10 fraction bits. 0xc000 has
    // the sign set and exponent 16, which gives -2.
    EXPECT_EQ(half_to_float(0x3c00), 1.0f);
    EXPECT_EQ(half_to_float(0xc000), -2.0f);
    EXPECT_EQ(half_to_float(0x0001), 5.9604645e-8f); // smallest subnormal
    EXPECT_TRUE(std::isinf(half_to_float(0x7c00)));
    EXPECT_TRUE(std::isnan(half_to_float(0x7e00)));
    // 65504 is the largest finite half. 1e6 lies beyond it and must become infinity, 0x7c00.
    EXPECT_EQ(float_to_half(65504.0f), 0x7bff);
    EXPECT_EQ(float_to_half(1e6f), 0x7c00);
    EXPECT_EQ(float_to_half(5.9604645e-8f), 0x0001);
    // Below 0x7c00 lie zero, the subnormals and the positive finite values. A float holds each of
    // them exactly, so the way back must give the same bits.
    for (std::uint32_t h = 0; h < 0x7c00; h += 7)
        EXPECT_EQ(float_to_half(half_to_float(std::uint16_t(h))), h);
}

} // namespace
} // namespace palavo::weights
