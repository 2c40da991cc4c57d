#include <palavo/stt_endpoints/stt_request.h>

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace palavo::stt {
namespace {

TEST(SttRequestTest, VocabularyOnlyOffTheOpenAiHost)
{
    std::pair<char const*, std::optional<std::string_view>> const cases[] = {
        { "https://api.openai.com/v1/audio/transcriptions", std::nullopt },
        { "https://API.OpenAI.com/v1", std::nullopt },
        { "http://127.0.0.1:8000/v1/audio/transcriptions", "programming" },
        { "http://127.0.0.1:8080/v1", "programming" },
        { "http://[::1]:8080/v1", "programming" },
        { "https://example.com/stt", "programming" },
        { "not a url", std::nullopt },
    };
    for (auto const& [endpoint, hint] : cases)
        EXPECT_EQ(stt_vocabulary(endpoint), hint) << endpoint;
    EXPECT_EQ(stt_vocabulary_form_part("https://stt.example.com/x"), (SttFormPart { "vocabulary", "programming" }));
}

} // namespace
} // namespace palavo::stt
