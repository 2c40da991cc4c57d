/*
 * Decodes with a test engine whose encoder and next-token scores can be swapped for lambdas
 * through seams(), so the token rules are checked against logits that would break them if the
 * rules were absent. plant() installs both swaps and returns shared state holding the prompt and
 * the number of decode steps; a test that needs its own encoder has to set it after that call. The
 * tests then transcribe silence and read the transcript, window_capture() or the captured log.
 * Loading, the once-per-process device choice, error texts and the encoder's log events are
 * checked as well.
 */
#include "engine_fixture.h"

#include <palavo/whisper/decode_rules.h>
#include <palavo/whisper/mel.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <zlib.h>

namespace palavo::whisper {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Step logits planted by a test: called with the step and the tokens generated so far.
using Plan = std::function<std::vector<float>(std::size_t step, std::span<std::uint32_t const> generated)>;

// Filled in by the planted logits lambda while the engine decodes. The test and the lambda share
// ownership, so a test may drop the returned pointer and the lambda still has its state.
struct Planted {
    // Decode steps asked for so far; the value before the increment is the step number that the
    // plan sees, so the first step is 0.
    std::size_t calls { 0 };
    std::vector<std::uint32_t> prompt;
};

// Replaces the encoder with a dummy and the logits with the plan.
std::shared_ptr<Planted> plant(LocalWhisperEngine& engine, Plan plan)
{
    // The state lives on the heap because the lambda is copied into the engine and outlasts this
    // call.
    auto state = std::make_shared<Planted>();
    auto const arch = engine.config();
    engine.seams().encoder = [arch](Tensor const&) -> Result<Tensor> { return dummy_audio(arch); };
    engine.seams().logits = [state, plan](std::span<std::uint32_t const> tokens, Tensor const&,
                                bool flush) -> Result<std::vector<float>> {
        // A flush call carries the whole prompt and nothing generated yet. Its length is
        // remembered so that later calls can cut the prompt off the front.
        if (flush)
            state->prompt.assign(tokens.begin(), tokens.end());
        // This relies on each call passing the prompt followed by the generated tokens. With a
        // prompt of 3 and 5 tokens passed, the plan sees the last 2.
        auto generated = tokens.subspan(state->prompt.size());
        return plan(state->calls++, generated);
    };
    return state;
}

std::vector<float> flat(LocalWhisperEngine const& engine, float value = 0.0f)
{
    // One score per vocabulary entry, so a test can index the result with a token id of this
    // engine.
    return std::vector<float>(engine.config().n_vocab, value);
}

// The length is in hundredths of a second and becomes samples at 16 kHz: 300 gives 300 * 160 =
// 48000 samples, which is 3 s.
std::vector<float> const& silence(std::size_t seconds_x100)
{
    // A std::map keeps references to its elements valid when others are inserted, so a buffer
    // handed out earlier survives later calls with other lengths.
    static std::map<std::size_t, std::vector<float>> cache;
    auto& samples = cache[seconds_x100];
    if (samples.empty())
        samples.assign(seconds_x100 * 160, 0.0f);
    return samples;
}

TEST(LocalWhisperEngine, LoadsABundleWithModelSafetensorsOnTheCpu)
{
    auto dir = timestamp_bundle();
    // With this name absent, a successful load can only have taken its weights from
    // model.safetensors.
    ASSERT_FALSE(std::filesystem::exists(dir / "weights.safetensors"));
    auto engine = LocalWhisperEngine::create(dir, 1);
    ASSERT_TRUE(engine) << engine.error().to_string();
    EXPECT_EQ(engine->device(), ComputeDevice::Cpu);
    EXPECT_EQ(cached_process_device(), ComputeDevice::Cpu);
    EXPECT_EQ(engine->alignment_heads(), (std::vector<std::pair<std::size_t, std::size_t>> { { 1, 0 }, { 1, 2 } }));
    ASSERT_TRUE(engine->timestamp_range());
    // The difference is 1500 although the range holds 1501 timestamp tokens, because `end` is
    // itself a timestamp.
    EXPECT_EQ(engine->timestamp_range()->end - engine->timestamp_range()->begin, 1500u);
    EXPECT_EQ(engine->params(), WhisperDecodeParams {});
    EXPECT_EQ(engine->identity(), (pipeline::EngineIdentity { pipeline::TranscriptionEngine::Whisper,
                                      pipeline::TranscriptionEngineMode::RuntimeFallback, true }));
    EXPECT_FALSE(engine->capture_for_alignment());
    EXPECT_TRUE(engine->window_capture().empty());
    EXPECT_EQ(engine->mel_filters().size(), 80u * 201u);
    EXPECT_EQ(engine->model().threads(), 1u);

    WhisperDecodeParams params;
    params.initial_prompt = "hello";
    params.temperature = 0.5f;
    params.emit_timestamps = false;
    auto with_params = LocalWhisperEngine::new_with_params(dir, params, 1);
    ASSERT_TRUE(with_params);
    EXPECT_EQ(with_params->params(), params);
}

// The process device is chosen once per process, so this runs in a fresh one.
TEST(LocalWhisperEngine, ChoosesTheDeviceOnceAndLogsItOnce)
{
    // Runs this same test binary again through /proc/self/exe, limited to one test. The
    // environment variable is what stops that test from skipping itself.
    auto result = pt::run_process({ "/proc/self/exe", "--gtest_filter=FreshProcess.TwoEnginesShareOneDevice" }, {},
        { "PALAVO_WHISPER_FRESH_PROCESS=1" });
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // The exit status alone proves too little: a skipped test also exits with 0. The count of
    // passed tests shows that the body really ran.
    EXPECT_THAT(result.out, HasSubstr("[  PASSED  ] 1 test"));
}

TEST(FreshProcess, TwoEnginesShareOneDevice)
{
    // In an ordinary run of the whole binary an earlier test may already have chosen the device,
    // and the check below that none is cached would fail.
    if (!std::getenv("PALAVO_WHISPER_FRESH_PROCESS"))
        GTEST_SKIP() << "runs in its own process";
    auto& log = captured_log();
    EXPECT_FALSE(cached_process_device());
    auto dir = timestamp_bundle();
    auto first = LocalWhisperEngine::create(dir, 1);
    auto second = LocalWhisperEngine::create(dir, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->device(), second->device());
    // The two counts separate the shared step from the repeated one: choosing the device is logged
    // once per process, using it once per engine.
    EXPECT_EQ(log.count("Whisper process device acquired once: Cpu"), 1u);
    EXPECT_EQ(log.count("LocalWhisperEngine using device: Cpu"), 2u);
    auto phases = log.lines_containing("whisper_cold_load_phases total=");
    ASSERT_EQ(phases.size(), 2u);
    // The `$` fixes the end of the line, so a field added after build_model would fail here, as
    // would times without exactly two decimals.
    std::regex const phases_pattern(
        R"(total=\d+\.\d\ds read=\d+\.\d\ds plain_tensors=\d+\.\d\ds build_model=\d+\.\d\ds$)");
    EXPECT_TRUE(std::regex_search(phases[0], phases_pattern)) << phases[0];
}

TEST(LocalWhisperEngine, MissingFilesNameWhatIsMissing)
{
    pt::TempDir dir;
    auto missing_config = LocalWhisperEngine::create(dir.path(), 1);
    ASSERT_FALSE(missing_config);
    EXPECT_EQ(missing_config.error().to_string(), "Whisper config not found at " + dir.path().string());

    // With the config in place the loader gets past its first check, so the next failure is about
    // the weights.
    std::filesystem::copy_file(timestamp_bundle() / "config.json", dir / "config.json");
    auto missing_weights = LocalWhisperEngine::create(dir.path(), 1);
    ASSERT_FALSE(missing_weights);
    EXPECT_EQ(missing_weights.error().to_string(),
        "Whisper weights not found (expected weights.safetensors or model.safetensors) in " + dir.path().string());

    // A FIFO where the weights belong is not a weights file.
    ASSERT_EQ(::mkfifo((dir / "model.safetensors").c_str(), 0600), 0);
    // A FIFO exists as a path, but opening it for reading blocks until a writer turns up. The
    // loader has to look at the file type first, or this call would hang instead of failing.
    auto fifo = LocalWhisperEngine::create(dir.path(), 1);
    ASSERT_FALSE(fifo);
    EXPECT_THAT(fifo.error().to_string(), HasSubstr("Whisper weights not found"));

    auto no_mel = load_engine_mel_filters(dir / "mel_filters.npz", 80);
    ASSERT_FALSE(no_mel);
    EXPECT_EQ(no_mel.error().to_string(), "mel_filters.npz not found at " + (dir / "mel_filters.npz").string()
            + ". Please download it from OpenAI assets.");
}

// A stored (uncompressed) zip archive with one member.
std::string single_member_zip(std::string const& name, std::string const& data)
{
    // The archive is a local header with the data, then the central directory, then the end
    // record. The central entry is collected in its own string because it repeats the name,
    // checksum and sizes but has to follow the data.
    std::string out, central;
    // Appends the low `bytes` bytes of the value, lowest first, as zip requires. 0x04034b50 in 4
    // bytes becomes 50 4b 03 04, the "PK" mark of a local header.
    auto put = [](std::string& s, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s.push_back(char((v >> (8 * i)) & 0xff));
    };
    auto crc = std::uint32_t(crc32(0, reinterpret_cast<Bytef const*>(data.data()), uInt(data.size())));
    put(out, 0x04034b50, 4);
    // Version needed 2.0, no flags, method 0 (stored), and time and date together as four zero
    // bytes.
    for (auto [v, n] : { std::pair { 20u, 2 }, { 0u, 2 }, { 0u, 2 }, { 0u, 4 } })
        put(out, v, n);
    put(out, crc, 4);
    // Compressed and uncompressed size, in that order; they are equal because stored data is kept
    // as it is.
    put(out, std::uint32_t(data.size()), 4);
    put(out, std::uint32_t(data.size()), 4);
    put(out, std::uint32_t(name.size()), 2);
    put(out, 0, 2);
    out += name + data;
    put(central, 0x02014b50, 4);
    // A central entry starts with one field more than the local header, the version that made the
    // archive; the rest follows as before.
    for (auto [v, n] : { std::pair { 20u, 2 }, { 20u, 2 }, { 0u, 2 }, { 0u, 2 }, { 0u, 4 } })
        put(central, v, n);
    put(central, crc, 4);
    put(central, std::uint32_t(data.size()), 4);
    put(central, std::uint32_t(data.size()), 4);
    put(central, std::uint32_t(name.size()), 2);
    // Extra field length, comment length, disk number and internal attributes, two bytes each.
    for (int i = 0; i < 4; ++i)
        put(central, 0, 2);
    // The external attributes, then the offset of the local header, which is 0 because the member
    // opens the archive.
    put(central, 0, 4);
    put(central, 0, 4);
    central += name;
    // Has to be read before the central directory is appended: the end record needs the position
    // where that directory starts, not where it ends.
    auto offset = std::uint32_t(out.size());
    out += central;
    put(out, 0x06054b50, 4);
    // Disk numbers are 0 for a single-file archive, and the entry count is given twice, for this
    // disk and in total.
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 1, 2);
    put(out, 1, 2);
    put(out, std::uint32_t(central.size()), 4);
    put(out, offset, 4);
    put(out, 0, 2);
    return out;
}

