/*
 * Pins how a settings snapshot becomes what the agent sends: prompt text, stream options, a
 * provider for the lane's wire family, and the reason given when a lane cannot be used. The
 * snapshots come from ProviderFixture, whose assistive lane points at a loopback server, and a
 * test may edit its snapshot before passing it on. No turn is streamed here; the last test covers
 * the message builders and needs no fixture.
 */
#include "provider_fixture.h"

#include <palavo/agent/tools/prompt_sections.h>

#include <gtest/gtest.h>

using namespace palavo;
using namespace palavo::agent;
using namespace palavo::agent::providers;
using namespace palavo::agent::providers::testing;
namespace pt = palavo::testing;

TEST(ProviderFactory, SystemPromptJoinsBaseAndSectionsWithBlankLines)
{
    ProviderFixture f;
    // Set before the sections are built, because the workspace text takes its roots from this
    // variable and the compose calls below must see the same value.
    pt::ScopedEnv roots("AGENT_WORKSPACE_ROOTS", "~/x");
    auto const sections = fmt::format("{}\n\n{}\n\n{}", tools::workspace_prompt_section(), tools::review_doctrine_prompt_section(),
        tools::responses_api_prompt_section());
    // The expected text comes from the section functions themselves, so the equalities below would
    // hold for other root text too; this line ties the variable's value to the prompt, with the
    // tilde left as written.
    EXPECT_NE(sections.find("live under: ~/x."), std::string::npos) << "roots unexpanded";
    EXPECT_EQ(compose_agent_system_prompt(true, "Base."), "Base.\n\n" + sections);
    EXPECT_EQ(compose_agent_system_prompt(false, "Base."), std::string(builtin_agent_prompt) + "\n\n" + sections);
    // An empty base is not skipped: the separator stays, so the prompt starts with two newlines.
    EXPECT_EQ(compose_agent_system_prompt(true, ""), "\n\n" + sections);
    EXPECT_TRUE(compose_agent_system_prompt(true, "").starts_with("\n\nWORKSPACE"));
}

TEST(ProviderFactory, StreamOptions)
{
    ProviderFixture f;
    auto snapshot = f.snapshot({ .model = "claude-opus" });
    auto sealed = agent_stream_options(*snapshot, 4096, true);
    EXPECT_EQ(sealed.model, "claude-opus");
    ASSERT_TRUE(sealed.instructions);
    EXPECT_TRUE(sealed.instructions->starts_with("Sealed agent prompt.\n\nWORKSPACE"));
    EXPECT_EQ(sealed.max_output_tokens, 4096u);
    EXPECT_FALSE(sealed.temperature);
    EXPECT_FALSE(sealed.fresh_chain);
    auto builtin = agent_stream_options(*snapshot, 4096, false);
    EXPECT_TRUE(builtin.instructions->starts_with(std::string(builtin_agent_prompt) + "\n\n")) << "a sealed prompt exists but is not used";
    // Zero and negative limits leave the field unset. Cast to 32-bit unsigned instead, -1 would
    // ask for 4294967295 tokens.
    for (std::int32_t limit : { 0, -1, std::numeric_limits<std::int32_t>::min() })
        EXPECT_FALSE(agent_stream_options(*snapshot, limit, true).max_output_tokens) << limit;
}

TEST(ProviderFactory, ProviderByWireFamilyWithTheSnapshotTimeouts)
{
    ProviderFixture f;
    for (auto wire : { llm::WireFamily::AnthropicMessages, llm::WireFamily::OpenAiResponses }) {
        auto snapshot = f.snapshot({ .wire = wire, .initial = std::chrono::milliseconds(7500), .inter_chunk = std::chrono::seconds(45) });
        auto provider = create_agent_provider(*snapshot, f.services());
        ASSERT_TRUE(provider) << provider.error().to_string();
        EXPECT_EQ((*provider)->name(), wire == llm::WireFamily::AnthropicMessages ? "anthropic-messages" : "openai-responses");
        auto timeouts = (*provider)->stream_timeouts();
        ASSERT_TRUE(timeouts);
        // Whole seconds, cut and not rounded: 7500 ms gives 7, where rounding would give 8.
        EXPECT_EQ(timeouts->initial_seconds, 7u);
        EXPECT_EQ(timeouts->inter_chunk_seconds, 45u);
        EXPECT_EQ(run((*provider)->response_chain_id()), std::nullopt);
    }
}

TEST(ProviderFactory, UnavailableReasons)
{
    ProviderFixture f;
    // Without a key the fixture's lane names this account, so a value in the developer's shell
    // could make the lane usable and the test fail.
    pt::ScopedEnv no_key("LLM_XAI_API_KEY", std::nullopt);
    auto snapshot = f.snapshot({ .with_key = false });
    auto reason = snapshot->assistive_lane.request_unavailable_reason();
    ASSERT_TRUE(reason);
    auto provider = create_agent_provider(*snapshot, f.services());
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().to_string(), *reason);
    EXPECT_EQ(assistive_unavailable_reason(snapshot->assistive_lane), reason);
    EXPECT_EQ(max_unavailable_reason(*snapshot), "Vez uses the Agent model. " + *reason);
    EXPECT_EQ(f.server.request_count(), 0u);

    // With this policy formatting depends on the Agent model, so it repeats the lane's reason
    // behind the same prefix.
    snapshot->formatting_policy = config::FormattingPolicy::Vez;
    EXPECT_EQ(formatting_unavailable_reason(*snapshot), "Vez uses the Agent model. " + *reason);

    auto usable = f.snapshot();
    EXPECT_EQ(assistive_unavailable_reason(usable->assistive_lane), std::nullopt);
    EXPECT_EQ(max_unavailable_reason(*usable), std::nullopt);
    usable->formatting_policy = config::FormattingPolicy::Off;
    EXPECT_EQ(formatting_unavailable_reason(*usable), "Formatting is off");
    usable->formatting_policy = config::FormattingPolicy::Vez;
    EXPECT_EQ(formatting_unavailable_reason(*usable), std::nullopt);
}

TEST(ProviderFactory, ToolResultAndImageBuilders)
{
    auto empty = user_tool_result("call_1", {}, false);
    EXPECT_EQ(empty.role, Role::User);
    ASSERT_EQ(empty.content.size(), 1u);
    auto const* block = empty.content[0].as<content_block::ToolResult>();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->tool_use_id, "call_1");
    EXPECT_TRUE(block->content.empty());
    EXPECT_FALSE(block->is_error);
    EXPECT_TRUE(empty.timestamp);

    // Values that a tidy-up would change: padded text, an empty media type, an empty text. They
    // must come through in order and unaltered.
    std::vector<ContentBlock> items = { ContentBlock::text(" a "), ContentBlock::image({ 1, 2 }, ""), ContentBlock::text("") };
    auto failed = user_tool_result("c", items, true);
    auto const* result = failed.content[0].as<content_block::ToolResult>();
    EXPECT_EQ(result->content, items);
    EXPECT_TRUE(result->is_error);

    EXPECT_EQ(image_block({ 9, 8 }, " image/JPEG "), ContentBlock::image({ 9, 8 }, " image/JPEG "));
}
