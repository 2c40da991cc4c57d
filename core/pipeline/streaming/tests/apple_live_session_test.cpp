// The live session task and its stream worker, end to end over an in-process
// recogniser stream, a content-driven voice-activity detector and a real
// runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/ai_formatting/formatting_lane.h>
#include <palavo/audio/wav.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/streaming/snapshot_take_settings.h>
#include <palavo/streaming/streaming_recorder.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/apple_live_session.h>
#include <palavo/streaming/live_lexicon.h>
#include <palavo/testing/gateway_script.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>
#include <palavo/apple_stt/bridge_process.h>
#include <palavo/testing/speech_score.h>
#include <palavo/asr_session/decision.h>
#include <palavo/base/crypto.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "fake_tail_provider.h"
#include "manual_recorder.h"

namespace palavo::streaming {
namespace {

namespace fs = std::filesystem;
namespace ev = pipeline::events;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

constexpr std::uint32_t rate = 16000;
// Samples per block of the fed take: 30 ms at 16 kHz. The block indexes that tests pass to `pace`
// count in this unit, so block 30 starts at 0.9 s; at 48 kHz a block is 10 ms.
constexpr std::size_t frame = 480;

// Settings of a plain take: Apple live on, the seal ledger on, layer 1 disarmed, no snapshot.
// Tests change the fields before the run.
struct Settings final : TakeSettings {
    bool apple_live { true };
    bool seal_ledger { true };
    // Called by Rig::run() as well as through layer1_decision(), so a replacement has to give the
    // same answer each time.
    std::function<Layer1Decision()> decide = [] { return Layer1Decision::disarmed("apple_only"); };
    config::FormattingPolicy policy { config::FormattingPolicy::Smart };
    bool apple_live_enabled() const override { return apple_live; }
    bool seal_ledger_enabled() const override { return seal_ledger; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return policy; }
    Layer1Decision layer1_decision() const override { return decide(); }
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> runtime_snapshot() const override { return snapshot; }
};

struct Sink final : pipeline::EventSink {
    // Guards the lists below, which the session fills from its own threads. The mutex is not
    // recursive: a test that reads the lists directly takes it, and must not call kinds(),
    // warning() or texts_of_kind() while it holds it.
    std::mutex mutex;
    std::vector<pipeline::EngineEvent> events;
    std::size_t destinations { 0 };
    // Each `on_formatter_pending`, in order.
    std::vector<bool> pending;
    std::vector<pipeline::CompletedConsultationPresentation> consultations;
    std::condition_variable changed;
    Result<void> on_consultation_completed(pipeline::CompletedConsultationPresentation const& completion) override
    {
        std::lock_guard lock(mutex);
        consultations.push_back(completion);
        changed.notify_all();
        return {};
    }
    // Waits (bounded) until `done` holds over the events and consultations seen.
    bool wait_until(std::function<bool(Sink&)> const& done, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex);
        // The predicate runs with the mutex held, so it reads the fields directly and must not
        // call a method that locks. The result is false when the limit passes first.
        return changed.wait_for(lock, limit, [&] { return done(*this); });
    }
    std::size_t consultation_destinations() const override { return destinations; }
    void on_event(pipeline::EngineEvent const& event) override
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    // Notifies nobody: wait_until() follows events and consultations, not this list.
    void on_formatter_pending(bool value) override
    {
        std::lock_guard lock(mutex);
        pending.push_back(value);
    }
    std::vector<std::string> kinds()
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto const& e : events)
            out.emplace_back(e.kind_name());
        return out;
    }
    // The message of the first warning with this code.
    std::optional<std::string> warning(std::string_view code)
    {
        std::lock_guard lock(mutex);
        for (auto const& e : events)
            if (auto const* w = e.get_if<ev::Warning>(); w && w->code == code)
                return w->message;
        return std::nullopt;
    }
    // Renders NoSpeech, Warning and Preview only; another kind gives an empty list even when such
    // events arrived. A warning reads "code: message".
    std::vector<std::string> texts_of_kind(std::string_view kind)
    {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto const& e : events) {
            if (e.kind_name() != kind)
                continue;
            if (auto const* n = e.get_if<ev::NoSpeech>())
                out.push_back(n->reason);
            else if (auto const* w = e.get_if<ev::Warning>())
                out.push_back(w->code + ": " + w->message);
            else if (auto const* p = e.get_if<ev::Preview>())
                out.push_back(p->text);
        }
        return out;
    }
};

// Serves the take, block by block, then ends.
struct TakeFeed final : audio::PcmReceiver {
    std::vector<float> samples;
    std::size_t position { 0 };
    // Called before each block with its index (a paced capture).
    std::function<void(std::size_t)> before_block;
    // Gives blocks of 480 samples and a shorter last one: 16000 samples make 33 full blocks and
    // one of 160. The end of the take is nullopt.
    std::optional<audio::PcmBlock> recv() override
    {
        if (position >= samples.size())
            return std::nullopt;
        // Runs before the position advances, so the first block has index 0. A hook that waits
        // here holds back the whole capture, which is how tests line the take up with other
        // threads.
        if (before_block)
            before_block(position / frame);
        auto const n = std::min(frame, samples.size() - position);
        audio::PcmBlock block(samples.begin() + static_cast<std::ptrdiff_t>(position), samples.begin() + static_cast<std::ptrdiff_t>(position + n));
        position += n;
        return block;
    }
};

// Speech where the window is loud.
struct LoudnessDetector final : vad::WindowDetector {
    Result<float> predict(std::span<float const> window) override
    {
        // Compares the mean absolute level with 0.05. The test tone has an amplitude of 0.3 and so
        // a mean of about 0.19, well above it, while silence gives 0; the answer does not depend
        // on where the window falls in the tone.
        double energy = 0;
        for (float s : window)
            energy += std::abs(s);
        return energy / static_cast<double>(window.size()) > 0.05 ? 0.95f : 0.01f;
    }
};

// What the recogniser streams heard.
struct StreamLog {
    // One log is shared by all streams of a rig, and the streams may be written from a worker
    // thread, hence the lock.
    std::mutex mutex;
    std::vector<std::uint64_t> frames_per_stream;
    int opened { 0 };
    std::optional<std::size_t> fail_write_after; // total frames written before writes fail
    bool fail_finish { false };                   // the recogniser never answers and is stopped
    std::uint64_t total { 0 };
};

// Ignores what the audio contains: it hears "hello" at 0.1 to 0.4 s of its stream, however much it
// was given. The index picks this stream's counter in the shared log.
struct FakeStream final : LiveRecognizerStream {
    std::shared_ptr<StreamLog> log;
    std::size_t index;
    bool announced { false };
    Result<void> write_pcm(std::span<float const> samples) override
    {
        std::lock_guard lock(log->mutex);
        // Tested before the samples are counted, and over all streams together. With a limit of
        // 16000 the write that reaches it still succeeds and the next one fails; with 0 the very
        // first write fails.
        if (log->fail_write_after && log->total >= *log->fail_write_after)
            return err("Apple STT bridge (live stream) exited with status 137");
        log->frames_per_stream[index] += samples.size();
        log->total += samples.size();
        return {};
    }
    // The first poll brings Ready and one partial, later polls nothing, so a stream accounts for
    // one preview. It does so even if no write has succeeded.
    std::vector<apple_stt::LiveStreamEvent> poll_events() override
    {
        if (announced)
            return {};
        announced = true;
        return { { apple_stt::LiveStreamEvent::Kind::Ready, "", {}, std::nullopt, false },
            { apple_stt::LiveStreamEvent::Kind::Partial, "hello", { { "hello", 0.1f, 0.4f, std::nullopt } }, std::nullopt, false } };
    }
    // The final repeats the partial's words with the same times, and the response after it closes
    // the stream.
    Result<std::vector<apple_stt::LiveStreamEvent>> finish() override
    {
        if (log->fail_finish)
            return err("Apple STT bridge (live stream) exited with status SIGKILL");
        return std::vector<apple_stt::LiveStreamEvent> {
            { apple_stt::LiveStreamEvent::Kind::Final, "hello", { { "hello", 0.1f, 0.4f, std::nullopt } }, std::nullopt, false },
            { apple_stt::LiveStreamEvent::Kind::Response, "hello", {}, std::nullopt, true },
        };
    }
};

