#pragma once

namespace palavo::util {

// Ignores SIGPIPE for the whole process (once), so writing to a child that has
// exited fails with EPIPE instead of killing the process. Linux has no
// per-descriptor flag for this; the programs call it at start.
void ignore_sigpipe();

// The write end of a child's standard input: after this, writes to an exited
// child fail with a broken-pipe error. Ignores SIGPIPE process-wide.
void disable_sigpipe(int fd);

} // namespace palavo::util
