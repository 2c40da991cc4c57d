/*
 * Keeps images and long tool output as files in private folders and hands back their paths. The
 * image side builds a file name, writes the bytes through atomic_write and later reads them back
 * by file name alone. The text side adds up the text blocks of a tool result; past a threshold,
 * persist stores the text and spill_content leaves a one-line notice in its place. Both writers
 * call ensure_private_dir first, so the folder need not exist beforehand. A name either comes from
 * a hash of the content, which lets an existing file be reused, or carries a time and random
 * characters.
 */
#include <palavo/agent/asset_store.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>

namespace palavo::agent {

namespace {

namespace cb = content_block;

// Only a view: the bytes must outlive the result.
std::string_view as_chars(std::span<std::uint8_t const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// Creates the folder with its parents; the folder itself is made (or made
// again) private: it holds screenshots and tool output.
std::string screenshot_id()
{
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    // Flooring to whole seconds first leaves a remainder of 0 to 999, so 42 ms prints as 042 and
    // names sort by UTC time. The random tail tells apart two images saved in the same
    // millisecond.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc {};
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
    return fmt::format("screenshot_{}_{:03}_{}", stamp, millis, random_lower_alnum(6));
}

// Images and spilled tool output are the user's own: the folder is made
// private, and one that is already there with a wider mode is narrowed.
Result<void> ensure_private_dir(fs::path const& dir)
{
    TRY(create_private_directories(dir));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return errno_error(fmt::format("stat {}", dir.string()), errno);
    // The mask also covers the setuid, setgid and sticky bits, so 01700 is reset just as 0755 is.
    // A folder already at exactly 0700 needs no chmod.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
        return errno_error(fmt::format("set the mode of {}", dir.string()), errno);
    return {};
}

} // namespace

std::string random_lower_alnum(std::size_t count)
{
    // Each letter stands here twice and each digit once, so a letter comes up twice as often as a
    // digit.
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(count);
    while (out.size() < count) {
        // Rejection keeps the 62 choices uniform: 256 = 4 * 62 + 8.
        auto byte = static_cast<std::uint8_t>(random_u64());
        // A byte of 248 or more is drawn again. Byte 100 gives 100 % 62 = 38, which is the second
        // 'm'.
        if (byte >= 4 * alphabet.size())
            continue;
        out += alphabet[byte % alphabet.size()];
    }
    return out;
}

// Only trims and fills in a default; the letter case stays as given, unlike in
// extension_for_media_type, which compares in lower case.
std::string normalize_media_type(std::string_view media_type)
{
    auto trimmed = trim(media_type);
    return trimmed.empty() ? std::string("image/png") : std::string(trimmed);
}

// " IMAGE/JPEG " gives "jpg"; an empty or unlisted type falls through to "png". The results are
// literals, so the view stays valid.
std::string_view extension_for_media_type(std::string_view media_type)
{
    auto lowered = ascii_lower(trim(media_type));
    if (lowered == "image/jpeg" || lowered == "image/jpg")
        return "jpg";
    if (lowered == "image/webp")
        return "webp";
    if (lowered == "image/gif")
        return "gif";
    return "png";
}

Result<void> atomic_write(fs::path const& path, std::span<std::uint8_t const> bytes)
{
    auto written = replace_file_atomic(path, as_chars(bytes), AtomicWrite { .mode = 0600, .exact_mode = true });
    if (!written)
        return err(std::move(written.error()).context(fmt::format("Failed to store agent asset {}", path.string())));
    return {};
}

AgentAssetStore::AgentAssetStore()
    : m_dir(config::config_dir() / "assets")
{
}

AgentAssetStore::AgentAssetStore(fs::path directory)
    : m_dir(std::move(directory))
{
}

// Shared by both image savers. The extension is part of the path, so the same id under two media
// types makes two files.
Result<ImageAsset> AgentAssetStore::store(std::string asset_id, std::span<std::uint8_t const> bytes,
    std::string_view media_type, bool reuse_existing) const
{
    TRY(with_context(ensure_private_dir(m_dir), fmt::format("Failed to create agent assets dir: {}", m_dir.string())));
    auto path = m_dir / fmt::format("{}.{}", asset_id, extension_for_media_type(media_type));
    // The path has to be built before this line, which moves asset_id away. The size is that of
    // the bytes passed in, also when an existing file is reused below.
    ImageAsset asset { std::move(asset_id), path, normalize_media_type(media_type), bytes.size() };
    if (reuse_existing && TRY(path_present(path)))
        return asset;
    TRY(atomic_write(path, bytes));
    return asset;
}

// Each call gets a fresh id and writes, even for bytes that were saved before.
Result<ImageAsset> AgentAssetStore::save_image(std::span<std::uint8_t const> bytes, std::string_view media_type) const
{
    return store(screenshot_id(), bytes, media_type, false);
}

// The id is the hash of the bytes, so saving the same image again with the same extension finds
// the first file and skips the write.
Result<ImageAsset> AgentAssetStore::save_inline_image(std::span<std::uint8_t const> bytes, std::string_view media_type) const
{
    return store("inline_" + sha256_hex(as_chars(bytes)), bytes, media_type, true);
}

// Only the last part of the path is used: "/elsewhere/a.png" is looked up as "a.png" in this
// store's folder.
Result<std::vector<std::uint8_t>> AgentAssetStore::read_image(fs::path const& path) const
{
    auto name = path.filename().string();
    // A path that ends in a slash has an empty file name, and the dot names would mean a folder.
    if (name.empty() || name == "." || name == "..")
        return err(ErrorKind::invalid_argument, "Asset path has no file name: {}", path.string());
    auto dir = open_file(m_dir, O_RDONLY | O_DIRECTORY);
    if (!dir)
        return err(std::move(dir.error()).context(fmt::format("Failed to list agent assets dir {}", m_dir.string())));
    auto shown = (m_dir / name).string();
    // Only a regular file of that name counts: a link or a FIFO planted in the
    // folder is refused without being followed or blocking.
    auto file = open_regular_at(dir->get(), name, O_RDONLY, 0, shown);
    if (!file) {
        if (file.error().is_not_found())
            return err(ErrorKind::not_found, "Unknown image asset: {} (not present in {})", name, m_dir.string());
        return err(std::move(file.error()).context(fmt::format("Failed to read image asset {}", shown)));
    }
    auto bytes = read_fd_bounded(file->get(), image_asset_read_limit, shown);
    if (!bytes)
        return err(std::move(bytes.error()).context(fmt::format("Failed to read image asset {}", shown)));
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

ToolOutputStore::ToolOutputStore()
    : ToolOutputStore(config::config_dir() / "context" / "tool_outputs", default_threshold)
{
}

ToolOutputStore::ToolOutputStore(fs::path directory, std::size_t threshold)
    : m_dir(std::move(directory))
    , m_threshold(threshold)
{
}

// The path depends on the text alone, so a repeated call with the same text returns the same path
// without writing.
Result<fs::path> ToolOutputStore::persist(std::string_view text) const
{
    TRY(with_context(ensure_private_dir(m_dir), fmt::format("Failed to create tool-output context dir {}", m_dir.string())));
    auto stem = "tool-output-" + sha256_hex(text);
    auto path = m_dir / (stem + ".txt");
    // Content-addressed: the same text is already stored whole.
    if (TRY(path_present(path)))
        return path;
    // The temporary name is picked here so that the error below can print it; its random part
    // keeps two writers of the same text apart.
    auto temp = stem + "." + random_lower_alnum(8) + ".tmp";
    auto stored = replace_file_atomic(path, text, AtomicWrite { .mode = 0600, .temp_name = temp, .exact_mode = true });
    if (!stored)
        return err(std::move(stored.error())
                       .context(fmt::format("Failed to store tool output {} -> {}", (m_dir / temp).string(), path.string())));
    return path;
}

// Returns false and leaves the blocks alone up to the threshold. Past it, all text blocks give way
// to one notice at the place of the first, and the other blocks keep their order.
Result<bool> ToolOutputStore::spill_content(std::vector<ContentBlock>& blocks) const
{
    std::size_t total = 0;
    for (auto const& block : blocks) {
        if (auto const* text = block.as<cb::Text>())
            total += text->text.size();
    }
    // Exactly the threshold still stays inline. Past this line total is above zero, so at least
    // one text block exists.
    if (total <= m_threshold)
        return false;
    // One text block (the common case) is stored as it is, without a copy.
    std::string joined;
    std::string_view text;
    std::size_t text_blocks = 0;
    for (auto const& block : blocks) {
        if (auto const* piece = block.as<cb::Text>()) {
            if (text_blocks++ == 0)
                text = piece->text;
        }
    }
    if (text_blocks > 1) {
        // Blocks of 600 and 500 bytes count as 1100 against the threshold but are stored as 1101,
        // with one newline between them.
        joined.reserve(total + text_blocks);
        bool first = true;
        for (auto const& block : blocks) {
            if (auto const* piece = block.as<cb::Text>()) {
                if (!first)
                    joined += '\n';
                joined += piece->text;
                first = false;
            }
        }
        text = joined;
    }
    // The text may still point into a block, so it must be stored before the blocks are rewritten.
    auto stored = persist(text);
    auto notice = stored ? fmt::format("[tool output stored: {} ({} bytes)]", stored->string(), text.size())
                         : fmt::format("[tool output omitted: failed to store {} bytes: {}]", text.size(), stored.error());
    std::vector<ContentBlock> rewritten;
    rewritten.reserve(blocks.size());
    bool placed = false;
    for (auto& block : blocks) {
        if (block.as<cb::Text>()) {
            if (!placed)
                rewritten.push_back(ContentBlock::text(notice));
            placed = true;
            continue;
        }
        rewritten.push_back(std::move(block));
    }
    blocks = std::move(rewritten);
    // By now the blocks hold the "omitted" notice: a failed store still removes the long text and
    // is also reported.
    if (!stored)
        return err(std::move(stored.error()));
    return true;
}

// One failure does not stop the pass: later tool results are still handled. The first error is
// then returned instead of the count, though messages may already have changed.
Result<std::size_t> ToolOutputStore::spill_messages(std::vector<Message>& messages) const
{
    std::size_t rewritten = 0;
    std::optional<Error> first_error;
    for (auto& message : messages) {
        for (auto& block : message.content) {
            auto* result = block.as<cb::ToolResult>();
            if (!result)
                continue;
            auto spilled = spill_content(result->content);
            if (spilled && *spilled)
                ++rewritten;
            else if (!spilled && !first_error)
                first_error = std::move(spilled.error());
        }
    }
    if (first_error)
        return err(std::move(*first_error));
    return rewritten;
}

} // namespace palavo::agent
