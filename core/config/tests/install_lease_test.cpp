/*
 * Checks the file locks that keep the running application and an installation apart. Application
 * processes share a lease, an installer takes the same file exclusively, and whichever comes
 * second is refused instead of waiting. The lock belongs to an open descriptor, so the tests use
 * real child processes and control when each lease is let go.
 */
#include <palavo/config/runtime/install_lease.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "config_test_names.h"

TEST(InstallLease, PathIgnoresDataDirVariable)
{
    TempDir home;
    ScopedEnv h("HOME", home.path().string());
    ScopedEnv d("PALAVO_DATA_DIR", "/elsewhere");
    // Both lock paths follow HOME even though PALAVO_DATA_DIR points elsewhere.
    EXPECT_EQ(run_in_child([&] {
        EXPECT_EQ(install_interlock_path(), home.path() / ".palavo/install-runtime.lock");
        EXPECT_EQ(agent_turn_lease_path(), home.path() / ".palavo/agent-turn.lock");
        return 0;
    }), 0);
}

TEST(InstallLease, ExclusiveHolderRefusesAtOnceSharedHoldersCoexist)
{
    TempDir dir;
    auto path = dir / "sub" / "install-runtime.lock";
    auto first = acquire_app_runtime_install_lease_at(path);
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // Another process takes the shared lease too.
    EXPECT_EQ(run_in_child([&] { return acquire_app_runtime_install_lease_at(path) ? 0 : 1; }), 0);

    // An installer holding the exclusive lock: refused at once.
    auto holder = palavo::testing::run_process({ "sh", "-c",
        "flock -x -n " + path.string() + " true && echo free || echo busy" });
    EXPECT_EQ(holder.out, "busy\n");
    // Assigning an error destroys the held lease and closes its lock. Without this the installer
    // started below could not get the exclusive lock.
    first = std::unexpected(palavo::Error("released"));

    std::string lock_path = path.string();
    pid_t installer = ::fork();
    if (installer == 0) {
        // Its own process group, so the sleeping child dies with it.
        ::setpgid(0, 0);
        ::execlp("flock", "flock", "-x", lock_path.c_str(), "sleep", "30", nullptr);
        ::_exit(127);
    }
    // Wait until the installer holds the lock; each try must answer at once.
    std::optional<palavo::Error> refusal;
    // At most 500 passes with a 10 ms pause, about five seconds. A successful attempt is released
    // at the end of its pass, which gives the waiting installer its chance.
    for (int i = 0; i < 500 && !refusal; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto attempt = acquire_app_runtime_install_lease_at(path);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        if (!attempt)
            refusal = attempt.error();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-installer, SIGKILL);
    ::waitpid(installer, nullptr, 0);
    ASSERT_TRUE(refusal);
    auto refused = std::unexpected(*refusal);
    EXPECT_EQ(refused.error().message(), "Palavo installation owns " + path.string() + "; application runtime start refused");
    EXPECT_EQ(install_lease_refusal(refused.error()).message().rfind("application runtime cannot overlap Palavo installation: Palavo installation owns", 0), 0u);
}
