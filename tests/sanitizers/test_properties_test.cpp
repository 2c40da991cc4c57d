// What ctest knows of every test of this build: a sanitizer report in a
// test's output fails it even when the exit status stays 0, and in a
// sanitizer build every test runs with the project's options and time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <palavo/testing/build_paths.h>
#include <palavo/testing/testing.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;

// The tests of this build as `ctest --show-only=json-v1` lists them.
json listed_tests()
{
    auto listing = palavo::testing::run_process({ PALAVO_CTEST, "--show-only=json-v1", "--test-dir", PALAVO_BINARY_DIR });
    EXPECT_EQ(listing.status, 0) << listing.err;
    auto parsed = json::parse(listing.out, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed.contains("tests")) << listing.out.substr(0, 2000);
    return parsed.is_object() ? parsed.value("tests", json::array()) : json::array();
}

json property(json const& test, std::string_view name)
{
    for (auto const& p : test.value("properties", json::array()))
        if (p.value("name", "") == name)
            return p.value("value", json {});
    return {};
}

std::vector<std::string> strings_of(json const& value)
{
    if (value.is_string())
        return { value.get<std::string>() };
    std::vector<std::string> out;
    for (auto const& v : value)
        if (v.is_string())
            out.push_back(v.get<std::string>());
    return out;
}

bool any_matches(std::vector<std::string> const& patterns, std::string const& output)
{
    for (auto const& pattern : patterns)
        if (std::regex_search(output, std::regex(pattern, std::regex::extended)))
            return true;
    return false;
}

// One line of each report kind, as the runtimes print them, and output
// that must still pass.
struct Case {
    std::string_view output;
    bool fails;
};
Case const cases[] = {
    { "WARNING: ThreadSanitizer: data race (pid=4242)", true },
    { "ThreadSanitizer:DEADLYSIGNAL", true },
    { "ThreadSanitizer: starting new threads after multi-threaded fork is not supported. Dying", true },
    { "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010", true },
    { "==4242==ERROR: LeakSanitizer: detected memory leaks", true },
    { "resample.cpp:41:17: runtime error: signed integer overflow", true },
    { "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior resample.cpp:41:17", true },
    { "[ RUN      ] ThreadTitles.SanitizerTable\n[       OK ] ThreadTitles.SanitizerTable (0 ms)", false },
};

TEST(SanitizerTestProperties, EveryTestFailsOnAReportInItsOutput)
{
    auto const tests = listed_tests();
    ASSERT_GT(tests.size(), 1u);
    std::size_t checked = 0;
    for (auto const& test : tests) {
        auto const name = test.value("name", "");
        // A program that was not built lists one failing placeholder.
        if (name.ends_with("_NOT_BUILT"))
            continue;
        SCOPED_TRACE(name);
        auto const patterns = strings_of(property(test, "FAIL_REGULAR_EXPRESSION"));
        ASSERT_FALSE(patterns.empty()) << "no report patterns";
        for (auto const& c : cases)
            EXPECT_EQ(any_matches(patterns, std::string(c.output)), c.fails) << c.output;
        ++checked;
    }
    EXPECT_GT(checked, 1u);
}

// A child that reports and still exits 0 (a report from a thread at its exit)
// fails the test that ran it: the report reaches the test's own output.
TEST(SanitizerTestProperties, AChildsReportReachesTheTestsOutput)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.output));
        ::testing::internal::CaptureStderr();
        auto const child = palavo::testing::run_process({ "/bin/sh", "-c", "printf '%s\\n' \"$1\" >&2", "sh", std::string(c.output) });
        auto const seen = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.err, std::string(c.output) + "\n");
        EXPECT_EQ(seen.find(c.output) != std::string::npos, c.fails);
    }
}

TEST(SanitizerTestProperties, ASanitizerBuildRunsEveryTestWithItsOptionsAndTimeLimit)
{
    std::string_view const sanitize = PALAVO_TEST_SANITIZE;
    if (sanitize.empty())
        GTEST_SKIP() << "not a sanitizer build";
    auto const option = sanitize == "thread" ? "TSAN_OPTIONS=" : "ASAN_OPTIONS=";
    for (auto const& test : listed_tests()) {
        auto const name = test.value("name", "");
        if (name.ends_with("_NOT_BUILT"))
            continue;
        SCOPED_TRACE(name);
        auto const environment = strings_of(property(test, "ENVIRONMENT"));
        EXPECT_THAT(environment, ::testing::Contains(::testing::StartsWith(option)));
        auto const timeout = property(test, "TIMEOUT");
        ASSERT_TRUE(timeout.is_number());
        EXPECT_GE(timeout.get<double>(), PALAVO_TEST_SANITIZER_TIMEOUT);
    }
}

} // namespace
