/*
 * Reads a tokenizer description in JSON into lookup tables and converts text to token ids and back
 * with byte-pair encoding. Parsing happens once; encoding and decoding afterwards only read the
 * tables. Encoding cuts added tokens out of the text, sends each stretch between them through the
 * pre-tokenizer steps in order, and merges the symbols of each resulting piece by rank. Decoding
 * looks the ids up again and, with a byte-level decoder, turns the spelled characters back into
 * bytes before making UTF-8 of the whole. Both directions share one byte-to-character table, so
 * they must agree on it.
 */
#include <palavo/whisper/tokenizer.h>

#include <palavo/base/utf8.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <queue>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <oniguruma.h>

namespace palavo::whisper {

using nlohmann::json;

namespace {

// The GPT-2 pattern that the ByteLevel pre-tokeniser uses when use_regex is set.
constexpr std::string_view byte_level_pattern
    = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Spells each byte as one character, so that a token holding any bytes can be written as text. The
// inverse holds -1 for characters that stand for no byte. 512 entries are enough, as the highest
// character used is 323.
struct ByteTables {
    std::array<std::uint32_t, 256> byte_to_char {};
    std::array<std::int16_t, 512> char_to_byte {};
};

ByteTables const& byte_tables()
{
    static ByteTables const tables = [] {
        ByteTables t;
        t.char_to_byte.fill(-1);
        std::array<bool, 256> direct {};
        for (int b = '!'; b <= '~'; ++b)
            direct[std::size_t(b)] = true;
        for (int b = 0xa1; b <= 0xac; ++b)
            direct[std::size_t(b)] = true;
        for (int b = 0xae; b <= 0xff; ++b)
            direct[std::size_t(b)] = true;
        // Bytes not marked direct are numbered from 256 in byte order. The 33 bytes from 0 to the
        // space are all of this kind, so a newline (10) becomes 266 and a space (32) becomes 288;
        // the last, 0xad, becomes 323.
        std::uint32_t next = 256;
        for (std::size_t b = 0; b < 256; ++b) {
            t.byte_to_char[b] = direct[b] ? std::uint32_t(b) : next++;
            t.char_to_byte[t.byte_to_char[b]] = std::int16_t(b);
        }
        return t;
    }();
    return tables;
}

// Oniguruma has to be initialised before a pattern is compiled, and call_once covers tokenizers
// being built on several threads at the same time.
void onig_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = { ONIG_ENCODING_UTF8 };
        onig_initialize(encodings, 1);
    });
}

// Sole owner of the compiled pattern. Copying is deleted because two owners would free the handle
// twice; steps share it through a shared_ptr instead.
struct Regex {
    OnigRegex handle { nullptr };
    Regex() = default;
    Regex(Regex const&) = delete;
    Regex& operator=(Regex const&) = delete;
    ~Regex()
    {
        if (handle)
            onig_free(handle);
    }
};

Result<std::shared_ptr<Regex>> compile_regex(std::string_view pattern)
{
    onig_init_once();
    if (!is_valid_utf8(pattern))
        return err(ErrorKind::corrupt, "pre-tokenizer pattern is not valid UTF-8");
    auto regex = std::make_shared<Regex>();
    OnigErrorInfo info {};
    auto const* begin = reinterpret_cast<OnigUChar const*>(pattern.data());
    int rc = onig_new(&regex->handle, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
        ONIG_SYNTAX_DEFAULT, &info);
    if (rc != ONIG_NORMAL) {
        // With a null handle, ~Regex has nothing to free when regex is dropped on this return.
        regex->handle = nullptr;
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        return err(ErrorKind::corrupt, "pre-tokenizer pattern does not compile: {}", reinterpret_cast<char*>(message));
    }
    return regex;
}

// What becomes of a match. For "a-b" split on "-": isolated gives a, -, b; removed gives a, b;
// merged_with_previous gives a-, b; merged_with_next gives a, -b.
enum class SplitBehavior { isolated, removed, merged_with_previous, merged_with_next };