TEST(LocalWhisperEngine, AMelArchiveWithOnlyThe128BinFilterFailsNamingThe80BinOne)
{
    pt::TempDir dir;
    // The member's bytes are no valid npy array. The expected message therefore also shows that
    // the missing filter is found by name, before this member is parsed.
    pt::write_file(dir / "mel_filters.npz", single_member_zip("mel_128.npy", "not read"));
    auto loaded = load_engine_mel_filters(dir / "mel_filters.npz", 80);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "Failed to load mel filters: mel filter mel_80 not found in npz");
}

TEST(EngineRequest, RestoresThePromptAndEmptiesTheCacheOnErrorAndOnException)
{
    auto engine = load_engine();
    engine.params().initial_prompt = "old";
    auto& model = engine.model();
    // The real network for three steps, then a failure mid-decode.
    auto run = [&](bool throw_it) -> Result<RawTranscript> {
        // Constructed before the prompt changes, so what the guard puts back is "old". Its
        // destructor runs both on the error return and while an exception unwinds.
        EngineRequest request(engine);
        engine.params().initial_prompt = "new";
        std::size_t step = 0;
        engine.seams().logits = [&](std::span<std::uint32_t const> tokens, Tensor const& audio,
                                    bool flush) -> Result<std::vector<float>> {
            // Three real steps fill the decoder's cache first; a failure on the first step would
            // leave nothing to clean up.
            if (step++ < 3) {
                auto logits = TRY(model.decoder().next_token_logits(tokens, 1, audio, flush));
                return std::move(logits.data);
            }
            // Without this check the later test for an empty cache would also pass if the cache
            // had never been filled.
            EXPECT_GT(model.decoder().cached_len(), 0u);
            if (throw_it)
                throw std::runtime_error("decoder fault");
            return err("decoder fault");
        };
        return engine.transcribe_samples_16k_raw(silence(100), "en", false, {});
    };
    auto failed = run(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "decoder fault");
    EXPECT_EQ(engine.params().initial_prompt, "old");
    EXPECT_EQ(model.decoder().cached_len(), 0u);

    EXPECT_THROW(run(true), std::runtime_error);
    EXPECT_EQ(engine.params().initial_prompt, "old");
    EXPECT_EQ(model.decoder().cached_len(), 0u);
}

