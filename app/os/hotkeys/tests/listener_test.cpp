/*
 * Runs the process-wide hotkey listener over scripted JSON lines and checks the events it queues,
 * whether each input is swallowed or passed on, and what it logs. A test installs the listener
 * through the ScriptedListener fixture, pushes lines into the script, takes events from the queue
 * with next() and then compares the dispositions. The listener works on its own while the test
 * waits, so waits are bounded and a batch often ends with a digit chord that marks its end.
 * Config, hooks and the installed listener belong to the whole process, so SetUp and TearDown put
 * them back around each test.
 */
#include <palavo/hotkeys/listener.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <palavo/hotkeys/runtime_config.h>
#include <palavo/testing/gate.h>
#include <palavo/testing/log_capture.h>
#include <palavo/testing/testing.h>

namespace palavo::hotkeys {

// Defined with the detector tests.
void PrintTo(HotkeyEvent const& event, std::ostream* out);

namespace {

using namespace std::chrono_literals;
using config::ShortcutBinding;

HotkeyEvent listener_hold(HoldAction action) { return HotkeyEvent { HotkeyEvent::Hold { action, HoldMode::Raw } }; }
HotkeyEvent channel(std::uint8_t digit) { return HotkeyEvent { HotkeyEvent::AgentChannel { digit } }; }

// The modifiers are pasted in as raw JSON, so the caller supplies the quotes and commas:
// R"("ctrl","cmd")" for two, an empty string for none. The doubled braces are fmt's escape for
// single ones, and the newline ends the record.
std::string line(std::string_view kind, std::string_view key, std::string_view modifiers, int t_ms)
{
    return fmt::format(R"({{"kind":"{}","key":"{}","modifiers":[{}],"t_ms":{}}})", kind, key, modifiers, t_ms) + "\n";
}

using palavo::testing::Gate;

// Runs the process-wide listener over a scripted source with a frozen clock.
class ScriptedListener : public ::testing::Test {
protected:
    // The runtime config outlives a test, so it is written out in full here and not left to what
    // an earlier test applied. Capture is switched off for the same reason.
    void SetUp() override
    {
        HotkeyRuntimeConfig config;
        config.bindings = { ShortcutBinding::HoldFn, ShortcutBinding::DoubleLeftOption, ShortcutBinding::DoubleRightOption };
        config.fn_tap = true;
        apply_hotkey_runtime_config(config);
        set_agent_gesture_capture(false);
    }
    void TearDown() override
    {
        // The listener must stop first. The source and clock functions capture this fixture, and a
        // running listener could still call them while they are being replaced or after the
        // fixture is gone.
        shutdown_global_hotkey_manager();
        set_start_gesture_preempt(nullptr);
        configure_hotkey_listener({});
    }
    void install(std::function<void()> gate = nullptr)
    {
        // The clock stays at origin, so times come from the t_ms values of the script and not from
        // how fast the machine runs. The optional gate lets a test hold the journal back.
        configure_hotkey_listener({ .make_source = [this] { return script.source(); },
            .clock = [this] { return origin; },
            .journal_gate = std::move(gate) });
        auto installed = install_global_hotkey_manager(events);
        // A failed assertion leaves only install(), not the test that called it, so the test goes
        // on and its next wait then fails too.
        ASSERT_TRUE(installed) << installed.error();
    }
    // The last disposition is recorded just after its event is sent.
    std::vector<Disposition> dispositions(std::size_t count)
    {
        // Waits up to 20 seconds and then returns whatever is there. A missing disposition thus
        // shows up as a failed comparison and not as a hang.
        for (int i = 0; i < 2000 && script.dispositions().size() < count; ++i)
            std::this_thread::sleep_for(10ms);
        return script.dispositions();
    }
    HotkeyEvent next()
    {
        auto event = events->pop_for(20s);
        EXPECT_TRUE(event) << "no event within 20 seconds";
        // On a timeout the failure is already recorded. ShowAgent merely gives the caller an event
        // to compare, and no test here expects it from next().
        return event.value_or(HotkeyEvent { HotkeyEvent::ShowAgent {} });
    }