// One pre-tokenizer stage. When regex is set it is used and literal is ignored.
struct PreStep {
    enum class Kind { split, byte_level } kind { Kind::split };
    std::shared_ptr<Regex> regex; // null: no splitting (ByteLevel without regex)
    std::string literal;          // a Split on a plain string
    SplitBehavior behavior { SplitBehavior::isolated };
    bool add_prefix_space { false };
};

// Caps the retries of Oniguruma's backtracking, so a costly pattern and text end in an error
// instead of running on. The limits are set after the initialising call, which would otherwise put
// the defaults back.
struct MatchParam {
    OnigMatchParam* handle;
    MatchParam()
        : handle(onig_new_match_param())
    {
        onig_initialize_match_param(handle);
        onig_set_retry_limit_in_match_of_match_param(handle, Tokenizer::match_retry_limit);
        onig_set_retry_limit_in_search_of_match_param(handle, Tokenizer::search_retry_limit);
    }
    ~MatchParam() { onig_free_match_param(handle); }
};

// Byte ranges [begin, end) of every non-empty match of `step` in `text`.
Result<std::vector<std::pair<std::size_t, std::size_t>>> find_matches(PreStep const& step, std::string_view text)
{
    // Filled in ascending order without overlaps; apply_step relies on that when it cuts the gaps
    // between matches.
    std::vector<std::pair<std::size_t, std::size_t>> matches;
    if (!step.regex) {
        // An empty literal would match everywhere without moving the position forward, so it
        // counts as no match.
        if (step.literal.empty())
            return matches;
        std::size_t at = 0;
        while ((at = text.find(step.literal, at)) != std::string_view::npos) {
            matches.emplace_back(at, at + step.literal.size());
            at += step.literal.size();
        }
        return matches;
    }
    auto const* begin = reinterpret_cast<OnigUChar const*>(text.data());
    auto const* end = begin + text.size();
    OnigRegion* region = onig_region_new();
    MatchParam param;
    std::size_t at = 0;
    // Starts as success. Errors are stored here and leave the loop by break, so that the region is
    // freed on every path.
    Result<std::vector<std::pair<std::size_t, std::size_t>>> result;
    // The end position itself is searched too, since a pattern may match empty there; the step
    // below then moves past it and ends the loop.
    while (at <= text.size()) {
        // The search gets the whole text plus a start position, not a shortened text, so
        // look-behind and anchors still see what comes before.
        int rc = onig_search_with_param(step.regex->handle, begin, end, begin + at, end, region, ONIG_OPTION_NONE,
            param.handle);
        if (rc == ONIG_MISMATCH)
            break;
        if (rc < 0) {
            if (rc == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER || rc == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER)
                result = err(ErrorKind::too_large, "tokenizer pre-tokenizer pattern exceeded its match retry limit");
            else
                result = err(ErrorKind::other, "tokenizer pre-tokenizer pattern failed with Oniguruma error {}", rc);
            break;
        }
        auto match_begin = std::size_t(region->beg[0]);
        auto match_end = std::size_t(region->end[0]);
        if (match_end > match_begin) {
            matches.emplace_back(match_begin, match_end);
            at = match_end;
        } else {
            // An empty match: step over one character.
            char32_t cp;
            auto n = match_begin < text.size() ? decode_utf8(text, match_begin, cp) : 1;
            // Always moves on by at least one byte. For the pattern x* on "éx", the empty match at
            // 0 steps over the two bytes of é, and the next search finds the x at 2.
            at = match_begin + std::max<std::size_t>(n, 1);
        }
        onig_region_clear(region);
    }
    onig_region_free(region, 1);
    if (!result)
        return result;
    return matches;
}

