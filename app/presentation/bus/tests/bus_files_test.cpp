/*
 * Checks how a bus file is located, opened and repaired, with each test in its own temporary
 * directory. The path comes from environment variables, holders of one path share one descriptor,
 * and opening tightens the file mode or refuses the file. The last two tests leave an unfinished
 * row or chunk group at the end, open the file, and expect the cut bytes in a separate torn file
 * and the whole rows untouched.
 */
#include <palavo/presentation/bus_files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks.h>
#include <palavo/testing/testing.h>

namespace palavo::presentation {
namespace {

TEST(BusFiles, BusPathFromTheEnvironment)
{
    ::palavo::testing::TempDir dir;
    struct Case {
        std::optional<std::string> bus, state;
        fs::path expected;
    };
    // A blank value counts as unset, so the first row falls through to the state directory.
    // Surrounding spaces are trimmed, and a lone ~ or a leading ~/ expands to HOME, while
    // ~user/b.jsonl stays literal. In the last row the bus path wins over the state directory.
    Case const cases[] = {
        { "   ", dir.path().string(), dir.path() / "palavo" / "transcript-events.jsonl" },
        { " ~/b.jsonl ", std::nullopt, dir.path() / "home" / "b.jsonl" },
        { "~", std::nullopt, dir.path() / "home" },
        { "~user/b.jsonl", std::nullopt, "~user/b.jsonl" },
        { std::nullopt, " ~/state ", dir.path() / "home" / "state" / "palavo" / "transcript-events.jsonl" },
        { "/tmp/x/bus.jsonl", dir.path().string(), "/tmp/x/bus.jsonl" },
    };
    for (auto const& c : cases) {
        ::palavo::testing::ScopedEnv home("HOME", (dir.path() / "home").string());
        ::palavo::testing::ScopedEnv bus("PALAVO_TRANSCRIPT_BUS_PATH", c.bus);
        ::palavo::testing::ScopedEnv state("XDG_STATE_HOME", c.state);
        EXPECT_EQ(transcript_bus_path(), c.expected) << c.bus.value_or("-") << " " << c.state.value_or("-");
    }
}

TEST(BusFiles, OneSharedDescriptorPerPath)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "nested" / "bus.jsonl";
    auto first = shared_bus_file(path);
    auto second = shared_bus_file(path);
    ASSERT_TRUE(first && second) << (first ? second.error().to_string() : first.error().to_string());
    EXPECT_EQ(first->get(), second->get());
    int const fd = (*first)->fd.get();
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    first->reset();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1); // still held by the second bus
    second->reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed with the last holder
    // Once the last holder is gone the path must be opened afresh, not served from a stale entry.
    // The new descriptor may reuse the old number, so the test asks just whether it is open.
    auto again = shared_bus_file(path);
    ASSERT_TRUE(again);
    EXPECT_NE(::fcntl((*again)->fd.get(), F_GETFD), -1);
}

