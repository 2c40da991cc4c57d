// Corpus discovery over 10,000 files beside `sha256sum` over the same files
// (its peer in the same run), and the comparison of two 10,000-row reports.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <palavo/base/child.h>
#include <palavo/cli/corpus.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo::cli;

// Sets the size of both the corpus on disk and the reports compared below, and scales the
// items-per-second figures, so the loads stay in step when it changes.
constexpr int file_count = 10'000;

struct Corpus {
    palavo::testing::TempDir dir;
    Corpus()
    {
        std::string bytes(16384, 'x');
        for (int i = 0; i < file_count; ++i) {
            // Spreads the files evenly over 100 folders by the last two digits of the index: 1234
            // goes to "034" as r1234.wav.
            auto const folder = dir.path() / "corpus" / fmt::format("{:03}", i % 100);
            fs::create_directories(folder);
            // The zero-padded index overwrites exactly 16 bytes, so each file keeps its length of
            // 16,384 but has its own digest. Without it discovery would merge all the recordings
            // into one.
            bytes.replace(0, 16, fmt::format("{:016}", i));
            palavo::testing::write_file(folder / fmt::format("r{}.wav", i), bytes);
            // Only even indexes get a reference, so the census meets 5,000 paired and 5,000
            // unpaired recordings.
            if (i % 2 == 0)
                palavo::testing::write_file(folder / fmt::format("r{}_human_transcription.txt", i), fmt::format("words {}", i));
        }
    }
};

Corpus& corpus()
{
    // Built on the first call and then shared. Both callers fetch it before their timing loop, so
    // writing the files is not measured.
    static Corpus instance;
    return instance;
}

void corpus_discovery(benchmark::State& state)
{
    auto& c = corpus();
    for (auto _ : state) {
        // The read root is a sibling of the corpus folder, outside the tree being walked. The
        // result dies at the end of each iteration, so releasing its leases falls within the
        // measured time.
        auto found = discover_corpus_with_read_root({ c.dir.path() / "corpus" }, ReferencePolicy::Human, std::nullopt, c.dir.path() / "store");
        if (!found || found->census.discovered_audio_instances != file_count)
            state.SkipWithError("discovery failed");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * file_count);
}
BENCHMARK(corpus_discovery)->Unit(benchmark::kMillisecond);

void sha256sum_peer(benchmark::State& state)
{
    auto& c = corpus();
    // NUL separators keep any path intact, and xargs may split the list over several sha256sum
    // processes. The hashing runs in children, so wall time is the figure to compare; this
    // process's CPU time leaves it out.
    auto const command = fmt::format("find '{}' -name '*.wav' -print0 | xargs -0 sha256sum > /dev/null", (c.dir.path() / "corpus").string());
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("sha256sum failed");
    state.SetItemsProcessed(state.iterations() * file_count);
}
BENCHMARK(sha256sum_peer)->Unit(benchmark::kMillisecond);

// Builds a complete report: requested and successful executions agree, and the hash flags say
// nothing changed. Two reports differ only in their error rate and timestamp.
ProfileReport big_report(double wer)
{
    ProfileReport r;
    // Gives the two reports distinct times: 0.25 ends in second 01, while 0.2 is not above the
    // bound and ends in second 02.
    r.generated_at = fmt::format("2026-12-19T09:00:0{}+00:00", wer > 0.2 ? 1 : 2);
    r.reference_policy = "human";
    r.corpus.reference_policy = "human";
    r.distinct_recordings = file_count;
    r.requested_runs_per_recording = 1;
    r.requested_executions = file_count;
    r.successful_executions = file_count;
    r.profile_observation_matches = true;
    r.input_hashes_unchanged = true;
    for (int i = 0; i < file_count; ++i) {
        ExecutionRow row;
        // Digest-shaped and unique without hashing anything: 255 becomes 62 zeros and "ff". The
        // opaque id takes only the first 16 characters, which are zeros in every row, so rows are
        // told apart by this full digest.
        row.audio_sha256 = fmt::format("{:064x}", i);
        row.reference_sha256 = fmt::format("{:064x}", i + 1);
        row.opaque_id = opaque_id(row.audio_sha256);
        row.run = 1;
        row.status = "ok";
        row.wer = wer;
        row.audio_hash_unchanged = row.reference_hash_unchanged = true;
        r.rows.push_back(std::move(row));
    }
    return r;
}

