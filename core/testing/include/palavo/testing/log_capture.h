// The log lines of a test program, kept so that tests can check that a warning
// was logged or that no line carries a secret.
//
//   auto& log = palavo::testing::log_capture("warn");
//   run_the_code();
//   EXPECT_EQ(log.count("disk full"), 1u);
#pragma once

#include <palavo/base/log.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::testing {

class LogCapture final : public log::Writer {
public:
    void write(log::Level, std::string_view line, std::size_t, std::size_t) override;

    std::vector<std::string> lines() const;
    // Every line, each ended by a line feed.
    std::string text() const;
    bool mentions(std::string_view needle) const;
    std::vector<std::string> lines_containing(std::string_view needle) const;
    std::size_t count(std::string_view needle) const;
    // The lines so far, handed over; the capture starts empty again.
    std::vector<std::string> take();
    // How many of the lines so far contain `needle`; all of them are handed
    // over, so the next count sees only what comes after.
    std::size_t take_count(std::string_view needle);
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The program's one capture, installed as the only log writer on first use at
// `level` ("trace", "debug", "info", "warn"); later calls return the same
// capture whatever level they name. ctest runs each case in a process of its
// own, so a program's tests name one level.
std::shared_ptr<LogCapture> log_capture(std::string_view level = "trace");

} // namespace palavo::testing
