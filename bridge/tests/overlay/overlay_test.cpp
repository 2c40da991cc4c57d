// The overlay surface on the real controller and the fake desktop: what an
// Insert, Paste Here and Copy deliver, and the document operations' answers
// without a take.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <palavo/agent/thread_delivery.h>
#include <palavo/agent/thread_store.h>
#include <palavo/agent_channel/binding.h>
#include <palavo/agent_channel/roster.h>
#include <palavo/base/time.h>
#include <palavo/os/stop_paste_target.h>
#include <palavo/controller/vez_control.h>
#include <palavo/os/testing/fake_accessibility.h>
#include <palavo/state/archived_document.h>
#include <palavo/testing/log_capture.h>

#include "controller_deps.h"
#include "hotkeys/hotkey_harness.h"
#include "overlay/agent_entries.h"
#include "overlay/overlay_ops.h"

namespace palavo::bridge::overlay {
namespace {

// A coroutine of its own: a capturing lambda coroutine would outlive its captures.
boost::asio::awaitable<llm::AiFormatChannelsResult> answer_with(llm::AiFormatChannelsResult answer) { co_return answer; }

using os::testing::PermissionDesktop;

// The fake accessibility layer knows the editor by this process id; its name, front position and
// focus must be set under the same one.
constexpr std::int32_t editor_pid = 42;

// Extends the hotkey harness with scriptable doubles and installs a factory that wires them into a
// controller once one is built. The factory keeps a pointer to this harness, so it must be removed
// before the harness is destroyed. Set fixed_now before the controller is built; format_answer and
// store_fault are read at each call and may change later.
struct OverlayHarness : bridge::testing::HotkeyHarness {
    // The same object as the base's desktop, held by its own type so that tests can switch
    // post_events and accessibility.
    std::shared_ptr<PermissionDesktop> scripted = std::make_shared<PermissionDesktop>();
    std::shared_ptr<os::testing::FakeAccessibility> a11y = std::make_shared<os::testing::FakeAccessibility>();
    // The controller's wall clock when set before it is built.
    std::optional<SystemTime> fixed_now;
    // What the formatter answers every pass.
    llm::AiFormatChannelsResult format_answer;
    // The root cause every opening of the thread store fails with, when set.
    std::optional<std::string> store_fault;

    OverlayHarness()
    {
        desktop = scripted;
        os::install_shared_desktop(desktop);
        desktop->set_running_apps({ "Editor" });
        desktop->set_frontmost("Editor");
        a11y->set_app(editor_pid, "Editor");
        a11y->set_frontmost(editor_pid);
        a11y->set_focus(editor_pid, os::testing::element("editor-body"), os::FocusedInputField::Text);
        // The armed insert is reached through free functions and belongs to no harness. Clearing
        // it here and in the destructor keeps one test's text from showing up as armed in the
        // next.
        os::clear_deferred_insert();
        // Runs when a controller is built, not here, so a test can still ask what happens while
        // there is none.
        set_controller_deps_factory([this] {
            auto d = bridge::testing::controller_deps(desktop, a11y, dir.path() / "data");
            if (fixed_now)
                d.clock = [now = *fixed_now] { return now; };
            // format_answer is copied when the formatter is called; changing it afterwards affects
            // the next pass, not one already running.
            d.composer_formatting.format = [this](llm::FormatRequest const&) { return answer_with(format_answer); };
            // Returns no reason whatever the settings say, so this hook does not block a
            // consultation.
            d.vez.max_unavailable_reason = [](config::RuntimeSettingsSnapshot const&) { return std::optional<std::string> {}; };
            // Opens the store under "threads" on each call, so a store_fault set after the
            // controller was built still takes effect. The context is added on top of the cause,
            // which gives "open thread store: disk quota exceeded" when displayed.
            d.vez.gateway = [this]() -> Result<agent::ThreadDeliveryGateway> {
                if (store_fault) {
                    Result<agent::ThreadDeliveryGateway> failed = err("{}", *store_fault);
                    failed.error().context("open thread store");
                    return failed;
                }
                return agent::ThreadDeliveryGateway(TRY(agent::ThreadStore::create_in(dir.path() / "threads")));
            };
            return d;
        });
    }
    ~OverlayHarness() { os::clear_deferred_insert(); }

