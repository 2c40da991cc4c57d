// The stop path of a take on the controller's take harness: the capture
// closed, the take settled and retained in the real daily archive under its
// capture lease, the bus ended and the controller back to IDLE.
#include "take_harness.h"

#include "../take_stop/tests/retention_fixture.h"

#include <palavo/os/stop_paste_target.h>
#include <palavo/os/testing/fake_accessibility.h>
#include <palavo/audio/wav.h>
#include <palavo/presentation/bus_rows.h>
#include <palavo/state/audio_retention.h>

#include <sys/stat.h>

namespace palavo::controller {
namespace {

using namespace harness;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace retention = palavo::state::retention;
using namespace std::chrono_literals;
using palavo::testing::ScopedEnv;

// Nothing attempted, the text retained, the settled text pasted, nothing linked.
StopDeliverySteps retained_only()
{
    StopDeliverySteps steps;
    // An empty pointer stands for no canvas request. The controller passes it on to the next step,
    // and that stub ignores it.
    steps.begin_stop_paste = [](std::shared_ptr<RecordingController>) { return std::shared_ptr<StopCanvasRequest> {}; };
    // A default result reports neither a delivery nor a preemption, so the stop goes on to the
    // ordinary transcript delivery. The preemption test replaces just this step.
    steps.deliver_frozen_canvas_at_stop = [](std::shared_ptr<RecordingController>, std::shared_ptr<StopCanvasRequest>, streaming::ClosedTake&,
                                              StopTakeFlags) -> asio::awaitable<FrozenCanvasResult> { co_return FrozenCanvasResult {}; };
    // Recording the disposition is the one trace this stub leaves. It shows in last_delivery until
    // the take is reset, so a test that wants it has to read it before then.
    steps.deliver_stop_transcript = [](std::shared_ptr<RecordingController> controller, std::string, StopTakeFlags) -> asio::awaitable<Result<void>> {
        // The text stays in the archive.
        controller->record_delivery_disposition(presentation::TranscriptDelivery::Retained);
        co_return Result<void> {};
    };
    steps.select_paste_projection = [](RecordingController&, std::string settled) { return settled; };
    steps.link_live_archive = [](std::shared_ptr<RecordingController>, std::optional<std::filesystem::path>, std::string) -> asio::awaitable<void> {
        co_return;
    };
    return steps;
}

// Two paths with the same inode are one file under two names, which is how a hard link is told
// from a copy. EXPECT lets a failed stat carry on and return 0 from the zeroed struct; the failure
// is already recorded by then.
ino_t inode_of(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// The extension is compared with its dot, as in ".wav". A folder that can't be opened gives an
// empty list, since the iterator takes an error code. Directory order is unspecified, so callers
// should not rely on the order of the result.
std::vector<fs::path> files_in(fs::path const& folder, std::string_view extension)
{
    std::vector<fs::path> out;
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().extension() == extension)
            out.push_back(entry.path());
    return out;
}

class TakeStopTest : public TakeStartTest {
protected:
    RecordingControllerDeps stop_deps(bool with_mic = true)
    {
        auto d = deps(with_mic);
        // The fixed clock makes the archive names predictable: the tests expect the day folder
        // 2026-12-16 and the prefix 123456. The target holds a pointer to the fixture's encoder,
        // not an encoder of its own.
        d.retention = RetentionTarget { dir.path() / "data", testing::noon, &encoder };
        // The stop path alone: its delivery is tested on its own.
        d.stop_delivery = retained_only();
        return d;
    }

    // The warnings (tag 14) sent so far, as "code: message".
    std::vector<std::string> warnings(ipc::IpcReceiver& receiver, std::vector<ipc::kinds::StateChanged>* changes = nullptr)
    {
        std::vector<ipc::IpcEvent> all;
        auto states = state_changes(receiver, &all);
        if (changes)
            *changes = std::move(states);
        std::vector<std::string> out;
        // Two filters apply: the event has to be an engine event, and that engine event has to
        // hold a warning. Everything else is skipped and the order of arrival is kept.
        for (auto const& event : all)
            if (auto const* engine = std::get_if<ipc::kinds::Engine>(&event.kind))
                if (auto const* warning = engine->event.get_if<pipeline::events::Warning>())
                    out.push_back(warning->code + ": " + warning->message);
        return out;
    }

