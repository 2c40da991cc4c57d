// Gestures and take starts on the controller's take harness.
#include "take_harness.h"

#include <palavo/controller/assistive_indicators.h>
#include <palavo/controller/frozen_canvas.h>

namespace palavo::controller {
namespace {

using namespace harness;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using palavo::testing::ScopedEnv;

// ---- Policies ----

TEST(HotkeyPolicy, DecisionLinesNameTheActionPerGestureAndState)
{
    // `stop` is given, not derived: decision_line() is told whether the gesture stops the take,
    // and the checks after the loop cover how that is decided.
    struct Case {
        HotkeyInput input;
        std::optional<State> state;
        bool stop;
        std::string line;
    };
    auto in = [](HotkeyType type, HotkeyAction action, bool assistive = false, bool raw = false, bool ai = false) {
        return HotkeyInput { .assistive = assistive, .force_raw = raw, .force_ai = ai, .hotkey_type = type, .action = action };
    };
    // The rows pin the precedence: with assistive, raw and ai all set, the mode printed is
    // assistive. The same hold Up gives cancel_pending_hold in idle with stop=false and stop_take
    // in rec_hold with stop=true. An unknown state gives action=none even for a Down that in idle
    // would schedule a hold.
    std::vector<Case> cases {
        { in(HotkeyType::Hold, HotkeyAction::Down), State::IDLE, false,
            "hotkey_decision gesture=hold edge=down mode=dictation state=idle action=schedule_hold" },
        { in(HotkeyType::Hold, HotkeyAction::Up), State::IDLE, false,
            "hotkey_decision gesture=hold edge=up mode=dictation state=idle action=cancel_pending_hold" },
        { in(HotkeyType::Hold, HotkeyAction::Up), State::REC_HOLD, true,
            "hotkey_decision gesture=hold edge=up mode=dictation state=rec_hold action=stop_take" },
        { in(HotkeyType::Toggle, HotkeyAction::Press, false, true), State::IDLE, false,
            "hotkey_decision gesture=toggle edge=press mode=raw state=idle action=start_toggle" },
        { in(HotkeyType::Toggle, HotkeyAction::Press, true, true, true), State::BUSY, false,
            "hotkey_decision gesture=toggle edge=press mode=assistive state=busy action=none" },
        { in(HotkeyType::Conversation, HotkeyAction::Down, false, false, true), State::IDLE, false,
            "hotkey_decision gesture=conversation edge=down mode=formatting state=idle action=start_conversation" },
        { in(HotkeyType::Conversation, HotkeyAction::Up), State::CONVERSATION, false,
            "hotkey_decision gesture=conversation edge=up mode=dictation state=conversation action=stop_conversation" },
        { in(HotkeyType::Hold, HotkeyAction::Down), std::nullopt, false,
            "hotkey_decision gesture=hold edge=down mode=dictation state=unknown action=none" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.input.decision_line(c.state, c.stop), c.line);

    // What stops a take.
    EXPECT_TRUE(gesture_stops_take(State::REC_HOLD, in(HotkeyType::Hold, HotkeyAction::Up)));
    EXPECT_TRUE(gesture_stops_take(State::BUSY, in(HotkeyType::Hold, HotkeyAction::Up)));
    EXPECT_TRUE(gesture_stops_take(State::REC_HOLD, in(HotkeyType::Toggle, HotkeyAction::Press, false, true)));
    // Just force_raw separates this from the line above: a plain press leaves a running hold take
    // alone, a raw one finishes it.
    EXPECT_FALSE(gesture_stops_take(State::REC_HOLD, in(HotkeyType::Toggle, HotkeyAction::Press)));
    EXPECT_TRUE(gesture_stops_take(State::REC_TOGGLE, in(HotkeyType::Toggle, HotkeyAction::Press)));
    EXPECT_FALSE(gesture_stops_take(State::CONVERSATION, in(HotkeyType::Conversation, HotkeyAction::Up)));
}

TEST(HotkeyPolicy, DelaysFlagsAgentSendAndFinalPass)
{
    // The flag sets a floor of 400 ms and no ceiling: 250 is raised to 400, 900 stays 900, and
    // without the flag 250 passes unchanged.
    EXPECT_EQ(effective_hold_start_delay_ms(250, true), 400u);
    EXPECT_EQ(effective_hold_start_delay_ms(250, false), 250u);
    EXPECT_EQ(effective_hold_start_delay_ms(900, true), 900u);

    HotkeyInput press { .hotkey_type = HotkeyType::Toggle, .action = HotkeyAction::Press };
    // A press in REC_TOGGLE ends that take, so its flags must not replace the ones the take was
    // started with. In REC_HOLD they do apply.
    EXPECT_FALSE(should_apply_incoming_mode_flags(State::REC_TOGGLE, press));
    EXPECT_TRUE(should_apply_incoming_mode_flags(State::REC_HOLD, press));
    EXPECT_FALSE(should_apply_incoming_mode_flags(State::IDLE, HotkeyInput { .hotkey_type = HotkeyType::Hold, .action = HotkeyAction::Up }));

    HotkeyInput down { .hotkey_type = HotkeyType::Hold, .action = HotkeyAction::Down };
    // A start is blocked when four things meet: idle state, a Down, no assistive flag and a send
    // in flight. The checks here change one of them at a time.
    EXPECT_TRUE(should_block_hotkey_during_agent_send(State::IDLE, down, true));
    EXPECT_FALSE(should_block_hotkey_during_agent_send(State::IDLE, down, false));
    EXPECT_FALSE(should_block_hotkey_during_agent_send(State::REC_HOLD, down, true));
    down.assistive = true;
    EXPECT_FALSE(should_block_hotkey_during_agent_send(State::IDLE, down, true));
    EXPECT_FALSE(should_block_hotkey_during_agent_send(State::IDLE, HotkeyInput { .hotkey_type = HotkeyType::Hold, .action = HotkeyAction::Up }, true));

    // Values are trimmed and compared without regard to case, as " Off " and "NO" show. An unset
    // variable leaves the final pass on.
    for (auto [value, on] : std::vector<std::pair<std::optional<std::string_view>, bool>> {
             { " Off ", false }, { "0", false }, { "", false }, { "NO", false }, { "false", false }, { std::nullopt, true }, { "yes", true }, { "1", true } })
        EXPECT_EQ(toggle_final_pass_enabled(value), on) << value.value_or("<unset>");
    ScopedEnv off { "PALAVO_TOGGLE_FINAL_PASS", " Off " };
    EXPECT_FALSE(toggle_final_pass_enabled());
}

// ---- Dispatch ----

TEST_F(TakeStartTest, AHoldReleasedBeforeItsDelayStartsNothing)
{
    auto c = build(deps());
    auto events = c->subscribe_events();
    auto const before = c->hold_generation->load();
    // The previous take's stop still waits to paste: a tap must not take that from it.
    auto const previous_paste = StopPasteWaitRegistration::create();

    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    EXPECT_TRUE(log->mentions("hotkey_decision gesture=hold edge=down mode=dictation state=idle action=schedule_hold"));
    // Waits until the start task has reached its delay. Releasing earlier could cancel a hold that
    // had not begun to wait, and the check after the gate would go untested.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !delays.empty();
    }));
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Up))).has_value());
    EXPECT_TRUE(log->mentions("hotkey_decision gesture=hold edge=up mode=dictation state=idle action=cancel_pending_hold"));
    // Down and Up together advance the generation by two, so the number the waiting start carries
    // is out of date when the gate opens.
    EXPECT_EQ(c->hold_generation->load(), before + 2);

    // The stale start has to run on to its generation check before the absences below mean
    // something: no lease, no bus file and no state event.
    open_gate();
    ASSERT_TRUE(eventually([&] { return log->mentions("Hold-start cancelled: superseded generation before lock"); }));
    EXPECT_TRUE(no_capture_lease());
    EXPECT_FALSE(fs::exists(bus_path()));
    EXPECT_TRUE(state_changes(events).empty());
    EXPECT_EQ(c->current_state(), State::IDLE);
    // close() reports whether a newer take asked this paste to give way; false means the tap left
    // it alone.
    EXPECT_FALSE(previous_paste->close()) << "the tap preempted the previous take's paste";
}

