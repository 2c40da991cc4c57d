// Conversation mode on the controller harness: the real recorder on the
// virtual Test Mic speaking espeak-ng sentences, the conversation engine on
// the scripted speech-model runtime.
#include "take_harness.h"

#include <palavo/controller/conversation_mode.h>
#include <palavo/conversation/conversation_engine.h>
#include <palavo/conversation/testing/scripted_runtime.h>
#include <palavo/testing/spoken.h>

#include <gmock/gmock.h>

#include <condition_variable>

namespace palavo::controller {
namespace {

using namespace harness;
using ::testing::HasSubstr;

// Sentences at 48 kHz, each followed by 1.5 s of silence.
std::vector<float> sentences_48k(std::vector<std::string> const& texts)
{
    std::vector<float> out;
    for (auto const& text : texts) {
        auto spoken = palavo::testing::spoken_samples(text, 48000, 72000);
        if (spoken.empty())
            return {};
        out.insert(out.end(), spoken.begin(), spoken.end());
    }
    return out;
}

// A gate a blocked thread waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open { false };
    int waiting { 0 };
    void pass()
    {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return open; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool reached()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return waiting > 0; });
    }
};

class ConversationModeTest : public TakeStartTest {
protected:
    ConversationModeTest()
    {
        models = dir.path() / "models";
        auto config = conversation::MoshiConfig::defaults_in(models);
        fs::create_directories(config.lm_model_path.parent_path());
        fs::create_directories(config.mimi_model_path.parent_path());
        palavo::testing::write_file(config.lm_model_path, "weights");
        palavo::testing::write_file(config.mimi_model_path, "weights");
        fs::create_directories(dir.path() / "data" / "takes");
    }
    ~ConversationModeTest() override
    {
        step_gate.release();
        play_gate.release();
    }

    std::function<Result<std::unique_ptr<streaming::StreamingRecorder>>()> speaking_mic(std::vector<float> speech)
    {
        auto mic = std::make_shared<audio_devices::VirtualInputDevice>("Test Mic",
            audio_devices::VirtualSource::from_samples(std::move(speech), 48000, 1), audio_devices::VirtualPace { .speed = 2.0, .buffer_frames = 1920 });
        auto takes = dir.path() / "data" / "takes";
        return [mic, takes] { return recorder_on(mic, takes); };
    }

    ConversationModeDeps mode_deps()
    {
        ConversationModeDeps m;
        m.create_engine = [this] {
            return conversation::ConversationEngine::create(conversation::MoshiConfig::defaults_in(models),
                conversation::ConversationEngineDeps { std::make_shared<conversation::testing::ScriptedSpeechModelRuntime>(script), {} });
        };
        // A host without an output device: the player cannot open one.
        m.create_player = [] {
            return audio_devices::AudioPlayer::create(std::make_shared<audio_devices::VirtualHost>(audio_devices::VirtualHost::Devices {}));
        };
        m.play = [this](audio_devices::AudioPlayer& player, std::span<float const> samples, std::uint32_t rate) -> Result<void> {
            played_dummy = player.is_dummy();
            play_gate.pass();
            return player.play(samples, rate);
        };
        m.release_freed_heap = [this] { ++heap_releases; };
        return m;
    }

    std::shared_ptr<RecordingController> build_conversation(RecordingControllerDeps d, ConversationModeDeps m)
    {
        mode = std::make_shared<ConversationMode>(std::move(m));
        install_conversation_mode(d, mode);
        return build(std::move(d));
    }

    Result<void> gesture(std::shared_ptr<RecordingController> const& c, HotkeyAction action)
    {
        auto done = runtime_owner->handle().block_on(c->handle_hotkey_event(HotkeyInput { .hotkey_type = HotkeyType::Conversation, .action = action }));
        if (!done || !*done)
            return err("gesture did not finish");
        return std::move(**done);
    }

    bool recorder_active(RecordingController& c)
    {
        auto access = c.try_lock_recorder();
        return access && access->recorder && access->recorder->recorder().is_active();
    }

    std::size_t takes_left() const
    {
        std::size_t n = 0;
        for (auto const& entry : fs::directory_iterator(dir.path() / "data" / "takes"))
            n += entry.is_regular_file();
        return n;
    }

    fs::path models;
    std::shared_ptr<conversation::testing::ScriptedRuntimeScript> script = std::make_shared<conversation::testing::ScriptedRuntimeScript>();
    std::shared_ptr<ConversationMode> mode;
    Gate step_gate;
    Gate play_gate;
    std::atomic<bool> played_dummy { false };
    std::atomic<int> heap_releases { 0 };
};

