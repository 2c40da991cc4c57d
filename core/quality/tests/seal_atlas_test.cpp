// The seal atlas page: its escaping, heading, measurement strip, findings,
// waveform note and style sheet, as text and in a real browser.
#include <palavo/quality/report_html.h>
#include <palavo/quality/seal_atlas.h>
#include <palavo/testing/headless_browser.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace palavo::quality::seal_atlas {
namespace {

// Escaping is not idempotent: an input that already reads "&amp;" has its ampersand replaced again
// and becomes "&amp;amp;". Text must therefore pass through html_escape exactly once on its way
// into the page. Letters outside ASCII and the dash come back byte for byte.
TEST(SealAtlasEscape, EscapesFourCharactersOnceAndKeepsApostrophes)
{
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "a & b", "a &amp; b" },
             { "&amp;", "&amp;amp;" },
             { "<b>\"x\"</b>", "&lt;b&gt;&quot;x&quot;&lt;/b&gt;" },
             { "it's", "it's" },
             { "żółw — ok", "żółw — ok" },
         })
        EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

// A title that contains the words "Seal Atlas", in either of the two spellings tried, becomes the
// heading as it is. Otherwise "Seal Atlas — " is put in front. The space between the words counts:
// "sealatlas" does not name the atlas and gets the prefix.
TEST(SealAtlasPage, HeadingKeepsATitleNamingTheAtlasAndWrapsOthers)
{
    struct Case {
        std::string_view title;
        std::string_view heading;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "SEAL ATLAS run 7", "SEAL ATLAS run 7" },
             { "my Seal Atlas", "my Seal Atlas" },
             { "run 7", "Seal Atlas — run 7" },
             { "sealatlas", "Seal Atlas — sealatlas" },
             { "a & \"b\" <c> it's", "Seal Atlas — a &amp; &quot;b&quot; &lt;c&gt; it's" },
         }) {
        // The same escaped heading has to appear in both the title element and the h1. The closing
        // tag and newline are part of the searched text, so a heading with something added at its
        // end fails too.
        auto page = render_seal_atlas_html({ .title = std::string(c.title), .subtitle = "s" });
        EXPECT_NE(page.find(fmt::format("<title>{}</title>\n", c.heading)), std::string::npos) << c.title;
        EXPECT_NE(page.find(fmt::format("<h1>{}</h1>\n", c.heading)), std::string::npos) << c.title;
    }
    auto page = render_seal_atlas_html({ .title = "t", .subtitle = "a<b & it's \"q\"" });
    EXPECT_NE(page.find("<p>a&lt;b &amp; it's &quot;q&quot;</p>\n"), std::string::npos);
}

// The five stats are searched as one unbroken string, which fixes their order and the lack of
// whitespace between them along with the escaping. Labels are the page's own text and carry
// characters such as ≥ unescaped.
TEST(SealAtlasPage, StripEscapesValuesAndKeepsLabels)
{
    // Measurements are passed as ready-made text, so "n/a" can stand where no number exists.
    // Designated initializers must follow the declaration order of the members, so reordering
    // SealAtlasPage breaks this call.
    SealAtlasPage input { .title = "t",
        .subtitle = "s",
        .word_grain_speech = "<b>x</b>",
        .sealed_spans = "12",
        .pinned_spans = "3 & 4",
        .clock_lie = "n/a",
        .silero_threshold = "0.5" };
    auto page = render_seal_atlas_html(input);
    EXPECT_NE(page.find("<div class=\"stats\"><div class=\"stat\"><b>&lt;b&gt;x&lt;/b&gt;</b><span>word-grain ≥75% speech</span></div>"
                        "<div class=\"stat\"><b>12</b><span>sealed spans</span></div>"
                        "<div class=\"stat\"><b>3 &amp; 4</b><span>spans with per-word pins</span></div>"
                        "<div class=\"stat\"><b>n/a</b><span>clock-lie</span></div>"
                        "<div class=\"stat\"><b>0.5</b><span>Silero threshold</span></div></div>\n"),
        std::string::npos);
}

