// What one stop of a take comes to, and the delivery steps the stop path
// calls at fixed points. The delivery of a stopped take (the frozen canvas,
// the paste of the stop transcript, the projection it pastes and the live
// archive link) belongs to the delivery; until it installs its own, the
// defaults deliver nothing and leave the text retained in the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/streaming/stop_error.h>

namespace palavo::streaming {
class ClosedTake;
}

namespace palavo::controller {

class RecordingController;

// Why a stop failed, in the words the stop task publishes.
struct StopFailure {
    enum class Kind : std::uint8_t {
        Processing,
        // The ledger refused a terminal seal and no words were left to keep.
        SealRefused,
        // The delivery of a settled (or refused but kept) text failed.
        Delivery,
    };
    Kind kind { Kind::Processing };
    std::string message;
    // A delivery failure of a refused take's words.
    bool carries_refusal { false };
};

struct ProcessRecordingOutcome {
    enum class Kind : std::uint8_t { Completed, CoverageRefused, Failed };
    Kind kind { Kind::Completed };
    // Completed: the delivered text is not blank.
    bool transcript_present { false };
    std::optional<streaming::TerminalFinalityRefusal> refusal;
    std::optional<StopFailure> failure;

    static ProcessRecordingOutcome completed(bool transcript_present) { return { Kind::Completed, transcript_present, {}, {} }; }
    static ProcessRecordingOutcome failed(StopFailure failure) { return { Kind::Failed, false, {}, std::move(failure) }; }
    static ProcessRecordingOutcome failed(std::string message) { return failed(StopFailure { StopFailure::Kind::Processing, std::move(message) }); }

    presentation::TranscriptSessionEndReason end_reason() const;
};

// The take's flags as the stop read them at its start.
struct StopTakeFlags {
    bool assistive { false };
    bool force_ai { false };
    bool composer_turn { false };
    // The take's mode asked for a formatting pass.
    bool formatting { false };
    // The ledger refused the terminal seal; the delivered words are the kept ones.
    bool seal_refused { false };
    // Passed on to the paste into the stop target.
    bool allow_non_text { false };
};

// What the stop captured for the frozen canvas when it began.
struct StopCanvasRequest;

// The frozen canvas's delivery at stop: not attempted, a disposition, or an
// error; preempted when a newer take asked the stop paste to give way.
struct FrozenCanvasResult {
    std::optional<Result<presentation::TranscriptDelivery>> delivered;
    bool preempted { false };
};

struct StopDeliverySteps {
    // As the stop begins, before the capture closes; none: no frozen canvas.
    std::function<std::shared_ptr<StopCanvasRequest>(std::shared_ptr<RecordingController>)> begin_stop_paste;
    std::function<boost::asio::awaitable<FrozenCanvasResult>(std::shared_ptr<RecordingController>, std::shared_ptr<StopCanvasRequest>,
        streaming::ClosedTake&, StopTakeFlags)>
        deliver_frozen_canvas_at_stop;
    // Hands the stop transcript to its destination; an error is a failed delivery.
    std::function<boost::asio::awaitable<Result<void>>(std::shared_ptr<RecordingController>, std::string text, StopTakeFlags flags)>
        deliver_stop_transcript;
    // The text a paste of `settled` uses.
    std::function<std::string(RecordingController&, std::string settled)> select_paste_projection;
    // Links the archived transcript (none when nothing was archived) to the take's live history.
    std::function<boost::asio::awaitable<void>(std::shared_ptr<RecordingController>, std::optional<std::filesystem::path> archived,
        std::string session_id)>
        link_live_archive;

    // The frozen canvas, the stop transcript's hand-off, the paste projection
    // and the live archive link of the delivery.
    static StopDeliverySteps delivering();
};

} // namespace palavo::controller
