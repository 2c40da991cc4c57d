/*
 * Decides whether a take may start, swaps in new settings snapshots, and runs the guided
 * calibration that measures the capture device and stores a profile. Settings refreshes and
 * calibration both run under `start_lock`, and both change the current snapshot through the same
 * install step. A refresh that meets a running take only leaves `settings_refresh_pending` set,
 * and a later call made while idle picks it up. Calibration takes `start_lock` first and the
 * recorder second, then moves its blocking part to a worker while the coroutine keeps both.
 */
#include <palavo/controller/recording_controller.h>

#include <palavo/base/log.h>
#include <palavo/calibration/calibration_file.h>
#include <palavo/energy/capture_level.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace palavo::controller {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "palavo::controller";
constexpr std::string_view calibration_cancelled = "calibration_cancelled: the application is shutting down";

} // namespace

// ---- Admission ----

AdmissionResult RecordingController::evaluate_live_admission(config::RuntimeSettingsSnapshot const& snapshot)
{
    // The free function wants shared ownership, so the caller's snapshot is copied. This variant
    // runs the probe on the calling thread.
    auto shared = std::make_shared<config::RuntimeSettingsSnapshot const>(snapshot);
    return controller::evaluate_live_admission(shared, m_deps.admission);
}

asio::awaitable<AdmissionResult> RecordingController::admission_readiness()
{
    auto snapshot = runtime_settings_arc();
    auto deps = m_deps.admission;
    // The probe may block, so it runs on a worker. Snapshot and dependencies are captured by
    // value, which leaves the job independent of this controller. A refused spawn, a throwing
    // probe and a failed join all reach the caller as the same blocker kind, told apart by their
    // message.
    auto job = runtime().spawn_blocking([snapshot, deps]() -> AdmissionResult {
        // A probe that throws must not end the process: it is a device problem.
        try {
            return controller::evaluate_live_admission(snapshot, deps);
        } catch (std::exception const& error) {
            return std::unexpected(AdmissionBlocker::capture_device_unavailable(fmt::format("admission probe panicked: {}", error.what())));
        } catch (...) {
            return std::unexpected(AdmissionBlocker::capture_device_unavailable("admission probe panicked: unknown exception"));
        }
    });
    if (!job)
        co_return std::unexpected(AdmissionBlocker::capture_device_unavailable(fmt::format("admission probe panicked: {}", job.error().message)));
    auto answer = co_await job->join();
    if (!answer)
        co_return std::unexpected(AdmissionBlocker::capture_device_unavailable(fmt::format("admission probe panicked: {}", answer.error().text)));
    co_return std::move(*answer);
}

// ---- Settings generations ----

void RecordingController::install_runtime_settings_generation(SnapshotHandle snapshot)
{
    // Set before the selection, so the new settings are in force even when the selection below
    // fails.
    runtime_settings.set(snapshot);
    auto selected = m_deps.select_consultation(snapshot);
    if (!selected) {
        log::warn(log_target, "Vez selection after settings change requires attention: {}", selected.error());
        return;
    }
    // Success with an empty value means there is nothing to prepare.
    if (!*selected)
        return;
    // The preparation runs in the background and never delays the install.
    auto job = runtime().spawn_blocking([prepare = std::move(**selected)] {
        if (auto prepared = prepare(); !prepared)
            log::warn(log_target, "Vez preparation after settings change requires attention: {}", prepared.error());
    });
    // Nobody awaits this task; a failed preparation shows up only in the log.
    if (job)
        job->detach();
}

// The caller must hold `start_lock`. Does nothing when no refresh is pending.
Result<void> RecordingController::refresh_pending_runtime_settings_locked()
{
    if (!settings_refresh_pending.load())
        return {};
    auto loaded = m_deps.load_snapshot();
    if (!loaded)
        return err(std::move(loaded.error()).context("pending_settings_snapshot_refresh_failed"));
    install_runtime_settings_generation(std::move(*loaded));
    // Cleared only after the install. A failed load returns earlier, leaving the flag set and the
    // old snapshot in use, so the next call tries again.
    settings_refresh_pending.store(false);
    return {};
}

