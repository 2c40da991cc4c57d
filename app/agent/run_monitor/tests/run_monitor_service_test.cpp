/*
 * Exercises run monitoring from end to end: a run's meta file is registered as a stored record,
 * tick_all polls the due records, and state changes arrive as messages in threads. Each test that
 * touches disk builds a ControlPlane, which keeps home, data and run folders in one temporary tree
 * and points the environment at them. The registration and tick tests pass the time in as `now`,
 * so hours of polling need no waiting. Only the last test runs the background service, with a real
 * clock and an hour-long pause that stop() has to interrupt.
 */
#include <palavo/agent/run_monitor/run_monitor_service.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/thread_store.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/run_awaitable.h>
#include <palavo/testing/testing.h>

namespace palavo::agent::tools {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using palavo::testing::ScopedEnv;

// Members initialise in declaration order, so the folder comes first, then the paths built from
// it, then the environment variables made from those paths. The constructor body runs last and
// creates home and data. The control-plane root is left absent until write_meta creates a run's
// folder.
struct ControlPlane {
    ControlPlane()
    {
        fs::create_directories(home);
        fs::create_directories(data);
    }

    fs::path run_dir(std::string const& run) const { return root / "runtime_runs" / run; }
    fs::path write_meta(std::string const& run, std::string const& text) const
    {
        // The folder is created on demand and the file is truncated, so a test can call this again
        // for the same run to replace its meta.
        fs::create_directories(run_dir(run));
        auto path = run_dir(run) / "meta.json";
        // The stream is a temporary, so the text is flushed and the file closed before the path is
        // returned.
        std::ofstream(path, std::ios::trunc) << text;
        return path;
    }
    RunMonitorStore store() const { return RunMonitorStore::create_in(data / "agent_monitors").value(); }
    ThreadDeliveryGateway gateway() const { return ThreadDeliveryGateway(ThreadStore::create_in(data / "threads").value()); }

    palavo::testing::TempDir dir;
    // Canonical, because registration's paths are compared with ones built from this base by plain
    // equality; a link in the temporary path could make equal files look different.
    fs::path base = fs::canonical(dir.path());
    fs::path home = base / "home";
    fs::path data = base / "data";
    fs::path root = base / "cp";
    ScopedEnv home_env { "HOME", home.string() };
    ScopedEnv data_env { "PALAVO_DATA_DIR", data.string() };
    ScopedEnv root_env { "QUILLMOOR_CONTROL_PLANE_DIR", root.string() };
};

std::string error_of(std::vector<ToolResultContent> const& items)
{
    // Only a lone ErrorText item counts as an error. Any other shape yields "no error", so a
    // comparison with an expected message fails readably instead of throwing.
    if (items.size() == 1)
        if (auto const* error = std::get_if<tool_result::ErrorText>(&items[0]))
            return error->text;
    return "no error";
}

TEST(RunMonitorRegistration, RulesAndMetaPaths)
{
    auto log = palavo::testing::log_capture("info");
    ControlPlane cp;
    auto store = cp.store();
    auto now = std::chrono::system_clock::now();

    // The run id is valid here, so the thread is what gets refused. Blank text and the literal
    // word "unbound" count as no thread, just like an empty string.
    for (auto thread : { "", "  ", "unbound" })
        EXPECT_EQ(validate_registration("r", thread).error().message(),
            "No durable thread is bound to this turn; cannot register a monitor");
    EXPECT_EQ(validate_registration("../x", "t").error().message(), "Invalid run id '../x'");
    EXPECT_TRUE(validate_registration("work-1", "t_x"));

    auto missing = register_run_monitor_in(store, cp.root, "r", "t", now);
    EXPECT_EQ(missing.error().message(),
        fmt::format("Run 'r' has no control-plane meta at {}", (cp.run_dir("r") / "meta.json").string()));

    // The meta file has to exist but need not parse. With unreadable JSON the record takes the
    // defaults: transcript.log in the run's folder, no report, a poll every 15 seconds and
    // staleness after 300.
    cp.write_meta("r", "not json");
    auto first = register_run_monitor_in(store, cp.root, "r", "t", now);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->transcript_path, cp.run_dir("r") / "transcript.log");
    EXPECT_EQ(first->report_path, std::nullopt);
    EXPECT_EQ(first->poll_interval_secs, 15u);
    EXPECT_EQ(first->stale_after_secs, 300u);
    EXPECT_TRUE(first->monitor_id.starts_with("mon-"));
    // Registering the same run for the same thread again hands back the existing monitor, so the
    // store still holds one active record.
    auto again = register_run_monitor_in(store, cp.root, "r", "t", now);
    EXPECT_EQ(again->monitor_id, first->monitor_id);
    EXPECT_EQ(store.active()->size(), 1u);

