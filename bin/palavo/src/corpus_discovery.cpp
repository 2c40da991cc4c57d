// Corpus discovery (hashing, merging, pairing with references, selection),
// the census command and the small file operations the corpus tools share.
#include "corpus_internal.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/crypto.h>
#include <palavo/base/file_digest.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/utf8.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/util/rooted.h>

namespace palavo::cli {

namespace {

constexpr std::size_t hash_chunk = 65536;

// Appended to the audio file's stem, so "a.wav" is paired with "a_human_transcription.txt" in the
// same directory.
constexpr std::string_view human_suffixes[] = { "_human_transcription.txt", "_palavo_raw_human_transcription_from_wav.txt" };
constexpr std::string_view apple_suffix = "_apple_live_reference.txt";

std::string_view display_name(ReferenceKind kind) { return kind == ReferenceKind::Human ? "Human" : "HistoricalSameStem"; }

// Expects the form lower_extension produces: lower case and without the dot. A missing extension
// is not audio.
bool is_audio_extension(std::optional<std::string> const& extension)
{
    return extension && (*extension == "wav" || *extension == "m4a" || *extension == "mp3");
}

// Follows symbolic links and turns a lookup error into false, so a file that cannot be examined
// counts as absent.
bool regular_file(fs::path const& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// One open directory, walked by descriptor so that a directory swapped for a
// link after it was listed cannot take the walk elsewhere.
Result<void> walk_fd(UniqueFd directory, fs::path const& display, std::size_t depth, std::vector<fs::path>& found)
{
    // The starting directory has depth 0, so directories at exactly the limit are still read and
    // the first one below it fails the walk.
    if (depth > corpus_walk_depth_limit)
        return err(ErrorKind::too_large, "corpus tree too deep: {}", display.string());
    // fdopendir takes over the descriptor only on success. Until the release below, the UniqueFd
    // still closes it on the failure path; afterwards DirCloser does, and closing it twice could
    // hit an unrelated descriptor.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(directory.get()));
    if (!dir)
        return errno_error(fmt::format("read corpus directory {}", display.string()), errno);
    (void)directory.release(); // the DIR owns it now
    int const fd = ::dirfd(dir.get());
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it has to be cleared before each call.
        errno = 0;
        auto const* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return errno_error(fmt::format("read corpus directory {}", display.string()), errno);
            break;
        }
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    // Directory order is arbitrary; sorting makes the walk, and therefore which error is met
    // first, repeatable.
    std::ranges::sort(names);
    for (auto const& name : names) {
        struct stat st { };
        // Looks at the entry itself and not at a link's target. A symbolic link is then neither a
        // directory nor a regular file and is passed over.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno_error(fmt::format("read corpus directory {}", (display / name).string()), errno);
        if (S_ISDIR(st.st_mode)) {
            // Opens relative to the listed directory. Should the entry have become a link since
            // fstatat, O_NOFOLLOW makes the open fail, which ends the walk with an error.
            int const child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                return errno_error(fmt::format("read corpus directory {}", (display / name).string()), errno);
            // The parent stays open during the recursion, so one descriptor is held per level and
            // the depth limit also bounds their number.
            TRY(walk_fd(UniqueFd(child), display / name, depth + 1, found));
        } else if (S_ISREG(st.st_mode)) {
            auto path = display / name;
            if (is_audio_extension(lower_extension(path)))
                found.push_back(std::move(path));
        }
    }
    return {};
}

// The accepted human reference of one instance: its path and text.
Result<std::optional<std::pair<fs::path, std::string>>> human_reference(fs::path const& audio)
{
    std::optional<std::pair<fs::path, std::string>> accepted;
    // Tries both suffixes. A missing file is normal, but an unreadable, non-UTF-8 or blank one is
    // an error, so a damaged reference never passes as an unpaired recording.
    for (auto const suffix : human_suffixes) {
        auto path = reference_path(audio, suffix);
        if (!path)
            continue;
        auto text = read_file_bounded(*path, corpus_reference_read_limit);
        if (!text) {
            if (text.error().is_not_found())
                continue;
            return err(std::move(text.error()).context("cannot read human reference"));
        }
        if (!is_valid_utf8(*text))
            return err(Error("stream did not contain valid UTF-8", ErrorKind::invalid_argument).context("cannot read human reference"));
        if (is_blank(*text))
            return err(ErrorKind::invalid_argument, "empty human reference");
        // Two reference files may coexist only with identical text; the path of the later suffix
        // is then the one kept.
        if (accepted && accepted->second != *text)
            return err(ErrorKind::invalid_argument, "conflicting adjacent human references");
        accepted = std::pair { std::move(*path), std::move(*text) };
    }
    return accepted;
}

// Counts per file found, before duplicates are merged, unlike the distinct totals in the census.
struct InstanceCounters {
    std::uint64_t human { 0 };
    std::uint64_t historical { 0 };
    std::uint64_t apple { 0 };
};

// Folds one file into the entry for its audio digest. The entry keeps the path of the first file
// seen, while the Apple flag and the reference may come from any duplicate.
Result<void> merge_clip(std::map<std::string, Clip>& distinct, Clip clip)
{
    // Passes the clip as an lvalue, so it is copied and remains usable below when the digest
    // already exists.
    auto [it, inserted] = distinct.try_emplace(clip.audio_sha256, clip);
    if (inserted)
        return {};
    auto& stored = it->second;
    stored.apple_referenced = stored.apple_referenced || clip.apple_referenced;
    if (!clip.reference)
        return {};
    if (!stored.reference) {
        stored.reference = std::move(clip.reference);
        return {};
    }
    // Only references of the same kind must agree; a human and a historical text for the same
    // audio may differ.
    if (stored.reference->kind == clip.reference->kind && stored.reference->sha256 != clip.reference->sha256)
        return err(ErrorKind::invalid_argument, "duplicate audio hash has conflicting {} reference hashes", display_name(clip.reference->kind));
    // The kind with the lower enum value wins, so the preference depends on the declaration order
    // of ReferenceKind.
    if (clip.reference->kind < stored.reference->kind)
        stored.reference = std::move(clip.reference);
    return {};
}

// The lease kept for one root: taken on the read root, kept while the root
// and the leased store overlap.
Result<std::optional<audio::LeasedAudioPath>> root_lease(fs::path const& read_root)
{
    // A not-found error means there is nothing to lease and gives an empty result; other errors
    // stop discovery.
    auto leased = audio::AudioReadLease::acquire_for_path(read_root, read_root);
    if (!leased) {
        if (leased.error().is_not_found())
            return std::optional<audio::LeasedAudioPath> {};
        return err(std::move(leased.error()).context("acquire corpus audio input lease"));
    }
    if (!leased->lease)
        return std::optional<audio::LeasedAudioPath> {};
    return std::optional<audio::LeasedAudioPath>(std::move(*leased));
}

} // namespace

// Returns the extension in lower case without its dot: "a.WAV" gives "wav". A name with no
// extension, or ending in a bare dot, gives nothing.
std::optional<std::string> lower_extension(fs::path const& path)
{
    auto const extension = path.extension().string();
    if (extension.size() < 2 || !is_valid_utf8(extension))
        return std::nullopt;
    return ascii_lower(std::string_view(extension).substr(1));
}

// Builds the path only and does not check that the file exists. For "dir/take1.wav" and ".txt" the
// result is "dir/take1.txt"; a path without a parent directory gives nothing.
std::optional<fs::path> reference_path(fs::path const& audio, std::string_view suffix)
{
    auto const stem = audio.stem().string();
    if (stem.empty() || !is_valid_utf8(stem) || !audio.has_parent_path())
        return std::nullopt;
    return audio.parent_path() / (stem + std::string(suffix));
}

// Uses the first 16 characters of the digest, so the id carries no file name but is a shortened,
// not a full, identity.
std::string opaque_id(std::string_view digest) { return fmt::format("audio-{}", digest.substr(0, 16)); }

// Resolves links first, then opens the final name beneath its real directory and hashes that same
// descriptor, so the type check and the digest concern one file.
Result<std::string> sha256_file(fs::path const& path)
{
    auto const context = fmt::format("open input {}", path.string());
    std::error_code ec;
    auto const canonical = fs::canonical(path, ec);
    if (ec)
        return err(Error::from_errno(path.string(), ec.value()).context(context));
    auto directory = TRY_CONTEXT(util::open_root_dir(canonical.parent_path()), "{}", context);
    // O_NONBLOCK keeps the open from hanging on a FIFO; the regular-file check that follows then
    // rejects it.
    auto fd = TRY_CONTEXT(util::open_beneath(directory.get(), canonical.filename(), O_RDONLY | O_NONBLOCK), "{}", context);
    TRY_CONTEXT(require_regular_file(fd.get(), path.string()), "{}", context);
    return sha256_hex_of_fd(fd.get(), path.string(), hash_chunk);
}

// A missing file is a valid answer, recorded as exists = false with no digest. A file that exists
// but cannot be hashed is an error.
Result<FileFingerprint> fingerprint_file(std::string label, fs::path const& path)
{
    FileFingerprint out { std::move(label), regular_file(path), std::nullopt };
    if (out.exists)
        out.sha256 = TRY(sha256_file(path));
    return out;
}

// Creates the parent directory if needed and replaces the target through a temporary file. A bare
// file name is written to the current directory.
Result<void> atomic_write_private(fs::path const& path, std::string_view bytes)
{
    auto const directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    TRY(create_private_directories(directory));
    auto const name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name))
        return err(ErrorKind::invalid_argument, "report path has no UTF-8 filename");
    AtomicWrite how;
    how.mode = 0600;
    how.exact_mode = true;
    // The process id keeps two processes from sharing a temporary name: process 4242 writing
    // "report.json" uses ".report.json.tmp-4242".
    how.temp_name = fmt::format(".{}.tmp-{}", name, ::getpid());
    return replace_file_atomic(directory / name, bytes, how);
}

