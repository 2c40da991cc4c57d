// The seal state's tests build the same capture: PCM in a live buffer, a measured Silero ingress over runs of
// speech, and a seal state over a scripted ledger. Their lanes (the cloud side, the Whisper windows) stand on it.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/streaming/apple_seal_state.h>
#include <palavo/streaming/live_audio_buffer.h>
#include <palavo/streaming/speech_progress.h>
#include <palavo/testing/testing.h>

namespace palavo::streaming::test {

inline constexpr std::uint32_t rig_rate = 16000;
inline constexpr std::string_view rig_session = "take";

// Hears no speech: the rigs open and close the speech themselves.
class QuietDetector final : public vad::WindowDetector {
public:
    Result<float> predict(std::span<float const>) override { return 0.0f; }
};

// Collects what the state sends.
struct EventSink {
    std::shared_ptr<SessionInbox> inbox = std::make_shared<SessionInbox>();
    EngineEventSender sender { inbox };

    std::vector<EngineEvent> drain()
    {
        std::vector<EngineEvent> out;
        while (auto e = inbox->try_recv_event())
            out.push_back(std::move(*e));
        return out;
    }
};

template<typename T>
std::vector<T> of_kind(std::vector<EngineEvent> const& events)
{
    std::vector<T> out;
    for (auto const& e : events)
        if (auto const* v = e.get_if<T>())
            out.push_back(*v);
    return out;
}

inline ledger::EnergyCalibration rig_calibration() { return ledger::EnergyCalibration { "test@16000hz", 0.5, 0 }; }

// Silero speech from `from`, closed at `to` when it has one.
struct SpeechRun {
    std::uint64_t from { 0 };
    std::optional<std::uint64_t> to;
};

struct SealRig {
    ledger::testing::ScriptedLedger parts;
    ledger::LedgerHandle ledger;
    LiveAudioBuffer pcm { 60 * rig_rate };
    SileroIngress ingress;
    SpeechProgress progress;
    std::optional<AppleSealState> state;

    // `samples` of loud PCM (digital zero when `silent`), speech over the runs, measured to the end, and a seal
    // state at `state_rate`.
    SealRig(std::size_t samples, bool silent, std::vector<SpeechRun> const& speech, std::uint32_t state_rate,
        std::optional<ledger::EnergyCalibration> calibration)
        : ledger(std::make_shared<SharedLedger>(ledger::LedgerDeps { parts.words, parts.trail }))
        , ingress(SileroIngress::with_chunker(std::string(rig_session), 1, rig_rate,
              MUST(vad::SpeechSession::with_detector(rig_rate, std::make_unique<QuietDetector>()))))
    {
        std::vector<float> capture(samples);
        if (!silent)
            for (std::size_t i = 0; i < capture.size(); ++i)
                capture[i] = 0.3f * static_cast<float>(std::sin(double(i) * 0.05));
        pcm.push(capture);
        for (auto const& run : speech) {
            ingress.speech_set().open(run.from);
            if (run.to)
                ingress.speech_set().close(*run.to);
        }
        ingress.set_measured_samples(capture.size());
        progress.bind(std::string(rig_session), 1, rig_rate);
        state.emplace(AppleSealState::new_for_session_with_ledger(state_rate, std::string(rig_session), 1, ledger, calibration));
        state->custom_lexicon_path = std::filesystem::path(PALAVO_BINARY_DIR) / "no-such-dir" / "lexicon.custom.jsonl";
    }
    // What the lanes observe of this capture as it stands.
    SealLaneContext lane_context()
    {
        SealLaneContext context;
        context.session_id = std::string(rig_session);
        context.capture_epoch = 1;
        context.native_rate = rig_rate;
        context.samples_written = pcm.total_pushed();
        context.ingress = &ingress;
        context.progress = &progress;
        context.live_pcm = &pcm;
        return context;
    }
    TailSampleRange range(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1) const
    {
        return TailSampleRange { std::string(rig_session), epoch, start, end };
    }
    template<typename F>
    decltype(auto) with(F&& f)
    {
        return ledger->with_lock(std::forward<F>(f));
    }
};

} // namespace palavo::streaming::test
