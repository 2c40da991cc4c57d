// The assistive lane over in-memory services: a scripted agent session, a
// thread store and index, the delivery bus and the turn lease.
#include <palavo/controller/assistive_indicators.h>
#include <palavo/agent/thread_store.h>
#include <palavo/agent_delivery/delivery_bus.h>
#include <palavo/controller/agent_lane_services.h>
#include <palavo/controller/assistive_lane.h>

#include <palavo/runtime/async_runtime.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace palavo::controller {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One scripted turn of the session.
struct Script {
    std::vector<agent::AgentUiEvent> events;
    // Sent back after the events have gone out. With neither an error nor a stop, the turn ends in
    // an "answer" message.
    std::optional<std::string> error;
    // Takes precedence over `error`, because send() looks at it first.
    bool stop_by_user { false };
};

// State common to the test, the services and every session they build. It outlives a single
// session, so scripts and counters carry on when the lane rebuilds its runtime.
struct Shared {
    std::mutex mutex;
    std::vector<Script> scripts;
    // Filled anew by register_turn(). A script with stop_by_user dereferences it unchecked, so a
    // turn must have been registered before send() runs.
    std::optional<runtime::WatchSender<bool>> cancel;
    int sessions_built { 0 };
    int chain_resets { 0 };
};

// Plays one script per send() and keeps a message history as a real session would, so tests can
// see what the lane leaves, restores or rolls back.
class FakeSession final : public LaneSession {
public:
    FakeSession(std::shared_ptr<Shared> shared, std::shared_ptr<agent::AgentUiChannel> events, std::string thread)
        : m_shared(std::move(shared))
        , m_events(std::move(events))
        , m_thread(std::move(thread))
    {
    }
    std::vector<agent::Message> messages() const override { return m_messages; }
    std::optional<std::string> thread_id() const override { return m_thread; }
    // Drops the response id along with the old history, so the session no longer points at an
    // answer from before. restore_after_user_stop() instead puts back both halves of an earlier
    // state.
    void restore_messages(std::vector<agent::Message> messages) override
    {
        m_messages = std::move(messages);
        m_response.reset();
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->chain_resets;
    }
    void bind_execution_thread(std::string thread_id) override { bound = std::move(thread_id); }
    std::optional<std::string> response_snapshot() const override { return m_response; }
    void restore_after_user_stop(std::vector<agent::Message> messages, std::optional<std::string> response) override
    {
        m_messages = std::move(messages);
        m_response = std::move(response);
    }
    asio::awaitable<Result<void>> send(std::string text, agent::StreamOptions) override
    {
        Script script;
        {
            // The lock ends with this block, before the first co_await. Held across a suspension,
            // the mutex could be unlocked on the other worker thread.
            std::lock_guard lock(m_shared->mutex);
            // An empty queue is no error: the default Script sends no events and succeeds.
            if (!m_shared->scripts.empty()) {
                script = std::move(m_shared->scripts.front());
                m_shared->scripts.erase(m_shared->scripts.begin());
            }
        }
        // Recorded before the outcome is known, so a failed or stopped turn leaves a user message
        // without an answer. The tests expecting 2 messages after such a turn rely on the lane
        // taking it out again.
        m_messages.push_back(agent::Message::create(agent::Role::User, { agent::ContentBlock::text(text) }));
        for (auto& event : script.events)
            co_await m_events->async_send(boost::system::error_code {}, std::move(event), asio::use_awaitable);
        if (script.stop_by_user) {
            // Raises the flag that the lane watches, then waits for an hour, so the turn can end
            // promptly only if the lane gives up on this send.
            m_shared->cancel->send(true);
            asio::steady_timer never(co_await asio::this_coro::executor, 1h);
            boost::system::error_code ignored;
            // redirect_error stores a cancelled wait in `ignored` instead of throwing, so the line
            // below is reached in that case too.
            co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_return err("stopped");
        }
        if (script.error)
            co_return err("{}", *script.error);
        m_messages.push_back(agent::Message::create(agent::Role::Assistant, { agent::ContentBlock::text("answer") }));
        // Derived from the history length: the first exchange gives "resp-2", a second one on the
        // same history "resp-4".
        m_response = "resp-" + std::to_string(m_messages.size());
        co_return Result<void> {};
    }

    // The thread the lane last bound this session to. It can differ from m_thread, the name the
    // session was built with.
    std::string bound;

private:
    std::shared_ptr<Shared> m_shared;
    std::shared_ptr<agent::AgentUiChannel> m_events;
    std::string m_thread;
    std::vector<agent::Message> m_messages;
    std::optional<std::string> m_response;
};

