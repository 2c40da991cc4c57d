/*
 * Checks the snapshot that capture code consults for its calibration. Loading gives an object in
 * every case tried here, with a missing, refused or sealed status, and the later lookups turn that
 * status into a profile or a refusal. A lookup checks the clock, the device and the age of the
 * measurement, and a capture lookup also compares rate and channels before levels in dBFS become
 * linear floors and sample counts. Most cases build the snapshot in memory with a fixed clock; the
 * rest load it from a temporary file.
 */
#include <palavo/calibration/sealed_calibration.h>

#include <gtest/gtest.h>

#include <palavo/testing/testing.h>

#include "calibration_fixtures.h"

using namespace palavo::calibration;
using calibration_fixtures::profile;
using palavo::testing::TempDir;

namespace {

constexpr std::uint64_t sealed_t0 = 1'700'000'000'000;

// Skips the disk: the path is merely recorded in the status. The updated time should not be
// earlier than the profiles' measurements, and lookups must use a clock that is not behind it.
SealedEnergyCalibration sealed_with(std::vector<EnergyCalibrationProfile> const& profiles, std::uint64_t updated = sealed_t0)
{
    auto artifact = EnergyCalibrationArtifact::empty(updated);
    for (auto const& p : profiles)
        artifact.upsert_profile(p, updated);
    return SealedEnergyCalibration::from_captured("/cal.json", std::optional(artifact));
}

CalibrationClock at(std::uint64_t now)
{
    // Captures the time by value, so the returned clock stays usable after this function has
    // ended.
    return [now] { return CalibrationResult<std::uint64_t>(now); };
}

} // namespace

TEST(SealedCalibration, MissingFile)
{
    TempDir dir;
    auto path = dir / "energy-calibration.json";
    auto sealed = SealedEnergyCalibration::load(path);
    EXPECT_EQ(sealed.status(), EnergyCalibrationStatus(status::Missing { path }));
    // A missing file still yields digest material, so a configuration hashed without calibration
    // differs from one with it.
    EXPECT_EQ(sealed.digest_material(), "energy_calibration=missing");
    EXPECT_FALSE(sealed.sha256());
    auto refused = sealed.for_capture("Mic", 48000, at(sealed_t0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no acoustic calibration at " + path.string());
}

TEST(SealedCalibration, RefusedFileKeepsRefusing)
{
    TempDir dir;
    auto path = dir / "energy-calibration.json";
    palavo::testing::write_file(path, "{");
    auto sealed = SealedEnergyCalibration::load(path);
    // Points into the status held by sealed, so it is valid only while that object lives.
    auto const* refused = std::get_if<status::Refused>(&sealed.status());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->reason.starts_with("malformed calibration "));
    EXPECT_EQ(sealed.digest_material(), "energy_calibration=refused:" + refused->reason);
    auto selection = sealed.profile_at("Mic", sealed_t0);
    ASSERT_FALSE(selection);
    // The snapshot keeps the reason as text, and a lookup reports it as a malformed file with the
    // same path and reason, without reading the file again.
    EXPECT_EQ(selection.error(), EnergyCalibrationRefusal(refusals::Malformed { path, refused->reason }));
}

TEST(SealedCalibration, SealedFileAndAge)
{
    TempDir dir;
    auto path = dir / "energy-calibration.json";
    ASSERT_TRUE(EnergyCalibrationArtifact::record_profile(path, profile("Mic", sealed_t0), sealed_t0));
    auto sealed = SealedEnergyCalibration::load(path);
    auto const* status = std::get_if<status::Sealed>(&sealed.status());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->devices, std::vector<std::string> { "Mic" });
    EXPECT_EQ(sealed.digest_material(), "energy_calibration=sealed:" + *sealed.sha256());

    // The age limit is inclusive: a profile exactly validity_max_age_ms old is still accepted, and
    // one millisecond more makes it stale.
    EXPECT_TRUE(sealed.profile_at("Mic", sealed_t0 + validity_max_age_ms));
    auto stale = sealed.profile_at("Mic", sealed_t0 + validity_max_age_ms + 1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), EnergyCalibrationRefusal(refusals::Stale { sealed_t0, sealed_t0 + validity_max_age_ms + 1, validity_max_age_ms }));

    auto other = sealed.profile_at("USB", sealed_t0);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "no calibration profile for `USB` (measured: Mic)");
}

TEST(SealedCalibration, ClockAnomalies)
{
    auto sealed = sealed_with({ profile("Mic", sealed_t0 - 100), profile("USB", sealed_t0 - 50) }, sealed_t0);
    // Mic was measured 100 ms before the artifact's timestamp and is older than this clock, yet
    // the lookup fails, because the artifact as a whole must not lie in the future.
    auto early = sealed.profile_at("Mic", sealed_t0 - 1);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), fmt::format("calibration artifact timestamp {} is in the future relative to admission clock {}", sealed_t0, sealed_t0 - 1));

    // A clock that fails must stop the lookup with its own error; carrying on without a time would
    // leave the age unchecked.
    auto unavailable = sealed.for_capture("Mic", 48000, [] {
        return CalibrationResult<std::uint64_t>(std::unexpected(refusals::ClockUnavailable { "clock broken" }));
    });
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().display(), "admission clock unavailable: clock broken");

    auto none = sealed_with({}, sealed_t0);
    EXPECT_EQ(none.profile_at("Mic", sealed_t0).error().display(), "no calibration profile for `Mic` (measured: none)");
    EXPECT_EQ(sealed.profile_at("Studio", sealed_t0).error().display(), "no calibration profile for `Studio` (measured: Mic, USB)");
}

