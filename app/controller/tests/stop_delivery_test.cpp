// The delivery of a settled take and the overlay's delivery actions on a fake
// desktop and a fake accessibility service: what is pasted, armed in Paste
// Here or stored for the composer, and what the take's disposition becomes.
#include "take_harness.h"

#include <palavo/acoustic_ledger/testing/scripted_ledger.h>
#include <palavo/base/text.h>
#include <palavo/light_plus/light_plus.h>
#include <palavo/controller/frozen_canvas.h>
#include <palavo/controller/overlay_actions.h>
#include <palavo/controller/stop_delivery.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/os/testing/fake_accessibility.h>
#include <palavo/streaming/closed_take.h>

#include <future>

namespace palavo::controller {
namespace {

using namespace harness;
using presentation::TranscriptDelivery;
using os::FocusedInputField;

using os::testing::PermissionDesktop;

// These ids tie the focused fields of the fake accessibility service to applications that the fake
// desktop is told of by name.
constexpr std::int32_t editor_pid = 42;
constexpr std::int32_t browser_pid = 43;
constexpr std::int32_t terminal_pid = 44;

// Adds a scripted desktop, a scripted accessibility service and a ready controller to the take
// fixture. make() hands the current service to the controller, so a test that calls reset_scene()
// again has to do it before make(), or the controller keeps the old one.
class StopDeliveryTest : public TakeStartTest {
protected:
    StopDeliveryTest() { reset_scene(); }
    // The armed text is held outside the controller, behind free functions, so it would otherwise
    // reach the next test.
    ~StopDeliveryTest() override { os::clear_deferred_insert(); }

    // Editor in front with a text field focused; Browser and Terminal running.
    void reset_scene()
    {
        // Both names point to one object. `scripted` keeps the concrete type, which the cases need
        // for switches such as post_events and accessibility.
        desktop = scripted = std::make_shared<PermissionDesktop>();
        a11y = std::make_shared<os::testing::FakeAccessibility>();
        desktop->set_running_apps({ "Editor", "Browser", "Terminal" });
        desktop->set_frontmost("Editor");
        a11y->set_app(editor_pid, "Editor");
        a11y->set_app(browser_pid, "Browser");
        a11y->set_app(terminal_pid, "Terminal");
        // The desktop and the accessibility service each hold their own front application, so a
        // script that moves another application to the front for both has to tell both.
        a11y->set_frontmost(editor_pid);
        a11y->set_focus(editor_pid, os::testing::element("editor-body"), FocusedInputField::Text);
        a11y->set_focus(browser_pid, os::testing::element("browser-field"), FocusedInputField::Text);
        a11y->set_focus(terminal_pid, os::testing::element("terminal-tty"), FocusedInputField::Text);
        os::clear_deferred_insert();
    }

    std::shared_ptr<RecordingController> make(std::function<void(config::Config&)> tune = {}, bool hotkeys_active = false)
    {
        auto d = deps(false);
        d.accessibility = a11y;
        d.hotkey_manager_active = [hotkeys_active] { return hotkeys_active; };
        auto c = build(std::move(d), [&](config::RuntimeSettingsSnapshot& snapshot) {
            // Left off so that the text a delivery puts on the clipboard is still there to be
            // checked. It is set before `tune`, which can therefore override it.
            snapshot.config.restore_clipboard = false;
            if (tune)
                tune(snapshot.config);
        });
        // No take is really started here, so its id and its trigger application are set by hand.
        // "take-0001" is also the id of the canvases painted further down, and "Editor" becomes
        // the paste target.
        c->session_id.set("take-0001");
        c->trigger_app.set("Editor");
        return c;
    }

    // The two outer layers say whether the coroutine ran and must succeed. The innermost result is
    // returned unchecked, because a refused hand-off is something the tests want to look at.
    Result<TranscriptDelivery> deliver(std::shared_ptr<RecordingController> const& c, std::string text, StopTakeFlags flags = {})
    {
        auto done = runtime_owner->handle().block_on(deliver_stop_transcript(c, std::move(text), flags));
        EXPECT_TRUE(done && *done);
        return std::move(**done);
    }

    // A paste is recognised by its key events, not by the clipboard, since a text that is merely
    // held can be copied there too.
    bool pasted() const { return !desktop->posted_keys().empty(); }
    std::optional<std::string> armed() const
    {
        auto entry = os::deferred_insert_entry();
        return entry ? std::optional<std::string>(entry->text) : std::nullopt;
    }

