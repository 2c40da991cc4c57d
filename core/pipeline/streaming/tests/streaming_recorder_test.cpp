/*
 * Runs a StreamingRecorder from start to stop with a manual microphone, a fake live session and a
 * fake event sink. Audio goes from speak() through the microphone and the fanout to the session's
 * feed; the session writes what it saw to a SessionLog, and the tests compare that log, the stop
 * result and the WAV files in a temporary folder. A take needs a bound session and a sink before
 * it starts. The cases cover refused starts, captures shared with agent channels, the ways a stop
 * can succeed or fail, and the settings a take reads from the runtime snapshot.
 */
#include <palavo/streaming/streaming_recorder.h>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/audio_devices/virtual_device.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/streaming/snapshot_take_settings.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "log_capture.h"
#include "manual_recorder.h"

using namespace palavo;
using namespace palavo::streaming;
using palavo::testing::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t rate_48k = 48000;

// Fixed settings with the seal ledger as the one switch. Set it before the take is bound and
// started.
struct FakeSettings final : TakeSettings {
    bool seal_ledger { true };
    bool apple_live_enabled() const override { return true; }
    bool seal_ledger_enabled() const override { return seal_ledger; }
    double light_plus_sentence_pause_sec() const override { return 0.9; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Smart; }
    Layer1Decision layer1_decision() const override { return Layer1Decision::disarmed("apple_only"); }
};

// Records the captures opened and decides whether the presentation is ever reported as published.
struct FakeSink final : pipeline::EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint64_t>> opened;
    bool publishes { true };
    std::promise<Result<void>> never; // kept unresolved

    void on_capture_opened(std::string_view session_id, std::uint64_t epoch) override
    {
        std::lock_guard lock(mutex);
        opened.emplace_back(session_id, epoch);
    }
    pipeline::PresentationWait wait_presentation_published(std::string_view, std::uint64_t) override
    {
        if (publishes)
            return pipeline::ready_presentation_wait({});
        // A std::promise gives out its future once and throws on a second request, so with
        // `publishes` false a sink serves a single wait.
        return never.get_future();
    }
    void on_event(pipeline::EngineEvent const&) override { }
};

// The live session's stand-in: reads its feed to the end, writes the
// transcript, signals its finals and reads the finalised archive.
struct SessionLog {
    std::mutex mutex;
    std::string transcript;
    // When false, the session ends without signalling its finals, which stands for a recognizer
    // that didn't complete.
    bool signal_finals { true };
    std::vector<std::uint64_t> epochs;
    std::uint64_t samples_read { 0 };
    int replay_cards { 0 };
    std::vector<CaptureTurnIntent> capture_turns;
    std::vector<std::string> layer1_tokens;
    std::optional<FinalizedArchiveResult> finalized;
};

// Both services share `log` with the test, so either side takes its mutex before touching it while
// a session may be running.
LiveSessionServices fake_live_session(std::shared_ptr<SessionLog> log)
{
    LiveSessionServices services;
    services.record_replay_card = [log](LiveSessionInputs const& inputs) {
        std::lock_guard lock(log->mutex);
        ++log->replay_cards;
        log->capture_turns.push_back(inputs.capture_turn);
        log->layer1_tokens.push_back(inputs.layer1.receipt_token());
    };
    services.run_session = [log](LiveSessionInputs inputs) -> Result<void> {
        std::uint64_t samples = 0;
        // recv returns empty once the feed is closed and drained, so this loop ends when the
        // take's capture is closed and the count covers the whole take.
        while (auto block = inputs.feed->recv())
            samples += block->size();
        std::string transcript;
        bool signal = false;
        {
            // The transcript and the flag are copied out here, so the log's mutex is free again
            // before the buffer's mutex is taken.
            std::lock_guard lock(log->mutex);
            log->epochs.push_back(inputs.capture_epoch);
            log->samples_read += samples;
            transcript = log->transcript;
            signal = log->signal_finals;
        }
        {
            std::lock_guard lock(inputs.transcript_buffer->mutex);
            inputs.transcript_buffer->text = transcript;
        }
        if (signal)
            inputs.live_finals.set_value();
        // The wait is bounded, so a take that hands over no archive ends the session after 5 s
        // instead of holding it for good. The log isn't locked meanwhile.
        auto finalized = inputs.finalized_archive->recv_for(5s);
        std::lock_guard lock(log->mutex);
        log->finalized = std::move(finalized);
        return {};
    };
    return services;
}

