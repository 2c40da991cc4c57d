/*
 * Starts a D-Bus session daemon for one test with a configuration and socket folder of its own.
 * The constructor finds the program, writes the configuration, launches the daemon and waits for
 * the address it announces. If a step fails, the object still exists, without a bus, and in the
 * early cases m_reason says why.
 */
#include <palavo/testing/session_bus.h>

#include <chrono>
#include <fstream>

#include <palavo/testing/testing.h>

#include "announcing_daemon.h"

namespace palavo::testing {

PrivateSessionBus::PrivateSessionBus()
{
    auto program = find_program("dbus-daemon");
    if (program.empty()) {
        m_reason = "no dbus-daemon program (install the dbus-daemon package)";
        return;
    }
    // A configuration of our own: no service directories, so nothing on the
    // machine is started by activation and every test sees the same bus.
    m_config = std::make_unique<TempDir>();
    auto config = m_config->path() / "session.conf";
    {
        // The inner scope closes the stream, so the configuration is on disk before the daemon
        // reads it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << m_config->path().string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        if (!out) {
            m_reason = "cannot write the bus configuration";
            return;
        }
    }
    // The daemon writes its address to descriptor 3, away from its normal output, and with
    // --nofork it remains the process that was launched.
    auto daemon = detail::start_announcing_daemon(
        { program, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3" },
        { "spawn dbus-daemon", "no bus address within 30 seconds", "dbus-daemon exited before it named its address",
            "dbus-daemon named no address" },
        4096, std::chrono::seconds(30));
    // An empty line means that no address was announced, so there is nothing to connect to.
    if (auto line = started(std::move(daemon)); !line.empty())
        reached_at(std::move(line), "DBUS_SESSION_BUS_ADDRESS");
}

// The daemon ends before its configuration folder goes.
PrivateSessionBus::~PrivateSessionBus() { stop(); }

} // namespace palavo::testing
