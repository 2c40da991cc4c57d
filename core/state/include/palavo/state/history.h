// The recent-transcripts list of the daily archive and the audio paired with
// an archived transcript. Both read the archive folders directly without a
// lock; an entry that vanishes or cannot be read degrades instead of failing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <palavo/state/daily_archive.h>

namespace palavo::state {

struct HistoryEntry {
    fs::path path; // as found by listing
    std::int64_t modified_unix { 0 }; // seconds; the time of listing when unreadable
    LocalDateTime timestamp;
    std::string preview;
    TranscriptKind kind { TranscriptKind::Raw };
};

// Newest first, at most `limit`; empty when the archive root does not exist.
std::vector<HistoryEntry> recent_entries(std::uint32_t limit);
std::vector<HistoryEntry> recent_entries_at(fs::path const& archive_root, std::uint32_t limit);

// "(no speech)" for failed takes; else the first line of the trimmed text, at most 60 characters.
std::string history_preview(TranscriptKind kind, std::string_view text);

// "<stem>.m4a" when present, else "<stem>.wav", else none; only a regular file
// counts (a link or a FIFO in its place is not audio of this folder).
std::optional<fs::path> existing_audio_for_stem(fs::path const& folder, std::string const& stem);
std::optional<fs::path> paired_audio_for_transcript(fs::path const& transcript);
std::optional<fs::path> paired_audio_for_transcript_at(fs::path const& archive_root, fs::path const& transcript);

} // namespace palavo::state
