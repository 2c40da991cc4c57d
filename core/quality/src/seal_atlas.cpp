/*
 * Builds a single HTML page as a string from a SealAtlasPage: a header with five statistics, the
 * engine contract block, a section about lanes and a list of findings. The statistics strip, the
 * findings list and the heading are prepared first, because the page is then appended strictly
 * from top to bottom. Text taken from the page argument goes through html_escape exactly once,
 * while the constant fragments here are already markup and are written as they are. Nothing is
 * kept between calls, so the result depends only on the argument and on what the engine contract
 * functions return.
 */
#include <palavo/quality/seal_atlas.h>

#include <palavo/quality/report_html.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace palavo::quality::seal_atlas {

namespace {

// Each entry becomes one line of the style sheet. The array size is spelled out, so a thirteenth
// rule needs the 12 raised to compile, and a removed rule without a lower count leaves an empty
// view that prints as a blank line.
constexpr std::array<std::string_view, 12> page_rules {
    ":root { --bg:#0e1319; --panel:#151c25; --ink:#dae4ee; --mut:#8598ab; --line:#2a3644; --ok:#3fd6a0; --warn:#e0a33c; --lie:#e5584d; }",
    "body { margin:0; background:var(--bg); color:var(--ink); font:15px/1.55 \"Avenir Next\", system-ui, sans-serif; }",
    "main { max-width:980px; margin:0 auto; padding:28px 20px 60px; display:flex; flex-direction:column; gap:18px; }",
    "h1 { margin:0 0 6px; font-size:26px; }",
    "p { margin:0; color:var(--mut); max-width:78ch; }",
    ".stats { display:flex; flex-wrap:wrap; gap:10px; margin-top:14px; }",
    ".stat { background:var(--panel); border:1px solid var(--line); border-radius:6px; padding:8px 14px; }",
    ".stat b { display:block; font-size:20px; font-variant-numeric:tabular-nums; }",
    ".stat span { font-size:12px; color:var(--mut); text-transform:uppercase; letter-spacing:.06em; }",
    "section { background:var(--panel); border:1px solid var(--line); border-radius:8px; padding:16px 18px; }",
    ".legend { display:flex; flex-wrap:wrap; gap:14px; font-size:12.5px; color:var(--mut); }",
    "code { color:#fecaca; }",
};

// This and the two notes below carry their own tags, so they must reach the page unescaped.
constexpr std::string_view no_dump_item
    = "<li>No dump attached. This page is the contract surface; waveform waits on <code>PALAVO_SEAL_ATLAS_DUMP</code>.</li>";
constexpr std::string_view dump_note = "<p>Waveform from the live dump. Production Silero via <code>vad_atlas_probe</code>. "
                                       "Letter ticks = równomierna interpolacja, not measurement.</p>";
constexpr std::string_view no_dump_note
    = "<p>Waveform omitted — no <code>PALAVO_SEAL_ATLAS_DUMP</code>. whisper_words still map backward onto pcm_time when a "
      "dump arrives. Per-word pins are real where they exist and not guaranteed. Utterance-grain vs word-grain stay labeled. "
      "Clock-lie is a finding.</p>";

// Adds the prefix only when the title does not already contain it in any ASCII casing: "Run 3"
// becomes "Seal Atlas — Run 3", while "SEAL ATLAS run 3" comes back untouched.
std::string heading_of(std::string const& title)
{
    // The lowered copy serves only the search; the caller gets the title in its own casing.
    std::string lowered = title;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (lowered.find("seal atlas") != std::string::npos)
        return title;
    return fmt::format("Seal Atlas — {}", title);
}

} // namespace

std::string html_escape(std::string_view text) { return html_entities(text, false); }

std::string render_seal_atlas_html(SealAtlasPage const& page)
{
    // Holds pointers to the page's strings instead of copies, which works because the page
    // outlives this call. The labels are not escaped below, so a new one must already be valid
    // HTML text.
    std::array<std::pair<std::string const*, std::string_view>, 5> const stats { {
        { &page.word_grain_speech, "word-grain ≥75% speech" },
        { &page.sealed_spans, "sealed spans" },
        { &page.pinned_spans, "spans with per-word pins" },
        { &page.clock_lie, "clock-lie" },
        { &page.silero_threshold, "Silero threshold" },
    } };
    std::string strip;
    for (auto const& [value, label] : stats)
        strip += fmt::format("<div class=\"stat\"><b>{}</b><span>{}</span></div>", html_escape(*value), label);

    std::string findings;
    for (auto const& finding : page.findings)
        findings += fmt::format("<li>{}</li>", html_escape(finding));
    if (page.findings.empty())
        findings = no_dump_item;

    // Escaping comes after the prefix check, so the check sees the plain title. The escaped result
    // serves both the title tag and the h1.
    auto const heading = html_escape(heading_of(page.title));
    std::string out;
    out.reserve(8192 + strip.size() + findings.size());
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("<!DOCTYPE html>");
    line("<html lang=\"en\">");
    line("<head>");
    line("<meta charset=\"utf-8\"/>");
    line("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"/>");
    line(fmt::format("<meta name=\"engine-contract\" content=\"{}\"/>", engine_contract_id));
    line("<meta name=\"quality-report-surface\" content=\"seal-atlas\"/>");
    line(fmt::format("<title>{}</title>", heading));
    line("<style>");
    for (auto rule : page_rules)
        line(rule);
    // Trimming a leading newline here and adding a missing one after the append keeps the closing
    // style tag on its own line, whichever way the contract CSS begins or ends.
    auto css = engine_contract_css();
    if (css.starts_with('\n'))
        css.remove_prefix(1);
    out += css;
    if (!out.ends_with('\n'))
        out += '\n';
    for (auto text : { "</style>", "</head>", "<body>", "<main>", "<header>" })
        line(text);
    line(fmt::format("<h1>{}</h1>", heading));
    line(fmt::format("<p>{}</p>", html_escape(page.subtitle)));
    line(fmt::format("<div class=\"stats\">{}</div>", strip));
    line("</header>");
    out += render_engine_contract_html();
    if (!out.ends_with('\n'))
        out += '\n';
    line("<section>");
    line("<h2>Lanes</h2>");
    line("<p class=\"legend\">Silero p(mowa) · word-grain · utterance-grain · clock-lie · whisper_words</p>");
    line(page.has_dump ? dump_note : no_dump_note);
    line("<p>Words from <code>SealedSpan.words</code> / the live dump — never rebuilt from the final string. HQ / Cloud stay proposals.</p>");
    for (auto text : { "</section>", "<section>", "<h2>Findings</h2>" })
        line(text);
    // The items were escaped one by one when the list was built; escaping the joined string here
    // would show the li tags as text.
    line(fmt::format("<ul>{}</ul>", findings));
    for (auto text : { "</section>", "</main>", "</body>", "</html>" })
        line(text);
    return out;
}

} // namespace palavo::quality::seal_atlas
