// `palavo corpus run` and `corpus worker` end to end: the real program, a
// shell script or the bridge program on its scripted platform as the speech
// bridge, espeak-ng speech.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <palavo/cli/corpus.h>
#include <palavo/testing/file_mode.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using palavo::testing::file_mode;
using palavo::testing::read_file;
using palavo::testing::TempDir;
using palavo::testing::write_file;

// Each search starts one character after the last match, so overlapping matches count as well:
// "aa" occurs twice in "aaa". The log lines counted below do not overlap themselves.
std::size_t count_of(std::string const& text, std::string const& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The shell looks both tools up and returns 0 only if it finds both. Tests that synthesise speech
// skip themselves when this is false; the others use placeholder files and run without the tools.
bool have_tools() { return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0; }

// One temporary folder holds the home, the corpus, the output, the data and the state of a test,
// and `env()` points the program at them. The path methods are all derived from `dir`, so moving
// one of these places means changing its method and, for the data, state and script paths, the
// entry in `env()`.
struct CorpusHome {
    TempDir dir;
    fs::path home() const { return dir.path(); }
    fs::path corpus() const { return dir.path() / "corpus"; }
    fs::path out() const { return dir.path() / "out"; }
    // The folder is part of the contract with `dumping_bridge`, whose script spells the same path
    // out below `$HOME`. The two have to change together.
    fs::path settings() const { return home() / "Library/Application Support/Palavo/settings.json"; }
    std::string program() const { return (palavo::testing::binary_dir() / "bin" / "palavo").string(); }

    // Just the corpus folder is made here. The output folder is left to the program, so a test
    // that wants older files in it creates it first.
    CorpusHome() { fs::create_directories(corpus()); }

    // A bridge that writes its environment to "<data dir name>.env" in the
    // home, appends to the operator's settings and fails.
    fs::path dumping_bridge() const
    {
        auto const path = dir.path() / "bridge.sh";
        // The dump is named after the last part of the worker's data folder, so two workers do not
        // overwrite each other: `out/runtime/apple-layer0` gives `apple-layer0.env`. The append
        // works only if the settings folder already exists.
        write_file(path, "#!/bin/sh\nenv > \"$PALAVO_TEST_DUMP/$(basename \"$PALAVO_DATA_DIR\").env\"\n"
                         "echo rewritten >> \"$HOME/Library/Application Support/Palavo/settings.json\"\nexit 1\n");
        // The script is started as a program, so it needs the execute bit.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fs::path silent_bridge() const
    {
        auto const path = dir.path() / "silent.sh";
        // `exec` makes the sleeping process take the place of the shell, so killing the bridge
        // leaves no `sleep` behind as an orphan. Ten minutes is far beyond the one second the test
        // allows the worker.
        write_file(path, "#!/bin/sh\nexec sleep 600\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // The recogniser is caught up only with its final: a bridge that settled
    // before it (the scaled settle delay is a few milliseconds) would deliver
    // the partial instead.
    fs::path scripted_bridge() const
    {
        // The script goes to the path that `env()` passes on as `PALAVO_STT_BRIDGE_SCRIPT`. The
        // final text has two words, while the recordings made in the tests have three, and the
        // error rate checked later rests on that difference.
        write_file(dir.path() / "script.json",
            R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},"events":[)"
            R"({"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
            R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]],"caught_up":true},)"
            R"({"after_end":true,"finished":true}]})");
        return palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge";
    }
    // Makes a recording and its reference text as a pair: "one" becomes `one.wav`, 16 kHz mono
    // with 16 bits, and `one_human_transcription.txt`. Both arguments are placed between single
    // quotes in a shell command, so neither may contain one.
    void recording(std::string const& name, std::string const& words) const
    {
        auto const d = corpus().string();
        auto const command = "cd '" + d + "' && espeak-ng -v en-us -w raw.wav '" + words + "' && sox raw.wav -r 16000 -c 1 -b 16 '" + name
            + ".wav' && rm raw.wav";
        // A failure here ends just this helper, not the test that called it, which goes on without
        // the recording.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        write_file(corpus() / (name + "_human_transcription.txt"), words + "\n");
    }
    // Builds the environment for a run, with the caller's entries placed last. `PALAVO_TEST_DUMP`
    // is the home itself, which is where the preflight test later reads the dumps.
    std::vector<std::string> env(std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> out { "HOME=" + home().string(), "PATH=/usr/bin:/bin", "PALAVO_DATA_DIR=" + (home() / "data").string(),
            "XDG_STATE_HOME=" + (home() / "state").string(), "PALAVO_TEST_DUMP=" + home().string(),
            "PALAVO_STT_BRIDGE_SCRIPT=" + (home() / "script.json").string(), "PALAVO_APPLE_STT_LOCALE=en-US" };
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }
    // Runs `corpus run` with the arguments the tests share and appends the caller's.
    // `--apple-bridge` is not among the shared ones, so each caller passes its own. The commit
    // `abc1234` turns up again in the expected reports.
    palavo::testing::ProcessResult run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) const
    {
        std::vector<std::string> argv { program(), "corpus", "run", "--root", corpus().string(), "--out-dir", out().string(), "--commit", "abc1234" };
        argv.insert(argv.end(), args.begin(), args.end());
        return palavo::testing::run_process(argv, {}, env(std::move(extra_env)));
    }
};

