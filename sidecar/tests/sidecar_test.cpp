// The real sidecar program: its start-up, and its replies to a WebSocket
// client that plays both a well-behaved and a hostile parent.
#include <palavo/stt_tail/sidecar_wire.h>
#include <palavo/testing/build_paths.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Each test starts the built program as a child process and judges it from outside: by its exit
// status, its standard error, its /proc entries and its replies over loopback sockets. Launch owns
// the child and its pipes; Served adds a good token and waits for the reported port, so a test can
// connect as soon as the constructor returns. An exchange is a text message with the JSON header,
// then a binary message with the samples, then one text reply. The sidecar handles one connection
// at a time, so a test that misbehaves on one often finishes with a normal exchange to show the
// server has moved on.
extern char** environ;

namespace palavo::sidecar {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using stt::SidecarWireRequest;

std::string const program = std::string(PALAVO_BINARY_DIR) + "/bin/palavo-stt-sidecar";
std::string const good_token(64, 'f');

// Blocks until every write end of the pipe is closed, in this process as well as in the child. An
// error other than an interrupted call counts as the end, and what was read so far is returned.
std::string read_all(int fd)
{
    std::string out;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Call it once per child: for a pid already reaped waitpid fails with something other than EINTR,
// the loop ends and the untouched 0 reads like a normal exit with status zero.
int wait_status(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// One launch of the program: the token (when given) goes in through a pipe
// named by --token-fd, the bound address comes back on --ready-fd, standard
// error is kept.
struct Launch {
    // Positive while there is a child to kill and reap; -1 before the spawn and after finish.
    pid_t pid = -1;
    int ready = -1;
    int err = -1;

    Launch(std::vector<std::string> args, std::optional<std::string> token, bool ready_fd = true)
    {
        // The token pipe starts at -1 because it is made only when a token is given; the close
        // after the spawn tests for that.
        int token_pipe[2] = { -1, -1 }, ready_pipe[2], err_pipe[2];
        EXPECT_EQ(::pipe2(ready_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (token) {
            EXPECT_EQ(::pipe2(token_pipe, O_CLOEXEC), 0);
            // Written before the child exists, which works because a token of a few hundred bytes
            // fits in the pipe's buffer. The write end is closed before the spawn, so the child
            // reads the token and then end-of-file.
            EXPECT_EQ(::write(token_pipe[1], token->data(), token->size()), static_cast<ssize_t>(token->size()));
            ::close(token_pipe[1]);
            // Duplicating a descriptor onto itself in a spawn action clears its close-on-exec flag
            // in the child. This one end survives the exec under the same number, while the other
            // pipe ends, made with O_CLOEXEC, do not leak into the program.
            posix_spawn_file_actions_adddup2(&actions, token_pipe[0], token_pipe[0]);
            // Put in front, not appended, so that a case ending in a bare "--bind" stays the last
            // argument. Appended, "--token-fd" would be there for the option to take as its value.
            args.insert(args.begin(), { "--token-fd", std::to_string(token_pipe[0]) });
        }
        if (ready_fd) {
            posix_spawn_file_actions_adddup2(&actions, ready_pipe[1], ready_pipe[1]);
            args.insert(args.begin(), { "--ready-fd", std::to_string(ready_pipe[1]) });
        }
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
        std::vector<char*> argv { const_cast<char*>(program.c_str()) };
        // The pointers refer into the strings of args, so every insertion must be done by now; a
        // later one could move the strings and leave argv dangling.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its copies of the child's ends. If it kept the write ends of the ready
        // and error pipes, read_all would never see end-of-file and ready_line or finish would
        // hang.
        if (token_pipe[0] >= 0)
            ::close(token_pipe[0]);
        ::close(ready_pipe[1]);
        ::close(err_pipe[1]);
        ready = ready_pipe[0];
        err = err_pipe[0];
    }

    ~Launch()
    {
        // The guard matters after finish has set pid to -1: kill with -1 signals every process the
        // user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait_status(pid);
        }
        ::close(ready);
        ::close(err);
    }

    // The address line, or empty when the program ended first.
    std::string ready_line() { return read_all(ready); }

    // Exit status and standard error once the program has ended.
    std::pair<int, std::string> finish()
    {
        // Standard error is drained before waiting. The other way round, a child blocked on a full
        // pipe would never exit and the wait would never return.
        auto text = read_all(err);
        int status = wait_status(pid);
        pid = -1;
        return { status, text };
    }
};

// ready_line returns once the sidecar has closed its ready descriptor, and the address is reported
// after binding, so the port accepts connections from here on.
struct Served : Launch {
    std::uint16_t port = 0;
    explicit Served(std::vector<std::string> args = { "--bind", "127.0.0.1:0" })
        : Launch(std::move(args), good_token)
    {
        auto line = ready_line();
        EXPECT_TRUE(line.starts_with("127.0.0.1:") && line.ends_with("\n")) << line;
        if (line.size() > 11)
            port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
    }
};

std::string header_of(std::uint64_t samples, std::string token = good_token, unsigned version = 1)
{
    // The range starts at 1000, so header_of(160) covers 1000 to 1160 and has to be followed by
    // 160 samples, or 640 bytes. Starting away from zero lets a test tell the range's end from its
    // length.
    SidecarWireRequest request { static_cast<std::uint8_t>(version), std::move(token),
        { { 11, { "take-s", 1, 1000, 1000 + samples } }, 16000, std::nullopt } };
    return stt::to_json(request);
}

std::string pcm_bytes(std::vector<float> const& samples)
{
    // Four bytes per float in the host's own byte order; memcpy keeps the exact bit pattern, so a
    // NaN arrives as the same NaN.
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// One exchange; the reply text, or none when the connection closed without one.
std::optional<std::string> exchange(std::uint16_t port, std::string const& header, std::string const& pcm,
    bool pcm_binary = true)
{
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({ asio::ip::make_address("127.0.0.1"), port });
    ws.handshake("127.0.0.1", "/tail");
    // Sends each message as a single frame, whose header then states the length of the whole
    // message.
    ws.auto_fragment(false);
    ws.text(true);
    ws.write(asio::buffer(header));
    boost::system::error_code ec;
    beast::flat_buffer reply;
    ws.binary(pcm_binary);
    // A failure here does not decide the result, because the read below overwrites ec. Only the
    // read's outcome chooses between a reply and none, whereas a failed connect, handshake or
    // header write throws.
    ws.write(asio::buffer(pcm), ec);
    ws.read(reply, ec);
    if (ec)
        return std::nullopt;
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(reply.cdata());
}

// The server went on: a second of silence still gets its payload.
void expect_still_serving(std::uint16_t port)
{
    auto reply = exchange(port, header_of(16000), std::string(16000 * 4, '\0'));
    // A failed ASSERT leaves only this helper; the calling test carries on, already marked as
    // failed.
    ASSERT_TRUE(reply);
    auto response = stt::sidecar_response_from_json(*reply);
    ASSERT_TRUE(response && response->payload) << *reply;
}

TEST(SidecarProgram, StartUpFaultsEndWithTheirMessage)
{
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> token;
        std::string message;
    };
    std::string const token31(31, 'a');
    // Cases that pass their own bad --token-fd give no token, so Launch adds no valid descriptor
    // beside it. 4294967296 is 2^32, one more than a 32-bit pid can hold. Token lengths 31 and 257
    // are refused, while the 64 of good_token passes in the other tests.
    Case const cases[] = {
        { {}, good_token, "Error: --bind is required" },
        { { "--bind", "0.0.0.0:5000" }, good_token, "Error: sidecar bind must be loopback" },
        { { "--bind", "[::ffff:127.0.0.1]:0" }, good_token, "Error: sidecar bind must be loopback" },
        { { "--bind", "127.0.0.1" }, good_token, "Error: invalid --bind socket address" },
        { { "--bind" }, good_token, "Error: --bind needs a value" },
        { { "--bind", "127.0.0.1:0", "--parent-pid", "-1" }, good_token, "Error: invalid --parent-pid" },
        { { "--bind", "127.0.0.1:0", "--verbose" }, good_token, "Error: unknown sidecar argument" },
        { { "--bind", "127.0.0.1:0", "--token-fd", "x" }, std::nullopt, "Error: invalid --token-fd" },
        { { "--bind", "127.0.0.1:0", "--parent-pid", "+-1" }, good_token, "Error: invalid --parent-pid" },
        { { "--bind", "127.0.0.1:0", "--parent-pid", " 1" }, good_token, "Error: invalid --parent-pid" },
        { { "--bind", "127.0.0.1:0", "--parent-pid", "1 " }, good_token, "Error: invalid --parent-pid" },
        { { "--bind", "127.0.0.1:0", "--parent-pid", "4294967296" }, good_token, "Error: invalid --parent-pid" },
        { { "--bind", "127.0.0.1:0", "--parent-pid", "" }, good_token, "Error: invalid --parent-pid" },
        { { "--bind", "127.0.0.1:0", "--token-fd", "1000001" }, std::nullopt, "Error: invalid --token-fd" },
        { { "--bind", "127.0.0.1:0", "--token-fd", "+" }, std::nullopt, "Error: invalid --token-fd" },
        { { "--bind", "127.0.0.1:0", "--ready-fd", "-3" }, good_token, "Error: invalid --ready-fd" },
        { { "--bind", "127.0.0.1:0" }, std::nullopt, "Error: sidecar process token is missing" },
        { { "--bind", "127.0.0.1:0" }, std::string(), "Error: sidecar process token is missing" },
        { { "--bind", "127.0.0.1:0" }, token31, "Error: sidecar requires loopback bind and a process token" },
        { { "--bind", "127.0.0.1:0" }, std::string(257, 'a'),
            "Error: sidecar requires loopback bind and a process token" },
    };
    for (auto const& c : cases) {
        Launch launch(c.args, c.token);
        // An empty line shows that the fault was found before any address was reported; the read
        // ends when the child exits.
        EXPECT_EQ(launch.ready_line(), "");
        auto [status, text] = launch.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.message;
        EXPECT_EQ(text, c.message + "\n");
    }
}

TEST(SidecarProgram, LoopbackVariantsBindAndTheTokenStaysOutOfSight)
{
    for (std::string bind : { "127.0.0.2:0", "[::1]:0" }) {
        Launch launch({ "--bind", bind }, good_token);
        auto line = launch.ready_line();
        if (line.empty() && bind.starts_with('['))
            continue; // no IPv6 loopback on this machine
        EXPECT_TRUE(line.starts_with(bind.substr(0, bind.size() - 1))) << line;
        std::ifstream environ_file("/proc/" + std::to_string(launch.pid) + "/environ");
        std::ifstream cmdline_file("/proc/" + std::to_string(launch.pid) + "/cmdline");
        std::stringstream environ_text, cmdline_text;
        environ_text << environ_file.rdbuf();
        cmdline_text << cmdline_file.rdbuf();
        EXPECT_EQ(environ_text.str().find(good_token), std::string::npos);
        EXPECT_EQ(cmdline_text.str().find(good_token), std::string::npos);
    }
}

TEST(SidecarProgram, EndsWithStatusZeroWhenItsParentIsGone)
{
    // A sleep process plays the parent, since the sidecar's real parent is this test and has to
    // outlive it.
    pid_t parent = 0;
    char const* argv[] = { "sleep", "600", nullptr };
    ASSERT_EQ(::posix_spawnp(&parent, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    Served served({ "--bind", "127.0.0.1:0", "--parent-pid", std::to_string(parent) });
    ::kill(parent, SIGKILL);
    // Reaping is what frees the pid. Until then the killed process stays a zombie and its pid
    // still names a process.
    wait_status(parent);
    auto [status, text] = served.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "");

    // A parent already gone at start: nothing to serve.
    Launch late({ "--bind", "127.0.0.1:0", "--parent-pid", std::to_string(parent) }, good_token);
    auto [late_status, late_text] = late.finish();
    EXPECT_TRUE(WIFEXITED(late_status) && WEXITSTATUS(late_status) == 0) << late_status;
}

// Writes `bytes` one at a time, `pause` apart, as a stalling peer does;
// false once the socket refuses a byte (the sidecar closed it or ended).
bool dribble(asio::ip::tcp::socket& socket, std::string_view bytes, std::chrono::milliseconds pause)
{
    for (char c : bytes) {
        boost::system::error_code ec;
        // The local socket can accept a byte even after the sidecar has closed; the reset it
        // provokes makes a later write fail. The pause gives that reset time to arrive.
        asio::write(socket, asio::buffer(&c, 1), ec);
        if (ec)
            return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

// A client-to-server binary frame of `payload` (16-bit length, zero mask).
std::string binary_frame(std::string const& payload)
{
    // 0x82 is a final binary frame; 0x80 | 126 sets the mask bit and announces a 16-bit length,
    // high byte first. A payload of 640 bytes gives 0x02 0x80. The zero mask leaves the payload
    // unchanged under XOR. This form fits payloads of 126 to 65535 bytes.
    std::string frame { char(0x82), char(0x80 | 126), char(payload.size() >> 8), char(payload.size() & 0xff), 0, 0, 0, 0 };
    return frame + payload;
}

// The parent goes while the one connection holds a half-sent frame: the
// sidecar ends at once, so the rest of the frame, dribbled well within the
// read time-out, finds nobody to answer it.
TEST(SidecarProgram, EndsWithItsParentWhileAConnectionHoldsAHalfSentFrame)
{
    pid_t parent = 0;
    char const* argv[] = { "sleep", "600", nullptr };
    ASSERT_EQ(::posix_spawnp(&parent, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    Served served({ "--bind", "127.0.0.1:0", "--parent-pid", std::to_string(parent) });
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({ asio::ip::make_address("127.0.0.1"), served.port });
    ws.handshake("127.0.0.1", "/tail");
    ws.text(true);
    ws.write(asio::buffer(header_of(160)));
    auto const frame = binary_frame(pcm_bytes(std::vector<float>(160, 0.0f)));
    // Written to the socket beneath the WebSocket stream, which itself would send only whole
    // frames. The frame has 8 + 640 = 648 bytes, so these 400 leave 248 outstanding.
    asio::write(ws.next_layer(), asio::buffer(frame.data(), 400));
    ::kill(parent, SIGKILL);
    wait_status(parent);
    dribble(ws.next_layer(), std::string_view(frame).substr(400), std::chrono::milliseconds(80));
    boost::system::error_code ec;
    beast::flat_buffer reply;
    ws.read(reply, ec);
    EXPECT_TRUE(ec) << beast::buffers_to_string(reply.cdata());
    auto [status, text] = served.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text, "");
}

// A peer that dribbles its handshake or its header is cut off long before
// it completes either (well within the per-step time-out), and the request
// queued behind it is served.
TEST(SidecarProgram, APeerThatStallsBeforeItsTokenIsCutOffAndTheNextRequestIsServed)
{
    Served served;
    // The request is 152 bytes, so at 100 ms each it would take about 15 seconds to complete.
    std::string const upgrade = "GET /tail HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    {
        asio::io_context io;
        asio::ip::tcp::socket stalled(io);
        stalled.connect({ asio::ip::make_address("127.0.0.1"), served.port });
        dribble(stalled, upgrade, std::chrono::milliseconds(100));
        boost::system::error_code ec;
        // The sidecar may close without answering, in which case n is 0 and the compared text is
        // empty. Anything except a completed upgrade passes.
        std::string answer(64, '\0');
        auto const n = stalled.read_some(asio::buffer(answer), ec);
        EXPECT_FALSE(answer.substr(0, n).starts_with("HTTP/1.1 101")) << answer.substr(0, n);
    }
    {
        asio::io_context io;
        websocket::stream<asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect({ asio::ip::make_address("127.0.0.1"), served.port });
        ws.handshake("127.0.0.1", "/tail");
        // A text frame of the header, dribbled.
        auto const header = header_of(160);
        std::string frame { char(0x81), char(0x80 | 126), char(header.size() >> 8), char(header.size() & 0xff), 0, 0, 0, 0 };
        // The result must be false: had every byte been accepted, the sidecar would have waited
        // for the whole header.
        EXPECT_FALSE(dribble(ws.next_layer(), frame + header, std::chrono::milliseconds(50)));
    }
    expect_still_serving(served.port);
}

TEST(SidecarProgram, HostileRequestsGetTheirKindAndTheServerGoesOn)
{
    Served served;
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> one_nan(160, 0.0f);
    one_nan[80] = nan;
    std::string const silent_160 = pcm_bytes(std::vector<float>(160, 0.0f));
    struct Case {
        std::string header;
        std::string pcm;
        bool binary;
        std::string reply;
    };
    std::string const unauthorized = R"({"protocol_version":1,"error":"unauthorized"})";
    std::string const protocol = R"({"protocol_version":1,"error":"protocol"})";
    // A wrong version gets "unauthorized" even with the right token. Six bytes are not a whole
    // number of floats, and a header for 161 samples expects 644 bytes, not 640. The last case
    // sends zero bytes as text, which is valid UTF-8, so it is the message type that gets refused.
    Case const cases[] = {
        { header_of(160, std::string(64, 'e')), silent_160, true, unauthorized },
        { header_of(160, good_token.substr(1)), silent_160, true, unauthorized },
        { header_of(160, good_token, 2), silent_160, true, unauthorized },
        { "{}", silent_160, true, protocol },
        { "plain words", silent_160, true, protocol },
        { header_of(160), std::string(6, '\0'), true, protocol },
        { header_of(160), pcm_bytes(one_nan), true, protocol },
        { header_of(161), silent_160, true, protocol },
        { header_of(160), silent_160, false, protocol },
    };
    // One sidecar serves all the cases in turn, so each reply also shows that the previous bad
    // request did not stop it.
    for (auto const& c : cases) {
        auto reply = exchange(served.port, c.header, c.pcm, c.binary);
        ASSERT_TRUE(reply) << c.header;
        EXPECT_EQ(*reply, c.reply) << c.header;
    }
}

TEST(SidecarProgram, SilentWindowsGetTheNoSpeechPayloadUpToTheLargestRequest)
{
    Served served;
    // The larger count is 2^23 samples, or 32 MiB of PCM, the most that one request may carry.
    for (std::uint64_t samples : { std::uint64_t(16000), std::uint64_t(8'388'608) }) {
        auto reply = exchange(served.port, header_of(samples), std::string(samples * 4, '\0'));
        ASSERT_TRUE(reply);
        auto response = stt::sidecar_response_from_json(*reply);
        ASSERT_TRUE(response) << response.error().to_string();
        ASSERT_TRUE(response->payload) << *reply;
        EXPECT_FALSE(response->error);
        auto const& payload = *response->payload;
        EXPECT_EQ(payload.provider_id, stt::TailProviderId::Sidecar);
        // The identity set in header_of has to come back unchanged: id 11 and, for 16000 samples,
        // an end of 17000.
        EXPECT_EQ(payload.identity.request_id, 11u);
        EXPECT_EQ(payload.identity.range.sample_end, 1000 + samples);
        EXPECT_EQ(payload.text, "");
        EXPECT_TRUE(payload.segments.empty());
        EXPECT_TRUE(stt::validate(payload));
    }
    // One sample over the bound is refused, not transcribed.
    auto over = exchange(served.port, header_of(8'388'609), std::string(8'388'609 * 4, '\0'));
    ASSERT_TRUE(over);
    EXPECT_EQ(*over, R"({"protocol_version":1,"error":"protocol"})");
}

// The peak resident size of a process, in bytes.
std::size_t peak_resident_bytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stoul(line.substr(6)) * 1024;
    // Zero means the process or the entry was not found; the caller checks for it before
    // comparing.
    return 0;
}

TEST(SidecarProgram, AnOversizedHeaderIsRefusedUnreadAndTheServerGoesOn)
{
    Served served;
    // The high-water mark does not fall when memory is freed, so even a short-lived buffer would
    // show in the later reading.
    auto const before = peak_resident_bytes(served.pid);
    ASSERT_GT(before, 0u);
    {
        // 16 MiB of header and no token: refused from the frame length alone,
        // without a reply, a buffer or a parse.
        std::string const huge = R"({"pad":")" + std::string(16u << 20, 'k') + R"("})";
        asio::io_context io;
        websocket::stream<asio::ip::tcp::socket> ws(io);
        ws.next_layer().connect({ asio::ip::make_address("127.0.0.1"), served.port });
        ws.handshake("127.0.0.1", "/tail");
        // Needed for the point of the test: in fragments, no single frame would announce the full
        // 16 MiB.
        ws.auto_fragment(false);
        ws.text(true);
        boost::system::error_code ec;
        ws.write(asio::buffer(huge), ec);
        beast::flat_buffer reply;
        ws.read(reply, ec);
        EXPECT_TRUE(ec) << beast::buffers_to_string(reply.cdata());
    }
    // The 8 MiB allowance is half the header's size, so ordinary growth passes but holding the
    // whole header would not.
    EXPECT_LT(peak_resident_bytes(served.pid), before + (8u << 20));

    expect_still_serving(served.port);
}


TEST(SidecarProgram, ASecondClientIsServedOnlyAfterTheFirstOnesReply)
{
    Served served;
    asio::io_context io;
    asio::ip::tcp::endpoint const target { asio::ip::make_address("127.0.0.1"), served.port };
    websocket::stream<asio::ip::tcp::socket> first(io), second(io);
    first.next_layer().connect(target);
    first.handshake("127.0.0.1", "/tail");
    first.text(true);
    // Only the header is sent, which leaves the exchange open while the sidecar waits for the
    // samples.
    first.write(asio::buffer(header_of(16000)));

    // The second connection waits in the listen queue: its handshake gets
    // no answer while the first exchange is open.
    second.next_layer().connect(target);
    bool second_open = false;
    // Asynchronous so that the test can watch it stay pending; a blocking handshake would wait for
    // the very exchange this thread still has to finish.
    second.async_handshake("127.0.0.1", "/tail", [&](boost::system::error_code ec) {
        EXPECT_FALSE(ec) << ec.message();
        second_open = true;
    });
    io.run_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(second_open);

    // Whether a second of silence on an open exchange gets its payload.
    auto const answers_silence = [](websocket::stream<asio::ip::tcp::socket>& ws) {
        // The header for 16000 samples must already have been sent on this stream. These calls
        // throw on a closed connection, which fails the test.
        ws.binary(true);
        ws.write(asio::buffer(std::string(16000 * 4, '\0')));
        beast::flat_buffer reply;
        ws.read(reply);
        auto response = stt::sidecar_response_from_json(beast::buffers_to_string(reply.cdata()));
        return response && response->payload;
    };
    ASSERT_TRUE(answers_silence(first));

    // restart clears any stopped state left by run_for. run then returns once the handshake
    // handler has been called, that being the only work pending. The first stream is not closed
    // from this side, so the reply alone is enough to let the second in.
    io.restart();
    io.run();
    ASSERT_TRUE(second_open);
    second.text(true);
    second.write(asio::buffer(header_of(16000)));
    ASSERT_TRUE(answers_silence(second));
}

} // namespace
} // namespace palavo::sidecar
