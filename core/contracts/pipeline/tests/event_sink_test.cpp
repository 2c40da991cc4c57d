/*
 * Checks how events and finished consultations reach sinks, using a sink that writes each call it
 * receives into a log. Events go to every sink of a fanout, while a consultation is delivered only
 * when the sinks together report exactly one destination. The collector and the default wait are
 * checked for refusing what they cannot present.
 */
#include <palavo/pipeline_contracts/event_sink.h>
#include <palavo/pipeline_contracts/session_event_collector.h>

#include <gtest/gtest.h>

namespace palavo::pipeline {
namespace {

class RecordingSink final : public EventSink {
public:
    RecordingSink(std::string name, std::size_t destinations, std::vector<std::string>& log)
        : m_name(std::move(name))
        , m_destinations(destinations)
        , m_log(log)
    {
    }
    std::size_t consultation_destinations() const override { return m_destinations; }
    Result<void> on_consultation_completed(CompletedConsultationPresentation const& completion) override
    {
        m_log.push_back(m_name + ":consultation:" + completion.consultation_id);
        return {};
    }
    void on_capture_opened(std::string_view session_id, std::uint64_t epoch) override
    {
        m_log.push_back(fmt::format("{}:opened:{}:{}", m_name, session_id, epoch));
    }
    void on_event(EngineEvent const& event) override { m_log.push_back(m_name + ":" + std::string(event.kind_name())); }

private:
    std::string m_name;
    std::size_t m_destinations;
    // Held by reference so that several sinks write into one log and their relative order shows;
    // the log must outlive the sinks.
    std::vector<std::string>& m_log;
};

TEST(FanoutEventSink, ForwardsInListOrder)
{
    std::vector<std::string> log;
    FanoutEventSink fanout({ std::make_shared<RecordingSink>("a", 0, log), std::make_shared<RecordingSink>("b", 1, log) });
    fanout.on_capture_opened("take", 3);
    fanout.on_event(events::NoSpeech { "none" });
    // Each call reaches both sinks before the next call starts, hence a, b, a, b.
    EXPECT_EQ(log, (std::vector<std::string> { "a:opened:take:3", "b:opened:take:3", "a:NoSpeech", "b:NoSpeech" }));
}

TEST(FanoutEventSink, ConsultationNeedsExactlyOneDestination)
{
    std::vector<std::string> log;
    CompletedConsultationPresentation completion { .consultation_id = "c1" };

    FanoutEventSink two({ std::make_shared<RecordingSink>("a", 1, log), std::make_shared<RecordingSink>("b", 1, log) });
    EXPECT_EQ(two.consultation_destinations(), 2u);
    auto refused = two.on_consultation_completed(completion);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "consultation presentation requires exactly one destination");

    // No destination is refused with the same message as two.
    FanoutEventSink none({ std::make_shared<RecordingSink>("a", 0, log) });
    EXPECT_EQ(none.on_consultation_completed(completion).error().message(),
        "consultation presentation requires exactly one destination");
    // Both refusals happened before any sink was called, so nothing is half delivered.
    EXPECT_TRUE(log.empty());

    FanoutEventSink one({ std::make_shared<RecordingSink>("a", 0, log), std::make_shared<RecordingSink>("b", 1, log) });
    EXPECT_TRUE(one.on_consultation_completed(completion));
    // Only the sink that reports a destination receives the consultation; "a" with 0 is passed
    // over.
    EXPECT_EQ(log, (std::vector<std::string> { "b:consultation:c1" }));
}

TEST(FanoutEventSink, DestinationsSaturate)
{
    std::vector<std::string> log;
    auto huge = std::numeric_limits<std::size_t>::max();
    // Plain addition would wrap the largest value plus 1 to 0 and look like no destination at all.
    FanoutEventSink fanout({ std::make_shared<RecordingSink>("a", huge, log), std::make_shared<RecordingSink>("b", 1, log) });
    EXPECT_EQ(fanout.consultation_destinations(), huge);
}

TEST(EventSink, DefaultWaitFailsAtOnce)
{
    std::vector<std::string> log;
    RecordingSink sink("a", 1, log);
    // `RecordingSink` does not override the wait, so this is the base class answer, an error even
    // though the sink reports a destination.
    auto result = sink.wait_presentation_published("take", 1).get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "presentation completion owner unavailable");

    FanoutEventSink fanout({ std::make_shared<RecordingSink>("b", 1, log) });
    EXPECT_EQ(fanout.wait_presentation_published("take", 1).get().error().message(),
        "presentation completion owner unavailable");
}

} // namespace
} // namespace palavo::pipeline

TEST(SessionEventCollector, KeepsEventsAndPresentsNothing)
{
    auto collector = std::make_shared<palavo::pipeline::SessionEventCollector>();
    collector->on_event(palavo::pipeline::events::Warning { "a", "1" });
    collector->on_event(palavo::pipeline::events::Warning { "b", "2" });
    auto events = collector->events();
    // Stops the test here on a wrong size, before `events[1]` is read.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].get_if<palavo::pipeline::events::Warning>()->code, "b");
    // Reporting 0 lets a collector sit in a fanout beside one presenting sink without upsetting
    // the count of exactly one.
    EXPECT_EQ(collector->consultation_destinations(), 0u);
    auto refused = collector->on_consultation_completed({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "consultation presentation destination unavailable");
    auto wait = collector->wait_presentation_published("s", 1).get();
    ASSERT_FALSE(wait);
    EXPECT_EQ(wait.error().to_string(), "presentation completion owner unavailable");
}
