/*
 * Turns runtime settings into a Layer1Decision: which refiner a take gets, and short tokens that
 * explain the choice. `decide` walks a row of gates, from product mode and consent through
 * endpoint, key and connection to transport and session, and the first one that fails returns a
 * disarmed decision with its own reason. The provider built on the cloud path is owned by the
 * decision until `take_provider` moves it out, which the recorder's lane does when it opens.
 * `layer1_decision` wraps `decide` and writes the one log line.
 */
#include <palavo/asr_session/decision.h>

#include <fmt/format.h>

#include <palavo/asr_session/cloud/session.h>
#include <palavo/base/log.h>
#include <palavo/base/text.h>
#include <palavo/config/runtime/product_mode.h>

namespace palavo::asr_session {

namespace {
constexpr std::string_view log_target = "palavo::asr_session";
}

// There is no default label, so a compiler that checks enum switches can point out a new kind; the
// return after the switch serves only values outside the enumerators.
std::string_view as_token(LocalTailPatchDisposition const& disposition)
{
    using Kind = LocalTailPatchDisposition::Kind;
    switch (disposition.kind) {
    case Kind::NotApplicable: return "not_applicable";
    case Kind::ArmedDefault: return "armed_default";
    case Kind::ArmedPhase: return "armed_phase";
    case Kind::DegradedExplicitOff: return "degraded_explicit_off";
    case Kind::DegradedInvalidOverride: return "degraded_invalid_override";
    }
    return "not_applicable";
}

std::string_view as_name(TailPatchTransport transport)
{
    switch (transport) {
    case TailPatchTransport::InProcess: return "InProcess";
    case TailPatchTransport::Sidecar: return "Sidecar";
    case TailPatchTransport::Remote: return "Remote";
    case TailPatchTransport::Fake: return "Fake";
    }
    return "InProcess";
}

// An absent provider and an id without its own case both become InProcess, so the result alone
// does not tell them apart. `decide` therefore tests the optional again before it adds a tail
// patch to the label.
TailPatchTransport from_provider_token(std::optional<stt::TailProviderId> provider)
{
    if (!provider)
        return TailPatchTransport::InProcess;
    switch (*provider) {
    case stt::TailProviderId::Sidecar: return TailPatchTransport::Sidecar;
    case stt::TailProviderId::Remote: return TailPatchTransport::Remote;
    case stt::TailProviderId::Fake: return TailPatchTransport::Fake;
    default: return TailPatchTransport::InProcess;
    }
}

std::string_view as_token(Layer1DegradeReason reason)
{
    switch (reason) {
    case Layer1DegradeReason::open_failed: return "open_failed";
    case Layer1DegradeReason::overflow: return "overflow";
    case Layer1DegradeReason::disconnect: return "disconnect";
    case Layer1DegradeReason::sleep_wake: return "sleep_wake";
    case Layer1DegradeReason::stop_drain_incomplete: return "stop_drain_incomplete";
    }
    return "open_failed";
}

Layer1Decision Layer1Decision::disarmed(std::string_view reason, std::string_view asr_mode, std::string_view consent)
{
    Layer1Decision decision;
    decision.reason = reason;
    decision.asr_mode = asr_mode;
    decision.consent = consent;
    return decision;
}

// Unlike `decide`, this keeps the LocalTailPatch refiner even when the disposition is not armed.
// DegradedExplicitOff, for example, gives label `off`, reason `layered_off` and the receipt
// `local_tail_patch:degraded_explicit_off`. The consent field is left at its default.
Layer1Decision Layer1Decision::local_tail_patch(LocalTailPatchDisposition disposition)
{
    Layer1Decision decision;
    decision.refiner = LocalTailPatch { disposition };
    decision.asr_mode = "local_power";
    decision.refiner_label = disposition.is_armed() ? "local_tail_patch" : "off";
    decision.reason = disposition.is_armed() ? "local_tail_patch_armed"
        : disposition.kind == LocalTailPatchDisposition::Kind::DegradedInvalidOverride ? "layered_invalid"
                                                                                         : "layered_off";
    return decision;
}

// A local patch is armed by its disposition, the provider alternatives by their mere presence, so
// their answer stays true after `take_provider` has emptied them. A new alternative would fall
// into the last branch and count as armed.
bool Layer1Decision::is_armed() const
{
    return std::visit(
        [](auto const& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Disarmed>)
                return false;
            else if constexpr (std::is_same_v<T, LocalTailPatch>)
                return r.disposition.is_armed();
            else
                return true;
        },
        refiner);
}

