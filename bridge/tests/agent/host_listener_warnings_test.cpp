// The shell's two agent listener tables break their contract (a status other
// than success): every event is still delivered, and each broken call is one
// warning under its file's log target naming the listener and the method.
#include <gtest/gtest.h>

#include <palavo/testing/log_capture.h>

#include "agent/delivery_forwarder.h"
#include "agent/palavo_agent.h"

namespace palavo::bridge {
namespace {

// Fills in the status a misbehaving shell would leave behind. The error buffer is freshly made for
// each call and passes to the caller along with the status.
void report_fault(PalavoCallStatus* status)
{
    status->code = PALAVO_CALL_UNEXPECTED_ERROR;
    status->error_buf = buffer_from(std::string_view("shell fault"));
}

// Every slot takes its buffers back and reports the fault.
void broken_one(std::uint64_t, PalavoBuffer a, void*, PalavoCallStatus* s) { buffer_release(a); report_fault(s); }
// The helpers differ only in how many buffers they take, because a table slot accepts just a
// function of its exact signature. Each must release all of its buffers, since ownership came with
// the call.
void broken_two(std::uint64_t, PalavoBuffer a, PalavoBuffer b, void*, PalavoCallStatus* s)
{
    buffer_release(a);
    buffer_release(b);
    report_fault(s);
}
void broken_none(std::uint64_t, void*, PalavoCallStatus* s) { report_fault(s); }
void broken_result(std::uint64_t, PalavoBuffer a, PalavoBuffer b, PalavoBuffer c, std::int8_t, void*, PalavoCallStatus* s)
{
    buffer_release(a);
    buffer_release(b);
    buffer_release(c);
    report_fault(s);
}

// Both tables reuse the same helpers, so a warning's method name has to come from the listener
// wrapper; the function called cannot tell which slot it fills.
PalavoVTablePlAgentListener const turn_table { .free = [](std::uint64_t) {}, .clone = [](std::uint64_t h) { return h; },
    .on_text_delta = broken_one, .on_text_done = broken_one, .on_reasoning_delta = broken_one, .on_tool_executing = broken_two,
    .on_tool_approval_requested = broken_one, .on_tool_result = broken_result, .on_done = broken_none, .on_error = broken_one };

// Compared with the turn table, this one has on_turn_started and on_cancelled in addition and no
// approval slot.
PalavoVTablePlAgentDeliveryListener const delivery_table { .free = [](std::uint64_t) {},
    .clone = [](std::uint64_t h) { return h; }, .on_turn_started = broken_two, .on_text_delta = broken_one,
    .on_text_done = broken_one, .on_reasoning_delta = broken_one, .on_tool_executing = broken_two,
    .on_tool_result = broken_result, .on_done = broken_none, .on_error = broken_one, .on_cancelled = broken_one };

// Each call the two listeners share, made once.
template<typename Listener>
void shared_events(Listener& listener)
{
    // A template serves both listener classes because they share these method names and argument
    // lists. The order must stay the same as in shared_methods, since the test pairs calls and log
    // lines by position.
    listener.on_text_delta("d");
    listener.on_text_done("t");
    listener.on_reasoning_delta("r");
    listener.on_tool_executing("tool", "id");
    listener.on_tool_result("tool", "id", "summary", true);
    listener.on_done();
    listener.on_error("e");
}

constexpr std::string_view shared_methods[] = { "on_text_delta", "on_text_done", "on_reasoning_delta", "on_tool_executing",
    "on_tool_result", "on_done", "on_error" };

TEST(HostListenerWarnings, EachBrokenCallIsOneWarningNamingItsListenerAndMethod)
{
    // The capture has to be in place before the first call, or the early warnings would be missing
    // and all positions would shift.
    auto& log = *palavo::testing::log_capture("info");
    // Both tables are stored before the wrappers are created, as the wrappers reach the shell's
    // functions through them.
    agent_listener_table().store(&turn_table, std::memory_order_release);
    agent_delivery_listener_table().store(&delivery_table, std::memory_order_release);
    HostAgentListener turn(std::make_shared<HostAgentListenerHandle>(agent_listener_table(), 1));
    HostAgentDeliveryListener delivery(std::make_shared<HostDeliveryListenerHandle>(agent_delivery_listener_table(), 3));

    shared_events(turn);
    turn.on_tool_approval_requested(agent::ToolApprovalRequest {});
    shared_events(delivery);
    delivery.on_turn_started("t_1", "hello");
    delivery.on_cancelled("t_1");

    struct Expected {
        std::string_view target;
        std::string_view listener;
        std::string_view method;
    };
    // Built in the order of the calls above: seven shared methods and the approval for the turn
    // listener, then seven shared methods and two more for the delivery listener, 17 in all.
    std::vector<Expected> expected;
    for (auto method : shared_methods)
        expected.push_back({ "palavo::bridge::agent", "agent listener", method });
    expected.push_back({ "palavo::bridge::agent", "agent listener", "on_tool_approval_requested" });
    for (auto method : shared_methods)
        expected.push_back({ "palavo::bridge::agent_delivery", "agent delivery listener", method });
    expected.push_back({ "palavo::bridge::agent_delivery", "agent delivery listener", "on_turn_started" });
    expected.push_back({ "palavo::bridge::agent_delivery", "agent delivery listener", "on_cancelled" });

    auto lines = log.lines_containing("reported an undeclared status");
    // Stops the test on a wrong count, which also keeps lines[i] within range in the loop. One
    // line per call means that a warning is neither skipped nor repeated.
    ASSERT_EQ(lines.size(), expected.size()) << log.text();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto const& [target, listener, method] = expected[i];
        // The first line, for example, must contain "agent listener on_text_delta reported an
        // undeclared status code=" followed by the number. The cast makes the constant print as an
        // integer.
        auto want
            = fmt::format("{} {} reported an undeclared status code={}", listener, method, int(PALAVO_CALL_UNEXPECTED_ERROR));
        EXPECT_NE(lines[i].find(want), std::string::npos) << lines[i];
        // This search alone cannot tell the two targets apart, because the turn listener's target
        // is a prefix of the delivery listener's.
        EXPECT_NE(lines[i].find(target), std::string::npos) << lines[i];
        // The delivery listener's target is not the turn listener's with a suffix.
        if (target == "palavo::bridge::agent") {
            EXPECT_EQ(lines[i].find("palavo::bridge::agent_delivery"), std::string::npos) << lines[i];
        }
    }
}

} // namespace
} // namespace palavo::bridge
