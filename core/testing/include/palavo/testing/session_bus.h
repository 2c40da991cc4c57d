// A private D-Bus session bus for a test: `dbus-daemon --nofork` with a session
// configuration of its own (no service activation),
// with its address read from a pipe, DBUS_SESSION_BUS_ADDRESS set for the
// test and restored, the daemon ended and reaped after.
//
//   PALAVO_REQUIRE_SESSION_BUS(bus);     // GTEST_SKIP "dbus-daemon unavailable: {reason}"
//   connect_to(bus.address());
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace palavo::testing {

class ScopedEnv;
class TempDir;

class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(PrivateSessionBus const&) = delete;
    PrivateSessionBus& operator=(PrivateSessionBus const&) = delete;

    bool available() const { return m_pid > 0 && !m_address.empty(); }
    std::string const& reason() const { return m_reason; }
    std::string const& address() const { return m_address; }
    void stop();

private:
    pid_t m_pid { -1 };
    std::string m_address;
    std::string m_reason;
    std::unique_ptr<TempDir> m_config;
    std::unique_ptr<ScopedEnv> m_env;
};

} // namespace palavo::testing

#define PALAVO_REQUIRE_SESSION_BUS(var)                                \
    ::palavo::testing::PrivateSessionBus var;                          \
    if (!var.available())                                              \
    GTEST_SKIP() << "dbus-daemon unavailable: " << var.reason()
