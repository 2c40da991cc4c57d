// Routing of one tail transcription: the configured transport serves, and
// in-process Whisper takes over when the sidecar or the remote endpoint fails.
// One routing receipt is logged per request ("tail_provider_receipt").
//
//   auto payload = TRY(transcribe_selected_controlled(TailProviderId::Remote, request, pcm, control));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <palavo/base/error.h>
#include <palavo/config/runtime/config.h>
#include <palavo/stt_tail/contracts.h>
#include <palavo/stt_tail_providers/in_process.h>
#include <palavo/stt_tail_providers/remote.h>

namespace palavo::stt {

// Why the primary provider counts as failed.
enum class TailFailureCategory : std::uint8_t { Unavailable, RemoteRequest };
// "unavailable", "remote_request".
std::string_view as_str(TailFailureCategory category);

struct TailProviderReceipt {
    TailProviderId requested { TailProviderId::InProcess };
    TailProviderId served { TailProviderId::InProcess };
    bool fallback_used { false };
    std::optional<TailFailureCategory> primary_failure; // only when the fallback served
    std::uint64_t routing_elapsed_ms { 0 };
    TailRequestIdentity identity;

    bool operator==(TailProviderReceipt const&) const = default;
};

struct RoutedTailPayload {
    TailProviderPayload payload;
    TailProviderReceipt receipt;
};

// Stands for a transport that cannot serve: every transcription fails with
// "configured tail provider is unavailable".
class UnavailableTailProvider final : public TailProvider {
public:
    explicit UnavailableTailProvider(TailProviderId id)
        : m_id(id)
    {
    }
    TailProviderId provider_id() const override { return m_id; }
    Result<TailProviderPayload> transcribe(TailProviderRequest const& request, std::span<float const> pcm) override;

private:
    TailProviderId m_id;
};

// The in-process provider as a TailProvider, running under the caller's control.
class ControlledInProcess final : public TailProvider {
public:
    ControlledInProcess(InProcessTailProvider& provider, LocalExecutionControl const& control)
        : m_provider(provider)
        , m_control(control)
    {
    }
    TailProviderId provider_id() const override { return TailProviderId::InProcess; }
    Result<TailProviderPayload> transcribe(TailProviderRequest const& request, std::span<float const> pcm) override;

private:
    InProcessTailProvider& m_provider;
    LocalExecutionControl const& m_control;
};

// The primary serves; when it fails its error is dropped and the fallback
// serves. When both fail, the fallback's error carries "tail provider {} and
// fallback {} both failed (primary category {})".
Result<RoutedTailPayload> transcribe_with_fallback(TailProvider& primary, TailProvider& fallback,
    TailFailureCategory category, TailProviderRequest const& request, std::span<float const> pcm);

// What routing reaches. The defaults are the process's own: the configuration
// loaded anew per remote request, the in-process provider over the process
// slot, the process's sidecar supervisor, and remote providers with the
// default vendor services.
struct TailRouting {
    std::function<config::Config()> load_config;
    std::function<std::unique_ptr<TailProvider>(LocalExecutionControl const&)> in_process;
    std::function<TailProvider&()> sidecar;
    RemoteTailOptions remote;

    static TailRouting process_defaults();
};

// The entry point of the live session's tail jobs.
Result<TailProviderPayload> transcribe_selected_controlled(TailProviderId provider, TailProviderRequest const& request,
    std::span<float const> pcm, LocalExecutionControl const& control);
Result<TailProviderPayload> transcribe_selected_controlled(TailRouting const& routing, TailProviderId provider,
    TailProviderRequest const& request, std::span<float const> pcm, LocalExecutionControl const& control);

} // namespace palavo::stt
