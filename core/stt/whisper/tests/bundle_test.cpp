/*
 * Checks how a Whisper model folder is read and refused: the config limits, tensor names and
 * shapes, the tokenizer's required tokens, the mel filter file and the cache of earlier verdicts.
 * Most tests start from something valid, either a generated config or a whole random bundle in a
 * temporary folder, spoil one thing and compare the error text. Those texts are therefore part of
 * what is held fixed here, down to the order in which checks run, since an input with one fault
 * must be reported for that fault. Tests that need the mel filter reference file are skipped when
 * it is absent.
 */
#include <palavo/testing/testing.h>
#include <palavo/whisper/bundle.h>
#include <palavo/whisper_weights/safetensors.h>

#include "bundle_gen.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::whisper {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
namespace pt = palavo::testing;

// A valid config to spoil: a test that changes one key knows that an error comes from that key.
json base_config()
{
    return json::parse(bundle_gen::config_json(bundle_gen::tiny_architecture()));
}

TEST(WhisperConfig, ChecksEveryLimitWithItsMessage)
{
    struct Case {
        char const* key;
        json value;
        char const* message; // empty: accepted
    };
    // Limits are tried on both sides where they matter: 51866 tokens pass and 51867 do not.
    // 4294967296 is one more than a 32-bit id can hold and has a message of its own, ahead of the
    // vocabulary limit. A null `quantization` counts as absent, while an empty object is already
    // refused.
    std::vector<Case> cases = {
        { "quantization", nullptr, "" },
        { "quantization", json::object(), "quantized Whisper config is unsupported" },
        { "quantization_config", json { { "bits", 4 } }, "quantized Whisper config is unsupported" },
        { "n_vocab", 51866, "" },
        { "n_vocab", 51867, "Whisper config src exceeds the supported Whisper vocabulary of 51866 tokens" },
        { "n_vocab", 4294967296ull, "Whisper config src requires n_vocab to fit tokenizer u32 IDs" },
        { "n_vocab", 0, "Whisper config src requires a positive integer n_vocab" },
        { "n_vocab", -3, "Whisper config src requires a positive integer n_vocab" },
        { "n_vocab", "12", "Whisper config src requires a positive integer n_vocab" },
        { "n_text_ctx", 448, "" },
        { "n_text_ctx", 449, "Whisper config src requires n_text_ctx in 5..=448 for the supported decoder context" },
        { "n_text_ctx", 4, "Whisper config src requires n_text_ctx in 5..=448 for the supported decoder context" },
        { "n_text_layer", 65, "Whisper config src exceeds the resource limit of 64 encoder or decoder layers" },
        { "n_mels", 128, "" },
        { "n_mels", 100, "Whisper config src requires n_mels to be 80 or 128" },
        { "n_audio_ctx", 1499, "Whisper config src requires n_audio_ctx=1500 for the supported 30-second runtime window" },
        { "n_text_state", 512, "Whisper config src requires n_audio_state to equal n_text_state" },
        { "n_audio_head", 5, "Whisper config src requires n_audio_state divisible by n_audio_head" },
        { "n_text_head", 7, "Whisper config src requires n_text_state divisible by n_text_head" },
    };
    for (auto const& c : cases) {
        // Parsed anew for each case, so no earlier change is carried along.
        auto config = base_config();
        config[c.key] = c.value;
        auto result = parse_whisper_config(config.dump(), "src");
        if (std::string_view(c.message).empty()) {
            // The streamed text is evaluated only when the expectation fails, so `error()` is not
            // called on a good result.
            EXPECT_TRUE(result) << c.key << "=" << c.value.dump() << ": " << result.error().to_string();
        } else {
            ASSERT_FALSE(result) << c.key << "=" << c.value.dump();
            EXPECT_EQ(result.error().to_string(), c.message) << c.key << "=" << c.value.dump();
        }
    }
    for (auto [width, message] : std::vector<std::pair<int, std::string>> {
             { 1280, "" },
             { 1282, "Whisper config src exceeds the supported Whisper state width of 1280" },
             { 3, "Whisper config src requires an even n_audio_state of at least 4" },
             { 2, "Whisper config src requires an even n_audio_state of at least 4" } }) {
        // Both state widths change together, or the check that they are equal would answer first.
        // One head divides every width, so only the limits on the width are left to fail: 1282 is
        // too wide, 3 is odd, 2 is even but below 4.
        auto config = base_config();
        config["n_audio_state"] = width;
        config["n_text_state"] = width;
        config["n_audio_head"] = 1;
        config["n_text_head"] = 1;
        auto result = parse_whisper_config(config.dump(), "src");
        // An accepted config is turned into the empty string, so one comparison serves both
        // outcomes.
        EXPECT_EQ(result ? std::string() : result.error().to_string(), message) << width;
    }
    EXPECT_EQ(parse_whisper_config("[]", "src").error().to_string(), "Whisper config must be a JSON object: src");
    // The JSON library's own words follow the prefix, so only the prefix is compared.
    EXPECT_THAT(parse_whisper_config("{", "src").error().to_string(), HasSubstr("parse Whisper config src: "));
    auto arch = parse_whisper_config(base_config().dump(), "src");
    ASSERT_TRUE(arch);
    // Writing an architecture to JSON and reading it back must lose nothing.
    EXPECT_EQ(*arch, bundle_gen::tiny_architecture());
}

