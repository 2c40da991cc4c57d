/*
 * Tests choosing, downloading, listing and removing local Whisper models inside a temporary data
 * directory. ModelsWorld points the downloader at a loopback TLS server, registers a C listener
 * table and runs the calls to their end on its own runtime. The table's callbacks write into a
 * ListenerLog through a global pointer, which is valid from the fixture's constructor until its
 * destructor has stopped the runtime. The tests then compare the call results with the settings
 * file, the model directories and what the log recorded.
 */
#include "settings/whisper_models.h"

#include <palavo/config/runtime/paths.h>
#include <palavo/models/catalog.h>
#include <palavo/runtime/application_runtime.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/testing.h>
#include <palavo/whisper/slot.h>

#include "lifecycle.h"
#include "models_fixture.h"
#include "../file_text.h"
#include "../wire_golden.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace palavo::bridge {
namespace {

namespace fs = std::filesystem;
namespace pt = palavo::testing;
using models::test::bundle_files;
using models::test::copy_bundle;
using models::test::source_bundle;
using pt::Reply;
using pt::ScopedEnv;
using testing::text_or_missing;

// What the shell's listener saw; the C table below records into it.
struct ListenerLog {
    // Callbacks run on runtime workers, so each of them takes this lock before it touches the
    // fields below.
    std::mutex mutex;
    // Notified by progress reports; a completion or a cancel poll does not wake a waiter.
    std::condition_variable changed;
    // File name, bytes done so far and the total, which is -1 while the length is unknown.
    std::vector<std::tuple<std::string, std::uint64_t, std::int64_t>> progress;
    std::vector<std::string> completed;
    int polls { 0 };
    // The answer to every cancel poll; set it before the download starts to cancel at the first
    // one.
    bool cancel { false };
    bool freed { false };
};
// The callbacks get a handle and no context pointer, so they find the log here. It is null outside
// a ModelsWorld test.
ListenerLog* listener_log = nullptr;

// A callback owns the buffers passed to it: it copies the bytes out and then releases the buffer,
// and the view must not be read after that.
PalavoVTablePlWhisperDownloadListener const listener_table {
    .free = [](std::uint64_t) {
        std::lock_guard lock(listener_log->mutex);
        listener_log->freed = true;
    },
    .clone = [](std::uint64_t handle) { return handle; },
    .on_progress =
        [](std::uint64_t, PalavoBuffer file, std::uint64_t done, std::int64_t total, void*, PalavoCallStatus*) {
            auto bytes = buffer_view(file).value();
            std::lock_guard lock(listener_log->mutex);
            listener_log->progress.emplace_back(std::string(bytes.begin(), bytes.end()), done, total);
            buffer_release(file);
            listener_log->changed.notify_all();
        },
    .on_complete =
        [](std::uint64_t, PalavoBuffer path, void*, PalavoCallStatus*) {
            auto bytes = buffer_view(path).value();
            std::lock_guard lock(listener_log->mutex);
            listener_log->completed.emplace_back(bytes.begin(), bytes.end());
            buffer_release(path);
        },
    .is_cancelled =
        [](std::uint64_t, std::int8_t* out, PalavoCallStatus*) {
            std::lock_guard lock(listener_log->mutex);
            ++listener_log->polls;
            *out = listener_log->cancel ? 1 : 0;
        },
};

std::string const hf_prefix = "/mlx-community/whisper-large-v3-turbo/resolve/main/";

struct ModelsWorld : ::testing::Test {
    models::test::IsolatedModels isolated;
    // Refers into isolated, so it has to be declared after it; the paths below and the runtime's
    // lock path read it.
    fs::path const& root = isolated.root.path();
    // The download target and the directory listing share the data directory's "models".
    fs::path models = isolated.models;
    ScopedEnv data { "PALAVO_DATA_DIR", root.string() };
    // Unset for the test, because a value from the developer's environment would override the
    // selection under test.
    ScopedEnv local_model { "LOCAL_MODEL", std::nullopt };
    pt::LoopbackHttpServer server { pt::LoopbackHttpServer::Options { true, {} } };
    runtime::ApplicationRuntime runtime { runtime::ApplicationRuntime::Options {
        .worker_count = 2, .install_lock_path = [this] { return root / "install.lock"; } } };
    ListenerLog log;

    ModelsWorld()
    {
        // The pointer is set before the table is registered, so a callback that arrives through
        // the table finds a log.
        listener_log = &log;
        whisper_download_listener_table().store(&listener_table);
        auto base = server.url("");
        set_whisper_download_sources(models::DownloadSources { base, base, server.ca_file() });
    }
    ~ModelsWorld() override
    {
        // Shutdown comes first: once the workers have stopped, no callback can still reach the log
        // whose pointer is cleared at the end.
        runtime.shutdown();
        set_whisper_download_sources(std::nullopt);
        set_take_in_progress_query({});
        listener_log = nullptr;
    }

