/*
 * Has tail windows transcribed by a helper process over a loopback WebSocket. The supervisor
 * starts the helper when a call first needs it, hands it a random token through one pipe, reads
 * its address from another and keeps it for later calls. Each call opens its own connection, sends
 * a JSON header with the token and then the PCM, and checks the single reply. The supervisor's
 * mutex is held through all of this, so its calls run one after another. A failed exchange ends
 * the helper, and the next call starts a new one.
 */
#include <palavo/stt_tail_providers/sidecar.h>

#include <palavo/base/child.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fd.h>
#include <palavo/base/fs.h>
#include <palavo/base/utf8.h>
#include <palavo/net/websocket_connection.h>
#include <palavo/stt_tail/sidecar_io.h>
#include <palavo/stt_tail/sidecar_wire.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>


namespace palavo::stt {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds connect_timeout { 2 };
constexpr std::chrono::seconds io_timeout { 30 };
constexpr std::size_t max_reply_bytes = 67'108'864;
constexpr std::string_view program_name = "palavo-stt-sidecar";
constexpr std::string_view endpoint_shape = "sidecar endpoint must be ws://127.0.0.1:<port>/tail";

bool is_regular(fs::path const& path)
{
    // stat follows links, so a link to a regular file counts; a failed stat, as for a missing
    // path, does not.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks in order at the environment variable, taken without a check that the file exists, then
// next to the running executable, then one level up for builds in `deps`, and last settles for the
// bare name.
Result<std::string> sidecar_program()
{
    if (char const* value = std::getenv("PALAVO_STT_SIDECAR_BIN"); value && *value)
        return std::string(value);
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return err(Error::from_errno("resolve current executable", ec.value()));
    if (!exe.has_parent_path())
        return err("current executable has no parent");
    auto dir = exe.parent_path();
    if (auto candidate = dir / std::string(program_name); is_regular(candidate))
        return candidate.string();
    // An executable in build/deps, for example, finds a helper that lies in build.
    if (dir.filename() == "deps") {
        if (!dir.has_parent_path() || dir.parent_path() == dir)
            return err("test executable has no target parent");
        if (auto candidate = dir.parent_path() / std::string(program_name); is_regular(candidate))
            return candidate.string();
    }
    // Without a slash in the name, posix_spawnp searches PATH for it.
    return std::string(program_name);
}

} // namespace

// ---- endpoint ----

Result<SidecarSocketAddress> sidecar_socket_address(std::string_view endpoint)
{
    auto scheme_end = endpoint.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0)
        return err(ErrorKind::invalid_argument, "invalid sidecar endpoint");
    auto scheme = endpoint.substr(0, scheme_end);
    auto rest = endpoint.substr(scheme_end + 3);
    // The authority is cut off first, so that colons or brackets later in the text cannot be taken
    // for part of the host or port.
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    auto tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    auto path = tail.substr(0, tail.find_first_of("?#"));
    // A fragment is cut from the path and otherwise ignored, but a question mark counts as a query
    // wherever it stands in the tail, even after a `#`.
    bool has_query = tail.find('?') != std::string_view::npos;
    if (authority.find('@') != std::string_view::npos)
        return err(ErrorKind::invalid_argument, "invalid sidecar endpoint");
    std::string_view host;
    std::optional<std::string_view> port_text;
    // An IPv6 host has colons of its own, so the port is looked for only after the closing
    // bracket.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return err(ErrorKind::invalid_argument, "invalid sidecar endpoint");
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return err(ErrorKind::invalid_argument, "invalid sidecar endpoint");
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port_text = authority.substr(colon + 1);
    }
    std::optional<std::uint16_t> port;
    // A colon with nothing after it leaves the port unset, which is reported as a missing port at
    // the end.
    if (port_text && !port_text->empty()) {
        std::uint16_t value = 0;
        auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
        // Both tests are needed: 70000 is out of range for 16 bits and sets the error, while 80x
        // parses as 80 and is caught because the parse stopped before the end.
        if (ec != std::errc() || end != port_text->data() + port_text->size())
            return err(ErrorKind::invalid_argument, "invalid sidecar endpoint");
        port = value;
    }
    if (scheme != "ws" || path != "/tail" || has_query)
        return err(ErrorKind::invalid_argument, "{}", endpoint_shape);
    if (host.empty())
        return err(ErrorKind::invalid_argument, "sidecar endpoint has no host");
    // inet_pton needs a terminated string, which a view into the endpoint is not.
    std::string host_text(host);
    in_addr v4 {};
    in6_addr v6 {};
    bool loopback = false;
    // Names are not resolved, so even `localhost` is refused. For IPv4 the top byte decides, which
    // lets in the whole 127 block; IPv6 must be written in brackets and be the loopback address
    // itself.
    if (::inet_pton(AF_INET, host_text.c_str(), &v4) == 1)
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
    else if (::inet_pton(AF_INET6, host_text.c_str(), &v6) == 1 && authority.starts_with('['))
        loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    else
        return err(ErrorKind::invalid_argument, "sidecar endpoint must use a numeric loopback host");
    if (!loopback)
        return err(ErrorKind::invalid_argument, "sidecar endpoint must stay on loopback");
    if (!port)
        return err(ErrorKind::invalid_argument, "sidecar endpoint has no port");
    return SidecarSocketAddress { std::move(host_text), *port };
}

