// Scoring recognised text against the read-speech recordings of
// pocketsphinx-testdata: their reference words and the word error rate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace palavo::testing {

// The recordings' folder.
inline constexpr char const* librivox_dir = "/usr/share/pocketsphinx/test/data/librivox";

struct ReadSpeech {
    std::string path;
    std::vector<std::string> reference;

    // The reference words joined by single spaces.
    std::string reference_text() const;
};

// The five recordings with their reference words; empty when the data is not installed.
std::vector<ReadSpeech> librivox_recordings();

// Lower-cased words of letters, digits and apostrophes; punctuation dropped.
std::vector<std::string> scored_words(std::string const& text);

// Word-level Levenshtein distance.
std::size_t word_edit_distance(std::vector<std::string> const& a, std::vector<std::string> const& b);

// Errors over all recordings divided by their reference words, of the texts `recognise` gives.
template<typename F>
double word_error_rate(std::vector<ReadSpeech> const& all, F recognise)
{
    std::size_t errors = 0, total = 0;
    for (auto const& recording : all) {
        errors += word_edit_distance(recording.reference, scored_words(recognise(recording)));
        total += recording.reference.size();
    }
    return total == 0 ? 0.0 : double(errors) / double(total);
}

} // namespace palavo::testing
