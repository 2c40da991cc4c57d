// `palavo bus withdraw-queued-message`: one WebSocket exchange with the
// Codex application server over its Unix socket that deletes one queued
// submission of a thread, once its delivery has been read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/base/error.h>
#include <palavo/cli/command.h>

namespace palavo::runtime {
class Runtime;
}

namespace palavo::cli {

inline constexpr std::size_t native_queue_message_limit = std::size_t(1) << 20;

// One of the four text forms of a UUID: 32 hex digits, the hyphenated form,
// that form in braces, or behind "urn:uuid:".
bool valid_uuid_text(std::string_view text);

// Connect, handshake and both exchanges within `limit`; the server's
// `deleted`. The identifiers go out exactly as given.
boost::asio::awaitable<Result<bool>> withdraw_queued_message(WithdrawQueuedMessage args, std::chrono::steady_clock::duration limit);

// Runs the exchange (10 s) on `runtime` and prints {"deleted":…}.
Result<void> run_withdraw(WithdrawQueuedMessage const& args, runtime::Runtime& runtime);

} // namespace palavo::cli
