/*
 * Reads JSON text in one pass into a flat vector of nodes and turns that row into a Json tree on
 * request. A container's node comes before its contents, and `end` holds the index just past its
 * last descendant, so following `end` steps from one sibling to the next. Keys, strings and
 * numbers are views, either into the source text or into the row's buffer of decoded strings.
 * Numbers are checked while reading but stay text until `document`, `as_u64` or `number_text`
 * converts them. `FlatJson::parse` joins both halves, handing some texts to `parse_strict`
 * instead.
 */
#include <palavo/base/json_flat.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <palavo/base/json.h>
#include <palavo/base/utf8.h>

namespace palavo::json {

// Recursive descent over the text with a single cursor, `m_at`. The bool methods return false
// after storing a message in `m_error`, which `run` turns into the returned error; `hex4` reports
// failure with -1 instead. Nothing rewinds the cursor, so a failed parser cannot resume.
class FlatJsonParser {
public:
    FlatJsonParser(FlatJson& row, std::string_view text, std::size_t max_depth,
        std::size_t node_limit = std::numeric_limits<std::size_t>::max())
        : m_row(row)
        , m_text(text)
        , m_max_depth(max_depth)
        , m_node_limit(node_limit)
    {
    }

    // Whether the read stopped at the node limit (the text is not refused).
    bool over_limit() const { return m_over_limit; }

    // A refused text leaves the nodes read so far in the row, so its contents are meaningful only
    // after success.
    Result<void> run()
    {
        m_row.m_nodes.clear();
        m_row.m_decoded.clear();
        // Decoded strings are never longer than their text: views into the
        // buffer stay valid while it fills.
        m_row.m_decoded.reserve(m_text.size());
        // A UTF-8 byte order mark is accepted at the very start only; anywhere else outside a
        // string it is refused as an invalid value.
        if (m_text.starts_with("\xEF\xBB\xBF"))
            m_at = 3;
        skip_space();
        if (!value({}, 0))
            return failure();
        skip_space();
        // One value makes up the whole text: `1 2` stops here with the cursor on the `2`.
        if (m_at != m_text.size())
            return refuse("invalid JSON");
        return {};
    }

private:
    static constexpr std::size_t linear_keys = 16;

    // Appends the node for one value, then its descendants. Callers skip white space first, since
    // a space here would be taken for a malformed number. `depth` counts the containers already
    // open around the value.
    bool value(std::string_view key, std::size_t depth)
    {
        if (m_at >= m_text.size())
            return fail("invalid JSON");
        // Tested before the push, so the row never holds more than `m_node_limit` nodes. The flag
        // lets the caller tell this stop from bad JSON.
        if (m_row.m_nodes.size() >= m_node_limit) {
            m_over_limit = true;
            return fail("too many values");
        }
        char c = m_text[m_at];
        // Kept as an index because reading children pushes more nodes, which may reallocate the
        // vector and would leave a reference to this node dangling.
        auto index = std::uint32_t(m_row.m_nodes.size());
        m_row.m_nodes.push_back(FlatJson::Node { .key = key });
        auto& nodes = m_row.m_nodes;
        switch (c) {
        case '{':
        case '[': {
            // With a maximum of 1, `[]` passes and `[[]]` is refused; with 0 only scalars pass.
            // This also bounds the recursion.
            if (depth + 1 > m_max_depth)
                return fail(fmt::format("JSON nesting exceeds {} levels", m_max_depth));
            ++m_at;
            bool ok = c == '{' ? object(index, depth + 1) : array(depth + 1);
            if (!ok)
                return false;
            nodes[index].kind = c == '{' ? FlatJson::Kind::object : FlatJson::Kind::array;
            break;
        }
        case '"': {
            ++m_at;
            // Handing out a reference into the vector works here because `string` pushes no nodes;
            // the same holds for `number` below.
            if (!string(nodes[index].text))
                return false;
            nodes[index].kind = FlatJson::Kind::string;
            break;
        }
        case 't':
        case 'f':
        case 'n': {
            std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
            if (m_text.substr(m_at, word.size()) != word)
                return fail("invalid JSON");
            m_at += word.size();
            nodes[index].kind = c == 'n' ? FlatJson::Kind::null : FlatJson::Kind::boolean;
            nodes[index].flag = c == 't';
            break;
        }
        default:
            if (!number(nodes[index].text))
                return false;
            nodes[index].kind = FlatJson::Kind::number;
            break;
        }
        // Set last, once all descendants are in. For `[1,[2]]` the nodes are outer, 1, inner, 2,
        // and the ends are 4, 2, 4, 4.
        m_row.m_nodes[index].end = std::uint32_t(m_row.m_nodes.size());
        return true;
    }

