// The process-wide Whisper slot: at most one loaded `LocalWhisperEngine`,
// behind one mutex. Every local Whisper user goes through it; the slot loads
// the configured model on first use, unloads it after an idle timeout (thread
// "whisper-idle-reaper") and switches to a newly configured model at once or,
// while busy, at the next idle point.
//
//   auto& slot = WhisperSlot::process();
//   TRY(slot.init());                                    // load the model
//   auto language = TRY(slot.detect_language(samples, 48000));
//
//   // A user with its own cancel/drain control (the in-process tail provider):
//   TRY(slot.with_engine(control, [&](LocalWhisperEngine& engine) -> Result<void> {
//       EngineRequest request(engine);
//       ...
//       return {};
//   }));
//
// A use that ends in an exception poisons the slot: every later user gets
// "Failed to lock poisoned Whisper engine"; the reaper and the status queries
// treat a poisoned slot as holding nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <palavo/base/error.h>
#include <palavo/pipeline_contracts/transcript.h>
#include <palavo/stt_execution/execution_control.h>
#include <palavo/whisper/engine.h>
#include <palavo/whisper/final_pass_timing.h>

namespace palavo::whisper {

using pipeline::TranscriptionVerdict;

inline constexpr std::string_view poisoned_slot_message = "Failed to lock poisoned Whisper engine";
inline constexpr std::string_view default_whisper_model = "whisper-large-v3-turbo";

// Which model the slot holds.
struct ModelIdentity {
    enum class Kind : unsigned char { Embedded, Path };
    Kind kind { Kind::Path };
    std::filesystem::path path; // the bundle directory (Path only)

    static ModelIdentity embedded() { return { Kind::Embedded, {} }; }
    static ModelIdentity at_path(std::filesystem::path dir) { return { Kind::Path, std::move(dir) }; }
    // "embedded" or the path.
    std::string describe() const;
    bool operator==(ModelIdentity const&) const = default;
};

enum class ModelSwitchOutcome : unsigned char {
    AlreadyCurrent, // nothing loaded, or the loaded model is the configured one
    Unloaded,       // a different model was dropped; the next use loads the configured one
    Deferred,       // the slot was busy; the switch is pending
};
std::string_view as_str(ModelSwitchOutcome outcome);

struct ResidencyPolicy {
    std::uint64_t effective_ttl_secs { 1800 };
    bool keep_warm { false }; // never unload on idle (a TTL of 0)

    bool operator==(ResidencyPolicy const&) const = default;
};

// The policy of a `PALAVO_WHISPER_IDLE_UNLOAD_SECS` value: trimmed, parsed as
// an unsigned integer; absent or unparsable gives 1800 s; 0 is keep-warm.
ResidencyPolicy parse_residency_policy(std::optional<std::string_view> value);
// The same from the environment, read on every call.
ResidencyPolicy whisper_residency_policy();

// No model is embedded in any build of this system: always false (logged at
// debug as "Embedded model check" with weights_size 0).
bool is_embedded_available();

// The configured model reference: `LOCAL_MODEL` from the environment, else
// the local model setting, else `LOCAL_MODEL` of the .env file (each trimmed,
// empty skipped), else "whisper-large-v3-turbo".
std::string configured_local_model();
inline std::string configured_model_reference() { return configured_local_model(); }

// The bundle directory of the configured model (the catalog's runtime resolution).
Result<std::filesystem::path> resolve_model_path_fallback();
inline Result<std::filesystem::path> get_model_path() { return resolve_model_path_fallback(); }

struct LoadedEngine {
    LocalWhisperEngine engine;
    ModelIdentity identity;
};
// Builds the configured model with the default decode settings.
Result<LoadedEngine> load_engine();

struct ResidencyCounters {
    std::uint64_t loads { 0 };
    std::uint64_t unloads { 0 };
    std::uint64_t reclaims { 0 };
};

class WhisperSlot {
public:
    using Clock = std::chrono::steady_clock;

    // What the slot reaches outside itself; every default is the real one.
    struct Deps {
        // Default: `load_engine`.
        std::function<Result<LoadedEngine>()> load_engine;
        // The identity a switch compares against. Default: `Embedded` when a
        // model is embedded, else `Path` (`resolve_model_path_fallback`).
        std::function<Result<ModelIdentity>()> switch_target;
        // Default: the monotonic clock.
        std::function<Clock::time_point()> now;
        // Default: `whisper_residency_policy`.
        std::function<ResidencyPolicy()> policy;
        // Default: `memory_relief::release_freed_heap`.
        std::function<void()> release_heap;
        // The reaper sleeps this long before each round.
        std::chrono::milliseconds reaper_interval { std::chrono::seconds(30) };
    };

