/*
 * Fixes the JSON text of the rows on the transcript bus, both ways: what is written for a given
 * value, and what the reader accepts or refuses. Small builders make a plain and a full row of two
 * kinds, `TranscriptBusEvidenceEvent` and `CleanTranscriptEvent`, and the tests write them, read
 * them back and compare, or damage one key and compare the error text word for word. Evidence rows
 * of one revision are also folded by `DurableRevision` into a single line, which
 * `expand_shared_revision` turns back into rows. Key order and error wording are part of what is
 * checked, so a change to either shows here.
 */
#include <palavo/presentation/bus_rows.h>
#include <palavo/presentation/bus_rows_json.h>

#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <palavo/testing/build_paths.h>
#include <palavo/testing/enum_names.h>
#include <palavo/testing/testing.h>

#include "../../receipts/tests/json_checks.h"
#include "../../receipts/tests/receipt_fixtures.h"

namespace palavo::presentation {
namespace {

using row_json::Json;
using testing::error_of;
using testing::keys_of;

// Kept out of `full_evidence_row` because the bus form leaves it out; tests add it where they
// compare the bus form with the transport form.
ledger::UncertainSpan uncertain_span()
{
    return { { "take-1", 1, 16000, 32000 }, 16100, 31900, 6, 11, ledger::ObservationProducer::Whisper,
        ledger::WordConfidenceSource::WhisperTokenLogprob, -1250, true };
}

// Builds one of a run of rows that differ only in their occurrence keys. Session, revision, action
// and rendered text are the same for any index, which lets several of them share one head in a
// `DurableRevision`.
TranscriptBusEvidenceEvent evidence_row(std::uint64_t index)
{
    TranscriptBusEvidenceEvent row;
    row.sequence = 10 + index;
    // One digit is filled in, so the time is well formed for an index of 0 to 9 only.
    row.emitted_at = fmt::format("2026-12-17T10:00:0{}.000000Z", index);
    row.session_id = "take-1";
    row.reducer_revision = 7;
    row.reducer_action = "apply_ledger_decision";
    row.occurrence_session_id = "take-1";
    row.capture_epoch = 1;
    // Ranges are half-open and meet without a gap: index 0 covers 0 to 16000, index 1 covers 16000
    // to 32000.
    row.sample_start = 16000 * index;
    row.sample_end = 16000 * (index + 1);
    row.document_index = index;
    row.label = fmt::format("word{}", index);
    row.rendered_text = "word0 word1 word2";
    row.flags.can_copy = true;
    row.acoustic_receipts = { testing::full_acoustic_receipt() };
    // Ties the receipt to its row, so that receipts of different rows differ and one put on the
    // wrong row would fail a comparison.
    row.acoustic_receipts[0].sample_start = row.sample_start;
    return row;
}

// A row with every optional key written.
TranscriptBusEvidenceEvent full_evidence_row()
{
    auto row = evidence_row(0);
    row.delivery_text = "word0 word1 word2";
    row.audience = "agent:codex";
    row.document_revision_receipt = ledger::ManualDocumentRevisionReceipt { "user-edit-take-1-6-7-0", "user-edit", "take-1", 6, 7,
        {}, {}, "text", 1, std::nullopt };
    row.seal_coverage = ProjectedSealCoverageReceipt { .status = "complete", .coverage_ratio = 1.0 };
    row.comparison = ProjectedTranscriptComparisonReceipt { "a", 1, "b", "c", 2, "d" };
    row.consultation_presentations = { ProjectedConsultationPresentation { "r", "c", "t", 1, 2, {}, "x" } };
    // Phase and delivery are written for a plain row too; they are set here so that values other
    // than the defaults make the round trip.
    row.delivery = TranscriptDelivery::CopiedToClipboard;
    row.phase = TranscriptProjectionPhase::CoverageRefused;
    return row;
}

// `keys_of` gives the keys in the order they are written, so the comparison covers order as well
// as presence.
TEST(EvidenceRow, KeysInTableOrderAndOptionalKeysOnlyWhenPresent)
{
    auto row = evidence_row(0);
    EXPECT_EQ(keys_of(row_json::to_value(row)),
        (std::vector<std::string> { "schema", "sequence", "emitted_at", "session_id", "mode", "reducer_revision", "reducer_action",
            "occurrence_session_id", "capture_epoch", "sample_start", "sample_end", "document_index", "label", "rendered_text",
            "phase", "can_paste", "can_insert", "can_copy", "can_retranscribe", "can_format", "can_send_to_agent", "terminal",
            "lifecycle_terminal", "delivery", "acoustic_receipts" }));

    row = full_evidence_row();
    auto const value = row_json::to_value(row);
    // The 25 keys of the plain row and the six optional ones: delivery text, audience, revision
    // receipt, seal coverage, comparison and consultation presentations.
    EXPECT_EQ(value.size(), 31u);
    EXPECT_EQ(value.at("delivery"), "copied_to_clipboard");
    EXPECT_EQ(value.at("phase"), "coverage_refused");

    // The same row is read from table order and from sorted order, so the reader must not lean on
    // where a key stands.
    for (auto const& text : { row.to_json(), row_json::to_sorted_value(row).dump() }) {
        auto back = TranscriptBusEvidenceEvent::from_json(text);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, row);
    }

