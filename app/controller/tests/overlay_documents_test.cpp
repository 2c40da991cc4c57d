// The overlay's document operations on a real emitter and bus, and the Vez
// consultation's control: selection, reset and tool approvals.
#include "take_harness.h"

#include <palavo/agent/testing/scripted_provider.h>
#include <palavo/agent/thread_store.h>
#include <palavo/controller/overlay_documents.h>
#include <palavo/controller/stop_delivery.h>
#include <palavo/controller/vez_control.h>
#include <palavo/state/archived_document.h>

namespace palavo::controller {
namespace {

using namespace harness;
using presentation::DocumentEditRequest;
using presentation::DocumentRevisionProvenance;

// Session id shared by the transcript bus, the opened capture and the document requests of this
// fixture, so they all address the one document that with_document builds.
constexpr std::string_view take = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Fixture for document operations that need no real capture. It plays a take's life on the bus and
// emitter by hand (started, opened, ended, terminal), then writes the first revision through the
// same overlay call the tests exercise. What the tests see afterwards is therefore a document with
// a user revision and a settled take behind it.
class OverlayDocumentsTest : public TakeStartTest {
protected:
    // A finished take whose document the user wrote: "Notes." at revision 1.
    std::shared_ptr<RecordingController> with_document(RecordingControllerDeps d)
    {
        auto c = build(std::move(d));
        // The bus is backed by a file at bus_path() and is opened under the take's own id. The
        // emitter below receives this same bus, so both sides speak of one session.
        bus = presentation::TranscriptBus::open_with_path(presentation::TranscriptSession { .session_id = std::string(take) }, bus_path());
        bus->publish_started();
        presentation::PresentationEmitter::Options options;
        // TranscriptBuffer is a pointer type, and element_type names what it points to. This makes
        // an empty buffer without spelling out the pointee.
        options.buffer = std::make_shared<presentation::PresentationEmitter::TranscriptBuffer::element_type>();
        options.bus = bus;
        options.ledger = std::make_shared<ledger::SharedLedger>();
        options.runtime = runtime_owner->handle();
        emitter = presentation::PresentationEmitter::create(std::move(options));
        emitter->on_capture_opened(take, 1);
        // The take ends as completed but with delivery unattempted and no delivery text, so the
        // document's words can come only from the revision written below.
        bus->publish_ended_with_delivery_text(presentation::TranscriptSessionEndReason::Completed, false,
            presentation::TranscriptDelivery::Unattempted, std::nullopt);
        // The reducer has to know that the capture is over before a revision is applied. The
        // revision path looks for a terminal authority, as the last refusal of
        // EveryEditWhileRecordingIsRefused shows.
        emitter->with_reducer([](presentation::TranscriptReducer& r) { r.mark_capture_terminal(); });
        c->presentation.set(emitter);
        // Base revision 0 is the untouched document. The edit moves it to revision 1, which is the
        // base the tests pass when they need a current one.
        auto first = run(apply_user_revision_from_overlay(c, DocumentEditRequest { std::string(take), "Notes.", 0, DocumentRevisionProvenance::UserEdit }));
        // An EXPECT is used because a fatal ASSERT returns without a value, which a function
        // returning a controller cannot do. A failure here is recorded and the test goes on.
        EXPECT_TRUE(first) << first.error().to_string();
        return c;
    }

    // Counts the timeline steps rather than reading the revision number. Comparing the count
    // before and after a refused call shows that no step was added.
    std::size_t versions(RecordingController& c) const { return document_versions(c, take)->timeline.steps.size(); }

