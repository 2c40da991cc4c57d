// Spoken replies: an assistant turn read aloud through the assistive lane's
// speech vendor and played on the default output device. The process-wide
// playback generation decides which reply may still speak: starting a reply,
// `stop_speaking` and runtime shutdown each move it on, and every older reply
// ends as "stopped".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <palavo/speech/speech.h>

#include "frame/types.h"
#include "settings/settings_records.h"

namespace palavo::bridge {

// The speech client's options for in-process tests (a loopback endpoint, its
// certificate, a memory credential store); none restores the real ones.
void set_speech_test_deps(std::optional<llm::speech::SpeechDeps> deps);

struct SpeechStopped { };
using SynthesisOutcome = std::variant<llm::speech::SpeechAudio, SpeechStopped, llm::speech::SpeechError>;

// Races the synthesis against a watcher that checks the generation at once
// and then every 20 ms; a stale generation drops the synthesis where it waits.
boost::asio::awaitable<SynthesisOutcome> synthesize_until_stopped(
    boost::asio::awaitable<llm::speech::SpeechResult<llm::speech::SpeechAudio>> synthesis, std::uint64_t generation);

// The reply of `generation` (taken with `playback::begin` when the export was called).
boost::asio::awaitable<PlResult<PlSpeechResult>> speak_text(std::string text, std::uint64_t generation);
void stop_speaking();
std::optional<std::string> speech_availability();

} // namespace palavo::bridge
