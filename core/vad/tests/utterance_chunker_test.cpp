#include <palavo/vad/utterance_chunker.h>

#include <cstring>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

namespace palavo::vad {
namespace {

using palavo::testing::ScopedEnv;

constexpr float speech = 0.9f;
constexpr float silence = 0.0f;
constexpr float failure = -1.0f; // scripted prediction error

// Answers a scripted probability per window (then `after`), or an error where
// the script says failure.
class ScriptedDetector final : public WindowDetector {
public:
    ScriptedDetector(std::vector<float> script, float after)
        : m_script(std::move(script))
        , m_after(after)
    {
    }
    Result<float> predict(std::span<float const> window) override
    {
        EXPECT_EQ(window.size(), 512u);
        float const p = m_index < m_script.size() ? m_script[m_index] : m_after;
        ++m_index;
        if (p == failure)
            return err("scripted failure");
        return p;
    }

private:
    std::vector<float> m_script;
    float m_after;
    std::size_t m_index { 0 };
};

std::vector<float> script(std::initializer_list<std::pair<float, int>> runs)
{
    std::vector<float> out;
    for (auto [p, count] : runs)
        out.insert(out.end(), static_cast<std::size_t>(count), p);
    return out;
}

class Chunker : public ::testing::Test {
protected:
    SpeechSession session(std::uint32_t rate, std::vector<float> probabilities, float after = silence)
    {
        return SpeechSession::with_detector(rate, std::make_unique<ScriptedDetector>(std::move(probabilities), after)).value();
    }

    // Feeds `windows` windows' worth of native audio (a ramp, so audio can be
    // traced back), one window per block, and returns each block's events.
    static std::vector<std::vector<SpeechEventRecord>> feed_windows(SpeechSession& s, int windows)
    {
        std::vector<std::vector<SpeechEventRecord>> out;
        std::uint64_t const block = std::uint64_t { s.native_rate() } * 512 / 16000;
        for (int i = 0; i < windows; ++i)
            out.push_back(s.feed(ramp(s.received(), block)));
        return out;
    }

    static std::vector<float> ramp(std::uint64_t from, std::uint64_t count)
    {
        std::vector<float> samples(count);
        for (std::uint64_t i = 0; i < count; ++i)
            samples[i] = static_cast<float>(from + i);
        return samples;
    }

    // Window indices (0-based) whose block produced a segment end.
    static std::vector<int> segment_end_windows(std::vector<std::vector<SpeechEventRecord>> const& blocks)
    {
        std::vector<int> out;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            for (auto const& event : blocks[i]) {
                if (event.code == SpeechEvent::segment_end)
                    out.push_back(static_cast<int>(i));
            }
        }
        return out;
    }

    static std::vector<SpeechEventRecord> all_events(std::vector<std::vector<SpeechEventRecord>> const& blocks)
    {
        std::vector<SpeechEventRecord> out;
        for (auto const& block : blocks)
            out.insert(out.end(), block.begin(), block.end());
        return out;
    }