TEST(BusFiles, ExistingFileIsMadePrivateAndOddFilesAreRefused)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    ASSERT_TRUE(write_new_file(path, "{}\n", 0644));
    ASSERT_TRUE(open_bus_append_file(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto const fifo = dir.path() / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(open_persistence_file(fifo)); // refused, never blocks
    auto const link = dir.path() / "link.jsonl";
    // The link leads to a regular file with mode 0600, so the link itself is the reason for the
    // refusal.
    fs::create_symlink(path, link);
    EXPECT_FALSE(open_persistence_file(link));
}

TEST(BusFiles, TornTailIsQuarantinedAndRowsGoOn)
{
    ::palavo::testing::TempDir dir;
    auto const path = dir.path() / "bus.jsonl";
    std::string const whole = "{\"sequence\":1}\n{\"sequence\":2}\n";
    // Two whole 15-byte rows are followed by a 17-byte tail without a newline. Opening must cut
    // the file back to 30 bytes and keep the 17 elsewhere.
    ASSERT_TRUE(write_new_file(path, whole + "{\"sequence\":3,\"te", 0600));
    auto file = open_persistence_file(path);
    ASSERT_TRUE(file) << file.error().to_string();
    EXPECT_EQ(read_file_bounded(path, 1 << 20).value(), whole);

    std::vector<fs::path> torn;
    for (auto const& entry : fs::directory_iterator(dir.path())) {
        if (entry.path().filename().string().starts_with("bus.jsonl.torn-"))
            torn.push_back(entry.path());
    }
    ASSERT_EQ(torn.size(), 1u);
    EXPECT_EQ(read_file_bounded(torn[0], 1 << 20).value(), "{\"sequence\":3,\"te");
    struct stat st {};
    ASSERT_EQ(::stat(torn[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(GenerationLease::lock_path(path)));

    // Writing through the descriptor that did the repair shows that the next row lands at byte 30,
    // with no gap where the tail was.
    ASSERT_TRUE(write_all((*file)->fd.get(), "{\"sequence\":3}\n"));
    EXPECT_EQ(read_file_bounded(path, 1 << 20).value(), whole + "{\"sequence\":3}\n");

    // A file that is all one torn row keeps nothing; a whole file is left alone.
    auto const lone = dir.path() / "lone.jsonl";
    ASSERT_TRUE(write_new_file(lone, "{\"a\":", 0600));
    ASSERT_TRUE(open_persistence_file(lone));
    EXPECT_EQ(read_file_bounded(lone, 1 << 20).value(), "");
    // Each bus keeps its rows, its quarantined tail and its lease file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator {}), 6);
}

TEST(BusFiles, AChunkGroupCutShortIsQuarantinedWhole)
{
    ::palavo::testing::TempDir dir;
    std::string const head = "{\"sequence\":1}\n";
    // The JSON wrapper puts this row 11 bytes over the threshold, so it is encoded as a group of
    // several lines instead of one.
    auto const group = encode_row("{\"text\":\"" + std::string(bus_chunk_threshold, 'g') + "\"}");
    std::vector<std::size_t> line_ends; // offsets just past each chunk line
    for (auto at = group.find('\n'); at != std::string::npos; at = group.find('\n', at + 1))
        line_ends.push_back(at + 1);
    ASSERT_EQ(line_ends.size(), 17u);
    struct Case {
        std::string_view name;
        std::size_t group_bytes; // how much of the group reached the file
        bool cut;
    };
    // line_ends[4] is the end of the fifth line, so 100 bytes more stop inside the sixth. The
    // second case ends in a newline, so looking for a final newline would not notice the cut: the
    // group itself must be found incomplete. In the cut cases even whole chunk lines leave the
    // file.
    Case const cases[] = {
        { "torn inside its sixth line", line_ends[4] + 100, true },
        { "ended after its fifth whole line", line_ends[4], true },
        { "first line torn", 100, true },
        { "complete", group.size(), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The byte count differs in each case, which gives each its own bus and keeps the torn
        // files of one case out of another's count.
        auto const path = dir.path() / fmt::format("bus-{}.jsonl", c.group_bytes);
        auto const written = head + group.substr(0, c.group_bytes);
        ASSERT_TRUE(write_new_file(path, written, 0600));
        ASSERT_TRUE(open_persistence_file(path));
        EXPECT_EQ(read_file_bounded(path, 64 << 20).value(), c.cut ? head : written);
        std::vector<fs::path> torn;
        for (auto const& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with(path.filename().string() + ".torn-"))
                torn.push_back(entry.path());
        }
        ASSERT_EQ(torn.size(), c.cut ? 1u : 0u);
        if (c.cut) {
            EXPECT_EQ(read_file_bounded(torn[0], 64 << 20).value(), group.substr(0, c.group_bytes));
        }
    }
}

} // namespace
} // namespace palavo::presentation
