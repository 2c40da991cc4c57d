/*
 * Reads and edits the JSON file of MCP servers in two separate ways. The typed read turns the text
 * into `McpConfigFile` and refuses the whole file at the first entry that breaks a rule; loading
 * and listing go through it. The edits work on the untyped document, so members this code does not
 * know survive the rewrite. Each edit hands a small change function to `edit`, which takes the
 * lock, loads the document, applies the change and writes the result. An error at any step before
 * the write leaves the config file as it was.
 */
#include <palavo/mcp/config_store.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ranges>
#include <set>

#include <nlohmann/json.hpp>

#include <palavo/agent/redaction.h>
#include <palavo/base/file_lock.h>
#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/log.h>
#include <palavo/base/parent_folder.h>
#include <palavo/base/text.h>
#include <palavo/config/environment/keychain_bundle.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/net/url.h>

namespace palavo::mcp {

namespace {

using Json = nlohmann::json;
using OrderedJson = json::Json;

constexpr std::string_view log_target = "palavo::mcp";

// Nothing is converted: a number such as 8080 where a text is expected is an error that names the
// field.
Result<std::string> string_of(OrderedJson const& value, std::string_view field)
{
    if (!value.is_string())
        return json::invalid_type(value, fmt::format("a string for `{}`", field));
    return value.get<std::string>();
}

// JSON null counts as absent, but "" stays a present, empty text. The difference matters for the
// endpoint, whose mere presence makes a server remote.
Result<std::optional<std::string>> optional_string_of(OrderedJson const& value, std::string_view field)
{
    if (value.is_null())
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(string_of(value, field)));
}

Result<std::map<std::string, std::string>> string_map_of(OrderedJson const& value, std::string_view field)
{
    if (!value.is_object())
        return json::invalid_type(value, fmt::format("a map for `{}`", field));
    std::map<std::string, std::string> map;
    // The error names the member as well: {"env": {"PORT": 8080}} is reported for `env.PORT`.
    for (auto const& [key, item] : value.items())
        map[key] = TRY(string_of(item, fmt::format("{}.{}", field, key)));
    return map;
}

// The built-in tools' origin in every tool identity ("native:write_file"):
// a server of that name would share their rules and grants.
constexpr std::string_view reserved_server_name = "native";

// Ignores ASCII case, so "Native" is refused too. Both the typed read and the check of a new name
// call it, so a name added by hand is caught as well.
Result<void> refuse_reserved_name(std::string_view name)
{
    if (iequals_ascii(name, reserved_server_name))
        return err(ErrorKind::invalid_argument, "MCP server name \"{}\" is reserved for the built-in tools", name);
    return {};
}

// Identities lower-case the server name, so two names equal once lower-cased
// would share every rule and grant.
template<typename Names>
std::optional<std::string> same_name_ignoring_case(Names const& names, std::string_view name)
{
    // Gives back the name as spelled in the file, for the error message. An exact match is found
    // too, so a caller that wants another message for that case must test for it first.
    for (auto const& other : names)
        if (iequals_ascii(other, name))
            return std::string(other);
    return std::nullopt;
}

// Builds one typed server from its JSON object. Keys without a branch are skipped without an
// error, among them the "transport" that `write_server_shape` writes. A missing key leaves its
// field at the default, so neither a command nor an endpoint is demanded here.
Result<McpServerConfig> parse_server(OrderedJson const& value)
{
    if (!value.is_object())
        return json::invalid_type(value, "a server object");
    McpServerConfig server;
    bool endpoint_seen = false;
    for (auto const& [key, item] : value.items()) {
        if (key == "command") {
            server.command = TRY(string_of(item, key));
        } else if (key == "args") {
            if (!item.is_array())
                return json::invalid_type(item, "a sequence for `args`");
            for (auto const& arg : item)
                server.args.push_back(TRY(string_of(arg, "args")));
        } else if (key == "env") {
            server.env = TRY(string_map_of(item, key));
        } else if (key == "env_refs") {
            server.env_refs = TRY(string_map_of(item, key));
        } else if (key == "enabled") {
            if (!item.is_boolean())
                return json::invalid_type(item, "a boolean for `enabled`");
            server.enabled = item.get<bool>();
        } else if (key == "timeout_seconds") {
            // Accepts 30 but not -1, 30.5, "30" or null.
            if (!item.is_number_unsigned())
                return json::invalid_type(item, "u64 for `timeout_seconds`");
            server.timeout_seconds = item.get<std::uint64_t>();
        } else if (key == "endpoint" || key == "url") {
            // Two spellings of one key: both in one object is a repeated key.
            if (endpoint_seen)
                return err(ErrorKind::invalid_argument, "duplicate field `endpoint`");
            endpoint_seen = true;
            server.endpoint = TRY(optional_string_of(item, key));
        } else if (key == "auth_ref") {
            server.auth_ref = TRY(optional_string_of(item, key));
        }
    }
    return server;
}

// The process mutex and an exclusive flock on ".mcp.json.lock" beside the
// file, held from the load of an edit to its rename: two edits never read
// the same old file and both write.
Result<ExclusiveFileLock> lock_for_edit(fs::path const& path)
{
    // A single mutex for all paths: within the process, edits of different files wait for each
    // other too.
    static std::mutex process_mutex;
    auto name = path.filename().string();
    // For "/data/mcp.json" this gives "/data/.mcp.json.lock". The lock needs a file of its own
    // because the rename puts a new file in place of the config, and a lock on the old one would
    // no longer keep out an edit that opens the new one.
    auto lock_path = path.parent_path() / fmt::format(".{}.lock", name.empty() ? "mcp.json" : name);
    return ExclusiveFileLock::acquire(process_mutex, lock_path, edit_lock_wait, "MCP config");
}

// The document an edit starts from; plain JSON, objects in key order.
Result<Json> load_value(fs::path const& path)
{
    auto present = TRY(path_present(path));
    // With no file yet, the edit starts from an empty server map. The first add thus creates the
    // file, while an update or a remove ends in "not found" and writes nothing.
    if (!present)
        return Json { { "mcpServers", Json::object() } };
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec)
        return err(Error::from_errno("resolve", ec.value()).context(fmt::format("Failed to resolve MCP config {}", path.string())));
    auto text = TRY_CONTEXT(read_file_bounded(canonical, mcp_config_read_limit),
        "Failed to read MCP config {}", canonical.string());
    // Text that does not parse ends the edit here, so a hand edit with a typing error is not
    // replaced by a fresh document.
    auto document = TRY_CONTEXT(json::parse_strict_sorted(text, { .max_bytes = mcp_config_read_limit, .max_depth = 128 }),
        "{} is not valid JSON — refusing to overwrite it", canonical.string());
    if (!document.is_object())
        return err(ErrorKind::invalid_argument, "mcp.json root must be a JSON object");
    // Must come before the type check, because operator[] on a missing key would insert null and
    // the check would then fail. A "mcpServers" that is present but null is refused here, while
    // the typed read takes it as no servers.
    if (!document.contains("mcpServers"))
        document["mcpServers"] = Json::object();
    if (!document["mcpServers"].is_object())
        return err(ErrorKind::invalid_argument, "\"mcpServers\" must be a JSON object");
    return document;
}

