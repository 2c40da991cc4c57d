/*
 * Exercises the on-device formatter slot and the audio read lease. The formatter tests play the
 * shell through a table of C callbacks: a handle is registered, the engine formats through its
 * process-wide slot, and the call arrives at a scripted entry found by that handle. The lease
 * tests point the data directory at a temporary folder and probe from a second descriptor whether
 * it is locked. Tests that run the process-wide runtime must redirect HOME first.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <palavo/base/thread.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include "hotkeys.h"

namespace palavo::bridge {
namespace {

using palavo::testing::TempDir;
namespace fs = std::filesystem;

// A shell formatter scripted by its handle: each answers with its outcome
// or status and records the thread it ran on.
struct ShellFormatter {
    std::int8_t status { PALAVO_CALL_SUCCESS };
    PlOnDeviceFormatOutcome outcome { PlOnDeviceFormatOutcome::Formatted { "ok" } };
    std::string thread;
    int calls { 0 };
};
// Keyed by handle. An entry must exist before text is formatted through its handle, because the
// lookup uses at, which throws on an unknown key.
std::map<std::uint64_t, ShellFormatter> shell;
std::atomic<int> freed { 0 };

void shell_free(std::uint64_t) { ++freed; }
// A clone keeps the number of the original, so both lead to the same scripted entry.
std::uint64_t shell_clone(std::uint64_t handle) { return handle; }
void shell_format(std::uint64_t handle, PalavoBuffer instructions, PalavoBuffer user_message, PalavoBuffer* out, PalavoCallStatus* status)
{
    // Both argument buffers are the callback's to release, whatever status it goes on to report.
    buffer_release(instructions);
    buffer_release(user_message);
    auto& formatter = shell.at(handle);
    ++formatter.calls;
    formatter.thread = current_thread_name().value_or("");
    status->code = formatter.status;
    // The result is written on success only; with any other status out stays untouched and the
    // code alone carries the answer.
    if (formatter.status == PALAVO_CALL_SUCCESS)
        *out = lower(formatter.outcome);
}
PalavoVTablePlOnDeviceFormatter const table { shell_free, shell_clone, shell_format };

// The process-wide runtime keeps its install lease under HOME: never the user's.
struct PrivateHome {
    TempDir dir;
    palavo::testing::ScopedEnv home { "HOME", dir.path().string() };
};
PrivateHome& private_home()
{
    // Created on the first call and kept until the process ends, so the tests share one HOME and
    // the runtime's lease does not lose its folder between them.
    static PrivateHome home;
    return home;
}

std::expected<std::string, llm::OnDeviceFormatError> format_through_slot()
{
    // The slot is read anew for each call, so the formatter registered last is the one used.
    auto formatter = llm::on_device_formatter();
    // Two results are nested here: the outer one tells whether the runtime completed the task, the
    // inner one is the formatter's own answer.
    auto result = runtime::ApplicationRuntime::global().block_on(formatter->format("instructions", "text"));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

TEST(OnDeviceFormatter, OutcomesMapToTheEngineResult)
{
    private_home();
    auto log = palavo::testing::log_capture("info");
    // The table has to be stored before a handle is lifted, since the lifted formatter calls
    // through it.
    on_device_formatter_table().store(&table);
    PalavoHotkeys hotkeys;
    shell[1] = ShellFormatter { .outcome = { PlOnDeviceFormatOutcome::ContextExceeded { "m" } } };
    ASSERT_TRUE(hotkeys.set_on_device_formatter(lift_callback("formatter", on_device_formatter_table(), 1).value()).has_value());
    EXPECT_EQ(log->count("on-device formatter registered by the host"), 1u);

    auto exceeded = format_through_slot();
    ASSERT_FALSE(exceeded.has_value());
    EXPECT_EQ(exceeded.error().kind, llm::OnDeviceFormatError::Kind::ContextExceeded);
    EXPECT_EQ(exceeded.error().message, "m");
    // The shell's call ran on a blocking-pool thread, not on an asynchronous worker.
    auto metrics = runtime::ApplicationRuntime::global().metrics();
    // The prefix alone does not settle which kind of thread this was, so the metrics are asked as
    // well.
    EXPECT_TRUE(shell[1].thread.starts_with("palavo-app-worker-")) << shell[1].thread;
    EXPECT_FALSE(metrics->is_async_worker_name(shell[1].thread)) << shell[1].thread;

    // No new registration is needed: the callback looks the entry up on each call and sees the
    // changed outcome.
    shell[1].outcome = { PlOnDeviceFormatOutcome::Formatted { "Gotowe." } };
    EXPECT_EQ(format_through_slot().value(), "Gotowe.");

    // An undeclared status is a failed call, logged, never an abort.
    shell[1].status = PALAVO_CALL_UNEXPECTED_ERROR;
    auto failed = format_through_slot();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, llm::OnDeviceFormatError::Kind::Failed);
    EXPECT_EQ(log->count("on-device formatter callback reported an undeclared status"), 1u);
}

TEST(OnDeviceFormatter, ASecondRegistrationReplacesTheFirst)
{
    private_home();
    on_device_formatter_table().store(&table);
    PalavoHotkeys hotkeys;
    // Assigning a fresh entry also resets the status and the call count that another test may have
    // left under this handle.
    shell[1] = ShellFormatter { .outcome = { PlOnDeviceFormatOutcome::Formatted { "first" } } };
    shell[3] = ShellFormatter { .outcome = { PlOnDeviceFormatOutcome::Formatted { "second" } } };
    ASSERT_TRUE(hotkeys.set_on_device_formatter(lift_callback("formatter", on_device_formatter_table(), 1).value()).has_value());
    ASSERT_TRUE(hotkeys.set_on_device_formatter(lift_callback("formatter", on_device_formatter_table(), 3).value()).has_value());
    EXPECT_EQ(freed.load(), 1); // the first went back to the shell
    EXPECT_EQ(format_through_slot().value(), "second");
    EXPECT_EQ(shell[1].calls, 0);
}

// Tries for an exclusive flock without waiting, which fails while another descriptor holds a lock
// of either kind, shared or exclusive. The lock belongs to the open file description, so a fresh
// open conflicts even with a lock taken by this same process. Closing the descriptor drops
// whatever the probe itself obtained.
bool locked_exclusively_elsewhere(fs::path const& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return !free;
}

TEST(AudioReadLease, HeldUntilReleasedOrFreed)
{
    private_home();
    TempDir dir;
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", dir.path().string());
    PalavoHotkeys hotkeys;
    auto lease = runtime::ApplicationRuntime::global().block_on(hotkeys.acquire_audio_read_lease());
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->has_value()) << lease->error().display();
    // The first dereference unwraps the runtime's result, the second the lease's own.
    auto object = **lease;
    EXPECT_EQ(object->root_directory(), fs::canonical(dir.path()).string());
    EXPECT_TRUE(locked_exclusively_elsewhere(dir.path()));
    object->release();
    // Releasing twice is allowed: the second call changes nothing, and the root path stays
    // readable afterwards.
    object->release();
    EXPECT_FALSE(locked_exclusively_elsewhere(dir.path()));
    EXPECT_EQ(object->root_directory(), fs::canonical(dir.path()).string());

    auto again = PlAudioReadLease::acquire().value();
    EXPECT_TRUE(locked_exclusively_elsewhere(dir.path()));
    // Dropping the reference without calling release must give up the lock as well.
    again.reset();
    EXPECT_FALSE(locked_exclusively_elsewhere(dir.path()));
}

TEST(AudioReadLease, AMissingRootIsARecordingError)
{
    TempDir dir;
    // The parent folder exists but "absent" is never created, so acquiring has to fail and not
    // make the folder.
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", (dir / "absent").string());
    auto lease = PlAudioReadLease::acquire();
    ASSERT_FALSE(lease.has_value());
    EXPECT_TRUE(std::holds_alternative<PlError::Recording>(lease.error().value));
}

} // namespace
} // namespace palavo::bridge
