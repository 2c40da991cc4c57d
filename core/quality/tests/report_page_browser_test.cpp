// The quality report page in a real browser (headless chromium): the reveal
// gate, the modes, tags, hotkeys, playback rate and the export.
#include <palavo/quality/report_html.h>
#include <palavo/testing/headless_browser.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace palavo::quality {
namespace {

using Json = nlohmann::json;

// Each entry has exactly two texts, raw and reference, which is where the counts of 2 and 4 hidden
// sections below come from.
QualityReport two_entries()
{
    QualityReport report;
    report.generated_at = "2026-01-17T10:00:00+01:00";
    report.environment.metrics_reference = "corpus";
    for (auto id : { "day__one", "day__two" }) {
        ReportEntry entry;
        entry.id = id;
        entry.audio_path = std::string("/in/") + id + ".wav";
        entry.audio_rel_path = std::string("audio/") + id + ".wav";
        entry.duration_secs = 2.0f;
        entry.transcripts.raw = "raw text";
        // Markup on purpose: the page must show these tags as characters.
        entry.transcripts.reference = "<b>reference</b>";
        report.entries.push_back(entry);
    }
    return report;
}

// Helpers every driving script uses; `r` collects the findings.
constexpr std::string_view prelude = R"js(
const r = {};
const $ = (id) => document.getElementById(id);
const areas = () => Array.from(document.querySelectorAll(".human textarea"));
const buttons = () => Array.from(document.querySelectorAll("button.reveal"));
const refsOf = (i) => Array.from(document.querySelectorAll(".entry")[i].querySelectorAll(".ref"));
const hiddenCount = () => document.querySelectorAll(".ref.hidden").length;
function type(area, text) { area.value = text; area.dispatchEvent(new Event("input", { bubbles: true })); }
function hotkey(key, code) {
  document.dispatchEvent(new KeyboardEvent("keydown", { key: key, code: code, ctrlKey: true, metaKey: true, bubbles: true }));
}
function finish() {
  r.offline = performance.getEntriesByType("resource").map((e) => e.name).filter((n) => !n.startsWith("file:"));
  const pre = document.createElement("pre");
  pre.id = "palavo-test-results";
  pre.textContent = JSON.stringify(r);
  document.body.appendChild(pre);
}
)js";

// Hooks the export: the Blob's text and the download's name.
constexpr std::string_view export_hook = R"js(
window.__exports = [];
const NativeBlob = window.Blob;
window.Blob = function (parts, options) { window.__exports.push({ text: parts.join(""), type: options && options.type }); return new NativeBlob(parts, options); };
HTMLAnchorElement.prototype.click = function () { window.__exports.push({ download: this.download }); };
)js";

// Runs one page with a seed script and a driving script and returns what the driver stored in `r`.
// The result travels as JSON text in an element that finish() adds to the page, so a driver that
// throws before its end yields no result.
Json run(std::string const& page, std::string_view seed, std::string_view drive)
{
    // The export hook goes with the seed, since Blob and the link click have to be replaced before
    // the export button is used. finish() starts on a new line so that the driver's last line
    // cannot swallow it.
    auto result = testing::run_page_in_chromium(page, std::string(export_hook) + std::string(seed), std::string(prelude) + std::string(drive) + "\nfinish();");
    EXPECT_TRUE(result.ran) << result.problem;
    if (result.results.empty()) {
        ADD_FAILURE() << result.problem;
        // An empty object lets the caller go on: each missing key reads as null and fails its own
        // comparison, whereas parsing an empty string would throw.
        return Json::object();
    }
    return Json::parse(result.results);
}

