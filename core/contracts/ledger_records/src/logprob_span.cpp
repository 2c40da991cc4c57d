#include <palavo/acoustic_ledger/logprob_span.h>

#include <cmath>

namespace palavo::ledger {

std::optional<float> min_logprob_in_span(std::span<float const> logprobs, std::size_t token_start,
    std::size_t token_count)
{
    if (token_count == 0 || token_start > logprobs.size() || token_count > logprobs.size() - token_start)
        return std::nullopt;
    float lowest = logprobs[token_start];
    for (std::size_t i = token_start; i < token_start + token_count; ++i) {
        // A NaN has no order: the minimum of such a span is not defined.
        if (std::isnan(logprobs[i]))
            return std::nullopt;
        lowest = std::min(lowest, logprobs[i]);
    }
    return lowest;
}

} // namespace palavo::ledger