std::optional<LocalTailPatchDisposition> Layer1Decision::local_tail_patch_disposition() const
{
    if (auto const* local = std::get_if<LocalTailPatch>(&refiner))
        return local->disposition;
    // Stricter than the local case above, which hands out its disposition even when degraded: a
    // cloud one counts only when armed.
    if (auto const* cloud = std::get_if<Cloud>(&refiner); cloud && cloud->disposition.is_armed())
        return cloud->disposition;
    return std::nullopt;
}

// A cloud decision with a Sidecar tail reads `cloud:armed_default:sidecar`; with no tail provider
// it reads `cloud:not_applicable:inprocess`, where the last part is just the fallback transport.
std::string Layer1Decision::receipt_token() const
{
    if (auto const* local = std::get_if<LocalTailPatch>(&refiner))
        return fmt::format("local_tail_patch:{}", as_token(local->disposition));
    if (std::holds_alternative<ArmedProvider>(refiner))
        return "armed_provider";
    if (auto const* cloud = std::get_if<Cloud>(&refiner))
        return fmt::format("cloud:{}:{}", as_token(cloud->disposition), ascii_lower(as_name(cloud->transport)));
    return "disarmed";
}

// Moves ownership out and leaves the alternative in place with a null pointer, so a second call
// returns null while `receipt_token` still names the same refiner.
std::unique_ptr<AsrSessionProvider> Layer1Decision::take_provider()
{
    if (auto* armed = std::get_if<ArmedProvider>(&refiner))
        return std::move(armed->provider);
    if (auto* cloud = std::get_if<Cloud>(&refiner))
        return std::move(cloud->provider);
    return nullptr;
}

// The bounds' own defaults: written once, beside the fields.
CloudSessionLimits decision_cloud_limits() { return {}; }

