/*
 * Runs a recorder against simulated microphones and checks its takes, sample by sample where the
 * source is known. A typical test wraps one device in a virtual host, passes it through
 * RecorderDeps with a temporary takes folder, starts, lets the source run out or pushes buffers by
 * hand, then stops, or closes and finalises, and reads the WAV back. VirtualInputDevice plays its
 * source by itself, while ManualInputDevice delivers what the test pushes, which lets silence
 * detection be stepped chunk by chunk. Callbacks may come from other threads, so what they share
 * with a test is atomic or under a mutex. Settings and device selection are tested apart from
 * capture.
 */
#include "test_support.h"

#include <palavo/audio/pcm.h>
#include <palavo/audio/wav.h>
#include <palavo/audio_devices/recorder.h>
#include <palavo/base/fs.h>
#include <palavo/vad/silero_vad.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <random>

using namespace palavo;
using namespace palavo::audio_devices;
using namespace palavo::audio_devices::test;
using palavo::testing::run_in_child;

namespace {

// Stops collecting after 0.3 s of silence that follows speech.
RecorderConfig stop_after_silence()
{
    RecorderConfig config;
    config.auto_silence = true;
    // At 48 kHz this is 0.3 x 48,000 = 14,400 samples, the figure the silence tests count against.
    config.hang_sec = 0.3f;
    return config;
}

// Input devices that only have a name.
class NamedInput final : public InputDevice {
public:
    explicit NamedInput(std::string name)
        : m_name(std::move(name))
    {
    }
    Result<std::string> description() const override { return m_name; }
    // The probe in the selection test reads these two values back, so its expected 44100 and 2
    // must change together with them.
    Result<StreamConfig> default_input_config() const override { return StreamConfig { .sample_rate = 44100, .channels = 2 }; }
    Result<std::unique_ptr<AudioStream>> build_input_stream(StreamConfig const&, InputDataCallback, StreamErrorCallback) override
    {
        // Such a device can be listed, selected and probed, but a capture can never be opened on
        // it.
        return err("not a real device");
    }

private:
    std::string m_name;
};

// The preference and the folder are captured by value, so the returned deps stay usable after the
// caller's arguments are gone. With no preference given, the recorder falls to the host's default
// input.
RecorderDeps deps_for(std::shared_ptr<AudioHost> host, fs::path takes, std::optional<std::string> preference = std::nullopt)
{
    return RecorderDeps {
        .host = std::move(host),
        .input_preference = [preference] { return preference; },
        .takes_dir = [takes] { return Result<fs::path>(takes); },
    };
}

// The one microphone is both listed and the default, so it is found with or without a preference.
std::shared_ptr<VirtualHost> host_with(std::shared_ptr<InputDevice> mic)
{
    return std::make_shared<VirtualHost>(VirtualHost::Devices { .inputs = { mic }, .default_input = mic, .default_output = nullptr, .fallback = nullptr });
}

// Reads a whole take back as 16-bit samples. The file must be mono whatever the device's channel
// count, because the recorder downmixes before it writes.
std::vector<std::int16_t> read_take(fs::path const& path)
{
    auto fd = open_file(path, O_RDONLY);
    EXPECT_TRUE(fd);
    auto reader = audio::WavReader::open(std::move(*fd));
    EXPECT_TRUE(reader);
    EXPECT_EQ(reader->spec().channels, 1);
    auto samples = reader->read_i16(reader->len());
    EXPECT_TRUE(samples);
    return *samples;
}

// A 48 kHz stereo source whose downmix covers the conversion's edge cases.
std::vector<float> edge_case_stereo(std::size_t frames)
{
    // The fixed seed gives the same samples on each run, so a mismatch can be reproduced. The
    // range goes past 1.0 on both sides to make the 16-bit conversion clamp as well.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
    std::vector<float> stereo(frames * 2);
    for (auto& s : stereo)
        s = dist(rng);
    float const nan = std::nanf("");
    // Six left/right pairs. Copied in at float 200 of the interleaved data, they become frames 100
    // to 105, which is where the streaming test looks for them; a source therefore needs at least
    // 106 frames.
    std::vector<float> const special { 1.0f, 1.0f, -1.0f, -1.0f, nan, 0.5f, 2.0f, 2.0f, 0.5f, -0.5f, 0.25f, 0.75f };
    std::copy(special.begin(), special.end(), stereo.begin() + 200);
    return stereo;
}

} // namespace