TEST_F(TakeStartTest, TwoQuickHoldDownsStartOneTake)
{
    auto c = build(deps(), [](config::RuntimeSettingsSnapshot& s) { s.config.hold_start_delay_ms = 250; });
    auto events = c->subscribe_events();
    auto const previous_paste = StopPasteWaitRegistration::create();
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    // requested() looks without ending the registration, so the same one can be closed after the
    // take has started.
    EXPECT_FALSE(previous_paste->requested()) << "preempted before the hold delay passed";
    open_gate();
    ASSERT_TRUE(eventually([&] { return c->current_state() == State::REC_HOLD; }));
    // A take really started: the previous take's pending paste gave way.
    EXPECT_TRUE(previous_paste->close());
    // The second Down outdates the first, so of the two tasks released by the gate one ends at its
    // check and the other starts the session.
    ASSERT_TRUE(eventually([&] { return log->count("Hold-start cancelled: superseded generation before lock") == 1; })) << log->text();
    EXPECT_EQ(log->count("Starting hold recording (session="), 1u);
    // The start sound follows the state change on the take's own task.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !sounds.empty();
    }));
    {
        std::lock_guard lock(mutex);
        // Both Downs reach the delay hook before one is dropped, hence two entries; neither is
        // assistive, so 250 ms isn't raised to 400.
        EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds> { 250ms, 250ms }));
        EXPECT_EQ(sounds, (std::vector<std::string> { "Tink" }));
    }
    // The dropped hold must not announce a state: one change from idle to rec_hold is the whole
    // record.
    auto changes = state_changes(events);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].previous, "idle");
    EXPECT_EQ(changes[0].current, "rec_hold");
    EXPECT_FALSE(no_capture_lease());

    // Up in REC_HOLD stops the take; the lease goes with it.
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Up))).has_value());
    EXPECT_TRUE(log->mentions("hotkey_decision gesture=hold edge=up mode=dictation state=rec_hold action=stop_take"));
    EXPECT_TRUE(eventually([&] { return c->current_state() == State::IDLE; }));
}