    // A take as the stop finds it, without a recorder behind it: its capture
    // lease, its id and its started bus.
    std::shared_ptr<presentation::TranscriptBus> running_take(RecordingController& c, std::string const& id, std::uint64_t epoch = 7,
        std::optional<fs::path> bus_file = std::nullopt)
    {
        // EXPECT is used because gtest's ASSERT macros return without a value and so can't stand
        // in a function that returns a bus.
        EXPECT_TRUE(run(c.begin_audio_capture(id, config::AudioRetention::Forever)).has_value());
        // This is only a default mode; a test that needs a hold take sets REC_HOLD after the call.
        c.set_state(State::REC_TOGGLE);
        c.session_id.set(id);
        auto bus = presentation::TranscriptBus::open_with_path(presentation::TranscriptSession { .session_id = id }, bus_file.value_or(bus_path()));
        bus->publish_started();
        // The epoch is part of the take's identity. A refusal built by refusal_of has to carry the
        // same session id and the same epoch, 7 by default, to count as this take's.
        bus->record_capture_epoch(epoch);
        c.transcript_bus.set(bus);
        return bus;
    }

    testing::FakeEncoder encoder;
    testing::InlineRetention inline_retention;
    // bus_path() comes from the base fixture, which is fully constructed before these members are
    // initialised.
    ScopedEnv bus_env { "PALAVO_TRANSCRIPT_BUS_PATH", bus_path().string() };
    // The tests start without a value for the switch, so that the surrounding environment does not
    // choose the stop path. The final-pass test sets its own value inside each round.
    ScopedEnv final_pass_env { "PALAVO_TOGGLE_FINAL_PASS", std::nullopt };
};

// Drives a whole hold take through hotkey events, then checks each thing a finished stop leaves:
// state changes, bus ending, archive files, links, receipt and the released lease.
TEST_F(TakeStopTest, AHoldTakeIsSettledRetainedAndEndedCompleted)
{
    // These words also end up in file names: "hello there" becomes "hello-there" in the archive.
    session->words = "hello there";
    auto c = build(stop_deps());
    auto events = c->subscribe_events();
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    open_gate();
    // The start runs on after the key event is admitted, so the recording state is waited for
    // rather than read at once.
    ASSERT_TRUE(eventually([&] { return c->current_state() == State::REC_HOLD; }));
    auto const id = c->session_id.get();
    ASSERT_TRUE(id);
    // While it records, the take is noted for its session: what a crash would leave for the next start.
    auto const note = dir.path() / "data" / "sessions" / (".take-" + *id + ".link");
    ASSERT_TRUE(eventually([&] { return fs::is_symlink(note); }));
    // The link has to be read now, because the stop removes it. The file name it holds is compared
    // later with the one WAV left in takes.
    auto const noted = fs::read_symlink(note);
    // The target is relative to the sessions folder that holds the link, hence the step up to
    // reach takes.
    EXPECT_EQ(noted.parent_path(), fs::path("../takes"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "takes" / noted.filename()));

    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Up))).has_value());
    // Both conditions are waited for together, since the checks below need the idle state as well
    // as the released lease.
    ASSERT_TRUE(eventually([&] { return c->current_state() == State::IDLE && no_capture_lease(); })) << log->text();
    EXPECT_TRUE(eventually([&] { return c->capture_work_is_quiescent(); }));
    // symlink_status looks at the link itself. A plain exists would follow it and also answer
    // false for a link that is still there but whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(note))) << "the receipt took the note's place";

    std::vector<ipc::kinds::StateChanged> changes;
    EXPECT_TRUE(warnings(events, &changes).empty());
    std::vector<std::pair<std::string, std::string>> steps;
    for (auto const& change : changes)
        steps.emplace_back(change.previous, change.current);
    // The whole sequence is compared, so an extra or repeated transition fails as well as a
    // missing one.
    EXPECT_EQ(steps, (std::vector<std::pair<std::string, std::string>> { { "idle", "rec_hold" }, { "rec_hold", "busy" }, { "busy", "idle" } }));

    auto const bus = bus_text();
    EXPECT_NE(bus.find("\"end_reason\":\"completed\""), std::string::npos) << bus;
    EXPECT_FALSE(c->session_id.get());
    EXPECT_FALSE(c->transcript_bus.get());

    auto const data = dir.path() / "data";
    auto const takes = files_in(dir.path() / "data" / "takes", ".wav");
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].filename(), noted.filename());
    auto const session_wav = data / "sessions" / (*id + ".wav");
    // The session's WAV and the take share an inode: the audio is stored once and linked under a
    // second name.
    EXPECT_EQ(inode_of(session_wav), inode_of(takes[0]));
    auto const day = data / "transcriptions" / "2026-12-16";
    // The name is built from the time, the words joined by hyphens and a _raw suffix.
    EXPECT_TRUE(fs::is_regular_file(day / "123456_hello-there_raw.m4a"));
    EXPECT_TRUE(fs::is_regular_file(day / "123456_hello-there_raw.txt"));
    // Both links are relative to the data folder, so read_symlink gives "sessions/..." and not an
    // absolute path.
    EXPECT_EQ(fs::read_symlink(data / "last_session.wav"), fs::path("sessions") / (*id + ".wav"));
    EXPECT_EQ(fs::read_symlink(data / "last_session.wav.truth.json"), fs::path("sessions") / (*id + ".wav.truth.json"));

    auto receipt = retention::Receipt::parse(palavo::testing::read_file(data / "sessions" / (*id + ".audio-retention.json")));
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    std::vector<std::string> listed;
    for (auto const& file : receipt->files)
        listed.push_back(file.relative);
    // The order of the receipt's entries is checked too. The raw .txt and the last_session links
    // exist on disk but are not among the five entries; for the text, its truth file is listed.
    EXPECT_EQ(listed, (std::vector<std::string> { "takes/" + takes[0].filename().string(), "sessions/" + *id + ".wav",
                          "transcriptions/2026-12-16/123456_hello-there_raw.m4a", "sessions/" + *id + ".wav.truth.json",
                          "transcriptions/2026-12-16/123456_hello-there_raw.txt.truth.json" }));
    EXPECT_FALSE(receipt->retry_protected);
    // Once the take is settled, no capture record is found for its id.
    EXPECT_FALSE(retention::capture(data, *id));

    auto verdict = current_last_serving();
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->engine, "live_scripted");
    EXPECT_TRUE(log->mentions("COMMIT decision: trigger=transcript_present"));
    // The delivery stub recorded Retained during the stop; by the time the controller is idle the
    // value is back to Unattempted.
    EXPECT_EQ(c->last_delivery.get(), presentation::TranscriptDelivery::Unattempted);
}

