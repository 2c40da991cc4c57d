// The quality loop's pure steps: comparison at the threshold, signals, the
// gate and `.env` edits, prompt tuning, lexicon suggestions, the analysis,
// history lines and the mismatch count; and the lexicon variant addition.
#include <palavo/quality/lexicon_restore.h>
#include <palavo/quality/quality_loop.h>

#include <palavo/testing/testing.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace palavo::quality::loop {
namespace {

// Scores not passed stay empty, which means "not measured" and is treated differently from 0.
ReportEntry entry(std::string id, std::optional<float> raw, std::optional<float> post = std::nullopt, std::optional<float> ai = std::nullopt,
    std::optional<float> cloud = std::nullopt)
{
    ReportEntry e;
    e.id = std::move(id);
    e.metrics.raw_wer = raw;
    e.metrics.post_wer = post;
    e.metrics.ai_wer = ai;
    e.metrics.cloud_wer = cloud;
    return e;
}

TEST(QualityLoop, EnvBool)
{
    // Only "1" and "true" in any mix of case count as true. Nothing is trimmed, so " true" is
    // false, and a null pointer, as getenv returns for an unset variable, is false too.
    for (auto const* yes : { "1", "true", "TRUE", "tRuE" })
        EXPECT_TRUE(env_bool_value(yes)) << yes;
    for (auto const* no : { "", "0", "yes", " true", "true ", "2" })
        EXPECT_FALSE(env_bool_value(no)) << no;
    EXPECT_FALSE(env_bool_value(nullptr));
}

TEST(QualityLoop, CompareAtTheThreshold)
{
    QualityReport baseline, current;
    // Values exactly representable so the delta is exact.
    baseline.entries = { entry("a", 0.25f), entry("b", 0.5f), entry("c", 0.5f), entry("b", 0.25f), entry("gone", 0.5f) };
    // Three IDs have a partner: a, b and c. "gone" exists only in the baseline, "new" and "x" only
    // in the current report, and "x" has no score either.
    current.entries = { entry("a", 0.5f), entry("b", 0.5f), entry("c", 0.25f), entry("new", 1.0f), entry("x", std::nullopt) };
    auto compared = compare_reports(current, &baseline, 0.25f);
    EXPECT_EQ(compared.compared, 3u);
    // a: +0.25 is the threshold itself: neither; b against the later baseline 0.25: +0.25 neither; c: −0.25 neither.
    EXPECT_TRUE(compared.findings.empty());
    EXPECT_EQ(compared.improvements, 0u);

    // Halving the threshold makes the same deltas count: a and b rise by 0.25 and become findings,
    // c falls by 0.25 and is an improvement. A delta has to be larger than the threshold, not
    // equal to it.
    auto tighter = compare_reports(current, &baseline, 0.125f);
    ASSERT_EQ(tighter.findings.size(), 2u);
    // The numbers are current, baseline and delta: 0.5 − 0.25 = 0.25.
    EXPECT_EQ(tighter.findings[0], (RegressionFinding { "a", "raw_wer", 0.5f, 0.25f, 0.25f }));
    EXPECT_EQ(tighter.findings[1].id, "b");
    EXPECT_EQ(tighter.improvements, 1u);
    // Without a baseline there is nothing to compare, which is not an error.
    EXPECT_EQ(compare_reports(current, nullptr, 0.0f).compared, 0u);
}

TEST(QualityLoop, SignalsAndGate)
{
    QualityReport report;
    // With a margin of 0.02 only a is worse after postprocessing (0.5 against 0.1). d has no raw
    // score and drops out of the denominator too, so the ratio is 1/3 and not 1/4 or 2/4.
    report.entries = { entry("a", 0.1f, 0.5f), entry("b", 0.1f, 0.1f), entry("c", 0.1f, 0.1f), entry("d", std::nullopt, 0.9f) };
    auto signals = QualitySignals::from_report(report, 0.02f);
    ASSERT_TRUE(signals.post_worse_ratio);
    EXPECT_FLOAT_EQ(*signals.post_worse_ratio, 1.0f / 3.0f);
    // No entry has an AI score, so the ratio is absent rather than 0, which would read as "never
    // worse".
    EXPECT_FALSE(signals.ai_worse_ratio);

    struct Case {
        std::optional<float> ratio;
        float similarity, novelty;
        bool changed;
        std::string_view detail;
    };
    // A ratio of 0.3 is enough to act, 0.29 is not. Each step adds 0.01 to the similarity and
    // takes 0.01 from the novelty, held at 0.98 and 0.05. With 0.975 the sum 0.985 is cut to
    // 0.980, while a gate already at both limits reports no change even with a ratio of 1.
    for (auto const& c : std::initializer_list<Case> {
             { 0.3f, 0.93f, 0.12f, true,
                 "PALAVO_STREAM_SIMILARITY 0.930 -> 0.940, PALAVO_STREAM_NOVELTY 0.120 -> 0.110 (postprocess regressions detected, relaxing gate)" },
             { 0.29f, 0.93f, 0.12f, false, "" },
             { 1.0f, 0.98f, 0.05f, false, "" },
             { 1.0f, 0.975f, 0.05f, true, "PALAVO_STREAM_SIMILARITY 0.975 -> 0.980, PALAVO_STREAM_NOVELTY 0.050 -> 0.050 (postprocess regressions detected, relaxing gate)" },
         }) {
        QualitySignals s;
        s.post_worse_ratio = c.ratio;
        auto decision = decide_gate(s, c.similarity, c.novelty);
        EXPECT_EQ(decision.changed(), c.changed) << *c.ratio;
        // The detail text is compared only for a changed gate; the empty strings in the other rows
        // just fill the field.
        if (c.changed) {
            EXPECT_EQ(gate_detail(decision), c.detail);
        }
    }
    // No ratio is set here: an average 0.03 worse after postprocessing is enough on its own to
    // relax the gate.
    QualitySignals averages;
    averages.avg_raw_wer = 0.1f;
    averages.avg_post_wer = 0.13f;
    EXPECT_TRUE(decide_gate(averages, 0.93f, 0.12f).changed());
}

TEST(QualityLoop, EnvTextReadAndEdit)
{
    constexpr std::string_view env = "# PALAVO_STREAM_SIMILARITY=0.5\n"
                                     "export PALAVO_STREAM_NOVELTY=0.2\n"
                                     "  PALAVO_STREAM_SIMILARITY = 0.95 \r\n"
                                     "PALAVO_STREAM_NOVELTY=abc\n";
    // The commented line is passed over, and spaces around the key and value and the carriage
    // return are ignored.
    EXPECT_EQ(env_text_f32(env, "PALAVO_STREAM_SIMILARITY"), 0.95f);
    // A line starting with "export" does not match the key, so "abc" is the first match. Reading
    // stops there and does not fall back to 0.2.
    EXPECT_EQ(env_text_f32(env, "PALAVO_STREAM_NOVELTY"), std::nullopt) << "the first matching line is unparsable";
    // The explicit length 5 keeps the NUL byte inside the string; built from the literal alone, it
    // would end after "X=1" and parse as a number.
    EXPECT_EQ(env_text_f32(std::string("X=1\0\n", 5), "X"), std::nullopt);
    EXPECT_EQ(env_text_f32("X=\n", "X"), std::nullopt);
    // Exponents are accepted, but a leading plus sign, as in the next check, is not.
    EXPECT_EQ(env_text_f32("X= 1e2 \n", "X"), 100.0f);
    EXPECT_EQ(env_text_f32("X=+1\n", "X"), std::nullopt);

    // An empty `before` stands for no file at all, and an empty `after` for "no edit needed", so
    // the caller can skip the write.
    struct Case {
        std::optional<std::string_view> before;
        std::optional<std::string_view> after;
    };
    // Each matching line is replaced, so both K lines in the third row become the new value and
    // lose their indent, and the missing final newline is added. Comments, export lines and blank
    // lines stay, and the key is appended if no line matched. A carriage return alone makes a line
    // differ, so that row is rewritten.
    for (auto const& c : std::initializer_list<Case> {
             { std::nullopt, "K=0.940\n" },
             { "# c\nexport K=1\n", "# c\nexport K=1\nK=0.940\n" },
             { "A=1\n  K=0.9\nK=0.8", "A=1\nK=0.940\nK=0.940\n" },
             { "A=1\nK=0.940\n", std::nullopt },
             { "K=0.940\r\n", "K=0.940\n" },
             { "", "K=0.940\n" },
             { "A=1\n\n", "A=1\n\nK=0.940\n" },
             { "\n", "\nK=0.940\n" },
         }) {
        auto after = env_text_with(c.before, "K", "0.940");
        EXPECT_EQ(after, c.after ? std::optional<std::string>(std::string(*c.after)) : std::nullopt) << c.before.value_or("(none)");
    }
}

TEST(QualityLoop, PromptTuning)
{
    QualitySignals s;
    s.ai_worse_ratio = 0.3f;
    s.avg_ai_wer = 0.1f;
    s.avg_post_wer = 0.1f;
    // The ratio alone triggers tuning here, since both averages are equal.
    EXPECT_TRUE(prompt_tuning_due(s));
    s.ai_worse_ratio = 0.0f;
    EXPECT_FALSE(prompt_tuning_due(s));
    s.avg_ai_wer = 0.2f;
    // Now the averages trigger it alone: the AI text is 0.1 worse than the postprocessed one while
    // the ratio is 0.
    EXPECT_TRUE(prompt_tuning_due(s));
    s.avg_post_wer.reset();
    // Without a postprocessed average there is no gap to measure, and the ratio of 0 gives no
    // reason either.
    EXPECT_FALSE(prompt_tuning_due(s));
    EXPECT_EQ(prompt_tuning_text("2026-01-17 10:00:00"),
        "# AUTO-TUNING 2026-01-17 10:00:00\n- Preserve original wording; do not paraphrase.\n- Keep technical terms and identifiers verbatim.\n"
        "- If unsure, keep the word as-is.\n- Keep bracketed tags like [NIEWYRAZNE] unchanged.\n");
}

TEST(QualityLoop, TokensAndSuggestions)
{
    // Apostrophes, dashes and punctuation split words, and lowercasing covers Polish letters as
    // well as ASCII.
    EXPECT_EQ(normalize_tokens("Don't  STOP—ZAŻÓŁĆ, 2026!"), (std::vector<std::string> { "don", "t", "stop", "zażółć", "2026" }));
    // A token needs at least three bytes and something other than digits. Length is in UTF-8
    // bytes, not letters: "żó" has two letters but four bytes and passes, while "ż" has two bytes
    // and fails.
    for (auto [token, eligible] : std::initializer_list<std::pair<std::string_view, bool>> {
             { "kot", true }, { "ab", false }, { "123", false }, { "12a", true }, { "żó", true }, { "ż", false } })
        EXPECT_EQ(token_eligible(token), eligible) << token;

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Equal words produce no pair; only words replaced by another one do, as correct word and
    // heard word.
    EXPECT_EQ(substitution_pairs({ "ala", "ma", "kota", "tu" }, { "ala", "ma", "koty", "tu" }), (Pairs { { "kota", "koty" } }));
    // The walk back prefers the diagonal, so the trailing extra word pairs with the last correct one.
    EXPECT_EQ(substitution_pairs({ "ala", "ma", "kota" }, { "ala", "ma", "koty", "tu" }), (Pairs { { "kota", "tu" } }));
    // The walk starts at the end of both lists, so the last pair comes out first.
    EXPECT_EQ(substitution_pairs({ "aaa", "bbb" }, { "xxx", "yyy" }), (Pairs { { "bbb", "yyy" }, { "aaa", "xxx" } }));

    QualityReport report;
    // The ID is the entry count before the push, so the IDs run from "0" and stay unique.
    auto add = [&](std::string reference, std::string raw) {
        ReportEntry e;
        e.id = std::to_string(report.entries.size());
        e.transcripts.reference = std::move(reference);
        e.transcripts.raw = std::move(raw);
        report.entries.push_back(e);
    };
    // With the next line this gives two pairs seen twice each: "kowalski" heard as "kowalsky", and
    // "nowaka" heard as "nowak". Case is folded before counting, so the two spellings of the first
    // name add up.
    add("Kowalski zadzwonił do Nowaka", "kowalsky zadzwonił do nowak");
    add("kowalski i nowaka", "kowalsky i nowak");
    add("to jest 2026 rok ab", "to jest 2027 rok ac");      // digits only, two bytes: never
    add("Palavo działa", "PALAVO działa");                  // ASCII case only: never
    add("kot spał", "kat spał");                            // three bytes, distance 1
    add("zupełnie inny wyraz", "kompletnie inny wyraz");    // distance ≥ 5: never
    add("", "x");
    // The last two arguments are the minimum count and the limit, where 0 means no limit. A
    // minimum of 2 leaves out the pair kot and kat, seen once.
    auto suggestions = lexicon_suggestions(report, LexiconSource::corpus, 2, 0);
    ASSERT_EQ(suggestions.size(), 2u);
    EXPECT_EQ(suggestions[0].count, 2u);
    auto ones = lexicon_suggestions(report, LexiconSource::corpus, 1, 0);
    ASSERT_EQ(ones.size(), 3u);
    // The single sighting comes after the pairs counted twice, as higher counts are listed first.
    EXPECT_EQ(ones.back(), (LexiconSuggestion { "kot", "kat", 1 }));
    EXPECT_EQ(lexicon_suggestions(report, LexiconSource::corpus, 1, 1).size(), 1u);
    // The cloud source reads the cloud transcripts, which these entries lack, and does not fall
    // back to the raw ones.
    EXPECT_TRUE(lexicon_suggestions(report, LexiconSource::cloud, 1, 0).empty());
    auto detail = lexicon_detail(ones, LexiconSource::corpus);
    // Only the start and end of the text are checked, so the test does not depend on the order of
    // the two pairs with equal counts.
    EXPECT_TRUE(detail.starts_with("lexicon.custom.jsonl suggestions=3 source=corpus (top: ")) << detail;
    EXPECT_TRUE(detail.ends_with(", kot<-kat)")) << detail;
}

TEST(QualityLoop, AnalysisHistoryAndMismatches)
{
    LoopAnalysis analysis;
    analysis.generated_at = "2026-01-17T10:00:00+01:00";
    analysis.current_report = "/r/report.json";
    analysis.total_entries = 2;
    analysis.post_worse_ratio = 0.5f;
    // 0.5 and 0.25 are exact in binary, so they print without rounding digits. The ordered parser
    // keeps the key order, which lets the dumps below check that order as well.
    analysis.regressions = { { "a", "raw_wer", 0.5f, 0.25f, 0.25f } };
    analysis.updates = { { "gate_thresholds", "d", true } };
    auto json = nlohmann::ordered_json::parse(render_analysis_json(analysis));
    EXPECT_TRUE(json["baseline_report"].is_null());
    EXPECT_EQ(json["regressions"].dump(), R"([{"id":"a","metric":"raw_wer","current":0.5,"baseline":0.25,"delta":0.25}])");
    EXPECT_EQ(json["updates"].dump(), R"([{"kind":"gate_thresholds","detail":"d","applied":true}])");
    // The regression count comes from the list, which holds one item. Ratios that were never
    // measured are written as null, so every key is present.
    EXPECT_EQ(json["summary"].dump(), R"({"total_entries":2,"compared_entries":0,"regression_count":1,"improvement_count":0,)"
                                      R"("post_worse_ratio":0.5,"ai_worse_ratio":null,"gate_drop_rate":null,"suspicious_rate":null})");
    // Unlike the JSON, the Markdown leaves out ratios that are absent: only the post worse ratio
    // gets a line. Ratios show two decimals, table values three.
    EXPECT_EQ(render_analysis_markdown(analysis), "# Palavo Quality Loop Analysis\n\nGenerated: 2026-01-17T10:00:00+01:00\n\n"
                                                  "- Current report: /r/report.json\n\n## Summary\n\n- Entries compared: 0/2\n"
                                                  "- Regressions: 1, Improvements: 0\n- Post worse ratio: 0.50\n\n## Regressions\n\n"
                                                  "| ID | Metric | Current | Baseline | Delta |\n| --- | --- | --- | --- | --- |\n"
                                                  "| a | raw_wer | 0.500 | 0.250 | 0.250 |\n\n## Updates\n\n- gate_thresholds: d (applied=true)\n");

    QualityReport report;
    report.generated_at = "g";
    report.summary.avg_raw_wer = 0.1f;
    auto line = history_line(report, "/r", "/r/report.json");
    // History holds one entry per line, so a newline inside an entry would split it in two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(nlohmann::ordered_json::parse(line)["summary"].dump(),
        R"({"total_files":0,"processed_files":0,"avg_raw_wer":0.1,"avg_post_wer":null,"avg_ai_wer":null,"avg_cloud_wer":null,)"
        R"("avg_raw_cer":null,"avg_post_cer":null,"avg_ai_cer":null,"avg_cloud_cer":null,"raw_no_speech_detected":0,"raw_text_committed":0})");
    auto parsed = parse_history_entry(line);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->report_json, "/r/report.json");
    // Lacks the summary, so it is refused as a whole. Reading a single text field, as in the next
    // check, works on a line that is just as incomplete.
    EXPECT_FALSE(parse_history_entry(R"({"generated_at":"g","report_dir":"/r","report_json":"/r/report.json"})"));
    EXPECT_EQ(history_text_field(R"({"report_dir":"/r"})", "report_dir"), "/r");
    // Lines holding only spaces count as blank, so the search goes back to "b".
    EXPECT_EQ(last_non_blank_line("a\nb\n  \n\n"), "b");
    EXPECT_EQ(last_non_blank_line(" \n"), std::nullopt);

    QualityReport mixed;
    mixed.entries = { entry("a", 0.5f, std::nullopt, std::nullopt, 0.25f), entry("b", 0.5f, 0.3f, std::nullopt, 0.25f),
        entry("c", 0.5f), entry("d", std::nullopt, std::nullopt, std::nullopt, 0.9f), entry("e", 0.0f, std::nullopt, std::nullopt, 0.5f) };
    // a, b and e have both a raw and a cloud score, c has only raw and d only cloud. The result is
    // 2, so having both scores is not enough to count.
    EXPECT_EQ(pending_mismatches(mixed), 2u);
}

