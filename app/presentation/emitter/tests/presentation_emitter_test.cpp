/*
 * Feeds a presentation emitter committed words, preview words, warnings and stop steps, and checks
 * what comes out: typed deltas, evidence rows, cursor paints, the bus file and the delta log.
 * Harness joins one emitter to a ledger and a bus in a temporary directory; say() commits a word
 * to the ledger before it sends the event, because the event carries the ledger's receipt. The
 * emitter's callbacks record their output in the harness under one mutex. Paints go through a
 * worker on the harness's runtime, so a test drains that worker before it compares painted text.
 */
#include <palavo/presentation/presentation_emitter.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/text.h>
#include <palavo/base/time.h>
#include <palavo/light_plus/light_plus.h>
#include <palavo/presentation/bus_chunks_json.h>
#include <palavo/testing/testing.h>

#include "../../bus/tests/logical_rows.h"

namespace palavo::presentation {
namespace {

namespace ev = pipeline::events;
using Json = nlohmann::json;
using ledger::testing::ScriptedWordAdmission;
using Kind = UserRevisionRefusal::Kind;

constexpr char take[] = "take-1";

// The default epoch 1 matches on_capture_opened(take, 1); a span built with epoch 2 belongs to
// another capture, which the emitter must ignore.
OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end, std::uint64_t epoch = 1) { return { take, epoch, start, end }; }
// commit() and the event in say() both build their identity here, so the ledger and the emitter
// are told of the same observation.
ObservationIdentity observed(OccurrenceIdentity const& occurrence) { return { ObservationProducer::Apple, 1, 0, occurrence }; }
std::string fixed_time() { return "2026-12-17T10:00:00.000000Z"; }

// The logical rows of a bus file.
std::vector<Json> bus_rows(fs::path const& path) { return testing::logical_rows<Json>(path); }

// Words from here differ in text alone: they share one OpenPartial source, so a test tells
// previews apart by the generation number it puts in the event.
UnadmittedAppleWord partial(std::string text) { return { { pipeline::UnadmittedAppleWordSource::OpenPartial { 1, 1 } }, std::move(text), 0, 0 }; }

// The defaults give a bus file in the harness's own directory, no delta log and an empty clock
// function.
struct HarnessSetup {
    bool bus { true };
    std::optional<fs::path> bus_path;
    std::optional<fs::path> delta_log;
    PresentationEmitter::Clock clock;
};

// An emitter on its own runtime, over a ledger and a bus in a temporary
// directory, with every GUI callback recorded.
struct Harness {
    std::unique_ptr<runtime::Runtime> runtime = std::move(*runtime::Runtime::build({ .worker_threads = 2 }));
    palavo::testing::TempDir dir;
    ledger::LedgerHandle ledger = std::make_shared<ledger::SharedLedger>(
        ledger::LedgerDeps { std::make_shared<ScriptedWordAdmission>(), nullptr, light_plus::apply_live_span, {} });
    std::shared_ptr<TranscriptBus> bus;
    PresentationEmitter::TranscriptBuffer buffer = std::make_shared<PresentationEmitter::TranscriptBuffer::element_type>();

    // Guards the four records below, which the emitter's callbacks write. It is not recursive:
    // painted() and row_count() take it themselves, so a test must not call them while it holds
    // this lock.
    std::mutex mutex;
    std::vector<TranscriptBusEvidenceEvent> rows;
    std::vector<CompactProjection> cursor;
    std::string typed; // the deltas applied in order
    std::size_t deltas { 0 };

    // Declared last and so destroyed first, while the records, the ledger, the bus and the
    // temporary directory that it uses still exist.
    std::shared_ptr<PresentationEmitter> emitter;

