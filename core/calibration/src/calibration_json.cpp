#include "calibration_json.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include <palavo/base/fs.h>
#include <palavo/base/json.h>

namespace palavo::calibration::json {

using json = palavo::json::Json;

std::string format_f32(float value)
{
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
    int exponent = 0;
    std::string_view exp_text = text.substr(e_at + 1);
    if (!exp_text.empty() && exp_text.front() == '+')
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    int const length = int(digits.size());
    int const k = exponent - (length - 1); // value = digits * 10^k
    int const point = length + k;          // digits before the decimal point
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
    m_out.append(m_first.size() * 2, ' ');
}

void Writer::open(char bracket)
{
    m_out += bracket;
    m_first.push_back(true);
}

void Writer::close(char bracket)
{
    bool empty = m_first.back();
    m_first.pop_back();
    if (!empty)
        newline();
    m_out += bracket;
}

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

void Writer::string(std::string_view text)
{
    m_out += '"';
    for (char c : text) {
        switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\b': m_out += "\\b"; break;
        case '\f': m_out += "\\f"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                m_out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            else
                m_out += c;
        }
    }
    m_out += '"';
}

void Writer::unsigned_integer(std::uint64_t value) { m_out += fmt::format("{}", value); }

void Writer::float32(float value) { m_out += format_f32(value); }

namespace {

// The fields of each record, in the order the file writes them; the writer
// and the reader both walk these lists.
constexpr std::array<std::string_view, 3> capture_path_fields { "device_name", "sample_rate", "channels" };
constexpr std::array<std::string_view, 6> measurement_fields { "source", "sample_count", "active_speech_samples",
    "active_speech_median_dbfs", "noise_floor_dbfs", "peak_dbfs" };
constexpr std::array<std::string_view, 4> derivation_fields { "rule", "activity_margin_db", "min_region_ms", "min_valley_ms" };
constexpr std::array<std::string_view, 1> floors_fields { "existence_threshold_dbfs" };
constexpr std::array<std::string_view, 3> validity_fields { "policy", "max_age_ms", "capture_path_fingerprint" };
constexpr std::array<std::string_view, 7> profile_fields { "version", "measured_at_unix_ms", "capture_path", "measurement",
    "derivation", "floors", "validity" };
constexpr std::array<std::string_view, 4> artifact_fields { "schema", "updated_at_unix_ms", "profiles", "digest" };

void write_profile(Writer& out, EnergyCalibrationProfile const& p)
{
    out.begin_object();
    out.key(profile_fields[0]);
    out.string(p.version);
    out.key(profile_fields[1]);
    out.unsigned_integer(p.measured_at_unix_ms);

    out.key(profile_fields[2]);
    out.begin_object();
    out.key(capture_path_fields[0]);
    out.string(p.capture_path.device_name);
    out.key(capture_path_fields[1]);
    out.unsigned_integer(p.capture_path.sample_rate);
    out.key(capture_path_fields[2]);
    out.unsigned_integer(p.capture_path.channels);
    out.end_object();

    out.key(profile_fields[3]);
    out.begin_object();
    out.key(measurement_fields[0]);
    out.string(p.measurement.source);
    out.key(measurement_fields[1]);
    out.unsigned_integer(p.measurement.sample_count);
    out.key(measurement_fields[2]);
    out.unsigned_integer(p.measurement.active_speech_samples);
    out.key(measurement_fields[3]);
    out.float32(p.measurement.active_speech_median_dbfs);
    out.key(measurement_fields[4]);
    if (p.measurement.noise_floor_dbfs)
        out.float32(*p.measurement.noise_floor_dbfs);
    else
        out.null();
    out.key(measurement_fields[5]);
    out.float32(p.measurement.peak_dbfs);
    out.end_object();

    out.key(profile_fields[4]);
    out.begin_object();
    out.key(derivation_fields[0]);
    out.string(p.derivation.rule);
    out.key(derivation_fields[1]);
    out.float32(p.derivation.activity_margin_db);
    out.key(derivation_fields[2]);
    out.unsigned_integer(p.derivation.min_region_ms);
    out.key(derivation_fields[3]);
    out.unsigned_integer(p.derivation.min_valley_ms);
    out.end_object();

    out.key(profile_fields[5]);
    out.begin_object();
    out.key(floors_fields[0]);
    out.float32(p.floors.existence_threshold_dbfs);
    out.end_object();

    out.key(profile_fields[6]);
    out.begin_object();
    out.key(validity_fields[0]);
    out.string(p.validity.policy);
    out.key(validity_fields[1]);
    out.unsigned_integer(p.validity.max_age_ms);
    out.key(validity_fields[2]);
    out.string(p.validity.capture_path_fingerprint);
    out.end_object();

    out.end_object();
}

using Reason = std::unexpected<std::string>;
using palavo::json::FieldPolicy;
using palavo::json::FieldReader;
using palavo::json::integer;
using palavo::json::text_of;

// The file is written as objects only; unknown keys are skipped.
constexpr FieldPolicy objects_only { .array_form = false };

Result<float> f32(json const& value) { return palavo::json::f32_value(value); }

Result<CalibrationCapturePath> read_capture_path(json const& value)
{
    static constexpr auto const& names = capture_path_fields;
    auto f = TRY(FieldReader::of(value, "CalibrationCapturePath", names, objects_only));
    CalibrationCapturePath out;
    out.device_name = TRY(f.get(0, text_of));
    out.sample_rate = TRY(f.get(1, integer<std::uint32_t>(names[1])));
    out.channels = TRY(f.get(2, integer<std::uint16_t>(names[2])));
    return out;
}

Result<CalibrationMeasurement> read_measurement(json const& value)
{
    static constexpr auto const& names = measurement_fields;
    auto f = TRY(FieldReader::of(value, "CalibrationMeasurement", names, objects_only));
    CalibrationMeasurement out;
    out.source = TRY(f.get(0, text_of));
    out.sample_count = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.active_speech_samples = TRY(f.get(2, integer<std::uint64_t>(names[2])));
    out.active_speech_median_dbfs = TRY(f.get(3, f32));
    out.noise_floor_dbfs = TRY(f.optional(4, f32));
    out.peak_dbfs = TRY(f.get(5, f32));
    return out;
}

Result<CalibrationDerivation> read_derivation(json const& value)
{
    static constexpr auto const& names = derivation_fields;
    auto f = TRY(FieldReader::of(value, "CalibrationDerivation", names, objects_only));
    CalibrationDerivation out;
    out.rule = TRY(f.get(0, text_of));
    out.activity_margin_db = TRY(f.get(1, f32));
    out.min_region_ms = TRY(f.get(2, integer<std::uint32_t>(names[2])));
    out.min_valley_ms = TRY(f.get(3, integer<std::uint32_t>(names[3])));
    return out;
}

Result<CalibrationFloors> read_floors(json const& value)
{
    static constexpr auto const& names = floors_fields;
    auto f = TRY(FieldReader::of(value, "CalibrationFloors", names, objects_only));
    return CalibrationFloors { TRY(f.get(0, f32)) };
}

Result<CalibrationValidity> read_validity(json const& value)
{
    static constexpr auto const& names = validity_fields;
    auto f = TRY(FieldReader::of(value, "CalibrationValidity", names, objects_only));
    CalibrationValidity out;
    out.policy = TRY(f.get(0, text_of));
    out.max_age_ms = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.capture_path_fingerprint = TRY(f.get(2, text_of));
    return out;
}

Result<EnergyCalibrationProfile> read_profile(json const& value)
{
    static constexpr auto const& names = profile_fields;
    auto f = TRY(FieldReader::of(value, "EnergyCalibrationProfile", names, objects_only));
    EnergyCalibrationProfile out;
    out.version = TRY(f.get(0, text_of));
    out.measured_at_unix_ms = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.capture_path = TRY(f.get(2, read_capture_path));
    out.measurement = TRY(f.get(3, read_measurement));
    out.derivation = TRY(f.get(4, read_derivation));
    out.floors = TRY(f.get(5, read_floors));
    out.validity = TRY(f.get(6, read_validity));
    return out;
}

Result<EnergyCalibrationArtifact> read_artifact_fields(json const& value)
{
    static constexpr auto const& names = artifact_fields;
    auto f = TRY(FieldReader::of(value, "EnergyCalibrationArtifact", names, objects_only));
    EnergyCalibrationArtifact out;
    out.schema = TRY(f.get(0, text_of));
    out.updated_at_unix_ms = TRY(f.get(1, integer<std::uint64_t>(names[1])));
    out.profiles = TRY(f.get(2, palavo::json::list_of(read_profile)));
    out.digest = TRY(f.get(3, text_of));
    return out;
}

} // namespace

