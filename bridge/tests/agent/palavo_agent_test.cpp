/*
 * Drives an agent built with create against a loopback HTTP server that plays queued event
 * streams, then checks four things: the listener calls, the returned text, the saved thread and
 * the request bodies. The service callbacks read the fixture's fields when they are called, so a
 * test steers a later turn by changing a field first. A reply has to be queued before the turn
 * that consumes it. Turns that run to their end block the test thread through run; a test that
 * must act in mid-turn spawns the work and waits for a sign of progress. The last test needs no
 * agent and checks record conversion alone.
 */
#include "agent/palavo_agent.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/agent/thread.h>
#include <palavo/testing/http_server.h>
#include <palavo/testing/log_capture.h>

#include "../../../app/agent/vez/tests/vez_fixture.h"

namespace palavo::bridge {
namespace {

using nlohmann::json;
using palavo::testing::Reply;

// --- an Anthropic Messages stream ---

std::string sse(std::vector<json> const& events)
{
    // An event is one data line closed by a blank line, which is what separates server-sent
    // events. dump() without an indent writes no raw line breaks, so one event cannot split into
    // two.
    std::string out;
    for (auto const& event : events)
        out += fmt::format("data: {}\n\n", event.dump());
    return out;
}
// nlohmann turns a braced list into an object when each element is a pair starting with a string;
// any other shape becomes an array.
json message_start(std::string id) { return { { "type", "message_start" }, { "message", { { "id", id } } } }; }
json text_delta(std::string text)
{
    // The answer stream sends these for block 0 without a content_block_start, so those turns rely
    // on the client accepting deltas for a block that was not announced.
    return { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", text } } } };
}
// The reason decides how the turn goes on: "end_turn" closes an answer, "tool_use" asks for the
// tool to be run.
json stop(std::string reason) { return { { "type", "message_delta" }, { "delta", { { "stop_reason", reason } } } }; }
// The outer braces matter: with a single pair of braces this would be an array of two strings, not
// an object.
json const message_stop = { { "type", "message_stop" } };

// Each string becomes its own delta event, so { "Hel", "lo" } should reach the listener as two
// deltas. The events still travel as one body chunk. An empty list gives a well-formed stream with
// no text.
Reply answer(std::vector<std::string> deltas)
{
    std::vector<json> events { message_start("msg_1") };
    for (auto& delta : deltas)
        events.push_back(text_delta(delta));
    events.push_back(stop("end_turn"));
    events.push_back(message_stop);
    return Reply::sse({ sse(events) });
}

// Streams a single tool call whose input arrives as a JSON fragment. The fragment "{}" is already
// a whole object and fits a tool that takes no properties. The name has to match a tool in the
// registry for the turn to reach its approval.
Reply tool_call(std::string call_id, std::string tool)
{
    return Reply::sse({ sse({ message_start("msg_t"),
        { { "type", "content_block_start" }, { "index", 0 },
            { "content_block", { { "type", "tool_use" }, { "id", call_id }, { "name", tool } } } },
        { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "input_json_delta" }, { "partial_json", "{}" } } } },
        { { "type", "content_block_stop" }, { "index", 0 } }, stop("tool_use"), message_stop }) });
}

// What the shell would see, one line per call.
class PalavoAgentRecording final : public AgentTurnListener {
public:
    // Calls may come from a runtime thread while the test thread reads, so the overrides all go
    // through add and its lock.
    void on_text_delta(std::string const& delta) override { add("delta:" + delta); }
    void on_text_done(std::string const& text) override { add("text_done:" + text); }
    void on_reasoning_delta(std::string const& delta) override { add("reasoning:" + delta); }
    void on_tool_executing(std::string const& name, std::string const&) override { add("executing:" + name); }
    void on_tool_approval_requested(agent::ToolApprovalRequest const& request) override
    {
        // The server label is taken from the converted record, so the entry also covers that
        // conversion: the native tool "hold" gives "approval:hold:native".
        add("approval:" + request.tool + ":" + PlToolApprovalRequest::from(request).server);
    }
    void on_tool_result(std::string const& name, std::string const&, std::string const&, bool is_error) override
    {
        // fmt prints the flag as a word, so a failed call of "hold" reads "result:hold:true".
        add(fmt::format("result:{}:{}", name, is_error));
    }
    void on_done() override { add("done"); }
    void on_error(std::string const& message) override { add("error:" + message); }

