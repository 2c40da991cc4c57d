/*
 * Drives MaxConsultation through its life: selection by level, lazy building of its runtime,
 * turns, readiness and closing. The fixture hands it factories that count their calls and lead to
 * one scripted provider, so tests can check both how often something was built and what was
 * requested. Scripted replies are used up in order, one for each stream, so they have to be queued
 * before the call that needs them.
 */
#include <palavo/agent/vez/max_consultation.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <palavo/agent/testing/scripted_provider.h>

#include "vez_fixture.h"

namespace palavo::agent::vez {
namespace {

namespace e = agent_event;

// Holds the runtime, the shared scripted provider and the counters. The counters are atomic
// because the factories can run on threads other than the test's.
class MaxConsultationTest : public VezFixture {
protected:
    std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    std::shared_ptr<testing::ScriptedProvider> provider = std::make_shared<testing::ScriptedProvider>();
    std::atomic<int> provider_builds { 0 };
    std::atomic<int> registry_builds { 0 };
    std::atomic<int> failures_left { 0 };

    std::shared_ptr<MaxConsultation> consultation(config::RuntimeSettingsSnapshot const& snap)
    {
        MaxConsultationServices services;
        services.provider = [this](config::RuntimeSettingsSnapshot const&) -> Result<std::unique_ptr<AgentProvider>> {
            // Counted before the failure check, so provider_builds includes failed attempts.
            ++provider_builds;
            if (failures_left > 0) {
                --failures_left;
                return err("provider unavailable");
            }
            // Each build gets its own wrapper, while script and recorded requests stay in the
            // shared provider.
            return std::make_unique<Forwarding>(provider);
        };
        services.account_ids = [](llm::ProviderKind) { return std::optional<std::string>(); };
        services.gateway = [this]() -> Result<ThreadDeliveryGateway> {
            return ThreadDeliveryGateway(TRY(ThreadStore::create_in(temp.path() / "threads")));
        };
        services.options.assets = AgentAssetStore(temp.path() / "assets");
        services.readiness_limit = std::chrono::milliseconds(2000);
        // The lambda captures nothing and takes its state as parameters, because a coroutine's
        // frame keeps parameters, whereas captures live only as long as the lambda object.
        auto made = rt->handle().block_on([](auto& self, auto snap, auto services) -> boost::asio::awaitable<std::shared_ptr<MaxConsultation>> {
            co_return MaxConsultation::start_deferred("c_vez", snap, [&self] {
                ++self.registry_builds;
                return std::make_shared<ToolRegistry const>();
            },
                std::nullopt, [](std::string const&, std::string const&, AgentUiEvent) {}, self.temp.path() / "agent-turn.lock",
                std::move(services));
        }(*this, snap, std::move(services)));
        return **made;
    }

    // Runs a task to completion on the runtime and removes the two layers block_on adds. When T is
    // itself a Result, that one is returned unopened so the test can check its error.
    template<typename T>
    T run(boost::asio::awaitable<T> task)
    {
        auto done = rt->handle().block_on(std::move(task));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }
};

TEST_F(MaxConsultationTest, OtherLevelsAreNotSelected)
{
    auto vez = consultation(snapshot());
    for (auto level : { config::FormattingPolicy::Off, config::FormattingPolicy::Correction, config::FormattingPolicy::Smart }) {
        // The consultation was started with a Vez snapshot, yet each call is judged by the
        // snapshot passed to it.
        auto snap = snapshot(level);
        EXPECT_EQ(vez->stream_options(snap).error().message(), "Vez consultation is not selected");
        EXPECT_EQ(vez->prepare_turn("t", "x", {}, snap).error().message(), "Vez consultation is not selected");
        auto executed = run(vez->execute("t", "x", snap));
        ASSERT_FALSE(executed);
        EXPECT_EQ(executed.error().message(), "Vez consultation is not selected");
    }
    // The refusals come before any stream is opened.
    EXPECT_EQ(provider->requests().size(), 0u);
}

TEST_F(MaxConsultationTest, TurnCarriesTheAdmittedProviderAndTheLaneReference)
{
    auto vez = consultation(snapshot());
    auto turn = vez->prepare_turn("t-1", "hello", {}, snapshot());
    ASSERT_TRUE(turn) << turn.error().message();
    EXPECT_EQ(turn->provider_name, "anthropic-messages");
    EXPECT_EQ(turn->max_tokens, 700u);
    ASSERT_TRUE(turn->admitted_provider);
    // The same prefix consultation_fingerprint gives its results.
    EXPECT_TRUE(turn->admitted_provider->name.starts_with("agent:"));
    EXPECT_EQ(turn->policy, config::FormattingPolicy::Vez);
}

TEST_F(MaxConsultationTest, ConcurrentFirstUsesBuildOneRuntimeAndAFailedBuildIsRetried)
{
    auto vez = consultation(snapshot());
    // Makes exactly one provider build fail, the one the next runtime() call triggers.
    failures_left = 1;
    auto failed = vez->runtime();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "provider unavailable");

