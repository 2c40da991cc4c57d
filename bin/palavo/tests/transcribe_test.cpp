// `palavo transcribe FILES` as a user runs it, with the stand-in speech bridge:
// what reaches standard output, what goes to standard error, and what is left
// on disk.
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/testing/speech_score.h>
#include <palavo/testing/testing.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_tests.h"

namespace {

using namespace palavo::cli::tests;
using ::testing::Not;

constexpr char const* ready_probe
    = R"({"ok":true,"locale_supported":true,"locale_installed":true,"backend":"sf_speech_recognizer","speech_auth":"authorized"})";

std::string fake_bridge() { return (palavo::testing::binary_dir() / "bin" / "palavo_fake_stt_bridge").string(); }

// A data folder, a temporary folder, one spoken file and the stand-in bridge.
struct SpokenFile {
    TempDir data;
    TempDir tmp;
    TempDir files;
    // The paths below are built from files and data, so both folders must stay declared above
    // them.
    fs::path speech = files / "speech.wav";
    fs::path bus = data / "state" / "transcript-events.jsonl";
    // Stays false when either tool fails. REQUIRE_SETUP looks at it and skips the test instead of
    // failing it.
    bool ready = false;

    // espeak-ng speaks into raw.wav, and sox turns that into 16 kHz mono 16-bit audio. The second
    // step does not run when the first fails.
    SpokenFile()
    {
        auto raw = (files / "raw.wav").string();
        ready = run_process({ "espeak-ng", "-v", "en-us", "-w", raw, "hello there" }).status == 0
            && run_process({ "sox", raw, "-r", "16000", "-c", "1", "-b", "16", speech.string() }).status == 0;
    }

    // The usual way to start the program: a run that takes longer than 120 seconds is ended.
    palavo::testing::ProcessResult run(std::vector<std::string> args, std::string const& reply,
        std::vector<std::string> env = {}) const
    {
        return run_wrapped({ "timeout", "120" }, std::move(args), reply, std::move(env));
    }

