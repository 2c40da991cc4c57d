/*
 * Checks how a truth card is published beside its audio file: the path it gets, the paths and
 * destinations that are refused, when an older card may be replaced, and what a failure leaves
 * behind. Tests that write do so in a temporary directory, then compare the result or error with
 * what is really on disk. Error messages are matched in full or by prefix, so rewording one breaks
 * tests here. The file size limit and the competing publishers run in child processes.
 */
#include <palavo/take_truth/truth_files.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <palavo/base/fd.h>
#include <palavo/testing/testing.h>

namespace palavo::take_truth {
namespace {

using palavo::testing::TempDir;

// Bound means that session and epoch are both set, the pair that the replace rule compares. The
// fixed time keeps the clock out of card comparisons.
TakeTruth bound_card(std::string session, std::uint64_t epoch)
{
    auto card = TakeTruth::unavailable_evidence(std::move(session), epoch);
    card.generated_at = "2026-01-01T00:00:00+00:00";
    return card;
}

std::string text_of(fs::path const& path) { return palavo::testing::read_file(path); }

// Looks only at direct entries whose names start with a dot and end in .tmp. If the writer names
// its temporary files differently, this filter must follow, or the checks for leftovers pass
// without seeing anything.
std::vector<std::string> temp_files(fs::path const& directory)
{
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(directory)) {
        auto name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp"))
            names.push_back(name);
    }
    return names;
}

// The suffix is added after the extension, not in place of it. A path with no leaf, or a leaf that
// is not valid UTF-8 (the bytes ff and fe never occur there), falls back to the name "artifact".
TEST(TruthFiles, SidecarPathIsTheAudioNameWithTheSuffix)
{
    EXPECT_EQ(truth_sidecar_path("/data/sessions/abc.wav"), fs::path("/data/sessions/abc.wav.truth.json"));
    EXPECT_EQ(truth_sidecar_path("/data/sessions/"), fs::path("/data/sessions/artifact.truth.json"));
    EXPECT_EQ(truth_sidecar_path("/data/\xff\xfe.wav"), fs::path("/data/artifact.truth.json"));
    EXPECT_EQ(truth_sidecar_path("abc.wav"), fs::path("abc.wav.truth.json"));
}

TEST(TruthFiles, PathsThatLeaveOrNameNoLeafAreRefusedBeforeAnyAccess)
{
    struct Case {
        fs::path path;
        char const* error;
    };
    std::vector<Case> const cases {
        { "/nonexistent-truth-dir/../x.wav.truth.json", "truth sidecar refuses parent traversal" },
        { "../x.wav.truth.json", "truth sidecar refuses parent traversal" },
        { "/tmp/", "truth sidecar requires a leaf" },
        { "/tmp/.", "truth sidecar requires a leaf" },
    };
    for (auto const& c : cases) {
        auto parts = truth_directory_parts(c.path);
        ASSERT_FALSE(parts) << c.path;
        EXPECT_EQ(parts.error().message(), c.error) << c.path;
    }
    // The parent directory does not exist, yet the error is about the traversal, which shows that
    // the path is judged before the file system is asked.
    auto refused = write_truth_sidecar("/nonexistent-truth-dir/../abc.wav", bound_card("s", 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "truth sidecar refuses parent traversal");
    // A bare file name is accepted, with the current directory as its parent.
    auto plain = truth_directory_parts("abc.wav.truth.json");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first, fs::path("."));
    EXPECT_EQ(plain->second, "abc.wav.truth.json");
}

TEST(TruthFiles, PublishesAPrivateCardBesideTheAudio)
{
    TempDir temp;
    auto const card = bound_card("take-1", 1);
    auto path = write_truth_sidecar(temp / "abc.wav", card);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(*path, temp / "abc.wav.truth.json");
    struct stat status {};
    ASSERT_EQ(::stat(path->c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(parse_take_truth(text_of(*path)).value(), card);
    EXPECT_TRUE(temp_files(temp.path()).empty());

    // Reached through a symbolic link: admitted by its canonical path.
    fs::create_directory_symlink(temp.path(), temp / "via");
    // This write meets the card published above, so it has to pass the replace rule for the same
    // capture as well as resolve the linked directory.
    auto again = write_truth_sidecar(temp / "via" / "abc.wav", card);
    ASSERT_TRUE(again) << again.error().to_string();
}

TEST(TruthFiles, NonRegularDestinationsAreNeverReplaced)
{
    TempDir temp;
    palavo::testing::write_file(temp / "target", "keep");
    fs::create_symlink(temp / "target", temp / "link.wav.truth.json");
    fs::create_directory(temp / "dir.wav.truth.json");
    // Opening a FIFO for reading normally blocks until a writer appears, so a publisher that
    // opened the destination that way before checking its type would hang here.
    ASSERT_EQ(::mkfifo((temp / "fifo.wav.truth.json").c_str(), 0600), 0);
    std::pair<char const*, std::string> const cases[] = {
        { "link.wav", "refusing to write truth sidecar through symlink " },
        { "dir.wav", "truth sidecar destination is not a regular file: " },
        { "fifo.wav", "truth sidecar destination is not a regular file: " },
    };
    for (auto const& [audio, message] : cases) {
        auto result = write_truth_sidecar(temp / audio, bound_card("s", 1));
        ASSERT_FALSE(result) << audio;
        EXPECT_EQ(result.error().message(), message + (temp / (std::string(audio) + ".truth.json")).string());
    }
    // The link's target must be unchanged too, since writing through the link would alter it while
    // leaving the link in place.
    EXPECT_EQ(text_of(temp / "target"), "keep");
    EXPECT_TRUE(fs::is_symlink(temp / "link.wav.truth.json"));
    EXPECT_TRUE(fs::is_directory(temp / "dir.wav.truth.json"));
    EXPECT_TRUE(fs::is_fifo(temp / "fifo.wav.truth.json"));
    EXPECT_TRUE(temp_files(temp.path()).empty());
}

// A bound card gives way only to a card with the same session and epoch. An unbound old card may
// be replaced by a bound one, but not the reverse, and content that cannot be parsed as a card is
// kept.
TEST(TruthFiles, TheReplaceRuleKeepsCardsOfOtherCaptures)
{
    TempDir temp;
    auto const sidecar = temp / "abc.wav.truth.json";
    auto unbound = bound_card("x", 1);
    unbound.session_id.reset();
    unbound.capture_epoch.reset();
    auto const unbound_text = to_pretty_json(unbound).value();
    auto const bound_text = to_pretty_json(bound_card("take-1", 1)).value();
    // Valid JSON with a matching session and epoch, yet it counts as unreadable because a required
    // field is absent. A matching capture is not enough to allow replacement.
    auto const no_source = std::string(R"({"engine":"","mode":"","fallback_used":false,"session_id":"take-1","capture_epoch":1})");
    struct Case {
        char const* what;
        std::string existing;
        TakeTruth card;
        bool replaced;
        char const* error;
    };
    std::vector<Case> const cases {
        { "same capture", bound_text, bound_card("take-1", 1), true, "" },
        { "other epoch", bound_text, bound_card("take-1", 2), false, "refusing truth sidecar replacement that does not match" },
        { "other session", bound_text, bound_card("take-2", 1), false, "refusing truth sidecar replacement that does not match" },
        { "unbound new card", bound_text, unbound, false, "refusing truth sidecar replacement that does not match" },
        { "unbound old card", unbound_text, bound_card("take-1", 1), true, "" },
        { "not json", "garbage", bound_card("take-1", 1), false, "refusing to replace unreadable truth sidecar " },
        { "missing source", no_source, bound_card("take-1", 1), false, "refusing to replace unreadable truth sidecar " },
    };
    for (auto const& c : cases) {
        // Each row writes its own starting content, so no row depends on the result of the one
        // before.
        palavo::testing::write_file(sidecar, c.existing);
        auto result = write_truth_sidecar(temp / "abc.wav", c.card);
        EXPECT_EQ(result.has_value(), c.replaced) << c.what;
        if (c.replaced) {
            EXPECT_EQ(parse_take_truth(text_of(sidecar)).value(), c.card) << c.what;
        } else {
            EXPECT_TRUE(result.error().message().starts_with(c.error)) << c.what << ": " << result.error().to_string();
            EXPECT_EQ(text_of(sidecar), c.existing) << c.what;
        }
        EXPECT_TRUE(temp_files(temp.path()).empty()) << c.what;
    }
}

TEST(TruthFiles, AnOversizedExistingCardIsKeptAsUnreadable)
{
    TempDir temp;
    auto const sidecar = temp / "abc.wav.truth.json";
    {
        UniqueFd fd(::open(sidecar.c_str(), O_WRONLY | O_CREAT, 0600));
        // Extends the empty file to one byte past the limit without writing data. The scope closes
        // the descriptor before publishing starts.
        ASSERT_EQ(::ftruncate(fd.get(), off_t(truth_card_read_limit) + 1), 0);
    }
    auto result = write_truth_sidecar(temp / "abc.wav", bound_card("take-1", 1));
    ASSERT_FALSE(result);
    // The prefix is that of a failed read, not of the unreadable content in the replace rule, so
    // size is reported apart from bad JSON.
    EXPECT_TRUE(result.error().message().starts_with("read existing truth sidecar ")) << result.error().to_string();
    EXPECT_EQ(fs::file_size(sidecar), truth_card_read_limit + 1);
}

TEST(TruthFiles, ACardTooLargeToReadBackIsNotWritten)
{
    TempDir temp;
    auto card = bound_card("take-1", 1);
    // The sparkline alone fills the limit, and the JSON around it goes over. Such a card, once
    // written, would block later cards for its own capture, as the oversized file above does.
    card.sparkline = std::string(truth_card_read_limit, 'x');
    auto result = write_truth_sidecar(temp / "abc.wav", card);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to serialize truth sidecar");
    EXPECT_TRUE(result.error().is(ErrorKind::too_large));
    EXPECT_FALSE(fs::exists(temp / "abc.wav.truth.json"));
}

TEST(TruthFiles, AFailedWriteLeavesNoTemporaryFile)
{
    TempDir temp;
    auto const directory = temp.path();
    // The child keeps the lowered limit away from the other tests. Its exit code tells the cases
    // apart: 2 for a failed setup, 3 for a write that succeeded, 4 for the wrong message.
    int status = palavo::testing::run_in_child([&] {
        // Going over the file size limit raises SIGXFSZ, which ends the process by default. With
        // it ignored, the write returns an error and the publisher's own cleanup gets to run.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit { 64, 64 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto result = write_truth_sidecar(directory / "abc.wav", bound_card("take-1", 1));
        if (result)
            return 3;
        return result.error().message().starts_with("Failed to write truth sidecar ") ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(temp_files(directory).empty());
    EXPECT_FALSE(fs::exists(directory / "abc.wav.truth.json"));
}

TEST(TruthFiles, ConcurrentPublishersFromTwoProcessesBothSucceed)
{
    TempDir temp;
    auto const directory = temp.path();
    auto publisher = [&](std::uint64_t seed) {
        for (int i = 0; i < 25; ++i) {
            auto card = bound_card("take-1", 1);
            // Lengths run from 100 to 124 for the first publisher and 200 to 224 for the second,
            // so the two write files of different sizes. Both use the same capture, so either may
            // replace the other's card.
            card.sparkline = std::string(std::size_t(seed * 100 + i), 'x');
            if (!write_truth_sidecar(directory / "abc.wav", card))
                return 1;
        }
        return 0;
    };
    pid_t first = ::fork();
    // _exit leaves the child at once, without running the rest of the tests or flushing output
    // buffers copied from the parent.
    if (first == 0)
        ::_exit(publisher(1));
    pid_t second = ::fork();
    if (second == 0)
        ::_exit(publisher(2));
    // -1 does not decode as a normal exit, so a failed waitpid cannot pass for success.
    int a = -1, b = -1;
    ::waitpid(first, &a, 0);
    ::waitpid(second, &b, 0);
    EXPECT_TRUE(WIFEXITED(a) && WEXITSTATUS(a) == 0);
    EXPECT_TRUE(WIFEXITED(b) && WEXITSTATUS(b) == 0);
    EXPECT_TRUE(parse_take_truth(text_of(directory / "abc.wav.truth.json")));
    EXPECT_TRUE(temp_files(directory).empty());
}

TEST(TruthFiles, PublishingThroughADirectoryHandle)
{
    TempDir temp;
    UniqueFd directory(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY));
    auto path = write_truth_sidecar_at(directory.get(), "abc.wav", bound_card("take-1", 1));
    ASSERT_TRUE(path) << path.error().to_string();
    // The caller gave only a descriptor, so the returned path is just the leaf, relative to that
    // directory.
    EXPECT_EQ(*path, fs::path("abc.wav.truth.json"));
    EXPECT_TRUE(fs::is_regular_file(temp / "abc.wav.truth.json"));
    // F_GETFD fails on a closed descriptor, so this proves that publishing left the handle open.
    EXPECT_GE(::fcntl(directory.get(), F_GETFD), 0); // still the caller's

    palavo::testing::write_file(temp / "plain", "x");
    // A valid descriptor of the wrong kind: the parent's type has to be checked, not just that it
    // is open.
    UniqueFd file(::open((temp / "plain").c_str(), O_RDONLY));
    auto refused = write_truth_sidecar_at(file.get(), "abc.wav", bound_card("take-1", 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "truth sidecar parent is not a directory");
}

} // namespace
} // namespace palavo::take_truth
