/*
 * Reads, checks, changes and writes the calibration artifact. Loading passes the file's bytes
 * through parsing, the schema check, the digest check and then the checks on the profiles, and the
 * first failure refuses the whole file. Changing goes the other way: upsert_profile edits the list
 * in memory and reseals, and save seals once more before it writes. Both directions rely on the
 * same compact serialisation for the digest, so a change to that output makes files sealed earlier
 * fail with DigestMismatch.
 */
#include <palavo/calibration/calibration_file.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <palavo/base/crypto.h>
#include <palavo/base/fs.h>
#include <palavo/base/log.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/config/runtime/paths.h>

#include "calibration_json.h"

namespace palavo::calibration {

namespace {

constexpr char log_target[] = "palavo::calibration";

// True for empty text too, since nothing is found. Only ASCII white space counts.
bool blank(std::string_view text)
{
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string serialise(EnergyCalibrationArtifact const& artifact, json::Layout layout)
{
    json::Writer out(layout);
    json::write_artifact(out, artifact);
    return out.take();
}

} // namespace

std::string CalibrationCapturePath::fingerprint() const
{
    std::string bytes("palavo.capture-path.v1");
    // The NUL is appended separately because building a string from a literal stops at the first
    // zero byte.
    bytes += '\0';
    bytes += device_name;
    bytes += '\0';
    // Shifting fixes the byte order whatever the host uses: 48000 is 0xBB80 and is added as 80 BB
    // 00 00.
    for (int i = 0; i < 4; ++i)
        bytes += char((sample_rate >> (8 * i)) & 0xff);
    for (int i = 0; i < 2; ++i)
        bytes += char((channels >> (8 * i)) & 0xff);
    return sha256_hex(bytes);
}

// Returns the first failed rule, so later checks may rely on earlier ones.
std::optional<std::string> EnergyCalibrationProfile::validate() const
{
    if (blank(version))
        return "empty version";
    if (!version.starts_with(profile_version_prefix))
        return "profile version does not carry the v2 validity contract";
    if (measured_at_unix_ms == 0)
        return "zero measurement timestamp";
    if (blank(capture_path.device_name))
        return "empty device name";
    if (capture_path.sample_rate == 0)
        return "zero sample rate";
    if (capture_path.channels == 0)
        return "zero channel count";
    if (validity.policy != validity_policy)
        return "unknown validity policy";
    if (validity.max_age_ms != validity_max_age_ms)
        return "validity lifetime differs from the product policy";
    // Recomputed from the stored path, so a changed name, rate or channel count without a matching
    // fingerprint is refused.
    if (validity.capture_path_fingerprint != capture_path.fingerprint())
        return "capture-path fingerprint mismatch";
    float threshold = floors.existence_threshold_dbfs;
    float median = measurement.active_speech_median_dbfs;
    // Must come before the comparison below, which a threshold of minus infinity would pass.
    if (!std::isfinite(threshold) || !std::isfinite(median))
        return "non-finite level";
    if (!(threshold < median))
        return "existence floor is not below the measured speech level";
    // With a noise floor of -60 dBFS the threshold must be at least -54; exactly -54 passes. The
    // finite check matters because any comparison with NaN is false and would let it through.
    // Without a noise floor the rule is skipped.
    if (auto noise = measurement.noise_floor_dbfs; noise && (!std::isfinite(*noise) || threshold < *noise + separation_margin_db))
        return "existence floor sits within the noise floor";
    if (derivation.min_region_ms == 0 || derivation.min_valley_ms == 0)
        return "zero region/valley duration";
    return std::nullopt;
}

// The digest stays empty here, so the artifact must be sealed before from_bytes would accept its
// JSON.
EnergyCalibrationArtifact EnergyCalibrationArtifact::empty(std::uint64_t now_unix_ms)
{
    EnergyCalibrationArtifact artifact;
    artifact.updated_at_unix_ms = now_unix_ms;
    return artifact;
}

std::string EnergyCalibrationArtifact::compact_json() const { return serialise(*this, json::Layout::compact); }

std::string EnergyCalibrationArtifact::indented_json() const { return serialise(*this, json::Layout::indented); }

// The digest cannot cover itself, so it is cleared in a copy before hashing. Any later change to a
// serialised field needs a new seal.
void EnergyCalibrationArtifact::seal()
{
    EnergyCalibrationArtifact copy = *this;
    copy.digest.clear();
    digest = sha256_hex(copy.compact_json());
}

CalibrationResult<EnergyCalibrationArtifact> EnergyCalibrationArtifact::from_bytes(std::string_view bytes, std::filesystem::path const& path)
{
    auto parsed = json::parse_strict(bytes);
    if (!parsed)
        return std::unexpected(refusals::Malformed { path, parsed.error() });
    auto read = json::read_artifact(*parsed);
    if (!read)
        return std::unexpected(refusals::Malformed { path, read.error() });
    EnergyCalibrationArtifact artifact = std::move(*read);
    // Compared before the digest, so a readable file with another schema is reported as such and
    // not as a digest mismatch.
    if (artifact.schema != calibration_schema)
        return std::unexpected(refusals::UnknownSchema { path, artifact.schema });
    // The digest is recomputed from the parsed values, not the raw bytes, which is why the
    // indented file matches a digest taken over the compact form.
    EnergyCalibrationArtifact resealed = artifact;
    resealed.seal();
    if (resealed.digest != artifact.digest)
        return std::unexpected(refusals::DigestMismatch { path });
    // These views point into the artifact's own strings, so the profiles must not change during
    // the loop.
    std::vector<std::string_view> seen;
    for (auto const& profile : artifact.profiles) {
        std::string const& name = profile.capture_path.device_name;
        if (auto reason = profile.validate())
            return std::unexpected(refusals::InvalidProfile { path, name, *reason });
        // A profile may be as new as the artifact but not newer: measured at 2000 with an update
        // at 1000 is refused. Callers of upsert_profile must therefore pass a time no earlier than
        // the measurement.
        if (artifact.updated_at_unix_ms < profile.measured_at_unix_ms)
            return std::unexpected(refusals::TimelineRollbackUnverifiedStream { name, profile.measured_at_unix_ms, artifact.updated_at_unix_ms });
        if (std::ranges::find(seen, name) != seen.end())
            return std::unexpected(refusals::InvalidProfile { path, name, "duplicate device profile" });
        seen.push_back(name);
    }
    return artifact;
}

CalibrationResult<std::optional<EnergyCalibrationArtifact>> EnergyCalibrationArtifact::load(std::filesystem::path const& path)
{
    auto bytes = read_file_bounded(path, metadata_read_limit);
    if (!bytes) {
        // A file that does not exist is a success holding an empty optional; other read failures
        // are refusals.
        if (bytes.error().is_not_found())
            return std::optional<EnergyCalibrationArtifact> {};
        return std::unexpected(refusals::Unreadable { path, bytes.error().to_string() });
    }
    auto artifact = TRY(from_bytes(*bytes, path));
    return std::optional<EnergyCalibrationArtifact>(std::move(artifact));
}

Result<void> EnergyCalibrationArtifact::save(std::filesystem::path const& path)
{
    // Changes the digest in memory even if the write below fails.
    seal();
    // The guard lives until the function returns, so it covers both the directory creation and the
    // write.
    auto guard = TRY(config::enter_app_data_io());
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        // The error code decides, because create_directories also returns false when the directory
        // already exists.
        if (ec)
            return errno_error(fmt::format("create directory {}", path.parent_path().string()), ec.value());
    }
    TRY_CONTEXT(write_json_atomic(path, indented_json()), "save calibration {}", path.string());
    return {};
}

void EnergyCalibrationArtifact::upsert_profile(EnergyCalibrationProfile profile, std::uint64_t now_unix_ms)
{
    // The name alone is the key, so a profile for the same device at another rate is replaced too.
    // This must run before the move below, since the lambda reads the name from `profile`.
    std::erase_if(profiles, [&](EnergyCalibrationProfile const& p) { return p.capture_path.device_name == profile.capture_path.device_name; });
    profiles.push_back(std::move(profile));
    std::ranges::stable_sort(profiles, [](auto const& a, auto const& b) { return a.capture_path.device_name < b.capture_path.device_name; });
    updated_at_unix_ms = now_unix_ms;
    // Comes last so that the digest covers the new list and timestamp. Nothing reaches the disk
    // until save is called.
    seal();
}

// The pointer refers into `profiles` and is invalid once that list changes or the artifact is
// gone; nullptr means no exact name match.
EnergyCalibrationProfile const* EnergyCalibrationArtifact::profile_for_device(std::string_view device_name) const
{
    for (auto const& profile : profiles)
        if (profile.capture_path.device_name == device_name)
            return &profile;
    return nullptr;
}

std::vector<std::string> EnergyCalibrationArtifact::device_names() const
{
    std::vector<std::string> names;
    for (auto const& profile : profiles)
        names.push_back(profile.capture_path.device_name);
    return names;
}

std::filesystem::path energy_calibration_path() { return config::settings_dir() / std::string(calibration_file_name); }

} // namespace palavo::calibration
