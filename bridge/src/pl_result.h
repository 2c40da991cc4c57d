// A result of the core as the shell's: the value as it is, the error through
// the caller's wording.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include <palavo/base/error.h>

#include "frame/types.h"

namespace palavo::bridge {

template<typename T, typename Word>
PlResult<T> pl_result(Result<T>&& result, Word word)
{
    if (!result)
        return std::unexpected(word(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace palavo::bridge
