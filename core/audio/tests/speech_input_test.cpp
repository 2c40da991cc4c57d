/*
 * Tests the path from captured PCM to speech input frames. SpeechInputPlan::for_capture chooses
 * raw or enhanced handling from the calibration, the device and the rate; SpeechInputStream::open
 * then reads a PCM channel under that plan, and recv hands out frames, errors and finally an end.
 * In enhanced mode the audio is cut into 480-sample frames, conditioned one frame late and also
 * spooled to a temporary archive file. Most stream tests close the sender before calling drain,
 * since drain returns only at the end item.
 */
#include <palavo/audio/speech_input.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

using namespace palavo::audio;
using palavo::testing::TempDir;
using palavo::testing::run_process;

namespace {

// Both callbacks ignore their arguments and give fixed answers, so a plan depends only on what the
// test case sets.
SpeechCalibrationView calibration(bool admits, std::optional<SpeechProfileLevels> profile)
{
    return SpeechCalibrationView {
        .admits = [admits](std::string_view, std::uint32_t) { return admits; },
        .profile = [profile](std::string_view) { return profile; },
    };
}

// Passes frames through unchanged, so outputs can be predicted exactly.
class IdentitySuppressor final : public NoiseSuppressor {
public:
    void process(std::span<float, frame_samples>) override { }
};

std::function<std::unique_ptr<NoiseSuppressor>()> identity()
{
    return [] { return std::make_unique<IdentitySuppressor>(); };
}

struct Drained {
    std::vector<SpeechInputFrame> frames;
    std::vector<std::string> errors;
};

// An error item does not stop the loop; only the end item does. The capture must therefore end, or
// this never returns. Frames and errors land in separate lists, so their order relative to each
// other is lost.
Drained drain(SpeechInputStream& stream)
{
    Drained out;
    for (;;) {
        auto item = stream.recv();
        if (item.kind == SpeechInputItem::Kind::end)
            return out;
        if (item.kind == SpeechInputItem::Kind::error)
            out.errors.push_back(item.error);
        else
            out.frames.push_back(std::move(item.frame));
    }
}

SpeechInputPlan enhanced_plan(float gain) { return SpeechInputPlan { true, gain, "quiet_capture_rnnoise_v1" }; }

// Mean square of the samples, summed in double so that many small float squares keep their
// precision. An empty span gives 0 instead of a division by zero.
double power(std::span<float const> x)
{
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

} // namespace

TEST(SpeechInputPlan, ReasonTable)
{
    // The first level is the median and the second the peak, both in dB.
    SpeechProfileLevels const quiet { -45.0, -20.0 };
    struct Case {
        std::string name;
        SpeechCalibrationView calibration;
        std::optional<std::string_view> device;
        std::uint32_t rate;
        std::string_view reason;
        float gain;
    };
    double const nan = std::nan("");
    // Each raw row breaks one condition for enhancement. The enhanced gains fit the smallest of
    // -30 minus the median, -6 minus the peak and 18 dB, but not below 0 dB. For the levels -45
    // and -20 that is min(15, 14, 18) = 14 dB, so the peak decides; for -50 and -3 the peak term
    // is negative and the gain stays 1.
    std::vector<Case> const cases {
        { "44.1 kHz", calibration(true, quiet), "Mic", 44100, "raw_unsupported_rate", 1.0f },
        { "no device", calibration(true, quiet), std::nullopt, 48000, "raw_unbound_capture", 1.0f },
        { "refused", calibration(false, quiet), "Mic", 48000, "raw_unqualified_profile", 1.0f },
        { "no profile", calibration(true, std::nullopt), "Mic", 48000, "raw_missing_profile", 1.0f },
        { "nan median", calibration(true, SpeechProfileLevels { nan, -20.0 }), "Mic", 48000, "raw_nonfinite_profile", 1.0f },
        { "infinite peak", calibration(true, SpeechProfileLevels { -50.0, -INFINITY }), "Mic", 48000, "raw_nonfinite_profile", 1.0f },
        { "healthy", calibration(true, SpeechProfileLevels { -41.9, -20.0 }), "Mic", 48000, "raw_healthy_level", 1.0f },
        { "exactly -42", calibration(true, SpeechProfileLevels { -42.0, -20.0 }), "Mic", 48000, "quiet_capture_rnnoise_v1", std::pow(10.0f, 12.0f / 20.0f) },
        { "peak bound", calibration(true, quiet), "Mic", 48000, "quiet_capture_rnnoise_v1", std::pow(10.0f, 14.0f / 20.0f) },
        { "18 dB cap", calibration(true, SpeechProfileLevels { -60.0, -40.0 }), "Mic", 48000, "quiet_capture_rnnoise_v1", std::pow(10.0f, 18.0f / 20.0f) },
        { "hot peak", calibration(true, SpeechProfileLevels { -50.0, -3.0 }), "Mic", 48000, "quiet_capture_rnnoise_v1", 1.0f },
    };
    for (auto const& c : cases) {
        auto const plan = SpeechInputPlan::for_capture(c.calibration, c.device, c.rate);
        EXPECT_EQ(plan.reason, c.reason) << c.name;
        // Enhancement follows the reason and not the gain: the hot peak row is enhanced although
        // its gain is 1.
        EXPECT_EQ(plan.is_enhanced(), c.reason == "quiet_capture_rnnoise_v1") << c.name;
        EXPECT_NEAR(plan.gain, c.gain, 1e-4) << c.name;
    }
    EXPECT_NEAR(SpeechInputPlan::for_capture(calibration(true, quiet), "Mic", 48000).gain, 5.012f, 1e-3);
}

TEST(SpeechInputConditioner, LagsOneFrameAndBlendsWithASoftLimit)
{
    // Up to 0.8 in magnitude a sample passes unchanged. Above that the expected values fit 0.8 +
    // 0.2 x tanh((0.9 - 0.8) / 0.2) = 0.8924, a curve that approaches 1 without passing it.
    EXPECT_NEAR(speech_soft_limit(0.9f), 0.8924f, 1e-4);
    EXPECT_NEAR(speech_soft_limit(-0.9f), -0.8924f, 1e-4);
    EXPECT_EQ(speech_soft_limit(0.5f), 0.5f);
    EXPECT_EQ(speech_soft_limit(-0.8f), -0.8f);
    EXPECT_LE(speech_soft_limit(50.0f), 1.0f);

    SpeechInputConditioner conditioner(2.0f, std::make_unique<IdentitySuppressor>());
    std::vector<float> first(480, 0.1f), second(480, 0.2f);
    EXPECT_FALSE(conditioner.frame(first)); // nothing until the next frame
    auto out = conditioner.frame(second);
    ASSERT_TRUE(out);
    // The raw samples are those of the first frame although the second one was just passed in, so
    // a frame's raw and conditioned sides are published together, one call late.
    EXPECT_EQ(*out->raw, first);
    // The identity "suppressor" returns the current frame: 0.875 x 0.4 + 0.125 x 0.2.
    EXPECT_NEAR(out->samples[0], 0.875f * 0.4f + 0.125f * 0.2f, 1e-6);
    EXPECT_EQ(conditioner.published(), 480u);
}

TEST(SpeechInputStream, ThousandSamplesMakeFramesOf480480And40)
{
    // The channel has room for all ten blocks, so the sends below do not depend on how fast the
    // worker reads.
    auto [sender, receiver] = make_pcm_channel(64);
    auto stream = SpeechInputStream::open(receiver, enhanced_plan(1.0f), "session-1", identity());
    EXPECT_EQ(stream.mode(), SpeechInputStream::Mode::enhanced);
    std::vector<float> block(100);
    for (int b = 0; b < 10; ++b) {
        for (int i = 0; i < 100; ++i)
            block[static_cast<std::size_t>(i)] = static_cast<float>(b * 100 + i) / 4000.0f;
        ASSERT_TRUE(sender.send(block));
    }
    { auto closing = std::move(sender); }
    auto const out = drain(stream);
    EXPECT_TRUE(out.errors.empty());
    // Blocks of 100 do not line up with frames of 480, so the stream has to regroup them: 1000 =
    // 480 + 480 + 40. The short rest is released when the capture ends, without being padded to a
    // full frame.
    ASSERT_EQ(out.frames.size(), 3u);
    EXPECT_EQ(out.frames[0].raw_samples().size(), 480u);
    EXPECT_EQ(out.frames[1].raw_samples().size(), 480u);
    EXPECT_EQ(out.frames[2].raw_samples().size(), 40u);
    EXPECT_EQ(out.frames[2].samples.size(), 40u);
    // The input is a ramp in which sample n is n / 4000, so the last value proves that no sample
    // was lost, repeated or moved.
    EXPECT_FLOAT_EQ(out.frames[2].raw_samples()[39], 999.0f / 4000.0f);

    auto archive = stream.archive();
    // The archive is shared with the stream, so its file is read and reset under the archive's
    // mutex.
    std::lock_guard lock(archive->mutex);
    ASSERT_TRUE(archive->file);
    EXPECT_EQ(archive->file->samples(), 1000u);
    // A 44-byte header is followed by 1000 samples of 4 bytes each.
    EXPECT_EQ(std::filesystem::file_size(archive->file->path()), 44u + 4000u);
    // The path is copied first because the reset below ends the file object that owns it.
    auto const path = archive->file->path();
    archive->file.reset();
    EXPECT_FALSE(std::filesystem::exists(path)); // the spool is temporary
}

// A capture that can only block (no timed wait) still ends the projection
// when it ends.
TEST(SpeechInputStream, ACaptureWithOnlyABlockingReceiveEndsTheProjection)
{
    // Only recv is overridden, so a timed wait falls back to what the base class offers. Ten
    // blocks of 100 samples come out, then nullopt marks the end of the capture.
    struct Blocking final : PcmReceiver {
        int left { 10 };
        std::optional<PcmBlock> recv() override
        {
            if (left == 0)
                return std::nullopt;
            --left;
            return PcmBlock(100, 0.1f);
        }
    };
    auto stream = SpeechInputStream::open(std::make_shared<Blocking>(), enhanced_plan(1.0f), "session-blocking", identity());
    auto const out = drain(stream);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(out.frames.size(), 3u);
    std::lock_guard lock(stream.archive()->mutex);
    ASSERT_TRUE(stream.archive()->file);
    EXPECT_EQ(stream.archive()->file->samples(), 1000u);
}

TEST(SpeechInputStream, NaNEndsTheEnhancedPathWhileTheCaptureKeepsDraining)
{
    // The channel holds four blocks and nobody reads the stream until all sends are done, so the
    // worker must keep emptying the channel without waiting for a reader.
    auto [sender, receiver] = make_pcm_channel(4);
    auto stream = SpeechInputStream::open(receiver, enhanced_plan(1.0f), "session-2", identity());
    std::vector<float> block(480, 0.1f);
    ASSERT_TRUE(sender.send(block));
    ASSERT_TRUE(sender.send(block));
    block[7] = std::nanf("");
    ASSERT_TRUE(sender.send(block));
    // The later blocks are finite again, yet the enhanced path must stay ended: no frame may
    // follow the error.
    block[7] = 0.1f;
    // Far more than the channel holds: a worker that stopped draining would block this.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(sender.send(block));
    { auto closing = std::move(sender); }
    auto const out = drain(stream);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0], "nonfinite capture PCM; projection refused");
    // The second frame was still waiting for its successor when the NaN arrived, so it is never
    // released.
    EXPECT_EQ(out.frames.size(), 1u); // the first frame, released by the second
    std::lock_guard lock(stream.archive()->mutex);
    // A refused projection leaves no archive file, not even for the good samples before the NaN.
    EXPECT_FALSE(stream.archive()->file);
}

