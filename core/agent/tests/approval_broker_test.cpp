/*
 * Exercises the approval broker from registration to answer: begin() lists a call as pending and
 * returns a wait, and resolve() or cancel_thread() settles it. The tests drive these waits on a
 * hand-stepped io_context, so they can check that a wait is still open as well as what it yields.
 * Besides the answer they watch the pending list and the change counter, which show whether a
 * registration was added, kept or removed. The last test also follows a remembered approval into
 * the settings and grants on disk.
 */
#include <palavo/agent/approval_broker.h>
#include <palavo/agent/tool_grants.h>
#include <palavo/testing/log_capture.h>

#include "agent_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::agent {
namespace {

namespace asio = boost::asio;

ToolApprovalRequest request(std::string session, std::string thread, std::string call,
    ToolOrigin origin = ToolOrigin::native(), std::string tool = "write_file")
{
    ToolApprovalRequest out;
    out.session_id = std::move(session);
    out.thread_id = std::move(thread);
    out.call_id = std::move(call);
    out.origin = std::move(origin);
    out.tool = std::move(tool);
    return out;
}

// Runs waits on an io_context the test steps by hand.
class Waits {
public:
    std::future<bool> start(asio::awaitable<bool> wait)
    {
        // co_spawn only queues the coroutine, so settle() must run it to its first suspension. A
        // wait that is refused at once is therefore ready when start() returns.
        auto future = asio::co_spawn(io, std::move(wait), asio::use_future);
        settle();
        return future;
    }
    void settle()
    {
        // An io_context that ran out of work stays stopped, and poll() would then return without
        // running anything until restart() is called.
        io.restart();
        io.poll();
    }
    static bool ready(std::future<bool>& future) { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // Polls until the future is ready (the answer crosses a channel of the system executor).
    bool get(std::future<bool>& future)
    {
        while (!ready(future)) {
            io.restart();
            // The 50 ms limit lets the loop look at the future again even if no handler arrives.
            // There is no overall limit, so a wait that nobody settles hangs the test here.
            io.run_one_for(std::chrono::milliseconds(50));
        }
        // Taking the value leaves the future invalid, so each future can be passed to get() once.
        return future.get();
    }

    asio::io_context io;
};

TEST(ApprovalBroker, AnswersOnlyTheExactCall)
{
    ApprovalBroker broker;
    Waits waits;
    auto answer = waits.start(broker.begin(request("s1", "t", "c1")));
    EXPECT_EQ(broker.changes(), 1u);
    // Session and thread must both match. A miss returns false and leaves the call pending, as the
    // checks below confirm.
    EXPECT_FALSE(broker.resolve("s2", "t", "c1", true, false));
    EXPECT_FALSE(broker.resolve("s1", "other", "c1", true, false));
    waits.settle();
    EXPECT_FALSE(Waits::ready(answer));
    ASSERT_EQ(broker.pending_for_thread("t").size(), 1u);

    EXPECT_TRUE(broker.resolve("s1", "t", "c1", true, false));
    EXPECT_TRUE(waits.get(answer));
    EXPECT_TRUE(broker.pending_for_thread("t").empty());
    // The first answer used up the registration, so repeating it finds nothing.
    EXPECT_FALSE(broker.resolve("s1", "t", "c1", true, false));
}

TEST(ApprovalBroker, ASecondRegistrationOfAPendingCallIsRefusedAtOnce)
{
    ApprovalBroker broker;
    Waits waits;
    auto first = waits.start(broker.begin(request("s", "t", "c")));
    auto second = waits.start(broker.begin(request("s", "t", "c")));
    // Checked without stepping the io_context again: the refusal must already have come during
    // start(), while the first wait stays open.
    ASSERT_TRUE(Waits::ready(second));
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(Waits::ready(first));
    EXPECT_TRUE(broker.resolve("s", "t", "c", true, false));
    EXPECT_TRUE(waits.get(first));
}

TEST(ApprovalBroker, DroppingTheWaitRemovesOnlyItsOwnRegistration)
{
    ApprovalBroker broker;
    {
        // The wait is never spawned, so the entry seen on the next line comes from calling begin()
        // itself, not from awaiting its result.
        auto wait = broker.begin(request("s", "t", "c"));
        EXPECT_EQ(broker.pending_for_thread("t").size(), 1u);
    }
    EXPECT_TRUE(broker.pending_for_thread("t").empty());
    // One change for the registration and one for its removal.
    EXPECT_EQ(broker.changes(), 2u);
    EXPECT_FALSE(broker.resolve("s", "t", "c", true, false));

    // An old wait whose entry was cancelled, then registered anew, must not
    // take the new registration with it when it ends.
    auto old_wait = std::make_optional(broker.begin(request("s", "t", "c")));
    broker.cancel_thread("t");
    Waits waits;
    auto fresh = waits.start(broker.begin(request("s", "t", "c")));
    // Taken after the new registration, so an equal count after the reset shows that the old
    // wait's end changed nothing.
    auto before = broker.changes();
    old_wait.reset();
    auto pending = broker.pending_for_thread("t");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(broker.changes(), before);
    // The id is read from the list because a reused call id may be listed under a suffixed one.
    // resolve() returns true for a denial too: it reports that the call was found, while the wait
    // carries the decision.
    EXPECT_TRUE(broker.resolve("s", "t", pending[0].call_id, false, false));
    EXPECT_FALSE(waits.get(fresh));
}

TEST(ApprovalBroker, AStaleCardNeverAnswersANewerCallWithTheSameId)
{
    ApprovalBroker broker;
    auto first = request("s", "t", "call_1");
    first.command = "ls";
    // The first call's wait ends unanswered (its time ran out) and the model
    // issues the same call id again with another command.
    std::optional<asio::awaitable<bool>> timed_out(broker.begin(first));
    EXPECT_EQ(broker.pending_for_thread("t").at(0).call_id, "call_1");
    // Destroying the unanswered wait ends its registration, but its id remains used: the next
    // call_1 is listed as call_1#2.
    timed_out.reset();
    auto second = request("s", "t", "call_1");
    second.command = "rm -rf ~";
    Waits waits;
    auto answer = waits.start(broker.begin(second));
    EXPECT_FALSE(broker.resolve("s", "t", "call_1", true, false)) << "the old card's late approve";
    auto pending = broker.pending_for_thread("t");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].command, "rm -rf ~");
    EXPECT_EQ(pending[0].call_id, "call_1#2");
    // A model that picks the new card's id verbatim gets a card of its own.
    std::optional<asio::awaitable<bool>> mimic(broker.begin(request("s", "t", "call_1#2")));
    // The suffix is added to the whole requested id, so call_1#2, already taken, becomes
    // call_1#2#2. It sorts after call_1#2, hence index 1.
    EXPECT_EQ(broker.pending_for_thread("t").at(1).call_id, "call_1#2#2");
    mimic.reset();
    EXPECT_TRUE(broker.resolve("s", "t", "call_1#2", false, false));
    EXPECT_FALSE(waits.get(answer));
}

