/*
 * Transcribes recorded files again, locally or through the cloud, and cuts short word clips out of
 * a session's audio. A session id is resolved to a file under the config folder's "sessions",
 * either the session's own WAV or the file its source reference names. Both operations run as
 * blocking-pool jobs and hold an audio read lease while they work on the file. A clip is checked
 * against the session's journal, when there is one, before it is sliced and written to a private
 * folder.
 */
#include "capture/file_pass.h"
#include "frame/blocking_pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/audio/audio_read_lease.h>
#include <palavo/audio/wav.h>
#include <palavo/base/code_points.h>
#include <palavo/base/fs.h>
#include <palavo/base/guarded.h>
#include <palavo/base/log.h>
#include <palavo/base/utf8.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/speech/cloud_transcription.h>
#include <palavo/stt_engines/engines.h>

namespace palavo::bridge::capture {

namespace {

constexpr std::string_view log_target = "palavo::bridge::capture";
// 16 MiB, that is 16 × 1,048,576 = 16,777,216 bytes; the bound keeps an oversized journal from
// being read into memory whole.
constexpr std::size_t journal_read_limit = std::size_t { 16 } << 20;
constexpr std::size_t source_reference_read_limit = std::size_t { 64 } << 10;

std::string display_path(fs::path const& path) { return utf8_lossy(path.native()); }

PlError recording(std::string text) { return PlError::recording(std::move(text)); }

// A regular file at `path` itself, not behind a symbolic link.
bool is_plain_regular_file(fs::path const& path)
{
    // The error overload does not throw: a missing or unreadable path simply has another type and
    // gives false.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Only a JSON integer without a sign passes: 5 is taken, while -5, 5.0 and "5" give nothing.
std::optional<std::uint64_t> unsigned_member(nlohmann::json const& line, char const* key)
{
    auto found = line.find(key);
    if (found == line.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

// Serves the log lines only, so a file whose length cannot be told gives nothing and does not stop
// the pass.
std::optional<double> audio_seconds_of(fs::path const& path)
{
    // `O_NONBLOCK` keeps the open from waiting for a writer if the path is a FIFO; the check that
    // follows then refuses anything but a regular file.
    auto file = open_file(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!file || !require_regular_file(file->get(), display_path(path)))
        return std::nullopt;
    auto reader = audio::WavReader::open(std::move(*file));
    if (!reader || reader->spec().channels == 0 || reader->spec().sample_rate == 0)
        return std::nullopt;
    // The length counts samples across channels: 96,000 samples in stereo are 48,000 frames, or
    // 1.0 second at 48,000 Hz. The test above keeps both divisors from being zero.
    return static_cast<double>(reader->len() / reader->spec().channels) / reader->spec().sample_rate;
}

// The label for the log. Without an id, only a file directly inside a folder named "sessions"
// gives its stem, so "sessions/take-0001.wav" becomes "take-0001"; other files are "unknown".
std::string session_label(std::optional<std::string> const& session_id, fs::path const& canonical)
{
    if (session_id)
        return *session_id;
    if (canonical.parent_path().filename() != "sessions")
        return "unknown";
    auto stem = canonical.stem().string();
    if (stem.empty() || !is_valid_utf8(stem))
        return "unknown";
    return stem;
}

std::optional<std::string> request_language(config::Language language)
{
    auto hint = config::whisper_hint(language);
    return hint ? std::optional<std::string>(*hint) : std::nullopt;
}

std::string audio_seconds_text(std::optional<double> seconds) { return seconds ? fmt::format("{:.3f}", *seconds) : "none"; }

// Shared by all cloud passes. Each pass gets its own value when it starts its request, so a later
// `set_cloud_transcription_deps` affects only passes that have not reached that point.
Guarded<llm::speech::CloudTranscriptionDeps> cloud_deps;

llm::speech::CloudTranscriptionDeps current_cloud_deps() { return cloud_deps.get(); }

PlResult<PlTranscription> transcribe_file_cloud(fs::path const& path, config::Config const& config)
{
    auto lane = cloud_file_lane(config);
    if (!lane)
        return std::unexpected(recording(lane.error()));
    // An absent key is sent as empty. `cloud_file_lane` has already turned away a lane that
    // reports its key as missing, so this is for endpoints that need none.
    auto pending = llm::speech::transcribe_cloud(current_cloud_deps(), path, lane->endpoint, lane->key.value_or(""),
        request_language(config.whisper_language));
    // Blocks until the service has answered, which is why the pass runs on a pool thread and not
    // in the coroutine.
    auto verdict = pending.get();
    if (!verdict)
        return std::unexpected(recording(verdict.error().to_string()));
    return PlTranscription { std::move(verdict->text), language_code(config.whisper_language) };
}

} // namespace

void set_cloud_transcription_deps(llm::speech::CloudTranscriptionDeps deps)
{
    cloud_deps.set(std::move(deps));
}

// "cloud:/a.wav" gives the cloud lane and "/a.wav"; "hq:/a.wav" and a bare "/a.wav" both give the
// local lane. One prefix at most is removed.
RetranscribePath split_retranscribe_path(std::string_view path)
{
    if (path.starts_with("cloud:"))
        return { true, std::string(path.substr(6)) };
    if (path.starts_with("hq:"))
        return { false, std::string(path.substr(3)) };
    return { false, std::string(path) };
}

// The id becomes part of file names, so slashes and dots are refused and "../other-take" cannot
// lead out of the sessions folder. Lengths 8 and 80 are both allowed.
bool valid_session_id(std::string_view session_id)
{
    if (session_id.size() < 8 || session_id.size() > 80)
        return false;
    for (unsigned char c : session_id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// The session's own WAV wins; the source reference is consulted only when there is no plain file
// of that name. Any doubt about the reference gives no path instead of an error.
std::optional<std::string> session_audio_path_at(std::string_view session_id, fs::path const& root)
{
    if (!valid_session_id(session_id))
        return std::nullopt;
    auto sessions = root / "sessions";
    auto wav = sessions / (std::string(session_id) + ".wav");
    if (is_plain_regular_file(wav))
        return display_path(wav);
    auto text = read_file_bounded(sessions / (std::string(session_id) + ".source.json"), source_reference_read_limit, FollowLinks::no);
    if (!text)
        return std::nullopt;
    // Parsing without exceptions: malformed text yields a discarded value, which is not an object
    // and ends the lookup.
    auto reference = nlohmann::json::parse(*text, nullptr, false);
    if (!reference.is_object())
        return std::nullopt;
    auto id = reference.find("session_id");
    auto source = reference.find("source_path");
    // The reference must repeat the id it is filed under, so one copied from another session is
    // not followed.
    if (id == reference.end() || !id->is_string() || id->get<std::string>() != session_id)
        return std::nullopt;
    if (source == reference.end() || !source->is_string())
        return std::nullopt;
    auto source_path = source->get<std::string>();
    std::error_code ec;
    // The source may lie anywhere and may itself be a link, as this test follows links. The path
    // is returned as written in the reference.
    if (source_path.empty() || !fs::is_regular_file(source_path, ec))
        return std::nullopt;
    return source_path;
}

std::optional<std::string> session_audio_path(std::string_view session_id) { return session_audio_path_at(session_id, config::config_dir()); }

std::optional<std::string> last_session_audio_path()
{
    auto path = config::config_dir() / "last_session.wav";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return std::nullopt;
    return display_path(path);
}

std::expected<stt::ResolvedSttLane, std::string> cloud_file_lane(config::Config const& config)
{
    // The callers' two preconditions are settled here: an endpoint must be configured, and its key
    // present if it needs one. The error texts are shown to the user as they are.
    auto lane = config.stt_lane(false);
    if (!lane)
        return std::unexpected("Cloud pass needs a file transcription endpoint (Providers \u203a Cloud transcription)");
    if (lane->key_missing())
        return std::unexpected("Cloud pass needs STT_FILE_API_KEY for this endpoint");
    return std::move(*lane);
}

// "und" is the standard language code for undetermined.
std::string language_code(config::Language language) { return request_language(language).value_or("und"); }

// The prefix is read here only to choose the snapshot. The path is passed on with it, and the
// worker splits it again to choose the lane.
boost::asio::awaitable<PlResult<PlTranscription>> transcribe_session_file_with_identity(std::string path,
    std::optional<std::string> session_id)
{
    auto split = split_retranscribe_path(path);
    // Only the cloud lane needs the credentials from the Keychain.
    auto snapshot = split.cloud ? config::load_runtime_snapshot() : config::load_runtime_snapshot_without_keychain();
    co_return co_await transcribe_session_file_with_settings(std::move(path), std::move(session_id), snapshot->config);
}

boost::asio::awaitable<PlResult<PlTranscription>> transcribe_session_file_with_settings(std::string path,
    std::optional<std::string> session_id, config::Config config)
{
    // A named job: GCC 12 mishandles a lambda temporary inside a co_await expression.
    auto job = [path = std::move(path), session_id = std::move(session_id), config = std::move(config),
                   handle = runtime::current()]() -> PlResult<PlTranscription> {
        // The runtime handle was captured in the coroutine, before the job moved to a pool thread;
        // without one the pass fails here.
        if (!handle)
            return std::unexpected(recording("no asynchronous runtime"));
        return transcribe_session_file_on_worker(path, session_id, config, *handle);
    };
    co_return co_await on_blocking_pool("transcribe_file task join error", std::move(job));
}

// Blocks for the whole transcription. With a session id, the path must first prove to be that
// session's audio; then the file is leased and only its canonical path is used.
PlResult<PlTranscription> transcribe_session_file_on_worker(std::string const& path, std::optional<std::string> const& session_id,
    config::Config const& config, runtime::RuntimeHandle const&)
{
    auto split = split_retranscribe_path(path);
    auto root = config::config_dir();

    // Held until the pass returns, on every path.
    std::optional<audio::AudioReadLease> identity_lease;
    if (session_id) {
        // Taken before the lookup, so that finding the retained file and comparing it with the
        // requested path both happen under the lease.
        auto lease = audio::AudioReadLease::acquire_existing(root);
        if (!lease)
            return std::unexpected(recording(lease.error().to_string()));
        identity_lease.emplace(std::move(*lease));
        auto retained = session_audio_path_at(*session_id, root);
        if (!retained)
            return std::unexpected(recording(fmt::format("take {} audio is unavailable", *session_id)));
        // Compared element by element, without touching the disk: "/a//b.wav" equals "/a/b.wav",
        // but a link to the same file, or "/a/./b.wav", does not.
        if (fs::path(*retained) != fs::path(split.path))
            return std::unexpected(recording(fmt::format("take {} audio identity changed", *session_id)));
    }
    auto leased = audio::AudioReadLease::acquire_for_path(root, split.path);
    if (!leased)
        return std::unexpected(recording(leased.error().to_string()));
    // Refers into `leased`, which therefore has to live until the end of the pass.
    auto const& canonical = leased->path;

    auto const lane = split.cloud ? std::string_view("cloud") : std::string_view("local_whisper_hq");
    auto const label = session_label(session_id, canonical);
    auto const seconds = audio_seconds_text(audio_seconds_of(canonical));
    log::info(log_target, "file pass started pass={} session_id={} language={} audio_seconds={}", lane, label,
        config::as_str(config.whisper_language), seconds);

    PlResult<PlTranscription> result;
    if (split.cloud) {
        result = transcribe_file_cloud(canonical, config);
    } else {
        auto verdict = stt::transcribe_file_verdict(canonical, request_language(config.whisper_language));
        if (verdict)
            result = PlTranscription { std::move(verdict->text), language_code(config.whisper_language) };
        else
            result = std::unexpected(recording(verdict.error().to_string()));
    }
    // The log gets the number of characters, not the text, and on failure a fixed class; the
    // detailed error goes only to the caller.
    if (result)
        log::info(log_target, "file pass completed pass={} session_id={} audio_seconds={} result_chars={}", lane, label, seconds,
            code_point_count(result->text));
    else
        log::warn(log_target, "file pass failed pass={} session_id={} audio_seconds={} error_class=recording", lane, label, seconds);
    return result;
}

// True when a single line of the same epoch covers the whole window. A line for 1000 to 5000 pins
// 1200 to 4800 but not 900 to 2000, and two adjoining lines are not joined to cover a longer
// window.
bool journal_pins_window(std::string_view journal, std::uint64_t epoch, std::uint64_t start, std::uint64_t end)
{
    while (!journal.empty()) {
        // Without a final newline `cut` is `npos`: the line is then the whole rest, and the
        // journal is emptied so that the loop ends.
        auto cut = journal.find('\n');
        auto line = journal.substr(0, cut);
        journal = cut == std::string_view::npos ? std::string_view {} : journal.substr(cut + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        // Blank, cut-off or foreign lines are passed over, so one damaged line does not hide the
        // valid ones.
        if (!parsed.is_object())
            continue;
        auto line_epoch = unsigned_member(parsed, "capture_epoch");
        auto line_start = unsigned_member(parsed, "sample_start");
        auto line_end = unsigned_member(parsed, "sample_end");
        // A line without a usable start pins nothing: it must not authorise any window.
        if (line_epoch == epoch && line_start && *line_start <= start && line_end && *line_end >= end)
            return true;
    }
    return false;
}

namespace {

// Opens the folder without following a link and makes sure it is ours and private.
PlResult<void> require_private_directory(fs::path const& path)
{
    // The checks below go through this descriptor, so they concern the very folder that was opened
    // even if its name is pointed elsewhere meanwhile.
    auto fd = open_file(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!fd)
        return std::unexpected(recording(fmt::format("write word clip: {}", fd.error().to_string())));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0 || info.st_uid != ::geteuid())
        return std::unexpected(recording(fmt::format("write word clip: {} is not a private folder of this user", display_path(path))));
    // The mode is changed only when it differs: 0755 is narrowed to 0700, and a folder already at
    // 0700 is left alone. Ownership is checked first, so another user's folder is refused, not
    // altered.
    if ((info.st_mode & 0777) != 0700 && ::fchmod(fd->get(), 0700) != 0)
        return std::unexpected(recording(fmt::format("write word clip: cannot make {} private", display_path(path))));
    return {};
}

} // namespace

// Prefers a fixed folder under `XDG_RUNTIME_DIR`; otherwise it makes one temporary folder and
// reuses it for the life of the process. Either is checked on each call before it is returned.
PlResult<fs::path> clip_directory()
{
    // A variable that is set but empty counts as unset.
    if (char const* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir) {
        auto folder = fs::path(runtime_dir) / "palavo-clips";
        if (auto made = create_private_directories(folder); !made)
            return std::unexpected(recording(fmt::format("write word clip: {}", made.error().to_string())));
        if (auto checked = require_private_directory(folder); !checked)
            return std::unexpected(checked.error());
        return folder;
    }
    static std::mutex mutex;
    static std::optional<fs::path> folder;
    // Guards the remembered folder, so that two first calls at once do not each create one.
    std::lock_guard lock(mutex);
    std::error_code ec;
    // Made again if the remembered folder has vanished or something else, such as a link, now
    // stands in its place.
    if (!folder || fs::symlink_status(*folder, ec).type() != fs::file_type::directory) {
        auto base = fs::temp_directory_path(ec);
        // `mkdtemp` overwrites the six X characters in this buffer with the name it chose, so the
        // string must be writable and is read back only after the call.
        auto pattern = ((ec ? fs::path("/tmp") : base) / "palavo-clips-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(recording(fmt::format("write word clip: cannot create a private folder: {}", std::strerror(errno))));
        folder = fs::path(pattern);
    }
    if (auto checked = require_private_directory(*folder); !checked)
        return std::unexpected(checked.error());
    return *folder;
}

// Nothing is written until the lease, the audio, the journal check and the slice have all
// succeeded, so a refused window leaves no file behind.
PlResult<std::string> write_word_clip_at(ClipWindow const& window, fs::path const& root, fs::path const& clip_dir)
{
    auto lease = audio::AudioReadLease::acquire_existing(root);
    if (!lease)
        return std::unexpected(recording(lease.error().to_string()));
    auto audio = session_audio_path_at(window.session_id, root);
    if (!audio)
        return std::unexpected(recording(fmt::format("no retained audio for session {}", window.session_id)));

    auto journal_path = root / "sessions" / (window.session_id + ".slots.jsonl");
    // A session without a journal skips the check; one whose journal cannot be read, or is over
    // the limit, is refused.
    if (auto present = path_present(journal_path); present && *present) {
        auto journal = read_file_bounded(journal_path, journal_read_limit, FollowLinks::no);
        if (!journal)
            return std::unexpected(recording(fmt::format("read occurrence slots journal: {}", journal.error().to_string())));
        if (!journal_pins_window(*journal, window.capture_epoch, window.sample_start, window.sample_end))
            return std::unexpected(recording(fmt::format("sample window [{}, {}) is not pinned to epoch {} in {}", window.sample_start,
                window.sample_end, window.capture_epoch, window.session_id)));
    }

    // The padding comes in only here. The journal check above was made on the bare window, so the
    // clip may reach beyond the pinned samples by `pad_ms`.
    auto slice = audio::slice_wav_i16(*audio, window.sample_start, window.sample_end, window.pad_ms, root);
    if (!slice)
        return std::unexpected(recording(fmt::format("slice session audio: {}", slice.error().to_string())));
    auto bytes = audio::pcm16_wav(slice->samples, slice->sample_rate);
    if (!bytes)
        return std::unexpected(recording(fmt::format("write word clip: {}", bytes.error().to_string())));

    // Made from the session and the window, so asking for the same window again replaces the
    // earlier clip instead of adding another file.
    auto name = fmt::format("palavo-word-{}-{}-{}.wav", window.session_id, window.sample_start, window.sample_end);
    // The folder is opened once and the write goes through its descriptor, so exchanging the
    // folder's path afterwards does not redirect the clip.
    auto directory = open_file(clip_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!directory)
        return std::unexpected(recording(fmt::format("write word clip: {}", directory.error().to_string())));
    auto target = clip_dir / name;
    // A new temporary (O_EXCL, no link followed) renamed over the clip: a
    // link planted at the clip's name is replaced, never written through.
    if (auto written = replace_file_atomic_at(directory->get(), name, *bytes, AtomicWrite { .mode = 0600, .exact_mode = true, .sync_directory = false },
            display_path(target));
        !written)
        return std::unexpected(recording(fmt::format("write word clip: {}", written.error().to_string())));
    return display_path(target);
}

boost::asio::awaitable<PlResult<std::string>> word_audio_clip(ClipWindow window)
{
    // The job owns the window, as it runs on another thread. Finding the clip folder is part of
    // the job too, since that also touches the disk.
    auto job = [window = std::move(window)]() -> PlResult<std::string> {
        auto folder = clip_directory();
        if (!folder)
            return std::unexpected(folder.error());
        return write_word_clip_at(window, config::config_dir(), *folder);
    };
    co_return co_await on_blocking_pool("word audio worker join error", std::move(job));
}

} // namespace palavo::bridge::capture
