/*
 * Runs one live speech session over a WebSocket, split between the caller's thread and one worker
 * thread that owns the socket. Outbound audio, flushes and the end marker are buffered until the
 * upgrade succeeds, then sent ahead of whatever waits in the command queue. On the worker, one
 * coroutine writes commands while a second reads replies and puts them in a bounded signal queue,
 * which poll() empties. The two threads meet in Shared, under its mutex or through handlers posted
 * to its io_context. start() comes before any send, and sends are refused once the end was
 * accepted or abort() ran.
 */
#include <palavo/asr_session/cloud/gateway.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/llm_client/endpoint.h>
#include <palavo/speech/speech.h>
#include <palavo/net/url.h>
#include <palavo/net/websocket_connection.h>

#include "gateway_internal.h"

namespace palavo::asr_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view log_target = "palavo::asr_session::cloud";
// How much of a refusal's body a log line keeps.
constexpr std::size_t logged_reply_bytes = 256;

// Accepts a tab and anything from 0x20 up except 0x7f, so bytes above 0x7f pass and an empty value
// is valid. CR and LF are refused because they would end the header line early.
bool valid_header_value(std::string_view value)
{
    // Unsigned matters: as a signed char, a byte such as 0xc3 would be negative and fail the test
    // against 0x20.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// A peer's text fit for a log line: bounded, the secret redacted, escaped.
std::string loggable_reply(std::string_view text, std::string_view secret)
{
    bool cut = text.size() > logged_reply_bytes;
    // Takes the limit plus the secret's length, so a secret that starts within the limit is whole
    // when it is looked for. With a 20-byte secret 276 bytes are taken: one starting at byte 250
    // ends at 270 and is found, while a cut at 256 would have left 6 unrecognised bytes of it.
    auto kept = redact_secret(text.substr(0, std::min(text.size(), logged_reply_bytes + secret.size())), secret);
    if (kept.size() > logged_reply_bytes)
        kept.resize(logged_reply_bytes);
    // Escaping follows the cut, so an escape sequence is not split, and the output may therefore
    // be longer than the limit.
    auto out = log::escaped(kept);
    if (cut)
        out += "…";
    return out;
}

} // namespace

// The state the caller and the worker share: the buffered outbound and the
// two bounded queues (under the mutex) and the worker's runtime.
struct GatewayWebSocketTransport::Shared {
    // Run by the worker thread alone. The caller's thread touches it just to post handlers.
    asio::io_context io { 1 };
    // Rung (cancelled) from the caller's thread through `post` when a command arrives.
    asio::steady_timer bell { io, asio::steady_timer::time_point::max() };
    // Closes the worker's socket; worker thread only.
    std::function<void()> hangup = [] {};

    std::mutex mutex;
    // Waited on by the worker when the signal queue is full. poll(), abort() and the destructor
    // notify it.
    std::condition_variable room;
    std::deque<BufferedOutbound> buffered;
    // Audio held in the buffer, counted in samples. Flushes and ends add nothing to it.
    std::uint64_t buffered_samples { 0 };
    std::uint64_t buffer_capacity { 1 };
    // Goes from false to true once, in go_live(), and is not set back. From then on sends go to
    // the command queue.
    bool connected { false };
    bool closed { false };
    // The first failure recorded, which later ones don't replace. Sends report it from then on.
    std::optional<AsrSessionError> failure;

    std::deque<GatewayCommand> commands;
    std::size_t command_capacity { 1 };
    bool command_sender { true };
    // Cleared under the mutex together with the queued commands, so no command can be queued for a
    // worker that has stopped taking them.
    bool worker_alive { false };

    std::deque<WorkerSignal> signals;
    std::size_t signal_capacity { 1 };
    // Set after the last signal is queued. poll() hands out what is still in the queue before it
    // reports the close.
    bool signals_closed { false };
    // Cleared by the destructor: nobody will call poll() again, so waiting for room would have no
    // end.
    bool session_alive { true };
    // Tells the destructor that the worker thread is past its last wait and can be joined without
    // delay.
    bool finished { false };

