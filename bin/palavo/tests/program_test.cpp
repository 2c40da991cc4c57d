// The program as a user runs it: exit statuses, which stream each text goes
// to, and the environment it prepares for the processes it starts.
#include <palavo/cli/dispatch.h>

#include <palavo/base/crypto.h>
#include <palavo/base/time.h>
#include <palavo/testing/testing.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_tests.h"

namespace palavo::cli {
namespace {

using namespace palavo::cli::tests;
// Covers the program's outer behaviour in two ways. Most tests start the built binary and compare
// status, standard output and standard error, through Program::run, which adds a data folder of
// the test's own, or through run_process directly when the call needs standard input or another
// program name. The environment tests call prepare_environment in a forked child instead, because
// it changes the process environment and would otherwise affect later tests. Failures differ by
// status: 1 for a refused request, 2 for missing subcommands and for the corpus command's error.
struct Program {
    TempDir data;

    palavo::testing::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) const
    {
        args.insert(args.begin(), palavo_program());
        // Added behind the caller's entries for every run, so a test cannot forget to leave the
        // user's own data folder alone.
        env.push_back("PALAVO_DATA_DIR=" + data.path().string());
        env.push_back("LOG_LEVEL");
        env.push_back("SPDLOG_LEVEL");
        return run_process(args, {}, env);
    }
};

TEST(Program, VersionNamesTheRootWhateverTheFileIsCalled)
{
    Program palavo;
    TempDir links;
    // The same binary under a second name: the version text must not follow the link, while the
    // usage text must.
    std::filesystem::create_symlink(palavo_program(), links / "pv");
    auto direct = palavo.run({ "--version" });
    EXPECT_EQ(direct.status, 0);
    EXPECT_EQ(direct.out, "palavo 0.18.0\n");
    auto linked = run_process({ (links / "pv").string(), "--version" });
    EXPECT_EQ(linked.status, 0);
    EXPECT_EQ(linked.out, "palavo 0.18.0\n");
    EXPECT_TRUE(linked.err.empty());
    // Usage lines name the file.
    EXPECT_THAT(run_process({ (links / "pv").string(), "bus" }).err, HasSubstr("pv bus"));
}

TEST(Program, MissingSubcommandsPrintHelpOnStandardErrorWithStatusTwo)
{
    Program palavo;
    // Both a bare call and a command group without its subcommand count as missing.
    for (auto const& args : std::vector<std::vector<std::string>> { {}, { "bus" } }) {
        auto result = palavo.run(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.out.empty());
        EXPECT_THAT(result.err, HasSubstr("Usage:"));
    }
}

TEST(Program, FailuresPrintOneLineBehindTheProgramName)
{
    Program palavo;
    // The flag is what gets reported, not the state of a.wav.
    auto json = palavo.run({ "transcribe", "--json", "a.wav" });
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(json.out.empty());
    EXPECT_EQ(json.err, "palavo: --json belongs to `transcribe live`; file mode already prints plain text\n");

    auto missing = palavo.run({ "transcribe" });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "palavo: missing <FILES> (or use `palavo transcribe live`)\n");

    auto live = palavo.run({ "transcribe", "live", "--raw" });
    EXPECT_EQ(live.status, 1);
    EXPECT_EQ(live.err,
        "palavo: `transcribe live` does not accept file engine/inspection flags (the app decides the lane)\n");
    // The flag stands before the word here, so the check cannot depend on their order.
    auto last = palavo.run({ "transcribe", "--json", "last" });
    EXPECT_EQ(last.err, "palavo: `transcribe last` does not accept file engine/inspection flags or --json\n");

    // "take-1" has 6 characters, under the minimum of 8. `trace` names that rule, while `replay`,
    // which also takes a path, only says that the word is neither kind.
    auto later = palavo.run({ "trace", "take-1" });
    EXPECT_EQ(later.status, 1);
    EXPECT_EQ(later.err, "palavo: session file name must be 8 to 80 ASCII letters, digits, '-' or '_'\n");
    auto replay = palavo.run({ "replay", "take-1" });
    EXPECT_EQ(replay.status, 1);
    EXPECT_EQ(replay.err, "palavo: not an audio file or a session id: take-1\n");
    // Nothing is given on standard input, and nothing is not JSON.
    EXPECT_EQ(palavo.run({ "bus", "append-event", "--bus", "b.jsonl" }).err, "palavo: invalid JSON\n");

    // The corpus command reports under its own prefix and with status 2, unlike the failures
    // above.
    auto corpus = palavo.run({ "corpus", "census", "--root", "r", "--out", "o" });
    EXPECT_EQ(corpus.status, 2);
    EXPECT_TRUE(corpus.err.starts_with("palavo-corpus: resolve corpus root: ")) << corpus.err;
}

TEST(Program, EventKeyExchangeFailsWithoutAWord)
{
    Program palavo;
    // Descriptor 1 is standard output. The status alone tells of the failure, and the log file
    // must not appear either.
    auto result = palavo.run({ "mcp-event-key", "--fd", "1" });
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.empty());
    EXPECT_TRUE(result.err.empty());
    EXPECT_FALSE(std::filesystem::exists(palavo.data / "data.noindex" / "logs" / "palavo.log"));
}

