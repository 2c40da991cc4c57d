// live_replay end to end: real Silero, the bridge program on its scripted
// platform, espeak-ng speech and sox silences.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using palavo::testing::TempDir;

std::size_t count(std::string const& text, std::string_view needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

bool have_tools() { return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0; }

void run_shell(std::string const& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct Replay {
    TempDir dir;
    std::string take;
    std::size_t take_samples { 0 };

    fs::path path(std::string const& name) const { return dir.path() / name; }

    // Two utterances 2 s apart (16 kHz mono), or digital silence.
    void two_utterances()
    {
        auto const d = dir.path().string();
        run_shell("cd '" + d + "' && espeak-ng -v en-us -w u1.wav 'hello world this is a test' && espeak-ng -v en-us -w u2.wav 'second utterance here'"
            " && sox u1.wav -r 16000 -c 1 -b 16 a.wav && sox u2.wav -r 16000 -c 1 -b 16 b.wav"
            " && sox -n -r 16000 -c 1 -b 16 s05.wav trim 0 0.5 && sox -n -r 16000 -c 1 -b 16 s2.wav trim 0 2"
            " && sox s05.wav a.wav s2.wav b.wav s2.wav take.wav");
        take = (dir.path() / "take.wav").string();
        take_samples = (fs::file_size(take) - 44) / 2;
    }
    void silence(double seconds)
    {
        run_shell("sox -n -r 16000 -c 1 -b 16 '" + (dir.path() / "take.wav").string() + "' trim 0 " + std::to_string(seconds));
        take = (dir.path() / "take.wav").string();
    }

    palavo::testing::ProcessResult run(std::vector<std::string> args) const
    {
        palavo::testing::write_file(dir.path() / "script.json",
            R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},)"
            R"("events":[{"after_audio":0.3,"partial":"hello","segments":[["hello",0.1,0.3]]},)"
            R"({"after_end":true,"final":"hello world","segments":[["hello",0.1,0.3],["world",0.5,0.3]]},{"after_end":true,"finished":true}],)"
            R"("record":")" + (dir.path() / "record.jsonl").string() + "\"}");
        std::vector<std::string> argv { (palavo::testing::binary_dir() / "bin" / "live_replay").string(), take, "--locale", "en-US" };
        argv.insert(argv.end(), args.begin(), args.end());
        return palavo::testing::run_process(argv, {},
            { "HOME=" + dir.path().string(), "PALAVO_DATA_DIR=" + (dir.path() / "data").string(),
                "PALAVO_APPLE_STT_BRIDGE=" + (palavo::testing::binary_dir() / "bin" / "palavo-stt-bridge").string(),
                "PALAVO_STT_BRIDGE_SCRIPT=" + (dir.path() / "script.json").string(), "PALAVO_APPLE_STT_LOCALE=en-US" });
    }
    std::string record() const { return fs::exists(path("record.jsonl")) ? palavo::testing::read_file(path("record.jsonl")) : ""; }
};

std::string last_line(std::string const& out)
{
    auto trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

std::uint64_t frames_recorded(std::string const& record)
{
    std::uint64_t total = 0;
    for (auto at = record.find("\"frames\":"); at != std::string::npos; at = record.find("\"frames\":", at + 1))
        total += std::stoull(record.substr(at + 9));
    return total;
}

TEST(LiveReplay, TwoUtterancesAreTwoEpochsAndNoAudioIsSentTwice)
{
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
    EXPECT_LE(frames_recorded(record), replay.take_samples);
    EXPECT_NE(result.out.find("\"event\":\"Preview\""), std::string::npos);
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
        std::optional<std::size_t> streams;
    };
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
        Replay replay;
        if (c.speech)
            replay.two_utterances();
        else
            replay.silence(3.0);
        auto result = replay.run(c.args);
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

TEST(LiveReplay, ASessionsFileLeavesTheTakeWithoutItsArtefacts)
{
    if (!have_tools())
        GTEST_SKIP() << "espeak-ng and sox are needed";
    Replay replay;
    replay.silence(1.0);
    fs::create_directories(replay.path("data"));
    palavo::testing::write_file(replay.path("data") / "sessions", "not a folder");
    auto result = replay.run({});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("unavailable kind="), std::string::npos) << result.err;
    EXPECT_EQ(last_line(result.out), R"({"event":"SessionFinalised","session_id":"00000000-0000-4000-8000-00000000aaaa"})");
}

} // namespace
