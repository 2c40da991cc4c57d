// The worker's side of the live consultation: the answers it lets run at
// once and the one latched refusal.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <palavo/agent/oneshot.h>
#include <palavo/streaming/live_consultation.h>

namespace palavo::streaming {
namespace {

namespace ev = pipeline::events;
using Offer = LaneQueue<LiveConsultationCommand>::Offer;

// Inputs whose front group is ready at once; acknowledging it makes the next one ready.
class ScriptedInputs final : public ConsultationInputs {
public:
    Result<bool> append_boundary(std::uint64_t) override { return true; }
    bool skip_measured_silence(ledger::AcousticLedger const&, energy::AcousticSpeechEvidence const&) override { return false; }
    // The group is rebuilt from the counter on each call, so repeated calls give the same input
    // until acknowledge moves the front. It never returns an empty optional: this script has no
    // end.
    Result<std::optional<agent::SealedConsultationInput>> ready(ledger::AcousticLedger const&, energy::AcousticSpeechEvidence const&) const override
    {
        return std::optional(input(m_front));
    }
    Result<agent::PendingConsultationGroup> authorize(agent::PreparedConsultationGroup prepared, ledger::AcousticLedger const&,
        energy::AcousticSpeechEvidence const&) const override
    {
        // Only the receiver leaves this function. The sender dies on return, so no answer arrives
        // through this channel; a test reports the outcome itself by giving an Acknowledged
        // return.
        auto [sender, receiver] = agent::make_oneshot<Result<agent::ConsultationAnswer>>(io->get_executor());
        return agent::PendingConsultationGroup(prepared.consultation_id(), prepared.input(), std::move(receiver));
    }
    // The input passed in is ignored: each call moves the front by one, so after n calls ready()
    // gives input(n).
    Result<void> acknowledge(agent::SealedConsultationInput const&) override
    {
        ++m_front;
        return {};
    }
    // Windows lie end to end, 1000 samples each: n = 2 covers 2000 to 3000. The tests build their
    // returns with this same function, so a return for n equals the input the capture was offered
    // at front n.
    static agent::SealedConsultationInput input(std::uint64_t n)
    {
        agent::SealedConsultationInput in;
        in.session_id = "take";
        in.capture_epoch = 1;
        in.sample_start = n * 1000;
        in.sample_end = n * 1000 + 1000;
        return in;
    }
    // Borrowed, not owned. It must be set before the first authorize(), which dereferences it.
    boost::asio::io_context* io { nullptr };

private:
    std::uint64_t m_front { 0 };
};

// Plays the session task around one capture: a test puts returns in, ticks, and reads the commands
// that came out. There is no thread, and the io_context is never run, so the capture moves only
// inside tick().
struct Lane {
    // Declared first so that it is destroyed last: the oneshot channels held by the queues and the
    // capture are made on its executor.
    boost::asio::io_context io;
    std::shared_ptr<LaneQueue<LiveConsultationReturn>> returns = std::make_shared<LaneQueue<LiveConsultationReturn>>(1024);
    std::shared_ptr<LaneQueue<LiveConsultationCommand>> commands = std::make_shared<LaneQueue<LiveConsultationCommand>>(consultation_command_capacity);
    ledger::LedgerHandle ledger = std::make_shared<ledger::SharedLedger>(ledger::LedgerDeps {});
    std::shared_ptr<SessionInbox> inbox = std::make_shared<SessionInbox>();
    EngineEventSender sink { inbox };
    // Built in the constructor body, because the inputs need the address of io before they are
    // moved in.
    std::optional<LiveConsultationCapture> capture;
    LiveConsultationCapture::SileroEvidence silero = [] { return std::optional(energy::AcousticSpeechEvidence {}); };

