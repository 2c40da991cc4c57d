// The capture surface on the real controller, the virtual microphone and the
// fake desktop: starts and stops through the shared slot, calibration,
// admission readiness and the audio input snapshot.
#include <gtest/gtest.h>

#include <thread>

#include <palavo/audio/wav.h>
#include <palavo/calibration/calibration_file.h>
#include <palavo/os/tray_status.h>

#include "capture/audio_input.h"
#include "capture/capture_ops.h"
#include "capture/readiness.h"
#include "hotkeys/hotkey_harness.h"

namespace palavo::bridge::capture {
namespace {

using namespace std::chrono_literals;
using palavo::testing::ScopedEnv;

// Records the presentation statuses ("kind|message") next to the lifecycle.
class StatusListener final : public TranscriptionListener, public bridge::testing::CallLog {
public:
    // Only preparing, started, stopped and the presentation statuses are logged. The other
    // overrides are empty, so audio levels and projections cannot crowd the log that the tests
    // count and search.
    void on_recording_preparing() override { add("preparing"); }
    void on_recording_started() override { add("started"); }
    void on_recording_stopped() override { add("stopped"); }
    void on_recording_finalising() override { }
    void on_transcript_projection(PlTranscriptProjectionEvent const&) override { }
    void on_presentation_status(PlPresentationStatusEvent const& event) override { add(event.kind + "|" + event.message); }
    void on_compact_projection(PlCompactProjection const&) override { }
    void on_session_finalised(std::string const&, PlLayerSummary const&) override { }
    void on_vad_active(bool) override { }
    void on_audio_level(float) override { }
    void on_no_speech(std::string const&) override { }
    void on_error(std::string const&) override { }
};

// A stop path for takes these tests never transcribe (they have no speech
// model): the microphone closed and the take dropped, whatever its session's
// own stop says about the missing recogniser.
boost::asio::awaitable<Result<controller::CaptureStopOutcome>> discard_take(ControllerPtr controller, std::string capture_id,
    controller::AdmittedSender admitted)
{
    // A value from the gate ends the stop with that outcome. Nothing below runs then: the recorder
    // is not touched and admitted is not sent.
    if (auto gate = controller->capture_gate(capture_id))
        co_return *gate;
    // Held until the coroutine ends, so whatever else takes this lock has to wait until the state
    // is IDLE again.
    auto start = co_await controller->start_lock.lock();
    {
        // The braces give the recorder back before the session is finished below.
        auto access = co_await controller->lock_recorder();
        // There may be no recorder, or one that is not recording; only an active one has a take to
        // drop.
        if (access.recorder && access.recorder->recorder().is_active())
            (void)co_await controller->discard_recorder_session(*access.recorder);
        // Also done for an inactive recorder, so no callbacks of this take stay behind on it.
        if (access.recorder)
            controller::RecordingController::clear_recorder_callbacks(*access.recorder);
    }
    // Sent once the microphone is closed, but before the session ends and the state changes.
    admitted.send(true);
    // Takes the id and clears it in one step, so a session is finished at most once.
    if (auto id = controller->session_id.exchange(std::nullopt))
        controller->finish_audio_capture(*id);
    controller->set_state(State::IDLE);
    co_return controller::CaptureStopOutcome::Stopped;
}

// The hotkey harness with the calibration's wait injected: it records what
// was asked for and lets the virtual microphone (played as fast as it can)
// deliver for a moment.
struct CaptureHarness : bridge::testing::HotkeyHarness {
    // A member, so the variable stays set as long as the harness lives.
    ScopedEnv speed { "PALAVO_TEST_MIC_SPEED", "0" };
    std::shared_ptr<StatusListener> statuses = std::make_shared<StatusListener>();
    // Held by shared pointer and copied into the sleep callback, so the vector lives as long as
    // either of them.
    std::shared_ptr<std::vector<std::chrono::milliseconds>> waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    // Stop paths the controller ran (a take without processing behind it:
    // these tests have no speech model).
    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
    // What the agent-channel guard answers (none: no channel is open).
    std::shared_ptr<std::optional<std::string>> open_channel = std::make_shared<std::optional<std::string>>();

