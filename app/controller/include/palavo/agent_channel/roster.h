// The roster of agent channels the overlay popover lists: one row per open
// channel, the broadcast row, and a closed row for every other bound digit,
// each with what the lease files say about its agent's follower (alive,
// which panes it names, its thread, since when deliveries wait unread).
// Display-only: building it reads files and the channel table, and changes
// nothing.
//
//   auto rows = co_await channel_roster_states(controller);     // sorted by channel
//
// The open rows alone (the HUD) come from `channel_hud_states` under the table lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <palavo/agent_channel/channels.h>
#include <palavo/base/time.h>

namespace palavo::agent_channel {

namespace fs = std::filesystem;

// A follower lease older than this (seconds) makes no claim.
inline constexpr double roster_freshness_secs = 120.0;

struct ChannelHudState {
    std::string channel;  // "0" to "9"
    std::string audience; // "*" for the broadcast row
    std::string label;    // `channel_open_label` of an open row, else empty
    std::optional<std::string> provider;
    std::optional<std::string> provider_session_id;
    std::optional<std::string> thread_link;
    SystemTime opened_at {}; // open rows
    std::optional<SystemTime> autoseal_deadline;
    std::optional<SystemTime> unread_since;
    std::uint64_t autoseal_secs { 0 };
    std::uint32_t utterance_silence_ms { 0 };
    bool open { false };
    bool loud { false };
    bool capture_dropped { false };
    std::optional<bool> follower_alive;
    std::optional<bool> frame_detected;
    std::optional<bool> terminal_detected;
    // Whether the agent application's local store holds the linked thread.
    std::optional<bool> thread_is_local;
    bool operator==(ChannelHudState const&) const = default;
};

// One open row per channel, ascending digit, without follower claims. The
// caller holds the table lock; each speech clock is locked while its
// deadline is read.
std::vector<ChannelHudState> channel_hud_states(std::map<std::uint8_t, OpenAgentChannel> const& open, std::uint64_t autoseal_secs,
    bool capture_dropped);

// The deep link the agent application opens for one of its threads.
std::string thread_link_of(std::string_view thread_id);

// What the roster reads besides the table; `roster_sources` gives the process's.
struct RosterSources {
    fs::path bridge_home;
    SystemTime now;
    std::uint64_t autoseal_secs { 0 };
    bool capture_dropped { false };
};
// The controller's bridge home and clock, `channel_autoseal_secs` and
// `channel_capture_should_drop`.
RosterSources roster_sources(RecordingController& controller);

// The whole roster, sorted by channel text. Waits for the table lock (a
// channel being opened holds it until it is in). Never fails: an unreadable
// binding leaves out the closed rows, unreadable leases leave out claims.
boost::asio::awaitable<std::vector<ChannelHudState>> channel_roster_states_at(ChannelTable& table, RosterSources sources);
boost::asio::awaitable<std::vector<ChannelHudState>> channel_roster_states(std::shared_ptr<RecordingController> controller);

} // namespace palavo::agent_channel