TEST(SpeechInputStream, RawPlanPassesBlocksThrough)
{
    auto [sender, receiver] = make_pcm_channel(4);
    auto stream = SpeechInputStream::open(receiver, SpeechInputPlan { false, 1.0f, "raw_healthy_level" }, "session-3");
    EXPECT_EQ(stream.mode(), SpeechInputStream::Mode::raw);
    std::vector<float> const block { 0.5f, std::nanf(""), -0.25f };
    ASSERT_EQ(sender.try_send(block), PcmSender::SendResult::sent);
    { auto closing = std::move(sender); }
    auto item = stream.recv();
    ASSERT_EQ(item.kind, SpeechInputItem::Kind::frame);
    EXPECT_FALSE(item.frame.raw);
    // Only the count is compared, because a NaN is not equal to itself. Unlike the enhanced path,
    // the raw path lets it through without an error.
    EXPECT_EQ(item.frame.samples.size(), 3u);
    EXPECT_EQ(stream.recv().kind, SpeechInputItem::Kind::end);
}

TEST(SpeechInputStream, SpeexSuppressionRaisesTheSnrOfNoisySpeech)
{
    TempDir dir;
    auto const made = run_process({ "espeak-ng", "-v", "en-us", "-w", (dir / "raw.wav").string(), "the quick brown fox jumps over the lazy dog" });
    ASSERT_EQ(made.status, 0) << made.err;
    auto const converted = run_process({ "sox", (dir / "raw.wav").string(), "-t", "f32", "-r", "48000", "-c", "1", (dir / "speech.f32").string() });
    ASSERT_EQ(converted.status, 0) << converted.err;
    auto const bytes = palavo::testing::read_file(dir / "speech.f32");
    std::vector<float> clean(bytes.size() / 4);
    std::memcpy(clean.data(), bytes.data(), clean.size() * 4);
    // Half a second of silence first, so the suppressor can learn the noise.
    clean.insert(clean.begin(), 24000, 0.0f);
    // Speech around -26 dBFS peak-normalised, white noise at -40 dBFS RMS.
    float peak = 0.0f;
    for (float v : clean)
        peak = std::max(peak, std::fabs(v));
    // A fixed seed gives the same noise on every run, so the measured gain does not vary from run
    // to run.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> noisy(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        clean[i] *= 0.05f / peak;
        noisy[i] = clean[i] + noise(rng);
    }

    auto [sender, receiver] = make_pcm_channel(4096);
    // No suppressor factory is passed here, so the stream's default suppressor does the work.
    auto stream = SpeechInputStream::open(receiver, enhanced_plan(2.0f), "session-4");
    // The thread owns the only sender. When it ends the sender goes with it, which closes the
    // channel and lets drain return. Blocks of 441 samples also keep the input out of step with
    // the 480-sample frames.
    std::thread feeder([&, sender = std::move(sender)] {
        for (std::size_t at = 0; at < noisy.size(); at += 441)
            sender.send(std::vector<float>(noisy.begin() + static_cast<std::ptrdiff_t>(at), noisy.begin() + static_cast<std::ptrdiff_t>(std::min(noisy.size(), at + 441))));
    });
    auto const out = drain(stream);
    feeder.join();
    // Calling front() here does not touch an empty list: gtest evaluates the streamed message only
    // when the assertion fails. The spool check at the end of this file relies on the same rule.
    ASSERT_TRUE(out.errors.empty()) << out.errors.front();
    std::vector<float> enhanced;
    for (auto const& frame : out.frames)
        enhanced.insert(enhanced.end(), frame.samples.begin(), frame.samples.end());
    // Equal lengths are needed because the loop below compares input and output at the same
    // positions.
    ASSERT_EQ(enhanced.size(), noisy.size());

    // Speech frames: where the clean signal is loud; noise frames: where it is silent.
    double speech_in = 0, noise_in = 0, speech_out = 0, noise_out = 0;
    std::size_t speech_frames = 0, noise_frames = 0;
    // Starting at 24000 skips the half second of silence in which the suppressor learns the noise.
    for (std::size_t at = 24000; at + 480 <= clean.size(); at += 480) {
        std::span<float const> c(clean.data() + at, 480);
        // The clean signal classifies a frame, not the noisy one. Above 1e-5 (-50 dB) it counts as
        // speech and below 1e-9 (-90 dB) as noise; frames in between are left out because they
        // would blur both averages.
        double const level = power(c);
        if (level > 1e-5) {
            speech_in += power(std::span<float const>(noisy.data() + at, 480));
            speech_out += power(std::span<float const>(enhanced.data() + at, 480));
            ++speech_frames;
        } else if (level < 1e-9) {
            noise_in += power(std::span<float const>(noisy.data() + at, 480));
            noise_out += power(std::span<float const>(enhanced.data() + at, 480));
            ++noise_frames;
        }
    }
    // These minimums also keep the averages below from dividing by zero.
    ASSERT_GT(speech_frames, 20u);
    ASSERT_GT(noise_frames, 5u);
    double const snr_in = 10.0 * std::log10((speech_in / speech_frames) / (noise_in / noise_frames));
    double const snr_out = 10.0 * std::log10((speech_out / speech_frames) / (noise_out / noise_frames));
    // A rise of 6 dB means that the ratio of speech power to noise power grows about fourfold.
    EXPECT_GT(snr_out, snr_in + 6.0) << "in " << snr_in << " dB, out " << snr_out << " dB";
    RecordProperty("snr_in_db", std::to_string(snr_in));
    RecordProperty("snr_out_db", std::to_string(snr_out));
}

