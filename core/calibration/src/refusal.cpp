/*
 * Turns a calibration refusal into text in two forms: display() builds a sentence for people, and
 * debug() builds the variant name followed by its fields. Both visit the same variant with one
 * handler per alternative, while variant_name() looks the name up by the variant's index. The
 * GuidedCalibrationRefused methods wrap those two texts in a prefix of their own.
 */
#include <palavo/calibration/refusal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace palavo::calibration {

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks from by type. The
// visits below have no catch-all handler, so adding an alternative to the variant stops
// compilation until each of them handles it.
template<class... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};

// Gives fmt an ordinary string, which display() prints bare and debug() prints quoted with {:?}.
std::string shown(std::filesystem::path const& path) { return path.string(); }

} // namespace

// The names must stand in the same order as the alternatives of Value, because the index of the
// held alternative selects the entry.
std::string_view EnergyCalibrationRefusal::variant_name() const
{
    static constexpr std::string_view names[] = { "DigitalSilence", "NoActiveSpeech", "InsufficientSpeech",
        "InsufficientSeparation", "NonFinite", "InvalidSampleRate", "ClockUnavailable", "ClockAnomaly", "Stale",
        "TimelineRollbackUnverifiedStream", "CapturePathGenerationMismatch", "Unreadable", "Malformed", "UnknownSchema",
        "DigestMismatch", "InvalidProfile", "Missing", "NoProfileForDevice", "Unwritable" };
    // This catches a missing or extra name only; two swapped names would still compile and
    // mislabel both refusals.
    static_assert(std::size(names) == std::variant_size_v<Value>);
    return names[m_value.index()];
}