    // The uncertain words reach the GUI process with the transport form; the bus never holds them.
    row.uncertain_spans = { uncertain_span() };
    // Still 31: setting the spans adds no key to the bus form.
    EXPECT_EQ(row_json::to_value(row).size(), 31u);
    EXPECT_EQ(row.to_json().find("uncertain_spans"), std::string::npos);
    auto sent = TranscriptBusEvidenceEvent::from_json(row.to_transport_json());
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
    EXPECT_EQ(*sent, row);
}

TEST(EvidenceRow, ReaderDefaultsAndRefusals)
{
    auto value = row_json::to_value(evidence_row(1));
    // These ten may be missing and are then filled with defaults; the other keys of the plain row
    // stay. The row was built with `can_copy` true, so the all-default flags checked below can
    // only come from the missing key.
    for (auto key : { "phase", "can_paste", "can_insert", "can_copy", "can_retranscribe", "can_format", "can_send_to_agent",
             "terminal", "lifecycle_terminal", "delivery" })
        value.erase(key);
    // A key the reader does not know is passed over, not refused.
    value["unknown"] = "skipped";
    auto read = TranscriptBusEvidenceEvent::from_json(value.dump());
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->phase, TranscriptProjectionPhase::Listening);
    EXPECT_EQ(read->flags, ActionFlags {});
    EXPECT_EQ(read->delivery, TranscriptDelivery::Unattempted);

    // Pairs one change to a good row with the full error text. Names must match exactly: a capital
    // letter, a trailing space or a hyphen in place of an underscore is enough to be refused.
    // `mode` is required although `phase` and `delivery` are not. An error inside a nested struct
    // carries its path, as in `acoustic_receipts[0]`, before the name of that struct.
    testing::Damage<Json> const cases[] = {
        { [](Json& j) { j.erase("label"); }, "struct TranscriptBusEvidenceEvent: missing field `label`" },
        { [](Json& j) { j.erase("acoustic_receipts"); }, "struct TranscriptBusEvidenceEvent: missing field `acoustic_receipts`" },
        { [](Json& j) { j.erase("mode"); }, "struct TranscriptBusEvidenceEvent: missing field `mode`" },
        { [](Json& j) { j["mode"] = "Dictation"; },
            "struct TranscriptBusEvidenceEvent: mode: unknown variant `Dictation`, expected one of `dictation`, `agent`, `assistive`" },
        { [](Json& j) { j["phase"] = "listening "; },
            "struct TranscriptBusEvidenceEvent: phase: unknown variant `listening `, expected one of `listening`, `finalizing`, "
            "`formatted`, `coverage_refused`, `no_speech`, `error`" },
        { [](Json& j) { j["delivery"] = "sink-accepted"; },
            "struct TranscriptBusEvidenceEvent: delivery: unknown variant `sink-accepted`, expected one of `unattempted`, "
            "`composer_pending`, `sink_accepted`, `retained`, `copied_to_clipboard`, `deferred_insert_armed`" },
        { [](Json& j) { j["acoustic_receipts"][0].erase("session_id"); },
            "struct TranscriptBusEvidenceEvent: acoustic_receipts[0]: struct ProjectedAcousticReceipt: missing field `session_id`" },
        { [](Json& j) { j["can_copy"] = 1; }, "struct TranscriptBusEvidenceEvent: invalid type: integer, expected a boolean for `can_copy`" },
        // The expander takes only the exact schema, so the reader does too.
        { [](Json& j) { j["schema"] = "palavo.transcript-evidence.v0"; },
            "struct TranscriptBusEvidenceEvent: schema `palavo.transcript-evidence.v0` is not `palavo.transcript-evidence.v1`" },
    };
    testing::expect_damage_refusals(row_json::to_value(evidence_row(1)), cases, &TranscriptBusEvidenceEvent::from_json);
}

