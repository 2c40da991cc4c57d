// Permission bits of a path itself (a symbolic link is not followed), for the
// tests that check what the program creates.
#pragma once

#include <filesystem>

#include <sys/stat.h>

namespace palavo::testing {

// 0 when there is nothing at `path`.
inline unsigned file_mode(std::filesystem::path const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace palavo::testing
