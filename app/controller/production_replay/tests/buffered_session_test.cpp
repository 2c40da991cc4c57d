// The production live session driven by a buffered replay with an event
// collector as its only sink: real Silero, the bridge program on its scripted
// platform, espeak-ng speech and sox silences. The cases the developer
// driver of the live session used to carry run here, through the path the
// replay command and the corpus worker take.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/asr_session/decision.h>
#include <palavo/audio/wav.h>
#include <palavo/base/crypto.h>
#include <palavo/pipeline_contracts/session_event_collector.h>
#include <palavo/production_replay/production_replay.h>
#include <palavo/production_replay/tail_patch_receipt_text.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/testing/gateway_script.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo;
using namespace palavo::streaming;
using namespace palavo::production_replay;
namespace ev = pipeline::events;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;

constexpr std::string_view session_id = "00000000-0000-4000-8000-00000000aaaa";

bool have_tools() { return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0; }

std::size_t count(std::string const& text, std::string_view needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

struct TestSettings final : TakeSettings {
    bool apple_live { true };
    bool seal_ledger { true };
    std::function<Layer1Decision()> decide = [] { return Layer1Decision::disarmed("apple_only"); };
    bool apple_live_enabled() const override { return apple_live; }
    bool seal_ledger_enabled() const override { return seal_ledger; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Smart; }
    Layer1Decision layer1_decision() const override { return decide(); }
};

// A seal lane that fails once a second of audio has passed.
struct ThrowingLane final : LiveSealLane {
    void pump_capture_windows(SealLaneContext const& context, EngineEventSender const&) override
    {
        if (context.samples_written > context.native_rate)
            throw std::runtime_error("seal state invariant broken");
    }
};

// Never asked: live consultation keeps no agent.
struct IdleAgent final : llm::FormattingAgent {
    boost::asio::awaitable<Result<std::string>> execute(std::string const&, std::string const&, config::RuntimeSettingsSnapshot const&) override
    {
        co_return err("live consultation is not armed");
    }
    boost::asio::awaitable<Result<bool>> assess_group(std::shared_ptr<agent::SealedConsultationInput const>, config::RuntimeSettingsSnapshot const&) override
    {
        co_return err("live consultation is not armed");
    }
    Result<std::shared_ptr<agent::PreparedConsultationGroup>> prepare_group(std::shared_ptr<agent::SealedConsultationInput const>,
        config::RuntimeSettingsSnapshot const&) override
    {
        return err("live consultation is not armed");
    }
};

// The collector behind a sink that claims consultation destinations.
struct DestinationSink final : pipeline::EventSink {
    std::shared_ptr<pipeline::SessionEventCollector> collector;
    std::size_t destinations { 0 };
    std::size_t consultation_destinations() const override { return destinations; }
    void on_event(pipeline::EngineEvent const& event) override { collector->on_event(event); }
};

constexpr std::string_view hello_world_script = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
    R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}],)";
// Each epoch's words fall inside its own Silero utterance.
constexpr std::string_view in_utterance_script = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.45,0.3]]},)"
    R"({"after_end":true,"final":"hello world","segments":[["hello",0.45,0.3],["world",0.8,0.3]]},{"after_end":true,"finished":true}],)";

struct Replay {
    TempDir dir;
    std::string events { hello_world_script };
    std::vector<float> samples;
    std::uint32_t rate { 16000 };
    std::shared_ptr<TestSettings> settings = std::make_shared<TestSettings>();
    LiveSessionOptions options;
    std::optional<float> hands_free;
    std::shared_ptr<llm::FormattingAgent> vez;
    std::uint8_t intent { 0 };
    std::size_t destinations { 0 };
    // Samples added to (or taken from) the terminal archive; none sends no archive.
    std::optional<std::int64_t> archive_delta { 0 };
    // The pause after each 100 ms chunk: none feeds as fast as the session takes it.
    bool live_pace { false };
    // Stands in for the pause when set: sees every wait of the feed.
    std::function<void(std::chrono::milliseconds)> pause;

    fs::path path(std::string const& name) const { return dir.path() / name; }

