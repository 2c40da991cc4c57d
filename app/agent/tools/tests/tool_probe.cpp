// tool-probe: runs one native agent tool the way a conversation would, for
// tests and for looking at a tool by hand.
//
//   tool-probe --list                  every tool of the assembled registry in registration
//                                      order (the native tools, then the MCP tools of the
//                                      home's mcp.json): name, risk, approval flag, schema
//   tool-probe TOOL 'JSON'             the decision under an allow-all policy (with the
//                                      approval request), then the result items
//
// It runs under a fresh temporary HOME and PALAVO_DATA_DIR (removed at the
// end) unless --home DIR names one to use and keep. The workspace roots come
// from AGENT_WORKSPACE_ROOTS in its environment. Prints one JSON object.
#include <palavo/agent/registry/configured_registry.h>
#include <palavo/agent/tool_registry.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace palavo;

int usage()
{
    std::cerr << "usage: tool-probe [--home DIR] --list | tool-probe [--home DIR] TOOL [JSON]\n";
    return 2;
}

Json item_json(agent::ToolResultContent const& item)
{
    if (auto const* text = std::get_if<agent::tool_result::Text>(&item))
        return { { "type", "text" }, { "text", text->text } };
    if (auto const* error = std::get_if<agent::tool_result::ErrorText>(&item))
        return { { "type", "error" }, { "text", error->text } };
    if (auto const* image = std::get_if<agent::tool_result::Image>(&item))
        return { { "type", "image" }, { "media_type", image->media_type }, { "bytes", image->data.size() } };
    return { { "type", "asset" } };
}

Json approval_json(agent::ToolApprovalRequest const& request)
{
    Json value { { "summary", request.summary }, { "paths", request.paths } };
    value["command"] = request.command ? Json(*request.command) : Json(nullptr);
    value["cwd"] = request.cwd ? Json(*request.cwd) : Json(nullptr);
    return value;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::optional<fs::path> home;
    if (args.size() >= 2 && args[0] == "--home") {
        home = fs::path(args[1]);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        return usage();

    fs::path scratch;
    if (!home) {
        std::string pattern = (fs::temp_directory_path() / "tool-probe-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        scratch = pattern;
        home = scratch / "home";
    }
    fs::create_directories(*home);
    ::setenv("HOME", home->c_str(), 1);
    ::setenv("PALAVO_DATA_DIR", (*home / ".palavo").c_str(), 1);

    agent::ToolRegistry registry;
    agent::tools::register_all_tools(registry);

    Json out;
    if (args[0] == "--list") {
        out = Json::array();
        auto const definitions = registry.definitions();
        for (auto const& name : registry.registration_order()) {
            auto const& definition = *std::ranges::find(definitions, name, &agent::ToolDefinition::name);
            auto policy = registry.policy(definition.name);
            out.push_back({ { "name", definition.name }, { "description", definition.description },
                { "risk", policy ? std::string(agent::as_str(policy->risk)) : "unknown" },
                { "requires_approval", policy && policy->requires_approval },
                { "input_schema", Json::parse(definition.input_schema) } });
        }
    } else {
        std::string tool(args[0]);
        auto input = Json::parse(args.size() > 1 ? args[1] : std::string_view("{}"), nullptr, false);
        if (input.is_discarded()) {
            std::cerr << "tool-probe: the input is not JSON\n";
            return 2;
        }
        agent::AgentPermissions allow_all;
        allow_all.default_level = allow_all.side_effect_default = agent::PermissionLevel::Allow;
        registry.set_policy(allow_all);
        auto decided = registry.decide_with_targets(tool, input, "probe-call", "probe-session", "probe-thread");
        std::string decision = std::holds_alternative<agent::tool_decision::Allowed>(decided.decision) ? "allowed"
            : std::holds_alternative<agent::tool_decision::NeedsApproval>(decided.decision)            ? "needs_approval"
                                                                                                       : "denied";
        out["decision"] = decision;
        if (auto const* denied = std::get_if<agent::tool_decision::Denied>(&decided.decision))
            out["reason"] = denied->reason;
        if (auto const* held = std::get_if<agent::tool_decision::NeedsApproval>(&decided.decision))
            out["approval"] = approval_json(held->request);
        out["targets"] = decided.targets;
        // The result items whatever the decision: the probe stands in for a user who approves.
        boost::asio::io_context io;
        auto result = boost::asio::co_spawn(io, registry.dispatch(tool, input), boost::asio::use_future);
        io.run();
        auto items = result.get();
        out["items"] = Json::array();
        if (!items)
            out["items"].push_back({ { "type", "error" }, { "text", items.error().message() } });
        else
            for (auto const& item : *items)
                out["items"].push_back(item_json(item));
    }
    std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";

    if (!scratch.empty()) {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
    return 0;
}