    // Returns a copy made under the lock, so a test can compare it while more calls arrive.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Searches the whole record and checks it before sleeping, so a call that came earlier counts
    // too. Returns false if nothing with the prefix shows up within 20 seconds, which turns a
    // stuck turn into a failed assertion.
    bool wait_for(std::string const& prefix)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::ranges::any_of(m_calls, [&](auto const& call) { return call.starts_with(prefix); });
        });
    }

private:
    void add(std::string call)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        // Wakes the waiter on every call; its predicate decides whether this was the awaited one.
        m_changed.notify_all();
    }
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

// An editor that answers any tool with fixed text. It starts inactive, which ends a turn at once,
// so a test that wants a real editor turn has to set active first. The flag is a plain bool, so
// set it before the turn starts.
class Editor final : public DocumentToolHost {
public:
    bool active { false };
    bool is_active() override { return active; }
    std::expected<std::string, PlError> execute(std::string const&, std::string const&) override { return "text"; }
};

// A host with an approval broker and an event channel but no consultation and no settings: both
// lookups yield null. That is enough for the approval tests, which use only the broker.
class VezHost final : public MaxConsultationHost {
public:
    ipc::Broadcast<MaxConsultationEvent> events { 16 };
    // A fresh broker by default, so a request begun here is not begun on the agent's own broker.
    // One test replaces it with a copy of the shared one.
    std::shared_ptr<agent::ApprovalBroker> broker = std::make_shared<agent::ApprovalBroker>();
    ipc::BroadcastReceiver<MaxConsultationEvent> subscribe_max_consultation_events() override { return events.subscribe(); }
    boost::asio::awaitable<std::shared_ptr<config::RuntimeSettingsSnapshot const>> runtime_settings() override { co_return nullptr; }
    boost::asio::awaitable<Result<std::shared_ptr<agent::vez::MaxConsultation>>> selected_max_consultation() override
    {
        co_return nullptr;
    }
    std::shared_ptr<agent::ApprovalBroker const> max_approval_broker() override { return broker; }
};