    // Blocks until the coroutine has finished on the fixture's runtime. An error reported here is
    // the runtime's own; the call's success or failure is inside the returned T.
    template<typename T>
    T run(boost::asio::awaitable<T> body)
    {
        auto done = runtime.block_on(std::move(body));
        EXPECT_TRUE(done) << done.error().message;
        return std::move(*done);
    }
    std::shared_ptr<WhisperDownloadListener> listener()
    {
        // The callbacks ignore the handle, so the constant 1 serves for every listener.
        return std::make_shared<WhisperDownloadListener>(whisper_download_listener_table(), 1);
    }
    std::string settings_text() const
    {
        return text_or_missing(config::settings_path());
    }
    // Serves the bundle; `sized` sends Content-Length, otherwise chunked.
    void serve_bundle(bool sized)
    {
        // The flag is captured by value because the handler outlives this call. Files are matched
        // by the end of the target, so the repository part of the path does not matter.
        server.set_handler([sized](pt::RecordedRequest const& request) {
            std::string name;
            for (auto const& file : bundle_files())
                if (request.target.ends_with("/" + file))
                    name = file;
            if (name.empty())
                return Reply::text(404, "not found");
            auto bytes = pt::read_file(source_bundle() / name);
            if (sized)
                return Reply::text(200, bytes, "application/octet-stream");
            Reply reply;
            // Pieces of 100000 bytes: a file of 250000 goes out as 100000, 100000 and 50000.
            for (std::size_t at = 0; at < bytes.size(); at += 100000)
                reply.chunk(bytes.substr(at, 100000));
            return reply;
        });
    }
};

// A success or another kind of error gives a marker that equals no expected message, so the
// comparison fails and shows it.
std::string config_message(PlResult<PlWhisperModelSwitch> const& result)
{
    if (result || !std::holds_alternative<PlError::Config>(result.error().value))
        return "<not a Config error>";
    return std::get<PlError::Config>(result.error().value).msg;
}

TEST(WhisperModelWireRecords, WrittenFormsAreTheGoldens)
{
    using wire_goldens::golden;
    // Pins the serialised bytes of the three records. The reader takes fields by position, so
    // adding, dropping or reordering one changes the form and has to show up here.
    wire_goldens::expect_goldens({
        golden("model option", PlWhisperModelOption { "m", "Model", "/m", "models_dir", true, "r", false },
            "000000016d000000054d6f64656c000000022f6d0000000a6d6f64656c735f6469720101000000017200"),
        golden("model status",
            PlWhisperModelStatus { .models_dir = "/models", .model_id = "id", .repo = "repo", .size_hint = "~1 GB", .path = "/m",
                .available = true, .embedded = false },
            "010001000000022f6d000000072f6d6f64656c73000000026964000000047265706f000000057e31204742"),
        golden("model directory",
            PlModelDirectory { .name = "d", .status = "usable", .detail = "fine", .duplicate_tokenizer_with = "t", .bytes_on_disk = 42 },
            "0000000164000000000000002a00000006757361626c650000000466696e65010000000174"),
    });
}

TEST_F(ModelsWorld, OverrideKindNeedsANonBlankEnvironmentValue)
{
    // An empty optional leaves the variable unset. The third row shows that the path wins when
    // both are set, the fourth that a blank path is passed over and the model name decides.
    struct Case {
        std::optional<std::string> model_path;
        std::optional<std::string> local_model;
        std::optional<std::string> kind;
    } const cases[] = {
        { std::nullopt, std::nullopt, std::nullopt },
        { "   ", std::nullopt, std::nullopt },
        { "/somewhere", "mine", "env_model_path" },
        { " \t", "mine", "env_local_model" },
        { std::nullopt, "  ", std::nullopt },
    };
    for (auto const& c : cases) {
        ScopedEnv path("PALAVO_MODEL_PATH", c.model_path);
        ScopedEnv local("LOCAL_MODEL", c.local_model);
        EXPECT_EQ(whisper_selection_override_kind(), c.kind) << c.model_path.value_or("-") << "/" << c.local_model.value_or("-");
        EXPECT_EQ(whisper_model_catalog().override_kind, c.kind);
    }
}

TEST_F(ModelsWorld, SelectionIsValidatedBeforeItIsPersisted)
{
    copy_bundle(models / "mine");
    // With config.json alone the directory is listed but incomplete, which gives it a reason for
    // not being selectable.
    copy_bundle(models / "broken", { "config.json" });
    auto const before = settings_text();

    // The name is trimmed before the lookup: " x " is reported as x.
    EXPECT_EQ(config_message(run(set_local_whisper_model(" x "))), "unknown local Whisper model: x");
    auto catalog = whisper_model_catalog();
    auto broken = std::find_if(catalog.options.begin(), catalog.options.end(), [](auto const& o) { return o.id == "broken"; });
    ASSERT_NE(broken, catalog.options.end());
    ASSERT_TRUE(broken->reason);
    // The refusal must repeat the catalog's reason word for word, so the expected text is built
    // from it.
    EXPECT_EQ(config_message(run(set_local_whisper_model("broken"))), "broken cannot be selected: " + *broken->reason);
    // Neither refusal may have touched the settings file.
    EXPECT_EQ(settings_text(), before);

    auto applied = run(set_local_whisper_model(" mine "));
    ASSERT_TRUE(applied) << applied.error().display();
    // The first flag is set when the switch took effect at once, the second when it waits for a
    // take to end.
    EXPECT_EQ(*applied, (PlWhisperModelSwitch { true, false }));
    EXPECT_NE(settings_text().find("\"mine\""), std::string::npos) << settings_text();
    EXPECT_EQ(settings_text().find(" mine "), std::string::npos);
    EXPECT_EQ(whisper_model_catalog().configured, "mine");
    EXPECT_EQ(whisper_model_catalog().resolved_path, (models / "mine").string());
}

TEST_F(ModelsWorld, EnvironmentShadowsAndATakeDefers)
{
    copy_bundle(models / "mine");
    copy_bundle(models / "other");
    {
        // The override lasts until the closing brace; the rest of the test runs without it.
        ScopedEnv local("LOCAL_MODEL", "other");
        auto shadowed = run(set_local_whisper_model("mine"));
        ASSERT_TRUE(shadowed) << shadowed.error().display();
        // The choice is stored but has no effect while the environment decides, so both flags are
        // false.
        EXPECT_EQ(*shadowed, (PlWhisperModelSwitch { false, false }));
        EXPECT_NE(settings_text().find("\"mine\""), std::string::npos);
        EXPECT_EQ(whisper_model_catalog().override_kind, "env_local_model");
    }
    auto& slot = whisper::WhisperSlot::process();
    // Pretends that a take is running. The fixture's destructor puts the empty query back.
    set_take_in_progress_query([] { return true; });
    auto deferred = run(set_local_whisper_model("other"));
    ASSERT_TRUE(deferred) << deferred.error().display();
    EXPECT_EQ(*deferred, (PlWhisperModelSwitch { false, true }));
    EXPECT_TRUE(slot.model_switch_pending());
    // The idle point of a take applies it; here the slot holds nothing to drop.
    auto pending = slot.apply_pending_model_switch();
    ASSERT_TRUE(pending && *pending);
    EXPECT_FALSE(slot.model_switch_pending());
}

// Nothing can transcribe once the runtime has shut down: the loaded model,
// and the compute threads it owns, go with it.
TEST_F(ModelsWorld, TheRuntimesShutdownUnloadsTheModel)
{
    copy_bundle(models / "mine");
    auto chosen = run(set_local_whisper_model("mine"));
    ASSERT_TRUE(chosen) << chosen.error().display();
    auto& slot = whisper::WhisperSlot::process();
    auto loaded = slot.init();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    // Without a loaded model the last check would hold for no reason.
    ASSERT_TRUE(slot.is_initialized());
    auto stopped = shutdown_application_runtime();
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_FALSE(slot.is_initialized());
}

TEST_F(ModelsWorld, DownloadReportsEachChunkAndCompletes)
{
    for (bool sized : { false, true }) {
        SCOPED_TRACE(sized ? "with Content-Length" : "chunked");
        // Each round starts from an empty directory, since a complete model would finish without
        // any request.
        fs::remove_all(models);
        fs::create_directories(models);
        log.progress.clear();
        log.completed.clear();
        serve_bundle(sized);
        auto status = run(download_whisper_model(listener()));
        ASSERT_TRUE(status) << status.error().display();
        EXPECT_TRUE(status->available);
        auto const target = models / "whisper-large-v3-turbo";
        EXPECT_TRUE(models::is_complete_whisper_model_dir(target));
        EXPECT_EQ(log.completed, (std::vector<std::string> { fs::canonical(target).string() }));
        // Every chunk is reported; without a length the total is unknown
        // until the file's final report.
        std::map<std::string, std::uint64_t> last;
        std::map<std::string, int> unknown_totals;
        for (auto const& [file, done, total] : log.progress) {
            // last starts at 0 for a new file. The subtraction is unsigned, so a count that went
            // backwards would wrap to a huge number and fail as well.
            EXPECT_LE(done - last[file], 256u * 1024) << file;
            last[file] = done;
            if (total == -1) {
                ++unknown_totals[file];
            } else {
                EXPECT_EQ(total, std::int64_t(fs::file_size(source_bundle() / file))) << file;
            }
        }
        // With a length every report carries the total; without one at least some reports must
        // lack it.
        EXPECT_EQ(unknown_totals.empty(), sized);
        if (!sized) {
            // Two reports without a total show that the large file was reported while it was still
            // arriving, not just at its end.
            EXPECT_GE(unknown_totals["weights.safetensors"], 2);
        }
        for (auto const& file : bundle_files())
            EXPECT_EQ(last[file], fs::file_size(source_bundle() / file)) << file;
    }

    // Already complete: at once, without a request.
    auto const requests = server.request_count();
    log.completed.clear();
    auto again = run(download_whisper_model(listener()));
    ASSERT_TRUE(again);
    EXPECT_EQ(server.request_count(), requests);
    EXPECT_EQ(log.completed.size(), 1u);

    // Without a listener.
    fs::remove_all(models);
    fs::create_directories(models);
    auto quiet = run(download_whisper_model(nullptr));
    ASSERT_TRUE(quiet) << quiet.error().display();
    EXPECT_TRUE(quiet->available);
}

TEST_F(ModelsWorld, CancelledAtTheFirstPollLeavesNoPartialFile)
{
    serve_bundle(true);
    log.cancel = true;
    auto status = run(download_whisper_model(listener()));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), PlError::recording("Whisper model download cancelled"));
    EXPECT_TRUE(log.completed.empty());
    EXPECT_GE(log.polls, 1);
    auto const target = models / "whisper-large-v3-turbo";
    std::error_code error;
    // With the error code a missing directory gives an empty walk instead of an exception, which
    // is fine when nothing was created.
    for (auto const& entry : fs::recursive_directory_iterator(models, error))
        EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
    EXPECT_FALSE(models::is_complete_whisper_model_dir(target));
}