using test::wavs_in;

// Everything a take needs, with the recorder as the last member: members are destroyed in reverse
// order, so the recorder goes before the microphone, the fakes and the folder it writes to.
struct StreamingRecorderRig {
    TempDir dir;
    std::shared_ptr<audio_devices::ManualInputDevice> mic = std::make_shared<audio_devices::ManualInputDevice>(
        "Test Mic", audio_devices::StreamConfig { .sample_rate = rate_48k, .channels = 1, .buffer_frames = 480, .format = audio_devices::SampleFormat::f32 });
    std::shared_ptr<SessionLog> session = std::make_shared<SessionLog>();
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
    std::shared_ptr<std::atomic<bool>> duck = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<StreamingRecorder> recorder;

    StreamingRecorderRig()
    {
        auto recorder_deps = test::manual_recorder_deps(mic, dir.path());
        auto config = test::manual_recorder_config();

        StreamingRecorderDeps deps;
        deps.live_session = fake_live_session(session);
        // The callback shares the flag itself rather than pointing into the rig.
        auto d = duck;
        deps.channel_capture_should_drop = [d] { return d->load(); };
        // Copied before recorder_deps is moved from. Both recorders then leave their files in one
        // folder, which is why the tests can count WAVs there.
        deps.takes_dir = recorder_deps.takes_dir;
        recorder = MUST(StreamingRecorder::create(std::move(deps), config, std::move(recorder_deps)));
    }

    void bind(std::string session_id = "take-1")
    {
        recorder->bind_session_authority(std::move(session_id), settings);
        recorder->set_event_sink(sink);
    }
    // Each chunk is 480 samples, 10 ms at 48 kHz. A failed ASSERT leaves just this function; the
    // calling test goes on.
    void speak(std::size_t chunks, float value = 0.1f)
    {
        std::vector<float> buffer(480, value);
        for (std::size_t i = 0; i < chunks; ++i)
            ASSERT_TRUE(mic->push(buffer));
    }
};

// "ok" or the error's text, so one comparison checks both that a call failed and why.
std::string error_text(auto const& result) { return result ? std::string("ok") : result.error().to_string(); }

} // namespace

TEST(StreamingRecorder, StartRefusalsChangeNothing)
{
    StreamingRecorderRig rig;
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "start_event_session requires event_sink (set_event_sink(Some(...)) before start)");
    rig.recorder->set_event_sink(rig.sink);
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "start_event_session requires bound session authority");
    // A session bound without settings passes the authority check and is refused one step later,
    // so the three messages also show the order of the checks.
    rig.recorder->bind_session_authority("take-1", nullptr);
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "start_event_session requires RuntimeSettingsSnapshot");

    rig.bind();
    ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
    EXPECT_EQ(rig.recorder->capture_epoch(), 1u);
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "start_event_session refused: a dictation take already subscribes to this capture");
    // The refused start used up no epoch.
    EXPECT_EQ(rig.recorder->capture_epoch(), 1u);

    // Closed but not settled: the closed take still owns its archive.
    bool const had = rig.recorder->close_capture();
    // Closing and detaching by hand leaves out the settling that stop_and_discard_path does, so
    // the closed take stays behind with its archive.
    rig.recorder->detach_closed_take(had);
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "previous closed capture still owns its terminal archive result");
    EXPECT_EQ(rig.recorder->capture_epoch(), 1u);
}

TEST(StreamingRecorder, EpochOverflowIsRefused)
{
    StreamingRecorderRig rig;
    rig.bind();
    // With the largest value already used, the next epoch would wrap to 0 and could repeat one of
    // the session's earlier epochs.
    rig.recorder->set_capture_epoch_for_test(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "capture epoch overflow: no unused epoch remains for the bound session");
    // The refusal comes before the device is opened or a file created, so there is nothing to
    // undo.
    EXPECT_FALSE(rig.recorder->recorder().is_active());
    EXPECT_TRUE(wavs_in(rig.dir.path()).empty());
}

