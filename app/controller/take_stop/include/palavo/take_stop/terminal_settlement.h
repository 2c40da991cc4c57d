// Terminal settlement of a closed take: once the microphone is closed, the
// take's final text, or the reason there is none. The settlement waits for
// the live session task and the presentation within fixed limits, asks the
// acoustic ledger whether the take may become final, builds the take's truth
// card, retains the audio of a refused take and rebuilds and retains the
// complete audio of a failed capture. A take whose publication is not
// finished is handed back; the background settlement retries it every 250 ms
// for at most 120 s and then settles it as failed, its audio kept.
//
//   auto stop = co_await try_stop_closed_take_for_terminal(deps, std::move(*recorder->take_closed_take()), session_id);
//   if (stop.unsettled)                       // publication pending: settle it in the background
//       spawn_detached_settlement(deps, std::move(*stop.unsettled), lease, end_bus);
//
// Nothing here waits without a limit: a session task still running after
// `session_task_wait` fails the take (its audio retained as a failed capture).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <palavo/presentation/bus_rows.h>
#include <palavo/runtime/async_runtime.h>
#include <palavo/state/audio_retention.h>
#include <palavo/state/daily_archive.h>
#include <palavo/streaming/closed_take.h>
#include <palavo/take_stop/session_audio_retention.h>
#include <palavo/take_truth/take_truth.h>

namespace palavo::controller {

// The take's final text (empty: no speech), or why there is none: a
// `TerminalSealRefused`, a `CaptureStopFailure`, or another error.
using TerminalResult = std::expected<std::string, streaming::StopError>;

struct TerminalSettlementTiming {
    // The live session task's end, after which the take fails.
    std::chrono::milliseconds session_task_wait { std::chrono::seconds(120) };
    std::chrono::milliseconds presentation_drain { std::chrono::seconds(3) };
    // How often a session task that has not ended is looked at.
    std::chrono::milliseconds session_task_poll { 20 };
    // The background settlement's retry of a take whose publication is pending.
    std::chrono::milliseconds retry_interval { 250 };
    std::chrono::milliseconds retry_limit { std::chrono::seconds(120) };
};

struct TerminalSettlementDeps {
    runtime::RuntimeHandle runtime;
    RetentionTarget retention;
    TerminalSettlementTiming timing {};
};

struct ClosedTakeTerminal {
    TerminalResult result;
    take_truth::TakeTruth truth;
    // The take, handed back while its publication is not finished; none once settled.
    std::optional<streaming::ClosedTake> unsettled;
    // The take's WAV (the one a failure kept), when it has one.
    std::optional<fs::path> audio_path;
};

// Settles one closed take. `take_id` is the controller's id of the take
// (possibly with ":stopping"); the truth card is only observed when it names
// the closed take's session. REQUIRES: `deps` outlives the call (await it at once).
boost::asio::awaitable<ClosedTakeTerminal> try_stop_closed_take_for_terminal(TerminalSettlementDeps const& deps,
    streaming::ClosedTake take, std::optional<std::string> take_id);

// The take's truth card from its ledger, or an unavailable card (the reason logged).
take_truth::TakeTruth observe_take_ledger(std::optional<std::string> const& session_id, std::uint64_t capture_epoch,
    streaming::LedgerHandle const& ledger, std::optional<std::string_view> take_id);

// Blocking. A failed capture whose audio can be rebuilt gets it rebuilt and
// retained (under `lease`, protected) before the failure is returned; the
// error then names the rebuilt WAV. Any error other than a
// `CaptureStopFailure` is returned unchanged. `takes_dir` is where a rebuilt
// take goes (the data directory's "takes" when empty).
streaming::StopError recover_capture_stop_failure(RetentionTarget const& target, streaming::StopError error, std::string_view session_id,
    std::pair<std::optional<std::string>, std::uint64_t> const& identity, take_truth::TakeTruth const& truth,
    state::retention::CaptureLease* lease, streaming::TakesDir const& takes_dir = {});

// True when this caller delivers the take: a new id (":stopping" ignored) is
// stored in the slot; the same id again is false. No id is always true.
bool claim_take_delivery(std::optional<std::string>& slot, std::optional<std::string_view> session_id);

// What a refused take is archived as: its words when there are any, else no
// speech with the refusal's reason label.
state::SessionTranscriptArchive refused_take_archive(streaming::TerminalSealRefused const& refusal);

// The process-wide slot of the last refused take's archived transcript.
void store_refused_take_archive(std::string session_id, fs::path transcript);
// Takes the entry out when it belongs to `session_id`.
std::optional<fs::path> take_refused_take_archive(std::string_view session_id);

// Whether any frozen-canvas word is missing for a reason other than being
// covered, relabelled or reshaped in place ("; "-separated reasons; an empty
// reason counts as unaccounted).
bool requires_terminal_accounting(std::vector<std::string> const& word_reasons);

// How a settlement in the background ends the take: its bus end reason and
// whether "sessions/{id}.wav" exists.
using DetachedTakeEnd = std::function<void(presentation::TranscriptSessionEndReason reason, bool audio_retained)>;

// The background settlement of a closed take whose stop was preempted or whose
// publication is pending: retries, retains the audio under `lease`, then
// calls `end` once and releases the lease.
boost::asio::awaitable<void> settle_detached_take(TerminalSettlementDeps deps, streaming::ClosedTake take, std::optional<std::string> take_id,
    std::shared_ptr<state::retention::CaptureLease> lease, DetachedTakeEnd end);
// Spawns it on the runtime; the caller keeps the handle in its capture work.
runtime::RuntimeResult<runtime::Task<void>> spawn_detached_settlement(TerminalSettlementDeps deps, streaming::ClosedTake take,
    std::optional<std::string> take_id, std::shared_ptr<state::retention::CaptureLease> lease, DetachedTakeEnd end);

} // namespace palavo::controller
