/*
 * Turns speech ranges and hop levels into islands of speech, each with the silence beside it and a
 * count of syllable-like energy peaks. measure_speech_islands first joins the ranges, then finds
 * the peaks through syllable_nuclei, and uses the resulting threshold as the sound floor when the
 * caller gives no usable one. burst_nuclei selects the peaks inside one burst with the help of
 * RangeMin. The binary searches rely on hops, islands and onsets being in ascending order.
 * words_per_island and the JSON pair work on finished results.
 */
#include <palavo/energy/speech_islands.h>

#include <palavo/base/saturating.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace palavo::energy {

using ledger::SilenceUnderSpan;

namespace {

constexpr double min_smoothed_power = 1.0 / double(1u << 30); // 2^-30, about -90 dB
constexpr double onset_margin_db = 10.0;  // threshold above the noise percentile
constexpr double peak_margin_db = 6.0;    // a peak stands this far above the threshold
constexpr double valley_depth_db = 4.0;   // two peaks need a valley this deep between them

// Rounds to the nearest hop, halves upwards: with 20 ms hops, 50 ms gives 3, 60 ms gives 3 and 120
// ms gives 6. The caller must have checked that hop_ms is positive.
std::int64_t hops_for_ms(double ms, double hop_ms) { return std::int64_t(std::round(ms / hop_ms)); }

// Accepts burst peaks loudest first; a weaker peak must lie at least
// `min_distance` hops from every accepted one and rise 4 dB above the valley.
void burst_nuclei(std::span<double const> levels, std::size_t m, std::size_t n, double threshold, std::int64_t min_distance,
    std::vector<std::size_t>* peaks)
{
    std::vector<std::size_t> candidates;
    for (std::size_t i = m; i < n; ++i) {
        // The negated comparisons also turn away NaN levels.
        if (!(levels[i] >= threshold + peak_margin_db))
            continue;
        if (i != m && !(levels[i] >= levels[i - 1]))
            continue;
        // At least as high as the hop before and strictly higher than the one after, so a plateau
        // yields one candidate, its last hop. At the borders of the burst the missing neighbour is
        // not tested.
        if (i + 1 != n && !(levels[i] > levels[i + 1]))
            continue;
        candidates.push_back(i);
    }
    // Loudest first means that the candidate under test is never louder than an accepted peak, so
    // the valley depth is measured from the weaker of the two. The stable sort keeps the earlier
    // of equal peaks in front.
    std::ranges::stable_sort(candidates, [&](std::size_t a, std::size_t b) { return levels[a] > levels[b]; });

    // RangeMin sees only the burst, so its positions start at m, which is why `passes` subtracts
    // m.
    RangeMin valley(levels.subspan(m, n - m));
    std::int64_t const distance = std::max<std::int64_t>(min_distance, 1);
    std::set<std::size_t> accepted;
    auto passes = [&](std::size_t c, std::size_t s) {
        if (std::abs(std::int64_t(c) - std::int64_t(s)) < distance)
            return false;
        double lowest = valley.min(std::min(c, s) - m, std::max(c, s) - m);
        // For peaks at -20 and -22 dB, a valley at -25 lies only 3 dB below the weaker one and
        // rejects it; a valley at -27 gives 5 dB and lets it pass.
        return !(levels[c] - lowest < valley_depth_db);
    };
    for (std::size_t c : candidates) {
        // Testing the nearest accepted peak on each side is enough: a farther one is at a greater
        // distance, and the minimum over the longer stretch can only be equal or lower.
        auto above = accepted.lower_bound(c);
        if (above != accepted.end() && !passes(c, *above))
            continue;
        if (above != accepted.begin() && !passes(c, *std::prev(above)))
            continue;
        accepted.insert(c);
    }
    peaks->insert(peaks->end(), accepted.begin(), accepted.end());
}

// Judges [a, b) by its loudest overlapping hop; a hop that straddles the border counts with its
// full rms. Hops must be in order for the binary search.
SilenceUnderSpan silence_class(std::span<EnergyHopLevel const> hops, std::uint64_t a, std::uint64_t b, std::optional<double> floor)
{
    auto it = std::partition_point(hops.begin(), hops.end(), [a](EnergyHopLevel const& hop) { return hop.sample_end <= a; });
    bool any = false;
    float loudest = 0.0f;
    for (; it != hops.end() && it->sample_start < b; ++it) {
        any = true;
        loudest = std::max(loudest, it->rms);
    }
    if (!any)
        return SilenceUnderSpan::EnergyUnmeasured;
    // Decided before the floor is looked at, so digital zero is recognised even when no floor is
    // known.
    if (loudest <= digital_zero_level)
        return SilenceUnderSpan::DigitalZero;
    if (!floor)
        return SilenceUnderSpan::EnergyUnmeasured;
    // A level equal to the floor counts as sound.
    return *floor <= double(loudest) ? SilenceUnderSpan::SoundWithoutSpeech : SilenceUnderSpan::BelowFloor;
}

} // namespace