// The final pass needs both the switch and a take that is not assistive. "off" fails the first
// condition and "assistive" the second, so both go through the ordinary finish; only "on" takes
// the inner path.
TEST_F(TakeStopTest, TheFinalPassOfAToggleTakeFollowsItsSwitchAndTheTakesMode)
{
    struct Case {
        char const* name;
        std::optional<char const*> final_pass;
        bool assistive;
        bool inner_lines;
    };
    for (auto const& [name, final_pass, assistive, inner_lines] : {
             Case { "off", "off", false, false },
             Case { "on", "on", false, true },
             Case { "assistive", "on", true, false },
         }) {
        SCOPED_TRACE(name);
        // The log outlives a round. Without clearing it, the "Finishing recording" line of the
        // "off" round would still be there in the "on" round, which expects it to be absent.
        log->clear();
        struct Formats {
            std::mutex mutex;
            std::vector<std::string> keys;
        };
        // The callback moves into the controller with the deps, so it shares ownership of the
        // record. The mutex covers writes from the coroutine and the reads at the end of the
        // round.
        auto formats = std::make_shared<Formats>();
        auto d = stop_deps();
        // Each call leaves its turn id, so the number of keys is the number of formatting
        // requests.
        d.composer_formatting.format = [formats](llm::FormatRequest const& request) -> asio::awaitable<llm::AiFormatChannelsResult> {
            std::lock_guard lock(formats->mutex);
            formats->keys.push_back(request.turn_id);
            co_return llm::AiFormatChannelsResult { .text = "Hello there.", .status = llm::FormattingStatus::Applied };
        };
        // The session's words reach the take's document as one final direct transcript.
        session->events = [](streaming::LiveSessionInputs const& inputs) {
            // The identity takes its session id and epoch from the live session's own inputs,
            // which ties the transcript to the take under test.
            ledger::ObservationIdentity identity { ledger::ObservationProducer::CloudLive, 1, 1,
                ledger::OccurrenceIdentity { inputs.session_id, inputs.capture_epoch, 0, 1600 } };
            return std::vector<pipeline::EngineEvent> { pipeline::events::DirectTranscript { identity, "hello there", 1 },
                pipeline::events::DirectTranscriptEnd { inputs.capture_epoch, inputs.session_id } };
        };
        session->words = "hello there";
        // Holds for this round only and is set before the controller is built.
        ScopedEnv toggle_final { "PALAVO_TOGGLE_FINAL_PASS", final_pass ? std::optional<std::string>(*final_pass) : std::nullopt };
        auto c = build(std::move(d));
        auto started = run(c->start_toggle_recording(false, assistive));
        // There are two layers to check: the outer one is the call's success, the inner one an
        // optional id. Both must hold before the double dereference below.
        ASSERT_TRUE(started.has_value() && started->has_value());
        auto const id = **started;
        ASSERT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::Stopped);
        EXPECT_EQ(c->current_state(), State::IDLE);
        EXPECT_EQ(log->mentions("stop_toggle_inner"), inner_lines);
        EXPECT_EQ(log->mentions("Finishing recording (state=REC_TOGGLE)"), !inner_lines);
        std::lock_guard lock(formats->mutex);
        if (inner_lines) {
            EXPECT_TRUE(log->mentions("Stopping toggle recording with final-pass adjudication"));
            EXPECT_TRUE(log->mentions("stop_toggle_inner: PHASE 4 — cleanup + result handler completed in "));
            // A direct transcript has no derived projection to format against:
            // the committed text stands and is what the archive keeps.
            EXPECT_TRUE(log->mentions("Composer turn terminal formatting refused; committed text stands"));
            EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "transcriptions" / "2026-12-16" / "123456_hello-there_raw.txt"));
            // One request means the turn was offered for formatting once, even though its result
            // was not used.
            ASSERT_EQ(formats->keys.size(), 1u);
            // The key starts with the take's id followed by ":revision:", and must stay on one
            // line.
            EXPECT_TRUE(formats->keys[0].starts_with(id + ":revision:")) << formats->keys[0];
            EXPECT_EQ(formats->keys[0].find('\n'), std::string::npos);
        } else {
            EXPECT_TRUE(formats->keys.empty());
        }
        EXPECT_TRUE(eventually([&] { return no_capture_lease(); }));
        // Drops this round's controller before the next one is built on the same fixture.
        controller.reset();
    }
}

