/*
 * Checks the JSON reader and writer of the quality report, the summary arithmetic and the rendered
 * HTML page, mostly against one golden report file. The record tests parse that text, or copies of
 * it with one edit, and compare parsed values, refusal messages and rewritten bytes. The page
 * tests render the parsed golden report or a report built in place and search the HTML as plain
 * text, so attribute order and spacing count. Because the golden file feeds both halves, an edit
 * to it can shift counts, averages and search patterns in several tests at once.
 */
#include <palavo/quality/quality_report.h>
#include <palavo/quality/report_html.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <palavo/testing/testing.h>

namespace palavo::quality {
namespace {

// A report as the batch writes it: one full entry, one whose raw
// transcription failed, one with an empty transcript.
std::string const& fixture()
{
    // Read once per process on first use; callers get a reference to the same string, so the
    // edited cases below must work on copies.
    static std::string const text
        = palavo::testing::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / "quality-report.json");
    return text;
}

// Edits the first match only, so a pattern that occurs in several entries changes the earliest
// one. A pattern that is not found fails the test and names itself, which tells a stale pattern
// apart from a reader that behaves differently.
std::string replace_once(std::string text, std::string_view from, std::string_view to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The comparison covers the whole file, so key order, indentation, number formatting and the final
// newline are all part of the format. A changed writer needs a changed golden file.
TEST(QualityReportRecords, FixtureRoundTripsByteForByte)
{
    auto report = read_quality_report(fixture());
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(write_quality_report(*report), fixture());
    // Fatal on purpose: the checks below index entries 0 to 2.
    ASSERT_EQ(report->entries.size(), 3u);
    EXPECT_EQ(report->entries[0].metrics.raw_wer, 0.1f);
    EXPECT_FALSE(report->entries[1].raw_semantics);
    EXPECT_FALSE(report->entries[1].transcripts.raw);
    EXPECT_EQ(report->entries[2].raw_semantics->state, ReportTranscriptState::empty_transcript);
    // Compared with true, not merely tested for truth. The page test prints these two fields of
    // the same entry as fine=yes and energy=-, so the energy value is absent and not a stored
    // false.
    EXPECT_EQ(report->entries[0].has_fine_sparkline, true);
    EXPECT_FALSE(report->entries[0].has_energy_sparkline);
}

TEST(QualityReportRecords, RefusalsAndTolerances)
{
    // `reads` says whether the text must be accepted. `error_part` is a fragment of the refusal,
    // left empty where none is expected, and `name` only labels failures.
    struct Case {
        std::string_view name;
        std::string text;
        bool reads;
        std::string_view error_part;
    };
    std::string const text(fixture());
    // Optional keys may vanish and unknown keys are skipped, but a missing required key, a
    // repeated key, an unknown state or a wrong type refuses the whole report. The position of the
    // second case matters: it is used again by index after the loop.
    Case const cases[] = {
        { "entry without errors", replace_once(text, "\"errors\": [],", ""), false, "missing field `errors`" },
        { "entry without cloud", replace_once(text, "\"cloud\": \"Zażółć gęślą jaźń.\",", ""), true, "" },
        { "optional keys missing", replace_once(text, "\"engine_mode\": \"Whisper\",", ""), true, "" },
        { "unknown key ignored", replace_once(text, "\"id\": \"2026-01-17__a\",", "\"id\": \"2026-01-17__a\", \"extra\": [1],"), true, "" },
        { "unknown state", replace_once(text, "\"empty_transcript\"", "\"silence\""), false, "unknown variant `silence`" },
        { "duplicate key", replace_once(text, "\"id\": \"2026-01-17__a\",", "\"id\": \"2026-01-17__a\", \"id\": \"z\","), false, "duplicate field `id`" },
        { "wrong type", replace_once(text, "\"total_files\": 3", "\"total_files\": \"3\""), false, "total_files" },
        { "missing summary", replace_once(text, "\"raw_text_committed\": 1", "\"raw_text_committedX\": 1"), false, "missing field `raw_text_committed`" },
        { "not json", "{\"generated_at\":", false, "invalid JSON" },
    };
    for (auto const& c : cases) {
        auto report = read_quality_report(c.text);
        EXPECT_EQ(bool(report), c.reads) << c.name;
        // The message is compared only when the refusal was expected. A text refused by mistake
        // has already failed the check above, and its empty `error_part` would match anything.
        if (!report && !c.reads) {
            EXPECT_NE(report.error().to_string().find(c.error_part), std::string::npos) << c.name << ": " << report.error().to_string();
        }
    }
    // Index 1 is the case without the cloud key; inserting a case before it would silently check
    // another text here.
    auto without_cloud = read_quality_report(cases[1].text);
    ASSERT_TRUE(without_cloud);
    // A missing key must come back as an absent transcript, which the page treats differently from
    // a present one: it leaves out the section.
    EXPECT_FALSE(without_cloud->entries[0].transcripts.cloud);
}

// Each refusal's whole text, one case a rule of the reader.
TEST(QualityReportRecords, RefusalTexts)
{
    std::string const text(fixture());
    // A refusal inside a nested value carries the path of field names, outermost first, as in
    // `entries: metrics: raw_wer:`. The path gives no entry index, and a duplicate field is
    // reported with no path at all. For an integer field -1 is a range error while 1.5 is a type
    // error, and 1e300 is a number but exceeds the f32 maximum of about 3.4e38. Null is refused
    // for `duration_secs` although the fixture holds it for `reason`. In the last case the
    // inserted null already counts as the first `raw`.
    std::pair<std::string, std::string_view> const cases[] = {
        { replace_once(text, "\"errors\": [],", ""), "entries: missing field `errors`" },
        { replace_once(text, "\"empty_transcript\"", "\"silence\""), "entries: raw_semantics: state: unknown variant `silence`, expected one of `text_committed`, `no_speech_detected`, `empty_transcript`" },
        { replace_once(text, "\"id\": \"2026-01-17__a\",", "\"id\": \"2026-01-17__a\", \"id\": \"z\","), "duplicate field `id`" },
        { replace_once(text, "\"total_files\": 3", "\"total_files\": \"3\""), "summary: total_files: invalid type: string, expected integer for `total_files`" },
        { replace_once(text, "\"total_files\": 3", "\"total_files\": -1"), "summary: total_files: invalid value: integer `-1` out of range for `total_files`" },
        { replace_once(text, "\"total_files\": 3", "\"total_files\": 1.5"), "summary: total_files: invalid type: floating point, expected integer for `total_files`" },
        { replace_once(text, "\"raw_text_committed\": 1", "\"raw_text_committedX\": 1"), "summary: missing field `raw_text_committed`" },
        { replace_once(text, "\"stt_file_api_key_present\": true", "\"stt_file_api_key_present\": 1"), "environment: stt_file_api_key_present: invalid type: integer, expected a boolean" },
        { replace_once(text, "\"raw_wer\": 0.1", "\"raw_wer\": \"x\""), "entries: metrics: raw_wer: invalid type: string, expected f32" },
        { replace_once(text, "\"raw_wer\": 0.1", "\"raw_wer\": 1e300"), "entries: metrics: raw_wer: invalid value: floating point `1e+300` out of range for f32" },
        { replace_once(text, "\"duration_secs\": 3.5", "\"duration_secs\": null"), "entries: duration_secs: invalid type: null, expected f32" },
        { replace_once(text, "\"errors\": [],", "\"errors\": [1],"), "entries: errors: invalid type: integer, expected a string" },
        { replace_once(text, "\"state\": \"text_committed\"", "\"state\": 1"), "entries: raw_semantics: state: invalid type: integer, expected variant identifier" },
        { replace_once(text, "\"fallback_used\": false", "\"fallback_used\": \"no\""), "entries: fallback_used: invalid type: string, expected a boolean" },
        { replace_once(text, "\"reason\": null", "\"reason\": 2"), "entries: raw_semantics: reason: invalid type: integer, expected a string" },
        { replace_once(text, "\"generated_at\": \"2026-01-17T10:00:00+01:00\"", "\"generated_at\": []"), "generated_at: invalid type: sequence, expected a string" },
        { "[]", "invalid type: sequence, expected struct QualityReport" },
        { "{\"generated_at\": \"x\", \"environment\": 3}", "environment: invalid type: integer, expected struct ReportEnvironment" },
        { replace_once(text, "\"transcripts\": {", "\"transcripts\": {\"raw\": null, "), "duplicate field `raw`" },
    };
    // The assertion stops at the first text that is wrongly accepted, since such a report has no
    // error to print.
    for (auto const& [input, expected] : cases) {
        auto report = read_quality_report(input);
        ASSERT_FALSE(report) << expected;
        EXPECT_EQ(report.error().to_string(), expected);
    }
}

// With no entries there is nothing to divide by, so the averages stay absent and are written as
// null. That keeps "no data" distinct from a perfect rate of 0.
TEST(QualityReportRecords, EmptyReportHasZeroTotalsAndNullAverages)
{
    QualityReport report;
    report.generated_at = "2026-01-17T10:00:00Z";
    report.environment.metrics_reference = "corpus";
    report.environment.local_transcription = "local_whisper";
    report.summary = summarize_entries(report.entries);
    auto text = write_quality_report(report);
    EXPECT_NE(text.find("\"total_files\": 0"), std::string::npos);
    EXPECT_NE(text.find("\"avg_raw_wer\": null"), std::string::npos);
    EXPECT_NE(text.find("\"avg_cloud_cer\": null"), std::string::npos);
    EXPECT_NE(text.find("\"entries\": []"), std::string::npos);
    auto again = read_quality_report(text);
    ASSERT_TRUE(again) << again.error().to_string();
    // Closes the circle for absent values: null must be read back as the same absence that was
    // written.
    EXPECT_EQ(*again, report);
}

// Absent values leave both the sum and the divisor. The raw average of 0.55 fits two present
// rates, 0.1 and 1.0; dividing by all three entries would give about 0.367.
TEST(QualityReportRecords, SummaryAveragesPresentValuesAndCountsStates)
{
    auto report = read_quality_report(fixture());
    ASSERT_TRUE(report);
    auto summary = summarize_entries(report->entries);
    EXPECT_EQ(summary.total_files, 3u);
    EXPECT_EQ(summary.processed_files, 1u);
    EXPECT_FLOAT_EQ(*summary.avg_raw_wer, 0.55f);
    EXPECT_FLOAT_EQ(*summary.avg_post_wer, 0.1f);
    EXPECT_FALSE(summary.avg_ai_wer);
    EXPECT_EQ(summary.raw_text_committed, 1u);
    // The third entry's state is `empty_transcript`, which adds to neither of the two state
    // counts.
    EXPECT_EQ(summary.raw_no_speech_detected, 0u);
}

// JSON text must be valid UTF-8, so the lone byte 0xFF is written as U+FFFD, three bytes long. The
// id grows from 3 to 5 bytes and its neighbours survive; the original byte cannot be recovered on
// reading.
TEST(QualityReportRecords, InvalidUtf8IsWrittenReplacedNotLost)
{
    QualityReport report;
    // "b" is appended separately because a hex escape takes every hex digit that follows: "\xffb"
    // would be one oversized escape. The split literal in the expectation has the same reason.
    report.entries.push_back({ .id = std::string("a\xff") + "b" });
    auto again = read_quality_report(write_quality_report(report));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->entries[0].id, "a\xEF\xBF\xBD" "b");
}

// ---- page (text) ----

QualityReport page_fixture()
{
    // Goes through the reader, so a refused golden file shows up in the page tests too.
    auto report = read_quality_report(fixture());
    EXPECT_TRUE(report);
    return *report;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// since the search would then never move forward.
std::size_t count(std::string const& text, std::string_view needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Each source character is escaped exactly once. Replacing & after the others would turn a
// finished &lt; into &amp;lt;. Bytes outside ASCII pass through unchanged.
TEST(QualityReportPage, EscapesTheFiveCharacters)
{
    EXPECT_EQ(html_escape("<script>alert('x & \"y\"')</script>"),
        "&lt;script&gt;alert(&#39;x &amp; &quot;y&quot;&#39;)&lt;/script&gt;");
    EXPECT_EQ(html_escape("zażółć"), "zażółć");
}

// Places markup in the header, an id, a path, a transcript and an error, because each lands in a
// different spot of the page and needs its own escaping.
TEST(QualityReportPage, NoTextFromTheReportBecomesMarkupOrScript)
{
    QualityReport report;
    report.generated_at = "<img src=x onerror=alert(1)>";
    report.environment.metrics_reference = "corpus";
    ReportEntry entry;
    entry.id = "x\"><script>alert(1)</script>";
    entry.audio_path = "/a/<b>.wav";
    // An absolute URL where the page expects a path relative to the report folder.
    entry.audio_rel_path = "https://evil.example/a.wav";
    entry.transcripts.raw = "</pre></div><script>steal()</script>";
    entry.transcripts.reference = "it's";
    entry.errors = { "<b>bad</b>" };
    report.entries.push_back(entry);
    auto page = render_html(report, false);
    // Searched without the closing bracket, so a script tag with attributes would be counted as
    // well.
    EXPECT_EQ(count(page, "<script"), 1u) << "only the page's own script";
    EXPECT_EQ(page.find("<img"), std::string::npos);
    // Covers two sources at once, the audio path and the error text.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("&lt;/pre&gt;&lt;/div&gt;&lt;script&gt;steal()&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("it&#39;s"), std::string::npos);
    // Inside an attribute the quote matters most: left as it is, it would end data-entry and the
    // rest of the id would be read as markup.
    EXPECT_NE(page.find("data-entry=\"x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
    EXPECT_EQ(page.find("evil.example"), std::string::npos) << "a player never points off the report folder";
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
}

// The debug flag has to reach both the static markup and the script constant; if they disagreed,
// the page would change its state as soon as the script ran.
TEST(QualityReportPage, DebugDecidesHiddenSectionsAndDisabledButtons)
{
    auto report = page_fixture();
    auto hidden = render_html(report, false);
    // 4 texts in the first entry, 1 in the second, 2 in the third.
    EXPECT_EQ(count(hidden, "<div class=\"ref hidden\">"), 7u);
    EXPECT_EQ(count(hidden, "<div class=\"ref\">"), 0u);
    EXPECT_EQ(count(hidden, "data-entry=\"2026-01-17__a\" disabled>Reveal references</button>"), 1u);
    // One button per entry, however many texts the entry has.
    EXPECT_EQ(count(hidden, " disabled>Reveal references"), 3u);
    EXPECT_NE(hidden.find("const INITIAL_DEBUG = false;"), std::string::npos);

    auto shown = render_html(report, true);
    // The same seven sections as before, so debug changes only their class and drops none.
    EXPECT_EQ(count(shown, "<div class=\"ref\">"), 7u);
    // Matches any class list that ends in hidden, not just that of the reference sections.
    EXPECT_EQ(count(shown, "hidden\">"), 0u);
    EXPECT_EQ(count(shown, "disabled>"), 0u);
    EXPECT_NE(shown.find("const INITIAL_DEBUG = true;"), std::string::npos);
}

// Rates are printed with three decimals, and an absent value is a dash, so 0.000 means a measured
// perfect match. The dash in brackets after the state is a missing reason.
TEST(QualityReportPage, EntryBlockShowsMetricsFactsAndErrors)
{
    auto page = render_html(page_fixture(), false);
    EXPECT_NE(page.find("<h2>2026-01-17__a</h2><p class=\"meta\">3.5s • /home/u/.palavo/transcriptions/2026-01-17/a.wav</p>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"meta\">Raw semantics: text_committed (-)</p>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"meta\">TakeTruth: engine_mode=Whisper • fallback_used=false • fine=yes • energy=-</p>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>Raw</td><td>0.100</td><td>0.033</td></tr>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td>Cloud</td><td>0.250</td><td>0.000</td></tr>"), std::string::npos);
    // Entry b: no cloud text, no cloud section, "-" in the row; no facts line.
    auto b = page.substr(page.find("id=\"entry-2026-01-17__b\""));
    // Cut down to entry b alone, because entry a contains the very texts whose absence is checked
    // next.
    b = b.substr(0, b.find("id=\"entry-2026-01-17__c\""));
    EXPECT_EQ(b.find("Cloud (proposal"), std::string::npos);
    EXPECT_NE(b.find("<tr><td>Cloud</td><td>-</td><td>-</td></tr>"), std::string::npos);
    EXPECT_EQ(b.find("TakeTruth:"), std::string::npos);
    EXPECT_EQ(b.find("Raw semantics:"), std::string::npos);
    EXPECT_NE(b.find("<div class=\"errors\"><strong>Errors:</strong><ul><li>Raw transcription failed: bridge gone</li></ul></div>"), std::string::npos);
    EXPECT_NE(b.find("<audio class=\"entry-audio\" data-entry=\"2026-01-17__b\" controls preload=\"metadata\" src=\"audio/2026-01-17__b.wav\"></audio>"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"meta\">Raw semantics: empty_transcript (-)</p>"), std::string::npos);
}

// The toolbar and header do not depend on entries. The three header paragraphs are matched as one
// string, which fixes their order and the line breaks between them.
TEST(QualityReportPage, EmptyReportStillHasHeaderContractAndToolbar)
{
    QualityReport report;
    report.generated_at = "now";
    report.environment.metrics_reference = "cloud";
    auto page = render_html(report, false);
    EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">"));
    EXPECT_NE(page.find("<h1>Palavo Quality Report</h1>\n<section class=\"engine-contract\""), std::string::npos);
    EXPECT_NE(page.find("<p>Generated: now</p>\n<p>Metrics reference: cloud</p>\n<p>Raw semantics: text_committed=0 • no_speech_detected=0</p>"), std::string::npos);
    // The page's controls are found by these ids, as the browser tests do with modeFullBtn or
    // exportBtn, so renaming one breaks more than the markup.
    for (auto id : { "modeDailyBtn", "modeFullBtn", "playPauseBtn", "backBtn", "fwdBtn", "back10Btn", "fwd10Btn",
             "slowerBtn", "fasterBtn", "rateLabel", "activeEntry", "tagInput", "saveTagsBtn", "tagPalette", "exportBtn" })
        EXPECT_NE(page.find(fmt::format("id=\"{}\"", id)), std::string::npos) << id;
    // The closing quote is part of the pattern, so classes that merely begin with entry do not
    // match.
    EXPECT_EQ(page.find("class=\"entry\""), std::string::npos);
    EXPECT_TRUE(page.ends_with("</script>\n</body>\n</html>\n"));
}

// Adjacent literals are joined by the compiler, so only the written \n are line breaks in the
// output; where a literal is split in the source means nothing. Any change of wording, punctuation
// or list order in the block must be made here too.
TEST(QualityReportPage, ContractBlockGolden)
{
    std::string const golden
        = "<section class=\"engine-contract\" data-contract=\"the-engine/v1\" data-primary-key=\"pcm_time\">\n"
          "<p class=\"engine-contract-kicker\">THE ENGINE · quality-report contract · the-engine/v1</p>\n"
          "<h2>Place on the canvas is given by energy in time — not by tokens.</h2>\n"
          "<p class=\"engine-contract-goal\">energy × time → the true sentence, live in the buffer, ~10ms to paste</p>\n"
          "<p class=\"engine-contract-relay\">Four machine layers: L0 Apple → L1 Whisper → L2 lexicon / Light+ → L3 existing "
          "Responses formatter; then human. “Inline” is scheduling, not a separate model. Silero is orthogonal VAD and "
          "PCM-time evidence: exact speech edges plus pause=unknown_non_speech, never named-sound or text authority. "
          "Sideband absence fails open to continuous Apple. Final BAM is superseded and SessionFinalised is "
          "lifecycle-only.</p>\n"
          "<table class=\"engine-contract-bars\">\n"
          "<thead><tr><th>Bar</th><th>Means</th></tr></thead>\n"
          "<tbody>\n"
          "<tr><th>utterance_final / committed</th><td>This layer finished its hypothesis for the fragment. That layer is "
          "banned from further overwrite of this span. Preview grey, committed bright. Not the document.</td></tr>\n"
          "<tr><th>utterance_sealed</th><td>Apple + Whisper + lexicon / Light+ finished L2 shaping for the time-bounded "
          "span. Record [sample_start, sample_end) is append-only and may schedule the existing Responses formatter. "
          "Order on the PCM axis is frozen.</td></tr>\n"
          "<tr><th>transcript_sealed</th><td>The session — tail and formatter included — was assembled into the document. "
          "Automation puts its hands down. Full HQ / Cloud may only propose a variant.</td></tr>\n"
          "</tbody>\n"
          "</table>\n"
          "<p class=\"engine-contract-not\">Before <code>transcript_sealed</code> the whole document is "
          "<strong>not</strong> mutable. Closed spans stay on the PCM axis. The tail may still evolve. Whisper may replace "
          "weaker evidence inside a still-unsealed span. Stop closes only the tail.</p>\n"
          "<ul class=\"engine-contract-forbidden\"><li><code>rewrite_from_zero</code></li><li><code>reorder_spans</code></li>"
          "<li><code>hallucinate_into_silence</code></li><li><code>full_file_in_automatic_pipeline</code></li>"
          "<li><code>auto_replace_after_transcript_sealed</code></li><li><code>treat_committed_as_document</code></li>"
          "<li><code>treat_whole_text_mutable_until_session_seal</code></li><li><code>treat_apple_text_as_immutable_floor</code></li>"
          "<li><code>infer_span_identity_from_text_similarity</code></li><li><code>infer_named_sound_from_silero</code></li>"
          "<li><code>deduplicate_intentional_repetition_by_content</code></li>"
          "<li><code>claim_layered_on_when_no_windows_reach_the_provider</code></li>"
          "<li><code>drop_acoustic_observation_without_receipt</code></li>"
          "<li><code>declare_a_pcm_range_the_payload_does_not_carry</code></li>"
          "<li><code>present_mean_energy_as_span_identity</code></li><li><code>treat_mean_energy_db_as_identity</code></li></ul>\n"
          "</section>\n";
    EXPECT_EQ(render_engine_contract_html(), golden);
}

} // namespace
} // namespace palavo::quality
