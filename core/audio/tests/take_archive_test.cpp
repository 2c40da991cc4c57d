/*
 * Tests that recorded audio survives refused chunks, a full disk, a killed process and a normal
 * exit. A SpillSink writes chunks to a WAV file and counts the samples it has confirmed;
 * TakeArchive feeds such a writer and keeps what its queue refuses. When the result is incomplete,
 * a CaptureArchiveError carries the confirmed length on disk, the unwritten samples and the tail
 * retained in RAM, and recover_complete_archive_in joins these into a new file. Every sample value
 * is computed from its index, so each comparison with capture() proves order as well as content.
 */
#include <palavo/audio/take_archive.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace palavo::audio;
using palavo::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Turns success into "ok", so that a comparison with an expected error text also fails, readably,
// when the call succeeds.
std::string error_of(auto const& result) { return result ? "ok" : result.error().to_string(); }

// The multiplier scatters neighbouring indexes over the whole 16-bit range: index 0 gives -32768
// and index 1 gives -4365. A lost, repeated or shifted chunk therefore shows up as different
// values, which silence or a constant would hide.
std::int16_t pattern(std::uint64_t i) { return std::int16_t(int((i * 2654435761u) >> 7 & 0xFFFF) - 32768); }

// The range is half open and indexes count from the start of the take, so capture(50, 150) equals
// samples 50 to 149 of capture(0, 150).
std::vector<std::int16_t> capture(std::uint64_t from, std::uint64_t to)
{
    std::vector<std::int16_t> samples;
    for (auto i = from; i < to; ++i)
        samples.push_back(pattern(i));
    return samples;
}

SharedPcm shared(std::vector<std::int16_t> samples) { return std::make_shared<std::vector<std::int16_t> const>(std::move(samples)); }

// Samples are written on another thread, so the test polls the confirmed count and gives up after
// five seconds instead of hanging.
bool wait_confirmed(SpillSink const& sink, std::uint64_t count)
{
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (sink.confirmed() >= count)
            return true;
        std::this_thread::sleep_for(100us);
    }
    return false;
}

palavo::Result<std::vector<std::int16_t>> read_take(fs::path const& path, std::uint32_t rate)
{
    auto reader = TRY(open_native_pcm_archive(path, rate));
    return reader.read_i16(reader.len());
}

// Reads a little-endian number from its highest byte down. The cast to an unsigned byte matters
// where char is signed: the size 996 is stored as E4 03 00 00, and E4 would otherwise be extended
// to a negative value and spoil the upper bits.
std::uint32_t le32(std::string const& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
}

std::regex const take_name(R"(palavo_recording_[0-9]+\.wav)");

} // namespace

TEST(SpillSink, ReadersSeeAValidWavOfTheConfirmedSamplesAfterEveryChunk)
{
    TempDir dir;
    auto takes = dir / "takes";
    fs::create_directories(takes);
    auto sink = SpillSink::spawn(48000, takes);
    ASSERT_TRUE(sink) << error_of(sink);
    auto path = sink->path();
    EXPECT_EQ(path.parent_path(), takes);
    EXPECT_TRUE(std::regex_match(path.filename().string(), take_name));
    struct stat st {};
    // lstat does not follow links, so the mode checked is that of the entry itself. Only the owner
    // may read or write a recording.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto sender = sink->sender();
    ASSERT_TRUE(sender);
    constexpr std::uint64_t chunk = 480;
    for (std::uint64_t i = 0; i < 100; ++i) {
        // A false result means that the chunk was accepted.
        ASSERT_FALSE(sender->send(capture(i * chunk, (i + 1) * chunk)));
        ASSERT_TRUE(wait_confirmed(*sink, (i + 1) * chunk));
        auto bytes = palavo::testing::read_file(path);
        // Two bytes per sample: after the first chunk the data size is 960, the file has 1004
        // bytes and the RIFF size is 996. Both size fields must be current after every chunk,
        // because a reader may open the file while the take is still running.
        auto data = (i + 1) * chunk * 2;
        ASSERT_EQ(bytes.size(), 44 + data);
        ASSERT_EQ(bytes.substr(0, 4), "RIFF");
        ASSERT_EQ(le32(bytes, 4), 36 + data);
        ASSERT_EQ(le32(bytes, 40), data);
        auto samples = read_take(path, 48000);
        ASSERT_TRUE(samples) << error_of(samples);
        ASSERT_EQ(*samples, capture(0, (i + 1) * chunk));
    }
    // The sender goes before finalize, so no chunk can follow the ones being counted.
    sender.reset();
    auto done = sink->finalize();
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->path, path);
    EXPECT_EQ(done->samples, 48000u);
    // sox reads the header on its own, which shows that the file is valid to more than this
    // library's reader.
    auto info = palavo::testing::run_process({ "sox", "--i", "-s", path.string() });
    EXPECT_EQ(info.out, "48000\n") << info.err;
}

