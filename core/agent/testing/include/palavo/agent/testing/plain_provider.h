// What provider doubles write the same way: a tool result as a user message of
// one tool-result block, an image as a plain image block, no stream timeouts
// and no response chain. A double names itself, writes `stream`, and writes
// again whichever of the rest it does otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <palavo/agent/agent_provider.h>

namespace palavo::agent::testing {

class PlainProvider : public AgentProvider {
public:
    Message build_tool_result(std::string const& call_id, std::vector<ContentBlock> content, bool is_error) const override
    {
        return Message::create(Role::User, { ContentBlock::tool_result(call_id, std::move(content), is_error) });
    }
    ContentBlock build_image_block(std::vector<std::uint8_t> data, std::string media_type) const override
    {
        return ContentBlock::image(std::move(data), std::move(media_type));
    }
    std::optional<StreamTimeouts> stream_timeouts() const override { return std::nullopt; }
    boost::asio::awaitable<std::optional<std::string>> response_chain_id() override { co_return std::nullopt; }
    boost::asio::awaitable<void> restore_response_chain(std::optional<std::string>) override { co_return; }
};

} // namespace palavo::agent::testing