// Makes an entry either remote or local and removes the members of the other kind, so that
// switching leaves no mixture. Members such as "env", "env_refs" and "timeout_seconds" stay as
// they are. `server` must already be an object, since erasing a key from any other JSON value
// throws.
void write_server_shape(Json& server, McpServerSpec const& spec)
{
    if (spec.endpoint) {
        server.erase("command");
        server.erase("args");
        server.erase("endpoint");
        server["url"] = *spec.endpoint;
        server["transport"] = "streamable_http";
        if (spec.auth_ref)
            server["auth_ref"] = *spec.auth_ref;
        else
            server.erase("auth_ref");
    } else {
        server.erase("url");
        server.erase("endpoint");
        server.erase("transport");
        server.erase("auth_ref");
        server["command"] = spec.command;
        server["args"] = spec.args;
    }
    server["enabled"] = spec.enabled;
}

Result<void> write_atomic(fs::path const& path, Json const& document)
{
    TRY(create_parent_directories(path, "Failed to create config dir"));
    std::string text;
    // dump throws on text that is not valid UTF-8, for example in a command or an argument.
    // Serializing completely before the replace means such a failure leaves the old file in place.
    try {
        text = document.dump(2) + "\n";
    } catch (nlohmann::json::exception const& e) {
        return err(Error(e.what()).context("Failed to serialize mcp.json"));
    }
    // A bare "mcp.json" has an empty parent and becomes "./mcp.json".
    auto parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // The mode is 0600 because "env" values in this file can be plain secrets.
    return with_context(replace_file_atomic(parent / path.filename(), text, AtomicWrite { .mode = 0600, .exact_mode = true }),
        fmt::format("Failed to install {}", path.string()));
}

