// Full-text search over the released conversations of outside agents on the
// transcript bus. Each archive the agent bridge left under "<root>/archives"
// is verified (name, lease digest, owner, bus path), the text of its
// conversation is rebuilt from the rows of its bus (typed user messages,
// agent replies, transcript utterances), and the conversations holding every
// query term are returned newest first. Nothing is written, locked or
// acknowledged; a source that cannot be read counts one error and makes the
// answer incomplete. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::agent {

// The most bytes of one archive file, of one bus line and of one bus read.
inline constexpr std::size_t bus_archive_read_limit = 65536;
inline constexpr std::size_t bus_line_limit = std::size_t { 1 } << 20;
inline constexpr std::uint64_t bus_read_limit = std::uint64_t { 512 } << 20;

struct BusConversationSearchHit {
    // Provider, NUL, provider session id, NUL, lease id.
    std::string conversation_id;
    // RFC 3339, or empty when no date is known.
    std::string last_activity;
    bool operator==(BusConversationSearchHit const&) const = default;
};

struct BusConversationSearchResponse {
    std::vector<BusConversationSearchHit> results;
    bool complete { true };
    std::uint32_t error_count { 0 };
};

// Buses named by archives must lie inside "<root>/buses".
Result<BusConversationSearchResponse> search_bus_conversations(std::filesystem::path const& root, std::string_view query);

// Lower-case hexadecimal of the first 12 bytes of SHA-256 over the parts joined with NUL.
std::string bus_identity(std::vector<std::string> const& parts);
// Session ids "agent-channel-<digits>…" (empty pieces between hyphens ignored).
bool is_agent_channel_session(std::string_view session_id);
// "utterance:" + identity("channel-message", id) for those session ids.
std::optional<std::string> channel_message_key(std::string_view session_id);
// The later of two RFC 3339 times (b on a tie), the one that parses, or empty.
std::string prefer_later(std::string_view a, std::string_view b);
// An absolute path with no ".." component.
bool is_safe_bus(std::filesystem::path const& path);
bool is_lower_hex(std::string_view text, std::size_t length);

} // namespace palavo::agent
