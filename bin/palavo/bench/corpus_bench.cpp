// Corpus discovery over 10,000 files beside `sha256sum` over the same files
// (its peer in the same run), and the comparison of two 10,000-row reports.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <palavo/cli/corpus.h>
#include <palavo/testing/testing.h>

namespace {

namespace fs = std::filesystem;
using namespace palavo::cli;

constexpr int file_count = 10'000;

struct Corpus {
    palavo::testing::TempDir dir;
    Corpus()
    {
        std::string bytes(16384, 'x');
        for (int i = 0; i < file_count; ++i) {
            auto const folder = dir.path() / "corpus" / fmt::format("{:03}", i % 100);
            fs::create_directories(folder);
            bytes.replace(0, 16, fmt::format("{:016}", i));
            palavo::testing::write_file(folder / fmt::format("r{}.wav", i), bytes);
            if (i % 2 == 0)
                palavo::testing::write_file(folder / fmt::format("r{}_human_transcription.txt", i), fmt::format("words {}", i));
        }
    }
};

Corpus& corpus()
{
    static Corpus instance;
    return instance;
}

void corpus_discovery(benchmark::State& state)
{
    auto& c = corpus();
    for (auto _ : state) {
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
    auto const command = fmt::format("find '{}' -name '*.wav' -print0 | xargs -0 sha256sum > /dev/null", (c.dir.path() / "corpus").string());
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("sha256sum failed");
    state.SetItemsProcessed(state.iterations() * file_count);
}
BENCHMARK(sha256sum_peer)->Unit(benchmark::kMillisecond);

ProfileReport big_report(double wer)
{
    ProfileReport r;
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

} // namespace

BENCHMARK_MAIN();