Result<void> make_private_directory(fs::path const& path)
{
    if (::chmod(path.c_str(), 0700) != 0)
        return errno_error(fmt::format("set private report directory permissions {}", path.string()), errno);
    return {};
}

// The starting directory may be reached through a link, as this open has no O_NOFOLLOW; links
// below it are not followed.
Result<void> walk_audio(fs::path const& directory, std::vector<fs::path>& found)
{
    int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno_error(fmt::format("read corpus directory {}", directory.string()), errno);
    return walk_fd(UniqueFd(fd), directory, 0, found);
}

Result<Discovery> discover_corpus(std::vector<fs::path> const& roots, ReferencePolicy policy, std::optional<std::size_t> max_recordings)
{
    return discover_corpus_with_read_root(roots, policy, max_recordings, config::config_dir());
}

// Runs in two phases: walk the roots while collecting paths and leases, then hash, pair and merge
// the files into distinct clips. An error at any point abandons the whole discovery, so a census
// is never partial.
Result<Discovery> discover_corpus_with_read_root(std::vector<fs::path> const& roots, ReferencePolicy policy,
    std::optional<std::size_t> max_recordings, fs::path const& read_root)
{
    if (roots.empty())
        return err(ErrorKind::invalid_argument, "at least one corpus root is required");
    Discovery out;
    std::vector<fs::path> found;
    for (auto const& root : roots) {
        // Taken before the walk, so the lease is already held while files are being listed.
        auto leased = TRY(root_lease(read_root));
        std::error_code ec;
        auto const canonical = fs::canonical(root, ec);
        if (ec)
            return err(Error::from_errno(root.string(), ec.value()).context("resolve corpus root"));
        // Drops the lease when neither path contains the other, since this root then cannot reach
        // the leased store.
        if (leased && !util::path_starts_with(canonical, leased->path) && !util::path_starts_with(leased->path, canonical))
            leased.reset();
        if (!fs::is_directory(canonical, ec))
            return err(ErrorKind::invalid_argument, "corpus root is not a directory: {}", canonical.string());
        // Marks where this root's files begin in the shared list, so the check below looks at them
        // alone.
        auto const before = found.size();
        TRY(walk_audio(canonical, found));
        if (!leased)
            continue;
        // A root inside the leased store keeps its lease even if no audio was found. A root that
        // merely contains the store keeps it only if a found file lies in the store; otherwise the
        // lease ends with this iteration.
        bool keep = util::path_starts_with(canonical, leased->path);
        for (auto i = before; !keep && i < found.size(); ++i)
            keep = util::path_starts_with(found[i], leased->path);
        // The leases move into the result, so they last as long as the caller holds the Discovery
        // or a copy of the pointer.
        if (keep)
            out.leases.push_back(std::make_shared<audio::AudioReadLease>(std::move(*leased->lease)));
    }
    // Sorting across all roots makes the first path of a duplicate independent of root order.
    // Overlapping roots list the same file twice, and it then counts as a duplicate instance.
    std::ranges::sort(found);

    auto& census = out.census;
    InstanceCounters counters;
    std::map<std::string, Clip> distinct;
    for (auto const& path : found) {
        census.format_instances[lower_extension(path).value_or("unknown")] += 1;
        auto digest = TRY(sha256_file(path));
        Clip clip { path, std::move(digest), std::nullopt, false };
        auto human = TRY(human_reference(path));
        auto const historical = reference_path(path, ".txt");
        // Looked up and counted under either policy; the policy decides only whether the file may
        // serve as a reference.
        bool const has_historical = historical && regular_file(*historical);
        auto const apple = reference_path(path, apple_suffix);
        clip.apple_referenced = apple && regular_file(*apple);
        counters.human += human ? 1 : 0;
        counters.historical += has_historical ? 1 : 0;
        counters.apple += clip.apple_referenced ? 1 : 0;
        // Hashes the text already validated instead of reopening the file, so digest and checks
        // cover the same bytes.
        if (human)
            clip.reference = Reference { human->first, sha256_hex(human->second), ReferenceKind::Human };
        else if (has_historical && policy == ReferencePolicy::HumanAndHistorical) {
            auto digest = TRY(sha256_file(*historical));
            clip.reference = Reference { *historical, std::move(digest), ReferenceKind::HistoricalSameStem };
        }
        TRY(merge_clip(distinct, std::move(clip)));
    }

    census.generated_at = corpus_timestamp();
    census.root_count = roots.size();
    census.discovered_audio_instances = found.size();
    census.distinct_audio = distinct.size();
    // Files beyond the first for each digest: 10 files with 7 distinct digests give 3.
    census.duplicate_instances = found.size() > distinct.size() ? found.size() - distinct.size() : 0;
    census.human_reference_instances = counters.human;
    census.historical_reference_instances = counters.historical;
    census.apple_reference_instances = counters.apple;
    census.reference_policy = std::string(report_name(policy));
    // Going by digest makes a capped selection depend on audio content and not on file names or
    // locations.
    for (auto& [digest, clip] : distinct) { // ascending digest
        census.distinct_apple_referenced += clip.apple_referenced ? 1 : 0;
        if (!clip.reference) {
            ++census.distinct_unpaired;
            continue;
        }
        (clip.reference->kind == ReferenceKind::Human ? census.distinct_human_paired : census.distinct_historical_paired) += 1;
        // The cap limits the selected clips but not the counts: with 5 paired recordings and a
        // limit of 2, the census still reports 5 paired and 2 selected. A limit of 0 selects none.
        if (!max_recordings || out.clips.size() < *max_recordings)
            out.clips.push_back(std::move(clip));
    }
    census.selected_distinct = out.clips.size();
    return out;
}