TEST_F(TakeStopTest, AHoldTakeIsPastedIntoTheApplicationItWasTriggeredIn)
{
    session->words = "hello there";
    // The desktop and accessibility fakes must describe the same frontmost application, here
    // "Editor" with process 42, because the route expected below names it as the target.
    desktop->set_running_apps({ "Editor" });
    desktop->set_frontmost("Editor");
    auto a11y = std::make_shared<os::testing::FakeAccessibility>();
    a11y->set_app(42, "Editor");
    a11y->set_frontmost(42);
    a11y->set_focus(42, os::testing::element("body"), os::FocusedInputField::Text);
    // The deferred insert is held outside the controller, so an entry left by an earlier test
    // would break the check that none exists at the end.
    os::clear_deferred_insert();
    auto d = stop_deps();
    // Replaces the retaining stubs with the real delivery steps, which this test is about.
    d.stop_delivery = StopDeliverySteps::delivering();
    d.accessibility = a11y;
    // With clipboard restoring off, the pasted text is still on the clipboard when the test reads
    // it.
    auto c = build(std::move(d), [](config::RuntimeSettingsSnapshot& snapshot) { snapshot.config.restore_clipboard = false; });
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    open_gate();
    ASSERT_TRUE(eventually([&] { return c->current_state() == State::REC_HOLD; }));
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Up))).has_value());
    ASSERT_TRUE(eventually([&] { return c->current_state() == State::IDLE && no_capture_lease(); })) << log->text();

    // No committed canvas was painted, so the settled text is the one delivered.
    EXPECT_TRUE(log->mentions("stop paste deferred until terminal text settlement")) << log->text();
    EXPECT_TRUE(log->mentions("delivery_route: intent=orient_dictation route=clipboard_paste reason=paste_safe target=Editor"));
    // Posted keys show that a paste was sent; the clipboard shows what it carried.
    EXPECT_FALSE(desktop->posted_keys().empty());
    EXPECT_EQ(desktop->clipboard().text, "hello there");
    EXPECT_FALSE(os::deferred_insert_entry());
    auto const bus = bus_text();
    EXPECT_NE(bus.find("\"end_reason\":\"completed\""), std::string::npos) << bus;
    EXPECT_TRUE(log->mentions("stop-path delivery finished delivery=PasteRequested target=Editor frontmost=Editor"));
}

