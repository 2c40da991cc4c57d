// The MCP servers the agent may use, kept in "mcp.json" under the data
// directory: the typed read the client and the agent tools use, the edits of
// the settings surface (add, update, remove: each a locked, atomic rewrite
// that keeps every member it does not manage) and the server list.
//
//   auto file = TRY(McpConfigFile::load_optional(default_mcp_config_path()));
//   TRY(add_server({ .name = "files", .command = "npx", .args = { "server" }, .enabled = true }));
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::mcp {

namespace fs = std::filesystem;

// The largest "mcp.json" read.
inline constexpr std::size_t mcp_config_read_limit = 4u << 20;

// One server object of "mcp.json" as read. A present `endpoint` (even an
// empty text) selects the remote transport.
struct McpServerConfig {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Variable name to credential account; the account's value becomes the variable.
    std::map<std::string, std::string> env_refs;
    std::optional<bool> enabled;
    std::optional<std::uint64_t> timeout_seconds;
    // "endpoint" or "url" (one key: both in one object is an error).
    std::optional<std::string> endpoint;
    // Credential account of the bearer token of a remote server.
    std::optional<std::string> auth_ref;

    // Only an explicit false turns a server off.
    bool is_enabled() const { return enabled.value_or(true); }
    bool is_remote() const { return endpoint.has_value(); }
    bool operator==(McpServerConfig const&) const = default;
};

struct McpConfigFile {
    std::map<std::string, McpServerConfig> servers;

    // "Failed to read MCP config {path}" / "Failed to parse MCP config {path}" around the cause.
    static Result<McpConfigFile> load(fs::path const& path);
    // None when nothing is at the path.
    static Result<std::optional<McpConfigFile>> load_optional(fs::path const& path);
};

// "MCP_CONNECTOR_{NAME}_TOKEN": ASCII letters upper-cased, digits kept, every
// other character one underscore. The only credential account a server's
// "auth_ref" may name.
std::string connector_token_account(std::string_view server_name);

// Parses the text of "mcp.json" (no path in the errors). A server whose
// "auth_ref" names another account than its own is refused: a hand edit
// must not send another credential (a provider key) to its endpoint.
Result<McpConfigFile> parse_mcp_config(std::string_view text);

// What an edit applies. Callers pass blank endpoint and auth_ref texts as absent.
struct McpServerSpec {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    bool enabled { true };
    std::optional<std::string> endpoint;
    std::optional<std::string> auth_ref;
};

// One row of the server list; `env_keys` are the names of the "env"
// variables, sorted, never their values.
struct McpServerSummary {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env_keys;
    std::optional<std::string> endpoint;
    std::optional<std::string> auth_ref;
    bool enabled { true };
    bool operator==(McpServerSummary const&) const = default;
};

// The data directory joined with "mcp.json".
fs::path default_mcp_config_path();

std::vector<McpServerSummary> summaries_of(McpConfigFile const& file);
// The servers of the default file, ordered by name; no file gives none. A
// server keeping a secret-looking variable in plain "env" is warned about
// once per process (the variable's name only).
Result<std::vector<McpServerSummary>> list_servers();
Result<std::vector<McpServerSummary>> list_servers_at(fs::path const& path);

// The shape rules, checked before the file is touched.
Result<void> validate_server_spec(McpServerSpec const& spec);
// The name rules of a new server.
Result<void> validate_server_name(std::string_view name);

// Edits of the default file; the `_at` forms take the file's path.
Result<void> add_server(McpServerSpec const& spec);
Result<void> update_server(std::string_view name, McpServerSpec const& spec);
Result<void> remove_server(std::string_view name);
Result<void> add_server_at(fs::path const& path, McpServerSpec const& spec);
Result<void> update_server_at(fs::path const& path, std::string_view name, McpServerSpec const& spec);
Result<void> remove_server_at(fs::path const& path, std::string_view name);

// A server's "env" with its "env_refs" resolved from the credential store
// (a ref replaces an "env" value of the same name): "Missing Keychain secret
// for MCP env_ref {variable} → account {account}" when one is missing or empty.
Result<std::map<std::string, std::string>> resolve_server_env(std::map<std::string, std::string> const& env,
    std::map<std::string, std::string> const& env_refs);

} // namespace palavo::mcp