    static void run_shell(std::string const& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    // Two utterances 2 s apart (16 kHz mono).
    void two_utterances()
    {
        auto const d = dir.path().string();
        run_shell("cd '" + d + "' && espeak-ng -v en-us -w u1.wav 'hello world this is a test' && espeak-ng -v en-us -w u2.wav 'second utterance here'"
            " && sox u1.wav -r 16000 -c 1 -b 16 a.wav && sox u2.wav -r 16000 -c 1 -b 16 b.wav"
            " && sox -n -r 16000 -c 1 -b 16 s05.wav trim 0 0.5 && sox -n -r 16000 -c 1 -b 16 s2.wav trim 0 2"
            " && sox s05.wav a.wav s2.wav b.wav s2.wav take.wav");
        load();
    }
    void silence(double seconds)
    {
        run_shell("sox -n -r 16000 -c 1 -b 16 '" + path("take.wav").string() + "' trim 0 " + std::to_string(seconds));
        load();
    }
    void load()
    {
        auto audio = load_replay_audio(path("take.wav"), dir.path());
        ASSERT_TRUE(audio) << audio.error().to_string();
        samples = std::move(audio->samples);
        rate = audio->sample_rate;
    }

    // The process environment of a run: the bridge on its script, a private home.
    struct Environment {
        ScopedEnv home, data, bridge, script, locale;
    };
    std::unique_ptr<Environment> environment() const
    {
        palavo::testing::write_file(path("script.json"),
            std::string(R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},)") + events
                + R"("record":")" + path("record.jsonl").string() + "\"}");
        return std::unique_ptr<Environment>(new Environment { { "HOME", dir.path().string() }, { "PALAVO_DATA_DIR", path("data").string() },
            { "PALAVO_APPLE_STT_BRIDGE", (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string() },
            { "PALAVO_STT_BRIDGE_SCRIPT", path("script.json").string() }, { "PALAVO_APPLE_STT_LOCALE", "en-US" } });
    }

    // The options of a run at full speed on this replay's data directory.
    ReplayOptions full_speed() const
    {
        ReplayOptions options;
        options.config_dir = path("data");
        options.pause = [](std::chrono::milliseconds) { };
        return options;
    }

    std::string record() const { return fs::exists(path("record.jsonl")) ? palavo::testing::read_file(path("record.jsonl")) : ""; }

    // Runs the take; the collected events.
    std::vector<pipeline::EngineEvent> run()
    {
        auto const env = environment();

        auto runtime = runtime::Runtime::build({ .worker_threads = 4 });
        EXPECT_TRUE(runtime);
        if (!runtime)
            return {};
        auto collector = std::make_shared<pipeline::SessionEventCollector>();
        auto sink = std::make_shared<DestinationSink>();
        sink->collector = collector;
        sink->destinations = destinations;

        LiveSessionInputs inputs;
        inputs.event_sink = sink;
        inputs.session_id = std::string(session_id);
        inputs.ledger = std::make_shared<ledger::SharedLedger>();
        inputs.snapshot = settings;
        inputs.capture_epoch = 1;
        inputs.native_rate = rate;
        inputs.utterance_silence_sec = hands_free;
        inputs.params.mode = intent;
        inputs.live_vez = vez;
        inputs.layer1 = settings->decide();
        // The terminal archive as the recorder writes it: the take as 16-bit mono WAV.
        auto [archive_sender, archive_receiver] = make_channel<FinalizedArchiveResult>();
        if (archive_delta) {
            auto const archived = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(samples.size()) + *archive_delta));
            std::vector<std::int16_t> pcm(archived, 0);
            for (std::size_t i = 0; i < std::min(archived, samples.size()); ++i)
                pcm[i] = static_cast<std::int16_t>(std::clamp(std::lround(samples[i] * 32767.0f), -32768l, 32767l));
            EXPECT_TRUE(audio::write_wav_i16(path("archive.wav"), pcm, rate));
            archive_sender->send(FinalizedPcmArchive { std::string(session_id), path("archive.wav"), 1, samples.size(), rate });
        }
        archive_sender.reset();
        inputs.finalized_archive = std::move(archive_receiver);

        ReplayOptions replay;
        replay.config_dir = path("data");
        replay.session = options;
        replay.session.open_stream = bridge_stream_opener(std::string("en-US"));
        if (pause)
            replay.pause = pause;
        else if (!live_pace)
            replay.pause = [](std::chrono::milliseconds) { };
        auto const handle = (*runtime)->handle();
        auto done = handle.spawn_blocking([&] { return replay_buffered_engine_session(std::move(inputs), samples, handle, replay); });
        EXPECT_TRUE(done);
        if (!done)
            return {};
        auto result = done->join_blocking();
        EXPECT_TRUE(result && *result) << (result && !*result ? result->error().to_string() : "");
        return collector->events();
    }
};