    // Held by the fixture as well as by the emitter's options, so the bus stays alive even after a
    // test takes the emitter away from the controller.
    std::shared_ptr<presentation::TranscriptBus> bus;
    std::shared_ptr<presentation::PresentationEmitter> emitter;
};

// Each overlay operation has its own refusal text for a running take, and none of them may leave a
// trace in the timeline. The state is set directly and no microphone is involved, so the refusal
// depends on the controller's state alone.
TEST_F(OverlayDocumentsTest, EveryEditWhileRecordingIsRefused)
{
    auto c = with_document(deps(false));
    auto const before = versions(*c);
    c->set_state(State::REC_HOLD);
    // Revision 1 is the document's current revision, so the edit is not stale. That leaves the
    // recording state as the reason for the refusals.
    DocumentEditRequest const edit { std::string(take), "Changed.", 1, DocumentRevisionProvenance::UserEdit };
    // The four calls run while this list is being built, in the order written and with the state
    // still REC_HOLD. The loop below only inspects the stored results, so moving the state change
    // above the list would alter the test.
    std::vector<std::pair<Result<presentation::UserRevisionCommit>, std::string>> const refused = {
        { run(apply_user_revision_from_overlay(c, edit)), "transcript revision refused while recording is active" },
        { run(apply_retranscription_revision_from_overlay(c, edit)), "transcript revision refused while recording is active" },
        { run(navigate_document_from_overlay(c, std::string(take), 1, 0)), "transcript navigation refused while recording is active" },
        { run(apply_formatter_revision_from_overlay(c, std::string(take), 1, config::FormattingPolicy::Correction)),
            "formatter revision refused while recording is active" },
    };
    for (auto const& [result, message] : refused) {
        ASSERT_FALSE(result) << message;
        EXPECT_EQ(result.error().to_string(), message);
    }
    c->set_state(State::IDLE);
    EXPECT_EQ(versions(*c), before);

    // The controller is idle again but has no emitter. The same edit now fails for a different
    // reason, which shows that the recording check and the authority check are separate.
    c->presentation.set(nullptr);
    auto orphan = run(apply_user_revision_from_overlay(c, edit));
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().to_string(), "no terminal transcript revision authority");
}

// Going back to an earlier text must add to the archive and not rewrite it. The history grows by
// one row that names the restored revision, while the head text returns to the old words.
TEST_F(OverlayDocumentsTest, ANavigationIsOneNavigationRowInTheArchive)
{
    auto c = with_document(deps(false));
    auto const day = dir.path() / "data" / "transcriptions" / "2026-12-16";
    fs::create_directories(day);
    auto const archived = day / "120000_notes_raw.txt";
    ASSERT_TRUE(write_new_file(archived, "Notes."));
    // Linking comes before the second revision, because that revision is expected to reach the
    // file. The check on head_text below fails with the log attached if the link did not carry it.
    run(link_live_archive(c, archived, std::string(take)));
    // The base revision is read from the live document instead of being written as a number, so
    // this edit stays current even if linking changed the count.
    auto second = run(apply_user_revision_from_overlay(c,
        DocumentEditRequest { std::string(take), "Notes, more.", document_versions(*c, take)->revision, DocumentRevisionProvenance::UserEdit }));
    ASSERT_TRUE(second) << second.error().to_string();
    auto const before = state::read_archived_document(archived);
    ASSERT_TRUE(before) << before.error().to_string();
    ASSERT_EQ(before->head_text(), "Notes, more.") << log->text();

    // The two numbers play different parts: the first is the revision the caller believes is
    // current, the second is the target. Target 0 comes back as restored_revision 0 in the new
    // row.
    auto back = run(navigate_document_from_overlay(c, std::string(take), document_versions(*c, take)->revision, 0));
    ASSERT_TRUE(back) << back.error().to_string();
    auto const after = state::read_archived_document(archived);
    ASSERT_TRUE(after) << after.error().to_string();
    // Exactly one more row. Two would mean the navigation was also stored as an ordinary edit,
    // none that the archive was not told.
    ASSERT_EQ(after->rows.size(), before->rows.size() + 1) << log->text();
    auto const& row = after->rows.back();
    EXPECT_EQ(row.provenance, state::ArchiveRevisionProvenance::Navigate);
    EXPECT_EQ(row.restored_revision, 0u);
    EXPECT_EQ(after->head_text(), "Notes.");
    // No refusal was noted on the live document, so its history and the archive file agree after
    // the navigation.
    EXPECT_FALSE(document_versions(*c, take)->archive_refusal);
}

// The idle check at the start of a formatter pass is not enough, since the provider answers later.
// The state is looked at again when the answer arrives, and a late result is dropped even though
// the provider reported it as applied.
TEST_F(OverlayDocumentsTest, AFormatterResultOutlivedByANewTakeIsRefused)
{
    // Declared before the dependencies because the formatter callback holds it by reference. It is
    // still null when the callback is stored and is filled by with_document, before the formatter
    // pass below calls it.
    std::shared_ptr<RecordingController> c;
    std::vector<std::string> keys;
    auto d = deps(false);
    d.composer_formatting.format = [&c, &keys](llm::FormatRequest const& request) -> asio::awaitable<llm::AiFormatChannelsResult> {
        keys.push_back(request.turn_id);
        // The user starts a take while the provider answers.
        c->set_state(State::REC_HOLD);
        co_return llm::AiFormatChannelsResult { "Notes, formatted.", std::nullopt, llm::FormattingStatus::Applied, std::nullopt };
    };
    c = with_document(std::move(d));
    auto const before = versions(*c);

    auto late = run(apply_formatter_revision_from_overlay(c, std::string(take), 1, config::FormattingPolicy::Correction));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "formatter result refused because a recording became active");
    EXPECT_EQ(versions(*c), before) << "the document keeps its revision";
    // One request was sent, and its id joins the document id with the base revision, here the take
    // followed by ":revision:1". So the refusal came after the provider was asked, not before.
    EXPECT_EQ(keys, (std::vector<std::string> { std::string(take) + ":revision:1" }));
}

