// The seal atlas page: one self-contained HTML file showing how speech of a
// run was sealed on the PCM time axis — five measurements, the engine
// contract block, the lanes legend and the findings. Values arrive already
// formatted; the renderer only escapes them.
//
//   auto page = seal_atlas::render_seal_atlas_html({ .title = "run 7", .findings = { "clock-lie 40 ms" } });
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace palavo::quality::seal_atlas {

struct SealAtlasPage {
    std::string title;
    std::string subtitle;
    std::string word_grain_speech;
    std::string sealed_spans;
    std::string pinned_spans;
    std::string clock_lie;
    std::string silero_threshold;
    std::vector<std::string> findings;
    // A live dump of sealed spans with their PCM-pinned words was attached.
    bool has_dump { false };
};

// "&", "<", ">" and '"' as entities, in that order; apostrophes stay (the
// quality report page has its own escaping that also covers them).
std::string html_escape(std::string_view text);

// The whole page; never fails, writes nothing.
std::string render_seal_atlas_html(SealAtlasPage const& page);

} // namespace palavo::quality::seal_atlas
