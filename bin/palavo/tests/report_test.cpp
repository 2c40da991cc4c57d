// `palavo report` as a user runs it: the built program on a data folder of
// the test's own, real WAV files, the stand-in speech bridge and a loopback
// cloud endpoint.
#include <palavo/config/settings/user_settings.h>
#include <palavo/quality/quality_report.h>
#include <palavo/take_truth/take_truth.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/file_mode.h>
#include <palavo/testing/testing.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_consent.h"
#include "stand_in_bridge.h"

namespace {

using namespace palavo::cli::tests;
using palavo::testing::LoopbackHttpServer;
using palavo::testing::file_mode;
using palavo::testing::Reply;
using ::testing::Not;


// Runs the built program as a child process and judges it by its exit status, its two output
// streams and the files it leaves. Corpus owns the temporary data folder: pairs are added first,
// then run starts the program in a pinned environment, and report reads report.json back from the
// output folder. For cloud runs, CloudStub holds its replies so that run_with_cloud can see how
// many uploads are under way at once. The last test needs no audio and compares folders of truth
// cards instead.
struct Corpus {
    TempDir data;
    TempDir tmp;
    // Built from data, so it has to stay declared after it: members are initialised in order of
    // declaration.
    fs::path day = data / "transcriptions" / "2026-01-17";
    // Empty when the shared recording is not there. REQUIRE_CORPUS skips the test in that case,
    // which is what lets add dereference it unchecked.
    std::optional<fs::path> jfk = palavo::testing::shared_data("audio/jfk.wav");

    Corpus() { fs::create_directories(day); }

    // Without wav_bytes the pair gets the shared recording, so jfk must be present. The stem goes
    // into the file name as raw bytes and need not be valid text.
    void add(std::string const& stem, std::string const& reference, std::optional<std::string> wav_bytes = std::nullopt) const
    {
        if (wav_bytes)
            write_file(day / (stem + ".wav"), *wav_bytes);
        else
            fs::copy_file(*jfk, day / (stem + ".wav"));
        write_file(day / (stem + ".txt"), reference);
    }

    // Puts the program under the timeout command, so a hung run ends after 300 seconds with a
    // nonzero status instead of blocking the suite. The caller's environment entries stay last in
    // the list, after the defaults; the Whisper test depends on that, since its LOG_LEVEL=info has
    // to win over the bare LOG_LEVEL given here.
    palavo::testing::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) const
    {
        args.insert(args.begin(), { "timeout", "300", built_program("palavo"), "report" });
        // A name without "=" takes the variable out of the child's environment. This keeps keys,
        // endpoints and log levels from the developer's shell from changing what the program does
        // or prints.
        env.insert(env.begin(), { "PALAVO_DATA_DIR=" + data.path().string(), "TMPDIR=" + tmp.path().string(),
                                  "PALAVO_APPLE_STT_LIVE_MODE=wav", "STT_FILE_ENDPOINT", "STT_FILE_API_KEY", "QUALITY_DEBUG_MODE",
                                  "LOG_LEVEL", "SPDLOG_LEVEL", "OPENAI_API_KEY", "XAI_API_KEY" });
        auto const bridge = palavo::cli::tests::stand_in_bridge_env("And so my fellow Americans ask not");
        env.insert(env.begin(), bridge.begin(), bridge.end());
        return run_process(args, {}, env);
    }

