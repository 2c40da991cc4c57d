/*
 * Renders a transcription verdict and its audio as plain text charts of a fixed column width.
 * inspection_text drives the work: it builds the verdict block first, then loads the audio,
 * appends the power chart, and scores speech itself when the verdict carries no VAD data. The
 * charts share one technique: column i of n covers items length*i/n up to length*(i+1)/n, so a row
 * of any length fills the width without gaps or overlaps. Widths must be at least 2; chart_width
 * yields 20 to 240.
 */
#include <palavo/cli/inspect.h>

#include <palavo/audio/audio_file.h>
#include <palavo/cli/output.h>
#include <palavo/config/runtime/paths.h>
#include <palavo/vad/extract.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace palavo::cli {

namespace {

// Ordered from lowest to highest, so the array index is the level. Each glyph is several bytes in
// UTF-8 and has to be compared and appended whole.
constexpr std::array<std::string_view, 8> blocks { "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█" };

// The row split into UTF-8 characters (a stray byte is a character of its own).
std::vector<std::string_view> characters(std::string_view row)
{
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < row.size();) {
        auto lead = static_cast<unsigned char>(row[i]);
        // The high bits of the first byte give the length: 0xE2 >> 4 is 0xE, so that character
        // takes 3 bytes. A byte that fits no pattern counts as 1, which keeps the loop advancing.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        // Clips a sequence cut off by the end of the row, so i never passes row.size().
        length = std::min(length, row.size() - i);
        out.push_back(row.substr(i, length));
        i += length;
    }
    return out;
}

// Picks an existing element without interpolating; the input must be ascending. With 21 values, p
// = 0.05 picks index 1 and p = 0.95 index 19.
double percentile_nearest(std::vector<float> const& sorted, double p)
{
    if (sorted.empty())
        return 0;
    if (sorted.size() == 1)
        return sorted.front();
    auto index = std::size_t(std::llround(p * double(sorted.size() - 1)));
    return sorted[std::min(index, sorted.size() - 1)];
}

std::string rtrim(std::string text)
{
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

std::size_t chart_width(std::optional<std::string_view> columns)
{
    std::size_t width = 100;
    if (columns) {
        std::string_view digits = *columns;
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        std::size_t parsed = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        // The whole text must be a number that fits: "80x" and an overflowing value keep 100,
        // "+80" gives 80. A parsed "5" is then raised to 20.
        if (!digits.empty() && ec == std::errc {} && end == digits.data() + digits.size())
            width = parsed;
    }
    return std::clamp<std::size_t>(width, 20, 240);
}

double rms_dbfs(std::span<float const> samples)
{
    if (samples.empty())
        return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (float s : samples)
        sum += double(s) * double(s);
    // Ten times the log of the mean square equals twenty times the log of the RMS, so no root is
    // taken. A constant 0.5 has mean square 0.25, about -6.0 dBFS; all zeros give minus infinity,
    // like an empty span.
    return 10.0 * std::log10(sum / double(samples.size()));
}

unsigned sparkline_level(std::string_view glyph)
{
    for (unsigned i = 0; i < blocks.size(); ++i) {
        if (blocks[i] == glyph)
            return i;
    }
    // An unknown glyph, such as a space, ranks as the lowest level.
    return 0;
}

// Keeps the highest level of each bucket, so a short burst survives shrinking. Ten characters in 4
// columns split at 0, 2, 5, 7 and 10.
std::string resample_sparkline_max(std::string_view row, std::size_t n)
{
    auto const chars = characters(row);
    if (chars.empty())
        return {};
    std::size_t const length = chars.size();
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t const from = length * i / n;
        std::size_t const to = length * (i + 1) / n;
        // An empty bucket occurs when n exceeds the row length; the character at that position is
        // repeated unchanged.
        if (from >= to) {
            out += chars[std::min(length - 1, from)];
            continue;
        }
        unsigned level = 0;
        for (std::size_t j = from; j < to; ++j)
            level = std::max(level, sparkline_level(chars[j]));
        out += blocks[level];
    }
    return out;
}

std::string energy_sparkline(std::span<float const> values, std::size_t n)
{
    if (values.empty())
        return {};
    std::vector<float> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    // Scaling between the 5th and 95th percentile keeps a few outliers from flattening the rest;
    // values outside are clamped to the ends.
    double const lo = percentile_nearest(sorted, 0.05);
    double const hi = percentile_nearest(sorted, 0.95);
    std::size_t const length = values.size();
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t const from = length * i / n;
        std::size_t const to = length * (i + 1) / n;
        double v = 0;
        if (from >= to) {
            v = values[std::min(length - 1, from)];
        } else {
            for (std::size_t j = from; j < to; ++j)
                v += values[j];
            v /= double(to - from);
        }
        // A nearly flat input would divide by almost zero, so it is drawn at the lowest level.
        if (hi - lo <= 1.1920929e-7) {
            out += blocks[0];
            continue;
        }
        double const scaled = std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
        // Maps 0..1 onto indices 0..7; 0.5 gives 3.5, which rounds to 4. NaN passes through clamp,
        // so it is replaced before the conversion to an index.
        out += blocks[std::size_t(std::llround(std::isfinite(scaled) ? scaled * 7 : 0))];
    }
    return out;
}

std::string format_inspect_ts(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    // Minutes are not folded into hours: 3725 seconds prints as "62:05.0".
    double const minutes = std::floor(seconds / 60);
    return fmt::format("{:02}:{:04.1f}", std::uint64_t(minutes), seconds - minutes * 60);
}

