/*
 * Runs the reducer, the ledger and the bus together and checks which revisions become rows and
 * which publish nothing. A fixture opens a bus in a temporary directory and publishes the start,
 * which takes sequence 1, so evidence begins at 2. A test gets a revision from the reducer, hands
 * it to publish_revision or publish_direct_revision, and compares the returned events with the
 * locked bus state and the rows read back from disk. The returned events and the file can differ,
 * because a returned row is not necessarily durable. The order of seal, session end and user edit
 * decides what may still be published.
 */
#include <palavo/presentation/revision_publication.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/testing/testing.h>

#include "../../tests/presentation_fixtures.h"
#include "logical_rows.h"

namespace palavo::presentation {
namespace {

using namespace testing;
using Json = nlohmann::json;
using Phase = TranscriptProjectionPhase;

// Each call of the returned clock gives the same instant, so no written row depends on when the
// test runs.
TranscriptBus::Clock fixed_clock()
{
    return [] { return from_unix_ms(1797500000000); };
}

// With this session the tests expect every row of a published revision on disk, repeated indexes
// included.
TranscriptSession dictation() { return { take, std::nullopt, true, false, false, TranscriptMode::Dictation }; }
// With this session a row reaches the disk only when its index is fresh or the revision forces it,
// as a terminal seal does.
TranscriptSession channel() { return { take, "agent-7", false, false, true, TranscriptMode::Agent }; }

// Counts newline bytes in the one file at `path`, so a last line without its newline is not
// counted. The result can be lower than the number of logical rows, since one line may hold a
// whole revision of several rows. A failed read fails the test and counts as 0.
std::size_t physical_lines(fs::path const& path)
{
    auto text = read_file_bounded(path, 1 << 20);
    EXPECT_TRUE(text);
    return text ? static_cast<std::size_t>(std::ranges::count(*text, '\n')) : 0;
}

struct Written {
    std::vector<Json> lines;
    // The sequence of every evidence row (the reader expands a shared-revision line).
    std::vector<std::uint64_t> evidence_sequences;
};

Written read_bus(fs::path const& path)
{
    Written written;
    for (auto& row : testing::every_row(path)) {
        // The reader yields ordered JSON, and going through text turns it into the key-sorted type
        // these tests use.
        Json line = Json::parse(row.dump());
        // The default keeps a row without a schema from throwing; such a row still goes into
        // `lines`, just not into the sequences.
        if (line.value("schema", "") == transcript_evidence_schema)
            written.evidence_sequences.push_back(line.at("sequence"));
        written.lines.push_back(std::move(line));
    }
    return written;
}

struct Publishing : Capture {
    // Declared before `bus`, because the bus's initializer needs the directory and the directory
    // must outlive the bus on destruction.
    palavo::testing::TempDir dir;
    std::shared_ptr<TranscriptBus> bus;
    explicit Publishing(TranscriptSession session)
        : bus(TranscriptBus::open_with_path(std::move(session), dir / "bus.jsonl", fixed_clock()))
    {
        bus->publish_started();
    }
    // A missing revision fails the test here and gives an empty list. A caller that expects an
    // empty result therefore cannot pass merely because the reducer produced no revision.
    std::vector<TranscriptBusEvidenceEvent> publish(std::optional<TranscriptRevision> const& revision)
    {
        EXPECT_TRUE(revision);
        return revision ? publish_revision(*bus, *revision, ledger) : std::vector<TranscriptBusEvidenceEvent> {};
    }
    // The ledger seals first and the reducer then turns that seal into a revision. If the ledger
    // refuses, nullopt goes on to `publish`, which records the failure.
    std::vector<TranscriptBusEvidenceEvent> seal_take()
    {
        auto sealed = ledger.seal_terminal(take, 1);
        EXPECT_TRUE(sealed);
        return publish(sealed ? reducer.apply_ledger_seal(*sealed) : std::nullopt);
    }
};

TEST(RevisionPublication, DictationRowsAreDurableAndATerminalSealEndsOrdinaryRevisions)
{
    Publishing p(dictation());
    auto first = p.publish(p.add(occ(0, 16000), "ala"));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].reducer_action, "apply_ledger_decision");
    EXPECT_EQ(first[0].phase, Phase::Listening);
    EXPECT_EQ(first[0].flags, (ActionFlags { .can_copy = true }));
    EXPECT_EQ(first[0].acoustic_receipts.size(), 1u);
    EXPECT_EQ(first[0].label, "ala");
    EXPECT_FALSE(first[0].terminal);

