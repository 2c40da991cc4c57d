// The speech-integrity report a live capture sends to the presentation while
// it is spoken: how much measured speech still waits for text, and how many
// occurrences wait for their text to be recovered.
//
//   SpeechIntegrityEmitter emitter;
//   ledger.with_lock([&](AcousticLedger& l) { emitter.emit(sink, l, progress, "take", 1, 48000); });
//
// Threading: owned by the stream worker's seal lane.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/streaming/live_channels.h>

namespace palavo::streaming {

class SpeechProgress;

// A debt this long (ms) is the overdue state.
inline constexpr std::uint64_t speech_integrity_overdue_ms = 1200;

// What the state is chosen from.
struct SpeechIntegrityInputs {
    std::uint64_t pending_recoveries { 0 };
    // One of them still waits for the Whisper producer on its frontier.
    bool recovery_waits_for_whisper { false };
    // The progress is measured and runs at the capture's rate.
    bool progress_armed { false };
    bool spoken { false };
    bool apple_words_observed { false };
    std::uint64_t debt_ms { 0 };
};

// 4 recovery waits for Whisper, 5 recoveries pending, 0 progress not armed,
// 3 debt overdue, 2 spoken with Apple words, 1 otherwise. 0 is sent as such:
// the report carries the byte and its reader names 0 unobserved.
std::uint8_t speech_integrity_state(SpeechIntegrityInputs const& in);

class SpeechIntegrityEmitter {
public:
    // Sends `IntegrityReport` when nothing was sent yet or the state, the
    // pending count, the debt in whole 100 ms or the flag changed.
    // REQUIRES: the caller holds the ledger's lock.
    void emit(EngineEventSender const& sink, ledger::AcousticLedger const& ledger, SpeechProgress const* progress, std::string_view session_id,
        std::uint64_t capture_epoch, std::uint32_t rate);
    std::optional<pipeline::SpeechIntegrity> const& last() const { return m_last; }

private:
    std::optional<pipeline::SpeechIntegrity> m_last;
};

} // namespace palavo::streaming
