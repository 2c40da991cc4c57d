/*
 * Decides whether a take may start and, if not, gives the first blocker found with a stable code,
 * an explanation and a suggested action. The live path asks for the microphone permission, probes
 * the capture device and the seal lane, reads the clock, and hands these facts to a function that
 * decides from its arguments and the settings snapshot. A grant carries the capture path, plus the
 * sealed calibration when the seal ledger is on. The probes come in through a set of callbacks, so
 * a caller can replace them without touching the decision.
 */
#include <palavo/controller/admission.h>

#include <palavo/audio_devices/device.h>
#include <palavo/base/enum_names.h>
#include <palavo/streaming/snapshot_take_settings.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <type_traits>
#include <variant>

namespace palavo::controller {

namespace {

constexpr std::string_view measure_action = "Run Calibrate microphone in Settings › Audio (about 10 seconds of normal speech).";
constexpr std::string_view rerun_action = "Re-run Calibrate microphone in Settings › Audio; the stored measurement cannot be used.";

// In the order of the blocker kinds' values.
constexpr std::string_view blocker_codes[] = { "admission_microphone_permission_unavailable",
    "admission_capture_device_unavailable", "admission_calibration_missing", "admission_calibration_refused",
    "admission_calibration_no_profile", "admission_calibration_unusable", "admission_seal_lane_disarmed",
    "admission_seal_vad_unavailable" };
// Ties the table's length to the last kind: 8 codes need that kind to have the value 7. Only the
// count is checked, so swapping two codes would still compile and give both kinds the wrong code.
// A kind added after the last one needs this line changed too.
static_assert(std::size(blocker_codes) == std::size_t(AdmissionBlocker::Kind::SealVadUnavailable) + 1);

// Sets just the fields shared by most blockers. The seal lane source and the list of measured
// devices keep their defaults unless the caller fills them in afterwards.
AdmissionBlocker make(AdmissionBlocker::Kind kind, std::string subject = {}, std::string reason = {})
{
    AdmissionBlocker blocker;
    blocker.kind = kind;
    blocker.subject = std::move(subject);
    blocker.reason = std::move(reason);
    return blocker;
}

} // namespace

AdmissionBlocker AdmissionBlocker::microphone_permission_unavailable(os::PermissionStatus status)
{
    // Whatever is not an explicit denial reads as "not determined". The caller passes only
    // statuses other than Granted.
    return make(Kind::MicrophonePermissionUnavailable, status == os::PermissionStatus::Denied ? "denied" : "not determined");
}

AdmissionBlocker AdmissionBlocker::capture_device_unavailable(std::string detail)
{
    return make(Kind::CaptureDeviceUnavailable, std::move(detail));
}

AdmissionBlocker AdmissionBlocker::seal_lane_disarmed(SealLaneSource source)
{
    auto blocker = make(Kind::SealLaneDisarmed);
    blocker.source = source;
    return blocker;
}

AdmissionBlocker AdmissionBlocker::seal_vad_unavailable() { return make(Kind::SealVadUnavailable); }

// Sorts the calibration refusals into four kinds, which decide the advice the user gets: nothing
// measured yet, no profile for this device, a stored file or profile that is refused, and a
// measurement that cannot serve this take.
AdmissionBlocker AdmissionBlocker::from_calibration_refusal(std::string_view device, calibration::EnergyCalibrationRefusal const& refusal)
{
    namespace r = calibration::refusals;
    return std::visit([&](auto const& value) -> AdmissionBlocker {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, r::Missing>) {
            return make(Kind::CalibrationMissing, std::string(device));
        } else if constexpr (std::is_same_v<T, r::NoProfileForDevice>) {
            // The name inside the refusal wins; the probed device name stands in only when that
            // one is empty.
            auto blocker = make(Kind::CalibrationNoProfile, value.device_name.empty() ? std::string(device) : value.device_name);
            // Kept so the explanation can list the devices that do have a profile, which shows
            // when the wrong microphone is selected.
            blocker.measured = value.known_devices;
            return blocker;
        } else if constexpr (std::is_same_v<T, r::DigestMismatch>) {
            return make(Kind::CalibrationRefused, value.path.string(), "digest mismatch");
        } else if constexpr (std::is_same_v<T, r::UnknownSchema>) {
            return make(Kind::CalibrationRefused, value.path.string(), fmt::format("unknown schema `{}`", value.schema));
        } else if constexpr (std::is_same_v<T, r::Unreadable> || std::is_same_v<T, r::Malformed> || std::is_same_v<T, r::Unwritable>) {
            return make(Kind::CalibrationRefused, value.path.string(), refusal.display());
        } else if constexpr (std::is_same_v<T, r::InvalidProfile>) {
            // The subject names the device if the profile has a name and otherwise the file, so
            // the message does not end up with empty brackets.
            return make(Kind::CalibrationRefused, value.device_name.empty() ? value.path.string() : value.device_name, refusal.display());
        } else {
            // Takes each refusal type not named above. A type added to the variant therefore lands
            // here without a compile error, and needs a branch of its own if it means something
            // else.
            return make(Kind::CalibrationUnusable, std::string(device), refusal.display());
        }
    },
        refusal.value());
}