// A 220 Hz sine that starts at phase 0 in each call, with its length rounded down to whole
// samples.
std::vector<float> tone(double seconds)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / rate));
    return out;
}
// Exact zeros, which both the loudness detector and the tail-patch job's digital-zero test
// recognise.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f); }
std::vector<float> concat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One take with everything around it. The members are built in order, so the temporary directory
// comes before the environment variables that point into it and outlives them at the end.
struct Rig {
    TempDir dir;
    ScopedEnv home { "HOME", dir.path().string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<StreamLog> streams = std::make_shared<StreamLog>();
    std::shared_ptr<ledger::SharedLedger> ledger = std::make_shared<ledger::SharedLedger>();
    LiveSessionOptions options;
    // Passed on as the session's utterance silence limit; left empty, the take has none.
    std::optional<float> hands_free;
    std::uint8_t intent { 0 };
    std::shared_ptr<llm::FormattingAgent> vez;
    // Sent as the terminal archive: the take's sample count plus this many.
    std::optional<std::int64_t> archive_delta { 0 };
    std::optional<LiveFinalsReceiver> finals;
    std::function<void(std::size_t)> pace;
    // The recorder's lifecycle channel, when a test sends sleep/wake.
    bool with_lifecycle { false };
    std::optional<RecorderLifecycleHandle> lifecycle;
    // Runs after the session task returned, while its runtime still runs.
    std::function<void()> after_session;
    // The capture's rate and device.
    std::uint32_t native { rate };
    std::string device;

    // Sets up the fakes that suit most tests; a test replaces single options before run().
    Rig()
    {
        // The callback holds the shared log rather than the rig, so it does not depend on the
        // rig's address.
        auto streams_log = streams;
        options.open_stream = [streams_log](std::uint32_t) -> Result<std::unique_ptr<LiveRecognizerStream>> {
            std::lock_guard lock(streams_log->mutex);
            streams_log->opened += 1;
            // The counter is added and the index taken under one lock, so two streams cannot share
            // an entry.
            streams_log->frames_per_stream.push_back(0);
            auto stream = std::make_unique<FakeStream>();
            stream->log = streams_log;
            stream->index = streams_log->frames_per_stream.size() - 1;
            return stream;
        };
        options.ingress = [](std::string id, std::uint64_t epoch, std::uint32_t r) -> Result<SileroIngress> {
            // The chunking and speech-session code is the production one; only the detector behind
            // it is replaced.
            return SileroIngress::with_chunker(std::move(id), epoch, r, TRY(vad::SpeechSession::with_detector(r, std::make_unique<LoudnessDetector>())));
        };
        options.artefacts_base = [d = dir.path()] { return d / "data"; };
        options.archive_wait = std::chrono::milliseconds(2000);
        // Generous: the wait ends as soon as the planned work is back.
        options.drain_short = std::chrono::seconds(30);
        options.drain_long = std::chrono::seconds(30);
    }

    // Plays the take to its end and returns when the session has finished. An ASSERT that fails in
    // here leaves run() alone, and the calling test goes on to its own checks.
    void run(std::vector<float> take)
    {
        // Taken now because the samples are moved into the feed further down.
        auto const count = take.size();
        if (archive_delta) {
            // Signed arithmetic, since the difference may be negative: -1 on a take of 16000
            // samples writes 15999. A positive difference is padded with zeros.
            auto const archived = static_cast<std::size_t>(static_cast<std::int64_t>(count) + *archive_delta);
            std::vector<std::int16_t> pcm(archived, 0);
            for (std::size_t i = 0; i < std::min(archived, count); ++i)
                pcm[i] = static_cast<std::int16_t>(std::lround(take[i] * 32767.0f));
            MUST(audio::write_wav_i16(dir.path() / "take.wav", pcm, native));
        }
        auto feed = std::make_shared<TakeFeed>();
        feed->samples = std::move(take);
        feed->before_block = pace;

        LiveSessionInputs inputs;
        inputs.feed = feed;
        inputs.event_sink = sink;
        inputs.session_id = "5f0c2d4e-0000-4000-8000-000000000001";
        inputs.snapshot = settings;
        inputs.ledger = ledger;
        inputs.capture_epoch = 1;
        inputs.native_rate = native;
        inputs.device_name = device;
        inputs.utterance_silence_sec = hands_free;
        inputs.params.mode = intent;
        inputs.live_vez = vez;
        inputs.layer1 = settings->decide();
        if (with_lifecycle) {
            // The rig keeps the sending end, so that a `pace` hook can report sleep/wake while the
            // feed is running.
            auto [handle, receiver] = recorder_lifecycle_channel();
            lifecycle.emplace(std::move(handle));
            inputs.lifecycle = std::move(receiver);
        }
        auto [archive_sender, archive_receiver] = make_channel<FinalizedArchiveResult>();
        inputs.finalized_archive = std::move(archive_receiver);
        // Queued before the session starts. The message states the take's true count even when the
        // file differs, so a wrong difference shows up against the file. With no difference set
        // nothing is sent, and the sender stays open until run() returns, so the session has to
        // reach its own time limit.
        if (archive_delta)
            archive_sender->send(FinalizedPcmArchive { inputs.session_id, dir.path() / "take.wav", 1, count, native });
        // The future has to be fetched here, before the inputs and the promise in them are moved
        // into the session.
        finals = inputs.live_finals.get_future();
        auto built = runtime::Runtime::build({ .worker_threads = 2 });
        ASSERT_TRUE(built);
        auto runtime = std::move(*built);
        auto done = runtime->handle().block_on(apple_stream_transcription_session(std::move(inputs), options));
        ASSERT_TRUE(done);
        // Called while the local runtime is still alive; work that the session left behind can
        // finish here, but not after run() returns.
        if (after_session)
            after_session();
    }

    // True when the session fulfilled the promise. A promise destroyed without a value makes get()
    // throw future_error, which means that the finals were not admitted.
    bool finals_admitted()
    {
        try {
            finals->get();
            return true;
        } catch (std::future_error const&) {
            return false;
        }
    }
};

// Counts the process's threads by the name the kernel keeps for them. A thread that exits during
// the scan gives an empty line and does not match. Linux cuts names to 15 characters, which
// "local-stt" stays below.
std::size_t threads_named(std::string_view name)
{
    std::size_t count = 0;
    for (auto const& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name ? 1 : 0;
    }
    return count;
}

std::size_t count_of(std::vector<std::string> const& kinds, std::string_view kind) { return std::ranges::count(kinds, kind); }

TEST(AppleLiveSession, TwoUtterancesOpenAndCloseTwoEpochsWithoutSendingAudioTwice)
{
    auto& log = test::captured_log();
    Rig rig;
    rig.hands_free = 1.0f;
    // The tones lie at 0.5 to 1.5 s and at 3.5 to 4.5 s. Each is followed by 2 s of silence, twice
    // the hands-free limit of 1 s, so both utterances close before the take ends.
    auto const take = concat({ silence(0.5), tone(1.0), silence(2.0), tone(1.0), silence(2.0) });
    rig.run(take);
    EXPECT_EQ(log.count("apple_lifecycle: epoch open (speech edge)"), 2u);
    EXPECT_EQ(log.count("apple_lifecycle: epoch close (hands-free silence)"), 2u);
    // The worker thread and the session task log under targets of their own.
    EXPECT_EQ(log.count("palavo::streaming::apple_stream_worker: apple_lifecycle: epoch open (speech edge)"), 2u);
    EXPECT_EQ(log.count("palavo::streaming::apple_live_session: Apple progressive live session started"), 1u);
    EXPECT_EQ(log.count("palavo::streaming::apple_live_session: apple_lifecycle"), 0u);
    ASSERT_EQ(rig.streams->opened, 2);
    std::uint64_t heard = 0;
    for (auto frames : rig.streams->frames_per_stream)
        heard += frames;
    // The sum over both streams is held to the take's 104000 samples. It may be smaller, because
    // audio outside the epochs need not reach a stream.
    EXPECT_LE(heard, take.size());
    auto const kinds = rig.sink->kinds();
    EXPECT_EQ(count_of(kinds, "Preview"), 2u);
    EXPECT_EQ(count_of(kinds, "PhraseDisposition"), 2u);
    EXPECT_GE(count_of(kinds, "Sideband"), 4u);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.back(), "SessionFinalised");
    EXPECT_TRUE(rig.finals_admitted());
    EXPECT_EQ(log.count("terminal archive handoff failed"), 0u);
    EXPECT_EQ(log.count("tail_patch_session_receipt armed=false submitted=0"), 1u);
    // Needed before the next check, which would also hold for an empty built-in table.
    ASSERT_GT(live_lexicon::builtin_rule_count(), 0u);
    EXPECT_EQ(log.count(fmt::format("Live lexicon take finalised builtin_rows={}", live_lexicon::builtin_rule_count())), 1u);
}

TEST(AppleLiveSession, TakeEndRecordsTheSpeechIslandsOfBothUtterances)
{
    Rig rig;
    rig.hands_free = 1.0f;
    auto const take = concat({ silence(0.5), tone(1.0), silence(2.0), tone(1.0), silence(2.0) });
    rig.run(take);
    // The lambda returns a copy, so the islands can be read after the ledger's lock is released.
    auto const islands = rig.ledger->with_lock([](AcousticLedger& ledger) { return ledger.state().speech_islands; });
    ASSERT_TRUE(islands);
    EXPECT_EQ(islands->capture_id, "5f0c2d4e-0000-4000-8000-000000000001");
    EXPECT_EQ(islands->capture_epoch, 1u);
    EXPECT_EQ(islands->sample_rate_hz, rate);
    EXPECT_EQ(islands->observed_samples, take.size());
    ASSERT_EQ(islands->islands.size(), 2u);
    // Each island sits on its tone (Silero's and the energy's ranges joined), not on the silences.
    auto const near = [](std::uint64_t sample, double seconds) { return std::abs(static_cast<double>(sample) / rate - seconds) < 0.3; };
    EXPECT_TRUE(near(islands->islands[0].sample_start, 0.5)) << islands->islands[0].sample_start;
    EXPECT_TRUE(near(islands->islands[0].sample_end, 1.5)) << islands->islands[0].sample_end;
    EXPECT_TRUE(near(islands->islands[1].sample_start, 3.5)) << islands->islands[1].sample_start;
    EXPECT_TRUE(near(islands->islands[1].sample_end, 4.5)) << islands->islands[1].sample_end;
    // The coverage is assessed again with the islands: the second receipt is the ledger's latest.
    auto const kinds = rig.sink->kinds();
    EXPECT_EQ(count_of(kinds, "SealCoverage"), 2u);
    auto const latest = rig.ledger->with_lock([](AcousticLedger& ledger) { return ledger.latest_seal_coverage(); });
    EXPECT_TRUE(latest);
}

TEST(AppleLiveSession, LedgerSliderOffTheDefaultIsLoggedOncePerTake)
{
    struct Case {
        std::optional<std::int32_t> sensitivity;
        std::size_t logged;
    };
    // No snapshot and a slider of 0 both count as the default and log nothing; a move either way
    // logs one line.
    for (auto const& c : { Case { std::nullopt, 0 }, Case { 0, 0 }, Case { -40, 1 }, Case { 250, 1 } }) {
        auto& log = test::captured_log();
        // The captured log is shared by the iterations, so it is emptied before each one to keep
        // the counts apart.
        log.clear();
        Rig rig;
        if (c.sensitivity) {
            auto inputs = std::make_shared<config::CapturedRuntimeInputs>(
                calibration::SealedEnergyCalibration::load(rig.dir.path() / "energy-calibration.json"));
            inputs->settings_path = rig.dir.path() / "settings.json";
            inputs->energy_calibration_path = rig.dir.path() / "energy-calibration.json";
            auto snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(std::move(inputs)));
            // Set after the snapshot has been derived from its inputs, so this value alone differs
            // from a default snapshot.
            snapshot->config.ledger_sensitivity = *c.sensitivity;
            rig.settings->snapshot = snapshot;
        }
        rig.run(concat({ silence(0.2), tone(0.5), silence(0.3) }));
        EXPECT_EQ(log.count("ledger slider moved word admission off the default for this take"), c.logged)
            << (c.sensitivity ? *c.sensitivity : -1);
        EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
    }
}

TEST(AppleLiveSession, DigitalSilenceOpensNoStreamAndStillFinalises)
{
    Rig rig;
    rig.hands_free = 1.0f;
    // Three seconds of exact zeros: no speech edge appears, so no stream is opened, yet the
    // coverage and the receipt still have to be produced.
    rig.run(silence(3.0));
    EXPECT_EQ(rig.streams->opened, 0);
    auto const kinds = rig.sink->kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(count_of(kinds, "SealCoverage"), 2u);
    EXPECT_EQ(kinds.back(), "SessionFinalised");
    // Compares the whole text, which pins the names and the order of the fields from figures() and
    // conservation_figures(). Optional samples and times print as "-" when unset.
    EXPECT_EQ(rig.sink->warning("tail_patch_session_receipt"),
        "armed=false submitted=0 applied=0 skipped=0 timed_out=0 abandoned=0 overcount=0 drain=not_armed windows_admitted=0 windows_coalesced=0 "
        "windows_unresolved=0 first_covered_sample=- last_covered_sample=- transcript_seal_timestamp_ms=- delivery_timestamp_ms=- "
        "observations_admitted=0 observations_delivered=0 observations_unanchored=0 observations_refused_by_reason=- "
        "windows_refused_before_inference=- energy_lookups_without_voiced_hop=0");
}

