#include <palavo/agent/tools/output_guard.h>

#include <palavo/testing/testing.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

using namespace palavo;
using namespace palavo::agent::tools;
namespace pt = palavo::testing;

namespace {

constexpr std::int64_t fixed_ms = 1'700'000'000'000;

OutputGuard::Clock fixed_clock(std::int64_t ms = fixed_ms)
{
    return [ms] { return ms; };
}

std::set<std::string> names_in(fs::path const& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

std::string repeat(std::string_view piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text.append(piece);
    return text;
}

// The guard over a file holding `bytes`, as a process runner hands it an unlinked temporary.
std::string guard_through_file(OutputGuard const& guard, std::string const& bytes, std::string_view label)
{
    pt::TempDir scratch;
    auto path = scratch / "output";
    pt::write_file(path, bytes);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::unlink(path.c_str());
    auto result = guard.guard_file(fd, label);
    ::close(fd);
    return result;
}

} // namespace

TEST(OutputGuard, KeepsShortTextAndSpillsLongTextUnderItsDigestName)
{
    pt::TempDir home;
    auto spill = home / "agent" / "spill";
    OutputGuard guard(spill, fixed_clock());

    auto exact = std::string(guard_char_limit, 'a');
    EXPECT_TRUE(guard.guard(exact, "process `git status`") == exact);
    EXPECT_FALSE(fs::exists(spill)) << "nothing is spilled for a text within the limit";

    auto over = std::string(guard_char_limit + 1, 'a');
    auto name = "1700000000000-process--git-status--9da1ad8d.txt";
    auto expected = exact + "\n…[truncated: showing first 25000 of 25001 chars — full process `git status` output saved to "
        + (spill / name).string() + " — use read_file or process.run on that path for the rest]";
    EXPECT_TRUE(guard.guard(over, "process `git status`") == expected);
    EXPECT_TRUE(pt::read_file(spill / name) == over);
    struct stat st {};
    ASSERT_EQ(::stat((spill / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(spill.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The same output in the same millisecond lands in the same file, and no temporary is left behind.
    EXPECT_TRUE(guard.guard(over, "process `git status`") == expected);
    EXPECT_EQ(names_in(spill), std::set<std::string> { name });
}

TEST(OutputGuard, CutsBetweenCharactersNeverInsideOne)
{
    pt::TempDir home;
    OutputGuard guard(home / "spill", fixed_clock());
    auto text = repeat("ł", 30'000);
    auto result = guard.guard(text, "git log");
    EXPECT_TRUE(result.substr(0, 50'000) == text.substr(0, 50'000));
    EXPECT_EQ(result.substr(50'000, 4), "\n…");
    EXPECT_NE(result.find("showing first 25000 of 30000 chars"), std::string::npos);
    auto name = "1700000000000-git-log-ddc60006.txt";
    EXPECT_NE(result.find((home / "spill" / name).string()), std::string::npos) << result.substr(50'000);
    EXPECT_TRUE(pt::read_file(home / "spill" / name) == text);
}

TEST(OutputGuard, SpillFileNames)
{
    struct Case {
        std::int64_t ms;
        std::string label;
        std::uint64_t digest;
        std::string name;
    } cases[] = {
        { 5, "git status", 0x1234, "5-git-status-00001234.txt" },
        // Only the low 32 bits of the digest, only the first 24 characters of the label.
        { 5, "process `cargo test --all-targets`", 0xffffffff00abcdefULL, "5-process--cargo-test---al-00abcdef.txt" },
        // One dash per character, however many bytes it takes; slashes go too.
        { 7, "fs.search 'żółw' in /a/b", 1, "7-fs-search-----w--in--a-b-00000001.txt" },
        // A clock before the epoch reads 0.
        { -42, "x", 0, "0-x-00000000.txt" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(spill_file_name(c.ms, c.label, c.digest), c.name) << c.label;
}

TEST(OutputGuard, IllFormedTextReadsAsReplacementCharacters)
{
    pt::TempDir home;
    OutputGuard guard(home / "spill", fixed_clock());
    struct Case {
        std::string in, out;
    } cases[] = {
        { "ok\xFF", "ok\uFFFD" },
        // A sequence cut short is one replacement; the byte that broke it starts afresh.
        { "\xE2\x82z", "\uFFFDz" },
        { "\xE0\x80", "\uFFFD\uFFFD" },
        // Encoded surrogates and code points past U+10FFFF are refused byte by byte.
        { "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD" },
        { "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD" },
        { "\xF0\x9F\x98\x80\xF0\x9F", "\U0001F600\uFFFD" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(guard.guard(c.in, "x"), c.out);
        EXPECT_EQ(guard_through_file(guard, c.in, "x"), c.out);
    }
}

TEST(OutputGuard, FileFormGivesTheSameHeadMarkerAndSpill)
{
    pt::TempDir home;
    auto spill = home / "spill";
    OutputGuard guard(spill, fixed_clock());
    // Multi-byte characters and ill-formed bytes straddle the file form's read boundaries.
    std::string mixed;
    for (int i = 0; mixed.size() < 700'000; ++i)
        mixed += i % 7 == 0 ? "\xE2\x82" : (i % 3 == 0 ? "ł€😀" : "line of text\n");
    std::string inputs[] = { "", "short", std::string(guard_char_limit, 'b'), std::string(guard_char_limit + 1, 'b'),
        repeat("€", 200'000), mixed };
    for (auto const& input : inputs) {
        auto from_memory = guard.guard(input, "process `make`");
        auto names_before = names_in(spill);
        auto from_file = guard_through_file(guard, input, "process `make`");
        EXPECT_TRUE(from_file == from_memory) << input.size();
        EXPECT_EQ(names_in(spill), names_before) << "the file form spills under the same name";
    }
    // The spilled text is the well-formed reading of the whole input.
    auto marker = guard.guard(mixed, "process `make`");
    auto path_start = marker.find("saved to ") + 9;
    auto path = marker.substr(path_start, marker.find(" — use", path_start) - path_start);
    auto spilled = pt::read_file(path);
    EXPECT_EQ(spilled.substr(0, 16), "\uFFFDline of text\n");
    EXPECT_TRUE(marker.substr(0, marker.find("\n…[truncated")) == spilled.substr(0, marker.find("\n…[truncated")));
}

TEST(OutputGuard, UnwritableSpillFolderKeepsTheHeadAndSaysSo)
{
    pt::TempDir home;
    auto over = std::string(guard_char_limit + 5, 'c');
    auto lost = std::string(guard_char_limit, 'c')
        + "\n…[truncated: showing first 25000 of 25005 chars of git diff output; the remainder could not be preserved — "
          "re-run with a narrower scope if it matters]";

    // A file where the "agent" folder belongs (permissions do not stop root, this does).
    fs::create_directories(home / "config");
    pt::write_file(home / "config" / "agent", "not a folder");
    EXPECT_TRUE(OutputGuard(home / "config" / "agent" / "spill", fixed_clock()).guard(over, "git diff") == lost);

    // A spill folder replaced by a link to elsewhere is not written through.
    fs::create_directories(home / "elsewhere");
    fs::create_directories(home / "data" / "agent");
    fs::create_directory_symlink(home / "elsewhere", home / "data" / "agent" / "spill");
    EXPECT_TRUE(OutputGuard(home / "data" / "agent" / "spill", fixed_clock()).guard(over, "git diff") == lost);
    EXPECT_TRUE(names_in(home / "elsewhere").empty());
}

TEST(OutputGuard, DefaultFolderIsUnderTheDataDirectory)
{
    pt::TempDir home;
    pt::ScopedEnv data("PALAVO_DATA_DIR", (home / "data").string());
    auto result = guard_chunk(std::string(guard_char_limit + 1, 'd'), "git show");
    auto spill = fs::canonical(home.path()) / "data" / "agent" / "spill";
    EXPECT_EQ(default_spill_dir(), spill);
    auto names = names_in(spill);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(result.find((spill / *names.begin()).string()), std::string::npos);
}

TEST(OutputGuard, RetentionDropsOldFilesThenTheOldestOverTheSizeLimit)
{
    pt::TempDir home;
    auto spill = home / "spill";
    fs::create_directories(spill);
    std::int64_t clock_ms = fixed_ms;
    auto make = [&](std::string const& name, std::uint64_t size, std::int64_t age_ms) {
        auto path = spill / name;
        pt::write_file(path, "");
        // Sparse: the size counts, the disk does not fill.
        fs::resize_file(path, size);
        auto at_ms = clock_ms - age_ms;
        timespec times[2] = { { at_ms / 1000, (at_ms % 1000) * 1'000'000 }, { at_ms / 1000, (at_ms % 1000) * 1'000'000 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    constexpr std::int64_t hour = 3'600'000;
    make("1-old-00000000.txt", 10, 8 * 24 * hour);
    make("2-big-00000000.txt", 100ULL << 20, 3 * hour);
    make("3-big-00000000.txt", 100ULL << 20, 2 * hour);
    make("4-big-00000000.txt", 100ULL << 20, 1 * hour);
    make(".someone-else.spill.tmp", 10, 24 * hour);
    make(".abandoned.spill.tmp", 10, 9 * 24 * hour);

    OutputGuard guard(spill, fixed_clock(clock_ms));
    auto result = guard.guard(std::string(guard_char_limit + 1, 'e'), "git log");
    auto fresh = spill_file_name(clock_ms, "git log", 0);
    fresh = fresh.substr(0, fresh.size() - 12);
    std::set<std::string> left;
    for (auto const& name : names_in(spill))
        left.insert(name.starts_with(fresh) ? std::string("new") : name);
    EXPECT_EQ(left, (std::set<std::string> { "3-big-00000000.txt", "4-big-00000000.txt", ".someone-else.spill.tmp", "new" }));
    EXPECT_NE(result.find("saved to"), std::string::npos);
}
