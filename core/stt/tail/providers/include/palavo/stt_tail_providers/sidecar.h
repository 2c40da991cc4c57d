// Tail transcription in the speech sidecar program: the client that sends one
// request per WebSocket connection, and the process-wide supervisor that
// starts the sidecar on first use, keeps it, and replaces it after a failed
// request.
//
//   auto& sidecar = SidecarSupervisor::process();
//   auto payload = TRY(sidecar.transcribe(request, pcm));
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <palavo/base/error.h>
#include <palavo/stt_tail/contracts.h>

namespace palavo::stt {

inline constexpr std::uint64_t sidecar_max_pcm_samples = 8'388'608;

struct SidecarSocketAddress {
    std::string ip; // numeric, without brackets
    std::uint16_t port = 0;
};

// Accepts only "ws://<loopback ip>:<port>/tail".
Result<SidecarSocketAddress> sidecar_socket_address(std::string_view endpoint);

// The PCM as the wire carries it (32-bit little-endian floats), after the
// checks that need no connection: `validate_pcm`, the size bound and finite
// samples.
Result<std::string> encode_sidecar_pcm(TailProviderRequest const& request, std::span<float const> pcm);

class SidecarTailProvider final : public TailProvider {
public:
    // Fails on an endpoint `sidecar_socket_address` refuses or a token
    // outside 32..=256 bytes.
    static Result<SidecarTailProvider> create(std::string endpoint, std::string token);

    TailProviderId provider_id() const override { return TailProviderId::Sidecar; }
    Result<TailProviderPayload> transcribe(TailProviderRequest const& request, std::span<float const> pcm) override;
    // One exchange with PCM already encoded by `encode_sidecar_pcm`.
    Result<TailProviderPayload> transcribe_encoded(TailProviderRequest const& request, std::string const& pcm);

private:
    SidecarTailProvider(std::string endpoint, std::string token)
        : m_endpoint(std::move(endpoint))
        , m_token(std::move(token))
    {
    }
    std::string m_endpoint;
    std::string m_token;
};

// How long a started sidecar has to report its address.
inline constexpr std::chrono::milliseconds sidecar_readiness_timeout { 2000 };

class SidecarSupervisor final : public TailProvider {
public:
    using ReadinessClock = std::function<std::chrono::steady_clock::time_point()>;
    // Tests on a loaded machine give a starting sidecar longer to report, and
    // tests of the time-out give the clock the readiness wait reads (the
    // steady clock when empty).
    explicit SidecarSupervisor(std::chrono::milliseconds readiness_timeout = sidecar_readiness_timeout, ReadinessClock clock = {});
    ~SidecarSupervisor() override;
    SidecarSupervisor(SidecarSupervisor const&) = delete;
    SidecarSupervisor& operator=(SidecarSupervisor const&) = delete;

    // The one supervisor of this process, never dropped.
    static SidecarSupervisor& process();

    TailProviderId provider_id() const override { return TailProviderId::Sidecar; }
    // Serialised: one request at a time reaches the sidecar. A refusal
    // before connecting keeps the sidecar; any later failure kills it so the
    // next request starts a fresh one.
    Result<TailProviderPayload> transcribe(TailProviderRequest const& request, std::span<float const> pcm) override;

    // The running sidecar's process id, if one is held.
    std::optional<pid_t> sidecar_pid() const;

private:
    struct Held;
    std::chrono::milliseconds m_readiness_timeout;
    ReadinessClock m_clock;
    mutable std::mutex m_mutex;
    std::unique_ptr<Held> m_held;
};

} // namespace palavo::stt
