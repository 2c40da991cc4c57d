/*
 * Writes Whisper model bundles with random weights for tests and benchmarks: a configuration, a
 * tokenizer document, the mel filter archive and a safetensors file. The architecture in Options
 * drives all of it, since the tokenizer must fill the vocabulary size exactly and the weights
 * follow the expected tensor shapes. tokenizer_json either converts a tiktoken rank file or
 * invents a vocabulary of the wanted size. write_random_bundle builds the files in a staging
 * folder inside the target folder and then moves them into place. The bench helpers at the end add
 * a scratch folder and a reusable bundle, and they exit the process on failure.
 */
#include "bundle_gen.h"

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/whisper_weights/safetensors.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include <stdlib.h>

#ifndef PALAVO_SHARED_DATA_DIR
#define PALAVO_SHARED_DATA_DIR ""
#endif

namespace palavo::whisper::bundle_gen {

using nlohmann::json;

WhisperArchitecture tiny_test_architecture()
{
    // The 384 vocabulary entries are 256 single bytes, 11 special tokens and 117 merges. There is
    // no room for the 1501 timestamp tokens.
    return { 80, 1500, 64, 4, 2, 384, 32, 64, 4, 2 };
}

WhisperArchitecture tiny_architecture()
{
    // 51865 is 50257 ranks, 2 leading specials, 99 languages, 6 further specials and 1501
    // timestamps. The turbo size is one larger because it has 100 languages.
    return { 80, 1500, 384, 6, 4, 51865, 448, 384, 6, 4 };
}

WhisperArchitecture base_architecture()
{
    return { 80, 1500, 512, 8, 6, 51865, 448, 512, 8, 6 };
}

WhisperArchitecture turbo_architecture()
{
    return { 128, 1500, 1280, 20, 32, 51866, 448, 1280, 20, 4 };
}

// Names must match exactly; anything else gives nullopt, and the caller decides how to report it.
std::optional<WhisperArchitecture> preset_architecture(std::string_view name)
{
    if (name == "tiny-test")
        return tiny_test_architecture();
    if (name == "tiny")
        return tiny_architecture();
    if (name == "base")
        return base_architecture();
    if (name == "turbo")
        return turbo_architecture();
    return std::nullopt;
}

fs::path default_mel_filters()
{
    char const* chosen = std::getenv("PALAVO_SHARED_DATA");
    // A variable that is set but empty counts as unset, so the folder chosen at build time is used
    // then.
    fs::path const root = chosen && *chosen ? fs::path(chosen) : fs::path(PALAVO_SHARED_DATA_DIR);
    return root / "whisper" / "mel_filters.npz";
}

std::string config_json(WhisperArchitecture const& a)
{
    json config = {
        { "n_mels", a.n_mels },
        { "n_audio_ctx", a.n_audio_ctx },
        { "n_audio_state", a.n_audio_state },
        { "n_audio_head", a.n_audio_head },
        { "n_audio_layer", a.n_audio_layer },
        { "n_vocab", a.n_vocab },
        { "n_text_ctx", a.n_text_ctx },
        { "n_text_state", a.n_text_state },
        { "n_text_head", a.n_text_head },
        { "n_text_layer", a.n_text_layer },
    };
    return config.dump(2);
}

namespace {

// The order is part of the token ids: the multilingual tokenizer gives the entry at index i the id
// 50259 + i. New entries may only go at the end, and the last one is used only with a vocabulary
// of 51866.
constexpr std::array<char const*, 100> languages = { "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl",
    "ca", "nl", "ar", "sv", "it", "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
    "th", "ur", "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et",
    "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb",
    "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue" };

std::vector<std::string> timestamp_tokens()
{
    std::vector<std::string> tokens;
    // Steps of 20 ms from 0.00 to 30.00, both ends included, which makes 1501 tokens. The text is
    // made from whole hundredths, so no rounding can creep in: k = 77 gives 154 and so 1.54, and k
    // = 3 gives 0.06.
    for (int k = 0; k <= 1500; ++k)
        tokens.push_back(fmt::format("<|{}.{:02}|>", 2 * k / 100, 2 * k % 100));
    return tokens;
}

// The parts both tokenizer kinds share; the callers add the model and the added tokens. Input is
// cut and encoded by the byte-level step, and the byte-level decoder turns token text back into
// bytes.
json base_document()
{
    return {
        { "version", "1.0" },
        { "truncation", nullptr },
        { "padding", nullptr },
        { "normalizer", nullptr },
        { "pre_tokenizer", { { "type", "ByteLevel" }, { "add_prefix_space", false }, { "trim_offsets", true },
                               { "use_regex", true } } },
        { "post_processor", nullptr },
        { "decoder", { { "type", "ByteLevel" }, { "add_prefix_space", true }, { "trim_offsets", true },
                         { "use_regex", true } } },
    };
}

// Marking the entry as special lets a decode that skips special tokens leave it out, and with
// normalization off it is matched against the text as it stands.
json added_entry(std::string const& content, std::uint32_t id)
{
    return { { "id", id }, { "content", content }, { "single_word", false }, { "lstrip", false }, { "rstrip", false },
        { "normalized", false }, { "special", true } };
}

Result<std::string> multilingual_tokenizer(Options const& options)
{
    auto const V = options.arch.n_vocab;
    // The vocabulary size decides how many languages there are; any other size could not be filled
    // exactly by the ranks, specials and timestamps.
    std::size_t language_count = V == 51866 ? 100 : V == 51865 ? 99 : 0;
    if (language_count == 0)
        return err("the multilingual tokenizer needs n_vocab 51865 or 51866, not {}", V);
    auto text = TRY(read_file_bounded(options.tiktoken, 8u << 20));
    // rank -> bytes
    std::vector<std::string> tokens;
    std::map<std::string, std::uint32_t> rank_of;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        auto space = line.find(' ');
        if (space == std::string::npos)
            return err("malformed tiktoken line {}", line);
        auto bytes = TRY(base64_decode(line.substr(0, space)));
        auto rank = std::stoul(line.substr(space + 1));
        // Ranks must count up from 0 in file order, because from here on a token's index in the
        // list serves as both its rank and its id.
        if (rank != tokens.size())
            return err("tiktoken ranks are not consecutive at {}", rank);
        // The map takes a copy of the bytes, so this has to come before they are moved into the
        // list.
        rank_of.emplace(bytes, std::uint32_t(rank));
        tokens.push_back(std::move(bytes));
    }
    // The special tokens below start at the fixed id 50257, so a shorter or longer list would
    // leave a gap or give two tokens the same id.
    if (tokens.size() != 50257)
        return err("expected 50257 tiktoken ranks, found {}", tokens.size());