// One rule to test. The loop at the end of the test applies `params` to fresh defaults, plants
// what `plan` returns, decodes, and hands `check` the captured tokens and the transcript.
struct RuleCase {
    char const* name;
    std::function<void(WhisperDecodeParams&)> params;
    // A factory rather than a ready plan, since the logits need the engine's vocabulary size and
    // token ids.
    std::function<Plan(LocalWhisperEngine const&)> plan;
    std::function<void(LocalWhisperEngine const&, std::vector<std::uint32_t> const&, RawTranscript const&)> check;
};

TEST(WindowDecode, PlantedLogitsObeyTheTokenRules)
{
    auto engine = load_engine();
    auto const b = engine.timestamp_range()->begin;
    // Both ends count, which makes 1501 tokens. They stand 0.02 s apart, so b + 50 means 1.00 s.
    auto is_ts = [b](std::uint32_t t) { return t >= b && t <= b + 1500; };
    auto const eot = id_of(engine, "<|endoftext|>");
    auto const nospeech = id_of(engine, "<|nospeech|>");
    auto const space = MUST(engine.tokenizer().encode(" ")).at(0);
    auto const a = id_of(engine, "a"), c = id_of(engine, "c");
    auto keep = [](WhisperDecodeParams&) { };
    // A script: the favoured token of each step at logit 10 over a flat 0.
    auto script = [](std::vector<std::uint32_t> favoured) {
        return [favoured](LocalWhisperEngine const& e) -> Plan {
            return [&e, favoured](std::size_t step, std::span<std::uint32_t const>) {
                auto logits = flat(e);
                // Once the script is used up, end-of-text is favoured, so a rule that changes the
                // path cannot keep the decode running to its budget.
                logits[step < favoured.size() ? favoured[step] : id_of(e, "<|endoftext|>")] = 10;
                return logits;
            };
        };
    };
    // A script of favoured tokens at logit 10 for its first steps; `rest(e, step, logits)` sets the later ones.
    auto script_then = [](std::vector<std::uint32_t> favoured, auto rest) {
        return [favoured, rest](LocalWhisperEngine const& e) -> Plan {
            return [&e, favoured, rest](std::size_t step, std::span<std::uint32_t const>) {
                auto logits = flat(e);
                if (step < favoured.size())
                    logits[favoured[step]] = 10;
                else
                    rest(e, step, logits);
                return logits;
            };
        };
    };
    std::vector<RuleCase> cases = {
        { "first token is a timestamp", keep, script({ a, a, eot }),
            [&](auto const&, auto const& tokens, auto const&) { EXPECT_TRUE(is_ts(tokens.at(0))); } },
        { "end-of-text and no-speech never first, even without timestamps",
            [](WhisperDecodeParams& p) { p.emit_timestamps = false; },
            [&](LocalWhisperEngine const& e) -> Plan {
                return [&e, eot, nospeech, a](std::size_t step, std::span<std::uint32_t const>) {
                    auto logits = flat(e);
                    // At step 0 both special tokens outscore "a" by 30 to 5, so the first token
                    // can be another one only if both are barred. From step 1 on, end-of-text at
                    // 10 still beats "a".
                    logits[eot] = step == 0 ? 30 : 10;
                    logits[nospeech] = 30;
                    logits[a] = 5;
                    return logits;
                };
            },
            [&](auto const&, auto const& tokens, auto const&) {
                ASSERT_FALSE(tokens.empty());
                EXPECT_NE(tokens[0], eot);
                EXPECT_NE(tokens[0], nospeech);
            } },
        { "no space in the first four steps", [](WhisperDecodeParams& p) { p.emit_timestamps = false; },
            [&](LocalWhisperEngine const& e) -> Plan {
                return [&e, space, a](std::size_t step, std::span<std::uint32_t const>) {
                    auto logits = flat(e);
                    // The space would win each of the first five steps. Barred in steps 0 to 3 it
                    // loses to "a", wins step 4, and at step 5 end-of-text at 20 ends the decode,
                    // which gives the five expected tokens.
                    logits[space] = 10;
                    logits[a] = 5;
                    if (step >= 5)
                        logits[id_of(e, "<|endoftext|>")] = 20;
                    return logits;
                };
            },
            [&](auto const&, auto const& tokens, auto const&) {
                ASSERT_EQ(tokens.size(), 5u);
                EXPECT_EQ(tokens, (std::vector<std::uint32_t> { a, a, a, a, space }));
            } },
        { "after text and a timestamp only a timestamp or end-of-text", keep,
            script({ b, a, b + 50, c, c, eot }),
            [&](auto const&, auto const& tokens, auto const&) {
                ASSERT_GE(tokens.size(), 3u);
                // Step 3 favours "c" after a lone closing timestamp. Exactly three tokens means
                // that end-of-text was chosen there, since it is not captured; otherwise the
                // fourth has to be a timestamp.
                EXPECT_TRUE(tokens.size() == 3 || is_ts(tokens[3]));
            } },
        { "after two timestamps text", keep, script({ b, a, b + 50, b + 50, b + 100, eot }),
            [&](auto const&, auto const& tokens, auto const&) {
                ASSERT_GE(tokens.size(), 5u);
                EXPECT_EQ(tokens[3], b + 50); // a closing timestamp may repeat the opening one
                // Step 4 favours b + 100, a third timestamp in a row. It is later than the others,
                // so the pairing rule has to refuse it and not the rule on order.
                EXPECT_FALSE(is_ts(tokens[4]));
            } },
        { "timestamps never decrease", keep, script({ b + 50, a, b + 25, b + 10, eot }),
            [&](auto const&, auto const& tokens, auto const&) {
                // Zero lies below any timestamp id, so the first timestamp always passes.
                std::uint32_t last = 0;
                for (auto t : tokens)
                    if (is_ts(t)) {
                        EXPECT_GE(t, last);
                        last = t;
                    }
                // The favoured b + 25 (0.50 s) lies before the opening b + 50 (1.00 s), so
                // something else has to stand here.
                EXPECT_NE(tokens.at(2), b + 25);
            } },
        { "the timestamps' total probability forces a timestamp", keep,
            script_then({ b, a },
                [c](LocalWhisperEngine const& e, std::size_t step, std::vector<float>& logits) {
                    // No single timestamp beats "c", whose weight is e^5, about 148. Each
                    // timestamp at logit 0 weighs 1, so it takes their sum to win.
                    if (step == 2)
                        logits[c] = 5; // log(1501) ≈ 7.3 beats it
                    else
                        logits[id_of(e, "<|endoftext|>")] = 50;
                }),
            [&](auto const&, auto const& tokens, auto const&) {
                ASSERT_GE(tokens.size(), 3u);
                EXPECT_TRUE(is_ts(tokens[2]));
            } },
        { "all -inf chooses end-of-text and keeps the average finite", keep,
            script_then({ b, a, b + 50 },
                [](LocalWhisperEngine const&, std::size_t, std::vector<float>& logits) {
                    // A softmax over nothing but -inf has no finite result. The decoder has to end
                    // the text here and keep that step from turning the average into NaN.
                    logits.assign(logits.size(), minus_inf);
                }),
            [&](auto const&, auto const& tokens, RawTranscript const& raw) {
                EXPECT_EQ(tokens, (std::vector<std::uint32_t> { b, a, b + 50 }));
                ASSERT_TRUE(raw.avg_logprob);
                EXPECT_TRUE(std::isfinite(*raw.avg_logprob));
                EXPECT_EQ(raw.text, "a");
                ASSERT_EQ(raw.segments.size(), 1u);
                // The closing token b + 50 stands for 50 * 0.02 s = 1.0 s.
                EXPECT_EQ(raw.segments[0].end_ts, 1.0f);
            } },
    };
    for (auto const& rule : cases) {
        SCOPED_TRACE(rule.name);
        // One engine serves all cases, so parameters set by the case before have to be cleared
        // before this one applies its own.
        engine.params() = {};
        rule.params(engine.params());
        // Set before decoding: `check` reads its tokens from the capture.
        engine.capture_for_alignment() = true;
        plant(engine, rule.plan(engine));
        auto raw = engine.transcribe_samples_16k_raw(silence(300), std::nullopt, true, {});
        ASSERT_TRUE(raw) << raw.error().to_string();
        rule.check(engine, engine.window_capture().tokens, *raw);
    }
}

