/*
 * Checks when AudioReadLease holds a shared lock on the data root, by trying a competing exclusive
 * lock from a separate open. The three ways to acquire differ in what they accept: one creates the
 * root, one requires it to exist, and one takes a file path and leases only if that file lies
 * inside the root. The lock lasts as long as the lease object, so scopes and resets decide when
 * the root becomes free.
 */
#include <palavo/audio/audio_read_lease.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace palavo::audio;
using palavo::testing::TempDir;

namespace {

// Whether an exclusive, non-waiting lock on the root would succeed now (what a
// retention pass tries); taken through a separate open, so it conflicts with
// shared locks of this process too.
bool exclusive_free(fs::path const& root)
{
    palavo::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A root that cannot be opened also gives false, because flock fails on an invalid descriptor.
    // A true result therefore shows that the root exists as well as that it is unlocked.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    ::flock(fd.get(), LOCK_UN);
    return true;
}

} // namespace

TEST(AudioReadLease, HoldsASharedLockUntilDropped)
{
    TempDir dir;
    auto root = fs::canonical(dir.path()) / "data";
    {
        // The root does not exist yet; acquire has to create it, with access for the owner only,
        // as the mode check below confirms.
        auto lease = AudioReadLease::acquire(root);
        ASSERT_TRUE(lease) << lease.error().to_string();
        struct stat st {};
        ASSERT_EQ(::stat(root.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(exclusive_free(root));
        // Readers never exclude each other.
        auto second = AudioReadLease::acquire_existing(root);
        ASSERT_TRUE(second);
        EXPECT_FALSE(exclusive_free(root));
    }
    // Both leases ended with the block above, so nothing shared remains.
    EXPECT_TRUE(exclusive_free(root));
}

TEST(AudioReadLease, ExistingRootIsRequiredAndNotFollowedThroughALink)
{
    TempDir dir;
    // Resolving the temporary directory first keeps any link in its own path out of the roots, so
    // the link made below is the only one being tested.
    auto base = fs::canonical(dir.path());
    auto missing = AudioReadLease::acquire_existing(base / "absent");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    // The failed call must not have created the directory as a side effect.
    EXPECT_FALSE(fs::exists(base / "absent"));

    fs::create_directory(base / "real");
    fs::create_directory_symlink(base / "real", base / "link");
    EXPECT_FALSE(AudioReadLease::acquire_existing(base / "link"));
    EXPECT_EQ(AudioReadLease::acquire(base / "a/../b").error().message(), "archive refuses parent traversal");
}

TEST(AudioReadLease, ForPathLeasesOnlyInsideAnExistingRoot)
{
    TempDir dir;
    auto base = fs::canonical(dir.path());
    auto root = base / "data";
    fs::create_directories(root / "takes");
    palavo::testing::write_file(root / "takes" / "a.wav", "x");
    palavo::testing::write_file(base / "outside.wav", "x");

    // A path with ".." is accepted here and comes back resolved, whereas acquire refuses one in a
    // root.
    auto inside = AudioReadLease::acquire_for_path(root, root / "takes" / ".." / "takes" / "a.wav");
    ASSERT_TRUE(inside) << inside.error().to_string();
    EXPECT_EQ(inside->path, root / "takes" / "a.wav");
    EXPECT_TRUE(inside->lease.has_value());
    EXPECT_FALSE(exclusive_free(root));
    // Dropping the lease alone unlocks the root, even though the surrounding result is still
    // alive.
    inside->lease.reset();
    EXPECT_TRUE(exclusive_free(root));

    // A file outside the root is still a success: the path is returned, with no lease and no lock
    // taken.
    auto outside = AudioReadLease::acquire_for_path(root, base / "outside.wav");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->path, base / "outside.wav");
    EXPECT_FALSE(outside->lease.has_value());
    EXPECT_TRUE(exclusive_free(root));

    // A missing root is not an error either, since there is nothing to lease.
    auto no_root = AudioReadLease::acquire_for_path(base / "absent", base / "outside.wav");
    ASSERT_TRUE(no_root);
    EXPECT_FALSE(no_root->lease.has_value());

    // The file itself must exist, because its path is canonicalized.
    auto missing_file = AudioReadLease::acquire_for_path(root, root / "nope.wav");
    ASSERT_FALSE(missing_file);
    EXPECT_TRUE(missing_file.error().to_string().starts_with("Failed to canonicalize path"));
}