// The production live session runs only through the executor the recorder's
// owner hands in: without one, and without a session of its own, the recorder
// is refused rather than reaching for a process-wide runtime.
TEST(StreamingRecorder, ProductionLiveSessionRunsOnlyThroughAHandedExecutor)
{
    auto mic = std::make_shared<audio_devices::ManualInputDevice>(
        "Test Mic", audio_devices::StreamConfig { .sample_rate = rate_48k, .channels = 1, .buffer_frames = 480, .format = audio_devices::SampleFormat::f32 });
    auto create = [&](LiveSessionExecutor executor) {
        auto recorder_deps = test::manual_recorder_deps(mic);
        StreamingRecorderDeps deps;
        deps.executor = std::move(executor);
        // Creating the recorder succeeds below with this folder, so the folder isn't needed until
        // something is recorded.
        deps.takes_dir = [] { return Result<fs::path>(fs::path("/nonexistent")); };
        return StreamingRecorder::create(std::move(deps), audio_devices::RecorderConfig::defaults(), std::move(recorder_deps));
    };
    EXPECT_EQ(error_text(create({})), "streaming recorder has no live session executor");

    LiveSessionExecutor executor;
    // These stubs accept work and drop it. That is enough here, since creation asks for an
    // executor but no session is run.
    executor.block_on = [](boost::asio::awaitable<void>) -> Result<void> { return {}; };
    executor.spawn_blocking = [](std::function<void()>) -> Result<void> { return {}; };
    EXPECT_EQ(error_text(create(executor)), "ok");
}

TEST(StreamingRecorder, TakeJoinsAChannelsCaptureAndLeavesItRunning)
{
    StreamingRecorderRig rig;
    auto channel = rig.recorder->register_channel_feed_archived(std::nullopt);
    // No capture is running yet, so the channel is told to start one; the two calls below do it by
    // hand, with the fanout installed before the first sample can arrive.
    ASSERT_TRUE(channel.needs_start);
    rig.recorder->install_pcm_fanout_callback();
    ASSERT_TRUE(rig.recorder->recorder().start());
    rig.speak(2);

    rig.bind();
    ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok"); // a restart would be refused as already recording
    EXPECT_EQ(rig.recorder->capture_subscriber_count(), 2u);
    rig.speak(3);
    // False because the channel still holds the capture: the take leaves and the device goes on.
    EXPECT_FALSE(rig.recorder->close_capture());
    EXPECT_EQ(rig.recorder->capture_closed_flag(), 0);
    EXPECT_TRUE(rig.recorder->recorder().is_active());
    rig.speak(4);

    // The channel was there throughout: 2 chunks before the take, 3 during it and 4 after, 9 in
    // all. A gap at either change would leave recv waiting for a chunk that isn't coming.
    std::size_t chunks = 0;
    for (; chunks < 9; ++chunks)
        ASSERT_TRUE(channel.receiver->recv());
    EXPECT_EQ(rig.recorder->live_feed_count(), 1u);
    EXPECT_TRUE(rig.recorder->has_non_take_subscriber());
    EXPECT_FALSE(rig.recorder->has_take_subscriber());
}

TEST(StreamingRecorder, DuckStarvesChannelsButNotTheTake)
{
    StreamingRecorderRig rig;
    auto channel = rig.recorder->register_channel_feed_archived(std::nullopt);
    rig.bind();
    ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
    rig.duck->store(true);
    rig.speak(20);
    // Lifted after the 20 chunks and before the stop, so all the audio of this take was ducked.
    rig.duck->store(false);
    // Ducked chunks are withheld on purpose and don't count as dropped.
    EXPECT_EQ(rig.recorder->dropped_chunks(), 0u);
    auto text = rig.recorder->stop_and_discard_path();
    ASSERT_TRUE(text) << text.error().to_string();
    std::lock_guard lock(rig.session->mutex);
    // All 9,600 samples reached the session, so the duck applies to the channel's feed and not to
    // the take's.
    EXPECT_EQ(rig.session->samples_read, 20u * 480u);
    // The channel heard nothing of it.
    rig.recorder->release_capture_subscriber(channel.id);
    // Releasing the id closes the feed. recv can then return empty; on an open, empty channel it
    // would block.
    EXPECT_FALSE(channel.receiver->recv());
}