    // Long interims unless a test wants them.
    ScopedEnv m_interim { "PALAVO_BUFFERED_INTERIM_SEC", "30" };
    ScopedEnv m_silence { "PALAVO_BUFFERED_SILENCE_SEC", std::nullopt };
    ScopedEnv m_max { "PALAVO_BUFFERED_MAX_UTTERANCE_SEC", std::nullopt };
};

TEST_F(Chunker, DefaultCountsAt48k)
{
    ScopedEnv interim("PALAVO_BUFFERED_INTERIM_SEC", std::nullopt);
    auto s = session(48000, {});
    EXPECT_EQ(s.interim_samples(), 57'600u);
    EXPECT_EQ(s.max_utterance_samples(), 576'000u);
    EXPECT_EQ(s.pre_roll_samples(), 3'072u);
    EXPECT_EQ(s.post_roll_samples(), 3'072u);
    EXPECT_EQ(s.iter().min_silence_samples, 8'800u);
    EXPECT_EQ(s.iter().min_speech_samples, 1'024u);
    EXPECT_EQ(s.iter().max_speech_samples, 189'440.0f);
    EXPECT_EQ(s.iter().min_silence_samples_at_max_speech, 1'568u);
    EXPECT_EQ(s.threshold(), 0.5f);
    EXPECT_FLOAT_EQ(s.negative_threshold(), 0.35f);
    EXPECT_EQ(s.gate(), VadGateMode::Supervisor);
}

TEST_F(Chunker, EnvironmentSwitchesAreClamped)
{
    struct Case {
        char const* name;
        char const* value;
        std::uint64_t interim, silence_16k, max_utterance;
    };
    for (auto const& c : {
             Case { "PALAVO_BUFFERED_SILENCE_SEC", "0.01", 480'000, 1'600, 192'000 },
             Case { "PALAVO_BUFFERED_SILENCE_SEC", "soon", 480'000, 8'800, 192'000 },
             Case { "PALAVO_BUFFERED_INTERIM_SEC", "0.5", 16'000, 8'800, 192'000 },
             Case { "PALAVO_BUFFERED_INTERIM_SEC", "later", 19'200, 8'800, 192'000 },
             Case { "PALAVO_BUFFERED_MAX_UTTERANCE_SEC", "500", 480'000, 8'800, 1'920'000 },
             Case { "PALAVO_BUFFERED_MAX_UTTERANCE_SEC", "1", 480'000, 8'800, 48'000 },
         }) {
        ScopedEnv env(c.name, c.value);
        auto s = session(16000, {});
        EXPECT_EQ(s.interim_samples(), c.interim) << c.name << "=" << c.value;
        EXPECT_EQ(s.iter().min_silence_samples, c.silence_16k) << c.name << "=" << c.value;
        EXPECT_EQ(s.max_utterance_samples(), c.max_utterance) << c.name << "=" << c.value;
    }
}

TEST_F(Chunker, AGivenInterimCadenceOverridesTheVariable)
{
    ScopedEnv env("PALAVO_BUFFERED_INTERIM_SEC", "30");
    EXPECT_EQ(MUST(SpeechSession::with_detector(16000, nullptr, 8.0f)).interim_samples(), 128'000u);
    EXPECT_EQ(MUST(SpeechSession::with_detector(16000, nullptr, 0.2f)).interim_samples(), 16'000u);
    EXPECT_EQ(MUST(SpeechSession::with_detector(16000, nullptr)).interim_samples(), 480'000u);
}

TEST_F(Chunker, RefusesRateZero)
{
    auto refused = SpeechSession::with_detector(0, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("vad_invalid_sample_rate"), std::string::npos);
    EXPECT_FALSE(SpeechSession::new_utterance(0));
}

TEST_F(Chunker, NativeClockRoundsHalfUp)
{
    EXPECT_EQ(session(44100, {}).to_native(512), 1411u);
    EXPECT_EQ(session(48000, {}).to_native(5120), 15360u);
    EXPECT_EQ(session(16000, {}).to_native(777), 777u);
}

TEST_F(Chunker, OpensOnSpeechAndClosesAfterSilenceAt48k)
{
    auto s = session(48000, script({ { silence, 10 }, { speech, 20 } }));
    auto const blocks = feed_windows(s, 70);

    auto const boundaries = s.take_vad_boundaries();
    ASSERT_EQ(boundaries.size(), 2u);
    // Speech starts with window 10 (16 kHz 5120); it ends with the first
    // silent window (16 kHz 15872) and closes once 8800 samples of silence
    // have followed that, at window 48.
    EXPECT_EQ(boundaries[0], (VadBoundaryEvidence { 15'360, speech, VadBoundaryEvidence::speech_start }));
    EXPECT_EQ(boundaries[1], (VadBoundaryEvidence { 47'616, silence, VadBoundaryEvidence::speech_end }));
    EXPECT_TRUE(s.take_vad_boundaries().empty());

    EXPECT_EQ(segment_end_windows(blocks), std::vector<int> { 48 });
    auto const events = all_events(blocks);
    ASSERT_EQ(events.size(), 1u);
    auto const& end = events[0];
    EXPECT_EQ(end.start, 15'360u - 3'072u);
    EXPECT_EQ(end.end, 47'616u + 3'072u);
    EXPECT_EQ(end.speech_vad_samples, 20u * 512u);
    EXPECT_EQ(end.close, (UtteranceCloseReceipt { 49u * 1536u, UtteranceCloseReceipt::silence }));
    ASSERT_EQ(end.audio.size(), end.end - end.start);
    EXPECT_EQ(end.audio.front(), static_cast<float>(end.start));
    EXPECT_EQ(end.audio.back(), static_cast<float>(end.end - 1));
    EXPECT_EQ(s.event_speech_samples(), (std::deque<std::uint64_t> { 20u * 512u }));

    EXPECT_FALSE(s.pending_start());
    EXPECT_FALSE(s.iter().triggered);
    // Idle: the raw buffer holds only the pre-roll.
    EXPECT_EQ(s.raw().size(), s.pre_roll_samples());
}

TEST_F(Chunker, ThresholdProbabilityIsNeitherSpeechNorSilence)
{
    auto idle = session(16000, {}, 0.5f);
    feed_windows(idle, 40);
    EXPECT_TRUE(idle.take_vad_boundaries().empty());
    EXPECT_FALSE(idle.pending_start());

    auto open = session(16000, script({ { speech, 3 } }), 0.5f);
    auto const blocks = feed_windows(open, 60);
    EXPECT_TRUE(segment_end_windows(blocks).empty());
    EXPECT_EQ(open.take_vad_boundaries().size(), 1u);
    EXPECT_TRUE(open.iter().triggered);
}

TEST_F(Chunker, ShortSpeechRunStaysOpenAndTwoWindowsClose)
{
    // One speech window then silence: the run measures 1024 samples, not
    // longer than the minimum speech, so it is neither closed nor dropped.
    auto single = session(16000, script({ { silence, 1 }, { speech, 1 } }));
    EXPECT_TRUE(segment_end_windows(feed_windows(single, 80)).empty());
    EXPECT_TRUE(single.iter().triggered);
    EXPECT_EQ(single.take_vad_boundaries().size(), 1u);

    // Two speech windows: silence timed from the end of the first silent
    // window (index 2) reaches 8800 samples 18 windows later.
    auto two = session(16000, script({ { speech, 2 } }));
    EXPECT_EQ(segment_end_windows(feed_windows(two, 80)), std::vector<int> { 20 });
}

TEST_F(Chunker, SplitsContinuousSpeechAtTheMaximum)
{
    auto s = session(16000, {}, speech);
    auto const blocks = feed_windows(s, 400);
    // More than 189440 samples after the start (window 370) the run is split
    // at the current window; the post-roll arrives two windows later.
    EXPECT_EQ(segment_end_windows(blocks), std::vector<int> { 372 });
    auto const events = all_events(blocks);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].start, 0u);
    EXPECT_EQ(events[0].end, 189'952u + 1'024u);
    EXPECT_EQ(events[0].close, (UtteranceCloseReceipt { 189'952, UtteranceCloseReceipt::forced }));
    // No speech end: the utterance reopened at once where the segment ended.
    auto const boundaries = s.take_vad_boundaries();
    ASSERT_EQ(boundaries.size(), 1u);
    EXPECT_EQ(boundaries[0].kind, VadBoundaryEvidence::speech_start);
    EXPECT_EQ(s.pending_start(), 190'976u);
    EXPECT_TRUE(s.iter().triggered);
    EXPECT_EQ(s.iter().current_speech_start, 189'952u);
}

TEST_F(Chunker, SplitsAtTheLastLongPause)
{
    auto s = session(16000, script({ { speech, 100 }, { silence, 5 } }), speech);
    auto const blocks = feed_windows(s, 400);
    // The pause starting at 51712 lasted longer than 1568 samples; the split
    // closes there and the new utterance starts where speech resumed.
    EXPECT_EQ(segment_end_windows(blocks), std::vector<int> { 370 });
    auto const events = all_events(blocks);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].end, 51'712u + 1'024u);
    EXPECT_EQ(events[0].close->end_reason, UtteranceCloseReceipt::forced);
    EXPECT_EQ(s.pending_start(), 52'736u);
    EXPECT_EQ(s.iter().current_speech_start, 53'760u);
    EXPECT_EQ(s.take_vad_boundaries().size(), 1u);
}

TEST_F(Chunker, MaximumUtteranceCutIsTheBackstop)
{
    ScopedEnv max("PALAVO_BUFFERED_MAX_UTTERANCE_SEC", "3");
    // A split at a long pause reopens the utterance before the detector's new
    // run start, so the received-audio cut (48000 samples after the pending
    // start, window 166) comes before the detector's next split (window 170,
    // finished at 172 when its post-roll has arrived).
    auto s = session(16000, script({ { speech, 70 }, { silence, 12 } }), speech);
    auto const blocks = feed_windows(s, 200);
    EXPECT_EQ(segment_end_windows(blocks), (std::vector<int> { 88, 166, 172 }));
    auto const events = all_events(blocks);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].end, 36'352u + 1'024u);
    EXPECT_EQ(events[1].start, 37'376u);
    EXPECT_EQ(events[1].end, 85'504u);
    EXPECT_EQ(events[1].close, (UtteranceCloseReceipt { 85'504, UtteranceCloseReceipt::forced }));
    EXPECT_EQ(events[2].start, 85'504u);
    EXPECT_EQ(events[2].end, 87'552u + 1'024u);
}

TEST_F(Chunker, InterimEmissionCarriesTheNewAudio)
{
    ScopedEnv interim("PALAVO_BUFFERED_INTERIM_SEC", "1");
    auto s = session(16000, {}, speech);
    auto const blocks = feed_windows(s, 40);
    auto const events = all_events(blocks);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, SpeechEvent::interim);
    EXPECT_FALSE(blocks[31].empty());
    EXPECT_EQ(events[0].start, 0u);
    EXPECT_EQ(events[0].end, 16'384u);
    EXPECT_EQ(events[0].audio, ramp(0, 16'384));
    EXPECT_EQ(events[0].speech_vad_samples, 16'384u);
    EXPECT_EQ(s.cursor(), 16'384u);
    EXPECT_EQ(s.raw_base(), 16'384u - 1'024u);
}

TEST_F(Chunker, BoundaryQueueKeepsTheNewest512)
{
    auto s = session(16000, {});
    for (std::uint64_t i = 0; i < 600; ++i)
        s.record_vad_boundary({ i, 0.5f, VadBoundaryEvidence::speech_start });
    auto const taken = s.take_vad_boundaries();
    ASSERT_EQ(taken.size(), 512u);
    EXPECT_EQ(taken.front().sample, 88u);
    EXPECT_EQ(taken.back().sample, 599u);
    EXPECT_TRUE(s.take_vad_boundaries().empty());
}

TEST_F(Chunker, NewSpeechInTheSameBlockKeepsTheClosedUtterance)
{
    // Everything in one block: the first utterance closes and the next one
    // starts before the block ends. Both must come out whole.
    auto s = session(16000, script({ { speech, 10 }, { silence, 20 }, { speech, 10 } }));
    auto const events = s.feed(ramp(0, 80 * 512));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].start, 0u);
    EXPECT_EQ(events[0].end, 5'632u + 1'024u);
    EXPECT_EQ(events[1].start, 15'360u - 1'024u);
    EXPECT_EQ(events[1].end, 20'992u + 1'024u);
    EXPECT_EQ(events[1].audio, ramp(14'336, 22'016 - 14'336));
    EXPECT_EQ(s.take_vad_boundaries().size(), 4u);
}

TEST_F(Chunker, SpeechDuringThePostRollStartsTheNextUtteranceAfterward)
{
    // A forced split on a silent window closes at the current window and waits
    // two windows for its post-roll; speech resumes in between.
    auto s = session(16000, script({ { speech, 370 }, { silence, 1 }, { speech, 10 } }));
    auto const blocks = feed_windows(s, 420);
    auto const events = all_events(blocks);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].start, 0u);
    EXPECT_EQ(events[0].end, 189'952u + 1'024u);
    EXPECT_EQ(events[0].close->end_reason, UtteranceCloseReceipt::forced);
    EXPECT_EQ(events[1].start, 189'952u - 1'024u);
    EXPECT_EQ(events[1].audio.front(), 188'928.0f);
    EXPECT_EQ(events[1].close->end_reason, UtteranceCloseReceipt::silence);
}

TEST_F(Chunker, UnmeasuredWindowsAreCountedAndBreakPauses)
{
    auto none = SpeechSession::with_detector(16000, nullptr).value();
    feed_windows(none, 10);
    EXPECT_EQ(none.stats().unmeasured_no_detector, 10u);
    EXPECT_FALSE(none.pending_start());
    EXPECT_EQ(none.iter().current_sample, 5'120u);

    // A failed window (12) in the pause restarts the silence timing from the
    // end of window 13: the close comes at window 31 instead of 20.
    auto s = session(16000, script({ { speech, 2 }, { silence, 10 }, { failure, 1 } }));
    auto const blocks = feed_windows(s, 80);
    EXPECT_EQ(s.stats().unmeasured_errors, 1u);
    EXPECT_EQ(segment_end_windows(blocks), std::vector<int> { 31 });
}

TEST_F(Chunker, RealDetectorFindsTheSpokenSentence)
{
    palavo::testing::TempDir dir;
    auto const wav = (dir / "sentence.wav").string();
    auto const raw = (dir / "sentence.f32").string();
    ASSERT_EQ(palavo::testing::run_process({ "espeak-ng", "-v", "pl", "-w", wav, "Dzień dobry, to jest zdanie po polsku." }).status, 0);
    ASSERT_EQ(palavo::testing::run_process({ "sox", wav, "-r", "48000", "-c", "1", "-t", "f32", raw, "pad", "1", "2" }).status, 0);
    auto const bytes = palavo::testing::read_file(raw);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));

    auto s = SpeechSession::new_utterance(48000).value();
    ASSERT_TRUE(s.has_detector());
    std::vector<SpeechEventRecord> events;
    for (std::size_t offset = 0; offset < samples.size(); offset += 480) {
        auto block = s.feed(std::span(samples).subspan(offset, std::min<std::size_t>(480, samples.size() - offset)));
        events.insert(events.end(), block.begin(), block.end());
    }
    auto const boundaries = s.take_vad_boundaries();
    ASSERT_GE(boundaries.size(), 2u);
    EXPECT_EQ(boundaries.front().kind, VadBoundaryEvidence::speech_start);
    EXPECT_GT(boundaries.front().sample, 40'000u); // after most of the leading second
    EXPECT_EQ(boundaries.back().kind, VadBoundaryEvidence::speech_end);
    EXPECT_LT(boundaries.back().sample, samples.size() - 48'000);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code, SpeechEvent::segment_end);
    EXPECT_EQ(events.back().close->end_reason, UtteranceCloseReceipt::silence);
    EXPECT_GT(events.back().speech_vad_samples + events.front().speech_vad_samples, 0u);
}

} // namespace
} // namespace palavo::vad
