// A crash test's step hook: in a child process (`run_in_child`) the process
// dies by SIGKILL when the product reports the step `kill_step()` names. A
// plain function, for fault hooks that take a function pointer.
//
//   palavo::testing::kill_step() = "latest alias staged";
//   state::daily_archive::set_fault_point(palavo::testing::kill_at_step);
#pragma once

#include <csignal>
#include <string>
#include <string_view>

#include <unistd.h>

namespace palavo::testing {

inline std::string& kill_step()
{
    static std::string step;
    return step;
}

inline void kill_at_step(std::string_view step)
{
    if (step == kill_step())
        ::kill(::getpid(), SIGKILL);
}

} // namespace palavo::testing