    // The posted handlers hold the state weakly: one left in the queue after
    // the worker has stopped running it would otherwise keep the state, and
    // with it the queue, alive for ever.
    static void ring(std::shared_ptr<Shared> const& self)
    {
        asio::post(self->io, [weak = std::weak_ptr(self)] {
            if (auto self = weak.lock())
                self->bell.cancel();
        });
    }
    // Handlers run on the worker thread, where the bell and the socket belong. Closing the socket
    // makes a pending read or write finish with an error, so the coroutine waiting for it moves
    // on.
    static void hang_up(std::shared_ptr<Shared> const& self)
    {
        asio::post(self->io, [weak = std::weak_ptr(self)] {
            if (auto self = weak.lock()) {
                self->bell.cancel();
                self->hangup();
            }
        });
    }

    // The reader treats the two refusals differently: session_gone is recorded as cancelled, while
    // aborted ends the reader without an error.
    enum class Delivery : std::uint8_t { delivered, session_gone, aborted };
    // Waits for room in the signal queue.
    Delivery deliver(WorkerSignal signal)
    {
        std::unique_lock lock(mutex);
        // This blocks the worker thread itself, so no further message is read until poll() makes
        // room. Posted handlers can't run meanwhile either, which is why abort() and the
        // destructor must notify the condition as well as change the flags tested here.
        room.wait(lock, [&] { return signals.size() < signal_capacity || !session_alive || closed; });
        if (!session_alive)
            return Delivery::session_gone;
        if (closed)
            return Delivery::aborted;
        signals.push_back(std::move(signal));
        return Delivery::delivered;
    }
};

namespace {

using Shared = GatewayWebSocketTransport::Shared;

// One connection's worker: everything here runs on the worker thread.
struct Worker {
    std::shared_ptr<Shared> shared;
    GatewayConnection connection;
    CloudSessionLimits limits;
    GatewayTransportOptions options;
    GatewaySessionConfig config;
    std::string credential;

    // True when the endpoint belongs to a known speech vendor. It selects the wire format, who
    // speaks first, the authentication and what counts as a clean end.
    bool vendor { false };
    // The outer optional says whether there is a verdict and the inner one holds the error, so a
    // clean end is an engaged outcome with an empty inside.
    std::optional<std::optional<AsrSessionError>> outcome; // set once: none = clean
    bool reader_started { false };
    bool reader_done { false };
    // Set once the end marker has been sent. Before that, a close by the peer is a failure.
    bool draining { false };
    bool saw_done { false };
    std::optional<asio::steady_timer> drain_timer;
    std::optional<asio::steady_timer> reader_exit;

