// The program as its parent sees it: one request in, JSON lines out.
#include <palavo/testing/testing.h>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_program.h"

namespace palavo::stt_bridge {
namespace {

using namespace tests;

// A request the bridge cannot serve is still answered: the failure stands in the JSON line, and
// the exit status stays 0, so a parent has to read "ok" and not the status.
TEST(BridgeProgram, UnknownCommandGetsOneErrorLineAndExitZero)
{
    auto result = run_process({ bridge() }, "{\"protocol_version\":1,\"command\":\"nope\",\"locale\":\"pl-PL\",\"allow_download\":false}\n");
    EXPECT_EQ(result.status, 0);
    auto answer = only_line(result.out);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["error"], "unsupported_command: nope");
    EXPECT_EQ(answer["text"], "");
    EXPECT_EQ(answer["segments"], json::array());
    // The permission state is reported even when nothing was recognised, while the locale fields,
    // which only mean something after a lookup, are left out rather than sent as null.
    EXPECT_TRUE(answer.contains("speech_auth"));
    EXPECT_FALSE(answer.contains("locale_supported"));
}

TEST(BridgeProgram, MalformedEmptyAndOverlongRequests)
{
    struct Case {
        std::string input;
        // Only the start is compared, because a decode failure goes on with the parser's reason
        // and the payload.
        std::string error_prefix;
    };
    // 70000 letters alone pass the 65536-byte limit, so the reader has to give up on the line
    // before any decoding of its fields.
    std::string overlong = "{\"protocol_version\":1,\"command\":\"probe\",\"locale\":\"" + std::string(70000, 'x') + "\"}\n";
    // The cases also fix the order of the checks. Command names are matched by case, so "Probe" is
    // unknown; an empty audio path is reported before the missing deadline policy, and a forced
    // backend is looked at only once both are present.
    Case const cases[] = {
        { "{not json}\n", "invalid_input: decode failed: " },
        { "\n", "invalid_input: empty stdin" },
        { "", "invalid_input: empty stdin" },
        { overlong, "invalid_input: decode failed: the request line is longer than 65536 bytes" },
        { "{\"protocol_version\":1,\"command\":\"Probe\",\"locale\":\"pl-PL\",\"allow_download\":false}\n", "unsupported_command: Probe" },
        { "{\"protocol_version\":1,\"command\":\"transcribe\",\"locale\":\"en-US\",\"allow_download\":false,\"audio_path\":\"\"}\n",
            "missing_audio_path" },
        { "{\"protocol_version\":1,\"command\":\"transcribe\",\"locale\":\"en-US\",\"allow_download\":false,\"audio_path\":\"/x.wav\"}\n",
            "runtime_error: transcribe requires deadline_policy" },
        { "{\"protocol_version\":1,\"command\":\"transcribe\",\"locale\":\"en-US\",\"allow_download\":false,\"audio_path\":\"/x.wav\","
          "\"deadline_policy\":\"whole_file\",\"backend\":\"sf_speech_recognizer\"}\n",
            "invalid_input: unsupported forced backend: sf_speech_recognizer" },
        { "{\"protocol_version\":1,\"command\":\"transcribe\",\"locale\":\"en-US\",\"allow_download\":false,\"audio_path\":\"/x.wav\","
          "\"deadline_policy\":\"whole_file\",\"backend\":\"dictation_transcriber\"}\n",
            "runtime_error: dictation_transcriber_unavailable: lane unarmed or locale assets not installed" },
    };
    for (auto const& c : cases) {
        // The dictation variable is set for the child here, so a value in the environment of
        // whoever runs the tests cannot arm the lane and change the last answer.
        auto result = run_process({ bridge() }, c.input, { "PALAVO_APPLE_DICTATION_TRANSCRIBER=" });
        EXPECT_EQ(result.status, 0);
        auto answer = only_line(result.out);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_prefix)) << answer.dump();
    }
}

TEST(BridgeProgram, LargestValidRequestFitsTheLineLimit)
{
    // The path and the strings below make a line of roughly 24,600 bytes: 4,001 for the path and
    // 100 times 200 letters with their indexes. That is far over 4096 and well under 65536.
    json request = { { "protocol_version", 1 }, { "command", "nope" }, { "locale", "en-US" }, { "allow_download", false },
        { "audio_path", "/" + std::string(4000, 'p') } };
    // The key does not exist at first; push_back turns the null it finds there into an array. The
    // index keeps the strings distinct after the letters repeat at 26.
    for (int i = 0; i < 100; ++i)
        request["contextual_strings"].push_back(std::string(200, char('a' + i % 26)) + std::to_string(i));
    auto line = request.dump() + "\n";
    ASSERT_GT(line.size(), 4096u);
    auto answer = only_line(run_process({ bridge() }, line).out);
    // The command is read out of the same object as the long fields, so this answer shows that the
    // whole line arrived and was parsed.
    EXPECT_EQ(answer["error"], "unsupported_command: nope");
}

