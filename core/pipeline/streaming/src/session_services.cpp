/*
 * Creates the recorder lifecycle channel, wrapping the sending end in a handle and returning the
 * receiver as is.
 */
#include <palavo/streaming/session_services.h>

namespace palavo::streaming {

std::pair<RecorderLifecycleHandle, RecorderLifecycleReceiver> recorder_lifecycle_channel()
{
    auto [sender, receiver] = make_channel<RecorderLifecycleEvent>();
    return { RecorderLifecycleHandle(std::move(sender)), std::move(receiver) };
}

} // namespace palavo::streaming
