/*
 * Keeps the audio of a finished take in several places while leaving the source file alone. The
 * source is opened once and pinned by descriptor; from it come the daily archive entry, then
 * sessions/<id>.wav by hard link or copy, then a truth card beside that file, and for a spoken
 * take the last_session.wav aliases. Failures along the way are gathered as notes, so one broken
 * destination does not stop the others. New names are staged under a temporary name and renamed
 * into place, all relative to open directory descriptors. The awaitable entry points run this
 * blocking work on a worker and report failure only through the log.
 */
#include <palavo/take_stop/session_audio_retention.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/take_truth/truth_files.h>

#include <fmt/ranges.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace palavo::controller {

namespace {

constexpr std::string_view log_target = "palavo::controller";
constexpr std::string_view stopping_suffix = ":stopping";
// O_DIRECTORY makes the open fail on anything that is not a directory, so each step of the parent
// walk ends on a real folder.
constexpr int directory_flags = O_RDONLY | O_DIRECTORY;

namespace da = state::daily_archive;

// Serialises the three alias steps of takes that finish together.
std::mutex alias_publication;

// The random part keeps takes that finish together from staging under the same name. The name is
// used in the target's own directory, so the later rename stays within one file system.
std::string temporary_name() { return fmt::format(".retain-{}.tmp", Uuid::v4().to_string()); }

// Both names are relative to the same open directory. A rename replaces an existing target in one
// step, so a reader finds either the old file or the new one, not a gap between them.
Result<void> rename_at(int directory, std::string const& from, std::string const& to)
{
    if (::renameat(directory, from.c_str(), directory, to.c_str()) != 0)
        return err(os_error(errno, fmt::format("rename {} to {}", from, to)));
    return {};
}

// Flushing a file does not make its directory entry durable. This flush does that for names just
// linked or renamed, so it has to come after the rename.
Result<void> flush_directory(int directory)
{
    if (::fsync(directory) != 0)
        return err(os_error(errno, "flush retention folder"));
    return {};
}

// Removes a temporary name after a failure; a removal that fails too is added to the error.
Error cleaned_up(int directory, std::string const& name, Error error)
{
    // A name that is already gone counts as cleaned up. The original error is what is returned in
    // either case; a failed removal only adds context to it.
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT)
        error.context(fmt::format("retention temporary cleanup failed: {}", os_error(errno, fmt::format("remove {}", name))));
    return error;
}

// The source, opened through descriptors that never follow a link.
struct Source {
    // Kept open next to the file because a hard link is made from a directory and a name, not from
    // the file descriptor.
    UniqueFd directory;
    std::string leaf;
    UniqueFd file;
    // Device and inode of the opened file. It lets a later step tell whether a name still leads to
    // the same file.
    da::Identity identity;
};

Result<Source> open_source(fs::path const& audio_path)
{
    auto opened = [&]() -> Result<Source> {
        auto parent = TRY(open_retention_parent(audio_path));
        // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO with no
        // writer. The type check further down then refuses it.
        auto file = TRY(open_retention_entry(parent.directory.get(), parent.leaf, O_RDONLY | O_NONBLOCK));
        return Source { std::move(parent.directory), std::move(parent.leaf), std::move(file), {} };
    }();
    if (!opened)
        return err(std::move(opened.error()).context(fmt::format("audio retention source {} refused", audio_path.string())));
    struct stat st {};
    // Asks the descriptor and not the path, so that type and identity belong to the file actually
    // opened even if the name has been changed since.
    if (::fstat(opened->file.get(), &st) != 0)
        return err(os_error(errno, "stat audio retention source"));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "audio retention source is not a regular file");
    // Filled in last, so a Source that reaches a caller has passed the regular file check and
    // carries a real identity.
    opened->identity = { st.st_dev, st.st_ino };
    return opened;
}