    // Named paths: kept inside the run's folder, refused when they leave it,
    // pass a link or name a secret.
    fs::create_directories(cp.run_dir("s") / "out");
    // As text, link/passwd lies inside the run's folder, but it resolves into /etc. A check on the
    // spelling of the path alone would let it through.
    fs::create_symlink("/etc", cp.run_dir("s") / "link");
    struct Case {
        std::string transcript;
        std::optional<fs::path> expected; // none: the default transcript
    };
    // Each case needs a thread of its own. With a repeated thread, the duplicate rule would return
    // the record of the first case and the newly written meta would go untested.
    int thread = 0;
    for (auto const& c : std::vector<Case> {
             { "out/t.log", cp.run_dir("s") / "out" / "t.log" },
             { (cp.run_dir("s") / "t2.log").string(), cp.run_dir("s") / "t2.log" },
             { "/etc/passwd", std::nullopt },
             { "../r/meta.json", std::nullopt },
             { "link/passwd", std::nullopt },
             { ".ssh/id_ed25519", std::nullopt },
         }) {
        SCOPED_TRACE(c.transcript);
        // One path fills both fields because refusal differs between them: a refused transcript
        // falls back to transcript.log, while a refused report is dropped.
        cp.write_meta("s", Json { { "transcript", c.transcript }, { "report", c.transcript } }.dump());
        auto record = register_run_monitor_in(store, cp.root, "s", "thread-" + std::to_string(++thread), now);
        ASSERT_TRUE(record) << record.error().to_string();
        EXPECT_EQ(record->transcript_path, c.expected.value_or(cp.run_dir("s") / "transcript.log"));
        EXPECT_EQ(record->report_path, c.expected);
        // take_count has to consume what it counts: four cases are refused and each expects
        // exactly 1, where a running total would reach 2 at the second.
        EXPECT_EQ(log->take_count("names a transcript outside its folder"), c.expected ? 0u : 1u);
    }
}

TEST(RunMonitorRegistration, ControlPlaneRoot)
{
    // The variable is unset first, so the HOME fallback can be seen; with HOME gone too there is
    // an error. The last step sets the variable while HOME is still unset, which shows that it
    // suffices alone.
    ScopedEnv root("QUILLMOOR_CONTROL_PLANE_DIR", std::nullopt);
    {
        ScopedEnv home("HOME", "/h");
        EXPECT_EQ(control_plane_root().value(), fs::path("/h/.quillmoor/control_plane"));
    }
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(control_plane_root().error().message(), "No control-plane directory");
    ScopedEnv set("QUILLMOOR_CONTROL_PLANE_DIR", "/cp");
    EXPECT_EQ(control_plane_root().value(), fs::path("/cp"));
}