    // Returns a copy of the armed text, or nothing when no insert is waiting.
    std::optional<std::string> armed() const
    {
        auto entry = os::deferred_insert_entry();
        return entry ? std::optional<std::string>(entry->text) : std::nullopt;
    }
};

class OverlayTest : public ::testing::Test {
protected:
    // The destructor body runs before h is destroyed, so the factory is gone before the harness it
    // points to. Clearing it later would leave a callable with a dangling pointer.
    ~OverlayTest() override { set_controller_deps_factory({}); }
    std::unique_ptr<OverlayHarness> h = std::make_unique<OverlayHarness>();
};

// Runs one table over a single controller. A text is either pasted or armed for later, except a
// blank one, which does neither; the result names the latched target and the app that was in
// front.
TEST_F(OverlayTest, InsertDeliversOrArmsAndReportsTheNamesItSaw)
{
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> latched;
        bool permitted;
        std::function<void(os::testing::FakeDesktop&)> script;
        PlPasteOutcome outcome;
        bool pastes;
        bool arms;
        std::string frontmost;
        std::string line; // a log line the case must leave
    };
    // Another app is in front and activation is refused, so the target cannot be brought forward
    // and the paste has no place to go.
    auto const never_in_front = [](os::testing::FakeDesktop& d) {
        d.set_frontmost("Browser");
        d.refuse_activation(true);
    };
    // Here the target is in front and permitted, and the failure comes later, when the keys are
    // posted.
    auto const keys_fail = [](os::testing::FakeDesktop& d) { d.fail_key_posting("synthetic input gone"); };
    std::vector<Case> const cases {
        { "blank text", "   ", "Editor", true, {}, PlPasteOutcome::Noop, false, false, "Editor", "" },
        { "latched editor in front", "  hello there ", "Editor", true, {}, PlPasteOutcome::PasteRequested, true, false, "Editor", "" },
        { "neither permission", "hello there", "Editor", false, {}, PlPasteOutcome::DeferredInsertArmed, false, true, "Editor",
            "Overlay paste: could not execute the selected clipboard route; arming deferred insert" },
        { "the paste fails", "hello there", "Editor", true, keys_fail, PlPasteOutcome::DeferredInsertArmed, false, true, "Editor",
            "Overlay paste: paste failed; arming deferred insert" },
        { "target never in front", "hello there", "Editor", true, never_in_front, PlPasteOutcome::DeferredInsertArmed, false, true, "Browser",
            "Overlay paste: could not execute the selected clipboard route; arming deferred insert target_app=Editor frontmost_app=Browser" },
        { "the product latched", "hello there", "Palavo", true, {}, PlPasteOutcome::DeferredInsertArmed, false, true, "Editor", "" },
    };
    auto controller = h->controller();
    auto const log = palavo::testing::log_capture("warn");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Controller, desktop and armed entry are shared by the cases, so whatever an earlier
        // script changed is put back before this case's script runs.
        os::clear_deferred_insert();
        log->clear();
        h->desktop->set_frontmost("Editor");
        h->desktop->refuse_activation(false);
        h->desktop->fail_key_posting(std::nullopt);
        if (c.script)
            c.script(*h->desktop);
        // Both permissions move together; with neither, no route can deliver and the text is
        // armed.
        h->scripted->post_events = c.permitted;
        h->scripted->accessibility = c.permitted;
        controller->trigger_app.set(c.latched);
        h->desktop->set_clipboard_text("the user's clipboard");
        // The counters are read after the clipboard is seeded, so the differences below measure
        // this paste alone.
        auto writes_before = h->desktop->clipboard_writes();
        auto keys_before = h->desktop->posted_keys().size();
        auto activations_before = h->desktop->activations().size();
        auto result = *h->run(paste_text(c.text));
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(h->desktop->posted_keys().size() > keys_before, c.pastes);
        EXPECT_EQ(h->armed().has_value(), c.arms);
        if (!c.line.empty()) {
            EXPECT_TRUE(log->mentions(c.line)) << c.line;
        }
        if (c.latched == "Palavo") {
            EXPECT_EQ(h->desktop->activations().size(), activations_before) << "the product's own window is never activated";
        }
        if (c.outcome == PlPasteOutcome::Noop) {
            EXPECT_EQ(result, PlPasteResult {}) << "every other field is none for a blank text";
            EXPECT_EQ(h->desktop->clipboard_writes(), writes_before);
            // A blank result carries no names, so the checks on target and frontmost app below do
            // not apply to it.
            continue;
        }
        EXPECT_EQ(result.target_app_name, c.latched);
        EXPECT_EQ(result.frontmost_app_name, c.frontmost);
        if (c.outcome == PlPasteOutcome::PasteRequested) {
            EXPECT_EQ(h->desktop->posted_keys().size() - keys_before, 2u) << "one paste: V down and up";
            // The paste's write, then the restore's once the delay is over.
            EXPECT_TRUE(h->desktop->wait_for_clipboard_writes(writes_before + 2, std::chrono::seconds(20)));
            EXPECT_EQ(h->desktop->clipboard().text, "the user's clipboard") << "restored after the delay";
        }
        if (c.arms) {
            // The cases that arm all pass "hello there", so one literal serves for them.
            EXPECT_EQ(h->armed(), "hello there");
        }
    }
}

