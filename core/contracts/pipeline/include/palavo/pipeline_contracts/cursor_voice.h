// The voice under the text cursor while a take listens: the tray, the hold
// badge and the presentation all speak of it.
#pragma once

#include <cstdint>

namespace palavo::pipeline {

enum class CursorVoice : std::uint8_t { Unobserved, Speaking, Quiet, Lagging };

} // namespace palavo::pipeline