TEST(RecorderConfig, AutoSilenceSpellings)
{
    // An unset variable leaves auto-silence off, whereas a variable set to the empty string, in
    // the list further down, turns it on.
    EXPECT_FALSE(parse_auto_silence(std::nullopt));
    for (char const* off : { "0", "false", "no", "off", "OFF", "False", "NO" })
        EXPECT_FALSE(parse_auto_silence(off)) << off;
    // Off-words match in any case but are not trimmed, so " off" with its space counts as on, like
    // any other unrecognised text.
    for (char const* on : { " off", "off ", "1", "true", "yes", "", "anything" })
        EXPECT_TRUE(parse_auto_silence(on)) << on;
    // The variable is set only while the lambda runs. The returned config holds the values read at
    // that moment, so the checks below work after the environment has been restored.
    auto const defaults = [] {
        ScopedEnv env("AUTO_SILENCE", "OFF");
        return RecorderConfig::defaults();
    }();
    EXPECT_FALSE(defaults.auto_silence);
    EXPECT_FLOAT_EQ(defaults.hang_sec, 0.3f);
    EXPECT_FLOAT_EQ(defaults.speech_threshold, 0.5f);
    EXPECT_EQ(defaults.sample_rate, 16000u);
}

TEST(SelectInputDevice, PreferenceMatchesCaseInsensitivelyAndNeverFallsBack)
{
    auto builtin = std::make_shared<NamedInput>("Built-in Microphone");
    auto mic = std::make_shared<NamedInput>("Test Mic");
    VirtualHost host({ .inputs = { builtin, mic }, .default_input = builtin, .default_output = nullptr, .fallback = nullptr });
    struct Case {
        std::optional<std::string> preference;
        std::string name;
    };
    // Matching is by substring as well as by full name: "MIC" occurs in both names and gives the
    // built-in device, while "test mic" occurs in one only. No preference gives the default.
    for (auto const& [preference, name] : std::vector<Case> { { std::nullopt, "Built-in Microphone" }, { "test mic", "Test Mic" }, { "MIC", "Built-in Microphone" }, { "Test Mic", "Test Mic" } }) {
        auto selected = select_input_device(host, preference);
        ASSERT_TRUE(selected) << selected.error().to_string();
        EXPECT_EQ(selected->name, name);
    }
    // A preference that matches nothing is an error even though this host has a default input, so
    // a user is never recorded through a device they did not ask for.
    auto missing = select_input_device(host, std::string("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Requested audio input device is unavailable: nope");

    VirtualHost empty({});
    EXPECT_EQ(select_input_device(empty, std::nullopt).error().to_string(), "No input device available");
    // Probing applies the same partial, case-blind match and reports the device's own format
    // without opening a stream, which NamedInput would refuse.
    auto probe = probe_input_capture_path(host, std::string("built-in"));
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->native_rate, 44100u);
    EXPECT_EQ(probe->channels, 2);
}