    std::vector<std::thread> callers;
    std::atomic<int> built { 0 };
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            if (vez->runtime())
                ++built;
        });
    for (auto& caller : callers)
        caller.join();
    // All four callers must succeed, whether they built the runtime or waited for it.
    EXPECT_EQ(built, 4);
    // One failed attempt plus one build shared by four threads makes 2; a build for each caller
    // would give 5. The registry count matches, so the failed attempt built a registry as well.
    EXPECT_EQ(provider_builds, 2);
    EXPECT_EQ(registry_builds, 2);

    // Closing is final: runtime() does not build again, and execute reports the same error.
    vez->close();
    auto closed = vez->runtime();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "Vez consultation is closed");
    auto executed = run(vez->execute("t", "x", snapshot()));
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().message(), "Vez consultation is closed");
}

// Covers three states in turn: never used, holding a turn, and idle again after the turn is
// withdrawn. Only the middle one refuses to close.
TEST_F(MaxConsultationTest, CloseIfIdleRefusesWhileATurnIsHeldAndClosesOnce)
{
    auto unbuilt = consultation(snapshot());
    ASSERT_TRUE(run(unbuilt->close_if_idle()));
    EXPECT_EQ(provider_builds, 0) << "closing a consultation never used starts nothing";
    EXPECT_EQ(unbuilt->runtime().error().message(), "Vez consultation is closed");
    // A second close is an error, not a silent success, so a caller can tell whether it was the
    // one that closed.
    EXPECT_EQ(run(unbuilt->close_if_idle()).error().message(), "consultation already closing or closed");

    auto vez = consultation(snapshot());
    auto built = vez->runtime();
    ASSERT_TRUE(built) << built.error().message();
    auto turn = vez->prepare_turn("t-held", "held", {}, snapshot());
    ASSERT_TRUE(turn) << turn.error().message();
    // The turn waits on the receiving half. As long as authorize is kept and unanswered, the turn
    // stays pending, which holds the state under test still.
    auto [authorize, authorization] = make_oneshot<ConsultationAuthorization>(rt->handle().executor());
    auto held = built->enqueue_recorded(std::move(*turn), std::nullopt, std::move(authorization));
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_EQ(built->pending(), 1u);
    EXPECT_EQ(run(vez->close_if_idle()).error().message(), "consultation has pending work");
    EXPECT_TRUE(vez->runtime()) << "a refusal leaves it open";

    authorize = {}; // withdrawn before execution
    // The withdrawn turn leaves the queue on a runtime thread, so the test polls every 5 ms and
    // gives up after 20 seconds instead of hanging.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (built->pending() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(built->pending(), 0u);
    ASSERT_TRUE(run(vez->close_if_idle()));
    EXPECT_EQ(vez->runtime().error().message(), "Vez consultation is closed");
}

TEST_F(MaxConsultationTest, ExecuteAnswersWithTheTurnsText)
{
    auto vez = consultation(snapshot());
    // The owner prepares the admitted provider's context first.
    provider->script({ e::TextDone { "READY" }, e::ResponseDone { std::nullopt, true } });
    // The final text differs from the streamed "Hi" on purpose: execute must answer with the final
    // text. Readiness, by contrast, treats such a difference as an error.
    provider->script({ e::TextDelta { "Hi" }, e::TextDone { "Hi there" }, e::ResponseDone { std::nullopt, true } });
    auto answer = run(vez->execute("t-1", "hello", snapshot()));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "Hi there");
}

TEST_F(MaxConsultationTest, PrepareBuildsTheRuntimeOffTheWorkersAndPreparesTheOwner)
{
    auto vez = consultation(snapshot());
    // Preparing uses up one reply of its own, so a single script is enough here.
    provider->script({ e::TextDone { "READY" }, e::ResponseDone { std::nullopt, true } });
    auto prepared = run(vez->prepare(snapshot()));
    ASSERT_TRUE(prepared) << prepared.error().message();
    EXPECT_EQ(provider_builds, 2); // the session's provider, then the admitted one
    // Having been prepared once does not help: a snapshot of another level is still refused.
    auto refused = run(vez->prepare(snapshot(config::FormattingPolicy::Smart)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Vez consultation is not selected");
}

TEST_F(MaxConsultationTest, GroupReadinessUsesItsOwnStream)
{
    auto vez = consultation(snapshot());
    // No "READY" reply is queued first, because assessing a group does not go through the owner's
    // preparation.
    provider->script({ e::TextDelta { "COMPLETE" }, e::ResponseDone { std::nullopt, true } });
    auto input = std::make_shared<SealedConsultationInput>();
    input->text = "turn it off";
    auto complete = run(vez->assess_group(input, snapshot()));
    ASSERT_TRUE(complete) << complete.error().message();
    EXPECT_TRUE(*complete);
    ASSERT_EQ(provider->requests().size(), 1u);
    // The readiness prompt replaces the snapshot's own prompt, which shows that the request did
    // not run as an ordinary turn.
    EXPECT_EQ(provider->requests()[0].options.instructions, std::string(readiness_prompt));
}

} // namespace
} // namespace palavo::agent::vez