// Formatting an archived file follows the same revision discipline as a live document: the caller
// names the revision it saw, and the pass goes ahead only if that is still the head. The refusals
// come first, so the head is known to be unmoved when the first accepted pass runs.
TEST_F(OverlayDocumentsTest, AnArchivedTranscriptIsFormattedOnlyAtItsHead)
{
    auto d = deps(false);
    // Each pass answers a new text, so each one is a revision of its own.
    static std::atomic<int> answers { 0 };
    // A function static keeps its value when the test is repeated in one process. Without this
    // reset the second run would begin with a numbered answer and the expected head text would not
    // match.
    answers = 0;
    d.composer_formatting.format = [](llm::FormatRequest const& request) -> asio::awaitable<llm::AiFormatChannelsResult> {
        EXPECT_TRUE(request.turn_id.starts_with("archive:123456_hello-there_raw.txt:revision:")) << request.turn_id;
        // The count is taken once into a local, so the choice of text and the number in it agree.
        // The answers run "Hello there, friend.", then "Hello there, friend 2.", then "Hello
        // there, friend 3.".
        auto const n = ++answers;
        auto text = n == 1 ? std::string("Hello there, friend.") : fmt::format("Hello there, friend {}.", n);
        co_return llm::AiFormatChannelsResult { std::move(text), std::nullopt, llm::FormattingStatus::Applied, std::nullopt };
    };
    auto c = build(std::move(d));
    auto const day = dir.path() / "data" / "transcriptions" / "2026-12-16";
    fs::create_directories(day);
    auto const transcript = day / "123456_hello-there_raw.txt";
    auto const blank = day / "123457_blank_raw.txt";
    ASSERT_TRUE(write_new_file(transcript, "hello there friend"));
    ASSERT_TRUE(write_new_file(blank, "  \n"));
    // The head is read from the file, so the stale request can be built as head + 1 whatever
    // number a fresh transcript starts with.
    auto const head = state::read_archived_document(transcript)->head_revision();

    auto stale = run(format_archived_transcript(c, transcript, head + 1, config::FormattingPolicy::Correction));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(), fmt::format("stale archived transcript revision: current {}, requested {}", head, head + 1));
    // The blank file holds two spaces and a newline. Its revision is current, so the refusal comes
    // from the text having nothing but white space.
    auto empty = run(format_archived_transcript(c, blank, state::read_archived_document(blank)->head_revision(), std::nullopt));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "archived transcript has no text to format");
    auto outside = run(format_archived_transcript(c, dir.path() / "elsewhere.txt", 0, std::nullopt));
    EXPECT_FALSE(outside) << "only the archive's own transcripts are read";

    c->set_state(State::REC_TOGGLE);
    // The revision passed is the right one, so only the REC_TOGGLE state can refuse it.
    auto busy = run(format_archived_transcript(c, transcript, head, std::nullopt));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "archived transcript formatting refused while recording is active");
    c->set_state(State::IDLE);

    auto applied = run(format_archived_transcript(c, transcript, head, config::FormattingPolicy::Correction));
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_EQ(applied->outcome.kind, ArchivedFormatOutcome::Kind::Applied);
    ASSERT_TRUE(applied->revision);
    auto const after = state::read_archived_document(transcript);
    ASSERT_TRUE(after);
    // The revision reported to the caller and the one found by reading the file again must be
    // equal, as the caller will use it as the base of its next request.
    EXPECT_EQ(after->head_revision(), *applied->revision);
    EXPECT_EQ(after->head_text(), "Hello there, friend.");
    EXPECT_TRUE(log->mentions("archived transcript formatting settled outcome=applied"));

    // Two more passes put the head at 3; a pass begun from revision 2 is stale.
    for (auto from = *applied->revision; from < 3; ++from)
        ASSERT_TRUE(run(format_archived_transcript(c, transcript, from, config::FormattingPolicy::Correction)));
    ASSERT_EQ(state::read_archived_document(transcript)->head_revision(), 3u);
    // Revision 2 was the head one pass ago. The message gives both numbers, and the head read
    // afterwards is still 3, so the refused pass stored nothing.
    auto behind = run(format_archived_transcript(c, transcript, 2, config::FormattingPolicy::Correction));
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().to_string(), "stale archived transcript revision: current 3, requested 2");
    EXPECT_EQ(state::read_archived_document(transcript)->head_revision(), 3u);
}