// Paste Here arms without posting a key. It answers "Palavo" as the app in front although the fake
// desktop has Editor there, and it trims " note " to "note".
TEST_F(OverlayTest, PasteHereArmsWithPalavoInFrontAndCopyFailureIsNamed)
{
    auto controller = h->controller();
    controller->trigger_app.set("Editor");
    auto deferred = *h->run(defer_text(" note "));
    EXPECT_EQ(deferred.outcome, PlPasteOutcome::DeferredInsertArmed);
    EXPECT_EQ(deferred.frontmost_app_name, "Palavo");
    EXPECT_EQ(deferred.target_app_name, "Editor");
    EXPECT_EQ(h->armed(), "note");
    EXPECT_TRUE(h->desktop->posted_keys().empty());
    EXPECT_EQ(*h->run(defer_text("  ")), PlPasteResult {});

    h->desktop->fail_clipboard_writes("pasteboard gone");
    // Calls block_on directly, so the copy's own failure can be read. Two outer layers must hold a
    // value before the inner result may be dereferenced, hence the assertion first.
    auto copied = h->runtime().block_on(copy_text_tagged("copy me"));
    ASSERT_TRUE(copied && *copied);
    ASSERT_FALSE((**copied).has_value());
    EXPECT_EQ((**copied).error(), PlError::recording("Failed to copy overlay text"));
    // Clipboard writes are still set to fail here, so success proves that no write was attempted.
    auto blank = h->runtime().block_on(copy_text_tagged("   "));
    EXPECT_TRUE(blank && *blank && **blank) << "a blank copy never reaches the failing clipboard";
}

TEST_F(OverlayTest, PasteTargetNameIsTrimmedAndNeverBuildsAController)
{
    EXPECT_EQ(paste_target_app_name(), std::nullopt);
    EXPECT_EQ(current_controller(), nullptr) << "asking must not build the controller";
    auto controller = h->controller();
    // An unset and a blank latch both give no name, so a caller never sees an empty one; " Editor
    // " comes back as "Editor".
    for (auto [latched, expected] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> {
             { std::nullopt, std::nullopt }, { "   ", std::nullopt }, { " Editor ", "Editor" } }) {
        controller->trigger_app.set(latched);
        EXPECT_EQ(paste_target_app_name(), expected);
    }
}

