/*
 * Rewrites straight double quotes one line at a time, so pairing starts afresh on each line and no
 * pair spans a newline. The outer loop tracks the fence state and copies fenced lines unchanged;
 * the others go to the line converter, which pairs quotes across the prose around inline code. The
 * style functions work separately: the converter takes a plain flag, so Auto must be resolved
 * before the call.
 */
#include <palavo/base/text.h>
#include <palavo/util/quotes.h>

#include <vector>

namespace palavo::util {

namespace {

constexpr std::string_view english_open = "\u201C";
constexpr std::string_view polish_open = "\u201E";
constexpr std::string_view close_quote = "\u201D";

std::string convert_line(std::string_view line, bool english_style)
{
    // Split at backticks: even segments are prose, odd ones inline code.
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // Running one step past the end pushes the last segment too. An unclosed backtick makes the
    // rest of the line an odd segment, which is then copied as code.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '`') {
            segments.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    std::size_t quotes = 0;
    for (std::size_t s = 0; s < segments.size(); s += 2) {
        for (char c : segments[s])
            quotes += c == '"';
    }
    // With three quotes in the prose, 3 - 3 % 2 = 2 are converted and the last stays straight.
    std::size_t convertible = quotes - quotes % 2;
    std::size_t converted = 0;
    std::string out;
    // A typographic quote takes three bytes in UTF-8 where the straight one took one, hence two
    // extra for each.
    out.reserve(line.size() + convertible * 2);
    for (std::size_t s = 0; s < segments.size(); ++s) {
        if (s > 0)
            out.push_back('`');
        if (s % 2 == 1) {
            out.append(segments[s]);
            continue;
        }
        for (char c : segments[s]) {
            if (c == '"' && converted < convertible) {
                // The count runs across segments, so a pair may open before a code span and close
                // after it.
                out.append(converted % 2 == 0 ? (english_style ? english_open : polish_open) : close_quote);
                ++converted;
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

} // namespace

QuoteStyle quote_style_for_language(std::optional<std::string_view> code)
{
    if (!code)
        return QuoteStyle::Auto;
    auto trimmed = trim(*code);
    if (trimmed.empty() || iequals_ascii(trimmed, "auto"))
        return QuoteStyle::Auto;
    // "pl-PL" and "pl_PL" both cut to "pl"; a code without a separator is taken whole.
    auto first = trimmed.substr(0, trimmed.find_first_of("-_"));
    return iequals_ascii(first, "pl") ? QuoteStyle::Polish : QuoteStyle::English;
}

QuoteStyle guess_quote_style(std::string_view text)
{
    static constexpr std::string_view letters[] = { "ą", "ć", "ę", "ł", "ń", "ó", "ś", "ź", "ż", "Ą", "Ć", "Ę", "Ł", "Ń", "Ó", "Ś", "Ź", "Ż" };
    for (auto letter : letters) {
        if (text.find(letter) != std::string_view::npos)
            return QuoteStyle::Polish;
    }
    return QuoteStyle::English;
}

std::string typographic_quotes(std::string_view text, bool english_style)
{
    std::string out;
    out.reserve(text.size() + 16);
    bool in_fence = false;
    std::size_t start = 0;
    while (true) {
        auto newline = text.find('\n', start);
        auto line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos : newline - start);
        auto leading = line.find_first_not_of(" \t\r\f\v");
        bool fence = leading != std::string_view::npos && line.substr(leading).starts_with("```");
        if (fence) {
            // An unclosed fence leaves everything after it unconverted.
            in_fence = !in_fence;
            out.append(line);
        } else if (in_fence) {
            out.append(line);
        } else {
            out.append(convert_line(line, english_style));
        }
        // Text ending in a newline yields one last empty line, so the newline is kept and none is
        // added.
        if (newline == std::string_view::npos)
            break;
        out.push_back('\n');
        start = newline + 1;
    }
    return out;
}

} // namespace palavo::util
