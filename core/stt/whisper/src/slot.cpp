/*
 * Holds at most one loaded Whisper engine, loads it on first use, lends it to one caller at a time
 * and drops it when it has been idle or the configured model changes. Requests take the slot's
 * mutex by polling, load if needed, run their operation and stamp the time of last use before
 * letting go. The first load under a policy with a time limit also starts a background thread,
 * which wakes at intervals and unloads an engine past that limit. Engine, identity, last use and
 * the poisoned mark belong to the slot's mutex; the pending-switch flag and counters are atomic.
 */
#include <palavo/whisper/slot.h>

#include <palavo/audio/audio_read_lease.h>
#include <palavo/base/env.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/base/thread.h>
#include <palavo/config/environment/env_overlay.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/memory_relief/memory_relief.h>
#include <palavo/models/catalog.h>

#include <charconv>
#include <exception>
#include <limits>
#include <system_error>

namespace palavo::whisper {

namespace {

constexpr std::string_view log_target = "palavo::whisper::slot";
constexpr auto poll_interval = std::chrono::milliseconds(5);

// Drops fractions and turns negative spans into zero: 1999 microseconds give 1.
template<typename Duration>
std::uint64_t whole_ms(Duration elapsed)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Fills only the hooks left empty, so a caller may replace one and keep the rest. The methods
// below call the hooks without testing them and depend on this.
WhisperSlot::Deps with_defaults(WhisperSlot::Deps deps)
{
    if (!deps.load_engine)
        deps.load_engine = [] { return whisper::load_engine(); };
    // Finds the target through the same path lookup that load_engine uses, which is what makes the
    // identities comparable in apply_model_switch.
    if (!deps.switch_target)
        deps.switch_target = []() -> Result<ModelIdentity> {
            if (is_embedded_available())
                return ModelIdentity::embedded();
            return ModelIdentity::at_path(TRY(resolve_model_path_fallback()));
        };
    if (!deps.now)
        deps.now = [] { return WhisperSlot::Clock::now(); };
    if (!deps.policy)
        deps.policy = [] { return whisper_residency_policy(); };
    if (!deps.release_heap)
        deps.release_heap = [] { memory_relief::release_freed_heap(); };
    return deps;
}

} // namespace

std::string ModelIdentity::describe() const
{
    return kind == Kind::Embedded ? std::string("embedded") : path.string();
}

std::string_view as_str(ModelSwitchOutcome outcome)
{
    switch (outcome) {
    case ModelSwitchOutcome::AlreadyCurrent:
        return "AlreadyCurrent";
    case ModelSwitchOutcome::Unloaded:
        return "Unloaded";
    case ModelSwitchOutcome::Deferred:
        return "Deferred";
    }
    return "AlreadyCurrent";
}

// Accepts a plain whole number of seconds. "300" unloads after 300 idle seconds and "0" keeps the
// model warm; an unset or blank value, "-1", "300s" or a number too large for 64 bits leaves the
// default policy.
ResidencyPolicy parse_residency_policy(std::optional<std::string_view> value)
{
    ResidencyPolicy policy;
    if (!value)
        return policy;
    auto text = trim(*value);
    std::uint64_t secs = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    // from_chars stops at the first character it can't use, so the end test is what refuses
    // "300s".
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return policy;
    policy.effective_ttl_secs = secs;
    policy.keep_warm = secs == 0;
    return policy;
}

ResidencyPolicy whisper_residency_policy()
{
    auto value = env_utf8("PALAVO_WHISPER_IDLE_UNLOAD_SECS");
    return parse_residency_policy(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// Constantly false, so load_engine and the default switch target both go on to a model path on
// disk.
bool is_embedded_available()
{
    log::debug(log_target, "Embedded model check weights_size=0");
    return false;
}

// The first non-blank value wins: process environment, user settings, the env file, then the
// built-in default. A blank entry counts as absent and falls through, as does an env file that
// can't be parsed.
std::string configured_local_model()
{
    if (auto value = trimmed_non_empty(env_utf8("LOCAL_MODEL")))
        return *value;
    if (auto value = trimmed_non_empty(config::UserSettings::load().local_model))
        return *value;
    if (auto entries = config::parse_env_file(config::env_path())) {
        if (auto it = entries->find("LOCAL_MODEL"); it != entries->end())
            if (auto value = trimmed_non_empty(it->second))
                return *value;
    }
    return std::string(default_whisper_model);
}

Result<std::filesystem::path> resolve_model_path_fallback()
{
    auto path = TRY(models::resolve_runtime_whisper_model_path(configured_local_model()));
    log::info(log_target, "Using runtime Whisper fallback model: {}", path.string());
    return path;
}

Result<LoadedEngine> load_engine()
{
    if (is_embedded_available())
        return std::unexpected(Error("no embedded model in this build", ErrorKind::unsupported)
                .context("Failed to initialize from embedded model"));
    auto path = TRY(resolve_model_path_fallback());
    auto engine = TRY_CONTEXT(LocalWhisperEngine::new_with_params(path, WhisperDecodeParams {}),
        "Failed to initialize Whisper engine from path");
    log::info(log_target, "Whisper engine loaded from path: {}", path.string());
    // The identity records the very path that was loaded; a later switch compares its target with
    // it.
    return LoadedEngine { std::move(engine), ModelIdentity::at_path(path) };
}

// --- Guard ---

WhisperSlot::Guard::Guard(WhisperSlot& slot, std::unique_lock<std::mutex> lock)
    : m_slot(&slot)
    , m_lock(std::move(lock))
    , m_exceptions_at_entry(std::uncaught_exceptions())
{
}

// Moving the lock leaves the source owning nothing, so its destructor can't poison the slot. The
// exception count is carried over rather than read again, to keep the comparison tied to the
// original entry.
WhisperSlot::Guard::Guard(Guard&& other) noexcept
    : m_slot(other.m_slot)
    , m_lock(std::move(other.m_lock))
    , m_exceptions_at_entry(other.m_exceptions_at_entry)
{
}

// Compares with the count at entry, so a guard that lives and dies inside a destructor during some
// other unwinding does not poison the slot. An error returned as a Result does not poison it
// either. This body runs before m_lock is destroyed, so the mark is written with the mutex still
// held.
WhisperSlot::Guard::~Guard()
{
    // A holder that unwinds with an exception may have left the engine half
    // way through a request: nobody may use it again.
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_entry)
        m_slot->m_poisoned = true;
}

// The pointer is good only while this guard holds the lock; afterwards the reaper or a model
// switch may destroy the engine.
LocalWhisperEngine* WhisperSlot::Guard::engine()
{
    return m_slot->m_engine ? &*m_slot->m_engine : nullptr;
}

// Refers to the slot's own field, so copy the value if it must outlive the guard.
std::optional<ModelIdentity> const& WhisperSlot::Guard::identity() const
{
    return m_slot->m_identity;
}

void WhisperSlot::Guard::mark_used()
{
    m_slot->m_last_used = m_slot->m_deps.now();
}

// The load runs with the slot locked, so callers arriving meanwhile poll and then find the engine
// ready instead of loading a second one. A failed load leaves the slot empty and the next call
// tries again. Cancelling during the load returns an error, but the loaded engine stays for later
// calls.
Result<LocalWhisperEngine*> WhisperSlot::Guard::ensure_loaded(LocalExecutionControl const& control,
    std::uint64_t acquire_ms)
{
    auto& slot = *m_slot;
    bool loaded = false;
    std::uint64_t load_ms = 0;
    if (!slot.m_engine) {
        TRY(control.check());
        auto const started = Clock::now();
        auto made = TRY(slot.m_deps.load_engine());
        slot.m_engine.emplace(std::move(made.engine));
        slot.m_identity = std::move(made.identity);
        // Stamped here as well as after the operation, because a cancel at the check further down
        // returns before mark_used; the reaper would then judge the new engine by an old time.
        slot.m_last_used = slot.m_deps.now();
        // The model just loaded is the configured one.
        slot.m_switch_pending.store(false);
        slot.ensure_reaper();
        load_ms = whole_ms(Clock::now() - started);
        loaded = true;
        slot.record_residency_load(load_ms);
    }
    TRY(control.check());
    // Calls that found the engine loaded are recorded too, with load_ms 0 and loaded false.
    record_engine_acquire(acquire_ms, load_ms, loaded);
    if (!slot.m_engine)
        return err("Engine not initialized");
    return &*slot.m_engine;
}

// --- WhisperSlot ---

WhisperSlot::WhisperSlot()
    : WhisperSlot(Deps {})
{
}

WhisperSlot::WhisperSlot(Deps deps)
    : m_deps(with_defaults(std::move(deps)))
{
}

// Joins the reaper before any member goes away, since its thread works on this object. An unload
// already under way is waited for.
WhisperSlot::~WhisperSlot()
{
    {
        // Setting the flag under the reaper's mutex prevents a lost wake-up: the thread can't test
        // the flag, miss the change and then go to sleep for a full interval.
        std::lock_guard lock(m_reaper_mutex);
        m_stopping = true;
    }
    m_reaper_wake.notify_all();
    if (m_reaper.joinable())
        m_reaper.join();
}

WhisperSlot& WhisperSlot::process()
{
    // Never destroyed: the reaper thread runs for the life of the process.
    static auto* slot = new WhisperSlot();
    return *slot;
}

// Never waits. The poisoned mark may be read only once the mutex is held; in that case the local
// lock is released on return and the caller gets an empty one, so only Locked comes with
// ownership.
std::pair<WhisperSlot::TryLock, std::unique_lock<std::mutex>> WhisperSlot::try_lock()
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return { TryLock::Busy, std::move(lock) };
    if (m_poisoned)
        return { TryLock::Poisoned, std::unique_lock<std::mutex>() };
    return { TryLock::Locked, std::move(lock) };
}

// Polls instead of blocking on the mutex so that a cancelled control is noticed between sleeps of
// 5 ms. There is no queue: whichever caller tries first after a release gets the slot. A poisoned
// slot ends the wait with an error.
Result<WhisperSlot::Guard> WhisperSlot::acquire_controlled(LocalExecutionControl const& control)
{
    for (;;) {
        TRY(control.check());
        auto [state, lock] = try_lock();
        switch (state) {
        case TryLock::Locked:
            // The control may have been cancelled while the slot was busy.
            TRY(control.check());
            return Guard(*this, std::move(lock));
        case TryLock::Poisoned:
            return err("{}", poisoned_slot_message);
        case TryLock::Busy:
            std::this_thread::sleep_for(poll_interval);
            break;
        }
    }
}

// The operation runs with the slot's mutex held, so it must not call back into the slot: a nested
// acquire would find it busy for as long as the outer call lasts. If it throws, the guard poisons
// the slot on the way out.
Result<void> WhisperSlot::with_engine(LocalExecutionControl const& control,
    std::function<Result<void>(LocalWhisperEngine&)> const& operation)
{
    auto const started = Clock::now();
    auto guard = TRY(acquire_controlled(control));
    auto const acquire_ms = whole_ms(Clock::now() - started);
    auto* engine = TRY(guard.ensure_loaded(control, acquire_ms));
    auto result = operation(*engine);
    // Stamped after the operation and also when it returned an error, so idle time counts from the
    // end of a long transcription, not from its start.
    guard.mark_used();
    return result;
}

// An empty operation is enough to load the model, and it counts as a use.
Result<void> WhisperSlot::init()
{
    return with_engine(LocalExecutionControl {}, [](LocalWhisperEngine&) -> Result<void> { return {}; });
}

Result<std::string> WhisperSlot::detect_language(std::span<float const> samples, std::uint32_t sample_rate)
{
    // with_engine passes back only success or failure, so the value leaves the operation through
    // this captured variable, as in the methods below.
    std::string language;
    TRY(with_engine(LocalExecutionControl {}, [&](LocalWhisperEngine& engine) -> Result<void> {
        language = TRY(engine.detect_language(samples, sample_rate));
        return {};
    }));
    return language;
}

Result<RawTranscript> WhisperSlot::transcribe_with_segments(std::span<float const> samples,
    std::uint32_t sample_rate, std::optional<std::string_view> language)
{
    RawTranscript transcript;
    TRY(with_engine(LocalExecutionControl {}, [&](LocalWhisperEngine& engine) -> Result<void> {
        transcript = TRY(engine.transcribe_long_with_language_segments(samples, sample_rate, language));
        return {};
    }));
    return transcript;
}

Result<std::string> WhisperSlot::transcribe(std::span<float const> samples, std::uint32_t sample_rate,
    std::optional<std::string_view> language)
{
    auto transcript = TRY(transcribe_with_segments(samples, sample_rate, language));
    return std::move(transcript.text);
}

// The lease comes before the engine: a path that can't be leased fails without loading a model,
// and the lease outlives the whole read because leased is destroyed last.
Result<TranscriptionVerdict> WhisperSlot::transcribe_file_verdict_observed(std::filesystem::path const& path,
    std::optional<std::string_view> language, bool note_skipped_final_pass, SegmentObserver const& observer)
{
    auto const root = config::config_dir();
    // Retained audio is leased so that expiry cannot delete it mid-read; a
    // file of the user's own elsewhere is read as it is, without a lease.
    auto leased = TRY(audio::AudioReadLease::acquire_for_path(root, path));
    std::optional<TranscriptionVerdict> verdict;
    TRY(with_engine(LocalExecutionControl {}, [&](LocalWhisperEngine& engine) -> Result<void> {
        EngineRequest request(engine);
        // One engine serves request after request, so a prompt set earlier must not steer this
        // file.
        engine.params().initial_prompt.reset();
        verdict = TRY(engine.transcribe_file_with_language_observed(leased.path, language, note_skipped_final_pass,
            observer));
        return {};
    }));
    // Set on this path without exception, since the operation succeeds only after assigning it.
    return std::move(*verdict);
}

// Blocks on the mutex, so during a transcription it waits until that request ends.
bool WhisperSlot::is_initialized()
{
    std::lock_guard lock(m_mutex);
    return !m_poisoned && m_engine.has_value();
}

std::optional<ModelIdentity> WhisperSlot::loaded_model_identity()
{
    std::lock_guard lock(m_mutex);
    if (m_poisoned)
        return std::nullopt;
    return m_identity;
}

// Only unloads; the next request loads the new model through ensure_loaded. The target is resolved
// before locking, so a failed lookup leaves the engine alone. A busy slot, and a poisoned one too,
// yields Deferred and sets the pending flag.
Result<ModelSwitchOutcome> WhisperSlot::apply_model_switch()
{
    auto target = TRY(m_deps.switch_target());
    auto [state, lock] = try_lock();
    if (state != TryLock::Locked) {
        m_switch_pending.store(true);
        log::info(log_target, "Whisper model switch deferred: slot busy");
        return ModelSwitchOutcome::Deferred;
    }
    m_switch_pending.store(false);
    // With no engine there is nothing to drop, as the next load takes the configured model anyway.
    // An engine without an identity can't be shown to match and is unloaded.
    if (!m_engine || (m_identity && *m_identity == target))
        return ModelSwitchOutcome::AlreadyCurrent;
    log::info(log_target, "Whisper model switch: unloading {} for {}",
        m_identity ? m_identity->describe() : std::string("unknown"), target.describe());
    m_engine.reset();
    m_identity.reset();
    // Whisper runs on the CPU device, which keeps no buffer pool to reclaim.
    lock.unlock();
    // Done after unlocking so that a waiting request need not sit through the heap release.
    m_deps.release_heap();
    return ModelSwitchOutcome::Unloaded;
}

void WhisperSlot::mark_model_switch_pending()
{
    m_switch_pending.store(true);
}

bool WhisperSlot::model_switch_pending() const
{
    return m_switch_pending.load();
}

// The exchange lets just one of several callers take the pending switch. If the slot is still
// busy, apply_model_switch raises the flag again for a later attempt.
std::optional<Result<ModelSwitchOutcome>> WhisperSlot::apply_pending_model_switch()
{
    if (!m_switch_pending.exchange(false))
        return std::nullopt;
    return apply_model_switch();
}

void WhisperSlot::ensure_reaper()
{
    auto const policy = m_deps.policy();
    // Tested before the started flag is touched, so a later load under a policy with a time limit
    // can still start the thread.
    if (policy.keep_warm) {
        log::info(log_target,
            "Whisper residency keep-warm selected; idle reaper is disabled event=whisper_residency_policy "
            "effective_ttl_secs={} keep_warm={}",
            policy.effective_ttl_secs, policy.keep_warm);
        return;
    }
    // The exchange admits one caller only; later loads return here.
    if (m_reaper_started.exchange(true))
        return;
    log::info(log_target,
        "Whisper residency idle reaper armed event=whisper_residency_policy effective_ttl_secs={} keep_warm={}",
        policy.effective_ttl_secs, policy.keep_warm);
    try {
        m_reaper = std::thread([this] {
            set_current_thread_name("whisper-idle-reaper");
            reaper_loop();
        });
    } catch (std::system_error const& error) {
        // The flag stays set: no later call retries.
        log::warn(log_target,
            "Failed to spawn Whisper idle reaper: {} event=whisper_residency_policy effective_ttl_secs={} keep_warm={}",
            error.what(), policy.effective_ttl_secs, policy.keep_warm);
    }
}

bool WhisperSlot::reaper_started() const
{
    return m_reaper_started.load();
}

// fetch_add returns the old value, hence the + 1 for the count that includes this load.
void WhisperSlot::record_residency_load(std::uint64_t model_load_ms)
{
    auto const count = m_loads.fetch_add(1, std::memory_order_relaxed) + 1;
    auto const policy = m_deps.policy();
    log::info(log_target,
        "Whisper residency load complete event=whisper_residency_load load_count={} model_load_ms={} "
        "effective_ttl_secs={} keep_warm={}",
        count, model_load_ms, policy.effective_ttl_secs, policy.keep_warm);
}

// The three counters are read one after another, so an unload in between can show in one and not
// in another.
ResidencyCounters WhisperSlot::residency_counters() const
{
    return { m_loads.load(std::memory_order_relaxed), m_unloads.load(std::memory_order_relaxed),
        m_reclaims.load(std::memory_order_relaxed) };
}

// The first pass comes a full interval after the start, and an engine is unloaded at the first
// pass after its limit. With a limit of 300 seconds and passes 60 seconds apart, that is after
// roughly 300 to 360 idle seconds.
void WhisperSlot::reaper_loop()
{
    for (;;) {
        {
            // Held only for the wait: the destructor can set its flag while reap_once is busy
            // unloading.
            std::unique_lock lock(m_reaper_mutex);
            if (m_reaper_wake.wait_for(lock, m_deps.reaper_interval, [this] { return m_stopping; }))
                return;
        }
        reap_once();
    }
}

// Ignores idle time and policy. If a request holds the slot it gives up at once and leaves the
// engine loaded.
void WhisperSlot::unload_unused()
{
    auto [locked, lock] = try_lock();
    if (locked != TryLock::Locked || !m_engine)
        return;
    m_engine.reset();
    m_identity.reset();
    lock.unlock();
    auto const unloads = m_unloads.fetch_add(1, std::memory_order_relaxed) + 1;
    log::info(log_target, "Whisper model unloaded: nothing can use it any more event=whisper_residency_unload unload_count={}", unloads);
}

// Asks for the policy anew at each pass, so a change to keep-warm holds off the unload. Unlike a
// request it blocks on the mutex; after waiting for a running request it sees that request's fresh
// stamp and leaves the engine.
void WhisperSlot::reap_once()
{
    auto const policy = m_deps.policy();
    if (policy.keep_warm)
        return;
    std::unique_lock lock(m_mutex);
    if (m_poisoned || !m_engine)
        return;
    auto const now = m_deps.now();
    // A stamp later than now counts as no idle time, which keeps a negative span out of the
    // unsigned seconds below.
    auto const idle = now > m_last_used ? now - m_last_used : Clock::duration::zero();
    // Whole seconds, rounded down: 299.9 idle seconds against a limit of 300 keep the engine for
    // another pass.
    auto const idle_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
    if (idle_secs < policy.effective_ttl_secs)
        return;

    auto const drop_started = Clock::now();
    m_engine.reset();
    m_identity.reset();
    auto const unload_drop_ms = whole_ms(Clock::now() - drop_started);
    // The CPU device keeps no buffer pool: nothing to reclaim there.
    bool const metal_reclaim_attempted = false;
    std::uint64_t const metal_reclaim_ms = 0;
    // Released before the heap work, so a new request can start loading meanwhile.
    lock.unlock();

    auto const heap_started = Clock::now();
    m_deps.release_heap();
    auto const heap_release_ms = whole_ms(Clock::now() - heap_started);

    auto const unloads = m_unloads.fetch_add(1, std::memory_order_relaxed) + 1;
    auto const reclaims = m_reclaims.fetch_add(1, std::memory_order_relaxed) + 1;
    log::info(log_target,
        "Whisper residency unload and reclaim complete event=whisper_residency_reclaim unload_count={} "
        "reclaim_count={} effective_ttl_secs={} keep_warm={} idle_ms={} unload_drop_ms={} "
        "metal_reclaim_attempted={} metal_reclaim_ms={} heap_release_ms={}",
        unloads, reclaims, policy.effective_ttl_secs, policy.keep_warm, whole_ms(idle), unload_drop_ms,
        metal_reclaim_attempted, metal_reclaim_ms, heap_release_ms);
}

} // namespace palavo::whisper