TEST(Recorder, TestMicFromTheEnvironmentIsSelectedByAudioInputDevice)
{
    TempDir dir;
    // 4,800 stereo frames, a tenth of a second at 48 kHz; the content is irrelevant here, as only
    // the selected device's name is checked.
    std::vector<float> tone(4800 * 2, 0.25f);
    write_file(dir / "mic.wav", float_wav(tone, 48000, 2));
    auto const run = [&](std::string const& preference) {
        // Runs in a child so that the variables set here do not leak into other tests. The exit
        // status carries the result: 0 for the right device, 10 when creation fails, 11 for a
        // wrong name, 20 for the expected refusal and 21 for any other start error.
        return run_in_child([&] {
            ::setenv("PALAVO_AUDIO_HOST", "virtual", 1);
            ::setenv("PALAVO_TEST_MIC_WAV", (dir / "mic.wav").c_str(), 1);
            ::setenv("PALAVO_TEST_MIC_SPEED", "0", 1);
            ::setenv("AUDIO_INPUT_DEVICE", preference.c_str(), 1);
            // Must follow the setenv calls, since the host and the preference are meant to come
            // from the environment. Only the takes folder is replaced, to keep recordings inside
            // the temporary directory.
            auto deps = RecorderDeps::defaults();
            deps.takes_dir = [&] { return Result<fs::path>(dir.path()); };
            auto recorder = Recorder::with_config(RecorderConfig {}, deps);
            if (!recorder)
                return 10;
            auto started = (*recorder)->start();
            if (!started)
                return started.error().to_string() == "Requested audio input device is unavailable: nope" ? 20 : 21;
            // Read before stop(), while the take that chose the device is still open.
            bool const named = (*recorder)->last_input_device() == std::optional<std::string>("Test Mic");
            (void)(*recorder)->stop();
            return named ? 0 : 11;
        });
    };
    EXPECT_EQ(run("test mic"), 0);
    EXPECT_EQ(run("nope"), 20); // although "Test Mic" is the default input
}

TEST(Recorder, StreamingTakeIsTheSampleExactDownmixOfAStereoWav)
{
    TempDir dir;
    std::size_t const frames = 48000 / 2;
    auto const stereo = edge_case_stereo(frames);
    write_file(dir / "source.wav", float_wav(stereo, 48000, 2));
    auto source = VirtualSource::from_wav(dir / "source.wav");
    ASSERT_TRUE(source) << source.error().to_string();
    // Speed 0 delivers without real-time pacing. 441 does not divide the 24,000 frames (54 buffers
    // leave 186 over), so the take must also be right when the source ends inside a buffer.
    auto mic = std::make_shared<VirtualInputDevice>("Test Mic", std::move(*source), VirtualPace { .speed = 0.0, .buffer_frames = 441 });
    auto recorder = Recorder::with_config(RecorderConfig {}, deps_for(host_with(mic), dir.path(), "test mic"));
    ASSERT_TRUE(recorder);
    // Collects what the callback receives. The mutex is needed because the callback may run on a
    // capture thread while the test thread goes on.
    std::vector<float> fanned;
    std::mutex fanned_mutex;
    (*recorder)->set_callback([&](std::span<float const> mono) {
        std::lock_guard lock(fanned_mutex);
        fanned.insert(fanned.end(), mono.begin(), mono.end());
    });
    ASSERT_TRUE((*recorder)->start());
    EXPECT_EQ((*recorder)->native_rate(), 48000u);
    EXPECT_EQ((*recorder)->last_native_channels(), 2);
    // Stopping earlier could cut the take short of the source, and the comparison with the full
    // downmix would fail.
    ASSERT_TRUE(mic->wait_source_done(std::chrono::seconds(10)));
    auto wav = (*recorder)->stop();
    ASSERT_TRUE(wav) << audio::to_string(wav.error());
    ASSERT_TRUE(*wav);
    EXPECT_EQ(wav->value().parent_path(), dir.path());

    // The expected take comes from the same downmix and conversion functions applied to the whole
    // source at once, so this checks that splitting into buffers changes nothing. The literal
    // values further down check the conversion itself.
    auto const expected = audio::convert_mono_f32_to_i16(audio::downmix_to_mono(stereo, 2));
    auto const take = read_take(**wav);
    // The device may go on delivering silence between the end of its source and stop(), so the
    // take can be longer; the surplus must be all zeros.
    ASSERT_GE(take.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), take.begin()));
    EXPECT_TRUE(std::all_of(take.begin() + static_cast<std::ptrdiff_t>(expected.size()), take.end(), [](std::int16_t s) { return s == 0; }));
    EXPECT_EQ(take[100], 32767);  // (1.0 + 1.0) / 2
    EXPECT_EQ(take[101], -32767); // (-1.0 + -1.0) / 2
    EXPECT_EQ(take[102], 0);      // NaN in the frame
    EXPECT_EQ(take[103], 32767);  // 2.0 clamps
    EXPECT_EQ(take[104], 0);      // (0.5 - 0.5) / 2
    EXPECT_EQ((*recorder)->last_capture_stats().samples, take.size());
    std::lock_guard lock(fanned_mutex);
    // The callback and the file must cover the same samples, trailing silence included.
    EXPECT_EQ(fanned.size(), take.size());
    EXPECT_TRUE(std::isnan(fanned[102])); // the fan-out gets the float chunk before any conversion
}

