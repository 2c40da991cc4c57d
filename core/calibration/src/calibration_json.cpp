#include "calibration_json.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include <palavo/base/fs.h>
#include <palavo/base/json_record.h>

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

void Writer::value(palavo::json::Json const& value)
{
    using Type = palavo::json::Json::value_t;
    switch (value.type()) {
    case Type::object:
        begin_object();
        for (auto const& [name, field] : value.items()) {
            key(name);
            this->value(field);
        }
        end_object();
        return;
    case Type::array:
        begin_array();
        for (auto const& element : value) {
            this->element();
            this->value(element);
        }
        end_array();
        return;
    case Type::string:
        string(value.get_ref<std::string const&>());
        return;
    case Type::number_unsigned:
        unsigned_integer(value.get<std::uint64_t>());
        return;
    case Type::number_integer:
        m_out += fmt::format("{}", value.get<std::int64_t>());
        return;
    case Type::number_float:
        // Every number of these records is a float, held widened (exactly).
        float32(float(value.get<double>()));
        return;
    case Type::boolean:
        m_out += value.get<bool>() ? "true" : "false";
        return;
    case Type::null:
    case Type::binary:
    case Type::discarded:
        null();
        return;
    }
}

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

template<>
struct Described<CalibrationCapturePath> {
    static constexpr std::string_view name = "CalibrationCapturePath";
    static constexpr FieldPolicy policy = calibration_objects;
    static constexpr auto fields = [](auto& field, auto& r) {
        field("device_name", r.device_name);
        field("sample_rate", r.sample_rate);
        field("channels", r.channels);
    };
};

template<>
struct Described<CalibrationMeasurement> {
    static constexpr std::string_view name = "CalibrationMeasurement";
    static constexpr FieldPolicy policy = calibration_objects;
    static constexpr auto fields = [](auto& field, auto& r) {
        field("source", r.source);
        field("sample_count", r.sample_count);
        field("active_speech_samples", r.active_speech_samples);
        field("active_speech_median_dbfs", r.active_speech_median_dbfs);
        field("noise_floor_dbfs", r.noise_floor_dbfs);
        field("peak_dbfs", r.peak_dbfs);
    };
};

template<>
struct Described<CalibrationDerivation> {
    static constexpr std::string_view name = "CalibrationDerivation";
    static constexpr FieldPolicy policy = calibration_objects;
    static constexpr auto fields = [](auto& field, auto& r) {
        field("rule", r.rule);
        field("activity_margin_db", r.activity_margin_db);
        field("min_region_ms", r.min_region_ms);
        field("min_valley_ms", r.min_valley_ms);
    };
};

template<>
struct Described<CalibrationFloors> {
    static constexpr std::string_view name = "CalibrationFloors";
    static constexpr FieldPolicy policy = calibration_objects;
    static constexpr auto fields = [](auto& field, auto& r) { field("existence_threshold_dbfs", r.existence_threshold_dbfs); };
};

template<>
struct Described<CalibrationValidity> {
    static constexpr std::string_view name = "CalibrationValidity";
    static constexpr FieldPolicy policy = calibration_objects;
    static constexpr auto fields = [](auto& field, auto& r) {
        field("policy", r.policy);
        field("max_age_ms", r.max_age_ms);
        field("capture_path_fingerprint", r.capture_path_fingerprint);
    };
};

template<>
struct Described<EnergyCalibrationProfile> {
    static constexpr std::string_view name = "EnergyCalibrationProfile";
    static constexpr FieldPolicy policy = calibration_objects;
    static constexpr auto fields = [](auto& field, auto& r) {
        field("version", r.version);
        field("measured_at_unix_ms", r.measured_at_unix_ms);
        field("capture_path", r.capture_path);
        field("measurement", r.measurement);
        field("derivation", r.derivation);
        field("floors", r.floors);
        field("validity", r.validity);
    };
};

template<>
struct Described<EnergyCalibrationArtifact> {
    static constexpr std::string_view name = "EnergyCalibrationArtifact";
    static constexpr FieldPolicy policy = calibration_objects;
    static constexpr auto fields = [](auto& field, auto& r) {
        field("schema", r.schema);
        field("updated_at_unix_ms", r.updated_at_unix_ms);
        field("profiles", r.profiles);
        field("digest", r.digest);
    };
};

} // namespace palavo::json

namespace palavo::calibration::json {

using Reason = std::unexpected<std::string>;

void write_artifact(Writer& out, EnergyCalibrationArtifact const& artifact) { out.value(palavo::json::write_record(artifact)); }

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
    auto artifact = palavo::json::read_record<EnergyCalibrationArtifact>(value);
    if (!artifact)
        return Reason(artifact.error().to_string());
    return std::move(*artifact);
}

} // namespace palavo::calibration::json