TEST(SpillSink, ReportsASenderRefusalAndTheAccountingGap)
{
    TempDir dir;
    auto sink = SpillSink::spawn(16000, dir.path());
    ASSERT_TRUE(sink);
    auto sender = sink->sender();
    ASSERT_FALSE(sender->send(capture(0, 100)));
    ASSERT_TRUE(wait_confirmed(*sink, 100));
    sender.reset();
    // All 100 samples are already confirmed, yet the raised flag alone must make finalize fail: it
    // says that a chunk was refused, so the file cannot be known to be complete.
    sink->failure_flag()->store(true);
    auto failed = sink->finalize();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "capture callback could not send PCM to the spill writer");
    EXPECT_EQ(failed.error().written, 100u);

    auto second = SpillSink::spawn(16000, dir.path());
    ASSERT_TRUE(second);
    auto second_sender = second->sender();
    ASSERT_FALSE(second_sender->send(capture(0, 100)));
    second_sender.reset();
    // The take has 150 samples, of which the file got 0 to 99 and RAM kept 50 to 149. The file
    // alone is short by 50, but the two pieces overlap and together cover the take.
    auto closed = ClosedCaptureArchive { std::move(*second), capture(50, 150), 150, 50 }.finalize();
    ASSERT_FALSE(closed);
    auto const& e = closed.error();
    EXPECT_EQ(e.message, "spill sample accounting does not cover the captured take");
    EXPECT_EQ(e.written, 100u);
    EXPECT_EQ(e.captured, 150u);
    EXPECT_EQ(e.offset, 50u);
    EXPECT_EQ(e.retained->size(), 100u);
    // The gap is recoverable: prefix on disk, tail in RAM.
    auto recovered = e.recover_complete_archive_in(dir.path());
    ASSERT_TRUE(recovered) << error_of(recovered);
    EXPECT_EQ(read_take(recovered->path, 16000).value(), capture(0, 150));
}

