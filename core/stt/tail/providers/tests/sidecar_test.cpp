// The sidecar client and supervisor against the real sidecar program and
// against stand-ins that fail at start-up.
#include <palavo/stt_tail_providers/sidecar.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace palavo::stt {
namespace {

namespace fs = std::filesystem;

std::string const sidecar_program = PALAVO_BINARY_DIR "/bin/palavo-stt-sidecar";

TailProviderRequest request_of(std::uint64_t samples, std::uint64_t id = 3)
{
    return { { id, { "take-sc", 1, 0, samples } }, 16000, std::nullopt };
}

struct ProgramOverride {
    explicit ProgramOverride(std::string const& program) { ::setenv("PALAVO_STT_SIDECAR_BIN", program.c_str(), 1); }
    ~ProgramOverride() { ::unsetenv("PALAVO_STT_SIDECAR_BIN"); }
};

fs::path script(std::string const& name, std::string const& body)
{
    auto path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(SidecarEndpoint, OnlyNumericLoopbackWebSocketTailEndpointsPass)
{
    struct Case {
        std::string endpoint;
        std::string error; // empty: accepted
    };
    Case const cases[] = {
        { "ws://127.0.0.1:4100/tail", "" },
        { "ws://127.9.0.1:4100/tail", "" },
        { "ws://[::1]:4100/tail", "" },
        { "no endpoint", "invalid sidecar endpoint" },
        { "wss://127.0.0.1:4100/tail", "sidecar endpoint must be ws://127.0.0.1:<port>/tail" },
        { "ws://127.0.0.1:4100/other", "sidecar endpoint must be ws://127.0.0.1:<port>/tail" },
        { "ws://127.0.0.1:4100/tail?x=1", "sidecar endpoint must be ws://127.0.0.1:<port>/tail" },
        { "ws://:4100/tail", "sidecar endpoint has no host" },
        { "ws://localhost:4100/tail", "sidecar endpoint must use a numeric loopback host" },
        { "ws://10.0.0.1:4100/tail", "sidecar endpoint must stay on loopback" },
        { "ws://[::ffff:127.0.0.1]:4100/tail", "sidecar endpoint must stay on loopback" },
        { "ws://127.0.0.1/tail", "sidecar endpoint has no port" },
    };
    for (auto const& c : cases) {
        auto address = sidecar_socket_address(c.endpoint);
        if (c.error.empty())
            EXPECT_TRUE(address) << c.endpoint << ": " << address.error().to_string();
        else
            EXPECT_EQ(address ? std::string() : address.error().to_string(), c.error) << c.endpoint;
    }
    EXPECT_EQ(SidecarTailProvider::create("ws://127.0.0.1:1/tail", std::string(31, 'a')).error().to_string(),
        "sidecar token must be 32..=256 bytes");
    EXPECT_TRUE(SidecarTailProvider::create("ws://127.0.0.1:1/tail", std::string(256, 'a')));
}

TEST(SidecarSupervisor, KeepsOneSidecarAcrossRequestsAndRefusalsBeforeConnecting)
{
    ProgramOverride program(sidecar_program);
    SidecarSupervisor supervisor;
    std::vector<float> silent(16000, 0.0f);
    auto first = supervisor.transcribe(request_of(silent.size(), 1), silent);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->provider_id, TailProviderId::Sidecar);
    auto pid = supervisor.sidecar_pid();
    ASSERT_TRUE(pid);

    std::vector<float> too_long(sidecar_max_pcm_samples + 1, 0.0f);
    auto over = supervisor.transcribe(request_of(too_long.size()), too_long);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "sidecar PCM exceeds bounded request size");
    std::vector<float> with_nan(silent);
    with_nan[5] = std::numeric_limits<float>::quiet_NaN();
    auto nan = supervisor.transcribe(request_of(with_nan.size()), with_nan);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().to_string(), "sidecar PCM contains a non-finite sample");

    auto second = supervisor.transcribe(request_of(silent.size(), 2), silent);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->identity.request_id, 2u);
    EXPECT_EQ(supervisor.sidecar_pid(), pid);

    // A killed sidecar is replaced: at the next request when its exit is
    // already seen, otherwise that request fails and drops it.
    ::kill(*pid, SIGKILL);
    auto third = supervisor.transcribe(request_of(silent.size(), 4), silent);
    if (!third)
        third = supervisor.transcribe(request_of(silent.size(), 4), silent);
    ASSERT_TRUE(third) << third.error().to_string();
    ASSERT_TRUE(supervisor.sidecar_pid());
    EXPECT_NE(*supervisor.sidecar_pid(), *pid);
}

TEST(SidecarSupervisor, StartUpFailuresStoreNoSidecar)
{
    struct Case {
        std::string body;
        std::string error;
    };
    Case const cases[] = {
        { "exit 0", "sidecar helper exited before becoming ready" },
        { "exec sleep 600", "sidecar helper readiness timed out" },
        { "echo 10.0.0.1:80 > /proc/self/fd/$8; exec sleep 600", "sidecar endpoint must stay on loopback" },
    };
    std::vector<float> silent(1600, 0.0f);
    for (auto const& c : cases) {
        auto path = script("fake-sidecar", c.body);
        ProgramOverride program(path.string());
        SidecarSupervisor supervisor;
        auto result = supervisor.transcribe(request_of(silent.size()), silent);
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error().to_string(), c.error) << c.body;
        EXPECT_FALSE(supervisor.sidecar_pid());
        fs::remove(path);
    }
    ProgramOverride missing("/nonexistent/palavo-stt-sidecar");
    SidecarSupervisor supervisor;
    auto result = supervisor.transcribe(request_of(silent.size()), silent);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("spawn sidecar helper /nonexistent/palavo-stt-sidecar"))
        << result.error().to_string();
}

} // namespace
} // namespace palavo::stt