    std::shared_ptr<PermissionDesktop> scripted = std::make_shared<PermissionDesktop>();
    std::shared_ptr<os::testing::FakeAccessibility> a11y = std::make_shared<os::testing::FakeAccessibility>();
};

TEST_F(StopDeliveryTest, ADictationIsPastedIntoItsTargetOnce)
{
    auto c = make();
    auto first = deliver(c, "  hello there  ");
    ASSERT_TRUE(first) << first.error().to_string() << log->text();
    EXPECT_EQ(*first, TranscriptDelivery::SinkAccepted);
    EXPECT_EQ(c->last_delivery.get(), TranscriptDelivery::SinkAccepted);
    EXPECT_TRUE(pasted());
    EXPECT_FALSE(armed());
    EXPECT_TRUE(log->mentions("delivery_route: intent=orient_dictation route=clipboard_paste reason=paste_safe target=Editor"));

    // A second hand-off of the same take (the frozen canvas already delivered it).
    auto second = deliver(c, "hello there");
    // The first delivery has already ended when this one is refused, so the take stays claimed
    // after a successful paste. The refusal is an error rather than a disposition.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), second_handoff_refusal);
    EXPECT_EQ(desktop->posted_keys().size(), 2u) << "V down and up of the first paste only";
}

TEST_F(StopDeliveryTest, WhereEachStopTakeEndsUp)
{
    // `script` changes the scene and `tune` the settings before the controller is built; `lines`
    // are fragments the log must contain. In these rows CopiedToClipboard goes with `arms`: a held
    // text is both armed for Paste Here and copied, since the shortcut is disabled by default.
    struct Case {
        std::string name;
        std::string text;
        StopTakeFlags flags;
        std::function<void(config::Config&)> tune;
        std::function<void(PermissionDesktop&, os::testing::FakeAccessibility&)> script;
        std::optional<TranscriptDelivery> delivered; // none: an error
        bool pastes;
        bool arms;
        std::vector<std::string> lines;
    };
    auto comfort = [](config::Config& config) { config.paste_mode = config::PasteMode::Comfort; };
    std::vector<Case> const cases = {
        { "blank text", "  \n ", {}, {}, {}, TranscriptDelivery::Retained, false, false, {} },
        { "composer turn in comfort mode", "draft this", { .composer_turn = true }, comfort, {}, TranscriptDelivery::ComposerPending, false,
            false, { "delivery_route: intent=agent_composer route=ComposerDraft seal_refused=false pending=true" } },
        { "paste mode off", "hello", {}, [](config::Config& config) { config.paste_mode = config::PasteMode::Off; }, {},
            TranscriptDelivery::Retained, false, false, { "route=archive_only reason=paste_mode_off" } },
        { "target never comes in front", "hello", {}, {},
            [](PermissionDesktop& d, os::testing::FakeAccessibility& a) {
                // With activation refused the Editor cannot be brought back, so posted keys would
                // land in the Browser. The text is held instead.
                d.set_frontmost("Browser");
                a.set_frontmost(browser_pid);
                d.refuse_activation(true);
            },
            TranscriptDelivery::CopiedToClipboard, false, true,
            { "Stop-path paste: could not execute the selected clipboard route; arming deferred insert target_app=Editor frontmost_app=Browser" } },
        { "neither permission", "hello", {}, {},
            [](PermissionDesktop& d, os::testing::FakeAccessibility&) {
                // Without the right to post events or to use accessibility no key can be sent, so
                // this too ends as held text.
                d.post_events = false;
                d.accessibility = false;
            },
            TranscriptDelivery::CopiedToClipboard, false, true, { "cg_post_event_access=false ax_trusted=false" } },
        // The terminal comes in front between the stop and the paste.
        { "command into a terminal", "git push --force", {}, {},
            [](PermissionDesktop& d, os::testing::FakeAccessibility& a) {
                d.refuse_activation(true);
                a.on_frontmost_read([d = &d, a = &a](std::size_t reads) {
                    // The first read still sees the Editor, so the route is chosen as a paste; the
                    // second finds the Terminal. That is why this case expects two route lines,
                    // the second one a hold. The captured addresses are those of the fixture's
                    // fakes, so they stay valid after the script has returned.
                    if (reads == 2) {
                        d->set_frontmost("Terminal");
                        a->set_frontmost(terminal_pid);
                    }
                });
            },
            TranscriptDelivery::CopiedToClipboard, false, true,
            { "intent=orient_dictation route=clipboard_paste reason=paste_safe", "intent=overlay_insert route=clipboard_hold reason=hold_executable" } },
        { "held in a password field, Paste Here disabled", "hunter2 is my password", {}, {},
            [](PermissionDesktop&, os::testing::FakeAccessibility& a) {
                // The element stays the same and just its kind changes, so the hold follows from
                // the field being secure and not from a change of focus.
                a.set_focus(editor_pid, os::testing::element("editor-body"), FocusedInputField::Secure);
            },
            TranscriptDelivery::CopiedToClipboard, false, true, { "reason=hold_secure_field", "failure=Paste Here shortcut is disabled" } },
        { "an assistive take waits for the overlay's send", "what is the weather", { .assistive = true }, {}, {}, TranscriptDelivery::Retained,
            false, false, { "intent=agent_voice route=agent_composer" } },
    };
    for (auto const& c_ : cases) {
        SCOPED_TRACE(c_.name);
        // Cleared for each case, or a line logged by an earlier one could satisfy this one.
        log->clear();
        reset_scene();
        if (c_.script)
            c_.script(*scripted, *a11y);
        auto c = make(c_.tune);
        // An older draft is put in place so that both outcomes show: a composer turn must replace
        // it with its own take id and text, and the other cases must leave it alone.
        c->pending_assistive_transcript.set(std::pair<std::string, std::string> { "older-take", "older draft" });
        auto const reads_before = a11y->frontmost_reads();
        auto result = deliver(c, c_.text, c_.flags);
        ASSERT_EQ(result.has_value(), c_.delivered.has_value()) << (result ? "" : result.error().to_string()) << log->text();
        if (c_.delivered) {
            EXPECT_EQ(*result, *c_.delivered);
        }
        EXPECT_EQ(pasted(), c_.pastes);
        EXPECT_EQ(armed().has_value(), c_.arms) << log->text();
        for (auto const& line : c_.lines)
            EXPECT_TRUE(log->mentions(line)) << line << "\n" << log->text();
        auto const pending = c->pending_assistive_transcript.get();
        if (c_.flags.composer_turn) {
            EXPECT_EQ(pending, (std::pair<std::string, std::string> { "take-0001", "draft this" }));
        } else {
            EXPECT_EQ(pending->first, "older-take");
        }
        if (c_.name == "paste mode off") {
            EXPECT_EQ(a11y->frontmost_reads(), reads_before) << "no target observation with paste mode off";
        }
        // Paste Here is disabled (the default): a held text is also on the
        // clipboard, and the user is told where it went.
        if (c_.delivered == TranscriptDelivery::CopiedToClipboard) {
            // The text is compared as it was spoken. The notice to the user has to be a single
            // one, although the text was held in two places.
            EXPECT_EQ(desktop->clipboard().text, c_.text);
            auto const notes = desktop->notifications();
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].first, "Palavo copied the transcript");
            EXPECT_EQ(notes[0].second, "It is on the clipboard: Paste Here shortcut is disabled.");
            EXPECT_TRUE(log->mentions("Paste Here cannot insert the held text (Paste Here shortcut is disabled); copied it to the clipboard"));
        }
        controller.reset();
    }
}

