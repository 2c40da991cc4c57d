#include <palavo/agent/tools/workspace.h>

#include "tool_common.h"

#include <palavo/agent/tool_registry.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/base/fd.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <set>

namespace palavo::agent::tools {

namespace {

using detail::Json;

constexpr std::array<std::string_view, 5> skipped_project_names { "node_modules", "target", "vendor", "Pods", "DerivedData" };

bool skipped(std::string_view name)
{
    return name.starts_with('.') || std::ranges::find(skipped_project_names, name) != skipped_project_names.end();
}

} // namespace

Json list_projects_payload(std::vector<fs::path> const& roots)
{
    // A link that leads out of every root is not followed: the scan stays
    // inside the folders the user named.
    auto inside = canonical_roots(roots);
    std::deque<std::pair<fs::path, int>> queue;
    for (auto const& root : roots)
        queue.emplace_back(root, 0);
    std::set<std::string> reported;
    Json projects = Json::array();
    bool truncated = false;

    // A folder is judged a checkout when it is taken from the queue, from its
    // own listing, rather than by a look-up when its parent is listed: the
    // queue keeps the order the folders were found in, so the projects come
    // in the same order, for one system call less per folder. Folders one
    // level deeper than the scan enters are queued only to be judged.
    auto record = [&](fs::path const& dir) {
        if (projects.size() >= project_limit) {
            truncated = true;
            return;
        }
        if (reported.insert(dir.string()).second)
            projects.push_back(Json { { "name", utf8_lossy(dir.filename().string()) }, { "path", utf8_lossy(dir.string()) } });
    };
    auto has_marker = [](fs::path const& dir) {
        struct stat st {};
        return ::fstatat(AT_FDCWD, (dir / ".git").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };

    while (!queue.empty() && !truncated) {
        auto [dir, depth] = std::move(queue.front());
        queue.pop_front();
        UniqueFd fd;
        if (depth <= project_scan_depth)
            fd = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            if (depth > 0 && has_marker(dir))
                record(dir);
            continue;
        }
        detail::DirectoryEntries entries(fd.get());
        std::vector<std::string> children;
        bool marker = false;
        while (auto entry = entries.next()) {
            if (entry->name == ".git")
                marker = true;
            if (skipped(entry->name))
                continue;
            std::string name(entry->name);
            if (entry->type == DT_DIR) {
                children.push_back(std::move(name));
                continue;
            }
            if (entry->type != DT_LNK && entry->type != DT_UNKNOWN)
                continue;
            struct stat st {};
            if (::fstatat(fd.get(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
                continue;
            if (entry->type == DT_LNK && !path_stays_under_roots(dir / name, inside))
                continue;
            children.push_back(std::move(name));
        }
        if (depth > 0 && marker) {
            record(dir);
            if (truncated)
                break;
        }
        std::ranges::sort(children);
        for (auto const& name : children)
            queue.emplace_back(dir / name, depth + 1);
    }
    Json root_texts = Json::array();
    for (auto const& root : roots)
        root_texts.push_back(utf8_lossy(root.string()));
    return Json { { "count", projects.size() }, { "projects", std::move(projects) }, { "roots", std::move(root_texts) },
        { "truncated", truncated } };
}

Result<std::string> list_projects() { return detail::pretty(list_projects_payload(resolved_roots())); }

Result<void> register_workspace_tools(ToolRegistry& registry)
{
    return registry.register_with_policy(
        detail::definition("list_projects",
            "List the user's local project repositories (git checkouts) under the configured workspace roots. Use this "
            "to resolve a project name to an absolute path before calling tools that need a repo path (pellux, "
            "ferncap, qm_*).",
            Json::object(), {}),
        [](Json) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            co_return detail::items_of(list_projects());
        },
        ToolPolicy { .origin = ToolOrigin::native(), .requires_approval = false, .risk = ToolRisk::ReadOnly });
}

} // namespace palavo::agent::tools
