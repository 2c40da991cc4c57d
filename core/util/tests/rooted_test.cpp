/*
 * Exercises bounded reading, writing, canonicalizing and placing on real temporary directories,
 * with symlinks, FIFOs, a directory swapped during writes and a write cut short by a size limit.
 * Many tests build a Tree, whose root has a sibling folder outside it, so an escape shows up as a
 * changed or extra entry there. Checks that need a resource limit or an alarm run in a child
 * process, which reports through its exit status. The last table covers purely lexical path
 * normalization.
 */
#include <palavo/testing/file_limit.h>
#include <palavo/testing/testing.h>
#include <palavo/util/rooted.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

using namespace palavo::util;
using palavo::testing::TempDir;

namespace {

struct Tree {
    // Must stay the first member: root and outside are initialized from it, in declaration order.
    TempDir dir;
    // Canonical, because the expected error messages are compared with resolved paths.
    fs::path root = fs::canonical(dir.path()) / "root";
    fs::path outside = fs::canonical(dir.path()) / "outside";
    Tree()
    {
        fs::create_directories(root);
        fs::create_directories(outside);
        palavo::testing::write_file(outside / "secret", "secret");
    }
};

// Returning "ok" on success makes a write that should have been refused fail the message
// comparison readably.
std::string message_of(palavo::Result<void> const& r) { return r ? "ok" : r.error().message(); }

} // namespace

TEST(RootedWrite, CreatesParentsInsideTheRoot)
{
    Tree t;
    // A relative path is taken below the root, and "notes" does not exist yet.
    auto first = safe_write_bounded("notes/a.txt", t.root, "hello");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(palavo::testing::read_file(t.root / "notes/a.txt"), "hello");
    // "sub" does not exist, yet the path is accepted and lands at b.txt directly below the root.
    ASSERT_TRUE(safe_write_bounded("sub/../b.txt", t.root, "b"));
    EXPECT_TRUE(fs::exists(t.root / "b.txt"));
    ASSERT_TRUE(safe_write_bounded(t.root / "notes/c.txt", t.root, "c"));
    EXPECT_EQ(safe_read_to_string_bounded(t.root / "notes/a.txt", t.root).value(), "hello");
}

TEST(RootedWrite, RefusesEscapes)
{
    Tree t;
    fs::create_directory_symlink(t.outside, t.root / "link");
    auto traversal = [&](fs::path const& shown) {
        return "Path traversal detected: " + shown.string() + " is outside allowed root " + t.root.string();
    };
    EXPECT_EQ(message_of(safe_write_bounded("../x", t.root, "x")), traversal(t.dir.path() / "x"));
    EXPECT_EQ(message_of(safe_write_bounded(t.outside / "y", t.root, "y")), traversal(t.outside / "y"));
    // The message names the resolved parent directory, not the file that was asked for.
    EXPECT_EQ(message_of(safe_write_bounded("link/passwd", t.root, "x")), traversal(t.outside));
    // Writing to the root itself is reported with the root's parent, again the directory that
    // would hold the target.
    EXPECT_EQ(message_of(safe_write_bounded(t.root, t.root, "x")), traversal(t.dir.path()));
    EXPECT_EQ(message_of(safe_write_bounded(".", t.root, "x")), traversal(t.dir.path()));
    // A final symlink leading out is refused by the handle.
    fs::create_symlink(t.outside / "secret", t.root / "file-link");
    EXPECT_FALSE(safe_write_bounded("file-link", t.root, "overwritten"));
    EXPECT_EQ(palavo::testing::read_file(t.outside / "secret"), "secret");
}

TEST(RootedRead, RefusalsCarryTheirMessages)
{
    Tree t;
    fs::create_directory_symlink(t.outside, t.root / "link");
    // These two bytes are not valid UTF-8, so reading them as a string must fail although the file
    // itself is readable.
    palavo::testing::write_file(t.root / "bad.txt", "\xff\xfe");
    palavo::testing::write_file(t.root / "ok.txt", "ok");
    // The calls run while the array is being built, so the files above must exist first. The last
    // row allows 1 byte for the 2 bytes of "ok".
    struct Case {
        palavo::Result<std::string> result;
        std::string message;
    } cases[] = {
        { safe_read_to_string_bounded(t.root, t.root), "Refusing to operate on root path: " + t.root.string() },
        { safe_read_to_string_bounded(t.root / "link/secret", t.root),
            "Path traversal detected: " + (t.outside / "secret").string() + " is outside allowed root " + t.root.string() },
        { safe_read_to_string_bounded(t.root / "missing", t.root), "Failed to canonicalize path: " + (t.root / "missing").string() },
        { safe_read_to_string_bounded(t.root / "bad.txt", t.root), "Failed to read file: " + (t.root / "bad.txt").string() },
        { safe_read_to_string("/"), "Path has no parent: /" },
        { safe_read_to_string_bounded(t.root / "ok.txt", t.root, 1), "Failed to read file: " + (t.root / "ok.txt").string() },
    };
    for (auto const& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message(), c.message);
    }
    EXPECT_EQ(safe_read_to_string(t.root / "ok.txt").value(), "ok");
    EXPECT_TRUE(safe_open(t.root / "ok.txt"));
    EXPECT_TRUE(safe_open_bounded(t.root / "ok.txt", t.root));
    EXPECT_FALSE(safe_open_bounded(t.outside / "secret", t.root));
}

