/*
 * Prepares texts and recordings for scoring speech recognition by words. Reference and recognised
 * text go through the same normalisation, so case and punctuation do not count as errors in the
 * edit distance.
 */
#include <palavo/testing/speech_score.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <palavo/base/edit_distance.h>

namespace palavo::testing {

// `Don't stop -- NOW.` becomes `don't`, `stop`, `now`: apostrophes stay, and a word made of
// nothing but punctuation is dropped.
std::vector<std::string> scored_words(std::string const& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        std::string clean;
        for (char c : word) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'')
                clean.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        }
        if (!clean.empty())
            out.push_back(clean);
    }
    return out;
}

std::size_t word_edit_distance(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    return edit_distance<std::string>(a, b);
}

std::vector<ReadSpeech> librivox_recordings()
{
    std::vector<ReadSpeech> out;
    std::ifstream in(std::string(librivox_dir) + "/transcription");
    std::string line;
    while (std::getline(in, line)) {
        // A line such as `<s> he was </s> (part_01)` gives the file part_01.wav and the words
        // `he`, `was`. The last parentheses on the line are the ones used.
        auto open = line.rfind('(');
        auto close = line.rfind(')');
        auto begin = line.find("<s>");
        auto end = line.find("</s>");
        if (open == std::string::npos || close == std::string::npos || begin == std::string::npos || end == std::string::npos)
            continue;
        auto path = std::string(librivox_dir) + "/" + line.substr(open + 1, close - open - 1) + ".wav";
        // One missing recording empties the whole result, so a caller never scores a partial set.
        if (!std::filesystem::exists(path))
            return {};
        out.push_back({ path, scored_words(line.substr(begin + 3, end - begin - 3)) });
    }
    return out;
}

std::string ReadSpeech::reference_text() const
{
    std::string out;
    for (auto const& word : reference)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

} // namespace palavo::testing
