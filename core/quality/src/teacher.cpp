/*
 * Compares a live transcript with a Whisper transcript word by word, and both with a human
 * reference when there is one, to find where they disagree. Text is split into tokens, pairs of
 * token lists are aligned by longest common subsequence, and teach turns the alignment steps into
 * attention spans, counters, lexicon hints and a summary sentence. Words are compared by their
 * normalized form but reported in their raw form. The three renderers only read the finished
 * TeacherReport, so any new figure has to be computed in teach and then added to each output that
 * should show it.
 */
#include <palavo/quality/teacher.h>

#include <palavo/base/json.h>
#include <palavo/base/unicode.h>
#include <palavo/quality/report_html.h>
#include <palavo/quality/seal_atlas.h>

#include "unicode_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <span>

namespace palavo::quality::teacher {

namespace {

// Takes a whole code point because the ellipsis and the em dash take several bytes in UTF-8, so a
// test on single bytes could not recognize them.
bool edge_character(char32_t c)
{
    switch (c) {
    case U'!': case U'"': case U'\'': case U'(': case U')': case U',': case U'-': case U'.':
    case U':': case U';': case U'?': case U'[': case U']': case U'\u2026': case U'\u2014':
        return true;
    default:
        return false;
    }
}

// L[i][j] over the suffixes, in a flat (n + 1) × (m + 1) table of `Cell`.
template <typename Cell>
std::vector<AlignOp> align_with(std::vector<Token> const& left, std::vector<Token> const& right)
{
    std::size_t const n = left.size();
    std::size_t const m = right.size();
    std::size_t const width = m + 1;
    // The extra row and column stand for an empty suffix and stay zero. They let the fill loop
    // read one step down and one step right without a bounds check.
    std::vector<Cell> table((n + 1) * width, Cell { 0 });
    // Runs from the last token to the first, since each cell depends on the row below and on the
    // cell to its right. Time and memory both grow with the product of the two lengths.
    for (std::size_t i = n; i-- > 0;) {
        Cell* row = table.data() + i * width;
        Cell const* below = row + width;
        auto const& a = left[i].norm;
        for (std::size_t j = m; j-- > 0;) {
            // When the first words of both suffixes match, pairing them never shortens the common
            // subsequence, so the diagonal plus one needs no comparison with the other neighbours.
            // The cast is there because adding to a 16-bit cell yields an int.
            if (a == right[j].norm)
                row[j] = Cell(below[j + 1] + 1);
            else
                row[j] = std::max(below[j], row[j + 1]);
        }
    }
    std::vector<AlignOp> raw;
    raw.reserve(n + m);
    std::size_t i = 0, j = 0;
    // Walks forward through the table, skipping the word whose loss keeps the longer common
    // remainder. A tie skips the left word first, so a changed word shows up as LeftOnly followed
    // by RightOnly, which is the pattern the merge below looks for.
    while (i < n && j < m) {
        if (left[i].norm == right[j].norm) {
            raw.push_back({ AlignOp::Kind::Equal, i, j });
            ++i;
            ++j;
        } else if (table[(i + 1) * width + j] >= table[i * width + j + 1]) {
            // The 0 only fills the field of the side that has no word. Readers must check the kind
            // before using an index, or they would pick up the first token by mistake.
            raw.push_back({ AlignOp::Kind::LeftOnly, i, 0 });
            ++i;
        } else {
            raw.push_back({ AlignOp::Kind::RightOnly, 0, j });
            ++j;
        }
    }
    // The walk stops once either side runs out, so at most one of these two loops adds anything.
    for (; i < n; ++i)
        raw.push_back({ AlignOp::Kind::LeftOnly, i, 0 });
    for (; j < m; ++j)
        raw.push_back({ AlignOp::Kind::RightOnly, 0, j });
    table = {};

    // Folds a left-only step and the right-only step directly after it into one substitution. Left
    // [a, b] against right [x] gives LeftOnly a, LeftOnly b, RightOnly x, which becomes LeftOnly a
    // and Substitute b/x. Only direct neighbours pair up, so longer runs of unequal words keep
    // one-sided steps around a single substitution.
    std::vector<AlignOp> merged;
    merged.reserve(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
        auto const& op = raw[k];
        if (k + 1 < raw.size()) {
            auto const& next = raw[k + 1];
            if (op.kind == AlignOp::Kind::LeftOnly && next.kind == AlignOp::Kind::RightOnly) {
                merged.push_back({ AlignOp::Kind::Substitute, op.left, next.right });
                // Steps over the partner just consumed, which would otherwise be emitted a second
                // time.
                ++k;
                continue;
            }
            if (op.kind == AlignOp::Kind::RightOnly && next.kind == AlignOp::Kind::LeftOnly) {
                merged.push_back({ AlignOp::Kind::Substitute, next.left, op.right });
                ++k;
                continue;
            }
        }
        merged.push_back(op);
    }
    return merged;
}

// Drops position and count, so a lookup answers only whether the word occurs anywhere in the
// transcript, not whether it occurs near the place being judged.
std::set<std::string> norms_of(std::vector<Token> const& tokens)
{
    std::set<std::string> out;
    for (auto const& token : tokens)
        out.insert(token.norm);
    return out;
}

// A shortest decimal form that always shows a fraction part ("1.0", "0.5").
std::string debug_f64(double value)
{
    auto text = fmt::format("{}", value);
    // The "n" catches "inf" and "nan" and the "e" catches exponents such as "1e-07", so only a
    // plain whole number like "1" gets the suffix.
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// ["word"] with quotes and backslashes escaped, [] when empty.
std::string word_list(std::vector<std::string> const& words)
{
    std::string out = "[";
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0)
            out += ", ";
        out += '"';
        for (char c : words[k]) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

std::string joined(std::vector<std::string> const& words)
{
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0)
            out += ' ';
        out += words[k];
    }
    return out;
}

json::Json string_array(std::vector<std::string> const& words)
{
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    auto out = json::Json::array();
    for (auto const& word : words)
        out.push_back(word);
    return out;
}

constexpr std::string_view page_css = R"css(body { background: #0f1115; color: #e8eaed; font-family: system-ui, -apple-system, sans-serif; margin: 0 auto; max-width: 1100px; padding: 24px; line-height: 1.5; }
.thesis { background: #1a2332; border-left: 4px solid #6ee7b7; padding: 12px 16px; margin: 16px 0; }
table { border-collapse: collapse; width: 100%; margin: 12px 0; }
th, td { border: 1px solid #333; padding: 6px 8px; text-align: left; vertical-align: top; }
th { background: #1c1f26; }
code { color: #fbbf24; }
.meta { color: #9aa0a6; font-size: 0.85rem; }
)css";

} // namespace

// Produces the form used for matching: "Dobra," becomes "dobra". Only the ends are trimmed, so a
// hyphen inside a word stays. A token made of nothing but edge characters becomes an empty string,
// and two such tokens match each other.
std::string normalize_token(std::string_view word)
{
    auto points = text::code_points(word);
    std::size_t begin = 0, end = points.size();
    while (begin < end && edge_character(points[begin]))
        ++begin;
    // Comparing with begin and not with zero stops this loop when the first one has already
    // consumed the whole word.
    while (end > begin && edge_character(points[end - 1]))
        --end;
    std::string kept;
    for (std::size_t k = begin; k < end; ++k)
        text::append_utf8(kept, points[k]);
    return to_lower(kept);
}

std::vector<Token> tokenize(std::string_view text)
{
    std::vector<Token> tokens;
    for (auto piece : text::split_white_space(text)) {
        // Runs of white space must not create tokens, because an empty one would count in the
        // totals and take part in the alignment. A lone dash is not empty here and does become a
        // token, with an empty norm.
        if (piece.empty())
            continue;
        tokens.push_back({ std::string(piece), normalize_token(piece) });
    }
    return tokens;
}

// Picks the narrowest cell that can hold the largest possible table value, which halves the memory
// for ordinary input. Lists of 70,000 and 500 words still use 16 bits, because no value can exceed
// 500.
std::vector<AlignOp> align_words(std::vector<Token> const& left, std::vector<Token> const& right)
{
    // An LCS length never exceeds the shorter list.
    if (std::min(left.size(), right.size()) <= std::numeric_limits<std::uint16_t>::max())
        return align_with<std::uint16_t>(left, right);
    return align_with<std::uint32_t>(left, right);
}

// Gives the labels for the text and HTML reports. The switch has no default, so compilers can warn
// when a new enumerator lacks a case; the return after it covers values outside the enumeration.
std::string_view kind_name(AttentionKind kind)
{
    switch (kind) {
    case AttentionKind::LiveOnly: return "LiveOnly";
    case AttentionKind::WhisperExcess: return "WhisperExcess";
    case AttentionKind::Disagreement: return "Disagreement";
    case AttentionKind::WhisperErrorAtLiveWeakness: return "WhisperErrorAtLiveWeakness";
    case AttentionKind::LiveMissWhisperOk: return "LiveMissWhisperOk";
    }
    return "LiveOnly";
}

// These strings are the "kind" values in the JSON output, so renaming one changes what readers of
// that output have to match.
std::string_view kind_json_name(AttentionKind kind)
{
    switch (kind) {
    case AttentionKind::LiveOnly: return "live_only";
    case AttentionKind::WhisperExcess: return "whisper_excess";
    case AttentionKind::Disagreement: return "disagreement";
    case AttentionKind::WhisperErrorAtLiveWeakness: return "whisper_error_at_live_weakness";
    case AttentionKind::LiveMissWhisperOk: return "live_miss_whisper_ok";
    }
    return "live_only";
}

// Always aligns live with Whisper, then adds two more passes if a human text exists: Whisper
// against human, and live against human. Spans are appended in that order and never sorted, so the
// reports list them grouped by pass. One word may appear in spans from several passes.
TeacherReport teach(TeacherInputs const& inputs)
{
    using Kind = AlignOp::Kind;
    TeacherReport report;
    report.label = inputs.label;
    auto const live = tokenize(inputs.live);
    auto const whisper = tokenize(inputs.whisper);
    report.live_token_count = live.size();
    report.whisper_token_count = whisper.size();

    for (auto const& op : align_words(live, whisper)) {
        switch (op.kind) {
        case Kind::Equal:
            ++report.equal_ops;
            break;
        case Kind::LeftOnly: {
            auto const& word = live[op.left].raw;
            report.attention.push_back({ AttentionKind::LiveOnly, { word }, {}, {},
                fmt::format("Live kept «{}» — Whisper has no counterpart (possible Apple-only residue or Whisper drop)", word) });
            break;
        }
        case Kind::RightOnly: {
            auto const& word = whisper[op.right].raw;
            report.attention.push_back({ AttentionKind::WhisperExcess, {}, { word }, {},
                fmt::format("Whisper excess «{}» — absent in live (gap-fill / hallucination candidate)", word) });
            break;
        }
        case Kind::Substitute: {
            auto const& a = live[op.left].raw;
            auto const& b = whisper[op.right].raw;
            report.attention.push_back(
                { AttentionKind::Disagreement, { a }, { b }, {}, fmt::format("Disagreement live«{}» vs whisper«{}»", a, b) });
            break;
        }
        }
    }
    // Read before the human passes append to the same list, so it counts only the differences
    // between live and Whisper.
    auto const live_spans = report.attention.size();

    // Tests presence, not content. An empty human text still runs both passes, and then every
    // Whisper word counts as an error.
    if (inputs.human) {
        auto const human = tokenize(*inputs.human);
        report.human_token_count = human.size();
        auto const live_norms = norms_of(live);
        // Here the left index points into whisper and the right one into human. Human words that
        // Whisper dropped arrive as RightOnly and are not counted as errors.
        for (auto const& op : align_words(whisper, human)) {
            if (op.kind == Kind::LeftOnly) {
                ++report.whisper_errors_vs_human;
                auto const& token = whisper[op.left];
                // An added word is weak when live has it nowhere. Words that live also contains
                // still count as errors, but produce no span.
                if (!live_norms.contains(token.norm)) {
                    ++report.whisper_errors_at_live_weak;
                    report.attention.push_back({ AttentionKind::WhisperErrorAtLiveWeakness, {}, { token.raw }, {},
                        fmt::format("Whisper«{}» not in human and not in live — excess into live gap", token.raw) });
                }
            } else if (op.kind == Kind::Substitute) {
                ++report.whisper_errors_vs_human;
                auto const& from = whisper[op.left];
                auto const& to = human[op.right];
                // For a changed word the test looks up the human form, not Whisper's. In the proof
                // fixture "Pawełko" against "palavo" is weak, because live has only "pala wo",
                // whereas "słownik" against "słowniku" is not, because live has "słowniku".
                if (!live_norms.contains(to.norm)) {
                    ++report.whisper_errors_at_live_weak;
                    report.attention.push_back({ AttentionKind::WhisperErrorAtLiveWeakness, {}, { from.raw }, { to.raw },
                        fmt::format("Whisper«{}» → human«{}»; live did not carry human form (weak locus)", from.raw, to.raw) });
                }
                // Recorded for every substitution, weak or not. The raw forms are kept, so case
                // and punctuation are part of the hint, as in "słownik." to "słowniku.".
                report.lexicon_hints.push_back({ from.raw, to.raw, "whisper_vs_human_substitute" });
            }
        }
        // The last pass looks for human words that live lost but Whisper has somewhere. In the
        // proof fixture these include "narzędzia" and "trzy". Extra live words, such as "eee", are
        // ignored here because the first pass has already reported them.
        auto const whisper_norms = norms_of(whisper);
        for (auto const& op : align_words(live, human)) {
            if (op.kind == Kind::RightOnly) {
                auto const& token = human[op.right];
                if (whisper_norms.contains(token.norm))
                    report.attention.push_back({ AttentionKind::LiveMissWhisperOk, {}, {}, { token.raw },
                        fmt::format("Live omitted human«{}» present in Whisper — classic under-gen gap", token.raw) });
            } else if (op.kind == Kind::Substitute) {
                auto const& said = live[op.left];
                auto const& token = human[op.right];
                if (whisper_norms.contains(token.norm))
                    report.attention.push_back({ AttentionKind::LiveMissWhisperOk, { said.raw }, {}, { token.raw },
                        fmt::format("Live«{}» missed human«{}» which Whisper carried — Apple/live gap", said.raw, token.raw) });
            }
        }
    }

    // With no errors the rate stays unset, which avoids dividing zero by zero and lets the outputs
    // show it as absent. Each weak count comes with an error count, so a rate that is set lies
    // between 0 and 1.
    if (report.whisper_errors_vs_human > 0)
        report.gap_hallucination_hit_rate
            = double(report.whisper_errors_at_live_weak) / double(report.whisper_errors_vs_human);

    auto const weak = report.whisper_errors_at_live_weak;
    auto const errors = report.whisper_errors_vs_human;
    // Exactly one half falls in the first branch. The final branch is reached only with a human
    // text and zero errors, since any error sets the rate. The percentage is printed unrounded
    // here, unlike in the HTML table header line.
    if (auto rate = report.gap_hallucination_hit_rate; rate && *rate >= 0.5) {
        report.thesis_summary = fmt::format("LIVE-WEAK × WHISPER-ERR co-locates {}/{} ({}%). "
                                            "The Apple-gap / Whisper-hallucination bet holds only when the live leg really is Apple; "
                                            "a live leg from the local Whisper engine is a same-family baseline, useful for lexicon harvest.",
            weak, errors, *rate * 100.0);
    } else if (rate) {
        report.thesis_summary = fmt::format("LIVE-WEAK × WHISPER-ERR co-locates only {}/{} ({}%). "
                                            "More sessions, time-tagged gaps or a true Apple live leg are needed: a live leg from the "
                                            "local Whisper engine alone can neither prove nor refute the Apple bet.",
            weak, errors, *rate * 100.0);
    } else if (!inputs.human) {
        report.thesis_summary = fmt::format("No human ref — emitted {} live×whisper attention spans for Needs attention UI. "
                                            "Add --human to score co-location; Apple bet still needs Apple live.",
            live_spans);
    } else {
        report.thesis_summary = "No Whisper errors vs human — nothing to score.";
    }

    // Sorting has to come first, because std::unique removes only adjacent duplicates. Both steps
    // use the same pair of words and leave the reason out; the stable sort means the earliest hint
    // of a pair survives. Strings compare by bytes, so capital ASCII letters come before small
    // ones.
    auto& hints = report.lexicon_hints;
    std::stable_sort(hints.begin(), hints.end(), [](LexiconHint const& a, LexiconHint const& b) {
        if (a.from_whisper != b.from_whisper)
            return a.from_whisper < b.from_whisper;
        return a.to_human < b.to_human;
    });
    hints.erase(std::unique(hints.begin(), hints.end(),
                    [](LexiconHint const& a, LexiconHint const& b) { return a.from_whisper == b.from_whisper && a.to_human == b.to_human; }),
        hints.end());
    return report;
}

std::string render_text(TeacherReport const& report)
{
    // Appended piece by piece because the character takes three bytes in UTF-8 and cannot be
    // passed as the single fill char of a string constructor.
    std::string rule;
    for (int k = 0; k < 59; ++k)
        rule += "═";
    std::string out;
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line(rule);
    line("  Palavo Teacher");
    if (report.label)
        line(fmt::format("  label: {}", *report.label));
    line(rule);
    // Writes optional values as Some(...) or None, so an absent human text differs visibly from
    // one with zero tokens, which prints as Some(0).
    line(fmt::format("  tokens: live={} whisper={} human={}", report.live_token_count, report.whisper_token_count,
        report.human_token_count ? fmt::format("Some({})", *report.human_token_count) : std::string("None")));
    line(fmt::format("  equal_ops={}  whisper_errors={}  at_live_weak={}  hit_rate={}", report.equal_ops, report.whisper_errors_vs_human,
        report.whisper_errors_at_live_weak,
        report.gap_hallucination_hit_rate ? fmt::format("Some({})", debug_f64(*report.gap_hallucination_hit_rate)) : std::string("None")));
    line("");
    line(fmt::format("  THESIS: {}", report.thesis_summary));
    line("");
    line(fmt::format("  ── Needs attention ({}) ──", report.attention.size()));
    // Spans are numbered from 0 here but from 1 in the HTML table, which matters when matching an
    // entry between the two.
    for (std::size_t k = 0; k < report.attention.size(); ++k) {
        auto const& span = report.attention[k];
        line(fmt::format("  [{}] {}", k, kind_name(span.kind)));
        line(fmt::format("      live={}", word_list(span.live_tokens)));
        line(fmt::format("      whisper={}", word_list(span.whisper_tokens)));
        line(fmt::format("      human={}", word_list(span.human_tokens)));
        line(fmt::format("      {}", span.note));
    }
    line("");
    line(fmt::format("  ── Lexicon hints ({}) ──", report.lexicon_hints.size()));
    for (auto const& hint : report.lexicon_hints)
        line(fmt::format("  «{}» → «{}»  ({})", hint.from_whisper, hint.to_human, hint.reason));
    line(rule);
    return out;
}

// Missing optional values are written as null and their keys stay in place, so a reader can rely
// on the same set of top-level keys in each document. The hit rate is the plain fraction, for
// example 0.6, not a percentage.
std::string render_json(TeacherReport const& report)
{
    json::Json doc = json::Json::object();
    doc["label"] = report.label ? json::Json(*report.label) : json::Json(nullptr);
    doc["live_token_count"] = report.live_token_count;
    doc["whisper_token_count"] = report.whisper_token_count;
    doc["human_token_count"] = report.human_token_count ? json::Json(*report.human_token_count) : json::Json(nullptr);
    doc["equal_ops"] = report.equal_ops;
    auto attention = json::Json::array();
    for (auto const& span : report.attention) {
        json::Json item = json::Json::object();
        item["kind"] = kind_json_name(span.kind);
        item["live_tokens"] = string_array(span.live_tokens);
        item["whisper_tokens"] = string_array(span.whisper_tokens);
        item["human_tokens"] = string_array(span.human_tokens);
        item["note"] = span.note;
        // The item is rebuilt on each pass, so moving it into the array avoids a copy and leaves
        // nothing behind that is read later.
        attention.push_back(std::move(item));
    }
    doc["attention"] = std::move(attention);
    auto hints = json::Json::array();
    for (auto const& hint : report.lexicon_hints) {
        json::Json item = json::Json::object();
        item["from_whisper"] = hint.from_whisper;
        item["to_human"] = hint.to_human;
        item["reason"] = hint.reason;
        hints.push_back(std::move(item));
    }
    doc["lexicon_hints"] = std::move(hints);
    doc["gap_hallucination_hit_rate"]
        = report.gap_hallucination_hit_rate ? json::Json(*report.gap_hallucination_hit_rate) : json::Json(nullptr);
    doc["whisper_errors_vs_human"] = report.whisper_errors_vs_human;
    doc["whisper_errors_at_live_weak"] = report.whisper_errors_at_live_weak;
    doc["thesis_summary"] = report.thesis_summary;
    // Transcripts may hold bytes that are not UTF-8: shown replaced, never a throw.
    return doc.dump(2, ' ', false, json::Json::error_handler_t::replace);
}

// Report strings are escaped at the point of insertion, while the style sheets and the contract
// block go in as markup. Any new text field from a transcript, a label or a note needs the same
// escaping.
std::string render_html(TeacherReport const& report)
{
    using seal_atlas::html_escape;
    auto const label = html_escape(report.label.value_or("(untitled)"));
    auto const rate = report.gap_hallucination_hit_rate ? fmt::format("{:.1f}%", *report.gap_hallucination_hit_rate * 100.0)
                                                        : std::string("n/a");
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n";
    page += "<title>Palavo Teacher — proof</title>\n<style>\n";
    // The contract CSS follows this sheet, so where both set the same property with equal
    // specificity, the contract's rule wins.
    page += page_css;
    page += engine_contract_css();
    page += "\n</style>\n</head>\n<body>\n<h1>Palavo Teacher</h1>\n";
    page += render_engine_contract_html();
    page += fmt::format("<p class=\"meta\">label: {} · live tokens: {} · whisper tokens: {} · equal ops: {} · whisper errors: {} · "
                        "at live-weak: {} · hit-rate: {}</p>\n",
        label, report.live_token_count, report.whisper_token_count, report.equal_ops, report.whisper_errors_vs_human,
        report.whisper_errors_at_live_weak, html_escape(rate));
    page += fmt::format("<div class=\"thesis\"><strong>Thesis:</strong> {}</div>\n", html_escape(report.thesis_summary));
    page += "<h2>Needs attention</h2>\n<table>\n<tr><th>#</th><th>kind</th><th>live</th><th>whisper</th><th>human</th><th>note</th></tr>\n";
    for (std::size_t k = 0; k < report.attention.size(); ++k) {
        auto const& span = report.attention[k];
        page += fmt::format("<tr><td>{}</td><td><code>{}</code></td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", k + 1,
            html_escape(kind_name(span.kind)), html_escape(joined(span.live_tokens)), html_escape(joined(span.whisper_tokens)),
            html_escape(joined(span.human_tokens)), html_escape(span.note));
    }
    page += "</table>\n<h2>Lexicon hints</h2>\n<ul>\n";
    for (auto const& hint : report.lexicon_hints)
        page += fmt::format("<li><code>{}</code> → <code>{}</code> <em>({})</em></li>\n", html_escape(hint.from_whisper),
            html_escape(hint.to_human), html_escape(hint.reason));
    // Keeps the list from being empty on the page; the attention table has no such filler and
    // shows just its header row.
    if (report.lexicon_hints.empty())
        page += "<li><em>none</em></li>\n";
    page += "</ul>\n<p class=\"meta\">Generated by palavo-teacher · stream floor + Whisper excess → human → lexicon</p>\n";
    page += "</body>\n</html>\n";
    return page;
}

// Supplies a fixed example that needs no input files. Live has no punctuation or capitals, so its
// matches depend on normalization. Whisper against human gives five errors: "Pawełko", "słownik"
// and the three words "Dziękuję za uwagę". Three are weak: "Pawełko", "Dziękuję" and "za". "uwagę"
// pairs with "To", which live contains. The rate is 3/5 = 0.6, so teach takes its first summary
// branch, and editing any of the three texts can change that.
TeacherInputs proof_inputs()
{
    TeacherInputs inputs;
    inputs.label = "01_no-to-dobra (built-in proof fixture)";
    inputs.live = "no to dobra zaczynamy dzisiaj chcę pokazać jak działa nasz nowy skrypt do transkrypcji najpierw otwieram "
                  "terminal i wpisuję polecenie pala wo teach proof potem sprawdzam czy whisper dobrze rozpoznał nazwę bo często "
                  "myli ją z innym słowem eee jeśli coś jest nie tak poprawiam to ręcznie i zapisuję w słowniku na końcu "
                  "porównuję wersje na żywo z whispera i moją własną to wszystko na dziś dzięki bardzo";
    inputs.whisper = "No to dobra, zaczynamy. Dzisiaj chcę pokazać, jak działa nasz nowy skrypt do transkrypcji. Najpierw otwieram "
                     "terminal i wpisuję polecenie Pawełko teach proof. Potem sprawdzam, czy Whisper dobrze rozpoznał nazwę "
                     "narzędzia, bo często myli ją z innym słowem. Jeśli coś jest nie tak, poprawiam to ręcznie i zapisuję w "
                     "słownik. Na końcu porównuję trzy wersje: na żywo, z Whispera i moją własną. Dziękuję za uwagę.";
    inputs.human = "No to dobra, zaczynamy. Dzisiaj chcę pokazać, jak działa nasz nowy skrypt do transkrypcji. Najpierw otwieram "
                   "terminal i wpisuję polecenie palavo teach proof. Potem sprawdzam, czy Whisper dobrze rozpoznał nazwę "
                   "narzędzia, bo często myli ją z innym słowem. Jeśli coś jest nie tak, poprawiam to ręcznie i zapisuję w "
                   "słowniku. Na końcu porównuję trzy wersje: na żywo, z Whispera i moją własną. To wszystko na dziś, dzięki.";
    return inputs;
}

} // namespace palavo::quality::teacher