// A preempted stop returns early: the controller is idle and its session id cleared while the
// take's settlement is still to be waited for.
TEST_F(TakeStopTest, APreemptedStopSettlesItsTakeInTheBackground)
{
    session->words = "hello there";
    auto d = stop_deps();
    // A newer take asked the stop paste to give way.
    d.stop_delivery.deliver_frozen_canvas_at_stop = [](std::shared_ptr<RecordingController>, std::shared_ptr<StopCanvasRequest>,
                                                        streaming::ClosedTake&, StopTakeFlags) -> asio::awaitable<FrozenCanvasResult> {
        co_return FrozenCanvasResult { .delivered = std::nullopt, .preempted = true };
    };
    auto c = build(std::move(d));
    auto const id = run(c->start_toggle_recording(false, false));
    ASSERT_TRUE(id.has_value() && id->has_value());
    ASSERT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::Stopped);
    // Checked directly, with no waiting, because the stop itself must leave the controller idle
    // for the newer take.
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_FALSE(c->session_id.get());
    // The background settlement ends the bus and retains the audio.
    ASSERT_TRUE(eventually([&] { return c->capture_work_is_quiescent() && no_capture_lease(); })) << log->text();
    EXPECT_NE(bus_text().find("\"end_reason\":\"completed\""), std::string::npos);
    auto const data = dir.path() / "data";
    EXPECT_TRUE(fs::is_regular_file(data / "sessions" / (**id + ".wav")));
    EXPECT_TRUE(fs::is_regular_file(data / "sessions" / (**id + ".audio-retention.json")));
    EXPECT_FALSE(retention::capture(data, **id));
    // The hold test expects this commit line from an ordinary stop; after a preemption it must not
    // appear.
    EXPECT_FALSE(log->mentions("COMMIT decision: trigger=transcript_present"));
}

TEST_F(TakeStopTest, AStopThatFindsTheControllerIdleIgnoresTheRace)
{
    auto c = build(stop_deps(false));
    // Only the session id is set; the state stays IDLE. The stop therefore passes the identity
    // check and is then ignored, which still counts as Stopped.
    c->session_id.set("0f8fad5b-d9cb-469f-a165-70867728950e");
    auto [sender, admitted] = runtime::make_watch<bool>(false);
    auto stopped = run(stop_external_capture(c, "0f8fad5b-d9cb-469f-a165-70867728950e", std::move(sender)));
    EXPECT_EQ(stopped, CaptureStopOutcome::Stopped);
    EXPECT_TRUE(log->mentions("finish_recording called while state=IDLE; ignoring (race?)"));
    // Another capture's stop is refused at the identity gate.
    auto [other_sender, other] = runtime::make_watch<bool>(false);
    EXPECT_EQ(run(stop_external_capture(c, "another-capture-id", std::move(other_sender))), CaptureStopOutcome::ForeignCapture);
}

TEST_F(TakeStopTest, AStopWithoutARecorderFailsTheTakeAndStillResets)
{
    auto c = build(stop_deps(false));
    auto events = c->subscribe_events();
    (void)running_take(*c, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // running_take leaves the controller in REC_TOGGLE; this turns the take into a hold.
    c->set_state(State::REC_HOLD);

    auto stopped = run(c->stop_recording_from_external_surface());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(), "Process-recording: streaming recorder unavailable");
    EXPECT_EQ(c->current_state(), State::IDLE);
    // The warning wraps the returned error: first the code, then "Transcription failed: ", then
    // the error's own text.
    EXPECT_EQ(warnings(events),
        (std::vector<std::string> { "transcription_failed: Transcription failed: Process-recording: streaming recorder unavailable" }));
    EXPECT_TRUE(no_capture_lease());
    EXPECT_FALSE(c->session_id.get());
    EXPECT_NE(bus_text().find("\"end_reason\":\"transcription_failed\""), std::string::npos);
}

