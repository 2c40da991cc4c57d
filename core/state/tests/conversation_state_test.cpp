/*
 * Checks that the Formatting and Assistive modes hold separate previous response ids: a mode
 * without one reads as empty, and resetting Formatting leaves the id stored for Assistive in
 * place.
 */
#include <palavo/state/conversation_state.h>

#include <gtest/gtest.h>

using namespace palavo::state;

TEST(ConversationState, ModesKeepSeparateResponseIds)
{
    set_response_id_for_mode(AiMode::Formatting, "resp_1");
    EXPECT_EQ(get_previous_response_id_for_mode(AiMode::Formatting), "resp_1");
    EXPECT_FALSE(get_previous_response_id_for_mode(AiMode::Assistive));
    set_response_id_for_mode(AiMode::Assistive, "resp_2");
    reset_conversation_for_mode(AiMode::Formatting);
    EXPECT_FALSE(get_previous_response_id_for_mode(AiMode::Formatting));
    EXPECT_EQ(get_previous_response_id_for_mode(AiMode::Assistive), "resp_2");
}