// A disk that fills mid-capture, injected with a file size limit in a child.
TEST(SpillSink, DiskFullKeepsTheConfirmedPrefixAndRecoveryRebuildsTheWholeCapture)
{
    TempDir dir;
    auto takes = dir / "takes";
    fs::create_directories(takes);
    // The signal setting and the file size limit apply to a whole process, so they are confined to
    // a child.
    int status = palavo::testing::run_in_child([&] {
        // By default a write over the size limit kills the process with SIGXFSZ. Ignored, the
        // signal leaves the write to fail with an error, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        auto sink = SpillSink::spawn(16000, takes);
        EXPECT_TRUE(sink);
        if (!sink)
            return 1;
        auto source = sink->path();
        rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        // The limit is 61044 bytes, so the chunk that starts at sample 30000 fits only by half.
        // Only the soft limit is lowered, so it can be raised again without privileges.
        limited.rlim_cur = 44 + 2 * 30500; // room for 30.5 chunks of 1000 samples
        ::setrlimit(RLIMIT_FSIZE, &limited);
        {
            auto sender = sink->sender();
            for (std::uint64_t i = 0; i < 100; ++i)
                EXPECT_FALSE(sender->send(capture(i * 1000, (i + 1) * 1000)));
        }
        // The RAM tail begins at 50000, well after the point where the disk gives out. The samples
        // from 30000 to 50000 survive only in the unwritten list.
        auto finalized = ClosedCaptureArchive { std::move(*sink), capture(50000, 100000), 100000, 50000 }.finalize();
        ::setrlimit(RLIMIT_FSIZE, &old);
        EXPECT_FALSE(finalized);
        if (finalized)
            return 1;
        auto const& e = finalized.error();
        EXPECT_TRUE(e.message.starts_with("spill wav ")) << e.message;
        EXPECT_EQ(e.source, source);
        // The half-written chunk does not count: the confirmed length stays at the last whole
        // chunk, 30 x 1000.
        EXPECT_EQ(e.written, 30000u);
        EXPECT_EQ(*e.unwritten, capture(30000, 100000));
        EXPECT_EQ(e.captured, 100000u);
        EXPECT_EQ(e.offset, 50000u);
        EXPECT_EQ(e.retained->size(), 50000u);
        EXPECT_EQ(e.to_string().substr(0, 36), "Complete audio archive unavailable: ");
        EXPECT_NE(e.to_string().find("; source=Some(\"" + source.string() + "\"), captured=100000, written=30000, unwritten=70000, retained=50000 at offset 50000, rate=16000Hz"),
            std::string::npos);

        // The file still holds exactly the confirmed prefix.
        EXPECT_EQ(read_take(source, 16000).value(), capture(0, 30000));

        // The old limit had to be restored first, because the complete file takes 44 + 200000
        // bytes.
        auto recovered = e.recover_complete_archive_in(takes);
        EXPECT_TRUE(recovered) << error_of(recovered);
        if (!recovered)
            return 1;
        EXPECT_TRUE(std::regex_match(recovered->path.filename().string(), take_name));
        EXPECT_EQ(read_take(recovered->path, 16000).value(), capture(0, 100000));
        EXPECT_TRUE(e.acknowledge_recovery(*recovered));
        for (auto const& entry : fs::directory_iterator(takes))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".pending"));

        auto differing = e;
        auto tail = *e.retained;
        // Index 123 of the tail is sample 50123, which the unwritten list holds as well. The two
        // copies now differ in one bit, and recovery must refuse instead of choosing one.
        tail[123] ^= 1;
        differing.retained = shared(tail);
        EXPECT_EQ(error_of(differing.recover_complete_archive_in(takes)), "overlapping recovery PCM disagrees");

        // The link leads to the same good file, but recovery must not follow it.
        fs::create_symlink(source, takes / "link.wav");
        auto linked = e;
        linked.source = takes / "link.wav";
        EXPECT_TRUE(error_of(linked.recover_complete_archive_in(takes)).starts_with("open recovery PCM source " + (takes / "link.wav").string() + ": "));
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Recovery, RefusesPiecesThatDoNotMakeOneTake)
{
    TempDir dir;
    auto takes = dir.path();
    auto source = takes / "palavo_recording_1.wav";
    ASSERT_TRUE(write_wav_file(source, capture(0, 400), 16000, 1));
    auto stereo = takes / "stereo.wav";
    // The rate matches and only the channel count is wrong: 800 values make 400 stereo frames.
    ASSERT_TRUE(write_wav_file(stereo, capture(0, 800), 16000, 2));
    // Opening a FIFO for reading normally blocks until a writer appears, so this source also shows
    // that recovery returns an error instead of hanging.
    ASSERT_EQ(::mkfifo((takes / "fifo.wav").c_str(), 0600), 0);

    // Builds a set of pieces that fits: the file holds 0 to 399, the unwritten list 400 to 599 and
    // the RAM tail 500 to 999, with 500 to 599 held twice. Each case starts from a fresh copy and
    // spoils it.
    auto base = [&] {
        CaptureArchiveError e;
        e.message = "test";
        e.source = source;
        e.written = 400;
        e.unwritten = shared(capture(400, 600));
        e.offset = 500;
        e.retained = shared(capture(500, 1000));
        e.captured = 1000;
        e.rate = 16000;
        return e;
    };
    // The unchanged pieces must recover; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(base().recover_complete_archive_in(takes));

    struct Case {
        char const* expected;
        std::function<void(CaptureArchiveError&)> change;
    };
    // The extent rule is that offset plus retained length equals the captured count: 500 + 500
    // fits 1000, but not 999, and an offset of 400 gives only 900. In the gap case file and
    // unwritten list end at 450 while the tail starts at 500, so 50 samples exist nowhere.
    std::vector<Case> cases {
        { "recovery has no native sample rate", [](auto& e) { e.rate = 0; } },
        { "recovery has no captured PCM", [](auto& e) { e.captured = 0; } },
        { "confirmed prefix exceeds the captured take", [](auto& e) { e.written = 1001; } },
        { "recovery PCM extents disagree with the captured take", [](auto& e) { e.captured = 999; } },
        { "recovery PCM extents disagree with the captured take", [](auto& e) { e.offset = 400; } },
        { "retained PCM sample extent overflow", [](auto& e) { e.offset = ~std::uint64_t(0); } },
        { "unconfirmed recovery PCM disagrees with the complete RAM take",
            [](auto& e) {
                e.offset = 0;
                auto whole = capture(0, 1000);
                whole[450] ^= 4;
                e.retained = shared(whole);
            } },
        { "confirmed PCM has no source archive", [](auto& e) { e.source.reset(); } },
        { "source archive is shorter than its confirmed PCM prefix",
            [](auto& e) {
                e.written = 500;
                e.unwritten = shared(capture(500, 600));
            } },
        { "recovery has a missing PCM gap before the retained tail",
            [](auto& e) {
                e.unwritten = shared(capture(400, 450));
                e.offset = 500;
            } },
        { "overlapping recovery PCM disagrees",
            [](auto& e) {
                auto u = capture(400, 600);
                u.back() ^= 1;
                e.unwritten = shared(u);
            } },
        { "recovery PCM source has a foreign format or native rate", [](auto& e) { e.rate = 8000; } },
        { "recovery PCM source is not a regular file", [&](auto& e) { e.source = takes / "fifo.wav"; } },
    };
    for (auto const& c : cases) {
        auto e = base();
        c.change(e);
        auto recovered = e.recover_complete_archive_in(takes);
        ASSERT_FALSE(recovered) << c.expected;
        EXPECT_EQ(recovered.error().to_string(), c.expected);
    }
    auto foreign = base();
    foreign.source = stereo;
    EXPECT_EQ(error_of(foreign.recover_complete_archive_in(takes)), "recovery PCM source has a foreign format or native rate");
    auto not_wav = base();
    palavo::testing::write_file(takes / "junk.wav", "junk");
    not_wav.source = takes / "junk.wav";
    EXPECT_TRUE(error_of(not_wav.recover_complete_archive_in(takes)).starts_with("read recovery PCM header: "));
}

