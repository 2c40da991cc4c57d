/*
 * Pins the words that as_str gives for the agent's enumerations, and the reverse lookups for roles
 * and run monitor states. A shared template casts list positions to enumerators, so a list must
 * follow the numeric order from zero, and one further cast checks the fallback word.
 */
#include <gtest/gtest.h>

#include <palavo/agent/capability_matrix.h>
#include <palavo/agent/message.h>
#include <palavo/agent/permission_policy.h>
#include <palavo/agent/run_monitor.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/tool_types.h>

#include <string_view>
#include <vector>

namespace palavo::agent {
namespace {

// Every value's name in the order of its enumeration, then what a value past
// the last one (made by a cast) is named.
template<typename E>
void expect_names(std::vector<std::string_view> const& names, std::string_view past_the_end)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(as_str(static_cast<E>(i)), names[i]) << i;
    // With three names this casts 3. An enumerator appended with a word of its own fails here
    // until the list is extended.
    EXPECT_EQ(as_str(static_cast<E>(names.size())), past_the_end);
}

TEST(EnumNames, AreTheStoredAndShownWords)
{
    {
        // The template's own messages show only an index, so the trace says which enumeration
        // failed. The braces end it before the next one starts.
        SCOPED_TRACE("Role");
        expect_names<Role>({ "user", "assistant", "system" }, "user");
        EXPECT_EQ(role_named("assistant"), Role::Assistant);
        EXPECT_EQ(role_named("system"), Role::System);
        // The lookup is case-sensitive and gives nullopt for an unknown word, whereas as_str falls
        // back to "user".
        EXPECT_EQ(role_named("User"), std::nullopt);
    }
    {
        SCOPED_TRACE("ToolRisk");
        expect_names<ToolRisk>({ "read_only", "mutating", "process_control", "network", "destructive", "unknown" }, "unknown");
    }
    {
        SCOPED_TRACE("PermissionLevel");
        expect_names<PermissionLevel>({ "allow", "ask", "deny" }, "deny");
    }
    {
        SCOPED_TRACE("RuleSource");
        expect_names<RuleSource>({ "thread", "tool", "server", "default" }, "default");
    }
    {
        SCOPED_TRACE("CapabilityTier");
        expect_names<CapabilityTier>({ "native", "enhanced", "unavailable" }, "unavailable");
    }
    {
        SCOPED_TRACE("ThreadDeliverySource");
        expect_names<ThreadDeliverySource>(
            { "voice-assistive", "composer", "max-consultation", "legacy-fallback", "run-monitor" }, "composer");
    }
    {
        SCOPED_TRACE("RunMonitorState");
        std::vector<std::string_view> names { "started", "running", "stale", "blocked", "completed", "failed", "needs-rerun" };
        expect_names<RunMonitorState>(names, "started");
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(parse_run_monitor_state(names[i]), static_cast<RunMonitorState>(i)) << names[i];
        EXPECT_EQ(parse_run_monitor_state("Started"), std::nullopt);
        // The hyphen is part of the stored word, so an underscore spelling does not parse.
        EXPECT_EQ(parse_run_monitor_state("needs_rerun"), std::nullopt);
    }
}

} // namespace
} // namespace palavo::agent
