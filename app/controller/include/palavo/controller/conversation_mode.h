// Conversation mode: while the conversation key is held the microphone
// feeds the conversation engine and its spoken answers play back. No take
// is made: no capture lease, no transcript bus, nothing archived.
//
//   auto mode = std::make_shared<ConversationMode>(ConversationModeDeps::defaults());
//   install_conversation_mode(deps, mode);      // the controller's start/stop steps
//
// The engine and the player are made on the first start and reused by later
// conversations. The audio loop runs on the blocking pool; the recorder's
// callback only offers chunks to a bounded channel and never waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <palavo/audio_devices/audio_output.h>
#include <palavo/base/error.h>
#include <palavo/controller/recording_controller.h>

namespace palavo::conversation {
class ConversationEngine;
}

namespace palavo::controller {

struct ConversationModeDeps {
    // The engine with the default configuration (created, not yet initialised).
    std::function<Result<std::unique_ptr<conversation::ConversationEngine>>()> create_engine;
    // The default output device's player.
    std::function<Result<audio_devices::AudioPlayer>()> create_player;
    // Plays one answer (blocking); the player's own play by default.
    std::function<Result<void>(audio_devices::AudioPlayer&, std::span<float const> samples, std::uint32_t rate)> play;
    // Open agent-channel digits, for the refusal text.
    std::function<std::vector<std::uint8_t>()> open_channel_digits;
    std::function<void()> release_freed_heap;
    std::function<std::chrono::steady_clock::time_point()> clock;
    // How long the stop waits for the loop.
    std::chrono::milliseconds stop_wait { 3000 };
    std::chrono::milliseconds chunk_wait { 50 };
    std::chrono::milliseconds response_interval { 100 };
    std::size_t chunk_capacity { 100 };

    static ConversationModeDeps defaults();
};

class ConversationMode : public std::enable_shared_from_this<ConversationMode> {
public:
    explicit ConversationMode(ConversationModeDeps deps);
    ~ConversationMode();

    // A conversation Down while IDLE.
    boost::asio::awaitable<Result<void>> start(std::shared_ptr<RecordingController> controller);
    // A conversation Up while CONVERSATION.
    boost::asio::awaitable<Result<void>> stop(std::shared_ptr<RecordingController> controller);

    bool has_engine() const;
    bool has_player() const;

    struct Shared;

private:
    struct LoopContext;
    static void conversation_audio_loop(LoopContext context);

    ConversationModeDeps m_deps;
    std::shared_ptr<Shared> m_shared;
};

// Points the controller's conversation steps at `mode`.
void install_conversation_mode(RecordingControllerDeps& deps, std::shared_ptr<ConversationMode> mode);

} // namespace palavo::controller
