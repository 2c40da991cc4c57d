// A data directory of its own for a test: settings.json, tool_grants.json and
// every other store of the configuration directory live in it.
#pragma once

#include <optional>

#include <palavo/testing/testing.h>

namespace palavo::agent::testing {

struct DataDir {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    palavo::testing::ScopedEnv pack { "PALAVO_TOVASCO_SRC", std::nullopt };

    std::filesystem::path settings() const { return dir / "settings.json"; }
    std::filesystem::path grants() const { return dir / "tool_grants.json"; }
};

} // namespace palavo::agent::testing
