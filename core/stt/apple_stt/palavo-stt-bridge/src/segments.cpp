/*
 * Turns recogniser output into trimmed, finitely timed segments, and cleans the hint strings that
 * go the other way. The functions share no state, and entries they cannot use are skipped rather
 * than reported, so an empty result is a normal answer. Only normalize_segments reorders segments
 * and removes overlaps; the two converters keep the order of their input.
 */
#include <palavo/stt_bridge/segments.h>

#include <palavo/base/unicode.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace palavo::stt_bridge {

// Sorts by time, then sweeps once with last_end as the end of the last kept segment, so kept
// segments never overlap. A at 1-2 and B at 1.5-3 come out as 1-2 and 2-3. Confidence is dropped.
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
        // A segment wholly inside covered time goes, but a zero-length one exactly at last_end
        // stays.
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
        // Only the lookup key is composed and folded. The first spelling seen is what goes out,
        // and duplicates do not count towards the cap of 100.
        if (!seen.insert(case_fold(to_nfc(text))).second)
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

// Nothing is trimmed and untimed runs count too, so spaces held in runs of their own survive.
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
    // The shortest form of a whole number has no point, so 16000 becomes 16000.0. 1e+22 already
    // has its exponent and stays as it is.
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

} // namespace palavo::stt_bridge