TEST(BridgeProgram, ProbeWordsReportWhatPocketSphinxServes)
{
    // With words on the command line the request is built from them and not from standard input:
    // command, then locale. The third word has no effect.
    auto english = only_line(run_process({ bridge(), "probe", "en-US", "third" }).out);
    EXPECT_EQ(english["ok"], true);
    EXPECT_EQ(english["locale_supported"], true);
    EXPECT_EQ(english["locale_installed"], true);
    EXPECT_EQ(english["backend"], "sf_speech_recognizer");

    // Without a locale word the request falls back to pl-PL. A locale nobody serves is a valid
    // finding for a probe, so "ok" stays true and only the backend is absent.
    auto polish = only_line(run_process({ bridge(), "probe" }).out);
    EXPECT_EQ(polish["ok"], true);
    EXPECT_EQ(polish["locale_supported"], false);
    EXPECT_EQ(polish["locale_installed"], false);
    EXPECT_FALSE(polish.contains("backend"));
}

TEST(BridgeProgram, SelfTestsPass)
{
    auto file = run_process({ bridge(), "--file-result-self-test" });
    EXPECT_EQ(file.status, 0);
    // The verdict is looked for on standard error; standard output is kept for JSON answers.
    EXPECT_NE(file.err.find("file_result_self_test PASS"), std::string::npos);
}

TEST(BridgeProgram, DisclaimRespawnFallsBackWithAWarning)
{
    // The warning must go to standard error alone: only_line below would fail if it were mixed
    // into the answer.
    auto result = run_process({ bridge(), "nope" }, "", { "PALAVO_BRIDGE_DISCLAIM=1" });
    EXPECT_NE(result.err.find("bridge_warning: setdisclaim symbol unavailable; staying terminal-responsible"), std::string::npos);
    EXPECT_EQ(only_line(result.out)["error"], "unsupported_command: nope");

    // Two ways to stay quiet: a value other than "1", and the second variable saying that the
    // respawn has already happened, which is set together with the first.
    for (auto const* env : { "PALAVO_BRIDGE_DISCLAIM=true", "PALAVO_BRIDGE_DISCLAIMED=1" }) {
        auto quiet = run_process({ bridge(), "nope" }, "", { "PALAVO_BRIDGE_DISCLAIM=1", env });
        // For "true" the run above does not count. It also carried the value "1" for the same
        // variable, so the program is run again with "true" alone.
        if (std::string(env) == "PALAVO_BRIDGE_DISCLAIM=true")
            quiet = run_process({ bridge(), "nope" }, "", { env });
        EXPECT_EQ(quiet.err.find("bridge_warning"), std::string::npos) << env;
    }
}

TEST(BridgeProgram, PhraseRestartSelfTestReadsTheFixture)
{
    // The fixture is found relative to the working directory, hence the cd. The quotes keep a path
    // with spaces whole, and exec replaces the shell, so the status checked is the bridge's own.
    auto command = std::string("cd '") + PALAVO_SOURCE_DIR + "' && exec '" + bridge() + "' --phrase-restart-self-test";
    auto result = run_process({ "/bin/sh", "-c", command });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("phrase_restart_self_test PASS"), std::string::npos) << result.err;

    // An empty directory has no fixture. The self-test then exits with 2, unlike a failed request,
    // which exits with 0.
    palavo::testing::TempDir empty;
    auto missing = run_process({ "/bin/sh", "-c", "cd '" + empty.path().string() + "' && exec '" + bridge() + "' --phrase-restart-self-test" });
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("phrase_restart_self_test fixture_error="), std::string::npos);
}


// Opening a FIFO for reading normally waits for a writer, and there is none here, so the path must
// be refused before such an open or the run would hang.
TEST(BridgeProgram, FileCommandsRefuseFifosAndPathsWithNul)
{
    palavo::testing::TempDir dir;
    auto fifo = dir / "take.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto real = dir / "real.wav";
    // The length is passed because the literal contains NUL bytes; without it the string would end
    // at the first one. The file must exist, so that a name cut at its NUL would find something to
    // open.
    palavo::testing::write_file(real, std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44));
    struct Case {
        std::string path;
        std::string why;
    };
    Case const paths[] = {
        { fifo.string(), fifo.string() + " is not a regular file" },
        // Only the whole name may be opened, never the file before the NUL.
        { real.string() + std::string("\0.txt", 5), "audio path contains a NUL byte" },
    };
    json const commands[] = {
        { { "command", "transcribe" }, { "deadline_policy", "whole_file" } },
        { { "command", "transcribe" }, { "deadline_policy", "live_final" } },
        { { "command", "transcribe_live" } },
        { { "command", "transcribe_vocabulary_lab" } },
    };
    for (auto const& p : paths) {
        // Each request is copied, since the shared entry is constant and gets the path merged in.
        // In the dumped JSON the NUL is written as an escape, so it survives the trip to the
        // bridge.
        for (auto request : commands) {
            request.update({ { "protocol_version", 1 }, { "locale", "en-US" }, { "allow_download", false }, { "audio_path", p.path } });
            auto result = run_process({ bridge() }, request.dump() + "\n", { "PALAVO_APPLE_DICTATION_TRANSCRIBER=" });
            auto answer = only_line(result.out);
            EXPECT_EQ(answer["ok"], false);
            // The commands may put their own words around the reason, so it is searched for
            // anywhere in the error.
            EXPECT_NE(answer["error"].get<std::string>().find(p.why), std::string::npos) << answer.dump();
        }
    }
}