TEST(ProgramEnvironment, KeychainSwitchOnlyForCorpusAndReplayAsFirstWord)
{
    struct Case {
        std::vector<std::string> args;
        bool disabled;
    };
    // Only the word directly behind the program name counts: "corpus" after "help" and the flag
    // "--replay" do not set the switch. A bad option after "corpus" does not prevent it.
    std::vector<Case> const cases {
        { { "palavo", "replay" }, true },
        { { "palavo", "corpus", "--bogus" }, true },
        { { "palavo", "help", "corpus" }, false },
        { { "palavo", "--replay" }, false },
        { { "palavo" }, false },
    };
    for (auto const& c : cases) {
        // The child's exit status carries the result back: 0 when the switch is as expected, 1
        // when not.
        int status = palavo::testing::run_in_child([&] {
            ::unsetenv("PALAVO_DISABLE_KEYCHAIN");
            prepare_environment(c.args);
            char const* value = std::getenv("PALAVO_DISABLE_KEYCHAIN");
            // getenv gives null for an unset variable, so that is tested before a string is made
            // from it.
            bool const disabled = value && std::string(value) == "1";
            return disabled == c.disabled ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << c.args.back();
    }
}

TEST(ProgramEnvironment, BridgeDisclaimIsSetOnlyWhenAbsent)
{
    EXPECT_EQ(palavo::testing::run_in_child([] {
        ::unsetenv("PALAVO_BRIDGE_DISCLAIM");
        prepare_environment({ "palavo" });
        return std::string(std::getenv("PALAVO_BRIDGE_DISCLAIM")) == "1" ? 0 : 1;
    }),
        0);
    // A variable that is already set keeps its value, even one that differs from the default "1".
    for (char const* kept : { "0", "" }) {
        EXPECT_EQ(palavo::testing::run_in_child([kept] {
            ::setenv("PALAVO_BRIDGE_DISCLAIM", kept, 1);
            prepare_environment({ "palavo" });
            return std::string(std::getenv("PALAVO_BRIDGE_DISCLAIM")) == kept ? 0 : 1;
        }),
            0);
    }
}

// The program's side of both commands: the one payload line on standard
// output, the error line and status on failure.
TEST(Program, AgentEventTraceAndWithdrawalReportThroughTheDispatcher)
{
    Program palavo;
    TempDir bridge;
    std::filesystem::create_directories(bridge / "leases");
    std::filesystem::create_directories(bridge / "buses");
    auto const bus = bridge / "buses" / "channel-1.jsonl";
    palavo::testing::write_file(bus, "");
    // The lease id is the first 32 hex digits of the SHA-256 of provider and session id with a
    // space between. The lease file and the row must carry the same one.
    auto const lease_id = sha256_hex("codex s1").substr(0, 32);
    // The heartbeat is the present time in seconds, so the lease is fresh whenever the test runs.
    // Doubled braces are fmt's escape for single ones.
    palavo::testing::write_file(bridge / "leases" / "l.json",
        fmt::format(R"({{"schema":"palavo.agent-bridge.lease.v1","active":true,"heartbeat_unix":{},"provider":"codex","provider_session_id":"s1","lease_id":"{}"}})",
            double(now_unix_ms()) / 1000.0, lease_id));
    auto const row = fmt::format(
        R"({{"schema":"palavo.agent-reply.v1","kind":"agent_reply","reply_id":"0123456789abcdef01234567","provider":"codex","provider_session_id":"s1","lease_id":"{}","emitted_at":"2027-01-01T00:00:00Z","text":"ok","spoken":false,"association":"unsolicited"}})",
        lease_id);
    std::vector<std::string> const env { "PALAVO_AGENT_BRIDGE_HOME=" + bridge.path().string() };
    // Called directly because the event row goes in on standard input, which Program::run leaves
    // empty.
    auto appended = run_process({ palavo_program(), "bus", "append-event", "--bus", bus.string() }, row, env);
    EXPECT_EQ(appended.status, 0) << appended.err;
    // Stops the test here if no payload came, since parsing other text would throw.
    ASSERT_TRUE(appended.out.ends_with("}\n")) << appended.out;
    auto const receipt = nlohmann::json::parse(appended.out);
    EXPECT_EQ(receipt.size(), 5u);
    // The bus was empty, so the row starts at 0 and its length is the whole file.
    EXPECT_EQ(receipt["offset"], 0);
    EXPECT_EQ(receipt["length"], palavo::testing::read_file(bus).size());
    // The trailing "x" spoils a row that was just accepted, so nothing but the JSON can be the
    // cause.
    auto refused = run_process({ palavo_program(), "bus", "append-event", "--bus", bus.string() }, row + "x", env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_THAT(refused.err, ::testing::StartsWith("palavo: invalid JSON"));

    // A complete JSON object without a line break at its end: the missing break alone makes the
    // line count as truncated.
    palavo::testing::write_file(bridge / "t.trail.jsonl",
        R"({"schema":"palavo.decision-trail.v3","session":"take-0100","capture_epoch":1,"observed_ns":0,"kind":"start","sample_clock":"capture_samples"})");
    auto trace = palavo.run({ "trace", (bridge / "t.trail.jsonl").string() });
    EXPECT_EQ(trace.status, 1);
    EXPECT_EQ(trace.err, "palavo: truncated decision trail line\n");

    // "app.sock" is a relative path and is refused as such.
    auto withdraw = palavo.run({ "bus", "withdraw-queued-message", "--socket", "app.sock", "--thread", "x", "--submission", "y" });
    EXPECT_EQ(withdraw.status, 1);
    EXPECT_EQ(withdraw.err, "palavo: native socket must be absolute\n");
}

} // namespace
} // namespace palavo::cli