// Reads in binary mode, so a comparison is byte for byte. A file that cannot be opened reads as
// empty, so a comparison means something only once the file exists.
std::string file_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class PalavoAgentTurns : public agent::vez::VezFixture {
protected:
    palavo::testing::LoopbackHttpServer server;
    // The workers let a spawned turn go on while the test thread waits outside the runtime.
    std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    // The same snapshot object the agent is given, so tests can compare stored values with it.
    std::shared_ptr<config::RuntimeSettingsSnapshot const> settings;
    // Atomic because load_settings may run on a runtime thread while the test thread sets it.
    std::atomic<bool> reload_fails { false };
    // Read again on each thread_store call, so a test can point the agent elsewhere before its
    // first turn.
    std::filesystem::path threads_dir;
    // Null unless a test sets it; a Vez turn is then refused because it needs the app.
    std::shared_ptr<MaxConsultationHost> host;
    // Guards reports, which the report callback may extend from a runtime thread.
    std::mutex report_mutex;
    std::vector<std::string> reports;
    // Declared last so that it is destroyed first: its callbacks hold this and read the fields
    // above.
    std::shared_ptr<PalavoAgent> agent;

    void SetUp() override
    {
        // Installed before the agent starts the product's logging.
        palavo::testing::log_capture("info");
        // Only the endpoint is changed; the model stays the fixture's "claude-test", which the
        // first test expects in the saved thread. The change has to come before the snapshot is
        // frozen behind a pointer to const.
        auto snap = snapshot(config::FormattingPolicy::Smart);
        snap.assistive_lane.provider.endpoint = server.url("/v1/messages");
        settings = std::make_shared<config::RuntimeSettingsSnapshot const>(std::move(snap));
        threads_dir = temp.path() / "threads";

        PalavoAgentServices services;
        // Hands out the prepared snapshot until reload_fails is set, then an error, so one agent
        // can see a good load followed by a bad one.
        services.load_settings = [this]() -> Result<AgentSnapshot> {
            if (reload_fails)
                return err("settings file unreadable");
            return settings;
        };
        services.thread_store = [this] { return agent::ThreadStore::create_in(threads_dir); };
        services.reply_registry = []() -> Result<agent::ToolRegistry> {
            // One tool the user must approve.
            agent::ToolRegistry registry;
            // Answers at once, so the only thing that can hold up a turn using this tool is its
            // approval.
            agent::ToolHandler handler = [](nlohmann::json) -> boost::asio::awaitable<Result<std::vector<agent::ToolResultContent>>> {
                co_return std::vector<agent::ToolResultContent> { agent::tool_result::Text { "held" } };
            };
            // A failed registration leaves the lambda as its error result. The schema takes an
            // object without properties, which the "{}" input of tool_call satisfies.
            TRY(registry.register_native({ "hold", "Holds.", R"({"type":"object","properties":{}})" }, handler,
                agent::ToolRisk::Mutating));
            // Sets Ask by the origin and name of the tool, so the tests do not lean on the default
            // for a mutating tool.
            registry.set_thread_override("native:hold", agent::PermissionLevel::Ask);
            return registry;
        };
        // Captures this and not the pointer, because host is still null here and tests fill it in
        // later.
        services.max_host = [this] { return host; };
        agent::providers::ProviderServices provider;
        provider.client = llm::client::HttpClient::create({});
        provider.assets = std::make_shared<agent::AgentAssetStore const>(temp.path() / "assets");
        services.provider_services = provider;
        services.report = [this](std::string_view line) {
            // The view is copied into a string under the lock, so the line need not outlive the
            // callback.
            std::lock_guard lock(report_mutex);
            reports.emplace_back(line);
        };
        // Built once server, settings and folder are in place. reload_fails is still false, so the
        // agent starts with good settings, which the reload test depends on.
        agent = *PalavoAgent::create(std::move(services));
    }

    // Blocks the test thread until the coroutine ends. The value sits under two layers of result
    // from the runtime, and both must hold before it is taken out. An error inside T itself, such
    // as a refused turn, passes through for the test to judge.
    template<typename T>
    T run(boost::asio::awaitable<T> body)
    {
        auto done = rt->handle().block_on(std::move(body));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }

    // The turn is over when this returns, so the recorded calls, the requests and the thread file
    // can be read straight away.
    PlResult<std::string> reply(std::string text, std::string thread, std::shared_ptr<PalavoAgentRecording> listener)
    {
        return run(agent->stream_reply(std::move(text), std::move(thread), std::move(listener)));
    }

    // The index counts requests from zero over the whole test. at() throws when fewer arrived,
    // which fails the test instead of reading past the end.
    nlohmann::json request_body(std::size_t index) { return nlohmann::json::parse(server.requests().at(index).body); }
};

TEST_F(PalavoAgentTurns, ReplyStreamsInOrderSavesTheThreadAndTheNextTurnCarriesIt)
{
    server.enqueue(answer({ "Hel", "lo" }));
    server.enqueue(answer({ "Again" }));
    auto first = std::make_shared<PalavoAgentRecording>();
    auto text = reply("first question", "t_one", first);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "Hello");
    EXPECT_EQ(first->calls(), (std::vector<std::string> { "delta:Hel", "delta:lo", "text_done:Hello", "done" }));

    // Opens a new store on the same folder, so this reads what reached the disk and not what the
    // agent holds in memory.
    auto stored = agent::ThreadStore::create_in(threads_dir)->load_thread("t_one");
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->mode, "assistive");
    EXPECT_EQ(stored->tags, (std::vector<std::string> { "agent", "overlay" }));
    EXPECT_EQ(stored->provider, settings->assistive_lane.provider.provider.as_string());
    EXPECT_EQ(stored->model, "claude-test");
    // One user message and one assistant message.
    ASSERT_EQ(stored->messages.size(), 2u);

    auto second = reply("second question", "t_one", std::make_shared<PalavoAgentRecording>());
    ASSERT_TRUE(second) << second.error().display();
    // Request 1 is the second turn. It carries three messages: the first question, the answer
    // "Hello" and the new question. The answer to it makes the fourth, which the last check finds
    // on disk.
    auto messages = request_body(1).at("messages");
    ASSERT_EQ(messages.size(), 3u) << messages.dump();
    EXPECT_NE(messages[0].dump().find("first question"), std::string::npos);
    EXPECT_NE(messages[1].dump().find("Hello"), std::string::npos);
    EXPECT_EQ(messages[1].at("role"), "assistant");
    EXPECT_EQ(agent::ThreadStore::create_in(threads_dir)->load_thread("t_one")->messages.size(), 4u);
}

