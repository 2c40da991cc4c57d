// `palavo replay` end to end: the real program, the bridge program on its
// scripted platform, espeak-ng speech; and the receipt's build comparison.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <palavo/cli/replay.h>
#include <palavo/config/prompts/prompts.h>
#include <palavo/testing/file_mode.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using palavo::testing::file_mode;
using palavo::testing::TempDir;

// Tests replay on two levels: the build comparison by a table, and the command by running the
// built program. For the latter ReplayHome gives each test its own home, data and state folders
// and a scripted recogniser; speech() makes a recording, replay() runs the program on it, and the
// test reads the receipt from standard output or from the evidence folder. The first end-to-end
// test is a chain, where the card written by one run becomes the input of the next, so its steps
// cannot be reordered. Tests that need synthesised speech are skipped when the tools are missing.
TEST(ReplaySameBuild, Table)
{
    // An expected nullopt means that the builds cannot be compared, which differs from false. The
    // rows show the rule: "-dirty" endings are dropped, even repeated, then either hash may be the
    // beginning of the other, with at least 7 digits in common. So "abc1234-dirty" matches
    // "abc1234ef", while "abc123" does not even match itself.
    struct Case {
        std::optional<std::string> recorded;
        std::string_view replayer;
        std::optional<bool> expected;
    } const cases[] = {
        { "abc1234-dirty", "abc1234ef", true },
        { "abc1234-dirty-dirty", "abc1234ef", true },
        { "abc1234ef", "abc1234ef", true },
        { "abc1234ef01", "abc1234ef", true },
        { "abc1235", "abc1234ef", false },
        { "abc123", "abc123", false },
        { "abc123-dirty", "abc123ef0", false },
        { std::nullopt, "abc1234ef", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(palavo::cli::same_build(c.recorded, c.replayer), c.expected) << c.recorded.value_or("none");
}

// The shell gives 0 only if both programs are found; its output is discarded to keep the test log
// clear.
bool have_tools() { return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0; }

// One user's surroundings for the program. The sessions folder is not created here: a test that
// puts a take there creates it first.
struct ReplayHome {
    TempDir dir;
    fs::path data() const { return dir.path() / "data"; }
    fs::path sessions() const { return data() / "sessions"; }

    // Writes the recogniser's script: a partial "hello" during the audio, then the final "hello
    // world" and the end mark once the audio has ended. The spoken sentence is longer, so the
    // recognised words come from this script and not from the sound.
    ReplayHome()
    {
        palavo::testing::write_file(dir.path() / "script.json",
            R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},"events":[)"
            R"({"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
            R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}]})");
    }
    // About 2.7 s of 16 kHz mono speech with half a second of silence each side.
    fs::path speech(std::string const& name, int channels = 1) const
    {
        // The command changes into the folder first, so all its file names can be relative.
        auto const d = dir.path().string();
        // The steps are joined by && so that the first failure gives the status. The padding is
        // made with the rate, channels and sample size of the speech because sox joins only files
        // whose rate and channel count agree. A second call overwrites the intermediate files but
        // not an earlier result under another name.
        auto const command = "cd '" + d + "' && espeak-ng -v en-us -w raw.wav 'hello world this is a test' && sox raw.wav -r 16000 -c "
            + std::to_string(channels) + " -b 16 speech.wav && sox -n -r 16000 -c " + std::to_string(channels)
            + " -b 16 pad.wav trim 0 0.5 && sox pad.wav speech.wav pad.wav '" + name + "'";
        // EXPECT rather than ASSERT, since an ASSERT can only return from a function without a
        // result.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return dir.path() / name;
    }
    palavo::testing::ProcessResult replay(std::vector<std::string> args, std::vector<std::string> extra_env = {}) const
    {
        std::vector<std::string> argv { (palavo::testing::binary_dir() / "bin" / "palavo").string(), "replay" };
        argv.insert(argv.end(), args.begin(), args.end());
        // Home, data and state all lie in the temporary folder, and the bridge comes from the same
        // build as the program under test.
        std::vector<std::string> env { "HOME=" + dir.path().string(), "PALAVO_DATA_DIR=" + data().string(),
            "XDG_STATE_HOME=" + (dir.path() / "state").string(),
            "PALAVO_APPLE_STT_BRIDGE=" + (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string(),
            "PALAVO_STT_BRIDGE_SCRIPT=" + (dir.path() / "script.json").string(), "PALAVO_APPLE_STT_LOCALE=en-US" };
        // The caller's entries go behind the fixed ones.
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return palavo::testing::run_process(argv, {}, env);
    }
};

