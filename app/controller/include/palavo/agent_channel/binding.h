// Which outside agent a channel digit reaches. Outside agents publish it in
// the audience binding file of the agent-bridge home and prove they are alive
// with lease files beside it; this reads both (never writes them), resolves a
// digit to its target, and computes the recipients a channel take records on
// its bus when it opens: the agent sessions bound and alive at that moment.
//
//   auto target = resolve_digit(3, binding_path());          // a ChannelTarget or a refusal
//   auto recipients = frozen_channel_recipients(3, binding_path(), transcript_bus_path());
//
// Everything here is another program's file: reads are bounded, never follow
// a final link and never block on a FIFO; a bus an entry names is used only
// when it is the main transcript bus or one of the user's channel buses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/time.h>
#include <palavo/presentation/agent_ack.h>

namespace palavo::agent_channel {

namespace fs = std::filesystem;

using presentation::agent_ack::binding_file_name;
using presentation::agent_ack::binding_schema;
inline constexpr std::string_view broadcast_policy_schema = "palavo.broadcast-policy.v1";
// The binding is a few hundred bytes; a larger one is refused unread.
inline constexpr std::uint64_t binding_read_limit = std::uint64_t { 1 } << 20;
inline constexpr std::uint64_t lease_read_limit = std::uint64_t { 16 } << 20;
inline constexpr std::uint64_t policy_read_limit = std::uint64_t { 64 } << 10;
// A lease whose heartbeat is older than this (seconds) is not live.
inline constexpr double lease_max_age = 120.0;

struct BindingEntry {
    std::string audience;
    std::string provider;
    std::string provider_session_id;
    std::optional<fs::path> bus; // trimmed; a blank value is absent
};

struct BindingFile {
    std::string schema;
    std::map<std::string, BindingEntry> bindings; // in key order
};

struct ChannelTarget {
    std::string audience;
    std::optional<std::string> provider;
    std::optional<std::string> provider_session_id;
    std::optional<fs::path> bus;
    bool operator==(ChannelTarget const&) const = default;
};

// Why a channel cannot open.
struct ChannelOpenRefusal {
    struct InvalidDigit {
        bool operator==(InvalidDigit const&) const = default;
    };
    struct BindingMissing {
        fs::path path;
        bool operator==(BindingMissing const&) const = default;
    };
    struct BindingMalformed {
        fs::path path;
        std::string detail;
        bool operator==(BindingMalformed const&) const = default;
    };
    struct DigitUnbound {
        std::uint8_t digit { 0 };
        bool operator==(DigitUnbound const&) const = default;
    };
    std::variant<InvalidDigit, BindingMissing, BindingMalformed, DigitUnbound> value;

    // The fixed text the user and the log see.
    std::string text() const;
    bool operator==(ChannelOpenRefusal const&) const = default;
};

// An error of the channel operations that still knows the refusal it came
// from, so the toggle can choose its feedback by type.
struct ChannelError {
    Error error;
    std::optional<ChannelOpenRefusal> refusal;
};
ChannelError refusal(ChannelOpenRefusal refusal);
ChannelError channel_error(Error error);

// "<bridge home>/qm.agent-audience-binding.v1.json".
fs::path binding_path();
fs::path binding_path(fs::path const& bridge_home);

// Missing file: BindingMissing; anything else that is not a well-formed
// binding (an I/O error, a file over 1 MiB, bad or duplicated JSON, a missing
// field, another schema): BindingMalformed with the reason.
std::expected<BindingFile, ChannelOpenRefusal> load_binding(fs::path const& path);

// Digit 0 is the broadcast target ("*") and reads no file.
std::expected<ChannelTarget, ChannelOpenRefusal> resolve_digit(std::uint32_t digit, fs::path const& path);

// The first 32 hex digits of SHA-256(provider lower-cased and trimmed, 0,
// session trimmed).
std::string lease_id_of(std::string_view provider, std::string_view provider_session_id);
// The first 24 hex digits of SHA-256(provider, 0, session, 0, bus path text).
std::string policy_id_of(std::string_view provider, std::string_view provider_session_id, fs::path const& bus);

// One recipient of a channel take, serialised with sorted keys.
struct Recipient {
    std::string channel;
    std::string audience;
    std::string provider;
    std::string provider_session_id;
    std::string lease_id;
    std::string bus;
    bool operator==(Recipient const&) const = default;
};
std::string recipients_json(std::vector<Recipient> const& recipients);

// The live bound sessions for `digit` (all digits for 0, each session once,
// those whose broadcast policy says "off" left out of a broadcast). Never
// fails: whatever cannot be read only removes recipients. `now` is the wall
// clock the lease heartbeats are measured against.
std::vector<Recipient> frozen_channel_recipients(std::uint8_t digit, fs::path const& binding, fs::path const& default_bus,
    SystemTime now = std::chrono::system_clock::now());

} // namespace palavo::agent_channel
