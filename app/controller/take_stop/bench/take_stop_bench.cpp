// Stop-path benchmarks on the real archive and retention:
// - retain_10min: a 10-minute 48 kHz take retained (daily archive with a fake
//   encoder, the session audio as a hard link, the truth card, the aliases);
//   daily_archive_10min is the daily archive alone, so the difference is what
//   retention adds on top of it. retain_10min_copy is the same take from
//   another file system (tmpfs), where the session audio is a byte copy.
// - mirror_sync_50: the first synchronisation of 50 live versions into a
//   fresh archived chain.
#include <benchmark/benchmark.h>

#include <palavo/audio/wav.h>
#include <palavo/take_stop/live_archive_mirror.h>
#include <palavo/take_stop/session_audio_retention.h>
#include <palavo/testing/testing.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../tests/retention_fixture.h"

using namespace palavo;
using namespace palavo::controller;

namespace {

using palavo::controller::testing::FakeEncoder;
using palavo::controller::testing::noon;

// Writes 48000 * 600 = 28,800,000 samples, about 57.6 MB of 16-bit PCM. The content is computed
// from the index, so each benchmark works on identical audio.
void ten_minute_wav(fs::path const& path)
{
    fs::create_directories(path.parent_path());
    std::vector<std::int16_t> pcm(std::size_t { 48000 } * 600);
    // The mask keeps values within 0 to 16383, which fits int16_t: index 1 gives 7919, index 2
    // gives 15838, and index 3 gives 23757, masked to 7374.
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>((i * 7919) & 0x3fff);
    (void)audio::write_wav_i16(path, pcm, 48000);
}

// Shared body of the two retention benchmarks; the flag only changes where the source take lies.
// The wav is written once, before the timed loop.
void retain(benchmark::State& state, bool other_volume)
{
    palavo::testing::TempDir dir;
    auto const config = dir / "config";
    fs::path source = config / "takes" / "palavo_recording_1.wav";
    fs::path shm;
    if (other_volume) {
        // Hard links cannot cross file systems, so a source here rules out the link. The process
        // id keeps parallel runs apart.
        shm = fs::path("/dev/shm") / fmt::format("palavo-bench-{}", ::getpid());
        source = shm / "take.wav";
    }
    ten_minute_wav(source);
    FakeEncoder encoder;
    auto const truth = take_truth::TakeTruth::unavailable_evidence("take-0001-abcdef", 1);
    std::size_t n = 0;
    for (auto _ : state) {
        // A new id for each pass, from take-0000-abcdef upwards, gives each its own session file
        // name.
        auto id = fmt::format("take-{:04}-abcdef", n++);
        std::optional<fs::path> transcript;
        auto retained = retain_owned_session_audio_linked({ config, noon, &encoder }, id, source,
            state::SessionTranscriptArchive::from_committed("hello there"), truth, nullptr, transcript);
        if (!retained)
            state.SkipWithError(retained.error().to_string().c_str());
        // Cleanup is untimed. Removing the daily archive and this pass's session audio keeps them
        // from piling up, while the source stays for the next pass.
        state.PauseTiming();
        fs::remove_all(config / "transcriptions");
        fs::remove(config / "sessions" / (id + ".wav"));
        state.ResumeTiming();
    }
    // This directory lies outside the TempDir, so it has to be removed by hand.
    if (!shm.empty())
        fs::remove_all(shm);
}

void BM_retain_10min(benchmark::State& state) { retain(state, false); }
void BM_retain_10min_copy(benchmark::State& state) { retain(state, true); }

// Uses the same audio, clock value, encoder type and transcript as the retention runs, so the
// times can be compared. One descriptor, opened before the loop, serves every pass.
void BM_daily_archive_10min(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    auto const source = dir / "config" / "takes" / "palavo_recording_1.wav";
    ten_minute_wav(source);
    FakeEncoder encoder;
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    for (auto _ : state) {
        auto archived = state::archive_session_take({ dir / "config", noon, &encoder }, fd.get(),
            state::SessionTranscriptArchive::from_committed("hello there"), nullptr);
        if (!archived)
            state.SkipWithError("archive failed");
        state.PauseTiming();
        fs::remove_all(dir / "config" / "transcriptions");
        state.ResumeTiming();
    }
}

void BM_mirror_sync_50(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    auto const root = dir / "transcriptions";
    std::vector<presentation::DocumentVersionStep> versions;
    // Version 0 is the raw text and the other 49 are user edits; version 3, for example, reads
    // "version 3 of the dictated text" with receipt r-3.
    for (int i = 0; i < 50; ++i) {
        presentation::DocumentVersionStep v;
        v.provenance = i == 0 ? "raw" : "user-edit";
        v.rendered_text = fmt::format("version {} of the dictated text", i);
        v.receipt_id = fmt::format("r-{}", i);
        v.emitted_at = "2026-12-16T12:00:00Z";
        versions.push_back(std::move(v));
    }
    std::size_t n = 0;
    for (auto _ : state) {
        // Each pass gets its own text file holding version 0 and a new mirror, both set up off the
        // clock, so no pass finds versions synchronised by an earlier one.
        state.PauseTiming();
        // The modulo keeps the day between 01 and 28. With n = 0 the file is
        // 2026-12-01/000000_version_raw.txt; n = 28 would return to day 01 but with the stem
        // 000028, so paths do not collide.
        auto day = root / fmt::format("2026-12-{:02}", 1 + n % 28);
        auto txt = day / fmt::format("{:06}_version_raw.txt", n++);
        fs::create_directories(day);
        palavo::testing::write_file(txt, versions[0].rendered_text);
        LiveArchiveMirror mirror("take-0001-abcdef", txt, 0, root);
        state.ResumeTiming();
        if (auto synced = mirror.sync(versions, versions.size() - 1); !synced)
            state.SkipWithError(synced.error().to_string().c_str());
    }
}

} // namespace

// A fixed iteration count stops the library from rerunning the function to find one, which would
// write the large wav again each time.
BENCHMARK(BM_retain_10min)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_retain_10min_copy)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_daily_archive_10min)->Unit(benchmark::kMillisecond)->Iterations(20);
// Twenty passes keep n below 28, so each one has a day folder to itself.
BENCHMARK(BM_mirror_sync_50)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
