/*
 * Tracks observed speech that the recognised text has not yet accounted for, as half-open ranges
 * of samples. observe_silero rebuilds this debt from evidence, from a cursor onwards and without
 * the covered ranges; observe_apple_progress moves the cursor up and clears the debt when the text
 * advances; note_label_refreshed pays off one range directly. bind has to come first, because
 * evidence for another session or epoch is ignored and a zero rate never validates.
 */
#include <palavo/streaming/speech_progress.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>

namespace palavo::streaming {

void normalize_progress_ranges(std::vector<ProgressRange>& ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<ProgressRange> merged;
    for (auto const& r : ranges) {
        // Ranges that merely touch are merged too: [0,10), [10,20) and [15,30) become [0,30).
        if (!merged.empty() && r.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, r.second);
            continue;
        }
        merged.push_back(r);
    }
    ranges = std::move(merged);
}

// Both inputs must be sorted by start and free of overlaps, as normalize_progress_ranges leaves
// them. [0,100) minus [20,30) and [90,120) gives [0,20) and [30,90).
std::vector<ProgressRange> subtract_progress_ranges(std::span<ProgressRange const> ranges, std::span<ProgressRange const> minus)
{
    std::vector<ProgressRange> out;
    std::size_t m = 0;
    for (auto [start, end] : ranges) {
        // What ends before this range also ends before the later ones, so m never moves back. The
        // loop below uses its own index because one subtracted range can reach into several
        // ranges.
        while (m < minus.size() && minus[m].second <= start)
            ++m;
        std::uint64_t cursor = start;
        for (std::size_t k = m; k < minus.size() && minus[k].first < end; ++k) {
            if (minus[k].first > cursor)
                out.emplace_back(cursor, minus[k].first);
            cursor = std::max(cursor, minus[k].second);
            if (cursor >= end)
                break;
        }
        if (cursor < end)
            out.emplace_back(cursor, end);
    }
    return out;
}

void SpeechProgress::bind(std::string session_id, std::uint64_t capture_epoch, std::uint32_t rate)
{
    m_session_id = std::move(session_id);
    m_capture_epoch = capture_epoch;
    m_rate = rate;
}

ValidatedObservation SpeechProgress::validated_observed_samples(energy::AcousticSpeechEvidence const& evidence) const
{
    if (m_rate == 0 || !evidence.identity.matches(m_session_id, m_capture_epoch)
        || evidence.availability.kind() != energy::AcousticAvailability::Kind::Observed)
        return {};
    std::uint64_t const count = evidence.availability.sample();
    bool valid = true;
    for (auto const& r : evidence.ranges) {
        // A single foreign, empty or out-of-bounds range makes the whole evidence invalid, not
        // just that range.
        if (r.session != m_session_id || r.capture_epoch != m_capture_epoch || r.sample_start >= r.sample_end || r.sample_end > count) {
            valid = false;
            break;
        }
    }
    return { valid, count };
}

// Only letters and digits are kept, in lower case, so a change of punctuation or case does not
// look like new words: "Hello, World!" gives hello and world, and a lone dash gives no word.
std::vector<std::string> SpeechProgress::observe_apple(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string word;
        // Splits on Unicode white space, as the words were spoken.
        while (i < text.size()) {
            auto const begin = i;
            auto const step = utf8_step(text, i);
            auto const c = UChar32(step.code);
            i = step.next;
            if (u_isUWhiteSpace(c))
                break;
            if (u_isalnum(c))
                word.append(text.substr(begin, i - begin));
        }
        if (!word.empty())
            words.push_back(to_lower(word));
    }
    return words;
}

std::uint64_t SpeechProgress::debt_ms(std::uint32_t rate) const
{
    if (rate == 0 || rate != m_rate)
        return 0;
    std::uint64_t total = 0;
    for (auto const& [s, e] : m_debt)
        total += e - s;
    auto const max = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping in the multiplication. In the normal case 24000 samples at
    // 16000 Hz give 24000000 / 16000 = 1500 ms.
    std::uint64_t const scaled = total > max / 1000 ? max : total * 1000;
    return scaled / rate;
}