TEST_F(PalavoAgentTurns, AnAnswerWithoutTextReturnsTheEmptyText)
{
    server.enqueue(answer({}));
    auto listener = std::make_shared<PalavoAgentRecording>();
    auto text = reply("anything?", "t_quiet", listener);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "");
    // Without text there is no text_done either, only the closing call.
    EXPECT_EQ(listener->calls(), std::vector<std::string> { "done" });
}

TEST_F(PalavoAgentTurns, CancelDuringAPendingApprovalDeniesItAndLeavesTheThreadAsItWas)
{
    // A complete first turn gives the thread a saved file, the baseline for the comparison after
    // the cancel.
    server.enqueue(answer({ "Saved" }));
    ASSERT_TRUE(reply("keep this", "t_cancel", std::make_shared<PalavoAgentRecording>()));
    auto path = *agent::ThreadStore::create_in(threads_dir)->thread_path("t_cancel");
    auto before = file_bytes(path);

    // Just the tool call is queued, with no reply for a follow-up request: the cancelled turn has
    // to end at the approval.
    server.enqueue(tool_call("call_1", "hold"));
    auto listener = std::make_shared<PalavoAgentRecording>();
    // Spawned and not run, because the turn stays at its approval and the test thread must be free
    // to cancel it.
    auto task = rt->handle().spawn(agent->stream_reply("do it", "t_cancel", listener));
    ASSERT_TRUE(task);
    // Waits until the approval is asked for. A cancel sent earlier could end the turn before it
    // reached the tool and would test another path.
    ASSERT_TRUE(listener->wait_for("approval:hold:native"));
    EXPECT_TRUE(agent->cancel_turn("t_cancel"));
    auto done = task->join_blocking();
    // The first check is the join, the second the turn's own result, which has to be the cancel
    // error.
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error(), PlError::agent("Turn cancelled"));
    EXPECT_TRUE(agent->pending_tool_approvals("t_cancel").empty());
    // Neither "do it" nor the tool call may be left in the file.
    EXPECT_EQ(file_bytes(path), before);
    // The cancelled turn has also left the turn table, which is why the second cancel finds
    // nothing.
    EXPECT_EQ(agent->turns().turn_count("t_cancel"), 0u);
    // Nothing runs now: a harmless no-op.
    EXPECT_FALSE(agent->cancel_turn("t_cancel"));
}