TEST(DurableRevision, OneLineExpandsToTheRowsOfTheRevision)
{
    std::vector rows { evidence_row(0), evidence_row(1), evidence_row(2) };
    // The receipt is not one of the nine occurrence keys, so expansion takes it from the head row.
    // It has to be the same on all three rows, or the rows read back would not equal those put in.
    rows[0].document_revision_receipt = ledger::ManualDocumentRevisionReceipt { "user-edit-take-1-6-7-0", "user-edit", "take-1", 6,
        7, {}, {}, "text", std::nullopt, std::nullopt };
    for (auto& row : rows)
        row.document_revision_receipt = rows[0].document_revision_receipt;
    auto revision = DurableRevision::of(rows);
    ASSERT_TRUE(revision);
    // No rows means no head, so there is no revision rather than an empty one.
    EXPECT_EQ(DurableRevision::of({}), std::nullopt);
    auto const line = revision->to_json();
    // The bus holds one row per line, so a newline inside the text would split the revision in
    // two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto const value = Json::parse(line);
    auto keys = keys_of(value);
    // The two encoding keys come last, after the complete head row.
    EXPECT_EQ(std::vector(keys.end() - 2, keys.end()), (std::vector<std::string> { "persistence_encoding", "occurrence_rows" }));
    EXPECT_EQ(value.at("persistence_encoding"), "shared-revision.v1");
    // Three rows make a head and two occurrences; the first row is not repeated in the array.
    ASSERT_EQ(value.at("occurrence_rows").size(), 2u);
    EXPECT_EQ(keys_of(value.at("occurrence_rows")[0]),
        (std::vector<std::string>(durable_occurrence_keys.begin(), durable_occurrence_keys.end())));

    auto expanded = expand_shared_revision(line);
    ASSERT_TRUE(expanded.has_value()) << expanded.error().to_string();
    ASSERT_EQ(expanded->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // An expanded row has the keys of a plain row in the same order, which also means that the
        // two encoding keys are gone.
        EXPECT_EQ(keys_of(Json::parse((*expanded)[i])), keys_of(row_json::to_value(rows[i])));
        auto back = TranscriptBusEvidenceEvent::from_json((*expanded)[i]);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, rows[i]);
    }

    // A row without the encoding is itself.
    auto plain = rows[0].to_json();
    // The text comes back as the only element, unchanged, so a caller can pass any row through
    // without asking which form it has.
    EXPECT_EQ(expand_shared_revision(plain).value(), std::vector { plain });
}

// The line of a revision of two rows, byte for byte: the head row, then the
// second row's differing keys.
TEST(DurableRevision, TheLineOfARevisionIsItsFixedForm)
{
    std::vector rows { evidence_row(0), evidence_row(1) };
    // Shortens the literal below: the head writes an empty receipt array, and the second row a
    // receipt with little more than its serial and session set. The nine occurrence keys are
    // written even where they equal the head, as `occurrence_session_id` and `capture_epoch` do
    // here.
    rows[0].acoustic_receipts.clear();
    rows[1].acoustic_receipts = { ProjectedAcousticReceipt { .acoustic_serial = "serial-1", .session_id = "take-1" } };
    EXPECT_EQ(DurableRevision::of(rows)->to_json(),
        R"({"schema":"palavo.transcript-evidence.v1","sequence":10,"emitted_at":"2026-12-17T10:00:00.000000Z",)"
        R"("session_id":"take-1","mode":"dictation","reducer_revision":7,"reducer_action":"apply_ledger_decision",)"
        R"("occurrence_session_id":"take-1","capture_epoch":1,"sample_start":0,"sample_end":16000,"document_index":0,)"
        R"("label":"word0","rendered_text":"word0 word1 word2","phase":"listening","can_paste":false,"can_insert":false,)"
        R"("can_copy":true,"can_retranscribe":false,"can_format":false,"can_send_to_agent":false,"terminal":false,)"
        R"("lifecycle_terminal":false,"delivery":"unattempted","acoustic_receipts":[],)"
        R"("persistence_encoding":"shared-revision.v1","occurrence_rows":[{"sequence":11,)"
        R"("emitted_at":"2026-12-17T10:00:01.000000Z","occurrence_session_id":"take-1","capture_epoch":1,)"
        R"("sample_start":16000,"sample_end":32000,"document_index":1,"label":"word1","acoustic_receipts":[{)"
        R"("acoustic_serial_version":1,"acoustic_serial":"serial-1","session_id":"take-1","capture_epoch":0,)"
        R"("sample_start":0,"sample_end":0,"duration_ms":0,"energy_integral":0.0,"mean_rms_dbfs":0.0,"peak_dbfs":0.0,)"
        R"("vad_open_sample":0,"vad_close_sample":0,"evidence_calibration_version":"","word_evidence_receipts":[],)"
        R"("layer_decision_receipts":[],"seal_receipt":null,"manual_edit_receipt":null}]}]})");
}