std::string_view AdmissionBlocker::code() const { return enum_name(blocker_codes, kind, "admission_unknown"); }

std::string AdmissionBlocker::explanation() const
{
    // There is no default label, so a compiler that checks enum switches can warn about a kind
    // without a text. The empty string after the switch is reached only by a value outside the
    // enum.
    switch (kind) {
    case Kind::MicrophonePermissionUnavailable: return fmt::format("microphone permission is {}", subject);
    case Kind::CaptureDeviceUnavailable: return fmt::format("no input device: {}", subject);
    case Kind::CalibrationMissing: return fmt::format("no acoustic calibration measured yet ({})", subject);
    case Kind::CalibrationRefused: return fmt::format("acoustic calibration refused ({}): {}", subject, reason);
    case Kind::CalibrationNoProfile:
        // With subject "Desk Mic" and profiles for "A" and "B" this gives: no calibration profile
        // for `Desk Mic` (measured: A, B). An empty list reads "measured: none".
        return fmt::format("no calibration profile for `{}` (measured: {})", subject,
            measured.empty() ? std::string("none") : fmt::format("{}", fmt::join(measured, ", ")));
    case Kind::CalibrationUnusable: return fmt::format("calibration for `{}` cannot serve this take: {}", subject, reason);
    case Kind::SealLaneDisarmed:
        return source == SealLaneSource::Settings ? "seal lane is off in Settings › Audio, so no utterance can commit"
                                                  : "seal lane is disarmed by the PALAVO_SILERO_FUSION override, so no utterance can commit";
    case Kind::SealVadUnavailable: return "Silero VAD is not available in this process";
    }
    return {};
}

// The result views string literals or constants, so it stays valid after the blocker is gone.
// Kinds without a usable profile for the device ask for a first measurement, while refused and
// unusable ones ask to repeat it.
std::string_view AdmissionBlocker::action() const
{
    switch (kind) {
    case Kind::MicrophonePermissionUnavailable: return "Enable Palavo in System Settings › Privacy & Security › Microphone.";
    case Kind::CaptureDeviceUnavailable: return "Connect a microphone and refresh Audio settings.";
    case Kind::CalibrationMissing:
    case Kind::CalibrationNoProfile: return measure_action;
    case Kind::CalibrationRefused:
    case Kind::CalibrationUnusable: return rerun_action;
    case Kind::SealLaneDisarmed:
        return source == SealLaneSource::Settings ? "Enable Seal lane in Settings › Audio."
                                                  : "PALAVO_SILERO_FUSION power-user override is off; remove the override or set it to 1.";
    case Kind::SealVadUnavailable: return "Silero VAD failed to load; check the app log and reinstall the build.";
    }
    return {};
}

// The form with the code in front, while the message below leaves the code out and is otherwise
// the same text.
std::string AdmissionBlocker::display() const { return fmt::format("{}: {} — {}", code(), explanation(), action()); }
std::string AdmissionBlocker::message() const { return fmt::format("{} — {}", explanation(), action()); }

// Flattens the status variant into one plain view. Only the fields that belong to the status are
// set: digest and devices when sealed, reason and path when refused, nothing but the label when
// missing.
CalibrationStatusView calibration_status_view(config::RuntimeSettingsSnapshot const& snapshot)
{
    namespace s = calibration::status;
    return std::visit([](auto const& status) {
        using T = std::decay_t<decltype(status)>;
        CalibrationStatusView view;
        if constexpr (std::is_same_v<T, s::Sealed>) {
            view.label = "sealed";
            view.digest = status.sha256;
            view.devices = status.devices;
        } else if constexpr (std::is_same_v<T, s::Missing>) {
            view.label = "missing";
        } else {
            // Covers whatever is neither sealed nor missing. A new status type compiles here only
            // if it has a reason and a path.
            view.label = "refused";
            view.reason = status.reason;
            view.path = status.path;
        }
        return view;
    },
        snapshot.energy_calibration_status());
}

