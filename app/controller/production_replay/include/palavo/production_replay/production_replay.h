// One replay run of a recorded take through the production live session: the
// take's audio is fed at live pace through the same session task, seal lane,
// acoustic ledger and presentation emitter a recording uses, on settings
// rebuilt from the take's replay card (or the host's without one). The run
// leaves an evidence directory under "replays" in the configuration directory
// holding the run's transcript bus, the session's sidecar files and its truth
// card, and returns the final text with input receipts that say which inputs
// of the take could not be reproduced and why.
//
//   auto done = replay_recorded_take({ .audio = wav, .session_id = id, .card = card, .run = 1 }, runtime.handle());
//   done->run.text;         // the last rendered document text on the bus
//   done->inputs;           // "settings_digest", "seal_ledger", …, "data_dir_files"
//
// Threading: `replay_recorded_take` blocks the calling thread (a blocking-pool
// thread of the command's runtime) while the session runs on that runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/pipeline_contracts/engine_event.h>
#include <palavo/replay_card/replay_card.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/streaming/apple_live_session.h>

namespace palavo::production_replay {

namespace fs = std::filesystem;

// One replayed input: what the take recorded, what this run used, and why they
// may differ (none: reproduced).
struct ReplayInputReceipt {
    std::string input;
    std::optional<std::string> recorded;
    std::optional<std::string> effective;
    std::optional<std::string> reason;
    bool operator==(ReplayInputReceipt const&) const = default;
};

struct RecordedTakeRun {
    std::uint32_t run { 1 };
    std::string session_id;
    std::string text;
    std::optional<std::string> reducer_action;
    std::optional<std::uint64_t> reducer_revision;
    std::uint64_t document_rows { 0 };
    double elapsed_seconds { 0.0 };
    std::set<std::string> warning_codes;
    fs::path evidence_dir;
};

struct RecordedTakeReplay {
    RecordedTakeRun run;
    std::vector<ReplayInputReceipt> inputs;
    std::optional<replay_card::ReplayBuild> recorded_build;
};

struct RecordedTakeRequest {
    fs::path audio;
    std::optional<std::string> session_id;
    std::optional<replay_card::ReplayCard> card;
    std::optional<bool> ledger;      // scenario: seal-ledger admission on or off
    std::optional<std::string> device; // scenario: the capture device
    std::vector<std::string> scenario;
    std::uint32_t run { 1 };
};

// What a run is built with; every default is the production one.
struct ReplayOptions {
    // The configuration directory; the process's when empty.
    fs::path config_dir;
    // The pause after each 100 ms chunk (live pace). The benchmark and tests of
    // the pipeline keep it; nothing else should change it.
    std::function<void(std::chrono::milliseconds)> pause;
    // The live session's options (production by default).
    streaming::LiveSessionOptions session;
    // How often the settle step looks at the sink's holders.
    std::chrono::milliseconds settle_poll { 20 };
};

// The chunk length of a buffered replay: max(round(rate × 0.1), 1) samples.
std::size_t replay_chunk_samples(std::uint32_t sample_rate);

// A take's audio: a mono 16-bit WAV is a recorder archive, read as i / 32767
// (the archive's own scale; values are clamped to [-1, 1] where the capture
// path assumes the range); anything else goes through the general decoder.
struct ReplayAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate { 0 };
    bool recorder_archive { false };
};
Result<ReplayAudio> load_replay_audio(fs::path const& path, fs::path const& lease_root);

// The replay session id of a run: "replay-{session}{-tags}-r{run}" when that
// passes the session-id rule, else "replay-{uuid}". Tags: "lon"/"loff" for
// the ledger scenario, "d" + six hex digits of the device name's FNV-1a.
std::string replay_session_id(std::optional<std::string> const& session_id, std::optional<bool> ledger,
    std::optional<std::string> const& device, std::uint32_t run);
// 32-bit FNV-1a (offset basis 2166136261, prime 16777619).
std::uint32_t fnv1a32(std::string_view bytes);