    json doc = base_document();
    json vocab = json::object();
    // Keys are the byte-level text form, because a token's raw bytes need not be valid UTF-8 and
    // JSON strings must be.
    for (std::uint32_t id = 0; id < tokens.size(); ++id)
        vocab[byte_level_encode(tokens[id])] = id;
    // Merges: each multi-byte token is the merge of the two parts that rank-based
    // BPE over its bytes (with lower ranks only) leaves at the end.
    json merges = json::array();
    for (std::uint32_t id = 0; id < tokens.size(); ++id) {
        auto const& token = tokens[id];
        if (token.size() < 2)
            continue;
        // Passing the token's own id as the limit keeps the token itself from being formed, and
        // the minimum of 2 stops the merging at two parts. If th ranks below the, then the ends as
        // th and e, and the merge is written as those two.
        auto parts = merge_by_rank(token, rank_of, id, 2);
        // More than two parts means that no pair of lower rank was left to join. Such a token
        // stays in the vocabulary without a merge.
        if (parts.size() != 2)
            continue;
        // Earlier merges take priority in this format, and going through the ids in ascending
        // order keeps the priority equal to the rank.
        merges.push_back(byte_level_encode(parts[0]) + " " + byte_level_encode(parts[1]));
    }
    doc["model"] = { { "type", "BPE" }, { "dropout", nullptr }, { "unk_token", nullptr },
        { "continuing_subword_prefix", "" }, { "end_of_word_suffix", "" }, { "fuse_unk", false },
        { "byte_fallback", false }, { "vocab", vocab }, { "merges", merges } };
    json added = json::array();
    std::uint32_t id = 50257;
    added.push_back(added_entry("<|endoftext|>", id++));
    added.push_back(added_entry("<|startoftranscript|>", id++));
    for (std::size_t i = 0; i < language_count; ++i)
        added.push_back(added_entry(fmt::format("<|{}|>", languages[i]), id++));
    // The order fixes the ids: with 99 languages these run from 50358 to 50363, and the timestamps
    // follow from 50364 to 51864, the last id of a 51865 vocabulary.
    for (auto const* special :
        { "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>" })
        added.push_back(added_entry(special, id++));
    for (auto const& ts : timestamp_tokens())
        added.push_back(added_entry(ts, id++));
    doc["added_tokens"] = added;
    return doc.dump();
}

// Builds a vocabulary of exactly n_vocab entries: single bytes first, then as many merges as
// needed, then the specials. The number of specials goes back through specials_out, because the
// caller uses it to reject a size that is too small.
std::string synthetic_tokenizer(Options const& options, std::size_t& specials_out)
{
    auto const V = options.arch.n_vocab;
    std::vector<std::string> specials = { "<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|pl|>", "<|de|>",
        "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>" };
    if (options.timestamps)
        for (auto const& ts : timestamp_tokens())
            specials.push_back(ts);
    specials_out = specials.size();
    json doc = base_document();
    json vocab = json::object();
    std::vector<std::string> strings;
    std::set<std::string> present;
    // All 256 bytes come first, so any input can be encoded even where no merge applies. A
    // string's position in this list is its id.
    for (int b = 0; b < 256; ++b) {
        auto s = byte_level_encode(std::string(1, char(b)));
        strings.push_back(s);
        present.insert(s);
    }
    // Merges over common characters: pairs first, then pair + character.
    std::vector<std::string> chars;
    for (char c : std::string(" etaoinshrdlucmfwypvbgkjqxz"))
        chars.push_back(byte_level_encode(std::string(1, c)));
    json merges = json::array();
    // The merges fill what bytes and specials leave over: 384 - 256 - 11 = 117. The comparison
    // comes first because the subtraction is unsigned and would wrap for a small vocabulary.
    std::size_t const wanted = V > 256 + specials.size() ? V - 256 - specials.size() : 0;
    std::vector<std::string> level;
    // The byte 0x01 separates the two halves of a pair; the encoded letters and the encoded space
    // do not contain it, so the first one found is the split point.
    for (auto const& a : chars)
        for (auto const& b : chars)
            level.push_back(a + "\x01" + b);
    std::size_t cursor = 0;
    while (merges.size() < wanted) {
        // When one length is used up, each of its strings is extended by each of the 27
        // characters: 729 pairs give 19,683 triples. A 51865 vocabulary with timestamps needs
        // 50,097 merges and so goes on to strings of four.
        if (cursor == level.size()) {
            std::vector<std::string> next;
            for (auto const& pair : level) {
                auto split = pair.find('\x01');
                auto merged = pair.substr(0, split) + pair.substr(split + 1);
                for (auto const& c : chars)
                    next.push_back(merged + "\x01" + c);
            }
            level = std::move(next);
            cursor = 0;
        }
        auto pair = level[cursor++];
        auto split = pair.find('\x01');
        auto left = pair.substr(0, split), right = pair.substr(split + 1);
        auto merged = left + right;
        // Both halves must already be tokens and the result must be new; otherwise a merge would
        // name an unknown part or one string would get two ids.
        if (!present.contains(left) || !present.contains(right) || present.contains(merged))
            continue;
        present.insert(merged);
        strings.push_back(merged);
        merges.push_back(left + " " + right);
    }
    for (std::uint32_t id = 0; id < strings.size() && id < V; ++id)
        vocab[strings[id]] = id;
    doc["model"] = { { "type", "BPE" }, { "dropout", nullptr }, { "unk_token", nullptr },
        { "continuing_subword_prefix", nullptr }, { "end_of_word_suffix", nullptr }, { "fuse_unk", false },
        { "byte_fallback", false }, { "vocab", vocab }, { "merges", merges } };
    json added = json::array();
    // Specials continue after the last string. For 384 entries the strings end at 372 and the
    // specials take 373 to 383.
    auto id = std::uint32_t(strings.size());
    for (auto const& special : specials)
        added.push_back(added_entry(special, id++));
    doc["added_tokens"] = added;
    return doc.dump();
}

// splitmix64: fast, reproducible random weights.
struct Random {
    // Starts as the seed. The same seed and the same order of draws give the same weights.
    std::uint64_t state;
    // Steps the state by a fixed constant and mixes the result. uniform keeps the top 24 bits,
    // which a float holds exactly: 0 maps to -1, and the largest value, 2^24 - 1, to just under 1.
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [-1, 1).
    float uniform() { return float(next() >> 40) / float(1 << 23) - 1.0f; }
};

} // namespace

