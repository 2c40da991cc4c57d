/*
 * Checks how the turns of one take are linked and kept in order. The chain remembers completed
 * turns, either by response id or as pairs of text, and building a request reads them back;
 * next_turn lets one turn run at a time. The first two tests inspect request bodies. The last two
 * let coroutines on one io_context write marks into a vector; run() is called from a single
 * thread, so the marks need no lock and their order is the order of execution.
 */
#include "lane_fixture.h"

#include <palavo/ai_formatting/take_chain.h>
#include <palavo/state/conversation_state.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace palavo::llm {
namespace {

TEST(TakeChain, SecondTurnChainsOnTheFirstResponse)
{
    LaneFixture fixture;
    fixture.server.enqueue(Reply::sse({ sse_text_reply("First turn.", "resp_1") }));
    fixture.server.enqueue(Reply::sse({ sse_text_reply("Second turn.", "resp_2") }));
    auto snapshot = fixture.snapshot();
    auto chain = TakeFormatterChain::create();
    for (std::string text : { "first dictated turn", "second dictated turn" }) {
        // The turn reference handed in by next_turn goes into the request, which ties the
        // formatting call to this chain. The lambda captures by reference, which holds because
        // run() finishes the turn before the loop body ends.
        auto job = [&](TakeChainRef turn) -> asio::awaitable<AiFormatResult> {
            FormatRequest request { text, snapshot, std::nullopt, nullptr, nullptr, nullptr, {}, false, turn, fixture.services };
            co_return co_await format_text_with_status_for_policy(request);
        };
        auto result = run(chain->next_turn(job));
        EXPECT_EQ(result.status, FormattingStatus::Applied);
    }
    auto requests = fixture.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto first = nlohmann::json::parse(requests[0].body);
    auto second = nlohmann::json::parse(requests[1].body);
    EXPECT_TRUE(first.contains("instructions"));
    EXPECT_FALSE(first.contains("previous_response_id"));
    // The first turn has nothing to refer to, so the prompt travels as instructions and the input
    // holds the dictated words alone.
    EXPECT_EQ(first["input"].size(), 1u);
    // The second turn names resp_1 in place of repeating the first one, and the prompt moves from
    // instructions into a developer message at the head of the input.
    EXPECT_EQ(second["previous_response_id"], "resp_1");
    EXPECT_FALSE(second.contains("instructions"));
    EXPECT_EQ(second["input"][0]["role"], "developer");
    EXPECT_EQ(second["input"][0]["content"][0]["text"], "Correct the punctuation of the dictated text.");
    EXPECT_EQ(chain->state().previous_response_id, "resp_2");
    EXPECT_FALSE(state::get_previous_response_id_for_mode(state::AiMode::Formatting)); // the take kept its ids to itself
}

TEST(TakeChain, IdlessTurnsReplayTheLastEightPairs)
{
    auto chain = TakeFormatterChain::create();
    // Nine turns are stored, one more than a request replays, so the oldest has to fall out.
    for (int i = 1; i <= 9; ++i)
        remember_completed_turn(AiMode::Formatting, fmt::format("u{}", i), fmt::format("o{}", i), i == 5 ? std::optional<std::string>("") : std::nullopt, chain);
    auto request = responses_chain_request("u10", "Fix.", AiMode::Formatting, "m", true, false, std::nullopt, chain);
    auto body = nlohmann::json::parse(request.to_json());
    // Eight pairs give 16 entries and the new words make 17. The pair u1 and o1 is gone, so index
    // 0 is u2, index 1 is its answer o2 and index 16 is u10.
    ASSERT_EQ(body["input"].size(), 17u);
    EXPECT_EQ(body["input"][0]["content"][0]["text"], "u2");
    EXPECT_EQ(body["input"][1]["role"], "assistant");
    EXPECT_EQ(body["input"][1]["content"][0]["type"], "output_text");
    EXPECT_EQ(body["input"][16]["content"][0]["text"], "u10");
    EXPECT_EQ(body["instructions"], "Fix.");
    EXPECT_FALSE(body.contains("previous_response_id"));
    // Key order of the body.
    EXPECT_TRUE(request.to_json().starts_with(R"({"model":"m","input":[)"));
    // The text itself is compared because nlohmann::json sorts its keys when parsing and would
    // hide the order.
    EXPECT_TRUE(request.to_json().ends_with(R"("instructions":"Fix.","store":true,"stream":true})"));

    // Assistive never uses the take chain; an unchained request keeps nothing of the stored id.
    state::set_response_id_for_mode(AiMode::Assistive, "resp_a");
    // The chain passed here still holds replayable pairs; an input of two entries shows that none
    // of them were added.
    auto assistive = nlohmann::json::parse(responses_chain_request("q", "Answer.", AiMode::Assistive, "m", false, false, std::nullopt, chain).to_json());
    EXPECT_EQ(assistive["previous_response_id"], "resp_a");
    EXPECT_EQ(assistive["input"].size(), 2u);
    // resp_a is still stored at this point, so its absence follows from the arguments of this
    // request and not from a cleared state.
    auto unchained = nlohmann::json::parse(responses_chain_request("q", "Answer.", AiMode::Assistive, "m", true, true, std::string("low"), nullptr).to_json());
    EXPECT_FALSE(unchained.contains("previous_response_id"));
    EXPECT_FALSE(unchained.contains("temperature"));
    EXPECT_EQ(unchained["store"], false);
    EXPECT_EQ(unchained["reasoning"]["effort"], "low");
    state::reset_conversation_for_mode(AiMode::Assistive);
}

TEST(TakeChain, TurnsOfOneTakeRunOneAfterAnother)
{
    auto chain = TakeFormatterChain::create();
    std::vector<std::string> order;
    asio::io_context io;
    auto job = [&](std::string name, std::chrono::milliseconds hold) -> asio::awaitable<void> {
        // The name and the hold time are copied into the turn, while order is shared by reference.
        // The turn object is a local of the job coroutine, which awaits it and so keeps it alive
        // until it ends.
        auto turn = [&, name, hold](TakeChainRef) -> asio::awaitable<int> {
            order.push_back(name + " start");
            asio::steady_timer timer(co_await asio::this_coro::executor, hold);
            co_await timer.async_wait(asio::use_awaitable);
            order.push_back(name + " end");
            co_return 0;
        };
        co_await chain->next_turn(turn);
    };
    // The first job holds its turn for 50ms and the second for none. If they could overlap, b
    // would start and end while a was still waiting, giving a start, b start, b end, a end.
    asio::co_spawn(io, job("a", 50ms), asio::detached);
    asio::co_spawn(io, job("b", 0ms), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string> { "a start", "a end", "b start", "b end" }));
}

