/*
 * Exercises the slot that holds one loaded Whisper engine: when it loads, when idle time or a
 * model switch unloads it, and what callers see after a cancel, a failed load or an exception.
 * SlotRig injects the slot's dependencies, so loads and heap releases are counted and idle time
 * passes by moving an offset instead of sleeping. Tests run reaper rounds themselves through
 * reap_once. Where a test needs contention, a Holder keeps the slot busy from a second thread and
 * must let go before an unload can be expected.
 */
#include <palavo/config/environment/env_overlay.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper/slot.h>

#include "engine_fixture.h"

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace palavo::whisper {
namespace {

namespace pt = palavo::testing;
using namespace std::chrono_literals;
using Clock = WhisperSlot::Clock;

// A slot whose loads build the small random bundle, on a clock the test moves.
struct SlotRig {
    std::filesystem::path bundle = test::timestamp_bundle(1);
    // The slot's time is this base plus the offset, so it stands still until advance is called.
    Clock::time_point base = Clock::now();
    // The offset, the counters and the target are shared pointers because the slot's callbacks
    // keep their own copies of the pointers; a test reads or changes the same values through the
    // rig.
    std::shared_ptr<std::atomic<std::int64_t>> offset_s = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> heap_releases = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<ModelIdentity> target = std::make_shared<ModelIdentity>(ModelIdentity::at_path(bundle));
    ResidencyPolicy policy { 60, false };
    // Declared last so that it is destroyed first: its policy callback reads this rig's policy
    // member through a plain this pointer, which also means the rig must stay where it was built.
    std::unique_ptr<WhisperSlot> slot;

    SlotRig() { rebuild(); }

    void rebuild()
    {
        WhisperSlot::Deps deps;
        deps.load_engine = [bundle = bundle, loads = loads]() -> Result<LoadedEngine> {
            // Counted before the engine is built, so a load that fails counts as well.
            ++*loads;
            auto engine = TRY(LocalWhisperEngine::create(bundle, 1));
            return LoadedEngine { std::move(engine), ModelIdentity::at_path(bundle) };
        };
        deps.switch_target = [target = target]() -> Result<ModelIdentity> { return *target; };
        deps.now = [base = base, offset = offset_s] { return base + std::chrono::seconds(offset->load()); };
        // Reads the member at call time, so a test may still change rig.policy after construction,
        // as the keep-warm test does before its first init.
        deps.policy = [this] { return policy; };
        deps.release_heap = [releases = heap_releases] { ++*releases; };
        slot = std::make_unique<WhisperSlot>(std::move(deps));
    }
    void advance(std::int64_t seconds) { *offset_s += seconds; }
};

// Holds the slot on another thread until told to let go.
class Holder {
public:
    // Returns once the other thread has tried to take the slot, so a test that sees ok() as true
    // knows the slot is busy from here on.
    explicit Holder(WhisperSlot& slot)
    {
        m_thread = std::thread([&] {
            // The guard is a local of the thread's function, so the slot stays taken until the
            // release signal lets that function return. Taking the guard loads no engine: the
            // cancelled-waiter test holds the slot this way and still expects 0 loads.
            auto guard = slot.acquire_controlled(LocalExecutionControl {});
            m_held.set_value(guard.has_value());
            m_release.get_future().wait();
        });
        m_ok = m_held.get_future().get();
    }
    ~Holder() { let_go(); }
    bool ok() const { return m_ok; }
    void let_go()
    {
        // After the first call the thread is no longer joinable, so a test can let go early and
        // the destructor can call this again. A second set_value on the same promise would throw.
        if (m_thread.joinable()) {
            m_release.set_value();
            m_thread.join();
        }
    }

private:
    std::promise<bool> m_held;
    std::promise<void> m_release;
    std::thread m_thread;
    bool m_ok { false };
};

TEST(WhisperResidency, PolicyFromTheVariable)
{
    struct Case {
        std::optional<std::string_view> value;
        ResidencyPolicy expected;
    };
    // Surrounding blanks are trimmed, and a positive whole number becomes the TTL in seconds.
    // Letters, a unit suffix, a negative or overflowing number, an empty value and an unset
    // variable all fall back to 1800 s. Zero means keep warm and sets the flag.
    Case const cases[] = {
        { " 60 ", { 60, false } },
        { "60", { 60, false } },
        { "x", { 1800, false } },
        { "", { 1800, false } },
        { "-5", { 1800, false } },
        { "60s", { 1800, false } },
        { "99999999999999999999999", { 1800, false } },
        { std::nullopt, { 1800, false } },
        { "0", { 0, true } },
        { " 0\t", { 0, true } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_residency_policy(c.value), c.expected) << (c.value ? *c.value : "<unset>");

    pt::ScopedEnv env("PALAVO_WHISPER_IDLE_UNLOAD_SECS", " 60 ");
    EXPECT_EQ(whisper_residency_policy(), (ResidencyPolicy { 60, false }));
}

TEST(WhisperSlot, KeepWarmNeverStartsTheReaper)
{
    SlotRig rig;
    rig.policy = { 0, true };
    ASSERT_TRUE(rig.slot->init());
    EXPECT_TRUE(rig.slot->is_initialized());
    EXPECT_FALSE(rig.slot->reaper_started());
    // Even a round run by hand after 100,000 idle seconds must leave the model in place under this
    // policy.
    rig.advance(100'000);
    rig.slot->reap_once();
    EXPECT_TRUE(rig.slot->is_initialized());
}

TEST(WhisperSlot, IdlePastTheTtlIsUnloadedAtTheNextRound)
{
    SlotRig rig;
    ASSERT_TRUE(rig.slot->init());
    EXPECT_TRUE(rig.slot->reaper_started());
    EXPECT_EQ(rig.slot->residency_counters().loads, 1u);

    rig.advance(59);
    rig.slot->reap_once();
    EXPECT_TRUE(rig.slot->is_initialized()) << "59 s idle is below a 60 s TTL";

    // A use restarts the idle time.
    ASSERT_TRUE(rig.slot->init());
    // By now 118 s have passed since the load but only 59 s since the second init, and the idle
    // time counts from the latter.
    rig.advance(59);
    rig.slot->reap_once();
    EXPECT_TRUE(rig.slot->is_initialized());

    rig.advance(31); // 90 s since the last use
    rig.slot->reap_once();
    EXPECT_FALSE(rig.slot->is_initialized());
    EXPECT_EQ(rig.slot->loaded_model_identity(), std::nullopt);
    // The reaper's unload is followed by one heap release, and it counts both as an unload and as
    // a reclaim.
    EXPECT_EQ(*rig.heap_releases, 1);
    auto counters = rig.slot->residency_counters();
    EXPECT_EQ(counters.unloads, 1u);
    EXPECT_EQ(counters.reclaims, 1u);

    // The next use loads again.
    ASSERT_TRUE(rig.slot->init());
    EXPECT_EQ(*rig.loads, 2);
}

TEST(WhisperSlot, AnUnusedModelIsUnloadedWhenNothingCanUseItAndOneInUseIsKept)
{
    SlotRig rig;
    ASSERT_TRUE(rig.slot->init());
    {
        Holder holder(*rig.slot);
        ASSERT_TRUE(holder.ok());
        rig.slot->unload_unused(); // returns at once: the slot is busy
    }
    EXPECT_TRUE(rig.slot->is_initialized()) << "the model in use stays";
    // The holder has joined its thread at the end of the block, so this call finds the slot free.
    // It unloads at once although no idle time has passed on the test's clock.
    rig.slot->unload_unused();
    EXPECT_FALSE(rig.slot->is_initialized());
    EXPECT_EQ(rig.slot->residency_counters().unloads, 1u);
}

TEST(WhisperSlot, ReaperNeverUnloadsAModelInUse)
{
    SlotRig rig;
    ASSERT_TRUE(rig.slot->init());
    rig.advance(3600);
    std::promise<void> in_use;
    std::promise<void> finish;
    auto shared_finish = finish.get_future().share();
    std::thread user([&] {
        auto result = rig.slot->with_engine(LocalExecutionControl {}, [&](LocalWhisperEngine&) -> Result<void> {
            in_use.set_value();
            shared_finish.wait();
            return {};
        });
        EXPECT_TRUE(result);
    });
    // Waits until the callback is running inside the engine. Without this the round could reach
    // the slot first and unload a model that has been idle for 3600 s.
    in_use.get_future().wait();
    // The round blocks on the slot until the use ends, and the use marks it
    // used on its way out: nothing is idle when the round finally looks.
    std::thread reaper([&] { rig.slot->reap_once(); });
    finish.set_value();
    user.join();
    reaper.join();
    EXPECT_TRUE(rig.slot->is_initialized());
}

TEST(WhisperSlot, SwitchWhileBusyIsDeferredThenUnloaded)
{
    SlotRig rig;
    // Nothing loaded: already current.
    EXPECT_EQ(rig.slot->apply_model_switch().value(), ModelSwitchOutcome::AlreadyCurrent);
    ASSERT_TRUE(rig.slot->init());
    // The loaded model is the configured one: kept.
    EXPECT_EQ(rig.slot->apply_model_switch().value(), ModelSwitchOutcome::AlreadyCurrent);
    EXPECT_TRUE(rig.slot->is_initialized());

    *rig.target = ModelIdentity::at_path("/models/other");
    {
        Holder holder(*rig.slot);
        ASSERT_TRUE(holder.ok());
        // The target now differs from the loaded bundle, but unloading needs the slot. The switch
        // is marked as pending instead of waiting for the holder.
        EXPECT_EQ(rig.slot->apply_model_switch().value(), ModelSwitchOutcome::Deferred);
        EXPECT_TRUE(rig.slot->model_switch_pending());
    }
    // The result is an optional around a Result: empty when no switch is pending, otherwise the
    // outcome of trying it again now that the slot is free.
    auto pending = rig.slot->apply_pending_model_switch();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->value(), ModelSwitchOutcome::Unloaded);
    EXPECT_FALSE(rig.slot->model_switch_pending());
    EXPECT_FALSE(rig.slot->is_initialized());
    EXPECT_EQ(*rig.heap_releases, 1);
    EXPECT_FALSE(rig.slot->apply_pending_model_switch().has_value());
}

TEST(WhisperSlot, ALoadClearsAPendingSwitch)
{
    SlotRig rig;
    // Marked while the slot is still empty; the load that follows must drop the mark, or a later
    // call would unload the model that was just loaded.
    rig.slot->mark_model_switch_pending();
    ASSERT_TRUE(rig.slot->init());
    EXPECT_FALSE(rig.slot->model_switch_pending());
    EXPECT_FALSE(rig.slot->apply_pending_model_switch().has_value());
}

TEST(WhisperSlot, ASwitchTargetThatDoesNotResolveIsReturned)
{
    WhisperSlot::Deps deps;
    deps.switch_target = []() -> Result<ModelIdentity> { return err(ErrorKind::not_found, "no model"); };
    WhisperSlot slot(std::move(deps));
    // The slot is empty here, yet the target is still resolved, and its error comes back with the
    // message unchanged.
    auto outcome = slot.apply_model_switch();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "no model");
}

TEST(WhisperSlot, ACancelledWaiterLoadsNothing)
{
    SlotRig rig;
    Holder holder(*rig.slot);
    ASSERT_TRUE(holder.ok());
    LocalExecutionControl control;
    auto waiter = std::async(std::launch::async, [&] {
        return rig.slot->with_engine(control, [](LocalWhisperEngine&) -> Result<void> { return {}; });
    });
    // The holder keeps the slot until after get returns, so the waiter can finish only by noticing
    // the cancel; if it did not, this test would hang. The expected result is the same whether the
    // cancel lands before or during the wait.
    control.cancel();
    auto result = waiter.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::cancelled));
    EXPECT_EQ(result.error().message(), stt::local_execution_stopped_message);
    holder.let_go();
    EXPECT_EQ(*rig.loads, 0);
    EXPECT_FALSE(rig.slot->is_initialized());
}

