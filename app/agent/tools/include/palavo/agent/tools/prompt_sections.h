// The three sections the agent's tools add to the end of its system prompt:
// where the user's projects live, how to use review tools and connectors, and
// the ground truth about the Responses interface and this app's transcription.
// The system prompt joins them; none ends with a line break.
#pragma once

#include <string>
#include <string_view>

namespace palavo::agent::tools {

// "WORKSPACE\n…" naming the configured workspace roots, read at each call
// exactly as configured (a "~/x" root stays "~/x").
std::string workspace_prompt_section();
std::string_view review_doctrine_prompt_section();
std::string_view responses_api_prompt_section();

} // namespace palavo::agent::tools