// Keeps threads, deliveries and published events in plain containers that tests fill beforehand or
// read after the turn has ended.
class FakeServices final : public AgentLaneServices {
public:
    FakeServices(asio::any_io_executor executor, std::shared_ptr<Shared> shared)
        : m_executor(std::move(executor))
        , m_shared(std::move(shared))
    {
    }
    Result<LaneRuntimeParts> initialize_agent_runtime(config::RuntimeSettingsSnapshot const&) override
    {
        int built = 0;
        {
            std::lock_guard lock(m_shared->mutex);
            // Names follow the build count: the first runtime offers "thread-1", a rebuilt one
            // "thread-2". A test that still sees thread-1 after a rebuild thereby shows that the
            // lane held on to its earlier thread.
            built = ++m_shared->sessions_built;
        }
        auto events = std::make_shared<agent::AgentUiChannel>(m_executor, 256);
        auto thread = "thread-" + std::to_string(built);
        auto session = std::make_shared<FakeSession>(m_shared, events, thread);
        // Points to the newest session, so after a rebuild the tests look at the new one and not
        // at the one it replaced.
        last_session = session;
        return LaneRuntimeParts { session, events, thread, "openai", "gpt-test" };
    }
    Result<void> open_thread_store() override { return {}; }
    Result<std::vector<agent::ThreadSummary>> thread_index() override { return index; }
    Result<std::optional<std::vector<agent::Message>>> load_thread_messages(std::string const& thread_id) override
    {
        auto found = persisted.find(thread_id);
        // A thread that was never delivered gives success with no value, which keeps "no history"
        // apart from a failed load.
        if (found == persisted.end())
            return std::nullopt;
        return found->second;
    }
    // Records the request and also stores its messages, so that a later rebuild can load them
    // through load_thread_messages().
    Result<void> deliver(agent::ThreadDeliveryRequest const& request) override
    {
        deliveries.push_back(request);
        auto& stored = persisted[request.thread_id];
        // The request's messages become the whole stored history. Appending them would repeat
        // earlier exchanges on each delivery.
        stored.clear();
        // Roles and count are kept but each text becomes "stored". A role other than "user" turns
        // into Assistant.
        for (auto const& message : request.messages)
            stored.push_back(agent::Message::create(message.role == "user" ? agent::Role::User : agent::Role::Assistant, { agent::ContentBlock::text("stored") }));
        return {};
    }
    LaneTurn register_turn(std::string const&) override
    {
        // Each turn gets a fresh watch that starts at false, so a stop in one turn does not leak
        // into the next.
        auto [sender, receiver] = runtime::make_watch<bool>(false);
        m_shared->cancel.emplace(std::move(sender));
        // The callback counts finished turns and captures `this`, so the services must outlive any
        // turn they registered.
        return LaneTurn { std::move(receiver), [this] { ++finished; } };
    }
    void publish(std::string const& thread_id, AgentDeliveryEvent event) override { published.emplace_back(thread_id, std::move(event)); }
    // Grants a lease on each call, so no test here meets a busy one.
    Result<std::shared_ptr<void>> acquire_turn_lease() override { return std::make_shared<int>(1); }

    std::vector<agent::ThreadSummary> index;
    std::map<std::string, std::vector<agent::Message>> persisted;
    std::vector<agent::ThreadDeliveryRequest> deliveries;
    std::vector<std::pair<std::string, AgentDeliveryEvent>> published;
    std::shared_ptr<FakeSession> last_session;
    int finished { 0 };

private:
    asio::any_io_executor m_executor;
    std::shared_ptr<Shared> m_shared;
};

// Puts a real lane on a two-worker runtime over the fake services. A test queues one script per
// turn() and then checks the published events, the deliveries and the log.
class LaneTest : public ::testing::Test {
protected:
    LaneTest()
    {
        // Lines captured earlier must not satisfy this test's mentions() checks.
        log->clear();
        runtime_owner = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
        services = std::make_shared<FakeServices>(runtime_owner->handle().executor(), shared);
        // A fixed clock, so that no decision of the lane depends on how long the test takes.
        lane = std::make_unique<AssistiveLane>(services, [] { return from_unix_ms(1'700'000'000'000); });
        // Members are initialised before this body runs, so HOME and PALAVO_DATA_DIR already point
        // at the temporary directory when the settings are loaded.
        snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(*config::load_runtime_snapshot_without_keychain());
        // The digest names the settings generation; giving a later turn another one triggers the
        // rollover.
        snapshot->digest = "gen-1";
    }
    ~LaneTest() override
    {
        // The event channels belong to the runtime's context: they go first.
        lane.reset();
        services.reset();
        runtime_owner->shutdown();
    }