    explicit Harness(HarnessSetup setup = {})
    {
        if (setup.bus) {
            bus = TranscriptBus::open_with_path({ take, std::nullopt, true, false, false, TranscriptMode::Dictation },
                setup.bus_path.value_or(dir / "bus.jsonl"));
            // Puts one row in the bus file before any word is said, so the file holds one row more
            // than the observer records.
            bus->publish_started();
        }
        PresentationEmitter::Options options;
        options.buffer = buffer;
        options.delta_sink = [this](pipeline::TranscriptDelta const& delta) {
            std::lock_guard lock(mutex);
            // Applying each delta as it arrives makes `typed` the text a reader would now see,
            // with removed characters gone, while `deltas` counts how many updates it took.
            delta.apply_to(typed);
            ++deltas;
        };
        options.stream_delta_log = setup.delta_log;
        options.bus = bus;
        // The same ledger that commit() and seal() change, so the receipts in the events refer to
        // entries the emitter can find.
        options.ledger = ledger;
        options.projection_observer = [this](TranscriptBusEvidenceEvent const& row) {
            std::lock_guard lock(mutex);
            rows.push_back(row);
        };
        options.cursor_observer = [this](CompactProjection const& paint) {
            std::lock_guard lock(mutex);
            cursor.push_back(paint);
        };
        options.runtime = runtime->handle();
        options.clock = std::move(setup.clock);
        options.utc_clock = fixed_time;
        emitter = PresentationEmitter::create(std::move(options));
    }
    // The paint worker may still be running its last paint: stop the runtime
    // before the members its sinks write to go away.
    ~Harness()
    {
        // Null when a test has already reset the runtime to see how the emitter behaves without
        // its worker.
        if (runtime)
            runtime->shutdown();
    }

    // Takes an occurrence through the ledger's steps in order under a single lock: its evidence is
    // qualified, the Apple producer is scheduled and noted as returned, and then the label is
    // committed. The emitter hears nothing of it until say() sends the receipt.
    ledger::MutationReceipt commit(OccurrenceIdentity const& occurrence, std::string label)
    {
        return ledger->with_lock([&](ledger::AcousticLedger& l) {
            EXPECT_TRUE(l.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 }).is_qualified());
            l.schedule_frontier(occurrence, { ObservationProducer::Apple });
            l.note_frontier_return(occurrence, ObservationProducer::Apple);
            return ScriptedWordAdmission::commit_label(l, observed(occurrence), label);
        });
    }
    void say(OccurrenceIdentity const& occurrence, std::string label)
    {
        // The ledger lock is released when commit() returns, so the event is handled without the
        // test holding it.
        auto receipt = commit(occurrence, label);
        emitter->on_event(ev::LedgerMutation { receipt, observed(occurrence), label });
    }
    void seal(OccurrenceIdentity const& occurrence)
    {
        auto sealed = ledger->with_lock([&](ledger::AcousticLedger& l) { return l.seal(occurrence); });
        // A fatal assertion in a helper leaves the helper, not the test: on failure no seal event
        // is sent and the calling test runs on.
        ASSERT_TRUE(sealed);
        emitter->on_event(ev::LedgerSeal { *sealed });
    }
    // Waits until the worker handled every paint sent so far.
    void drained() { ASSERT_TRUE(emitter->wait_paint_published().get()); }
    std::string painted()
    {
        // Drain before locking: the worker's delta callback needs the same mutex, so waiting for
        // the worker with the lock held would never end.
        drained();
        std::lock_guard lock(mutex);
        return typed;
    }
    // Does not drain, so a test that needs the rows of earlier paints to be settled calls
    // painted() or drained() first.
    std::size_t row_count()
    {
        std::lock_guard lock(mutex);
        return rows.size();
    }
};

