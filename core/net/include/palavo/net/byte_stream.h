// A plain or TLS connection behind one type. Code written against a stream
// type (Beast's HTTP and WebSocket operations) is compiled once over
// `ByteStream` instead of once per kind of connection; each kind costs only its
// few forwarding calls (`ByteStreamOver<Stream>`).
//
//   net::ByteStreamOver<tcp::socket> plain(std::move(socket));
//   beast::websocket::stream<net::ByteStream&> ws(plain);
//
// The handlers are bound to the connection's executor before they reach Asio:
// Boost 1.81 cannot post to the executor an erased handler names itself. A
// connection is therefore used from its executor's thread only.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace palavo::net {

class ByteStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using ByteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    virtual ~ByteStream() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(std::vector<boost::asio::mutable_buffer> buffers, ByteHandler handler) = 0;
    virtual void write_some(std::vector<boost::asio::const_buffer> buffers, ByteHandler handler) = 0;
    // A WebSocket's end of the connection (the TLS shutdown, then the socket's).
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;
    virtual void close() = 0;

    template<typename Buffers, typename Token>
    auto async_read_some(Buffers const& buffers, Token&& token)
    {
        return initiate<boost::asio::mutable_buffer>(&ByteStream::read_some, buffers, token);
    }

    template<typename Buffers, typename Token>
    auto async_write_some(Buffers const& buffers, Token&& token)
    {
        return initiate<boost::asio::const_buffer>(&ByteStream::write_some, buffers, token);
    }

    template<typename Handler>
    friend void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler)
    {
        stream.teardown(role, TeardownHandler(std::forward<Handler>(handler)));
    }
    friend void beast_close_socket(ByteStream& stream) { stream.close(); }

private:
    // The caller's buffer sequence, of whatever type, becomes one list type.
    template<typename Buffer, typename Buffers, typename Token>
    auto initiate(void (ByteStream::*start)(std::vector<Buffer>, ByteHandler), Buffers const& buffers, Token& token)
    {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, start](auto handler, std::vector<Buffer> list) { (this->*start)(std::move(list), std::move(handler)); }, token,
            std::vector<Buffer>(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
    }
};

// `Stream` (a socket, a Beast TCP stream, a TLS stream over either) as a ByteStream.
template<typename Stream>
class ByteStreamOver final : public ByteStream {
public:
    template<typename... Args>
    explicit ByteStreamOver(Args&&... args)
        : m_stream(std::forward<Args>(args)...)
    {
    }

    Stream& stream() { return m_stream; }

    executor_type get_executor() override { return m_stream.get_executor(); }
    void read_some(std::vector<boost::asio::mutable_buffer> buffers, ByteHandler handler) override
    {
        m_stream.async_read_some(std::move(buffers), boost::asio::bind_executor(m_stream.get_executor(), std::move(handler)));
    }
    void write_some(std::vector<boost::asio::const_buffer> buffers, ByteHandler handler) override
    {
        m_stream.async_write_some(std::move(buffers), boost::asio::bind_executor(m_stream.get_executor(), std::move(handler)));
    }
    void teardown(boost::beast::role_type role, TeardownHandler handler) override
    {
        // The socket's teardown is Beast's WebSocket one; a TLS stream's is
        // found beside it by argument-dependent lookup.
        using boost::beast::websocket::async_teardown;
        async_teardown(role, m_stream, boost::asio::bind_executor(m_stream.get_executor(), std::move(handler)));
    }
    void close() override { boost::beast::close_socket(boost::beast::get_lowest_layer(m_stream)); }

private:
    Stream m_stream;
};

} // namespace palavo::net
