/*
 * Checks a composer message's images, makes ids and log lines for sends, and tracks running turns
 * so that a thread's turns can be aborted. A turn enters the registry through register_turn, which
 * returns a Guard; abort_thread fires the stored callbacks, and only the Guard's destructor takes
 * the entry out again. The registry's mutex guards the map and is never held while an abort
 * callback runs.
 */
#include "agent/agent_turns.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include <palavo/attachments/attachments.h>
#include <palavo/base/log.h>
#include <palavo/base/utf8.h>

namespace palavo::bridge {

namespace {
constexpr std::string_view log_target = "palavo::bridge::agent";
}

PlResult<std::vector<agent::ImageAttachment>> validate_composer_attachments(std::vector<std::string> const& paths,
    bool vision_capable)
{
    // Tested before the vision check, so a text-only message passes with a model that can't read
    // images.
    if (paths.empty())
        return std::vector<agent::ImageAttachment> {};
    // With 17 paths the turn is refused before any file is read: "Too many images (17). Attach at
    // most 16 per message."
    if (paths.size() > max_composer_attachments)
        return std::unexpected(PlError::agent(fmt::format("Too many images ({}). Attach at most {} per message.", paths.size(),
            max_composer_attachments)));
    if (!vision_capable)
        return std::unexpected(PlError::agent("The selected model can't read images. Switch to a vision-capable model in "
                                              "Settings, or remove the attachment before sending."));
    std::vector<agent::ImageAttachment> images;
    // Failures are collected instead of returned at once, so that one message names every file
    // that didn't load.
    std::vector<std::string> failed;
    for (auto const& path : paths) {
        std::filesystem::path file(path);
        auto loaded = attachments::load_image_for_vision(file, composer_attachment_bytes);
        if (!loaded) {
            // A path ending in a slash, such as "shots/", has an empty file name, so the whole
            // path is shown instead.
            auto name = file.filename().string();
            failed.push_back(name.empty() ? utf8_lossy(path) : utf8_lossy(name));
            continue;
        }
        images.push_back(agent::ImageAttachment { std::vector<std::uint8_t>(loaded->bytes.begin(), loaded->bytes.end()),
            std::string(loaded->media_type) });
    }
    if (!failed.empty())
        return std::unexpected(PlError::agent(fmt::format(
            "Couldn't attach {}: image must be PNG, JPEG, GIF, WebP, BMP, or TIFF and 8 MB or smaller.", fmt::join(failed, ", "))));
    return images;
}

std::string next_max_composer_turn_id()
{
    // Separates ids made within the same clock reading or after the clock was set back. It
    // restarts at 0 with the process, where the time part takes over.
    static std::atomic<std::uint64_t> counter { 0 };
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("composer:{}:{}", nanos, counter.fetch_add(1));
}

std::string_view composer_origin(std::string_view origin)
{
    // Returns the matching literal, not the argument, so the view outlives the caller's string.
    // The match is case-sensitive: "Enter" gives "unknown".
    for (std::string_view known : { "enter", "button", "programmatic" }) {
        if (origin == known)
            return known;
    }
    return "unknown";
}

std::string composer_send_line(std::string_view origin, std::uint64_t chars, std::string_view thread_id, bool recording_active)
{
    return fmt::format("agent_send origin={} chars={} thread={} recording_active={}", composer_origin(origin), chars,
        thread_id, recording_active);
}

void record_composer_send(std::string_view origin, std::uint64_t chars, std::string_view thread_id, bool recording_active)
{
    log::info(log_target, "{}", composer_send_line(origin, chars, thread_id, recording_active));
}

TurnRegistry::Guard::Guard(std::shared_ptr<TurnRegistry> registry, std::string thread_id, Abort abort, std::uint64_t id)
    : m_registry(std::move(registry))
    , m_thread_id(std::move(thread_id))
    , m_abort(std::move(abort))
    , m_id(id)
{
}

// The move leaves other.m_registry null, which is how the destructor knows that the moved-from
// guard has nothing to abort or remove.
TurnRegistry::Guard::Guard(Guard&& other) noexcept
    : m_registry(std::move(other.m_registry))
    , m_thread_id(std::move(other.m_thread_id))
    , m_abort(std::move(other.m_abort))
    , m_id(other.m_id)
{
}

TurnRegistry::Guard::~Guard()
{
    if (!m_registry)
        return;
    // After abort_thread this calls the same callback a second time, so an Abort must tolerate
    // repeated calls.
    if (m_abort)
        m_abort();
    m_registry->remove(m_thread_id, m_id);
}

// Both the entry and the guard get a copy of the callback. The registry must be owned by a
// shared_ptr, since shared_from_this keeps it alive until the guard drops.
TurnRegistry::Guard TurnRegistry::register_turn(std::string const& thread_id, Abort abort)
{
    auto id = m_next_id.fetch_add(1);
    {
        std::lock_guard lock(m_mutex);
        m_turns[thread_id].push_back(Entry { abort, id });
    }
    return Guard(shared_from_this(), thread_id, std::move(abort), id);
}

bool TurnRegistry::abort_thread(std::string const& thread_id)
{
    // Copies, because entries may be removed by their guards once the lock is released.
    std::vector<Abort> aborts;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_turns.find(thread_id);
        if (found == m_turns.end() || found->second.empty())
            return false;
        for (auto const& entry : found->second)
            aborts.push_back(entry.abort);
    }
    // Outside the lock: an abort may finish a task whose guard then drops.
    for (auto& abort : aborts) {
        if (abort)
            abort();
    }
    return true;
}

std::size_t TurnRegistry::turn_count(std::string const& thread_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_turns.find(thread_id);
    return found == m_turns.end() ? 0 : found->second.size();
}

// Takes the mutex itself, so a guard must not drop on a thread that already holds it.
void TurnRegistry::remove(std::string const& thread_id, std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_turns.find(thread_id);
    if (found == m_turns.end())
        return;
    std::erase_if(found->second, [&](Entry const& entry) { return entry.id == id; });
    // Drops the key with its last turn, so the map doesn't grow with each thread id ever used.
    if (found->second.empty())
        m_turns.erase(found);
}

} // namespace palavo::bridge
