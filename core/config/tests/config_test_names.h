// The names the configuration tests write with.
#pragma once

#include <palavo/testing/testing.h>

#include <filesystem>

// Declared so that this header stands alone.
namespace palavo::config {
}

using namespace palavo::config;
namespace fs = std::filesystem;
using palavo::testing::mode_of;
using palavo::testing::names_in;
using palavo::testing::read_file;
using palavo::testing::run_in_child;
using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::testing::write_file;
