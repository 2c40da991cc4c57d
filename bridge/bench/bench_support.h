// What the bridge's benchmarks share: a private home for the process, removed
// when it exits, and the percentile of a run's samples.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace palavo::bridge::bench {

// A fresh folder under /tmp named after `prefix`, made HOME, with its "data"
// folder as PALAVO_DATA_DIR and the keychain off; removed at exit.
inline std::filesystem::path make_private_home(std::string const& prefix)
{
    namespace fs = std::filesystem;
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    fs::path dir = ::mkdtemp(pattern.data());
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("PALAVO_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("PALAVO_DISABLE_KEYCHAIN", "1", 1);
    fs::create_directories(dir / "data");
    // The handler runs after every static is gone, so it keeps a copy of its own.
    static auto* leftover = new fs::path(dir);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(*leftover, ignored);
    });
    return dir;
}

// The sample at `p` of the sorted run (0 for an empty one).
inline double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, std::size_t(p * double(samples.size())))];
}

} // namespace palavo::bridge::bench
