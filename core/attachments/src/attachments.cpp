/*
 * Saves pasted bytes under a name built from their SHA-256 digest and a cleaned-up file name, and
 * reads image files back within a size limit. save_clipboard makes sure the directory exists,
 * sanitises and shortens the name, then either compares an existing file with the paste or writes
 * a new one atomically. Loading is independent of the store: it accepts a path by its extension,
 * then checks and reads the file through a single descriptor. Expected failures come back as an
 * error Result when saving, and as a logged warning with no value when an image file cannot be
 * used.
 */
#include <palavo/attachments/attachments.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

namespace palavo::attachments {

namespace {

constexpr std::string_view log_target = "palavo::attachments";

// Decodes one UTF-8 character at `index`; an invalid sequence yields one byte
// and no code point.
struct Decoded {
    std::optional<char32_t> code_point;
    std::size_t length;
};

// The length is at least 1 even for malformed input, so a caller that advances by it always
// reaches the end of the text.
Decoded decode_at(std::string_view text, std::size_t index)
{
    char32_t code = 0;
    if (auto length = decode_utf8(text, index, code))
        return { code, length };
    return { std::nullopt, 1 };
}

bool is_unicode_alphanumeric(char32_t code_point)
{
    if (code_point < 0x80)
        return std::isalnum(static_cast<int>(code_point)) != 0;
    // The C.UTF-8 locale classifies by Unicode categories.
    static locale_t const utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return utf8 != locale_t(0) && iswalnum_l(wint_t(code_point), utf8) != 0;
}

// Drops whole trailing characters until the text fits in `max_bytes`.
void truncate_to_bytes(std::string& text, std::size_t max_bytes)
{
    // Steps back over UTF-8 continuation bytes to the start of the last character and cuts there.
    // A name of 100 three-byte characters, 300 bytes, shrinks to 53 characters, 159 bytes, instead
    // of ending in a broken one at 160.
    while (text.size() > max_bytes) {
        auto end = text.size() - 1;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text.erase(end);
    }
}

// Random for every write, so two saves running at once do not share a temporary file.
std::string temp_name()
{
    auto random = random_bytes(16);
    return ".paste_" + to_hex(random) + ".tmp";
}

Result<void> store_new(fs::path const& target, std::string_view bytes)
{
    return replace_file_atomic(target, bytes, AtomicWrite { .mode = 0600, .temp_name = temp_name(), .sync_directory = false });
}

} // namespace

AttachmentStore::AttachmentStore()
    : AttachmentStore(config::config_dir() / "attachments")
{
}

AttachmentStore::AttachmentStore(fs::path directory)
    : m_directory(std::move(directory))
{
}

Result<fs::path> AttachmentStore::ensure_dir() const
{
    std::error_code ec;
    if (fs::is_directory(m_directory, ec))
        return m_directory;
    // Another thread may create the directory after the check above; create_directories does not
    // treat an existing directory as an error.
    fs::create_directories(m_directory, ec);
    // The check runs only if creation reported no error, because is_directory overwrites `ec` and
    // would lose the original cause.
    if (!ec && !fs::is_directory(m_directory, ec))
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
        return err(Error(fmt::format("Failed to create attachments dir: {}", ec.message()), ErrorKind::io, ec.value()));
    log::debug(log_target, "Created attachments directory: {}", m_directory.string());
    return m_directory;
}

Result<fs::path> AttachmentStore::save_clipboard(std::string_view bytes, std::string_view name) const
{
    // Checked before anything touches the disk. Exactly 52,428,800 bytes are accepted, one more is
    // refused.
    if (bytes.empty() || bytes.size() > max_pasted_bytes)
        return err(ErrorKind::invalid_argument, "Pasted attachment must contain 1..=50 MiB of data");
    auto directory = TRY(ensure_dir());
    auto safe_name = sanitize_filename(name);
    // The limit of 100 characters does not bound the bytes. With at most 160 here, the stored name
    // has at most 10 + 64 + 1 + 160 = 235 bytes, below the usual limit of 255 for a file name.
    truncate_to_bytes(safe_name, max_stored_name_bytes);
    auto target = directory / fmt::format("clipboard_{}_{}", sha256_hex(bytes), safe_name);

    if (TRY(path_present(target))) {
        // Never follow a link planted under the stored name; a file longer than
        // the paste cannot hold the same bytes, so the read stops there.
        auto fd = TRY(open_file(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        auto stored = read_fd_bounded(fd.get(), bytes.size(), target.string());
        // too_large is not passed on as a read error: it means the stored file is longer than the
        // paste, so it ends in the "changed" error below.
        if (!stored && !stored.error().is(ErrorKind::too_large))
            return err(std::move(stored.error()));
        if (stored && *stored == bytes)
            return target;
        return err(ErrorKind::corrupt, "Stored attachment changed");
    }

    // If two threads save the same paste and both find the name free, both write it. The digest in
    // the name means they write the same bytes, so it does not matter which one lands last.
    TRY(store_new(target, bytes));
    return target;
}

std::string sanitize_filename(std::string_view name)
{
    std::string out;
    std::size_t index = 0;
    while (index < name.size()) {
        auto decoded = decode_at(name, index);
        auto code_point = decoded.code_point;
        if (code_point && (*code_point == '-' || *code_point == '.' || *code_point == '_' || is_unicode_alphanumeric(*code_point)))
            out.append(name.substr(index, decoded.length));
        else
            out.push_back('_');
        // Moves on by a whole character, so a three-byte symbol turns into one "_", while each
        // malformed byte gets a "_" of its own.
        index += decoded.length;
    }
    // Runs after the replacement, when no slash is left: "../my file.png" has become
    // ".._my_file.png" and ends as "_my_file.png". A name made only of dots is emptied and falls
    // through to "attachment".
    out.erase(0, out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
    // Keep the first 100 characters.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Counts only bytes that start a character. The comparison uses the count before the
        // increment, so it holds at the start of the 101st character, and the cut never splits
        // one.
        if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && chars++ == max_sanitized_chars) {
            out.erase(i);
            break;
        }
    }
    if (out.empty())
        return "attachment";
    return out;
}

std::optional<std::string_view> image_media_type(fs::path const& path)
{
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        { "png", "image/png" }, { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "webp", "image/webp" },
        { "gif", "image/gif" }, { "bmp", "image/bmp" }, { "tif", "image/tiff" }, { "tiff", "image/tiff" },
    };
    auto extension = path.extension().string();
    // extension() includes the dot, so this turns away both a path without an extension and one
    // ending in a bare dot.
    if (extension.size() < 2)
        return std::nullopt;
    auto const lower = ascii_lower(std::string_view(extension).substr(1));
    for (auto const& [name, media_type] : types) {
        if (lower == name)
            return media_type;
    }
    return std::nullopt;
}

std::optional<LoadedImage> load_image_for_vision(fs::path const& path, std::size_t largest)
{
    auto media_type = image_media_type(path);
    if (!media_type)
        return std::nullopt;
    auto display = path.string();
    // No final symbolic link, no blocking on a FIFO or device, no controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        log::warn(log_target, "Failed to open image attachment {}: {}", display, std::strerror(errno));
        return std::nullopt;
    }
    UniqueFd file(fd);
    // Asks about the open descriptor, not the path, so the file that is checked is the file that
    // is read even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        log::warn(log_target, "Failed to stat image attachment {}: {}", display, std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        log::warn(log_target, "Skipping image attachment (not a regular file): {}", display);
        return std::nullopt;
    }
    if (std::uint64_t(st.st_size) > largest) {
        log::warn(log_target, "Skipping image attachment (too large, {} bytes > {} max): {}", st.st_size, largest, display);
        return std::nullopt;
    }
    // Read one byte past the limit so a file that grew since fstat is noticed.
    auto limit = largest == std::numeric_limits<std::size_t>::max() ? largest : largest + 1;
    std::string bytes;
    bytes.reserve(std::size_t(st.st_size));
    char buffer[65536];
    while (bytes.size() < limit) {
        auto want = std::min(sizeof buffer, limit - bytes.size());
        auto n = ::read(file.get(), buffer, want);
        if (n < 0) {
            // A signal can interrupt the read before any data arrives; that is retried, not
            // treated as a failure.
            if (errno == EINTR)
                continue;
            log::warn(log_target, "Failed to read image attachment {}: {}", display, std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, std::size_t(n));
    }
    if (bytes.size() > largest) {
        log::warn(log_target, "Skipping image attachment (grew past {} bytes while reading): {}", largest, display);
        return std::nullopt;
    }
    // Judged by the bytes actually read, not by st_size, so a file emptied after fstat is caught
    // as well.
    if (bytes.empty()) {
        log::warn(log_target, "Skipping image attachment (empty file): {}", display);
        return std::nullopt;
    }
    return LoadedImage { std::move(bytes), *media_type };
}

} // namespace palavo::attachments