    // The program under `wrapper` (a command that execs its arguments).
    palavo::testing::ProcessResult run_wrapped(std::vector<std::string> wrapper, std::vector<std::string> args,
        std::string const& reply, std::vector<std::string> env = {}) const
    {
        // Both inserts go to the front, so the later one ends up first. With `timeout 120` as the
        // wrapper the command reads: timeout 120 palavo transcribe, then the test's arguments.
        args.insert(args.begin(), { palavo_program(), "transcribe" });
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        // The bus lies under the test's data folder, and TMPDIR is the test's own too, so what a
        // run leaves in either place is that run's doing.
        env.insert(env.end(), { "PALAVO_DATA_DIR=" + data.path().string(), "TMPDIR=" + tmp.path().string(),
                                  "PALAVO_APPLE_STT_BRIDGE=" + fake_bridge(), "PALAVO_APPLE_STT_LOCALE=en-US",
                                  "PALAVO_FAKE_BRIDGE_MODE=reply", std::string("PALAVO_FAKE_BRIDGE_PROBE=") + ready_probe + "\n",
                                  "PALAVO_FAKE_BRIDGE_REPLY=" + reply + "\n", "PALAVO_TRANSCRIPT_BUS_PATH=" + bus.string(),
                                  "XDG_STATE_HOME", "LOG_LEVEL", "SPDLOG_LEVEL", "COLUMNS" });
        return run_process(args, {}, env);
    }
};

// The text goes into the JSON as it stands, with no escaping. It must not hold quotes, backslashes
// or line breaks.
std::string answer(std::string const& text)
{
    return R"({"ok":true,"backend":"speech_transcriber","text":")" + text + "\"}";
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test itself, and the variable must live in the test's scope. The caller's semicolon ends the
// last statement.
#define REQUIRE_SETUP(setup)                          \
    SpokenFile setup;                                      \
    if (!setup.ready)                                 \
        GTEST_SKIP() << "espeak-ng or sox missing"

TEST(TranscribeCommand, StandardOutputCarriesOnlyTheFinalText)
{
    REQUIRE_SETUP(setup);
    struct Case {
        std::string reply;
        std::vector<std::string> flags;
        std::string out;
    };
    // Without --raw the text gets a capital, and a full stop only when it does not already end in
    // a mark: ok becomes Ok. but ok? becomes Ok? with no stop added. With --raw just the newline
    // is added.
    std::vector<Case> const cases {
        { "ok", {}, "Ok.\n" },
        { "ok?", {}, "Ok?\n" },
        { "ok…", {}, "Ok…\n" },
        { "ok", { "--raw" }, "ok\n" },
    };
    for (auto const& c : cases) {
        auto args = c.flags;
        args.insert(args.end(), { "--apple", "--no-bus", "--no-truth", setup.speech.string() });
        auto result = setup.run(args, answer(c.reply));
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, c.out) << c.reply;
        EXPECT_THAT(result.err, HasSubstr("engine=Apple/SpeechTranscriber decode_secs="));
        EXPECT_THAT(result.err, HasSubstr("transcript_authority=stt_verdict"));
        // --raw is the only flag in these cases, so empty flags mean that the light finishing is
        // on.
        EXPECT_THAT(result.err, HasSubstr(c.flags.empty() ? "light_plus=true" : "light_plus=false"));
        EXPECT_THAT(result.err, Not(HasSubstr("bus=")));
    }
    // The data folder got neither a bus nor a session reference.
    EXPECT_FALSE(fs::exists(setup.data / "sessions"));
    // The check is on the folder, not the file, so even an empty state folder left behind would
    // fail it.
    EXPECT_FALSE(fs::exists(setup.bus.parent_path()));
    // Every window folder is gone.
    for (auto const& entry : fs::directory_iterator(setup.tmp.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("palavo-apple-file-")) << entry.path();
}

TEST(TranscribeCommand, FailedFilesAreReportedAndTheRunGoesOn)
{
    REQUIRE_SETUP(setup);
    // A FIFO, a folder and a missing name are three ways for an input not to be a regular file.
    // The good file stands first and last, to show that the failures between do not stop the run.
    auto fifo = setup.files / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto folder = setup.files / "folder.wav";
    fs::create_directory(folder);
    auto result = setup.run({ "--apple", "--no-bus", "--no-truth", setup.speech.string(), "nope.wav", fifo.string(),
                                folder.string(), setup.speech.string() },
        answer("fine"));
    EXPECT_EQ(result.status, 1);
    // A blank line goes before each file but the first, failed or not. That is one newline ending
    // the first text, four separators for files 2 to 5, and then the second text.
    EXPECT_EQ(result.out, "Fine.\n\n\n\n\nFine.\n");
    EXPECT_THAT(result.err, HasSubstr("--- file 1/5: " + setup.speech.string() + " ---\n"));
    EXPECT_THAT(result.err, HasSubstr("--- file 2/5: nope.wav ---\n"));
    EXPECT_THAT(result.err, HasSubstr("FAILED nope.wav: file not found: nope.wav\n"));
    EXPECT_THAT(result.err, HasSubstr("FAILED " + fifo.string() + ": not a regular file: " + fifo.string() + "\n"));
    EXPECT_THAT(result.err, HasSubstr("FAILED " + folder.string() + ":"));
    EXPECT_THAT(result.err,
        HasSubstr("palavo: 3 of 5 files failed: nope.wav, " + fifo.string() + ", " + folder.string() + "\n"));
}

TEST(TranscribeCommand, WhisperWithoutWeightsFailsEachFileOnOneLine)
{
    REQUIRE_SETUP(setup);
    // Without --apple the run takes the Whisper engine. HF_HOME names a folder that was never
    // made, so no weights can turn up there, and the bridge's answer plays no part.
    auto result = setup.run({ "--no-bus", "--no-truth", setup.speech.string() }, answer("unused"),
        { "PALAVO_MODEL_PATH", "LOCAL_MODEL", "HF_HOME=" + (setup.tmp / "hf").string() });
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.empty());
    auto failed_at = result.err.find("FAILED " + setup.speech.string() + ": ");
    ASSERT_NE(failed_at, std::string::npos) << result.err;
    // Cut from FAILED up to the end of that line, so that the checks below hold for this one line
    // and not for text elsewhere on standard error.
    auto line = result.err.substr(failed_at, result.err.find('\n', failed_at) - failed_at);
    EXPECT_THAT(line, HasSubstr("PALAVO_MODEL_PATH"));
    // Only ways that exist here: the generator for a test bundle, no make target, no settings pane.
    EXPECT_THAT(line, HasSubstr("palavo-whisper-bundle-gen --out DIR --preset tiny-test"));
    EXPECT_THAT(line, Not(HasSubstr("make download-model")));
    EXPECT_THAT(line, Not(HasSubstr("Settings")));
    EXPECT_THAT(result.err, HasSubstr("palavo: 1 of 1 files failed: " + setup.speech.string() + "\n"));
}

