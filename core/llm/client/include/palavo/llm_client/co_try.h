// TRY for coroutines: `return` is not allowed there, so the error leaves
// through `co_return`. Keep `co_await` out of the expression: GCC 12 fails
// on a `co_await` inside a statement expression; await into a variable first.
#pragma once

#include <palavo/base/error.h>

#define CO_TRY(expression)                                                   \
    ({                                                                       \
        auto&& _palavo_co_try_result = (expression);                         \
        if (!_palavo_co_try_result) [[unlikely]]                             \
            co_return std::unexpected(std::move(_palavo_co_try_result).error()); \
        std::move(_palavo_co_try_result).value();                            \
    })
