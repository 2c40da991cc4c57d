// live_replay: a take WAV through the real live session (task, worker,
// platform speech bridge, Silero), as the recorder would run it; every engine
// event is printed as one JSON line. A developer driver, not installed.
//
//   live_replay take.wav --hands-free 1.0 --stream-log /tmp/stream.log
//   live_replay take.wav --bus /tmp/bus.jsonl   # plays the controller: the presentation emitter is the take's sink
//
// With --bus the events go to the presentation emitter too, which writes the
// take's rows on that bus; every cursor paint is printed as its compact
// projection ({"cursor": …}) and every overlay change as {"delta": …}.
//
// The bridge is the one PALAVO_APPLE_STT_BRIDGE names (PocketSphinx, or the
// scripted platform of PALAVO_STT_BRIDGE_SCRIPT).
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <palavo/ai_formatting/formatter_interfaces.h>
#include <palavo/asr_session/decision.h>
#include <palavo/audio/wav.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/presentation/presentation_emitter.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/streaming/apple_live_session.h>

namespace {

using namespace palavo;
using namespace palavo::streaming;
namespace ev = pipeline::events;
using nlohmann::json;

// The settings snapshot handed to the session. `main` fills the three fields from the command line
// before the session runs, and the overrides read them on each call, so a later change would show
// up in the middle of a take.
struct ReplaySettings final : TakeSettings {
    bool apple_live { true };
    bool seal_ledger { true };
    // Starts as disarmed. The fixture, Whisper and cloud options each replace this function, and
    // because `main` handles them in that order, the last one given decides.
    std::function<Layer1Decision()> decide = [] { return Layer1Decision::disarmed("apple_only"); };
    bool apple_live_enabled() const override { return apple_live; }
    bool seal_ledger_enabled() const override { return seal_ledger; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Smart; }
    Layer1Decision layer1_decision() const override { return decide(); }
};

json describe(pipeline::EngineEvent const& event)
{
    // The nested braces make an object with one key, not an array. An event kind without a branch
    // below is still printed, with its name alone.
    json line { { "event", std::string(event.kind_name()) } };
    if (auto const* e = event.get_if<ev::NoSpeech>())
        line["reason"] = e->reason;
    else if (auto const* e = event.get_if<ev::Warning>())
        line["code"] = e->code, line["message"] = e->message;
    else if (auto const* e = event.get_if<ev::Preview>())
        line["rev"] = e->rev, line["text"] = e->text, line["start"] = e->pin.range.sample_start, line["end"] = e->pin.range.sample_end;
    else if (auto const* e = event.get_if<ev::UtteranceFinal>())
        line["text"] = e->text, line["utterance_id"] = e->utterance_id;
    else if (auto const* e = event.get_if<ev::DirectTranscript>())
        line["text"] = e->text, line["final"] = e->mode == 1;
    else if (auto const* e = event.get_if<ev::LedgerMutation>())
        line["effect"] = e->receipt.as_str(), line["producer"] = ledger::as_str(e->identity.producer), line["text"] = e->text;
    else if (auto const* e = event.get_if<ev::Sideband>())
        line["start"] = e->evidence.range.sample_start, line["end"] = e->evidence.range.sample_end, line["sequence"] = e->evidence.sequence;
    else if (auto const* e = event.get_if<ev::SealCoverage>())
        line["speech_samples"] = e->coverage.speech_samples, line["covered_samples"] = e->coverage.covered_samples,
        line["availability"] = e->coverage.availability;
    else if (auto const* e = event.get_if<ev::SessionFinalised>())
        line["session_id"] = e->session_id;
    else if (auto const* e = event.get_if<ev::IntegrityReport>())
        line["sequence"] = e->report.sequence, line["state"] = e->report.integrity_status, line["debt_ms"] = e->report.speech_debt_ms,
        line["pending"] = e->report.pending_text_recoveries;
    // The branches fill in only the keys of their own event kind, so a reader of the output has to
    // look at "event" before expecting any other key.
    return line;
}

// Printed lines of several threads stay whole.
std::mutex& print_mutex()
{
    // A function-local static is initialised once even when several threads arrive together.
    // Everything that writes to standard output must take this one mutex, including the cursor
    // observer in `main`, which does not go through `print_line`.
    static std::mutex mutex;
    return mutex;
}

void print_line(json const& line)
{
    // Held across both the write and the flush, so another thread cannot put its line between the
    // text and its newline.
    std::lock_guard lock(print_mutex());
    // Indent -1 keeps the object on one line. The replace handler turns invalid UTF-8 into U+FFFD,
    // where the default handler would throw out of an event callback. The flush lets a reader on a
    // pipe see each event as it happens.
    std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
}

struct PrintingSink final : pipeline::EventSink {
    std::mutex mutex;
    std::size_t destinations { 0 };
    std::size_t consultation_destinations() const override { return destinations; }
    void on_event(pipeline::EngineEvent const& event) override { print_line(describe(event)); }
};

// Log lines go to standard error so that standard output holds nothing but JSON lines.
struct StderrWriter final : log::Writer {
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override
    {
        // Written by length, because a string_view need not end in a null byte.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    }
};

// Stands in for the capture: it hands out the loaded take block by block and reports the end with
// nullopt. An empty take ends on the first call. `position` and `started` are changed without a
// lock, so one thread at a time may call `recv`.
struct WholeTake final : audio::PcmReceiver {
    std::vector<float> samples;
    std::size_t block { 480 };
    std::size_t position { 0 };
    // Paced: each block waits until its audio would have been captured, this many times faster than real time.
    std::optional<double> speed;
    std::uint32_t rate { 16000 };
    std::optional<std::chrono::steady_clock::time_point> started;
    std::optional<audio::PcmBlock> recv() override
    {
        if (position >= samples.size())
            return std::nullopt;
        if (speed) {
            // The clock starts at the first `recv`, not at construction, so the time spent setting
            // up the session does not count against the pace.
            if (!started)
                started = std::chrono::steady_clock::now();
            // The due time comes from the samples already handed out: at 16000 Hz and speed 2,
            // position 16000 is due 0.5 s after the start. Every deadline is measured from the
            // same start, so small delays do not add up; a deadline already past returns at once.
            auto const due = std::chrono::duration<double>(static_cast<double>(position) / static_cast<double>(rate) / *speed);
            std::this_thread::sleep_until(*started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
        }
        // The last block may be shorter than the rest: 1000 samples in blocks of 480 give 480, 480
        // and 40.
        auto const n = std::min(block, samples.size() - position);
        audio::PcmBlock out(samples.begin() + static_cast<std::ptrdiff_t>(position), samples.begin() + static_cast<std::ptrdiff_t>(position + n));
        position += n;
        return out;
    }
};

// Test hook: a seal lane that fails once a second of audio has passed.
struct ThrowingLane final : LiveSealLane {
    void pump_capture_windows(SealLaneContext const& context, EngineEventSender const&) override
    {
        // The comparison is strict: at 16000 Hz exactly 16000 written samples still pass, and the
        // first pump that sees more throws.
        if (context.samples_written > context.native_rate)
            throw std::runtime_error("seal state invariant broken");
    }
};

// The tail provider of --tail-fixture: every window reads the fixture's text.
struct FixtureProvider final : stt::TailProvider {
    std::string text;
    stt::TailProviderId provider_id() const override { return stt::TailProviderId::Fake; }
    Result<stt::TailProviderPayload> transcribe(stt::TailProviderRequest const& request, std::span<float const>) override
    {
        // The audio is ignored and the call does not fail. The payload carries the identity of the
        // request it answers, with the same text for every window.
        stt::TailProviderPayload payload;
        payload.identity = request.identity;
        payload.text = text;
        payload.provider_id = stt::TailProviderId::Fake;
        return payload;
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

// Loads the whole take into memory as mono floats in [-1, 1) and returns them with the file's
// sample rate. Each TRY returns the error of its step to the caller, and `main` prints it.
Result<std::pair<std::vector<float>, std::uint32_t>> read_take(std::filesystem::path const& path)
{
    auto file = TRY(open_regular_file(path, O_RDONLY));
    auto reader = TRY(audio::WavReader::open(std::move(file)));
    if (reader.spec().is_float || reader.spec().bits_per_sample != 16)
        return err("{}: live_replay reads 16-bit PCM WAV takes", path.string());
    // A bound: two hours at 48 kHz.
    constexpr std::uint64_t max_samples = 2ull * 3600 * 48000;
    // A header that states zero channels counts as mono, which keeps the divisions below defined
    // and lets the loop advance.
    auto const channels = std::max<std::uint16_t>(reader.spec().channels, 1);
    // Checked before the read, so an oversized file is refused without allocating its samples. The
    // bound counts samples per channel (345,600,000), so at 16 kHz the same number spans six
    // hours.
    if (reader.len() / channels > max_samples)
        return err("{}: take longer than two hours", path.string());
    auto samples = TRY(reader.read_i16(reader.len()));
    std::vector<float> mono;
    mono.reserve(samples.size() / channels);
    // Keeps the first channel and drops the others; nothing is mixed. Stereo samples L0 R0 L1 R1
    // become L0 L1. The condition also leaves out an incomplete frame at the end.
    for (std::size_t i = 0; i + channels <= samples.size(); i += channels)
        mono.push_back(static_cast<float>(samples[i]) / 32768.0f);
    return std::pair { std::move(mono), reader.spec().sample_rate };
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app { "Replays a take through the live session and prints every engine event as JSON" };
    std::string take;
    std::optional<float> hands_free;
    bool no_seal_ledger = false;
    bool no_apple_live = false;
    bool no_silero = false;
    bool throw_in_worker = false;
    bool vez = false;
    bool seal_lane = false;
    double existence_floor = 0.001;
    std::optional<std::string> tail_fixture;
    std::optional<std::string> whisper_bundle;
    std::optional<std::string> cloud;
    std::optional<double> pace;
    std::optional<std::string> stream_log;
    std::optional<std::string> locale;
    std::optional<std::string> language;
    std::optional<std::int64_t> archive_delta { 0 };
    bool no_archive = false;
    std::uint64_t archive_wait_ms = 30000;
    unsigned intent = 0;
    std::size_t destinations = 0;
    std::string log_level = "info";
    std::optional<std::string> bus_path;
    app.add_option("take", take, "take WAV (16-bit PCM)")->required();
    app.add_option("--hands-free", hands_free, "close speech epochs after this many seconds of silence");
    app.add_flag("--no-seal-ledger", no_seal_ledger, "direct transcript instead of the seal ledger");
    app.add_flag("--no-apple-live", no_apple_live, "Apple live recognition off");
    app.add_option("--tail-fixture", tail_fixture, "arm the local tail patch with a fixture provider reading this file's text");
    app.add_option("--whisper-bundle", whisper_bundle, "arm the local tail patch with in-process Whisper from this bundle");
    app.add_option("--cloud", cloud, "arm the cloud live session toward this gateway URL (credential from STT_LIVE_API_KEY)");
    app.add_option("--pace", pace, "feed the take at this many times real time (as a capture would), not as fast as possible")
        ->check(CLI::Range(0.01, 1000.0));
    app.add_option("--stream-log", stream_log, "the live stream log");
    app.add_option("--locale", locale, "the bridge locale");
    app.add_option("--language", language, "the take's language");
    app.add_option("--intent", intent, "capture intent (0, 1, 2)");
    app.add_option("--sink-destinations", destinations, "consultation destinations of the printing sink");
    app.add_flag("--vez", vez, "hand the session a formatting agent");
    app.add_flag("--seal-lane", seal_lane, "arm the seal lane: a replay calibration, Apple finals sliced along Silero utterances");
    app.add_option("--existence-floor", existence_floor, "the replay calibration's existence floor (RMS)");
    app.add_option("--archive-delta", archive_delta, "samples added to (or taken from) the terminal archive");
    app.add_flag("--no-archive", no_archive, "send no terminal archive");
    app.add_option("--archive-wait-ms", archive_wait_ms, "how long the worker waits for the archive");
    app.add_flag("--no-silero", no_silero, "test hook: the chunker runs without its model");
    app.add_flag("--throw-in-worker", throw_in_worker, "test hook: the worker fails after one second");
    app.add_option("--log-level", log_level, "log level on standard error");
    app.add_option("--bus", bus_path, "play the controller: the presentation emitter writes the take on this transcript bus");
    // Returns from `main` by itself on a bad command line and on --help, so nothing below has been
    // set up at that point.
    CLI11_PARSE(app, argc, argv);

    // A level that does not parse installs no writer, and the replay goes on.
    if (auto filter = log::Filter::parse(log_level))
        log::install(*filter, { std::make_shared<StderrWriter>() });

    auto loaded = read_take(take);
    if (!loaded) {
        std::cerr << "live_replay: " << loaded.error().to_string() << "\n";
        // Exit status 2 means the replay could not be set up; 1, at the end, means the session
        // itself returned an error.
        return 2;
    }
    auto [samples, rate] = std::move(*loaded);

    // A writable array, because mkdtemp replaces the six X characters in place.
    char dir_template[] = "/tmp/live_replay.XXXXXX";
    if (!::mkdtemp(dir_template)) {
        std::cerr << "live_replay: cannot create a temporary directory\n";
        return 2;
    }
    std::filesystem::path const dir(dir_template);
    // Removes the temporary directory on every return below, the early ones included. The
    // error_code overload reports a failure without throwing, which matters in a destructor.
    struct RemoveDir {
        std::filesystem::path path;
        ~RemoveDir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remove_dir { dir };
    auto settings = std::make_shared<ReplaySettings>();
    settings->seal_ledger = !no_seal_ledger;
    settings->apple_live = !no_apple_live;
    LiveSessionOptions options;
    options.open_stream = bridge_stream_opener(locale);
    options.archive_wait = std::chrono::milliseconds(archive_wait_ms);
    if (no_silero) {
        // Replaces the ingress factory with one whose speech session gets a null detector. If that
        // session cannot be created, TRY passes the error out as the factory's own result.
        options.ingress = [](std::string id, std::uint64_t epoch, std::uint32_t r) -> Result<SileroIngress> {
            return SileroIngress::with_chunker(std::move(id), epoch, r, TRY(vad::SpeechSession::with_detector(r, nullptr)));
        };
    }
    if (seal_lane) {
        // A calibration for replay: an occurrence qualifies once its energy
        // clears the existence floor over a tenth of a second.
        options.silero_slicing = true;
        options.calibration = [existence_floor](std::string_view, std::uint32_t r) -> std::optional<CaptureCalibration> {
            auto const floor = static_cast<float>(existence_floor);
            // The energy is a sum of squared samples, so the threshold is floor² times the samples
            // in a tenth of a second. With floor 0.001 at 16000 Hz that is 0.000001 × 1600 =
            // 0.0016. Squaring is done in double to keep small floors precise.
            ledger::EnergyCalibration calibration { fmt::format("replay@{}hz", r), double(floor) * double(floor) * 0.1 * r, 0 };
            return CaptureCalibration { std::move(calibration), floor, std::nullopt };
        };
    }
    if (throw_in_worker)
        options.seal_lane = [] { return std::make_unique<ThrowingLane>(); };
    if (tail_fixture) {
        // At most 1 MiB is accepted. The file is read once, here, so an unreadable fixture ends
        // the run before the session starts.
        auto text = read_file_bounded(*tail_fixture, 1 << 20);
        if (!text) {
            std::cerr << "live_replay: " << text.error().to_string() << "\n";
            return 2;
        }
        // The lambda owns a copy of the text, since `text` is gone when this block ends and the
        // session asks for its provider later. Every call builds a new provider.
        options.tail_provider = [fixture = *text](stt::LocalExecutionControl const&) {
            auto provider = std::make_unique<FixtureProvider>();
            provider->text = fixture;
            return provider;
        };
        settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
    }
    if (whisper_bundle) {
        ::setenv("PALAVO_MODEL_PATH", whisper_bundle->c_str(), 1);
        // The bundle path travels through the environment, so it has to be set before the session
        // runs. `options.tail_provider` is left as it was: a fixture provider set above stays in
        // place.
        settings->decide = [] { return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 }); };
    }
    if (cloud) {
        // Unlike the two options above, this one does not force a decision. It fills in the inputs
        // and lets `layer1_decision` judge them, so a key absent from the environment is part of
        // what gets judged.
        asr_session::Layer1Inputs layer1;
        layer1.settings.asr_mode = "cloud";
        layer1.settings.cloud_consent = "granted";
        layer1.config.stt_live_endpoint = *cloud;
        if (auto const* key = std::getenv("STT_LIVE_API_KEY"))
            layer1.config.stt_live_api_key = std::string(key);
        settings->decide = [layer1] { return asr_session::layer1_decision(layer1); };
    }

    // The terminal archive as the recorder writes it: the take as 16-bit mono WAV.
    auto const count = samples.size();
    auto [archive_sender, archive_receiver] = make_channel<FinalizedArchiveResult>();
    if (!no_archive && archive_delta) {
        // The signed sum is clamped at zero before the cast, because a negative value would become
        // a huge size. With 16000 samples, a delta of -20000 gives an empty archive and +160 gives
        // 16160 samples, the last 160 of them silence.
        auto const archived = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(count) + *archive_delta));
        std::vector<std::int16_t> pcm(archived, 0);
        // Reverses the scaling of `read_take`: 16384 was read as 0.5 and is written as 16384
        // again. The clamp keeps a value of 1.0, which would scale to 32768, inside 16 bits.
        for (std::size_t i = 0; i < std::min(archived, count); ++i)
            pcm[i] = static_cast<std::int16_t>(std::clamp(std::lround(samples[i] * 32768.0f), -32768l, 32767l));
        if (auto written = audio::write_wav_i16(dir / "take.wav", pcm, rate); !written) {
            std::cerr << "live_replay: " << written.error().to_string() << "\n";
            return 2;
        }
    }

