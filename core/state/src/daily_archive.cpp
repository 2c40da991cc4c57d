/*
 * Archives a recorded take into a folder per day, as audio plus an optional paired transcript, and
 * repairs what a stopped writer left behind. archive_session_take builds a stem from time, slug
 * and kind; save then reserves that stem, encodes a snapshot of the source, stages the bytes under
 * a hidden name and hard-links them to the final one. Audio is published before the transcript,
 * and repair_interrupted_save relies on that order. Hidden entries carry the writer's process id,
 * so a later process can tell abandoned ones from live ones.
 */
#include <palavo/audio/archive_encoder.h>
#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/enum_names.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>
#include "private_directories.h"

#include <palavo/state/daily_archive.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <signal.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <unicode/translit.h>
#include <unicode/unistr.h>

namespace palavo::state {

namespace {

// An archive name carries the take's first words: logs and errors name only its
// time and extension ("071035_….m4a").
std::string logged_name(std::string_view name)
{
    // npos is the largest value, so min() copes with a missing part: a name without '_' is cut at
    // its dot, and one with neither is kept whole.
    auto const dot = name.rfind('.');
    auto const extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    return fmt::format("{}_…{}", name.substr(0, std::min(name.find('_'), dot)), extension);
}

fs::path logged_path(fs::path const& path)
{
    return path.parent_path() / logged_name(path.filename().string());
}

constexpr char const* log_target = "palavo::state::archive";
constexpr int directory_flags = O_RDONLY | O_DIRECTORY;
constexpr unsigned attempt_limit = 10000;

// Atomic, so concurrent stages in one process draw different numbers for their file names.
std::atomic<std::uint64_t> next_stage { 0 };
std::atomic<daily_archive::FaultPoint> fault_hook { nullptr };


bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }


std::string transliterate_to_ascii(std::string_view text)
{
    // The mutex covers the shared transliterator for the whole call, its creation included.
    // Creation is tried once; after a failure text passes through untransliterated and SlugBuilder
    // drops its non-ASCII bytes, so "über" gives "ber".
    static std::mutex mutex;
    static std::unique_ptr<icu::Transliterator> transliterator;
    static bool tried = false;
    std::lock_guard lock(mutex);
    if (!tried) {
        tried = true;
        UErrorCode status = U_ZERO_ERROR;
        transliterator.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) {
            log::warn(log_target, "archive slug transliteration unavailable: {}", u_errorName(status));
            transliterator.reset();
        }
    }
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (transliterator)
        transliterator->transliterate(unicode);
    std::string out;
    unicode.toUTF8String(out);
    return out;
}



// A transcript written whole and waiting for its link: ".<stem>.txt.<pid>.flushed".
template<typename Pid>
std::string flushed_transcript_name(std::string_view stem, Pid const& pid)
{
    return fmt::format(".{}.txt.{}.flushed", stem, pid);
}

struct FlushedTranscript {
    std::string stem;
    std::string pid;
};

// Reverses flushed_transcript_name: ".071035_hi_raw.txt.4242.flushed" gives stem "071035_hi_raw"
// and pid "4242". The pid is not checked here; writer_gone does that.
std::optional<FlushedTranscript> parse_flushed_transcript(std::string_view name)
{
    constexpr std::string_view tail = ".flushed";
    constexpr std::string_view kind = ".txt";
    if (!name.starts_with('.') || !name.ends_with(tail))
        return std::nullopt;
    // For the bare name ".flushed" the count wraps round to npos, which leaves "flushed"; that has
    // no dot, so the name is rejected below.
    auto rest = name.substr(1, name.size() - 1 - tail.size());
    auto const dot = rest.rfind('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    auto const before = rest.substr(0, dot);
    if (!before.ends_with(kind) || before.size() == kind.size())
        return std::nullopt;
    return FlushedTranscript { std::string(before.substr(0, before.size() - kind.size())), std::string(rest.substr(dot + 1)) };
}

// An unnamed file in the temporary folder (gone when closed).
Result<UniqueFd> anonymous_file()
{
    char const* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return UniqueFd(fd);
    // Reached when O_TMPFILE fails, for example on a file system without it. mkostemp writes the
    // chosen name into pattern, and unlinking it at once leaves only the descriptor.
    std::string pattern = folder + "/.palavo-archive-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return err(os_error(errno, "create archive snapshot"));
    ::unlink(pattern.c_str());
    return UniqueFd(fd);
}


// The strings have no keys, so their order must follow the enumerators of TranscriptKind. They are
// also part of file names on disk, which kind_from_suffix has to read back.
constexpr std::string_view kind_suffixes[] = {
    "raw", "cloud", "formatted", "interpretation", "formatting-failed", "failed",
};

} // namespace

