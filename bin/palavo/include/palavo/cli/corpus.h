// `palavo corpus`: measuring replay profiles over a private corpus of
// recordings. Discovery hashes every audio file below the roots, merges equal
// content into one recording and pairs each with a reference transcript; the
// census counts them (never a path, name or transcript). A run starts one
// worker process per profile (this program again, `corpus worker`) with a
// pinned environment and a private data directory, reads back each worker's
// profile report and writes a retained report; `compare` sets two complete
// profile reports side by side.
//
//   auto found = TRY(discover_corpus({ root }, ReferencePolicy::Human, std::nullopt));
//   found.census.selected_distinct; found.clips.front().audio_sha256;
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::cli {

namespace fs = std::filesystem;

inline constexpr std::string_view corpus_schema = "palavo-corpus-parity/v3";
inline constexpr std::string_view corpus_engine_contract = "the-engine/v1";
// Human reference texts larger than this are refused.
inline constexpr std::size_t corpus_reference_read_limit = std::size_t { 16 } << 20;
// Profile reports (read back by the run and by compare) larger than this are refused.
inline constexpr std::size_t corpus_report_read_limit = std::size_t { 64 } << 20;
// Directories nested deeper below a root than this end discovery.
inline constexpr std::size_t corpus_walk_depth_limit = 256;

// ---- records ---------------------------------------------------------------

enum class ReferenceKind : unsigned char { Human, HistoricalSameStem };

// "apple_layer0", ...: the token with underscores.
std::string json_name(ReplayProfile profile);
// "human" / "human_and_historical" (reports; `as_str` gives the command-line spelling).
std::string_view report_name(ReferencePolicy policy);

struct FileFingerprint {
    std::string label;
    bool exists { false };
    std::optional<std::string> sha256;
    bool operator==(FileFingerprint const&) const = default;
};

struct PrivacyContract {
    bool source_paths_emitted { false };
    bool source_filenames_emitted { false };
    bool transcript_bodies_emitted { false };
    bool opaque_ids_are_hash_prefixes { true };
    bool operator==(PrivacyContract const&) const = default;
};

struct CorpusCensus {
    std::string schema { corpus_schema };
    std::string generated_at;
    std::uint64_t root_count { 0 };
    std::uint64_t discovered_audio_instances { 0 };
    std::uint64_t distinct_audio { 0 };
    std::uint64_t duplicate_instances { 0 };
    std::map<std::string, std::uint64_t> format_instances;
    std::uint64_t human_reference_instances { 0 };
    std::uint64_t historical_reference_instances { 0 };
    std::uint64_t apple_reference_instances { 0 };
    std::uint64_t distinct_human_paired { 0 };
    std::uint64_t distinct_historical_paired { 0 };
    std::uint64_t distinct_apple_referenced { 0 };
    std::uint64_t distinct_unpaired { 0 };
    std::uint64_t selected_distinct { 0 };
    std::string reference_policy;
    PrivacyContract privacy;
    bool operator==(CorpusCensus const&) const = default;
};

struct ExecutionRow {
    std::string opaque_id;
    std::uint64_t run { 0 };
    std::string audio_sha256;
    std::string reference_sha256;
    ReferenceKind reference_kind { ReferenceKind::Human };
    double duration_seconds { 0 };
    std::uint32_t sample_rate_hz { 0 };
    std::string status;
    std::optional<std::string> error_class;
    double wall_seconds { 0 };
    std::uint64_t events { 0 };
    std::uint64_t previews { 0 };
    std::uint64_t sealed_finals { 0 };
    std::uint64_t final_count { 0 };
    std::uint64_t unique_final_id_count { 0 };
    std::uint64_t repeated_final_id_count { 0 };
    std::uint64_t overlapping_final_window_count { 0 };
    std::uint64_t tail_patches { 0 };
    bool layer1_provider_armed { false };
    std::uint64_t live_chars { 0 };
    std::uint64_t adjudicated_chars { 0 };
    std::uint64_t delivered_chars { 0 };
    std::uint64_t reference_tokens { 0 };
    std::uint64_t delivered_tokens { 0 };
    double token_ratio { 0 };
    bool head_present { false };
    bool tail_present { false };
    double wer { 0 };
    double cer { 0 };
    double character_parity { 0 };
    double teacher_similarity { 0 };
    bool final_pass_attempted { false };
    bool final_pass_skipped { false };
    bool audio_hash_unchanged { false };
    bool reference_hash_unchanged { false };
    bool operator==(ExecutionRow const&) const = default;
};

struct ProfileReport {
    std::string schema { corpus_schema };
    std::string engine_contract { corpus_engine_contract };
    std::string generated_at;
    std::string commit;
    ReplayProfile profile { ReplayProfile::AppleLayer0 };
    std::string reference_policy;
    CorpusCensus corpus;
    std::uint64_t distinct_recordings { 0 };
    std::uint64_t requested_runs_per_recording { 0 };
    std::uint64_t requested_executions { 0 };
    std::uint64_t successful_executions { 0 };
    std::uint64_t failed_executions { 0 };
    double total_audio_seconds_executed { 0 };
    std::uint64_t total_tail_patches { 0 };
    bool requested_layered { false };
    bool observed_layered { false };
    bool profile_observation_matches { false };
    std::optional<double> mean_wer;
    std::optional<double> mean_cer;
    std::optional<double> mean_character_parity;
    bool input_hashes_unchanged { false };
    bool settings_loaded { true };
    bool dotenv_loaded { false };
    bool keychain_disabled { true };
    FileFingerprint apple_stt_bridge;
    std::string quality_html;
    std::vector<ExecutionRow> rows;
    bool operator==(ProfileReport const&) const = default;
};

// Two-space indented JSON, keys in record order, no line feed at the end.
std::string write_census(CorpusCensus const& census);
std::string write_profile_report(ProfileReport const& report);
// Unknown keys are ignored, a repeated key, a missing required key or a
// wrong type fails with the field's name.
Result<ProfileReport> read_profile_report(std::string_view text);
Result<CorpusCensus> read_census(std::string_view text);

// The current UTC time as RFC 3339 with "+00:00" ("2026-12-19T09:30:00.123456+00:00").
std::string corpus_timestamp();

// ---- shared file operations ---------------------------------------------------

// Lower-case hexadecimal SHA-256 of the file; a FIFO or device in the file's
// place is refused without blocking.
Result<std::string> sha256_file(fs::path const& path);
Result<FileFingerprint> fingerprint_file(std::string label, fs::path const& path);
// "audio-" and the first 16 characters of the digest.
std::string opaque_id(std::string_view digest);
// The extension in ASCII lower case; none without one.
std::optional<std::string> lower_extension(fs::path const& path);
// The audio file's stem followed by `suffix`, in its directory.
std::optional<fs::path> reference_path(fs::path const& audio, std::string_view suffix);
// Replaces the file through a temporary beside it; then mode 0600 and a
// flushed directory. The directory is created (0700) when missing.
Result<void> atomic_write_private(fs::path const& path, std::string_view bytes);
// Sets an existing directory to 0700.
Result<void> make_private_directory(fs::path const& path);

// ---- discovery ---------------------------------------------------------------

struct Reference {
    fs::path path;
    std::string sha256;
    ReferenceKind kind { ReferenceKind::Human };
};

struct Clip {
    fs::path path;
    std::string audio_sha256;
    std::optional<Reference> reference;
    bool apple_referenced { false };
};

struct Discovery {
    CorpusCensus census;
    std::vector<Clip> clips; // selected, ascending audio digest
    // Audio read leases on the read root, held while the discovery lives.
    std::vector<std::shared_ptr<void>> leases;
};

Result<Discovery> discover_corpus(std::vector<fs::path> const& roots, ReferencePolicy policy, std::optional<std::size_t> max_recordings);
Result<Discovery> discover_corpus_with_read_root(std::vector<fs::path> const& roots, ReferencePolicy policy,
    std::optional<std::size_t> max_recordings, fs::path const& read_root);
// Appends the regular .wav/.m4a/.mp3 files below `directory`, entries in
// byte order, depth first; links are skipped.
Result<void> walk_audio(fs::path const& directory, std::vector<fs::path>& found);

// ---- run -------------------------------------------------------------------------

// The environment pins of one profile.
struct ProfilePins {
    std::string_view asr_mode;
    std::string_view tail_provider;
    std::string_view silero_fusion;
    std::string_view local_final_pass;
    bool layer1 { false };
    bool cloud_variables_kept { false };
};
ProfilePins profile_pins(ReplayProfile profile);

// The worker's environment: `parent` ("NAME=value" entries) with the
// profile's pins, its data directory and the bridge; only the remote profile
// keeps the cloud speech variables.
std::vector<std::string> worker_environment(std::vector<std::string> const& parent, ReplayProfile profile,
    fs::path const& data_dir, fs::path const& bridge);

// The worker's check of its runtime decision: the profile's ASR mode, armed
// exactly when the profile asks for Layer 1; else "worker ASR mode did not
// reach the runtime decision: {reason}".
Result<void> check_layer1_decision(ReplayProfile profile, std::string_view asr_mode, bool armed, std::string_view reason);

// "corpus replay incomplete: {ok}/{requested} successful, {failed} failed; see retained report".
Result<void> validate_execution_counts(std::uint64_t requested, std::uint64_t successful, std::uint64_t failed);
// The run's verdict after its report is written, first failure first:
// missing reports, then incomplete executions, then a changed configuration.
Result<void> corpus_run_verdict(std::size_t missing_reports, std::size_t requested_profiles, std::uint64_t requested,
    std::uint64_t successful, std::uint64_t failed, bool configuration_unchanged);
// Four decimals, or "n/a".
std::string optional_score(std::optional<double> value);
// "settings_json", "dotenv", "preferences_plist_semantic" under $HOME.
Result<std::vector<FileFingerprint>> operator_configuration_fingerprints();

// ---- compare -----------------------------------------------------------------------

// The comparison of two profile report files, as the JSON text printed.
Result<std::string> compare_profile_report_files(fs::path const& baseline, fs::path const& candidate);

// ---- the command -----------------------------------------------------------------

// Runs one `corpus` subcommand; `prefix` re-invokes this program's corpus
// command ("corpus").
Result<void> run_corpus(Corpus const& command, std::vector<std::string> const& prefix);

} // namespace palavo::cli
