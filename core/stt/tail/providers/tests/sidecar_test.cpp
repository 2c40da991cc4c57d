// The sidecar client and supervisor against the real sidecar program and
// against stand-ins that fail at start-up or reply wrongly.
#include <palavo/stt_tail_providers/sidecar.h>
#include <palavo/testing/build_paths.h>

#include "engine_fixture.h"
#include "speech_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace palavo::stt {
namespace {

namespace fs = std::filesystem;
namespace pt = palavo::testing;

std::string const sidecar_program = std::string(PALAVO_BINARY_DIR) + "/bin/palavo-stt-sidecar";
std::string const fake_sidecar = PALAVO_FAKE_SIDECAR;
// The fake answers request ids from here on with its fault.
constexpr std::uint64_t faulty_id = 100;
// A sidecar that is meant to start gets this long to report its address, so a
// loaded machine's slow start-up is not mistaken for a fault; the tests of the
// readiness time-out keep the real one.
constexpr std::chrono::seconds patient { 60 };

// The range runs from 0 to the sample count, so callers pass the size of the PCM they send. The
// default id 3 lies below faulty_id and gets a normal answer from the fake.
TailProviderRequest sidecar_request_of(std::uint64_t samples, std::uint64_t id = 3)
{
    return { { id, { "take-sc", 1, 0, samples } }, 16000, std::nullopt };
}

// Points the supervisor at another program for the length of a scope. The destructor removes the
// variable and does not restore an earlier value, so two overrides must not be nested.
struct ProgramOverride {
    explicit ProgramOverride(std::string const& program) { ::setenv("PALAVO_STT_SIDECAR_BIN", program.c_str(), 1); }
    ~ProgramOverride() { ::unsetenv("PALAVO_STT_SIDECAR_BIN"); }
};

// The process id in the name keeps test processes that run at once apart. Within one process the
// same name gives the same path and overwrites the file, and removing it is left to the caller.
fs::path script(std::string const& name, std::string const& body)
{
    auto path = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    // The unnamed stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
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
    // The two tokens test the limits: 31 bytes is one short of the minimum, and 256 is the maximum
    // itself.
    EXPECT_EQ(SidecarTailProvider::create("ws://127.0.0.1:1/tail", std::string(31, 'a')).error().to_string(),
        "sidecar token must be 32..=256 bytes");
    EXPECT_TRUE(SidecarTailProvider::create("ws://127.0.0.1:1/tail", std::string(256, 'a')));
}

TEST(SidecarSupervisor, KeepsOneSidecarAcrossRequestsAndRefusalsBeforeConnecting)
{
    ProgramOverride program(sidecar_program);
    SidecarSupervisor supervisor(patient);
    std::vector<float> silent(16000, 0.0f);
    auto first = supervisor.transcribe(sidecar_request_of(silent.size(), 1), silent);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->provider_id, TailProviderId::Sidecar);
    auto pid = supervisor.sidecar_pid();
    ASSERT_TRUE(pid);

    // One sample over the limit. This refusal and the one for NaN below concern the input alone,
    // so they must leave the running sidecar in place, which the unchanged pid confirms later.
    std::vector<float> too_long(sidecar_max_pcm_samples + 1, 0.0f);
    auto over = supervisor.transcribe(sidecar_request_of(too_long.size()), too_long);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), "sidecar PCM exceeds bounded request size");
    std::vector<float> with_nan(silent);
    with_nan[5] = std::numeric_limits<float>::quiet_NaN();
    auto nan = supervisor.transcribe(sidecar_request_of(with_nan.size()), with_nan);
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().to_string(), "sidecar PCM contains a non-finite sample");

    auto second = supervisor.transcribe(sidecar_request_of(silent.size(), 2), silent);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->identity.request_id, 2u);
    EXPECT_EQ(supervisor.sidecar_pid(), pid);

    // A killed sidecar is replaced: at the next request when its exit is
    // already seen, otherwise that request fails and drops it.
    ::kill(*pid, SIGKILL);
    auto third = supervisor.transcribe(sidecar_request_of(silent.size(), 4), silent);
    // Only one retry is allowed: the first failure drops the dead sidecar, so the second attempt
    // has to start a new one.
    if (!third)
        third = supervisor.transcribe(sidecar_request_of(silent.size(), 4), silent);
    ASSERT_TRUE(third) << third.error().to_string();
    ASSERT_TRUE(supervisor.sidecar_pid());
    EXPECT_NE(*supervisor.sidecar_pid(), *pid);
}

