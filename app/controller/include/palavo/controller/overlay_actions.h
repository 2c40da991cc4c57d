// The overlay's buttons after a take: Insert (paste into the application
// that was in front before the overlay), Paste Here (the caret is inside
// Palavo's own window), Copy, and the two sends to the agent (the live
// take's assistive transcript, or a transcript reopened from history). The
// bridge's exports run these on the application runtime with its controller.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/controller/stop_delivery.h>

namespace palavo::controller {

class AssistiveLane;
class RecordingController;

// The text rendered without a label onto the clipboard; blank text does nothing.
Result<void> copy_text_from_overlay(RecordingController& controller, std::string_view text);
// Arms Paste Here with the text, whatever the paste policy.
Result<OverlayPasteResult> defer_text_from_overlay(RecordingController& controller, std::string_view text);
// Insert: the clipboard step of the stop delivery with the label "Overlay paste".
boost::asio::awaitable<Result<OverlayPasteResult>> paste_text_from_overlay(std::shared_ptr<RecordingController> controller, std::string text);

// Sends the live take's assistive transcript through the lane; the take's
// contexts are emptied and its context bucket archived first. False for
// blank text, without a lane, or when the lane's turn failed or was cancelled.
boost::asio::awaitable<bool> deliver_pending_assistive_transcript_with(std::shared_ptr<RecordingController> controller,
    std::shared_ptr<AssistiveLane> lane, std::string text);
// The same for a transcript reopened from history; the live take's contexts stay.
boost::asio::awaitable<bool> deliver_archived_transcript_to_agent_with(std::shared_ptr<RecordingController> controller,
    std::shared_ptr<AssistiveLane> lane, std::string text);

} // namespace palavo::controller