    // Queues the script, runs one turn to its end and passes the fixture's snapshot unless another
    // is given.
    void turn(std::string text, Script script = {}, std::shared_ptr<config::RuntimeSettingsSnapshot> with = nullptr)
    {
        {
            std::lock_guard lock(shared->mutex);
            // Scripts are taken in order, one per send(). A turn that never reached send() would
            // leave its script to the next turn.
            shared->scripts.push_back(std::move(script));
        }
        auto done = runtime_owner->handle().block_on(lane->send_turn(std::move(text), with ? with : snapshot, agent::StreamOptions {}));
        // Scripted failures and stops pass this check too: the lane reports them as events and not
        // as a failed send_turn(). A failing ASSERT leaves only turn(), and the calling test goes
        // on.
        ASSERT_TRUE(done && *done);
    }

    // Declared ahead of the two variables below, which read its path while being constructed. They
    // are also destroyed before it, so the environment is restored while the directory still
    // exists.
    palavo::testing::TempDir dir;
    palavo::testing::ScopedEnv home { "HOME", dir.path().string() };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", dir.path().string() };
    std::shared_ptr<palavo::testing::LogCapture> log = palavo::testing::log_capture("debug");
    std::unique_ptr<runtime::Runtime> runtime_owner;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<FakeServices> services;
    std::unique_ptr<AssistiveLane> lane;
    std::shared_ptr<config::RuntimeSettingsSnapshot> snapshot;
};

TEST_F(LaneTest, ATurnStreamsItsEventsAndIsPersistedAsAssistive)
{
    // "hello" has five characters, hence user_chars=5 below.
    turn("hello", Script { { agent::agent_ui_event::TextDelta { "hi" }, agent::agent_ui_event::Done {} } });
    EXPECT_TRUE(log->mentions("kind=fresh_thread"));
    EXPECT_TRUE(log->mentions("w10a_turn_started thread_id=thread-1 user_chars=5"));
    EXPECT_TRUE(log->mentions("w10a_turn_done thread_id=thread-1"));
    // TurnStarted comes from the lane itself, the other two from the script.
    ASSERT_EQ(services->published.size(), 3u);
    EXPECT_EQ(services->published[0].second, AgentDeliveryEvent(lane_event::TurnStarted { "thread-1", "hello" }));
    EXPECT_EQ(services->published[1].second, AgentDeliveryEvent(lane_event::TextDelta { "hi" }));
    EXPECT_EQ(services->published[2].second, AgentDeliveryEvent(lane_event::Done {}));
    ASSERT_EQ(services->deliveries.size(), 1u);
    auto const& delivered = services->deliveries[0];
    EXPECT_EQ(delivered.thread_id, "thread-1");
    EXPECT_EQ(delivered.mode, "assistive");
    EXPECT_EQ(delivered.tags, (std::vector<std::string> { "agent", "overlay" }));
    EXPECT_EQ(delivered.provider, "openai");
    // The user's text and the session's "answer".
    EXPECT_EQ(delivered.messages.size(), 2u);
    EXPECT_EQ(delivered.source, agent::ThreadDeliverySource::VoiceAssistive);
    EXPECT_EQ(services->last_session->bound, "thread-1");
    EXPECT_EQ(services->finished, 1);
    // This flag is asked through a free function and not through the lane, so it must be down
    // again once the turn has ended.
    EXPECT_FALSE(is_agent_send_in_flight());
}

TEST_F(LaneTest, TransientFailuresKeepTheSessionAndHardOnesRehydrateTheSameThread)
{
    turn("first");
    turn("second", Script { .error = "gateway status 503" });
    EXPECT_TRUE(log->mentions("kind=soft_degrade"));
    EXPECT_EQ(services->last_session->messages().size(), 2u); // the first exchange, kept
    {
        // Still one build: the soft failure must not have replaced the session.
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(shared->sessions_built, 1);
    }
    // Searches all published events, since the error's position among them is not what matters
    // here. The lane puts its own prefix before the session's text.
    bool reported = false;
    for (auto const& [thread, event] : services->published)
        if (auto const* error = std::get_if<lane_event::Error>(&event))
            reported = reported || error->message == "AgentSession send failed: gateway status 503";
    EXPECT_TRUE(reported);

    // Unlike the 503, this error costs the session its place, and the fourth turn has to run on a
    // rebuilt one.
    turn("third", Script { .error = "401 unauthorized" });
    EXPECT_TRUE(log->mentions("kind=hard_degrade"));
    turn("fourth");
    EXPECT_TRUE(log->mentions("kind=rehydrated"));
    EXPECT_TRUE(log->mentions("Agent runtime rebuilt onto durable thread with persisted history kind=rehydrated thread_id=thread-1"));
    EXPECT_EQ(services->deliveries.back().thread_id, "thread-1");
    // The rebuilt session was created as "thread-2", so finding thread-1 here means that the lane
    // bound it to the old thread.
    EXPECT_EQ(services->last_session->bound, "thread-1");
}

