#include <palavo/stt_tail_providers/vendor_services.h>

#include <palavo/base/text.h>
#include <palavo/llm/provider_registry.h>
#include <palavo/stt_endpoints/url.h>

namespace palavo::stt {

namespace {

class DefaultSpeechVendorServices final : public SpeechVendorServices {
public:
    std::optional<std::string> stt_model(std::string_view endpoint,
        std::optional<std::string> explicit_model) const override
    {
        if (explicit_model)
            return explicit_model;
        auto url = Url::parse(trim(endpoint));
        auto host = url ? url->host_or_empty() : std::string_view();
        if (iequals_ascii(host, llm::provider_kind::host(llm::ProviderKind::OpenAiResponses)))
            return std::string("gpt-4o-mini-transcribe");
        if (iequals_ascii(host, llm::provider_kind::host(llm::ProviderKind::XaiResponses)))
            return std::nullopt;
        return std::string("mlx-community/whisper-large-v3-mlx");
    }

    boost::asio::awaitable<Result<std::string>> resolve_vendor_auth(SpeechVendor vendor,
        std::string configured_key) const override
    {
        auto key = std::string(trim(configured_key));
        if (key.empty())
            co_return err(ErrorKind::unavailable, "no {} speech credential is configured",
                vendor == SpeechVendor::OpenAi ? "OpenAI" : "xAI");
        co_return key;
    }
};

} // namespace

std::shared_ptr<SpeechVendorServices const> default_speech_vendor_services()
{
    static auto const services = std::make_shared<DefaultSpeechVendorServices const>();
    return services;
}

} // namespace palavo::stt
