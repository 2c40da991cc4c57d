/*
 * Follows a guided measurement from the capture receipt to the stored file. A receipt is either
 * refused with an exact message or derived into a profile, which record_profile then merges into
 * the artifact on disk by device name. Later cases start from a file that already exists, is
 * damaged or cannot be reached, and check both the returned result and what is left on disk. Times
 * are passed in explicitly, so no case depends on the real clock.
 */
#include <palavo/calibration/guided_calibration.h>

#include <gtest/gtest.h>

#include <palavo/testing/entries_starting_with.h>
#include <palavo/testing/testing.h>

#include "calibration_fixtures.h"

using namespace palavo::calibration;
using calibration_fixtures::profile;
using calibration_fixtures::receipt;
using palavo::testing::TempDir;

namespace {

constexpr std::uint64_t guided_t0 = 1'700'000'000'000;

// Matches by prefix alone, so callers can count and read backups without knowing the rest of the
// name.
std::vector<std::filesystem::path> backups_in(std::filesystem::path const& dir)
{
    return palavo::testing::entries_starting_with(dir, "energy-calibration.json.bak-");
}

} // namespace

TEST(GuidedCalibration, RefusalTable)
{
    // Dead input means that every captured sample was digital zero, here 48000 of 48000. This is
    // reported ahead of any level problem, because the cause is the input route and not the
    // speaker.
    auto silent = receipt("USB Mic", 48000);
    silent.sample_count = 48000;
    silent.digital_zero_samples = 48000;
    silent.active_speech_samples = 0;
    silent.active_speech_median_db = -20.0f; // levels do not matter for dead input

    auto no_speech = receipt();
    // A median of negative infinity stands for no measured speech and gets its own message,
    // whereas a NaN peak is reported as a value that is not finite.
    no_speech.active_speech_median_db = -std::numeric_limits<float>::infinity();
    auto broken_peak = receipt();
    broken_peak.peak_db = std::numeric_limits<float>::quiet_NaN();
    auto zero_rate = receipt("Mic", 0);

    struct Case {
        palavo::energy::CaptureLevelReceipt input;
        std::string display;
    };
    // The 47999 active samples last just under a second and print as 1.0s, yet are refused, so the
    // limit is not applied to the rounded text. In the last case -30 - 15.9 = -45.9, which is only
    // 4.1 dB above the noise at -50.
    std::vector<Case> cases {
        { zero_rate, "invalid capture sample rate 0" },
        { silent, "`USB Mic` sent no sound: all 48000 samples were at the digital-silence floor; check this device's input route" },
        { no_speech, "no active speech was measured" },
        { broken_peak, "measured `peak_db` is not finite" },
        { receipt("Mic", 48000, -20.0f, -50.0f, 47999), "only 1.0s of active speech measured; at least 1.0s required" },
        { receipt("Mic", 48000, -30.0f, -50.0f), "derived floor -45.9 dBFS sits within 6 dB of the noise floor -50.0 dBFS" },
    };
    for (auto const& c : cases) {
        auto derived = EnergyCalibrationProfile::derive(c.input, guided_t0, guided_capture_source);
        ASSERT_FALSE(derived) << c.display;
        EXPECT_EQ(derived.error().display(), c.display);
        // The wrapper adds a fixed prefix and leaves the refusal's own text untouched.
        EXPECT_EQ(GuidedCalibrationRefused { derived.error() }.display(), "calibration_refused: " + c.display);
    }
    auto silence = EnergyCalibrationProfile::derive(silent, guided_t0, guided_capture_source);
    EXPECT_EQ(silence.error(), EnergyCalibrationRefusal(refusals::DigitalSilence { "USB Mic", 48000 }));
    EXPECT_EQ(silence.error().debug(), R"(DigitalSilence { device_name: "USB Mic", samples: 48000 })");
}