TEST_F(LaneTest, ANewSettingsGenerationRollsTheThreadOver)
{
    turn("first");
    auto next = std::make_shared<config::RuntimeSettingsSnapshot>(*snapshot);
    // Only the digest differs from the first snapshot, which is enough to make the lane rebuild.
    next->digest = "gen-2";
    turn("second", {}, next);
    EXPECT_TRUE(log->mentions("kind=settings_generation_rollover"));
    // Two messages loaded from the stored first exchange plus the two of this turn. The thread id
    // stays thread-1, so the rollover renews the session and not the conversation.
    EXPECT_EQ(services->last_session->messages().size(), 4u);
    EXPECT_EQ(services->deliveries.back().thread_id, "thread-1");
}

TEST_F(LaneTest, AConsultationThreadIsNeverTheTargetAndAFreshTargetIsLatched)
{
    turn("first");
    agent::ThreadSummary consultation;
    consultation.id = "vez-7";
    // The mode in the thread index is what marks this thread as a consultation; the lane has to
    // look it up there before following the target.
    consultation.mode = "max";
    services->index = { consultation };
    lane->set_assistive_target_thread(std::optional<std::string>("vez-7"));
    turn("second");
    EXPECT_TRUE(log->mentions("assistive_retarget_refused reason=max_consultation target=vez-7"));
    // The refused target leaves the turn on the current thread.
    EXPECT_EQ(services->deliveries.back().thread_id, "thread-1");

    // An empty id asks for a fresh thread, shown as <fresh> in the log.
    lane->set_assistive_target_thread(std::optional<std::string>());
    turn("third");
    EXPECT_TRUE(log->mentions("Assistive lane retargeted to UI-selected thread old=thread-1 new=<fresh>"));
    // Thread names count builds, so "thread-2" also shows that the refused retarget built no
    // session.
    EXPECT_EQ(services->deliveries.back().thread_id, "thread-2");
    // The outer optional tells that a target was set, the inner one holds its id. The empty
    // request has been replaced by the new thread's id, so a following turn can stay there instead
    // of opening another.
    EXPECT_EQ(lane->assistive_target_thread(), std::optional<std::optional<std::string>>(std::optional<std::string>("thread-2")));
}

TEST_F(LaneTest, AStoppedTurnPersistsNothingAndRestoresTheHistory)
{
    turn("first");
    // Taken before the stopped turn, so the comparison does not depend on how many deliveries a
    // normal turn makes.
    auto const persisted = services->deliveries.size();
    // The partial "par" goes out before the stop, so the lane has already shown text when it has
    // to discard the turn.
    turn("second", Script { .events = { agent::agent_ui_event::TextDelta { "par" } }, .stop_by_user = true });
    EXPECT_EQ(services->deliveries.size(), persisted);
    // The session held three messages when it was stopped; the unanswered "second" has to be gone
    // again.
    EXPECT_EQ(services->last_session->messages().size(), 2u);
    EXPECT_TRUE(log->mentions("Voice-assistive Agent turn cancelled; skipping persistence"));
    // Cancelled has to be the last event, with no Done or Error after it.
    EXPECT_EQ(services->published.back().second, AgentDeliveryEvent(lane_event::Cancelled { "thread-1" }));
}

