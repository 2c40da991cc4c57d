// The Whisper tokenizer: byte-level BPE read from a tokenizer.json document
// (the tokenizer library's format): a BPE model with its vocabulary and merges,
// added (special) tokens matched in the text before pre-tokenisation, a
// pre-tokeniser (ByteLevel, Split or a Sequence of them) whose regular
// expressions run on Oniguruma with a match retry limit, and the ByteLevel
// decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <palavo/base/error.h>

namespace palavo::whisper {

class Tokenizer {
public:
    // Parses a tokenizer.json document. A pre-tokeniser pattern that does not
    // compile, an unsupported component or a malformed vocabulary is an error.
    static Result<Tokenizer> from_json(std::string_view json);

    // The id of a token text (added tokens first, then the model vocabulary).
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    // The token text of an id in its stored form (byte-level: "Ġhello").
    std::optional<std::string> id_to_token(std::uint32_t id) const;
    bool is_special(std::uint32_t id) const;

    // Encodes text without adding template special tokens; added tokens that
    // occur in the text are still recognised. Text must be valid UTF-8. A
    // pre-tokeniser pattern that exceeds its retry limit fails the call.
    Result<std::vector<std::uint32_t>> encode(std::string_view text) const;
    // Decodes ids to text; ids unknown to the tokenizer are left out. Invalid
    // UTF-8 produced by byte-level tokens becomes U+FFFD.
    Result<std::string> decode(std::span<std::uint32_t const> ids, bool skip_special_tokens) const;

    // Every (token, id) of the model vocabulary followed by the added tokens.
    std::vector<std::pair<std::string, std::uint32_t>> vocabulary() const;

    // The retry limits given to Oniguruma for each pre-tokeniser match.
    static constexpr unsigned long match_retry_limit = 100'000;
    static constexpr unsigned long search_retry_limit = 1'000'000;

    struct Impl;

private:
    std::shared_ptr<Impl const> m_impl;
};

// The byte-level alphabet: the printable character standing for each byte.
std::string byte_level_encode(std::string_view bytes);

} // namespace palavo::whisper