// The regular files of "sessions" whose names begin with "{session_id}.";
// a missing directory gives none.
Result<std::vector<fs::path>> session_sidecars(fs::path const& config_dir, std::string_view session_id);

// Starts the production session task for `inputs` (its replay card written on
// the blocking pool, not waited for) with the samples fed in 100 ms chunks
// through a channel of 8, pausing after each, and waits for the task. The
// inputs' feed is replaced by the channel. The samples are let go once the
// last chunk is sent: the session's stop loads the take again as its
// terminal archive, and a long take should not be held twice.
Result<void> replay_buffered_engine_session(streaming::LiveSessionInputs inputs, std::vector<float> samples,
    runtime::RuntimeHandle const& runtime, ReplayOptions const& options);

// Waits until the value `shared` watches has one holder left (the caller's),
// looking every `poll`; at `limit` fails with "replay sink still shared after
// the retained formatter deadline". A run settles its sink so before reading
// its bus.
Result<void> wait_sole_holder(std::weak_ptr<void const> const& shared, std::chrono::steady_clock::duration limit,
    std::chrono::milliseconds poll);

// One run (see the header comment). Fails with the run's message; the caller
// writes the failure receipt.
Result<RecordedTakeReplay> replay_recorded_take(RecordedTakeRequest request, runtime::RuntimeHandle const& runtime,
    ReplayOptions const& options = {});

// The final-window counters of an overlay replay over collected events.
struct FinalWindowCounts {
    std::uint64_t final_count { 0 };
    std::uint64_t unique_final_id_count { 0 };
    std::uint64_t repeated_final_id_count { 0 };
    std::uint64_t overlapping_final_window_count { 0 };
    bool operator==(FinalWindowCounts const&) const = default;
};
FinalWindowCounts count_final_windows(std::vector<pipeline::EngineEvent> const& events);

// The utterance silence threshold an overlay replay takes from the settings:
// kept from 0.5 s up, none below or when unset.
std::optional<float> overlay_silence_threshold(std::optional<float> toggle_silence_sec);

// The production overlay replay of a corpus clip: the same session at live
// pace on the host's settings with only an event collector as sink (no
// emitter, bus or evidence directory); the deliverable text is rebuilt from
// the session's events as the document would show it: the acoustic ledger
// the session filled, or with the seal ledger off its direct transcripts.
struct ProductionOverlayReplay {
    std::vector<pipeline::EngineEvent> events;
    std::string live_text;
    std::string adjudicated_text;
    std::string delivered_text;
    std::optional<std::string> adjudication_source;
    std::optional<std::string> serving_lane;
    std::optional<std::string> final_pass_status;
    FinalWindowCounts counts;
    bool final_pass_requested { false };
    bool layer1_provider_armed { false };
    bool final_pass_attempted { false };
    bool final_pass_skipped { false };
};

// The settings copy gives only `toggle_silence_sec`; everything else is the
// host's snapshot. With `final_pass`, the local file pass runs for its
// skip record only.
Result<ProductionOverlayReplay> replay_overlay_recording(fs::path const& audio, config::UserSettings const& settings,
    std::optional<std::string> language, bool final_pass, runtime::RuntimeHandle const& runtime, ReplayOptions const& options = {});

// The ledger projection of an overlay replay: a fresh reducer applies the
// events' ledger mutations, seals and label proposals in order; the last
// step's rendered document is the text. Fails with "production ledger
// projection produced no deliverable text" when no step left visible text.
Result<std::string> project_ledger_text(ledger::SharedLedger& ledger, std::vector<pipeline::EngineEvent> const& events);

// The document the session's events build on its settings: with the seal
// ledger off, the reducer also takes the direct transcripts (the Apple ones
// only while Apple live is on) and their end, as the emitter's does; with it
// on, only the ledger's steps count. Fails as `project_ledger_text` does.
struct DocumentModes {
    bool seal_ledger_enabled { true };
    bool apple_live_enabled { true };
};
Result<std::string> project_document_text(ledger::SharedLedger& ledger, std::vector<pipeline::EngineEvent> const& events,
    DocumentModes modes);

} // namespace palavo::production_replay
