#include <palavo/agent/mcp/readiness.h>

#include <palavo/base/text.h>

#include <algorithm>

#include <fmt/format.h>

namespace palavo::agent::tools {

namespace {

std::string quoted_list(std::vector<std::string> const& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
    return out + "]";
}


// A server whose connection test passed and that the agent has not registered.
void mark_reachable(McpStatusRow& row, std::uint64_t tools, std::string const& via)
{
    row.value = fmt::format("connection test passed — {} tool(s), not registered by the agent yet {}", tools, via);
    row.tone = McpRowTone::Warn;
    row.state = McpStatusState::Reachable;
    row.count_of(tools);
}

// A configured server the agent has not started.
void mark_unverified(McpStatusRow& row, std::string const& via)
{
    row.value = "configured — agent not started yet " + via;
    row.tone = McpRowTone::Warn;
    row.state = McpStatusState::Configured;
}

std::size_t rank_of(ServerState const& state)
{
    static constexpr std::size_t ranks[] = { 0, 1, 2, 2, 3, 4, 5, 6 };
    return ranks[state.index()];
}

std::string_view state_word(ServerState const& state)
{
    static constexpr std::string_view words[] = { "live", "live, last connection test failed",
        "registration failed, last connection test passed", "connection test passed", "configured", "failed",
        "connection test failed", "disabled" };
    return words[state.index()];
}

struct OperatorMatch {
    ServerState state;
    IdentityEvidence evidence;
    std::string advertised;
    std::string server;
};

std::string evidence_text(OperatorMatch const& match)
{
    switch (match.evidence) {
    case IdentityEvidence::CanonicalServerName:
        return "canonical server name";
    case IdentityEvidence::CanonicalCommand:
        return "canonical command";
    case IdentityEvidence::AdvertisedIdentity:
        return fmt::format("advertised identity \"{}\"", match.advertised);
    case IdentityEvidence::ServerName:
        break;
    }
    return "server name";
}

constexpr std::string_view pellux_word = "pellux";

McpStatusRow operator_row(OperatorTool const& tool, std::map<std::string, mcp::McpServerConfig> const& servers,
    McpEvidence const& evidence)
{
    auto row = McpStatusRow::make(std::string(tool.label), {}, McpRowTone::Neutral, tool.facet, McpStatusState::NotConfigured);
    std::vector<OperatorMatch> matches;
    for (auto const& [server, config] : servers) {
        auto advertised = evidence.advertised_for(server, config);
        if (auto identity = tool.identify(server, config, advertised))
            matches.push_back({ evidence.server_state(server, config), *identity, advertised.value_or(""), server });
    }
    std::ranges::stable_sort(matches, [](OperatorMatch const& a, OperatorMatch const& b) {
        auto key = [](OperatorMatch const& m) {
            return std::tuple(rank_of(m.state), m.evidence == IdentityEvidence::ServerName ? 1 : 0);
        };
        if (key(a) != key(b))
            return key(a) < key(b);
        return a.server < b.server;
    });

    if (matches.empty()) {
        std::vector<std::string> unknown;
        for (auto const& [server, config] : servers) {
            if (!config.is_enabled() || evidence.advertised_for(server, config)
                || ascii_lower(server).find(pellux_word) != std::string::npos)
                continue;
            bool identified = std::ranges::any_of(operator_tools(),
                [&](OperatorTool const& other) { return other.identify(server, config, std::nullopt).has_value(); });
            if (!identified)
                unknown.push_back(server);
        }
        if (unknown.empty()) {
            row.value = "not configured (optional)";
            return row;
        }
        std::string joined;
        for (auto const& name : unknown)
            joined += (joined.empty() ? "" : ", ") + name;
        row.value = "not detected (optional) — identity unknown for: " + joined;
        row.state = McpStatusState::Unverified;
        row.detail = joined;
        return row;
    }

    auto const& best = matches.front();
    auto via = fmt::format("via \"{}\" ({})", best.server, evidence_text(best));
    for (std::size_t i = 1; i < matches.size(); ++i)
        via += fmt::format("{}{} ({})", i == 1 ? "; also matched: " : ", ", matches[i].server, state_word(matches[i].state));
    row.subject = best.server;
    namespace s = server_state;
    std::visit([&](auto const& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, s::Live>) {
            row.live(fmt::format("ready — {} tool(s) live {}", v.tools, via), v.tools);
        } else if constexpr (std::is_same_v<T, s::LiveLastTestFailed>) {
            row.value = fmt::format("{} tool(s) live; last connection test failed: {} {}", v.tools, v.test_error, via);
            row.tone = McpRowTone::Warn;
            row.state = McpStatusState::LiveLastTestFailed;
            row.count_of(v.tools);
            row.detail = v.test_error;
        } else if constexpr (std::is_same_v<T, s::FailedLastTestPassed>) {
            row.value = fmt::format("registration failed: {}; last connection test passed — {} tool(s) {}", v.error,
                v.test_tools, via);
            row.tone = McpRowTone::Warn;
            row.state = McpStatusState::FailedLastTestPassed;
            row.count_of(v.test_tools);
            row.detail = v.error;
        } else if constexpr (std::is_same_v<T, s::Reachable>) {
            mark_reachable(row, v.tools, via);
        } else if constexpr (std::is_same_v<T, s::Unverified>) {
            mark_unverified(row, via);
        } else if constexpr (std::is_same_v<T, s::Failed>) {
            row.failed(fmt::format("failed: {} {}", v.error, via), McpRowTone::Warn, McpStatusState::Failed, v.error);
        } else if constexpr (std::is_same_v<T, s::Unreachable>) {
            row.failed(fmt::format("connection test failed: {} {}", v.error, via), McpRowTone::Warn, McpStatusState::Unreachable, v.error);
        } else {
            row.disabled("disabled " + via);
        }
    }, best.state);
    return row;
}

McpStatusRow pellux_row(std::map<std::string, mcp::McpServerConfig> const& servers, McpEvidence const& evidence)
{
    auto row = McpStatusRow::make("Pellux integration:", "not configured (optional)", McpRowTone::Neutral,
        McpStatusFacet::PelluxIntegration, McpStatusState::NotConfigured);
    auto it = std::ranges::find_if(servers, [](auto const& entry) {
        return ascii_lower(entry.first).find(pellux_word) != std::string::npos;
    });
    if (it == servers.end())
        return row;
    auto const& [server, config] = *it;
    row.subject = server;
    namespace s = server_state;
    auto via = fmt::format("(via \"{}\")", server);
    std::visit([&](auto const& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, s::Live> || std::is_same_v<T, s::LiveLastTestFailed>) {
            row.live(fmt::format("ready — {} tool(s) live {}", v.tools, via), v.tools);
        } else if constexpr (std::is_same_v<T, s::FailedLastTestPassed> || std::is_same_v<T, s::Failed>) {
            row.failed("failed: " + v.error, McpRowTone::Warn, McpStatusState::Failed, v.error);
        } else if constexpr (std::is_same_v<T, s::Reachable>) {
            mark_reachable(row, v.tools, via);
        } else if constexpr (std::is_same_v<T, s::Unverified>) {
            mark_unverified(row, via);
        } else if constexpr (std::is_same_v<T, s::Unreachable>) {
            row.failed("connection test failed: " + v.error, McpRowTone::Warn, McpStatusState::Unreachable, v.error);
        } else {
            row.disabled("disabled");
        }
    }, evidence.server_state(server, config));
    return row;
}

} // namespace