TEST(Recovery, WholeRamTakeIgnoresTheSourceAndEachRecoveryPublishesANewFile)
{
    TempDir dir;
    CaptureArchiveError e;
    e.message = "RAM archive write failed";
    e.source = dir / "never-written.wav";
    e.written = 0;
    // Only 300 of the 800 samples are listed as unwritten and the source file does not exist.
    // Neither matters, since the retained samples start at 0 and cover the whole take.
    e.unwritten = shared(capture(0, 300));
    e.offset = 0;
    e.retained = shared(capture(0, 800));
    e.captured = 800;
    e.rate = 8000;

    auto first = e.recover_complete_archive_in(dir.path());
    ASSERT_TRUE(first) << error_of(first);
    // The copy shares the sample buffers of e, which is why each of the two accepts a recovery
    // made from the other.
    auto clone = e;
    auto second = clone.recover_complete_archive_in(dir.path());
    ASSERT_TRUE(second);
    EXPECT_NE(first->path, second->path);
    EXPECT_EQ(read_take(first->path, 8000).value(), capture(0, 800));
    EXPECT_EQ(read_take(second->path, 8000).value(), capture(0, 800));
    struct stat st {};
    ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A single link means that no second, temporary name for the file stays behind.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(first->to_string(), "complete captured audio recovery file at " + first->path.string() + "; original processing failure remains");

    EXPECT_TRUE(e.acknowledge_recovery(*first));
    EXPECT_TRUE(e.acknowledge_recovery(*second));
    EXPECT_TRUE(clone.acknowledge_recovery(*first));
    // Equal contents are not the same failed capture.
    auto other = e;
    // The samples are equal, but they now live in new buffers. The proof must be refused, so it is
    // tied to the failed capture itself and not to its contents.
    other.unwritten = shared(*e.unwritten);
    other.retained = shared(*e.retained);
    EXPECT_EQ(error_of(other.acknowledge_recovery(*first)), "recovered archive proof belongs to a different failed capture");
}

