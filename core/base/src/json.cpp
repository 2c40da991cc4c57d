#include <palavo/base/json.h>
#include <palavo/base/json_escape.h>
#include <palavo/base/json_flat.h>
#include <palavo/base/json_position.h>
#include <palavo/base/json_record.h>
#include <palavo/base/panic.h>
#include <palavo/base/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace palavo::json {

namespace {

// Builds the value from nlohmann's SAX events, refusing a repeated key or a
// nesting too deep as it goes, so the text is read once and a refused text
// never grows a tree. With `repeated`, a repeat is recorded instead (the JSON
// pointer of its object and the key) and its value replaces the earlier one.
//
// The members of an open object are gathered in a plain vector and moved into
// the object when it closes, sized once: the ordered object's own vector
// holds `pair<string const, Json>`, whose move copies the key and so is not
// noexcept, which makes every growth of that vector copy each member's whole
// subtree. A repeat is found by comparing with the keys gathered so far while
// the object is small (records have a few dozen keys), and by a hash set once
// it outgrows that.
template<typename J>
class StrictBuilder {
public:
    StrictBuilder(ReadBounds const& bounds, RepeatedKeys* repeated)
        : m_max_depth(bounds.max_depth)
        , m_f32_numbers(bounds.f32_numbers)
        , m_repeated(repeated)
    {
    }

    bool null() { return put(J(nullptr)); }
    bool boolean(bool value) { return put(J(value)); }
    bool number_integer(typename J::number_integer_t value) { return put(J(value)); }
    bool number_unsigned(typename J::number_unsigned_t value) { return put(J(value)); }
    bool number_float(typename J::number_float_t value, typename J::string_t const& text)
    {
        // The lexer refuses a number past the double range; a non-finite value never reaches a record.
        if (!std::isfinite(value))
            return fail(Error("invalid JSON", ErrorKind::invalid_argument));
        if (m_f32_numbers) {
            float narrow = 0.0f;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), narrow);
            if (ec == std::errc() && end == text.data() + text.size())
                value = double(narrow);
        }
        return put(J(value));
    }
    bool string(typename J::string_t& value)
    {
        take_long(value);
        return put(J(std::move(value)));
    }
    bool binary(typename J::binary_t&) { return fail(Error("invalid JSON", ErrorKind::invalid_argument)); }

    bool start_object(std::size_t) { return open(J::object()); }
    bool key(typename J::string_t& name)
    {
        take_long(name);
        auto& frame = m_stack.back();
        frame.repeat = repeated(frame, name);
        if (frame.repeat) {
            if (!m_repeated)
                return fail(Error(fmt::format("duplicate field `{}`", name), ErrorKind::invalid_argument));
            m_repeated->add(frame.pointer, name);
        }
        frame.key = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&)
    {
        return fail(Error("invalid JSON", ErrorKind::invalid_argument));
    }

    std::optional<Error>& failure() { return m_failure; }
    J take() { return std::move(m_root); }

    // Strings decoded ahead of the lexer, each with its place among the
    // text's string tokens (keys and values, in text order); the lexer sees
    // them empty.
    void set_long_strings(std::vector<std::pair<std::size_t, std::string>>* strings) { m_long = strings; }