    // The first verdict stands, but each call still closes the socket and cancels the timers,
    // which wakes whichever coroutine is waiting. It takes the shared mutex, so it must not be
    // called with that mutex held.
    void end_with(std::optional<AsrSessionError> code)
    {
        if (!outcome) {
            outcome = code;
            // Later sends learn the failure now, not when the thread ends.
            std::lock_guard lock(shared->mutex);
            // After an abort the closed socket produces errors of its own, and these are not
            // recorded as a failure.
            if (code && !shared->closed && !shared->failure)
                shared->failure = code;
        }
        shared->hangup();
        shared->bell.cancel();
        if (drain_timer)
            drain_timer->cancel();
    }
    bool done() const { return outcome.has_value(); }
};

// Closes the socket when an operation outlives its deadline.
class Watchdog {
public:
    Watchdog(Shared& shared, std::chrono::milliseconds limit)
        : m_timer(shared.io, limit)
        , m_fired(std::make_shared<bool>(false))
    {
        // The destructor's cancel() also completes this wait, with an error, and that case must
        // not close the socket.
        m_timer.async_wait([fired = m_fired, &shared](boost::system::error_code ec) {
            if (ec)
                return;
            *fired = true;
            shared.hangup();
        });
    }
    ~Watchdog() { m_timer.cancel(); }
    Watchdog(Watchdog const&) = delete;
    Watchdog& operator=(Watchdog const&) = delete;
    bool fired() const { return *m_fired; }

private:
    asio::steady_timer m_timer;
    // Shared with the handler, which may run after the Watchdog is gone.
    std::shared_ptr<bool> m_fired;
};

asio::awaitable<std::optional<AsrSessionError>> send_message(Worker& w, net::WebSocketConnection& ws, std::string const& bytes, bool binary)
{
    Watchdog dog(*w.shared, w.limits.send_timeout);
    auto ec = co_await ws.write(bytes, binary);
    // A write that completes just as the deadline passes still counts as failed, because the
    // watchdog has closed the socket by then.
    if (ec || dog.fired())
        co_return AsrSessionError::transport;
    co_return std::nullopt;
}

// Reads until the session is over, and its last act is to record the verdict through end_with().
// It uses the socket and the receive state by reference, so connect_and_run() waits for it before
// either goes away.
asio::awaitable<void> forward_gateway_messages(Worker& w, net::WebSocketConnection& ws, TovascoReceiveState& state)
{
    std::optional<AsrSessionError> stop_code;
    while (!w.done()) {
        auto message = co_await ws.read();
        auto const ec = message.error;
        // Checked before the error: end_with() closes the socket, so the read then fails as a
        // consequence, and the verdict is already set.
        if (w.done())
            break;
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
            stop_code = AsrSessionError::protocol;
            break;
        }
        if (ec) {
            // A close frame, the end of the stream or a broken socket stops the
            // reader. Only a close frame in the tail is a clean end: a gateway
            // that vanishes without one may have lost the finals it owed.
            bool const close_frame = ec == websocket::error::closed;
            // While draining, a close frame is clean from a gateway, but from a vendor only if its
            // final message was seen first. Example: draining with a vendor, close frame, saw_done
            // false gives transport.
            if (!(w.draining && close_frame && (!w.vendor || w.saw_done)))
                stop_code = AsrSessionError::transport;
            break;
        }
        if (!message.text) {
            stop_code = AsrSessionError::protocol;
            break;
        }
        auto adapted = state.adapt(message.data);
        if (!adapted) {
            stop_code = adapted.error();
            break;
        }
        // The message was valid but carries nothing for the caller.
        if (!*adapted)
            continue;
        // Must be read before the event is moved into the signal below.
        bool ended = std::holds_alternative<GatewaySessionEnded>(**adapted);
        if (w.vendor && state.ended())
            w.saw_done = true;
        auto delivery = w.shared->deliver(WorkerSignal(std::move(**adapted)));
        if (delivery == Shared::Delivery::session_gone) {
            stop_code = AsrSessionError::cancelled;
            break;
        }
        if (delivery == Shared::Delivery::aborted)
            break;
        // The caller receives the end event in both cases. If no end was asked for, a transport
        // error follows it.
        if (ended) {
            if (!w.draining)
                stop_code = AsrSessionError::transport;
            break;
        }
    }
    // Set before end_with(), which cancels the drain timer: the writer then resumes and must find
    // the reader finished.
    w.reader_done = true;
    w.end_with(stop_code);
    if (w.reader_exit)
        w.reader_exit->cancel();
}

// The vendor's first message must be text of type transcript.created and arrive within the connect
// timeout. Another text message is a protocol error, while a binary one, a failed read or a
// timeout is a transport error.
asio::awaitable<std::optional<AsrSessionError>> wait_xai_created(Worker& w, net::WebSocketConnection& ws)
{
    Watchdog dog(*w.shared, w.limits.connect_timeout);
    auto message = co_await ws.read();
    auto const ec = message.error;
    if (ec == websocket::error::message_too_big)
        co_return AsrSessionError::protocol;
    if (ec || dog.fired() || !message.text)
        co_return AsrSessionError::transport;
    if (message_type(message.data) == "transcript.created")
        co_return std::nullopt;
    co_return AsrSessionError::protocol;
}

// The bytes a command puts on the wire, if any (GCC 12 mishandles temporaries
// inside co_await expressions, so the message is built before the await).
struct WireMessage {
    std::string bytes;
    bool binary { false };
    bool present { true };
};

// A vendor takes audio as raw binary, has no message for a flush and gets an end without the
// commit id. A gateway gets a text message for each of the three. A close puts nothing on the
// wire.
WireMessage wire_message(Worker const& w, GatewayCommand const& command)
{
    if (auto const* frame = std::get_if<PcmFrame>(&command))
        return w.vendor ? WireMessage { frame->bytes, true } : WireMessage { gateway_chunk_message(frame->bytes, w.config.sample_rate) };
    if (auto const* flush = std::get_if<GatewayFlush>(&command))
        return w.vendor ? WireMessage { {}, false, false } : WireMessage { gateway_flush_message(flush->commit_id) };
    if (auto const* end = std::get_if<GatewayEnd>(&command)) {
        if (w.vendor)
            return WireMessage { vendor_done_message() };
        return WireMessage { gateway_end_message(end->commit_id ? std::optional<std::string_view>(*end->commit_id) : std::nullopt) };
    }
    return WireMessage { {}, false, false };
}