    auto sink = std::make_shared<PrintingSink>();
    sink->destinations = destinations;
    auto feed = std::make_shared<WholeTake>();
    feed->samples = std::move(samples);
    // Blocks of 10 ms: 160 samples at 16000 Hz, 441 at 44100 Hz. The minimum of 1 matters for
    // rates below 100, where a block of 0 would never move `position` and `recv` would return
    // empty blocks forever.
    feed->block = std::max<std::size_t>(rate / 100, 1);
    feed->speed = pace;
    // At least 1, because the pacing divides by it.
    feed->rate = std::max<std::uint32_t>(rate, 1);

    LiveSessionInputs inputs;
    inputs.feed = feed;
    inputs.event_sink = sink;
    inputs.session_id = "00000000-0000-4000-8000-00000000aaaa";
    // One ledger for the whole take: the emitter below receives the same object, so the session
    // and the presentation work on shared state.
    inputs.ledger = std::make_shared<ledger::SharedLedger>();

    // The controller's part: the bus of the take, and the emitter as its sink beside the printing one.
    std::shared_ptr<presentation::TranscriptBus> bus;
    std::shared_ptr<presentation::PresentationEmitter> emitter;
    if (bus_path) {
        bus = presentation::TranscriptBus::open_with_path(
            { inputs.session_id, std::nullopt, true, false, false, presentation::TranscriptMode::Dictation }, *bus_path);
        // Published before the session runs, so the start precedes whatever the emitter writes for
        // the take.
        bus->publish_started();
        presentation::PresentationEmitter::Options presentation;
        presentation.bus = bus;
        presentation.ledger = inputs.ledger;
        // Read from the same settings object as the session's snapshot, so the two cannot disagree
        // about which mode the take runs in.
        presentation.seal_ledger_enabled = settings->seal_ledger;
        presentation.apple_live_enabled = settings->apple_live;
        // Writes to the stream directly and therefore locks the print mutex itself. Calling
        // `print_line` from inside this lambda would lock the same non-recursive mutex twice.
        presentation.cursor_observer = [](presentation::CompactProjection const& paint) {
            // Raw, so the projection keeps its own key order.
            std::lock_guard lock(print_mutex());
            std::cout << R"({"cursor":)" << paint.to_json() << "}\n" << std::flush;
        };
        presentation.delta_sink = [](pipeline::TranscriptDelta const& delta) { print_line({ { "delta", delta.text } }); };
        emitter = presentation::PresentationEmitter::create(std::move(presentation));
        // Tells the emitter about the capture before the first event can reach it. The session id
        // is the one the inputs carry, and the 1 equals `capture_epoch` below.
        emitter->on_capture_opened(inputs.session_id, 1);
        // Replaces the plain printing sink. Both sinks receive the events, so the JSON output
        // continues with a bus.
        inputs.event_sink = std::make_shared<pipeline::FanoutEventSink>(std::vector<std::shared_ptr<pipeline::EventSink>> { sink, emitter });
    }
    inputs.snapshot = settings;
    inputs.capture_epoch = 1;
    inputs.native_rate = rate;
    inputs.language = language;
    inputs.utterance_silence_sec = hands_free;
    inputs.params.mode = static_cast<std::uint8_t>(intent);
    if (vez)
        inputs.live_vez = std::make_shared<IdleAgent>();
    // Evaluated after all options have been handled, through the same function that the snapshot's
    // `layer1_decision` calls, so both give the session the same answer.
    inputs.layer1 = settings->decide();
    if (stream_log)
        inputs.stream_log_path = std::filesystem::path(*stream_log);
    inputs.finalized_archive = std::move(archive_receiver);
    auto finals = inputs.live_finals.get_future();
    // The recorder sends the archive once the capture has closed; the worker waits for it then.
    if (!no_archive && archive_delta)
        archive_sender->send(FinalizedPcmArchive { inputs.session_id, dir / "take.wav", 1, count, rate });
    // The archive message, if there is one, is already queued before the session starts. Its count
    // is the length of the take, not of the file, so with a nonzero --archive-delta the two
    // differ. Dropping the sender here means nothing further can be sent.
    archive_sender.reset();

    // Both arguments are moved away. Whatever is needed afterwards, such as `emitter`, `bus` and
    // `settings`, is held by locals of its own.
    auto result = run_apple_live_session(std::move(inputs), std::move(options));
    if (emitter) {
        // Waits for the pending paint before reading the reducer and ending the bus, so that the
        // end is not published ahead of it. This block comes before the check of `result`, so a
        // failed session still gets its committed text printed.
        emitter->wait_paint_published().get();
        auto const committed = emitter->with_reducer([](presentation::TranscriptReducer& r) { return r.committed_rendered_text(); });
        bus->publish_ended_with_delivery_text(presentation::TranscriptSessionEndReason::Completed, false,
            presentation::TranscriptDelivery::Unattempted, committed);
        print_line({ { "committed", committed } });
        emitter.reset();
    }
    // Reached on success and on failure alike, after the emitter has been released and before the
    // temporary directory is removed on return.
    runtime::ApplicationRuntime::global().shutdown();
    if (!result) {
        std::cerr << "live_replay: " << result.error().to_string() << "\n";
        return 1;
    }
    return 0;
}
