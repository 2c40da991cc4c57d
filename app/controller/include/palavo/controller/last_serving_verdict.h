// The last dictation's serving verdict, for the GUI: which engine served it,
// by which routing, and whether a fallback stood in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palavo::controller {

struct LastServingVerdict {
    std::string engine;
    std::string routing_mode;
    std::optional<std::string> disposition;
    bool fallback_used { false };

    // "live_apple" → "local_apple", "live_whisper" → "local_whisper", others
    // unchanged; routing "live", no disposition, no fallback.
    static LastServingVerdict from_live_session(std::string_view engine);
    bool operator==(LastServingVerdict const&) const = default;
};

} // namespace palavo::controller
