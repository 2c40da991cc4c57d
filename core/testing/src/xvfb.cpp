#include <palavo/testing/xvfb.h>

#include <chrono>

#include <palavo/testing/testing.h>

#include "announcing_daemon.h"

namespace palavo::testing {

namespace {

// Xvfb compiles its keymap at start; a loaded machine needs a while.
constexpr std::chrono::milliseconds start_timeout { 30000 };

} // namespace

XvfbDisplay::XvfbDisplay()
    : XvfbDisplay("1024x768x24")
{
}

XvfbDisplay::XvfbDisplay(std::string const& screen)
{
    auto program = find_program("Xvfb");
    if (program.empty()) {
        m_reason = "no Xvfb program (install the xvfb package)";
        return;
    }
    // The server writes its display number to descriptor 3 and inherits nothing else.
    auto daemon = detail::start_announcing_daemon(
        { program, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen, "-noreset" },
        { "spawn Xvfb", "no display number within 30 seconds", "Xvfb exited before it named its display",
            "Xvfb named no display" },
        16, start_timeout);
    auto line = started(std::move(daemon));
    if (line.empty())
        return;
    if (line.find_first_not_of("0123456789") != std::string::npos) {
        if (m_reason.empty())
            m_reason = "Xvfb named no display";
        stop();
        return;
    }
    reached_at(":" + line, "DISPLAY");
}

} // namespace palavo::testing