Result<void> run_census(Census const& args)
{
    // Passes no cap, so each paired recording is selected. The result also owns the leases, which
    // stay held until this function returns.
    auto found = TRY(discover_corpus(args.roots, args.include_historical ? ReferencePolicy::HumanAndHistorical : ReferencePolicy::Human,
        std::nullopt));
    auto const& c = found.census;
    TRY(atomic_write_private(args.out, write_census(c)));
    std::vector<std::string> formats;
    for (auto const& [format, n] : c.format_instances)
        formats.push_back(fmt::format("{}={}", format, n));
    auto const md = fmt::format("# Palavo corpus census\n\n"
                                "- Audio instances: {}\n- Distinct audio: {}\n- Duplicate instances: {}\n- Formats: {}\n"
                                "- Human-paired distinct: {}\n- Historical-paired distinct: {}\n- Apple-referenced distinct: {}\n"
                                "- Unpaired distinct: {}\n- Selected distinct: {}\n- Reference policy: `{}`\n"
                                "- Source paths or filenames emitted: no\n- Transcript bodies emitted: no\n",
        c.discovered_audio_instances, c.distinct_audio, c.duplicate_instances, fmt::join(formats, ", "), c.distinct_human_paired,
        c.distinct_historical_paired, c.distinct_apple_referenced, c.distinct_unpaired, c.selected_distinct, c.reference_policy);
    // The Markdown goes beside the main report with only the extension changed: "census.json"
    // leads to "census.md". It is written second, so if that fails the main report is already in
    // place.
    auto md_path = args.out;
    md_path.replace_extension("md");
    TRY(atomic_write_private(md_path, md));
    return write_stdout(fmt::format("corpus census: instances={} distinct={} selected={} report={}\n", c.discovered_audio_instances,
        c.distinct_audio, c.selected_distinct, args.out.string()));
}

} // namespace palavo::cli