TEST(DurableRevision, ARowThatWouldExpandPastItsBoundIsTheStorageError)
{
    // A long head row and many occurrences: every occurrence copies the head.
    auto head = evidence_row(0);
    // The line stays short because this text stands in it once, but expanding copies it into 501
    // rows: 501 times 131072 bytes is about 65.7 million bytes of text.
    head.rendered_text = std::string(128 * 1024, 'x');
    auto occurrence_row = evidence_row(1);
    occurrence_row.acoustic_receipts.clear();
    auto const occurrence = row_json::to_value(occurrence_row);
    // Starts with no occurrences; the loop appends them to the JSON directly, so
    // `DurableRevision::of` plays no part in this line.
    auto value = row_json::to_value(DurableRevision { head, {} });
    for (int i = 0; i < 500; ++i) {
        Json row = Json::object();
        // Copies exactly the nine keys, as a row with more or fewer would be refused for its shape
        // before its size mattered.
        for (auto key : durable_occurrence_keys)
            row[std::string(key)] = occurrence.at(std::string(key));
        value["occurrence_rows"].push_back(std::move(row));
    }
    auto const line = value.dump();
    auto expanded = expand_shared_revision(line);
    ASSERT_FALSE(expanded.has_value()) << line.size();
    // The bound is reported with the same message as damaged storage, not with an error of its
    // own.
    EXPECT_EQ(expanded.error().message(), bus_storage_error);

    // The same occurrences under a short head expand.
    value["rendered_text"] = "word0";
    auto const short_line = value.dump();
    auto fine = expand_shared_revision(short_line);
    ASSERT_TRUE(fine.has_value()) << fine.error().to_string();
    // The head and 500 occurrences. They are copies of one row, so repeated sequence numbers are
    // not refused, and the count alone was not what failed above.
    EXPECT_EQ(fine->size(), 501u);
}

TEST(DurableRevision, MalformedEncodingIsTheStorageError)
{
    // Two rows give a single occurrence, which is why the damage below aims at index 0.
    auto const line = Json::parse(DurableRevision::of(std::vector { evidence_row(0), evidence_row(1) })->to_json());
    struct Case {
        std::function<void(Json&)> damage;
        std::string_view detail;
    };
    // The key count is checked both ways: `tenth` makes ten and erasing `label` leaves eight, with
    // the same text for both. With nine keys present, a value of the wrong type or a negative
    // sample names its key. An unknown encoding is refused rather than handed back as a plain row.
    Case const cases[] = {
        { [](Json& j) { j["occurrence_rows"][0]["tenth"] = 1; }, "occurrence row 0 is not an object of exactly nine keys" },
        { [](Json& j) { j["occurrence_rows"][0]["sequence"] = "11"; }, "occurrence row 0 has no valid `sequence`" },
        { [](Json& j) { j["occurrence_rows"][0]["sample_start"] = -1; }, "occurrence row 0 has no valid `sample_start`" },
        { [](Json& j) { j["occurrence_rows"][0]["acoustic_receipts"] = Json::object(); },
            "occurrence row 0 has no valid `acoustic_receipts`" },
        { [](Json& j) { j["occurrence_rows"][0].erase("label"); }, "occurrence row 0 is not an object of exactly nine keys" },
        { [](Json& j) { j["occurrence_rows"] = Json::object(); }, "a shared revision without its occurrence rows" },
        { [](Json& j) { j.erase("occurrence_rows"); }, "a shared revision without its occurrence rows" },
        { [](Json& j) { j["persistence_encoding"] = "shared-revision.v2"; }, "unknown persistence encoding `shared-revision.v2`" },
        { [](Json& j) { j["schema"] = "palavo.transcript.v1"; }, "a shared revision that is not an evidence row" },
    };
    for (auto const& c : cases) {
        // Works on a copy, so one case's damage does not carry into the next.
        auto damaged = line;
        c.damage(damaged);
        auto expanded = expand_shared_revision(damaged.dump());
        ASSERT_FALSE(expanded.has_value()) << c.detail;
        // The message stays the general one for storage, and what exactly was wrong is found only
        // in the root cause.
        EXPECT_EQ(expanded.error().message(), bus_storage_error);
        EXPECT_EQ(expanded.error().root_cause(), c.detail);
    }
}

