// Reading the lease files outside agents keep in the shared agent-bridge home:
// which agents are live (their names feed the recogniser vocabulary), which
// terminal pane and host each live session has, the Codex thread behind each
// session and since when deliveries to it wait unacknowledged. The files are
// never written here; unreadable, oversized or malformed ones count as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palavo::apple_stt {

namespace fs = std::filesystem;

inline constexpr std::string_view lease_schema = "palavo.agent-bridge.lease.v1";
inline constexpr std::size_t lease_file_limit = 64;
// A lease is a few hundred bytes; like the other files outside agents leave
// in the bridge home, one over 1 MiB is not read.
inline constexpr std::uint64_t lease_size_limit = 1u << 20;
// The channel recipients read the lease of a bound session up to 16 MiB.
inline constexpr std::uint64_t channel_lease_size_limit = std::uint64_t(16) << 20;
inline constexpr std::size_t active_name_limit = 16;
inline constexpr double active_lease_max_age = 120.0;

struct PendingDelivery {
    std::optional<std::string> delivery_id;
    std::optional<std::string> kind;
    std::optional<std::string> emitted_at;
};

struct SessionLease {
    std::optional<std::string> name;
    bool active { false };
    double heartbeat_unix { 0.0 };
    std::optional<std::string> provider;
    std::optional<std::string> provider_session_id;
    std::optional<std::string> lease_id;
    std::optional<std::string> bus;
    std::vector<PendingDelivery> pending;
    // From "frame": a pane id that is an unsigned integer, and a session text.
    std::optional<std::uint64_t> frame_pane_id;
    std::optional<std::string> frame_session;
    // From "terminal".
    std::optional<std::string> host_bundle_id;
    // From "codex".
    std::optional<std::string> codex_thread_id;
    bool codex_rollout { false };
};

struct LeaseFile {
    fs::path path;
    std::uint64_t size { 0 };
    std::optional<double> modified_unix;
};

struct CodexThread {
    std::string thread_id;
    bool rollout { false };
    bool operator==(CodexThread const&) const = default;
};

struct FollowerHosts {
    bool has_pane { false };
    bool has_host_bundle { false };
    bool operator==(FollowerHosts const&) const = default;
};

// (provider lower-cased, provider session id).
using SessionKey = std::pair<std::string, std::string>;

fs::path bridge_home();
// The first 64 "*.json" regular files of "leases" by path, at most 1 MiB each.
std::vector<LeaseFile> lease_files(fs::path const& home);
std::optional<SessionLease> read_lease(fs::path const& path);
// The same with another size cap.
std::optional<SessionLease> read_lease(fs::path const& path, std::uint64_t size_limit);

// Display names of the live agents, at most 16; cached for under a second.
std::vector<std::string> active_names();
// The same for one home and instant, without the cache.
std::vector<std::string> active_names_at(fs::path const& home, double now);

std::map<SessionKey, FollowerHosts> live_follower_hosts_at(fs::path const& home, double now, double max_age);
std::map<SessionKey, CodexThread> codex_threads_at(fs::path const& home);
std::map<SessionKey, double> unread_backlog_since_at(fs::path const& home, double now, double max_age);

// Unix seconds at millisecond precision; none unless RFC 3339.
std::optional<double> parse_rfc3339(std::string_view text);

} // namespace palavo::apple_stt