// Starts from single bytes and in each round joins the adjacent pair with the lowest rank under
// below, the leftmost one if the same pair occurs twice. With ab at rank 5 and bc at rank 3, abc
// becomes a and bc, and stops there if abc has no rank. The result has at least at_least parts
// unless the word had fewer bytes; an empty word gives an empty list.
std::vector<std::string> merge_by_rank(std::string_view word, std::map<std::string, std::uint32_t> const& ranks,
    std::uint32_t below, std::size_t at_least)
{
    std::vector<std::string> parts;
    for (char c : word)
        parts.emplace_back(1, c);
    while (parts.size() > at_least) {
        std::uint32_t best = below;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = ranks.find(parts[i] + parts[i + 1]);
            if (it != ranks.end() && it->second < best) {
                best = it->second;
                at = i;
            }
        }
        // No joinable pair was found in this round, and further rounds would find none either.
        if (best == below)
            break;
        parts[at] += parts[at + 1];
        parts.erase(parts.begin() + std::ptrdiff_t(at) + 1);
    }
    return parts;
}

// A tiktoken path selects the real multilingual vocabulary; without one a synthetic vocabulary is
// built.
Result<std::string> tokenizer_json(Options const& options)
{
    if (!options.tiktoken.empty())
        return multilingual_tokenizer(options);
    std::size_t specials = 0;
    auto text = synthetic_tokenizer(options, specials);
    // Checked after building because the count of specials depends on the timestamps option: the
    // minimum is 267 without them and 1768 with them.
    if (options.arch.n_vocab < 256 + specials)
        return err("a synthetic tokenizer needs n_vocab of at least {}", 256 + specials);
    return text;
}

