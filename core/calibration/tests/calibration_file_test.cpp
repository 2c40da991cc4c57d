/*
 * Exercises the calibration file from both ends: artifacts built in memory are serialised or
 * saved, then read back from text or disk and compared, or altered first and expected to be
 * refused for one exact reason. The digest ties these together, because the reader recomputes it
 * from the parsed content, so a case aimed at another rule has to reseal the artifact after
 * changing it. Helpers supply a valid two-device artifact as the common starting point. Golden
 * files pin the written bytes, and the save during an app data reset runs in a child process.
 */
#include <palavo/calibration/calibration_file.h>

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include <palavo/base/crypto.h>
#include <palavo/config/runtime/app_data_gate.h>
#include <palavo/testing/build_paths.h>
#include <palavo/testing/testing.h>

#include "../src/calibration_json.h"
#include "calibration_fixtures.h"

using namespace palavo::calibration;
using calibration_fixtures::profile;
using palavo::testing::TempDir;

namespace {

constexpr std::uint64_t t0 = 1'700'000'000'000;

// The devices go in as USB Mic, then Built-in, but come out sorted by name, so profiles[0] is
// Built-in. The newest measurement is t0 - 10, which is the lower limit for the artifact's own
// timestamp.
EnergyCalibrationArtifact two_devices()
{
    auto artifact = EnergyCalibrationArtifact::empty(t0);
    artifact.upsert_profile(profile("USB Mic", t0 - 10), t0);
    artifact.upsert_profile(profile("Built-in", t0 - 20), t0);
    return artifact;
}

// Doubles each line's leading spaces, so two become four, and ends the text with a newline that
// the saved form lacks. Each input line must hold a character other than a space, because the
// found position is used directly.
std::string reindented(std::string const& text)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        auto indent = line.find_first_not_of(' ');
        out += std::string(indent * 2, ' ') + line.substr(indent) + "\n";
    }
    return out;
}

template<typename T>
bool refused_as(CalibrationResult<EnergyCalibrationArtifact> const& result)
{
    // The error may be read only when there is no value, so the failure check has to come first.
    return !result && result.error().is<T>();
}

} // namespace

