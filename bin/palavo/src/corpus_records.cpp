// The corpus records as JSON: written in a fixed key order, read back with
// any order, unknown keys ignored, every other key checked.
#include "corpus_internal.h"

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include <palavo/base/json_record.h>

namespace palavo::cli {

namespace {

constexpr std::array<std::string_view, 9> profile_json_names { "apple_layer0", "apple_layer1_inprocess", "apple_layer1_sidecar",
    "apple_layer1_remote", "apple_layer1_fusion_utterance", "apple_layer1_fusion_left_pad", "apple_layer1_fusion_stable_prompt",
    "apple_layer1_fusion_idempotent", "apple_layer1_local_final_pass" };
constexpr std::array<std::string_view, 2> kind_names { "human", "historical_same_stem" };
constexpr std::array<std::string_view, 2> policy_names { "human", "human_and_historical" };

} // namespace

} // namespace palavo::cli

namespace palavo::json {

using cli::CorpusCensus;
using cli::ExecutionRow;
using cli::FileFingerprint;
using cli::PrivacyContract;
using cli::ProfileReport;
using cli::ReferenceKind;
using cli::ReplayProfile;

template<>
struct Described<FileFingerprint> {
    static constexpr std::string_view name = "FileFingerprint";
    static constexpr auto fields = [](auto& field, auto& r) {
        field("label", r.label);
        field("exists", r.exists);
        field("sha256", r.sha256);
    };
};

template<>
struct Described<PrivacyContract> {
    static constexpr std::string_view name = "PrivacyContract";
    static constexpr auto fields = [](auto& field, auto& r) {
        field("source_paths_emitted", r.source_paths_emitted);
        field("source_filenames_emitted", r.source_filenames_emitted);
        field("transcript_bodies_emitted", r.transcript_bodies_emitted);
        field("opaque_ids_are_hash_prefixes", r.opaque_ids_are_hash_prefixes);
    };
};

template<>
struct Described<CorpusCensus> {
    static constexpr std::string_view name = "CorpusCensus";
    static constexpr auto fields = [](auto& field, auto& r) {
        field("schema", r.schema);
        field("generated_at", r.generated_at);
        field("root_count", r.root_count);
        field("discovered_audio_instances", r.discovered_audio_instances);
        field("distinct_audio", r.distinct_audio);
        field("duplicate_instances", r.duplicate_instances);
        field("format_instances", r.format_instances);
        field("human_reference_instances", r.human_reference_instances);
        field("historical_reference_instances", r.historical_reference_instances);
        field("apple_reference_instances", r.apple_reference_instances);
        field("distinct_human_paired", r.distinct_human_paired);
        field("distinct_historical_paired", r.distinct_historical_paired);
        field("distinct_apple_referenced", r.distinct_apple_referenced);
        field("distinct_unpaired", r.distinct_unpaired);
        field("selected_distinct", r.selected_distinct);
        field("reference_policy", r.reference_policy, one_of(cli::policy_names));
        field("privacy", r.privacy);
    };
};

template<>
struct Described<ExecutionRow> {
    static constexpr std::string_view name = "ExecutionRow";
    // Reports hold many rows of many fields.
    static constexpr FieldPolicy policy { .index_once = true };
    static constexpr auto fields = [](auto& field, auto& r) {
        field("opaque_id", r.opaque_id);
        field("run", r.run);
        field("audio_sha256", r.audio_sha256);
        field("reference_sha256", r.reference_sha256);
        field("reference_kind", r.reference_kind, named<ReferenceKind>(cli::kind_names));
        field("duration_seconds", r.duration_seconds);
        field("sample_rate_hz", r.sample_rate_hz);
        field("status", r.status);
        field("error_class", r.error_class);
        field("wall_seconds", r.wall_seconds);
        field("events", r.events);
        field("previews", r.previews);
        field("sealed_finals", r.sealed_finals);
        field("final_count", r.final_count);
        field("unique_final_id_count", r.unique_final_id_count);
        field("repeated_final_id_count", r.repeated_final_id_count);
        field("overlapping_final_window_count", r.overlapping_final_window_count);
        field("tail_patches", r.tail_patches);
        field("layer1_provider_armed", r.layer1_provider_armed);
        field("live_chars", r.live_chars);
        field("adjudicated_chars", r.adjudicated_chars);
        field("delivered_chars", r.delivered_chars);
        field("reference_tokens", r.reference_tokens);
        field("delivered_tokens", r.delivered_tokens);
        field("token_ratio", r.token_ratio);
        field("head_present", r.head_present);
        field("tail_present", r.tail_present);
        field("wer", r.wer);
        field("cer", r.cer);
        field("character_parity", r.character_parity);
        field("teacher_similarity", r.teacher_similarity);
        field("final_pass_attempted", r.final_pass_attempted);
        field("final_pass_skipped", r.final_pass_skipped);
        field("audio_hash_unchanged", r.audio_hash_unchanged);
        field("reference_hash_unchanged", r.reference_hash_unchanged);
    };
};

template<>
struct Described<ProfileReport> {
    static constexpr std::string_view name = "ProfileReport";
    static constexpr auto fields = [](auto& field, auto& r) {
        field("schema", r.schema);
        field("engine_contract", r.engine_contract);
        field("generated_at", r.generated_at);
        field("commit", r.commit);
        field("profile", r.profile, named<ReplayProfile>(cli::profile_json_names));
        field("reference_policy", r.reference_policy, one_of(cli::policy_names));
        field("corpus", r.corpus);
        field("distinct_recordings", r.distinct_recordings);
        field("requested_runs_per_recording", r.requested_runs_per_recording);
        field("requested_executions", r.requested_executions);
        field("successful_executions", r.successful_executions);
        field("failed_executions", r.failed_executions);
        field("total_audio_seconds_executed", r.total_audio_seconds_executed);
        field("total_tail_patches", r.total_tail_patches);
        field("requested_layered", r.requested_layered);
        field("observed_layered", r.observed_layered);
        field("profile_observation_matches", r.profile_observation_matches);
        field("mean_wer", r.mean_wer);
        field("mean_cer", r.mean_cer);
        field("mean_character_parity", r.mean_character_parity);
        field("input_hashes_unchanged", r.input_hashes_unchanged);
        field("settings_loaded", r.settings_loaded);
        field("dotenv_loaded", r.dotenv_loaded);
        field("keychain_disabled", r.keychain_disabled);
        field("apple_stt_bridge", r.apple_stt_bridge);
        field("quality_html", r.quality_html);
        field("rows", r.rows);
    };
};

} // namespace palavo::json

namespace palavo::cli {

namespace {

std::string dump(json::Json const& value) { return value.dump(2, ' ', false, json::Json::error_handler_t::replace); }

json::ReadBounds report_bounds() { return { .max_bytes = corpus_report_read_limit, .max_depth = 16 }; }

} // namespace

json::Json fingerprint_to_json(FileFingerprint const& f) { return json::write_record(f); }

json::Json census_to_json(CorpusCensus const& c) { return json::write_record(c); }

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

std::string write_profile_report(ProfileReport const& report) { return dump(json::write_record(report)); }

Result<CorpusCensus> read_census(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, report_bounds()));
    return json::read_record<CorpusCensus>(value);
}

Result<ProfileReport> read_profile_report(std::string_view text)
{
    auto value = TRY(json::parse_strict(text, report_bounds()));
    return json::read_record<ProfileReport>(value);
}

} // namespace palavo::cli
