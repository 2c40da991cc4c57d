/*
 * Runs one live capture session as a coroutine that serves numbered sources of work, the arms,
 * until the take ends and then accounts for it. start_up wires the channels and starts a relay
 * thread for speech input and a worker thread for transcription; PCM goes from relay to worker,
 * and events, signals and requests come back through queues that ring one shared doorbell. run
 * handles one ready item a pass and sleeps on the doorbell when nothing is ready. Once the
 * worker's events are closed, its finals signal has arrived and the lanes have settled, stop shuts
 * everything down in a fixed order and emits the receipts.
 */
#include <palavo/streaming/apple_live_session.h>

#include <palavo/asr_session/recorder.h>
#include <palavo/streaming/apple_seal_cloud.h>
#include <palavo/streaming/lane_queue.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <random>
#include <thread>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/ai_formatting/take_chain.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/energy/capture_level.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/replay_card/replay_card.h>
#include <palavo/streaming/live_events.h>
#include <palavo/streaming/live_lexicon.h>
#include <palavo/streaming/stream_log.h>
#include <palavo/streaming/task.h>

namespace palavo::streaming {

namespace {

namespace asio = boost::asio;
namespace ev = pipeline::events;

constexpr std::string_view log_target = "palavo::streaming::apple_live_session";
// The `NoSpeech` reasons of a failed or panicked worker begin with this.
constexpr std::string_view worker_failure_reason = "apple_live_stream_worker";

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The speech input's items, relayed from the thread that waits on it.
struct SpeechRelay {
    std::mutex mutex;
    std::deque<audio::SpeechInputItem> items;
    std::function<void()> wake;

    // Called on the relay thread. The wake function is copied under the lock but run after it is
    // released, so the session woken by it can enter try_pop without waiting for this thread.
    void push(audio::SpeechInputItem item)
    {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            items.push_back(std::move(item));
            notify = wake;
        }
        if (notify)
            notify();
    }
    std::optional<audio::SpeechInputItem> try_pop()
    {
        std::lock_guard lock(mutex);
        return take_front(items);
    }
};

// Suspends the coroutine without blocking its runtime thread. The timer's error is redirected into
// a local, so a cancelled wait returns early instead of throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

using WorkerTask = Task<Result<AppleStreamOutcome>>;

// The session task's state and its arms.
class SessionTask {
public:
    SessionTask(LiveSessionInputs inputs, LiveSessionOptions options)
        : m_in(std::move(inputs))
        , m_options(std::move(options))
    {
    }

    // Destroying a joinable std::thread would terminate the process, so a relay that stop() did
    // not join is detached. Its lambda owns the stream and a share of the relay and never refers
    // to this object, so it can outlive it.
    ~SessionTask()
    {
        // An aborted task leaves the relay to end with its feed.
        if (m_relay_thread.joinable())
            m_relay_thread.detach();
    }

    asio::awaitable<void> run();

private:
    void deliver(EngineEvent const& event)
    {
        if (m_in.event_sink)
            deliver_event(event, *m_in.event_sink, m_in.stream_log_path);
    }
    // Empties the worker's event queue into the sink. Arms that deliver something of their own
    // call this first, so the sink sees the events already queued before the result that follows
    // them.
    void drain_events()
    {
        while (auto event = m_inbox->try_recv_event())
            deliver(*event);
    }
    void start_up(asio::any_io_executor executor);
    bool poll_arm(std::size_t arm);
    // A signal taken from the inbox marks its arm as fired, whatever state it came in.
    std::optional<SignalState> take_signal(SessionSignal signal, bool& fired)
    {
        // A signal can also arrive in a state other than `fired`. It still counts as having come
        // in, since otherwise its arm would stay enabled and stop_condition could wait forever on
        // it; callers compare the state when the difference matters.
        auto state = m_inbox->take_signal(signal);
        if (state)
            fired = true;
        return state;
    }
    bool arm_enabled(std::size_t arm) const;
    // The session may end only when four things hold: the worker's event queue is closed, the
    // finals signal has come in, no lane-stop thread is running, and the consultation lane has no
    // commands or jobs left.
    bool stop_condition() const { return m_events_closed && m_signal_b_fired && !m_lane_stop && consultation_settled(); }
    asio::awaitable<void> join_worker();
    void report_worker(std::expected<Result<AppleStreamOutcome>, Error> joined);
    asio::awaitable<void> stop();
    bool report_lane_degrade();
    asio::awaitable<void> stop_lane();
    // The Layer-1 lane after every arm: its finals go to the worker, a degrade is reported.
    void lane_tail();
    void send_cloud_notice(CloudWorkerNotice notice);
    // Hands every queued cloud commit to the lane.
    void apply_cloud_commits();
    void start_lane_stop();
    void finish_lane_stop();
    // The 40 ms tick of the cloud lane rings the doorbell.
    void arm_tick();
    // The live formatter lane: arming at start-up, its two arms, the retain at stop.
    void start_formatter_lane(std::uint8_t intent);
    bool poll_formatter_requests();
    bool poll_formatter_jobs();
    bool formatter_pending() const { return !m_formatter_jobs.empty() || (m_formatter_requests && !m_formatter_requests->empty()); }
    void retain_formatter_jobs();
    // The live consultation lane: the kept agent and the worker's capture, its command arm and result arms.
    std::unique_ptr<LiveConsultationCapture> start_consultation_lane(std::uint8_t intent);
    bool poll_consultation_commands();
    bool poll_consultation_results(ConsultationJobs::Kind kind);
    // False until start_up has created the command queue. The engine_events arm closes that queue
    // once the worker's events end; jobs already started must still be collected before this turns
    // true.
    bool consultation_settled() const
    {
        return m_consult_commands && m_consult_commands->closed_and_empty() && (!m_consult_jobs || m_consult_jobs->empty());
    }
    void log_lane_outcome(asr_session::Layer1SessionOutcome const& outcome) const;

