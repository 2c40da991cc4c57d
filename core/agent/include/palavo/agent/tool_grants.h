// Always-allow grants for MCP tools, kept in "tool_grants.json" in the
// configuration directory. A grant is recorded when the user approves a call
// with "remember" or sets the tool's rule to allow; the permission policy
// treats each grant as an allow rule for a tool without a rule of its own.
//
//   TRY(tool_grants::grant("GitHub", "search_code"));   // key "github:search_code"
//   tool_grants::load_granted();                        // {"github:search_code"}
//
// Every change holds a process mutex and an exclusive flock on
// "tool_grants.json.lock" beside the file from its read to its rename, so
// concurrent grants and revokes (threads or processes) never lose each other.
// A file it cannot parse is never overwritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::agent::tool_grants {

namespace fs = std::filesystem;

// The grants file is read up to this size; a larger one counts as unparsable.
inline constexpr std::size_t grants_read_limit = 1 << 20;

struct GrantEntry {
    // RFC 3339 in UTC with the offset written "+00:00".
    std::string granted_at;
    bool operator==(GrantEntry const&) const = default;
};

struct GrantsFile {
    std::uint64_t version { 1 };
    std::map<std::string, GrantEntry> always_allow;
    bool operator==(GrantsFile const&) const = default;
};

struct GrantListing {
    std::string key;
    std::string granted_at;
    bool operator==(GrantListing const&) const = default;
};

// The configuration directory joined with "tool_grants.json".
fs::path default_tool_grants_path();

// The server name lower-cased (ASCII), ":", the tool name unchanged. The same
// text is the tool identity of an MCP tool in the permission policy.
std::string grant_key(std::string_view server, std::string_view tool);
// The one stored and matched form of a tool identity or grant key: trimmed,
// the part before the first ":" lower-cased (ASCII), the rest unchanged, so
// "GitHub:create_issue" and "github:create_issue" are one rule.
std::string canonical_identity(std::string_view identity);

// The granted keys; never fails: a missing, unreadable or unparsable file
// gives no grants, so a damaged file makes tools ask again.
std::set<std::string> load_granted();
std::set<std::string> load_granted(fs::path const& path);

// The file for a change: a missing one reads as empty (version 1); another
// read failure is "Failed to read {path}: {error}"; a file that does not parse
// (or exceeds the read limit) fails with the context "Refusing to modify
// unparsable tool grants file: {path}".
Result<GrantsFile> read_for_mutation(fs::path const& path);

// Writes the file whole: the directory is created as needed; a unique
// temporary beside the target (created new, 0600, never through a link) is
// written, flushed, renamed over the target and the directory flushed.
Result<void> write_atomic(fs::path const& path, GrantsFile const& file);

// Records (or renews) the grant of the pair at the current time.
Result<void> grant(std::string_view server, std::string_view tool);
Result<void> grant(fs::path const& path, std::string_view server, std::string_view tool, SystemTime now);

// Removes the key when present; the file is rewritten either way.
Result<void> revoke(std::string_view key);
Result<void> revoke(fs::path const& path, std::string_view key);

// The grants in key order; a missing file lists empty.
Result<std::vector<GrantListing>> list();
Result<std::vector<GrantListing>> list(fs::path const& path);

} // namespace palavo::agent::tool_grants
