/*
 * Finds the tools of the configured MCP servers, registers them with the agent and carries out
 * their calls. Registration loads the file, runs discovery on a worker thread, checks each name,
 * attaches a policy, a preview and a handler to each tool, and finally hands the evidence to the
 * store. Discovery runs the probes as coroutines on one io_context, each writing to its own slot,
 * and reads the slots once the context has run dry. At call time the preview judges the arguments
 * and the handler opens a client. For the "desktop-commander" server the preview checks paths
 * against the workspace roots, and start_process is checked again in the handler and rewritten
 * before it is sent.
 */
#include <palavo/agent/mcp/mcp_tools.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/redaction.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/agent/tools/terminal_policy.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/mcp/mcp_client.h>

namespace palavo::agent::tools {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "agent.mcp";

// Call failures travel as an ordinary result with one error item, so the handler's Result stays in
// its success state.
std::vector<ToolResultContent> error_item(std::string text)
{
    return { tool_result::ErrorText { std::move(text) } };
}

struct WorkItem {
    std::string server;
    mcp::McpServerConfig config;
    bool enabled { true };
};

// The coroutine owns its configuration and options, but `out` refers to a slot of the caller,
// which must stay in place until the io_context has finished running.
asio::awaitable<void> probe_one(mcp::McpServerConfig config, McpDiscoveryOptions options,
    std::optional<Result<mcp::McpProbe>>& out)
{
    mcp::McpClient client(std::move(config));
    client.set_http_test_options(options.http_test);
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.probe_limit);
    // Whichever side completes first cancels the other, and index 0 means the probe won. as_tuple
    // delivers the timer's error code as a value, so a cancelled wait does not throw.
    auto outcome = co_await (client.probe() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0)
        out = std::get<0>(std::move(outcome));
    else
        out = err(Error("deadline has elapsed", ErrorKind::timeout).context("mcp_probe_timeout"));
}

} // namespace

Result<void> validate_name_part(std::string_view kind, std::string_view value)
{
    if (value.empty())
        return err(ErrorKind::invalid_argument, "MCP {} name is empty", kind);
    // The ranges are spelled out so that the result depends neither on the locale nor on the sign
    // of char; a non-ASCII byte is refused.
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    if (!std::ranges::all_of(value, allowed))
        return err(ErrorKind::invalid_argument, "MCP {} name '{}' contains unsupported characters", kind, value);
    return {};
}

bool is_desktop_commander_server(std::string_view server) { return iequals_ascii(server, "desktop-commander"); }