    // Must be declared before the script, which takes it in its initialiser; members are
    // initialised in the order of their declaration.
    Instant const origin { std::chrono::steady_clock::now() };
    ScriptedHotkeyInput script { origin };
    HotkeyEventSender events { std::make_shared<HotkeyEventQueue>() };
};

TEST_F(ScriptedListener, ChannelDigitsAreSwallowedAndOthersPass)
{
    install();
    script.push(line("key_down", "digit_5", R"("ctrl")", 0) + line("key_up", "digit_5", R"("ctrl")", 50)
        + line("key_down", "digit_5", "", 100) + line("key_up", "digit_5", "", 150)
        + line("key_down", "digit_5", R"("ctrl","cmd")", 200) + line("key_up", "digit_5", R"("ctrl","cmd")", 250)
        // The chord's release after Control went up is still swallowed.
        + line("key_down", "keypad_7", R"("ctrl")", 300) + line("key_up", "keypad_7", "", 350)
        + line("key_down", "a", R"("ctrl")", 400) + line("key_down", "digit_9", R"("ctrl")", 500));
    EXPECT_EQ(next(), channel(5));
    EXPECT_EQ(next(), channel(7));
    EXPECT_EQ(next(), channel(9));
    using D = Disposition;
    // One entry per key input, in script order. Control alone with a digit is swallowed, for the
    // press and its release; a plain digit, a digit with Command added, and a letter with Control
    // pass.
    EXPECT_EQ(dispositions(10), (std::vector<D> { D::Swallow, D::Swallow, D::Pass, D::Pass, D::Pass, D::Pass, D::Swallow,
                                         D::Swallow, D::Pass, D::Swallow }));
    // The wants tell the source what to hold back at its end, so they must follow the detector's
    // state as well as the config.
    EXPECT_TRUE(script.last_wants().ctrl_digits);
    // While Fn is down the Control chord cannot fire, so nothing is kept from the application.
    script.push(line("flags_changed", "fn", R"("fn")", 600) + R"({"kind":"tick","t_ms":1500})" "\n");
    EXPECT_EQ(next(), listener_hold(HoldAction::Down));
    // The wants are updated after the event goes out, so receiving the Down does not mean that
    // they have changed yet.
    for (int i = 0; i < 2000 && script.last_wants().ctrl_digits; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(script.last_wants().ctrl_digits);
    script.push(line("key_down", "digit_4", R"("ctrl","fn")", 1600) + line("key_up", "digit_4", R"("ctrl","fn")", 1650)
        + line("flags_changed", "fn", "", 1700) + line("key_down", "digit_6", R"("ctrl")", 1800));
    EXPECT_EQ(next(), listener_hold(HoldAction::Up));
    EXPECT_EQ(next(), channel(6));
    auto last = dispositions(15);
    // Stops the test here if inputs are missing, since the iterator begin() + 11 below would
    // otherwise run past the end.
    ASSERT_EQ(last.size(), 15u);
    // Skips the first ten inputs and the Fn press; the tick has no disposition. Digit 4 passes
    // because Fn is held, and digit 6 is swallowed again after Fn went up.
    EXPECT_EQ(std::vector<D>(last.begin() + 11, last.end()), (std::vector<D> { D::Pass, D::Pass, D::Pass, D::Swallow }));
}

TEST_F(ScriptedListener, PreemptRunsBeforeStartGesturesOnly)
{
    std::vector<std::size_t> preempted_at;
    std::mutex mutex;
    // The hook is called by the listener while the test waits elsewhere, hence the mutex. It
    // records the queue length, which tells both when it ran and how often.
    set_start_gesture_preempt([&] {
        std::lock_guard lock(mutex);
        preempted_at.push_back(events->size());
    });
    install();
    // A Fn tap (ToggleRaw), a late Fn hold (Down at the release, Up at the next poll), a digit chord.
    script.push(line("flags_changed", "fn", R"("fn")", 0) + line("flags_changed", "fn", "", 100)
        + line("flags_changed", "fn", R"("fn")", 1000) + line("flags_changed", "fn", "", 1900)
        + R"({"kind":"tick","t_ms":1950})" "\n" + line("key_down", "digit_1", R"("ctrl")", 2000));
    // Let every event arrive before reading, so the hook's view of the queue is fixed.
    for (int i = 0; i < 2000 && events->size() < 4; ++i)
        std::this_thread::sleep_for(10ms);
    std::vector<HotkeyEvent> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(next());
    EXPECT_EQ(got, (std::vector<HotkeyEvent> { HotkeyEvent { HotkeyEvent::ToggleRaw {} }, listener_hold(HoldAction::Down), listener_hold(HoldAction::Up), channel(1) }));
    std::lock_guard lock(mutex);
    // Each hook call saw the queue just before its own event was sent.
    EXPECT_EQ(preempted_at, (std::vector<std::size_t> { 0, 1 }));
}

TEST_F(ScriptedListener, ChooserCaptureTakesClicksEscapeAndWheel)
{
    install();
    set_agent_gesture_capture(true);
    // Each batch ends with a chord whose event shows the batch is done.
    script.push(R"({"kind":"left_down","t_ms":0})" "\n" R"({"kind":"left_up","t_ms":50})" "\n"
                R"({"kind":"left_down","t_ms":100})" "\n" R"({"kind":"left_up","t_ms":150})" "\n"
        + line("key_down", "digit_2", R"("ctrl")", 160));
    // The first click is taken and ends the capture by itself, so the second click goes to the
    // application and sends nothing. The chord's event right behind it proves that no other came
    // between.
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::left_click() } }));
    EXPECT_EQ(next(), channel(2));
    EXPECT_FALSE(agent_gesture_capture_active());
    set_agent_gesture_capture(true);
    script.push(R"({"kind":"scroll","line":-1,"t_ms":200})" "\n" + line("key_down", "escape", "", 300)
        + R"({"kind":"scroll","line":-1,"t_ms":400})" "\n" + line("key_down", "escape", "", 500)
        + line("key_down", "digit_3", R"("ctrl")", 600));
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::scroll(1) } }));
    // Escape reports a cancel and ends the capture too, so the second wheel step and the second
    // Escape pass through.
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::cancel() } }));
    EXPECT_EQ(next(), channel(3));
    EXPECT_FALSE(agent_gesture_capture_active());
    using D = Disposition;
    EXPECT_EQ(dispositions(10), (std::vector<D> { D::Swallow, D::Swallow, D::Pass, D::Pass, D::Swallow, D::Swallow, D::Swallow,
                                         D::Pass, D::Pass, D::Swallow }));
    // Each input has been handled by now, so an empty queue shows that the inputs after the
    // capture left no stray event.
    EXPECT_EQ(events->size(), 0u);
}

