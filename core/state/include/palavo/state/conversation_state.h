// The previous language-model response id per work mode, so follow-up requests
// can chain onto the last response. One process-wide value behind a
// readers-writer lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace palavo::state {

enum class AiMode { Formatting, Assistive };
char const* debug_name(AiMode mode);

std::optional<std::string> get_previous_response_id_for_mode(AiMode mode);
void set_response_id_for_mode(AiMode mode, std::string id);
void reset_conversation_for_mode(AiMode mode);

} // namespace palavo::state
