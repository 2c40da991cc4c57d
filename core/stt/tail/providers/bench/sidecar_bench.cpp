// Tail requests through the speech sidecar program: the latency of 1 s, 10 s
// and 30 s windows of speech, cold (a fresh sidecar: spawn, readiness, model
// load and the request) and warm (the same sidecar again), on the tiny and
// base shapes with random half weights; and how long a sidecar takes to end
// once its parent is gone.
//
//   palavo_stt_sidecar_bench [--benchmark_filter=...]
#include <palavo/stt_tail_providers/sidecar.h>
#include <palavo/testing/build_paths.h>

#include "bench_run.h"
#include "bundle_gen.h"
#include "reference_speech.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Handed to both direct spawns below, so those children inherit this process's environment.
extern char** environ;

using namespace palavo;

namespace {

constexpr std::uint32_t rate = 16000;
std::string const sidecar_program = std::string(PALAVO_BINARY_DIR) + "/bin/palavo-stt-sidecar";

[[noreturn]] void fail(std::string const& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

std::filesystem::path bench_root()
{
    static std::filesystem::path root = whisper::bundle_gen::bench_scratch_dir("sidecar-bench");
    return root;
}

// The reference speech at 16 kHz (sox converts it once), repeated to fill
// the window so that every window is mostly speech.
std::vector<float> speech_window(std::size_t seconds)
{
    // Converted once and kept, since each window length asks for it again. The modulo below starts
    // the recording over when it runs out: a 30 s window is 480,000 samples, more than one pass of
    // the clip.
    static std::vector<float> const speech = stt::bench::reference_speech(bench_root() / "jfk-16k.f32", rate);
    std::vector<float> window(seconds * rate);
    for (std::size_t i = 0; i < window.size(); ++i)
        window[i] = speech[i % speech.size()];
    return window;
}

// The range runs from 0 to the sample count, because a provider expects one PCM sample per sample
// of the range; a 1 s window gives 0 to 16,000 at `rate`.
stt::TailProviderRequest request_of(std::size_t samples, std::uint64_t id)
{
    return { { id, { "bench", 1, 0, samples } }, rate, std::string("en") };
}

// The sidecar this supervisor starts loads the preset's bundle and keeps it.
std::unique_ptr<stt::SidecarSupervisor> supervisor_for(std::string const& preset)
{
    // The variables set below belong to the whole process and the next call overwrites them. Both
    // callers therefore send their first request before another supervisor is made for a different
    // preset.
    auto bundle = whisper::bundle_gen::bench_timestamp_bundle(bench_root(), preset);
    ::setenv("PALAVO_STT_SIDECAR_BIN", sidecar_program.c_str(), 1);
    ::setenv("PALAVO_MODEL_PATH", bundle.c_str(), 1);
    ::setenv("PALAVO_WHISPER_IDLE_UNLOAD_SECS", "0", 1);
    return std::make_unique<stt::SidecarSupervisor>();
}

void transcribe(benchmark::State& state, stt::SidecarSupervisor& supervisor, std::vector<float> const& pcm,
    std::uint64_t id)
{
    auto payload = supervisor.transcribe(request_of(pcm.size(), id), pcm);
    if (!payload)
        state.SkipWithError(payload.error().to_string().c_str());
    benchmark::DoNotOptimize(payload);
}

void add_machine_counters(benchmark::State& state)
{
    // The sidecar's engine uses every core.
    state.counters["threads"] = double(std::thread::hardware_concurrency());
    // getloadavg returns how many averages it filled in; the first is the one-minute value. On
    // failure the counter is simply left out.
    double load[1] = { 0 };
    if (::getloadavg(load, 1) == 1)
        state.counters["load_1min"] = load[0];
}

void BM_SidecarRequestCold(benchmark::State& state, std::string preset)
{
    auto const pcm = speech_window(std::size_t(state.range(0)));
    whisper::bundle_gen::bench_timestamp_bundle(bench_root(), preset); // written once, outside the timing
    std::uint64_t id = 0;
    for (auto _ : state) {
        // Built inside the timed loop so that start-up counts towards the cold latency. The
        // explicit reset below happens while the clock is paused; left to the end of the scope,
        // the teardown would be timed too.
        auto supervisor = supervisor_for(preset);
        transcribe(state, *supervisor, pcm, ++id);
        state.PauseTiming();
        supervisor.reset(); // kills and reaps the sidecar
        state.ResumeTiming();
    }
    add_machine_counters(state);
}

void BM_SidecarRequestWarm(benchmark::State& state, std::string preset)
{
    // Static, so the 1 s, 10 s and 30 s runs of a preset talk to the same sidecar. Only the run
    // that finds the slot empty creates the supervisor and sends one untimed request, which
    // absorbs the spawn and the model load.
    static std::map<std::string, std::unique_ptr<stt::SidecarSupervisor>> warm;
    auto const pcm = speech_window(std::size_t(state.range(0)));
    auto& supervisor = warm[preset];
    std::uint64_t id = 0;
    if (!supervisor) {
        supervisor = supervisor_for(preset);
        transcribe(state, *supervisor, pcm, ++id);
    }
    for (auto _ : state)
        transcribe(state, *supervisor, pcm, ++id);
    add_machine_counters(state);
}

int wait_status(pid_t pid)
{
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return status;
}

// From the parent's SIGKILL to the sidecar's exit: the parent is a `sleep`
// this program starts, the sidecar is started directly with that parent.
void BM_SidecarParentExit(benchmark::State& state)
{
    // 64 characters, within the 32 to 256 that the wire contract allows for a token.
    std::string const token(64, 'b');
    for (auto _ : state) {
        state.PauseTiming();
        pid_t parent = -1;
        // Both processes are really children of this program; the sleep is the sidecar's parent
        // only through --parent-pid. Its 600 s outlast an iteration, so the SIGKILL is what ends
        // it.
        char const* sleep_argv[] = { "sleep", "600", nullptr };
        if (::posix_spawnp(&parent, "sleep", nullptr, nullptr, const_cast<char**>(sleep_argv), environ) != 0)
            fail("cannot start sleep");
        int token_pipe[2], ready_pipe[2];
        if (::pipe2(token_pipe, O_CLOEXEC) != 0 || ::pipe2(ready_pipe, O_CLOEXEC) != 0)
            fail("pipe");
        // Written before the sidecar exists: the pipe buffers these few bytes, so the write does
        // not wait for a reader. Closing the write end next lets the sidecar see end of file after
        // the token.
        if (::write(token_pipe[1], token.data(), token.size()) != ssize_t(token.size()))
            fail("write token");
        ::close(token_pipe[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Duplicating a descriptor onto itself clears its close-on-exec flag in the child. These
        // two pipe ends thus survive the exec under the numbers passed in the arguments, while the
        // other ends stay out of the sidecar.
        posix_spawn_file_actions_adddup2(&actions, token_pipe[0], token_pipe[0]);
        posix_spawn_file_actions_adddup2(&actions, ready_pipe[1], ready_pipe[1]);
        std::vector<std::string> args { sidecar_program, "--bind", "127.0.0.1:0", "--parent-pid",
            std::to_string(parent), "--token-fd", std::to_string(token_pipe[0]), "--ready-fd",
            std::to_string(ready_pipe[1]) };
        // Points into the strings of `args`, which must stay unchanged until the spawn returns.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t sidecar = -1;
        if (::posix_spawn(&sidecar, sidecar_program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            fail("cannot start " + sidecar_program);
        posix_spawn_file_actions_destroy(&actions);
        ::close(token_pipe[0]);
        ::close(ready_pipe[1]);
        char line[64];
        // Blocks until the sidecar is ready, which keeps its start-up out of the measurement.
        // Because this process has closed its own copy of the write end, a sidecar that dies early
        // yields 0 here instead of a hang.
        if (::read(ready_pipe[0], line, sizeof line) <= 0)
            fail("the sidecar did not report its address");
        ::close(ready_pipe[0]);
        // A pidfd becomes readable when its process ends, so poll can wait for the exit with a
        // time limit, which waitpid lacks.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sidecar, 0u));
        if (pidfd < 0)
            fail("pidfd_open");
        state.ResumeTiming();

        ::kill(parent, SIGKILL);
        // The killed parent is not reaped until after this poll, so it remains a zombie meanwhile.
        // The sidecar has to notice the death in that state; reaping earlier would measure
        // something else.
        pollfd ended { pidfd, POLLIN, 0 };
        // On a time-out the sidecar is killed as well, since the wait_status below would otherwise
        // block on it.
        if (::poll(&ended, 1, 10'000) != 1) {
            ::kill(sidecar, SIGKILL);
            state.SkipWithError("the sidecar outlived its parent by 10 s");
        }

        state.PauseTiming();
        ::close(pidfd);
        wait_status(parent);
        int status = wait_status(sidecar);
        // Only a voluntary exit with status 0 counts; an end by signal fails WIFEXITED.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("the sidecar did not end with status 0");
        state.ResumeTiming();
    }
    add_machine_counters(state);
}

void register_all()
{
    using Request = void (*)(benchmark::State&, std::string);
    // Two presets, two request kinds and three window lengths make twelve runs, with the cold ones
    // of a preset registered before its warm ones.
    std::pair<std::string, Request> const requests[] = { { "BM_SidecarRequestCold/", BM_SidecarRequestCold },
        { "BM_SidecarRequestWarm/", BM_SidecarRequestWarm } };
    for (std::string preset : { "tiny", "base" })
        for (auto const& [name, request] : requests)
            benchmark::RegisterBenchmark((name + preset).c_str(), request, preset)
                ->Arg(1)
                ->Arg(10)
                ->Arg(30)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
    benchmark::RegisterBenchmark("BM_SidecarParentExit", BM_SidecarParentExit)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
}

} // namespace

int main(int argc, char** argv)
{
    register_all();
    return whisper::bundle_gen::run_benchmarks(argc, argv, bench_root());
}
