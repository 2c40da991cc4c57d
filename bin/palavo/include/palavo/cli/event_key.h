// `palavo mcp-event-key --fd N`: one request from the parent process over an
// inherited, connected Unix stream socket, one credential-store operation on
// the parent's scoped signing keys, one response back. Nothing ever reaches
// standard output or standard error; the exit status is all a failure shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <palavo/base/error.h>

namespace palavo::config {
class CredentialStore;
}

namespace palavo::cli {

inline constexpr std::size_t event_key_request_limit = 2048;
inline constexpr std::size_t event_key_response_limit = 32768;
inline constexpr std::size_t event_key_list_limit = 128;

struct EventKeyOptions {
    // None: every operation answers "unavailable".
    config::CredentialStore* store { nullptr };
    // The credential service the items live under.
    std::string service;
    // Whether this process must not touch the store.
    std::function<bool()> disabled;
    std::string secret_prefix;
    // Send and receive time-out on the socket.
    std::chrono::milliseconds timeout { 10000 };
};

// Fails, without answering, when the descriptor is not a connected Unix
// stream socket of a peer running as this user, when the request does not
// arrive whole before the time-out, or when the answer cannot be written.
// Request and store problems are answered with an error code and succeed.
Result<void> event_key_exchange(int fd, EventKeyOptions const& options);

// The exchange with this process's credential store and settings.
Result<void> run_event_key(int fd);

} // namespace palavo::cli