TEST(WindowDecode, TheBudgetStopsARunawayDecode)
{
    auto& log = captured_log();
    auto engine = load_engine();
    auto const a = id_of(engine, "a");
    // These lengths fit 20 tokens per second, rounded up, with a floor of 64: 1 s would give 20
    // and gets 64, 10 s gives 200, and 10.01 s gives 200.2 and gets 201.
    for (auto [hundredths, budget] : { std::pair<std::size_t, std::size_t> { 100, 64 }, { 1000, 200 }, { 1001, 201 } }) {
        log.clear();
        engine.capture_for_alignment() = true;
        // "a" wins each step and end-of-text is never favoured, so the budget is what stops this
        // decode.
        auto planted = plant(engine, [&](std::size_t, std::span<std::uint32_t const>) {
            auto logits = flat(engine);
            logits[a] = 10;
            return logits;
        });
        auto raw = engine.transcribe_samples_16k_raw(silence(hundredths), "en", false, {});
        ASSERT_TRUE(raw) << raw.error().to_string();
        EXPECT_EQ(engine.window_capture().tokens.size(), budget);
        EXPECT_EQ(planted->calls, budget);
        EXPECT_EQ(log.count(fmt::format("Runaway watchdog tripped: {} tokens for {:.2f}s audio (budget {})", budget,
                      double(hundredths) / 100.0, budget)),
            1u);
        // A long run of one token compresses well: logged, not rejected.
        EXPECT_EQ(log.count("High compression ratio"), 1u);
        // Hitting the budget is no error: what was decoded up to then is still returned.
        EXPECT_FALSE(raw->text.empty());
    }
}

