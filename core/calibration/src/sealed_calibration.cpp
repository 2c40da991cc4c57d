/*
 * Holds the outcome of one calibration load and answers later questions from it without reading
 * the file again. from_captured() reduces a load to a sealed, missing or refused status, and only
 * a sealed one keeps the artifact. Lookups run through profile_at(), which checks the status and
 * the timestamps; the capture methods then compare the capture with the profile and convert its
 * levels. to_json() and from_json() carry the status and the artifact as one compact document.
 */
#include <palavo/calibration/sealed_calibration.h>

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "calibration_json.h"

namespace palavo::calibration {

namespace {

// Added to a known noise floor for the speech anchor; 8 dB is about 2.5 times the amplitude.
constexpr float anchor_margin_over_noise_db = 8.0f;

// Uses the amplitude rule of 20 dB per factor of ten: -20 dB gives 0.1 and -60 dB gives 0.001.
// Non-finite levels, minus infinity and NaN among them, give 0.
float amplitude_of_db(float level_db)
{
    if (!std::isfinite(level_db))
        return 0.0f;
    return std::pow(10.0f, level_db / 20.0f);
}

// The generic lambda compiles only while each status alternative has a path member.
std::filesystem::path status_path(EnergyCalibrationStatus const& status)
{
    return std::visit([](auto const& s) { return s.path; }, status);
}

} // namespace

CalibrationResult<std::uint64_t> calibration_now_unix_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Refused instead of clamped as in measurement_time_unix_ms(), since this time decides whether
    // a calibration is still valid.
    if (since.count() < 0)
        return std::unexpected(refusals::ClockUnavailable { "system clock is set before the Unix epoch" });
    // The clock counts 64-bit nanoseconds, so its milliseconds always fit 64 bits.
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Converts the profile's durations to samples at the given rate and its threshold to an energy,
// that is, mean power times the shortest region. At 48000 Hz, a 20 ms region is 960 samples; a -40
// dB threshold is amplitude 0.01 and power 0.0001, so the energy is about 0.096.
CalibrationResult<ledger::EnergyCalibration> ledger_calibration(EnergyCalibrationProfile const& profile, std::uint32_t sample_rate)
{
    if (sample_rate == 0)
        return std::unexpected(refusals::InvalidSampleRate { 0 });
    double const rate = double(sample_rate);
    // Rounding up keeps the region no shorter than asked, and the lower bound of 1 keeps a zero
    // duration from making the energy zero.
    double const region = std::max(1.0, std::ceil(rate * double(profile.derivation.min_region_ms) / 1000.0));
    double const valley = std::max(1.0, std::ceil(rate * double(profile.derivation.min_valley_ms) / 1000.0));
    double power = 0.0;
    if (std::isfinite(profile.floors.existence_threshold_dbfs)) {
        float a = amplitude_of_db(profile.floors.existence_threshold_dbfs);
        power = double(a) * double(a);
    }
    // The rate becomes part of the name, so one profile used at two rates gives two distinct
    // names.
    return ledger::EnergyCalibration {
        fmt::format("{}@{}hz", profile.version, sample_rate),
        region * power,
        std::uint64_t(valley),
    };
}

SealedEnergyCalibration SealedEnergyCalibration::load(std::filesystem::path const& path)
{
    return from_captured(path, EnergyCalibrationArtifact::load(path));
}

// The outer error means the load was refused, and an empty optional inside a success means there
// is no file. The refusal's type is lost here, as only its display text is kept.
SealedEnergyCalibration SealedEnergyCalibration::from_captured(std::filesystem::path const& path,
    CalibrationResult<std::optional<EnergyCalibrationArtifact>> const& loaded)
{
    if (!loaded)
        return { status::Refused { path, loaded.error().display() }, std::nullopt };
    if (!*loaded)
        return { status::Missing { path }, std::nullopt };
    auto const& artifact = **loaded;
    return { status::Sealed { path, artifact.digest, artifact.device_names() }, artifact };
}

std::optional<std::string> SealedEnergyCalibration::sha256() const
{
    if (auto const* sealed = std::get_if<status::Sealed>(&m_status))
        return sealed->sha256;
    return std::nullopt;
}

// The path is left out of the sealed and missing forms, so the same digest gives the same text
// wherever the file lies. A refused form carries the whole reason.
std::string SealedEnergyCalibration::digest_material() const
{
    if (auto const* sealed = std::get_if<status::Sealed>(&m_status))
        return "energy_calibration=sealed:" + sealed->sha256;
    if (auto const* refused = std::get_if<status::Refused>(&m_status))
        return "energy_calibration=refused:" + refused->reason;
    return "energy_calibration=missing";
}

// Checks run from the whole file to the single profile, so a clock behind the artifact is reported
// before an unknown device. The profile is returned as a copy.
CalibrationResult<EnergyCalibrationProfile> SealedEnergyCalibration::profile_at(std::string_view device_name, std::uint64_t now) const
{
    // Whatever the load was refused for, it comes back as Malformed with the stored text as its
    // reason.
    if (auto const* refused = std::get_if<status::Refused>(&m_status))
        return std::unexpected(refusals::Malformed { refused->path, refused->reason });
    if (!std::holds_alternative<status::Sealed>(m_status) || !m_artifact)
        return std::unexpected(refusals::Missing { status_path(m_status) });
    auto const& artifact = *m_artifact;
    if (now < artifact.updated_at_unix_ms)
        return std::unexpected(refusals::ClockAnomaly { "calibration artifact", artifact.updated_at_unix_ms, now });
    auto const* profile = artifact.profile_for_device(device_name);
    if (!profile)
        return std::unexpected(refusals::NoProfileForDevice { std::string(device_name), artifact.device_names() });
    // Must come before the age test: the times are unsigned, so a measurement later than now would
    // wrap to a huge age and be reported as stale.
    if (now < profile->measured_at_unix_ms)
        return std::unexpected(refusals::ClockAnomaly { "calibration measurement", profile->measured_at_unix_ms, now });
    // An age equal to the maximum still passes: measured at 1000 with a maximum of 4000, 5000 is
    // accepted and 5001 is stale.
    if (now - profile->measured_at_unix_ms > profile->validity.max_age_ms)
        return std::unexpected(refusals::Stale { profile->measured_at_unix_ms, now, profile->validity.max_age_ms });
    return *profile;
}

CalibrationResult<EnergyCalibrationProfile> SealedEnergyCalibration::profile_now(std::string_view device_name,
    CalibrationClock const& clock) const
{
    auto now = TRY(clock());
    return profile_at(device_name, now);
}

// Compares the sample rate only; for_capture_at() compares the fingerprint of the whole capture
// path.
CalibrationResult<ledger::EnergyCalibration> SealedEnergyCalibration::for_capture(std::string_view device_name,
    std::uint32_t sample_rate, CalibrationClock const& clock) const
{
    auto profile = TRY(profile_now(device_name, clock));
    if (profile.capture_path.sample_rate == sample_rate)
        return ledger_calibration(profile, sample_rate);
    // This entry point knows no channel count: the profile's is shown for both.
    return std::unexpected(refusals::CapturePathGenerationMismatch { std::string(device_name),
        profile.capture_path.sample_rate, sample_rate, profile.capture_path.channels, profile.capture_path.channels });
}

CalibrationResult<ledger::EnergyCalibration> SealedEnergyCalibration::for_capture_at(CalibrationCapturePath const& path,
    std::uint64_t now) const
{
    auto profile = TRY(profile_at(path.device_name, now));
    if (path.fingerprint() == profile.validity.capture_path_fingerprint)
        return ledger_calibration(profile, path.sample_rate);
    return std::unexpected(refusals::CapturePathGenerationMismatch { path.device_name, profile.capture_path.sample_rate,
        path.sample_rate, profile.capture_path.channels, path.channels });
}

CalibrationResult<float> SealedEnergyCalibration::existence_floor_rms_for_capture(std::string_view device_name,
    std::uint32_t sample_rate, CalibrationClock const& clock) const
{
    // Called only for its refusals, above all the sample rate check that profile_now() does not
    // make. The clock is read again on the next line, and either reading can refuse.
    TRY(for_capture(device_name, sample_rate, clock));
    auto profile = TRY(profile_now(device_name, clock));
    return amplitude_of_db(profile.floors.existence_threshold_dbfs);
}

CalibrationResult<float> SealedEnergyCalibration::speech_anchor_floor_for_capture(std::string_view device_name,
    std::uint32_t sample_rate, CalibrationClock const& clock) const
{
    TRY(for_capture(device_name, sample_rate, clock));
    auto profile = TRY(profile_now(device_name, clock));
    // A noise floor of -60 gives -52 dB, an amplitude of about 0.0025. Profiles measured without a
    // finite noise floor fall back to the existence threshold.
    float level = profile.measurement.noise_floor_dbfs ? *profile.measurement.noise_floor_dbfs + anchor_margin_over_noise_db
                                                       : profile.floors.existence_threshold_dbfs;
    return amplitude_of_db(level);
}

// A missing calibration gives {"status":{"Missing":{"path":"p"}},"artifact":null}. from_json()
// depends on these exact tags and keys.
std::string SealedEnergyCalibration::to_json() const
{
    json::Writer out(json::Layout::compact);
    out.begin_object();
    out.key("status");
    out.begin_object();
    // Every status is an object named by its tag that starts with the path.
    auto const open_status = [&](char const* tag, fs::path const& path) {
        out.key(tag);
        out.begin_object();
        out.key("path");
        out.string(path.string());
    };
    std::visit(
        [&](auto const& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, status::Sealed>) {
                open_status("Sealed", s.path);
                out.key("sha256");
                out.string(s.sha256);
                out.key("devices");
                out.begin_array();
                for (auto const& device : s.devices) {
                    out.element();
                    out.string(device);
                }
                out.end_array();
            } else if constexpr (std::is_same_v<S, status::Missing>) {
                open_status("Missing", s.path);
            } else {
                open_status("Refused", s.path);
                out.key("reason");
                out.string(s.reason);
            }
            out.end_object();
        },
        m_status);
    out.end_object();
    out.key("artifact");
    if (m_artifact)
        json::write_artifact(out, *m_artifact);
    else
        out.null();
    out.end_object();
    return out.take();
}

