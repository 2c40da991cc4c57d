#include <palavo/streaming/apple_live_session.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <deque>
#include <random>
#include <thread>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/energy/capture_level.h>
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/streaming/live_events.h>
#include <palavo/streaming/stream_log.h>
#include <palavo/streaming/task.h>

namespace palavo::streaming {

namespace {

namespace asio = boost::asio;
namespace ev = pipeline::events;

constexpr std::string_view log_target = "palavo::streaming::apple_live_session";

using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The speech input's items, relayed from the thread that waits on it.
struct SpeechRelay {
    std::mutex mutex;
    std::deque<audio::SpeechInputItem> items;
    std::function<void()> wake;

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
        if (items.empty())
            return std::nullopt;
        auto item = std::move(items.front());
        items.pop_front();
        return item;
    }
};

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
    void drain_events()
    {
        while (auto event = m_inbox->try_recv_event())
            deliver(*event);
    }
    void start_up(asio::any_io_executor executor);
    bool poll_arm(std::size_t arm);
    bool arm_enabled(std::size_t arm) const;
    bool stop_condition() const { return m_events_closed && m_signal_b_fired; }
    asio::awaitable<void> join_worker();
    void report_worker(std::expected<Result<AppleStreamOutcome>, Error> joined);
    asio::awaitable<void> stop();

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
    std::optional<TailPatchInFlight> m_in_flight;
    std::uint64_t m_accepted { 0 };
    std::optional<energy::CaptureEnergyOwner> m_energy;
    std::optional<energy::CaptureLevelAccumulator> m_levels;
    std::optional<LiveFinalsSender> m_live_finals;
    WorkerTask m_worker;
    std::optional<Result<AppleStreamOutcome>> m_worker_result;
    bool m_worker_reported { false };
    bool m_worker_ended_early { false };
    bool m_seal_ledger { false };
    bool m_tail_armed { false };
    bool m_input_finished { false };
    bool m_input_ended_normally { false };
    bool m_events_closed { false };
    bool m_signal_a_fired { false };
    bool m_signal_b_fired { false };
    bool m_signal_c_fired { false };
    std::minstd_rand m_random { std::random_device {}() };
};