// ---- Overlay actions ----

TEST_F(StopDeliveryTest, OverlayInsertOfBlankTextTouchesNothing)
{
    auto c = make();
    desktop->set_clipboard_text("user's clipboard");
    // Counted after the clipboard was seeded, so a write made by the overlay actions themselves
    // would show as a difference.
    auto const writes = desktop->clipboard_writes();
    auto done = runtime_owner->handle().block_on(paste_text_from_overlay(c, "   "));
    ASSERT_TRUE(done && *done && **done);
    EXPECT_EQ((**done)->outcome, OverlayPasteDelivery::Noop);
    EXPECT_EQ(desktop->clipboard_writes(), writes);
    EXPECT_EQ(desktop->clipboard().text, "user's clipboard");
    EXPECT_FALSE(armed());
    // Copying blank text reports success but must not write, or the user's clipboard would be lost
    // for nothing.
    EXPECT_TRUE(copy_text_from_overlay(*c, " \t"));
    EXPECT_EQ(desktop->clipboard_writes(), writes);
}

TEST_F(StopDeliveryTest, OverlayInsertIntoAPasswordFieldIsArmedWithBothNames)
{
    a11y->set_focus(editor_pid, os::testing::element("editor-body"), FocusedInputField::Secure);
    auto c = make({}, true);
    auto done = runtime_owner->handle().block_on(paste_text_from_overlay(c, "secret words"));
    ASSERT_TRUE(done && *done && **done);
    auto const& result = ***done;
    EXPECT_EQ(result.outcome, OverlayPasteDelivery::DeferredInsertArmed);
    // Target and front application are the same here, so nothing but the secure field keeps the
    // words from being pasted.
    EXPECT_EQ(result.target_app_name, "Editor");
    EXPECT_EQ(result.frontmost_app_name, "Editor");
    EXPECT_FALSE(pasted());
    EXPECT_EQ(armed(), "secret words");
}