TEST(RunMonitorTool, RegistersThroughTheRegistryWithTheThreadOfTheTurn)
{
    ControlPlane cp;
    cp.write_meta("r", R"({"status":"running"})");
    ToolRegistry registry;
    register_monitor_run_tool(registry);
    // The registry is only asked how the tool was registered. The calls below go straight to the
    // handler, with `_thread_id` placed in the input by hand.
    EXPECT_TRUE(registry.has_thread_context("monitor_run"));
    EXPECT_EQ(registry.policy("monitor_run")->risk, ToolRisk::ReadOnly);

    EXPECT_EQ(error_of(handle_monitor_run(Json { { "run_id", " " } })), "Missing required non-empty string field 'run_id'");
    EXPECT_EQ(error_of(handle_monitor_run(Json { { "run_id", "r" } })),
        "No durable thread is bound to this turn; cannot register a monitor");
    EXPECT_EQ(error_of(handle_monitor_run(Json { { "run_id", "../x" }, { "_thread_id", "t" } })), "Invalid run id '../x'");

    // The padded id is trimmed before use: " r " finds the folder r and the reply names the run
    // "r".
    auto items = handle_monitor_run(Json { { "run_id", " r " }, { "_thread_id", "t_thread" } });
    ASSERT_EQ(items.size(), 1u);
    auto const& text = std::get<tool_result::Text>(items[0]).text;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto reply = Json::parse(text);
    // Position 1 is directly after the opening brace, so this pins compact output with "message"
    // as the first key. The next two checks pin further parts of the alphabetical key order.
    EXPECT_EQ(text.find("\"message\""), 1u);
    EXPECT_LT(text.find("\"monitor_id\""), text.find("\"poll_interval_secs\""));
    EXPECT_LT(text.find("\"run_id\""), text.find("\"state\""));
    EXPECT_EQ(reply["poll_interval_secs"], 15);
    EXPECT_EQ(reply["run_id"], "r");
    EXPECT_EQ(reply["state"], "started");
    auto twice = Json::parse(std::get<tool_result::Text>(handle_monitor_run(Json { { "run_id", "r" }, { "_thread_id", "t_thread" } })[0]).text);
    EXPECT_EQ(twice["monitor_id"], reply["monitor_id"]);
    // Stopped while `cp` is still alive, because its folders and environment settings go away when
    // the test ends.
    stop_run_monitor_service();
}

TEST(RunMonitorTick, FailuresBlockOnceAndFuturePollsWait)
{
    auto log = palavo::testing::log_capture("info");
    ControlPlane cp;
    auto store = cp.store();
    auto gateway = cp.gateway();
    auto meta = cp.write_meta("r", R"({"status":"running"})");
    auto now = std::chrono::system_clock::now();
    auto record = register_run_monitor_in(store, cp.root, "r", "t_blocked", now).value();
    // Removed only after registering, since registration itself fails without a meta file. From
    // here on each poll is a read failure.
    fs::remove(meta);

    for (int pass = 1; pass <= 6; ++pass) {
        // An hour outlasts the retry delay, so the record is due on every pass and the failure
        // count equals the pass number.
        now += 1h;
        auto counts = tick_all(store, gateway, now);
        ASSERT_TRUE(counts) << counts.error().to_string();
        auto stored = store.active()->at(0);
        EXPECT_EQ(stored.consecutive_read_failures, std::uint32_t(pass));
        // Passes 1 to 4 leave the record started, and pass 5 blocks it and sends the one message.
        // Pass 6 raises the count to 6 but delivers nothing, so a blocked record stays active and
        // is polled without repeating itself.
        EXPECT_EQ(stored.state, pass < 5 ? RunMonitorState::started : RunMonitorState::blocked) << pass;
        EXPECT_EQ(counts->delivered, pass == 5 ? 1u : 0u) << pass;
        EXPECT_GT(stored.next_poll_at, now);
    }
    // The test never creates this thread, so being able to load it shows that delivery makes a
    // thread that does not exist yet.
    auto thread = gateway.store().load_thread("t_blocked").value();
    ASSERT_EQ(thread.messages.size(), 1u);
    EXPECT_EQ(thread.messages[0].metadata->at("state"), "blocked");
    EXPECT_NE(thread.messages[0].content[0]["text"].get<std::string>().find("5 consecutive failures"), std::string::npos);

    // A record not yet due is neither observed nor written.
    auto before = store.active()->at(0);
    auto counts = tick_all(store, gateway, now);
    EXPECT_EQ(counts->checked, 0u);
    EXPECT_EQ(store.active()->at(0), before);
}