TEST_F(ConversationModeTest, RefusedStartsStayIdleInTheirOrder)
{
    struct Case {
        char const* name;
        std::function<void(RecordingControllerDeps&, ConversationModeDeps&)> tune;
        bool close_admission;
        std::string error;
    };
    std::vector<Case> const cases {
        { "an open agent channel (refused first, even with admission closed)",
            [](RecordingControllerDeps& d, ConversationModeDeps&) {
                d.refuse_exclusive_while_agent_channel_open = [](std::string_view label) -> Result<void> {
                    return err("agent channel 1 is open; {} needs the microphone alone", label);
                };
                d.open_channel_count = [] { return std::size_t { 1 }; };
            },
            true, "agent channel 1 is open; conversation mode needs the microphone alone" },
        { "admission closed", [](RecordingControllerDeps&, ConversationModeDeps&) { }, true, "conversation capture admission unavailable" },
        { "channels still in the table",
            [](RecordingControllerDeps& d, ConversationModeDeps& m) {
                d.open_channel_count = [] { return std::size_t { 2 }; };
                m.open_channel_digits = [] { return std::vector<std::uint8_t> { 1, 3 }; };
            },
            false, "capture admission refused: agent channels active on digits [1, 3]" },
        { "no recorder",
            [](RecordingControllerDeps& d, ConversationModeDeps&) {
                d.recorder_factory = []() -> Result<std::unique_ptr<streaming::StreamingRecorder>> { return err("no device"); };
            },
            false, "Conversation-start: streaming recorder unavailable" },
        // The product's own engine: no speech-model runtime exists on this platform.
        { "no speech-model runtime",
            [](RecordingControllerDeps&, ConversationModeDeps& m) { m.create_engine = ConversationModeDeps::defaults().create_engine; }, false,
            std::string(conversation::no_speech_model_runtime) },
        { "missing model files",
            [this](RecordingControllerDeps&, ConversationModeDeps&) { fs::remove_all(models); }, false,
            fmt::format("Moshi model not found at: {}. Run scripts/download-moshi.sh", (models / "moshiko-q8" / "model.q8.gguf").string()) },
    };
    for (auto const& c : cases) {
        auto d = deps();
        auto m = mode_deps();
        c.tune(d, m);
        auto controller = build_conversation(std::move(d), std::move(m));
        if (c.close_admission)
            controller->request_capture_shutdown();
        auto events = controller->subscribe_events();
        auto started = gesture(controller, HotkeyAction::Down);
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error().to_string(), c.error) << c.name;
        EXPECT_EQ(controller->current_state(), State::IDLE) << c.name;
        EXPECT_TRUE(state_changes(events).empty()) << c.name;
        EXPECT_EQ(controller->conversation_generation.load(), 0u) << c.name;
    }
    EXPECT_TRUE(log->mentions("ConversationEngine init failed: Moshi model not found at: "));
}

TEST_F(ConversationModeTest, ASilentPlayerAnswersSkipsAnOverlapAndTheReleaseStopsIt)
{
    auto speech = sentences_48k({ "hello there, how are you today", "tell me something about the weather" });
    ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are part of the test material";
    auto d = deps();
    d.recorder_factory = speaking_mic(std::move(speech));
    auto c = build_conversation(std::move(d), mode_deps());
    auto events = c->subscribe_events();

    ASSERT_TRUE(gesture(c, HotkeyAction::Down));
    EXPECT_EQ(c->current_state(), State::CONVERSATION);
    EXPECT_TRUE(log->mentions("AudioPlayer init failed, using dummy: No audio output device available"));
    EXPECT_TRUE(log->mentions("Starting conversation session generation 1"));
    ASSERT_TRUE(eventually([&] { return log->mentions("Conversation mode: recording at 48000Hz"); })) << log->text();

    // The first answer plays (held at the player); the second arrives meanwhile.
    ASSERT_TRUE(play_gate.reached()) << log->text();
    EXPECT_TRUE(played_dummy.load());
    auto const playing = log->lines_containing("Playing response: ");
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_THAT(playing[0], HasSubstr("s @ 24000Hz)"));
    ASSERT_TRUE(eventually([&] { return log->mentions("Skipping response - playback already active"); })) << log->text();
    EXPECT_EQ(log->count("Playing response: "), 1u) << "skipped, not queued";
    play_gate.release();

    ASSERT_TRUE(gesture(c, HotkeyAction::Up));
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_TRUE(log->mentions("Recorder stopped in stop_conversation_mode"));
    EXPECT_TRUE(log->mentions("Conversation task finished cleanly"));
    EXPECT_TRUE(log->mentions("Conversation audio loop ended (gen 1)"));
    EXPECT_TRUE(log->mentions("STATE TRANSITION: CONVERSATION → IDLE"));
    EXPECT_FALSE(recorder_active(*c));
    EXPECT_EQ(takes_left(), 0u) << "a conversation keeps no recording";
    EXPECT_GE(heap_releases.load(), 1);
    auto changes = state_changes(events);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].current, "conversation");
    EXPECT_EQ(changes[1].current, "idle");
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->restores, 1u) << "the stop resets the engine";
}

TEST_F(ConversationModeTest, AHungLoopNeitherBlocksTheStopNorDisturbsTheNextConversation)
{
    auto speech = sentences_48k({ "hello there, how are you today" });
    ASSERT_FALSE(speech.empty());
    script->before_step = [this] { step_gate.pass(); };
    auto d = deps();
    d.recorder_factory = speaking_mic(std::move(speech));
    auto m = mode_deps();
    m.stop_wait = 100ms;
    auto c = build_conversation(std::move(d), std::move(m));

    ASSERT_TRUE(gesture(c, HotkeyAction::Down));
    ASSERT_TRUE(step_gate.reached()) << log->text();
    ASSERT_TRUE(gesture(c, HotkeyAction::Up));
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_TRUE(log->mentions("Conversation task timeout - task will be aborted"));
    EXPECT_FALSE(recorder_active(*c));

    ASSERT_TRUE(gesture(c, HotkeyAction::Down));
    EXPECT_TRUE(log->mentions("Starting conversation session generation 2"));
    ASSERT_TRUE(eventually([&] { return log->count("Conversation mode: recording at 48000Hz") == 2; })) << log->text();
    step_gate.release();
    ASSERT_TRUE(eventually([&] { return log->mentions("Loop cleanup skipped: new session started (my_gen=1, current_gen=2)"); })) << log->text();
    EXPECT_TRUE(recorder_active(*c)) << "the old loop leaves the new conversation's recorder running";
    EXPECT_EQ(c->current_state(), State::CONVERSATION);

    ASSERT_TRUE(gesture(c, HotkeyAction::Up));
    EXPECT_TRUE(log->mentions("Conversation task finished cleanly"));
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_FALSE(recorder_active(*c));
}

} // namespace
} // namespace palavo::controller