std::string public_input_schema(std::string_view server, std::string_view tool, std::string_view schema)
{
    if (!is_desktop_commander_server(server) || tool != "start_process")
        return std::string(schema);
    // Parsing with exceptions off yields a discarded value for malformed text, which is then
    // passed on untouched. ordered_json keeps the upstream order of the keys.
    auto value = nlohmann::ordered_json::parse(schema, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::string(schema);
    // operator[] inserts null for a missing key, so the null test covers both an absent and an
    // explicit null "properties". A value of some other type is left as it is.
    auto& properties = value["properties"];
    if (properties.is_null())
        properties = nlohmann::ordered_json::object();
    if (properties.is_object())
        properties["cwd"] = nlohmann::ordered_json { { "type", "string" },
            { "description", "Absolute working directory inside a configured Palavo Agent workspace root" } };
    // ordered_json keeps its members in a vector, so adding this key may move them; the
    // `properties` reference must not be used from here on.
    auto& required = value["required"];
    if (required.is_null())
        required = nlohmann::ordered_json::array();
    // The search avoids a duplicate entry: ["command"] becomes ["command","cwd"], while a list
    // that already names "cwd" stays as it is.
    if (required.is_array() && std::ranges::find(required, nlohmann::ordered_json("cwd")) == required.end())
        required.push_back("cwd");
    return value.dump();
}

// The order of `keys` is the order of preference, and a blank or non-string value is passed over.
// For the keys "file_path" and "path", a "file_path" of "  " and a "path" of "a.txt" give "a.txt".
Result<std::string> required_string(nlohmann::json const& arguments, std::vector<std::string_view> const& keys)
{
    if (arguments.is_object())
        for (auto key : keys) {
            auto it = arguments.find(key);
            if (it != arguments.end() && it->is_string() && !is_blank(it->get_ref<std::string const&>()))
                return it->get<std::string>();
        }
    std::string joined;
    for (auto key : keys)
        joined += (joined.empty() ? "" : ", ") + std::string(key);
    return err(ErrorKind::invalid_argument, "Missing required string field (expected one of: {})", joined);
}

std::pair<ToolRisk, bool> mcp_tool_risk(bool desktop_commander, std::string_view tool)
{
    if (!desktop_commander)
        return { ToolRisk::Unknown, false };
    // Names match exactly, including case. A name added to one of these lists gets that list's
    // risk class, and the mutating and process lists also demand approval.
    static constexpr std::string_view read_only[] = { "get_config", "get_file_info", "list_directory", "list_processes",
        "list_sessions", "list_searches", "get_more_search_results", "read_process_output", "get_usage_stats",
        "get_recent_tool_calls", "read_file", "read_multiple_files", "start_search", "stop_search", "get_prompts" };
    static constexpr std::string_view mutating[] = { "write_file", "write_pdf", "edit_block", "move_file", "create_directory" };
    static constexpr std::string_view process[] = { "start_process", "interact_with_process", "force_terminate",
        "kill_process", "set_config_value" };
    if (std::ranges::find(read_only, tool) != std::end(read_only))
        return { ToolRisk::ReadOnly, false };
    if (std::ranges::find(mutating, tool) != std::end(mutating))
        return { ToolRisk::Mutating, true };
    if (std::ranges::find(process, tool) != std::end(process))
        return { ToolRisk::ProcessControl, true };
    return { ToolRisk::Unknown, false };
}

namespace {

// Desktop Commander may not reach a credential or policy file even inside a root.
Result<fs::path> unprotected(fs::path path)
{
    if (is_protected_path(path.string()))
        return err(ErrorKind::permission_denied, "Path is a protected credential or policy file: {}", path.string());
    return path;
}

Result<fs::path> existing_in(std::string_view path, std::vector<fs::path> const& roots)
{
    // The protected-path check is made on the path that validation returned, not on the text the
    // caller gave.
    return unprotected(TRY(validate_existing(path, roots)));
}

Result<fs::path> new_target_in(std::string_view path, std::vector<fs::path> const& roots)
{
    return unprotected(TRY(validate_new_target(path, roots)));
}

// Drops everything but ASCII letters and digits and lowers the case, so that different spellings
// of a key compare equal: "allowed_directories" and "Allowed-Directories" both become
// "alloweddirectories".
std::string reduced_key(std::string_view key)
{
    std::string out;
    for (char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else if (c >= 'A' && c <= 'Z')
            out += static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Result<ToolCallPreview> desktop_commander_preview(std::string const& tool, nlohmann::json const& arguments)
{
    auto one_of = [&](std::initializer_list<std::string_view> names) {
        return std::ranges::find(names, std::string_view(tool)) != names.end();
    };
    ToolCallPreview preview;
    if (one_of({ "get_file_info", "list_directory", "read_file", "start_search" })) {
        // A URL cannot be judged against workspace roots, so the call is refused before its path
        // is looked at.
        if (arguments.is_object() && arguments.contains("isUrl") && arguments["isUrl"] == true)
            return err(ErrorKind::permission_denied, "Desktop Commander URL reads are denied by Palavo policy");
        auto path = TRY(required_string(arguments, { "path" }));
        auto valid = TRY(existing_in(path, roots()));
        preview.summary = fmt::format("{} inside the configured workspace", tool);
        preview.paths.push_back(valid.string());
    } else if (tool == "read_multiple_files") {
        // Arguments that are not an object and an object without "paths" both end up at end(), so
        // one test handles both.
        auto it = arguments.is_object() ? arguments.find("paths") : arguments.end();
        if (it == arguments.end() || !it->is_array())
            return err(ErrorKind::invalid_argument, "Missing required array field 'paths'");
        if (it->empty())
            return err(ErrorKind::invalid_argument, "Desktop Commander read_multiple_files requires at least one path");
        // Read once, so that all paths of the call are judged against the same roots. The first
        // path that fails refuses the whole call.
        auto current = roots();
        for (auto const& element : *it) {
            if (!element.is_string())
                return err(ErrorKind::invalid_argument, "read_multiple_files paths must be strings");
            preview.paths.push_back(TRY(existing_in(element.get<std::string>(), current)).string());
        }
        preview.summary = "Read multiple files inside the configured workspace";
    } else if (one_of({ "write_file", "write_pdf", "create_directory" })) {
        auto path = TRY(required_string(arguments, { "path" }));
        // Checked as a new target, since the file or directory need not exist yet; edit_block
        // below asks for an existing one.
        preview.paths.push_back(TRY(new_target_in(path, roots())).string());
        preview.summary = fmt::format("{} inside the configured workspace", tool);
    } else if (tool == "edit_block") {
        auto path = TRY(required_string(arguments, { "file_path", "path" }));
        preview.paths.push_back(TRY(existing_in(path, roots())).string());
        preview.summary = "Edit an existing workspace file";
    } else if (tool == "move_file") {
        auto source = TRY(required_string(arguments, { "source", "source_path" }));
        auto destination = TRY(required_string(arguments, { "destination", "destination_path" }));
        // One reading of the roots serves both ends of the move. The source must exist, the
        // destination is checked as a new target, and the preview lists them in that order.
        auto current = roots();
        preview.paths.push_back(TRY(existing_in(source, current)).string());
        preview.paths.push_back(TRY(new_target_in(destination, current)).string());
        preview.summary = "Move a file inside the configured workspace";
    } else if (tool == "start_process") {
        auto command = TRY(required_string(arguments, { "command" }));
        auto cwd = TRY(required_string(arguments, { "cwd", "path" }));
        auto dir = TRY(validate_terminal(command, cwd, roots()));
        preview.summary = "Start a process inside the configured workspace";
        // The preview carries a redacted form of the command, while the directory check above saw
        // the full text.
        preview.command = redact_command_line(command);
        preview.cwd = dir.string();
    } else if (tool == "set_config_value") {
        auto key = TRY(required_string(arguments, { "key" }));
        auto reduced = reduced_key(key);
        // Looks for the guarded word anywhere in the reduced key, so a longer key such as
        // "x.allowedDirectories[0]", reduced to "xalloweddirectories0", is refused too.
        for (std::string_view guarded : { "alloweddirectories", "blockedcommands", "palavopolicy" })
            if (reduced.find(guarded) != std::string::npos)
                return err(ErrorKind::permission_denied, "Desktop Commander may not change security-policy key '{}'", key);
        preview.summary = fmt::format("Change Desktop Commander setting '{}'", key);
    } else if (one_of({ "interact_with_process", "force_terminate", "kill_process" })) {
        preview.summary = fmt::format("Desktop Commander process control: {}", tool);
    } else {
        preview.summary = fmt::format("Desktop Commander tool: {}", tool);
    }
    return preview;
}

asio::awaitable<Result<std::vector<ToolResultContent>>> call_mcp_tool(mcp::McpServerConfig config, std::string server,
    std::string tool, llm::client::HttpTestOptions http_test, nlohmann::json arguments)
{
    if (is_desktop_commander_server(server) && tool == "start_process") {
        // The working directory is checked again at the call: the one the
        // preview approved may have been replaced by a link since.
        auto cwd = required_string(arguments, { "cwd" });
        // An error from "cwd" is carried over into `command`, so the single test below reports
        // whichever of the two fields failed first.
        auto command = cwd ? required_string(arguments, { "command" }) : Result<std::string>(std::unexpected(cwd.error()));
        if (!command)
            co_return error_item(command.error().message());
        auto dir = validate_terminal(*command, *cwd, roots());
        if (!dir)
            co_return error_item(dir.error().message());
        // The directory that validation returned replaces the caller's text, so the rewritten
        // command enters the directory that was just checked.
        arguments["cwd"] = dir->string();
        auto rewritten = rewrite_start_process(std::move(arguments));
        if (!rewritten)
            co_return error_item(rewritten.error().message());
        arguments = std::move(*rewritten);
    }
    mcp::McpClient client(std::move(config));
    client.set_http_test_options(std::move(http_test));
    auto items = co_await client.call_tool(tool, std::move(arguments));
    if (!items)
        co_return error_item(fmt::format("MCP tool '{}/{}' failed: {}", server, tool, items.error().to_string()));
    co_return std::move(*items);
}

} // namespace

Result<nlohmann::json> rewrite_start_process(nlohmann::json arguments)
{
    // Both fields are copied out before "cwd" is erased and "command" is overwritten.
    auto cwd = TRY(required_string(arguments, { "cwd" }));
    auto command = TRY(required_string(arguments, { "command" }));
    if (!arguments.is_object())
        return err(ErrorKind::invalid_argument, "Desktop Commander start_process input must be an object");
    // "cwd" is a field that public_input_schema adds to the advertised schema, so it is removed
    // before the arguments go to the server.
    arguments.erase("cwd");
    std::string quoted = "'";
    // Inside single quotes a shell takes everything literally except the quote itself, so each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : cwd) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += "'";
    // For "/w/a b" and "ls; pwd" this gives cd -- '/w/a b' && { ls; pwd; }. The braces make the &&
    // cover both commands instead of only the first, and the -- keeps a leading dash from being
    // read as an option.
    arguments["command"] = fmt::format("cd -- {} && {{ {}; }}", quoted, command);
    return arguments;
}

ToolPreviewFunction mcp_validator(std::string server, std::string tool, bool desktop_commander)
{
    // For other servers the summary is formatted once here, and the preview returns it without
    // looking at the arguments.
    if (!desktop_commander)
        return [summary = fmt::format("Call '{}' on MCP server '{}'", tool, server)](nlohmann::json const&) -> Result<ToolCallPreview> {
            return ToolCallPreview { summary, std::nullopt, std::nullopt, {} };
        };
    return [tool = std::move(tool)](nlohmann::json const& arguments) { return desktop_commander_preview(tool, arguments); };
}

ToolHandler mcp_call_handler(mcp::McpServerConfig config, std::string server, std::string tool,
    llm::client::HttpTestOptions http_test)
{
    return [config = std::move(config), server = std::move(server), tool = std::move(tool),
               http_test = std::move(http_test)](nlohmann::json arguments) {
        // The captures are copied into the coroutine's parameters, so the handler can be called
        // repeatedly and a running call does not depend on the handler staying alive.
        return call_mcp_tool(config, server, tool, http_test, std::move(arguments));
    };
}

Result<McpDiscovery> discover_mcp_tools_blocking(mcp::McpConfigFile const& file, McpDiscoveryOptions const& options)
{
    std::vector<WorkItem> work;
    for (auto const& [server, config] : file.servers)
        work.push_back({ server, config, config.is_enabled() });
    // From here on, index i links a work item to its outcome, and the sorted order carries over to
    // the discovered tools.
    std::ranges::sort(work, {}, &WorkItem::server);

    // Sized once, because the probes hold references to the elements; growing the vector while
    // they run would leave those dangling.
    std::vector<std::optional<Result<mcp::McpProbe>>> outcomes(work.size());
    try {
        asio::io_context context(1);
        // A disabled server gets no coroutine, so its slot stays empty. asio::detached drops an
        // exception that leaves probe_one, which also leaves the slot empty, and the loop below
        // reports that as a probe that did not finish.
        for (std::size_t i = 0; i < work.size(); ++i)
            if (work[i].enabled)
                asio::co_spawn(context, probe_one(work[i].config, options, outcomes[i]), asio::detached);
        // Returns when no probe has work left. This one thread runs them all, so the slots need no
        // lock, and because the probes overlap, their waits do not add up.
        context.run();
    } catch (std::exception const& e) {
        return err(Error(e.what()).context("Failed to create MCP discovery runtime"));
    }

    McpDiscovery discovery;
    for (std::size_t i = 0; i < work.size(); ++i) {
        auto const& item = work[i];
        RuntimeEvidence evidence;
        evidence.config = item.config;
        // Tested first, since an empty slot would otherwise turn a disabled server into a failed
        // one.
        if (!item.enabled) {
            evidence.state = server_evidence::Disabled {};
        } else if (!outcomes[i] || !*outcomes[i]) {
            auto cause = outcomes[i] ? error_root_cause(outcomes[i]->error()) : std::string("MCP probe did not finish");
            log::warn(log_target, "MCP server '{}' discovery failed: {}", item.server, cause);
            evidence.state = server_evidence::Failed { cause };
        } else {
            auto& probe = **outcomes[i];
            evidence.advertised_name = probe.handshake.server_name();
            // This counts the tools the server advertised; register_mcp_tools_from replaces it
            // with the number actually registered.
            evidence.state = server_evidence::Live { probe.tools.size() };
            for (auto& tool : probe.tools)
                discovery.tools.push_back({ item.config, item.server, std::move(tool) });
        }
        discovery.evidence.emplace(item.server, std::move(evidence));
    }
    return discovery;
}

std::size_t register_mcp_tools_from(ToolRegistry& registry, fs::path const& config_path, EvidenceStore& store,
    McpDiscoveryOptions const& options)
{
    auto loaded = mcp::McpConfigFile::load_optional(config_path);
    if (!loaded) {
        log::warn(log_target, "MCP tool registration skipped: {}", loaded.error());
        return 0;
    }
    // No file means nothing to register. Like the other early returns, this one leaves the store's
    // earlier evidence as it was.
    if (!*loaded)
        return 0;

    Result<McpDiscovery> discovery = err("MCP discovery thread panicked");
    try {
        std::thread worker([&] {
            // An exception that left the thread's function would end the process through
            // std::terminate, so it is turned into an error here.
            try {
                discovery = discover_mcp_tools_blocking(**loaded, options);
            } catch (...) {
                discovery = err("MCP discovery thread panicked");
            }
        });
        // The worker writes to `discovery` by reference, so the result may be read only after this
        // join.
        worker.join();
    } catch (std::system_error const& e) {
        discovery = err(Error(e.what(), ErrorKind::unavailable).context("Failed to start the MCP discovery thread"));
    }
    if (!discovery) {
        log::warn(log_target, "MCP tool registration skipped: {}", discovery.error());
        return 0;
    }

    auto& evidence = discovery->evidence;
    // The counts restart at zero and grow with each successful registration. A server that
    // advertises 5 tools, one with an invalid name and one refused by the registry, ends at 3.
    for (auto& [server, entry] : evidence)
        if (auto* live = std::get_if<server_evidence::Live>(&entry.state))
            live->tools = 0;

    std::size_t total = 0;
    for (auto const& found : discovery->tools) {
        auto const& tool = found.tool.name;
        auto valid = validate_name_part("server", found.server);
        if (valid)
            valid = validate_name_part("tool", tool);
        // A bad name skips that tool alone. The server's name is tested for each of its tools, so
        // an invalid one keeps them all out and leaves the server live with 0 tools.
        if (!valid) {
            log::warn(log_target, "Skipping MCP tool with invalid name: {}", valid.error().message());
            continue;
        }
        auto desktop_commander = is_desktop_commander_server(found.server);
        ToolDefinition definition {
            fmt::format("mcp__{}__{}", found.server, tool),
            found.tool.description.value_or(fmt::format("MCP tool '{}' from server '{}'", tool, found.server)),
            public_input_schema(found.server, tool, found.tool.input_schema),
        };
        auto [risk, requires_approval] = mcp_tool_risk(desktop_commander, tool);
        ToolPolicy policy { ToolOrigin::mcp(found.server, tool), requires_approval, risk };
        auto registered = registry.register_with_policy(std::move(definition),
            mcp_call_handler(found.config, found.server, tool, options.http_test), std::move(policy),
            mcp_validator(found.server, tool, desktop_commander));
        if (!registered) {
            log::warn(log_target, "Skipping duplicate MCP tool registration: {}", registered.error().message());
            continue;
        }
        if (auto it = evidence.find(found.server); it != evidence.end())
            if (auto* live = std::get_if<server_evidence::Live>(&it->second.state))
                ++live->tools;
        ++total;
    }
    // Recorded after the loop so that the counts are final, and also when nothing was registered,
    // so that failed and disabled servers still reach the status rows.
    store.record_runtime(std::move(evidence));
    if (total > 0)
        log::info(log_target, "Registered {} MCP tool(s) from {}", total, config_path.string());
    return total;
}

void register_mcp_tools(ToolRegistry& registry)
{
    auto path = mcp::default_mcp_config_path();
    register_mcp_tools_from(registry, path, evidence_store());
}

} // namespace palavo::agent::tools
