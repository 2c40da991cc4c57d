// Agent channels on the controller's take harness: the real recorder on the
// virtual Test Mic, a scripted live session, fixture bridge homes, and the
// buses read back through the bus reader.
#include <palavo/agent_channel/channels.h>
#include <palavo/agent_channel/roster.h>

#include "../../tests/take_harness.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <palavo/presentation/bus_reader.h>

namespace palavo::agent_channel {
namespace {

using namespace std::chrono_literals;
using controller::harness::eventually;
using nlohmann::json;
using palavo::testing::ScopedEnv;
using palavo::testing::write_file;
namespace agent_ack = presentation::agent_ack;

// `bind()` dates its heartbeats 5 seconds before this instant, which makes the leases live on the
// controller's clock and long stale on the wall clock.
double const clock_secs = 1'700'000'000.123;

// Reads the bus from its start and keeps the rows that parse, in file order. A bus that cannot be
// opened gives the same empty result as one without rows.
std::vector<json> bus_rows(fs::path const& bus)
{
    std::vector<json> rows;
    auto reader = presentation::Reader::open(bus);
    if (!reader)
        return rows;
    presentation::BusLines lines(std::move(*reader));
    while (true) {
        auto line = lines.next();
        // Both a failed read and the end of the bus stop the loop, and the rows read so far are
        // kept.
        if (!line || !*line)
            break;
        // With exceptions turned off, a line that is not JSON comes back as discarded and is
        // skipped instead of ending the test.
        auto row = json::parse(**line, nullptr, false);
        if (!row.is_discarded())
            rows.push_back(std::move(row));
    }
    return rows;
}

// Keeps bus order, so index 0 is the oldest row of that schema. A row without a schema key reads
// as "" and does not match.
std::vector<json> rows_of(fs::path const& bus, std::string_view schema)
{
    std::vector<json> out;
    for (auto& row : bus_rows(bus))
        if (row.value("schema", "") == schema)
            out.push_back(row);
    return out;
}

// The "open" row a process leaves for a channel session.
std::string open_row(std::string channel, std::string session_id, SystemTime opened_at)
{
    agent_ack::ChannelSession session;
    // The opening time is the caller's, so a test can place the session an hour or years before
    // the scan that should find it.
    session.opened_at = opened_at;
    session.state = "open";
    session.reason = "opened";
    session.channel = std::move(channel);
    session.agent = "A";
    session.session_id = std::move(session_id);
    return agent_ack::channel_session_line(session, opened_at);
}

// Fixture that points a real controller at a temporary bridge home and bus, and records what the
// user would see or hear. The usual order is `bind()`, `start()`, `toggle()`, then
// `wait_for_close_tasks()` before sealed rows are read.
class AgentChannelTest : public controller::harness::TakeStartTest {
protected:
    AgentChannelTest()
    {
        fs::create_directories(home() / "leases");
        fs::create_directories(bus_path().parent_path());
        write_file(bus_path(), "");
    }
    ~AgentChannelTest() override
    {
        // Some tests never build a controller. Where there is one, open channels are closed and
        // their tasks awaited here, because the callbacks set in `start()` capture this fixture
        // and write to its members.
        if (controller) {
            (void)runtime_owner->handle().block_on(close_agent_channels_for_dictation(controller));
            wait_for_close_tasks();
        }
    }

    fs::path home() const { return dir.path() / "bridge"; }

    std::shared_ptr<RecordingController> start(controller::RecordingControllerDeps d)
    {
        auto c = build(std::move(d));
        // The channel table's dependencies are replaced right after the build, before any toggle
        // can use them. Tests that need other hooks change the same table after calling `start()`.
        auto& deps = table_of(*c).deps;
        deps.bridge_home = [this] { return home(); };
        deps.transcript_bus_path = [this] { return bus_path(); };
        deps.set_agent_channels_listening = [this](bool on) {
            // The callbacks can run on runtime threads while the test thread reads the results, so
            // they share the harness mutex; the tray counter is atomic instead.
            std::lock_guard lock(mutex);
            listening.push_back(on);
        };
        deps.set_tray_listening = [this] { ++tray_listening; };
        deps.flash_refused_badge = [this](std::string text) {
            std::lock_guard lock(mutex);
            flashes.push_back(std::move(text));
        };
        deps.watch_external_playback = [](fs::path const&) { };
        return c;
    }

