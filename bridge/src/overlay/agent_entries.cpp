/*
 * Translates between the shell's Pl records and the controller library for agent channels and the
 * Vez consultation. Transcript delivery and consultation preparation go through
 * ensure_shared_controller and pass its error on unchanged. The other controller-backed entries
 * use current_controller, where a null pointer becomes an error, an empty list or false, depending
 * on the entry. Library errors are flattened to text and wrapped as recording errors before they
 * leave. Reading the selected consultation uses a ThreadDeliveryGateway and no controller.
 */
#include "overlay/agent_entries.h"

#include <palavo/agent/thread_delivery.h>
#include <palavo/agent_channel/roster.h>
#include <palavo/base/time.h>
#include <palavo/controller/agent_archive_helper.h>
#include <palavo/controller/assistive_lane.h>
#include <palavo/controller/overlay_actions.h>
#include <palavo/controller/vez_control.h>

#include "hotkeys/slots.h"
#include "overlay/overlay_ops.h"

namespace palavo::bridge::overlay {

namespace {

PlError recording(std::string text) { return PlError::recording(std::move(text)); }

// A time before the epoch is no time the shell can show.
std::optional<std::int64_t> unix_ms_of(std::optional<SystemTime> time)
{
    if (!time)
        return std::nullopt;
    auto ms = unix_ms(*time);
    // The epoch itself, 0, passes; -1 and below look to the shell like a missing time.
    if (ms < 0)
        return std::nullopt;
    return ms;
}

// The record is filled by position, so this order must follow the field order of
// PlChannelRosterState. The three detection flags sit side by side with the same role in the list,
// so a swap among them could compile and mislabel a row.
PlChannelRosterState to_pl(agent_channel::ChannelHudState row)
{
    return PlChannelRosterState { std::move(row.channel), std::move(row.audience), std::move(row.provider),
        std::move(row.provider_session_id), row.open, row.loud, unix_ms_of(row.autoseal_deadline), row.follower_alive, row.frame_detected,
        row.terminal_detected, std::move(row.thread_link), row.thread_is_local, unix_ms_of(row.unread_since) };
}

using Delivery = boost::asio::awaitable<bool> (*)(std::shared_ptr<controller::RecordingController>, std::shared_ptr<controller::AssistiveLane>,
    std::string);

// Shared body of both transcript sends; the function pointer is the only thing that differs
// between them. Text is taken by value so it lives in the coroutine frame while the controller is
// being obtained. A false from the delivery is a successful answer, separate from the error
// returned when there is no controller.
boost::asio::awaitable<PlResult<bool>> deliver(Delivery delivery, std::string text)
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(std::move(controller.error()));
    auto lane = controller::shared_assistive_lane();
    co_return co_await delivery(std::move(*controller), std::move(lane), std::move(text));
}

// Reduces an input to what the overlay shows: text blocks keep their order, images are only
// counted, and other block kinds are left out. Text, image, text gives two text_blocks and an
// image_count of 1.
PlMaxRetainedInput to_pl(agent::ConsultationInputSnapshot input)
{
    PlMaxRetainedInput out { std::move(input.turn_id), {}, 0, std::move(input.provider_name) };
    for (auto& block : input.input.content) {
        if (auto* text = std::get_if<agent::content_block::Text>(&block.value))
            out.text_blocks.push_back(std::move(text->text));
        else if (std::holds_alternative<agent::content_block::Image>(block.value) || std::holds_alternative<agent::ImageAsset>(block.value))
            ++out.image_count;
    }
    return out;
}

} // namespace

// Has three outcomes: an error when the gateway or the read fails, an empty optional when nothing
// is selected, and a filled snapshot otherwise.
PlResult<std::optional<PlMaxConsultationSnapshot>> inspect_selected_max_consultation()
{
    auto gateway = agent::ThreadDeliveryGateway::create();
    if (!gateway)
        return std::unexpected(recording(gateway.error().to_string()));
    auto snapshot = gateway->inspect_selected_max_consultation();
    if (!snapshot)
        return std::unexpected(recording(snapshot.error().to_string()));
    // The outer result has succeeded here, so the inner optional is tested separately; no
    // selection must not reach the shell as a failure.
    if (!*snapshot)
        return std::optional<PlMaxConsultationSnapshot> {};
    PlMaxConsultationSnapshot out { std::move((*snapshot)->consultation_id), std::move((*snapshot)->pending), {} };
    for (auto& input : (*snapshot)->inputs)
        out.retained_inputs.push_back(to_pl(std::move(input)));
    return out;
}

