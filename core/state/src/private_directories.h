// Creates a folder and its missing parents with mode 0700 (existing ones are
// left as they are): the archive and notes folders hold the user's words.
#pragma once

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include <palavo/base/error.h>

namespace palavo::state {

inline Result<void> make_private_directories(std::filesystem::path const& path)
{
    std::filesystem::path current;
    for (auto const& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return err(Error::from_errno(fmt::format("create {}", current.string()), errno));
    }
    return {};
}

} // namespace palavo::state