void SpeechProgress::observe_silero(energy::AcousticSpeechEvidence const& evidence, std::uint32_t worker_rate, bool worker_flag)
{
    if (!evidence.identity.matches(m_session_id, m_capture_epoch))
        return;
    auto const validated = validated_observed_samples(evidence);
    // Unusable evidence withdraws the measurement, which disarms the integrity report, but leaves
    // debt, cursor and coverage as they were.
    if (!validated.valid || worker_rate != m_rate) {
        m_measured = false;
        m_worker_flag = false;
        return;
    }
    // A lower count than before means older evidence, which must not rebuild the debt. An equal
    // count is processed again.
    if (validated.observed < m_observed)
        return;
    m_measured = true;
    m_worker_flag = worker_flag;
    m_observed = validated.observed;
    std::vector<ProgressRange> debt;
    for (auto const& r : evidence.ranges) {
        // Speech before the cursor is already accounted for: with the cursor at 5000, [4000,7000)
        // counts only as [5000,7000).
        std::uint64_t const start = std::max(r.sample_start, m_cursor);
        if (start < r.sample_end)
            debt.emplace_back(start, r.sample_end);
    }
    normalize_progress_ranges(debt);
    // The debt is replaced on each observation, not added to. Sorting first is required by the
    // subtraction.
    m_debt = subtract_progress_ranges(debt, m_covered);
    // Overdue ranges accumulate and outlive the debt they came from: advancing text clears m_debt
    // only, while note_label_refreshed takes ranges out of both.
    if (debt_ms(m_rate) >= speech_debt_overdue_ms) {
        m_overdue.insert(m_overdue.end(), m_debt.begin(), m_debt.end());
        normalize_progress_ranges(m_overdue);
    }
}

void SpeechProgress::observe_apple_progress(std::string_view text, std::span<pipeline::TranscriptSegment const> segments)
{
    std::uint64_t furthest = 0;
    for (auto const& segment : segments) {
        double const end = std::isfinite(segment.end_ts) ? std::max(0.0, static_cast<double>(segment.end_ts)) : 0.0;
        double const samples = end * static_cast<double>(m_rate);
        // The constant rounds to 2^64 as a double; converting a value that large to the integer
        // type would be undefined, so it is clamped. Non-finite and negative times have already
        // become 0.
        auto const whole = samples >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(samples);
        furthest = std::max(furthest, whole);
    }
    auto words = observe_apple(text);
    // Changed words or a later segment end count as an advance, and all speech observed so far is
    // then taken as accounted for. Empty text never clears debt.
    if (!words.empty() && (words != m_words || furthest > m_furthest_end)) {
        m_cursor = m_observed;
        m_debt.clear();
    }
    m_words = std::move(words);
    m_furthest_end = std::max(m_furthest_end, furthest);
}

void SpeechProgress::note_label_refreshed(energy::AcousticSpeechEvidence const& evidence, std::string_view session_id,
    std::uint64_t capture_epoch, std::uint64_t start, std::uint64_t end)
{
    if (!evidence.identity.matches(session_id, capture_epoch) || session_id != m_session_id || capture_epoch != m_capture_epoch)
        return;
    auto const validated = validated_observed_samples(evidence);
    if (!validated.valid || start >= end || end > validated.observed)
        return;
    ProgressRange const range { start, end };
    m_debt = subtract_progress_ranges(m_debt, std::span(&range, 1));
    m_overdue = subtract_progress_ranges(m_overdue, std::span(&range, 1));
    // Remembered as covered, since the next observe_silero rebuilds the debt from the full
    // evidence and would otherwise bring this range back.
    m_covered.push_back(range);
    normalize_progress_ranges(m_covered);
}

} // namespace palavo::streaming
