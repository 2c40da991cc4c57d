/*
 * Writes and reads the short text forms of counters and reason counts. The readers share
 * parse_count, which accepts a text only as a whole, and differ in what they make of a failure: a
 * skipped piece, zero or no value.
 */
#include <palavo/pipeline_contracts/reason_map.h>

#include <charconv>

#include <fmt/format.h>

namespace palavo::pipeline {

std::string encode_reason_map(ReasonMap const& map)
{
    if (map.empty())
        return "-";
    std::string text;
    // Reasons are written unescaped, so they must hold no comma or colon if decode_reason_map is
    // to read them back.
    for (auto const& [reason, count] : map) {
        if (!text.empty())
            text += ',';
        text += fmt::format("{}:{}", reason, count);
    }
    return text;
}

namespace {

std::optional<std::uint64_t> parse_count(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first non-digit, so the end check refuses "12x"; a sign, a leading
    // blank or a number beyond 64 bits fails too.
    if (ec != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

ReasonMap decode_reason_map(std::optional<std::string_view> text)
{
    ReasonMap map;
    if (!text || text->empty() || *text == "-")
        return map;
    std::string_view rest = *text;
    for (;;) {
        auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        // Split at the first colon: "a:1,b:x,c" yields only a = 1, and "a:b:3" is skipped because
        // "b:3" is not a number.
        if (auto colon = piece.find(':'); colon != std::string_view::npos) {
            if (auto count = parse_count(piece.substr(colon + 1)))
                map.insert_or_assign(std::string(piece.substr(0, colon)), *count);
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return map;
}

std::string encode_optional_u64(std::optional<std::uint64_t> value)
{
    return value ? fmt::format("{}", *value) : std::string("-");
}

// "-" needs no case of its own here, as it fails to parse and becomes 0.
std::uint64_t parse_u64(std::optional<std::string_view> text) { return text ? parse_count(*text).value_or(0) : 0; }

std::optional<std::uint64_t> parse_optional_u64(std::optional<std::string_view> text)
{
    if (!text || *text == "-")
        return std::nullopt;
    return parse_count(*text);
}

bool warning_is_user_terminal(std::string_view code) { return code == "transcription_failed"; }

} // namespace palavo::pipeline