std::size_t count_kind(std::vector<pipeline::EngineEvent> const& events, std::string_view kind)
{
    return std::size_t(std::ranges::count_if(events, [&](auto const& e) { return e.kind_name() == kind; }));
}

template<typename E, typename P>
std::size_t count_where(std::vector<pipeline::EngineEvent> const& events, P predicate)
{
    return std::size_t(std::ranges::count_if(events, [&](auto const& e) {
        auto const* event = e.template get_if<E>();
        return event && predicate(*event);
    }));
}

bool ends_finalised(std::vector<pipeline::EngineEvent> const& events)
{
    if (events.empty())
        return false;
    auto const* last = events.back().get_if<ev::SessionFinalised>();
    return last && last->session_id == session_id;
}

std::string warnings(std::vector<pipeline::EngineEvent> const& events)
{
    std::string out;
    for (auto const& e : events) {
        if (auto const* warning = e.get_if<ev::Warning>())
            out += warning->code + ": " + warning->message + "\n";
        if (auto const* none = e.get_if<ev::NoSpeech>())
            out += "no speech: " + none->reason + "\n";
    }
    return out;
}

std::uint64_t frames_recorded(std::string const& record)
{
    std::uint64_t total = 0;
    for (auto at = record.find("\"frames\":"); at != std::string::npos; at = record.find("\"frames\":", at + 1))
        total += std::stoull(record.substr(at + 9));
    return total;
}

TEST(BufferedSession, TwoUtterancesAreTwoEpochsAndNoAudioIsSentTwice)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    auto log = palavo::testing::log_capture("info");
    Replay replay;
    replay.two_utterances();
    replay.hands_free = 1.0f;
    auto const events = replay.run();
    EXPECT_EQ(log->count("apple_lifecycle: epoch open (speech edge)"), 2u);
    EXPECT_EQ(log->count("apple_lifecycle: epoch close (hands-free silence)"), 2u);
    auto const record = replay.record();
    EXPECT_EQ(count(record, "\"call\":\"start\""), 2u) << record;
    EXPECT_GT(frames_recorded(record), 0u);
    EXPECT_LE(frames_recorded(record), replay.samples.size());
    EXPECT_GE(count_kind(events, "Preview"), 1u);
    EXPECT_TRUE(ends_finalised(events)) << warnings(events);
}

// Live pace lasts as long as the audio: each chunk is followed by a wait of its
// own length, so a take ending in a short chunk is not held 100 ms more.
TEST(BufferedSession, LivePaceWaitsAsLongAsEachChunkLasts)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.silence(1.05);
    std::vector<std::chrono::milliseconds> waits;
    replay.pause = [&waits](std::chrono::milliseconds wait) { waits.push_back(wait); };
    replay.run();
    ASSERT_EQ(waits.size(), 11u);
    for (std::size_t i = 0; i + 1 < waits.size(); ++i)
        EXPECT_EQ(waits[i], std::chrono::milliseconds(100)) << i;
    EXPECT_EQ(waits.back(), std::chrono::milliseconds(50));
}