std::string_view suffix(TranscriptKind kind) { return enum_name(kind_suffixes, kind, "raw"); }

std::optional<TranscriptKind> kind_from_suffix(std::string_view text)
{
    // Two further spellings are accepted when reading names. The table lacks them, so suffix does
    // not write them.
    if (text == "ai")
        return TranscriptKind::Formatted;
    if (text == "ai-failed")
        return TranscriptKind::FormattingFailed;
    return enum_named<TranscriptKind>(kind_suffixes, text);
}

// Splits a stem from the right: "071035_hello_raw_2" gives base "071035_hello", kind Raw and index
// "2", and "071035_hello_raw" gives the same without an index. A stem with no known kind comes
// back whole with default_kind.
StemKind split_kind_and_index(std::string_view stem, TranscriptKind default_kind)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto end = stem.find('_', start);
        parts.push_back(stem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    auto join = [&](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i)
                out += '_';
            out += parts[i];
        }
        return out;
    };
    if (parts.size() >= 2) {
        auto last = parts.back();
        bool digits = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
        // A number counts as an index only after a known kind, so "071035_room_7" is not split.
        if (digits) {
            if (auto kind = kind_from_suffix(parts[parts.size() - 2]))
                return { join(parts.size() - 2), *kind, std::string(last) };
        }
        if (auto kind = kind_from_suffix(last))
            return { join(parts.size() - 1), *kind, std::nullopt };
    }
    return { std::string(stem), default_kind, std::nullopt };
}

SessionTranscriptArchive SessionTranscriptArchive::from_committed(std::string text)
{
    // White space alone counts as no speech. Other text is stored untrimmed, and
    // archive_session_take trims it.
    if (trim(text).empty())
        return no_speech();
    return { Case::Committed, std::move(text) };
}

LocalDateTime LocalDateTime::from_unix(std::int64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    ::localtime_r(&t, &tm);
    // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return { tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec };
}

LocalDateTime LocalDateTime::now() { return from_unix(static_cast<std::int64_t>(std::time(nullptr))); }

std::string LocalDateTime::date_text() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }
std::string LocalDateTime::time_text() const { return fmt::format("{:02}{:02}{:02}", hour, minute, second); }

namespace {

// The slug, built as transliterated text arrives: the first three words of
// the ASCII text, joined by "-", letters, digits and "-" only, lower case, at
// most 30 characters.
class SlugBuilder {
public:
    // False once the slug can no longer change.
    bool feed(std::string_view ascii)
    {
        // The word state lives in members, so a word cut between two pieces goes on as the same
        // word and gets no extra dash.
        for (char c : ascii) {
            if (is_space(c)) {
                // The third word is settled only by the white space after it; until then the next
                // piece could still lengthen it.
                if (m_in_word && m_words == 3)
                    return false;
                m_in_word = false;
                continue;
            }
            if (!m_in_word) {
                m_in_word = true;
                // A word is any run without white space, and its joining dash goes in before its
                // first character: "Hello, big world again" becomes "hello-big-world".
                if (m_words++ > 0 && !keep('-'))
                    return false;
            }
            if (!keep(c))
                return false;
        }
        return true;
    }

    std::string take() && { return std::move(m_slug); }

private:
    // False when the slug is full.
    bool keep(char c)
    {
        bool const kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (kept)
            m_slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        // The character that brings the length to 30 is still kept; the false result then ends the
        // feeding, so the slug does not grow past 30.
        return m_slug.size() < 30;
    }