// Insert from the overlay brings the target to the front; the target
// publishes its focused field to the accessibility service a moment later
// (the first capture reads only its window). The words are pasted, not armed.
TEST_F(StopDeliveryTest, OverlayInsertPastesIntoTheFieldTheTargetPublishesAfterComingToTheFront)
{
    scripted->set_running_apps({ "Editor", "Palavo" });
    scripted->set_frontmost("Palavo");
    // The Editor starts without an observable field, so a delivery that judged by its first look
    // would have to arm the words.
    a11y->set_focus(editor_pid, os::AccessibleElement { {}, {}, 0x400007 }, FocusedInputField::Unobserved);
    auto const reads = a11y->frontmost_reads();
    a11y->on_frontmost_read([&](std::size_t n) {
        // The text field appears at the fourth read counted from here. The paste therefore depends
        // on the delivery looking again after it has activated the target.
        if (n == reads + 4)
            a11y->set_focus(editor_pid, os::testing::element("editor-body"), FocusedInputField::Text);
    });
    auto c = make();
    auto done = runtime_owner->handle().block_on(paste_text_from_overlay(c, "hello there"));
    ASSERT_TRUE(done && *done && **done);
    auto const& result = ***done;
    EXPECT_EQ(result.outcome, OverlayPasteDelivery::PasteRequested) << log->text();
    // Exactly one activation: the repeated looks at the focus must not bring the target forward
    // again and again.
    EXPECT_EQ(scripted->activations(), std::vector<std::string> { "Editor" });
    EXPECT_TRUE(pasted());
    EXPECT_FALSE(armed());
}

TEST_F(StopDeliveryTest, PasteHereInOwnWindowArmsEvenWithPasteModeOff)
{
    // Paste mode off keeps a stop from pasting, as the "paste mode off" case shows, but Paste Here
    // is the user's own request and still arms.
    auto c = make([](config::Config& config) {
        config.paste_mode = config::PasteMode::Off;
        config.deferred_insert_shortcut = config::DeferredInsertShortcut::CommandOptionV;
    });
    auto result = defer_text_from_overlay(*c, "  for the composer ");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, OverlayPasteDelivery::DeferredInsertArmed);
    EXPECT_EQ(result->target_app_name, "Editor");
    // The fake desktop still has the Editor in front, so this name does not come from there: the
    // action itself reports the own window as the front one.
    EXPECT_EQ(result->frontmost_app_name, "Palavo");
    EXPECT_EQ(armed(), "for the composer");
    EXPECT_TRUE(log->mentions("intent=overlay_insert route=deferred_insert reason=refuse_paste_into_self target=Editor"));

    auto blank = defer_text_from_overlay(*c, " ");
    ASSERT_TRUE(blank);
    // Blank text is a success with a default result, not an error, so callers need no check before
    // they call.
    EXPECT_EQ(*blank, OverlayPasteResult {});
}

TEST_F(StopDeliveryTest, AgentSendsWithoutALaneAnswerFalseAndOnlyTheLiveSendEmptiesContexts)
{
    auto c = make();
    auto context = [] {
        os::AssistiveContext held;
        held.selected_text = "selected words";
        return held;
    };
    // Both contexts are filled so that each send shows what it consumes. The archived send has to
    // run first, because the live one empties them.
    c->assistive_context.set(context());
    c->hold_context.set(context());

    // The null argument stands in the place of the agent lane. Its absence is an ordinary false
    // answer, not a failure of the call.
    auto archived = runtime_owner->handle().block_on(deliver_archived_transcript_to_agent_with(c, nullptr, "from history"));
    ASSERT_TRUE(archived && *archived);
    EXPECT_FALSE(**archived);
    EXPECT_TRUE(c->assistive_context.get()) << "an archived send keeps the live take's context";

    auto live = runtime_owner->handle().block_on(deliver_pending_assistive_transcript_with(c, nullptr, "ask the agent"));
    ASSERT_TRUE(live && *live);
    EXPECT_FALSE(**live);
    // The live send uses up both contexts even though nothing could be sent, so words selected for
    // this take cannot travel with a later one.
    EXPECT_FALSE(c->assistive_context.get());
    EXPECT_FALSE(c->hold_context.get());

    auto blank = runtime_owner->handle().block_on(deliver_pending_assistive_transcript_with(c, nullptr, "  "));
    ASSERT_TRUE(blank && *blank);
    EXPECT_FALSE(**blank);
    EXPECT_TRUE(log->mentions("assistive delivery skipped: empty transcript"));
}

TEST(StopDeliveryLog, EachDispositionHasItsLabel)
{
    using D = presentation::TranscriptDelivery;
    // These words end up in log lines that other tests search for, such as "delivery=pasted" for
    // SinkAccepted, so a renamed label breaks those too.
    std::pair<D, std::string_view> const labels[] = { { D::Unattempted, "unattempted" }, { D::ComposerPending, "composer_pending" },
        { D::SinkAccepted, "pasted" }, { D::Retained, "retained" }, { D::CopiedToClipboard, "copied" },
        { D::DeferredInsertArmed, "deferred_insert" } };
    for (auto const& [disposition, label] : labels)
        EXPECT_EQ(delivery_log_label(disposition), label);
}

