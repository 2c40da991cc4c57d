/*
 * Supports batch evaluation of recordings: it finds audio and reference text pairs in a corpus
 * folder, scores transcripts against references, and renders a finished report as Markdown or as
 * JSON lines. Scoring starts from normalize_for_eval, whose words and joined text suit
 * word_error_rate and char_error_rate. The ids made by corpus_pair_id and kept distinct in
 * scan_corpus_pairs are fit for use in the artifact file names that render_ingest_lines builds.
 * The renderers print the numbers already stored in the report and compute none themselves.
 */
#include <palavo/quality/report_batch.h>

#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/crypto.h>
#include <palavo/base/edit_distance.h>
#include <palavo/base/utf8.h>

#include "files.h"
#include "unicode_text.h"

namespace palavo::quality {

namespace {

using Json = nlohmann::ordered_json;

// Returns either the subfolders or the .wav files of a directory. The extension test is
// case-sensitive, so take.WAV is not picked up.
std::vector<fs::path> sorted_entries(fs::path const& directory, bool folders)
{
    std::vector<fs::path> found;
    for (auto const& entry : files::folder_entries(directory)) {
        std::error_code kind_ec;
        bool const is_folder = entry.is_directory(kind_ec);
        // An entry whose type can't be read is skipped, so one bad entry doesn't end the scan.
        if (kind_ec)
            continue;
        if (folders ? is_folder : (!is_folder && entry.path().extension() == ".wav"))
            found.push_back(entry.path());
    }
    // Directory listings come in no fixed order; sorting makes runs repeatable and decides which
    // pairs the limit in scan_corpus_pairs keeps.
    std::sort(found.begin(), found.end());
    return found;
}

std::string yes_no(std::optional<bool> value)
{
    return value ? (*value ? "yes" : "no") : "-";
}

} // namespace

// Lowercases the text and turns punctuation into spaces, so that only the words are compared.
// "Don't stop!" becomes the words don, t, stop and the joined text "don t stop".
EvalText normalize_for_eval(std::string_view input)
{
    std::string spaced;
    spaced.reserve(input.size());
    for (char32_t c : text::code_points(text::lower(input))) {
        if (text::is_alphanumeric(c) || text::is_white_space(c))
            text::append_utf8(spaced, c);
        else
            spaced += ' ';
    }
    EvalText out;
    for (auto word : text::split_white_space(spaced))
        out.words.emplace_back(word);
    for (std::size_t i = 0; i < out.words.size(); ++i) {
        if (i)
            out.joined += ' ';
        out.joined += out.words[i];
    }
    return out;
}

std::size_t levenshtein(std::u32string_view a, std::u32string_view b)
{
    return edit_distance<char32_t>(a, b);
}

// Compares code points rather than bytes, so replacing one accented letter costs one edit even if
// it takes two bytes in UTF-8.
std::size_t levenshtein_chars(std::string_view a, std::string_view b)
{
    return levenshtein(text::code_points(a), text::code_points(b));
}

std::size_t levenshtein_words(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    return edit_distance<std::string>(a, b);
}

// Edits divided by the reference length: one extra word against four reference words gives 0.25.
// The result can pass 1, as two extra words against a one-word reference give 2.0. With an empty
// reference the divisor is 1, so the rate equals the number of hypothesis words.
float word_error_rate(std::vector<std::string> const& reference, std::vector<std::string> const& hypothesis)
{
    return float(levenshtein_words(reference, hypothesis)) / float(std::max<std::size_t>(reference.size(), 1));
}

float char_error_rate(std::string_view reference, std::string_view hypothesis)
{
    auto r = text::code_points(reference);
    auto h = text::code_points(hypothesis);
    return float(levenshtein(r, h)) / float(std::max<std::size_t>(r.size(), 1));
}

std::optional<float> avg(std::vector<float> const& values)
{
    if (values.empty())
        return std::nullopt;
    return float(std::accumulate(values.begin(), values.end(), 0.0) / double(values.size()));
}

std::string fmt_opt(std::optional<float> value)
{
    return value ? fmt::format("{:.3f}", *value) : std::string("-");
}

std::string preview_for_log(std::string_view input)
{
    std::string out;
    std::size_t n = 0;
    for (char32_t c : text::code_points(input)) {
        // Counts code points, so the cut after 80 never splits a multi-byte character.
        if (n++ == 80)
            break;
        text::append_utf8(out, c);
    }
    return out;
}

// Takes the list by value because it sorts it; the caller's order stays as it was.
std::optional<float> median_f32(std::vector<float> values)
{
    if (values.empty())
        return std::nullopt;
    // NaN compares as equal to everything: a stable sort keeps it in place.
    std::stable_sort(values.begin(), values.end(), [](float a, float b) { return a < b; });
    auto const n = values.size();
    if (n % 2 == 1)
        return values[n / 2];
    // For an even count the two middle values are averaged: 1, 2, 3, 10 gives 2.5.
    return (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

// Counts neighbouring equal words per 1000 words. "The the cat" has one repeat in three words,
// about 333.3, and "no no no" counts two repeats.
float adjacent_duplicate_per_1000(std::string_view input)
{
    std::string cleaned;
    // Punctuation is removed, not replaced by a space, so "no, no" still counts as a repeat.
    for (char c : text::lower(input))
        if (std::string_view("!\"',.:;?").find(c) == std::string_view::npos)
            cleaned += c;
    auto words = text::split_white_space(cleaned);
    if (words.empty())
        return 0.0f;
    std::size_t repeats = 0;
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == words[i + 1] && words[i].size() >= 2)
            ++repeats;
    return float(double(repeats) * 1000.0 / double(words.size()));
}

std::string corpus_pair_id(fs::path const& day, fs::path const& wav)
{
    auto stem = wav.stem().string();
    // The id ends up in JSON and file names, so a stem that isn't valid UTF-8 gets a fixed name;
    // clashes from this are resolved in scan_corpus_pairs.
    if (!is_valid_utf8(stem))
        stem = "recording";
    auto day_name = day.filename().string();
    // Folder monday with take1.wav gives monday__take1. The stem stands alone when the folder name
    // is empty, as for a path ending in a separator, or isn't valid UTF-8.
    std::string id = day_name.empty() || !is_valid_utf8(day_name) ? stem : fmt::format("{}__{}", day_name, stem);
    std::replace(id.begin(), id.end(), '/', '_');
    std::replace(id.begin(), id.end(), '\\', '_');
    return id;
}

// With a date only that subfolder is scanned, and a missing one yields an empty list, not an
// error. Without it the direct subfolders are scanned in sorted order.
std::vector<CorpusPair> scan_corpus_pairs(fs::path const& input, std::optional<std::string> const& date, std::size_t limit)
{
    std::vector<fs::path> days;
    if (date) {
        std::error_code ec;
        auto day = input / *date;
        if (fs::is_directory(day, ec))
            days.push_back(day);
    } else {
        days = sorted_entries(input, true);
    }
    std::vector<CorpusPair> pairs;
    for (auto const& day : days) {
        for (auto const& wav : sorted_entries(day, false)) {
            auto txt = wav;
            txt.replace_extension(".txt");
            std::error_code ec;
            // A recording without a .txt of the same name beside it has no reference and is left
            // out.
            if (!fs::exists(txt, ec))
                continue;
            pairs.push_back({ corpus_pair_id(day, wav), wav, txt });
        }
    }
    // Keeps the last pairs in sort order: with five pairs and a limit of 2 the first three go. A
    // limit of 0 means no limit.
    if (limit > 0 && pairs.size() > limit)
        pairs.erase(pairs.begin(), pairs.end() - std::ptrdiff_t(limit));
    std::set<std::string> seen;
    for (auto& pair : pairs) {
        if (!seen.insert(pair.id).second) {
            // The first holder keeps the plain id; a later one gets eight hex digits of its path's
            // hash, which stay the same between runs as long as the path is given the same way.
            pair.id = fmt::format("{}-{}", pair.id, sha256_hex(pair.wav.string()).substr(0, 8));
            seen.insert(pair.id);
        }
    }
    return pairs;
}

std::string render_report_markdown(QualityReport const& report)
{
    std::string out;
    out += "# Palavo Quality Report\n\n";
    out += fmt::format("Generated: {}\n\n", report.generated_at);
    out += fmt::format("Metrics reference: {}\n\n", report.environment.metrics_reference);
    out += "| File | WER raw | WER post | WER ai | WER cloud | CER raw | CER post | CER ai | CER cloud | engine_mode | fallback | fine | energy |\n";
    out += "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n";
    for (auto const& e : report.entries) {
        auto const& m = e.metrics;
        // The thirteen cells must stay in the order of the header row above.
        out += fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", e.id, fmt_opt(m.raw_wer),
            fmt_opt(m.post_wer), fmt_opt(m.ai_wer), fmt_opt(m.cloud_wer), fmt_opt(m.raw_cer), fmt_opt(m.post_cer),
            fmt_opt(m.ai_cer), fmt_opt(m.cloud_cer), e.engine_mode.value_or("-"), yes_no(e.fallback_used),
            yes_no(e.has_fine_sparkline), yes_no(e.has_energy_sparkline));
    }
    auto const& s = report.summary;
    out += "\n## Summary\n\n";
    out += fmt::format("- Files: {}/{}\n", s.processed_files, s.total_files);
    out += fmt::format("- Avg WER raw/post/ai/cloud: {}/{}/{}/{}\n", fmt_opt(s.avg_raw_wer), fmt_opt(s.avg_post_wer),
        fmt_opt(s.avg_ai_wer), fmt_opt(s.avg_cloud_wer));
    out += fmt::format("- Avg CER raw/post/ai/cloud: {}/{}/{}/{}\n", fmt_opt(s.avg_raw_cer), fmt_opt(s.avg_post_cer),
        fmt_opt(s.avg_ai_cer), fmt_opt(s.avg_cloud_cer));
    out += fmt::format("- Raw transcript semantics: text_committed={}, no_speech_detected={}\n", s.raw_text_committed,
        s.raw_no_speech_detected);
    return out;
}

// Produces one JSON object per line for each transcript an entry has. The artifact path is only
// composed here; no file is written or checked.
std::string render_ingest_lines(QualityReport const& report, fs::path const& artifacts_dir, std::optional<std::string> const& language)
{
    std::string out;
    for (auto const& e : report.entries) {
        // Holds a reference into the current entry, so it must not outlive this loop pass. The
        // file suffix and the source label differ for post and ai.
        struct Kind {
            std::optional<std::string> const& text;
            std::string_view suffix;
            std::string_view source;
        };
        Kind const kinds[] = {
            { e.transcripts.raw, "raw", "raw" },
            { e.transcripts.post, "post", "postprocess" },
            { e.transcripts.ai_formatted, "ai", "ai_formatted" },
            { e.transcripts.cloud, "cloud", "cloud" },
            { e.transcripts.reference, "reference", "reference" },
        };
        for (auto const& kind : kinds) {
            // Only an absent transcript is skipped; one that is present but empty still gets its
            // line.
            if (!kind.text)
                continue;
            Json line = Json::object();
            line["artifact_path"] = (artifacts_dir / fmt::format("{}.{}.txt", e.id, kind.suffix)).string();
            line["audio_path"] = e.audio_path;
            line["id"] = e.id;
            line["language"] = language ? Json(*language) : Json(nullptr);
            line["source"] = kind.source;
            line["text"] = *kind.text;
            // Indent -1 selects the compact form, and line breaks inside the text are escaped, so
            // each record stays on one line.
            out += line.dump(-1, ' ', false, Json::error_handler_t::replace);
            out += '\n';
        }
    }
    return out;
}

} // namespace palavo::quality
