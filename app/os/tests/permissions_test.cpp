#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <palavo/os/permissions.h>
#include <palavo/os/testing/fake_desktop.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::os {
namespace {

using namespace std::chrono_literals;

// A prompt on virtual time: the status turns at `decide_after`, the callback
// answers (or closes) as scripted; waits jump the clock to their end.
class ScriptedProvider final : public PermissionProvider {
public:
    enum class Callback { none, grant, deny, close };
    PermissionStatus initial { PermissionStatus::NotDetermined };
    std::optional<std::chrono::milliseconds> decide_after;
    PermissionStatus decided { PermissionStatus::Granted };
    Callback callback { Callback::none };
    bool main_thread { false };
    bool start_ok { true };
    bool dispatch_runs { true };
    int status_reads { 0 };
    int started { 0 };

    PermissionStatus microphone_status() override
    {
        ++status_reads;
        if (decide_after && m_now - m_start >= *decide_after)
            return decided;
        return initial;
    }
    bool start_microphone_request(MicrophoneAnswer::Sender sender) override
    {
        ++started;
        if (!start_ok)
            return false;
        if (callback == Callback::grant)
            sender.send(true);
        else if (callback == Callback::deny)
            sender.send(false);
        else if (callback == Callback::none)
            m_kept.emplace(std::move(sender));
        return true;
    }
    bool is_main_thread() override { return main_thread; }
    bool dispatch_to_main(std::function<void()> work) override
    {
        if (dispatch_runs)
            work();
        return true;
    }
    DesktopClock::time_point now() override { return m_now; }
    void wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, DesktopClock::time_point until) override
    {
        m_now = std::max(m_now, until);
    }
    std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(m_now - m_start); }

private:
    DesktopClock::time_point m_start { DesktopClock::time_point {} + 1h };
    DesktopClock::time_point m_now { m_start };
    std::optional<MicrophoneAnswer::Sender> m_kept;
};

TEST(PermissionStatusNames, EveryStatus)
{
    palavo::testing::expect_names<PermissionStatus>({ { PermissionStatus::Granted, "Granted" },
                                                        { PermissionStatus::Denied, "Denied" },
                                                        { PermissionStatus::NotDetermined, "NotDetermined" } },
        permission_status_name);
    EXPECT_EQ(permission_status_name(PermissionStatus(3)), "NotDetermined");
}

TEST(MicrophoneRequest, GrantedAndDeniedNeedNoPrompt)
{
    auto log = palavo::testing::log_capture("trace");
    ScriptedProvider granted;
    granted.initial = PermissionStatus::Granted;
    log->clear();
    EXPECT_TRUE(request_microphone(granted));
    EXPECT_TRUE(log->lines().empty());
    EXPECT_EQ(granted.started, 0);

    ScriptedProvider denied;
    denied.initial = PermissionStatus::Denied;
    EXPECT_FALSE(request_microphone(denied));
    EXPECT_EQ(denied.started, 0);
    EXPECT_TRUE(log->mentions("Microphone permission already denied/restricted."));
}

TEST(MicrophoneRequest, CallbackAnswers)
{
    auto log = palavo::testing::log_capture("trace");
    ScriptedProvider grant;
    grant.callback = ScriptedProvider::Callback::grant;
    EXPECT_TRUE(request_microphone(grant));
    EXPECT_TRUE(log->mentions("Microphone permission granted by system callback."));

    ScriptedProvider deny;
    deny.callback = ScriptedProvider::Callback::deny;
    EXPECT_FALSE(request_microphone(deny));
    EXPECT_TRUE(log->mentions("Microphone permission denied. Enable Palavo"));

    ScriptedProvider closed;
    closed.callback = ScriptedProvider::Callback::close;
    EXPECT_FALSE(request_microphone(closed));
    EXPECT_TRUE(log->mentions("Microphone callback channel closed before completion (status: NotDetermined)."));
}

TEST(MicrophoneRequest, LateGrantIsSeenWithinOneSlice)
{
    auto log = palavo::testing::log_capture("trace");
    for (bool main : { false, true }) {
        ScriptedProvider provider;
        provider.main_thread = main;
        provider.decide_after = 5s;
        EXPECT_TRUE(request_microphone(provider));
        EXPECT_GE(provider.elapsed(), 5s);
        EXPECT_LE(provider.elapsed(), 5250ms);
        EXPECT_TRUE(log->mentions("Microphone permission became Granted while waiting for callback."));
    }
    EXPECT_EQ(log->count("is running on main thread; using bounded polling fallback"), 1u);
}

TEST(MicrophoneRequest, NoAnswerEndsAtTheDeadline)
{
    auto log = palavo::testing::log_capture("trace");
    ScriptedProvider provider;
    MicrophoneWaits waits;
    waits.answer = 3s;
    EXPECT_FALSE(request_microphone(provider, waits));
    EXPECT_EQ(provider.elapsed(), 3s);
    EXPECT_EQ(log->count("Timed out waiting 3s for microphone permission result (status: NotDetermined)."), 1u);
}

TEST(MicrophoneRequest, HandOffFailures)
{
    auto log = palavo::testing::log_capture("trace");
    ScriptedProvider never_runs;
    never_runs.dispatch_runs = false;
    EXPECT_FALSE(request_microphone(never_runs));
    EXPECT_TRUE(log->mentions("Microphone request dispatch failed: main-thread handoff channel closed."));
    EXPECT_TRUE(log->mentions("Microphone permission request could not be started."));

    ScriptedProvider refused;
    refused.start_ok = false;
    EXPECT_FALSE(request_microphone(refused));
    EXPECT_EQ(refused.started, 1);
}

TEST(MicrophoneStatus, CaptureNodesDecide)
{
    palavo::testing::TempDir dir;
    EXPECT_EQ(microphone_status_at(dir / "missing"), PermissionStatus::Granted);
    EXPECT_EQ(microphone_status_at(dir.path()), PermissionStatus::Granted);
    std::ofstream(dir / "pcmC0D0p") << "";
    std::ofstream(dir / "pcmC0D0c") << "";
    std::ofstream(dir / "pcmC1D0c") << "";
    ::chmod((dir / "pcmC0D0c").c_str(), 0);
    ::chmod((dir / "pcmC1D0c").c_str(), 0);
    // Root passes every access check; the refusal is only observable otherwise.
    if (::geteuid() != 0) {
        EXPECT_EQ(microphone_status_at(dir.path()), PermissionStatus::Denied);
    }
    ::chmod((dir / "pcmC1D0c").c_str(), 0600);
    EXPECT_EQ(microphone_status_at(dir.path()), PermissionStatus::Granted);
}

TEST(PermissionChecks, ScreenRecordingIsNeverDenied)
{
    auto desktop = std::make_shared<testing::FakeDesktop>();
    desktop->set_permission(Permission::screen_recording, PermissionStatus::Denied);
    EXPECT_EQ(check_screen_recording(*desktop), PermissionStatus::NotDetermined);
    desktop->set_permission(Permission::microphone, PermissionStatus::Denied);
    EXPECT_EQ(check_microphone(*desktop), PermissionStatus::Denied);
}

} // namespace
} // namespace palavo::os
