// The take settings of a session under test: every setting fixed, and the
// runtime snapshot the card is written from.
#pragma once

#include <memory>

#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/streaming/session_services.h>

namespace palavo::replay_card::test {

struct SnapshotSettings final : streaming::TakeSettings {
    std::shared_ptr<config::RuntimeSettingsSnapshot const> snapshot;
    bool apple_live_enabled() const override { return true; }
    bool seal_ledger_enabled() const override { return true; }
    double light_plus_sentence_pause_sec() const override { return 0.7; }
    config::FormattingPolicy formatting_policy() const override { return config::FormattingPolicy::Correction; }
    streaming::Layer1Decision layer1_decision() const override { return streaming::Layer1Decision::disarmed("apple_only"); }
    std::shared_ptr<config::RuntimeSettingsSnapshot const> runtime_snapshot() const override { return snapshot; }
};

} // namespace palavo::replay_card::test
