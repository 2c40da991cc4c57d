// The sidecar's listener and its per-connection exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>

#include <palavo/base/error.h>

namespace palavo::sidecar {

struct SocketAddress {
    sockaddr_storage storage {};
    socklen_t length = 0;
};

// "a.b.c.d:port" or "[v6]:port" (a numeric scope may follow a percent sign
// inside the brackets).
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// 127.0.0.0/8 or ::1.
bool is_loopback(SocketAddress const& address);

// Binds, reports "ADDR:PORT\n" on `ready_fd` (then closes it) and serves until
// the parent is gone (normal end) or accepting fails.
Result<void> serve_sidecar(SocketAddress const& address, std::string token, std::optional<std::uint32_t> parent_pid,
    std::optional<int> ready_fd);

} // namespace palavo::sidecar