// The configuration directory is the system's own: a link on the way to it
// (a linked home folder) is resolved once, and from there every component is
// opened without following links, so a folder swapped in later is refused.
Result<UniqueFd> open_config_directory(fs::path const& config_dir)
{
    std::error_code ec;
    auto absolute = fs::absolute(config_dir, ec);
    // Only the parent is resolved, so it must exist; the last component keeps its given name. For
    // /home/u/conf, links in /home/u are resolved and "conf" is opened afterwards as it stands.
    // When making the path absolute has failed, canonical is not called, because its success would
    // clear the first error.
    auto parent = ec ? fs::path() : fs::canonical(absolute.parent_path(), ec);
    if (ec)
        return err(Error(fmt::format("resolve configuration directory {}: {}", config_dir.string(), ec.message())));
    auto opened = TRY(open_retention_parent(parent / absolute.filename()));
    return retention_subdirectory(opened.directory.get(), opened.leaf);
}

// The hard link of the open source as `target` in `sessions`; false when the
// file system refused it (or the name no longer is the open source).
Result<bool> link_session_audio(Source const& source, int sessions, std::string const& target)
{
    // Works in three steps: link the source under a temporary name, prove that the link is the
    // pinned file, then rename it over the target. Leaving at any step short of a completed rename
    // returns false, which sends the caller to the copy.
    auto temp = temporary_name();
    // With flags 0 a symbolic link in the last component is not followed. A source on another file
    // system fails here, as hard links cannot cross that border.
    if (::linkat(source.directory.get(), source.leaf.c_str(), sessions, temp.c_str(), 0) != 0)
        return false;
    // linkat went by name, and the name may have been pointed at another file after the source was
    // opened. Comparing the identity of the new link with the pinned one catches that before the
    // target is touched.
    auto linked = open_retention_entry(sessions, temp, O_RDONLY | O_NONBLOCK);
    bool same = false;
    if (linked) {
        auto identity = da::identity(linked->get());
        same = identity && *identity == source.identity;
    }
    if (same) {
        da::fault_point("session audio linked");
        if (::renameat(sessions, temp.c_str(), sessions, target.c_str()) == 0)
            return true;
    }
    (void)::unlinkat(sessions, temp.c_str(), 0);
    return false;
}

Result<void> copy_session_audio(Source const& source, int sessions, std::string const& target)
{
    auto temp = temporary_name();
    // O_EXCL refuses a name that already exists, so the copy goes into a file created by this call
    // and cannot overwrite another.
    auto file = TRY(open_retention_entry(sessions, temp, O_WRONLY | O_CREAT | O_EXCL));
    auto copied = [&]() -> Result<void> {
        // Reads from the pinned descriptor, so the bytes come from the file that was opened at the
        // start, whatever its name leads to by now.
        TRY_CONTEXT(copy_from_start(source.file.get(), file.get()), "copy pinned source");
        // The data must be on disk before the rename. In the other order a crash could leave the
        // final name on a file with missing content.
        if (::fsync(file.get()) != 0)
            return err(os_error(errno, "flush session audio copy"));
        da::fault_point("session audio copied");
        return rename_at(sessions, temp, target);
    }();
    // Covers a failed copy, flush or rename alike, since all three leave the temporary file
    // behind.
    if (!copied)
        return err(cleaned_up(sessions, temp, std::move(copied.error())));
    return {};
}

Result<void> retain_session_audio_at(Source const& source, int sessions, std::string const& target, fs::path const& display)
{
    // The link costs no extra space and no data copying, so it is tried first. False is not an
    // error here; it only selects the copy. The display path is used for the log line alone.
    if (!TRY(link_session_audio(source, sessions, target))) {
        log::warn(log_target, "audio hardlink unavailable; copying pinned source target={}", display.string());
        TRY(copy_session_audio(source, sessions, target));
    }
    da::fault_point("session audio placed");
    // A failure here is reported as failed retention although the target name is already in place,
    // because its survival of a crash is not assured.
    return flush_directory(sessions);
}

