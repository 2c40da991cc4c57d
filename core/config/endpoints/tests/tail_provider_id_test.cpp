#include <palavo/stt_endpoints/tail_provider_id.h>

#include <gtest/gtest.h>

#include <string>

using namespace palavo::stt;

TEST(TailProviderId, Parse)
{
    EXPECT_EQ(tail_provider_id::parse(" InProcess "), TailProviderId::InProcess);
    EXPECT_EQ(tail_provider_id::parse("in_process"), TailProviderId::InProcess);
    EXPECT_EQ(tail_provider_id::parse(""), TailProviderId::InProcess);
    EXPECT_EQ(tail_provider_id::parse("SIDECAR"), TailProviderId::Sidecar);
    EXPECT_EQ(tail_provider_id::parse("remote\n"), TailProviderId::Remote);
    for (auto const* text : { "fake", "apple_dictation", "cloud" }) {
        auto result = tail_provider_id::parse(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message(),
            std::string("invalid STT_TAIL_PROVIDER value \"") + text + "\"; expected inprocess, sidecar, or remote");
    }
    EXPECT_EQ(tail_provider_id::parse(" Cloud ").error().message(),
        "invalid STT_TAIL_PROVIDER value \"cloud\"; expected inprocess, sidecar, or remote");
    EXPECT_EQ(tail_provider_id::as_str(TailProviderId::InProcess), "inprocess");
    EXPECT_EQ(tail_provider_id::json_name(TailProviderId::InProcess), "in_process");
}

// Each value's three names, and the first value's for a byte outside the enumeration.
TEST(TailProviderId, EveryValuesNames)
{
    struct Row {
        TailProviderId id;
        std::string_view text, json, debug;
    };
    Row const rows[] = {
        { TailProviderId::InProcess, "inprocess", "in_process", "InProcess" },
        { TailProviderId::Sidecar, "sidecar", "sidecar", "Sidecar" },
        { TailProviderId::Remote, "remote", "remote", "Remote" },
        { TailProviderId::Fake, "fake", "fake", "Fake" },
        { TailProviderId::AppleDictation, "apple_dictation", "apple_dictation", "AppleDictation" },
        { TailProviderId(200), "inprocess", "in_process", "InProcess" },
    };
    for (auto const& row : rows) {
        EXPECT_EQ(tail_provider_id::as_str(row.id), row.text);
        EXPECT_EQ(tail_provider_id::json_name(row.id), row.json);
        EXPECT_EQ(tail_provider_id::debug_name(row.id), row.debug);
    }
}