// Sends one command and returns an error if the write failed. For an end it also stays through the
// tail, so no later command is written, and it returns with the outcome set.
asio::awaitable<std::optional<AsrSessionError>> apply_gateway_command(Worker& w, net::WebSocketConnection& ws, GatewayCommand command)
{
    if (std::holds_alternative<GatewayClose>(command)) {
        w.end_with(std::nullopt);
        co_return std::nullopt;
    }
    WireMessage message = wire_message(w, command);
    if (message.present) {
        std::optional<AsrSessionError> failed = co_await send_message(w, ws, message.bytes, message.binary);
        if (failed)
            co_return failed;
    }
    if (!std::holds_alternative<GatewayEnd>(command))
        co_return std::nullopt;
    // The tail: the reader forwards what is left until it stops or the deadline passes.
    w.draining = true;
    if (!w.reader_done) {
        w.drain_timer.emplace(w.shared->io, w.limits.close_deadline);
        auto [ec] = co_await w.drain_timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // No error means that the deadline really passed. When the reader finishes first,
        // end_with() cancels the timer and the wait returns an error instead.
        if (!ec && !w.reader_done)
            w.end_with(AsrSessionError::transport);
    }
    // Has no effect on the verdict if the reader or the deadline has already set one.
    w.end_with(std::nullopt);
    co_return std::nullopt;
}