// Sets the least a row needs here and leaves the rest at defaults, so the written form shows what
// an unset field looks like.
CleanTranscriptEvent started_row()
{
    CleanTranscriptEvent started;
    started.sequence = 1;
    started.session_id = "take-1";
    started.emitted_at = "2026-12-17T10:00:00.000000Z";
    started.status = "session_started";
    return started;
}

// Every key the command-line lane and other writers fill.
CleanTranscriptEvent full_lifecycle_row()
{
    // Starts from the short row and overwrites, so sequence, session and time are the same in
    // both.
    auto full = started_row();
    full.mode = TranscriptMode::Assistive;
    full.utterance_id = 3;
    full.status = "session_ended";
    full.sample_rate_hz = 48000;
    full.capture_epoch = 2;
    full.sample_start = 0;
    full.sample_end = 48000;
    full.audio_start_seconds = 0.1f;
    full.audio_end_seconds = 1.1f;
    full.text = "tekst";
    full.phase = TranscriptProjectionPhase::NoSpeech;
    full.flags = { true, true, true, true, true, true };
    full.terminal = true;
    full.segments = { pipeline::TranscriptSegment { "tekst", 0.1f, 1.1f, std::nullopt } };
    // The first word has all its fields and the second leaves energy and grain unset, so one row
    // covers both the written and the absent form.
    full.words = { { "tekst", "take-1", 2, 0, 48000, -20.5f, TranscriptWordGrain::Phrase }, { "x", "take-1", 2, 1, 2, {}, {} } };
    full.coverage = TranscriptCoverageReceipt { false, "coverage_refused" };
    full.pipeline_session_id = "pipeline-1";
    full.end_reason = TranscriptSessionEndReason::ChordPrefix;
    full.source = "cli_file_verdict";
    return full;
}

// The names a row's phase and end reason are written with read back to them.
TEST(LifecycleRow, PhaseAndEndReasonNamesBothWays)
{
    using P = TranscriptProjectionPhase;
    // `as_str` serves both enums, so a lambda is passed to choose the overload. A new enum value
    // needs its line in these lists, or its name goes unchecked.
    palavo::testing::expect_names_both_ways<P>({ { P::Listening, "listening" }, { P::Finalizing, "finalizing" },
        { P::Formatted, "formatted" }, { P::CoverageRefused, "coverage_refused" }, { P::NoSpeech, "no_speech" },
        { P::Error, "error" } },
        [](P phase) { return as_str(phase); }, [](std::string_view name) { return projection_phase_from(name); });
    using R = TranscriptSessionEndReason;
    palavo::testing::expect_names_both_ways<R>({ { R::Completed, "completed" }, { R::CoverageRefused, "coverage_refused" },
        { R::CoverageRefusedEmpty, "coverage_refused_empty" }, { R::DeliveryFailed, "delivery_failed" },
        { R::StartSuperseded, "start_superseded" }, { R::StartFailed, "start_failed" },
        { R::TranscriptionFailed, "transcription_failed" }, { R::ChordPrefix, "chord_prefix" } },
        [](R reason) { return as_str(reason); }, [](std::string_view name) { return session_end_reason_from(name); });
}