// Two inputs steer two separate parts of the page: the findings list decides between its items and
// the placeholder item, while has_dump alone decides which waveform note is shown.
TEST(SealAtlasPage, FindingsAndWaveformNote)
{
    // With just a title set, the defaults must give the page for a run without a dump: one
    // placeholder item and the note that the waveform is omitted.
    auto empty = render_seal_atlas_html({ .title = "t" });
    EXPECT_NE(empty.find("<ul><li>No dump attached. This page is the contract surface; waveform waits on "
                         "<code>PALAVO_SEAL_ATLAS_DUMP</code>.</li></ul>\n"),
        std::string::npos);
    EXPECT_NE(empty.find("<p>Waveform omitted — no <code>PALAVO_SEAL_ATLAS_DUMP</code>."), std::string::npos);

    // Real findings replace the placeholder instead of following it, and each becomes its own
    // escaped list item in input order.
    auto found = render_seal_atlas_html({ .title = "t", .findings = { "clock <lie>", "second" } });
    EXPECT_NE(found.find("<ul><li>clock &lt;lie&gt;</li><li>second</li></ul>\n"), std::string::npos);
    EXPECT_EQ(found.find("No dump attached"), std::string::npos);
    EXPECT_NE(found.find("Waveform omitted"), std::string::npos) << "findings alone are no dump";

    // Setting has_dump swaps the whole note. The second check makes sure that the two notes never
    // stand on the page together.
    auto dumped = render_seal_atlas_html({ .title = "t", .findings = { "one" }, .has_dump = true });
    EXPECT_NE(dumped.find("<p>Waveform from the live dump. Production Silero via <code>vad_atlas_probe</code>. "
                          "Letter ticks = równomierna interpolacja, not measurement.</p>\n"),
        std::string::npos);
    EXPECT_EQ(dumped.find("Waveform omitted"), std::string::npos);
}

// The page is checked piece by piece from its first byte to its last, with overlapping fragments
// at the joints, so a section that moves or slips in between two others shows up as a failed
// search.
TEST(SealAtlasPage, DocumentShapeAndStyleSheet)
{
    auto page = render_seal_atlas_html({ .title = "t", .subtitle = "s" });
    constexpr std::string_view head = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n"
                                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>\n"
                                      "<meta name=\"engine-contract\" content=\"the-engine/v1\"/>\n"
                                      "<meta name=\"quality-report-surface\" content=\"seal-atlas\"/>\n"
                                      "<title>Seal Atlas — t</title>\n<style>\n";
    // This has to stop the test on failure, because the next check cuts the page at head.size().
    // That offset means nothing if the head differs, and substr throws if the page is shorter.
    ASSERT_TRUE(page.starts_with(head));
    constexpr std::string_view rules
        = ":root { --bg:#0e1319; --panel:#151c25; --ink:#dae4ee; --mut:#8598ab; --line:#2a3644; --ok:#3fd6a0; --warn:#e0a33c; --lie:#e5584d; }\n"
          "body { margin:0; background:var(--bg); color:var(--ink); font:15px/1.55 \"Avenir Next\", system-ui, sans-serif; }\n"
          "main { max-width:980px; margin:0 auto; padding:28px 20px 60px; display:flex; flex-direction:column; gap:18px; }\n"
          "h1 { margin:0 0 6px; font-size:26px; }\n"
          "p { margin:0; color:var(--mut); max-width:78ch; }\n"
          ".stats { display:flex; flex-wrap:wrap; gap:10px; margin-top:14px; }\n"
          ".stat { background:var(--panel); border:1px solid var(--line); border-radius:6px; padding:8px 14px; }\n"
          ".stat b { display:block; font-size:20px; font-variant-numeric:tabular-nums; }\n"
          ".stat span { font-size:12px; color:var(--mut); text-transform:uppercase; letter-spacing:.06em; }\n"
          "section { background:var(--panel); border:1px solid var(--line); border-radius:8px; padding:16px 18px; }\n"
          ".legend { display:flex; flex-wrap:wrap; gap:14px; font-size:12.5px; color:var(--mut); }\n"
          "code { color:#fecaca; }\n";
    EXPECT_EQ(page.substr(head.size(), rules.size()), rules);
    // The page places the contract rules directly after its own, without the blank lines that may
    // lead them, so the copy loses its leading newlines before it is compared.
    auto css = std::string(engine_contract_css());
    while (!css.empty() && css.front() == '\n')
        css.erase(css.begin());
    // The last 20 characters of the page rules, " { color:#fecaca; }\n", are joined to the
    // contract CSS and searched as one string. A match proves that the two are adjacent, which
    // separate searches would not. The order matters in CSS: of two rules with equal specificity,
    // the later one wins.
    EXPECT_NE(page.find(std::string(rules.substr(rules.size() - 20)) + css), std::string::npos) << "contract rules follow the page rules";
    EXPECT_NE(page.find("</style>\n</head>\n<body>\n<main>\n<header>\n<h1>Seal Atlas — t</h1>\n<p>s</p>\n<div class=\"stats\">"),
        std::string::npos);
    // The contract block comes from the shared renderer and must follow the header at once, so a
    // change to that renderer carries over here without editing this test.
    auto contract = render_engine_contract_html();
    EXPECT_NE(page.find("</header>\n" + contract), std::string::npos);
    EXPECT_NE(page.find("<section>\n<h2>Lanes</h2>\n<p class=\"legend\">Silero p(mowa) · word-grain · utterance-grain · clock-lie · "
                        "whisper_words</p>\n<p>Waveform omitted"),
        std::string::npos);
    EXPECT_NE(page.find("HQ / Cloud stay proposals.</p>\n</section>\n<section>\n<h2>Findings</h2>\n<ul>"), std::string::npos);
    EXPECT_TRUE(page.ends_with("</ul>\n</section>\n</main>\n</body>\n</html>\n"));
}