TEST(WindowDecode, AnInitialPromptKeepsAtMost224TokensBeforeThePrompt)
{
    auto engine = load_engine();
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "zq ";
    auto ids = MUST(engine.tokenizer().encode(text));
    // The text has to exceed 224 tokens by a clear margin, or nothing would be cut off.
    ASSERT_GE(ids.size(), 300u);
    engine.params().initial_prompt = text;
    // With every score at -inf the decode ends at its first step; this test needs the prompt and
    // no output.
    auto planted = plant(engine, [&](std::size_t, std::span<std::uint32_t const>) { return flat(engine, minus_inf); });
    ASSERT_TRUE(engine.transcribe_samples_16k_raw(silence(100), std::nullopt, false, {}));
    auto const& prompt = planted->prompt;
    // The start-of-previous mark, 224 prompt tokens, then two closing tokens: 227 in all. No
    // language was given, so no language token stands between the last two.
    ASSERT_EQ(prompt.size(), 1u + 224u + 2u);
    EXPECT_EQ(prompt[0], id_of(engine, "<|startofprev|>"));
    EXPECT_TRUE(std::equal(prompt.begin() + 1, prompt.begin() + 225, ids.begin()));
    EXPECT_EQ(prompt[225], id_of(engine, "<|startoftranscript|>"));
    EXPECT_EQ(prompt[226], id_of(engine, "<|transcribe|>"));
}

