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

namespace palavo::presentation {

namespace {

std::unexpected<Error> storage_error(std::string detail)
{
    return err(Error(std::move(detail), ErrorKind::corrupt).context(std::string(bus_storage_error)));
}

// Opened without following a final link and without blocking on a FIFO.
Result<UniqueFd> open_for_reading(fs::path const& path) { return open_regular_file(path, O_RDONLY); }

Result<struct stat> stat_of(int fd, fs::path const& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    return st;
}

StreamIdentity identity_of(struct stat const& st) { return { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) }; }

constexpr std::size_t read_block = 65536;

} // namespace

Result<Reader> Reader::open(fs::path const& bus_path)
{
    // A bus without generations is one segment: the bus file from its start.
    auto fd = TRY(open_for_reading(bus_path));
    auto const st = TRY(stat_of(fd.get(), bus_path));
    auto const identity = identity_of(st);
    auto const length = std::uint64_t(st.st_size);
    std::vector<BusSegment> segments { BusSegment { bus_path, 0, length, identity } };
    return Reader(bus_path, std::move(segments), identity, length);
}

Result<std::size_t> Reader::read(std::span<char> buffer)
{
    if (buffer.empty() || m_position >= m_end)
        return std::size_t { 0 };
    auto segment = std::find_if(m_segments.begin(), m_segments.end(), [&](BusSegment const& s) {
        return m_position >= s.start && m_position - s.start < s.length;
    });
    if (segment == m_segments.end())
        return storage_error(fmt::format("no segment holds stream offset {}", m_position));
    auto fd = TRY(open_for_reading(segment->path));
    auto const st = TRY(stat_of(fd.get(), segment->path));
    if (identity_of(st) != segment->file)
        return storage_error(fmt::format("{} is no longer the file of the stream", segment->path.string()));
    if (std::uint64_t(st.st_size) < segment->length)
        return storage_error(fmt::format("{} is shorter than its {} recorded bytes", segment->path.string(), segment->length));
    auto const offset = m_position - segment->start;
    auto const wanted = std::size_t(std::min<std::uint64_t>(buffer.size(), segment->length - offset));
    for (;;) {
        auto n = ::pread(fd.get(), buffer.data(), wanted, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_error(fmt::format("read {}", segment->path.string()), errno);
        if (n == 0)
            return storage_error(fmt::format("{} ended inside its recorded bytes", segment->path.string()));
        m_position += std::uint64_t(n);
        return std::size_t(n);
    }
}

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

BusLines::BusLines(Reader reader, Options options)
    : m_reader(std::move(reader))
    , m_max_line(options.max_line)
    , m_offset(m_reader.position())
{
    auto const available = m_reader.end() > m_reader.position() ? m_reader.end() - m_reader.position() : 0;
    m_remaining = options.byte_limit ? std::min(*options.byte_limit, available) : available;
}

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

Result<std::optional<std::string>> BusLines::next()
{
    std::size_t searched = 0; // unread bytes already known to hold no "\n"
    for (;;) {
        auto const newline = m_buffer.find('\n', m_begin + searched);
        if (newline != std::string::npos) {
            auto const length = newline - m_begin;
            if (length > m_max_line)
                return storage_error(fmt::format("a line of {} bytes at stream offset {}", length, m_offset));
            std::string line = m_buffer.substr(m_begin, length);
            m_begin = newline + 1;
            m_offset += length + 1;
            return std::optional<std::string>(std::move(line));
        }
        searched = m_buffer.size() - m_begin;
        // Longer than any line, torn or not: damage, and never held whole.
        if (searched > m_max_line)
            return storage_error(fmt::format("a line longer than {} bytes at stream offset {}", m_max_line, m_offset));
        if (m_remaining == 0) {
            // Bytes after the last "\n" are a row still being written or torn
            // by a crash; the whole rows before them stay readable.
            m_torn = searched;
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
