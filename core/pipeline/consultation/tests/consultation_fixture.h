// A consultation over a thread store of its own, driven on one io_context.
#pragma once

#include <future>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <palavo/agent/consultation_runtime.h>
#include <palavo/agent/testing/scripted_provider.h>
#include <palavo/agent/thread_delivery.h>
#include <palavo/testing/testing.h>

#include "../../tests/agent_test_support.h"

namespace palavo::agent::testing {

template<typename... Events>
std::vector<AgentEvent> events_of(Events... events)
{
    std::vector<AgentEvent> out;
    (out.push_back(AgentEvent(std::move(events))), ...);
    return out;
}

inline ConsultationTurn typed_turn(std::string id, std::string text)
{
    ConsultationTurn turn;
    turn.turn_id = std::move(id);
    turn.text = std::move(text);
    turn.model = "m-1";
    turn.provider_name = "scripted";
    turn.policy = config::FormattingPolicy::Vez;
    return turn;
}

struct ConsultationFixture {
    // First: outlives every channel made on it.
    boost::asio::io_context io;
    DataDir data;
    ThreadStore store = ThreadStore::create_in(data.dir / "threads").value();
    ThreadDeliveryGateway gateway { store };
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::vector<std::tuple<std::string, std::string, AgentUiEvent>> shown;
    ConsultationOptions options { data.dir / "agent-turn.lock", AgentAssetStore(data.dir / "assets"), std::chrono::seconds(30), {} };

    // Lets every owner whose handles are gone end while the io_context and
    // its channel service still exist (destroying its frame later, from the
    // io_context's own destructor, would tear channels down after their service).
    ~ConsultationFixture()
    {
        io.restart();
        io.run_for(std::chrono::seconds(10));
    }

    // The session's provider when set; else the scripted one.
    std::shared_ptr<AgentProvider> session_provider;

    Result<ConsultationRuntime> start(std::string id = "c_1")
    {
        auto events = std::make_shared<AgentUiChannel>(io.get_executor(), 64);
        AgentSession session(session_provider ? session_provider : provider, registry, events);
        return ConsultationRuntime::start(io.get_executor(), std::move(id), std::move(session), events, gateway,
            [this](std::string const& consultation, std::string const& turn, AgentUiEvent event) {
                shown.emplace_back(consultation, turn, std::move(event));
            },
            options);
    }

    // Runs the io_context until the task is done (the owner task never is).
    template<typename T>
    T run(boost::asio::awaitable<T> task)
    {
        auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        io.restart();
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one();
        return future.get();
    }
    // Lets the owner run what it can without waiting.
    void settle()
    {
        io.restart();
        io.poll();
    }

    Result<ConsultationAnswer> answer(OneShotReceiver<Result<ConsultationAnswer>> receiver)
    {
        auto reply = run(receiver.receive());
        if (!reply)
            return err("no reply");
        return std::move(*reply);
    }

    Result<ConsultationAnswer> ask(ConsultationRuntime const& runtime, ConsultationTurn turn)
    {
        auto receiver = runtime.enqueue(std::move(turn));
        if (!receiver)
            return std::unexpected(std::move(receiver.error()));
        return answer(std::move(*receiver));
    }

    std::filesystem::path state_path(std::string const& id = "c_1") const
    {
        return data.dir / "threads" / "consultations" / (id + ".json");
    }
    AdmissionState state(std::string const& id = "c_1") const { return read_admission_state(state_path(id)).value(); }
};

} // namespace palavo::agent::testing