TEST(PresentationEmitter, PaintsTheCommittedDocumentAndPublishesItsRows)
{
    Harness h;
    h.emitter->on_capture_opened(take, 1);
    h.say(occ(0, 16000), "hello");
    h.say(occ(20000, 30000), "world");
    // Light+ shaped the sentence start as it went.
    EXPECT_EQ(h.painted(), "Hello world");
    {
        // The shared buffer must agree with the text rebuilt from the deltas, as the two reach
        // their readers by different routes.
        EXPECT_EQ(h.buffer->read(), "Hello world");
    }
    ASSERT_EQ(h.row_count(), 4u); // "hello", its shaping, then two rows
    EXPECT_EQ(h.rows[1].reducer_action, "apply_incremental_shaping");
    EXPECT_EQ(h.rows.back().rendered_text, "Hello world");
    // The index counts from zero: "hello" is entry 0 and "world" is entry 1.
    EXPECT_EQ(h.rows.back().document_index, 1u);
    // The rows are on the bus too.
    auto written = bus_rows(h.bus->path());
    // The started row plus the four evidence rows counted above.
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written.back().at("label"), "world");
    // The cursor saw the capture and the text.
    std::lock_guard lock(h.mutex);
    ASSERT_FALSE(h.cursor.empty());
    EXPECT_EQ(h.cursor.back().text, "Hello world");
    EXPECT_EQ(h.cursor.back().session_id, take);
    EXPECT_EQ(h.cursor.back().voice, CursorVoice::Unobserved);
}

TEST(PresentationEmitter, EventsOfAnotherCaptureAndRepeatedReportsChangeNothing)
{
    Harness h;
    // With no capture open there is no identity to match, so the request fails at once with the
    // same error as a wrong epoch.
    EXPECT_EQ(h.emitter->wait_presentation_published(take, 1).get().error().to_string(),
        "presentation completion capture identity mismatch");
    h.emitter->on_capture_opened(take, 1);
    h.emitter->on_capture_opened(take, 2); // the first identity stays
    EXPECT_EQ(h.emitter->wait_presentation_published(take, 2).get().error().to_string(),
        "presentation completion capture identity mismatch");
    EXPECT_TRUE(h.emitter->wait_presentation_published(take, 1).get());

    // The ledger accepts this word, but its epoch is 2 while the open capture is 1, so it yields
    // neither paint nor row.
    h.say(occ(0, 16000, 2), "other");
    EXPECT_EQ(h.painted(), "");
    EXPECT_EQ(h.row_count(), 0u);

    // The count is read without a drain: the test relies on the cursor observer having run by the
    // time on_event returns.
    auto cursor_paints = [&] {
        std::lock_guard lock(h.mutex);
        return h.cursor.size();
    };
    auto const before = cursor_paints();
    pipeline::SpeechIntegrity report { take, 1, 4, 900, 1, 3, false };
    h.emitter->on_event(ev::IntegrityReport { report });
    EXPECT_EQ(cursor_paints(), before + 1);
    {
        std::lock_guard lock(h.mutex);
        EXPECT_EQ(h.cursor.back().voice, CursorVoice::Lagging);
        EXPECT_TRUE(h.cursor.back().degraded);
        // No word was accepted in this capture, so the degraded cursor shows the ellipsis in place
        // of text.
        EXPECT_EQ(h.cursor.back().text, "…");
    }
    // The content changes but the sequence does not, so the report still counts as a repeat: the
    // sequence decides, not a comparison of fields.
    report.integrity_status = 1;
    h.emitter->on_event(ev::IntegrityReport { report }); // same sequence
    EXPECT_EQ(cursor_paints(), before + 1);
}

TEST(PresentationEmitter, RefinementWarningsAreListedOnce)
{
    Harness h;
    // Four warnings go in and two come out: the second "tail_patch_timeout" is a duplicate,
    // "capture_level_low" is not listed as a refinement warning, and the order of first arrival is
    // kept.
    for (auto code : { "tail_patch_timeout", "capture_level_low", "tail_patch_timeout", "layer1_lane_degraded" })
        h.emitter->on_event(ev::Warning { code, "m" });
    EXPECT_EQ(h.emitter->refinement_warnings(), (std::vector<std::string> { "tail_patch_timeout", "layer1_lane_degraded" }));
}

