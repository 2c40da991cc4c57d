// Child processes: reaping them with calls a signal interrupted retried, and
// the spawn attributes every helper program is started with.
//
//   ChildSpawnAttributes attributes;
//   posix_spawnp(&pid, program, &actions, attributes.get(), argv, environ);
//   ...
//   auto status = reap_child(pid);
#pragma once

#include <optional>
#include <string_view>

#include <spawn.h>
#include <sys/types.h>

#include <palavo/base/error.h>

namespace palavo {

// Waits for `pid` to end and reaps it; its wait status (0 when the wait
// itself fails, e.g. the child was reaped already).
int reap_child(pid_t pid);

// Reaps `pid` if it has ended: its wait status, or none while it runs. A
// failed wait is "wait for {what} pid {pid}" with the system error.
Result<std::optional<int>> try_reap_child(pid_t pid, std::string_view what);

// Attributes that start a child with default SIGPIPE handling and an empty
// signal mask, even where this process ignores SIGPIPE or blocks signals.
class ChildSpawnAttributes {
public:
    ChildSpawnAttributes();
    ~ChildSpawnAttributes();
    ChildSpawnAttributes(ChildSpawnAttributes const&) = delete;
    ChildSpawnAttributes& operator=(ChildSpawnAttributes const&) = delete;

    posix_spawnattr_t const* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

} // namespace palavo