TEST(WindowDecode, EmptyAudioFailsBeforeAnyModelWork)
{
    auto engine = load_engine();
    std::size_t encoder_calls = 0;
    auto planted = plant(engine, [&](std::size_t, std::span<std::uint32_t const>) { return flat(engine); });
    engine.seams().encoder = [&](Tensor const&) -> Result<Tensor> {
        ++encoder_calls;
        return dummy_audio(engine.config());
    };
    auto raw = engine.transcribe_samples_16k_raw({}, "en", false, {});
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().to_string(), "audio is empty");
    auto language = engine.detect_language_16k({});
    ASSERT_FALSE(language);
    EXPECT_EQ(language.error().to_string(), "audio is empty");
    // One count covers both calls above, transcription and language detection.
    EXPECT_EQ(encoder_calls, 0u);
    EXPECT_EQ(planted->calls, 0u);

    // A cancelled control stops before any work too.
    stt::LocalExecutionControl control;
    control.cancel();
    auto cancelled = engine.transcribe_samples_16k_raw(silence(100), "en", false, control);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), "local execution cancelled or drain deadline expired");
    EXPECT_EQ(encoder_calls, 0u);
}

TEST(WindowDecode, AGivenEncoderOutputSkipsTheEncoderAndCancelStopsBetweenSteps)
{
    auto engine = load_engine();
    std::size_t encoder_calls = 0;
    stt::LocalExecutionControl control;
    auto planted = plant(engine, [&](std::size_t step, std::span<std::uint32_t const>) {
        // Cancels from inside the third step. That step still returns its logits, and the decode
        // notices the cancellation before it asks for a fourth, hence three calls.
        if (step == 2)
            control.cancel();
        auto logits = flat(engine);
        logits[id_of(engine, "a")] = 10;
        return logits;
    });
    engine.seams().encoder = [&](Tensor const&) -> Result<Tensor> {
        ++encoder_calls;
        return dummy_audio(engine.config());
    };
    auto const audio = dummy_audio(engine.config());
    // The ready encoder output is passed by pointer; the samples still go along with it.
    auto raw = engine.transcribe_samples_16k_raw_with_encoder(silence(100), "en", false, control, &audio);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().to_string(), "local execution cancelled or drain deadline expired");
    EXPECT_EQ(encoder_calls, 0u);
    EXPECT_EQ(planted->calls, 3u);
}