void SessionTask::start_up(asio::any_io_executor executor)
{
    m_doorbell = std::make_shared<Doorbell>(executor, 1);
    std::weak_ptr<Doorbell> weak = m_doorbell;
    auto wake = [weak] {
        if (auto doorbell = weak.lock())
            (void)doorbell->try_send(boost::system::error_code {});
    };
    m_inbox->set_wake(wake);
    m_relay->wake = wake;

    auto const& settings = *m_in.snapshot;
    // 1.
    m_seal_ledger = settings.seal_ledger_enabled();
    m_energy = energy::CaptureEnergyOwner::bind(m_in.session_id, m_in.capture_epoch);
    if (auto levels = energy::CaptureLevelAccumulator::bound_to_at_rate(*m_energy, m_in.native_rate))
        m_levels.emplace(std::move(*levels));
    else
        log::warn(log_target, "capture level accumulator unavailable: {}", levels.error());

    // 2. The speech input: no calibration view reaches the session, so the plan keeps the raw capture.
    auto plan = audio::SpeechInputPlan::for_capture(audio::SpeechCalibrationView {},
        m_in.device_name.empty() ? std::nullopt : std::optional<std::string_view>(m_in.device_name), m_in.native_rate);
    bool const enhanced = plan.is_enhanced();
    auto feed = m_in.feed;
    auto relay = m_relay;
    auto session_id = m_in.session_id;
    m_relay_thread = std::thread([feed, relay, plan, session_id]() {
        set_current_thread_name("live-speech-in");
        auto stream = audio::SpeechInputStream::open(feed, plan, session_id);
        for (;;) {
            auto item = stream.recv();
            auto const kind = item.kind;
            relay->push(std::move(item));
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
    m_tail_armed = disposition && is_armed(*disposition);
    if (m_tail_armed) {
        log::info(log_target, "Local Whisper tail-patch armed on Apple progressive path disposition={}", as_str(*disposition));
    } else if (disposition && *disposition != TailPatchDisposition::NotApplicable) {
        log::warn(log_target, "Local power degraded: required Whisper tail-patch is not armed disposition={}", as_str(*disposition));
        emit_local_tail_patch_degraded_warning(*m_in.event_sink, as_str(*disposition));
    }
    auto [pcm_sender, pcm_receiver] = make_channel<PcmMessage>();
    m_pcm = std::move(pcm_sender);

    // 7.
    m_tail_lane.emplace(m_local, m_in.native_rate, m_in.language, std::uint8_t { 0 }, m_options.tail_provider);
    m_tail_lane->set_wake(wake);
    auto [tail_sender, tail_receiver] = make_bounded_channel<TailPatchRequest>(8);
    tail_receiver.set_wake(wake);
    m_tail_requests = std::move(tail_receiver);
    if (!m_tail_armed)
        tail_sender.reset();
    auto [completion_sender, completion_receiver] = make_channel<TailPatchCompletion>();
    m_completions = std::move(completion_sender);

    // 8.
    std::uint8_t const intent = m_in.params.mode;
    if (intent == 2 && !m_tail_armed)
        deliver(ev::Warning { "agent_raw_whisper_disabled", "Whisper lane disabled for this take; Raw is not Whisper-refined." });
    // 9. and 10. The live formatter lane stays unarmed.
    if (intent != 0)
        log::info(log_target,
            "Capture intent: the live formatter lane stays unarmed for this take, so no silence-delimited fragment can open a paid provider slot");
    // 13. No formatting agent is kept for live consultation.
    if (m_in.live_vez && m_in.event_sink->consultation_destinations() != 1)
        deliver(ev::Warning { "max_consultation_destination_unavailable", "Live Vez requires exactly one configured presentation destination." });

    // 14.
    m_live_finals.emplace(std::move(m_in.live_finals));
    AppleStreamWorkerInputs worker;
    worker.pcm = std::move(pcm_receiver);
    worker.events = EngineEventSender(m_inbox);
    worker.flush = SignalSender(m_inbox, SessionSignal::flush);
    worker.finals_admitted = SignalSender(m_inbox, SessionSignal::finals_admitted);
    worker.end_of_capture = SignalSender(m_inbox, SessionSignal::end_of_capture);
    worker.tail_requests = std::move(tail_sender);
    worker.completions = std::move(completion_receiver);
    worker.archive = std::move(m_in.finalized_archive);
    worker.ledger = m_in.ledger;
    worker.energy = m_energy;
    worker.local = m_local;
    worker.settings = m_in.snapshot;
    worker.session_id = m_in.session_id;
    worker.capture_epoch = m_in.capture_epoch;
    worker.language = m_in.language;
    worker.hands_free_silence_sec = m_in.utterance_silence_sec;
    worker.native_rate = m_in.native_rate;
    worker.enhanced = enhanced;
    worker.capture_intent = intent;
    worker.seal_lane = m_options.seal_lane ? m_options.seal_lane() : std::make_unique<InertSealLane>();
    worker.options = m_options;
    auto shared_worker = std::make_shared<AppleStreamWorkerInputs>(std::move(worker));
    m_worker = WorkerTask::spawn("apple-live-worker", [shared_worker]() { return apple_stream_worker(std::move(*shared_worker)); });
}

// Arms in their fixed numbering; the cloud, consultation and formatter arms
// stay disabled because those lanes are not armed in this session.
enum Arm : std::size_t {
    signal_a = 1,
    signal_b = 2,
    signal_c = 3,
    engine_events = 5,
    speech_input = 10,
    lifecycle_events = 11,
    tail_requests = 12,
    tail_lane_futures = 14,
    direct_decode = 15,
    arm_count = 18,
};

bool SessionTask::arm_enabled(std::size_t arm) const
{
    switch (arm) {
    case signal_a:
        return !m_signal_a_fired;
    case signal_b:
        return !m_signal_b_fired;
    case signal_c:
        return !m_signal_c_fired;
    case engine_events:
        return !m_events_closed;
    case speech_input:
        return !m_input_finished;
    case lifecycle_events:
        return m_in.lifecycle != nullptr;
    case tail_requests:
        return !m_in_flight;
    case tail_lane_futures:
        return m_seal_ledger;
    case direct_decode:
        return m_in_flight && !m_seal_ledger;
    default:
        return false;
    }
}

bool SessionTask::poll_arm(std::size_t arm)
{
    switch (arm) {
    case signal_a: {
        auto state = m_inbox->take_signal(SessionSignal::flush);
        if (!state)
            return false;
        m_signal_a_fired = true;
        if (*state == SignalState::fired)
            drain_events();
        return true;
    }
    case signal_b: {
        auto state = m_inbox->take_signal(SessionSignal::finals_admitted);
        if (!state)
            return false;
        m_signal_b_fired = true;
        m_in.event_sink->on_formatter_pending(false);
        drain_events();
        if (*state == SignalState::fired && m_live_finals)
            m_live_finals->set_value();
        m_live_finals.reset();
        return true;
    }
    case signal_c: {
        auto state = m_inbox->take_signal(SessionSignal::end_of_capture);
        if (!state)
            return false;
        // Without a cloud lane there is no lane to stop.
        m_signal_c_fired = true;
        return true;
    }
    case engine_events: {
        if (auto event = m_inbox->try_recv_event()) {
            deliver(*event);
            return true;
        }
        if (m_inbox->events_closed()) {
            m_events_closed = true;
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
            if (m_levels)
                m_levels->push_samples(item->frame.raw_samples());
            if (!m_pcm->send(std::move(item->frame))) {
                log::warn(log_target, "Apple live stream worker dropped PCM channel");
                m_input_finished = true;
            }
            break;
        case audio::SpeechInputItem::Kind::end:
            m_input_ended_normally = true;
            (void)m_pcm->send(PcmEnd {});
            m_input_finished = true;
            break;
        case audio::SpeechInputItem::Kind::error:
            (void)m_pcm->send(PcmError { item->error });
            m_input_finished = true;
            break;
        }
        return true;
    }
    case lifecycle_events: {
        // The disarmed Layer-1 lane has nothing to apply a lifecycle event to.
        auto event = m_in.lifecycle->try_recv();
        return event.has_value();
    }
    case tail_requests: {
        auto request = m_tail_requests.try_recv();
        if (!request)
            return false;
        m_accepted = m_accepted == std::numeric_limits<std::uint64_t>::max() ? m_accepted : m_accepted + 1;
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
        auto in_flight = std::exchange(m_in_flight, std::nullopt);
        if (arm == direct_decode) {
            if (!in_flight) {
                log::warn(log_target, "Direct decoder completion has no accepted request");
                return true;
            }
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
    default:
        return false;
    }
}

void SessionTask::report_worker(std::expected<Result<AppleStreamOutcome>, Error> joined)
{
    m_worker_reported = true;
    if (!joined) {
        log::error(log_target, "Apple live stream worker panicked: {}", joined.error());
        deliver(ev::NoSpeech { "apple_live_stream_worker_panic" });
        m_worker_result = err("apple live stream worker panicked");
        return;
    }
    if (!*joined) {
        log::warn(log_target, "Apple live stream worker failed: {}", joined->error());
        deliver(ev::NoSpeech { fmt::format("apple_live_stream_worker: {}", joined->error().to_string()) });
    } else {
        log::info(log_target, "Apple progressive live session finished");
    }
    m_worker_result = std::move(*joined);
}

asio::awaitable<void> SessionTask::join_worker()
{
    if (m_worker_reported || !m_worker.valid())
        co_return;
    while (!m_worker.is_finished())
        co_await sleep_for(std::chrono::milliseconds(5));
    report_worker(m_worker.join());
}

asio::awaitable<void> SessionTask::stop()
{
    // 2. Input that did not end normally is read to its end and discarded.
    while (!m_input_ended_normally) {
        auto item = m_relay->try_pop();
        if (!item) {
            boost::system::error_code ec;
            co_await m_doorbell->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (item->kind != audio::SpeechInputItem::Kind::frame)
            m_input_ended_normally = true;
    }
    if (m_relay_thread.joinable())
        m_relay_thread.join();

    // 3. Requests left in the channel count as accepted and are discarded.
    std::uint64_t discarded = 0;
    while (m_tail_requests.try_recv())
        ++discarded;
    if (discarded > 0) {
        m_accepted += discarded;
        log::info(log_target, "Layer 1 results discarded after terminal accounting; joining retained execution discarded={}", discarded);
    }
    m_tail_requests.close();

    // 4. Cancel the local jobs and wait for their threads in 5 ms steps.
    m_local->control().cancel();
    while (m_local->running() > 0)
        co_await sleep_for(std::chrono::milliseconds(5));
    m_local->join_retained();

    // 5. The Layer-1 lane is disarmed: no outcome, no finals left unforwarded.
    emit_layer1_finals_not_admitted_warning(*m_in.event_sink, 0, RefinerMode::Off);

    // 6. The worker, waited for without blocking the runtime thread.
    co_await join_worker();
    std::optional<AppleStreamOutcome> outcome;
    if (m_worker_result && *m_worker_result)
        outcome = std::move(**m_worker_result);

    // 7.
    std::optional<TailPatchOutcomeCounts> counts;
    if (outcome)
        counts = TailPatchOutcomeCounts { outcome->drain.applied, outcome->drain.skipped, outcome->drain.timed_out };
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
    log::info(log_target, "Live lexicon take finalised builtin_rows=0");
    // 10.
    pipeline::LayerSummary summary;
    if (outcome)
        summary.conservation = outcome->conservation;
    emit_session_finalised(*m_in.event_sink, m_in.session_id, std::move(summary));
}

asio::awaitable<void> SessionTask::run()
{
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
        std::size_t const first = m_random() % arm_count;
        for (std::size_t i = 0; i < arm_count && !handled; ++i) {
            std::size_t const arm = (first + i) % arm_count;
            if (arm_enabled(arm))
                handled = poll_arm(arm);
        }
        if (std::exchange(m_worker_ended_early, false))
            co_await join_worker();
        if (stop_condition())
            break;
        if (!handled) {
            boost::system::error_code ec;
            co_await m_doorbell->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    co_await stop();
    m_inbox->close_receiver();
}

} // namespace

std::optional<TailPatchDisposition> local_tail_patch_disposition(Layer1Decision const& decision)
{
    constexpr std::string_view prefix = "local_tail_patch:";
    std::string_view token = decision.receipt_token;
    if (!token.starts_with(prefix))
        return std::nullopt;
    return parse_tail_patch_disposition(token.substr(prefix.size()));
}

asio::awaitable<void> apple_stream_transcription_session(LiveSessionInputs inputs, LiveSessionOptions options)
{
    SessionTask task(std::move(inputs), std::move(options));
    co_await task.run();
}

Result<void> run_apple_live_session(LiveSessionInputs inputs, LiveSessionOptions options)
{
    auto ran = runtime::ApplicationRuntime::global().block_on(apple_stream_transcription_session(std::move(inputs), std::move(options)));
    if (!ran)
        return err("live session task failed: {}", ran.error().message);
    return {};
}

LiveSessionServices live_session_services(LiveSessionOptions options)
{
    LiveSessionServices services;
    services.run_session = [options](LiveSessionInputs inputs) { return run_apple_live_session(std::move(inputs), options); };
    services.stream_log_path = [] { return stream_log_path(); };
    return services;
}

} // namespace palavo::streaming
