/*
 * Runs a guided energy calibration and answers whether a capture would be admitted right now,
 * turning controller results into bridge records. Calibration goes through the shared controller,
 * then fills its report from that controller's settings snapshot. The readiness query uses a
 * controller only if one exists; otherwise it loads a snapshot itself and probes on a blocking
 * thread. Both ways end in a snapshot and a verdict, which project_admission_readiness merges into
 * one record.
 */
#include "capture/readiness.h"

#include <algorithm>

#include <fmt/format.h>

#include <palavo/base/utf8.h>
#include <palavo/calibration/calibration_file.h>
#include <palavo/config_snapshot/runtime_snapshot.h>
#include <palavo/os/desktop.h>
#include <palavo/os/tray_status.h>

#include "hotkeys/slots.h"

namespace palavo::bridge::capture {

namespace {

// Bytes that are not valid UTF-8 are replaced, so the text is for showing and may no longer name
// the file.
std::string display_path(std::filesystem::path const& path) { return utf8_lossy(path.native()); }

// The report of the profile just stored for the device.
PlEnergyCalibrationReport report_of(controller::CalibrationReport const& stored, config::RuntimeSettingsSnapshot const& snapshot)
{
    PlEnergyCalibrationReport report {
        .device_name = stored.device,
        .sample_rate = stored.rate,
        .version = stored.profile,
        .path = display_path(calibration::energy_calibration_path()),
    };
    auto const& artifact = snapshot.energy_calibration.artifact();
    if (!artifact)
        return report;
    // Matched by version alone. With no artifact or no matching profile the report carries
    // identity and path only, and its measurements keep their defaults.
    auto profile = std::ranges::find_if(artifact->profiles, [&](auto const& p) { return p.version == stored.profile; });
    if (profile == artifact->profiles.end())
        return report;
    // The lower bound of 1 keeps a stored rate of 0 from dividing by zero. 480000 samples at 48000
    // give 10 seconds.
    auto const rate = std::max<std::uint32_t>(profile->capture_path.sample_rate, 1);
    report.measured_seconds = static_cast<float>(static_cast<double>(profile->measurement.sample_count) / rate);
    report.active_speech_median_dbfs = profile->measurement.active_speech_median_dbfs;
    report.noise_floor_dbfs = profile->measurement.noise_floor_dbfs;
    report.peak_dbfs = profile->measurement.peak_dbfs;
    report.existence_threshold_dbfs = profile->floors.existence_threshold_dbfs;
    return report;
}

} // namespace

boost::asio::awaitable<PlResult<PlEnergyCalibrationReport>> calibrate_energy(std::uint32_t seconds)
{
    auto runtime = runtime::current();
    if (!runtime)
        co_return std::unexpected(PlError::recording("no asynchronous runtime"));
    auto controller = ensure_controller(*shared_controller(), *runtime);
    auto outcome = co_await controller->capture_energy_calibration(seconds);
    if (!outcome) {
        // A typed refusal keeps its own mapping; other failures become a recording error with just
        // the message.
        if (outcome.error().refusal)
            co_return std::unexpected(from_calibration_refusal(*outcome.error().refusal));
        co_return std::unexpected(PlError::recording(outcome.error().message));
    }
    // The snapshot is fetched after the capture has finished, as one taken before could lack the
    // new profile and leave the measurements unset.
    co_return report_of(*outcome, *controller->runtime_settings_arc());
}

PlAdmissionReadiness project_admission_readiness(config::RuntimeSettingsSnapshot const& snapshot, controller::AdmissionResult const& verdict)
{
    auto view = controller::calibration_status_view(snapshot);
    PlAdmissionReadiness out {
        .calibration_version = view.digest,
        .calibration_status = view.label,
        .calibration_path = display_path(view.path.value_or(calibration::energy_calibration_path())),
        .calibrated_devices = view.devices,
        .seal_lane_armed = snapshot.seal_lane_armed,
        .seal_lane_setting_armed = snapshot.seal_lane_setting_armed(),
        .seal_lane_source = snapshot.seal_lane_source() ? "env_override" : "settings",
        .seal_lane_env = "PALAVO_SILERO_FUSION",
    };
    // Device name and sample rate are filled on a grant only; a refusal gives a code and message
    // instead. The calibration and seal lane fields above are set either way.
    if (verdict) {
        out.ready = true;
        out.code = "admission_granted";
        out.device_name = verdict->capture_path.device_name;
        out.sample_rate = verdict->capture_path.sample_rate;
    } else {
        out.code = std::string(verdict.error().code());
        out.message = verdict.error().message();
    }
    return out;
}

boost::asio::awaitable<PlResult<PlAdmissionReadiness>> admission_readiness()
{
    // Never builds a controller for a read: without one, a fresh snapshot.
    auto controller = current_controller();
    controller::SnapshotRef snapshot;
    // A default-made verdict holds a value and would read as granted, so each path below must
    // assign it before it is used.
    controller::AdmissionResult verdict;
    if (controller) {
        snapshot = controller->runtime_settings_arc();
        verdict = co_await controller->admission_readiness();
    } else {
        snapshot = config::load_runtime_snapshot_without_keychain();
        auto runtime = runtime::current();
        if (!runtime)
            co_return std::unexpected(PlError::recording("no asynchronous runtime"));
        auto deps = controller::AdmissionDeps::defaults(os::shared_desktop());
        // Snapshot and deps are captured by copy because the job runs on another thread. A thrown
        // standard exception becomes a blocker inside the job.
        auto job = runtime->spawn_blocking([snapshot, deps]() -> controller::AdmissionResult {
            try {
                return controller::evaluate_live_admission(snapshot, deps);
            } catch (std::exception const& error) {
                return std::unexpected(
                    controller::AdmissionBlocker::capture_device_unavailable(fmt::format("admission probe panicked: {}", error.what())));
            }
        });
        // A job that cannot start or be joined also becomes a blocker, so the caller gets a record
        // with a code, not a PlError.
        if (!job) {
            verdict = std::unexpected(
                controller::AdmissionBlocker::capture_device_unavailable(fmt::format("admission probe panicked: {}", job.error().message)));
        } else if (auto joined = co_await job->join(); !joined) {
            verdict = std::unexpected(
                controller::AdmissionBlocker::capture_device_unavailable(fmt::format("admission probe panicked: {}", joined.error().text)));
        } else {
            verdict = std::move(*joined);
        }
    }
    // Keeps the tray honest while idle; a live take owns the tray.
    if (!controller || controller->current_state() == State::IDLE)
        os::update_tray_status(verdict ? os::TrayStatus::Idle : os::TrayStatus::Error);
    co_return project_admission_readiness(*snapshot, verdict);
}

} // namespace palavo::bridge::capture
