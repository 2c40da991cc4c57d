/*
 * Runs the vocabulary A/B comparison end to end on generated recordings, with either a scripted
 * speech bridge or a shell script that sleeps. The fixture points home, data folder, time scale
 * and bridge script at one temporary folder, and the bridge logs its calls there. Tests then judge
 * a run by three traces: the returned message, the report in the lab folder and the call log. The
 * last test also covers the whole-run deadline, the refusal of a second run at the same time and
 * the release of that lock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/testing/testing.h>

#include "quality/vocabulary_ab.h"

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Several different failures share this one message, so the tests tell them apart by what was or
// was not left on disk.
std::string const could_not_complete = "Vocabulary A/B could not complete; inspect the lab metrics if present";

// Turns either outcome into text for comparison. A success is wrapped in brackets, so an
// unexpected one fails with the report name visible and cannot equal an error message.
std::string runtime_message(PlResult<std::string> const& result)
{
    if (result)
        return "(success " + *result + ")";
    auto const* runtime = std::get_if<PlError::Runtime>(&result.error().value);
    return runtime ? runtime->msg : result.error().display();
}

// Members are built in order, and each path and environment entry below depends on the folder, so
// it has to stay first.
class VocabularyAb : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home { "HOME", dir.path().string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    // Shrinks the time limits of the calls, so that a test waiting for a timeout finishes quickly.
    // Tests that need slower limits override it with a local entry.
    ScopedEnv scale { "PALAVO_LAB_TIME_SCALE", "0.01" };
    ScopedEnv script_env { "PALAVO_STT_BRIDGE_SCRIPT", (dir.path() / "script.json").string() };
    fs::path sessions = dir.path() / ".palavo" / "sessions";
    fs::path record = dir.path() / "calls.jsonl";
    fs::path lab = dir.path() / ".palavo" / "lab" / "vocabulary-ab";
    // The first value is the folder holding the bridge program, the second an optional deadline
    // for the whole run; here no deadline is given.
    VocabularyAbOptions real_bridge { testing::binary_dir() / "bin", std::nullopt };

    void SetUp() override
    {
        fs::create_directories(sessions);
        fs::create_directories(dir.path() / "data");
        // With this JSON library a braced list whose items are all pairs starting with a string
        // becomes an object, and other lists become arrays. So the locales value is an array of
        // one, and events is an array of two objects.
        json script = { { "time_scale", 0.01 }, { "authorization", "authorized" },
            { "classic", { { "locales", { "pl-PL" } }, { "available", true }, { "on_device", true } } },
            { "events", { { { "after_end", true }, { "final", "Palavo jest super" } }, { { "finished", true } } } },
            { "record", record.string() } };
        ASSERT_TRUE(write_new_file(dir.path() / "script.json", script.dump()));
        // The vocabulary comes from the custom lexicon.
        ASSERT_TRUE(write_new_file(dir.path() / "data" / "lexicon.custom.jsonl",
            R"({"term":"Palavo","mispronunciations":["palawo"],"source":"manual"})" "\n"));
    }

    // A PCM WAV of `seconds` whose modification time is `age` seconds in the past.
    void wav(std::string const& name, double seconds, int age, std::string const& encoding = "signed-integer")
    {
        auto path = sessions / name;
        // Floating-point samples are written with 32 bits and integer ones with 16, because sox
        // has no 16-bit float encoding.
        auto made = testing::run_process({ "sox", "-n", "-r", "8000", "-c", "1", "-b", encoding == "floating-point" ? "32" : "16", "-e",
            encoding, path.string(), "synth", fmt::format("{}", seconds), "sine", "440" });
        ASSERT_EQ(made.status, 0) << made.err;
        // The age is set explicitly, since files made moments apart would otherwise order by
        // creation. An age of 500 is older than one of 100.
        auto when = fs::file_time_type::clock::now() - std::chrono::seconds(age);
        fs::last_write_time(path, when);
    }

    std::vector<json> records() const
    {
        std::vector<json> out;
        std::ifstream in(record);
        // Parsing runs without exceptions, so a line that is not JSON is skipped. Only start calls
        // are kept, as other calls say nothing about vocabulary.
        for (std::string line; std::getline(in, line);)
            if (auto value = json::parse(line, nullptr, false); !value.is_discarded() && value.value("call", "") == "start")
                out.push_back(value);
        return out;
    }

    // A stand-in bridge that never answers: it records its pid and sleeps.
    fs::path silent_bridge()
    {
        auto folder = dir.path() / "silent";
        fs::create_directories(folder);
        auto program = folder / "palavo-stt-bridge";
        // The shell writes its own pid and then uses exec, so the sleeping process keeps that pid
        // and the recorded number is the one to watch. The temporary stream closes at the end of
        // the statement, before the program can be run.
        std::ofstream(program) << "#!/bin/sh\necho $$ >> " << (dir.path() / "pids").string() << "\nexec sleep 30\n";
        fs::permissions(program, fs::perms::owner_all);
        return folder;
    }
};

TEST_F(VocabularyAb, RefusesCountsOutsideTwoToHundredBeforeStartingAnything)
{
    // The values sit just outside the range of 2 to 100, plus zero. No call log may appear
    // afterwards.
    for (std::uint32_t count : { 0u, 1u, 101u })
        EXPECT_EQ(runtime_message(run_vocabulary_ab_with(count, real_bridge)), "Invalid vocabulary sample count");
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(VocabularyAb, SamplesTheOldestAndNewestEligibleRecordingAndWritesTheReport)
{
    // Three of these are eligible. Lengths of 10.0 and 120.0 seconds are both accepted, while 9.9
    // and 120.5 fall outside; the float file fails on its encoding and the link on being a link.
    wav("a_oldest.wav", 10.0, 500);
    wav("b_middle.wav", 30.0, 400);
    wav("c_newest.wav", 120.0, 100);
    wav("short.wav", 9.9, 450);
    wav("long.wav", 120.5, 50);
    wav("float.wav", 20.0, 40, "floating-point");
    fs::create_symlink(sessions / "b_middle.wav", sessions / "z_link.wav");
    // The human references: a stored correction (beside a row that names no
    // recording and a line that is no JSON) and the newest's own rows, the last
    // text row winning.
    auto quality = sessions.parent_path() / "quality";
    fs::create_directories(quality);
    ASSERT_TRUE(write_new_file(quality / "corrections.jsonl",
        R"({"edited_text":"Palavo jest super","meta":{"audio_path":"/x/a_oldest.wav"}})" "\n" R"({"edited_text":"x"})" "\nnot json\n"));
    // The array and the row whose text is a number are passed over, so the reference is the second
    // text, not the first and not the 7.
    ASSERT_TRUE(write_new_file(sessions / "c_newest.jsonl",
        R"({"edited_text":"first"})" "\n[1]\n" R"({"edited_text":"Palavo jest"})" "\n" R"({"edited_text":7})" "\n"));
    // Call limits roomy enough that a loaded machine never times a call out.
    ScopedEnv roomy { "PALAVO_LAB_TIME_SCALE", "0.5" };

    auto name = run_vocabulary_ab_with(2, real_bridge);
    ASSERT_TRUE(name) << runtime_message(name);
    auto report_path = lab / *name;
    struct stat info {};
    ASSERT_EQ(::stat(report_path.c_str(), &info), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto report = json::parse(read_file_bounded(report_path, 1 << 20).value_or("{}"));
    EXPECT_EQ(report["schema"], "palavo.vocabulary-ab.v1");
    // Eligible counts all three candidates although only two are sampled; for a sample of two, the
    // picks are the two ends of the age order.
    EXPECT_EQ(report["eligible"], 3);
    ASSERT_EQ(report["sample"].size(), 2u);
    EXPECT_EQ(report["sample"][0]["name"], "a_oldest.wav");
    EXPECT_EQ(report["sample"][1]["name"], "c_newest.wav");
    EXPECT_EQ(report["summary"]["completed_pairs"], 2);
    EXPECT_EQ(report["summary"]["measurement_status"], "complete");
    // The script answers with Palavo jest super, where the single lexicon term occurs once.
    EXPECT_EQ(report["rows"][0]["metrics"]["vocabulary_hits"], 1);
    EXPECT_EQ(report["rows"][0]["reference"], "corrections.edited_text");
    EXPECT_EQ(report["rows"][1]["reference"], "same_stem_jsonl.edited_text");
    EXPECT_EQ(report["unpaired_correction_rows"], 1);
    // The report keeps measurements and leaves the recognised text out.
    EXPECT_FALSE(report["rows"][0]["baseline"].contains("text"));
    auto const& terms = report["vocabulary"]["terms"];
    EXPECT_NE(std::find(terms.begin(), terms.end(), "Palavo"), terms.end());

    // Even index: baseline first; odd index: vocabulary first. A call may
    // start several recogniser tasks, so runs of one kind are one call here:
    // baseline, vocabulary (both calls), baseline.
    std::vector<bool> with_terms;
    // The key is tested before it is read, because indexing a const JSON object with an absent key
    // is undefined. A value is added only when it differs from the last one, so false, true, true,
    // false collapses to three entries.
    for (auto const& start : records())
        if (bool has = start.contains("contextual_strings") && !start["contextual_strings"].empty() && !start["contextual_strings"].is_null(); with_terms.empty() || with_terms.back() != has)
            with_terms.push_back(has);
    EXPECT_EQ(with_terms, (std::vector<bool> { false, true, false }));
}

TEST_F(VocabularyAb, ALinkedLabFolderOrTooFewRecordingsStopBeforeTheProbe)
{
    // Two recordings are enough for a sample of two, so the first refusal can only come from the
    // linked folder.
    wav("a.wav", 12.0, 100);
    wav("b.wav", 12.0, 50);
    auto elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, dir.path() / ".palavo" / "lab");
    EXPECT_EQ(runtime_message(run_vocabulary_ab_with(2, real_bridge)), could_not_complete);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // This removes the link itself and leaves its target, so the next call fails on asking for
    // three recordings when two exist.
    fs::remove(dir.path() / ".palavo" / "lab");
    EXPECT_EQ(runtime_message(run_vocabulary_ab_with(3, real_bridge)), could_not_complete);
    EXPECT_FALSE(fs::exists(record));
    // The folder may have been created but must hold nothing. The existence check comes first
    // because the emptiness check throws on a missing path.
    EXPECT_FALSE(fs::exists(lab) && !fs::is_empty(lab));
}

TEST_F(VocabularyAb, CallsThatNeverAnswerTimeOutAndTheBlockedReportIsKept)
{
    wav("a.wav", 12.0, 100);
    wav("b.wav", 12.0, 50);
    // No deadline is given, so the shortened limits on single calls are what end this run.
    VocabularyAbOptions silent { silent_bridge(), std::nullopt };
    EXPECT_EQ(runtime_message(run_vocabulary_ab_with(2, silent)), could_not_complete);
    ASSERT_TRUE(fs::exists(lab));
    auto reports = std::vector<fs::path>(fs::directory_iterator(lab), fs::directory_iterator());
    ASSERT_EQ(reports.size(), 1u);
    // A report that cannot be read becomes an empty object, which fails the expectations below
    // instead of throwing in the parser.
    auto report = json::parse(read_file_bounded(reports[0], 1 << 20).value_or("{}"));
    EXPECT_EQ(report["probe"]["status"], "timeout");
    EXPECT_FALSE(report["probe"].contains("exit_code"));
    EXPECT_EQ(report["rows"][0]["baseline"]["status"], "timeout");
    EXPECT_TRUE(report["rows"][0]["metrics"].is_null());
    EXPECT_EQ(report["summary"]["measurement_status"], "blocked");
    // Null means nothing was measured; a zero would read as a real result with no hits or
    // omissions.
    for (auto key : { "omission_red_flags", "insertion_count", "baseline_hits", "vocabulary_hits" })
        EXPECT_TRUE(report["summary"][key].is_null()) << key;
}

TEST_F(VocabularyAb, AHungRunnerIsKilledWithItsBridgeAtTheDeadline)
{
    wav("a.wav", 12.0, 100);
    wav("b.wav", 12.0, 50);
    // Full-length call limits leave the 8 second deadline to end the run, which is why no report
    // is expected here.
    ScopedEnv slow { "PALAVO_LAB_TIME_SCALE", "1" };
    // The deadline leaves a loaded machine time to start the runner and its
    // first bridge call; the bridge itself would sleep well past it.
    VocabularyAbOptions hung { silent_bridge(), std::chrono::milliseconds(8000) };
    // Filled by the thread and read only after the join, so it needs no lock.
    std::optional<PlResult<std::string>> first;
    std::thread run([&] { first = run_vocabulary_ab_with(2, hung); });
    // While it runs, a second call is refused.
    auto pids = dir.path() / "pids";
    // The pid file shows that the first run has started its bridge and therefore holds the lock.
    // The wait is bounded at 6000 steps of 10 ms, about a minute.
    for (int i = 0; i < 6000 && !fs::exists(pids); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runtime_message(run_vocabulary_ab_with(2, hung)), "Vocabulary A/B already running");
    run.join();
    EXPECT_EQ(runtime_message(*first), could_not_complete);
    EXPECT_FALSE(fs::exists(lab) && !fs::is_empty(lab));

    // The bridge the runner had started went with it.
    auto pid = read_file_bounded(pids, 64).value_or("");
    auto proc = fs::path("/proc") / std::string(trim(pid));
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        auto stat = read_file_bounded(proc / "stat", 4096);
        // A killed process that nobody has collected yet still has a proc entry, with state Z
        // after its bracketed name, so that counts as gone too. Polling lasts about 10 seconds
        // after an 8 second deadline, well short of the 30 second sleep, so a bridge that merely
        // finished by itself would not pass.
        gone = !stat || stat->find(") Z ") != std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << pid;
    // The flag is free again.
    EXPECT_EQ(runtime_message(run_vocabulary_ab_with(1, hung)), "Invalid vocabulary sample count");
    // A valid count gets past the count check, so any answer other than already running shows the
    // lock was released. The 1 ms deadline keeps this last run short.
    EXPECT_NE(runtime_message(run_vocabulary_ab_with(2, { silent_bridge(), std::chrono::milliseconds(1) })), "Vocabulary A/B already running");
}

} // namespace
} // namespace palavo::bridge