TEST(StopPath, ShortTakeWithoutWordsSucceedsEmptyAndKeepsOnlyTheTakeWav)
{
    StreamingRecorderRig rig;
    rig.bind();
    ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
    rig.speak(20); // 9,600 samples: 0.2 s at 48 kHz
    auto text = rig.recorder->stop_and_discard_path();
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, "");
    // A settled take is let go, so the next start isn't refused on its account.
    EXPECT_FALSE(rig.recorder->closed_take());
    EXPECT_FALSE(rig.recorder->recorder().is_active());

    // The recorder's full-capture spill was discarded beside the exact take WAV.
    auto wavs = wavs_in(rig.dir.path());
    // One file, not two: the take's own WAV stays and the recorder's spill is gone.
    ASSERT_EQ(wavs.size(), 1u);
    std::lock_guard lock(rig.session->mutex);
    // Two layers: the optional is set once the session has waited for the archive, and the result
    // inside says whether it got one.
    ASSERT_TRUE(rig.session->finalized && *rig.session->finalized);
    auto const& finalized = **rig.session->finalized;
    EXPECT_EQ(finalized.wav_path, wavs[0]);
    EXPECT_EQ(finalized.sample_count, 9600u);
    EXPECT_EQ(finalized.sample_rate, rate_48k);
    EXPECT_EQ(finalized.capture_epoch, 1u);
    EXPECT_EQ(rig.session->replay_cards, 1);
    EXPECT_EQ(rig.session->capture_turns, std::vector { CaptureTurnIntent::HandsFree });
    // The sink heard of the capture once, under the bound session id and the first epoch.
    EXPECT_EQ(rig.sink->opened, (std::vector<std::pair<std::string, std::uint64_t>> { { "take-1", 1 } }));
}

TEST(StopPath, SinkThatNeverPublishesFailsWithTheWavAndBlocksTheNextStart)
{
    StreamingRecorderRig rig;
    rig.sink->publishes = false;
    rig.bind();
    ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
    rig.speak(5);
    auto const started = std::chrono::steady_clock::now();
    auto text = rig.recorder->stop_and_discard_path();
    // The stop must really wait out the timeout. Giving up earlier would fail takes whose
    // presentation is just slow.
    EXPECT_GE(std::chrono::steady_clock::now() - started, presentation_drain_timeout);
    ASSERT_FALSE(text);
    auto const* failure = text.error().as_stop_failure();
    ASSERT_TRUE(failure) << text.error().to_string();
    auto wavs = wavs_in(rig.dir.path());
    ASSERT_EQ(wavs.size(), 1u);
    EXPECT_EQ(failure->audio_path, wavs[0]);
    EXPECT_EQ(failure->session_id, "take-1");
    EXPECT_EQ(failure->capture_epoch, 1u);
    // Both the fields and the text name the kept WAV, so the audio can be found again although the
    // stop failed.
    EXPECT_EQ(text.error().to_string(), "capture processing failed: presentation terminal drain timed out; source WAV retained at " + wavs[0].string());

    // The unsettled take stays and refuses the next start until the controller drops it.
    ASSERT_TRUE(rig.recorder->closed_take());
    EXPECT_FALSE(rig.recorder->closed_take()->is_settled());
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "previous closed capture still owns its terminal archive result");
    // Taking the closed take out drops its claim on the archive, which lifts the refusal checked
    // just above.
    rig.recorder->take_closed_take();
    rig.recorder->set_event_sink(rig.sink);
    rig.sink->publishes = true;
    EXPECT_EQ(error_text(rig.recorder->start_event_session()), "ok");
    // Epoch 1 belongs to the failed take and the refused start in between used none, so this take
    // gets 2.
    EXPECT_EQ(rig.recorder->capture_epoch(), 2u);
}

// Brings the take's ledger into the state that gives one terminal answer.
enum class LedgerEnd { sealed, no_speech, coverage_refused };

