/*
 * Turns agent messages into thread messages in the same order, setting the timestamp to `at` for
 * those that carry none.
 */
#include <palavo/controller/delivery_input.h>

namespace palavo::controller {

std::vector<agent::ThreadMessage> runtime_delivery_input(std::span<agent::Message const> messages, SystemTime at)
{
    std::vector<agent::ThreadMessage> stored;
    stored.reserve(messages.size());
    for (auto const& message : messages) {
        auto& entry = stored.emplace_back(agent::ThreadMessage::from_message(message));
        if (!message.timestamp)
            entry.timestamp = at;
    }
    return stored;
}

} // namespace palavo::controller