    std::string m_slug;
    int m_words { 0 };
    bool m_in_word { false };
};

// The next piece of `text` to transliterate: through the next run of ASCII
// white space, but at most about 256 bytes, cut before a UTF-8 lead byte.
std::size_t next_piece(std::string_view text)
{
    constexpr std::size_t piece_bytes = 256;
    std::size_t i = 0;
    while (i < text.size() && !is_space(text[i]) && i < piece_bytes)
        ++i;
    // The limit fell inside a word. Stepping back over UTF-8 continuation bytes keeps a character
    // whole: if a three-byte character starts at offset 255, the piece ends at 255.
    if (i < text.size() && !is_space(text[i])) {
        while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80)
            --i;
        // Zero means there was no lead byte to cut at. Returning a positive length anyway keeps
        // make_slug's loop moving through malformed text.
        return i == 0 ? std::min(text.size(), piece_bytes) : i;
    }
    // Taking the white space along lets SlugBuilder see the end of the word in the same piece, and
    // so stop before another transliteration.
    while (i < text.size() && is_space(text[i]))
        ++i;
    return i;
}

} // namespace

std::string make_slug(std::string_view text)
{
    // Only the first words matter: the text is transliterated a piece at a
    // time until the slug is settled, so a long transcript costs no more than
    // a short one.
    SlugBuilder slug;
    while (!text.empty()) {
        auto length = next_piece(text);
        if (!slug.feed(transliterate_to_ascii(text.substr(0, length))))
            break;
        text.remove_prefix(length);
    }
    return std::move(slug).take();
}

// For example "071035", "hello-world" and Raw give "071035_hello-world_raw". make_slug's output
// holds no '_', so split_kind_and_index can take the name apart again.
std::string build_base_name(std::string_view time, std::string_view slug, TranscriptKind kind)
{
    if (slug.empty())
        return fmt::format("{}_{}", time, suffix(kind));
    return fmt::format("{}_{}_{}", time, slug, suffix(kind));
}

fs::path transcriptions_base_dir() { return config::config_dir() / "transcriptions"; }

// The path is returned even when the folder could not be made; the failure is only logged, so a
// caller must expect later file operations to fail.
fs::path transcriptions_dir_at(fs::path const& data_dir, LocalDateTime const& now)
{
    auto path = data_dir / "transcriptions" / now.date_text();
    if (auto made = make_private_directories(path); !made)
        log::error(log_target, "Failed to create transcriptions directory: {}", made.error());
    return path;
}

fs::path transcriptions_dir(LocalDateTime const& now) { return transcriptions_dir_at(config::config_dir(), now); }

namespace daily_archive {

void set_fault_point(FaultPoint hook) { fault_hook.store(hook); }

void fault_point(std::string_view step)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread changes the
    // hook in between.
    if (auto hook = fault_hook.load())
        hook(step);
}

Entry& Entry::operator=(Entry&& other) noexcept
{
    if (this != &other) {
        // The entry held so far is removed from disk before the new one is taken over; otherwise
        // its hidden file would stay behind without an owner.
        remove();
        m_directory = std::move(other.m_directory);
        m_name = std::move(other.m_name);
        m_file = std::move(other.m_file);
    }
    return *this;
}

void Entry::remove()
{
    if (m_directory.valid() && !m_name.empty()) {
        // An entry that is already gone is the wanted result, so ENOENT is not reported.
        if (::unlinkat(m_directory.get(), m_name.c_str(), 0) != 0 && errno != ENOENT)
            log::warn(log_target, "archive owned-entry cleanup failed: {}", os_error(errno, fmt::format("remove {}", m_name)));
    }
    // With the name and descriptors cleared, a second call does nothing.
    m_name.clear();
    m_file.reset();
    m_directory.reset();
}