TEST(TakeArchive, QueueOverflowKeepsEveryRefusedSampleInOrder)
{
    TempDir dir;
    auto captured = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The writer is held after taking its first chunk until every chunk has
    // been offered, so the 128-chunk queue overflows on every run.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
        std::promise<void>& promise;
        bool done { false };
        void now()
        {
            // A promise can be fulfilled only once and throws on a second try. The exchange makes
            // any later call, including the one from the destructor, do nothing.
            if (!std::exchange(done, true))
                promise.set_value();
        }
        ~Release() { now(); }
    } releaser { release };
    auto archive = TakeArchive::spawn_in(16000, captured, dir.path(), [released] { released.wait(); });
    ASSERT_TRUE(archive) << error_of(archive);
    EXPECT_TRUE(std::regex_match(archive->path().filename().string(), take_name));
    constexpr std::uint64_t chunks = 400, chunk = 16;
    {
        auto feed = archive->feed();
        ASSERT_TRUE(feed);
        for (std::uint64_t i = 0; i < chunks; ++i)
            feed->offer(capture(i * chunk, (i + 1) * chunk));
    }
    releaser.now();
    // The count covers refused chunks too: 400 x 16 = 6400 samples were offered.
    EXPECT_EQ(archive->captured_samples(), chunks * chunk);
    auto result = finalize_take_archive(std::move(*archive), chunks * chunk);
    ASSERT_FALSE(result);
    auto* e = std::get_if<CaptureArchiveError>(&result.error());
    ASSERT_TRUE(e) << to_string(result.error());
    EXPECT_EQ(e->message, "capture callback could not send PCM to the spill writer");
    // The queue plus the chunk the writer held reached the file; everything
    // after the first refusal continues it in the refused list.
    EXPECT_TRUE(e->written == take_archive_queue_chunks * chunk || e->written == (take_archive_queue_chunks + 1) * chunk) << e->written;
    // Once one chunk is refused, later ones must join it even if the queue has room again;
    // otherwise the file would continue after a hole.
    EXPECT_EQ(*e->unwritten, capture(e->written, chunks * chunk));
    // The RAM tail starts where the take ends, so it adds nothing, and the refused samples alone
    // complete the file.
    EXPECT_EQ(e->offset, chunks * chunk);
    EXPECT_EQ(e->captured, chunks * chunk);
    auto recovered = e->recover_complete_archive_in(dir.path());
    ASSERT_TRUE(recovered) << error_of(recovered);
    EXPECT_EQ(read_take(recovered->path, 16000).value(), capture(0, chunks * chunk));
}

TEST(TakeArchive, CountThatDisagreesIsAPlainError)
{
    TempDir dir;
    auto captured = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto archive = TakeArchive::spawn_in(16000, captured, dir.path());
    ASSERT_TRUE(archive);
    // Copied now, because the archive is moved into finalize_take_archive below.
    auto path = archive->path();
    archive->feed()->offer(capture(0, 10));
    // Ten samples were offered and all ten were written, so nothing was lost on the way. Only the
    // caller's count of 12 differs, and there are no samples to recover.
    auto result = finalize_take_archive(std::move(*archive), 12);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "take archive sample count disagrees: captured=12, written=10; source=" + path.string());
}

