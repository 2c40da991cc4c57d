// A take's settings read from the runtime settings snapshot the recording
// controller captured for it. The Layer-1 decision is made fresh from the same
// snapshot on every call (its provider is the caller's to open).
//
//   auto settings = snapshot_take_settings(load_runtime_snapshot());
//   recorder.bind_session_authority(session_id, settings);
#pragma once

#include <memory>

#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

class SnapshotTakeSettings final : public TakeSettings {
public:
    // `snapshot` must not be null.
    explicit SnapshotTakeSettings(std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot);

    bool apple_live_enabled() const override;
    bool seal_ledger_enabled() const override;
    double light_plus_sentence_pause_sec() const override;
    config::FormattingPolicy formatting_policy() const override;
    Layer1Decision layer1_decision() const override;
    std::shared_ptr<config::RuntimeSettingsSnapshot const> runtime_snapshot() const override { return m_snapshot; }

private:
    std::shared_ptr<config::RuntimeSettingsSnapshot const> m_snapshot;
};

// None for a null snapshot.
SnapshotHandle snapshot_take_settings(std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot);

} // namespace palavo::streaming