    // Binds the digits to sessions of provider "p" with live leases on the main bus.
    void bind(std::vector<std::uint8_t> const& digits, json extra = json::object())
    {
        json bindings = json::object();
        for (auto digit : digits) {
            auto const session = "s" + std::to_string(digit);
            // The binding says "P" while the lease id and lease content use "p", so every test
            // that opens a bound digit also relies on the provider being normalised.
            bindings[std::to_string(digit)] = { { "audience", "Agent " + std::to_string(digit) }, { "provider", "P" },
                { "provider_session_id", session } };
            auto const id = lease_id_of("p", session);
            write_file(home() / "leases" / (id + ".json"),
                json { { "schema", "palavo.agent-bridge.lease.v1" }, { "active", true }, { "heartbeat_unix", clock_secs - 5 },
                    { "provider", "p" }, { "provider_session_id", session }, { "lease_id", id }, { "bus", fs::canonical(bus_path()).string() } }
                    .dump());
        }
        // Merged last, so `extra` can add or alter digits. `bind({ 1 }, { { "4", ... } })` binds 1
        // and 4 but writes a lease for 1 only.
        bindings.merge_patch(extra);
        write_file(binding_path(home()), json { { "schema", "qm.agent-audience-binding.v1" }, { "bindings", bindings } }.dump());
    }

    // Runs the toggle to its end on the test thread. The outer layers of the result say whether
    // the coroutine ran at all, and a failure there fails the test; the returned value is the
    // toggle's own answer, so refusals reach the caller as errors.
    Result<void> toggle(std::uint32_t digit)
    {
        auto done = runtime_owner->handle().block_on(toggle_agent_channel(controller, digit));
        EXPECT_TRUE(done && *done);
        return done && *done ? std::move(**done) : err("toggle did not run");
    }

    // A close goes on in background tasks after the toggle has returned, so the sealed row may not
    // be on the bus yet. Polls until all registered tasks are finished; an empty list passes at
    // once.
    void wait_for_close_tasks()
    {
        EXPECT_TRUE(eventually([&] {
            return controller->capture_work.with([](std::vector<runtime::Task<void>>& work) {
                return std::ranges::all_of(work, [](auto const& t) { return t.is_finished(); });
            });
        }));
    }

    // Gives the session id of the digit's open capture. The lock is only tried, so nullopt means
    // either that the digit is closed or that something else holds the table just then.
    std::optional<std::string> capture_id(std::uint8_t digit)
    {
        auto& table = table_of(*controller);
        auto guard = table.lock.try_lock();
        if (!guard || !table.open.contains(digit))
            return std::nullopt;
        return table.open.at(digit).session_id;
    }

    // Reads the main bus only, and returns the seals in the order they were written.
    std::vector<json> sealed()
    {
        auto rows = rows_of(bus_path(), "palavo.channel-session.v1");
        std::erase_if(rows, [](json const& r) { return r["state"] != "sealed"; });
        return rows;
    }

    // One entry for each call, in order, so tests can check both the values and that no extra call
    // was made.
    std::vector<bool> listening;
    std::atomic<int> tray_listening { 0 };
    std::vector<std::string> flashes;
};

TEST_F(AgentChannelTest, ToggleOpensThenSealsTheDigit)
{
    bind({ 4 });
    start(deps());
    ASSERT_TRUE(toggle(4));
    // Kept from the open capture, because the table forgets the digit once it is closed and the
    // seal, the recipients row and the WAV name are all compared with it.
    auto const id = capture_id(4);
    ASSERT_TRUE(id);
    EXPECT_TRUE(id->starts_with("agent-channel-4-"));
    EXPECT_TRUE(log->mentions("hotkey_decision gesture=channel_chord channel=4 state=idle action=opened"));
    auto recipients = rows_of(bus_path(), "palavo.channel-recipients.v1");
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(recipients[0]["session_id"], *id);
    ASSERT_EQ(recipients[0]["recipients"].size(), 1u); // the binding spells the provider "P", the lease "p"
    EXPECT_EQ(recipients[0]["recipients"][0]["provider"], "p");
    auto sessions = rows_of(bus_path(), "palavo.channel-session.v1");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["state"], "open");
    EXPECT_EQ(sessions[0]["reason"], "opened");
    EXPECT_EQ(sessions[0]["loud"], true);
    // This file exists only while the channel is open: it is there after the first toggle and gone
    // after the second.
    auto const speech_now = channel_speech_now_path(home(), 4);
    EXPECT_TRUE(fs::exists(speech_now));
    EXPECT_EQ(controller->deps().open_channel_count(), 1u);
    EXPECT_EQ(tray_listening.load(), 1); // IDLE: the tray reads Listening