// Runs an operation to its end and returns the message of its Recording error. Another kind of
// error makes std::get throw, so the kind is checked along with the text. "<succeeded>" marks an
// operation that returned a value and cannot be mistaken for the messages expected here.
template<typename T>
std::string failure(OverlayHarness& h, boost::asio::awaitable<PlResult<T>> body)
{
    auto done = h.runtime().block_on(std::move(body));
    EXPECT_TRUE(done && *done);
    if (!done || !*done || (**done).has_value())
        return "<succeeded>";
    return std::get<PlError::Recording>((**done).error().value).msg;
}

// Goes through three stages: no controller, a controller without a take, and a controller that is
// recording. In the first, each operation fails with a message of its own and none builds a
// controller.
TEST_F(OverlayTest, DocumentOperationsWithoutAControllerOrATake)
{
    EXPECT_EQ(document_versions("take-0001"), PlDocumentVersions {}) << "zeros, never an error";
    EXPECT_EQ(failure(*h, commit_revision(RevisionKind::UserEdit, "take-0001", 0, "x")), "no recording controller for transcript revision");
    EXPECT_EQ(failure(*h, commit_revision(RevisionKind::Retranscribe, "take-0001", 0, "x")),
        "no recording controller for retranscription revision");
    EXPECT_EQ(failure(*h, navigate_document_version("take-0001", 0, 0)), "no recording controller for transcript navigation");
    EXPECT_EQ(failure(*h, commit_formatter_revision("take-0001", 0, std::nullopt)), "no recording controller for formatter revision");
    EXPECT_EQ(failure(*h, format_archived_transcript("/nowhere", 0, std::nullopt)),
        "no recording controller for archived transcript formatting");
    EXPECT_EQ(current_controller(), nullptr);

    auto controller = h->controller();
    EXPECT_EQ(document_versions("take-0001"), PlDocumentVersions {}) << "no take yet";
    EXPECT_EQ(failure(*h, navigate_document_version("take-0001", 0, 0)), "no terminal transcript revision authority");
    // There is still no take, yet the answer changes: the recording state is checked before the
    // revision authority. The state returns to IDLE so that the test does not end in a recording.
    controller->set_state(State::REC_TOGGLE);
    EXPECT_EQ(failure(*h, navigate_document_version("take-0001", 0, 0)), "transcript navigation refused while recording is active");
    controller->set_state(State::IDLE);
}

TEST_F(OverlayTest, OnlyAnAppliedArchivedFormatWritesAndReadsTheArchiveBack)
{
    (void)h->controller();
    // The transcript has to lie under the data directory given to the controller; the last check
    // uses a file outside it.
    auto const day = h->dir.path() / "data" / "transcriptions" / "2026-12-16";
    std::filesystem::create_directories(day);
    auto const transcript = day / "123456_hello-there_raw.txt";
    palavo::testing::write_file(transcript, "hello there friend");
    auto const original = state::read_archived_document(transcript).value();
    using Status = llm::FormattingStatus;
    struct Case {
        Status status;
        std::string text;
        PlArchivedFormatOutcome outcome;
    };
    // These cases run before the applied one because they leave the head revision alone. The
    // applied call can then still pass the original head revision, which it must match.
    for (auto const& c : std::vector<Case> {
             { Status::Unchanged, "hello there friend", PlArchivedFormatOutcome::Unchanged },
             { Status::Failed, "", PlArchivedFormatOutcome::Failed },
             { Status::Skipped, "", PlArchivedFormatOutcome::Unavailable },
         }) {
        SCOPED_TRACE(c.text + " " + std::to_string(static_cast<int>(c.status)));
        // Filled by position: the text comes first, the status third.
        h->format_answer = { c.text, std::nullopt, c.status, std::nullopt };
        auto settled = h->run(format_archived_transcript(transcript.string(), original.head_revision(), config::FormattingPolicy::Correction));
        ASSERT_TRUE(settled);
        EXPECT_EQ(settled->outcome, c.outcome);
        EXPECT_FALSE(settled->document);
        EXPECT_EQ(state::read_archived_document(transcript).value().head_revision(), original.head_revision()) << "archive unchanged";
    }

    h->format_answer = { "Hello there, friend.", std::nullopt, Status::Applied, std::nullopt };
    auto applied = h->run(format_archived_transcript(transcript.string(), original.head_revision(), config::FormattingPolicy::Correction));
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->outcome, PlArchivedFormatOutcome::Applied);
    ASSERT_TRUE(applied->document);
    // Applying adds one revision on top of the head. The formatted text becomes the rendered text
    // while the original text stays readable beside it.
    EXPECT_EQ(applied->document->revision, original.head_revision() + 1);
    EXPECT_EQ(applied->document->rendered_text, "Hello there, friend.");
    EXPECT_EQ(applied->document->original_text, "hello there friend");

    auto const outside = h->dir.path() / "elsewhere_raw.txt";
    palavo::testing::write_file(outside, "not archived");
    // The wording of this refusal is left open; it is enough that the operation did not succeed.
    EXPECT_NE(failure(*h, format_archived_transcript(outside.string(), 0, std::nullopt)), "<succeeded>") << "only the archive's own transcripts";
}

