#include <palavo/stt_bridge/accumulator.h>
#include <palavo/stt_bridge/bridge.h>
#include <palavo/stt_bridge/engines.h>
#include <palavo/stt_bridge/file_recognition.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace palavo::stt_bridge {

int bridge_main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    auto has = [&](std::string_view flag) { return std::find(words.begin(), words.end(), flag) != words.end(); };
    if (has("--file-result-self-test"))
        return run_file_result_self_test();
    if (has("--phrase-restart-self-test"))
        return run_phrase_restart_vector_self_test();

    // A parent that stops reading must turn into a write error, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    respawn_self_responsible_if_requested(argc, argv);

    ScriptedPlatformOptions options;
    std::unique_ptr<SpeechPlatform> platform;
    if (char const* script = std::getenv(scripted_platform_variable); script && *script) {
        auto scripted = make_scripted_platform(script, options);
        if (!scripted) {
            BridgeResponse response;
            response.error = BridgeError::runtime(scripted.error().to_string()).text();
            if (auto line = encode_response(response); !line || !write_line(1, *line))
                write_diagnostic("bridge_error: cannot write the answer");
            return 0;
        }
        platform = std::move(*scripted);
    } else {
        platform = make_pocketsphinx_platform();
    }
    BridgeContext context { *platform, options.time_scale };
    serve_request(context, words);
    return 0;
}

} // namespace palavo::stt_bridge
