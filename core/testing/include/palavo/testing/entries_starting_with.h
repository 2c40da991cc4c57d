// What a test finds in a folder it wrote to: backups, leftovers, torn pieces.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace palavo::testing {

// The entries of `dir` whose names start with `prefix`, as paths, in name order.
std::vector<std::filesystem::path> entries_starting_with(std::filesystem::path const& dir, std::string_view prefix);

} // namespace palavo::testing