// A process that ends during an enhanced take (its capture still open, its
// reader still there) stops the worker and waits for it, and the cut-short
// spool does not stay behind.
TEST(SpeechInputStream, TheWorkerEndsWithTheProcessAndLeavesNoSpool)
{
    TempDir tmp;
    EXPECT_EQ(palavo::testing::exit_status_in_fresh_process("speech-input", [] {
        struct Take {
            // Members are initialised in the order they are declared, so the channel must stand
            // before the stream that reads from it.
            std::pair<palavo::audio::PcmSender, std::shared_ptr<PcmReceiver>> channel = make_pcm_channel(64);
            SpeechInputStream stream = SpeechInputStream::open(channel.second, enhanced_plan(1.0f), "session-exit", identity());
        };
        // Reachable to the end, as a never-destroyed owner's would be.
        [[maybe_unused]] static Take* const take = new Take;
        std::vector<float> const block(480, 0.1f);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(take->channel.first.send(block));
        // A frame out: the worker has spooled it.
        EXPECT_EQ(take->stream.recv().kind, SpeechInputItem::Kind::frame);
        EXPECT_EQ(palavo::testing::threads_named("speech-input"), 1u);
    }, { "TMPDIR=" + tmp.path().string() }),
        0);
    // The spool directory was pointed at this test's own folder through TMPDIR, so whatever
    // matches here was left by that process.
    std::vector<std::string> spools;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(tmp.path()))
        if (entry.path().filename().string().starts_with("palavo-speech-input-"))
            spools.push_back(entry.path().filename().string());
    EXPECT_TRUE(spools.empty()) << spools.front();
}