std::optional<IdentityEvidence> OperatorTool::identify(std::string_view server, mcp::McpServerConfig const& config,
    std::optional<std::string> const& advertised) const
{
    if (server == canonical_server_name)
        return IdentityEvidence::CanonicalServerName;
    if (!config.is_remote()) {
        auto command = trim(config.command);
        if (!command.empty() && std::filesystem::path(std::string(command)).filename() == canonical_server_name)
            return IdentityEvidence::CanonicalCommand;
    }
    if (advertised) {
        auto name = ascii_lower(trim(*advertised));
        if (name == canonical_server_name || name == tool_word)
            return IdentityEvidence::AdvertisedIdentity;
        return std::nullopt;
    }
    auto name = ascii_lower(server);
    if (name == tool_word)
        return IdentityEvidence::ServerName;
    if (name.size() > tool_word.size() + 1 && name.starts_with(tool_word)
        && (name[tool_word.size()] == '-' || name[tool_word.size()] == '_')) {
        auto suffix = std::string_view(name).substr(tool_word.size() + 1);
        for (std::string_view allowed : { "mcp", "http", "https", "sse", "stdio", "remote", "local" })
            if (suffix == allowed)
                return IdentityEvidence::ServerName;
    }
    return std::nullopt;
}

std::vector<OperatorTool> const& operator_tools()
{
    static std::vector<OperatorTool> const tools {
        { "Quillmoor runtime:", "quillmoor-mcp", "quillmoor", McpStatusFacet::QuillmoorRuntime },
        { "ONDRIX MCP:", "ondrix-mcp", "ondrix", McpStatusFacet::OndrixMcp },
        { "Ferncap MCP:", "ferncap-mcp", "ferncap", McpStatusFacet::FerncapMcp },
    };
    return tools;
}