// The limit of 40 applies to the trimmed text. The first input has 39 letters and four spaces, 43
// characters in all, and must keep the button locked.
TEST(QualityReportBrowser, FullModeGatesTheRevealOnFortyCharacters)
{
    PALAVO_REQUIRE_CHROMIUM();
    auto page = render_html(two_entries(), false);
    auto r = run(page, "", R"js(
r.mode_full_active = $("modeFullBtn").classList.contains("active");
r.hidden_at_start = hiddenCount();
r.disabled_at_start = buttons().map((b) => b.disabled);
type(areas()[0], "  " + "x".repeat(39) + "  ");
r.disabled_at_39 = buttons()[0].disabled;
buttons()[0].click();
r.hidden_after_gated_click = hiddenCount();
type(areas()[0], "x".repeat(40));
r.disabled_at_40 = buttons()[0].disabled;
buttons()[0].click();
r.hidden_after_reveal = refsOf(0).filter((e) => e.classList.contains("hidden")).length;
r.other_hidden = refsOf(1).filter((e) => e.classList.contains("hidden")).length;
r.reference_text = refsOf(0)[1].querySelector("pre").textContent;
r.stored = localStorage.getItem("palavo:human:day__one");
$("fasterBtn").click();
r.rate_after_faster = $("rateLabel").textContent;
$("slowerBtn").click(); $("slowerBtn").click();
r.rate_after_slower = $("rateLabel").textContent;
)js");
    EXPECT_EQ(r["mode_full_active"], true);
    EXPECT_EQ(r["hidden_at_start"], 4);
    EXPECT_EQ(r["disabled_at_start"], Json::array({ true, true }));
    EXPECT_EQ(r["disabled_at_39"], true);
    // Clicking the disabled button must reveal nothing.
    EXPECT_EQ(r["hidden_after_gated_click"], 4);
    EXPECT_EQ(r["disabled_at_40"], false);
    EXPECT_EQ(r["hidden_after_reveal"], 0);
    // Revealing is per entry: both sections of the first open while the two of the second stay
    // hidden.
    EXPECT_EQ(r["other_hidden"], 2);
    // Reading textContent gives the tags back literally, which shows that they were never parsed
    // as elements.
    EXPECT_EQ(r["reference_text"], "<b>reference</b>");
    // The human text is stored under a key that ends in the entry id, so entries sharing an id
    // would overwrite each other's notes.
    EXPECT_EQ(r["stored"], std::string(40, 'x'));
    // Steps are 0.25 from a start of 1: one up gives 1.25, then two down give 0.75.
    EXPECT_EQ(r["rate_after_faster"], "1.25x");
    EXPECT_EQ(r["rate_after_slower"], "0.75x");
    // finish() lists loaded resources whose address does not begin with file:, so local audio is
    // allowed here.
    EXPECT_EQ(r["offline"], Json::array()) << "the page requests nothing from the network";
}

TEST(QualityReportBrowser, DailyModeAndStoredTags)
{
    PALAVO_REQUIRE_CHROMIUM();
    auto page = render_html(two_entries(), false);
    // The seed must be stored before the page's own script reads it. The tags are plain comma text
    // with blank items, which the page has to drop.
    auto r = run(page, R"js(localStorage.setItem("palavo:mode", "daily"); localStorage.setItem("palavo:tags", "a,b, ,");)js", R"js(
r.hidden = hiddenCount();
r.buttons_shown = buttons().filter((b) => b.style.display !== "none").length;
r.daily_active = $("modeDailyBtn").classList.contains("active");
r.palette = Array.from($("tagPalette").children).map((b) => b.textContent);
r.tag_input = $("tagInput").value;
$("modeFullBtn").click();
r.mode_stored = localStorage.getItem("palavo:mode");
r.hidden_in_full = hiddenCount();
$("tagInput").value = " x , ,y";
$("saveTagsBtn").click();
r.saved_tags = localStorage.getItem("palavo:tags");
r.palette_after = Array.from($("tagPalette").children).map((b) => b.textContent);
)js");
    EXPECT_EQ(r["hidden"], 0);
    EXPECT_EQ(r["buttons_shown"], 0);
    EXPECT_EQ(r["daily_active"], true);
    EXPECT_EQ(r["palette"], Json::array({ "a", "b" }));
    EXPECT_EQ(r["tag_input"], "a, b");
    EXPECT_EQ(r["mode_stored"], "full");
    // Back in full mode the gate applies again: no text has been typed, so all four sections are
    // hidden.
    EXPECT_EQ(r["hidden_in_full"], 4);
    // Saving trims the items, drops the blank one and writes a JSON array, a different form from
    // the comma text that was seeded.
    EXPECT_EQ(r["saved_tags"], R"(["x","y"])");
    EXPECT_EQ(r["palette_after"], Json::array({ "x", "y" }));

    // Debug starts in the daily mode when nothing is stored.
    auto debug = run(render_html(two_entries(), true), "", "r.hidden = hiddenCount(); r.disabled = buttons().filter((b) => b.disabled).length;");
    // Relies on this run starting with empty storage: the run before it ended with "full" stored,
    // which would hide the sections.
    EXPECT_EQ(debug["hidden"], 0);
    EXPECT_EQ(debug["disabled"], 0);
}