TEST(CorpusRunProgram, ArgumentsAreCheckedBeforeAnythingRuns)
{
    CorpusHome h;
    struct Case {
        std::vector<std::string> args;
        // The corpus is empty in all three cases, so the rows also fix the order of the checks:
        // the bridge and the number of runs are reported before the lack of recordings. `/bin/sh`
        // serves as a bridge that exists, which lets the last two rows get past the first check.
        std::string err;
    } const cases[] = {
        { { "--apple-bridge", (h.home() / "missing").string() }, "palavo-corpus: --apple-bridge must name an existing file\n" },
        { { "--apple-bridge", "/bin/sh", "--runs", "0" }, "palavo-corpus: --runs must be greater than zero\n" },
        { { "--apple-bridge", "/bin/sh" }, "palavo-corpus: no recordings match reference policy human\n" },
    };
    for (auto const& c : cases) {
        auto done = h.run(c.args);
        EXPECT_EQ(done.status, 2);
        EXPECT_EQ(done.err, c.err);
        EXPECT_EQ(done.out, "");
    }
}

// Two profiles whose workers fail the speech preflight: both reports are
// written, the workers' environments hold their pins and only the remote
// profile's keeps the cloud key, a stale profile report is not read back, and
// a settings file rewritten meanwhile shows as a changed configuration.
TEST(CorpusRunProgram, WorkersThatFailThePreflightAreRecordedAndTheRunFails)
{
    CorpusHome h;
    write_file(h.corpus() / "a.wav", "not decoded before the workers");
    write_file(h.corpus() / "a_human_transcription.txt", "hello");
    fs::create_directories(h.settings().parent_path());
    // The file and its folder must exist before the run: the bridge appends to it, and the change
    // from `{}` is what the report has to notice.
    write_file(h.settings(), "{}");
    fs::create_directories(h.out());
    palavo::cli::ProfileReport stale;
    // The stale report carries the commit of this run and a later date, so neither of them gives
    // it away as old. If it were read back, `report_present` would be true for this profile.
    stale.commit = "abc1234";
    stale.generated_at = "2030-01-01T00:00:00+00:00";
    write_file(h.out() / "profile-apple-layer0.json", palavo::cli::write_profile_report(stale));

    auto const bridge = h.dumping_bridge();
    // The planted key carries a marker to search for in the dumps, and `PALAVO_FINAL_PASS_MODE` is
    // a setting that a worker refuses to start with, so the run has to drop it on the way.
    auto done = h.run({ "--apple-bridge", bridge.string(), "--profiles", "apple-layer0,apple-layer1-remote", "--runs", "2" },
        { "STT_FILE_API_KEY=file-PLANTED-1", "PALAVO_FINAL_PASS_MODE=stray" });
    EXPECT_EQ(done.status, 2);
    auto const report_path = h.out() / "report.json";
    // Four executions were asked for: one recording, two runs, two profiles. None succeeded, and
    // `config_unchanged` is false because the bridge appended to the settings.
    EXPECT_EQ(done.out, "corpus parity: distinct=1 executions=0/4 config_unchanged=false report=" + report_path.string() + "\n");
    // Only the end is compared, because the messages of the workers reach the same stream before
    // this summary. The next line counts one preflight message for each worker.
    EXPECT_TRUE(done.err.ends_with("palavo-corpus: 2 of 2 profile workers failed to publish a report\n")) << done.err;
    EXPECT_EQ(count_of(done.err, "palavo-corpus: noninteractive Apple STT preflight"), 2u) << done.err;

    // `ordered_json` keeps the keys as they stand in the file, so the comparison below checks
    // their order as well as their names. The plain `json` type would sort them.
    auto const report = ordered_json::parse(read_file(report_path));
    std::vector<std::string> keys;
    for (auto const& [key, value] : report.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "schema", "engine_contract", "generated_at", "commit", "corpus", "requested_profiles",
                        "completed_profiles", "distinct_recordings", "requested_runs_per_recording", "requested_executions",
                        "successful_executions", "failed_executions", "profile_status", "configuration_files_before",
                        "configuration_files_after", "configuration_files_unchanged", "operator_settings_loaded", "operator_dotenv_loaded",
                        "keychain_disabled", "apple_stt_bridge", "permission_request_apis_called_by_tool", "tcc_database_inspected",
                        "permission_state_proven_unchanged", "measurement_policy", "coverage" }));
    ASSERT_EQ(report["profile_status"].size(), 2u);
    for (auto const& status : report["profile_status"]) {
        // The worker ended by itself with status 2. One killed at its limit has null here, as the
        // next test shows.
        EXPECT_EQ(status["worker_exit"], 2);
        EXPECT_EQ(status["report_present"], false);
        // Executions that never started still count as failed, one recording times two runs. The
        // mean error rate is null and not 0, which would read as a perfect result.
        EXPECT_EQ(status["failed_executions"], 2);
        EXPECT_TRUE(status["mean_wer"].is_null());
    }
    // The JSON spells the profile with underscores, while the command line and the folder names
    // use hyphens. The second place shows that the requested order is kept.
    EXPECT_EQ(report["profile_status"][1]["profile"], "apple_layer1_remote");
    EXPECT_EQ(report["configuration_files_unchanged"], false);
    EXPECT_EQ(report["failed_executions"], 4);
    EXPECT_EQ(report["coverage"].size(), 10u);
    auto const md = read_file(h.out() / "report.md");
    EXPECT_TRUE(md.starts_with("# Palavo corpus parity report\n\n- Engine contract: `the-engine/v1`\n- Commit: `abc1234`\n")) << md;
    EXPECT_NE(md.find("| `apple-layer0` | 0 | 2 | n/a | n/a | n/a | n/a | n/a |\n"), std::string::npos) << md;
    // The reports are readable and writable by their owner alone, and the folders checked next are
    // closed to others too.
    for (auto const& file : { report_path, h.out() / "report.md" })
        EXPECT_EQ(file_mode(file), 0600u);
    for (auto const& dir : { h.out(), h.out() / "runtime", h.out() / "runtime" / "apple-layer0" })
        EXPECT_EQ(file_mode(dir), 0700u) << dir;
    // The worker is given this path as its env file and refuses to start if the file exists, so
    // the run may name it but must not create it.
    EXPECT_FALSE(fs::exists(h.out() / "runtime" / "apple-layer0" / "absent.env"));

    // The bridge sees what its worker was given (its own environment is the
    // bridge's minimal one: the PALAVO_ settings without secrets).
    auto const layer0 = read_file(h.home() / "apple-layer0.env");
    // The file name follows from the worker's data folder, `runtime/apple-layer1-remote`, so this
    // dump also shows that the second worker had a folder of its own.
    auto const remote = read_file(h.home() / "apple-layer1-remote.env");
    EXPECT_NE(layer0.find("PALAVO_DATA_DIR=" + (h.out() / "runtime" / "apple-layer0").string() + "\n"), std::string::npos) << layer0;
    EXPECT_NE(layer0.find("PALAVO_ASR_MODE=apple_only\n"), std::string::npos);
    EXPECT_NE(remote.find("PALAVO_ASR_MODE=local_power\n"), std::string::npos);
    EXPECT_NE(layer0.find("PALAVO_APPLE_STT_ALLOW_DOWNLOAD=0\n"), std::string::npos);
    for (auto const* env : { &layer0, &remote }) {
        // The search is for the marker inside the key, not for the variable's name, so the key
        // would be found under any other name too. This holds for the remote profile as well: its
        // worker has the key, the bridge it starts does not.
        EXPECT_EQ(env->find("PLANTED"), std::string::npos);
        EXPECT_EQ(env->find("PALAVO_FINAL_PASS_MODE"), std::string::npos);
    }
}