TEST(GuidedCalibration, DerivedProfile)
{
    auto derived = EnergyCalibrationProfile::derive(receipt("MacBook Pro Microphone", 48000, -20.0f, -50.0f), guided_t0, guided_capture_source);
    ASSERT_TRUE(derived);
    auto const& p = *derived;
    // The version joins the contract prefix, the device slug and the measurement time, so
    // measuring the same device again later gives a new version.
    EXPECT_EQ(p.version, "cal2-macbook-pro-microphone-1700000000000");
    // Compared exactly, which works because the expected value is computed with the same float
    // subtraction; going through double could differ in the last bit.
    EXPECT_EQ(p.floors.existence_threshold_dbfs, -20.0f - 15.9f);
    EXPECT_EQ(p.measurement.noise_floor_dbfs, -50.0f);
    EXPECT_EQ(p.measurement.source, "guided_capture");
    EXPECT_EQ(p.derivation, CalibrationDerivation {});
    EXPECT_EQ(p.validity.capture_path_fingerprint, (CalibrationCapturePath { "MacBook Pro Microphone", 48000, 1 }).fingerprint());
    EXPECT_EQ(p.validate(), std::nullopt);

    // Negative infinity as noise means that none was measured, and the profile stores it as
    // absent. The same speech level of -30 is refused in the table above when the noise is -50, so
    // the noise margin is skipped here.
    auto no_noise = EnergyCalibrationProfile::derive(receipt("Mic", 48000, -30.0f, -std::numeric_limits<float>::infinity()), guided_t0, "guided_capture");
    ASSERT_TRUE(no_noise);
    EXPECT_FALSE(no_noise->measurement.noise_floor_dbfs);
}

TEST(GuidedCalibration, DeviceSlugs)
{
    // Letters are lowered, each run of other characters becomes one dash, and dashes at the ends
    // are dropped. A name with nothing usable becomes \"device\".
    EXPECT_EQ(device_slug("MacBook Pro Microphone"), "macbook-pro-microphone");
    EXPECT_EQ(device_slug("  (USB) Mic #2  "), "usb-mic-2");
    EXPECT_EQ(device_slug("Микрофон"), "device");
    EXPECT_EQ(device_slug(std::string(40, 'A')), std::string(24, 'a'));
    // The 23 letters plus a dash fill the limit of 24 characters, and the dash left at the end is
    // then trimmed.
    EXPECT_EQ(device_slug("abcdefghijklmnopqrstuvw xyz"), "abcdefghijklmnopqrstuvw"); // cut at the separator
}

TEST(GuidedCalibration, RecordProfileReplacesAndSorts)
{
    TempDir dir;
    auto path = dir / "settings/energy-calibration.json";
    auto first = EnergyCalibrationArtifact::record_profile(path, profile("USB Mic", guided_t0), guided_t0);
    ASSERT_TRUE(first) << first.error().display();
    std::string text = palavo::testing::read_file(path);
    EXPECT_NE(text.find("\"schema\": \"palavo.energy-calibration.v2\""), std::string::npos);
    EXPECT_NE(text.find("\"version\": \"cal2-usb-mic-1700000000000\""), std::string::npos);
    EXPECT_NE(text.find(first->digest), std::string::npos);

    // The device name is the key: the newer measurement takes the place of the old one, so the
    // count stays at one.
    auto replaced = EnergyCalibrationArtifact::record_profile(path, profile("USB Mic", guided_t0 + 5, 48000, 1, -18.0f), guided_t0 + 5);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->profiles.size(), 1u);
    EXPECT_EQ(replaced->profiles[0].measured_at_unix_ms, guided_t0 + 5);

    auto both = EnergyCalibrationArtifact::record_profile(path, profile("Built-in", guided_t0 + 9), guided_t0 + 9);
    ASSERT_TRUE(both);
    // The second device was added last but is listed first, since profiles are kept sorted by name
    // whatever the order of recording.
    EXPECT_EQ(both->device_names(), (std::vector<std::string> { "Built-in", "USB Mic" }));
    EXPECT_EQ(both->updated_at_unix_ms, guided_t0 + 9);
    auto loaded = EnergyCalibrationArtifact::load(path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, *both);

    // Clock rollback and invalid profiles change nothing.
    auto rollback = EnergyCalibrationArtifact::record_profile(path, profile("Mic", guided_t0 + 20), guided_t0 + 19);
    // The profile was measured at +20 but is recorded at +19, so the artifact would be older than
    // its own content.
    EXPECT_TRUE(!rollback && rollback.error().is<refusals::TimelineRollbackUnverifiedStream>());
    auto invalid = profile("Mic", guided_t0 + 20);
    invalid.measured_at_unix_ms = 0;
    auto refused = EnergyCalibrationArtifact::record_profile(path, invalid, guided_t0 + 20);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().get_if<refusals::InvalidProfile>()->reason, "zero measurement timestamp");
    // Comparing the whole text with the last good artifact shows that neither refused call rewrote
    // the file, not even its timestamp.
    EXPECT_EQ(palavo::testing::read_file(path), both->indented_json());
}

