// `palavo daemon` as a user runs it: the built program on a data folder of
// the test's own with real WAV files and the stand-in speech bridge; the
// `.env` update under a kill, the prompt tuning file, and the loop with its
// notifications on a private session bus and a loopback cloud stub.
#include <palavo/base/child.h>
#include <palavo/cli/daemon.h>
#include <palavo/config/settings/user_settings.h>
#include <palavo/quality/quality_report.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/testing.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notification_service.h"
#include "cloud_consent.h"
#include "stand_in_bridge.h"

extern char** environ;

namespace {

using namespace palavo::cli::tests;
using palavo::os::RecordingService;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr char const* heard = "And so my fellow Americans ask not";

std::string today()
{
    auto now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

struct Archive {
    TempDir data;
    TempDir tmp;
    std::optional<fs::path> jfk = palavo::testing::shared_data("audio/jfk.wav");

    void add(std::string const& day, std::string const& stem, std::string const& reference) const
    {
        fs::create_directories(data / "transcriptions" / day);
        fs::copy_file(*jfk, data / "transcriptions" / day / (stem + ".wav"));
        write_file(data / "transcriptions" / day / (stem + ".txt"), reference);
    }

    std::vector<std::string> env(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> env { "PALAVO_DATA_DIR=" + data.path().string(), "TMPDIR=" + tmp.path().string(),
            "PALAVO_APPLE_STT_LIVE_MODE=wav", "STT_FILE_ENDPOINT", "STT_FILE_API_KEY", "QUALITY_DEBUG_MODE", "LOG_LEVEL", "SPDLOG_LEVEL",
            "OPENAI_API_KEY", "XAI_API_KEY", "PALAVO_STREAM_SIMILARITY", "PALAVO_STREAM_NOVELTY", "ORVIK_DAEMON_USE_CLOUD_STT" };
        auto const bridge = palavo::cli::tests::stand_in_bridge_env(heard);
        env.insert(env.end(), bridge.begin(), bridge.end());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    palavo::testing::ProcessResult run(std::vector<std::string> args, std::vector<std::string> extra = {}) const
    {
        args.insert(args.begin(), { "timeout", "300", palavo_program(), "daemon" });
        return run_process(args, {}, env(std::move(extra)));
    }

    Json json(fs::path const& path) const { return Json::parse(read_file(path)); }
};

#define REQUIRE_ARCHIVE(archive)                     \
    Archive archive;                                 \
    if (!archive.jfk)                                \
        GTEST_SKIP() << "reference audio jfk.wav missing"

TEST(DaemonCommand, FirstRunHasNoBaselineAndTheSecondComparesWithIt)
{
    REQUIRE_ARCHIVE(archive);
    archive.add("2026-01-17", "a", "And so my fellow Americans ask not");
    archive.add("2026-01-17", "b", "And so my fellow Americans ask not what");
    auto const r1 = archive.data / "reports" / "r1";
    auto const old_mask = ::umask(022);
    auto first = archive.run({ "--skip-cloud", "--skip-formatting", "--out", r1.string() });
    ::umask(old_mask);
    ASSERT_EQ(first.status, 0) << first.err;
    auto const r1c = fs::canonical(r1);
    // The iteration's report holds every transcript: owner-only under any umask.
    for (auto const& [path, mode] : { std::pair { archive.data / "reports", 0700u }, std::pair { r1, 0700u },
             std::pair { r1 / "report.json", 0600u }, std::pair { r1 / "ingest.jsonl", 0600u }, std::pair { r1 / "analysis.json", 0600u } }) {
        struct stat made {};
        ASSERT_EQ(::lstat(path.c_str(), &made), 0) << path;
        EXPECT_EQ(made.st_mode & 07777, mode) << path;
    }
    EXPECT_EQ(first.out, fmt::format("Quality loop completed: {}\n", r1c.string()));
    auto analysis = archive.json(r1 / "analysis.json");
    EXPECT_TRUE(analysis["baseline_report"].is_null());
    EXPECT_EQ(analysis["current_report"], (r1c / "report.json").string());
    EXPECT_EQ(analysis["summary"]["compared_entries"], 0);
    EXPECT_EQ(analysis["summary"]["total_entries"], 2);
    EXPECT_THAT(read_file(r1 / "analysis.md"), ::testing::StartsWith("# Palavo Quality Loop Analysis\n\nGenerated: "));
    auto history = archive.data / "reports" / "quality_history.jsonl";
    auto lines = read_file(history);
    ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    auto line = Json::parse(lines);
    std::vector<std::string> keys;
    for (auto const& item : line.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "generated_at", "report_dir", "report_json", "summary" }));
    EXPECT_EQ(line["report_json"], (r1c / "report.json").string());
    struct stat st {};
    ASSERT_EQ(::stat(history.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto const r2 = archive.data / "reports" / "r2";
    auto second = archive.run({ "--skip-cloud", "--skip-formatting", "--out", r2.string() });
    ASSERT_EQ(second.status, 0) << second.err;
    auto compared = archive.json(r2 / "analysis.json");
    EXPECT_EQ(compared["baseline_report"], (r1c / "report.json").string());
    EXPECT_EQ(compared["summary"]["compared_entries"], 2);
    EXPECT_EQ(compared["summary"]["regression_count"], 0) << "the same transcripts: a delta of 0 is no regression";
    lines = read_file(history);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);

    auto const r3 = archive.data / "reports" / "r3";
    auto same = archive.run({ "--skip-cloud", "--skip-formatting", "--out", r3.string(), "--baseline", r3.string() });
    EXPECT_EQ(same.status, 1);
    EXPECT_THAT(same.err, HasSubstr("Baseline report is the current report; independent comparison required"));
    auto outside = archive.run({ "--skip-cloud", "--skip-formatting", "--out", (archive.data / "reports" / "r4").string(), "--baseline",
        archive.tmp.path().string() });
    EXPECT_EQ(outside.status, 1);
    EXPECT_THAT(outside.err, HasSubstr(fmt::format("Baseline report unavailable or outside {}", fs::canonical(archive.data.path()).string())));

    auto missing = archive.run({ "--skip-cloud", "--input", (archive.data / "nothing").string() });
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("Input directory does not exist: "));
}

TEST(DaemonCommand, HostileHistoryGivesNoBaseline)
{
    REQUIRE_ARCHIVE(archive);
    archive.add("2026-01-17", "a", heard);
    auto history = archive.data / "reports" / "h.jsonl";
    fs::create_directories(history.parent_path());
    // A valid line, then a last line of 3 MiB: only the end of the file is read and that line does not fit.
    std::string huge = fmt::format(R"({{"generated_at":"g","report_dir":"/x","report_json":"/x/report.json","summary":{{}}}})") + "\n";
    huge += std::string(3u << 20, 'x');
    write_file(history, huge);
    auto const r1 = archive.data / "reports" / "r1";
    auto run = archive.run({ "--skip-cloud", "--skip-formatting", "--history", history.string(), "--out", r1.string() });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(archive.json(r1 / "analysis.json")["baseline_report"].is_null());
    auto written = read_file(history);
    auto last = written.substr(written.rfind('\n', written.size() - 2) + 1);
    EXPECT_EQ(Json::parse(last)["report_dir"], fs::canonical(r1).string()) << "the new line is a line of its own";

    // A baseline past the report bound (a sparse file) is refused with a clear error and nothing half written.
    auto big = archive.data / "reports" / "big" / "report.json";
    fs::create_directories(big.parent_path());
    write_file(big, "{");
    fs::resize_file(big, (std::uintmax_t { 64 } << 20) + 1);
    auto const r2 = archive.data / "reports" / "r2";
    auto refused = archive.run({ "--skip-cloud", "--skip-formatting", "--baseline", big.string(), "--out", r2.string() });
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr(fmt::format("Failed to read report {}", fs::canonical(big).string())));
    EXPECT_FALSE(fs::exists(r2 / "analysis.json"));
    auto lines = read_file(history);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << "no history line for the failed run";
}