TEST_F(OverlayTest, ChannelEntriesNeverBuildAControllerAndAnArchiveChecksItsHelperFirst)
{
    // Without a controller, toggling and archiving fail with a message, the approval list is empty
    // and resolving an approval answers false. None of the four calls builds one.
    EXPECT_EQ(failure(*h, toggle_agent_channel(3)), "channel toggle unavailable: recording controller not started yet");
    EXPECT_EQ(failure(*h, archive_agent_channel({})), "agent archive unavailable: recording controller not started yet");
    EXPECT_TRUE(pending_max_tool_approvals().empty());
    EXPECT_FALSE(resolve_max_tool_approval("session", "thread", "call-1", true, false));
    EXPECT_EQ(current_controller(), nullptr);
    (void)h->controller();

    // A helper that leaves a mark when it runs, answering a receipt.
    auto const home = h->dir.path() / "bridge-home";
    std::filesystem::create_directories(home);
    auto const mark = h->dir.path() / "helper-ran";
    auto const helper = h->dir.path() / "archive-helper";
    palavo::testing::write_file(helper, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    // Varies just the channel and the bus; the remaining fields are the same for every case. The
    // lambda holds references to helper and home, which outlive its calls.
    auto request = [&](std::uint8_t channel, std::string bus) {
        return PlAgentArchiveRequest { channel, "codex", "session-1", "lease-1", std::move(bus), helper.string(), home.string(), false };
    };
    auto const bus = (h->dir.path() / "bus.jsonl").string();
    struct Case {
        std::string name;
        PlAgentArchiveRequest request;
        std::filesystem::perms mode;
    };
    // Each case has a single flaw against a channel of 2, an absolute bus path and a helper open
    // to its owner alone. The refusal text is the same for all three, so the trace name tells them
    // apart.
    std::vector<Case> const cases {
        { "broadcast channel", request(0, bus), std::filesystem::perms::owner_all },
        { "relative bus", request(2, "bus.jsonl"), std::filesystem::perms::owner_all },
        { "helper writable by everybody", request(2, bus), std::filesystem::perms::all },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, since all of them share one helper file.
        std::filesystem::permissions(helper, c.mode);
        EXPECT_EQ(failure(*h, archive_agent_channel(c.request)), "invalid frozen agent archive request");
        EXPECT_FALSE(std::filesystem::exists(mark)) << "a refused request never starts the helper";
    }
}

TEST_F(OverlayTest, RosterListsBroadcastAndEachBoundDigitWithItsLeaseClaims)
{
    using nlohmann::json;
    EXPECT_TRUE(h->run(channel_roster_snapshot())->empty()) << "no controller, no rows";
    EXPECT_EQ(current_controller(), nullptr);

    auto const now = from_unix_ms(1'700'000'000'000);
    // Must come before h->controller(), which copies the clock when it is built. The lease
    // heartbeat below is written relative to this time, 1,700,000,000 seconds less 5, so the lease
    // is five seconds old whenever the test runs.
    h->fixed_now = now;
    // The controller's own bridge home under the harness's HOME: the channel
    // guard reads it from the moment the controller starts, so it is never
    // swapped under it.
    auto const home = h->dir.path() / "home" / ".palavo" / "agent-bridge";
    auto controller = h->controller();
    std::filesystem::create_directories(home / "leases");
    // The padding is deliberate input: the row must show "Agent" and "Codex" without it, and the
    // binding must still find the lease, which names its provider in lowercase.
    auto const bound = [](std::string session) {
        return json { { "audience", " Agent " }, { "provider", " Codex " }, { "provider_session_id", std::move(session) } };
    };
    palavo::testing::write_file(agent_channel::binding_path(home),
        json { { "schema", "qm.agent-audience-binding.v1" }, { "bindings", { { "3", bound("s3") }, { "10", bound("s10") }, { "a", bound("sa") } } } }
            .dump());
    // The lease id is derived from provider and session, and it serves as both the file name and
    // the lease_id field, so the two cannot drift apart.
    auto const lease = agent_channel::lease_id_of("codex", "s3");
    palavo::testing::write_file(home / "leases" / (lease + ".json"),
        json { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", 1'700'000'000.0 - 5 },
            { "provider", "codex" }, { "provider_session_id", "s3" }, { "lease_id", lease },
            { "codex", { { "thread_id", "thread-0042" }, { "rollout", true } } } }
            .dump());

    auto rows = *h->run(channel_roster_snapshot());
    // Three bindings are written but only "3" yields a row; the other row is the broadcast channel
    // "0", which needs no binding. The size is asserted because rows[1] is read next.
    ASSERT_EQ(rows.size(), 2u) << "keys \"10\" and \"a\" are no digits";
    // Compares the whole record, so fields not named here must keep their defaults.
    EXPECT_EQ(rows[0], (PlChannelRosterState { .channel = "0", .audience = "*" }));
    auto const& three = rows[1];
    EXPECT_EQ(three.channel, "3");
    EXPECT_EQ(three.audience, "Agent");
    EXPECT_EQ(three.provider, "Codex");
    // A binding and a live lease do not open a channel; nothing toggled it, so there is no
    // autoseal deadline either.
    EXPECT_FALSE(three.open);
    EXPECT_EQ(three.autoseal_deadline_unix_ms, std::nullopt);
    EXPECT_EQ(three.follower_alive, true);
    // The URL is built from the thread id in the lease, not from the provider session "s3".
    EXPECT_EQ(three.codex_thread_url, "codex://threads/thread-0042");
    EXPECT_EQ(three.codex_thread_local, true);
}

// The contexts are set once and then watched over three sends, from the one that must leave them
// alone to the one that must take them.
TEST_F(OverlayTest, TranscriptSendsBuildTheControllerAndOnlyTheLiveOneTakesTheContexts)
{
    auto const context = [] {
        os::AssistiveContext held;
        held.selected_text = "selected words";
        return held;
    };
    // Without an installed lane nothing is delivered: false, never an error.
    EXPECT_FALSE(*h->run(send_archived_transcript("from history")));
    auto controller = current_controller();
    ASSERT_NE(controller, nullptr) << "a send builds the controller";
    controller->assistive_context.set(context());
    controller->hold_context.set(context());

    EXPECT_FALSE(*h->run(send_assistive_transcript("  ")));
    EXPECT_TRUE(controller->assistive_context.get()) << "blank text takes nothing";
    EXPECT_FALSE(*h->run(send_archived_transcript("from history")));
    EXPECT_TRUE(controller->assistive_context.get()) << "an archived send keeps the live take's context";
    // The live send takes both contexts although delivery fails, so a later send cannot pick up
    // the selection of this one.
    EXPECT_FALSE(*h->run(send_assistive_transcript("ask the agent")));
    EXPECT_FALSE(controller->assistive_context.get());
    EXPECT_FALSE(controller->hold_context.get());
}

// An empty answer and a snapshot without pending work are both accepted; what counts is that
// reading succeeds and builds no controller.
TEST_F(OverlayTest, InspectionReadsTheStoreWithoutAController)
{
    auto inspected = inspect_selected_max_consultation();
    ASSERT_TRUE(inspected.has_value());
    if (*inspected) {
        EXPECT_EQ((*inspected)->pending_turn_id, std::nullopt) << "a fresh store has no pending work";
        EXPECT_TRUE((*inspected)->retained_inputs.empty());
    }
    EXPECT_EQ(current_controller(), nullptr);
}

// The order matters: the reset is tried first because it does not build a controller, while the
// preparation that follows does.
TEST_F(OverlayTest, VezEntriesAnswerTheFreshIdAndKeepAFailuresWholeChain)
{
    EXPECT_EQ(failure(*h, begin_new_max_consultation()), "no recording controller for Vez consultation reset");
    EXPECT_EQ(current_controller(), nullptr);
    EXPECT_EQ(h->run(prepare_max_consultation()).value(), PlMaxPreparation::Disabled) << "below \"max\" nothing is in use";
    auto controller = current_controller();
    ASSERT_NE(controller, nullptr) << "preparing builds the controller";

    controller->set_state(State::REC_TOGGLE);
    EXPECT_EQ(failure(*h, begin_new_max_consultation()), "cannot reset Vez while recording or processing");
    controller->set_state(State::IDLE);

    // A second gateway on the same directory the controller uses, so it sees the stored selection
    // independently of the id that the reset returns. The previous id has to be read before that
    // reset.
    auto const gateway = agent::ThreadDeliveryGateway(agent::ThreadStore::create_in(h->dir.path() / "threads").value());
    auto const previous = gateway.selected_max_consultation_id().value();
    auto fresh = h->run(begin_new_max_consultation()).value();
    EXPECT_NE(fresh, previous);
    EXPECT_EQ(gateway.selected_max_consultation_id().value(), fresh);

    // The settings snapshot is const, so a changed copy replaces it. Without this level,
    // preparation would answer Disabled as above and not reach the failing store.
    controller->runtime_settings.set(std::make_shared<config::RuntimeSettingsSnapshot const>(
        controller->runtime_settings_arc()->with_formatting_level(config::FormattingPolicy::Vez)));
    h->store_fault = "disk quota exceeded";
    // Both operations keep the context and the root cause; preparation puts its own prefix in
    // front of them.
    EXPECT_EQ(failure(*h, prepare_max_consultation()), "Vez preparation failed: open thread store: disk quota exceeded");
    EXPECT_EQ(failure(*h, begin_new_max_consultation()), "open thread store: disk quota exceeded");
    // A failed preparation must not leave a half-made consultation behind.
    EXPECT_EQ(controller->max_consultation->consultation, nullptr);
}

// Success holding no level, which leaves the choice to the settings, differs from failure. A known
// name is trimmed, " smart" to Smart, and an unknown one is a Recording error rather than a silent
// fall back to the settings.
TEST(OverlayLevel, ALevelIsParsedBeforeAnyTaskAndNoneMeansTheSettings)
{
    EXPECT_EQ(parse_level(std::nullopt).value(), std::optional<config::FormattingPolicy> {});
    EXPECT_EQ(parse_level(" smart").value(), std::optional { config::FormattingPolicy::Smart });
    auto bogus = parse_level("bogus");
    ASSERT_FALSE(bogus.has_value());
    EXPECT_NE(std::get<PlError::Recording>(bogus.error().value).msg.find("unknown FORMATTING_LEVEL"), std::string::npos);
}

} // namespace
} // namespace palavo::bridge::overlay
