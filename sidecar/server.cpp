/*
 * Runs the listening socket and answers each accepted connection with at most one transcription.
 * serve_sidecar checks the address and token, watches the parent, binds, reports the bound address
 * and then loops, handing each descriptor to serve_connection. That calls exchange, which moves in
 * fixed steps: handshake, JSON header, token check, PCM message, transcription, reply. The larger
 * read limit is set after the token check, so this order matters. The end of the parent is noticed
 * in two places, by a detached thread at any time and by the loop's poll between connections.
 */
#include "server.h"

#include <palavo/base/fd.h>
#include <palavo/base/utf8.h>
#include <palavo/base/whole_number.h>
#include <palavo/net/websocket_connection.h>
#include <palavo/stt_tail/contracts.h>
#include <palavo/stt_execution/execution_control.h>
#include <palavo/stt_tail/sidecar_io.h>
#include <palavo/stt_tail/sidecar_wire.h>
#include <palavo/stt_tail_providers/in_process.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace palavo::sidecar {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using WebSocket = net::WebSocketConnection;

// The longest a single socket step may take; transcription itself is not under this limit.
constexpr std::chrono::seconds io_timeout { 30 };
// The handshake and the header together, before the token is known: the
// parent sends both at once, so a peer that dribbles them is not the parent
// and must not hold the queue for the request deadline.
constexpr std::chrono::seconds unauthenticated_budget { 5 };
// 32 MiB, which is 8388608 samples of four bytes.
constexpr std::size_t max_pcm_bytes = 33'554'432;
// A real header (version, token, request identity, language) is a few hundred
// bytes; anything larger is refused by the WebSocket layer before it is read,
// so an unauthorised peer never gets a large buffer or a long parse.
constexpr std::size_t max_header_bytes = 4096;
// The limit is raised for the PCM only, once the token has been checked; a
// PCM message over `max_pcm_bytes` but within this still gets its "protocol"
// answer.
constexpr std::size_t max_pcm_message_bytes = 67'108'864;
constexpr std::size_t io_buffer_bytes = 131'072;
constexpr int listen_backlog = 128;

// The test of the first character refuses empty text, a sign or a leading space before the number
// is parsed.
std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    return palavo::whole_number<std::uint16_t>(text);
}

// The time one socket operation may take when it must complete by
// `deadline` (and within the per-step time-out).
std::chrono::steady_clock::duration time_before(std::chrono::steady_clock::time_point deadline)
{
    // A deadline already past gives zero, not a negative time. With a budget of 5 seconds and a
    // handshake that took 2, the header read gets 3.
    auto const left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    return std::min<std::chrono::steady_clock::duration>(left, io_timeout);
}

Result<void> send_text(asio::io_context& io, WebSocket& ws, std::string const& text)
{
    auto ec = stt::run_io(io, ws, io_timeout, ws.write(text, false));
    if (ec)
        return err("send: {}", ec.message());
    return {};
}

// Puts a fixed text in place of the send failure. exchange calls this inside TRY, so when the
// answer cannot be sent, that error is returned instead of the refusal's own.
Result<void> send_sidecar_error(asio::io_context& io, WebSocket& ws, stt::SidecarWireError kind)
{
    if (!send_text(io, ws, stt::to_json(stt::SidecarWireResponse::failure(kind))))
        return err("sidecar error response send failed");
    return {};
}

// The sizes must be compared first, because CRYPTO_memcmp reads expected.size() bytes from both
// strings. Its running time does not depend on where they differ, unlike that of ==.
bool same_token(std::string const& expected, std::string const& given)
{
    return expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

// Builds each sample from its bytes, lowest first, so the result does not depend on the host's
// byte order or on alignment: 00 00 80 3f gives 0x3f800000, which is 1.0. Up to three trailing
// bytes would be dropped by the division, so exchange refuses such lengths beforehand.
Result<std::vector<float>> decode_pcm_f32le(std::string_view bytes)
{
    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + i * 4);
        std::uint32_t bits = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
            | std::uint32_t(p[3]) << 24;
        // An exponent of all ones means infinity or NaN. The mask leaves out the sign, so negative
        // infinity, 0xff800000, is caught as well.
        if ((bits & 0x7f80'0000u) == 0x7f80'0000u)
            return err("sidecar PCM contains a non-finite sample");
        samples[i] = std::bit_cast<float>(bits);
    }
    return samples;
}

