// A temporary workspace for the file, git and project tools: HOME, the data
// (configuration) folder and the workspace roots all point into one
// temporary folder, so the tools read their roots from the real configuration.
#pragma once

#include <palavo/testing/temp_home.h>
#include <palavo/testing/testing.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace palavo::agent::tools::testing {

namespace fs = std::filesystem;

// An executable script `folder`/`name` that touches `markers`/`name` and
// then runs `rest`: a program a repository names, which must never run.
inline std::string marker_script(fs::path const& folder, fs::path const& markers, std::string const& name,
    std::string const& rest = "exit 0\n")
{
    auto path = folder / name;
    fs::create_directories(folder);
    palavo::testing::write_file(path, "#!/bin/sh\ntouch \"" + (markers / name).string() + "\"\n" + rest);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

// A tool's output text split at each line feed (no empty last line).
inline std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

struct Workspace : palavo::testing::TempHome {
    // With `roots` empty the configuration's default root (~/.palavo) applies.
    explicit Workspace(std::string const& roots_relative = "w")
        : roots("AGENT_WORKSPACE_ROOTS", roots_variable(roots_relative))
    {
        fs::create_directories(w);
        fs::create_directories(data);
        fs::create_directories(home);
    }

    std::optional<std::string> roots_variable(std::string const& relative) const
    {
        if (relative.empty())
            return std::nullopt;
        return (base / relative).string();
    }

    // The tool's result as JSON, or {"error": message}.
    template<typename Result>
    static nlohmann::json json_of(Result const& result)
    {
        if (!result)
            return nlohmann::json { { "error", result.error().message() } };
        return nlohmann::json::parse(*result);
    }
    template<typename Result>
    static std::string error_of(Result const& result)
    {
        return result ? std::string("no error") : result.error().message();
    }

    fs::path w = base / "w";
    palavo::testing::ScopedEnv roots;
};

} // namespace palavo::agent::tools::testing

// The names the tool tests of this folder write with.
using namespace palavo;
using namespace palavo::agent::tools;
using palavo::agent::tools::testing::lines_of;
using palavo::agent::tools::testing::Workspace;
namespace pt = palavo::testing;
using Json = nlohmann::json;
