// The speech platforms the bridge can run on.
#pragma once

#include <filesystem>
#include <memory>

#include <palavo/stt_bridge/speech_platform.h>

namespace palavo::stt_bridge {

// PocketSphinx with the US English model: the classic recogniser and the
// dictation transcriber serve English locales; everything else is unsupported.
// The model folder is PALAVO_POCKETSPHINX_MODEL_DIR, else
// /usr/share/pocketsphinx/model/en-us.
std::unique_ptr<SpeechPlatform> make_pocketsphinx_platform();

// Replays the platform described by a JSON script file (see scripted_engine.cpp):
// locales, assets, authorisation and timed recogniser events.
struct ScriptedPlatformOptions {
    // Multiplies the bridge's own delays (settle, deadlines); from the script's "time_scale".
    double time_scale { 1.0 };
};
Result<std::unique_ptr<SpeechPlatform>> make_scripted_platform(std::filesystem::path const& script, ScriptedPlatformOptions& options);

// The environment variable that names a script; when set, the program runs on the scripted platform.
inline constexpr char const* scripted_platform_variable = "PALAVO_STT_BRIDGE_SCRIPT";

} // namespace palavo::stt_bridge