asio::awaitable<void> run_gateway_socket(Worker& w, net::WebSocketConnection& ws, TovascoReceiveState& state, std::deque<BufferedOutbound> buffered)
{
    // Start: the vendor greets first; the gateway is told the session's settings.
    if (w.vendor) {
        std::optional<AsrSessionError> failed = co_await wait_xai_created(w, ws);
        if (failed) {
            w.end_with(failed);
            co_return;
        }
    } else {
        std::string set = gateway_set_message(w.config);
        bool const binary = false;
        std::optional<AsrSessionError> failed = co_await send_message(w, ws, set, binary);
        if (failed) {
            w.end_with(failed);
            co_return;
        }
    }
    // The reader starts only after the greeting, because wait_xai_created() reads from the same
    // socket and a WebSocket stream allows one pending read at a time.
    w.reader_started = true;
    asio::co_spawn(w.shared->io, forward_gateway_messages(w, ws, state), asio::detached);
    // What was buffered goes out before the command queue is looked at. Sends made since go_live()
    // wait in that queue, so the caller's order is kept.
    for (auto& message : buffered) {
        if (w.done())
            co_return;
        GatewayCommand command = std::visit([](auto&& m) -> GatewayCommand { return GatewayCommand(std::move(m)); }, std::move(message));
        std::optional<AsrSessionError> failed = co_await apply_gateway_command(w, ws, std::move(command));
        if (failed) {
            w.end_with(failed);
            co_return;
        }
    }
    while (!w.done()) {
        std::optional<GatewayCommand> next;
        // Noted here and acted on after the block, because end_with() locks the same mutex.
        bool end_of_queue = false;
        {
            std::lock_guard lock(w.shared->mutex);
            if (w.shared->closed) {
                end_of_queue = true;
            } else if (!w.shared->commands.empty()) {
                next = std::move(w.shared->commands.front());
                w.shared->commands.pop_front();
            } else if (!w.shared->command_sender) {
                end_of_queue = true;
            }
        }
        if (end_of_queue) {
            w.end_with(std::nullopt);
            co_return;
        }
        if (!next) {
            // No wake-up is lost between the queue check and this wait: ring() posts its cancel to
            // this thread, so it can't run until the coroutine suspends here.
            w.shared->bell.expires_at(asio::steady_timer::time_point::max());
            co_await w.shared->bell.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        std::optional<AsrSessionError> failed = co_await apply_gateway_command(w, ws, std::move(*next));
        if (failed) {
            w.end_with(failed);
            co_return;
        }
    }
}

struct Target {
    std::string host;      // the Host header: as in the URL, with an explicit port
    std::string bare_host; // without brackets or port
    std::uint16_t port { 0 };
    std::string path_and_query;
    bool tls { false };
};

// Splits the URL into what the connection needs. An explicit port goes into the Host header, a
// default one does not: with wss and no port, port is normally 443 and host stays bare.
std::optional<Target> target_of(std::string_view text)
{
    auto url = net::Url::parse(text);
    if (!url || !url->host)
        return std::nullopt;
    Target t;
    t.tls = url->scheme == "wss";
    t.host = *url->host;
    // Must precede the appending of the port below. A bracketed host of 5 characters gives
    // substr(1, 3), the 3 characters inside.
    t.bare_host = t.host.size() > 2 && t.host.front() == '[' ? t.host.substr(1, t.host.size() - 2) : t.host;
    t.port = url->port_or_known_default().value_or(t.tls ? 443 : 80);
    t.path_and_query = url->path.empty() ? "/" : url->path;
    if (url->query)
        t.path_and_query += "?" + *url->query;
    if (url->port)
        t.host += fmt::format(":{}", *url->port);
    return t;
}

// Why an upgrade failed without the gateway declining it: the response then
// holds no status of the gateway's (Beast presets 500), so none is named.
std::string upgrade_failure_text(boost::system::error_code ec, std::chrono::milliseconds connect_timeout)
{
    namespace http = beast::http;
    if (ec == beast::error::timeout)
        return fmt::format("no complete reply to the upgrade within {} ms", connect_timeout.count());
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return "the reply's headers exceed the limit";
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
        return "the gateway closed the connection before its reply ended";
    return ec.message();
}

asio::awaitable<std::optional<AsrSessionError>> upgrade(Worker& w, net::WebSocketConnection& ws, Target const& target,
    net::WebSocketConnection::Header const& auth)
{
    auto reply = co_await ws.handshake(target.host, target.path_and_query, auth);
    auto const ec = reply.error;
    if (ec) {
        auto status = reply.status;
        // A refusal below 400, such as a redirect with 302, is not classified and falls through to
        // a transport error.
        if (ec == websocket::error::upgrade_declined && status >= 400) {
            log::warn(log_target, "cloud live gateway refused the connection: status={} reply={}", status,
                loggable_reply(reply.body, w.credential));
            co_return classify_upgrade_status(status);
        }
        log::warn(log_target, "cloud live gateway upgrade failed: {}", upgrade_failure_text(ec, w.limits.connect_timeout));
        co_return AsrSessionError::transport;
    }
    // The connect deadline also covers the upgrade. It is lifted here so that it doesn't cut off
    // the live session.
    ws.expires_never();
    ws.set_read_limit(max_inbound_message_bytes);
    co_return std::nullopt;
}

// Marks the connection live and takes what was buffered; none when it was closed meanwhile.
std::optional<std::deque<BufferedOutbound>> go_live(Worker& w)
{
    std::lock_guard lock(w.shared->mutex);
    // An abort that came before the hangup function was set closed no socket. This check still
    // stops the session.
    if (w.shared->closed)
        return std::nullopt;
    // Flag and buffer change under one lock, so a concurrent send lands either in the deque taken
    // here or in the command queue, never in a buffer that nobody reads.
    w.shared->connected = true;
    w.shared->buffered_samples = 0;
    return std::exchange(w.shared->buffered, {});
}

asio::awaitable<void> connect_and_run(Worker& w, net::WebSocketConnection& ws, Target const& target, std::vector<tcp::endpoint> const& endpoints,
    net::WebSocketConnection::Header const& auth)
{
    // Holds the socket by reference, so it is replaced by an empty function before this coroutine
    // returns and the socket is destroyed.
    w.shared->hangup = [&ws] { ws.close_socket(); };
    TovascoReceiveState state(w.config.session_id, w.vendor);
    // One deadline for the TCP connection, the TLS handshake and the upgrade together.
    ws.expires_after(w.limits.connect_timeout);
    auto ec = co_await ws.connect(endpoints);
    std::optional<AsrSessionError> failed;
    if (ec) {
        log::warn(log_target, "cloud live gateway connection failed: {}", ec.message());
        failed = AsrSessionError::transport;
    } else {
        // Flush and end messages are small: without this they wait for the
        // peer's delayed acknowledgement of the audio before them (~40 ms).
        ws.set_no_delay();
    }
    if (ws.is_tls() && !failed && !w.done()) {
        auto tls_ec = co_await ws.tls_handshake();
        if (tls_ec) {
            log::warn(log_target, "cloud live gateway TLS handshake failed: {}", tls_ec.message());
            failed = AsrSessionError::transport;
        }
    }
    if (!failed && !w.done())
        failed = co_await upgrade(w, ws, target, auth);
    if (failed) {
        w.end_with(failed);
    } else if (w.done()) {
        // Aborted while connecting.
    } else if (auto buffered = go_live(w)) {
        co_await run_gateway_socket(w, ws, state, std::move(*buffered));
    } else {
        w.end_with(std::nullopt);
    }
    // The reader holds the stream: wait for it to see the closed socket.
    if (w.reader_started && !w.reader_done) {
        // The timer never expires by itself. The reader cancels it as its last step, and since
        // both run on one thread, that can't happen between the check and the wait.
        w.reader_exit.emplace(w.shared->io, asio::steady_timer::time_point::max());
        co_await w.reader_exit->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    w.shared->hangup = [] {};
}

// Settles credentials, URL and addresses in turn, and each failure ends the session before a
// socket is opened. The socket, target and header live in this coroutine's frame, which outlasts
// connect_and_run().
asio::awaitable<void> gateway_worker(Worker& w)
{
    auto vendor = llm::speech::vendor_for_endpoint(w.connection.endpoint());
    if (vendor == llm::ProviderKind::OpenAiResponses) {
        w.end_with(AsrSessionError::unsupported);
        co_return;
    }
    w.vendor = vendor.has_value();
    w.credential = w.connection.credential();
    if (vendor) {
        llm::speech::SpeechDeps deps = w.options.speech ? *w.options.speech : llm::speech::SpeechDeps {};
        // An empty credential is passed as no key at all, not as an empty key.
        auto explicit_key = w.credential.empty() ? std::nullopt : std::optional<std::string>(w.credential);
        auto auth = co_await llm::speech::resolve_vendor_auth(std::move(deps), *vendor, explicit_key);
        if (!auth) {
            w.end_with(AsrSessionError::auth);
            co_return;
        }
        // Replaces the configured credential, so that the header and the redaction of logged
        // replies use the one actually sent.
        w.credential = std::string(trim(auth->credential));
    }
    std::string url = w.connection.endpoint();
    if (w.vendor) {
        auto live = xai_live_endpoint(url, w.config);
        if (!live) {
            w.end_with(live.error());
            co_return;
        }
        url = std::move(*live);
    }
    auto target = target_of(url);
    if (!target) {
        w.end_with(AsrSessionError::protocol);
        co_return;
    }
    net::WebSocketConnection::Header auth;
    auto mode = w.vendor ? stt::SttAuthMode::Bearer : w.connection.auth_mode();
    if (mode != stt::SttAuthMode::None) {
        if (!valid_header_value(w.credential)) {
            w.end_with(AsrSessionError::protocol);
            co_return;
        }
        if (mode == stt::SttAuthMode::Bearer)
            auth.emplace("Authorization", "Bearer " + w.credential);
        else
            auth.emplace("x-api-key", w.credential);
    }

    // Where to connect: an address literal as it is, a name through the resolver.
    std::vector<tcp::endpoint> endpoints;
    // The override changes only the port connected to. The Host header and the TLS server name
    // still come from the URL.
    std::uint16_t port = w.options.connect_port.value_or(target->port);
    boost::system::error_code parse_ec;
    auto literal = asio::ip::make_address(target->bare_host, parse_ec);
    if (!parse_ec) {
        endpoints.emplace_back(literal, port);
    } else {
        auto resolver = w.options.resolver ? w.options.resolver : llm::client::system_resolver();
        if (auto addresses = resolver->resolve(target->bare_host, target->port)) {
            for (auto const& address : *addresses) {
                boost::system::error_code ec;
                auto parsed = asio::ip::make_address(address.to_string(), ec);
                // Addresses that don't parse are skipped. The connection is given up only if none
                // remain.
                if (!ec)
                    endpoints.emplace_back(parsed, port);
            }
        }
        if (endpoints.empty()) {
            log::warn(log_target, "cloud live gateway host did not resolve");
            w.end_with(AsrSessionError::transport);
            co_return;
        }
    }

    asio::any_io_executor executor = w.shared->io.get_executor();
    std::unique_ptr<net::WebSocketConnection> ws;
    if (!target->tls) {
        ws = net::WebSocketConnection::plain(executor);
    } else {
        // An address literal is not sent as the server name.
        net::TlsClientSettings tls { target->bare_host, static_cast<bool>(parse_ec), w.options.extra_ca_file };
        ws = net::WebSocketConnection::tls(executor, std::move(tls));
        if (!ws) {
            w.end_with(AsrSessionError::transport);
            co_return;
        }
    }
    co_await connect_and_run(w, *ws, *target, endpoints, auth);
}

void worker_main(std::shared_ptr<Shared> shared, GatewayConnection connection, CloudSessionLimits limits,
    GatewayTransportOptions options, GatewaySessionConfig config)
{
    set_current_thread_name("palavo-live-cloud-asr");
    Worker w { shared, std::move(connection), limits, std::move(options), std::move(config), {} };
    // An exception that escapes the coroutine becomes a transport error instead of leaving run().
    asio::co_spawn(shared->io, gateway_worker(w), [&w](std::exception_ptr failed) {
        if (failed)
            w.end_with(AsrSessionError::transport);
    });
    try {
        // Returns when no work is left, so the coroutines that refer to the Worker on this stack
        // have finished.
        shared->io.run();
    } catch (...) {
        w.outcome = AsrSessionError::transport;
    }
    auto code = w.outcome.value_or(std::nullopt);
    std::unique_lock lock(shared->mutex);
    shared->worker_alive = false;
    shared->commands.clear();
    if (shared->closed)
        code.reset(); // aborted: nobody waits for a verdict
    if (code) {
        log::warn(log_target, "cloud live gateway session ended: {}", as_token(*code));
        // end_with() may have published the failure already. This covers the verdict set in the
        // catch block above.
        if (!shared->failure)
            shared->failure = code;
        // The error is queued behind the messages already delivered. The wait releases the mutex,
        // so poll() can make room, and its result is discarded if the session was aborted or
        // destroyed meanwhile.
        shared->room.wait(lock, [&] { return shared->signals.size() < shared->signal_capacity || !shared->session_alive || shared->closed; });
        if (shared->session_alive && !shared->closed)
            shared->signals.push_back(*code);
    }
    shared->signals_closed = true;
    shared->finished = true;
}

} // namespace

GatewayWebSocketTransport::GatewayWebSocketTransport(GatewayConnection connection, CloudSessionLimits limits,
    GatewayTransportOptions options)
    : m_connection(std::move(connection))
    , m_limits(limits)
    , m_options(std::move(options))
{
}

std::expected<std::unique_ptr<GatewayWebSocketTransport>, AsrSessionError> GatewayWebSocketTransport::create(
    GatewayConnection connection, CloudSessionLimits limits, GatewayTransportOptions options)
{
    // Limits are checked before the object exists, so start() can size its queues from them
    // without checking again.
    TRY(limits.validate());
    return std::unique_ptr<GatewayWebSocketTransport>(
        new GatewayWebSocketTransport(std::move(connection), limits, std::move(options)));
}

GatewayWebSocketTransport::~GatewayWebSocketTransport()
{
    if (!m_shared)
        return;
    // Comes first, so that a worker blocked on the network or on a full queue begins to stop.
    abort();
    bool finished = false;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->session_alive = false;
        finished = m_shared->finished;
    }
    m_shared->room.notify_all();
    if (m_worker.joinable()) {
        // A finished worker is joined at once. Otherwise it is detached so that destruction
        // doesn't wait for the network, which works because the thread has its own copies of its
        // arguments and shares ownership of Shared.
        if (finished)
            m_worker.join();
        else
            m_worker.detach();
    }
}