    // `self` is the index of this object's own node, whose `end` is not set yet; `repeated` uses
    // it to find the members read so far.
    bool object(std::uint32_t self, std::size_t depth)
    {
        if (closes_at_once('}'))
            return true;
        std::size_t count = 0;
        std::unordered_set<std::string_view> keys;
        while (true) {
            // Also refuses a trailing comma: after `{"a":1,` a closing brace is not a quote. In
            // arrays the same slip fails in `value`, where `]` is no number.
            if (peek() != '"')
                return fail("invalid JSON");
            ++m_at;
            std::string_view key;
            if (!string(key))
                return false;
            if (repeated(self, count, keys, key))
                return fail(fmt::format("duplicate field `{}`", key));
            ++count;
            skip_space();
            if (peek() != ':')
                return fail("invalid JSON");
            ++m_at;
            skip_space();
            bool closed = false;
            if (!value(key, depth) || !comma_or_close('}', closed))
                return false;
            if (closed)
                return true;
        }
    }

    // An empty container: its closing bracket follows at once.
    bool closes_at_once(char close)
    {
        skip_space();
        if (peek() != close)
            return false;
        ++m_at;
        return true;
    }

    // After a value inside a container: a comma, or its closing bracket.
    bool comma_or_close(char close, bool& closed)
    {
        skip_space();
        // At the end of the text `peek` gives a null character, which is neither a comma nor a
        // bracket, so an unclosed container fails below.
        char c = peek();
        ++m_at;
        closed = c == close;
        if (!closed && c != ',')
            return fail("invalid JSON");
        skip_space();
        return true;
    }

    // Whether `key` names an earlier member of the object at `self`.
    bool repeated(std::uint32_t self, std::size_t count, std::unordered_set<std::string_view>& keys, std::string_view key) const
    {
        // Small objects are scanned node by node, which spares them the hash set. An object of n
        // members costs about n²/2 comparisons this way, hence the cut-off.
        if (count < linear_keys) {
            bool found = false;
            m_row.each_child_while_open(self, [&](FlatJson::Node const& member) { found = found || member.key == key; });
            return found;
        }
        // Runs once, at the 17th key: the set takes the 16 members already read, and from then on
        // each new key adds itself through the insert below.
        if (keys.empty())
            m_row.each_child_while_open(self, [&](FlatJson::Node const& member) { keys.insert(member.key); });
        return !keys.insert(key).second;
    }

    bool array(std::size_t depth)
    {
        if (closes_at_once(']'))
            return true;
        while (true) {
            bool closed = false;
            if (!value({}, depth) || !comma_or_close(']', closed))
                return false;
            if (closed)
                return true;
        }
    }