template<typename Change>
Result<void> edit(fs::path const& path, Change const& change)
{
    // The folder comes first because the lock file is created in it.
    TRY(create_parent_directories(path, "Failed to create config dir"));
    // Stays in scope until after the write below. Releasing it earlier, or loading before taking
    // it, would let another edit's change be overwritten.
    auto lock = TRY(lock_for_edit(path));
    auto document = TRY(load_value(path));
    // The change works in place on the server map inside `document`. If it returns an error, the
    // write is not reached.
    TRY(change(document["mcpServers"]));
    return write_atomic(path, document);
}

// Servers already warned about in this process ("{path}\n{server}\n{key}").
void warn_plain_secrets(fs::path const& path, McpConfigFile const& file)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    for (auto const& [name, server] : file.servers) {
        for (auto const& [key, value] : server.env) {
            if (!agent::contains_sensitive_key(key))
                continue;
            {
                std::lock_guard lock(mutex);
                // Insert tests and marks in one step, so of two threads listing at once only one
                // logs the warning. The mutex is released before the logging.
                if (!warned.insert(fmt::format("{}\n{}\n{}", path.string(), name, key)).second)
                    continue;
            }
            log::warn(log_target,
                "MCP server '{}' keeps {} in plain \"env\" in {}; move it to \"env_refs\" so that the secret stays in the Keychain",
                name, key, path.string());
        }
    }
}

} // namespace

fs::path default_mcp_config_path() { return config::config_dir() / "mcp.json"; }

