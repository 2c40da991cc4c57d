/*
 * Compares quality reports, derives tuning decisions from them and renders the outcome as text.
 * compare_reports finds regressions and improvements against a baseline, while from_report
 * condenses one report into the signals that decide_gate and prompt_tuning_due judge.
 * lexicon_suggestions aligns transcripts word by word to find words that are repeatedly heard
 * wrong. The remaining functions edit env-style text and write or read JSON, Markdown and history
 * lines. No state is kept between calls, and no file is opened here: callers pass text in and get
 * text back.
 */
#include <palavo/quality/quality_loop.h>

#include <palavo/base/json.h>
#include <palavo/base/lines.h>
#include <palavo/base/text.h>
#include <palavo/base/unicode.h>
#include <palavo/base/whole_number.h>

#include "unicode_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <unordered_map>

namespace palavo::quality::loop {

namespace {

using json::Json;

// Widening a float directly would show its rounding error, 0.1f as 0.10000000149011612, so floats
// go through shortest_double.
Json float_value(float value) { return json::shortest_double(value); }

Json optional_float(std::optional<float> const& value)
{
    return value ? float_value(*value) : Json(nullptr);
}

// The indent of -1 keeps the value on one line, which history_line needs. Invalid UTF-8 is written
// as the replacement character, where the default handler would throw.
std::string dump_compact(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_blank(std::string_view line)
{
    return trim_unicode(line).empty();
}

// Word-level edit distance that also reports which words were swapped. Row i, column j of the
// table holds the fewest edits that turn the first i words of a into the first j of b, and the
// walk back from the last cell collects the substitutions. Cell must hold the longer length plus
// one. Time and memory grow with n times m.
template <typename Cell>
std::vector<std::pair<std::string, std::string>> substitutions_with(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    std::size_t const n = a.size();
    std::size_t const m = b.size();
    std::size_t const width = m + 1;
    std::vector<Cell> d((n + 1) * width);
    for (std::size_t j = 0; j <= m; ++j)
        d[j] = Cell(j);
    for (std::size_t i = 1; i <= n; ++i) {
        Cell* row = d.data() + i * width;
        Cell const* above = row - width;
        row[0] = Cell(i);
        for (std::size_t j = 1; j <= m; ++j) {
            Cell const cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The casts give std::min one common type, since adding 1 to a 16-bit cell yields an
            // int.
            row[j] = std::min({ Cell(above[j] + 1), Cell(row[j - 1] + 1), Cell(above[j - 1] + cost) });
        }
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t i = n, j = m;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0) {
            Cell const cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The diagonal is tried first, so pairing two words wins over an equally cheap
            // insertion or deletion. For {open, the, door} against {open, teh, door} the walk
            // passes door, records (the, teh) and passes open.
            if (d[i * width + j] == d[(i - 1) * width + j - 1] + cost) {
                if (cost != 0)
                    pairs.emplace_back(a[i - 1], b[j - 1]);
                --i;
                --j;
                continue;
            }
        }
        // A word with no partner yields no pair. In column 0 this test holds for any i above 0, as
        // the cells there count up by one per row, so j never drops below zero.
        if (i > 0 && d[i * width + j] == d[(i - 1) * width + j] + 1)
            --i;
        else
            --j;
    }
    // The pairs run from the end of the text to its start.
    return pairs;
}

// The result refers into the entry and is valid only as long as the entry is. corpus leaves the
// switch and gets the reference transcript.
std::optional<std::string> const& source_text(ReportEntry const& entry, LexiconSource source)
{
    switch (source) {
    case LexiconSource::cloud: return entry.transcripts.cloud;
    case LexiconSource::ai: return entry.transcripts.ai_formatted;
    case LexiconSource::corpus: break;
    }
    return entry.transcripts.reference;
}

} // namespace

// Null, which getenv gives for an unset name, reads as false. The text is not trimmed, so "1" and
// "TRUE" are true but " 1" and "yes" are not.
bool env_bool_value(char const* value)
{
    if (!value)
        return false;
    std::string_view text(value);
    return text == "1" || iequals_ascii(text, "true");
}

bool env_bool(char const* name)
{
    return env_bool_value(std::getenv(name));
}

void compare_metric(std::string const& id, std::string_view metric, std::optional<float> current, std::optional<float> baseline, float threshold,
    std::vector<RegressionFinding>& findings, std::size_t& improvements)
{
    if (!current || !baseline)
        return;
    float const delta = *current - *baseline;
    if (delta > threshold)
        findings.push_back({ id, std::string(metric), *current, *baseline, delta });
    else if (delta < -threshold)
        ++improvements;
}

Comparison compare_reports(QualityReport const& current, QualityReport const* baseline, float threshold)
{
    Comparison out;
    if (!baseline)
        return out;
    // Entries are matched by id, so the two reports may list them in different orders. The
    // pointers refer into the baseline's entries, and for a repeated id the last one wins.
    std::unordered_map<std::string, ReportEntry const*> by_id;
    for (auto const& entry : baseline->entries)
        by_id[entry.id] = &entry;
    for (auto const& entry : current.entries) {
        auto found = by_id.find(entry.id);
        // An entry the baseline lacks has nothing to be measured against and stays out of the
        // compared count.
        if (found == by_id.end())
            continue;
        ++out.compared;
        auto const& c = entry.metrics;
        auto const& b = found->second->metrics;
        // The member pointer makes each call read the same field on both sides, while findings and
        // improvements build up over all entries.
        auto compare = [&](std::string_view name, std::optional<float> ReportMetrics::*field) {
            compare_metric(entry.id, name, c.*field, b.*field, threshold, out.findings, out.improvements);
        };
        compare("raw_wer", &ReportMetrics::raw_wer);
        compare("post_wer", &ReportMetrics::post_wer);
        compare("ai_wer", &ReportMetrics::ai_wer);
        compare("cloud_wer", &ReportMetrics::cloud_wer);
        compare("raw_cer", &ReportMetrics::raw_cer);
        compare("post_cer", &ReportMetrics::post_cer);
        compare("ai_cer", &ReportMetrics::ai_cer);
        compare("cloud_cer", &ReportMetrics::cloud_cer);
    }
    return out;
}

QualitySignals QualitySignals::from_report(QualityReport const& report, float margin)
{
    QualitySignals signals;
    // Each ratio has its own denominator, the entries that carry both values. If 3 of 10 such
    // entries got worse by more than the margin, the ratio is 0.3, just enough to trigger
    // decide_gate or prompt_tuning_due.
    std::size_t post_both = 0, post_worse = 0, ai_both = 0, ai_worse = 0;
    for (auto const& entry : report.entries) {
        auto const& m = entry.metrics;
        if (m.post_wer && m.raw_wer) {
            ++post_both;
            if (*m.post_wer > *m.raw_wer + margin)
                ++post_worse;
        }
        if (m.ai_wer && m.post_wer) {
            ++ai_both;
            if (*m.ai_wer > *m.post_wer + margin)
                ++ai_worse;
        }
    }
    // With no entry to count, the ratio stays unset. That avoids dividing by zero and keeps "no
    // data" apart from "nothing got worse".
    if (post_both > 0)
        signals.post_worse_ratio = float(post_worse) / float(post_both);
    if (ai_both > 0)
        signals.ai_worse_ratio = float(ai_worse) / float(ai_both);
    signals.avg_raw_wer = report.summary.avg_raw_wer;
    signals.avg_post_wer = report.summary.avg_post_wer;
    signals.avg_ai_wer = report.summary.avg_ai_wer;
    return signals;
}

std::optional<float> env_text_f32(std::string_view env_text, std::string_view key)
{
    for (auto line : split_lines(env_text)) {
        auto trimmed = trim_unicode(line);
        if (trimmed.empty() || trimmed.starts_with('#'))
            continue;
        // Only the first equals sign splits the line, so a value may contain further ones.
        auto eq = trimmed.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (trim_unicode(trimmed.substr(0, eq)) != key)
            continue;
        // The first line with the key decides the result, even if its value is not a number; later
        // lines with the same key are not read.
        return whole_number<float>(trim_unicode(trimmed.substr(eq + 1)));
    }
    return std::nullopt;
}

// Sets a key in env-style text and returns the new text, or nullopt if the lines for the key
// already read as wanted and nothing needs writing. If the text holds KEY=1, value 2 rewrites that
// line and value 1 gives nullopt. An absent key is appended, and absent text yields just the one
// line.
std::optional<std::string> env_text_with(std::optional<std::string_view> env_text, std::string_view key, std::string_view value)
{
    auto const wanted = fmt::format("{}={}", key, value);
    auto const prefix = fmt::format("{}=", key);
    if (!env_text)
        return wanted + "\n";
    auto lines = split_lines(*env_text);
    std::string out;
    bool found = false, differs = false;
    for (auto line : lines) {
        auto stripped = line;
        while (!stripped.empty() && (stripped.front() == ' ' || stripped.front() == '\t'))
            stripped.remove_prefix(1);
        if (stripped.starts_with(prefix)) {
            found = true;
            // The line is compared with its indent, so an indented entry counts as different and
            // is rewritten without it. Repeated lines for the key all receive the new value.
            differs = differs || line != wanted;
            out += wanted;
        } else {
            out += line;
        }
        out += '\n';
    }
    if (found && !differs)
        return std::nullopt;
    if (!found)
        out += wanted + "\n";
    return out;
}

GateDecision decide_gate(QualitySignals const& signals, float similarity, float novelty)
{
    // The new values start equal to the old ones, so without a trigger the decision changes
    // nothing and has no reason.
    GateDecision decision { similarity, similarity, novelty, novelty, std::nullopt };
    bool const post_worse = signals.post_worse_ratio && *signals.post_worse_ratio >= 0.3f;
    // The averages can trigger on their own: 0.10 raw against 0.13 post exceeds the 0.12 limit
    // even if few entries got worse.
    bool const post_avg_worse = signals.avg_raw_wer && signals.avg_post_wer && *signals.avg_post_wer > *signals.avg_raw_wer + 0.02f;
    if (post_worse || post_avg_worse) {
        // Both values move by 0.01 per call until they meet a limit: 0.90 and 0.10 become 0.91 and
        // 0.09, while 0.975 stops at 0.98.
        decision.new_similarity = std::min(similarity + 0.01f, 0.98f);
        decision.new_novelty = std::max(novelty - 0.01f, 0.05f);
        decision.reason = "postprocess regressions detected, relaxing gate";
    }
    return decision;
}

std::string gate_detail(GateDecision const& d)
{
    return fmt::format("{} {:.3f} -> {:.3f}, {} {:.3f} -> {:.3f} ({})", similarity_key, d.old_similarity, d.new_similarity, novelty_key,
        d.old_novelty, d.new_novelty, d.reason.value_or("tuned"));
}

bool prompt_tuning_due(QualitySignals const& s)
{
    // All three signals must be present, unlike in decide_gate, where the ratio or the averages
    // suffice alone.
    if (!s.ai_worse_ratio || !s.avg_ai_wer || !s.avg_post_wer)
        return false;
    return *s.ai_worse_ratio >= 0.3f || *s.avg_ai_wer > *s.avg_post_wer + 0.02f;
}

std::string prompt_tuning_text(std::string_view local_stamp)
{
    return fmt::format("# AUTO-TUNING {}\n"
                       "- Preserve original wording; do not paraphrase.\n"
                       "- Keep technical terms and identifiers verbatim.\n"
                       "- If unsure, keep the word as-is.\n"
                       "- Keep bracketed tags like [NIEWYRAZNE] unchanged.\n",
        local_stamp);
}

// Unset signals print as zero; after a positive prompt_tuning_due all three are set.
std::string prompt_tuning_detail(QualitySignals const& s, std::size_t entries)
{
    return fmt::format("formatting_tuning.txt updated (ai_worse_ratio={:.2f}, avg_ai_wer={:.3f}, avg_post_wer={:.3f}, entries={})",
        s.ai_worse_ratio.value_or(0), s.avg_ai_wer.value_or(0), s.avg_post_wer.value_or(0), entries);
}

std::string_view as_str(LexiconSource source)
{
    switch (source) {
    case LexiconSource::cloud: return "cloud";
    case LexiconSource::ai: return "ai";
    case LexiconSource::corpus: break;
    }
    return "corpus";
}

// Anything that is not a letter, digit or white space becomes a space, so punctuation separates
// words instead of gluing them together: "E-mail, OK" gives e, mail and ok.
std::vector<std::string> normalize_tokens(std::string_view utf8)
{
    std::string cleaned;
    for (char32_t c : text::code_points(to_lower(utf8))) {
        if (text::is_alphanumeric(c) || text::is_white_space(c))
            text::append_utf8(cleaned, c);
        else
            cleaned += ' ';
    }
    std::vector<std::string> tokens;
    for (auto piece : text::split_white_space(cleaned))
        tokens.emplace_back(piece);
    return tokens;
}

// Wants at least three bytes of UTF-8 and one that is not a digit: "mp3" passes, "ok" and "2024"
// do not. Bytes of non-ASCII letters count as non-digits.
bool token_eligible(std::string_view token)
{
    if (token.size() < 3)
        return false;
    return std::any_of(token.begin(), token.end(), [](char c) { return c < '0' || c > '9'; });
}

// With both lists below 65535 words, no cell exceeds 65534 and adding one still fits 16 bits, at
// half the memory. Longer lists need the wider cell.
std::vector<std::pair<std::string, std::string>> substitution_pairs(std::vector<std::string> const& correct, std::vector<std::string> const& heard)
{
    if (std::max(correct.size(), heard.size()) < std::numeric_limits<std::uint16_t>::max())
        return substitutions_with<std::uint16_t>(correct, heard);
    return substitutions_with<std::uint32_t>(correct, heard);
}

// Tallies how often the raw transcript has one word where the chosen source has another, and
// returns the pairs seen at least min_count times, most frequent first.
std::vector<LexiconSuggestion> lexicon_suggestions(QualityReport const& report, LexiconSource source, std::size_t min_count, std::size_t max)
{
    // The map counts and the vector remembers the order of first sight, which the map, being
    // sorted by key, would lose.
    std::map<std::pair<std::string, std::string>, std::size_t> tally;
    std::vector<std::pair<std::string, std::string>> order;
    for (auto const& entry : report.entries) {
        auto const& correct = source_text(entry, source);
        auto const& heard = entry.transcripts.raw;
        if (!correct || !heard || correct->empty() || heard->empty())
            continue;
        // The correct words go in first, which makes the first of each pair the canonical form.
        // The pairs hold copies, so the token lists may go once the call returns.
        for (auto& pair : substitution_pairs(normalize_tokens(*correct), normalize_tokens(*heard))) {
            auto const& [canonical, variant] = pair;
            if (!token_eligible(canonical) || !token_eligible(variant) || iequals_ascii(canonical, variant))
                continue;
            // Distance is counted in code points, so an accented letter is one edit and not
            // several bytes. Words five or more edits apart are not treated as variants of each
            // other.
            if (text::levenshtein(text::code_points(canonical), text::code_points(variant)) >= 5)
                continue;
            auto [at, fresh] = tally.try_emplace(pair, 0);
            if (fresh)
                order.push_back(pair);
            ++at->second;
        }
    }
    std::vector<LexiconSuggestion> out;
    for (auto const& pair : order)
        if (auto count = tally[pair]; count >= min_count)
            out.push_back({ pair.first, pair.second, count });
    // The stable sort leaves pairs with equal counts in order of first sight. Cutting after it
    // keeps the most frequent ones, and a max of 0 means no limit.
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.count > b.count; });
    if (max > 0 && out.size() > max)
        out.resize(max);
    return out;
}