    // Taken just before the closing toggle, so the difference measures the close alone. A steady
    // clock is used because the wall clock may be set while the test runs.
    auto const before = std::chrono::steady_clock::now();
    ASSERT_TRUE(toggle(4));
    // The capture keeps recording through the stop grace before the toggle returns.
    EXPECT_GE(std::chrono::steady_clock::now() - before, streaming::stop_grace);
    EXPECT_TRUE(log->mentions("hotkey_decision gesture=channel_chord channel=4 state=idle action=closed"));
    EXPECT_FALSE(fs::exists(speech_now));
    EXPECT_EQ(controller->deps().open_channel_count(), 0u);
    // The table is already empty at this point, but the seal is written by the close task, so it
    // has to be awaited before the rows are counted.
    wait_for_close_tasks();
    auto seals = sealed();
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(seals[0]["reason"], "hangup");
    EXPECT_EQ(seals[0]["session_id"], *id);
    EXPECT_EQ(seals[0]["loud"], false);
    EXPECT_TRUE(seals[0].contains("raw_processing_status"));
    EXPECT_EQ(seals[0]["raw_processing_status"], "settled");
    EXPECT_EQ(listening, (std::vector<bool> { true, false }));
    EXPECT_TRUE(no_capture_lease());
    // The channel's own WAV is retained, and it holds the grace: the words
    // said right before the toggle are not cut.
    auto const wav = dir.path() / "data" / "sessions" / (*id + ".wav");
    ASSERT_TRUE(fs::exists(wav));
    // A third of the grace at 16 kHz, 16-bit: a close without it keeps a few milliseconds.
    EXPECT_GE(fs::file_size(wav), 44u + 2u * 16000u / 2u);
    std::lock_guard lock(mutex);
    // One sound for the whole open and close, not one for each toggle.
    EXPECT_EQ(sounds, (std::vector<std::string> { "Pop" }));
}

TEST_F(AgentChannelTest, RefusalsAreAnsweredOnlyForEmptyDigits)
{
    start(deps());
    auto const binding = binding_path(home()).string();
    EXPECT_EQ(toggle(3).error().to_string(), "agent channel refused: audience binding file is missing at " + binding);
    EXPECT_EQ(toggle(10).error().to_string(), "agent channel digit must be 0-9");
    auto const elsewhere = dir.path() / "elsewhere.jsonl";
    // Digit 4 is complete except that its bus lies outside the allowed places, so the refusal is
    // about the bus and not about a missing name.
    bind({ 1 }, { { "4", { { "audience", "A" }, { "provider", "p" }, { "provider_session_id", "s" }, { "bus", elsewhere.string() } } } });
    EXPECT_EQ(toggle(2).error().to_string(), "agent channel refused: digit 2 has no agent session in the audience binding");
    EXPECT_EQ(toggle(4).error().to_string(),
        "agent channel refused: audience binding file at " + binding + " is malformed: digit 4 bus is not an allowed transcript bus");
    // All four refusals are logged, for digits 3, 10, 2 and 4, although only two of them are shown
    // to the user.
    EXPECT_EQ(log->count("action=refused"), 4u);
    EXPECT_TRUE(bus_rows(bus_path()).empty());
    // A refused bus must not be created as a side effect of trying to open it.
    EXPECT_FALSE(fs::exists(elsewhere));
    std::lock_guard lock(mutex);
    // Only digits 3 and 2 are answered, one for the missing file and one for the unbound digit.
    // The digit out of range and the malformed binding stay silent.
    EXPECT_EQ(sounds, (std::vector<std::string> { "Basso", "Basso" }));
    EXPECT_EQ(flashes, (std::vector<std::string> { "channel 3 empty", "channel 2 empty" }));
}

TEST_F(AgentChannelTest, FeedbackTable)
{
    // `badge` is passed as the third argument: when it is false, an empty digit still gets its
    // sound but no text.
    struct Case {
        ChannelError error;
        bool badge;
        ChannelFeedback feedback;
    };
    // The decision rests on the typed refusal. Missing binding and unbound digit are answered,
    // other refusals give the empty feedback, and an untyped error with identical wording is
    // treated as one of those others.
    std::vector<Case> const cases {
        { refusal({ ChannelOpenRefusal::BindingMissing { "/b" } }), true, { "channel 6 empty", "Basso" } },
        { refusal({ ChannelOpenRefusal::DigitUnbound { 6 } }), false, { std::nullopt, "Basso" } },
        { refusal({ ChannelOpenRefusal::BindingMalformed { "/b", "x" } }), true, {} },
        { refusal({ ChannelOpenRefusal::InvalidDigit {} }), true, {} },
        // The same text without the type is no empty digit.
        { channel_error(Error("agent channel refused: audience binding file is missing at /b")), true, {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(channel_refusal_feedback(6, c.error, c.badge), c.feedback) << c.error.error.to_string();
    EXPECT_EQ(channel_open_label(3), "CHANNEL 3 OPEN \u2014 mic is live");
}

TEST_F(AgentChannelTest, WithoutARecorderOrWhenTheStartFailsNothingStays)
{
    // Digit 0 needs no binding file, so the absent recorder is the only thing left that can refuse
    // it.
    start(deps(false));
    EXPECT_EQ(toggle(0).error().to_string(), "agent channel refused: recording controller has no recorder");

    controller.reset();
    bind({ 5 });
    auto c = start(deps());
    // Set after `start()`, which has filled in the table's other hooks. The binding and lease are
    // good, so the toggle gets as far as starting the capture and fails there.
    table_of(*c).deps.begin_session = [](streaming::StreamingRecorder&, streaming::ChannelSessionStart) -> Result<streaming::ChannelSession> {
        return err("channel capture start failed");
    };
    // Read before the toggle, so that only a hide caused by the failed start can raise the count.
    auto const hides = chrome->hides.load();
    EXPECT_EQ(toggle(5).error().to_string(), "channel capture start failed");
    EXPECT_EQ(c->deps().open_channel_count(), 0u);
    EXPECT_GT(chrome->hides.load(), hides);
    EXPECT_TRUE(no_capture_lease());
    // Neither a recipients row nor an open row may be left behind. Otherwise readers of the bus
    // would see a session that never recorded.
    EXPECT_TRUE(bus_rows(bus_path()).empty());
    EXPECT_TRUE(listening.empty());
}

TEST_F(AgentChannelTest, BroadcastAndDictationCloseInDigitOrder)
{
    bind({ 2, 7 });
    // The leases of 2 and 7 stay on disk and live. Without a binding that names them, they still
    // do not make their sessions recipients.
    fs::remove(binding_path(home()));
    start(deps());
    ASSERT_TRUE(toggle(0)); // no binding: a broadcast to nobody
    auto recipients = rows_of(bus_path(), "palavo.channel-recipients.v1");
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(recipients[0]["audience"], "*");
    EXPECT_EQ(recipients[0]["recipients"], json::array());
    ASSERT_TRUE(toggle(0));
    bind({ 2, 7 });
    // Opened as 7 and then 2, so that closing in digit order differs from closing in opening order
    // and the check below can tell them apart.
    ASSERT_TRUE(toggle(7));
    ASSERT_TRUE(toggle(2));

    // Energy calibration is refused while channels are open, and its message lists the digits
    // sorted, not as they were opened.
    auto calibration = run(controller->capture_energy_calibration(4));
    ASSERT_FALSE(calibration);
    EXPECT_EQ(calibration.error().message,
        "capture admission refused: agent channel is open on energy calibration; digits [2, 7]. Conversation and energy calibration stay "
        "exclusive owners of the microphone");

    // Both ids are saved now, since the dictation take below removes the entries they come from.
    auto const two = capture_id(2), seven = capture_id(7);
    // A dictation take claims the microphone: the channels are sealed first.
    auto take = run(controller->start_toggle_recording(false, false));
    ASSERT_TRUE(take && *take) << (take ? "abandoned" : take.error().to_string());
    EXPECT_EQ(controller->deps().open_channel_count(), 0u);
    wait_for_close_tasks();
    auto const lines = log->lines();
    auto closing = [&](std::string_view digit) {
        // The blank after the number belongs to the searched text, so the match ends at the digit.
        // The lambda returns an iterator into `lines`, which makes `<` a comparison of log
        // positions.
        return std::ranges::find_if(lines, [&](std::string const& l) { return l.find(fmt::format("closing agent channel {} ", digit)) != std::string::npos; });
    };
    ASSERT_NE(closing("2"), lines.end());
    EXPECT_LT(closing("2"), closing("7"));
    auto seals = sealed();
    // Three seals: the broadcast closed by hand earlier, and channels 2 and 7 closed by the take.
    ASSERT_EQ(seals.size(), 3u);
    // Collected into a set because the order of the seals is not promised here; only the start of
    // the closes was checked for order.
    std::set<std::string> ids;
    for (auto const& seal : seals) {
        // A close made for a dictation take is written with the same reason as one made by hand.
        EXPECT_EQ(seal["reason"], "hangup");
        ids.insert(seal["session_id"].get<std::string>());
    }
    EXPECT_TRUE(ids.contains(*two) && ids.contains(*seven));
    EXPECT_EQ(listening.back(), false);
    EXPECT_TRUE(controller->deps().refuse_exclusive_while_agent_channel_open("conversation"));
}

TEST_F(AgentChannelTest, ClosingAChannelUnderADictationTakeKeepsTheMicrophone)
{
    bind({ 2 });
    start(deps());
    ASSERT_TRUE(toggle(2));
    // An assistive take shares the capture with the channel.
    auto take = run(controller->start_toggle_recording(false, true));
    ASSERT_TRUE(take && *take);
    // The second toggle closes the channel while the take is still running on the same capture.
    ASSERT_TRUE(toggle(2));
    auto access = run(controller->lock_recorder());
    ASSERT_NE(access.recorder, nullptr);
    // The capture must outlive the channel because the take still subscribes to it. The next two
    // checks separate the subscribers: the take's remains, the channel's is gone.
    EXPECT_TRUE(access.recorder->recorder().is_active());
    EXPECT_TRUE(access.recorder->has_take_subscriber());
    EXPECT_FALSE(access.recorder->has_non_take_subscriber());
    // The IDLE-only chrome is left to the take.
    EXPECT_EQ(listening, (std::vector<bool> { true, false }));
}

TEST_F(AgentChannelTest, ACloseTaskThatEndsBeforeItsFenceLeavesTheChannelOpen)
{
    bind({ 6 });
    start(deps());
    ASSERT_TRUE(toggle(6));
    auto const id = capture_id(6);
    auto& rt = *runtime_owner;
    // Declared outside the block so that the handle outlives the hold on the recorder taken inside
    // it.
    std::optional<runtime::Task<Result<void>>> dictation;
    {
        // The recorder is busy: the close task waits for it, and is cancelled there (a shutdown).
        auto held = run(controller->lock_recorder());
        // Spawned and not run with `block_on`, because the close waits for the recorder that this
        // thread is holding and would never return.
        dictation.emplace(std::move(*rt.handle().spawn(close_agent_channels_for_dictation(controller))));
        // Clearing the list before the close has registered its task would cancel nothing, so the
        // test waits until there is one.
        ASSERT_TRUE(eventually([&] {
            return controller->capture_work.with([](std::vector<runtime::Task<void>>& work) { return !work.empty(); });
        }));
        // Dropping the handles aborts the tasks.
        controller->capture_work.with([](std::vector<runtime::Task<void>>& work) { work.clear(); });
        // Joined while the recorder is still held, so the close cannot have ended by getting it.
        // The outer result says the task itself completed; the inner one carries the error.
        auto closed = dictation->join_blocking();
        ASSERT_TRUE(closed);
        ASSERT_FALSE(*closed);
        EXPECT_EQ(closed->error().to_string(), "channel capture close task ended before its fence");
    }
    // The dictation close put the channel back.
    EXPECT_EQ(capture_id(6), id);
    // Same id, still counted, and its file still present: this is the original channel and not one
    // opened again.
    EXPECT_EQ(controller->deps().open_channel_count(), 1u);
    EXPECT_TRUE(fs::exists(channel_speech_now_path(home(), 6)));
}

TEST_F(AgentChannelTest, OnlyTheLastCloseEndsListeningAndOnlyIdleShowsIt)
{
    bind({ 1, 2 });
    start(deps());
    ASSERT_TRUE(toggle(1));
    EXPECT_EQ(tray_listening.load(), 1);
    // From here the state belongs to a take, so the channel opened next may switch listening on
    // but must not touch the tray.
    controller->set_state(controller::State::BUSY);
    ASSERT_TRUE(toggle(2));
    EXPECT_EQ(tray_listening.load(), 1); // the tray is the running take's
    controller->set_state(controller::State::IDLE);
    ASSERT_TRUE(toggle(1));
    // Each open adds a true, even while busy. Closing digit 1 adds nothing, because digit 2 is
    // still open.
    EXPECT_EQ(listening, (std::vector<bool> { true, true }));
    ASSERT_TRUE(toggle(2));
    EXPECT_EQ(listening, (std::vector<bool> { true, true, false }));
}

TEST_F(AgentChannelTest, QuietChannelIsSealedAndReopenedUnderANewCapture)
{
    bind({ 5 });
    start(deps());
    ASSERT_TRUE(toggle(5));
    auto const first = capture_id(5);
    auto const opened = controller->now();
    {
        auto& table = table_of(*controller);
        // Held only for this block. The seal pass needs the same table lock, so it must be
        // released before the passes below.
        auto guard = table.lock.try_lock();
        auto& speech = table.open.at(5).speech_clock;
        std::lock_guard lock(speech->first);
        // Speech and then silence are both observed at `opened`, so the quiet time counts from
        // that instant and the passes can use plain offsets from it.
        speech->second.observe({ SpeechObservation::Kind::Speech, 9, 1, 100, 100, 1 }, opened);
        speech->second.observe({ SpeechObservation::Kind::Silence, 9, 1, 200, 200, 2 }, opened);
    }
    {
        // With the value "0" even an hour of quiet seals nothing. The scope restores the variable
        // before the later passes, which rely on the default.
        ScopedEnv off("PALAVO_CHANNEL_AUTOSEAL_SECS", "0");
        run(auto_seal_pass(controller, opened + 1h));
        EXPECT_EQ(capture_id(5), first);
    }
    // The pass takes the time as an argument, so no waiting is needed. At 4 seconds the channel
    // stays, and at exactly 5 it is sealed, so the limit is inclusive.
    run(auto_seal_pass(controller, opened + 4s));
    EXPECT_EQ(capture_id(5), first);
    run(auto_seal_pass(controller, opened + 5s));
    auto const second = capture_id(5);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    wait_for_close_tasks();
    auto seals = sealed();
    ASSERT_EQ(seals.size(), 1u);
    EXPECT_EQ(seals[0]["reason"], "silence");
    EXPECT_EQ(seals[0]["session_id"], *first);
    // One row for each opening: the new capture gets a recipients row of its own and does not
    // reuse the first.
    EXPECT_EQ(rows_of(bus_path(), "palavo.channel-recipients.v1").size(), 2u);
    // The path depends only on the digit, so the file has to name the new session once the channel
    // has been reopened.
    EXPECT_EQ(json::parse(*read_file_bounded(channel_speech_now_path(home(), 5), 1 << 16))["session_id"], *second);
}

TEST_F(AgentChannelTest, SealedRowCarriesTheRawStatus)
{
    agent_ack::ChannelSession record;
    record.opened_at = from_unix_ms(1'700'000'000'000);
    record.channel = "3";
    record.agent = "A";
    record.session_id = "agent-channel-3-x";
    struct Case {
        SealReason reason;
        std::vector<std::string> warnings;
        std::string_view status;
    };
    // No warnings give "settled", and the disabled warning alone gives "whisper_disabled". Any
    // other warning beside it turns the status into "refinement_incomplete". An orphan is
    // "not_applicable" whatever its warnings say.
    std::vector<Case> const cases {
        { SealReason::Hangup, {}, "settled" },
        { SealReason::Silence, { "agent_raw_whisper_disabled" }, "whisper_disabled" },
        { SealReason::HangupDictation, { "agent_raw_whisper_disabled", "other" }, "refinement_incomplete" },
        { SealReason::Orphan, { "other" }, "not_applicable" },
    };
    for (auto const& c : cases) {
        auto row = json::parse(seal_receipt_line(c.reason, record, c.warnings, record.opened_at));
        EXPECT_EQ(row["raw_processing_status"], c.status);
        // The warnings go into the row unchanged, even where the status does not depend on them.
        EXPECT_EQ(row["refinement_warnings"], c.warnings);
        EXPECT_EQ(row["state"], "sealed");
        EXPECT_EQ(row["loud"], false);
    }
}

TEST_F(AgentChannelTest, OrphanedSessionsAreSealedOnce)
{
    auto const now = from_unix_ms(1'700'000'000'000);
    auto orphan = open_row("3", "agent-channel-3-old", now - 1h);
    auto live = open_row("3", "agent-channel-3-live", now - 1h);
    // An open row with no agent. It matches neither the live set nor any seal, yet it must not be
    // sealed.
    auto anonymous = json::parse(orphan);
    anonymous.erase("agent");
    anonymous["session_id"] = "agent-channel-3-anon";
    write_file(bus_path(), orphan + "\n" + live + "\n" + anonymous.dump() + "\n");

    // The second bus does not exist, which must not stop the scan of the first. The live set
    // protects the session this process still has open.
    auto seals = seal_orphaned_sessions({ bus_path(), dir.path() / "missing.jsonl" }, { "agent-channel-3-live" }, orphan_tail_limit, now);
    ASSERT_EQ(seals, (std::vector<OrphanSeal> { { bus_path(), "3", "agent-channel-3-old" } }));
    auto rows = sealed();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["reason"], "orphan");
    EXPECT_EQ(rows[0]["raw_processing_status"], "not_applicable");
    // Only one seal although two sessions were left open at first: the old one already has its
    // sealed row on the bus, and the row without an agent is still passed over.
    EXPECT_EQ(seal_orphaned_sessions({ bus_path() }, {}, orphan_tail_limit, now).size(), 1u); // the live one is no longer open
    EXPECT_TRUE(seal_orphaned_sessions({ bus_path() }, {}, orphan_tail_limit, now).empty());

    // Only the tail is read: an open row before it is not seen.
    auto const tail_bus = dir.path() / "tail.jsonl";
    // The filler line is 4096 bytes and the limit is 1024, so the bytes read lie wholly inside the
    // filler.
    write_file(tail_bus, orphan + "\n" + std::string(4096, 'x') + "\n");
    EXPECT_TRUE(seal_orphaned_sessions({ tail_bus }, {}, 1024, now).empty());

    // A row over the line limit is skipped and counted; the orphans around it are sealed.
    auto const long_bus = dir.path() / "long.jsonl";
    // Five bytes over the reader's limit for one line, placed between two orphans to show that
    // reading resumes after it.
    auto const overlong = std::string(presentation::bus_read_line_limit + 5, 'x');
    write_file(long_bus, open_row("4", "agent-channel-4-a", now - 1h) + "\n" + overlong + "\n" + open_row("5", "agent-channel-5-b", now - 1h) + "\n");
    EXPECT_EQ(seal_orphaned_sessions({ long_bus }, {}, orphan_tail_limit, now),
        (std::vector<OrphanSeal> { { long_bus, "4", "agent-channel-4-a" }, { long_bus, "5", "agent-channel-5-b" } }));
    EXPECT_TRUE(log->mentions("orphan channel scan skipped 1 overlong rows of the bus"));

    auto const fifo = dir.path() / "fifo.jsonl";
    // As with the binding file, a FIFO without a writer must not block the scan. It yields no
    // seals and a log line.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(seal_orphaned_sessions({ fifo }, {}, orphan_tail_limit, now).empty());
    EXPECT_TRUE(log->mentions("orphan channel scan could not read the bus"));
}

TEST_F(AgentChannelTest, GuardSealsOrphansAtStartAndScansUntilShutdown)
{
    // The row must be on the bus before the guard is spawned, since orphans are sealed when it
    // starts.
    write_file(bus_path(), open_row("1", "agent-channel-1-old", from_unix_ms(1'600'000'000'000)) + "\n");
    auto c = start(deps());
    std::atomic<int> scans { 0 };
    auto& deps = table_of(*c).deps;
    // A short interval lets three scans pass quickly. Both this and the scan hook are set before
    // the guard is spawned and starts to use them.
    deps.guard_interval = 1ms;
    deps.ack_scan = [&](fs::path const&, fs::path const&) -> Result<agent_ack::ScanCounts> {
        ++scans;
        return agent_ack::ScanCounts {};
    };
    spawn_channel_guards(c, runtime_owner->handle());
    spawn_channel_guards(c, runtime_owner->handle()); // once per controller
    EXPECT_TRUE(eventually([&] { return scans.load() >= 3; }));
    // One seal despite two calls to spawn the guard.
    EXPECT_EQ(sealed().size(), 1u);
    EXPECT_TRUE(log->mentions("sealed channel sessions a previous process left open"));
    c->request_capture_shutdown();
    // `scans` is a local that the hook captures by reference, so the guard must have ended before
    // the test returns.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(table_of(*c).guard_mutex);
        return table_of(*c).guard && table_of(*c).guard->is_finished();
    }));
}

