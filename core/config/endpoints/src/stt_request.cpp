#include <palavo/stt_endpoints/stt_request.h>

#include <palavo/base/text.h>
#include <palavo/net/url.h>

namespace palavo::stt {

namespace {

constexpr std::string_view openai_api_host = "api.openai.com";

} // namespace

std::optional<std::string_view> stt_vocabulary(std::string_view endpoint)
{
    auto url = net::Url::parse(trim(endpoint));
    if (!url || !url->host || url->host->empty())
        return std::nullopt;
    if (iequals_ascii(*url->host, openai_api_host))
        return std::nullopt;
    return "programming";
}

std::optional<SttFormPart> stt_vocabulary_form_part(std::string_view endpoint)
{
    auto label = stt_vocabulary(endpoint);
    if (!label)
        return std::nullopt;
    return SttFormPart { "vocabulary", std::string(*label) };
}

} // namespace palavo::stt
