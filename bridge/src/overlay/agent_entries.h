// The overlay's entries onto the agent channels and the Vez consultation:
// toggling a digit's channel, archiving a closed channel's agent session,
// and the consultation's tool approval cards. None of them builds the
// controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/palavo_agent.h"
#include "config/config_records.h"
#include "frame/codec.h"
#include "frame/types.h"

namespace palavo::bridge {

// The frozen owner and the helper paths the archive action names.
struct PlAgentArchiveRequest {
    std::uint8_t channel { 0 };
    std::string provider;
    std::string provider_session_id;
    std::string lease_id;
    std::string bus;
    std::string executable;
    std::string bridge_home;
    bool release_reader { false };
    bool operator==(PlAgentArchiveRequest const&) const = default;
};

PALAVO_WIRE_RECORD(PlAgentArchiveRequest, &S::channel, &S::provider, &S::provider_session_id, &S::lease_id, &S::bus,
    &S::executable, &S::bridge_home, &S::release_reader)

// One roster row: a digit's channel and what its follower's lease claims.
struct PlChannelRosterState {
    std::string channel;
    std::string audience;
    std::optional<std::string> provider;
    std::optional<std::string> provider_session_id;
    bool open { false };
    bool loud { false };
    std::optional<std::int64_t> autoseal_deadline_unix_ms;
    std::optional<bool> follower_alive;
    std::optional<bool> frame_detected;
    std::optional<bool> terminal_detected;
    std::optional<std::string> codex_thread_url;
    std::optional<bool> codex_thread_local;
    std::optional<std::int64_t> unread_since_unix_ms;
    bool operator==(PlChannelRosterState const&) const = default;
};

PALAVO_WIRE_RECORD(PlChannelRosterState, &S::channel, &S::audience, &S::provider, &S::provider_session_id, &S::open, &S::loud,
    &S::autoseal_deadline_unix_ms, &S::follower_alive, &S::frame_detected, &S::terminal_detected, &S::codex_thread_url,
    &S::codex_thread_local, &S::unread_since_unix_ms)

// One retained source instruction of the consultation, read-only: image
// bytes and provider options stay in the journal.
struct PlMaxRetainedInput {
    std::string turn_id;
    std::vector<std::string> text_blocks;
    std::uint64_t image_count { 0 };
    std::string provider_name;
    bool operator==(PlMaxRetainedInput const&) const = default;
};

// What the selected consultation retains; pending names possibly executed work.
struct PlMaxConsultationSnapshot {
    std::string consultation_id;
    std::optional<std::string> pending_turn_id;
    std::vector<PlMaxRetainedInput> retained_inputs;
    bool operator==(PlMaxConsultationSnapshot const&) const = default;
};

PALAVO_WIRE_RECORD(PlMaxRetainedInput, &S::turn_id, &S::text_blocks, &S::image_count, &S::provider_name)
PALAVO_WIRE_RECORD(PlMaxConsultationSnapshot, &S::consultation_id, &S::pending_turn_id, &S::retained_inputs)

// How the consultation's owner was prepared; `Disabled` below the "max" level.
enum class PlMaxPreparation : std::uint8_t { Disabled, StoredChain, ReplayOnly };

PALAVO_PLAIN_ENUM(PlMaxPreparation, 3)

} // namespace palavo::bridge

namespace palavo::bridge::overlay {

// The selected consultation's retained inputs, read from the thread store
// alone: no controller, microphone or provider is opened.
PlResult<std::optional<PlMaxConsultationSnapshot>> inspect_selected_max_consultation();

// Every bound digit with its follower's claims; empty without a controller.
boost::asio::awaitable<PlResult<std::vector<PlChannelRosterState>>> channel_roster_snapshot();
// The edited assistive transcript (the take's contexts emptied, its bucket
// archived) or a transcript reopened from history, to the agent on the
// assistive lane; false for blank text or a turn that did not complete.
boost::asio::awaitable<PlResult<bool>> send_assistive_transcript(std::string text);
boost::asio::awaitable<PlResult<bool>> send_archived_transcript(std::string text);

// A fresh consultation selected once the current one is idle; its id.
boost::asio::awaitable<PlResult<std::string>> begin_new_max_consultation();
// Builds the controller when needed; "Vez preparation failed: ..." with the whole chain.
boost::asio::awaitable<PlResult<PlMaxPreparation>> prepare_max_consultation();

boost::asio::awaitable<PlResult<void>> toggle_agent_channel(std::uint8_t digit);
boost::asio::awaitable<PlResult<std::string>> archive_agent_channel(PlAgentArchiveRequest request);
// Empty without a controller or a consultation.
std::vector<PlToolApprovalRequest> pending_max_tool_approvals();
// True only when a pending card of the current consultation matched the
// whole identity; false without a controller.
bool resolve_max_tool_approval(std::string const& session_id, std::string const& thread_id, std::string const& call_id, bool approved,
    bool remember);

} // namespace palavo::bridge::overlay