TEST_F(PalavoAgentTurns, AttachmentRefusalsSendNothing)
{
    auto png = temp.path() / "ok.png";
    // Eight signature bytes and seven filler bytes make the 15. The temporary stream closes at the
    // end of the statement, so the file is complete before a turn reads it.
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n-image-", 15);
    struct Case {
        std::vector<PlAttachment> attachments;
        // A document turn with this provider; none: a reply on the lane.
        std::optional<PlDocumentProvider> provider;
        std::string error;
    };
    // Only the two known wires read images.
    PlDocumentProvider text_only { "openai", server.url("/v1/responses"), "gpt-test", "" };
    // One more than the limit of 16. The same path is repeated, so the limit counts entries and
    // not distinct files.
    std::vector<PlAttachment> seventeen(17, PlAttachment { png.string() });
    std::string const too_many = "Too many images (17). Attach at most 16 per message.";
    // The second case breaks two rules, too many images and a model that cannot read them, and
    // expects the count message, so the count is checked first. The last case names only the two
    // refused files, without their folders, and leaves out the good PNG.
    std::vector<Case> cases {
        { seventeen, std::nullopt, too_many },
        { seventeen, text_only, too_many },
        { { { png.string() } }, text_only,
            "The selected model can't read images. Switch to a vision-capable model in Settings, or remove the attachment "
            "before sending." },
        { { { "/tmp/a.txt" }, { "/tmp/b.heic" }, { png.string() } }, std::nullopt,
            "Couldn't attach a.txt, b.heic: image must be PNG, JPEG, GIF, WebP, BMP, or TIFF and 8 MB or smaller." },
    };
    auto editor = std::make_shared<Editor>();
    // Active, so that the document cases get past the editor check and fail on their attachments.
    editor->active = true;
    for (auto const& c : cases) {
        auto listener = std::make_shared<PalavoAgentRecording>();
        auto text = c.provider
            ? run(agent->stream_document_with_attachments("look", "t_images", c.attachments, editor, c.provider, listener))
            : run(agent->stream_reply_with_attachments("look", "t_images", c.attachments, listener));
        ASSERT_FALSE(text) << c.error;
        EXPECT_EQ(text.error(), PlError::agent(c.error)) << text.error().display();
        // A refusal comes back as the result alone; the listener hears nothing, not even an error.
        EXPECT_TRUE(listener->calls().empty());
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PalavoAgentTurns, AnAttachedImageTravelsWithTheTurn)
{
    auto png = temp.path() / "ok.png";
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n-image-", 15);
    server.enqueue(answer({ "A picture" }));
    auto text = run(agent->stream_reply_with_attachments("what is it?", "t_image", { { png.string() } }, std::make_shared<PalavoAgentRecording>()));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "A picture");
    auto content = request_body(0).at("messages").at(0).at("content");
    // The quotes are part of the search, so it finds the exact JSON string and not the start of a
    // media type such as "image/png".
    EXPECT_NE(content.dump().find("\"image\""), std::string::npos) << content.dump();
}

TEST_F(PalavoAgentTurns, AnInactiveEditorEndsTheTurnBeforeAnyRequest)
{
    auto editor = std::make_shared<Editor>();
    // Both editor scopes have to stop here. No reply is queued, and the request count confirms
    // that none was needed.
    for (auto scope : { TurnScope::Document, TurnScope::Workspace }) {
        auto text = run(agent->run_stream(scope, DocumentAgentContext { std::nullopt, editor }, "edit", "t_doc", {},
            std::make_shared<PalavoAgentRecording>()));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), PlError::agent("Document turn cancelled"));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PalavoAgentTurns, EditorTurnsUseTheirPromptToolsAndProvider)
{
    auto editor = std::make_shared<Editor>();
    editor->active = true;
    server.enqueue(answer({ "Edited" }));
    auto text = run(agent->stream_document("fix typos", "t_doc", editor, std::nullopt, std::make_shared<PalavoAgentRecording>()));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "Edited");
    auto body = request_body(0);
    // Searches the dumped value, so the check holds whether the prompt is sent as a string or as a
    // list of blocks.
    EXPECT_EQ(body.at("system").dump().find("Nettlebook's document agent") != std::string::npos, true) << body.dump();
    // Gathered in a set, so the order in which the tools are sent does not matter.
    std::set<std::string> tools;
    for (auto const& tool : body.at("tools"))
        tools.insert(tool.at("name").get<std::string>());
    EXPECT_EQ(tools, (std::set<std::string> { "document_read", "document_search", "document_replace" }));

    // The editor's own provider: its wire and model name the thread.
    server.enqueue(answer({ "Found" }));
    // The fields are wire, URL, model and key. Each is checked further down: the model in the
    // request, the key in its header, and wire and model in the saved thread.
    PlDocumentProvider own { "anthropic-messages", server.url("/v1/messages"), "claude-editor", "sk-editor" };
    text = run(agent->stream_workspace("find it", "t_ws", editor, own, std::make_shared<PalavoAgentRecording>()));
    ASSERT_TRUE(text) << text.error().display();
    body = request_body(1);
    EXPECT_EQ(body.at("model"), "claude-editor");
    // A workspace turn offers six tools, twice the three of a document turn.
    EXPECT_EQ(body.at("tools").size(), 6u);
    EXPECT_EQ(server.requests().at(1).header("x-api-key"), std::optional<std::string>("sk-editor"));
    auto stored = agent::ThreadStore::create_in(threads_dir)->load_thread("t_ws");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->provider, "anthropic-messages");
    EXPECT_EQ(stored->model, "claude-editor");
}