TEST(TakeChain, AWaiterThatGivesUpNeitherRunsNorFreesTheTurn)
{
    using namespace boost::asio::experimental::awaitable_operators;
    auto chain = TakeFormatterChain::create();
    std::vector<std::string> order;
    asio::io_context io;
    // This timer is used as a gate: with the latest possible expiry it opens only when cancel() is
    // called.
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());
    auto turn = [&](std::string name, bool held) {
        return [&, name, held](TakeChainRef) -> asio::awaitable<int> {
            order.push_back(name + " start");
            // as_tuple returns the cancellation as a value and does not throw it, so the turn goes
            // on to write its end mark after the gate opens.
            if (held)
                co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
            order.push_back(name + " end");
            co_return 0;
        };
    };
    // co_spawn returns at once, so the turns are named locals of the test and stay alive while
    // io.run() works through them.
    auto a = turn("a", true);
    auto b = turn("b", false);
    auto c = turn("c", false);
    auto d = turn("d", false);
    asio::co_spawn(io, chain->next_turn(a), asio::detached);
    // b gives up while a holds the turn: its wait is cancelled.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer give_up(co_await asio::this_coro::executor, 0ms);
        // The || operator finishes with the first side that succeeds and cancels the other. Index
        // 1 therefore means that the timer won and the wait inside next_turn(b) was cancelled.
        auto first = co_await (chain->next_turn(b) || give_up.async_wait(asio::use_awaitable));
        order.push_back(first.index() == 1 ? "b gave up" : "b ran");
        // The gate opens only after b has given up, so a held the turn for the whole of b's wait.
        gate.cancel();
    }, asio::detached);
    // A Result turn that is cancelled while it waits gets its error, not the turn.
    auto r = [&](TakeChainRef) -> asio::awaitable<Result<int>> {
        order.push_back("r ran");
        co_return 1;
    };
    // The signal is declared in the test and not in the coroutine that emits it, because the
    // spawned call stays bound to its slot after that coroutine has ended.
    asio::cancellation_signal stop;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // The handler tells the two ways of failing apart: a cancelled Result turn must deliver
        // ErrorKind::cancelled as its value, with no exception thrown.
        asio::co_spawn(co_await asio::this_coro::executor, chain->next_turn(r),
            asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr thrown, Result<int> result) {
                order.push_back(!thrown && !result && result.error().is(ErrorKind::cancelled) ? "r cancelled" : "r unexpected");
            }));
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); // r waits now
        stop.emit(asio::cancellation_type::terminal);
    }, asio::detached);
    asio::co_spawn(io, chain->next_turn(c), asio::detached);
    io.run();
    // The lock stayed with a until it ended (b and r give up in either order
    // meanwhile), then went to c, and it is free again afterwards.
    ASSERT_EQ(order.size(), 6u);
    // Sorts positions 1 and 2 only, the two marks that may come in either order. The size check
    // before it must stop the test, as a shorter vector would put this range out of bounds.
    std::sort(order.begin() + 1, order.begin() + 3);
    EXPECT_EQ(order, (std::vector<std::string> { "a start", "b gave up", "r cancelled", "a end", "c start", "c end" }));
    order.clear();
    asio::co_spawn(io, chain->next_turn(d), asio::detached);
    // run() stopped the context when it ran out of work, and a stopped context runs nothing more
    // until restart() is called.
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<std::string> { "d start", "d end" }));
}

} // namespace
} // namespace palavo::llm
