/*
 * Runs whole consultation turns against a real consultation with a scripted model behind it. The
 * turn function subscribes to the host's event bus, hands the message to the selected consultation
 * and passes that turn's events on to a listener, until a terminal event ends the turn. The
 * fixture connects the consultation's output back to the same bus and mixes in events from another
 * turn, so that filtering by turn is always exercised. The remaining tests cover the refusals that
 * come before any model request and the mapping of single events.
 */
#include "agent/max_consultation_turn.h"

#include <gtest/gtest.h>

#include "../../../app/agent/vez/tests/vez_fixture.h"

namespace palavo::bridge {
namespace {

namespace e = agent::agent_event;
namespace ui = agent::agent_ui_event;
using agent::vez::Forwarding;
using agent::vez::MaxConsultation;

// Keeps one short string per callback and drops the details the tests do not compare, such as tool
// ids and result summaries, so that order and count can be checked on a plain list.
struct Recording final : AgentTurnListener {
    std::vector<std::string> calls;
    void on_text_delta(std::string const& delta) override { calls.push_back("delta:" + delta); }
    void on_text_done(std::string const& text) override { calls.push_back("done_text:" + text); }
    void on_reasoning_delta(std::string const& delta) override { calls.push_back("reasoning:" + delta); }
    void on_tool_executing(std::string const& name, std::string const&) override { calls.push_back("tool:" + name); }
    void on_tool_approval_requested(agent::ToolApprovalRequest const& request) override { calls.push_back("approval:" + request.call_id); }
    void on_tool_result(std::string const& name, std::string const&, std::string const&, bool) override { calls.push_back("result:" + name); }
    void on_done() override { calls.push_back("on_done"); }
    void on_error(std::string const& message) override { calls.push_back("error:" + message); }
};

// The controller's part, played by a host that owns a real consultation.
class MaxConsultationTurnFakeHost final : public MaxConsultationHost {
public:
    // Subscribers see only what is sent after they subscribe, so a turn has to subscribe before it
    // submits its message.
    ipc::Broadcast<MaxConsultationEvent> events { 256 };
    std::shared_ptr<config::RuntimeSettingsSnapshot const> settings;
    // May be null, which stands for no consultation being selected.
    std::shared_ptr<MaxConsultation> selected;

    ipc::BroadcastReceiver<MaxConsultationEvent> subscribe_max_consultation_events() override { return events.subscribe(); }
    boost::asio::awaitable<std::shared_ptr<config::RuntimeSettingsSnapshot const>> runtime_settings() override { co_return settings; }
    boost::asio::awaitable<Result<std::shared_ptr<MaxConsultation>>> selected_max_consultation() override { co_return selected; }
    std::shared_ptr<agent::ApprovalBroker const> max_approval_broker() override { return nullptr; }
};

class MaxConsultationTurn : public agent::vez::VezFixture {
protected:
    // Declared before the provider and the host, so it is destroyed after them and is still there
    // when they are torn down.
    std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    std::shared_ptr<agent::testing::ScriptedProvider> provider = std::make_shared<agent::testing::ScriptedProvider>();
    std::shared_ptr<MaxConsultationTurnFakeHost> host = std::make_shared<MaxConsultationTurnFakeHost>();
    // The Vez-level sibling of the controller's snapshot is rebuilt from its
    // captured inputs: the default lane, whose key this supplies.
    palavo::testing::ScopedEnv lane_key { "LLM_OPENAI_API_KEY", "sk-test-lane" };

