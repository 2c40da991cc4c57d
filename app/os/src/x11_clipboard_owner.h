// The thread "x11-clipboard": owns CLIPBOARD while the system's content is on
// it and serves every conversion other applications ask for (TARGETS,
// UTF8_STRING, STRING, TEXT, text/plain;charset=utf-8, image/png), large
// content incrementally (INCR); counts every change of owner (XFixes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <palavo/base/error.h>
#include <palavo/os/desktop.h>

namespace palavo::os::x11 {

class ClipboardOwner {
public:
    // Connects and starts the thread; none without a display.
    static std::unique_ptr<ClipboardOwner> start();
    ~ClipboardOwner();

    // Takes the clipboard with this content (empty: no owner at all); returns
    // once the server names the new owner.
    Result<void> publish(ClipboardContent content);
    // The content while this process still owns the clipboard; `owner` is the
    // clipboard's owner window as another connection sees it.
    std::optional<ClipboardContent> content_if_owner(unsigned long owner) const;
    std::optional<std::int64_t> change_count() const;
    // Gives content this process owns to the session's clipboard manager
    // (SAVE_TARGETS), so that it outlives the process: true once the manager
    // took it, false when none runs, nothing is owned or it did not answer in
    // time. The destructor does the same.
    bool hand_to_manager();
    // False once the connection to the server was lost.
    bool alive() const;

    struct Impl;

private:
    explicit ClipboardOwner(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace palavo::os::x11
