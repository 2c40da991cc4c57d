// Pieces of the typed agent turns of `PalavoAgent`: the composer attachment
// check, the registry of running turns through which the shell cancels one,
// the composer's durable turn ids and the composer send log line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/agent_session.h>

#include "frame/frame.h"

namespace palavo::bridge {

inline constexpr std::size_t max_composer_attachments = 16;
inline constexpr std::size_t composer_attachment_bytes = 8u << 20;

// All or nothing: every path loads as an image of at most 8 MiB, in order, or
// the turn is refused with the text the shell shows. No attachments always pass.
PlResult<std::vector<agent::ImageAttachment>> validate_composer_attachments(std::vector<std::string> const& paths,
    bool vision_capable);

// "composer:{ns since the epoch}:{process-wide counter}".
std::string next_max_composer_turn_id();

// "enter", "button" or "programmatic" when the origin is exactly that word,
// else "unknown".
std::string_view composer_origin(std::string_view origin);
// "agent_send origin={} chars={} thread={} recording_active={}"; no message text.
std::string composer_send_line(std::string_view origin, std::uint64_t chars, std::string_view thread_id, bool recording_active);
void record_composer_send(std::string_view origin, std::uint64_t chars, std::string_view thread_id, bool recording_active);

// The running turn tasks per thread. The lock is held only for map updates.
class TurnRegistry : public std::enable_shared_from_this<TurnRegistry> {
public:
    using Abort = std::function<void()>;

    // Held by the driver for the life of one turn: dropping it aborts the
    // task (nothing for a finished one) and removes its entry.
    class Guard {
    public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&&) = delete;
        Guard(Guard const&) = delete;
        ~Guard();
        std::uint64_t id() const { return m_id; }

    private:
        friend class TurnRegistry;
        Guard(std::shared_ptr<TurnRegistry> registry, std::string thread_id, Abort abort, std::uint64_t id);
        std::shared_ptr<TurnRegistry> m_registry;
        std::string m_thread_id;
        Abort m_abort;
        std::uint64_t m_id;
    };

    Guard register_turn(std::string const& thread_id, Abort abort);
    // Aborts every turn of the thread (the entries stay until their guards
    // drop); whether it had one.
    bool abort_thread(std::string const& thread_id);
    std::size_t turn_count(std::string const& thread_id) const;

private:
    struct Entry {
        Abort abort;
        std::uint64_t id;
    };
    void remove(std::string const& thread_id, std::uint64_t id);

    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Entry>> m_turns;
    std::atomic<std::uint64_t> m_next_id { 0 };
};

} // namespace palavo::bridge
