// A take through the real streaming recorder: captured on a virtual
// microphone, closed, settled and retained, as the stop path does it.
#include <palavo/take_stop/session_audio_retention.h>
#include <palavo/take_stop/terminal_settlement.h>

#include <palavo/audio_devices/virtual_device.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/streaming/streaming_recorder.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "retention_fixture.h"

using namespace palavo;
using namespace palavo::controller;
using namespace std::chrono_literals;
namespace retention = palavo::state::retention;
using palavo::controller::testing::FakeEncoder;
using palavo::controller::testing::noon;

namespace {

std::string const& id = palavo::controller::testing::take_id;

// The take's settings: the live session's own completion ends the take.
struct DirectSettings final : streaming::TakeSettings {
    bool apple_live_enabled() const override { return true; }
    bool seal_ledger_enabled() const override { return false; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Off; }
    streaming::Layer1Decision layer1_decision() const override { return streaming::Layer1Decision::disarmed("apple_only"); }
};

struct PublishingSink final : pipeline::EventSink {
    void on_event(pipeline::EngineEvent const&) override { }
    pipeline::PresentationWait wait_presentation_published(std::string_view, std::uint64_t) override
    {
        // The wait is ready at once, so the stop path does not block on a presentation that nobody
        // publishes in this test.
        return pipeline::ready_presentation_wait({});
    }
};

// The live session's stand-in: hears the take to its end, writes the words,
// signals its finals and waits for the finalised WAV.
streaming::LiveSessionServices live_session(std::string words)
{
    streaming::LiveSessionServices services;
    services.record_replay_card = [](streaming::LiveSessionInputs const&) { };
    // The words are captured by value because the recorder runs this callback after live_session
    // has returned.
    services.run_session = [words](streaming::LiveSessionInputs inputs) -> Result<void> {
        // Drains the feed until recv yields nothing more, so the words are not written before the
        // take's audio has ended.
        while (inputs.feed->recv()) {
        }
        {
            // The inner block releases the lock before the finals are signalled. The text is then
            // already in place for whoever wakes up, and the mutex is free.
            std::lock_guard lock(inputs.transcript_buffer->mutex);
            inputs.transcript_buffer->text = words;
        }
        inputs.live_finals.set_value();
        (void)inputs.finalized_archive->recv_for(10s);
        return {};
    };
    return services;
}

// If stat fails, the zero-initialised struct makes this return 0 besides recording the failed
// expectation.
ino_t inode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

} // namespace

