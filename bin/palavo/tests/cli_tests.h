// What the tests of the program share: the built programs they start and the
// test helpers nearly every one of them names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gmock/gmock.h>

#include <palavo/testing/testing.h>

namespace palavo::cli::tests {

namespace fs = std::filesystem;
using palavo::testing::read_file;
using palavo::testing::run_process;
using palavo::testing::TempDir;
using palavo::testing::write_file;
using ::testing::HasSubstr;

// The five read LibriVox recordings (palavo/testing/speech_score.h) as `var`,
// or the test skipped where they are not installed.
#define REQUIRE_LIBRIVOX(var)                                 \
    auto var = ::palavo::testing::librivox_recordings();      \
    if (var.size() != 5)                                      \
    GTEST_SKIP() << "pocketsphinx-testdata is not installed"

inline std::string built_program(std::string_view name) { return (palavo::testing::binary_dir() / "bin" / name).string(); }

// The program under test, as the build leaves it.
inline std::string palavo_program() { return built_program("palavo"); }

} // namespace palavo::cli::tests
