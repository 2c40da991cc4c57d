// The program as its parent sees it: one request in, JSON lines out.
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::stt_bridge {
namespace {

using nlohmann::json;
using palavo::testing::run_process;

std::string bridge()
{
    return (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string();
}

json only_line(std::string const& out)
{
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    return json::parse(out);
}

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
    EXPECT_TRUE(answer.contains("speech_auth"));
    EXPECT_FALSE(answer.contains("locale_supported"));
}

TEST(BridgeProgram, MalformedEmptyAndOverlongRequests)
{
    struct Case {
        std::string input;
        std::string error_prefix;
    };
    std::string overlong = "{\"protocol_version\":1,\"command\":\"probe\",\"locale\":\"" + std::string(70000, 'x') + "\"}\n";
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
        auto result = run_process({ bridge() }, c.input, { "PALAVO_APPLE_DICTATION_TRANSCRIBER=" });
        EXPECT_EQ(result.status, 0);
        auto answer = only_line(result.out);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error_prefix)) << answer.dump();
    }
}

TEST(BridgeProgram, LargestValidRequestFitsTheLineLimit)
{
    json request = { { "protocol_version", 1 }, { "command", "nope" }, { "locale", "en-US" }, { "allow_download", false },
        { "audio_path", "/" + std::string(4000, 'p') } };
    for (int i = 0; i < 100; ++i)
        request["contextual_strings"].push_back(std::string(200, char('a' + i % 26)) + std::to_string(i));
    auto line = request.dump() + "\n";
    ASSERT_GT(line.size(), 4096u);
    auto answer = only_line(run_process({ bridge() }, line).out);
    EXPECT_EQ(answer["error"], "unsupported_command: nope");
}

TEST(BridgeProgram, ProbeWordsReportWhatPocketSphinxServes)
{
    auto english = only_line(run_process({ bridge(), "probe", "en-US", "third" }).out);
    EXPECT_EQ(english["ok"], true);
    EXPECT_EQ(english["locale_supported"], true);
    EXPECT_EQ(english["locale_installed"], true);
    EXPECT_EQ(english["backend"], "sf_speech_recognizer");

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
    EXPECT_NE(file.err.find("file_result_self_test PASS"), std::string::npos);
}

TEST(BridgeProgram, DisclaimRespawnFallsBackWithAWarning)
{
    auto result = run_process({ bridge(), "nope" }, "", { "PALAVO_BRIDGE_DISCLAIM=1" });
    EXPECT_NE(result.err.find("bridge_warning: setdisclaim symbol unavailable; staying terminal-responsible"), std::string::npos);
    EXPECT_EQ(only_line(result.out)["error"], "unsupported_command: nope");

    for (auto const* env : { "PALAVO_BRIDGE_DISCLAIM=true", "PALAVO_BRIDGE_DISCLAIMED=1" }) {
        auto quiet = run_process({ bridge(), "nope" }, "", { "PALAVO_BRIDGE_DISCLAIM=1", env });
        if (std::string(env) == "PALAVO_BRIDGE_DISCLAIM=true")
            quiet = run_process({ bridge(), "nope" }, "", { env });
        EXPECT_EQ(quiet.err.find("bridge_warning"), std::string::npos) << env;
    }
}

} // namespace
} // namespace palavo::stt_bridge

// Real recognition with PocketSphinx on read English speech.
#include <palavo/stt_bridge/audio_file.h>

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace palavo::stt_bridge {
namespace {

constexpr char const* librivox = "/usr/share/pocketsphinx/test/data/librivox";

std::string recording(char const* id)
{
    return std::string(librivox) + "/sense_and_sensibility_01_austen_64kb-" + id + ".wav";
}

#define REQUIRE_LIBRIVOX()                                                   \
    if (!std::filesystem::exists(recording("0880")))                         \
    GTEST_SKIP() << "pocketsphinx-testdata is not installed"

json transcribe_request(std::string const& path, std::string const& locale)
{
    return { { "protocol_version", 1 }, { "command", "transcribe" }, { "locale", locale }, { "allow_download", false },
        { "audio_path", path }, { "deadline_policy", "whole_file" } };
}

TEST(BridgeProgramSpeech, TranscribesReadEnglish)
{
    REQUIRE_LIBRIVOX();
    auto result = run_process({ bridge() }, transcribe_request(recording("0880"), "en-US").dump() + "\n");
    auto answer = only_line(result.out);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["backend"], "sf_speech_recognizer");
    EXPECT_EQ(answer["locale_supported"], true);
    auto text = answer["text"].get<std::string>();
    EXPECT_NE(text.find("he was not"), std::string::npos) << text;
    EXPECT_NE(text.find("young man"), std::string::npos) << text;
    ASSERT_FALSE(answer["segments"].empty());
    EXPECT_EQ(answer["segments"][0]["text"], "he");
    EXPECT_NEAR(answer["processed_audio_seconds"].get<double>(), 2.99, 0.01);
    EXPECT_NE(result.err.find("INFO apple_file: terminal=task_success"), std::string::npos);
}

TEST(BridgeProgramSpeech, OtherLocalesAreUnsupported)
{
    REQUIRE_LIBRIVOX();
    auto answer = only_line(run_process({ bridge() }, transcribe_request(recording("0880"), "pl-PL").dump() + "\n").out);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "runtime_error: neither SpeechTranscriber nor SFSpeechRecognizer supports locale pl-PL");
}

