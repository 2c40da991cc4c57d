/*
 * Exercises WAV writing, reading, window slicing and in-memory encoding, mostly against real files
 * in a temporary directory. Sizes are checked against a 44-byte header followed by 2 bytes per
 * 16-bit sample or 4 per float. The file tests feed in a predictable ramp, go through a writer or
 * one-shot helper, then reopen the path with a separate reader or inspect the raw bytes. Refusals
 * are checked as closely as successes, often down to the exact error text, so rewording a library
 * message can fail a test here.
 */
#include <palavo/audio/decoder.h>
#include <palavo/audio/wav.h>
#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>

using namespace palavo::audio;
using palavo::testing::TempDir;

namespace {

// Sample i is i * 7 - 32768, wrapping after 9363 samples: 0 gives -32768, 1 gives -32761, 3999
// gives -4775. The tests here stay at or below 4000 samples, so no value repeats and a window
// shifted by even one sample fails the comparison.
std::vector<std::int16_t> ramp(std::size_t n)
{
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i)
        samples[i] = std::int16_t(int(i * 7 % 65536) - 32768);
    return samples;
}

// Folds success and failure into one string, so a failed expectation prints the error itself. The
// abbreviated template accepts any result type whose error has to_string().
std::string wav_error_of(auto const& result) { return result ? "ok" : result.error().to_string(); }

// The descriptor is handed over unchecked, so a failed open passes -1 on to WavReader::open.
palavo::Result<WavReader> open_reader(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return WavReader::open(palavo::UniqueFd(fd));
}

} // namespace

TEST(WavWriter, FloatModeWritesIeeeSamplesTheDecoderReadsBackExactly)
{
    TempDir dir;
    auto path = dir.path() / "float.wav";
    auto writer = WavWriter::start_float(palavo::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 22050, 1);
    std::vector<float> const samples { 0.0f, 0.5f, -0.25f, 1.0f, -1.0f, 0.123456789f };
    ASSERT_EQ(wav_error_of(writer.write_float_samples(samples)), "ok");
    std::int16_t const wrong = 1;
    // The mismatched call is made twice: the refusal must repeat, and neither attempt may change
    // the sample count checked next.
    EXPECT_NE(wav_error_of(writer.write_samples(std::span(&wrong, 1))), "ok");
    EXPECT_EQ(wav_error_of(writer.write_samples(std::span(&wrong, 1))), "16-bit samples for a float WAV writer");
    EXPECT_EQ(writer.samples_written(), samples.size());
    ASSERT_EQ(wav_error_of(writer.finalize()), "ok");
    // Six floats at 4 bytes each make 44 + 24 = 68 bytes.
    EXPECT_EQ(fs::file_size(path), 44u + samples.size() * 4);
    auto decoded = decode_audio_file(path);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->sample_rate, 22050u);
    // Exact float equality is intended: storing IEEE samples involves no rounding, unlike a trip
    // through 16 bits.
    EXPECT_EQ(decoded->samples, samples);
}

TEST(WavWriter, FileIsAValidWavAfterEveryFlushAndSoxAgrees)
{
    TempDir dir;
    auto path = dir / "t.wav";
    auto writer = WavWriter::start(palavo::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 22050, 1);
    // Flushing before any sample is written must succeed too.
    ASSERT_TRUE(writer.flush());
    auto samples = ramp(3000);
    for (std::size_t done = 0; done < samples.size(); done += 1000) {
        ASSERT_TRUE(writer.write_samples(std::span(samples).subspan(done, 1000)));
        ASSERT_TRUE(writer.flush());
        // The writer is still open here, so the file has to be complete on disk between flushes:
        // 2044, 4044, then 6044 bytes.
        auto bytes = palavo::testing::read_file(path);
        ASSERT_EQ(bytes.size(), 44 + (done + 1000) * 2);
        auto reader = open_reader(path);
        ASSERT_TRUE(reader) << wav_error_of(reader);
        EXPECT_EQ(reader->len(), done + 1000);
        EXPECT_EQ(reader->spec().sample_rate, 22050u);
        // A new reader is opened on each pass, so this reads from the first sample and rechecks
        // the earlier chunks as well as the latest.
        auto back = reader->read_i16(done + 1000);
        ASSERT_TRUE(back);
        EXPECT_TRUE(std::equal(back->begin(), back->end(), samples.begin()));
    }
    float const wrong = 0.5f;
    EXPECT_EQ(wav_error_of(writer.write_float_samples(std::span(&wrong, 1))), "float samples for a 16-bit WAV writer");
    EXPECT_EQ(writer.samples_written(), 3000u);
    ASSERT_TRUE(writer.finalize());
    // An independent tool confirms the sample count, so the test needs sox to be runnable.
    auto info = palavo::testing::run_process({ "sox", "--i", "-s", path.string() });
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(std::stoul(info.out), 3000u);
}