TEST(TranscribeCommand, TruthCardLandsBesideTheInput)
{
    REQUIRE_SETUP(setup);
    // With --no-truth left out, the card is written. Its name is the whole input name with a
    // suffix added, so speech.wav keeps its .wav in the middle.
    auto result = setup.run({ "--apple", "--no-bus", setup.speech.string() }, answer("hello there"));
    ASSERT_EQ(result.status, 0) << result.err;
    auto card = palavo::testing::read_file(setup.files / "speech.wav.truth.json");
    EXPECT_THAT(card, HasSubstr("\"display_status\": \"CLI • Transcript\""));
    EXPECT_THAT(card, HasSubstr("\"engine\": \"apple\""));
    EXPECT_THAT(card, HasSubstr("\"engine_mode\": \"speech_transcriber\""));
}

TEST(TranscribeCommand, TruthCardOfAnInputInTheDataFolderItselfIsWritten)
{
    REQUIRE_SETUP(setup);
    // The input sits at the top of the data folder, so its card is written into the very folder
    // that the program uses for its own data.
    auto inside = setup.data / "speech.wav";
    fs::copy_file(setup.speech, inside);
    // A deadlock on the folder's lock would hang: the run is bounded.
    auto result = setup.run({ "--apple", "--no-bus", inside.string() }, answer("hello there"));
    // If `timeout` had to end the run, the status would be 124, so a hang shows up here as a
    // failure.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(setup.data / "speech.wav.truth.json"));
}

TEST(TranscribeCommand, StreamPrintsWindowsAndTheFinalTextOnlyWhenItsWordsDiffer)
{
    REQUIRE_SETUP(setup);
    // The first segment has spaces around it. They must not reach the printed line.
    std::string const reply = R"({"ok":true,"backend":"speech_transcriber","text":"hello there","segments":[)"
                              R"({"text":" hello ","start_ts":0.1,"end_ts":0.5},{"text":"there","start_ts":0.5,"end_ts":0.9}]})";
    auto polished = setup.run({ "--apple", "--no-bus", "--no-truth", "--stream", setup.speech.string() }, reply);
    EXPECT_EQ(polished.status, 0) << polished.err;
    // The finished text differs from the streamed words by its capital and full stop, so it is
    // printed once more. With --raw below, the final text equals what was streamed and the extra
    // line is left out.
    EXPECT_EQ(polished.out, "hello\nthere\n⟲ final: Hello there.\n");
    auto literal = setup.run({ "--apple", "--no-bus", "--no-truth", "--stream", "--raw", setup.speech.string() }, reply);
    EXPECT_EQ(literal.out, "hello\nthere\n");
}

