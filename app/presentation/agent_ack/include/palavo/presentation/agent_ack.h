// The agent acknowledgement scanner. Outside agents taking dictation from the
// digit-addressed channels keep lease files and acknowledgement markers in
// the agent-bridge home and append their replies to the transcript bus.
// `scan` reads what happened since its last run: the deliveries the buses
// recorded as sealed, the markers by which an agent acknowledged one (each
// newly acknowledged delivery gets one "palavo.agent-ack.v1" row), and the
// agent replies being spoken aloud (each fresh one ducks the channel capture
// once). Its progress lives in "runtime/agent-ack-cursor.json".
//
// Everything under the bridge home is another program's: files are read
// bounded and without following links, and a home (or its "leases" or
// "acknowledgments" directory) that another user could write is refused.
//
//   auto counts = TRY(agent_ack::scan(config::bridge_home(), transcript_bus_path()));
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::audio {
class SpeechDuck;
}

namespace palavo::presentation::agent_ack {

namespace fs = std::filesystem;

inline constexpr std::string_view cursor_schema = "palavo.agent-ack-cursor.v1";
inline constexpr std::string_view ack_schema = "palavo.agent-ack.v1";
inline constexpr std::string_view channel_session_schema = "palavo.channel-session.v1";
inline constexpr std::string_view lease_schema = "palavo.agent-bridge.lease.v1";
inline constexpr std::string_view binding_schema = "qm.agent-audience-binding.v1";
inline constexpr std::string_view binding_file_name = "qm.agent-audience-binding.v1.json";

// Bus text read per bus file and scan, in reads of `block_size`.
inline constexpr std::uint64_t scan_budget = std::uint64_t { 64 } << 20;
inline constexpr std::size_t block_size = std::size_t { 4 } << 20;
// A bus line longer than this is skipped whole.
inline constexpr std::size_t max_line = std::size_t { 8 } << 20;
inline constexpr std::size_t max_head = 256;
inline constexpr std::size_t max_ducked_replies = 256;
// The newest ids kept in "emitted" and in "known_seals".
inline constexpr std::size_t max_delivery_ids = 16384;
// Leases, markers and the binding file are small; larger ones are not read.
inline constexpr std::uint64_t lease_read_limit = std::uint64_t { 1 } << 20;
inline constexpr std::uint64_t marker_read_limit = std::uint64_t { 1 } << 20;
inline constexpr std::uint64_t binding_read_limit = std::uint64_t { 1 } << 20;

struct BusMark {
    std::uint64_t ino { 0 };
    std::uint64_t offset { 0 };
    std::uint64_t head_len { 0 };
    std::uint64_t head_hash { 0 };
    bool operator==(BusMark const&) const = default;
};

struct AckDirMark {
    std::uint64_t ino { 0 };
    std::uint64_t mtime_ns { 0 };
    std::uint64_t proof_epoch { 0 };
    bool operator==(AckDirMark const&) const = default;
};

struct Cursor {
    std::vector<std::string> ducked_replies;
    std::vector<std::string> emitted;
    std::vector<std::string> known_seals;
    std::map<std::string, BusMark> bus_marks;
    std::uint64_t proof_epoch { 0 };
    std::map<std::string, AckDirMark> ack_dir_marks;

    // Pretty-printed JSON with sorted keys and a final line feed.
    std::string to_json() const;
    static Result<Cursor> from_json(std::string_view text);
    bool operator==(Cursor const&) const = default;
};

struct ScanCounts {
    std::uint64_t acknowledged { 0 }; // "palavo.agent-ack.v1" rows appended
    std::uint64_t unmatched { 0 };    // markers seen that could not be acknowledged
    bool operator==(ScanCounts const&) const = default;
};

struct ScanOptions {
    // The duck a fresh spoken reply pushes; the process-wide one when null.
    audio::SpeechDuck* duck { nullptr };
    // UTC now (row stamps, the age of a reply); the system clock when empty.
    std::function<SystemTime()> clock {};
    // How long to wait for another scan of the same home.
    std::chrono::milliseconds lock_wait { 10000 };
};

// One scan of the bridge home against the main bus `bus_path` (and the buses
// the leases name). A home that is not a directory gives (0, 0) untouched; a
// home, "leases" or "acknowledgments" that is not the user's own or that
// others may write gives (0, 0) with a warning. Scans of one home take turns
// (a lock file in "runtime").
Result<ScanCounts> scan(fs::path const& bridge_home, fs::path const& bus_path, ScanOptions const& options = {});

// The controller's channel session, written as "palavo.channel-session.v1".
struct ChannelSession {
    SystemTime opened_at;
    std::string state; // "open" while the channel is open
    std::string reason;
    std::string channel;
    std::string agent;
    std::optional<std::string> session_id;
    std::uint64_t autoseal_secs { 0 };
    std::optional<std::string> provider;
    std::optional<std::string> provider_session_id;
    float utterance_silence_secs { 0 };
};

// The row as compact JSON with sorted keys; absent optional fields are left out.
std::string channel_session_line(ChannelSession const& session, SystemTime now);

// Appends the JSON text and a line feed to the bus file through the process's
// shared handle and the bus generations (parent directories created), and
// waits for it to reach the disk.
Result<void> append_json_line(fs::path const& path, std::string_view json);

// A bus named by an outside file (a binding, a lease, a recipient) is
// another program's word: only the main bus `bus_path`, or an existing regular
// "channel-*.jsonl" of this user directly in a private "<home>/buses", is read
// or written. A final symbolic link is never followed.
bool allowed_transcript_bus(std::string_view bus, fs::path const& bridge_home, fs::path const& bus_path);

fs::path cursor_path(fs::path const& bridge_home);
// Replaces the cursor file: a new temporary (0600) beside it, flushed, renamed
// over it, the directory flushed; "runtime" is made 0700.
Result<void> write_cursor(fs::path const& bridge_home, Cursor const& cursor);
// SipHash-1-3 with zero keys over the 8-byte little-endian length, then the bytes.
std::uint64_t hash_bytes(std::string_view bytes);
// Exactly 24 characters of "0"-"9" and "a"-"f".
bool is_delivery_id(std::string_view text);
// 1 to 128 ASCII letters, digits, "-" and "_".
bool safe_lease_id(std::string_view text);
// The file name without ".json" when it is a delivery id.
std::optional<std::string> marker_delivery_id(fs::path const& path);
// Adds the key when absent, keeping the newest `max_ducked_replies`.
void remember_reply(Cursor& cursor, std::string const& key);
// UTC, RFC 3339 with microseconds and "Z".
std::string utc_now(SystemTime now);

} // namespace palavo::presentation::agent_ack
