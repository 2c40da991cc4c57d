/*
 * Feeds scripted event streams to assess_readiness and checks the decision or the exact error
 * text. A table covers the accepted and refused event orders; separate tests cover the prompt, the
 * request sent and the time limit. Every case runs through the public call, so the race with the
 * timer is part of each.
 */
#include <palavo/agent/vez/readiness.h>

#include <gtest/gtest.h>

#include <palavo/agent/testing/scripted_provider.h>
#include <palavo/agent/testing/silent_provider.h>
#include <palavo/testing/run_awaitable.h>

namespace palavo::agent::vez {
namespace {

namespace e = agent_event;
using testing::ScriptedProvider;

// The transcript is fixed because the outcome depends on the scripted events alone. The provider
// is a local, which works because run_awaitable returns only when the assessment is done.
Result<bool> assess(std::vector<AgentEvent> events)
{
    ScriptedProvider provider;
    provider.script(std::move(events));
    return palavo::testing::run_awaitable(assess_readiness(provider, "turn the lights off", StreamOptions {}));
}

// The terminal event a stream needs for its decision to count; the flag marks the response as
// completed cleanly.
e::ResponseDone clean() { return e::ResponseDone { std::nullopt, true }; }

TEST(Readiness, PromptIsExact)
{
    // A changed length flags any edit that adds or drops characters, even where the ending stays
    // the same.
    EXPECT_EQ(readiness_prompt.size(), 606u);
    EXPECT_TRUE(readiness_prompt.ends_with("Do not answer the user or use tools."));
}

TEST(Readiness, DecisionsAndRefusals)
{
    // "COMPLETE" has 8 bytes, so this padding plus the word is exactly readiness_text_limit. The
    // spaces are trimmed away later, which leaves a valid decision.
    std::string const limit(readiness_text_limit - 8, ' ');
    struct Case {
        std::string name;
        std::vector<AgentEvent> events;
        // A bool is the expected decision, a string the expected error message.
        std::variant<bool, std::string> want;
    };
    // Several refusals contain a valid "COMPLETE" on purpose, to show that a good word does not
    // excuse a bad stream. In "one byte over" the first delta fills the limit exactly and is
    // accepted, then "!" goes past it. "mixed case" has a correct stream and fails only at the
    // final comparison.
    std::vector<Case> const cases {
        { "split deltas then final", { e::TextDelta { "COM" }, e::TextDelta { "PLETE" }, e::TextDone { "COMPLETE" }, clean() }, true },
        { "blanks around continue", { e::TextDelta { " CONTINUE\n" }, clean() }, false },
        { "final text alone", { e::TextDone { "CONTINUE" }, clean() }, false },
        { "reasoning ignored", { e::ReasoningDelta { "hmm" }, e::TextDelta { "COMPLETE" }, clean() }, true },
        { "exactly the limit", { e::TextDelta { limit }, e::TextDelta { "COMPLETE" }, clean() }, true },
        { "mixed case", { e::TextDelta { "Complete" }, clean() }, std::string("readiness response is not a decision") },
        { "tool use", { e::TextDelta { "COMPLETE" }, e::ToolCallStarted { "c1", "read" }, clean() },
            std::string("readiness response attempted tool use") },
        { "tool ready", { e::ToolCallReady { "c1", "read", "{}" }, clean() }, std::string("readiness response attempted tool use") },
        { "one byte over", { e::TextDelta { limit + "COMPLETE" }, e::TextDelta { "!" }, clean() },
            std::string("readiness response exceeds limit") },
        { "final disagrees", { e::TextDelta { "COMPLETE" }, e::TextDone { "CONTINUE" }, clean() },
            std::string("readiness text disagreement") },
        { "two finals", { e::TextDone { "COMPLETE" }, e::TextDone { "COMPLETE" }, clean() }, std::string("invalid readiness final text") },
        { "delta after final", { e::TextDone { "COMPLETE" }, e::TextDelta { "x" }, clean() },
            std::string("readiness text after final text") },
        { "unclean", { e::TextDelta { "COMPLETE" }, e::ResponseDone { std::nullopt, false } },
            std::string("readiness response did not complete cleanly") },
        { "after terminal", { e::TextDelta { "COMPLETE" }, clean(), e::TextDelta { "x" } }, std::string("readiness event after terminal") },
        { "provider error", { e::Error { "HTTP 500" } }, std::string("readiness provider failed") },
        { "no terminal", { e::TextDelta { "COMPLETE" } }, std::string("readiness stream ended without a terminal receipt") },
    };
    for (auto const& c : cases) {
        // The cases are const, so the events are copied into the by-value parameter and the table
        // stays intact.
        auto got = assess(c.events);
        if (auto const* decision = std::get_if<bool>(&c.want)) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(*got, *decision) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), std::get<std::string>(c.want)) << c.name;
        }
    }
}

TEST(Readiness, RequestCarriesThePromptNoLimitNoToolsAndTheTranscriptAsJson)
{
    ScriptedProvider provider;
    provider.script({ e::TextDelta { "COMPLETE" }, clean() });
    // Instructions and token limit are given values that must not survive, while the model must
    // pass through unchanged.
    StreamOptions base;
    base.model = "claude-x";
    base.instructions = "agent prompt";
    base.max_output_tokens = 900;
    auto got = palavo::testing::run_awaitable(assess_readiness(provider, "say \"hi\"", base));
    ASSERT_TRUE(got);
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].options.instructions, std::string(readiness_prompt));
    // The 900 set above is gone: the request carries no limit at all, not a smaller one.
    EXPECT_EQ(requests[0].options.max_output_tokens, std::nullopt);
    EXPECT_TRUE(requests[0].options.fresh_chain);
    EXPECT_EQ(requests[0].options.model, "claude-x");
    EXPECT_TRUE(requests[0].tools.empty());
    // A single message means that the transcript travels without earlier conversation.
    ASSERT_EQ(requests[0].history.size(), 1u);
    EXPECT_EQ(requests[0].history[0].role, Role::User);
    // The raw string shows the exact bytes sent, with the spoken quotes escaped inside the JSON
    // value.
    EXPECT_EQ(requests[0].history[0].content, (std::vector { ContentBlock::text(R"({"transcript":"say \"hi\""})") }));
}

TEST(Readiness, SilenceRunsIntoTheTimeLimit)
{
    testing::SilentProvider provider;
    // The provider yields no decision, so only the timer can finish the race; 20 ms keeps the test
    // short.
    auto got = palavo::testing::run_awaitable(assess_readiness(provider, "x", StreamOptions {}, std::chrono::milliseconds(20)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "consultation readiness assessment timed out");
}

} // namespace
} // namespace palavo::agent::vez
