// Where a settled take's text goes, exactly once: the take's delivery is
// claimed, its route resolved, and the text pasted into the target
// application, armed in Paste Here (with the reason told to the user), or
// stored for the composer. The outcome becomes the take's delivery
// disposition and a projection-delivery row of its bus.
//
//   auto delivered = co_await deliver_stop_transcript(controller, text, flags);
//   // sink_accepted, copied_to_clipboard, deferred_insert_armed, composer_pending;
//   // an error when the text was retained
//
// The clipboard step is shared with the overlay's Insert ("Overlay paste").
// Every failure of a paste arms Paste Here, so a failing paste never loses
// the text; a failing arming is an error while the archive keeps it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/config/runtime/config.h>
#include <palavo/controller/stop_path.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/presentation/bus_rows.h>

namespace palavo::controller {

class RecordingController;

enum class OverlayPasteDelivery : std::uint8_t { PasteRequested, CopiedToClipboard, AccessibilityPermissionNeeded, DeferredInsertArmed, Noop };

struct OverlayPasteResult {
    OverlayPasteDelivery outcome { OverlayPasteDelivery::Noop };
    // The application the text was meant for.
    std::optional<std::string> target_app_name;
    // The application in front at the delivery boundary.
    std::optional<std::string> frontmost_app_name;
    // The Paste Here shortcut's label when the slot was armed.
    std::optional<std::string> deferred_insert_shortcut;
    // Why Paste Here cannot be used.
    std::optional<std::string> deferred_insert_failure;
    bool operator==(OverlayPasteResult const&) const = default;
};

// "PasteRequested", "CopiedToClipboard", …
std::string_view as_str(OverlayPasteDelivery outcome);

inline constexpr std::string_view palavo_app_name = "Palavo";
inline constexpr std::string_view stop_paste_label = "Stop-path paste";
inline constexpr std::string_view overlay_paste_label = "Overlay paste";
inline constexpr std::string_view second_handoff_refusal = "stop-path handoff already attempted for this take";
inline constexpr std::string_view retained_cause = "selected sink declined the transcript";
inline constexpr std::string_view handoff_failure_prefix = "Transcript retained; destination handoff failed: ";

// PasteRequested → sink_accepted, CopiedToClipboard → copied_to_clipboard,
// DeferredInsertArmed → deferred_insert_armed, the others → retained.
presentation::TranscriptDelivery disposition_of(OverlayPasteDelivery outcome);
// "unattempted", "composer_pending", "pasted", "retained", "copied", "deferred_insert".
std::string_view delivery_log_label(presentation::TranscriptDelivery disposition);

// A failed hand-off: "Transcript retained; destination handoff failed: {cause}".
Error stop_delivery_failure(Error const& cause);

// Which frontmost read the clipboard step uses: the stop path's workspace
// read, or the overlay's current one (which forgets Palavo in front).
enum class FrontmostRead : std::uint8_t { Workspace, Current };

// The clipboard step: the target activated (250 ms to come in front), the
// paste target captured, the route decided again at the boundary, then a
// paste when the target is confirmed and synthetic events are allowed, else
// the text armed in Paste Here.
Result<OverlayPasteResult> execute_clipboard_paste(RecordingController& controller, std::string_view text, std::string_view label,
    std::optional<std::string> target_app, config::Config const& config, bool allow_non_text, FrontmostRead frontmost_read);

// Runs a blocking hand-off step on the blocking pool; a worker that fails is an error.
boost::asio::awaitable<Result<OverlayPasteResult>> on_blocking_pool(RecordingController& controller,
    std::function<Result<OverlayPasteResult>()> step);

// Arms Paste Here with `text`; the names are passed through.
OverlayPasteResult arm_overlay_text(RecordingController& controller, std::string_view text, std::optional<std::string> target_app,
    std::optional<std::string> frontmost_app, config::Config const& config);

// Records the disposition of a hand-off and answers it; a retained one (or a
// failed hand-off) is an error.
Result<presentation::TranscriptDelivery> finish_stop_delivery(RecordingController& controller, Result<OverlayPasteResult> handoff,
    bool seal_refused);

// The stop path's hand-off of the settled text.
boost::asio::awaitable<Result<presentation::TranscriptDelivery>> deliver_stop_transcript(std::shared_ptr<RecordingController> controller,
    std::string text, StopTakeFlags flags);
// The same for the frozen canvas: the clipboard route pastes straight into
// the target captured when the stop began.
boost::asio::awaitable<Result<presentation::TranscriptDelivery>> deliver_stop_transcript_with_sink(
    std::shared_ptr<RecordingController> controller, std::string text, StopTakeFlags flags, os::StopPasteTarget stop_target);

// The text a paste of `settled` uses under the formatting level in force.
std::string select_paste_projection(RecordingController& controller, std::string settled);

// Links the archived transcript to the take's live document history; never fails.
boost::asio::awaitable<void> link_live_archive(std::shared_ptr<RecordingController> controller,
    std::optional<std::filesystem::path> archived, std::string session_id);

} // namespace palavo::controller