TEST(WhisperSlot, AFailedLoadLeavesTheSlotEmptyAndTheNextUseTriesAgain)
{
    SlotRig rig;
    auto attempts = std::make_shared<int>(0);
    WhisperSlot::Deps deps;
    deps.load_engine = [attempts, bundle = rig.bundle]() -> Result<LoadedEngine> {
        // The first attempt fails and the second builds a real engine, which shows that a load
        // error neither sticks nor poisons the slot, unlike an exception thrown during a use.
        if (++*attempts == 1)
            return err(ErrorKind::not_found, "Unquantized Whisper runtime model not available.");
        auto engine = TRY(LocalWhisperEngine::create(bundle, 1));
        return LoadedEngine { std::move(engine), ModelIdentity::at_path(bundle) };
    };
    deps.policy = [] { return ResidencyPolicy { 0, true }; };
    WhisperSlot slot(std::move(deps));
    auto first = slot.init();
    ASSERT_FALSE(first);
    EXPECT_FALSE(slot.is_initialized());
    ASSERT_TRUE(slot.init());
    EXPECT_EQ(slot.loaded_model_identity(), ModelIdentity::at_path(rig.bundle));
    EXPECT_TRUE(final_pass_timing().loaded);
    EXPECT_EQ(*attempts, 2);
}

