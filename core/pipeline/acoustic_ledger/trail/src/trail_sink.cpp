#include <palavo/decision_trail/trail_sink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>

namespace palavo::decision_trail {

namespace {

constexpr std::string_view log_target = "palavo::decision_trail";
constexpr std::size_t write_buffer_bytes = 8 * 1024;

using Key = std::pair<std::string, std::uint64_t>;

std::uint64_t steady_ns()
{
    auto const now = std::chrono::steady_clock::now().time_since_epoch();
    auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return ns < 0 ? 0 : std::uint64_t(ns);
}

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Lines go through one 8 KiB buffer; a line longer than the buffer is written
// straight after what is buffered. The first failed write ends the writer.
class BufferedLines {
public:
    explicit BufferedLines(int fd)
        : m_fd(fd)
    {
        m_buffer.reserve(write_buffer_bytes);
    }
    Result<void> line(TrailRecord const& record)
    {
        auto text = to_json_line(record);
        text += '\n';
        if (m_buffer.size() + text.size() > write_buffer_bytes)
            TRY(flush());
        if (text.size() > write_buffer_bytes)
            return write(text);
        m_buffer += text;
        return {};
    }
    Result<void> flush()
    {
        if (m_buffer.empty())
            return {};
        auto written = write(m_buffer);
        m_buffer.clear();
        return written;
    }

private:
    // A failed write cuts the file back to its last whole line.
    Result<void> write(std::string_view bytes)
    {
        if (auto written = write_all(m_fd, bytes); !written) {
            (void)::ftruncate(m_fd, m_whole_lines);
            return written;
        }
        m_whole_lines += off_t(bytes.size());
        return {};
    }

    int m_fd;
    std::string m_buffer;
    off_t m_whole_lines { 0 };
};

// The writer: "start", every queued record in batches, then "checkpoint" and "end".
Result<void> write_trail(UniqueFd file, Key const& key, WriterChannel<TrailRecord>& channel)
{
    BufferedLines out(file.get());
    TRY(out.line({ key.first, key.second, 0, TrailEvent::start() }));
    TRY(out.flush());
    std::uint64_t count = 0;
    std::uint64_t last_ns = 0;
    std::vector<TrailRecord> batch;
    while (channel.receive(batch)) {
        for (auto const& record : batch) {
            TRY(out.line(record));
            ++count;
            last_ns = record.observed_ns;
        }
        TRY(out.flush());
    }
    // The sending end is closed: every drop has happened.
    auto const dropped = channel.dropped();
    TRY(out.line({ key.first, key.second, last_ns, TrailEvent::checkpoint(count) }));
    TRY(out.line({ key.first, key.second, last_ns, TrailEvent::end(dropped, dropped == 0, false) }));
    TRY(out.flush());
    if (::close(file.release()) != 0)
        return errno_error("close decision trail", errno);
    return {};
}

} // namespace

namespace detail {

struct SenderState {
    std::shared_ptr<WriterChannel<TrailRecord>> channel;
    std::function<std::uint64_t()> monotonic_ns;
    std::uint64_t opened_ns { 0 };

    std::uint64_t observed_now() const
    {
        auto const now = monotonic_ns();
        return now >= opened_ns ? now - opened_ns : 0;
    }
};

} // namespace detail

namespace {

struct Registry {
    std::mutex mutex;
    std::map<Key, std::weak_ptr<detail::SenderState>, std::less<>> sinks;
};

// Lives for the whole process, so that sinks closed during static destruction still find it.
Registry& registry()
{
    static auto* instance = new Registry;
    return *instance;
}

std::shared_ptr<detail::SenderState> live_sender(Registry& reg, std::string const& session, std::uint64_t epoch)
{
    auto it = reg.sinks.find(Key { session, epoch });
    return it == reg.sinks.end() ? nullptr : it->second.lock();
}

} // namespace

std::string_view error_kind_name(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::already_exists: return "already_exists";
    case ErrorKind::permission_denied: return "permission_denied";
    case ErrorKind::invalid_argument: return "invalid_input";
    case ErrorKind::corrupt: return "invalid_data";
    case ErrorKind::too_large: return "too_large";
    case ErrorKind::io: return "io";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::timeout: return "timed_out";
    case ErrorKind::cancelled: return "interrupted";
    case ErrorKind::other: break;
    }
    return "other";
}