TEST(Recorder, BatchCaptureWritesTheRingAndRefusesAStartBeforeFinalisation)
{
    TempDir dir;
    // One second of a constant 0.5 at 16 kHz. No callback is set on this recorder, unlike in the
    // tests that expect a spill file, so the take is written from the ring.
    auto mic = std::make_shared<VirtualInputDevice>("Test Mic", VirtualSource::from_samples(std::vector<float>(16000, 0.5f), 16000, 1), VirtualPace { .speed = 0.0 });
    auto recorder = Recorder::with_config(RecorderConfig {}, deps_for(host_with(mic), dir.path()));
    ASSERT_TRUE(recorder);
    auto& r = **recorder;
    ASSERT_TRUE(r.start());
    EXPECT_EQ(r.start().error().to_string(), "Recording is already in progress");
    ASSERT_TRUE(mic->wait_source_done(std::chrono::seconds(5)));
    // Closing ends the capture but leaves the audio with the recorder. Until it is finalised, a
    // new start is refused, as it would otherwise endanger the unsaved take.
    EXPECT_TRUE(r.close_capture());
    EXPECT_EQ(r.start().error().to_string(), "Previous capture still owns recoverable audio; finalize it before starting another take");
    EXPECT_TRUE(r.close_capture()); // idle, but the ring still holds the take
    auto wav = r.finalize_closed_capture(true);
    ASSERT_TRUE(wav);
    ASSERT_TRUE(*wav);
    EXPECT_TRUE(wav->value().filename().string().starts_with("palavo_recording_"));
    auto const take = read_take(**wav);
    ASSERT_GE(take.size(), 16000u);
    // 0.5 x 32767 = 16383.5, and the conversion drops the fraction.
    EXPECT_EQ(take[0], 16383);
    // With the take finalised there is nothing left to close, hence false where the two earlier
    // calls gave true.
    EXPECT_FALSE(r.close_capture());
    EXPECT_TRUE(r.start()); // finalised: a new take may start
    r.close_capture();
}

