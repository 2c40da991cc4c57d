// The command-line definition: what parses to which record, and what ends the
// process before a command runs.
#include <palavo/cli/cli.h>
#include <palavo/testing/testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Puts a program path in front of the given arguments, so a test lists just what follows the
// program name. `parse({})` therefore stands for the bare program, not for an empty argument
// vector.
ParseOutcome parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/local/bin/palavo");
    return parse_command_line(args);
}

// Parses and takes the record of type T out of the outcome. When parsing yields no command, the
// test fails with the parser's own error text and a default T comes back, so that the empty
// optional is not dereferenced and the remaining checks still run. T must be default constructible
// for this.
template<typename T>
T parsed_as(std::vector<std::string> args)
{
    auto outcome = parse(args);
    EXPECT_TRUE(outcome.command) << outcome.err;
    if (!outcome.command || !std::holds_alternative<T>(*outcome.command))
        return T {};
    return std::get<T>(*outcome.command);
}

TEST(CliParse, UsageErrorsExitWithTwoAndNameTheProblem)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each row pairs arguments with a piece of text the error must contain. 0 and 21 lie just
    // outside the range of `--runs`, whose upper end 20 is accepted in
    // RecordsTakeDefaultsAndGivenValues. 4294967296 is 2^32, one more than a 32-bit unsigned value
    // can hold. `human_and_historical` fails for its underscores: the hyphenated spelling parses
    // in HiddenItemsStayOutOfHelpButWork. `--limit` ahead of `report` fails because the option
    // belongs to the subcommand.
    std::vector<Case> const cases {
        { { "replay", "T", "--runs", "0" }, "1 to 20" },
        { { "replay", "T", "--runs", "21" }, "1 to 20" },
        { { "replay", "T", "--runs", "-1" }, "1 to 20" },
        { { "replay", "T", "--ledger", "ON" }, "expected on or off, got ON" },
        { { "replay" }, "TAKE" },
        { { "corpus", "run", "--root", "r", "--out-dir", "o", "--commit", "c", "--apple-bridge", "b", "--profiles",
              "Apple-Layer0" },
            "Apple-Layer0" },
        { { "corpus", "census", "--root", "r", "--out", "o", "--references", "human_and_historical" }, "--references" },
        { { "transcribe", "a.wav", "--apple", "--whisper" }, "--whisper" },
        { { "--limit", "3", "report" }, "--limit" },
        { { "report", "--baseline-dir", "A" }, "--candidate-dir" },
        { { "report", "--limit", "-3" }, "--limit" },
        { { "report", "--limit", "0x10" }, "--limit" },
        { { "report", "--limit", "1", "--limit", "2" }, "--limit" },
        { { "bus", "compact", "--evidence-older-than", "4294967296" }, "--evidence-older-than" },
        { { "nonsense" }, "nonsense" },
        { { "mcp-event-key" }, "--fd" },
    };
    for (auto const& c : cases) {
        auto outcome = parse(c.args);
        // The first argument labels a failure, so a row needs at least one argument.
        EXPECT_FALSE(outcome.command) << c.args.front();
        EXPECT_EQ(outcome.exit_code, 2) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(c.says));
        EXPECT_THAT(outcome.err, HasSubstr("Usage:"));
        // A usage error leaves standard output empty, so a caller that reads the payload from
        // there does not mistake an error for one.
        EXPECT_TRUE(outcome.out.empty());
    }
}

TEST(CliParse, EnumerationErrorsListTheNamesInDeclarationOrder)
{
    auto outcome = parse({ "corpus", "run", "--root", "r", "--out-dir", "o", "--commit", "c", "--apple-bridge", "b",
        "--profiles", "Apple-Layer0" });
    // `at` only moves forward. Each name is searched for from the end of the one before it, so a
    // list in another order than `replay_profile_values()` fails even if it is complete.
    std::size_t at = 0;
    for (auto const& value : replay_profile_values()) {
        // The name is matched together with the character behind it, a comma between values or the
        // closing brace after the last. A longer name that merely begins with this one does not
        // count as a match.
        auto found = outcome.err.find(std::string(value.name) + ",", at);
        if (found == std::string::npos)
            found = outcome.err.find(std::string(value.name) + "}", at);
        // This has to stop the test: the next line adds to `found`, and with `npos` the sum would
        // wrap around to a small offset and make the later searches meaningless.
        ASSERT_NE(found, std::string::npos) << value.name << " in " << outcome.err;
        at = found + value.name.size();
    }
}

