/*
 * Runs one tail transcription with the provider that is asked for, and with at most one fallback.
 * The in-process engine runs alone; the sidecar and the remote endpoint are tried first, with the
 * in-process engine behind them. A routed result pairs the payload with a receipt of who was
 * asked, who served and why the first one failed. The receipt is logged and the payload returned.
 * The caller's control is checked before a provider is chosen and again before the result is
 * handed out.
 */
#include <palavo/stt_tail_providers/selection.h>
#include <palavo/stt_tail_providers/sidecar.h>

#include <chrono>
#include <limits>

#include <palavo/base/log.h>

namespace palavo::stt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "palavo::stt::tail_selection";
// Used when the configuration yields neither a cloud refine nor a lane; being on this machine, it
// is the last choice that needs no setup of an endpoint.
constexpr std::string_view default_remote_endpoint = "http://127.0.0.1:8000/v1/audio/transcriptions";

std::uint64_t routing_ms(Clock::time_point since)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

std::string optional_text(std::optional<float> value) { return value ? fmt::format("{}", *value) : "none"; }

void log_receipt(TailProviderReceipt const& receipt, TailProviderPayload const& payload)
{
    auto const& range = receipt.identity.range;
    log::info(log_target,
        "tail_provider_receipt: requested_provider={} served_provider={} fallback_used={} primary_failure={} "
        "request_id={} capture_epoch={} sample_start={} sample_end={} segment_count={} segment_grain={} "
        "evidence_source={} timing_quality={} avg_logprob={} provider_elapsed_ms={} routing_elapsed_ms={}",
        tail_provider_id::as_str(receipt.requested), tail_provider_id::as_str(receipt.served), receipt.fallback_used,
        receipt.primary_failure ? as_str(*receipt.primary_failure) : "absent", receipt.identity.request_id,
        range.capture_epoch, range.sample_start, range.sample_end, payload.segments.size(),
        as_str(payload.evidence.segment_grain), as_str(payload.evidence.source),
        as_str(payload.evidence.timing_quality), optional_text(payload.avg_logprob), payload.elapsed_ms,
        receipt.routing_elapsed_ms);
}

// The remote branch: the provider built from a freshly loaded configuration,
// falling back in process; a cloud refine refusal returns at once.
Result<RoutedTailPayload> route_remote(TailRouting const& routing, TailProviderRequest const& request,
    std::span<float const> pcm, TailProvider& fallback)
{
    auto config = routing.load_config();
    std::string endpoint;
    std::string key;
    // The sources are tried in order: cloud refine, then the speech lane, then the default
    // endpoint. NotSelected is the one refusal that moves on to the lane; any other ends the call
    // without trying the in-process engine.
    if (auto refine = config.cloud_tail_refine()) {
        endpoint = refine->endpoint;
        key = refine->credential;
    } else if (refine.error() != config::CloudRefineRefusal::NotSelected) {
        return std::unexpected(config::to_error(refine.error()));
    } else if (auto lane = config.stt_lane(false)) {
        endpoint = lane->endpoint;
        // A lane without a key is passed on as it is; the provider's creation refuses it if the
        // endpoint needs one.
        key = lane->key.value_or("");
    } else {
        endpoint = default_remote_endpoint;
    }
    auto remote = RemoteTailProvider::create(std::move(endpoint), std::move(key), routing.remote);
    if (remote)
        return transcribe_with_fallback(*remote, fallback, TailFailureCategory::RemoteRequest, request, pcm);
    log::debug(log_target, "remote tail provider could not be built: {}", remote.error());
    // Fails at once when called, so a provider that could not be built takes the same path as a
    // failed request: the fallback runs and the receipt still names Remote as requested.
    UnavailableTailProvider unavailable(TailProviderId::Remote);
    return transcribe_with_fallback(unavailable, fallback, TailFailureCategory::RemoteRequest, request, pcm);
}

} // namespace

std::string_view as_str(TailFailureCategory category)
{
    return category == TailFailureCategory::RemoteRequest ? "remote_request" : "unavailable";
}

Result<TailProviderPayload> UnavailableTailProvider::transcribe(TailProviderRequest const&, std::span<float const>)
{
    return err(ErrorKind::unavailable, "configured tail provider is unavailable");
}

// Carries the caller's control through the TailProvider interface, whose transcribe has no
// parameter for it. This way the in-process run obeys the control as a fallback too.
Result<TailProviderPayload> ControlledInProcess::transcribe(TailProviderRequest const& request,
    std::span<float const> pcm)
{
    return m_provider.transcribe_controlled(request, pcm, m_control);
}