// A file of many windows, each sent to the bridge as soon as the scored part
// of the file decides it: every answer lands in the file's order, and the
// bridge is asked once per window, no more.
TEST(TranscribeCommand, ManyWindowsAnswerInTheFilesOrderOncePerWindow)
{
    REQUIRE_SETUP(setup);
    REQUIRE_LIBRIVOX(all);
    std::vector<std::string> join { "sox" };
    for (auto const& recording : all)
        join.push_back(recording.path);
    auto const joined = (setup.files / "joined.wav").string();
    auto const long_file = (setup.files / "long.wav").string();
    join.push_back(joined);
    ASSERT_EQ(run_process(join).status, 0);
    // `repeat 3` plays the joined audio four times in all, and `trim` then cuts it to at most 90
    // seconds, long enough to need several windows.
    ASSERT_EQ(run_process({ "sox", joined, "-r", "16000", "-c", "1", "-b", "16", long_file, "repeat", "3", "trim", "0", "90" }).status, 0);
    auto const script = setup.tmp / "replies";
    {
        std::ofstream out(script);
        // The answers are numbered, so a swapped, lost or repeated one would show in the
        // transcript. There are more of them than the file has windows.
        for (int i = 1; i <= 64; ++i)
            out << answer("w" + std::to_string(i)) << "\n";
    }
    auto result = setup.run({ "--apple", "--raw", "--no-bus", "--no-truth", long_file }, answer("unused"),
        { "PALAVO_FAKE_BRIDGE_SCRIPT=" + script.string() });
    ASSERT_EQ(result.status, 0) << result.err;
    // The number of windows is read from the program's own log line, as it depends on the
    // recordings. The match points into result.err, which must stay unchanged while planned is in
    // use.
    std::smatch planned;
    ASSERT_TRUE(std::regex_search(result.err, planned, std::regex("INFO apple_file: windows=([0-9]+) "))) << result.err;
    int const windows = std::stoi(planned[1]);
    // With only one or two windows the order would hardly be tested.
    EXPECT_GE(windows, 4);
    std::string expected;
    // For three windows this gives w1 w2 w3, joined by single spaces.
    for (int i = 1; i <= windows; ++i)
        expected += (i > 1 ? " w" : "w") + std::to_string(i);
    EXPECT_EQ(result.out, expected + "\n");
    EXPECT_EQ(palavo::testing::read_file(script.string() + ".count"), std::to_string(windows));
}

// A 16-bit mono file is held in its own form, a float file as floats: the
// same audio sends the bridge the same window WAVs either way, a last block
// shorter than half a second included, and prints the same answer.
TEST(TranscribeCommand, ASixteenBitFileSendsTheWindowsOfItsFloats)
{
    REQUIRE_SETUP(setup);
    REQUIRE_LIBRIVOX(all);
    auto const pcm16 = (setup.files / "odd16.wav").string();
    auto const floats = (setup.files / "odd32.wav").string();
    std::vector<std::string> join { "sox" };
    for (auto const& recording : all)
        join.push_back(recording.path);
    // 61.3 seconds is 122 blocks of half a second and 0.3 seconds over, which gives the short last
    // block.
    join.insert(join.end(), { "-r", "16000", "-c", "1", "-b", "16", pcm16, "repeat", "2", "trim", "0", "61.3" });
    ASSERT_EQ(run_process(join).status, 0);
    // The float file is made from the 16-bit one, not from the recordings, so that both hold the
    // same sample values.
    ASSERT_EQ(run_process({ "sox", pcm16, "-e", "floating-point", "-b", "32", floats }).status, 0);
    // Index 0 is the 16-bit run and index 1 the float run.
    std::vector<std::string> sent[2];
    std::string printed[2];
    for (int i = 0; i < 2; ++i) {
        // Each run logs to a file of its own, or the second list would hold the first run's
        // windows too.
        auto const log = setup.tmp / fmt::format("bridge-{}.log", i);
        auto result = setup.run({ "--apple", "--raw", "--no-bus", "--no-truth", i == 0 ? pcm16 : floats }, answer("read"),
            { "PALAVO_FAKE_BRIDGE_LOG=" + log.string() });
        ASSERT_EQ(result.status, 0) << result.err;
        printed[i] = result.out;
        auto const text = palavo::testing::read_file(log);
        // Collects the rest of the line from each mark on, in the order of the log. Searching
        // again from at + 1 steps past the mark just found.
        for (auto at = text.find("wav_fnv="); at != std::string::npos; at = text.find("wav_fnv=", at + 1))
            sent[i].push_back(text.substr(at, text.find('\n', at) - at));
    }
    // Two empty lists would also be equal, so a least number of windows is asked for first. The
    // comparison then covers their number, content and order.
    EXPECT_GE(sent[0].size(), 3u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(printed[0], printed[1]);
    EXPECT_THAT(printed[0], HasSubstr("read read read"));
}

// An answer whose text says other words than its timed segments: the stream
// showed the segments, so the transcript is made from them, and the
// disagreement is reported on standard error.
TEST(TranscribeCommand, TextThatDisagreesWithItsSegmentsIsMadeFromThem)
{
    // The text has three words and the segments two. They differ in the second word as well, so
    // the output shows which of the two was used.
    REQUIRE_SETUP(setup);
    std::string const reply = R"({"ok":true,"backend":"speech_transcriber","text":"hello where friend","segments":[)"
                              R"({"text":"hello","start_ts":0.1,"end_ts":0.5},{"text":"there","start_ts":0.5,"end_ts":0.9}]})";
    struct Case {
        std::vector<std::string> flags;
        std::string out;
    } const cases[] = {
        { { "--raw" }, "hello there\n" },
        { { "--raw", "--stream" }, "hello\nthere\n" },
        { {}, "Hello there.\n" },
    };
    for (auto const& c : cases) {
        auto args = c.flags;
        args.insert(args.end(), { "--apple", "--no-bus", "--no-truth", setup.speech.string() });
        auto result = setup.run(args, reply);
        EXPECT_EQ(result.status, 0) << result.err;
        // The light finishing is applied to the words from the segments, giving Hello there. When
        // streaming with --raw, the transcript matches the lines already shown, so no final line
        // follows.
        EXPECT_EQ(result.out, c.out);
        EXPECT_THAT(result.err,
            HasSubstr("bridge text and word segments disagree (3 words against 2 in segments); the transcript is made from the segments\n"));
    }
}

// The README's Whisper path: the generator copies the published mel filters
// from the reference data folder PALAVO_SHARED_DATA names, and says what it
// needs when they are not there.
TEST(TranscribeCommand, BundleGeneratorReadsTheNamedReferenceData)
{
    auto const mel = palavo::testing::shared_data("whisper/mel_filters.npz");
    if (!mel)
        GTEST_SKIP() << "reference mel filters missing";
    TempDir dir;
    fs::create_directories(dir / "shared" / "whisper");
    // Only this one file is copied into the new folder, so the generator has to manage with
    // nothing else from the reference data.
    fs::copy_file(*mel, dir / "shared" / "whisper" / "mel_filters.npz");
    // This folder exists but has no filters in it. The error must therefore name the full path
    // that was looked for.
    fs::create_directories(dir / "empty");
    auto const generator = (palavo::testing::binary_dir() / "bin" / "palavo-whisper-bundle-gen").string();
    auto made = run_process({ generator, "--out", (dir / "bundle").string(), "--preset", "tiny-test" }, {},
        { "PALAVO_SHARED_DATA=" + (dir / "shared").string() });
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(palavo::testing::read_file(dir / "bundle" / "mel_filters.npz"), palavo::testing::read_file(*mel));
    auto missing = run_process({ generator, "--out", (dir / "none").string(), "--preset", "tiny-test" }, {},
        { "PALAVO_SHARED_DATA=" + (dir / "empty").string() });
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("pass --mel-filters FILE, or set PALAVO_SHARED_DATA"));
    EXPECT_THAT(missing.err, HasSubstr((dir / "empty" / "whisper" / "mel_filters.npz").string()));
    // A failed run must not leave a half-made bundle folder behind.
    EXPECT_FALSE(fs::exists(dir / "none"));
}