TEST(CliParse, BareProgramAndGroupsWithoutSubcommandPrintHelpOnStandardError)
{
    // The empty list is the bare program. Help that nobody asked for counts as an error, hence
    // status 2 and standard error, whereas `--help` gives status 0 and standard output.
    for (auto const& args : std::vector<std::vector<std::string>> { {}, { "bus" }, { "lexicon" }, { "teach" }, { "corpus" } }) {
        auto outcome = parse(args);
        EXPECT_FALSE(outcome.command);
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_TRUE(outcome.out.empty());
        EXPECT_THAT(outcome.err, HasSubstr("Usage:"));
    }
    // Each level prints its own help: the root its description, the group `bus` its subcommands.
    EXPECT_THAT(parse({}).err, HasSubstr("Local speech-to-text"));
    EXPECT_THAT(parse({ "bus" }).err, HasSubstr("compact"));
}

TEST(CliParse, VersionAndHelpGoToStandardOutputWithStatusZero)
{
    auto version = parse({ "--version" });
    EXPECT_EQ(version.exit_code, 0);
    // The whole output is compared, newline included, so this text and the one for `-V` have to
    // change together with the program's version.
    EXPECT_EQ(version.out, "palavo 0.18.0\n");
    EXPECT_EQ(parse({ "-V" }).out, "palavo 0.18.0\n");
    // The version flag belongs to the root only.
    EXPECT_EQ(parse({ "trace", "--version" }).exit_code, 2);

    auto help = parse({ "transcribe", "--help" });
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.err.empty());
    EXPECT_THAT(help.out, HasSubstr("--no-truth"));
    EXPECT_THAT(help.out, HasSubstr("stdout carries the payload and nothing else"));
    // -h shows the about text alone.
    EXPECT_THAT(parse({ "transcribe", "-h" }).out, Not(HasSubstr("stdout carries the payload and nothing else")));

    // The word `help` works at the root and inside a group, and the words after it name the
    // command to describe, so `corpus help run` shows the options of `corpus run`.
    auto via_word = parse({ "help", "corpus" });
    EXPECT_EQ(via_word.exit_code, 0);
    EXPECT_THAT(via_word.out, HasSubstr("census"));
    EXPECT_EQ(parse({ "corpus", "help", "run" }).exit_code, 0);
    EXPECT_THAT(parse({ "corpus", "help", "run" }).out, HasSubstr("--apple-bridge"));
}

TEST(CliParse, HiddenItemsStayOutOfHelpButWork)
{
    // Two things are hidden here: the subcommand `worker` in the help of its group, and the option
    // `--audio-read-root` in the help of `worker` itself. Both must still parse, which the second
    // half of the test shows.
    auto corpus = parse({ "corpus", "--help" });
    EXPECT_EQ(corpus.exit_code, 0);
    EXPECT_THAT(corpus.out, HasSubstr("census"));
    EXPECT_THAT(corpus.out, Not(HasSubstr("worker")));
    auto worker = parse({ "corpus", "worker", "--help" });
    EXPECT_EQ(worker.exit_code, 0);
    EXPECT_THAT(worker.out, HasSubstr("--apple-bridge"));
    EXPECT_THAT(worker.out, Not(HasSubstr("--audio-read-root")));

    auto args = parsed_as<Corpus>({ "corpus", "worker", "--root", "a", "--audio-read-root", "store", "--out", "o",
        "--profile", "apple-layer1-remote", "--references", "human-and-historical", "--language", "pl", "--commit", "c",
        "--apple-bridge", "b" });
    // The reference points into `args`, which is a named local for that reason; taken from the
    // temporary result of `parsed_as` it would dangle.
    auto const& worker_args = std::get<WorkerArgs>(args.command);
    EXPECT_EQ(worker_args.audio_read_root, fs::path("store"));
    EXPECT_EQ(worker_args.profile, ReplayProfile::AppleLayer1Remote);
    EXPECT_EQ(worker_args.references, ReferencePolicy::HumanAndHistorical);
    // `--runs` was not given above, so this is the default.
    EXPECT_EQ(worker_args.runs, 1u);
}