// ---- Frozen canvas ----

TEST(StopPasteWait, APreemptionWakesOnlyTheNewestRegistration)
{
    // Expects an empty slot at the start. The slot is shared by the whole process, so a
    // registration left open by an earlier test would make this fail.
    EXPECT_FALSE(preempt_stop_paste_for_next_take());
    auto first = StopPasteWaitRegistration::create();
    auto second = StopPasteWaitRegistration::create();
    // The thread may preempt before the wait below has begun. The wait must still report it, so a
    // preemption has to be remembered and not just signalled.
    std::thread waker([] { EXPECT_TRUE(preempt_stop_paste_for_next_take()); });
    EXPECT_TRUE(second->wait_for(20s));
    waker.join();
    // The first registration lost the slot when the second was made. Its close() answers false and
    // must leave the newer one in place, which the next line confirms.
    EXPECT_FALSE(first->close());
    EXPECT_TRUE(second->close());
    EXPECT_FALSE(preempt_stop_paste_for_next_take()) << "a closed registration leaves the slot empty";
}

TEST(WordFates, EachFateCountsItsWords)
{
    // A fate is a keyword, with or without details behind it, and `moved_to` also needs its
    // destination. Row h joins two fates with a semicolon and row k adds a word after a known
    // destination, so matching the plain texts would not be enough.
    std::vector<presentation::MissingVisibleWord> const missing = {
        { "a", "superseded_by_partial rev=4" },
        { "b", "admitted_into occurrence=1:2" },
        { "c", "closed_by_final phrase=3" },
        { "d", "retained_as_evidence occurrence=1:3" },
        { "e", "moved_to pending" },
        { "f", "moved_to unmatched" },
        { "g", "covered_by_committed occurrence=1:4" },
        { "h", "covered_by_committed occurrence=1:5; relabeled_in_place occurrence=1:5" },
        { "i", "reshaped_in_place occurrence=1:6" },
        { "j", "unaccounted" },
        { "k", "moved_to pending later" },
    };
    auto const fates = WordFates::of(missing);
    // The expected counts are given by position, so reordering the fields of WordFates would
    // change what this line checks without a compile error.
    EXPECT_EQ(fates, (WordFates { 1, 1, 1, 1, 1, 1, 2, 1, 1, 1 }));
}

// Builds a snapshot whose words are all committed and numbered from 0: "hello there" gives hello 0
// and there 1. `preview_words` sets just the counter, so a canvas with one preview word still
// lists committed words and the gate has to read the counter.
presentation::StopCanvasSnapshot canvas(std::string text, std::uint64_t revision, std::uint64_t preview_words = 0)
{
    presentation::StopCanvasSnapshot snapshot;
    snapshot.canvas.session_id = "take-0001";
    snapshot.canvas.capture_epoch = 7;
    snapshot.canvas.canvas_text = text;
    std::uint64_t index = 0;
    for (auto word : split_ascii_whitespace(text)) {
        presentation::VisibleWord visible;
        visible.text = std::string(word);
        visible.index = index++;
        visible.source.value = presentation::paint_source::Committed {};
        snapshot.canvas.words.push_back(visible);
    }
    snapshot.preview_words = preview_words;
    snapshot.revision = revision;
    return snapshot;
}

TEST(StopCanvasWaitGate, OnlyAnUnmovedCommittedCanvasWithFinalsInTimeIsDelivered)
{
    struct Case {
        std::string name;
        StopCanvasWait wait;
        bool permitted;
    };
    // Makes a wait that should pass apart from its snapshots. The refused cases start from it and
    // spoil one thing, so a refusal can be put down to that thing.
    auto in_time = [](std::optional<presentation::StopCanvasSnapshot> begin, std::optional<presentation::StopCanvasSnapshot> final_snapshot) {
        StopCanvasWait wait;
        wait.begin = std::move(begin);
        wait.final_snapshot = std::move(final_snapshot);
        wait.live_finals_admitted = true;
        return wait;
    };
    auto late = in_time(canvas("hello there", 3), canvas("hello there", 3));
    late.live_finals_admitted = false;
    late.stop_final_timeout = true;
    // Has no final snapshot, which alone is permitted (the second row), so the refusal comes from
    // the preemption.
    auto preempted = in_time(canvas("hello there", 3), std::nullopt);
    preempted.preempted = true;
    auto other_session = canvas("hello there", 3);
    other_session.canvas.session_id = "take-0002";
    // The two snapshots are not equal in weight: a missing final one is accepted, a missing begin
    // one is not. When the revision goes from 3 to 4 the delivery is refused even though the text
    // is the same.
    std::vector<Case> const cases = {
        { "committed and unmoved", in_time(canvas("hello there", 3), canvas("hello there", 3)), true },
        { "no final snapshot", in_time(canvas("hello there", 3), std::nullopt), true },
        { "finals late", late, false },
        { "preempted", preempted, false },
        { "preview-only words", in_time(canvas("hello there", 3, 1), canvas("hello there", 3)), false },
        { "revision advanced", in_time(canvas("hello there", 3), canvas("hello there", 4)), false },
        { "another session", in_time(other_session, std::nullopt), false },
        { "no begin canvas", in_time(std::nullopt, canvas("hello", 3)), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.wait.permits_first_delivery("take-0001"), c.permitted);
    }
}