TEST(WhisperSlot, TimingRecordsTheAcquisitionThatLoaded)
{
    SlotRig rig;
    ASSERT_TRUE(rig.slot->init());
    auto timing = final_pass_timing();
    EXPECT_TRUE(timing.loaded);
    EXPECT_EQ(timing.inference_ms, 0u);
    record_inference_ms(42);
    EXPECT_EQ(final_pass_timing().inference_ms, 42u);
    // The engine is already loaded, so this acquisition starts a fresh record: loaded is false and
    // the 42 ms recorded before is back to 0.
    ASSERT_TRUE(rig.slot->init());
    EXPECT_FALSE(final_pass_timing().loaded);
    EXPECT_EQ(final_pass_timing().model_load_ms, 0u);
    EXPECT_EQ(final_pass_timing().inference_ms, 0u);
}

TEST(WhisperSlot, TranscriptionRunsOnTheSlotsEngine)
{
    SlotRig rig;
    // The warm-up tone: one second of a faint 220 Hz sine.
    std::vector<float> tone(16000);
    // 2π × 220 is about 1382.3, so the sample's time i / 16000 multiplied by it gives the phase in
    // radians.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = std::sin(float(i) / 16000.0f * 1382.3008f) * 0.0005f;
    auto raw = rig.slot->transcribe_with_segments(tone, 16000, "en");
    ASSERT_TRUE(raw) << raw.error().to_string();
    // The weights are random, so no particular text can be expected; the test checks that the call
    // succeeds and reports an energy.
    EXPECT_TRUE(raw->energy.has_value());
    EXPECT_TRUE(final_pass_timing().loaded);
    auto language = rig.slot->detect_language(tone, 16000);
    ASSERT_TRUE(language) << language.error().to_string();
    EXPECT_FALSE(language->empty());
    // Transcription and language detection shared the one engine that the first call loaded.
    EXPECT_EQ(*rig.loads, 1);
}