TEST_F(TakeStartTest, AHoldReleasedDuringTheStartIsUnwound)
{
    auto d = deps();
    // The hook is needed before the controller exists, so it reads a slot that is filled after
    // build() and before the first gesture. The pointer in it is weak, so the slot adds no owner
    // to the controller.
    std::weak_ptr<RecordingController>* self = new std::weak_ptr<RecordingController>();
    std::unique_ptr<std::weak_ptr<RecordingController>> owned(self);
    d.start_event_session = [self](streaming::StreamingRecorder& recorder) -> Result<void> {
        // The real recorder starts first and the cancel comes after, so the hook returns the
        // recorder's own result with the generation already outdated. That leads to the unwind
        // after the recorder start, not to the check before the lock.
        auto started = recorder.start_event_session();
        // The key comes up while the recorder starts.
        if (auto c = self->lock())
            (void)c->cancel_pending_hold_start();
        return started;
    };
    auto c = build(std::move(d));
    *self = c;
    auto events = c->subscribe_events();
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    open_gate();
    ASSERT_TRUE(eventually([&] { return log->mentions("Hold-start unwound before recording became active: Superseded"); }));
    ASSERT_TRUE(eventually([&] { return no_capture_lease(); }));
    EXPECT_TRUE(log->mentions("Hold-start superseded after recorder start; stopping stale session"));
    EXPECT_EQ(c->current_state(), State::IDLE);
    // REC_HOLD was not announced, so listeners see no change although the recorder ran for a
    // moment.
    EXPECT_TRUE(state_changes(events).empty());
    EXPECT_FALSE(c->session_id.get());
    EXPECT_FALSE(c->presentation.get());
    // The bus session had opened before the hold was found stale, so the file must hold both its
    // start and the reason it ended.
    auto bus = bus_text();
    EXPECT_NE(bus.find("session_started"), std::string::npos);
    EXPECT_NE(bus.find("start_superseded"), std::string::npos);
    EXPECT_GE(chrome->tray_idles.load(), 1);
}