TEST(LifecycleRow, LibraryRowsAndReader)
{
    auto const started = started_row();
    // Seven unset keys, from `utterance_id` to `audio_end_seconds`, are written as null, while
    // `segments`, `words`, `coverage`, `end_reason` and the other late keys are left out
    // altogether.
    EXPECT_EQ(started.to_json(),
        R"({"schema":"palavo.transcript.v1","sequence":1,"session_id":"take-1","mode":"dictation","utterance_id":null,"emitted_at":"2026-12-17T10:00:00.000000Z","status":"session_started","sample_rate_hz":null,"capture_epoch":null,"sample_start":null,"sample_end":null,"audio_start_seconds":null,"audio_end_seconds":null,"text":"","phase":"listening","can_paste":false,"can_insert":false,"can_copy":false,"can_retranscribe":false,"can_format":false,"can_send_to_agent":false,"terminal":false})");

    auto const full = full_lifecycle_row();
    auto const value = row_json::to_value(full);
    EXPECT_EQ(value.at("words")[0].dump(),
        R"({"text":"tekst","session_id":"take-1","capture_epoch":2,"sample_start":0,"sample_end":48000,"energy_db":-20.5,"grain":"phrase"})");
    // An unset grain gives no key at all, not a null.
    EXPECT_FALSE(value.at("words")[1].contains("grain"));
    // The field is a float. Widened to double, 0.1f would print as 0.10000000149011612, so this
    // holds the writer to the short form.
    EXPECT_EQ(value.at("audio_start_seconds").dump(), "0.1");
    for (auto const& row : { started, full }) {
        for (auto const& text : { row.to_json(), row_json::to_sorted_value(row).dump() }) {
            auto back = CleanTranscriptEvent::from_json(text);
            ASSERT_TRUE(back.has_value()) << back.error().to_string();
            EXPECT_EQ(*back, row);
        }
    }

    // Begins again from the good value before each change, so only one thing is wrong at a time.
    auto bad = value;
    bad["end_reason"] = "Completed";
    EXPECT_EQ(error_of(CleanTranscriptEvent::from_json(bad.dump())),
        "struct CleanTranscriptEvent: end_reason: unknown variant `Completed`, expected one of `completed`, `coverage_refused`, "
        "`coverage_refused_empty`, `delivery_failed`, `start_superseded`, `start_failed`, `transcription_failed`, `chord_prefix`");
    bad = value;
    bad["words"][1]["grain"] = "sentence";
    // Only the start is compared: the path to the second word and the refused name, not the list
    // of accepted names that follows.
    EXPECT_TRUE(error_of(CleanTranscriptEvent::from_json(bad.dump())).starts_with("struct CleanTranscriptEvent: words[1]: struct TranscriptWordSpan: grain: unknown variant `sentence`"));
    bad = value;
    bad.erase("status");
    EXPECT_EQ(error_of(CleanTranscriptEvent::from_json(bad.dump())), "struct CleanTranscriptEvent: missing field `status`");
}

