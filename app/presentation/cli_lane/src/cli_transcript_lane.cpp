/*
 * Turns each step of a command-line transcription into one JSON row and hands it to the injected
 * append; no file is opened here. The publish methods fill a row from lifecycle, and write numbers
 * it, stamps the time, serialises it with the current rendered text and moves the sequence on only
 * after the append succeeds. A draft or sealed row first makes sure the started row is out, and
 * publish_ended writes nothing without one. The rendered text, the sequence and the two flags are
 * shared without a lock, so calls on one lane must not overlap.
 */
#include <palavo/presentation/cli_transcript_lane.h>

#include <palavo/base/text.h>
#include <palavo/pipeline_contracts/transcript_json.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace palavo::presentation {

namespace {

using Json = nlohmann::ordered_json;

// Stays at the maximum instead of wrapping to 0, so a sequence or utterance number cannot start
// over.
std::uint64_t saturating_next(std::uint64_t value)
{
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// A float as the shortest decimal that reads back to it, not its double expansion.
Json number(float value)
{
    // JSON has no form for NaN or infinity, so these become null.
    if (!std::isfinite(value))
        return nullptr;
    // Widening 0.1f to double would print 0.10000000149011612; formatting the float gives "0.1",
    // which parses to a double that also prints as 0.1.
    return Json::parse(fmt::format("{}", value));
}

Json optional_number(std::optional<float> value) { return value ? number(*value) : Json(nullptr); }

} // namespace

// The enum value is the index, so a new enumerator needs its name at the same place in the array.
std::string_view as_str(TranscriptSessionEndReason reason) { return session_end_reason_names[std::size_t(reason)]; }
std::string_view as_str(TranscriptProjectionPhase phase) { return projection_phase_names[std::size_t(phase)]; }

std::string serialise_lane_row(CliLaneRow const& row, std::string_view rendered_text)
{
    // An ordered_json keeps insertion order, so the order of the assignments below is the key
    // order readers see.
    Json out;
    out["schema"] = cli_lane_schema;
    out["sequence"] = row.sequence;
    out["session_id"] = row.session_id;
    out["mode"] = "dictation";
    out["utterance_id"] = row.utterance_id ? Json(*row.utterance_id) : Json(nullptr);
    out["emitted_at"] = row.emitted_at;
    out["status"] = row.status;
    out["sample_rate_hz"] = nullptr;
    out["capture_epoch"] = nullptr;
    out["sample_start"] = nullptr;
    out["sample_end"] = nullptr;
    out["audio_start_seconds"] = optional_number(row.audio_start_seconds);
    out["audio_end_seconds"] = optional_number(row.audio_end_seconds);
    out["text"] = row.text;
    out["phase"] = as_str(row.phase);
    ActionFlags const flags { .can_copy = row.can_copy };
    for (auto const& [key, member] : action_flag_keys)
        out[key] = flags.*member;
    out["terminal"] = row.terminal;
    // Unlike the null fields above, segments and end_reason leave out their key when they have no
    // value.
    if (row.segments) {
        Json segments = Json::array();
        for (auto const& segment : *row.segments)
            segments.push_back(pipeline::to_value(segment));
        out["segments"] = std::move(segments);
    }
    if (row.end_reason)
        out["end_reason"] = as_str(*row.end_reason);
    out["source"] = cli_lane_source;
    if (row.status == "utterance_draft" || row.status == "transcript_sealed")
        out["rendered_text"] = rendered_text;
    // Indent -1 keeps the row on one line, and the replace handler turns invalid UTF-8 into U+FFFD
    // where the default would throw.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

CliTranscriptLane::CliTranscriptLane(std::string session_id, std::filesystem::path bus_path, BusAppend append,
    std::function<SystemTime()> clock)
    : m_session_id(std::move(session_id))
    , m_bus_path(std::move(bus_path))
    , m_append(std::move(append))
    , m_clock(std::move(clock))
{
}

CliLaneRow CliTranscriptLane::lifecycle(std::string_view status, std::optional<std::uint64_t> utterance_id) const
{
    CliLaneRow row;
    row.session_id = m_session_id;
    row.status = std::string(status);
    row.utterance_id = utterance_id;
    return row;
}

Result<void> CliTranscriptLane::write(CliLaneRow row)
{
    row.sequence = saturating_next(m_last_sequence);
    row.emitted_at = format_rfc3339_us(m_clock());
    TRY(m_append(serialise_lane_row(row, m_rendered_text)));
    // After a failed append the number is still free, so the next row takes it and the bus shows
    // no gap.
    m_last_sequence = row.sequence;
    return {};
}

Result<void> CliTranscriptLane::publish_started()
{
    if (m_started)
        return {};
    TRY(write(lifecycle("session_started", std::nullopt)));
    m_started = true;
    return {};
}

Result<void> CliTranscriptLane::publish_ended(TranscriptSessionEndReason reason)
{
    // Ending a lane that wrote nothing, or ending twice, is a success without a row.
    if (!m_started || m_ended)
        return {};
    auto row = lifecycle("session_ended", std::nullopt);
    row.terminal = true;
    row.end_reason = reason;
    // Every reason but Completed shares the error phase; end_reason tells them apart.
    row.phase = reason == TranscriptSessionEndReason::Completed ? TranscriptProjectionPhase::Formatted
                                                                 : TranscriptProjectionPhase::Error;
    row.can_copy = !m_rendered_text.empty();
    TRY(write(std::move(row)));
    // Set only after the append, so a failed ended row can be tried again.
    m_ended = true;
    return {};
}

Result<void> CliTranscriptLane::publish_drafts(std::span<pipeline::TranscriptSegment const> segments)
{
    for (auto const& segment : segments) {
        std::string text(trim(segment.text));
        // A blank segment uses no utterance number, and a window of blanks alone does not even
        // start the session.
        if (text.empty())
            continue;
        TRY(publish_started());
        m_utterance_counter = saturating_next(m_utterance_counter);
        auto row = lifecycle("utterance_draft", m_utterance_counter);
        if (!m_rendered_text.empty())
            m_rendered_text += ' ';
        // Joined before the write because write puts m_rendered_text into this same row: segments
        // "a" and "b" give rows with "a" and then "a b".
        m_rendered_text += text;
        row.text = std::move(text);
        row.audio_start_seconds = segment.start_ts;
        row.audio_end_seconds = segment.end_ts;
        row.can_copy = !m_rendered_text.empty();
        TRY(write(std::move(row)));
    }
    return {};
}

Result<void> CliTranscriptLane::publish_sealed(std::string const& final_text,
    std::vector<pipeline::TranscriptSegment> const& segments)
{
    TRY(publish_started());
    auto row = lifecycle("transcript_sealed", std::nullopt);
    // Replaces the joined drafts before the write, so the sealed row and the later can_copy of the
    // ended row go by the final text.
    m_rendered_text = final_text;
    row.text = final_text;
    row.phase = TranscriptProjectionPhase::Formatted;
    row.can_copy = !final_text.empty();
    // Without segments the optional stays unset: the row has no segments key and both audio times
    // are null. Otherwise the span runs from the first start to the last end, which relies on
    // segments in time order.
    if (!segments.empty()) {
        row.segments = segments;
        row.audio_start_seconds = segments.front().start_ts;
        row.audio_end_seconds = segments.back().end_ts;
    }
    return write(std::move(row));
}

std::vector<std::string> segment_texts(std::span<pipeline::TranscriptSegment const> segments)
{
    std::vector<std::string> texts;
    for (auto const& segment : segments) {
        auto text = trim(segment.text);
        if (!text.empty())
            texts.emplace_back(text);
    }
    return texts;
}

} // namespace palavo::presentation
