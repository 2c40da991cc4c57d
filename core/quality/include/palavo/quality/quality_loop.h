// The pure steps of the self-improving quality loop: comparing a report with
// its baseline, the quality signals, the stream-gate and prompt tuning
// decisions, `.env` text edits, lexicon suggestions learned from word
// mismatches, the analysis files, the quality history line and the daemon's
// mismatch count. No step here touches a file; the loop command does.
//
//   auto compared = loop::compare_reports(current, &baseline, 0.02f);
//   auto signals = loop::QualitySignals::from_report(current, 0.02f);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/quality/quality_report.h>

namespace palavo::quality::loop {

// True for "1" or "true" in any ASCII case; false for anything else or unset.
bool env_bool_value(char const* value);
bool env_bool(char const* name);

struct RegressionFinding {
    std::string id;
    std::string metric;
    float current { 0 };
    float baseline { 0 };
    float delta { 0 };
    bool operator==(RegressionFinding const&) const = default;
};

// Appends a finding when current − baseline > threshold, counts an
// improvement when it is < −threshold; nothing unless both values exist.
void compare_metric(std::string const& id, std::string_view metric, std::optional<float> current, std::optional<float> baseline, float threshold,
    std::vector<RegressionFinding>& findings, std::size_t& improvements);

struct Comparison {
    std::size_t compared { 0 };
    std::vector<RegressionFinding> findings;
    std::size_t improvements { 0 };
};
// Entries matched by id (the baseline's last entry of an id wins); the eight
// metrics compared in order raw/post/ai/cloud WER, then the same CERs.
Comparison compare_reports(QualityReport const& current, QualityReport const* baseline, float threshold);

struct QualitySignals {
    std::optional<float> post_worse_ratio;
    std::optional<float> ai_worse_ratio;
    std::optional<float> avg_raw_wer;
    std::optional<float> avg_post_wer;
    std::optional<float> avg_ai_wer;
    static QualitySignals from_report(QualityReport const& report, float margin);
};

// ---- Stream gate ----
inline constexpr std::string_view similarity_key = "PALAVO_STREAM_SIMILARITY";
inline constexpr std::string_view novelty_key = "PALAVO_STREAM_NOVELTY";
inline constexpr float default_similarity = 0.93f;
inline constexpr float default_novelty = 0.12f;

// The value of the first line of `env_text` that, trimmed, is no comment,
// holds "=" and names `key` before it; none when absent or not a float.
std::optional<float> env_text_f32(std::string_view env_text, std::string_view key);
// `env_text` (none: no file) with every line whose text after leading white
// space starts with "key=" replaced by "key=value", or that line appended;
// none when every such line already holds it. Other lines stay verbatim.
std::optional<std::string> env_text_with(std::optional<std::string_view> env_text, std::string_view key, std::string_view value);

struct GateDecision {
    float old_similarity { 0 };
    float new_similarity { 0 };
    float old_novelty { 0 };
    float new_novelty { 0 };
    std::optional<std::string> reason;
    bool changed() const { return old_similarity != new_similarity || old_novelty != new_novelty; }
};
GateDecision decide_gate(QualitySignals const& signals, float similarity, float novelty);
// "PALAVO_STREAM_SIMILARITY 0.930 -> 0.940, PALAVO_STREAM_NOVELTY 0.120 -> 0.110 (reason)".
std::string gate_detail(GateDecision const& decision);

// ---- Prompt tuning ----
bool prompt_tuning_due(QualitySignals const& signals);
// "# AUTO-TUNING {stamp}" and the four rules, each line ended by a newline.
std::string prompt_tuning_text(std::string_view local_stamp);
std::string prompt_tuning_detail(QualitySignals const& signals, std::size_t entries);

// ---- Lexicon suggestions ----
enum class LexiconSource : unsigned char { corpus, cloud, ai };
std::string_view as_str(LexiconSource source);

// Fully lower-cased; what is neither alphanumeric nor white space becomes a
// space; split at white space.
std::vector<std::string> normalize_tokens(std::string_view text);
// At least 3 bytes and one character that is not an ASCII digit.
bool token_eligible(std::string_view token);
// (correct, heard) pairs of the substitutions of a unit-cost word alignment,
// collected from the end backwards. The table holds 16-bit cells while the
// counts fit, else 32-bit ones.
std::vector<std::pair<std::string, std::string>> substitution_pairs(std::vector<std::string> const& correct, std::vector<std::string> const& heard);

struct LexiconSuggestion {
    std::string canonical;
    std::string variant;
    std::size_t count { 0 };
    bool operator==(LexiconSuggestion const&) const = default;
};
// Pairs of eligible, ASCII-case-different tokens less than 5 characters
// apart, seen at least `min_count` times, most frequent first; at most
// `max` of them unless `max` is 0.
std::vector<LexiconSuggestion> lexicon_suggestions(QualityReport const& report, LexiconSource source, std::size_t min_count, std::size_t max);
std::string lexicon_detail(std::vector<LexiconSuggestion> const& suggestions, LexiconSource source);

// ---- Analysis and history ----
struct UpdateAction {
    std::string kind;
    std::string detail;
    bool applied { false };
};

struct LoopAnalysis {
    std::string generated_at;
    std::string current_report;
    std::optional<std::string> baseline_report;
    std::size_t total_entries { 0 };
    std::size_t compared_entries { 0 };
    std::size_t improvement_count { 0 };
    std::optional<float> post_worse_ratio;
    std::optional<float> ai_worse_ratio;
    std::vector<RegressionFinding> regressions;
    std::vector<UpdateAction> updates;
};
std::string render_analysis_json(LoopAnalysis const& analysis);
std::string render_analysis_markdown(LoopAnalysis const& analysis);

// One compact JSON line (no line feed) with generated_at, report_dir,
// report_json and the summary.
std::string history_line(QualityReport const& report, std::string_view report_dir, std::string_view report_json);
// The last line that is not blank after trimming.
std::optional<std::string_view> last_non_blank_line(std::string_view text);
struct HistoryEntry {
    std::string generated_at;
    std::string report_dir;
    std::string report_json;
};
// All four keys required.
std::optional<HistoryEntry> parse_history_entry(std::string_view line);
// One text key of a history line, other keys ignored.
std::optional<std::string> history_text_field(std::string_view line, std::string_view key);

// Entries with a cloud WER and a post (else raw) WER more than 0.1 from it.
std::size_t pending_mismatches(QualityReport const& report);
std::string daemon_state_json(std::size_t pending, std::string_view last_check, std::optional<std::string> const& latest_report);

} // namespace palavo::quality::loop
