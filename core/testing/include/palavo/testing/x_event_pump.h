// Small X clients that a test or bench runs beside the desktop (a paste
// target, a clipboard owner), each on a connection and a thread of its own.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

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

// A connection to the test's display with one unmapped window of this size.
// What the client serves runs on its thread until the client ends; a client
// whose thread uses members of its own calls `stop()` first in its destructor.
class XClient {
public:
    XClient(unsigned width, unsigned height)
        : m_display(XOpenDisplay(nullptr))
    {
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, width, height, 0, 0, 0);
    }
    ~XClient()
    {
        stop();
        XCloseDisplay(m_display);
    }
    XClient(XClient const&) = delete;
    XClient& operator=(XClient const&) = delete;

protected:
    template<typename Serve>
    void start(Serve serve)
    {
        m_thread = std::thread(std::move(serve));
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    Display* m_display;
    Window m_window;
    std::atomic<bool> m_stop { false };

private:
    std::thread m_thread;
};

} // namespace palavo::testing
