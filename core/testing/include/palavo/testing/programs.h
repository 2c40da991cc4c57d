// Programs a test needs from the machine (Xvfb, dbus-daemon, xclip).
#pragma once

#include <string>
#include <string_view>

namespace palavo::testing {

// The first of /usr/bin, /usr/local/bin and /bin that holds an executable `name`; empty when none does.
std::string find_program(std::string_view name);

} // namespace palavo::testing