TEST(PresentationEmitter, OverlayRowsOfConsecutiveRevisionsMergeIntoOne)
{
    TranscriptBusEvidenceEvent row;
    row.label = "a";
    // One receipt per row, numbered 0 to 2 through sample_start, shows after the merge whose
    // receipts survived and in what order.
    row.acoustic_receipts.resize(1);
    auto rows = std::vector { row, row, row };
    for (std::uint64_t i = 0; i < 3; ++i) {
        rows[i].reducer_revision = i + 1;
        rows[i].sequence = 10 + i;
        rows[i].acoustic_receipts[0].sample_start = i;
    }
    auto merged = overlay_rows(rows);
    ASSERT_EQ(merged.size(), 1u);
    // The merged row takes the last revision, 3, and gathers the receipts of all three rows in
    // their order.
    EXPECT_EQ(merged[0].reducer_revision, 3u);
    ASSERT_EQ(merged[0].acoustic_receipts.size(), 3u);
    EXPECT_EQ(merged[0].acoustic_receipts[2].sample_start, 2u);

    struct Case {
        char const* name;
        std::function<void(std::vector<TranscriptBusEvidenceEvent>&)> change;
    };
    // Each change breaks the merge for the whole run. In the last two cases just the third row
    // differs, yet three rows remain, not two: the first two rows, with revisions 1 and 2, stay
    // apart as well.
    for (auto const& c : std::vector<Case> {
             { "terminal", [](auto& r) { r[1].terminal = true; } },
             { "revision falls", [](auto& r) { r[2].reducer_revision = 1; } },
             { "label differs", [](auto& r) { r[2].label = "b"; } },
         }) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one change does not carry over into the next.
        auto changed = rows;
        c.change(changed);
        EXPECT_EQ(overlay_rows(changed).size(), 3u);
    }
}

TEST(PresentationEmitter, ShorteningPreviewLogsEscapedBackspaces)
{
    palavo::testing::TempDir logs;
    // Nothing here creates the "deltas" directory, so the emitter has to make it before it can
    // open the log.
    auto const log_path = logs / "deltas" / "stream.log";
    Harness h({ .delta_log = log_path });
    h.emitter->on_event(ev::UnadmittedWords { 1, {}, { partial("ala"), partial("ma") }, {} });
    h.emitter->on_event(ev::UnadmittedWords { 1, {}, { partial("stale") }, {} }); // not a newer generation
    // Generation 2 replaces "ala ma" with "ala". The shared start stays and the three characters "
    // ma" go, hence three backspaces in the log. The generation 1 event before it adds no line.
    h.emitter->on_event(ev::UnadmittedWords { 2, {}, { partial("ala") }, {} });
    EXPECT_EQ(h.painted(), "ala");
    auto text = read_file_bounded(log_path, 1 << 16);
    ASSERT_TRUE(text) << text.error().to_string();
    // The lines are views into the text: it is named so that it outlives them.
    auto const underscored = replace_all(*text, " ", "_");
    // With the spaces turned into underscores, line breaks are the one whitespace left, so each
    // piece is a whole log line even when its text has spaces.
    auto const lines = split_ascii_whitespace(underscored);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("]_ala_ma"));
    // The log holds a backslash and the letter b for each backspace, not the control character.
    EXPECT_TRUE(lines[1].ends_with("]_\\b\\b\\b"));
    struct stat info {};
    ASSERT_EQ(::stat(log_path.c_str(), &info), 0);
    // The mask keeps the permission bits: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Line breaks inside a delta are escaped too, so one delta always takes one line; the newline
    // at the end is the only real one.
    EXPECT_EQ(delta_log_line(from_unix_ms(0), "a\nb\r\bc"), "[1970-01-01T00:00:00.000Z] a\\nb\\r\\bc\n");
}

TEST(PresentationEmitter, DeltaLogIsNeverWrittenThroughALink)
{
    palavo::testing::TempDir logs;
    auto const target = logs / "target";
    ASSERT_TRUE(write_new_file(target, "kept\n"));
    // The log's path already exists as a link to a file with known content, so a write that
    // followed the link would show up in the target.
    fs::create_symlink(target, logs / "stream.log");
    Harness h({ .delta_log = logs / "stream.log" });
    h.emitter->on_event(ev::UnadmittedWords { 1, {}, { partial("ala") }, {} });
    // Reading the painted text also waits for the worker, so the target is checked after the paint
    // has been handled.
    EXPECT_EQ(h.painted(), "ala"); // painting goes on
    EXPECT_EQ(*read_file_bounded(target, 1 << 10), "kept\n");
}

