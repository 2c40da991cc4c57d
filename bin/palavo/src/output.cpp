/*
 * Writes command output to the standard streams and flattens errors to one line. write_stdout
 * repeats until all bytes are out, and a closed reader ends the process by SIGPIPE.
 */
#include <palavo/cli/output.h>

#include <palavo/base/fs.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace palavo::cli {

namespace {

// An ignored or blocked SIGPIPE would not end the process, so the default action is restored and
// the signal unblocked before raising it. _exit is the fallback.
[[noreturn]] void end_by_broken_pipe()
{
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(SIGPIPE);
    ::_exit(128 + SIGPIPE);
}

} // namespace

Result<void> write_stdout(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE)
                end_by_broken_pipe();
            return errno_error("write standard output", errno);
        }
        // write may take only part of the bytes; the rest goes out next round.
        bytes.remove_prefix(std::size_t(written));
    }
    return {};
}

std::string one_line(Error const& error)
{
    std::string out;
    bool in_break = false;
    for (char c : error.to_string()) {
        if (c == '\n' || c == '\r') {
            // A run of breaks becomes one space: "a\r\n\nb" gives "a b".
            if (!in_break && !out.empty())
                out += ' ';
            in_break = true;
            continue;
        }
        in_break = false;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

// Nowhere is left to report a failed write of the error stream.
void write_stderr(std::string_view bytes) { (void)write_all(STDERR_FILENO, bytes); }

} // namespace palavo::cli