// One exchange; its error texts stay in this process.
Result<void> exchange(asio::io_context& io, WebSocket& ws, std::string const& token)
{
    using stt::SidecarWireError;
    // Fixed once, before the handshake, so that the handshake and the header read share one
    // budget.
    auto const unauthenticated_until = std::chrono::steady_clock::now() + unauthenticated_budget;
    if (stt::run_io(io, ws, time_before(unauthenticated_until), ws.accept()))
        return err("sidecar handshake rejected");

    ws.set_read_limit(max_header_bytes);
    auto header_message = stt::run_io(io, ws, time_before(unauthenticated_until), ws.read());
    if (auto ec = header_message.error)
        return err("sidecar header read failed: {}", ec.message());
    // A view into header_message, which therefore has to stay alive while the text is parsed.
    std::string_view header_text = header_message.data;
    if (!is_valid_utf8(header_text))
        return err("sidecar header was not JSON text");
    auto header = stt::sidecar_request_from_json(header_text);
    if (!header) {
        TRY(send_sidecar_error(io, ws, SidecarWireError::Protocol));
        return err("sidecar header was not a request");
    }
    // A wrong version and a wrong token get the same answer, so the peer cannot tell from it which
    // one was refused.
    if (header->protocol_version != stt::sidecar_protocol_version || !same_token(token, header->token)) {
        TRY(send_sidecar_error(io, ws, SidecarWireError::Unauthorized));
        return err("sidecar request unauthorized");
    }

    ws.set_read_limit(max_pcm_message_bytes);
    // From here the per-step time-out applies, as the peer has shown the token.
    auto pcm_message = stt::run_io(io, ws, io_timeout, ws.read());
    if (pcm_message.error)
        return err("sidecar PCM read failed");
    std::string_view pcm_bytes = pcm_message.data;
    // The samples must come as a binary message of whole floats: 10 bytes leave a remainder of 2
    // and are refused. An empty message passes this test and is left to validate_pcm.
    if (pcm_message.text || pcm_bytes.size() > max_pcm_bytes || pcm_bytes.size() % 4 != 0) {
        TRY(send_sidecar_error(io, ws, SidecarWireError::Protocol));
        return err("sidecar PCM frame has an invalid bounded length");
    }
    auto samples = decode_pcm_f32le(pcm_bytes);
    // The order matters: samples->size() may be read only when decoding succeeded.
    if (!samples || !stt::validate_pcm(header->request, samples->size())) {
        TRY(send_sidecar_error(io, ws, SidecarWireError::Protocol));
        return err("sidecar PCM does not fit the request");
    }
    // pcm_bytes points into this buffer and must not be used after this line. Without the swap, up
    // to 32 MiB would stay allocated beside the decoded samples during transcription.
    std::string().swap(pcm_message.data); // frees the buffer (clearing keeps it)

    // Started after the PCM has been read and decoded, so the reported time leaves out the
    // transfer.
    auto started = std::chrono::steady_clock::now();
    stt::LocalExecutionControl control;
    auto payload = stt::InProcessTailProvider::process().transcribe_controlled(header->request, *samples, control);
    if (!payload) {
        TRY(send_sidecar_error(io, ws, SidecarWireError::Provider));
        return err("sidecar transcription failed");
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The payload comes from the in-process provider, but the reply has to name the sidecar as its
    // source.
    payload->provider_id = stt::TailProviderId::Sidecar;
    // A negative count cast to unsigned would become a huge number, so it is reported as 0.
    payload->elapsed_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
    // Runs after both fields are set, so it checks the payload as it will be sent.
    TRY(stt::validate(*payload));
    if (!send_text(io, ws, stt::to_json(stt::SidecarWireResponse::success(std::move(*payload)))))
        return err("sidecar response send failed");
    return {};
}

// Takes over the accepted descriptor. `family` must be that of the listener, since it selects the
// protocol the socket is adopted under.
void serve_connection(int fd, int family, std::string const& token)
{
    // Declared before ws, so it is destroyed after the connection that uses its executor.
    asio::io_context io;
    error_code ec;
    auto ws = WebSocket::adopt(io.get_executor(), family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    // Adoption failed, so the descriptor still belongs to this function and is closed here.
    if (!ws) {
        ::close(fd);
        return;
    }
    ws->set_write_buffer_bytes(io_buffer_bytes);
    ws->set_auto_fragment(false);
    // The outcome is deliberately dropped: one failed exchange never
    // affects the next connection.
    (void)exchange(io, *ws, token);
}

// The parent's end ends this process whatever it is doing: a connection that
// holds the loop (a half-sent frame, a long transcription) must not keep a
// sidecar alive that nobody will ask again.
void watch_parent(int parent_fd)
{
    // The thread keeps a descriptor of its own, outliving the server loop's.
    int const pidfd = ::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0);
    // No thread is started then, and the parent's end is noticed by the poll between connections.
    if (pidfd < 0)
        return;
    // The descriptor is captured by value because the thread is detached and runs on after this
    // function returns.
    std::thread([pidfd] {
        for (;;) {
            pollfd fd { pidfd, POLLIN, 0 };
            int const ready = ::poll(&fd, 1, -1);
            // A pidfd becomes readable when its process ends. _Exit runs no destructors or exit
            // handlers, which could otherwise tear down objects the serving thread is still using.
            if (ready > 0)
                std::_Exit(0);
            // Unwatchable: the loop's own test between connections remains.
            if (ready < 0 && errno != EINTR)
                return;
        }
    }).detach();
}

Result<void> report_ready(int ready_fd, SocketAddress const& bound)
{
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    std::string line;
    if (bound.storage.ss_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(&bound.storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
        line = fmt::format("[{}]:{}\n", host, port);
    } else {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(&bound.storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        line = fmt::format("{}:{}\n", host, port);
    }
    // A pipe may take just part of the line, so writing resumes at `done` until the whole line is
    // out.
    std::size_t done = 0;
    while (done < line.size()) {
        auto n = ::write(ready_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(ready_fd);
            return errno_error("report sidecar readiness", error);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(ready_fd);
    return {};
}

} // namespace

// Accepts an IPv4 address with a port, or an IPv6 address in brackets with a port and an optional
// numeric scope, as in [fe80::1%3]:80. Host names are refused, since inet_pton does no lookup.
std::optional<SocketAddress> parse_socket_address(std::string_view text)
{
    SocketAddress out;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        // For "[::1]:80" the bracket closes at 4, a colon must stand at 5, the host is the three
        // characters from 1 and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        auto host = text.substr(1, close - 1);
        auto port = parse_port(text.substr(close + 2));
        std::uint32_t scope = 0;
        if (auto percent = host.find('%'); percent != std::string_view::npos) {
            auto digits = host.substr(percent + 1);
            // The whole text after the percent sign must be a number that fits: "3x" stops early
            // and an interface name such as "eth0" does not parse, so both are refused.
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), scope);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
                return std::nullopt;
            host = host.substr(0, percent);
        }
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        // inet_pton needs a terminated string, which a view does not promise, hence the copy.
        if (!port || ::inet_pton(AF_INET6, std::string(host).c_str(), &v6->sin6_addr) != 1)
            return std::nullopt;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(*port);
        v6->sin6_scope_id = scope;
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    // Splits at the last colon. An IPv6 address without brackets, such as ::1:80, leaves "::1" as
    // host, which the IPv4 parser refuses.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (!port || ::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &v4->sin_addr) != 1)
        return std::nullopt;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    out.length = sizeof(sockaddr_in);
    return out;
}

bool is_loopback(SocketAddress const& address)
{
    if (address.storage.ss_family == AF_INET) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(&address.storage);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address.storage.ss_family == AF_INET6) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(&address.storage);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// Returns success when the parent is gone, whether before the start or while waiting, and an error
// when the set-up, the poll or the accept fails. A failed exchange does not end it.
Result<void> serve_sidecar(SocketAddress const& address, std::string token, std::optional<std::uint32_t> parent_pid,
    std::optional<int> ready_fd)
{
    if (!is_loopback(address) || token.size() < stt::sidecar_min_token_len || token.size() > stt::sidecar_max_token_len)
        return err("sidecar requires loopback bind and a process token");

    // A pidfd follows the parent itself; a numeric pid could be reused.
    UniqueFd parent;
    if (parent_pid) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*parent_pid), 0u));
        if (fd < 0) {
            // ESRCH means the parent has already ended; EINVAL is the answer to a pid such as 0.
            // Both count as having nobody to serve, so this is a normal end.
            if (errno == ESRCH || errno == EINVAL)
                return {};
            return errno_error("watch sidecar parent process", errno);
        }
        parent.reset(fd);
        // Started before the socket is set up, so the parent's end is noticed during set-up too.
        watch_parent(parent.get());
    }

    int family = address.storage.ss_family;
    UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0)
        return errno_error("bind sidecar loopback listener", errno);
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener.get(), reinterpret_cast<sockaddr const*>(&address.storage), address.length) != 0
        || ::listen(listener.get(), listen_backlog) != 0)
        return errno_error("bind sidecar loopback listener", errno);
    // A waiting connection can vanish between poll and accept. A blocking accept would then hang
    // here, out of reach of the parent test below.
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return errno_error("set sidecar listener nonblocking", errno);
    if (ready_fd) {
        // With port 0 in the requested address the system picks one at bind, so the real port has
        // to be read back.
        SocketAddress bound;
        bound.length = sizeof bound.storage;
        if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound.storage), &bound.length) != 0)
            return errno_error("read sidecar listener address", errno);
        // Reported after listen, so a parent that connects at once is queued and not refused.
        TRY(report_ready(*ready_fd, bound));
    }

    for (;;) {
        pollfd fds[2] = { { listener.get(), POLLIN, 0 }, { parent.get(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return errno_error("wait for sidecar connection", errno);
        }
        // Tested before the listener, so no new connection is taken once the parent has ended.
        if (fds[1].revents != 0)
            return {};
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // No connection to take after all, or a signal came in; the loop goes back to waiting.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return errno_error("accept sidecar connection", errno);
        }
        // Returns when the exchange is over. Connections arriving meanwhile wait in the listen
        // queue.
        serve_connection(fd, family, token);
    }
}

} // namespace palavo::sidecar
