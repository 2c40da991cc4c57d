/*
 * Hides secrets in JSON tool arguments through two walks that follow the same rules. One builds a
 * redacted copy of the value; the other writes indented JSON text straight from the input and
 * keeps only a bounded head of it. Both hide a value whole when its key, or a sibling member,
 * marks it as secret, and pass remaining strings through the command-line redaction. A rule
 * changed in one walk has to change in the other, or the copy and the snapshot will disagree.
 */
#include <palavo/agent/redaction.h>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <palavo/base/text.h>
#include <palavo/base/utf8.h>

#include "text_scan.h"

namespace palavo::agent {

namespace {

using Json = nlohmann::json;

// Deeper values are hidden whole: the walk stays within a bounded stack, and
// nothing a model nests out of sight is shown unredacted.
constexpr std::size_t max_redaction_depth = 128;

// Entries must be lower case: keys are lowered before the lookup and then compared exactly.
constexpr std::array<std::string_view, 7> header_name_keys { "key", "name", "header", "field", "variable", "env",
    "setting" };
constexpr std::array<std::string_view, 6> header_value_keys { "value", "val", "values", "data", "content", "secret" };

template<std::size_t N>
bool contains(std::array<std::string_view, N> const& list, std::string_view key)
{
    for (auto entry : list)
        if (entry == key)
            return true;
    return false;
}

// The shown form of a string value, and of a string element of a list.
std::string redact_string(std::string const& text) { return bound_string(redact_command_line(text)); }
std::string redact_element(CommandRedactor& redactor, std::string const& text)
{
    // Uses the caller's redactor, which carries state over from the list's earlier strings,
    // whereas redact_string judges its text alone.
    return bound_string(redactor.redact_argument(text));
}

// {"name": "Authorization", "value": "..."}: a member naming a secret makes
// the value members secret too.
bool is_header_like(Json const& object)
{
    // Only string members count, so {"name": 5} never marks its object.
    for (auto const& [key, value] : object.items()) {
        if (value.is_string() && contains(header_name_keys, ascii_lower(key))
            && contains_sensitive_key(value.get_ref<std::string const&>()))
            return true;
    }
    return false;
}

// Keys such as "value" or "data" are too common to hide everywhere, so they count only when a
// sibling has named a secret.
bool member_is_sensitive(std::string const& key, bool header_like)
{
    return contains_sensitive_key(key) || (header_like && contains(header_value_keys, ascii_lower(key)));
}

Json redact_value(Json const& value, bool sensitive, std::size_t depth);

Json redact_array(Json const& elements, std::size_t depth)
{
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(elements.size());
    CommandRedactor redactor;
    for (auto const& element : elements) {
        if (element.is_string()) {
            out.push_back(redact_element(redactor, element.get_ref<std::string const&>()));
        } else {
            // A non-string element breaks the run of arguments, so strings after it are judged
            // afresh.
            redactor.reset();
            // Passing false loses nothing, because a sensitive array was already replaced whole
            // before its elements were reached.
            out.push_back(redact_value(element, false, depth + 1));
        }
    }
    return out;
}

Json redact_value(Json const& value, bool sensitive, std::size_t depth)
{
    // Comes before the type checks so that a secret number, list or object is hidden too. The top
    // value has depth 0, so depth 128 still passes and 129 is hidden.
    if (sensitive || depth > max_redaction_depth)
        return Json(redacted_text);
    if (value.is_string())
        return Json(redact_string(value.get_ref<std::string const&>()));
    if (value.is_array())
        return redact_array(value, depth);
    if (value.is_object()) {
        // Settled before any member is visited, so the result doesn't depend on whether the name
        // or the value comes first.
        bool header_like = is_header_like(value);
        Json out = Json::object();
        for (auto const& [key, member] : value.items())
            out[key] = redact_value(member, member_is_sensitive(key, header_like), depth + 1);
        return out;
    }
    // Numbers, booleans and null pass through unchanged unless their key was sensitive.
    return value;
}

// Writes what redact_value(...).dump(2) would write, straight from the
// arguments, keeping only the first bytes and counting the rest: the snapshot
// of a huge argument object costs no memory beyond its bound.
class SnapshotWriter {
public:
    // Bytes kept: enough to find the character boundary at the cut.
    static constexpr std::size_t kept_limit = argument_snapshot_limit + 4;

    // Takes the same branches in the same order as redact_value. Here `indent` counts nesting
    // levels, not spaces.
    void value(Json const& value, bool sensitive, std::size_t depth, std::size_t indent)
    {
        if (sensitive || depth > max_redaction_depth) {
            string(redacted_text);
        } else if (value.is_string()) {
            string(redact_string(value.get_ref<std::string const&>()));
        } else if (value.is_array()) {
            array(value, depth, indent);
        } else if (value.is_object()) {
            object(value, depth, indent);
        } else {
            put(value.dump());
        }
    }

