// The corpus records as JSON: written in a fixed key order, read back with
// any order, unknown keys ignored, every other key checked.
#include "corpus_internal.h"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include <palavo/base/json.h>

namespace palavo::cli {

namespace {

using json::Json;

constexpr std::array<std::string_view, 9> profile_json_names { "apple_layer0", "apple_layer1_inprocess", "apple_layer1_sidecar",
    "apple_layer1_remote", "apple_layer1_fusion_utterance", "apple_layer1_fusion_left_pad", "apple_layer1_fusion_stable_prompt",
    "apple_layer1_fusion_idempotent", "apple_layer1_local_final_pass" };
constexpr std::array<std::string_view, 2> kind_names { "human", "historical_same_stem" };

Json optional_number(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }
Json optional_text(std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); }

std::string dump(Json const& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

} // namespace

Json fingerprint_to_json(FileFingerprint const& f)
{
    Json out = Json::object();
    out["label"] = f.label;
    out["exists"] = f.exists;
    out["sha256"] = optional_text(f.sha256);
    return out;
}

Json census_to_json(CorpusCensus const& c)
{
    Json out = Json::object();
    out["schema"] = c.schema;
    out["generated_at"] = c.generated_at;
    out["root_count"] = c.root_count;
    out["discovered_audio_instances"] = c.discovered_audio_instances;
    out["distinct_audio"] = c.distinct_audio;
    out["duplicate_instances"] = c.duplicate_instances;
    Json formats = Json::object();
    for (auto const& [format, count] : c.format_instances) // std::map: ascending byte order
        formats[format] = count;
    out["format_instances"] = std::move(formats);
    out["human_reference_instances"] = c.human_reference_instances;
    out["historical_reference_instances"] = c.historical_reference_instances;
    out["apple_reference_instances"] = c.apple_reference_instances;
    out["distinct_human_paired"] = c.distinct_human_paired;
    out["distinct_historical_paired"] = c.distinct_historical_paired;
    out["distinct_apple_referenced"] = c.distinct_apple_referenced;
    out["distinct_unpaired"] = c.distinct_unpaired;
    out["selected_distinct"] = c.selected_distinct;
    out["reference_policy"] = c.reference_policy;
    Json privacy = Json::object();
    privacy["source_paths_emitted"] = c.privacy.source_paths_emitted;
    privacy["source_filenames_emitted"] = c.privacy.source_filenames_emitted;
    privacy["transcript_bodies_emitted"] = c.privacy.transcript_bodies_emitted;
    privacy["opaque_ids_are_hash_prefixes"] = c.privacy.opaque_ids_are_hash_prefixes;
    out["privacy"] = std::move(privacy);
    return out;
}

namespace {

Json row_json(ExecutionRow const& r)
{
    Json out = Json::object();
    out["opaque_id"] = r.opaque_id;
    out["run"] = r.run;
    out["audio_sha256"] = r.audio_sha256;
    out["reference_sha256"] = r.reference_sha256;
    out["reference_kind"] = kind_names[std::size_t(r.reference_kind)];
    out["duration_seconds"] = r.duration_seconds;
    out["sample_rate_hz"] = r.sample_rate_hz;
    out["status"] = r.status;
    out["error_class"] = optional_text(r.error_class);
    out["wall_seconds"] = r.wall_seconds;
    out["events"] = r.events;
    out["previews"] = r.previews;
    out["sealed_finals"] = r.sealed_finals;
    out["final_count"] = r.final_count;
    out["unique_final_id_count"] = r.unique_final_id_count;
    out["repeated_final_id_count"] = r.repeated_final_id_count;
    out["overlapping_final_window_count"] = r.overlapping_final_window_count;
    out["tail_patches"] = r.tail_patches;
    out["layer1_provider_armed"] = r.layer1_provider_armed;
    out["live_chars"] = r.live_chars;
    out["adjudicated_chars"] = r.adjudicated_chars;
    out["delivered_chars"] = r.delivered_chars;
    out["reference_tokens"] = r.reference_tokens;
    out["delivered_tokens"] = r.delivered_tokens;
    out["token_ratio"] = r.token_ratio;
    out["head_present"] = r.head_present;
    out["tail_present"] = r.tail_present;
    out["wer"] = r.wer;
    out["cer"] = r.cer;
    out["character_parity"] = r.character_parity;
    out["teacher_similarity"] = r.teacher_similarity;
    out["final_pass_attempted"] = r.final_pass_attempted;
    out["final_pass_skipped"] = r.final_pass_skipped;
    out["audio_hash_unchanged"] = r.audio_hash_unchanged;
    out["reference_hash_unchanged"] = r.reference_hash_unchanged;
    return out;
}

auto count(std::string_view field) { return json::integer<std::uint64_t>(field); }
Result<double> number(Json const& value) { return json::f64_of(value); }

Result<std::string> policy_text(Json const& value)
{
    static constexpr std::array<std::string_view, 2> names { "human", "human_and_historical" };
    auto index = TRY(json::variant_index(value, names));
    return std::string(names[index]);
}

Result<FileFingerprint> read_fingerprint(Json const& value)
{
    static constexpr std::array<std::string_view, 3> names { "label", "exists", "sha256" };
    auto f = TRY(json::FieldReader::of(value, "FileFingerprint", names));
    FileFingerprint out;
    out.label = TRY(f.get(0, json::text_of));
    out.exists = TRY(f.get(1, json::bool_of));
    out.sha256 = TRY(f.optional(2, json::text_of));
    return out;
}

Result<PrivacyContract> read_privacy(Json const& value)
{
    static constexpr std::array<std::string_view, 4> names { "source_paths_emitted", "source_filenames_emitted", "transcript_bodies_emitted",
        "opaque_ids_are_hash_prefixes" };
    auto f = TRY(json::FieldReader::of(value, "PrivacyContract", names));
    PrivacyContract out;
    out.source_paths_emitted = TRY(f.get(0, json::bool_of));
    out.source_filenames_emitted = TRY(f.get(1, json::bool_of));
    out.transcript_bodies_emitted = TRY(f.get(2, json::bool_of));
    out.opaque_ids_are_hash_prefixes = TRY(f.get(3, json::bool_of));
    return out;
}

Result<std::map<std::string, std::uint64_t>> read_formats(Json const& value)
{
    if (!value.is_object())
        return json::invalid_type(value, "a map");
    std::map<std::string, std::uint64_t> out;
    for (auto const& [key, entry] : value.items())
        out[key] = TRY(with_context(json::integer_of<std::uint64_t>(entry, key), key));
    return out;
}

Result<CorpusCensus> read_census_value(Json const& value)
{
    static constexpr std::array<std::string_view, 17> names { "schema", "generated_at", "root_count", "discovered_audio_instances",
        "distinct_audio", "duplicate_instances", "format_instances", "human_reference_instances", "historical_reference_instances",
        "apple_reference_instances", "distinct_human_paired", "distinct_historical_paired", "distinct_apple_referenced",
        "distinct_unpaired", "selected_distinct", "reference_policy", "privacy" };
    auto f = TRY(json::FieldReader::of(value, "CorpusCensus", names));
    CorpusCensus c;
    c.schema = TRY(f.get(0, json::text_of));
    c.generated_at = TRY(f.get(1, json::text_of));
    c.root_count = TRY(f.get(2, count(names[2])));
    c.discovered_audio_instances = TRY(f.get(3, count(names[3])));
    c.distinct_audio = TRY(f.get(4, count(names[4])));
    c.duplicate_instances = TRY(f.get(5, count(names[5])));
    c.format_instances = TRY(f.get(6, read_formats));
    c.human_reference_instances = TRY(f.get(7, count(names[7])));
    c.historical_reference_instances = TRY(f.get(8, count(names[8])));
    c.apple_reference_instances = TRY(f.get(9, count(names[9])));
    c.distinct_human_paired = TRY(f.get(10, count(names[10])));
    c.distinct_historical_paired = TRY(f.get(11, count(names[11])));
    c.distinct_apple_referenced = TRY(f.get(12, count(names[12])));
    c.distinct_unpaired = TRY(f.get(13, count(names[13])));
    c.selected_distinct = TRY(f.get(14, count(names[14])));
    c.reference_policy = TRY(f.get(15, policy_text));
    c.privacy = TRY(f.get(16, read_privacy));
    return c;
}

Result<ExecutionRow> read_row(Json const& value)
{
    static constexpr std::array<std::string_view, 35> names { "opaque_id", "run", "audio_sha256", "reference_sha256", "reference_kind",
        "duration_seconds", "sample_rate_hz", "status", "error_class", "wall_seconds", "events", "previews", "sealed_finals",
        "final_count", "unique_final_id_count", "repeated_final_id_count", "overlapping_final_window_count", "tail_patches",
        "layer1_provider_armed", "live_chars", "adjudicated_chars", "delivered_chars", "reference_tokens", "delivered_tokens",
        "token_ratio", "head_present", "tail_present", "wer", "cer", "character_parity", "teacher_similarity", "final_pass_attempted",
        "final_pass_skipped", "audio_hash_unchanged", "reference_hash_unchanged" };
    auto f = TRY(json::FieldReader::of(value, "ExecutionRow", names, { .index_once = true }));
    ExecutionRow r;
    r.opaque_id = TRY(f.get(0, json::text_of));
    r.run = TRY(f.get(1, count(names[1])));
    r.audio_sha256 = TRY(f.get(2, json::text_of));
    r.reference_sha256 = TRY(f.get(3, json::text_of));
    r.reference_kind = TRY(f.get(4, [](Json const& v) { return json::variant_of<ReferenceKind>(v, kind_names); }));
    r.duration_seconds = TRY(f.get(5, number));
    r.sample_rate_hz = TRY(f.get(6, json::integer<std::uint32_t>(names[6])));
    r.status = TRY(f.get(7, json::text_of));
    r.error_class = TRY(f.optional(8, json::text_of));
    r.wall_seconds = TRY(f.get(9, number));
    std::uint64_t* counts[] = { &r.events, &r.previews, &r.sealed_finals, &r.final_count, &r.unique_final_id_count,
        &r.repeated_final_id_count, &r.overlapping_final_window_count, &r.tail_patches };
    for (std::size_t i = 0; i < std::size(counts); ++i)
        *counts[i] = TRY(f.get(10 + i, count(names[10 + i])));
    r.layer1_provider_armed = TRY(f.get(18, json::bool_of));
    std::uint64_t* sizes[] = { &r.live_chars, &r.adjudicated_chars, &r.delivered_chars, &r.reference_tokens, &r.delivered_tokens };
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        *sizes[i] = TRY(f.get(19 + i, count(names[19 + i])));
    r.token_ratio = TRY(f.get(24, number));
    r.head_present = TRY(f.get(25, json::bool_of));
    r.tail_present = TRY(f.get(26, json::bool_of));
    r.wer = TRY(f.get(27, number));
    r.cer = TRY(f.get(28, number));
    r.character_parity = TRY(f.get(29, number));
    r.teacher_similarity = TRY(f.get(30, number));
    r.final_pass_attempted = TRY(f.get(31, json::bool_of));
    r.final_pass_skipped = TRY(f.get(32, json::bool_of));
    r.audio_hash_unchanged = TRY(f.get(33, json::bool_of));
    r.reference_hash_unchanged = TRY(f.get(34, json::bool_of));
    return r;
}

json::ReadBounds report_bounds() { return { .max_bytes = corpus_report_read_limit, .max_depth = 16 }; }

} // namespace

std::string json_name(ReplayProfile profile) { return std::string(profile_json_names[std::size_t(profile)]); }

std::string_view report_name(ReferencePolicy policy)
{
    return policy == ReferencePolicy::Human ? "human" : "human_and_historical";
}

std::string corpus_timestamp()
{
    auto const now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now);
    std::time_t const t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc {};
    ::gmtime_r(&t, &utc);
    auto const micros = (now - seconds).count();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
        utc.tm_min, utc.tm_sec, micros);
}

