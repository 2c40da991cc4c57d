// Silero fusion: the utterance chunker's voice-activity boundaries become the
// live session's acoustic speech facts: sideband records (speech start, speech
// end, pause), the measured speech ranges of the capture and the utterance
// identities seal decisions refer to. One ingress per live session, fed by the
// stream worker with every frame:
//
//   auto ingress = SileroIngress::create(session_id, epoch, 48000);
//   auto step = ingress.feed(frame);                  // runs the chunker, observes its boundaries
//   auto evidence = ingress.acoustic_speech_evidence();
//
// Threading: owned by one thread (the stream worker); not shared.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <palavo/energy/capture_energy.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/vad/utterance_chunker.h>

namespace palavo::streaming {

class TakeSettings;

using pipeline::SidebandEvidence;
using pipeline::SidebandEvidenceKind;
using ledger::TailSampleRange;

inline constexpr std::size_t sideband_ring_capacity = 512;
inline constexpr std::string_view silero_speech_producer = "silero_boundaries";

// The measured speech of a capture: closed ranges and at most one open start.
class AcousticSpeechSet {
public:
    void open(std::uint64_t at);
    // Closes the open range at max(at, its start); nothing when none is open.
    void close(std::uint64_t at);
    // The closed ranges, plus [open start, max(now, open start)) when one is open.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> raw_ranges(std::uint64_t now) const;
    std::optional<std::uint64_t> open_start() const { return m_open; }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_closed;
    std::optional<std::uint64_t> m_open;
};

struct SileroUtterance {
    TailSampleRange range;
    std::uint64_t id { 0 };
    bool closed { false };
    // Where the chunker's segment began; continuations carry the same start.
    std::uint64_t segment_start { 0 };
};

enum class UtteranceCloseKind : std::uint8_t { Silence, Forced, EndOfInput };

class UtteranceLedger {
public:
    std::vector<SileroUtterance> const& utterances() const { return m_utterances; }
    SileroUtterance& open_new(TailSampleRange range, std::uint64_t segment_start);
    SileroUtterance* open_utterance();
    // Closes the latest open utterance (its end raised to `at` when later) and returns its id.
    std::optional<std::uint64_t> close_open(std::uint64_t at);
    void record_close_receipt(std::uint64_t id, vad::UtteranceCloseReceipt receipt);
    std::optional<std::pair<vad::UtteranceCloseReceipt, UtteranceCloseKind>> close_receipt(std::uint64_t id) const;
    // The shortest utterance whose half-open range holds `position` (first on ties).
    std::optional<SileroUtterance> utterance_covering(std::uint64_t position) const;

private:
    std::vector<SileroUtterance> m_utterances;
    std::uint64_t m_next_id { 1 };
    std::map<std::uint64_t, vad::UtteranceCloseReceipt> m_receipts;
};

// A word placed on the capture clock.
struct FusionWord {
    std::string text;
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::optional<float> confidence;
};

// What one observed chunker segment did to the utterance identities.
struct UtteranceOutcome {
    std::optional<std::uint64_t> opened;
    std::optional<std::uint64_t> closed;
};

// What one fed frame produced.
struct SileroFrameStep {
    std::vector<SidebandEvidence> sideband;
    UtteranceOutcome utterance;
    std::vector<vad::VadBoundaryEvidence> boundaries;
    // The chunker is inside speech after this frame.
    bool in_speech { false };
};

class SileroIngress {
public:
    // The chunker with the embedded Silero model (none when it cannot load:
    // nothing is measured then).
    // A given interim cadence is the take's own (its transcription profile).
    static Result<SileroIngress> create(std::string session_id, std::uint64_t capture_epoch, std::uint32_t native_rate,
        std::optional<float> interim_sec = std::nullopt);
    // The same with a given chunker (tests and replay drive the detector).
    static SileroIngress with_chunker(std::string session_id, std::uint64_t capture_epoch, std::uint32_t native_rate,
        vad::SpeechSession chunker);

    SileroIngress(SileroIngress&&) noexcept = default;
    SileroIngress& operator=(SileroIngress&&) noexcept = default;

    bool model_available() const { return m_chunker.has_detector(); }
    vad::SpeechSession& chunker() { return m_chunker; }
    std::string const& session_id() const { return m_session_id; }
    std::uint64_t capture_epoch() const { return m_capture_epoch; }
    std::uint32_t native_rate() const { return m_native_rate; }
    std::uint64_t pre_roll_samples() const { return m_pre_roll; }
    std::uint64_t end_padding_samples() const { return m_end_padding; }

    // Runs the chunker over one native frame and observes what it reported.
    SileroFrameStep feed(std::span<float const> frame);
    // At the end of input: finishes the chunker's pending segment, closes the
    // open speech range and the open utterance (with its close receipt).
    SileroFrameStep finish();

    std::vector<SidebandEvidence> observe_boundaries(std::span<vad::VadBoundaryEvidence const> boundaries);
    // Keeps the utterance identities in step with a chunker segment [start, end).
    UtteranceOutcome observe_with_closed_end(std::uint64_t segment_start, std::uint64_t segment_end, bool closed,
        std::optional<vad::UtteranceCloseReceipt> receipt);
    SidebandEvidence push_sideband(std::uint64_t start, std::uint64_t end, SidebandEvidenceKind kind);

    energy::AcousticSpeechEvidence acoustic_speech_evidence() const;

    AcousticSpeechSet const& speech_set() const { return m_speech; }
    AcousticSpeechSet& speech_set() { return m_speech; }
    UtteranceLedger const& utterances() const { return m_ledger; }
    UtteranceLedger& utterances() { return m_ledger; }
    std::deque<SidebandEvidence> const& sideband_ring() const { return m_ring; }
    std::uint64_t measured_samples() const { return m_measured; }
    bool measurement_invalid() const { return m_invalid; }
    bool measurement_discontinuous() const { return m_discontinuous; }
    // Test and replay hooks: the measurement as the chunker would have left it.
    void set_measured_samples(std::uint64_t samples) { m_measured = samples; }

private:
    SileroIngress(std::string session_id, std::uint64_t capture_epoch, std::uint32_t native_rate, vad::SpeechSession chunker);
    void trim_ring();

    std::string m_session_id;
    std::uint64_t m_capture_epoch { 0 };
    std::uint32_t m_native_rate { 0 };
    vad::SpeechSession m_chunker;
    std::uint64_t m_pre_roll { 0 };
    std::uint64_t m_end_padding { 0 };
    AcousticSpeechSet m_speech;
    UtteranceLedger m_ledger;
    std::deque<SidebandEvidence> m_ring;
    std::uint64_t m_sequence { 0 };
    std::optional<std::uint64_t> m_silence_since;
    std::uint64_t m_measured { 0 };
    bool m_invalid { false };
    bool m_discontinuous { false };
};

// The speech ranges of the evidence: each raw range closed at `measured`,
// widened by 64 ms on each side (clamped to [0, measured]), ranges whose gap is
// at most 200 ms merged.
std::vector<TailSampleRange> fused_speech_ranges(std::vector<std::pair<std::uint64_t, std::uint64_t>> raw,
    std::uint64_t measured, std::uint32_t rate, std::string const& session_id, std::uint64_t capture_epoch);

struct SealLaneProbe {
    bool seal_lane_enabled { false };
    bool silero_available { false };
};
// Whether the seal lane is set and the Silero model can run (a throw-away
// ingress for "admission-probe" at 16 kHz).
SealLaneProbe seal_lane_probe(TakeSettings const& settings);

} // namespace palavo::streaming