TEST(CalibrationFile, SavedFileReadsBackWithItsDigest)
{
    TempDir dir;
    auto path = dir / "settings/energy-calibration.json";
    auto artifact = two_devices();
    // The settings directory does not exist yet in the fresh temporary directory, so save must
    // create the parent as well as the file.
    ASSERT_TRUE(artifact.save(path));

    std::string text = palavo::testing::read_file(path);
    EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"palavo.energy-calibration.v2\",\n  \"updated_at_unix_ms\": 1700000000000,"));
    EXPECT_NE(text.back(), '\n');
    // Floats are written as short decimal text, not as the widened binary value of 15.9f, and
    // whole numbers keep their \".0\". The digest is taken over such text, so this format is part
    // of the file contract.
    EXPECT_NE(text.find("\"activity_margin_db\": 15.9,"), std::string::npos);
    EXPECT_NE(text.find("\"active_speech_median_dbfs\": -20.0,"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The digest cannot cover itself, so it is cleared on a copy before the compact form is
    // hashed. The indented text on disk is never what gets hashed.
    auto unsealed = artifact;
    unsealed.digest.clear();
    EXPECT_EQ(artifact.digest, palavo::sha256_hex(unsealed.compact_json()));
    EXPECT_EQ(artifact.device_names(), (std::vector<std::string> { "Built-in", "USB Mic" }));

    auto loaded = EnergyCalibrationArtifact::load(path);
    // There are two layers to unwrap: the outer result says whether reading was refused, the inner
    // optional whether a file was there at all.
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().display());
    EXPECT_EQ(**loaded, artifact);

    auto missing = EnergyCalibrationArtifact::load(dir / "none.json");
    // A file that does not exist is a successful load with an empty optional, which lets callers
    // tell it from a file that was refused.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST(CalibrationFile, DigestIgnoresWhiteSpaceButNotContent)
{
    auto artifact = two_devices();
    std::string text = artifact.indented_json();
    // This passes because the reader hashes its own compact rendering of the parsed values, not
    // the bytes it was given. It also relies on upsert_profile leaving a current digest, since
    // nothing here calls seal.
    EXPECT_TRUE(EnergyCalibrationArtifact::from_bytes(reindented(text), "f.json"));

    std::string altered = text;
    auto at = altered.find("\"existence_threshold_dbfs\": -35.9");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 33 characters long and its replacement has the same length. A floor of
    // -35.8 is still valid between the noise at -50 and speech at -20, so only the digest can give
    // the edit away.
    altered.replace(at, 33, "\"existence_threshold_dbfs\": -35.8");
    EXPECT_TRUE(refused_as<refusals::DigestMismatch>(EnergyCalibrationArtifact::from_bytes(altered, "f.json")));

    auto reordered = artifact;
    // Swapping without resealing shows that the order of the profiles is part of the hashed
    // content.
    std::swap(reordered.profiles[0], reordered.profiles[1]);
    EXPECT_TRUE(refused_as<refusals::DigestMismatch>(EnergyCalibrationArtifact::from_bytes(reordered.indented_json(), "f.json")));

    // Another writer that prints -20.0 as -20 computes a digest this system never reproduces.
    auto foreign = artifact;
    foreign.digest.clear();
    std::string compact = foreign.compact_json();
    std::string shortened;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        if (compact.compare(i, 5, "-20.0") == 0) {
            shortened += "-20";
            // Together with the loop's own increment this steps over the five characters of
            // \"-20.0\" after \"-20\" has been written in their place.
            i += 4;
        } else {
            shortened += compact[i];
        }
    }
    foreign.digest = palavo::sha256_hex(shortened);
    // The values are unchanged and the digest is correct for the shortened text, but the reader
    // prints -20.0 again before hashing and gets a different result.
    auto refused = EnergyCalibrationArtifact::from_bytes(foreign.indented_json(), "f.json");
    ASSERT_TRUE(refused_as<refusals::DigestMismatch>(refused));
    EXPECT_EQ(refused.error().display(), "calibration digest mismatch in f.json");
}

TEST(CalibrationFile, RefusalsOfTheWholeFile)
{
    // Takes the artifact by value, so base stays intact, and seals after the change. Without the
    // new digest these cases would be refused as a mismatch before proving anything about their
    // own rule.
    auto sealed = [](EnergyCalibrationArtifact a) {
        a.seal();
        return a.indented_json();
    };
    auto base = two_devices();

    auto duplicate = base;
    // Pushed straight into the vector because upsert_profile would replace the entry of the same
    // device instead of adding a second one.
    duplicate.profiles.push_back(duplicate.profiles[0]);
    auto dup = EnergyCalibrationArtifact::from_bytes(sealed(duplicate), "f.json");
    ASSERT_TRUE(refused_as<refusals::InvalidProfile>(dup));
    EXPECT_EQ(dup.error().get_if<refusals::InvalidProfile>()->reason, "duplicate device profile");

    auto rollback = base;
    rollback.updated_at_unix_ms = t0 - 11; // one before the USB Mic's measurement
    EXPECT_TRUE(refused_as<refusals::TimelineRollbackUnverifiedStream>(EnergyCalibrationArtifact::from_bytes(sealed(rollback), "f.json")));
    // Equality is allowed: the file may carry the same timestamp as its newest measurement, just
    // not an earlier one.
    rollback.updated_at_unix_ms = t0 - 10;
    EXPECT_TRUE(EnergyCalibrationArtifact::from_bytes(sealed(rollback), "f.json"));

    auto schema = base;
    schema.schema = "palavo.energy-calibration.v1";
    auto unknown = EnergyCalibrationArtifact::from_bytes(sealed(schema), "f.json");
    ASSERT_TRUE(refused_as<refusals::UnknownSchema>(unknown));
    EXPECT_EQ(unknown.error().display(), "unknown calibration schema `palavo.energy-calibration.v1` in f.json");

    std::string text = sealed(base);
    // Covers text that is not complete JSON, a top level that is not an object, a repeated key, a
    // missing field, a negative value for an unsigned time and an object where the profile list
    // belongs.
    std::vector<std::string> malformed {
        "",
        text.substr(0, text.size() / 2), // torn write
        "[]",
        R"({"schema": "palavo.energy-calibration.v2", "schema": "x", "updated_at_unix_ms": 1, "profiles": [], "digest": ""})",
        R"({"schema": "palavo.energy-calibration.v2", "profiles": [], "digest": ""})",
        R"({"schema": "palavo.energy-calibration.v2", "updated_at_unix_ms": -1, "profiles": [], "digest": ""})",
        R"({"schema": "palavo.energy-calibration.v2", "updated_at_unix_ms": 1, "profiles": {}, "digest": ""})",
    };
    // A level past the float range is malformed, not an infinite level.
    auto level = text.find("\"active_speech_median_dbfs\": ");
    ASSERT_NE(level, std::string::npos);
    // The key with its quotes, colon and space is 29 characters long, so level + 29 is where the
    // number starts. It ends at the next comma, line break or brace.
    auto level_end = text.find_first_of(",\n}", level + 29);
    malformed.push_back(text.substr(0, level + 29) + "-1e39" + text.substr(level_end));
    for (auto const& bytes : malformed)
        EXPECT_TRUE(refused_as<refusals::Malformed>(EnergyCalibrationArtifact::from_bytes(bytes, "f.json"))) << bytes;

    // Unknown keys are ignored (and do not enter the digest).
    auto extra = text;
    // Position 1 is just behind the opening brace, so the note becomes the first key of the object
    // and the rest of the text stays as it was sealed.
    extra.insert(1, "\n  \"comment\": \"hand note\",");
    EXPECT_TRUE(EnergyCalibrationArtifact::from_bytes(extra, "f.json"));
}

