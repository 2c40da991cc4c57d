/*
 * Checks the consultation runtime's central promise, that a turn once begun is never sent to the
 * provider a second time, across normal use, refusals, failures and killed processes. A turn goes
 * through admission, a journal write, an optional hold, the provider and delivery to the thread
 * store, and the tests compare journal, stored thread and provider requests after each outcome. A
 * turn withdrawn before it ran leaves no record and may come again, whereas a completed or
 * abandoned one is refused from then on, also by a later owner. Cases that kill or cripple the
 * process run in a forked child, and the parent then plays the next owner over the same files.
 */
#include <palavo/agent/consultation_runtime.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <palavo/agent/testing/loopback_responses_provider.h>
#include <palavo/agent/testing/silent_provider.h>
#include <palavo/testing/http_server.h>

#include <palavo/agent/thread_delivery.h>

#include "consultation_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace palavo::agent {
namespace {

namespace ev = agent_event;
namespace ui = agent_ui_event;
using testing::events_of;
using testing::typed_turn;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Consultation : testing::ConsultationFixture, ::testing::Test { };

// Searches from the newest message back and looks only at the first block of each, so a user
// message that opens with something other than text, such as a tool result, is passed over. Gives
// an empty string when nothing matches.
std::string last_user_text(std::vector<Message> const& history)
{
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->role == Role::User && !it->content.empty())
            if (auto const* text = it->content.front().as<content_block::Text>())
                return text->text;
    }
    return {};
}

TEST_F(Consultation, TurnIsAnsweredStoredAndNeverAdmittedTwice)
{
    auto runtime = start().value();
    // The reply has to be scripted before ask(), because ask() drives the io_context until the
    // turn is finished.
    provider->script(events_of(ev::TextDelta { "ready" }, ev::TextDone { "ready" }, ev::ResponseDone { "r1", true }));
    auto answer = ask(runtime, typed_turn("t1", "hello"));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->turn_id, "t1");
    EXPECT_EQ(answer->text, "ready");
    EXPECT_EQ(answer->receipt.thread_id, "c_1");
    EXPECT_TRUE(answer->receipt.created);
    EXPECT_EQ(provider->requests().at(0).options.model, "m-1");

    auto thread = store.load_thread_raw("c_1").value();
    // The mode matters beyond display: a start refuses a stored history of another mode, so a
    // thread saved differently here could not be continued.
    EXPECT_EQ(thread.mode, "max");
    EXPECT_EQ(thread.tags, (std::vector<std::string> { "agent", "max-consultation" }));
    EXPECT_EQ(thread.provider, "scripted");
    EXPECT_EQ(thread.messages.size(), 2u);
    EXPECT_EQ(state().completed, std::vector<std::string> { "t1" });
    EXPECT_TRUE(state().queued.empty());

    // Progress reached the sink with the ids; the one Done is the owner's, last.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(std::get<0>(shown.front()), "c_1");
    EXPECT_EQ(std::get<1>(shown.front()), "t1");
    EXPECT_TRUE(std::holds_alternative<ui::Done>(std::get<2>(shown.back())));
    EXPECT_EQ(std::ranges::count_if(shown, [](auto const& e) { return std::holds_alternative<ui::Done>(std::get<2>(e)); }), 1);

    EXPECT_EQ(runtime.enqueue(typed_turn("t1", "hello")).error().message(), "turn already admitted; refusing replay");
    // The first owner has to be closed before the second start, since a consultation has one owner
    // at a time.
    ASSERT_TRUE(run(runtime.close_if_idle()));

    // A restarted owner still refuses it, and continues the history.
    auto again = start().value();
    // The new runtime never saw t1, so the refusal can come only from what was stored.
    EXPECT_EQ(again.enqueue(typed_turn("t1", "hello")).error().message(), "turn already admitted; refusing replay");
    provider->script(events_of(ev::TextDone { "two" }, ev::ResponseDone { "r2", true }));
    ASSERT_TRUE(ask(again, typed_turn("t2", "next")));
    EXPECT_EQ(provider->requests().size(), 2u);
    // Each turn adds the user's message and the reply: two from t1 and two from t2, so the second
    // owner appended to the history instead of starting anew.
    EXPECT_EQ(store.load_thread_raw("c_1").value().messages.size(), 4u);
}