TEST_F(TakeStartTest, AHoldRefusedAtAdmissionIsUnwoundWithItsLease)
{
    auto c = build(deps());
    auto events = c->subscribe_events();
    permission = os::PermissionStatus::Denied;
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    open_gate();
    ASSERT_TRUE(eventually([&] { return log->mentions("Hold-start unwound before recording became active: AdmissionRefused"); }));
    // The unwind logs before it lets the lease go.
    EXPECT_TRUE(eventually([&] { return no_capture_lease(); }));
    EXPECT_TRUE(log->mentions("Hold-start refused (acoustic admission): admission_microphone_permission_unavailable"));
    std::vector<ipc::IpcEvent> sent;
    // `sent` receives the full stream, so the refusal can be looked for among events that are no
    // state change.
    EXPECT_TRUE(state_changes(events, &sent).empty());
    bool refusal = false;
    for (auto const& event : sent)
        refusal = refusal || ipc::to_json(event).find("admission_microphone_permission_unavailable") != std::string::npos;
    EXPECT_TRUE(refusal);
    EXPECT_FALSE(c->session_id.get());
    // Refusal comes before the transcript bus opens, unlike the superseded start above, which
    // leaves a session in the file.
    EXPECT_FALSE(fs::exists(bus_path()));
    EXPECT_EQ(c->current_state(), State::IDLE);
}

TEST_F(TakeStartTest, ARefusedCaptureLeaseKeepsTheMicrophoneClosed)
{
    auto d = deps();
    // A file where the data directory belongs: no lease can be opened there.
    ASSERT_TRUE(write_new_file(dir.path() / "not-a-dir", "x"));
    // no_capture_lease() still probes the fixture's own data directory, not this path, so the test
    // looks at the recorder instead.
    d.data_dir = dir.path() / "not-a-dir";
    auto c = build(std::move(d));
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    open_gate();
    ASSERT_TRUE(eventually([&] { return log->mentions("capture storage lease refused; microphone remains closed"); }));
    EXPECT_FALSE(c->session_id.get());
    EXPECT_EQ(c->current_state(), State::IDLE);
    auto access = c->try_lock_recorder();
    ASSERT_TRUE(access && access->recorder);
    EXPECT_FALSE(access->recorder->recorder().is_active());
    EXPECT_FALSE(run(c->start_toggle_recording(false, false)).has_value());
    EXPECT_EQ(c->current_state(), State::IDLE);
}

TEST_F(TakeStartTest, ADictationTakeNeedsTheAgentChannelsClosedFirst)
{
    auto d = deps();
    auto closes = std::make_shared<std::atomic<int>>(0);
    // Counts calls and then fails, so the number tells which starts asked for the channels to
    // close.
    d.close_agent_channels_for_dictation = [closes](std::shared_ptr<RecordingController>) -> asio::awaitable<Result<void>> {
        ++*closes;
        co_return err("channel 3 is still settling");
    };
    auto c = build(std::move(d));
    auto refused = run(c->start_toggle_recording(false, false));
    ASSERT_FALSE(refused.has_value());
    // The toggle path hands the hook's error to its caller unchanged; the hold below starts after
    // its gesture has been admitted, so its refusal shows in the log.
    EXPECT_EQ(refused.error().to_string(), "channel 3 is still settling");
    EXPECT_TRUE(no_capture_lease());

    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    open_gate();
    ASSERT_TRUE(eventually([&] { return log->mentions("Hold-start refused: agent channel did not close"); }));
    // One call from the toggle and one from the hold. The assistive start further down leaves the
    // count at 2, which shows it skips the hook.
    EXPECT_EQ(closes->load(), 2);
    EXPECT_EQ(c->current_state(), State::IDLE);

    // An assistive take shares the microphone with the channels.
    auto assistive = run(c->start_toggle_recording(false, true));
    ASSERT_TRUE(assistive.has_value() && assistive->has_value());
    EXPECT_EQ(closes->load(), 2);
}