// Writes under the session id and epoch of the running take, which have to match for the stop to
// find its answer. Call it after the start, under the ledger's lock. A failed ASSERT returns from
// here and doesn't stop the caller.
void arrange_ledger(ledger::AcousticLedger& book, LedgerEnd end, std::string const& session, std::uint64_t epoch)
{
    // The receipt as filled here reports 48,000 observed samples and sets no speech, which is the
    // no_speech case as it stands.
    ledger::SealCoverageReceipt coverage;
    coverage.session_id = session;
    coverage.capture_epoch = epoch;
    coverage.speech_producer = "capture_energy";
    coverage.availability = "observed";
    coverage.observed_samples = 48000;
    switch (end) {
    case LedgerEnd::sealed: {
        // One occurrence over samples 0 to 48,000, the same length as the 100 chunks of 480 the
        // test speaks.
        ledger::OccurrenceIdentity const occurrence { session, epoch, 0, 48000 };
        ledger::AcousticEvidence evidence;
        evidence.occurrence = occurrence;
        evidence.evidence_calibration_version = "v3@48000hz";
        evidence.energy_integral = 1.0;
        evidence.vad_open_sample = 0;
        evidence.vad_close_sample = 48000;
        // The steps build on each other: the occurrence is qualified by its evidence, Apple is
        // scheduled and returns, its words are committed, and then the session is sealed. The
        // calibration names the same version as the evidence.
        ASSERT_TRUE(book.qualify(evidence, { "v3@48000hz", 0.5, 0 }).is_qualified());
        book.schedule_frontier(occurrence, { ledger::ObservationProducer::Apple });
        book.note_frontier_return(occurrence, ledger::ObservationProducer::Apple);
        ledger::testing::ScriptedWordAdmission::commit_label(book, { ledger::ObservationProducer::Apple, 1, 0, occurrence }, "Dzień dobry.");
        ASSERT_TRUE(book.seal_terminal(session, epoch));
        break;
    }
    case LedgerEnd::no_speech:
        ASSERT_TRUE(book.record_seal_coverage(coverage));
        break;
    case LedgerEnd::coverage_refused:
        // All 48,000 samples are speech but 12,000 are covered, and the largest gap of 30,000
        // exceeds the threshold of 24,000. These figures return word for word in the refusal.
        coverage.speech_samples = 48000;
        coverage.covered_samples = 12000;
        coverage.max_uncovered_samples = 30000;
        coverage.incomplete_threshold_samples = 24000;
        coverage.status = { ledger::SealCoverageStatus::Kind::Incomplete };
        ASSERT_TRUE(book.record_seal_coverage(coverage));
        break;
    }
}

TEST(StopPath, TerminalFinalityDecidesTheOutcome)
{
    // The ledger's end and the transcript have to agree. No speech with an empty text succeeds,
    // but no speech with the text "phantom" is an error, since the ledger holds nothing that
    // vouches for those words.
    struct Case {
        LedgerEnd end;
        std::string transcript;
        std::string expected; // the text, or the error's start
        bool ok;
    };
    Case const cases[] = {
        { LedgerEnd::sealed, "Dzień dobry.", "Dzień dobry.", true },
        { LedgerEnd::no_speech, "", "", true },
        { LedgerEnd::no_speech, "phantom", "capture processing failed: recording terminal authority unavailable or inconsistent; source WAV retained at ", false },
        { LedgerEnd::coverage_refused, "Dzień",
            "terminal transcript refused: coverage_refused (12000/48000 samples covered; measured max gap 30000; threshold 24000)", false },
    };
    for (auto const& c : cases) {
        StreamingRecorderRig rig;
        rig.bind();
        ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
        // The start assigns the epoch, so it is read afterwards and passed to the ledger.
        auto const epoch = rig.recorder->capture_epoch();
        rig.recorder->acoustic_ledger_handle()->with_lock([&](ledger::AcousticLedger& book) { arrange_ledger(book, c.end, "take-1", epoch); });
        // The fake session copies the transcript once its feed ends, so it has to be set before
        // the stop.
        rig.session->transcript = c.transcript;
        rig.speak(100); // 1 s: past the short-take allowance
        auto text = rig.recorder->stop_and_discard_path();
        if (c.ok) {
            ASSERT_TRUE(text) << text.error().to_string();
            EXPECT_EQ(*text, c.expected);
        } else {
            ASSERT_FALSE(text);
            EXPECT_TRUE(text.error().to_string().starts_with(c.expected)) << text.error().to_string();
            if (auto const* refused = text.error().as_seal_refused()) {
                // A refusal still gives back the words and a WAV that exists, so neither is lost
                // to the caller.
                EXPECT_EQ(refused->committed_text, c.transcript);
                EXPECT_TRUE(refused->audio_path && fs::exists(*refused->audio_path));
            }
        }
        // Settled either way: the drain succeeded.
        EXPECT_FALSE(rig.recorder->closed_take());
    }
}