std::string write_census(CorpusCensus const& census) { return dump(census_to_json(census)); }

std::string write_profile_report(ProfileReport const& r)
{
    Json out = Json::object();
    out["schema"] = r.schema;
    out["engine_contract"] = r.engine_contract;
    out["generated_at"] = r.generated_at;
    out["commit"] = r.commit;
    out["profile"] = json_name(r.profile);
    out["reference_policy"] = r.reference_policy;
    out["corpus"] = census_to_json(r.corpus);
    out["distinct_recordings"] = r.distinct_recordings;
    out["requested_runs_per_recording"] = r.requested_runs_per_recording;
    out["requested_executions"] = r.requested_executions;
    out["successful_executions"] = r.successful_executions;
    out["failed_executions"] = r.failed_executions;
    out["total_audio_seconds_executed"] = r.total_audio_seconds_executed;
    out["total_tail_patches"] = r.total_tail_patches;
    out["requested_layered"] = r.requested_layered;
    out["observed_layered"] = r.observed_layered;
    out["profile_observation_matches"] = r.profile_observation_matches;
    out["mean_wer"] = optional_number(r.mean_wer);
    out["mean_cer"] = optional_number(r.mean_cer);
    out["mean_character_parity"] = optional_number(r.mean_character_parity);
    out["input_hashes_unchanged"] = r.input_hashes_unchanged;
    out["settings_loaded"] = r.settings_loaded;
    out["dotenv_loaded"] = r.dotenv_loaded;
    out["keychain_disabled"] = r.keychain_disabled;
    out["apple_stt_bridge"] = fingerprint_to_json(r.apple_stt_bridge);
    out["quality_html"] = r.quality_html;
    Json rows = Json::array();
    for (auto const& row : r.rows)
        rows.push_back(row_json(row));
    out["rows"] = std::move(rows);
    return dump(out);
}