TEST_F(ModelsWorld, ShutdownEndsADownloadWithinAChunk)
{
    // The weights stall after their first chunk; quitting must not wait for the rest.
    server.set_handler([](pt::RecordedRequest const& request) {
        for (auto const& file : bundle_files()) {
            if (!request.target.ends_with("/" + file))
                continue;
            auto bytes = pt::read_file(source_bundle() / file);
            if (file != "weights.safetensors")
                return Reply::text(200, bytes, "application/octet-stream");
            Reply reply;
            // The full size is announced but 1000 bytes are sent, so the download is left waiting
            // for the rest.
            reply.content_length = bytes.size();
            reply.chunk(bytes.substr(0, 1000)).hold_until_released().chunk(bytes.substr(1000));
            return reply;
        }
        return Reply::text(404, "not found");
    });
    auto task = runtime.spawn(download_whisper_model(listener()));
    ASSERT_TRUE(task);
    {
        std::unique_lock lock(log.mutex);
        // Shutdown must hit the stalled file, so the test waits for the first weights report; the
        // other files may finish before it.
        ASSERT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::any_of(log.progress.begin(), log.progress.end(),
                [](auto const& p) { return std::get<0>(p) == "weights.safetensors"; });
        }));
    }
    // The server is released after the shutdown has returned. In the other order the weights could
    // arrive and the test would prove nothing.
    runtime.shutdown();
    server.release();
    auto const target = models / "whisper-large-v3-turbo";
    EXPECT_FALSE(fs::exists(models::partial_path(target / "weights.safetensors")));
    EXPECT_FALSE(models::is_complete_whisper_model_dir(target));
    EXPECT_TRUE(log.completed.empty());
}

TEST_F(ModelsWorld, DirectoriesRefuseTheActiveModelAndStrayNames)
{
    copy_bundle(models / "whisper-large-v3-turbo");
    copy_bundle(models / "spare");
    auto listed = model_directories();
    ASSERT_TRUE(listed) << listed.error().display();
    // Nothing was configured, so the directory with the default model's name is the active one.
    EXPECT_EQ(active_user_model(), models / "whisper-large-v3-turbo");

    struct Case {
        std::string name;
        // Empty when the removal has to succeed.
        std::optional<std::string> error;
    } const cases[] = {
        { "whisper-large-v3-turbo", "the active model cannot be removed" },
        { "../x", "model name must identify one directory" },
        { "spare", std::nullopt },
    };
    for (auto const& c : cases) {
        auto removed = remove_model_directory(c.name);
        if (c.error) {
            EXPECT_EQ(removed.error(), PlError::recording(*c.error)) << removed.error().display();
        } else {
            EXPECT_TRUE(removed) << removed.error().display();
        }
    }
    EXPECT_TRUE(fs::exists(models / "whisper-large-v3-turbo"));
    EXPECT_FALSE(fs::exists(models / "spare"));
}

} // namespace
} // namespace palavo::bridge