TEST_F(Consultation, AdmissionRefusesBeforeJournaling)
{
    auto runtime = start().value();
    struct Case {
        char const* name;
        std::function<void(ConsultationTurn&)> change;
        char const* error;
    };
    // Every case starts from a valid turn and spoils one field, so the message shows which check
    // refused it. Whitespace alone counts as blank.
    Case const cases[] = {
        { "not Vez", [](auto& t) { t.policy = config::FormattingPolicy::Smart; }, "consultation tools require Vez" },
        { "blank id", [](auto& t) { t.turn_id = " \t"; }, "turn identity is required" },
        { "blank text", [](auto& t) { t.text = "  \n"; }, "empty consultation turn" },
    };
    for (auto const& c : cases) {
        auto turn = typed_turn("t1", "hello");
        c.change(turn);
        auto refused = runtime.enqueue(std::move(turn));
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message(), c.error) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(state_path())) << "nothing was journaled";
    EXPECT_EQ(runtime.pending(), 0u);

    // Blank text with an image is a turn; the image reaches the provider.
    auto turn = typed_turn("t2", "");
    // An image makes up for the empty text. The message that is sent has two blocks, with the
    // image second.
    turn.images.push_back({ { 1, 2, 3 }, "image/png" });
    provider->script(events_of(ev::TextDone { "seen" }, ev::ResponseDone { "r", true }));
    auto answer = ask(runtime, std::move(turn));
    ASSERT_TRUE(answer) << answer.error().to_string();
    auto const sent = provider->requests().at(0).history.back();
    ASSERT_EQ(sent.content.size(), 2u);
    EXPECT_EQ(sent.content[1], ContentBlock::image({ 1, 2, 3 }, "image/png"));
}

TEST_F(Consultation, OptionsAreJournaledInKeyOrder)
{
    auto runtime = start().value();
    // The sender is kept in a variable for the whole test; dropping it would withdraw the turn.
    auto [authorize, authorization] = make_oneshot<ConsultationAuthorization>(io.get_executor());
    auto turn = typed_turn("t1", "hello");
    turn.max_tokens = 64;
    turn.temperature = 0.5f;
    auto answer = runtime.enqueue_recorded(std::move(turn), std::string(R"({"g":1})"), std::move(authorization));
    ASSERT_TRUE(answer);
    // The journal is read without ever running the io_context, which shows that the entry is
    // written within enqueue_recorded, before the owner acts.
    auto const queued = state().queued;
    ASSERT_EQ(queued.size(), 1u);
    // Unset values are written out as null or false and not left out. The temperature 0.5 is exact
    // in binary, so going from float to text adds no stray digits.
    EXPECT_EQ(queued[0].options, R"({"max_tokens":64,"model":"m-1","reset_chain":false,"system_prompt":null,"temperature":0.5})");
    EXPECT_EQ(queued[0].group, R"({"g":1})");
    EXPECT_EQ(queued[0].provider_name, "scripted");
}