void write_artifact(Writer& out, EnergyCalibrationArtifact const& artifact)
{
    out.begin_object();
    out.key(artifact_fields[0]);
    out.string(artifact.schema);
    out.key(artifact_fields[1]);
    out.unsigned_integer(artifact.updated_at_unix_ms);
    out.key(artifact_fields[2]);
    out.begin_array();
    for (auto const& profile : artifact.profiles) {
        out.element();
        write_profile(out, profile);
    }
    out.end_array();
    out.key(artifact_fields[3]);
    out.string(artifact.digest);
    out.end_object();
}

// A sealed calibration carries a whole calibration file (read with
// `metadata_read_limit`) beside its status.
constexpr std::size_t calibration_read_limit = 2 * metadata_read_limit;

std::expected<json, std::string> parse_strict(std::string_view bytes)
{
    auto parsed = palavo::json::parse_strict(bytes, { .max_bytes = calibration_read_limit, .f32_numbers = true });
    if (!parsed)
        return Reason(parsed.error().message());
    return std::move(*parsed);
}

std::expected<EnergyCalibrationArtifact, std::string> read_artifact(json const& value)
{
    auto artifact = read_artifact_fields(value);
    if (!artifact)
        return Reason(artifact.error().to_string());
    return std::move(*artifact);
}

} // namespace palavo::calibration::json