    // A revision carries the whole document, so the second addition returns index 0 again along
    // with the new index 1. The rendered text of a row is the text of the whole document, not just
    // of its own entry.
    auto second = p.publish(p.add(occ(20000, 30000), "ma kota"));
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].document_index, 1u);
    EXPECT_EQ(second[1].rendered_text, "ala ma kota");
    EXPECT_EQ(second[1].sample_start, 20000u);

    auto sealed = p.seal_take();
    ASSERT_EQ(sealed.size(), 2u);
    EXPECT_EQ(sealed[0].reducer_action, "record_ledger_terminal_seal");
    EXPECT_EQ(sealed[0].phase, Phase::Finalizing);
    EXPECT_TRUE(p.bus->lock().state.terminal_sealed);
    // Once the take is sealed, an ordinary revision publishes nothing.
    EXPECT_TRUE(p.publish(p.reducer.record_context_marker(3, "[pause]")).empty());

    // Every row of every revision is on the bus: one line per revision.
    auto written = read_bus(p.bus->path());
    // The start took 1, the first revision 2, the second 3 and 4, and the seal 5 and 6. That makes
    // five evidence rows on three lines, and the start's line brings the physical count to four.
    EXPECT_EQ(written.evidence_sequences, (std::vector<std::uint64_t> { 2, 3, 4, 5, 6 }));
    EXPECT_EQ(physical_lines(p.bus->path()), 4u);

    // After the session ended, the user's revision still publishes, as terminal rows with its receipt.
    ASSERT_TRUE(p.bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, false,
        TranscriptDelivery::SinkAccepted, std::nullopt));
    EXPECT_TRUE(p.publish(p.add(occ(40000, 50000), "late")).empty());
    // The late addition was not published but did go through the reducer, so the base revision is
    // read from the reducer now rather than remembered from before.
    auto edited = p.reducer.apply_user_revision(p.ledger, { take, "Ala ma kota.", p.reducer.revision(), DocumentRevisionProvenance::UserEdit });
    ASSERT_TRUE(edited) << edited.error().message();
    auto user = publish_revision(*p.bus, *edited, p.ledger);
    // Without this check an empty result would skip the loop below and the test would pass with
    // nothing verified.
    ASSERT_FALSE(user.empty());
    for (auto const& row : user) {
        EXPECT_TRUE(row.terminal);
        EXPECT_EQ(row.phase, Phase::Formatted);
        EXPECT_EQ(row.reducer_action, "apply_manual_edit");
        ASSERT_TRUE(row.document_revision_receipt);
        EXPECT_EQ(row.document_revision_receipt->rendered_text, "Ala ma kota.");
    }
    // Out of order: the same revision again publishes nothing.
    EXPECT_TRUE(publish_revision(*p.bus, *edited, p.ledger).empty());
}

