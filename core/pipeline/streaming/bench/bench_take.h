// What the streaming benches share: the process's peak memory, and a take through the live session over the
// scripted Apple bridge (build/bin/palavo-stt-bridge, run from the build tree).
#pragma once

#include <palavo/streaming/session_services.h>
#include <palavo/testing/testing.h>

#include <sys/resource.h>

#include <memory>
#include <string>

namespace palavo::streaming::bench {

inline double peak_rss_mib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A take's home and data folder, and the environment that points the session at the scripted bridge, whose
// script hears "hello" after a second of audio and finishes at the end.
struct ScriptedBridgeTake {
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv home { "HOME", dir.path().string() };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    palavo::testing::ScopedEnv bridge { "PALAVO_APPLE_STT_BRIDGE", (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string() };
    palavo::testing::ScopedEnv script { "PALAVO_STT_BRIDGE_SCRIPT", (dir / "script.json").string() };
    palavo::testing::ScopedEnv locale { "PALAVO_APPLE_STT_LOCALE", "en-US" };

    ScriptedBridgeTake()
    {
        palavo::testing::write_file(dir / "script.json",
            R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},)"
            R"("events":[{"after_audio":1.0,"partial":"hello","segments":[["hello",0.1,0.3]]},{"after_end":true,"finished":true}]})");
    }
};

// A take's settings: Apple live on, the seal ledger on, smart formatting, the local tail patch armed by default.
struct TakeOfSmartFormatting final : TakeSettings {
    bool apple_live_enabled() const override { return true; }
    bool seal_ledger_enabled() const override { return true; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Smart; }
    Layer1Decision layer1_decision() const override
    {
        return Layer1Decision::local_tail_patch({ config::LocalTailPatchDisposition::Kind::ArmedDefault, 0 });
    }
};

// The session's inputs for a take of capture epoch 1 at `rate` over a fresh ledger, with the snapshot's layer-1
// decision; the finalized archive is the caller's.
inline LiveSessionInputs take_inputs(std::shared_ptr<audio::PcmReceiver> feed, std::shared_ptr<pipeline::EventSink> sink,
    std::string session_id, SnapshotHandle snapshot, std::uint32_t rate)
{
    LiveSessionInputs inputs;
    inputs.feed = std::move(feed);
    inputs.event_sink = std::move(sink);
    inputs.session_id = std::move(session_id);
    inputs.snapshot = std::move(snapshot);
    inputs.ledger = std::make_shared<ledger::SharedLedger>();
    inputs.capture_epoch = 1;
    inputs.native_rate = rate;
    inputs.layer1 = inputs.snapshot->layer1_decision();
    return inputs;
}

} // namespace palavo::streaming::bench
