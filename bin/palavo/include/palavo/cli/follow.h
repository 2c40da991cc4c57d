// Following the transcript bus the application writes: `transcribe live`
// prints the current session as it changes (a canvas, or every projection
// as a JSON line), `transcribe last` prints the latest transcript text.
// Neither writes to the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::presentation {
struct TranscriptProjection;
}

namespace palavo::cli {

// Bytes read from the bus per round of the follow.
inline constexpr std::size_t live_round_bytes = std::size_t { 4 } << 20;
// A line still without its line feed past this is reported once and skipped
// up to its line feed.
inline constexpr std::size_t live_line_limit = std::size_t { 16 } << 20;
// How far back from the end `transcribe last` looks.
inline constexpr std::uint64_t last_window_bytes = std::uint64_t { 64 } << 20;

// Runs until SIGINT ("palavo live: stopped", success) or a fatal error.
Result<void> transcribe_live(Transcribe const& args, std::filesystem::path const& bus);

struct LastTranscript {
    std::string session_id;
    std::string text; // trimmed
};
// The last transcript row in the bus's final 64 MiB (across its segments):
// an evidence row's rendered text, or a delivery row's sealed, draft or
// revised text. "no transcript bus at {}" when the bus cannot be read.
Result<std::optional<LastTranscript>> find_last_transcript(std::filesystem::path const& bus,
    std::uint64_t window = last_window_bytes);
Result<void> transcribe_last(std::filesystem::path const& bus);

// The human view of the follow: the open draft line grows in place, a
// rewrite starts a "⟲" line, a seal closes the take. Control characters of
// the texts are not printed.
class LiveCanvas {
public:
    std::string render(presentation::TranscriptProjection const& projection);

private:
    struct Draft {
        std::string session;
        std::string shown;
    };
    std::optional<Draft> m_draft;
};

} // namespace palavo::cli