    // After the opening quote. A string without escapes is a view of the
    // text; one with escapes is decoded into the row's buffer.
    bool string(std::string_view& out)
    {
        auto start = m_at;
        // `npos` means no escape met so far. Otherwise it is the offset in the shared buffer where
        // this string begins.
        std::size_t decoded_from = std::string::npos;
        auto& decoded = m_row.m_decoded;
        while (true) {
            if (m_at >= m_text.size())
                return fail("invalid JSON");
            auto byte = static_cast<unsigned char>(m_text[m_at]);
            if (byte == '"') {
                // Strings are decoded one at a time, so this one is the tail of the buffer and
                // needs no stored length.
                if (decoded_from == std::string::npos)
                    out = m_text.substr(start, m_at - start);
                else
                    out = std::string_view(decoded).substr(decoded_from);
                ++m_at;
                return true;
            }
            // Raw control characters, line breaks and tabs included, must be written as escapes.
            if (byte < 0x20)
                return fail("invalid JSON");
            if (byte == '\\') {
                // The first escape moves the string to the buffer, along with the plain part
                // already passed: for `ab\ncd`, `ab` is copied here, then the line break, then
                // `cd` as it is read.
                if (decoded_from == std::string::npos) {
                    decoded_from = decoded.size();
                    decoded.append(m_text.substr(start, m_at - start));
                }
                if (!escape(decoded))
                    return false;
                continue;
            }
            char32_t code;
            // Invalid UTF-8 is refused even in strings that need no decoding. The code point
            // itself is not used; only the length matters.
            auto length = decode_utf8(m_text, m_at, code);
            if (length == 0)
                return fail("invalid JSON");
            if (decoded_from != std::string::npos)
                decoded.append(m_text.substr(m_at, length));
            m_at += length;
        }
    }

    // At a backslash.
    bool escape(std::string& decoded)
    {
        ++m_at;
        if (m_at >= m_text.size())
            return fail("invalid JSON");
        char c = m_text[m_at++];
        switch (c) {
        case '"': decoded += '"'; return true;
        case '\\': decoded += '\\'; return true;
        case '/': decoded += '/'; return true;
        case 'b': decoded += '\b'; return true;
        case 'f': decoded += '\f'; return true;
        case 'n': decoded += '\n'; return true;
        case 'r': decoded += '\r'; return true;
        case 't': decoded += '\t'; return true;
        case 'u': break;
        default: return fail("invalid JSON");
        }
        auto first = hex4();
        if (first < 0)
            return fail("invalid JSON");
        std::uint32_t code = std::uint32_t(first);
        // A low surrogate may only follow a high one, so on its own it is refused.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return fail("invalid JSON");
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (m_text.substr(m_at, 2) != "\\u")
                return fail("invalid JSON");
            m_at += 2;
            auto second = hex4();
            // The lower bound also catches the -1 that `hex4` returns for bad digits.
            if (second < 0xDC00 || second > 0xDFFF)
                return fail("invalid JSON");
            code = 0x10000 + ((code - 0xD800) << 10) + (std::uint32_t(second) - 0xDC00);
        }
        append_utf8(decoded, char32_t(code));
        return true;
    }

