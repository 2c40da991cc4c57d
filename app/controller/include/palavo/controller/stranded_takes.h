// What a take interrupted by a crash left on the transcript bus: the text the
// first start after it archives a stranded take with.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace palavo::controller {

// Buses larger than this are not read at start; their stranded takes keep their audio only.
inline constexpr std::uintmax_t stranded_bus_read_limit = std::uintmax_t { 256 } << 20;

// The words the bus holds for a session: the text of its latest revision (the
// delivered text of a terminal row first), else the last lifecycle row's
// text; none when the bus holds no words for it, cannot be read whole, or is
// over the limit.
std::optional<std::string> bus_session_text(std::filesystem::path const& bus, std::string_view session_id);

} // namespace palavo::controller
