// The messages of an agent delivery in the form the thread store keeps.
// (A header of its own: the stored form carries JSON values.)
#pragma once

#include <span>
#include <vector>

#include <palavo/agent/message.h>
#include <palavo/agent/message_json.h>
#include <palavo/base/time.h>

namespace palavo::controller {

// Each message in its stored form; one without a timestamp is stamped with
// the delivery's time `at`.
std::vector<agent::ThreadMessage> runtime_delivery_input(std::span<agent::Message const> messages, SystemTime at);

} // namespace palavo::controller