// Fixture for the Vez consultation. It gives the controller a thread store and a lease file inside
// the temporary directory and a scripted provider, so selection, reset and approvals run through
// the real control functions without a network.
class VezControlTest : public TakeStartTest {
protected:
    std::shared_ptr<RecordingController> make(std::optional<std::string> unavailable = std::nullopt)
    {
        auto d = deps(false);
        // The reason is copied into the callback, because the callback lives on in the controller
        // after this function has returned. An empty reason means that the lane is available.
        d.vez.max_unavailable_reason = [unavailable](config::RuntimeSettingsSnapshot const&) { return unavailable; };
        // Each call opens the store again over the same directory. A test can therefore ask a new
        // gateway which consultation is selected and see what the controller wrote through its
        // own.
        d.vez.gateway = [this]() -> Result<agent::ThreadDeliveryGateway> {
            return agent::ThreadDeliveryGateway(TRY(agent::ThreadStore::create_in(dir.path() / "threads")));
        };
        d.vez.registry = [] { return std::make_shared<agent::ToolRegistry const>(); };
        d.vez.lease_path = [this] { return dir.path() / "agent-turn.lock"; };
        // A runtime, when a case builds one, talks to no provider.
        d.vez.consultation.provider = [](config::RuntimeSettingsSnapshot const&) -> Result<std::unique_ptr<agent::AgentProvider>> {
            return std::make_unique<agent::testing::ScriptedProvider>();
        };
        // The consultation uses the same factory as the control code, so both work on one
        // directory. This copy has to follow the assignment above, or it would take whatever the
        // harness had put there.
        d.vez.consultation.gateway = d.vez.gateway;
        return build(std::move(d));
    }
    // Derives a snapshot from the controller's current settings with only the formatting level
    // changed. It is passed to the selection by hand and is not installed in the controller.
    std::shared_ptr<config::RuntimeSettingsSnapshot const> at(config::FormattingPolicy level, RecordingController& c) const
    {
        return std::make_shared<config::RuntimeSettingsSnapshot const>(c.runtime_settings_arc()->with_formatting_level(level));
    }
};