Result<void> replace_with_symlink(int directory, std::string const& link_target, std::string const& name)
{
    // symlinkat cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the alias. The link text is stored as given; a relative one is read from the
    // folder that holds the link.
    auto temp = temporary_name();
    if (::symlinkat(link_target.c_str(), directory, temp.c_str()) != 0)
        return err(os_error(errno, fmt::format("create link {}", temp)));
    da::fault_point("latest alias staged");
    if (auto renamed = rename_at(directory, temp, name); !renamed)
        return err(cleaned_up(directory, temp, std::move(renamed.error())));
    return {};
}

// Moves a truth alias that is not ours out of the way: a link goes, a regular
// file (a card someone put there) is kept under a ".stale.json" name.
Result<void> clear_truth_alias(int config, std::string const& name)
{
    struct stat st {};
    // Looks at the alias itself and not at what it points to, so a link whose target has gone is
    // still found and cleared.
    if (::fstatat(config, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return err(os_error(errno, fmt::format("stat {}", name)));
    }
    if (S_ISLNK(st.st_mode)) {
        // If the link disappears between the stat and this call, the wanted state is reached
        // anyway, so ENOENT is accepted.
        if (::unlinkat(config, name.c_str(), 0) != 0 && errno != ENOENT)
            return err(os_error(errno, fmt::format("remove {}", name)));
        return {};
    }
    // A directory or other special entry under this name is refused and left where it is.
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "latest truth alias is not a regular file or symlink");
    auto stale = fmt::format("last_session.wav.truth.{}.stale.json", Uuid::v4().to_string());
    // RENAME_NOREPLACE together with the random part of the name makes sure that a card moved
    // aside does not overwrite one kept earlier.
    if (::renameat2(config, name.c_str(), config, stale.c_str(), RENAME_NOREPLACE) != 0)
        return err(os_error(errno, fmt::format("move {} aside", name)));
    log::info(log_target, "preserved previous latest truth card as {}", stale);
    return {};
}

Result<void> publish_latest_capture(int config, std::string const& id, bool observer)
{
    // Held over the wav alias, the truth alias and the flush. Without it two takes could
    // interleave and leave the wav of one beside the card of the other. It covers this process
    // only.
    std::lock_guard lock(alias_publication);
    // The target is relative to the folder holding the alias: for id "abc" the link text is
    // "sessions/abc.wav".
    TRY(replace_with_symlink(config, fmt::format("sessions/{}.wav", id), "last_session.wav"));
    auto truth = [&]() -> Result<void> {
        std::string const alias = "last_session.wav.truth.json";
        // Runs before the new link is made, because the rename in replace_with_symlink would
        // overwrite a regular file without keeping it. It also runs when there is no card, so that
        // an older take's card does not stay beside the new wav.
        TRY(clear_truth_alias(config, alias));
        if (observer)
            TRY(replace_with_symlink(config, fmt::format("sessions/{}.wav.truth.json", id), alias));
        else
            log::info(log_target, "latest truth alias cleared; this capture has no observer card");
        return {};
    }();
    if (!truth)
        return err(std::move(truth.error()).context("latest truth alias was not published for this capture; wav alias already names it"));
    return flush_directory(config);
}

// Lets the daily archive ask for a truth card once it knows the path of its transcript, without
// knowing the take's truth itself.
class TakeTruthWriter final : public state::TruthCardWriter {
public:
    explicit TakeTruthWriter(take_truth::TakeTruth const& truth)
        : m_truth(truth)
    {
    }
    Result<fs::path> write_truth_sidecar(fs::path const& transcript_path) const override
    {
        return take_truth::write_truth_sidecar(transcript_path, m_truth);
    }

private:
    // Held by reference, so the truth must outlive the writer. The retention code creates the
    // writer on its stack and uses it within the same call.
    take_truth::TakeTruth const& m_truth;
};