// A full disk mid-flush: the bytes that reached the file stay there, the
// header still counts only the samples of the last good flush, and a second
// flush fails again rather than writing past the limit.
TEST(WavWriter, AFailedFlushKeepsWhatReachedTheFileAndTheLastHeader)
{
    TempDir dir;
    auto path = dir / "t.wav";
    // The size limit is applied in a child process so that it cannot affect the other tests. Each
    // step returns its own code, which makes the status asserted below name the step that failed.
    int status = palavo::testing::run_in_child([&] {
        // Room for the header and 500 samples, while the 1000 samples written later need 2000
        // bytes, so the flush runs out halfway.
        if (!palavo::testing::limit_file_size(44 + 1000))
            return 10;
        auto writer = WavWriter::start(palavo::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)), 16000, 1);
        if (!writer.flush())
            return 11;
        auto samples = ramp(1000);
        if (!writer.write_samples(samples))
            return 12;
        auto failed = writer.flush();
        if (failed || !failed.error().to_string().starts_with("write"))
            return 13;
        // Accepted and flushed samples are counted apart: 1000 were taken, but the partial write
        // must not count any as flushed.
        if (writer.samples_written() != 1000 || writer.samples_flushed() != 0)
            return 14;
        auto again = writer.flush();
        if (again || writer.samples_flushed() != 0)
            return 15;
        return 0;
    });
    ASSERT_EQ(status, 0);
    auto bytes = palavo::testing::read_file(path);
    ASSERT_EQ(bytes.size(), 44u + 1000u);
    // Bytes 40 to 43 hold the data length, low byte first. Going through uint8_t stops a signed
    // char of 0x80 or more from sign-extending into the higher bits.
    auto const data_length = std::uint32_t(std::uint8_t(bytes[40])) | std::uint32_t(std::uint8_t(bytes[41])) << 8
        | std::uint32_t(std::uint8_t(bytes[42])) << 16 | std::uint32_t(std::uint8_t(bytes[43])) << 24;
    EXPECT_EQ(data_length, 0u);
    // ramp(500) equals the first half of ramp(1000), which is the part that fitted under the
    // limit.
    auto const samples = ramp(500);
    EXPECT_EQ(bytes.substr(44), std::string(reinterpret_cast<char const*>(samples.data()), 1000));
}

TEST(WavReader, ReportsATruncatedFileAndRejectsNonWav)
{
    TempDir dir;
    auto path = dir / "t.wav";
    ASSERT_TRUE(write_wav_i16(path, ramp(100), 16000));
    auto bytes = palavo::testing::read_file(path);
    // The header still promises 100 samples but 50 remain. Opening succeeds and reports 100; the
    // shortfall surfaces as an error on reading, not as a short result.
    palavo::testing::write_file(path, bytes.substr(0, 44 + 50 * 2));
    auto reader = open_reader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->len(), 100u);
    auto back = reader->read_i16(100);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().to_string(), "unexpected end of file");

    palavo::testing::write_file(path, "not a wav file at all, not at all");
    EXPECT_FALSE(open_reader(path));
    palavo::testing::write_file(path, "RIFF");
    EXPECT_FALSE(open_reader(path));
}

TEST(SliceWav, PadsAndClampsTheWindow)
{
    TempDir dir;
    auto path = dir / "take.wav";
    auto samples = ramp(4000);
    ASSERT_TRUE(write_wav_i16(path, samples, 16000));
    // Here first and last are the expected bounds, with last exclusive. At 16000 Hz, 50 ms is 800
    // samples, so [1000, 2000) becomes [200, 2800). Padding 3900 and 9000 by 10 ms, or 160
    // samples, gives 3740 and 9160, the latter clamped to the take's 4000.
    struct Case {
        std::uint64_t start, end, pad_ms, first, last;
    };
    for (auto c : { Case { 1000, 2000, 50, 200, 2800 }, Case { 0, 100, 50, 0, 900 }, Case { 3900, 9000, 10, 3740, 4000 },
             Case { 10, 20, 0, 10, 20 } }) {
        auto window = slice_wav_i16(path, c.start, c.end, c.pad_ms, dir.path());
        ASSERT_TRUE(window) << wav_error_of(window);
        EXPECT_EQ(window->start, c.first);
        EXPECT_EQ(window->sample_rate, 16000u);
        ASSERT_EQ(window->samples.size(), c.last - c.first);
        EXPECT_TRUE(std::equal(window->samples.begin(), window->samples.end(), samples.begin() + std::ptrdiff_t(c.first)));
    }
}

