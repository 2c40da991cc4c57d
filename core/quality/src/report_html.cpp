/*
 * Builds a self-contained HTML page for listening to recordings, typing a human transcript and
 * comparing it with the machine ones. render_html puts together the head, the engine contract
 * block, the toolbar, one block per report entry and finally the script. The C++ side writes
 * static markup; the script then finds elements by id, class and data-entry, restores saved text
 * and mode from local storage, and controls when references show. Those names are shared between
 * markup, styles and script, so they must change together. Report text passes through html_escape,
 * while the constant contract texts go in as they are.
 */
#include <palavo/quality/report_html.h>

#include <array>

#include <fmt/format.h>

namespace palavo::quality {

namespace {

// One row of the contract table. Both strings are inserted without escaping, so a literal
// ampersand or angle bracket would have to be written as an entity.
struct Bar {
    std::string_view name;
    std::string_view meaning;
};

// The array order is the row order of the table. The doubled braces are needed because std::array
// wraps an inner array whose elements are braced themselves.
constexpr std::array<Bar, 3> contract_bars { {
    { "utterance_final / committed",
        "This layer finished its hypothesis for the fragment. That layer is banned from further overwrite of this span. "
        "Preview grey, committed bright. Not the document." },
    { "utterance_sealed",
        "Apple + Whisper + lexicon / Light+ finished L2 shaping for the time-bounded span. Record [sample_start, "
        "sample_end) is append-only and may schedule the existing Responses formatter. Order on the PCM axis is frozen." },
    { "transcript_sealed",
        "The session — tail and formatter included — was assembled into the document. Automation puts its hands down. "
        "Full HQ / Cloud may only propose a variant." },
} };

// The size is spelled out, so it must change with the list: a surplus entry fails to compile,
// while a size that is too large leaves empty strings that would appear as blank list items.
constexpr std::array<std::string_view, 16> forbidden_moves {
    "rewrite_from_zero",
    "reorder_spans",
    "hallucinate_into_silence",
    "full_file_in_automatic_pipeline",
    "auto_replace_after_transcript_sealed",
    "treat_committed_as_document",
    "treat_whole_text_mutable_until_session_seal",
    "treat_apple_text_as_immutable_floor",
    "infer_span_identity_from_text_similarity",
    "infer_named_sound_from_silero",
    "deduplicate_intentional_repetition_by_content",
    "claim_layered_on_when_no_windows_reach_the_provider",
    "drop_acoustic_observation_without_receipt",
    "declare_a_pcm_range_the_payload_does_not_carry",
    "present_mean_energy_as_span_identity",
    "treat_mean_energy_db_as_identity",
};

// Goes into a data attribute of the contract section and isn't displayed; the page script doesn't
// read it.
constexpr std::string_view contract_primary_key = "pcm_time";
// Contains characters outside ASCII, which the page shows correctly because its head declares
// UTF-8.
constexpr std::string_view contract_goal = "energy × time → the true sentence, live in the buffer, ~10ms to paste";

constexpr std::string_view contract_relay
    = "Four machine layers: L0 Apple → L1 Whisper → L2 lexicon / Light+ → L3 existing Responses formatter; then human. "
      "“Inline” is scheduling, not a separate model. Silero is orthogonal VAD and PCM-time evidence: exact speech edges "
      "plus pause=unknown_non_speech, never named-sound or text authority. Sideband absence fails open to continuous "
      "Apple. Final BAM is superseded and SessionFinalised is lifecycle-only.";

// Carries its own code and strong tags, so it has to be inserted unescaped; running it through
// html_escape would display the tags as text.
constexpr std::string_view contract_not
    = "Before <code>transcript_sealed</code> the whole document is <strong>not</strong> mutable. Closed spans stay on "
      "the PCM axis. The tail may still evolve. Whisper may replace weaker evidence inside a still-unsealed span. Stop "
      "closes only the tail.";

// Every selector starts with the engine-contract prefix, so another page can take these rules
// through engine_contract_css without its own elements being restyled.
constexpr std::string_view contract_css = R"css(
.engine-contract { background: #111827; color: #e5e7eb; border: 1px solid #1f2937; border-radius: 12px; padding: 16px 20px; margin: 16px 0; }
.engine-contract h2 { margin: 4px 0 8px; font-size: 18px; color: #f9fafb; }
.engine-contract-kicker { color: #93c5fd; text-transform: uppercase; letter-spacing: 0.08em; font-size: 11px; margin: 0; }
.engine-contract-goal { color: #fde68a; font-weight: 600; margin: 4px 0 8px; }
.engine-contract-relay, .engine-contract-not { color: #9ca3af; font-size: 13px; }
.engine-contract code { color: #e5e7eb; }
.engine-contract-bars { width: 100%; border-collapse: collapse; margin: 8px 0; font-size: 13px; }
.engine-contract-bars th, .engine-contract-bars td { border-bottom: 1px solid #1f2937; padding: 4px 6px; text-align: left; vertical-align: top; }
.engine-contract-bars th:first-child { width: 28%; }
.engine-contract-forbidden { color: #fca5a5; columns: 2; font-size: 12px; }
)css";

// Some rules here carry behaviour as well as looks. The script hides a reference only by adding
// the hidden class, so without the rule for .ref.hidden the references would show in full mode
// from the start. The active class likewise marks the current entry and the chosen mode button.
constexpr std::string_view page_css = R"css(
body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; margin: 24px; color: #111; }
.toolbar { display: flex; flex-direction: column; gap: 8px; border: 1px solid #ddd; border-radius: 10px; padding: 12px; margin: 16px 0; }
.mode-btn { border: 1px solid #333; background: #fff; color: #111; border-radius: 6px; padding: 4px 10px; }
.mode-btn.active { background: #111; color: #fff; }
.controls, .tags, .toolbar-actions { display: flex; flex-wrap: wrap; gap: 6px; align-items: center; }
.tag-btn { border: 1px solid #bbb; border-radius: 6px; padding: 2px 8px; }
.hotkeys { color: #666; font-size: 12px; }
.entry { border: 1px solid #ddd; border-radius: 10px; padding: 12px 16px; margin: 16px 0; }
.entry.active { border-color: #111; box-shadow: 0 0 0 3px rgba(17, 17, 17, 0.12); }
.meta { color: #666; font-size: 12px; margin: 2px 0; }
audio { width: 100%; }
.metrics table { border-collapse: collapse; margin: 8px 0; }
.metrics td, .metrics th { border-bottom: 1px solid #eee; padding: 2px 10px; text-align: left; }
.human textarea { width: 100%; min-height: 140px; box-sizing: border-box; }
.ref pre { background: #f4f4f4; padding: 8px; white-space: pre-wrap; word-wrap: break-word; }
.ref.hidden { display: none; }
.errors { color: #8b0000; }
)css";

// The page script. Entry ids come from data attributes of the page, stored
// texts from local storage; both only ever reach the page as text content or
// form values, never as markup.
constexpr std::string_view page_script = R"js(
const MIN_HUMAN_CHARS = 40;
const DEFAULT_TAGS = ["NIEWYRAZNE", "NIESLYSZALNE", "BELKOT", "PRZERWA", "SZUM"];
const TAG_COLORS = ["#e3f2fd", "#e8f5e9", "#fff8e1", "#fce4ec", "#ede7f6", "#f3e5f5", "#e0f7fa"];
const RATES = [0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0];
const MODE_KEY = "palavo:mode";
const TAGS_KEY = "palavo:tags";
const HUMAN_PREFIX = "palavo:human:";

let tags = DEFAULT_TAGS.slice();
let activeId = null;
let mode = "full";

function storageGet(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
function storageSet(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { }
}
function byId(id) { return document.getElementById(id); }
function entries() { return Array.from(document.querySelectorAll(".entry")); }
function humans() { return Array.from(document.querySelectorAll(".human textarea")); }
function players() { return Array.from(document.querySelectorAll("audio.entry-audio")); }
function revealButtons() { return Array.from(document.querySelectorAll("button.reveal")); }
function entryOf(id) { return entries().find(function (e) { return e.dataset.entry === id; }) || null; }
function humanOf(id) { return humans().find(function (t) { return t.dataset.entry === id; }) || null; }
function playerOf(id) { return players().find(function (a) { return a.dataset.entry === id; }) || null; }
function humanLength(area) { return area ? Array.from(area.value.trim()).length : 0; }

function splitTags(text) {
  return String(text).split(",").map(function (t) { return t.trim(); }).filter(function (t) { return t.length > 0; });
}
function loadTags() {
  const stored = storageGet(TAGS_KEY);
  if (stored === null) return DEFAULT_TAGS.slice();
  let parsed;
  try {
    parsed = JSON.parse(stored);
  } catch (e) {
    const items = splitTags(stored);
    return items.length > 0 ? items : DEFAULT_TAGS.slice();
  }
  if (Array.isArray(parsed)) {
    const items = parsed.filter(function (t) { return typeof t === "string"; })
      .map(function (t) { return t.trim(); }).filter(function (t) { return t.length > 0; });
    if (items.length > 0) return items;
  }
  return DEFAULT_TAGS.slice();
}
function renderPalette() {
  const palette = byId("tagPalette");
  while (palette.firstChild) palette.removeChild(palette.firstChild);
  tags.forEach(function (tag, index) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "tag-btn";
    button.textContent = tag;
    button.style.background = TAG_COLORS[index % TAG_COLORS.length];
    button.addEventListener("click", function () { insertTag(tag); });
    palette.appendChild(button);
  });
}
function saveTags() {
  const items = splitTags(byId("tagInput").value);
  tags = items.length > 0 ? items : DEFAULT_TAGS.slice();
  storageSet(TAGS_KEY, JSON.stringify(tags));
  byId("tagInput").value = tags.join(", ");
  renderPalette();
}
function targetArea() {
  return humanOf(activeId) || humans()[0] || null;
}
function insertTag(tag) {
  const area = targetArea();
  if (!area) return;
  const start = area.selectionStart === undefined ? area.value.length : area.selectionStart;
  const end = area.selectionEnd === undefined ? start : area.selectionEnd;
  const before = area.value.slice(0, start);
  const after = area.value.slice(end);
  const lead = before.length > 0 && !/\s$/.test(before) ? " " : "";
  const trail = after.length > 0 && !/^\s/.test(after) ? " " : "";
  const token = lead + "[" + tag + "]" + trail;
  area.value = before + token + after;
  const cursor = before.length + token.length;
  area.setSelectionRange(cursor, cursor);
  area.dispatchEvent(new Event("input", { bubbles: true }));
}

function updateRateLabel() {
  const player = currentPlayer();
  const rate = player ? player.playbackRate : 1.0;
  byId("rateLabel").textContent = rate.toFixed(2) + "x";
}
function setActive(id) {
  activeId = id;
  entries().forEach(function (e) { e.classList.toggle("active", e.dataset.entry === id); });
  byId("activeEntry").textContent = id === null ? "none" : id;
  updateRateLabel();
}
function currentPlayer() {
  return playerOf(activeId) || players()[0] || null;
}
function playPause() {
  const player = currentPlayer();
  if (!player) return;
  if (player.paused) {
    const started = player.play();
    if (started && started.catch) started.catch(function () { });
  } else {
    player.pause();
  }
}
function seek(delta) {
  const player = currentPlayer();
  if (!player) return;
  let target = player.currentTime + delta;
  if (isFinite(player.duration)) target = Math.min(target, player.duration);
  player.currentTime = Math.max(0, target);
}
function stepRate(direction) {
  const player = currentPlayer();
  if (!player) return;
  let index = RATES.indexOf(player.playbackRate);
  if (index < 0) index = 2;
  index = Math.max(0, Math.min(RATES.length - 1, index + direction));
  player.playbackRate = RATES[index];
  updateRateLabel();
}

function refreshReveal(id) {
  const button = revealButtons().find(function (b) { return b.dataset.entry === id; });
  if (button && mode === "full") button.disabled = humanLength(humanOf(id)) < MIN_HUMAN_CHARS;
}
function applyMode(next) {
  mode = next === "daily" ? "daily" : "full";
  document.querySelectorAll(".ref").forEach(function (r) { r.classList.toggle("hidden", mode === "full"); });
  revealButtons().forEach(function (b) {
    b.style.display = mode === "daily" ? "none" : "";
    if (mode === "full") b.disabled = humanLength(humanOf(b.dataset.entry)) < MIN_HUMAN_CHARS;
  });
  byId("modeDailyBtn").classList.toggle("active", mode === "daily");
  byId("modeFullBtn").classList.toggle("active", mode === "full");
}
function chooseMode(next) {
  storageSet(MODE_KEY, next);
  applyMode(next);
}
function reveal(id) {
  const entry = entryOf(id);
  if (!entry) return;
  if (mode === "full") {
    const button = entry.querySelector("button.reveal");
    if (!button || button.disabled) return;
  }
  entry.querySelectorAll(".ref").forEach(function (r) { r.classList.remove("hidden"); });
}
function moveActive(direction) {
  const list = entries();
  if (list.length === 0) return;
  let index = list.findIndex(function (e) { return e.dataset.entry === activeId; });
  if (index < 0) index = 0; else index = Math.max(0, Math.min(list.length - 1, index + direction));
  const id = list[index].dataset.entry;
  setActive(id);
  const area = humanOf(id);
  if (area) area.focus();
  list[index].scrollIntoView({ block: "center" });
}
function exportAnnotations() {
  const rows = humans().map(function (t) { return { id: t.dataset.entry, human: t.value.trim() }; });
  const blob = new Blob([JSON.stringify(rows, null, 2)], { type: "application/json" });
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = "annotations.json";
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}
function onKey(event) {
  if (!(event.ctrlKey && event.metaKey)) return;
  const key = event.key;
  const code = event.code || "";
  let handled = true;
  if (code === "Space" || key === " ") playPause();
  else if (key === "ArrowLeft") seek(event.shiftKey ? -10 : -2);
  else if (key === "ArrowRight") seek(event.shiftKey ? 10 : 2);
  else if (key === "[" || code === "BracketLeft") stepRate(-1);
  else if (key === "]" || code === "BracketRight") stepRate(1);
  else if (key === "Enter") reveal(activeId !== null ? activeId : (entries()[0] ? entries()[0].dataset.entry : null));
  else if (/^Digit[1-9]$/.test(code) || /^[1-9]$/.test(key)) {
    const digit = /^Digit[1-9]$/.test(code) ? Number(code.slice(5)) : Number(key);
    if (digit <= tags.length) insertTag(tags[digit - 1]);
  }
  else if (key === "n" || key === "N" || code === "KeyN") moveActive(1);
  else if (key === "p" || key === "P" || code === "KeyP") moveActive(-1);
  else handled = false;
  if (handled) event.preventDefault();
}

function start() {
  tags = loadTags();
  byId("tagInput").value = tags.join(", ");
  renderPalette();
  byId("saveTagsBtn").addEventListener("click", saveTags);
  byId("tagInput").addEventListener("keydown", function (e) { if (e.key === "Enter") { e.preventDefault(); saveTags(); } });
  humans().forEach(function (area) {
    const id = area.dataset.entry;
    const stored = storageGet(HUMAN_PREFIX + id);
    if (stored !== null) area.value = stored;
    area.addEventListener("input", function () { storageSet(HUMAN_PREFIX + id, area.value); refreshReveal(id); });
    area.addEventListener("focus", function () { setActive(id); });
  });
  if (humans().length > 0) setActive(humans()[0].dataset.entry);
  revealButtons().forEach(function (b) { b.addEventListener("click", function () { reveal(b.dataset.entry); }); });
  const storedMode = storageGet(MODE_KEY);
  applyMode(storedMode === "daily" || storedMode === "full" ? storedMode : (INITIAL_DEBUG ? "daily" : "full"));
  byId("modeDailyBtn").addEventListener("click", function () { chooseMode("daily"); });
  byId("modeFullBtn").addEventListener("click", function () { chooseMode("full"); });
  players().forEach(function (player) {
    const id = player.dataset.entry;
    player.addEventListener("play", function () { setActive(id); });
    player.addEventListener("click", function () { setActive(id); });
  });
  byId("playPauseBtn").addEventListener("click", playPause);
  byId("backBtn").addEventListener("click", function () { seek(-2); });
  byId("fwdBtn").addEventListener("click", function () { seek(2); });
  byId("back10Btn").addEventListener("click", function () { seek(-10); });
  byId("fwd10Btn").addEventListener("click", function () { seek(10); });
  byId("slowerBtn").addEventListener("click", function () { stepRate(-1); });
  byId("fasterBtn").addEventListener("click", function () { stepRate(1); });
  byId("exportBtn").addEventListener("click", exportAnnotations);
  document.addEventListener("keydown", onKey);
}
start();
)js";

// The page only plays its own audio files and runs its own inline script:
// nothing is fetched from the network.
constexpr std::string_view content_security_policy
    = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; media-src 'self' file:; img-src data:";

// A missing metric prints as a dash, which keeps it apart from a measured 0.000.
std::string fmt_metric(std::optional<float> const& value)
{
    return value ? fmt::format("{:.3f}", *value) : std::string("-");
}

// A relative audio path of the report folder; anything with a scheme, an
// absolute path or a parent step would make the player reach elsewhere.
bool is_local_relative(std::string_view path)
{
    // The backslash is tested too because browsers treat it like a slash in file and web
    // addresses. A leading slash also covers the double-slash form that names another host.
    if (path.empty() || path.front() == '/' || path.front() == '\\')
        return false;
    // A colon is refused anywhere, not just after a scheme name, so a file called take:1.wav is
    // turned down as well.
    if (path.find(':') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // Walks the path step by step, splitting at both kinds of slash. For a/../b.wav it checks a,
    // then finds the parent step and refuses. The bound includes the length itself, so a path
    // ending in a slash gets a last, empty step, and substr accepts that position.
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Compares the whole step, so a name that merely contains two dots, such as take..1.wav,
        // passes.
        if (part == "..")
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

// Appends one entry block to the page. debug only sets how the block looks before the script runs:
// references visible and the reveal button enabled. Once started, the script applies the stored or
// initial mode over it.
void render_entry(std::string& page, ReportEntry const& entry, bool debug)
{
    // Escaped once and used in both attributes and text. The browser decodes it again, so the
    // script sees the original id in dataset.entry. Ids must be unique within a report, since the
    // script's lookups stop at the first match and saved transcripts are stored under the id.
    auto id = html_escape(entry.id);
    page += fmt::format("<div class=\"entry\" data-entry=\"{}\" id=\"entry-{}\">\n", id, id);
    page += fmt::format("<h2>{}</h2><p class=\"meta\">{:.1f}s • {}</p>\n", id, entry.duration_secs, html_escape(entry.audio_path));
    // A state without a reason still gets its line, with a dash in the brackets.
    if (entry.raw_semantics)
        page += fmt::format("<p class=\"meta\">Raw semantics: {} ({})</p>\n", as_str(entry.raw_semantics->state),
            html_escape(entry.raw_semantics->reason.value_or("-")));
    // Tests whether values are present, not whether they are true: a fallback_used of false is
    // enough to print the line, and the absent ones then show as dashes. Only an entry with none
    // of the four gets no line.
    if (entry.engine_mode || entry.fallback_used || entry.has_fine_sparkline || entry.has_energy_sparkline) {
        auto yes_no = [](std::optional<bool> const& v) -> std::string_view { return v ? (*v ? "yes" : "no") : "-"; };
        page += fmt::format("<p class=\"meta\">TakeTruth: engine_mode={} • fallback_used={} • fine={} • energy={}</p>\n",
            html_escape(entry.engine_mode.value_or("-")),
            entry.fallback_used ? (*entry.fallback_used ? "true" : "false") : "-", yes_no(entry.has_fine_sparkline),
            yes_no(entry.has_energy_sparkline));
    }
    // A refused path becomes an empty source rather than dropping the player, so the block keeps
    // its shape and the script still finds an audio element for this entry. The audio_path printed
    // above remains as the hint to where the recording is.
    auto src = is_local_relative(entry.audio_rel_path) ? html_escape(entry.audio_rel_path) : std::string();
    // The data-entry value ties the player to its text area and button. Preloading metadata asks
    // the browser for the duration without the whole recording, and the script's seek uses that
    // duration as its upper bound once it is known.
    page += fmt::format("<audio class=\"entry-audio\" data-entry=\"{}\" controls preload=\"metadata\" src=\"{}\"></audio>\n", id, src);
    page += "<div class=\"metrics\"><table>\n<tr><th></th><th>WER</th><th>CER</th></tr>\n";
    // The rows follow one order, raw, post, AI, cloud, with WER before CER as in the header row.
    auto const& m = entry.metrics;
    page += fmt::format("<tr><td>Raw</td><td>{}</td><td>{}</td></tr>\n", fmt_metric(m.raw_wer), fmt_metric(m.raw_cer));
    page += fmt::format("<tr><td>Post</td><td>{}</td><td>{}</td></tr>\n", fmt_metric(m.post_wer), fmt_metric(m.post_cer));
    page += fmt::format("<tr><td>AI</td><td>{}</td><td>{}</td></tr>\n", fmt_metric(m.ai_wer), fmt_metric(m.ai_cer));
    page += fmt::format("<tr><td>Cloud</td><td>{}</td><td>{}</td></tr>\n", fmt_metric(m.cloud_wer), fmt_metric(m.cloud_cer));
    page += "</table></div>\n";
    page += "<div class=\"human\">\n<label>Human transcript</label>\n";
    // Written empty because the typed text lives in the browser's local storage, not in the
    // report. The script fills it in at start and saves on each input under a key ending in the
    // entry id, so a report that gives a recording another id no longer shows the text saved
    // earlier.
    page += fmt::format("<textarea data-entry=\"{}\" spellcheck=\"false\" placeholder=\"Transcribe from audio...\"></textarea>\n", id);
    page += "</div>\n";
    // In full mode the script enables this button once the human transcript, trimmed, has at least
    // 40 characters: 39 keep it disabled, 40 release it. That way the listener writes down what
    // they hear before seeing the machine versions. In daily mode the button is hidden, as the
    // references are already open.
    page += fmt::format("<button class=\"reveal\" type=\"button\" data-entry=\"{}\" {}>Reveal references</button>\n", id,
        debug ? "" : "disabled");
    page += "<div class=\"refs\">\n";
    // Absent transcripts produce no section, so the number of sections varies between entries.
    auto const& t = entry.transcripts;
    render_ref_section(page, "Raw (no postprocess)", t.raw, debug);
    render_ref_section(page, "Postprocess (candidate)", t.post, debug);
    render_ref_section(page, "AI formatted (proposal — not the document)", t.ai_formatted, debug);
    render_ref_section(page, "Cloud (proposal — not the document)", t.cloud, debug);
    render_ref_section(page, "Corpus reference (.txt)", t.reference, debug);
    page += "</div>\n";
    // Placed outside the reference sections, so errors stay visible in full mode while the
    // transcripts are still hidden.
    if (!entry.errors.empty()) {
        page += "<div class=\"errors\"><strong>Errors:</strong><ul>";
        for (auto const& error : entry.errors)
            page += fmt::format("<li>{}</li>", html_escape(error));
        page += "</ul></div>\n";
    }
    page += "</div>\n";
}

} // namespace

// Replaces the characters that have a meaning in HTML, in a single pass, so the ampersand of an
// entity it has just written isn't escaped again. Working by byte is fine for UTF-8, because these
// characters are ASCII and such bytes never occur inside a multi-byte sequence. Text that already
// contains entities is escaped once more and so displays literally.
std::string html_entities(std::string_view text, bool apostrophes)
{
    std::string out;
    // Leaves an eighth of extra room for entities; text with more of them just makes the string
    // grow.
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'':
            // With apostrophes off, the quote is copied unchanged, so the result suits text and
            // double-quoted attributes but not single-quoted ones.
            if (apostrophes) {
                out += "&#39;";
                break;
            }
            // Reached only when apostrophes is false; it hands the quote to the default case,
            // which copies it.
            [[fallthrough]];
        default: out += c;
        }
    }
    return out;
}

// The form used throughout the page for report text; it covers both quote characters, so one
// result serves as text and as an attribute value.
std::string html_escape(std::string_view text) { return html_entities(text, true); }

// The hidden class is what the script later adds or removes, so visible decides only the state
// before it runs.
void render_ref_section(std::string& page, std::string_view title, std::optional<std::string> const& text, bool visible)
{
    // Only an absent transcript is left out. An empty one still gets its heading with an empty
    // box, which shows that a result existed but had no text.
    if (!text)
        return;
    page += fmt::format("<div class=\"ref{}\"><h3>{}</h3><pre>{}</pre></div>\n", visible ? "" : " hidden",
        html_escape(title), html_escape(*text));
}

// The view points at a constant with static lifetime, so callers may keep it.
std::string_view engine_contract_css()
{
    return contract_css;
}

// Returns only the section markup. A page that embeds it must also add engine_contract_css, as
// render_html does, or the block appears unstyled.
std::string render_engine_contract_html()
{
    std::string rows;
    // Rows and list items are built first because the section needs each group as one piece inside
    // its table body or list.
    for (auto const& bar : contract_bars)
        rows += fmt::format("<tr><th>{}</th><td>{}</td></tr>\n", bar.name, bar.meaning);
    std::string forbidden;
    for (auto move : forbidden_moves)
        forbidden += fmt::format("<li><code>{}</code></li>", move);
    std::string block;
    // The id is written twice, here as an attribute for programs and in the next line as visible
    // text; both come from the same constant and can't drift apart.
    block += fmt::format("<section class=\"engine-contract\" data-contract=\"{}\" data-primary-key=\"{}\">\n", engine_contract_id, contract_primary_key);
    block += fmt::format("<p class=\"engine-contract-kicker\">THE ENGINE · quality-report contract · {}</p>\n", engine_contract_id);
    block += "<h2>Place on the canvas is given by energy in time — not by tokens.</h2>\n";
    block += fmt::format("<p class=\"engine-contract-goal\">{}</p>\n", contract_goal);
    block += fmt::format("<p class=\"engine-contract-relay\">{}</p>\n", contract_relay);
    block += "<table class=\"engine-contract-bars\">\n<thead><tr><th>Bar</th><th>Means</th></tr></thead>\n<tbody>\n";
    block += rows;
    block += "</tbody>\n</table>\n";
    block += fmt::format("<p class=\"engine-contract-not\">{}</p>\n", contract_not);
    block += fmt::format("<ul class=\"engine-contract-forbidden\">{}</ul>\n", forbidden);
    block += "</section>\n";
    return block;
}

// Returns the whole page as one string and writes no file. The parts must keep their order: policy
// before styles and script, and the script after the elements it looks up.
std::string render_html(QualityReport const& report, bool debug)
{
    std::string page;
    // An estimate to avoid repeated reallocation: ten entries reserve 32768 + 20480 = 53248 bytes.
    // Long transcripts may exceed it, which costs only time.
    page.reserve(32768 + report.entries.size() * 2048);
    page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // Must come before the style and script elements, since a policy given in a meta tag doesn't
    // apply to content that precedes it. Its single-quoted keywords fit inside the double-quoted
    // attribute.
    page += fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">\n", content_security_policy);
    page += "<title>Palavo Quality Report</title>\n<style>";
    page += page_css;
    // Added here because the contract block below brings no styles of its own.
    page += contract_css;
    page += "</style>\n</head>\n<body>\n";

    page += "<h1>Palavo Quality Report</h1>\n";
    page += render_engine_contract_html();
    // Strings taken from the report are escaped even where a plain value is expected, because a
    // report may have been read from a file.
    page += fmt::format("<p>Generated: {}</p>\n", html_escape(report.generated_at));
    page += fmt::format("<p>Metrics reference: {}</p>\n", html_escape(report.environment.metrics_reference));
    page += fmt::format("<p>Raw semantics: text_committed={} • no_speech_detected={}</p>\n",
        report.summary.raw_text_committed, report.summary.raw_no_speech_detected);

    // The script attaches its handlers to these button ids without checking that the element
    // exists. Renaming or removing one makes start() throw and leaves everything after that point
    // unwired, including the keyboard shortcuts if they haven't been attached yet.
    page += "<div class=\"toolbar\">\n";
    // Neither button is marked active here; the script does that when it applies the mode.
    page += "<div class=\"mode-toggle\"><button id=\"modeDailyBtn\" class=\"mode-btn\" type=\"button\">Daily</button>"
            "<button id=\"modeFullBtn\" class=\"mode-btn\" type=\"button\">Full</button></div>\n";
    // The seconds in the labels repeat the values passed to seek in the script, so the two must be
    // changed together. The rate label and active entry are placeholders: with at least one entry
    // the script replaces them at start, and the label then reads 1.00x.
    page += "<div class=\"controls\"><div class=\"control-group\">"
            "<button id=\"playPauseBtn\" type=\"button\">Play/Pause</button>"
            "<button id=\"backBtn\" type=\"button\">Back 2s</button>"
            "<button id=\"fwdBtn\" type=\"button\">Fwd 2s</button>"
            "<button id=\"back10Btn\" type=\"button\">Back 10s</button>"
            "<button id=\"fwd10Btn\" type=\"button\">Fwd 10s</button>"
            "<button id=\"slowerBtn\" type=\"button\">Slower</button>"
            "<button id=\"fasterBtn\" type=\"button\">Faster</button>"
            "<span id=\"rateLabel\">1.0x</span>"
            "<span>Active: <span id=\"activeEntry\">none</span></span>"
            "</div></div>\n";
    // Input and palette start out empty and are filled by the script from the saved tags, or from
    // its defaults when none are stored. Saving an empty list brings the defaults back.
    page += "<div class=\"tags\"><label for=\"tagInput\">Tag presets</label>"
            "<input id=\"tagInput\" type=\"text\" placeholder=\"Comma-separated tags\">"
            "<button id=\"saveTagsBtn\" type=\"button\">Save tags</button>"
            "<div id=\"tagPalette\"></div></div>\n";
    // A hand-written copy of what onKey accepts, to be updated with it. Both Ctrl and Cmd must be
    // held, which keeps ordinary typing in the text areas from triggering actions. The digits
    // reach the first nine tags; later ones can only be clicked.
    page += "<div class=\"hotkeys\">Hotkeys: Ctrl+Cmd+Space play/pause; Ctrl+Cmd+Left/Right seek; Ctrl+Cmd+Shift+Left/Right seek 10s; "
            "Ctrl+Cmd+[ / ] speed; Ctrl+Cmd+1..9 insert tag; Ctrl+Cmd+N/P next/prev entry; Ctrl+Cmd+Enter reveal</div>\n";
    // The export is made in the browser from the text areas, as a JSON list of entry ids with the
    // trimmed human text. Entries without text are included with an empty string.
    page += "<div class=\"toolbar-actions\"><button id=\"exportBtn\" type=\"button\">Export annotations</button></div>\n";
    page += "</div>\n";

    // Report order becomes page order, which decides what next and previous mean and makes the
    // first entry the active one at start.
    for (auto const& entry : report.entries)
        render_entry(page, entry, debug);

    // The script comes last in the body because it calls start() as soon as it is parsed, and by
    // then the elements it looks up must exist.
    page += "<script>\n";
    // Declared ahead of page_script, which reads it. It counts only while the browser holds no
    // stored mode: with debug set but full stored from an earlier visit, the page opens in full
    // mode.
    page += fmt::format("const INITIAL_DEBUG = {};\n", debug ? "true" : "false");
    // Inserted without escaping, because entities aren't decoded inside a script element. No
    // report text goes into the script; it picks up ids from data attributes instead, so an entry
    // can't end the element early.
    page += page_script;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

} // namespace palavo::quality