TEST(SealedCalibration, CaptureGenerations)
{
    auto sealed = sealed_with({ profile("Mic", sealed_t0) });
    // This call passes no channel count, and the message shows that one channel is assumed.
    // Captures with more channels have to go through for_capture_at.
    auto mismatch = sealed.for_capture("Mic", 44100, at(sealed_t0));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(), "capture generation changed for `Mic`: measured 48000Hz/1ch, current 44100Hz/1ch");

    auto two_channels = sealed.for_capture_at({ "Mic", 48000, 2 }, sealed_t0);
    ASSERT_FALSE(two_channels);
    EXPECT_EQ(two_channels.error().display(), "capture generation changed for `Mic`: measured 48000Hz/1ch, current 48000Hz/2ch");

    auto calibration = sealed.for_capture_at({ "Mic", 48000, 1 }, sealed_t0);
    ASSERT_TRUE(calibration);
    EXPECT_EQ(calibration->version, "cal2-mic-1700000000000@48000hz");
    // A valley of 14400 samples at 48000 Hz lasts 0.3 seconds, and the 16000 Hz case below gets
    // 4800 samples for the same duration.
    EXPECT_EQ(calibration->min_valley_samples, 14400u);
    float a = std::pow(10.0f, (-20.0f - 15.9f) / 20.0f);
    // The energy limit is the squared amplitude of the floor times 3072 samples, which is 64 ms at
    // 48000 Hz. The amplitude is computed in float and widened before squaring, because another
    // order could miss the tight comparison.
    EXPECT_DOUBLE_EQ(calibration->min_energy_integral, 3072.0 * double(a) * double(a));
    EXPECT_EQ(sealed.for_capture("Mic", 48000, at(sealed_t0)), calibration);
}

TEST(SealedCalibration, Floors)
{
    auto p = profile("Mic", sealed_t0, 16000, 1, -24.1f, -60.0f); // threshold -40 dBFS
    ASSERT_NEAR(p.floors.existence_threshold_dbfs, -40.0f, 1e-4);
    auto calibration = ledger_calibration(p, 16000);
    ASSERT_TRUE(calibration);
    // A level of -40 dBFS is an amplitude of 0.01. Squared and multiplied by 1024 samples, 64 ms
    // at 16000 Hz, that gives 0.1024.
    EXPECT_NEAR(calibration->min_energy_integral, 0.1024, 1e-5);
    EXPECT_EQ(calibration->min_valley_samples, 4800u);
    // Called directly, the conversion checks the rate itself and does not rely on a capture lookup
    // having done so.
    EXPECT_EQ(ledger_calibration(p, 0).error(), EnergyCalibrationRefusal(refusals::InvalidSampleRate { 0 }));

    auto sealed = sealed_with({ p });
    auto existence = sealed.existence_floor_rms_for_capture("Mic", 16000, at(sealed_t0));
    ASSERT_TRUE(existence);
    EXPECT_NEAR(*existence, 0.01f, 1e-6);
    auto anchor = sealed.speech_anchor_floor_for_capture("Mic", 16000, at(sealed_t0));
    ASSERT_TRUE(anchor);
    // The anchor comes from the noise floor, so -60 + 8 = -52 dBFS, or about 0.0025. That is lower
    // than the existence floor of 0.01.
    EXPECT_NEAR(*anchor, std::pow(10.0f, -52.0f / 20.0f), 1e-7); // noise floor + 8 dB
    EXPECT_FALSE(sealed.existence_floor_rms_for_capture("Mic", 48000, at(sealed_t0)));

    auto quiet_room = p;
    // With no noise floor to add the margin to, the speech anchor falls back to the existence
    // floor, so both calls must agree exactly.
    quiet_room.measurement.noise_floor_dbfs.reset();
    auto without_noise = sealed_with({ quiet_room });
    EXPECT_EQ(without_noise.speech_anchor_floor_for_capture("Mic", 16000, at(sealed_t0)),
        without_noise.existence_floor_rms_for_capture("Mic", 16000, at(sealed_t0)));
}

TEST(SealedCalibration, JsonRoundTrip)
{
    auto sealed = sealed_with({ profile("Mic", sealed_t0) });
    std::string text = sealed.to_json();
    EXPECT_TRUE(text.starts_with(R"({"status":{"Sealed":{"path":"/cal.json","sha256":")"));
    auto back = SealedEnergyCalibration::from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    // Equality has to cover the status as well as the artifact, since both are written and both
    // are needed to answer lookups after a restore.
    EXPECT_EQ(*back, sealed);

    auto missing = SealedEnergyCalibration::from_captured("/cal.json", std::optional<EnergyCalibrationArtifact> {});
    EXPECT_EQ(missing.to_json(), R"({"status":{"Missing":{"path":"/cal.json"}},"artifact":null})");
    EXPECT_EQ(SealedEnergyCalibration::from_json(missing.to_json()).value(), missing);
    // The status is an object whose single key names the variant, and an unknown name is an error,
    // not a missing calibration.
    EXPECT_FALSE(SealedEnergyCalibration::from_json(R"({"status":{"Other":{"path":"x"}},"artifact":null})"));

    EXPECT_NE(text.find(R"(","devices":["Mic"]}},"artifact":{)"), std::string::npos) << text;
    std::string const refused_text = R"({"status":{"Refused":{"path":"/cal.json","reason":"bad file"}},"artifact":null})";
    auto refused = SealedEnergyCalibration::from_json(refused_text);
    ASSERT_TRUE(refused) << refused.error().to_string();
    EXPECT_EQ(refused->status(), (EnergyCalibrationStatus { status::Refused { "/cal.json", "bad file" } }));
    // Writing the restored object must give back the same text, so a refusal survives storage with
    // its path and reason intact.
    EXPECT_EQ(refused->to_json(), refused_text);
}
