#include <palavo/base/log.h>

#include <gtest/gtest.h>

using namespace palavo::log;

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
