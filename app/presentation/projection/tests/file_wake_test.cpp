/*
 * Checks that the wake follows whatever is at the bus path: no file, a file, one replaced by
 * rename, one removed and one created later, and also cancelling and a FIFO. The tests use real
 * files in a temporary folder. Before an expected wake or cancel, a zero wait clears pending
 * events, so the result comes from the step that follows.
 */
#include <palavo/presentation/file_wake.h>

#include <palavo/testing/testing.h>

#include <chrono>
#include <fstream>

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace palavo::presentation {
namespace {

using palavo::testing::TempDir;
using palavo::testing::write_file;
using namespace std::chrono_literals;

FileIdentity identity_of(fs::path const& path)
{
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
    // stat the identity is all zeros.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino) };
}

void append(fs::path const& path, std::string const& bytes)
{
    // Append mode keeps the inode and the existing bytes, so the watched file stays the same one.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << bytes;
}

TEST(PlatformFileWake, MissingBusIsNothingToWatch)
{
    TempDir dir;
    auto wake = PlatformFileWake::create(dir / "bus.jsonl");
    ASSERT_TRUE(wake);
    ASSERT_TRUE(wake->refresh_target());
    EXPECT_FALSE(wake->watched());
    // Nothing happens: the wait times out (a zero timeout keeps the test quick).
    EXPECT_EQ(wake->wait(0ms).value(), PlatformFileWake::Outcome::timed_out);
}

TEST(PlatformFileWake, WatchFollowsTheFileAtTheBusPath)
{
    TempDir dir;
    auto const bus = dir / "bus.jsonl";
    write_file(bus, "{}\n");
    auto wake = PlatformFileWake::create(bus);
    ASSERT_TRUE(wake);
    ASSERT_TRUE(wake->refresh_target());
    EXPECT_EQ(wake->watched(), identity_of(bus));
    // Drain whatever setting up left, then an append wakes the wait.
    (void)wake->wait(0ms);
    append(bus, "{}\n");
    // Ten seconds is an upper bound, not a delay: the wait returns as soon as the append is
    // noticed.
    EXPECT_EQ(wake->wait(10s).value(), PlatformFileWake::Outcome::woken);

    // Replaced by rename: the next refresh watches the new file, whose appends wake.
    auto const old_identity = identity_of(bus);
    write_file(dir / "next.jsonl", "{}\n");
    ::link(bus.c_str(), (dir / "old.jsonl").c_str()); // keeps the old inode from being reused
    fs::rename(dir / "next.jsonl", bus);
    ASSERT_TRUE(wake->refresh_target());
    EXPECT_EQ(wake->watched(), identity_of(bus));
    EXPECT_NE(wake->watched(), old_identity);
    (void)wake->wait(0ms);
    append(bus, "{}\n");
    EXPECT_EQ(wake->wait(10s).value(), PlatformFileWake::Outcome::woken);

    // Removed: nothing watched, and the refresh still succeeds.
    fs::remove(bus);
    ASSERT_TRUE(wake->refresh_target());
    EXPECT_FALSE(wake->watched());
}

TEST(PlatformFileWake, ACreatedBusWakesThroughItsFolderAndCancelEnds)
{
    TempDir dir;
    auto const bus = dir / "bus.jsonl";
    auto wake = PlatformFileWake::create(bus);
    ASSERT_TRUE(wake);
    (void)wake->wait(0ms);
    // This test does not call refresh_target, so the wake has to come from what create and wait
    // set up.
    write_file(bus, "{}\n");
    EXPECT_EQ(wake->wait(10s).value(), PlatformFileWake::Outcome::woken);

    // A starting count of 1 makes the descriptor readable at once, so the wait below ends without
    // using its ten seconds.
    int const cancel = ::eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    (void)wake->wait(0ms);
    EXPECT_EQ(wake->wait(10s, cancel).value(), PlatformFileWake::Outcome::cancelled);
    ::close(cancel);
}

TEST(PlatformFileWake, AFifoAtTheBusPathIsAnErrorNotAHang)
{
    TempDir dir;
    auto const bus = dir / "bus.jsonl";
    // Opening a FIFO for reading normally blocks until a writer appears, and this one has none.
    ASSERT_EQ(::mkfifo(bus.c_str(), 0600), 0);
    auto wake = PlatformFileWake::create(bus);
    ASSERT_TRUE(wake);
    EXPECT_FALSE(wake->refresh_target());
}

} // namespace
} // namespace palavo::presentation
