// A home of one test's own: HOME is "home" and the data folder "home/.palavo"
// inside a fresh temporary folder (neither made here), and no env file is
// read, so the code under test finds its configuration where a user's would be.
#pragma once

#include <palavo/testing/testing.h>

#include <filesystem>
#include <optional>

namespace palavo::testing {

struct TempHome {
    TempDir dir;
    std::filesystem::path base = std::filesystem::canonical(dir.path());
    std::filesystem::path home = base / "home";
    std::filesystem::path data = home / ".palavo";
    ScopedEnv home_env { "HOME", home.string() };
    ScopedEnv data_env { "PALAVO_DATA_DIR", data.string() };
    ScopedEnv env_path { "PALAVO_ENV_PATH", std::nullopt };
};

} // namespace palavo::testing
