// live_replay end to end: real Silero, the bridge program on its scripted
// platform, espeak-ng speech and sox silences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <palavo/base/crypto.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using palavo::testing::TempDir;

// Counts matches that do not overlap: "aa" is found once in "aaa". The needle must not be empty,
// or the search would stay at one place for ever.
std::size_t count(std::string const& text, std::string_view needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// The shell returns 0 only if both tools are found. Tests call this before they build a take and
// skip themselves otherwise.
bool have_tools() { return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0; }

// A failed command ends only this function; the calling test is marked failed but goes on to its
// next statement.
void run_shell(std::string const& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Ends in a comma because run() puts the "record" member directly after it.
constexpr std::string_view hello_world_script = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
    R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}],)";

// One run of the program in a folder of its own. Build the take first, with two_utterances() or
// silence(), set events and env if needed, then call run(); record() is of use only after that.
struct Replay {
    TempDir dir;
    std::string take;
    // Set by two_utterances() only; after silence() it stays 0, so do not compare against it
    // there.
    std::size_t take_samples { 0 };
    // The scripted recogniser's events (a JSON member list ending in a comma).
    std::string events { hello_world_script };
    // More of the replay's environment (NAME=value).
    std::vector<std::string> env;

    fs::path path(std::string const& name) const { return dir.path() / name; }

    // Two utterances 2 s apart (16 kHz mono), or digital silence.
    void two_utterances()
    {
        auto const d = dir.path().string();
        // Speech is brought to 16 kHz mono before joining, since sox joins only files of equal
        // rate and channels. The take is 0.5 s of silence, the first utterance, 2 s, the second, 2
        // s; both later gaps outlast the 1.0 s the tests pass to --hands-free, so each utterance
        // can close by itself.
        run_shell("cd '" + d + "' && espeak-ng -v en-us -w u1.wav 'hello world this is a test' && espeak-ng -v en-us -w u2.wav 'second utterance here'"
            " && sox u1.wav -r 16000 -c 1 -b 16 a.wav && sox u2.wav -r 16000 -c 1 -b 16 b.wav"
            " && sox -n -r 16000 -c 1 -b 16 s05.wav trim 0 0.5 && sox -n -r 16000 -c 1 -b 16 s2.wav trim 0 2"
            " && sox s05.wav a.wav s2.wav b.wav s2.wav take.wav");
        take = (dir.path() / "take.wav").string();
        // A plain WAV header is 44 bytes and a 16-bit mono sample is 2: a file of 32,044 bytes
        // holds 16,000 samples, one second.
        take_samples = (fs::file_size(take) - 44) / 2;
    }
    void silence(double seconds)
    {
        run_shell("sox -n -r 16000 -c 1 -b 16 '" + (dir.path() / "take.wav").string() + "' trim 0 " + std::to_string(seconds));
        take = (dir.path() / "take.wav").string();
    }

    palavo::testing::ProcessResult run(std::vector<std::string> args) const
    {
        // The script is joined as text and written afresh at each run, so a change to events
        // counts only if made before run(). The record path lies in the same folder, where
        // record() looks for it.
        palavo::testing::write_file(dir.path() / "script.json",
 std::string(R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},)") + events
                + R"("record":")" + (dir.path() / "record.jsonl").string() + "\"}");
        // The take comes first, then the locale; a test's own options follow.
        std::vector<std::string> argv { (palavo::testing::binary_dir() / "bin" / "live_replay").string(), take, "--locale", "en-US" };
        argv.insert(argv.end(), args.begin(), args.end());
        // Home and data folder both point into the temporary folder, so runs share no state with
        // each other or with the user's own data.
        std::vector<std::string> environment { "HOME=" + dir.path().string(), "PALAVO_DATA_DIR=" + (dir.path() / "data").string(),
            "PALAVO_APPLE_STT_BRIDGE=" + (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string(),
            "PALAVO_STT_BRIDGE_SCRIPT=" + (dir.path() / "script.json").string(), "PALAVO_APPLE_STT_LOCALE=en-US" };
        environment.insert(environment.end(), env.begin(), env.end());
        return palavo::testing::run_process(argv, {}, environment);
    }
    // A run that never opened a recogniser stream may leave no record. The empty string then makes
    // count() give 0, which the cases expecting no streams rely on.
    std::string record() const { return fs::exists(path("record.jsonl")) ? palavo::testing::read_file(path("record.jsonl")) : ""; }
};