TEST(AppleLiveSession, WithoutSileroOneContinuousStreamHearsTheWholeTake)
{
    auto& log = test::captured_log();
    Rig rig;
    rig.hands_free = 1.0f;
    rig.options.ingress = [](std::string id, std::uint64_t epoch, std::uint32_t r) -> Result<SileroIngress> {
        // A session without a detector stands for a missing model. The hands-free limit is set but
        // closes nothing here, although the take has a 2 s pause.
        return SileroIngress::with_chunker(std::move(id), epoch, r, TRY(vad::SpeechSession::with_detector(r, nullptr)));
    };
    auto const take = concat({ tone(1.0), silence(2.0), tone(1.0) });
    rig.run(take);
    EXPECT_EQ(log.count("Silero model unavailable — "), 1u);
    EXPECT_EQ(log.count("Silero unavailable — Apple engine lifecycle disarmed"), 1u);
    ASSERT_EQ(rig.streams->opened, 1);
    // An exact match, unlike the upper bound in the two-utterance test: with no epochs, all 64000
    // samples belong to the one stream.
    EXPECT_EQ(rig.streams->frames_per_stream[0], take.size());
    EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
}

struct ThrowingLane final : LiveSealLane {
    void pump_capture_windows(SealLaneContext const& context, EngineEventSender const&) override
    {
        // Throws only after more than a second of audio, so the failure hits a worker that is
        // already busy, not its start.
        if (context.samples_written > rate)
            throw std::runtime_error("seal state invariant broken");
    }
};

TEST(AppleLiveSession, WorkerFailuresBecomeNoSpeechAndTheSessionFinalises)
{
    struct Case {
        std::string_view name;
        std::function<void(Rig&)> setup;
        std::vector<std::string> no_speech;
    };
    // Each row names the NoSpeech reasons in the order they reach the sink. The row with Apple
    // live off expects two: the plain reason and the same one with the worker's prefix.
    std::vector<Case> const cases {
        { "throwing worker", [](Rig& rig) { rig.options.seal_lane = [] { return std::make_unique<ThrowingLane>(); }; },
            { "apple_live_stream_worker_panic" } },
        { "apple live off",
            [](Rig& rig) { rig.settings->apple_live = false; },
            { "No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed.",
                "apple_live_stream_worker: No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed." } },
        { "bridge killed mid-stream", [](Rig& rig) { rig.streams->fail_write_after = rate; },
            { "apple_live_stream_worker: Apple STT bridge (live stream) exited with status 137" } },
        { "bridge never answers its finish", [](Rig& rig) { rig.streams->fail_finish = true; },
            { "apple_live_stream_worker: Apple STT bridge (live stream) exited with status SIGKILL" } },
    };
    for (auto const& c : cases) {
        Rig rig;
        c.setup(rig);
        // Three seconds, so the write limit of 16000 samples in the third row is reached well
        // inside the take.
        rig.run(concat({ tone(3.0) }));
        EXPECT_EQ(rig.sink->texts_of_kind("NoSpeech"), c.no_speech) << c.name;
        auto const warnings = rig.sink->texts_of_kind("Warning");
        ASSERT_FALSE(warnings.empty()) << c.name;
        // The receipt has to be the first warning of a failed take, even though layer 1 was
        // disarmed and nothing was submitted.
        EXPECT_TRUE(warnings.front().starts_with("tail_patch_session_receipt: armed=false submitted=0")) << c.name;
        auto const kinds = rig.sink->kinds();
        EXPECT_EQ(kinds.back(), "SessionFinalised") << c.name;
        EXPECT_FALSE(rig.finals_admitted()) << c.name;
    }
}

// The bridge answered a partial and then stopped taking audio: the partial
// still reaches the take before its failure does.
TEST(AppleLiveSession, WhatTheRecognizerSaidBeforeAFailedWriteIsKept)
{
    Rig rig;
    rig.settings->seal_ledger = false;
    // A limit of 0 refuses the first write. The fake stream answers its first poll all the same,
    // which gives the partial that must survive.
    rig.streams->fail_write_after = 0;
    rig.run(concat({ tone(1.0) }));
    auto const kinds = rig.sink->kinds();
    EXPECT_EQ(count_of(kinds, "DirectTranscript"), 1u);
    EXPECT_EQ(rig.sink->texts_of_kind("NoSpeech"),
        (std::vector<std::string> { "apple_live_stream_worker: Apple STT bridge (live stream) exited with status 137" }));
    EXPECT_EQ(kinds.back(), "SessionFinalised");
}

TEST(AppleLiveSession, ArchiveThatDoesNotMatchTheCaptureIsRefusedAndTheSessionFinalises)
{
    // The first round sends an archive that is one sample short, the second sends none at all;
    // both end in the same logged refusal.
    for (std::optional<std::int64_t> delta : { std::optional<std::int64_t>(-1), std::optional<std::int64_t>() }) {
        auto& log = test::captured_log();
        log.clear();
        Rig rig;
        rig.archive_delta = delta;
        // Keeps the round without an archive short, since the session waits this limit out in
        // full.
        rig.options.archive_wait = std::chrono::milliseconds(50);
        rig.run(tone(1.0));
        EXPECT_EQ(log.count("terminal archive handoff failed: "), 1u);
        EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
    }
}

// Never asked: no agent is kept for live consultation.
struct IdleAgent final : llm::FormattingAgent {
    boost::asio::awaitable<Result<std::string>> execute(std::string const&, std::string const&, config::RuntimeSettingsSnapshot const&) override
    {
        co_return err("unused");
    }
    boost::asio::awaitable<Result<bool>> assess_group(std::shared_ptr<agent::SealedConsultationInput const>,
        config::RuntimeSettingsSnapshot const&) override
    {
        co_return err("unused");
    }
    Result<std::shared_ptr<agent::PreparedConsultationGroup>> prepare_group(std::shared_ptr<agent::SealedConsultationInput const>,
        config::RuntimeSettingsSnapshot const&) override
    {
        return err("unused");
    }
};

TEST(AppleLiveSession, FixedWarningsOfTheTake)
{
    Rig rig;
    rig.intent = 2;
    // Two destinations where exactly one is required; together with the agent set below this
    // triggers the second warning. The intent of 2 set above accounts for the first.
    rig.sink->destinations = 2;
    rig.vez = std::make_shared<IdleAgent>();
    rig.run(silence(0.5));
    auto const warnings = rig.sink->texts_of_kind("Warning");
    EXPECT_NE(std::ranges::find(warnings, "agent_raw_whisper_disabled: Whisper lane disabled for this take; Raw is not Whisper-refined."), warnings.end());
    EXPECT_NE(std::ranges::find(warnings, "max_consultation_destination_unavailable: Live Vez requires exactly one configured presentation destination."),
        warnings.end());
}

// A seal lane that plans one window per second of audio.
struct PlanningLane final : LiveSealLane {
    // Empty until attach_tail_requests() is called; the planning loop tests valid() and plans
    // nothing before that.
    BoundedSender<TailPatchRequest> requests;
    std::uint64_t planned_to { 0 };
    std::uint64_t submitted { 0 };
    std::uint64_t completed { 0 };
    std::uint64_t applied { 0 };
    void attach_tail_requests(BoundedSender<TailPatchRequest> sender) override { requests = std::move(sender); }
    void pump_capture_windows(SealLaneContext const& context, EngineEventSender const&) override
    {
        // A loop rather than a single test, because one pump may bring several seconds: 48000
        // samples written with nothing planned give three windows at once.
        while (requests.valid() && context.samples_written >= planned_to + rate) {
            TailPatchRequest request;
            request.window = { context.session_id, context.capture_epoch, planned_to, planned_to + rate };
            // Zeros end in a digital-zero result in AppleTailPatchLane, before a provider is made.
            // That still counts as applied below, where any completion with a result does.
            request.samples.assign(rate, 0.0f);
            // Three consecutive windows share a request number: the starts 0, 16000 and 32000 all
            // give 1. The submission sequence is what tells them apart.
            request.request_number = planned_to / (3 * rate) + 1;
            request.sample_rate = rate;
            request.context_prompt = "hello";
            request.submission_sequence = ++submitted;
            planned_to += rate;
            requests.send(std::move(request));
        }
    }
    void complete_whisper_window(SealLaneContext const&, EngineEventSender const&, TailPatchCompletion completion) override
    {
        ++completed;
        applied += completion.result ? 1 : 0;
    }
    // True as long as a submitted window has not come back, whether with a result or an error.
    bool refinement_work_pending() const override { return completed < submitted; }
    SealLaneDrain drain() const override { return { applied, 0, 0, submitted - completed, completed > 0 }; }
};

class FixedProvider final : public test::FakeTailProvider {
public:
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        stt::TailProviderPayload payload;
        payload.identity = request.identity;
        payload.text = "hello";
        return payload;
    }
};

TEST(AppleLiveSession, ArmedTailPatchRunsEveryPlannedWindowOnLocalThreads)
{
    auto& log = test::captured_log();
    Rig rig;
    rig.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
    rig.options.tail_provider = [](LocalExecutionControl const&) { return std::make_unique<FixedProvider>(); };
    rig.options.seal_lane = [] { return std::make_unique<PlanningLane>(); };
    // Three seconds at one window a second give the three submissions that the receipt has to show
    // as applied.
    rig.run(tone(3.0));
    EXPECT_EQ(log.count("Local Whisper tail-patch armed on Apple progressive path disposition=armed_default"), 1u);
    // Matches the name that the execution owner gives its threads: none may be left when the
    // session has returned.
    EXPECT_EQ(threads_named("local-stt"), 0u);
    // The ledger's conservation follows the lane's figures.
    auto const receipt = rig.sink->warning("tail_patch_session_receipt").value_or("");
    // Checks the start and the end of the receipt only and leaves out the sample and time values
    // between them.
    EXPECT_TRUE(receipt.starts_with("armed=true submitted=3 applied=3 skipped=0 timed_out=0 abandoned=0 overcount=0 drain=completed "
                                    "windows_admitted=0 windows_coalesced=0 windows_unresolved=0 first_covered_sample="))
        << receipt;
    EXPECT_TRUE(receipt.ends_with(" energy_lookups_without_voiced_hop=0")) << receipt;
    EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");

    // Armed, nothing planned: the lane was never exercised.
    log.clear();
    Rig idle;
    idle.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedPhase, 1 }); };
    // This rig keeps the default seal lane, and half a second of silence gives it nothing to
    // submit, which the receipt logs as unexercised.
    idle.run(silence(0.5));
    EXPECT_EQ(log.count("tail_patch_lane_unexercised: armed session submitted zero Whisper windows"), 1u);

    // A decision that degrades the tail patch says so.
    Rig degraded;
    degraded.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::DegradedExplicitOff, 0 }); };
    degraded.run(silence(0.5));
    EXPECT_EQ(degraded.sink->warning("local_tail_patch_degraded"), "degraded_explicit_off");
}