private:
    void take_long(std::string& token)
    {
        if (m_long && m_next_long < m_long->size() && (*m_long)[m_next_long].first == m_tokens)
            token = std::move((*m_long)[m_next_long++].second);
        ++m_tokens;
    }

    static constexpr std::size_t linear_scan_keys = 32;

    struct Frame {
        J* value;
        std::vector<std::pair<std::string, J>> members; // an object's, until it closes
        std::unordered_set<std::string> keys;           // filled once the object outgrows the linear scan
        std::string key;
        bool repeat { false };
        std::string pointer; // kept only while repeats are recorded
    };
    // A child's place points into its parent's `members`: growing the stack must move them, never copy.
    static_assert(std::is_nothrow_move_constructible_v<Frame>);

    static bool repeated(Frame& frame, std::string const& name)
    {
        if (frame.members.size() < linear_scan_keys) {
            for (auto const& member : frame.members) {
                if (member.first == name)
                    return true;
            }
            return false;
        }
        if (frame.keys.empty()) {
            for (auto const& member : frame.members)
                frame.keys.insert(member.first);
        }
        return !frame.keys.insert(name).second;
    }

    bool fail(Error error)
    {
        if (!m_failure)
            m_failure = std::move(error);
        return false;
    }

    // Where the next value goes: the root, the end of the open array, or the
    // pending key of the open object (over the earlier value of a recorded
    // repeat). The place stays valid while the value is open (siblings are
    // added only after it closed).
    J* place(J&& value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        auto& frame = m_stack.back();
        if (frame.value->is_array()) {
            auto& array = frame.value->template get_ref<typename J::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        if (frame.repeat) {
            auto it = std::find_if(frame.members.begin(), frame.members.end(), [&](auto const& member) { return member.first == frame.key; });
            it->second = std::move(value);
            return &it->second;
        }
        frame.members.emplace_back(std::move(frame.key), std::move(value));
        return &frame.members.back().second;
    }

    bool put(J&& value)
    {
        place(std::move(value));
        return true;
    }

    // The JSON pointer of the value about to be placed ("" for the root).
    std::string next_pointer() const
    {
        if (m_stack.empty())
            return {};
        auto const& parent = m_stack.back();
        if (parent.value->is_array())
            return fmt::format("{}/{}", parent.pointer, parent.value->size());
        return fmt::format("{}/{}", parent.pointer, parent.key);
    }

    bool open(J&& empty)
    {
        if (m_stack.size() + 1 > m_max_depth)
            return fail(Error(fmt::format("JSON nesting exceeds {} levels", m_max_depth), ErrorKind::invalid_argument));
        auto pointer = m_repeated ? next_pointer() : std::string();
        auto* opened = place(std::move(empty));
        m_stack.push_back(Frame { opened, {}, {}, {}, false, std::move(pointer) });
        return true;
    }

    bool close()
    {
        auto& frame = m_stack.back();
        if (frame.value->is_object()) {
            auto& object = frame.value->template get_ref<typename J::object_t&>();
            if constexpr (std::is_same_v<J, Json>) {
                using Base = typename J::object_t::Container;
                auto& entries = static_cast<Base&>(object);
                entries.reserve(frame.members.size());
                for (auto& member : frame.members)
                    entries.emplace_back(std::move(member.first), std::move(member.second));
            } else {
                for (auto& member : frame.members)
                    object.emplace(std::move(member.first), std::move(member.second));
            }
        }
        m_stack.pop_back();
        return true;
    }

    std::size_t m_max_depth;
    bool m_f32_numbers;
    RepeatedKeys* m_repeated;
    J m_root;
    std::vector<Frame> m_stack;
    std::optional<Error> m_failure;
    std::vector<std::pair<std::size_t, std::string>>* m_long { nullptr };
    std::size_t m_next_long { 0 };
    std::size_t m_tokens { 0 };
};

// ---- Long string literals, decoded ahead of the lexer ----
//
// nlohmann's lexer copies a string one character at a time, which makes a
// row with a long text cost far more than its bytes. A long text's string
// literals are therefore decoded here, in runs, and the lexer is given the
// text with those literals emptied. The decoding is at least as strict as
// the lexer's (any doubt gives up and leaves the whole text to the lexer), so
// a text is accepted or refused exactly as before: outside the literals the
// lexer sees the same bytes, and a '"' outside a string always opens one.

constexpr std::size_t long_text = 16384;
constexpr std::size_t long_literal = 1024;

// Whether a byte of the text is below 0x20 (a control character a string must escape).
bool has_control(std::string_view text)
{
    constexpr std::uint64_t lows = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        if (((word - lows * 0x20) & ~word & highs) != 0)
            return true;
    }
    return std::ranges::any_of(text.substr(at), [](char c) { return std::uint8_t(c) < 0x20; });
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at)
{
    std::uint32_t value = 0;
    if (at + 4 > text.size())
        return std::nullopt;
    auto const* first = text.data() + at;
    auto const [end, ec] = std::from_chars(first, first + 4, value, 16);
    if (ec != std::errc() || end != first + 4)
        return std::nullopt;
    return value;
}