asio::awaitable<void> RecordingController::refresh_runtime_settings_from_disk()
{
    auto start = co_await start_lock.lock();
    // Raised before the idle check, so a refresh deferred by a take is remembered rather than
    // lost.
    settings_refresh_pending.store(true);
    bool const hold_running = pending_hold_start.with([](std::optional<runtime::Task<void>>& task) {
        // A finished task still sits in the slot; it is cleared here so that it does not count as
        // a running start.
        if (task && task->is_finished())
            task.reset();
        return task.has_value();
    });
    if (hold_running || state.get() != State::IDLE) {
        log::info(log_target, "settings refresh deferred: active take keeps its immutable snapshot generation");
        co_return;
    }
    if (auto refreshed = refresh_pending_runtime_settings_locked(); !refreshed)
        log::warn(log_target, "settings refresh pending: runtime snapshot refused: {}", refreshed.error());
}

asio::awaitable<SnapshotHandle> RecordingController::formatter_revision_settings(std::optional<config::FormattingPolicy> level)
{
    // A cheap test first, so the lock is taken only when there is work; the flag is tested again
    // under the lock. The result is dropped on purpose: if the load fails, the revision goes on
    // with the current snapshot.
    if (settings_refresh_pending.load() && state.get() == State::IDLE) {
        auto start = co_await start_lock.lock();
        (void)refresh_pending_runtime_settings_locked();
    }
    auto snapshot = runtime_settings_arc();
    // The requested level goes into a new snapshot for this caller alone; the installed one does
    // not change.
    if (level)
        co_return std::make_shared<config::RuntimeSettingsSnapshot const>(snapshot->with_formatting_level(*level));
    co_return snapshot;
}

// ---- Guided energy calibration ----

asio::awaitable<CalibrationOutcome> RecordingController::capture_energy_calibration(std::uint32_t seconds)
{
    // Requests outside the range are moved to its nearest end: 0 becomes 4 seconds, 60 becomes 30.
    auto const length = std::chrono::seconds(std::clamp<std::uint32_t>(seconds, 4, 30));
    // Every failure is also shown as a failed calibration status.
    auto failed = [&](std::string message, std::optional<calibration::EnergyCalibrationRefusal> refusal = std::nullopt) {
        // The broadcast has to come first, because the next line moves the message away.
        broadcast_presentation_status(presentation::PresentationStatusProjection::calibration_failed(message, m_deps.clock()));
        return std::unexpected(CalibrationError { std::move(message), std::move(refusal) });
    };
    if (auto refused = m_deps.refuse_exclusive_while_agent_channel_open("energy calibration"); !refused)
        co_return failed(refused.error().to_string());

    // Held until the coroutine ends, so a settings refresh waits for the calibration. The state is
    // read only once the lock is held.
    auto start = co_await start_lock.lock();
    if (auto current = state.get(); current != State::IDLE)
        co_return failed(fmt::format("calibration_busy: cannot calibrate while state={}", display_name(current)));

    auto access = co_await lock_recorder();
    auto recorder = recorder_from_guard(access, "Calibration");
    if (!recorder)
        co_return failed(recorder.error().to_string());
    if (auto ready = ensure_recorder_ready_for_start(**recorder, "Calibration preflight"); !ready)
        co_return failed(ready.error().to_string());

    // The raw pointer stays usable in the worker because `access` lives in this frame until the
    // job has been joined. The job's own shared pointer keeps the controller alive.
    auto* target = *recorder;
    auto job = runtime().spawn_blocking([self = shared_from_this(), target, length] { return self->calibrate_locked(*target, length); });
    if (!job)
        co_return failed(job.error().message);
    auto outcome = co_await job->join();
    // There are two layers of failure: the job itself may not have completed, or it completed and
    // returned a calibration error, whose refusal is passed on.
    if (!outcome)
        co_return failed(outcome.error().text);
    if (!*outcome)
        co_return failed(std::move(outcome->error().message), std::move(outcome->error().refusal));

    // The next take is admitted with the new profile.
    auto loaded = m_deps.load_snapshot();
    // By now the profile is already stored. A failed reload still reports the calibration as
    // failed and leaves the earlier snapshot installed.
    if (!loaded)
        co_return failed(std::move(loaded.error()).context("calibration_snapshot_refresh_failed").to_string());
    install_runtime_settings_generation(std::move(*loaded));

    // Refers into `outcome`, so it must not be used after the move in the return.
    auto const& report = **outcome;
    broadcast_presentation_status(presentation::PresentationStatusProjection::calibration_succeeded(report.profile,
        fmt::format("{} at {} Hz is ready for recording (profile {}).", report.device, report.rate, report.profile), m_deps.clock()));
    co_return std::move(*outcome);
}