    // A report that cannot be read is recorded as a failure and returned empty, so the caller goes
    // on and stops at its own check of the entry count.
    palavo::quality::QualityReport report(fs::path const& out) const
    {
        auto parsed = palavo::quality::read_quality_report(read_file(out / "report.json"));
        EXPECT_TRUE(parsed) << parsed.error().to_string();
        return parsed ? *parsed : palavo::quality::QualityReport {};
    }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// leave the test body itself. It expands to two statements, so it belongs at the top level of a
// test, not under an if without braces.
#define REQUIRE_CORPUS(corpus)                       \
    Corpus corpus;                                   \
    if (!corpus.jfk)                                 \
        GTEST_SKIP() << "reference audio jfk.wav missing"

constexpr char const* jfk_text = "And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

TEST(ReportCommand, BatchWritesEveryFileAndResumes)
{
    REQUIRE_CORPUS(corpus);
    for (auto stem : { "a", "b", "c", "d", "e" })
        corpus.add(stem, jfk_text);
    auto out = corpus.data / "reports" / "run1";
    auto first = corpus.run({ "--skip-cloud", "--skip-formatting", "--out", out.string() });
    ASSERT_EQ(first.status, 0) << first.err;
    // The program prints the resolved path, which differs from the given one when the temporary
    // folder is reached through a symbolic link.
    EXPECT_EQ(first.out, fmt::format("Quality report generated: {}\n", fs::canonical(out).string()));

    auto report = corpus.report(out);
    ASSERT_EQ(report.entries.size(), 3u);
    std::vector<std::string> ids;
    for (auto const& entry : report.entries)
        ids.push_back(entry.id);
    // Five pairs were added and no limit was given: the run takes the last three and still lists
    // them in ascending order.
    EXPECT_EQ(ids, (std::vector<std::string> { "2026-01-17__c", "2026-01-17__d", "2026-01-17__e" }));
    auto const& e = report.entries[0];
    EXPECT_EQ(e.transcripts.raw, "And so my fellow Americans ask not");
    EXPECT_EQ(e.transcripts.reference, jfk_text);
    EXPECT_EQ(e.raw_semantics->state, palavo::quality::ReportTranscriptState::text_committed);
    ASSERT_TRUE(e.metrics.raw_wer);
    EXPECT_NEAR(*e.metrics.raw_wer, 15.0f / 22.0f, 1e-6);
    EXPECT_NEAR(e.duration_secs, 11.0f, 0.1f);
    EXPECT_TRUE(e.errors.empty()) << e.errors.at(0);
    EXPECT_EQ(e.audio_rel_path, "audio/2026-01-17__c.wav");
    EXPECT_EQ(report.summary.total_files, 3u);
    EXPECT_EQ(report.summary.processed_files, 3u);
    EXPECT_EQ(report.environment.metrics_reference, "corpus");
    // The platform bridge made the raw text, and the report says so.
    EXPECT_EQ(report.environment.local_transcription, "apple_speech");
    EXPECT_EQ(report.environment.local_model, "palavo_fake_stt_bridge en-US");

    for (auto const& id : ids) {
        EXPECT_EQ(read_file(out / "artifacts" / (id + ".done")), "done");
        EXPECT_EQ(read_file(out / "artifacts" / (id + ".raw.txt")), "And so my fellow Americans ask not");
        EXPECT_EQ(fs::file_size(out / "audio" / (id + ".wav")), fs::file_size(*corpus.jfk));
    }
    // A pair left out by the limit leaves no audio in the report either.
    EXPECT_FALSE(fs::exists(out / "audio" / "2026-01-17__a.wav"));
    // Placed as a hard link of the recording; with --copy-audio as a copy of its own.
    struct stat placed {}, source {}, copied {};
    ASSERT_EQ(::stat((out / "audio" / "2026-01-17__c.wav").c_str(), &placed), 0);
    ASSERT_EQ(::stat((corpus.day / "c.wav").c_str(), &source), 0);
    // Equal inode numbers mean both names lead to one file. A hard link is possible here because
    // the recordings and the report share the data folder.
    EXPECT_EQ(placed.st_ino, source.st_ino);
    auto copy_out = corpus.data / "reports" / "copied";
    // Formatting is not switched off in this run, so that the entry has to give its reason for not
    // being formatted. With a limit of 1 only the last pair, "e", is taken.
    auto copy_run = corpus.run({ "--skip-cloud", "--copy-audio", "--limit", "1", "--out", copy_out.string() });
    ASSERT_EQ(copy_run.status, 0) << copy_run.err;
    ASSERT_EQ(::stat((copy_out / "audio" / "2026-01-17__e.wav").c_str(), &copied), 0);
    EXPECT_NE(copied.st_ino, source.st_ino);
    EXPECT_EQ(read_file(copy_out / "audio" / "2026-01-17__e.wav"), read_file(*corpus.jfk));
    // Without a usable formatting lane each entry says why it was not formatted.
    auto copied_report = corpus.report(copy_out);
    ASSERT_EQ(copied_report.entries.size(), 1u);
    ASSERT_EQ(copied_report.entries[0].errors.size(), 1u);
    EXPECT_THAT(copied_report.entries[0].errors[0], ::testing::StartsWith("AI formatting skipped: "));
    EXPECT_FALSE(copied_report.entries[0].transcripts.ai_formatted);
    auto md = read_file(out / "report.md");
    EXPECT_THAT(md, HasSubstr("| 2026-01-17__c | 0.682 | 0.682 | - | - |"));
    EXPECT_THAT(md, HasSubstr("- Files: 3/3\n"));
    auto html = read_file(out / "index.html");
    EXPECT_THAT(html, HasSubstr("src=\"audio/2026-01-17__c.wav\""));
    EXPECT_THAT(html, HasSubstr("<div class=\"ref hidden\">"));
    auto ingest = read_file(out / "ingest.jsonl");
    EXPECT_EQ(std::count(ingest.begin(), ingest.end(), '\n'), 9) << "raw, post and reference of three entries";
    // Matches the start of one exact line: keys in alphabetical order, no spaces, and audio_path
    // naming the recording in the day folder, not the one placed under the report's audio folder.
    // A change in how the line is written shows up here.
    EXPECT_THAT(ingest, HasSubstr(fmt::format(R"({{"artifact_path":"{}","audio_path":"{}","id":"2026-01-17__c","language":null,"source":"raw",)",
                            (fs::canonical(out) / "artifacts" / "2026-01-17__c.raw.txt").string(),
                            (fs::canonical(corpus.day) / "c.wav").string())));

    // Same output folder, now without a cap: all five pairs come into view, "c", "d" and "e" are
    // skipped as done, and "a" and "b" are processed. The report written this time holds just
    // those two entries.
    auto again = corpus.run({ "--skip-cloud", "--skip-formatting", "--out", out.string(), "--limit", "0" });
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("[RESUME] Skipping already-processed: 2026-01-17__c\n"));
    EXPECT_THAT(again.err, HasSubstr("[RESUME] Processing 2 pairs (3 skipped as already done)\n"));
    auto resumed = corpus.report(out);
    ASSERT_EQ(resumed.entries.size(), 2u);
    EXPECT_EQ(resumed.entries[0].id, "2026-01-17__a");
}

