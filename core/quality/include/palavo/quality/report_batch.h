// The pieces of the batch quality report that need no engine: the metrics
// (normalisation, word and character error rates), the scan of an input
// folder into WAV+TXT pairs with their ids, the Markdown summary, the ingest
// lines and the small statistics the run comparison uses.
//
//   auto pairs = scan_corpus_pairs(input, std::nullopt, 3);
//   auto wer = word_error_rate(normalize_for_eval(reference).words, normalize_for_eval(raw).words);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/quality/quality_report.h>

namespace palavo::quality {

namespace fs = std::filesystem;

// Lower-cased; everything but letters, digits and white space becomes a space.
struct EvalText {
    std::vector<std::string> words;
    std::string joined; // the words joined by single spaces
};
EvalText normalize_for_eval(std::string_view text);

// Edit distance with unit costs, two rows.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);
// Between the code points of two texts.
std::size_t levenshtein_chars(std::string_view a, std::string_view b);
std::size_t levenshtein_words(std::vector<std::string> const& a, std::vector<std::string> const& b);
// distance / max(reference length, 1).
float word_error_rate(std::vector<std::string> const& reference, std::vector<std::string> const& hypothesis);
float char_error_rate(std::string_view reference, std::string_view hypothesis);

std::optional<float> avg(std::vector<float> const& values);
// Three decimals, or "-".
std::string fmt_opt(std::optional<float> value);
// The first 80 characters.
std::string preview_for_log(std::string_view text);
// The middle value (the mean of the two middle values for an even count); NaN sorts as equal.
std::optional<float> median_f32(std::vector<float> values);
// Repeated adjacent words (the first at least two bytes) per 1000 words, after
// lower-casing and dropping ! " ' , . : ; ?; 0 without words.
float adjacent_duplicate_per_1000(std::string_view text);

// One recording of the input: "{day}__{stem}" and its WAV and TXT.
struct CorpusPair {
    std::string id;
    fs::path wav;
    fs::path txt;
};

// Day folders of `input` (or only `date`), sorted; in each the ".wav" files
// (exact extension) with a ".txt" of the same stem, sorted; the last `limit`
// when `limit` is above 0. Unreadable folders are skipped. Ids are unique: a
// colliding id gets "-" and 8 hex digits of the SHA-256 of the WAV path.
std::vector<CorpusPair> scan_corpus_pairs(fs::path const& input, std::optional<std::string> const& date, std::size_t limit);
// "{day}__{stem}" ("recording" for a stem that is not text, the stem alone
// without a day name), "/" and "\" as "_".
std::string corpus_pair_id(fs::path const& day, fs::path const& wav);

// "report.md".
std::string render_report_markdown(QualityReport const& report);
// "ingest.jsonl": one line per present transcript of every entry.
std::string render_ingest_lines(QualityReport const& report, fs::path const& artifacts_dir, std::optional<std::string> const& language);

} // namespace palavo::quality