TEST(Recorder, SixMinuteCaptureKeepsTheRingAtItsCapAndTheSpillWhole)
{
    TempDir dir;
    // 17,280,000 frames, one minute more than the ring can hold at this rate, so the oldest
    // samples must leave the ring and survive only in the spill.
    std::uint64_t const frames = 48000ull * 360;
    VirtualSource source;
    source.sample_rate = 48000;
    source.channels = 1;
    source.frames = frames;
    // Sample i carries i modulo 30,000 (in 16-bit steps), so every position is checkable.
    source.fill = [](std::uint64_t first, std::span<float> out) {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<float>((first + i) % 30000) / 32767.0f;
    };
    // The source produces its samples on demand through fill, so six minutes of audio need no
    // buffer of that size in the test.
    auto mic = std::make_shared<VirtualInputDevice>("Test Mic", std::move(source), VirtualPace { .speed = 0.0, .buffer_frames = 4800 });
    auto deps = deps_for(host_with(mic), dir.path());
    // Fed as fast as the machine goes, the relay must hold what a busy writer
    // has not taken yet; in real time its default minute is ample.
    deps.spill_relay_samples = frames + 48000 * 30;
    auto recorder = Recorder::with_config(RecorderConfig {}, deps);
    ASSERT_TRUE(recorder);
    auto& r = **recorder;
    // Counts every sample handed to the callback, which gives the true length of the capture,
    // including silence delivered after the source ran out.
    std::atomic<std::uint64_t> fanned { 0 };
    r.set_callback([&](std::span<float const> mono) { fanned += mono.size(); });
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(mic->wait_source_done(std::chrono::seconds(60)));
    ASSERT_TRUE(r.close_capture());
    // 14,400,000 samples are 300 seconds at 48 kHz, so the cap is five minutes.
    std::uint64_t const cap = streaming_buffer_cap_samples(48000);
    EXPECT_EQ(cap, 14'400'000u);
    EXPECT_EQ(r.ring_len(), cap);
    std::uint64_t const captured = fanned.load();
    ASSERT_GE(captured, frames);
    // The offset is the number of samples dropped from the front of the ring. With exactly
    // 17,280,000 captured it would be 2,880,000.
    EXPECT_EQ(r.ring_offset(), captured - cap);
    auto wav = r.finalize_closed_capture(true);
    ASSERT_TRUE(wav) << audio::to_string(wav.error());
    auto const take = read_take(**wav);
    ASSERT_EQ(take.size(), captured);
    // Mismatches are counted and checked once, which keeps a systematic error from printing
    // millions of failures. A lost or repeated buffer shows up because it shifts the values after
    // it.
    std::uint64_t mismatches = 0;
    for (std::uint64_t i = 0; i < frames; ++i)
        mismatches += take[i] != audio::f32_to_i16(static_cast<float>(i % 30000) / 32767.0f);
    EXPECT_EQ(mismatches, 0u);
    // Finalising empties the ring and resets its offset, so the next take starts counting from
    // zero.
    EXPECT_EQ(r.ring_len(), 0u);
    EXPECT_EQ(r.ring_offset(), 0u);
}

