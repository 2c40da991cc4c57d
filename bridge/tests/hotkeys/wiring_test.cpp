// The controller's neighbours as the hotkey runtime connects them when it
// builds the shared controller: agent channels behind the digit shortcuts,
// the assistive lane, the Vez consultation host and its approval forwarder.
#include "hotkey_harness.h"

#include <nlohmann/json.hpp>

#include <palavo/agent_channel/channels.h>
#include <palavo/controller/assistive_lane.h>
#include <palavo/controller/vez_control.h>
#include <palavo/os/tray_status.h>
#include <palavo/presentation/transcript_bus.h>
#include <palavo/testing/eventually.h>
#include <palavo/testing/log_capture.h>

#include "agent/max_consultation_turn.h"

namespace palavo::bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HotkeyHarness;
using E = HotkeyEvent;
namespace fs = std::filesystem;

SystemTime const fixed_now = SystemTime(std::chrono::seconds(1'700'000'000));

// Bounds the waits for work on the controller's threads; it only turns a hang into a failure.
constexpr auto settle_limit = 60s;

// The harness with the controller on a fixed clock and an agent-bridge home
// of its own, in which digits can be bound to live agent sessions.
struct ChannelHarness : HotkeyHarness {
    // The base is built first, so dir is ready when this initializer uses it; this member is also
    // destroyed before the base.
    palavo::testing::ScopedEnv bridge { "PALAVO_AGENT_BRIDGE_HOME", (dir.path() / "bridge").string() };

    ChannelHarness()
    {
        // The harness builds its controller on first use, so a clock set here is in place before
        // any dispatch.
        clock = [] { return fixed_now; };
        fs::create_directories(home() / "leases");
        fs::create_directories(bus().parent_path());
        // The bus file has to exist before bind runs, because fs::canonical throws on a missing
        // path.
        palavo::testing::write_file(bus(), "");
    }

    fs::path home() const { return dir.path() / "bridge"; }
    static fs::path bus() { return presentation::transcript_bus_path(); }

    // Makes a digit look connected to a live agent by writing two files: a lease for the session,
    // and the binding that leads from the digit to that session. Digit 3 gives session "s3". The
    // binding JSON names just this digit, so digits bound earlier are not carried over.
    void bind(std::uint8_t digit)
    {
        auto const session = "s" + std::to_string(digit);
        auto const id = agent_channel::lease_id_of("p", session);
        // Five seconds behind the controller's fixed clock, 1700000000 - 5 = 1699999995, so the
        // lease looks recent on whatever day the test runs.
        double const heartbeat = std::chrono::duration<double>(fixed_now.time_since_epoch()).count() - 5;
        palavo::testing::write_file(home() / "leases" / (id + ".json"),
            json { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", heartbeat }, { "provider", "p" },
                { "provider_session_id", session }, { "lease_id", id }, { "bus", fs::canonical(bus()).string() } }
                .dump());
        // The provider is "P" here and "p" in the lease, yet the digit is expected to open, so a
        // difference in case must not keep the two apart.
        json bindings = { { std::to_string(digit), { { "audience", "Agent" }, { "provider", "P" }, { "provider_session_id", session } } } };
        palavo::testing::write_file(agent_channel::binding_path(home()),
            json { { "schema", "qm.agent-audience-binding.v1" }, { "bindings", bindings } }.dump());
    }

    bool channel_open(std::uint8_t digit)
    {
        // Bit n stands for digit n: with only digit 3 open the mask is 8, and (8 >> 3) & 1 gives
        // 1.
        return (agent_channel::table_of(*controller()).open_digits.load() >> digit) & 1u;
    }

    bool close_work_finished()
    {
        // all_of is true for an empty list, so having no work left also counts as finished.
        return controller()->capture_work.with(
            [](std::vector<runtime::Task<void>>& work) { return std::ranges::all_of(work, [](auto const& t) { return t.is_finished(); }); });
    }
};

TEST(ControllerWiring, ABoundDigitOpensItsChannelAndTheSameDigitSealsIt)
{
    ChannelHarness h;
    h.bind(3);
    ASSERT_TRUE(h.dispatch(E { E::AgentChannel { 3 } }).has_value());
    EXPECT_TRUE(h.channel_open(3));
    EXPECT_FALSE(CAPTURE_OWNER.load()) << "a channel never takes the dictation gate";
    ASSERT_TRUE(h.dispatch(E { E::AgentChannel { 3 } }).has_value());
    EXPECT_FALSE(h.channel_open(3));
    // The second press clears the digit's bit by the time dispatch returns, but the work of
    // closing may still run, so it is waited for before the harness goes away.
    EXPECT_TRUE(palavo::testing::eventually([&] { return h.close_work_finished(); }, settle_limit));
}

TEST(ControllerWiring, OnlyAnEmptyDigitIsReportedAsHavingNoAgent)
{
    struct Case {
        char const* name;
        std::optional<std::string> binding; // none: no binding file
        bool unbound;
    };
    // The first two cases leave digit 4 without an agent, which gets its own message and leaves
    // the tray alone. The third has a binding file that cannot be parsed, which is a real failure:
    // the general message is logged and the tray turns to Error.
    Case const cases[] = {
        { "no binding file", std::nullopt, true },
        { "digit not bound", R"({"schema":"qm.agent-audience-binding.v1","bindings":{}})", true },
        { "malformed binding", "{not json", false },
    };
    auto log = palavo::testing::log_capture("debug");
    ChannelHarness h;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // One log serves all the cases, so only the growth since this point belongs to the current
        // one.
        auto const warned = log->count("Agent channel shortcut has no connected agent");
        auto const failed = log->count("Hotkey event dispatch failed");
        // On the first pass there is no file yet; fs::remove then returns false and does not
        // throw.
        fs::remove(agent_channel::binding_path(h.home()));
        if (c.binding)
            palavo::testing::write_file(agent_channel::binding_path(h.home()), *c.binding);
        // Seeds a status other than Error, so the last check can tell an untouched tray from one
        // changed by the report.
        os::update_tray_status(os::TrayStatus::Success);
        auto dispatched = h.dispatch(E { E::AgentChannel { 4 } });
        ASSERT_FALSE(dispatched.has_value());
        EXPECT_TRUE(dispatched.error().refusal.has_value()) << "the refusal keeps its kind";
        report_hotkey_dispatch_error(dispatched.error());
        EXPECT_EQ(log->count("Agent channel shortcut has no connected agent") - warned, c.unbound ? 1u : 0u);
        EXPECT_EQ(log->count("Hotkey event dispatch failed") - failed, c.unbound ? 0u : 1u);
        EXPECT_EQ(os::current_tray_status(), c.unbound ? os::TrayStatus::Success : os::TrayStatus::Error);
    }
}

TEST(ControllerWiring, TheAssistiveLaneComesWithTheControllerAndKeepsAnEarlierTarget)
{
    HotkeyHarness h;
    ASSERT_EQ(controller::shared_assistive_lane(), nullptr);
    // No controller exists yet, hence the null. The target has to be kept until the lane is
    // created along with the controller.
    controller_extensions().set_assistive_target_thread(nullptr, "thread-7");
    h.controller();
    auto lane = controller::shared_assistive_lane();
    ASSERT_NE(lane, nullptr);
    // The inner optional holds the thread name or is empty for none; comparing with a filled outer
    // one also demands that a target was set at all.
    EXPECT_EQ(lane->assistive_target_thread(), std::optional<std::optional<std::string>>(std::optional<std::string>("thread-7")));
    controller_extensions().set_assistive_target_thread(h.controller(), std::nullopt);
    EXPECT_EQ(lane->assistive_target_thread(), std::optional<std::optional<std::string>>(std::optional<std::string> {}))
        << "none: the next voice turn starts a fresh thread";
}

TEST(ControllerWiring, TheVezHostLivesFromTheControllerToItsSettlement)
{
    HotkeyHarness h;
    ASSERT_EQ(max_consultation_host().get(), nullptr);
    auto controller = h.controller();
    auto host = max_consultation_host().get();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->max_approval_broker(), controller::max_approval_broker(*controller));
    auto snapshot = h.run(host->runtime_settings());
    EXPECT_EQ(snapshot, controller->runtime_settings_arc());
    // Gives up the test's own reference first, so that it does not keep the host alive through the
    // settlement.
    host.reset();
    auto settled = h.run(settle_and_release_host(10s, controller));
    ASSERT_TRUE(settled.has_value()) << settled.error().display();
    EXPECT_EQ(max_consultation_host().get(), nullptr);
}

