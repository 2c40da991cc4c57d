#include <palavo/base/log.h>
#include <palavo/testing/enum_names.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace palavo::log;

TEST(LogLevel, NamesAndTheTextsThatReadAsEachLevel)
{
    palavo::testing::expect_names_both_ways<Level>({ { Level::trace, "TRACE" }, { Level::debug, "DEBUG" },
                                                       { Level::info, "INFO" }, { Level::warn, "WARN" },
                                                       { Level::error, "ERROR" }, { Level::off, "OFF" } },
        level_name, parse_level);
    EXPECT_EQ(level_name(Level(6)), "?");

    struct Read {
        char const* text;
        std::optional<Level> level;
    } reads[] = {
        { "trace", Level::trace }, { "TRACE", Level::trace }, { "Debug", Level::debug }, { "info", Level::info },
        { "iNfO", Level::info }, { "warn", Level::warn }, { "warning", Level::warn }, { "WARNING", Level::warn },
        { "error", Level::error }, { "off", Level::off }, { "OFF", Level::off }, { "", std::nullopt },
        { "warnings", std::nullopt }, { "err", std::nullopt }, { " info", std::nullopt }, { "?", std::nullopt },
    };
    for (auto const& r : reads)
        EXPECT_EQ(parse_level(r.text), r.level) << r.text;
}

TEST(LogFilter, DirectivesSelectByMostSpecificTarget)
{
    struct Case {
        char const* expression;
        Level level;
        char const* target;
        bool enabled;
    } cases[] = {
        { "info", Level::info, "palavo::config", true },
        { "info", Level::debug, "palavo::config", false },
        { "DEBUG", Level::debug, "x", true },
        { "warn,palavo::audio=debug", Level::debug, "palavo::audio::recorder", true },
        { "warn,palavo::audio=debug", Level::debug, "palavo::audiox", false },
        { "warn,palavo::audio=debug", Level::warn, "palavo::config", true },
        { "palavo=trace,palavo::vad=error", Level::info, "palavo::vad", false },
        { "palavo=trace,palavo::vad=error", Level::info, "palavo::config", true },
        { "palavo=debug", Level::error, "other", false },
        { "off", Level::error, "x", false },
    };
    for (auto const& c : cases) {
        auto filter = Filter::parse(c.expression);
        ASSERT_TRUE(filter) << c.expression;
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.expression << " " << c.target;
    }
}

TEST(LogFilter, RejectsUnparsableExpressions)
{
    for (auto expression : { "", "loud", "x=loud", "info,debug", "a b=info" })
        EXPECT_FALSE(Filter::parse(expression)) << expression;
}

TEST(LogLine, CarriesLevelThreadAndTarget)
{
    std::size_t begin = 0, end = 0;
    auto line = format_line(Level::warn, "palavo::test", "hello k=v", &begin, &end);
    EXPECT_EQ(line.substr(begin, end - begin), "WARN");
    EXPECT_NE(line.find(" palavo::test: hello k=v"), std::string::npos) << line;
    EXPECT_NE(line.find("ThreadId("), std::string::npos);
    EXPECT_EQ(line[26], 'Z') << line;
}

TEST(LogLine, OutsideTextCannotStartALineOfItsOwn)
{
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    for (auto const& c : std::initializer_list<Case> {
             { "plain words\twith a tab", "plain words\twith a tab" },
             { "flag\n2026-01-01T00:00:00.000000Z ERROR forged", "flag\\n2026-01-01T00:00:00.000000Z ERROR forged" },
             { "a\r\nb", "a\\r\\nb" },
             { "\x1b[31mred\x7f", "\\x1b[31mred\\x7f" },
             { std::string_view("nul\0end", 7), "nul\\x00end" },
             { "nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9 \xc5\xbc", "nel\\u0085 ls\\u2028 ps\\u2029 \xc5\xbc" },
             { "cut \xe2\x80", "cut \xe2\x80" },
         })
        EXPECT_EQ(escaped(c.text), c.shown);

    struct Capture final : Writer {
        std::vector<std::string> lines;
        void write(Level, std::string_view line, std::size_t, std::size_t) override { lines.emplace_back(line); }
    };
    auto capture = std::make_shared<Capture>();
    ASSERT_TRUE(install(*Filter::parse("info"), { capture }));
    warn("palavo::test", "Dropping unknown confidence flag unknown_flag={}", "x\nFAKE ERROR line");
    ASSERT_EQ(capture->lines.size(), 1u);
    EXPECT_EQ(capture->lines[0].find('\n'), std::string::npos);
    EXPECT_NE(capture->lines[0].find("unknown_flag=x\\nFAKE ERROR line"), std::string::npos) << capture->lines[0];
}

TEST(LogRepeatCap, AdmitsTheFirstFewAndCountsTheRest)
{
    RepeatCap cap(3);
    std::size_t admitted = 0;
    for (int i = 0; i < 1000; ++i)
        admitted += cap.admit() ? 1 : 0;
    EXPECT_EQ(admitted, 3u);
    EXPECT_EQ(cap.suppressed(), 997u);
}