// Committed text made only of blanks counts as not spoken. Such a take is still archived and
// retained, but it neither moves the latest aliases nor yields a transcript path.
bool is_spoken(state::SessionTranscriptArchive const& archive)
{
    return archive.which == state::SessionTranscriptArchive::Case::Committed && !trim(archive.text).empty();
}

} // namespace

bool valid_session_audio_id(std::string_view id) { return state::retention::valid_id(id); }

std::optional<std::string> retainable_session_id(std::string_view id)
{
    // Removes one suffix at most: "abc:stopping" becomes "abc", while "abc:stopping:stopping"
    // becomes "abc:stopping" and must pass the check in that form. The view is a copy, so the
    // caller's id is unchanged.
    if (id.ends_with(stopping_suffix))
        id.remove_suffix(stopping_suffix.size());
    if (!valid_session_audio_id(id))
        return std::nullopt;
    return std::string(id);
}

// Only builds the path and does not look at the disk. The id is checked before it becomes part of
// a file name, and a suffix is not stripped here, so callers pass the result of
// retainable_session_id.
std::optional<fs::path> session_audio_path(fs::path const& config_dir, std::string_view id)
{
    if (!valid_session_audio_id(id))
        return std::nullopt;
    return config_dir / "sessions" / fmt::format("{}.wav", id);
}

// Leaves the time unset, in which case retention uses the local time at the moment the take is
// archived.
RetentionTarget RetentionTarget::process() { return { config::config_dir(), std::nullopt, nullptr }; }

Result<UniqueFd> open_retention_entry(int directory, std::string_view name, int flags)
{
    // Checked before the open because a name holding a slash could lead out of the given
    // directory.
    if (!da::is_plain_name(name))
        return err(ErrorKind::invalid_argument, "audio retention requires one safe component");
    return da::open_at(directory, name, flags);
}

Result<UniqueFd> retention_subdirectory(int directory, std::string_view name)
{
    if (!da::is_plain_name(name))
        return err(ErrorKind::invalid_argument, "audio retention requires one safe component");
    return da::subdir(directory, name);
}

// Opens the folder above the leaf one component at a time. For /a/b/take.wav it opens "/", then
// "a", then "b", and returns the descriptor of "b" with the leaf "take.wav".
Result<da::Parent> open_retention_parent(fs::path const& path)
{
    // Checked on the path as given, because fs::absolute puts the current folder in front but does
    // not remove parent steps.
    for (auto const& part : path)
        if (part == "..")
            return err(ErrorKind::invalid_argument, "audio retention refuses parent traversal");
    auto leaf = path.filename().string();
    if (!da::is_plain_name(leaf))
        return err(ErrorKind::invalid_argument, "audio retention requires a leaf");
    std::error_code ec;
    // A bare file name has an empty parent, which stands for the current folder.
    auto parent = path.parent_path().empty() ? fs::current_path(ec) : fs::absolute(path.parent_path(), ec);
    if (ec)
        return err(Error(fmt::format("resolve retention parent: {}", ec.message())));
    // Not canonicalised: resolving links first would let a linked folder stand
    // in for the real one. Every component is opened without following links.
    for (auto const& part : parent.relative_path())
        if (!da::is_plain_name(part.string()))
            return err(ErrorKind::invalid_argument, "audio retention parent is not absolute and normalized");
    int root = ::open("/", directory_flags | O_CLOEXEC);
    if (root < 0)
        return err(os_error(errno, "open /"));
    UniqueFd current(root);
    // Each component is opened relative to the one before it, so a folder renamed or swapped
    // higher up cannot redirect the rest of the walk.
    for (auto const& part : parent.relative_path())
        current = TRY(open_retention_entry(current.get(), part.string(), directory_flags));
    return da::Parent { std::move(current), std::move(leaf) };
}