// Every transcript of the corpus sits in the report: under a permissive umask
// the folders are still 0700 and the files 0600, the default folder included.
TEST(ReportCommand, ReportsAreOwnerOnly)
{
    REQUIRE_CORPUS(corpus);
    corpus.add("a", jfk_text);
    // Child processes inherit the mask. Under 022 a plainly created folder would get 0755 and a
    // file 0644, so the modes below can only come from the program itself. The old mask is put
    // back before the first check that can return early.
    auto const old_mask = ::umask(022);
    auto run = corpus.run({ "--skip-cloud", "--skip-formatting" });
    // A new user's first run makes the data directory itself.
    TempDir home;
    // Started directly, because Corpus::run would name a data folder. With PALAVO_DATA_DIR taken
    // out, the program falls back to .palavo under HOME, and it makes that folder even though the
    // run then ends with status 1.
    auto first = run_process({ built_program("palavo"), "report", "--skip-cloud" }, {}, { "HOME=" + home.path().string(), "PALAVO_DATA_DIR" });
    ::umask(old_mask);
    EXPECT_EQ(first.status, 1) << "no recordings yet";
    EXPECT_EQ(file_mode(home / ".palavo"), 0700u);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<fs::path> outs;
    for (auto const& entry : fs::directory_iterator(corpus.data / "reports"))
        outs.push_back(entry.path());
    ASSERT_EQ(outs.size(), 1u);
    auto const out = outs[0];
    EXPECT_THAT(out.filename().string(), ::testing::StartsWith("quality_"));
    for (auto const& folder : { corpus.data / "reports", out, out / "artifacts", out / "audio" })
        EXPECT_EQ(file_mode(folder), 0700u) << folder;
    std::size_t files = 0;
    for (auto const& entry : fs::recursive_directory_iterator(out)) {
        // The audio files are hard links to the recordings and share their mode, which the test's
        // own copying set, so they say nothing about the program.
        if (!entry.is_regular_file() || entry.path().parent_path() == out / "audio")
            continue;
        ++files;
        EXPECT_EQ(file_mode(entry.path()), 0600u) << entry.path();
    }
    // The count also proves that the loop above checked real files and did not pass over an empty
    // folder.
    EXPECT_EQ(files, 4u + 4u) << "report.json, report.md, index.html, ingest.jsonl; raw, post, reference, done";
}

