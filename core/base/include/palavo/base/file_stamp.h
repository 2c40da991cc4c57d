// What tells one state of a file from another without reading it: device,
// inode, size and modification time.
#pragma once

#include <cstdint>

#include <sys/stat.h>

namespace palavo {

struct FileStamp {
    std::uint64_t dev { 0 };
    std::uint64_t ino { 0 };
    std::uint64_t size { 0 };
    std::int64_t mtime_ns { 0 };
    bool operator==(FileStamp const&) const = default;
};

inline FileStamp file_stamp(struct stat const& st)
{
    return { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
        std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec };
}

} // namespace palavo
