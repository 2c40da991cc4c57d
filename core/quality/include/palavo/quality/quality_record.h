// Quality records: every correction of a delivered transcript, appended as one
// line of "quality/corrections.jsonl" under the configuration directory. Records
// are never rewritten; a later revision of a correction is a new line with the
// same logical identity and a higher `revision`.
//
//   auto record = QualityRecord::from_correction(input, "correction");
//   auto log = TRY(save_quality_record(config_dir, record));
//   auto listing = TRY(recent_quality_listing(config_dir, 50));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::quality {

namespace fs = std::filesystem;

// A record line is at most this long; a longer one is refused when saved and
// skipped as malformed when read.
inline constexpr std::size_t quality_record_line_limit = std::size_t { 1 } << 20;

// One overlay correction as the shell hands it over.
struct OverlayCorrectionInput {
    std::string raw_text;
    std::string delivered_text;
    std::string edited_text;
    std::string mode;
    std::optional<std::string> model;
    std::vector<std::string> confidence_flags;
    std::optional<std::string> action;
    std::optional<std::string> formatting_level;
    std::optional<std::string> edit_provenance;
    std::optional<float> avg_logprob;
    std::optional<float> speech_pct;
};

struct QualityRecord {
    std::string correction_id;
    std::uint64_t revision { 0 };
    std::uint64_t timestamp_ms { 0 };
    std::optional<std::string> session_id;
    std::string mode;
    std::optional<std::string> model;
    std::optional<std::string> formatting_level;
    std::string raw_text;
    std::string delivered_text;
    std::string edited_text;
    std::optional<float> avg_logprob;
    std::optional<float> speech_pct;
    std::vector<std::string> confidence_flags;
    // The free-form `meta` value as compact JSON text; absent when null.
    std::optional<std::string> meta;

    // A new record: fresh version-4 `correction_id`, revision 1, the current
    // time, no session, and meta {"source":"overlay-final"} plus "action".
    static QualityRecord from_correction(OverlayCorrectionInput const& input, std::optional<std::string> formatting_level);

    // The trimmed `correction_id`, or "legacy-" and the SHA-256 (hex) of
    // timestamp, session, mode, model, raw and delivered text, each NUL-ended.
    std::string logical_id() const;
    bool has_text_change() const;
    bool has_confidence_telemetry() const;
    bool is_correction() const;

    // A string member of `meta`, if `meta` is an object holding one.
    std::optional<std::string> meta_string(std::string_view key) const;
    // Sets (or replaces) a member of `meta`, making it an object when it is not one.
    void set_meta_string(std::string const& key, std::string const& value);

    // Equal in every field but `revision` (`meta` compared as JSON values).
    bool same_apart_from_revision(QualityRecord const& other) const;
};

// One compact JSON line (no line feed); fails on text that is not UTF-8.
Result<std::string> serialize_quality_record(QualityRecord const& record);
Result<QualityRecord> parse_quality_record(std::string_view line);

fs::path quality_dir(fs::path const& config_dir);
fs::path quality_log_path(fs::path const& config_dir);

// Appends one line and flushes it to disk; returns the log's path. The folder
// is created 0700 and the log 0600; a log ending in a torn line gets a line
// feed first, so the new record stays whole.
Result<fs::path> save_quality_record(fs::path const& config_dir, QualityRecord const& record);

// Visits the well-formed records of a log in file order with their 1-based line
// numbers; malformed lines are logged with `warning_prefix` and skipped. A
// missing log has no records.
Result<void> visit_quality_log(fs::path const& path, std::string_view warning_prefix,
    std::function<void(QualityRecord&&, std::size_t line)> const& visit);

// Every well-formed record in file order, revisions not collapsed.
Result<std::vector<QualityRecord>> all_quality_records(fs::path const& config_dir);

struct CorrectionListing {
    std::vector<QualityRecord> records; // newest first, at most `limit`
    std::uint64_t unchanged_takes { 0 };
    std::uint64_t total_corrections { 0 };
};

// The newest revision of each correction, newest first.
Result<CorrectionListing> recent_quality_listing(fs::path const& config_dir, std::size_t limit);

} // namespace palavo::quality
