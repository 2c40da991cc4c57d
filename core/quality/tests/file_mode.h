// Permission bits of a file, for the tests that check what the stores create.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace palavo::quality {

inline unsigned mode_of(std::filesystem::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

} // namespace palavo::quality