void corpus_compare(benchmark::State& state)
{
    // Both files are written before the loop, so building and serialising the reports stays out of
    // the measurement.
    palavo::testing::TempDir dir;
    palavo::testing::write_file(dir.path() / "a.json", write_profile_report(big_report(0.25)));
    palavo::testing::write_file(dir.path() / "b.json", write_profile_report(big_report(0.2)));
    for (auto _ : state) {
        auto out = compare_profile_report_files(dir.path() / "a.json", dir.path() / "b.json");
        if (!out)
            state.SkipWithError(out.error().to_string().c_str());
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(corpus_compare)->Unit(benchmark::kMillisecond);

// `corpus run` of one profile over one short recording, 10 then 100 runs, on
// the scripted bridge: the wall time beyond the audio replayed at live pace
// (the worker's start included), and the peak resident size of the process
// tree (the worker's) for each, so their difference is the growth over 90
// more executions.
struct RunMeasure {
    double wall_seconds { 0 };
    // Filled from wait4, whose figure is the largest single process among the child and the
    // descendants it waited for, not their sum.
    long max_rss_kib { 0 };
};

RunMeasure measure_run(palavo::testing::TempDir const& dir, int runs)
{
    auto const bin = fs::path(PALAVO_BINARY_DIR) / "bin";
    // The output folder carries the run count, so the 10-run and 100-run measurements write to
    // separate places.
    std::vector<std::string> args { (bin / "palavo").string(), "corpus", "run", "--root", (dir.path() / "corpus").string(), "--out-dir",
        (dir.path() / fmt::format("out{}", runs)).string(), "--profiles", "apple-layer0", "--runs", std::to_string(runs), "--language", "en",
        "--commit", "bench", "--apple-bridge", (bin / "palavo-stt-bridge").string() };
    // This is the child's whole environment, as execve passes on nothing else. HOME and the data
    // and state folders lie in the temporary directory, which keeps the user's own settings out of
    // the result.
    std::vector<std::string> env { "PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), "PALAVO_DATA_DIR=" + (dir.path() / "data").string(),
        "XDG_STATE_HOME=" + (dir.path() / "state").string(), "PALAVO_STT_BRIDGE_SCRIPT=" + (dir.path() / "script.json").string(),
        "PALAVO_APPLE_STT_LOCALE=en-US" };
    // Both arrays are made before the fork, so the child has nothing to allocate before execve.
    auto argv = palavo::null_ended(args);
    auto envp = palavo::null_ended(env);
    auto const started = std::chrono::steady_clock::now();
    pid_t const pid = ::fork();
    if (pid == 0) {
        int const null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage { };
    ::wait4(pid, &status, 0, &usage);
    return { std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), usage.ru_maxrss };
}

void corpus_run_overhead(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    fs::create_directories(dir.path() / "corpus");
    // Leaves a single 16 kHz, mono, 16-bit recording; raw.wav is removed because discovery would
    // count it as a second one.
    auto const shell = fmt::format("cd '{}' && espeak-ng -v en-us -w raw.wav 'hello there' && sox raw.wav -r 16000 -c 1 -b 16 one.wav && rm raw.wav",
        (dir.path() / "corpus").string());
    if (std::system(shell.c_str()) != 0) {
        state.SkipWithError("espeak-ng and sox are needed");
        return;
    }
    palavo::testing::write_file(dir.path() / "corpus" / "one_human_transcription.txt", "hello there");
    palavo::testing::write_file(dir.path() / "script.json",
        R"({"time_scale":0.01,"classic":{"locales":["en-US"],"available":true,"on_device":true},"events":[)"
        R"({"after_end":true,"final":"hello there","segments":[["hello",0.1,0.3],["there",0.5,0.3]]},{"after_end":true,"finished":true}]})");
    auto const decoded = fs::file_size(dir.path() / "corpus" / "one.wav");
    // Takes off a 44-byte WAV header and divides by 32,000 bytes per second, so a file of 32,044
    // bytes lasts 1 second.
    double const audio_seconds = double(decoded - 44) / (16000.0 * 2);
    for (auto _ : state) {
        auto const small = measure_run(dir, 10);
        auto const large = measure_run(dir, 100);
        state.counters["audio_s"] = audio_seconds;
        state.counters["wall_10"] = small.wall_seconds;
        state.counters["wall_100"] = large.wall_seconds;
        // With 1 second of audio and a wall time of 105 seconds, the overhead is 5 seconds and the
        // ratio below is 105 / 103, about 1.02.
        state.counters["overhead_100_s"] = large.wall_seconds - 100 * audio_seconds;
        state.counters["wall_ratio_100"] = large.wall_seconds / (100 * audio_seconds + 3);
        state.counters["rss_10_mib"] = double(small.max_rss_kib) / 1024;
        state.counters["rss_growth_mib"] = double(large.max_rss_kib - small.max_rss_kib) / 1024;
    }
}
// One iteration already makes 110 executions, and the counters are assigned rather than summed, so
// a second iteration would overwrite the first.
BENCHMARK(corpus_run_overhead)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
