/*
 * Turns calibration records into JSON text and back. Writing goes from write_artifact through the
 * registered records into a Writer, which appends to one string and keeps a stack of flags, one
 * for each open bracket, to place commas and indentation. Reading takes two steps: parse_strict
 * builds a Json value from bytes, then read_artifact converts that value into an artifact. Both
 * steps reduce their errors to plain text.
 */
#include "calibration_json.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include <palavo/base/fs.h>
#include <palavo/base/json_escape.h>
#include <palavo/base/json_record.h>

namespace palavo::calibration::json {

using json = palavo::json::Json;

// Takes the shortest scientific text from to_chars, splits it into digits and exponent, and places
// the decimal point itself, so one fixed spelling comes out for each value.
std::string format_f32(float value)
{
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value))
        return "null";
    if (value == 0.0f)
        return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, std::size_t(end - buffer));
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    // text is "d[.ddd]e±XX": collect the digits and the decimal exponent.
    auto e_at = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_at))
        if (c != '.')
            digits += c;
    // from_chars does not accept a leading plus sign, so "+03" has to become "03" before it is
    // parsed.
    int exponent = 0;
    std::string_view exp_text = text.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    int const length = int(digits.size());
    // 1500 arrives as "1.5e+03": digits "15", exponent 3, so k is 2 and point is 4, which gives
    // "1500.0". 23.5 has digits "235", k -1 and point 2, so the digits are split after the second.
    int const k = exponent - (length - 1); // value = digits * 10^k
    int const point = length + k;          // digits before the decimal point
    // The limit of 13 digits before the point makes 1e12 print in full, while 1e13 has point 14
    // and falls to the exponent form.
    if (k >= 0 && point <= 13) {
        out += digits;
        out.append(std::size_t(k), '0');
        out += ".0";
    } else if (point > 0 && point <= 13) {
        out += digits.substr(0, std::size_t(point));
        out += '.';
        out += digits.substr(std::size_t(point));
    } else if (point > -6 && point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else {
        // Here 1e-7 has point -6 and prints as "1e-7"; 1e-6 has point -5 and still prints as
        // "0.000001".
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

void Writer::newline()
{
    if (m_layout == Layout::compact)
        return;
    m_out += '\n';
    // The depth of the flag stack is the nesting depth, at two spaces a level.
    m_out.append(m_first.size() * 2, ' ');
}

void Writer::open(char bracket)
{
    m_out += bracket;
    m_first.push_back(true);
}

// The flag is popped before the line break so that the bracket lines up with the line that opened
// it. An empty container stays on one line, as "{}".
void Writer::close(char bracket)
{
    bool empty = m_first.back();
    m_first.pop_back();
    if (!empty)
        newline();
    m_out += bracket;
}

// Needs an open container, since it reads the top flag. Values add no comma themselves; only key()
// and element() come through here.
void Writer::separator()
{
    if (!m_first.back())
        m_out += ',';
    m_first.back() = false;
    newline();
}

void Writer::key(std::string_view name)
{
    separator();
    string(name);
    m_out += m_layout == Layout::compact ? ":" : ": ";
}

void Writer::string(std::string_view text) { palavo::json::append_json_string(m_out, text); }

void Writer::unsigned_integer(std::uint64_t value) { m_out += fmt::format("{}", value); }

void Writer::float32(float value) { m_out += format_f32(value); }

} // namespace palavo::calibration::json

namespace palavo::json {

using calibration::CalibrationCapturePath;
using calibration::CalibrationDerivation;
using calibration::CalibrationFloors;
using calibration::CalibrationMeasurement;
using calibration::CalibrationValidity;
using calibration::EnergyCalibrationArtifact;
using calibration::EnergyCalibrationProfile;

// The file is written as objects only; unknown keys are skipped.
constexpr FieldPolicy calibration_objects { .array_form = false };

// These registrations are what write_record and read_record work from further down.
PALAVO_JSON_RECORD(CalibrationCapturePath, calibration_objects, device_name, sample_rate, channels)

PALAVO_JSON_RECORD(CalibrationMeasurement, calibration_objects, source, sample_count, active_speech_samples,
    active_speech_median_dbfs, noise_floor_dbfs, peak_dbfs)

PALAVO_JSON_RECORD(CalibrationDerivation, calibration_objects, rule, activity_margin_db, min_region_ms, min_valley_ms)

PALAVO_JSON_RECORD(CalibrationFloors, calibration_objects, existence_threshold_dbfs)

PALAVO_JSON_RECORD(CalibrationValidity, calibration_objects, policy, max_age_ms, capture_path_fingerprint)

PALAVO_JSON_RECORD(EnergyCalibrationProfile, calibration_objects, version, measured_at_unix_ms, capture_path, measurement,
    derivation, floors, validity)

PALAVO_JSON_RECORD(EnergyCalibrationArtifact, calibration_objects, schema, updated_at_unix_ms, profiles, digest)

} // namespace palavo::json

namespace palavo::calibration::json {

using Reason = std::unexpected<std::string>;

void write_artifact(Writer& out, EnergyCalibrationArtifact const& artifact) { palavo::json::write_record(out, artifact); }

// A sealed calibration carries a whole calibration file (read with
// `metadata_read_limit`) beside its status.
constexpr std::size_t calibration_read_limit = 2 * metadata_read_limit;

std::expected<json, std::string> parse_strict(std::string_view bytes)
{
    // Reading numbers straight to 32 bits avoids rounding twice, first to double and then to
    // float, which could miss the value that was written.
    auto parsed = palavo::json::parse_strict(bytes, { .max_bytes = calibration_read_limit, .f32_numbers = true });
    if (!parsed)
        return Reason(parsed.error().message());
    return std::move(*parsed);
}

std::expected<EnergyCalibrationArtifact, std::string> read_artifact(json const& value)
{
    auto artifact = palavo::json::read_record<EnergyCalibrationArtifact>(value);
    if (!artifact)
        return Reason(artifact.error().to_string());
    return std::move(*artifact);
}

} // namespace palavo::calibration::json
