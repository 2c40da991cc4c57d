/*
 * Holds the process id of one child, and kills and reaps that child when the holder is destroyed
 * or assigned over. Moving from it or calling release() leaves -1, which turns a later reap() into
 * a no-op.
 */
#include <palavo/audio/encoder_child.h>
#include <palavo/base/error.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>

#include <csignal>
#include <sys/wait.h>
#include <utility>

namespace palavo::audio {

EncoderChild::EncoderChild(EncoderChild&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
{
}

EncoderChild& EncoderChild::operator=(EncoderChild&& other) noexcept
{
    if (this != &other) {
        reap();
        m_pid = std::exchange(other.m_pid, -1);
    }
    return *this;
}

EncoderChild::~EncoderChild() { reap(); }

pid_t EncoderChild::release() { return std::exchange(m_pid, -1); }

void EncoderChild::reap()
{
    // Zero would make kill() signal the caller's own process group.
    if (m_pid <= 0)
        return;
    // The whole group: the encoder leads one, so a process it forked dies too.
    if (::kill(-m_pid, SIGKILL) != 0 && ::kill(m_pid, SIGKILL) != 0)
        log::debug("palavo::audio", "archive child kill: {}", os_error(errno, "kill"));
    int status = 0;
    pid_t done;
    do {
        // A signal can interrupt the wait; giving up on EINTR would leave a zombie.
        done = ::waitpid(m_pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0)
        log::warn("palavo::audio", "archive child reap failed: {}", os_error(errno, "waitpid"));
    m_pid = -1;
}

} // namespace palavo::audio
