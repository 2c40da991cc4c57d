/*
 * Each test writes files into a temporary directory, decodes them and compares the samples or the
 * whole error text, so a change in a message's wording fails here too. WAV bytes come from `wav`,
 * whose header takes 44 bytes when no extra chunk is passed. Tests that need an unusual header
 * build the plain form first and then patch its fields at fixed offsets, such as 20 for the format
 * tag and 40 for the data size. `decode_audio_file` is checked against fixed numbers, and
 * `decode_audio_compact` is then checked against `decode_audio_file`.
 */
#include <palavo/audio/decoder.h>
#include <palavo/base/pcm16.h>
#include <palavo/testing/testing.h>
#include <palavo/testing/wav_bytes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace palavo::audio;
using palavo::testing::TempDir;

namespace {

// Success becomes "ok", so a file that decodes when a refusal was expected shows up as a readable
// text mismatch, and `error()` is not called on a result that holds a value.
std::string error_of(auto const& result) { return result ? "ok" : result.error().to_string(); }

using palavo::testing::put_le16;
using palavo::testing::put_le32;

// A 16-bit PCM WAV: `extra` chunks go between "fmt " and "data"; `data` is
// written as given and its chunk declares `data.size()` bytes.
std::string wav(std::uint32_t rate, std::uint16_t channels, std::string const& data, std::string const& extra = {})
{
    return palavo::testing::wav_bytes(1, 16, rate, channels, data, extra);
}

// Copies the values' memory as it stands, two bytes each, which matches WAV's byte order on a
// little-endian host.
std::string samples16(std::vector<std::int16_t> const& values)
{
    return std::string(reinterpret_cast<char const*>(values.data()), values.size() * 2);
}

} // namespace

