/*
 * Tests how ordinary app-data I/O and an app-data reset exclude each other, using real threads
 * that park inside the begin calls. The guards those calls return hold the gate until they are
 * dropped. The phase moves from Open to Resetting, then back to Open if the reset guard goes
 * unused, or to Latched once destruction has started. The last test checks the refusal texts
 * without entering the gate.
 */
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config_test_names.h"

using namespace std::chrono_literals;

// The gate is process-wide and latches for good, so each scenario runs in a child.

TEST(AppDataGate, NestedIoPassesWhileResetWaits)
{
    EXPECT_EQ(run_in_child([] {
        auto outer = begin_app_data_io();
        // The outermost guard is the counted one, and the reset has to wait for it.
        EXPECT_TRUE(outer && outer->counted());
        std::atomic<bool> reset_granted { false };
        // The reset needs its own thread, since one that holds an I/O guard is refused instead of
        // parked.
        std::thread resetter([&] {
            auto reset = begin_app_data_reset();
            EXPECT_TRUE(reset.has_value());
            reset_granted = true;
        });
        // Waits until the reset is pending; a nested guard taken while the gate is still Open
        // would prove nothing.
        while (app_data_phase() != ResetPhase::Resetting)
            std::this_thread::sleep_for(1ms);
        {
            auto nested = begin_app_data_io();
            EXPECT_TRUE(nested && !nested->counted());
        }
        // Gives the resetter time to get through if it wrongly could while the outer guard lives.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(reset_granted);
        {
            // Moving the guard into this scope releases it at the brace, which lets the reset go
            // on.
            auto dropped = std::move(outer);
        }
        // The resetter's own guard dies with its thread, so the phase is settled after the join.
        resetter.join();
        EXPECT_TRUE(reset_granted);
        // The reset guard was dropped without destroying anything: open again.
        EXPECT_EQ(app_data_phase(), ResetPhase::Open);
        EXPECT_TRUE(begin_app_data_io().has_value());
        return 0;
    }), 0);
}

TEST(AppDataGate, ReentrantResetIsRefused)
{
    EXPECT_EQ(run_in_child([] {
        auto io = begin_app_data_io();
        // Parking here would deadlock, as the thread would wait for its own guard; the refusal
        // leaves the phase Open.
        auto reset = begin_app_data_reset();
        EXPECT_FALSE(reset.has_value());
        EXPECT_EQ(reset.error().display(), "cannot start app-data reset inside an active data operation");
        EXPECT_EQ(app_data_phase(), ResetPhase::Open);
        return 0;
    }), 0);
}

TEST(AppDataGate, DestructiveRenameLatchesForTheProcess)
{
    TempDir dir;
    EXPECT_EQ(run_in_child([&] {
        {
            auto reset = begin_app_data_reset();
            EXPECT_TRUE(reset.has_value());
            // A second reset is refused at once, even with no I/O running.
            auto second = begin_app_data_reset();
            EXPECT_EQ(second.error().display(), "app-data reset is in progress");
            // A failed first rename keeps the reset abandonable.
            EXPECT_FALSE(reset->rename_destructively(dir / "missing", dir / "moved"));
            EXPECT_EQ(app_data_phase(), ResetPhase::Resetting);
            // Now the source exists, so the next rename succeeds and latches the gate.
            palavo::testing::write_file(dir / "root", "x");
            EXPECT_TRUE(reset->rename_destructively(dir / "root", dir / "trash"));
            EXPECT_EQ(app_data_phase(), ResetPhase::Latched);
        }
        // The reset guard is gone by now, yet the gate stays shut.
        auto io = begin_app_data_io();
        EXPECT_FALSE(io.has_value());
        EXPECT_EQ(io.error().display(), "app-data reset completed; process relaunch required");
        EXPECT_EQ(enter_app_data_io().error().message(), "app-data reset completed; process relaunch required");
        EXPECT_EQ(begin_app_data_reset().error().display(), "app-data reset completed; process relaunch required");
        return 0;
    }), 0);
}

TEST(AppDataGate, ParkedIoProceedsWhenResetIsAbandoned)
{
    EXPECT_EQ(run_in_child([] {
        auto reset = begin_app_data_reset();
        std::atomic<bool> entered { false };
        std::thread io_thread([&] {
            auto io = begin_app_data_io();
            EXPECT_TRUE(io.has_value());
            entered = true;
        });
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(entered);
        {
            // Dropping the unused reset reopens the gate and lets the parked thread in.
            auto dropped = std::move(*reset);
        }
        io_thread.join();
        EXPECT_TRUE(entered);
        return 0;
    }), 0);
}

TEST(AppDataGate, MarkDestructiveWakesParkedCallersWithRefusal)
{
    EXPECT_EQ(run_in_child([] {
        auto reset = begin_app_data_reset();
        std::string seen;
        std::thread io_thread([&] {
            auto io = begin_app_data_io();
            if (!io)
                seen = io.error().display();
        });
        std::this_thread::sleep_for(20ms);
        // Latches without any rename; the parked thread must wake with an error, or the join below
        // would hang.
        reset->mark_destructive_started();
        io_thread.join();
        EXPECT_EQ(seen, "app-data reset completed; process relaunch required");
        return 0;
    }), 0);
}

TEST(AppDataGate, EveryPhaseHasItsNameAndRefusalTexts)
{
    struct Case {
        AppDataUnavailable refusal;
        std::string_view display;
        std::string_view debug;
    };
    using P = ResetPhase;
    using R = AppDataUnavailable::Reason;
    // The reentrant row also carries a phase, but neither of its texts shows it.
    Case const cases[] = {
        { { R::Phase, P::Open }, "app-data I/O unavailable", "AppDataUnavailable { reason: Phase(Open) }" },
        { { R::Phase, P::Resetting }, "app-data reset is in progress", "AppDataUnavailable { reason: Phase(Resetting) }" },
        { { R::Phase, P::Latched }, "app-data reset completed; process relaunch required", "AppDataUnavailable { reason: Phase(Latched) }" },
        { { R::ReentrantReset, P::Resetting }, "cannot start app-data reset inside an active data operation",
            "AppDataUnavailable { reason: ReentrantReset }" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.refusal.display(), c.display) << c.debug;
        EXPECT_EQ(c.refusal.debug(), c.debug);
        EXPECT_EQ(c.refusal.to_error().message(), c.display);
    }
}
