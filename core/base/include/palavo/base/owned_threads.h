// Threads the library starts for work that may still run when the process
// ends (a sound, a take's writer, a watcher): each is owned by a set that,
// at exit, asks every one still running to stop and joins it, so none meets
// the teardown of what it uses.
//
//   OwnedThreads& sound_threads()
//   {
//       audio::speech_duck();                          // what the threads use, made first
//       static auto& threads = OwnedThreads::make();   // so it is closed before that goes
//       return threads;
//   }
//   auto started = sound_threads().start("system-sound", body, [stop] { stop->request_stop(); });
//
// A finished thread is joined by its handle, lets itself go when it has none,
// or is joined by the next start or at exit.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <palavo/base/error.h>

namespace palavo {

class OwnedThreads {
public:
    struct Entry;

    // Lets its owner wait for one thread. Dropping it leaves the thread to
    // the set; a thread with no handle left lets itself go when it ends.
    class Handle {
    public:
        explicit Handle(std::shared_ptr<Entry> entry);
        Handle(Handle&& other) noexcept = default;
        Handle& operator=(Handle&& other) noexcept;
        Handle(Handle const&) = delete;
        Handle& operator=(Handle const&) = delete;
        ~Handle();

        // Returns once the thread's body has returned (at once in a forked
        // child, which has none of its parent's threads).
        void join();

    private:
        void release();
        std::shared_ptr<Entry> m_entry;
    };

    // A set that lives as long as the process. It is closed by an exit
    // handler registered by this call, which runs before the destructor of
    // every static made before the call: make what the threads use first.
    static OwnedThreads& make();

    // Runs `body` on a new thread named `name` (named before this returns).
    // `stop` asks a running body to return soon: the set calls it at most
    // once, at exit, under its lock and only before the body is seen to have
    // returned, so it must not block, and what it touches must last until
    // the handle's wait returns (without a handle: what it holds itself).
    // Fails "the process is ending" once the set is closed, or with the
    // system's error when no thread can be had.
    Result<Handle> start(std::string name, std::function<void()> body, std::function<void()> stop);

    // No thread starts any more; every running one is asked to stop, and
    // every one is joined.
    void close();

    OwnedThreads(OwnedThreads const&) = delete;
    OwnedThreads& operator=(OwnedThreads const&) = delete;

private:
    friend struct OwnedThreadsRegistry;
    OwnedThreads() = default;
    ~OwnedThreads() = default; // never: a late start finds the set closed, not gone

    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::list<std::shared_ptr<Entry>> m_entries;
    bool m_closed { false };
};

} // namespace palavo
