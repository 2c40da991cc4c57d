// A private D-Bus session bus for a test: `dbus-daemon --nofork` with a session
// configuration of its own (no service activation),
// with its address read from a pipe, DBUS_SESSION_BUS_ADDRESS set for the
// test and restored, the daemon ended and reaped after.
//
//   PALAVO_REQUIRE_SESSION_BUS(bus);     // GTEST_SKIP "dbus-daemon unavailable: {reason}"
//   connect_to(bus.address());
#pragma once

#include <memory>
#include <string>

#include <palavo/testing/test_daemon.h>

namespace palavo::testing {

class TempDir;

class PrivateSessionBus : public TestDaemon {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();

    std::string const& address() const { return where(); }

private:
    std::unique_ptr<TempDir> m_config;
};

} // namespace palavo::testing

#define PALAVO_REQUIRE_SESSION_BUS(var)                                \
    ::palavo::testing::PrivateSessionBus var;                          \
    if (!var.available())                                              \
    GTEST_SKIP() << "dbus-daemon unavailable: " << var.reason()