TEST(WhisperConfig, ReadsWithBounds)
{
    pt::TempDir dir;
    auto big = dir / "config.json";
    // One byte over the limit. The file holds only spaces and is no JSON either, so the expected
    // message also shows that the size is checked before parsing.
    pt::write_file(big, std::string(config_read_limit + 1, ' '));
    EXPECT_EQ(load_whisper_architecture(big).error().to_string(),
        fmt::format("Whisper config {} size 1048577 exceeds the 1048576-byte limit", big.string()));
    EXPECT_EQ(load_whisper_architecture(dir.path()).error().to_string(),
        fmt::format("Whisper config {} is not a regular file", dir.path().string()));
    auto missing = load_whisper_architecture(dir / "absent.json");
    EXPECT_THAT(missing.error().to_string(), HasSubstr("open Whisper config " + (dir / "absent.json").string()));
    auto latin1 = dir / "latin1.json";
    // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it, so the text is not
    // valid UTF-8.
    pt::write_file(latin1, "{\"n\xe9\": 1}");
    EXPECT_EQ(load_whisper_architecture(latin1).error().to_string(),
        fmt::format("Whisper config {} is not UTF-8", latin1.string()));
}

TEST(WhisperTensorNames, MapToRuntimeNames)
{
    // Pairs of stored and runtime name. `attn` must be told from `cross_attn`, and `mlp_ln` from
    // `mlp1`, though one name contains or resembles the other. The last row already has the
    // `model.` prefix and must not get a second one; only `biases` changes.
    std::vector<std::pair<std::string, std::string>> cases = {
        { "decoder.blocks.3.cross_attn.key.weight", "model.decoder.layers.3.encoder_attn.k_proj.weight" },
        { "encoder.blocks.0.attn.query.bias", "model.encoder.layers.0.self_attn.q_proj.bias" },
        { "encoder.blocks.1.attn.out.weight", "model.encoder.layers.1.self_attn.out_proj.weight" },
        { "decoder.blocks.0.cross_attn_ln.weight", "model.decoder.layers.0.encoder_attn_layer_norm.weight" },
        { "decoder.blocks.0.attn_ln.bias", "model.decoder.layers.0.self_attn_layer_norm.bias" },
        { "encoder.blocks.0.mlp1.weight", "model.encoder.layers.0.fc1.weight" },
        { "encoder.blocks.0.mlp_ln.weight", "model.encoder.layers.0.final_layer_norm.weight" },
        { "encoder.ln_post.bias", "model.encoder.layer_norm.bias" },
        { "decoder.ln.weight", "model.decoder.layer_norm.weight" },
        { "decoder.token_embedding.weight", "model.decoder.embed_tokens.weight" },
        { "decoder.positional_embedding", "model.decoder.embed_positions.weight" },
        { "encoder.conv1.weight", "model.encoder.conv1.weight" },
        { "model.encoder.conv1.biases", "model.encoder.conv1.bias" },
    };
    for (auto const& [stored, runtime] : cases)
        EXPECT_EQ(map_whisper_tensor_name(stored), runtime) << stored;
}

