// The serialised form of values crossing the exported interface: big-endian
// integers, IEEE bit patterns, length-prefixed UTF-8 strings, count-prefixed
// sequences and maps, a presence byte for optional values, records field by
// field, enumerations as a 1-based signed 32-bit index and the variant's
// fields. One declaration per record or enumeration (`describe`) drives both
// its writer and its reader:
//
//   template<> struct Record<PlApplicationRuntimeSnapshot> {
//       static constexpr std::string_view name = "PlApplicationRuntimeSnapshot";
//       static constexpr auto fields = std::tuple { &S::state, &S::worker_count, ... };
//   };
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <palavo/base/panic.h>
#include <palavo/base/utf8.h>

namespace palavo::bridge {

// Why a value could not be read; the text is what the shell sees.
struct ReadFailure {
    // lift_arg and lift_string_arg place this text after the argument's name when they report a
    // failed conversion.
    std::string message;
};

// Failures travel as return values: a codec that gets one from a nested read passes it up
// unchanged, so the innermost reason is what reaches the caller.
template<typename T>
using Lifted = std::expected<T, ReadFailure>;

// Appends to a growing byte vector. Nothing is aligned or padded, so the order of the calls is the
// layout, and a reader must make the matching calls in the same order.
class ByteWriter {
public:
    // The width written is the width of T, so a caller passing a literal has to name the type:
    // put(1) would write four bytes, put<std::int8_t>(1) writes one.
    template<typename T>
        requires std::is_integral_v<T>
    void put(T value)
    {
        using U = std::make_unsigned_t<T>;
        // Shifting the unsigned form keeps the sign bit from spreading. As an int32, 258 is
        // shifted by 24, 16, 8 and 0, which gives 00 00 01 02; -1 gives FF FF FF FF.
        auto bits = static_cast<U>(value);
        for (int shift = int(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
            m_bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    // Raw bytes without a count: the reader must know the length from elsewhere, as
    // put_counted_bytes arranges.
    void put_bytes(std::string_view bytes)
    {
        auto at = m_bytes.size();
        m_bytes.resize(at + bytes.size());
        // An empty view may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty())
            std::memcpy(m_bytes.data() + at, bytes.data(), bytes.size());
    }
    // Sets the total capacity, counting bytes already written, not room on top of them.
    void reserve(std::size_t bytes) { m_bytes.reserve(bytes); }
    void put_count(std::size_t count)
    {
        // Longer than a signed 32-bit count cannot be written: a broken invariant.
        if (count > std::size_t(INT32_MAX))
            palavo::panic(fmt::format("value of {} items is too long to write", count));
        // The count takes exactly four bytes; lower() for byte vectors copies that many in front
        // of the content.
        put(static_cast<std::int32_t>(count));
    }
    // A count, then the bytes.
    void put_counted_bytes(std::string_view bytes)
    {
        put_count(bytes.size());
        put_bytes(bytes);
    }
    // A mutable reference, so that lower_bytes can move the finished vector out instead of copying
    // it.
    std::vector<std::uint8_t>& bytes() { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Evaluates the expression once and, on failure, returns from the enclosing function, which must
// itself return an expected with a ReadFailure error. It drops a successful value, so it suits
// checks such as need().
#define TRY_READ(expression)                                  \
    do {                                                      \
        auto _palavo_read = (expression);                     \
        if (!_palavo_read)                                    \
            return std::unexpected(_palavo_read.error());     \
    } while (false)

// Reads forward through bytes it does not own; they must outlive the reader and the views it hands
// out. A read checks the remaining length before it touches the buffer, so a short buffer gives a
// ReadFailure and leaves the position where it was.
class ByteReader {
public:
    explicit ByteReader(std::span<std::uint8_t const> bytes)
        : m_bytes(bytes)
    {
    }

    // Cannot wrap below zero, because m_position moves forward only after need() has found enough
    // bytes.
    std::size_t remaining() const { return m_bytes.size() - m_position; }

    template<typename T>
        requires std::is_integral_v<T>
    Lifted<T> get()
    {
        TRY_READ(need(sizeof(T)));
        std::make_unsigned_t<T> bits = 0;
        // The first byte ends up highest: 00 00 01 02 builds 0, 0, 1, then 1 * 256 + 2 = 258. The
        // cast back to the unsigned type undoes the promotion to int that narrow types go through.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | m_bytes[m_position + i]);
        m_position += sizeof(T);
        return static_cast<T>(bits);
    }

    Lifted<std::string_view> get_bytes(std::size_t count)
    {
        TRY_READ(need(count));
        // The view points into the source buffer, so a caller that keeps the text has to copy it
        // before the buffer is released.
        std::string_view view(reinterpret_cast<char const*>(m_bytes.data() + m_position), count);
        m_position += count;
        return view;
    }

    // A signed 32-bit count; a negative one is refused.
    Lifted<std::size_t> get_count(std::string_view what)
    {
        auto count = get<std::int32_t>();
        if (!count)
            return std::unexpected(count.error());
        // Tested before the conversion to size_t, where -1 would turn into a huge length. A count
        // that is merely too large passes here and fails later, when the bytes or elements it
        // promises are missing.
        if (*count < 0)
            return std::unexpected(ReadFailure { fmt::format("unexpected negative {} length: {}", what, *count) });
        return std::size_t(*count);
    }

    // A count (of a `what`), then that many bytes.
    Lifted<std::string_view> get_counted_bytes(std::string_view what)
    {
        auto count = get_count(what);
        if (!count)
            return std::unexpected(count.error());
        return get_bytes(*count);
    }

private:
    Lifted<void> need(std::size_t count) const
    {
        // Compares against what is left rather than adding count to m_position, since that sum
        // could overflow for a huge count.
        if (remaining() < count)
            return std::unexpected(ReadFailure { fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), count) });
        return {};
    }

    std::span<std::uint8_t const> m_bytes;
    std::size_t m_position { 0 };
};

// Declarations: specialise Record<T> (records) or Enum<T> (enumerations whose
// `value` member is a std::variant of record-like alternatives, in wire order).
template<typename T>
struct Record;
// Left undefined on purpose of lookup: for a type without a specialisation, the concepts below
// turn out false instead of failing to compile.
template<typename T>
struct Enum;
// A variant without fields.
template<typename T>
struct Unit {
    // T is not stored; it makes each fieldless alternative a type of its own, so a variant can
    // hold several of them and tell them apart.
    bool operator==(Unit const&) const = default;
};

// The primary template has no body, so using a type without a matching specialisation stops at
// compile time.
template<typename T>
struct Codec;

// The declaration of a record: its fields as members of S, in wire order.
//   PALAVO_WIRE_RECORD(PlModelOption, &S::id, &S::display_name)
#define PALAVO_WIRE_RECORD(T, ...)                                                                                                  \
    template<>                                                                                                                     \
    struct Record<T> {                                                                                                             \
        using S = T;                                                                                                               \
        static constexpr auto fields = std::tuple { __VA_ARGS__ };                                                                 \
    };

// Chooses the field-by-field codec. The test looks for `fields`, which PALAVO_WIRE_RECORD
// supplies.
template<typename T>
concept Described = requires { Record<T>::fields; };
// Chooses the variant codec. The test looks for `name`, which the reader also needs for its error
// text. A type should satisfy this or Described, not both, or the choice of codec is ambiguous.
template<typename T>
concept EnumDescribed = requires { Enum<T>::name; };

// bool counts as integral but is left out: it has no unsigned counterpart for put and get, and its
// reader must refuse bytes other than 0 and 1.
template<typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
struct Codec<T> {
    static void write(T value, ByteWriter& out) { out.put(value); }
    static Lifted<T> read(ByteReader& in) { return in.get<T>(); }
};

template<>
struct Codec<bool> {
    // The explicit int8_t matters: the conditional expression is an int and would otherwise be
    // written as four bytes.
    static void write(bool value, ByteWriter& out) { out.put<std::int8_t>(value ? 1 : 0); }
    static Lifted<bool> read(ByteReader& in)
    {
        auto byte = in.get<std::int8_t>();
        if (!byte)
            return std::unexpected(byte.error());
        if (*byte == 0 || *byte == 1)
            return *byte == 1;
        return std::unexpected(ReadFailure { "unexpected byte for Boolean" });
    }
};

// IEEE 754 values cross as the big-endian integer of their bits.
template<typename T>
    requires std::is_same_v<T, float> || std::is_same_v<T, double>
struct Codec<T> {
    using Bits = std::conditional_t<std::is_same_v<T, float>, std::uint32_t, std::uint64_t>;
    // Copying the bits preserves negative zero and NaN payloads, which a numeric conversion would
    // not. 1.0f has the bits 0x3F800000 and is written as 3F 80 00 00.
    static void write(T value, ByteWriter& out) { out.put(std::bit_cast<Bits>(value)); }
    static Lifted<T> read(ByteReader& in)
    {
        auto bits = in.get<Bits>();
        if (!bits)
            return std::unexpected(bits.error());
        return std::bit_cast<T>(*bits);
    }
};

// Validates before copying. The returned string owns its bytes, so the source buffer may be
// released straight afterwards.
inline Lifted<std::string> checked_utf8(std::string_view bytes)
{
    if (!is_valid_utf8(bytes))
        return std::unexpected(ReadFailure { "invalid UTF-8 in string" });
    return std::string(bytes);
}

template<>
struct Codec<std::string> {
    static void write(std::string const& value, ByteWriter& out)
    {
        // The count is in bytes, not characters: "é" is written as 00 00 00 02 C3 A9.
        out.put_counted_bytes(value);
    }
    static Lifted<std::string> read(ByteReader& in)
    {
        auto bytes = in.get_counted_bytes("string");
        if (!bytes)
            return std::unexpected(bytes.error());
        return checked_utf8(*bytes);
    }
};

template<typename T>
struct Codec<std::vector<T>> {
    // An empty vector is just the four zero bytes of its count.
    static void write(std::vector<T> const& value, ByteWriter& out)
    {
        out.put_count(value.size());
        for (auto const& item : value)
            Codec<T>::write(item, out);
    }
    static Lifted<std::vector<T>> read(ByteReader& in)
    {
        auto count = in.get_count("sequence");
        if (!count)
            return std::unexpected(count.error());
        std::vector<T> items;
        // Every element takes at least one byte: never reserve past the buffer.
        items.reserve(std::min(*count, in.remaining()));
        // The count is not trusted for allocation, only for the loop; if the buffer ends early,
        // the element read fails and the items gathered so far are dropped.
        for (std::size_t i = 0; i < *count; ++i) {
            auto item = Codec<T>::read(in);
            if (!item)
                return std::unexpected(item.error());
            items.push_back(std::move(*item));
        }
        return items;
    }
};

// A byte sequence: the same encoding as a sequence of u8, copied in bulk.
template<>
struct Codec<std::vector<std::uint8_t>> {
    static void write(std::vector<std::uint8_t> const& value, ByteWriter& out)
    {
        out.put_counted_bytes(std::string_view(reinterpret_cast<char const*>(value.data()), value.size()));
    }
    // The length is checked against the buffer before the vector is allocated, so an oversized
    // count costs no memory.
    static Lifted<std::vector<std::uint8_t>> read(ByteReader& in)
    {
        auto bytes = in.get_counted_bytes("sequence");
        if (!bytes)
            return std::unexpected(bytes.error());
        return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
};

template<typename T>
struct Codec<std::optional<T>> {
    // The tag is written even when the value is absent. An optional int32 holding 5 becomes 01 00
    // 00 00 05, and an empty one becomes the single byte 00.
    static void write(std::optional<T> const& value, ByteWriter& out)
    {
        out.put<std::int8_t>(value ? 1 : 0);
        if (value)
            Codec<T>::write(*value, out);
    }
    static Lifted<std::optional<T>> read(ByteReader& in)
    {
        auto tag = in.get<std::int8_t>();
        if (!tag)
            return std::unexpected(tag.error());
        if (*tag == 0)
            return std::optional<T>();
        // Other tags are refused rather than taken as present, since they suggest that reader and
        // writer are out of step.
        if (*tag != 1)
            return std::unexpected(ReadFailure { "unexpected tag byte for Optional" });
        auto value = Codec<T>::read(in);
        if (!value)
            return std::unexpected(value.error());
        return std::optional<T>(std::move(*value));
    }
};

template<>
struct Codec<std::map<std::string, std::string>> {
    using Map = std::map<std::string, std::string>;
    // std::map iterates in key order, so equal maps give identical bytes whatever order they were
    // filled in.
    static void write(Map const& value, ByteWriter& out)
    {
        out.put_count(value.size());
        for (auto const& [key, item] : value) {
            Codec<std::string>::write(key, out);
            Codec<std::string>::write(item, out);
        }
    }
    static Lifted<Map> read(ByteReader& in)
    {
        auto count = in.get_count("map");
        if (!count)
            return std::unexpected(count.error());
        Map map;
        for (std::size_t i = 0; i < *count; ++i) {
            auto key = Codec<std::string>::read(in);
            if (!key)
                return std::unexpected(key.error());
            auto item = Codec<std::string>::read(in);
            if (!item)
                return std::unexpected(item.error());
            // Keys may arrive in any order. When one is repeated the last value wins, so the map
            // can end up smaller than the count.
            map.insert_or_assign(std::move(*key), std::move(*item));
        }
        return map;
    }
};

// Takes no bytes in either direction; within an enumeration the index alone identifies the
// alternative.
template<typename T>
struct Codec<Unit<T>> {
    static void write(Unit<T> const&, ByteWriter&) { }
    static Lifted<Unit<T>> read(ByteReader&) { return Unit<T> {}; }
};

template<Described T>
struct Codec<T> {
    // The comma fold runs left to right, so the order of the member pointers in Record<T>::fields
    // is the wire order. Reordering them changes the format for both directions.
    static void write(T const& value, ByteWriter& out)
    {
        std::apply([&](auto... field) { (Codec<std::remove_cvref_t<decltype(value.*field)>>::write(value.*field, out), ...); },
            Record<T>::fields);
    }
    static Lifted<T> read(ByteReader& in)
    {
        // Fields are assigned one at a time, so T must be default-constructible.
        T value {};
        std::optional<ReadFailure> failure;
        // A fold cannot return early, so `failure` stands in for that: once it is set, later
        // fields are skipped and the first error is the one reported.
        std::apply(
            [&](auto... field) {
                ((failure ? void() : [&] {
                    auto item = Codec<std::remove_cvref_t<decltype(value.*field)>>::read(in);
                    if (item)
                        value.*field = std::move(*item);
                    else
                        failure = item.error();
                }()),
                    ...);
            },
            Record<T>::fields);
        if (failure)
            return std::unexpected(std::move(*failure));
        return value;
    }
};

template<EnumDescribed T>
struct Codec<T> {
    using Value = decltype(T::value);

    static void write(T const& value, ByteWriter& out)
    {
        // The position in the variant is the wire number: the first alternative is written as 1,
        // the third as 3. Inserting or moving an alternative renumbers those after it.
        out.put<std::int32_t>(static_cast<std::int32_t>(value.value.index() + 1));
        std::visit([&](auto const& alternative) { Codec<std::remove_cvref_t<decltype(alternative)>>::write(alternative, out); },
            value.value);
    }

    static Lifted<T> read(ByteReader& in)
    {
        auto index = in.get<std::int32_t>();
        if (!index)
            return std::unexpected(index.error());
        // The lower bound is tested first, so a negative index never reaches the unsigned cast.
        // With three alternatives 1 to 3 pass, while 0 and 4 are refused.
        if (*index < 1 || std::size_t(*index) > std::variant_size_v<Value>)
            return std::unexpected(ReadFailure { fmt::format("Invalid {} enum value: {}", Enum<T>::name, *index) });
        return read_alternative(in, std::size_t(*index - 1), std::make_index_sequence<std::variant_size_v<Value>>());
    }

private:
    // Turns the run-time index into a compile-time type: the fold compares `wanted` with each
    // position and runs the read for the one that matches.
    template<std::size_t... I>
    static Lifted<T> read_alternative(ByteReader& in, std::size_t wanted, std::index_sequence<I...>)
    {
        // A placeholder, since Lifted<T> needs some state to start from. The range check in read()
        // guarantees that one branch replaces it.
        Lifted<T> result = std::unexpected(ReadFailure {});
        ((I == wanted ? void([&] {
            using Alternative = std::variant_alternative_t<I, Value>;
            auto alternative = Codec<Alternative>::read(in);
            if (alternative)
                result = T { Value(std::in_place_index<I>, std::move(*alternative)) };
            else
                result = std::unexpected(alternative.error());
        }())
                      : void()),
            ...);
        return result;
    }
};

#undef TRY_READ

// A value written into a fresh byte vector.
template<typename T>
std::vector<std::uint8_t> lower_bytes(T const& value)
{
    ByteWriter out;
    Codec<T>::write(value, out);
    // bytes() returns a reference to the writer's member, so the explicit move is needed to avoid
    // copying the vector.
    return std::move(out.bytes());
}

// A top-level value read from `bytes`, which it must use up.
template<typename T>
Lifted<T> lift_bytes(std::span<std::uint8_t const> bytes)
{
    ByteReader in(bytes);
    auto value = Codec<T>::read(in);
    if (!value)
        return value;
    // Leftover bytes mean that the two sides disagree about the layout. Reading a uint32 from five
    // bytes succeeds in the codec but is refused here with a count of 1.
    if (in.remaining() != 0)
        return std::unexpected(ReadFailure { fmt::format("junk data left in buffer after lifting (count: {})", in.remaining()) });
    return value;
}

} // namespace palavo::bridge