// The wording is more than a message: SealedEnergyCalibration::from_captured stores it as the
// reason of a refused status, and digest_material() includes that reason. Rewording a sentence
// therefore changes the digest material of a refused calibration.
std::string EnergyCalibrationRefusal::display() const
{
    using namespace refusals;
    return std::visit(overloaded {
                          [](DigitalSilence const& r) {
                              // derive() reports this only for a capture with at least one sample,
                              // so the count is above zero when it comes from there.
                              return fmt::format("`{}` sent no sound: all {} samples were at the digital-silence floor; "
                                                 "check this device's input route",
                                  r.device_name, r.samples);
                          },
                          [](NoActiveSpeech const&) { return std::string("no active speech was measured"); },
                          [](InsufficientSpeech const& r) {
                              // Seconds are rounded to one decimal for reading; debug() prints the
                              // values unrounded.
                              return fmt::format("only {:.1f}s of active speech measured; at least {:.1f}s required",
                                  r.measured_seconds, r.required_seconds);
                          },
                          [](InsufficientSeparation const& r) {
                              // The 6 is a literal in this call, as the refusal is built from the
                              // threshold and the noise floor alone. A threshold of -47 over a
                              // noise floor of -50 reads "derived floor -47.0 dBFS sits within 6
                              // dB of the noise floor -50.0 dBFS".
                              return fmt::format("derived floor {:.1f} dBFS sits within {} dB of the noise floor {:.1f} dBFS",
                                  r.threshold_dbfs, 6, r.noise_floor_dbfs);
                          },
                          [](NonFinite const& r) { return fmt::format("measured `{}` is not finite", r.value); },
                          [](InvalidSampleRate const& r) { return fmt::format("invalid capture sample rate {}", r.sample_rate); },
                          [](ClockUnavailable const& r) { return fmt::format("admission clock unavailable: {}", r.reason); },
                          [](ClockAnomaly const& r) {
                              // The evidence text opens the sentence and tells which stamp was
                              // ahead: profile_at() passes "calibration artifact" or "calibration
                              // measurement". With stamp 2000 and clock 1500 the second reads
                              // "calibration measurement timestamp 2000 is in the future relative
                              // to admission clock 1500".
                              return fmt::format("{} timestamp {} is in the future relative to admission clock {}",
                                  r.evidence, r.evidence_unix_ms, r.now_unix_ms);
                          },
                          [](Stale const& r) {
                              // The three numbers let a reader redo the test: measured at 1000
                              // with a maximum age of 4000, a clock of 5001 is one millisecond too
                              // late.
                              return fmt::format("calibration expired: measured at {}, admission clock {}, maximum age {}ms",
                                  r.measured_at_unix_ms, r.now_unix_ms, r.max_age_ms);
                          },
                          [](TimelineRollbackUnverifiedStream const& r) {
                              // The artifact generation shown is the time handed to
                              // record_profile(), not a stamp read from the file.
                              return fmt::format("calibration timeline rollback for `{}`: measurement {} is newer than "
                                                 "artifact generation {}",
                                  r.device_name, r.measured_at_unix_ms, r.artifact_updated_at_unix_ms);
                          },
                          [](CapturePathGenerationMismatch const& r) {
                              // Rate and channels are paired per side, as in "measured
                              // 48000Hz/1ch, current 44100Hz/1ch". A refusal from for_capture()
                              // shows the same channel count twice, because only the rate was
                              // compared there.
                              return fmt::format("capture generation changed for `{}`: measured {}Hz/{}ch, current {}Hz/{}ch",
                                  r.device_name, r.expected_sample_rate, r.expected_channels, r.actual_sample_rate,
                                  r.actual_channels);
                          },
                          [](Unreadable const& r) { return fmt::format("cannot read {}: {}", shown(r.path), r.reason); },
                          [](Malformed const& r) { return fmt::format("malformed calibration {}: {}", shown(r.path), r.reason); },
                          [](UnknownSchema const& r) {
                              return fmt::format("unknown calibration schema `{}` in {}", r.schema, shown(r.path));
                          },
                          [](DigestMismatch const& r) { return fmt::format("calibration digest mismatch in {}", shown(r.path)); },
                          [](InvalidProfile const& r) {
                              return fmt::format("invalid profile for `{}` in {}: {}", r.device_name, shown(r.path), r.reason);
                          },
                          [](Missing const& r) { return fmt::format("no acoustic calibration at {}", shown(r.path)); },
                          [](NoProfileForDevice const& r) {
                              // Listing the measured devices helps to spot a renamed or mistyped
                              // one. An empty list would leave a blank after the colon, so it
                              // prints "none".
                              return fmt::format("no calibration profile for `{}` (measured: {})", r.device_name,
                                  r.known_devices.empty() ? std::string("none") : fmt::format("{}", fmt::join(r.known_devices, ", ")));
                          },
                          [](Unwritable const& r) { return fmt::format("cannot write {}: {}", shown(r.path), r.reason); },
                      },
        m_value);
}

