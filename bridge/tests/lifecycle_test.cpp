/*
 * Covers the bridge's storage recovery, host identity, bus path and runtime shutdown. The storage
 * tests lay out a bus and channel journals in a temporary folder and run the recovery pass with a
 * recording callback, which shows what is visited, in which order, and which layouts are refused.
 * Others call the installed bus services on real files. The last test drives an exported future by
 * hand, poll, complete, then free, to learn which thread calls the shell back. The host identity,
 * the bus services and the application runtime are shared by the whole process.
 */
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <palavo/base/thread.h>

#include <palavo/hotkeys/listener.h>
#include <palavo/testing/testing.h>

#include <palavo/presentation/bus_files.h>
#include <palavo/presentation/bus_generations.h>

#include "frame/frame.h"
#include "lifecycle.h"

namespace palavo::bridge {
namespace {

using palavo::testing::TempDir;
using palavo::testing::write_file;

// A throwaway layout with the bus at the top and channel journals under agent-bridge/buses. At
// first only the outer folder exists and each test creates what it needs. Members are initialised
// in declaration order, so dir has to stay first and home ahead of buses.
struct Storage {
    TempDir dir;
    fs::path bus { dir / "transcript-events.jsonl" };
    fs::path home { dir / "agent-bridge" };
    fs::path buses { home / "buses" };
    std::vector<fs::path> recovered;