    // Registers how the controller is to be built but does not build it. Tests can still change
    // permissions, the environment or open_channel first, and the first operation test checks that
    // no controller exists yet.
    CaptureHarness()
    {
        // Granted by default, because a denied microphone makes a start fail; tests of that case
        // deny it again.
        desktop->set_permission(os::Permission::microphone, os::PermissionStatus::Granted);
        set_controller_deps_factory([this] {
            auto d = bridge::testing::controller_deps(desktop, nullptr, dir.path() / "data");
            d.stop_path = [stops = stops](ControllerPtr controller, std::string capture_id, controller::AdmittedSender admitted) {
                // Counted before the gate is asked, so this is the number of stop paths begun and
                // not of takes dropped.
                ++*stops;
                return discard_take(std::move(controller), std::move(capture_id), std::move(admitted));
            };
            d.refuse_exclusive_while_agent_channel_open = [open = open_channel](std::string_view purpose) -> Result<void> {
                // Reads the optional at call time, so a test can open the channel after the
                // harness is built. The purpose given by the caller becomes part of the error
                // text.
                if (*open)
                    return err("capture admission refused: agent channel is open on {}; digits {}", purpose, **open);
                return {};
            };
            d.sleep = [waits = waits](std::chrono::milliseconds length, std::stop_token) {
                // Notes the length asked for but sleeps one second whatever it was, so a 30 second
                // calibration costs the test one second. The stop token is ignored.
                waits->push_back(length);
                std::this_thread::sleep_for(1s);
                return true;
            };
            return d;
        });
        // The listener slot is shared, so setting it here directs the events to this harness's own
        // log.
        shared_listener()->set(statuses);
    }

