/*
 * Decides whether a directory holds a speech model that can be run, and loads the parts that other
 * code needs from it. The JSON config is parsed first into a WhisperArchitecture, whose sizes then
 * drive the later checks: token ids against the vocabulary, tensor names and shapes against the
 * layer counts and widths. The mel filter archive is instead compared with a fixed size and
 * SHA-256 digest. validate_whisper_model_bundle runs the whole chain and remembers directories
 * that passed in a process-wide map guarded by a mutex, so an unchanged directory is not checked
 * twice. Failures return early as Result errors.
 */
#include <palavo/whisper/bundle.h>

#include <palavo/base/utf8.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/read_up_to.h>
#include <palavo/whisper_weights/npy.h>
#include <palavo/whisper_weights/safetensors.h>
#include <palavo/whisper_weights/zip.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace palavo::whisper {

using nlohmann::json;

namespace {

// Edits `text` in place, left to right. `from` must not be empty, because find would then match at
// each position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Resuming after the inserted text keeps a replacement from being matched again, which
        // would loop forever if `to` contained `from`.
        at += to.size();
    }
}

// Opens `path` to read without blocking on a FIFO, retrying an interrupted
// open; `failure` names the step in the error.
Result<UniqueFd> open_for_reading(fs::path const& path, std::string const& failure)
{
    int fd_raw;
    do {
        fd_raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd_raw < 0 && errno == EINTR);
    if (fd_raw < 0)
        return errno_error(failure, errno);
    return UniqueFd(fd_raw);
}

} // namespace

