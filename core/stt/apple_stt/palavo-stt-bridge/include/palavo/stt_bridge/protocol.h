// The bridge's wire records: the request it reads (one JSON line or command
// words), the one answer line it writes, the stream header and stream events,
// and the bridge's own error texts.
//
//   auto line = TRY(read_line(0, request_line_limit));
//   auto request = decode_request(line);          // BridgeError on failure
//   write_line(1, encode_response(response));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/utf8.h>

namespace palavo::stt_bridge {

// The longest request line accepted. A valid request may carry 100 vocabulary
// strings and an absolute path, so the bound is well above 4096 bytes; longer
// lines are refused instead of being cut into something that might decode.
inline constexpr std::size_t request_line_limit = 64 * 1024;
// The stream header is a tiny object.
inline constexpr std::size_t header_line_limit = 4096;

enum class DeadlinePolicy { live_final, whole_file };
enum class SttBackend { speech_transcriber, dictation_transcriber, sf_speech_recognizer };

std::string_view backend_name(SttBackend backend);

struct BridgeRequest {
    long long protocol_version { 1 };
    std::string command;
    std::string locale;
    std::optional<std::string> audio_path;
    std::optional<std::vector<std::string>> contextual_strings;
    bool allow_download { false };
    std::optional<DeadlinePolicy> deadline_policy;
    std::optional<std::string> backend;
};

struct BridgeSegment {
    std::string text;
    double start_ts { 0 };
    double end_ts { 0 };
    std::optional<double> confidence;

    bool operator==(BridgeSegment const&) const = default;
};

struct BridgeResponse {
    bool ok { false };
    std::string status { "error" };
    std::string text;
    std::vector<BridgeSegment> segments;
    std::optional<bool> locale_supported;
    std::optional<bool> locale_installed;
    std::optional<SttBackend> backend;
    std::optional<std::string> error;
    std::string speech_auth { "unknown" };
    std::optional<double> processed_audio_seconds;
};

// The internal result of one recognition.
struct TranscriptionPayload {
    std::string text;
    std::vector<BridgeSegment> segments;
    SttBackend backend { SttBackend::sf_speech_recognizer };
    std::optional<double> processed_audio_seconds;
    // A failure the recogniser reports together with whatever text it had.
    std::optional<std::string> file_error;
};

// The bridge's own error; `text()` is what the answer's "error" carries.
struct BridgeError {
    enum class Kind { invalid_input, unsupported_command, runtime, missing_audio_path, platform };
    Kind kind { Kind::runtime };
    std::string message;

    static BridgeError invalid_input(std::string message) { return { Kind::invalid_input, std::move(message) }; }
    static BridgeError unsupported_command(std::string command) { return { Kind::unsupported_command, std::move(command) }; }
    static BridgeError runtime(std::string message) { return { Kind::runtime, std::move(message) }; }
    static BridgeError missing_audio_path() { return { Kind::missing_audio_path, {} }; }
    // An error raised by the platform (file, decoder, recogniser): its own text.
    static BridgeError platform(std::string text) { return { Kind::platform, std::move(text) }; }

    std::string text() const;
    bool operator==(BridgeError const&) const = default;
};

template<typename T>
using BridgeResult = std::expected<T, BridgeError>;

inline std::unexpected<BridgeError> fail(BridgeError error) { return std::unexpected(std::move(error)); }

// "authorized" etc. from the platform's raw status value (0 to 3, else "unknown").
std::string_view authorization_text(int raw_status);

// Request line decoding: snake_case keys are converted to lowerCamelCase before
// matching, so "audio_path" and "audioPath" both fill the audio path. Failure:
// invalid_input "decode failed: {why}. payload={line or <non-utf8>}".
BridgeResult<BridgeRequest> decode_request(std::string_view line);
// Word mode: command, then locale (default "pl-PL"); later words are ignored.
BridgeRequest request_from_words(std::vector<std::string> const& words);

// "audio_path" -> "audioPath".
std::string snake_to_camel(std::string_view key);

// One compact JSON object (no newline). Fails only on a number JSON cannot carry.
Result<std::string> encode_response(BridgeResponse const& response);

struct StreamHeader {
    double rate { 0 };
    long long channels { 0 };
};
// Decodes a header line; nothing when it is not a valid header object.
std::optional<StreamHeader> decode_stream_header(std::string_view line);

struct StreamEventOut {
    std::string event;
    std::optional<std::string> text;
    std::optional<std::vector<BridgeSegment>> segments;
    std::optional<std::string> message;
};
Result<std::string> encode_stream_event(StreamEventOut const& event);

// Reads one line from a descriptor a byte at a time, so nothing after the
// newline is consumed (the stream's PCM follows on the same descriptor). Stops
// at a newline (not kept), end of input or a read error.
struct LineRead {
    std::string bytes;
    // The line went on past `limit` bytes without a newline.
    bool too_long { false };
};
LineRead read_line(int fd, std::size_t limit);

// Writes the text and then "\n" as a second write.
Result<void> write_line(int fd, std::string_view text);

// Writes one diagnostic line (a newline is added) to standard error in one write.
void write_diagnostic(std::string_view line);

// Trims white space and line breaks at both ends.
std::string trim(std::string_view text);

} // namespace palavo::stt_bridge
