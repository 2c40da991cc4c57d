// The remote tail provider: one window uploaded as a 16-bit WAV file in a
// multipart form to an endpoint of the common audio-transcriptions shape, the
// JSON reply turned into a payload on the capture clock. One HTTP client per
// request; redirects are never followed; the reply is bounded to 1 MiB.
//
//   auto provider = TRY(RemoteTailProvider::create("http://127.0.0.1:8000/v1/audio/transcriptions", ""));
//   auto payload = TRY(provider.transcribe(request, pcm));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/stt_tail/contracts.h>
#include <palavo/stt_tail_providers/vendor_services.h>

namespace palavo::stt {

inline constexpr std::size_t remote_tail_body_budget = 1048576;

struct RemoteTailOptions {
    // The default services when empty.
    std::shared_ptr<SpeechVendorServices const> vendor;
    // Loopback redirection and extra trust for tests; empty in production.
    llm::client::HttpTestOptions http_test;
};

class RemoteTailProvider final : public TailProvider {
public:
    // Checks the endpoint as a file-lane endpoint and that a key is given
    // where one is needed: "STT_FILE_API_KEY is required for remote tail
    // provider" unless the endpoint is loopback or a built-in vendor's.
    static Result<RemoteTailProvider> create(std::string endpoint, std::string key, RemoteTailOptions options = {});

    TailProviderId provider_id() const override { return TailProviderId::Remote; }
    Result<TailProviderPayload> transcribe(TailProviderRequest const& request, std::span<float const> pcm) override;

private:
    RemoteTailProvider(std::string endpoint, std::string key, RemoteTailOptions options)
        : m_endpoint(std::move(endpoint))
        , m_key(std::move(key))
        , m_options(std::move(options))
    {
    }
    std::string m_endpoint;
    std::string m_key;
    RemoteTailOptions m_options;
};

// The latest time a word may end: the sent window, or the reply's duration
// when that is shorter. The label says which: "sent_window",
// "response_duration" or "min".
std::pair<double, std::string_view> remote_word_time_bound(std::optional<double> duration,
    TailProviderRequest const& request);

// The capture sample at `seconds` into the window, within the request range.
std::uint64_t remote_sample_at(TailProviderRequest const& request, double seconds);

} // namespace palavo::stt
