#include <palavo/stt_bridge/segments.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace palavo::stt_bridge {

std::vector<BridgeSegment> normalize_segments(std::vector<BridgeSegment> segments)
{
    std::stable_sort(segments.begin(), segments.end(), [](BridgeSegment const& a, BridgeSegment const& b) {
        if (a.start_ts != b.start_ts)
            return a.start_ts < b.start_ts;
        return a.end_ts < b.end_ts;
    });
    std::vector<BridgeSegment> out;
    double last_end = -INFINITY;
    for (auto const& segment : segments) {
        auto text = trim(segment.text);
        if (text.empty() || !std::isfinite(segment.start_ts) || !std::isfinite(segment.end_ts) || segment.start_ts > segment.end_ts)
            continue;
        if (segment.start_ts < last_end && segment.end_ts <= last_end)
            continue;
        double start = std::max(segment.start_ts, last_end);
        if (start <= segment.end_ts) {
            out.push_back(BridgeSegment { std::move(text), start, segment.end_ts, std::nullopt });
            last_end = segment.end_ts;
        }
    }
    return out;
}

namespace {

// Lower case for comparison: ASCII plus the Latin-1 and Latin Extended-A
// letters that European locales use.
std::string fold_case(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(std::tolower(c)));
            continue;
        }
        // Two-byte sequences: decode, fold, encode.
        if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)
                cp += 0x20;
            else if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x138 && cp != 0x149 && cp != 0x178) {
                bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
                if (odd_upper ? (cp % 2 == 1) : (cp % 2 == 0))
                    cp += 1;
            }
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

} // namespace

std::vector<std::string> sanitized_contextual_strings(std::optional<std::vector<std::string>> const& strings)
{
    std::vector<std::string> out;
    if (!strings)
        return out;
    std::unordered_set<std::string> seen;
    for (auto const& entry : *strings) {
        auto text = trim(entry);
        if (text.empty())
            continue;
        if (!seen.insert(fold_case(text)).second)
            continue;
        out.push_back(std::move(text));
        if (out.size() == 100)
            break;
    }
    return out;
}

std::vector<BridgeSegment> segments_from_attributed_text(std::vector<AttributedRun> const& runs)
{
    std::vector<BridgeSegment> out;
    for (auto const& run : runs) {
        if (!run.start || !run.end)
            continue;
        auto text = trim(run.text);
        if (text.empty())
            continue;
        if (std::isfinite(*run.start) && std::isfinite(*run.end) && *run.start <= *run.end)
            out.push_back(BridgeSegment { std::move(text), *run.start, *run.end, std::nullopt });
    }
    return out;
}

std::string plain_text(std::vector<AttributedRun> const& runs)
{
    std::string text;
    for (auto const& run : runs)
        text += run.text;
    return text;
}

std::vector<BridgeSegment> transcription_segments(Transcription const& transcription, double offset, KeepConfidence keep)
{
    std::vector<BridgeSegment> out;
    for (auto const& segment : transcription.segments) {
        auto text = trim(segment.substring);
        if (text.empty())
            continue;
        double start = offset + segment.timestamp;
        double end = offset + segment.timestamp + segment.duration;
        if (!std::isfinite(start) || !std::isfinite(end) || start > end)
            continue;
        out.push_back(BridgeSegment { std::move(text), start, end,
            keep == KeepConfidence::yes ? segment.confidence : std::nullopt });
    }
    return out;
}

std::string format_double(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        std::uint32_t cp = c;
        if (len > 1 && i + len <= text.size()) {
            cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        bool extends = (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF)
            || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F)
            || cp == 0x200D || (cp >= 0x1F3FB && cp <= 0x1F3FF);
        // A joiner also glues the next character to the current cluster.
        bool after_joiner = i > 0 && i >= 3 && text.substr(i - 3, 3) == "\xE2\x80\x8D";
        if (!extends && !after_joiner)
            ++count;
        i += len;
    }
    return count;
}

} // namespace palavo::stt_bridge