TEST(BufferedSession, OutcomesTable)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    auto log = palavo::testing::log_capture("info");
    struct Case {
        std::string name;
        bool speech;
        std::function<void(Replay&)> set;
        std::vector<std::string> in_events; // in the warning and no-speech texts
        std::vector<std::string> in_log;
        std::optional<std::size_t> streams;
    };
    std::vector<Case> const cases {
        { "digital silence", false, [](Replay& r) { r.hands_free = 1.0f; }, {}, {}, 0 },
        { "no Silero", true,
            [](Replay& r) {
                r.hands_free = 1.0f;
                r.options.ingress = [](std::string id, std::uint64_t epoch, std::uint32_t rate) -> Result<SileroIngress> {
                    return SileroIngress::with_chunker(std::move(id), epoch, rate, TRY(vad::SpeechSession::with_detector(rate, nullptr)));
                };
            },
            {}, { "Silero model unavailable — " }, 1 },
        { "throwing worker", true, [](Replay& r) { r.options.seal_lane = [] { return std::make_unique<ThrowingLane>(); }; },
            { "no speech: apple_live_stream_worker_panic", "tail_patch_session_receipt: armed=false submitted=0" }, { "capture_level_receipt" },
            std::nullopt },
        { "Apple live off", true, [](Replay& r) { r.settings->apple_live = false; },
            { "no speech: apple_live_stream_worker: No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed." },
            {}, 0 },
        { "archive one sample short", true, [](Replay& r) { r.archive_delta = -1; }, {},
            { "terminal archive handoff failed: terminal archive WAV length mismatch" }, std::nullopt },
        { "no archive", true,
            [](Replay& r) {
                r.archive_delta = std::nullopt;
                r.options.archive_wait = std::chrono::milliseconds(100);
            },
            {}, { "terminal archive handoff failed: " }, std::nullopt },
        { "consultation", false,
            [](Replay& r) {
                r.vez = std::make_shared<IdleAgent>();
                r.destinations = 2;
                r.intent = 2;
            },
            { "max_consultation_destination_unavailable", "agent_raw_whisper_disabled" }, {}, std::nullopt },
    };
    for (auto const& c : cases) {
        log->clear();
        Replay replay;
        if (c.speech)
            replay.two_utterances();
        else
            replay.silence(3.0);
        c.set(replay);
        auto const events = replay.run();
        auto const texts = warnings(events);
        EXPECT_TRUE(ends_finalised(events)) << c.name << "\n" << texts;
        for (auto const& needle : c.in_events)
            EXPECT_NE(texts.find(needle), std::string::npos) << c.name << ": " << needle << "\n" << texts;
        for (auto const& needle : c.in_log)
            EXPECT_GE(log->count(needle), 1u) << c.name << ": " << needle;
        if (c.streams) {
            EXPECT_EQ(count(replay.record(), "\"call\":\"start\""), *c.streams) << c.name;
        }
        if (c.name == "digital silence") {
            EXPECT_GE(count_kind(events, "SealCoverage"), 1u);
        }
    }
}

// Two utterances through the seal lane as a replay arms it: a calibration
// that lets an occurrence qualify once its energy clears an existence floor
// over a tenth of a second, Apple finals sliced along closed Silero utterances.
struct SealLaneReplay : Replay {
    SealLaneReplay()
    {
        two_utterances();
        events = in_utterance_script;
        hands_free = 1.0f;
        options.silero_slicing = true;
        options.calibration = [](std::string_view, std::uint32_t rate) -> std::optional<CaptureCalibration> {
            constexpr float floor = 0.001f;
            ledger::EnergyCalibration calibration { fmt::format("replay@{}hz", rate), double(floor) * double(floor) * 0.1 * rate, 0 };
            return CaptureCalibration { std::move(calibration), floor, std::nullopt };
        };
    }
};

TEST(BufferedSession, TheSealLaneCommitsTheTranscript)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    auto log = palavo::testing::log_capture("info");
    SealLaneReplay replay;
    auto const events = replay.run();
    ASSERT_TRUE(ends_finalised(events)) << warnings(events);
    // Both epochs' words are committed by the seal state.
    EXPECT_EQ(count_where<ev::LedgerMutation>(events,
                  [](auto const& e) { return e.identity.producer == ledger::ObservationProducer::Apple && e.text == "hello world"; }),
        2u);
    auto const finals = count_kind(events, "UtteranceFinal");
    EXPECT_EQ(count_where<ev::UtteranceFinal>(events, [](auto const& e) { return e.text == "hello world"; }), finals);
    EXPECT_TRUE(log->mentions("acoustic admission calibration sealed for session"));
    // The session receipt carries the capture's conservation, read back from its notice.
    auto receipt = tail_patch_receipt_from_events(events);
    ASSERT_TRUE(receipt) << warnings(events);
    ASSERT_TRUE(receipt->conservation);
    EXPECT_EQ(receipt->conservation->committed_occurrences, 2u) << warnings(events);
    EXPECT_EQ(count(warnings(events), " windows_admitted=0 windows_coalesced=0 windows_unresolved=0 "), 1u);
    // Speech integrity is reported while the take is spoken, numbered from 1.
    EXPECT_EQ(count_where<ev::IntegrityReport>(events, [](auto const& e) { return e.report.sequence == 1 && e.report.pending_text_recoveries == 0; }), 1u);
}

