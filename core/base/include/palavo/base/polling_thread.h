#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

namespace palavo {

// A named thread that runs `tick` once every `period` until it is destroyed,
// which stops it and waits for it. Made a function-local static after what
// `tick` uses exists, it is destroyed at exit before those are, so no tick
// runs into the process's teardown. A forked child, which has no such thread,
// only lets go of it.
class PollingThread {
public:
    // Throws std::system_error when no thread can be had.
    PollingThread(std::string name, std::chrono::milliseconds period, std::function<void()> tick);
    ~PollingThread();
    PollingThread(PollingThread const&) = delete;
    PollingThread& operator=(PollingThread const&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop { false };
    bool m_named { false };
    pid_t m_owner;
    std::thread m_thread;
};

} // namespace palavo