// These tests paint no canvas, so they look at the wait itself and how it ends. Delivery of real
// painted words is tested by FrozenCanvasDeliveryTest.
class FrozenCanvasTest : public StopDeliveryTest { };

TEST_F(FrozenCanvasTest, AStartGestureDuringTheWaitPreemptsTheStopPaste)
{
    auto c = make();
    auto request = begin_stop_paste(c);
    streaming::ClosedTake closed;
    std::promise<void> finals; // never kept within the test's wait
    closed.live_finals_receiver = finals.get_future();
    // Preempting answers false while no wait is registered, so the loop ends when it has really
    // hit the stop, whichever thread is faster. The 20 s given to the delivery is just an upper
    // bound.
    std::thread gesture([] {
        // The event tap's start gesture arrives while the stop waits.
        while (!preempt_stop_paste_for_next_take())
            std::this_thread::sleep_for(1ms);
    });
    auto done = runtime_owner->handle().block_on(deliver_frozen_canvas_at_stop(c, request, closed, {}, 20s));
    gesture.join();
    ASSERT_TRUE(done && *done);
    EXPECT_TRUE((*done)->preempted);
    // A preempted stop is settled: `delivered` holds Retained and nothing is pasted. Late finals
    // differ, as they leave `delivered` empty for the settlement to fill.
    ASSERT_TRUE((*done)->delivered && *(*done)->delivered);
    EXPECT_EQ(**(*done)->delivered, TranscriptDelivery::Retained);
    EXPECT_EQ(c->last_delivery.get(), TranscriptDelivery::Retained);
    EXPECT_FALSE(pasted());
    // Kept after the checks, so the finals cannot be what ended the wait. A promise destroyed
    // without a value would leave a broken-promise error to whoever still holds its future.
    finals.set_value();
}

TEST_F(FrozenCanvasTest, LateFinalsDeferToSettlementWhichStillReadsThem)
{
    auto c = make();
    streaming::ClosedTake closed;
    std::promise<void> finals;
    closed.live_finals_receiver = finals.get_future();
    // The promise is still open, so the wait runs into its 30 ms limit. The limit must not use up
    // the receiver, because the same closed take is waited on again below.
    auto late = runtime_owner->handle().block_on(deliver_frozen_canvas_at_stop(c, begin_stop_paste(c), closed, {}, 30ms));
    ASSERT_TRUE(late && *late);
    EXPECT_FALSE((*late)->delivered);
    EXPECT_TRUE(log->mentions("stop paste deferred until terminal text settlement take_id=take-0001"));
    EXPECT_TRUE(log->mentions("stop_final_timeout=true live_finals_admitted=false"));

    // Finals in time: the wait reads them and the terminal settlement reads the same answer.
    finals.set_value();
    log->clear();
    auto in_time = runtime_owner->handle().block_on(deliver_frozen_canvas_at_stop(c, begin_stop_paste(c), closed, {}, 20s));
    ASSERT_TRUE(in_time && *in_time);
    EXPECT_TRUE(log->mentions("live_finals_admitted=true")) << log->text();
    // Read a second time on purpose: the stop's wait has already taken the answer, and the
    // settlement must get the same one instead of an error or an endless wait.
    EXPECT_TRUE(closed.wait_live_finals_admitted());
}


// The real emitter paints two committed words; the stop freezes them.
class FrozenCanvasDeliveryTest : public StopDeliveryTest {
protected:
    // Has to match the session id that make() sets, because the gate refuses a canvas that belongs
    // to another session.
    static constexpr std::string_view take = "take-0001";

    static presentation::OccurrenceIdentity occ(std::uint64_t start, std::uint64_t end) { return { std::string(take), 1, start, end }; }
    static presentation::ObservationIdentity observed(presentation::OccurrenceIdentity const& occurrence)
    {
        return { presentation::ObservationProducer::Apple, 1, 0, occurrence };
    }

    std::shared_ptr<RecordingController> painted_take()
    {
        auto c = make();
        paint(*c, bus_path());
        return c;
    }

