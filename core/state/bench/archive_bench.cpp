// Daily archive costs: archiving a long take (with and without the encoder),
// one retention maintenance pass over a large receipt folder, and the history
// listing over a year of archive folders.
#include <palavo/audio/archive_encoder.h>
#include <palavo/audio/wav.h>
#include <palavo/state/audio_retention.h>
#include <palavo/state/daily_archive.h>
#include <palavo/state/history.h>
#include <palavo/testing/testing.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <fcntl.h>
#include <unistd.h>

using namespace palavo;
using namespace palavo::state;

namespace {

// Fails each encode request at once. The wav_copy run passes it in, so archiving has to succeed
// without encoded audio and the cost of encoding stays out of that measurement.
class RefusingEncoder final : public audio::ArchiveEncoder {
public:
    Result<void> encode_wav_to_m4a(int, int) override { return err("refused"); }
};

// Ten minutes at 48 kHz are 28,800,000 samples, or 57.6 MB of 16-bit audio. The peak of 4000 lies
// well inside the sample range, so the cast cannot overflow.
fs::path ten_minute_wav(fs::path const& folder)
{
    std::vector<std::int16_t> pcm(48000 * 600);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<std::int16_t>(4000 * std::sin(2 * M_PI * 220 * double(i) / 48000));
    auto path = folder / "take.wav";
    (void)audio::write_wav_i16(path, pcm, 48000);
    return path;
}

void archive_take(benchmark::State& state, bool encode)
{
    palavo::testing::TempDir dir;
    auto source = ten_minute_wav(dir.path());
    RefusingEncoder refusing;
    int n = 0;
    for (auto _ : state) {
        // Each pass opens the source anew, so reading starts at offset 0 again. Opening and
        // closing are part of the measured time.
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        // The changing second gives each pass its own timestamp. It repeats after 60 passes, so
        // the fixed iteration counts below should stay under that.
        LocalDateTime now { 2026, 12, 16, 12, 0, n++ % 60 };
        auto take = archive_session_take({ dir / "data", now, encode ? nullptr : &refusing }, fd,
            SessionTranscriptArchive::from_committed("ten minutes of tone"), nullptr);
        ::close(fd);
        if (!take)
            state.SkipWithError("archive failed");
    }
}
// A fixed iteration count keeps the library from repeating such slow passes until its minimum time
// is reached.
BENCHMARK_CAPTURE(archive_take, with_encoder, true)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(archive_take, wav_copy, false)->Unit(benchmark::kMillisecond)->Iterations(5);

void maintenance_pass(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    auto root = dir / "data";
    fs::create_directories(root / "sessions");
    // File name and session_id carry the same padded number. Doubled braces are how fmt writes a
    // literal one.
    for (int i = 0; i < state.range(0); ++i)
        palavo::testing::write_file(root / "sessions" / fmt::format("take-{:08}.audio-retention.json", i),
            fmt::format(R"({{"schema":"palavo.audio-retention.v1","session_id":"take-{:08}","completed_at":5,"capture_policy":"30_days","root_device":0,"root_inode":0,"files":[],"retry_protected":true}})", i));
    // The folder is built once, so each pass works on what the pass before left behind.
    for (auto _ : state) {
        auto report = retention::maintain(root, config::AudioRetention::Forever, 1000);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(maintenance_pass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void history_listing(benchmark::State& state)
{
    palavo::testing::TempDir dir;
    auto root = dir / "transcriptions";
    // 365 folders with 50 notes each make 18,250 files, from which the listing asks for 100
    // entries. Zero padding makes the names sort in numeric order.
    for (int d = 0; d < 365; ++d) {
        auto folder = root / fmt::format("2026-{:03}", d);
        fs::create_directories(folder);
        for (int t = 0; t < 50; ++t)
            palavo::testing::write_file(folder / fmt::format("{:06}_note_raw.txt", t), "a short transcript");
    }
    for (auto _ : state) {
        auto entries = recent_entries_at(root, 100);
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(history_listing)->Unit(benchmark::kMillisecond);

} // namespace

// The file name slug of a long transcript: only its first words are read.
void slug_of_long_transcript(benchmark::State& state)
{
    std::string text;
    // Whole phrases are appended, so the text can end slightly above the requested size, which
    // counts bytes, not letters.
    while (text.size() < std::size_t(state.range(0)))
        text += "Zażółć gęślą jaźń, привет мир. ";
    for (auto _ : state)
        benchmark::DoNotOptimize(palavo::state::make_slug(text));
    // Throughput is based on the requested size. If the slug reads just the first words, the time
    // stays flat and this figure grows with the input.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(slug_of_long_transcript)->Arg(1000)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