TEST(ReportCommand, PerPairProblemsAreEntryErrors)
{
    REQUIRE_CORPUS(corpus);
    corpus.add("a", jfk_text);
    // 4000 bytes of "x" have no WAV header, so this pair fails at loading, between two pairs whose
    // audio is good.
    corpus.add("b", jfk_text, std::string(4000, 'x'));
    corpus.add("c", "   \n");
    auto out = corpus.data / "reports" / "run";
    // Scoring is asked for against the cloud transcript while the cloud is skipped, so even the
    // good pair "a" has nothing to be scored against. The run still exits with 0.
    auto run = corpus.run({ "--skip-cloud", "--skip-formatting", "--metrics-reference", "cloud", "--debug", "--out", out.string() });
    ASSERT_EQ(run.status, 0) << run.err;
    auto report = corpus.report(out);
    ASSERT_EQ(report.entries.size(), 3u);
    auto const& a = report.entries[0];
    EXPECT_EQ(a.errors, (std::vector<std::string> { "Metrics reference missing: cloud transcript unavailable" }));
    EXPECT_FALSE(a.metrics.raw_wer);
    auto const& b = report.entries[1];
    EXPECT_EQ(b.errors.at(0), fmt::format("Failed to load audio {}", (corpus.day / "b.wav").string()));
    EXPECT_FALSE(b.transcripts.raw);
    auto const& c = report.entries[2];
    // A reference of nothing but white space counts as empty.
    EXPECT_EQ(c.errors.at(0), "Reference transcript is empty");
    EXPECT_TRUE(c.transcripts.raw) << "the undecodable recording before it did not end the run";
    // All three entries carry an error and none is counted as processed, while the raw text of "a"
    // and "c" is still counted on the next line: the two figures are independent.
    EXPECT_EQ(report.summary.processed_files, 0u);
    EXPECT_EQ(report.summary.raw_text_committed, 2u);
    // The batch test, scored against the corpus, finds this class in its page; with the cloud as
    // the reference it must not appear.
    EXPECT_THAT(read_file(out / "index.html"), Not(HasSubstr("ref hidden")));
}

TEST(ReportCommand, FoldersStayInsideTheDataFolder)
{
    REQUIRE_CORPUS(corpus);
    TempDir outside;
    fs::create_directories(outside / "2026-01-17");
    auto outside_input = corpus.run({ "--input", outside.path().string(), "--skip-cloud" });
    EXPECT_EQ(outside_input.status, 1);
    EXPECT_THAT(outside_input.err, HasSubstr(fmt::format("Input dir must stay within {}", corpus.data.path().string())));
    // A sibling whose name only starts like the data folder is outside too.
    fs::path sibling = corpus.data.path().string() + "-x";
    fs::create_directories(sibling / "d");
    auto sibling_run = corpus.run({ "--input", sibling.string(), "--skip-cloud" });
    fs::remove_all(sibling);
    EXPECT_THAT(sibling_run.err, HasSubstr("Input dir must stay within"));

    // Gives the next run a valid pair, so that the output folder is the only thing wrong with it.
    corpus.add("a", jfk_text);
    auto outside_out = corpus.run({ "--skip-cloud", "--out", (outside / "r").string() });
    EXPECT_EQ(outside_out.status, 1);
    EXPECT_THAT(outside_out.err, HasSubstr(fmt::format("Output dir must stay within {}", corpus.data.path().string())));
    // The refusal has to come before the folder is created.
    EXPECT_FALSE(fs::exists(outside / "r"));

    fs::remove_all(corpus.day);
    fs::create_directories(corpus.data / "transcriptions");
    // These two files share a stem but lie directly in transcriptions, not in a folder below it,
    // and so do not count as a pair.
    write_file(corpus.data / "transcriptions" / "loose.wav", "x");
    write_file(corpus.data / "transcriptions" / "loose.txt", "x");
    auto none = corpus.run({ "--skip-cloud" });
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("No WAV+TXT pairs found in"));
}