    // Runs the pass with a callback that keeps each journal it is given and answers true for
    // channel-10.jsonl alone, so a test can tell whether a single true decides the result.
    Result<bool> prepare()
    {
        return prepare_transcript_storage_at(bus, home, [this](fs::path const& journal) -> Result<bool> {
            recovered.push_back(journal);
            return journal.filename() == "channel-10.jsonl";
        });
    }
};

TEST(TranscriptStorage, NothingThereIsFalse)
{
    Storage s;
    // A missing bus and a missing home folder are not errors: the pass returns false without
    // calling back.
    EXPECT_EQ(s.prepare().value(), false);
    EXPECT_TRUE(s.recovered.empty());
}

TEST(TranscriptStorage, RecoversEveryJournalWithAManifestInPathOrder)
{
    Storage s;
    fs::create_directories(s.buses);
    write_file(s.bus, "");
    write_file(s.dir / "transcript-events.jsonl.generations.json", "{}");
    // Of these five, two qualify. channel-3.jsonl gets no manifest, channel-7.json has the wrong
    // extension and notes.jsonl lacks the channel prefix, although the last two do have manifests.
    for (auto name : { "channel-2.jsonl", "channel-10.jsonl", "channel-3.jsonl", "channel-7.json", "notes.jsonl" })
        write_file(s.buses / name, "");
    for (auto name : { "channel-2.jsonl.generations.json", "channel-10.jsonl.generations.json", "channel-7.json.generations.json",
             "notes.jsonl.generations.json" })
        write_file(s.buses / name, "{}");
    // The true from channel-10, visited first, must survive the false from the two journals after
    // it.
    EXPECT_EQ(s.prepare().value(), true);
    // Paths are ordered as text and not by number: "channel-10" precedes "channel-2" because 1
    // sorts below 2. The bus comes last, as "transcript-events" sorts after "agent-bridge".
    EXPECT_EQ(s.recovered,
        (std::vector<fs::path> { s.buses / "channel-10.jsonl", s.buses / "channel-2.jsonl", s.bus }));
}

TEST(TranscriptStorage, RefusesWhatIsNotAPlainFile)
{
    struct Case {
        char const* what;
        std::function<void(Storage&)> arrange;
        // A function and not a string, since the expected text contains paths in a temporary
        // folder that exists only once the loop has made its Storage.
        std::function<std::string(Storage&)> message;
    };
    for (auto const& c : std::vector<Case> {
             { "bus is a symbolic link",
                 [](Storage& s) {
                     // The target is a plain file, so the refusal shows that the link itself is
                     // examined and not what it points to.
                     write_file(s.dir / "elsewhere", "");
                     fs::create_symlink(s.dir / "elsewhere", s.bus);
                 },
                 [](Storage& s) { return "Transcript storage is not a regular file: " + s.bus.string(); } },
             { "bus manifest is a folder",
                 [](Storage& s) { fs::create_directories(s.dir / "transcript-events.jsonl.generations.json"); },
                 [](Storage& s) { return "Transcript storage is not a regular file: " + s.bus.string() + ".generations.json"; } },
             { "channel storage is a file",
                 [](Storage& s) {
                     fs::create_directories(s.home);
                     write_file(s.buses, "");
                 },
                 [](Storage& s) { return "Channel storage is not a directory: " + s.buses.string(); } },
             { "channel manifest is a folder",
                 [](Storage& s) {
                     // Here the manifest is the folder, yet the message names the journal. For the
                     // bus, in the case above, it names the manifest.
                     fs::create_directories(s.buses / "channel-7.jsonl.generations.json");
                     write_file(s.buses / "channel-7.jsonl", "");
                 },
                 [](Storage& s) { return "Managed channel storage is not a regular file: " + (s.buses / "channel-7.jsonl").string(); } },
             { "channel journal is a link",
                 [](Storage& s) {
                     fs::create_directories(s.buses);
                     write_file(s.dir / "target", "");
                     fs::create_symlink(s.dir / "target", s.buses / "channel-1.jsonl");
                     // A channel journal without a manifest is not recovered, so one is supplied
                     // to make this link a candidate.
                     write_file(s.buses / "channel-1.jsonl.generations.json", "{}");
                 },
                 [](Storage& s) { return "Managed channel storage is not a regular file: " + (s.buses / "channel-1.jsonl").string(); } },
         }) {
        Storage s;
        c.arrange(s);
        auto result = s.prepare();
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().to_string(), c.message(s)) << c.what;
        // The refusal must come before any journal is handed to the callback.
        EXPECT_TRUE(s.recovered.empty()) << c.what;
    }
}

TEST(TranscriptStorage, ARecoveryErrorNamesItsJournalAndStopsThePass)
{
    Storage s;
    write_file(s.bus, "");
    write_file(s.dir / "transcript-events.jsonl.generations.json", "{}");
    auto result = prepare_transcript_storage_at(s.bus, s.home,
        [](fs::path const&) -> Result<bool> { return err(ErrorKind::io, "bus lease refused"); });
    ASSERT_FALSE(result.has_value());
    // The journal's path is put in front of the message, while the error kind passes through
    // unchanged.
    EXPECT_EQ(result.error().to_string(), s.bus.string() + ": bus lease refused");
    EXPECT_EQ(result.error().kind(), ErrorKind::io);
}

TEST(EmbeddedRuntime, HostIdentityIsFixedOnce)
{
    // The two bad requests come first on purpose of order: a refused call must not fix the
    // identity, or the valid call after them would fail. The service name of two spaces counts as
    // empty.
    EXPECT_EQ(configure_embedded_runtime("rel", "s").error(), PlError::agent("host data directory must be absolute"));
    EXPECT_EQ(configure_embedded_runtime("/tmp/palavo-host", "  ").error(), PlError::agent("host Keychain service must not be empty"));
    // The first valid call fixes the identity for the rest of the process. The same values are
    // accepted again, but another directory is refused.
    EXPECT_TRUE(configure_embedded_runtime("/tmp/palavo-host", "s").has_value());
    EXPECT_TRUE(configure_embedded_runtime("/tmp/palavo-host", "s").has_value());
    EXPECT_EQ(configure_embedded_runtime("/tmp/palavo-other", "s").error(),
        PlError::agent("engine runtime identity is already initialized for another host"));
}

TEST(TranscriptStorage, TheInstalledServicesAreTheBusLibrarys)
{
    TempDir dir;
    auto const bus = dir / "transcript-events.jsonl";
    auto const services = transcript_bus_services();

    // A bus whose file is no longer the one its manifest records.
    auto file = presentation::shared_bus_file(bus).value();
    // Appending through the library leaves a manifest that records this very file, which the
    // replacement below will contradict.
    ASSERT_TRUE(presentation::generation::append(*file, "{\"a\":1}\n"));
    file.reset();
    // Made before the old file goes, so it cannot reuse the old inode number.
    write_file(dir / "replacement", "{\"a\":1}\n");
    // The rename keeps the path and the content but brings in a different inode, so only the
    // file's identity can give the swap away.
    fs::rename(dir / "replacement", bus);
    auto recovered = services.recover_device_number(bus);
    ASSERT_FALSE(recovered);
    EXPECT_NE(recovered.error().to_string().find("unverified bus storage linkage"), std::string::npos) << recovered.error().to_string();

    // Retention, when configured, reads the bus's storage: a manifest that is
    // none is an error, where an inert compaction would report nothing done.
    auto const other = dir / "other.jsonl";
    write_file(other, "{\"a\":1}\n");
    write_file(presentation::generation::manifest_path(other), "not a manifest");
    palavo::testing::ScopedEnv days("BUS_EVIDENCE_RETENTION_DAYS", "7");
    auto compacted = services.compact_bus_if_enabled(other, "startup");
    ASSERT_FALSE(compacted);
    EXPECT_NE(compacted.error().to_string().find("unverified bus storage linkage"), std::string::npos) << compacted.error().to_string();
}

TEST(RuntimeShutdown, StopsTheHotkeyListener)
{
    // The application runtime starts and stops once per process.
    if (auto status = palavo::testing::rerun_in_fresh_process()) {
        // The parent process only judges the child's exit status; the rest of the test runs in the
        // child.
        EXPECT_EQ(*status, 0);
        return;
    }
    TempDir dir;
    palavo::testing::ScopedEnv home("HOME", dir.path().string());
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", (dir / "data").string());
    hotkeys::ScriptedHotkeyInput script(std::chrono::steady_clock::now());
    // Configured before the manager is installed, so that the listener reads the script and not
    // real input. The lambda refers to script, which therefore has to outlive the listener.
    hotkeys::configure_hotkey_listener({ .make_source = [&] { return script.source(); } });
    ASSERT_TRUE(hotkeys::install_global_hotkey_manager(std::make_shared<hotkeys::HotkeyEventQueue>()));
    ASSERT_TRUE(start_application_runtime().has_value());
    EXPECT_TRUE(shutdown_application_runtime().has_value());
    // The test never stops the listener itself, so an inactive manager shows that the runtime's
    // shutdown did it.
    EXPECT_FALSE(hotkeys::is_global_hotkey_manager_active());
}

TEST(TranscriptBus, PathFromTheEnvironment)
{
    TempDir dir;
    palavo::testing::ScopedEnv home("HOME", dir.path().string());
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", (dir / "data").string());
    {
        // The blanks around the value are dropped and "~" becomes the HOME set above, which gives
        // dir/bus.jsonl.
        palavo::testing::ScopedEnv bus("PALAVO_TRANSCRIPT_BUS_PATH", "  ~/bus.jsonl ");
        EXPECT_EQ(transcript_bus_services().transcript_bus_path(), dir / "bus.jsonl");
    }
    {
        // nullopt leaves the variable unset, so the state directory decides and the "palavo"
        // folder is added below it.
        palavo::testing::ScopedEnv bus("PALAVO_TRANSCRIPT_BUS_PATH", std::nullopt);
        palavo::testing::ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
        EXPECT_EQ(transcript_bus_services().transcript_bus_path(), dir / "state" / "palavo" / "transcript-events.jsonl");
    }
    {
        // The writers' own rule: trimmed, "~" expanded.
        palavo::testing::ScopedEnv bus("PALAVO_TRANSCRIPT_BUS_PATH", std::nullopt);
        palavo::testing::ScopedEnv state("XDG_STATE_HOME", " ~/st ");
        EXPECT_EQ(transcript_bus_services().transcript_bus_path(), dir / "st" / "palavo" / "transcript-events.jsonl");
        // The bridge and the writers have to agree on the path, or the shell would follow a file
        // that nobody writes.
        EXPECT_EQ(transcript_bus_services().transcript_bus_path(), presentation::transcript_bus_path());
    }
    palavo::testing::ScopedEnv bus("PALAVO_TRANSCRIPT_BUS_PATH", std::nullopt);
    palavo::testing::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(transcript_bus_services().transcript_bus_path().filename(), "transcript-events.jsonl");
    // The literals are split because a hex escape takes in every hex digit that follows, and b is
    // one. The length 3 covers a, the byte FF and b. FF is never valid in UTF-8 and becomes
    // U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(palavo::utf8_lossy(std::string("a\xFF" "b", 3)), "a\xEF\xBF\xBD" "b");
}

// Does nothing: blocking on it only proves that the worker has got as far as this task.
boost::asio::awaitable<void> nothing_at_all() { co_return; }

// The storage pass is the export's last step: the shell's continuation comes
// from the pool thread that ran the pass, not from a worker woken for it.
TEST(TranscriptStorage, TheExportsContinuationComesFromThePoolThreadThatRanThePass)
{
    Storage s;
    // One worker: a task spawned after the storage task runs only once that
    // one waits for its pass, which lets the pass end after the wait began.
    palavo::testing::ScopedEnv workers("PALAVO_APP_RUNTIME_WORKERS", "1");
    palavo::testing::ScopedEnv home("HOME", s.dir.path().string());
    palavo::testing::ScopedEnv data("PALAVO_DATA_DIR", (s.dir / "data").string());
    palavo::testing::ScopedEnv bridge_home("PALAVO_AGENT_BRIDGE_HOME", s.home.string());
    write_file(s.bus, "");
    write_file(s.dir / "transcript-events.jsonl.generations.json", "{}");
    std::promise<void> open;
    // Holds the pass inside its callback until the test opens it; a shared_future can be copied
    // into the lambda.
    std::shared_future<void> gate = open.get_future().share();
    // Filled in by other threads and read by the test. The flag changes under the mutex and is
    // what the wait checks, so a notification sent before the wait begins is not lost.
    struct Seen {
        std::mutex mutex;
        std::condition_variable cv;
        bool called { false };
        std::string pass;
        std::string continuation;
    } seen;
    // Kept so that the originals can be put back at the end; compaction is passed through
    // unchanged.
    auto services = transcript_bus_services();
    set_transcript_bus_services({
        .transcript_bus_path = [&s] { return s.bus; },
        .recover_device_number = [&seen, gate](fs::path const&) -> Result<bool> {
            gate.wait();
            std::lock_guard lock(seen.mutex);
            seen.pass = current_thread_name().value_or("");
            return true;
        },
        .compact_bus_if_enabled = services.compact_bus_if_enabled,
    });

    // The last argument lowers the result for the C side: true becomes bits 1, which is checked
    // after completion.
    auto future = make_async<bool>(ReturnKind::i8, std::nullopt, [] { return prepare_transcript_storage(); },
        [](bool value) { return LoweredValue { .bits = value ? 1u : 0u }; });
    // The callback captures nothing and gets its context as an integer, so the address of seen
    // travels as data. seen must stay alive until the callback has run, which the wait below
    // ensures.
    find_future(future)->poll(
        [](std::uint64_t data, std::int8_t) {
            auto* seen = reinterpret_cast<Seen*>(data);
            std::lock_guard lock(seen->mutex);
            seen->continuation = current_thread_name().value_or("");
            seen->called = true;
            // Notified with the mutex still held: the test cannot get past its wait, and so cannot
            // destroy seen, until this callback has let go of the lock.
            seen->cv.notify_one();
        },
        reinterpret_cast<std::uint64_t>(&seen));
    // Opening the gate before this returns could let the pass end before the storage task waits
    // for it, and the continuation might then come from the worker.
    ASSERT_TRUE(application_runtime().block_on(nothing_at_all()).has_value());
    open.set_value();
    {
        std::unique_lock lock(seen.mutex);
        seen.cv.wait(lock, [&] { return seen.called; });
    }
    PalavoCallStatus status {};
    // Completed only after the continuation has been called, and freed after that; the handle is
    // not used again.
    auto outcome = find_future(future)->complete(ReturnKind::i8, &status);
    free_future(future);
    // Put back while s and seen are still alive, since the temporary callbacks refer to both.
    set_transcript_bus_services(services);
    EXPECT_EQ(status.code, PALAVO_CALL_SUCCESS);
    EXPECT_EQ(outcome.value.bits, 1u);
    EXPECT_TRUE(seen.pass.starts_with("palavo-app-worker-")) << seen.pass;
    EXPECT_FALSE(application_runtime().metrics()->is_async_worker_name(seen.pass)) << seen.pass;
    // Threads are compared by name: the continuation must carry the name of the pool thread that
    // ran the pass.
    EXPECT_EQ(seen.continuation, seen.pass);
    // Done while the folders behind HOME and the data directory still exist, as these go away with
    // the locals.
    application_runtime().shutdown();
}

} // namespace
} // namespace palavo::bridge
