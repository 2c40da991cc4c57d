/*
 * Reads files only from inside a given folder, replaces them atomically, clears away the
 * temporaries of interrupted writes, and handles journals that hold one JSON change per line.
 * canonical_child resolves and checks a pair of paths, and read_confined takes that pair and opens
 * the file relative to its base. append_line_synced cuts off a torn last line before it writes,
 * while journal_base and for_each_journal_change read a journal's text back and pass over such a
 * line. Nothing is kept between calls.
 */
#include "thread_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <palavo/base/fs.h>
#include <palavo/base/json.h>
#include <palavo/util/rooted.h>

#include <fmt/format.h>

namespace palavo::agent::detail {

namespace fs = std::filesystem;

Result<CanonicalChild> canonical_child(fs::path const& base, fs::path const& file, std::string_view what)
{
    std::error_code ec;
    // canonical resolves links and "..", so the comparison below is between real locations. It
    // also needs the path to exist: a missing file fails here, not at the read.
    auto canonical_base = fs::canonical(base, ec);
    if (ec)
        return err(Error::from_errno(ec.message(), ec.value()).context(fmt::format("Failed to canonicalize base dir: {}", base.string())));
    auto canonical_file = fs::canonical(file, ec);
    if (ec)
        return err(Error::from_errno(ec.message(), ec.value()).context(fmt::format("Failed to canonicalize file path: {}", file.string())));
    if (!util::path_starts_with(canonical_file, canonical_base) || canonical_file == canonical_base)
        return err(ErrorKind::permission_denied, "{} escaped threads dir: {} outside {}", what, canonical_file.string(),
            canonical_base.string());
    return CanonicalChild { std::move(canonical_base), std::move(canonical_file) };
}

Result<std::string> read_confined(CanonicalChild const& child, std::size_t limit, struct stat* info)
{
    auto directory = TRY(util::open_root_dir(child.base));
    auto relative = child.file.lexically_relative(child.base);
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer,
    // so the check for a regular file gets its turn to refuse it.
    auto fd = TRY(util::open_beneath(directory.get(), relative, O_RDONLY | O_NONBLOCK));
    TRY(require_regular_file(fd.get(), child.file.string()));
    // A file over the limit is refused by its size, before any of it is read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(fmt::format("stat {}", child.file.string()), errno);
    if (std::uint64_t(st.st_size) > limit)
        return err(ErrorKind::too_large, "{} is {} bytes, over the {}-byte read limit", child.file.string(), st.st_size, limit);
    if (info)
        *info = st;
    // The limit is passed on because the file may grow after the fstat above.
    return read_fd_bounded(fd.get(), limit, child.file.string());
}

Result<void> write_private_atomic(fs::path const& path, std::string_view bytes, std::string temp_name,
    std::function<void()> const& before_rename)
{
    return replace_file_atomic(path, bytes,
        AtomicWrite { .mode = 0600, .temp_name = std::move(temp_name), .exact_mode = true, .sync_directory = true, .before_rename = before_rename });
}

namespace {

// As uuid_v4 writes it: 8-4-4-4-12 hexadecimal digits.
bool is_uuid_text(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::string_view> temporary_stem(std::string_view name)
{
    constexpr std::size_t uuid_size = 36;
    // "{stem}.{uuid}.tmp"
    if (name.ends_with(".tmp") && name.size() > uuid_size + 6) {
        // "t_1.{uuid}.tmp" loses its ".tmp"; the last 36 characters are then the uuid and the
        // rest, "t_1.", gives the stem "t_1".
        auto body = name.substr(0, name.size() - 4);
        auto uuid = body.substr(body.size() - uuid_size);
        auto stem = body.substr(0, body.size() - uuid_size);
        if (is_uuid_text(uuid) && stem.ends_with('.') && stem.size() > 1)
            return stem.substr(0, stem.size() - 1);
    }
    // ".{name}.tmp.{pid}.{uuid}"
    if (name.starts_with('.') && name.size() > uuid_size + 1 && is_uuid_text(name.substr(name.size() - uuid_size))) {
        // Taken off are the leading dot, the uuid and the dot before it, 38 characters in all.
        // ".index.json.tmp.42.{uuid}" leaves "index.json.tmp.42"; its last dot parts the pid "42"
        // from "index.json.tmp", and the stem is "index.json".
        auto body = name.substr(1, name.size() - uuid_size - 2);
        if (name[name.size() - uuid_size - 1] != '.')
            return std::nullopt;
        auto dot = body.rfind('.');
        if (dot == std::string_view::npos || dot + 1 == body.size())
            return std::nullopt;
        auto pid = body.substr(dot + 1);
        if (pid.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        auto head = body.substr(0, dot);
        if (head.ends_with(".tmp") && head.size() > 4)
            return head.substr(0, head.size() - 4);
    }
    return std::nullopt;
}

std::size_t sweep_temporaries(fs::path const& directory, std::function<bool(std::string_view stem)> const& owned)
{
    std::size_t removed = 0;
    std::error_code ec;
    // When the directory cannot be opened, `ec` is set, the loop does not run and the count is 0.
    fs::directory_iterator entries(directory, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        auto name = entries->path().filename().string();
        auto stem = temporary_stem(name);
        if (!stem || !owned(*stem))
            continue;
        struct stat info {};
        // lstat looks at the entry itself, so a link is seen as a link and skipped, whatever it
        // points to.
        if (::lstat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::unlink(entries->path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

namespace {

// The size the file has once a last line without its "\n" is cut off.
Result<std::uint64_t> whole_lines_size(int fd, std::uint64_t size, std::string_view name)
{
    char buffer[4096];
    auto end = size;
    while (end > 0) {
        auto start = end > sizeof buffer ? end - sizeof buffer : 0;
        auto want = std::size_t(end - start);
        auto got = ::pread(fd, buffer, want, off_t(start));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno_error(fmt::format("read {}", name), errno);
        // After a short read the rest of the buffer does not hold this block's bytes and must not
        // be searched.
        if (std::size_t(got) != want)
            return err(ErrorKind::io, "read {}: the file shrank while it was read", name);
        for (auto i = want; i > 0; --i)
            if (buffer[i - 1] == '\n')
                return start + i;
        end = start;
    }
    return 0;
}

} // namespace

Result<std::uint64_t> append_line_synced(fs::path const& directory, std::string_view name, std::string_view line)
{
    auto display = (directory / name).string();
    auto dir = TRY(util::open_root_dir(directory));
    bool created = false;
    auto fd = open_regular_at(dir.get(), name, O_RDWR | O_APPEND, 0600, display);
    // Creating is a separate step so that `created` tells whether the directory needs a sync too.
    // O_EXCL makes the open fail if another process has made the file in between.
    if (!fd && fd.error().os_error() == ENOENT) {
        fd = open_regular_at(dir.get(), name, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600, display);
        created = true;
    }
    if (!fd)
        return err(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return errno_error(fmt::format("stat {}", display), errno);
    auto size = std::uint64_t(st.st_size);
    if (size > 0) {
        auto whole = TRY(whole_lines_size(fd->get(), size, display));
        // O_APPEND writes at the end of the file as it then is, so the cut must come first;
        // otherwise the new line would run on from the torn one and neither could be parsed.
        if (whole != size && ::ftruncate(fd->get(), off_t(whole)) != 0)
            return errno_error(fmt::format("truncate {}", display), errno);
        size = whole;
    }
    if (auto written = write_all(fd->get(), line); !written) {
        // A write cut short (no space, a size limit) leaves the file as it was where it can.
        (void)::ftruncate(fd->get(), off_t(size));
        return std::unexpected(std::move(written.error()));
    }
    if (::fdatasync(fd->get()) != 0)
        return errno_error(fmt::format("fsync {}", display), errno);
    // A new file's name is an entry in the directory, and syncing the file alone does not promise
    // that the entry survives a crash.
    if (created && ::fsync(dir.get()) != 0)
        return errno_error(fmt::format("fsync {}", directory.string()), errno);
    return size + line.size();
}

std::optional<std::string> journal_base(std::string_view text, std::string const& key)
{
    auto end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    // Just the first line is parsed, so the changes after it have no part in the answer, even when
    // they are damaged.
    auto value = json::parse_strict(text.substr(0, end), { .max_bytes = end, .max_depth = 4, .kind = ErrorKind::corrupt });
    if (!value || !value->is_object())
        return std::nullopt;
    auto op = value->find("op");
    auto identity = value->find(key);
    if (op == value->end() || *op != "base" || identity == value->end() || !identity->is_string())
        return std::nullopt;
    return identity->get<std::string>();
}

Result<void> for_each_journal_change(std::string_view text, std::string_view label,
    std::function<Result<void>(std::string_view line)> const& each)
{
    std::size_t number = 1;
    // Without a newline find returns npos, and npos + 1 wraps to 0: nothing is removed, and the
    // loop finds no line either.
    text.remove_prefix(std::min(text.size(), text.find('\n') + 1));
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Counted before the call, so the first change is reported as number 2.
        ++number;
        if (auto applied = each(line); !applied)
            return err(std::move(applied.error()).context(fmt::format("{} {}", label, number)));
    }
    return {};
}

} // namespace palavo::agent::detail
