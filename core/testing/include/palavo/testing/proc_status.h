// A field of this process's /proc/self/status, for the benchmarks and tests
// that watch their own memory.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace palavo::testing {

// The number after `key` ("VmRSS:", "VmHWM:"), in the file's unit (kB); 0 when
// the field is missing.
inline double proc_status_kib(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key))
            return std::strtod(line.c_str() + key.size(), nullptr);
    return 0;
}

} // namespace palavo::testing