// The local Whisper lane for real: a tiny bundle of random weights decodes the
// take's window in process (its words are noise), and the take still ends with
// every frontier of the ledger closed.
TEST(BufferedSession, ARandomWeightWhisperBundleRefinesInProcessAndEveryFrontierCloses)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    auto log = palavo::testing::log_capture("info");
    SealLaneReplay replay;
    auto const bundle = replay.path("bundle").string();
    auto generated = palavo::testing::run_process({ (palavo::testing::binary_dir() / "bin" / "palavo-whisper-bundle-gen").string(), "--out",
        bundle, "--preset", "tiny", "--dtype", "f16", "--timestamps", "--alignment-heads", "2", "0", "3", "1", "3", "3" });
    ASSERT_EQ(generated.status, 0) << generated.err;
    ScopedEnv model("PALAVO_MODEL_PATH", bundle);
    replay.settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
    auto const events = replay.run();
    EXPECT_TRUE(log->mentions("Local Whisper tail-patch armed on Apple progressive path"));
    EXPECT_GE(log->count("receipt=accepted"), 1u);
    EXPECT_EQ(log->count("frontiers_open=0"), 1u);
    EXPECT_EQ(count_kind(events, "SessionFinalised"), 1u);
}

TEST(BufferedSession, TheDirectTranscriptEndsAtTheRecognizerError)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.two_utterances();
    replay.settings->seal_ledger = false;
    replay.events = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
                    R"({"after_audio":0.6,"error":{"domain":"kAFAssistantErrorDomain","code":1110,"description":"No speech detected"}},)"
                    R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}],)";
    auto const events = replay.run();
    EXPECT_EQ(count_where<ev::DirectTranscript>(events, [](auto const& e) { return e.mode == 0 && e.text == "hello"; }), 1u);
    // The bridge ends its stream at the error, so the worker's next write fails too.
    EXPECT_EQ(count_where<ev::NoSpeech>(events, [](auto const& e) { return e.reason.starts_with("runtime_error: stream: No speech detected"); }), 1u)
        << warnings(events);
    EXPECT_EQ(count_kind(events, "DirectTranscriptEnd"), 1u);
    EXPECT_EQ(count_where<ev::DirectTranscript>(events, [](auto const& e) { return e.text == "hello world"; }), 0u);
}

TEST(BufferedSession, ASessionsFileLeavesTheTakeWithoutItsArtefacts)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    auto log = palavo::testing::log_capture("info");
    Replay replay;
    replay.silence(1.0);
    fs::create_directories(replay.path("data"));
    palavo::testing::write_file(replay.path("data") / "sessions", "not a folder");
    auto const events = replay.run();
    EXPECT_TRUE(log->mentions("unavailable kind="));
    EXPECT_TRUE(ends_finalised(events));
}