// Follows one take through the stop path in its real order: open the lease, record, close, settle,
// retain, finish the lease. Each step uses the files or values of the one before it, so the steps
// cannot be swapped.
TEST(RecordedTake, HoldTakeIsSettledRetainedAliasedAndItsLeaseFinished)
{
    palavo::testing::TempDir dir;
    palavo::controller::testing::InlineRetention inline_retention;
    auto const config_dir = dir / "config";
    auto const takes = config_dir / "takes";
    fs::create_directories(takes);

    auto mic = std::make_shared<audio_devices::ManualInputDevice>("Test Mic",
        audio_devices::StreamConfig { .sample_rate = 48000, .channels = 1, .buffer_frames = 480, .format = audio_devices::SampleFormat::f32 });
    audio_devices::RecorderDeps recorder_deps;
    recorder_deps.host = std::make_shared<audio_devices::VirtualHost>(
        audio_devices::VirtualHost::Devices { .inputs = { mic }, .default_input = mic, .default_output = nullptr, .fallback = nullptr });
    // No preferred device is named, which leaves the host's default input; that is the same
    // virtual microphone.
    recorder_deps.input_preference = [] { return std::optional<std::string> {}; };
    recorder_deps.takes_dir = [takes] { return Result<fs::path>(takes); };
    auto recorder_config = audio_devices::RecorderConfig::defaults();
    recorder_config.auto_silence = false;
    streaming::StreamingRecorderDeps deps;
    deps.live_session = live_session("hello there");
    // Shares the directory callback between both sets of dependencies. It has to be copied here,
    // because recorder_deps is moved away in the next statement.
    deps.takes_dir = recorder_deps.takes_dir;
    auto recorder = MUST(streaming::StreamingRecorder::create(std::move(deps), recorder_config, std::move(recorder_deps)));

    // The lease is opened before any audio exists, so that the files made later can be entered
    // under this take.
    ASSERT_TRUE(retention::begin_capture(config_dir, id, config::AudioRetention::Forever));
    recorder->bind_session_authority(id, std::make_shared<DirectSettings>());
    recorder->set_event_sink(std::make_shared<PublishingSink>());
    ASSERT_TRUE(recorder->start_event_session());
    // 480 mono samples at 48 kHz are 10 ms, so 200 pushes give 96,000 samples.
    std::vector<float> chunk(480, 0.1f);
    for (int i = 0; i < 200; ++i) // two seconds
        ASSERT_TRUE(mic->push(chunk));
    bool const had_capture = recorder->close_capture();
    recorder->detach_closed_take(had_capture);
    auto closed = recorder->take_closed_take();
    ASSERT_TRUE(closed);

    FakeEncoder encoder;
    auto runtime = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    // The encoder is passed by address and has to outlive the settlement and the retention below,
    // which reuses the same retention settings.
    TerminalSettlementDeps settlement { runtime->handle(), { config_dir, noon, &encoder } };
    auto handle = runtime->handle();
    auto stop = handle.block_on(try_stop_closed_take_for_terminal(settlement, std::move(*closed), id + ":stopping"));
    // Success has layers: the runtime finished the call, the closed take yielded a terminal value,
    // and that value's own result holds the text.
    ASSERT_TRUE(stop && *stop);
    auto& terminal = **stop;
    ASSERT_TRUE(terminal.result) << terminal.result.error().to_string();
    EXPECT_EQ(*terminal.result, "hello there");
    EXPECT_FALSE(terminal.unsettled);
    ASSERT_TRUE(terminal.audio_path);
    EXPECT_EQ(terminal.audio_path->parent_path(), takes);
    // The stop ran under the id with ":stopping" appended, yet the truth record carries the plain
    // take id, and so do the session file names below.
    EXPECT_EQ(terminal.truth.session_id, id);

    auto archived = handle.block_on(retain_session_audio(handle, settlement.retention, id + ":stopping", *terminal.audio_path,
        state::SessionTranscriptArchive::from_committed(*terminal.result), terminal.truth));
    ASSERT_TRUE(archived && *archived);
    auto const day = config_dir / "transcriptions" / "2026-12-16";
    // The name combines the time from noon (123456), a slug of the text ("hello there" becomes
    // hello-there) and the raw marker.
    EXPECT_EQ(**archived, day / "123456_hello-there_raw.txt");
    EXPECT_TRUE(fs::is_regular_file(day / "123456_hello-there_raw.m4a"));
    auto const session_wav = config_dir / "sessions" / (id + ".wav");
    // Equal inodes mean that the session WAV is a hard link to the file in takes, so the audio is
    // not stored twice.
    EXPECT_EQ(inode_of(session_wav), inode_of(*terminal.audio_path));
    // The link targets are relative to config_dir, so the aliases still resolve if the whole
    // directory is moved.
    EXPECT_EQ(fs::read_symlink(config_dir / "last_session.wav"), fs::path("sessions") / (id + ".wav"));
    EXPECT_EQ(fs::read_symlink(config_dir / "last_session.wav.truth.json"), fs::path("sessions") / (id + ".wav.truth.json"));

    // The take's end finishes its lease: the receipt names every file, in order.
    retention::finish_capture(config_dir, id);
    auto receipt = retention::Receipt::parse(palavo::testing::read_file(config_dir / "sessions" / (id + ".audio-retention.json")));
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    // Two names of the one WAV, the encoded audio and two truth files. The transcript .txt itself
    // is not listed; only its truth file is.
    ASSERT_EQ(receipt->files.size(), 5u);
    EXPECT_EQ(receipt->files[0].relative, "takes/" + terminal.audio_path->filename().string());
    EXPECT_EQ(receipt->files[1].relative, "sessions/" + id + ".wav");
    EXPECT_EQ(receipt->files[2].relative, "transcriptions/2026-12-16/123456_hello-there_raw.m4a");
    EXPECT_EQ(receipt->files[3].relative, "sessions/" + id + ".wav.truth.json");
    EXPECT_EQ(receipt->files[4].relative, "transcriptions/2026-12-16/123456_hello-there_raw.txt.truth.json");
    EXPECT_FALSE(receipt->retry_protected);
    // After finish_capture no open lease is left for this id; the receipt is what remains of it.
    EXPECT_FALSE(retention::capture(config_dir, id));
}