// Reads the bus with the program's own reader, which joins chunk lines into whole rows. The ASSERT
// macros work only in functions that return void, so this one uses EXPECT and then leaves by hand.
// On an error the rows read so far are returned, and the test is already marked as failed.
std::vector<nlohmann::ordered_json> bus_rows(fs::path const& bus)
{
    std::vector<nlohmann::ordered_json> rows;
    auto reader = palavo::presentation::BusRows::open(bus);
    EXPECT_TRUE(reader) << reader.error().to_string();
    if (!reader)
        return rows;
    while (true) {
        auto row = reader->next();
        EXPECT_TRUE(row) << row.error().to_string();
        // There are two layers here: an empty result is an error, and a result that holds an empty
        // row is the normal end of the file.
        if (!row || !*row)
            break;
        rows.emplace_back(**row);
    }
    // No unfinished line may be left at the end of the bus.
    EXPECT_EQ(reader->torn_bytes(), 0u);
    return rows;
}

TEST(TranscribeCommand, VerdictIsPublishedOnTheBusAsOneSession)
{
    REQUIRE_SETUP(setup);
    // The middle segment is blank. It must give no draft row and no printed line, which is why
    // five rows are expected below and not six.
    std::string const reply = R"({"ok":true,"backend":"speech_transcriber","text":"hello there","segments":[)"
                              R"({"text":" hello ","start_ts":0.1,"end_ts":0.5},{"text":"  ","start_ts":0.5,"end_ts":0.6},)"
                              R"({"text":"there","start_ts":0.6,"end_ts":0.9}]})";
    auto result = setup.run({ "--apple", "--no-truth", "--stream", setup.speech.string() }, reply);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hello\nthere\n⟲ final: Hello there.\n");

    auto rows = bus_rows(setup.bus);
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> const statuses { "session_started", "utterance_draft", "utterance_draft", "transcript_sealed",
        "session_ended" };
    // The id is new for each run, so it is taken from the first row and the others are held
    // against it.
    auto const session = rows[0]["session_id"].get<std::string>();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["status"], statuses[i]);
        // The sequence counts from 1 without gaps, while the index starts at 0.
        EXPECT_EQ(rows[i]["sequence"], i + 1);
        EXPECT_EQ(rows[i]["session_id"], session);
        EXPECT_EQ(rows[i]["source"], "cli_file_verdict");
    }
    EXPECT_EQ(rows[1]["text"], "hello");
    // text is the new segment alone, and rendered_text is all that has been said so far. The
    // second draft thus has there in one and hello there in the other.
    EXPECT_EQ(rows[1]["rendered_text"], "hello");
    EXPECT_EQ(rows[2]["text"], "there");
    EXPECT_EQ(rows[2]["rendered_text"], "hello there");
    // The blank segment used up no number: the second spoken one is 2, not 3.
    EXPECT_EQ(rows[2]["utterance_id"], 2);
    // The sealed row holds the finished text, with its capital and full stop, while the drafts
    // keep the words as they were heard.
    EXPECT_EQ(rows[3]["text"], "Hello there.");
    EXPECT_EQ(rows[3]["segments"].size(), 2u);
    EXPECT_EQ(rows[4]["end_reason"], "completed");
    EXPECT_EQ(rows[4]["terminal"], true);
    EXPECT_FALSE(rows[4].contains("rendered_text"));

    // The program reports the path with links resolved. The temporary folder may be reached
    // through one, so the plain path might not match.
    auto const canonical = fs::canonical(setup.speech).string();
    EXPECT_THAT(result.err, HasSubstr("source=" + canonical + "\n"));
    EXPECT_THAT(result.err,
        HasSubstr("bus=" + setup.bus.string() + " session=" + session + " source=cli_file_verdict\n"));
    // The file is named after the session, and it is compared as a whole: the order of the keys
    // and the missing final newline count too.
    auto reference = palavo::testing::read_file(setup.data / "sessions" / (session + ".source.json"));
    EXPECT_EQ(reference, R"({"session_id":")" + session + R"(","source_path":")" + canonical + R"("})");
}

