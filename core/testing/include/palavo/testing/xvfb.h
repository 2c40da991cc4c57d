// A private X server for the desktop tests: Xvfb on a display of its own
// choosing (-displayfd), no TCP, DISPLAY set for the test, killed and reaped
// after. Where it cannot start the test skips with the reason.
//
//   PALAVO_REQUIRE_XVFB(xvfb);          // GTEST_SKIP "Xvfb unavailable: {reason}"
//   Display* d = XOpenDisplay(nullptr); // reaches xvfb.name()
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace palavo::testing {

class ScopedEnv;

class XvfbDisplay {
public:
    // A 1024×768 screen of depth 24.
    XvfbDisplay();
    // A screen of that geometry ("2880x1800x24").
    explicit XvfbDisplay(std::string const& screen);
    ~XvfbDisplay();
    XvfbDisplay(XvfbDisplay const&) = delete;
    XvfbDisplay& operator=(XvfbDisplay const&) = delete;

    bool available() const { return m_pid > 0 && !m_name.empty(); }
    // Why the server did not start (empty when it did).
    std::string const& reason() const { return m_reason; }
    // ":N".
    std::string const& name() const { return m_name; }
    // Ends the server now (a test of a lost connection); the destructor then does nothing more.
    void stop();

private:
    pid_t m_pid { -1 };
    std::string m_name;
    std::string m_reason;
    std::unique_ptr<ScopedEnv> m_display_env;
};

} // namespace palavo::testing

#define PALAVO_REQUIRE_XVFB(var)                                       \
    ::palavo::testing::XvfbDisplay var;                                \
    if (!var.available())                                              \
    GTEST_SKIP() << "Xvfb unavailable: " << var.reason()
