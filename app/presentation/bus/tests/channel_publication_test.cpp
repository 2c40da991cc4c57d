/*
 * Checks how a channel's transcript bus closes a capture, judges its speech evidence, and stamps
 * recipients and co-audience onto the rows it writes. ChannelBus opens a real JSONL file in a
 * temporary directory and leaves two rows in it, so the tests find new rows from index 2 on.
 * ChannelLedger scripts the acoustic side; observe_channel_publication_evidence carries its result
 * into the bus state, and publish_channel_closed later decides from that state. Both fixtures must
 * agree on session "ch-1" and on the epoch, or no evidence is produced. Tests also edit the locked
 * state directly to reach situations that would otherwise need a whole capture.
 */
#include <palavo/presentation/channel_publication.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/base/fs.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/testing/testing.h>

#include "logical_rows.h"

namespace palavo::presentation {
namespace {

using Json = nlohmann::ordered_json;
using ledger::SlotWitness;

constexpr std::int64_t start_ms = 1797500000000;
constexpr std::uint64_t epoch = 3;

// A clock that stands still makes emitted_at and hold_until exact values that can be compared,
// rather than ranges.
TranscriptBus::Clock fixed_clock()
{
    return [] { return from_unix_ms(start_ms); };
}

TranscriptSession channel_session()
{
    // The id "ch-1" is repeated in the ledger, the recipients rows and the direct capability.
    // Changing it here alone would make those inputs belong to another session.
    return { "ch-1", std::string("codex"), false, false, true, TranscriptMode::Agent };
}

// Session and recipient vary between tests. Channel "3" is fixed, and it comes back on the closing
// copy row, which shows that later rows borrow fields from this one.
std::string recipients_row(std::string_view session, std::string_view recipient)
{
    return Json { { "schema", "palavo.channel-recipients.v1" }, { "kind", "channel_recipients" }, { "session_id", session },
        { "channel", "3" }, { "audience", "codex" }, { "recipients", Json::array({ recipient }) },
        { "emitted_at", "2026-12-18T10:00:00.000000Z" } }
        .dump();
}

std::vector<Json> rows_of(fs::path const& path) { return testing::logical_rows(path); }

// Derives the channel and session names from the digit, so member(5, "gemini") becomes channel "5"
// with session "s-5". The digit itself is what the co-audience is ordered by.
ChannelCohortMember member(std::uint8_t digit, std::string audience)
{
    return { std::to_string(digit), std::move(audience), "s-" + std::to_string(digit), std::string("openai"), std::nullopt, digit };
}

// A channel capture's ledger: Silero-measured speech of `speech_ms` at
// 16 kHz and one committed occurrence whose words carry the given witnesses.
struct ChannelLedger {
    ledger::AcousticLedger ledger;