TEST(CliParse, LongHelpListsEnumerationValuesWithTheirHelp)
{
    // The long and short forms differ for enumeration values too: `--help` explains each value,
    // `-h` leaves the explanations out.
    auto long_help = parse({ "daemon", "--help" }).out;
    EXPECT_THAT(long_help, HasSubstr("best for learning corrections"));
    auto short_help = parse({ "daemon", "-h" }).out;
    EXPECT_THAT(short_help, Not(HasSubstr("best for learning corrections")));
    EXPECT_THAT(parse({ "lexicon", "restore", "--help" }).out, HasSubstr("Kraków <- Krakowa, Krakowie"));
}

// The options `report` and `daemon` share: their help word for word, and
// each one reaching the record.
TEST(CliParse, ReportAndDaemonHelpAreTheGoldenFiles)
{
    for (std::string const command : { "report", "daemon" }) {
        auto help = parse({ command, "--help" });
        EXPECT_EQ(help.exit_code, 0);
        // The comparison is exact, so a changed word, option order or line break in either help
        // needs the matching file in tests/golden changed with it.
        EXPECT_EQ(help.out,
            palavo::testing::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / (command + "_help.txt")))
            << command;
    }
}

TEST(CliParse, ReportAndDaemonTakeEveryBatchOption)
{
    // The same options go behind either command word. The numbers differ from the defaults, 5
    // against a `limit` of 3 and 2 against a `cloud_concurrency` of 0, so an option that is parsed
    // but never stored shows up as a failure.
    auto given = [](std::string command) {
        return std::vector<std::string> { command, "--input", "I", "--out", "O", "--date", "2026-01-17", "--limit", "5", "--language",
            "pl", "--skip-cloud", "--cloud-concurrency", "2", "--skip-formatting", "--debug", "--copy-audio", "--no-embeddings" };
    };
    // Generic because `ReportArgs` and `DaemonArgs` are separate types; both must keep `input`,
    // `out` and `batch` under these names.
    auto expect_given = [](auto const& args) {
        EXPECT_EQ(args.input, std::filesystem::path("I"));
        EXPECT_EQ(args.out, std::filesystem::path("O"));
        EXPECT_EQ(args.batch.date, std::optional<std::string>("2026-01-17"));
        EXPECT_EQ(args.batch.limit, 5u);
        EXPECT_EQ(args.batch.language, std::optional<std::string>("pl"));
        EXPECT_TRUE(args.batch.skip_cloud);
        EXPECT_EQ(args.batch.cloud_concurrency, 2u);
        EXPECT_TRUE(args.batch.skip_formatting);
        EXPECT_TRUE(args.batch.debug);
        EXPECT_TRUE(args.batch.copy_audio);
        EXPECT_TRUE(args.batch.no_embeddings);
    };
    expect_given(parsed_as<ReportArgs>(given("report")));
    expect_given(parsed_as<DaemonArgs>(given("daemon")));
}

TEST(CliParse, RecordsTakeDefaultsAndGivenValues)
{
    auto compact = std::get<Compact>(parsed_as<Bus>({ "bus", "compact" }).command);
    EXPECT_EQ(compact.evidence_older_than, 14u);
    EXPECT_FALSE(compact.dry_run);

    auto daemon = parsed_as<DaemonArgs>({ "daemon" });
    EXPECT_EQ(daemon.daemon_interval, 3600u);
    // 0.02 has no exact binary form, so the comparison allows a few units in the last place.
    EXPECT_FLOAT_EQ(daemon.regression_threshold, 0.02f);
    EXPECT_EQ(daemon.lexicon_max, 50u);
    EXPECT_EQ(daemon.lexicon_min_count, 2u);
    EXPECT_EQ(daemon.mismatch_threshold, 20u);
    EXPECT_EQ(parsed_as<DaemonArgs>({ "daemon", "--lexicon-source", "ai" }).lexicon_source, DaemonReferenceSourceArg::Ai);

    auto report = parsed_as<ReportArgs>({ "report" });
    EXPECT_EQ(report.batch.limit, 3u);
    EXPECT_EQ(report.batch.cloud_concurrency, 0u);
    // `--output` is a second spelling of `--out`, and the next line shows that the value may also
    // be joined with an equals sign.
    EXPECT_EQ(parsed_as<ReportArgs>({ "report", "--output", "X" }).out, fs::path("X"));
    EXPECT_EQ(parsed_as<ReportArgs>({ "report", "--out=X" }).out, fs::path("X"));

    auto replay = parsed_as<ReplayArgs>({ "replay", "T" });
    EXPECT_EQ(replay.runs, 1u);
    // `ledger` is an optional bool with three states, and this line tests that it holds no value.
    // The comparison with `std::optional<bool>(false)` below is needed because a given `off` is a
    // value, not an absent one.
    EXPECT_FALSE(replay.ledger);
    EXPECT_EQ(parsed_as<ReplayArgs>({ "replay", "T", "--runs", "20" }).runs, 20u);
    EXPECT_EQ(parsed_as<ReplayArgs>({ "replay", "T", "--ledger", "on" }).ledger, std::optional<bool>(true));
    EXPECT_EQ(parsed_as<ReplayArgs>({ "replay", "T", "--ledger=off" }).ledger, std::optional<bool>(false));

    // `-3` is read as the value of `--fd` and not as an option, and it reaches the record with its
    // sign. `report --limit -3` in the first test is a usage error instead.
    auto fd = parsed_as<McpEventKey>({ "mcp-event-key", "--fd", "-3" });
    EXPECT_EQ(fd.fd, -3);
}

