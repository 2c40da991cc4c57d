/*
 * Checks the parts of the report batch that turn recordings into report data: text normalisation
 * and error rates, small statistics, the search for audio and text pairs, and the Markdown and
 * JSON-lines output. The metric tests use values small enough to work out by hand. The pair tests
 * build a temporary folder tree, and the ids found there have the same day-and-name form that the
 * output tests use in table rows and artifact file names.
 */
#include <palavo/quality/report_batch.h>

#include <gtest/gtest.h>

#include <cmath>

#include <palavo/testing/testing.h>

namespace palavo::quality {
namespace {

// Normalising lowercases, Polish letters included, and treats punctuation, hyphens and line breaks
// as word gaps. `joined` is the same words with single spaces.
TEST(ReportMetrics, NormalisationAndErrorRates)
{
    auto text = normalize_for_eval("  Zażółć, GĘŚLĄ-jaźń!\n3 razy ");
    EXPECT_EQ(text.words, (std::vector<std::string> { "zażółć", "gęślą", "jaźń", "3", "razy" }));
    EXPECT_EQ(text.joined, "zażółć gęślą jaźń 3 razy");
    auto ref = normalize_for_eval("ask not what your country can do");
    auto hyp = normalize_for_eval("ask what your county can do for");
    // Three edits against seven reference words: "not" is dropped, "country" becomes "county" and
    // "for" is added.
    EXPECT_FLOAT_EQ(word_error_rate(ref.words, hyp.words), 3.0f / 7.0f);
    // With an empty reference the divisor is 1 instead of 0, so two extra words give 2.0. A rate
    // can exceed 1.
    EXPECT_FLOAT_EQ(word_error_rate({}, { "a", "b" }), 2.0f);
    EXPECT_FLOAT_EQ(char_error_rate("kot", "kod"), 1.0f / 3.0f);
    // Counts characters, not bytes: three of four differ. In UTF-8 bytes the reference would be
    // seven long.
    EXPECT_FLOAT_EQ(char_error_rate("żółw", "zolw"), 3.0f / 4.0f);
    EXPECT_FLOAT_EQ(char_error_rate("", ""), 0.0f);
}

TEST(ReportMetrics, SmallStatistics)
{
    // An even count takes the mean of the middle two, here 2 and 3.
    EXPECT_EQ(median_f32({ 1, 3, 2, 4 }), 2.5f);
    EXPECT_EQ(median_f32({ 5, 1, 3 }), 3.0f);
    EXPECT_FALSE(median_f32({}));
    // NaN has no place in the usual order, so only the presence of a result is fixed, not its
    // value.
    EXPECT_TRUE(median_f32({ NAN, 1.0f, 2.0f }).has_value());
    EXPECT_FLOAT_EQ(adjacent_duplicate_per_1000("the the end"), 1000.0f / 3.0f);
    // Case and punctuation are ignored, so "To, to." is one repetition. "A a" adds none, yet its
    // words stay in the divisor of 5.
    EXPECT_FLOAT_EQ(adjacent_duplicate_per_1000("To, to. A a b"), 1000.0f / 5.0f) << "one-byte words do not count";
    EXPECT_EQ(adjacent_duplicate_per_1000("  "), 0.0f);
    EXPECT_EQ(fmt_opt(0.12345f), "0.123");
    EXPECT_EQ(fmt_opt(std::nullopt), "-");
    EXPECT_EQ(avg({ 1.0f, 2.0f }), 1.5f);
    EXPECT_FALSE(avg({}));
    EXPECT_EQ(preview_for_log(std::string(100, 'x') + "ż").size(), 80u);
    EXPECT_EQ(preview_for_log("żółw"), "żółw");
}

// Files are created out of order, so the sorted result must come from the scan. "lonely" lacks its
// text, "UPPER" fails on the case of its extension, and "top" does not lie in a day folder.
TEST(ReportPairs, ScanKeepsExactPairsInPathOrderAndTheLastN)
{
    testing::TempDir dir;
    auto day = dir / "2026-01-17";
    fs::create_directories(day);
    for (auto stem : { "e", "a", "c", "b", "d" }) {
        testing::write_file(day / (std::string(stem) + ".wav"), "x");
        testing::write_file(day / (std::string(stem) + ".txt"), "x");
    }
    testing::write_file(day / "lonely.wav", "x");
    testing::write_file(day / "UPPER.WAV", "x");
    testing::write_file(day / "UPPER.txt", "x");
    testing::write_file(dir / "top.wav", "x");
    testing::write_file(dir / "top.txt", "x");
    auto ids = [](std::vector<CorpusPair> const& pairs) {
        std::vector<std::string> out;
        for (auto const& pair : pairs)
            out.push_back(pair.id);
        return out;
    };
    // The limit keeps the end of the sorted list, still ascending; 0 means no limit.
    EXPECT_EQ(ids(scan_corpus_pairs(dir.path(), std::nullopt, 3)), (std::vector<std::string> { "2026-01-17__c", "2026-01-17__d", "2026-01-17__e" }));
    EXPECT_EQ(ids(scan_corpus_pairs(dir.path(), std::nullopt, 2)), (std::vector<std::string> { "2026-01-17__d", "2026-01-17__e" }));
    EXPECT_EQ(scan_corpus_pairs(dir.path(), std::nullopt, 0).size(), 5u);
    EXPECT_EQ(scan_corpus_pairs(dir.path(), std::string("2026-01-17"), 0).size(), 5u);
    EXPECT_TRUE(scan_corpus_pairs(dir.path(), std::string("2026-01-18"), 0).empty());
    EXPECT_TRUE(scan_corpus_pairs(day, std::nullopt, 0).empty()) << "WAV files directly in the input are no pairs";
    auto pair = scan_corpus_pairs(dir.path(), std::nullopt, 1).at(0);
    EXPECT_EQ(pair.wav, day / "e.wav");
    EXPECT_EQ(pair.txt, day / "e.txt");
}

TEST(ReportPairs, CollidingIdsAreMadeUnique)
{
    testing::TempDir dir;
    // "a\xff" and "a\xfe" are both not text: both become "recording".
    auto day = dir / "d";
    fs::create_directories(day);
    // Needs a file system that accepts names which are not valid UTF-8.
    for (auto stem : { std::string("a\xff"), std::string("a\xfe") }) {
        testing::write_file(day / (stem + ".wav"), "x");
        testing::write_file(day / (stem + ".txt"), "x");
    }
    auto pairs = scan_corpus_pairs(dir.path(), std::nullopt, 0);
    ASSERT_EQ(pairs.size(), 2u);
    // The first pair keeps the plain id; a later one gets a hyphen and eight more characters.
    // Artifact names are built from ids, so equal ids would share files.
    EXPECT_EQ(pairs[0].id, "d__recording");
    EXPECT_TRUE(pairs[1].id.starts_with("d__recording-")) << pairs[1].id;
    EXPECT_EQ(pairs[1].id.size(), std::string("d__recording-").size() + 8);
    // An empty day adds no "__" prefix, and a backslash in the name becomes an underscore.
    EXPECT_EQ(corpus_pair_id("", "x\\y.wav"), "x_y");
}

TEST(ReportOutputs, MarkdownAndIngestLines)
{
    QualityReport report;
    report.generated_at = "T";
    report.environment.metrics_reference = "corpus";
    ReportEntry e;
    e.id = "d__a";
    e.audio_path = "/in/d/a.wav";
    e.transcripts.raw = "hello";
    e.transcripts.reference = "Hello";
    e.metrics.raw_wer = 0.0f;
    e.fallback_used = true;
    report.entries.push_back(e);
    report.summary = summarize_entries(report.entries);
    auto md = render_report_markdown(report);
    // A rate of 0 prints as 0.000 and an absent one as a dash, so the two cannot be confused.
    EXPECT_NE(md.find("| d__a | 0.000 | - | - | - | - | - | - | - | - | yes | - | - |\n"), std::string::npos) << md;
    EXPECT_NE(md.find("## Summary\n\n- Files: 1/1\n- Avg WER raw/post/ai/cloud: 0.000/-/-/-\n"), std::string::npos) << md;
    // One line for each transcript that is present, so this entry gives two. Keys are in
    // alphabetical order, each artifact path joins the folder, id and source, and the absent
    // language is written as null.
    EXPECT_EQ(render_ingest_lines(report, "/out/artifacts", std::nullopt),
        R"({"artifact_path":"/out/artifacts/d__a.raw.txt","audio_path":"/in/d/a.wav","id":"d__a","language":null,"source":"raw","text":"hello"})" "\n"
        R"({"artifact_path":"/out/artifacts/d__a.reference.txt","audio_path":"/in/d/a.wav","id":"d__a","language":null,"source":"reference","text":"Hello"})" "\n");
}

} // namespace
} // namespace palavo::quality