// Builds a table in which m_levels[k][p] is the minimum of the 2^k values from p on. Five values
// give rows of 5, 4 and 2 entries.
RangeMin::RangeMin(std::span<double const> values)
{
    m_levels.emplace_back(values.begin(), values.end());
    for (std::size_t k = 1; (std::size_t(1) << k) <= values.size(); ++k) {
        // This reference points into m_levels and may dangle after the push_back below, so the new
        // row is completed before it is added.
        auto const& below = m_levels.back();
        std::size_t half = std::size_t(1) << (k - 1);
        std::size_t count = values.size() - (std::size_t(1) << k) + 1;
        std::vector<double> level(count);
        // A window of 2^k is two neighbouring windows of half the size. fmin returns the other
        // operand when one is NaN.
        for (std::size_t p = 0; p < count; ++p)
            level[p] = std::fmin(below[p], below[p + half]);
        m_levels.push_back(std::move(level));
    }
}

double RangeMin::min(std::size_t i, std::size_t j) const
{
    // Picks the largest power of two that fits. For positions 1 to 3 the length is 3 and k is 1,
    // and the windows 1-2 and 2-3 cover the range; overlap does no harm to a minimum. With i > j
    // the length would be wrong, hence the precondition.
    std::size_t k = std::size_t(std::bit_width(j - i + 1) - 1);
    return std::fmin(m_levels[k][i], m_levels[k][j - (std::size_t(1) << k) + 1]);
}

std::vector<JoinedIsland> join_speech_islands(std::span<std::pair<std::uint64_t, std::uint64_t> const> ranges,
    std::uint32_t sample_rate, std::uint64_t limit)
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cut;
    cut.reserve(ranges.size());
    for (auto [start, end] : ranges) {
        end = std::min(end, limit);
        // Drops empty and reversed ranges and also those that start at or after the limit, since
        // their end has been cut.
        if (start < end)
            cut.emplace_back(start, end);
    }
    // The loop below compares each range with the last island only, which is enough because starts
    // are ascending.
    std::ranges::sort(cut);
    std::uint64_t const gap = std::uint64_t(sample_rate) * island_gap_ms / 1000;
    std::vector<JoinedIsland> islands;
    for (auto [start, end] : cut) {
        // At 16000 Hz the gap is 6400 samples. After an island ending at 8000, a start at 14399
        // joins and one at 14400 opens a new island.
        if (!islands.empty() && start < saturating_add(islands.back().end, gap)) {
            JoinedIsland& last = islands.back();
            // Overlapping or touching ranges join without counting as a pause.
            if (start > last.end && last.inner_pauses < std::numeric_limits<std::uint32_t>::max())
                ++last.inner_pauses;
            // A range may lie wholly inside the island, so the end must not move back.
            last.end = std::max(last.end, end);
            continue;
        }
        islands.push_back({ start, end, 0 });
    }
    return islands;
}

