// The least likely token of a word, from the token log-probabilities of a decode.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace palavo::ledger {

// The smallest of logprobs[token_start, token_start + token_count); none when
// the count is 0, the span runs past the list, or a value in it is NaN.
std::optional<float> min_logprob_in_span(std::span<float const> logprobs, std::size_t token_start,
    std::size_t token_count);

} // namespace palavo::ledger