    ChannelLedger(std::uint64_t speech_ms, std::vector<SlotWitness> witnesses)
    {
        // Writes straight into the ledger's state, so no audio or recognizer is needed. The values
        // below must therefore be consistent by themselves.
        auto& state = ledger::testing::ScriptedWordAdmission::mutable_state(ledger);
        ledger::SealCoverageReceipt coverage;
        coverage.session_id = "ch-1";
        coverage.capture_epoch = epoch;
        coverage.sample_rate_hz = 16000;
        // 16 samples make one millisecond at 16 kHz: 380 ms becomes 6080 samples and 400 ms
        // becomes 6400.
        coverage.speech_samples = speech_ms * 16;
        coverage.covered_samples = coverage.speech_samples;
        // Evidence depends on this producer name; the "another producer" case below replaces it
        // and gets none.
        coverage.speech_producer = "silero_boundaries";
        coverage.availability = "observed";
        // Two seconds at 16 kHz, the same span as the occurrence below. Zero here would count as
        // not observed and yield no evidence, however much speech is claimed.
        coverage.observed_samples = 32000;
        state.latest_seal_coverage = coverage;
        ledger::CommittedObservation committed;
        std::uint64_t at = 0;
        for (auto const& witness : witnesses) {
            ledger::WordSlot slot;
            slot.sample_start = at;
            // The inner assignment advances the cursor first, so slots lie end to end: samples 0
            // to 1600, then 1600 to 3200, 100 ms for each word.
            slot.sample_end = at += 1600;
            slot.text = "word";
            slot.witness = witness;
            committed.slots.push_back(slot);
        }
        committed.label = "word";
        // The identity has to carry the bus's session and epoch, because an occurrence of another
        // session makes the observation give up.
        state.committed[ledger::OccurrenceIdentity("ch-1", epoch, 0, 32000)] = committed;
    }
};

// Holds everything one test needs for a channel. A fresh one is built for each table case, so rows
// and state never leak from one case into the next.
struct ChannelBus {
    ::palavo::testing::TempDir dir;
    // Member order matters: path is built from dir and bus opens path. Destruction runs the other
    // way round, so the bus pointer is dropped before the directory is removed.
    fs::path path { dir.path() / "bus.jsonl" };
    std::shared_ptr<TranscriptBus> bus { TranscriptBus::open_with_path(channel_session(), path, fixed_clock()) };

