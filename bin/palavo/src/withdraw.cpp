/*
 * Asks a local server, over a WebSocket on a Unix socket, to delete one queued message and prints
 * whether it did. The arguments are checked first, then a deadline timer runs beside the exchange:
 * connect, handshake, initialize, confirm, delete, each awaited before the next. The timer and the
 * exchange share one flag, set just before the timer closes the socket, which tells a timeout from
 * a connection lost for another reason. An answer that nothing was deleted is a result and not an
 * error.
 */
#include <palavo/cli/withdraw.h>

#include <palavo/base/json.h>
#include <palavo/cli/cli.h>
#include <palavo/cli/output.h>
#include <palavo/llm_client/co_try.h>
#include <palavo/runtime/async_runtime.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace palavo::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = asio::local::stream_protocol::socket;
using Json = nlohmann::json;

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts 36 characters in groups of 8, 4, 4, 4 and 12, which puts the dashes at 8, 13, 18 and 23.
// The version and variant digits are not looked at.
bool hyphenated(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex_digit(text[i]))
            return false;
    }
    return true;
}

std::unexpected<Error> closed() { return err(ErrorKind::unavailable, "native queue connection closed"); }
std::unexpected<Error> timed_out() { return err(ErrorKind::timeout, "native queue withdrawal timed out"); }

// The several ways in which a peer that has gone away shows up. A refused connect is not among
// them, so it is reported with its step and the system's message.
bool connection_ended(beast::error_code const& ec)
{
    return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream
        || ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::not_connected;
}

// The exchange itself; `expired` tells a failure caused by the deadline.
class Exchange {
public:
    Exchange(asio::any_io_executor executor, std::shared_ptr<bool> expired)
        : m_ws(executor)
        , m_expired(std::move(expired))
    {
        // The same limit is given to the JSON parser in response(), so both layers agree on the
        // largest message.
        m_ws.read_message_max(native_queue_message_limit);
        // The handshake carries only the standard upgrade headers.
        m_ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    }

    websocket::stream<Socket>& ws() { return m_ws; }

    std::unexpected<Error> failed(beast::error_code const& ec, std::string_view step) const
    {
        // Asked first, because the timer's close makes the waiting step fail with an error that
        // would otherwise be reported as a lost connection or an I/O failure.
        if (*m_expired)
            return timed_out();
        if (connection_ended(ec))
            return closed();
        return err(ErrorKind::io, "{}: {}", step, ec.message());
    }

    asio::awaitable<Result<void>> send(Json const& message)
    {
        beast::error_code ec;
        // Kept in a local because asio::buffer only refers to the bytes; they must live until the
        // write has finished.
        auto const text = message.dump();
        m_ws.text(true);
        co_await m_ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return failed(ec, "native queue write");
        co_return Result<void> {};
    }

    // The response with this id; every other message is passed over.
    asio::awaitable<Result<Json>> response(int id)
    {
        for (;;) {
            // A new buffer for each message, since async_read appends to what the buffer already
            // holds.
            beast::flat_buffer buffer;
            beast::error_code ec;
            co_await m_ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return failed(ec, "native queue read");
            if (!m_ws.got_text())
                continue;
            auto const text = beast::buffers_to_string(buffer.data());
            // Text that does not parse ends the exchange with the parser's error; it is not passed
            // over like a message with another id.
            auto parsed = json::parse_strict_sorted(text, { .max_bytes = native_queue_message_limit });
            if (!parsed)
                co_return std::unexpected(std::move(parsed).error());
            auto const found = parsed->find("id");
            // The id has to be a number, so an answer with the string "1" does not match 1. A
            // notification carries no id and is skipped here too.
            if (!parsed->is_object() || found == parsed->end() || !found->is_number() || *found != id)
                continue;
            // The server's own error text is not passed on; the caller learns only that the
            // request was refused.
            if (parsed->contains("error"))
                co_return err(ErrorKind::unavailable, "native queue request refused");
            co_return std::move(*parsed);
        }
    }

private:
    websocket::stream<Socket> m_ws;
    std::shared_ptr<bool> m_expired;
};

// The messages, built outside the coroutines (GCC 12 miscompiles nested
// initializer lists in a coroutine frame).
Json initialize_request()
{
    // The id must equal the one run_exchange waits for: 1 here and 2 for the deletion.
    return { { "id", 1 }, { "method", "initialize" },
        { "params",
            { { "capabilities", { { "experimentalApi", true } } },
                { "clientInfo", { { "name", "palavo_queue_receipt" }, { "version", program_version } } } } } };
}
Json initialized_notification() { return { { "method", "initialized" } }; }
Json delete_request(WithdrawQueuedMessage const& args)
{
    return { { "id", 2 }, { "method", "thread/queue/delete" },
        { "params", { { "queuedSubmissionId", args.submission }, { "threadId", args.thread } } } };
}

