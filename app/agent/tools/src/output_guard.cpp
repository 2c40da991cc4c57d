/*
 * Caps tool output at a character limit: short text comes back unchanged, longer text comes back
 * as its head plus a notice naming the file that holds the whole. `guard` and `guard_file` both
 * feed a one-use `Guarding`, through `add` for each piece and then `finish` once. Nothing touches
 * the disk until the limit is passed; from then on the head and all later text go to a temporary
 * in the spill folder. `finish` gives that file its final name and then prunes the folder, or
 * returns the head with a different notice if saving failed.
 */
#include <palavo/agent/tools/output_guard.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/time.h>
#include <palavo/base/utf8.h>
#include <palavo/base/utf8_decoder.h>
#include <palavo/config/runtime/paths.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace palavo::agent::tools {

namespace {

constexpr std::size_t read_chunk = 256 * 1024;

// Bytes of the form 10xxxxxx continue a character, so counting the others counts code points: "é"
// (C3 A9) counts as one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Opens (creating with mode 0700 when missing) one directory below `parent`
// without following a symbolic link in its place.
std::optional<UniqueFd> open_or_make_dir(int parent, char const* name)
{
    // An existing entry is accepted here whatever it is; the open below refuses it unless it is a
    // real directory.
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return fd;
}

// The spill folder, opened; its parents are created as needed, the folder
// itself is kept private (0700).
std::optional<UniqueFd> open_spill_dir(fs::path const& spill_dir)
{
    std::error_code ec;
    auto parent = spill_dir.parent_path();
    if (!parent.empty())
        fs::create_directories(parent, ec);
    if (ec)
        return std::nullopt;
    UniqueFd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd)
        return std::nullopt;
    auto name = spill_dir.filename().string();
    auto dir = open_or_make_dir(parent_fd.get(), name.c_str());
    // The mode given to mkdirat applies only to a new folder, so one that already existed with
    // wider permissions is narrowed through its handle.
    if (dir)
        ::fchmod(dir->get(), 0700);
    return dir;
}

// Removes spill files older than the age limit, then the oldest until the
// folder fits the size limit. The file just written is kept whatever its
// size, and another writer's unfinished temporary (a dot file) only goes once
// it is past the age limit.
void enforce_retention(int dir_fd, std::string const& keep, std::int64_t now_ms)
{
    // A second descriptor is opened because closedir closes the one it was given, while `dir_fd`
    // stays with the caller.
    int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0)
        return;
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
        ::close(listing_fd);
        return;
    }
    struct Entry {
        std::string name;
        std::int64_t mtime_ms;
        std::uint64_t size;
    };
    std::vector<Entry> entries;
    // Counts the kept file and unfinished temporaries too, although neither enters `entries`, so
    // the total can stay above the limit after all candidates are gone.
    std::uint64_t total = 0;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto mtime_ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        auto size = std::uint64_t(st.st_size);
        // A file exactly at the age limit stays, as does one with a modification time in the
        // future, whose age is negative.
        if (name != keep && now_ms - mtime_ms > spill_max_age_ms) {
            ::unlinkat(dir_fd, name.c_str(), 0);
            continue;
        }
        total += size;
        if (name != keep && name.front() != '.')
            entries.push_back({ std::move(name), mtime_ms, size });
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        return a.mtime_ms != b.mtime_ms ? a.mtime_ms < b.mtime_ms : a.name < b.name;
    });
    for (auto const& entry : entries) {
        if (total <= spill_max_total_bytes)
            break;
        // Only a successful removal lowers the total; after a failure the loop moves on to the
        // next oldest file.
        if (::unlinkat(dir_fd, entry.name.c_str(), 0) == 0)
            total -= entry.size;
    }
}

// One pass over the text: keeps the head, counts and hashes everything, and
// from the first character past the limit on streams the whole text into a
// temporary in the spill folder that is renamed to its final name at the end.
class Guarding {
public:
    Guarding(fs::path const& spill_dir, OutputGuard::Clock const& now_ms, std::string_view label)
        : m_spill_dir(spill_dir)
        , m_now_ms(now_ms)
        , m_label(label)
    {
    }

    // A descriptor still held here means the temporary never got its final name, so it is removed.
    // `finish` resets the descriptor after the rename to prevent this.
    ~Guarding()
    {
        if (m_temp_fd)
            ::unlinkat(m_dir->get(), m_temp_name.c_str(), 0);
    }

    // `text` is well-formed UTF-8 and never ends inside a character.
    void add(std::string_view text)
    {
        m_hash.update(text);
        std::size_t at = 0;
        // Text of exactly the limit does not spill: the count equals the limit and this branch is
        // entered again, but the next character stops the loop at once and starts the spill. After
        // that the count is above the limit and the branch is skipped.
        if (m_chars <= guard_char_limit) {
            // Still filling the head: take characters up to the limit.
            while (at < text.size()) {
                if (!is_continuation(text[at])) {
                    if (m_chars == guard_char_limit)
                        break;
                    ++m_chars;
                }
                ++at;
            }
            m_head.append(text.data(), at);
            if (at == text.size())
                return;
            start_spill();
        }
        for (std::size_t i = at; i < text.size(); ++i)
            m_chars += !is_continuation(text[i]);
        // The bytes before `at` are in the head, which `start_spill` has already written, so the
        // file receives the text once and in order.
        write_spill(text.substr(at));
    }