TEST_F(ScriptedListener, MiddleButtonActsAsFnOrIsTheChoosersClick)
{
    auto config = get_hotkey_runtime_config();
    config.middle_mouse_acts_as_fn = true;
    apply_hotkey_runtime_config(config);
    install();
    // Only acting as Fn: the click passes to the application and taps Fn.
    script.push(R"({"kind":"middle_down","t_ms":0})" "\n" R"({"kind":"middle_up","t_ms":100})" "\n");
    // This event has to arrive before the config changes below; otherwise the first click could be
    // judged by the new settings.
    EXPECT_EQ(next(), HotkeyEvent { HotkeyEvent::ToggleRaw {} });
    config.middle_mouse_agent_gesture = true;
    // The listener is already running and picks the change up without a new install. The same
    // short click is now swallowed and goes to the chooser instead of tapping Fn.
    apply_hotkey_runtime_config(config);
    script.push(R"({"kind":"middle_down","t_ms":1000})" "\n" R"({"kind":"middle_up","t_ms":1100})" "\n");
    EXPECT_EQ(next(), (HotkeyEvent { HotkeyEvent::AgentGesture { AgentGestureInput::middle_click() } }));
    using D = Disposition;
    EXPECT_EQ(dispositions(4), (std::vector<D> { D::Pass, D::Pass, D::Swallow, D::Swallow }));
    EXPECT_TRUE(script.last_wants().middle_button);
}

TEST_F(ScriptedListener, JournalOverflowIsCountedAndReportedOnce)
{
    auto log = testing::log_capture("info");
    Gate gate;
    // The gate blocks the journal, not the input handling. Events keep arriving while records pile
    // up until the journal is full.
    install([&] { gate.wait(); });
    log->clear();
    std::string lines;
    for (int i = 0; i < 150; ++i) {
        // Each digit is released before it comes round again, since a chord fires once per press.
        // The 150 presses and 150 releases make 300 journal records.
        auto digit = fmt::format("digit_{}", i % 10);
        lines += line("key_down", digit, R"("ctrl")", 10 * i) + line("key_up", digit, R"("ctrl")", 10 * i + 5);
    }
    // Typing digits without the chord never reaches the journal.
    lines += line("key_down", "digit_1", "", 2000) + line("key_up", "digit_1", "", 2001) + line("key_down", "digit_2", "", 2002)
        + line("key_up", "digit_2", "", 2003);
    script.push(lines);
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(next(), channel(static_cast<std::uint8_t>(i % 10)));
    script.push(line("key_down", "digit_3", R"("ctrl")", 3000));
    EXPECT_EQ(next(), channel(3));
    // The journal must have reached the gate before it opens, so that the backlog has really
    // formed. The shutdown then ends the writing before the log is counted.
    gate.wait_entered();
    gate.open();
    shutdown_global_hotkey_manager();
    auto overflow = log->lines_containing("hotkey_input kind=journal_overflow dropped=");
    ASSERT_EQ(overflow.size(), 1u) << log->text();
    auto dropped = std::stoul(overflow[0].substr(overflow[0].rfind('=') + 1));
    auto written = log->count("hotkey_input kind=key_");
    // The 300 records of the loop and the press of digit 3 make 301, each of them either written
    // or counted as dropped. The four plain digits belong to neither; if they were journalled, the
    // sum would be 305.
    EXPECT_EQ(written + dropped, 301u);
    // One record may already be out of the queue and waiting at the gate while the queue behind it
    // is full, which gives one more than the capacity.
    EXPECT_LE(written, tap_journal_capacity + 1);
    // A t_ms of 2000 appears in the log as t_ns=2000000000. The chords end at 1495 ms, so only the
    // plain digits could produce these two lines.
    EXPECT_EQ(log->count("key=digit_1 keycode=18 t_ns=2000000000"), 0u);
    EXPECT_EQ(log->count("t_ns=2002000000"), 0u);
}