// Works byte by byte: "my-files 2" gives "MCP_CONNECTOR_MY_FILES_2_TOKEN", and a letter of two
// UTF-8 bytes gives two underscores. The explicit ranges keep the result independent of the
// locale, which matters because `parse_mcp_config` compares stored texts with it.
std::string connector_token_account(std::string_view server_name)
{
    std::string account = "MCP_CONNECTOR_";
    for (char c : server_name) {
        if (c >= 'a' && c <= 'z')
            account += char(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            account += c;
        else
            account += '_';
    }
    account += "_TOKEN";
    return account;
}

Result<McpConfigFile> parse_mcp_config(std::string_view text)
{
    auto document = TRY(json::parse_strict(text, { .max_bytes = mcp_config_read_limit, .max_depth = 128 }));
    if (!document.is_object())
        return json::invalid_type(document, "a JSON object");
    McpConfigFile file;
    auto servers = document.find("mcpServers");
    // A missing or null "mcpServers" means no servers, not an error.
    if (servers == document.end() || servers->is_null())
        return file;
    if (!servers->is_object())
        return json::invalid_type(*servers, "a map for `mcpServers`");
    for (auto const& [name, value] : servers->items()) {
        TRY(refuse_reserved_name(name));
        // Holds the servers read so far, so a clash shows at the second name: "Files" followed by
        // "files" fails at "files".
        auto names = std::views::keys(file.servers);
        if (auto other = same_name_ignoring_case(names, name))
            return err(ErrorKind::invalid_argument, "MCP server names \"{}\" and \"{}\" differ only in case", *other, name);
        auto server = TRY_CONTEXT(parse_server(value), "server `{}`", name);
        // For a server "files" only "MCP_CONNECTOR_FILES_TOKEN" passes. Surrounding blanks are
        // ignored in the comparison but kept in the stored text. A null is absent and passes,
        // while "" is present and is refused.
        if (server.auth_ref && trim(*server.auth_ref) != connector_token_account(name))
            return err(ErrorKind::permission_denied, "server `{}`: auth_ref must be the server's connector account {}", name,
                connector_token_account(name));
        file.servers[name] = std::move(server);
    }
    return file;
}

// A missing file is an error here; `load_optional` is the form that accepts it.
Result<McpConfigFile> McpConfigFile::load(fs::path const& path)
{
    auto text = TRY_CONTEXT(read_file_bounded(path, mcp_config_read_limit), "Failed to read MCP config {}", path.string());
    return with_context(parse_mcp_config(text), fmt::format("Failed to parse MCP config {}", path.string()));
}

Result<std::optional<McpConfigFile>> McpConfigFile::load_optional(fs::path const& path)
{
    auto present = TRY_CONTEXT(path_present(path), "Failed to read MCP config {}", path.string());
    if (!present)
        return std::optional<McpConfigFile>();
    auto file = load(path);
    // Removed between the look and the read: as if it had never been there.
    if (!file && file.error().is_not_found())
        return std::optional<McpConfigFile>();
    return std::optional<McpConfigFile>(TRY(std::move(file)));
}

std::vector<McpServerSummary> summaries_of(McpConfigFile const& file)
{
    std::vector<McpServerSummary> rows;
    for (auto const& [name, server] : file.servers) {
        McpServerSummary row;
        row.name = name;
        row.command = server.command;
        row.args = server.args;
        // Only "env" is listed; variables that come from "env_refs" do not appear in the row.
        for (auto const& [key, value] : server.env)
            row.env_keys.push_back(key);
        row.endpoint = server.endpoint;
        row.auth_ref = server.auth_ref;
        row.enabled = server.is_enabled();
        rows.push_back(std::move(row));
    }
    // std::map already orders by name in byte order.
    return rows;
}

Result<std::vector<McpServerSummary>> list_servers() { return list_servers_at(default_mcp_config_path()); }

Result<std::vector<McpServerSummary>> list_servers_at(fs::path const& path)
{
    auto file = TRY(McpConfigFile::load_optional(path));
    if (!file)
        return std::vector<McpServerSummary>();
    warn_plain_secrets(path, *file);
    return summaries_of(*file);
}

// Only adding calls this. Update and remove look a name up as it stands, so an entry written by
// hand as "my server" can still be changed or removed.
Result<void> validate_server_name(std::string_view name)
{
    // Needed because the character test below is true for an empty name.
    if (trim(name).empty())
        return err(ErrorKind::invalid_argument, "MCP server name is empty");
    if (trim(name).size() != name.size())
        return err(ErrorKind::invalid_argument, "MCP server name must not have surrounding whitespace");
    auto allowed = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; };
    // Where char is signed, bytes from 0x80 up are negative and fail the first test, before
    // isalnum, whose answer depends on the locale.
    if (!std::all_of(name.begin(), name.end(), [&](char c) { return c >= 0 && allowed(static_cast<unsigned char>(c)); }))
        return err(ErrorKind::invalid_argument,
            "MCP server name \"{}\" contains unsupported characters (use letters, digits, '_' or '-')", name);
    return refuse_reserved_name(name);
}