TEST_F(Consultation, HeldTurnBlocksCloseUntilWithdrawn)
{
    auto runtime = start().value();
    auto [authorize, authorization] = make_oneshot<ConsultationAuthorization>(io.get_executor());
    // Without group provenance the turn is still held: it is the authorization receiver that makes
    // it wait, not the group text.
    auto held = runtime.enqueue_recorded(typed_turn("g1", "held"), std::nullopt, std::move(authorization)).value();
    settle();
    EXPECT_EQ(runtime.pending(), 1u);
    // A held turn counts as pending work, so an owner cannot close and leave the holder without an
    // answer.
    EXPECT_EQ(run(runtime.close_if_idle()).error().message(), "consultation has pending work");

    // Assigning an empty sender destroys the old one unsent, which the owner takes as a
    // withdrawal.
    authorize = {};
    auto withdrawn = answer(std::move(held));
    ASSERT_FALSE(withdrawn);
    EXPECT_EQ(withdrawn.error().message(), "consultation candidate rejected before execution");
    EXPECT_EQ(state(), AdmissionState {}) << "a withdrawn turn leaves no trace";
    EXPECT_TRUE(provider->requests().empty());

    // Still working, and the same id may be prepared again.
    provider->script(events_of(ev::TextDone { "ok" }, ev::ResponseDone { "r", true }));
    ASSERT_TRUE(ask(runtime, typed_turn("g1", "held")));

    // Copies are handles to one owner: closing through the copy closes the consultation for the
    // original too, for both a second close and a new turn.
    auto clone = runtime;
    ASSERT_TRUE(run(clone.close_if_idle()));
    EXPECT_EQ(run(runtime.close_if_idle()).error().message(), "consultation already closing or closed");
    EXPECT_EQ(runtime.enqueue(typed_turn("t9", "late")).error().message(), "consultation is closing or closed");
    // Gives the closed owner a chance to run to its end, so that its lock is free for the start
    // below.
    settle();
    ASSERT_TRUE(start()) << "the closed owner released its lock";
}

TEST_F(Consultation, OneOwnerPerConsultation)
{
    auto first = start().value();
    auto second = start();
    ASSERT_FALSE(second);
    // Only the fixed beginning is compared; what follows the colon is left open.
    EXPECT_THAT(second.error().message(), StartsWith("consultation already owned or lock unavailable: "));
    // The refused second start must not disturb the first owner, which still accepts turns.
    EXPECT_TRUE(first.enqueue(typed_turn("t1", "x")));

    auto events = std::make_shared<AgentUiChannel>(io.get_executor(), 4);
    AgentSession used(provider, registry, events);
    // A session that already has messages is refused, because the history has to be read after the
    // lease is taken; otherwise it could be out of date by then. The id c_2 has no owner, so the
    // lock cannot be the cause.
    used.restore_messages({ Message::create(Role::User, { ContentBlock::text("old") }) });
    auto refused = ConsultationRuntime::start(io.get_executor(), "c_2", std::move(used), events, gateway, {}, options);
    EXPECT_EQ(refused.error().message(), "consultation history must be loaded under its lease");
    EXPECT_EQ(start("  ").error().message(), "consultation identity is required");
}