// A refused terminal seal of a running take, as the settlement reports it.
streaming::StopError refusal_of(std::string const& id, std::uint64_t epoch, std::string text)
{
    streaming::TerminalSealRefused refused;
    // The session id and epoch say which take was refused; the text says which document. The
    // settlement checks both against the running take.
    refused.finality.session_id = id;
    refused.finality.capture_epoch = epoch;
    refused.committed_text = std::move(text);
    return streaming::StopError(std::move(refused));
}

// A refusal is accepted when it names the running take and its text equals the bus document.
// "hello there" against "hello" fails on the text, and another session id fails even with equal
// text. Two equal blanks match but hold no words, so that take ends as coverage_refused_empty.
TEST_F(TakeStopTest, ARefusedSealIsDeliveredOnlyWithTheBusDocumentItNames)
{
    struct Case {
        char const* name;
        std::string refused_text;
        std::string bus_text;
        bool other_session;
        std::string warning;
        std::string end_reason;
        // No value means the outcome must not be Failed; otherwise this is a part of the expected
        // failure message.
        std::optional<std::string> error;
    };
    std::string const refused_warning = "terminal_coverage_refused: Recording stopped. Available words are retained, but the transcript has "
                                        "no current terminal seal. Destination acceptance is reported separately.";
    for (auto const& c_ : std::vector<Case> {
             { "matching", "hello there", "hello there", false, refused_warning, "coverage_refused", std::nullopt },
             { "blank", "  ", "  ", false,
                 "transcription_failed: Recording stopped without a current terminal seal or committed words. Retained audio may be used for "
                 "recovery.",
                 "coverage_refused_empty", "terminal transcript refused" },
             { "unmatched", "hello there", "hello", false,
                 "transcription_failed: Transcription failed: terminal refusal has no matching authenticated Bus document",
                 "transcription_failed", "terminal refusal has no matching authenticated Bus document" },
             { "another capture", "hello there", "hello there", true,
                 "transcription_failed: Transcription failed: terminal refusal does not match the active capture", "transcription_failed",
                 "terminal refusal does not match the active capture" },
         }) {
        SCOPED_TRACE(c_.name);
        // A bus of its own: a bus file does not come back once removed.
        auto const bus_file = dir.path() / c_.name / "transcript-events.jsonl";
        auto c = build(stop_deps(false));
        auto events = c->subscribe_events();
        std::string const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
        std::uint64_t const epoch = 7;
        auto bus = running_take(*c, id, epoch, bus_file);
        {
            // The block releases the bus before the refusal is processed, since that step has to
            // compare against the document set here.
            auto locked = bus->lock();
            presentation::TranscriptBusEvidenceEvent last;
            // The document carries the running take's id in each case, so in "another capture" the
            // mismatch comes from the refusal alone.
            last.session_id = id;
            last.capture_epoch = epoch;
            last.rendered_text = c_.bus_text;
            locked.state.last_event = last;
        }
        auto outcome = run(c->process_terminal_stop_error(refusal_of(c_.other_session ? "another-take-id" : id, epoch, c_.refused_text),
            FrozenCanvasResult {}, id + ":stopping", StopTakeFlags {}));
        EXPECT_EQ(outcome.kind == ProcessRecordingOutcome::Kind::Failed, c_.error.has_value());
        if (c_.error) {
            ASSERT_TRUE(outcome.failure);
            EXPECT_NE(outcome.failure->message.find(*c_.error), std::string::npos) << outcome.failure->message;
        } else {
            // The words were handed to the delivery, which retained them.
            EXPECT_EQ(c->last_delivery.get(), presentation::TranscriptDelivery::Retained);
        }
        // The test carries out the end of the stop by hand: first the reset, then the handling of
        // the outcome. The state, warning, bus ending and lease are checked after both.
        c->reset_finished_recording_state(outcome);
        c->handle_processed_recording_result(outcome, false);
        EXPECT_EQ(c->current_state(), State::IDLE);
        EXPECT_EQ(warnings(events), (std::vector<std::string> { c_.warning }));
        auto const rows = palavo::testing::read_file(bus_file);
        EXPECT_NE(rows.find("\"end_reason\":\"" + c_.end_reason + "\""), std::string::npos) << rows;
        EXPECT_TRUE(no_capture_lease());
        controller.reset();
    }
}

