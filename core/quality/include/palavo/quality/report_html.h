// The quality report page: one self-contained HTML file on which a person
// listens to each recording, writes their own transcript, and only then
// reveals the machine and reference texts. Every text that comes from a
// report (ids, paths, transcripts, errors) is HTML-escaped; the page script
// reads entry ids from the DOM, never from text spliced into the script.
//
//   auto page = render_html(report, /*debug=*/false);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <palavo/quality/quality_report.h>

namespace palavo::quality {

inline constexpr std::string_view engine_contract_id = "the-engine/v1";

// The five HTML special characters as entities ("&amp;", "&quot;", "&#39;", "&lt;", "&gt;").
std::string html_escape(std::string_view text);
// The same with apostrophes as entities only when `apostrophes` is set.
std::string html_entities(std::string_view text, bool apostrophes);

// Appends `<div class="ref[ hidden]"><h3>title</h3><pre>text</pre></div>`;
// nothing when the text is absent.
void render_ref_section(std::string& page, std::string_view title, std::optional<std::string> const& text, bool visible);

// The engine contract block every quality page opens with.
std::string render_engine_contract_html();
// The style rules of the contract block, for pages that embed it.
std::string_view engine_contract_css();

// The whole page. `debug` shows every reference section and enables every
// reveal button from the start.
std::string render_html(QualityReport const& report, bool debug);

} // namespace palavo::quality
