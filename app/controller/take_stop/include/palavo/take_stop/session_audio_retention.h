// Session audio retention: every finished take keeps its audio. The take's WAV
// goes to the daily archive, a session copy "sessions/{id}.wav" (a hard link
// when the file system allows it, else a 0600 byte copy) is placed beside its
// truth card, the "last_session.wav" aliases are pointed at the last spoken
// take, and every produced path is recorded on the take's capture lease so
// that retention maintenance never deletes audio still owned.
//
//   std::optional<fs::path> transcript;
//   auto retained = retain_owned_session_audio_linked(RetentionTarget::process(), id, wav,
//       state::SessionTranscriptArchive::from_committed(text), truth, lease.get(), transcript);
//
// Every file operation is relative to directory descriptors opened one
// component at a time without following links; the source audio is never
// modified or deleted. The blocking calls run on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/state/audio_retention.h>
#include <palavo/state/daily_archive.h>
#include <palavo/take_truth/take_truth.h>

namespace palavo::audio {
class ArchiveEncoder;
}

namespace palavo::controller {

namespace fs = std::filesystem;

// 8 to 80 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_session_audio_id(std::string_view id);
// The id with one trailing ":stopping" removed, when that is valid.
std::optional<std::string> retainable_session_id(std::string_view id);
// "{config dir}/sessions/{id}.wav" for a valid id.
std::optional<fs::path> session_audio_path(fs::path const& config_dir, std::string_view id);

// Where retention writes: the configuration directory (the storage root of
// the capture leases, the "sessions" folder and the daily archive) and the
// daily archive's clock and encoder.
struct RetentionTarget {
    fs::path config_dir;
    // The day and time the archive files are named by; the local time of the call when none.
    std::optional<state::LocalDateTime> now;
    // The process's encoder when null.
    audio::ArchiveEncoder* encoder { nullptr };

    static RetentionTarget process();
};

// The open parent directory of `path` and its leaf. Refuses ".." anywhere
// ("audio retention refuses parent traversal"), a path without a file name
// ("audio retention requires a leaf") and any symbolic link on the way.
Result<state::daily_archive::Parent> open_retention_parent(fs::path const& path);
// Opens one safe component ("audio retention requires one safe component"
// otherwise) relative to `directory`, close-on-exec, never through a link,
// creation mode 0600.
Result<UniqueFd> open_retention_entry(int directory, std::string_view name, int flags);
// The sub-directory `name`, created 0700 when missing.
Result<UniqueFd> retention_subdirectory(int directory, std::string_view name);

// Blocking. Retains the take's audio and returns the first error, if any;
// `archived_transcript` receives the daily archive's transcript of a spoken
// take. `lease` may be null; on any error it is protected for retry.
Result<void> retain_owned_session_audio_linked(RetentionTarget const& target, std::string_view session_id,
    fs::path const& audio_path, state::SessionTranscriptArchive const& archive, take_truth::TakeTruth const& truth,
    state::retention::CaptureLease* lease, std::optional<fs::path>& archived_transcript);
// The same, without the transcript path.
Result<void> retain_owned_session_audio(RetentionTarget const& target, std::string_view session_id, fs::path const& audio_path,
    state::SessionTranscriptArchive const& archive, take_truth::TakeTruth const& truth, state::retention::CaptureLease* lease);

// Runs the retention on the blocking pool under `lease`; a failure is logged
// (the source stays) and yields none.
boost::asio::awaitable<std::optional<fs::path>> retain_session_audio_with_lease(runtime::RuntimeHandle runtime,
    RetentionTarget target, std::shared_ptr<state::retention::CaptureLease> lease, std::string session_id, fs::path audio_path,
    state::SessionTranscriptArchive archive, take_truth::TakeTruth truth);
// The same under the capture lease of the retainable id. An "off" take keeps
// its lease too: the receipt lists its files and maintenance expires them.
boost::asio::awaitable<std::optional<fs::path>> retain_session_audio(runtime::RuntimeHandle runtime, RetentionTarget target,
    std::string session_id, fs::path audio_path, state::SessionTranscriptArchive archive, take_truth::TakeTruth truth);

} // namespace palavo::controller
