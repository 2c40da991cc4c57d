// The names the agent's file and store tests write with.
#pragma once

#include <palavo/testing/testing.h>

#include <filesystem>

namespace palavo::agent {

namespace fs = std::filesystem;
using palavo::testing::mode_of;
using palavo::testing::names_in;
using palavo::testing::TempDir;

} // namespace palavo::agent