TEST(WindowDecode, AWhitespaceOnlyDecodeKeepsNothing)
{
    auto engine = load_engine();
    auto const b = engine.timestamp_range()->begin;
    // The byte-level vocabulary writes byte 0x0a as the character U+010A, so this is the token of
    // a line feed.
    auto const newline = id_of(engine, "\u010a");
    auto const eot = id_of(engine, "<|endoftext|>");
    engine.capture_for_alignment() = true;
    plant(engine, [&](std::size_t step, std::span<std::uint32_t const>) {
        std::vector<std::uint32_t> const script = { b, newline, newline, b + 50, eot };
        auto logits = flat(engine);
        // The index stops at 4, so end-of-text stays favoured for any step past the script.
        logits[script[std::min<std::size_t>(step, 4)]] = 10;
        return logits;
    });
    auto raw = engine.transcribe_samples_16k_raw(silence(200), "en", false, {});
    ASSERT_TRUE(raw) << raw.error().to_string();
    EXPECT_EQ(raw->text, "");
    EXPECT_TRUE(raw->segments.empty());
    EXPECT_EQ(raw->compression_ratio, 0.0f);
    EXPECT_TRUE(raw->avg_logprob);
    // The capture was switched on and tokens were decoded, yet a window without visible text
    // leaves nothing to align.
    EXPECT_TRUE(engine.window_capture().empty());
}

TEST(LanguageDetection, TheHighestLanguageLogitWinsElseEnglish)
{
    auto engine = load_engine();
    auto const en = id_of(engine, "<|en|>"), pl = id_of(engine, "<|pl|>"), de = id_of(engine, "<|de|>");
    struct Case {
        std::vector<std::pair<std::uint32_t, float>> planted;
        // Zero keeps the whole vector; any other value cuts it to that many logits.
        std::size_t logit_count;
        std::string expected;
    };
    std::vector<Case> cases = {
        { { { pl, 5 }, { de, 3 } }, 0, "pl" },
        { { { de, 5 }, { pl, 5 } }, 0, "pl" }, // equal: the earlier candidate
        { { { en, 1 }, { de, 2 } }, 0, "de" },
        { {}, 16, "en" },                      // no candidate inside the logits
    };
    for (auto const& c : cases) {
        plant(engine, [&](std::size_t, std::span<std::uint32_t const>) {
            auto logits = flat(engine);
            for (auto [id, value] : c.planted)
                logits[id] = value;
            // The cut comes after the planting, because the language ids index the full-size
            // vector.
            if (c.logit_count)
                logits.resize(c.logit_count);
            return logits;
        });
        auto detected = engine.detect_language_16k(silence(100));
        ASSERT_TRUE(detected) << detected.error().to_string();
        EXPECT_EQ(*detected, c.expected);
    }
}

