// list_projects: the git checkouts (folders holding ".git") under the
// workspace roots, so the agent can turn a spoken project name into a path.
// Breadth first from each root, at most 100 projects, down to four levels
// below a root; hidden folders and dependency or build folders are skipped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <palavo/base/error.h>

namespace palavo::agent {
class ToolRegistry;
}

namespace palavo::agent::tools {

namespace fs = std::filesystem;

inline constexpr std::size_t project_limit = 100;
// Folders are entered down to this many levels below a root.
inline constexpr int project_scan_depth = 3;

// {"count", "projects": [{"name", "path"}], "roots", "truncated"} for the
// roots as given (not canonicalised; a missing root is listed and yields nothing).
nlohmann::json list_projects_payload(std::vector<fs::path> const& roots);
// The payload of the configured roots (`resolved_roots`), indented.
Result<std::string> list_projects();

Result<void> register_workspace_tools(ToolRegistry& registry);

} // namespace palavo::agent::tools