TEST(Recorder, SilenceAfterSpeechStopsCollectionAndCallsBack)
{
    TempDir dir;
    auto const wav = dir / "speech.wav";
    // Needs espeak-ng and sox on the machine; the test fails here, with the tool's error output,
    // if either cannot do its part.
    auto const made = run_process({ "espeak-ng", "-v", "en-us", "-w", (dir / "raw.wav").string(), "testing the microphone" });
    ASSERT_EQ(made.status, 0) << made.err;
    // Converts to 48 kHz mono float to match the device below. With one channel, an index into the
    // samples is also a frame number, which the timing arithmetic relies on.
    auto const resampled = run_process({ "sox", (dir / "raw.wav").string(), "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", wav.string() });
    ASSERT_EQ(resampled.status, 0) << resampled.err;
    auto source = VirtualSource::from_wav(wav);
    ASSERT_TRUE(source) << source.error().to_string();
    std::vector<float> speech(source->frames * source->channels);
    source->fill(0, speech);
    // espeak ends on a little silence of its own; find where the voice stops.
    std::size_t last_loud = 0;
    for (std::size_t i = 0; i < speech.size(); ++i)
        if (std::fabs(speech[i]) > 0.01f)
            last_loud = i;
    double const speech_end_sec = static_cast<double>(last_loud) / 48000.0;

    // The capture is driven buffer by buffer on its own clock, and the real
    // detector is awaited after each buffer, so the result does not depend on
    // how busy the machine is.
    auto device = std::make_shared<ManualInputDevice>("Test Mic", StreamConfig { .sample_rate = 48000, .channels = 1, .buffer_frames = 480 });
    auto deps = deps_for(host_with(device), dir.path());
    // Number of chunks the detector has finished. It is shared by pointer because the factory, the
    // detector it makes and the test all hold it.
    auto scored = std::make_shared<std::atomic<std::uint64_t>>(0);
    deps.speech_detector = [scored](std::uint32_t rate) -> Result<RecorderDeps::SpeechDetector> {
        auto detector = std::make_shared<vad::AccumulatingVad>(TRY(vad::AccumulatingVad::create(rate)));
        return RecorderDeps::SpeechDetector([detector, scored](std::span<float const> chunk) {
            float const p = detector->feed(chunk);
            // Raised only after feed() returns, so a waiting push() cannot go on while its chunk
            // is still being scored.
            ++*scored;
            return p;
        });
    };
    auto recorder = Recorder::with_config(stop_after_silence(), deps);
    ASSERT_TRUE(recorder);
    auto& r = **recorder;
    std::atomic<int> calls { 0 };
    // Starts as true so that the later check for false passes only if the callback really ran and
    // saw collection ended.
    std::atomic<bool> recording_at_callback { true };
    r.set_on_vad_stop([&] {
        recording_at_callback = r.is_recording();
        ++calls;
    });
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(r.is_recording());

    std::uint64_t pushed = 0;
    std::optional<std::uint64_t> stop_sample; // samples before the buffer that ended collection
    // The ASSERT macros return from this lambda only, not from the test, which is why the loop
    // checks HasFatalFailure() after each call.
    auto push = [&](std::span<float const> chunk) {
        ASSERT_TRUE(device->push(chunk));
        ++pushed;
        ASSERT_TRUE(wait_for([&] { return scored->load() == pushed; }, std::chrono::seconds(60)));
    };
    std::uint64_t samples = 0;
    std::vector<float> const silence(480, 0.0f);
    // Feeds the speech, then up to five seconds of silence. The bound makes a detector that never
    // falls silent end in a failed check instead of an endless loop.
    for (std::size_t at = 0; !stop_sample && samples < speech.size() + 5 * 48000; at += 480) {
        // The last speech chunk may be shorter than 480 samples; subspan must not reach past the
        // end.
        auto chunk = at < speech.size() ? std::span<float const>(speech).subspan(at, std::min<std::size_t>(480, speech.size() - at))
                                        : std::span<float const>(silence);
        push(chunk);
        if (HasFatalFailure())
            return;
        if (!r.is_recording())
            stop_sample = samples;
        samples += chunk.size();
    }
    ASSERT_TRUE(stop_sample) << "collection never stopped";
    // The hang of 0.3 s (14,400 samples) after the last speech window, plus
    // the detector's lag of a window or two.
    double const after_speech = static_cast<double>(*stop_sample) / 48000.0 - speech_end_sec;
    // Stopping at or before 0.3 s would mean the hang was cut short. The extra half second allows
    // for the detector's windows and for quiet speech after the last sample above 0.01.
    EXPECT_GT(after_speech, 0.3);
    EXPECT_LT(after_speech, 0.3 + 0.5);
    RecordProperty("silence_after_speech_s", std::to_string(after_speech));
    // The stop monitor tells the owner, after collection has ended.
    ASSERT_TRUE(wait_for([&] { return calls.load() == 1; }, std::chrono::seconds(60)));
    EXPECT_FALSE(recording_at_callback.load());
    EXPECT_TRUE(r.is_active()); // still collecting until closed
    (void)r.stop();
}

TEST(Recorder, SilenceCountsOnlyAfterSpeechAndStopsPast14400SamplesAt48kHz)
{
    TempDir dir;
    auto device = std::make_shared<ManualInputDevice>("Test Mic", StreamConfig { .sample_rate = 48000, .channels = 1, .buffer_frames = 480 });
    auto deps = deps_for(host_with(device), dir.path());
    // Speech is any chunk that starts with a non-zero sample.
    deps.speech_detector = [](std::uint32_t) {
        // Scores of 1 and 0 lie on either side of the default threshold of 0.5, so each chunk is
        // plainly speech or silence.
        return Result<RecorderDeps::SpeechDetector>([](std::span<float const> chunk) { return !chunk.empty() && chunk[0] != 0.0f ? 1.0f : 0.0f; });
    };
    auto recorder = Recorder::with_config(stop_after_silence(), deps);
    ASSERT_TRUE(recorder);
    auto& r = **recorder;
    std::atomic<int> calls { 0 };
    r.set_on_vad_stop([&] { ++calls; });
    ASSERT_TRUE(r.start());
    std::vector<float> const silence(480, 0.0f), speech(480, 0.5f);
    // The detector runs on its own thread: wait for it after each chunk so the
    // callback sees the probability of the previous chunk, as it would live.
    auto push = [&](std::vector<float> const& chunk, float expect) {
        ASSERT_TRUE(device->push(chunk));
        ASSERT_TRUE(wait_for([&] { return r.speech_probability() == expect; }, std::chrono::seconds(5)));
    };
    // 100 x 480 = 48,000 samples, over three times the hang; if silence counted before speech,
    // collection would end within this loop.
    for (int i = 0; i < 100; ++i) // silence before any speech never counts
        push(silence, 0.0f);
    EXPECT_TRUE(r.is_recording());
    push(speech, 1.0f);
    push(silence, 0.0f); // still scored as speech when it arrived
    for (int i = 0; i < 30; ++i) // 30 x 480 = 14,400 silent samples: not yet more
        push(silence, 0.0f);
    EXPECT_TRUE(r.is_recording());
    // The counted silence goes from 14,400 to 14,880 samples. Only now is it more than the hang,
    // as reaching the limit exactly does not stop collection.
    push(silence, 0.0f);
    EXPECT_FALSE(r.is_recording());
    EXPECT_TRUE(wait_for([&] { return calls.load() == 1; }, std::chrono::seconds(2)));
    EXPECT_TRUE(r.is_active());
    (void)r.stop();
}