TEST(WhisperSlot, AThrowingUsePoisonsTheSlot)
{
    SlotRig rig;
    ASSERT_TRUE(rig.slot->init());
    // The exception reaches the caller unchanged and leaves the slot poisoned: a later init fails
    // with an error instead of loading again, and the slot reports no model.
    EXPECT_THROW((void)rig.slot->with_engine(LocalExecutionControl {},
                     [](LocalWhisperEngine&) -> Result<void> { throw std::runtime_error("boom"); }),
        std::runtime_error);
    auto after = rig.slot->init();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Failed to lock poisoned Whisper engine");
    EXPECT_FALSE(rig.slot->is_initialized());
    EXPECT_EQ(rig.slot->loaded_model_identity(), std::nullopt);
    // The reaper skips a poisoned slot; a switch cannot take it and defers.
    rig.advance(3600);
    rig.slot->reap_once();
    EXPECT_EQ(rig.slot->residency_counters().unloads, 0u);
    *rig.target = ModelIdentity::at_path("/models/other");
    EXPECT_EQ(rig.slot->apply_model_switch().value(), ModelSwitchOutcome::Deferred);
}

TEST(WhisperSlot, ConfiguredModelSources)
{
    pt::TempDir data;
    // The data folder and the .env path both point into the temporary folder, so the machine's own
    // settings cannot decide the result. The order under test is the process variable, then .env,
    // then the default name.
    pt::ScopedEnv data_dir("PALAVO_DATA_DIR", data.path().string());
    pt::ScopedEnv env_path("PALAVO_ENV_PATH", (data / ".env").string());
    pt::ScopedEnv keychain("PALAVO_DISABLE_KEYCHAIN", "1");
    {
        pt::ScopedEnv unset("LOCAL_MODEL", std::nullopt);
        EXPECT_EQ(configured_local_model(), "whisper-large-v3-turbo");
        // Written after the first lookup, and the next lookup must see it, so the file's content
        // may not be cached between calls.
        pt::write_file(data / ".env", "LOCAL_MODEL=  from-dotenv  \n");
        EXPECT_EQ(configured_local_model(), "from-dotenv");
    }
    {
        pt::ScopedEnv blank("LOCAL_MODEL", "   ");
        EXPECT_EQ(configured_local_model(), "from-dotenv") << "a blank variable is skipped";
    }
    pt::ScopedEnv set("LOCAL_MODEL", " openai/whisper-small ");
    EXPECT_EQ(configured_local_model(), "openai/whisper-small");
    EXPECT_EQ(configured_model_reference(), "openai/whisper-small");
}

TEST(ModelIdentity, Describe)
{
    EXPECT_EQ(ModelIdentity::embedded().describe(), "embedded");
    EXPECT_EQ(ModelIdentity::at_path("/m/whisper").describe(), "/m/whisper");
    EXPECT_NE(ModelIdentity::embedded(), ModelIdentity::at_path(""));
}

} // namespace
} // namespace palavo::whisper