TEST_F(TakeStartTest, GesturesThatOnlyLogOrAreRefused)
{
    // No recorder can be made here, so states and session ids are set by hand to reach the stop
    // paths without a real take.
    auto c = build(deps(false));
    // BUSY ignores starts.
    c->set_state(State::BUSY);
    ASSERT_TRUE(run(c->handle_hotkey_event(hold(HotkeyAction::Down))).has_value());
    EXPECT_TRUE(log->mentions("App busy; ignoring hotkey event"));
    // A held state lock refuses admission.
    {
        auto held = c->state.hold();
        // The lock is held by this very thread, so the call has to try it and give up; waiting
        // would deadlock. The scope frees it before the next set_state().
        EXPECT_EQ(c->hotkey_stop_decision(toggle()).error().to_string(), "hotkey admission unavailable");
    }
    // A plain toggle in REC_HOLD is ignored; a raw one finishes the hold take.
    c->set_state(State::REC_HOLD);
    c->session_id.set("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(run(c->handle_toggle_event(toggle())).has_value());
    EXPECT_TRUE(log->mentions("Toggle event ignored in REC_HOLD (force_raw=false)"));
    // Without a recorder the stop fails the take (and still resets).
    EXPECT_EQ(run(c->admit_hotkey_event(toggle(true))).error().to_string(), "Process-recording: streaming recorder unavailable");
    EXPECT_TRUE(log->mentions("hotkey_decision gesture=toggle edge=press mode=raw state=rec_hold action=stop_take"));
    EXPECT_EQ(c->current_state(), State::IDLE);

    // A toggle press in REC_TOGGLE stops the take with the take's own flags;
    // without a recorder the take fails and the reset clears them.
    c->set_state(State::REC_TOGGLE);
    c->session_id.set("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The opposite of what the press below carries (raw, not assistive), so taking over the
    // press's flags would be a real change.
    c->assistive.set(true);
    c->force_raw.set(false);
    EXPECT_EQ(run(c->handle_hotkey_event(toggle(true, false))).error().to_string(), "Toggle-adjudicate: streaming recorder unavailable");
    EXPECT_FALSE(c->assistive.get());
    EXPECT_FALSE(c->session_id.get());

    // Without a recorder a toggle start is refused and the controller stays IDLE.
    c->set_state(State::IDLE);
    auto refused = run(c->start_toggle_recording(false, false));
    EXPECT_EQ(refused.error().to_string(), "Toggle-start: streaming recorder unavailable");
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_TRUE(no_capture_lease());

    // So is a conversation start.
    auto conversation = run(c->handle_hotkey_event(HotkeyInput { .hotkey_type = HotkeyType::Conversation, .action = HotkeyAction::Down }));
    EXPECT_EQ(conversation.error().to_string(), "Conversation-start: streaming recorder unavailable");
    EXPECT_EQ(c->current_state(), State::IDLE);
}

TEST_F(TakeStartTest, AStreamingAgentResponseIgnoresDictationStartsOnly)
{
    auto c = build(deps(), [](config::RuntimeSettingsSnapshot& s) { s.config.hold_start_delay_ms = 250; });
    // Marks an agent send as in flight for as long as it lives, here to the end of the test.
    AgentSendInFlightGuard sending;
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    EXPECT_TRUE(log->mentions("Agent response is still streaming; ignoring hotkey start"));
    {
        // An ignored Down is still a success to its caller. The empty list shows no start was
        // scheduled, so the entry found later belongs to the assistive hold.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(delays.empty());
    }
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down, HoldMode::Raw, true))).has_value());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !delays.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(delays.front(), 400ms);
}

TEST_F(TakeStartTest, AChatHoldDuringATakeRecordsTheSelectionAndAHoldDownArchivesTheBucket)
{
    auto c = build(deps());
    auto started = run(c->start_toggle_recording(false, false));
    ASSERT_TRUE(started.has_value() && started->has_value());
    // Set before the gesture, because the selection is read when the Down is handled.
    desktop->set_frontmost("Editor");
    desktop->set_selected_text("the selected paragraph");

    ASSERT_TRUE(run(c->handle_hotkey_event(hold(HotkeyAction::Down, HoldMode::Chat))).has_value());
    // hold() leaves the assistive flag false, so it is the Chat mode that turned the running
    // dictation take assistive.
    EXPECT_TRUE(c->assistive.get());
    auto context = c->assistive_context.get();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->selected_text, std::optional<std::string>("the selected paragraph"));
    auto selections = c->context_bucket->get().selections();
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(selections[0].label, "selection_1");
    {
        std::lock_guard lock(chrome->mutex);
        EXPECT_EQ(chrome->tray_modes.back(), os::BadgeMode::Assistive);
    }
    EXPECT_FALSE(log->mentions("Context markers captured without an active presentation reducer"));

    ASSERT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::Stopped);
    // A raw hold Down archives the bucket, then attaches what is selected now.
    desktop->set_selected_text("a new selection");
    // No Up follows and the gate stays closed, so this hold is still waiting at the end; the
    // fixture's destructor cancels it.
    ASSERT_TRUE(run(c->admit_hotkey_event(hold(HotkeyAction::Down))).has_value());
    ASSERT_TRUE(log->mentions("Context bucket archived: "));
    selections = c->context_bucket->get().selections();
    // One entry, not two: the old selection went to the archive and the new one took its place.
    ASSERT_EQ(selections.size(), 1u);
    EXPECT_EQ(std::get<std::string>(selections[0].content), "a new selection");
    auto const archive = dir.path() / "data" / "context" / "archive";
    ASSERT_TRUE(fs::exists(archive));
    auto folder = fs::directory_iterator(archive)->path();
    EXPECT_NE(read_file_bounded(folder / "manifest.json", 1 << 20)->find("\"session-start-discard\""), std::string::npos);
}