// The cloud lane against a gateway on loopback: the take streams to it at
// capture pace, each closed utterance commits it, the answers come back as
// cloud_live decisions of the seal state, and the key stays out of every line.
TEST(BufferedSession, TheCloudLaneStreamsToALoopbackGateway)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    using palavo::testing::WebSocketScript;
    using Action = WebSocketScript::Action;
    auto log = palavo::testing::log_capture("info");
    palavo::testing::LoopbackHttpServer server;
    auto script = std::make_shared<WebSocketScript>([](WebSocketScript::Message const& message, std::size_t) {
        auto const [type, id] = palavo::testing::gateway_message(message);
        std::vector<Action> actions;
        if ((type == "flush" || type == "end") && !id.empty())
            actions.push_back(palavo::testing::gateway_final("hello world", id));
        if (type == "end")
            actions.push_back(palavo::testing::gateway_end());
        return actions;
    });
    server.enqueue(palavo::testing::Reply::websocket_scripted(script));
    SealLaneReplay replay;
    replay.live_pace = true;
    asr_session::Layer1Inputs layer1;
    layer1.settings.asr_mode = "cloud";
    layer1.settings.cloud_consent = "granted";
    layer1.config.stt_live_endpoint = "ws://127.0.0.1:" + std::to_string(server.port()) + "/live";
    layer1.config.stt_live_api_key = std::string("gw-key-123456");
    replay.settings->decide = [layer1] { return asr_session::layer1_decision(layer1); };
    auto const events = replay.run();
    EXPECT_TRUE(ends_finalised(events)) << warnings(events);
    EXPECT_EQ(log->count("layer1_lane_outcome refiner=cloud_session"), 1u);
    EXPECT_EQ(log->count("apple_fusion_session_receipt cloud_live=true"), 1u);
    EXPECT_EQ(log->count("cloud_live_take "), 1u);
    EXPECT_EQ(count(log->text() + warnings(events), "gw-key-123456"), 0u);
    // A loaded machine may stall the lane past its queue: a refused push drops
    // its samples, eight in a row degrade the lane, and the take still
    // finalises. Otherwise the gateway heard all of it.
    if (count(warnings(events), "layer1_lane_degraded") > 0 || log->count(" overflow_refusals=0 ") == 0)
        return;
    std::size_t received = 0;
    std::size_t flushes = 0;
    for (auto const& m : script->messages()) {
        auto parsed = nlohmann::json::parse(m.payload, nullptr, false);
        auto const type = parsed.is_object() ? parsed.value("type", "") : "";
        if (type == "chunk")
            received += palavo::base64_decode(parsed["audio_base64"].get<std::string>())->size() / 2;
        flushes += type == "flush";
    }
    EXPECT_EQ(received, replay.samples.size());
    EXPECT_GE(flushes, 1u);
    EXPECT_GE(count_where<ev::LedgerMutation>(events, [](auto const& e) { return e.identity.producer == ledger::ObservationProducer::CloudLive; }), 1u);
    EXPECT_EQ(count(warnings(events), "layer1_finals_not_admitted"), 0u);
}