// Blocks for the whole capture, so it belongs on a worker, with the caller holding the start and
// recorder locks throughout.
CalibrationOutcome RecordingController::calibrate_locked(streaming::StreamingRecorder& recorder, std::chrono::seconds length)
{
    log::info(log_target, "acoustic calibration capture starting duration_secs={}", length.count());
    struct Shared {
        std::mutex mutex;
        energy::CaptureLevelAccumulator accumulator;
    };
    // The device callback shares ownership, so the accumulator lives as long as either side still
    // uses it.
    auto shared = std::make_shared<Shared>();
    auto const shutdown = shutdown_requested.get_token();
    // Checked before the device is touched, so there is nothing to undo here.
    if (shutdown.stop_requested())
        return std::unexpected(CalibrationError { std::string(calibration_cancelled), std::nullopt });
    auto& device = recorder.recorder();
    device.set_callback([shared](std::span<float const> mono) {
        std::lock_guard lock(shared->mutex);
        shared->accumulator.push_samples(mono);
    });
    if (auto started = device.start(); !started) {
        device.set_callback(nullptr);
        clear_recorder_callbacks(recorder);
        return std::unexpected(CalibrationError { started.error().to_string(), std::nullopt });
    }

    // Returns false when the stop token ends the wait early.
    bool const whole = m_deps.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(length), shutdown);

    // Stopping and clearing the callbacks come before the check of `whole`, so a cancelled capture
    // also releases the device and removes its file.
    auto stopped = device.stop();
    device.set_callback(nullptr);
    clear_recorder_callbacks(recorder);
    if (stopped && *stopped) {
        std::error_code ec;
        // `remove` returns false without an error when the file is already gone; only a real error
        // is logged.
        if (!std::filesystem::remove(**stopped, ec) && ec)
            log::warn(log_target, "calibration temp WAV could not be removed path={} error={}", (*stopped)->string(), ec.message());
    }
    // A capture cut short by the shutdown measured too little to judge the device.
    if (!whole) {
        log::info(log_target, "acoustic calibration capture cut short by shutdown");
        return std::unexpected(CalibrationError { std::string(calibration_cancelled), std::nullopt });
    }

    energy::CaptureLevelReceipt receipt;
    {
        std::lock_guard lock(shared->mutex);
        auto meta = energy::CapturePathMeta::from_open_path(device.native_rate(), device.last_native_channels(), device.last_input_device());
        receipt = shared->accumulator.finalize(meta);
    }
    receipt.log();

    // A clock set before the epoch gives 0; casting the negative value would give a huge time.
    auto const now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_ms(m_deps.clock())));
    auto profile = calibration::EnergyCalibrationProfile::derive(receipt, now_ms, calibration::guided_capture_source);
    // The refusal travels twice: as text for display and as a typed value the caller can inspect.
    if (!profile)
        return std::unexpected(CalibrationError { calibration::GuidedCalibrationRefused { profile.error() }.display(), profile.error() });

    auto stored = calibration::EnergyCalibrationArtifact::record_profile(calibration::energy_calibration_path(), *profile, now_ms);
    if (!stored)
        return std::unexpected(CalibrationError { fmt::format("calibration_store_failed: {}", stored.error().display()), std::nullopt });
    log::info(log_target, "acoustic calibration profile stored device={} version={} existence_threshold_dbfs={} path={}",
        profile->capture_path.device_name, profile->version, profile->floors.existence_threshold_dbfs,
        calibration::energy_calibration_path().string());

    return CalibrationReport { profile->capture_path.device_name, profile->capture_path.sample_rate, profile->version };
}

} // namespace palavo::controller
