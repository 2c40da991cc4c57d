// The statuses a gateway may refuse the upgrade with, and the error each one
// is classified as: checked on the classification itself and through the
// real transport.
#pragma once

#include <utility>

#include <palavo/asr_session/events.h>

namespace palavo::asr_session::test {

inline constexpr std::pair<unsigned, AsrSessionError> upgrade_statuses[] = {
    { 401, AsrSessionError::auth },
    { 403, AsrSessionError::auth },
    { 402, AsrSessionError::quota },
    { 429, AsrSessionError::rate_limited },
    { 400, AsrSessionError::protocol },
    { 404, AsrSessionError::protocol },
    { 503, AsrSessionError::transport },
    { 500, AsrSessionError::transport },
};

} // namespace palavo::asr_session::test
