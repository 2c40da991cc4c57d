// One row from an outside agent integration onto a transcript bus: a typed
// message to an agent, an agent's reply, the playback receipt of a spoken
// reply, a delivery control, a panel focus request and its result, or the
// attachment of captured files to a capture that stands on the bus. Every
// check runs before anything is written; a refused row leaves every bus
// byte for byte as it was.
//
// The sender is trusted only as far as the OS user is: its provider, session
// and lease id must name a live agent-bridge lease, and the bus must be the
// configured transcript bus or a channel bus of the bridge home.
//
//   auto row = TRY(read_agent_event(STDIN_FILENO));
//   auto receipt = TRY(append_agent_event(bus, std::move(row), AgentEventContext::current()));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <palavo/base/error.h>

namespace palavo::presentation::agent_events {

namespace fs = std::filesystem;
using Row = nlohmann::json; // keys in ascending order, as the bus stores them

inline constexpr std::string_view invalid_agent_event = "invalid agent event";
inline constexpr std::string_view attachment_refused = "capture attachment refused; target closed or changed";
inline constexpr std::string_view attachment_unavailable = "capture attachment target unavailable";
inline constexpr std::string_view input_too_large = "agent event exceeds input limit";

inline constexpr std::size_t input_limit = 16777216;
inline constexpr std::size_t encoded_row_limit = 25165824;
inline constexpr std::size_t text_limit = 65536;
inline constexpr std::size_t attachment_limit = 64;
inline constexpr std::uint64_t attachment_bytes_limit = 52428800;
// A bus longer than this is searched only in its last this-many bytes.
inline constexpr std::uint64_t source_window = 67108864;
inline constexpr double lease_max_age = 120.0;

// What the checks are judged against.
struct AgentEventContext {
    // Unix seconds; a lease's heartbeat must be at most 120 s older.
    std::function<double()> now;
    // Where the agent-bridge leases and the channel buses ("buses") live.
    fs::path bridge_home;
    // The configured transcript bus.
    fs::path transcript_bus;
    // The user's home directory from the password database, and the user.
    fs::path home;
    uid_t uid { 0 };

    // This process's user, clock and paths.
    static AgentEventContext current();
};

// One JSON value from the descriptor, read to its end: more than 16 MiB
// fails with "agent event exceeds input limit" before any parsing.
Result<Row> read_agent_event(int fd);

// Checks the row against its kind and appends it; returns the append receipt
// (`stream_id`, `stream_dev`, `stream_inode`, `offset`, `length`) or, for a
// capture attachment, the attachment receipt.
Result<Row> append_agent_event(fs::path const& bus, Row row, AgentEventContext const& context);

// What one bus holds for a capture attachment request: the newest evidence
// row of the request's capture while its channel session is open, and
// whether the request's stage (and its commit) already stand there.
struct AttachmentSource {
    std::optional<Row> source;
    bool stage_seen { false };
    bool commit_seen { false };
};
Result<AttachmentSource> capture_attachment_source(fs::path const& bus, std::string_view session_id, Row const& request);

} // namespace palavo::presentation::agent_events
