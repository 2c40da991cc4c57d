// The live session task and its stream worker, end to end over an in-process
// recogniser stream, a content-driven voice-activity detector and a real
// runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/audio/wav.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/streaming/streaming_recorder.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/apple_live_session.h>
#include <palavo/testing/testing.h>

#include "log_capture.h"

namespace palavo::streaming {
namespace {

namespace fs = std::filesystem;
namespace ev = pipeline::events;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

constexpr std::uint32_t rate = 16000;
constexpr std::size_t frame = 480;

struct Settings final : TakeSettings {
    bool apple_live { true };
    bool seal_ledger { true };
    Layer1Decision decision { "disarmed", "", "disarmed" };
    bool apple_live_enabled() const override { return apple_live; }
    bool seal_ledger_enabled() const override { return seal_ledger; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Smart; }
    Layer1Decision layer1_decision() const override { return decision; }
};

struct Sink final : pipeline::EventSink {
    std::mutex mutex;
    std::vector<pipeline::EngineEvent> events;
    std::size_t destinations { 0 };
    std::size_t consultation_destinations() const override { return destinations; }
    void on_event(pipeline::EngineEvent const& event) override
    {
        std::lock_guard lock(mutex);
        events.push_back(event);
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
    std::optional<audio::PcmBlock> recv() override
    {
        if (position >= samples.size())
            return std::nullopt;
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
        double energy = 0;
        for (float s : window)
            energy += std::abs(s);
        return energy / static_cast<double>(window.size()) > 0.05 ? 0.95f : 0.01f;
    }
};

// What the recogniser streams heard.
struct StreamLog {
    std::mutex mutex;
    std::vector<std::uint64_t> frames_per_stream;
    int opened { 0 };
    std::optional<std::size_t> fail_write_after; // total frames written before writes fail
    std::uint64_t total { 0 };
};

struct FakeStream final : LiveRecognizerStream {
    std::shared_ptr<StreamLog> log;
    std::size_t index;
    bool announced { false };
    Result<void> write_pcm(std::span<float const> samples) override
    {
        std::lock_guard lock(log->mutex);
        if (log->fail_write_after && log->total >= *log->fail_write_after)
            return err("Apple STT bridge (live stream) exited with status 137");
        log->frames_per_stream[index] += samples.size();
        log->total += samples.size();
        return {};
    }
    std::vector<apple_stt::LiveStreamEvent> poll_events() override
    {
        if (announced)
            return {};
        announced = true;
        return { { apple_stt::LiveStreamEvent::Kind::Ready, "", {}, std::nullopt, false },
            { apple_stt::LiveStreamEvent::Kind::Partial, "hello", { { "hello", 0.1f, 0.4f, std::nullopt } }, std::nullopt, false } };
    }
    Result<std::vector<apple_stt::LiveStreamEvent>> finish() override
    {
        return std::vector<apple_stt::LiveStreamEvent> {
            { apple_stt::LiveStreamEvent::Kind::Final, "hello", { { "hello", 0.1f, 0.4f, std::nullopt } }, std::nullopt, false },
            { apple_stt::LiveStreamEvent::Kind::Response, "hello", {}, std::nullopt, true },
        };
    }
};

std::vector<float> tone(double seconds)
{
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / rate));
    return out;
}
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f); }
std::vector<float> concat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Rig {
    TempDir dir;
    ScopedEnv home { "HOME", dir.path().string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<StreamLog> streams = std::make_shared<StreamLog>();
    LiveSessionOptions options;
    std::optional<float> hands_free;
    std::uint8_t intent { 0 };
    std::shared_ptr<llm::FormattingAgent> vez;
    // Sent as the terminal archive: the take's sample count plus this many.
    std::optional<std::int64_t> archive_delta { 0 };
    std::optional<LiveFinalsReceiver> finals;

    Rig()
    {
        auto streams_log = streams;
        options.open_stream = [streams_log](std::uint32_t) -> Result<std::unique_ptr<LiveRecognizerStream>> {
            std::lock_guard lock(streams_log->mutex);
            streams_log->opened += 1;
            streams_log->frames_per_stream.push_back(0);
            auto stream = std::make_unique<FakeStream>();
            stream->log = streams_log;
            stream->index = streams_log->frames_per_stream.size() - 1;
            return stream;
        };
        options.ingress = [](std::string id, std::uint64_t epoch, std::uint32_t r) -> Result<SileroIngress> {
            return SileroIngress::with_chunker(std::move(id), epoch, r, TRY(vad::SpeechSession::with_detector(r, std::make_unique<LoudnessDetector>())));
        };
        options.artefacts_base = [d = dir.path()] { return d / "data"; };
        options.archive_wait = std::chrono::milliseconds(2000);
        // Generous: the wait ends as soon as the planned work is back.
        options.drain_short = std::chrono::seconds(30);
        options.drain_long = std::chrono::seconds(30);
    }

    void run(std::vector<float> take)
    {
        auto const count = take.size();
        if (archive_delta) {
            auto const archived = static_cast<std::size_t>(static_cast<std::int64_t>(count) + *archive_delta);
            std::vector<std::int16_t> pcm(archived, 0);
            for (std::size_t i = 0; i < std::min(archived, count); ++i)
                pcm[i] = static_cast<std::int16_t>(std::lround(take[i] * 32767.0f));
            MUST(audio::write_wav_i16(dir.path() / "take.wav", pcm, rate));
        }
        auto feed = std::make_shared<TakeFeed>();
        feed->samples = std::move(take);

        LiveSessionInputs inputs;
        inputs.feed = feed;
        inputs.event_sink = sink;
        inputs.session_id = "5f0c2d4e-0000-4000-8000-000000000001";
        inputs.snapshot = settings;
        inputs.ledger = std::make_shared<ledger::SharedLedger>();
        inputs.capture_epoch = 1;
        inputs.native_rate = rate;
        inputs.utterance_silence_sec = hands_free;
        inputs.params.mode = intent;
        inputs.live_vez = vez;
        inputs.layer1 = settings->decision;
        auto [archive_sender, archive_receiver] = make_channel<FinalizedArchiveResult>();
        inputs.finalized_archive = std::move(archive_receiver);
        if (archive_delta)
            archive_sender->send(FinalizedPcmArchive { inputs.session_id, dir.path() / "take.wav", 1, count, rate });
        finals = inputs.live_finals.get_future();
        auto built = runtime::Runtime::build({ .worker_threads = 2 });
        ASSERT_TRUE(built);
        auto runtime = std::move(*built);
        auto done = runtime->handle().block_on(apple_stream_transcription_session(std::move(inputs), options));
        ASSERT_TRUE(done);
    }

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
    auto const take = concat({ silence(0.5), tone(1.0), silence(2.0), tone(1.0), silence(2.0) });
    rig.run(take);
    EXPECT_EQ(log.count("apple_lifecycle: epoch open (speech edge)"), 2u);
    EXPECT_EQ(log.count("apple_lifecycle: epoch close (hands-free silence)"), 2u);
    ASSERT_EQ(rig.streams->opened, 2);
    std::uint64_t heard = 0;
    for (auto frames : rig.streams->frames_per_stream)
        heard += frames;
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
}

TEST(AppleLiveSession, DigitalSilenceOpensNoStreamAndStillFinalises)
{
    Rig rig;
    rig.hands_free = 1.0f;
    rig.run(silence(3.0));
    EXPECT_EQ(rig.streams->opened, 0);
    auto const kinds = rig.sink->kinds();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(count_of(kinds, "SealCoverage"), 2u);
    EXPECT_EQ(kinds.back(), "SessionFinalised");
    EXPECT_EQ(rig.sink->warning("tail_patch_session_receipt"), "armed=false submitted=0 applied=0 skipped=0 timed_out=0 abandoned=0 overcount=0 drain=not_armed");
}

TEST(AppleLiveSession, WithoutSileroOneContinuousStreamHearsTheWholeTake)
{
    auto& log = test::captured_log();
    Rig rig;
    rig.hands_free = 1.0f;
    rig.options.ingress = [](std::string id, std::uint64_t epoch, std::uint32_t r) -> Result<SileroIngress> {
        return SileroIngress::with_chunker(std::move(id), epoch, r, TRY(vad::SpeechSession::with_detector(r, nullptr)));
    };
    auto const take = concat({ tone(1.0), silence(2.0), tone(1.0) });
    rig.run(take);
    EXPECT_EQ(log.count("Silero model unavailable — "), 1u);
    EXPECT_EQ(log.count("Silero unavailable — Apple engine lifecycle disarmed"), 1u);
    ASSERT_EQ(rig.streams->opened, 1);
    EXPECT_EQ(rig.streams->frames_per_stream[0], take.size());
    EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");
}

struct ThrowingLane final : LiveSealLane {
    void pump_capture_windows(SealLaneContext const& context, EngineEventSender const&) override
    {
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
    std::vector<Case> const cases {
        { "throwing worker", [](Rig& rig) { rig.options.seal_lane = [] { return std::make_unique<ThrowingLane>(); }; },
            { "apple_live_stream_worker_panic" } },
        { "apple live off",
            [](Rig& rig) { rig.settings->apple_live = false; },
            { "No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed.",
                "apple_live_stream_worker: No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed." } },
        { "bridge killed mid-stream", [](Rig& rig) { rig.streams->fail_write_after = rate; },
            { "apple_live_stream_worker: Apple STT bridge (live stream) exited with status 137" } },
    };
    for (auto const& c : cases) {
        Rig rig;
        c.setup(rig);
        rig.run(concat({ tone(3.0) }));
        EXPECT_EQ(rig.sink->texts_of_kind("NoSpeech"), c.no_speech) << c.name;
        auto const warnings = rig.sink->texts_of_kind("Warning");
        ASSERT_FALSE(warnings.empty()) << c.name;
        EXPECT_TRUE(warnings.front().starts_with("tail_patch_session_receipt: armed=false submitted=0")) << c.name;
        auto const kinds = rig.sink->kinds();
        EXPECT_EQ(kinds.back(), "SessionFinalised") << c.name;
        EXPECT_FALSE(rig.finals_admitted()) << c.name;
    }
}

TEST(AppleLiveSession, ArchiveThatDoesNotMatchTheCaptureIsRefusedAndTheSessionFinalises)
{
    for (std::optional<std::int64_t> delta : { std::optional<std::int64_t>(-1), std::optional<std::int64_t>() }) {
        auto& log = test::captured_log();
        log.clear();
        Rig rig;
        rig.archive_delta = delta;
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
    BoundedSender<TailPatchRequest> requests;
    std::uint64_t planned_to { 0 };
    std::uint64_t submitted { 0 };
    std::uint64_t completed { 0 };
    std::uint64_t applied { 0 };
    void attach_tail_requests(BoundedSender<TailPatchRequest> sender) override { requests = std::move(sender); }
    void pump_capture_windows(SealLaneContext const& context, EngineEventSender const&) override
    {
        while (requests.valid() && context.samples_written >= planned_to + rate) {
            TailPatchRequest request;
            request.window = { context.session_id, context.capture_epoch, planned_to, planned_to + rate };
            request.samples.assign(rate, 0.0f);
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
    bool refinement_work_pending() const override { return completed < submitted; }
    SealLaneDrain drain() const override { return { applied, 0, 0, submitted - completed, completed > 0 }; }
};

class FixedProvider final : public stt::TailProvider {
public:
    stt::TailProviderId provider_id() const override { return stt::TailProviderId::Fake; }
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
    rig.settings->decision = { "local_tail_patch", "", "local_tail_patch:armed_default" };
    rig.options.tail_provider = [](LocalExecutionControl const&) { return std::make_unique<FixedProvider>(); };
    rig.options.seal_lane = [] { return std::make_unique<PlanningLane>(); };
    rig.run(tone(3.0));
    EXPECT_EQ(log.count("Local Whisper tail-patch armed on Apple progressive path disposition=armed_default"), 1u);
    EXPECT_EQ(threads_named("local-stt"), 0u);
    EXPECT_EQ(rig.sink->warning("tail_patch_session_receipt"), "armed=true submitted=3 applied=3 skipped=0 timed_out=0 abandoned=0 overcount=0 drain=completed");
    EXPECT_EQ(rig.sink->kinds().back(), "SessionFinalised");

    // Armed, nothing planned: the lane was never exercised.
    log.clear();
    Rig idle;
    idle.settings->decision = { "local_tail_patch", "", "local_tail_patch:armed_phase" };
    idle.run(silence(0.5));
    EXPECT_EQ(log.count("tail_patch_lane_unexercised: armed session submitted zero Whisper windows"), 1u);

    // A decision that degrades the tail patch says so.
    Rig degraded;
    degraded.settings->decision = { "local_tail_patch", "", "local_tail_patch:degraded_explicit_off" };
    degraded.run(silence(0.5));
    EXPECT_EQ(degraded.sink->warning("local_tail_patch_degraded"), "degraded_explicit_off");
}

TEST(AppleLiveSession, DirectTranscriptEndsOnceWhenTheSealLedgerIsOff)
{
    Rig rig;
    rig.settings->seal_ledger = false;
    rig.run(tone(1.0));
    auto const kinds = rig.sink->kinds();
    EXPECT_EQ(count_of(kinds, "DirectTranscriptEnd"), 1u);
    EXPECT_EQ(kinds.back(), "SessionFinalised");
}

} // namespace
} // namespace palavo::streaming

namespace palavo::streaming {
namespace {

// The recorder's own live session on a test microphone playing real speech,
// recognised by the bridge program's PocketSphinx engine.
TEST(AppleLiveSessionRecorder, RealSpeechThroughTheRecorderFinalisesWithAValidArchive)
{
    auto const jfk = palavo::testing::shared_data("audio/jfk.wav");
    if (!jfk)
        GTEST_SKIP() << "shared data audio/jfk.wav is missing";
    auto& log = test::captured_log();
    TempDir dir;
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv data("PALAVO_DATA_DIR", (dir.path() / "data").string());
    ScopedEnv bridge("PALAVO_APPLE_STT_BRIDGE", (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string());
    ScopedEnv no_script("PALAVO_STT_BRIDGE_SCRIPT", std::nullopt);
    ScopedEnv locale("PALAVO_APPLE_STT_LOCALE", "en-US");
    fs::create_directories(dir.path() / "data");

    auto source = audio_devices::VirtualSource::from_wav(*jfk);
    ASSERT_TRUE(source) << source.error().to_string();
    auto const frames = source->frames;
    auto mic = std::make_shared<audio_devices::VirtualInputDevice>("Test Mic", std::move(*source), audio_devices::VirtualPace { .speed = 0.0 });
    audio_devices::RecorderDeps recorder_deps;
    recorder_deps.host = std::make_shared<audio_devices::VirtualHost>(
        audio_devices::VirtualHost::Devices { .inputs = { mic }, .default_input = mic, .default_output = nullptr, .fallback = nullptr });
    recorder_deps.input_preference = [] { return std::optional<std::string> {}; };
    auto takes = dir.path() / "takes";
    fs::create_directories(takes);
    recorder_deps.takes_dir = [takes] { return Result<fs::path>(takes); };
    auto config = audio_devices::RecorderConfig::defaults();
    config.auto_silence = false;
    StreamingRecorderDeps deps; // the production live session
    deps.takes_dir = recorder_deps.takes_dir;
    auto recorder = MUST(StreamingRecorder::create(std::move(deps), config, std::move(recorder_deps)));

    auto settings = std::make_shared<Settings>();
    auto sink = std::make_shared<Sink>();
    recorder->bind_session_authority("5f0c2d4e-0000-4000-8000-0000000000f1", settings);
    recorder->set_event_sink(sink);
    ASSERT_TRUE(recorder->start_event_session());
    ASSERT_TRUE(mic->wait_source_done(std::chrono::seconds(60)));
    ASSERT_GE(mic->source_frames_delivered(), frames);
    (void)recorder->stop_and_discard_path();

    auto const kinds = sink->kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), "SessionFinalised");
    EXPECT_EQ(log.count("terminal archive handoff failed"), 0u) << log.text();
    EXPECT_GE(count_of(kinds, "SealCoverage"), 1u);
}

} // namespace
} // namespace palavo::streaming