// The string tests compare markup; this one lets a real parser read the page and checks what a
// reader would see. A value that escaped its element would change the element counts or the text.
TEST(SealAtlasPageBrowser, HostileValuesShowAsTextInFiveStats)
{
    PALAVO_REQUIRE_CHROMIUM();
    // Every text field gets the same markup, so a single one left unescaped would add a b element
    // or lose its angle brackets in textContent.
    SealAtlasPage input { .title = "<b>x</b>",
        .subtitle = "<b>x</b>",
        .word_grain_speech = "<b>x</b>",
        .sealed_spans = "<b>x</b>",
        .pinned_spans = "<b>x</b>",
        .clock_lie = "<b>x</b>",
        .silero_threshold = "<b>x</b>",
        .findings = { "<b>x</b>" } };
    // The script runs inside the page and leaves its answers as JSON in an added pre element.
    // Taking the last ul as the findings list relies on Findings being the last section with a
    // list. The ".stat b b" query counts bold elements inside a value, which exist only if the
    // value was parsed as markup.
    constexpr std::string_view drive = R"js(
const r = {};
const stats = Array.from(document.querySelectorAll(".stat"));
r.stats = stats.length;
r.values = stats.map((s) => s.querySelector("b").textContent);
r.nested = document.querySelectorAll(".stat b b").length;
r.title = document.title;
r.heading = document.querySelector("h1").textContent;
const findings = Array.from(document.querySelectorAll("ul")).pop();
r.finding = findings.textContent;
r.findingBold = findings.querySelectorAll("b").length;
const pre = document.createElement("pre");
pre.id = "palavo-test-results";
pre.textContent = JSON.stringify(r);
document.body.appendChild(pre);
)js";
    // Inside this namespace the name testing finds palavo::testing before GoogleTest's global
    // namespace of the same name, so the helper needs no longer qualification.
    auto run = testing::run_page_in_chromium(render_seal_atlas_html(input), "", drive);
    // Without a finished run there may be no JSON to read, and parse throws on malformed input, so
    // the test stops here and prints the reported problem.
    ASSERT_TRUE(run.ran) << run.problem;
    auto r = nlohmann::json::parse(run.results);
    EXPECT_EQ(r["stats"], 5);
    EXPECT_EQ(r["values"], nlohmann::json::array({ "<b>x</b>", "<b>x</b>", "<b>x</b>", "<b>x</b>", "<b>x</b>" }));
    EXPECT_EQ(r["nested"], 0);
    EXPECT_EQ(r["title"], "Seal Atlas — <b>x</b>");
    EXPECT_EQ(r["heading"], "Seal Atlas — <b>x</b>");
    EXPECT_EQ(r["finding"], "<b>x</b>");
    EXPECT_EQ(r["findingBold"], 0);
}

} // namespace
} // namespace palavo::quality::seal_atlas
