// Cost of the terminal gate on a 40-token command line in a real workspace.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <palavo/agent/tools/terminal_policy.h>

namespace {

using namespace palavo::agent::tools;
namespace fs = std::filesystem;

// Asks the gate about one command line for every iteration, then removes the
// benchmark's workspace.
void gate_until_done(benchmark::State& state, std::string const& command, std::string const& cwd,
    std::vector<fs::path> const& roots, fs::path const& workspace)
{
    for (auto _ : state) {
        auto result = validate_terminal(command, cwd, roots);
        if (!result)
            state.SkipWithError(result.error().message().c_str());
        benchmark::DoNotOptimize(result);
    }
    std::error_code ec;
    fs::remove_all(workspace, ec);
}

void BM_ValidateTerminal40Tokens(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "palavo-gate-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    fs::path root = fs::canonical(pattern);
    fs::create_directories(root / "proj" / "src");
    std::vector<fs::path> roots { root };
    // Options, plain words and two path arguments, as a build command has.
    std::string command = "cargo test --all-targets --workspace --release --features a,b,c --jobs 4 --color never";
    for (int i = 0; command.size() < 4096; ++i) {
        if (std::count(command.begin(), command.end(), ' ') >= 37)
            break;
        command += " word" + std::to_string(i);
    }
    command += " ./src ../proj/src";
    auto cwd = (root / "proj").string();
    gate_until_done(state, command, cwd, roots, root);
}
BENCHMARK(BM_ValidateTerminal40Tokens)->Unit(benchmark::kMicrosecond);

// The same gate on a file with two names of its own (as package stores make):
// the guarded files' identities are looked at on each call.
void BM_ValidateTerminalHardLinkedFile(benchmark::State& state)
{
    std::string pattern = (fs::temp_directory_path() / "palavo-gate-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        std::abort();
    fs::path root = fs::canonical(pattern);
    fs::create_directories(root / "proj");
    { std::ofstream(root / "proj" / "index.js") << "x\n"; }
    fs::create_hard_link(root / "proj" / "index.js", root / "proj" / "twin.js");
    std::vector<fs::path> roots { root };
    auto cwd = (root / "proj").string();
    gate_until_done(state, "cat index.js", cwd, roots, root);
}
BENCHMARK(BM_ValidateTerminalHardLinkedFile)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
