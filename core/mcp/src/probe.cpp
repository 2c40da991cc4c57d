/*
 * Runs one MCP probe to its end and returns a short summary, blocking the caller meanwhile. The
 * probe runs on its own thread with its own io_context, so the caller needs no event loop, and
 * both sides share only the outcome variable.
 */
#include <palavo/mcp/probe.h>

#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <palavo/mcp/mcp_client.h>

namespace palavo::mcp {

namespace asio = boost::asio;

Result<McpProbeSummary> probe_server_config_blocking(McpServerConfig server, std::chrono::milliseconds limit,
    llm::client::HttpTestOptions http_test)
{
    // Stays in place if the coroutine ends without assigning, since detached drops an exception
    // that escapes it.
    Result<McpProbeSummary> outcome = err("MCP probe did not finish");
    auto body = [&] {
        try {
            asio::io_context context(1);
            McpClient client(std::move(server), McpLimits { limit, limit });
            client.set_http_test_options(std::move(http_test));
            asio::co_spawn(context, [&]() -> asio::awaitable<void> {
                auto probe = co_await client.probe();
                if (!probe) {
                    outcome = std::unexpected(std::move(probe).error());
                    co_return;
                }
                outcome = McpProbeSummary { probe->handshake.server_name(), probe->handshake.server_version(),
                    probe->handshake.protocol_version, probe->tools.size() };
            }, asio::detached);
            // Returns once no work is left, so client and outcome outlive the coroutine that
            // refers to them.
            context.run();
        } catch (std::exception const& e) {
            outcome = err(Error(e.what()).context("Failed to create MCP test runtime"));
        }
    };
    try {
        std::thread thread(body);
        // The join must come before outcome is read.
        thread.join();
    } catch (std::system_error const& e) {
        return err(Error(e.what(), ErrorKind::unavailable).context("Failed to start the MCP probe thread"));
    }
    return outcome;
}

} // namespace palavo::mcp