TEST(Recorder, SpillRelayOverflowKeepsTheTakeRecoverableFromRam)
{
    TempDir dir;
    std::vector<float> samples(48000);
    // A ramp from 0 to 0.4995 that repeats every 1,000 samples, so a gap or shift in the recovered
    // take changes the values.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i % 1000) / 2000.0f;
    auto mic = std::make_shared<VirtualInputDevice>("Test Mic", VirtualSource::from_samples(samples, 48000, 1), VirtualPace { .speed = 0.0, .buffer_frames = 480 });
    auto deps = deps_for(host_with(mic), dir.path());
    // The first 480-sample buffer already overflows the relay, so the spill cannot be complete and
    // the ring in memory is the one full copy.
    deps.spill_relay_samples = 100; // not even one buffer fits
    auto recorder = Recorder::with_config(RecorderConfig {}, deps);
    ASSERT_TRUE(recorder);
    auto& r = **recorder;
    r.set_callback([](std::span<float const>) { });
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(mic->wait_source_done(std::chrono::seconds(10)));
    ASSERT_TRUE(r.close_capture());
    auto wav = r.finalize_closed_capture(true);
    ASSERT_FALSE(wav);
    // The pointer refers into wav, which must therefore stay alive and unchanged for as long as
    // error is used, up to the recovery below.
    auto const* error = std::get_if<audio::CaptureArchiveError>(&wav.error());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "capture callback could not send PCM to the spill writer");
    // Offset 0 means that nothing was dropped from the front of the ring. One second is far below
    // its cap, so the retained samples are the entire capture.
    EXPECT_EQ(error->offset, 0u);
    EXPECT_EQ(error->retained->size(), error->captured);
    // Failed: every later start and finalisation is refused with the same error.
    EXPECT_EQ(r.start().error().to_string(), error->to_string());
    auto again = r.finalize_closed_capture(true);
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::holds_alternative<audio::CaptureArchiveError>(again.error()));

    // Writes the retained samples to a new file in the folder given, with the same 16-bit values a
    // working spill would have held.
    auto recovered = error->recover_complete_archive_in(dir.path());
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    auto const take = read_take(recovered->path);
    ASSERT_EQ(take.size(), error->captured);
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(take[i], audio::f32_to_i16(samples[i])) << i;
}

TEST(Recorder, StreamErrorEndsCollectionLikeSilence)
{
    TempDir dir;
    // The source is all zeros, and silence does not count before speech, so the injected error is
    // the only thing here that can end collection.
    auto mic = std::make_shared<VirtualInputDevice>("Test Mic", VirtualSource::from_samples(std::vector<float>(480, 0.0f), 48000, 1), VirtualPace { .speed = 1.0 });
    RecorderConfig config;
    config.auto_silence = true;
    auto recorder = Recorder::with_config(config, deps_for(host_with(mic), dir.path()));
    ASSERT_TRUE(recorder);
    std::atomic<bool> called { false };
    (*recorder)->set_on_vad_stop([&] { called = true; });
    ASSERT_TRUE((*recorder)->start());
    mic->inject_error("device removed");
    EXPECT_TRUE(wait_for([&] { return called.load(); }, std::chrono::seconds(5)));
    (void)(*recorder)->stop();
}