// A bundle of random weights: the words are noise, but the file runs through
// the real Whisper engine to a card and a sealed session on the bus, from a
// folder of the user's own outside the data folder.
TEST(TranscribeCommand, WhisperBundleTranscribesAUsersFileToACardAndTheBus)
{
    REQUIRE_SETUP(setup);
    auto bundle = setup.tmp / "bundle";
    auto generated = run_process({ (palavo::testing::binary_dir() / "bin" / "palavo-whisper-bundle-gen").string(),
        "--out", bundle.string(), "--preset", "tiny-test" });
    ASSERT_EQ(generated.status, 0) << generated.err;
    // There is neither --apple nor --no-truth nor --no-bus here, so one run goes through the
    // engine, the card and the bus.
    auto result = setup.run({ "--stream", setup.speech.string() }, answer("unused"),
        { "PALAVO_MODEL_PATH=" + bundle.string() });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("engine=Whisper/"));
    EXPECT_THAT(palavo::testing::read_file(setup.files / "speech.wav.truth.json"), HasSubstr("\"engine\": \"whisper\""));
    auto rows = bus_rows(setup.bus);
    // Nobody can say how many drafts random weights give. Only the start, seal and end rows are
    // certain, so the seal is looked for second from the end.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows.front()["status"], "session_started");
    EXPECT_EQ(rows[rows.size() - 2]["status"], "transcript_sealed");
    EXPECT_EQ(rows.back()["end_reason"], "completed");
}

