// A stopped dictation take being settled. Closing a take detaches from the
// streaming recorder everything that belonged to it: its own WAV archive, the
// recorder's full-capture spill (the auxiliary physical archive), the live
// session task, the event sink, the ledger and the live session's signals.
// Settling finalises the archives once on a worker thread, tells the live
// session which WAV holds the take, and keeps every sample: the auxiliary
// archive is deleted only beside an exact take WAV, a failed one stays as
// evidence or is rebuilt by recovery, and errors name the WAV that was kept.
//
// Threading: a ClosedTake is used by one caller at a time (the controller,
// under its lock); only the archive finalisation runs on another thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <palavo/audio/take_archive.h>
#include <palavo/streaming/session_services.h>
#include <palavo/streaming/stop_error.h>
#include <palavo/streaming/task.h>

namespace palavo::streaming {

// The take's settled audio: its WAV (none when nothing was captured), or why
// there is none.
using ArchiveResult = std::expected<std::optional<fs::path>, StopError>;

using TakesDir = std::function<Result<fs::path>()>;

// The blocking finalisation of a closed take: the owned archive (the take's
// own, rebuilt from its pieces when it could not hold the whole take, else
// `kept`, the recorder's earlier result) and beside it the auxiliary archive,
// which is discarded only when the owned result is a WAV.
ArchiveResult finalize_closed_take_archives(std::optional<audio::TakeArchive> take_archive,
    std::optional<audio::ClosedCaptureArchive> auxiliary, std::uint64_t take_captured,
    std::optional<ArchiveResult> kept, TakesDir const& takes_dir);

// Finalises an auxiliary archive beside an owned one (agent channels): with an
// exact owned archive its file is discarded, otherwise it is kept; a failed
// one stays as evidence. Never deletes anything else.
void settle_auxiliary_physical_archive(audio::ClosedCaptureArchive auxiliary, bool exact_owned_archive_exists);
void discard_auxiliary_archive(fs::path const& path);

class ClosedTake {
public:
    ClosedTake() = default;
    ClosedTake(ClosedTake&&) noexcept = default;
    ClosedTake& operator=(ClosedTake&&) noexcept = default;

    // Finalises the audio once and reports it to the live session; idempotent.
    void prepare_terminal_audio();
    // Whether the live session reported its finals admitted (prepares the
    // terminal audio first unless a direct-completion answer is cached).
    bool wait_live_finals_admitted();
    bool is_settled() const;
    std::pair<std::optional<std::string>, std::uint64_t> capture_identity() const { return { session_id, capture_epoch }; }
    LedgerHandle acoustic_ledger_handle() const { return ledger; }
    std::optional<ArchiveResult> const& archive_outcome() const { return archive_result; }

    // Parts of the take; the streaming recorder fills them when it detaches the take.
    std::optional<LiveFinalsReceiver> live_finals_receiver;
    std::optional<audio::TakeArchive> take_archive;
    std::optional<audio::ClosedCaptureArchive> auxiliary_archive;
    FinalizedArchiveSender finalized_archive_sender;
    std::optional<std::string> session_id;
    std::optional<ArchiveResult> archive_result;
    TranscriptBufferHandle transcript_buffer;
    SharedCounter take_captured;
    std::optional<Task<ArchiveResult>> archive_job;
    std::optional<StopError> task_failure;
    std::optional<Task<Result<void>>> session_task;
    std::shared_ptr<pipeline::EventSink> event_sink;
    LedgerHandle ledger;
    std::uint64_t capture_epoch { 0 };
    std::optional<RecorderLifecycleHandle> lifecycle_handle;
    std::uint32_t sample_rate { 0 };
    // The live engine that served the take; empty when no live session ran.
    std::string engine;
    bool direct_completion_mode { false };
    std::uint8_t direct_completion { 2 }; // 0 no, 1 yes, 2 not yet known
    TakesDir takes_dir;
};

// How a closed take ends once its session task, live finals and presentation
// drain are known, first match wins: a failed drain, a failed capture stop or
// session task is a `CaptureStopFailure` naming the kept WAV; a take that
// needs live finals ends with them; a short take without text or capture
// facts has no speech; otherwise the ledger's terminal finality decides
// (sealed: the text; no speech: empty text; refused: `TerminalSealRefused`).
std::expected<std::string, StopError> classify_closed_take(ClosedTake const& take, std::string const& text,
    std::optional<StopError> const& drain_error, bool live_finals_admitted);

// The closed capture of one agent channel.
struct ClosedChannel {
    std::optional<audio::TakeArchive> take_archive;
    std::optional<audio::ClosedCaptureArchive> auxiliary_archive;
    // Where a take archive that lost chunks is rebuilt; none gives the data
    // directory's "takes".
    TakesDir takes_dir {};

    // Blocking: the channel's own WAV and its sample count (none without an
    // archive), then the auxiliary archive settled beside it.
    std::expected<std::optional<audio::ArchivedPcm>, StopError> finish() &&;
};

} // namespace palavo::streaming