// Writes a weights file holding exactly `shapes` (zero-filled f16).
void write_weights(fs::path const& path, TensorShapes const& shapes, std::vector<std::int64_t> heads = {},
    std::vector<std::uint64_t> heads_shape = {})
{
    std::vector<weights::TensorToWrite> tensors;
    for (auto const& [name, shape] : shapes) {
        // Starting at 1 makes an empty shape one element. An f16 value takes two bytes, so [384,
        // 64] is 24576 values and 49152 bytes.
        std::uint64_t count = 1;
        for (auto d : shape)
            count *= d;
        tensors.push_back({ name, weights::DType::f16, shape, std::string(count * 2, '\0') });
    }
    // The shape decides whether the tensor is written, not the values: a shape of [0, 2] with no
    // values still puts an empty tensor into the file. The caller must pass as many values as the
    // shape holds.
    if (!heads_shape.empty())
        tensors.push_back({ "alignment_heads", weights::DType::i64, heads_shape,
            std::string(reinterpret_cast<char const*>(heads.data()), heads.size() * 8) });
    // Tests write to the same path again and again, so the old file goes first. A failing
    // assertion leaves only this function; the calling test goes on.
    fs::remove(path);
    ASSERT_TRUE(weights::write_safetensors(path, tensors));
}

// Gives each test a fresh, valid random bundle. googletest builds a new fixture per test, so files
// spoiled by one test do not reach the next.
class WhisperBundle : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in `SetUp` also keeps the test body from running, so no test sees a folder
        // without a bundle.
        auto mel = bundle_gen::default_mel_filters();
        if (!fs::exists(mel))
            GTEST_SKIP() << "reference data whisper/mel_filters.npz not found";
        options.arch = bundle_gen::tiny_test_architecture();
        ASSERT_TRUE(bundle_gen::write_random_bundle(dir.path(), options));
    }
    fs::path path(char const* name) const { return dir / name; }
    // The full set of tensors for the architecture, returned by value, so a test can add, drop or
    // reshape entries freely.
    TensorShapes shapes() const { return MUST(expected_whisper_tensors(options.arch)); }

    pt::TempDir dir;
    bundle_gen::Options options;
};