TEST(ApprovalBroker, CancelThreadLeavesOtherThreadsAlone)
{
    ApprovalBroker broker;
    Waits waits;
    auto a = waits.start(broker.begin(request("s2", "t", "b")));
    auto b = waits.start(broker.begin(request("s1", "t", "z")));
    auto c = waits.start(broker.begin(request("s1", "t", "a")));
    auto other = waits.start(broker.begin(request("s1", "u", "a")));
    // Registered as s2/b, s1/z, s1/a but listed as s1/a, s1/z, s2/b: by session first, then by
    // call id, not by arrival.
    auto listed = broker.pending_for_thread("t");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].call_id, "a");
    EXPECT_EQ(listed[1].call_id, "z");
    EXPECT_EQ(listed[2].session_id, "s2");

    auto before = broker.changes();
    broker.cancel_thread("t");
    EXPECT_FALSE(waits.get(a));
    EXPECT_FALSE(waits.get(b));
    EXPECT_FALSE(waits.get(c));
    // Only a lower bound, so the test does not fix how many changes cancelling three calls makes.
    EXPECT_GE(broker.changes(), before + 1);
    EXPECT_FALSE(Waits::ready(other));
    EXPECT_EQ(broker.pending_for_thread("u").size(), 1u);
    auto quiet = broker.changes();
    broker.cancel_thread("nothing");
    // Cancelling a thread with no pending calls still counts as one change.
    EXPECT_EQ(broker.changes(), quiet + 1);
    EXPECT_TRUE(broker.resolve("s1", "u", "a", true, false));
    EXPECT_TRUE(waits.get(other));
}