TEST_F(TakeStopTest, TheStartAfterACrashArchivesTheStrandedTakeWithWhatTheBusHolds)
{
    // What a kill during a take's stop left: its WAV, its note, its bus rows, no receipt.
    auto const data = dir.path() / "data";
    // These deps carry no retention target from stop_deps, so the data folder is given through the
    // environment.
    ScopedEnv data_env { "PALAVO_DATA_DIR", data.string() };
    fs::create_directories(dir.path() / "tmp");
    ScopedEnv tmp_env { "TMPDIR", (dir.path() / "tmp").string() };
    std::string const id = "0c6f1d0e-5a3b-4c1d-9e2f-3a4b5c6d7e8f";
    auto const take = data / "takes" / "palavo_recording_77.wav";
    fs::create_directories(take.parent_path());
    // 1600 samples at 16000 Hz make a tenth of a second of audio.
    ASSERT_TRUE(audio::write_wav_i16(take, std::vector<std::int16_t>(1600, 900), 16000));
    fs::create_directories(data / "sessions");
    // Same form as the note a live take leaves: a hidden name holding the session id, and a target
    // relative to sessions.
    fs::create_symlink("../takes/palavo_recording_77.wav", data / "sessions" / (".take-" + id + ".link"));
    // A second take without a note, so there is no session id to look up on the bus.
    auto const unnoted = data / "takes" / "palavo_recording_78.wav";
    ASSERT_TRUE(audio::write_wav_i16(unnoted, std::vector<std::int16_t>(160, 900), 16000));
    {
        std::string rows;
        presentation::CleanTranscriptEvent started;
        started.session_id = id;
        started.emitted_at = "2026-12-16T12:34:50Z";
        started.status = "session_started";
        rows += started.to_json() + "\n";
        // Revision 2 replaces revision 1 for the stranded session, giving "hello there". Revision
        // 3 is the highest in the file but belongs to another session, so choosing by revision
        // alone would archive the wrong words.
        for (auto const& [session, revision, text] : { std::tuple { id, 1, "hello" }, std::tuple { id, 2, "hello there" },
                 std::tuple { std::string("another-session-0001"), 3, "not these words" } }) {
            presentation::TranscriptBusEvidenceEvent row;
            row.session_id = session;
            row.occurrence_session_id = session;
            row.emitted_at = "2026-12-16T12:34:55Z";
            row.reducer_revision = static_cast<std::uint64_t>(revision);
            row.reducer_action = "apply_direct_transcript";
            row.rendered_text = text;
            rows += row.to_json() + "\n";
        }
        fs::create_directories(bus_path().parent_path());
        palavo::testing::write_file(bus_path(), rows);
    }

    // The controller starts with the product's maintenance.
    auto d = deps(false);
    // Clearing the hook that deps() supplies selects the built-in maintenance.
    d.start_retention_maintenance = nullptr;
    build(std::move(d));

    auto const receipt_path = data / "sessions" / (id + ".audio-retention.json");
    // There is no waiting here: the receipt must already exist when build returns.
    ASSERT_TRUE(fs::exists(receipt_path)) << log->text();
    auto receipt = retention::Receipt::parse(palavo::testing::read_file(receipt_path));
    ASSERT_TRUE(receipt) << receipt.error().to_string();
    // A recovered take lists two files, the take and its archived transcription entry, where the
    // live stop above lists five.
    ASSERT_EQ(receipt->files.size(), 2u);
    EXPECT_EQ(receipt->files[0].relative, "takes/palavo_recording_77.wav");
    auto transcript = data / receipt->files[1].relative;
    // Only the end of the name is checked, leaving the time prefix and the extension open. The
    // extension is then swapped for txt to find the text beside it.
    EXPECT_TRUE(transcript.filename().string().ends_with("_hello-there_raw" + transcript.extension().string())) << transcript;
    transcript.replace_extension("txt");
    EXPECT_EQ(palavo::testing::read_file(transcript), "hello there");
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "sessions" / (".take-" + id + ".link"))));
    // A take nothing names is still kept under the setting, without words.
    EXPECT_TRUE(fs::exists(data / "sessions" / "recovered-78.audio-retention.json"));
    EXPECT_TRUE(fs::exists(unnoted));
}

} // namespace
} // namespace palavo::controller
