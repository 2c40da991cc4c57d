// The bus lane of one command-line file transcription: a short bus session of
// lifecycle rows ("palavo.transcript.v1", source "cli_file_verdict") — started,
// one draft per streamed segment, the sealed verdict, ended — so that every
// reader of the bus sees a command-line verdict like an application session.
//
//   CliTranscriptLane lane(uuid_v4(), bus_path, append);
//   TRY(lane.publish_drafts(window_segments));   // --stream only
//   TRY(lane.publish_sealed(final_text, segments));
//   TRY(lane.publish_ended(TranscriptSessionEndReason::Completed));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>
#include <palavo/pipeline_contracts/transcript.h>

namespace palavo::presentation {

enum class TranscriptSessionEndReason : unsigned char {
    Completed,
    CoverageRefused,
    CoverageRefusedEmpty,
    DeliveryFailed,
    StartSuperseded,
    StartFailed,
    TranscriptionFailed,
    ChordPrefix,
};
// The names rows are written and read with, in the order of the values.
inline constexpr std::array<std::string_view, 8> session_end_reason_names { "completed", "coverage_refused",
    "coverage_refused_empty", "delivery_failed", "start_superseded", "start_failed", "transcription_failed", "chord_prefix" };
std::string_view as_str(TranscriptSessionEndReason reason);

enum class TranscriptProjectionPhase : unsigned char { Listening, Finalizing, Formatted, CoverageRefused, NoSpeech, Error };
inline constexpr std::array<std::string_view, 6> projection_phase_names { "listening", "finalizing", "formatted",
    "coverage_refused", "no_speech", "error" };
std::string_view as_str(TranscriptProjectionPhase phase);

// What the user may do with a row's text.
struct ActionFlags {
    bool can_paste { false };
    bool can_insert { false };
    bool can_copy { false };
    bool can_retranscribe { false };
    bool can_format { false };
    bool can_send_to_agent { false };

    bool operator==(ActionFlags const&) const = default;
};

// The flags' keys in the order every row writes them.
inline constexpr std::pair<std::string_view, bool ActionFlags::*> action_flag_keys[] { { "can_paste", &ActionFlags::can_paste },
    { "can_insert", &ActionFlags::can_insert }, { "can_copy", &ActionFlags::can_copy },
    { "can_retranscribe", &ActionFlags::can_retranscribe }, { "can_format", &ActionFlags::can_format },
    { "can_send_to_agent", &ActionFlags::can_send_to_agent } };

inline constexpr std::string_view cli_lane_schema = "palavo.transcript.v1";
inline constexpr std::string_view cli_lane_source = "cli_file_verdict";

// One lifecycle row as the lane writes it.
struct CliLaneRow {
    std::uint64_t sequence { 0 };
    std::string session_id;
    std::optional<std::uint64_t> utterance_id;
    std::string emitted_at;
    std::string status;
    std::optional<float> audio_start_seconds;
    std::optional<float> audio_end_seconds;
    std::string text;
    TranscriptProjectionPhase phase { TranscriptProjectionPhase::Listening };
    bool can_copy { false };
    bool terminal { false };
    std::optional<std::vector<pipeline::TranscriptSegment>> segments;
    std::optional<TranscriptSessionEndReason> end_reason;
};

// The row as one compact JSON object with its keys in the lane's fixed order;
// `rendered_text` is present only on draft and sealed rows.
std::string serialise_lane_row(CliLaneRow const& row, std::string_view rendered_text);

// Appends one serialised row (compact JSON, no line feed) to the bus: as one
// line, or as the bus's chunk rows when it is too long for one line. All of
// it lands, in order, or the append fails.
using BusAppend = std::function<Result<void>(std::string_view row)>;

class CliTranscriptLane {
public:
    CliTranscriptLane(std::string session_id, std::filesystem::path bus_path, BusAppend append,
        std::function<SystemTime()> clock = [] { return std::chrono::system_clock::now(); });

    std::string const& session_id() const { return m_session_id; }
    std::filesystem::path const& bus_path() const { return m_bus_path; }
    std::string const& rendered_text() const { return m_rendered_text; }
    std::uint64_t last_sequence() const { return m_last_sequence; }
    bool started() const { return m_started; }
    bool ended() const { return m_ended; }

    // Writes the started row once; a failed start is tried again next time.
    Result<void> publish_started();
    // A row of the lane's defaults with the given status.
    CliLaneRow lifecycle(std::string_view status, std::optional<std::uint64_t> utterance_id) const;
    // Stamps the sequence and time and appends the row; only a successful
    // append advances the sequence.
    Result<void> write(CliLaneRow row);
    // Writes the ended row once, and only after a started one.
    Result<void> publish_ended(TranscriptSessionEndReason reason);

    // One draft row per non-blank segment, in order; the first failure ends the window's publication.
    Result<void> publish_drafts(std::span<pipeline::TranscriptSegment const> segments);
    // The sealed verdict row; the final text replaces the rendered text.
    Result<void> publish_sealed(std::string const& final_text, std::vector<pipeline::TranscriptSegment> const& segments);

private:
    std::string m_session_id;
    std::filesystem::path m_bus_path;
    BusAppend m_append;
    std::function<SystemTime()> m_clock;
    std::string m_rendered_text;
    std::uint64_t m_last_sequence { 0 };
    std::uint64_t m_utterance_counter { 0 };
    bool m_started { false };
    bool m_ended { false };
};

// Each segment's text trimmed of white space; blank ones are skipped.
std::vector<std::string> segment_texts(std::span<pipeline::TranscriptSegment const> segments);

} // namespace palavo::presentation
