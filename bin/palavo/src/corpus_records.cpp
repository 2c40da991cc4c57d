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

// json_name indexes this list by the numeric value of ReplayProfile, and the ProfileReport record
// hands the same list to its profile field. The order here must therefore follow the order of the
// enumerators; swapping two names would make reports already on disk read back as the wrong
// profile.
constexpr std::array<std::string_view, 9> profile_json_names { "apple_layer0", "apple_layer1_inprocess", "apple_layer1_sidecar",
    "apple_layer1_remote", "apple_layer1_fusion_utterance", "apple_layer1_fusion_left_pad", "apple_layer1_fusion_stable_prompt",
    "apple_layer1_fusion_idempotent", "apple_layer1_local_final_pass" };
constexpr std::array<std::string_view, 2> kind_names { "human", "historical_same_stem" };
// reference_policy is kept as text and checked against this list, so the two spellings must stay
// equal to what report_name returns, or a report written here would be refused when read.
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

// The members named in a record are the keys that go to JSON. A member added to one of these
// structs has to be added to its list as well.
PALAVO_JSON_RECORD(FileFingerprint, {}, label, exists, sha256)

PALAVO_JSON_RECORD(PrivacyContract, {}, source_paths_emitted, source_filenames_emitted, transcript_bodies_emitted,
    opaque_ids_are_hash_prefixes)

PALAVO_JSON_RECORD(CorpusCensus, {}, schema, generated_at, root_count, discovered_audio_instances, distinct_audio,
    duplicate_instances, format_instances, human_reference_instances, historical_reference_instances, apple_reference_instances,
    distinct_human_paired, distinct_historical_paired, distinct_apple_referenced, distinct_unpaired, selected_distinct,
    (reference_policy, one_of(cli::policy_names)), privacy)

// Reports hold many rows of many fields.
PALAVO_JSON_RECORD(ExecutionRow, { .index_once = true }, opaque_id, run, audio_sha256, reference_sha256,
    (reference_kind, named<ReferenceKind>(cli::kind_names)), duration_seconds, sample_rate_hz, status, error_class, wall_seconds,
    events, previews, sealed_finals, final_count, unique_final_id_count, repeated_final_id_count, overlapping_final_window_count,
    tail_patches, layer1_provider_armed, live_chars, adjudicated_chars, delivered_chars, reference_tokens, delivered_tokens,
    token_ratio, head_present, tail_present, wer, cer, character_parity, teacher_similarity, final_pass_attempted,
    final_pass_skipped, audio_hash_unchanged, reference_hash_unchanged)

PALAVO_JSON_RECORD(ProfileReport, {}, schema, engine_contract, generated_at, commit,
    (profile, named<ReplayProfile>(cli::profile_json_names)), (reference_policy, one_of(cli::policy_names)), corpus,
    distinct_recordings, requested_runs_per_recording, requested_executions, successful_executions, failed_executions,
    total_audio_seconds_executed, total_tail_patches, requested_layered, observed_layered, profile_observation_matches, mean_wer,
    mean_cer, mean_character_parity, input_hashes_unchanged, settings_loaded, dotenv_loaded, keychain_disabled, apple_stt_bridge,
    quality_html, rows)

} // namespace palavo::json

namespace palavo::cli {

namespace {

// Indents by two spaces and leaves non-ASCII text unescaped. The replace handler turns invalid
// UTF-8 into the replacement character; with the default handler the library would throw on it.
std::string dump(json::Json const& value) { return value.dump(2, ' ', false, json::Json::error_handler_t::replace); }

// The byte limit is the one read_back uses when it loads a profile report, so a file accepted
// there is not refused here for its size.
json::ReadBounds report_bounds() { return { .max_bytes = corpus_report_read_limit, .max_depth = 16 }; }

} // namespace

json::Json fingerprint_to_json(FileFingerprint const& f) { return json::write_record(f); }

json::Json census_to_json(CorpusCensus const& c) { return json::write_record(c); }

// The value is used as an index without a check, so it must be below 9, the length of the list.
std::string json_name(ReplayProfile profile) { return std::string(profile_json_names[std::size_t(profile)]); }

std::string_view report_name(ReferencePolicy policy)
{
    return policy == ReferencePolicy::Human ? "human" : "human_and_historical";
}

// UTC time with six digits of fraction. A clock at 1.5 seconds after the epoch gives
// 1970-01-01T00:00:01.500000+00:00.
std::string corpus_timestamp()
{
    auto const now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // Rounding down keeps the remainder between 0 and 999999, so it fits the six-digit field.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(now);
    std::time_t const t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc {};
    ::gmtime_r(&t, &utc);
    auto const micros = (now - seconds).count();
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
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
    // Malformed text ends here; well-formed JSON with a wrong or unknown value ends in
    // read_record. Callers get an error in both cases and no partly filled report.
    auto value = TRY(json::parse_strict(text, report_bounds()));
    return json::read_record<ProfileReport>(value);
}

} // namespace palavo::cli
