// The decision trail's file: "sessions/{session}.trail.jsonl" under the
// configuration directory, one compact JSON line per record, written by one
// "palavo-trail-io" thread per open trail. Producers anywhere in the process
// reach a capture's trail through a process-wide registry keyed by session id
// and capture epoch; recording never blocks: a full queue (64 records) or a
// failed writer loses the record, and the loss is counted in the last line.
//
//   auto sink = TrailSink::open_in(config_dir, "take-0001", 1);
//   record(occurrence, TrailEvent::frontier(...));   // anywhere, any thread
//   sink.reset();                                     // drains, writes "checkpoint" and "end"
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <palavo/acoustic_ledger/identity.h>
#include <palavo/base/error.h>
#include <palavo/decision_trail/trail_records.h>
#include <palavo/decision_trail/writer_thread.h>

namespace palavo::decision_trail {

namespace fs = std::filesystem;

inline constexpr std::size_t trail_queue_capacity = 64;

// "{base}/sessions/{name}.trail.jsonl"; the name must be 8 to 80 bytes of
// ASCII letters, digits, "-" and "_" (else invalid_argument).
Result<fs::path> trail_path(fs::path const& base, std::string_view name);
// The same name rule, for the other session files.
Result<void> check_session_file_name(std::string_view name);

struct TrailSinkOptions {
    // Monotonic nanoseconds; default: the steady clock.
    std::function<std::uint64_t()> monotonic_ns;
    // Test hook: holds the writer before each batch.
    std::shared_ptr<WriterStall> stall;
};

namespace detail {
struct SenderState;
}

class TrailSink {
public:
    // Creates the file (new, 0600) and starts its "palavo-trail-io" writer.
    // Fails when the name is refused, a trail is open for the same session and
    // epoch, the file already exists, or the writer cannot start.
    static Result<std::unique_ptr<TrailSink>> open_in(fs::path const& base, std::string_view session_id, std::uint64_t capture_epoch,
        TrailSinkOptions options = {});
    // Unregisters, closes the queue, waits for the writer and logs a warning when it failed.
    ~TrailSink();
    TrailSink(TrailSink const&) = delete;
    TrailSink& operator=(TrailSink const&) = delete;

    fs::path const& path() const { return m_path; }

private:
    TrailSink(std::pair<std::string, std::uint64_t> key, fs::path path, std::shared_ptr<detail::SenderState> sender, WriterThread writer);

    std::pair<std::string, std::uint64_t> m_key;
    fs::path m_path;
    std::shared_ptr<detail::SenderState> m_sender;
    WriterThread m_writer;
};

// A trail is open for the identity's session and capture epoch.
bool is_enabled(OccurrenceIdentity const& identity);
// Stamps and enqueues one record without blocking; drops it when no trail is
// open, and counts it as dropped when the queue is full or the writer has gone.
void record(OccurrenceIdentity const& identity, TrailEvent event);

// The name of an error's kind in a warning's `kind` field ("already_exists",
// "invalid_input", "too_large", …).
std::string_view error_kind_name(ErrorKind kind);
// The `kind` field of the session file warnings ("already_exists",
// "file_too_large", "io", …): the error's kind, or its system error where
// that says more.
std::string_view error_kind_token(Error const& error);

} // namespace palavo::decision_trail
