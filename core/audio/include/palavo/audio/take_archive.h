// Take archives: every capture is written to a 16-bit mono WAV in the takes
// directory while it is recorded, on a writer thread ("audio-spill"), and the
// file is a valid WAV of every confirmed sample after each chunk. When the file
// cannot hold the whole capture (full disk, refused chunks, a crash), the
// pieces that complete it are kept in a CaptureArchiveError, from which
// `recover_complete_archive` publishes a complete, verified take under a new name.
//
// Threading: clients only send chunks; the writer thread owns the file. The
// confirmed counter and the failure flag are atomics shared with the audio
// thread; the refused list has its own mutex. Finalisation and recovery block.
// A process that ends while a writer runs has it write what was queued and
// finalise its file before exit goes on; a chunk sent after that is refused
// to its sender, so finalisation reports it rather than the take archived.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <palavo/audio/counted_sender.h>
#include <palavo/audio/wav.h>
#include <palavo/base/error.h>
#include <palavo/base/owned_threads.h>

namespace palavo::audio {

namespace fs = std::filesystem;

using PcmChunk = std::vector<std::int16_t>;
// Clones of a CaptureArchiveError share these lists (and their identity).
using SharedPcm = std::shared_ptr<std::vector<std::int16_t> const>;

// Chunks the bounded queue of a take archive holds before refusing.
inline constexpr std::size_t take_archive_queue_chunks = 128;

namespace detail {
class SpillQueue;
struct SpillShared;
} // namespace detail

// The sending half of a writer's queue. Copies share the queue; the queue
// closes when the last sender is gone.
class SpillSender {
public:
    explicit SpillSender(std::shared_ptr<detail::SpillQueue> queue);
    SpillSender(SpillSender const& other);
    SpillSender& operator=(SpillSender const& other);
    SpillSender(SpillSender&& other) noexcept;
    SpillSender& operator=(SpillSender&& other) noexcept;
    ~SpillSender();

    // Nothing when queued; the chunk back when refused: the writer has ended,
    // or (bounded queue) it is full.
    std::optional<PcmChunk> send(PcmChunk chunk) const;

private:
    CountedSender<detail::SpillQueue> m_queue;
};

// The complete capture could not be archived. Carries everything needed to
// rebuild it: the confirmed prefix on disk, the samples that never reached it,
// and the samples still held in RAM from `offset` on.
struct RecoveredCaptureArchive;

struct CaptureArchiveError {
    std::string message;
    std::optional<fs::path> source;
    SharedPcm unwritten = std::make_shared<std::vector<std::int16_t> const>();
    SharedPcm retained = std::make_shared<std::vector<std::int16_t> const>();
    std::uint64_t captured { 0 };
    std::uint64_t written { 0 };
    std::uint64_t offset { 0 };
    std::uint32_t rate { 0 };

    // "Complete audio archive unavailable: {message}; source=..., captured=..., ..."
    std::string to_string() const;
    Error to_error() const;

    // Rebuilds the complete take, verifies it sample by sample after writing,
    // and publishes it as a new take file in the takes directory. Each call
    // publishes a new file; this error is left as it is.
    Result<RecoveredCaptureArchive> recover_complete_archive() const;
    Result<RecoveredCaptureArchive> recover_complete_archive_in(fs::path const& takes_directory) const;
    // Accepts a recovery made from this very error (or a clone of it).
    Result<void> acknowledge_recovery(RecoveredCaptureArchive const& recovered) const;

    // Describes a take WAV that a process left behind when it ended mid-take
    // (killed, crashed): its header's samples are the whole known capture.
    static Result<CaptureArchiveError> for_interrupted_take(fs::path const& path);
};

struct RecoveredCaptureArchive {
    fs::path path;
    CaptureArchiveError error;

    // "complete captured audio recovery file at {path}; original processing failure remains"
    std::string to_string() const;
};

struct ArchivedPcm {
    fs::path path;
    std::uint64_t samples { 0 };
};

using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
// Runs on the writer thread after it has taken a chunk and before it writes
// it. Tests block it to hold the writer while its queue fills.
using BeforeWrite = std::function<void()>;

// One writer: the file, its thread and the shared counters.
class SpillSink {
public:
    // A writer with an unbounded queue (the recorder's full-capture spill):
    // "palavo_recording_{n}.wav" in `directory`, created new.
    static Result<SpillSink> spawn(std::uint32_t rate, fs::path const& directory);
    // The same with a bounded queue of `capacity` chunks.
    static Result<SpillSink> spawn_bounded(std::uint32_t rate, fs::path const& directory, std::size_t capacity,
        BeforeWrite before_write = {});