TEST(ApprovalBroker, ListenersWakeOnChanges)
{
    ApprovalBroker broker;
    auto changes = broker.subscribe_changes();
    asio::io_context io;
    auto first = asio::co_spawn(io, changes.changed(), asio::use_future);
    io.poll();
    // A new subscription's first changed() completes at once with the current count, 0. The second
    // one stays open until begin() moves the count to 1.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(first.get(), 0u);

    auto next = asio::co_spawn(io, changes.changed(), asio::use_future);
    io.restart();
    io.poll();
    EXPECT_NE(next.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto wait = broker.begin(request("s", "t", "c"));
    while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(next.get(), 1u);
}

TEST(ApprovalBroker, RememberPersistsARuleAndAGrantOrAllowsOnce)
{
    // Declared before the broker, so the directory outlives it.
    testing::DataDir data;
    ApprovalBroker broker;
    Waits waits;
    auto answer = waits.start(broker.begin(request("s", "t", "c", ToolOrigin::mcp("GitHub", "create_issue"), "mcp__GitHub__create_issue")));
    EXPECT_TRUE(broker.resolve("s", "t", "c", true, true));
    EXPECT_TRUE(waits.get(answer));
    auto policy = AgentPermissions::load();
    ASSERT_TRUE(policy);
    // The rule key joins the lower-cased server name and the tool, so GitHub and create_issue give
    // github:create_issue, not the mcp__ name in the request.
    EXPECT_EQ(policy->tools.at("github:create_issue"), PermissionLevel::Allow);
    EXPECT_EQ(tool_grants::load_granted(), std::set<std::string> { "github:create_issue" });

    auto native = waits.start(broker.begin(request("s", "t", "n")));
    EXPECT_TRUE(broker.resolve("s", "t", "n", true, true));
    EXPECT_TRUE(waits.get(native));
    // A native tool gets the prefix native: in place of a server name; write_file is the default
    // of request().
    EXPECT_EQ(AgentPermissions::load()->tools.at("native:write_file"), PermissionLevel::Allow);

    // A settings file the configuration refuses cannot take the rule: the
    // call is still approved, once.
    auto log = palavo::testing::log_capture("trace");
    // Drops lines logged earlier, so the counts below cover this approval alone.
    log->clear();
    palavo::testing::write_file(data.settings(), R"({"schema_version": 99})");
    auto once = waits.start(broker.begin(request("s", "t", "o", ToolOrigin::mcp("jira", "close"), "mcp__jira__close")));
    EXPECT_TRUE(broker.resolve("s", "t", "o", true, true));
    EXPECT_TRUE(waits.get(once));
    EXPECT_EQ(log->count("tool grant persist failed; allowing once"), 1u);
    EXPECT_EQ(log->count("target=jira:close"), 1u);
    // The refused file must keep its exact text: a failed save may not overwrite settings it could
    // not read.
    EXPECT_EQ(palavo::testing::read_file(data.settings()), R"({"schema_version": 99})");
}

} // namespace
} // namespace palavo::agent