std::string_view error_kind_token(Error const& error)
{
    switch (error.os_error()) {
    case EFBIG: return "file_too_large";
    case ENOSPC: return "storage_full";
    case EISDIR: return "is_a_directory";
    case ELOOP: return "filesystem_loop";
    default: break;
    }
    // What grew too large here is always a session file.
    return error.kind() == ErrorKind::too_large ? "file_too_large" : error_kind_name(error.kind());
}

Result<void> check_session_file_name(std::string_view name)
{
    if (name.size() < 8 || name.size() > 80 || !std::all_of(name.begin(), name.end(), name_char))
        return err(ErrorKind::invalid_argument, "session file name must be 8 to 80 ASCII letters, digits, '-' or '_'");
    return {};
}

Result<fs::path> trail_path(fs::path const& base, std::string_view name)
{
    TRY(check_session_file_name(name));
    return base / "sessions" / (std::string(name) + ".trail.jsonl");
}

Result<std::unique_ptr<TrailSink>> TrailSink::open_in(fs::path const& base, std::string_view session_id, std::uint64_t capture_epoch,
    TrailSinkOptions options)
{
    auto path = TRY(trail_path(base, session_id));
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    Key key { std::string(session_id), capture_epoch };
    if (live_sender(reg, key.first, key.second))
        return err(ErrorKind::already_exists, "decision trail already open for {} epoch {}", session_id, capture_epoch);

    // The file is made here rather than on the writer: an existing file or an
    // unwritable directory then fails the open, instead of a trail that
    // reports itself open and loses every record.
    auto file = TRY(create_session_file(path));

    auto sender = std::make_shared<detail::SenderState>();
    sender->channel = std::make_shared<WriterChannel<TrailRecord>>(trail_queue_capacity, std::move(options.stall));
    sender->monotonic_ns = options.monotonic_ns ? std::move(options.monotonic_ns) : steady_ns;
    sender->opened_ns = sender->monotonic_ns();
    auto shared_file = std::make_shared<UniqueFd>(std::move(file));
    auto writer = WriterThread::start("palavo-trail-io", sender->channel,
        [shared_file, key, channel = sender->channel]() { return write_trail(std::move(*shared_file), key, *channel); });
    if (!writer) {
        shared_file->reset();
        ::unlink(path.c_str());
        return std::unexpected(std::move(writer.error()));
    }
    reg.sinks[key] = sender;
    return std::unique_ptr<TrailSink>(new TrailSink(std::move(key), std::move(path), std::move(sender), std::move(*writer)));
}

TrailSink::TrailSink(std::pair<std::string, std::uint64_t> key, fs::path path, std::shared_ptr<detail::SenderState> sender, WriterThread writer)
    : m_key(std::move(key))
    , m_path(std::move(path))
    , m_sender(std::move(sender))
    , m_writer(std::move(writer))
{
}

TrailSink::~TrailSink()
{
    {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        if (auto it = reg.sinks.find(m_key); it != reg.sinks.end() && it->second.lock() == m_sender)
            reg.sinks.erase(it);
    }
    auto const outcome = m_writer.join();
    if (outcome.panicked)
        log::warn(log_target, "decision trail incomplete: IO worker panicked");
    else if (outcome.failure)
        log::warn(log_target, "decision trail incomplete: IO failed kind={} error=\"{}\"", error_kind_token(*outcome.failure),
            outcome.failure->to_string());
}

bool is_enabled(OccurrenceIdentity const& identity)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    return live_sender(reg, identity.session, identity.capture_epoch) != nullptr;
}

void record(OccurrenceIdentity const& identity, TrailEvent event)
{
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto sender = live_sender(reg, identity.session, identity.capture_epoch);
    if (!sender)
        return;
    sender->channel->send({ identity.session, identity.capture_epoch, sender->observed_now(), std::move(event) });
}

} // namespace palavo::decision_trail