// A generator that fails at any step leaves the folder as it found it: no
// config or tokenizer without weights that a loader could take for a bundle.
TEST(WhisperBundleGen, AFailedBundleLeavesNothingBehind)
{
    if (!fs::exists(bundle_gen::default_mel_filters()))
        GTEST_SKIP() << "reference data whisper/mel_filters.npz not found";
    struct Case {
        char const* name;
        std::function<void(bundle_gen::Options&, fs::path const&)> break_it;
    };
    // Each case fails at another point: before anything can be written, at the last file, and on a
    // file that is already there and belongs to someone else.
    Case const cases[] = {
        { "no mel filters", [](auto& options, auto const& dir) { options.mel_filters = dir / "missing.npz"; } },
        // The weights are the last file written: everything else already stands.
        { "weights in a missing folder", [](auto& options, auto const&) { options.weights_name = "missing/model.safetensors"; } },
        { "weights name taken", [](auto&, auto const& dir) { pt::write_file(dir / "model.safetensors", "mine"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        pt::TempDir dir;
        bundle_gen::Options options;
        options.arch = bundle_gen::tiny_test_architecture();
        c.break_it(options, dir.path());
        // Listed after `break_it`, so a file planted by the case counts as part of the folder that
        // must be left as it was.
        std::vector<fs::path> before;
        for (auto const& entry : fs::directory_iterator(dir.path()))
            before.push_back(entry.path());
        EXPECT_FALSE(bundle_gen::write_random_bundle(dir.path(), options));
        std::vector<fs::path> after;
        for (auto const& entry : fs::directory_iterator(dir.path()))
            after.push_back(entry.path());
        // A case plants at most one file, so the unspecified order of a directory listing cannot
        // upset this comparison.
        EXPECT_EQ(after, before);
        if (fs::exists(dir / "model.safetensors")) {
            // The listing shows only names; the content proves that the existing file was not
            // overwritten.
            EXPECT_EQ(pt::read_file(dir / "model.safetensors"), "mine");
        }
    }
}

TEST_F(WhisperBundle, GeneratedBundleValidates)
{
    // The whole folder is checked here, then the model pair, then the choice of the weights file;
    // later tests that expect refusals rely on this starting point being valid.
    auto result = validate_whisper_model_bundle(dir.path());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(validate_whisper_model_pair(dir.path()));
    EXPECT_EQ(*resolve_compatible_whisper_weights_path(dir.path(), options.arch), path("model.safetensors"));
}

TEST_F(WhisperBundle, ResolvesWeightCandidatesInOrder)
{
    // An invalid weights.safetensors falls back to a valid model.safetensors.
    auto s = shapes();
    // One missing tensor is enough to make a file incompatible, while it remains a readable
    // weights file.
    s.erase("decoder.ln.bias");
    write_weights(path("weights.safetensors"), s);
    auto resolved = resolve_compatible_whisper_weights_path(dir.path(), options.arch);
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    EXPECT_EQ(*resolved, path("model.safetensors"));
    // With both invalid, every failure is listed.
    write_weights(path("model.safetensors"), s);
    auto failed = resolve_compatible_whisper_weights_path(dir.path(), options.arch);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
        fmt::format("no architecture-compatible Whisper weights in {} (weights.safetensors: validate Whisper tensor "
                    "schema in {}: Whisper weights are missing tensor decoder.ln.bias; model.safetensors: validate "
                    "Whisper tensor schema in {}: Whisper weights are missing tensor decoder.ln.bias)",
            dir.path().string(), path("weights.safetensors").string(), path("model.safetensors").string()));
    fs::remove(path("weights.safetensors"));
    fs::remove(path("model.safetensors"));
    // With neither candidate present there is no list of failures, but a message of its own.
    EXPECT_EQ(resolve_compatible_whisper_weights_path(dir.path(), options.arch).error().to_string(),
        "Whisper weights are missing from " + dir.path().string());
}

TEST_F(WhisperBundle, RefusesTensorSchemaFaults)
{
    auto const weights = path("model.safetensors");
    // Writes the weights with one fault and expects the message somewhere in the error, since the
    // file names around it are covered by the test above. An assertion that fails in here leaves
    // only the lambda.
    auto check = [&](TensorShapes const& s, std::string const& message, std::vector<std::int64_t> heads = {},
                     std::vector<std::uint64_t> heads_shape = {}) {
        write_weights(weights, s, heads, heads_shape);
        auto result = resolve_compatible_whisper_weights_path(dir.path(), options.arch);
        ASSERT_FALSE(result) << message;
        EXPECT_THAT(result.error().to_string(), HasSubstr(message));
    };
    auto s = shapes();
    // One row short of the vocabulary of 384.
    s["decoder.token_embedding.weight"] = { 383, 64 };
    check(s, "Whisper tensor decoder.token_embedding.weight has shape [383, 64], expected [384, 64]");
    s = shapes();
    // The key projection has no bias in Whisper, so this name is not in the expected set; a tensor
    // too many is refused just like one too few.
    s["encoder.blocks.0.attn.key.bias"] = { 64 };
    check(s, "unexpected Whisper tensor encoder.blocks.0.attn.key.bias");
    s = shapes();
    // Added beside `encoder.conv1.bias`. Both names map to the same runtime name, and one tensor
    // would hide the other.
    s["model.encoder.conv1.bias"] = { 64 };
    check(s, "Whisper tensors encoder.conv1.bias and model.encoder.conv1.bias collide after runtime mapping to "
             "model.encoder.conv1.bias");
    // Zero pairs take zero bytes, so the file is well formed and only the empty shape is at fault.
    check(shapes(), "tensor alignment_heads has an empty shape", {}, { 0, 2 });
    check(shapes(), "Whisper alignment_heads has shape [1, 3], expected [N, 2] with 1 <= N <= 8", { 0, 0, 0 }, { 1, 3 });
    // The counterpart to the refusals: one pair of numbers in a [1, 2] tensor is accepted.
    write_weights(weights, shapes(), { 1, 3 }, { 1, 2 });
    EXPECT_TRUE(resolve_compatible_whisper_weights_path(dir.path(), options.arch));
}

TEST_F(WhisperBundle, RefusesTokenizerFaults)
{
    auto doc = json::parse(pt::read_file(path("tokenizer.json")));
    // Takes a changed document, puts it in place of the tokenizer file and loads it through the
    // same checks as a real bundle.
    auto rewrite = [&](json const& changed) {
        fs::remove(path("tokenizer.json"));
        pt::write_file(path("tokenizer.json"), changed.dump());
        return load_validated_whisper_tokenizer_for_architecture(path("tokenizer.json"), options.arch);
    };
    auto const p = path("tokenizer.json").string();
    // Works on its own copy, so `doc` stays whole for the next case. The loop stops after the
    // erase, which invalidates the iterator.
    auto remove_added = [&](std::string const& content, json d) {
        auto& added = d["added_tokens"];
        for (auto it = added.begin(); it != added.end(); ++it)
            if ((*it)["content"] == content) {
                added.erase(it);
                break;
            }
        return d;
    };
    EXPECT_EQ(rewrite(remove_added("<|startoftranscript|>", doc)).error().to_string(),
        fmt::format("Whisper tokenizer {} is missing required token <|startoftranscript|>", p));
    // The range 0..384 excludes its end, so 384 is the first id outside it.
    auto shifted = doc;
    for (auto& token : shifted["added_tokens"])
        if (token["content"] == "<|endoftext|>")
            token["id"] = 384;
    EXPECT_EQ(rewrite(shifted).error().to_string(),
        fmt::format("Whisper tokenizer {} required token <|endoftext|> has id 384 outside configured vocabulary 0..384", p));
    auto language = doc;
    // This token is not a required one; its form alone marks it as a language token, and so its id
    // is checked too.
    language["added_tokens"].push_back({ { "id", 400 }, { "content", "<|xx|>" }, { "special", true } });
    EXPECT_EQ(rewrite(language).error().to_string(),
        fmt::format("Whisper tokenizer {} language token <|xx|> has id 400 outside configured vocabulary 0..384", p));
    // No check asks for this token by name, but without it an id in the vocabulary has no token.
    EXPECT_EQ(rewrite(remove_added("<|nospeech|>", doc)).error().to_string(),
        fmt::format("Whisper tokenizer {} does not cover configured vocabulary 0..384", p));
    // All three languages go, and three tokens with unknown codes fill ids 375 to 377. Without
    // them the vocabulary would have gaps and the coverage check would answer instead.
    auto no_language = doc;
    for (auto const* code : { "<|en|>", "<|pl|>", "<|de|>" })
        no_language = remove_added(code, no_language);
    no_language["added_tokens"].push_back({ { "id", 375 }, { "content", "<|zz|>" }, { "special", true } });
    no_language["added_tokens"].push_back({ { "id", 376 }, { "content", "<|zy|>" }, { "special", true } });
    no_language["added_tokens"].push_back({ { "id", 377 }, { "content", "<|zx|>" }, { "special", true } });
    EXPECT_EQ(rewrite(no_language).error().to_string(),
        fmt::format("Whisper tokenizer {} has no runtime-discoverable language token required for automatic detection", p));
    auto only_zero = doc;
    // A start of the timestamp range without the rest: a tokenizer has either the full range or no
    // timestamps at all.
    only_zero["added_tokens"].push_back({ { "id", 1 }, { "content", "<|0.00|>" }, { "special", true } });
    EXPECT_EQ(rewrite(only_zero).error().to_string(),
        fmt::format("validate Whisper timestamp tokens in {}: incomplete Whisper timestamp token range", p));
    auto broken = rewrite(json::parse(R"({"model":{"type":"WordPiece"}})"));
    EXPECT_THAT(broken.error().to_string(), HasSubstr(fmt::format("invalid Whisper tokenizer {}: ", p)));
    // The untouched document loads after all the rewrites, so the refusals above came from the
    // changes and not from the rewriting.
    auto ok = rewrite(doc);
    ASSERT_TRUE(ok) << ok.error().to_string();
    auto candidates = language_token_candidates(*ok, options.arch.n_vocab);
    // The three are the languages removed in the case above; the order of the candidates is fixed
    // as well.
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0].second, "en");
    EXPECT_EQ(candidates[1].second, "pl");
}

