// Test helpers shared by every area.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <palavo/testing/build_paths.h>

namespace palavo::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    fs::path const& path() const { return m_path; }
    fs::path operator/(std::string const& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// Sets (or with nullopt unsets) an environment variable; restores it on destruction.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// The reference data folder (shared/data); a path inside it, or nothing when absent.
std::optional<fs::path> shared_data(std::string const& relative);
// The build tree root.
fs::path binary_dir();

// Runs `body` in a forked child and returns its exit status (the low byte of a
// normal exit, 128 + signal for a signal). Use it for process-wide state that a
// test must see fresh (once-cells, environment). A gtest failure inside the
// child makes it exit with 1. A child still running after ten minutes is
// killed and the result is -2.
int run_in_child(std::function<int()> const& body);
// The same, with `in_parent` run in the parent once the child exists: what
// starts a thread the child must not inherit (a deferred loopback server the
// child talks to) goes there, since a child forked while another thread runs
// may start no thread of its own.
int run_in_child(std::function<int()> const& body, std::function<void()> const& in_parent);

// A fault hook for a forked child: remembers `step` and returns a plain
// function (fault points take a function pointer) that kills this process with
// SIGKILL when it is called with that step.
using StepHook = void (*)(std::string_view step);
StepHook kill_at_step(std::string step);

// Runs the current test again, alone, in a new process of this test program,
// where nothing process-wide has been decided yet (once-cells, the runtime
// host, the installed log): returns that process's exit status (0 when the
// test passed there). Inside that process it returns nothing and the test
// goes on. Forked children inherit what earlier tests decided; this does not.
// `extra_env` is applied to the new process as run_process applies it.
std::optional<int> rerun_in_fresh_process();
std::optional<int> rerun_in_fresh_process(std::vector<std::string> const& extra_env);

// How many threads of this process carry `name` (its first 15 bytes, all the
// kernel keeps).
std::size_t threads_named(std::string_view name);

// Whether a process ends with no thread named `thread_name` left: runs the
// current test again in a fresh process (as rerun_in_fresh_process, with
// `extra_env`), where `start` runs and the process then exits normally
// (status 1 after a test failure), and a thread of that name still alive once
// its last exit handler runs makes the status 3. Returns that status here; in
// the fresh process it does not return.
int exit_status_in_fresh_process(std::string_view thread_name, std::function<void()> const& start,
    std::vector<std::string> const& extra_env = {});

// Runs a program and returns its exit status; standard output and error are
// captured when asked. `extra_env` holds "NAME=value" to set and a bare "NAME"
// to remove. A program still running after ten minutes is killed (status
// 128 + SIGKILL, a line in `err`).
struct ProcessResult {
    int status { -1 };
    std::string out;
    std::string err;
};
ProcessResult run_process(std::vector<std::string> const& argv, std::string const& input = {},
    std::vector<std::string> const& extra_env = {});

// How far this process's resident memory peaked above its size at
// construction: the kernel's high-water mark is reset first, so a test can
// show that reading a huge input never held it. Not `available()` where the
// kernel refuses the reset; then nothing can be measured.
class PeakMemory {
public:
    PeakMemory();
    bool available() const { return m_available; }
    // Bytes of the peak above the start (0 when it never rose).
    std::size_t growth() const;

private:
    bool m_available { false };
    std::size_t m_start { 0 };
};

std::string read_file(fs::path const& path);
void write_file(fs::path const& path, std::string const& bytes);
// The permission bits (with set-id and sticky) of `path` itself, not of a
// link's target; the test fails where it cannot be read.
unsigned mode_of(fs::path const& path);
// The names in `dir`, without its path.
std::set<std::string> names_in(fs::path const& dir);
// The same, or none when `dir` does not exist.
std::set<std::string> names_if_present(fs::path const& dir);

// `text` with its first `from` replaced by `to`, for a case edited from a
// written form; the test fails where `from` is not there.
std::string replaced(std::string text, std::string_view from, std::string_view to);

} // namespace palavo::testing

#define PALAVO_REQUIRE_DATA(var, relative)                                      \
    auto var##_opt = ::palavo::testing::shared_data(relative);                  \
    if (!var##_opt)                                                             \
        GTEST_SKIP() << "reference data " << (relative) << " not found";        \
    auto var = *var##_opt