// One record is changed step by step, so fields that are not set again keep their values: the
// keycode stays 21 for the Option key, since the line prints the fields as they are.
TEST_F(ScriptedListener, JournalLines)
{
    TapJournalRecord record;
    record.kind = TapJournalRecord::Kind::KeyDown;
    record.key = HotkeyPhysicalKey::digit(4);
    record.modifiers.ctrl = true;
    record.keycode = 21;
    record.t_ns = 5000000;
    record.relevant = true;
    record.decision = channel(4);
    EXPECT_EQ(journal_line(record),
        "hotkey_input kind=key_down key=digit_4 keycode=21 t_ns=5000000 fn=0 ctrl=1 option=0 shift=0 cmd=0 decision=agent_channel channel=4");
    record.kind = TapJournalRecord::Kind::FlagsChanged;
    record.key = HotkeyPhysicalKey::of(HotkeyPhysicalKey::Kind::RightOption);
    // A record that is not relevant still gets a line when it led to a decision. With the decision
    // cleared as well, there is none.
    record.relevant = false;
    record.decision = HotkeyEvent { HotkeyEvent::ShowAgent {} };
    EXPECT_EQ(journal_line(record),
        "hotkey_input kind=flags_changed key=right_option keycode=21 t_ns=5000000 fn=0 ctrl=1 option=0 shift=0 cmd=0 decision=ui_command");
    record.decision.reset();
    EXPECT_EQ(journal_line(record), std::nullopt);
    // A timer record has no key behind it, so its line carries the decision alone and leaves out
    // the key, time and modifier fields.
    record.kind = TapJournalRecord::Kind::HoldTimer;
    record.decision = listener_hold(HoldAction::Up);
    EXPECT_EQ(journal_line(record), "hotkey_input kind=hold_timer decision=hold_up");
    record.kind = TapJournalRecord::Kind::Scroll;
    record.relevant = true;
    // Scroll records give no line, even when marked relevant and with the decision from the step
    // before still set.
    EXPECT_EQ(journal_line(record), std::nullopt);
}

TEST_F(ScriptedListener, InstallTwiceReplacesTheListener)
{
    auto log = testing::log_capture("info");
    log->clear();
    install();
    EXPECT_TRUE(is_global_hotkey_manager_active());
    // A second install stops the running listener and starts a new one; it does not fail as
    // already running. Hence one exit and two starts in the log.
    auto again = install_global_hotkey_manager(events);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(log->count("Hotkey listener already running"), 0u);
    EXPECT_EQ(log->count("CGEventTap run loop exited"), 1u);
    EXPECT_EQ(log->count("CGEventTap started with mode bindings: dictation=HoldFn, formatting=DoubleLeftOption, assistive=DoubleRightOption"), 2u);
    auto refreshed = refresh_global_hotkey_manager();
    ASSERT_TRUE(refreshed) << refreshed.error();
    script.push(line("key_down", "digit_8", R"("ctrl")", 0));
    EXPECT_EQ(next(), channel(8));
    shutdown_global_hotkey_manager();
    EXPECT_FALSE(is_global_hotkey_manager_active());
    // The sender stays: a refresh starts a listener again.
    ASSERT_TRUE(refresh_global_hotkey_manager());
    EXPECT_TRUE(is_global_hotkey_manager_active());
}