TEST(DaemonCommand, ApplyRelaxesTheGateInDotEnvAndLearnsLexiconVariants)
{
    REQUIRE_ARCHIVE(archive);
    // The reference spells one word its own way in both recordings: one pair seen twice.
    archive.add("2026-01-17", "a", "And so my fellow Amerikans ask not");
    archive.add("2026-01-17", "b", "and so my fellow amerikans, ask not!");
    auto env = archive.data / ".env";
    write_file(env, "# tuned by hand\nexport PALAVO_STREAM_SIMILARITY=0.5\nPALAVO_STREAM_NOVELTY=0.12\nOTHER=1\n");
    ASSERT_EQ(::chmod(env.c_str(), 0640), 0);
    auto lexicon = archive.data / "lexicon.custom.jsonl";
    write_file(lexicon, R"({"term":"Gdańsk","mispronunciations":["gdansk"],"source":"curated"})" "\n{broken\n");
    // A negative margin makes every entry with both WERs count as worse after post-processing.
    auto const r1 = archive.data / "reports" / "r1";
    auto run = archive.run(
        { "--skip-cloud", "--skip-formatting", "--apply", "--regression-threshold=-1", "--lexicon-min-count", "2", "--out", r1.string() });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(env), "# tuned by hand\nexport PALAVO_STREAM_SIMILARITY=0.5\nPALAVO_STREAM_NOVELTY=0.110\nOTHER=1\n"
                              "PALAVO_STREAM_SIMILARITY=0.940\n");
    struct stat st {};
    ASSERT_EQ(::stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto updates = archive.json(r1 / "analysis.json")["updates"];
    ASSERT_GE(updates.size(), 1u);
    EXPECT_EQ(updates[0]["kind"], "gate_thresholds");
    EXPECT_EQ(updates[0]["applied"], true);
    EXPECT_EQ(updates[0]["detail"], "PALAVO_STREAM_SIMILARITY 0.930 -> 0.940, PALAVO_STREAM_NOVELTY 0.120 -> 0.110 "
                                    "(postprocess regressions detected, relaxing gate)");
    ASSERT_EQ(updates.size(), 2u) << updates.dump();
    EXPECT_EQ(updates[1]["kind"], "lexicon");
    EXPECT_EQ(updates[1]["detail"], "lexicon.custom.jsonl suggestions=1 source=corpus (top: amerikans<-americans)");
    EXPECT_EQ(updates[1]["applied"], true);
    EXPECT_EQ(read_file(lexicon), R"({"term":"Gdańsk","mispronunciations":["gdansk"],"source":"curated"})" "\n{broken\n"
                                  R"({"term":"amerikans","mispronunciations":["americans"],"source":"correction"})" "\n");
    bool backup = false;
    for (auto const& entry : fs::directory_iterator(archive.data.path()))
        backup = backup || entry.path().filename().string().starts_with(".lexicon.custom.jsonl.bak-replay-");
    EXPECT_TRUE(backup);

    // At the limits nothing changes and the file is not rewritten.
    write_file(env, "PALAVO_STREAM_SIMILARITY=0.98\nPALAVO_STREAM_NOVELTY=0.05\n");
    auto const r2 = archive.data / "reports" / "r2";
    auto limits = archive.run({ "--skip-cloud", "--skip-formatting", "--apply", "--regression-threshold=-1", "--no-lexicon", "--out", r2.string() });
    ASSERT_EQ(limits.status, 0) << limits.err;
    EXPECT_EQ(read_file(env), "PALAVO_STREAM_SIMILARITY=0.98\nPALAVO_STREAM_NOVELTY=0.05\n");
    EXPECT_TRUE(archive.json(r2 / "analysis.json")["updates"].empty());
}