    bool failed() const { return m_failed; }
    std::size_t total() const { return m_total; }
    std::string const& head() const { return m_head; }

private:
    void put(std::string_view text)
    {
        // Counts even when nothing more is kept, so the total is the length of the full text. The
        // head may end in the middle of a character.
        m_total += text.size();
        if (m_head.size() < kept_limit)
            m_head.append(text.substr(0, std::min(text.size(), kept_limit - m_head.size())));
    }
    void put(char c) { put(std::string_view(&c, 1)); }

    void newline_and_indent(std::size_t indent)
    {
        static constexpr std::string_view spaces = "                                                                ";
        put('\n');
        for (auto left = indent * 2; left > 0;) {
            auto now = std::min(left, spaces.size());
            put(spaces.substr(0, now));
            left -= now;
        }
    }

    // JSON string escaping as the library writes it (no ASCII escaping of
    // other characters); text that is not UTF-8 cannot be written.
    void string(std::string_view text)
    {
        // Writing goes on after a failure, so callers must check failed() before they use the
        // head.
        if (!is_valid_utf8(text))
            m_failed = true;
        put('"');
        std::size_t run = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            // Flushes the plain bytes gathered since the last escape. For a, newline, b this puts
            // "a" at i = 1 and moves `run` to 2; "b" follows after the loop.
            put(text.substr(run, i - run));
            run = i + 1;
            switch (c) {
            case '"':
                put("\\\"");
                break;
            case '\\':
                put("\\\\");
                break;
            case '\b':
                put("\\b");
                break;
            case '\f':
                put("\\f");
                break;
            case '\n':
                put("\\n");
                break;
            case '\r':
                put("\\r");
                break;
            case '\t':
                put("\\t");
                break;
            default:
                put(fmt::format("\\u{:04x}", c));
            }
        }
        put(text.substr(run));
        put('"');
    }

    void array(Json const& elements, std::size_t depth, std::size_t indent)
    {
        // Empty containers stay on one line, as dump(2) prints them.
        if (elements.empty()) {
            put("[]");
            return;
        }
        put('[');
        CommandRedactor redactor;
        bool first = true;
        for (auto const& element : elements) {
            if (!first)
                put(',');
            first = false;
            newline_and_indent(indent + 1);
            if (element.is_string()) {
                string(redact_element(redactor, element.get_ref<std::string const&>()));
            } else {
                // Must match the reset in redact_array, or the text would differ from the redacted
                // copy.
                redactor.reset();
                value(element, false, depth + 1, indent + 1);
            }
        }
        newline_and_indent(indent);
        put(']');
    }

    void object(Json const& members, std::size_t depth, std::size_t indent)
    {
        if (members.empty()) {
            put("{}");
            return;
        }
        bool header_like = is_header_like(members);
        put('{');
        bool first = true;
        for (auto const& [key, member] : members.items()) {
            if (!first)
                put(',');
            first = false;
            newline_and_indent(indent + 1);
            // Keys are escaped but not redacted, and a key that is not valid UTF-8 fails the whole
            // snapshot.
            string(key);
            put(": ");
            value(member, member_is_sensitive(key, header_like), depth + 1, indent + 1);
        }
        newline_and_indent(indent);
        put('}');
    }

    // Holds at most kept_limit bytes.
    std::string m_head;
    std::size_t m_total { 0 };
    bool m_failed { false };
};

} // namespace

Json redact_argument_value(Json const& value, bool sensitive) { return redact_value(value, sensitive, 0); }

std::vector<Json> redact_argument_array(std::vector<Json> const& elements)
{
    Json array(elements);
    auto redacted = redact_array(array, 0);
    // redact_array returns an array even for empty input, so get_ref can't throw here, and the
    // elements are moved out instead of copied.
    return std::move(redacted.get_ref<Json::array_t&>());
}

std::optional<std::string> redacted_arguments(Json const& arguments)
{
    // Null and {} count as no arguments, while an empty array still yields "[]".
    if (arguments.is_null() || (arguments.is_object() && arguments.empty()))
        return std::nullopt;
    SnapshotWriter writer;
    writer.value(arguments, false, 0, 0);
    // One invalid string hides everything, even if it lies beyond the kept bytes.
    if (writer.failed())
        return std::string(redacted_text);
    auto const& text = writer.head();
    // The head is complete here, since kept_limit is larger than the snapshot limit.
    if (writer.total() <= argument_snapshot_limit)
        return text;
    // The cut moves back to a character boundary, and the bytes given up join the reported rest.
    // If a character starts one byte before the limit and crosses it, `kept` is the limit minus
    // one.
    auto kept = detail::char_boundary_at_or_before(text, argument_snapshot_limit);
    return fmt::format("{}\n\u2026 [truncated, {} more bytes]", std::string_view(text).substr(0, kept), writer.total() - kept);
}

} // namespace palavo::agent
