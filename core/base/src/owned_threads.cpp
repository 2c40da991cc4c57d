#include <palavo/base/owned_threads.h>

#include <palavo/base/thread.h>

#include <cstdlib>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

namespace palavo {

struct OwnedThreads::Entry {
    OwnedThreads* set;
    std::thread thread;
    std::function<void()> stop;
    bool finished { false };
    bool taken { false }; // whoever takes the entry out of the set joins it
    bool has_handle { true };
};

// Every set, for the exit handlers and for fork.
struct OwnedThreadsRegistry {
    std::mutex mutex;
    std::vector<OwnedThreads*> all;
    // Sets whose exit handler has not run yet, the latest last: handlers run
    // in the reverse order of their registration, so each closes the last.
    std::vector<OwnedThreads*> pending_close;
    // A forked child's entries of its parent's threads (never joined there).
    std::list<std::shared_ptr<OwnedThreads::Entry>> forgotten;

    static OwnedThreadsRegistry& instance()
    {
        static auto* registry = new OwnedThreadsRegistry;
        return *registry;
    }

    OwnedThreadsRegistry()
    {
        ::pthread_atfork(
            [] {
                auto& self = instance();
                self.mutex.lock();
                for (auto* set : self.all)
                    set->m_mutex.lock();
            },
            [] {
                auto& self = instance();
                for (auto* set : self.all)
                    set->m_mutex.unlock();
                self.mutex.unlock();
            },
            [] {
                auto& self = instance();
                for (auto* set : self.all) {
                    for (auto& entry : set->m_entries) {
                        entry->finished = true;
                        entry->taken = true;
                    }
                    self.forgotten.splice(self.forgotten.end(), set->m_entries);
                    set->m_mutex.unlock();
                }
                self.mutex.unlock();
            });
    }
};

OwnedThreads& OwnedThreads::make()
{
    auto& registry = OwnedThreadsRegistry::instance();
    auto* set = new OwnedThreads;
    {
        std::lock_guard lock(registry.mutex);
        registry.all.push_back(set);
        registry.pending_close.push_back(set);
    }
    std::atexit([] {
        auto& registry = OwnedThreadsRegistry::instance();
        OwnedThreads* set = nullptr;
        {
            std::lock_guard lock(registry.mutex);
            if (registry.pending_close.empty())
                return;
            set = registry.pending_close.back();
            registry.pending_close.pop_back();
        }
        set->close();
    });
    return *set;
}

Result<OwnedThreads::Handle> OwnedThreads::start(std::string name, std::function<void()> body, std::function<void()> stop)
{
    std::list<std::shared_ptr<Entry>> done;
    Result<Handle> started = err(ErrorKind::unavailable, "the process is ending");
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            auto next = std::next(it);
            if ((*it)->finished) {
                (*it)->taken = true;
                (*it)->stop = nullptr;
                done.splice(done.end(), m_entries, it);
            }
            it = next;
        }
        if (!m_closed) {
            auto entry = std::make_shared<Entry>(Entry { this, {}, std::move(stop) });
            try {
                // The body starts once the entry holds its thread: both under this lock.
                entry->thread = std::thread([entry, name, body = std::move(body)]() mutable {
                    set_current_thread_name(name);
                    body();
                    // What the body holds goes before the thread may let itself go.
                    body = nullptr;
                    std::lock_guard finished(entry->set->m_mutex);
                    entry->finished = true;
                    entry->set->m_finished.notify_all();
                    // Nobody will wait for this thread: it leaves the set and lets itself go.
                    if (!entry->has_handle && !entry->taken) {
                        entry->taken = true;
                        entry->stop = nullptr;
                        entry->set->m_entries.remove(entry);
                        entry->thread.detach();
                    }
                });
                // Named before anyone can look for it by its name.
                ::pthread_setname_np(entry->thread.native_handle(), name.substr(0, 15).c_str());
                m_entries.push_back(entry);
                started = Handle(std::move(entry));
            } catch (std::system_error const& error) {
                started = err(ErrorKind::unavailable, "{}", error.what());
            }
        }
    }
    for (auto& entry : done)
        entry->thread.join();
    return started;
}

OwnedThreads::Handle::Handle(std::shared_ptr<Entry> entry)
    : m_entry(std::move(entry))
{
}

OwnedThreads::Handle& OwnedThreads::Handle::operator=(Handle&& other) noexcept
{
    if (this != &other) {
        release();
        m_entry = std::move(other.m_entry);
    }
    return *this;
}

OwnedThreads::Handle::~Handle() { release(); }

void OwnedThreads::Handle::release()
{
    if (!m_entry)
        return;
    auto entry = std::move(m_entry);
    {
        std::lock_guard lock(entry->set->m_mutex);
        entry->has_handle = false;
        if (!entry->finished || entry->taken)
            return; // a running thread lets itself go when it ends
        entry->taken = true;
        entry->stop = nullptr;
        entry->set->m_entries.remove(entry);
    }
    entry->thread.join();
}

void OwnedThreads::Handle::join()
{
    auto* set = m_entry->set;
    {
        std::unique_lock lock(set->m_mutex);
        set->m_finished.wait(lock, [&] { return m_entry->finished; });
        if (m_entry->taken)
            return;
        m_entry->taken = true;
        m_entry->stop = nullptr;
        set->m_entries.remove(m_entry);
    }
    m_entry->thread.join();
}

void OwnedThreads::close()
{
    std::list<std::shared_ptr<Entry>> entries;
    {
        // Under the lock no handle's wait can return, so whatever a stop
        // touches is still there (its owner waits before letting it go).
        std::lock_guard lock(m_mutex);
        m_closed = true;
        for (auto& entry : m_entries) {
            entry->taken = true;
            if (!entry->finished && entry->stop)
                entry->stop();
            entry->stop = nullptr;
        }
        entries.swap(m_entries);
    }
    for (auto& entry : entries) {
        // A body that ends the process itself cannot wait for its own thread.
        if (entry->thread.get_id() == std::this_thread::get_id())
            entry->thread.detach();
        else
            entry->thread.join();
    }
}

} // namespace palavo