// Splits every piece by one step; the output is the input of the next step, and the text keeps its
// order.
Result<std::vector<std::string>> apply_step(PreStep const& step, std::vector<std::string> pieces)
{
    std::vector<std::string> out;
    for (auto& piece : pieces) {
        // Only the first piece gets the space. encode starts each stretch between added tokens as
        // a single piece, so each stretch gets its own.
        if (step.kind == PreStep::Kind::byte_level && step.add_prefix_space && &piece == &pieces.front()
            && !piece.starts_with(' '))
            piece.insert(piece.begin(), ' ');
        // ByteLevel without a regex splits nothing here; its effect comes later, in the spelling
        // that bpe uses.
        if (step.kind == PreStep::Kind::byte_level && !step.regex) {
            out.push_back(std::move(piece));
            continue;
        }
        auto matches = TRY(find_matches(step, piece));
        std::size_t at = 0;
        std::string pending; // MergedWithNext carries a match into the next gap
        for (auto [b, e] : matches) {
            std::string gap = piece.substr(at, b - at);
            std::string match = piece.substr(b, e - b);
            switch (step.behavior) {
            case SplitBehavior::isolated:
                if (!gap.empty())
                    out.push_back(gap);
                out.push_back(match);
                break;
            case SplitBehavior::removed:
                if (!gap.empty())
                    out.push_back(gap);
                break;
            case SplitBehavior::merged_with_previous:
                out.push_back(gap + match);
                break;
            case SplitBehavior::merged_with_next:
                // Of two matches in a row the first becomes a piece of its own: "a--b" gives a, -,
                // -b.
                if (!pending.empty() || !gap.empty())
                    out.push_back(pending + gap);
                pending = match;
                break;
            }
            at = e;
        }
        // Without a match this is the whole piece, which then passes through unchanged.
        std::string tail = piece.substr(at);
        if (!pending.empty() || !tail.empty())
            out.push_back(pending + tail);
    }
    return out;
}

} // namespace

// The parsed tables. parse_tokenizer fills them, after which the Tokenizer methods only read them.
struct Tokenizer::Impl {
    std::unordered_map<std::string, std::uint32_t> vocab;
    std::unordered_map<std::uint32_t, std::string> model_tokens;
    // Keeps every vocabulary entry, including tokens that share an id, of which model_tokens holds
    // just one.
    std::vector<std::pair<std::string, std::uint32_t>> model_list;
    // (left id, right id) -> (rank, merged id)
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;

    struct Added {
        std::string content;
        std::uint32_t id;
        bool special;
    };
    // added_by_id and added_by_first store positions in this vector, so it must not be reordered
    // or shortened once they are built.
    std::vector<Added> added;
    std::unordered_map<std::string, std::uint32_t> added_by_content;
    std::unordered_map<std::uint32_t, std::size_t> added_by_id;
    // Added-token candidates by first byte, longest first.
    std::array<std::vector<std::size_t>, 256> added_by_first {};

    std::vector<PreStep> steps;
    // Set when any step is ByteLevel and makes bpe spell bytes rather than characters. The decoder
    // flag is separate and comes from its own entry in the document.
    bool byte_level_input { false };
    bool byte_level_decoder { false };

    Result<void> bpe(std::string_view piece, std::vector<std::uint32_t>& out) const;
};

