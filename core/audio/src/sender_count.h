// The count a channel's state keeps of its senders (see counted_sender.h),
// under the state's lock: the last sender gone wakes the reader.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace palavo::audio::detail {

struct SenderCount {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t senders { 0 };

    void add_sender()
    {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void remove_sender()
    {
        std::lock_guard lock(mutex);
        if (--senders == 0)
            changed.notify_all();
    }
};

} // namespace palavo::audio::detail
