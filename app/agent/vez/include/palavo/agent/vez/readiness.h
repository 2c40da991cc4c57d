// Whether a sealed spoken group is a complete conversational turn, asked of
// the assistive lane's provider as a one-word classification. Fails closed:
// any stream that is not exactly one clean COMPLETE or CONTINUE is an error.
//
//   bool complete = TRY(co_await assess_readiness(*provider, text, options));
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <palavo/agent/agent_provider.h>
#include <palavo/base/error.h>

namespace palavo::agent::vez {

// The system prompt of every assessment (606 bytes).
extern std::string_view const readiness_prompt;

inline constexpr std::size_t readiness_text_limit = 1024;
inline constexpr std::chrono::milliseconds readiness_time_limit { 15000 };

// The assessment's options: `base` with the readiness prompt, no token limit
// and a fresh chain.
StreamOptions readiness_stream_options(StreamOptions base);

// The request's one user message: {"transcript": text} as compact JSON.
Message readiness_message(std::string_view transcript);

// One stream with no tools; true for COMPLETE, false for CONTINUE.
boost::asio::awaitable<Result<bool>> collect_readiness(AgentProvider& provider, Message message, StreamOptions options);

// `collect_readiness` under `limit`, failing with "consultation readiness
// assessment timed out" when it passes.
boost::asio::awaitable<Result<bool>> assess_readiness(AgentProvider& provider, std::string_view transcript,
    StreamOptions const& base, std::chrono::milliseconds limit = readiness_time_limit);

} // namespace palavo::agent::vez