// The driver works through a single page state, so each step builds on the one before: the caret,
// the active entry and the first text carry over to the export.
TEST(QualityReportBrowser, TagsHotkeysAndExport)
{
    PALAVO_REQUIRE_CHROMIUM();
    auto page = render_html(two_entries(), false);
    auto r = run(page, "", R"js(
r.active_at_start = $("activeEntry").textContent;
const first = areas()[0];
type(first, "ab");
first.setSelectionRange(1, 1);
$("tagPalette").children[0].click();
r.after_palette = first.value;
first.setSelectionRange(first.value.length, first.value.length);
hotkey("1", "Digit1");
r.after_hotkey = first.value;
hotkey("n", "KeyN");
r.active_after_next = $("activeEntry").textContent;
r.second_card_active = document.querySelectorAll(".entry")[1].classList.contains("active");
hotkey("n", "KeyN");
r.active_clamped = $("activeEntry").textContent;
hotkey("p", "KeyP");
r.active_after_prev = $("activeEntry").textContent;
type(areas()[1], "  second take \n");
$("exportBtn").click();
r.exports = window.__exports;
)js");
    EXPECT_EQ(r["active_at_start"], "day__one");
    // Inserted at the caret between "a" and "b", with a space added on each side.
    EXPECT_EQ(r["after_palette"], "a [NIEWYRAZNE] b");
    // The digit picks the first tag of the palette. At the end of the text a space goes before the
    // tag and none after it. The helper sets both Ctrl and Meta, so the shortcut fires whichever
    // of the two the page looks for.
    EXPECT_EQ(r["after_hotkey"], "a [NIEWYRAZNE] b [NIEWYRAZNE]");
    EXPECT_EQ(r["active_after_next"], "day__two");
    EXPECT_EQ(r["second_card_active"], true);
    // Moving on from the last entry stays there and does not wrap to the first.
    EXPECT_EQ(r["active_clamped"], "day__two");
    EXPECT_EQ(r["active_after_prev"], "day__one");
    // The hook records two things in order: the Blob's text, then the name of the download. The
    // replaced click saves no file.
    ASSERT_EQ(r["exports"].size(), 2u);
    EXPECT_EQ(r["exports"][1]["download"], "annotations.json");
    // Both entries appear in report order, indented by two spaces, with the typed text trimmed:
    // the spaces and line break around "second take" are gone.
    EXPECT_EQ(r["exports"][0]["text"],
        "[\n  {\n    \"id\": \"day__one\",\n    \"human\": \"a [NIEWYRAZNE] b [NIEWYRAZNE]\"\n  },\n"
        "  {\n    \"id\": \"day__two\",\n    \"human\": \"second take\"\n  }\n]");
}

} // namespace
} // namespace palavo::quality
