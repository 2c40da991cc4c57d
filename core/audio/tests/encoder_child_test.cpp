/*
 * Forks a real sleeping process and checks that EncoderChild kills and reaps it when the guard
 * that ends up owning it goes out of scope.
 */
#include <palavo/audio/encoder_child.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

using palavo::audio::EncoderChild;

TEST(EncoderChild, DroppingTheGuardKillsAndReapsTheChild)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    {
        EncoderChild guard(pid);
        // Ownership moves here; the pid must follow it.
        EncoderChild moved(std::move(guard));
        EXPECT_EQ(moved.pid(), pid);
    }
    // Already reaped: the pid is no longer our child.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