    // A fresh ledger and emitter for `c` writing to `bus`.
    void paint(RecordingController& c, fs::path const& bus)
    {
        // The fixture keeps this ledger as well, because say() and seal() change it directly and
        // then tell the emitter. Both have to work on the same ledger.
        ledger = fresh_ledger();
        presentation::PresentationEmitter::Options options;
        options.buffer = std::make_shared<presentation::PresentationEmitter::TranscriptBuffer::element_type>();
        options.bus = presentation::TranscriptBus::open_with_path(presentation::TranscriptSession { .session_id = std::string(take) }, bus);
        options.bus->publish_started();
        options.ledger = ledger;
        options.runtime = runtime_owner->handle();
        emitter = presentation::PresentationEmitter::create(std::move(options));
        emitter->on_capture_opened(take, 1);
        say(occ(0, 16000), "hello");
        say(occ(20000, 30000), "world");
        // Painting is asynchronous. Without this wait a stop could freeze the canvas before both
        // words are on it, and the tests would depend on timing.
        EXPECT_TRUE(emitter->wait_paint_published().get());
        c.presentation.set(emitter);
    }

    // Two steps: the ledger seals under its lock, then the emitter is told once the lock is
    // released. A failed assertion leaves just this helper, and the calling test runs on.
    void seal(presentation::OccurrenceIdentity const& occurrence)
    {
        auto sealed = ledger->with_lock([&](ledger::AcousticLedger& l) { return l.seal(occurrence); });
        ASSERT_TRUE(sealed);
        emitter->on_event(pipeline::events::LedgerSeal { *sealed });
    }

    std::string committed() const
    {
        return emitter->with_reducer([](presentation::TranscriptReducer& r) { return r.committed_rendered_text(); });
    }

    // Takes one word the whole way: the sound is qualified, the recogniser is scheduled and noted
    // as returned, and the label is committed, all under one hold of the lock. The receipt then
    // goes to the emitter, which paints from the event; without that the canvas would not learn of
    // the word.
    void say(presentation::OccurrenceIdentity const& occurrence, std::string label)
    {
        auto receipt = ledger->with_lock([&](ledger::AcousticLedger& l) {
            EXPECT_TRUE(l.qualify(ledger::testing::evidence_for(occurrence), { "v3@16000hz", 0.5, 160 }).is_qualified());
            l.schedule_frontier(occurrence, { presentation::ObservationProducer::Apple });
            l.note_frontier_return(occurrence, presentation::ObservationProducer::Apple);
            return ledger::testing::ScriptedWordAdmission::commit_label(l, observed(occurrence), label);
        });
        emitter->on_event(pipeline::events::LedgerMutation { receipt, observed(occurrence), label });
    }

    // A closed take whose live finals are already admitted.
    static streaming::ClosedTake finals_in()
    {
        streaming::ClosedTake closed;
        std::promise<void> finals;
        closed.live_finals_receiver = finals.get_future();
        // The value is set before the local promise goes away. It lives on in the state shared
        // with the future, so the returned take can still read it.
        finals.set_value();
        return closed;
    }

    static ledger::LedgerHandle fresh_ledger()
    {
        return std::make_shared<ledger::SharedLedger>(
            ledger::LedgerDeps { std::make_shared<ledger::testing::ScriptedWordAdmission>(), nullptr, light_plus::apply_live_span, {} });
    }

    ledger::LedgerHandle ledger = fresh_ledger();
    std::shared_ptr<presentation::PresentationEmitter> emitter;
};

TEST_F(FrozenCanvasDeliveryTest, ACommittedCanvasWithFinalsInTimeIsPastedIntoTheStopTarget)
{
    auto c = painted_take();
    // The canvas and the target are fixed here, at the stop. What happens later, such as the
    // switch to the Browser, must not redirect the paste.
    auto request = begin_stop_paste(c);
    ASSERT_TRUE(request->begin) << "the canvas as the stop began";
    EXPECT_TRUE(committed_canvas(*request->begin));
    // The user moves to another application after the stop: the paste still goes to the stop's target.
    desktop->set_frontmost("Browser");
    auto closed = finals_in();
    auto done = runtime_owner->handle().block_on(deliver_frozen_canvas_at_stop(c, request, closed, {}, 20s));
    ASSERT_TRUE(done && *done);
    ASSERT_TRUE((*done)->delivered) << log->text();
    ASSERT_TRUE(*(*done)->delivered) << (*done)->delivered->error().to_string() << log->text();
    EXPECT_EQ(**(*done)->delivered, TranscriptDelivery::SinkAccepted) << log->text();
    EXPECT_TRUE(pasted());
    EXPECT_TRUE(log->mentions("stop canvas delivery settled")) << log->text();
    EXPECT_TRUE(log->mentions("delivery=pasted"));
    EXPECT_FALSE(log->mentions("stop canvas late final receipt")) << "finals in time close the receipt silently";

    // The stop path's later hand-off of the settled text finds the take claimed.
    auto again = deliver(c, "Hello world");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), second_handoff_refusal);
}

