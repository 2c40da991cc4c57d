/*
 * Turns a capture intent into its text and builds the lifecycle channel, whose two ends share one
 * queue.
 */
#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

std::string_view as_str(CaptureTurnIntent intent)
{
    auto const index = std::size_t(intent);
    // An intent cast from 7 gives index 2, "agent_channel".
    return capture_turn_intent_names[index < capture_turn_intent_names.size() ? index : capture_turn_intent_names.size() - 1];
}

std::pair<RecorderLifecycleHandle, RecorderLifecycleReceiver> recorder_lifecycle_channel()
{
    auto [sender, receiver] = make_channel<RecorderLifecycleEvent>();
    return { RecorderLifecycleHandle(std::move(sender)), std::move(receiver) };
}

} // namespace palavo::streaming