// A verdict too long for one bus line goes out as chunk lines that a reader
// puts back together into the very row.
TEST(TranscribeCommand, LongVerdictIsPublishedInChunksAndReadBackWhole)
{
    REQUIRE_SETUP(setup);
    // Five bytes a word make 60000 words, and pop_back takes the last space, which leaves 299999
    // bytes.
    std::string text;
    while (text.size() < 300000)
        text += "word ";
    text.pop_back();
    // The reply is too long for an environment string: it comes from a script file.
    auto script = setup.tmp / "replies";
    {
        std::ofstream out(script);
        out << answer(text) << "\n";
    }
    auto result = setup.run({ "--apple", "--raw", "--no-truth", setup.speech.string() }, answer("unused"),
        { "PALAVO_FAKE_BRIDGE_SCRIPT=" + script.string() });
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, text + "\n");

    auto rows = bus_rows(setup.bus);
    // Only the start, the seal and the end: without --stream and without segments there are no
    // drafts.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1]["status"], "transcript_sealed");
    EXPECT_EQ(rows[1]["text"], text);
    // Counts the lines as they stand in the file. More lines than rows proves that the verdict
    // really was split, and not just written as one long line.
    std::ifstream in(setup.bus);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    EXPECT_GT(lines, rows.size());
}

TEST(TranscribeCommand, FailedBusWriteIsReportedAndTheTranscriptStillPrinted)
{
    REQUIRE_SETUP(setup);
    // A first session makes the bus's generations (today's active file), so
    // the filler below stays in the file the next rows go to.
    auto first = setup.run({ "--apple", "--no-truth", setup.speech.string() }, answer("hello there"));
    ASSERT_EQ(first.status, 0) << first.err;
    // The active file then holds as much as the file size limit lets any
    // file grow to: every append fails with EFBIG (the program ignores the
    // signal, so no shell trap is needed).
    std::string filler;
    // The filler is 1024 lines of 1024 bytes, 1 MiB, on top of the first session's rows. `ulimit
    // -f` counts blocks of 512 or 1024 bytes, depending on the shell, so its 1024 blocks come to 1
    // MiB at most and the file is past the limit either way.
    for (int i = 0; i < 1024; ++i)
        filler += std::string(1023, ' ') + "\n";
    palavo::testing::write_file(setup.bus, palavo::testing::read_file(setup.bus) + filler);
    auto const before = palavo::testing::read_file(setup.bus);
    // The sh after the script becomes $0, so "$@" is the program with its arguments. exec puts the
    // program in the shell's place, with the limit still in force.
    auto result = setup.run_wrapped({ "sh", "-c", "ulimit -f 1024; exec \"$@\"", "sh" },
        { "--apple", "--no-truth", setup.speech.string() }, answer("hello there"));
    // A bus that cannot be written does not make the transcription fail.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Hello there.\n");
    EXPECT_THAT(result.err, HasSubstr("bus seal write failed: "));
    EXPECT_THAT(result.err, Not(HasSubstr("bus=")));
    // Compared byte for byte, so a row written only in part would be noticed.
    EXPECT_EQ(palavo::testing::read_file(setup.bus), before);
}

TEST(TranscribeCommand, InspectionGoesToStandardErrorOnly)
{
    REQUIRE_SETUP(setup);
    // The same run without --inspect gives the standard output to compare with.
    auto plain = setup.run({ "--apple", "--no-bus", "--no-truth", setup.speech.string() }, answer("hello there"));
    auto inspected = setup.run({ "--apple", "--no-bus", "--no-truth", "--inspect", setup.speech.string() },
        answer("hello there"), { "COLUMNS=30" });
    EXPECT_EQ(inspected.status, 0) << inspected.err;
    EXPECT_EQ(inspected.out, plain.out);
    EXPECT_THAT(inspected.err, HasSubstr("PCM power: RMS="));
    EXPECT_THAT(inspected.err, HasSubstr("Silero observer: "));
    EXPECT_THAT(inspected.err, HasSubstr("[00:00.0–"));
}