TEST(WhisperTokenizerRange, AcceptsTimestampsAndChecksTheirTexts)
{
    bundle_gen::Options options;
    options.arch = bundle_gen::tiny_test_architecture();
    // The tiny vocabulary has no room for the 1501 timestamp tokens, so it is raised to 2000.
    options.arch.n_vocab = 2000;
    options.timestamps = true;
    auto text = bundle_gen::tokenizer_json(options);
    ASSERT_TRUE(text);
    auto tokenizer = Tokenizer::from_json(*text);
    ASSERT_TRUE(tokenizer);
    auto range = validated_timestamp_token_range(*tokenizer, 2000);
    ASSERT_TRUE(range) << range.error().to_string();
    ASSERT_TRUE(*range);
    // `end` is the id of the last timestamp, not one past it: 1500 steps of 0.02 s lead from 0.00
    // to 30.00.
    EXPECT_EQ((*range)->end - (*range)->begin, 1500u);
    EXPECT_EQ(*tokenizer->id_to_token((*range)->begin + 1), "<|0.02|>");
    // A vocabulary of size `end` stops at id `end - 1`, so the last timestamp just falls outside.
    EXPECT_EQ(validated_timestamp_token_range(*tokenizer, (*range)->end).error().to_string(),
        fmt::format("Whisper timestamp endpoint id {} is outside configured vocabulary 0..{}", (*range)->end,
            (*range)->end));
    // One wrong text inside the range.
    auto doc = json::parse(*text);
    // The token at `begin + 2` must read 2 * 0.02 = 0.04. The false text 0.05 is no multiple of
    // 0.02, so it cannot clash with another timestamp.
    for (auto& token : doc["added_tokens"])
        if (token["content"] == "<|0.04|>")
            token["content"] = "<|0.05|>";
    auto bad = Tokenizer::from_json(doc.dump());
    ASSERT_TRUE(bad);
    EXPECT_EQ(validated_timestamp_token_range(*bad, 2000).error().to_string(),
        fmt::format("Whisper timestamp token id {} must be <|0.04|>", (*range)->begin + 2));
}