// Histories a start must refuse, written as a "max" thread.
TEST_F(Consultation, LoadedHistoryMustPairToolCalls)
{
    auto user = [](std::vector<ContentBlock> content) { return Message::create(Role::User, std::move(content)); };
    auto assistant = [](std::vector<ContentBlock> content) { return Message::create(Role::Assistant, std::move(content)); };
    auto text = [](std::string t) { return ContentBlock::text(std::move(t)); };
    auto use = [](std::string id) { return ContentBlock::tool_use(std::move(id), "lookup", "{}"); };
    auto result = [](std::string id, std::vector<ContentBlock> content = {}) {
        return ContentBlock::tool_result(std::move(id), std::move(content), false);
    };
    struct Case {
        std::vector<Message> history;
        char const* error;
    };
    // Each history breaks one rule of pairing, and the last one keeps them all: every call sits in
    // an assistant message and is answered in the next user message, which holds nothing but
    // results. An id may not return even after its call was answered, as the third "a" case from
    // the end of the refusals shows with use, result, use.
    std::vector<Case> const cases = {
        { { user({ text("q") }), assistant({ use("a") }) }, "Completed consultation has unresolved tool calls" },
        { { user({ text("q") }), assistant({ use("a") }), assistant({ result("a") }) }, "Consultation tool result has the wrong role" },
        { { user({ text("q") }), assistant({ use("a") }), user({ result("a"), text("x") }) },
            "Consultation tool results are mixed with unrelated content" },
        { { user({ text("q") }), assistant({ use("a") }), user({ result("b") }) },
            "Consultation tool result has no unmatched prior invocation" },
        { { user({ text("q") }), assistant({ use("a") }), user({ text("more") }) },
            "Consultation continues before prior tool results are complete" },
        { { user({ use("a") }) }, "Consultation tool invocation has the wrong role" },
        { { assistant({ use("a") }), user({ result("a") }), assistant({ use("a") }) }, "Consultation reuses a tool invocation identity" },
        { { assistant({ use("a") }), user({ result("a", { ContentBlock::tool_use("n", "x", "{}") }) }) },
            "Consultation tool payload contains nested control blocks" },
        { { user({ text("q") }), assistant({ use("a") }), user({ result("a", { text("ok") }) }), assistant({ text("done") }) }, nullptr },
    };
    int n = 0;
    for (auto const& c : cases) {
        // A new id per case gives each history its own thread and lock, so no case meets what an
        // earlier one left.
        auto id = fmt::format("c_{}", ++n);
        ThreadDeliveryRequest request;
        request.thread_id = id;
        for (auto const& message : c.history)
            request.messages.push_back(ThreadMessage::from_message(message));
        // Stored with the accepted mode, so that the mode check cannot refuse the history before
        // the tool checks see it.
        request.mode = "max";
        ASSERT_TRUE(gateway.deliver(request));
        auto started = start(id);
        if (c.error) {
            ASSERT_FALSE(started) << c.error;
            EXPECT_EQ(started.error().message(), c.error);
        } else {
            EXPECT_TRUE(started) << started.error().to_string();
        }
    }

    // Another mode, or completed turns without their thread.
    ThreadDeliveryRequest voice;
    voice.thread_id = "c_voice";
    voice.mode = "voice";
    ASSERT_TRUE(gateway.deliver(voice));
    EXPECT_EQ(start("c_voice").error().message(), "Consultation history identity or mode mismatch");
    AdmissionState completed;
    // A journal that names a completed turn while no thread exists is a contradiction: starting
    // with an empty history would silently forget that turn, so the start is refused.
    completed.completed = { "t1" };
    ASSERT_TRUE(persist_json(state_path("c_gone"), admission_state_to_text(completed)));
    EXPECT_EQ(start("c_gone").error().message(), "Completed consultation history is missing");
}

TEST_F(Consultation, ProviderPreparation)
{
    // Has to be set before start(), which copies the options. The short limit keeps the wait for
    // the silent provider below to about 20 ms.
    options.preparation_limit = std::chrono::milliseconds(20);
    auto runtime = start().value();
    auto vez = std::make_shared<testing::ScriptedProvider>("vez");
    AdmittedConsultationProvider admitted { "vez", vez, { .model = "big" } };

    // The session's own provider keeps its chain.
    provider->set_chain_id("chain-1");
    provider->script(events_of(ev::TextDone { "READY" }, ev::ResponseDone { "r", true }));
    EXPECT_EQ(run(runtime.prepare_provider({ "scripted", provider, {} })).value(), ConsultationPreparation::StoredChain);

    // A preparation must end in plain text; one that asks for a tool is refused. The provider does
    // not count as prepared after that, so the next call sends a new request.
    vez->script(events_of(ev::ToolCallReady { "c", "lookup", "{}" }, ev::ResponseDone { "r", true }));
    EXPECT_EQ(run(runtime.prepare_provider(admitted)).error().message(),
        "Vez startup provider did not produce a clean tool-free response");

    // A new provider starts without a chain.
    vez->set_chain_id("stale");
    vez->script(events_of(ev::TextDone { "READY" }, ev::ResponseDone { "r", true }));
    EXPECT_EQ(run(runtime.prepare_provider(admitted)).value(), ConsultationPreparation::ReplayOnly);
    EXPECT_EQ(run(runtime.prepare_provider(admitted)).value(), ConsultationPreparation::ReplayOnly);
    auto const requests = vez->requests();
    // One request for the refused preparation and one for the good one; the repeated call was
    // answered without asking the provider.
    ASSERT_EQ(requests.size(), 2u) << "the same provider is prepared once";
    EXPECT_TRUE(requests[1].tools.empty());
    EXPECT_EQ(requests[1].options.model, "big");
    EXPECT_EQ(requests[1].options.instructions, std::string(consultation_startup_prompt));
    EXPECT_EQ(last_user_text(requests[1].history),
        R"({"related_threads":null,"startup":"Context preparation only. Await the next real user instruction."})");

    auto silent = std::make_shared<testing::SilentProvider>();
    auto timed_out = run(runtime.prepare_provider({ "silent", silent, {} }));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "Vez startup provider preparation timed out");
    // A preparation that times out is not tried again.
    EXPECT_EQ(silent->requests, 1);

    // A turn carrying its provider prepares it first, then runs through it.
    vez->script(events_of(ev::TextDone { "READY" }, ev::ResponseDone { "r", true }));
    vez->script(events_of(ev::TextDone { "answer" }, ev::ResponseDone { "r", true }));
    auto turn = typed_turn("t1", "hello");
    turn.admitted_provider = admitted;
    auto answer = ask(runtime, std::move(turn));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->text, "answer");
    // Two requests from before, plus one preparation and one turn. Vez was thus prepared again
    // after the attempt with the silent provider.
    EXPECT_EQ(vez->requests().size(), 4u);
    EXPECT_EQ(runtime.pending(), 0u);
}