TEST(GuidedCalibration, RefusedFileIsBackedUpThenReplaced)
{
    TempDir dir;
    auto path = dir / "energy-calibration.json";
    ASSERT_TRUE(EnergyCalibrationArtifact::record_profile(path, profile("USB Mic", guided_t0), guided_t0));
    ASSERT_TRUE(EnergyCalibrationArtifact::record_profile(path, profile("Built-in", guided_t0), guided_t0));
    std::string original = palavo::testing::read_file(path);
    std::string altered = original;
    // Changes the first floor in the file without resealing it. The value itself is still
    // acceptable, so the digest is what makes the file refused.
    altered.replace(altered.find("-35.9"), 5, "-35.5");
    palavo::testing::write_file(path, altered);

    auto recorded = EnergyCalibrationArtifact::record_profile(path, profile("Studio", guided_t0 + 1), guided_t0 + 1);
    ASSERT_TRUE(recorded) << recorded.error().display();
    // Nothing from the refused file is carried over: USB Mic and Built-in are gone and have to be
    // measured again, or looked up in the backup.
    EXPECT_EQ(recorded->device_names(), std::vector<std::string> { "Studio" });
    auto backups = backups_in(dir.path());
    ASSERT_EQ(backups.size(), 1u);
    // The backup must hold the altered bytes exactly as found, because it is the sole remaining
    // copy of the earlier profiles.
    EXPECT_EQ(palavo::testing::read_file(backups[0]), altered);
    EXPECT_TRUE(EnergyCalibrationArtifact::load(path).value().has_value());
}

TEST(GuidedCalibration, ReadAndWriteFailuresAreTold)
{
    TempDir dir;
    // A directory where the file should be: cannot read, nothing touched.
    auto as_dir = dir / "energy-calibration.json";
    // A path that exists but cannot be read as a file must not be treated as missing, since
    // recording would then try to replace it.
    std::filesystem::create_directory(as_dir);
    auto unreadable = EnergyCalibrationArtifact::record_profile(as_dir, profile(), guided_t0);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is<refusals::Unreadable>()) << unreadable.error().debug();
    EXPECT_TRUE(std::filesystem::is_directory(as_dir));

    // A parent that is a file: the save fails and says so as a write failure.
    palavo::testing::write_file(dir / "blocker", "x");
    auto path = dir / "blocker/energy-calibration.json";
    auto unwritable = EnergyCalibrationArtifact::record_profile(path, profile(), guided_t0);
    ASSERT_FALSE(unwritable);
    // The parent is a regular file, so nothing can exist below it. The read step has to let this
    // pass as no earlier calibration, which leaves the save to report the failure.
    ASSERT_TRUE(unwritable.error().is<refusals::Unwritable>()) << unwritable.error().debug();
    EXPECT_TRUE(unwritable.error().display().starts_with("cannot write " + path.string() + ": "));
}