TEST(LanguageDetection, LongAudioIsJudgedOnItsFirstThirtySeconds)
{
    auto& log = captured_log();
    log.clear();
    auto engine = load_engine();
    std::size_t frames = 0;
    plant(engine, [&](std::size_t, std::span<std::uint32_t const>) { return flat(engine); });
    engine.seams().encoder = [&](Tensor const& mel) -> Result<Tensor> {
        // The third dimension of the mel tensor counts frames, which shows how much audio reached
        // the encoder.
        frames = mel.shape.at(2);
        return dummy_audio(engine.config());
    };
    stt::LocalExecutionControl control;
    // The sample range 1000 to 641000 spans 640000 samples, the 40 s given below, of which 600000
    // are reported as selected speech.
    control.set_observation(std::make_shared<stt::TailExecutionObservation const>(
        stt::TailExecutionObservation::make({ 3, { "session-a", 2, 1000, 641000 } }, 640000, 16000, 600000)));
    std::vector<float> forty_seconds(640000, 0.0f);
    ASSERT_TRUE(engine.detect_language_16k_controlled(forty_seconds, control));
    // 480000 samples are 30 s at 16 kHz, so the last 10 s of the input are left out.
    EXPECT_EQ(frames, mel_frame_count(480000));
    auto started = log.lines_containing("event=whisper_encoder_invocation_started");
    ASSERT_EQ(started.size(), 1u);
    // The durations follow from samples over rate: 640000 / 16000 = 40 s for the source, 600000 /
    // 16000 = 37.5 s selected and 480000 / 16000 = 30 s encoded.
    EXPECT_THAT(started[0], HasSubstr("encoder_stage=language_detection session_id=session-a capture_epoch=2 "
                                      "request_id=3 sample_start=1000 sample_end=641000 source_input_samples=640000 "
                                      "source_sample_rate_hz=16000 source_input_duration_ms=40000 "
                                      "vad_selected_samples=600000 vad_sample_rate_hz=16000 "
                                      "vad_selected_duration_ms=37500 encoder_input_samples=480000 "
                                      "encoder_input_sample_rate_hz=16000 encoder_input_duration_ms=30000"));
}

TEST(EncoderReceipt, EmitsFinishedExactlyOnceWithItsOutcome)
{
    auto& log = captured_log();
    auto engine = load_engine();
    plant(engine, [&](std::size_t, std::span<std::uint32_t const>) { return flat(engine); });
    stt::LocalExecutionControl observed;
    observed.set_observation(std::make_shared<stt::TailExecutionObservation const>(
        stt::TailExecutionObservation::make({ 1, { "s", 0, 0, 16000 } }, 16000, 16000, 16000)));
    enum class Stub { succeeds, fails, throws };
    struct Case {
        Stub stub;
        bool with_observation;
        char const* outcome;
    };
    // A returned error counts as "failure" and an exception as "aborted". The last case has no
    // observation and expects no event, even though its encoder throws.
    for (auto [stub, with_observation, outcome] : { Case { Stub::succeeds, true, "outcome=success" },
             Case { Stub::fails, true, "outcome=failure" }, Case { Stub::throws, true, "outcome=aborted" },
             Case { Stub::throws, false, nullptr } }) {
        log.clear();
        engine.seams().encoder = [&, stub](Tensor const&) -> Result<Tensor> {
            if (stub == Stub::throws)
                throw std::runtime_error("encoder fault");
            if (stub == Stub::fails)
                return err("encoder failed");
            return dummy_audio(engine.config());
        };
        // One branch is an object and the other a temporary, so the result is a temporary, a copy
        // in the observed case. Binding it to the reference keeps it alive to the end of this
        // round.
        auto const& control = with_observation ? observed : stt::LocalExecutionControl {};
        auto call = [&] { return engine.transcribe_samples_16k_raw(silence(100), "en", false, control); };
        if (stub == Stub::throws)
            EXPECT_THROW((void)call(), std::runtime_error);
        else
            EXPECT_EQ(call().has_value(), stub == Stub::succeeds);
        auto finished = log.lines_containing("event=whisper_encoder_invocation_finished");
        if (!outcome) {
            EXPECT_TRUE(finished.empty());
            EXPECT_EQ(log.count("whisper_encoder_invocation_started"), 0u);
            continue;
        }
        EXPECT_EQ(log.count("event=whisper_encoder_invocation_started"), 1u);
        // Exactly one: an exception must neither swallow the finished event nor cause a second
        // one.
        ASSERT_EQ(finished.size(), 1u) << outcome;
        EXPECT_THAT(finished[0], HasSubstr("encoder_stage=transcription"));
        EXPECT_THAT(finished[0], HasSubstr(outcome));
    }
}

TEST(LanguageDetection, AZeroSampleRateIsRefused)
{
    auto engine = load_engine();
    // The buffer is not empty, so the refusal can only be about the rate and not about missing
    // audio.
    std::vector<float> samples(1000, 0.0f);
    auto detected = engine.detect_language(samples, 0);
    ASSERT_FALSE(detected);
    EXPECT_EQ(detected.error().to_string(), "sample rate must be non-zero");
}

} // namespace
} // namespace palavo::whisper