// Counts its calls and echoes each request: at once where `at_once` says so,
// otherwise only when the session's stop cancels it.
struct EchoProvider final : test::FakeTailProvider {
    // Shared, because the factory makes a new provider for each job and a plain counter would
    // start again at 0 each time.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    // The factory has to replace this with the job's control; the wait in transcribe() ends only
    // when that one is cancelled.
    LocalExecutionControl control;
    std::function<bool(stt::TailProviderRequest const&)> at_once = [](stt::TailProviderRequest const&) { return true; };
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        // Counted on entry, so a decode that is cancelled later is included.
        calls->fetch_add(1);
        bool const fast = at_once(request);
        // The session's stop cancels the control; the wait ends there.
        while (!fast && control.check())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto payload = test::fake_payload(request);
        return payload;
    }
};

TEST(AppleLiveSession, TheSealStatePlansWhisperWindowsOverTheTake)
{
    struct Case {
        std::string_view name;
        std::vector<float> take;
        bool slow;
        int calls;
        std::size_t accepted;
        std::size_t skipped;
        std::size_t expired;
    };
    // Windows are 9 s long and start 3 s apart, and the last one is cut at the take's end. A take
    // of 20 s gives 0–9, 3–12, 6–15, 9–18 and 12–20, hence 5; one of 10 s gives 0–9 and 3–10,
    // hence 2. In the slow row the second window is accepted but its decode never begins, so one
    // call is expected.
    std::vector<Case> const cases {
        { "speech", tone(20.0), false, 5, 5, 0, 0 },
        // A window over measured silence is never decoded.
        { "silence", silence(20.0), false, 0, 0, 5, 0 },
        // The decode never returns: the stop's deadline expires the window.
        { "slow", tone(10.0), true, 1, 2, 0, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& log = test::captured_log();
        log.clear();
        Rig rig;
        auto calls = std::make_shared<std::atomic<int>>(0);
        rig.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
        rig.options.tail_provider = [calls, slow = c.slow](LocalExecutionControl const& control) {
            auto provider = std::make_unique<EchoProvider>();
            provider->calls = calls;
            provider->control = control;
            provider->at_once = [slow](stt::TailProviderRequest const&) { return !slow; };
            return provider;
        };
        // Short, because the slow row runs into this limit: none of its windows has come back, so
        // the longer of the two waits applies.
        rig.options.drain_long = std::chrono::milliseconds(200);
        rig.run(c.take);
        EXPECT_EQ(calls->load(), c.calls);
        EXPECT_EQ(log.count("receipt=accepted"), c.accepted);
        // Every accepted window returns, fails or expires, once.
        auto const expired = log.count("receipt=expired_after_acceptance");
        // Conservation: every accepted window has exactly one ending, so the three endings add up
        // to the accepted count whichever way the threads race.
        EXPECT_EQ(log.count("receipt=returned") + log.count("receipt=failed") + expired, c.accepted);
        EXPECT_EQ(log.count("receipt=decode_skipped_no_speech"), c.skipped);
        // The stopped job may fail at the deadline before the worker expires it.
        EXPECT_GE(expired, c.expired);
        // A row that expects no expiry allows none; the slow row may expire up to all of its
        // accepted windows.
        EXPECT_LE(expired, c.expired == 0 ? 0 : c.accepted);
        EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
        auto const receipt = rig.sink->warning("tail_patch_session_receipt").value_or("");
        EXPECT_NE(receipt.find(fmt::format("submitted={} ", c.accepted)), std::string::npos) << receipt;
        if (c.skipped > 0) {
            EXPECT_NE(receipt.find("windows_refused_before_inference=decode_skipped_no_speech:5"), std::string::npos) << receipt;
        }
    }
}

TEST(AppleLiveSession, TheStopWaitsLongerForWindowsWhileNoneHasComeBack)
{
    struct Case {
        std::string_view name;
        bool first_fast;
        std::string_view wait;
    };
    // Each case shrinks the wait it expects and leaves the other one a minute.
    std::vector<Case> const cases {
        { "one window came back", true, "tail-patch closure wait started window_completed=true deadline_ms=100" },
        { "none came back", false, "tail-patch closure wait started window_completed=false deadline_ms=100" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& log = test::captured_log();
        log.clear();
        Rig rig;
        rig.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
        rig.options.tail_provider = [fast = c.first_fast](LocalExecutionControl const& control) {
            // The window at the start of the take is answered at once when asked.
            auto provider = std::make_unique<EchoProvider>();
            provider->control = control;
            // Only the window from sample 0 is answered. The second one, from 3 s on, hangs until
            // it is cancelled, so work is still outstanding at the stop in both cases.
            provider->at_once = [fast](stt::TailProviderRequest const& request) { return fast && request.identity.range.sample_start == 0; };
            return provider;
        };
        // The expected wait is 100 ms and the other a minute, so picking the wrong one changes the
        // logged deadline and also shows in the test's run time.
        rig.options.drain_short = c.first_fast ? std::chrono::milliseconds(100) : std::chrono::milliseconds(60000);
        rig.options.drain_long = c.first_fast ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(100);
        // 12 s: the window 0–9 goes out while the capture runs; the last block
        // waits (bounded) until the worker has taken it back, or at once.
        auto const take = tone(12.0);
        // Index of the final block, rounded up for a partial one: 192000 samples are 400 blocks,
        // so the last is 399.
        std::size_t const last_block = (take.size() + frame - 1) / frame - 1;
        rig.pace = [&log, last_block, fast = c.first_fast](std::size_t block) {
            if (!fast || block != last_block)
                return;
            // At most 4000 waits of 5 ms, about 20 s. After that the take goes on, and the checks
            // below report the missing return instead of the test hanging.
            for (int i = 0; i < 4000 && log.count("receipt=returned") == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        rig.run(take);
        EXPECT_EQ(log.count(c.wait), 1u);
        // The slow window failed at the deadline (its job was cancelled) or expired there; either way once.
        EXPECT_EQ(log.count("receipt=accepted"), 2u);
        EXPECT_EQ(log.count("receipt=returned") + log.count("receipt=failed") + log.count("receipt=expired_after_acceptance"), 2u);
        // One returned window in the first case and none in the second, which confirms the state
        // that the choice of the wait was based on.
        EXPECT_EQ(log.count("receipt=returned"), c.first_fast ? 1u : 0u);
        EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
    }
}

// The layer-1 decision of a cloud take with consent, its live gateway at `url`.
std::function<Layer1Decision()> cloud_gateway_at(std::string url)
{
    return [url = std::move(url)] {
        // Goes through the real decision function with cloud mode, granted consent, an endpoint
        // and a key, so the test also depends on these being enough to choose the cloud lane.
        asr_session::Layer1Inputs inputs;
        inputs.settings.asr_mode = "cloud";
        inputs.settings.cloud_consent = "granted";
        inputs.config.stt_live_endpoint = url;
        inputs.config.stt_live_api_key = "gw-key-123456";
        return asr_session::layer1_decision(inputs);
    };
}

// The cloud decision's lane against a scripted gateway on loopback: the take
// streams to it, its final comes back at the end, and a gateway that drops
// the connection degrades the lane while the take still finalises.
TEST(AppleLiveSession, CloudLayer1LaneAgainstALoopbackGateway)
{
    using palavo::testing::WebSocketScript;
    using Action = WebSocketScript::Action;
    struct Case {
        std::string_view name;
        bool drop;
    };
    for (auto const c : { Case { "answers", false }, Case { "drops", true } }) {
        auto& log = test::captured_log();
        log.clear();
        // Declared before the rig so that it outlives the session that connects to it.
        palavo::testing::LoopbackHttpServer server;
        // Runs for each message from the lane. The dropping gateway hangs up on the first chunk;
        // the other stays quiet until "end", then sends one final and closes the stream.
        auto script = std::make_shared<WebSocketScript>([drop = c.drop](WebSocketScript::Message const& message, std::size_t) {
            auto const [type, id] = palavo::testing::gateway_message(message);
            if (drop && type == "chunk")
                return std::vector { Action::drop() };
            if (type == "end")
                return std::vector { palavo::testing::gateway_final("hello", id), palavo::testing::gateway_end() };
            return std::vector<Action> {};
        });
        server.enqueue(palavo::testing::Reply::websocket_scripted(script));
        auto const url = fmt::format("ws://127.0.0.1:{}/live", server.port());
        Rig rig;
        rig.settings->decide = cloud_gateway_at(url);
        // Paced like a capture: the gateway keeps up with the feed (an unpaced
        // feed would overrun the lane's eight-command queue and drop frames).
        rig.pace = [script, drop = c.drop](std::size_t block) {
            // Keeps the feed about 20 blocks ahead of the gateway at most, with each wait limited
            // to 200 ms. The index is unsigned, so the test against 20 also keeps the subtraction
            // from wrapping.
            if (!drop && block > 20)
                script->wait_for_messages(block - 20, std::chrono::milliseconds(200));
        };
        auto const take = tone(1.0);
        rig.run(take);
        EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised") << c.name;
        if (!c.drop) {
            std::size_t received = 0;
            for (auto const& m : script->messages()) {
                // Parsing without exceptions: a payload that is not JSON gives a discarded value,
                // which is not an object and is passed over.
                auto parsed = nlohmann::json::parse(m.payload, nullptr, false);
                // The audio travels as base64 of 16-bit samples, so the decoded bytes are halved;
                // the sum has to be the take's 16000 samples with none dropped or repeated.
                if (parsed.is_object() && parsed.value("type", "") == "chunk")
                    received += base64_decode(parsed["audio_base64"].get<std::string>())->size() / 2;
            }
            EXPECT_EQ(received, take.size());
            EXPECT_EQ(log.count("layer1_lane_outcome refiner=cloud_session"), 1u);
            EXPECT_EQ(log.count("accepted_finals=1"), 1u);
            // The seal state takes the final (no commit of its own asked for it: counted unmatched).
            EXPECT_FALSE(rig.sink->warning("layer1_finals_not_admitted"));
            EXPECT_EQ(log.count("cloud_live_take cloud_live_admitted="), 1u);
            EXPECT_EQ(log.count("cloud_live_unmatched_final=1"), 1u);
            EXPECT_EQ(log.count("apple_fusion_session_receipt cloud_live=true"), 1u);
            EXPECT_FALSE(rig.sink->warning("layer1_lane_degraded"));
        } else {
            // The lane gives up its provider; the unpaced feed may overrun the
            // queue before the worker has seen the hang-up.
            auto degraded = rig.sink->warning("layer1_lane_degraded");
            EXPECT_TRUE(degraded == "disconnect" || degraded == "overflow") << degraded.value_or("none");
            EXPECT_EQ(log.count("layer1_lane_outcome refiner=cloud_session"), 1u);
        }
        // The gateway key must not show up in the log, neither on success nor after a hang-up.
        EXPECT_FALSE(log.mentions("gw-key-123456"));
    }
}

// With the seal lane, the worker commits the cloud stream at each closed
// utterance; the gateway's answer enters the ledger as cloud_live and the
// take's cloud summary is logged.
TEST(AppleLiveSession, CloudFinalsEnterTheLedgerThroughUtteranceCommits)
{
    // A sleep/wake early in the take loses the lane: the worker hears of it at
    // once, so the take's occurrence never waits for the cloud.
    for (bool const sleep_wake : { false, true }) {
        SCOPED_TRACE(sleep_wake ? "sleep/wake" : "answered");
        using palavo::testing::WebSocketScript;
        using Action = WebSocketScript::Action;
        auto& log = test::captured_log();
        log.clear();
        palavo::testing::LoopbackHttpServer server;
        auto script = std::make_shared<WebSocketScript>([](WebSocketScript::Message const& message, std::size_t) {
            // A flush with an id is answered by a final that carries word times, an end with an id
            // by an empty final. The closing message follows an end in any case, or the lane would
            // go on waiting.
            auto const [type, id] = palavo::testing::gateway_message(message);
            std::vector<Action> actions;
            // The utterance's words on the stream clock; the closing commit hears nothing more.
            if (type == "flush" && !id.empty())
                actions.push_back(palavo::testing::gateway_final("hello there", id,
                    R"(,"words":[{"word":"hello","start_ms":100,"end_ms":400},{"word":"there","start_ms":500,"end_ms":900}])"));
            if (type == "end" && !id.empty())
                actions.push_back(palavo::testing::gateway_final("", id));
            if (type == "end")
                actions.push_back(palavo::testing::gateway_end());
            return actions;
        });
        server.enqueue(palavo::testing::Reply::websocket_scripted(script));
        auto const url = fmt::format("ws://127.0.0.1:{}/live", server.port());
        Rig rig;
        rig.settings->decide = cloud_gateway_at(url);
        rig.options.silero_slicing = true;
        // A file-fed take has no calibrated device, so the test supplies a calibration. The energy
        // value scales with the rate and comes to 0.0016 at 16 kHz.
        rig.options.calibration = [](std::string_view, std::uint32_t r) -> std::optional<CaptureCalibration> {
            return CaptureCalibration { ledger::EnergyCalibration { fmt::format("test@{}hz", r), 0.001 * 0.001 * 0.1 * r, 0 }, 0.001f, std::nullopt };
        };
        // Tells whether the worker committed the stream, which it does by sending a flush.
        auto const flushed = [script] {
            for (auto const& m : script->messages())
                if (m.payload.find(R"("type":"flush")") != std::string::npos)
                    return true;
            return false;
        };
        rig.with_lifecycle = sleep_wake;
        // The rig is captured by reference because run() fills in its lifecycle handle only just
        // before the feed starts.
        rig.pace = [script, &rig, sleep_wake](std::size_t block) {
            // In the sleep/wake round the pacing stops at block 30, since the lost lane sends no
            // more messages and each later block would wait its full 2 s.
            if (block > 20 && (block < 30 || !sleep_wake))
                script->wait_for_messages(block - 20, std::chrono::seconds(2));
            // Block 30 starts at 0.9 s, still inside the 1 s tone, so the lane is lost while the
            // utterance is open.
            if (block == 30 && rig.lifecycle)
                rig.lifecycle->note_sleep_wake();
        };
        rig.run(concat({ tone(1.0), silence(2.0) }));
        auto const kinds = rig.sink->kinds();
        EXPECT_EQ(kinds.back(), "SessionFinalised");
        if (sleep_wake) {
            // (A loaded machine may overrun the lane's queue first: lost all the same.)
            auto const degraded = rig.sink->warning("layer1_lane_degraded");
            EXPECT_TRUE(degraded == "sleep_wake" || degraded == "overflow") << degraded.value_or("none");
            EXPECT_FALSE(rig.finals_admitted());
            // No occurrence may end by waiting for the cloud, neither because the lane was lost
            // nor because the session ended.
            EXPECT_EQ(log.count("disposition=cloud_live_lane_lost"), 0u) << log.text();
            EXPECT_EQ(log.count("disposition=cloud_live_session_end"), 0u) << log.text();
            continue;
        }
        std::size_t cloud_mutations = 0;
        {
            // The lock is confined to this block because the warning() calls further down take the
            // same mutex.
            std::lock_guard lock(rig.sink->mutex);
            for (auto const& e : rig.sink->events)
                if (auto const* m = e.get_if<ev::LedgerMutation>(); m && m->identity.producer == ledger::ObservationProducer::CloudLive) {
                    ++cloud_mutations;
                    EXPECT_EQ(m->text, "hello there");
                }
        }
        EXPECT_GE(cloud_mutations, 1u) << log.text();
        // The cloud's words closed the occurrence's frontier: it sealed, and so did the take.
        EXPECT_GE(count_of(kinds, "LedgerSeal"), 2u);
        EXPECT_FALSE(rig.sink->warning("acoustic_ledger_terminal_seal_refused"));
        // Proves that the final came as the answer to a commit at the utterance's end, not only to
        // the end of the stream.
        EXPECT_TRUE(flushed());
        EXPECT_EQ(log.count("cloud_live_take cloud_live_admitted=1 "), 1u) << log.text();
        EXPECT_FALSE(rig.sink->warning("layer1_finals_not_admitted"));
        EXPECT_FALSE(rig.sink->warning("layer1_lane_degraded"));
    }
}

// The formatter of the live lane: counts its passes, answers each text with
// its first letter upper-cased, and (when gated) waits for the gate first.
struct FakeFormatter {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> gate;
    FormatText function() const
    {
        // The callable holds copies of the shared pointers, so the counter and the gate stay
        // reachable for the test and outlive this object if a pass is still running.
        return [calls = calls, gate = gate](llm::FormatRequest const& request) -> boost::asio::awaitable<llm::AiFormatResult> {
            calls->fetch_add(1);
            // Copied before the first suspension, so the loop below does not depend on the request
            // reference staying valid.
            std::string text = request.text;
            // Waits on a timer in 2 ms steps instead of sleeping, which leaves the runtime's two
            // threads free for the session.
            while (gate && !gate->load()) {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            // "hello" becomes "Hello" and gets its full stop below. The cast to unsigned char is
            // needed because std::toupper is undefined for negative values.
            if (!text.empty())
                text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
            co_return llm::AiFormatResult { text + ".", std::nullopt, llm::FormattingStatus::Applied };
        };
    }
};

// A take whose "hello" seals, with formatting available under the settings.
void arm_formatting(Rig& rig, bool provider_available)
{
    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(rig.dir.path() / "energy-calibration.json"));
    inputs->settings_path = rig.dir.path() / "settings.json";
    inputs->energy_calibration_path = rig.dir.path() / "energy-calibration.json";
    auto snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(std::move(inputs)));
    snapshot->formatting_policy = config::FormattingPolicy::Smart;
    // The one switch between the cases: without account authorisation the lane has no formatting
    // provider.
    snapshot->formatting_lane.account_auth = provider_available;
    // A refusal derived from the bare inputs would keep the lane off even with a provider, so it
    // is cleared.
    snapshot->formatting_lane.refusal.reset();
    snapshot->formatting_lane.model = "fake-model";
    snapshot->formatter.attempt_timeout = std::chrono::seconds(10);
    rig.settings->snapshot = snapshot;
    // Slicing and a calibration are what let the take's word seal, and the formatter is given
    // sealed occurrences.
    rig.options.silero_slicing = true;
    rig.options.calibration = [](std::string_view, std::uint32_t r) -> std::optional<CaptureCalibration> {
        return CaptureCalibration { ledger::EnergyCalibration { fmt::format("test@{}hz", r), 0.001 * 0.001 * 0.1 * r, 0 }, 0.001f, std::nullopt };
    };
}

// The two indexes are positions in the sink's event list, -1 when no such event came, so that a
// test can compare their order.
struct SessionLabels {
    std::vector<pipeline::OccurrenceLabelProposal> proposals;
    std::vector<ledger::OccurrenceIdentity> sealed;
    std::ptrdiff_t first_label { -1 };
    std::ptrdiff_t finalised { -1 };
};

// Takes the sink's lock itself and copies what it finds, so it must not be called while the test
// holds that lock.
SessionLabels labels_of(Sink& sink)
{
    SessionLabels out;
    std::lock_guard lock(sink.mutex);
    for (std::size_t i = 0; i < sink.events.size(); ++i) {
        auto const& e = sink.events[i];
        if (auto const* label = e.get_if<ev::OccurrenceLabel>()) {
            out.proposals.push_back(label->proposal);
            if (out.first_label < 0)
                out.first_label = static_cast<std::ptrdiff_t>(i);
        }
        if (auto const* seal = e.get_if<ev::LedgerSeal>())
            out.sealed.push_back(seal->receipt.occurrence);
        if (e.kind_name() == "SessionFinalised")
            out.finalised = static_cast<std::ptrdiff_t>(i);
    }
    return out;
}

TEST(AppleLiveSession, TheLiveFormatterProposesALabelForEachSealedOccurrence)
{
    struct Case {
        std::string_view name;
        std::uint8_t intent;
        bool provider;
        int calls;
    };
    // Only the first row has both the ordinary intent 0 and a provider; either one missing must
    // leave the formatter uncalled.
    std::vector<Case> const cases {
        { "armed", 0, true, 1 },
        { "another capture intent", 1, true, 0 },
        { "no formatting provider", 0, false, 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto& log = test::captured_log();
        log.clear();
        Rig rig;
        arm_formatting(rig, c.provider);
        rig.intent = c.intent;
        FakeFormatter formatter;
        rig.options.format_text = formatter.function();
        // Whatever was still running at the stop settles before the check.
        rig.after_session = [] { settle_retained_formatter_runners(); };
        // The tone lies at 0.1 to 0.4 s, exactly where the fake stream places "hello", so the word
        // covers the speech and the occurrence can seal.
        rig.run(concat({ silence(0.1), tone(0.3), silence(1.5) }));
        EXPECT_EQ(formatter.calls->load(), c.calls) << fmt::format("{}", fmt::join(rig.sink->texts_of_kind("Warning"), "\n"));
        // Comes before the lock below, as labels_of() locks the sink itself.
        auto const labels = labels_of(*rig.sink);
        EXPECT_EQ(labels.proposals.size(), static_cast<std::size_t>(c.calls));
        EXPECT_EQ(log.count("Capture intent: the live formatter lane stays unarmed"), c.intent != 0 ? 1u : 0u);
        std::lock_guard lock(rig.sink->mutex);
        // The sink hears that nothing is pending last.
        if (!rig.sink->pending.empty()) {
            EXPECT_FALSE(rig.sink->pending.back());
        }
        if (c.calls == 0)
            continue;
        auto const& proposal = labels.proposals.front();
        EXPECT_EQ(proposal.source_label, "hello");
        EXPECT_EQ(proposal.label, "Hello.");
        EXPECT_TRUE(proposal.format_applied);
        EXPECT_EQ(proposal.formatter, "fake-model");
        ASSERT_TRUE(proposal.source);
        EXPECT_EQ(proposal.source->producer, ledger::ObservationProducer::Apple);
        // Exactly the range the ledger sealed.
        EXPECT_NE(std::ranges::find(labels.sealed, proposal.occurrence), labels.sealed.end()) << log.text();
        // The sink also has to have been told that work was pending, not merely that it was over.
        EXPECT_NE(std::ranges::find(rig.sink->pending, true), rig.sink->pending.end());
    }
}

TEST(AppleLiveSession, FormatterWorkStillRunningAtTheStopSettlesAfterTheSession)
{
    auto& log = test::captured_log();
    log.clear();
    Rig rig;
    arm_formatting(rig, true);
    FakeFormatter formatter;
    // A closed gate holds the formatter in its wait, so its job cannot finish before the session
    // does.
    formatter.gate = std::make_shared<std::atomic<bool>>(false);
    rig.options.format_text = formatter.function();
    std::optional<SessionLabels> before;
    rig.after_session = [&] {
        // Taken before the gate opens, so it shows what the sink had received when the session
        // returned.
        before = labels_of(*rig.sink);
        // The gate opens before the settling call; in the other order that call would wait for a
        // job that cannot end.
        formatter.gate->store(true);
        settle_retained_formatter_runners();
    };
    rig.run(concat({ silence(0.1), tone(0.3), silence(1.5) }));
    ASSERT_TRUE(before);
    // The session finalised without waiting for the formatter.
    EXPECT_GE(before->finalised, 0);
    EXPECT_TRUE(before->proposals.empty());
    EXPECT_EQ(log.count("Formatter text jobs retained beyond the acoustic session"), 1u) << log.text();
    EXPECT_EQ(log.count("Retained formatter text jobs settled after the acoustic session"), 1u);
    auto const after = labels_of(*rig.sink);
    ASSERT_EQ(after.proposals.size(), 1u);
    // Positions in the event list: the label arrives after SessionFinalised, so a consumer must
    // still accept labels then.
    EXPECT_GT(after.first_label, after.finalised);
    EXPECT_EQ(after.proposals.front().label, "Hello.");
    std::lock_guard lock(rig.sink->mutex);
    ASSERT_FALSE(rig.sink->pending.empty());
    EXPECT_FALSE(rig.sink->pending.back());
}

// A recogniser quicker than the voice-activity model: its final comes once
// the stream has heard `after` samples, while the speech it names still goes
// on, so its utterance is still open; the stream's end brings nothing more.
struct QuickFinalStream final : LiveRecognizerStream {
    // Sample count at which the final is released, compared with what this stream has been given,
    // not with the position in the take.
    std::uint64_t after { 0 };
    std::vector<TranscriptSegment> words;
    std::uint64_t heard { 0 };
    bool told { false };
    Result<void> write_pcm(std::span<float const> samples) override
    {
        heard += samples.size();
        return {};
    }
    std::vector<apple_stt::LiveStreamEvent> poll_events() override
    {
        // Tells its final once and only when enough audio has arrived, then stays silent.
        if (told || heard < after)
            return {};
        told = true;
        std::vector<std::string> texts;
        for (auto const& w : words)
            texts.push_back(w.text);
        return { { apple_stt::LiveStreamEvent::Kind::Ready, "", {}, std::nullopt, false },
            { apple_stt::LiveStreamEvent::Kind::Final, fmt::format("{}", fmt::join(texts, " ")), words, std::nullopt, false } };
    }
    Result<std::vector<apple_stt::LiveStreamEvent>> finish() override
    {
        // Brings no words, so whatever enters the ledger can only come from the earlier final.
        return std::vector<apple_stt::LiveStreamEvent> { { apple_stt::LiveStreamEvent::Kind::Response, "", {}, std::nullopt, true } };
    }
};

// The final's words wait for their utterance to close and enter the ledger
// when it does: in the silence after the speech (the take then seals), or
// when the take ends mid-speech.
TEST(AppleLiveSession, AFinalBeforeItsUtteranceClosesEntersTheLedgerWhenTheUtteranceCloses)
{
    struct Case {
        std::string_view name;
        std::vector<float> take;
        double after_seconds;
        std::vector<TranscriptSegment> words;
        bool sealed;
    };
    // In the first row the tone runs from 0.1 to 1.1 s and the final comes after 0.7 s of audio,
    // so the utterance is still open. In the second the tone goes on to the take's end at 3.1 s,
    // so no silence ever closes it.
    std::vector<Case> const cases {
        { "closed by silence", concat({ silence(0.1), tone(1.0), silence(1.5) }), 0.7, { { "hello", 0.15f, 0.45f, std::nullopt } }, true },
        // (The tone outlasts the words' timing, so the seal waits for a refiner to recover the rest.)
        { "closed by the take's end", concat({ silence(0.1), tone(3.0) }), 3.0,
            { { "hello", 0.15f, 1.0f, std::nullopt }, { "there", 1.0f, 2.0f, std::nullopt }, { "friend", 2.0f, 3.0f, std::nullopt } }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.options.silero_slicing = true;
        rig.options.calibration = [](std::string_view, std::uint32_t r) -> std::optional<CaptureCalibration> {
            return CaptureCalibration { ledger::EnergyCalibration { fmt::format("test@{}hz", r), 0.001 * 0.001 * 0.1 * r, 0 }, 0.001f, std::nullopt };
        };
        rig.options.open_stream = [&c](std::uint32_t) -> Result<std::unique_ptr<LiveRecognizerStream>> {
            auto stream = std::make_unique<QuickFinalStream>();
            stream->after = static_cast<std::uint64_t>(c.after_seconds * rate);
            stream->words = c.words;
            return stream;
        };
        // A take that seals does so while it still records: the feed waits
        // for the seal in the last silence before it goes on.
        std::optional<bool> sealed_while_recording;
        if (c.sealed)
            rig.pace = [&](std::size_t block) {
                // Holds the feed once it is within the last 0.1 s. The take has 41600 samples, so
                // the first block at or past 40000 is number 84, at 40320. The second condition
                // keeps later blocks from waiting again.
                if (block * frame < c.take.size() - rate / 10 || sealed_while_recording)
                    return;
                sealed_while_recording
                    = rig.sink->wait_until([](Sink& sink) { return std::ranges::any_of(sink.events, [](auto const& e) { return e.template get_if<ev::UtteranceFinal>() != nullptr; }); });
            };
        rig.run(c.take);
        std::string expected;
        for (auto const& w : c.words)
            expected += (expected.empty() ? "" : " ") + w.text;
        // Later mutations overwrite earlier ones, so the comparison is with the last Apple text in
        // the ledger.
        std::optional<std::string> ledger_text;
        std::vector<std::string> finals;
        {
            std::lock_guard lock(rig.sink->mutex);
            for (auto const& e : rig.sink->events) {
                if (auto const* m = e.get_if<ev::LedgerMutation>(); m && m->identity.producer == ledger::ObservationProducer::Apple)
                    ledger_text = m->text;
                if (auto const* final = e.get_if<ev::UtteranceFinal>())
                    finals.push_back(final->text);
            }
        }
        EXPECT_EQ(ledger_text, expected) << fmt::format("{}", fmt::join(rig.sink->texts_of_kind("Warning"), "\n"));
        if (c.sealed) {
            // Set by the feed's wait, so it is true only if the utterance's final arrived while
            // the capture was still held open.
            EXPECT_EQ(sealed_while_recording, true);
            EXPECT_EQ(finals, std::vector<std::string> { expected });
            EXPECT_EQ(rig.sink->warning("terminal_seal_coverage_incomplete"), std::nullopt);
            EXPECT_EQ(rig.sink->warning("acoustic_ledger_terminal_seal_refused"), std::nullopt);
        }
        EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
    }
}

// The consultation owner of a test: every group is ready, and a prepared
// group's answer (its own text) waits in the group until the lane runs it.
struct AnsweringAgent final : llm::FormattingAgent {
    // The channels' executor; nothing waits on it.
    boost::asio::io_context io;
    std::mutex mutex;
    // The owner's ends of the authorization.
    std::vector<agent::OneShotReceiver<agent::ConsultationAuthorization>> held;
    std::atomic<int> assessed { 0 };
    std::atomic<int> prepared { 0 };
    bool fail_preparation { false };
    boost::asio::awaitable<Result<std::string>> execute(std::string const&, std::string const&, config::RuntimeSettingsSnapshot const&) override
    {
        co_return err("unused");
    }
    boost::asio::awaitable<Result<bool>> assess_group(std::shared_ptr<agent::SealedConsultationInput const>, config::RuntimeSettingsSnapshot const&) override
    {
        // Counts the question and calls every group ready, so the lane goes straight on to
        // preparing it.
        assessed.fetch_add(1);
        co_return true;
    }
    Result<std::shared_ptr<agent::PreparedConsultationGroup>> prepare_group(std::shared_ptr<agent::SealedConsultationInput const> input,
        config::RuntimeSettingsSnapshot const&) override
    {
        // Counted before the failure is returned, so a refused preparation is still seen as one
        // attempt.
        prepared.fetch_add(1);
        if (fail_preparation)
            return err("consultation owner stopped");
        auto [authorize, authorized] = agent::make_oneshot<agent::ConsultationAuthorization>(io.get_executor());
        auto [reply, replied] = agent::make_oneshot<Result<agent::ConsultationAnswer>>(io.get_executor());
        agent::ConsultationAnswer answer { input->turn_id_for_group(), "answered: " + input->text, {} };
        answer.receipt.thread_id = "vez-1";
        // The answer is sent before the lane has authorised anything; it simply waits in the
        // receiver that goes into the group.
        reply.send(std::move(answer));
        {
            std::lock_guard lock(mutex);
            // The receiver is kept so that the channel still has its other end when the lane sends
            // the authorisation. The lock is needed because the session calls this from its own
            // threads.
            held.push_back(std::move(authorized));
        }
        return std::make_shared<agent::PreparedConsultationGroup>(agent::PendingConsultationGroup("vez-1", *input, std::move(replied)), std::move(authorize));
    }
};

TEST(AppleLiveSession, TheLiveConsultationAnswersASealedUtteranceThroughTheSink)
{
    for (bool const fail : { false, true }) {
        SCOPED_TRACE(fail ? "preparation fails" : "answered");
        auto& log = test::captured_log();
        log.clear();
        Rig rig;
        arm_formatting(rig, true);
        // Set on the settings object only; the snapshot made by arm_formatting() keeps its Smart
        // policy.
        rig.settings->policy = config::FormattingPolicy::Vez;
        rig.sink->destinations = 1;
        // Shorter than in the other tests, so the utterance closes soon after the tone and long
        // before the hold at block 80.
        rig.hands_free = 0.3f;
        auto agent = std::make_shared<AnsweringAgent>();
        agent->fail_preparation = fail;
        rig.vez = agent;
        // The capture holds its last second until the consultation settled.
        auto const settled = [](Sink& sink) {
            // Either ending counts as settled, so the same wait serves both rounds. It runs under
            // the sink's lock and therefore walks the events directly.
            if (!sink.consultations.empty())
                return true;
            for (auto const& e : sink.events)
                if (auto const* w = e.get_if<ev::Warning>(); w && w->code == "max_consultation_refused")
                    return true;
            return false;
        };
        rig.pace = [&rig, settled](std::size_t block) {
            // Block 80 starts at 2.4 s of a 3.4 s take. The wait is limited to 20 s, so a lost
            // consultation fails the check instead of blocking the feed for good.
            if (block == 80) {
                EXPECT_TRUE(rig.sink->wait_until(settled));
            }
        };
        rig.run(concat({ silence(0.1), tone(0.3), silence(3.0) }));
        EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
        EXPECT_EQ(agent->assessed.load(), 1);
        EXPECT_EQ(agent->prepared.load(), 1);
        std::lock_guard lock(rig.sink->mutex);
        if (fail) {
            EXPECT_TRUE(rig.sink->consultations.empty());
            std::size_t refusals = 0;
            for (auto const& e : rig.sink->events)
                if (auto const* w = e.get_if<ev::Warning>(); w && w->code == "max_consultation_refused")
                    ++refusals;
            // One refusal, not one per retry: together with the single preparation counted above
            // it shows that a failed group is not tried again.
            EXPECT_EQ(refusals, 1u);
            continue;
        }
        ASSERT_EQ(rig.sink->consultations.size(), 1u) << log.text();
        auto const& presented = rig.sink->consultations.front();
        EXPECT_EQ(presented.consultation_id, "vez-1");
        EXPECT_EQ(presented.rendered_text, "answered: hello");
        EXPECT_EQ(presented.input.text, "hello");
        // The group reaches back to the first sample of the take, although the tone starts 0.1 s
        // in.
        EXPECT_EQ(presented.input.sample_start, 0u);
        ASSERT_EQ(presented.input.members.size(), 1u);
    }
}

// Keeps the first and last sample of each window it is asked to decode.
struct WindowRecordingProvider final : test::FakeTailProvider {
    struct Heard {
        std::uint64_t start { 0 };
        std::uint64_t end { 0 };
        float first { 0 };
        float max { 0 };
    };
    // Both are shared with the test, because each job gets a provider of its own and runs on its
    // own thread.
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<std::vector<Heard>> heard;
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const> pcm) override
    {
        {
            std::lock_guard lock(*mutex);
            // An empty window is recorded with zeros, since front() and max_element need at least
            // one sample.
            heard->push_back(Heard { request.identity.range.sample_start, request.identity.range.sample_end, pcm.empty() ? 0.0f : pcm.front(),
                pcm.empty() ? 0.0f : *std::ranges::max_element(pcm) });
        }
        auto payload = test::fake_payload(request);
        return payload;
    }
};

// Leaves each frame as it is: the enhancement is then the calibrated gain alone.
struct PassThroughSuppressor final : audio::NoiseSuppressor {
    void process(std::span<float, frame_samples>) override { }
};

// A quiet 48 kHz device with a calibration (gain 14 dB, ×5.01): its speech
// input is enhanced, through a suppressor that changes nothing.
void quiet_enhanced_mic(Rig& rig)
{
    // Applies to the archive, the session inputs and the calibration check alike; all sample
    // positions in these tests then count at 48 kHz.
    rig.native = 48000;
    rig.device = "Quiet Mic";
    // The first callback answers for this device name and rate only, so a session that asked with
    // another pair would find no calibration and leave the input as it is.
    rig.options.speech_calibration = audio::SpeechCalibrationView {
        [](std::string_view device, std::uint32_t r) { return device == "Quiet Mic" && r == 48000; },
        [](std::string_view) { return std::optional(audio::SpeechProfileLevels { -50.0, -20.0 }); },
    };
    rig.options.speech_suppressor = [] { return std::make_unique<PassThroughSuppressor>(); };
}

TEST(AppleLiveSession, WithAnEnhancedSpeechInputWhisperHearsTheProjectionNotTheRawCapture)
{
    // A quiet 48 kHz device with a calibration: gain 14 dB (×5.01), the raw
    // capture 0.1 throughout, so the projection is about 0.5.
    auto& log = test::captured_log();
    log.clear();
    Rig rig;
    quiet_enhanced_mic(rig);
    auto mutex = std::make_shared<std::mutex>();
    auto heard = std::make_shared<std::vector<WindowRecordingProvider::Heard>>();
    rig.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
    rig.options.tail_provider = [mutex, heard](LocalExecutionControl const&) {
        auto provider = std::make_unique<WindowRecordingProvider>();
        provider->mutex = mutex;
        provider->heard = heard;
        return provider;
    };
    // 13 s: the windows 0–9 and 3–12 while the capture runs, 6–13 once it has ended.
    rig.run(std::vector<float>(13 * 48000, 0.1f));
    EXPECT_EQ(log.count("speech input projection selected; capture evidence remains raw session_id=5f0c2d4e-0000-4000-8000-000000000001 "
                        "reason=quiet_capture_rnnoise_v1"),
        1u);
    std::lock_guard lock(*mutex);
    ASSERT_EQ(heard->size(), 3u);
    for (auto const& h : *heard) {
        SCOPED_TRACE(h.start);
        // The expected value is 0.1 × 5.01 = 0.501. Checking the maximum as well as the first
        // sample catches a window that is right at its start but peaks elsewhere.
        EXPECT_NEAR(h.first, 0.5f, 0.01f);
        EXPECT_NEAR(h.max, 0.5f, 0.01f);
    }
    // The last window begins at 6 s, sample 288000, and ends with the take at 13 s.
    EXPECT_EQ(heard->back().start, 6u * 48000);
    EXPECT_EQ(heard->back().end, 13u * 48000);
    // The last window is planned only once the capture has ended: it was
    // read from the complete projection, with no fallback. (A live window
    // falls back to the enhanced live PCM while the projection, or the
    // worker, has not reached the end; which of the two comes first is the
    // threads' business.)
    EXPECT_EQ(log.count(fmt::format("recognizer projection range unavailable start={} ", 6 * 48000)), 0u);
    EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
}

// A speech input that fails part-way ends the take as a failed worker does:
// its reason reaches the sink, the receipts follow and the session returns.
TEST(AppleLiveSession, ASpeechInputErrorEndsTheTakeWithItsReason)
{
    struct Case {
        std::string_view name;
        std::function<void(std::vector<float>&)> spoil;
        std::optional<std::string> tmpdir;
        std::string reason;
    };
    // The first row fails on the data, the second on the place where the projection is to be
    // stored; each has its own reason text.
    std::vector<Case> const cases {
        { "one NaN at 1 s", [](std::vector<float>& take) { take[48000] = std::nanf(""); }, std::nullopt,
            "apple_live_stream_worker: nonfinite capture PCM; projection refused" },
        { "spool folder missing", [](std::vector<float>&) { }, "/nonexistent/palavo-tmp",
            "apple_live_stream_worker: speech input worker panicked" },
    };
    for (auto const& c : cases) {
        Rig rig;
        std::optional<ScopedEnv> tmp;
        // Set after the rig is built, because the rig's own temporary directory must still be
        // created in the usual place.
        if (c.tmpdir)
            tmp.emplace("TMPDIR", *c.tmpdir);
        quiet_enhanced_mic(rig);
        std::vector<float> take(3 * 48000, 0.1f);
        c.spoil(take);
        rig.run(std::move(take));
        // Exactly one reason: the failure of the speech input must not be reported a second time
        // by the worker.
        EXPECT_EQ(rig.sink->texts_of_kind("NoSpeech"), std::vector<std::string> { c.reason }) << c.name;
        auto const warnings = rig.sink->texts_of_kind("Warning");
        EXPECT_EQ(std::ranges::count_if(warnings, [](auto const& w) { return w.starts_with("tail_patch_session_receipt: "); }), 1) << c.name;
        auto const kinds = rig.sink->kinds();
        ASSERT_FALSE(kinds.empty());
        EXPECT_EQ(kinds.back(), "SessionFinalised") << c.name;
        EXPECT_FALSE(rig.finals_admitted()) << c.name;
    }
}

// Hears one word a second, named after the second it starts in.
struct CountingWordsProvider final : test::FakeTailProvider {
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        static constexpr std::array<std::string_view, 10> names { "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine" };
        auto payload = test::fake_payload(request);
        payload.evidence.segment_grain = stt::TailSegmentGrain::Word;
        auto const& window = request.identity.range;
        // Starts at the first whole second, rounded up, and stops when a second would pass the
        // window's end. The window 0–9 s gives "zero" to "eight", the window 3–10 s "three" to
        // "nine".
        for (std::uint64_t second = (window.sample_start + rate - 1) / rate; (second + 1) * rate <= window.sample_end && second < names.size(); ++second) {
            auto range = window;
            // Places each word 0.1 to 0.5 s into its second, away from the second's edges, so a
            // cut on a whole second does not split it.
            range.sample_start = second * rate + rate / 10;
            range.sample_end = second * rate + rate / 2;
            payload.segments.push_back(stt::TimedTailSegment { std::string(names[second]), range, stt::TailSegmentGrain::Word, std::nullopt });
            payload.text += (payload.text.empty() ? "" : " ") + std::string(names[second]);
        }
        return payload;
    }
};

TEST(AppleLiveSession, WithoutTheSealLedgerTheWhisperDecodeIsTheDirectTranscript)
{
    // Ten seconds: the windows 0–9 and 3–10 overlap; each second's word is told once.
    Rig rig;
    rig.settings->seal_ledger = false;
    rig.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
    rig.options.tail_provider = [](LocalExecutionControl const&) { return std::make_unique<CountingWordsProvider>(); };
    rig.run(tone(10.0));
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> whisper;
    {
        std::lock_guard lock(rig.sink->mutex);
        for (auto const& e : rig.sink->events)
            if (auto const* d = e.get_if<ev::DirectTranscript>(); d && d->identity.producer == ledger::ObservationProducer::Whisper)
                whisper.emplace_back(d->identity.occurrence.sample_start, d->identity.occurrence.sample_end, d->text);
    }
    // The first window is told in full. The second repeats seconds 3 to 9, so only what lies past
    // 9 s is new: the word "nine" with the range 9–10 s.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> const expected {
        { 0, 9 * rate, "zero one two three four five six seven eight" }, { 9 * rate, 10 * rate, "nine" } };
    EXPECT_EQ(whisper, expected);
    auto const kinds = rig.sink->kinds();
    EXPECT_EQ(count_of(kinds, "DirectTranscriptEnd"), 1u);
    EXPECT_EQ(kinds.back(), "SessionFinalised");
}

TEST(AppleLiveSession, DirectTranscriptEndsOnceWhenTheSealLedgerIsOff)
{
    Rig rig;
    rig.settings->seal_ledger = false;
    rig.run(tone(1.0));
    auto const kinds = rig.sink->kinds();
    EXPECT_EQ(count_of(kinds, "DirectTranscriptEnd"), 1u);
    EXPECT_EQ(kinds.back(), "SessionFinalised");
    // Its words are the direct transcript, not ledger seals: no coverage warning.
    EXPECT_EQ(rig.sink->warning("terminal_seal_coverage_incomplete"), std::nullopt);
    // The utterance's final is a newer generation than its partial, so the
    // document takes it.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t>> apple;
    {
        std::lock_guard lock(rig.sink->mutex);
        for (auto const& e : rig.sink->events)
            if (auto const* d = e.get_if<ev::DirectTranscript>(); d && d->identity.producer == ledger::ObservationProducer::Apple)
                apple.emplace_back(d->identity.request, d->identity.generation, d->mode);
    }
    ASSERT_EQ(apple.size(), 2u);
    auto const [partial_request, partial_generation, partial_mode] = apple[0];
    auto const [final_request, final_generation, final_mode] = apple[1];
    // Mode 0 marks the partial; a final has another value. The same request with a higher
    // generation is what makes the final replace the partial instead of standing beside it.
    EXPECT_EQ(partial_mode, 0);
    EXPECT_NE(final_mode, 0);
    EXPECT_EQ(final_request, partial_request);
    EXPECT_GT(final_generation, partial_generation);
}

} // namespace
} // namespace palavo::streaming