    // start_up moves the Layer-1 decision, the live-finals sender and the finalized archive out of
    // here, so those three must not be read from it afterwards.
    LiveSessionInputs m_in;
    LiveSessionOptions m_options;
    std::shared_ptr<Doorbell> m_doorbell;
    std::shared_ptr<SessionInbox> m_inbox { std::make_shared<SessionInbox>() };
    std::shared_ptr<SpeechRelay> m_relay { std::make_shared<SpeechRelay>() };
    std::thread m_relay_thread;
    std::unique_ptr<ChannelSender<PcmMessage>> m_pcm;
    std::unique_ptr<ChannelSender<TailPatchCompletion>> m_completions;
    BoundedReceiver<TailPatchRequest> m_tail_requests;
    std::shared_ptr<LocalExecutionOwner> m_local { std::make_shared<LocalExecutionOwner>() };
    std::optional<AppleTailPatchLane> m_tail_lane;
    // The one tail request being worked on. While it is set the tail_requests arm is disabled, so
    // further requests wait in their bounded channel.
    std::optional<TailPatchInFlight> m_in_flight;
    // The take's Layer-1 lane (a no-op when the decision armed no provider).
    std::optional<asr_session::RecorderLayer1Lane> m_lane;
    RefinerMode m_lane_mode { RefinerMode::Off };
    // The cloud lane: commits from the worker, notices to it, the blocking stop.
    bool m_cloud_armed { false };
    BoundedReceiver<std::uint64_t> m_cloud_commits;
    std::unique_ptr<ChannelSender<CloudWorkerNotice>> m_cloud_notices;
    std::shared_ptr<asr_session::RecorderLayer1Lane> m_stopping_lane;
    std::optional<Task<asr_session::Layer1SessionOutcome>> m_lane_stop;
    std::optional<asr_session::Layer1SessionOutcome> m_lane_outcome;
    std::unique_ptr<asio::steady_timer> m_tick;
    // True while a tick wait is outstanding. It is shared with the timer's handler, which may run
    // after this object is gone.
    std::shared_ptr<std::atomic<bool>> m_tick_pending { std::make_shared<std::atomic<bool>>(false) };
    std::chrono::steady_clock::time_point m_next_tick {};
    // Raw samples taken from the speech input so far. finish_lane_stop checks the cloud finals
    // against this total.
    std::uint64_t m_offered_samples { 0 };
    // Tail requests taken from the channel, whether run or discarded at stop. It becomes the
    // submitted side of the session receipt.
    std::uint64_t m_accepted { 0 };
    std::optional<energy::CaptureEnergyOwner> m_energy;
    std::optional<energy::CaptureLevelAccumulator> m_levels;
    std::optional<LiveFinalsSender> m_live_finals;
    WorkerTask m_worker;
    // Empty until the worker is joined; afterwards it holds the outcome or the error. stop()
    // builds its receipts without an outcome when this holds an error.
    std::optional<Result<AppleStreamOutcome>> m_worker_result;
    bool m_worker_reported { false };
    bool m_worker_ended_early { false };
    // Chooses the tail path for the whole take: with the ledger a request is patched, without it
    // the window is only decoded.
    bool m_seal_ledger { false };
    bool m_tail_armed { false };
    // No more input goes to the worker. This is weaker than m_input_closed: when the worker drops
    // its PCM channel this becomes true while the relay may still be pushing frames, which stop()
    // must then read away.
    bool m_input_finished { false };
    // The relay has handed over its last item (the end or an error): nothing more comes.
    bool m_input_closed { false };
    bool m_events_closed { false };
    bool m_signal_a_fired { false };
    bool m_signal_b_fired { false };
    bool m_signal_c_fired { false };
    // Picks the arm at which each pass of run() begins.
    std::minstd_rand m_random { std::random_device {}() };
    asio::any_io_executor m_executor;
    std::function<void()> m_wake;
    // The live formatter lane (requests exist only while it is armed).
    bool m_formatter_armed { false };
    std::shared_ptr<FormatterRequestQueue> m_formatter_requests;
    std::deque<std::future<std::optional<FormatterCompletion>>> m_formatter_jobs;
    FormatterJobContext m_formatter;
    // The live consultation lane: commands from the worker, results back to it.
    std::shared_ptr<LaneQueue<LiveConsultationCommand>> m_consult_commands;
    std::shared_ptr<LaneQueue<LiveConsultationReturn>> m_consult_returns;
    std::optional<ConsultationJobs> m_consult_jobs;
};

void SessionTask::start_up(asio::any_io_executor executor)
{
    // Capacity one merges rings: if three items arrive before the loop wakes, one token is
    // buffered and the other sends are refused. Nothing is lost, because run() polls the arms
    // again until a pass finds no work before it waits.
    m_doorbell = std::make_shared<Doorbell>(executor, 1);
    std::weak_ptr<Doorbell> weak = m_doorbell;
    // Queues and other threads hold copies of this function. The weak pointer makes a late ring do
    // nothing once the session has gone, instead of keeping the channel alive.
    auto wake = [weak] {
        if (auto doorbell = weak.lock())
            (void)doorbell->try_send(boost::system::error_code {});
    };
    m_inbox->set_wake(wake);
    // Written without the relay's mutex, which is sound only because the relay thread is started
    // further down. Setting it after that start would race with push().
    m_relay->wake = wake;
    m_executor = executor;
    m_wake = wake;

    auto const& settings = *m_in.snapshot;
    // 1.
    m_seal_ledger = settings.seal_ledger_enabled();
    m_energy = energy::CaptureEnergyOwner::bind(m_in.session_id, m_in.capture_epoch);
    // A failure here costs the take its level receipt and nothing else; the frame arm and stop()
    // both test m_levels.
    if (auto levels = energy::CaptureLevelAccumulator::bound_to_at_rate(*m_energy, m_in.native_rate))
        m_levels.emplace(std::move(*levels));
    else
        log::warn(log_target, "capture level accumulator unavailable: {}", levels.error());

    // 2. The speech input, and its archive for the worker's recogniser windows.
    auto plan = audio::SpeechInputPlan::for_capture(m_options.speech_calibration,
        m_in.device_name.empty() ? std::nullopt : std::optional<std::string_view>(m_in.device_name), m_in.native_rate);
    auto stream = audio::SpeechInputStream::open(m_in.feed, plan, m_in.session_id, m_options.speech_suppressor);
    // The plan may ask for enhancement while the opened stream runs in another mode, so both are
    // required before the worker is told that its input is enhanced.
    bool const enhanced = plan.is_enhanced() && stream.mode() == audio::SpeechInputStream::Mode::enhanced;
    // Must be fetched before the stream is moved into the relay thread below.
    auto speech_archive = stream.archive();
    // A local copy of the shared pointer lets the thread own the relay. Capturing `this` instead
    // would leave a detached thread pointing at a destroyed session.
    auto relay = m_relay;
    m_relay_thread = std::thread([stream = std::move(stream), relay]() mutable {
        set_current_thread_name("live-speech-in");
        for (;;) {
            auto item = stream.recv();
            // Read before the item is moved into the relay, since the loop condition below still
            // needs it.
            auto const kind = item.kind;
            relay->push(std::move(item));
            // An end or an error is the last item pushed. stop() relies on this: having seen one,
            // it expects the thread to be finishing and joins it.
            if (kind != audio::SpeechInputItem::Kind::frame)
                break;
        }
    });

    // 3.
    if (m_in.utterance_silence_sec)
        log::info(log_target, "Apple progressive live mode: engine lifecycle armed on the hands-free silence threshold (speech epochs) threshold_sec={}",
            *m_in.utterance_silence_sec);
    log::info(log_target, "Apple progressive live session started (stream multi-seal)");

    // 5. and 6. The Layer-1 decision; its lane is disarmed here.
    auto const disposition = local_tail_patch_disposition(m_in.layer1);
    // An absent disposition leaves the tail patch unarmed without a warning. It is read before the
    // lane is opened below because opening moves the decision away.
    m_tail_armed = disposition && is_armed(*disposition);
    if (m_tail_armed) {
        log::info(log_target, "Local Whisper tail-patch armed on Apple progressive path disposition={}", as_str(*disposition));
    } else if (disposition && *disposition != TailPatchDisposition::NotApplicable) {
        log::warn(log_target, "Local power degraded: required Whisper tail-patch is not armed disposition={}", as_str(*disposition));
        emit_local_tail_patch_degraded_warning(*m_in.event_sink, as_str(*disposition));
    }
    // The Layer-1 lane takes the decision's provider (a cloud session opens its connection here).
    m_lane.emplace(asr_session::RecorderLayer1Lane::open(std::move(m_in.layer1),
        asr_session::SessionInput { m_in.session_id, m_in.language, m_in.native_rate }));
    switch (m_lane->refiner_mode()) {
    case asr_session::Layer1RefinerMode::cloud_session: m_lane_mode = RefinerMode::CloudSession; break;
    case asr_session::Layer1RefinerMode::local_helper: m_lane_mode = RefinerMode::LocalHelper; break;
    case asr_session::Layer1RefinerMode::off: m_lane_mode = RefinerMode::Off; break;
    }
    report_lane_degrade();
    // 11. The cloud lane's channels exist only while a cloud session is armed.
    m_cloud_armed = m_lane->refiner_mode() == asr_session::Layer1RefinerMode::cloud_session;
    // Both stay empty for a take without a cloud session, and the worker receives them in that
    // state.
    BoundedSender<std::uint64_t> cloud_commit_sender;
    std::unique_ptr<ChannelReceiver<CloudWorkerNotice>> cloud_notice_receiver;
    if (m_cloud_armed) {
        auto [commit_sender, commit_receiver] = make_bounded_channel<std::uint64_t>(cloud_commit_channel_capacity);
        commit_receiver.set_wake(wake);
        m_cloud_commits = std::move(commit_receiver);
        cloud_commit_sender = std::move(commit_sender);
        auto [notice_sender, notice_receiver] = make_channel<CloudWorkerNotice>();
        m_cloud_notices = std::move(notice_sender);
        cloud_notice_receiver = std::move(notice_receiver);
        // The timer's existence is what lets arm_tick work; without a cloud session that function
        // returns at once.
        m_tick = std::make_unique<asio::steady_timer>(executor);
    }
    auto [pcm_sender, pcm_receiver] = make_channel<PcmMessage>();
    m_pcm = std::move(pcm_sender);

    // 7.
    // The lane carries the take's tail-patch setting as the decision resolved it.
    auto const tail_setting = static_cast<std::uint8_t>(disposition.value_or(TailPatchDisposition::NotApplicable));
    // Built even when the tail patch is unarmed, because the completion arm polls it whenever the
    // ledger is on. An unused lane has nothing pending and the poll returns empty.
    m_tail_lane.emplace(m_local, m_in.native_rate, m_in.language, tail_setting, m_options.tail_provider);
    m_tail_lane->set_wake(wake);
    auto [tail_sender, tail_receiver] = make_bounded_channel<TailPatchRequest>(8);
    tail_receiver.set_wake(wake);
    m_tail_requests = std::move(tail_receiver);
    // Dropping the sender here gives the worker an empty one, so an unarmed take can submit no
    // tail request.
    if (!m_tail_armed)
        tail_sender.reset();
    auto [completion_sender, completion_receiver] = make_channel<TailPatchCompletion>();
    m_completions = std::move(completion_sender);

    // 8.
    std::uint8_t const intent = m_in.params.mode;
    // The warning is tied to this one intent value; other intents start with the tail patch
    // unarmed without it.
    if (intent == 2 && !m_tail_armed)
        deliver(ev::Warning { "agent_raw_whisper_disabled", "Whisper lane disabled for this take; Raw is not Whisper-refined." });
    // 9. and 10.
    start_formatter_lane(intent);
    // 12. and 13.
    auto consultation = start_consultation_lane(intent);

    // 14.
    m_live_finals.emplace(std::move(m_in.live_finals));
    AppleStreamWorkerInputs worker;
    worker.pcm = std::move(pcm_receiver);
    // The event sender and the three signal senders share one inbox, whose wake was installed
    // above, so what they send also rings the doorbell.
    worker.events = EngineEventSender(m_inbox);
    worker.flush = SignalSender(m_inbox, SessionSignal::flush);
    worker.finals_admitted = SignalSender(m_inbox, SessionSignal::finals_admitted);
    worker.end_of_capture = SignalSender(m_inbox, SessionSignal::end_of_capture);
    worker.tail_requests = std::move(tail_sender);
    worker.completions = std::move(completion_receiver);
    worker.cloud_commits = std::move(cloud_commit_sender);
    worker.cloud_notices = std::move(cloud_notice_receiver);
    if (m_formatter_armed)
        worker.formatter_requests = m_formatter_requests;
    worker.consultation = std::move(consultation);
    worker.archive = std::move(m_in.finalized_archive);
    worker.ledger = m_in.ledger;
    worker.energy = m_energy;
    worker.local = m_local;
    worker.settings = m_in.snapshot;
    worker.session_id = m_in.session_id;
    worker.capture_epoch = m_in.capture_epoch;
    worker.language = m_in.language;
    worker.hands_free_silence_sec = m_in.utterance_silence_sec;
    if (m_in.profile)
        worker.buffered_interim_sec = m_in.profile->buffered_interim_sec;
    worker.native_rate = m_in.native_rate;
    worker.enhanced = enhanced;
    worker.speech_archive = std::move(speech_archive);
    worker.capture_intent = intent;
    worker.device_name = m_in.device_name;
    // Without a given lane the worker builds the capture's seal state.
    worker.seal_lane = m_options.seal_lane ? m_options.seal_lane() : nullptr;
    worker.options = m_options;
    // std::function needs a copyable callable, and these inputs own move-only channel ends. The
    // shared pointer makes the lambda copyable; its body runs once, so moving the inputs out of it
    // is sound.
    auto shared_worker = std::make_shared<AppleStreamWorkerInputs>(std::move(worker));
    m_worker = WorkerTask::spawn("apple-live-worker", [shared_worker]() { return apple_stream_worker(std::move(*shared_worker)); });
}

// Arms in their fixed numbering.
enum Arm : std::size_t {
    layer1_lane = 0,
    signal_a = 1,
    signal_b = 2,
    signal_c = 3,
    lane_stop = 4,
    engine_events = 5,
    consultation_commands = 6,
    consultation_readiness = 7,
    consultation_prepared = 8,
    consultation_answers = 9,
    speech_input = 10,
    lifecycle_events = 11,
    tail_requests = 12,
    cloud_commits = 13,
    tail_lane_futures = 14,
    direct_decode = 15,
    formatter_requests = 16,
    formatter_jobs = 17,
    // Must stay last and equal to the number of arms. run() takes indices modulo this value, so an
    // arm numbered at or above it would never be polled, and a gap in the numbering would fall to
    // the default case.
    arm_count = 18,
};

// Says which arms may be polled now. poll_arm relies on these guards: it dereferences m_lane_stop,
// m_consult_jobs and the front formatter job without testing them again.
bool SessionTask::arm_enabled(std::size_t arm) const
{
    switch (arm) {
    case layer1_lane:
        // While input runs, each frame handled leads to lane_tail, which polls the lane. After the
        // input ends nothing else does so regularly, so this timed arm takes over until the lane's
        // stop begins.
        return m_input_finished && m_cloud_armed && !m_lane_stop;
    case signal_a:
        return !m_signal_a_fired;
    case signal_b:
        return !m_signal_b_fired;
    case signal_c:
        return !m_signal_c_fired;
    case lane_stop:
        return m_lane_stop.has_value();
    case engine_events:
        return !m_events_closed;
    case consultation_commands:
        return m_consult_commands && !m_consult_commands->closed_and_empty();
    case consultation_readiness:
    case consultation_prepared:
    case consultation_answers:
        return m_consult_jobs && !m_consult_jobs->empty();
    case speech_input:
        return !m_input_finished;
    case lifecycle_events:
        return m_in.lifecycle != nullptr;
    case tail_requests:
        // One tail job at a time: the next request is taken only after the completion arm has
        // cleared m_in_flight.
        return !m_in_flight;
    case cloud_commits:
        return m_cloud_commits.valid();
    case tail_lane_futures:
        // With the ledger on, the lane is polled even when nothing is in flight; an empty lane
        // simply yields no result.
        return m_seal_ledger;
    case direct_decode:
        return m_in_flight && !m_seal_ledger;
    case formatter_requests:
        // At the job limit, requests stay in their queue until the front job is delivered.
        return m_formatter_armed && m_formatter_jobs.size() < formatter_job_limit;
    case formatter_jobs:
        return !m_formatter_jobs.empty();
    default:
        return false;
    }
}

// A degrade of the Layer-1 lane becomes the session's warning once.
bool SessionTask::report_lane_degrade()
{
    // Returns true only when a notice was actually taken, which lane_tail uses to tell the worker
    // about the loss at the same moment.
    if (!m_lane)
        return false;
    auto notice = m_lane->take_degrade_notice();
    if (!notice)
        return false;
    log::warn(log_target, "Layer 1 lane degraded reason={} code={}", asr_session::as_token(notice->reason),
        asr_session::as_token(notice->code));
    emit_layer1_degrade_warning(*m_in.event_sink, asr_session::as_token(notice->reason));
    return true;
}

// Tries one arm and returns true if it made progress. True makes run() call lane_tail and poll
// again without sleeping, so an arm that did nothing must return false or the loop would spin.
bool SessionTask::poll_arm(std::size_t arm)
{
    switch (arm) {
    case layer1_lane: {
        // The arm has no data of its own; returning true is what makes run() call lane_tail.
        // m_next_tick starts at the clock's epoch, so the first poll passes. If that is at 0 ms, a
        // ring at 15 ms is refused and one at 41 ms passes.
        auto const now = std::chrono::steady_clock::now();
        if (now < m_next_tick)
            return false;
        m_next_tick = now + std::chrono::milliseconds(40);
        return true;
    }
    case signal_a: {
        auto const state = take_signal(SessionSignal::flush, m_signal_a_fired);
        if (state == SignalState::fired)
            drain_events();
        return state.has_value();
    }
    case signal_b: {
        auto const state = take_signal(SessionSignal::finals_admitted, m_signal_b_fired);
        if (!state)
            return false;
        // The order matters: the pending flag and the queued events reach the sink before the
        // live-finals promise is kept, so whoever waits on it finds the finals already delivered.
        // If the signal did not fire, the promise is dropped without a value.
        m_in.event_sink->on_formatter_pending(formatter_pending());
        drain_events();
        if (*state == SignalState::fired && m_live_finals)
            m_live_finals->set_value();
        m_live_finals.reset();
        return true;
    }
    case signal_c: {
        // The worker reached the end of the capture: the cloud lane stops on a thread of its own.
        auto const state = take_signal(SessionSignal::end_of_capture, m_signal_c_fired);
        if (state == SignalState::fired && m_cloud_armed && m_lane && !m_lane_stop && !m_lane_outcome)
            start_lane_stop();
        return state.has_value();
    }
    case lane_stop: {
        if (!m_lane_stop->is_finished())
            return false;
        finish_lane_stop();
        return true;
    }
    case engine_events: {
        // One event per pass, so a busy worker cannot keep the other arms from being polled.
        // Closure is looked at only when no event was waiting.
        if (auto event = m_inbox->try_recv_event()) {
            deliver(*event);
            return true;
        }
        if (m_inbox->events_closed()) {
            m_events_closed = true;
            // The worker has gone: it sends no more commands and takes no more results.
            m_consult_commands->close();
            m_consult_returns->close();
            // The worker closed its events while input still runs: it ended
            // without the take, and its failure is reported now, not at release.
            m_worker_ended_early = !m_input_finished;
            return true;
        }
        return false;
    }
    case speech_input: {
        auto item = m_relay->try_pop();
        if (!item)
            return false;
        switch (item->kind) {
        case audio::SpeechInputItem::Kind::frame:
            // Commit positions already queued are applied before this frame is offered, so the
            // lane sees them ahead of newer audio.
            apply_cloud_commits();
            if (m_levels)
                m_levels->push_samples(item->frame.raw_samples());
            m_offered_samples += item->frame.raw_samples().size();
            // A degrade is reported by the common tail (with the cloud's lost notice).
            if (m_lane)
                m_lane->offer_pcm(item->frame.raw_samples());
            // The send moves the frame away, so it must come after the level meter, the sample
            // count and the lane have read it.
            if (!m_pcm->send(std::move(item->frame))) {
                log::warn(log_target, "Apple live stream worker dropped PCM channel");
                // Only m_input_finished is set: the relay has not reached its last item, and
                // m_input_closed staying false makes stop() read the rest away.
                m_input_finished = true;
            }
            break;
        case audio::SpeechInputItem::Kind::end:
            // Audio held back by the lane is flushed before the worker is told that the capture
            // has ended.
            m_input_closed = true;
            if (m_lane)
                m_lane->flush_holdback();
            (void)m_pcm->send(PcmEnd {});
            m_input_finished = true;
            break;
        case audio::SpeechInputItem::Kind::error:
            (void)m_pcm->send(PcmError { item->error });
            m_input_finished = true;
            m_input_closed = true;
            break;
        }
        return true;
    }
    case lifecycle_events: {
        auto event = m_in.lifecycle->try_recv();
        if (event && m_lane)
            asr_session::apply_recorder_lifecycle_event(*m_lane);
        return event.has_value();
    }
    case cloud_commits: {
        if (auto position = m_cloud_commits.try_recv()) {
            if (m_lane)
                (void)m_lane->commit_through(*position);
            return true;
        }
        // Replacing the finished receiver with an empty one makes valid() false and so disables
        // this arm.
        if (m_cloud_commits.drained_and_closed()) {
            m_cloud_commits = BoundedReceiver<std::uint64_t> {};
            return true;
        }
        return false;
    }
    case tail_requests: {
        auto request = m_tail_requests.try_recv();
        if (!request)
            return false;
        // The count stays at its maximum instead of wrapping to zero, which would upset the
        // receipt's balance.
        m_accepted = m_accepted == std::numeric_limits<std::uint64_t>::max() ? m_accepted : m_accepted + 1;
        // The identity is copied out before the request is moved into the lane; finish_for_worker
        // later pairs it with the result.
        m_in_flight = TailPatchInFlight::of(*request);
        if (m_seal_ledger)
            m_tail_lane->push_request(std::move(*request));
        else
            m_tail_lane->push_direct_decode(std::move(*request));
        return true;
    }
    case tail_lane_futures:
    case direct_decode: {
        auto ready = m_tail_lane->poll_ready();
        if (!ready)
            return false;
        // Clearing m_in_flight here re-enables the tail_requests arm, so the next request can
        // start.
        auto in_flight = std::exchange(m_in_flight, std::nullopt);
        if (arm == direct_decode) {
            if (!in_flight) {
                log::warn(log_target, "Direct decoder completion has no accepted request");
                return true;
            }
            // On the direct path a failed decode is shown as a warning here. On either path the
            // failure still travels to the worker inside the completion, so the error has to be
            // read before the result is moved.
            if (!*ready)
                deliver(ev::Warning { "direct_decode_failed", ready->error() });
        }
        auto completion = m_tail_lane->finish_for_worker(std::move(in_flight), std::move(*ready));
        bool const forwarded = forward_completion_to_worker([this](TailPatchCompletion c) { return m_completions->send(std::move(c)); },
            std::move(completion));
        if (!forwarded)
            log::warn(log_target, "{}",
                arm == direct_decode ? "Direct decoder returned after its capture worker closed"
                                     : "Layer 1 completion rejected — Apple seal worker already closed");
        return true;
    }
    case consultation_commands:
        return poll_consultation_commands();
    case consultation_readiness:
        return poll_consultation_results(ConsultationJobs::Kind::Readiness);
    case consultation_prepared:
        return poll_consultation_results(ConsultationJobs::Kind::Prepared);
    case consultation_answers:
        return poll_consultation_results(ConsultationJobs::Kind::Answer);
    case formatter_requests:
        return poll_formatter_requests();
    case formatter_jobs:
        return poll_formatter_jobs();
    default:
        return false;
    }
}

void SessionTask::start_formatter_lane(std::uint8_t intent)
{
    auto const snapshot = m_in.snapshot->runtime_snapshot();
    // Needs the ledger as well as the intent, policy and settings check. Without the ledger the
    // lane stays unarmed whatever the policy says.
    m_formatter_armed = m_seal_ledger && live_formatter_lane_is_armed(intent, m_in.snapshot->formatting_policy(), snapshot.get());
    if (intent != 0)
        log::info(log_target,
            "Capture intent: the live formatter lane stays unarmed for this take, so no silence-delimited fragment can open a paid provider slot");
    m_formatter = FormatterJobContext { snapshot, m_in.language, llm::TakeFormatterChain::create(), m_options.format_text };
    // Created even when unarmed, and then closed, so that set_wake and the later hand-over need no
    // null test. The worker is given it only when the lane is armed.
    m_formatter_requests = std::make_shared<FormatterRequestQueue>(formatter_request_capacity);
    m_formatter_requests->set_wake(m_wake);
    if (!m_formatter_armed)
        m_formatter_requests->close();
}

bool SessionTask::poll_formatter_requests()
{
    auto request = m_formatter_requests->try_recv();
    if (!request)
        return false;
    // Events queued before the request go out before its formatting starts, so the sink has that
    // text before any formatted result.
    drain_events();
    m_formatter_jobs.push_back(formatter_job(std::move(*request), m_formatter, m_executor, m_wake));
    m_in.event_sink->on_formatter_pending(true);
    return true;
}

bool SessionTask::poll_formatter_jobs()
{
    // Completions are delivered in the order their requests came.
    auto& front = m_formatter_jobs.front();
    // Only the front job is looked at. If jobs A and B are running and B finishes first, this
    // returns false until A is ready; B is then delivered on a later pass.
    if (front.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    auto completion = front.get();
    m_formatter_jobs.pop_front();
    if (completion)
        deliver_formatter_completion(*completion, *m_in.event_sink, m_in.stream_log_path);
    // Computed after the pop, so the flag goes to false with the last job when the request queue
    // is empty too.
    m_in.event_sink->on_formatter_pending(formatter_pending());
    return true;
}

std::unique_ptr<LiveConsultationCapture> SessionTask::start_consultation_lane(std::uint8_t intent)
{
    // The queues and the jobs object are created for every take, consultation or not, because
    // consultation_settled needs a command queue it can see closed and the engine_events arm
    // closes both without testing for null.
    m_consult_commands = std::make_shared<LaneQueue<LiveConsultationCommand>>(consultation_command_capacity);
    m_consult_commands->set_wake(m_wake);
    m_consult_returns = std::make_shared<LaneQueue<LiveConsultationReturn>>(consultation_return_capacity);
    auto const snapshot = m_in.snapshot->runtime_snapshot();
    std::shared_ptr<llm::FormattingAgent> kept;
    if (m_in.live_vez) {
        bool const one_destination = m_in.event_sink->consultation_destinations() == 1;
        if (!one_destination)
            deliver(ev::Warning { "max_consultation_destination_unavailable", "Live Vez requires exactly one configured presentation destination." });
        // The agent is kept only when the ledger is on, the intent is 0, the policy is Vez, there
        // is exactly one destination and a settings snapshot exists. If one of these fails, `kept`
        // stays null and the worker gets no capture.
        if (m_seal_ledger && intent == 0 && m_in.snapshot->formatting_policy() == config::FormattingPolicy::Vez && one_destination && snapshot)
            kept = m_in.live_vez;
    }
    m_consult_jobs.emplace(kept, snapshot, m_executor, m_wake);
    std::optional<agent::ConsultationInputQueue> queue;
    if (kept) {
        if (auto created = agent::ConsultationInputQueue::create(m_in.session_id, m_in.capture_epoch))
            queue.emplace(std::move(*created));
        else
            log::warn(log_target, "live consultation unavailable: {}", created.error());
    }
    // Reached both when no agent was kept and when the input queue could not be created. The
    // command queue is left open here; it closes with the worker's events.
    if (!queue) {
        // Without a kept agent the return queue goes.
        m_consult_returns->close();
        return nullptr;
    }
    return std::make_unique<LiveConsultationCapture>(consultation_inputs_of(std::move(*queue)), m_consult_returns, m_consult_commands);
}

bool SessionTask::poll_consultation_commands()
{
    auto command = m_consult_commands->try_recv();
    if (!command)
        return false;
    m_consult_jobs->start(std::move(*command));
    return true;
}

bool SessionTask::poll_consultation_results(ConsultationJobs::Kind kind)
{
    auto result = m_consult_jobs->poll(kind);
    if (!result)
        return false;
    // An answer is shown after the transcript events that were queued before it; the other two
    // kinds do not need the drain.
    if (kind == ConsultationJobs::Kind::Answer)
        drain_events();
    deliver_consultation_result(std::move(*result), *m_consult_returns, *m_in.event_sink);
    return true;
}

// Hands running jobs and waiting requests to an owner that outlives the session, so stop() need
// not wait for a formatter. The jobs are moved out, so the formatter arms must not be polled after
// this.
void SessionTask::retain_formatter_jobs()
{
    RetainedFormatterJobs retained;
    retained.jobs = std::move(m_formatter_jobs);
    retained.requests = m_formatter_requests;
    retained.job = blocking_formatter_job(m_formatter);
    retained.sink = m_in.event_sink;
    // Without a settings snapshot the budget keeps its default.
    if (m_formatter.settings)
        retained.formatting_budget = m_formatter.settings->formatter.attempt_timeout;
    RetainedFormatterJobs::retain_owned(std::move(retained));
}

// Separates three endings: the thread threw (the outer value is an error), the worker returned an
// error, or it finished. Both failures send a NoSpeech reason beginning with
// worker_failure_reason, which is_live_worker_failure recognises.
void SessionTask::report_worker(std::expected<Result<AppleStreamOutcome>, Error> joined)
{
    // Keeps join_worker from reporting twice when the worker ended early and stop() joins again.
    m_worker_reported = true;
    if (!joined) {
        log::error(log_target, "Apple live stream worker panicked: {}", joined.error());
        deliver(ev::NoSpeech { fmt::format("{}_panic", worker_failure_reason) });
        m_worker_result = err("apple live stream worker panicked");
        return;
    }
    if (!*joined) {
        log::warn(log_target, "Apple live stream worker failed: {}", joined->error());
        deliver(ev::NoSpeech { fmt::format("{}: {}", worker_failure_reason, joined->error().to_string()) });
    } else {
        log::info(log_target, "Apple progressive live session finished");
    }
    m_worker_result = std::move(*joined);
}

asio::awaitable<void> SessionTask::join_worker()
{
    if (m_worker_reported || !m_worker.valid())
        co_return;
    // Task::join would block the runtime thread, so completion is polled in 5 ms steps and join is
    // called only when the result is ready.
    while (!m_worker.is_finished())
        co_await sleep_for(std::chrono::milliseconds(5));
    report_worker(m_worker.join());
}

asio::awaitable<void> SessionTask::stop()
{
    // 1. Formatter work still running finishes on its own after the session.
    retain_formatter_jobs();
    // 2. Input that did not end normally is read to its end and discarded;
    // an error is the input's last item as much as its end is.
    while (!m_input_closed) {
        // The relay rings the doorbell after each push, so waiting on it when the queue is empty
        // cannot miss an item: a ring that came between the two calls is buffered.
        auto item = m_relay->try_pop();
        if (!item) {
            boost::system::error_code ec;
            co_await m_doorbell->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (item->kind != audio::SpeechInputItem::Kind::frame)
            m_input_closed = true;
    }
    if (m_relay_thread.joinable())
        m_relay_thread.join();

    // 3. Requests left in the channel count as accepted and are discarded.
    std::uint64_t discarded = 0;
    // These requests were submitted by the worker and so belong in the receipt. With 5 accepted
    // and 2 still queued, the total becomes 7, and the 2 that have no outcome show up there as a
    // shortfall.
    while (m_tail_requests.try_recv())
        ++discarded;
    if (discarded > 0) {
        m_accepted += discarded;
        log::info(log_target, "Layer 1 results discarded after terminal accounting; joining retained execution discarded={}", discarded);
    }
    m_tail_requests.close();

    // 4. Cancel the local jobs and wait for their threads in 5 ms steps.
    m_local->control().cancel();
    // The wait is done by sleeping because joining at once would block the runtime thread for as
    // long as a job takes to notice the cancel. After the loop the join has only finished threads
    // to collect.
    while (m_local->running() > 0)
        co_await sleep_for(std::chrono::milliseconds(5));
    m_local->join_retained();

    // 5. The Layer-1 lane's outcome; its finals reach no seal state here, so they count as not admitted.
    co_await stop_lane();

    // 6. The worker, waited for without blocking the runtime thread.
    co_await join_worker();
    std::optional<AppleStreamOutcome> outcome;
    // The first test asks whether the worker was joined, the second whether it succeeded. A failed
    // worker leaves `outcome` empty, and the receipts below are then made without its counts.
    if (m_worker_result && *m_worker_result)
        outcome = std::move(**m_worker_result);

    // 7.
    std::optional<TailPatchOutcomeCounts> counts;
    if (outcome)
        counts = outcome->drain.outcomes;
    // Made only now because it needs the final accepted count from step 3 and the worker's counts
    // from step 6.
    auto receipt = tail_patch_receipt_after_stop(m_tail_armed, m_accepted, counts,
        outcome ? std::optional(outcome->conservation) : std::nullopt);
    log_tail_patch_session_receipt(receipt);
    if (outcome)
        report_tail_patch_drain_degrade(*m_in.event_sink, outcome->drain.unresolved);
    deliver(receipt.as_event());

    // 8.
    if (m_levels) {
        auto const meta = energy::CapturePathMeta::resolve(m_in.native_rate, m_in.channels,
            m_in.device_name.empty() ? std::nullopt : std::optional<std::string_view>(m_in.device_name));
        energy::emit_capture_level_receipt(*m_in.event_sink, m_levels->finalize(meta));
    }
    // 9.
    log::info(log_target, "Live lexicon take finalised builtin_rows={}", live_lexicon::builtin_rule_count());
    // 10.
    pipeline::LayerSummary summary;
    if (outcome)
        summary.conservation = outcome->conservation;
    // The session's last report to the sink, sent after the tail-patch and level receipts.
    emit_session_finalised(*m_in.event_sink, m_in.session_id, std::move(summary));
}

void SessionTask::log_lane_outcome(asr_session::Layer1SessionOutcome const& outcome) const
{
    log::info(log_target,
        "layer1_lane_outcome refiner={} offered_chunks={} pushed_frames={} overflow_refusals={} accepted_partials={} "
        "accepted_finals={} rejected_events={} provider_errors={} first_degrade={}",
        as_str(m_lane_mode), outcome.offered_chunks, outcome.pushed_frames, outcome.overflow_refusals, outcome.accepted_partials,
        outcome.accepted_finals, outcome.rejected_events, outcome.provider_errors,
        outcome.first_degrade ? asr_session::as_token(outcome.first_degrade->reason) : std::string_view("none"));
}

void SessionTask::send_cloud_notice(CloudWorkerNotice notice)
{
    // Decided before the notice is moved. Only a transcript final that cannot be sent is noted in
    // the lane; a refused closed or lost notice is dropped.
    bool const final = std::holds_alternative<asr_session::TranscriptEvent>(notice);
    bool const sent = m_cloud_notices && m_cloud_notices->send(std::move(notice));
    if (!sent && final && m_lane)
        m_lane->note_final_after_worker_exit();
}

void SessionTask::lane_tail()
{
    if (!m_lane)
        return;
    // Finals are forwarded before a degrade is reported, so the worker receives text already
    // recognised ahead of the notice that the lane is lost.
    m_lane->poll();
    if (m_cloud_armed)
        for (auto& final : m_lane->take_unforwarded_finals())
            send_cloud_notice(std::move(final));
    // report_lane_degrade comes first in the condition on purpose: it must run, and warn, for a
    // take without a cloud session too.
    if (report_lane_degrade() && m_cloud_armed) {
        send_cloud_notice(CloudLaneLost {});
        // With the cloud lane lost, the waiter on live finals is released without a value.
        m_live_finals.reset();
    }
}

void SessionTask::apply_cloud_commits()
{
    // Positions are taken off the channel even when there is no lane, so the worker's bounded
    // channel does not stay full.
    while (auto position = m_cloud_commits.try_recv())
        if (m_lane)
            (void)m_lane->commit_through(*position);
}

void SessionTask::start_lane_stop()
{
    // Last chance for queued commits: the receiver is dropped next, which also disables the
    // cloud_commits arm.
    apply_cloud_commits();
    m_cloud_commits = BoundedReceiver<std::uint64_t> {};
    // The lane moves to shared storage because the stop thread works on it while this coroutine
    // goes on. A disarmed lane takes its place in m_lane, so the other arms can still call it
    // during the stop.
    m_stopping_lane = std::make_shared<asr_session::RecorderLayer1Lane>(std::move(*m_lane));
    m_lane.emplace(asr_session::RecorderLayer1Lane::open(Layer1Decision::disarmed("cloud_lane_stopping"),
        asr_session::SessionInput { m_in.session_id, m_in.language, m_in.native_rate }));
    m_lane_stop.emplace(Task<asr_session::Layer1SessionOutcome>::spawn("layer1-stop", [lane = m_stopping_lane] { return lane->stop(); }));
}

void SessionTask::finish_lane_stop()
{
    // Does not wait long, because the lane_stop arm calls this only after is_finished.
    auto joined = m_lane_stop->join();
    m_lane_stop.reset();
    // The real lane comes back even if its stop threw, since its unforwarded finals and counters
    // are still needed.
    m_lane.emplace(std::move(*std::exchange(m_stopping_lane, nullptr)));
    if (!joined) {
        log::error(log_target, "Cloud live stop worker failed: {}", joined.error());
        // Returning here leaves m_lane_outcome empty, so stop_lane will run the lane's stop again
        // at the end of the session.
        send_cloud_notice(CloudLaneLost {});
        return;
    }
    m_lane_outcome = std::move(*joined);
    report_lane_degrade();
    log_lane_outcome(*m_lane_outcome);
    // The remaining finals go out before the closing notice, so the worker has them when it learns
    // how the lane ended.
    for (auto& final : m_lane->take_unforwarded_finals())
        send_cloud_notice(std::move(final));
    // A stop that succeeded is still reported as lost when its finals do not cover the samples
    // offered.
    if (cloud_stop_finals_cover_capture(m_lane_outcome->finals(), m_offered_samples))
        send_cloud_notice(CloudLaneClosed {});
    else
        send_cloud_notice(CloudLaneLost {});
}

void SessionTask::arm_tick()
{
    // At most one wait is outstanding. Setting a new expiry on a timer with a pending wait would
    // cancel that wait, so repeated calls within 40 ms must do nothing.
    if (!m_tick || m_tick_pending->exchange(true))
        return;
    m_tick->expires_after(std::chrono::milliseconds(40));
    std::weak_ptr<Doorbell> weak = m_doorbell;
    // The handler captures the flag and a weak doorbell, not `this`, because a cancelled wait can
    // complete after the session is destroyed. The flag is cleared before the error test so that
    // cancellation resets it too.
    m_tick->async_wait([weak, pending = m_tick_pending](boost::system::error_code ec) {
        pending->store(false);
        if (ec)
            return;
        if (auto doorbell = weak.lock())
            (void)doorbell->try_send(boost::system::error_code {});
    });
}

asio::awaitable<void> SessionTask::stop_lane()
{
    if (!m_lane) {
        emit_layer1_finals_not_admitted_warning(*m_in.event_sink, 0, RefinerMode::Off);
        co_return;
    }
    // Skipped when the lane was already stopped after the end-of-capture signal; then only the
    // count of unforwarded finals remains to be reported.
    if (!m_lane_outcome) {
        // The lane's stop blocks (the provider's close); it runs on a thread of its own.
        auto lane = std::make_shared<asr_session::RecorderLayer1Lane>(std::move(*m_lane));
        // Drops the moved-from lane. It is put back after the thread has finished, because the
        // degrade notice, the finals and the last count are read from it.
        m_lane.reset();
        auto stopping = Task<asr_session::Layer1SessionOutcome>::spawn("layer1-stop", [lane] { return lane->stop(); });
        while (!stopping.is_finished())
            co_await sleep_for(std::chrono::milliseconds(5));
        auto outcome = stopping.join();
        m_lane.emplace(std::move(*lane));
        report_lane_degrade();
        if (outcome)
            log_lane_outcome(*outcome);
        else
            log::error(log_target, "Layer 1 lane stop failed: {}", outcome.error());
        // Finals the worker can no longer take are counted as not admitted.
        if (m_cloud_armed)
            for (auto& final : m_lane->take_unforwarded_finals())
                send_cloud_notice(std::move(final));
    }
    emit_layer1_finals_not_admitted_warning(*m_in.event_sink, m_lane->unforwarded_finals(), m_lane_mode);
}

asio::awaitable<void> SessionTask::run()
{
    // These three are dereferenced by start_up and the arms without further tests, so the session
    // refuses to start without them.
    if (!m_in.event_sink || !m_in.snapshot || !m_in.feed) {
        log::error(log_target, "live session started without its sink, settings or PCM feed");
        co_return;
    }
    if (is_blank(m_in.session_id)) {
        log::error(log_target, "uuid session ids are never blank");
        co_return;
    }
    start_up(co_await asio::this_coro::executor);
    for (;;) {
        bool handled = false;
        // A random start keeps low-numbered arms from starving the rest. With a start of 16 the
        // order is 16, 17, 0, 1 and so on, and the first arm that makes progress ends the pass.
        std::size_t const first = m_random() % arm_count;
        for (std::size_t i = 0; i < arm_count && !handled; ++i) {
            std::size_t const arm = (first + i) % arm_count;
            if (arm_enabled(arm))
                handled = poll_arm(arm);
        }
        // Runs after each handled arm, because offering audio or applying a commit may have
        // produced finals or a degrade.
        if (handled)
            lane_tail();
        // The flag is cleared as it is read, so an early failure is joined and reported once while
        // the input is still running.
        if (std::exchange(m_worker_ended_early, false))
            co_await join_worker();
        if (stop_condition())
            break;
        // Sleeps only after a full pass found nothing. An item arriving after its arm was polled
        // leaves a token in the doorbell, so the wait returns at once.
        if (!handled) {
            // The cloud lane's tick (and a running lane stop) wake the loop every 40 ms.
            if (arm_enabled(layer1_lane) || m_lane_stop)
                arm_tick();
            boost::system::error_code ec;
            co_await m_doorbell->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    // Without this the timer could keep an outstanding wait into the shutdown.
    if (m_tick)
        m_tick->cancel();
    co_await stop();
    // Closed last, after stop() has joined the worker that sends into it.
    m_inbox->close_receiver();
}

} // namespace

std::optional<TailPatchDisposition> local_tail_patch_disposition(Layer1Decision const& decision)
{
    auto disposition = decision.local_tail_patch_disposition();
    if (!disposition)
        return std::nullopt;
    // The two enums are matched by their text tokens, not by numeric value, so they may be ordered
    // differently. A token the parser does not know gives nullopt, which start_up treats as not
    // armed.
    return parse_tail_patch_disposition(asr_session::as_token(*disposition));
}

// The inputs are taken by value so that they live in the coroutine's frame; references could
// dangle at the first suspension.
asio::awaitable<void> apple_stream_transcription_session(LiveSessionInputs inputs, LiveSessionOptions options)
{
    SessionTask task(std::move(inputs), std::move(options));
    co_await task.run();
}

// Blocks the calling thread until the session is over. The error covers a session that could not
// be run to its end; a worker that failed is reported to the sink as NoSpeech, and this still
// returns success.
Result<void> run_apple_live_session(LiveSessionExecutor const& executor, LiveSessionInputs inputs, LiveSessionOptions options)
{
    auto session = apple_stream_transcription_session(std::move(inputs), std::move(options));
    auto ran = executor.block_on(std::move(session));
    if (!ran)
        return err("live session task failed: {}", ran.error().message());
    return {};
}

LiveSessionServices live_session_services(LiveSessionExecutor executor, LiveSessionOptions options)
{
    LiveSessionServices services;
    // The card goes beside the session's decision trail, written as a
    // background job of the executor; the session never waits for it.
    services.record_replay_card = [base = options.artefacts_base, spawn_blocking = executor.spawn_blocking](LiveSessionInputs const& inputs) {
        // A refused background job is logged and dropped, so a missing card does not affect the
        // session.
        auto background = [spawn_blocking](std::function<void()> write) {
            if (auto posted = spawn_blocking(std::move(write)); !posted)
                log::warn(log_target, "replay card unavailable kind=unavailable error={}", posted.error().message());
        };
        replay_card::record(inputs, { .executor = std::move(background), .config_dir = base, .now = {} });
    };
    // The executor and options are captured by value, and the options are copied again for each
    // call, so one services object can run several sessions.
    services.run_session = [executor, options](LiveSessionInputs inputs) {
        return run_apple_live_session(executor, std::move(inputs), options);
    };
    services.stream_log_path = [] { return stream_log_path(); };
    services.engine = "live_apple";
    return services;
}

bool is_live_worker_failure(std::string_view no_speech_reason)
{
    // Matches both forms sent by report_worker: "apple_live_stream_worker_panic" and
    // "apple_live_stream_worker: " followed by the error text. Changing the prefix in one place
    // only would break this link.
    return no_speech_reason.starts_with(worker_failure_reason);
}

} // namespace palavo::streaming