TEST(RootedWrite, SymlinkSwapRaceNeverEscapes)
{
    Tree t;
    // "d" flips between a real directory and a symlink to the outside folder.
    fs::create_directories(t.root / "d");
    fs::create_directory_symlink(t.outside, t.root / "swap");
    std::atomic<bool> stop { false };
    std::thread swapper([&] {
        auto a = (t.root / "d").string();
        auto b = (t.root / "swap").string();
        // RENAME_EXCHANGE swaps the two names atomically, so "d" exists at every moment and is
        // either the directory or the link.
        while (!stop)
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    int written = 0;
    // The 50 file names and 7 folder names come round again, so the race covers both creating and
    // replacing. The second write also has to create a directory below "d"; its result does not
    // matter, only where it lands.
    for (int i = 0; i < 3000; ++i) {
        if (safe_write_bounded("d/f" + std::to_string(i % 50), t.root, "x"))
            ++written;
        (void)safe_write_bounded("d/new" + std::to_string(i % 7) + "/g", t.root, "x");
    }
    // The swapper has to end before the listing and before the Tree is removed; destroying a
    // joinable thread would terminate the process.
    stop = true;
    swapper.join();
    std::vector<std::string> outside_entries;
    for (auto const& entry : fs::directory_iterator(t.outside))
        outside_entries.push_back(entry.path().filename());
    EXPECT_EQ(outside_entries, std::vector<std::string> { "secret" });
    // Guards against an empty pass in which every write was refused.
    EXPECT_GT(written, 0);
}

TEST(RootedWrite, ReplacesAtomicallyAndKeepsTheMode)
{
    Tree t;
    auto target = t.root / "notes.txt";
    palavo::testing::write_file(target, "old");
    fs::permissions(target, fs::perms(0600));
    // A full disk mid-write leaves the previous content, not a truncated file.
    int status = palavo::testing::run_in_child([&] {
        // The limit of 8 bytes makes the 4096-byte write fail partway, and applies to the child
        // alone.
        palavo::testing::limit_file_size(8);
        // The child exits with 0 when the write fails, which is the outcome wanted here.
        return safe_write_bounded("notes.txt", t.root, std::string(4096, 'x')) ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(palavo::testing::read_file(target), "old");
    // A single entry means that no temporary file stayed behind next to notes.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.root), fs::directory_iterator()), 1);

    ASSERT_TRUE(safe_write_bounded("notes.txt", t.root, "new"));
    EXPECT_EQ(palavo::testing::read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    // A link that stays inside the root is written through.
    fs::create_symlink("notes.txt", t.root / "inner-link");
    ASSERT_TRUE(safe_write_bounded("inner-link", t.root, "through"));
    EXPECT_EQ(palavo::testing::read_file(target), "through");
    // The write must change the link's target and leave the link itself in place.
    EXPECT_TRUE(fs::is_symlink(t.root / "inner-link"));
}

TEST(RootedRead, RefusesAFifoWithoutBlocking)
{
    Tree t;
    ASSERT_EQ(::mkfifo((t.root / "fifo").c_str(), 0600), 0);
    // If the read blocks, the alarm kills the child after 20 seconds instead of hanging the whole
    // run. Exit status 0 needs both a refusal and the expected text.
    int status = palavo::testing::run_in_child([&] {
        ::alarm(20);
        auto read = safe_read_to_string_bounded(t.root / "fifo", t.root);
        return !read && read.error().to_string().find("not a regular file") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

namespace {

TEST(RootedBounded, CanonicalizeComparesWholeComponents)
{
    TempDir dir;
    fs::create_directories(dir / ".palavo" / "in");
    fs::create_directories(dir / ".palavo-x");
    auto inside = safe_canonicalize_bounded(dir / ".palavo" / "in" / ".." / "in", dir / ".palavo");
    ASSERT_TRUE(inside) << inside.error().to_string();
    EXPECT_EQ(*inside, fs::canonical(dir / ".palavo" / "in"));
    // ".palavo-x" begins with the characters of ".palavo" but is another component; a plain string
    // prefix test would accept it.
    EXPECT_FALSE(safe_canonicalize_bounded(dir / ".palavo-x", dir / ".palavo"));
    // Resolves to the parent of the root.
    EXPECT_FALSE(safe_canonicalize_bounded(dir / ".palavo" / "..", dir / ".palavo"));
    fs::create_directory_symlink(dir / ".palavo-x", dir / ".palavo" / "out");
    // The link lies inside the root by name, but resolves to its sibling ".palavo-x".
    EXPECT_FALSE(safe_canonicalize_bounded(dir / ".palavo" / "out", dir / ".palavo"));
    auto no_root = safe_canonicalize_bounded(dir / ".palavo", dir / "nope");
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().message(), "Failed to canonicalize root directory: " + (dir / "nope").string());
}

TEST(RootedBounded, LinkOrCopyPlacesOnlyRegularFilesInsideBothRoots)
{
    TempDir dir;
    auto in = dir / "in";
    auto out = dir / "out";
    fs::create_directories(in / "day");
    fs::create_directories(out);
    palavo::testing::write_file(in / "day" / "a.wav", "RIFF");
    // "audio" does not exist below the destination root yet, so this also covers creating parents.
    ASSERT_TRUE(safe_symlink_or_copy_bounded(in / "day" / "a.wav", in, out / "audio" / "x.wav", out));
    EXPECT_EQ(palavo::testing::read_file(out / "audio" / "x.wav"), "RIFF");
    // Holds for a hard link as well as for a copy.
    EXPECT_FALSE(fs::is_symlink(out / "audio" / "x.wav"));

    // A FIFO never blocks and is never placed.
    ASSERT_EQ(::mkfifo((in / "day" / "p.wav").c_str(), 0600), 0);
    EXPECT_FALSE(safe_symlink_or_copy_bounded(in / "day" / "p.wav", in, out / "audio" / "p.wav", out));
    // A link leading out of the source root, a destination out of its root.
    palavo::testing::write_file(dir / "secret.wav", "S");
    fs::create_symlink(dir / "secret.wav", in / "day" / "s.wav");
    EXPECT_FALSE(safe_symlink_or_copy_bounded(in / "day" / "s.wav", in, out / "audio" / "s.wav", out));
    EXPECT_FALSE(safe_symlink_or_copy_bounded(in / "day" / "a.wav", in, out / ".." / "escaped.wav", out));
    // The path out/../escaped.wav would land here, so the refusal must also leave nothing behind.
    EXPECT_FALSE(fs::exists(dir / "escaped.wav"));
    // A parent folder swapped for a link out of the destination root.
    fs::create_directory_symlink(dir.path(), out / "linked");
    // "linked" points at the temporary directory itself, so following it would create y.wav beside
    // the two roots.
    EXPECT_FALSE(safe_symlink_or_copy_bounded(in / "day" / "a.wav", in, out / "linked" / "y.wav", out));
    EXPECT_FALSE(fs::exists(dir / "y.wav"));
    // An existing destination is never replaced.
    palavo::testing::write_file(in / "day" / "b.wav", "OTHER");
    // x.wav was placed by the first call in this test and must keep its content.
    EXPECT_FALSE(safe_symlink_or_copy_bounded(in / "day" / "b.wav", in, out / "audio" / "x.wav", out));
    EXPECT_EQ(palavo::testing::read_file(out / "audio" / "x.wav"), "RIFF");
}

} // namespace

// A path already normal comes back as it is; any other form is taken apart.
TEST(Lexical, NormalFormOfEveryShape)
{
    // In "/a/../../b" the first ".." removes "a" and the second has nothing left to remove, giving
    // "/b". A relative path that cancels out becomes empty, while "..c" and "..." are ordinary
    // names.
    struct Case {
        std::string path;
        std::string expected;
    } const cases[] = {
        { "/a/b/c.txt", "/a/b/c.txt" },
        { "a/b", "a/b" },
        { "/", "/" },
        { "", "" },
        { "/a/b/", "/a/b" },
        { "/a//b", "/a/b" },
        { "//a", "/a" },
        { "/a/./b", "/a/b" },
        { "/a/b/..", "/a" },
        { "/a/../../b", "/b" },
        { "./a", "a" },
        { ".", "" },
        { "..", "" },
        { "/a/.b/..c/...", "/a/.b/..c/..." },
    };
    // Compares the native text, because path equality works by element and would treat "/a//b" and
    // "/a/b" as equal.
    for (auto const& c : cases)
        EXPECT_EQ(normalize_lexically(c.path).native(), c.expected) << c.path;
}
