// palavo-stt-sidecar: serves tail transcription for its parent process over a
// loopback WebSocket, one connection at a time on one thread. It writes
// nothing while serving; start-up faults go to standard error.
//
// The parent hands over the per-launch token on an inherited descriptor
// (--token-fd) so that it never appears in the arguments or the environment,
// and learns the bound address from a line written to --ready-fd, so the port
// is chosen by the system at bind time and nobody races for it.
#include <palavo/base/error.h>
#include <palavo/base/whole_number.h>
#include <palavo/stt_tail/sidecar_wire.h>
#include <palavo/util/sigpipe.h>

#include "server.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

using palavo::Result;
using palavo::err;

template <typename T>
std::optional<T> parse_decimal(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    return palavo::whole_number<T>(text);
}

std::optional<int> parse_fd(std::string_view text)
{
    auto value = parse_decimal<unsigned>(text);
    if (!value || *value > 1'000'000)
        return std::nullopt;
    return static_cast<int>(*value);
}

// Reads the token: at most one byte over the longest accepted token, so an
// over-long one is seen as such; the descriptor is closed afterwards.
Result<std::string> read_token(std::optional<int> fd)
{
    if (!fd)
        return err("sidecar process token is missing");
    std::string token;
    char buffer[palavo::stt::sidecar_max_token_len + 1];
    bool failed = false;
    while (token.size() < sizeof buffer) {
        auto n = ::read(*fd, buffer, sizeof buffer - token.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        token.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(*fd);
    if (failed || token.empty())
        return err("sidecar process token is missing");
    return token;
}

Result<int> run(int argc, char** argv)
{
    std::optional<std::string> bind;
    std::optional<std::uint32_t> parent_pid;
    std::optional<int> token_fd;
    std::optional<int> ready_fd;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        auto value = [&](std::string_view name) -> Result<std::string_view> {
            if (i + 1 >= argc)
                return err("{} needs a value", name);
            return std::string_view(argv[++i]);
        };
        if (word == "--bind") {
            bind = std::string(TRY(value("--bind")));
        } else if (word == "--parent-pid") {
            auto pid = parse_decimal<std::uint32_t>(TRY(value("--parent-pid")));
            if (!pid)
                return err("invalid --parent-pid");
            parent_pid = *pid;
        } else if (word == "--token-fd") {
            token_fd = parse_fd(TRY(value("--token-fd")));
            if (!token_fd)
                return err("invalid --token-fd");
        } else if (word == "--ready-fd") {
            ready_fd = parse_fd(TRY(value("--ready-fd")));
            if (!ready_fd)
                return err("invalid --ready-fd");
        } else {
            return err("unknown sidecar argument");
        }
    }
    if (!bind)
        return err("--bind is required");
    auto address = palavo::sidecar::parse_socket_address(*bind);
    if (!address)
        return err("invalid --bind socket address");
    if (!palavo::sidecar::is_loopback(*address))
        return err("sidecar bind must be loopback");
    auto token = TRY(read_token(token_fd));
    TRY(palavo::sidecar::serve_sidecar(*address, std::move(token), parent_pid, ready_fd));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    palavo::util::ignore_sigpipe();
    auto result = run(argc, argv);
    if (!result) {
        auto const& chain = result.error().chain();
        std::string text = "Error: " + chain.front();
        for (std::size_t i = 1; i < chain.size(); ++i)
            text += "\n\nCaused by:\n    " + chain[i];
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    }
    return *result;
}
