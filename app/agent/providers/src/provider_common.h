// Pieces both providers share: the log target, key reads, event sends and
// the small conversions of content blocks.
#pragma once

#include <palavo/stream_events/agent_event_channel.h>
#include <palavo/agent/message.h>
#include <palavo/agent/providers/provider_factory.h>
#include <palavo/base/error.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palavo::agent::providers::detail {

inline constexpr std::string_view log_target = "palavo::agent::providers";

// The services with each one the caller left empty taken from the process
// defaults; "Failed to create {vendor} agent HTTP client" when even those
// hold no client.
Result<ProviderServices> with_default_services(ProviderServices services, std::string_view vendor);

inline std::string_view as_bytes_view(std::vector<std::uint8_t> const& bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// The key of the account read now (environment override, credential cache,
// credential store) on the blocking pool; the configured key when there is
// no account or the account holds none.
boost::asio::awaitable<std::string> request_key(std::optional<std::string> account, std::string configured);

// Sends one event (none: the end mark, moved from); false when the
// receiving end is gone. Callers pass a named value: GCC 12 may destroy a
// temporary of a `co_await` expression twice.
boost::asio::awaitable<bool> send_event(AgentEventChannel& channel, std::optional<AgentEvent>& event);
// Sends the end mark.
boost::asio::awaitable<void> send_end(AgentEventChannel& channel);

// Whether an image block holds bytes. One restored from history may hold
// none: it is skipped with the warning "Skipping {what} with no bytes (likely
// restored from history)".
bool holds_image_bytes(content_block::Image const& image, std::string_view what);

// JSON from a peer or a tool server is written back out by a recursive
// serialiser; values nested deeper than this are refused before parsing.
inline constexpr std::size_t max_json_depth = 256;

// Whether the text's arrays and objects nest deeper than `limit` (strings and
// their escapes skipped; the text need not be valid JSON).
inline bool json_nesting_exceeds(std::string_view text, std::size_t limit = max_json_depth)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

// The text as a JSON value of type J (nlohmann's sorted or ordered one), or a
// discarded value when it is not JSON or nests past `max_json_depth`: the
// writers that send it on recurse.
template<typename J>
J parse_within_depth(std::string_view text)
{
    return json_nesting_exceeds(text) ? J(J::value_t::discarded) : J::parse(text, nullptr, false);
}

// Whole seconds of a duration, for log lines.
inline std::int64_t whole_seconds(std::chrono::milliseconds duration)
{
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

} // namespace palavo::agent::providers::detail
