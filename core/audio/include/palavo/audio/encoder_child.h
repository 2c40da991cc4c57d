// Owns a running child process of the archive encoder (the WAV-to-M4A
// conversion of the transcript archive), which leads its own process group:
// dropping the guard kills the group and reaps the child, so an abandoned or
// timed-out encoding never leaves a process behind, not even one it forked.
#pragma once

#include <sys/types.h>

namespace palavo::audio {

class EncoderChild {
public:
    explicit EncoderChild(pid_t pid)
        : m_pid(pid)
    {
    }
    EncoderChild(EncoderChild&& other) noexcept;
    EncoderChild& operator=(EncoderChild&& other) noexcept;
    EncoderChild(EncoderChild const&) = delete;
    EncoderChild& operator=(EncoderChild const&) = delete;
    ~EncoderChild();

    pid_t pid() const { return m_pid; }
    // Hands the process back to the caller, who then reaps it.
    pid_t release();

private:
    void reap();
    pid_t m_pid { -1 };
};

} // namespace palavo::audio