TEST(DaemonEnv, KilledMidUpdateLeavesTheOldOrTheNewFile)
{
    TempDir root;
    auto env = root / ".env";
    std::string const before = "# keep\nexport PALAVO_STREAM_SIMILARITY=1\nPALAVO_STREAM_SIMILARITY=0.930\n";
    write_file(env, before);
    ASSERT_EQ(::chmod(env.c_str(), 0640), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)palavo::cli::update_env_var(env, root.path(), "PALAVO_STREAM_SIMILARITY", "0.940", [] { ::kill(::getpid(), SIGKILL); });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_file(env), before) << "killed before the rename: the old file whole";

    auto changed = palavo::cli::update_env_var(env, root.path(), "PALAVO_STREAM_SIMILARITY", "0.940");
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_EQ(*changed, palavo::cli::EnvUpdate::changed);
    EXPECT_EQ(read_file(env), "# keep\nexport PALAVO_STREAM_SIMILARITY=1\nPALAVO_STREAM_SIMILARITY=0.940\n");
    struct stat st {};
    ASSERT_EQ(::stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto again = palavo::cli::update_env_var(env, root.path(), "PALAVO_STREAM_SIMILARITY", "0.940");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, palavo::cli::EnvUpdate::unchanged);

    auto fresh = root / "sub" / ".env";
    fs::create_directories(fresh.parent_path());
    ASSERT_TRUE(palavo::cli::update_env_var(fresh, root.path(), "K", "1"));
    EXPECT_EQ(read_file(fresh), "K=1\n");
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link out of the root is refused, and so is a FIFO in the file's place (without blocking).
    TempDir outside;
    fs::create_symlink(outside / "x", root / "linked");
    EXPECT_FALSE(palavo::cli::update_env_var(root / "linked", root.path(), "K", "1"));
    EXPECT_FALSE(fs::exists(outside / "x"));
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(palavo::cli::update_env_var(root / "fifo", root.path(), "K", "1"));

    // Reading: CRLF lines parse, a NUL in the value gives the default.
    write_file(env, "PALAVO_STREAM_NOVELTY=0.2\r\n");
    EXPECT_FLOAT_EQ(palavo::cli::read_env_f32(env, root.path(), "PALAVO_STREAM_NOVELTY", 0.12f), 0.2f);
    write_file(env, std::string("PALAVO_STREAM_NOVELTY=0.2\0\n", 27));
    EXPECT_FLOAT_EQ(palavo::cli::read_env_f32(env, root.path(), "PALAVO_STREAM_NOVELTY", 0.12f), 0.12f);
}