namespace {

Result<PreStep> parse_pre_step(json const& node)
{
    // The contains test has to come first: on a const JSON object, operator[] with an absent key
    // is undefined behaviour.
    if (!node.is_object() || !node.contains("type") || !node["type"].is_string())
        return err(ErrorKind::corrupt, "pre_tokenizer entry has no type");
    auto type = node["type"].get<std::string>();
    PreStep step;
    if (type == "ByteLevel") {
        step.kind = PreStep::Kind::byte_level;
        step.add_prefix_space = node.value("add_prefix_space", false);
        // An absent use_regex counts as true.
        if (node.value("use_regex", true))
            step.regex = TRY(compile_regex(byte_level_pattern));
        return step;
    }
    if (type == "Split") {
        step.kind = PreStep::Kind::split;
        // at() throws on an absent key, and from_json turns that into a corrupt error.
        auto const& pattern = node.at("pattern");
        if (pattern.contains("Regex") && pattern["Regex"].is_string())
            step.regex = TRY(compile_regex(pattern["Regex"].get<std::string>()));
        else if (pattern.contains("String") && pattern["String"].is_string())
            step.literal = pattern["String"].get<std::string>();
        else
            return err(ErrorKind::corrupt, "Split pre_tokenizer has no pattern");
        // Refused rather than ignored, because splitting the other way round would silently yield
        // different ids. The same goes for an unknown behavior.
        if (node.value("invert", false))
            return err(ErrorKind::unsupported, "inverted Split pre_tokenizer is not supported");
        auto behavior = node.value("behavior", std::string("Isolated"));
        if (behavior == "Isolated")
            step.behavior = SplitBehavior::isolated;
        else if (behavior == "Removed")
            step.behavior = SplitBehavior::removed;
        else if (behavior == "MergedWithPrevious")
            step.behavior = SplitBehavior::merged_with_previous;
        else if (behavior == "MergedWithNext")
            step.behavior = SplitBehavior::merged_with_next;
        else
            return err(ErrorKind::unsupported, "Split behavior {} is not supported", behavior);
        return step;
    }
    return err(ErrorKind::unsupported, "pre_tokenizer type {} is not supported", type);
}

// The vocabulary must be read before the merges, which are stored by id and look their tokens up
// in it. On an error impl may be half filled; from_json then discards it.
Result<void> parse_tokenizer(json const& doc, Tokenizer::Impl& impl)
{
    if (!doc.is_object())
        return err(ErrorKind::corrupt, "tokenizer document is not an object");
    // encode passes text on as it is, so a document that asks for normalising can't be honoured.
    if (auto it = doc.find("normalizer"); it != doc.end() && !it->is_null())
        return err(ErrorKind::unsupported, "tokenizer normalizer is not supported");

    auto const& model = doc.at("model");
    if (!model.is_object())
        return err(ErrorKind::corrupt, "tokenizer model is not an object");
    if (model.contains("type") && model["type"] != "BPE")
        return err(ErrorKind::unsupported, "tokenizer model type {} is not supported", model["type"].dump());
    auto const& vocab = model.at("vocab");
    if (!vocab.is_object())
        return err(ErrorKind::corrupt, "tokenizer vocab is not an object");
    for (auto const& [token, id] : vocab.items()) {
        // Negative and fractional ids fail the first test, and the range test keeps the cast below
        // from cutting off high bits.
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX)
            return err(ErrorKind::corrupt, "tokenizer vocab id of {} is not a u32", token);
        auto value = std::uint32_t(id.get<std::uint64_t>());
        impl.vocab[token] = value;
        impl.model_tokens[value] = token;
        impl.model_list.emplace_back(token, value);
    }
    std::sort(impl.model_list.begin(), impl.model_list.end(),
        [](auto const& a, auto const& b) { return a.second < b.second || (a.second == b.second && a.first < b.first); });

    if (auto merges = model.find("merges"); merges != model.end() && !merges->is_null()) {
        if (!merges->is_array())
            return err(ErrorKind::corrupt, "tokenizer merges is not an array");
        // The position in the list is the priority: a lower rank is merged earlier.
        std::uint32_t rank = 0;
        for (auto const& merge : *merges) {
            std::string left, right;
            if (merge.is_string()) {
                auto const& text = merge.get_ref<std::string const&>();
                auto space = text.find(' ');
                // Demands exactly one space: "a b" is a pair, while "ab" and "a b c" are errors.
                if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
                    return err(ErrorKind::corrupt, "tokenizer merge {} is not a pair", text);
                left = text.substr(0, space);
                right = text.substr(space + 1);
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
                left = merge[0].get<std::string>();
                right = merge[1].get<std::string>();
            } else {
                return err(ErrorKind::corrupt, "tokenizer merge {} is malformed", rank);
            }
            auto l = impl.vocab.find(left);
            auto r = impl.vocab.find(right);
            auto m = impl.vocab.find(left + right);
            if (l == impl.vocab.end() || r == impl.vocab.end() || m == impl.vocab.end())
                return err(ErrorKind::corrupt, "tokenizer merge {} {} refers to a token outside the vocabulary", left,
                    right);
            // Packs both ids into one key, left in the high half: left 5 and right 7 give
            // 21474836487. bpe must build its keys the same way.
            auto key = (std::uint64_t(l->second) << 32) | r->second;
            // try_emplace keeps the first entry for a repeated pair, which is the one with the
            // lower rank.
            impl.merges.try_emplace(key, rank, m->second);
            ++rank;
        }
    }