// Reads a small text file whole, refusing it if it is larger than `limit`. Type and size are taken
// from the open descriptor rather than the path, so they describe the same file that is then read,
// even if the path is replaced in between.
Result<std::string> read_bounded_metadata_file(fs::path const& path, std::size_t limit, std::string_view label)
{
    auto const path_text = path.string();
    auto fd = TRY(open_for_reading(path, fmt::format("open Whisper {} {}", label, path_text)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(fmt::format("inspect Whisper {} {}", label, path_text), errno);
    // The open does not block on a FIFO, so a FIFO, device or directory gets as far as this test
    // and is turned away here, before any read.
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "Whisper {} {} is not a regular file", label, path_text);
    if (std::uint64_t(st.st_size) > limit)
        return err(ErrorKind::too_large, "Whisper {} {} size {} exceeds the {}-byte limit", label, path_text,
            std::uint64_t(st.st_size), limit);
    // One byte past the limit tells a file that grew while it was read.
    auto data = TRY(read_up_to(fd.get(), limit + 1, fmt::format("Whisper {} {}", label, path_text)));
    if (data.size() > limit)
        return err(ErrorKind::too_large, "Whisper {} {} grew beyond the {}-byte limit while reading", label, path_text,
            limit);
    return data;
}

// UTF-8 is checked before parsing, so bad encoding gets its own message instead of a JSON parser
// error.
Result<WhisperArchitecture> load_whisper_architecture(fs::path const& config_path)
{
    auto bytes = TRY(read_bounded_metadata_file(config_path, config_read_limit, "config"));
    if (!is_valid_utf8(bytes))
        return err(ErrorKind::corrupt, "Whisper config {} is not UTF-8", config_path.string());
    return parse_whisper_config(bytes, config_path.string());
}

// Turns config text into an architecture in three stages: parse, collect ten positive integers as
// 64-bit values, then check their limits and relations. A missing or mistyped key is reported as
// corrupt, while a well-formed value outside the accepted ranges is reported as unsupported.
// `source` appears in messages and is not opened.
Result<WhisperArchitecture> parse_whisper_config(std::string_view text, std::string_view source)
{
    json config;
    try {
        config = json::parse(text);
    } catch (json::exception const& e) {
        return std::unexpected(Error(e.what(), ErrorKind::corrupt).context(fmt::format("parse Whisper config {}", source)));
    }
    if (!config.is_object())
        return err(ErrorKind::corrupt, "Whisper config must be a JSON object: {}", source);
    // An explicit null counts as absent here, so a config with "quantization": null is still
    // accepted.
    for (auto const* key : { "quantization", "quantization_config" }) {
        auto it = config.find(key);
        if (it != config.end() && !it->is_null())
            return err(ErrorKind::unsupported, "quantized Whisper config is unsupported");
    }
    // Each key and the member it fills, in the order the checks below name them.
    using A = WhisperArchitecture;
    static constexpr std::array<std::pair<char const*, std::uint32_t A::*>, 10> fields { {
        { "n_mels", &A::n_mels },
        { "n_audio_ctx", &A::n_audio_ctx },
        { "n_audio_state", &A::n_audio_state },
        { "n_audio_head", &A::n_audio_head },
        { "n_audio_layer", &A::n_audio_layer },
        { "n_vocab", &A::n_vocab },
        { "n_text_ctx", &A::n_text_ctx },
        { "n_text_state", &A::n_text_state },
        { "n_text_head", &A::n_text_head },
        { "n_text_layer", &A::n_text_layer },
    } };
    // Values stay 64-bit until all the checks have passed. Narrowing them first would let
    // 4294967376 wrap to 80 and pass as a valid n_mels.
    std::array<std::uint64_t, 10> values {};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        auto const* key = fields[i].first;
        auto it = config.find(key);
        // The parser stores non-negative integers as unsigned, so -80, 80.0 and "80" all fail
        // here. Rejecting zero also protects the remainder operations below, which divide by the
        // head counts.
        if (it == config.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() == 0)
            return err(ErrorKind::corrupt, "Whisper config {} requires a positive integer {}", source, key);
        values[i] = it->get<std::uint64_t>();
    }
    // These names bind by position, so their order must match `fields`. Swapping two entries in
    // one list alone would apply a check to the wrong value without a compile error.
    auto [n_mels, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_vocab, n_text_ctx, n_text_state,
        n_text_head, n_text_layer]
        = values;
    if (n_vocab > 4294967295ull)
        return err(ErrorKind::unsupported, "Whisper config {} requires n_vocab to fit tokenizer u32 IDs", source);
    if (n_vocab > max_vocabulary)
        return err(ErrorKind::unsupported, "Whisper config {} exceeds the supported Whisper vocabulary of {} tokens",
            source, max_vocabulary);
    if (n_audio_layer > max_layers || n_text_layer > max_layers)
        return err(ErrorKind::unsupported, "Whisper config {} exceeds the resource limit of {} encoder or decoder layers",
            source, max_layers);
    if (n_text_ctx < 5 || n_text_ctx > max_text_ctx)
        return err(ErrorKind::unsupported, "Whisper config {} requires n_text_ctx in 5..={} for the supported decoder context",
            source, max_text_ctx);
    if (n_mels != 80 && n_mels != 128)
        return err(ErrorKind::unsupported, "Whisper config {} requires n_mels to be 80 or 128", source);
    if (n_audio_ctx != audio_ctx)
        return err(ErrorKind::unsupported,
            "Whisper config {} requires n_audio_ctx={} for the supported 30-second runtime window", source, audio_ctx);
    if (n_audio_state != n_text_state)
        return err(ErrorKind::unsupported, "Whisper config {} requires n_audio_state to equal n_text_state", source);
    if (n_audio_state > max_state_width)
        return err(ErrorKind::unsupported, "Whisper config {} exceeds the supported Whisper state width of {}", source,
            max_state_width);
    if (n_audio_state < 4 || n_audio_state % 2 != 0)
        return err(ErrorKind::unsupported, "Whisper config {} requires an even n_audio_state of at least 4", source);
    // Each head gets an equal share of the width: 384 with 6 heads gives 64 each, while 5 heads
    // leaves a remainder of 4 and is refused. Since the width is not zero, this also bounds the
    // head count by the width; 400 heads would leave a remainder of 384.
    if (n_audio_state % n_audio_head != 0)
        return err(ErrorKind::unsupported, "Whisper config {} requires n_audio_state divisible by n_audio_head", source);
    if (n_text_state % n_text_head != 0)
        return err(ErrorKind::unsupported, "Whisper config {} requires n_text_state divisible by n_text_head", source);
    WhisperArchitecture arch;
    for (std::size_t i = 0; i < fields.size(); ++i)
        arch.*fields[i].second = std::uint32_t(values[i]);
    return arch;
}