namespace {

// The order of the gates decides which reason is reported when several things are wrong: a missing
// consent hides a missing endpoint, and that hides a missing key.
Layer1Decision decide(Layer1Inputs const& snapshot, GatewayTransportOptions transport_options)
{
    auto resolution = config::resolved_asr_mode(snapshot.settings);
    std::string_view const mode = config::as_str(resolution.mode);
    std::string_view const consent = config::as_str(resolution.consent);

    if (resolution.mode == config::AsrProductMode::LocalPower) {
        auto disposition = snapshot.local_tail_patch;
        // This path builds no provider: a lane opened from this decision gets null from
        // `take_provider`.
        if (disposition.is_armed()) {
            Layer1Decision decision;
            decision.refiner = Layer1Decision::LocalTailPatch { disposition };
            decision.asr_mode = mode;
            decision.refiner_label = "local_tail_patch";
            decision.reason = "local_tail_patch_armed";
            decision.consent = consent;
            return decision;
        }
        bool invalid = disposition.kind == LocalTailPatchDisposition::Kind::DegradedInvalidOverride;
        return Layer1Decision::disarmed(invalid ? "layered_invalid" : "layered_off", mode, consent);
    }
    // LegacyImplied opens the cloud path just as Granted does; every other consent value ends in
    // the branch below.
    bool granted = resolution.consent == config::AudioEgressConsent::Granted
        || resolution.consent == config::AudioEgressConsent::LegacyImplied;
    if (resolution.mode != config::AsrProductMode::Cloud || !granted) {
        std::string_view reason = "apple_only";
        // The source is asked first, so a consent problem is named even if the resolved mode is
        // not Cloud. `apple_only` survives only when the mode is not Cloud and none of the three
        // sources applies.
        if (resolution.source == config::AsrModeSource::ConsentMissing)
            reason = "consent_missing";
        else if (resolution.source == config::AsrModeSource::ConsentDenied)
            reason = "consent_denied";
        else if (resolution.source == config::AsrModeSource::AsrModeInvalid)
            reason = "asr_mode_invalid";
        else if (resolution.mode == config::AsrProductMode::Cloud)
            reason = resolution.consent == config::AudioEgressConsent::Denied ? "consent_denied" : "consent_missing";
        return Layer1Decision::disarmed(reason, mode, consent);
    }

    auto const& config = snapshot.config;
    // A blank value counts as missing, so it never reaches the connection.
    if (!config.stt_live_endpoint || is_blank(*config.stt_live_endpoint))
        return Layer1Decision::disarmed("live_endpoint_missing", mode, consent);
    if (!config.stt_live_api_key || is_blank(*config.stt_live_api_key))
        return Layer1Decision::disarmed("live_key_missing", mode, consent);
    auto connection = GatewayConnection::make(*config.stt_live_endpoint, *config.stt_live_api_key);
    if (!connection)
        return Layer1Decision::disarmed("live_connection_invalid", mode, consent);
    // The transport and the session get the same bounds, and the recorder cuts its slices by
    // `max_push_samples` from the same function.
    auto limits = decision_cloud_limits();
    auto transport = GatewayWebSocketTransport::create(std::move(*connection), limits, std::move(transport_options));
    if (!transport)
        return Layer1Decision::disarmed("cloud_transport_invalid", mode, consent);
    auto session = LiveCloudAsrSession::create(std::move(*transport), limits);
    if (!session)
        return Layer1Decision::disarmed("cloud_provider_invalid", mode, consent);

    Layer1Decision decision;
    Layer1Decision::Cloud cloud;
    cloud.endpoint = config.cloud_refine_endpoint();
    cloud.provider = std::move(*session);
    cloud.transport = from_provider_token(snapshot.tail_provider);
    // The transport is InProcess without a tail provider too; the disposition is what separates
    // the two cases.
    cloud.disposition.kind = snapshot.tail_provider ? LocalTailPatchDisposition::Kind::ArmedDefault
                                                    : LocalTailPatchDisposition::Kind::NotApplicable;
    decision.refiner_label = "cloud_session";
    if (snapshot.tail_provider) {
        switch (cloud.transport) {
        case TailPatchTransport::InProcess: decision.refiner_label = "cloud_session+inprocess_tail_patch"; break;
        case TailPatchTransport::Sidecar: decision.refiner_label = "cloud_session+sidecar_tail_patch"; break;
        case TailPatchTransport::Remote: decision.refiner_label = "cloud_session+remote_tail_patch"; break;
        case TailPatchTransport::Fake: decision.refiner_label = "cloud_session+fake_tail_patch"; break;
        }
    }
    // Moved last, because the label above still reads `cloud.transport`.
    decision.refiner = std::move(cloud);
    decision.asr_mode = mode;
    decision.reason = "cloud_ready";
    decision.consent = consent;
    return decision;
}

} // namespace

Layer1Inputs Layer1Inputs::of(config::RuntimeSettingsSnapshot const& snapshot)
{
    return { snapshot.config, snapshot.settings, snapshot.local_tail_patch, snapshot.tail_provider };
}

Layer1Decision layer1_decision(config::RuntimeSettingsSnapshot const& snapshot, GatewayTransportOptions transport)
{
    // Only the overload below logs, so a decision made through here is still logged once.
    return layer1_decision(Layer1Inputs::of(snapshot), std::move(transport));
}

Layer1Decision layer1_decision(Layer1Inputs const& inputs, GatewayTransportOptions transport)
{
    auto decision = decide(inputs, std::move(transport));
    // Tokens only: the endpoint and the credential stay out of the line.
    log::info(log_target, "layer1_decision asr_mode={} refiner={} reason={} consent={}", decision.asr_mode, decision.refiner_label,
        decision.reason, decision.consent);
    return decision;
}

} // namespace palavo::asr_session
