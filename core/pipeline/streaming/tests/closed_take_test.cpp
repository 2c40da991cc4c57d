/*
 * Exercises how a finished take's audio is settled, from archives filled in temporary directories
 * to the path, error or message that comes out. The helpers build the two inputs: a take archive
 * fed in chunks, and a spill sink paired with the samples its ring still holds. Tests hand these
 * to finalize_closed_take_archives, to ClosedChannel::finish, or to a ClosedTake that also reports
 * over a channel. They then read the WAVs left on disk and compare them sample by sample. Archives
 * are moved into the call, so paths and counters needed afterwards are taken first.
 */
#include <palavo/streaming/closed_take.h>
#include <palavo/testing/testing.h>

#include "manual_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace palavo;
using namespace palavo::streaming;
using palavo::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Each value depends only on its absolute index, so overlapping ranges agree where they meet:
// capture(50, 150) starts with the same samples as the second half of capture(0, 100). That lets a
// rebuilt take be compared with one plain capture(0, n). Index 0 gives -32768; index 1 gives
// 2654435761 >> 7 = 20737779, whose low 16 bits are 28403, so -4365.
std::vector<std::int16_t> capture(std::uint64_t from, std::uint64_t to)
{
    std::vector<std::int16_t> samples;
    for (auto i = from; i < to; ++i)
        samples.push_back(std::int16_t(int((i * 2654435761u) >> 7 & 0xFFFF) - 32768));
    return samples;
}

// Reads the whole file, so a comparison with capture() also catches missing or extra samples at
// the end. An archive that cannot be opened comes back as an error in the Result.
Result<std::vector<std::int16_t>> read_take(fs::path const& path, std::uint32_t rate)
{
    auto reader = TRY(audio::open_native_pcm_archive(path, rate));
    return reader.read_i16(reader.len());
}

using test::wavs_in;

// Polls because the sink confirms samples on its own time. It returns as soon as the count is
// reached and gives up with false after five seconds, so a stalled writer fails the expectation
// instead of hanging the run.
bool wait_confirmed(audio::SpillSink const& sink, std::uint64_t count)
{
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (sink.confirmed() >= count)
            return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

// A take archive holding `samples` samples, counted as the fan-out counts them.
std::pair<audio::TakeArchive, SharedCounter> take_archive_with(fs::path const& dir, std::uint64_t samples)
{
    // The archive and the caller share this counter, so after the archive has been moved away the
    // test can still load the captured total and pass it to the finalizer.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto archive = audio::TakeArchive::spawn_in(16000, counter, dir);
    EXPECT_TRUE(archive);
    {
        // The feed lives in its own block so that it is gone before the archive is moved out
        // below.
        auto feed = archive->feed();
        EXPECT_TRUE(feed);
        feed->offer(capture(0, samples));
    }
    return { std::move(*archive), counter };
}

// A take archive whose queue refused chunks: its writer is held after taking
// the first chunk while the fan-out offers more than the queue holds, so the
// take is split between the file and the refused list.
std::pair<audio::TakeArchive, SharedCounter> overflowed_take_archive(fs::path const& dir, std::uint64_t samples)
{
    std::promise<void> release;
    // A shared_future can be copied, so the hook can hold its own handle on the release and does
    // not refer to this function's locals.
    std::shared_future<void> released = release.get_future().share();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto archive = audio::TakeArchive::spawn_in(16000, counter, dir, [released] { released.wait(); });
    EXPECT_TRUE(archive);
    {
        auto feed = archive->feed();
        EXPECT_TRUE(feed);
        constexpr std::uint64_t chunk = 16;
        // Offers 16 samples at a time; std::min trims the last chunk when the total is not a
        // multiple of 16. With 4800 samples this makes 300 offers.
        for (std::uint64_t at = 0; at < samples; at += chunk)
            feed->offer(capture(at, std::min(samples, at + chunk)));
    }
    // Released only after the last offer. Any earlier, and the writer could drain the queue while
    // the loop still runs, so that nothing would be refused.
    release.set_value();
    return { std::move(*archive), counter };
}

// The recorder's spill beside its ring. A healthy one finalises whole; a
// refused one ("gap") loses its tail on disk, and the ring either covers that
// gap (recoverable) or not.
enum class Spill { healthy, recoverable_gap, lost_gap };

// In every case the disk holds samples 0 to 99. What differs is the ring's content, the captured
// total and the position where the ring starts, which are the last three values of each returned
// aggregate.
audio::ClosedCaptureArchive auxiliary(fs::path const& dir, Spill kind)
{
    auto sink = audio::SpillSink::spawn(16000, dir);
    EXPECT_TRUE(sink);
    {
        auto sender = sink->sender();
        EXPECT_FALSE(sender->send(capture(0, 100)));
        // Waits until all 100 samples are confirmed, so that the cases below start from a known
        // length on disk. The lost-gap test later expects exactly 100 written.
        EXPECT_TRUE(wait_confirmed(*sink, 100));
    }
    switch (kind) {
    case Spill::healthy:
        return { std::move(*sink), {}, 100, 100 };
    case Spill::recoverable_gap:
        // The ring covers 50 to 149 and the disk 0 to 99, so the two overlap and together give all
        // 150 samples.
        return { std::move(*sink), capture(50, 150), 150, 50 };
    case Spill::lost_gap:
        // The ring starts at 120 while the disk ends at 99, so samples 100 to 119 are in neither
        // place and the take cannot be completed.
        return { std::move(*sink), capture(120, 150), 150, 120 };
    }
    return { std::move(*sink), {}, 100, 100 };
}

// The lambda keeps its own copy of the path, so the callable may outlive the argument it was made
// from.
TakesDir takes_in(fs::path dir)
{
    return [dir] { return Result<fs::path>(dir); };
}

} // namespace