TEST(DaemonPrompt, TuningIsWrittenOnceAndNotRewrittenForANewStamp)
{
    TempDir root;
    auto file = root / "prompts" / "formatting_tuning.txt";
    auto first = palavo::cli::apply_prompt_tuning(root.path(), "# AUTO-TUNING 2026-01-17 10:00:00\n- rule\n");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(*first);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0600u);
    auto second = palavo::cli::apply_prompt_tuning(root.path(), "# AUTO-TUNING 2026-01-17 11:00:00\n- rule\n");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(file), "# AUTO-TUNING 2026-01-17 10:00:00\n- rule\n");
    auto changed = palavo::cli::apply_prompt_tuning(root.path(), "# AUTO-TUNING 2026-01-17 12:00:00\n- other rule\n");
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
}

// The daemon as a child of the test, its output in files, ended by its pid.
class DaemonProcess {
public:
    DaemonProcess(std::vector<std::string> args, std::vector<std::string> const& env, fs::path const& folder)
        : m_out(folder / "daemon.out")
        , m_err(folder / "daemon.err")
    {
        args.insert(args.begin(), { palavo_program(), "daemon" });
        std::vector<std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto name = entry.substr(0, entry.find('='));
            bool replaced = std::any_of(env.begin(), env.end(), [&](std::string const& x) { return x.substr(0, x.find('=')) == name; });
            if (!replaced)
                merged.push_back(entry);
        }
        for (auto const& x : env)
            if (x.find('=') != std::string::npos)
                merged.push_back(x);
        auto argv = palavo::null_ended(args);
        auto envp = palavo::null_ended(merged);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DaemonProcess() { stop(); }

    bool started() const { return m_pid > 0; }
    // Waits (at most 240 s) until standard output holds `count` copies of `text`.
    bool wait_for(std::string const& text, std::size_t count)
    {
        auto deadline = std::chrono::steady_clock::now() + 240s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto out = out_text();
            std::size_t seen = 0;
            for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
                ++seen;
            if (seen >= count)
                return true;
            if (exited())
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // SIGTERM, then the exit status.
    int stop()
    {
        if (m_pid <= 0)
            return m_status;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, &m_status, 0);
        m_pid = -1;
        return m_status;
    }
    std::string out_text() const { return fs::exists(m_out) ? read_file(m_out) : std::string(); }
    std::string err_text() const { return fs::exists(m_err) ? read_file(m_err) : std::string(); }

private:
    bool exited()
    {
        if (m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_pid = -1;
            return true;
        }
        return m_pid <= 0;
    }