TEST(CorpusRunProgram, AWorkerHungOnASilentBridgeIsKilledAtItsLimit)
{
    CorpusHome h;
    // One byte is enough for a recording here, because the worker hangs on the bridge before the
    // audio matters.
    write_file(h.corpus() / "a.wav", "x");
    write_file(h.corpus() / "a_human_transcription.txt", "hello");
    // The limit of one second keeps the test short; the bridge itself would sleep for 600.
    auto done = h.run({ "--apple-bridge", h.silent_bridge().string(), "--profiles", "apple-layer0" }, { "PALAVO_CORPUS_WORKER_TIMEOUT_SECS=1" });
    EXPECT_EQ(done.status, 2);
    EXPECT_TRUE(done.err.ends_with("palavo-corpus: 1 of 1 profile workers failed to publish a report\n")) << done.err;
    auto const report = ordered_json::parse(read_file(h.out() / "report.json"));
    // A killed worker has no exit status of its own, so the field is null and not a number.
    EXPECT_TRUE(report["profile_status"][0]["worker_exit"].is_null());
    EXPECT_EQ(report["profile_status"][0]["report_present"], false);
    // This bridge writes nothing, in contrast to the dumping one, so the configuration is the same
    // before and after.
    EXPECT_EQ(report["configuration_files_unchanged"], true);
}

