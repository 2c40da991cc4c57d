// The dictionary "Teach": every pair the correction log supports, judged together
// by the lexicon gate, plus the rules of "lexicon.custom.proposed.jsonl", written
// into the custom lexicon in one batch. The replay alone (without applying)
// shows the gate's verdict for every stored correction.
//
//   auto candidates = TRY(replay_corrections_through_extractor(config_dir, quality_log_path(config_dir), ReplayApply::no));
//   auto result = TRY(teach_dictionary_from_store(config_dir));
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::quality {

namespace fs = std::filesystem;

inline constexpr std::string_view proposed_lexicon_file_name = "lexicon.custom.proposed.jsonl";

struct ReplayCandidate {
    std::string logical_id;
    std::string variant;
    std::string canonical;
    std::string verdict; // the gate's label
    std::size_t line { 0 };
    bool accepted { false };
    bool applied { false };
};

struct DictionaryTeachResult {
    std::uint32_t from_corrections { 0 };
    std::uint32_t from_proposed { 0 };
    std::uint32_t total_rules { 0 };
    std::uint32_t rules_from_correction_source { 0 };
    bool operator==(DictionaryTeachResult const&) const = default;
};

enum class ReplayApply : bool { no, yes };

// Mines every stored revision of `log_path` (delivered against edited text),
// judges all pairs together with the protected terms of `config_dir`, and with
// ReplayApply::yes backs the lexicon up and upserts the accepted pairs. A
// failed backup stops before anything is written.
Result<std::vector<ReplayCandidate>> replay_corrections_through_extractor(fs::path const& config_dir, fs::path const& log_path, ReplayApply apply);

Result<DictionaryTeachResult> teach_dictionary_from_store(fs::path const& config_dir);

} // namespace palavo::quality
