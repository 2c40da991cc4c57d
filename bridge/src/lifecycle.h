// The runtime's own exports: host identity, start, shutdown, snapshot,
// transcript storage preparation and the bus path. Shutdown settles account
// sign-in, the hotkey manager and the recording controller through hooks that
// their own modules install; a step without a hook is skipped.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>

#include "frame/types.h"

namespace palavo::bridge {

namespace fs = std::filesystem;

// Set once shutdown began; every controller, also a later one, refuses captures.
inline std::atomic<bool> CAPTURE_SHUTDOWN { false };
// The capture-start gate: true while a capture start is in progress.
inline std::atomic<bool> CAPTURE_OWNER { false };

struct ShutdownHooks {
    // Step 1: take the pending provider-account sign-in out of its slot and cancel it.
    std::function<void()> cancel_account_login;
    // Step 4: stop the global hotkey manager (tap disabled, run loop stopped, worker joined).
    std::function<void()> shutdown_hotkey_manager;
    // Step 5: when a recording controller exists, the settlement to await
    // (refuse new captures, stop the current one, settle within 10 seconds).
    std::function<std::optional<boost::asio::awaitable<PlResult<void>>>()> settle_controller;
};
void set_shutdown_hooks(ShutdownHooks hooks);
// Replaces only step 1, keeping the other hooks.
void set_cancel_account_login_hook(std::function<void()> hook);
// Replaces only step 5, keeping the other hooks.
void set_settle_controller_hook(std::function<std::optional<boost::asio::awaitable<PlResult<void>>>()> hook);

// The transcript bus services the storage preparation and the startup
// compaction use: the bus path the writers use, the generations' device
// number recovery, and evidence retention when it is configured.
struct TranscriptBusServices {
    std::function<fs::path()> transcript_bus_path;
    std::function<Result<bool>(fs::path const& journal)> recover_device_number;
    std::function<Result<void>(fs::path const& bus, std::string_view reason)> compact_bus_if_enabled;
};
void set_transcript_bus_services(TranscriptBusServices services);
TranscriptBusServices transcript_bus_services();

PlResult<PlApplicationRuntimeSnapshot> start_application_runtime();
PlResult<PlApplicationRuntimeSnapshot> shutdown_application_runtime();
PlApplicationRuntimeSnapshot application_runtime_snapshot();
PlResult<void> configure_embedded_runtime(std::string const& data_directory, std::string const& keychain_service);
boost::asio::awaitable<PlResult<bool>> prepare_transcript_storage();
std::string agent_conversation_bus_path();

// Checks the bus, its generation manifest and the managed channel journals
// without following links, then recovers every journal with a manifest in
// path order. True when any recovery reported true.
Result<bool> prepare_transcript_storage_at(fs::path const& bus_path, fs::path const& bridge_home,
    std::function<Result<bool>(fs::path const&)> const& recover);

} // namespace palavo::bridge
