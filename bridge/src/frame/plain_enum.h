// Field-less enumerations on the wire: the declaration that names one and
// the codec that writes its index and refuses one past its last value.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "frame/codec.h"

namespace palavo::bridge {

// Field-less enumerations travel as their 1-based signed 32-bit index.
template<typename T>
struct PlainEnum;

// The declaration of a field-less enumeration: named on the wire as its type,
// its values 1 to `values`.
//   PALAVO_PLAIN_ENUM(PlPasteMode, 3)
#define PALAVO_PLAIN_ENUM(T, values)                                                                                               \
    template<>                                                                                                                     \
    struct PlainEnum<T> {                                                                                                          \
        static constexpr std::string_view name = #T;                                                                               \
        static constexpr int count = values;                                                                                       \
    };

template<typename T>
    requires requires { PlainEnum<T>::count; }
struct Codec<T> {
    static void write(T value, ByteWriter& out) { out.put<std::int32_t>(static_cast<std::int32_t>(value) + 1); }
    static Lifted<T> read(ByteReader& in)
    {
        auto index = in.get<std::int32_t>();
        if (!index)
            return std::unexpected(index.error());
        if (*index < 1 || *index > PlainEnum<T>::count)
            return std::unexpected(ReadFailure { fmt::format("Invalid {} enum value: {}", PlainEnum<T>::name, *index) });
        return static_cast<T>(*index - 1);
    }
};

} // namespace palavo::bridge
