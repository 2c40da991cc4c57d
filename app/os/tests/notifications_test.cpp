#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <palavo/base/fs.h>
#include <palavo/os/notifications.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/session_bus.h>
#include <palavo/testing/testing.h>

#include "notification_service.h"

namespace palavo::os {
namespace {

using namespace std::chrono_literals;

TEST(Notifications, NotifyReachesTheService)
{
    PALAVO_REQUIRE_SESSION_BUS(bus);
    RecordingService service(bus.address());
    ASSERT_TRUE(service.owned());
    auto center = NotificationCenter::connect(bus.address());
    ASSERT_TRUE(center);
    notify_through(center.get(), "Note saved", "It is in \"Inbox\"");
    // Two in one millisecond both arrive: nothing replaces the first.
    notify_through(center.get(), "Second", "B");
    notify_through(center.get(), "Third", std::string("nul\0inside", 10));
    auto first = service.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->app, "Palavo");
    EXPECT_EQ(first->icon, "");
    EXPECT_EQ(first->title, "Note saved");
    EXPECT_EQ(first->body, "It is in \"Inbox\"");
    EXPECT_EQ(first->replaces, 0u);
    EXPECT_EQ(first->timeout, -1);
    EXPECT_TRUE(first->no_reply);
    auto second = service.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->title, "Second");
    auto third = service.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "");
}

TEST(Notifications, SilentOrMissingServiceNeverBlocks)
{
    PALAVO_REQUIRE_SESSION_BUS(bus);
    auto center = NotificationCenter::connect(bus.address());
    ASSERT_TRUE(center);
    // No owner at all: the bus answers with an error nobody waits for.
    EXPECT_TRUE(center->post("T", "B"));
    // An owner that never reads.
    RecordingService silent(bus.address());
    ASSERT_TRUE(silent.owned());
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(center->post("T", "B"));
    // The process-wide centre found this bus through the environment.
    EXPECT_TRUE(notification_center());
}

TEST(Notifications, WithoutABusTheToastIsLogged)
{
    auto log = palavo::testing::log_capture("trace");
    EXPECT_FALSE(NotificationCenter::connect("unix:path=/nonexistent/bus"));
    notify_through(nullptr, "T", "B");
    EXPECT_EQ(log->count("Notification skipped (no app bundle): T \xE2\x80\x94 B"), 1u);
    palavo::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_FALSE(NotificationCenter::connect());
    EXPECT_FALSE(accessibility_bus_answers(100ms));
}

