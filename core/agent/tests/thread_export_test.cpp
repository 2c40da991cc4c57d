/*
 * Compares the Markdown made from a thread, as whole text, with what a reader should see: header,
 * sections, tool results and the assistant-only scope. `message` builds messages from JSON, and
 * `thread_to_markdown` takes the thread, the scope flag and the export time. Shown times depend on
 * the process's zone, so these tests run on the `Warsaw` fixture; the role labels need no zone.
 */
#include <palavo/agent/thread_export.h>
#include <palavo/testing/testing.h>

#include <ctime>

#include <gtest/gtest.h>

#include "thread_test_support.h"

namespace palavo::agent {
namespace {

using nlohmann::json;

// Message times are shown in the local zone; Warsaw is an hour ahead of UTC in December.
struct Warsaw : ::testing::Test {
    // Destroyed after `tz` has restored the variable: the zone is read again.
    struct Reread {
        ~Reread() { ::tzset(); }
    } reread;
    // Has to stay below `reread`: members are destroyed in reverse order, so swapping the two
    // would read the zone while TZ still names Warsaw.
    palavo::testing::ScopedEnv tz { "TZ", "Europe/Warsaw" };
    // The body runs once `tz` has set the variable, so this reads the new zone.
    Warsaw() { ::tzset(); }
};

ThreadMessage message(std::string role, json content, std::string_view time)
{
    ThreadMessage out;
    out.role = std::move(role);
    for (auto& value : content)
        out.content.push_back(std::move(value));
    out.timestamp = at(time);
    return out;
}

TEST_F(Warsaw, EmptyThreadIsTheHeaderOnly)
{
    auto thread = make_thread("t", "  ");
    // A title of spaces counts as no title, and the fraction of a second is cut, not rounded:
    // 10:00:00.7Z shows as 11:00:00.
    EXPECT_EQ(thread_to_markdown(thread, false, at("2026-12-18T10:00:00.7Z")),
        "# Untitled conversation\n\n- exported_at: 2026-12-18 11:00:00\n- scope: all\n");
}

TEST_F(Warsaw, SectionsForTextAndToolResults)
{
    auto thread = make_thread("t", " Trip ",
        { message("USER", json::array({ { { "type", "text" }, { "text", "  Find my notes  " } }, { { "type", "image_asset" }, { "asset_id", "a" } } }),
              "2026-12-18T09:00:00Z"),
            message("assistant", json::array({ { { "type", "tool_use" }, { "id", "c1" }, { "name", "search" }, { "input", json::object() } } }),
                "2026-12-18T09:01:00Z"),
            message("user",
                json::array({ { { "type", "tool_result" }, { "tool_use_id", "c1" }, { "is_error", false },
                                  { "content", json::array({ { { "type", "text" }, { "text", "3 notes" } },
                                                   { { "type", "tool_result" }, { "tool_use_id", "n" }, { "content", "nested" } } }) } },
                    { { "type", "tool_result" }, { "tool_use_id", "zz" }, { "is_error", true }, { "content", "boom\n" } } }),
                "2026-12-18T09:02:00Z"),
            message("robot", json::array({ { { "type", "output_text" }, { "text", "Here they are.\n\n" } }, "and more" }),
                "2026-12-18T23:30:00Z") });
    // `c1` gets its name from the earlier `tool_use`, while `zz` matches no call and gets the
    // plain label. The image and the `tool_use` print nothing themselves, and 23:30Z falls on the
    // next local day.
    EXPECT_EQ(thread_to_markdown(thread, false, at("2026-12-18T10:00:00Z")),
        "# Trip\n\n- exported_at: 2026-12-18 11:00:00\n- scope: all\n\n"
        "## User \u00b7 2026-12-18 10:00\n\nFind my notes\n\n"
        "## Tool \u00b7 search \u00b7 2026-12-18 10:02\n\n3 notes\n\nnested\n\n"
        "## Tool result (error) \u00b7 2026-12-18 10:02\n\nboom\n\n"
        "## Robot \u00b7 2026-12-19 00:30\n\nHere they are.\n\nand more\n");

    // Assistant only: the user's messages and the results they carry are left
    // out, the tool names they hold are still known.
    thread.messages[3].role = "Assistant";
    // This result sits in an assistant message, so it stays in the narrow scope. Its time is
    // before the previous section's: sections follow the thread's order, not the clock.
    thread.messages.push_back(message("assistant",
        json::array({ { { "type", "tool_result" }, { "tool_use_id", "c1" }, { "content", json::array({ { { "text", "late" } } }) } } }),
        "2026-12-18T09:03:00Z"));
    EXPECT_EQ(thread_to_markdown(thread, true, at("2026-12-18T10:00:00Z")),
        "# Trip\n\n- exported_at: 2026-12-18 11:00:00\n- scope: assistant_only\n\n"
        "## Assistant \u00b7 2026-12-19 00:30\n\nHere they are.\n\nand more\n\n"
        "## Tool \u00b7 search \u00b7 2026-12-18 10:03\n\nlate\n");
}

TEST(ThreadExport, RoleLabels)
{
    // An empty role falls back to Message, an unknown one is capitalised, and a first letter
    // outside ASCII is raised too.
    for (auto [role, label] : std::initializer_list<std::pair<std::string_view, std::string_view>> {
             { "USER", "User" },
             { "assistant", "Assistant" },
             { "System", "System" },
             { "tool", "Tool" },
             { "", "Message" },
             { "robot", "Robot" },
             { "ROBOT", "Robot" },
             { "élan", "Élan" },
         })
        EXPECT_EQ(role_label(role), label) << role;
}

} // namespace
} // namespace palavo::agent
