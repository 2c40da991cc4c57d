// Threads built in memory for the thread store, index and export tests.
#pragma once

#include <string>
#include <vector>

#include <palavo/agent/thread.h>
#include <palavo/agent/thread_store.h>
#include <palavo/base/fs.h>

#include "agent_test_names.h"
#include "field_cases.h"

namespace palavo::agent::testing {

// A file the store wrote, whole.
inline std::string read_text(std::filesystem::path const& path) { return MUST(read_file_bounded(path, 1 << 26)); }

inline SystemTime at(std::string_view text) { return MUST(parse_message_time(text)); }

inline ThreadMessage text_message(std::string role, std::string text, std::string_view time = "2026-12-18T10:00:00Z")
{
    ThreadMessage message;
    message.role = std::move(role);
    message.content.push_back(nlohmann::json { { "type", "text" }, { "text", std::move(text) } });
    message.timestamp = at(time);
    return message;
}

inline Thread make_thread(std::string id, std::string title = "Plan the trip", std::vector<ThreadMessage> messages = {})
{
    Thread thread;
    thread.id = std::move(id);
    thread.created_at = at("2026-12-18T09:00:00Z");
    thread.updated_at = at("2026-12-18T09:30:00Z");
    thread.title = std::move(title);
    thread.mode = "chat";
    thread.messages = std::move(messages);
    return thread;
}

inline ThreadStore store_in(std::filesystem::path const& dir) { return MUST(ThreadStore::create_in(dir)); }

} // namespace palavo::agent::testing

namespace palavo::agent {

// The names the thread, journal and store tests write with.
using testing::at;
using testing::changed_field;
using testing::FieldCase;
using testing::make_thread;
using testing::read_text;
using testing::text_message;

} // namespace palavo::agent
