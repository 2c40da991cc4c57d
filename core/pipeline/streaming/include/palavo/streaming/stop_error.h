// The errors of a take's stop path. A stop never loses what the user said
// silently: a failure names the WAV that was kept (`CaptureStopFailure`), a
// refused terminal transcript carries the ledger's reason with the WAV and the
// text (`TerminalSealRefused`), and an archive that could not be written whole
// travels as the `CaptureArchiveError` from which it can be rebuilt.
//
//   StopError error = CaptureStopFailure { ... };
//   error.to_string();     // "capture processing failed: ...; source WAV retained at ..."
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <palavo/audio/take_archive.h>
#include <palavo/base/error.h>
#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

struct StopError;

// Failed processing of a captured take, naming the WAV that was kept.
struct CaptureStopFailure {
    std::optional<std::string> session_id;
    std::uint64_t capture_epoch { 0 };
    std::optional<fs::path> audio_path;
    std::shared_ptr<StopError const> cause;
    std::shared_ptr<StopError const> task_failure; // may be null

    // "capture processing failed: {cause}" + "; source WAV retained at {path}"
    // or "; no finalized WAV receipt" + "; transcription task also failed: {task failure}".
    std::string to_string() const;
    std::string debug_string() const;
};

// The ledger refused to make the committed transcript final.
struct TerminalSealRefused {
    TerminalFinalityRefusal finality;
    std::optional<fs::path> audio_path;
    std::string committed_text;

    // "terminal transcript refused: {reason}" with the coverage figures when the refusal has them.
    std::string to_string() const;
    std::string debug_string() const;
};

// One error of the stop path: a plain error, an archive error that keeps the
// samples, or one of the two above; with outer context messages like `Error`.
struct StopError {
    using Value = std::variant<Error, audio::CaptureArchiveError, CaptureStopFailure, TerminalSealRefused>;

    StopError(Error error)
        : value(std::move(error))
    {
    }
    StopError(audio::CaptureArchiveError error)
        : value(std::move(error))
    {
    }
    StopError(CaptureStopFailure failure)
        : value(std::move(failure))
    {
    }
    StopError(TerminalSealRefused refused)
        : value(std::move(refused))
    {
    }
    static StopError from(audio::TakeArchiveFailure failure);

    Value value;
    // Outermost first; only used for the typed values (a plain error keeps its own chain).
    std::vector<std::string> contexts;

    StopError& context(std::string message);
    // The whole chain on one line, joined by ": ".
    std::string to_string() const;

    Error const* as_error() const { return std::get_if<Error>(&value); }
    audio::CaptureArchiveError const* as_archive_error() const { return std::get_if<audio::CaptureArchiveError>(&value); }
    CaptureStopFailure const* as_stop_failure() const { return std::get_if<CaptureStopFailure>(&value); }
    TerminalSealRefused const* as_seal_refused() const { return std::get_if<TerminalSealRefused>(&value); }
};

std::shared_ptr<StopError const> share(StopError error);

// A failed stop that names the kept WAV (if any), its cause and, when the
// transcription task failed too, that failure.
CaptureStopFailure stop_failure(std::optional<std::string> session_id, std::uint64_t epoch, std::optional<fs::path> path,
    StopError cause, std::optional<StopError> task_failure);

// A deep copy: an archive error stays one, a stop failure is rebuilt from
// copies of its parts (recursively), anything else becomes a plain error
// whose one message is the copied error's whole chain.
StopError copy_stop_error(StopError const& error);

} // namespace palavo::streaming