    // A started channel whose document reads "hello there" at revision 5.
    ChannelBus()
    {
        // Sent before the start row, so the file begins with recipients and then started. It is
        // also the row whose recipients the bus remembers for those that follow.
        record_channel_receipt(*bus, recipients_row("ch-1", "codex"));
        bus->publish_started();
        bus->record_capture_epoch(epoch);
        auto locked = bus->lock();
        // The event is placed in memory only and adds no row, which is why the file still holds
        // two rows after construction.
        TranscriptBusEvidenceEvent last;
        last.session_id = "ch-1";
        last.sequence = 2;
        // Must equal the revision of the direct capability that some tests hand to the bus.
        last.reducer_revision = 5;
        last.capture_epoch = epoch;
        last.rendered_text = "hello there";
        locked.state.last_event = last;
        // The next sequenced row gets 3 and the one after it 4; the tests below count on this.
        locked.state.sequence = 2;
    }
};

// A refusal needs two things together: speech below the floor and no confirmed word. The table
// breaks one condition at a time, and no direct capability is set, so the decision rests on the
// observed evidence.
TEST(ChannelPublication, SoundWithoutSpeechIsRefusedBelowTheSpeechFloor)
{
    using Witness = SlotWitness;
    struct Case {
        char const* name;
        std::uint64_t speech_ms;
        std::vector<Witness> witnesses;
        bool refused;
    };
    // 380 ms is under 400 and neither word is confirmed, so it is refused. Exactly 400 ms is no
    // longer below the floor. With only 20 ms, one confirmed word beside an unwitnessed one is
    // enough to publish.
    Case const cases[] = {
        { "380 ms, unwitnessed words", 380, { Witness { SlotWitness::Unwitnessed {} }, Witness { SlotWitness::Absent {} } }, true },
        { "400 ms, unwitnessed words", 400, { Witness { SlotWitness::Unwitnessed {} } }, false },
        { "little speech, witnessed words", 20, { Witness { SlotWitness::Confirmed {} }, Witness { SlotWitness::Unwitnessed {} } }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelBus channel;
        ChannelLedger ledger(c.speech_ms, c.witnesses);
        // Has to run before the close, which is given no ledger and can only use what was stored
        // on the bus.
        observe_channel_publication_evidence(*channel.bus, ledger.ledger);
        ASSERT_TRUE(channel.bus->lock().state.channel_evidence);
        ASSERT_TRUE(publish_channel_closed(*channel.bus, 0));
        EXPECT_TRUE(publish_channel_closed(*channel.bus, 0)); // once: a second close writes nothing
        auto rows = rows_of(channel.path);
        ASSERT_EQ(rows.size(), 4u); // recipients, started, then the two closing rows
        if (c.refused) {
            EXPECT_EQ(rows[2].at("schema"), "palavo.transcript-publication.v1");
            EXPECT_EQ(rows[2].at("status"), "channel_publication_refused");
            EXPECT_EQ(rows[2].at("reason"), "sound_without_speech");
            EXPECT_EQ(rows[2].at("speech_floor_ms"), 400);
            // The refusal and the session end each take a number of their own: 3 here, 4 on the
            // row after it.
            EXPECT_EQ(rows[2].at("sequence"), 3);
            EXPECT_EQ(rows[2].at("capture_epoch"), epoch);
            EXPECT_EQ(rows[2].at("seal_coverage").at("speech_samples"), 380 * 16);
            EXPECT_EQ(rows[2].at("recipients"), Json::parse(R"(["codex"])")); // the channel envelope
            EXPECT_EQ(rows[3].at("status"), "session_ended");
            EXPECT_EQ(rows[3].at("phase"), "no_speech");
            EXPECT_EQ(rows[3].at("end_reason"), "completed");
            EXPECT_EQ(rows[3].at("sample_rate_hz"), 16000);
            EXPECT_EQ(rows[3].at("sequence"), 4);
            // A refusal ends the session as well as closing the channel, unlike a publication,
            // which leaves the session open.
            auto locked = channel.bus->lock();
            EXPECT_TRUE(locked.state.ended && locked.state.channel_closed);
        } else {
            EXPECT_EQ(rows[2].at("status"), "transcript_sealed");
            EXPECT_EQ(rows[3].at("schema"), "palavo.transcript.v1");
        }
    }
}

// Here the direct capability is what allows publishing, with no ledger observed. The evidence row
// comes first and the clean copy with the text second.
TEST(ChannelPublication, PublishedCaptureWritesTheSealedRowAndItsCopy)
{
    // The hold is in seconds: 30 moves hold_until 30000 ms past the fixed clock, while 0 leaves
    // the key out instead of writing the current time.
    for (std::uint32_t hold : { 0u, 30u }) {
        ChannelBus channel;
        {
            auto locked = channel.bus->lock();
            // Session and revision match the fixture's last event, "ch-1" at revision 5. The
            // surrounding braces release the lock before the close works on the same bus.
            locked.state.terminal_direct_capability = DirectPublicationCapability { .session_id = "ch-1", .revision = 5 };
        }
        ASSERT_TRUE(publish_channel_closed(*channel.bus, hold));
        auto rows = rows_of(channel.path);
        ASSERT_EQ(rows.size(), 4u);
        auto const& sealed = rows[2];
        auto const& copy = rows[3];
        EXPECT_EQ(sealed.at("schema"), "palavo.transcript-evidence.v1");
        EXPECT_EQ(sealed.at("status"), "transcript_sealed");
        EXPECT_EQ(sealed.at("closing_decision"), "publish");
        EXPECT_EQ(sealed.at("coverage"), "direct");
        EXPECT_EQ(sealed.at("terminal"), true);
        EXPECT_EQ(sealed.at("sequence"), 3);
        EXPECT_EQ(copy.at("sequence"), 4);
        EXPECT_EQ(copy.at("text"), "hello there");
        EXPECT_EQ(copy.at("status"), "transcript_sealed");
        EXPECT_EQ(copy.at("channel"), "3");
        EXPECT_EQ(sealed.at("emitted_at"), format_rfc3339_us(from_unix_ms(start_ms)));
        if (hold == 0) {
            EXPECT_FALSE(sealed.contains("hold_until"));
        } else {
            EXPECT_EQ(sealed.at("hold_until"), format_rfc3339_us(from_unix_ms(start_ms + 30000)));
            EXPECT_EQ(copy.at("hold_until"), sealed.at("hold_until"));
        }
        auto locked = channel.bus->lock();
        EXPECT_EQ(locked.state.sequence, 4u);
        // Only the sealed row becomes the last event. The copy uses up sequence 4 without
        // replacing it, so the two counters differ by one.
        EXPECT_EQ(locked.state.last_event->sequence, 3u);
        EXPECT_TRUE(locked.state.channel_closed);
        EXPECT_FALSE(locked.state.ended); // the session still ends through its lifecycle row
    }
}

// Having nothing to write is a success, not an error. Whether the channel then counts as closed
// depends on the direct capability.
TEST(ChannelPublication, NothingToPublishWritesNoClosingRows)
{
    // Text of spaces alone is treated like empty text: the file keeps just its recipients and
    // started rows.
    for (std::string const text : { "", "   " }) {
        ChannelBus channel;
        channel.bus->lock().state.last_event->rendered_text = text;
        ASSERT_TRUE(publish_channel_closed(*channel.bus, 0));
        EXPECT_EQ(rows_of(channel.path).size(), 2u);
        EXPECT_FALSE(channel.bus->lock().state.channel_closed); // no direct capability held
    }
    // No evidence row at all, with a direct capability: closed, nothing written.
    ChannelBus channel;
    {
        auto locked = channel.bus->lock();
        locked.state.last_event.reset();
        locked.state.terminal_direct_capability = DirectPublicationCapability { .session_id = "ch-1", .revision = 5 };
    }
    ASSERT_TRUE(publish_channel_closed(*channel.bus, 0));
    EXPECT_EQ(rows_of(channel.path).size(), 2u);
    EXPECT_TRUE(channel.bus->lock().state.channel_closed);
}

// The document has text here, so closing rows are due. With no writer the close must report
// failure, or a caller would take a lost transcript for a published one.
TEST(ChannelPublication, AClosingRowThatCannotBeWrittenIsAnError)
{
    ChannelBus channel;
    channel.bus->lock().state.writer.reset(); // persistence off
    auto closed = publish_channel_closed(*channel.bus, 0);
    EXPECT_FALSE(closed.has_value());
    EXPECT_EQ(rows_of(channel.path).size(), 2u);
}

// Each case makes one change to a ledger that otherwise yields evidence, so a different result can
// be traced to that change.
TEST(ChannelPublication, EvidenceNeedsAnObservedCoverageOfThisCapture)
{
    using Witness = SlotWitness;
    struct Case {
        char const* name;
        std::function<void(ledger::LedgerState&)> change;
        // Whether an observation leaves evidence on the bus. Where this is false, the unwitnessed
        // column is not checked.
        bool evidence;
        bool unwitnessed;
    };
    // Turns an edit of the coverage into an edit of the whole ledger state. It dereferences the
    // optional, which holds because ChannelLedger always fills it.
    auto const coverage = [](auto edit) { return [edit](ledger::LedgerState& s) { edit(*s.latest_seal_coverage); }; };
    Case const cases[] = {
        { "as built", [](auto&) {}, true, true },
        { "another epoch", coverage([](auto& c) { c.capture_epoch = epoch + 1; }), false, false },
        { "another producer", coverage([](auto& c) { c.speech_producer = "energy"; }), false, false },
        { "not observed", coverage([](auto& c) { c.observed_samples = 0; }), false, false },
        { "no sample rate", coverage([](auto& c) { c.sample_rate_hz.reset(); }), false, false },
        { "unavailable",
            coverage([](auto& c) { c.status.kind = ledger::SealCoverageStatus::Kind::Unavailable; }), false, false },
        { "no coverage", [](auto& s) { s.latest_seal_coverage.reset(); }, false, false },
        { "a foreign occurrence ends the walk",
            [](auto& s) { s.committed[ledger::OccurrenceIdentity("other", epoch, 0, 10)] = {}; }, false, false },
        { "a slotless text ends the walk",
            [](auto& s) { s.committed[ledger::OccurrenceIdentity("ch-1", epoch, 40000, 41000)].label = "hm"; }, false, false },
        { "a slotless blank occurrence is passed over",
            [](auto& s) { s.committed[ledger::OccurrenceIdentity("ch-1", epoch, 40000, 41000)].label = " "; }, true, true },
        { "no words, no trail: not unwitnessed", [](auto& s) { s.committed.clear(); }, true, false },
        { "no words but trail text",
            [](auto& s) {
                // With no committed words, the candidate label "hey" is the only text left. It
                // turns the verdict to unwitnessed, where the case before, with neither words nor
                // trail, says false.
                s.committed.clear();
                ledger::LayerDecisionReceipt decision;
                decision.observation.occurrence = ledger::OccurrenceIdentity("ch-1", epoch, 0, 100);
                decision.candidate_label = "hey";
                s.layer_decisions.push_back(decision);
            },
            true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelBus channel;
        ChannelLedger ledger(100, { Witness { SlotWitness::Unwitnessed {} } });
        c.change(ledger::testing::ScriptedWordAdmission::mutable_state(ledger.ledger));
        // Without this planted value, a case expecting no evidence would pass even if the
        // observation did nothing, since a new bus starts empty.
        channel.bus->lock().state.channel_evidence = ChannelPublicationEvidence {}; // cleared by every observation
        observe_channel_publication_evidence(*channel.bus, ledger.ledger);
        auto const& evidence = channel.bus->lock().state.channel_evidence;
        ASSERT_EQ(evidence.has_value(), c.evidence);
        if (evidence) {
            EXPECT_EQ(evidence->entirely_unwitnessed, c.unwitnessed);
        }
    }
}

// Three notes are written under three roster states: alone, with company, and after the freeze.
// Comparing their rows shows which roster was used for each.
TEST(ChannelPublication, CoAudienceFollowsTheRosterUntilFrozen)
{
    ChannelBus channel;
    auto roster = std::make_shared<ChannelRoster>();
    roster->replace({ member(3, "codex") }); // only the bus's own channel
    // The digit 3 tells the bus which member is itself. The roster is shared, so later
    // replacements reach it without another call.
    follow_co_audience(*channel.bus, 3, roster);
    record_channel_receipt(*channel.bus, R"({"kind":"note","n":1})");
    roster->replace({ member(5, "gemini"), member(3, "codex"), member(1, "claude") });
    record_channel_receipt(*channel.bus, R"({"kind":"note","n":2})");
    // From here on the stored members are used, and the basis changes from "emission" to
    // "capture_close".
    freeze_co_audience(*channel.bus, roster->current());
    roster->replace({ member(3, "codex"), member(7, "late") });
    record_channel_receipt(*channel.bus, R"({"kind":"note","n":3})");

    auto rows = rows_of(channel.path);
    ASSERT_EQ(rows.size(), 5u);
    // Once the bus's own channel is left out nobody remains, and then both keys are omitted rather
    // than written as an empty list.
    EXPECT_FALSE(rows[2].contains("co_audience"));
    EXPECT_FALSE(rows[2].contains("co_audience_basis"));
    // Ordered JSON objects compare equal only with their keys in the same order, so the order of
    // keys here is part of the expectation.
    auto const expected = Json::parse(R"([
        {"audience":"claude","channel":"1","provider":"openai","session_id":"s-1"},
        {"audience":"gemini","channel":"5","provider":"openai","session_id":"s-5"}])");
    EXPECT_EQ(rows[3].at("co_audience"), expected); // ordered by digit, own channel left out
    EXPECT_EQ(rows[3].at("co_audience_basis"), "emission");
    EXPECT_EQ(rows[4].at("co_audience"), expected); // the late channel never shows
    EXPECT_EQ(rows[4].at("co_audience_basis"), "capture_close");

    // A bus that never followed a roster gets none from a freeze.
    ChannelBus lone;
    freeze_co_audience(*lone.bus, roster->current());
    EXPECT_TRUE(lone.bus->lock().state.co_audience.is_unset());
    // The direct form lists channel first, unlike the co_audience entries above. The empty
    // optional and the numeric digit do not appear in it.
    EXPECT_EQ(ChannelCohortMember(member(2, "x")).to_json(),
        R"({"channel":"2","audience":"x","session_id":"s-2","provider":"openai"})");
}

TEST(ChannelPublication, OnlyTheSessionsFirstRecipientsRowIsRemembered)
{
    ChannelBus channel; // remembered "codex" from its first row
    // This row names "claude" for the same session, yet it is written with "codex": the remembered
    // recipients replace the row's own.
    record_channel_receipt(*channel.bus, recipients_row("ch-1", "claude"));
    record_channel_receipt(*channel.bus, recipients_row("ch-2", "gemini"));
    auto rows = rows_of(channel.path);
    ASSERT_EQ(rows.size(), 4u); // every recipients row is written
    for (auto const& row : rows)
        EXPECT_EQ(row.at("recipients"), Json::parse(R"(["codex"])"));
    EXPECT_EQ(channel.bus->lock().state.sequence, 2u); // receipts take no sequence

    // A row of another session is not remembered.
    ::palavo::testing::TempDir dir;
    // Opened without the ChannelBus fixture, so no recipients have been remembered yet.
    auto bus = TranscriptBus::open_with_path(channel_session(), dir.path() / "bus.jsonl", fixed_clock());
    record_channel_receipt(*bus, recipients_row("ch-2", "gemini"));
    // The session is right this time, but recipients is a plain string and several usual fields
    // are absent. The row is written, yet not remembered.
    record_channel_receipt(*bus, R"({"schema":"palavo.channel-recipients.v1","session_id":"ch-1","recipients":"x"})");
    EXPECT_FALSE(bus->lock().state.channel_receipt);
    record_channel_receipt(*bus, R"({"kind":"note"})");
    auto rows_written = rows_of(dir.path() / "bus.jsonl");
    ASSERT_EQ(rows_written.size(), 3u);
    EXPECT_EQ(rows_written[1].at("recipients"), "x"); // written as given
    EXPECT_FALSE(rows_written[2].contains("recipients"));
}

// Session, epoch, exact text and coverage must all fit, and the document must still be unsealed.
// Changes are made one after another, so each expectation builds on the state left by the last.
TEST(ChannelPublication, RefusedDocumentMatchesOnlyTheOpenDocument)
{
    ChannelBus channel;
    ledger::TerminalFinalityRefusal refusal;
    refusal.session_id = "ch-1";
    refusal.capture_epoch = epoch;
    EXPECT_TRUE(matches_refused_document(*channel.bus, refusal, "hello there"));
    // A mere beginning of the document's text is not a match.
    EXPECT_FALSE(matches_refused_document(*channel.bus, refusal, "hello"));
    auto other = refusal;
    other.capture_epoch = epoch + 1;
    EXPECT_FALSE(matches_refused_document(*channel.bus, other, "hello there"));
    other = refusal;
    other.coverage = ledger::SealCoverageReceipt { .session_id = "ch-1", .capture_epoch = epoch };
    EXPECT_FALSE(matches_refused_document(*channel.bus, other, "hello there")); // the row holds no coverage
    // Stores the same coverage on the row in its projected form. Now both sides hold it, and the
    // refusal that just failed matches.
    channel.bus->lock().state.last_event->seal_coverage = ProjectedSealCoverageReceipt::from(*other.coverage);
    EXPECT_TRUE(matches_refused_document(*channel.bus, other, "hello there"));
    // Nothing else changes, so the lost match comes from the seal alone.
    channel.bus->lock().state.terminal_sealed = true;
    EXPECT_FALSE(matches_refused_document(*channel.bus, other, "hello there"));
}

} // namespace
} // namespace palavo::presentation