// The value of a string literal's inside (between its quotes), read as
// strictly as the lexer reads it: false when the lexer would refuse it.
bool decode_inside(std::string_view inside, std::string& out)
{
    if (has_control(inside) || !is_valid_utf8(inside))
        return false;
    std::size_t run = 0; // first byte not yet copied
    for (;;) {
        auto const* slash = static_cast<char const*>(std::memchr(inside.data() + run, '\\', inside.size() - run));
        if (!slash) {
            out.append(inside.substr(run));
            return true;
        }
        auto const at = std::size_t(slash - inside.data());
        out.append(inside.substr(run, at - run));
        if (at + 1 >= inside.size())
            return false;
        std::size_t taken = 2;
        switch (inside[at + 1]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            auto const code = hex4(inside, at + 2);
            if (!code || (*code >= 0xDC00 && *code <= 0xDFFF))
                return false;
            taken = 6;
            if (*code >= 0xD800 && *code <= 0xDBFF) {
                // A high surrogate only as the first half of a pair.
                auto const low = at + 7 < inside.size() && inside[at + 6] == '\\' && inside[at + 7] == 'u' ? hex4(inside, at + 8)
                                                                                                       : std::nullopt;
                if (!low || *low < 0xDC00 || *low > 0xDFFF)
                    return false;
                append_utf8(out, char32_t(0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00)));
                taken = 12;
            } else {
                append_utf8(out, char32_t(*code));
            }
            break;
        }
        default: return false;
        }
        run = at + taken;
    }
}

struct LongStrings {
    std::string text; // the text with the long literals emptied
    std::vector<std::pair<std::size_t, std::string>> strings;
};

// Past the closing quote of the literal that starts at `at` (just after its
// opening quote): the first '"' not escaped by a backslash. Only a long
// literal is read for what it holds; a short one stays for the lexer, which
// refuses it if need be.
std::optional<std::size_t> literal_end(std::string_view text, std::size_t at)
{
    while (at < text.size()) {
        auto const* quote = static_cast<char const*>(std::memchr(text.data() + at, '"', text.size() - at));
        if (!quote)
            return std::nullopt;
        auto const q = std::size_t(quote - text.data());
        std::size_t slashes = 0;
        while (q - slashes > at && text[q - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 == 0)
            return q + 1;
        at = q + 1;
    }
    return std::nullopt;
}

// None when the text has no long literal, or one the lexer would refuse.
std::optional<LongStrings> take_long_strings(std::string_view text)
{
    LongStrings taken;
    std::size_t copied = 0; // text bytes up to here are in taken.text or replaced
    std::size_t index = 0;
    for (std::size_t at = 0;;) {
        auto const* quote = static_cast<char const*>(std::memchr(text.data() + at, '"', text.size() - at));
        if (!quote)
            break;
        auto const start = std::size_t(quote - text.data()) + 1;
        auto const end = literal_end(text, start);
        if (!end)
            return std::nullopt;
        if (*end - start - 1 >= long_literal) {
            std::string value;
            value.reserve(*end - start - 1);
            if (!decode_inside(text.substr(start, *end - start - 1), value))
                return std::nullopt;
            taken.text.append(text.data() + copied, start - copied);
            taken.text.push_back('"');
            copied = *end;
            taken.strings.emplace_back(index, std::move(value));
        }
        ++index;
        at = *end;
        if (at >= text.size())
            break;
    }
    if (taken.strings.empty())
        return std::nullopt;
    taken.text.append(text.data() + copied, text.size() - copied);
    return taken;
}

template<typename J>
Result<J> parse_into(std::string_view text, ReadBounds const& bounds, RepeatedKeys* repeated)
{
    TRY(check_text_bounds(text, bounds));
    StrictBuilder<J> builder(bounds, repeated);
    auto taken = text.size() >= long_text ? take_long_strings(text) : std::nullopt;
    if (taken) {
        builder.set_long_strings(&taken->strings);
        text = taken->text;
    }
    bool parsed = false;
    try {
        parsed = J::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
    } catch (std::exception const&) {
        parsed = false;
    }
    if (auto& failure = builder.failure())
        return err(Error(failure->message(), bounds.kind));
    if (!parsed)
        return err(bounds.kind, "invalid JSON");
    return builder.take();
}

std::unexpected<Error> out_of_range(double number, std::string_view field, std::string_view type)
{
    return err(ErrorKind::invalid_argument, "invalid value: floating point `{}` out of range for {}", number,
        field.empty() ? std::string(type) : fmt::format("{} `{}`", type, field));
}

Result<double> finite_number(Json const& value, std::string_view field, std::string_view type)
{
    if (!value.is_number())
        return invalid_type(value, field.empty() ? std::string(type) : fmt::format("{} for `{}`", type, field));
    auto number = value.get<double>();
    if (!std::isfinite(number))
        return out_of_range(number, field, type);
    return number;
}

// Counts the bytes the lexer has taken.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    char const* at { nullptr };
    std::size_t* taken { nullptr };

    reference operator*() const { return *at; }
    CountingIterator& operator++()
    {
        ++at;
        if (taken)
            ++*taken;
        return *this;
    }
    CountingIterator operator++(int)
    {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(CountingIterator const& other) const { return at == other.at; }
};

// Where each value ends, in the order the values begin (the order of a
// depth-first walk of the parsed value), and where the lexer stopped on a
// text that does not parse.
class EndOffsets {
public:
    EndOffsets(std::size_t const& taken, std::size_t max_depth)
        : m_taken(taken)
        , m_max_depth(max_depth)
    {
    }
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, Json::string_t const&) { return scalar(); }
    bool string(Json::string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return stop(); }
    bool start_object(std::size_t) { return open(); }
    bool key(Json::string_t& name)
    {
        // A repeated key stops the text where the strict parser refused it.
        if (!m_keys.back().insert(name).second)
            return stop();
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const&)
    {
        m_stopped = position;
        return false;
    }

    std::vector<std::size_t> const& ends() const { return m_ends; }
    std::optional<std::size_t> stopped() const { return m_stopped; }

private:
    bool scalar()
    {
        m_ends.push_back(m_taken);
        return true;
    }
    bool stop()
    {
        m_stopped = m_taken;
        return false;
    }
    bool open()
    {
        if (m_open.size() + 1 > m_max_depth)
            return stop();
        m_open.push_back(m_ends.size());
        m_ends.push_back(0);
        m_keys.emplace_back();
        return true;
    }
    bool close()
    {
        m_ends[m_open.back()] = m_taken;
        m_open.pop_back();
        m_keys.pop_back();
        return true;
    }

    std::size_t const& m_taken;
    std::size_t m_max_depth;
    std::vector<std::size_t> m_ends;
    std::vector<std::size_t> m_open;
    std::vector<std::unordered_set<std::string>> m_keys;
    std::optional<std::size_t> m_stopped;
};