// ---- client ----

Result<std::string> encode_sidecar_pcm(TailProviderRequest const& request, std::span<float const> pcm)
{
    TRY(validate_pcm(request, pcm.size()));
    if (pcm.size() > sidecar_max_pcm_samples)
        return err(ErrorKind::invalid_argument, "sidecar PCM exceeds bounded request size");
    std::string bytes(pcm.size() * 4, '\0');
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // A single NaN or infinity refuses the whole window, as the payload must stay in step with
        // the request's sample range.
        if (!std::isfinite(pcm[i]))
            return err(ErrorKind::invalid_argument, "sidecar PCM contains a non-finite sample");
        // Written byte by byte, lowest first, so the result does not depend on the host's byte
        // order: 1.0 has the bits 3f800000 and goes out as 00 00 80 3f.
        auto bits = std::bit_cast<std::uint32_t>(pcm[i]);
        bytes[i * 4] = static_cast<char>(bits & 0xff);
        bytes[i * 4 + 1] = static_cast<char>((bits >> 8) & 0xff);
        bytes[i * 4 + 2] = static_cast<char>((bits >> 16) & 0xff);
        bytes[i * 4 + 3] = static_cast<char>((bits >> 24) & 0xff);
    }
    return bytes;
}

Result<SidecarTailProvider> SidecarTailProvider::create(std::string endpoint, std::string token)
{
    // Only the check matters here; the parsed address is dropped and transcribe_encoded parses the
    // endpoint again.
    TRY(sidecar_socket_address(endpoint));
    if (token.size() < sidecar_min_token_len || token.size() > sidecar_max_token_len)
        return err(ErrorKind::invalid_argument, "sidecar token must be {}..={} bytes", sidecar_min_token_len, sidecar_max_token_len);
    return SidecarTailProvider(std::move(endpoint), std::move(token));
}

Result<TailProviderPayload> SidecarTailProvider::transcribe(TailProviderRequest const& request,
    std::span<float const> pcm)
{
    // Encoding comes first, so unusable samples fail before a connection is opened.
    auto bytes = TRY(encode_sidecar_pcm(request, pcm));
    return transcribe_encoded(request, bytes);
}

// Expects the bytes that encode_sidecar_pcm made for this same request and does not check that
// itself. Each step of the exchange blocks under its own time limit, and the first failure ends
// the call.
Result<TailProviderPayload> SidecarTailProvider::transcribe_encoded(TailProviderRequest const& request,
    std::string const& pcm)
{
    auto address = TRY(sidecar_socket_address(m_endpoint));
    asio::io_context io;
    error_code ec;
    auto ip = asio::ip::make_address(address.ip, ec);
    if (ec)
        return err(ErrorKind::invalid_argument, "sidecar unavailable: {}", ec.message());
    asio::ip::tcp::endpoint target(ip, address.port);
    auto ws = net::WebSocketConnection::plain(io.get_executor());
    if (auto failed = run_io(io, *ws, connect_timeout, ws->connect(target)))
        return err(ErrorKind::io, "sidecar unavailable: {}", failed.message());

    ws->set_read_limit(max_reply_bytes);
    ws->set_auto_fragment(false);
    // Puts back the brackets that parsing took off an IPv6 address; without them its colons would
    // run into the port.
    auto host = fmt::format("{}:{}", address.ip.find(':') == std::string::npos ? address.ip : "[" + address.ip + "]",
        address.port);
    std::string const path = "/tail";
    net::WebSocketConnection::Header const no_header;
    if (run_io(io, *ws, io_timeout, ws->handshake(host, path, no_header)).error)
        return err(ErrorKind::io, "sidecar WebSocket handshake failed");

    // The header goes first and as text, the samples second and as binary; the flag of `write`
    // tells the two apart.
    auto header = to_json(SidecarWireRequest { sidecar_protocol_version, m_token, request });
    if (run_io(io, *ws, io_timeout, ws->write(header, false)))
        return err(ErrorKind::io, "sidecar request header send failed");
    if (run_io(io, *ws, io_timeout, ws->write(pcm, true)))
        return err(ErrorKind::io, "sidecar PCM send failed");

    auto reply = run_io(io, *ws, io_timeout, ws->read());
    if (reply.error)
        return err(ErrorKind::io, "sidecar response read failed: {}", reply.error.message());
    std::string_view text(reply.data);
    if (!is_valid_utf8(text))
        return err(ErrorKind::corrupt, "sidecar response was not JSON text");
    auto response = sidecar_response_from_json(text);
    if (!response)
        return err(ErrorKind::corrupt, "sidecar response JSON was invalid");
    // Compared before the error and payload are looked at, since a reply of another version cannot
    // be relied on to mean the same by them.
    if (response->protocol_version != sidecar_protocol_version)
        return err(ErrorKind::corrupt, "sidecar protocol version mismatch");
    // An error takes precedence, so a payload sent along with it is ignored.
    if (response->error)
        return err(ErrorKind::other, "sidecar returned normalized error {}", debug_name(*response->error));
    if (!response->payload)
        return err(ErrorKind::corrupt, "sidecar response omitted payload");
    auto& payload = *response->payload;
    // Ties the reply to this request. With another identity, the text would be placed on the wrong
    // stretch of the capture.
    if (payload.identity != request.identity || payload.provider_id != TailProviderId::Sidecar)
        return err(ErrorKind::corrupt, "sidecar response identity/provider mismatch");
    TRY(validate(payload));
    // `payload` refers into the response, so the move is what avoids a copy.
    return std::move(payload);
}