TEST(CliParse, ProfilesSplitAtCommasAcrossOccurrences)
{
    std::vector<std::string> base { "corpus", "run", "--root", "a", "--root", "b", "--out-dir", "o", "--commit", "c",
        "--apple-bridge", "x" };
    // The qualification is needed: inside a test body plain `Run` would find the member function
    // of the GoogleTest base class first.
    auto run = std::get<cli::Run>(parsed_as<Corpus>(base).command);
    EXPECT_EQ(run.roots, (std::vector<fs::path> { "a", "b" }));
    // Without `--profiles` the run gets this default pair.
    EXPECT_EQ(run.profiles, (std::vector<ReplayProfile> { ReplayProfile::AppleLayer0, ReplayProfile::AppleLayer1Inprocess }));
    EXPECT_EQ(run.language, "pl");
    EXPECT_EQ(run.references, ReferencePolicy::Human);
    EXPECT_FALSE(run.max_recordings);

    auto given = base;
    // Given profiles replace the default pair instead of adding to it. The two from the comma list
    // come first, then the one from the second occurrence, in the order written.
    given.insert(given.end(), { "--profiles", "apple-layer0,apple-layer1-sidecar", "--profiles", "apple-layer1-remote" });
    run = std::get<cli::Run>(parsed_as<Corpus>(given).command);
    EXPECT_EQ(run.profiles, (std::vector<ReplayProfile> { ReplayProfile::AppleLayer0, ReplayProfile::AppleLayer1Sidecar,
                                ReplayProfile::AppleLayer1Remote }));
}

TEST(CliParse, TranscribeGlobalsMayFollowTheSubcommand)
{
    auto before = parsed_as<Transcribe>({ "transcribe", "--json", "live" });
    auto after = parsed_as<Transcribe>({ "transcribe", "live", "--json" });
    // The whole records are compared, so the place of `--json` may not leave a trace in any field
    // that takes part in the equality.
    EXPECT_EQ(before, after);
    EXPECT_TRUE(after.json);
    EXPECT_EQ(after.command, TranscribeSubcommand::Live);
    EXPECT_EQ(parsed_as<Transcribe>({ "transcribe", "last", "-l", "en" }).language, std::optional<std::string>("en"));

    // File names are collected in order even with options between them, and without a subcommand
    // `command` stays empty. `--sparkline` and `--power` both end up in the one field `inspect`.
    auto files = parsed_as<Transcribe>({ "transcribe", "--sparkline", "a.wav", "--apple", "b.wav" });
    EXPECT_TRUE(files.inspect);
    EXPECT_TRUE(files.apple);
    EXPECT_FALSE(files.command);
    EXPECT_EQ(files.files, (std::vector<fs::path> { "a.wav", "b.wav" }));
    EXPECT_TRUE(parsed_as<Transcribe>({ "transcribe", "--power", "a.wav" }).inspect);
}

TEST(CliParse, CommandWordsNameTheSubcommand)
{
    EXPECT_EQ(command_words(*parse({ "bus", "status" }).command), "bus status");
    EXPECT_EQ(command_words(*parse({ "transcribe", "last" }).command), "transcribe last");
    // Only the command words are joined; the argument `x` is left out.
    EXPECT_EQ(command_words(*parse({ "lexicon", "remove", "x" }).command), "lexicon remove");
    EXPECT_EQ(command_words(*parse({ "teach", "proof" }).command), "teach proof");
}

} // namespace
} // namespace palavo::cli
