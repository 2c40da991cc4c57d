/*
 * Reads one UTF-8 text file for the agent, provided that it lies under an allowed root and is not
 * protected. Validation yields a canonical path together with the root that holds it, and
 * read_validated then opens the file beneath that root's directory handle and repeats the checks
 * on the open file. The validator for the call preview and the read itself share
 * validate_for_read, so both refuse the same paths.
 */
#include <palavo/agent/tools/filesystem.h>

#include "tool_common.h"

#include <palavo/agent/tool_registry.h>
#include <palavo/agent/tools/path_policy.h>
#include <palavo/base/code_points.h>
#include <palavo/base/utf8.h>
#include <palavo/util/rooted.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>

namespace palavo::agent::tools {

namespace {

using detail::Json;

Result<std::string> read_validated(ReadTarget const& target)
{
    auto name = target.canonical.string();
    // The path below the root is what gets opened, relative to the root's handle: /w/a/b.txt under
    // /w becomes a/b.txt.
    auto relative = target.canonical.lexically_relative(target.root);
    auto root_fd = util::open_root_dir(target.root);
    if (!root_fd)
        return err(std::move(root_fd.error()).context(fmt::format("Failed to open allowed file {}", name)));
    // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
    auto fd = util::open_beneath(root_fd->get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd)
        return err(std::move(fd.error()).context(fmt::format("Failed to open allowed file {}", name)));
    // The type, guard and size checks use the open handle, so they describe the very file that is
    // read, even if the name has come to mean another file since validation.
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return err(Error::from_errno("fstat", errno).context(fmt::format("Failed to inspect file metadata: {}", name)));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "Path is not a file: {}", name);
    TRY(refuse_guarded_file(st, target.canonical));
    if (std::uint64_t(st.st_size) > read_file_byte_limit)
        return err(ErrorKind::too_large, "File exceeds size limit ({} bytes): {}", read_file_byte_limit, name);
    // One byte more than the limit makes growth after fstat visible. A file of exactly the limit
    // leaves the last byte unfilled and passes, while one byte more fills the buffer and is
    // refused below.
    std::string bytes(read_file_byte_limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
        // A signal may interrupt read before any data arrives. That is no failure, so the same
        // read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return err(Error::from_errno("read", errno).context(fmt::format("Failed to read file: {}", name)));
        if (got == 0)
            break;
        filled += std::size_t(got);
    }
    if (filled > read_file_byte_limit)
        return err(ErrorKind::too_large, "File exceeds size limit ({} bytes): {}", read_file_byte_limit, name);
    bytes.resize(filled);
    // The whole file must be well-formed, not just the part returned, so a bad byte near the end
    // refuses a long file too.
    if (!is_valid_utf8(bytes))
        return err(ErrorKind::corrupt, "Failed to read UTF-8 text from {}", name);
    auto count = code_point_count(bytes);
    if (count <= read_file_char_limit)
        return bytes;
    // The cut counts code points and not bytes, so it cannot split a character. The notice gives
    // the count of the whole file, so the reader can tell how much is left.
    auto head = code_point_prefix(bytes, read_file_char_limit);
    return fmt::format("{}\n…[truncated: showing first {} of {} chars from {} — the file continues on disk; use "
                       "process.run (e.g. sed/rg with line ranges) to read the rest]",
        head, read_file_char_limit, count, name);
}

Result<ReadTarget> validate_for_read(Json const& input)
{
    auto path = TRY(detail::required_string(input, "path"));
    // Runs for the preview and again for the read, because the file may have changed between the
    // two.
    auto target = TRY(validate_path_for_read_with_roots(path, allowed_read_roots()));
    TRY(refuse_protected(target.canonical));
    return target;
}

} // namespace

Result<ReadTarget> validate_path_for_read_with_roots(std::string_view path, std::vector<fs::path> const& read_roots)
{
    auto value = TRY(absolute(path));
    std::error_code ec;
    auto status = fs::status(value, ec);
    // Any failure to get the status ends here, so a path behind an unreadable folder is reported
    // as not existing too.
    if (ec || !fs::exists(status))
        return err(ErrorKind::not_found, "Path does not exist: {}", path);
    if (!fs::is_regular_file(status))
        return err(ErrorKind::invalid_argument, "Path is not a file: {}", path);
    // Roots are compared with the canonical path, after links are resolved. A link inside a root
    // that points outside all of them is therefore refused.
    auto canonical = TRY(util::safe_canonicalize(value));
    // The first matching root is returned with the path, since read_validated opens the file
    // relative to it.
    for (auto const& root : read_roots)
        if (util::path_starts_with(canonical, root))
            return ReadTarget { canonical, root };
    return err(ErrorKind::permission_denied, "Path is outside configured workspace roots and Palavo storage: {}",
        canonical.string());
}

Result<std::string> read_file(Json const& input)
{
    auto target = TRY(validate_for_read(input));
    return read_validated(target);
}

Result<ToolCallPreview> read_file_validator(Json const& input)
{
    auto target = TRY(validate_for_read(input));
    auto path = target.canonical.string();
    return ToolCallPreview { fmt::format("Read {}", path), std::nullopt, std::nullopt, { path } };
}

Result<void> register_file_reading_tools(ToolRegistry& registry)
{
    return registry.register_with_policy(
        detail::definition("read_file",
            "Read the text content of a UTF-8 file. Long files are returned as the first ~25K characters plus a pointer "
            "to the source path for reading the rest.",
            Json { { "path", detail::property("string", "Absolute path to the file to read") } }, { "path" }),
        [](Json input) -> boost::asio::awaitable<Result<std::vector<ToolResultContent>>> {
            co_return detail::items_of(read_file(input));
        },
        ToolPolicy { .origin = ToolOrigin::native(), .requires_approval = false, .risk = ToolRisk::ReadOnly },
        [](Json const& input) { return read_file_validator(input); });
}

} // namespace palavo::agent::tools