// ---- Starts ----

TEST_F(TakeStartTest, AToggleTakeStartsWithItsProfileAndNoEnvironmentChange)
{
    auto c = build(deps(), [](config::RuntimeSettingsSnapshot& s) { s.config.transcription_overlay_enabled = false; });
    auto events = c->subscribe_events();
    auto const before = environment();

    ASSERT_TRUE(run(c->admit_hotkey_event(toggle())).has_value());
    EXPECT_TRUE(log->mentions("hotkey_decision gesture=toggle edge=press mode=dictation state=idle action=start_toggle"));
    ASSERT_EQ(c->current_state(), State::REC_TOGGLE);
    // Settings travel in the profile handed to the session, so starting a take must leave the
    // process environment exactly as it was; environment() compares whole entries.
    EXPECT_EQ(environment(), before);
    auto changes = state_changes(events);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].current, "rec_toggle");
    EXPECT_NE(bus_text().find("session_started"), std::string::npos);
    EXPECT_FALSE(no_capture_lease());
    {
        std::lock_guard lock(chrome->mutex);
        EXPECT_EQ(chrome->tray_modes.back(), os::BadgeMode::Toggle);
    }

    // The second press stops it (the flags of the take are kept).
    ASSERT_TRUE(run(c->admit_hotkey_event(toggle(false, true))).has_value());
    ASSERT_TRUE(eventually([&] { return c->current_state() == State::IDLE; }));
    EXPECT_FALSE(c->assistive.get());

    auto assistive = run(c->start_toggle_recording(false, true));
    ASSERT_TRUE(assistive.has_value() && assistive->has_value());
    EXPECT_EQ(environment(), before);
    // Sessions start on their own tasks, so both entries are awaited; index 0 is the plain take
    // and index 1 the assistive one.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(session->mutex);
        return session->profiles.size() == 2;
    }));
    std::lock_guard lock(session->mutex);
    ASSERT_TRUE(session->profiles[0] && session->profiles[1]);
    EXPECT_EQ(session->profiles[0]->buffered_interim_sec, 8.0f);
    // The overlay was switched off in the snapshot passed to build(), and the session sees that in
    // its profile.
    EXPECT_FALSE(session->profiles[0]->overlay_enabled);
    EXPECT_EQ(session->profiles[1]->buffered_interim_sec, 1.2f);
    EXPECT_EQ(session->profiles[1]->buffer_delay_ms, 280u);
    EXPECT_EQ(session->profiles[1]->typing_cps, 90.0f);
    EXPECT_EQ(session->profiles[1]->emit_words_max, 2u);
    EXPECT_EQ(session->silences[0], std::optional<float>(5.0f));
}