// The writer writes each chunk's samples before the header that counts them;
// a kill between the two leaves whole samples on disk past the header. A chunk
// after the data that the RIFF size covers is not samples.
TEST(Recovery, InterruptedTakeKeepsWholeSamplesPastItsLastHeader)
{
    TempDir dir;
    // Writes the low byte first, as WAV data requires, whatever the byte order of the machine.
    auto le16 = [](std::vector<std::int16_t> const& samples) {
        std::string bytes;
        for (auto sample : samples) {
            bytes.push_back(char(std::uint16_t(sample) & 0xFF));
            bytes.push_back(char(std::uint16_t(sample) >> 8));
        }
        return bytes;
    };
    struct Case {
        char const* name;
        std::string appended;
        bool riff_covers_it;
        std::uint64_t expected;
    };
    // The first case adds 300 whole samples and one odd byte; the half sample is dropped, which
    // gives 1300. The second adds a 12-byte chunk whose length is given explicitly because the
    // text contains zero bytes. The literal is split so that the letters after the last hex escape
    // are not read as part of it.
    Case const cases[] {
        { "samples_past_header", le16(capture(1000, 1300)) + std::string(1, '\x7f'), false, 1300 },
        { "trailing_chunk", std::string("LIST\x04\x00\x00\x00" "abcd", 12), true, 1000 },
    };
    for (auto const& c : cases) {
        auto source = dir / (std::string("palavo_recording_") + c.name + ".wav");
        ASSERT_TRUE(write_wav_file(source, capture(0, 1000), 16000, 1));
        auto bytes = palavo::testing::read_file(source) + c.appended;
        if (c.riff_covers_it) {
            // The RIFF size counts everything after its first 8 bytes: 44 + 2000 + 12 - 8 = 2048.
            // This is what marks the extra chunk as part of the file and not as samples that ran
            // past the header.
            auto riff = std::uint32_t(bytes.size() - 8);
            for (int i = 0; i < 4; ++i)
                bytes[4 + std::size_t(i)] = char((riff >> (8 * i)) & 0xFF);
        }
        palavo::testing::write_file(source, bytes);

        auto interrupted = CaptureArchiveError::for_interrupted_take(source);
        ASSERT_TRUE(interrupted) << c.name << ": " << error_of(interrupted);
        EXPECT_EQ(interrupted->captured, c.expected) << c.name;
        // Everything known about an interrupted take is on disk, so the written and captured
        // counts are the same.
        EXPECT_EQ(interrupted->written, c.expected) << c.name;
        auto recovered = interrupted->recover_complete_archive_in(dir.path());
        ASSERT_TRUE(recovered) << c.name << ": " << error_of(recovered);
        EXPECT_EQ(read_take(recovered->path, 16000).value(), capture(0, c.expected)) << c.name;
    }
}

// A process killed mid-take leaves a WAV that recovery turns into a complete file.
TEST(Recovery, TakeOfAKilledProcessBecomesACompletePlayableFile)
{
    TempDir dir;
    auto takes = dir / "takes";
    fs::create_directories(takes);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Buffered output would otherwise be copied into the child by fork and could be printed twice.
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        auto sink = SpillSink::spawn(16000, takes);
        if (!sink)
            ::_exit(2);
        // The path goes out before anything is recorded, so the parent can take it from the first
        // line it receives.
        auto line = sink->path().string() + "\n";
        if (::write(pipe_fds[1], line.data(), line.size()) < 0)
            ::_exit(3);
        auto sender = sink->sender();
        bool told = false;
        // The loop has no exit: the child keeps recording until the parent kills it, so the kill
        // lands at an arbitrary point of the writing.
        for (std::uint64_t i = 0;; ++i) {
            sender->send(capture(i * 160, (i + 1) * 160));
            // The parent is told only after 16000 samples are confirmed, which gives it a lower
            // bound to check after the kill.
            if (!told && sink->confirmed() >= 16000) {
                told = ::write(pipe_fds[1], "ready\n", 6) == 6;
            }
            ::usleep(200);
        }
    }
    ::close(pipe_fds[1]);
    std::string received;
    char buffer[512];
    // A read may return part of a line or both lines at once, so the text is collected until the
    // word arrives. If the child dies early the read returns 0, because the parent has closed its
    // own write end, and the loop stops.
    while (received.find("ready\n") == std::string::npos) {
        auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        received.append(buffer, std::size_t(n));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_NE(received.find("ready\n"), std::string::npos) << received;
    fs::path source = received.substr(0, received.find('\n'));

    auto interrupted = CaptureArchiveError::for_interrupted_take(source);
    ASSERT_TRUE(interrupted) << error_of(interrupted);
    EXPECT_GE(interrupted->captured, 16000u);
    auto recovered = interrupted->recover_complete_archive_in(takes);
    ASSERT_TRUE(recovered) << error_of(recovered);
    auto samples = read_take(recovered->path, 16000);
    ASSERT_TRUE(samples);
    // How far the child got is not known in advance, so the expected samples are built from the
    // count that recovery reports.
    EXPECT_EQ(*samples, capture(0, interrupted->captured));

    auto info = palavo::testing::run_process({ "sox", "--i", "-s", recovered->path.string() });
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(std::stoull(info.out), interrupted->captured);
    auto play = palavo::testing::run_process({ "sox", recovered->path.string(), "-n", "stat" });
    EXPECT_EQ(play.status, 0) << play.err;
}

// A process that ends during a take (its fan-out still feeding, nothing
// finalised): the writer writes every queued chunk and finalises the file
// before exit goes on. With `late`, a chunk offered after that (from an exit
// handler that runs after the writers stop) is refused, and the finalisation
// there reports it in a way that rebuilds the whole take.
constexpr std::uint64_t exit_chunks = 100, exit_chunk = 1600;