TEST(QualityLoopLexicon, AddKeepsRowsKeysAndBrokenLinesAndRefusesProtectedTerms)
{
    palavo::testing::TempDir dir;
    auto live = dir / "lexicon.custom.jsonl";
    // The middle line is not valid JSON and the first row has an extra key; both must come through
    // the rewrite unchanged.
    std::string const before = R"({"term":"Kraków","mispronunciations":["krakow"],"source":"curated","extra":1})" "\n"
                               "{broken\n"
                               R"({"term":"Nowak","mispronunciations":["nowack"],"source":"correction"})" "\n";
    palavo::testing::write_file(live, before);
    auto outcome = add_variants_to_custom_lexicon(dir.path(),
        { { "krakuf", "kraków" }, { "KRAKOW", "kraków" }, { "whisper", "wisper" }, { "palawo", "palavo" }, { "krakuf", "Kraków" } });
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_TRUE(outcome->written);
    // Counts "krakuf" and "palawo". "KRAKOW" is already listed as "krakow", "whisper" is refused
    // as a protected term, and the second "krakuf" repeats the first.
    EXPECT_EQ(outcome->added, 2u);
    // The term is matched without regard to case, so "krakuf" joins the existing row, which keeps
    // its own spelling and source. A term with no row gets a new one at the end.
    EXPECT_EQ(palavo::testing::read_file(live),
        R"({"term":"Kraków","mispronunciations":["krakow","krakuf"],"source":"curated","extra":1})" "\n"
        "{broken\n"
        R"({"term":"Nowak","mispronunciations":["nowack"],"source":"correction"})" "\n"
        R"({"term":"palavo","mispronunciations":["palawo"],"source":"correction"})" "\n");
    ASSERT_TRUE(outcome->backup) << "the first rewrite leaves a rotation backup";
    EXPECT_EQ(palavo::testing::read_file(*outcome->backup), before);
    struct stat st {};
    ASSERT_EQ(::stat(live.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto const after = palavo::testing::read_file(live);
    // The variant is already there, so the file is not rewritten and its text stays the same.
    auto again = add_variants_to_custom_lexicon(dir.path(), { { "krakuf", "kraków" } });
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->written);
    EXPECT_EQ(palavo::testing::read_file(live), after);
}

} // namespace
} // namespace palavo::quality::loop
