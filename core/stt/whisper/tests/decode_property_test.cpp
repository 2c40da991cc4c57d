// Real decodes of random models over noise and synthetic speech: whatever the
// network proposes, the generated tokens obey the timestamp rules.
#include "engine_fixture.h"

#include <cstring>
#include <random>

#include <gmock/gmock.h>

namespace palavo::whisper {
namespace {

using namespace test;

// The generator is seeded only from the argument, so the seed named in a failure message
// reproduces the same samples with the same standard library.
std::vector<float> noise(std::size_t samples, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> out(samples);
    for (auto& v : out)
        v = dist(rng);
    return out;
}

// 16 kHz mono float samples of espeak-ng speech.
std::vector<float> speech(std::string const& voice, std::string const& text)
{
    pt::TempDir dir;
    auto wav = dir / "speech.wav", raw = dir / "speech.f32";
    auto spoken = pt::run_process({ "espeak-ng", "-v", voice, "-w", wav.string(), text });
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After
    // a failed command the code runs on, and the length check in the test stops it if the English
    // samples are too few.
    EXPECT_EQ(spoken.status, 0) << spoken.err;
    // Raw output has no header, so the file is nothing but 4-byte floats and can be copied
    // straight into the vector.
    auto converted = pt::run_process({ "sox", wav.string(), "-r", "16000", "-c", "1", "-b", "32", "-e",
        "floating-point", "-t", "raw", raw.string() });
    EXPECT_EQ(converted.status, 0) << converted.err;
    auto bytes = pt::read_file(raw);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Checks the rules on a whole generated list; returns a description of the first breach.
std::string breach(std::vector<std::uint32_t> const& tokens, TimestampRange range, std::uint32_t eot,
    std::vector<std::uint32_t> const& spaces)
{
    // Both ends of the range are inclusive.
    auto is_ts = [&](std::uint32_t t) { return t >= range.begin && t <= range.end; };
    std::optional<std::uint32_t> last_ts;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto const t = tokens[i];
        if (t == eot)
            return fmt::format("end-of-text inside the list at {}", i);
        if (i == 0 && !is_ts(t))
            return "the first token is not a timestamp";
        if (i < 4 && std::find(spaces.begin(), spaces.end(), t) != spaces.end())
            return fmt::format("a space at step {}", i);
        // Starts at index 2 because the opening timestamp stands alone and text must be able to
        // follow it. With timestamps 10 to 12, { 10, 3, 11, 5 } is reported at index 3.
        if (i >= 2 && is_ts(tokens[i - 1]) && !is_ts(tokens[i - 2]) && !is_ts(t))
            return fmt::format("text at {} right after text and a timestamp", i);
        // At index 1 the lone opening timestamp already counts as a pair, so { 10, 10 } fails
        // there. Later a closing and an opening timestamp may touch: { 10, 3, 11, 11 } passes,
        // while a further 12 is reported at index 4.
        if (i >= 1 && is_ts(tokens[i - 1]) && (i == 1 || is_ts(tokens[i - 2])) && is_ts(t))
            return fmt::format("a third timestamp in a row at {}", i);
        if (is_ts(t)) {
            // Equal timestamps pass, since a segment may open at the moment the previous one
            // closed.
            if (last_ts && t < *last_ts)
                return fmt::format("timestamp {} after {} at {}", t, *last_ts, i);
            last_ts = t;
        }
    }
    return {};
}

TEST(DecodeProperty, RealDecodesOfRandomModelsObeyTheTimestampRules)
{
    auto const spoken_en = speech("en-us", "the quick brown fox jumps over the lazy dog");
    auto const spoken_pl = speech("pl", "dzień dobry, jak się masz");
    ASSERT_GT(spoken_en.size(), 16000u);
    std::size_t decodes = 0, with_text = 0;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        auto engine = load_engine(seed);
        auto const range = *engine.timestamp_range();
        auto const eot = id_of(engine, "<|endoftext|>");
        auto const spaces = MUST(engine.tokenizer().encode(" "));
        // Record every sequence the loop hands to the network, then rebuild the
        // generated list from the last one and the capture.
        std::vector<std::uint32_t> last_sequence;
        std::size_t prompt_len = 0;
        auto& model = engine.model();
        engine.seams().logits = [&](std::span<std::uint32_t const> tokens, Tensor const& audio,
                                    bool flush) -> Result<std::vector<float>> {
            // The length seen at a flush is taken as the prompt length, and a later flush replaces
            // it, so it stays paired with the latest sequence.
            if (flush)
                prompt_len = tokens.size();
            // Copied before the logits exist, so the token chosen from the final call is not in
            // the list rebuilt from this sequence.
            last_sequence.assign(tokens.begin(), tokens.end());
            // The hook only observes: the logits still come from the model's own decoder.
            auto logits = TRY(model.decoder().next_token_logits(tokens, 1, audio, flush));
            return std::move(logits.data);
        };
        engine.capture_for_alignment() = true;
        std::vector<std::pair<char const*, std::vector<float>>> inputs = {
            { "noise", noise(3 * 16000, unsigned(seed)) },
            { "english speech", spoken_en },
            { "polish speech", spoken_pl },
        };
        for (auto const& [name, samples] : inputs) {
            for (auto language : { std::optional<std::string_view> {}, std::optional<std::string_view> { "pl" } }) {
                auto raw = engine.transcribe_samples_16k_raw(samples, language, false, {});
                ASSERT_TRUE(raw) << raw.error().to_string();
                ++decodes;
                auto generated = engine.window_capture().tokens;
                if (generated.empty())
                    generated.assign(last_sequence.begin() + std::ptrdiff_t(prompt_len), last_sequence.end());
                else
                    ++with_text;
                EXPECT_EQ(breach(generated, range, eot, spaces), "") << "seed " << seed << ", " << name;
                // Checks that a ratio is present, not that it is nonzero; empty text gives 0.
                ASSERT_TRUE(raw->compression_ratio);
                if (raw->avg_logprob) {
                    EXPECT_TRUE(std::isfinite(*raw->avg_logprob));
                }
                for (auto const& segment : raw->segments) {
                    EXPECT_LE(segment.start_ts, segment.end_ts);
                    // Timestamps step by 0.02 s, so the last of the 1501 stands for 1500 × 0.02 =
                    // 30 s.
                    EXPECT_LE(segment.end_ts, 30.0f);
                }
            }
        }
    }
    // 12 seeds × 3 inputs × 2 language settings.
    EXPECT_EQ(decodes, 72u);
    // Random models mostly produce text; the rules must have been exercised.
    EXPECT_GT(with_text, 0u);
}

} // namespace
} // namespace palavo::whisper