// ---- supervisor ----

struct SidecarSupervisor::Held {
    // A value of 0 or less means that there is no child.
    pid_t pid = -1;
    std::string endpoint;
    std::string token;

    Held() = default;
    // A copy would leave two owners that each kill and reap the same process.
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;
    ~Held() { kill_and_reap(); }

    void kill_and_reap()
    {
        // More than a shortcut: kill with 0 signals the caller's own process group, and with -1
        // every process it may signal.
        if (pid <= 0)
            return;
        ::kill(pid, SIGKILL);
        // Reaping follows the kill at once, so no zombie stays behind. Clearing the pid afterwards
        // makes a second call do nothing.
        reap_child(pid);
        pid = -1;
    }

    // True once the child has ended (it is then reaped); a failed poll
    // counts as running.
    bool exited()
    {
        auto status = try_reap_child(pid, "sidecar");
        if (!status || !*status)
            return false;
        // Once reaped, the number may be given to another process, so it is forgotten before the
        // destructor could send it a signal.
        pid = -1;
        return true;
    }
};

namespace {

// Waits for the address line on `fd` until `now()` reaches the deadline; none
// on end of file. The wait is sliced so that the clock is read at least every
// 50 ms.
Result<std::optional<std::string>> read_ready_line(int fd, Clock::time_point deadline, std::function<Clock::time_point()> const& now)
{
    std::string line;
    for (;;) {
        // Worked out anew on each round, so interrupted waits and elapsed slices do not push the
        // deadline back. Less than a whole millisecond left counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count();
        if (left <= 0)
            return err(ErrorKind::timeout, "sidecar helper readiness timed out");
        pollfd pfd { fd, POLLIN, 0 };
        int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return errno_error("wait for sidecar readiness", errno);
        // Only the slice has run out; the check at the top of the loop decides whether the
        // deadline has too.
        if (rc == 0)
            continue;
        char buffer[64];
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // A closed pipe makes poll return and read give 0, which is how a helper that died early
        // shows up. Other read errors are reported the same way.
        if (n <= 0)
            return std::optional<std::string> {};
        line.append(buffer, static_cast<std::size_t>(n));
        // The line may come in several pieces, so the search covers all that has been gathered.
        // Bytes after the line break are dropped.
        if (auto end = line.find('\n'); end != std::string::npos)
            return std::optional<std::string>(line.substr(0, end));
        // An address line is short; anything longer is not one.
        if (line.size() > 64)
            return err(ErrorKind::corrupt, "sidecar helper reported an invalid address");
    }
}

} // namespace

SidecarSupervisor::SidecarSupervisor(std::chrono::milliseconds readiness_timeout, ReadinessClock clock)
    : m_readiness_timeout(readiness_timeout)
    , m_clock(clock ? std::move(clock) : ReadinessClock([] { return Clock::now(); }))
{
}

SidecarSupervisor::~SidecarSupervisor() = default;

SidecarSupervisor& SidecarSupervisor::process()
{
    // Allocated and not deleted, so its destructor does not run at exit and the helper is not
    // killed from there. The helper is told this process's pid when it starts.
    static auto* supervisor = new SidecarSupervisor();
    return *supervisor;
}