// Compares the whole set of flags, so a case fails when one flag too many is given as well as when
// one is missing.
TEST(ActionFlags, ProjectionAvailability)
{
    struct Case {
        TranscriptSession session;
        bool has_text, suppressed, retranscribable;
        ActionFlags flags;
    };
    TranscriptSession const take { "take-1", std::nullopt, true, false, false, TranscriptMode::Dictation };
    auto blocked = take;
    blocked.paste_blocked = true;
    TranscriptSession const channel { "c-1", "agent:codex", true, false, true, TranscriptMode::Agent };
    // An ordinary take with text gets all six. Without text only the fourth flag is left.
    // Suppression leaves only the third, even though the take has text and can be retranscribed.
    // The blocked take, passed as not retranscribable, loses the first and the fourth and keeps
    // the other four. The agent session keeps the third and the fifth.
    Case const cases[] = {
        { take, true, false, true, { true, true, true, true, true, true } },
        { take, false, false, true, { false, false, false, true, false, false } },
        { take, true, true, true, { false, false, true, false, false, false } },
        { blocked, true, false, false, { false, true, true, false, true, true } },
        { channel, true, false, false, { false, false, true, false, true, false } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(projection_availability(c.session, c.has_text, c.suppressed, c.retranscribable), c.flags);
}

// Names do not map back to a single action: `ApplyManualEdit` and `ApplyUserRevision` share one.
// In the other direction `RecordLedgerSeal` has two, chosen by its `terminal` field.
TEST(ReducerActionName, EveryAction)
{
    EXPECT_EQ(reducer_action_name(action::ApplyLedgerDecision {}), "apply_ledger_decision");
    EXPECT_EQ(reducer_action_name(action::RecordLedgerSeal {}), "record_ledger_seal");
    EXPECT_EQ(reducer_action_name(action::RecordLedgerSeal { .terminal = true }), "record_ledger_terminal_seal");
    EXPECT_EQ(reducer_action_name(action::RecordSealCoverage {}), "seal_coverage");
    EXPECT_EQ(reducer_action_name(action::ApplyManualEdit {}), "apply_manual_edit");
    EXPECT_EQ(reducer_action_name(action::ApplyUserRevision {}), "apply_manual_edit");
    EXPECT_EQ(reducer_action_name(action::ApplyConsultationPresentation {}), "apply_consultation_presentation");
    EXPECT_EQ(reducer_action_name(action::ApplyIncrementalShaping {}), "apply_incremental_shaping");
    EXPECT_EQ(reducer_action_name(action::RecordContextMarker {}), "record_context_marker");
    EXPECT_EQ(reducer_action_name(action::ApplyDirectTranscript {}), "apply_direct_transcript");
}

// ---- The written forms and the refusals, fixed ----

TEST(BusRows, TheWrittenFormsAreTheGoldenFile)
{
    auto evidence = full_evidence_row();
    // The spans are set before both forms are written, so the golden file shows them missing from
    // the bus line and present in the transport line.
    evidence.uncertain_spans = { uncertain_span() };
    auto quiet = evidence_row(2);
    // JSON has no number for infinity, so the golden file fixes what is written for a level of
    // minus infinity.
    quiet.acoustic_receipts[0].mean_rms_dbfs = -std::numeric_limits<float>::infinity();
    // Indexes 0 and 2, so the sequences are 10 and 12: rows of a revision need not follow one
    // another without a gap.
    std::vector rows { evidence_row(0), quiet };
    std::string written;
    // The order of writing is the order of lines in the golden file: table order then sorted order
    // for both lifecycle rows, the same for the evidence row followed by its transport form, and
    // the revision last. That makes eight lines.
    for (auto const& row : { started_row(), full_lifecycle_row() })
        written += row.to_json() + "\n" + row_json::to_sorted_value(row).dump() + "\n";
    written += evidence.to_json() + "\n" + row_json::to_sorted_value(evidence).dump() + "\n" + evidence.to_transport_json() + "\n";
    written += DurableRevision::of(rows)->to_json() + "\n";
    auto const golden = palavo::testing::read_file(std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / "bus_rows.txt");
    // An empty golden file stops the test here, before a comparison that would print the whole
    // text as a difference.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(written, golden);
}

// What each kind of field refuses, word for word.
TEST(BusRows, RefusalTexts)
{
    struct Case {
        // Chooses which of the two full rows is damaged and which reader it goes to.
        bool lifecycle;
        std::function<void(Json&)> damage;
        std::string_view error;
    };
    // Numbers are held to the width of their field: 4294967296 is 2^32, one more than 32 bits
    // hold, and 1e39 is beyond the largest float, about 3.4e38. Null is refused for `text` and
    // `words`, although an unset `utterance_id` is written as null and read back. A nested value
    // that is no object is reported as `expected struct`, while a bad field inside one puts the
    // struct's name first. `uncertain_spans` is checked when present, although the bus form does
    // not write it.
    Case const cases[] = {
        { true, [](Json& j) { j["sequence"] = "1"; }, "struct CleanTranscriptEvent: invalid type: string, expected u64 for `sequence`" },
        { true, [](Json& j) { j["mode"] = 1; }, "struct CleanTranscriptEvent: invalid type: integer, expected a string for `mode`" },
        { true, [](Json& j) { j.erase("mode"); }, "struct CleanTranscriptEvent: missing field `mode`" },
        { true, [](Json& j) { j["utterance_id"] = -1; }, "struct CleanTranscriptEvent: invalid value: integer `-1` out of range for `utterance_id`" },
        { true, [](Json& j) { j["sample_rate_hz"] = 4294967296; },
            "struct CleanTranscriptEvent: invalid value: integer `4294967296` out of range for `sample_rate_hz`" },
        { true, [](Json& j) { j["audio_start_seconds"] = "0"; }, "struct CleanTranscriptEvent: invalid type: string, expected f32 for `audio_start_seconds`" },
        { true, [](Json& j) { j["text"] = nullptr; }, "struct CleanTranscriptEvent: invalid type: null, expected a string for `text`" },
        { true, [](Json& j) { j["phase"] = 2; }, "struct CleanTranscriptEvent: invalid type: integer, expected a string for `phase`" },
        { true, [](Json& j) { j["terminal"] = "no"; }, "struct CleanTranscriptEvent: invalid type: string, expected a boolean for `terminal`" },
        { true, [](Json& j) { j["segments"] = Json::object(); }, "struct CleanTranscriptEvent: invalid type: map, expected a sequence for `segments`" },
        { true, [](Json& j) { j["segments"][0] = 1; }, "struct CleanTranscriptEvent: segments[0]: invalid type: integer, expected struct TranscriptSegment" },
        { true, [](Json& j) { j["words"] = nullptr; }, "struct CleanTranscriptEvent: invalid type: null, expected a sequence for `words`" },
        { true, [](Json& j) { j["words"][0]["energy_db"] = 1e39; },
            "struct CleanTranscriptEvent: words[0]: struct TranscriptWordSpan: invalid value: floating point `1e+39` out of range for f32 `energy_db`" },
        { true, [](Json& j) { j["words"][0]["grain"] = 1; },
            "struct CleanTranscriptEvent: words[0]: struct TranscriptWordSpan: invalid type: integer, expected a string for `grain`" },
        { true, [](Json& j) { j["coverage"] = 1; }, "struct CleanTranscriptEvent: coverage: invalid type: integer, expected struct TranscriptCoverageReceipt" },
        { true, [](Json& j) { j["coverage"]["passed"] = nullptr; },
            "struct CleanTranscriptEvent: coverage: struct TranscriptCoverageReceipt: invalid type: null, expected a boolean for `passed`" },
        { true, [](Json& j) { j["coverage"].erase("code"); }, "struct CleanTranscriptEvent: coverage: struct TranscriptCoverageReceipt: missing field `code`" },
        { true, [](Json& j) { j["end_reason"] = false; }, "struct CleanTranscriptEvent: invalid type: boolean, expected a string for `end_reason`" },
        { true, [](Json& j) { j["source"] = 7; }, "struct CleanTranscriptEvent: invalid type: integer, expected a string for `source`" },
        { false, [](Json& j) { j["schema"] = 1; }, "struct TranscriptBusEvidenceEvent: invalid type: integer, expected a string for `schema`" },
        { false, [](Json& j) { j["delivery_text"] = 1; }, "struct TranscriptBusEvidenceEvent: invalid type: integer, expected a string for `delivery_text`" },
        { false, [](Json& j) { j["acoustic_receipts"] = "x"; },
            "struct TranscriptBusEvidenceEvent: invalid type: string, expected a sequence for `acoustic_receipts`" },
        { false, [](Json& j) { j["document_revision_receipt"] = "x"; },
            "struct TranscriptBusEvidenceEvent: document_revision_receipt: invalid type: string, expected struct ManualDocumentRevisionReceipt" },
        { false, [](Json& j) { j["seal_coverage"]["status"] = 1; },
            "struct TranscriptBusEvidenceEvent: seal_coverage: struct ProjectedSealCoverageReceipt: invalid type: integer, expected a string for `status`" },
        { false, [](Json& j) { j["comparison"] = Json::array(); },
            "struct TranscriptBusEvidenceEvent: comparison: invalid type: sequence, expected struct ProjectedTranscriptComparisonReceipt" },
        { false, [](Json& j) { j["consultation_presentations"] = nullptr; },
            "struct TranscriptBusEvidenceEvent: invalid type: null, expected a sequence for `consultation_presentations`" },
        { false, [](Json& j) { j["uncertain_spans"] = Json::array({ 1 }); },
            "struct TranscriptBusEvidenceEvent: uncertain_spans[0]: invalid type: integer, expected struct UncertainSpan" },
        { false, [](Json& j) { j["lifecycle_terminal"] = 0; },
            "struct TranscriptBusEvidenceEvent: invalid type: integer, expected a boolean for `lifecycle_terminal`" },
    };
    for (auto const& c : cases) {
        // The full rows are used because the damage reaches into `words[0]`, `segments[0]`,
        // `coverage` and `seal_coverage`, which a plain row does not have. They are built anew for
        // each case.
        auto damaged = c.lifecycle ? row_json::to_value(full_lifecycle_row()) : row_json::to_value(full_evidence_row());
        c.damage(damaged);
        auto const text = damaged.dump();
        EXPECT_EQ(c.lifecycle ? error_of(CleanTranscriptEvent::from_json(text)) : error_of(TranscriptBusEvidenceEvent::from_json(text)),
            c.error);
    }
}

} // namespace
} // namespace palavo::presentation