TEST(ClosedTakeArchives, AuxiliarySpillIsDeletedOnlyBesideAnExactTakeWav)
{
    TempDir dir;
    auto [archive, counter] = take_archive_with(dir.path(), 100);
    auto aux = auxiliary(dir.path(), Spill::healthy);
    // Read before the move below, which gives the spill away.
    auto const aux_path = aux.spill.path();
    auto result = finalize_closed_take_archives(std::move(archive), std::move(aux), counter->load(), std::nullopt, takes_in(dir.path()));
    ASSERT_TRUE(result) << result.error().to_string();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(read_take(**result, 16000).value(), capture(0, 100));
    EXPECT_FALSE(fs::exists(aux_path));
    EXPECT_EQ(wavs_in(dir.path()).size(), 1u);

    // No take archive and nothing kept: no exact WAV, so the spill stays.
    auto kept_aux = auxiliary(dir.path(), Spill::healthy);
    auto const kept_path = kept_aux.spill.path();
    auto kept = finalize_closed_take_archives(std::nullopt, std::move(kept_aux), 0, std::nullopt, takes_in(dir.path()));
    ASSERT_TRUE(kept);
    // Success with an empty optional means that no take WAV exists, which is different from an
    // error.
    EXPECT_FALSE(kept->has_value());
    EXPECT_EQ(read_take(kept_path, 16000).value(), capture(0, 100));

    // An owned error keeps the spill too, and the owned error stands.
    auto failed_aux = auxiliary(dir.path(), Spill::healthy);
    auto const failed_aux_path = failed_aux.spill.path();
    // Goes in as the outcome already reached for the take, and must come back unchanged even
    // though the spill beside it is healthy.
    ArchiveResult owned_error = std::unexpected(StopError(Error("RAM archive write failed: disk full")));
    auto failed = finalize_closed_take_archives(std::nullopt, std::move(failed_aux), 0, owned_error, takes_in(dir.path()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "RAM archive write failed: disk full");
    EXPECT_TRUE(fs::exists(failed_aux_path));
}

TEST(ClosedTakeArchives, FailedAuxiliaryIsRecoveredOrBecomesAStopFailure)
{
    TempDir dir;
    auto recovered = finalize_closed_take_archives(std::nullopt, auxiliary(dir.path(), Spill::recoverable_gap), 0, std::nullopt,
        takes_in(dir.path()));
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    // Although a complete take is rebuilt from the spill and ring, the result names no path,
    // because there was no take archive to settle.
    EXPECT_FALSE(recovered->has_value());
    // The partial spill and the rebuilt complete take are both kept.
    auto files = wavs_in(dir.path());
    ASSERT_EQ(files.size(), 2u);
    int complete = 0;
    // Adds one for each file that matches the full take. The partial spill, or a file that cannot
    // be read and so falls back to an empty vector, adds zero.
    for (auto const& file : files)
        complete += read_take(file, 16000).value_or(std::vector<std::int16_t> {}) == capture(0, 150);
    EXPECT_EQ(complete, 1);

    TempDir lost_dir;
    auto lost = finalize_closed_take_archives(std::nullopt, auxiliary(lost_dir.path(), Spill::lost_gap), 0, std::nullopt,
        takes_in(lost_dir.path()));
    ASSERT_FALSE(lost);
    // The error must be the structured stop failure, not plain text. It carries no session, epoch
    // or audio path, since the finalizer was given none, while task_failure keeps the archive
    // error with its written count.
    auto const* failure = lost.error().as_stop_failure();
    ASSERT_TRUE(failure) << lost.error().to_string();
    EXPECT_FALSE(failure->session_id);
    EXPECT_EQ(failure->capture_epoch, 0u);
    EXPECT_FALSE(failure->audio_path);
    EXPECT_TRUE(failure->cause->to_string().starts_with("auxiliary physical archive recovery failed: ")) << failure->cause->to_string();
    ASSERT_TRUE(failure->task_failure && failure->task_failure->as_archive_error());
    EXPECT_EQ(failure->task_failure->as_archive_error()->written, 100u);
    EXPECT_EQ(wavs_in(lost_dir.path()).size(), 1u); // the evidence stays
}

TEST(ClosedTakeArchives, TakeArchiveThatRefusedChunksIsRebuiltNotReportedLost)
{
    constexpr std::uint64_t samples = 300 * 16; // well past the 128-chunk queue
    // The extra one is the chunk the held writer has already taken out of the queue; only offers
    // beyond that are refused.
    static_assert(samples / 16 > audio::take_archive_queue_chunks + 1);
    {
        TempDir dir;
        auto [archive, counter] = overflowed_take_archive(dir.path(), samples);
        auto aux = auxiliary(dir.path(), Spill::healthy);
        auto const aux_path = aux.spill.path();
        auto result = finalize_closed_take_archives(std::move(archive), std::move(aux), counter->load(), std::nullopt, takes_in(dir.path()));
        ASSERT_TRUE(result) << result.error().to_string();
        ASSERT_TRUE(result->has_value());
        // Comparing the whole range also proves the order: the chunks from the file and the
        // refused ones must be joined where they belong.
        EXPECT_EQ(read_take(**result, 16000).value(), capture(0, samples));
        // The rebuilt take is exact, so the spill beside it goes.
        EXPECT_FALSE(fs::exists(aux_path));
    }
    {
        TempDir dir;
        auto [archive, counter] = overflowed_take_archive(dir.path(), samples);
        // The same overflow through ClosedChannel, which gets the takes directory as its third
        // member so that the rebuilt file has somewhere to go.
        auto finished = ClosedChannel { std::move(archive), std::nullopt, takes_in(dir.path()) }.finish();
        ASSERT_TRUE(finished) << finished.error().to_string();
        ASSERT_TRUE(*finished);
        EXPECT_EQ((*finished)->samples, samples);
        EXPECT_EQ(read_take((*finished)->path, 16000).value(), capture(0, samples));
    }
}

TEST(ClosedTake, PrepareTerminalAudioFinalisesOnceAndReportsOnce)
{
    TempDir dir;
    auto [archive, counter] = take_archive_with(dir.path(), 4800);
    auto [sender, receiver] = make_channel<FinalizedArchiveResult>();
    ClosedTake take;
    take.take_archive = std::move(archive);
    take.take_captured = counter;
    take.finalized_archive_sender = std::move(sender);
    take.session_id = "take-1";
    take.capture_epoch = 2;
    take.sample_rate = 16000;
    take.takes_dir = takes_in(dir.path());

    take.prepare_terminal_audio();
    // Three layers are checked in turn: an outcome exists, it is not an error, and it holds a
    // path.
    ASSERT_TRUE(take.archive_outcome() && *take.archive_outcome() && take.archive_outcome()->value());
    auto const path = *take.archive_outcome()->value();
    // The second call must leave the first outcome in place, write no second WAV and send no
    // second message; the checks below cover all three.
    take.prepare_terminal_audio();
    EXPECT_EQ(take.archive_outcome()->value(), path);
    EXPECT_EQ(wavs_in(dir.path()).size(), 1u);

    auto first = receiver->try_recv();
    ASSERT_TRUE(first && *first);
    // The 4800 samples match the shared counter handed over as take_captured.
    EXPECT_EQ(**first, (FinalizedPcmArchive { "take-1", path, 2, 4800, 16000 }));
    EXPECT_FALSE(receiver->try_recv());
    EXPECT_TRUE(take.is_settled());
}

// Each case presets archive_result and supplies no take archive, so the message depends on the
// kept result alone. An empty expected text marks the case that must arrive as a success: a stop
// failure that still names an audio path is reported as that WAV.
TEST(ClosedTake, ReportsAMissingOrFailedArchiveAsText)
{
    struct Case {
        std::optional<ArchiveResult> kept;
        std::string expected;
    };
    CaptureStopFailure with_path;
    with_path.audio_path = "/takes/kept.wav";
    with_path.cause = share(StopError(Error("x")));
    Case const cases[] = {
        { std::nullopt, "capture finalized without a WAV archive" },
        { ArchiveResult(std::unexpected(StopError(Error("disk full")))), "capture archive finalization failed: disk full" },
        { ArchiveResult(std::unexpected(StopError(with_path))), "" },
    };
    for (auto const& c : cases) {
        auto [sender, receiver] = make_channel<FinalizedArchiveResult>();
        ClosedTake take;
        take.archive_result = c.kept;
        take.finalized_archive_sender = std::move(sender);
        take.prepare_terminal_audio();
        auto message = receiver->try_recv();
        ASSERT_TRUE(message);
        if (c.expected.empty()) {
            ASSERT_TRUE(*message);
            EXPECT_EQ((*message)->wav_path, fs::path("/takes/kept.wav"));
            // The session is empty because this take was never given one.
            EXPECT_EQ((*message)->session_id, "");
        } else {
            ASSERT_FALSE(*message);
            EXPECT_EQ(message->error(), c.expected);
        }
    }
}

// Covers both ways the wait can end: the live session signals, or its sender disappears. The
// second must answer false instead of blocking.
TEST(ClosedTake, LiveFinalsAnswerAndTheDirectCompletionCache)
{
    for (bool signalled : { true, false }) {
        ClosedTake take;
        take.direct_completion_mode = true;
        LiveFinalsSender sender;
        take.live_finals_receiver = sender.get_future();
        if (signalled)
            sender.set_value();
        else
            sender = LiveFinalsSender {}; // the live session went away unsignalled
        EXPECT_EQ(take.wait_live_finals_admitted(), signalled);
        // The answer is stored as 1 or 0, and the repeated call below reads it back.
        EXPECT_EQ(take.direct_completion, signalled ? 1 : 0);
        // Cached: asked again without a receiver, the same answer.
        EXPECT_EQ(take.wait_live_finals_admitted(), signalled);
    }
    // Without direct completion mode the answer is false at once, even though no receiver was set.
    ClosedTake seal_mode;
    EXPECT_FALSE(seal_mode.wait_live_finals_admitted());
}

TEST(ClosedChannel, FinishSettlesTheOwnedWavAndDiscardsTheSpillBesideIt)
{
    TempDir dir;
    auto [archive, counter] = take_archive_with(dir.path(), 320);
    auto aux = auxiliary(dir.path(), Spill::healthy);
    auto const aux_path = aux.spill.path();
    // No takes directory is given here; no chunk was refused, so there is nothing to rebuild.
    auto finished = ClosedChannel { std::move(archive), std::move(aux) }.finish();
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ((*finished)->samples, 320u);
    EXPECT_EQ(read_take((*finished)->path, 16000).value(), capture(0, 320));
    EXPECT_FALSE(fs::exists(aux_path));

    auto lone = auxiliary(dir.path(), Spill::healthy);
    auto const lone_path = lone.spill.path();
    auto none = ClosedChannel { std::nullopt, std::move(lone) }.finish();
    ASSERT_TRUE(none);
    // With no take WAV to stand in for it, the spill is the only copy of the audio and has to
    // remain.
    EXPECT_FALSE(*none);
    EXPECT_TRUE(fs::exists(lone_path));
}