// The presence of an endpoint decides which rules apply. `spec.name` is not looked at, since
// adding checks it separately and updating takes the name as its own argument.
Result<void> validate_server_spec(McpServerSpec const& spec)
{
    if (!spec.endpoint) {
        if (trim(spec.command).empty())
            return err(ErrorKind::invalid_argument, "MCP server command is empty");
        return {};
    }
    auto url = net::Url::parse(*spec.endpoint);
    if (!url)
        return err(Error("invalid URL", ErrorKind::invalid_argument)
                .context(fmt::format("Invalid remote MCP endpoint: {}", *spec.endpoint)));
    if (url->scheme != "http" && url->scheme != "https")
        return err(ErrorKind::invalid_argument, "Remote MCP endpoint must use http or https");
    if (url->has_credentials())
        return err(ErrorKind::invalid_argument, "Remote MCP credentials must be stored in Keychain, not in the endpoint URL");
    if (!trim(spec.command).empty() || !spec.args.empty())
        return err(ErrorKind::invalid_argument, "Remote MCP server must not also define a local command");
    return {};
}

Result<void> add_server(McpServerSpec const& spec) { return add_server_at(default_mcp_config_path(), spec); }
Result<void> update_server(std::string_view name, McpServerSpec const& spec)
{
    return update_server_at(default_mcp_config_path(), name, spec);
}
Result<void> remove_server(std::string_view name) { return remove_server_at(default_mcp_config_path(), name); }

Result<void> add_server_at(fs::path const& path, McpServerSpec const& spec)
{
    // Both checks run before `edit`, so a bad spec creates no folder and waits for no lock.
    TRY(validate_server_name(spec.name));
    TRY(validate_server_spec(spec));
    return edit(path, [&](Json& servers) -> Result<void> {
        // The duplicate tests run inside the edit, on the document loaded under the lock, so a
        // server added by another process just before is seen.
        if (servers.contains(spec.name))
            return err(ErrorKind::already_exists, "MCP server \"{}\" already exists", spec.name);
        std::vector<std::string> names;
        for (auto const& [name, server] : servers.items())
            names.push_back(name);
        if (auto other = same_name_ignoring_case(names, spec.name))
            return err(ErrorKind::already_exists, "MCP server \"{}\" already exists as \"{}\"", spec.name, *other);
        // Starts as an object rather than null, because `write_server_shape` erases keys first.
        Json server = Json::object();
        write_server_shape(server, spec);
        servers[spec.name] = std::move(server);
        return {};
    });
}

// Changes the entry called `name` and ignores `spec.name`, so a server cannot be renamed this way.
Result<void> update_server_at(fs::path const& path, std::string_view name, McpServerSpec const& spec)
{
    TRY(validate_server_spec(spec));
    return edit(path, [&](Json& servers) -> Result<void> {
        // The lookup is exact: "Files" does not find "files".
        auto server = servers.find(std::string(name));
        if (server == servers.end())
            return err(ErrorKind::not_found, "MCP server \"{}\" not found", name);
        if (!server->is_object())
            return err(ErrorKind::invalid_argument, "MCP server \"{}\" is not a JSON object", name);
        write_server_shape(*server, spec);
        return {};
    });
}

// Works on the untyped document, so it can also take out an entry that the typed read refuses,
// such as one with a reserved name. Only the JSON member goes; a credential stored for the server
// is not touched.
Result<void> remove_server_at(fs::path const& path, std::string_view name)
{
    return edit(path, [&](Json& servers) -> Result<void> {
        // erase returns the number of members removed; on 0 the error keeps the file from being
        // rewritten.
        if (servers.erase(std::string(name)) == 0)
            return err(ErrorKind::not_found, "MCP server \"{}\" not found", name);
        return {};
    });
}

// Starts from a copy of `env` and lays the stored values over it. The refs are taken in order of
// variable name, and the first one without a value fails the whole call, so no partly resolved map
// is returned.
Result<std::map<std::string, std::string>> resolve_server_env(std::map<std::string, std::string> const& env,
    std::map<std::string, std::string> const& env_refs)
{
    auto resolved = env;
    for (auto const& [variable, account] : env_refs) {
        auto value = config::runtime_key(account);
        if (!value || value->empty())
            return err(ErrorKind::not_found, "Missing Keychain secret for MCP env_ref {} → account {}", variable, account);
        resolved[variable] = std::move(*value);
    }
    return resolved;
}

} // namespace palavo::mcp