TEST(TranscribeCommand, BridgeInheritsTheDisclaimSwitch)
{
    REQUIRE_SETUP(setup);
    auto log = setup.files / "env.log";
    setup.run({ "--apple", "--no-bus", "--no-truth", setup.speech.string() }, answer("a"),
        { "PALAVO_FAKE_BRIDGE_ENV_LOG=" + log.string(), "PALAVO_BRIDGE_DISCLAIM" });
    // With no value given, the bridge sees the switch as 1. The run below sets 0 and expects that
    // to reach the bridge unchanged.
    EXPECT_THAT(palavo::testing::read_file(log), HasSubstr("PALAVO_BRIDGE_DISCLAIM=1\n"));
    // The log of the first run has to go, or its line with 1 could fail the last check.
    fs::remove(log);
    setup.run({ "--apple", "--no-bus", "--no-truth", setup.speech.string() }, answer("a"),
        { "PALAVO_FAKE_BRIDGE_ENV_LOG=" + log.string(), "PALAVO_BRIDGE_DISCLAIM=0" });
    auto kept = palavo::testing::read_file(log);
    EXPECT_THAT(kept, HasSubstr("PALAVO_BRIDGE_DISCLAIM=0\n"));
    EXPECT_THAT(kept, Not(HasSubstr("PALAVO_BRIDGE_DISCLAIM=1")));
}

TEST(TranscribeCommand, BridgeGetsNoSecretAndNoDescriptorOfOurs)
{
    REQUIRE_SETUP(setup);
    auto log = setup.files / "env.log";
    // Both keys are given to the program itself, so that <unset> in the bridge's log means they
    // were held back and not merely absent.
    setup.run({ "--apple", "--no-bus", "--no-truth", setup.speech.string() }, answer("a"),
        { "PALAVO_FAKE_BRIDGE_ENV_LOG=" + log.string(), "OPENAI_API_KEY=sk-secret-1", "PALAVO_STT_SIDECAR_TOKEN=tok-2" });
    auto seen = palavo::testing::read_file(log);
    EXPECT_THAT(seen, HasSubstr("OPENAI_API_KEY=<unset>\n"));
    EXPECT_THAT(seen, HasSubstr("PALAVO_STT_SIDECAR_TOKEN=<unset>\n"));
    // Descriptors 0 to 2 are the standard streams. No other one that the program holds open may
    // pass to the bridge.
    EXPECT_THAT(seen, HasSubstr("descriptors above 2: 0\n"));
}

TEST(TranscribeCommand, ReaderClosingThePipeEndsTheProgramSilently)
{
    REQUIRE_SETUP(setup);
    // More text than a pipe holds, so the write meets the closed pipe.
    std::string big;
    while (big.size() < 300000)
        big += "word ";
    auto errors = setup.files / "stderr.txt";
    auto replies = setup.files / "replies";
    palavo::testing::write_file(replies, answer(big) + "\n");
    // head takes one byte and leaves, which closes the pipe while the program still has text to
    // write. PIPESTATUS[0] is the program's own status, where $? would be that of head. It exists
    // in bash, not in plain sh.
    auto script = "\"$@\" 2>" + errors.string() + " | head -c 1 >/dev/null; exit ${PIPESTATUS[0]}";
    // The second bash is $0 for the script. The command is put together here because the answer is
    // too long for the environment, which is how run() passes it.
    std::vector<std::string> args { "bash", "-c", script, "bash", palavo_program(), "transcribe", "--apple", "--no-bus", "--no-truth",
        "--raw", setup.speech.string() };
    auto piped = run_process(args, {},
        { "PALAVO_DATA_DIR=" + setup.data.path().string(), "TMPDIR=" + setup.tmp.path().string(),
            "PALAVO_APPLE_STT_BRIDGE=" + fake_bridge(), "PALAVO_APPLE_STT_LOCALE=en-US", "PALAVO_FAKE_BRIDGE_MODE=reply",
            std::string("PALAVO_FAKE_BRIDGE_PROBE=") + ready_probe + "\n", "PALAVO_FAKE_BRIDGE_SCRIPT=" + replies.string() });
    // A shell reports death by a signal as 128 plus its number, and SIGPIPE is 13, so 141 is
    // expected. A normal exit with an error message would give another status.
    EXPECT_EQ(piped.status, 128 + 13) << "ended by SIGPIPE";
    auto text = palavo::testing::read_file(errors);
    EXPECT_THAT(text, Not(HasSubstr("palavo:")));
    EXPECT_THAT(text, Not(HasSubstr("engine=")));
    // The program's standard error goes to the file, so what could appear here would come from the
    // shell or head.
    EXPECT_TRUE(piped.err.empty()) << piped.err;
}

} // namespace