// Reduces the safetensors header to a map from tensor name to shape. If a name came twice, emplace
// would keep the first shape.
Result<TensorShapes> read_validated_tensor_shapes(fs::path const& path)
{
    auto header = TRY(weights::read_safetensors_header(path));
    TensorShapes shapes;
    for (auto& entry : header.tensors)
        shapes.emplace(entry.name, std::move(entry.shape));
    return shapes;
}

// Rewrites a stored tensor name into its runtime form by plain substring replacement. For example,
// decoder.blocks.0.cross_attn.out.weight becomes
// model.decoder.layers.0.encoder_attn.out_proj.weight. A name already in runtime form, such as
// model.decoder.layers.0.self_attn.k_proj.weight, comes out unchanged.
std::string map_whisper_tensor_name(std::string_view stored_name)
{
    std::string name(stored_name);
    // Order matters, since each rule sees the result of those before it. cross_attn_ln must come
    // before attn_ln, which would otherwise turn it into cross_self_attn_layer_norm, and also
    // before cross_attn, which would turn it into encoder_attn_ln.
    static constexpr std::pair<std::string_view, std::string_view> replacements[] = {
        { "blocks", "layers" },
        { "mlp1", "fc1" },
        { "mlp2", "fc2" },
        { "decoder.ln", "decoder.layer_norm" },
        { "cross_attn_ln", "encoder_attn_layer_norm" },
        { "attn_ln", "self_attn_layer_norm" },
        { "mlp_ln", "final_layer_norm" },
        { "ln_post", "layer_norm" },
        { "cross_attn", "encoder_attn" },
        { ".attn.", ".self_attn." },
        { "query", "q_proj" },
        { "key", "k_proj" },
        { "value", "v_proj" },
        { ".out.", ".out_proj." },
        { "decoder.token_embedding", "decoder.embed_tokens" },
    };
    for (auto const& [from, to] : replacements)
        replace_all(name, from, to);
    if (!name.starts_with("model."))
        name = "model." + name;
    // This must follow the prefix step, because it compares the whole name including "model.". It
    // also appends .weight, which the stored name lacks.
    if (name == "model.decoder.positional_embedding")
        name = "model.decoder.embed_positions.weight";
    replace_all(name, ".biases", ".bias");
    return name;
}

