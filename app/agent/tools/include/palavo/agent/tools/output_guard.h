// The output guard: process, git and search output that is too long for a
// model turn keeps its first 25,000 characters, and the whole text is saved to
// a spill file the agent can read later; a marker after the head says where.
//
// The guard never fails: when the spill cannot be written the marker says the
// remainder was not preserved. Text that is not well-formed UTF-8 is read with
// each maximal ill-formed subsequence as one U+FFFD, so what the model sees,
// what is counted, hashed and spilled is always well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::agent::tools {

namespace fs = std::filesystem;

// Characters (Unicode scalar values) kept before the marker.
inline constexpr std::size_t guard_char_limit = 25'000;
// Spill files older than this are removed after each spill.
inline constexpr std::int64_t spill_max_age_ms = 7LL * 24 * 60 * 60 * 1000;
// After each spill the oldest files go until the folder holds at most this many bytes.
inline constexpr std::uint64_t spill_max_total_bytes = 256ULL << 20;

// "agent/spill" under the configuration directory.
fs::path default_spill_dir();

// "{ms}-{slug}-{digest:08x}.txt": the slug is the label's first 24 characters,
// each one that is not an ASCII letter or digit written "-"; the digest's low
// 32 bits are used. A clock before the epoch reads 0.
std::string spill_file_name(std::int64_t unix_ms, std::string_view label, std::uint64_t digest);

class OutputGuard {
public:
    // Milliseconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;

    // An empty clock reads the system clock.
    explicit OutputGuard(fs::path spill_dir, Clock now_ms = {});

    // The text unchanged when short enough, else its head, spilled whole, and the marker.
    std::string guard(std::string_view text, std::string_view label) const;
    // The same over everything an open file holds (read from its start with
    // pread, so the file offset is left alone): the same head, marker and
    // spill name as `guard` of the file's content, holding in memory only the
    // head and one read buffer.
    std::string guard_file(int fd, std::string_view label) const;
    // An unlinked temporary file (0600) to capture output in before it is
    // guarded: in the spill folder, or in the system's temporary folder when
    // the spill folder cannot be made. It vanishes when closed.
    Result<UniqueFd> open_capture() const;

private:
    fs::path m_spill_dir;
    Clock m_now_ms;
};

// With the default spill folder and the system clock.
std::string guard_chunk(std::string_view text, std::string_view label);
std::string guard_file(int fd, std::string_view label);

} // namespace palavo::agent::tools