TEST(LaneVocabulary, ToolNamesTransientErrorsAndApprovals)
{
    // The parts of an mcp name are split at the double underscore: server `files`, tool
    // `read_file`, shown tool first. When both read the same, as in mcp__git__git, the name
    // appears once, and without a tool part the server stands alone.
    EXPECT_EQ(friendly_tool_name("mcp__files__read_file"), "Read File · Files");
    EXPECT_EQ(friendly_tool_name("mcp__git__git"), "Git");
    EXPECT_EQ(friendly_tool_name("mcp__solo"), "Solo");
    EXPECT_EQ(friendly_tool_name("brave_web_search"), "Web search");
    EXPECT_EQ(friendly_tool_name("take_screenshot"), "Screenshot");
    // Hyphens and underscores both separate words.
    EXPECT_EQ(friendly_tool_name("list-open_tabs"), "List Open Tabs");
    // Nothing but separators would leave an empty label, so the input comes back unchanged.
    EXPECT_EQ(prettify_identifier("__"), "__");

    // The decision rests on the message text alone, so each of these has to be recognised without
    // a status code beside it.
    for (auto text : { "Request timed out", "HTTP 429 Too Many Requests", "unexpected EOF", "Connection Reset by peer" })
        EXPECT_TRUE(agent_send_error_is_transient(text)) << text;
    // Neither is cured by sending again, and the lane treats such errors as hard.
    for (auto text : { "401 unauthorized", "invalid request" })
        EXPECT_FALSE(agent_send_error_is_transient(text)) << text;

    // A voice turn cannot answer an approval request, so the conversion yields an error that names
    // the tool and call and tells the user where to allow it.
    agent::ToolApprovalRequest request;
    request.tool = "write_file";
    request.call_id = "call-1";
    auto converted = agent_ui_event_to_delivery(agent::agent_ui_event::ToolApprovalRequested { request });
    EXPECT_EQ(std::get<lane_event::Error>(converted).message,
        "Tool approval is unavailable for voice turn write_file (call-1) — allow it in Settings → Permissions to use it hands-free");

    // Every other session event reaches the bus with its fields in place.
    namespace ui = agent::agent_ui_event;
    std::pair<agent::AgentUiEvent, AgentDeliveryEvent> const cases[] = {
        { ui::TextDelta { "hi" }, lane_event::TextDelta { "hi" } },
        { ui::TextDone { "hi there" }, lane_event::TextDone { "hi there" } },
        { ui::ReasoningDelta { "hm" }, lane_event::ReasoningDelta { "hm" } },
        { ui::ToolExecuting { "read_clipboard", "call-2" }, lane_event::ToolExecuting { "read_clipboard", "call-2" } },
        { ui::ToolResult { "read_clipboard", "call-2", "3 lines", true }, lane_event::ToolResult { "read_clipboard", "call-2", "3 lines", true } },
        { ui::Done {}, lane_event::Done {} },
        { ui::Error { "quota" }, lane_event::Error { "quota" } },
    };
    for (auto const& [event, delivered] : cases)
        EXPECT_EQ(agent_ui_event_to_delivery(event), delivered) << agent::debug_name(event);
}

// Uses the process-wide services in place of the fakes: published lane events must come out of the
// delivery bus as its own event types, in order.
TEST(ProcessLaneServices, TurnEventsReachTheDeliveryBusAndAMissingThreadHasNoHistory)
{
    palavo::testing::TempDir dir;
    // Both variables are set before the services exist, so whatever they open by these paths lies
    // in the temporary directory.
    palavo::testing::ScopedEnv home { "HOME", dir.path().string() };
    palavo::testing::ScopedEnv data { "PALAVO_DATA_DIR", (dir.path() / "data").string() };
    auto owner = std::move(*runtime::Runtime::build({ .worker_threads = 1 }));
    auto services = make_process_agent_lane_services(owner->handle());
    // Subscribed ahead of the first publish, so that all three events reach this receiver.
    auto receiver = agent_delivery::subscribe_agent_delivery();
    services->publish("t-1", lane_event::TurnStarted { "t-1", "hello" });
    services->publish("t-1", lane_event::ToolResult { "read_clipboard", "call-1", "3 lines", false });
    services->publish("t-1", lane_event::Cancelled { "t-1" });
    std::vector<agent_delivery::AgentDeliveryEvent> got;
    // Drains without waiting, so it relies on publish() having queued each event by the time it
    // returns.
    for (auto next = receiver.try_recv(); next.has_value(); next = receiver.try_recv())
        got.push_back(*next.value);
    EXPECT_EQ(got, (std::vector<agent_delivery::AgentDeliveryEvent> { agent_delivery::event::TurnStarted { "t-1", "hello" },
                       agent_delivery::event::ToolResult { "read_clipboard", "call-1", "3 lines", false },
                       agent_delivery::event::Cancelled { "t-1" } }));

    // A freshly generated id has the right form but no stored thread. The load must succeed and
    // hold no value, as opposed to failing.
    auto missing = services->load_thread_messages(agent::ThreadStore::generate_id());
    ASSERT_TRUE(missing) << missing.error().to_string();
    EXPECT_FALSE(*missing);
    auto turn = services->register_turn("t-1");
    // A newly registered turn starts out uncancelled.
    EXPECT_FALSE(turn.cancelled.borrow());
    // Ends the turn by hand, since no lane runs here to do it.
    turn.finish();
    owner->shutdown();
}

} // namespace
} // namespace palavo::controller