TEST(BridgeProgram, ScriptedPlatformDrivesPermissionAnswers)
{
    palavo::testing::TempDir dir;
    palavo::testing::write_file(dir / "script.json", R"({"authorization":"denied","classic":{"locales":["en-US"]}})");
    std::vector<std::string> env { "PALAVO_STT_BRIDGE_SCRIPT=" + (dir / "script.json").string() };
    // The permission check comes before the audio path check.
    auto lab = only_line(run_process({ bridge() },
        "{\"protocol_version\":1,\"command\":\"transcribe_vocabulary_lab\",\"locale\":\"en-US\",\"allow_download\":false}\n", env)
                             .out);
    EXPECT_EQ(lab["error"], "runtime_error: lab: Speech Recognition grant required");
    EXPECT_EQ(lab["speech_auth"], "denied");
    // The text names both the state after asking and, in brackets, the one before it. The script
    // gives no new state, so both are "denied".
    auto auth = only_line(run_process({ bridge(), "request_auth" }, "", env).out);
    EXPECT_EQ(auth["ok"], false);
    EXPECT_EQ(auth["error"], "speech_auth_denied (was denied)");
    // only_line also shows that no "ready" event was written before the refusal.
    auto stream = only_line(run_process({ bridge(), "stream", "en-US" }, "{\"rate\":16000,\"channels\":1}\n", env).out);
    EXPECT_TRUE(stream["error"].get<std::string>().starts_with("runtime_error: speech_auth_denied: ")) << stream.dump();

    palavo::testing::write_file(dir / "broken.json", "{");
    // A script that cannot be loaded is reported through the usual answer line, even for a probe.
    auto broken = only_line(run_process({ bridge(), "probe" }, "", { "PALAVO_STT_BRIDGE_SCRIPT=" + (dir / "broken.json").string() }).out);
    EXPECT_EQ(broken["ok"], false);
    EXPECT_TRUE(broken["error"].get<std::string>().starts_with("runtime_error: speech platform script")) << broken.dump();
}

TEST(BridgeProgram, MalformedScriptsAreAnsweredWithAnError)
{
    palavo::testing::TempDir dir;
    struct Case {
        char const* script;
        std::vector<std::string> words;
        char const* problem;
    };
    // Each script has one value of the wrong type, and the message must name its exact place, with
    // indexes such as tasks[0][0]. Analyzer events are checked even for a probe.
    Case const cases[] = {
        { R"({"speech_transcriber":{"supported":[1]}})", { "probe", "en-US" }, R"("speech_transcriber.supported" must be an array of strings)" },
        { R"({"classic":{"locales":["en-US"]},"events":[{"partial":5}]})", { "stream", "en-US" }, R"("events[0].partial" must be a string)" },
        { R"({"classic":{"locales":["en-US"]},"tasks":[[{"final":"a","segments":[["a","x",1]]}]]})", { "stream", "en-US" },
            R"("tasks[0][0].segments" must be an array of [text, timestamp, duration, confidence?])" },
        { R"({"analyzer_events":[{"final":[[1]]}]})", { "probe" }, R"("analyzer_events[0].final" must be an array of [text] or [text, start, end] runs)" },
        { R"({"dictation_transcriber":{"reserve":"yes"}})", { "probe" }, R"("dictation_transcriber.reserve" must be true or false)" },
        { R"({"authorization":[]})", { "request_auth" }, R"("authorization" must be a string or an integer)" },
    };
    for (auto const& c : cases) {
        auto path = dir / "script.json";
        palavo::testing::write_file(path, c.script);
        std::vector<std::string> argv { bridge() };
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // The line on standard input is the header for the stream cases; the other commands are
        // handed it as well.
        auto result = run_process(argv, "{\"rate\":16000,\"channels\":1}\n", { "PALAVO_STT_BRIDGE_SCRIPT=" + path.string() });
        EXPECT_EQ(result.status, 0) << c.script;
        auto answer = only_line(result.out);
        EXPECT_EQ(answer["ok"], false);
        // Compared in full, so the path of the script and the place of the mistake both have to be
        // there.
        EXPECT_EQ(answer["error"], "runtime_error: speech platform script " + path.string() + ": " + c.problem);
    }
}

} // namespace
} // namespace palavo::stt_bridge
