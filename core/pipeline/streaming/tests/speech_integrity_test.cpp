// The speech-integrity report: its state and when it is sent again.
#include <gtest/gtest.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/streaming/speech_integrity.h>
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/streaming/speech_progress.h>

namespace palavo::streaming {
namespace {

using Ranges = std::vector<ProgressRange>;

// Speech evidence for session "take" over `ranges`, with `count` samples measured.
energy::AcousticSpeechEvidence measured(std::uint64_t count, Ranges const& ranges) { return ledger::testing::speech_evidence("take", ranges, count); }

TEST(SpeechIntegrity, StateTable)
{
    struct Case {
        std::string_view name;
        SpeechIntegrityInputs in;
        std::uint8_t state;
    };
    // The order of the checks shows in the rows: a recovery decides first, whatever the debt (5000
    // ms gives 4, 0 ms gives 5), then an unarmed progress gives 0 despite 5000 ms. After that 1200
    // ms is the first debt that gives 3, even when spoken with words.
    for (auto const& c : std::vector<Case> {
             { "recovery waits for Whisper", { 2, true, true, true, true, 5000 }, 4 },
             { "recovery pending", { 1, false, true, true, true, 0 }, 5 },
             { "progress not armed", { 0, false, false, true, true, 5000 }, 0 },
             { "1199 ms, spoken with words", { 0, false, true, true, true, 1199 }, 2 },
             { "1199 ms, no Apple words", { 0, false, true, true, false, 1199 }, 1 },
             { "1199 ms, not spoken", { 0, false, true, false, true, 1199 }, 1 },
             { "1200 ms", { 0, false, true, true, true, 1200 }, 3 },
         })
        EXPECT_EQ(speech_integrity_state(c.in), c.state) << c.name;
}

TEST(SpeechIntegrity, SentOnlyWhenItsFiguresChange)
{
    // At 1000 samples a second one sample is one millisecond, so sample counts below read as
    // milliseconds.
    constexpr std::uint32_t rate = 1000;
    auto inbox = std::make_shared<SessionInbox>();
    EngineEventSender sink(inbox);
    // Empties the inbox, so each call returns the reports sent since the one before.
    auto sent = [&] {
        std::vector<pipeline::SpeechIntegrity> reports;
        while (auto event = inbox->try_recv_event())
            if (auto const* report = event->get_if<pipeline::events::IntegrityReport>())
                reports.push_back(report->report);
        return reports;
    };
    ledger::AcousticLedger ledger { ledger::LedgerDeps {} };
    SpeechProgress progress;
    progress.bind("take", 1, rate);
    SpeechIntegrityEmitter emitter;
    // All measured samples are speech from 0 on, so without Apple words the whole count is debt.
    auto observe = [&](std::uint64_t debt) {
        progress.observe_silero(measured(debt, { { 0, debt } }), rate, true);
        emitter.emit(sink, ledger, &progress, "take", 1, rate);
    };

    // Progress not measured yet: state 0, sent once.
    emitter.emit(sink, ledger, &progress, "take", 1, rate);
    // Nothing changed since the first call, so this one must send nothing.
    emitter.emit(sink, ledger, &progress, "take", 1, rate);
    auto reports = sent();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].integrity_status, 0);
    EXPECT_EQ(reports[0].sequence, 1u);
    EXPECT_FALSE(reports[0].debt_flag);

    // Each step sends exactly one report with these figures.
    auto expect_one = [&](std::uint8_t status, std::uint64_t debt_ms, std::uint64_t sequence) {
        auto const sent_now = sent();
        ASSERT_EQ(sent_now.size(), 1u);
        EXPECT_EQ(sent_now[0].integrity_status, status);
        EXPECT_EQ(sent_now[0].speech_debt_ms, debt_ms);
        EXPECT_EQ(sent_now[0].sequence, sequence);
        EXPECT_EQ(sent_now[0].session_id, "take");
        // Holds for the paid-off debt of 0 ms too; the flag is false just in the two reports of
        // state 0, where progress isn't armed.
        EXPECT_TRUE(sent_now[0].debt_flag);
    };
    observe(1100);
    observe(1150); // the same 100 ms
    observe(1199);
    // 1100, 1150 and 1199 fall in the same 100 ms step, so three observations send one report,
    // with the debt rounded down to 1100.
    ASSERT_NO_FATAL_FAILURE(expect_one(1, 1100, 2));
    observe(1200);
    ASSERT_NO_FATAL_FAILURE(expect_one(3, 1200, 3));

    // Apple words pay the debt: spoken with words.
    progress.observe_apple_progress("hello world", {});
    emitter.emit(sink, ledger, &progress, "take", 1, rate);
    ASSERT_NO_FATAL_FAILURE(expect_one(2, 0, 4));
    EXPECT_EQ(emitter.last()->sequence, 4u);

    // A progress at another rate is not armed.
    emitter.emit(sink, ledger, &progress, "take", 1, 16000);
    reports = sent();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].integrity_status, 0);
    EXPECT_FALSE(reports[0].debt_flag);
}

} // namespace
} // namespace palavo::streaming
