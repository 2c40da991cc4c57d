// The inspection charts: their width, the time texts and the PCM power of
// silent, invalid and ordinary audio.
#include <palavo/cli/inspect.h>

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::cli {
namespace {

using ::testing::HasSubstr;

// Checks the chart helpers through the text they return: whole strings where the result is fixed,
// substrings where only some lines matter. The block glyphs take three bytes each in UTF-8, so a
// row's size() is not its width; cells counts the bytes that do not continue a character, and the
// last test measures the axis row with it. The tests share no state and can run in any order.
std::size_t cells(std::string const& row)
{
    std::size_t count = 0;
    for (char c : row) {
        // A continuation byte has the form 10xxxxxx, so the mask leaves 0x80; "█" is E2 96 88 and
        // counts once.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    }
    return count;
}

TEST(Inspect, ChartWidthFollowsColumnsWithinBounds)
{
    struct Case {
        std::optional<std::string_view> columns;
        std::size_t width;
    };
    // Numbers are clamped to 20..240, while text that is no number, is negative or overflows falls
    // back to 100, as an unset variable does.
    for (auto const& c : std::vector<Case> { { "5", 20 }, { "1000", 240 }, { "abc", 100 }, { "+50", 50 }, { std::nullopt, 100 },
             { "", 100 }, { "-50", 100 }, { "99999999999999999999999", 100 }, { "80", 80 } })
        EXPECT_EQ(chart_width(c.columns), c.width) << c.columns.value_or("<unset>");
}

TEST(Inspect, TimesPrintAsMinutesAndTenths)
{
    EXPECT_EQ(format_inspect_ts(65.3), "01:05.3");
    EXPECT_EQ(format_inspect_ts(0), "00:00.0");
    // 9.25 is exact in binary, so this is a true tie, and it goes to the even digit.
    EXPECT_EQ(format_inspect_ts(9.25), "00:09.2");
    // Minutes run past 59 with no hour field.
    EXPECT_EQ(format_inspect_ts(6000), "100:00.0");
}

TEST(Inspect, SparklinesResampleAndScale)
{
    // Each output cell keeps the highest level of its share: "▁█" gives "█" and "▁▁" gives "▁".
    EXPECT_EQ(resample_sparkline_max("▁█▁▁", 2), "█▁");
    EXPECT_EQ(resample_sparkline_max("▃", 3), "▃▃▃");
    EXPECT_EQ(resample_sparkline_max("", 3), "");
    // Equal values have no range to scale by and must come out at the lowest level.
    std::vector<float> const flat(50, 2.0f);
    EXPECT_EQ(energy_sparkline(flat, 4), "▁▁▁▁");
    std::vector<float> const ramp { 0, 1, 2, 3, 4, 5, 6, 7 };
    EXPECT_EQ(energy_sparkline(ramp, 8), "▁▂▃▄▅▆▇█");
    EXPECT_EQ(sparkline_level("█"), 7u);
    EXPECT_EQ(sparkline_level("x"), 0u);
}

TEST(Inspect, PcmPowerOfSilenceInvalidAndOrdinaryAudio)
{
    std::vector<float> const silence(16000, 0.0f);
    auto silent = pcm_power_text(silence, 16000, 20);
    EXPECT_THAT(silent, HasSubstr("RMS=-inf dBFS peak=-inf dBFS duration=1.000s"));
    EXPECT_THAT(silent, HasSubstr("RMS:    ▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁▁  [-90..0 dBFS]"));

    auto with_nan = silence;
    // One NaN among 16000 samples is enough to refuse the whole buffer.
    with_nan[7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(pcm_power_text(with_nan, 16000, 20), "PCM power: n/a (empty or invalid PCM)\n");
    EXPECT_EQ(pcm_power_text({}, 16000, 20), "PCM power: n/a (empty or invalid PCM)\n");
    EXPECT_EQ(pcm_power_text(silence, 0, 20), "PCM power: n/a (empty or invalid PCM)\n");

    std::vector<float> loud(16000, 0.5f);
    auto text = pcm_power_text(loud, 16000, 30);
    // 20·log10(0.5) is -6.02, and a constant signal has its RMS equal to its peak.
    EXPECT_THAT(text, HasSubstr("RMS=-6.0 dBFS peak=-6.0 dBFS duration=1.000s"));
    // -6 dBFS lies above the -10 row and below the 0 row, so the first is full and the second
    // blank.
    EXPECT_THAT(text, HasSubstr("-10 dBFS |" + [] { std::string s; for (int i = 0; i < 30; ++i) s += "█"; return s; }() + "|"));
    EXPECT_THAT(text, HasSubstr("  0 dBFS |" + std::string(30, ' ') + "|"));
    // "0s", 22 spaces and "1.000s" fill the 30 columns, behind a margin as wide as "-10 dBFS |".
    EXPECT_THAT(text, HasSubstr("          0s" + std::string(28 - 6, ' ') + "1.000s\n"));
}

TEST(Inspect, BlockPutsSegmentsUnderOneAxis)
{
    pipeline::TranscriptionVerdict verdict;
    verdict.transcript.segments = { { "hello", 0.0f, 2.0f, std::nullopt }, { "world", 60.0f, 65.3f, std::nullopt } };
    auto block = inspection_block(verdict, 40);
    auto first_break = block.find('\n');
    // The axis is the second line, cut out between the first two line breaks.
    auto axis = block.substr(first_break + 1, block.find('\n', first_break + 1) - first_break - 1);
    EXPECT_EQ(cells(axis), 40u);
    EXPECT_EQ(axis.front(), '|');
    EXPECT_EQ(axis.back(), '|');
    EXPECT_THAT(block, HasSubstr("[01:00.0–01:05.3] world\n"));
    EXPECT_THAT(block, HasSubstr("fine: n/a\nenergy: n/a\n"));
    EXPECT_TRUE(block.starts_with("0s"));
}

} // namespace
} // namespace palavo::cli