namespace {

Result<void> write_bundle_files(fs::path const& dir, Options const& options)
{
    auto const& arch = options.arch;
    TRY(write_new_file(dir / "config.json", config_json(arch), 0644));
    TRY(write_new_file(dir / "tokenizer.json", TRY(tokenizer_json(options)), 0644));
    auto mel_source = options.mel_filters.empty() ? default_mel_filters() : options.mel_filters;
    // Only the published archive passes the bundle check, so it is copied, never computed.
    auto mel = read_file_bounded(mel_source, 1u << 20);
    // The hint about where to find the archive is added only for the default location; a path
    // given by the caller fails with its plain read error.
    if (!mel && options.mel_filters.empty())
        return err(std::move(mel.error())
                .context("the published mel_filters.npz is needed: pass --mel-filters FILE, or set PALAVO_SHARED_DATA to the reference data "
                         "folder holding whisper/mel_filters.npz"));
    if (!mel)
        return err(std::move(mel.error()));
    TRY(write_new_file(dir / "mel_filters.npz", *mel, 0644));

    auto expected = TRY(expected_whisper_tensors(arch));
    Random random { options.seed };
    std::vector<weights::TensorToWrite> tensors;
    auto const dtype = options.half_precision ? weights::DType::f16 : weights::DType::f32;
    // All tensors draw from one generator, so a change in their order or shapes changes the
    // weights of those that come later.
    for (auto const& [name, shape] : expected) {
        std::uint64_t count = 1;
        for (auto dim : shape)
            count *= dim;
        // Scales that keep activations of a random network in a sane range.
        float amplitude, offset = 0.0f;
        // One-dimensional normalization weights are centred on 1, between 0.9 and 1.1, so that
        // they scale their input only slightly. Values around 0 would nearly erase the signal.
        bool is_norm = name.find("ln") != std::string::npos && name.find(".weight") != std::string::npos
            && shape.size() == 1;
        if (is_norm) {
            amplitude = 0.1f;
            offset = 1.0f;
        } else if (shape.size() == 1) {
            amplitude = 0.02f;
        } else if (name.find("embedding") != std::string::npos) {
            amplitude = 0.05f;
        } else {
            // Dividing by the square root of the inputs per output keeps sums from growing with
            // the width: a 64 by 64 matrix has 64 inputs, so its values stay within 0.125.
            std::uint64_t fan_in = count / shape[0];
            amplitude = 1.0f / std::sqrt(float(fan_in));
        }
        weights::TensorToWrite tensor;
        tensor.name = name;
        tensor.dtype = dtype;
        tensor.shape = shape;
        tensor.data.resize(count * weights::dtype_size(dtype));
        for (std::uint64_t i = 0; i < count; ++i) {
            float value = offset + amplitude * random.uniform();
            if (options.half_precision) {
                auto h = weights::float_to_half(value);
                std::memcpy(tensor.data.data() + 2 * i, &h, 2);
            } else {
                std::memcpy(tensor.data.data() + 4 * i, &value, 4);
            }
        }
        tensors.push_back(std::move(tensor));
    }
    // The optional tensor has one row per head, holding the layer and the head index as 64-bit
    // integers, copied in the machine's byte order.
    if (!options.alignment_heads.empty()) {
        weights::TensorToWrite heads;
        heads.name = "alignment_heads";
        heads.dtype = weights::DType::i64;
        heads.shape = { options.alignment_heads.size(), 2 };
        for (auto [layer, head] : options.alignment_heads) {
            heads.data.append(reinterpret_cast<char const*>(&layer), 8);
            heads.data.append(reinterpret_cast<char const*>(&head), 8);
        }
        tensors.push_back(std::move(heads));
    }
    return weights::write_safetensors(dir / options.weights_name, tensors);
}

// Removes a staging folder of ours and everything in it; nothing else is ever
// named so, and a failed removal only leaves a hidden folder behind.
void remove_staging(fs::path const& staging)
{
    // The error code overload does not throw on a failed removal, so the caller can still return
    // its own result.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
}

} // namespace

