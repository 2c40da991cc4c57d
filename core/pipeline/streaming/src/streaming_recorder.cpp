/*
 * Runs one audio recorder for several subscribers: at most one dictation take, plus agent channels
 * beside it. Each subscriber has a PCM feed with its own archive; the fan-out callback serves the
 * shared feeds list, and a live session task reads each feed. A take needs a bound session and an
 * event sink before start_event_session, and a closed take must be settled before the next one can
 * start. The capture is closed only when its last subscriber has been released.
 */
#include <palavo/streaming/streaming_recorder.h>

#include <palavo/light_plus/light_plus.h>

#include <algorithm>

#include <palavo/audio/ducking.h>
#include <palavo/streaming/apple_live_session.h>
#include <palavo/streaming/snapshot_take_settings.h>
#include <palavo/audio/wav.h>
#include <palavo/base/log.h>
#include <palavo/energy/capture_level.h>
#include <palavo/pipeline_contracts/event_sink.h>

namespace palavo::streaming {

namespace {
constexpr std::string_view log_target = "palavo::audio";
}

Result<std::unique_ptr<StreamingRecorder>> StreamingRecorder::create(StreamingRecorderDeps deps,
    audio_devices::RecorderConfig config, audio_devices::RecorderDeps recorder_deps)
{
    auto recorder = TRY(audio_devices::Recorder::with_config(config, std::move(recorder_deps)));
    // Defaults fill only what the owner left empty, so single services can be replaced.
    if (!deps.channel_capture_should_drop)
        deps.channel_capture_should_drop = [] { return audio::channel_capture_should_drop(); };
    if (!deps.takes_dir)
        deps.takes_dir = [] { return audio::takes_dir(); };
    // The production live session unless the owner brings its own.
    if (!deps.live_session.run_session) {
        // The executor is needed only for the built-in session. An owner with its own run_session
        // may leave it out, but then gets none of the other live session defaults below either.
        if (!deps.executor)
            return err(ErrorKind::invalid_argument, "streaming recorder has no live session executor");
        auto live = live_session_services(deps.executor);
        deps.live_session.run_session = std::move(live.run_session);
        if (!deps.live_session.record_replay_card)
            deps.live_session.record_replay_card = std::move(live.record_replay_card);
        if (!deps.live_session.stream_log_path)
            deps.live_session.stream_log_path = std::move(live.stream_log_path);
        if (deps.live_session.engine.empty())
            deps.live_session.engine = std::move(live.engine);
    }
    // Without Light+ the ledger could not replay (and so would refuse) every incremental shaping.
    if (!deps.ledger.apply_live_span)
        deps.ledger.apply_live_span = light_plus::apply_live_span;
    return std::unique_ptr<StreamingRecorder>(new StreamingRecorder(std::move(recorder), std::move(deps)));
}

// The rate is read from the member m_recorder, since the parameter has been moved from by then.
// m_recorder must therefore be declared before m_capture_rate in the class.
StreamingRecorder::StreamingRecorder(std::unique_ptr<audio_devices::Recorder> recorder, StreamingRecorderDeps deps)
    : m_deps(std::move(deps))
    , m_recorder(std::move(recorder))
    , m_capture_rate(m_recorder->config().sample_rate)
{
}

StreamingRecorder::~StreamingRecorder()
{
    // Feeds first, so that running session tasks see their PCM end.
    std::lock_guard lock(m_feeds->mutex);
    m_feeds->feeds.clear();
}

// The callback is handed over when the fan-out is installed, so set it before the capture starts.
void StreamingRecorder::set_level_callback(std::optional<LevelCallback> callback)
{
    m_level_callback = callback ? std::make_shared<LevelCallback const>(std::move(*callback)) : nullptr;
}

// Ledger, session and epoch change together, because epochs are counted per binding: after this
// the first take gets epoch 1. The formatting agent of the previous session is dropped, so it must
// be set again after binding.
LedgerHandle StreamingRecorder::bind_session_authority(std::string session_id, SnapshotHandle snapshot)
{
    auto ledger = std::make_shared<SharedLedger>(m_deps.ledger);
    m_capture_epoch = 0;
    m_session_id = std::move(session_id);
    m_snapshot = std::move(snapshot);
    m_live_formatting_agent.reset();
    m_ledger = ledger;
    return ledger;
}

LedgerHandle StreamingRecorder::bind_session_snapshot(std::string session_id, std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot)
{
    return bind_session_authority(std::move(session_id), snapshot_take_settings(std::move(snapshot)));
}

bool StreamingRecorder::has_take_subscriber() const
{
    return std::ranges::any_of(m_subscribers, [](auto const& s) { return s.second == CaptureSubscriberKind::Take; });
}

bool StreamingRecorder::has_non_take_subscriber() const
{
    return std::ranges::any_of(m_subscribers, [](auto const& s) { return s.second == CaptureSubscriberKind::AgentChannel; });
}

std::size_t StreamingRecorder::live_feed_count() const
{
    std::lock_guard lock(m_feeds->mutex);
    return m_feeds->feeds.size();
}

void StreamingRecorder::install_pcm_fanout_callback()
{
    m_recorder->set_callback(PcmFanout { m_feeds, m_dropped_chunks, m_level_callback, m_deps.channel_capture_should_drop });
}

// Enters the subscriber in two lists under one id: m_subscribers, which decides how long the
// capture runs, and the locked feeds list, which the fan-out serves. release_capture_subscriber
// removes it from both.
CaptureSubscriberId StreamingRecorder::acquire_archived_capture_subscriber(CaptureSubscriberKind kind, audio::PcmSender feed,
    std::optional<audio::ArchiveFeed> archive)
{
    auto const id = next_subscriber_id();
    m_subscribers.emplace_back(id, kind);
    std::lock_guard lock(m_feeds->mutex);
    m_feeds->feeds.push_back(PcmFeed { std::move(archive), std::move(feed), id, kind });
    return id;
}

StreamingRecorder::ChannelFeed StreamingRecorder::register_channel_feed_archived(std::optional<audio::ArchiveFeed> archive)
{
    auto [sender, receiver] = audio::make_pcm_channel(capture_feed_chunks);
    // Only tells the caller whether the recorder was idle; nothing is started here.
    bool const needs_start = !m_recorder->is_active();
    auto const id = acquire_archived_capture_subscriber(CaptureSubscriberKind::AgentChannel, std::move(sender), std::move(archive));
    return ChannelFeed { std::move(receiver), id, needs_start };
}

// Returns true when no subscriber is left, which is the caller's cue to close the capture. An
// unknown id is logged and otherwise ignored, so the answer can still be true if the list was
// already empty.
bool StreamingRecorder::release_capture_subscriber(CaptureSubscriberId id)
{
    auto const before = m_subscribers.size();
    std::erase_if(m_subscribers, [&](auto const& s) { return s.first == id; });
    if (m_subscribers.size() == before)
        log::warn(log_target, "release of an unknown capture subscriber: {}", id.debug_string());
    {
        // Dropping the feed's sender ends the reader's channel.
        std::vector<PcmFeed> released;
        // The lock is declared after released and so is destroyed first. The feeds are therefore
        // torn down once the mutex is free, and the fan-out is not held up by it.
        std::lock_guard lock(m_feeds->mutex);
        auto& feeds = m_feeds->feeds;
        for (auto it = feeds.begin(); it != feeds.end();) {
            if (it->id == id) {
                released.push_back(std::move(*it));
                it = feeds.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (m_take_feed == id)
        m_take_feed.reset();
    return m_subscribers.empty();
}

// Gives 2 if there was no take feed, 0 if it was released and nobody is left, and 1 if other
// subscribers remain.
int StreamingRecorder::release_take_pcm_feed()
{
    if (!m_take_feed)
        return 2;
    // The id is passed by value, which matters because the call resets m_take_feed.
    bool const none_left = release_capture_subscriber(*m_take_feed);
    return none_left ? 0 : 1;
}

Result<std::pair<audio::TakeArchive, audio::ArchiveFeed>> StreamingRecorder::spawn_archive(std::uint32_t rate, SharedCounter captured) const
{
    auto directory = TRY(m_deps.takes_dir());
    auto archive = TRY(audio::TakeArchive::spawn_in(rate, std::move(captured), directory));
    auto feed = TRY(archive.feed());
    return std::pair { std::move(archive), std::move(feed) };
}

Task<Result<void>> StreamingRecorder::spawn_session_task(LiveSessionInputs inputs)
{
    // The task gets its own copy of the services, so it does not reach back into the recorder
    // while running. The inputs sit behind a shared pointer, which keeps the lambda copyable
    // whatever they hold.
    auto services = m_deps.live_session;
    auto shared_inputs = std::make_shared<LiveSessionInputs>(std::move(inputs));
    return Task<Result<void>>::spawn("live-session", [services, shared_inputs]() -> Result<void> {
        // Has to run before run_session, which is given the inputs by move.
        if (services.record_replay_card)
            services.record_replay_card(*shared_inputs);
        if (!services.run_session)
            return {};
        return services.run_session(std::move(*shared_inputs));
    });
}

// Checks every precondition before the transcript, the counters or the recorder are touched, so a
// refused start does not disturb a take in progress. Afterwards it starts the capture if needed,
// opens the archive, subscribes the take, and spawns the session task last.
Result<void> StreamingRecorder::start_event_session(SessionParams params)
{
    // A live take also holds a take archive; it gets the take refusal below,
    // which says what is wrong. An archive without its take is a closed one.
    if (m_closed_take || m_archive_result || (m_take_archive && !has_take_subscriber()))
        return err("previous closed capture still owns its terminal archive result");
    if (!m_event_sink)
        return err("start_event_session requires event_sink (set_event_sink(Some(...)) before start)");
    if (!m_session_id)
        return err("start_event_session requires bound session authority");
    if (!m_snapshot)
        return err("start_event_session requires RuntimeSettingsSnapshot");
    m_capture_closed_flag = 2;
    if (!m_ledger)
        return err("start_event_session requires AcousticLedger");
    if (has_take_subscriber())
        return err("start_event_session refused: a dictation take already subscribes to this capture");
    // At the maximum, adding 1 would wrap to 0. The new number is stored only after the archive
    // has opened, so a failed start does not use it up.
    if (m_capture_epoch == std::numeric_limits<std::uint64_t>::max())
        return err("capture epoch overflow: no unused epoch remains for the bound session");
    std::uint64_t const epoch = m_capture_epoch + 1;

    {
        std::lock_guard lock(m_transcript_buffer->mutex);
        m_transcript_buffer->text.clear();
    }
    m_dropped_chunks->store(0);
    // A new counter, not the old one set to zero: a closed take shares the old pointer, and its
    // count must not change.
    m_take_captured = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto [feed_sender, feed_receiver] = audio::make_pcm_channel(capture_feed_chunks);

    // With an agent channel already recording, this call neither starts the recorder nor stops it
    // again when the archive fails.
    bool const shared = has_non_take_subscriber() && m_recorder->is_active();
    // A running capture keeps the fan-out it started with; it serves the same
    // feeds list, so the new feed is reached either way.
    install_pcm_fanout_callback();
    if (!shared)
        TRY(m_recorder->start());

    // Read after the start because the device may run at another rate than the configured one.
    std::uint32_t const native_rate = m_recorder->native_rate();
    auto archive = spawn_archive(native_rate, m_take_captured);
    if (!archive) {
        if (!shared)
            (void)m_recorder->stop();
        return err(std::move(archive).error().context("Cannot admit take without its native PCM archive"));
    }
    auto& [take_archive, archive_feed] = *archive;

    // Subscribed only once the archive exists, so the failure path above has no subscriber to
    // undo.
    m_take_feed = acquire_archived_capture_subscriber(CaptureSubscriberKind::Take, std::move(feed_sender), std::move(archive_feed));
    m_take_archive = std::move(take_archive);
    m_capture_epoch = epoch;

    // Announced before the session task is spawned, so the sink learns of the epoch before that
    // task can send anything for it.
    m_event_sink->on_capture_opened(*m_session_id, epoch);

    auto const device = m_recorder->last_input_device();
    // At least one channel is reported, even if the recorder gives zero.
    std::uint16_t const channels = std::max<std::uint16_t>(m_recorder->last_native_channels(), 1);
    energy::publish_open_capture_path(energy::CapturePathMeta::from_open_path(native_rate, channels,
        device ? std::optional<std::string_view>(*device) : std::nullopt));

    // The real rate must be kept: it goes into the ClosedTake, where it sets the limit for short
    // takes. At 44100 Hz that is 13230 samples, at 48000 Hz 14400.
    if (native_rate != m_capture_rate) {
        log::info(log_target, "StreamingRecorder sample_rate updated: config={}Hz -> actual={}Hz", m_capture_rate, native_rate);
        m_capture_rate = native_rate;
    }

    LiveSessionInputs inputs;
    inputs.stream_log_path = m_deps.live_session.stream_log_path ? m_deps.live_session.stream_log_path() : std::nullopt;
    inputs.live_vez = live_max_capability(params.mode, m_snapshot->formatting_policy(), m_live_formatting_agent);
    inputs.layer1 = m_snapshot->layer1_decision();
    auto [lifecycle_handle, lifecycle_receiver] = recorder_lifecycle_channel();
    m_lifecycle_handle.emplace(std::move(lifecycle_handle));
    auto [finalized_sender, finalized_receiver] = make_channel<FinalizedArchiveResult>();
    // The recorder keeps the sending end and passes it to the ClosedTake on detaching, while the
    // session waits at the other end.
    m_finalized_archive_sender = std::move(finalized_sender);
    LiveFinalsSender live_finals;
    // The future must be taken now, as the sender moves into the inputs below.
    m_live_finals_receiver = live_finals.get_future();

    inputs.feed = std::move(feed_receiver);
    inputs.event_sink = m_event_sink;
    inputs.session_id = *m_session_id;
    inputs.snapshot = m_snapshot;
    inputs.ledger = m_ledger;
    inputs.capture_epoch = epoch;
    inputs.device_name = device.value_or("");
    inputs.channels = channels;
    inputs.native_rate = native_rate;
    inputs.dropped_chunks = m_dropped_chunks;
    inputs.params = params;
    inputs.language = m_take_options.language;
    inputs.utterance_silence_sec = m_take_options.utterance_silence_sec;
    inputs.composer_turn = m_take_options.composer_turn;
    inputs.profile = m_take_options.profile;
    inputs.transcript_buffer = m_transcript_buffer;
    inputs.lifecycle = std::move(lifecycle_receiver);
    inputs.finalized_archive = std::move(finalized_receiver);
    inputs.live_finals = std::move(live_finals);
    m_session_task = spawn_session_task(std::move(inputs));
    return {};
}

bool StreamingRecorder::close_capture()
{
    (void)release_take_pcm_feed();
    if (has_capture_subscribers()) {
        // The flag is 0 here and also when the recorder had nothing to close. The return value is
        // true only if this call really closed a capture.
        m_capture_closed_flag = 0;
        return false;
    }
    bool const had_capture = m_recorder->close_capture();
    m_capture_closed_flag = had_capture ? 1 : 0;
    return had_capture;
}

bool StreamingRecorder::note_sleep_wake()
{
    // The lifecycle handle is set only by start_event_session, so without a take this returns
    // false even while agent channels are recording.
    if (m_recorder->is_active() && m_lifecycle_handle)
        return m_lifecycle_handle->note_sleep_wake();
    return false;
}

std::shared_ptr<llm::FormattingAgent> StreamingRecorder::live_max_capability(std::uint8_t mode, config::FormattingPolicy policy,
    std::shared_ptr<llm::FormattingAgent> agent) const
{
    // The agent is handed out only for the Vez policy in mode 0; in all other cases the session
    // gets null.
    if (policy == config::FormattingPolicy::Vez && mode == 0)
        return agent;
    return nullptr;
}

// Starts an agent channel beside whatever is recording. Session, ledger, epoch and sink come from
// the caller and not from the recorder's members, so a running take keeps its own.
Result<ChannelSession> StreamingRecorder::begin_channel_session(ChannelSessionStart start)
{
    // Remembered because it decides two things: whether to start the recorder, and whether a
    // failed archive may stop it again. A capture that was already running has to survive the
    // failure.
    bool const was_active = m_recorder->is_active();
    if (!was_active) {
        install_pcm_fanout_callback();
        TRY(m_recorder->start());
    }
    // The channel's archive counts into a counter of its own; sharing m_take_captured would
    // falsify the length of a take.
    auto archive = spawn_archive(m_recorder->native_rate(), std::make_shared<std::atomic<std::uint64_t>>(0));
    if (!archive) {
        if (!was_active)
            (void)m_recorder->stop();
        return err(std::move(archive).error().context("Cannot admit take without its native PCM archive"));
    }
    auto& [channel_archive, channel_feed] = *archive;
    auto channel = register_channel_feed_archived(std::move(channel_feed));

    LiveSessionInputs inputs;
    inputs.feed = std::move(channel.receiver);
    inputs.event_sink = std::move(start.event_sink);
    inputs.session_id = std::move(start.session_id);
    inputs.snapshot = std::move(start.snapshot);
    inputs.ledger = std::move(start.ledger);
    inputs.capture_epoch = start.capture_epoch;
    inputs.capture_turn = CaptureTurnIntent::AgentChannel;
    auto const device = m_recorder->last_input_device();
    inputs.device_name = device.value_or("");
    inputs.channels = std::max<std::uint16_t>(m_recorder->last_native_channels(), 1);
    inputs.native_rate = m_recorder->native_rate();
    inputs.stream_log_path = m_deps.live_session.stream_log_path ? m_deps.live_session.stream_log_path() : std::nullopt;
    inputs.dropped_chunks = m_dropped_chunks;
    inputs.params = start.params;
    // Without a snapshot layer1 keeps its default value.
    if (inputs.snapshot)
        inputs.layer1 = inputs.snapshot->layer1_decision();
    // A buffer from the caller lets it read the text; otherwise the session writes to a private
    // one.
    inputs.transcript_buffer = start.transcript_buffer ? std::move(start.transcript_buffer) : std::make_shared<TranscriptBuffer>();
    auto [lifecycle_handle, lifecycle_receiver] = recorder_lifecycle_channel();
    inputs.lifecycle = std::move(lifecycle_receiver);
    auto [finalized_sender, finalized_receiver] = make_channel<FinalizedArchiveResult>();
    inputs.finalized_archive = std::move(finalized_receiver);
    return ChannelSession { channel.id, std::move(channel_archive), spawn_session_task(std::move(inputs)) };
}

ClosedChannel StreamingRecorder::close_channel_session(ChannelSession session)
{
    ClosedChannel closed;
    closed.take_archive = std::move(session.archive);
    closed.takes_dir = m_deps.takes_dir;
    // Released before the join below, which would otherwise wait for a session whose feed is still
    // open. While a take or another channel remains, the capture goes on and the auxiliary archive
    // stays unset.
    if (release_capture_subscriber(session.id)) {
        if (m_recorder->close_capture())
            closed.auxiliary_archive = m_recorder->detach_closed_spill();
    }
    // The feed is closed now, so the session ends on its own.
    if (session.task.valid()) {
        // A failed task or session is only logged. The archive is returned all the same, so the
        // caller keeps its hold on the audio.
        auto joined = session.task.join();
        if (!joined)
            log::warn(log_target, "agent channel session task failed: {}", joined.error());
        else if (!*joined)
            log::warn(log_target, "agent channel session failed: {}", joined->error());
    }
    return closed;
}

} // namespace palavo::streaming