TEST(SidecarSupervisor, StartUpFailuresStoreNoSidecar)
{
    struct Case {
        std::string body; // a shell script, or with `fault` empty
        std::string fault; // the fake sidecar with this start-up fault
        std::string error;
    };
    // In the scripts, exec makes sleep take over the shell's process, so killing the child leaves
    // no sleep behind. $8 is the script's eighth argument, used here as the number of the open
    // descriptor on which a sidecar reports its address.
    Case const cases[] = {
        { "exit 0", "", "sidecar helper exited before becoming ready" },
        { "exec sleep 600", "", "sidecar helper readiness timed out" },
        { "echo 10.0.0.1:80 > /proc/self/fd/$8; exec sleep 600", "", "sidecar endpoint must stay on loopback" },
        { "", "exit", "sidecar helper exited before becoming ready" },
        { "", "silent", "sidecar helper readiness timed out" },
    };
    std::vector<float> silent(1600, 0.0f);
    for (auto const& c : cases) {
        auto path = c.fault.empty() ? script("fake-sidecar", c.body) : fs::path(fake_sidecar);
        ProgramOverride program(path.string());
        pt::ScopedEnv fault("PALAVO_FAKE_SIDECAR_FAULT", c.fault);
        bool const never_ready = c.error == "sidecar helper readiness timed out";
        // A sidecar that never reports is timed out by a clock that runs half a
        // second per reading, not by two seconds of the machine's time.
        auto fake_now = std::chrono::steady_clock::now();
        // Each reading moves the time on by 500 ms, so a two second limit is used up after about
        // four readings. The lambda refers to fake_now, which must therefore outlive the
        // supervisor.
        auto half_second_a_reading = [&fake_now] { return fake_now += std::chrono::milliseconds(500); };
        SidecarSupervisor supervisor(never_ready ? sidecar_readiness_timeout : patient,
            never_ready ? SidecarSupervisor::ReadinessClock(half_second_a_reading) : SidecarSupervisor::ReadinessClock());
        auto result = supervisor.transcribe(sidecar_request_of(silent.size()), silent);
        ASSERT_FALSE(result) << c.body << c.fault;
        EXPECT_EQ(result.error().to_string(), c.error) << c.body << c.fault;
        EXPECT_FALSE(supervisor.sidecar_pid());
        // Only the generated script is deleted; in the other cases path is the built fake sidecar,
        // which later tests need.
        if (c.fault.empty())
            fs::remove(path);
    }
    // Here the spawn itself fails, before any wait for readiness, and the error names the program
    // that was tried.
    ProgramOverride missing("/nonexistent/palavo-stt-sidecar");
    SidecarSupervisor supervisor;
    auto result = supervisor.transcribe(sidecar_request_of(silent.size()), silent);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("spawn sidecar helper /nonexistent/palavo-stt-sidecar"))
        << result.error().to_string();
}