// Names the first three suggestions at most, as in "the<-teh", while the count covers the whole
// list.
std::string lexicon_detail(std::vector<LexiconSuggestion> const& suggestions, LexiconSource source)
{
    std::string top;
    for (std::size_t k = 0; k < suggestions.size() && k < 3; ++k) {
        if (k > 0)
            top += ", ";
        top += fmt::format("{}<-{}", suggestions[k].canonical, suggestions[k].variant);
    }
    return fmt::format("lexicon.custom.jsonl suggestions={} source={} (top: {})", suggestions.size(), as_str(source), top);
}

// Absent optional values are written as null instead of being dropped, so the set of keys stays
// the same for every analysis.
std::string render_analysis_json(LoopAnalysis const& a)
{
    Json doc = Json::object();
    doc["generated_at"] = a.generated_at;
    doc["current_report"] = a.current_report;
    doc["baseline_report"] = a.baseline_report ? Json(*a.baseline_report) : Json(nullptr);
    Json summary = Json::object();
    summary["total_entries"] = a.total_entries;
    summary["compared_entries"] = a.compared_entries;
    summary["regression_count"] = a.regressions.size();
    summary["improvement_count"] = a.improvement_count;
    summary["post_worse_ratio"] = optional_float(a.post_worse_ratio);
    summary["ai_worse_ratio"] = optional_float(a.ai_worse_ratio);
    summary["gate_drop_rate"] = nullptr;
    summary["suspicious_rate"] = nullptr;
    doc["summary"] = std::move(summary);
    // An array of one object per item, its members set by `fill`.
    auto const array_of = [](auto const& items, auto const& fill) {
        Json out = Json::array();
        for (auto const& x : items) {
            Json item = Json::object();
            fill(item, x);
            out.push_back(std::move(item));
        }
        return out;
    };
    // Every regression is listed here, while the Markdown table has a row limit.
    doc["regressions"] = array_of(a.regressions, [](Json& item, RegressionFinding const& f) {
        item["id"] = f.id;
        item["metric"] = f.metric;
        item["current"] = float_value(f.current);
        item["baseline"] = float_value(f.baseline);
        item["delta"] = float_value(f.delta);
    });
    doc["updates"] = array_of(a.updates, [](Json& item, UpdateAction const& u) {
        item["kind"] = u.kind;
        item["detail"] = u.detail;
        item["applied"] = u.applied;
    });
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Lines and sections without data are left out here, where the JSON form writes null or an empty
// array.
std::string render_analysis_markdown(LoopAnalysis const& a)
{
    std::string out = "# Palavo Quality Loop Analysis\n\n";
    out += fmt::format("Generated: {}\n\n", a.generated_at);
    out += fmt::format("- Current report: {}\n", a.current_report);
    if (a.baseline_report)
        out += fmt::format("- Baseline report: {}\n", *a.baseline_report);
    out += "\n## Summary\n\n";
    out += fmt::format("- Entries compared: {}/{}\n", a.compared_entries, a.total_entries);
    out += fmt::format("- Regressions: {}, Improvements: {}\n", a.regressions.size(), a.improvement_count);
    if (a.post_worse_ratio)
        out += fmt::format("- Post worse ratio: {:.2f}\n", *a.post_worse_ratio);
    if (a.ai_worse_ratio)
        out += fmt::format("- AI worse ratio: {:.2f}\n", *a.ai_worse_ratio);
    if (!a.regressions.empty()) {
        out += "\n## Regressions\n\n| ID | Metric | Current | Baseline | Delta |\n| --- | --- | --- | --- | --- |\n";
        // The table ends after 50 rows; the regression count in the summary still gives the full
        // number.
        for (std::size_t k = 0; k < a.regressions.size() && k < 50; ++k) {
            auto const& f = a.regressions[k];
            out += fmt::format("| {} | {} | {:.3f} | {:.3f} | {:.3f} |\n", f.id, f.metric, f.current, f.baseline, f.delta);
        }
    }
    if (!a.updates.empty()) {
        out += "\n## Updates\n\n";
        for (auto const& u : a.updates)
            out += fmt::format("- {}: {} (applied={})\n", u.kind, u.detail, u.applied);
    }
    return out;
}

std::string history_line(QualityReport const& report, std::string_view report_dir, std::string_view report_json)
{
    // The summary as the report file writes it (same keys, same float digits).
    QualityReport head { report.generated_at, report.environment, report.summary, {} };
    auto written = json::parse_strict(write_quality_report(head), { .max_bytes = std::size_t { 1 } << 20 });
    Json line = Json::object();
    line["generated_at"] = report.generated_at;
    line["report_dir"] = std::string(report_dir);
    line["report_json"] = std::string(report_json);
    // If the written head cannot be parsed back, the summary becomes null, and parse_history_entry
    // will turn such a line down.
    line["summary"] = written ? (*written)["summary"] : Json(nullptr);
    return dump_compact(line);
}

// Searches from the end, so trailing blank lines do not hide the last entry. The result points
// into the given text, which must outlive it.
std::optional<std::string_view> last_non_blank_line(std::string_view text)
{
    auto lines = split_lines(text);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!is_blank(*it))
            return *it;
    return std::nullopt;
}

