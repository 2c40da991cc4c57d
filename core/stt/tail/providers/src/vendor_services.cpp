#include <palavo/stt_tail_providers/vendor_services.h>

#include <palavo/base/text.h>
#include <palavo/speech/cloud_transcription.h>

namespace palavo::stt {

namespace {

// The remote tail provider asks what cloud file transcription answers: one
// model rule and one credential resolution for both.
class CloudSpeechVendorServices final : public SpeechVendorServices {
public:
    explicit CloudSpeechVendorServices(llm::speech::SpeechDeps deps)
        : m_deps(std::move(deps))
    {
    }

    std::optional<std::string> stt_model(std::string_view endpoint,
        std::optional<std::string> explicit_model) const override
    {
        return llm::speech::stt_model(endpoint, std::move(explicit_model));
    }

    boost::asio::awaitable<Result<std::string>> resolve_vendor_auth(SpeechVendor vendor,
        std::string configured_key) const override
    {
        auto const kind = vendor == SpeechVendor::OpenAi ? llm::ProviderKind::OpenAiResponses : llm::ProviderKind::XaiResponses;
        // A named argument: GCC 12 loses a conditional operator's temporary
        // passed straight into a co_await'ed call.
        std::optional<std::string> key;
        if (auto trimmed = trim(configured_key); !trimmed.empty())
            key = std::string(trimmed);
        auto auth = co_await llm::speech::resolve_vendor_auth(m_deps, kind, std::move(key));
        if (!auth)
            co_return err(ErrorKind::unavailable, "{}", auth.error().message());
        co_return std::move(auth->credential);
    }

private:
    llm::speech::SpeechDeps m_deps;
};

} // namespace

std::shared_ptr<SpeechVendorServices const> speech_vendor_services(llm::speech::SpeechDeps deps)
{
    return std::make_shared<CloudSpeechVendorServices const>(std::move(deps));
}

std::shared_ptr<SpeechVendorServices const> default_speech_vendor_services()
{
    static auto const services = speech_vendor_services({});
    return services;
}

} // namespace palavo::stt