std::string last_line(std::string const& out)
{
    // Trailing newlines are cut first, else the last line would be empty: "a\nb\n\n" gives "b".
    // Without a newline rfind returns npos, and npos + 1 wraps to 0, so the whole text is
    // returned.
    auto trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

std::uint64_t frames_recorded(std::string const& record)
{
    std::uint64_t total = 0;
    // Nine is the length of the searched key with its quotes and colon, so the number starts at at
    // + 9, and stoull stops at the first character that is not a digit. Calls of 1600 and 800
    // frames add up to 2400.
    for (auto at = record.find("\"frames\":"); at != std::string::npos; at = record.find("\"frames\":", at + 1))
        total += std::stoull(record.substr(at + 9));
    return total;
}

TEST(LiveReplay, TwoUtterancesAreTwoEpochsAndNoAudioIsSentTwice)
{
    // GTEST_SKIP returns from the test body, so nothing below runs without the tools.
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.two_utterances();
    auto result = replay.run({ "--hands-free", "1.0" });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(count(result.err, "apple_lifecycle: epoch open (speech edge)"), 2u) << result.err;
    EXPECT_EQ(count(result.err, "apple_lifecycle: epoch close (hands-free silence)"), 2u);
    auto const record = replay.record();
    EXPECT_EQ(count(record, "\"call\":\"start\""), 2u) << record;
    EXPECT_GT(frames_recorded(record), 0u);
    // An upper bound, not an equality: silence between epochs need not reach the recogniser, but
    // more frames than the take holds would mean that some were sent twice. The check above keeps
    // an empty record from passing.
    EXPECT_LE(frames_recorded(record), replay.take_samples);
    EXPECT_NE(result.out.find("\"event\":\"Preview\""), std::string::npos);
    // Compared as a whole line, so the finalised event must also be the very last thing printed.
    EXPECT_EQ(last_line(result.out), R"({"event":"SessionFinalised","session_id":"00000000-0000-4000-8000-00000000aaaa"})");
}

TEST(LiveReplay, OutcomesTable)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    struct Case {
        std::string name;
        bool speech;
        std::vector<std::string> args;
        std::vector<std::string> in_out;
        std::vector<std::string> in_err;
        // The number of recogniser streams started; an empty value means that the case does not
        // check it.
        std::optional<std::size_t> streams;
    };
    // Most rows switch one thing off or break it, and the needles name the message it must leave.
    // Without Silero the same two utterances make one stream instead of two; with silence or with
    // Apple live off there is none.
    std::vector<Case> const cases {
        { "digital silence", false, { "--hands-free", "1.0" }, { "\"event\":\"SealCoverage\"" }, {}, 0 },
        { "no Silero", true, { "--hands-free", "1.0", "--no-silero" }, {}, { "Silero model unavailable — " }, 1 },
        { "throwing worker", true, { "--throw-in-worker" },
            { R"("event":"NoSpeech","reason":"apple_live_stream_worker_panic")", R"("message":"armed=false submitted=0)" },
            { "capture_level_receipt" }, std::nullopt },
        { "Apple live off", true, { "--no-apple-live" },
            { R"("reason":"apple_live_stream_worker: No enabled recognizer: Apple live is disabled and the selected Layer 1 source is not armed.")" }, {}, 0 },
        { "archive one sample short", true, { "--archive-delta", "-1" }, {}, { "terminal archive handoff failed: terminal archive WAV length mismatch" },
            std::nullopt },
        { "no archive", true, { "--no-archive", "--archive-wait-ms", "100" }, {}, { "terminal archive handoff failed: " }, std::nullopt },
        { "consultation", false, { "--vez", "--sink-destinations", "2", "--intent", "2" },
            { "max_consultation_destination_unavailable", "agent_raw_whisper_disabled" }, {}, std::nullopt },
    };
    for (auto const& c : cases) {
        // Made anew for each case, so a record left by the case before cannot be counted.
        Replay replay;
        if (c.speech)
            replay.two_utterances();
        else
            replay.silence(3.0);
        auto result = replay.run(c.args);
        // Holds for the failing cases too: a thrown worker or a missing archive is reported in the
        // output, yet the program exits with 0 and the session is finalised.
        EXPECT_EQ(result.status, 0) << c.name << "\n" << result.err;
        EXPECT_EQ(last_line(result.out), R"({"event":"SessionFinalised","session_id":"00000000-0000-4000-8000-00000000aaaa"})") << c.name;
        for (auto const& needle : c.in_out)
            EXPECT_NE(result.out.find(needle), std::string::npos) << c.name << ": " << needle << "\n" << result.out;
        for (auto const& needle : c.in_err)
            EXPECT_GE(count(result.err, needle), 1u) << c.name << ": " << needle;
        if (c.streams) {
            EXPECT_EQ(count(replay.record(), "\"call\":\"start\""), *c.streams) << c.name;
        }
    }
}

