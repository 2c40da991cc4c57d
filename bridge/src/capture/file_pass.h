// The file side of the capture surface: explicit file passes over a stored
// take or any audio file (local high-quality or cloud lane, chosen by a
// "hq:" or "cloud:" prefix), the retained audio of a session, and the audio
// of one word cut out of a take for playback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/config/runtime/config.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/speech/cloud_transcription.h>
#include <palavo/stt_endpoints/stt_endpoint.h>

#include "capture/capture_records.h"
#include "frame/types.h"

namespace palavo::bridge::capture {

namespace fs = std::filesystem;

struct RetranscribePath {
    bool cloud { false };
    std::string path;
    bool operator==(RetranscribePath const&) const = default;
};
// One prefix only: "hq:cloud:x" is the local lane on "cloud:x".
RetranscribePath split_retranscribe_path(std::string_view path);

// 8 to 80 bytes of ASCII letters, digits, "-" and "_".
bool valid_session_id(std::string_view session_id);

// The retained audio of a session under `root`: "sessions/{id}.wav", else the
// "source_path" of "sessions/{id}.source.json" naming the same session.
std::optional<std::string> session_audio_path_at(std::string_view session_id, fs::path const& root);
std::optional<std::string> session_audio_path(std::string_view session_id);
// "last_session.wav" in the configuration directory when it exists.
std::optional<std::string> last_session_audio_path();

// The cloud file lane, or why a cloud pass cannot run.
std::expected<stt::ResolvedSttLane, std::string> cloud_file_lane(config::Config const& config);

// What the cloud lane uploads with (the process's client and credentials
// unless a test replaced them); empty members keep their defaults.
void set_cloud_transcription_deps(llm::speech::CloudTranscriptionDeps deps);

// "pl", "en", or "und" for auto.
std::string language_code(config::Language language);

boost::asio::awaitable<PlResult<PlTranscription>> transcribe_session_file_with_identity(std::string path,
    std::optional<std::string> session_id);
boost::asio::awaitable<PlResult<PlTranscription>> transcribe_session_file_with_settings(std::string path,
    std::optional<std::string> session_id, config::Config config);
// The pass itself, on a blocking thread; `runtime` drives the cloud upload.
PlResult<PlTranscription> transcribe_session_file_on_worker(std::string const& path, std::optional<std::string> const& session_id,
    config::Config const& config, runtime::RuntimeHandle const& runtime);

struct ClipWindow {
    std::string session_id;
    std::uint64_t capture_epoch { 0 };
    std::uint64_t sample_start { 0 };
    std::uint64_t sample_end { 0 };
    std::uint32_t pad_ms { 0 };
};

// Whether the slots journal text pins [start, end) to the epoch: some line of
// that epoch with an unsigned "sample_start" not past the start and an
// unsigned "sample_end" not before the end.
bool journal_pins_window(std::string_view journal, std::uint64_t epoch, std::uint64_t start, std::uint64_t end);

// The private folder clips are written to: "$XDG_RUNTIME_DIR/palavo-clips"
// (0700, ours) when that is set, else one mkdtemp folder of this process.
PlResult<fs::path> clip_directory();

// Cuts the padded window out of the session's retained audio under `root`
// and writes it as a mono 16-bit clip; returns the clip's path.
PlResult<std::string> write_word_clip_at(ClipWindow const& window, fs::path const& root, fs::path const& clip_dir);
// The same under the configuration directory, on the blocking pool.
boost::asio::awaitable<PlResult<std::string>> word_audio_clip(ClipWindow window);

} // namespace palavo::bridge::capture