TEST(RevisionPublication, ChannelRowsAreDurableOnlyWhenFreshOrForced)
{
    Publishing p(channel());
    ASSERT_EQ(p.publish(p.add(occ(0, 16000), "ala")).size(), 1u);
    // Index 0 again (already published) and index 1 (fresh): only the fresh row is written.
    auto second = p.publish(p.add(occ(20000, 30000), "ma"));
    // Both rows are returned to the caller even though only one is written.
    ASSERT_EQ(second.size(), 2u);
    // The row that is not durable shares its number with the next durable row.
    EXPECT_EQ(second[0].sequence, second[1].sequence);
    // The start has 1 and the first revision 2. The repeated index 0 is given 3 without using it
    // up, so the fresh index 1 is stored as 3 and the file shows no gap.
    EXPECT_EQ(read_bus(p.bus->path()).evidence_sequences, (std::vector<std::uint64_t> { 2, 3 }));
    // A terminal seal is forced: both rows are written though neither is fresh.
    auto sealed = p.seal_take();
    ASSERT_EQ(sealed.size(), 2u);
    auto written = read_bus(p.bus->path());
    EXPECT_EQ(written.evidence_sequences, (std::vector<std::uint64_t> { 2, 3, 4, 5 }));
    // The indexes form a set, so writing both rows again under the seal adds nothing to it.
    EXPECT_EQ(p.bus->lock().state.published_indexes, (std::set<std::uint64_t> { 0, 1 }));
}

// A manual document capture: a take without committed words whose document the user writes.
struct ManualDocument : Publishing {
    // Binding yields the capture that completion needs, and the completed capture is what the
    // reducer is given. The epoch recorded on the bus last is the one the published row later
    // carries.
    explicit ManualDocument(TranscriptSession session)
        : Publishing(std::move(session))
    {
        auto bound = ledger.bind_manual_document_capture(take, 1);
        EXPECT_TRUE(bound);
        auto completed = ledger.complete_manual_document_capture(*bound, 0);
        EXPECT_TRUE(completed);
        reducer.set_manual_capture(*completed);
        reducer.mark_capture_terminal();
        bus->record_capture_epoch(1);
    }
    // Each write is based on the reducer's current revision, so writes can follow one another even
    // when the earlier one was never published.
    std::expected<TranscriptRevision, UserRevisionRefusal> write(std::string text)
    {
        return reducer.apply_user_revision(ledger, { take, std::move(text), reducer.revision(), DocumentRevisionProvenance::UserEdit });
    }
};

TEST(RevisionPublication, EntrylessUserRevisionNeedsASessionThatEndedWithADocument)
{
    struct Case {
        TranscriptSessionEndReason reason;
        bool published;
    };
    // Completed and DeliveryFailed count as ends that leave a document. StartFailed and
    // ChordPrefix do not, so the same edit publishes one row or none depending on the reason
    // alone.
    for (auto const& c : { Case { TranscriptSessionEndReason::Completed, true }, Case { TranscriptSessionEndReason::StartFailed, false },
             Case { TranscriptSessionEndReason::ChordPrefix, false }, Case { TranscriptSessionEndReason::DeliveryFailed, true } }) {
        SCOPED_TRACE(as_str(c.reason));
        ManualDocument p(dictation());
        auto before_end = p.write("Notatka.");
        ASSERT_TRUE(before_end) << before_end.error().message();
        // Not before the session ended.
        EXPECT_TRUE(publish_revision(*p.bus, *before_end, p.ledger).empty());
        p.bus->publish_ended_with_delivery_text(c.reason, false, TranscriptDelivery::Unattempted, std::nullopt);
        auto revision = p.write("Notatka druga.");
        ASSERT_TRUE(revision) << revision.error().message();
        auto rows = publish_revision(*p.bus, *revision, p.ledger);
        EXPECT_EQ(rows.size(), c.published ? 1u : 0u);
        // The refused cases stop here, since the checks below index the first row.
        if (rows.empty())
            continue;
        EXPECT_TRUE(rows[0].terminal);
        EXPECT_EQ(rows[0].label, "");
        EXPECT_EQ(rows[0].capture_epoch, 1u);
        EXPECT_TRUE(rows[0].acoustic_receipts.empty());
        EXPECT_EQ(read_bus(p.bus->path()).lines.back().at("rendered_text"), "Notatka druga.");
    }
}