    // Holds the slot mutex. Destroyed while an exception unwinds, it poisons the slot.
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        ~Guard();

        // The loaded engine, if any.
        LocalWhisperEngine* engine();
        std::optional<ModelIdentity> const& identity() const;

        // Loads the configured model when none is loaded (checking the
        // control first), then checks the control again and records the
        // acquisition for this thread. `acquire_ms` is the time the caller
        // waited for the slot. A load failure leaves the slot empty.
        Result<LocalWhisperEngine*> ensure_loaded(LocalExecutionControl const& control, std::uint64_t acquire_ms);

        // Sets the slot's last use to now.
        void mark_used();

    private:
        friend class WhisperSlot;
        Guard(WhisperSlot& slot, std::unique_lock<std::mutex> lock);

        WhisperSlot* m_slot;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    WhisperSlot();
    explicit WhisperSlot(Deps deps);
    ~WhisperSlot();
    WhisperSlot(WhisperSlot const&) = delete;
    WhisperSlot& operator=(WhisperSlot const&) = delete;

    // The one slot of the process, created on first use, never destroyed.
    static WhisperSlot& process();

    // Waits for the slot, polling every 5 ms so that the control can end the
    // wait: a cancelled or expired control returns its error, a poisoned
    // slot "Failed to lock poisoned Whisper engine".
    Result<Guard> acquire_controlled(LocalExecutionControl const& control);

    // One whole use: acquire, load when empty, run `operation` on the engine,
    // mark the slot used, release.
    Result<void> with_engine(LocalExecutionControl const& control,
        std::function<Result<void>(LocalWhisperEngine&)> const& operation);

    // Makes sure a model is loaded.
    Result<void> init();
    Result<std::string> detect_language(std::span<float const> samples, std::uint32_t sample_rate);
    // The long-form transcript of samples at any rate.
    Result<RawTranscript> transcribe_with_segments(std::span<float const> samples, std::uint32_t sample_rate,
        std::optional<std::string_view> language);
    Result<std::string> transcribe(std::span<float const> samples, std::uint32_t sample_rate,
        std::optional<std::string_view> language);
    // The verdict of a whole file. The audio read lease on the configuration
    // directory is taken before the slot: a refused file never waits for or
    // loads a model.
    Result<TranscriptionVerdict> transcribe_file_verdict_observed(std::filesystem::path const& path,
        std::optional<std::string_view> language, bool note_skipped_final_pass, SegmentObserver const& observer);

    // False when nothing is loaded or the slot is poisoned.
    bool is_initialized();
    std::optional<ModelIdentity> loaded_model_identity();

    // Never waits for the slot: busy (or poisoned) gives `Deferred` and a
    // pending switch.
    Result<ModelSwitchOutcome> apply_model_switch();
    void mark_model_switch_pending();
    bool model_switch_pending() const;
    // Applies a pending switch (taking the flag); none when nothing was pending.
    std::optional<Result<ModelSwitchOutcome>> apply_pending_model_switch();

    // Starts the idle reaper once, unless the policy is keep-warm.
    void ensure_reaper();
    bool reaper_started() const;
    void record_residency_load(std::uint64_t model_load_ms);
    ResidencyCounters residency_counters() const;

    // Unloads the model, and with it the compute threads, unless it is in use
    // (or the slot is poisoned): for when nothing can run a transcription any
    // more (the application runtime has shut down).
    void unload_unused();

    // One reaper round (the reaper thread runs one after each interval): under
    // the policy read now, unloads a model idle for at least the TTL and hands
    // freed heap back.
    void reap_once();

private:
    enum class TryLock : unsigned char { Locked, Busy, Poisoned };
    std::pair<TryLock, std::unique_lock<std::mutex>> try_lock();
    void reaper_loop();

    Deps m_deps;
    std::mutex m_mutex;
    // Guarded by m_mutex.
    bool m_poisoned { false };
    std::optional<LocalWhisperEngine> m_engine;
    std::optional<ModelIdentity> m_identity;
    Clock::time_point m_last_used {};

    std::atomic<bool> m_switch_pending { false };
    std::atomic<std::uint64_t> m_loads { 0 };
    std::atomic<std::uint64_t> m_unloads { 0 };
    std::atomic<std::uint64_t> m_reclaims { 0 };
    std::atomic<bool> m_reaper_started { false };

    std::mutex m_reaper_mutex;
    std::condition_variable m_reaper_wake;
    bool m_stopping { false };
    std::thread m_reaper;
};

} // namespace palavo::whisper