    fs::path m_out, m_err;
    pid_t m_pid { -1 };
    int m_status { -1 };
};

// A cloud endpoint on loopback that answers every upload with another text.
struct DaemonCloudStub {
    palavo::testing::LoopbackHttpServer server;
    DaemonCloudStub()
    {
        server.set_handler([](palavo::testing::RecordedRequest const&) {
            palavo::testing::Reply reply;
            reply.status = 200;
            reply.header("Content-Type", "application/json");
            reply.chunk(R"({"text":"completely different words were spoken here today"})");
            return reply;
        });
    }
    std::vector<std::string> env() const { return cloud_file_env(server.url("/v1/audio/transcriptions")); }
};

TEST(DaemonLoop, CountsMismatchesFromItsHistoryAndNotifiesOnTheUpwardCrossing)
{
    REQUIRE_ARCHIVE(archive);
    PALAVO_REQUIRE_SESSION_BUS(bus);
    RecordingService service(bus.address());
    ASSERT_TRUE(service.owned());
    DaemonCloudStub cloud;
    grant_cloud_consent(archive.data.path());
    archive.add(today(), "a", heard);
    archive.add(today(), "b", heard);
    auto history = archive.data / "loop" / "history.jsonl";
    auto env = archive.env(cloud.env());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    DaemonProcess daemon({ "--daemon", "--daemon-interval", "1", "--mismatch-threshold", "2", "--history", history.string() }, env,
        archive.tmp.path());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for("  Mismatches: ", 2)) << daemon.out_text() << daemon.err_text();
    daemon.stop();

    auto out = daemon.out_text();
    EXPECT_THAT(out, ::testing::StartsWith("Starting quality daemon (interval: 1s, threshold: 2 mismatches)\n"));
    EXPECT_THAT(out, HasSubstr(fmt::format("] Checking for transcriptions from {}\n", today())));
    EXPECT_THAT(out, HasSubstr("  Mismatches: 2 (was: 0)\n"));
    EXPECT_THAT(out, HasSubstr("  Mismatches: 2 (was: 2)\n"));
    EXPECT_GE(cloud.server.request_count(), 2u);

    auto calls = service.drain(2s);
    ASSERT_EQ(calls.size(), 1u) << "only the crossing notifies";
    EXPECT_EQ(calls[0].title, "Palavo Quality");
    EXPECT_EQ(calls[0].body, "2 mismatches detected\nClick to review quality report");

    auto state = archive.json(archive.data / "orvik_daemon.json");
    std::vector<std::string> keys;
    for (auto const& item : state.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "pending_mismatches", "last_check", "latest_report", "available" }));
    EXPECT_EQ(state["pending_mismatches"], 2);
    EXPECT_TRUE(state["latest_report"].is_string());
    EXPECT_EQ(state["available"], true);
    EXPECT_FALSE(fs::exists(archive.data / "reports" / "quality_history.jsonl")) << "the loop kept to its --history";
}

TEST(DaemonLoop, SkipCloudIsKeptInDaemonMode)
{
    REQUIRE_ARCHIVE(archive);
    DaemonCloudStub cloud;
    grant_cloud_consent(archive.data.path());
    archive.add(today(), "a", heard);
    auto env = archive.env(cloud.env());
    env.push_back("DBUS_SESSION_BUS_ADDRESS");
    DaemonProcess daemon({ "--daemon", "--daemon-interval", "1", "--skip-cloud" }, env, archive.tmp.path());
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.wait_for("  Mismatches: ", 1)) << daemon.out_text() << daemon.err_text();
    daemon.stop();
    EXPECT_THAT(daemon.out_text(), HasSubstr("  Mismatches: 0 (was: 0)\n"));
    EXPECT_EQ(cloud.server.request_count(), 0u);
}

} // namespace
