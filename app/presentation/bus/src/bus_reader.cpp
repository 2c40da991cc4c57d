/*
 * Presents a bus as one continuous stream of bytes, then of lines, then of JSON rows. Reader maps
 * a stream position to a segment file, opens and checks that file again for each read, and fills
 * recorded gaps with blank text. BusLines buffers those bytes and cuts them at newlines; BusRows
 * parses the lines and passes them through a chunk decoder that may return no row or several. The
 * end of the stream is fixed when a Reader is opened, so bytes appended later are not seen.
 */
#include <palavo/presentation/bus_reader.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/base/text.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/presentation/bus_generations.h>

namespace palavo::presentation {

namespace {

std::unexpected<Error> storage_error(std::string detail)
{
    return err(Error(std::move(detail), ErrorKind::corrupt).context(std::string(bus_storage_error)));
}

// Opened without following a final link and without blocking on a FIFO.
Result<UniqueFd> open_for_reading(fs::path const& path) { return open_regular_file(path, O_RDONLY); }

constexpr std::size_t read_block = 65536;

// The active segment goes last, so the list is never empty and its back() gives the end of the
// stream, which Reader::open() relies on.
std::vector<BusSegment> segments_of(generation::Manifest const& manifest)
{
    std::vector<BusSegment> segments;
    segments.reserve(manifest.segments.size() + 1);
    auto add = [&](generation::Segment const& s) {
        segments.push_back(BusSegment { s.id, s.path, s.start, s.length, StreamIdentity { s.dev, s.ino }, s.gaps });
    };
    for (auto const& s : manifest.segments)
        add(s);
    add(manifest.active);
    return segments;
}

} // namespace

// Gaps count in the stream but take no room in the file: a length of 100 with gaps of 20 and 10
// leaves 70 stored bytes. The min() stops at 0 instead of wrapping.
std::uint64_t stored_length(std::uint64_t length, std::vector<SegmentGap> const& gaps)
{
    for (auto const& gap : gaps)
        length -= std::min(length, gap.length);
    return length;
}

Result<Reader> Reader::open(fs::path const& bus_path)
{
    auto manifest = generation::view(bus_path);
    // A failed view gets one more try after the recovery. A view that succeeds without a manifest
    // is not a failure and is handled below.
    if (!manifest) {
        TRY(generation::recover_device_number(bus_path));
        manifest = TRY(generation::view(bus_path));
    }
    if (!*manifest) {
        // A bus without generations is one segment: the bus file from its start.
        auto fd = TRY(open_for_reading(bus_path));
        auto const meta = TRY(generation::storage_probe()->metadata(fd.get()));
        StreamIdentity const identity { meta.dev, meta.ino };
        std::vector<BusSegment> segments { BusSegment { {}, bus_path, 0, meta.size, identity } };
        return Reader(bus_path, std::move(segments), identity, meta.size, false);
    }
    auto segments = segments_of(**manifest);
    // resolved() checked that the segments tile the stream without overflow.
    auto const end = segments.back().start + segments.back().length;
    StreamIdentity const identity { (*manifest)->stream_dev, (*manifest)->stream_inode };
    return Reader(generation::absolute(bus_path), std::move(segments), identity, end, true);
}

// Returns the open file with the segment description that fits it. If the file has moved, the
// manifest is read once more and the same segment looked up there. That replaces m_segments, so
// references into it, `segment` included, must not be used after the call.
Result<std::pair<BusSegment, UniqueFd>> Reader::open_segment(BusSegment const& segment)
{
    auto probe = generation::storage_probe();
    // The recorded file, and whether it moved (a rotation, a compressed copy, a retirement).
    auto check = [&](BusSegment const& s, bool& moved) -> Result<UniqueFd> {
        auto fd = open_for_reading(s.path);
        if (!fd) {
            moved = fd.error().is_not_found();
            return std::unexpected(std::move(fd).error());
        }
        auto const meta = TRY(probe->metadata(fd->get()));
        if (StreamIdentity { meta.dev, meta.ino } != s.file) {
            moved = true;
            return storage_error(fmt::format("{} is no longer the file of the stream", s.path.string()));
        }
        // Only a shorter file is an error. The active file may have grown since the manifest was
        // read, and reads stay inside the recorded length.
        auto const stored = stored_length(s.length, s.gaps);
        if (meta.size < stored)
            return storage_error(fmt::format("{} is shorter than its {} recorded bytes", s.path.string(), stored));
        return fd;
    };
    bool moved = false;
    auto fd = check(segment, moved);
    if (fd)
        return std::pair { segment, std::move(*fd) };
    if (!moved || !m_managed)
        return std::unexpected(std::move(fd).error());

    auto manifest = TRY(generation::view(m_bus_path));
    if (!manifest)
        return storage_error(fmt::format("the manifest of {} vanished", m_bus_path.string()));
    auto fresh = segments_of(*manifest);
    auto found = std::ranges::find_if(fresh, [&](BusSegment const& s) {
        // The new entry may be longer but not shorter, so an offset inside the old segment is also
        // inside this one.
        return s.id == segment.id && s.start == segment.start && s.length >= segment.length;
    });
    if (found == fresh.end())
        return storage_error(fmt::format("segment {} is no longer in the manifest", segment.id));
    bool again = false;
    auto reopened = TRY(check(*found, again));
    auto current = *found;
    m_segments = std::move(fresh);
    return std::pair { std::move(current), std::move(reopened) };
}

// Returns one run from a single segment, either all gap or all stored bytes, so a short count does
// not mean the end. Zero means the end of the stream or an empty buffer.
Result<std::size_t> Reader::read(std::span<char> buffer)
{
    if (buffer.empty() || m_position >= m_end)
        return std::size_t { 0 };
    auto segment = std::find_if(m_segments.begin(), m_segments.end(), [&](BusSegment const& s) {
        return m_position >= s.start && m_position - s.start < s.length;
    });
    if (segment == m_segments.end())
        return storage_error(fmt::format("no segment holds stream offset {}", m_position));
    auto [current, fd] = TRY(open_segment(*segment));
    auto const offset = m_position - current.start;
    // m_end is a separate limit because open_segment() may return a segment that has grown past
    // it.
    auto wanted = std::size_t(std::min<std::uint64_t>({ buffer.size(), current.length - offset, m_end - m_position }));
    // The first gap that ends after the offset, and the gap bytes before it.
    std::uint64_t skipped = 0;
    // Gaps must be in ascending order. With one gap of 20 bytes at offset 40, offset 10 reads at
    // most 30 stored bytes, offset 45 yields at most 15 gap bytes, and offset 70 has `skipped` =
    // 20, so the file is read at 50.
    auto gap = current.gaps.begin();
    for (; gap != current.gaps.end() && gap->offset + gap->length <= offset; ++gap)
        skipped += gap->length;
    if (gap != current.gaps.end()) {
        if (gap->offset <= offset) {
            wanted = std::size_t(std::min<std::uint64_t>(wanted, gap->offset + gap->length - offset));
            for (std::size_t i = 0; i < wanted; ++i) {
                auto const at = offset + i - gap->offset;
                // Newlines are placed by the distance from the start of the gap, so the text is
                // the same however the reads are cut. BusRows skips the blank lines.
                buffer[i] = at + 1 == gap->length || at % gap_line == gap_line - 1 ? '\n' : ' ';
            }
            m_position += wanted;
            return wanted;
        }
        wanted = std::size_t(std::min<std::uint64_t>(wanted, gap->offset - offset));
    }
    for (;;) {
        auto n = ::pread(fd.get(), buffer.data(), wanted, off_t(offset - skipped));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_error(fmt::format("read {}", current.path.string()), errno);
        if (n == 0)
            return storage_error(fmt::format("{} ended inside its recorded bytes", current.path.string()));
        m_position += std::uint64_t(n);
        return std::size_t(n);
    }
}

// The new position may lie past m_end, where read() returns 0. A failed seek leaves the position
// as it was.
Result<std::uint64_t> Reader::seek(Whence whence, std::int64_t offset)
{
    std::uint64_t const base = whence == Whence::start ? 0 : whence == Whence::end ? m_end : m_position;
    std::uint64_t next = 0;
    if (offset >= 0) {
        if (__builtin_add_overflow(base, std::uint64_t(offset), &next))
            return storage_error("seek past the largest stream offset");
    } else {
        // -(offset + 1) + 1 avoids negating the smallest int64.
        auto const back = std::uint64_t(-(offset + 1)) + 1;
        if (back > base)
            return storage_error("seek before the start of the stream");
        next = base - back;
    }
    m_position = next;
    return next;
}

// `reader` is moved from first, so m_offset starts from m_reader, which must be declared before it
// in the class.
BusLines::BusLines(Reader reader, Options options)
    : m_reader(std::move(reader))
    , m_max_line(options.max_line)
    , m_skip_overlong(options.skip_overlong)
    , m_offset(m_reader.position())
{
    auto const available = m_reader.end() > m_reader.position() ? m_reader.end() - m_reader.position() : 0;
    m_remaining = options.byte_limit ? std::min(*options.byte_limit, available) : available;
}

// Appends up to one block behind the unread bytes; false means no more will come. Erasing the used
// bytes moves m_begin, which is why next() keeps `searched` relative to it. A failed read restores
// the buffer size.
Result<bool> BusLines::fill()
{
    if (m_remaining == 0)
        return false;
    if (m_begin > 0) {
        m_buffer.erase(0, m_begin);
        m_begin = 0;
    }
    auto const old = m_buffer.size();
    auto const want = std::size_t(std::min<std::uint64_t>(read_block, m_remaining));
    m_buffer.resize(old + want);
    auto const n = m_reader.read(std::span<char>(m_buffer.data() + old, want));
    if (!n) {
        m_buffer.resize(old);
        return std::unexpected(n.error());
    }
    m_buffer.resize(old + *n);
    if (*n == 0) {
        // The stream ended before the limit: nothing more to read.
        m_remaining = 0;
        return false;
    }
    m_remaining -= *n;
    return true;
}

// Returns a line without its newline, or an empty optional at the end. m_offset moves only past
// whole lines, returned or skipped. An overlong line that may not be skipped is not consumed, so
// another call reports it again.
Result<std::optional<std::string>> BusLines::next()
{
    std::size_t searched = 0; // unread bytes already known to hold no "\n"
    for (;;) {
        auto const newline = m_buffer.find('\n', m_begin + searched);
        if (newline != std::string::npos) {
            auto const length = newline - m_begin;
            // With a max_line of 10, a line of 25 bytes may arrive as 12 and then 13 plus the
            // newline: the 12 are dropped below, and m_offset then moves by 12 + 13 + 1 = 26.
            // m_dropped is tested because the remainder alone may be short enough to pass for a
            // line.
            if (m_skip_overlong && (m_dropped > 0 || length > m_max_line)) {
                m_offset += m_dropped + length + 1;
                m_dropped = 0;
                m_begin = newline + 1;
                searched = 0;
                ++m_overlong;
                continue;
            }
            if (length > m_max_line)
                return storage_error(fmt::format("a line of {} bytes at stream offset {}", length, m_offset));
            std::string line = m_buffer.substr(m_begin, length);
            m_begin = newline + 1;
            m_offset += length + 1;
            return std::optional<std::string>(std::move(line));
        }
        searched = m_buffer.size() - m_begin;
        // Longer than any line, torn or not: damage, and never held whole.
        if (searched > m_max_line) {
            if (!m_skip_overlong)
                return storage_error(fmt::format("a line longer than {} bytes at stream offset {}", m_max_line, m_offset));
            m_dropped += searched;
            m_buffer.clear();
            m_begin = 0;
            searched = 0;
        }
        if (m_remaining == 0) {
            // Bytes after the last "\n" are a row still being written or torn
            // by a crash; the whole rows before them stay readable.
            m_torn = m_dropped + searched;
            m_dropped = 0;
            m_buffer.clear();
            m_begin = 0;
            return std::optional<std::string>();
        }
        TRY(fill());
    }
}

Result<BusRows> BusRows::open(fs::path const& bus_path, BusLines::Options options)
{
    auto reader = TRY(Reader::open(bus_path));
    return BusRows(BusLines(std::move(reader), options));
}

Result<std::optional<row_json::Json>> BusRows::next()
{
    while (m_pending.empty()) {
        auto const start = m_lines.offset();
        auto line = TRY(m_lines.next());
        if (!line) {
            // A chunk group cut off by the end of the stream is a row still
            // being written or torn by a crash, like a torn last line.
            if (m_decoder.group_open())
                m_tail_group = m_lines.offset() - m_group_start;
            return std::optional<row_json::Json>();
        }
        if (trim(*line).empty())
            continue;
        auto parsed = ::palavo::json::parse_strict(*line, { .max_bytes = line->size(), .max_depth = 1024 });
        if (!parsed)
            return storage_error(fmt::format("the line at stream offset {} is not JSON", start));
        bool const was_open = m_decoder.group_open();
        auto rows = TRY(m_decoder.push(std::move(*parsed)));
        if (!was_open && m_decoder.group_open())
            m_group_start = start;
        for (auto& row : rows)
            m_pending.push_back(std::move(row));
    }
    auto row = std::move(m_pending.front());
    m_pending.pop_front();
    return std::optional<row_json::Json>(std::move(row));
}

} // namespace palavo::presentation
