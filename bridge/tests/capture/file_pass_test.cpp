// File passes, the retained audio of a session and word clips, on temporary
// data directories with WAV takes of known samples.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <numeric>
#include <thread>

#include <palavo/audio/wav.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/llm_client/http_client.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "bundle_gen.h"
#include "capture/file_pass.h"

namespace palavo::bridge::capture {
namespace {

using palavo::testing::ScopedEnv;
using palavo::testing::TempDir;
using palavo::testing::write_file;

// Hyphen, underscore, letters and digits all occur in this twelve-character id, which the tests
// below expect to be accepted.
constexpr std::string_view session = "take-0001_ab";

// A private home and data directory for one test. The member order matters: temp comes first
// because the initialisers after it build on its path, and C++ destroys members in reverse, so the
// two environment overrides end before the directory goes.
struct DataDir {
    TempDir temp;
    ScopedEnv home { "HOME", (temp.path() / "home").string() };
    ScopedEnv data { "PALAVO_DATA_DIR", (temp.path() / "data").string() };
    fs::path root = temp.path() / "data";
    fs::path sessions = root / "sessions";

    // The folders must exist before fs::canonical runs, because it throws on a missing path. The
    // canonical root is stored so that expected strings match even when the temporary directory is
    // reached through a symbolic link. sessions was built from the earlier spelling, so it is set
    // again.
    DataDir()
    {
        fs::create_directories(temp.path() / "home");
        fs::create_directories(sessions);
        root = fs::canonical(root);
        sessions = root / "sessions";
    }