// Counts matches that do not overlap, since each search starts behind the last hit: "aa" occurs
// twice in "aaaa". The needle must not be empty, because the search would then never move forward.
std::size_t occurrences(std::string const& text, std::string const& needle)
{
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// A bundle of random weights and no platform recogniser: every pair runs
// through the real Whisper engine, whose words are noise, and the model is
// loaded once for the whole batch, not once per pair.
TEST(ReportCommand, WhisperBatchLoadsTheModelOnce)
{
    REQUIRE_CORPUS(corpus);
    for (auto stem : { "a", "b", "c" })
        corpus.add(stem, jfk_text);
    auto bundle = corpus.tmp / "bundle";
    auto generated = run_process({ (palavo::testing::binary_dir() / "bin" / "palavo-whisper-bundle-gen").string(), "--out",
        bundle.string(), "--preset", "tiny-test" });
    ASSERT_EQ(generated.status, 0) << generated.err;
    auto out = corpus.data / "reports" / "whisper";
    // Takes the platform recogniser away by pointing the bridge at a path that does not exist,
    // which leaves the local bundle to do the work. The info level is needed because the checks
    // below count load messages on standard error.
    auto run = corpus.run({ "--skip-cloud", "--skip-formatting", "--out", out.string() },
        { "PALAVO_APPLE_STT_LOCALE", "PALAVO_APPLE_STT_BRIDGE=" + (corpus.tmp / "no-bridge").string(), "LOCAL_MODEL",
            "PALAVO_MODEL_PATH=" + bundle.string(), "LOG_LEVEL=info" });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, fmt::format("Quality report generated: {}\n", fs::canonical(out).string()));
    // Exactly one: none would mean that the bundle was never used, three that it was loaded again
    // for each pair.
    EXPECT_EQ(occurrences(run.err, "Whisper engine loaded from path: " + bundle.string()), 1u) << run.err;
    // The space at the end of the needle keeps longer event names with the same beginning out of
    // the count.
    EXPECT_EQ(occurrences(run.err, "event=whisper_residency_load "), 1u) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("Apple STT ready")));

    auto report = corpus.report(out);
    ASSERT_EQ(report.entries.size(), 3u);
    for (auto const& entry : report.entries) {
        EXPECT_TRUE(entry.raw_semantics) << entry.id;
        EXPECT_TRUE(entry.transcripts.raw) << entry.id;
        // Random weights give unpredictable words, so other errors are tolerated and only a failed
        // transcription counts against the engine.
        for (auto const& error : entry.errors)
            EXPECT_THAT(error, Not(HasSubstr("Raw transcription failed"))) << entry.id;
        EXPECT_EQ(read_file(out / "artifacts" / (entry.id + ".done")), "done");
    }
    EXPECT_EQ(report.summary.total_files, 3u);
    EXPECT_EQ(report.environment.local_transcription, "local_whisper");
    EXPECT_EQ(report.environment.local_model, bundle.string());
    for (auto name : { "report.md", "index.html", "ingest.jsonl" })
        EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
}