// Returns the keys in the order the object holds them. ordered_json keeps the order of the text it
// parsed, so a comparison with this list checks the order of the fields as well as their names.
std::vector<std::string> keys_of(ordered_json const& object)
{
    std::vector<std::string> keys;
    for (auto const& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// An unclaimed stereo WAV, then the session card the first run's session
// wrote, claimed by a retention receipt and replayed twice: the take replays
// with the inputs it recorded.
TEST(PalavoReplay, AnUnclaimedTakeThenItsOwnCardTwice)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    ReplayHome home;
    // Two channels on purpose: the file cannot pass for a recorder archive, which is mono, and the
    // receipt has to say so.
    auto const stereo = home.speech("stereo.wav", 2);
    // Keys in the process environment reach no card, receipt or evidence file.
    auto first = home.replay({ stereo.string(), "--json" }, { "STT_FILE_API_KEY=file-PLANTED-0001", "LLM_OPENAI_API_KEY=sk-PLANTED-0002" });
    ASSERT_EQ(first.status, 0) << first.err;
    // Both keys contain the same marker, so one search finds either of them.
    EXPECT_EQ(first.out.find("PLANTED"), std::string::npos);
    std::size_t files = 0;
    // Goes through everything the run left in the data folder, at any depth.
    for (auto const& entry : fs::recursive_directory_iterator(home.data())) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        EXPECT_EQ(palavo::testing::read_file(entry.path()).find("PLANTED"), std::string::npos) << entry.path();
    }
    // Keeps the search above from passing because there was nothing to search.
    EXPECT_GE(files, 4u);
    EXPECT_EQ(first.err.find("replay run"), std::string::npos); // --json prints nothing else
    auto receipt = ordered_json::parse(first.out);
    EXPECT_EQ(keys_of(receipt), (std::vector<std::string> { "schema", "audio_sha256", "completed_at_unix_ms", "recorded_session", "card",
                                    "recorded_build", "replayer_build", "same_build", "inputs", "divergences", "scenario", "runs", "runs_agree" }));
    EXPECT_EQ(receipt["schema"], "palavo.replay-receipt.v1");
    // The file belongs to no session, so the receipt has no session, no card and no recorded build
    // to compare with.
    EXPECT_TRUE(receipt["recorded_session"].is_null());
    EXPECT_EQ(receipt["card"], false);
    EXPECT_TRUE(receipt["recorded_build"].is_null());
    EXPECT_EQ(receipt["runs_agree"], true);
    // The commit is a 9-character hash, or "unknown" for a program built without one.
    EXPECT_EQ(receipt["replayer_build"]["commit"].get<std::string>().size() == 9 || receipt["replayer_build"]["commit"] == "unknown", true);
    // Every input must give a reason. Without a card that reason starts with "no replay card: ",
    // except for the archive, which is judged by the audio file itself, and for the three inputs
    // passed over here.
    for (auto const& input : receipt["inputs"]) {
        auto const name = input["input"].get<std::string>();
        if (name == "live_formatter" || name == "engine_env" || name == "data_dir_files")
            continue;
        if (name == "terminal_archive") {
            EXPECT_EQ(input["reason"], "the audio file is not a recorder archive (mono 16-bit PCM)");
            // Effective values are texts, so this is the word "false" and not a JSON boolean.
            EXPECT_EQ(input["effective"], "false");
            continue;
        }
        EXPECT_TRUE(input["reason"].get<std::string>().starts_with("no replay card: ")) << input.dump();
    }
    auto const& run = receipt["runs"][0];
    EXPECT_GE(run["elapsed_seconds"].get<double>(), 2.5); // live pace
    fs::path const evidence = run["evidence_dir"].get<std::string>();
    auto const session = run["session_id"].get<std::string>();
    EXPECT_EQ(file_mode(evidence), 0700u);
    // The stored receipt is the same text as the printed one, which only has a line break added.
    EXPECT_EQ(palavo::testing::read_file(evidence / "replay-receipt.json") + "\n", first.out);
    auto const bus = palavo::testing::read_file(evidence / "transcript-events.jsonl");
    // Each row is one line of JSON, so the first ends at the first line break.
    EXPECT_EQ(nlohmann::json::parse(bus.substr(0, bus.find('\n')))["status"], "session_started");
    // The replayed session is closed on its bus, not left open as if cut off.
    auto const last_row = bus.substr(bus.rfind('\n', bus.size() - 2) + 1);
    // The start of this row is searched from size - 2, in front of the closing line break; from
    // the very end the search would find that break and leave nothing. For "a\nb\n" it finds index
    // 1 and cuts "b\n".
    EXPECT_EQ(nlohmann::json::parse(last_row)["status"], "session_ended") << last_row;
    EXPECT_TRUE(fs::exists(evidence / (session + ".wav.truth.json")));
    // An ASSERT, because the second half of the test is built on this card.
    ASSERT_TRUE(fs::exists(evidence / (session + ".replay-card.json")));
    EXPECT_FALSE(fs::exists(home.sessions() / (session + ".replay-card.json"))); // moved, not copied
    // The run's decision trail is whole when `palavo trace` reads it back.
    std::vector<fs::path> trails;
    for (auto const& entry : fs::recursive_directory_iterator(home.data()))
        if (entry.path().string().ends_with(".trail.jsonl"))
            trails.push_back(entry.path());
    // One run leaves exactly one trail; the check also guards the index below.
    ASSERT_EQ(trails.size(), 1u);
    auto traced = palavo::testing::run_process({ (palavo::testing::binary_dir() / "bin" / "palavo").string(), "trace", trails[0].string() }, {},
        { "PALAVO_DATA_DIR=" + home.data().string() });
    EXPECT_EQ(traced.status, 0) << traced.err;
    // Status 0 speaks for the persistence only: the trail was written whole, though the other
    // evidence is reported incomplete.
    EXPECT_TRUE(traced.out.starts_with("Persistence complete; N2/revision evidence incomplete.\n")) << traced.out.substr(0, 400);

    // The card the run's session wrote becomes a take's card, with its audio
    // retained as a mono archive and claimed by a retention receipt.
    auto const id = std::string("take-0123456789");
    auto card = ordered_json::parse(palavo::testing::read_file(evidence / (session + ".replay-card.json")));
    // The card has to name the session it is filed under; one that names another is refused, as
    // the refusal test shows.
    card["session_id"] = id;
    fs::create_directories(home.sessions());
    palavo::testing::write_file(home.sessions() / (id + ".replay-card.json"), card.dump(2));
    // Made anew with one channel: the stereo file would not count as a recorder archive.
    fs::copy_file(home.speech("mono.wav"), home.sessions() / (id + ".wav"));
    struct stat st { };
    // Read from the copy in its final place, because the receipt names the file by device, inode
    // and length, and a copy has an inode of its own.
    ASSERT_EQ(::stat((home.sessions() / (id + ".wav")).c_str(), &st), 0);
    // Claims the audio for the session. The relative path starts at the data folder, and the three
    // values from stat must fit the file, so the file may not be replaced after this.
    palavo::testing::write_file(home.sessions() / (id + ".audio-retention.json"),
        fmt::format(R"({{"schema":"palavo.audio-retention.v1","session_id":"{}","completed_at":1,"capture_policy":"forever",)"
                    R"("root_device":0,"root_inode":0,"files":[{{"relative":"sessions/{}.wav","device":{},"inode":{},"length":{},)"
                    R"("modified":0,"modified_ns":0,"parent_device":0,"parent_inode":0}}],"retry_protected":false}})",
            id, id, st.st_dev, st.st_ino, st.st_size));

    // Without --json the roles of the streams change: the text goes to standard output, and
    // progress and summary to standard error.
    auto twice = home.replay({ (home.sessions() / (id + ".wav")).string(), "--runs", "2" });
    ASSERT_EQ(twice.status, 0) << twice.err;
    EXPECT_NE(twice.err.find("replay run 1/2 at live pace\n"), std::string::npos) << twice.err;
    EXPECT_LT(twice.err.find("replay run 1/2 at live pace\n"), twice.err.find("replay run 2/2 at live pace\n")) << twice.err;
    EXPECT_NE(twice.err.find("session " + id + " · card yes · recorded build "), std::string::npos) << twice.err;
    EXPECT_NE(twice.err.find("runs: 2 · identical text\n"), std::string::npos) << twice.err;
    // Cuts out the path between "evidence: ", which is 10 characters long, and the end of its
    // line.
    auto const last_evidence = twice.err.substr(twice.err.find("evidence: ") + 10, twice.err.find('\n', twice.err.find("evidence: ")) - twice.err.find("evidence: ") - 10);
    auto replayed = ordered_json::parse(palavo::testing::read_file(fs::path(last_evidence) / "replay-receipt.json"));
    EXPECT_EQ(replayed["recorded_session"], id);
    EXPECT_EQ(replayed["card"], true);
    // With the take's own card every other input is replayed as recorded; just these two are
    // reported as differing.
    EXPECT_EQ(replayed["divergences"], ordered_json::array({ "engine_env", "data_dir_files" })) << replayed["inputs"].dump(2);
    // Replayed sessions get ids of their own, built from the take's id and the run number counted
    // from 1, so they cannot collide with the take or each other.
    EXPECT_EQ(replayed["runs"][0]["session_id"], "replay-" + id + "-r1");
    EXPECT_EQ(replayed["runs"][1]["session_id"], "replay-" + id + "-r2");
    // The receipt covers all runs, and each run's folder holds the same copy.
    EXPECT_EQ(palavo::testing::read_file(fs::path(replayed["runs"][0]["evidence_dir"].get<std::string>()) / "replay-receipt.json"),
        palavo::testing::read_file(fs::path(last_evidence) / "replay-receipt.json"));
    // The text is printed once, not once per run.
    EXPECT_EQ(twice.out, replayed["runs"][1]["text"].get<std::string>() + "\n");
}

