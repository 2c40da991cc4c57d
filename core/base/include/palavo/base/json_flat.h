// A strict reader of one JSON text into a flat form that borrows its text:
// the values of a row without building a document, or a document built in
// one pass over them (strings copied whole, not a byte at a time). It
// accepts and refuses what json::parse_strict does (one value and white space, a
// leading byte order mark, valid UTF-8 and escapes, no repeated key in an
// object, a number a double holds, no NUL outside an escape, nesting within
// the bound), so that a row it reads is a row the strict parser would read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/base/error.h>
#include <palavo/base/json.h>

namespace palavo::json {

// The two refusals parse_strict makes before any parse: the size bound and a
// NUL byte ("JSON text of {n} bytes exceeds the {max}-byte bound", "invalid
// JSON: NUL byte at offset {n}"). Shared by both readers.
Result<void> check_text_bounds(std::string_view text, ReadBounds const& bounds);

class FlatJson {
public:
    enum class Kind : unsigned char { null, boolean, number, string, array, object };
    struct Node {
        Kind kind { Kind::null };
        bool flag { false };
        // The index just past this value's own values.
        std::uint32_t end { 0 };
        // The member's name, for a value inside an object.
        std::string_view key;
        // A string's decoded text, or a number's text as written.
        std::string_view text;

        bool is_string() const { return kind == Kind::string; }
        bool is_number() const { return kind == Kind::number; }
        bool is_array() const { return kind == Kind::array; }
        bool is_object() const { return kind == Kind::object; }
    };

    // Reads `text`, which must outlive the row's views. The row is reused:
    // each read replaces the last.
    Result<void> read(std::string_view text, std::size_t max_depth = 64);

    Node const& root() const { return m_nodes.front(); }
    // The first member of an object named `key`, or null.
    Node const* member(Node const& object, std::string_view key) const;
    // The values directly inside an array or object, in order.
    template<typename F>
    void each_child(Node const& node, F&& visit) const
    {
        auto at = std::uint32_t(&node - m_nodes.data()) + 1;
        while (at < node.end) {
            visit(m_nodes[at]);
            at = m_nodes[at].end;
        }
    }

    // parse_strict's answer for the same text and bounds, built through a
    // flat read: the same refusals and messages (a bound of `f32_numbers`
    // is left to parse_strict itself).
    static Result<Json> parse(std::string_view text, ReadBounds const& bounds);

    // The value read, as a document; numbers are typed as the strict parser
    // types them (unsigned, signed, else floating point).
    Json document() const;

    // A number as an unsigned integer: a non-negative integer, or a finite
    // whole number below 2^64 written as a float; else 0.
    static std::uint64_t as_u64(Node const& number);
    // A number written as the JSON library writes it back.
    static std::string number_text(Node const& number);

private:
    friend class FlatJsonParser;
    // The values read so far inside the object or array at `self`, which is
    // still open.
    template<typename F>
    void each_child_while_open(std::uint32_t self, F&& visit) const
    {
        auto at = self + 1;
        while (at < m_nodes.size()) {
            visit(m_nodes[at]);
            at = m_nodes[at].end;
        }
    }

    std::vector<Node> m_nodes;
    std::string m_decoded;
};

} // namespace palavo::json