TEST(RunMonitorTick, CompletionHeartbeatAndAFailedDeliveryDoesNotStopThePass)
{
    auto log = palavo::testing::log_capture("info");
    ControlPlane cp;
    auto store = cp.store();
    auto gateway = cp.gateway();
    auto now = std::chrono::system_clock::now();
    cp.write_meta("a", R"({"status":"completed","exit_code":0,"report":"report.md"})");
    cp.write_meta("b", R"({"status":"completed","exit_code":0,"report":"report.md"})");
    std::ofstream(cp.run_dir("a") / "report.md") << "done";
    std::ofstream(cp.run_dir("b") / "report.md") << "done";
    // The transcript is 5,003 bytes with its marker at the very end. Finding END but at most 2,048
    // of the x characters below shows that the message quotes a bounded tail.
    std::ofstream(cp.run_dir("b") / "transcript.log") << std::string(5000, 'x') << "END";
    auto a = register_run_monitor_in(store, cp.root, "a", "t_a", now).value();
    auto b = register_run_monitor_in(store, cp.root, "b", "t_b", now).value();
    // A's thread cannot be written: a folder stands where its file belongs.
    fs::create_directories(gateway.store().thread_file_path("t_a").value());

    auto counts = tick_all(store, gateway, now);
    ASSERT_TRUE(counts) << counts.error().to_string();
    EXPECT_EQ(*counts, (TickCounts { 2, 1, 1 }));
    EXPECT_EQ(log->count(fmt::format("Failed to deliver heartbeat for monitor {}", a.monitor_id)), 1u);

    auto records = store.load().value();
    ASSERT_EQ(records.size(), 2u);
    // A failed delivery must not use up the news. A stays open, records no notified state and is
    // due again after its normal 15 seconds, while B, which was delivered, is done.
    EXPECT_FALSE(records[0].done);
    EXPECT_EQ(records[0].next_poll_at, now + 15s);
    EXPECT_EQ(records[0].last_notified_state, std::nullopt);
    EXPECT_TRUE(records[1].done);

    auto thread = gateway.store().load_thread("t_b").value();
    EXPECT_EQ(thread.provider, "run-monitor");
    EXPECT_EQ(thread.model, "run-monitor");
    EXPECT_EQ(thread.mode, "assistive");
    EXPECT_EQ(thread.tags, std::vector<std::string> { "agent" });
    ASSERT_EQ(thread.messages.size(), 1u);
    auto const& message = thread.messages[0];
    EXPECT_EQ(message.role, "assistant");
    EXPECT_EQ(*message.metadata, (Json { { "kind", "run-monitor-heartbeat" }, { "monitor_id", b.monitor_id }, { "run_id", "b" }, { "state", "completed" } }));
    auto text = message.content[0]["text"].get<std::string>();
    EXPECT_NE(text.find("END"), std::string::npos);
    EXPECT_LE(std::count(text.begin(), text.end(), 'x'), 2048);

    // Done: not polled again.
    counts = tick_all(store, gateway, now + 1h);
    // A is due again by now and its folder still blocks the write, so zero deliveries also means
    // that B was not announced a second time.
    EXPECT_EQ(counts->delivered, 0u);
}

TEST(RunMonitorService, StopWakesThePauseAndOneThreadStarts)
{
    auto log = palavo::testing::log_capture("info");
    // The counts below are exact, so lines captured before this point are dropped.
    log->clear();
    ControlPlane cp;
    // The callbacks hold `cp` by reference. It is declared before the service and therefore
    // outlives it.
    RunMonitorService service({ .open_store = [&] { return RunMonitorStore::create_in(cp.data / "agent_monitors"); },
        .open_gateway = [&] { return Result<ThreadDeliveryGateway>(cp.gateway()); },
        .clock = [] { return std::chrono::system_clock::now(); },
        .pause = std::chrono::hours(1) });
    // Two threads race to start the service; the single "started" line checked below shows that
    // only one of them did.
    std::thread other([&] { service.ensure_started(); });
    service.ensure_started();
    other.join();
    // Waiting for the first pass makes the final count definite, since a stop before it could
    // leave the count at 0. The service then enters its one-hour pause, and stop() must end that
    // without running a second pass.
    EXPECT_TRUE(service.wait_for_passes(1, 60s));
    service.stop();
    EXPECT_EQ(log->count("Run-monitor service started"), 1u);
    EXPECT_EQ(log->count("Run-monitor service stopped"), 1u);
    EXPECT_EQ(service.passes(), 1u);
}

} // namespace
} // namespace palavo::agent::tools