// Seal-ledger admission needs a calibrated device: without one nothing
// qualifies, the run delivers no text, its receipt says why, and so does the
// program, which fails: an empty delivery the ledger refused is no success.
TEST(PalavoReplay, TheLedgerWithoutACalibratedDeviceDeliversNothingAndSaysWhy)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    ReplayHome home;
    // Mono, so that the audio format is not in question here and the missing card is what leaves
    // the device unknown.
    auto const take = home.speech("mono.wav");
    auto result = home.replay({ take.string(), "--ledger", "on", "--json" });
    // Shared by both output modes. It is compared with the end of standard error because other
    // lines may come before it.
    std::string const why = "palavo: replay delivered no text: the seal ledger admitted none of the recognised words (capture_device: no "
                            "replay card: device unknown, so no occurrence can qualify); --ledger off replays without it\n";
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with(why)) << result.err;
    // The same take again without --json: the refusal must not depend on the output mode.
    auto text = home.replay({ take.string(), "--ledger", "on" });
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(text.out.empty()) << text.out;
    EXPECT_TRUE(text.err.ends_with(why)) << text.err;
    // Each run's lock on its session id is gone with the run.
    for (auto const& entry : fs::directory_iterator(home.data() / "replays"))
        EXPECT_NE(entry.path().extension(), ".lock") << entry.path();
    // With --json the receipt is printed although the status is 1, so a caller can still read why
    // nothing was delivered.
    auto receipt = ordered_json::parse(result.out);
    // The scenario lists what the command line changed, the flag and its value in one entry.
    EXPECT_EQ(receipt["scenario"], ordered_json::array({ "--ledger on" }));
    auto const& run = receipt["runs"][0];
    EXPECT_EQ(run["text"], "");
    // No admitted word means no document row, and the reducer never acted, hence null rather than
    // a zero or an empty text.
    EXPECT_EQ(run["document_rows"], 0);
    EXPECT_TRUE(run["reducer_action"].is_null());
    EXPECT_TRUE(run["reducer_revision"].is_null());
    EXPECT_TRUE(run["session_id"].get<std::string>().starts_with("replay-"));
    for (auto const& input : receipt["inputs"]) {
        if (input["input"] == "capture_device") {
            // Null stands for an unknown device, while a known setting such as the ledger's below
            // is given as text.
            EXPECT_TRUE(input["effective"].is_null());
            EXPECT_EQ(input["reason"], "no replay card: device unknown, so no occurrence can qualify");
        }
        if (input["input"] == "seal_ledger") {
            EXPECT_EQ(input["effective"], "true");
            EXPECT_EQ(input["reason"], "scenario: --ledger");
        }
    }
}

