// The recogniser vocabulary: live agent names, the custom lexicon's canonical
// spellings and the protected terms, at most 100 terms. (The one-word hint of
// remote transcription uploads is stt::stt_vocabulary.)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/quality/lexicon_gate.h>
#include <palavo/quality/lexicon_store.h>

namespace palavo::apple_stt {

inline constexpr std::size_t recognizer_vocabulary_limit = 100;

struct RecognizerVocabulary {
    std::vector<std::string> terms;
    std::size_t active_names { 0 };
    std::size_t custom_canonicals { 0 };
    std::size_t protected_terms { 0 };

    // Sources in precedence order; within one, terms sorted by case-folded
    // form; a term differing from an earlier one only by case is kept once.
    static RecognizerVocabulary from_sources(std::vector<std::string> const& active_names,
        std::vector<std::string> const& custom_canonicals, quality::ProtectedTerms const& protected_terms);
    // With the live agent names and the protected terms of the data folder.
    static RecognizerVocabulary with_dictionary(Result<std::vector<quality::CustomLexiconEntry>> const& lexicon);
    // Reads the custom lexicon without any cleanup or write.
    static RecognizerVocabulary load_read_only();

    // The terms, or none when there are none (so the request leaves the key out).
    std::optional<std::vector<std::string>> apple_contextual_strings() const;
};

} // namespace palavo::apple_stt
