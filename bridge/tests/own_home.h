// A test's own home: HOME and the data folder are both one temporary folder,
// `dir`, set before any member of the deriving fixture is made.
#pragma once

#include <palavo/testing/testing.h>

namespace palavo::bridge::testing {

struct OwnHome {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    palavo::testing::ScopedEnv home { "HOME", dir.path().string() };
};

} // namespace palavo::bridge::testing