    // Reads four hex digits of either case, or returns -1 when the text is too short or a digit is
    // wrong.
    int hex4()
    {
        if (m_at + 4 > m_text.size())
            return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_at++];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    }

    // Returns false if there is not at least one digit, which refuses `1.` and `1e`.
    bool digits()
    {
        auto start = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at > start;
    }

    bool number(std::string_view& out)
    {
        auto start = m_at;
        if (peek() == '-')
            ++m_at;
        // A leading zero stands alone: in `01` the number ends after `0`, and the caller then
        // refuses the `1`.
        if (peek() == '0')
            ++m_at;
        else if (!(peek() >= '1' && peek() <= '9') || !digits())
            return fail("invalid JSON");
        bool integer = true;
        if (peek() == '.') {
            ++m_at;
            integer = false;
            if (!digits())
                return fail("invalid JSON");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            integer = false;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (!digits())
                return fail("invalid JSON");
        }
        out = m_text.substr(start, m_at - start);
        if (integer && fits_integer(out))
            return true;
        // Past the range of a double is a syntax error, as the strict parser says.
        double value = 0;
        auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), value);
        // `from_chars` reports too large and too small alike. `1e400` is refused here, while
        // `1e-400` passes and later becomes zero.
        if (ec == std::errc::result_out_of_range && overflows(out))
            return fail("invalid JSON");
        return true;
    }

    // Picks types as `number_value` does: signed 64 bits after a minus sign, unsigned 64 bits
    // otherwise. Longer integers are not refused for that, but go on to the double check.
    static bool fits_integer(std::string_view text)
    {
        if (text.starts_with('-')) {
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            return ec == std::errc {};
        }
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc {};
    }

    // Whether a number out of a double's range is too large (not too small):
    // the power of ten of its first significant digit is positive.
    static bool overflows(std::string_view text)
    {
        // Examples: `123.4e5` has magnitude 2 and exponent 5, giving 7; `0.001e400` has -3 and
        // 400, giving 397, too large.
        auto e = text.find_first_of("eE");
        auto mantissa = text.substr(0, e);
        long long exponent = 0;
        if (e != std::string_view::npos) {
            auto digits = text.substr(e + 1);
            bool negative = digits.starts_with('-');
            if (digits.starts_with('-') || digits.starts_with('+'))
                digits.remove_prefix(1);
            // Thousands of digits of exponent saturate.
            for (char c : digits)
                exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
            if (negative)
                exponent = -exponent;
        }
        auto point = mantissa.find('.');
        auto whole = mantissa.substr(0, point);
        if (whole.starts_with('-'))
            whole.remove_prefix(1);
        auto first = whole.find_first_not_of('0');
        long long magnitude = 0;
        if (first != std::string_view::npos) {
            magnitude = (long long)(whole.size() - first) - 1;
        } else if (point != std::string_view::npos) {
            auto fraction = mantissa.substr(point + 1);
            auto nonzero = fraction.find_first_not_of('0');
            // A mantissa of zeros is zero whatever its exponent, so it cannot overflow.
            if (nonzero == std::string_view::npos)
                return false;
            magnitude = -(long long)nonzero - 1;
        } else {
            return false;
        }
        return magnitude + exponent > 0;
    }

    // Returns a null character at the end of the text. A real one in the text looks the same, but
    // no caller accepts it as syntax, so both end in refusal.
    char peek() const { return m_at < m_text.size() ? m_text[m_at] : '\0'; }

    void skip_space()
    {
        while (m_at < m_text.size()) {
            char c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    bool fail(std::string message)
    {
        m_error = std::move(message);
        return false;
    }

    // The message goes in as an argument, not as the format, because it may quote a key containing
    // braces.
    std::unexpected<Error> refuse(std::string message) { return err(ErrorKind::invalid_argument, "{}", message); }
    std::unexpected<Error> failure() { return refuse(m_error); }

    FlatJson& m_row;
    std::string_view m_text;
    std::size_t m_max_depth;
    std::size_t m_node_limit;
    bool m_over_limit { false };
    std::size_t m_at { 0 };
    std::string m_error;
};

// The nodes keep views into `text`, so it must outlive the row's use. Reading again replaces the
// nodes and invalidates pointers to them.
Result<void> FlatJson::read(std::string_view text, std::size_t max_depth) { return FlatJsonParser(*this, text, max_depth).run(); }

// Returns null when `object` is not an object or lacks the key. `object` must be a node of this
// very row, since its index comes from pointer arithmetic.
FlatJson::Node const* FlatJson::member(Node const& object, std::string_view key) const
{
    if (!object.is_object())
        return nullptr;
    Node const* found = nullptr;
    // The first child directly follows its parent. In `{"a":[1,2],"b":3}` the search for `b` goes
    // from node 1 straight to node 4, past the array's values.
    auto at = std::uint32_t(&object - m_nodes.data()) + 1;
    while (at < object.end && !found) {
        if (m_nodes[at].key == key)
            found = &m_nodes[at];
        at = m_nodes[at].end;
    }
    return found;
}

namespace {

// Integers become unsigned, or signed after a minus sign; those beyond 64 bits and anything with a
// point or exponent become doubles, so `1e3` is a double.
Json number_value(std::string_view text)
{
    if (text.find_first_of(".eE") == std::string_view::npos) {
        if (text.starts_with('-')) {
            std::int64_t value = 0;
            if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc {})
                return value;
        } else {
            std::uint64_t value = 0;
            if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc {})
                return value;
        }
    }
    double value = 0;
    // Out of range is a value too small for a double (the reader refused
    // the too large): zero, with its sign.
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range)
        value = text.starts_with('-') ? -0.0 : 0.0;
    return value;
}

} // namespace