    Lane()
    {
        auto inputs = std::make_unique<ScriptedInputs>();
        inputs->io = &io;
        capture.emplace(std::move(inputs), returns, commands);
    }
    void tick() { capture->tick(ledger, silero, sink); }
    // ASSERT_EQ leaves only this helper when a send is refused; the calling test is marked failed
    // but runs on.
    void give(LiveConsultationReturn item) { ASSERT_EQ(returns->try_send(item), LaneQueue<LiveConsultationReturn>::Offer::Sent); }
    // A prepared group of the input, as the session task hands it back.
    void prepared(agent::SealedConsultationInput input)
    {
        // The group carries the answer receiver and the go sender. The other two ends die when
        // this function returns, so an authorization is not observed here; tests see its effect in
        // the commands and in answers_in_flight().
        auto [answer_sender, answer_receiver] = agent::make_oneshot<Result<agent::ConsultationAnswer>>(io.get_executor());
        auto [go_sender, go_receiver] = agent::make_oneshot<agent::ConsultationAuthorization>(io.get_executor());
        give(consultation_return::Prepared {
            agent::PreparedConsultationGroup(agent::PendingConsultationGroup("vez", std::move(input), std::move(answer_receiver)), std::move(go_sender)) });
    }
    // The commands sent since the last call, by kind: a(ssess), p(repare), g(roup answer).
    std::string sent()
    {
        // Reading empties the queue, so a call whose result is dropped just clears what came
        // before. Letters stand in the order taken out: "ga" is a group answer followed by an
        // assessment.
        std::string kinds;
        while (auto c = commands->try_recv())
            kinds += std::holds_alternative<consultation_command::AssessReadiness>(*c) ? 'a'
                : std::holds_alternative<consultation_command::PrepareGroup>(*c)      ? 'p'
                                                                                         : 'g';
        return kinds;
    }
    std::vector<std::string> warnings()
    {
        // Also empties the inbox; events that are not warnings are taken out and dropped.
        std::vector<std::string> codes;
        while (auto e = inbox->try_recv_event())
            if (auto const* w = e->get_if<ev::Warning>())
                codes.push_back(w->code);
        return codes;
    }
};

TEST(LiveConsultation, SixteenAnswersInFlightStopNewAssessmentsUntilOneIsAcknowledged)
{
    Lane lane;
    lane.tick();
    EXPECT_EQ(lane.sent(), "a");
    EXPECT_TRUE(lane.capture->awaiting());
    // With true the next tick asks for a preparation. In the loop below the value is false, no "p"
    // is sent, and the prepared group is simply handed back.
    lane.give(consultation_return::Readiness { ScriptedInputs::input(0), true });
    lane.tick();
    EXPECT_EQ(lane.sent(), "p");
    // Each prepared group is authorized and answered; the next input is assessed.
    for (std::uint64_t n = 0; n < 16; ++n) {
        lane.prepared(ScriptedInputs::input(n));
        lane.tick();
        // After the tick for n there are n + 1 answers in flight. Up to n = 14 that is at most 15,
        // so a new assessment follows; at n = 15 it is 16 and only the group answer goes out.
        EXPECT_EQ(lane.sent(), n < 15 ? "ga" : "g") << n;
        if (n < 15)
            lane.give(consultation_return::Readiness { ScriptedInputs::input(n + 1), false });
    }
    EXPECT_EQ(lane.capture->answers_in_flight(), 16u);
    // A further tick with no new return shows that the stop holds and the assessment was not
    // merely late.
    lane.tick();
    EXPECT_EQ(lane.sent(), "");
    // An empty result is a success. It takes the count from 16 to 15, which frees room for exactly
    // one new assessment.
    lane.give(consultation_return::Acknowledged { {} });
    lane.tick();
    EXPECT_EQ(lane.capture->answers_in_flight(), 15u);
    EXPECT_EQ(lane.sent(), "a");
    EXPECT_TRUE(lane.warnings().empty());
}

TEST(LiveConsultation, OnlyTheFirstRefusalIsReported)
{
    Lane lane;
    lane.tick();
    lane.sent();
    // A failed preparation, then a failed answer, then the task gone.
    lane.give(consultation_return::Prepared { err("provider unavailable") });
    // Both failures are queued before the tick, so a single tick meets two refusals; closing the
    // queue then adds a third cause on the next one.
    lane.give(consultation_return::Acknowledged { err("answer failed") });
    lane.tick();
    lane.returns->close();
    lane.tick();
    // Read once, after both ticks, so the single code covers all three causes.
    EXPECT_EQ(lane.warnings(), (std::vector<std::string> { "max_consultation_refused" }));
    EXPECT_TRUE(lane.capture->refused());
    // A refused lane offers nothing more.
    EXPECT_EQ(lane.sent(), "");
}

TEST(LiveConsultation, AFailedAssessmentKeepsTheCandidatePending)
{
    Lane lane;
    lane.tick();
    lane.sent();
    // The error takes the place of the readiness flag. It gives a warning of its own and, unlike a
    // failed preparation, does not latch the refusal.
    lane.give(consultation_return::Readiness { ScriptedInputs::input(0), err("assessment failed") });
    lane.tick();
    EXPECT_EQ(lane.warnings(), (std::vector<std::string> { "max_assessment_unavailable" }));
    EXPECT_FALSE(lane.capture->refused());
    // The same input is not offered twice.
    EXPECT_EQ(lane.sent(), "");
}

} // namespace
} // namespace palavo::streaming