AsrResult GatewayWebSocketTransport::start(GatewaySessionConfig config)
{
    if (m_started)
        return fail(AsrSessionError::protocol);
    // Set before anything can fail, so a transport whose start failed can't be started again.
    m_started = true;
    // The fields are filled in without the lock because the thread that shares them doesn't exist
    // yet.
    m_shared = std::make_shared<Shared>();
    m_shared->buffer_capacity = m_limits.preconnect_capacity_samples();
    m_shared->command_capacity = m_limits.command_queue_capacity;
    m_shared->signal_capacity = m_limits.signal_queue_capacity;
    m_shared->worker_alive = true;
    m_sender_open = true;
    try {
        m_worker = std::thread(worker_main, m_shared, m_connection, m_limits, m_options, std::move(config));
    } catch (std::system_error const&) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->worker_alive = false;
        m_shared->signals_closed = true;
        m_shared->finished = true;
        m_shared->failure = AsrSessionError::transport;
        return fail(AsrSessionError::transport);
    }
    return {};
}

AsrResult GatewayWebSocketTransport::preconditions() const
{
    // Must come before the lock: the shared state doesn't exist until start() has run.
    if (!m_started || m_ended)
        return fail(AsrSessionError::protocol);
    std::lock_guard lock(m_shared->mutex);
    if (m_shared->failure)
        return fail(*m_shared->failure);
    return {};
}

