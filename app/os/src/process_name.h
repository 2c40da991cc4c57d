// The name a process gives itself, from /proc/<pid>/comm.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

namespace palavo::os::detail {

// Bounded read; none when the process is gone or its name is blank.
inline std::optional<std::string> process_name(pid_t pid)
{
    auto comm = read_file_bounded(fmt::format("/proc/{}/comm", pid), 256);
    if (!comm)
        return std::nullopt;
    auto name = trim(utf8_lossy(*comm));
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

} // namespace palavo::os::detail