std::string inspection_block(pipeline::TranscriptionVerdict const& verdict, std::size_t width)
{
    auto const& segments = verdict.transcript.segments;
    std::string fine;
    std::uint32_t fine_hop = 32;
    if (verdict.vad) {
        fine = verdict.vad->fine_sparkline;
        fine_hop = verdict.vad->fine_hop_ms;
    }
    // The axis covers the longest of the last segment's end, the fine row and the energy frames. A
    // fine row of 100 glyphs at 32 ms counts as 3.2 s.
    double span = 0;
    if (!segments.empty())
        span = std::max(span, double(segments.back().end_ts));
    if (!fine.empty())
        span = std::max(span, double(characters(fine).size()) * fine_hop / 1000.0);
    auto const& energy = verdict.transcript.energy;
    if (energy)
        span = std::max(span, double(energy->frame_mean.size()) * energy->frame_ms / 1000.0);

    std::string axis(width, '.');
    std::string labels(width, ' ');
    // One tick per 5 s, plus one at or past the end. A span of 12 gives ticks 0, 5, 10 and 15; at
    // width 100 the 5 lands on column 41 and the 15 is held at column 99.
    auto const ticks = std::size_t(std::ceil(span / 5)) + 1;
    for (std::size_t k = 0; k < ticks; ++k) {
        std::size_t column = 0;
        if (span > 0)
            column = std::min<std::size_t>(width - 1, std::size_t(std::llround(5.0 * double(k) / span * double(width - 1))));
        axis[column] = '|';
        auto label = fmt::format("{}s", 5 * k);
        // Moves a label left when it would run over the edge: "15s" at width 100 starts at column
        // 97.
        std::size_t const at = std::min(column, width > label.size() ? width - label.size() : 0);
        labels.replace(at, std::min(label.size(), width - at), label.substr(0, width - at));
    }
    std::string out = rtrim(labels) + "\n" + axis + "\n";
    for (auto const& segment : segments)
        out += fmt::format("[{}–{}] {}\n", format_inspect_ts(segment.start_ts), format_inspect_ts(segment.end_ts), segment.text);
    if (fine.empty())
        out += "fine: n/a\n";
    else
        out += "fine:   " + resample_sparkline_max(fine, width) + "\n";
    if (!energy || energy->frame_mean.empty())
        out += "energy: n/a\n";
    else
        out += "energy: " + energy_sparkline(energy->frame_mean, width) + "\n";
    return out;
}

std::string pcm_power_text(std::span<float const> samples, std::uint32_t sample_rate, std::size_t width)
{
    if (sample_rate == 0 || samples.empty()
        || !std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
        return "PCM power: n/a (empty or invalid PCM)\n";
    std::size_t const length = samples.size();
    std::vector<double> levels(width);
    for (std::size_t i = 0; i < width; ++i) {
        std::size_t from = length * i / width;
        // Takes at least one sample per column, so audio shorter than the width repeats samples
        // instead of showing silent gaps.
        std::size_t to = std::max(length * (i + 1) / width, from + 1);
        from = std::min(from, length);
        to = std::min(to, length);
        levels[i] = rms_dbfs(samples.subspan(from, to - from));
    }
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::abs(s));
    double const duration = double(length) / double(sample_rate);
    std::string glyphs;
    for (double level : levels) {
        double const clamped = std::clamp(std::isnan(level) ? -90.0 : level, -90.0, 0.0);
        glyphs += blocks[std::size_t(std::llround((clamped + 90) / 90 * 7))];
    }
    std::string out = fmt::format("PCM power: RMS={:.1f} dBFS peak={:.1f} dBFS duration={:.3f}s\nRMS:    {}  [-90..0 dBFS]\n",
        rms_dbfs(samples), 20 * std::log10(double(peak)), duration, glyphs);
    for (int threshold = 0; threshold >= -90; threshold -= 10) {
        std::string cells;
        // Uses the unclamped level, so a silent column stays empty even in the -90 row. A level of
        // -25 fills the rows from -30 down.
        for (double level : levels)
            cells += level >= threshold ? "█" : " ";
        out += fmt::format("{:>3} dBFS |{}|\n", threshold, cells);
    }
    // The ten leading spaces match the "-90 dBFS |" prefix, and "0s" uses two of the columns,
    // leaving width - 2 to right-align the duration.
    out += fmt::format("          0s{:>{}}\n", fmt::format("{:.3f}s", duration), width - 2);
    return out;
}

std::string inspection_text(std::filesystem::path const& path, pipeline::TranscriptionVerdict const& verdict,
    std::size_t width)
{
    auto text = inspection_block(verdict, width);
    auto audio = audio::load_audio_file(path, config::config_dir());
    // The verdict block is already built, so audio that fails to load costs only the power chart.
    if (!audio)
        return text + fmt::format("PCM power unavailable: {}\n", one_line(audio.error()));
    text += pcm_power_text(audio->samples, audio->sample_rate, width);
    if (!verdict.vad) {
        auto scored = vad::score_speech(audio->samples, audio->sample_rate);
        // Falls back to the coarse row when there is no fine one; an empty coarse row drops the
        // whole section.
        auto const& row = scored.fine_sparkline.empty() ? scored.sparkline : scored.fine_sparkline;
        if (!scored.sparkline.empty())
            text += fmt::format("Silero observer: {:.1f}% speech\nfine:   {}\n", scored.speech_pct,
                resample_sparkline_max(row, width));
    }
    return text;
}

} // namespace palavo::cli
