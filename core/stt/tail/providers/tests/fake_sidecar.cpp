// A stand-in for the speech sidecar program, for the client and supervisor
// tests. It takes the real program's arguments, reports its address on
// --ready-fd and answers every request with a silent payload, except that
// requests whose id is at least 100 get the fault named by
// PALAVO_FAKE_SIDECAR_FAULT:
//   version-2          the payload under protocol_version 2
//   other-request-id   a payload for the next request id
//   payload-and-error  a payload together with the error "provider"
//   close-mid-pcm      the connection reset after part of the PCM is read
// Start-up faults, whatever the request: "exit" ends at once, "silent" never
// reports an address.
//
// `palavo-fake-stt-sidecar parent` plays a client process instead: one silent
// request through a supervisor that is never dropped (as the process's own),
// the sidecar's pid on standard output, then a normal exit that leaves the
// sidecar running.
#include <palavo/stt_tail/sidecar_wire.h>
#include <palavo/stt_tail_providers/sidecar.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace palavo;

constexpr std::uint64_t first_faulty_request = 100;

int run_as_parent()
{
    std::vector<float> silent(16000, 0.0f);
    stt::TailProviderRequest request { { 1, { "parent", 1, 0, silent.size() } }, 16000, std::nullopt };
    // Never dropped, as the process's own, and held by a static so the leak
    // checker sees it still reachable at exit; patient with a slow start-up.
    static auto* held = new stt::SidecarSupervisor(std::chrono::seconds(60));
    auto& supervisor = *held;
    auto payload = supervisor.transcribe(request, silent);
    auto pid = supervisor.sidecar_pid();
    if (!payload || !pid) {
        std::fprintf(stderr, "%s\n", payload ? "no sidecar held" : payload.error().to_string().c_str());
        return 1;
    }
    std::printf("%d\n", static_cast<int>(*pid));
    return 0;
}

void serve(asio::ip::tcp::socket socket, std::string const& token, std::string_view fault)
{
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    boost::system::error_code ec;
    ws.read_message_max(67'108'864);
    ws.accept(ec);
    if (ec)
        return;
    beast::flat_buffer header_buffer;
    ws.read(header_buffer, ec);
    if (ec)
        return;
    auto header = stt::sidecar_request_from_json(beast::buffers_to_string(header_buffer.cdata()));
    if (!header || header->token != token) {
        ws.text(true);
        ws.write(asio::buffer(stt::to_json(stt::SidecarWireResponse::failure(stt::SidecarWireError::Unauthorized))), ec);
        return;
    }
    bool faulty = header->request.identity.request_id >= first_faulty_request;
    if (faulty && fault == "close-mid-pcm") {
        beast::flat_buffer part;
        ws.read_some(part, 4096, ec);
        // Unread data makes the close a reset, which the sending client sees at once.
        linger reset { 1, 0 };
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ws.next_layer().close(ec);
        return;
    }
    beast::flat_buffer pcm;
    ws.read(pcm, ec);
    if (ec)
        return;

    stt::TailProviderPayload payload;
    payload.identity = header->request.identity;
    payload.provider_id = stt::TailProviderId::Sidecar;
    auto response = stt::SidecarWireResponse::success(payload);
    if (faulty && fault == "version-2")
        response.protocol_version = 2;
    else if (faulty && fault == "other-request-id")
        response.payload->identity.request_id += 1;
    else if (faulty && fault == "payload-and-error")
        response.error = stt::SidecarWireError::Provider;
    ws.text(true);
    ws.write(asio::buffer(stt::to_json(response)), ec);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "parent")
        return run_as_parent();

    std::optional<int> token_fd, ready_fd, parent_pid;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--token-fd")
            token_fd = std::atoi(std::string(args[i + 1]).c_str());
        else if (args[i] == "--ready-fd")
            ready_fd = std::atoi(std::string(args[i + 1]).c_str());
        else if (args[i] == "--parent-pid")
            parent_pid = std::atoi(std::string(args[i + 1]).c_str());
    }
    char const* fault_env = std::getenv("PALAVO_FAKE_SIDECAR_FAULT");
    std::string_view fault = fault_env ? fault_env : "";
    if (fault == "exit" || !token_fd || !ready_fd)
        return 0;
    if (fault == "silent") {
        for (;;)
            ::pause();
    }

    std::string token(256, '\0');
    auto n = ::read(*token_fd, token.data(), token.size());
    token.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(*token_fd);

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, { asio::ip::make_address("127.0.0.1"), 0 });
    auto line = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "\n";
    if (::write(*ready_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return 1;
    ::close(*ready_fd);

    // Ends with its parent, so a test that dies leaves no fake behind.
    int parent = parent_pid ? static_cast<int>(::syscall(SYS_pidfd_open, *parent_pid, 0u)) : -1;
    for (;;) {
        pollfd fds[2] = { { acceptor.native_handle(), POLLIN, 0 }, { parent, POLLIN, 0 } };
        if (::poll(fds, parent >= 0 ? 2 : 1, -1) < 0)
            continue;
        if (parent >= 0 && fds[1].revents != 0)
            return 0;
        boost::system::error_code ec;
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (!ec)
            serve(std::move(socket), token, fault);
    }
}