TEST(StopPath, DirectCompletionNeedsTheLiveFinals)
{
    for (bool admitted : { true, false }) {
        StreamingRecorderRig rig;
        // Without the seal ledger there is no terminal receipt to ask, and the session's finals
        // decide instead.
        rig.settings->seal_ledger = false;
        rig.session->transcript = "hello";
        // Both rounds put the same transcript in the buffer, so the missing signal alone turns the
        // second into a failure: text without finals isn't taken as complete.
        rig.session->signal_finals = admitted;
        rig.bind();
        ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
        rig.speak(10);
        auto text = rig.recorder->stop_and_discard_path();
        if (admitted) {
            ASSERT_TRUE(text) << text.error().to_string();
            EXPECT_EQ(*text, "hello");
        } else {
            ASSERT_FALSE(text);
            EXPECT_TRUE(text.error().to_string().starts_with("capture processing failed: direct recognizer completion unavailable or failed; source WAV retained at "))
                << text.error().to_string();
        }
    }
}

TEST(StopPath, StopWhileAChannelHoldsTheCaptureSettlesTheTakeOnly)
{
    StreamingRecorderRig rig;
    auto channel = rig.recorder->register_channel_feed_archived(std::nullopt);
    rig.bind();
    ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
    rig.speak(10);
    auto text = rig.recorder->stop_and_discard_path();
    ASSERT_TRUE(text) << text.error().to_string();
    // The stop ends the take, while the channel's subscription keeps the device open.
    EXPECT_TRUE(rig.recorder->recorder().is_active());
    EXPECT_FALSE(rig.recorder->closed_take());
    rig.speak(1);
    // 10 chunks during the take and 1 after it, with none missing around the stop.
    for (int i = 0; i < 11; ++i)
        ASSERT_TRUE(channel.receiver->recv());
    // The recorder's spill still belongs to the running capture.
    EXPECT_EQ(wavs_in(rig.dir.path()).size(), 2u);
}

TEST(StopPath, ChannelSessionClosesWithItsOwnWavAndSettlesTheSpill)
{
    StreamingRecorderRig rig;
    // A channel session brings its own sink, id and settings, so the rig's bind isn't called here.
    ChannelSessionStart start;
    start.event_sink = rig.sink;
    start.session_id = "channel-3";
    start.snapshot = rig.settings;
    auto session = rig.recorder->begin_channel_session(std::move(start));
    ASSERT_TRUE(session) << session.error().to_string();
    rig.speak(7);
    auto closed = rig.recorder->close_channel_session(std::move(*session));
    // The channel was the one subscriber, so closing its session also stops the device.
    EXPECT_FALSE(rig.recorder->recorder().is_active());
    auto finished = std::move(closed).finish();
    // The outer check is for an error, the inner one for a WAV being there at all.
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ((*finished)->samples, 7u * 480u);
    // The session's own WAV is the one file left, so finishing also cleared away the recorder's
    // spill.
    EXPECT_EQ(wavs_in(rig.dir.path()), std::vector<fs::path> { (*finished)->path });
    std::lock_guard lock(rig.session->mutex);
    EXPECT_EQ(rig.session->capture_turns, std::vector { CaptureTurnIntent::AgentChannel });
}

TEST(StreamingRecorder, ReleasingAnIdTwiceOnlyWarns)
{
    auto& log = test::captured_log();
    StreamingRecorderRig rig;
    auto a = rig.recorder->register_channel_feed_archived(std::nullopt);
    auto b = rig.recorder->register_channel_feed_archived(std::nullopt);
    EXPECT_EQ(a.id.debug_string(), "CaptureSubscriberId(1)");
    // False while another subscriber is left; releasing `b`, the last one, returns true at the
    // end.
    EXPECT_FALSE(rig.recorder->release_capture_subscriber(a.id));
    log.clear();
    // The id is already gone: this logs one warning and must not take `b`'s subscription in its
    // place, as the count of 1 shows.
    EXPECT_FALSE(rig.recorder->release_capture_subscriber(a.id));
    EXPECT_EQ(log.lines_containing("release of an unknown capture subscriber").size(), 1u);
    EXPECT_EQ(rig.recorder->capture_subscriber_count(), 1u);
    // No take is subscribed here, and the call leaves `b` in place for the release that follows.
    EXPECT_EQ(rig.recorder->release_take_pcm_feed(), 2);
    EXPECT_TRUE(rig.recorder->release_capture_subscriber(b.id));
}

