// Child processes: reaping them with calls a signal interrupted retried, and
// the spawn attributes every helper program is started with.
//
//   ChildSpawnAttributes attributes;
//   posix_spawnp(&pid, program, &actions, attributes.get(), argv, environ);
//   ...
//   auto status = reap_child(pid);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

#include <palavo/base/error.h>
#include <palavo/base/fd.h>

namespace palavo {

// Waits for `pid` to end and reaps it; its wait status (0 when the wait
// itself fails, e.g. the child was reaped already).
int reap_child(pid_t pid);

// Reaps `pid` if it has ended: its wait status, or none while it runs. A
// failed wait is "wait for {what} pid {pid}" with the system error.
Result<std::optional<int>> try_reap_child(pid_t pid, std::string_view what);

// A descriptor that polls readable once `pid`, a child not yet reaped, has
// ended, so that a wait wakes at the exit itself rather than at its next
// round; invalid where the kernel gives none. Close-on-exec.
UniqueFd watch_child_exit(pid_t pid);

// Whether a child joins this process's group or leads a group of its own (so
// that it and everything it starts can be signalled at once: kill(-pid, ...)).
enum class ProcessGroup : bool { inherit, own };

// Attributes that start a child with default SIGPIPE and SIGXFSZ handling
// and an empty signal mask, even where this process ignores them or blocks
// signals.
class ChildSpawnAttributes {
public:
    explicit ChildSpawnAttributes(ProcessGroup group = ProcessGroup::inherit);
    ~ChildSpawnAttributes();
    ChildSpawnAttributes(ChildSpawnAttributes const&) = delete;
    ChildSpawnAttributes& operator=(ChildSpawnAttributes const&) = delete;

    posix_spawnattr_t const* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

// What a child needs to reach beyond the desktop: a sound player also gets
// the sound server's own variables (PULSE_*, PIPEWIRE_*, ALSA_*: server
// addresses, runtime folders, sinks; the Pulse cookie is a file path). One of
// our own helper programs (the speech sidecar, the speech bridge) also gets
// TMPDIR, the log level, the sanitizer options and our PALAVO_* settings,
// except any whose name says it holds a secret (KEY, TOKEN, SECRET, PASSWORD,
// CREDENTIAL): those reach a helper through a pipe or not at all.
enum class ChildReach { desktop, sound_server, palavo_helper };

// The environment a desktop helper (a browser opener) starts with: only the
// display, the session bus, the XDG variables, PATH, HOME, the locale and
// BROWSER, copied from this process, plus what `reach` adds; never a key, a
// token or anything else.
class MinimalChildEnvironment {
public:
    explicit MinimalChildEnvironment(ChildReach reach = ChildReach::desktop);
    MinimalChildEnvironment(MinimalChildEnvironment const&) = delete;
    MinimalChildEnvironment& operator=(MinimalChildEnvironment const&) = delete;

    // Sets NAME to value, replacing an inherited one.
    MinimalChildEnvironment& set(std::string_view name, std::string_view value);

    // "NAME=value" entries and a null, for posix_spawn.
    char* const* get() const { return m_pointers.data(); }
    std::vector<std::string> const& entries() const { return m_entries; }

private:
    void point();

    std::vector<std::string> m_entries;
    std::vector<char*> m_pointers;
};
// Pointers to `texts` and a null after them, as posix_spawn takes an argv or an
// envp (it writes through none); valid while `texts` is unchanged.
std::vector<char*> null_ended(std::vector<std::string> const& texts);

// Whether MinimalChildEnvironment passes a variable of this name on.
bool passes_to_child(std::string_view name, ChildReach reach = ChildReach::desktop);

// A descriptor of ours the child gets as descriptor `to`.
struct ChildHandover {
    int from;
    int to;
};

// File actions that close every descriptor above standard error in the
// child: nothing opened without close-on-exec (by us or a library) leaks.
class ChildFileActions {
public:
    ChildFileActions();
    // Places each handed-over descriptor at its `to` (standard streams, or 3,
    // 4, ... in turn) and closes every other one above them. The descriptors
    // are copied first, so one's `from` may be another's `to`; the copies
    // live as long as these actions. A `to` below 0, given twice or leaving a
    // gap above standard error, or a copy that fails, is refused:
    // `handover_error()` says which, and spawning must not go on. Destroy the
    // actions right after the spawn: until then the copies hold the pipes
    // open, and a reader would never see the child's end.
    // With `working_directory` (an open directory) the child also starts
    // there: a folder checked before the spawn cannot be swapped for a link
    // after it, and the descriptor itself is not left open in the child.
    explicit ChildFileActions(std::vector<ChildHandover> const& handovers, int working_directory = -1);
    Error const* handover_error() const { return m_error ? &*m_error : nullptr; }
    ~ChildFileActions();
    ChildFileActions(ChildFileActions const&) = delete;
    ChildFileActions& operator=(ChildFileActions const&) = delete;

    // Also points standard input, output and error at /dev/null, for a
    // child whose output nobody reads.
    ChildFileActions& silence_standard_streams();
    // Also points standard error alone at /dev/null.
    ChildFileActions& silence_standard_error();
    // Also starts the child in `folder`.
    ChildFileActions& change_directory(char const* folder);

    posix_spawn_file_actions_t const* get() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    std::vector<int> m_copies;
    std::optional<Error> m_error;
};

// Starts a program beneath a reaper of its own, so that nothing it starts
// outlives it. The reaper is a forked process of ours, in a process group of
// its own, that starts the program (as posix_spawn would, with the actions
// and attributes given; the attributes must set the signal mask, as
// ChildSpawnAttributes does) and is the subreaper of everything below it: a
// descendant that left the program's group or session (setsid) still comes
// back to it when its parent dies. Once the program has ended, the reaper
// kills every remaining descendant, reaps them all, and then ends with the
// program's own wait status (its exit code, or the signal that ended it).
// Waiting for the reaper's id (waitpid, a pidfd) is therefore waiting for the
// program and everything it started. A program that cannot start is the
// posix_spawn error, as Error::from_errno(program, error), with nothing left
// running.
//
//   auto reaper = TRY(spawn_child_tree(path, actions.get(), attributes.get(), argv, envp));
//   ... kill_child_tree(reaper) to end it early; reap_child(reaper) for the program's status
Result<pid_t> spawn_child_tree(char const* program, posix_spawn_file_actions_t const* actions,
    posix_spawnattr_t const* attributes, char* const* argv, char* const* envp);
// Orders the reaper to kill the program and every descendant now; it ends
// right after. Only while the reaper is not yet reaped, so that its id names
// it and no other process.
void kill_child_tree(pid_t reaper);

} // namespace palavo