TEST(PresentationEmitter, NothingReachesTheGuiAfterRetirement)
{
    Harness h;
    h.emitter->on_capture_opened(take, 1);
    std::mutex order_mutex;
    std::vector<std::string> order;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Setting a promise twice throws, so the exchange lets just the first run of the callback
    // signal its entry.
    bool first = true;
    auto note = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };
    // A callback that blocks until the test lets it go.
    h.emitter->with_active_presentation([] {});
    std::thread speaker([&] {
        h.emitter->with_active_presentation([&] {
            note("callback");
            if (std::exchange(first, false))
                entered.set_value();
            released.wait();
            note("callback done");
        });
    });
    // Retirement must start while the callback is running; without this wait it could come first
    // and the callback would not run.
    entered.get_future().wait();
    std::thread retirer([&] {
        h.emitter->retire_presentation();
        note("retired");
    });
    release.set_value();
    // Both threads are joined before `order` is compared, which is why that read needs no lock.
    retirer.join();
    speaker.join();
    // The ledger still takes the word, but the retired emitter passes on no row, delta or cursor
    // paint for it.
    h.say(occ(0, 16000), "late");
    h.emitter->on_event(ev::IntegrityReport { { take, 1, 1, 0, 0, 1, true } });
    // The worker outlives retirement: it still answers the drain, so the empty records below are
    // not merely early.
    h.drained();
    EXPECT_EQ(order, (std::vector<std::string> { "callback", "callback done", "retired" }));
    std::lock_guard lock(h.mutex);
    EXPECT_TRUE(h.rows.empty());
    EXPECT_EQ(h.typed, "");
    EXPECT_EQ(h.cursor.size(), 1u); // the one painted when the capture opened
}

TEST(PresentationEmitter, DeliveryProjectionIsFinalAndItsRowSorted)
{
    Harness h;
    h.emitter->on_capture_opened(take, 1);
    h.say(occ(0, 16000), "hello");
    h.say(occ(20000, 30000), "world");
    // Both entries are sealed before the delivery text is requested.
    h.seal(occ(0, 16000));
    h.seal(occ(20000, 30000));
    auto const committed = h.emitter->with_reducer([](TranscriptReducer& r) { return r.committed_rendered_text(); });
    // No formatter answered for these entries: "smart" delivers the payload, marked unavailable.
    auto first = h.emitter->delivery_projection(FormattingMode::Smart, committed);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "unavailable");
    EXPECT_EQ(first->rendered_text, committed);
    // The first projection is kept: a later call with another mode and another text gets the same
    // result back.
    EXPECT_EQ(h.emitter->delivery_projection(FormattingMode::Max, "other"), first);

    h.emitter->record_projection_delivery(committed, TranscriptDelivery::SinkAccepted);
    auto written = bus_rows(h.bus->path());
    // Bus rows differ in kind, and some may have no schema; value() then yields an empty string,
    // where at() would throw and end the search.
    auto row = std::ranges::find_if(written, [](Json const& r) { return r.value("schema", "") == "palavo.projection-delivery.v1"; });
    ASSERT_NE(row, written.end());
    auto text = row->dump();
    std::vector<std::string> keys;
    for (auto it = row->begin(); it != row->end(); ++it)
        keys.push_back(it.key());
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_EQ(row->at("disposition"), "sink_accepted");
    EXPECT_EQ(row->at("payload_utf8"), committed);
}

