// What the tests against the real speech bridge share: the built bridge in
// place of the platform's, unscripted, and its own answer for a whole file
// (the bar the program's answers are measured against).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <palavo/apple_stt/bridge_process.h>
#include <palavo/testing/testing.h>

#include "cli_tests.h"

namespace palavo::cli::tests {

// The built bridge, running recognition itself, while this lives.
struct RealBridge {
    palavo::testing::ScopedEnv program { "PALAVO_APPLE_STT_BRIDGE", built_program("palavo-stt-bridge") };
    palavo::testing::ScopedEnv no_script { "PALAVO_STT_BRIDGE_SCRIPT", std::nullopt };
};

// The bridge's text for the whole English file at `audio_path`; none when it failed.
inline std::optional<std::string> whole_file_text(std::string const& audio_path)
{
    palavo::apple_stt::BridgeRequest request { .command = "transcribe", .locale = "en-US", .audio_path = audio_path,
        .allow_download = false, .deadline_policy = palavo::apple_stt::AppleDeadlinePolicy::WholeFile };
    auto response = palavo::apple_stt::run_bridge_with_timeout(request, std::chrono::seconds(300));
    if (!response)
        return std::nullopt;
    return response->text;
}

} // namespace palavo::cli::tests