// A run waits for the lock of its replay session id before it touches that
// id's session files; the files an interrupted run left are moved aside.
TEST(RecordedTake, ARunWaitsForItsIdsLockAndMovesLeftoversAside)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.silence(1.0);
    auto const env = replay.environment();
    auto const config_dir = replay.path("data");
    auto const id = replay_session_id(std::string("take-12345678"), std::nullopt, std::nullopt, 1);
    fs::create_directories(config_dir / "sessions");
    fs::create_directories(config_dir / "replays");
    auto const leftover = config_dir / "sessions" / (id + ".trail.jsonl");
    palavo::testing::write_file(leftover, "left by a killed run\n");

    // Another run of the same id holds the lock.
    int const lock = ::open((config_dir / "replays" / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    auto runtime = runtime::Runtime::build({ .worker_threads = 4 });
    ASSERT_TRUE(runtime);
    auto const handle = (*runtime)->handle();
    ReplayOptions options;
    options.config_dir = config_dir;
    options.pause = [](std::chrono::milliseconds) { };
    auto running = std::async(std::launch::async, [&] {
        return replay_recorded_take({ .audio = replay.path("take.wav"), .session_id = std::string("take-12345678"), .run = 1 }, handle, options);
    });
    // Held: the run has not touched the leftovers.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(leftover));

    ::flock(lock, LOCK_UN);
    ::close(lock);
    ASSERT_EQ(running.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    auto done = running.get();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->run.session_id, id);
    EXPECT_FALSE(fs::exists(leftover));
    std::vector<fs::path> aside;
    for (auto const& entry : fs::directory_iterator(config_dir / "replays"))
        if (entry.path().filename().string().starts_with("interrupted-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(palavo::testing::read_file(aside[0] / (id + ".trail.jsonl")), "left by a killed run\n");
    // The run's own session files went to its evidence, not aside.
    EXPECT_TRUE(fs::exists(done->run.evidence_dir / (id + ".wav.truth.json")));
}

// With the seal ledger off the document is what the recogniser said last:
// its final replaces the partial that preceded it.
TEST(RecordedTake, WithTheLedgerOffTheDocumentIsTheRecognizersFinal)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    Replay::run_shell("cd '" + replay.dir.path().string() + "' && espeak-ng -v en-us -w u1.wav 'hello world'"
        " && sox -n -r 16000 -c 1 -b 16 s05.wav trim 0 0.5 && sox u1.wav -r 16000 -c 1 -b 16 a.wav && sox s05.wav a.wav s05.wav take.wav");
    auto const env = replay.environment();
    auto runtime = runtime::Runtime::build({ .worker_threads = 4 });
    ASSERT_TRUE(runtime);
    auto const handle = (*runtime)->handle();
    auto const options = replay.full_speed();
    auto running = std::async(std::launch::async, [&] {
        return replay_recorded_take({ .audio = replay.path("take.wav"), .session_id = std::string("take-23456789"), .ledger = false, .run = 1 }, handle, options);
    });
    ASSERT_EQ(running.wait_for(std::chrono::minutes(3)), std::future_status::ready);
    auto done = running.get();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->run.text, "hello world");
    // Without a card the language comes from the settings (automatic: none)
    // and a take's session id makes it a hands-free turn.
    auto const receipt = [&](std::string_view input) {
        auto found = std::ranges::find(done->inputs, input, &ReplayInputReceipt::input);
        return found == done->inputs.end() ? ReplayInputReceipt {} : *found;
    };
    EXPECT_EQ(receipt("language"), (ReplayInputReceipt { "language", std::nullopt, std::nullopt, "no replay card: language from settings" }));
    EXPECT_EQ(receipt("capture_turn"), (ReplayInputReceipt { "capture_turn", std::nullopt, "HandsFree",
                                           "no replay card: capture turn from the session id; a composer take reads as hands-free" }));
}

// The overlay form on the host's settings. By default the seal ledger is off
// and the document is what the recogniser said, each epoch's final once; with
// it on and no calibrated device no occurrence qualifies, so the ledger the
// session filled projects no text.
TEST(OverlayReplay, TheDeliverableTextIsTheDocumentTheSettingsBuild)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    struct Case {
        bool seal_ledger;
        std::optional<std::string> text; // none: no deliverable text
    };
    for (auto const& c : { Case { false, "hello world hello world" }, Case { true, std::nullopt } }) {
        SCOPED_TRACE(c.seal_ledger ? "seal ledger on" : "default settings");
        Replay replay;
        replay.two_utterances();
        auto const env = replay.environment();
        if (c.seal_ledger) {
            config::UserSettings host;
            host.seal_ledger_enabled = true;
            ASSERT_TRUE(host.save());
        }
        auto runtime = runtime::Runtime::build({ .worker_threads = 4 });
        ASSERT_TRUE(runtime);
        auto const handle = (*runtime)->handle();
        auto const options = replay.full_speed();
        config::UserSettings settings;
        settings.toggle_silence_sec = 1.0f;
        auto done = std::async(std::launch::async,
            [&] { return replay_overlay_recording(replay.path("take.wav"), settings, std::string("en"), false, handle, options); });
        ASSERT_EQ(done.wait_for(std::chrono::minutes(3)), std::future_status::ready);
        auto overlay = done.get();
        if (c.text) {
            ASSERT_TRUE(overlay) << overlay.error().to_string();
            EXPECT_EQ(overlay->delivered_text, *c.text);
            EXPECT_EQ(overlay->live_text, *c.text);
        } else {
            ASSERT_FALSE(overlay);
            EXPECT_EQ(overlay.error().to_string(), "production ledger projection produced no deliverable text");
        }
        // The session's own card stays in the sessions folder under its random id
        // (written in the background, so it may land after the session).
        auto const cards = [&] {
            std::size_t n = 0;
            std::error_code ec;
            for (auto const& entry : fs::directory_iterator(replay.path("data") / "sessions", ec))
                n += entry.path().string().ends_with(".replay-card.json");
            return n;
        };
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (cards() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(cards(), 1u);
    }
}

} // namespace