// The guard's pass runs every half second whether or not a channel is open; a
// quit that comes while it waits must still settle at once when nothing runs.
TEST_F(AgentChannelTest, AShutdownWhileTheGuardsPassWaitsSettlesWithNoChannelOpen)
{
    auto c = start(deps());
    std::atomic<int> scans { 0 };
    auto& table = table_of(*c);
    table.deps.guard_interval = 1ms;
    table.deps.ack_scan = [&](fs::path const&, fs::path const&) -> Result<agent_ack::ScanCounts> {
        ++scans;
        return agent_ack::ScanCounts {};
    };
    spawn_channel_guards(c, runtime_owner->handle());
    // One completed scan shows that the guard is up and looping before the table is taken away
    // from it.
    ASSERT_TRUE(eventually([&] { return scans.load() >= 1; }));
    // The pass queues behind this hold of the table.
    auto held = runtime_owner->handle().block_on(table.lock.lock());
    ASSERT_TRUE(held && *held);
    // Makes the timing certain: shutdown begins only once the pass is really queued for the table.
    ASSERT_TRUE(eventually([&] { return table.lock.waiting() >= 1; }));

    // Runs while this thread still holds the table. If settling waited for the queued pass,
    // neither could go on and the call would not return.
    auto settled = runtime_owner->handle().block_on(c->settle_capture_for_shutdown());
    ASSERT_TRUE(settled && *settled);
    auto const& outcome = **settled;
    EXPECT_TRUE(outcome) << outcome.error().to_string();

    (**held).unlock();
    // Once the table is released the pass can finish and the guard sees the shutdown. It must be
    // done before `scans`, which its hook refers to, goes out of scope.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(table.guard_mutex);
        return table.guard && table.guard->is_finished();
    }));
}

