// One agent conversation as stored in its thread file, with its notes and
// token use, and the identities of threads and notes. Heavy (nlohmann/json,
// through the stored message form): include it from source files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/agent/message_json.h>
#include <palavo/agent/token_usage.h>
#include <palavo/base/error.h>
#include <palavo/base/time.h>

namespace palavo::agent {

struct ThreadNote {
    std::string id;
    SystemTime created_at {};
    std::string text;
    // Index of the message the note is pinned to; the key is written only when present.
    std::optional<std::uint64_t> anchored_to_message;
};

struct Thread {
    std::string id;
    SystemTime created_at {};
    SystemTime updated_at {};
    std::string title;
    // The user named the thread; only another rename by the user replaces it.
    bool title_is_custom { false };
    // A one-shot generated title is stored.
    bool title_is_generated { false };
    std::string mode;
    std::vector<std::string> tags;
    std::vector<ThreadNote> notes;
    std::vector<ThreadMessage> messages;
    std::optional<std::string> summary;
    std::optional<TokenUsage> total_tokens;
    std::string provider;
    std::string model;

    // Appends a new note (the thread is changed in memory only, `updated_at`
    // set to now) and returns it.
    ThreadNote add_note(std::string text, std::optional<std::uint64_t> anchored_to_message = std::nullopt);
};

// "t_{UTC %Y-%m-%d}_{6 of a-z0-9}" and "n_…" alike.
std::string generate_thread_id(SystemTime now = std::chrono::system_clock::now());
std::string generate_note_id(SystemTime now = std::chrono::system_clock::now());

// The thread file: every key always written, in the file's order, pretty
// printed with two-space indentation.
std::string thread_to_json_text(Thread const& thread);
nlohmann::ordered_json thread_to_value(Thread const& thread);
// A parsed thread file. "title_is_custom", "title_is_generated", "summary"
// and "total_tokens" may be missing; every other key is required; unknown
// keys are ignored. Errors name the field ("missing field `id`").
Result<Thread> thread_from_value(nlohmann::json const& value);
// Strict read of a thread file's text (duplicate keys, trailing text refused).
Result<Thread> thread_from_json_text(std::string_view text);

} // namespace palavo::agent