// The depth-first position of `target` in `root`, or none.
std::optional<std::size_t> walk_index(Json const& root, Json const* target)
{
    std::size_t index = 0;
    std::optional<std::size_t> found;
    auto visit = [&](auto&& self, Json const& value) -> bool {
        if (&value == target) {
            found = index;
            return true;
        }
        ++index;
        if (value.is_structured()) {
            for (auto const& child : value) {
                if (self(self, child))
                    return true;
            }
        }
        return false;
    };
    visit(visit, root);
    return found;
}


} // namespace

Result<Json> parse_strict(std::string_view text, ReadBounds bounds) { return parse_into<Json>(text, bounds, nullptr); }

namespace {

// nlohmann's serializer, too, takes a string one character at a time.
constexpr std::size_t long_dump = 1024;

bool has_long_string(Json const& value)
{
    if (value.is_string())
        return value.get_ref<std::string const&>().size() >= long_dump;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key().size() >= long_dump || has_long_string(it.value()))
                return true;
    } else if (value.is_array()) {
        return std::ranges::any_of(value, [](Json const& item) { return has_long_string(item); });
    }
    return false;
}

std::string dumped(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Long valid strings in runs; the rest as the serializer writes them.
void dump_string(std::string& out, std::string const& text)
{
    if (text.size() < long_dump || !is_valid_utf8(text)) {
        out += dumped(Json(text));
        return;
    }
    append_json_string(out, text);
}

void dump_into(std::string& out, Json const& value)
{
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out.push_back(',');
            first = false;
            dump_string(out, it.key());
            out.push_back(':');
            dump_into(out, it.value());
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (auto const& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            dump_into(out, item);
        }
        out.push_back(']');
    } else if (value.is_string()) {
        dump_string(out, value.get_ref<std::string const&>());
    } else {
        out += dumped(value);
    }
}

} // namespace

std::string dump_compact(Json const& value)
{
    if (!has_long_string(value))
        return dumped(value);
    std::string out;
    dump_into(out, value);
    return out;
}

Result<void> check_text_bounds(std::string_view text, ReadBounds const& bounds)
{
    if (text.size() > bounds.max_bytes)
        return err(ErrorKind::too_large, "JSON text of {} bytes exceeds the {}-byte bound", text.size(), bounds.max_bytes);
    // nlohmann's lexer takes a NUL byte for the end of the text and would
    // ignore whatever follows it.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return err(bounds.kind, "invalid JSON: NUL byte at offset {}", nul);
    return {};
}