// Selection has three answers that callers must keep apart: success with nothing selected for
// other levels, success with a consultation for the Vez level, and an error carrying the reason
// when the lane is unavailable.
TEST_F(VezControlTest, OnlyTheMaxLevelSelectsAConsultationAndAnUnavailableLaneSaysWhy)
{
    auto c = make();
    auto none = selected_max_consultation(*c, at(config::FormattingPolicy::Smart, *c));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto first = selected_max_consultation(*c, at(config::FormattingPolicy::Vez, *c));
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(*first);
    auto again = selected_max_consultation(*c, at(config::FormattingPolicy::Vez, *c));
    // Pointers are compared, so this asks for the very same object and not for one with equal
    // contents.
    EXPECT_EQ(*again, *first) << "one consultation per controller";

    auto down = make("Vez uses the Agent model. No API key");
    auto refused = selected_max_consultation(*down, at(config::FormattingPolicy::Vez, *down));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "Vez uses the Agent model. No API key");
}

// An approval is found only if every key given with it matches: thread and call, and with the
// longer overload the session too. A wrong key must answer false and leave the waiting request as
// it was, which the count of 1 after four misses confirms.
TEST_F(VezControlTest, AnApprovalOfAnotherThreadChangesNothing)
{
    auto c = make();
    EXPECT_TRUE(pending_max_tool_approvals(*c).empty());
    auto vez = selected_max_consultation(*c, at(config::FormattingPolicy::Vez, *c));
    ASSERT_TRUE(vez && *vez);
    auto const thread = (*vez)->id();
    agent::ToolApprovalRequest request;
    request.call_id = "call-1";
    request.session_id = "session-1";
    request.thread_id = thread;
    request.tool = "write_clipboard";
    // The request is spawned because it finishes only when somebody answers it. Awaiting it here
    // would block the test before it could answer.
    auto answer = runtime_owner->handle().spawn(c->max_consultation->approvals->begin(request));
    ASSERT_TRUE(answer);
    // The spawned task registers its request on a runtime thread, at a time the test does not
    // control. Resolving before it appears would fail for the wrong reason.
    ASSERT_TRUE(eventually([&] { return pending_max_tool_approvals(*c).size() == 1; }));

    EXPECT_FALSE(resolve_max_tool_approval(*c, "another-thread", "call-1", true));
    EXPECT_FALSE(resolve_max_tool_approval(*c, thread, "unknown-call", true));
    EXPECT_FALSE(resolve_max_tool_approval(*c, "session-2", thread, "call-1", true, false)) << "the card's own session only";
    EXPECT_FALSE(resolve_max_tool_approval(*c, "session-1", "another-thread", "call-1", true, false));
    EXPECT_EQ(pending_max_tool_approvals(*c).size(), 1u);
    EXPECT_TRUE(resolve_max_tool_approval(*c, "session-1", thread, "call-1", true, false));
    auto approved = runtime_owner->handle().block_on(answer->join());
    // Three layers may each carry an error: running the join, the joined task, and the request
    // itself. Only after all three is the bool reached, which is the decision given above.
    ASSERT_TRUE(approved && *approved && **approved);
    EXPECT_TRUE(***approved);
    EXPECT_TRUE(pending_max_tool_approvals(*c).empty());
}