// The mode saved in the thread decides the route: "max" sends the turn to the consultation even
// though it came in through the plain reply call. With host still null there is no app to serve
// it, so the turn ends in an error and not in a request to the lane.
TEST_F(PalavoAgentTurns, AVezThreadGoesToTheConsultationWhichNeedsTheApp)
{
    auto store = *agent::ThreadStore::create_in(threads_dir);
    agent::Thread thread;
    thread.id = "t_vez";
    thread.mode = "max";
    ASSERT_TRUE(store.save_thread(thread));
    auto text = reply("hello", "t_vez", std::make_shared<PalavoAgentRecording>());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), PlError::agent("Vez consultation needs the running app; open it from the menu bar app"));
    EXPECT_EQ(server.request_count(), 0u);
    // Vez turns are not ours to cancel.
    EXPECT_FALSE(agent->cancel_turn("t_vez"));
}

// The request is begun on the host's broker and not on the agent's, so both listing and resolving
// have to look beyond the agent's own one.
TEST_F(PalavoAgentTurns, ApprovalsAskTheHandleThenTheVezBroker)
{
    auto vez = std::make_shared<VezHost>();
    host = vez;
    agent::ToolApprovalRequest request;
    request.call_id = "call_v";
    request.session_id = "s_v";
    request.thread_id = "t_vez";
    request.tool = "mcp__files__write";
    request.origin = agent::ToolOrigin::mcp("files", "write");
    request.risk = agent::ToolRisk::Destructive;
    auto waiting = rt->handle().spawn(vez->broker->begin(request));
    ASSERT_TRUE(waiting);
    // Polls for at most 20000 rounds of a millisecond or a little more. If the request does not
    // appear, the size check below fails.
    for (int i = 0; i < 20000 && vez->broker->pending_for_thread("t_vez").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto pending = agent->pending_tool_approvals("t_vez");
    ASSERT_EQ(pending.size(), 1u);
    // Taken from the MCP origin, not cut out of the tool name.
    EXPECT_EQ(pending[0].server, "files");
    EXPECT_EQ(pending[0].risk, "destructive");
    // An unknown call id is turned down and leaves the real request pending, which the next line
    // then resolves.
    EXPECT_FALSE(agent->resolve_tool_approval("s_v", "t_vez", "call_unknown", true, false));
    EXPECT_TRUE(agent->resolve_tool_approval("s_v", "t_vez", "call_v", true, false));
    auto approved = waiting->join_blocking();
    ASSERT_TRUE(approved);
    // The first flag given to resolve_tool_approval is the answer the waiter receives.
    EXPECT_TRUE(*approved);
}

TEST_F(PalavoAgentTurns, TypedChatAndVezShareTheProcessBroker)
{
    // The product's Vez slot holds the process broker too.
    auto vez = std::make_shared<VezHost>();
    // A copy of the shared broker, expected to see the same requests. The agent and the host
    // therefore both lead to one list.
    vez->broker = std::make_shared<agent::ApprovalBroker>(agent::ApprovalBroker::shared());
    host = vez;
    EXPECT_TRUE(agent->broker() == agent::ApprovalBroker::shared());
    agent::ToolApprovalRequest request;
    request.call_id = "call_s";
    request.session_id = "s_shared";
    request.thread_id = "t_shared";
    request.tool = "write_file";
    // Registered at once, where the shell's approval listener is subscribed.
    auto before = agent::ApprovalBroker::shared().changes();
    // Neither awaited nor spawned: the change counter must already have moved by exactly one when
    // begin returns. The awaitable is kept in a variable until the end of the test.
    auto wait = agent::ApprovalBroker::shared().begin(request);
    EXPECT_EQ(agent::ApprovalBroker::shared().changes(), before + 1);
    auto pending = agent->pending_tool_approvals("t_shared");
    ASSERT_EQ(pending.size(), 1u) << "listed once, not once per surface";
    EXPECT_TRUE(agent->resolve_tool_approval("s_shared", "t_shared", "call_s", false, false));
    EXPECT_TRUE(agent->pending_tool_approvals("t_shared").empty());
    EXPECT_TRUE(vez->broker->pending_for_thread("t_shared").empty());
}

// The return value of cancel_turn speaks of turns only. It is false here because none runs, yet
// the thread's pending request is still answered with a denial, so its waiter finishes instead of
// hanging.
TEST_F(PalavoAgentTurns, CancelWithNoTurnStillDeniesTheThreadsApprovals)
{
    agent::ToolApprovalRequest request;
    request.call_id = "call_h";
    request.session_id = "s_h";
    request.thread_id = "t_idle";
    request.tool = "hold";
    auto waiting = rt->handle().spawn(agent->broker().begin(request));
    ASSERT_TRUE(waiting);
    for (int i = 0; i < 20000 && agent->pending_tool_approvals("t_idle").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(agent->pending_tool_approvals("t_idle").size(), 1u);
    EXPECT_FALSE(agent->cancel_turn("t_idle"));
    auto answer = waiting->join_blocking();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(agent->pending_tool_approvals("t_idle").empty());
}

TEST_F(PalavoAgentTurns, AFailedReloadServesTheConstructionTimeSettings)
{
    auto& log = *palavo::testing::log_capture("info");
    // Set after SetUp, so the agent already holds settings it loaded successfully and can fall
    // back on them.
    reload_fails = true;
    server.enqueue(answer({ "Still here" }));
    auto text = reply("hi", "t_reload", std::make_shared<PalavoAgentRecording>());
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "Still here");
    // A lower bound only, so a turn may reload more than once.
    EXPECT_GE(log.count("runtime settings reload failed; serving construction-time seal: settings file unreadable"), 1u);
    EXPECT_TRUE(agent->availability().available);
}

TEST_F(PalavoAgentTurns, AThreadsFolderThatIsAFileStillAnswers)
{
    // The path names a regular file, so no folder of threads can be opened there. The answer has
    // to come back all the same, and the failure goes to the report callback.
    threads_dir = temp.path() / "not-a-folder";
    std::ofstream(threads_dir) << "x";
    server.enqueue(answer({ "Answered" }));
    auto text = reply("hi", "t_file", std::make_shared<PalavoAgentRecording>());
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, "Answered");
    std::lock_guard lock(report_mutex);
    ASSERT_EQ(reports.size(), 1u);
    // Only the start and the closing line break are fixed; the text between them is the storage
    // error.
    EXPECT_TRUE(reports[0].starts_with("Failed to deliver agent thread (best-effort): ")) << reports[0];
    EXPECT_TRUE(reports[0].ends_with("\n"));
}