TextPosition failure_position(std::string_view text, Json const* root, Json const* node, std::size_t max_depth)
{
    std::size_t taken = 0;
    EndOffsets offsets(taken, max_depth);
    CountingIterator first { text.data(), &taken };
    CountingIterator last { text.data() + text.size(), nullptr };
    try {
        Json::sax_parse(first, last, &offsets, nlohmann::detail::input_format_t::json, true);
    } catch (std::exception const&) {
    }
    std::size_t offset = text.size();
    if (offsets.stopped()) {
        offset = *offsets.stopped();
    } else if (root && node) {
        if (auto index = walk_index(*root, node); index && *index < offsets.ends().size())
            offset = offsets.ends()[*index];
    }
    offset = std::min(offset, text.size());
    auto const before = text.substr(0, offset);
    TextPosition at;
    at.line = std::size_t(std::ranges::count(before, '\n')) + 1;
    auto const last_line = before.rfind('\n');
    at.column = last_line == std::string_view::npos ? offset : offset - last_line - 1;
    return at;
}


Result<nlohmann::json> parse_strict_sorted(std::string_view text, ReadBounds bounds, RepeatedKeys* repeated)
{
    return parse_into<nlohmann::json>(text, bounds, repeated);
}

std::string_view type_name(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    default: return "value";
    }
}

std::unexpected<Error> invalid_type(Json const& value, std::string_view expected)
{
    return err(ErrorKind::invalid_argument, "invalid type: {}, expected {}", type_name(value), expected);
}

Result<float> narrow_f32(double number, std::string_view field)
{
    // Half a unit past the largest float: below it a number rounds to a finite float.
    constexpr double limit = double(std::numeric_limits<float>::max()) + 0x1p103;
    if (!std::isfinite(number) || std::fabs(number) >= limit)
        return out_of_range(number, field, "f32");
    return float(number);
}

Result<float> f32_of(Json const& value, std::string_view field) { return narrow_f32(TRY(finite_number(value, field, "f32")), field); }

Result<double> f64_of(Json const& value, std::string_view field) { return finite_number(value, field, "f64"); }

Result<float> f32_value(Json const& value) { return f32_of(value); }

std::string expected_list(std::span<std::string_view const> names)
{
    std::string list;
    for (auto name : names) {
        if (!list.empty())
            list += ", ";
        list += fmt::format("`{}`", name);
    }
    return list;
}

Result<std::size_t> variant_index(Json const& value, std::span<std::string_view const> names)
{
    if (!value.is_string())
        return invalid_type(value, "variant identifier");
    return name_index(value.get_ref<std::string const&>(), names);
}

Result<std::size_t> name_index(std::string_view text, std::span<std::string_view const> names)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text)
            return i;
    }
    return err(ErrorKind::invalid_argument, "unknown variant `{}`, expected one of {}", text, expected_list(names));
}

Result<FieldReader> FieldReader::of(Json const& value, std::string_view record, std::span<std::string_view const> names, FieldPolicy policy)
{
    if (value.is_array() && policy.array_form) {
        if (value.size() != names.size())
            return err(ErrorKind::invalid_argument, "invalid length {}, expected struct {} with {} elements", value.size(), record,
                names.size());
    } else if (!value.is_object()) {
        return invalid_type(value, fmt::format("struct {}", record));
    } else if (policy.index_once) {
        FieldReader reader(value, names);
        TRY(reader.index(policy));
        return reader;
    } else if (policy.unknown == FieldPolicy::Unknown::refuse) {
        for (auto const& [key, field] : value.items()) {
            if (std::find(names.begin(), names.end(), key) == names.end())
                return err(ErrorKind::invalid_argument, "unknown field `{}`, expected one of {}", key, expected_list(names));
        }
    }
    return FieldReader(value, names);
}

// One walk over the object's keys, each matched against the field list.
Result<void> FieldReader::index(FieldPolicy policy)
{
    std::span<Json const*> slots(m_inline);
    if (m_names.size() > inline_slots) {
        m_slots.assign(m_names.size(), nullptr);
        slots = m_slots;
    }
    for (auto it = m_value->begin(); it != m_value->end(); ++it) {
        std::string_view const key = it.key();
        std::size_t index = 0;
        while (index < m_names.size() && m_names[index] != key)
            ++index;
        if (index == m_names.size()) {
            if (policy.unknown == FieldPolicy::Unknown::refuse)
                return err(ErrorKind::invalid_argument, "unknown field `{}`, expected one of {}", key, expected_list(m_names));
            continue;
        }
        if (slots[index])
            return err(ErrorKind::invalid_argument, "duplicate field `{}`", key);
        slots[index] = &it.value();
    }
    m_indexed = true;
    return {};
}

