// A full disk for a test's child process.
#pragma once

#include <csignal>
#include <cstdint>

#include <sys/resource.h>

namespace palavo::testing {

// From now on a write of this process past `bytes` fails (EFBIG) rather than
// killing it with SIGXFSZ: call it in a child (run_in_child). False when the
// limit could not be set.
inline bool limit_file_size(std::uint64_t bytes)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit { bytes, bytes };
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

} // namespace palavo::testing