namespace palavo::streaming {
namespace {

// A recorder running the production live session, its takes under `takes`.
std::unique_ptr<StreamingRecorder> production_recorder(fs::path const& takes, audio_devices::RecorderDeps recorder_deps)
{
    fs::create_directories(takes);
    // One folder for both parts: the audio recorder gets this callback here and the streaming
    // recorder copies it below. The copy has to be made before recorder_deps is moved.
    recorder_deps.takes_dir = [takes] { return Result<fs::path>(takes); };
    auto config = test::manual_recorder_config();
    StreamingRecorderDeps deps;
    deps.takes_dir = recorder_deps.takes_dir;
    // Uses the process-wide application runtime, unlike Rig, which builds and destroys a runtime
    // per take.
    deps.executor = { .block_on = runtime::application_runtime::block_on,
        .spawn_blocking = runtime::application_runtime::spawn_blocking_detached };
    return MUST(StreamingRecorder::create(std::move(deps), config, std::move(recorder_deps)));
}

// The recorder's own live session on a test microphone playing real speech,
// recognised by the bridge program's PocketSphinx engine.
// One recording through the production recorder, a file-fed microphone (at
// `speed` times real time; 0 as fast as it can) and the real speech bridge
// (PocketSphinx); the sink gets the take's events.
void record_through_the_recorder(fs::path const& wav, std::shared_ptr<Settings> settings, std::shared_ptr<Sink> sink, double speed = 0.0)
{
    // The variables below hold for this one recording, so each call has its own home, data folder
    // and takes.
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv data("PALAVO_DATA_DIR", (dir.path() / "data").string());
    ScopedEnv bridge("PALAVO_APPLE_STT_BRIDGE", (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string());
    // Unset, because a script would replace the recognition engine with canned answers.
    ScopedEnv no_script("PALAVO_STT_BRIDGE_SCRIPT", std::nullopt);
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en-US");
    fs::create_directories(dir.path() / "data");

    auto source = audio_devices::VirtualSource::from_wav(wav);
    ASSERT_TRUE(source) << source.error().to_string();
    // Read before the source is moved into the microphone; compared below with the number of
    // frames delivered.
    auto const frames = source->frames;
    auto mic = std::make_shared<audio_devices::VirtualInputDevice>("Test Mic", std::move(*source), audio_devices::VirtualPace { .speed = speed });
    audio_devices::RecorderDeps recorder_deps;
    recorder_deps.host = std::make_shared<audio_devices::VirtualHost>(
        audio_devices::VirtualHost::Devices { .inputs = { mic }, .default_input = mic, .default_output = nullptr, .fallback = nullptr });
    // No preferred device, so the recorder falls back to the host's default input, the test
    // microphone.
    recorder_deps.input_preference = [] { return std::optional<std::string> {}; };
    auto recorder = production_recorder(dir.path() / "takes", std::move(recorder_deps));

    recorder->bind_session_authority("5f0c2d4e-0000-4000-8000-0000000000f1", settings);
    recorder->set_event_sink(sink);
    ASSERT_TRUE(recorder->start_event_session());
    // At most 60 s. At real-time speed the recording has to be shorter than that; at speed 0 the
    // length hardly matters.
    ASSERT_TRUE(mic->wait_source_done(std::chrono::seconds(60)));
    // Makes sure that the whole file was played before the stop; otherwise missing words would be
    // a matter of timing.
    ASSERT_GE(mic->source_frames_delivered(), frames);
    (void)recorder->stop_and_discard_path();
}

TEST(AppleLiveSessionRecorder, RealSpeechThroughTheRecorderFinalisesWithAValidArchive)
{
    auto const jfk = palavo::testing::shared_data("audio/jfk.wav");
    if (!jfk)
        GTEST_SKIP() << "shared data audio/jfk.wav is missing";
    auto& log = test::captured_log();
    auto sink = std::make_shared<Sink>();
    record_through_the_recorder(*jfk, std::make_shared<Settings>(), sink);

    auto const kinds = sink->kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "SessionFinalised");
    EXPECT_EQ(log.count("terminal archive handoff failed"), 0u) << log.text();
    EXPECT_GE(count_of(kinds, "SealCoverage"), 1u);
}

// The words of read speech, as the take's direct transcript carries them,
// are as good as the bridge's own answer for the whole file.
TEST(AppleLiveSessionRecorder, RealSpeechThroughTheRecorderRecognisesTheReadWords)
{
    auto const all = palavo::testing::librivox_recordings();
    if (all.size() != 5 || !fs::exists(all[0].path))
        GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    ScopedEnv bridge("PALAVO_APPLE_STT_BRIDGE", (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string());
    ScopedEnv no_script("PALAVO_STT_BRIDGE_SCRIPT", std::nullopt);
    // The baseline: the same bridge on whole files, without a live session. A failed run returns
    // an empty text and fails the check inside.
    double const own = palavo::testing::word_error_rate(all, [](palavo::testing::ReadSpeech const& recording) {
        apple_stt::BridgeRequest request { .command = "transcribe", .locale = "en-US", .audio_path = recording.path,
            .allow_download = false, .deadline_policy = apple_stt::AppleDeadlinePolicy::WholeFile };
        auto answer = apple_stt::run_bridge_with_timeout(request, std::chrono::seconds(300));
        EXPECT_TRUE(answer);
        return answer ? answer->text : std::string();
    });
    double const take = palavo::testing::word_error_rate(all, [](palavo::testing::ReadSpeech const& recording) {
        // Ledger admission needs a calibrated device, which a file is not:
        // the recogniser's words reach the take as its direct transcript.
        auto settings = std::make_shared<Settings>();
        settings->seal_ledger = false;
        auto sink = std::make_shared<Sink>();
        // At the pace of a real microphone.
        record_through_the_recorder(recording.path, settings, sink, 1.0);
        std::string text;
        // Taken after the recording has returned, since the session needs the same lock to deliver
        // its events.
        std::lock_guard lock(sink->mutex);
        for (auto const& e : sink->events)
            if (auto const* d = e.get_if<ev::DirectTranscript>(); d && d->mode != 0 && d->identity.producer == ledger::ObservationProducer::Apple)
                text += (text.empty() ? "" : " ") + d->text;
        EXPECT_FALSE(text.empty()) << recording.path;
        return text;
    });
    std::printf("word error rate: bridge %.3f, take %.3f\n", own, take);
    // The live take may be at most 0.1 worse than the baseline. The limit is relative, so it
    // follows the engine that is installed.
    EXPECT_LE(take, own + 0.1) << "bridge " << own << " take " << take;
}

TEST(AppleLiveSessionRecorder, ATakeThroughTheRecorderWritesItsReplayCard)
{
    TempDir dir;
    auto const data = dir.path() / "data";
    fs::create_directories(data);
    std::vector<std::int16_t> pcm(rate, 0);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / rate)));
    MUST(audio::write_wav_i16(dir.path() / "mic.wav", pcm, rate));
    // Replaces the recogniser with fixed answers that come once the audio has ended, so the test
    // does not depend on an engine.
    palavo::testing::write_file(dir.path() / "script.json",
        R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},)"
        R"("events":[{"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}]})");
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv data_dir("PALAVO_DATA_DIR", data.string());
    ScopedEnv host("PALAVO_AUDIO_HOST", "virtual");
    ScopedEnv mic("PALAVO_TEST_MIC_WAV", (dir.path() / "mic.wav").string());
    ScopedEnv speed("PALAVO_TEST_MIC_SPEED", "0");
    ScopedEnv no_preference("AUDIO_INPUT_DEVICE", std::nullopt);
    ScopedEnv bridge("PALAVO_APPLE_STT_BRIDGE", (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string());
    ScopedEnv script("PALAVO_STT_BRIDGE_SCRIPT", (dir.path() / "script.json").string());
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en-US");

    auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(data / "energy-calibration.json"));
    inputs->settings_path = data / "settings.json";
    inputs->energy_calibration_path = data / "energy-calibration.json";
    // Puts a credential into the snapshot's inputs, so that the card can be checked for leaking
    // it.
    inputs->lane_credentials["openai-responses"] = { std::string("sk-SECRET-1234"), false };
    auto const snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(std::move(inputs)));

    // Called after the variables above are set, so the defaults can take the virtual host and the
    // test microphone from them.
    auto recorder_deps = audio_devices::RecorderDeps::defaults();
    auto recorder = production_recorder(dir.path() / "takes", std::move(recorder_deps));
    std::string const session_id = "5f0c2d4e-0000-4000-8000-0000000000c1";
    recorder->bind_session_snapshot(session_id, snapshot);
    recorder->set_event_sink(std::make_shared<Sink>());
    ASSERT_TRUE(recorder->start_event_session());

    // Written in the background at the session's start; the take need not end first.
    auto const card = data / "sessions" / (session_id + ".replay-card.json");
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms for up to 60 s, as another thread writes the file. The recorder is stopped
    // whether or not it appeared, and only then is the result checked.
    while (!fs::exists(card) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)recorder->stop_and_discard_path();
    ASSERT_TRUE(fs::exists(card));

    auto const text = palavo::testing::read_file(card);
    EXPECT_EQ(text.find("sk-SECRET-1234"), std::string::npos);
    auto const json = nlohmann::json::parse(text);
    EXPECT_EQ(json["schema"], "palavo.replay-card.v1");
    EXPECT_EQ(json["session_id"], session_id);
    EXPECT_EQ(json["capture_epoch"], 1);
    EXPECT_EQ(json["sample_rate"], rate);
    EXPECT_EQ(json["capture_device_name"], "Test Mic");
    EXPECT_EQ(json["capture_turn"], "hands_free");
    // Compared with the token computed from the same snapshot, not with a fixed string, so it
    // keeps holding when the default decision changes.
    EXPECT_EQ(json["layer1"], snapshot_take_settings(snapshot)->layer1_decision().receipt_token());
    EXPECT_EQ(json["terminal_archive"], true);
    EXPECT_EQ(json["settings_digest"], snapshot->digest);
    // Readable and writable by the owner and by nobody else. The mask limits the comparison to the
    // ordinary permission bits.
    EXPECT_EQ(fs::status(card).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace
} // namespace palavo::streaming
