#include "thread_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <palavo/base/fs.h>
#include <palavo/util/rooted.h>

namespace palavo::agent::detail {

namespace fs = std::filesystem;

Result<CanonicalChild> canonical_child(fs::path const& base, fs::path const& file, std::string_view what)
{
    std::error_code ec;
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

Result<std::string> read_confined(CanonicalChild const& child, std::size_t limit)
{
    auto directory = TRY(util::open_root_dir(child.base));
    auto relative = child.file.lexically_relative(child.base);
    auto fd = TRY(util::open_beneath(directory.get(), relative, O_RDONLY | O_NONBLOCK));
    TRY(require_regular_file(fd.get(), child.file.string()));
    return read_fd_bounded(fd.get(), limit, child.file.string());
}

Result<void> write_private_atomic(fs::path const& path, std::string_view bytes, std::string temp_name,
    std::function<void()> const& before_rename)
{
    return replace_file_atomic(path, bytes,
        AtomicWrite { .mode = 0600, .temp_name = std::move(temp_name), .exact_mode = true, .sync_directory = true, .before_rename = before_rename });
}

Result<void> create_private_dirs(fs::path const& directory)
{
    std::error_code ec;
    if (fs::is_directory(directory, ec))
        return {};
    auto parent = directory.parent_path();
    if (!parent.empty() && parent != directory)
        TRY(create_private_dirs(parent));
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return errno_error(fmt::format("mkdir {}", directory.string()), errno);
    if (!fs::is_directory(directory, ec))
        return err(ErrorKind::invalid_argument, "{} is not a directory", directory.string());
    return {};
}

} // namespace palavo::agent::detail