    // A mono take whose sample i is i (mod 32000), so any window is recognisable.
    fs::path write_take(std::string_view id, std::size_t samples, std::uint32_t rate = 16000)
    {
        std::vector<std::int16_t> pcm(samples);
        // The wrap at 32000 keeps the value inside a signed 16-bit sample, whose maximum is 32767.
        // Sample 16000 holds 16000, sample 31999 holds 31999 and sample 32000 starts again at 0.
        for (std::size_t i = 0; i < samples; ++i)
            pcm[i] = static_cast<std::int16_t>(i % 32000);
        auto path = sessions / (std::string(id) + ".wav");
        EXPECT_TRUE(audio::write_wav_i16(path, pcm, rate));
        return path;
    }
};

// Runs one pass on the global runtime's handle and returns its result directly. The path may carry
// a lane prefix. An id binds the pass to a session, while nullopt leaves that identity unstated.
PlResult<PlTranscription> pass(std::string const& path, std::optional<std::string> id, config::Config const& config = {})
{
    auto handle = runtime::ApplicationRuntime::global().handle();
    EXPECT_TRUE(handle);
    return transcribe_session_file_on_worker(path, id, config, *handle);
}

// Success maps to a marker string, so comparing with an expected message also works when the call
// unexpectedly succeeds, without reading an error that is not there.
std::string error_text(auto const& result) { return result ? std::string("<ok>") : result.error().display(); }

// Reads a whole clip back and checks on the way that it is mono with 16 bits per sample, the form
// write_take produces.
std::vector<std::int16_t> wav_samples(fs::path const& path)
{
    auto reader = audio::WavReader::open(*open_file(path, O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(reader);
    EXPECT_EQ(reader->spec().channels, 1);
    EXPECT_EQ(reader->spec().bits_per_sample, 16);
    return *reader->read_i16(reader->len());
}

TEST(FilePass, PrefixesChooseTheLaneAndOnlyOneIsRemoved)
{
    // The flag in expected is true for the cloud lane. One leading prefix is consumed and the rest
    // stays as it is: "hq:cloud:x" selects the local lane with the path "cloud:x". A prefix later
    // in the path, as in "/a/cloud:x.wav", is plain text.
    struct Case {
        std::string_view path;
        RetranscribePath expected;
    } const cases[] = {
        { "cloud:x.wav", { true, "x.wav" } },
        { "hq:x.wav", { false, "x.wav" } },
        { "hq:cloud:x", { false, "cloud:x" } },
        { "cloud:hq:x", { true, "hq:x" } },
        { "/a/cloud:x.wav", { false, "/a/cloud:x.wav" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(split_retranscribe_path(c.path), c.expected) << c.path;
}

TEST(FilePass, SessionAudioResolvesOnlyValidIdsAndMatchingSourceReferences)
{
    DataDir dir;
    auto wav = dir.write_take(session, 100);
    EXPECT_EQ(session_audio_path_at(session, dir.root), wav.string());
    // Seven and 81 characters probe the length from both sides; the dot and the slash probe the
    // characters, a slash being able to lead out of the sessions folder.
    for (std::string id : { std::string(7, 'a'), std::string(81, 'a'), std::string("take.0001ab"), std::string("take/0001ab") })
        EXPECT_EQ(session_audio_path_at(id, dir.root), std::nullopt) << id;
    // No take was written under this 80-character name, so there is no path to return whatever the
    // id's length.
    EXPECT_TRUE(session_audio_path_at(std::string(80, 'a'), dir.root) == std::nullopt);

    // A source reference counts only when it names the same session.
    auto source = dir.temp.path() / "source.wav";
    write_file(source, "RIFF");
    // The doubled braces are the escape of fmt for literal ones; the single pair in the middle
    // receives the path.
    write_file(dir.sessions / "src-take-01.source.json", fmt::format(R"({{"session_id":"src-take-01","source_path":"{}"}})", source.string()));
    // The file is named for other-take-1 but its content names src-take-01. The source it points
    // to exists, so the mismatch is what must refuse it.
    write_file(dir.sessions / "other-take-1.source.json", fmt::format(R"({{"session_id":"src-take-01","source_path":"{}"}})", source.string()));
    // Here the session matches, but the source file does not exist.
    write_file(dir.sessions / "missing-take.source.json", R"({"session_id":"missing-take","source_path":"/nonexistent/x.wav"})");
    EXPECT_EQ(session_audio_path_at("src-take-01", dir.root), source.string());
    EXPECT_EQ(session_audio_path_at("other-take-1", dir.root), std::nullopt);
    EXPECT_EQ(session_audio_path_at("missing-take", dir.root), std::nullopt);
    // Neither the take nor its reference is read through a symbolic link.
    fs::create_symlink(dir.sessions / "src-take-01.source.json", dir.sessions / "linked-take.source.json");
    // The link leads to a real take that resolves under its own name, so being a link is the
    // reason for the refusal.
    fs::create_symlink(wav, dir.sessions / "linked-wav-1.wav");
    EXPECT_EQ(session_audio_path_at("linked-take", dir.root), std::nullopt);
    EXPECT_EQ(session_audio_path_at("linked-wav-1", dir.root), std::nullopt);
}

TEST(FilePass, TakeIdentityIsCheckedBeforeAnythingIsTranscribed)
{
    DataDir dir;
    auto wav = dir.write_take(session, 1600);
    auto other = dir.write_take("other-take-2", 1600);
    // The path is a good take each time, so the failure comes from the id: seven characters, 81
    // characters, or one with a dot.
    for (std::string id : { std::string("abcdefg"), std::string(81, 'x'), std::string("take.0001ab") })
        EXPECT_EQ(error_text(pass(wav.string(), id)), fmt::format("take {} audio is unavailable", id));
    // Both the id and the path are usable alone, but the path belongs to other-take-2. A pass must
    // not file one session's text under another.
    EXPECT_EQ(error_text(pass(other.string(), std::string(session))), fmt::format("take {} audio identity changed", session));
    // A lane prefix does not change the identity check: the message is the same as without it.
    EXPECT_EQ(error_text(pass("hq:" + other.string(), std::string(session))), fmt::format("take {} audio identity changed", session));

    // No lease outlives a pass, also one that failed.
    auto root = open_file(dir.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(root);
    // flock belongs to the open file description, so this descriptor conflicts with a lock taken
    // through another one, even in the same process. LOCK_NB makes a held lock fail at once
    // instead of blocking; 0 means that nobody held one.
    EXPECT_EQ(::flock(root->get(), LOCK_EX | LOCK_NB), 0);
}

TEST(FilePass, LocalPassOverSpeechCompletesInTheConfiguredLanguage)
{
    DataDir dir;
    auto bundle = dir.temp.path() / "bundle";
    fs::create_directories(bundle);
    // A tiny architecture with random weights is enough to run the whole local path. The
    // recognised words would be meaningless, so the test looks at success and language, not at
    // text.
    whisper::bundle_gen::Options options;
    options.arch = whisper::bundle_gen::tiny_test_architecture();
    options.weights_name = "weights.safetensors";
    auto written = whisper::bundle_gen::write_random_bundle(bundle, options);
    ASSERT_TRUE(written) << written.error().to_string();
    // Set before the first pass, so that the model is taken from the generated bundle.
    ScopedEnv model("PALAVO_MODEL_PATH", bundle.string());
    auto speech = dir.root / "takes" / "speech.wav";
    fs::create_directories(speech.parent_path());
    auto made = palavo::testing::run_process({ "espeak-ng", "-v", "pl", "-w", speech.string(), "Dzień dobry, krótkie nagranie." });
    if (made.status != 0 || !fs::exists(speech))
        GTEST_SKIP() << "espeak-ng unavailable";
    auto done = pass(speech.string(), std::nullopt);
    ASSERT_TRUE(done) << done.error().display();
    // With the default configuration no language is fixed, and the result carries "und", the
    // standard code for undetermined.
    EXPECT_EQ(done->language, "und");
    auto english = config::Config {};
    // The recording is Polish, yet the result must say "en": the reported language follows the
    // setting, not the audio.
    english.whisper_language = config::Language::English;
    auto hq = pass("hq:" + speech.string(), std::nullopt, english);
    ASSERT_TRUE(hq) << hq.error().display();
    EXPECT_EQ(hq->language, "en");
}

TEST(FilePass, CloudLaneRefusesWithoutEndpointOrKeyAndReturnsTheUploadedText)
{
    DataDir dir;
    // 16000 samples at the default 16000 Hz last one second, which the log line below shows as
    // audio_seconds=1.000.
    auto wav = dir.write_take(session, 16000);
    palavo::testing::LoopbackHttpServer server;
    config::Config config;
    // An empty configuration fails on the endpoint first; the key is asked for once an endpoint is
    // given.
    EXPECT_EQ(error_text(pass("cloud:" + wav.string(), std::nullopt, config)),
        "Cloud pass needs a file transcription endpoint (Providers \u203a Cloud transcription)");
    // This remote endpoint needs a key, and the test supplies none. The loopback endpoint further
    // down is accepted in the same state.
    config.stt_file_endpoint = "https://stt.example.net/v1/audio/transcriptions";
    EXPECT_EQ(error_text(pass("cloud:" + wav.string(), std::nullopt, config)), "Cloud pass needs STT_FILE_API_KEY for this endpoint");
    EXPECT_TRUE(server.requests().empty());

    // A client of the test's own, as the cloud lane's tests use.
    llm::speech::CloudTranscriptionDeps deps;
    deps.client = llm::client::HttpClient::create(llm::client::HttpClientOptions {});
    set_cloud_transcription_deps(deps);
    auto log = palavo::testing::log_capture("info");
    // Drops what was logged so far, so the count below covers the successful pass alone.
    log->clear();
    server.set_fallback(palavo::testing::Reply::json(200, R"({"text":"zażółć"})"));
    config.stt_file_endpoint = server.url("/v1/audio/transcriptions");
    auto done = pass("cloud:" + wav.string(), std::nullopt, config);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, (PlTranscription { "zażółć", "und" }));
    // The text has six characters but ten bytes in UTF-8, so result_chars counts characters. No id
    // was passed, so the session_id in the line was taken from the path.
    EXPECT_EQ(log->count("file pass completed pass=cloud session_id=take-0001_ab audio_seconds=1.000 result_chars=6"), 1u) << log->text();
}

TEST(FilePass, ThePassHoldsTheAudioLeaseUntilItReturns)
{
    DataDir dir;
    auto wav = dir.write_take(session, 16000);
    palavo::testing::LoopbackHttpServer server;
    palavo::testing::Reply held;
    // The reply stops after its header until release is called, which keeps the pass waiting in
    // the middle of its request for as long as the test needs.
    held.header("Content-Type", "application/json").hold_until_released().chunk(R"({"text":"late"})");
    server.set_fallback(held);
    llm::speech::CloudTranscriptionDeps deps;
    deps.client = llm::client::HttpClient::create(llm::client::HttpClientOptions {});
    set_cloud_transcription_deps(deps);
    config::Config config;
    config.stt_file_endpoint = server.url("/v1/audio/transcriptions");

    auto root = open_file(dir.root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(root);
    std::optional<PlResult<PlTranscription>> done;
    // The lambda captures locals by reference, and done is written on the worker thread. The join
    // below keeps them alive long enough and makes reading done afterwards free of a race.
    std::thread worker([&] { done = pass("cloud:" + wav.string(), std::string(session), config); });
    // Waiting for the request proves that the pass is under way. Without it the lock probe could
    // run before the lease is taken.
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_NE(::flock(root->get(), LOCK_EX | LOCK_NB), 0) << "retention cannot expire the take under the pass";
    // The release must come before the join: the worker is waiting for the rest of this reply.
    server.release();
    worker.join();
    ASSERT_TRUE(done && *done) << (done ? done->error().display() : "no answer");
    EXPECT_EQ((*done)->text, "late");
    EXPECT_EQ(::flock(root->get(), LOCK_EX | LOCK_NB), 0);
}

TEST(WordClip, JournalLinesPinAWindowOnlyWithUnsignedBoundsAroundIt)
{
    // The window asked for is [200, 400) in epoch 2. Equal bounds still pin it, while a start of
    // 201 or an end of 399 misses it by one sample. The line that is not JSON is skipped and does
    // not spoil the next one, and CRLF line ends are accepted.
    struct Case {
        std::string_view journal;
        bool pinned;
    } const cases[] = {
        { R"({"capture_epoch":2,"sample_start":100,"sample_end":500})", true },
        { R"({"capture_epoch":2,"sample_start":200,"sample_end":400})", true },
        { R"({"capture_epoch":2,"sample_start":201,"sample_end":500})", false },
        { R"({"capture_epoch":2,"sample_start":100,"sample_end":399})", false },
        { R"({"capture_epoch":3,"sample_start":100,"sample_end":500})", false },
        // A line without a start, or with one that is not an unsigned integer, pins nothing.
        { R"({"capture_epoch":2,"sample_end":500})", false },
        { R"({"capture_epoch":2,"sample_start":"0","sample_end":500})", false },
        { R"({"capture_epoch":2,"sample_start":-1,"sample_end":500})", false },
        { R"({"capture_epoch":2,"sample_start":1.5,"sample_end":500})", false },
        { "not json\r\n{\"capture_epoch\":2,\"sample_start\":0,\"sample_end\":900}\r\n", true },
        { "", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(journal_pins_window(c.journal, 2, 200, 400), c.pinned) << c.journal;
}

// Adds a clip folder and a three-second take of 48000 samples. The base class is constructed
// first, so temp and sessions are ready when this constructor uses them. The clip folder lies
// outside the data root and is open to its owner alone.
struct ClipWorld : DataDir {
    fs::path clips = temp.path() / "clips";
    ClipWorld()
    {
        fs::create_directories(clips);
        fs::permissions(clips, fs::perms::owner_all);
        write_take(session, 16000 * 3);
    }
    // Passes both folders explicitly, so the environment does not decide where the clip goes. The
    // default pad of 10 ms is 160 samples at 16000 Hz.
    PlResult<std::string> clip(std::uint64_t start, std::uint64_t end, std::uint32_t pad_ms = 10, std::uint64_t epoch = 1)
    {
        return write_word_clip_at(ClipWindow { std::string(session), epoch, start, end, pad_ms }, root, clips);
    }
};

TEST(WordClip, ClipIsThePaddedWindowOfTheTake)
{
    ClipWorld world;
    auto path = world.clip(16000, 16800, 10);
    ASSERT_TRUE(path) << path.error().display();
    // The name carries the bounds as requested, without the padding.
    EXPECT_EQ(fs::path(*path), world.clips / "palavo-word-take-0001_ab-16000-16800.wav");
    // 800 samples of window plus 160 on each side make 1120. They start at sample 15840 and end at
    // 16959, below the wrap at 32000, so plain counting gives the expected values. No journal
    // exists here, and the window is cut without one.
    std::vector<std::int16_t> expected(800 + 2 * 160);
    std::iota(expected.begin(), expected.end(), std::int16_t(16000 - 160));
    EXPECT_EQ(wav_samples(*path), expected);

    // An empty window is refused although its padding alone would cover 320 samples.
    EXPECT_TRUE(error_text(world.clip(500, 500)).starts_with("slice session audio: ")) << error_text(world.clip(500, 500));
    EXPECT_EQ(error_text(write_word_clip_at(ClipWindow { "nothing-here", 1, 0, 10, 0 }, world.root, world.clips)),
        "no retained audio for session nothing-here");
}

TEST(WordClip, AJournalRefusesWindowsItDoesNotPin)
{
    ClipWorld world;
    // The second line has an end but no start. Were the start read as 0, the line would span 0 to
    // 40000 and pin the window [1200, 2400), which must be refused.
    write_file(world.sessions / (std::string(session) + ".slots.jsonl"),
        "{\"capture_epoch\":1,\"sample_start\":1000,\"sample_end\":2000}\n{\"capture_epoch\":1,\"sample_end\":40000}\n");
    EXPECT_TRUE(world.clip(1200, 1800));
    EXPECT_EQ(error_text(world.clip(1200, 2400)), "sample window [1200, 2400) is not pinned to epoch 1 in take-0001_ab");
    // The bounds are the ones accepted above; the epoch alone differs.
    EXPECT_EQ(error_text(world.clip(1200, 1800, 10, 2)), "sample window [1200, 1800) is not pinned to epoch 2 in take-0001_ab");
    // A journal behind a symbolic link is not read, and then nothing is cut.
    fs::rename(world.sessions / (std::string(session) + ".slots.jsonl"), world.temp.path() / "elsewhere.jsonl");
    fs::create_symlink(world.temp.path() / "elsewhere.jsonl", world.sessions / (std::string(session) + ".slots.jsonl"));
    // This window was cut while the journal was a regular file, so the link makes the difference.
    // An unreadable journal is an error and is not treated like an absent one, which would let the
    // window through.
    EXPECT_TRUE(error_text(world.clip(1200, 1800)).starts_with("read occurrence slots journal: ")) << error_text(world.clip(1200, 1800));
}

TEST(WordClip, APlantedLinkAtTheClipNameIsReplacedNeverWrittenThrough)
{
    ClipWorld world;
    auto victim = world.temp.path() / "victim.txt";
    write_file(victim, "keep me");
    // The link sits at the exact name the clip is about to get. Opening that name for writing in
    // the ordinary way would follow it and overwrite the victim.
    fs::create_symlink(victim, world.clips / "palavo-word-take-0001_ab-0-100.wav");
    // With 160 samples of padding the window would begin before sample 0; the clip must still
    // succeed at the start of the take.
    auto path = world.clip(0, 100);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(palavo::testing::read_file(victim), "keep me");
    // symlink_status does not follow links, so a link left in place would show here as a link.
    EXPECT_EQ(fs::symlink_status(*path).type(), fs::file_type::regular);
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WordClip, ClipFolderIsPrivate)
{
    TempDir temp;
    {
        // The inner scope ends this override before the second half tries the fallback.
        ScopedEnv xdg("XDG_RUNTIME_DIR", temp.path().string());
        auto folder = clip_directory();
        ASSERT_TRUE(folder) << folder.error().display();
        EXPECT_EQ(*folder, temp.path() / "palavo-clips");
        EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
        // A link planted at the folder's name is refused.
        fs::remove(*folder);
        // The link leads to an existing directory of the same user, so a missing target cannot be
        // the cause of the refusal.
        fs::create_symlink(temp.path(), temp.path() / "palavo-clips");
        EXPECT_FALSE(clip_directory());
    }
    ScopedEnv no_xdg("XDG_RUNTIME_DIR", std::nullopt);
    // Without a runtime directory the folder has to come from elsewhere, and it must be just as
    // private.
    ScopedEnv tmp("TMPDIR", temp.path().string());
    auto first = clip_directory();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
    // A second call finds the folder already there and must accept it and give the same path.
    EXPECT_EQ(clip_directory(), first);
}

} // namespace
} // namespace palavo::bridge::capture