std::optional<SyllableNuclei> syllable_nuclei(std::span<EnergyHopLevel const> hops, std::uint32_t sample_rate)
{
    if (hops.empty())
        return std::nullopt;
    EnergyHopLevel const& first = hops.front();
    std::uint64_t first_len = first.sample_end > first.sample_start ? first.sample_end - first.sample_start : 0;
    // The first hop's length stands for all of them, so the hop counts below suit hops of equal
    // length. 320 samples at 16000 Hz give 20 ms.
    double const hop_ms = double(first_len) * 1000.0 / double(std::max<std::uint32_t>(sample_rate, 1));
    if (!(hop_ms > 0.0))
        return std::nullopt;

    // smoothing: mean power over a ~50 ms window, in dB
    std::size_t const count = hops.size();
    std::int64_t const half_window = hops_for_ms(50.0, hop_ms) / 2;
    // Prefix sums of power make each window mean one subtraction, whatever the window size. At the
    // ends of the list the window is shorter and the divisor shrinks with it.
    std::vector<double> prefix(count + 1, 0.0);
    for (std::size_t i = 0; i < count; ++i)
        prefix[i + 1] = prefix[i] + double(hops[i].rms) * double(hops[i].rms);
    std::vector<double> levels(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::int64_t lo = std::max<std::int64_t>(std::int64_t(i) - half_window, 0);
        std::int64_t hi = std::min<std::int64_t>(std::int64_t(i) + half_window, std::int64_t(count) - 1);
        double mean = (prefix[std::size_t(hi) + 1] - prefix[std::size_t(lo)]) / double(hi - lo + 1);
        // The lower bound keeps log10 away from zero, so silent stretches get a finite level.
        levels[i] = 10.0 * std::log10(std::max(mean, min_smoothed_power));
    }

    // noise percentile (10th, interpolated) over hops that are not dead
    std::vector<double> live;
    for (std::size_t i = 0; i < count; ++i)
        if (hops[i].rms > digital_zero_level)
            live.push_back(levels[i]);
    // When every hop is dead there is no noise level to build a threshold on.
    if (live.empty())
        return std::nullopt;
    // With 25 live hops p is 2.4, so the value lies 0.4 of the way from the third to the fourth
    // smallest. For -70 and -65 dB that is -68, and the threshold becomes -58.
    double const p = double(live.size() - 1) * 0.1;
    std::size_t const k = std::size_t(std::floor(p));
    auto total_less = [](double a, double b) { return std::strong_order(a, b) < 0; };
    std::nth_element(live.begin(), live.begin() + std::ptrdiff_t(k), live.end(), total_less);
    double const v_k = live[k];
    double v_next = v_k;
    // After nth_element everything behind k is at least as large as v_k, so the smallest of that
    // tail is the next value in order.
    if (k + 1 < live.size())
        v_next = *std::min_element(live.begin() + std::ptrdiff_t(k) + 1, live.end(), total_less);
    double const threshold = v_k + (p - double(k)) * (v_next - v_k) + onset_margin_db;

    // bursts: runs at or above the threshold, merged across gaps shorter than ~120 ms
    std::int64_t const merge_hops = hops_for_ms(120.0, hop_ms);
    std::vector<std::pair<std::size_t, std::size_t>> bursts;
    for (std::size_t i = 0; i < count;) {
        if (!(levels[i] >= threshold)) {
            ++i;
            continue;
        }
        std::size_t run_end = i;
        while (run_end < count && levels[run_end] >= threshold)
            ++run_end;
        // With 20 ms hops a gap of 5 merges and one of 6 does not. The hops inside the gap become
        // part of the burst and can serve as the valley between two peaks.
        if (!bursts.empty() && std::int64_t(i - bursts.back().second) < merge_hops)
            bursts.back().second = run_end;
        else
            bursts.emplace_back(i, run_end);
        i = run_end;
    }

    std::int64_t const min_burst = hops_for_ms(60.0, hop_ms);
    std::vector<std::size_t> peaks;
    for (auto [m, n] : bursts) {
        // Measured after merging, so short runs close together can pass as one burst although each
        // alone would be dropped.
        if (std::int64_t(n - m) < min_burst)
            continue;
        burst_nuclei(levels, m, n, threshold, merge_hops, &peaks);
    }
    SyllableNuclei nuclei;
    nuclei.threshold_db = threshold;
    // An onset is the start of the hop holding the peak, not the point where the burst begins.
    for (std::size_t peak : peaks)
        nuclei.onsets.push_back(hops[peak].sample_start);
    std::ranges::sort(nuclei.onsets);
    return nuclei;
}