Result<Json> FlatJson::parse(std::string_view text, ReadBounds const& bounds)
{
    if (bounds.f32_numbers)
        return parse_strict(text, bounds);
    TRY(check_text_bounds(text, bounds));
    FlatJson row;
    // A text dense with small values would take more memory as nodes than
    // as a document: past this many the document parser reads it instead.
    FlatJsonParser parser(row, text, bounds.max_depth, text.size() / 16 + 64);
    if (auto read = parser.run(); !read) {
        // For 1,600 bytes the limit is 164 nodes. Beyond it the partial row is dropped and the
        // text is read again from its start, so this limit never reaches the caller as an error.
        if (parser.over_limit())
            return parse_strict(text, bounds);
        // Keeps the message but reports it under the kind the caller chose.
        return err(Error(read.error().message(), bounds.kind));
    }
    return row.document();
}

// Strings and keys are copied, so the result does not depend on the row or its text. An empty row
// gives null.
Json FlatJson::document() const
{
    // Built from the last value back, so that each container takes values
    // already made.
    std::vector<Json> made(m_nodes.size());
    // Children have higher indexes than their parent, so going backwards finds them finished,
    // without recursion. Each is then moved into its one parent.
    for (auto at = m_nodes.size(); at-- > 0;) {
        auto const& node = m_nodes[at];
        switch (node.kind) {
        case Kind::null: made[at] = nullptr; break;
        case Kind::boolean: made[at] = node.flag; break;
        case Kind::string: made[at] = std::string(node.text); break;
        case Kind::number: made[at] = number_value(node.text); break;
        case Kind::array: {
            Json::array_t values;
            each_child(node, [&](Node const& child) { values.push_back(std::move(made[std::size_t(&child - m_nodes.data())])); });
            made[at] = std::move(values);
            break;
        }
        case Kind::object: {
            Json object = Json::object();
            auto& entries = object.get_ref<Json::object_t&>();
            // Members are appended in text order; the reader has already refused repeated keys.
            each_child(node, [&](Node const& child) {
                entries.emplace_back(std::string(child.key), std::move(made[std::size_t(&child - m_nodes.data())]));
            });
            made[at] = std::move(object);
            break;
        }
        }
    }
    return m_nodes.empty() ? Json() : std::move(made.front());
}

// Gives 0 for anything that is not a whole number from 0 to 2^64 - 1, so callers cannot tell such
// a value from a real 0. `1e3` gives 1000; `-5` and `1.5` give 0.
std::uint64_t FlatJson::as_u64(Node const& number)
{
    if (!number.is_number())
        return 0;
    auto value = number_value(number.text);
    // Must be tested first: `is_number_integer` is true for unsigned values too, and reading a
    // large one as signed would turn it into 0.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer())
        return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
    auto v = value.get<double>();
    // The upper bound is 2^64; converting a double that large, or a negative one, to an unsigned
    // integer is undefined.
    if (!std::isfinite(v) || v < 0 || v != std::floor(v) || v >= 18446744073709551616.0)
        return 0;
    return std::uint64_t(v);
}

// Gives the converted value's text, not the source spelling: `1E2` comes out as `100.0`.
std::string FlatJson::number_text(Node const& number) { return number_value(number.text).dump(); }

} // namespace palavo::json
