/*
 * Feeds silence and real speech to the in-process tail provider over a tiny engine, then judges
 * each call by its payload, the captured log lines and the state of the slot that holds the
 * engine. Two slots serve the tests: TestSlot, one engine shared by the whole program and able to
 * count its waits, and RealSlot, a fresh process-style slot for each use. The captured log is
 * shared too, so a test clears it before the calls whose lines it counts. The segment tests call
 * the mapping and coarsening functions directly, without an engine.
 */
#include <palavo/stt_tail_providers/in_process.h>
#include <palavo/whisper/slot.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "speech_fixture.h"

#include <gtest/gtest.h>

namespace palavo::stt {
namespace {

namespace pt = palavo::testing;
using namespace std::chrono_literals;
using whisper::test::captured_log;

// One engine behind a mutex, waited for by polling the caller's control, as
// the process slot does; counts acquisitions and waits.
class TestSlot final : public TailEngineSlot {
public:
    explicit TestSlot(whisper::LocalWhisperEngine engine)
        : m_engine(std::move(engine))
    {
    }

    // Polls with try_lock rather than blocking on the mutex, because a blocked thread could not
    // notice a cancelled control. The wait therefore ends within about one 5 ms sleep of a cancel.
    Result<std::unique_ptr<TailEngineLease>> acquire(LocalExecutionControl const& control) override
    {
        for (;;) {
            TRY(control.check());
            std::unique_lock lock(m_mutex, std::try_to_lock);
            if (lock.owns_lock()) {
                // Checked again with the lock held: a cancel that came between the first check and
                // the lock still wins. The early return destroys the lock and so frees the mutex.
                TRY(control.check());
                ++acquisitions;
                // The lock moves into the lease, so the engine stays reserved until the caller
                // drops the lease. The lease also refers to this slot's engine and must not
                // outlive the slot.
                return std::unique_ptr<TailEngineLease>(std::make_unique<Lease>(std::move(lock), m_engine));
            }
            // Counted before the sleep, so another thread that sees the number rise knows this
            // caller has already failed a try.
            ++waits;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Takes the mutex as a competing user would. The slot stays busy for as long as the returned
    // lock lives.
    std::unique_lock<std::mutex> hold() { return std::unique_lock(m_mutex); }
    whisper::LocalWhisperEngine& engine() { return m_engine; }

    std::atomic<int> acquisitions { 0 };
    std::atomic<int> waits { 0 };

private:
    struct Lease final : TailEngineLease {
        Lease(std::unique_lock<std::mutex> lock, whisper::LocalWhisperEngine& engine)
            : lock(std::move(lock))
            , held(engine)
        {
        }
        whisper::LocalWhisperEngine& engine() override { return held; }
        std::unique_lock<std::mutex> lock;
        whisper::LocalWhisperEngine& held;
    };

    std::mutex m_mutex;
    whisper::LocalWhisperEngine m_engine;
};

// The engine is loaded on first use and then kept, so its counters carry over from test to test.
// Compare them with a value read beforehand, not with zero.
TestSlot& test_slot()
{
    static TestSlot slot(whisper::test::load_engine(1));
    return slot;
}

// The window starts at capture sample 8000, so 16000 samples cover 8000 to 24000. A start other
// than zero exposes code that forgets to add the window's offset.
TailProviderRequest request_of(std::size_t samples, std::uint32_t rate = 16000)
{
    return { { 5, { "take-ip", 3, 8000, 8000 + samples } }, rate, std::nullopt };
}

// The process's kind of slot, fresh, resolving the tiny random bundle through
// PALAVO_MODEL_PATH; keep-warm, so no reaper thread starts.
struct RealSlot {
    // Member order matters: both variables must be set before the slot is built, and `tail`, which
    // works over `slot`, comes last so that it is destroyed first.
    pt::ScopedEnv model_path { "PALAVO_MODEL_PATH", whisper::test::timestamp_bundle(1).string() };
    pt::ScopedEnv keep_warm { "PALAVO_WHISPER_IDLE_UNLOAD_SECS", "0" };
    whisper::WhisperSlot slot;
    std::unique_ptr<TailEngineSlot> tail = tail_engine_slot(slot);

    // One uncancelled transcription of the whole of `pcm` by a provider over this slot.
    Result<TailProviderPayload> transcribe(std::span<float const> pcm)
    {
        // The provider is new for each call but the slot is not, so a loaded engine and the
        // residency counters persist between calls on one RealSlot.
        InProcessTailProvider provider(*tail);
        return provider.transcribe_controlled(request_of(pcm.size()), pcm, LocalExecutionControl {});
    }
};

TEST(InProcessTailProvider, SilentWindowTakesNoSlot)
{
    captured_log().clear();
    RealSlot real;
    std::vector<float> pcm(16000 * 3, 0.0f);
    auto payload = real.transcribe(pcm);
    ASSERT_TRUE(payload) << payload.error().to_string();
    // The detector runs before the slot is asked for, so a window without speech costs no model
    // load.
    EXPECT_FALSE(real.slot.is_initialized());
    EXPECT_EQ(real.slot.residency_counters().loads, 0u);
    EXPECT_EQ(payload->text, "");
    EXPECT_TRUE(payload->segments.empty());
    EXPECT_EQ(payload->evidence.segment_grain, TailSegmentGrain::Phrase);
    // A measured zero, not an absent value: the detector ran and selected nothing. The log line
    // below makes the same distinction with vad_selection_measured=true.
    EXPECT_EQ(payload->evidence.vad_selected_samples, 0u);
    EXPECT_FALSE(payload->avg_logprob);
    EXPECT_EQ(payload->provider_id, TailProviderId::InProcess);
    EXPECT_EQ(captured_log().count("decode_skipped_no_speech: session_id=take-ip capture_epoch=3 request_id=5"), 1u);
    auto finished = captured_log().lines_containing("event=tail_execution_finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_NE(finished[0].find("vad_selection_measured=true vad_selected_samples=0"), std::string::npos) << finished[0];
    EXPECT_NE(finished[0].find("outcome=success"), std::string::npos) << finished[0];
}

TEST(InProcessTailProvider, ShortWindowWithoutLanguageRunsTheEncoderOnce)
{
    REQUIRE_SPEECH(pcm, 20.0);
    captured_log().clear();
    RealSlot real;
    auto payload = real.transcribe(pcm);
    ASSERT_TRUE(payload) << payload.error().to_string();
    auto started = captured_log().lines_containing("event=whisper_encoder_invocation_started");
    // Twenty seconds fit one 30-second encoder window, so language detection and transcription
    // share a single encoder pass. A second start line would mean the audio was encoded twice.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find("encoder_stage=tail_language_and_transcription"), std::string::npos) << started[0];
    EXPECT_GT(*payload->evidence.vad_selected_samples, 0u);
    EXPECT_EQ(captured_log().count("tail_window_latency: decode_ms="), 1u);
    EXPECT_EQ(captured_log().count("outcome=success"), 2u); // the encoder's receipt and the execution's
    EXPECT_EQ(real.slot.residency_counters().loads, 1u);
}

TEST(InProcessTailProvider, LongWindowDetectsOnThirtySecondsThenDecodesOnce)
{
    REQUIRE_SPEECH(pcm, 40.0);
    captured_log().clear();
    RealSlot real;
    auto payload = real.transcribe(pcm);
    ASSERT_TRUE(payload) << payload.error().to_string();
    auto started = captured_log().lines_containing("event=whisper_encoder_invocation_started");
    // Forty seconds exceed one encoder window, so the language is detected first in a pass of its
    // own and the transcription follows as the second start.
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(started[0].find("encoder_stage=language_detection "), std::string::npos) << started[0];
    // 30 s at 16000 samples a second is 480000, so detection sees only part of the 640000-sample
    // window. The trailing space in the pattern keeps a longer number from matching.
    EXPECT_NE(started[0].find("encoder_input_samples=480000 "), std::string::npos) << started[0];
    EXPECT_NE(started[1].find("encoder_stage=transcription "), std::string::npos) << started[1];
}

TEST(InProcessTailProvider, EngineIsResetAfterEveryCallFailedOnesToo)
{
    REQUIRE_SPEECH(pcm, 4.0);
    RealSlot real;
    InProcessTailProvider provider(*real.tail);
    // The engine as the slot holds it, reached between calls.
    auto const with_engine = [&](auto&& body) {
        // An ASSERT inside this lambda returns from the lambda only. The test itself carries on
        // after a failure here.
        ASSERT_TRUE(real.slot.with_engine(LocalExecutionControl {}, [&](whisper::LocalWhisperEngine& engine) -> Result<void> {
            body(engine);
            return {};
        }));
    };
    // The prompt is a marker. If it survives, the reset cleared only what belongs to one call, and
    // the engine was not replaced by a newly loaded one.
    with_engine([](auto& engine) { engine.params().initial_prompt = "kept between calls"; });
    auto request = request_of(pcm.size());
    request.language = "en";

    // Takes the slot itself, so call it only after the provider has returned and given up its
    // lease.
    auto const expect_fresh = [&](char const* when) {
        with_engine([&](auto& engine) {
            EXPECT_TRUE(engine.window_capture().empty()) << when;
            EXPECT_FALSE(engine.capture_for_alignment()) << when;
            EXPECT_EQ(engine.params().initial_prompt, "kept between calls") << when;
        });
    };
    ASSERT_TRUE(provider.transcribe_controlled(request, pcm, LocalExecutionControl {}));
    expect_fresh("after a success");

    captured_log().clear();
    // Replaces the decoder's logits step, so the call fails after the engine has been acquired.
    // That is the path on which a reset is easiest to miss.
    with_engine([](auto& engine) {
        engine.seams().logits = [](std::span<std::uint32_t const>, whisper::Tensor const&, bool) -> Result<std::vector<float>> {
            return err(ErrorKind::io, "planted decoder failure");
        };
    });
    auto failed = provider.transcribe_controlled(request, pcm, LocalExecutionControl {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "planted decoder failure");
    expect_fresh("after a failure");
    // The log was cleared after the successful call, so this one failure line belongs to the
    // planted error.
    EXPECT_EQ(captured_log().count("outcome=failure"), 1u);
    // The failed call left the slot usable, not poisoned.
    EXPECT_TRUE(real.slot.is_initialized());
}

TEST(InProcessTailProvider, CancellingWhileAnotherHoldsTheSlotFails)
{
    REQUIRE_SPEECH(pcm, 2.0);
    auto const run = [&](TailEngineSlot& slot, auto hold, auto wait_until_waiting) {
        captured_log().clear();
        InProcessTailProvider provider(slot);
        LocalExecutionControl control;
        std::optional<Result<TailProviderPayload>> result;
        {
            // The slot is taken before the caller starts and released only after the join. The
            // caller can therefore never get the engine, and its error must come from the cancel.
            auto held = hold();
            std::thread caller([&] { result = provider.transcribe_controlled(request_of(pcm.size()), pcm, control); });
            wait_until_waiting();
            control.cancel();
            caller.join();
        }
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message(), "local execution cancelled or drain deadline expired");
        auto finished = captured_log().lines_containing("event=tail_execution_finished");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_NE(finished[0].find("outcome=failure"), std::string::npos) << finished[0];
    };

    // The double counts its polls, so the cancel lands inside the wait.
    auto& double_slot = test_slot();
    auto const polls = double_slot.waits.load();
    run(double_slot, [&] { return double_slot.hold(); }, [&] {
        while (double_slot.waits.load() == polls)
            std::this_thread::yield();
    });

    // The process's kind of slot, held by another user: nothing is loaded.
    RealSlot real;
    // This slot has no wait counter, so the detector's log line serves as the signal: it is
    // written before the slot is obtained. The cancel may land just before the wait or inside it,
    // with the same error either way.
    run(*real.tail, [&] { return real.slot.acquire_controlled(LocalExecutionControl {}); }, [&] {
        while (captured_log().count("event=tail_execution_vad_selection") == 0)
            std::this_thread::yield();
    });
    EXPECT_EQ(real.slot.residency_counters().loads, 0u);
}

TEST(InProcessTailSegments, MappingTable)
{
    // Window of 16000 samples at 16 kHz starting at capture sample 8000.
    auto request = request_of(16000);
    struct Case {
        float start;
        float end;
        std::uint64_t sample_start;
        std::uint64_t sample_end;
    };
    // Seconds times the rate, plus the window start: 0.25 s is 4000 samples, so 12000. An end at
    // 3.0 s would be 48000 samples and is capped at 16000, giving 24000.
    Case const cases[] = {
        { 0.25f, 0.5f, 12000, 16000 },
        { -1.0f, 0.5f, 8000, 16000 },                // t ≤ 0 maps to the window start
        { 0.0f, 0.0f, 8000, 8000 },
        { std::nanf(""), 0.5f, 8000, 16000 },        // NaN likewise
        { 0.5f, INFINITY, 16000, 16000 },            // a non-finite end is offset 0, so the end is the start
        { 0.5f, 3.0f, 16000, 24000 },                // past the end: capped at the PCM length
        { 2.0f, 3.0f, 24000, 24000 },
        { 0.75f, 0.25f, 20000, 20000 },              // end before start: an empty range at the start
    };
    for (auto const& c : cases) {
        pipeline::TranscriptSegment segment { "w", c.start, c.end, std::nullopt };
        auto mapped = map_in_process_segment(request, 16000, segment, TailSegmentGrain::Word);
        EXPECT_EQ(mapped.range, (TailSampleRange { "take-ip", 3, c.sample_start, c.sample_end })) << c.start << ".." << c.end;
        EXPECT_EQ(mapped.grain, TailSegmentGrain::Word);
    }
}

TEST(InProcessTailSegments, InvalidClocksCoarsenAwayWhenThereIsText)
{
    auto request = request_of(16000);
    auto seg = [](std::uint64_t start, std::uint64_t end) {
        return TimedTailSegment { "w", { "take-ip", 3, start, end }, TailSegmentGrain::Word, std::nullopt };
    };
    // Segments may touch, as here at 9000, but not overlap, and each must hold at least one
    // sample.
    std::vector<TimedTailSegment> const valid { seg(8000, 9000), seg(9000, 12000) };
    std::vector<TimedTailSegment> const overlapping { seg(8000, 9500), seg(9000, 12000) };
    std::vector<TimedTailSegment> const empty_range { seg(8000, 9000), seg(9000, 9000) };

    captured_log().clear();
    EXPECT_EQ(coarsen_invalid_in_process_segments(request, "a b", valid), valid);
    EXPECT_EQ(captured_log().count("tail_provider_segment_clock_refused"), 0u);
    // One bad range discards the whole list, including segments that were fine. The text is then
    // left without segment times rather than with doubtful ones.
    EXPECT_TRUE(coarsen_invalid_in_process_segments(request, "a b", overlapping).empty());
    EXPECT_TRUE(coarsen_invalid_in_process_segments(request, "a b", empty_range).empty());
    EXPECT_EQ(captured_log().count("tail_provider_segment_clock_refused: segment_count=2 sample_start=8000 sample_end=24000"), 2u);
    // Blank text: returned as is, and payload validation refuses it later.
    EXPECT_EQ(coarsen_invalid_in_process_segments(request, "  ", overlapping), overlapping);
}

TEST(InProcessTailProvider, InvalidRequestsAreRefusedBeforeTheDetector)
{
    InProcessTailProvider provider(test_slot());
    std::vector<float> pcm(100, 0.0f);
    auto request = request_of(101);
    EXPECT_EQ(provider.transcribe_controlled(request, pcm, LocalExecutionControl {}).error().message(),
        "tail request range length 101 does not match PCM length 100");
    // The length now matches the PCM, so the zero rate is the only thing left to refuse.
    request = request_of(100, 0);
    EXPECT_EQ(provider.transcribe_controlled(request, pcm, LocalExecutionControl {}).error().message(),
        "tail provider sample_rate must be non-zero");
}

} // namespace
} // namespace palavo::stt