// A cloud endpoint on loopback that answers each upload with its size, after
// holding it until the test lets go.
struct CloudStub {
    LoopbackHttpServer server;
    CloudStub()
    {
        server.set_handler([](palavo::testing::RecordedRequest const& request) {
            std::size_t bytes = 0;
            for (auto const& part : request.form_parts)
                if (part.name == "file")
                    bytes = part.value.size();
            Reply reply;
            reply.status = 200;
            reply.header("Content-Type", "application/json");
            // The reply waits for release() on the server, so uploads pile up and can be counted
            // while none is finished.
            reply.hold_until_released();
            // The size makes the reply depend on the recording, which lets a test see that two
            // entries did not receive the same answer. It stays 0 if no form part is called
            // "file".
            reply.chunk(fmt::format(R"({{"text":"upload of {} bytes"}})", bytes));
            return reply;
        });
    }
    std::vector<std::string> env() const { return cloud_file_env(server.url("/v1/audio/transcriptions")); }
};

// Corpus::run blocks until the program exits, and the program cannot exit while its uploads are
// held. It therefore runs on a thread of its own while this one watches the server and then lets
// the replies go.
palavo::testing::ProcessResult run_with_cloud(Corpus const& corpus, CloudStub& stub, std::vector<std::string> args,
    std::size_t allowed_at_once, std::size_t pairs)
{
    palavo::testing::ProcessResult result;
    std::thread runner([&] {
        auto env = stub.env();
        result = corpus.run(args, env);
    });
    // The first `allowed_at_once` uploads arrive while all are held; no more
    // may arrive until they are let go.
    EXPECT_TRUE(stub.server.wait_for_requests(allowed_at_once, std::chrono::seconds(120)));
    // Skipped when every pair may upload at once, as no further upload could come then. Otherwise
    // the wait runs its full 300 ms whenever the limit is kept.
    if (allowed_at_once < pairs) {
        EXPECT_FALSE(stub.server.wait_for_requests(allowed_at_once + 1, std::chrono::milliseconds(300)));
    }
    stub.server.release();
    // The thread writes result, so it may be read only after the join.
    runner.join();
    return result;
}

TEST(ReportCommand, CloudRunsBoundedAndOnlyWithConsent)
{
    REQUIRE_CORPUS(corpus);
    // Two stems that are not text: two ids, each with its own upload.
    corpus.add(std::string("x\xff"), jfk_text);
    auto shorter = corpus.tmp / "short.wav";
    // Six seconds in place of the full eleven give the second recording another upload size, and
    // so another reply.
    if (run_process({ "sox", corpus.jfk->string(), shorter.string(), "trim", "0", "6" }).status != 0)
        GTEST_SKIP() << "sox missing";
    corpus.add(std::string("x\xfe"), jfk_text, read_file(shorter));
    corpus.add("y", jfk_text);

    CloudStub stub;
    // Has to run before consent is granted below. Missing consent skips the cloud lane with a
    // message but does not fail the run.
    auto no_consent = corpus.run({ "--skip-formatting", "--limit", "0", "--out", (corpus.data / "r0").string() }, stub.env());
    ASSERT_EQ(no_consent.status, 0) << no_consent.err;
    EXPECT_THAT(no_consent.err, HasSubstr("Cloud transcription skipped: cloud consent not given"));
    EXPECT_EQ(stub.server.request_count(), 0u);

    grant_cloud_consent(corpus.data.path());
    // Two uploads are allowed at once for three pairs, so the third may arrive only after the
    // release.
    auto bounded = run_with_cloud(corpus, stub, { "--skip-formatting", "--limit", "0", "--cloud-concurrency", "2", "--out", (corpus.data / "r1").string() }, 2, 3);
    ASSERT_EQ(bounded.status, 0) << bounded.err;
    auto report = corpus.report(corpus.data / "r1");
    ASSERT_EQ(report.entries.size(), 3u);
    EXPECT_EQ(report.entries[0].id, "2026-01-17__recording");
    EXPECT_TRUE(report.entries[1].id.starts_with("2026-01-17__recording-")) << report.entries[1].id;
    ASSERT_TRUE(report.entries[0].transcripts.cloud && report.entries[1].transcripts.cloud);
    // Different texts show that each of the two colliding stems kept the answer to its own upload.
    EXPECT_NE(*report.entries[0].transcripts.cloud, *report.entries[1].transcripts.cloud);
    EXPECT_TRUE(report.entries[0].metrics.cloud_wer);
    EXPECT_TRUE(report.environment.stt_file_api_key_present);
    EXPECT_EQ(stub.server.request_count(), 3u);

    // A new stub, because the first one has already counted three uploads and been released.
    // Without a concurrency option all three uploads are expected together.
    CloudStub unbounded;
    auto all = run_with_cloud(corpus, unbounded, { "--skip-formatting", "--limit", "0", "--out", (corpus.data / "r2").string() }, 3, 3);
    ASSERT_EQ(all.status, 0) << all.err;
}