TEST_F(AgentChannelTest, RosterReadsTheControllersHomeClockAndTable)
{
    bind({ 2, 4 });
    start(deps());
    // Only digit 4 is opened, so the roster has to show an open row beside one that is bound but
    // closed.
    ASSERT_TRUE(toggle(4));
    auto rows = runtime_owner->handle().block_on(channel_roster_states(controller));
    ASSERT_TRUE(rows && *rows);
    std::vector<std::string> listed;
    for (auto const& row : **rows)
        listed.push_back(row.channel + (row.open ? "+" : "-"));
    // Digit 0 is listed although the binding does not name it, and the rows come in digit order.
    // "+" marks an open channel.
    EXPECT_EQ(listed, (std::vector<std::string> { "0-", "2-", "4+" }));
    // The leases are live on the controller's clock only, not on the wall clock.
    auto const& open = (**rows)[2];
    // Compared for equality and not for nearness: the opening time is read from the controller's
    // clock, which gives the same instant here as during the toggle.
    EXPECT_EQ(open.opened_at, controller->now());
    EXPECT_EQ(open.follower_alive, true);
    // Row 1 is digit 2, which was never opened: whether its follower is alive depends on the lease
    // and not on an open channel.
    EXPECT_EQ((**rows)[1].follower_alive, true);
}

} // namespace
} // namespace palavo::agent_channel