TEST(WhisperLanguageToken, Parses)
{
    // Two or three letters between the markers pass, and their case is kept. One letter, four
    // letters, a digit, missing markers and an empty code are refused.
    EXPECT_EQ(parse_language_token("<|en|>"), "en");
    EXPECT_EQ(parse_language_token("<|haw|>"), "haw");
    EXPECT_EQ(parse_language_token("<|EN|>"), "EN");
    for (auto const* bad : { "<|e|>", "<|engl|>", "<|e1|>", "en", "<|en|", "<||>" })
        EXPECT_FALSE(parse_language_token(bad)) << bad;
}

TEST_F(WhisperBundle, RefusesMelFilesOfWrongSizeOrHash)
{
    auto mel = path("mel_filters.npz");
    auto bytes = pt::read_file(mel);
    fs::remove(mel);
    // One extra byte makes 4272 instead of 4271. The hash would differ as well, so the message
    // shows that the size is compared first.
    pt::write_file(mel, bytes + "x");
    EXPECT_EQ(verify_mel_filters(mel).error().to_string(),
        fmt::format("size mismatch for {}: expected 4271 bytes, got 4272", mel.string()));
    // Flipping one bit keeps the size, so only the hash can tell the files apart. The hash that
    // was found is left out of the expected text.
    bytes[100] ^= 0x20;
    fs::remove(mel);
    pt::write_file(mel, bytes);
    EXPECT_THAT(verify_mel_filters(mel).error().to_string(),
        HasSubstr(fmt::format("SHA-256 mismatch for {}: expected {}, got ", mel.string(), mel_filters_sha256)));
    // The same damaged file must also fail the validation of the whole folder.
    EXPECT_FALSE(validate_whisper_model_bundle(dir.path()));
}

