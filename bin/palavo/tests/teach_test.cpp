// `palavo teach` as a user runs it: the proof fixture, file comparison, the
// page, the empty-input failure and the option surface.
#include <palavo/testing/testing.h>

#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_tests.h"
#include <nlohmann/json.hpp>

namespace {

using namespace palavo::cli::tests;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Runs the built program's `teach` command in a child process and checks its exit status, its
// output streams and the files it leaves. The tests go through teach(), which puts the program and
// a time limit ahead of the test's arguments and points the data folder at that test's own
// TempDir. A run that hangs is ended after 60 seconds, and its status then fails the checks.
palavo::testing::ProcessResult teach(std::vector<std::string> args, TempDir const& home)
{
    args.insert(args.begin(), { "timeout", "60", palavo_program(), "teach" });
    return run_process(args, {}, { "PALAVO_DATA_DIR=" + home.path().string(), "LOG_LEVEL", "SPDLOG_LEVEL" });
}

TEST(TeachCommand, ProofPrintsTheReportThenJsonWithEveryKind)
{
    TempDir home;
    auto run = teach({ "proof", "--json" }, home);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_THAT(run.out, StartsWith("═══"));
    EXPECT_THAT(run.out, HasSubstr("  label: 01_no-to-dobra"));
    // The JSON starts at the first line that holds nothing but a brace. The match begins on the
    // newline before it, hence the + 1 when parsing.
    auto json_at = run.out.find("\n{\n");
    ASSERT_NE(json_at, std::string::npos);
    EXPECT_THAT(run.out.substr(0, json_at), HasSubstr("  ── Lexicon hints ("));
    auto json = nlohmann::json::parse(run.out.substr(json_at + 1));
    // The set folds repeated kinds, so the comparison demands each of the five at least once and
    // no sixth.
    std::set<std::string> kinds;
    for (auto const& span : json["attention"])
        kinds.insert(span["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::set<std::string> { "live_only", "whisper_excess", "disagreement", "whisper_error_at_live_weakness",
                         "live_miss_whisper_ok" }));
    EXPECT_THAT(run.out, EndsWith("}\n"));
}

TEST(TeachCommand, CompareWritesAnEscapedPageAtomically)
{
    TempDir home;
    write_file(home / "l.txt", "Kot, <śpi>.");
    write_file(home / "w.txt", "kot spi");
    write_file(home / "h.txt", "kot śpi");
    auto page = home / "p.html";
    // The page must exist beforehand with mode 0640, so that the run replaces a file and there is
    // a mode to keep.
    write_file(page, "old page");
    ::chmod(page.c_str(), 0640);
    auto run = teach({ "compare", "--live", (home / "l.txt").string(), "--whisper", (home / "w.txt").string(), "--human",
                         (home / "h.txt").string(), "--html", page.string() },
        home);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(fmt::format("  label: {} vs {}\n", (home / "l.txt").string(), (home / "w.txt").string())));
    EXPECT_THAT(run.out, EndsWith(fmt::format("HTML report: {}\n", page.string())));
    auto html = read_file(page);
    EXPECT_THAT(html, HasSubstr("&lt;śpi&gt;."));
    EXPECT_THAT(html, ::testing::Not(HasSubstr("<śpi>")));
    struct stat st {};
    ASSERT_EQ(::stat(page.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced page keeps its mode";
    for (auto const& entry : fs::directory_iterator(home.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp"))) << "no temporary left";
}

TEST(TeachCommand, FailuresAndUsage)
{
    TempDir home;
    // Blank text counts as empty. The report with zero tokens still reaches standard output,
    // although the status is 1.
    write_file(home / "empty.txt", " \n ");
    auto both_empty = teach({ "compare", "--live", (home / "empty.txt").string(), "--whisper", (home / "empty.txt").string() }, home);
    EXPECT_EQ(both_empty.status, 1);
    EXPECT_THAT(both_empty.out, HasSubstr("  tokens: live=0 whisper=0 human=None\n"));
    EXPECT_EQ(both_empty.err, "palavo: both live and whisper are empty\n");

    auto missing = teach({ "compare", "--live", (home / "none.txt").string(), "--whisper", (home / "empty.txt").string() }, home);
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, StartsWith(fmt::format("palavo: read live {}", (home / "none.txt").string())));
    EXPECT_EQ(missing.out, "");

    // Opening a FIFO for reading normally waits for a writer, and there is none here. `timeout`
    // would end such a wait with 124, so status 1 shows that the program refused by itself.
    ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
    auto fifo = teach({ "compare", "--live", (home / "empty.txt").string(), "--whisper", (home / "fifo").string() }, home);
    EXPECT_EQ(fifo.status, 1) << "a FIFO is refused without blocking";
    EXPECT_THAT(fifo.err, StartsWith(fmt::format("palavo: read whisper {}", (home / "fifo").string())));

    // The first path comes without --live. Wrong usage gives 2, where a failed comparison gives 1.
    auto positional = teach({ "compare", (home / "empty.txt").string(), "--whisper", (home / "empty.txt").string() }, home);
    EXPECT_EQ(positional.status, 2) << positional.err;
    EXPECT_EQ(positional.out, "");
}

} // namespace