// A source that does not answer until the test lets it.
class HeldSource final : public HotkeyInputSource {
public:
    // With hold_open set, the source blocks in open(), so the start never finishes. Without it,
    // open() returns and the first dispatch() blocks, which leaves a listener that started well
    // and then hangs.
    HeldSource(std::shared_ptr<Gate> gate, bool hold_open)
        : m_gate(std::move(gate))
        , m_hold_open(hold_open)
    {
    }
    std::expected<void, std::string> open(HotkeyClock const&) override
    {
        if (m_hold_open)
            m_gate->wait();
        return {};
    }
    int poll_fd() const override { return -1; }
    // There is no descriptor to wait on, so reporting buffered input is what brings the listener
    // into dispatch(), where it blocks.
    bool buffered() const override { return !m_hold_open; }
    std::expected<void, std::string> dispatch(TapSink&) override
    {
        m_gate->wait();
        return {};
    }
    void sync_swallowing(SwallowWants const&) override { }

private:
    // Shared because an abandoned listener can still be waiting on the gate after the test has
    // moved on.
    std::shared_ptr<Gate> m_gate;
    bool m_hold_open;
};

// Installs until RUNNING is free again (the abandoned listener has exited).
void install_when_free(HotkeyEventSender const& events)
{
    // Tries for up to 20 seconds. The one error accepted on the way is that a listener is already
    // running; any other ends the wait at once.
    for (int i = 0; i < 400; ++i) {
        auto installed = install_global_hotkey_manager(events);
        if (installed)
            return;
        ASSERT_EQ(installed.error(), "Hotkey listener already running");
        std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the listener never went away";
}

TEST_F(ScriptedListener, SilentSourceTimesOutAndStuckListenerIsAbandoned)
{
    auto log = testing::log_capture("info");
    auto gate = std::make_shared<Gate>();
    configure_hotkey_listener({ .make_source = [gate] { return std::make_unique<HeldSource>(gate, true); } });
    auto started = std::chrono::steady_clock::now();
    auto installed = install_global_hotkey_manager(events);
    // The install gives up on the start after two seconds and on the join after three. It returns
    // the timeout error, and the blocked listener is left behind.
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Timed out while starting CGEventTap (hotkeys). Check Accessibility permission.");
    EXPECT_FALSE(is_global_hotkey_manager_active());
    EXPECT_EQ(log->count("Hotkey worker did not exit within three seconds"), 1u);
    // Two seconds for the start, three for the join: never much more.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Lets the abandoned listener finish. Until it does, a new install is refused, which is why
    // the next one goes through install_when_free().
    gate->open();
    configure_hotkey_listener({ .make_source = [this] { return script.source(); } });
    install_when_free(events);

    // Stuck inside its input at shutdown: shutdown comes back with the warning.
    auto stuck = std::make_shared<Gate>();
    configure_hotkey_listener({ .make_source = [stuck] { return std::make_unique<HeldSource>(stuck, false); } });
    ASSERT_TRUE(refresh_global_hotkey_manager());
    // Waits until the listener is inside dispatch(). A shutdown before that point might still end
    // normally, and the warning would be missing.
    stuck->wait_entered();
    log->clear();
    shutdown_global_hotkey_manager();
    EXPECT_EQ(log->count("Hotkey worker did not exit within three seconds"), 1u);
    // Frees the stuck listener and brings a scripted one back, so that the next test in this
    // process does not meet one that is still running.
    stuck->open();
    configure_hotkey_listener({ .make_source = [this] { return script.source(); } });
    install_when_free(events);
}

TEST(HotkeyService, RefreshWithoutSenderAndNoDisplay)
{
    // Each case in a fresh process: the service's sender must not exist yet.
    if (auto status = testing::rerun_in_fresh_process()) {
        EXPECT_EQ(*status, 0);
        return;
    }
    // Must come before the install, which stores a sender for the whole process; after that, a
    // refresh would no longer report this error.
    auto refreshed = refresh_global_hotkey_manager();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error(), "Hotkey runtime not initialized");
    // No source is configured here, so the install uses the default one, which cannot open without
    // a display. The error reaches the caller and the log, and no listener stays active.
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    auto log = testing::log_capture("info");
    auto installed = install_global_hotkey_manager(std::make_shared<HotkeyEventQueue>());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "Failed to create CGEventTap - check Accessibility permission");
    EXPECT_EQ(log->count("CGEventTap error: Failed to create CGEventTap - check Accessibility permission"), 1u);
    EXPECT_FALSE(is_global_hotkey_manager_active());
}

} // namespace
} // namespace palavo::hotkeys