TEST(ControllerWiring, AnApprovalOfTheVezBrokerReachesTheShell)
{
    HotkeyHarness h;
    shared_app_action_listener().set(h.actions);
    auto controller = h.controller();
    auto broker = controller::max_approval_broker(*controller);
    agent::ToolApprovalRequest request;
    request.call_id = "call-1";
    request.session_id = "session-1";
    request.thread_id = "thread-1";
    request.tool = "run_command";
    // The broker and the request are coroutine parameters, so they are kept in the coroutine's
    // frame. Lambda captures would live in the temporary closure and dangle once this statement
    // ends, while the task is still running.
    auto wait = h.runtime().spawn([](std::shared_ptr<agent::ApprovalBroker const> broker, agent::ToolApprovalRequest request)
                                      -> boost::asio::awaitable<void> { (void)co_await broker->begin(std::move(request)); }(broker, request));
    ASSERT_TRUE(wait.has_value());
    // The request is registered on another thread, so the shell's notice is awaited before
    // resolving; an earlier resolve might find nothing pending. The three ids must match those of
    // the request, and the answer lets the spawned task finish.
    EXPECT_TRUE(h.actions->wait_for("approvals"));
    EXPECT_TRUE(broker->resolve("session-1", "thread-1", "call-1", false, false));
    EXPECT_TRUE(palavo::testing::eventually([&] { return wait->is_finished(); }, settle_limit));
}

TEST(ControllerWiring, AWhisperSwitchSeesATakeOnlyWhileOneRuns)
{
    HotkeyHarness h;
    EXPECT_FALSE(shared_take_in_progress());
    EXPECT_EQ(current_controller(), nullptr) << "the query never builds a controller";
    ASSERT_TRUE(h.dispatch(E { E::ToggleNormal {} }).has_value());
    EXPECT_TRUE(shared_take_in_progress());
    ASSERT_TRUE(h.dispatch(E { E::ToggleNormal {} }).has_value());
    // The start is visible as soon as dispatch returns, but the take may still be winding down
    // after the second toggle, so its end is polled.
    EXPECT_TRUE(palavo::testing::eventually([&] { return !shared_take_in_progress(); }, settle_limit));
}

} // namespace
} // namespace palavo::bridge
