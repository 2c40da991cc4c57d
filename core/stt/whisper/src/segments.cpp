/*
 * Cuts the token stream of one decode into timed text segments and offers small text and
 * median-filter helpers. A token is either text or, when it falls in the given range, a timestamp,
 * and segments are whatever decodes between two timestamps. The helpers keep no state between
 * calls; the filter rewrites its rows in place, and the joiner decides about spaces from the two
 * mark tables.
 */
#include <palavo/whisper/segments.h>

#include <palavo/base/unicode.h>
#include <palavo/base/utf8.h>

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace palavo::whisper {

namespace {

constexpr std::array<std::string_view, 8> leading_marks = { "\"", "'", "“", "¿", "(", "[", "{", "-" };
// The straight quotes stand in both tables: as a word they close up to the text before them, and
// as the only text so far they take the next word without a space.
constexpr std::array<std::string_view, 17> trailing_marks
    = { "\"", "'", ".", "。", ",", "，", "!", "！", "?", "？", ":", "：", "”", ")", "]", "}", "、" };

} // namespace

std::string_view trim_whitespace(std::string_view text) { return trim_unicode(text); }

bool is_leading_mark(std::string_view ch)
{
    return std::find(leading_marks.begin(), leading_marks.end(), ch) != leading_marks.end();
}

bool is_trailing_mark(std::string_view ch)
{
    return std::find(trailing_marks.begin(), trailing_marks.end(), ch) != trailing_marks.end();
}

// Each timestamp closes the segment that the previous one opened and opens the next. With
// timestamps at steps 0, 50, 50, 100 and text "a" after the first and "b" after the third, the
// result is a (0 to 50) and b (50 to 100); the repeated 50 finds an empty buffer and adds nothing.
// Text after the last timestamp gets no segment but is still in the full text.
std::pair<std::string, std::vector<TranscriptSegment>> extract_segments(std::span<std::uint32_t const> tokens,
    Tokenizer const& tokenizer, TimestampRange range)
{
    auto time_of = [&](std::uint32_t token) { return float(token - range.begin) * timestamp_step_seconds; };
    std::vector<TranscriptSegment> segments;
    std::vector<std::uint32_t> buffer, text_tokens;
    std::optional<float> last_time;
    for (auto token : tokens) {
        if (!is_timestamp(range, token)) {
            buffer.push_back(token);
            text_tokens.push_back(token);
            continue;
        }
        auto const time = time_of(token);
        if (last_time) {
            if (!buffer.empty()) {
                // A buffer that does not decode is dropped without a segment.
                if (auto decoded = tokenizer.decode(buffer, true)) {
                    // The trimmed view points into decoded, so the segment must take its own copy.
                    auto text = trim_whitespace(*decoded);
                    if (!text.empty())
                        segments.push_back({ std::string(text), *last_time, time, std::nullopt });
                }
            }
            buffer.clear();
        }
        last_time = time;
    }
    auto full = tokenizer.decode(text_tokens, true);
    return { full ? std::move(*full) : std::string(), std::move(segments) };
}

// Median of seven with mirrored edges. The row 9 1 2 3 4 is extended to 3 2 1 9 1 2 3 4 3 2 1, so
// the first window sorts to 1 1 2 2 3 3 9 and yields 2. The mirror reads row[3] and row[n - 4],
// hence rows under four values stay as they are.
void median_filter_row(std::span<float> row)
{
    constexpr std::size_t pad = 3;
    auto const n = row.size();
    if (n < 4)
        return;
    // Windows read this copy, so results written to the row never feed a later window.
    std::vector<float> extended(n + 2 * pad);
    for (std::size_t i = 0; i < pad; ++i) {
        extended[i] = row[pad - i];             // values 3, 2, 1
        extended[pad + n + i] = row[n - 2 - i]; // values n-2, n-3, n-4
    }
    std::copy(row.begin(), row.end(), extended.begin() + pad);
    // The middle of each sorted window of seven, by a sorting network: the same
    // value a selection gives, without branches (alignment filters hundreds of
    // thousands of values per window).
    float const* e = extended.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Four windows at once. minps(a, b) is a < b ? a : b and maxps(a, b) is
    // a > b ? a : b, so each lane makes exactly the choices of the scalar
    // loop below, NaNs and signed zeros included.
    for (; i + 4 <= n; i += 4) {
        // The last load ends at e[i + 9], and i + 4 <= n keeps that within the n + 6 extended
        // values.
        __m128 v[2 * pad + 1];
        for (std::size_t k = 0; k < 2 * pad + 1; ++k)
            v[k] = _mm_loadu_ps(e + i + k);
        auto const order = [&](int a, int b) {
            __m128 const lo = _mm_min_ps(v[b], v[a]);
            __m128 const hi = _mm_max_ps(v[a], v[b]);
            v[a] = lo;
            v[b] = hi;
        };
        order(0, 6), order(2, 3), order(4, 5), order(0, 2), order(1, 4), order(3, 6), order(0, 1), order(2, 5);
        order(3, 4), order(1, 2), order(4, 6), order(2, 3), order(4, 5), order(1, 2), order(3, 4), order(5, 6);
        _mm_storeu_ps(row.data() + i, v[pad]);
    }
#endif
    for (; i < n; ++i) {
        float v[2 * pad + 1] = { e[i], e[i + 1], e[i + 2], e[i + 3], e[i + 4], e[i + 5], e[i + 6] };
        auto const order = [&](int a, int b) {
            float const lo = v[b] < v[a] ? v[b] : v[a];
            float const hi = v[b] < v[a] ? v[a] : v[b];
            v[a] = lo;
            v[b] = hi;
        };
        order(0, 6), order(2, 3), order(4, 5), order(0, 2), order(1, 4), order(3, 6), order(0, 1), order(2, 5);
        order(3, 4), order(1, 2), order(4, 6), order(2, 3), order(4, 5), order(1, 2), order(3, 4), order(5, 6);
        row[i] = v[pad];
    }
}

void median_filter_rows(std::vector<std::vector<float>>& rows)
{
    for (auto& row : rows)
        median_filter_row(row);
}

// Joins "hello" and "," to "hello,", "(" and "hello" to "(hello", and "hello" and "world" with a
// space. The word must equal a closing mark as a whole to lose its space.
std::string join_word_text(std::string_view text, std::string_view word)
{
    if (text.empty())
        return std::string(word);
    bool only_opening = true;
    for (std::size_t i = 0; i < text.size();) {
        auto len = std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        if (!is_leading_mark(text.substr(i, len))) {
            only_opening = false;
            break;
        }
        i += len;
    }
    if (only_opening || is_trailing_mark(word))
        return fmt::format("{}{}", text, word);
    return fmt::format("{} {}", text, word);
}

} // namespace palavo::whisper
