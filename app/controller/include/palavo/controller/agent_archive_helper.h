// Archiving the outside agent's session bound to a closed channel digit,
// through the agent tooling's helper program. The helper runs as a child
// under the controller's start lock, so no channel opens on that digit and
// no take starts meanwhile; its answer counts only when the receipt names
// exactly the frozen owner that was asked for.
//
//   auto receipt = co_await archive_agent_channel(controller, request, deps);
//
// The helper starts from an argument vector (never a shell), in a process
// group of its own, standard input on /dev/null, a minimal environment and
// no inherited descriptor. Both pipes are drained while it runs, so a
// helper that writes much cannot stall on a full pipe. At the deadline its
// whole group is killed and reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>

namespace palavo::controller {

class RecordingController;

struct AgentArchiveRequest {
    // 1 to 9.
    std::uint8_t channel { 0 };
    std::string provider;
    std::string provider_session_id;
    // The agent-bridge lease of the session.
    std::string lease_id;
    // The transcript bus the agent reads (absolute).
    std::filesystem::path bus;
    // The helper program (absolute; a regular file owned by this user or
    // root, writable by nobody else).
    std::filesystem::path executable;
    std::filesystem::path bridge_home;
    // Stop the owner's own live follower first.
    bool release_reader { false };
};

struct AgentArchiveLimits {
    std::chrono::milliseconds deadline { 15000 };
    std::chrono::milliseconds poll_interval { 50 };
    // Bytes of standard output a receipt may hold.
    std::size_t receipt_limit { 65536 };
    // The tail of standard error kept for the failure line.
    std::size_t stderr_tail { 65536 };
};

// The request's fields and the helper file: "invalid frozen agent archive
// request" unless all hold.
Result<void> validate_agent_archive_request(AgentArchiveRequest const& request);

// The helper's arguments after the program, in order.
std::vector<std::string> agent_archive_arguments(AgentArchiveRequest const& request);

// The last non-empty standard-error line, trimmed, without its leading
// "pl-bus: " prefixes; empty when there is none.
std::string helper_failure_line(std::string_view standard_error);

// Runs the helper and checks its receipt; blocking (the blocking pool).
Result<std::string> archive_agent_with_helper(AgentArchiveRequest const& request, AgentArchiveLimits const& limits = {});

struct AgentArchiveDeps {
    // Whether the digit's agent channel is open; empty reads the
    // controller's channel table.
    std::function<bool(std::uint8_t digit)> channel_is_open;
    AgentArchiveLimits limits;
};

// The controller's entry: validates, holds `start_lock` across the helper,
// refuses an open digit ("cannot archive an open agent channel") and
// returns the receipt text.
boost::asio::awaitable<Result<std::string>> archive_agent_channel(std::shared_ptr<RecordingController> controller,
    AgentArchiveRequest request, AgentArchiveDeps deps);

} // namespace palavo::controller
