#pragma once

namespace palavo::controller {

// Waits for the speech-engine warm-ups the controllers started: the library's
// shutdown leaves none running into the process's exit.
void finish_stt_prewarms();

} // namespace palavo::controller
