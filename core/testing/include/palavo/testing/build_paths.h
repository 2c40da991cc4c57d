// Absolute paths of this checkout and build tree that tests and benchmarks use.
//
// They are compiled into one small generated file per executable (see
// palavo_build_paths in cmake/Palavo.cmake) and nowhere else, so every other
// object is the same whichever folder the tree is built in, and a clone in
// another folder builds from the compiler cache.
#pragma once

#include <span>
#include <string_view>

namespace palavo::testing {

struct BuildPath {
    std::string_view name;
    std::string_view value;
};

// This executable's table; defined by its generated file.
std::span<BuildPath const> build_paths();

// The value named `name` (one of the macros below, or one its CMake list
// added); an executable that was not given that name stops with a message.
char const* build_path(std::string_view name);

} // namespace palavo::testing

// The build tree root.
#define PALAVO_BINARY_DIR ::palavo::testing::build_path("PALAVO_BINARY_DIR")
// The repository root.
#define PALAVO_SOURCE_DIR ::palavo::testing::build_path("PALAVO_SOURCE_DIR")
// The reference data folder (shared/data).
#define PALAVO_SHARED_DATA_DIR ::palavo::testing::build_path("PALAVO_SHARED_DATA_DIR")
// The source folder of the CMake list that made this executable.
#define PALAVO_TEST_SOURCE_DIR ::palavo::testing::build_path("PALAVO_TEST_SOURCE_DIR")

// Programs and folders single executables are given by their CMake lists.
#define PALAVO_TOOL_PROBE ::palavo::testing::build_path("PALAVO_TOOL_PROBE")
#define PALAVO_LOGGING_PROBE ::palavo::testing::build_path("PALAVO_LOGGING_PROBE")
#define PALAVO_OS_BUNDLE_PROBE ::palavo::testing::build_path("PALAVO_OS_BUNDLE_PROBE")
#define PALAVO_SILERO_PROBE ::palavo::testing::build_path("PALAVO_SILERO_PROBE")
#define PALAVO_REPLAY_BUILD_PROBE ::palavo::testing::build_path("PALAVO_REPLAY_BUILD_PROBE")
#define PALAVO_FAKE_SIDECAR ::palavo::testing::build_path("PALAVO_FAKE_SIDECAR")
#define PALAVO_SHELL_HOST ::palavo::testing::build_path("PALAVO_SHELL_HOST")
#define PALAVO_FFI_LIBRARY ::palavo::testing::build_path("PALAVO_FFI_LIBRARY")
#define PALAVO_STT_BRIDGE ::palavo::testing::build_path("PALAVO_STT_BRIDGE")
#define PALAVO_GTK_TARGET ::palavo::testing::build_path("PALAVO_GTK_TARGET")
#define PALAVO_MCP_TEST_SERVER ::palavo::testing::build_path("PALAVO_MCP_TEST_SERVER")
#define PALAVO_MCP_EVERYTHING_DIR ::palavo::testing::build_path("PALAVO_MCP_EVERYTHING_DIR")
#define PALAVO_CTEST ::palavo::testing::build_path("PALAVO_CTEST")