std::optional<HistoryEntry> parse_history_entry(std::string_view line)
{
    auto parsed = json::parse_strict(line, { .max_bytes = std::size_t { 1 } << 20 });
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const& v = *parsed;
    // The key must be known to exist before it is read, because operator[] on a const JSON object
    // does not handle a missing one.
    for (auto key : { "generated_at", "report_dir", "report_json" })
        if (!v.contains(key) || !v[key].is_string())
            return std::nullopt;
    // The summary has to be an object for the line to count, but it is not part of the returned
    // entry.
    if (!v.contains("summary") || !v["summary"].is_object())
        return std::nullopt;
    return HistoryEntry { v["generated_at"].get<std::string>(), v["report_dir"].get<std::string>(), v["report_json"].get<std::string>() };
}

// Less strict than parse_history_entry: the line need only be an object holding this one string,
// whatever else is missing.
std::optional<std::string> history_text_field(std::string_view line, std::string_view key)
{
    auto parsed = json::parse_strict(line, { .max_bytes = std::size_t { 1 } << 20 });
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto found = parsed->find(std::string(key));
    if (found == parsed->end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::size_t pending_mismatches(QualityReport const& report)
{
    std::size_t count = 0;
    for (auto const& entry : report.entries) {
        auto const& m = entry.metrics;
        // The post value stands for the local result when there is one, otherwise the raw value
        // does.
        auto const local = m.post_wer ? m.post_wer : m.raw_wer;
        // The gap counts in both directions: 0.25 local against 0.10 cloud is a mismatch, and so
        // is the reverse. Entries without a cloud value are passed over.
        if (m.cloud_wer && local && std::fabs(*local - *m.cloud_wer) > 0.1f)
            ++count;
    }
    return count;
}

// Without a latest report the key is still written, as null.
std::string daemon_state_json(std::size_t pending, std::string_view last_check, std::optional<std::string> const& latest_report)
{
    Json doc = Json::object();
    doc["pending_mismatches"] = pending;
    doc["last_check"] = std::string(last_check);
    doc["latest_report"] = latest_report ? Json(*latest_report) : Json(nullptr);
    doc["available"] = true;
    return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace palavo::quality::loop
