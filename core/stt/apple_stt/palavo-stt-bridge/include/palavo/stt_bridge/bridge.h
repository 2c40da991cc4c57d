// The bridge process frame: one request in, one answer line out.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <palavo/stt_bridge/protocol.h>
#include <palavo/stt_bridge/speech_platform.h>

namespace palavo::stt_bridge {

struct BridgeContext {
    SpeechPlatform& platform;
    // Multiplies every delay and deadline of the bridge; tests with the scripted
    // engine shrink it so that timing rules run in milliseconds.
    double time_scale { 1.0 };
    int input_fd { 0 };
    int output_fd { 1 };
    // Runs delayed steps (settling after the end of a stream); empty: a
    // sleeping thread each (run_after). Tests put their own clock here.
    std::function<void(double seconds, std::function<void()> action)> scheduler;

    double seconds(double value) const { return value * time_scale; }
    // Runs `action` after `seconds` (already scaled) through the scheduler.
    void after(double seconds, std::function<void()> action) const;
};

// Runs one command and builds its answer (errors become error answers by the caller).
BridgeResult<BridgeResponse> handle(BridgeContext& context, BridgeRequest const& request);

// The error answer for a failed request.
BridgeResponse error_response(BridgeContext& context, std::string error_text);

// Reads the request (a JSON line when `words` is empty, else the words),
// handles it and writes the answer line. Never fails: a failure is answered
// with the error answer, and a failed write is reported on standard error.
void serve_request(BridgeContext& context, std::vector<std::string> const& words);

// Serialises every line the bridge writes to standard output.
std::mutex& output_lock();

// The whole program: self-test switches, the disclaim respawn, then one request.
// Returns the exit code.
int bridge_main(int argc, char** argv);

// The disclaim respawn. Looks the private spawn-attribute function up at run
// time; where it is absent (every Linux system) a warning goes to standard
// error and the request is served by this process.
void respawn_self_responsible_if_requested(int argc, char** argv);

} // namespace palavo::stt_bridge