// A reset is refused for a running take and also for a take that is merely scheduled, while the
// state is still IDLE. Once the delayed start has finished, the reset closes the old consultation
// and the store points at a new id.
TEST_F(VezControlTest, ResetWaitsForIdleAndForAScheduledHoldStart)
{
    auto c = make();
    auto vez = selected_max_consultation(*c, at(config::FormattingPolicy::Vez, *c));
    ASSERT_TRUE(vez && *vez);

    c->set_state(State::REC_TOGGLE);
    auto busy = run(begin_new_max_consultation(c));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(), "cannot reset Vez while recording or processing");
    c->set_state(State::IDLE);

    // A hold start waiting out its delay (the harness's gate stays shut).
    auto waiting = runtime_owner->handle().spawn(c->deps().hold_delay(std::chrono::milliseconds(300)));
    ASSERT_TRUE(waiting);
    // The task now belongs to the controller's slot. Nothing takes it out later, so the successful
    // reset below also shows that a finished task in the slot does not count as scheduled.
    c->pending_hold_start.set(std::move(*waiting));
    auto scheduled = run(begin_new_max_consultation(c));
    ASSERT_FALSE(scheduled);
    EXPECT_EQ(scheduled.error().to_string(), "cannot reset Vez while a hold capture is scheduled");
    EXPECT_EQ(c->max_consultation->consultation, *vez) << "nothing closed";

    open_gate();
    ASSERT_TRUE(eventually([&] { return c->pending_hold_start.with([](auto& task) { return task->is_finished(); }); }));
    auto reset = run(begin_new_max_consultation(c));
    ASSERT_TRUE(reset) << reset.error().to_string();
    // The reset leaves the slot empty and returns the id of the new selection. The consultation
    // object itself is built on the next selection, which is why a further call follows.
    EXPECT_FALSE(c->max_consultation->consultation);
    EXPECT_NE(*reset, (*vez)->id());
    EXPECT_EQ(c->deps().vez.gateway()->selected_max_consultation_id().value(), *reset) << "the store selects the fresh one";
    auto fresh = selected_max_consultation(*c, at(config::FormattingPolicy::Vez, *c));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_NE(*fresh, *vez);
}

// A reset must be all or nothing. While a turn is queued it is refused, and both the object in
// memory and the selection in the store stay as they were.
TEST_F(VezControlTest, AResetWithWorkInFlightKeepsTheConsultationAndTheSelection)
{
    auto c = make();
    auto vez = selected_max_consultation(*c, at(config::FormattingPolicy::Vez, *c));
    ASSERT_TRUE(vez && *vez);
    auto const selected = c->deps().vez.gateway()->selected_max_consultation_id().value();
    // The owner is handed to the coroutine as a parameter, which is copied into its frame, and not
    // captured by the lambda, whose closure is a temporary.
    auto built = runtime_owner->handle().block_on(
        [](std::shared_ptr<agent::vez::MaxConsultation> owner) -> asio::awaitable<Result<agent::ConsultationRuntime>> {
            co_return owner->runtime();
        }(*vez));
    ASSERT_TRUE(built && *built && **built) << (built && *built && !**built ? (**built).error().to_string() : "");
    auto runtime = ***built;
    agent::ConsultationTurn turn;
    turn.turn_id = "t-held";
    turn.text = "held until authorised";
    turn.model = "m-1";
    turn.provider_name = "scripted";
    turn.policy = config::FormattingPolicy::Vez;
    // The turn waits on this one-shot channel. Keeping the sending half unanswered holds the turn
    // in the queue for as long as the test needs pending work.
    auto [authorize, authorization] = agent::make_oneshot<agent::ConsultationAuthorization>(runtime_owner->handle().executor());
    auto held = runtime.enqueue_recorded(std::move(turn), std::nullopt, std::move(authorization));
    ASSERT_TRUE(held) << held.error().to_string();

    auto refused = run(begin_new_max_consultation(c));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "consultation has pending work");
    EXPECT_EQ(c->max_consultation->consultation, *vez) << "the consultation is kept";
    EXPECT_EQ(c->deps().vez.gateway()->selected_max_consultation_id().value(), selected) << "and so is the selection";

    // Assigning an empty sender drops the held one without authorising. The waiting turn is
    // released that way, and pending() falls to 0 with no provider answer needed.
    authorize = {}; // withdrawn before execution
    ASSERT_TRUE(eventually([&] { return runtime.pending() == 0; }));
    auto reset = run(begin_new_max_consultation(c));
    ASSERT_TRUE(reset) << reset.error().to_string();
    EXPECT_NE(*reset, selected);
}

} // namespace
} // namespace palavo::controller
