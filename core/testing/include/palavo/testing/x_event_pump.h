// The event loop of a small X client that a test or bench runs beside the
// desktop (a paste target, a clipboard owner).
#pragma once

#include <atomic>

#include <X11/Xlib.h>
#include <poll.h>

namespace palavo::testing {

// Until `stop`: every pending event of `display` to `handle`, then a wait of
// at most 20 ms for the next, so a stop is seen within that.
template<typename Handle>
void pump_x_events(Display* display, std::atomic<bool> const& stop, Handle const& handle)
{
    while (!stop) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
        pollfd ready { ConnectionNumber(display), POLLIN, 0 };
        ::poll(&ready, 1, 20);
    }
}

} // namespace palavo::testing