SpeechIslandEvidence measure_speech_islands(SpeechIslandInput const& input)
{
    SpeechIslandEvidence evidence;
    evidence.capture_id = input.capture_id;
    evidence.capture_epoch = input.capture_epoch;
    evidence.observed_samples = input.observed_samples;
    evidence.sample_rate_hz = input.sample_rate;

    // The joined islands are sorted and do not overlap, and they end at or before
    // observed_samples. The silences below rely on that.
    auto joined = join_speech_islands(input.speech_ranges, input.sample_rate, input.observed_samples);
    std::span<EnergyHopLevel const> hops;
    if (input.hops)
        hops = *input.hops;
    std::optional<SyllableNuclei> nuclei = syllable_nuclei(hops, input.sample_rate);

    std::optional<double> floor;
    if (input.sound_floor_rms && std::isfinite(*input.sound_floor_rms) && *input.sound_floor_rms > 0.0f)
        floor = double(*input.sound_floor_rms);
    else if (nuclei)
        floor = std::pow(10.0, nuclei->threshold_db / 20.0);
    if (floor)
        evidence.sound_floor_dbfs = float(20.0 * std::log10(*floor));
    if (nuclei)
        evidence.onset_threshold_dbfs = float(nuclei->threshold_db);

    // Gives nullopt for an empty stretch, such as before an island that starts at sample 0. The
    // silence between two islands appears twice, after the first and before the second.
    auto side = [&](std::uint64_t a, std::uint64_t b) -> std::optional<IslandSilence> {
        if (!(a < b))
            return std::nullopt;
        return IslandSilence { b - a, silence_class(hops, a, b, floor) };
    };
    for (std::size_t i = 0; i < joined.size(); ++i) {
        JoinedIsland const& island = joined[i];
        SpeechIsland out;
        out.sample_start = island.start;
        out.sample_end = island.end;
        out.inner_pauses = island.inner_pauses;
        out.silence_before = side(i == 0 ? 0 : joined[i - 1].end, island.start);
        out.silence_after = side(island.end, i + 1 < joined.size() ? joined[i + 1].start : input.observed_samples);
        if (nuclei) {
            // Counts onsets in [start, end): one exactly at the island's end is left out. The
            // search needs `onsets` in ascending order.
            auto lo = std::ranges::lower_bound(nuclei->onsets, island.start);
            auto hi = std::ranges::lower_bound(nuclei->onsets, island.end);
            auto n = std::uint64_t(hi - lo);
            out.onsets = std::uint32_t(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
        }
        evidence.islands.push_back(out);
    }
    return evidence;
}

// Islands must be sorted and disjoint for the binary search; words may come in any order.
WordsPerIsland words_per_island(std::span<SpeechIsland const> islands,
    std::span<std::pair<std::uint64_t, std::uint64_t> const> words)
{
    WordsPerIsland result;
    result.islands.resize(islands.size());
    for (auto [ws, we] : words) {
        auto it = std::partition_point(islands.begin(), islands.end(), [ws](SpeechIsland const& island) { return island.sample_end <= ws; });
        std::optional<std::size_t> best;
        std::uint64_t best_overlap = 0;
        for (; it != islands.end() && it->sample_start < we; ++it) {
            std::uint64_t lo = std::max(ws, it->sample_start);
            std::uint64_t hi = std::min(we, it->sample_end);
            std::uint64_t overlap = hi > lo ? hi - lo : 0;
            // Strictly greater, so on a tie the earlier island keeps the word. It also means that
            // an empty word, whose overlap is 0, counts as outside.
            if (overlap > best_overlap) {
                best_overlap = overlap;
                best = std::size_t(it - islands.begin());
            }
        }
        if (!best) {
            ++result.words_outside;
            continue;
        }
        IslandWords& counted = result.islands[*best];
        ++counted.words;
        // value_or seeds the first word's bounds; later words can only widen them.
        counted.first_word_start = std::min(counted.first_word_start.value_or(ws), ws);
        counted.last_word_end = std::max(counted.last_word_end.value_or(we), we);
    }
    return result;
}

std::string island_silence_json(IslandSilence const& silence)
{
    // Doubled braces are literal braces in a fmt pattern.
    return fmt::format(R"({{"samples":{},"silence":"{}"}})", silence.samples, ledger::as_str(silence.silence));
}

Result<IslandSilence> parse_island_silence(std::string_view text)
{
    // With the last argument false, malformed text gives a discarded value instead of an
    // exception.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return err(ErrorKind::corrupt, "island silence: not a JSON object");
    auto samples = value.find("samples");
    auto silence = value.find("silence");
    // Negative numbers and fractions are refused, as is 3.0, because the JSON library stores it as
    // a float.
    if (samples == value.end() || !samples->is_number_unsigned())
        return err(ErrorKind::corrupt, "island silence: `samples` must be an unsigned integer");
    if (silence == value.end() || !silence->is_string())
        return err(ErrorKind::corrupt, "island silence: `silence` must be a silence token");
    std::string const token = silence->get<std::string>();
    // Compares with the same as_str that writes the token, so both directions agree. A kind
    // missing from this list can be written but not read back.
    for (auto kind : { SilenceUnderSpan::DigitalZero, SilenceUnderSpan::BelowFloor, SilenceUnderSpan::SoundWithoutSpeech,
             SilenceUnderSpan::EnergyUnmeasured })
        if (ledger::as_str(kind) == token)
            return IslandSilence { samples->get<std::uint64_t>(), kind };
    return err(ErrorKind::corrupt, "island silence: unknown silence `{}`", token);
}

} // namespace palavo::energy