// Builds the full set of stored names and shapes that an architecture calls for, to be compared
// exactly with a weights file. Names use the stored spelling (blocks, mlp1, attn), not the runtime
// one. Text and audio widths are taken to be equal, as parse_whisper_config requires, so `d`
// serves both the encoder and the decoder.
Result<TensorShapes> expected_whisper_tensors(WhisperArchitecture const& arch)
{
    std::uint64_t d = arch.n_audio_state;
    if (d > UINT64_MAX / 4)
        return err("Whisper feed-forward width overflows");
    std::uint64_t ff = 4 * d;
    TensorShapes shapes;
    // Convolution weights are listed as output channels, kernel width, input channels, so the mel
    // band count comes last.
    shapes["encoder.conv1.weight"] = { d, 3, arch.n_mels };
    shapes["encoder.conv1.bias"] = { d };
    shapes["encoder.conv2.weight"] = { d, 3, d };
    shapes["encoder.conv2.bias"] = { d };
    shapes["encoder.ln_post.weight"] = { d };
    shapes["encoder.ln_post.bias"] = { d };
    shapes["decoder.token_embedding.weight"] = { arch.n_vocab, d };
    shapes["decoder.positional_embedding"] = { arch.n_text_ctx, d };
    shapes["decoder.ln.weight"] = { d };
    shapes["decoder.ln.bias"] = { d };
    // The key projection has a weight but no bias, unlike query, value and out. Adding a key bias
    // here would make weights without one fail as incomplete.
    auto attention = [&](std::string const& a) {
        shapes[a + ".key.weight"] = { d, d };
        for (auto const* part : { ".query", ".value", ".out" }) {
            shapes[a + part + ".weight"] = { d, d };
            shapes[a + part + ".bias"] = { d };
        }
    };
    // Adds one transformer layer. Decoder layers pass `cross` as true and gain a second attention
    // group with its own norm. The feed-forward part widens to `ff` and narrows back, so with d =
    // 384 mlp1 is [1536, 384] and mlp2 is [384, 1536].
    auto block = [&](std::string const& p, bool cross) {
        attention(p + ".attn");
        if (cross) {
            attention(p + ".cross_attn");
            shapes[p + ".cross_attn_ln.weight"] = { d };
            shapes[p + ".cross_attn_ln.bias"] = { d };
        }
        shapes[p + ".attn_ln.weight"] = { d };
        shapes[p + ".attn_ln.bias"] = { d };
        shapes[p + ".mlp1.weight"] = { ff, d };
        shapes[p + ".mlp1.bias"] = { ff };
        shapes[p + ".mlp2.weight"] = { d, ff };
        shapes[p + ".mlp2.bias"] = { d };
        shapes[p + ".mlp_ln.weight"] = { d };
        shapes[p + ".mlp_ln.bias"] = { d };
    };
    for (std::uint32_t i = 0; i < arch.n_audio_layer; ++i)
        block(fmt::format("encoder.blocks.{}", i), false);
    for (std::uint32_t i = 0; i < arch.n_text_layer; ++i)
        block(fmt::format("decoder.blocks.{}", i), true);
    return shapes;
}

namespace {

// Requires the stored tensors to match the expected set exactly, with nothing missing, extra or
// differently shaped. The optional alignment_heads tensor is the one exception and has its own
// shape rule.
Result<void> validate_tensor_schema(TensorShapes const& stored, WhisperArchitecture const& arch)
{
    std::map<std::string, std::string> runtime_to_stored;
    for (auto const& [name, shape] : stored) {
        if (name == "alignment_heads")
            continue;
        auto runtime = map_whisper_tensor_name(name);
        auto [it, inserted] = runtime_to_stored.emplace(runtime, name);
        if (!inserted) {
            // Ordering the two names keeps the message the same whichever of them was visited
            // first.
            auto a = std::min(it->second, name);
            auto b = std::max(it->second, name);
            return err(ErrorKind::corrupt, "Whisper tensors {} and {} collide after runtime mapping to {}", a, b, runtime);
        }
    }
    auto expected = TRY(expected_whisper_tensors(arch));
    if (auto heads = stored.find("alignment_heads"); heads != stored.end()) {
        std::uint64_t layers = arch.n_text_layer;
        std::uint64_t per_layer = arch.n_text_head;
        if (per_layer != 0 && layers > UINT64_MAX / per_layer)
            return err("Whisper alignment-head bound overflows");
        // Each row is a pair and there can be at most one per decoder head. With 4 layers of 6
        // heads the bound is 24, so [24, 2] passes and [25, 2] does not.
        auto bound = layers * per_layer;
        auto const& shape = heads->second;
        if (shape.size() != 2 || shape[1] != 2 || shape[0] < 1 || shape[0] > bound)
            return err(ErrorKind::corrupt, "Whisper alignment_heads has shape {}, expected [N, 2] with 1 <= N <= {}",
                shape, bound);
    }
    for (auto const& [name, shape] : expected) {
        auto it = stored.find(name);
        if (it == stored.end())
            return err(ErrorKind::corrupt, "Whisper weights are missing tensor {}", name);
        if (it->second != shape)
            return err(ErrorKind::corrupt, "Whisper tensor {} has shape {}, expected {}", name, it->second, shape);
    }
    for (auto const& [name, shape] : stored) {
        if (name != "alignment_heads" && !expected.contains(name))
            return err(ErrorKind::corrupt, "unexpected Whisper tensor {}", name);
    }
    return {};
}

} // namespace