TEST(SliceWav, RefusesBadWindowsAndFormats)
{
    TempDir dir;
    auto path = dir / "take.wav";
    ASSERT_TRUE(write_wav_i16(path, ramp(1000), 16000));
    auto canonical = fs::canonical(path).string();
    EXPECT_EQ(wav_error_of(slice_wav_i16(path, 5, 5, 0, dir.path())), "empty sample window [5, 5)");
    // A start equal to the length is already past the take, whereas an end beyond it is merely
    // clamped when the start is inside.
    EXPECT_EQ(wav_error_of(slice_wav_i16(path, 1000, 1200, 0, dir.path())), "sample window [1000, 1200) starts past the take (1000 samples)");

    auto stereo = dir / "stereo.wav";
    ASSERT_TRUE(write_wav_file(stereo, ramp(200), 8000, 2));
    EXPECT_EQ(wav_error_of(slice_wav_i16(stereo, 0, 10, 0, dir.path())),
        "WAV " + fs::canonical(stereo).string() + " is not mono 16-bit PCM (channels=2, bits=16)");

    auto junk = dir / "junk.wav";
    palavo::testing::write_file(junk, "junk");
    EXPECT_TRUE(wav_error_of(slice_wav_i16(junk, 0, 10, 0, dir.path())).starts_with("Failed to open WAV " + fs::canonical(junk).string() + ": "));
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so the
    // refusal must arrive without such a wait.
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    EXPECT_TRUE(wav_error_of(slice_wav_i16(dir / "fifo.wav", 0, 10, 0, dir.path())).find("not a regular file") != std::string::npos);
}

TEST(WriteWav, NewFileRefusesExistingPathWhileReplaceOverwrites)
{
    TempDir dir;
    auto path = dir / "x.wav";
    palavo::testing::write_file(path, "keep me");
    auto created = write_wav_file(path, ramp(10), 16000, 1);
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().to_string().starts_with("Failed to create WAV file at \"" + path.string() + "\": "));
    EXPECT_EQ(palavo::testing::read_file(path), "keep me");

    // Unlike write_wav_file above, this helper replaces the existing file.
    ASSERT_TRUE(write_wav_i16(path, ramp(10), 16000));
    auto reader = open_reader(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->len(), 10u);

    auto fresh = dir / "fresh.wav";
    ASSERT_TRUE(write_wav_file(fresh, ramp(10), 16000, 1));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A final symbolic link is never written through.
    fs::create_symlink(dir / "target.wav", dir / "link.wav");
    // The link dangles, so writing through it would create target.wav; its absence shows that
    // nothing was followed.
    EXPECT_FALSE(write_wav_i16(dir / "link.wav", ramp(10), 16000));
    EXPECT_FALSE(fs::exists(dir / "target.wav"));
}

TEST(TakesDir, IsCreatedUnderTheDataDirectory)
{
    TempDir dir;
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", (dir / "data").string());
    auto takes = takes_dir();
    ASSERT_TRUE(takes) << wav_error_of(takes);
    EXPECT_EQ(*takes, dir / "data" / "takes");
    EXPECT_TRUE(fs::is_directory(*takes));

    // With a regular file as the data directory, no subdirectory can be created beneath it.
    palavo::testing::write_file(dir / "file", "x");
    palavo::testing::ScopedEnv blocked("PALAVO_DATA_DIR", (dir / "file").string());
    auto refused = takes_dir();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to create take scratch directory " + (dir / "file" / "takes").string());
}

namespace {

TEST(Pcm16Wav, HeaderAndSamples)
{
    std::vector<float> samples { 0.0f, 1.0f, -1.0f, 2.0f, 0.5f };
    auto wav = pcm16_wav(samples, 16000);
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->size(), 44u + 10u);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav->substr(36, 4), "data");
    // Rebuilds a little-endian sample: -32767 is stored as 0x01, 0x80 and joins to 0x8001.
    // Unsigned bytes keep the low half from sign-extending over the high half.
    auto sample = [&](std::size_t i) {
        auto lo = static_cast<unsigned char>((*wav)[44 + 2 * i]);
        auto hi = static_cast<unsigned char>((*wav)[45 + 2 * i]);
        return static_cast<std::int16_t>(lo | (hi << 8));
    };
    EXPECT_EQ(sample(0), 0);
    EXPECT_EQ(sample(1), 32767);
    // Full scale is symmetric, so -1.0 maps to -32767 rather than -32768. 2.0 is clamped to 32767,
    // and 0.5 gives 16383.5, rounded to 16384.
    EXPECT_EQ(sample(2), -32767);
    EXPECT_EQ(sample(3), 32767);
    EXPECT_EQ(sample(4), 16384);

    // One NaN anywhere rejects the whole buffer, and a zero sample rate is refused in both the
    // float and 16-bit forms.
    std::vector<float> bad { 0.0f, std::nanf("") };
    EXPECT_FALSE(pcm16_wav(bad, 16000));
    EXPECT_FALSE(pcm16_wav(samples, 0));

    // The 16-bit form, byte for byte the same as the float form of its values.
    std::vector<std::int16_t> const pcm { 0, 32767, -32767, 32767, 16384 };
    EXPECT_EQ(pcm16_wav(pcm, 16000).value(), *wav);
    EXPECT_FALSE(pcm16_wav(pcm, 0));
}

} // namespace