TEST(LiveReplay, TheSealLaneCommitsTheTranscript)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    // Must replace the default script before run(), which writes it to disk. The words start at
    // 0.45 instead of 0.1, since the take opens with half a second of silence.
    replay.two_utterances();
    // Each epoch's words fall inside its own Silero utterance.
    replay.events = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.45,0.3]]},)"
                    R"({"after_end":true,"final":"hello world","segments":[["hello",0.45,0.3],["world",0.8,0.3]]},{"after_end":true,"finished":true}],)";
    auto result = replay.run({ "--hands-free", "1.0", "--seal-lane" });
    ASSERT_EQ(result.status, 0) << result.err;
    // Both epochs' words are committed by the seal state. (Whether an
    // occurrence also seals at once depends on how late Apple answered its
    // speech, which the bridge's pace decides; the unit tests pin sealing.)
    EXPECT_EQ(count(result.out, R"("event":"LedgerMutation","producer":"apple","text":"hello world")"), 2u) << result.out;
    // Compares two counts instead of fixing a number: however many finals there are, even none,
    // each must carry the full text.
    EXPECT_EQ(count(result.out, R"("event":"UtteranceFinal")"), count(result.out, R"("event":"UtteranceFinal","text":"hello world")"));
    EXPECT_NE(result.err.find("acoustic admission calibration sealed for session"), std::string::npos);
    // The session receipt carries the capture's conservation.
    EXPECT_EQ(count(result.out, " windows_admitted=0 windows_coalesced=0 windows_unresolved=0 "), 1u) << result.out;
    // One observation for each of the two epochs. The spaces around the needle keep "=2" from also
    // matching a longer number such as 20.
    EXPECT_EQ(count(result.out, " observations_delivered=2 "), 1u) << result.out;
    // Speech integrity is reported while the take is spoken, numbered from 1.
    EXPECT_EQ(count(result.out, R"("event":"IntegrityReport","pending":0,"sequence":1,)"), 1u) << result.out;
}

TEST(LiveReplay, TheControllersBusCarriesTheCommittedTake)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.two_utterances();
    replay.events = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.45,0.3]]},)"
                    R"({"after_end":true,"final":"hello world","segments":[["hello",0.45,0.3],["world",0.8,0.3]]},{"after_end":true,"finished":true}],)";
    auto const bus_path = replay.path("bus") / "bus.jsonl";
    // The bus gets a folder of its own, made here before the program opens the file.
    fs::create_directories(bus_path.parent_path());
    auto result = replay.run({ "--hands-free", "1.0", "--seal-lane", "--bus", bus_path.string() });
    ASSERT_EQ(result.status, 0) << result.err;
    // With --bus the last line is the committed text and not the finalised event, unlike in the
    // other tests.
    auto const committed_line = last_line(result.out);
    // With exceptions off a bad line gives a discarded value, which is not an object, so the
    // assertion below fails and prints the line instead of the parser throwing.
    auto const committed = nlohmann::json::parse(committed_line, nullptr, false);
    ASSERT_TRUE(committed.is_object() && committed.contains("committed")) << committed_line;
    ASSERT_FALSE(committed.at("committed").get<std::string>().empty()) << result.out;
    EXPECT_NE(result.out.find(R"({"cursor":{"session_id":"00000000-0000-4000-8000-00000000aaaa","capture_epoch":1,)"), std::string::npos);
    EXPECT_NE(result.out.find(R"({"delta":")"), std::string::npos);

    // The rows read back from the bus.
    auto rows = palavo::presentation::BusRows::open(bus_path);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::optional<nlohmann::json> last_evidence;
    std::optional<nlohmann::json> ended;
    // Each read has three outcomes: an error fails the test, an empty optional is the end of the
    // bus, and otherwise there is a row.
    for (;;) {
        auto row = rows->next();
        ASSERT_TRUE(row) << row.error().to_string();
        if (!*row)
            break;
        // Goes through text to get a plain nlohmann::json, whatever type the row has.
        auto value = nlohmann::json::parse((**row).dump());
        // Later evidence replaces earlier, so after the loop this is the last state of the
        // transcript, the one that has to equal the committed text.
        if (value.value("schema", "") == "palavo.transcript-evidence.v1")
            last_evidence = value;
        if (value.value("status", "") == "session_ended")
            ended = value;
    }
    // Fatal, as the next line dereferences it: a bus without any evidence row must stop here.
    ASSERT_TRUE(last_evidence);
    EXPECT_EQ(last_evidence->at("rendered_text"), committed.at("committed"));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->at("phase"), "formatted");
}

