/*
 * Checks which settings snapshots yield stream options for a Vez consultation, and what the
 * consultation fingerprint depends on. Each test takes a snapshot from the fixture, changes one
 * thing and compares the outcome with the unchanged one. The provider key is read from the
 * environment, so tests vary it there and not in the snapshot.
 */
#include <palavo/agent/vez/admission.h>

#include <fstream>

#include <gtest/gtest.h>

#include "vez_fixture.h"

namespace palavo::agent::vez {
namespace {

using VezAdmission = VezFixture;

AccountIdLookup no_accounts()
{
    return [](llm::ProviderKind) { return std::optional<std::string>(); };
}

TEST_F(VezAdmission, OnlyTheVezLevelIsSelected)
{
    for (auto level : { config::FormattingPolicy::Off, config::FormattingPolicy::Correction, config::FormattingPolicy::Smart }) {
        auto options = vez_stream_options(snapshot(level));
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().message(), "Vez consultation is not selected");
    }
    auto options = vez_stream_options(snapshot());
    ASSERT_TRUE(options) << options.error().message();
    // Both values come from the fixture: 700 is its assistive token limit, and the sealed prompt
    // has to lead the instructions.
    EXPECT_EQ(options->max_output_tokens, 700u);
    EXPECT_TRUE(options->instructions && options->instructions->starts_with("Sealed agent prompt."));
}

TEST_F(VezAdmission, AnUnusableLaneGivesItsReason)
{
    // The fixture sets a key, so it has to be taken away here for the lane to have neither key nor
    // permission. The lane's refusal text is then appended to a fixed first sentence.
    palavo::testing::ScopedEnv no_key(key_account, std::nullopt);
    auto snap = snapshot();
    snap.assistive_lane.refusal = "Agent provider refused";
    auto options = vez_stream_options(snap);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().message(), "Vez uses the Agent model. Agent provider refused");
}

TEST_F(VezAdmission, FingerprintSeparatesTheSecretHalfAndAbsentFromEmpty)
{
    auto snap = snapshot();
    auto options = *vez_stream_options(snap);
    auto first = consultation_fingerprint(snap, options, no_accounts());
    // The layout is "agent:" (6), 16 characters, a separator and 16 more, 39 in all. The first 23
    // therefore cover the settings half with its separator, and the rest is the secret half.
    ASSERT_EQ(first.size(), std::string("agent:").size() + 16 + 1 + 16);
    EXPECT_TRUE(first.starts_with("agent:"));
    EXPECT_EQ(consultation_fingerprint(snap, options, no_accounts()), first);

    std::string rekeyed;
    {
        // The inner block confines the second key, so the later comparisons with first run under
        // the original one.
        palavo::testing::ScopedEnv other_key(key_account, "sk-test-two");
        rekeyed = consultation_fingerprint(snap, options, no_accounts());
    }
    EXPECT_EQ(rekeyed.substr(0, 23), first.substr(0, 23));
    EXPECT_NE(rekeyed.substr(23), first.substr(23));

    // An account id that is present but empty must not look like a missing one; the difference
    // shows in the secret half alone.
    auto with_empty_account = consultation_fingerprint(snap, options, [](llm::ProviderKind) { return std::optional<std::string>(""); });
    EXPECT_EQ(with_empty_account.substr(0, 23), first.substr(0, 23));
    EXPECT_NE(with_empty_account, first);

    auto no_prompt = options;
    no_prompt.instructions = std::string();
    auto absent_prompt = options;
    absent_prompt.instructions.reset();
    // The same rule holds for instructions, but these belong to the settings half.
    EXPECT_NE(consultation_fingerprint(snap, no_prompt, no_accounts()).substr(0, 23),
        consultation_fingerprint(snap, absent_prompt, no_accounts()).substr(0, 23));

    auto slower = snap;
    slower.formatter.inter_chunk_timeout += std::chrono::milliseconds(1000);
    EXPECT_NE(consultation_fingerprint(slower, options, no_accounts()).substr(0, 23), first.substr(0, 23));
}

TEST_F(VezAdmission, FingerprintIsTheSameInEveryProcess)
{
    auto snap = snapshot();
    auto options = *vez_stream_options(snap);
    // Computes the fingerprint in a child process and passes it back through a file, which would
    // expose anything that varies by process, such as a seeded hash.
    auto in_child = [&](std::string const& name) {
        auto path = temp.path() / name;
        EXPECT_EQ(palavo::testing::run_in_child([&] {
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the child returns.
            std::ofstream(path) << consultation_fingerprint(snap, options, no_accounts());
            return 0;
        }),
            0);
        std::string text;
        std::ifstream(path) >> text;
        return text;
    };
    auto one = in_child("one");
    EXPECT_EQ(one, in_child("two"));
    EXPECT_EQ(one, consultation_fingerprint(snap, options, no_accounts()));
}

} // namespace
} // namespace palavo::agent::vez