boost::asio::awaitable<PlResult<std::vector<PlChannelRosterState>>> channel_roster_snapshot()
{
    std::vector<PlChannelRosterState> out;
    auto controller = current_controller();
    if (!controller)
        co_return out;
    // The loop owns the awaited rows, so the strings of each one can be moved into its record.
    for (auto& row : co_await agent_channel::channel_roster_states(std::move(controller)))
        out.push_back(to_pl(std::move(row)));
    co_return out;
}

boost::asio::awaitable<PlResult<bool>> send_assistive_transcript(std::string text)
{
    // Not a coroutine itself: it hands back the awaitable of deliver, which already owns the text.
    return deliver(&controller::deliver_pending_assistive_transcript_with, std::move(text));
}

boost::asio::awaitable<PlResult<bool>> send_archived_transcript(std::string text)
{
    return deliver(&controller::deliver_archived_transcript_to_agent_with, std::move(text));
}

boost::asio::awaitable<PlResult<void>> toggle_agent_channel(std::uint8_t digit)
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("channel toggle unavailable: recording controller not started yet"));
    // The ctrl+digit shortcut's own entry, so a roster click and the
    // shortcut can never disagree about a digit.
    auto toggled = co_await controller_extensions().toggle_agent_channel(controller, digit);
    if (!toggled)
        co_return std::unexpected(recording(toggled.error().error.to_string()));
    co_return PlResult<void> {};
}

// Returns the receipt text of the archive helper. The request is owned by this coroutine, so its
// strings can be moved into the library's request while the caller's copy stays untouched.
boost::asio::awaitable<PlResult<std::string>> archive_agent_channel(PlAgentArchiveRequest request)
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("agent archive unavailable: recording controller not started yet"));
    // Filled by position, with the channel first and release_reader last; the strings between them
    // must keep this order, since swapped strings would still compile.
    controller::AgentArchiveRequest frozen { request.channel, std::move(request.provider), std::move(request.provider_session_id),
        std::move(request.lease_id), std::move(request.bus), std::move(request.executable), std::move(request.bridge_home),
        request.release_reader };
    controller::AgentArchiveDeps deps;
    auto receipt = co_await controller::archive_agent_channel(controller, std::move(frozen), std::move(deps));
    if (!receipt)
        co_return std::unexpected(recording(receipt.error().to_string()));
    co_return std::move(*receipt);
}

boost::asio::awaitable<PlResult<std::string>> begin_new_max_consultation()
{
    auto controller = current_controller();
    if (!controller)
        co_return std::unexpected(recording("no recording controller for Vez consultation reset"));
    // The controller decides whether a new consultation may begin; its refusal comes back as an
    // error and the success value is the string handed to the shell.
    auto fresh = co_await controller::begin_new_max_consultation(std::move(controller));
    if (!fresh)
        co_return std::unexpected(recording(fresh.error().to_string()));
    co_return std::move(*fresh);
}

boost::asio::awaitable<PlResult<PlMaxPreparation>> prepare_max_consultation()
{
    auto controller = co_await ensure_shared_controller();
    if (!controller)
        co_return std::unexpected(std::move(controller.error()));
    auto prepared = co_await controller::prepare_max_consultation(std::move(*controller));
    if (!prepared)
        co_return std::unexpected(recording(prepared.error().to_string()));
    // A successful preparation can still hold no value, which is reported as Disabled and not as
    // an error.
    if (!*prepared)
        co_return PlMaxPreparation::Disabled;
    // The first dereference opens the result and the second the optional. Anything other than
    // StoredChain is reported as ReplayOnly, so a new library value would land there too.
    co_return **prepared == agent::ConsultationPreparation::StoredChain ? PlMaxPreparation::StoredChain : PlMaxPreparation::ReplayOnly;
}

// Answers at once, without a coroutine; the export wraps it to fit the task interface.
std::vector<PlToolApprovalRequest> pending_max_tool_approvals()
{
    std::vector<PlToolApprovalRequest> out;
    auto controller = current_controller();
    if (!controller)
        return out;
    for (auto const& request : controller::pending_max_tool_approvals(*controller))
        out.push_back(PlToolApprovalRequest::from(request));
    return out;
}

bool resolve_max_tool_approval(std::string const& session_id, std::string const& thread_id, std::string const& call_id, bool approved,
    bool remember)
{
    auto controller = current_controller();
    if (!controller)
        return false;
    // The three ids go on together with both choices, and the controller's answer is returned as
    // is. A false can therefore also mean that there was no controller.
    return controller::resolve_max_tool_approval(*controller, session_id, thread_id, call_id, approved, remember);
}

} // namespace palavo::bridge::overlay