TEST_F(FrozenCanvasDeliveryTest, ACanvasPaintedAfterTheStopBeganIsNotDelivered)
{
    auto c = painted_take();
    auto request = begin_stop_paste(c);
    // Painted between the begin snapshot and the delivery, so the canvas has moved on although the
    // finals are in time.
    say(occ(40000, 50000), "again");
    // Makes sure the new word is visible before the delivery compares the canvases; otherwise the
    // old canvas might still look unmoved and be pasted.
    ASSERT_TRUE(emitter->wait_paint_published().get());
    auto closed = finals_in();
    auto done = runtime_owner->handle().block_on(deliver_frozen_canvas_at_stop(c, request, closed, {}, 20s));
    ASSERT_TRUE(done && *done);
    EXPECT_FALSE(pasted()) << log->text();
    EXPECT_FALSE((*done)->delivered) << "the settled text is delivered by the stop path";
    EXPECT_TRUE(log->mentions("stop paste deferred until terminal text settlement take_id=take-0001"));
}

// What the stop pastes for each formatting level. A sealed take whose formatter
// is still pending makes the paste wait; the wait ends only when the formatter
// settles (its time limit is far away), so a level that waits returns only after
// the release.
TEST_F(FrozenCanvasDeliveryTest, ThePasteProjectionFollowsTheFormattingLevel)
{
    using config::FormattingPolicy;
    // `waits` says whether a pending formatter holds the paste back, `falls_back` whether the log
    // then reports that Corrections were delivered. Literal delivery wins over the level: Smart
    // waits on its own but not with it. Vez does not wait either.
    struct Case {
        std::string_view name;
        FormattingPolicy level;
        bool literal;
        bool waits;
        bool falls_back;
    };
    std::vector<Case> const cases = {
        { "off", FormattingPolicy::Off, false, false, false },
        { "literal delivery", FormattingPolicy::Smart, true, false, false },
        { "correction", FormattingPolicy::Correction, false, true, false },
        { "smart", FormattingPolicy::Smart, false, true, true },
        { "max", FormattingPolicy::Vez, false, false, false },
    };
    auto c = make();
    std::size_t index = 0;
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        log->clear();
        // Every round gets its own bus file and, through paint(), its own ledger and emitter, so
        // words sealed in one round do not show up in the next.
        paint(*c, dir.path() / "bus" / fmt::format("projection-{}.jsonl", index++));
        seal(occ(0, 16000));
        seal(occ(20000, 30000));
        ASSERT_TRUE(emitter->wait_paint_published().get());
        emitter->set_literal_delivery(each.literal);
        emitter->on_formatter_pending(true);
        // Works on a copy of the settings and then swaps the pointer in the controller, so the
        // snapshot in use before is not changed under its readers.
        auto snapshot = std::make_shared<config::RuntimeSettingsSnapshot>(c->runtime_settings_arc()->with_formatting_level(each.level));
        snapshot->occurrence_projection_wait = std::chrono::minutes(10);
        c->runtime_settings.set(snapshot);
        auto const settled = committed();

        // Declared before the future on purpose. The destructor of a future from std::async waits
        // for its thread, so on an early return the thread is finished before this flag goes away.
        std::atomic<bool> released { false };
        auto pasted = std::async(std::launch::async, [&] {
            auto text = select_paste_projection(*c, settled);
            // The flag is read after the projection has returned, which tells on which side of the
            // release it ended.
            return std::pair { text, released.load() };
        });
        // A waiting paste cannot be done before the release; one that does not wait finishes on its own.
        bool const done_before_release = pasted.wait_for(each.waits ? 200ms : 60s) == std::future_status::ready;
        // Set before the formatter is settled. In the opposite order a paste woken by the
        // settlement could still read false and look as if it had not waited.
        released = true;
        emitter->on_formatter_pending(false);
        ASSERT_EQ(pasted.wait_for(60s), std::future_status::ready);
        auto const [text, after_release] = pasted.get();

        EXPECT_EQ(text, settled) << "no formatter answered: the settled text is pasted";
        EXPECT_EQ(done_before_release, !each.waits);
        EXPECT_EQ(after_release, each.waits);
        // Checked in both directions: Smart has to report the fallback when no formatter answered,
        // and the other levels and literal delivery must not.
        EXPECT_EQ(log->mentions("Smart unavailable — delivered Corrections"), each.falls_back) << log->text();
    }
}

} // namespace
} // namespace palavo::controller