AsrResult GatewayWebSocketTransport::live_send(GatewayCommand command)
{
    {
        std::lock_guard lock(m_shared->mutex);
        // Checked again because the lock was released after preconditions(), and the worker may
        // have failed since.
        if (m_shared->failure)
            return fail(*m_shared->failure);
        if (!m_sender_open)
            return fail(AsrSessionError::transport);
        if (!m_shared->worker_alive)
            return fail(m_shared->failure.value_or(AsrSessionError::transport));
        // The command is dropped, not queued, so the caller has to send it again.
        if (m_shared->commands.size() >= m_shared->command_capacity)
            return fail(AsrSessionError::backpressure);
        m_shared->commands.push_back(std::move(command));
    }
    Shared::ring(m_shared);
    return {};
}

// Before the connection is live, audio is limited by samples. With a capacity of 16000 and 15000
// held, a frame of 1600 would make 16600 and is refused with the count unchanged.
AsrResult GatewayWebSocketTransport::send_or_buffer(BufferedOutbound message, std::uint64_t samples)
{
    TRY(preconditions());
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_shared->connected) {
            if (samples > 0) {
                auto total = m_shared->buffered_samples + samples;
                // The first test catches a sum that wrapped around: it would be smaller than the
                // samples just added.
                if (total < samples || total > m_shared->buffer_capacity)
                    return fail(AsrSessionError::transport);
                m_shared->buffered_samples = total;
            }
            m_shared->buffered.push_back(std::move(message));
            return {};
        }
    }
    // The lock may be dropped before this call because a live connection never goes back to
    // buffering.
    return live_send(std::visit([](auto&& m) -> GatewayCommand { return GatewayCommand(std::move(m)); }, std::move(message)));
}

