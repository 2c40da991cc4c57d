/*
 * Lists the newest transcripts of an archive and finds the audio that belongs to one. The archive
 * is two levels deep: the root holds day folders, and these hold the .txt files and their audio. A
 * listing first collects and sorts all candidates using only file metadata, then opens files one
 * by one until the limit is met, so old transcripts cost no reads. Links are tested with lstat
 * throughout the listing, so they are skipped rather than followed.
 */
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/state/history.h>
#include <palavo/util/rooted.h>

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace palavo::state {

namespace {

// A preview needs only the start of a transcript.
constexpr std::size_t preview_read_limit = 64u << 10;

// Describes a link itself and not its target, so the type tests built on this see a link as a
// link.
std::optional<struct stat> lstat_of(fs::path const& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

bool regular_file(fs::path const& path)
{
    auto st = lstat_of(path);
    return st && S_ISREG(st->st_mode);
}

// The start of the file, cut back to whole UTF-8 characters; empty when
// unreadable or not UTF-8.
std::string read_preview_text(fs::path const& path)
{
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. The fstat below then tests the opened descriptor, so a swap of the path
    // after the open does not matter.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        bytes.resize(preview_read_limit);
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        if (done == preview_read_limit) {
            // Drop a character cut by the bound.
            std::size_t cut = bytes.size();
            std::size_t back = 0;
            // Step back over continuation bytes to the lead byte, then drop both. A read ending in
            // E2 82 steps over 82, finds E2 and loses two bytes; without this the whole preview
            // would fail the UTF-8 check. A complete multi-byte character at the very end is
            // dropped too.
            while (cut > 0 && back < 4 && (static_cast<unsigned char>(bytes[cut - 1]) & 0xC0) == 0x80) {
                --cut;
                ++back;
            }
            if (cut > 0 && static_cast<unsigned char>(bytes[cut - 1]) >= 0xC0)
                bytes.resize(cut - 1);
        }
    }
    ::close(fd);
    return is_valid_utf8(bytes) ? bytes : std::string();
}

} // namespace

std::string history_preview(TranscriptKind kind, std::string_view text)
{
    if (kind == TranscriptKind::Failed)
        return "(no speech)";
    text = trim(text);
    auto line = text.substr(0, text.find('\n'));
    std::size_t characters = 0;
    std::size_t end = 0;
    while (end < line.size() && characters < 60) {
        ++end;
        // Take the continuation bytes along with their lead byte, so the limit of 60 counts code
        // points and never splits one: an "é" is two bytes but one character.
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
            ++end;
        ++characters;
    }
    return std::string(line.substr(0, end));
}

std::optional<fs::path> existing_audio_for_stem(fs::path const& folder, std::string const& stem)
{
    // The order is the preference: when both files exist, the .m4a is returned.
    for (char const* extension : { ".m4a", ".wav" }) {
        // Only a regular file in the day folder itself: a link could lead out of the archive.
        auto path = folder / (stem + extension);
        if (regular_file(path))
            return path;
    }
    return std::nullopt;
}

std::vector<HistoryEntry> recent_entries(std::uint32_t limit) { return recent_entries_at(transcriptions_base_dir(), limit); }

std::vector<HistoryEntry> recent_entries_at(fs::path const& archive_root, std::uint32_t limit)
{
    std::vector<HistoryEntry> entries;
    if (limit == 0)
        return entries;
    struct Candidate {
        fs::path path;
        std::optional<timespec> modified;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    // A failed step of either iterator ends that loop quietly, and what was collected so far is
    // still listed.
    for (fs::directory_iterator days(archive_root, ec), end; !ec && days != end; days.increment(ec)) {
        auto day_stat = lstat_of(days->path());
        if (!day_stat || !S_ISDIR(day_stat->st_mode))
            continue;
        std::error_code inner;
        for (fs::directory_iterator files(days->path(), inner), last; !inner && files != last; files.increment(inner)) {
            auto const& path = files->path();
            if (path.extension() != ".txt")
                continue;
            auto st = lstat_of(path);
            if (st && !S_ISREG(st->st_mode))
                continue; // links and special files are not transcripts
            // A file whose lstat failed stays a candidate without a time; it sorts after all dated
            // ones and is shown with the time of the listing.
            candidates.push_back({ path, st ? std::optional<timespec>(st->st_mtim) : std::nullopt });
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](Candidate const& a, Candidate const& b) {
        if (!a.modified || !b.modified)
            return a.modified.has_value() && !b.modified.has_value();
        return std::tie(a.modified->tv_sec, a.modified->tv_nsec) > std::tie(b.modified->tv_sec, b.modified->tv_nsec);
    });

    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::int64_t const listing_time = static_cast<std::int64_t>(std::time(nullptr));
    for (auto const& candidate : candidates) {
        if (entries.size() >= limit)
            break;
        auto folder = candidate.path.parent_path();
        auto stem = candidate.path.stem().string();
        auto split = split_kind_and_index(stem, TranscriptKind::Raw);
        // A transcript with audio of its own is keyed by its full stem and stays a separate entry.
        // Without audio it is keyed by the base name, so files of one folder, base and kind
        // collapse into one entry. The candidates come newest first, so the newest is the one
        // kept.
        auto key_name = existing_audio_for_stem(folder, stem) ? stem : split.base;
        if (!seen.emplace(folder.string(), key_name, std::string(suffix(split.kind))).second)
            continue;
        HistoryEntry entry;
        entry.path = candidate.path;
        entry.modified_unix = candidate.modified ? static_cast<std::int64_t>(candidate.modified->tv_sec) : listing_time;
        entry.timestamp = LocalDateTime::from_unix(entry.modified_unix);
        entry.kind = split.kind;
        entry.preview = history_preview(split.kind, read_preview_text(candidate.path));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<fs::path> paired_audio_for_transcript(fs::path const& transcript)
{
    return paired_audio_for_transcript_at(transcriptions_base_dir(), transcript);
}

std::optional<fs::path> paired_audio_for_transcript_at(fs::path const& archive_root, fs::path const& transcript)
{
    if (transcript.extension() != ".txt")
        return std::nullopt;
    auto canonical = util::safe_canonicalize(transcript);
    auto root = util::safe_canonicalize(archive_root);
    // Both sides are canonical before the prefix test, so ".." or a link in the given path cannot
    // make an outside file look as if it were in the archive.
    if (!canonical || !root || !util::path_starts_with(*canonical, *root) || *canonical == *root || !regular_file(*canonical))
        return std::nullopt;
    return existing_audio_for_stem(canonical->parent_path(), canonical->stem().string());
}

} // namespace palavo::state
