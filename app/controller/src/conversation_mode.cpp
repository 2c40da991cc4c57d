/*
 * Runs a spoken conversation in which the microphone feeds an engine while its replies are played.
 * start checks admission, builds the engine and player if they are missing, and launches
 * conversation_audio_loop on a blocking worker. The recorder callback passes samples through a
 * channel to that loop, which feeds the engine and polls it for responses. stop raises the stop
 * flag, closes the capture, waits a limited time for the loop and resets the engine. A generation
 * number tells each loop whether its conversation is still the current one, and the engine and
 * player are kept between conversations.
 */
#include <palavo/controller/conversation_mode.h>

#include <palavo/agent_channel/channels.h>
#include <palavo/audio/pcm_channel.h>
#include <palavo/base/log.h>
#include <palavo/conversation/conversation_engine.h>
#include <palavo/memory_relief/memory_relief.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/ranges.h>

namespace palavo::controller {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "palavo::controller";
// Responses are played at this rate, which is independent of the recorder's own rate.
constexpr std::uint32_t answer_rate = conversation::model_sample_rate;

// Stops the capture and drops what it recorded: a conversation keeps no
// audio, and a capture left unfinalised would refuse the next take's start.
void stop_conversation_capture(streaming::StreamingRecorder& recorder)
{
    auto& device = recorder.recorder();
    (void)device.close_capture();
    if (auto closed = device.detach_closed_spill()) {
        // The path is taken before the spill is finalised, because the file is removed by name
        // afterwards.
        auto const path = closed->spill.path();
        (void)closed->spill.finalize();
        // With an error code the removal does not throw on a filesystem error, so stopping goes on
        // even if the file cannot be deleted.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

} // namespace

// The engine behind its mutex, and the player, shared with the loop.
struct ConversationMode::Shared {
    // Guards the engine pointer and is held for the whole of each engine step, so waiting for it
    // can take long.
    std::mutex engine_mutex;
    std::unique_ptr<conversation::ConversationEngine> engine;
    // A stop that found the engine busy (a step that does not end) leaves
    // the reset to whoever takes the engine next.
    std::atomic<bool> reset_pending { false };
    // Set once the engine exists, so that a start never waits behind a step
    // that holds the engine.
    std::atomic<bool> engine_made { false };
    // Separate from the engine's mutex, so looking up the player does not wait for an engine step.
    std::mutex player_mutex;
    std::shared_ptr<audio_devices::AudioPlayer> player;
};

// What one run of the loop needs. The controller is held weakly so that a running loop does not
// keep it alive; the loop takes a strong pointer where it needs one and ends when that fails.
struct ConversationMode::LoopContext {
    std::weak_ptr<RecordingController> controller;
    std::shared_ptr<Shared> shared;
    // Points into the owner's m_deps, so it is valid only while `owner` holds the
    // ConversationMode.
    ConversationModeDeps const* deps;
    std::shared_ptr<ConversationMode> owner;
    // The number start drew for this conversation, compared with the controller's counter to
    // notice a newer one.
    std::uint64_t generation { 0 };
};

ConversationModeDeps ConversationModeDeps::defaults()
{
    ConversationModeDeps deps;
    deps.create_engine = [] { return conversation::ConversationEngine::create(conversation::MoshiConfig::defaults()); };
    deps.create_player = [] { return audio_devices::AudioPlayer::create(); };
    deps.play = [](audio_devices::AudioPlayer& player, std::span<float const> samples, std::uint32_t rate) { return player.play(samples, rate); };
    // Empty: the digits are read from the controller's channel table.
    deps.open_channel_digits = [] { return std::vector<std::uint8_t> {}; };
    deps.release_freed_heap = [] { memory_relief::release_freed_heap(); };
    deps.clock = [] { return std::chrono::steady_clock::now(); };
    return deps;
}

// Replaces each empty callable with its default, so the other methods can call them without a
// check. A caller may therefore set only those it wants to change.
ConversationMode::ConversationMode(ConversationModeDeps deps)
    : m_deps(std::move(deps))
    , m_shared(std::make_shared<Shared>())
{
    auto base = ConversationModeDeps::defaults();
    auto const fill = [](auto& field, auto& fallback) {
        if (!field)
            field = std::move(fallback);
    };
    fill(m_deps.create_engine, base.create_engine);
    fill(m_deps.create_player, base.create_player);
    fill(m_deps.play, base.play);
    fill(m_deps.open_channel_digits, base.open_channel_digits);
    fill(m_deps.release_freed_heap, base.release_freed_heap);
    fill(m_deps.clock, base.clock);
}

ConversationMode::~ConversationMode() = default;

// Reads the atomic flag rather than the pointer, so it does not wait for a step that holds the
// engine.
bool ConversationMode::has_engine() const { return m_shared->engine_made.load(); }

bool ConversationMode::has_player() const
{
    std::lock_guard lock(m_shared->player_mutex);
    return m_shared->player != nullptr;
}

// Every refusal comes before the state changes, so a rejected start leaves the controller in its
// earlier state. An engine or player already built by then is kept for the next attempt.
asio::awaitable<Result<void>> ConversationMode::start(std::shared_ptr<RecordingController> c)
{
    if (auto refused = c->deps().refuse_exclusive_while_agent_channel_open("conversation mode"); !refused)
        co_return std::unexpected(std::move(refused.error()));
    // Held until the coroutine ends, also across the wait for the models, so that two starts
    // cannot both find the controller idle and go on.
    auto start_guard = co_await c->start_lock.lock();
    if (c->capture_admission_closed->load() || c->current_state() != State::IDLE)
        co_return err("conversation capture admission unavailable");
    if (c->deps().open_channel_count() > 0) {
        // Digits from the injected callable win; the controller's channel table is read only when
        // that list is empty. They serve the error text, since the refusal is already decided.
        auto digits = m_deps.open_channel_digits();
        if (digits.empty() && c->agent_channels)
            digits = agent_channel::digits_of(c->agent_channels->open_digits.load());
        co_return err("capture admission refused: agent channels active on digits {}", digits);
    }
    if (!c->has_recorder())
        co_return std::unexpected(RecordingController::recorder_unavailable_error("Conversation-start"));

    log::info(log_target, "Starting conversation mode (Moshi full-duplex)");
    // The blocking job needs its own share in this object, as it may outlast the caller. This
    // requires that the object is owned by a shared_ptr.
    auto self = shared_from_this();
    // Loading the models and opening the output device block: the pool does it.
    auto prepared = c->runtime().spawn_blocking([self]() -> Result<void> {
        auto& shared = *self->m_shared;
        // The flag is tested without the mutex, then the pointer again under it: the first avoids
        // waiting for a busy engine, the second avoids building two.
        if (!shared.engine_made.load()) {
            std::lock_guard lock(shared.engine_mutex);
            if (!shared.engine) {
                log::info(log_target, "Lazy-initializing ConversationEngine...");
                auto engine = self->m_deps.create_engine();
                if (!engine) {
                    log::error(log_target, "Failed to create ConversationEngine: {}", engine.error());
                    return std::unexpected(std::move(engine.error()));
                }
                if (auto ready = (*engine)->init(); !ready) {
                    log::error(log_target, "ConversationEngine init failed: {}", ready.error());
                    return std::unexpected(std::move(ready.error()));
                }
                // Stored only after init succeeded. A failed attempt leaves the pointer empty and
                // the flag false, so the next start tries again.
                shared.engine = std::move(*engine);
                shared.engine_made.store(true);
                log::info(log_target, "ConversationEngine initialized successfully");
            }
        }
        std::lock_guard lock(shared.player_mutex);
        if (!shared.player) {
            log::info(log_target, "Lazy-initializing AudioPlayer...");
            auto player = self->m_deps.create_player();
            if (!player) {
                // A missing output device does not stop the conversation. The dummy then stays in
                // place, and later starts do not try to open a real player again.
                log::warn(log_target, "AudioPlayer init failed, using dummy: {}", player.error());
                shared.player = std::make_shared<audio_devices::AudioPlayer>(audio_devices::AudioPlayer::dummy());
            } else {
                shared.player = std::make_shared<audio_devices::AudioPlayer>(std::move(*player));
                log::info(log_target, "AudioPlayer initialized");
            }
        }
        return {};
    });
    if (!prepared)
        co_return err("{}", prepared.error().message);
    // Two layers of result: the outer one tells whether the job finished, the inner one whether
    // the engine could be prepared.
    auto ready = co_await (*prepared).join();
    if (!ready)
        co_return err("conversation start cancelled");
    if (!*ready)
        co_return std::unexpected(std::move(ready->error()));

    c->conversation_stop.store(false);
    // fetch_add returns the old value, so a counter at 4 gives this conversation number 5. A loop
    // still running as number 4 then finds itself outdated, although the stop flag has been
    // lowered again.
    auto const generation = c->conversation_generation.fetch_add(1) + 1;
    log::info(log_target, "Starting conversation session generation {}", generation);
    // Set before the loop is launched, because the loop's cleanup returns the state to IDLE only
    // if it finds CONVERSATION.
    c->set_state(State::CONVERSATION);
    log::info(log_target, "STATE TRANSITION: IDLE → CONVERSATION");

    LoopContext context { c, m_shared, &m_deps, self, generation };
    auto task = c->runtime().spawn_blocking([context = std::move(context)]() mutable { conversation_audio_loop(std::move(context)); });
    if (!task) {
        c->set_state(State::IDLE);
        co_return err("conversation task could not start: {}", task.error().message);
    }
    // Kept so that stop can wait for the loop to end.
    c->conversation_task.set(std::move(*task));
    co_return Result<void> {};
}

// Opens the capture, alternates between feeding and polling the engine, then cleans up if the
// conversation is still its own. It blocks on locks and on the channel, so it has to run on a
// blocking worker.
void ConversationMode::conversation_audio_loop(LoopContext context)
{
    auto const my_gen = context.generation;
    auto const& deps = *context.deps;
    log::info(log_target, "Conversation audio loop started (generation {})", my_gen);
    auto [sender, chunks] = audio::make_pcm_channel(deps.chunk_capacity);
    // Shared with the playback jobs, which are detached and can outlive this function.
    auto playback_active = std::make_shared<std::atomic<bool>>(false);

    // Both tests are needed: the flag ends this conversation, but the next start lowers it, and
    // from then on only the generation differs.
    auto const current = [&](RecordingController& c) { return !c.conversation_stop.load() && c.conversation_generation.load() == my_gen; };
    auto const lock_recorder = [](RecordingController& c) -> std::optional<RecordingController::RecorderAccess> {
        auto locked = c.runtime().block_on(c.lock_recorder());
        if (!locked || !*locked)
            return std::nullopt;
        return std::move(**locked);
    };

    std::uint32_t rate = 0;
    {
        auto c = context.controller.lock();
        if (!c)
            return;
        // The access is held through the check and the device start. stop raises its flag before
        // it takes the same lock, so either the check sees the flag or stop finds a started device
        // and closes it.
        auto access = lock_recorder(*c);
        if (!access || !access->recorder) {
            log::warn(log_target, "Conversation mode unavailable: {}", RecordingController::recorder_unavailable_error("Conversation").message());
            return;
        }
        // A stop that came first already stopped the recorder; starting it now would leave it running.
        if (!current(*c)) {
            log::info(log_target, "Conversation audio loop ended (gen {})", my_gen);
            return;
        }
        auto& device = access->recorder->recorder();
        // The result is ignored so that the audio callback can go on when a chunk is not accepted.
        // The callback keeps its own copy of the sender, and the loop gives up its own after this
        // block.
        device.set_callback([sender = sender](std::span<float const> mono) { (void)sender.try_send(mono); });
        if (auto started = device.start(); !started) {
            log::error(log_target, "Failed to start recorder for conversation: {}", started.error());
            deps.release_freed_heap();
            return;
        }
        rate = device.native_rate();
        // The engine needs the input rate with every chunk. The device is already running here, so
        // the capture has to be closed before leaving.
        if (rate == 0) {
            log::error(log_target, "Conversation mode aborted: {}", "the recorder reports no sample rate");
            stop_conversation_capture(*access->recorder);
            return;
        }
        log::info(log_target, "Conversation mode: recording at {}Hz", rate);
    }
    { auto dropped = std::move(sender); }

    auto& shared = *context.shared;
    auto last_response_check = deps.clock();
    // Each use of the engine goes through here, so a reset left over by an earlier stop is done
    // before new audio or a response is handled. The exchange clears the request, so it is carried
    // out once.
    auto const with_engine = [&](auto&& body) {
        std::lock_guard lock(shared.engine_mutex);
        if (shared.reset_pending.exchange(false) && shared.engine)
            shared.engine->reset();
        if (shared.engine)
            body(*shared.engine);
    };
    for (;;) {
        {
            auto c = context.controller.lock();
            if (!c || !current(*c))
                break;
        }
        // The wait is limited, so the loop notices a stop even when no audio arrives.
        if (auto chunk = chunks->recv_for(deps.chunk_wait)) {
            with_engine([&](conversation::ConversationEngine& engine) {
                if (auto processed = engine.process_audio_any_rate(*chunk, rate); !processed)
                    log::warn(log_target, "ConversationEngine.process_audio error: {}", processed.error());
            });
        }
        auto const now = deps.clock();
        // Audio is fed on every pass, but responses are polled at most once per interval: with 100
        // ms and a chunk every 20 ms, on about every fifth chunk.
        if (now - last_response_check < deps.response_interval)
            continue;
        last_response_check = now;
        {
            // A loop that outlived its conversation must not answer into the next one.
            auto c = context.controller.lock();
            if (!c || !current(*c))
                break;
        }
        std::optional<std::vector<float>> response;
        with_engine([&](conversation::ConversationEngine& engine) { response = engine.get_response(); });
        if (!response)
            continue;
        // The response has already been taken from the engine, so it is dropped here, not queued
        // for later.
        if (playback_active->load()) {
            log::debug(log_target, "Skipping response - playback already active");
            continue;
        }
        log::info(log_target, "Playing response: {} samples ({:.2f}s @ {}Hz)", response->size(),
            static_cast<double>(response->size()) / answer_rate, answer_rate);
        std::shared_ptr<audio_devices::AudioPlayer> player;
        {
            // Only the pointer is copied under the lock; the playback itself runs without it.
            std::lock_guard lock(shared.player_mutex);
            player = shared.player;
        }
        auto c = context.controller.lock();
        if (!c || !player)
            break;
        // The guard clears the flag however the playback ends, also when the job never runs.
        auto guard = std::make_shared<AtomicFlagGuard>(playback_active);
        // The job owns all it uses, including a copy of the play callable, because it can still be
        // running when the loop and its context are gone.
        auto playback = c->runtime().spawn_blocking([guard, player, play = deps.play, samples = std::move(*response)] {
            if (auto played = play(*player, samples, answer_rate); !played)
                log::warn(log_target, "AudioPlayer.play error: {}", played.error());
        });
        // Nobody waits for the playback, so the loop keeps feeding the microphone to the engine
        // meanwhile.
        if (playback)
            playback->detach();
    }

    auto c = context.controller.lock();
    if (!c) {
        log::info(log_target, "Conversation audio loop ended (gen {})", my_gen);
        return;
    }
    auto const current_gen = c->conversation_generation.load();
    if (current_gen != my_gen) {
        // The recorder belongs to the new conversation now: leave it running.
        log::info(log_target, "Loop cleanup skipped: new session started (my_gen={}, current_gen={})", my_gen, current_gen);
    } else {
        if (auto access = lock_recorder(*c); access && access->recorder)
            stop_conversation_capture(*access->recorder);
        // If something else has already changed the state, it is left alone.
        if (c->current_state() == State::CONVERSATION) {
            c->conversation_stop.store(true);
            c->set_state_with_broadcast(State::IDLE);
            deps.release_freed_heap();
            log::warn(log_target, "Loop cleanup: conversation ended unexpectedly (gen {})", my_gen);
        }
    }
    log::info(log_target, "Conversation audio loop ended (gen {})", my_gen);
}

// Ends the conversation in a fixed order: flag, recorder, loop, engine, state. The state turns
// IDLE last, so start refuses a new conversation until the others are done or given up on.
asio::awaitable<Result<void>> ConversationMode::stop(std::shared_ptr<RecordingController> c)
{
    log::info(log_target, "Stopping conversation mode");
    c->conversation_stop.store(true);
    {
        // The access is released at the end of this block, before the wait for the loop. The
        // loop's cleanup locks the recorder as well, and would otherwise hold up that wait until
        // its deadline.
        auto access = co_await c->lock_recorder();
        if (!access.recorder) {
            log::warn(log_target, "stop_conversation_mode: recorder unavailable during stop");
        } else {
            // The raw pointer is valid in the job because the access stays alive until the join
            // returns.
            auto* recorder = access.recorder;
            if (auto stopping = c->runtime().spawn_blocking([recorder] { stop_conversation_capture(*recorder); }))
                (void)co_await (*stopping).join();
            log::info(log_target, "Recorder stopped in stop_conversation_mode");
        }
    }
    // Taking the task out leaves the slot empty, so another stop does not join it a second time.
    if (auto task = c->conversation_task.exchange(std::nullopt)) {
        asio::steady_timer deadline(co_await asio::this_coro::executor, m_deps.stop_wait);
        // Continues with whichever ends first: index 0 is the loop, index 1 the deadline. A loop
        // held up in an engine step can outlast the deadline, and leaves at its next check of the
        // flag or generation.
        auto finished = co_await ((*task).join() || deadline.async_wait(asio::use_awaitable));
        if (finished.index() == 1)
            log::warn(log_target, "Conversation task timeout - task will be aborted");
        else if (!std::get<0>(finished))
            log::warn(log_target, "Conversation task panicked: {}", "task cancelled");
        else
            log::info(log_target, "Conversation task finished cleanly");
    }
    {
        // Only tries the lock, because waiting for a long step would block the thread that runs
        // this coroutine.
        std::unique_lock lock(m_shared->engine_mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            m_shared->reset_pending.store(true);
            log::warn(log_target, "Conversation engine busy in a step; its reset waits for the step to end");
        } else if (m_shared->engine) {
            m_shared->engine->reset();
        }
    }
    c->set_state(State::IDLE);
    m_deps.release_freed_heap();
    log::info(log_target, "STATE TRANSITION: CONVERSATION → IDLE");
    co_return Result<void> {};
}

// Both callables share ownership of the mode, so it lives at least as long as either of them is
// installed.
void install_conversation_mode(RecordingControllerDeps& deps, std::shared_ptr<ConversationMode> mode)
{
    deps.start_conversation_mode = [mode](std::shared_ptr<RecordingController> c) { return mode->start(std::move(c)); };
    deps.stop_conversation_mode = [mode](std::shared_ptr<RecordingController> c) { return mode->stop(std::move(c)); };
}

} // namespace palavo::controller