AsrResult GatewayWebSocketTransport::try_send_pcm(PcmFrame frame)
{
    // Two bytes make one sample, so 3200 bytes count as 1600. The size is read before the frame is
    // moved.
    auto samples = static_cast<std::uint64_t>(frame.bytes.size() / 2);
    return send_or_buffer(std::move(frame), samples);
}

AsrResult GatewayWebSocketTransport::commit_flush(std::string commit_id)
{
    return send_or_buffer(GatewayFlush { std::move(commit_id) }, 0);
}

AsrResult GatewayWebSocketTransport::begin_end(std::optional<std::string> commit_id)
{
    TRY(send_or_buffer(GatewayEnd { std::move(commit_id) }, 0));
    // Set only once the end was accepted, so a call refused for backpressure can be repeated.
    m_ended = true;
    return {};
}

// Never blocks. An empty result means nothing yet, while WorkerClosed means that nothing more will
// come; it is also returned before start() and on each call after the close.
std::optional<WorkerSignal> GatewayWebSocketTransport::poll()
{
    if (!m_shared)
        return WorkerSignal(WorkerClosed {});
    std::unique_lock lock(m_shared->mutex);
    if (!m_shared->signals.empty()) {
        auto signal = std::move(m_shared->signals.front());
        m_shared->signals.pop_front();
        lock.unlock();
        m_shared->room.notify_all();
        return signal;
    }
    if (m_shared->signals_closed)
        return WorkerSignal(WorkerClosed {});
    return std::nullopt;
}

void GatewayWebSocketTransport::abort()
{
    if (!m_shared)
        return;
    m_ended = true;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
        // Best effort: with a full queue the closed flag alone stops the writer. A second abort()
        // queues nothing, as the sender is shut by then.
        if (m_sender_open && m_shared->worker_alive && m_shared->commands.size() < m_shared->command_capacity)
            m_shared->commands.push_back(GatewayClose {});
        m_sender_open = false;
        m_shared->command_sender = false;
    }
    // Needed besides the posted hang-up: a worker blocked in deliver() isn't running its
    // io_context, so it would never reach that handler.
    m_shared->room.notify_all();
    Shared::hang_up(m_shared);
}

} // namespace palavo::asr_session