    void SetUp() override
    {
        // The controller keeps a smart-level snapshot; the turn raises it to Vez.
        host->settings = std::make_shared<config::RuntimeSettingsSnapshot const>(snapshot(config::FormattingPolicy::Smart));
        agent::vez::MaxConsultationServices services;
        // Each provider the consultation asks for is a thin wrapper around the one shared script,
        // so the test can queue replies beforehand and read the requests afterwards.
        services.provider = [this](config::RuntimeSettingsSnapshot const&) -> Result<std::unique_ptr<agent::AgentProvider>> {
            return std::make_unique<Forwarding>(provider);
        };
        services.account_ids = [](llm::ProviderKind) { return std::optional<std::string>(); };
        services.gateway = [this]() -> Result<agent::ThreadDeliveryGateway> {
            return agent::ThreadDeliveryGateway(TRY(agent::ThreadStore::create_in(temp.path() / "threads")));
        };
        services.options.assets = agent::AgentAssetStore(temp.path() / "assets");
        // The host owns the consultation and the consultation owns this sink, so a shared pointer
        // here would form a cycle and neither would be freed.
        auto weak = std::weak_ptr<MaxConsultationTurnFakeHost>(host);
        auto sink = [weak](std::string const& id, std::string const& turn, agent::AgentUiEvent event) {
            if (auto held = weak.lock()) {
                // Another turn's step first: the driver must drop it.
                held->events.send(MaxConsultationEvent { id, "other-turn", ui::TextDelta { "foreign" } });
                // The real event follows under the turn id it was produced for, which is the id
                // the driver has to match.
                held->events.send(MaxConsultationEvent { id, turn, std::move(event) });
            }
        };
        // All inputs arrive as by-value parameters, which are stored in the coroutine's own frame.
        // Captures would stay in the lambda object, which can be gone while a suspended coroutine
        // still needs them.
        auto made = rt->handle().block_on([](auto snap, auto services, auto sink, auto lease) -> boost::asio::awaitable<std::shared_ptr<MaxConsultation>> {
            co_return MaxConsultation::start_deferred("c_vez", snap, [] { return std::make_shared<agent::ToolRegistry const>(); },
                std::nullopt, sink, lease, std::move(services));
        }(snapshot(), std::move(services), sink, temp.path() / "agent-turn.lock"));
        host->selected = **made;
    }

    // Blocks the test thread until the turn has ended. The outer layers say whether the task
    // itself ran; the returned value is the turn's own answer or refusal. The turn id is fixed,
    // and a null host is allowed.
    PlResult<std::string> turn(std::shared_ptr<MaxConsultationHost> with, std::string thread_id, Recording& listener)
    {
        auto done = rt->handle().block_on(run_max_consultation_turn(std::move(with), "hello", std::move(thread_id), "composer:1:0", {}, listener));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }
};

TEST_F(MaxConsultationTurn, AnswersThroughTheListenerWithOneDone)
{
    // Two model replies are needed for one user message. The consultation uses up "READY" in an
    // exchange of its own first, and the second reply is the answer to "hello".
    provider->script({ e::TextDone { "READY" }, e::ResponseDone { std::nullopt, true } });
    provider->script({ e::TextDelta { "Hi" }, e::TextDone { "Hi there" }, e::ResponseDone { std::nullopt, true } });
    Recording listener;
    auto answer = turn(host, "c_vez", listener);
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, "Hi there");
    EXPECT_EQ(std::ranges::count(listener.calls, "on_done"), 1);
    EXPECT_EQ(listener.calls.back(), "on_done");
    // A foreign delta was sent ahead of each real event, so a count of zero shows that the driver
    // compares turn ids.
    EXPECT_EQ(std::ranges::count(listener.calls, "delta:foreign"), 0);
    EXPECT_NE(std::ranges::find(listener.calls, "done_text:Hi there"), listener.calls.end());
}

// The steps build on each other by damaging the same host further: no host, a wrong id, a closed
// consultation, then none selected. Closing comes late because that consultation is not usable
// afterwards.
TEST_F(MaxConsultationTurn, RefusalsBeforeAnythingIsQueued)
{
    Recording listener;
    auto no_host = turn(nullptr, "c_vez", listener);
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error(), PlError::agent("Vez consultation needs the running app; open it from the menu bar app"));

    auto other = turn(host, "c_old", listener);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), PlError::agent("This Vez consultation is no longer active. Continue the current consultation, or "
                                            "start a new one in Settings → Creator."));

    host->selected->close();
    auto closed = turn(host, "c_vez", listener);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), PlError::agent("Vez consultation is closed"));

    host->selected = nullptr;
    auto none = turn(host, "c_vez", listener);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), PlError::agent("Vez consultation is not selected"));
    // None of the four refusals touched the listener, not even with on_done or on_error; the
    // caller learns of them only from the returned error.
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_TRUE(provider->requests().empty());
}

// The return value tells the driver whether the turn is over. Since Done and Error call nothing
// here, the single on_done seen in the full turn comes from the driver, and forwarding Done as
// well would report it twice.
TEST(MaxConsultationEvents, DoneAndErrorAreTerminalAndCallNothing)
{
    Recording listener;
    EXPECT_FALSE(forward_max_consultation_event(ui::TextDelta { "a" }, listener));
    EXPECT_FALSE(forward_max_consultation_event(ui::ToolResult { "read", "c1", "ok", false }, listener));
    EXPECT_TRUE(forward_max_consultation_event(ui::Done {}, listener));
    EXPECT_TRUE(forward_max_consultation_event(ui::Error { "x" }, listener));
    EXPECT_EQ(listener.calls, (std::vector<std::string> { "delta:a", "result:read" }));
}

} // namespace
} // namespace palavo::bridge
