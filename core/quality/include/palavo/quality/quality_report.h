// One quality report: when and where it was made, its summary and one entry
// per measured recording. Written as "report.json" (two-space indented JSON,
// keys in a fixed order, absent values as null) and read back by the tools
// that compare runs.
//
//   auto text = TRY(write_quality_report(report));
//   auto again = TRY(read_quality_report(text));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::quality {

// "report.json" larger than this is refused.
inline constexpr std::size_t quality_report_read_limit = std::size_t { 64 } << 20;

struct ReportEnvironment {
    std::optional<std::string> stt_file_endpoint;
    bool stt_file_api_key_present { false };
    std::optional<std::string> llm_formatting_endpoint;
    std::optional<std::string> llm_formatting_model;
    bool llm_formatting_key_present { false };
    std::optional<std::string> local_model;
    std::optional<std::string> whisper_language;
    std::string metrics_reference;
    std::string local_transcription;
    bool operator==(ReportEnvironment const&) const = default;
};

struct ReportSummary {
    std::uint64_t total_files { 0 };
    std::uint64_t processed_files { 0 };
    std::optional<float> avg_raw_wer;
    std::optional<float> avg_post_wer;
    std::optional<float> avg_ai_wer;
    std::optional<float> avg_cloud_wer;
    std::optional<float> avg_raw_cer;
    std::optional<float> avg_post_cer;
    std::optional<float> avg_ai_cer;
    std::optional<float> avg_cloud_cer;
    std::uint64_t raw_no_speech_detected { 0 };
    std::uint64_t raw_text_committed { 0 };
    bool operator==(ReportSummary const&) const = default;
};

struct ReportTranscripts {
    std::optional<std::string> raw;
    std::optional<std::string> post;
    std::optional<std::string> ai_formatted;
    std::optional<std::string> cloud;
    std::optional<std::string> reference;
    bool operator==(ReportTranscripts const&) const = default;
};

enum class ReportTranscriptState : unsigned char { text_committed, no_speech_detected, empty_transcript };
// "text_committed", "no_speech_detected", "empty_transcript".
std::string_view as_str(ReportTranscriptState state);

struct ReportTranscriptSemantics {
    ReportTranscriptState state { ReportTranscriptState::text_committed };
    std::optional<std::string> reason;
    bool operator==(ReportTranscriptSemantics const&) const = default;
};

struct ReportMetrics {
    std::optional<float> raw_wer;
    std::optional<float> raw_cer;
    std::optional<float> post_wer;
    std::optional<float> post_cer;
    std::optional<float> ai_wer;
    std::optional<float> ai_cer;
    std::optional<float> cloud_wer;
    std::optional<float> cloud_cer;
    bool operator==(ReportMetrics const&) const = default;
};

struct ReportEntry {
    std::string id;
    std::string audio_path;
    std::string audio_rel_path;
    std::optional<std::string> reference_path;
    float duration_secs { 0 };
    ReportTranscripts transcripts;
    std::optional<ReportTranscriptSemantics> raw_semantics;
    ReportMetrics metrics;
    std::vector<std::string> errors;
    std::optional<std::string> engine_mode;
    std::optional<bool> fallback_used;
    std::optional<bool> has_fine_sparkline;
    std::optional<bool> has_energy_sparkline;
    bool operator==(ReportEntry const&) const = default;
};

struct QualityReport {
    std::string generated_at;
    ReportEnvironment environment;
    ReportSummary summary;
    std::vector<ReportEntry> entries;
    bool operator==(QualityReport const&) const = default;
};

// The summary of `entries`: counts, and the mean of each metric over the
// entries that have it (none when no entry has it).
ReportSummary summarize_entries(std::vector<ReportEntry> const& entries);

// Indented JSON with the keys in record order; a float is written in its
// shortest form, so a report read back writes the same bytes. Text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes.
std::string write_quality_report(QualityReport const& report);

// Refuses text that is not JSON, past `quality_report_read_limit`, a
// repeated key, a missing required key, a wrong type and an unknown `state`;
// optional keys may be missing or null and unknown keys are ignored.
Result<QualityReport> read_quality_report(std::string_view text);

} // namespace palavo::quality