// Gives the server's `deleted` value as it came. The deletion is sent only after the initialize
// answer has arrived and been confirmed with the notification.
asio::awaitable<Result<bool>> run_exchange(Exchange& exchange, WithdrawQueuedMessage const& args)
{
    beast::error_code ec;
    auto& ws = exchange.ws();
    asio::local::stream_protocol::endpoint const endpoint(args.socket.string());
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return exchange.failed(ec, fmt::format("connect {}", args.socket.string()));
    // The upgrade request needs a host and a target even on a Unix socket, where neither one
    // selects the server.
    co_await ws.async_handshake("localhost", "/", asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return exchange.failed(ec, "native queue handshake");

    auto const initialize = initialize_request();
    auto sent = co_await exchange.send(initialize);
    CO_TRY(sent);
    auto answer = co_await exchange.response(1);
    auto initialized = CO_TRY(std::move(answer));
    // Only the presence of a result object is checked; its contents are not used.
    if (!initialized.contains("result") || !initialized["result"].is_object())
        co_return err(ErrorKind::corrupt, "invalid native initialization receipt");
    auto const notification = initialized_notification();
    sent = co_await exchange.send(notification);
    CO_TRY(sent);

    auto const withdrawal = delete_request(args);
    sent = co_await exchange.send(withdrawal);
    CO_TRY(sent);
    answer = co_await exchange.response(2);
    auto deleted = CO_TRY(std::move(answer));
    auto const result = deleted.find("result");
    // A missing or non-boolean `deleted` is an error, so an unclear answer is never read as "not
    // deleted".
    if (result == deleted.end() || !result->is_object() || !result->contains("deleted") || !(*result)["deleted"].is_boolean())
        co_return err(ErrorKind::corrupt, "invalid native queue deletion receipt");
    co_return (*result)["deleted"].get<bool>();
}

} // namespace

bool valid_uuid_text(std::string_view text)
{
    // The length picks the form: 32 is bare hex, 38 is the hyphenated form in braces, 45 is that
    // form after the nine characters of "urn:uuid:", and all else must be the plain 36. The prefix
    // is matched in lower case only.
    if (text.size() == 32)
        return std::ranges::all_of(text, hex_digit);
    if (text.size() == 38)
        return text.front() == '{' && text.back() == '}' && hyphenated(text.substr(1, 36));
    if (text.size() == 45)
        return text.starts_with("urn:uuid:") && hyphenated(text.substr(9));
    return hyphenated(text);
}

// The arguments are taken by value so they live in the coroutine's frame, whatever becomes of the
// caller's copy while it is suspended.
asio::awaitable<Result<bool>> withdraw_queued_message(WithdrawQueuedMessage args, std::chrono::steady_clock::duration limit)
{
    auto const socket = args.socket.string();
    // Both checks come before any connection is made, so bad arguments cost no time and reach no
    // server.
    if (socket.empty() || socket.front() != '/')
        co_return err(ErrorKind::invalid_argument, "native socket must be absolute");
    if (!valid_uuid_text(args.thread) || !valid_uuid_text(args.submission))
        co_return err(ErrorKind::invalid_argument, "invalid native queue identity");
    auto executor = co_await asio::this_coro::executor;
    auto expired = std::make_shared<bool>(false);
    Exchange exchange(executor, expired);
    // At the deadline the connection is dropped, which ends whatever step
    // the exchange is waiting in.
    asio::steady_timer deadline(executor, limit);
    // Cancelling the timer also calls this handler, but with an error set, and it then returns
    // without touching the exchange.
    deadline.async_wait([expired, &exchange](beast::error_code const& ec) {
        if (ec)
            return;
        *expired = true;
        beast::error_code ignored;
        beast::get_lowest_layer(exchange.ws()).close(ignored);
    });
    auto result = co_await run_exchange(exchange, args);
    deadline.cancel();
    // Only a failure is turned into a timeout. A complete answer that arrives just as the deadline
    // passes is still returned.
    if (!result && *expired)
        co_return timed_out();
    co_return result;
}

Result<void> run_withdraw(WithdrawQueuedMessage const& args, runtime::Runtime& runtime)
{
    // The ten seconds cover the whole exchange, connecting included. Three layers are unwrapped
    // below: whether the runtime could run the task, whether the task finished, and the
    // withdrawal's own result.
    auto done = runtime.handle().block_on(withdraw_queued_message(args, std::chrono::seconds(10)));
    if (!done)
        return err(ErrorKind::unavailable, "{}", done.error().message);
    if (!*done)
        return err(ErrorKind::cancelled, "{}", done->error().text);
    auto deleted = TRY(std::move(**done));
    // Nothing deleted prints {"deleted":false} and still counts as success, so a caller has to
    // read the value.
    return write_stdout(Json { { "deleted", deleted } }.dump() + "\n");
}

} // namespace palavo::cli