TEST_F(Consultation, HeldInstallerLeaseDiscardsTheTurn)
{
    auto runtime = start().value();
    // The same lock file that the runtime takes for a turn. flock belongs to the open file and not
    // to the process, so this second open conflicts even though both sides live in one process.
    UniqueFd installer(::open(options.turn_lease_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(installer.valid());
    ASSERT_EQ(::flock(installer.get(), LOCK_EX | LOCK_NB), 0);

    auto refused = ask(runtime, typed_turn("t1", "hello"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().to_string(), HasSubstr("agent turn lease refused"));
    // The lease is refused before anything is sent, so the turn is taken out of the journal
    // instead of being marked abandoned, and the same id succeeds below once the lock is free.
    EXPECT_EQ(state(), AdmissionState {});
    EXPECT_TRUE(provider->requests().empty());

    // Closing the only descriptor of this open file releases its lock.
    installer.reset();
    provider->script(events_of(ev::TextDone { "ok" }, ev::ResponseDone { "r", true }));
    EXPECT_TRUE(ask(runtime, typed_turn("t1", "hello")));
}

TEST_F(Consultation, FailedTurnIsAbandonedNotRetried)
{
    auto runtime = start().value();
    provider->script(events_of(ev::TextDone { "one" }, ev::ResponseDone { "r", true }));
    // Gives the consultation a stored thread, the one whose note is read after the failure.
    ASSERT_TRUE(ask(runtime, typed_turn("t0", "first")));
    provider->fail_start("upstream broke");
    auto failed = ask(runtime, typed_turn("t1", "second"));
    ASSERT_FALSE(failed);
    // Once the provider has been asked, a failure is final: the id moves to the abandoned list and
    // is refused like a completed one, and a note keeps the instruction's text for the history.
    EXPECT_EQ(state().abandoned, std::vector<std::string> { "t1" });
    EXPECT_TRUE(std::holds_alternative<ui::Error>(std::get<2>(shown.back())));
    auto thread = store.load_thread_raw("c_1").value();
    ASSERT_EQ(thread.notes.size(), 1u);
    EXPECT_EQ(thread.notes[0].text, "An earlier Vez instruction was interrupted before it finished and was not repeated: \"second\"");
    EXPECT_EQ(runtime.enqueue(typed_turn("t1", "second")).error().message(), "turn already admitted; refusing replay");
}

// The process dies at a point of a turn; the next owner abandons that turn
// and the one queued behind it, notes both, and never sends them again.
TEST_F(Consultation, CrashAtEveryPointIsNeverReplayed)
{
    ConsultationFaultPoint const points[]
        = { ConsultationFaultPoint::AfterBegin, ConsultationFaultPoint::AfterSend, ConsultationFaultPoint::AfterDelivery,
              ConsultationFaultPoint::BeforeComplete };
    int n = 0;
    for (auto point : points) {
        auto id = fmt::format("c_{}", ++n);
        // The child exits with a different number for each step that goes wrong, so the status
        // tells where it stopped: 3 for the warm-up, 4 for the close, 5 when the fault point was
        // never reached.
        int status = palavo::testing::run_in_child([&] {
            auto runtime = start(id).value();
            provider->script(events_of(ev::TextDone { "zero" }, ev::ResponseDone { "r", true }));
            if (!ask(runtime, typed_turn("t0", "warm up")))
                return 3;
            options.fault_point = [point](ConsultationFaultPoint at) {
                if (at == point)
                    ::raise(SIGKILL);
            };
            // The options are copied at start: a second owner carries the hook.
            auto closed = run(runtime.close_if_idle());
            if (!closed)
                return 4;
            // Lets the first owner end and give up its lock before the same process starts the
            // second one.
            settle();
            auto armed = start(id).value();
            provider->script(events_of(ev::TextDone { "one" }, ev::ResponseDone { "r", true }));
            auto first = armed.enqueue(typed_turn("t1", "deploy the staging server")).value();
            // Both turns are admitted before the io_context runs again, so t2 is already journaled
            // behind t1 when the kill comes.
            auto second = armed.enqueue(typed_turn("t2", "then tell me")).value();
            auto reply = answer(std::move(first));
            return 5;
        });
        EXPECT_EQ(status, 128 + SIGKILL) << int(point);

        // The child worked on its own copy of the provider, so its requests do not show here; the
        // count holds only what the parent sent in earlier rounds.
        auto before = provider->requests().size();
        auto runtime = start(id).value();
        // Read straight after start(), without running the io_context: recovery is finished by the
        // time start() returns.
        auto const after = state(id);
        // Only t1, which had begun, is listed as abandoned, even when it died after its delivery.
        // The waiting t2 leaves the queue and appears only in the notes.
        EXPECT_EQ(after.abandoned, std::vector<std::string> { "t1" }) << int(point);
        EXPECT_TRUE(after.queued.empty());
        EXPECT_FALSE(after.pending);
        auto thread = store.load_thread_raw(id).value();
        std::vector<std::string> notes;
        for (auto const& note : thread.notes)
            notes.push_back(note.text);
        EXPECT_EQ(notes,
            (std::vector<std::string> {
                "An earlier Vez instruction was interrupted before it finished and was not repeated: \"deploy the staging server\"",
                "An earlier Vez instruction was interrupted before it finished and was not repeated: \"then tell me\"" }))
            << int(point);

        provider->script(events_of(ev::TextDone { "fresh" }, ev::ResponseDone { "r", true }));
        ASSERT_TRUE(ask(runtime, typed_turn("t3", "something new")));
        auto const requests = provider->requests();
        // The one new request is t3; a replay of t1 or t2 would raise the count further.
        ASSERT_EQ(requests.size(), before + 1) << "nothing was replayed";
        EXPECT_EQ(last_user_text(requests.back().history), "something new");
        EXPECT_EQ(runtime.enqueue(typed_turn("t1", "deploy the staging server")).error().message(),
            "turn already admitted; refusing replay");
    }
}


// The text of the newest input item of a Responses request body.
std::string last_input_text(std::string const& body)
{
    // With exceptions turned off a malformed body gives a discarded value, so it shows up as an
    // empty string in the list of texts and not as a throw in the middle of the test.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.contains("input") || value["input"].empty())
        return {};
    auto const& item = value["input"].back();
    if (!item.contains("content") || item["content"].empty())
        return {};
    // Takes the last content block of the last input item, and an empty string if that block has
    // no text.
    return item["content"].back().value("text", "");
}

// Over real HTTP: the server sees a turn killed after its send once, and
// never again after the restart.
TEST_F(Consultation, LoopbackServerNeverSeesAnInterruptedTurnTwice)
{
    // Served from after the fork: the child starts a whole runtime, which a
    // child forked while the server's thread ran could not.
    palavo::testing::LoopbackHttpServer server(palavo::testing::LoopbackHttpServer::Options { .deferred = true });
    // Answers every request alike, so the tests tell turns apart by the recorded request bodies
    // and not by the replies.
    server.set_handler([](palavo::testing::RecordedRequest const&) {
        return palavo::testing::Reply::sse({
            "data: {\"type\":\"response.output_text.delta\",\"delta\":\"done\"}\n\n",
            "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":\"completed\"}}\n\n",
            "data: [DONE]\n\n",
        });
    });
    // Taken before the server is started, as both the child and the parent need the same address.
    auto url = server.url("/v1/responses");
    auto loopback = [&] {
        return std::make_shared<testing::LoopbackResponsesProvider>(llm::client::HttpClient::create({}), url);
    };
    // Everything before the kill happens in the child, which makes its own HTTP client.
    int status = palavo::testing::run_in_child([&] {
        // Set in the child's memory only; the parent makes its own provider and client after the
        // child is gone.
        session_provider = loopback();
        {
            auto runtime = start().value();
            auto answer = ask(runtime, typed_turn("t0", "warm up"));
            if (!answer || answer->text != "done")
                return 3;
            if (!run(runtime.close_if_idle()))
                return 4;
            settle();
        }
        // Installed after the warm-up turn and before the second start, since the hook is copied
        // at start; set earlier it would have killed the child during the warm-up.
        options.fault_point = [](ConsultationFaultPoint at) {
            if (at == ConsultationFaultPoint::AfterSend)
                ::raise(SIGKILL);
        };
        auto runtime = start().value();
        auto reply = ask(runtime, typed_turn("t1", "deploy the staging server"));
        return 5;
    },
        [&] { server.start(); });
    // Fatal on purpose: with any other status the child was not interrupted where intended and the
    // checks that follow would mean nothing.
    ASSERT_EQ(status, 128 + SIGKILL);

    session_provider = loopback();
    auto runtime = start().value();
    EXPECT_EQ(state().abandoned, std::vector<std::string> { "t1" });
    ASSERT_TRUE(ask(runtime, typed_turn("t2", "something new")));
    std::vector<std::string> asked;
    for (auto const& request : server.requests())
        asked.push_back(last_input_text(request.body));
    // The killed turn appears exactly once, which proves both halves: it did reach the server, and
    // the restarted owner did not send it again.
    EXPECT_EQ(asked, (std::vector<std::string> { "warm up", "deploy the staging server", "something new" }));
}

// A journal write that fails leaves the turn out and the consultation in
// recovery: nothing is admitted until a new consultation is selected.
TEST_F(Consultation, FailedJournalWriteRefusesEveryLaterTurn)
{
    // Done in a child because the lowered hard limit and the ignored signal would otherwise stay
    // with the test process and spoil later tests.
    int status = palavo::testing::run_in_child([&] {
        auto runtime = start().value();
        // By default, writing past the file size limit ends the process with this signal. Ignored,
        // the write fails with an error that the runtime can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Both limits are 64 bytes, while the turn's text alone has 200, so its journal entry
        // cannot fit. They are set after start(), which leaves the start itself unaffected.
        rlimit limit { 64, 64 };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto failed = runtime.enqueue(typed_turn("t1", std::string(200, 'x')));
        if (failed)
            return 3;
        EXPECT_THAT(failed.error().to_string(), HasSubstr("consultation journal write uncertain"));
        EXPECT_EQ(runtime.pending(), 0u);
        // A short turn is refused as well, and with the recovery message: after a write of unknown
        // outcome the runtime stops admitting altogether.
        auto later = runtime.enqueue(typed_turn("t2", "x"));
        if (later)
            return 4;
        EXPECT_EQ(later.error().message(), "consultation requires recovery");
        // Failed expectations in the child are not seen by the parent's test, so they are passed
        // on as exit status 1.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(state_path())) << "no half state was left";
}

} // namespace
} // namespace palavo::agent