    SpillSink(SpillSink&&) noexcept;
    SpillSink& operator=(SpillSink&&) noexcept;
    ~SpillSink();

    std::optional<SpillSender> sender() const { return m_sender; }
    fs::path const& path() const { return m_path; }
    std::uint32_t rate() const { return m_rate; }
    std::uint64_t confirmed() const { return m_confirmed->load(); }
    SharedCounter const& confirmed_counter() const { return m_confirmed; }
    SharedFlag const& failure_flag() const { return m_failure; }

    // Drops the sink's sender and waits for the writer; call it only after
    // every client's sender is gone (the queue must close).
    std::expected<ArchivedPcm, CaptureArchiveError> finalize();

    // Used by the spawners.
    static SpillSink assemble(SpillSender sender, fs::path path, SharedCounter confirmed, SharedFlag failure,
        std::shared_ptr<detail::SpillShared> shared, OwnedThreads::Handle worker, std::uint32_t rate);

private:
    SpillSink() = default;
    void release_worker();

    std::optional<SpillSender> m_sender;
    fs::path m_path;
    SharedCounter m_confirmed;
    SharedFlag m_failure;
    std::shared_ptr<detail::SpillShared> m_shared;
    std::optional<OwnedThreads::Handle> m_worker;
    std::uint32_t m_rate { 0 };
};

// A closed recorder capture detached for finalisation: its spill and the RAM
// ring's contents (capture indices [ring_offset, captured)).
struct ClosedCaptureArchive {
    SpillSink spill;
    std::vector<std::int16_t> ring;
    std::uint64_t captured { 0 };
    std::uint64_t ring_offset { 0 };

    std::expected<ArchivedPcm, CaptureArchiveError> finalize() &&;
};

// Samples a take archive's queue refused, in order; they continue the file.
struct RefusedPcm {
    std::mutex mutex;
    std::vector<std::int16_t> samples;
};

// What the PCM fan-out holds of a take archive.
struct ArchiveFeed {
    SpillSender sender;
    SharedCounter captured;
    SharedFlag failure_flag;
    std::shared_ptr<RefusedPcm> refused;

    // Counts the chunk as captured and queues it; once one chunk has been
    // refused every later one goes to the refused list too, so that list
    // continues the file's samples in order. Never blocks.
    void offer(std::span<std::int16_t const> chunk) const;
};

// The archive of one subscriber (the dictation take or an agent channel).
class TakeArchive {
public:
    // In the takes directory, with a bounded queue of 128 chunks; `captured`
    // counts the samples the fan-out offered.
    static Result<TakeArchive> spawn(std::uint32_t rate, SharedCounter captured);
    static Result<TakeArchive> spawn_in(std::uint32_t rate, SharedCounter captured, fs::path const& directory,
        BeforeWrite before_write = {});

    // "Take archive has no sample sender" once finalised.
    Result<ArchiveFeed> feed() const;
    std::uint64_t captured_samples() const { return m_captured->load(); }
    fs::path const& path() const { return m_sink.path(); }
    std::uint32_t rate() const { return m_sink.rate(); }

private:
    friend std::expected<ArchivedPcm, std::variant<Error, CaptureArchiveError>> finalize_take_archive(TakeArchive archive, std::uint64_t captured);
    TakeArchive(SpillSink sink, SharedCounter captured)
        : m_sink(std::move(sink))
        , m_captured(std::move(captured))
        , m_refused(std::make_shared<RefusedPcm>())
    {
    }
    SpillSink m_sink;
    SharedCounter m_captured;
    std::shared_ptr<RefusedPcm> m_refused;
};

// A plain error (a disagreeing count) or a recoverable CaptureArchiveError.
using TakeArchiveFailure = std::variant<Error, CaptureArchiveError>;
std::string to_string(TakeArchiveFailure const& failure);

std::expected<ArchivedPcm, TakeArchiveFailure> finalize_take_archive(TakeArchive archive, std::uint64_t captured);

// Opens a take WAV strictly for recovery: no symbolic link, no FIFO, a regular
// file whose header says mono 16-bit integer PCM at exactly `native_rate`.
Result<WavReader> open_native_pcm_archive(fs::path const& path, std::uint32_t native_rate);

// "palavo_recording_{decimal of a random UUID}.wav"
std::string take_file_name();

} // namespace palavo::audio
