/*
 * Opens, checks and reads files for the lexicon code, and walks text line by line. Whole-file
 * reads go through open_regular, so the type check comes before any bytes are read, while
 * for_each_line streams from a descriptor that its caller opened and still owns. Failures come
 * back as Result errors, except for the modification time, which is simply absent.
 */
#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/unicode.h>

namespace palavo::quality::files {

void visit_filled_lines(std::string_view text, std::string_view skipped, std::function<void(Line const&)> const& visit)
{
    visit_lines(text, [&](Line const& line) {
        if (trim_unicode(line.text).empty())
            return;
        if (line.oversized) {
            log::warn("palavo::quality", "{} {}: line exceeds {} bytes", skipped, line.number, line_limit);
            return;
        }
        visit(line);
    });
}

std::function<void()> before_replace_rename;

Result<UniqueFd> open_regular(fs::path const& path)
{
    // O_NONBLOCK keeps a FIFO in the file's place from hanging the open.
    auto fd = TRY(open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // The check runs on the open descriptor, so it describes the file that will be read even if
    // the path is renamed over in between.
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(fmt::format("stat {}", path.string()), errno);
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "{} is not a regular file", path.string());
    int flags = ::fcntl(fd.get(), F_GETFL);
    // The flag was needed for the open alone; clearing it gives callers ordinary blocking reads. A
    // failure here is ignored and the descriptor is still returned.
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

Result<std::string> read_regular(fs::path const& path, std::size_t limit)
{
    auto fd = TRY(open_regular(path));
    return read_fd_bounded(fd.get(), limit, path.string());
}

Result<void> for_each_line(int fd, std::string_view name, std::function<bool(Line const&)> const& visit)
{
    std::string pending;
    bool skipping = false; // inside an oversized line
    std::size_t number = 0;
    char buffer[65536];
    // Closes the current line and resets the state for the next one. The view handed to visit
    // points into pending, so it is valid only during that call.
    auto finish_line = [&](bool) -> bool {
        ++number;
        std::string_view line = pending;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        Line out { number, skipping ? std::string_view {} : line, skipping };
        auto go_on = visit(out);
        pending.clear();
        skipping = false;
        return go_on;
    };
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // number counts finished lines, so the line being read is one further.
            return errno_error(fmt::format("read {} line {}", name, number + 1), errno);
        }
        if (n == 0)
            break;
        std::string_view chunk(buffer, std::size_t(n));
        while (!chunk.empty()) {
            auto end = chunk.find('\n');
            auto piece = chunk.substr(0, end);
            if (!skipping) {
                // Tested before appending, so pending never grows past line_limit however long the
                // line is; the rest of the line is read and dropped up to its line feed.
                if (pending.size() + piece.size() > line_limit) {
                    skipping = true;
                    pending.clear();
                } else {
                    pending.append(piece);
                }
            }
            if (end == std::string_view::npos)
                break;
            chunk.remove_prefix(end + 1);
            if (!finish_line(true))
                return {};
        }
    }
    // A last line without a line feed is still delivered. An oversized one has left pending empty,
    // hence the test of skipping.
    if (!pending.empty() || skipping)
        finish_line(false);
    return {};
}

Result<void> create_directories(fs::path const& directory)
{
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec)
        return err(Error(ec.message(), ec == std::errc::no_such_file_or_directory ? ErrorKind::not_found : ErrorKind::io, ec.value()));
    if (!fs::is_directory(directory, ec))
        return err(ErrorKind::io, "{} is not a directory", directory.string());
    return {};
}

std::optional<std::int64_t> modified_unix_seconds(fs::path const& path)
{
    struct stat st {};
    // lstat does not follow a symbolic link, so for a link this is the time of the link itself.
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

} // namespace palavo::quality::files
