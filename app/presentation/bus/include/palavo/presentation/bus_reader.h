// Reading the transcript bus back: `Reader` is the logical byte stream of a
// bus as it stood when the reader was opened (later appends are not seen),
// made of the bus's segments in stream order; `BusLines` cuts it into bounded
// lines; `BusRows` (bus_chunks_json.h) turns those into complete rows.
//
// The segments are those of the bus's generation manifest (closed ones, then
// the active one); a bus without a manifest is one segment, the bus file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo::presentation {

namespace fs = std::filesystem;

// The device and inode that name a logical stream: a rewrite of the bus (a
// compaction, a file put in its place) gives it a new identity.
struct StreamIdentity {
    std::uint64_t device { 0 };
    std::uint64_t inode { 0 };
    friend bool operator==(StreamIdentity const&, StreamIdentity const&) = default;
};

// Bytes of a segment whose rows evidence retention removed from its file:
// [offset, offset + length) of the segment still exist in the stream, so the
// offset of every later row stays what it was, but they read as blank lines
// (spaces, "\n" after every 4095 and as the last byte) and take no room.
struct SegmentGap {
    std::uint64_t offset { 0 }; // from the segment's start
    std::uint64_t length { 0 };
    friend bool operator==(SegmentGap const&, SegmentGap const&) = default;
};

// A blank line is at most this long inside a gap.
inline constexpr std::uint64_t gap_line = 4096;

// The bytes the segment's file holds: its length less its gaps.
std::uint64_t stored_length(std::uint64_t length, std::vector<SegmentGap> const& gaps);

// One file of the stream: bytes [start, start + length) of the stream are the
// file with this device and inode, its first bytes in order with the gaps
// (ascending, apart from each other) between them.
struct BusSegment {
    std::string id; // the manifest's segment id; empty for a bus without one
    fs::path path;
    std::uint64_t start { 0 };
    std::uint64_t length { 0 };
    StreamIdentity file;
    std::vector<SegmentGap> gaps {};
};

class Reader {
public:
    enum class Whence { start, end, current };

    // The stream as it stands now, from the verified manifest (a volume that
    // came back with another device number is rebound first), or the plain
    // bus file. A bus path that is a symbolic link, FIFO, device or socket is
    // refused without blocking; a missing bus is an error of kind not_found.
    static Result<Reader> open(fs::path const& bus_path);

    // The manifest's stream device and inode, or the plain bus file's.
    StreamIdentity identity() const { return m_identity; }
    // The stream's length when the reader was opened.
    std::uint64_t end() const { return m_end; }
    std::uint64_t position() const { return m_position; }
    std::vector<BusSegment> const& segments() const { return m_segments; }

    // Up to `buffer.size()` bytes from the position, never past one segment
    // or the end; 0 at or past the end. A segment rotated, compressed or
    // retired since the reader was opened is found again through the
    // manifest; a segment file that is not the one recorded, or shorter than
    // recorded, is the storage error.
    Result<std::size_t> read(std::span<char> buffer);

    // The new position; one outside 0..2^64-1 is the storage error. Seeking
    // past the end is allowed (reads there return 0 bytes).
    Result<std::uint64_t> seek(Whence whence, std::int64_t offset);

private:
    Reader(fs::path bus_path, std::vector<BusSegment> segments, StreamIdentity identity, std::uint64_t end, bool managed)
        : m_bus_path(std::move(bus_path))
        , m_segments(std::move(segments))
        , m_identity(identity)
        , m_end(end)
        , m_managed(managed)
    {
    }
    // The segment's file, found again in a fresh view of the manifest when it
    // moved since the reader's list was made.
    Result<std::pair<BusSegment, UniqueFd>> open_segment(BusSegment const& segment);

    fs::path m_bus_path;
    std::vector<BusSegment> m_segments;
    StreamIdentity m_identity;
    std::uint64_t m_end { 0 };
    std::uint64_t m_position { 0 };
    bool m_managed { false };
};

// The longest line `BusLines` hands out by default: a plain row is at most
// 524287 bytes and a chunk row far less, so anything longer is damage.
inline constexpr std::size_t bus_read_line_limit = std::size_t { 1 } << 20;

// The lines of a reader's stream up to a byte limit, without their "\n". The
// bytes after the last "\n" within the limit (a row torn by a crash, or one
// being written while the stream was measured) are not a line: they are
// skipped and counted. A line longer than `max_line` is the storage error,
// unless the reader asks to skip such lines (never held whole) and count them.
class BusLines {
public:
    struct Options {
        // Bytes of the stream read at most, from the reader's position; none: to its end.
        std::optional<std::uint64_t> byte_limit {};
        std::size_t max_line { bus_read_line_limit };
        bool skip_overlong { false };
    };

    explicit BusLines(Reader reader, Options options);
    explicit BusLines(Reader reader)
        : BusLines(std::move(reader), Options {})
    {
    }

    // The next line, or none at the end.
    Result<std::optional<std::string>> next();
    // The stream offset just past the last line handed out.
    std::uint64_t offset() const { return m_offset; }
    // Bytes after the last whole line (known once `next` returned none).
    std::uint64_t torn_bytes() const { return m_torn; }
    // Lines over `max_line` passed over (with `skip_overlong`).
    std::uint64_t overlong_lines() const { return m_overlong; }
    Reader const& reader() const { return m_reader; }

private:
    Result<bool> fill();

    Reader m_reader;
    std::uint64_t m_remaining { 0 };
    std::size_t m_max_line { bus_read_line_limit };
    bool m_skip_overlong { false };
    std::uint64_t m_overlong { 0 };
    std::uint64_t m_dropped { 0 }; // bytes of the overlong line being passed over, already let go
    std::string m_buffer;
    std::size_t m_begin { 0 }; // first unread byte of m_buffer
    std::uint64_t m_offset { 0 };
    std::uint64_t m_torn { 0 };
};

} // namespace palavo::presentation
