// A private X server for the desktop tests: Xvfb on a display of its own
// choosing (-displayfd), no TCP, DISPLAY set for the test, killed and reaped
// after. Where it cannot start the test skips with the reason.
//
//   PALAVO_REQUIRE_XVFB(xvfb);          // GTEST_SKIP "Xvfb unavailable: {reason}"
//   Display* d = XOpenDisplay(nullptr); // reaches xvfb.name()
#pragma once

#include <string>

#include <palavo/testing/test_daemon.h>

namespace palavo::testing {

class XvfbDisplay : public TestDaemon {
public:
    // A 1024×768 screen of depth 24.
    XvfbDisplay();
    // A screen of that geometry ("2880x1800x24").
    explicit XvfbDisplay(std::string const& screen);

    // ":N".
    std::string const& name() const { return where(); }
};

} // namespace palavo::testing

#define PALAVO_REQUIRE_XVFB(var)                                       \
    ::palavo::testing::XvfbDisplay var;                                \
    if (!var.available())                                              \
    GTEST_SKIP() << "Xvfb unavailable: " << var.reason()