// Tries two file names in order and returns the first whose tensors fit `arch`. A bad
// weights.safetensors therefore does not stop a good model.safetensors from being used, and its
// error is then dropped. If none fits, the errors gathered are joined into one message.
Result<fs::path> resolve_compatible_whisper_weights_path(fs::path const& dir, WhisperArchitecture const& arch)
{
    std::vector<std::string> failures;
    for (auto const* candidate : { "weights.safetensors", "model.safetensors" }) {
        auto path = dir / candidate;
        std::error_code ec;
        // A path that cannot be inspected counts as absent, because the error code is not looked
        // at.
        if (!fs::is_regular_file(path, ec))
            continue;
        // The checks run in a lambda called at once, so that a failing TRY ends the lambda and not
        // the whole function, leaving the next candidate to be tried.
        auto checked = [&]() -> Result<void> {
            auto shapes = TRY(read_validated_tensor_shapes(path));
            return with_context(validate_tensor_schema(shapes, arch),
                fmt::format("validate Whisper tensor schema in {}", path.string()));
        }();
        if (checked)
            return path;
        failures.push_back(fmt::format("{}: {}", candidate, checked.error().to_string()));
    }
    if (failures.empty())
        return err(ErrorKind::not_found, "Whisper weights are missing from {}", dir.string());
    return err(ErrorKind::corrupt, "no architecture-compatible Whisper weights in {} ({})", dir.string(),
        fmt::join(failures, "; "));
}

Result<Tokenizer> load_bounded_whisper_tokenizer(fs::path const& path)
{
    auto bytes = TRY(read_bounded_metadata_file(path, tokenizer_read_limit, "tokenizer"));
    auto tokenizer = Tokenizer::from_json(bytes);
    if (!tokenizer)
        return err(ErrorKind::corrupt, "invalid Whisper tokenizer {}: {}", path.string(), tokenizer.error().to_string());
    return std::move(*tokenizer);
}

// Returns the code inside a <|xx|> token if it is two or three ASCII letters, with its case kept.
// <|en|> gives en and <|haw|> gives haw, while <|0.00|> is refused because its inner part has four
// characters.
std::optional<std::string> parse_language_token(std::string_view token)
{
    // The length test covers "<|>", where one bar satisfies both the prefix and the suffix;
    // subtracting 4 from its size of 3 would wrap around.
    if (!token.starts_with("<|") || !token.ends_with("|>") || token.size() < 4)
        return std::nullopt;
    auto inner = token.substr(2, token.size() - 4);
    if (inner.size() < 2 || inner.size() > 3)
        return std::nullopt;
    for (char c : inner)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return std::nullopt;
    return std::string(inner);
}

// Lists language tokens with their ids, first by scanning a fixed id range and, if that finds
// none, by looking up a short list of codes by name. The scan returns ids in ascending order and
// the fallback follows the list. Ids at or above `vocabulary` are left out in both cases.
std::vector<std::pair<std::uint32_t, std::string>> language_token_candidates(Tokenizer const& tokenizer,
    std::uint32_t vocabulary)
{
    std::vector<std::pair<std::uint32_t, std::string>> found;
    for (std::uint32_t id = 50259; id <= 50358 && id < vocabulary; ++id) {
        auto token = tokenizer.id_to_token(id);
        if (!token)
            continue;
        if (auto code = parse_language_token(*token))
            found.emplace_back(id, *code);
    }
    if (!found.empty())
        return found;
    for (auto const* code : { "en", "pl", "de", "fr", "es", "it", "pt", "nl", "ru", "uk", "cs", "sk" }) {
        auto id = tokenizer.token_to_id(fmt::format("<|{}|>", code));
        if (id && *id < vocabulary)
            found.emplace_back(*id, code);
    }
    return found;
}

