/*
 * Checks which endpoints get the vocabulary label: none on the OpenAI host whatever its letter
 * case, none for text that does not parse as a URL, and "programming" for other hosts, local ones
 * included.
 */
#include <palavo/stt_endpoints/stt_request.h>

#include <gtest/gtest.h>

#include <vector>

namespace palavo::stt {
namespace {

TEST(SttRequestTest, VocabularyOnlyOffTheOpenAiHost)
{
    EXPECT_EQ(stt_vocabulary("https://api.openai.com/v1/audio/transcriptions"), std::nullopt);
    EXPECT_EQ(stt_vocabulary("https://API.OpenAI.com/v1"), std::nullopt);
    EXPECT_EQ(stt_vocabulary("http://127.0.0.1:8000/v1/audio/transcriptions"), "programming");
    EXPECT_EQ(stt_vocabulary("not a url"), std::nullopt);
    EXPECT_EQ(stt_vocabulary_form_part("https://stt.example.com/x"), (SttFormPart { "vocabulary", "programming" }));
}

} // namespace
} // namespace palavo::stt