int end_the_process_mid_take(fs::path const& dir, bool late)
{
    // The body captures nothing and takes its directory and the late switch from the environment.
    return palavo::testing::exit_status_in_fresh_process("audio-spill", [] {
        struct Take {
            fs::path dir = std::getenv("TAKE_UNDER_TEST");
            SharedCounter captured = std::make_shared<std::atomic<std::uint64_t>>(0);
            std::optional<TakeArchive> archive;
            std::optional<ArchiveFeed> feed;
        };
        // Reachable to the end, as a never-destroyed owner's would be.
        static Take* const take = new Take;
        if (std::getenv("TAKE_LATE_CHUNK")) {
            // The random source of take names made first: it stays for the recovery below.
            (void)take_file_name();
            // Registered before the first writer starts: runs after the writers are stopped.
            std::atexit([] {
                // The writer has stopped by now, so this chunk must land in the refused list,
                // while the captured count still grows to 161600.
                take->feed->offer(capture(exit_chunks * exit_chunk, (exit_chunks + 1) * exit_chunk));
                take->feed.reset();
                // Passing the full captured count forces the result to account for the late chunk:
                // the file holds 1600 samples fewer.
                auto result = finalize_take_archive(std::move(*take->archive), take->captured->load());
                std::string report = result ? "archived" : to_string(result.error());
                if (auto const* e = result ? nullptr : std::get_if<CaptureArchiveError>(&result.error()))
                    if (auto recovered = e->recover_complete_archive_in(take->dir))
                        report += "\nrecovered " + recovered->path.string();
                // This runs while the process is exiting, so the outcome goes into a file that the
                // test reads afterwards.
                palavo::testing::write_file(take->dir / "report.txt", report);
            });
        }
        take->archive.emplace(TakeArchive::spawn_in(16000, take->captured, take->dir).value());
        take->feed.emplace(take->archive->feed().value());
        for (std::uint64_t i = 0; i < exit_chunks; ++i)
            take->feed->offer(capture(i * exit_chunk, (i + 1) * exit_chunk));
        EXPECT_EQ(palavo::testing::threads_named("audio-spill"), 1u);
    }, { "TAKE_UNDER_TEST=" + dir.string(), late ? "TAKE_LATE_CHUNK=1" : "TAKE_LATE_CHUNK" });
}

TEST(TakeArchive, AProcessEndingMidTakeFinishesItsFile)
{
    TempDir dir;
    EXPECT_EQ(end_the_process_mid_take(dir.path(), false), 0);
    std::vector<fs::path> takes;
    for (auto const& entry : fs::directory_iterator(dir.path()))
        takes.push_back(entry.path());
    // Exactly one entry: neither a temporary file nor a second take may remain.
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(read_take(takes[0], 16000).value(), capture(0, exit_chunks * exit_chunk));
}

TEST(TakeArchive, AChunkAfterTheWriterStoppedAtExitIsReportedNotLost)
{
    TempDir dir;
    EXPECT_EQ(end_the_process_mid_take(dir.path(), true), 0);
    auto const report = palavo::testing::read_file(dir / "report.txt");
    std::smatch found;
    // The match results point into report, so that string has to outlive them. The first group is
    // the path of the take's own file and the second that of the recovered one.
    ASSERT_TRUE(std::regex_search(report, found, std::regex("source=Some\\(\"([^\"]+)\"\\).*\nrecovered (.+)$"))) << report;
    EXPECT_NE(report.find("capture callback could not send PCM to the spill writer"), std::string::npos) << report;
    // In numbers: captured=161600, written=160000, unwritten=1600.
    EXPECT_NE(report.find(fmt::format("captured={}, written={}, unwritten={}", (exit_chunks + 1) * exit_chunk, exit_chunks * exit_chunk, exit_chunk)),
        std::string::npos)
        << report;
    // The take's own file is whole up to the refusal; the recovery holds it all.
    EXPECT_EQ(read_take(found[1].str(), 16000).value(), capture(0, exit_chunks * exit_chunk));
    EXPECT_EQ(read_take(found[2].str(), 16000).value(), capture(0, (exit_chunks + 1) * exit_chunk));
}
