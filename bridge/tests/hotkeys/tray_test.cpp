/*
 * Checks that tray status changes reach a listener as payloads with a kind, a tone and a running
 * generation number. Changes are published through process-wide calls and read back from a tray
 * object, either by its listener or by asking for the current status. The last test needs neither:
 * it converts snapshots directly.
 */
#include <gtest/gtest.h>

#include "hotkeys/tray.h"

namespace palavo::bridge {
namespace {

struct TrayRecordingTray final : TrayStatusListener {
    std::vector<PlTrayStatusPayload> payloads;
    void on_tray_status(PlTrayStatusPayload const& payload) override { payloads.push_back(payload); }
};

TEST(TrayStatus, DuplicatesAreCoalescedAndChangesNumbered)
{
    PalavoTrayStatus tray;
    auto listener = std::make_shared<TrayRecordingTray>();
    tray.set_listener(listener);
    // Registering replays the current status at once, so one payload is there before anything is
    // published.
    ASSERT_EQ(listener->payloads.size(), 1u);
    EXPECT_EQ(listener->payloads[0].generation, 0u) << "set_listener before any change";

    os::TrayStatusSnapshot error { .status = os::TrayStatus::Error };
    publish_tray_status(error);
    // The identical second snapshot adds no payload: one from registration, one for Error and one
    // for Idle make three.
    publish_tray_status(error);
    os::update_tray_status(os::TrayStatus::Idle);
    ASSERT_EQ(listener->payloads.size(), 3u);
    EXPECT_EQ(listener->payloads[1].kind, PlTrayStatusKind::Error);
    EXPECT_EQ(listener->payloads[1].tone, PlTrayStatusTone::Critical);
    EXPECT_EQ(listener->payloads[2].kind, PlTrayStatusKind::Idle);
    EXPECT_EQ(listener->payloads[2].tone, PlTrayStatusTone::Neutral);
    EXPECT_EQ(listener->payloads[2].generation, listener->payloads[1].generation + 1);
}

TEST(TrayStatus, AChangeWithoutListenerStillCounts)
{
    PalavoTrayStatus tray;
    // Measured against a starting value, so the check holds whatever number the counter already
    // has.
    auto before = tray.current_status().generation;
    os::update_tray_status(os::TrayStatus::Thinking);
    auto now = tray.current_status();
    EXPECT_EQ(now.generation, before + 1);
    EXPECT_EQ(now.kind, PlTrayStatusKind::Processing);
    EXPECT_EQ(now.tone, PlTrayStatusTone::Active);
    EXPECT_EQ(tray.current_status().generation, now.generation) << "reading never advances the counter";
}

TEST(TrayStatus, KindsAndTones)
{
    struct Case {
        os::TrayStatus status;
        PlTrayStatusKind kind;
        PlTrayStatusTone tone;
    } const cases[] = {
        { os::TrayStatus::Starting, PlTrayStatusKind::Starting, PlTrayStatusTone::Neutral },
        { os::TrayStatus::Listening, PlTrayStatusKind::Listening, PlTrayStatusTone::Active },
        { os::TrayStatus::Success, PlTrayStatusKind::Success, PlTrayStatusTone::Success },
        { os::TrayStatus::Thermal, PlTrayStatusKind::Thermal, PlTrayStatusTone::Warning },
        { os::TrayStatus::HotkeyConflict, PlTrayStatusKind::HotkeyConflict, PlTrayStatusTone::Warning },
    };
    for (auto const& c : cases) {
        // The converter does not number anything itself: the 5 passed in must come back as the
        // generation, next to the indicator mode.
        auto payload = payload_from_status({ .indicator_mode = os::BadgeMode::Assistive, .status = c.status }, 5);
        EXPECT_EQ(payload.kind, c.kind);
        EXPECT_EQ(payload.tone, c.tone);
        EXPECT_EQ(payload.indicator_mode, PlIndicatorMode::Assistive);
        EXPECT_EQ(payload.generation, 5u);
    }
}

} // namespace
} // namespace palavo::bridge
