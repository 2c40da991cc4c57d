// Which Layer-1 refiner a take arms beside the platform recogniser, decided
// once per take before capture starts: none, local tail patches, an injected
// provider, or a cloud live session (over the gateway transport).
//
//   auto decision = layer1_decision(*snapshot);
//   decision.receipt_token(); // "cloud:armed_default:sidecar"
//   auto lane = RecorderLayer1Lane::open(std::move(decision), input);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <palavo/asr_session/cloud/gateway.h>
#include <palavo/asr_session/provider.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/stt_endpoints/tail_provider_id.h>

namespace palavo::asr_session {

using config::LocalTailPatchDisposition;

// "not_applicable", "armed_default", "armed_phase", "degraded_explicit_off", "degraded_invalid_override".
std::string_view as_token(LocalTailPatchDisposition const& disposition);

enum class TailPatchTransport : std::uint8_t { InProcess, Sidecar, Remote, Fake };
// "InProcess", "Sidecar", "Remote", "Fake".
std::string_view as_name(TailPatchTransport transport);
// Sidecar, Remote and Fake by their provider; anything else (or none) InProcess.
TailPatchTransport from_provider_token(std::optional<stt::TailProviderId> provider);

// Why a lane gave up its provider; "open_failed", "overflow", "disconnect", "sleep_wake", "stop_drain_incomplete".
enum class Layer1DegradeReason : std::uint8_t { open_failed = 0, overflow = 1, disconnect = 2, sleep_wake = 3, stop_drain_incomplete = 4 };
std::string_view as_token(Layer1DegradeReason reason);

class Layer1Decision {
public:
    struct Disarmed { };
    struct LocalTailPatch {
        LocalTailPatchDisposition disposition;
    };
    struct ArmedProvider {
        std::unique_ptr<AsrSessionProvider> provider;
    };
    struct Cloud {
        std::string endpoint; // the cloud refine endpoint
        std::unique_ptr<AsrSessionProvider> provider;
        LocalTailPatchDisposition disposition;
        TailPatchTransport transport { TailPatchTransport::InProcess };
    };
    using Refiner = std::variant<Disarmed, LocalTailPatch, ArmedProvider, Cloud>;

    Refiner refiner { Disarmed {} };
    std::string_view asr_mode { "apple_only" };
    std::string_view refiner_label { "off" };
    std::string_view reason { "apple_only" };
    std::string_view consent { "missing" };

    static Layer1Decision disarmed(std::string_view reason, std::string_view asr_mode = "apple_only", std::string_view consent = "missing");
    // Local tail patches with this disposition (the local-power decision, armed or not).
    static Layer1Decision local_tail_patch(LocalTailPatchDisposition disposition);

    bool is_armed() const;
    std::optional<LocalTailPatchDisposition> local_tail_patch_disposition() const;
    // "disarmed", "local_tail_patch:{disposition}", "armed_provider", "cloud:{disposition}:{transport}".
    std::string receipt_token() const;
    // The provider of ArmedProvider and Cloud, moved out (once).
    std::unique_ptr<AsrSessionProvider> take_provider();
};

// What the decision reads of a take's settings.
struct Layer1Inputs {
    config::Config config;
    config::UserSettings settings;
    LocalTailPatchDisposition local_tail_patch;
    std::optional<stt::TailProviderId> tail_provider;

    static Layer1Inputs of(config::RuntimeSettingsSnapshot const& snapshot);
};

// The decision of a take's settings. Never fails: a configuration problem is a
// disarmed decision with its reason. `transport` reaches the cloud gateway
// (tests point it at a loopback peer).
Layer1Decision layer1_decision(Layer1Inputs const& inputs, GatewayTransportOptions transport = {});
Layer1Decision layer1_decision(config::RuntimeSettingsSnapshot const& snapshot, GatewayTransportOptions transport = {});

// The fixed bounds of a take's cloud session.
CloudSessionLimits decision_cloud_limits();

} // namespace palavo::asr_session