TEST(StreamingRecorder, TakeLedgerReplaysLightPlusShaping)
{
    StreamingRecorderRig rig;
    // Binding returns the take's ledger, so it can be filled without starting a capture.
    auto ledger = rig.recorder->bind_session_authority("take-1", rig.settings);
    ledger::OccurrenceIdentity const occurrence { "take-1", 1, 0, 16000 };
    ledger::ObservationIdentity const observation { ledger::ObservationProducer::Apple, 1, 1, occurrence };
    // with_lock passes on what the function returns, so the shaping result can be checked after
    // the lock is released.
    auto shaped = ledger->with_lock([&](ledger::AcousticLedger& l) {
        EXPECT_TRUE(l.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.0, 0 }).is_qualified());
        // The label is committed with the same raw text and occurrence that the shaping names
        // next; the shaped text then differs from it in case and punctuation alone.
        ledger::testing::ScriptedWordAdmission::commit_label(l, observation, "myślę że działa");
        return l.record_incremental_shaping("take-1", occurrence, "myślę że działa", "", "Myślę, że działa", 0, 1, false);
    });
    ASSERT_TRUE(shaped.has_value()) << shaped.error();
    EXPECT_EQ(shaped->shaped_text, "Myślę, że działa");
}

namespace palavo::streaming {
namespace {

// The production settings of a take read the runtime snapshot, and the
// recorder's take asks them for its Layer-1 decision.
TEST(SnapshotTakeSettings, TheRecordersTakeDecidesFromTheRuntimeSnapshot)
{
    TempDir dir;
    // Builds a snapshot ready for the cloud except for the key, which the caller supplies or
    // leaves out. Its settings and calibration paths lie in the temporary folder, and the values
    // that matter are set directly.
    auto snapshot_with = [&](std::optional<std::string> key) {
        auto inputs = std::make_shared<config::CapturedRuntimeInputs>(calibration::SealedEnergyCalibration::load(dir.path() / "energy-calibration.json"));
        inputs->settings_path = dir.path() / "settings.json";
        inputs->energy_calibration_path = dir.path() / "energy-calibration.json";
        auto snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(config::runtime_snapshot_from_captured(std::move(inputs)));
        snapshot->settings.asr_mode = "cloud";
        snapshot->settings.cloud_consent = "granted";
        snapshot->settings.seal_ledger_enabled = true;
        snapshot->config.stt_live_endpoint = "ws://127.0.0.1:9/live";
        snapshot->config.stt_live_api_key = std::move(key);
        snapshot->config.light_plus_sentence_pause_sec = 1.25f;
        snapshot->formatting_policy = config::FormattingPolicy::Smart;
        return snapshot;
    };
    // No snapshot gives no settings, and a start with null settings is refused.
    EXPECT_EQ(snapshot_take_settings(nullptr), nullptr);
    auto const snapshot = snapshot_with("gw-key-123456");
    auto const settings = snapshot_take_settings(snapshot);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->runtime_snapshot(), snapshot);
    EXPECT_EQ(settings->seal_ledger_enabled(), snapshot->seal_ledger_enabled());
    EXPECT_EQ(settings->apple_live_enabled(), snapshot->apple_live_enabled());
    // 1.25 has an exact binary form, so widening it from float to double loses nothing.
    EXPECT_DOUBLE_EQ(settings->light_plus_sentence_pause_sec(), 1.25);
    EXPECT_EQ(settings->formatting_policy(), config::FormattingPolicy::Smart);
    EXPECT_EQ(settings->layer1_decision().receipt_token(), "cloud:armed_default:inprocess");
    // The same mode, consent and endpoint without a key leave the layer disarmed.
    EXPECT_EQ(snapshot_take_settings(snapshot_with(std::nullopt))->layer1_decision().receipt_token(), "disarmed");

    StreamingRecorderRig rig;
    // Goes through the recorder's own snapshot binding instead of the rig's fake settings.
    rig.recorder->bind_session_snapshot("take-1", snapshot);
    rig.recorder->set_event_sink(rig.sink);
    EXPECT_TRUE(rig.recorder->seal_ledger_enabled());
    ASSERT_EQ(error_text(rig.recorder->start_event_session()), "ok");
    rig.speak(4);
    ASSERT_TRUE(rig.recorder->stop_and_discard_path());
    std::lock_guard lock(rig.session->mutex);
    // The token matches the one the settings gave above, so the decision reached the session
    // unchanged, and one entry means it was recorded once.
    EXPECT_EQ(rig.session->layer1_tokens, std::vector<std::string> { "cloud:armed_default:inprocess" });
}

} // namespace
} // namespace palavo::streaming