    if (auto added = doc.find("added_tokens"); added != doc.end() && !added->is_null()) {
        if (!added->is_array())
            return err(ErrorKind::corrupt, "tokenizer added_tokens is not an array");
        for (auto const& token : *added) {
            if (!token.is_object() || !token.contains("id") || !token["id"].is_number_unsigned()
                || token["id"].get<std::uint64_t>() > UINT32_MAX || !token.contains("content")
                || !token["content"].is_string())
                return err(ErrorKind::corrupt, "tokenizer added token is malformed");
            Tokenizer::Impl::Added entry { token["content"].get<std::string>(),
                std::uint32_t(token["id"].get<std::uint64_t>()), token.value("special", false) };
            // encode finds added tokens by first byte and advances by their length; an empty one
            // offers neither.
            if (entry.content.empty())
                return err(ErrorKind::corrupt, "tokenizer added token {} is empty", entry.id);
            impl.added_by_content[entry.content] = entry.id;
            impl.added_by_id[entry.id] = impl.added.size();
            impl.added.push_back(std::move(entry));
        }
        for (std::size_t i = 0; i < impl.added.size(); ++i)
            impl.added_by_first[std::uint8_t(impl.added[i].content[0])].push_back(i);
        // Longest first lets encode stop at its first hit: with both "<|" and "<|en|>" present,
        // the text "<|en|>" becomes the longer token.
        for (auto& list : impl.added_by_first)
            std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
                return impl.added[a].content.size() > impl.added[b].content.size();
            });
    }

    if (auto pre = doc.find("pre_tokenizer"); pre != doc.end() && !pre->is_null()) {
        std::vector<json> nodes;
        // A single step and a Sequence both become one flat list. A Sequence inside a Sequence is
        // refused by parse_pre_step as an unsupported type.
        if (pre->value("type", std::string()) == "Sequence") {
            for (auto const& node : pre->at("pretokenizers"))
                nodes.push_back(node);
        } else {
            nodes.push_back(*pre);
        }
        for (auto const& node : nodes) {
            auto step = TRY(parse_pre_step(node));
            if (step.kind == PreStep::Kind::byte_level)
                impl.byte_level_input = true;
            impl.steps.push_back(std::move(step));
        }
    }

    if (auto decoder = doc.find("decoder"); decoder != doc.end() && !decoder->is_null()) {
        auto type = decoder->value("type", std::string());
        if (type != "ByteLevel")
            return err(ErrorKind::unsupported, "tokenizer decoder type {} is not supported", type);
        impl.byte_level_decoder = true;
    }
    return {};
}

} // namespace

// One catch covers both malformed JSON and the exceptions that absent keys or wrong value types
// raise during parsing. A Tokenizer receives its tables only after all of them have been read.
Result<Tokenizer> Tokenizer::from_json(std::string_view text)
{
    auto impl = std::make_shared<Impl>();
    try {
        auto doc = json::parse(text);
        TRY(parse_tokenizer(doc, *impl));
    } catch (json::exception const& e) {
        return err(ErrorKind::corrupt, "{}", e.what());
    }
    Tokenizer tokenizer;
    tokenizer.m_impl = std::move(impl);
    return tokenizer;
}

// An added token takes precedence over a vocabulary entry with the same text, matching the lookup
// order of id_to_token and decode.
std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const
{
    std::string key(token);
    if (auto it = m_impl->added_by_content.find(key); it != m_impl->added_by_content.end())
        return it->second;
    if (auto it = m_impl->vocab.find(key); it != m_impl->vocab.end())
        return it->second;
    return std::nullopt;
}

// Vocabulary tokens come back in their stored spelling, so with byte-level tables a space shows as
// character 288. Use decode for readable text.
std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const
{
    if (auto it = m_impl->added_by_id.find(id); it != m_impl->added_by_id.end())
        return m_impl->added[it->second].content;
    if (auto it = m_impl->model_tokens.find(id); it != m_impl->model_tokens.end())
        return it->second;
    return std::nullopt;
}

// Only added tokens can be special; ordinary and unknown ids give false.
bool Tokenizer::is_special(std::uint32_t id) const
{
    auto it = m_impl->added_by_id.find(id);
    return it != m_impl->added_by_id.end() && m_impl->added[it->second].special;
}