// Waits for the mutex, so it can block for as long as a transcription takes. A helper that has
// died is still reported until the next call reaps it.
std::optional<pid_t> SidecarSupervisor::sidecar_pid() const
{
    std::lock_guard lock(m_mutex);
    if (!m_held || m_held->pid <= 0)
        return std::nullopt;
    return m_held->pid;
}

Result<TailProviderPayload> SidecarSupervisor::transcribe(TailProviderRequest const& request,
    std::span<float const> pcm)
{
    std::lock_guard lock(m_mutex);
    // Notices a helper that ended between calls, so that a new one is started instead of
    // connecting to a dead address.
    if (m_held && m_held->exited())
        m_held.reset();
    if (!m_held) {
        // Stays local until the helper is ready. An early return destroys it, which does nothing
        // before the spawn and ends the child after it.
        auto held = std::make_unique<Held>();
        auto program = TRY(sidecar_program());
        // Each start gets a new token of 32 random bytes, which is 64 hex digits.
        auto token = to_hex(random_bytes(32));

        int token_pipe[2];
        int ready_pipe[2];
        // Close-on-exec keeps these ends out of other processes started at the same time; the two
        // that the helper needs are handed over explicitly below.
        if (::pipe2(token_pipe, O_CLOEXEC) != 0)
            return errno_error("create sidecar token pipe", errno);
        UniqueFd token_read(token_pipe[0]);
        UniqueFd token_write(token_pipe[1]);
        if (::pipe2(ready_pipe, O_CLOEXEC) != 0)
            return errno_error("create sidecar readiness pipe", errno);
        UniqueFd ready_read(ready_pipe[0]);
        UniqueFd ready_write(ready_pipe[1]);
        // The token fits the pipe's buffer, so it is written before the child starts.
        if (::write(token_write.get(), token.data(), token.size()) != static_cast<ssize_t>(token.size()))
            return errno_error("write sidecar token", errno);
        // With the last write end closed, the helper reads end of file right after the token.
        token_write.reset();

        // The two pipe ends are the child's descriptors 3 and 4; nothing else
        // of ours reaches it, and its environment holds no credential.
        std::vector<std::string> args { program, "--bind", "127.0.0.1:0", "--parent-pid",
            std::to_string(::getpid()), "--token-fd", "3", "--ready-fd", "4" };
        // Holds pointers into the strings of `args`, which must stay unchanged until the spawn is
        // done.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        // The spawn call finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);

        pid_t pid = -1;
        {
            // Scoped: the actions' copies of the pipe ends close with them.
            ChildFileActions actions({ { token_read.get(), 3 }, { ready_write.get(), 4 } });
            if (auto const* failure = actions.handover_error())
                return std::unexpected(*failure);
            actions.silence_standard_streams();
            MinimalChildEnvironment environment(ChildReach::palavo_helper);
            ChildSpawnAttributes attributes;
            // Returns its error code instead of setting errno, so `rc` is what gets reported.
            int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environment.get());
            if (rc != 0)
                return err(Error::from_errno(fmt::format("spawn sidecar helper {}", program), rc));
        }
        // Stored before anything else can fail, as from here on the destructor of `held` is what
        // cleans up the child.
        held->pid = pid;
        token_read.reset();
        // This copy has to go before the read below. While it was open, the pipe would never reach
        // end of file, and a helper that died early would be noticed only at the deadline.
        ready_write.reset();

        auto line = read_ready_line(ready_read.get(), m_clock() + m_readiness_timeout, m_clock);
        if (!line)
            return err(std::move(line.error())); // `held` kills and reaps the child
        if (!*line)
            return err(ErrorKind::io, "sidecar helper exited before becoming ready");
        held->endpoint = fmt::format("ws://{}/tail", **line);
        // The address came from the helper, so it is checked for loopback before the token is sent
        // to it.
        TRY(sidecar_socket_address(held->endpoint));
        held->token = std::move(token);
        // Published only now, so later calls never find a helper that is half started.
        m_held = std::move(held);
    }

    auto provider = TRY(SidecarTailProvider::create(m_held->endpoint, m_held->token));
    // Encoded outside the exchange: samples that are refused return from here and leave a working
    // helper running.
    auto bytes = TRY(encode_sidecar_pcm(request, pcm));
    auto payload = provider.transcribe_encoded(request, bytes);
    // Any failed exchange ends the helper, including an error that it reported itself or a reply
    // that did not validate. There is no second try here; the caller gets the error.
    if (!payload)
        m_held.reset();
    return payload;
}

} // namespace palavo::stt
