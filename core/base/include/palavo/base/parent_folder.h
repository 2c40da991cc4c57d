// The folder a file goes in, made before the file is written.
#pragma once

#include <filesystem>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo {

// Creates the folder holding `path` and its missing parents (the default
// mode); nothing for a bare file name. A failure reads "{what} {folder}" with
// the system's reason.
Result<void> create_parent_directories(std::filesystem::path const& path, std::string_view what);

} // namespace palavo
