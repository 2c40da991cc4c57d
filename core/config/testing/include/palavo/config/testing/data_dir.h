// A data directory of its own for a test: settings.json, .env and every other
// store of the configuration directory live in it, with no pack source.
#pragma once

#include <filesystem>
#include <optional>

#include <palavo/testing/testing.h>

namespace palavo::config::test_support {

struct DataDir {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    palavo::testing::ScopedEnv pack { "PALAVO_TOVASCO_SRC", std::nullopt };

    std::filesystem::path settings() const { return dir / "settings.json"; }
    std::filesystem::path env() const { return dir / ".env"; }
};

} // namespace palavo::config::test_support