TEST(CorpusWorkerProgram, StartUpChecksRefuseABadEnvironment)
{
    CorpusHome h;
    // The folder is only named here and not created. The last case creates it when its turn comes.
    auto const data = h.out() / "runtime" / "apple-layer0";
    std::vector<std::string> const argv { h.program(), "corpus", "worker", "--out", (h.out() / "profile-apple-layer0.json").string(), "--profile",
        "apple-layer0", "--references", "human", "--language", "en", "--commit", "abc", "--apple-bridge", "/bin/sh", "--root", h.corpus().string() };
    // The order matters: the cases below change the entries by position, 0 for the mode, 4 for the
    // download, 6 for the bridge and 8 for the env file. A new pin belongs at the end, or those
    // numbers have to move with it.
    std::vector<std::string> const pins { "PALAVO_ASR_MODE=apple_only", "STT_TAIL_PROVIDER=inprocess", "PALAVO_SILERO_FUSION=off",
        "PALAVO_DISABLE_KEYCHAIN=1", "PALAVO_APPLE_STT_ALLOW_DOWNLOAD=0", "PALAVO_BRIDGE_DISCLAIM=1", "PALAVO_APPLE_STT_BRIDGE=/bin/sh",
        "PALAVO_DATA_DIR=" + data.string(), "PALAVO_ENV_PATH=" + (data / "absent.env").string() };
    // `edit` turns the valid pins into one bad environment, and `err` is the message without the
    // prefix that the loop adds. The last case changes the disk and not the environment, and has
    // to stay last: the `absent.env` it leaves behind would still be there for the cases after it.
    struct Case {
        std::function<void(std::vector<std::string>&)> edit;
        std::string err;
    } const cases[] = {
        { [](auto& env) { env.push_back("PALAVO_FINAL_PASS_MODE=x"); }, "worker environment contains retired selector PALAVO_FINAL_PASS_MODE" },
        { [](auto& env) { env.erase(env.begin()); }, "worker environment pin mismatch for PALAVO_ASR_MODE" },
        { [](auto& env) { env[4] = "PALAVO_APPLE_STT_ALLOW_DOWNLOAD=1"; }, "worker environment pin mismatch for PALAVO_APPLE_STT_ALLOW_DOWNLOAD" },
        { [](auto& env) { env[6] = "PALAVO_APPLE_STT_BRIDGE=/bin/true"; }, "worker Apple STT bridge pin mismatch" },
        { [](auto& env) { env[8] = "PALAVO_ENV_PATH=/tmp/absent.env"; }, "worker requires an absent env file inside its isolated data directory" },
        { [&](auto&) { fs::create_directories(data); write_file(data / "absent.env", ""); },
            "worker requires an absent env file inside its isolated data directory" },
    };
    for (auto const& c : cases) {
        // Each case starts from a fresh copy, so the edits do not add up.
        auto env = pins;
        c.edit(env);
        env.push_back("HOME=" + h.home().string());
        auto done = palavo::testing::run_process(argv, {}, env);
        EXPECT_EQ(done.status, 2);
        EXPECT_EQ(done.err, "palavo-corpus: " + c.err + "\n");
        // A refused start must not leave a report that a caller could take for a result.
        EXPECT_FALSE(fs::exists(h.out() / "profile-apple-layer0.json"));
    }
}