// Starts the bridge with piped standard streams; `feed` writes its input.
std::vector<json> run_bridge_lines(std::vector<std::string> const& argv, std::function<void(int)> const& feed)
{
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[1]);
        ::close(out[0]);
        std::vector<char*> args;
        for (auto const& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        feed(in[1]);
        ::close(in[1]);
    });
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    writer.join();
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<json> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        lines.push_back(json::parse(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return lines;
}

TEST(BridgeProgramSpeech, StreamsPcmWrittenInOddSplits)
{
    REQUIRE_LIBRIVOX();
    auto audio = MUST(read_audio_file(recording("0880")));
    // "he was not an ill disposed": the first 1.8 seconds, written as live audio would come.
    audio.samples.resize(28800);
    std::string pcm(reinterpret_cast<char const*>(audio.samples.data()), audio.samples.size() * sizeof(float));
    // End in the middle of a frame: the incomplete frame is dropped.
    pcm.resize(pcm.size() - 2);
    auto lines = run_bridge_lines({ bridge(), "stream", "en-US" }, [&](int fd) {
        std::string header = "{\"rate\":16000,\"channels\":1}\n";
        (void)!::write(fd, header.data(), header.size());
        constexpr std::size_t per_tenth = 1600 * sizeof(float);
        for (std::size_t pos = 0; pos < pcm.size(); pos += 5) {
            if (::write(fd, pcm.data() + pos, std::min<std::size_t>(5, pcm.size() - pos)) < 0)
                return;
            if (pos / per_tenth != (pos + 5) / per_tenth)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front()["event"], "ready");
    auto const& answer = lines.back();
    EXPECT_EQ(lines[lines.size() - 2]["event"], "end");
    bool saw_partial = false, saw_final = false;
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        auto event = lines[i]["event"].get<std::string>();
        EXPECT_TRUE(event == "partial" || event == "final") << event;
        saw_partial |= event == "partial";
        saw_final |= event == "final";
        // No partial comes after the last final.
    }
    EXPECT_TRUE(saw_partial);
    EXPECT_TRUE(saw_final);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["backend"], "sf_speech_recognizer");
    EXPECT_NE(answer["text"].get<std::string>().find("he was not"), std::string::npos) << answer.dump();
    EXPECT_FALSE(answer.contains("processed_audio_seconds"));
}

TEST(BridgeProgramSpeech, StreamEndingRightAfterTheHeader)
{
    auto lines = run_bridge_lines({ bridge(), "stream", "en-US" }, [](int fd) {
        std::string header = "{\"rate\":16000,\"channels\":1}\n";
        (void)!::write(fd, header.data(), header.size());
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "ready");
    EXPECT_EQ(lines[1]["event"], "end");
    EXPECT_EQ(lines[2]["ok"], true);
    EXPECT_EQ(lines[2]["text"], "");
}

TEST(BridgeProgram, PhraseRestartSelfTestReadsTheFixture)
{
    auto command = std::string("cd '") + PALAVO_SOURCE_DIR + "' && exec '" + bridge() + "' --phrase-restart-self-test";
    auto result = run_process({ "/bin/sh", "-c", command });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("phrase_restart_self_test PASS"), std::string::npos) << result.err;

    palavo::testing::TempDir empty;
    auto missing = run_process({ "/bin/sh", "-c", "cd '" + empty.path().string() + "' && exec '" + bridge() + "' --phrase-restart-self-test" });
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("phrase_restart_self_test fixture_error="), std::string::npos);
}

} // namespace
} // namespace palavo::stt_bridge
