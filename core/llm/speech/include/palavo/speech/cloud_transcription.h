// Cloud file transcription: one recorded file through a remote
// speech-to-text endpoint. An endpoint ending in ":stream" speaks the NDJSON
// protocol (16 kHz PCM in Base64 chunks, partial and final transcripts back);
// any other speaks the multipart upload of an OpenAI-compatible transcription
// endpoint, with the take cut at quiet points when it is over the upload limit.
//
//   auto verdict = transcribe_cloud_on_worker(deps, path, endpoint, key, "pl");   // blocks
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/speech/speech.h>

namespace palavo::llm::speech {

struct CloudTranscriptionVerdict {
    std::uint64_t elapsed_ms { 0 };
    std::string text;
    std::vector<std::string> flags; // always empty from this lane
    std::optional<std::string> model;
};

inline constexpr std::uint64_t min_upload_bytes = 1024;
inline constexpr std::size_t longest_segment_samples = 9'600'000;
inline constexpr std::size_t quiet_search_samples = 80'000;
inline constexpr std::size_t quiet_window_samples = 320;
inline constexpr std::size_t ndjson_chunk_bytes = 131'072;
inline constexpr std::size_t ndjson_reply_budget = 33'554'432;
inline constexpr std::size_t ndjson_line_budget = 1'048'576;
inline constexpr std::size_t multipart_reply_budget = 8'388'608;
inline constexpr std::size_t error_body_budget = 65'536;

struct AudioValidationError {
    enum class Kind : std::uint8_t { TooShort, TooLarge, Empty };
    Kind kind { Kind::Empty };
    std::uint64_t bytes { 0 };
    std::uint64_t limit_mb { 0 };
    std::string message() const;
};

// BACKEND_MAX_UPLOAD_MB as an unsigned number; 20 when unset or not a number.
std::uint64_t upload_limit_mb(EnvLookup const& env);
std::optional<AudioValidationError> validate_audio(std::uint64_t bytes, std::uint64_t limit_mb);

// Consecutive [start, end) runs, each at most `longest` samples, cut at the
// quietest 320-sample window of the `search` samples before each hard limit.
std::vector<std::pair<std::size_t, std::size_t>> split_pcm_at_quiet_points(std::span<std::int16_t const> samples,
    std::size_t longest = longest_segment_samples, std::size_t search = quiet_search_samples);
// No model for xAI; else the configured one, else the endpoint's default.
std::optional<std::string> stt_model(std::string_view endpoint, std::optional<std::string> configured);
// A transport failure or a status of 500, 502, 503 or 504.
bool is_retryable_status(std::uint16_t status);

// The NDJSON request body of one segment.
std::string ndjson_request_body(std::span<std::int16_t const> samples, std::optional<std::string> const& language);

struct CloudTranscriptionDeps {
    // Credentials of the built-in vendors' endpoints (keys and accounts).
    SpeechDeps speech;
    // Environment (BACKEND_MAX_UPLOAD_MB, WHISPER_MODEL); the process's when empty.
    EnvLookup env;
    // The shared client (120 s request, 5 s connect) when null.
    std::shared_ptr<client::HttpClient> client;
    // The pause between upload attempts; a plain sleep when empty.
    std::function<void(std::chrono::milliseconds)> sleep;
    // The root of the audio read lease; the configuration directory when empty.
    std::optional<std::filesystem::path> audio_root;
};

// Blocks the calling thread (a worker thread) until the text or an
// error. The file is read under an audio read lease, released as soon as its
// bytes or samples are in memory.
Result<CloudTranscriptionVerdict> transcribe_cloud_on_worker(CloudTranscriptionDeps const& deps, std::filesystem::path const& path,
    std::string const& endpoint, std::string const& api_key, std::optional<std::string> const& language);

// Runs `transcribe_cloud_on_worker` on the cloud transcription lane: two
// threads of its own (later calls queue), never the shared blocking pool.
std::future<Result<CloudTranscriptionVerdict>> transcribe_cloud(CloudTranscriptionDeps deps, std::filesystem::path path,
    std::string endpoint, std::string api_key, std::optional<std::string> language);

} // namespace palavo::llm::speech
