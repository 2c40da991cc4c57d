/*
 * Checks that the file lock is exclusive between open descriptions of the lock file, gives up
 * after its wait, and refuses a lock path that is a link or a FIFO. Each acquire takes a mutex, a
 * path, a longest wait and a word that names the lock in the error.
 */
#include <palavo/base/file_lock.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace palavo;
using palavo::testing::TempDir;

TEST(ExclusiveFileLock, AnotherHolderMeansATimeoutNamingTheLock)
{
    TempDir dir;
    std::mutex mutex;
    auto lock_path = dir / "state.json.lock";
    {
        // A wait of zero is enough when nobody holds the lock. The enclosing block releases it
        // before the rival below takes its own.
        auto lock = ExclusiveFileLock::acquire(mutex, lock_path, std::chrono::milliseconds(0), "state");
        ASSERT_TRUE(lock) << lock.error().message();
        struct stat st {};
        ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Another open file description stands for another process.
    int other = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // This blocks without a limit, so the guard above must be gone by now.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    auto held = ExclusiveFileLock::acquire(mutex, lock_path, std::chrono::milliseconds(20), "state");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ErrorKind::timeout);
    EXPECT_NE(held.error().message().find("Timed out waiting for the state lock"), std::string::npos);
    ::close(other);
    // Closing the only descriptor dropped the rival's lock, and the file left behind does not
    // hinder a new holder.
    EXPECT_TRUE(ExclusiveFileLock::acquire(mutex, lock_path, std::chrono::milliseconds(0), "state"));
}

TEST(ExclusiveFileLock, RefusesALinkOrAFifoWithoutBlocking)
{
    TempDir dir;
    std::mutex mutex;
    auto target = dir / "elsewhere";
    auto link = dir / "link.lock";
    auto fifo = dir / "fifo.lock";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(ExclusiveFileLock::acquire(mutex, link, std::chrono::milliseconds(0), "state"));
    // The link points at nothing; had the open followed it and created the file, the target would
    // exist now.
    EXPECT_FALSE(std::filesystem::exists(target));
    // Nobody has the other end open, so a plain one-way open of the FIFO would wait for a partner.
    EXPECT_FALSE(ExclusiveFileLock::acquire(mutex, fifo, std::chrono::milliseconds(0), "state"));
}

TEST(ExclusiveFileLock, EveryStoreWaitsTenSecondsForAnEdit)
{
    static_assert(palavo::edit_lock_wait == std::chrono::seconds(10));
    EXPECT_EQ(palavo::edit_lock_wait.count(), 10'000);
}