TEST(AudioDecoder, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    TempDir dir;
    auto target = dir / "a.wav";
    palavo::testing::write_file(target, wav(16000, 1, samples16(std::vector<std::int16_t>(160, 100))));
    auto fifo = dir / "fifo.wav";
    // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang the
    // test here instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto link = dir / "link.wav";
    // The link leads to a good WAV, so its refusal is about the link itself and not about what it
    // points to.
    std::filesystem::create_symlink(target, link);
    // The explicit length of 5 keeps the leading NUL; without it the literal would end at once and
    // add nothing. The expected message shows the path only up to that NUL.
    std::string with_nul = target.string() + std::string("\0.txt", 5);

    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    Case const cases[] = {
        { fifo, fifo.string() + " is not a regular file" },
        { dir.path(), dir.path().string() + " is not a regular file" },
        { link, "open " + link.string() + ": Too many levels of symbolic links" },
        { std::filesystem::path(with_nul), "audio path contains a NUL byte: " + target.string() },
        { dir / "missing.wav", "open " + (dir / "missing.wav").string() + ": No such file or directory" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(decode_audio_file(c.path)), c.error);
    // The same target decodes when named directly, which shows that the link and NUL cases fail
    // because of their paths and not their content.
    EXPECT_EQ(decode_audio_file(target)->samples.size(), 160u);
}

TEST(AudioDecoder, HostileWavHeaders)
{
    TempDir dir;
    // A metadata chunk that claims almost 2 GiB in a 167-byte file.
    std::string list = "LIST";
    // In decimal this is 2113929220, the size that the expected error quotes.
    put_le32(list, 0x7e000004);
    list += "INFOISFT";
    put_le32(list, 0x7e000000);
    list += std::string(75, 'x');
    auto huge_list = wav(16000, 1, "", list);
    huge_list.resize(167, '\0');
    palavo::testing::write_file(dir / "list.wav", huge_list);
    EXPECT_EQ(error_of(decode_audio_file(dir / "list.wav")),
        "WAV chunk 'LIST' in " + (dir / "list.wav").string() + " claims 2113929220 bytes, beyond the end of the file");

    // 1 Hz: 200,000 samples resample to 3.2 billion at 16 kHz, refused from the header.
    palavo::testing::write_file(dir / "slow.wav", wav(1, 1, std::string(400000, '\0')));
    // The count is 400000 / 2 * 16000 / 1 = 3200000000. That is beyond a signed 32-bit integer, so
    // the message also shows that the budget arithmetic does not wrap.
    EXPECT_EQ(error_of(decode_audio_file(dir / "slow.wav", { .max_samples = 1u << 27, .target_rate = 16000 })),
        "decoding " + (dir / "slow.wav").string() + " exceeds the 134217728 sample output budget (3200000000 samples declared)");
    // No target rate or sample budget is given here, so the refusal comes from the accepted range
    // alone: 1 Hz is below the minimum of 1000.
    EXPECT_EQ(error_of(decode_audio_file(dir / "slow.wav", { .min_source_rate = 1000, .max_source_rate = 384000 })),
        (dir / "slow.wav").string() + ": unsupported sample rate 1 Hz (accepted: 1000 to 384000 Hz)");
}

TEST(AudioDecoder, DataEndingMidSampleKeepsEveryWholeSample)
{
    TempDir dir;
    struct Case {
        std::uint16_t channels;
        std::size_t whole_frames;
        std::size_t stray_bytes;
    };
    // The whole frames of the first two cases fill exactly 4096 bytes (2048 * 2 and 1024 * 4),
    // while the third reaches 4095 with its stray byte. Three stray bytes in stereo hold one full
    // 16-bit sample, but still less than a 4-byte frame, so no frame may come of them.
    for (auto c : { Case { 1, 2048, 1 }, Case { 2, 1024, 3 }, Case { 1, 2047, 1 }, Case { 1, 10, 1 } }) {
        std::vector<std::int16_t> values(c.whole_frames * c.channels, 8192);
        auto path = dir / fmt::format("cut_{}_{}.wav", c.channels, c.whole_frames);
        palavo::testing::write_file(path, wav(16000, c.channels, samples16(values) + std::string(c.stray_bytes, '\x11')));
        auto decoded = decode_audio_file(path);
        ASSERT_TRUE(decoded) << error_of(decoded);
        EXPECT_EQ(decoded->samples.size(), c.whole_frames);
        // 8192 / 32768 is 0.25. A sample made of stray 0x11 bytes would be 4369 / 32768, about
        // 0.133, so stray data that got through as the last sample would be noticed.
        EXPECT_FLOAT_EQ(decoded->samples.back(), 0.25f);
    }
}

TEST(AudioDecoder, ResamplesTheMonoMeanToTheTargetRate)
{
    TempDir dir;
    std::vector<std::int16_t> frames;
    // One second at 8 kHz, with the left channel at 16384 / 32768 = 0.5 and the right silent.
    for (int i = 0; i < 8000; ++i) {
        frames.push_back(16384);
        frames.push_back(0);
    }
    palavo::testing::write_file(dir / "stereo.wav", wav(8000, 2, samples16(frames)));
    auto decoded = decode_audio_file(dir / "stereo.wav", { .target_rate = 16000 });
    ASSERT_TRUE(decoded) << error_of(decoded);
    EXPECT_EQ(decoded->sample_rate, 16000u);
    // The resampler may give slightly more or fewer samples at the ends, so the length is only
    // checked to within 64.
    EXPECT_NEAR(double(decoded->samples.size()), 16000, 64);
    // The mean of (0.5, 0): no gain above either channel.
    EXPECT_NEAR(decoded->samples[8000], 0.25f, 1e-3);
    // The limit of 10000 lies between the 8000 source frames and the 16000 output samples, so this
    // refusal proves that the budget is counted after resampling.
    EXPECT_EQ(error_of(decode_audio_file(dir / "stereo.wav", { .max_samples = 10000, .target_rate = 16000 })),
        "decoding " + (dir / "stereo.wav").string() + " exceeds the 10000 sample output budget (16000 samples declared)");
}

TEST(AudioDecoder, SixteenBitPcmGivesTheMonoMeanInEveryLayout)
{
    TempDir dir;
    std::vector<std::int16_t> const frames { -32768, 32767, -1, 1, 0, 0, 12345, -23456, 7, 9 };
    std::vector<float> expected;
    // Each term is a 16-bit integer over a power of two, so the sums and the halving are exact in
    // float and the results can be compared for equality. For example, 12345 and -23456 give
    // -11111 / 65536, about -0.1695.
    for (std::size_t i = 0; i < frames.size(); i += 2)
        expected.push_back((0.0f + float(frames[i]) / 32768.0f + float(frames[i + 1]) / 32768.0f) / 2.0f);
    auto const stereo = wav(16000, 2, samples16(frames));
    // The extensible form of the same format: a 40-byte fmt chunk naming PCM in its sub-format.
    std::string extensible = stereo.substr(0, 16);
    put_le32(extensible, 40);
    put_le16(extensible, 0xFFFE);
    // Bytes 22 to 35 are the channels, rate, byte rate, block align and bits, which both forms
    // share. With the tag before them and the 24 bytes appended next, they make up the declared
    // 40.
    extensible += stereo.substr(22, 14);
    put_le16(extensible, 22);
    put_le16(extensible, 16);
    put_le32(extensible, 3);
    // The length must be given because the bytes contain NULs.
    extensible += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    extensible += stereo.substr(36);
    // A stream of unknown length (all ones) and one with a cut-off last frame.
    auto unknown = stereo;
    unknown.replace(40, 4, std::string(4, '\xff'));
    auto cut = stereo + std::string(3, '\x22');
    std::string cut_size;
    // The declared size must include the three extra bytes, 10 * 2 + 3 = 23; otherwise they would
    // lie outside the data chunk and no frame would be cut.
    put_le32(cut_size, std::uint32_t(frames.size() * 2 + 3));
    cut.replace(40, 4, cut_size);
    struct Case {
        char const* name;
        std::string bytes;
    };
    for (auto const& c : { Case { "plain", stereo }, Case { "extensible", extensible }, Case { "unknown-length", unknown },
             Case { "cut", cut } }) {
        SCOPED_TRACE(c.name);
        auto path = dir / fmt::format("{}.wav", c.name);
        palavo::testing::write_file(path, c.bytes);
        auto decoded = decode_audio_file(path);
        ASSERT_TRUE(decoded) << error_of(decoded);
        EXPECT_EQ(decoded->sample_rate, 16000u);
        EXPECT_EQ(decoded->samples, expected);
    }
}

// The compact form keeps a plain mono 16-bit WAV's own samples (their floats
// are decode_audio's) and gives every other file decode_audio's floats.
TEST(AudioDecoder, TheCompactFormKeepsAMonoSixteenBitWavsOwnSamples)
{
    TempDir dir;
    std::vector<std::int16_t> values { -32768, 32767, -1, 1, 0, 12345, -23456, 7, 9, 100 };
    // Runs from -30000 to 989 * 61 - 30000 = 30329, within 16 bits, and brings the total to 1000
    // values.
    for (int i = 0; i < 990; ++i)
        values.push_back(std::int16_t(i * 61 - 30000));
    auto const mono = wav(16000, 1, samples16(values));
    // A stream of unknown length is FFmpeg's to read, and so is 32-bit float.
    auto unknown = mono;
    unknown.replace(40, 4, std::string(4, '\xff'));
    std::string floats;
    for (auto v : values) {
        float const f = palavo::pcm16_to_float(v);
        floats.append(reinterpret_cast<char const*>(&f), 4);
    }
    auto float_wav = wav(16000, 1, floats);
    // `wav` writes a 16-bit PCM header, so the fields that depend on the sample format are
    // overwritten: the tag, the byte rate (16000 * 4 = 64000), and the block align with the bits
    // per sample.
    float_wav.replace(20, 2, std::string("\x03\x00", 2));
    float_wav.replace(28, 4, std::string("\x00\xfa\x00\x00", 4));
    float_wav.replace(32, 4, std::string("\x04\x00\x20\x00", 4));
    // Guards the 44-byte header on which the patched offsets rest, and shows that the patches
    // replaced bytes without inserting any.
    ASSERT_EQ(float_wav.size(), 44 + 4 * values.size());
    struct Case {
        char const* name;
        std::string bytes;
        DecodeOptions options;
        bool kept_as_pcm16;
    };
    // A target equal to the file's own 16000 Hz needs no resampling, so the samples are still
    // kept; 8000 Hz forces the float form.
    Case const cases[] = {
        { "mono", mono, {}, true },
        { "mono at its own rate", mono, { .target_rate = 16000 }, true },
        { "mono resampled", mono, { .target_rate = 8000 }, false },
        { "stereo", wav(16000, 2, samples16(values)), {}, false },
        { "unknown length", unknown, {}, false },
        { "float", float_wav, {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / fmt::format("{}.wav", c.name);
        palavo::testing::write_file(path, c.bytes);
        auto const expected = decode_audio_file(path, c.options);
        ASSERT_TRUE(expected) << error_of(expected);
        auto file = open_audio_file(path);
        ASSERT_TRUE(file) << error_of(file);
        auto const compact = decode_audio_compact(file->get(), path, c.options);
        ASSERT_TRUE(compact) << error_of(compact);
        if (c.kept_as_pcm16) {
            auto const* pcm16 = std::get_if<DecodedPcm16>(&*compact);
            ASSERT_NE(pcm16, nullptr);
            EXPECT_EQ(pcm16->sample_rate, 16000u);
            EXPECT_EQ(pcm16->samples, values);
            std::vector<float> as_floats(pcm16->samples.size());
            // Converting the kept samples must give exactly the floats of the other decoder, so a
            // caller gets the same audio from either form.
            palavo::pcm16_to_float(pcm16->samples, as_floats);
            EXPECT_EQ(as_floats, expected->samples);
        } else {
            auto const* decoded = std::get_if<DecodedAudio>(&*compact);
            ASSERT_NE(decoded, nullptr);
            EXPECT_EQ(decoded->sample_rate, expected->sample_rate);
            EXPECT_EQ(decoded->samples, expected->samples);
        }
    }
    // Refusals are decode_audio's.
    auto path = dir / "mono.wav";
    // Relies on the loop above, whose first case wrote mono.wav with its 1000 samples.
    auto file = open_audio_file(path);
    ASSERT_TRUE(file) << error_of(file);
    EXPECT_EQ(error_of(decode_audio_compact(file->get(), path, { .max_samples = 4 })),
        "decoding " + path.string() + " exceeds the 4 sample output budget (1000 samples declared)");
}