Result<void> retain_owned_session_audio_linked(RetentionTarget const& target, std::string_view session_id,
    fs::path const& audio_path, state::SessionTranscriptArchive const& archive, take_truth::TakeTruth const& truth,
    state::retention::CaptureLease* lease, std::optional<fs::path>& archived_transcript)
{
    // Cleared first, so that a path left by an earlier call cannot be taken for the result of this
    // one.
    archived_transcript.reset();
    bool const spoken = is_spoken(archive);
    // Holds failures that do not stop the work. One note is enough to make the final result an
    // error, even if other destinations succeeded.
    std::vector<std::string> notes;
    std::optional<fs::path> session_audio;
    std::optional<fs::path> session_truth;
    std::optional<state::ArchivedTake> archived;

    auto const id = retainable_session_id(session_id);
    auto retained = [&]() -> Result<void> {
        // Refused inside the lambda and not by an early return from the function, so the lease
        // handling below still runs.
        if (!id)
            return err(ErrorKind::invalid_argument, "audio retention refused: missing or unsafe session id");
        auto source = TRY(open_source(audio_path));
        // A configuration directory that cannot be opened still lets the daily archive run.
        auto config = open_config_directory(target.config_dir);
        // The configuration error is carried on in this result and reported when the session audio
        // is placed, after the daily archive has had its turn.
        Result<UniqueFd> sessions = config ? retention_subdirectory(config->get(), "sessions") : err(config.error());

        TakeTruthWriter writer(truth);
        state::ArchiveContext context { target.config_dir, target.now.value_or(state::LocalDateTime::now()), target.encoder };
        // Reads from the same pinned descriptor as the later link or copy.
        archived = state::archive_session_take(context, source.file.get(), archive, &writer);
        if (!archived)
            notes.emplace_back("daily audio archive failed");
        da::fault_point("session audio archived");

        auto const audio = session_audio_path(target.config_dir, *id);
        if (!audio)
            return err(ErrorKind::invalid_argument, "audio retention refused: unsafe session id");
        auto const leaf = audio->filename().string();
        auto placed = sessions ? retain_session_audio_at(source, sessions->get(), leaf, *audio) : err(sessions.error());
        if (!placed) {
            notes.push_back(fmt::format("{}: {}", audio->string(), placed.error()));
            log::warn(log_target, "session observer was not written for {} because session audio was not retained; source preserved",
                audio->string());
        } else {
            session_audio = *audio;
            log::info(log_target, "session audio retained as link for {}", audio->string());
            // A card that cannot be written is logged but not added to the notes: the audio is
            // what counts, and the aliases are then published without a card.
            auto card = take_truth::write_truth_sidecar_at(sessions->get(), leaf, truth);
            if (card) {
                session_truth = audio->parent_path() / card->filename();
                log::info(log_target, "session observer retained as {}", session_truth->string());
            } else {
                log::warn(log_target, "session observer was not written for {} (audio preserved): {}", audio->string(), card.error());
            }
            da::fault_point("session truth written");
            if (spoken) {
                auto const alias = target.config_dir / "last_session.wav";
                // config is open at this point, because the audio can only have been placed
                // through the sessions folder, which was opened from it.
                auto published = publish_latest_capture(config->get(), *id, session_truth.has_value());
                if (published)
                    log::info(log_target, "last spoken take alias updated for {}", alias.string());
                else
                    notes.push_back(fmt::format("{}: {}", alias.string(), published.error()));
            }
        }
        if (spoken && archived) {
            auto transcript = archived->audio;
            transcript.replace_extension("txt");
            // The transcript path is the archived audio's path with its extension changed to txt,
            // and it is handed out only if that file exists. It is set before the notes are
            // judged, so a caller can receive it together with an error.
            if (auto present = path_present(transcript); present && *present)
                archived_transcript = std::move(transcript);
        }
        if (!notes.empty())
            return err(ErrorKind::io, "audio retention failed (source {} preserved): {}", audio_path.string(), fmt::join(notes, "; "));
        return {};
    }();

    // Runs for success and failure alike. A failed retention is protected for a retry before the
    // files are recorded.
    if (lease) {
        if (!retained)
            lease->protect_retry();
        // The source is listed in every case; the others only as far as they were really made, so
        // the receipt after a partial failure names what exists.
        std::vector<fs::path> owned { audio_path };
        if (session_audio)
            owned.push_back(*session_audio);
        if (archived)
            owned.push_back(archived->audio);
        if (session_truth)
            owned.push_back(*session_truth);
        if (archived && archived->truth)
            owned.push_back(*archived->truth);
        // A refused receipt makes the whole call fail, even when all files are in place, and its
        // error takes the place of the earlier result.
        if (auto recorded = lease->record(owned, false); !recorded) {
            lease->protect_retry();
            return err(std::move(recorded.error()).context("audio ownership receipt refused; source preserved"));
        }
    }
    return retained;
}