// Formats the fields first and then chooses the frame around them: a bare name, parentheses or
// braces. Texts go through {:?}, which adds quotes and escapes, so a device name holding a quote
// or a line break cannot be confused with the next field.
std::string EnergyCalibrationRefusal::debug() const
{
    using namespace refusals;
    std::string fields = std::visit(overloaded {
                                        [](DigitalSilence const& r) { return fmt::format("device_name: {:?}, samples: {}", r.device_name, r.samples); },
                                        [](NoActiveSpeech const&) { return std::string(); },
                                        [](InsufficientSpeech const& r) {
                                            // Plain {} prints the shortest text that reads back to
                                            // the same float.
                                            return fmt::format("measured_seconds: {}, required_seconds: {}", r.measured_seconds, r.required_seconds);
                                        },
                                        [](InsufficientSeparation const& r) {
                                            return fmt::format("threshold_dbfs: {}, noise_floor_dbfs: {}", r.threshold_dbfs, r.noise_floor_dbfs);
                                        },
                                        [](NonFinite const& r) { return fmt::format("{:?}", r.value); },
                                        [](InvalidSampleRate const& r) { return fmt::format("{}", r.sample_rate); },
                                        [](ClockUnavailable const& r) { return fmt::format("reason: {:?}", r.reason); },
                                        [](ClockAnomaly const& r) {
                                            return fmt::format("evidence: {:?}, evidence_unix_ms: {}, now_unix_ms: {}", r.evidence,
                                                r.evidence_unix_ms, r.now_unix_ms);
                                        },
                                        [](Stale const& r) {
                                            return fmt::format("measured_at_unix_ms: {}, now_unix_ms: {}, max_age_ms: {}",
                                                r.measured_at_unix_ms, r.now_unix_ms, r.max_age_ms);
                                        },
                                        [](TimelineRollbackUnverifiedStream const& r) {
                                            return fmt::format("device_name: {:?}, measured_at_unix_ms: {}, artifact_updated_at_unix_ms: {}",
                                                r.device_name, r.measured_at_unix_ms, r.artifact_updated_at_unix_ms);
                                        },
                                        [](CapturePathGenerationMismatch const& r) {
                                            // Expected and actual stand next to each other for
                                            // each property here, whereas display() groups the
                                            // properties by side, so the argument order differs
                                            // between the two.
                                            return fmt::format("device_name: {:?}, expected_sample_rate: {}, actual_sample_rate: {}, "
                                                               "expected_channels: {}, actual_channels: {}",
                                                r.device_name, r.expected_sample_rate, r.actual_sample_rate, r.expected_channels,
                                                r.actual_channels);
                                        },
                                        [](Unreadable const& r) { return fmt::format("path: {:?}, reason: {:?}", shown(r.path), r.reason); },
                                        [](Malformed const& r) { return fmt::format("path: {:?}, reason: {:?}", shown(r.path), r.reason); },
                                        [](UnknownSchema const& r) { return fmt::format("path: {:?}, schema: {:?}", shown(r.path), r.schema); },
                                        [](DigestMismatch const& r) { return fmt::format("path: {:?}", shown(r.path)); },
                                        [](InvalidProfile const& r) {
                                            return fmt::format("path: {:?}, device_name: {:?}, reason: {:?}", shown(r.path), r.device_name, r.reason);
                                        },
                                        [](Missing const& r) { return fmt::format("path: {:?}", shown(r.path)); },
                                        [](NoProfileForDevice const& r) {
                                            // The vector is formatted as a range through
                                            // fmt/ranges.h, giving ["A", "B"], or [] when no
                                            // device is known.
                                            return fmt::format("device_name: {:?}, known_devices: {}", r.device_name, r.known_devices);
                                        },
                                        [](Unwritable const& r) { return fmt::format("path: {:?}, reason: {:?}", shown(r.path), r.reason); },
                                    },
        m_value);
    std::string_view name = variant_name();
    // Only NoActiveSpeech produces an empty text, as the other handlers write at least a label, a
    // number or a pair of quotes. It prints as its bare name.
    if (fields.empty())
        return std::string(name);
    // These two handlers write a value without a field name, so they take parentheses:
    // InvalidSampleRate(0) or NonFinite("peak_db"). The others read like Missing { path: "/a" }. A
    // new handler without field names has to be added to this test.
    bool tuple = is<NonFinite>() || is<InvalidSampleRate>();
    return tuple ? fmt::format("{}({})", name, fields) : fmt::format("{} {{ {} }}", name, fields);
}

// The fixed prefix comes before the sentence, as in "calibration_refused: no active speech was
// measured".
std::string GuidedCalibrationRefused::display() const { return "calibration_refused: " + refusal.display(); }

// Nests the inner form, for example GuidedCalibrationRefused(InvalidSampleRate(0)).
std::string GuidedCalibrationRefused::debug() const { return fmt::format("GuidedCalibrationRefused({})", refusal.debug()); }

} // namespace palavo::calibration
