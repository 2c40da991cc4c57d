/*
 * Checks the zip and npy readers together, mostly on archives that make_zip assembles in memory,
 * where the method and checksum can be chosen freely. Arrays made by write_npy_f32 are packed,
 * opened with ZipArchive, read by name under a size bound and parsed by read_npy_f32. One test
 * does the same with a real data file. The refusal checks also fix where a fault shows up, when
 * the archive is opened or when a member is read.
 */
#include <palavo/testing/testing.h>
#include <palavo/whisper_weights/npy.h>
#include <palavo/whisper_weights/zip.h>

#include <zlib.h>
#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::weights {
namespace {

using ::testing::HasSubstr;
namespace pt = palavo::testing;

// Appends the low byte first, as zip fields require. put32 builds on it with the low half first,
// so 0x04034b50 becomes 50 4b 03 04.
void put16(std::string& s, unsigned v)
{
    s.push_back(char(v & 0xff));
    s.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v)
{
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// Method 0 is stored and 93 is zstd. For other numbers make_zip writes the data unchanged and just
// records the number.
struct Entry {
    std::string name;
    std::string data;
    std::uint16_t method;
};

// A minimal zip writer: stored or zstd members.
std::string make_zip(std::vector<Entry> const& entries, bool corrupt_crc = false)
{
    // The central directory follows the last member, so it is collected beside the local records
    // and appended at the end.
    std::string out, central;
    for (auto const& e : entries) {
        std::string payload = e.data;
        if (e.method == 93) {
            // Makes room for the worst case, then cuts the buffer to the size the compressor
            // returns.
            payload.resize(ZSTD_compressBound(e.data.size()));
            payload.resize(ZSTD_compress(payload.data(), payload.size(), e.data.data(), e.data.size(), 3));
        }
        // The checksum covers the uncompressed data, whichever method is used.
        auto crc = std::uint32_t(crc32(0, reinterpret_cast<Bytef const*>(e.data.data()), uInt(e.data.size())));
        if (corrupt_crc)
            crc ^= 1;
        // What the local and the central header say alike, from the version
        // needed to the extra field's (empty) length.
        auto const put_entry = [&](std::string& to) {
            put16(to, 20);
            put16(to, 0);
            put16(to, e.method);
            put32(to, 0);
            put32(to, crc);
            put32(to, std::uint32_t(payload.size()));
            put32(to, std::uint32_t(e.data.size()));
            put16(to, unsigned(e.name.size()));
            put16(to, 0);
        };
        // Taken before the local header is appended, since the directory must point at the
        // header's first byte. That header is 30 bytes plus the name, so after "a.npy" with n
        // payload bytes the next member starts at 35 + n.
        auto offset = std::uint32_t(out.size());
        put32(out, 0x04034b50);
        put_entry(out);
        out += e.name + payload;
        put32(central, 0x02014b50);
        put16(central, 20);
        put_entry(central);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += e.name;
    }
    auto dir_offset = std::uint32_t(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive.
    put16(out, unsigned(entries.size()));
    put16(out, unsigned(entries.size()));
    put32(out, std::uint32_t(central.size()));
    put32(out, dir_offset);
    put16(out, 0);
    return out;
}

TEST(Zip, ReadsThePublishedMelArchive)
{
    PALAVO_REQUIRE_DATA(path, "whisper/mel_filters.npz");
    auto archive = ZipArchive::from_bytes(pt::read_file(path));
    ASSERT_TRUE(archive) << archive.error().to_string();
    ASSERT_TRUE(archive->contains("mel_80.npy"));
    // The second argument bounds the member's size: 128 x 201 floats are 102912 bytes, well within
    // 1048576.
    auto bytes = archive->read("mel_128.npy", 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto array = read_npy_f32(*bytes);
    ASSERT_TRUE(array) << array.error().to_string();
    EXPECT_EQ(array->shape, (std::vector<std::uint64_t> { 128, 201 }));
    EXPECT_FALSE(archive->read("mel_80.npy", 1000)) << "the size bound applies";
}

TEST(Zip, ReadsStoredAndZstdMembersAndChecksCrc)
{
    std::vector<float> values = { 1, 2, 3, 4, 5, 6 };
    auto npy = write_npy_f32({ 2, 3 }, values);
    auto archive = ZipArchive::from_bytes(make_zip({ { "a.npy", npy, 0 }, { "b.npy", npy, 93 } }));
    ASSERT_TRUE(archive) << archive.error().to_string();
    for (auto const* name : { "a.npy", "b.npy" }) {
        auto bytes = archive->read(name, 1 << 20);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        auto array = read_npy_f32(*bytes);
        ASSERT_TRUE(array);
        EXPECT_EQ(array->data, values);
    }
    EXPECT_TRUE(archive->read("missing", 100).error().is_not_found());

    auto corrupt = ZipArchive::from_bytes(make_zip({ { "a.npy", npy, 0 } }, true));
    // A wrong checksum does not stop the archive from opening; it is found when the member is
    // read.
    ASSERT_TRUE(corrupt);
    EXPECT_THAT(corrupt->read("a.npy", 1 << 20).error().to_string(), HasSubstr("CRC"));
    EXPECT_FALSE(ZipArchive::from_bytes("not a zip archive at all, no"));
    // An unknown method likewise leaves the archive readable as a directory, and the refusal comes
    // from read.
    auto unsupported = ZipArchive::from_bytes(make_zip({ { "a", "x", 12 } }));
    ASSERT_TRUE(unsupported);
    EXPECT_THAT(unsupported->read("a", 100).error().to_string(), HasSubstr("unsupported compression method 12"));
}

TEST(Npy, RefusesOtherDtypesAndSizeMismatch)
{
    auto npy = write_npy_f32({ 2, 2 }, { 1, 2, 3, 4 });
    auto f8 = npy;
    // The replacement has the same length, so the npy header length stays right and the dtype
    // alone differs.
    f8.replace(f8.find("<f4"), 3, "<f8");
    EXPECT_THAT(read_npy_f32(f8).error().to_string(), HasSubstr("<f8"));
    // Drops one float, leaving three for a shape of 2 x 2.
    EXPECT_FALSE(read_npy_f32(npy.substr(0, npy.size() - 4)));
    EXPECT_FALSE(read_npy_f32("\x93NUMPY"));
}

} // namespace
} // namespace palavo::weights