TEST(PalavoAgentRecords, ApprovalRequestCopiesEveryFieldAndNamesItsServer)
{
    // Filled by position, so a new or moved field has to be followed in both initialisers. The
    // fifth and sixth differ in form: origin and risk are typed here and become the strings
    // "native" and "process_control" in the converted record.
    agent::ToolApprovalRequest request { "c", "s", "t", "shell", agent::ToolOrigin::native(), agent::ToolRisk::ProcessControl,
        "runs ls", "ls", "/w", { "/w/a" }, "{}" };
    auto converted = PlToolApprovalRequest::from(request);
    EXPECT_EQ(converted, (PlToolApprovalRequest { "c", "s", "t", "shell", "native", "process_control", "runs ls", "ls", "/w",
                             { "/w/a" }, "{}" }));
    // Lowering to bytes and lifting back must give an equal record; a field left out on either
    // side would show up here.
    auto bytes = lower_bytes(converted);
    auto back = lift_bytes<PlToolApprovalRequest>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, converted);
    PlDocumentProvider provider { "anthropic-messages", "https://api.example.com", "m", "" };
    auto lifted = lift_bytes<std::optional<PlDocumentProvider>>(lower_bytes(std::optional(provider)));
    ASSERT_TRUE(lifted);
    EXPECT_EQ(*lifted, std::optional(provider));
}

} // namespace
} // namespace palavo::bridge
