// The parsed command line of `palavo`: one record per command (its fields are
// the options in declaration order) and `Command`, the variant `dispatch` runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/presentation/bus_migration.h>

namespace palavo::cli {

namespace fs = std::filesystem;

// The replay profile of a corpus run or worker.
enum class ReplayProfile : unsigned char {
    AppleLayer0,
    AppleLayer1Inprocess,
    AppleLayer1Sidecar,
    AppleLayer1Remote,
    AppleLayer1FusionUtterance,
    AppleLayer1FusionLeftPad,
    AppleLayer1FusionStablePrompt,
    AppleLayer1FusionIdempotent,
    AppleLayer1LocalFinalPass,
};

// Which reference transcripts count as quality truth in the corpus.
enum class ReferencePolicy : unsigned char { Human, HumanAndHistorical };

// The daemon's reference source for metrics and for lexicon learning.
enum class DaemonReferenceSourceArg : unsigned char { Corpus, Cloud, Ai };
// The report's reference source (the same name in the report, without "ai").
enum class ReportReferenceSourceArg : unsigned char { Corpus, Cloud };

// A value name and its help text, in declaration order.
struct ValueName {
    std::string_view name;
    std::string_view help;
};

std::vector<ValueName> const& replay_profile_values();
std::vector<ValueName> const& reference_policy_values();
std::vector<ValueName> const& daemon_reference_source_values();
std::vector<ValueName> const& report_reference_source_values();

std::string_view as_str(ReplayProfile value);
std::string_view as_str(ReferencePolicy value);
std::string_view as_str(DaemonReferenceSourceArg value);
std::string_view as_str(ReportReferenceSourceArg value);

struct McpEventKey {
    std::int32_t fd { 0 };
};

struct Trace {
    std::string session;
    std::optional<std::string> word;
};

enum class TranscribeSubcommand : unsigned char { Live, Last };

struct Transcribe {
    std::vector<fs::path> files;
    std::optional<std::string> language;
    bool apple { false };
    bool whisper { false };
    bool stream { false };
    bool no_bus { false };
    bool json { false };
    bool raw { false };
    bool inspect { false };
    bool no_truth { false };
    std::optional<TranscribeSubcommand> command;

    bool operator==(Transcribe const&) const = default;
};

struct WithdrawQueuedMessage {
    fs::path socket;
    std::string thread;
    std::string submission;
};
struct AppendEvent {
    fs::path bus;
};
struct BusStatus { };
// The options of `bus prepare-migration` are the preparation's own request.
using PrepareMigration = presentation::migration::Request;
struct Compact {
    std::uint32_t evidence_older_than { 14 };
    bool dry_run { false };
};
using BusCommand = std::variant<WithdrawQueuedMessage, AppendEvent, BusStatus, PrepareMigration, Compact>;
struct Bus {
    BusCommand command;
};

struct LexiconShow { };
struct LexiconReplay {
    std::optional<fs::path> corrections;
    std::optional<fs::path> out;
    bool apply { false };
};
struct LexiconRemove {
    std::string term;
    std::optional<std::string> variant;
};
struct LexiconRestore {
    std::optional<fs::path> from;
    bool dry_run { false };
    bool gate_curated { false };
};
using LexiconCommand = std::variant<LexiconShow, LexiconReplay, LexiconRemove, LexiconRestore>;
struct Lexicon {
    LexiconCommand command;
};

// The options of a batch report run, which `report` and `daemon` both take.
struct BatchRunArgs {
    std::optional<std::string> date;
    std::size_t limit { 3 };
    std::optional<std::string> language;
    bool skip_cloud { false };
    std::size_t cloud_concurrency { 0 };
    bool skip_formatting { false };
    bool debug { false };
    bool copy_audio { false };
    bool no_embeddings { false };
};

struct ReportArgs {
    std::optional<fs::path> input;
    std::optional<fs::path> out;
    std::optional<fs::path> baseline_dir;
    std::optional<fs::path> candidate_dir;
    BatchRunArgs batch;
    ReportReferenceSourceArg metrics_reference { ReportReferenceSourceArg::Corpus };
    bool replay_corrections { false };
    std::optional<fs::path> corrections_path;
    bool apply { false };
};

struct DaemonArgs {
    std::optional<fs::path> input;
    std::optional<fs::path> out;
    BatchRunArgs batch;
    std::optional<fs::path> baseline;
    std::optional<fs::path> history;
    bool apply { false };
    float regression_threshold { 0.02f };
    std::size_t lexicon_max { 50 };
    std::size_t lexicon_min_count { 2 };
    bool no_lexicon { false };
    bool no_gate { false };
    bool no_prompt { false };
    bool no_embeddings_tuning { false };
    DaemonReferenceSourceArg metrics_reference { DaemonReferenceSourceArg::Corpus };
    DaemonReferenceSourceArg lexicon_source { DaemonReferenceSourceArg::Corpus };
    bool daemon { false };
    std::uint64_t daemon_interval { 3600 };
    std::size_t mismatch_threshold { 20 };
};

struct Proof {
    std::optional<fs::path> html;
    bool json { false };
};
struct Compare {
    fs::path live;
    fs::path whisper;
    std::optional<fs::path> human;
    std::optional<std::string> label;
    std::optional<fs::path> html;
    bool json { false };
};
using TeachCommand = std::variant<Proof, Compare>;
struct Teach {
    TeachCommand command;
};

struct ReplayArgs {
    std::string take;
    std::uint32_t runs { 1 };
    bool json { false };
    std::optional<std::string> device;
    std::optional<bool> ledger;
};

struct CorpusCompare {
    fs::path baseline;
    fs::path candidate;
};
struct Census {
    std::vector<fs::path> roots;
    fs::path out;
    bool include_historical { false };
};
struct Run {
    std::vector<fs::path> roots;
    fs::path out_dir;
    std::vector<ReplayProfile> profiles;
    std::size_t runs { 1 };
    ReferencePolicy references { ReferencePolicy::Human };
    std::optional<std::size_t> max_recordings;
    std::string language { "pl" };
    std::string commit;
    fs::path apple_bridge;
};
struct WorkerArgs {
    std::vector<fs::path> roots;
    std::optional<fs::path> audio_read_root;
    fs::path out;
    ReplayProfile profile { ReplayProfile::AppleLayer0 };
    std::size_t runs { 1 };
    ReferencePolicy references { ReferencePolicy::Human };
    std::optional<std::size_t> max_recordings;
    std::string language;
    std::string commit;
    fs::path apple_bridge;
};
using CorpusCommand = std::variant<CorpusCompare, Census, Run, WorkerArgs>;
struct Corpus {
    CorpusCommand command;
};

// One variant per command word, in the order of help listings and dispatch.
using Command = std::variant<McpEventKey, Trace, Transcribe, Bus, Lexicon, ReportArgs, DaemonArgs, Teach, ReplayArgs, Corpus>;

// The command words of a parsed command ("bus status", "transcribe live", "report").
std::string command_words(Command const& command);

} // namespace palavo::cli