// True while `pid` is a child of this process that has not been reaped.
bool unreaped_child(pid_t pid)
{
    siginfo_t info {};
    // WNOWAIT leaves the child's status in place, so asking does not reap it. With WNOHANG the
    // call returns 0 for a running child as well as for a zombie, and it fails once the child has
    // been reaped.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(SidecarSupervisor, AFaultyReplyFailsTheRequestAndCostsTheSidecar)
{
    struct Case {
        std::string fault;
        // Matched as prefixes. Closing in the middle of the PCM has two, because the client may
        // notice the reset while sending or only when it reads the response.
        std::vector<std::string> errors; // any of these
        std::uint64_t samples;
    };
    Case const cases[] = {
        { "version-2", { "sidecar protocol version mismatch" }, 1600 },
        { "other-request-id", { "sidecar response identity/provider mismatch" }, 1600 },
        { "payload-and-error", { "sidecar returned normalized error Provider" }, 1600 },
        // More PCM than the socket buffers hold, so the reset meets the sending client.
        { "close-mid-pcm", { "sidecar PCM send failed", "sidecar response read failed: " }, sidecar_max_pcm_samples },
    };
    ProgramOverride program(fake_sidecar);
    std::vector<float> const small(1600, 0.0f);
    for (auto const& c : cases) {
        pt::ScopedEnv fault("PALAVO_FAKE_SIDECAR_FAULT", c.fault);
        SidecarSupervisor supervisor(patient);
        // Id 1 is below faulty_id, so this request succeeds and gives the pid of a working sidecar
        // before the fault is triggered.
        auto served = supervisor.transcribe(sidecar_request_of(small.size(), 1), small);
        ASSERT_TRUE(served) << c.fault << ": " << served.error().to_string();
        auto first = supervisor.sidecar_pid();
        ASSERT_TRUE(first);

        std::vector<float> pcm(c.samples, 0.0f);
        auto failed = supervisor.transcribe(sidecar_request_of(pcm.size(), faulty_id), pcm);
        ASSERT_FALSE(failed) << c.fault;
        auto text = failed.error().to_string();
        EXPECT_TRUE(std::ranges::any_of(c.errors, [&](auto const& e) { return text.starts_with(e); }))
            << c.fault << ": " << text;
        EXPECT_FALSE(supervisor.sidecar_pid()) << c.fault;
        // A cleared pid alone could hide a process left running or a zombie, so the kernel is
        // asked as well.
        EXPECT_FALSE(unreaped_child(*first)) << c.fault << ": the failed sidecar is killed and reaped";

        // The fault is still set in the environment, but id 2 is below faulty_id, so the
        // replacement sidecar serves it.
        auto next = supervisor.transcribe(sidecar_request_of(small.size(), 2), small);
        ASSERT_TRUE(next) << c.fault << ": " << next.error().to_string();
        ASSERT_TRUE(supervisor.sidecar_pid());
        EXPECT_NE(*supervisor.sidecar_pid(), *first) << c.fault;
    }
}

TEST(SidecarSupervisor, TheSidecarEndsWithStatusZeroOnceItsClientProcessHasExited)
{
    // The orphaned sidecar is handed to this process, which can then read its status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The client process starts the real sidecar, prints its pid and exits, which leaves the
    // sidecar without its parent.
    auto client = pt::run_process({ fake_sidecar, "parent" }, {}, { "PALAVO_STT_SIDECAR_BIN=" + sidecar_program });
    ASSERT_EQ(client.status, 0) << client.err;
    pid_t const sidecar = std::stoi(client.out);
    // A pidfd becomes readable when its process ends, which gives a wait with a time limit that
    // waitpid lacks. If the sidecar has already ended, it remains a zombie until this process
    // reaps it, so its pid cannot have been reused.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sidecar, 0u));
    ASSERT_GE(pidfd, 0);
    pollfd ended { pidfd, POLLIN, 0 };
    int ready = ::poll(&ended, 1, 60'000);
    ::close(pidfd);
    // Without this kill, the waitpid below would block for as long as a sidecar that ignored its
    // client's exit kept running.
    if (ready != 1)
        ::kill(sidecar, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(sidecar, &status, 0), sidecar);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Checked only after the sidecar is reaped and the subreaper setting is undone, since a failed
    // ASSERT leaves the test at once.
    ASSERT_EQ(ready, 1) << "the sidecar outlived its client process";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SidecarSupervisor, SpeechOnATinyRandomModelGetsAValidPayload)
{
    REQUIRE_SPEECH(speech, 3.0);
    ProgramOverride program(sidecar_program);
    // Set before the supervisor starts its sidecar, because a child process gets its environment
    // when it is started.
    pt::ScopedEnv model_path("PALAVO_MODEL_PATH", whisper::test::timestamp_bundle(1).string());
    pt::ScopedEnv keep_warm("PALAVO_WHISPER_IDLE_UNLOAD_SECS", "0");
    SidecarSupervisor supervisor(patient);
    auto request = sidecar_request_of(speech.size(), 9);
    auto payload = supervisor.transcribe(request, speech);
    ASSERT_TRUE(payload) << payload.error().to_string();
    // The payload is checked for validity, identity and source but not for its words, as a model
    // with random weights gives no predictable text.
    EXPECT_TRUE(validate(*payload));
    EXPECT_EQ(payload->identity, request.identity);
    EXPECT_EQ(payload->provider_id, TailProviderId::Sidecar);
    EXPECT_EQ(payload->evidence.source, TailEvidenceSource::Whisper);
    // The detector found speech, so the model was loaded and run.
    ASSERT_TRUE(payload->evidence.vad_selected_samples);
    EXPECT_GT(*payload->evidence.vad_selected_samples, 0u);
}

} // namespace
} // namespace palavo::stt
