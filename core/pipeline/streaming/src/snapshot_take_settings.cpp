/*
 * Answers take settings from one shared, immutable runtime snapshot. The object shares ownership,
 * so the snapshot lives at least as long as it does.
 */
#include <palavo/streaming/snapshot_take_settings.h>

#include <palavo/config_snapshot/runtime_snapshot.h>

namespace palavo::streaming {

// The getters dereference the pointer unchecked, so it must not be null; snapshot_take_settings
// ensures this for objects it makes.
SnapshotTakeSettings::SnapshotTakeSettings(std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot)
    : m_snapshot(std::move(snapshot))
{
}

bool SnapshotTakeSettings::apple_live_enabled() const { return m_snapshot->apple_live_enabled(); }

bool SnapshotTakeSettings::seal_ledger_enabled() const { return m_snapshot->seal_ledger_enabled(); }

// The resolved configuration already carries the user's setting, clamped.
double SnapshotTakeSettings::light_plus_sentence_pause_sec() const { return m_snapshot->config.light_plus_sentence_pause_sec; }

config::FormattingPolicy SnapshotTakeSettings::formatting_policy() const { return m_snapshot->formatting_policy; }

Layer1Decision SnapshotTakeSettings::layer1_decision() const { return asr_session::layer1_decision(*m_snapshot); }

SnapshotHandle snapshot_take_settings(std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot)
{
    // A null snapshot becomes a null handle, which callers must test before use.
    if (!snapshot)
        return nullptr;
    return std::make_shared<SnapshotTakeSettings>(std::move(snapshot));
}

} // namespace palavo::streaming