// Vocabulary tokens by rising id, then added tokens in document order. A token listed in both
// places appears twice.
std::vector<std::pair<std::string, std::uint32_t>> Tokenizer::vocabulary() const
{
    auto all = m_impl->model_list;
    for (auto const& added : m_impl->added)
        all.emplace_back(added.content, added.id);
    return all;
}

// Appends the ids of one piece to out, and only once the whole piece has succeeded. With merges
// (a, b) at rank 0 and (ab, c) at rank 1, "abc" starts as three symbols, becomes ab, c and then
// the single id of abc.
Result<void> Tokenizer::Impl::bpe(std::string_view piece, std::vector<std::uint32_t>& out) const
{
    // Symbols: one per byte-level character (or per UTF-8 character without ByteLevel).
    std::vector<std::uint32_t> symbols;
    std::string symbol;
    auto const& tables = byte_tables();
    for (std::size_t i = 0; i < piece.size();) {
        symbol.clear();
        if (byte_level_input) {
            // Goes byte by byte, so é yields two symbols, which only a merge can bring together.
            append_utf8(symbol, char32_t(tables.byte_to_char[std::uint8_t(piece[i])]));
            ++i;
        } else {
            char32_t cp;
            auto n = decode_utf8(piece, i, cp);
            if (n == 0)
                n = 1;
            symbol.assign(piece.substr(i, n));
            i += n;
        }
        auto it = vocab.find(symbol);
        // There is no unknown-token fallback: one symbol outside the vocabulary fails the whole
        // encode.
        if (it == vocab.end())
            return err(ErrorKind::corrupt, "tokenizer has no token for {:?}", symbol);
        symbols.push_back(it->second);
    }
    // Merge by rank with a heap over adjacent pairs (leftmost first on equal
    // ranks), so a long piece costs n log n rather than n².
    struct Candidate {
        std::uint32_t rank;
        std::size_t left;
        std::uint32_t left_id, right_id, merged;
        bool operator>(Candidate const& other) const
        {
            // std::greater turns the queue into a min-heap, so this order puts the lowest rank on
            // top and, among equals, the leftmost pair.
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    auto const n = symbols.size();
    // A linked list over symbol positions, so a merge moves no elements. n marks the end and
    // SIZE_MAX the start.
    std::vector<std::size_t> next(n), prev(n);
    std::vector<bool> alive(n, true);
    for (std::size_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? SIZE_MAX : i - 1;
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    auto push = [&](std::size_t left) {
        if (left == SIZE_MAX || next[left] >= n)
            return;
        auto right = next[left];
        auto it = merges.find((std::uint64_t(symbols[left]) << 32) | symbols[right]);
        // The candidate remembers both ids as they are now, which is how an outdated entry is
        // recognised when it is popped.
        if (it != merges.end())
            heap.push({ it->second.first, left, symbols[left], symbols[right], it->second.second });
    };
    for (std::size_t i = 0; i + 1 < n; ++i)
        push(i);
    while (!heap.empty()) {
        auto c = heap.top();
        heap.pop();
        // Entries made obsolete by other merges stay in the heap and are skipped here: the left
        // symbol was absorbed or has no right neighbour any more, or, in the test below, one of
        // the two ids has changed.
        if (!alive[c.left] || next[c.left] >= n)
            continue;
        auto right = next[c.left];
        if (symbols[c.left] != c.left_id || symbols[right] != c.right_id)
            continue;
        // The left position takes the merged id and the right one drops out of the list; its
        // neighbour must point back to the left, or a later push would start from a dead position.
        symbols[c.left] = c.merged;
        alive[right] = false;
        next[c.left] = next[right];
        if (next[right] < n)
            prev[next[right]] = c.left;
        // A merge creates at most two new neighbouring pairs, one on each side; no others need
        // looking up.
        push(prev[c.left]);
        push(c.left);
    }
    std::vector<std::uint32_t> merged;
    // Position 0 always survives, because only the right half of a pair is removed, so the walk
    // can start there.
    for (std::size_t i = 0; i < n; i = next[i])
        merged.push_back(symbols[i]);
    symbols = std::move(merged);
    out.insert(out.end(), symbols.begin(), symbols.end());
    return {};
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text) const
{
    if (!is_valid_utf8(text))
        return err(ErrorKind::invalid_argument, "text to encode is not valid UTF-8");
    auto const& impl = *m_impl;
    std::vector<std::uint32_t> ids;
    auto encode_segment = [&](std::string_view segment) -> Result<void> {
        // Two added tokens side by side leave an empty stretch. Without this return, a step with
        // add_prefix_space would turn it into a space token.
        if (segment.empty())
            return {};
        std::vector<std::string> pieces { std::string(segment) };
        for (auto const& step : impl.steps)
            pieces = TRY(apply_step(step, std::move(pieces)));
        for (auto const& piece : pieces)
            if (!piece.empty())
                TRY(impl.bpe(piece, ids));
        return {};
    };
    // Added tokens are cut out first (leftmost, longest), as the tokenizer library does.
    std::size_t segment_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::optional<std::size_t> hit;
        for (auto index : impl.added_by_first[std::uint8_t(text[i])]) {
            if (text.substr(i).starts_with(impl.added[index].content)) {
                hit = index;
                break;
            }
        }
        if (!hit) {
            // Moving by single bytes can't hit the middle of a character: added contents come from
            // parsed JSON, are valid UTF-8 and so begin with a leading byte.
            ++i;
            continue;
        }
        // The text before the hit is encoded first to keep the ids in order. For "hi<|x|>yo" with
        // "<|x|>" added, that is hi, then the added id, then yo after the loop.
        TRY(encode_segment(text.substr(segment_start, i - segment_start)));
        ids.push_back(impl.added[*hit].id);
        i += impl.added[*hit].content.size();
        segment_start = i;
    }
    TRY(encode_segment(text.substr(segment_start)));
    return ids;
}

// Ids found in neither table are skipped without an error. Special tokens are left out only when
// the caller asks for it.
Result<std::string> Tokenizer::decode(std::span<std::uint32_t const> ids, bool skip_special_tokens) const
{
    auto const& impl = *m_impl;
    // Views into the tables, not copies; they hold because nothing changes the tables during the
    // call.
    std::vector<std::string_view> tokens;
    for (auto id : ids) {
        if (auto it = impl.added_by_id.find(id); it != impl.added_by_id.end()) {
            auto const& added = impl.added[it->second];
            if (!(skip_special_tokens && added.special))
                tokens.push_back(added.content);
            continue;
        }
        if (auto it = impl.model_tokens.find(id); it != impl.model_tokens.end())
            tokens.push_back(it->second);
    }
    // Without a byte-level decoder the tokens are joined with single spaces, in their stored
    // spelling.
    if (!impl.byte_level_decoder) {
        std::string joined;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i)
                joined.push_back(' ');
            joined.append(tokens[i]);
        }
        return joined;
    }
    auto const& tables = byte_tables();
    // Gathers the bytes of all tokens before the conversion at the end, since one character may be
    // spread over several tokens: converting them singly would lose an é whose two bytes lie in
    // different ones.
    std::string bytes;
    std::string token_bytes;
    for (auto token : tokens) {
        token_bytes.clear();
        bool mapped = true;
        char32_t cp;
        for (std::size_t i = 0; i < token.size();) {
            auto n = decode_utf8(token, i, cp);
            // A character that stands for no byte makes the whole token go in as written, which is
            // why its bytes are first collected apart. An added token containing a plain space
            // takes this route, as the table spells a space as 288.
            if (n == 0 || cp >= tables.char_to_byte.size() || tables.char_to_byte[cp] < 0) {
                mapped = false;
                break;
            }
            token_bytes.push_back(char(tables.char_to_byte[cp]));
            i += n;
        }
        if (mapped)
            bytes += token_bytes;
        else
            bytes.append(token);
    }
    return utf8_lossy(bytes);
}

// Gives bytes the same spelling that bpe uses for its symbols, so the result can be compared with
// vocabulary tokens: " a" becomes character 288 followed by a.
std::string byte_level_encode(std::string_view bytes)
{
    std::string out;
    for (char c : bytes)
        append_utf8(out, char32_t(byte_tables().byte_to_char[std::uint8_t(c)]));
    return out;
}

} // namespace palavo::whisper