// Checks the shape step by step, and each mismatch becomes a corrupt error that names the part at
// fault.
Result<SealedEnergyCalibration> SealedEnergyCalibration::from_json(std::string_view text)
{
    auto parsed = json::parse_strict(text);
    if (!parsed)
        return err(ErrorKind::corrupt, "sealed calibration: {}", parsed.error());
    auto const& root = *parsed;
    // Exactly one key is required because that key is the tag; with two, the choice would be
    // ambiguous.
    if (!root.is_object() || !root.contains("status") || !root["status"].is_object() || root["status"].size() != 1)
        return err(ErrorKind::corrupt, "sealed calibration: `status` must be an object with one variant");
    auto const& status_object = root["status"];
    std::string const variant = status_object.begin().key();
    auto const& fields = status_object.begin().value();
    // Tests for an object first, since the value under the tag may be anything, as in {"Missing":
    // 5}.
    auto text_field = [&](char const* name) -> Result<std::string> {
        if (!fields.is_object() || !fields.contains(name) || !fields[name].is_string())
            return err(ErrorKind::corrupt, "sealed calibration: `{}` of {} must be text", name, variant);
        return fields[name].get<std::string>();
    };
    std::optional<EnergyCalibrationArtifact> artifact;
    // An absent key and null mean the same. The artifact is read before the tag is looked at, so a
    // malformed one fails under any status.
    if (root.contains("artifact") && !root["artifact"].is_null()) {
        auto read = json::read_artifact(root["artifact"]);
        if (!read)
            return err(ErrorKind::corrupt, "sealed calibration artifact: {}", read.error());
        artifact = std::move(*read);
    }
    // Each status needs a path. Success also proves that fields is an object, which the devices
    // lookup below relies on.
    auto path = TRY(text_field("path"));
    if (variant == "Sealed") {
        auto sha = TRY(text_field("sha256"));
        std::vector<std::string> devices;
        if (!fields.contains("devices") || !fields["devices"].is_array())
            return err(ErrorKind::corrupt, "sealed calibration: `devices` must be a list");
        for (auto const& device : fields["devices"]) {
            if (!device.is_string())
                return err(ErrorKind::corrupt, "sealed calibration: device names must be text");
            devices.push_back(device.get<std::string>());
        }
        // Keeps the rule that a sealed status comes with an artifact, without which profile_at()
        // would answer Missing.
        if (!artifact)
            return err(ErrorKind::corrupt, "sealed calibration: a sealed status needs its artifact");
        return SealedEnergyCalibration(status::Sealed { path, sha, devices }, std::move(artifact));
    }
    // An artifact sent along with a missing or refused status is dropped, which matches what
    // from_captured() builds.
    if (variant == "Missing")
        return SealedEnergyCalibration(status::Missing { path }, std::nullopt);
    if (variant == "Refused") {
        auto reason = TRY(text_field("reason"));
        return SealedEnergyCalibration(status::Refused { path, std::move(reason) }, std::nullopt);
    }
    return err(ErrorKind::corrupt, "sealed calibration: unknown status `{}`", variant);
}

} // namespace palavo::calibration