// The local Whisper lane for real: a tiny bundle of random weights decodes
// the take's window in process (its words are noise), and the take still ends
// with every frontier of the ledger closed.
TEST(LiveReplay, ARandomWeightWhisperBundleRefinesInProcessAndEveryFrontierCloses)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.two_utterances();
    auto const bundle = replay.path("bundle").string();
    // The bundle is made on the spot, so the test needs no model download. Its weights are random,
    // which is why the checks below look at receipts and frontiers and not at words.
    auto generated = palavo::testing::run_process({ (palavo::testing::binary_dir() / "bin" / "palavo-whisper-bundle-gen").string(), "--out", bundle,
        "--preset", "tiny", "--dtype", "f16", "--timestamps", "--alignment-heads", "2", "0", "3", "1", "3", "3" });
    ASSERT_EQ(generated.status, 0) << generated.err;
    auto result = replay.run({ "--hands-free", "1.0", "--seal-lane", "--whisper-bundle", bundle });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("Local Whisper tail-patch armed on Apple progressive path"), std::string::npos) << result.err;
    EXPECT_GE(count(result.err, "receipt=accepted"), 1u) << result.err;
    // Exactly one such line, with the count at zero: a frontier left open would print another
    // number and make this count 0.
    EXPECT_EQ(count(result.err, "frontiers_open=0"), 1u) << result.err;
    EXPECT_EQ(count(result.out, R"("event":"SessionFinalised")"), 1u) << result.out;
}

TEST(LiveReplay, TheDirectTranscriptEndsAtTheRecognizerError)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.two_utterances();
    // The error comes after the partial at 0.3 and before the end of the audio, so the script's
    // final text must never be delivered.
    replay.events = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
                    R"({"after_audio":0.6,"error":{"domain":"kAFAssistantErrorDomain","code":1110,"description":"No speech detected"}},)"
                    R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}],)";
    auto result = replay.run({ "--no-seal-ledger" });
    ASSERT_EQ(result.status, 0) << result.err;
    // The partial seen before the error is still delivered, once, and marked as not final.
    EXPECT_EQ(count(result.out, R"("event":"DirectTranscript","final":false,"text":"hello")"), 1u) << result.out;
    // The bridge ends its stream at the error, so the worker's next write fails too.
    EXPECT_EQ(count(result.out, R"("event":"NoSpeech","reason":"runtime_error: stream: No speech detected)"), 1u) << result.out;
    EXPECT_EQ(count(result.out, R"("event":"DirectTranscriptEnd")"), 1u) << result.out;
    // The full phrase exists only in the scripted final, so finding it would mean that the
    // transcript ran on past the error.
    EXPECT_EQ(count(result.out, "hello world"), 0u) << result.out;
}

TEST(LiveReplay, ASessionsFileLeavesTheTakeWithoutItsArtefacts)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.silence(1.0);
    fs::create_directories(replay.path("data"));
    // A plain file stands where the sessions folder belongs, so no folder can be made under that
    // name. The data folder has to exist before this write.
    palavo::testing::write_file(replay.path("data") / "sessions", "not a folder");
    auto result = replay.run({});
    EXPECT_EQ(result.status, 0) << result.err;
    // The loss of the artefacts is reported on stderr only; the exit status stays 0 and the take
    // is finalised as usual.
    EXPECT_NE(result.err.find("unavailable kind="), std::string::npos) << result.err;
    EXPECT_EQ(last_line(result.out), R"({"event":"SessionFinalised","session_id":"00000000-0000-4000-8000-00000000aaaa"})");
}

} // namespace

