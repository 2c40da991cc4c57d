/*
 * Decides for each agent operation whether a native tool, a native tool with connector enrichment
 * or an MCP provider serves it, and puts the reason into words. A fixed table indexed by the
 * CapabilityOp value supplies the ids and native tool names that the lookups use.
 * capability_matrix runs resolve over the whole table against one ConnectorHealth, whose path
 * match settles the IntelliJ case. The preferences at the end only travel to and from JSON here;
 * resolve does not consult them.
 */
#include <palavo/agent/capability_matrix.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/enum_names.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>


namespace palavo::agent {

namespace {

struct OpRow {
    std::string_view id;
    // Empty means there is no native tool; native_tool() turns that into nullopt.
    std::string_view native_tool;
};

// Row i belongs to the operation whose enum value is i, because op_id and native_tool index with
// the cast value. Moving a row without the same change in CapabilityOp shifts ids and tools
// silently. One row too few still compiles and leaves an empty id at the end.
constexpr std::array<OpRow, capability_op_count> op_rows { {
    { "fs.list", "list_directory" },
    { "fs.read", "read_file" },
    { "fs.search", "search_files" },
    { "fs.write", "write_file" },
    { "fs.patch", "apply_patch" },
    { "fs.move", "move_path" },
    { "repo.status", "git_status" },
    { "repo.diff", "git_diff" },
    { "repo.log", "git_log" },
    { "repo.commit", "git_commit" },
    { "process.run", "run_process" },
    { "process.observe", "observe_process" },
    { "process.stop", "stop_process" },
    { "project.build", "project_build" },
    { "project.test", "project_test" },
    { "project.diagnostics", {} },
    { "code.symbols", {} },
    { "code.calls", {} },
} };

constexpr std::string_view no_provider_reason = "No native implementation and no healthy MCP provider for this capability";
constexpr std::string_view ferncap_reason = "Native available; Ferncap enrichment preferred when healthy";
constexpr std::string_view intellij_reason = "Native available; IntelliJ enrichment when project-matched";
constexpr std::string_view bypassed_reason = "IntelliJ connected but project path does not match workspace roots \u2014 bypassed";
constexpr std::string_view native_reason = "Native Palavo implementation";

CapabilityStatus row(CapabilityOp op, CapabilityProvider provider, std::string_view reason)
{
    auto native = native_tool(op);
    return CapabilityStatus { std::string(op_id(op)), tier_of(provider), provider,
        native ? std::optional<std::string>(*native) : std::nullopt, std::string(reason) };
}

} // namespace

std::array<CapabilityOp, capability_op_count> const& all_capability_ops()
{
    static constexpr auto ops = [] {
        std::array<CapabilityOp, capability_op_count> out {};
        for (std::size_t i = 0; i < capability_op_count; ++i)
            out[i] = CapabilityOp(i);
        return out;
    }();
    return ops;
}

std::string_view op_id(CapabilityOp op) { return op_rows[std::size_t(op)].id; }

// Compares whole ids, case included: "fs.read" sits in row 1 and gives CapabilityOp(1), while
// "FS.read" gives nullopt.
std::optional<CapabilityOp> capability_op_from_id(std::string_view id)
{
    for (std::size_t i = 0; i < capability_op_count; ++i)
        if (op_rows[i].id == id)
            return CapabilityOp(i);
    return std::nullopt;
}

std::optional<std::string_view> native_tool(CapabilityOp op)
{
    auto tool = op_rows[std::size_t(op)].native_tool;
    if (tool.empty())
        return std::nullopt;
    return tool;
}

namespace {
// In the order of CapabilityTier.
constexpr std::string_view tier_names[] = { "native", "enhanced", "unavailable" };
// A tier added before Unavailable without a name stops the build here. A mere change of order is
// not caught.
static_assert(std::size(tier_names) == std::size_t(CapabilityTier::Unavailable) + 1);
} // namespace

std::string_view as_str(CapabilityTier tier) { return enum_name(tier_names, tier, "unavailable"); }

CapabilityTier tier_of(CapabilityProvider provider)
{
    switch (provider) {
    case CapabilityProvider::Native:
        return CapabilityTier::Native;
    case CapabilityProvider::NativeWithFerncap:
    case CapabilityProvider::NativeWithIntellij:
    case CapabilityProvider::McpFallback:
        return CapabilityTier::Enhanced;
    case CapabilityProvider::Unavailable:
        break;
    }
    return CapabilityTier::Unavailable;
}

// Compares paths as text and never asks the file system, so links and ".." parts are not resolved.
// The project matches if it is a workspace root or lies below one.
bool ConnectorHealth::intellij_project_matched() const
{
    if (!intellij_connected || !intellij_project_path)
        return false;
    auto project = trim(*intellij_project_path);
    if (project.empty())
        return false;
    for (auto const& root_text : workspace_roots) {
        if (root_text.empty())
            continue;
        std::string_view root = root_text;
        // "/work/app//" becomes "/work/app". The root "/" becomes empty, and the slash test below
        // then accepts any absolute project path.
        while (root.ends_with('/'))
            root.remove_suffix(1);
        // The character after the root must be a slash, so root "/work/app" takes "/work/app/ui"
        // but not "/work/app2".
        if (project == root || (project.starts_with(root) && project.size() > root.size() && project[root.size()] == '/'))
            return true;
    }
    return false;
}

CapabilityStatus unavailable(CapabilityOp op, std::string reason)
{
    return CapabilityStatus { std::string(op_id(op)), CapabilityTier::Unavailable, CapabilityProvider::Unavailable,
        std::nullopt, std::move(reason) };
}

CapabilityStatus resolve(CapabilityOp op, ConnectorHealth const& health)
{
    // One listed provider is enough for the enhanced tier; with providers "a" and "b" the reason
    // ends in "via a, b".
    if (!native_tool(op)) {
        if (health.mcp_providers.empty())
            return unavailable(op, std::string(no_provider_reason));
        return CapabilityStatus { std::string(op_id(op)), CapabilityTier::Enhanced, CapabilityProvider::McpFallback,
            std::nullopt, fmt::format("No native tool; MCP fallback via {}", fmt::join(health.mcp_providers, ", ")) };
    }
    // Tested before IntelliJ, so Ferncap wins for fs.search even when the project matches as well.
    if (op == CapabilityOp::FsSearch && health.ferncap_preferred_and_healthy)
        return row(op, CapabilityProvider::NativeWithFerncap, ferncap_reason);
    bool matched = health.intellij_project_matched();
    bool enrichable = op == CapabilityOp::FsSearch || op == CapabilityOp::ProjectBuild || op == CapabilityOp::ProjectTest;
    if (enrichable && matched)
        return row(op, CapabilityProvider::NativeWithIntellij, intellij_reason);
    // The bypass reason reaches every natively served operation that gets this far, fs.read
    // included, not only the three that IntelliJ could enrich.
    return row(op, CapabilityProvider::Native, health.intellij_connected && !matched ? bypassed_reason : native_reason);
}

std::vector<CapabilityStatus> capability_matrix(ConnectorHealth const& health)
{
    std::vector<CapabilityStatus> rows;
    rows.reserve(capability_op_count);
    for (auto op : all_capability_ops())
        rows.push_back(resolve(op, health));
    return rows;
}

Result<AgentCapabilityPreferences> AgentCapabilityPreferences::from_json_text(std::string_view text)
{
    auto document = TRY(json::parse_strict(text, { .kind = ErrorKind::corrupt }));
    if (!document.is_object())
        return err(ErrorKind::corrupt, "capability preferences must be a JSON object");
    AgentCapabilityPreferences preferences;
    // An absent key and a null both leave the optional unset, which keeps "no preference" distinct
    // from false.
    auto read_flag = [&](char const* key, std::optional<bool>& out) -> Result<void> {
        auto found = document.find(key);
        if (found == document.end() || found->is_null())
            return {};
        if (!found->is_boolean())
            return err(ErrorKind::corrupt, "`{}` must be a boolean", key);
        out = found->get<bool>();
        return {};
    };
    TRY(read_flag("prefer_intellij_enrichment", preferences.prefer_intellij_enrichment));
    TRY(read_flag("prefer_ferncap_enrichment", preferences.prefer_ferncap_enrichment));
    if (auto ops = document.find("disabled_ops"); ops != document.end() && !ops->is_null()) {
        if (!ops->is_array())
            return err(ErrorKind::corrupt, "`disabled_ops` must be a list of op ids");
        for (auto const& op : *ops) {
            if (!op.is_string())
                return err(ErrorKind::corrupt, "`disabled_ops` must be a list of op ids");
            // Ids are kept as given, without a look at the operation table, so unknown and
            // repeated ones survive a round trip.
            preferences.disabled_ops.push_back(op.get<std::string>());
        }
    }
    return preferences;
}

// Unset flags and an empty list are left out. Preferences with nothing set give "{}", which
// from_json_text reads back as the same state.
std::string AgentCapabilityPreferences::to_json_text() const
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    if (prefer_intellij_enrichment)
        document["prefer_intellij_enrichment"] = *prefer_intellij_enrichment;
    if (prefer_ferncap_enrichment)
        document["prefer_ferncap_enrichment"] = *prefer_ferncap_enrichment;
    if (!disabled_ops.empty())
        document["disabled_ops"] = disabled_ops;
    return document.dump();
}

} // namespace palavo::agent
