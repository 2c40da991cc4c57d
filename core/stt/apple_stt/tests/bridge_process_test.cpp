/*
 * Runs a single exchange with the speech bridge against a fake program and compares the reply or
 * the error with exact expectations. FakeBridge selects the program and its behaviour through
 * environment variables, so it has to be constructed before the call that spawns the bridge. The
 * fake appends what it received to a log that the tests read afterwards. The last test starts no
 * process and checks how the program's path is chosen.
 */
#include <palavo/apple_stt/bridge_process.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "fake_bridge.h"

namespace palavo::apple_stt {
namespace {

using testing::FakeBridge;

BridgeRequest probe_request()
{
    return { .command = "probe", .locale = "pl-PL", .allow_download = true };
}

TEST(BridgeProcess, FailuresOfTheChildTable)
{
    struct Case {
        char const* mode;
        char const* reply;
        char const* error;
    };
    // The two-line reply shows that stdout is parsed as one JSON document: either line alone would
    // parse, both together do not. The flood row prints 20 chunks of 1 MiB, which passes the 16
    // MiB limit.
    Case const cases[] = {
        { "empty", "", "Apple STT bridge returned empty response" },
        { "fail", "", "Apple STT bridge exited with status exit status: 3: boom" },
        { "flood", "", "Apple STT bridge stdout exceeded the 16 MiB limit" },
        { "reply", "{\"ok\":true}\n{\"ok\":true}\n", "parse Apple STT bridge JSON response: not valid JSON" },
        { "reply", "\xff\n", "bridge stdout is not UTF-8" },
        { "reply", "{\"ok\":false}", "bridge returned error without message" },
        { "reply", "{\"ok\":false,\"error\":\"no locale\"}", "no locale" },
    };
    for (auto const& c : cases) {
        FakeBridge fake(c.mode, c.reply);
        // 120 s is far more than the fake needs, so a row fails for its own reason and not at the
        // deadline.
        auto response = run_bridge_with_timeout(probe_request(), std::chrono::seconds(120));
        ASSERT_FALSE(response) << c.mode;
        EXPECT_EQ(response.error().error.to_string(), c.error) << c.mode;
        EXPECT_FALSE(response.error().partial);
        // The fake writes its log before it acts on these modes, so the request is found even
        // though the exchange failed.
        EXPECT_NE(fake.logged().find("request={\"protocol_version\":1,\"command\":\"probe\""), std::string::npos);
    }
}

TEST(BridgeProcess, SuccessAndTheDictationEnvironment)
{
    // There is no "ok" field here: a status of "OK" counts as success by itself.
    FakeBridge fake("reply", "{\"status\":\"OK\",\"text\":\" hi \"}\n");
    auto response = MUST(run_bridge_exchange(probe_request(), std::chrono::seconds(120)));
    EXPECT_TRUE(response.is_ok());
    EXPECT_NE(fake.logged().find("dictation=\n"), std::string::npos);

    auto request = probe_request();
    request.backend = "dictation_transcriber";
    MUST(run_bridge_exchange(request, std::chrono::seconds(120)));
    // Both runs append to the same log, one dictation line per run, so this line must come from
    // the second run, where the backend was set.
    EXPECT_NE(fake.logged().find("dictation=1\n"), std::string::npos);
}

TEST(BridgeProcess, CutShortAnswerKeepsItsText)
{
    FakeBridge fake("reply", R"({"ok":false,"error":"recognition interrupted","text":" he was ","segments":[{"text":"he","start_ts":0.1,"end_ts":0.3},{"text":"was","start_ts":0.3,"end_ts":0.5}]})");
    auto response = run_bridge_with_timeout(probe_request(), std::chrono::seconds(120));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().error.to_string(), "recognition interrupted");
    // A failed answer that carries text yields an error with a partial result, and " he was "
    // loses its outer spaces on the way.
    ASSERT_TRUE(response.error().partial);
    EXPECT_EQ(response.error().partial->text, "he was");
    EXPECT_EQ(response.error().partial->segments.size(), 2u);
}

TEST(BridgeProcess, NeverExitingBridgeIsKilledAtTheDeadline)
{
    FakeBridge fake("hang");
    auto response = run_bridge_exchange(probe_request(), std::chrono::seconds(1));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().to_string(), "Apple STT bridge timed out after 1s");
    EXPECT_TRUE(response.error().is(ErrorKind::timeout));
}

TEST(BridgeProcess, BridgeThatExitsBeforeReadingGivesAWriteError)
{
    FakeBridge fake("early-exit");
    auto request = probe_request();
    // More than a pipe holds, so the write must meet the closed pipe.
    request.contextual_strings = std::vector<std::string>(4096, std::string(100, 'a'));
    // The strings alone come to 4096 * 100 = 409,600 bytes. A request small enough to fit in the
    // pipe could be written before the fake exits, and the write error would not appear.
    auto response = run_bridge_exchange(request, std::chrono::seconds(120));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "write bridge request payload");
    EXPECT_EQ(response.error().os_error(), EPIPE);
}

TEST(BridgeProcess, SpawnFailureNamesThePath)
{
    palavo::testing::ScopedEnv program("PALAVO_APPLE_STT_BRIDGE", "  /nonexistent/palavo-stt-bridge ");
    auto response = run_bridge_exchange(probe_request(), std::chrono::seconds(5));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "failed to spawn Apple STT bridge '/nonexistent/palavo-stt-bridge'");
}

TEST(BridgeProcess, FindingTheProgram)
{
    palavo::testing::TempDir dir;
    // A blank override counts as unset, which lets the lookups below reach their fallbacks.
    palavo::testing::ScopedEnv unset("PALAVO_APPLE_STT_BRIDGE", "  ");
    std::filesystem::create_directory(dir / "bin");
    std::filesystem::create_directory(dir / "bin" / "palavo-stt-bridge"); // a folder is not the program
    palavo::testing::ScopedEnv path("PATH", (dir / "bin").string() + ":" + dir.path().string());
    EXPECT_FALSE(bundled_bridge_binary_for_exe(dir / "bin" / "palavo"));
    EXPECT_EQ(bridge_binary_for_current_exe(dir / "bin" / "palavo"), "palavo-stt-bridge");
    EXPECT_FALSE(which_in_path("palavo-stt-bridge"));

    palavo::testing::write_file(dir / "palavo-stt-bridge", "");
    EXPECT_EQ(which_in_path("palavo-stt-bridge"), dir / "palavo-stt-bridge");
    // The file beside the executable is preferred. Without an executable path the bare name comes
    // back, even though PATH now has a match.
    EXPECT_EQ(bridge_binary_for_current_exe(dir / "palavo"), (dir / "palavo-stt-bridge").string());
    EXPECT_EQ(bridge_binary_for_current_exe(std::nullopt), "palavo-stt-bridge");

    palavo::testing::ScopedEnv set("PALAVO_APPLE_STT_BRIDGE", " /opt/x ");
    EXPECT_EQ(bridge_binary_for_current_exe(dir / "palavo"), "/opt/x");
}

} // namespace
} // namespace palavo::apple_stt