// Two recordings, three runs each, through the production overlay replay on
// the scripted bridge: six "ok" rows and six entries scored against the
// references (the bridge says "hello world" of "hello world one"), private
// pages, one "selected" line per recording and one status line per
// execution. A second run reuses the published audio; a foreign file under a
// recording's name is refused.
TEST(CorpusWorkerProgram, SixExecutionsOfTwoRecordings)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    CorpusHome h;
    h.recording("one", "hello world one");
    h.recording("two", "hello world two");
    auto const bridge = h.scripted_bridge();
    auto done = h.run({ "--apple-bridge", bridge.string(), "--profiles", "apple-layer0", "--runs", "3", "--language", "en" });
    EXPECT_EQ(done.status, 0) << done.err;
    // Two recordings give two "selected" lines, and with three runs each there are six status
    // lines. Exactly two of those are a third run, one per recording.
    EXPECT_EQ(count_of(done.err, "corpus replay selected: profile=apple-layer0 recording=audio-"), 2u) << done.err;
    EXPECT_EQ(count_of(done.err, "corpus replay: profile=apple-layer0 recording=audio-"), 6u) << done.err;
    EXPECT_EQ(count_of(done.err, " run=3/3 status=ok"), 2u) << done.err;
    EXPECT_TRUE(done.out.starts_with("corpus parity: distinct=2 executions=6/6 ")) << done.out; // the worker printed nothing

    auto const text = read_file(h.out() / "profile-apple-layer0.json");
    auto report = palavo::cli::read_profile_report(text);
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_EQ(report->rows.size(), 6u);
    EXPECT_EQ(report->requested_executions, 6u);
    EXPECT_EQ(report->successful_executions, 6u);
    EXPECT_EQ(report->failed_executions, 0u);
    ASSERT_TRUE(report->mean_wer);
    // The reference has three words and the bridge delivers two of them, so each execution has one
    // deletion in three words, 1/3. The mean of six equal values is again 1/3, give or take
    // rounding.
    EXPECT_NEAR(*report->mean_wer, 1.0 / 3.0, 1e-9);
    EXPECT_EQ(report->quality_html, "quality/orvik.apple-layer0.html");
    // The total counts each execution, not each recording, so six executions have to average more
    // than one second of audio.
    EXPECT_GT(report->total_audio_seconds_executed, 6.0);
    EXPECT_EQ(report->apple_stt_bridge.label, "apple_stt_bridge");
    for (std::size_t i = 0; i < 6; ++i) {
        auto const& row = report->rows[i];
        // The rows are grouped by recording, with the runs in order inside each group: `i` from 0
        // to 5 gives the runs 1, 2, 3, 1, 2, 3.
        EXPECT_EQ(row.run, i % 3 + 1);
        EXPECT_EQ(row.sample_rate_hz, 16000u);
        EXPECT_TRUE(row.audio_hash_unchanged && row.reference_hash_unchanged);
        EXPECT_EQ(row.status, "ok");
        EXPECT_EQ(row.delivered_tokens, 2u);
        EXPECT_EQ(row.reference_tokens, 3u);
    }
    auto const page = read_file(h.out() / "quality/orvik.apple-layer0.html");
    for (auto const& row : report->rows) // one entry per execution
        EXPECT_NE(page.find(row.opaque_id + "-run" + std::to_string(row.run) + "-apple-layer0"), std::string::npos);
    // The page names its entries by `opaque_id`, and the path of the corpus must not appear in it.
    EXPECT_EQ(page.find(h.corpus().string()), std::string::npos);
    auto const atlas = read_file(h.out() / "quality/seal-atlas.apple-layer0.html");
    EXPECT_NE(atlas.find("Seal Atlas — corpus apple-layer0"), std::string::npos);
    for (auto const* name : { "quality/orvik.apple-layer0.html", "quality/seal-atlas.apple-layer0.html", "profile-apple-layer0.json" })
        EXPECT_EQ(file_mode(h.out() / name), 0600u) << name;
    EXPECT_EQ(file_mode(h.out() / "quality"), 0700u);
    EXPECT_EQ(file_mode(h.out() / "quality/audio"), 0700u);
    // The published copy is named after the `opaque_id` too, which lets the test find it again and
    // replace it below.
    auto const audio = h.out() / "quality/audio" / (report->rows[0].opaque_id + ".wav");
    EXPECT_TRUE(fs::is_regular_file(audio));

    // Again with one run: the published audio is reused.
    auto again = h.run({ "--apple-bridge", bridge.string(), "--profiles", "apple-layer0", "--language", "en", "--max-recordings", "1" });
    EXPECT_EQ(again.err.find("collision"), std::string::npos) << again.err;
    EXPECT_TRUE(again.out.starts_with("corpus parity: distinct=1 executions=")) << again.out;
    // One recording with the default of one run gives one row, so the six rows of the first run
    // were replaced and not added to.
    EXPECT_EQ(palavo::cli::read_profile_report(read_file(h.out() / "profile-apple-layer0.json"))->rows.size(), 1u);

    // Something else under the first recording's name.
    fs::remove(audio);
    // The published file is removed before this write, so that the new text goes into a file of
    // its own and cannot reach the recording through a link.
    write_file(audio, "another recording");
    // The limit of one recording selects the first one again, the one whose audio was just
    // replaced. The error names it by its `opaque_id`.
    auto collided = h.run({ "--apple-bridge", bridge.string(), "--profiles", "apple-layer0", "--language", "en", "--max-recordings", "1" });
    EXPECT_NE(collided.err.find("palavo-corpus: quality audio link collision for " + report->rows[0].opaque_id + "\n"), std::string::npos)
        << collided.err;
    // The report of the run before is gone as well, so a refused run does not leave older results
    // standing as its own.
    EXPECT_FALSE(fs::exists(h.out() / "profile-apple-layer0.json"));
}

