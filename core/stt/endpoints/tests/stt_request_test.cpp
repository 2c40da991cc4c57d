#include <palavo/stt_endpoints/stt_request.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace palavo::stt {
namespace {

TEST(SttRequestTest, Pcm16WavHeaderAndSamples)
{
    std::vector<float> samples { 0.0f, 1.0f, -1.0f, 2.0f, 0.5f };
    auto wav = pcm16_wav(samples, 16000);
    ASSERT_TRUE(wav);
    ASSERT_EQ(wav->size(), 44u + 10u);
    EXPECT_EQ(wav->substr(0, 4), "RIFF");
    EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav->substr(36, 4), "data");
    auto sample = [&](std::size_t i) {
        auto lo = static_cast<unsigned char>((*wav)[44 + 2 * i]);
        auto hi = static_cast<unsigned char>((*wav)[45 + 2 * i]);
        return static_cast<std::int16_t>(lo | (hi << 8));
    };
    EXPECT_EQ(sample(0), 0);
    EXPECT_EQ(sample(1), 32767);
    EXPECT_EQ(sample(2), -32767);
    EXPECT_EQ(sample(3), 32767);
    EXPECT_EQ(sample(4), 16384);

    std::vector<float> bad { 0.0f, std::nanf("") };
    EXPECT_FALSE(pcm16_wav(bad, 16000));
    EXPECT_FALSE(pcm16_wav(samples, 0));
}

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