TEST_F(WhisperBundle, CachesValidatedBundlesByFileIdentity)
{
    // This first call does the full validation and fills the cache that the rest of the test
    // relies on.
    ASSERT_TRUE(validate_whisper_model_bundle(dir.path()));
    // Same size, same inode, same modification time: the cached verdict stands.
    auto mel = path("mel_filters.npz");
    struct stat before {};
    ASSERT_EQ(::stat(mel.c_str(), &before), 0);
    auto bytes = pt::read_file(mel);
    bytes[100] ^= 0x20;
    {
        // Opened without truncation and written in place: removing and rewriting the file, as the
        // other tests do, could give it a new inode and so a new identity.
        int fd = ::open(mel.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        ::close(fd);
    }
    // Puts both times back to the nanosecond. The change time cannot be set this way and has moved
    // on, so it must not be part of the identity for the next expectation to hold.
    timespec times[2] = { before.st_atim, before.st_mtim };
    ASSERT_EQ(::utimensat(AT_FDCWD, mel.c_str(), times, 0), 0);
    // The content is different by now, yet the result is good: this shows that the verdict came
    // from the cache and the file was not hashed again.
    EXPECT_TRUE(validate_whisper_model_bundle(dir.path()));
    // A new modification time forces a full validation.
    times[1].tv_sec += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, mel.c_str(), times, 0), 0);
    // Ten seconds on the modification time are enough to miss the cache, and the changed byte is
    // found.
    EXPECT_THAT(validate_whisper_model_bundle(dir.path()).error().to_string(), HasSubstr("SHA-256 mismatch"));
}

TEST_F(WhisperBundle, LoadsMelFiltersByMemberName)
{
    auto filters = load_mel_filters(path("mel_filters.npz"), 80);
    ASSERT_TRUE(filters) << filters.error().to_string();
    // One weight per mel band and frequency bin: 80 * 201 = 16080 values in a flat list.
    EXPECT_EQ(filters->size(), 80u * 201u);
    EXPECT_TRUE(load_mel_filters(path("mel_filters.npz"), 128));
    // The member's name is built from the requested band count, so a count the file does not offer
    // is reported by that name.
    EXPECT_EQ(load_mel_filters(path("mel_filters.npz"), 64).error().to_string(), "mel filter mel_64 not found in npz");
}

} // namespace
} // namespace palavo::whisper