    // Runs an operation to its end on the runtime. Both outer layers must hold before the value is
    // taken out; an error of the operation itself stays in T for the test to read.
    template<typename T>
    T call(boost::asio::awaitable<T> body)
    {
        auto done = runtime().block_on(std::move(body));
        EXPECT_TRUE(done.has_value());
        EXPECT_TRUE(done->has_value());
        return std::move(**done);
    }
};

// Takes any result type whose error has display(), so one helper serves operations with different
// values.
std::string surface_error_text(auto const& result) { return result ? std::string("<ok>") : result.error().display(); }

// "Stopped", "Pending", … or the error's text.
std::string stop_text(PlResult<PlConditionalStop> const& result)
{
    // Indexed by the enum's number, so the names have to stay in the order of PlConditionalStop; a
    // new value needs a name here as well.
    constexpr std::string_view names[] = { "Stopped", "ForeignCapture", "NoLiveCapture", "AlreadyStopping", "Pending", "AdmissionUnavailable" };
    return result ? std::string(names[static_cast<int>(*result)]) : result.error().display();
}

TEST(CaptureOperations, QueriesAndStopsNeverBuildTheController)
{
    CaptureHarness h;
    // With no controller each query and stop has a plain answer: not recording, nothing to note, a
    // stop that succeeds, and no live capture for an unknown handle.
    EXPECT_FALSE(h.call(is_recording()));
    EXPECT_FALSE(h.call(note_sleep_wake()));
    EXPECT_TRUE(h.call(stop_recording()));
    EXPECT_EQ(h.call(stop_composer_turn_recording(PlCaptureHandle { "nothing" })), PlConditionalStop::NoLiveCapture);
    // The calls above answered from the empty slot and did not fill it.
    EXPECT_EQ(current_controller(), nullptr);

    // A slot held elsewhere is an answer at once, never a wait.
    h.controller();
    // The test thread keeps the slot's mutex, and the stops below come from a second thread that
    // finds it taken.
    std::unique_lock held(shared_controller()->mutex);
    std::jthread stopper([&] {
        EXPECT_EQ(surface_error_text(h.call(stop_recording())), "Stop admission unavailable: controller slot is occupied");
        EXPECT_EQ(h.call(stop_composer_turn_recording(PlCaptureHandle { "x" })), PlConditionalStop::AdmissionUnavailable);
    });
    // Joined while held still has the mutex, so a stop that waited for the slot would hang here
    // instead of passing.
    stopper.join();
}

TEST(CaptureOperations, AComposerTakeIsStoppedByItsHandleOnce)
{
    CaptureHarness h;
    auto handle = h.call(start_composer_turn_recording());
    ASSERT_TRUE(handle) << surface_error_text(handle);
    EXPECT_FALSE(handle->capture_id.empty());
    EXPECT_TRUE(h.call(is_recording()));
    EXPECT_TRUE(CAPTURE_OWNER.load()) << "a live capture keeps the gate";

    // A second start while it records leaves the gate to the owner.
    auto second = h.call(start_composer_turn_recording());
    // The refused start must not clear the gate on its way out, because the gate belongs to the
    // first take. The next check shows that it is still held.
    EXPECT_EQ(surface_error_text(second), "Another transcription capture already owns the microphone");
    EXPECT_TRUE(CAPTURE_OWNER.load());

    // A second stop with the same handle joins the first: one stop path ran.
    EXPECT_EQ(stop_text(h.call(stop_composer_turn_recording(*handle))), "Stopped");
    EXPECT_EQ(stop_text(h.call(stop_composer_turn_recording(*handle))), "Stopped");
    // Both stops answered "Stopped", yet the injected stop path ran once, so the second answer
    // came from the first stop.
    EXPECT_EQ(h.stops->load(), 1);
    EXPECT_FALSE(h.call(is_recording()));
}

TEST(CaptureOperations, AComposerStartAdmittingNoCaptureWithdrawsItsOverlayAndFreesTheGate)
{
    CaptureHarness h;
    // Denied after the harness granted it, so the start gets as far as showing its overlay and
    // then fails.
    h.desktop->set_permission(os::Permission::microphone, os::PermissionStatus::Denied);
    auto handle = h.call(start_composer_turn_recording());
    EXPECT_FALSE(handle);
    // State, gate and pending flag all have to be back at rest. A gate left held would make every
    // later start fail as in the test above.
    EXPECT_EQ(h.controller()->current_state(), State::IDLE);
    EXPECT_FALSE(CAPTURE_OWNER.load());
    EXPECT_FALSE(PREPARING_PENDING.load());
    // One preparing and one stopped: the overlay that was shown is taken down exactly once.
    EXPECT_EQ(h.statuses->count("preparing"), 1u);
    EXPECT_EQ(h.statuses->count("stopped"), 1u) << "the preparing overlay is withdrawn";
}

TEST(CaptureOperations, PrewarmReportsAnUnusableModel)
{
    CaptureHarness h;
    auto model = h.dir.path() / "broken.bin";
    // The file exists but holds plain text, so the failure comes from its content and not from a
    // missing path.
    palavo::testing::write_file(model, "not a model");
    ScopedEnv path("PALAVO_MODEL_PATH", model.string());
    ScopedEnv engine("PALAVO_STT_ENGINE", "whisper");
    auto warmed = h.call(prewarm_recording());
    ASSERT_FALSE(warmed);
    // Only the prefix is fixed; the rest is the engine's own message.
    EXPECT_TRUE(surface_error_text(warmed).starts_with("STT prewarm failed: ")) << surface_error_text(warmed);
}

struct SilentMic : CaptureHarness {
    // The path is set before the file exists. That works because the base has already made the
    // folder and the microphone is opened only later, when a test calls for it.
    ScopedEnv silent_mic { "PALAVO_TEST_MIC_WAV", (dir.path() / "silence.wav").string() };
    SilentMic()
    {
        // Two seconds at 16000 samples a second, 32000 zero samples.
        std::vector<std::int16_t> zeros(16000 * 2, 0);
        EXPECT_TRUE(audio::write_wav_i16(dir.path() / "silence.wav", zeros, 16000));
    }
};

TEST(Calibration, DigitalSilenceIsRefusedAndStoresNothing)
{
    SilentMic h;
    auto artifact = calibration::energy_calibration_path();
    auto calibrated = h.call(calibrate_energy(0));
    ASSERT_FALSE(calibrated);
    // The refusal is a variant inside a variant. get_if gives null for another kind, so each layer
    // is asserted before it is read.
    auto const* refused = std::get_if<PlError::CalibrationRefused>(&calibrated.error().value);
    ASSERT_NE(refused, nullptr) << calibrated.error().display();
    auto const* silence = std::get_if<PlCalibrationRefusal::DigitalSilence>(&refused->refusal.value);
    ASSERT_NE(silence, nullptr);
    EXPECT_EQ(silence->device_name, "Test Mic");
    // More than zero samples shows that audio did arrive and was silent, which is different from a
    // microphone that delivered nothing.
    EXPECT_GT(silence->samples, 0u);
    EXPECT_FALSE(std::filesystem::exists(artifact));
    // The request for 0 seconds became a wait of 4.
    EXPECT_EQ(*h.waits, (std::vector<std::chrono::milliseconds> { 4s }));
    // The status travels through the forwarder, at its own moment.
    auto shown = [&] {
        // Matches the kind only, because the message after the bar is not fixed here.
        return std::ranges::any_of(h.statuses->calls(), [](auto const& c) { return c.starts_with("calibration_failed|"); });
    };
    // Looks again every 10 milliseconds for at most 60 seconds and stops as soon as the status is
    // there.
    for (auto until = std::chrono::steady_clock::now() + 60s; !shown() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(shown())
        << "a failed calibration is shown";
    // The recorder lock has to be free again as well as the recorder inactive, so the refusal left
    // nothing open.
    EXPECT_FALSE(h.controller()->try_lock_recorder()->recorder->recorder().is_active());
}

TEST(Calibration, SpeechStoresAProfileAndLongRequestsAreClamped)
{
    CaptureHarness h;
    auto calibrated = h.call(calibrate_energy(120));
    ASSERT_TRUE(calibrated) << surface_error_text(calibrated);
    // The 120 seconds asked for were cut to 30.
    EXPECT_EQ(*h.waits, (std::vector<std::chrono::milliseconds> { 30s }));
    EXPECT_EQ(calibrated->device_name, "Test Mic");
    EXPECT_GT(calibrated->measured_seconds, 0.0f);
    EXPECT_EQ(calibrated->path, calibration::energy_calibration_path().string());
    EXPECT_TRUE(std::filesystem::exists(calibrated->path));
    // Built from the returned profile, so the status shown and the result given to the caller have
    // to agree on rate and version.
    auto summary = fmt::format("calibration_succeeded|Test Mic at {} Hz is ready for recording (profile {}).", calibrated->sample_rate,
        calibrated->version);
    EXPECT_TRUE(h.statuses->wait_for(summary)) << fmt::format("{}", fmt::join(h.statuses->calls(), "\n"));

    // The next readiness uses the live controller's new generation.
    auto ready = h.call(admission_readiness());
    ASSERT_TRUE(ready);
    // The same query reports "missing" when nothing has been calibrated.
    EXPECT_EQ(ready->calibration_status, "sealed");
    EXPECT_EQ(ready->calibrated_devices, std::vector<std::string> { "Test Mic" });
}

TEST(Calibration, ABusyControllerIsRefusedAndItsRecorderLeftAlone)
{
    CaptureHarness h;
    // A live take makes the controller busy before the calibration is asked for.
    auto handle = h.call(start_composer_turn_recording());
    ASSERT_TRUE(handle) << surface_error_text(handle);
    auto calibrated = h.call(calibrate_energy(5));
    EXPECT_TRUE(surface_error_text(calibrated).starts_with("calibration_busy: cannot calibrate while state=")) << surface_error_text(calibrated);
    // Refused before the measuring wait began, so the running take was not disturbed.
    EXPECT_TRUE(h.waits->empty());
    EXPECT_TRUE(h.call(is_recording())) << "the take goes on";
    // The handle from before the refusal still stops the take.
    EXPECT_EQ(stop_text(h.call(stop_composer_turn_recording(*handle))), "Stopped");
}

TEST(Calibration, AnOpenAgentChannelKeepsTheMicrophone)
{
    CaptureHarness h;
    *h.open_channel = "3";
    auto calibrated = h.call(calibrate_energy(5));
    EXPECT_TRUE(surface_error_text(calibrated).starts_with("capture admission refused: agent channel is open on energy calibration; digits 3"))
        << surface_error_text(calibrated);
    // The guard answers before any measuring starts.
    EXPECT_TRUE(h.waits->empty());
}

TEST(Readiness, WithoutControllerOrCalibrationTheBlockerIsReportedAndTheTrayShowsIt)
{
    CaptureHarness h;
    // The seal ledger needs a calibration.
    palavo::testing::write_file(h.dir.path() / "data" / "settings.json", R"({"seal_ledger_enabled":true})");
    // Set to Idle first, so the Error found below must come from the readiness query.
    os::update_tray_status(os::TrayStatus::Idle);
    auto ready = h.call(admission_readiness());
    ASSERT_TRUE(ready) << surface_error_text(ready);
    EXPECT_FALSE(ready->ready);
    EXPECT_EQ(ready->code, "admission_calibration_missing");
    // Checks the separator alone and leaves the wording on both sides open.
    EXPECT_NE(ready->message.find(" \u2014 "), std::string::npos) << ready->message;
    EXPECT_EQ(ready->device_name, std::nullopt);
    EXPECT_EQ(ready->calibration_status, "missing");
    EXPECT_EQ(ready->seal_lane_source, "settings");
    EXPECT_EQ(ready->seal_lane_env, "PALAVO_SILERO_FUSION");
    EXPECT_EQ(os::current_tray_status(), os::TrayStatus::Error);
    // Asking for readiness does not build a controller, just as the queries and stops above do
    // not.
    EXPECT_EQ(current_controller(), nullptr);

    h.desktop->set_permission(os::Permission::microphone, os::PermissionStatus::Denied);
    // Now both the permission and the calibration are missing, and the code names the permission,
    // so that blocker comes first.
    EXPECT_EQ(h.call(admission_readiness())->code, "admission_microphone_permission_unavailable");
}

TEST(Readiness, TheOverrideVariableDecidesTheSealLaneButTheSavedValueIsShown)
{
    CaptureHarness h;
    // The variable turns the lane off while the settings say nothing, so the two armed flags have
    // to differ: the effective one is false, the saved one true.
    ScopedEnv fusion("PALAVO_SILERO_FUSION", "0");
    auto ready = h.call(admission_readiness());
    ASSERT_TRUE(ready) << surface_error_text(ready);
    EXPECT_EQ(ready->seal_lane_source, "env_override");
    EXPECT_FALSE(ready->seal_lane_armed);
    EXPECT_TRUE(ready->seal_lane_setting_armed) << "unset in the settings counts as armed";
}

// An audio host with named input devices (the virtual host has one).
class NamedDevicesHost final : public audio_devices::AudioHost {
public:
    // The default is given apart from the list and need not be in it; one case below uses that.
    NamedDevicesHost(std::vector<std::string> names, std::optional<std::string> default_name)
        : m_names(std::move(names))
        , m_default(std::move(default_name))
    {
    }
    // Null when no default name was given, meaning the machine has no default input.
    std::shared_ptr<audio_devices::InputDevice> default_input_device() override { return m_default ? device(*m_default) : nullptr; }
    Result<std::vector<std::shared_ptr<audio_devices::InputDevice>>> input_devices() override
    {
        std::vector<std::shared_ptr<audio_devices::InputDevice>> out;
        // Keeps the order and the duplicates, so sorting and merging are left to the snapshot
        // under test.
        for (auto const& name : m_names)
            out.push_back(device(name));
        return out;
    }
    std::shared_ptr<audio_devices::OutputDevice> default_output_device() override { return nullptr; }

private:
    class Named final : public audio_devices::InputDevice {
    public:
        explicit Named(std::string name)
            : m_name(std::move(name))
        {
        }
        Result<std::string> description() const override { return m_name; }
        Result<audio_devices::StreamConfig> default_input_config() const override { return audio_devices::StreamConfig { 48000, 1 }; }
        Result<std::unique_ptr<audio_devices::AudioStream>> build_input_stream(audio_devices::StreamConfig const&,
            audio_devices::InputDataCallback, audio_devices::StreamErrorCallback) override
        {
            // No stream can be opened, so a snapshot has to work from names and configurations
            // alone.
            return err("no streams here");
        }

    private:
        std::string m_name;
    };
    // Makes a new object on each call, so the default device and its entry in the list can be
    // matched by name but not by pointer.
    static std::shared_ptr<audio_devices::InputDevice> device(std::string const& name) { return std::make_shared<Named>(name); }
    std::vector<std::string> m_names;
    std::optional<std::string> m_default;
};

TEST(AudioInput, SnapshotMatchesDevicesAsTheRecorderDoes)
{
    // Two names that differ only in case and one name twice, to separate the matching of a choice
    // from the merging of the list.
    NamedDevicesHost host({ "USB Mic", "usb mic", "Built-in", "Built-in" }, "Built-in");
    using O = std::optional<std::string>;
    // The saved name, the preference in use and what the snapshot should say. "usb" finds "USB
    // Mic", so part of a name in another case is enough. With "usb" saved but "Built" in use, the
    // runtime device is "Built-in" and the two do not match. "Headset" is not there, so the
    // default is used and reported as a fallback. A blank name counts as no choice, which is not a
    // fallback.
    struct Case {
        O saved;
        O preference;
        O runtime;
        bool available;
        bool fallback;
        bool matches;
    } const cases[] = {
        { "usb", "usb", "USB Mic", true, false, true },
        { "usb", "Built", "Built-in", true, false, false },
        { "Headset", "Headset", "Built-in", false, true, true },
        { "  ", std::nullopt, "Built-in", true, false, true },
        { std::nullopt, std::nullopt, "Built-in", true, false, true },
    };
    for (auto const& c : cases) {
        auto snapshot = audio_input_snapshot_on(host, c.saved, c.preference);
        ASSERT_TRUE(snapshot);
        // The second "Built-in" is merged, while "USB Mic" and "usb mic" stay apart. The order is
        // by character code, so capitals come before small letters.
        EXPECT_EQ(snapshot->devices, (std::vector<std::string> { "Built-in", "USB Mic", "usb mic" }));
        // The saved name comes back as it was stored, even when it is blank or matches no device.
        EXPECT_EQ(snapshot->configured_device, c.saved);
        EXPECT_EQ(snapshot->runtime_device, c.runtime) << c.saved.value_or("-");
        EXPECT_EQ(snapshot->configured_device_available, c.available) << c.saved.value_or("-");
        EXPECT_EQ(snapshot->fallback_to_default, c.fallback) << c.saved.value_or("-");
        EXPECT_EQ(snapshot->runtime_configuration_matches, c.matches) << c.saved.value_or("-");
    }
    // The default device is listed even when the enumeration misses it.
    NamedDevicesHost missing({ "USB Mic" }, "Internal");
    // "Internal" is missing from the enumeration but is added as the default and sorted in with
    // the rest.
    EXPECT_EQ(audio_input_snapshot_on(missing, std::nullopt, std::nullopt)->devices, (std::vector<std::string> { "Internal", "USB Mic" }));
}

TEST(AudioInput, PermissionAnswersTheStoredStatus)
{
    CaptureHarness h;
    EXPECT_TRUE(mic_permission_granted());
    // With the status already decided, the request gives the stored answer, granted or denied, and
    // the desktop records no prompt.
    EXPECT_TRUE(request_mic_permission());
    h.desktop->set_permission(os::Permission::microphone, os::PermissionStatus::Denied);
    EXPECT_FALSE(mic_permission_granted());
    EXPECT_FALSE(request_mic_permission());
    EXPECT_TRUE(h.desktop->permission_requests().empty()) << "a decided status asks nobody";
}

} // namespace
} // namespace palavo::bridge::capture