TEST(PalavoReplay, RefusalsAndTheFailureReceipt)
{
    // No speech is needed here, so this test also runs where the audio tools are missing.
    ReplayHome home;
    fs::create_directories(home.sessions());
    // A FIFO exists but is no regular file. Opening one to read would block until a writer came,
    // so it has to be refused before that.
    auto const fifo = home.dir.path() / "take.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Four bytes are enough, because the card is refused before the audio matters.
    palavo::testing::write_file(home.sessions() / "take-other-0001.wav", "RIFF");
    // A whole card, of another session.
    palavo::testing::write_file(home.sessions() / "take-other-0001.replay-card.json",
        std::string(R"({"schema":"palavo.replay-card.v1","session_id":"take-someone-else","capture_epoch":1,"written_at_unix_ms":0,)"
                    R"("build":{"core_version":"0.18.0"},"sample_rate":16000,"capture_turn":"hands_free","layer1":"disarmed","live_formatter":false,)"
                    R"("lifecycle_events":false,"terminal_archive":false,"settings_digest":"d","settings":{"values":{},"user_settings":{},)"
                    R"("settings_path":"","settings_text":null,"env_overlay_keys":[],"loaded_at_unix_ms":0,"energy_calibration_path":"",)"
                    R"("energy_calibration":{"status":{"Missing":{"path":"/nowhere"}},"artifact":null},"overrides":{},"credentials":{},)"
                    R"("prompts":)")
            + palavo::config::CapturedRuntimePrompts().to_json_text() + R"(,"repair_receipt":{}}})");
    palavo::testing::write_file(home.sessions() / "take-deep-00001.wav", "RIFF");
    // Brackets nested 10,000 deep and never closed: the parser must report this as an unreadable
    // card, not run out of stack.
    palavo::testing::write_file(home.sessions() / "take-deep-00001.replay-card.json", std::string(10'000, '['));
    // The error is the beginning of what is expected, since the two card failures go on with a
    // detail after the colon.
    struct Case {
        std::string take;
        std::string error;
    } const cases[] = {
        { "bad id!", "palavo: not an audio file or a session id: bad id!\n" },
        { fifo.string(), "palavo: not an audio file or a session id: " + fifo.string() + "\n" },
        { "take-missing-01", "palavo: session take-missing-01 has no retained audio\n" },
        { "take-other-0001", "palavo: replay card for take-other-0001 is unreadable: " },
        { "take-deep-00001", "palavo: replay card for take-deep-00001 is unreadable: " },
    };
    // "take-missing-01" is a well-formed id without a file and gets its own message, unlike "bad
    // id!", whose space and "!" no id may contain.
    for (auto const& c : cases) {
        auto result = home.replay({ c.take });
        EXPECT_EQ(result.status, 1) << c.take;
        EXPECT_TRUE(result.err.starts_with(c.error)) << c.take << ": " << result.err;
    }
    // A 0-byte recording: the failure keeps its words and names its cause.
    auto const zero = home.dir.path() / "zero.wav";
    palavo::testing::write_file(zero, "");
    auto zero_run = home.replay({ zero.string() });
    EXPECT_EQ(zero_run.status, 1);
    // If the prefix is missing, find gives npos, and substr would throw on it. The minimum turns
    // that into an empty text, which then fails the next check with the output shown.
    auto const said = zero_run.err.substr(std::min(zero_run.err.find("palavo: "), zero_run.err.size()));
    EXPECT_TRUE(said.starts_with("palavo: load replay audio failed: ")) << zero_run.err;
    // Longer than the bare prefix with its line break, so some cause stands behind the colon,
    // whatever its words.
    EXPECT_GT(said.size(), std::string_view("palavo: load replay audio failed: \n").size()) << zero_run.err;
    // Clears what the earlier runs left, so that the check after the next run speaks for that run
    // alone.
    fs::remove_all(home.data() / "replays");
    auto other = home.replay({ "take-other-0001" });
    // The card is well formed but names another session; the mismatch is found before a replay
    // folder is created.
    EXPECT_NE(other.err.find("replay card schema or session mismatch"), std::string::npos) << other.err;
    EXPECT_FALSE(fs::exists(home.data() / "replays"));

    // An empty take fails its run, which leaves the failure receipt.
    auto const empty = home.dir.path() / "empty.wav";
    // A WAV header with no data.
    palavo::testing::write_file(empty, std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
    // The header is complete and readable, so the run gets past loading and fails for want of
    // samples, unlike the 0-byte file. Its length of 44 is passed explicitly because the header
    // contains zero bytes, at which a plain C string would end.
    auto failed = home.replay({ empty.string(), "--ledger", "on" });
    EXPECT_EQ(failed.status, 1);
    // Compared from the program's prefix to the end, so the error must be the last thing printed.
    EXPECT_EQ(failed.err.substr(failed.err.find("palavo: ")), "palavo: replay audio contains no samples\n");
    std::vector<fs::path> dirs;
    for (auto const& entry : fs::directory_iterator(home.data() / "replays"))
        if (entry.path().filename().string().starts_with("failed-"))
            dirs.push_back(entry.path());
    // One failed run leaves one folder; the index below relies on it.
    ASSERT_EQ(dirs.size(), 1u);
    // The evidence is open to its owner only, as after a successful run.
    EXPECT_EQ(file_mode(dirs[0]), 0700u);
    auto receipt = ordered_json::parse(palavo::testing::read_file(dirs[0] / "replay-receipt.json"));
    // Unlike the success receipt, this one has its keys in alphabetical order.
    EXPECT_EQ(keys_of(receipt), (std::vector<std::string> { "audio_sha256", "completed_at_unix_ms", "error", "recorded_session",
                                    "replayer_build", "run", "scenario", "schema" }));
    EXPECT_EQ(receipt["schema"], "palavo.replay-failure.v1");
    // The same words as on standard error, without the program's prefix and the line break.
    EXPECT_EQ(receipt["error"], "replay audio contains no samples");
    // Runs are counted from 1 here too.
    EXPECT_EQ(receipt["run"], 1);
    EXPECT_EQ(receipt["scenario"], ordered_json::array({ "--ledger on" }));
    EXPECT_EQ(keys_of(receipt["replayer_build"]), (std::vector<std::string> { "commit", "profile" }));
    // Only the finished name may remain, with no pending file beside it.
    EXPECT_FALSE(fs::exists(dirs[0] / "replay-receipt.json.pending"));
}

} // namespace