TEST(CalibrationFile, ProfileValidation)
{
    struct Case {
        char const* reason;
        std::function<void(EnergyCalibrationProfile&)> change;
    };
    // The fingerprint is derived from the capture path, so changing the path alone would also
    // cause a fingerprint mismatch. Recomputing it leaves the intended fault as the only one; the
    // mismatch case skips this on purpose.
    auto refingerprint = [](EnergyCalibrationProfile& p) { p.validity.capture_path_fingerprint = p.capture_path.fingerprint(); };
    // Boundaries worth noting: a version or device name made of spaces counts as empty, and an
    // existence floor equal to the speech median of -20 is already refused, since it must lie
    // strictly below.
    std::vector<Case> cases {
        { "empty version", [](auto& p) { p.version = "  "; } },
        { "profile version does not carry the v2 validity contract", [](auto& p) { p.version = "cal1-mic-1"; } },
        { "zero measurement timestamp", [](auto& p) { p.measured_at_unix_ms = 0; } },
        { "empty device name", [&](auto& p) { p.capture_path.device_name = " "; refingerprint(p); } },
        { "zero sample rate", [&](auto& p) { p.capture_path.sample_rate = 0; refingerprint(p); } },
        { "zero channel count", [&](auto& p) { p.capture_path.channels = 0; refingerprint(p); } },
        { "unknown validity policy", [](auto& p) { p.validity.policy = "yearly"; } },
        { "validity lifetime differs from the product policy", [](auto& p) { p.validity.max_age_ms = 2'592'000'001; } },
        { "capture-path fingerprint mismatch", [](auto& p) { p.capture_path.sample_rate = 44100; } },
        { "non-finite level", [](auto& p) { p.floors.existence_threshold_dbfs = std::numeric_limits<float>::infinity(); } },
        { "existence floor is not below the measured speech level", [](auto& p) { p.floors.existence_threshold_dbfs = -20.0f; } },
        { "existence floor sits within the noise floor", [](auto& p) {
             // The floor is 15 dB below speech, so that rule holds, but only 5.5 dB above the
             // noise floor, less than the 6 dB that must separate them.
             p.floors.existence_threshold_dbfs = -40.0f;
             p.measurement.active_speech_median_dbfs = -25.0f;
             p.measurement.noise_floor_dbfs = -45.5f;
         } },
        { "zero region/valley duration", [](auto& p) { p.derivation.min_valley_ms = 0; } },
    };
    // The unchanged fixture has to be valid, otherwise a reason reported below might not come from
    // the case's own change.
    EXPECT_EQ(profile().validate(), std::nullopt);
    for (auto const& c : cases) {
        auto p = profile();
        c.change(p);
        EXPECT_EQ(p.validate(), std::optional<std::string>(c.reason));
    }
    auto no_noise = profile();
    no_noise.measurement.noise_floor_dbfs.reset();
    // Without a noise floor just the speech limit remains, and a floor 1 dB below the median of
    // -20 satisfies it.
    no_noise.floors.existence_threshold_dbfs = -21.0f;
    EXPECT_EQ(no_noise.validate(), std::nullopt);
}

TEST(CalibrationFile, FingerprintBindsRateAndChannels)
{
    CalibrationCapturePath mic { "Mic", 48000, 1 };
    EXPECT_EQ(mic.fingerprint().size(), 64u);
    // A device that keeps its name but changes rate or channel count counts as a different capture
    // path, so its old measurement cannot be carried over.
    EXPECT_NE(mic.fingerprint(), (CalibrationCapturePath { "Mic", 44100, 1 }).fingerprint());
    EXPECT_NE(mic.fingerprint(), (CalibrationCapturePath { "Mic", 48000, 2 }).fingerprint());
    EXPECT_EQ(mic.fingerprint(), (CalibrationCapturePath { "Mic", 48000, 1 }).fingerprint());
}

TEST(CalibrationFile, FloatText)
{
    struct Case {
        float value;
        char const* text;
    };
    // Whole numbers gain \".0\" in plain notation but not in exponent form, exponents carry no
    // plus sign or padding, and NaN becomes null because JSON has no number for it.
    for (auto c : { Case { 6.0f, "6.0" }, Case { -45.9f, "-45.9" }, Case { 15.9f, "15.9" }, Case { 0.001f, "0.001" },
             Case { 1e-7f, "1e-7" }, Case { 1.5e-7f, "1.5e-7" }, Case { 1.5e20f, "1.5e20" }, Case { 1234567.0f, "1234567.0" },
             Case { 0.0f, "0.0" }, Case { std::numeric_limits<float>::quiet_NaN(), "null" } })
        EXPECT_EQ(palavo::calibration::json::format_f32(c.value), c.text);
}

TEST(CalibrationFile, SaveAfterLatchedResetFailsWithoutRecreatingTheDirectory)
{
    TempDir dir;
    auto settings = dir / "settings";
    // The reset state outlives the handle that set it, so a child process keeps it away from the
    // other tests. Each nonzero status names the step that failed: 1 no reset begun, 2 save
    // succeeded, 3 wrong or no refusal, 4 directory recreated.
    int status = palavo::testing::run_in_child([&] {
        {
            auto reset = palavo::config::begin_app_data_reset();
            if (!reset)
                return 1;
            // The handle is destroyed at the end of this block, so the save below shows that
            // writes stay blocked even after the reset object is gone.
            reset->mark_destructive_started();
        }
        auto artifact = two_devices();
        if (artifact.save(settings / "energy-calibration.json"))
            return 2;
        auto recorded = EnergyCalibrationArtifact::record_profile(settings / "energy-calibration.json", profile(), t0);
        if (recorded || !recorded.error().is<refusals::Unwritable>())
            return 3;
        return std::filesystem::exists(settings) ? 4 : 0;
    });
    EXPECT_EQ(status, 0);
}

namespace {

std::filesystem::path golden(char const* name)
{
    return std::filesystem::path(PALAVO_TEST_SOURCE_DIR) / "tests" / "golden" / name;
}

// Two profiles, one without a noise floor, a device name that needs escaping
// and floats of every text form.
EnergyCalibrationArtifact golden_artifact()
{
    auto artifact = two_devices();
    // The quote, the tab and the control character each need escaping in JSON. The floor derives
    // to -12.5 - 15.9 = -28.4, far above the noise of -61.25, so the fixture can be built before
    // the noise floor is removed.
    auto odd = profile("Mic \"2\"\t\x01", t0 - 30, 44100, 2, -12.5f, -61.25f);
    odd.measurement.noise_floor_dbfs.reset();
    // These two values force the small and the large exponent form. They are set after derivation,
    // so the floor keeps its derived value, and the result still passes validation when read back.
    odd.measurement.peak_dbfs = 1e-7f;
    odd.derivation.activity_margin_db = 1.5e20f;
    artifact.upsert_profile(odd, t0);
    artifact.seal();
    return artifact;
}

} // namespace

TEST(CalibrationFile, TheWrittenFormsAreTheGoldenFiles)
{
    auto const artifact = golden_artifact();
    auto const indented = palavo::testing::read_file(golden("energy-calibration.json"));
    ASSERT_FALSE(indented.empty());
    // Compared byte for byte, since a change in key order, escaping or number text would alter the
    // compact form and make files already sealed fail their digest check.
    EXPECT_EQ(artifact.indented_json(), indented);
    EXPECT_EQ(artifact.compact_json(), palavo::testing::read_file(golden("energy-calibration.compact.json")));
    auto read = EnergyCalibrationArtifact::from_bytes(indented, "f.json");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, artifact);
}

// The reader's refusals, word for word.
TEST(CalibrationFile, RefusalTexts)
{
    auto const text = golden_artifact().compact_json();
    // The edits leave the digest stale, yet each case expects a malformed refusal, so the shape
    // and types of the fields must be judged before the digest is.
    auto edited = [&](std::string_view from, std::string_view to) { return palavo::testing::replaced(text, from, to); };
    // Several edits rename the old value's key to \"x\", which is ignored, so the text stays
    // well-formed JSON and just the named field is wrong. The reason lists the enclosing fields
    // from the outside in. 4294967296 is one more than a 32-bit unsigned integer can hold.
    struct Case {
        std::string bytes;
        char const* reason;
    } const cases[] = {
        { "[1]", "invalid type: sequence, expected struct EnergyCalibrationArtifact" },
        { edited("\"schema\":\"palavo.energy-calibration.v2\",", ""), "missing field `schema`" },
        { edited("\"updated_at_unix_ms\":1700000000000", "\"updated_at_unix_ms\":\"1\""),
            "updated_at_unix_ms: invalid type: string, expected integer for `updated_at_unix_ms`" },
        { edited("\"sample_rate\":48000", "\"sample_rate\":4294967296"),
            "profiles: capture_path: sample_rate: invalid value: integer `4294967296` out of range for `sample_rate`" },
        { edited("\"channels\":1", "\"channels\":-1"),
            "profiles: capture_path: channels: invalid value: integer `-1` out of range for `channels`" },
        { edited("\"device_name\":\"Built-in\"", "\"device_name\":null"),
            "profiles: capture_path: device_name: invalid type: null, expected a string" },
        { edited("\"peak_dbfs\":-3.0", "\"peak_dbfs\":\"x\""), "profiles: measurement: peak_dbfs: invalid type: string, expected f32" },
        { edited("\"peak_dbfs\":-3.0", "\"peak_dbfs\":-1e39"),
            "profiles: measurement: peak_dbfs: invalid value: floating point `-1e+39` out of range for f32" },
        { edited("\"floors\":{", "\"floors\":[],\"x\":{"), "profiles: floors: invalid type: sequence, expected struct CalibrationFloors" },
        { edited("\"derivation\":{", "\"derivation\":7,\"x\":{"), "profiles: derivation: invalid type: integer, expected struct CalibrationDerivation" },
        { edited("\"policy\":", "\"x\":"), "profiles: validity: missing field `policy`" },
        { edited("\"profiles\":[", "\"profiles\":{},\"x\":["), "profiles: invalid type: map, expected a sequence" },
    };
    for (auto const& c : cases) {
        auto read = EnergyCalibrationArtifact::from_bytes(c.bytes, "f.json");
        ASSERT_TRUE(refused_as<refusals::Malformed>(read)) << c.reason;
        EXPECT_EQ(read.error().get_if<refusals::Malformed>()->reason, c.reason) << c.bytes;
    }
}
