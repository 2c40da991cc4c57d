// Real recognition with PocketSphinx on read English speech. These tests run
// alone (not beside other tests) because live decoding must keep up with the
// audio it is fed.
#include <palavo/stt_bridge/audio_file.h>
#include <palavo/testing/testing.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_program.h"

namespace palavo::stt_bridge {
namespace {

using namespace tests;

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
// Set by the reader as soon as a "final" event line has arrived.
std::atomic<bool> saw_final_event { false };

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
    {
        text.append(buffer, std::size_t(n));
        if (text.find("\"event\":\"final\"") != std::string::npos)
            saw_final_event = true;
    }
    writer.join();
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return json_lines(text);
}

TEST(BridgeProgramSpeech, StreamsPcmWrittenInOddSplits)
{
    REQUIRE_LIBRIVOX();
    auto audio = *MUST(RequestAudio::at(recording("0880"))->decoded());
    // "he was not an ill disposed young man", then a second of silence that ends the utterance.
    audio.samples.resize(audio.samples.size() + 16000, 0.0f);
    std::string pcm(reinterpret_cast<char const*>(audio.samples.data()), audio.samples.size() * sizeof(float));
    // End in the middle of a frame: the incomplete frame is dropped.
    pcm.resize(pcm.size() - 2);
    saw_final_event = false;
    auto lines = run_bridge_lines({ bridge(), "stream", "en-US" }, [&](int fd) {
        std::string header = "{\"rate\":16000,\"channels\":1}\n";
        (void)!::write(fd, header.data(), header.size());
        for (std::size_t pos = 0; pos < pcm.size(); pos += 5) {
            if (::write(fd, pcm.data() + pos, std::min<std::size_t>(5, pcm.size() - pos)) < 0)
                return;
        }
        // A live parent keeps the stream open while the recogniser works; the
        // stream settles only after its input ends, so on a busy machine wait
        // for the recogniser's final result before closing.
        for (int waited = 0; waited < 300 && !saw_final_event; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

} // namespace
} // namespace palavo::stt_bridge