AgenticReadinessReport agentic_readiness_of(CoreReadiness const& core, std::string config_path_display,
    Result<std::optional<mcp::McpConfigFile>> const& config, McpEvidence const& evidence)
{
    std::map<std::string, mcp::McpServerConfig> servers;
    std::optional<std::string> note;
    if (!config)
        note = "mcp.json parse error (optional): " + error_root_cause(config.error());
    else if (*config)
        servers = (*config)->servers;

    AgenticReadinessReport report { std::move(config_path_display), {}, false };
    auto n = core.native_tool_count;
    bool roots_match = core.roots_match();
    report.ready = core.access_available && n > 0 && roots_match;

    auto readiness = McpStatusRow::make("Agentic readiness:", {}, McpRowTone::Good, McpStatusFacet::Readiness, McpStatusState::Ready);
    readiness.subject = core.provider;
    if (report.ready) {
        readiness.value = fmt::format("ready — {} configured, access available, {} native tool(s)", core.provider, n);
        readiness.count = n;
    } else {
        std::string reason;
        if (!core.access_available) {
            reason = fmt::format("assistive provider access unavailable (sign in or set {})", core.key_account);
            readiness.state = McpStatusState::AccessUnavailable;
        } else if (n == 0) {
            reason = "no native tools available";
            readiness.state = McpStatusState::NoNativeTools;
        } else {
            reason = "workspace roots differ between Settings and native tools";
            readiness.state = McpStatusState::RootsMismatch;
        }
        readiness.value = "not ready — " + reason;
        readiness.tone = McpRowTone::Bad;
        readiness.detail = core.key_account;
    }
    report.rows.push_back(std::move(readiness));

    auto provider = McpStatusRow::make("Provider:", {}, McpRowTone::Good, McpStatusFacet::Provider, McpStatusState::AccessAvailable);
    provider.subject = core.provider;
    provider.detail = core.key_account;
    if (core.access_available) {
        provider.value = fmt::format("{} — access available", core.provider);
    } else {
        provider.value = fmt::format("{} — access unavailable (sign in or set {})", core.provider, core.key_account);
        provider.tone = McpRowTone::Bad;
        provider.state = McpStatusState::AccessUnavailable;
    }
    report.rows.push_back(std::move(provider));

    auto tools = McpStatusRow::make("Native tools:", fmt::format("{} tool(s) available", n),
        n > 0 ? McpRowTone::Good : McpRowTone::Bad, McpStatusFacet::NativeTools,
        n > 0 ? McpStatusState::Available : McpStatusState::NoNativeTools);
    tools.count = n;
    report.rows.push_back(std::move(tools));

    auto roots_text = fmt::format("Settings={}, native tools={}", quoted_list(core.settings_roots), quoted_list(core.native_roots));
    auto roots = McpStatusRow::make("Workspace roots:",
        roots_match ? fmt::format("{} configured — native tools synchronized", core.settings_roots.size())
                    : "mismatch — " + roots_text,
        roots_match ? McpRowTone::Good : McpRowTone::Bad, McpStatusFacet::WorkspaceRoots,
        roots_match ? McpStatusState::Synchronized : McpStatusState::RootsMismatch);
    roots.count_of(core.settings_roots.size());
    roots.detail = roots_text;
    report.rows.push_back(std::move(roots));

    if (note) {
        auto row = McpStatusRow::make("MCP config:", *note, McpRowTone::Warn, McpStatusFacet::McpConfig, McpStatusState::Note);
        row.detail = *note;
        report.rows.push_back(std::move(row));
    }
    for (auto const& tool : operator_tools())
        report.rows.push_back(operator_row(tool, servers, evidence));
    report.rows.push_back(pellux_row(servers, evidence));
    return report;
}

} // namespace palavo::agent::tools