Result<void> write_random_bundle(fs::path const& dir, Options const& options)
{
    // Everything is written into a hidden folder beside the bundle first and
    // moved in only when all of it stands, so that a failure at any step (a
    // missing mel filter archive, a full disk while the weights are written)
    // leaves no partial bundle a loader could pick up.
    std::string pattern = (dir / ".bundle-staging-XXXXXX").string();
    // Needs dir to exist already, since only the last path component is created. mkdtemp replaces
    // the X characters in place, so the string must be writable.
    if (!::mkdtemp(pattern.data()))
        return errno_error(fmt::format("create bundle staging in {}", dir.string()), errno);
    fs::path const staging(pattern);
    if (auto written = write_bundle_files(staging, options); !written) {
        remove_staging(staging);
        return written;
    }
    // The weights are moved last, so once they are visible the other three files are in place.
    // bench_timestamp_bundle takes the weights file as the sign of a finished bundle.
    std::vector<std::string> const names { "config.json", "tokenizer.json", "mel_filters.npz", options.weights_name };
    std::vector<fs::path> moved;
    for (auto const& name : names) {
        auto const target = dir / name;
        // Never over a file that is already there: the bundle's files are created new.
        if (::renameat2(AT_FDCWD, (staging / name).c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            // Built before the clean-up, because unlink and the folder removal can overwrite
            // errno.
            auto failure = errno_error(fmt::format("publish {}", target.string()), errno);
            // Takes back just the files this call moved in; the file that was in the way is left
            // untouched.
            for (auto const& path : moved)
                ::unlink(path.c_str());
            remove_staging(staging);
            return failure;
        }
        moved.push_back(target);
    }
    remove_staging(staging);
    return {};
}

// Creates a new folder with a unique suffix on each call and ends the program if it cannot. The
// caller has to remove it, which run_benchmarks does when given this path.
fs::path bench_scratch_dir(std::string_view name)
{
    std::string pattern = "/tmp/palavo-" + std::string(name) + "-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    if (!made) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return fs::path(made);
}

fs::path bench_timestamp_bundle(fs::path const& root, std::string const& preset)
{
    auto dir = root / preset;
    // A bundle already written under this root is reused, so several benchmarks can ask for the
    // same preset and pay for it once.
    if (!fs::exists(dir / "model.safetensors")) {
        fs::create_directories(dir);
        Options options;
        // Any preset other than base gets the tiny architecture, though the folder still carries
        // the name that was passed in.
        options.arch = preset == "base" ? base_architecture() : tiny_architecture();
        options.half_precision = true;
        options.timestamps = true;
        auto const layers = std::int64_t(options.arch.n_text_layer);
        // One head from the middle layer and two from the last: with 4 text layers the pairs are
        // (2, 0), (3, 1) and (3, 3), with 6 layers (3, 0), (5, 1) and (5, 3). Index 3 is in range,
        // as the presets used here have 6 or 8 heads.
        options.alignment_heads = { { layers / 2, 0 }, { layers - 1, 1 }, { layers - 1, 3 } };
        if (auto written = write_random_bundle(dir, options); !written) {
            std::fprintf(stderr, "bundle: %s\n", written.error().to_string().c_str());
            std::exit(1);
        }
    }
    return dir;
}

} // namespace palavo::whisper::bundle_gen