TEST_F(TakeStartTest, AdmissionRefusalAndWarningAtStart)
{
    auto c = build(deps());
    auto events = c->subscribe_events();
    permission = os::PermissionStatus::Denied;
    auto refused = run(c->start_toggle_recording(false, false));
    ASSERT_FALSE(refused.has_value());
    std::vector<ipc::IpcEvent> sent;
    EXPECT_TRUE(state_changes(events, &sent).empty());
    bool refusal = false;
    for (auto const& event : sent)
        if (auto const* status = std::get_if<ipc::kinds::PresentationStatusJson>(&event.kind))
            refusal = refusal || status->json.find("admission_microphone_permission_unavailable") != std::string::npos;
    EXPECT_TRUE(refusal);
    // A refused start still hides the badge and sets the tray idle, so nothing on screen suggests
    // a recording. The bounds are lower limits, so repeated resets are accepted.
    EXPECT_GE(chrome->hides.load(), 1);
    EXPECT_GE(chrome->tray_idles.load(), 1);
    EXPECT_TRUE(no_capture_lease());
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_FALSE(c->session_id.get());

    // A blocker of the transcript only warns: the take records.
    permission = os::PermissionStatus::Granted;
    // The installed snapshot is shared, so the change is made on a copy that is then installed as
    // a new generation; the next start picks it up.
    auto sealed = std::make_shared<config::RuntimeSettingsSnapshot>(*c->runtime_settings_arc());
    sealed->settings.seal_ledger_enabled = true;
    c->install_runtime_settings_generation(sealed);
    auto started = run(c->start_toggle_recording(false, false));
    ASSERT_TRUE(started.has_value() && started->has_value());
    // state_changes() appends, so without this the refusal from the first start would still be in
    // the list.
    sent.clear();
    (void)state_changes(events, &sent);
    bool warned = false;
    for (auto const& event : sent)
        warned = warned || ipc::to_json(event).find("capture_transcription_unavailable") != std::string::npos;
    EXPECT_TRUE(warned) << log->text();
    EXPECT_EQ(c->current_state(), State::REC_TOGGLE);
}

TEST_F(TakeStartTest, AStaleRecorderIsForcedOnceThenTheStartFails)
{
    auto d = deps();
    // The number of starts that will fail. fetch_sub returns the value before subtracting: with 1
    // the first call sees 1 and fails, the retry sees 0 and reaches the real recorder.
    auto failures = std::make_shared<std::atomic<int>>(1);
    d.start_event_session = [failures](streaming::StreamingRecorder& recorder) -> Result<void> {
        if (failures->fetch_sub(1) > 0)
            return err(ErrorKind::already_exists, "Recording is already in progress");
        return recorder.start_event_session();
    };
    auto c = build(std::move(d));
    auto started = run(c->start_toggle_recording(false, false));
    ASSERT_TRUE(started.has_value() && started->has_value()) << log->text();
    EXPECT_EQ(log->count("Toggle start hit stale recorder lock; forcing stop and retrying once"), 1u);
    EXPECT_EQ(c->current_state(), State::REC_TOGGLE);
    ASSERT_EQ(run(c->stop_current_capture()), CaptureStopOutcome::Stopped);

    // Now the first call sees 2 and the retry sees 1, so both fail and the start gives up with the
    // retry's error.
    failures->store(2);
    auto failed = run(c->start_toggle_recording(false, false));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "Failed to start event session after recovery: Recording is already in progress");
    EXPECT_EQ(c->current_state(), State::IDLE);
    EXPECT_TRUE(no_capture_lease());
}

TEST_F(TakeStartTest, ComposerTurnsNeedAnIdleMicrophoneAndAnAdmittedStart)
{
    auto c = build(deps());
    c->set_state(State::REC_HOLD);
    EXPECT_EQ(run(c->start_composer_turn_recording()).error().to_string(), "Another transcription capture already owns the microphone");
    c->set_state(State::IDLE);
    // Closes admission with the microphone idle, so the refusal has a different cause and message
    // from the one above.
    c->request_capture_shutdown();
    EXPECT_EQ(run(c->start_composer_turn_recording()).error().to_string(), "composer take refused: start admitted no capture");
    // Admission is reopened by hand so that the same controller can go on to a real start.
    c->capture_admission_closed->store(false);
    auto id = run(c->start_composer_turn_recording());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(c->session_id.get(), std::optional<std::string>(*id));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(session->mutex);
        return !session->composer_turns.empty();
    }));
    std::lock_guard lock(session->mutex);
    EXPECT_TRUE(session->composer_turns.back());
    // No utterance silence is set for a composer turn, where the plain toggle take earlier got 5
    // s.
    EXPECT_FALSE(session->silences.back());
}

} // namespace
} // namespace palavo::controller