// Finds the ids of the 0.00 to 30.00 second timestamp tokens and checks that they form one
// unbroken run. Having neither endpoint is valid and gives an empty optional; having just one is
// an error.
Result<std::optional<TimestampRange>> validated_timestamp_token_range(Tokenizer const& tokenizer,
    std::uint32_t vocabulary)
{
    auto first = tokenizer.token_to_id("<|0.00|>");
    auto last = tokenizer.token_to_id("<|30.00|>");
    if (!first && !last)
        return std::optional<TimestampRange> {};
    if (!first || !last)
        return err(ErrorKind::corrupt, "incomplete Whisper timestamp token range");
    // Timestamps advance in steps of 0.02 seconds, so 1500 steps span 30 seconds and the run holds
    // 1501 tokens.
    constexpr std::uint32_t span = 1500;
    // Testing `last` against the span first keeps the unsigned subtraction from wrapping below
    // zero.
    if (*last < span || *first != *last - span)
        return err(ErrorKind::corrupt, "invalid Whisper timestamp token span: begin={}, end={}, expected delta={}", *first,
            *last, span);
    if (*last >= vocabulary)
        return err(ErrorKind::corrupt, "Whisper timestamp endpoint id {} is outside configured vocabulary 0..{}", *last,
            vocabulary);
    for (std::uint32_t k = 0; k <= span; ++k) {
        // Integer arithmetic in hundredths avoids rounding error: k = 73 gives 146, which is
        // written as <|1.46|>.
        auto expected = fmt::format("<|{}.{:02}|>", 2 * k / 100, 2 * k % 100);
        auto token = tokenizer.id_to_token(*first + k);
        if (!token || *token != expected)
            return err(ErrorKind::corrupt, "Whisper timestamp token id {} must be {}", *first + k, expected);
    }
    return std::optional<TimestampRange>(TimestampRange { *first, *last });
}

// Loads a tokenizer and checks that its ids cover 0 to V - 1 with none outside. The narrower
// checks come first so that a bad timestamp, control or language token is named as such before the
// general range check reports it.
Result<Tokenizer> load_validated_whisper_tokenizer_for_architecture(fs::path const& path,
    WhisperArchitecture const& arch)
{
    auto tokenizer = TRY(load_bounded_whisper_tokenizer(path));
    auto const V = arch.n_vocab;
    auto const path_text = path.string();
    TRY_CONTEXT(validated_timestamp_token_range(tokenizer, V), "validate Whisper timestamp tokens in {}", path_text);
    for (auto const* token : { "<|startoftranscript|>", "<|endoftext|>" }) {
        auto id = tokenizer.token_to_id(token);
        if (!id)
            return err(ErrorKind::corrupt, "Whisper tokenizer {} is missing required token {}", path_text, token);
        if (*id >= V)
            return err(ErrorKind::corrupt,
                "Whisper tokenizer {} required token {} has id {} outside configured vocabulary 0..{}", path_text, token,
                *id, V);
    }
    // These tokens may be absent, but when present their ids must lie inside the vocabulary.
    for (auto const* token : { "<|transcribe|>", "<|notimestamps|>", "<|startofprev|>" }) {
        auto id = tokenizer.token_to_id(token);
        if (id && *id >= V)
            return err(ErrorKind::corrupt,
                "Whisper tokenizer {} prompt token {} has id {} outside configured vocabulary 0..{}", path_text, token,
                *id, V);
    }
    auto vocabulary = tokenizer.vocabulary();
    for (auto const& [token, id] : vocabulary) {
        if (id >= V && parse_language_token(token))
            return err(ErrorKind::corrupt,
                "Whisper tokenizer {} language token {} has id {} outside configured vocabulary 0..{}", path_text, token,
                id, V);
    }
    for (auto const& [token, id] : vocabulary) {
        if (id >= V)
            return err(ErrorKind::corrupt, "Whisper tokenizer {} token {} has id {} outside configured vocabulary 0..{}",
                path_text, token, id, V);
    }
    // Counts distinct ids, since two tokens sharing an id could hide a gap. With V = 4 and ids 0,
    // 1, 1, 3 there are four tokens but three distinct ids, so the tokenizer is refused.
    std::vector<bool> seen(V, false);
    std::uint64_t distinct = 0;
    for (auto const& [token, id] : vocabulary) {
        if (id < V && !seen[id]) {
            seen[id] = true;
            ++distinct;
        }
    }
    if (distinct != V)
        return err(ErrorKind::corrupt, "Whisper tokenizer {} does not cover configured vocabulary 0..{}", path_text, V);
    if (language_token_candidates(tokenizer, V).empty())
        return err(ErrorKind::corrupt,
            "Whisper tokenizer {} has no runtime-discoverable language token required for automatic detection",
            path_text);
    return tokenizer;
}

