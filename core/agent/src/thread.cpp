/*
 * Converts threads and their notes to and from the JSON of a thread file, and makes new thread and
 * note ids. One field list per record, note_fields or thread_fields, drives both directions, so a
 * field is named once for reading and writing. The write_stored and read_stored overloads handle
 * the members that need their own JSON shape: notes, messages and token use. Writing goes through
 * ordered JSON to keep the listed order, while reading takes the sorted kind, where order does not
 * matter. Failures while reading come back as a Result and end the read at the first bad field.
 */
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
    // Bytes 1 and 27 pick 'B' and 'b' and both end as 'b', so after lower-casing a letter is twice
    // as likely as a digit.
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // Rejected bytes can leave a batch of 16 short of six characters, in which case another batch
    // is drawn.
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

// The day is the UTC one, so near midnight it can differ from the local date.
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
constexpr auto note_fields = [](auto& visit, auto& note) {
    // The note parameter is generic, so the same list accepts a const note for writing and a
    // mutable one for reading.
    visit("id", note.id);
    visit("created_at", note.created_at);
    visit("text", note.text);
    visit("anchored_to_message", note.anchored_to_message, detail::Absent::left_out);
};

OJson note_to_value(ThreadNote const& note) { return detail::write_stored_record<OJson>(note, note_fields); }

Result<ThreadNote> note_from_value(SJson const& value)
{
    if (!value.is_object())
        return detail::field_type_error(value, "struct ThreadNote", "notes");
    return detail::read_stored_record<ThreadNote>(value, note_fields);
}

} // namespace

// Changes only the object in memory; the caller has to save the thread. One clock reading serves
// the id, created_at and updated_at, so the three agree even across midnight. The note is returned
// as a copy, which stays valid when `notes` grows.
ThreadNote Thread::add_note(std::string text, std::optional<std::uint64_t> anchored_to_message)
{
    auto now = std::chrono::system_clock::now();
    ThreadNote note { generate_note_id(now), now, std::move(text), anchored_to_message };
    notes.push_back(note);
    updated_at = now;
    return note;
}

// The result has the form t_YYYY-MM-DD_ followed by six characters from a-z and 0-9.
std::string generate_thread_id(SystemTime now) { return "t_" + utc_date(now) + "_" + random_suffix(); }
std::string generate_note_id(SystemTime now) { return "n_" + utc_date(now) + "_" + random_suffix(); }

// A thread file's notes, messages and token use, for its field list.
template<typename J>
static void write_stored(J& out, std::string_view field, std::vector<ThreadNote> const& notes, detail::Absent)
{
    // Starting from an array makes an empty vector come out as [] and not null, which read_stored
    // would refuse.
    J list = J::array();
    for (auto const& note : notes)
        list.push_back(note_to_value(note));
    out[std::string(field)] = std::move(list);
}
template<typename J>
static void write_stored(J& out, std::string_view field, std::vector<ThreadMessage> const& messages, detail::Absent)
{
    J list = J::array();
    for (auto const& message : messages)
        list.push_back(J(message.to_value()));
    out[std::string(field)] = std::move(list);
}
template<typename J>
static void write_stored(J& out, std::string_view field, std::optional<TokenUsage> const& usage, detail::Absent)
{
    // Unset use is written as an explicit null, so the key is present either way.
    if (usage)
        out[std::string(field)] = J { { "input", usage->input }, { "output", usage->output } };
    else
        out[std::string(field)] = nullptr;
}
template<typename J>
static Result<void> read_stored(J const& object, std::string_view field, std::vector<ThreadNote>& notes, detail::Absent)
{
    auto const& list = *TRY(detail::required(object, field));
    if (!list.is_array())
        return detail::field_type_error(list, "a sequence", field);
    // Elements are appended, so `notes` should be empty on entry. One bad note fails the whole
    // read.
    for (auto const& note : list)
        notes.push_back(TRY(note_from_value(note)));
    return {};
}
template<typename J>
static Result<void> read_stored(J const& object, std::string_view field, std::vector<ThreadMessage>& messages, detail::Absent)
{
    auto const& list = *TRY(detail::required(object, field));
    if (!list.is_array())
        return detail::field_type_error(list, "a sequence", field);
    messages.reserve(list.size());
    for (auto const& message : list)
        messages.push_back(TRY(ThreadMessage::from_value(message)));
    return {};
}
template<typename J>
static Result<void> read_stored(J const& object, std::string_view field, std::optional<TokenUsage>& usage, detail::Absent)
{
    auto const* tokens = detail::optional_field(object, field);
    if (!tokens)
        return {};
    if (!tokens->is_object())
        return detail::field_type_error(*tokens, "struct TokenUsage", field);
    // Both counts are read into a local first, so a failure on "output" does not leave `usage`
    // half filled.
    TokenUsage read;
    read.input = TRY(detail::u64_of(*TRY(detail::required(*tokens, "input")), "input"));
    read.output = TRY(detail::u64_of(*TRY(detail::required(*tokens, "output")), "output"));
    usage = read;
    return {};
}

namespace {

// A thread's fields, in the thread file's order.
constexpr auto thread_fields = [](auto& visit, auto& thread) {
    // The order of these calls sets the order of keys in the written file.
    visit("id", thread.id);
    visit("created_at", thread.created_at);
    visit("updated_at", thread.updated_at);
    visit("title", thread.title);
    visit("title_is_custom", thread.title_is_custom, detail::Absent::reads_empty);
    visit("title_is_generated", thread.title_is_generated, detail::Absent::reads_empty);
    visit("mode", thread.mode);
    visit("tags", thread.tags);
    visit("notes", thread.notes);
    visit("messages", thread.messages);
    visit("summary", thread.summary);
    visit("total_tokens", thread.total_tokens);
    visit("provider", thread.provider);
    visit("model", thread.model);
};

} // namespace

OJson thread_to_value(Thread const& thread) { return detail::write_stored_record<OJson>(thread, thread_fields); }

std::string thread_to_json_text(Thread const& thread) { return thread_to_value(thread).dump(2); }

Result<Thread> thread_from_value(SJson const& value)
{
    // There is no enclosing field to name at the top level, so the message is built here and not
    // by field_type_error.
    if (!value.is_object())
        return err(ErrorKind::invalid_argument, "invalid type: {}, expected struct Thread", detail::json_type_word(value));
    return detail::read_stored_record<Thread>(value, thread_fields);
}

// The byte limit is the text's own length, so depth is the limit that matters here. Text that does
// not parse is reported as corrupt, whereas a top-level value that is not an object gets
// invalid_argument from thread_from_value.
Result<Thread> thread_from_json_text(std::string_view text)
{
    // Thread files hold whole conversations; nesting is bounded well above
    // what a stored tool result may use.
    auto value = TRY(json::parse_strict_sorted(text, { .max_bytes = text.size(), .max_depth = 128, .kind = ErrorKind::corrupt }));
    return thread_from_value(value);
}

} // namespace palavo::agent