Result<CorpusCensus> read_census(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, report_bounds()));
    return read_census_value(value);
}

Result<ProfileReport> read_profile_report(std::string_view text)
{
    static constexpr std::array<std::string_view, 27> names { "schema", "engine_contract", "generated_at", "commit", "profile",
        "reference_policy", "corpus", "distinct_recordings", "requested_runs_per_recording", "requested_executions",
        "successful_executions", "failed_executions", "total_audio_seconds_executed", "total_tail_patches", "requested_layered",
        "observed_layered", "profile_observation_matches", "mean_wer", "mean_cer", "mean_character_parity", "input_hashes_unchanged",
        "settings_loaded", "dotenv_loaded", "keychain_disabled", "apple_stt_bridge", "quality_html", "rows" };
    auto value = TRY(json::parse_strict(text, report_bounds()));
    auto f = TRY(json::FieldReader::of(value, "ProfileReport", names));
    ProfileReport r;
    r.schema = TRY(f.get(0, json::text_of));
    r.engine_contract = TRY(f.get(1, json::text_of));
    r.generated_at = TRY(f.get(2, json::text_of));
    r.commit = TRY(f.get(3, json::text_of));
    r.profile = TRY(f.get(4, [](Json const& v) { return json::variant_of<ReplayProfile>(v, profile_json_names); }));
    r.reference_policy = TRY(f.get(5, policy_text));
    r.corpus = TRY(f.get(6, read_census_value));
    std::uint64_t* counts[] = { &r.distinct_recordings, &r.requested_runs_per_recording, &r.requested_executions,
        &r.successful_executions, &r.failed_executions };
    for (std::size_t i = 0; i < std::size(counts); ++i)
        *counts[i] = TRY(f.get(7 + i, count(names[7 + i])));
    r.total_audio_seconds_executed = TRY(f.get(12, number));
    r.total_tail_patches = TRY(f.get(13, count(names[13])));
    r.requested_layered = TRY(f.get(14, json::bool_of));
    r.observed_layered = TRY(f.get(15, json::bool_of));
    r.profile_observation_matches = TRY(f.get(16, json::bool_of));
    r.mean_wer = TRY(f.optional(17, number));
    r.mean_cer = TRY(f.optional(18, number));
    r.mean_character_parity = TRY(f.optional(19, number));
    r.input_hashes_unchanged = TRY(f.get(20, json::bool_of));
    r.settings_loaded = TRY(f.get(21, json::bool_of));
    r.dotenv_loaded = TRY(f.get(22, json::bool_of));
    r.keychain_disabled = TRY(f.get(23, json::bool_of));
    r.apple_stt_bridge = TRY(f.get(24, read_fingerprint));
    r.quality_html = TRY(f.get(25, json::text_of));
    r.rows = TRY(f.get(26, json::list_of(read_row)));
    return r;
}

} // namespace palavo::cli
