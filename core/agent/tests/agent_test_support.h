// A data directory of its own for a test: settings.json, tool_grants.json and
// every other store of the configuration directory live in it.
#pragma once

#include <palavo/config/testing/data_dir.h>

namespace palavo::agent::testing {

struct DataDir : config::test_support::DataDir {
    std::filesystem::path grants() const { return dir / "tool_grants.json"; }
};

} // namespace palavo::agent::testing