AdmissionDeps AdmissionDeps::defaults(std::shared_ptr<os::Desktop> desktop)
{
    AdmissionDeps deps;
    // The callback holds its own reference to the desktop, so it can outlive the caller's. With a
    // null desktop there is nobody to ask, and the permission counts as granted.
    deps.microphone_permission = [desktop] {
        return desktop ? desktop->check_permission(os::Permission::microphone) : os::PermissionStatus::Granted;
    };
    deps.probe_capture_path = [](SnapshotRef const& snapshot) {
        auto host = audio_devices::default_audio_host();
        return audio_devices::probe_input_capture_path(*host, snapshot->config.audio_input_device);
    };
    deps.seal_lane = [](SnapshotRef const& snapshot) {
        return streaming::seal_lane_probe(streaming::SnapshotTakeSettings(snapshot));
    };
    deps.clock = calibration::calibration_now_unix_ms;
    return deps;
}

// Checks in a fixed order: calibration, seal lane, then voice detection. With several problems at
// once the caller learns only of the first, so a missing calibration hides a disarmed lane until
// it is measured.
AdmissionResult evaluate_probed_admission_at(config::RuntimeSettingsSnapshot const& snapshot,
    audio_devices::CapturePathProbe const& probed, streaming::SealLaneProbe seal_lane, std::uint64_t now_unix_ms)
{
    calibration::CalibrationCapturePath path { probed.device_name, probed.native_rate, probed.channels };
    auto sealed = snapshot.energy_calibration.for_capture_at(path, now_unix_ms);
    // Without the seal ledger the calibration lookup, the lane and voice detection do not matter:
    // the take is granted even if the lookup above failed, and the grant carries no calibration.
    if (!snapshot.seal_ledger_enabled())
        return AdmissionGrant { std::move(path), std::nullopt };
    if (!sealed)
        return std::unexpected(AdmissionBlocker::from_calibration_refusal(probed.device_name, sealed.error()));
    // The source decides the advice. When the snapshot reports a source the environment override
    // is blamed, otherwise the setting, as telling the user to change a setting that is overridden
    // would not help.
    if (!seal_lane.seal_lane_enabled)
        return std::unexpected(AdmissionBlocker::seal_lane_disarmed(snapshot.seal_lane_source() ? SealLaneSource::EnvironmentOverride : SealLaneSource::Settings));
    if (!seal_lane.silero_available)
        return std::unexpected(AdmissionBlocker::seal_vad_unavailable());
    return AdmissionGrant { std::move(path), std::move(*sealed) };
}

AdmissionResult evaluate_admission_readiness(config::RuntimeSettingsSnapshot const& snapshot,
    audio_devices::CapturePathProbe const& probed, streaming::SealLaneProbe seal_lane, calibration::CalibrationClock const& clock)
{
    auto now = clock();
    // A clock failure comes as a calibration refusal, because the time is what a stored
    // measurement is judged against. It is checked before the ledger setting is looked at, so it
    // blocks the take either way.
    if (!now)
        return std::unexpected(AdmissionBlocker::from_calibration_refusal(probed.device_name, now.error()));
    return evaluate_probed_admission_at(snapshot, probed, seal_lane, *now);
}

AdmissionResult evaluate_live_admission(SnapshotRef const& snapshot, AdmissionDeps const& deps)
{
    // Comes first and returns early, so the device is not probed without permission, and a denied
    // permission is not reported as a missing device.
    if (auto permission = deps.microphone_permission(); permission != os::PermissionStatus::Granted)
        return std::unexpected(AdmissionBlocker::microphone_permission_unavailable(permission));
    auto probed = deps.probe_capture_path(snapshot);
    if (!probed)
        return std::unexpected(AdmissionBlocker::capture_device_unavailable(probed.error().to_string()));
    auto seal_lane = deps.seal_lane(snapshot);
    return evaluate_admission_readiness(*snapshot, *probed, seal_lane, deps.clock);
}

} // namespace palavo::controller
