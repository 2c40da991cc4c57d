// The environment that points a test's program at the stand-in speech bridge:
// ready, answering every file with the given words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli_tests.h"

namespace palavo::cli::tests {

constexpr char const* ready_probe
    = R"({"ok":true,"locale_supported":true,"locale_installed":true,"backend":"sf_speech_recognizer","speech_auth":"authorized"})";

inline std::vector<std::string> stand_in_bridge_env(std::string_view heard)
{
    return { "PALAVO_APPLE_STT_BRIDGE=" + built_program("palavo_fake_stt_bridge"), "PALAVO_APPLE_STT_LOCALE=en-US",
        "PALAVO_FAKE_BRIDGE_MODE=reply", std::string("PALAVO_FAKE_BRIDGE_PROBE=") + ready_probe + "\n",
        fmt::format("PALAVO_FAKE_BRIDGE_REPLY={{\"ok\":true,\"backend\":\"sf_speech_recognizer\",\"text\":\"{}\"}}\n", heard) };
}

} // namespace palavo::cli::tests