    std::string finish()
    {
        if (m_chars <= guard_char_limit)
            return std::move(m_head);
        // This byte cannot occur in well-formed UTF-8, so it marks the end of the text. Changing
        // it changes the digest in the file names.
        m_hash.update("\xFF");
        auto ms = std::max<std::int64_t>(0, m_now_ms());
        auto name = spill_file_name(ms, m_label, m_hash.finish());
        // The contents are flushed before the rename, so the final name is not given to data that
        // failed to reach the disk.
        bool saved = m_spill_ok && m_temp_fd && ::fsync(m_temp_fd.get()) == 0
            && ::renameat(m_dir->get(), m_temp_name.c_str(), m_dir->get(), name.c_str()) == 0;
        if (saved) {
            m_temp_fd.reset();
            ::fsync(m_dir->get());
            enforce_retention(m_dir->get(), name, ms);
            return fmt::format("{}\n…[truncated: showing first {} of {} chars — full {} output saved to {} — use read_file or "
                               "process.run on that path for the rest]",
                m_head, guard_char_limit, m_chars, m_label, (m_spill_dir / name).string());
        }
        return fmt::format("{}\n…[truncated: showing first {} of {} chars of {} output; the remainder could not be preserved — "
                           "re-run with a narrower scope if it matters]",
            m_head, guard_char_limit, m_chars, m_label);
    }

private:
    // Any early return leaves `m_spill_ok` false, which turns later writes into no-ops while
    // counting continues for the notice.
    void start_spill()
    {
        m_dir = open_spill_dir(m_spill_dir);
        if (!m_dir)
            return;
        m_temp_name = "." + uuid_v4() + ".spill.tmp";
        auto fd = open_regular_at(m_dir->get(), m_temp_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!fd)
            return;
        m_temp_fd = std::move(*fd);
        ::fchmod(m_temp_fd.get(), 0600);
        m_spill_ok = true;
        write_spill(m_head);
    }

    // The first failed write is final: a file with a gap in it must not be offered as the full
    // output.
    void write_spill(std::string_view bytes)
    {
        if (m_spill_ok && !write_all(m_temp_fd.get(), bytes))
            m_spill_ok = false;
    }

    // These are borrowed, as is the label, so the object must not outlive the arguments of the
    // call that made it.
    fs::path const& m_spill_dir;
    OutputGuard::Clock const& m_now_ms;
    std::string_view m_label;
    SipHash13 m_hash;
    std::string m_head;
    std::size_t m_chars { 0 };
    std::optional<UniqueFd> m_dir;
    std::string m_temp_name;
    UniqueFd m_temp_fd;
    bool m_spill_ok { false };
};

} // namespace

fs::path default_spill_dir() { return config::config_dir() / "agent" / "spill"; }

// Each label character becomes one ASCII byte, and only the low 32 bits of the digest are used:
// time 7, label "a/é" and digest 0x1000000ab give "7-a---000000ab.txt".
std::string spill_file_name(std::int64_t unix_ms, std::string_view label, std::uint64_t digest)
{
    std::string slug;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < label.size() && chars < 24; ++i) {
        if (is_continuation(label[i]))
            continue;
        ++chars;
        auto c = static_cast<unsigned char>(label[i]);
        bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        slug.push_back(ascii_alnum ? char(c) : '-');
    }
    return fmt::format("{}-{}-{:08x}.txt", std::max<std::int64_t>(0, unix_ms), slug, std::uint32_t(digest));
}

// An empty clock is replaced by the system one, so `m_now_ms` can be called without a check.
OutputGuard::OutputGuard(fs::path spill_dir, Clock now_ms)
    : m_spill_dir(std::move(spill_dir))
    , m_now_ms(now_ms ? std::move(now_ms) : Clock(now_unix_ms))
{
}

std::string OutputGuard::guard(std::string_view text, std::string_view label) const
{
    Guarding guarding(m_spill_dir, m_now_ms, label);
    // `add` requires well-formed text; valid input is passed on without a copy, other input is
    // repaired first.
    if (is_valid_utf8(text))
        guarding.add(text);
    else
        guarding.add(utf8_lossy(text));
    return guarding.finish();
}

// Reads from offset 0 with pread, so the descriptor must be seekable and its own position neither
// matters nor moves.
std::string OutputGuard::guard_file(int fd, std::string_view label) const
{
    Guarding guarding(m_spill_dir, m_now_ms, label);
    Utf8LossyDecoder reader;
    std::string buffer(read_chunk, '\0');
    std::string decoded;
    off_t offset = 0;
    for (;;) {
        auto got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        offset += got;
        decoded.clear();
        // A chunk can end inside a character, so one decoder is kept across all reads and `finish`
        // below flushes what it still holds.
        reader.feed(std::string_view(buffer.data(), std::size_t(got)), decoded);
        guarding.add(decoded);
    }
    decoded.clear();
    reader.finish(decoded);
    guarding.add(decoded);
    return guarding.finish();
}

// The file has no name and disappears when its last descriptor closes, so retention never meets
// it. The system's temporary folder is used when the spill folder cannot be opened or cannot hold
// such a file.
Result<UniqueFd> OutputGuard::open_capture() const
{
    if (auto dir = open_spill_dir(m_spill_dir)) {
        UniqueFd fd(::openat(dir->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd)
            return fd;
    }
    std::error_code ec;
    auto temp = fs::temp_directory_path(ec);
    if (ec)
        temp = "/tmp";
    UniqueFd fd(::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd)
        return errno_error(fmt::format("create a capture file in {}", temp.string()), errno);
    return fd;
}

std::string guard_chunk(std::string_view text, std::string_view label)
{
    return OutputGuard(default_spill_dir()).guard(text, label);
}

std::string guard_file(int fd, std::string_view label) { return OutputGuard(default_spill_dir()).guard_file(fd, label); }

} // namespace palavo::agent::tools