TEST(PresentationEmitter, StopCanvasHoldsItsPaintAndRefusesAStaleShape)
{
    Harness h;
    h.emitter->on_capture_opened(take, 1);
    h.say(occ(0, 16000), "hello");
    auto snapshot = h.emitter->begin_stop_canvas();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->canvas.canvas_text, "Hello");
    EXPECT_TRUE(snapshot->had_entries);
    EXPECT_EQ(snapshot->qualified_occurrences, 1u);
    // The paint of "Hello" must be handled before the count is taken, or it would be mistaken for
    // one made while the canvas is open.
    h.drained();
    auto const deltas = [&] {
        std::lock_guard lock(h.mutex);
        return h.deltas;
    };
    auto const before = deltas();
    h.emitter->on_event(ev::UnadmittedWords { 1, {}, { partial("more") }, {} });
    h.emitter->on_event(ev::NoSpeech { "silence" });
    h.drained();
    EXPECT_EQ(deltas(), before + 1); // the preview only: NoSpeech does not repaint while the canvas is open

    // A canvas that still shows preview words is returned as it was.
    auto with_preview = h.emitter->snapshot_canvas();
    ASSERT_TRUE(with_preview);
    EXPECT_EQ(with_preview->preview_words, 1u);
    // Preview words are no error here: the call succeeds and hands the text back unshaped, unlike
    // the stale snapshot below, which is refused.
    auto unshaped = h.emitter->shape_frozen_canvas_at_stop(*with_preview);
    ASSERT_TRUE(unshaped);
    EXPECT_EQ(unshaped->canvas.canvas_text, with_preview->canvas.canvas_text);

    // The document moved on since the snapshot.
    h.say(occ(20000, 30000), "again");
    // This is the first snapshot, taken before "again" was committed. Its revision no longer
    // matches the reducer's, so shaping it would lose the newer word.
    auto stale = h.emitter->shape_frozen_canvas_at_stop(*snapshot);
    ASSERT_FALSE(stale);
    // The current revision is read from the reducer, not assumed to be one higher, because shaping
    // after a word can add revisions of its own.
    EXPECT_EQ(stale.error().message(), fmt::format("stale user revision: source {}, current {}", snapshot->revision,
                                          h.emitter->with_reducer([](TranscriptReducer& r) { return r.revision(); })));
    EXPECT_TRUE(h.emitter->finish_stop_canvas());
    EXPECT_FALSE(h.emitter->stop_canvas_open());
}

TEST(PresentationEmitter, ManualDocumentWaitsForTheEndOfTheBus)
{
    Harness h;
    h.emitter->on_capture_opened(take, 1);
    // The third field is the revision the edit was made from. It is right here, so the refusal
    // comes from the capture still being open.
    auto early = h.emitter->apply_user_revision({ take, "Notes.", 0, DocumentRevisionProvenance::UserEdit });
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "transcript is not terminal");
    h.bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, false, TranscriptDelivery::Unattempted, std::nullopt);
    // The test ends the bus session and then marks the reducer terminal before it tries again.
    // Marking adds no revision: the next refusal still reports 0 as current.
    h.emitter->with_reducer([](TranscriptReducer& r) { r.mark_capture_terminal(); });
    auto stale = h.emitter->apply_user_revision({ take, "Notes.", 5, DocumentRevisionProvenance::UserEdit });
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message(), "stale user revision: source 5, current 0");
    // Source 0 matches the current revision, so the edit is taken even though no word was ever
    // said.
    auto commit = h.emitter->apply_user_revision({ take, "Notes.", 0, DocumentRevisionProvenance::UserEdit });
    ASSERT_TRUE(commit) << commit.error().message();
    EXPECT_EQ(commit->committed_text, "Notes.");
    EXPECT_TRUE(commit->persisted);
    EXPECT_EQ(h.painted(), "Notes.");
}

