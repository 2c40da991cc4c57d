/*
 * Turns one measured capture level into a calibration profile and stores it in the calibration
 * file. derive() first refuses measurements that cannot give a usable threshold, then fills the
 * profile; record_profile() validates a profile and merges it into the artifact on disk. The read,
 * the merge and the save happen under one app-data guard, and a file that cannot be understood is
 * backed up before it is replaced.
 */
#include <palavo/calibration/guided_calibration.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/energy/capture_level.h>

namespace palavo::calibration {

namespace {

constexpr char log_target[] = "palavo::calibration";
// The length is tested after a character is added, so a slug can reach 24 characters.
constexpr std::size_t max_slug_length = 23; // the slug stops once it is longer

// Explicit ranges keep this independent of the locale; the bytes of a multi-byte UTF-8 character
// count as separators.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

std::uint64_t measurement_time_unix_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value
    // without this clamp.
    return ms < 0 ? 0 : std::uint64_t(ms);
}

// Lowercases letters and folds each run of other characters into one dash: "USB Mic (2)" becomes
// "usb-mic-2". Different names can share a slug, so it labels a version and does not identify a
// device; the capture path keeps the full name.
std::string device_slug(std::string_view device_name)
{
    std::string slug;
    for (char c : device_name) {
        if (ascii_alnum(c))
            slug += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
        if (slug.size() > max_slug_length)
            break;
    }
    // Removes a dash left by trailing punctuation or by the length cut.
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // A name without ASCII letters or digits leaves nothing, so a fixed word stands in.
    return slug.empty() ? std::string("device") : slug;
}

// The order of the checks decides which refusal is reported when several apply. The derivation
// settings and the maximum age are not assigned here, so they keep the values a new profile starts
// with.
CalibrationResult<EnergyCalibrationProfile> EnergyCalibrationProfile::derive(energy::CaptureLevelReceipt const& receipt,
    std::uint64_t measured_at_unix_ms, std::string_view source)
{
    // The rate is the divisor of the speech duration below, so zero has to be refused first.
    if (receipt.sample_rate == 0)
        return std::unexpected(refusals::InvalidSampleRate { 0 });
    // Without the count test an empty capture would match as 0 == 0 and be reported as digital
    // silence.
    if (receipt.sample_count > 0 && receipt.digital_zero_samples == receipt.sample_count)
        return std::unexpected(refusals::DigitalSilence { receipt.device, receipt.sample_count });
    if (!std::isfinite(receipt.active_speech_median_db))
        return std::unexpected(refusals::NoActiveSpeech {});
    if (!std::isfinite(receipt.peak_db))
        return std::unexpected(refusals::NonFinite { "peak_db" });
    // 96000 active samples at 48000 Hz make 2.0 seconds.
    float measured_seconds = float(receipt.active_speech_samples) / float(receipt.sample_rate);
    if (measured_seconds < minimum_active_speech_seconds)
        return std::unexpected(refusals::InsufficientSpeech { measured_seconds, minimum_active_speech_seconds });
    float threshold = receipt.active_speech_median_db - activity_margin_db;
    bool noise_known = std::isfinite(receipt.noise_floor_db);
    // A threshold exactly at the noise floor plus the margin passes. When the noise floor is not
    // finite there is nothing to compare with, so the check is skipped and the field stays unset.
    if (noise_known && threshold < receipt.noise_floor_db + separation_margin_db)
        return std::unexpected(refusals::InsufficientSeparation { threshold, receipt.noise_floor_db });

    EnergyCalibrationProfile profile;
    profile.version = fmt::format("{}{}-{}", profile_version_prefix, device_slug(receipt.device), measured_at_unix_ms);
    profile.measured_at_unix_ms = measured_at_unix_ms;
    profile.capture_path = { receipt.device, receipt.sample_rate, receipt.channels };
    profile.measurement.source = std::string(source);
    profile.measurement.sample_count = receipt.sample_count;
    profile.measurement.active_speech_samples = receipt.active_speech_samples;
    profile.measurement.active_speech_median_dbfs = receipt.active_speech_median_db;
    profile.measurement.peak_dbfs = receipt.peak_db;
    if (noise_known)
        profile.measurement.noise_floor_dbfs = receipt.noise_floor_db;
    profile.floors.existence_threshold_dbfs = threshold;
    // Must follow the capture path assignment, because the fingerprint is computed from it and
    // later compared with that of a live capture.
    profile.validity.capture_path_fingerprint = profile.capture_path.fingerprint();
    return profile;
}

CalibrationResult<EnergyCalibrationArtifact> EnergyCalibrationArtifact::record_profile(std::filesystem::path const& path,
    EnergyCalibrationProfile const& profile, std::uint64_t now_unix_ms)
{
    std::string const& device = profile.capture_path.device_name;
    if (auto reason = profile.validate())
        return std::unexpected(refusals::InvalidProfile { path, device, *reason });
    // Equal times are accepted; only a measurement later than the given time is refused.
    if (now_unix_ms < profile.measured_at_unix_ms)
        return std::unexpected(refusals::TimelineRollbackUnverifiedStream { device, profile.measured_at_unix_ms, now_unix_ms });

    // One app-data operation from read to rename, so a reset never sees half of it.
    auto guard = config::enter_app_data_io();
    if (!guard)
        return std::unexpected(refusals::Unwritable { path, guard.error().message() });

    // A missing file simply leaves this empty artifact in use. Other read errors stop here,
    // because going on would overwrite profiles that could not be read.
    EnergyCalibrationArtifact artifact = empty(now_unix_ms);
    auto bytes = read_file_bounded(path, metadata_read_limit);
    if (!bytes && !bytes.error().is_not_found())
        return std::unexpected(refusals::Unreadable { path, bytes.error().to_string() });
    if (bytes) {
        auto existing = from_bytes(*bytes, path);
        if (existing) {
            artifact = std::move(*existing);
        } else {
            // Keep the refused file's bytes (other devices' profiles) before replacing it.
            auto backup = repair_backup_path(path);
            // A failed backup returns before the save, so the refused file stays in place. Mode
            // 0600 limits the copy to its owner.
            if (auto saved = write_new_file(backup, *bytes, 0600); !saved)
                return std::unexpected(refusals::Unwritable { path, fmt::format("back up refused calibration: {}", saved.error()) });
            log::warn(log_target, "replacing refused acoustic calibration artifact with a fresh measurement path={} refusal={} backup={}",
                path.string(), existing.error().display(), backup.string());
        }
    }

    artifact.upsert_profile(profile, now_unix_ms);
    if (auto saved = artifact.save(path); !saved)
        return std::unexpected(refusals::Unwritable { path, saved.error().to_string() });
    return artifact;
}

} // namespace palavo::calibration
