/*
 * Decodes small generated recordings with load_audio_file and checks the sample rate, sample count
 * and mono float values it returns, or the exact error text. Compressed and container fixtures
 * come from the ffmpeg program, while plain 16-bit ones are written by write_wav_i16. Most calls
 * pass a data directory beside the fixture, so the recording lies outside it; one test places the
 * recording inside a root named by an environment variable.
 */
#include <palavo/audio/audio_file.h>
#include <palavo/audio/wav.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

using namespace palavo::audio;
using palavo::testing::TempDir;

namespace {

// A success becomes "ok", so a comparison with an expected error fails readably when the load
// unexpectedly works.
std::string error_of(auto const& result) { return result ? "ok" : result.error().to_string(); }

// Runs ffmpeg quietly; the fixture is made from a lavfi source.
void ffmpeg(std::vector<std::string> args)
{
    // -y overwrites an existing target, and -nostdin keeps ffmpeg from reading the test runner's
    // input. ASSERT_EQ in this void helper leaves only the helper: the calling test continues with
    // the failure recorded.
    std::vector<std::string> argv { "ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-nostdin" };
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = palavo::testing::run_process(argv);
    ASSERT_EQ(result.status, 0) << result.err;
}

// One second of a 440 Hz tone at amplitude 0.5 on both channels of a stereo stream.
constexpr char const* stereo_tone = "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=1";

// Sums in double to keep rounding small over tens of thousands of samples. Empty input gives 0/0,
// a NaN, which EXPECT_NEAR rejects.
double rms(std::vector<float> const& samples)
{
    double sum = 0;
    for (auto s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

// The name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores. No output format is passed to ffmpeg, so the extension in file selects the
// container.
struct Container {
    char const* name;
    char const* codec;
    char const* file;
    std::size_t padding; // what the codec may add or remove around the 44100 samples
};

class EveryContainer : public ::testing::TestWithParam<Container> { };

} // namespace

TEST_P(EveryContainer, DecodesAOneSecondStereoToneToMono)
{
    auto c = GetParam();
    TempDir dir;
    auto path = dir / c.file;
    ffmpeg({ "-f", "lavfi", "-i", stereo_tone, "-c:a", c.codec, path.string() });
    auto decoded = load_audio_file(path, dir / "data");
    ASSERT_TRUE(decoded) << error_of(decoded);
    EXPECT_EQ(decoded->sample_rate, 44100u);
    auto n = decoded->samples.size();
    // Padding widens both bounds: 2304 for mp3 accepts 41796 to 46404 samples, while 0 for the
    // lossless entries demands exactly 44100. Adding it to n here avoids an unsigned subtraction.
    EXPECT_GE(n + c.padding, 44100u);
    EXPECT_LE(n, 44100u + c.padding);
    // The mean of two equal channels is the tone itself: RMS 0.5 / sqrt(2).
    EXPECT_NEAR(rms(decoded->samples), 0.3536, 0.03);
}

INSTANTIATE_TEST_SUITE_P(AudioFile, EveryContainer,
    ::testing::Values(Container { "wav", "pcm_s16le", "tone.wav", 0 }, Container { "mp3", "libmp3lame", "tone.mp3", 2304 },
        Container { "aac_mp4", "aac", "tone.m4a", 2048 }, Container { "alac_mp4", "alac", "tone_alac.m4a", 0 },
        Container { "alac_caf", "alac", "tone.caf", 0 }, Container { "flac", "flac", "tone.flac", 0 },
        Container { "vorbis_ogg", "libvorbis", "tone.ogg", 2048 }, Container { "pcm_matroska", "pcm_s16le", "tone.mkv", 0 },
        Container { "pcm_quicktime", "pcm_s16le", "tone.mov", 0 }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(AudioFile, MonoIsTheMeanOfAllChannels)
{
    TempDir dir;
    struct Case {
        char const* source;
        float expected;
    };
    // The means are (1 + 0) / 2 = 0.5 and (0.3 + 0.6 + 0.9) / 3 = 0.6, and 0.1 s at 8000 Hz gives
    // 800 samples. Float PCM is needed for the 1e-6 tolerance, since one 16-bit step is already
    // about 3e-5.
    for (auto c : { Case { "aevalsrc=1|0:s=8000:d=0.1", 0.5f }, Case { "aevalsrc=0.3|0.6|0.9:s=8000:d=0.1", 0.6f } }) {
        auto path = dir / "mix.wav";
        fs::remove(path);
        ffmpeg({ "-f", "lavfi", "-i", c.source, "-c:a", "pcm_f32le", path.string() });
        auto decoded = load_audio_file(path, dir / "data");
        ASSERT_TRUE(decoded) << error_of(decoded);
        EXPECT_EQ(decoded->sample_rate, 8000u);
        ASSERT_EQ(decoded->samples.size(), 800u);
        for (auto s : decoded->samples)
            ASSERT_NEAR(s, c.expected, 1e-6) << c.source;
    }
}

TEST(AudioFile, RefusesFilesWithoutDecodableAudio)
{
    TempDir dir;
    // A valid file whose only stream is video, so probing succeeds and the search for an audio
    // track fails.
    auto video = dir / "video.mp4";
    ffmpeg({ "-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1", "-c:v", "mpeg4", video.string() });
    EXPECT_EQ(error_of(load_audio_file(video, dir / "data")), "No supported audio track found");

    // Here the track exists but holds no samples, which has to give a different error from a
    // missing track.
    auto empty = dir / "empty.wav";
    ASSERT_TRUE(write_wav_i16(empty, {}, 16000));
    EXPECT_EQ(error_of(load_audio_file(empty, dir / "data")), "no decodable audio in " + fs::canonical(empty).string());

    auto junk = dir / "junk.bin";
    palavo::testing::write_file(junk, std::string(4096, '\x7f'));
    EXPECT_TRUE(error_of(load_audio_file(junk, dir / "data")).starts_with("Failed to probe audio format: "));

    EXPECT_TRUE(error_of(load_audio_file(dir / "missing.wav", dir / "data")).starts_with("Failed to canonicalize path"));
}

TEST(AudioFile, StopsAtTheSampleBudget)
{
    TempDir dir;
    auto path = dir / "long.wav";
    std::vector<std::int16_t> samples(20000, 1000);
    ASSERT_TRUE(write_wav_i16(path, samples, 16000));
    // Going over the budget is an error, not a shortened result. The expected path is canonical
    // because the message names the resolved file.
    EXPECT_EQ(error_of(load_audio_file(path, dir / "data", 10000)),
        "decoding " + fs::canonical(path).string() + " exceeds the 10000 sample output budget (20000 samples declared)");
    // The limit is inclusive: a budget equal to the 20000 samples lets the whole file through.
    auto whole = load_audio_file(path, dir / "data", 20000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->samples.size(), 20000u);
    EXPECT_FLOAT_EQ(whole->samples[0], 1000.0f / 32768.0f);
}

TEST(AudioFile, ReadsInsideTheDataDirectoryUnderItsLease)
{
    TempDir dir;
    auto root = dir / "data";
    fs::create_directories(root / "takes");
    auto path = root / "takes" / "palavo_recording_1.wav";
    ASSERT_TRUE(write_wav_i16(path, std::vector<std::int16_t>(160, -16384), 16000));
    // The load below names no data directory, so the root has to be set in the environment before
    // it.
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", root.string());
    auto decoded = load_audio_file(path);
    ASSERT_TRUE(decoded) << error_of(decoded);
    EXPECT_EQ(decoded->samples.size(), 160u);
    // 16-bit samples are scaled by 32768, so -16384 becomes exactly -0.5.
    EXPECT_FLOAT_EQ(decoded->samples[0], -0.5f);
}

TEST(AudioFile, HostilePathsAndCutOffData)
{
    TempDir dir;
    auto path = dir / "take.wav";
    ASSERT_TRUE(write_wav_i16(path, std::vector<std::int16_t>(3000, 4096), 16000));
    auto canonical = fs::canonical(path);
    // The name after the NUL must not let the file before it be read.
    EXPECT_EQ(error_of(load_audio_file(fs::path(path.string() + std::string("\0.txt", 5)), dir / "data")),
        "audio path contains a NUL byte: " + path.string());
    // An ordinary blocking open of a FIFO for reading waits for a writer, and none exists here. A
    // loader that opened it that way would hang instead of returning the error.
    auto fifo = dir / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of(load_audio_file(fifo, dir / "data")), fs::canonical(fifo).string() + " is not a regular file");

    // A recording cut off one byte into its last sample keeps its 3000 whole samples.
    ASSERT_TRUE(write_wav_i16(path, std::vector<std::int16_t>(3001, 4096), 16000));
    // 3001 samples take 6002 bytes; one byte less leaves 3000 whole samples and a stray byte,
    // while the header still declares the full length.
    fs::resize_file(path, fs::file_size(path) - 1);
    auto decoded = load_audio_file(path, dir / "data");
    ASSERT_TRUE(decoded) << error_of(decoded);
    EXPECT_EQ(decoded->samples.size(), 3000u);
    EXPECT_FLOAT_EQ(decoded->samples.back(), 0.125f);
}
