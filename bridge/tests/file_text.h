// A file's text for a test that checks a refused change left it as it was:
// "<missing>" when there is no file, so an absent file compares too.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <palavo/testing/testing.h>

namespace palavo::bridge::testing {

inline std::string text_or_missing(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::exists(path, error) ? palavo::testing::read_file(path) : "<missing>";
}

} // namespace palavo::bridge::testing
