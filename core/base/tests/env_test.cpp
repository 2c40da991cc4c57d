/*
 * Checks how environment variables are read as text and how a line of a dotenv file is split into
 * key and value. The first test sets variables through scoped guards and looks at them through two
 * readers, one reporting a state and one giving an optional string. The second runs a table of
 * lines through the splitter.
 */
#include <palavo/base/env.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

using namespace palavo;
using palavo::testing::ScopedEnv;

TEST(Env, ReadsTextAndTellsBytesThatAreNotUtf8)
{
    ScopedEnv text("PALAVO_BASE_ENV_TEST", "Zürich");
    EXPECT_EQ(env_utf8("PALAVO_BASE_ENV_TEST"), std::optional<std::string>("Zürich"));
    {
        // The bytes 0xff and 0xfe occur in no UTF-8 text, so the variable is set and yet has no
        // text to give.
        ScopedEnv bad("PALAVO_BASE_ENV_TEST", std::string("\xff\xfe", 2));
        EXPECT_EQ(read_env("PALAVO_BASE_ENV_TEST").state, EnvText::State::not_unicode);
        EXPECT_EQ(env_utf8("PALAVO_BASE_ENV_TEST"), std::nullopt);
    }
    // Set to nothing still reads as an empty string; only a variable that is not set counts as
    // absent.
    ScopedEnv empty("PALAVO_BASE_ENV_EMPTY", "");
    EXPECT_EQ(env_utf8("PALAVO_BASE_ENV_EMPTY"), std::optional<std::string>(""));
    ScopedEnv unset("PALAVO_BASE_ENV_UNSET", std::nullopt);
    EXPECT_EQ(read_env("PALAVO_BASE_ENV_UNSET").state, EnvText::State::absent);
}

TEST(Env, SplitsDotEnvLines)
{
    struct Case {
        std::string_view line;
        ExportPrefix prefix;
        // None means the line holds no pair. An empty key is still a pair, as `=value` shows.
        std::optional<std::pair<std::string_view, std::string_view>> split;
    } cases[] = {
        { "KEY=value", ExportPrefix::keep, std::pair { "KEY", "value" } },
        { "  KEY = a=b  ", ExportPrefix::keep, std::pair { "KEY", "a=b" } },
        { "KEY=", ExportPrefix::keep, std::pair { "KEY", "" } },
        { "=value", ExportPrefix::keep, std::pair { "", "value" } },
        { "# KEY=value", ExportPrefix::keep, std::nullopt },
        { "  #KEY=value", ExportPrefix::strip, std::nullopt },
        { "", ExportPrefix::keep, std::nullopt },
        { "no equals sign", ExportPrefix::keep, std::nullopt },
        { "export KEY=v", ExportPrefix::keep, std::pair { "export KEY", "v" } },
        { " export KEY=v", ExportPrefix::strip, std::pair { "KEY", "v" } },
        { "exporter=v", ExportPrefix::strip, std::pair { "exporter", "v" } },
    };
    for (auto const& c : cases) {
        // The first equals sign splits and both sides are trimmed: `  KEY = a=b  ` gives `KEY` and
        // `a=b`.
        auto split = split_env_line(c.line, c.prefix);
        ASSERT_EQ(split.has_value(), c.split.has_value()) << c.line;
        if (split) {
            EXPECT_EQ(split->key, c.split->first) << c.line;
            EXPECT_EQ(split->value, c.split->second) << c.line;
        }
    }
}