// An owner that never stops its recorder (a process ending mid-take): the
// capture's threads are stopped and joined at exit all the same, and the
// spill holds every sample the device delivered.
TEST(Recorder, ACapturesThreadsEndWithTheProcessAndItsSpillIsWhole)
{
    TempDir takes;
    // The body captures nothing, so the takes folder reaches the new process through an
    // environment variable. A status of 0 means its checks passed and the exit handler found no
    // thread left.
    EXPECT_EQ(palavo::testing::exit_status_in_fresh_process("recorder-stop", [] {
        // Registered first, so it runs after the capture's threads are stopped.
        std::atexit([] {
            for (char const* name : { "recorder-relay", "recorder-vad", "audio-spill" })
                if (palavo::testing::threads_named(name) != 0) {
                    std::fprintf(stderr, "a thread named %s outlived the process's exit handlers\n", name);
                    // Leaves at once with a status other than 0, without running further handlers,
                    // so the parent's check fails.
                    std::_Exit(4);
                }
        });
        auto device = std::make_shared<ManualInputDevice>("Test Mic", StreamConfig { .sample_rate = 16000, .channels = 1, .buffer_frames = 160 });
        auto deps = deps_for(host_with(device), std::getenv("TAKES_UNDER_TEST"));
        deps.speech_detector = [](std::uint32_t) -> Result<RecorderDeps::SpeechDetector> {
            // Every chunk scores as speech, so auto-silence runs its thread but never ends the
            // take early.
            return RecorderDeps::SpeechDetector([](std::span<float const>) { return 1.0f; });
        };
        RecorderConfig config;
        config.auto_silence = true;
        auto recorder = Recorder::with_config(config, deps);
        ASSERT_TRUE(recorder);
        (*recorder)->set_callback([](std::span<float const>) { });
        ASSERT_TRUE((*recorder)->start());
        std::vector<float> const buffer(160, 0.5f);
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(device->push(buffer));
        // Reachable to the end, as a never-destroyed owner's would be.
        static Recorder* const kept = recorder->release();
        EXPECT_TRUE(kept->is_recording());
        // All the capture's threads must be running at this point; otherwise finding none at exit
        // would prove nothing.
        for (char const* name : { "recorder-stop", "recorder-relay", "recorder-vad", "audio-spill" })
            EXPECT_EQ(palavo::testing::threads_named(name), 1u) << name;
    }, { "TAKES_UNDER_TEST=" + takes.path().string() }),
        0);
    std::vector<fs::path> spills;
    for (auto const& entry : fs::directory_iterator(takes.path()))
        spills.push_back(entry.path());
    // The recorder was never stopped or finalised, so this single file is the spill as the exit
    // left it.
    ASSERT_EQ(spills.size(), 1u);
    // Ten buffers of 160 samples make 1,600, each 0.5 converted to 16383. Reading them through the
    // WAV reader also shows that the header was left valid.
    EXPECT_EQ(read_take(spills[0]), std::vector<std::int16_t>(1600, 16383));
}

TEST(Recorder, ConfigFailureIsReportedWithItsContext)
{
    TempDir dir;
    auto mic = std::make_shared<VirtualInputDevice>("Test Mic", VirtualSource::from_samples({}, 48000, 1));
    mic->fail_config("busy");
    auto recorder = Recorder::with_config(RecorderConfig {}, deps_for(host_with(mic), dir.path()));
    // Creating the recorder succeeds because the device's format is first asked for in start(),
    // which is where the failure appears.
    ASSERT_TRUE(recorder);
    EXPECT_EQ((*recorder)->start().error().to_string(), "Failed to get default input config: busy");
    // A failed start must leave no capture behind.
    EXPECT_FALSE((*recorder)->is_active());
}