// The category is chosen by the caller and stands for any failure of the primary, whose own error
// is not kept. The served provider is read from the payload, not from the provider that was
// called.
Result<RoutedTailPayload> transcribe_with_fallback(TailProvider& primary, TailProvider& fallback,
    TailFailureCategory category, TailProviderRequest const& request, std::span<float const> pcm)
{
    auto const started = Clock::now();
    auto const requested = primary.provider_id();
    if (auto payload = primary.transcribe(request, pcm)) {
        TailProviderReceipt receipt { requested, payload->provider_id, false, std::nullopt, routing_ms(started),
            request.identity };
        return RoutedTailPayload { std::move(*payload), receipt };
    }
    // The fallback starts over with the same request and samples. The receipt's routing time
    // therefore includes the failed first attempt, while the payload has its own elapsed time.
    auto payload = fallback.transcribe(request, pcm);
    if (!payload)
        return std::unexpected(std::move(payload).error().context(
            fmt::format("tail provider {} and fallback {} both failed (primary category {})",
                tail_provider_id::as_str(requested), tail_provider_id::as_str(fallback.provider_id()),
                as_str(category))));
    log::debug(log_target, "tail provider yielded to fallback: requested_provider={} primary_failure={}",
        tail_provider_id::as_str(requested), as_str(category));
    TailProviderReceipt receipt { requested, payload->provider_id, true, category, routing_ms(started),
        request.identity };
    return RoutedTailPayload { std::move(*payload), receipt };
}

// Each in-process call gets a new wrapper for its control around the one shared provider, and the
// sidecar is the shared supervisor, returned by reference.
TailRouting TailRouting::process_defaults()
{
    TailRouting routing;
    routing.load_config = [] { return config::Config::load(); };
    routing.in_process = [](LocalExecutionControl const& control) -> std::unique_ptr<TailProvider> {
        return std::make_unique<ControlledInProcess>(InProcessTailProvider::process(), control);
    };
    routing.sidecar = []() -> TailProvider& { return SidecarSupervisor::process(); };
    return routing;
}

Result<TailProviderPayload> transcribe_selected_controlled(TailProviderId provider, TailProviderRequest const& request,
    std::span<float const> pcm, LocalExecutionControl const& control)
{
    // Only the set of functions is kept between calls; the configuration is still loaded anew for
    // each remote call.
    static TailRouting const routing = TailRouting::process_defaults();
    return transcribe_selected_controlled(routing, provider, request, pcm, control);
}

Result<TailProviderPayload> transcribe_selected_controlled(TailRouting const& routing, TailProviderId provider,
    TailProviderRequest const& request, std::span<float const> pcm, LocalExecutionControl const& control)
{
    // A control that has already stopped ends the call before any provider is built.
    TRY(control.check());
    RoutedTailPayload routed;
    switch (provider) {
    // There is nothing to fall back to here, so the provider's error is returned unchanged.
    case TailProviderId::InProcess: {
        auto const started = Clock::now();
        auto in_process = routing.in_process(control);
        auto payload = TRY(in_process->transcribe(request, pcm));
        routed.receipt = { TailProviderId::InProcess, TailProviderId::InProcess, false, std::nullopt,
            routing_ms(started), request.identity };
        routed.payload = std::move(payload);
        break;
    }
    case TailProviderId::Sidecar: {
        // Built before the sidecar is tried and kept in this scope, because
        // transcribe_with_fallback only holds references.
        auto in_process = routing.in_process(control);
        routed = TRY(transcribe_with_fallback(routing.sidecar(), *in_process, TailFailureCategory::Unavailable,
            request, pcm));
        break;
    }
    case TailProviderId::Remote: {
        auto in_process = routing.in_process(control);
        routed = TRY(route_remote(routing, request, pcm, *in_process));
        break;
    }
    case TailProviderId::Fake:
    case TailProviderId::AppleDictation:
        // The configuration never names these; they are injected directly.
        return err(ErrorKind::invalid_argument, "tail provider {} cannot be selected", tail_provider_id::as_str(provider));
    }
    // A result that arrives after the control has stopped is dropped, and no receipt is logged for
    // it.
    TRY(control.check());
    log_receipt(routed.receipt, routed.payload);
    // A member is not moved on return by itself; without the explicit move the payload would be
    // copied.
    return std::move(routed.payload);
}

} // namespace palavo::stt