// The recogniser says "hello" and then never settles: the live stream gives up
// on it at its quiet limit and the worker fails. The row is that failure, not
// an "ok" execution with the words heard before it.
TEST(CorpusWorkerProgram, AStreamGivenUpAtItsQuietLimitIsAFailedExecution)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    CorpusHome h;
    h.recording("one", "hello world one");
    // At the script's own pace the bridge waits longer for the recogniser to
    // catch up than the client waits for a word.
    write_file(h.home() / "script.json",
        R"({"time_scale":1,"classic":{"locales":["en-US"],"available":true,"on_device":true},"events":[)"
        R"({"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},{"after_end":true,"at":1000,"caught_up":true}]})");
    // The path is built here and not taken from `scripted_bridge()`, which would write its own
    // script over the one above.
    auto const bridge = palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge";
    auto done = h.run({ "--apple-bridge", bridge.string(), "--profiles", "apple-layer0", "--language", "en" });
    EXPECT_NE(done.status, 0);
    EXPECT_NE(done.err.find("corpus replay incomplete: 0/1 successful, 1 failed; see retained report"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find(" run=1/1 status=error\n"), std::string::npos) << done.err;
    // Unlike a failed preflight, a failed execution still publishes a report, and it holds a row
    // for the failure.
    auto report = palavo::cli::read_profile_report(read_file(h.out() / "profile-apple-layer0.json"));
    ASSERT_TRUE(report) << report.error().to_string();
    ASSERT_EQ(report->rows.size(), 1u);
    EXPECT_EQ(report->rows[0].status, "error");
    EXPECT_EQ(report->rows[0].error_class, "production_replay_failed");
    // "hello" was heard as a partial before the stream was given up, but a failed execution
    // delivers no words, so the count is 0 and not 1.
    EXPECT_EQ(report->rows[0].delivered_tokens, 0u);
    EXPECT_EQ(report->successful_executions, 0u);
    EXPECT_EQ(report->failed_executions, 1u);
    // With no successful execution there is nothing to average, and the mean is absent and not 0.
    EXPECT_FALSE(report->mean_wer);
}

} // namespace