TEST(PresentationEmitter, ALostBusFileWarnsOnceAndPaintingGoesOn)
{
    palavo::testing::TempDir place;
    ASSERT_TRUE(write_new_file(place / "not-a-directory", ""));
    // The bus path has a regular file where a directory is needed, so the bus file cannot be
    // opened and persistence is off from the start.
    Harness h({ .bus_path = place / "not-a-directory" / "bus.jsonl" });
    ASSERT_FALSE(h.bus->persistence_enabled());
    h.emitter->on_capture_opened(take, 1);
    h.say(occ(0, 16000), "hello");
    h.say(occ(20000, 30000), "world");
    EXPECT_EQ(h.painted(), "Hello world");
    // The observer gets the same four rows as with a working bus file; only saving is lost.
    EXPECT_EQ(h.row_count(), 4u);
    EXPECT_EQ(h.emitter->refinement_warnings(), (std::vector<std::string> { std::string(bus_persistence_disabled) }));

    h.bus->publish_ended_with_delivery_text(TranscriptSessionEndReason::Completed, false, TranscriptDelivery::Unattempted, std::nullopt);
    // Marking and reading happen in one reducer call, so the revision handed to the edit is the
    // one that was current when the capture became terminal.
    auto const revision = h.emitter->with_reducer([](TranscriptReducer& r) {
        r.mark_capture_terminal();
        return r.revision();
    });
    auto commit = h.emitter->apply_user_revision({ take, "Hello, world.", revision, DocumentRevisionProvenance::UserEdit });
    ASSERT_TRUE(commit) << commit.error().message();
    // The edit is committed and painted, and this flag is how the caller learns that it was not
    // saved.
    EXPECT_FALSE(commit->persisted);
    EXPECT_EQ(h.painted(), "Hello, world.");
}

TEST(PresentationEmitter, AMissedLightPlusBudgetLeavesADeadlineRow)
{
    // Every reading of the emitter's clock is two seconds after the one before.
    auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
    // The counter is shared because the clock function gets copied, and the copies must advance
    // the same count. Readings run 0 s, 2 s, 4 s, so if a tick is scheduled at 2 s, its next
    // reading is 4 s: 2 s have passed, which already counts as expired.
    Harness h({ .clock = [readings] { return std::chrono::seconds(2 * readings->fetch_add(1)); } });
    h.emitter->on_capture_opened(take, 1);
    h.say(occ(0, 16000), "hello");
    auto written = bus_rows(h.bus->path());
    auto row = std::ranges::find_if(written, [](Json const& r) { return r.value("schema", "") == "palavo.light-plus-tick.v1"; });
    ASSERT_NE(row, written.end());
    EXPECT_EQ(row->at("status"), "deadline_exceeded");
    // Committing "hello" made revision 1, and the missed tick added none.
    EXPECT_EQ(row->at("source_raw_revision"), 1);
    // A lower bound, since each further reading of the clock before the row is written adds
    // another two seconds.
    EXPECT_GE(row->at("elapsed_ms").get<std::uint64_t>(), 2000u);
    auto const warnings = h.emitter->refinement_warnings();
    // The missed budget shows up twice, as the bus row above and as a warning the emitter raises
    // to itself.
    EXPECT_NE(std::ranges::find(warnings, "light_plus_tick_deadline"), warnings.end());
}

TEST(PresentationEmitter, DroppedTextNeverReachesTheLog)
{
    auto line = dropped_log_line({ pipeline::DropKind::SemanticGate, "secret words", "low confidence" });
    // The two twelves are unrelated: "secret words" is 12 bytes long, and the digest is cut to its
    // first 12 hex digits.
    EXPECT_EQ(line, fmt::format("Engine dropped: SemanticGate — low confidence (text: 12 bytes, sha256 {})", sha256_hex("secret words").substr(0, 12)));
    EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(PresentationEmitter, PaintsAfterTheWorkerIsGoneAreDroppedAndDrainsAnswerFalse)
{
    Harness h;
    h.runtime.reset(); // the worker's runtime shuts down
    // The wait still completes, with false, so a caller is not left hanging when the worker is
    // gone.
    EXPECT_FALSE(h.emitter->wait_paint_published().get());
    h.emitter->on_capture_opened(take, 1);
    // The identity matches, as the capture was opened without a worker, so the failure is the
    // closed queue and not a mismatch.
    EXPECT_EQ(h.emitter->wait_presentation_published(take, 1).get().error().to_string(),
        "presentation FIFO closed without a drain acknowledgement");
}

} // namespace
} // namespace palavo::presentation
