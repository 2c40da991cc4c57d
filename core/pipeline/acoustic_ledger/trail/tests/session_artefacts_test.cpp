#include <palavo/decision_trail/session_artefacts.h>

#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <palavo/acoustic_ledger/acoustic_ledger.h>
#include <palavo/testing/log_capture.h>
#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/decision_trail/ledger_decision_trail.h>
#include <palavo/decision_trail/slot_receipts.h>
#include <palavo/testing/testing.h>

#include "file_limit.h"

namespace palavo::decision_trail {
namespace {

using ledger::testing::ScriptedWordAdmission;
using palavo::testing::TempDir;
using P = ObservationProducer;

std::vector<std::string> session_artefacts_lines_of(fs::path const& path)
{
    std::vector<std::string> lines;
    std::istringstream in(palavo::testing::read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A ledger whose seals feed the session artefacts, and a way to seal one word.
struct Take {
    explicit Take(std::string session)
        : session(std::move(session))
    {
    }

    std::string session;
    AcousticLedger ledger { LedgerDeps { {}, std::make_shared<LedgerDecisionTrail>(), {}, {}, {} } };

    OccurrenceIdentity occurrence(std::uint64_t index) const { return { session, 1, index * 16000, (index + 1) * 16000 }; }

    // Qualifies, commits and seals occurrence `index` with `label`.
    void seal(std::uint64_t index, std::string label)
    {
        auto const o = occurrence(index);
        ASSERT_TRUE(ledger.qualify(ledger::testing::evidence_for(o), { "v3@16000hz", 0.5, 160 }).is_qualified());
        ledger.schedule_frontier(o, { P::Apple });
        ScriptedWordAdmission::commit_label(ledger, { P::Apple, index + 1, 1, o }, std::move(label));
        ledger.note_frontier_return(o, P::Apple);
        auto sealed = ledger.seal(o);
        ASSERT_TRUE(sealed.has_value());
    }

    std::string expected_line(std::uint64_t index) const
    {
        auto const o = occurrence(index);
        return to_json_line(build_receipt(o, ledger.slots_of(o), {}, 16000));
    }
};

TEST(SessionArtefacts, EachSealAppendsOneLineInSealOrderAndTheTrailOpensToo)
{
    TempDir temp;
    Take take("take-0301");
    auto artefacts = SlotReceiptSink::open(temp.path(), take.session, 1, 16000);
    ASSERT_TRUE(artefacts);
    EXPECT_TRUE(artefacts->has_trail());
    EXPECT_EQ(artefacts->path(), temp / "sessions" / "take-0301.slots.jsonl");
    take.seal(0, "dzień dobry");
    take.seal(1, "jak się masz");
    // An occurrence without committed text writes nothing.
    ledger::LedgerSealReceipt bare;
    bare.occurrence = take.occurrence(5);
    append_slot_receipt(take.ledger, bare);
    auto const path = artefacts->path();
    artefacts.reset();

    EXPECT_EQ(session_artefacts_lines_of(path), (std::vector<std::string> { take.expected_line(0), take.expected_line(1) }));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto const trail = palavo::testing::read_file(temp / "sessions" / "take-0301.trail.jsonl");
    EXPECT_NE(trail.find("\"kind\":\"occurrence_sealed\""), std::string::npos);
    EXPECT_NE(trail.find("\"kind\":\"end\""), std::string::npos);

    // After the close, seals of the capture write nothing.
    take.seal(2, "dobrze");
    EXPECT_EQ(session_artefacts_lines_of(path).size(), 2u);
}

TEST(SessionArtefacts, RefusedOpeningsOpenNeitherFile)
{
    TempDir temp;
    auto& logs = testing::warnings_from_here();
    EXPECT_FALSE(SlotReceiptSink::open(temp.path(), "take-07", 1, 16000)); // 7 bytes
    EXPECT_FALSE(SlotReceiptSink::open(temp.path(), "take-0302", 1, 0));
    EXPECT_FALSE(fs::exists(temp / "sessions" / "take-07.slots.jsonl"));
    EXPECT_FALSE(fs::exists(temp / "sessions" / "take-07.trail.jsonl"));
    EXPECT_FALSE(fs::exists(temp / "sessions" / "take-0302.trail.jsonl"));
    EXPECT_EQ(logs.take_count("slot receipt sidecar unavailable kind=invalid_input"), 2u);

    auto first = SlotReceiptSink::open(temp.path(), "take-0303", 1, 16000);
    ASSERT_TRUE(first);
    EXPECT_FALSE(SlotReceiptSink::open(temp.path(), "take-0303", 1, 16000));
    EXPECT_EQ(logs.take_count("slot receipt sidecar unavailable kind=already_exists"), 1u);
    first.reset();
    // The files stay; a later opening for the same session does not reuse them.
    auto const kept = palavo::testing::read_file(temp / "sessions" / "take-0303.trail.jsonl");
    EXPECT_FALSE(SlotReceiptSink::open(temp.path(), "take-0303", 2, 16000));
    EXPECT_EQ(palavo::testing::read_file(temp / "sessions" / "take-0303.trail.jsonl"), kept);
    EXPECT_EQ(logs.take_count("slot receipt sidecar unavailable kind=already_exists"), 1u);
}

TEST(SessionArtefacts, ATrailThatCannotOpenLeavesTheSlotReceipts)
{
    TempDir temp;
    auto& logs = testing::warnings_from_here();
    fs::create_directories(temp / "sessions");
    palavo::testing::write_file(temp / "sessions" / "take-0304.trail.jsonl", "earlier");
    Take take("take-0304");
    auto artefacts = SlotReceiptSink::open(temp.path(), take.session, 1, 16000);
    ASSERT_TRUE(artefacts);
    EXPECT_FALSE(artefacts->has_trail());
    EXPECT_EQ(logs.take_count("decision trail unavailable kind=already_exists"), 1u);
    take.seal(0, "tak");
    auto const path = artefacts->path();
    artefacts.reset();
    EXPECT_EQ(session_artefacts_lines_of(path).size(), 1u);
    EXPECT_EQ(palavo::testing::read_file(temp / "sessions" / "take-0304.trail.jsonl"), "earlier");
}

TEST(SessionArtefacts, AStalledWriterHoldsNoSealAndAFullQueueCountsItsDrops)
{
    TempDir temp;
    auto& logs = testing::warnings_from_here();
    auto stall = std::make_shared<WriterStall>();
    stall->hold();
    Take take("take-0305");
    auto artefacts = SlotReceiptSink::open(temp.path(), take.session, 1, 16000, { stall, {} });
    ASSERT_TRUE(artefacts);
    // The writer is held before its first batch, yet every seal returns.
    for (std::uint64_t i = 0; i < slot_receipt_queue_capacity + 1; ++i)
        take.seal(i, "słowo");
    EXPECT_EQ(palavo::testing::read_file(artefacts->path()), "");
    stall->release();
    auto const path = artefacts->path();
    artefacts.reset();
    auto const lines = session_artefacts_lines_of(path);
    ASSERT_EQ(lines.size(), slot_receipt_queue_capacity);
    EXPECT_EQ(lines.front(), take.expected_line(0));
    EXPECT_EQ(lines.back(), take.expected_line(slot_receipt_queue_capacity - 1));
    EXPECT_EQ(logs.take_count("slot receipt sidecar incomplete dropped_receipts=1"), 1u);
}

TEST(SessionArtefacts, AfterAWriteErrorLaterSealsLeaveTheFileAsItWas)
{
    TempDir temp;
    auto const base = temp.path();
    int status = testing::in_child_at_file_limit([&](palavo::testing::LogCapture& logs) {
        Take take("take-0306");
        auto artefacts = SlotReceiptSink::open(base, take.session, 1, 16000);
        if (!artefacts)
            return 2;
        take.seal(0, "raz");
        // The first line fits; the next one crosses the file size limit.
        auto const first = take.expected_line(0) + "\n";
        rlimit limit { first.size() + 20, RLIM_INFINITY };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 3;
        take.seal(1, "dwa trzy cztery pięć sześć");
        take.seal(2, "siedem");
        take.seal(3, "osiem");
        auto const path = artefacts->path();
        artefacts.reset();
        if (palavo::testing::read_file(path) != first)
            return 4;
        return logs.take_count("slot receipt sidecar disabled after write failure kind=file_too_large") == 1 ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace palavo::decision_trail