TEST(Notifications, AccessibilityBusAnswersOrNot)
{
    PALAVO_REQUIRE_SESSION_BUS(bus);
    EXPECT_FALSE(accessibility_bus_answers(500ms));

    // An accessibility bus launcher of the test's own answers GetAddress.
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* service = dbus_connection_open_private(bus.address().c_str(), &error);
    ASSERT_TRUE(service && dbus_bus_register(service, &error));
    ASSERT_EQ(dbus_bus_request_name(service, "org.a11y.Bus", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error), DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    std::atomic<bool> stop { false };
    std::thread responder([&] {
        while (!stop) {
            dbus_connection_read_write(service, 50);
            while (DBusMessage* message = dbus_connection_pop_message(service)) {
                if (dbus_message_is_method_call(message, "org.a11y.Bus", "GetAddress")) {
                    DBusMessage* reply = dbus_message_new_method_return(message);
                    char const* address = "unix:path=/tmp/at-spi-test";
                    dbus_message_append_args(reply, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID);
                    dbus_connection_send(service, reply, nullptr);
                    dbus_connection_flush(service);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(message);
            }
        }
    });
    EXPECT_TRUE(accessibility_bus_answers(20000ms));
    stop = true;
    responder.join();
    dbus_connection_close(service);
    dbus_connection_unref(service);
    dbus_error_free(&error);
}

class Onboarding : public ::testing::Test {
protected:
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", (dir / "data").string() };
    void put(std::string const& name, std::string const& content)
    {
        std::filesystem::create_directories(dir / "data");
        std::ofstream(dir / "data" / name, std::ios::binary) << content;
    }
    std::string read(std::string const& name) { return read_file_bounded(dir / "data" / name, 4096).value_or("<missing>"); }
};

TEST_F(Onboarding, ProgressReadsEveryNumbering)
{
    EXPECT_EQ(load_onboarding_progress(), 0u);
    struct Case {
        std::string content;
        unsigned step;
    };
    for (auto const& c : std::vector<Case> {
             { "v3: 5\n", 5 }, { "v3:12", 8 }, { "v3:x", 0 }, { "v3:", 0 }, { "v3:-1", 0 },
             { "v3:99999999999999999999999", 8 }, { "v2:9", 5 }, { "v2:1", 1 }, { "v2:4", 2 }, { "v2:8", 3 },
             { "v2:10", 6 }, { "v2:11", 7 }, { "v2:40", 8 }, { "7", 3 }, { "7\n", 0 }, { "5", 2 }, { "6", 2 },
             { "8", 5 }, { "10", 7 }, { "11", 8 }, { "0", 0 }, { "", 0 }, { "v4:3", 0 } }) {
        put("onboarding_progress", c.content);
        EXPECT_EQ(load_onboarding_progress(), c.step) << c.content;
    }
}

TEST_F(Onboarding, SaveClampsAndMarkDoneReplacesProgress)
{
    save_onboarding_progress(20);
    EXPECT_EQ(read("onboarding_progress"), "v3:8");
    save_onboarding_progress(3);
    EXPECT_EQ(read("onboarding_progress"), "v3:3");
    EXPECT_TRUE(should_show_onboarding(false, {}));
    mark_onboarding_done();
    EXPECT_EQ(read("setup_done"), "done");
    EXPECT_EQ(read("onboarding_progress"), "<missing>");
    EXPECT_FALSE(should_show_onboarding(false, {}));
}

TEST_F(Onboarding, MigrationNeedsBothOlderMarkers)
{
    put("onboarding_done", "x");
    EXPECT_TRUE(should_show_onboarding(false, {}));
    EXPECT_EQ(read("setup_done"), "<missing>");
    put("bootstrap_done", "");
    EXPECT_FALSE(should_show_onboarding(false, {}));
    EXPECT_EQ(read("setup_done"), "done");
}

TEST_F(Onboarding, MissingPermissionInABundleReopensOnboarding)
{
    auto log = palavo::testing::log_capture("trace");
    put("setup_done", "done");
    std::vector<Permission> asked;
    auto mic_denied = [&](Permission which) {
        asked.push_back(which);
        return which == Permission::microphone ? PermissionStatus::Denied : PermissionStatus::Granted;
    };
    // Outside a bundle the permissions are never read.
    EXPECT_FALSE(should_show_onboarding(false, mic_denied));
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(should_show_onboarding(true, mic_denied));
    EXPECT_EQ(asked, std::vector<Permission> { Permission::microphone });
    EXPECT_EQ(read("setup_done"), "<missing>");
    EXPECT_EQ(load_onboarding_progress(), 2u);
    EXPECT_TRUE(log->mentions("Onboarding: removed stale setup_done because required permissions are missing; resuming at step 2"));

    put("setup_done", "done");
    asked.clear();
    auto all_granted = [&](Permission which) {
        asked.push_back(which);
        return which == Permission::screen_recording ? PermissionStatus::NotDetermined : PermissionStatus::Granted;
    };
    EXPECT_FALSE(should_show_onboarding(true, all_granted));
    EXPECT_EQ(asked, (std::vector<Permission> { Permission::microphone, Permission::accessibility, Permission::input_monitoring, Permission::speech_recognition }));
}

TEST_F(Onboarding, OnlyAProgramInsideABundleConsultsThePermissions)
{
    EXPECT_FALSE(current_runtime_is_app_bundle());
    auto run = [&](std::filesystem::path const& program) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return std::string("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string path = program.string();
        std::string data_dir = "PALAVO_DATA_DIR=" + (dir / "data").string();
        std::string microphone = "PALAVO_PROBE_MICROPHONE=denied";
        char* argv[] = { path.data(), nullptr };
        char* envp[] = { data_dir.data(), microphone.data(), nullptr };
        pid_t pid = -1;
        int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string out;
        char buffer[64];
        for (ssize_t got; spawned == 0 && (got = ::read(fds[0], buffer, sizeof buffer)) > 0 && out.size() < 256;)
            out.append(buffer, std::size_t(got));
        ::close(fds[0]);
        if (spawned == 0)
            ::waitpid(pid, nullptr, 0);
        return out;
    };
    auto bundle = dir / "Palavo.app" / "Contents" / "MacOS";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy_file(PALAVO_OS_BUNDLE_PROBE, bundle / "Palavo");
    std::filesystem::copy_file(PALAVO_OS_BUNDLE_PROBE, dir / "Palavo");

    // Outside a bundle a stale marker stays.
    put("setup_done", "done");
    EXPECT_EQ(run(dir / "Palavo"), "0 skip\n");
    EXPECT_EQ(read("setup_done"), "done");
    // Inside, the denied microphone removes it and resumes at step 2.
    EXPECT_EQ(run(bundle / "Palavo"), "1 show\n");
    EXPECT_EQ(read("setup_done"), "<missing>");
    EXPECT_EQ(read("onboarding_progress"), "v3:2");
}

} // namespace
} // namespace palavo::os
