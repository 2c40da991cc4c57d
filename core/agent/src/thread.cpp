#include <palavo/agent/thread.h>

#include <ctime>

#include <palavo/base/crypto.h>
#include <palavo/base/json.h>
#include <palavo/base/json_or_null.h>

#include "json_fields.h"

namespace palavo::agent {

namespace {

using OJson = nlohmann::ordered_json;
using SJson = nlohmann::json;

// Letters and digits drawn uniformly from the 62 ASCII ones, then lower-cased.
std::string random_suffix()
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 6) {
        for (unsigned char byte : random_bytes(16)) {
            if (byte >= 248) // 248 = 4 × 62: larger bytes would favour the first characters
                continue;
            char c = alphabet[byte % 62];
            out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
            if (out.size() == 6)
                break;
        }
    }
    return out;
}

std::string utc_date(SystemTime now)
{
    auto seconds = std::chrono::system_clock::to_time_t(now);
    std::tm tm {};
    ::gmtime_r(&seconds, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return buffer;
}

// A note's fields, in the thread file's order.
template<typename Visit, typename Note>
void note_fields(Visit& visit, Note& note)
{
    visit("id", note.id);
    visit("created_at", note.created_at);
    visit("text", note.text);
    visit("anchored_to_message", note.anchored_to_message, detail::Absent::left_out);
}

OJson note_to_value(ThreadNote const& note)
{
    OJson out = OJson::object();
    detail::StoredFieldsOut<OJson> visit { out };
    note_fields(visit, note);
    return out;
}

Result<ThreadNote> note_from_value(SJson const& value)
{
    if (!value.is_object())
        return detail::field_type_error(value, "struct ThreadNote", "notes");
    ThreadNote note;
    detail::StoredFieldsIn<SJson> in { value };
    note_fields(in, note);
    if (!in.status)
        return std::unexpected(std::move(in.status).error());
    return note;
}

} // namespace

ThreadNote Thread::add_note(std::string text, std::optional<std::uint64_t> anchored_to_message)
{
    auto now = std::chrono::system_clock::now();
    ThreadNote note { generate_note_id(now), now, std::move(text), anchored_to_message };
    notes.push_back(note);
    updated_at = now;
    return note;
}

std::string generate_thread_id(SystemTime now) { return "t_" + utc_date(now) + "_" + random_suffix(); }
std::string generate_note_id(SystemTime now) { return "n_" + utc_date(now) + "_" + random_suffix(); }

OJson thread_to_value(Thread const& thread)
{
    OJson out = OJson::object();
    out["id"] = thread.id;
    out["created_at"] = format_message_time(thread.created_at);
    out["updated_at"] = format_message_time(thread.updated_at);
    out["title"] = thread.title;
    out["title_is_custom"] = thread.title_is_custom;
    out["title_is_generated"] = thread.title_is_generated;
    out["mode"] = thread.mode;
    out["tags"] = thread.tags;
    OJson notes = OJson::array();
    for (auto const& note : thread.notes)
        notes.push_back(note_to_value(note));
    out["notes"] = std::move(notes);
    OJson messages = OJson::array();
    for (auto const& message : thread.messages)
        messages.push_back(OJson(message.to_value()));
    out["messages"] = std::move(messages);
    out["summary"] = json::or_null<OJson>(thread.summary);
    if (thread.total_tokens)
        out["total_tokens"] = OJson { { "input", thread.total_tokens->input }, { "output", thread.total_tokens->output } };
    else
        out["total_tokens"] = nullptr;
    out["provider"] = thread.provider;
    out["model"] = thread.model;
    return out;
}

std::string thread_to_json_text(Thread const& thread) { return thread_to_value(thread).dump(2); }

Result<Thread> thread_from_value(SJson const& value)
{
    if (!value.is_object())
        return err(ErrorKind::invalid_argument, "invalid type: {}, expected struct Thread", detail::json_type_word(value));
    Thread thread;
    thread.id = TRY(detail::required_string(value, "id"));
    thread.created_at = TRY(detail::required_time(value, "created_at"));
    thread.updated_at = TRY(detail::required_time(value, "updated_at"));
    thread.title = TRY(detail::required_string(value, "title"));
    if (auto const* flag = detail::optional_field(value, "title_is_custom"))
        thread.title_is_custom = TRY(detail::bool_of(*flag, "title_is_custom"));
    if (auto const* flag = detail::optional_field(value, "title_is_generated"))
        thread.title_is_generated = TRY(detail::bool_of(*flag, "title_is_generated"));
    thread.mode = TRY(detail::required_string(value, "mode"));
    thread.tags = TRY(detail::string_list(value, "tags"));
    auto const& notes = *TRY(detail::required(value, "notes"));
    if (!notes.is_array())
        return detail::field_type_error(notes, "a sequence", "notes");
    for (auto const& note : notes)
        thread.notes.push_back(TRY(note_from_value(note)));
    auto const& messages = *TRY(detail::required(value, "messages"));
    if (!messages.is_array())
        return detail::field_type_error(messages, "a sequence", "messages");
    thread.messages.reserve(messages.size());
    for (auto const& message : messages)
        thread.messages.push_back(TRY(ThreadMessage::from_value(message)));
    thread.summary = TRY(detail::optional_string(value, "summary"));
    if (auto const* tokens = detail::optional_field(value, "total_tokens")) {
        if (!tokens->is_object())
            return detail::field_type_error(*tokens, "struct TokenUsage", "total_tokens");
        TokenUsage usage;
        usage.input = TRY(detail::u64_of(*TRY(detail::required(*tokens, "input")), "input"));
        usage.output = TRY(detail::u64_of(*TRY(detail::required(*tokens, "output")), "output"));
        thread.total_tokens = usage;
    }
    thread.provider = TRY(detail::required_string(value, "provider"));
    thread.model = TRY(detail::required_string(value, "model"));
    return thread;
}

Result<Thread> thread_from_json_text(std::string_view text)
{
    // Thread files hold whole conversations; nesting is bounded well above
    // what a stored tool result may use.
    auto value = TRY(json::parse_strict_sorted(text, { .max_bytes = text.size(), .max_depth = 128, .kind = ErrorKind::corrupt }));
    return thread_from_value(value);
}

} // namespace palavo::agent