// Starts from a card without evidence and sets just the three fields that the comparison test
// varies. If the card cannot be written as JSON, the failure is recorded and an empty string
// returned.
std::string card_json(std::optional<float> logprob, std::string sparkline, bool fallback)
{
    auto card = palavo::take_truth::TakeTruth::unavailable_evidence(std::string("s"), 1);
    card.avg_logprob = logprob;
    card.sparkline = std::move(sparkline);
    card.fallback_used = fallback;
    auto text = palavo::take_truth::to_pretty_json(card);
    EXPECT_TRUE(text);
    return text ? *text : std::string();
}

TEST(ReportCommand, ComparisonPairsTruthCardsByStem)
{
    // Declared without REQUIRE_CORPUS, since no recording is needed and the test can run when the
    // shared audio is missing.
    Corpus corpus;
    auto base = corpus.data / "base";
    auto cand = corpus.data / "cand";
    fs::create_directories(base / "nested");
    fs::create_directories(cand);
    write_file(base / "one.wav.truth.json", card_json(-0.5f, "abc", false));
    // Pairs with two.wav.truth.json on the candidate side: neither the subfolder nor the audio
    // extension is part of the stem.
    write_file(base / "nested" / "two.m4a.truth.json", card_json(std::nullopt, "xyz", false));
    write_file(base / "only.wav.truth.json", card_json(-0.5f, "", false));
    // Its content is not JSON and its name begins with a dot; it must be passed over and not show
    // up among the baseline-only cards.
    write_file(base / ".hidden.wav.truth.json", "not read");
    write_file(cand / "one.wav.truth.json", card_json(-0.25f, "abd", true));
    write_file(cand / "two.wav.truth.json", card_json(-1.0f, "xyz", false));
    // Three words with one repeated neighbour give 1000 × 1/3 = 333.333 per thousand. The other
    // cards have no text beside them and show "-".
    write_file(cand / "one.txt", "the the end");
    auto run = corpus.run({ "--baseline-dir", base.string(), "--candidate-dir", cand.string() });
    ASSERT_EQ(run.status, 0) << run.err;
    // The change is candidate minus baseline: -0.25 - (-0.5) = 0.250 for "one". "two" has no
    // baseline value, so the median rests on "one" alone. The sparkline distances are 1 ("abc" to
    // "abd") and 0, which puts their median at 0.500.
    EXPECT_EQ(run.out,
        "# TakeTruth comparison\n\n"
        "| stem | Δ avg_logprob | sparkline Lev | fallback flip | adj-dup/1000 base | adj-dup/1000 cand |\n"
        "| --- | --- | --- | --- | --- | --- |\n"
        "| one | 0.250 | 1 | yes | - | 333.333 |\n"
        "| two | - | 0 | no | - | - |\n\n"
        "## Summary\n\n- paired: 2\n- baseline only: 1\n- candidate only: 0\n- median Δ avg_logprob: 0.250\n- fallback flips: 1\n"
        "- median sparkline Levenshtein: 0.500\n"
            + fmt::format("comparison: {}\n", (cand / "comparison.json").string()));
    auto json = read_file(cand / "comparison.json");
    EXPECT_THAT(json, HasSubstr("\"paired\": 2"));
    // The digits are those of a single-precision float, so computing or storing the rate as a
    // double would change this text.
    EXPECT_THAT(json, HasSubstr("\"adjacent_duplicate_per_1000_candidate\": 333.33334"));
}

} // namespace
