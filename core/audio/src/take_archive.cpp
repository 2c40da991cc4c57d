/*
 * Streams the PCM of a take to a mono 16-bit WAV on a writer thread, and rebuilds the take when
 * part of that failed. ArchiveFeed::offer counts a chunk and sends it through a SpillQueue; the
 * writer writes and flushes it, then raises the confirmed count. Samples that could not be written
 * or queued stay in memory, so a CaptureArchiveError describes a take as a confirmed file prefix,
 * unwritten samples after it and a retained tail. Feeds must be gone before a take is finalized,
 * because the join waits for the last sender. Recovery joins these ranges, verifies a staging file
 * and publishes it.
 */
#include <palavo/audio/take_archive.h>

#include "sender_count.h"

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/base/os_error.h>
#include <palavo/base/owned_threads.h>

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace palavo::audio {

namespace {

constexpr std::string_view log_target = "palavo::audio";

std::string debug_source(std::optional<fs::path> const& source)
{
    if (!source)
        return "None";
    return fmt::format("Some(\"{}\")", source->string());
}

} // namespace

namespace detail {

// A queue of chunks with counted senders: it closes for the receiver when the
// last sender is gone, and refuses sends once the receiver has ended.
class SpillQueue : SenderCount {
public:
    explicit SpillQueue(std::optional<std::size_t> capacity)
        : m_capacity(capacity)
    {
    }

    using SenderCount::add_sender;
    using SenderCount::remove_sender;

    // Gives the chunk back when it is refused and nothing when it was queued, so the caller keeps
    // samples the writer will not see. With a capacity of 2, a third chunk sent before the writer
    // takes one comes back at once: a send does not wait for room.
    std::optional<PcmChunk> try_send(PcmChunk chunk)
    {
        {
            std::lock_guard lock(mutex);
            if (!m_receiver_alive || (m_capacity && m_chunks.size() >= *m_capacity))
                return chunk;
            m_chunks.push_back(std::move(chunk));
        }
        // Notified after the lock is released, so the woken writer does not run straight into a
        // mutex the sender still holds.
        changed.notify_one();
        return std::nullopt;
    }

    // The next chunk; nothing once every sender is gone, or once asked to
    // stop, and the queue is empty.
    std::optional<PcmChunk> receive()
    {
        std::unique_lock lock(mutex);
        // The condition is tested under the mutex that try_send() and stop() hold while they
        // change it, so a change between the test and the wait cannot be missed.
        changed.wait(lock, [&] { return !m_chunks.empty() || senders == 0 || m_stopping; });
        if (m_chunks.empty()) {
            // From here on a chunk is refused to its sender, never dropped here.
            m_receiver_alive = false;
            return std::nullopt;
        }
        auto chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        return chunk;
    }

    // The writer takes what is queued and ends, whatever senders remain.
    void stop()
    {
        std::lock_guard lock(mutex);
        // Senders are not refused yet: m_receiver_alive falls when receive() finds the queue
        // empty, so a chunk sent during the draining is still handed out.
        m_stopping = true;
        changed.notify_all();
    }

    // After a normal end this changes nothing, since receive() has already refused senders and
    // left the queue empty. After an exception in the writer it is what makes later sends come
    // back instead of piling up unread.
    void close_receiver()
    {
        std::lock_guard lock(mutex);
        m_receiver_alive = false;
        m_chunks.clear();
    }

private:
    std::deque<PcmChunk> m_chunks;
    bool m_receiver_alive { true };
    bool m_stopping { false };
    // No value means no limit; a send is then refused only once the receiver has ended.
    std::optional<std::size_t> m_capacity;
};

// Carries the writer's outcome to SpillSink::finalize(). The writer fills it before its thread
// ends and finalize() reads it after the join; an empty result there means that no outcome was
// stored.
struct SpillShared {
    std::mutex mutex;
    bool panicked { false };
    std::optional<std::expected<ArchivedPcm, CaptureArchiveError>> result;
};

} // namespace detail

// --- SpillSender ---

SpillSender::SpillSender(std::shared_ptr<detail::SpillQueue> queue)
    : m_queue(std::move(queue))
{
}

// Defaulted here, below the definition of SpillQueue, so that copying and dropping a sender are
// compiled where the queue is a complete type.
SpillSender::SpillSender(SpillSender const& other) = default;
SpillSender& SpillSender::operator=(SpillSender const& other) = default;
SpillSender::SpillSender(SpillSender&& other) noexcept = default;
SpillSender& SpillSender::operator=(SpillSender&& other) noexcept = default;
SpillSender::~SpillSender() = default;

std::optional<PcmChunk> SpillSender::send(PcmChunk chunk) const
{
    // A sender without a queue answers like a closed one: the chunk goes back to the caller.
    if (!m_queue)
        return chunk;
    return m_queue->try_send(std::move(chunk));
}

// --- CaptureArchiveError ---

std::string CaptureArchiveError::to_string() const
{
    // Both buffers are dereferenced without a test, so an error must hold non-null vectors even
    // when they are empty.
    return fmt::format("Complete audio archive unavailable: {}; source={}, captured={}, written={}, unwritten={}, retained={} at offset {}, rate={}Hz",
        message, debug_source(source), captured, written, unwritten->size(), retained->size(), offset, rate);
}

Error CaptureArchiveError::to_error() const { return Error(to_string(), ErrorKind::io); }

std::string RecoveredCaptureArchive::to_string() const
{
    return fmt::format("complete captured audio recovery file at {}; original processing failure remains", path.string());
}

std::string to_string(TakeArchiveFailure const& failure)
{
    if (auto const* plain = std::get_if<Error>(&failure))
        return plain->to_string();
    return std::get<CaptureArchiveError>(failure).to_string();
}

std::string take_file_name() { return fmt::format("palavo_recording_{}.wav", Uuid::v4().to_decimal()); }

// --- SpillSink ---

namespace {

// Everything the writer thread needs, held by value or shared ownership, so the thread can outlive
// the SpillSink that started it.
struct WriterJob {
    std::shared_ptr<detail::SpillQueue> queue;
    WavWriter writer;
    fs::path path;
    SharedCounter confirmed;
    SharedFlag failure;
    std::shared_ptr<detail::SpillShared> shared;
    std::uint32_t rate;
    // Set when the queue has a capacity. Only then does a write error raise the failure flag; an
    // unbounded queue goes on accepting chunks, and the writer collects them in memory.
    bool bounded;
    BeforeWrite before_write;
};

// Keeps the file a gap-free prefix of what was received. With three chunks of 480 samples and a
// write error on the second, confirmed is 480, unwritten holds 960 and captured is 1440.
std::expected<ArchivedPcm, CaptureArchiveError> write_until_closed(WriterJob& job)
{
    std::optional<std::string> error;
    std::vector<std::int16_t> unwritten;
    std::uint64_t confirmed = 0;
    while (auto chunk = job.queue->receive()) {
        // Runs on the writer thread ahead of each received chunk, including those that are merely
        // retained after an error.
        if (job.before_write)
            job.before_write();
        // After the first error no later chunk is written, even if the disk has recovered: it
        // would land behind a hole. Draining goes on, so queued samples are kept in order.
        if (error) {
            unwritten.insert(unwritten.end(), chunk->begin(), chunk->end());
            continue;
        }
        if (auto written = job.writer.write_samples(*chunk); !written) {
            error = fmt::format("spill wav write {}: {}", job.path.string(), written.error());
            log::warn(log_target, "{}; retaining unwritten PCM in memory", *error);
        } else if (auto flushed = job.writer.flush(); !flushed) {
            error = fmt::format("spill wav flush {}: {}", job.path.string(), flushed.error());
            log::warn(log_target, "{}; retaining unconfirmed PCM in memory", *error);
        } else {
            // Counted after the flush, when the header in the file covers the chunk too.
            // finalize() can read this counter even if the writer ended by an exception.
            confirmed += chunk->size();
            job.confirmed->store(confirmed);
            continue;
        }
        // The whole failed chunk stays in memory; samples of it that may have
        // reached the file are not confirmed, so the header does not count them.
        if (job.bounded)
            job.failure->store(true);
        unwritten.insert(unwritten.end(), chunk->begin(), chunk->end());
    }
    // Tried even after an earlier error; a second failure is appended to the first text rather
    // than replacing it.
    if (auto finalized = job.writer.finalize(); !finalized) {
        auto text = fmt::format("spill wav finalize {}: {}", job.path.string(), finalized.error());
        error = error ? *error + "; " + text : text;
    }
    if (!error)
        return ArchivedPcm { job.path, confirmed };
    CaptureArchiveError failure;
    failure.message = *error;
    failure.source = job.path;
    // Computed before the next line moves the vector away. It counts what the writer received, so
    // the callers that know the real take length overwrite it.
    failure.captured = confirmed + unwritten.size();
    failure.unwritten = std::make_shared<std::vector<std::int16_t> const>(std::move(unwritten));
    failure.written = confirmed;
    failure.offset = 0;
    failure.rate = job.rate;
    return std::unexpected(std::move(failure));
}

// The writers: owned, so that a process ending during a take stops each one
// (it writes what was queued and finalises its file; later chunks are refused
// to their senders, which report them) and joins it.
OwnedThreads& writer_threads()
{
    static auto& threads = OwnedThreads::make();
    return threads;
}

// Turns an exception into the panicked flag, which finalize() reports as an error, so nothing
// escapes from the thread function. The queue is closed after the outcome is stored.
void run_writer(WriterJob& job)
{
    try {
        auto result = write_until_closed(job);
        std::lock_guard lock(job.shared->mutex);
        job.shared->result = std::move(result);
    } catch (...) {
        std::lock_guard lock(job.shared->mutex);
        job.shared->panicked = true;
    }
    // Senders learn that nobody writes any more.
    job.queue->close_receiver();
}

Result<SpillSink> spawn_writer(std::uint32_t rate, fs::path const& directory, std::optional<std::size_t> capacity, BeforeWrite before_write)
{
    auto path = directory / take_file_name();
    // Created new and private: the file holds the user's speech.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return err(os_error(errno, fmt::format("spill wav create {}", path.string())));
    auto writer = WavWriter::start(UniqueFd(fd), rate, 1);
    // Puts the 44-byte header into the file before the thread starts. A file that cannot be
    // written fails the spawn, and a take that is interrupted early still leaves a WAV that can be
    // opened.
    if (auto flushed = writer.flush(); !flushed)
        return err(std::move(flushed.error()).context(fmt::format("spill wav admission flush {}", path.string())));

    auto queue = std::make_shared<detail::SpillQueue>(capacity);
    // Must exist before the worker starts: with no sender counted, receive() would find an empty
    // queue, end the writer and refuse the whole take.
    SpillSender sender(queue);
    auto confirmed = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto failure = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<detail::SpillShared>();
    // The path and the shared pointers are copied because the sink receives them as well; the WAV
    // writer is moved, so the file belongs to the job alone.
    auto job = std::make_shared<WriterJob>(WriterJob { queue, std::move(writer), path, confirmed, failure, shared, rate, capacity.has_value(), std::move(before_write) });
    auto worker = writer_threads().start("audio-spill", [job] { run_writer(*job); }, [queue] { queue->stop(); });
    if (!worker)
        return err(ErrorKind::unavailable, "spill thread spawn: {}", worker.error());
    return SpillSink::assemble(std::move(sender), std::move(path), std::move(confirmed), std::move(failure), std::move(shared), std::move(*worker), rate);
}

} // namespace

// A static member, so that spawn_writer(), a free function, can hand over the parts without access
// to the fields.
SpillSink SpillSink::assemble(SpillSender sender, fs::path path, SharedCounter confirmed, SharedFlag failure,
    std::shared_ptr<detail::SpillShared> shared, OwnedThreads::Handle worker, std::uint32_t rate)
{
    SpillSink sink;
    sink.m_sender = std::move(sender);
    sink.m_path = std::move(path);
    sink.m_confirmed = std::move(confirmed);
    sink.m_failure = std::move(failure);
    sink.m_shared = std::move(shared);
    sink.m_worker = std::move(worker);
    sink.m_rate = rate;
    return sink;
}

// Without a capacity the queue takes whatever arrives while the writer lives, at the price of
// memory when the disk is slow.
Result<SpillSink> SpillSink::spawn(std::uint32_t rate, fs::path const& directory) { return spawn_writer(rate, directory, std::nullopt, {}); }

Result<SpillSink> SpillSink::spawn_bounded(std::uint32_t rate, fs::path const& directory, std::size_t capacity, BeforeWrite before_write)
{
    return spawn_writer(rate, directory, capacity, std::move(before_write));
}

SpillSink::SpillSink(SpillSink&&) noexcept = default;

SpillSink& SpillSink::operator=(SpillSink&& other) noexcept
{
    // Without this test a self-move would release the sink's own sender and worker before reading
    // them.
    if (this != &other) {
        // The old take's writer is let go first; it finishes its file from its own job while this
        // object takes over the other sink.
        release_worker();
        m_sender = std::move(other.m_sender);
        m_path = std::move(other.m_path);
        m_confirmed = std::move(other.m_confirmed);
        m_failure = std::move(other.m_failure);
        m_shared = std::move(other.m_shared);
        m_worker = std::move(other.m_worker);
        m_rate = other.m_rate;
    }
    return *this;
}

SpillSink::~SpillSink() { release_worker(); }

void SpillSink::release_worker()
{
    // An unfinalised sink lets its writer finish on its own: the thread holds
    // everything it needs, and joining here could wait on a client's sender.
    m_sender.reset();
    m_worker.reset();
}

std::expected<ArchivedPcm, CaptureArchiveError> SpillSink::finalize()
{
    // Dropped before the join. The writer waits until no sender is left, so the sink's own one
    // would make the join wait for itself. Senders held elsewhere still delay it.
    m_sender.reset();
    std::string reason;
    // Reached when finalize() was already called, or when the sink's worker was moved away.
    if (!m_worker) {
        reason = "spill writer handle is missing";
    } else {
        m_worker->join();
        m_worker.reset();
        std::optional<std::expected<ArchivedPcm, CaptureArchiveError>> result;
        bool panicked;
        {
            std::lock_guard lock(m_shared->mutex);
            panicked = m_shared->panicked;
            result = std::move(m_shared->result);
            m_shared->result.reset();
        }
        if (panicked || !result) {
            reason = "spill writer thread panicked";
        } else if (!*result) {
            // The writer's own error is looked at before the failure flag: a bounded writer raises
            // that flag too, and only its error carries the unwritten samples.
            return std::unexpected(std::move(result->error()));
        } else if (m_failure->load()) {
            // The writer succeeded with what it received, but a chunk did not get into the queue,
            // so the file cannot count as the complete take. The refused samples are unknown here;
            // finalize_take_archive() adds them.
            reason = "capture callback could not send PCM to the spill writer";
        } else {
            return std::move(**result);
        }
    }
    CaptureArchiveError failure;
    failure.message = std::move(reason);
    failure.source = m_path;
    // The counter is null in a sink that was moved from, hence the test. Otherwise it gives the
    // confirmed prefix even when the writer stored no result.
    failure.written = m_confirmed ? m_confirmed->load() : 0;
    failure.rate = m_rate;
    return std::unexpected(std::move(failure));
}

// Succeeds only if the file holds exactly the captured number of samples. Otherwise the ring goes
// into the error as the tail from ring_offset: for 1000 captured samples and a ring of the last
// 300, the offset must be 700 for recovery to accept it.
std::expected<ArchivedPcm, CaptureArchiveError> ClosedCaptureArchive::finalize() &&
{
    auto result = spill.finalize();
    CaptureArchiveError failure;
    if (result) {
        if (result->samples == captured)
            return result;
        failure.message = "spill sample accounting does not cover the captured take";
        failure.source = result->path;
        failure.written = result->samples;
        failure.rate = spill.rate();
    } else {
        failure = std::move(result.error());
    }
    failure.captured = captured;
    failure.offset = ring_offset;
    failure.retained = std::make_shared<std::vector<std::int16_t> const>(std::move(ring));
    return std::unexpected(std::move(failure));
}

// --- TakeArchive ---

void ArchiveFeed::offer(std::span<std::int16_t const> chunk) const
{
    // Counted before the chunk is sent, so the total covers refused chunks as well and a shortfall
    // in the file shows up at the end.
    captured->fetch_add(chunk.size());
    if (!failure_flag->load()) {
        // Sends a copy; the span remains the source for the retained samples if the copy is
        // refused.
        auto refused_chunk = sender.send(PcmChunk(chunk.begin(), chunk.end()));
        if (!refused_chunk)
            return;
    }
    // Stays raised, so later chunks skip the queue too. If one were queued again, it would be
    // written directly behind the last accepted chunk and the file would hide the gap.
    failure_flag->store(true);
    std::lock_guard lock(refused->mutex);
    refused->samples.insert(refused->samples.end(), chunk.begin(), chunk.end());
}

Result<TakeArchive> TakeArchive::spawn(std::uint32_t rate, SharedCounter captured)
{
    auto directory = TRY(takes_dir());
    return spawn_in(rate, std::move(captured), directory);
}

Result<TakeArchive> TakeArchive::spawn_in(std::uint32_t rate, SharedCounter captured, fs::path const& directory, BeforeWrite before_write)
{
    auto sink = TRY(SpillSink::spawn_bounded(rate, directory, take_archive_queue_chunks, std::move(before_write)));
    return TakeArchive(std::move(sink), std::move(captured));
}

// The feed shares the counter, the flag and the refused buffer with this archive, and its sender
// keeps the writer waiting for more until the feed is gone.
Result<ArchiveFeed> TakeArchive::feed() const
{
    auto sender = m_sink.sender();
    if (!sender)
        return err(ErrorKind::unavailable, "Take archive has no sample sender");
    return ArchiveFeed { std::move(*sender), m_captured, m_sink.failure_flag(), m_refused };
}

// Call it when feeding has ended: the refused samples are taken out once, before the join, and a
// chunk refused after that is not part of the outcome.
std::expected<ArchivedPcm, TakeArchiveFailure> finalize_take_archive(TakeArchive archive, std::uint64_t captured)
{
    std::vector<std::int16_t> refused;
    {
        std::lock_guard lock(archive.m_refused->mutex);
        refused.swap(archive.m_refused->samples);
    }
    auto result = archive.m_sink.finalize();
    CaptureArchiveError failure;
    if (result) {
        if (refused.empty()) {
            // Nothing was refused and the writer reports success, so there are no samples in
            // memory to recover from. The mismatch is therefore a plain error, not a
            // CaptureArchiveError.
            if (result->samples != captured)
                return std::unexpected(TakeArchiveFailure(Error(fmt::format("take archive sample count disagrees: captured={}, written={}; source={}",
                                                                     captured, result->samples, result->path.string()),
                    ErrorKind::corrupt)));
            return std::move(*result);
        }
        failure.message = "take archive queue refused PCM; refused samples retained in memory";
        failure.source = result->path;
        failure.unwritten = std::make_shared<std::vector<std::int16_t> const>(std::move(refused));
        failure.written = result->samples;
        failure.rate = archive.rate();
    } else {
        failure = std::move(result.error());
        if (!refused.empty()) {
            // The writer's unwritten samples come first: they were accepted by the queue before
            // the flag sent later chunks to the refused buffer. The vector is shared and const, so
            // a joined copy replaces it.
            auto joined = std::vector<std::int16_t>(*failure.unwritten);
            joined.insert(joined.end(), refused.begin(), refused.end());
            failure.unwritten = std::make_shared<std::vector<std::int16_t> const>(std::move(joined));
        }
    }
    // With no tail, the offset is set to the end of the known samples, because recovery wants
    // offset plus tail to equal captured. For 960 written and 480 unwritten it becomes 1440; left
    // at 0, recovery would refuse the take.
    if (failure.retained->empty())
        failure.offset = failure.written + failure.unwritten->size();
    failure.captured = captured;
    return std::unexpected(TakeArchiveFailure(std::move(failure)));
}

// --- strict reopen and recovery ---

namespace {

Result<WavReader> open_pcm16_strict(fs::path const& path)
{
    // O_NOFOLLOW fails on a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO without a writer, which the file type test below then rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return err(os_error(errno, fmt::format("open recovery PCM source {}", path.string())));
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return err(os_error(errno, fmt::format("open recovery PCM source {}", path.string())));
    if (!S_ISREG(st.st_mode))
        return err(ErrorKind::invalid_argument, "recovery PCM source is not a regular file");
    auto reader = WavReader::open(std::move(file));
    if (!reader)
        return err(std::move(reader.error()).context("read recovery PCM header"));
    auto const& spec = reader->spec();
    if (spec.channels != 1 || spec.bits_per_sample != 16 || spec.is_float)
        return err(ErrorKind::unsupported, "recovery PCM source has a foreign format or native rate");
    return reader;
}

std::unexpected<Error> refuse(std::string_view message) { return err(Error(std::string(message), ErrorKind::corrupt)); }

} // namespace

Result<WavReader> open_native_pcm_archive(fs::path const& path, std::uint32_t native_rate)
{
    auto reader = TRY(open_pcm16_strict(path));
    if (reader.spec().sample_rate != native_rate)
        return err(ErrorKind::unsupported, "recovery PCM source has a foreign format or native rate");
    return reader;
}

Result<CaptureArchiveError> CaptureArchiveError::for_interrupted_take(fs::path const& path)
{
    auto reader = TRY(open_pcm16_strict(path));
    // The writer writes each chunk before the header that counts it: a kill in
    // between leaves samples on disk that the header does not declare.
    auto const samples = TRY_CONTEXT(reader.physical_len(), "read recovery PCM source {}", path.string());
    CaptureArchiveError failure;
    failure.message = "take archive was interrupted before finalisation";
    failure.source = path;
    // Nothing is left in memory, so the file is the whole take: captured, written and offset all
    // equal its physical sample count. That meets the extent rules of recovery, which then copies
    // the file into a properly counted one.
    failure.captured = samples;
    failure.written = samples;
    failure.offset = samples;
    failure.rate = reader.spec().sample_rate;
    return failure;
}

Result<RecoveredCaptureArchive> CaptureArchiveError::recover_complete_archive() const
{
    auto directory = TRY(takes_dir());
    return recover_complete_archive_in(directory);
}

// Works on three ranges of one take: [0, written) in the source file, the unwritten samples
// directly after it, and the retained tail from offset to captured. They may overlap but must
// agree and leave no gap. No final name exists until the rebuilt file has passed the checks.
Result<RecoveredCaptureArchive> CaptureArchiveError::recover_complete_archive_in(fs::path const& takes_directory) const
{
    if (rate == 0)
        return refuse("recovery has no native sample rate");
    if (captured == 0)
        return refuse("recovery has no captured PCM");
    if (written > captured)
        return refuse("confirmed prefix exceeds the captured take");
    std::uint64_t unwritten_end;
    if (__builtin_add_overflow(written, std::uint64_t(unwritten->size()), &unwritten_end))
        return refuse("unconfirmed PCM sample extent overflow");
    std::uint64_t tail_end;
    if (__builtin_add_overflow(offset, std::uint64_t(retained->size()), &tail_end))
        return refuse("retained PCM sample extent overflow");
    // The tail has to end exactly at captured, while the unwritten samples may stop earlier and
    // leave the rest to the tail. The first condition also keeps the comparison with the retained
    // samples below within bounds.
    if (!(unwritten_end <= captured && tail_end == captured))
        return refuse("recovery PCM extents disagree with the captured take");

    std::vector<std::int16_t> complete;
    // An offset of 0 together with the extent check means that retained has exactly captured
    // samples, so the source file is not needed and not read.
    if (offset == 0) {
        // RAM holds the whole capture; the unconfirmed part must agree with it.
        if (!std::equal(unwritten->begin(), unwritten->end(), retained->begin() + std::ptrdiff_t(written)))
            return refuse("unconfirmed recovery PCM disagrees with the complete RAM take");
        complete = *retained;
    } else {
        // With no confirmed prefix the take is rebuilt from memory, and a missing source is no
        // obstacle.
        if (written > 0) {
            if (!source)
                return refuse("confirmed PCM has no source archive");
            auto reader = TRY(open_native_pcm_archive(*source, rate));
            // A confirmed prefix may run past the header of a take whose writer
            // was killed between writing samples and counting them.
            TRY_CONTEXT(reader.extend_to_physical_len(), "confirmed PCM prefix is unreadable");
            auto prefix = reader.read_i16(written);
            if (!prefix)
                return err(std::move(prefix.error()).context("confirmed PCM prefix is unreadable"));
            // read_i16() returns fewer samples without an error when the counted data ends early,
            // so the size has to be checked.
            if (prefix->size() < written)
                return refuse("source archive is shorter than its confirmed PCM prefix");
            complete = std::move(*prefix);
        }
        complete.insert(complete.end(), unwritten->begin(), unwritten->end());
        std::uint64_t length = complete.size();
        if (length < offset)
            return refuse("recovery has a missing PCM gap before the retained tail");
        // For written 600, unwritten 200, offset 700 and 300 retained samples, length is 800 and
        // overlap 100: the last 100 samples must equal the first 100 of the tail, and the other
        // 200 are appended to reach 1000.
        auto overlap = std::size_t(length - offset);
        if (overlap > retained->size() || !std::equal(complete.end() - std::ptrdiff_t(overlap), complete.end(), retained->begin()))
            return refuse("overlapping recovery PCM disagrees");
        complete.insert(complete.end(), retained->begin() + std::ptrdiff_t(overlap), retained->end());
        if (complete.size() != captured)
            return refuse("recovery does not cover the complete captured take");
    }

    // One fresh id serves both names, so a leftover pending file can be matched with its
    // recording.
    auto uuid = Uuid::v4();
    auto staging = takes_directory / fmt::format(".palavo_recovery_{}.pending", uuid.to_string());
    auto final_path = takes_directory / fmt::format("palavo_recording_{}.wav", uuid.to_decimal());
    TRY(write_wav_file(staging, complete, rate, 1));

    {
        // Reads the staging file back through the strict reader and compares it sample by sample,
        // so that what gets published is what the file holds, not what was meant to be written.
        auto reader = TRY(open_native_pcm_archive(staging, rate));
        if (reader.len() != complete.size())
            return refuse("recovered archive sample count disagrees");
        for (auto expected : complete) {
            auto sample = reader.next_i16();
            if (!sample) {
                if (sample.error().is(ErrorKind::corrupt))
                    return err(std::move(sample.error()).context("recovered archive is physically truncated"));
                return err(std::move(sample.error()).context("read recovered archive"));
            }
            if (!*sample)
                return refuse("recovered archive is physically truncated");
            if (**sample != expected)
                return refuse("recovered archive PCM disagrees");
        }
        if (TRY_CONTEXT(reader.has_trailing_bytes(), "read recovered archive"))
            return refuse("recovered archive has extra PCM");
        // Synced before the link, so the final name does not become durable ahead of the samples.
        // fsync works on the file, so the reader's descriptor will do.
        if (::fsync(reader.fd()) != 0)
            return err(os_error(errno, "sync complete recovered PCM"));
    }

    // A hard link never replaces an existing take.
    if (::link(staging.c_str(), final_path.c_str()) != 0)
        return err(os_error(errno, "publish recovered PCM archive"));
    TRY_CONTEXT(fsync_directory(takes_directory), "sync takes directory {}", takes_directory.string());
    // By now the take has its final name and the directory is synced, so a leftover pending link
    // is logged and not reported as a failed recovery.
    if (::unlink(staging.c_str()) != 0) {
        auto failure = os_error(errno, fmt::format("remove {}", staging.string()));
        log::warn(log_target, "complete recovered archive published; pending link remains error={}", failure);
    }
    return RecoveredCaptureArchive { final_path, *this };
}

// Compares the two sample buffers by address, not by content. The recovery result holds a copy of
// the error that shares those buffers, so it matches its own failure, while another take with
// equal numbers does not.
Result<void> CaptureArchiveError::acknowledge_recovery(RecoveredCaptureArchive const& recovered) const
{
    auto const& proof = recovered.error;
    if (proof.rate == rate && proof.captured == captured && proof.written == written && proof.offset == offset
        && proof.source == source && proof.unwritten.get() == unwritten.get() && proof.retained.get() == retained.get())
        return {};
    return err(ErrorKind::invalid_argument, "recovered archive proof belongs to a different failed capture");
}

} // namespace palavo::audio