// The cloud lane of a replay against a gateway on loopback: the take streams
// to it at capture pace, each closed utterance commits it, the answers come
// back as cloud_live decisions of the seal state, and the key stays out of
// every line.
TEST(LiveReplay, TheCloudLaneStreamsToALoopbackGateway)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    using palavo::testing::WebSocketScript;
    using Action = WebSocketScript::Action;
    palavo::testing::LoopbackHttpServer server;
    // Called for each message the lane sends. A payload that is not a JSON object gets an empty
    // type and therefore no answer, and so does a "chunk".
    auto script = std::make_shared<WebSocketScript>([](WebSocketScript::Message const& message, std::size_t) {
        auto parsed = nlohmann::json::parse(message.payload, nullptr, false);
        auto const type = parsed.is_object() ? parsed.value("type", "") : "";
        auto const id = parsed.is_object() ? parsed.value("commit_id", "") : "";
        std::vector<Action> actions;
        // The answer repeats the commit id it was sent, which ties the text to its utterance. A
        // flush without an id is left unanswered.
        if ((type == "flush" || type == "end") && !id.empty())
            actions.push_back(Action::text(R"({"type":"transcript.final","text":"hello world","commit_id":")" + id + "\"}"));
        // Added after the final, so that an "end" which also carries a commit id gets its text
        // before the stream is closed off.
        if (type == "end")
            actions.push_back(Action::text(R"({"type":"end"})"));
        return actions;
    });
    // Queued before the run starts, so the script is in place when the lane connects.
    server.enqueue(palavo::testing::Reply::websocket_scripted(script));
    Replay replay;
    replay.two_utterances();
    replay.events = R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.45,0.3]]},)"
                    R"({"after_end":true,"final":"hello world","segments":[["hello",0.45,0.3],["world",0.8,0.3]]},{"after_end":true,"finished":true}],)";
    replay.env.push_back("STT_LIVE_API_KEY=gw-key-123456");
    // The port is asked of the running server, so the test depends on no fixed number.
    auto const url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/live";
    auto result = replay.run({ "--hands-free", "1.0", "--seal-lane", "--cloud", url, "--pace", "1" });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(last_line(result.out), R"({"event":"SessionFinalised","session_id":"00000000-0000-4000-8000-00000000aaaa"})");
    EXPECT_EQ(count(result.err, "layer1_lane_outcome refiner=cloud_session"), 1u) << result.err;
    EXPECT_EQ(count(result.err, "apple_fusion_session_receipt cloud_live=true"), 1u) << result.err;
    EXPECT_EQ(count(result.err, "cloud_live_take "), 1u) << result.err;
    // Searches stdout and stderr together: the key reaches the program through its environment and
    // may not appear in any output.
    EXPECT_EQ(count(result.out + result.err, "gw-key-123456"), 0u);
    // A loaded machine may stall the lane past its queue: a refused push
    // drops its samples, eight in a row degrade the lane, and the take still
    // finalises. Otherwise the gateway heard all of it.
    if (count(result.out, "layer1_lane_degraded") > 0 || count(result.err, " overflow_refusals=0 ") == 0)
        return;
    // Reached only if the lane refused nothing and did not degrade; the checks above hold in
    // either case, the exact totals below only here.
    std::size_t received = 0;
    std::size_t flushes = 0;
    for (auto const& m : script->messages()) {
        auto parsed = nlohmann::json::parse(m.payload, nullptr, false);
        auto const type = parsed.is_object() ? parsed.value("type", "") : "";
        // Audio comes as base64 of 16-bit samples, so the decoded size is halved: 3200 bytes are
        // 1600 samples.
        if (type == "chunk")
            received += palavo::base64_decode(parsed["audio_base64"].get<std::string>())->size() / 2;
        // The comparison adds 1 for a flush and 0 for anything else.
        flushes += type == "flush";
    }
    // An equality, unlike the recogniser's upper bound in the first test: the cloud lane gets the
    // silences as well, so each sample of the take must arrive, and none twice.
    EXPECT_EQ(received, replay.take_samples);
    EXPECT_GE(flushes, 1u);
    EXPECT_GE(count(result.out, R"("producer":"cloud_live")"), 1u) << result.out;
    EXPECT_EQ(count(result.out, "layer1_finals_not_admitted"), 0u) << result.out;
}