Result<std::string> text_of(Json const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<std::string> text_for(Json const& value, std::string_view field)
{
    if (!value.is_string())
        return invalid_type(value, fmt::format("a string for `{}`", field));
    return value.get<std::string>();
}

Result<bool> bool_for(Json const& value, std::string_view field)
{
    if (!value.is_boolean())
        return invalid_type(value, fmt::format("a boolean for `{}`", field));
    return value.get<bool>();
}

double shortest_double(float value)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = value;
    if (ec == std::errc {})
        std::from_chars(buffer, end, widened);
    return widened;
}

Result<bool> bool_of(Json const& value)
{
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    return value.get<bool>();
}

template<typename J>
J& BasicJsonBuilder<J>::place(J value)
{
    if (m_open.empty()) {
        m_root = std::move(value);
        return m_root;
    }
    auto& parent = *m_open.back();
    if (parent.is_array()) {
        parent.push_back(std::move(value));
        return parent.back();
    }
    // A record's keys are unique, and so are a map's: appended without a search.
    auto& object = parent.template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, Json>) {
        object.emplace_back(std::string(m_key), std::move(value));
        return object.back().second;
    } else {
        return object.emplace_hint(object.end(), std::string(m_key), std::move(value))->second;
    }
}

template<typename J>
void BasicJsonBuilder<J>::begin_object()
{
    m_open.push_back(&place(J::object()));
}
template<typename J>
void BasicJsonBuilder<J>::begin_object(std::size_t members)
{
    begin_object();
    if constexpr (std::is_same_v<J, Json>)
        m_open.back()->template get_ref<typename J::object_t&>().reserve(members);
}
template<typename J>
void BasicJsonBuilder<J>::begin_array()
{
    m_open.push_back(&place(J::array()));
}
template<typename J>
void BasicJsonBuilder<J>::null()
{
    place(nullptr);
}
template<typename J>
void BasicJsonBuilder<J>::string(std::string_view text)
{
    place(std::string(text));
}
template<typename J>
void BasicJsonBuilder<J>::boolean(bool value)
{
    place(value);
}
template<typename J>
void BasicJsonBuilder<J>::unsigned_integer(std::uint64_t value)
{
    place(value);
}
template<typename J>
void BasicJsonBuilder<J>::signed_integer(std::int64_t value)
{
    place(value);
}
template<typename J>
void BasicJsonBuilder<J>::float32(float value)
{
    if (std::isfinite(value))
        place(shortest_double(value));
    else
        place(nullptr);
}
template<typename J>
void BasicJsonBuilder<J>::float64(double value)
{
    if (std::isfinite(value))
        place(value);
    else
        place(nullptr);
}
template<typename J>
void BasicJsonBuilder<J>::value(J built)
{
    place(std::move(built));
}
template<typename J>
J BasicJsonBuilder<J>::take()
{
    return std::move(m_root);
}

template class BasicJsonBuilder<Json>;
template class BasicJsonBuilder<nlohmann::json>;

void record_detail::KeyList::add(std::string_view key)
{
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
        panic(fmt::format("a described record repeats the key `{}`", key));
    keys.push_back(key);
}

void append_json_string(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t run = 0;
    constexpr std::uint64_t lows = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto zero_byte = [&](std::uint64_t v) { return (v - lows) & ~v & highs; };
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Eight bytes at a time while none needs escaping.
        for (std::uint64_t word = 0; at + 8 <= text.size(); at += 8) {
            std::memcpy(&word, text.data() + at, 8);
            if ((((word - lows * 0x20) & ~word & highs) | zero_byte(word ^ (lows * '"')) | zero_byte(word ^ (lows * '\\'))) != 0)
                break;
        }
        if (at >= text.size())
            break;
        auto const c = std::uint8_t(text[at]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text, run, at - run);
        run = at + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", unsigned(c)); break;
        }
    }
    out.append(text, run, text.size() - run);
    out.push_back('"');
}

} // namespace palavo::json