Result<void> validate_whisper_tokenizer_for_architecture(fs::path const& path, WhisperArchitecture const& arch)
{
    TRY(load_validated_whisper_tokenizer_for_architecture(path, arch));
    return {};
}

// Compares the file with a pinned size and digest. Checking the size first refuses a wrong file
// before it is read and hashed.
Result<void> verify_mel_filters(fs::path const& path)
{
    auto const path_text = path.string();
    auto fd = TRY(open_for_reading(path, fmt::format("open {} for checksum", path_text)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return errno_error(fmt::format("stat {} for checksum", path_text), errno);
    if (std::uint64_t(st.st_size) != mel_filters_size)
        return err(ErrorKind::corrupt, "size mismatch for {}: expected {} bytes, got {}", path_text, mel_filters_size,
            std::uint64_t(st.st_size));
    // One byte past the size tells a file that grew while it was read.
    auto const bytes = TRY(read_up_to(fd.get(), mel_filters_size + 1, fmt::format("{} for checksum", path_text)));
    if (bytes.size() != mel_filters_size)
        return err(ErrorKind::corrupt, "size changed while reading {}: expected {} bytes, got {}", path_text,
            mel_filters_size, bytes.size());
    auto digest = sha256_hex(bytes);
    if (digest != mel_filters_sha256)
        return err(ErrorKind::corrupt, "SHA-256 mismatch for {}: expected {}, got {}", path_text, mel_filters_sha256,
            digest);
    return {};
}

// Extracts the filter matrix for `n_mels` from npz bytes and returns its values as one flat vector
// of n_mels * 201 floats, which is 16080 for 80 bands. The member may be stored with or without
// the .npy suffix.
Result<std::vector<float>> parse_mel_filters(std::string archive_bytes, std::uint32_t n_mels)
{
    auto archive = TRY(weights::ZipArchive::from_bytes(std::move(archive_bytes)));
    auto bare = fmt::format("mel_{}", n_mels);
    std::string member;
    if (archive.contains(bare))
        member = bare;
    else if (archive.contains(bare + ".npy"))
        member = bare + ".npy";
    else
        return err(ErrorKind::not_found, "mel filter {} not found in npz", bare);
    // The 16 MiB cap applies to this read of the member, separately from the limit on the archive
    // file.
    auto bytes = TRY(archive.read(member, 16u << 20));
    auto array = TRY_CONTEXT(weights::read_npy_f32(bytes), "Failed to parse mel filters npy");
    if (array.shape.size() != 2 || array.shape[0] != n_mels || array.shape[1] != 201)
        return err(ErrorKind::corrupt, "mel filter {} has shape {}, expected [{}, 201]", bare, array.shape, n_mels);
    return std::move(array.data);
}

Result<std::vector<float>> load_mel_filters(fs::path const& path, std::uint32_t n_mels)
{
    auto bytes = TRY(read_file_bounded(path, 1u << 20));
    return parse_mel_filters(std::move(bytes), n_mels);
}

// Checks just the config and weights against each other, leaving out the tokenizer, the mel
// filters and the cache of validated directories.
Result<void> validate_whisper_model_pair(fs::path const& dir)
{
    auto arch = TRY(load_whisper_architecture(dir / "config.json"));
    TRY(resolve_compatible_whisper_weights_path(dir, arch));
    return {};
}

namespace {

// Describes one file closely enough to notice a change without reading its contents. The inode
// tells apart a replacement file that has the same size and modification time.
struct BundleFileIdentity {
    std::string name;
    std::uint64_t size { 0 };
    std::int64_t mtime_sec { 0 };
    std::int64_t mtime_nsec { 0 };
    std::uint64_t inode { 0 };
    bool operator==(BundleFileIdentity const&) const = default;
};

// Takes a snapshot of the regular files directly inside `dir`, sorted by name. An empty optional
// means the snapshot could not be completed, and the caller then validates without using the
// cache.
std::optional<std::vector<BundleFileIdentity>> bundle_identity(fs::path const& dir)
{
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return std::nullopt;
    std::vector<BundleFileIdentity> files;
    bool failed = false;
    errno = 0;
    while (auto* entry = ::readdir(handle)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // stat follows symbolic links, so a linked file is described by its target and a change to
        // the target is noticed.
        if (::stat((dir / entry->d_name).c_str(), &st) != 0) {
            failed = true;
            break;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        files.push_back({ std::string(name), std::uint64_t(st.st_size), std::int64_t(st.st_mtim.tv_sec),
            std::int64_t(st.st_mtim.tv_nsec), std::uint64_t(st.st_ino) });
        // readdir returns null both at the end and on error, and errno alone tells them apart, so
        // a value left by earlier calls must be cleared.
        errno = 0;
    }
    // errno has to be examined before closedir, which may change it.
    if (errno != 0)
        failed = true;
    ::closedir(handle);
    if (failed)
        return std::nullopt;
    // Directory order is unspecified and vectors compare by position, so without sorting, equal
    // contents could look different.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    return files;
}

std::mutex validated_bundles_mutex;
// Maps a directory path to the snapshot it had when it passed. Callers must hold
// validated_bundles_mutex for as long as they use the returned reference.
std::map<std::string, std::vector<BundleFileIdentity>>& validated_bundles()
{
    static std::map<std::string, std::vector<BundleFileIdentity>> cache;
    return cache;
}

} // namespace

Result<void> validate_whisper_model_bundle(fs::path const& dir)
{
    // The snapshot is taken before validation. If a file changes during the checks, the stored
    // snapshot is the older one and the next call sees a difference and validates again.
    auto identity = bundle_identity(dir);
    auto const key = dir.string();
    if (identity) {
        // The lock covers the lookup and not the slow checks below, so two threads may validate
        // the same directory at once; each then stores its own snapshot.
        std::lock_guard lock(validated_bundles_mutex);
        auto it = validated_bundles().find(key);
        if (it != validated_bundles().end() && it->second == *identity)
            return {};
    }
    auto arch = TRY(load_whisper_architecture(dir / "config.json"));
    TRY(validate_whisper_tokenizer_for_architecture(dir / "tokenizer.json", arch));
    TRY(verify_mel_filters(dir / "mel_filters.npz"));
    TRY(resolve_compatible_whisper_weights_path(dir, arch));
    // Reached just when the checks above have passed, so failures are not remembered and a
    // repaired directory is checked afresh.
    if (identity) {
        std::lock_guard lock(validated_bundles_mutex);
        validated_bundles()[key] = std::move(*identity);
    }
    return {};
}

} // namespace palavo::whisper
