// What a test's own daemon (Xvfb, dbus-daemon) is to the test, whatever it
// serves: its process, why it did not start, where it is reached, and the
// variable that points the test there while it runs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace palavo::testing {

class ScopedEnv;

namespace detail {
struct AnnouncedDaemon;
}

class TestDaemon {
public:
    TestDaemon(TestDaemon const&) = delete;
    TestDaemon& operator=(TestDaemon const&) = delete;

    bool available() const { return m_pid > 0 && !m_where.empty(); }
    // Why the daemon did not start (empty when it did).
    std::string const& reason() const { return m_reason; }
    // Ends the daemon now (a test of a lost connection); the destructor then does nothing more.
    void stop();

protected:
    TestDaemon();
    // Stops the daemon, then gives the variable back its old value.
    ~TestDaemon();

    // Takes the started daemon's process and reason; its line, empty when it did not start.
    std::string started(detail::AnnouncedDaemon&& daemon);
    // From now on the test reaches the daemon at `where`, which `variable` holds.
    void reached_at(std::string where, char const* variable);
    std::string const& where() const { return m_where; }

    std::string m_reason;

private:
    pid_t m_pid { -1 };
    std::string m_where;
    std::unique_ptr<ScopedEnv> m_env;
};

} // namespace palavo::testing