TEST(RevisionPublication, SilentCoverageUpdateWritesNothingAndShowsOnTheEnd)
{
    ManualDocument p(dictation());
    energy::AcousticSpeechEvidence evidence;
    auto coverage = p.ledger.assess_seal_coverage(take, 1, evidence, 1600);
    ASSERT_TRUE(p.ledger.record_seal_coverage(coverage));
    auto revision = p.reducer.apply_seal_coverage(coverage, std::nullopt);
    EXPECT_TRUE(publish_revision(*p.bus, revision, p.ledger).empty());
    // The bus remembers the revision although it wrote no row for it; the end row below takes its
    // reducer_revision from this state.
    EXPECT_EQ(p.bus->lock().state.last_revision, revision.revision);
    p.bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, false, TranscriptDelivery::Unattempted, std::nullopt);
    auto written = read_bus(p.bus->path());
    ASSERT_EQ(written.lines.size(), 2u); // started, ended
    EXPECT_EQ(written.lines[1].at("status"), "session_ended");
    EXPECT_EQ(written.lines[1].at("reducer_revision"), revision.revision);
    EXPECT_TRUE(written.lines[1].at("seal_coverage").is_object());
}

TEST(RevisionPublication, DirectTranscriptsStopAtTheTerminalCapability)
{
    palavo::testing::TempDir dir;
    auto bus = TranscriptBus::open_with_path(dictation(), dir / "bus.jsonl", fixed_clock());
    bus->publish_started();
    TranscriptReducer reducer(fixed_time);
    ledger::AcousticLedger ledger;
    // Direct transcripts are switched on explicitly before the first one is applied.
    reducer.set_direct_mode_disabled(false);
    auto partial = reducer.apply_direct_transcript(observed(occ(0, 100), ObservationProducer::Whisper), "ala", false);
    ASSERT_TRUE(partial);
    auto rows = publish_direct_revision(*bus, *partial);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].reducer_action, "apply_direct_transcript");
    EXPECT_TRUE(rows[0].acoustic_receipts.empty());
    // The copy holds its own state, so ending `reducer` below leaves this one able to accept more
    // transcripts.
    auto unended = reducer; // goes on as if the end had not come
    auto terminal = reducer.apply_direct_transcript_end(take, 1);
    ASSERT_TRUE(terminal);
    rows = publish_direct_revision(*bus, *terminal);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].reducer_action, "apply_direct_transcript_terminal");
    EXPECT_EQ(rows[0].phase, Phase::Finalizing);
    // After the terminal capability a direct transcript publishes nothing.
    ASSERT_TRUE(unended.apply_direct_transcript(observed(occ(200, 300), ObservationProducer::Whisper, 2, 0), "kot", false));
    auto late = unended.apply_direct_transcript(observed(occ(200, 300), ObservationProducer::Whisper, 2, 1), "kota", false);
    ASSERT_TRUE(late);
    // The late revision must be newer than the terminal one. Otherwise the empty result could come
    // from the ordering rule instead of the terminal one.
    ASSERT_GT(late->revision, terminal->revision);
    EXPECT_TRUE(publish_direct_revision(*bus, *late).empty());

    bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, false, TranscriptDelivery::Unattempted, std::nullopt);
    auto edited = reducer.apply_user_revision(ledger, { take, "Ala.", reducer.revision(), DocumentRevisionProvenance::UserEdit });
    ASSERT_TRUE(edited) << edited.error().message();
    rows = publish_direct_revision(*bus, *edited);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].reducer_action, "apply_direct_document_revision");
    EXPECT_EQ(rows[0].phase, Phase::Formatted);
    EXPECT_TRUE(rows[0].terminal);
    EXPECT_TRUE(rows[0].document_revision_receipt);
    // An edit based on a revision that is not the last row's publishes nothing.
    auto stale = reducer.apply_user_revision(ledger, { take, "Ala!", reducer.revision(), DocumentRevisionProvenance::UserEdit });
    ASSERT_TRUE(stale);
    // The reducer has already accepted this edit, so changing the revision of the bus's last row
    // leaves publication as the only place that can turn it away.
    bus->lock().state.last_event->reducer_revision = 1;
    EXPECT_TRUE(publish_direct_revision(*bus, *stale).empty());
}

} // namespace
} // namespace palavo::presentation