bool is_plain_name(std::string_view name)
{
    // Rejecting "/" and the dot names keeps each *at() call inside the folder it was given.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Result<UniqueFd> open_at(int directory, std::string_view name, int flags)
{
    if (!is_plain_name(name))
        return err(ErrorKind::invalid_argument, "unsafe archive component");
    std::string owned(name);
    // O_NOFOLLOW refuses a symbolic link at the name itself. The mode 0600 matters only when flags
    // include O_CREAT.
    int fd = ::openat(directory, owned.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return err(os_error(errno, fmt::format("open {}", owned)));
    return UniqueFd(fd);
}

Result<UniqueFd> create(int directory, std::string_view name)
{
    // O_EXCL makes creation the test for a free name: of several writers trying the same one, a
    // single one succeeds. reserve and stage move on to another name when this reports
    // already_exists.
    return open_at(directory, name, O_RDWR | O_CREAT | O_EXCL);
}

// The folder's descriptor again, for an entry just made in it; when that
// fails, the entry is removed so nothing is left without its holder.
Result<UniqueFd> folder_for_entry(int directory, std::string const& name, std::string context)
{
    int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0)
        return UniqueFd(copy);
    // Saved first, because unlinkat may overwrite errno.
    int e = errno;
    ::unlinkat(directory, name.c_str(), 0);
    return err(os_error(e, std::move(context)));
}

Result<UniqueFd> subdir(int directory, std::string_view name)
{
    if (!is_plain_name(name))
        return err(ErrorKind::invalid_argument, "unsafe archive component");
    std::string owned(name);
    // An existing entry is accepted here, but it still has to open as a real directory below, so a
    // plain file or symbolic link under that name fails.
    if (::mkdirat(directory, owned.c_str(), 0700) != 0 && errno != EEXIST)
        return err(os_error(errno, fmt::format("create {}", owned)));
    return open_at(directory, name, directory_flags);
}

Result<Parent> parent(fs::path const& path)
{
    auto opened = TRY(audio::open_parent_directory(path));
    return Parent { std::move(opened.directory), std::move(opened.leaf) };
}

Result<UniqueFd> open_directory_below(int directory, fs::path const& relative)
{
    // The walk starts on a duplicate, so the caller keeps its own descriptor. An empty relative
    // path simply returns that duplicate.
    int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return err(os_error(errno, "duplicate archive directory"));
    UniqueFd current(copy);
    for (auto const& part : relative) {
        auto name = part.string();
        // A trailing slash yields an empty last component, so "a/b/" is refused just like a path
        // with "..".
        if (!is_plain_name(name))
            return err(ErrorKind::invalid_argument, "archive directory needs normal relative components");
        current = TRY(open_at(current.get(), name, directory_flags));
    }
    return current;
}

Result<UniqueFd> open_directory(fs::path const& absolute)
{
    if (!absolute.is_absolute())
        return err(ErrorKind::invalid_argument, "archive directory must be absolute");
    int fd = ::open("/", directory_flags | O_CLOEXEC);
    if (fd < 0)
        return err(os_error(errno, "open /"));
    UniqueFd root(fd);
    // Walking down from "/" one component at a time applies O_NOFOLLOW at each level; a single
    // open() would apply it to the last component only.
    return open_directory_below(root.get(), absolute.relative_path());
}

Result<Identity> identity(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return err(os_error(errno, "stat archive entry"));
    // Device and inode together identify a file whatever name it was opened by.
    return Identity { st.st_dev, st.st_ino };
}

// Creates root, "transcriptions" and the date folder where absent, but not the parent of root. The
// returned descriptor is what save works through; the path serves for results and messages.
Result<Day> day(fs::path const& root, LocalDateTime const& now)
{
    auto top = TRY(parent(root));
    auto data = TRY(subdir(top.directory.get(), top.leaf));
    auto transcriptions = TRY(subdir(data.get(), "transcriptions"));
    auto date = now.date_text();
    auto folder = TRY(subdir(transcriptions.get(), date));
    return Day { std::move(folder), root / "transcriptions" / date };
}

// Finds a free stem by trying "x", "x_1", "x_2" and so on, and holds it with a hidden ".x.reserve"
// file for as long as the returned Reservation lives. The number is what split_kind_and_index
// later returns as the index.
Result<Reservation> reserve(int day_fd, std::string const& stem)
{
    for (unsigned attempt = 0; attempt <= attempt_limit; ++attempt) {
        auto candidate = attempt == 0 ? stem : fmt::format("{}_{}", stem, attempt);
        auto name = fmt::format(".{}.reserve", candidate);
        auto file = create(day_fd, name);
        if (!file) {
            if (file.error().is(ErrorKind::already_exists))
                continue;
            return err(std::move(file.error()));
        }
        Entry entry(TRY(folder_for_entry(day_fd, name, "duplicate archive day folder")), name);
        // Its holder's id lets the next start tell a dead writer's reservation from a live one's.
        TRY_CONTEXT(write_all(file->get(), fmt::format("{}", ::getpid())), "write archive reservation");
        // The lookup comes after the reservation is held. Done the other way round, two writers
        // could both see the stem as free.
        bool taken = false;
        for (char const* extension : { "txt", "wav", "m4a" }) {
            auto existing = fmt::format("{}.{}", candidate, extension);
            struct stat st {};
            // A symbolic link counts as taken even when its target does not exist.
            if (::fstatat(day_fd, existing.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                taken = true;
                break;
            }
            if (errno != ENOENT)
                return err(os_error(errno, fmt::format("look up {}", existing)));
        }
        if (taken)
            continue; // the entry's drop removes the reservation
        return Reservation { std::move(entry), std::move(candidate) };
    }
    return err(ErrorKind::unavailable, "daily archive stem allocation exhausted");
}

// Creates an empty hidden file to be filled before it gets its final name. The process id keeps
// processes apart; a file left by an earlier process with the same id makes create fail, and the
// next number is tried.
Result<Entry> stage(int directory)
{
    for (unsigned attempt = 0; attempt < attempt_limit; ++attempt) {
        auto name = fmt::format(".archive-{}-{}.tmp", ::getpid(), next_stage.fetch_add(1));
        auto file = create(directory, name);
        if (!file) {
            if (file.error().is(ErrorKind::already_exists))
                continue;
            return err(std::move(file.error()));
        }
        auto folder = TRY(folder_for_entry(directory, name, "duplicate archive directory"));
        return Entry(std::move(folder), std::move(name), std::move(*file));
    }
    return err(ErrorKind::unavailable, "daily archive staging allocation exhausted");
}

Result<Entry> rename_stage(Entry& staged, std::string const& name)
{
    // RENAME_NOREPLACE makes an existing file under the new name an error instead of overwriting
    // it.
    if (::renameat2(staged.directory(), staged.name().c_str(), staged.directory(), name.c_str(), RENAME_NOREPLACE) != 0)
        return err(os_error(errno, fmt::format("name the flushed {}", logged_name(name))));
    // From here the old name no longer exists. If this step fails, the helper removes the new
    // name, and staged's own cleanup meets ENOENT.
    auto folder = TRY(folder_for_entry(staged.directory(), name, "duplicate archive directory"));
    int file = ::fcntl(staged.file(), F_DUPFD_CLOEXEC, 0);
    staged.disarm();
    // Built before the descriptor is checked, so that on failure the renamed file has an owner
    // that removes it.
    Entry renamed(std::move(folder), name, UniqueFd(file));
    if (file < 0)
        return err(os_error(errno, "duplicate staged transcript"));
    return renamed;
}

// Gives a staged file its final name by a hard link, which fails if the name exists and so never
// replaces an archived file. The hidden name stays until the Entry is dropped.
Result<void> publish(Entry& staged, std::string const& name)
{
    // Flushed before linking, so the final name never refers to data that has not been written
    // out.
    if (::fsync(staged.file()) != 0)
        return err(os_error(errno, fmt::format("flush {}", logged_name(name))));
    if (!is_plain_name(name))
        return err(ErrorKind::invalid_argument, "unsafe archive component");
    if (::linkat(staged.directory(), staged.name().c_str(), staged.directory(), name.c_str(), 0) != 0)
        return err(os_error(errno, fmt::format("publish {}", logged_name(name))));
    return {};
}

bool writer_gone(std::string_view pid)
{
    // At most ten digits, enough for 2147483647, so stoll cannot overflow. Unreadable text counts
    // as "not gone", and the files are left alone.
    if (pid.empty() || pid.size() > 10 || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    auto const id = std::stoll(std::string(pid));
    if (id <= 0 || id > std::numeric_limits<pid_t>::max() || id == ::getpid())
        return false;
    // Signal 0 only tests whether the process exists. EPERM means it does, so ESRCH alone counts
    // as gone; an id since reused by another process also looks alive.
    return ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

// Takes one name from a day folder and finishes or clears the save it belongs to. Either hidden
// file can start the repair: a flushed transcript has the pid in its name, a reservation has it as
// its content. Other names, and those of a writer that may still run, are left untouched.
void repair_interrupted_save(int day, std::string_view name)
{
    if (!name.starts_with('.'))
        return;
    std::string stem;
    std::string pid;
    if (auto flushed = parse_flushed_transcript(name)) {
        stem = std::move(flushed->stem);
        pid = std::move(flushed->pid);
    } else if (name.ends_with(".reserve") && name.size() > std::strlen("..reserve")) {
        stem = std::string(name.substr(1, name.size() - 1 - std::strlen(".reserve")));
        // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the check below then
        // rejects anything but a regular file.
        auto file = open_at(day, name, O_RDONLY | O_NONBLOCK);
        struct stat st {};
        if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        auto holder = read_fd_bounded(file->get(), 16, "archive reservation");
        if (!holder)
            return;
        pid = std::move(*holder);
    } else {
        return;
    }
    if (!is_plain_name(stem) || !writer_gone(pid))
        return;
    auto present = [&](std::string const& entry) {
        struct stat st {};
        return ::fstatat(day, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    };
    auto const transcript = flushed_transcript_name(stem, pid);
    auto const published = fmt::format("{}.txt", stem);
    if (present(transcript)) {
        // save publishes audio first, so a transcript without audio belongs to a take that was
        // never archived, and it is removed rather than published.
        bool const audio = present(fmt::format("{}.m4a", stem)) || present(fmt::format("{}.wav", stem));
        // The link fails if the .txt was already published; then only the spare hidden name has to
        // go.
        if (audio && ::linkat(day, transcript.c_str(), day, published.c_str(), 0) == 0)
            log::warn(log_target, "restored the transcript a stopped process left unpublished: {}", logged_name(published));
        ::unlinkat(day, transcript.c_str(), 0);
    }
    auto const reservation = fmt::format(".{}.reserve", stem);
    if (auto file = open_at(day, reservation, O_RDONLY | O_NONBLOCK)) {
        struct stat st {};
        auto holder = ::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode) ? read_fd_bounded(file->get(), 16, "archive reservation")
                                                                              : Result<std::string>(std::string());
        // The stem may have been reserved again by another writer, so the reservation is removed
        // only if it still holds the dead writer's id. It goes last, which keeps the stem held
        // while the transcript is linked.
        if (holder && *holder == pid)
            ::unlinkat(day, reservation.c_str(), 0);
    }
}

// Archives one take and returns the path of its audio. An error does not always mean that nothing
// was stored: if the transcript part fails, the audio already published stays, and the message
// names it.
Result<fs::path> save(fs::path const& root, int source, LocalDateTime const& now, std::string const& stem,
    std::optional<std::string_view> transcript, audio::ArchiveEncoder& encoder)
{
    struct stat st {};
    if (::fstat(source, &st) != 0)
        return err(os_error(errno, "stat archive source"));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "archive source must be regular");
    // A transcript the history could not read back is refused before anything is archived.
    if (transcript && transcript->size() > transcript_read_limit)
        return err(ErrorKind::too_large, "transcript of {} bytes exceeds the {} byte read limit; nothing archived",
            transcript->size(), transcript_read_limit);

    auto day_folder = TRY(day(root, now));
    auto reservation = TRY(reserve(day_folder.directory.get(), stem));

    // The encoder works on a private copy, so writes to source during encoding cannot change its
    // input.
    auto snapshot = TRY(anonymous_file());
    TRY_CONTEXT(copy_from_start(source, snapshot.get()), "snapshot archive source");
    auto encoded = TRY(anonymous_file());
    Result<void> encoding = encoder.encode_wav_to_m4a(snapshot.get(), encoded.get());
    if (encoding) {
        struct stat out {};
        // An empty file is no usable audio, so this success is turned into a failure, which makes
        // the WAV copy below take over.
        if (::fstat(encoded.get(), &out) == 0 && out.st_size == 0)
            encoding = err(ErrorKind::corrupt, "archive encoder returned empty success");
    }

    auto staged = TRY(stage(day_folder.directory.get()));
    fault_point("audio staging opened");
    std::string extension = "m4a";
    if (!encoding) {
        log::warn(log_target, "daily archive encoder refused; retaining admitted WAV: {}", encoding.error());
        TRY_CONTEXT(copy_from_start(source, staged.file()), "copy archive source");
        extension = "wav";
    } else {
        TRY_CONTEXT(copy_from_start(encoded.get(), staged.file()), "copy encoded archive audio");
    }
    fault_point("audio staged");
    auto audio_name = fmt::format("{}.{}", reservation.stem, extension);
    // A separate flush ahead of publish lets the next fault point run with the audio on disk but
    // not yet under its final name.
    if (::fsync(staged.file()) != 0)
        return err(os_error(errno, fmt::format("flush {}", logged_name(audio_name))));
    fault_point("audio flushed");
    TRY(publish(staged, audio_name));

    if (transcript) {
        // The lambda's scope drops the staging entries on each way out, so after a successful
        // publish only the .txt name remains.
        auto written = [&]() -> Result<void> {
            auto staged_text = TRY(stage(day_folder.directory.get()));
            TRY(write_all(staged_text.file(), *transcript));
            if (::fsync(staged_text.file()) != 0)
                return err(os_error(errno, "flush transcript"));
            // Whole and named after its stem: a writer killed from here on has its
            // transcript published by the next start's repair.
            auto text = TRY(rename_stage(staged_text, flushed_transcript_name(reservation.stem, ::getpid())));
            fault_point("transcript flushed");
            TRY(publish(text, fmt::format("{}.txt", reservation.stem)));
            return {};
        }();
        if (!written)
            return err(std::move(written.error())
                           .context(fmt::format("audio retained at {}; paired transcript failed",
                               logged_path(day_folder.path / audio_name).string())));
    }
    auto audio_path = day_folder.path / audio_name;
    log::info(log_target, "daily archive retained {}", logged_path(audio_path).string());
    return audio_path;
}

} // namespace daily_archive

// Archiving is optional for the caller: a failure becomes a log line and an empty result.
std::optional<fs::path> archive_result(Result<fs::path> saved)
{
    if (!saved) {
        log::warn(log_target, "daily archive failed; source preserved: {}", saved.error());
        return std::nullopt;
    }
    return std::move(*saved);
}

std::optional<ArchivedTake> archive_session_take(ArchiveContext const& context, int source,
    SessionTranscriptArchive const& transcript, TruthCardWriter const* truth)
{
    // Failed stays the kind unless committed text survives trimming. Silence is thus named like
    // "071035_no-speech_failed", and silence with a reason, which has no slug, like
    // "071035_failed".
    TranscriptKind kind = TranscriptKind::Failed;
    std::string slug_source;
    std::optional<std::string> bytes;
    switch (transcript.which) {
    case SessionTranscriptArchive::Case::Committed: {
        auto trimmed = trim(transcript.text);
        if (!trimmed.empty()) {
            kind = TranscriptKind::Raw;
            slug_source = std::string(trimmed);
            bytes = std::string(trimmed);
        } else {
            slug_source = "no-speech";
            // An empty string still writes an empty .txt, while an unset bytes, as in
            // NoSpeechWithReason, writes none.
            bytes = std::string();
        }
        break;
    }
    case SessionTranscriptArchive::Case::NoSpeech:
        slug_source = "no-speech";
        bytes = std::string();
        break;
    case SessionTranscriptArchive::Case::NoSpeechWithReason:
        break;
    }
    auto stem = build_base_name(context.now.time_text(), make_slug(slug_source), kind);
    auto& encoder = context.encoder ? *context.encoder : audio::default_archive_encoder();
    std::optional<std::string_view> text;
    // Only a view, so bytes must outlive the save call.
    if (bytes)
        text = *bytes;
    auto audio = archive_result(daily_archive::save(context.data_dir, source, context.now, stem, text, encoder));
    if (!audio)
        return std::nullopt;
    ArchivedTake result { *audio, std::nullopt };
    // The sidecar comes after a complete save and needs a transcript to belong to. Its failure is
    // logged, and the take still counts as archived.
    if (bytes && truth) {
        auto transcript_path = *audio;
        // The audio may be .m4a or .wav; both share their stem with the transcript.
        transcript_path.replace_extension("txt");
        auto written = truth->write_truth_sidecar(transcript_path);
        if (written)
            result.truth = std::move(*written);
        else
            log::warn(log_target, "truth sidecar write failed for {}: {}", logged_path(transcript_path).string(), written.error());
    }
    return result;
}

std::optional<ArchivedTake> archive_session_take_from_file_with_truth(
    int source, SessionTranscriptArchive const& transcript, TruthCardWriter const* truth)
{
    return archive_session_take({ config::config_dir(), LocalDateTime::now(), nullptr }, source, transcript, truth);
}

} // namespace palavo::state