Result<void> retain_owned_session_audio(RetentionTarget const& target, std::string_view session_id, fs::path const& audio_path,
    state::SessionTranscriptArchive const& archive, take_truth::TakeTruth const& truth, state::retention::CaptureLease* lease)
{
    std::optional<fs::path> ignored;
    return retain_owned_session_audio_linked(target, session_id, audio_path, archive, truth, lease, ignored);
}

boost::asio::awaitable<std::optional<fs::path>> retain_session_audio_with_lease(runtime::RuntimeHandle runtime,
    RetentionTarget target, std::shared_ptr<state::retention::CaptureLease> lease, std::string session_id, fs::path audio_path,
    state::SessionTranscriptArchive archive, take_truth::TakeTruth truth)
{
    // Linking, copying and flushing block, so they run on a worker. The arguments are moved into
    // the job, which therefore does not depend on this coroutine's frame; the lambda is mutable so
    // that it can move the lease out again.
    auto job = runtime.spawn_blocking([target = std::move(target), lease = std::move(lease), session_id = std::move(session_id),
                                          audio_path = std::move(audio_path), archive = std::move(archive),
                                          truth = std::move(truth)]() mutable -> Result<std::optional<fs::path>> {
        // Let go here, not whenever the job itself is dropped: the last holder writes the receipt.
        auto held = std::move(lease);
        std::optional<fs::path> transcript;
        // An error leaves here without the transcript, even if the path was already filled in.
        TRY(retain_owned_session_audio_linked(target, session_id, audio_path, archive, truth, held.get(), transcript));
        return transcript;
    });
    // Three failures are told apart only in the log: the job could not start, the job did not end
    // properly, or retention itself failed. The caller gets an empty result for each, the same as
    // for a take without a transcript.
    if (!job) {
        log::warn(log_target, "audio retention worker failed; source preserved: {}", job.error().message);
        co_return std::nullopt;
    }
    auto joined = co_await job->join();
    if (!joined) {
        log::warn(log_target, "audio retention worker failed; source preserved: {}", joined.error().text);
        co_return std::nullopt;
    }
    if (!*joined) {
        log::warn(log_target, "{}", joined->error());
        co_return std::nullopt;
    }
    co_return std::move(**joined);
}

boost::asio::awaitable<std::optional<fs::path>> retain_session_audio(runtime::RuntimeHandle runtime, RetentionTarget target,
    std::string session_id, fs::path audio_path, state::SessionTranscriptArchive archive, take_truth::TakeTruth truth)
{
    // Stays null for an id that cannot be retained. The retention call then refuses that id
    // itself, so the reason reaches the log.
    std::shared_ptr<state::retention::CaptureLease> lease;
    if (auto id = retainable_session_id(session_id))
        lease = state::retention::capture(target.config_dir, *id);
    co_return co_await retain_session_audio_with_lease(std::move(runtime), std::move(target), std::move(lease), std::move(session_id),
        std::move(audio_path), std::move(archive), std::move(truth));
}

} // namespace palavo::controller
