// One registered stop per capture: whatever asks for a stop (a hotkey, the
// GUI, the end of a composer turn, the application's shutdown) either
// registers the capture's settlement, a task that runs the stop path and
// publishes exactly one outcome, or joins the one already registered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <palavo/base/error.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/runtime/watch.h>

namespace palavo::controller {

enum class CaptureStopOutcome : std::uint8_t {
    Stopped = 0,
    ForeignCapture = 1,
    NoLiveCapture = 2,
    AlreadyStopping = 3,
    Pending = 4,
    AdmissionUnavailable = 5,
};

// The variant's name ("Stopped", "Pending", …), used in messages.
std::string_view debug_name(CaptureStopOutcome outcome);

// The shutdown rule: the application may go once its stop answered Stopped
// or NoLiveCapture and the capture work `settled`; otherwise the error says
// why not ("application shutdown refused: Stop remains …", or "… could not
// settle recording: …").
Result<void> shutdown_settlement(std::expected<CaptureStopOutcome, std::string> const& stopped, bool settled);

// None until the stop task publishes; then the outcome or the error's text.
using PublishedStop = std::optional<std::expected<CaptureStopOutcome, std::string>>;
using StopOutcomeReceiver = runtime::WatchReceiver<PublishedStop>;
using AdmittedReceiver = runtime::WatchReceiver<bool>;
using AdmittedSender = runtime::WatchSender<bool>;

inline constexpr std::string_view settlement_lost_message
    = "capture settlement task ended without a terminal result; recovery remains owed";
inline constexpr std::string_view settlement_owner_lost_message = "capture settlement owner lost";

struct CaptureSettlement {
    std::string capture_id;
    StopOutcomeReceiver outcome;
    // True once the stop path closed the microphone capture.
    AdmittedReceiver admitted;
    // The stop task; none when it could not be spawned (the runtime is gone).
    std::optional<runtime::Task<void>> task;

    // Still settling: the stop task holds the outcome's sender until it ends.
    // A task that ended without publishing has already told its waiters so
    // (the channel closed) and is spent too, so that the next stop registers
    // afresh instead of being refused until the application restarts.
    bool active() const { return !outcome.is_closed(); }
};

// A registered (or joined) stop in progress.
struct JoinedStop {
    StopOutcomeReceiver outcome;
    AdmittedReceiver admitted;
};

// What `current_capture_stop` answers: an immediate outcome or a stop to wait for.
using CurrentStop = std::variant<CaptureStopOutcome, JoinedStop>;

struct SettlementLimits {
    // How long a caller waits for a settlement before answering Pending.
    std::chrono::milliseconds stop_wait { std::chrono::seconds(120) };
    // The hotkey path's wait for an admitted stop.
    std::chrono::milliseconds admitted_stop_wait { std::chrono::seconds(120) };
    // The whole shutdown settlement.
    std::chrono::milliseconds shutdown { std::chrono::seconds(10) };
};

} // namespace palavo::controller
