#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

std::string_view as_str(CaptureTurnIntent intent)
{
    switch (intent) {
    case CaptureTurnIntent::HandsFree:
        return "hands_free";
    case CaptureTurnIntent::SingleTurn:
        return "single_turn";
    case CaptureTurnIntent::AgentChannel:
        return "agent_channel";
    }
    return "agent_channel";
}

std::pair<RecorderLifecycleHandle, RecorderLifecycleReceiver> recorder_lifecycle_channel()
{
    auto [sender, receiver] = make_channel<RecorderLifecycleEvent>();
    return { RecorderLifecycleHandle(std::move(sender)), std::move(receiver) };
}

} // namespace palavo::streaming
